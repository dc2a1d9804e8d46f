// The collection fetch reads one depth-0 answer, asked in each dialect.
#include "davcollectionfetchjob.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    for (const Ossel::Protocol protocol : {Ossel::CalDav, Ossel::CardDav, Ossel::GroupDav}) {
        OsselFuzz::CannedServer server(answers);
        auto *job = new Ossel::DavCollectionFetchJob(Ossel::DavUrl(
            QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/cal/")), protocol));
        int error = 0;
        Ossel::DavCollection found;
        QObject::connect(job, &Errand::result, [&found, &error, job] {
            found = job->collection();
            error = job->error();
        });
        OsselFuzz::runJob(job);
        if (found.privileges() & ~0x7ff || found.contentTypes() & ~0x3f) {
            OsselFuzz::fail("flags outside their enumerations");
        }
        if ((error == 0) == found.url().url().isEmpty()) {
            OsselFuzz::fail("a collection exactly when the fetch succeeded");
        }
        if (error == 0
            && (!found.url().url().path().endsWith(QLatin1Char('/'))
                || found.url().url().userName() != QLatin1String("alice"))) {
            OsselFuzz::fail("the collection has a closing slash and the login asked with");
        }
        if (server.requestCount() > 1 + 10) {
            OsselFuzz::fail("more requests than one and its redirects");
        }
    }
    return 0;
}
