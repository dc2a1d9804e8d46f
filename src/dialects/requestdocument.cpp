#include "requestdocument.h"

#include "davnames.h"

#include <QUrl>

namespace Ossel {

QDomElement appendRoot(
    QDomDocument &document, const QString &namespaceURI, const QString &localName)
{
    QDomElement root = document.createElementNS(namespaceURI, localName);
    document.appendChild(root);
    return root;
}

QDomElement appendElement(QDomElement parent, const QString &namespaceURI, const QString &localName)
{
    QDomElement element = parent.ownerDocument().createElementNS(namespaceURI, localName);
    parent.appendChild(element);
    return element;
}

QDomDocument propfindDocument(std::initializer_list<QualifiedName> properties)
{
    QDomDocument document;
    const QDomElement propfind = appendRoot(document, Dav::ns(), Dav::propfind());
    const QDomElement prop = appendElement(propfind, Dav::ns(), Dav::prop());
    for (const QualifiedName &property : properties) {
        appendElement(prop, property.namespaceURI, property.localName);
    }
    return document;
}

void appendHrefs(QDomElement parent, const QStringList &hrefs)
{
    QDomDocument document = parent.ownerDocument();
    for (const QString &text : hrefs) {
        appendElement(parent, Dav::ns(), Dav::href()).appendChild(document.createTextNode(text));
    }
}

namespace {

// QUrl::fromUserInput parses a text two or three times while guessing what was meant; for a
// text that starts with "http://" or "https://", ends in no blank and is valid as it stands,
// its answer is that very parse, so a multiget of many items takes it directly.
QUrl itemUrlFromText(const QString &itemUrl)
{
    const bool web = itemUrl.startsWith(QLatin1String("http://"))
        || itemUrl.startsWith(QLatin1String("https://"));
    if (web && !itemUrl.back().isSpace()) {
        const QUrl url(itemUrl, QUrl::TolerantMode);
        if (url.isValid()) {
            return url;
        }
    }
    return QUrl::fromUserInput(itemUrl);
}

} // namespace

QString multigetHrefUrl(const QString &itemUrl)
{
    return itemUrlFromText(itemUrl).toString(QUrl::RemoveUserInfo);
}

QString multigetHrefPath(const QString &itemUrl)
{
    // The path as the URL's own text shows it: spaces and non-ASCII read as themselves, but an
    // escaped "/", "%", "?" or "#" stays escaped, because decoding it would name another
    // resource, or no valid one.
    return itemUrlFromText(itemUrl).path(QUrl::EncodeDelimiters);
}

} // namespace Ossel
