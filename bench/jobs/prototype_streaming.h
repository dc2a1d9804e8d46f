#ifndef OSSEL_BENCH_PROTOTYPE_STREAMING_H
#define OSSEL_BENCH_PROTOTYPE_STREAMING_H

// A measuring prototype, never part of the library: the items listing and the multiget read
// with one QXmlStreamReader pass instead of a DOM, giving the same items, to tell what the DOM
// costs. It has none of the safe parse's limits or its QtXml-compatible text rules.

#include "davitem.h"
#include "davurl.h"

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>
#include <QUrl>

namespace Ossel {
class EtagCache;
}

namespace OsselBench {

struct StreamedListing
{
    Ossel::DavItem::List listed;
    Ossel::DavItem::List changed;
    QSet<QString> seenIds;
};

/** One listing answer, read as DavItemsListJob reads it, into listing. */
void streamListing(const QByteArray &body, const QUrl &requestUrl, const Ossel::DavUrl &listUrl,
    const QString &mimeType, const Ossel::EtagCache &cache, StreamedListing *listing);

/** One calendar-multiget answer, read as DavItemsFetchJob reads it, into items. */
void streamMultiget(const QByteArray &body, const QUrl &requestUrl,
    const Ossel::DavUrl &multigetUrl, QMap<QString, Ossel::DavItem> *items);

} // namespace OsselBench

#endif
