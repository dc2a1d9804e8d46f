// The collection modify reads the per-property verdicts of a PROPPATCH answer.
#include "davcollectionmodifyjob.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    OsselFuzz::CannedServer server(OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size)));
    auto *job = new Ossel::DavCollectionModifyJob(Ossel::DavUrl(
        QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/cal/")), Ossel::CalDav));
    job->setProperty(QStringLiteral("displayname"), QStringLiteral("Work"), QStringLiteral("DAV:"));
    job->setProperty(QStringLiteral("calendar-color"), QStringLiteral("#FF0000FF"),
        QStringLiteral("http://apple.com/ns/ical/"));
    job->removeProperty(
        QStringLiteral("calendar-description"), QStringLiteral("urn:ietf:params:xml:ns:caldav"));
    OsselFuzz::runJob(job);
    return 0;
}
