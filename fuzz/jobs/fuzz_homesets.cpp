// The principal home-set lookup reads one answer and may follow a principal pointer.
#include "davprincipalhomesetsfetchjob.h"
#include "fuzzsupport.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    for (const Ossel::Protocol protocol : {Ossel::CalDav, Ossel::CardDav}) {
        OsselFuzz::CannedServer server(answers);
        auto *job = new Ossel::DavPrincipalHomeSetsFetchJob(Ossel::DavUrl(
            QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/")), protocol));
        QStringList homeSets;
        QObject::connect(job, &Errand::result, [&homeSets, job] { homeSets = job->homeSets(); });
        OsselFuzz::runJob(job);
        if (QSet<QString>(homeSets.cbegin(), homeSets.cend()).size() != homeSets.size()) {
            OsselFuzz::fail("a home set is listed twice");
        }
        // The first query and three follow-ups, each redirected at most ten times.
        if (server.requestCount() > 44) {
            OsselFuzz::fail("unbounded follow-up queries");
        }
    }
    return 0;
}
