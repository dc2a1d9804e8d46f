/*
 * Both ends of a sync-collection exchange, without any network access. One function builds the
 * REPORT body as a DOM tree, and another turns the answer's bytes into plain records through
 * MultistatusReader. Two predicates look at DOM elements the caller has already parsed, for a
 * named error condition and for an advertised report. No state is kept between calls, so the
 * caller carries the token from one answer into the next request.
 */
#include "synccollection.h"

#include "davnames.h"
#include "davxmlhelpers.h"
#include "multistatus.h"
#include "requestdocument.h"

namespace Ossel {

QDomDocument syncCollectionDocument(const QString &token, bool levelOne, int limit)
{
    // RFC 6578 §6.1 fixes the order: sync-token, sync-level, limit, prop.
    QDomDocument document;
    QDomElement root = appendRoot(document, Dav::ns(), Dav::syncCollection());
    QDomElement tokenElement = appendElement(root, Dav::ns(), Dav::syncToken());
    // For an empty token the element stays in the request without a text child.
    if (!token.isEmpty()) {
        tokenElement.appendChild(document.createTextNode(token));
    }
    appendElement(root, Dav::ns(), Dav::syncLevel())
        .appendChild(
            document.createTextNode(levelOne ? QStringLiteral("1") : QStringLiteral("infinite")));
    // The inner call returns the limit element and the outer one nresults, so a limit of 50 puts
    // the text 50 inside nresults, inside limit.
    if (limit > 0) {
        appendElement(appendElement(root, Dav::ns(), Dav::limit()), Dav::ns(), Dav::nresults())
            .appendChild(document.createTextNode(QString::number(limit)));
    }
    QDomElement prop = appendElement(root, Dav::ns(), Dav::prop());
    appendElement(prop, Dav::ns(), Dav::getetag());
    appendElement(prop, Dav::ns(), Dav::resourcetype());
    return document;
}

bool readSyncAnswer(const QByteArray &body, SyncAnswer *answer)
{
    *answer = SyncAnswer();
    QVector<MultistatusResponse> responses;
    QString token;
    // Flat mode is enough because only stream-read fields are used below. On refusal the caller is
    // left with the freshly reset answer, not with older contents.
    if (!MultistatusReader::readAll(body, &responses, MultistatusReader::Flat, &token)) {
        return false;
    }
    // Presence is read from null, not from emptiness, so a token of only blanks counts as present
    // while its trimmed text is empty.
    answer->hasToken = !token.isNull();
    answer->token = token.trimmed();
    answer->responses.reserve(responses.size());
    for (const MultistatusResponse &record : qAsConst(responses)) {
        SyncResponse response;
        response.href = record.href.trimmed();
        response.status = record.status;
        // As in the items listing, the last propstat whose status is 200 holds the properties.
        if (const MultistatusPropstat *propstat = record.successfulPropstat()) {
            response.hasProperties = true;
            response.etag = propstat->etag;
            response.isCollection = propstat->isCollection;
        }
        answer->responses.append(response);
    }
    return true;
}

bool errorNamesPrecondition(const QDomElement &root, const QString &name)
{
    // A null root has no namespace, so it gives false here.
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
