#ifndef OSSEL_DAVITEMSLISTJOB_H
#define OSSEL_DAVITEMSLISTJOB_H

#include "davitem.h"
#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

#include <QStringList>

#include <memory>

namespace Ossel {

class DavItemsListJobPrivate;
class EtagCache;

/**
 * Lists the items of one collection and compares the listing with the caller's etag cache:
 * which items are new or changed, and which cached items the server no longer lists. Items
 * carry URL, content type and etag only; their contents are fetched separately.
 *
 * The cache is only read. Check error() before acting on deletedItems(): when a request
 * failed, the items it would have listed count as gone too.
 */
class OSSEL_EXPORT DavItemsListJob : public DavJobBase
{
    Q_OBJECT
public:
    /** Lists the collection at @p url against @p cache, which the job keeps alive while it runs. */
    DavItemsListJob(
        const DavUrl &url, const std::shared_ptr<EtagCache> &cache, QObject *parent = nullptr);
    ~DavItemsListJob() override;

    /**
     * Lists only items of these MIME types; empty lists every kind. A type is the dialect's
     * own, as ProtocolInfo::listMimeTypes() gives them, or a media type such as
     * "text/calendar" or "text/vcard", which stands for the listings that
     * ProtocolInfo::listMimeTypesFor() names; a filter that stands for none of them ends the
     * job with ItemListNoMimeType before any request.
     */
    void setContentMimeTypes(const QStringList &types);
    /**
     * Limits the listing to a time range, where the dialect supports one. An empty text leaves
     * that bound open; the texts go to the server as they are.
     */
    void setTimeRange(const QString &start, const QString &end);
    /**
     * Lists every kind of calendar item with one calendar-query, where CalDAV otherwise sends
     * one per component kind; the items' content type is then "text/calendar". It applies
     * without a time range (which needs a component kind to apply to) and when the MIME filter
     * accepts every kind; otherwise, and for the other dialects, the listing is as without it.
     * A server that answers the one query with an empty listing is asked once more with one
     * query per kind, as some list nothing for a query that names no component kind.
     */
    void setOneQueryForEveryKind(bool oneQuery);

    /** Every item listed, each remote id once, in the order the answers were handled. */
    DavItem::List items() const;
    /** The listed items whose etag the cache does not hold, or holds with another value. */
    DavItem::List changedItems() const;
    /** The cached remote ids the listing did not contain, in ascending order. */
    QStringList deletedItems() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavItemsListJob)
};

} // namespace Ossel

#endif
