// The items list reads the listing answers of each dialect against a cache.
#include "davitemslistjob.h"
#include "etagcache.h"
#include "fuzzsupport.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    for (const Ossel::Protocol protocol : {Ossel::CalDav, Ossel::CardDav, Ossel::GroupDav}) {
        OsselFuzz::CannedServer server(answers);
        auto cache = std::make_shared<Ossel::EtagCache>();
        cache->setEtag(
            QStringLiteral("http://127.0.0.1:5232/dav/cal/a.ics"), QStringLiteral("\"1\""));
        cache->setEtag(
            QStringLiteral("http://127.0.0.1:5232/dav/cal/b.ics"), QStringLiteral("\"2\""));
        auto *job = new Ossel::DavItemsListJob(
            Ossel::DavUrl(
                QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/cal/")), protocol),
            cache);
        if (protocol == Ossel::CalDav) {
            job->setTimeRange(QStringLiteral("20260101T000000Z"), QString());
        }
        Ossel::DavItem::List items;
        Ossel::DavItem::List changed;
        QStringList deleted;
        QObject::connect(job, &Errand::result, [&, job] {
            items = job->items();
            changed = job->changedItems();
            deleted = job->deletedItems();
        });
        OsselFuzz::runJob(job);
        QSet<QString> listed;
        for (const Ossel::DavItem &item : qAsConst(items)) {
            listed.insert(item.url().toDisplayString());
        }
        if (listed.size() != items.size()) {
            OsselFuzz::fail("an item is listed twice");
        }
        for (const Ossel::DavItem &item : qAsConst(changed)) {
            if (!listed.contains(item.url().toDisplayString())) {
                OsselFuzz::fail("a changed item that is not listed");
            }
        }
        for (const QString &id : qAsConst(deleted)) {
            if (listed.contains(id) || !cache->contains(id)) {
                OsselFuzz::fail("a gone item that is listed or was never cached");
            }
        }
    }
    return 0;
}
