#ifndef OSSEL_ITEMHREFS_H
#define OSSEL_ITEMHREFS_H

#include "davresponses.h"

#include <QString>
#include <QUrl>

namespace Ossel {

/**
 * The one reading of the hrefs an answer about a collection's members names items by, shared
 * by the items listing and the sync report: what URL an href stands for, whether it is the
 * collection itself, whether it may be asked at all, its remote id (the URL without user info,
 * as the etag cache keys it) and the item URL with the collection's login where that login may
 * follow it.
 */
class ItemHrefs
{
public:
    /** For an answer to a request sent to @p requestUrl about the collection at @p collectionUrl.
     */
    ItemHrefs(const QUrl &requestUrl, const QUrl &collectionUrl);

    struct Href
    {
        QUrl url;
        QString remoteId;
        bool plainPath = false;
    };

    /**
     * The URL an href text stands for, white space around it aside; the remote id is set for a
     * plain path only.
     */
    Href resolve(const QString &text) const;
    /** Whether the href names the collection itself, which is never one of its items. */
    bool isCollection(const QString &hrefText, const Href &href) const;

    enum class Admission {
        Item,
        /** Not http or https, or without a host: no item of the collection. */
        Skipped,
        /** Plain http named by an answer read over TLS: the answer must not be trusted. */
        Insecure,
    };
    /** Whether the resolved href names an item; sets its remote id when it does. */
    Admission admit(Href &href) const;
    /** The item's URL, with the collection's login where the credential rule lets it follow. */
    QUrl itemUrl(const Href &href) const;

    const QUrl &requestUrl() const { return request; }
    const CollectionHrefs &collection() const { return collectionHrefs; }

private:
    const QUrl request;
    const QUrl credentialsSource;
    const CollectionHrefs collectionHrefs;
    const bool requestable;
    const bool lendsCredentials;
    QString origin;
};

} // namespace Ossel

#endif
