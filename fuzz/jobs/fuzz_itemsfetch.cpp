// The multiget fetch reads calendar-data and address-data out of one answer.
#include "davitemsfetchjob.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    const QStringList urls {QStringLiteral("http://127.0.0.1:5232/dav/cal/a.ics"),
        QStringLiteral("http://127.0.0.1:5232/dav/cal/b%20c.ics")};
    for (const Ossel::Protocol protocol : {Ossel::CalDav, Ossel::CardDav}) {
        OsselFuzz::CannedServer server(answers);
        auto *job = new Ossel::DavItemsFetchJob(
            Ossel::DavUrl(
                QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/cal/")), protocol),
            urls);
        Ossel::DavItem::List items;
        QObject::connect(job, &Errand::result, [&items, job] {
            items = job->items();
            for (const Ossel::DavItem &item : qAsConst(items)) {
                if (job->item(item.url().toDisplayString()).data() != item.data()) {
                    OsselFuzz::fail("an item is not found by its remote id");
                }
            }
        });
        OsselFuzz::runJob(job);
        for (int i = 0; i < items.size(); ++i) {
            if (items.at(i).data().isEmpty()) {
                OsselFuzz::fail("an item without payload");
            }
            if (i > 0
                && !(items.at(i - 1).url().toDisplayString()
                    < items.at(i).url().toDisplayString())) {
                OsselFuzz::fail("items out of remote-id order");
            }
        }
    }
    return 0;
}
