/*
 * Checks that reading a WebDAV multistatus answer in blocks gives the same records, or the same
 * refusal, as parsing the whole document tree. The comparison tests take bodies from fixture
 * files, a seeded generator and hand-written rows, and pass them to differenceAtEveryBoundary(),
 * which feeds them cut in many ways and describes the first difference it meets. Other tests drive
 * MultistatusReader directly: addData() for each block, next() to take finished records, finish()
 * to settle the state. These cover time bounds, refusals, the moment a record or sync token
 * becomes available, and the choice among several propstats.
 */
#include "caldavnames.h"
#include "carddavnames.h"
#include "multistatus.h"
#include "recordcompare.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>

using Ossel::MultistatusReader;
using Ossel::MultistatusResponse;

namespace {

// Every answer a fixture or seed file holds: the files of the job fuzz targets list several,
// and a raw HTTP answer carries its body after the headers.
QVector<QPair<QString, QByteArray>> fixtureAnswers()
{
    // Pairs of a label for failure messages and the body. The label is the last two path sections
    // plus a running number within the file, so the second answer of dir/seed.txt is called
    // "dir/seed.txt#1".
    QVector<QPair<QString, QByteArray>> answers;
    for (const char *dir : {OSSEL_DIALECT_FIXTURES, OSSEL_FUZZ_INPUTS}) {
        QDirIterator it(QString::fromUtf8(dir), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile file(it.next());
            // A file that can't be opened is skipped without a message; the caller's check on the
            // number of answers notices if too many go missing.
            if (!file.open(QIODevice::ReadOnly)) {
                continue;
            }
            const QByteArray content = file.readAll();
            const QList<QByteArray> parts = content.split('\n');
            QByteArray answer;
            int index = 0;
            // Ends the current answer: strips HTTP headers if there are any, stores the body under
            // the next number and clears the buffer for the answer that follows.
            const auto add = [&] {
                if (answer.startsWith("HTTP/")) {
                    // The CR LF blank line is looked for first and wins wherever it stands; the
                    // bare LF form counts only if there is none. Headers without a blank line
                    // after them leave an empty body, which is still stored and compared.
                    const int crlf = answer.indexOf("\r\n\r\n");
                    const int lf = answer.indexOf("\n\n");
                    answer = crlf >= 0 ? answer.mid(crlf + 4) : lf >= 0 ? answer.mid(lf + 2) : "";
                }
                answers.append({it.filePath().section(QLatin1Char('/'), -2) + QLatin1Char('#')
                        + QString::number(index++),
                    answer});
                answer.clear();
            };
            for (int i = 0; i < parts.size(); ++i) {
                // The separator must be a line of exactly these bytes. The newline before it was
                // added with the previous line and belongs to the separator, so chop() takes it
                // off again; on an empty answer chop() does nothing.
                if (parts.at(i) == "--next--") {
                    answer.chop(1);
                    add();
                    continue;
                }
                answer += parts.at(i);
                // split() drops the newlines, so they are put back between lines but not after the
                // last part. An answer without separators is thus rebuilt byte for byte, with or
                // without a newline at its end.
                if (i + 1 < parts.size()) {
                    answer += '\n';
                }
            }
            // The last answer has no separator after it, so it is added here. A file without
            // separators gives exactly one answer, numbered 0.
            add();
        }
    }
    return answers;
}

// The payload element an answer is read for, as the multiget of its dialect reads it.
QPair<QString, QString> payloadFor(const QByteArray &body)
{
    // A plain search of the bytes, not a parse: one mention of address-data anywhere decides it. A
    // generated body that holds both kinds is therefore read for address-data, and its
    // calendar-data is then not the payload element.
    if (body.contains("address-data")) {
        return {Ossel::Carddav::ns(), Ossel::Carddav::addressData()};
    }
    return {Ossel::Caldav::ns(), Ossel::Caldav::calendarData()};
}

// Cut in two at every offset (up to everyOffsetUpTo bytes, else at 200 of them), byte by
// byte, and in random blocks: empty when every way of feeding gives the records the whole tree
// gives.
QString differenceAtEveryBoundary(const QByteArray &body, quint32 seed, int everyOffsetUpTo)
{
    const auto payload = payloadFor(body);
    // Worked out once from the uncut body, since the expected records don't depend on how the
    // bytes are fed.
    const RecordCompare::Expectation expected
        = RecordCompare::expectationFor(body, payload.first, payload.second);
    // The cut function is given the offset reached and returns the size of the next block there.
    const auto differenceIn = [&](const std::function<int(int)> &cut) {
        return RecordCompare::difference(expected, body, cut, payload.first, payload.second);
    };
    // A block size of 1 << 30 is larger than the bodies used here, so everything arrives at once.
    // This runs first so that a difference that has nothing to do with cutting is reported as
    // "whole" and not blamed on a boundary.
    QString difference = differenceIn([](int) { return 1 << 30; });
    if (!difference.isEmpty()) {
        return QStringLiteral("whole: ") + difference;
    }
    // Feeding single bytes is the costliest way per byte, so bodies over 16 KiB go without it.
    if (body.size() <= 16 * 1024) {
        difference = differenceIn([](int) { return 1; });
        if (!difference.isEmpty()) {
            return QStringLiteral("byte by byte: ") + difference;
        }
    }
    // Larger bodies are sampled at no more than 200 offsets: 10000 bytes give a step of 10000 /
    // 200 + 1 = 51, so cuts at 1, 52, 103 and so on, 197 in all. The + 1 also keeps the step above
    // zero for bodies under 200 bytes.
    const int step = body.size() <= everyOffsetUpTo ? 1 : body.size() / 200 + 1;
    // Runs from 1 to size - 1, so both parts hold at least one byte; a body of no bytes or one
    // byte has no such cut.
    for (int split = 1; split < body.size(); split += step) {
        difference = differenceIn([split](int at) { return at == 0 ? split : 1 << 30; });
        if (!difference.isEmpty()) {
            return QStringLiteral("cut at %1: ").arg(split) + difference;
        }
    }
    // One generator serves all eight rounds, so the rounds differ from each other while the same
    // seed repeats the same blocks.
    QRandomGenerator random(seed);
    for (int round = 0; round < 8; ++round) {
        // Four rounds use blocks of 1 to 16 bytes, which end inside tags and references, and four
        // use blocks of 1 to 20000 bytes. bounded() starts at 0, and the 1 added to it keeps a
        // block from being empty, which would make no progress.
        const int largest = round < 4 ? 16 : 20000;
        difference = differenceIn([&](int) { return 1 + random.bounded(largest); });
        if (!difference.isEmpty()) {
            return QStringLiteral("random blocks: ") + difference;
        }
    }
    return QString();
}

// Multistatus answers in the shapes servers write and some they should not: prefixes and
// default namespaces, references, CDATA, comments, CR LF, nested markup, repeated and missing
// elements, other roots, cut-off ends.
class Generator
{
public:
    // The seed fixes the whole sequence of choices. Adding, removing or reordering a random call
    // changes the documents that existing seeds produce from that point on.
    explicit Generator(quint32 seed)
        : m_random(seed)
    { }

    // Builds one answer and moves the random sequence on, so successive calls give different
    // documents. It must set m_dav before calling the helpers below, as they put that prefix on
    // the DAV elements they write.
    QByteArray document()
    {
        const bool prefixed = below(3) != 0;
        // The prefix is kept with its colon so that it can be put straight before a name. A null
        // string means the DAV: namespace is the default one and names are written bare.
        m_dav = prefixed ? pick({"D:", "d:", "ns0:"}) : QString();
        // The declaration needs the prefix without its colon: "ns0:" becomes xmlns:ns0="DAV:".
        const QString declaration = prefixed
            ? QLatin1String(" xmlns:") + m_dav.left(m_dav.size() - 1) + QLatin1String("=\"DAV:\"")
            : QStringLiteral(" xmlns=\"DAV:\"");
        QString out = pick({"", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n",
            "<?xml version=\"1.0\"?>\r\n<!-- lead -->\n"});
        // About one document in twelve gets a root that is not multistatus, among them one that
        // differs only in its capital letter.
        const QString root = below(12) == 0 ? pick({"Multistatus", "prop", "response"})
                                            : QStringLiteral("multistatus");
        // C and A are bound on the root whatever the DAV prefix is, so the payload and error
        // elements written further down can use them without declaring them.
        out += QLatin1Char('<') + m_dav + root + declaration
            + QLatin1String(" xmlns:C=\"urn:ietf:params:xml:ns:caldav\""
                            " xmlns:A=\"urn:ietf:params:xml:ns:carddav\">")
            + space();
        for (int n = below(5); n > 0; --n) {
            out += response() + space();
        }
        // A DAV response inside a foreign element is not a child of the multistatus. It is there
        // to show whether both ways of reading treat it alike.
        if (below(6) == 0) {
            out += QLatin1String("<x:other xmlns:x=\"urn:x\"><") + m_dav
                + QLatin1String("response><") + m_dav + QLatin1String("href>/nested</") + m_dav
                + QLatin1String("href></") + m_dav + QLatin1String("response></x:other>");
        }
        if (below(4) == 0) {
            out += element(QStringLiteral("responsedescription"), text());
        }
        out += QLatin1String("</") + m_dav + root + QLatin1Char('>')
            + pick({"", "\n", "\r\n<!-- trail -->\n", "<?pi end?>"});
        QByteArray bytes = out.toUtf8();
        // One document in ten is cut off at a random length, possibly to nothing. The cut is made
        // in the UTF-8 bytes and not in the string, so it can also fall inside a multi-byte
        // character.
        if (below(10) == 0) {
            bytes.truncate(below(bytes.size()));
        }
        return bytes;
    }

private:
    int below(int n) { return int(m_random.bounded(quint32(n))); }
    // Chooses evenly among the entries, so an entry listed twice is twice as likely: space() gives
    // nothing in two cases of five.
    QString pick(std::initializer_list<const char *> options)
    {
        return QString::fromUtf8(options.begin()[below(int(options.size()))]);
    }
    QString space() { return pick({"", "", "\n", "\r\n  ", " "}); }
    // Without a third argument the prefix is a null string and the document's DAV prefix is used;
    // callers pass "C:" or "A:" for payload elements. The content goes in unescaped, so markup and
    // references in it stay live.
    QString element(const QString &name, const QString &content, const QString &prefix = {})
    {
        const QString qualified = (prefix.isNull() ? m_dav : prefix) + name;
        return QLatin1Char('<') + qualified + QLatin1Char('>') + content + QLatin1String("</")
            + qualified + QLatin1Char('>');
    }
    // Joins up to three pieces, possibly none. A literal CR LF and the references &#13;&#10; are
    // both listed because XML turns the first into a single LF but keeps the CR of the second.
    QString text()
    {
        QString out;
        for (int n = below(4); n > 0; --n) {
            out += pick({"/cal/a.ics", "é", "&amp;", "&lt;x&gt;", "&#13;&#10;", "\r\n", " ",
                "<![CDATA[c<d>]]>", "<!-- c -->", "&quot;e&quot;", "\"1-2\"", "%20", "\t",
                "<![CDATA[]]>", "\xf0\x9f\x98\x80"});
        }
        return out;
    }
    // Up to four pieces in any order, so the result is seldom a whole calendar. What matters is
    // the mix of line ends, CDATA, comments and a child element inside the payload.
    QString payload()
    {
        QString out;
        for (int n = below(5); n > 0; --n) {
            out += pick({"BEGIN:VCALENDAR\r\n", "SUMMARY:Caf\xc3\xa9\r\n", " folded\r\n",
                "<![CDATA[DESCRIPTION:a<b>\r\n]]>", "END:VCALENDAR\r\n", "&#13;\n", "\n",
                "<!-- note -->", "<C:x/>", "  "});
        }
        return out;
    }
    // Includes lines without a reason phrase, with doubled blanks, empty, and with the code alone,
    // which statusCodeOf() is expected to read as 0 as there is no version before it.
    QString status()
    {
        return element(QStringLiteral("status"),
            pick({"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found", "HTTP/1.1  200  OK",
                "HTTP/1.1 403 Forbidden", "200", "HTTP/1.1 200", "HTTP/1.1 500 x", ""}));
    }
    QString prop()
    {
        QString inner;
        for (int n = below(5); n > 0; --n) {
            switch (below(6)) {
            case 0:
                inner += element(QStringLiteral("getetag"), text());
                break;
            case 1:
                // {D} stands for the document's DAV prefix and becomes nothing under the default
                // namespace. The x:collection entry has the right local name in the wrong
                // namespace.
                inner += element(QStringLiteral("resourcetype"),
                    pick({"", "<{D}collection/>", "<C:calendar/><{D}collection/>",
                             "<x:collection xmlns:x=\"urn:x\"/>", "<{D}principal/>"})
                        .replace(QLatin1String("{D}"), m_dav));
                break;
            case 2:
                inner += element(QStringLiteral("calendar-data"), payload(), QStringLiteral("C:"));
                break;
            case 3:
                inner += element(QStringLiteral("address-data"), payload(), QStringLiteral("A:"));
                break;
            case 4:
                inner += element(QStringLiteral("displayname"), text());
                break;
            default:
                // White space between properties, which must not count as a property.
                inner += space();
                break;
            }
        }
        return element(QStringLiteral("prop"), inner);
    }
    QString response()
    {
        QString inner;
        // One to six children drawn independently, so href, status and propstat may each be
        // missing, repeated or out of their usual order. href and propstat have two cases of the
        // eight and come up more often than the others.
        for (int n = below(6) + 1; n > 0; --n) {
            switch (below(8)) {
            case 0:
            case 1:
                inner += element(QStringLiteral("href"), text());
                break;
            case 2:
                inner += status();
                break;
            case 3:
            case 4: {
                QString propstat;
                // One to three parts, each a prop or a status with even chance. A propstat may so
                // hold two statuses, two props, or one without the other.
                for (int k = below(3) + 1; k > 0; --k) {
                    propstat += below(2) == 0 ? prop() : status();
                }
                inner += element(QStringLiteral("propstat"), propstat);
                break;
            }
            case 5:
                inner += element(QStringLiteral("responsedescription"), text());
                break;
            case 6:
                inner += element(QStringLiteral("error"),
                    pick({"", "<C:no-uid-conflict/>", "text<C:supported-calendar-data/>"}));
                break;
            default:
                inner += pick({"<!-- c -->", "<?pi x?>", "<x:y xmlns:x=\"urn:x\">z</x:y>", "\n"});
                break;
            }
        }
        return element(QStringLiteral("response"), inner);
    }

    QRandomGenerator m_random;
    // DAV prefix of the document being built, with its colon; null under the default namespace.
    // Set anew by each document() call.
    QString m_dav;
};

QByteArray repeated(const QByteArray &part, int times)
{
    QByteArray out;
    // Reserves the full size first so that the loop doesn't grow the buffer step by step; the
    // callers ask for several megabytes.
    out.reserve(part.size() * times);
    for (int i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

// Binds only the prefix d. Bodies put between head and tail have to declare other prefixes, such
// as C, themselves.
const QByteArray head = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\">";
const QByteArray tail = "</d:multistatus>";

// Builds a complete answer of numbered responses. listing(2) holds /cal/0.ics with the etag "0"
// and /cal/1.ics with the etag "1", the quotes being part of the etag.
QByteArray listing(int items)
{
    QByteArray body = head;
    for (int i = 0; i < items; ++i) {
        body += "<d:response><d:href>/cal/" + QByteArray::number(i)
            + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + QByteArray::number(i)
            + "\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
              "</d:response>";
    }
    return body + tail;
}

} // namespace

// Qt Test runs the private slots as tests. A slot whose name ends in _data fills the table of rows
// for the slot named like the rest, so the two must be renamed together.
class TestMultistatus : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void readsAsTheWholeTreeOnEveryFixture();
    void readsAsTheWholeTreeOnGeneratedAnswers_data();
    void readsAsTheWholeTreeOnGeneratedAnswers();
    void readsAsTheWholeTreeOnEdgeCases_data();
    void readsAsTheWholeTreeOnEdgeCases();
    void readsPayloadTextAsTheReaderWould_data();
    void readsPayloadTextAsTheReaderWould();
    void readsLongTokensInLinearTime_data();
    void readsLongTokensInLinearTime();
    void refusesWhatTheSafeParseRefuses_data();
    void refusesWhatTheSafeParseRefuses();
    void handsOverEachResponseAsItEnds();
    void keepsNoRecordOfARefusedAnswer();
    void parsesStatusLines_data();
    void parsesStatusLines();
    void choosesTheLastSuccessfulPropstat();
    void readsTheSyncTokenAtEverySplit();
};

void TestMultistatus::readsAsTheWholeTreeOnEveryFixture()
{
    const auto answers = fixtureAnswers();
    // Without this a wrong or empty fixture directory would leave the loop below with nothing to
    // do and the test would pass.
    QVERIFY(answers.size() > 50);
    quint32 seed = 1;
    for (const auto &answer : answers) {
        // Each answer gets its own seed for the random blocks. Bodies up to 1024 bytes are cut at
        // every offset, larger ones at a sample of them.
        const QString difference = differenceAtEveryBoundary(answer.second, seed++, 1024);
        QVERIFY2(difference.isEmpty(), qPrintable(answer.first + QLatin1String(": ") + difference));
    }
}

void TestMultistatus::readsAsTheWholeTreeOnGeneratedAnswers_data()
{
    QTest::addColumn<quint32>("seed");
    for (const quint32 seed : {1u, 7u, 19u, 6578u, 4791u, 6352u, 20260101u}) {
        QTest::addRow("seed %u", seed) << seed;
    }
}

void TestMultistatus::readsAsTheWholeTreeOnGeneratedAnswers()
{
    QFETCH(quint32, seed);
    // One generator runs through all 40 documents, so a later document depends on those drawn
    // before it. To see a failing one again, start from the same seed and draw the earlier ones
    // too.
    Generator generator(seed);
    for (int i = 0; i < 40; ++i) {
        const QByteArray body = generator.document();
        const QString difference = differenceAtEveryBoundary(body, seed + i, 1024);
        // The whole body is part of the message because a generated document exists nowhere else.
        QVERIFY2(difference.isEmpty(),
            qPrintable(difference + QLatin1String("\nin ") + QString::fromUtf8(body)));
    }
}

void TestMultistatus::readsAsTheWholeTreeOnEdgeCases_data()
{
    QTest::addColumn<QByteArray>("body");

    // Returns a real QByteArray, as the type put into a row must be exactly that of its column;
    // where string concatenation is set to build lazily, the bare + expression would have another
    // type.
    const auto wrapped
        = [](const QByteArray &responses) { return QByteArray(head + responses + tail); };
    QTest::newRow("CR LF payload in text and CDATA")
        << wrapped("<d:response><d:href>/a.ics</d:href><d:propstat><d:prop><C:calendar-data "
                   "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">BEGIN:VCALENDAR\r\n folded\r\n"
                   "<![CDATA[X:<y>\r\n]]>&#13;\nEND:VCALENDAR\r\n</C:calendar-data></d:prop>"
                   "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
    QTest::newRow("payload holding markup")
        << wrapped("<d:response><d:href>/a.ics</d:href><d:propstat><d:prop><C:calendar-data "
                   "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">a<C:b/>c</C:calendar-data>"
                   "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>");
    // The text of one href comes in five forms here: plain text, text after a comment, CDATA, a
    // reference, and a child element with text of its own. A second href follows to show which one
    // counts.
    QTest::newRow("href in pieces")
        << wrapped("<d:response><d:href> /a<!-- x -->b<![CDATA[ c]]>&amp;<x:y xmlns:x=\"u:\">"
                   "z</x:y>  </d:href><d:href>/second</d:href></d:response>");
    QTest::newRow("white space beside CDATA is dropped")
        << wrapped("<d:response><d:href>\n  <![CDATA[/a]]>\n  </d:href></d:response>");
    QTest::newRow("default namespace")
        << QByteArray("<multistatus xmlns=\"DAV:\"><response><href>/a</href><propstat><prop>"
                      "<resourcetype><collection/></resourcetype><getetag>&quot;1&quot;"
                      "</getetag></prop><status>HTTP/1.1 200 OK</status></propstat></response>"
                      "</multistatus>");
    QTest::newRow("UTF-16 with a byte-order mark") << QByteArray("\xff\xfe")
            + QByteArray(reinterpret_cast<const char *>(
                             QStringLiteral("<m:multistatus xmlns:m=\"DAV:\"><m:response><m:href>"
                                            "/é</m:href></m:response></m:multistatus>")
                                 .utf16()),
                2 * 88);
    // The byte E9 is é in ISO-8859-1 but an incomplete sequence in UTF-8, so the href reads
    // properly only if the declared encoding is followed.
    QTest::newRow("Latin-1 declared")
        << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d:multistatus "
                      "xmlns:d=\"DAV:\"><d:response><d:href>/caf\xe9</d:href></d:response>"
                      "</d:multistatus>");
    QTest::newRow("payload of a byte-order mark, non-breaking spaces and references") << wrapped(
        "<d:response><d:href>/a.ics</d:href><d:propstat><d:prop><C:calendar-data "
        "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">\xef\xbb\xbf</C:calendar-data>"
        "<C:calendar-data>x</C:calendar-data></d:prop><d:status>HTTP/1.1 200 OK"
        "</d:status></d:propstat></d:response><d:response><d:href>/b.ics</d:href>"
        "<d:propstat><d:prop><C:calendar-data xmlns:C=\"urn:ietf:params:xml:ns:"
        "caldav\">\xc2\xa0 &#160;<![CDATA[ ]]>\xc2\xa0&#x1F600;&#x20AC;&#x7FF;&amp;&#13;\n"
        "</C:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
        "</d:response>");
    QTest::newRow("UTF-8 byte-order mark") << QByteArray("\xef\xbb\xbf"
        + wrapped("<d:response><d:href>/\xc3\xa9</d:href>"
                  "</d:response>"));
    QTest::newRow("root without a namespace")
        << QByteArray("<multistatus><response><href>/a</href></response></multistatus>");
    QTest::newRow("root in another letter case")
        << QByteArray("<d:Multistatus xmlns:d=\"DAV:\"><d:response/></d:Multistatus>");
    QTest::newRow("empty multistatus") << QByteArray("<d:multistatus xmlns:d=\"DAV:\"/>");
    QTest::newRow("response beside other elements")
        << wrapped("<d:sync-token>t</d:sync-token><x:r xmlns:x=\"urn:x\"/><d:response>"
                   "<d:href>/a</d:href></d:response>");
    // The first propstat is empty, and the second has two statuses that disagree, 200 and 404, and
    // no prop.
    QTest::newRow("a propstat without status or prop")
        << wrapped("<d:response><d:href>/a</d:href><d:propstat/><d:propstat><d:status>HTTP/1.1 "
                   "200 OK</d:status><d:status>HTTP/1.1 404 x</d:status></d:propstat>"
                   "</d:response>");
    QTest::newRow("error and description")
        << wrapped("<d:response><d:href>/a</d:href><d:status>HTTP/1.1 412 Precondition Failed"
                   "</d:status><d:error><C:no-uid-conflict xmlns:C=\"urn:ietf:params:xml:ns:"
                   "caldav\"><d:href>/b</d:href></C:no-uid-conflict></d:error>"
                   "<d:responsedescription> taken </d:responsedescription></d:response>");
    // Comments and white space may follow the root element; the next row puts a letter there,
    // which XML doesn't allow, and the last row lacks the final '>'.
    QTest::newRow("trailing comment and space") << QByteArray(wrapped("") + "\n<!-- x -->\r\n");
    QTest::newRow("text after the root") << QByteArray(wrapped("") + "x");
    QTest::newRow("cut before the end") << QByteArray(wrapped("<d:response/>")).chopped(1);
}

void TestMultistatus::readsAsTheWholeTreeOnEdgeCases()
{
    QFETCH(QByteArray, body);
    // With 1 << 30 as the limit the step is always 1, so these short bodies are cut at every
    // offset.
    const QString difference = differenceAtEveryBoundary(body, 1, 1 << 30);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// The text of a payload is scanned without the reader once the payload's tag is known; what the
// scan is unsure of goes to the reader, so answers and refusals stay the reader's.
void TestMultistatus::readsPayloadTextAsTheReaderWould_data()
{
    QTest::addColumn<QByteArray>("text");

    // Texts XML allows as character data. Leading zeros in a reference don't matter: &#00000013;
    // is a CR and &#x0000000000041; an A. "]]" and "a]>b" are fine because only the full "]]>" is
    // barred from text.
    const char *const accepted[] = {"BEGIN:VCALENDAR&#13;\nEND:VCALENDAR&#13;\n", "\t\r\n",
        "&lt;&gt;&amp;&apos;&quot;", "&#x9;&#xd;&#xa;&#32;&#00000013;&#x0000000000041;",
        "&#xD7FF;&#xE000;&#xFFFD;&#x10FFFF;&#x1F600;&#x7f;&#x80;", "\x7f\xc2\x80\xc2\x9f",
        "\xef\xb7\x90\xef\xbf\xbd\xef\xbb\xbf", "\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "]]", "a]>b",
        "> >"};
    // Texts XML forbids: control characters, surrogates, U+FFFE and U+FFFF, written as bytes or as
    // references, and malformed or unknown references. The reference of twenty nines doesn't fit
    // even in 64 bits, so a scan adding up its digits has to cope with overflow.
    const char *const refused[]
        = {"\x0b", "\x01", "\x1f", "\xef\xbf\xbe", "\xef\xbf\xbf", "&#0;", "&#1;", "&#x1f;",
            "&#xD800;", "&#xDFFF;", "&#xFFFE;", "&#x110000;", "&#99999999999999999999;", "&foo;",
            "&#;", "&#x;", "&#13 ", "&#X41;", "& amp;", "&ampx;", "&", "a]]>b"};
    // Row names with the bytes outside printable ASCII written as escapes.
    const auto shown = [](const char *text) {
        // Byte 0B is shown as \x0b; the padding keeps two digits for values below 16. The loop
        // stops at a NUL, so a text in these arrays can't contain one.
        QByteArray out;
        for (const char *c = text; *c; ++c) {
            const uchar u = uchar(*c);
            out += u >= 0x20 && u < 0x7f ? QByteArray(1, *c)
                                         : "\\x" + QByteArray::number(u, 16).rightJustified(2, '0');
        }
        return out;
    };
    // "accepted" and "refused" go only into the row name. Both kinds run through the same
    // comparison, where the whole-tree parse sets what is expected.
    for (const char *text : accepted) {
        QTest::addRow("accepted %s", shown(text).constData()) << QByteArray(text);
    }
    for (const char *text : refused) {
        QTest::addRow("refused %s", shown(text).constData()) << QByteArray(text);
    }
    // The tag's spelling where it is no payload start, or no markup at all.
    QTest::newRow("spelling in a comment")
        << QByteArray("</C:calendar-data><!-- <C:calendar-data>x&#0; --><C:calendar-data>y");
    QTest::newRow("spelling in CDATA") << QByteArray("<![CDATA[<C:calendar-data>&#0;]]>&#13;");
    QTest::newRow("spelling of a longer name")
        << QByteArray("</C:calendar-data><C:calendar-data-x>&#13;</C:calendar-data-x>"
                      "<C:calendar-data>z");
    QTest::newRow("spelling bound elsewhere")
        << QByteArray("</C:calendar-data><C:calendar-data xmlns:C=\"urn:x\">&#13;"
                      "</C:calendar-data><C:calendar-data>z");
    QTest::newRow("empty payloads")
        << QByteArray("</C:calendar-data><C:calendar-data/>"
                      "<C:calendar-data></C:calendar-data><C:calendar-data>");
    QTest::newRow("attribute holding a '>'")
        << QByteArray("</C:calendar-data><C:calendar-data a=\">\">&#13;x");
    QTest::newRow("markup in the payload") << QByteArray("a<C:x/>b&#13;<!-- c -->d");
    QTest::newRow("name in the text")
        << QByteArray("calendar-data :calendar-data> C:calendar-data/ &lt;calendar-data>");
    QTest::newRow("default namespace")
        << QByteArray("</C:calendar-data><calendar-data xmlns=\"urn:ietf:params:xml:ns:caldav\">"
                      "&#13;y</calendar-data><calendar-data>&#13;</calendar-data>"
                      "<C:calendar-data>");
    QTest::newRow("longer prefix and name")
        << QByteArray("</C:calendar-data><xC:calendar-data xmlns:xC=\"urn:ietf:params:xml:ns:"
                      "caldav\">&#13;z</xC:calendar-data><C:xcalendar-data>&#13;</C:xcalendar-data>"
                      "<C:calendar-data>");
}

void TestMultistatus::readsPayloadTextAsTheReaderWould()
{
    QFETCH(QByteArray, text);
    QByteArray body = head;
    // Three like responses, because the scan begins only once the payload's tag is known: the
    // later copies are the ones that can reach it, while the first shows the tag.
    for (int i = 0; i < 3; ++i) {
        body += "<d:response><d:href>/" + QByteArray::number(i)
            + ".ics</d:href><d:propstat><d:prop><C:calendar-data "
              "xmlns:C=\"urn:ietf:params:xml:ns:caldav\">x"
            + text
            + "</C:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
              "</d:response>";
    }
    body += tail;
    const QString difference = differenceAtEveryBoundary(body, 1, 1 << 30);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// The reader goes back over a comment, CDATA section or instruction from its start each time
// its input runs out inside one; and where the payload's tag is spelled inside one, pausing the
// reader after it would stop inside the token.
void TestMultistatus::readsLongTokensInLinearTime_data()
{
    QTest::addColumn<QByteArray>("open");
    QTest::addColumn<QByteArray>("close");
    QTest::addColumn<QByteArray>("filler");

    const struct
    {
        const char *name;
        const char *open;
        const char *close;
    } tokens[] = {
        {"comment", "<!--", "-->"}, {"CDATA", "<![CDATA[", "]]>"}, {"instruction", "<?pi ", "?>"}};
    // Both fillers are 17 bytes long, so a token of plain text and one of payload tags have the
    // same size and their times can be compared.
    for (const auto &token : tokens) {
        QTest::addRow("%s of text", token.name)
            << QByteArray(token.open) << QByteArray(token.close) << QByteArray("abcdefghijklmnopq");
        QTest::addRow("%s of payload tags", token.name)
            << QByteArray(token.open) << QByteArray(token.close) << QByteArray("<C:calendar-data>");
    }
}

void TestMultistatus::readsLongTokensInLinearTime()
{
    QFETCH(QByteArray, open);
    QFETCH(QByteArray, close);
    QFETCH(QByteArray, filler);
    const QByteArray payload = "<d:response><d:href>/a.ics</d:href><d:propstat><d:prop>"
                               "<C:calendar-data xmlns:C=\"urn:ietf:params:xml:ns:caldav\">x"
                               "</C:calendar-data></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
                               "</d:propstat></d:response>";
    // The response with a real payload comes first, so the payload's tag is already known when the
    // long token begins. The token then holds 200000 * 17 = 3400000 bytes inside an href.
    const QByteArray body = head + payload + "<d:response><d:href>" + open
        + repeated(filler, 200000) + close + "</d:href></d:response>" + tail;
    QElapsedTimer timer;
    timer.start();
    QVERIFY(!Ossel::parseDavDocument(body).isNull());
    // restart() returns the time of the whole parse and sets the clock back to zero, so the
    // streamed reading is measured by itself.
    const qint64 whole = timer.restart();
    MultistatusReader reader(MultistatusReader::Flat);
    reader.setPayloadElement(
        QStringLiteral("urn:ietf:params:xml:ns:caldav"), QStringLiteral("calendar-data"));
    // The long token spans about 208 blocks of 16 KiB. Going back to its start for each block
    // would read it about a hundred times over, which is what the time bound below would catch.
    for (int at = 0; at < body.size(); at += 16 * 1024) {
        reader.addData(body.mid(at, 16 * 1024));
    }
    reader.finish();
    QCOMPARE(reader.state(), MultistatusReader::Finished);
    const qint64 streamed = timer.elapsed();
    MultistatusResponse response;
    QVERIFY(reader.next(&response));
    // value(0) gives a default record if there is no propstat, so the comparison fails in the
    // usual way and doesn't index out of range.
    QCOMPARE(response.propstats.value(0).payload, QByteArray("x"));
    // The limit follows the speed of the machine through the whole parse; the fixed 500 ms keeps
    // small timings from failing by chance. A whole parse of 20 ms allows 580 ms.
    QVERIFY2(streamed < 4 * whole + 500,
        qPrintable(QStringLiteral("%1 ms against %2 ms").arg(streamed).arg(whole)));
}

void TestMultistatus::refusesWhatTheSafeParseRefuses_data()
{
    QTest::addColumn<QByteArray>("body");

    // A valid response stands before the fault in many of these rows, so a record may already have
    // been handed over when the refusal comes.
    const QByteArray response = "<d:response><d:href>/a</d:href></d:response>";
    QTest::newRow("document type")
        << QByteArray("<!DOCTYPE d:multistatus [<!ENTITY e \"x\">]>" + head + response + tail);
    // The multistatus is level 1, the response level 2, and the 127 nested elements reach level
    // 129.
    QTest::newRow("depth 129") << QByteArray(head + response + "<d:response>" + repeated("<a>", 127)
        + repeated("</a>", 127) + "</d:response>" + tail);
    QByteArray attributes = "<d:response";
    // The names a0 to a256 all differ, so the row is about the number of attributes and not about
    // a repeated one.
    for (int i = 0; i < 257; ++i) {
        attributes += " a" + QByteArray::number(i) + "=\"\"";
    }
    QTest::newRow("257 attributes") << QByteArray(head + response + attributes + "/>" + tail);
    QTest::newRow("name of 4097") << QByteArray(
        head + response + '<' + QByteArray(4097, 'n') + "/>" + tail);
    // C3 opens a two-byte sequence, but 28 is a "(" and can't continue it.
    QTest::newRow("invalid UTF-8 in the last response") << QByteArray(
        head + response + "<d:response><d:href>/caf\xc3\x28</d:href></d:response>" + tail);
    // The length is given because a NUL would otherwise end the literal and leave an empty array.
    QTest::newRow("NUL") << QByteArray(head + response + QByteArray("\0", 1) + tail);
    QTest::newRow("declared encoding unknown") << QByteArray(
        "<?xml version=\"1.0\" encoding=\"x-none\"?><d:multistatus xmlns:d=\"DAV:\"/>");
    QTest::newRow("byte-order mark against the declaration")
        << QByteArray("\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d:multistatus "
                      "xmlns:d=\"DAV:\"/>");
    QTest::newRow("malformed after the responses")
        << QByteArray(head + response + "<d:x></d:y>" + tail);
    // No block here is wrong in itself; the missing end tag shows only when finish() says that
    // nothing more will come.
    QTest::newRow("truncated") << QByteArray(head + response);
    QTest::newRow("a million nested elements")
        << QByteArray(head + repeated("<a>", 1000000) + repeated("</a>", 1000000) + tail);
    QTest::newRow("50,000 attributes")
        << QByteArray(head + "<r" + repeated(" a=\"\"", 50000) + "/>");
}

void TestMultistatus::refusesWhatTheSafeParseRefuses()
{
    QFETCH(QByteArray, body);
    // Checks the row itself first: the whole parse must refuse the body or find another root, or
    // else the reader would have no reason to refuse it.
    QVERIFY(Ossel::parseDavDocument(body).isNull()
        || Ossel::parseDavDocument(body).documentElement().localName()
            != QLatin1String("multistatus"));
    // Blocks of 3 bytes, of 16 KiB, and the whole body at once. The million nested elements make
    // over 7000000 bytes, so more than two million addData() calls have to fit in the time limit.
    for (const int blockSize : {3, 16 * 1024, 1 << 30}) {
        QElapsedTimer timer;
        timer.start();
        MultistatusReader reader;
        MultistatusResponse response;
        int handed = 0;
        for (int at = 0; at < body.size(); at += blockSize) {
            reader.addData(body.mid(at, blockSize));
            // Records are taken after each block, as a caller would do while the answer is still
            // arriving. Feeding goes on after a refusal too, so addData() must accept that.
            while (reader.next(&response)) {
                ++handed;
            }
        }
        reader.finish();
        QCOMPARE(reader.state(), MultistatusReader::Refused);
        QVERIFY(!reader.next(&response));
        // Linear cost: a hostile answer is refused about as fast as it arrives.
        QVERIFY2(timer.elapsed() < 2000, qPrintable(QString::number(timer.elapsed())));
        Q_UNUSED(handed)
    }
}

void TestMultistatus::handsOverEachResponseAsItEnds()
{
    const QByteArray body = listing(3);
    MultistatusReader reader(MultistatusReader::Flat);
    MultistatusResponse response;
    // "</d:response>" has 13 characters, so firstEnd is the offset just after its '>'. All but
    // that last byte must give no record; the single byte then completes it.
    const int firstEnd = body.indexOf("</d:response>") + 13;
    reader.addData(body.left(firstEnd - 1));
    QVERIFY(!reader.next(&response));
    reader.addData(body.mid(firstEnd - 1, 1));
    QVERIFY(reader.next(&response));
    QCOMPARE(response.href, QStringLiteral("/cal/0.ics"));
    QCOMPARE(response.propstats.size(), 1);
    QCOMPARE(response.propstats.at(0).etag, QStringLiteral("\"0\""));
    // In Flat mode the record carries its values but no element of a document tree.
    QVERIFY(response.element.isNull());
    QVERIFY(!reader.next(&response));
    QCOMPARE(reader.state(), MultistatusReader::Reading);
    reader.addData(body.mid(firstEnd));
    QVERIFY(reader.next(&response));
    QVERIFY(reader.next(&response));
    QCOMPARE(response.href, QStringLiteral("/cal/2.ics"));
    // The root's end tag has been read by now, yet the state stays Reading: more input could still
    // follow, and finish() alone ends it.
    QCOMPARE(reader.state(), MultistatusReader::Reading);
    reader.finish();
    QCOMPARE(reader.state(), MultistatusReader::Finished);
}

void TestMultistatus::keepsNoRecordOfARefusedAnswer()
{
    // Records not yet taken go with the refusal; the caller drops those it took.
    const QByteArray body = listing(2);
    MultistatusReader reader;
    // Everything but the root's end tag, so two complete responses are waiting when the mismatched
    // tags arrive.
    reader.addData(body.left(body.size() - tail.size()));
    reader.addData("<d:x></d:y>");
    QCOMPARE(reader.state(), MultistatusReader::Refused);
    MultistatusResponse response;
    QVERIFY(!reader.next(&response));
    // Refusal is final: neither the proper end tag nor finish() changes the state back.
    reader.addData(tail);
    reader.finish();
    QCOMPARE(reader.state(), MultistatusReader::Refused);

    QVector<MultistatusResponse> responses;
    // Only the last '>' is missing, and still the call fails and leaves no responses, although
    // both of them were complete.
    QVERIFY(!MultistatusReader::readAll(body.chopped(1), &responses));
    QVERIFY(responses.isEmpty());
    QVERIFY(MultistatusReader::readAll(body, &responses));
    QCOMPARE(responses.size(), 2);
}

void TestMultistatus::parsesStatusLines_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("code");
    QTest::newRow("usual") << QStringLiteral("HTTP/1.1 200 OK") << 200;
    QTest::newRow("blanks around") << QStringLiteral("\n  HTTP/1.1   404  Not Found \n") << 404;
    QTest::newRow("no reason") << QStringLiteral("HTTP/1.1 207") << 207;
    // The code is the field after the version. A lone 200 has nothing before it and gives 0, while
    // "HTTP/1.1 404 not 200" below gives 404 since later numbers don't matter.
    QTest::newRow("code alone") << QStringLiteral("200") << 0;
    QTest::newRow("200 elsewhere") << QStringLiteral("HTTP/1.1 404 not 200") << 404;
    QTest::newRow("no number") << QStringLiteral("HTTP/1.1 OK") << 0;
    QTest::newRow("empty") << QString() << 0;
}

void TestMultistatus::parsesStatusLines()
{
    QFETCH(QString, line);
    QFETCH(int, code);
    QCOMPARE(Ossel::statusCodeOf(line), code);
}

void TestMultistatus::choosesTheLastSuccessfulPropstat()
{
    QVector<MultistatusResponse> responses;
    // /a has etag 1 with status 200, etag 2 with status 200 and an empty etag with 404. The second
    // one must be chosen: neither the first success nor simply the last propstat. /b has a 404
    // alone and so no successful propstat.
    QVERIFY(MultistatusReader::readAll(head
            + "<d:response><d:href>/a</d:href>"
              "<d:propstat><d:prop><d:getetag>1</d:getetag></d:prop><d:status>HTTP/1.1 200 OK"
              "</d:status></d:propstat>"
              "<d:propstat><d:prop><d:getetag>2</d:getetag></d:prop><d:status>HTTP/1.1 200 OK"
              "</d:status></d:propstat>"
              "<d:propstat><d:prop><d:getetag/></d:prop><d:status>HTTP/1.1 404 Not Found"
              "</d:status></d:propstat></d:response>"
              "<d:response><d:href>/b</d:href><d:propstat><d:status>HTTP/1.1 404 x</d:status>"
              "</d:propstat></d:response>"
            + tail,
        &responses));
    QCOMPARE(responses.size(), 2);
    QVERIFY(responses.at(0).successfulPropstat());
    QCOMPARE(responses.at(0).successfulPropstat()->etag, QStringLiteral("2"));
    // The etag field and the property tree must come from the same propstat.
    QCOMPARE(responses.at(0).successfulPropstat()->prop().text(), QStringLiteral("2"));
    QVERIFY(!responses.at(1).successfulPropstat());
}

void TestMultistatus::readsTheSyncTokenAtEverySplit()
{
    // RFC 6578 §6.4: the token is a child of the multistatus itself, after or between the
    // responses; only the first counts, and one inside a response is no token of the answer.
    const QByteArray body = head
        + "<d:response><d:href>/a</d:href><d:sync-token>inner</d:sync-token>"
          "<d:status>HTTP/1.1 404 Not Found</d:status></d:response>"
          "<d:sync-token> http://example.com/sync/<![CDATA[1]]>&amp;2 </d:sync-token>"
          "<d:sync-token>second</d:sync-token>"
        + tail;
    const QString expected = QStringLiteral(" http://example.com/sync/1&2 ");
    // Both ends are included, so the first or the second part may be empty.
    for (int split = 0; split <= body.size(); ++split) {
        MultistatusReader reader(MultistatusReader::Flat);
        reader.addData(body.left(split));
        // This holds even at the last split, where the whole body has been added: the token is
        // given out only after finish(), when the answer is known to be complete.
        QVERIFY(reader.syncToken().isNull());
        reader.addData(body.mid(split));
        reader.finish();
        QCOMPARE(reader.state(), MultistatusReader::Finished);
        // The text, the CDATA section and the reference are joined into one string, and the blanks
        // around it are kept.
        QCOMPARE(reader.syncToken(), expected);
        MultistatusResponse response;
        QVERIFY(reader.next(&response));
        QCOMPARE(response.status, 404);
    }
    QString token;
    QVector<MultistatusResponse> responses;
    // An answer without a token leaves a null string, while an empty sync-token element gives one
    // that is empty but not null. Callers can tell the two apart only with isNull().
    QVERIFY(MultistatusReader::readAll(head + tail, &responses, MultistatusReader::Trees, &token));
    QVERIFY(token.isNull());
    QVERIFY(MultistatusReader::readAll(
        head + "<d:sync-token/>" + tail, &responses, MultistatusReader::Trees, &token));
    QVERIFY(!token.isNull());
    QVERIFY(token.isEmpty());
}

// These tests need no GUI, so this main() sets up a core application only. The include after it
// brings in the moc output, which a Q_OBJECT class declared in a .cpp file needs.
QTEST_GUILESS_MAIN(TestMultistatus)
#include "tst_multistatus.moc"
