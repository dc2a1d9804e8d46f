#include "requestdocument.h"

#include "davnames.h"
#include "davxmlhelpers.h"

#include <QDomNamedNodeMap>
#include <QUrl>

#include <algorithm>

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

// QtXml's UTF-8 check passes every other character unchanged.
bool plainCharacters(const QString &text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if ((u >= 0xd800 && u <= 0xdfff) || u >= 0xfffe) {
            return false;
        }
    }
    return true;
}

// QtXml's escaping: "<" and "&" always, '"' in attributes, ">" after "]]", and line ends and
// tabs in attributes (a CR in text too) as references, so that a parser reads them back.
void appendEscaped(QString *out, const QString &text, bool attribute)
{
    const int size = text.size();
    const QChar *const chars = text.constData();
    // Most texts, such as the hrefs of a multiget, need no escaping: they go in whole.
    const QChar *const special = std::find_if(chars, chars + size, [](QChar c) {
        const ushort u = c.unicode();
        return u == '<' || u == '&' || u == '"' || u == '>' || u == '\n' || u == '\t' || u == '\r';
    });
    out->append(chars, int(special - chars));
    for (int i = int(special - chars); i < size; ++i) {
        const QChar c = text.at(i);
        switch (c.unicode()) {
        case '<':
            *out += QLatin1String("&lt;");
            break;
        case '&':
            *out += QLatin1String("&amp;");
            break;
        case '"':
            *out += attribute ? QLatin1String("&quot;") : QLatin1String("\"");
            break;
        case '>':
            if (i >= 2 && text.at(i - 1) == QLatin1Char(']')
                && text.at(i - 2) == QLatin1Char(']')) {
                *out += QLatin1String("&gt;");
            } else {
                *out += c;
            }
            break;
        case '\n':
            *out += attribute ? QLatin1String("&#xa;") : QLatin1String("\n");
            break;
        case '\t':
            *out += attribute ? QLatin1String("&#x9;") : QLatin1String("\t");
            break;
        case '\r':
            *out += QLatin1String("&#xd;");
            break;
        default:
            *out += c;
        }
    }
}

// The indentation of an element at the given depth, without a temporary string for it.
void appendIndent(QString *out, int depth)
{
    static const char spaces[] = "                                ";
    const int chunk = int(sizeof spaces) - 1;
    for (; depth > chunk; depth -= chunk) {
        out->append(QLatin1String(spaces, chunk));
    }
    out->append(QLatin1String(spaces, depth));
}

// One element and its subtree at the given depth, as QDomElement's save() writes it with an
// indentation of 1, followed inside by a DAV:href element for each of hrefs as appendHrefs()
// would add them; false when something in it needs QtXml's own writer.
bool appendElementText(
    QString *out, const QDomElement &element, int depth, const QStringList &hrefs = {})
{
    const QString prefix = element.prefix();
    const QString name = element.localName().isNull() ? element.tagName() : element.localName();
    const QString namespaceURI = element.namespaceURI();
    // QtXml escapes a namespace URI in a way of its own; ours never need it.
    const bool plainUri = std::none_of(namespaceURI.cbegin(), namespaceURI.cend(), [](QChar c) {
        return c == QLatin1Char('<') || c == QLatin1Char('&') || c == QLatin1Char('"')
            || c == QLatin1Char('>') || c.unicode() < 0x20;
    });
    if (!plainCharacters(name) || !plainCharacters(prefix) || !plainCharacters(namespaceURI)
        || !plainUri) {
        return false;
    }
    const QDomNode previous = element.previousSibling();
    if (!previous.isText()) {
        appendIndent(out, depth);
    }
    const QString qualifiedName = prefix.isEmpty() ? name : prefix + QLatin1Char(':') + name;
    out->append(QLatin1Char('<'));
    out->append(qualifiedName);
    if (!namespaceURI.isNull()) {
        if (prefix.isEmpty()) {
            *out += QLatin1String(" xmlns=\"");
        } else {
            *out += QLatin1String(" xmlns:") + prefix + QLatin1String("=\"");
        }
        out->append(namespaceURI);
        out->append(QLatin1Char('"'));
    }
    // The attribute map iterates in the order that QtXml writes in.
    const QDomNamedNodeMap attributes = element.attributes();
    for (int i = 0; i < attributes.count(); ++i) {
        const QDomAttr attribute = attributes.item(i).toAttr();
        if (!attribute.namespaceURI().isNull() || !plainCharacters(attribute.name())
            || !plainCharacters(attribute.value())) {
            return false;
        }
        *out += QLatin1Char(' ') + attribute.name() + QLatin1String("=\"");
        appendEscaped(out, attribute.value(), true);
        *out += QLatin1Char('"');
    }
    if (element.hasChildNodes() || !hrefs.isEmpty()) {
        *out += QLatin1Char('>');
        if (!element.firstChild().isText()) {
            *out += QLatin1Char('\n');
        }
        for (QDomNode child = element.firstChild(); !child.isNull(); child = child.nextSibling()) {
            if (child.nodeType() == QDomNode::TextNode) {
                const QString text = child.nodeValue();
                if (!plainCharacters(text)) {
                    return false;
                }
                appendEscaped(out, text, false);
            } else if (child.nodeType() == QDomNode::ElementNode) {
                if (!appendElementText(out, child.toElement(), depth + 1)) {
                    return false;
                }
            } else {
                return false;
            }
        }
        bool afterText = element.lastChild().isText();
        for (const QString &href : hrefs) {
            if (!afterText) {
                appendIndent(out, depth + 1);
            }
            afterText = false;
            out->append(QLatin1String("<href xmlns=\"DAV:\">"));
            appendEscaped(out, href, false);
            out->append(QLatin1String("</href>\n"));
        }
        if (!afterText) {
            appendIndent(out, depth);
        }
        out->append(QLatin1String("</"));
        out->append(qualifiedName);
        out->append(QLatin1Char('>'));
    } else {
        *out += QLatin1String("/>");
    }
    if (!element.nextSibling().isText()) {
        *out += QLatin1Char('\n');
    }
    return true;
}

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

QString requestText(const QDomDocument &document)
{
    const QDomElement root = document.documentElement();
    if (root.isNull() || document.firstChild() != root || !root.nextSibling().isNull()
        || !document.doctype().name().isEmpty()) {
        return document.toString(1);
    }
    QString text;
    if (!appendElementText(&text, root, 0)) {
        return document.toString(1);
    }
    return text;
}

QString requestTextWithHrefs(QDomDocument document, const QStringList &hrefs)
{
    const QDomElement root = document.documentElement();
    const bool plainHrefs = std::all_of(hrefs.cbegin(), hrefs.cend(), plainCharacters);
    if (!plainHrefs || root.isNull() || document.firstChild() != root
        || !root.nextSibling().isNull() || !document.doctype().name().isEmpty()) {
        if (!root.isNull()) {
            appendHrefs(root, hrefs);
        }
        return requestText(document);
    }
    QString text;
    if (!appendElementText(&text, root, 0, hrefs)) {
        appendHrefs(root, hrefs);
        return document.toString(1);
    }
    return text;
}

QString multigetHrefPath(const QString &itemUrl)
{
    // The path as the URL's own text shows it: spaces and non-ASCII read as themselves, but an
    // escaped "/", "%", "?" or "#" stays escaped, because decoding it would name another
    // resource, or no valid one.
    return itemUrlFromText(itemUrl).path(QUrl::EncodeDelimiters);
}

namespace {

// The scheme and authority of a web URL as written, when the URL is valid and its path comes
// right after them; empty otherwise.
QString writtenOrigin(const QString &itemUrl)
{
    const int authority = itemUrl.startsWith(QLatin1String("http://")) ? 7
        : itemUrl.startsWith(QLatin1String("https://"))                ? 8
                                                                       : -1;
    if (authority < 0 || itemUrl.back().isSpace()) {
        return QString();
    }
    int end = authority;
    while (end < itemUrl.size() && itemUrl.at(end) != QLatin1Char('/')
        && itemUrl.at(end) != QLatin1Char('?') && itemUrl.at(end) != QLatin1Char('#')) {
        ++end;
    }
    if (end == itemUrl.size() || itemUrl.at(end) != QLatin1Char('/')
        || !QUrl(itemUrl, QUrl::TolerantMode).isValid()) {
        return QString();
    }
    return itemUrl.left(end);
}

int portOf(const QUrl &url)
{
    return url.port(url.scheme() == QLatin1String("https") ? 443 : 80);
}

// QUrl keeps scheme and host in lower case, so they compare as they are.
bool onOrigin(const QUrl &url, const QUrl &origin)
{
    if (url.host().isEmpty()) {
        return true;
    }
    return url.scheme() == origin.scheme() && url.host() == origin.host()
        && portOf(url) == portOf(origin);
}

} // namespace

QStringList multigetHrefsFor(const QStringList &itemUrls, const QUrl &requestUrl)
{
    QStringList hrefs;
    hrefs.reserve(itemUrls.size());
    for (const QString &itemUrl : itemUrls) {
        const QUrl url = itemUrlFromText(itemUrl);
        hrefs.append(onOrigin(url, requestUrl) ? url.path(QUrl::EncodeDelimiters)
                                               : url.toString(QUrl::RemoveUserInfo));
    }
    return hrefs;
}

QStringList multigetHrefPaths(const QStringList &itemUrls)
{
    QStringList paths;
    paths.reserve(itemUrls.size());
    // The items of one collection share their scheme and authority. After a valid URL, one
    // with the very same text up to its path, and a path that needs no escaping, is as valid
    // and has that path as its own: no need to parse it.
    QString origin;
    for (const QString &itemUrl : itemUrls) {
        if (!origin.isEmpty() && itemUrl.size() > origin.size() && itemUrl.startsWith(origin)
            && itemUrl.at(origin.size()) == QLatin1Char('/')
            && hasOnlyPlainPathCharacters(QStringView(itemUrl).mid(origin.size()))) {
            paths.append(itemUrl.mid(origin.size()));
        } else {
            paths.append(multigetHrefPath(itemUrl));
            if (origin.isEmpty() || !itemUrl.startsWith(origin)) {
                origin = writtenOrigin(itemUrl);
            }
        }
    }
    return paths;
}

} // namespace Ossel
