#include "etagcache.h"

#include <QHash>
#include <QSet>

namespace Ossel {

class EtagCachePrivate
{
public:
    QMap<QString, QString> etagByRemoteId;
    // The same pairs again for lookups: a listing asks once per item, and in the ordered map
    // each question costs a chain of comparisons of long URLs that mostly share their start.
    QHash<QString, QString> etagIndex;
    QSet<QString> changedRemoteIdSet;
};

EtagCache::EtagCache(QObject *parent)
    : QObject(parent)
    , d(new EtagCachePrivate)
{ }

EtagCache::~EtagCache() = default;

void EtagCache::setEtag(const QString &remoteId, const QString &etag)
{
    setEtagInternal(remoteId, etag);
    d->changedRemoteIdSet.remove(remoteId);
}

void EtagCache::setEtagInternal(const QString &remoteId, const QString &etag)
{
    d->etagByRemoteId.insert(remoteId, etag);
    d->etagIndex.insert(remoteId, etag);
}

void EtagCache::markAsChanged(const QString &remoteId)
{
    d->changedRemoteIdSet.insert(remoteId);
}

bool EtagCache::isOutOfDate(const QString &remoteId) const
{
    return d->changedRemoteIdSet.contains(remoteId);
}

bool EtagCache::contains(const QString &remoteId) const
{
    return d->etagIndex.contains(remoteId);
}

bool EtagCache::etagChanged(const QString &remoteId, const QString &refEtag) const
{
    const auto it = d->etagIndex.constFind(remoteId);
    return it == d->etagIndex.constEnd() || *it != refEtag;
}

void EtagCache::removeEtag(const QString &remoteId)
{
    d->changedRemoteIdSet.remove(remoteId);
    d->etagByRemoteId.remove(remoteId);
    d->etagIndex.remove(remoteId);
}

QStringList EtagCache::urls() const
{
    return d->etagByRemoteId.keys();
}

QStringList EtagCache::changedRemoteIds() const
{
    return QStringList(d->changedRemoteIdSet.cbegin(), d->changedRemoteIdSet.cend());
}

QHash<QString, QString> EtagCache::etagCacheHash() const
{
    return d->etagIndex;
}

} // namespace Ossel
