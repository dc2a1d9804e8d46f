#ifndef OSSEL_DAVITEMSSYNCJOB_H
#define OSSEL_DAVITEMSSYNCJOB_H

#include "davitem.h"
#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

#include <QStringList>

namespace Ossel {

class DavItemsSyncJobPrivate;

/**
 * Asks a collection what changed since a sync token, with the sync-collection report of
 * RFC 6578: the members new or changed since then (URL, content type and etag; their contents
 * are fetched with DavItemsFetchJob), the members removed since then, and the token to ask
 * with next time. An empty token asks for every member, as for a first sync.
 *
 * Where the server truncates its answer (RFC 6578 §3.6: a 507 for the collection itself inside
 * the 207), the job asks again with the token that answer gave, until an answer is complete,
 * and gives the changes of all rounds together; wasTruncated() then tells. After 1,000 rounds
 * it gives up with ItemSyncTooManyRounds.
 *
 * Member hrefs are read as DavItemsListJob reads them: relative references and full URLs
 * resolve against the request, the collection itself and member collections are never
 * items, hrefs that are not http or https are skipped, a login in an href is dropped and the
 * collection's login follows only to its own origin, and plain http named in an answer read
 * over TLS fails the job. Removed members are given by remote id (their URL without user info,
 * as the etag cache keys them).
 *
 * A token the server no longer accepts ends the job with ItemSyncTokenInvalid and
 * hasInvalidSyncToken(): a 403 or 409 naming the DAV:valid-sync-token precondition (Radicale),
 * or a 500 to a request that carried a token (Xandikos). The caller then lists the collection
 * in full with DavItemsListJob. A server without the report (403 naming DAV:supported-report,
 * or 501) ends it with ItemSyncUnsupported.
 *
 * Some servers (DAViCal, SOGo) answer a token they no longer know with a 207 that lists every
 * member, as for a first sync, and no removals: by the answer alone that cannot be told from
 * "everything changed". A caller that keeps an etag cache therefore takes an answer whose
 * changedItems() number at least as many as the cache holds for a reset: it compares those
 * items with the cache to find what was removed (every cached remote id not among them),
 * instead of trusting removedItems() alone.
 *
 * A 207 without a sync token fails with ItemSyncFailed: with nothing to ask with next time,
 * the caller's next sync would be a first one, which reports no removals.
 */
class OSSEL_EXPORT DavItemsSyncJob : public DavJobBase
{
    Q_OBJECT
public:
    /** How deep the report looks (RFC 6578 §3.3). */
    enum SyncLevel {
        /** The collection's own members; what calendars and address books hold. */
        SyncLevelOne,
        /** Members of member collections too; some servers (Xandikos) refuse it. */
        SyncLevelInfinite,
    };

    /** Asks the collection at @p url what changed since @p syncToken (empty: everything). */
    DavItemsSyncJob(const DavUrl &url, const QString &syncToken, QObject *parent = nullptr);
    ~DavItemsSyncJob() override;

    /** SyncLevelOne unless set; takes effect when set before the job starts. */
    void setSyncLevel(SyncLevel level);
    SyncLevel syncLevel() const;
    /**
     * Asks the server for at most @p limit results per answer (DAV:limit, RFC 6578 §3.7); 0,
     * the default, asks for no limit. A server that holds back results truncates its answer,
     * and the job asks on. Takes effect when set before the job starts.
     */
    void setResultLimit(int limit);
    int resultLimit() const;

    /** The URL the job was made for. */
    DavUrl davUrl() const;
    /** The token the job was made with. */
    QString previousSyncToken() const;

    /**
     * The members new or changed since the previous token, each once, in the order the answers
     * first named them; a member named again in a later round counts as that round says.
     */
    DavItem::List changedItems() const;
    /** The remote ids of the members removed since the previous token, in answer order. */
    QStringList removedItems() const;
    /** The token to ask with next time; empty when the job failed. */
    QString syncToken() const;
    /** Whether the server truncated an answer, so that the job asked more than once. */
    bool wasTruncated() const;
    /** Whether the server refused the previous token: list the collection in full instead. */
    bool hasInvalidSyncToken() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavItemsSyncJob)
};

} // namespace Ossel

#endif
