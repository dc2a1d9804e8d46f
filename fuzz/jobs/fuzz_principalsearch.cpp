// The principal search reads the search-property-set answer and the search answers.
#include "davprincipalsearchjob.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    for (const auto type : {Ossel::DavPrincipalSearchJob::SearchByDisplayName,
             Ossel::DavPrincipalSearchJob::SearchByUserAddress}) {
        OsselFuzz::CannedServer server(answers);
        auto *job = new Ossel::DavPrincipalSearchJob(
            Ossel::DavUrl(
                QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/")), Ossel::CalDav),
            type, QStringLiteral("ali"));
        job->fetchProperty(QStringLiteral("displayname"), QStringLiteral("DAV:"));
        job->fetchProperty(
            QStringLiteral("calendar-home-set"), QStringLiteral("urn:ietf:params:xml:ns:caldav"));
        OsselFuzz::runJob(job);
        // One search per principal collection the answer names: what grows beyond the
        // answer's size is a loop.
        if (server.requestCount() > 64 + int(size)) {
            OsselFuzz::fail("unbounded requests");
        }
    }
    return 0;
}
