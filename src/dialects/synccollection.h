#ifndef OSSEL_SYNCCOLLECTION_H
#define OSSEL_SYNCCOLLECTION_H

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QVector>

namespace Ossel {

/**
 * The body of a sync-collection REPORT (RFC 6578 §3.2) asking for the etag and resource type
 * of what changed since @p token (an empty token asks for everything), at sync-level 1 or
 * infinite, with a DAV:limit of @p limit results when it is above 0.
 */
QDomDocument syncCollectionDocument(const QString &token, bool levelOne, int limit);

/** One response of a sync-collection answer. */
struct SyncResponse
{
    /** The href as the server wrote it. */
    QString href;
    /** The response's own status code (404 for a removed member, 507 for truncation); 0 when
     * it has none, as a changed member's response carries its status in the propstat. */
    int status = 0;
    /** Whether a propstat with a 200 status was found. */
    bool hasProperties = false;
    /** The DAV getetag of that propstat, exactly as sent; empty when absent. */
    QString etag;
    /** Whether that propstat names a collection as resource type. */
    bool isCollection = false;
};

/** What a sync-collection answer says. */
struct SyncAnswer
{
    QVector<SyncResponse> responses;
    /** The new token, trimmed of white space; empty when absent. */
    QString token;
    /** Whether the multistatus held a DAV sync-token element at all. */
    bool hasToken = false;
};

/**
 * Reads a sync-collection answer (RFC 6578 §3.5) through the multistatus reader: the responses
 * in their order and the multistatus's own sync-token, wherever among the responses it stands.
 * False when the body is no multistatus the reader takes.
 */
bool readSyncAnswer(const QByteArray &body, SyncAnswer *answer);

/**
 * Whether an error body names the precondition @p name: a DAV "error" root holding a DAV
 * element of that name (RFC 4918 §16), such as valid-sync-token.
 */
bool errorNamesPrecondition(const QDomElement &root, const QString &name);

/**
 * Whether a supported-report-set property (RFC 3253 §3.1.5) found in @p prop lists the
 * sync-collection report.
 */
bool offersSyncCollection(const QDomElement &prop);

} // namespace Ossel

#endif
