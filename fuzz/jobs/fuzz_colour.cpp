// The colour rule: a calendar-color text from a collections answer becomes the colour.
#include "davcollectionsfetchjob.h"
#include "fuzzsupport.h"

#include <QColor>

namespace {

// Every character as a reference, so that the text reaches the parser exactly as given.
QByteArray escaped(const QString &text)
{
    QByteArray out;
    for (const uint code : text.toUcs4()) {
        out += "&#x" + QByteArray::number(code, 16) + ';';
    }
    return out;
}

bool isXmlChar(uint code)
{
    return code == 0x9 || code == 0xa || code == 0xd || (code >= 0x20 && code <= 0xd7ff)
        || (code >= 0xe000 && code <= 0xfffd) || (code >= 0x10000 && code <= 0x10ffff);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QString text = QString::fromUtf8(OsselFuzz::bytesOf(data, size));
    const QVector<uint> codes = text.toUcs4();
    for (const uint code : codes) {
        if (!isXmlChar(code)) {
            return 0;
        }
    }
    const QByteArray body
        = "<multistatus xmlns='DAV:'><response><href>/dav/cal/</href><propstat><prop>"
          "<resourcetype><collection/><vevent-collection "
          "xmlns='http://groupdav.org/'/></resourcetype>"
          "<calendar-color xmlns='http://apple.com/ns/ical/'>"
        + escaped(text)
        + "</calendar-color></prop><status>HTTP/1.1 200 OK</status></propstat></response>"
          "</multistatus>";
    Sluice::CannedAnswer answer;
    answer.status = 207;
    answer.body = body;
    OsselFuzz::CannedServer server({answer});
    auto *job = new Ossel::DavCollectionsFetchJob(
        Ossel::DavUrl(QUrl(QStringLiteral("http://127.0.0.1:5232/dav/cal/")), Ossel::GroupDav));
    Ossel::DavCollection::List found;
    QObject::connect(job, &Errand::result, [&found, job] { found = job->collections(); });
    OsselFuzz::runJob(job);
    if (found.size() != 1) {
        OsselFuzz::fail("the collection is not found");
    }
    const QColor colour = found.first().color();
    // Whitespace-only text is dropped by the parse, so it is no colour either.
    const bool accepted = !text.trimmed().isEmpty() && QColor::isValidColor(text);
    if (colour.isValid() != accepted) {
        OsselFuzz::fail("a colour text is read differently from how QColor accepts it");
    }
    if (accepted && text.size() == 9 && text.startsWith(QLatin1Char('#'))
        && colour.alpha() != text.midRef(7, 2).toInt(nullptr, 16)) {
        OsselFuzz::fail("the alpha of #RRGGBBAA is not its last two digits");
    }
    return 0;
}
