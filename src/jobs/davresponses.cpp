#include "davresponses.h"

#include "davnames.h"
#include "davxml.h"
#include "davxmlhelpers.h"
#include "serverurls.h"
#include "sluicejob.h"

#include <QDomDocument>
#include <QVector>

namespace Ossel {

int responseCodeOf(const Sluice::Job *job)
{
    return job->queryMetaData(QStringLiteral("responsecode")).toInt(nullptr, 10);
}

bool requestFailed(const Sluice::Job *job, int responseCode)
{
    return job->error() != 0 || (responseCode >= 400 && responseCode <= 599);
}

QString headerValueFromLines(const QString &headerLines, QLatin1String name)
{
    QString value;
    const QVector<QStringRef> lines = headerLines.splitRef(QLatin1Char('\n'));
    for (const QStringRef &line : lines) {
        if (line.startsWith(name, Qt::CaseInsensitive)) {
            const int blank = line.indexOf(QLatin1Char(' '));
            value = blank < 0 ? QString() : line.mid(blank + 1).toString();
        }
    }
    return value;
}

QString requestHeaderLine(QLatin1String nameAndColon, QString value)
{
    value.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return nameAndColon + value;
}

QString elementText(const QDomElement &element)
{
    const QDomNode child = element.firstChild();
    // A CDATA section is a text node too, and text() reads it alike.
    if (child.isText() && child.nextSibling().isNull()) {
        return child.nodeValue();
    }
    return element.text();
}

QDomElement successfulPropstat(const QDomElement &response)
{
    // A walk of the subtree in document order, as elementsByTagNameNS() lists it, without the
    // node list it builds.
    const QString ns = Dav::ns();
    const QString propstatName = Dav::propstat();
    QDomElement chosen;
    QDomNode node = response.firstChild();
    while (!node.isNull()) {
        if (node.isElement()) {
            const QDomElement element = node.toElement();
            if (element.tagName() == propstatName && element.namespaceURI() == ns) {
                const QDomElement status = findFirstChild(element, ns, Dav::status());
                if (status.text().contains(QLatin1String("200"))) {
                    chosen = element;
                }
            }
        }
        QDomNode next = node.firstChild();
        while (next.isNull() && node != response) {
            next = node.nextSibling();
            node = node.parentNode();
        }
        node = next;
    }
    return chosen;
}

namespace {

// The path a request went to as the server saw it: the transport resolves dot segments and
// doubled slashes before sending, and a collection's href may come with or without its slash.
QString pathWithSlash(const QUrl &url)
{
    QString path = url.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/'))) {
        path.append(QLatin1Char('/'));
    }
    return path;
}

} // namespace

bool hrefNamesTarget(const QString &href, const QUrl &requestUrl)
{
    // An empty href names nothing, not the URL it would resolve to.
    return !href.trimmed().isEmpty() && CollectionHrefs(requestUrl, requestUrl).isCollection(href);
}

bool answersForTarget(const QDomElement &multistatus, const QUrl &requestUrl)
{
    for (QDomElement response = findFirstChild(multistatus, Dav::ns(), Dav::response());
         !response.isNull(); response = findNextSibling(response, Dav::ns(), Dav::response())) {
        if (hrefNamesTarget(findFirstChild(response, Dav::ns(), Dav::href()).text(), requestUrl)) {
            return true;
        }
    }
    return false;
}

int failedTargetStatus(const QDomElement &response, const QUrl &requestUrl)
{
    if (!successfulPropstat(response).isNull()) {
        return 0;
    }
    // "HTTP/1.1 404 Not Found": the code is the second word.
    const QString statusLine = findFirstChild(response, Dav::ns(), Dav::status()).text();
    const int code = statusLine.simplified().section(QLatin1Char(' '), 1, 1).toInt();
    if (code < 400 || code > 599) {
        return 0;
    }
    return hrefNamesTarget(findFirstChild(response, Dav::ns(), Dav::href()).text(), requestUrl)
        ? code
        : 0;
}

MultistatusFailure putMultistatusFailure(const QByteArray &body)
{
    const QDomDocument document = parseDavDocument(body);
    const QDomElement root = document.documentElement();
    for (QDomElement response = findFirstChild(root, Dav::ns(), Dav::response());
         !response.isNull(); response = findNextSibling(response, Dav::ns(), Dav::response())) {
        QVector<QDomElement> statuses {findFirstChild(response, Dav::ns(), Dav::status())};
        for (QDomElement propstat = findFirstChild(response, Dav::ns(), Dav::propstat());
             !propstat.isNull(); propstat = findNextSibling(propstat, Dav::ns(), Dav::propstat())) {
            statuses.append(findFirstChild(propstat, Dav::ns(), Dav::status()));
        }
        for (const QDomElement &status : qAsConst(statuses)) {
            const int code = status.text().simplified().section(QLatin1Char(' '), 1, 1).toInt();
            if (code < 400 || code > 599) {
                continue;
            }
            MultistatusFailure failure;
            failure.code = code;
            failure.description
                = findFirstChild(response, Dav::ns(), Dav::responsedescription()).text().trimmed();
            if (failure.description.isEmpty()) {
                const QDomElement error = findFirstChild(response, Dav::ns(), Dav::error());
                failure.description = error.firstChildElement().localName();
            }
            return failure;
        }
    }
    return {};
}

CollectionHrefs::CollectionHrefs(const QUrl &requestUrl, const QUrl &collectionUrl)
    : base(withoutUserInfo(requestUrl))
    , requestPath(pathWithSlash(requestUrl))
    , collectionPath(pathWithSlash(collectionUrl))
{ }

bool CollectionHrefs::hasPath(const QString &path) const
{
    return path == requestPath || path == collectionPath;
}

bool CollectionHrefs::isCollection(const QString &href) const
{
    const QString text = href.trimmed();
    return isCollection(text, isPlainPath(text) ? QUrl() : resolveHref(base, text));
}

bool CollectionHrefs::isCollection(const QString &href, const QUrl &resolved) const
{
    const QString text = href.trimmed();
    if (text.size() != href.size()) {
        return isCollection(text);
    }
    // Decoding leaves a plain path as it is, so the text itself compares; one with dot
    // segments or doubled slashes is left to pathWithSlash().
    if (isPlainPath(href) && !href.contains(QLatin1String("//"))
        && !href.contains(QLatin1String("/."))) {
        if (href.endsWith(QLatin1Char('/'))) {
            return hasPath(href);
        }
        const auto withSlashIs = [&href](const QString &path) {
            return path.size() == href.size() + 1 && path.startsWith(href);
        };
        return withSlashIs(requestPath) || withSlashIs(collectionPath);
    }
    if (hasPath(pathWithSlash(resolved))) {
        return true;
    }
    // Xandikos percent-encodes the whole href, scheme and authority included; an href that
    // starts with its path was decoded in the comparison above already.
    if (text.startsWith(QLatin1Char('/')) || !text.contains(QLatin1Char('%'))) {
        return false;
    }
    return hasPath(pathWithSlash(resolveHref(base, QUrl::fromPercentEncoding(text.toUtf8()))));
}

} // namespace Ossel
