#include "caldavnames.h"
#include "davxml.h"
#include "multistatus.h"

#include <QTest>

namespace {

// A calendar-query answer as SabreDAV or DAViCal send it, with one small event per response.
QByteArray calendarQueryAnswer(int responses, const QByteArray &lineEnd)
{
    QByteArray out;
    // Appending a QStringBuilder reserves only the exact size, which would make this quadratic.
    out.reserve(1024 * (responses + 1));
    out += "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<d:multistatus xmlns:d=\"DAV:\" xmlns:cal=\"urn:ietf:params:xml:ns:caldav\">\n";
    for (int i = 0; i < responses; ++i) {
        const QByteArray n = QByteArray::number(i);
        const QByteArray uid = "4f1c3e0b-" + QByteArray::number(i * 7919, 16) + "@example.org";
        out += " <d:response>\n  <d:href>/calendars/anna/work/" + uid
            + ".ics</d:href>\n"
              "  <d:propstat>\n   <d:prop>\n    <d:getetag>&quot;"
            + QByteArray::number(i * 104729, 16) + "&quot;</d:getetag>\n    <cal:calendar-data>";
        const QByteArray day = QByteArray::number(10 + i % 20);
        const QByteArrayList lines
            = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Example Corp.//Planner 4.2//EN",
                "BEGIN:VEVENT", "UID:" + uid, "DTSTAMP:20240301T080000Z",
                "DTSTART:202404" + day + "T090000Z", "DTEND:202404" + day + "T100000Z",
                "SUMMARY:Meeting " + n + " &amp; follow-up", "END:VEVENT", "END:VCALENDAR"};
        for (const QByteArray &line : lines) {
            out += line + lineEnd;
        }
        out += "</cal:calendar-data>\n   </d:prop>\n   <d:status>HTTP/1.1 200 OK</d:status>\n"
               "  </d:propstat>\n </d:response>\n";
    }
    return out + "</d:multistatus>\n";
}

} // namespace

class BenchDavXml : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void qtXml_data() { answers(); }
    void qtXml();
    void parseDavDocument_data() { answers(); }
    void parseDavDocument();
    void multistatusReader_data() { answers(); }
    void multistatusReader();

private:
    void answers();
};

void BenchDavXml::answers()
{
    QTest::addColumn<QByteArray>("answer");

    // SabreDAV writes the iCalendar CR as a reference, DAViCal and Radicale literally.
    QTest::newRow("10,000 responses, &#13; line ends") << calendarQueryAnswer(10000, "&#13;\n");
    QTest::newRow("10,000 responses, literal CRLF") << calendarQueryAnswer(10000, "\r\n");
}

void BenchDavXml::qtXml()
{
    QFETCH(QByteArray, answer);

    QBENCHMARK
    {
        QDomDocument document;
        QVERIFY(document.setContent(answer, true));
    }
}

void BenchDavXml::parseDavDocument()
{
    QFETCH(QByteArray, answer);

    QBENCHMARK
    {
        QVERIFY(!Ossel::parseDavDocument(answer).isNull());
    }
}

// As the multiget reads an answer: in the blocks libcurl hands over, each record taken as it
// ends, the payload straight from the bytes.
void BenchDavXml::multistatusReader()
{
    QFETCH(QByteArray, answer);

    QBENCHMARK
    {
        Ossel::MultistatusReader reader(Ossel::MultistatusReader::Flat);
        reader.setPayloadElement(Ossel::Caldav::ns(), Ossel::Caldav::calendarData());
        Ossel::MultistatusResponse response;
        int responses = 0;
        for (int at = 0; at < answer.size(); at += 16384) {
            reader.addData(answer.mid(at, 16384));
            while (reader.next(&response)) {
                ++responses;
            }
        }
        reader.finish();
        QCOMPARE(reader.state(), Ossel::MultistatusReader::Finished);
        QCOMPARE(responses, 10000);
    }
}

QTEST_GUILESS_MAIN(BenchDavXml)

#include "bench_davxml.moc"
