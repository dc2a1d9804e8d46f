// The collections fetch reads a home-set answer and the depth-1 listings, for each dialect.
#include "davcollectionsfetchjob.h"
#include "fuzzsupport.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    for (const Ossel::Protocol protocol : {Ossel::CalDav, Ossel::CardDav, Ossel::GroupDav}) {
        OsselFuzz::CannedServer server(answers);
        auto *job = new Ossel::DavCollectionsFetchJob(Ossel::DavUrl(
            QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/")), protocol));
        int announced = 0;
        QObject::connect(job, &Ossel::DavCollectionsFetchJob::collectionDiscovered,
            [&announced] { ++announced; });
        Ossel::DavCollection::List found;
        QObject::connect(job, &Errand::result, [&found, job] { found = job->collections(); });
        OsselFuzz::runJob(job);
        if (announced != found.size()) {
            OsselFuzz::fail("each collection is announced once");
        }
        QSet<QString> urls;
        for (const Ossel::DavCollection &collection : qAsConst(found)) {
            if (collection.privileges() & ~0x7ff || collection.contentTypes() & ~0x3f) {
                OsselFuzz::fail("flags outside their enumerations");
            }
            if (collection.url().protocol() != protocol) {
                OsselFuzz::fail("a collection speaks the protocol it was found with");
            }
            urls.insert(collection.url().toDisplayString());
        }
        if (urls.size() != found.size()) {
            OsselFuzz::fail("a collection is listed twice");
        }
        // One listing per home set the answer names, on top of the home-set lookup: what
        // grows beyond the answer's size is a loop.
        if (server.requestCount() > 64 + int(size)) {
            OsselFuzz::fail("unbounded requests");
        }
    }
    return 0;
}
