// The item jobs and the collection delete read raw HTTP answers: status, ETag and Location lines,
// and the body of a GET.
#include "davcollectiondeletejob.h"
#include "davitemcreatejob.h"
#include "davitemdeletejob.h"
#include "davitemfetchjob.h"
#include "davitemmodifyjob.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    const Ossel::DavItem item(
        Ossel::DavUrl(QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/cal/a.ics")),
            Ossel::CalDav),
        QStringLiteral("text/calendar"), QByteArray("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"),
        QStringLiteral("\"1\""));
    for (int kind = 0; kind < 5; ++kind) {
        OsselFuzz::CannedServer server(answers);
        Errand *job = nullptr;
        switch (kind) {
        case 0:
            job = new Ossel::DavItemFetchJob(item);
            break;
        case 1:
            job = new Ossel::DavItemCreateJob(item);
            break;
        case 2:
            job = new Ossel::DavItemModifyJob(item);
            break;
        case 3:
            job = new Ossel::DavItemDeleteJob(item);
            break;
        default:
            job = new Ossel::DavCollectionDeleteJob(item.url());
            break;
        }
        OsselFuzz::runJob(job);
        // A write and its read-back, each redirected at most ten times by the transport.
        if (server.requestCount() > 40) {
            OsselFuzz::fail("unbounded requests");
        }
    }
    return 0;
}
