#ifndef OSSEL_ETAGCACHE_H
#define OSSEL_ETAGCACHE_H

#include "ossel_export.h"

#include <QHash>
#include <QMap>
#include <QObject>
#include <QStringList>

#include <memory>

namespace Ossel {

class EtagCachePrivate;
class DavItemsListJobPrivate;

/**
 * The entity tag the caller last stored for each item of a collection, keyed by remote id,
 * and which items the caller has changed locally. The caller writes it; items-list jobs read
 * it, sharing it through a std::shared_ptr. Keys and etags are compared as exact strings.
 */
class OSSEL_EXPORT EtagCache : public QObject
{
    Q_OBJECT
public:
    explicit EtagCache(QObject *parent = nullptr);
    ~EtagCache() override;

    /** Stores the etag and clears the item's change mark. */
    void setEtag(const QString &remoteId, const QString &etag);
    /** Marks the item as changed locally; it need not have an etag. */
    void markAsChanged(const QString &remoteId);
    /** Whether the item is marked as changed. */
    bool isOutOfDate(const QString &remoteId) const;
    /** Whether an etag is stored for the item. */
    bool contains(const QString &remoteId) const;
    /** True unless the stored etag is exactly the given one. */
    bool etagChanged(const QString &remoteId, const QString &refEtag) const;
    /** Forgets the item's change mark and etag. */
    void removeEtag(const QString &remoteId);
    /** The remote ids with a stored etag, in ascending order. */
    QStringList urls() const;
    /** The remote ids marked as changed, in no particular order. */
    QStringList changedRemoteIds() const;

protected:
    /** Stores the etag and leaves the change mark alone. */
    void setEtagInternal(const QString &remoteId, const QString &etag);

private:
    friend class DavItemsListJobPrivate;
    /** A snapshot of the etags by remote id, in no order, for the items-list job. */
    QHash<QString, QString> etagCacheHash() const;

    std::unique_ptr<EtagCachePrivate> const d;
};

} // namespace Ossel

#endif
