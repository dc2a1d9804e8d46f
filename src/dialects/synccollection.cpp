#include "synccollection.h"

#include "davnames.h"
#include "davxmlhelpers.h"
#include "requestdocument.h"

namespace Ossel {

namespace {

// "HTTP/1.1 404 Not Found": the code is the second word.
int statusCodeOf(const QDomElement &status)
{
    return status.text().simplified().section(QLatin1Char(' '), 1, 1).toInt();
}

} // namespace

QDomDocument syncCollectionDocument(const QString &token, bool levelOne, int limit)
{
    // RFC 6578 §6.1 fixes the order: sync-token, sync-level, limit, prop.
    QDomDocument document;
    QDomElement root = appendRoot(document, Dav::ns(), Dav::syncCollection());
    QDomElement tokenElement = appendElement(root, Dav::ns(), Dav::syncToken());
    if (!token.isEmpty()) {
        tokenElement.appendChild(document.createTextNode(token));
    }
    appendElement(root, Dav::ns(), Dav::syncLevel())
        .appendChild(
            document.createTextNode(levelOne ? QStringLiteral("1") : QStringLiteral("infinite")));
    if (limit > 0) {
        appendElement(appendElement(root, Dav::ns(), Dav::limit()), Dav::ns(), Dav::nresults())
            .appendChild(document.createTextNode(QString::number(limit)));
    }
    QDomElement prop = appendElement(root, Dav::ns(), Dav::prop());
    appendElement(prop, Dav::ns(), Dav::getetag());
    appendElement(prop, Dav::ns(), Dav::resourcetype());
    return document;
}

SyncAnswer readSyncAnswer(const QDomElement &multistatus)
{
    const QString ns = Dav::ns();
    SyncAnswer answer;
    for (QDomElement child = findFirstChild(multistatus, ns, QString()); !child.isNull();
         child = findNextSibling(child, ns, QString())) {
        if (child.localName() == Dav::syncToken()) {
            if (!answer.hasToken) {
                answer.hasToken = true;
                answer.token = child.text().trimmed();
            }
            continue;
        }
        if (child.localName() != Dav::response()) {
            continue;
        }
        SyncResponse response;
        response.href = findFirstChild(child, ns, Dav::href()).text().trimmed();
        const QDomElement status = findFirstChild(child, ns, Dav::status());
        response.status = status.isNull() ? 0 : statusCodeOf(status);
        // As in the items listing, the last propstat whose status says 200 holds the properties.
        QDomElement chosen;
        for (QDomElement propstat = findFirstChild(child, ns, Dav::propstat()); !propstat.isNull();
             propstat = findNextSibling(propstat, ns, Dav::propstat())) {
            if (findFirstChild(propstat, ns, Dav::status()).text().contains(QLatin1String("200"))) {
                chosen = propstat;
            }
        }
        if (!chosen.isNull()) {
            const QDomElement prop = findFirstChild(chosen, ns, Dav::prop());
            response.hasProperties = true;
            response.etag = findFirstChild(prop, ns, Dav::getetag()).text();
            response.isCollection = !findFirstChild(
                findFirstChild(prop, ns, Dav::resourcetype()), ns, Dav::collection())
                                         .isNull();
        }
        answer.responses.append(response);
    }
    return answer;
}

bool errorNamesPrecondition(const QDomElement &root, const QString &name)
{
    return root.namespaceURI() == Dav::ns() && root.localName() == Dav::error()
        && !findFirstChild(root, Dav::ns(), name).isNull();
}

bool offersSyncCollection(const QDomElement &prop)
{
    const QString ns = Dav::ns();
    const QDomElement set = findFirstChild(prop, ns, Dav::supportedReportSet());
    for (QDomElement supported = findFirstChild(set, ns, Dav::supportedReport());
         !supported.isNull(); supported = findNextSibling(supported, ns, Dav::supportedReport())) {
        // Xandikos leaves out the report element that RFC 3253 §3.1.5 wraps the name in.
        const QDomElement report = findFirstChild(supported, ns, Dav::report());
        if (!findFirstChild(report, ns, Dav::syncCollection()).isNull()
            || !findFirstChild(supported, ns, Dav::syncCollection()).isNull()) {
            return true;
        }
    }
    return false;
}

} // namespace Ossel
