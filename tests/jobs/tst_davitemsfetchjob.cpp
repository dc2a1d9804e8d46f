#include "davitemsfetchjob.h"
#include "davtestutil.h"
#include "domcompare.h"
#include "scriptedserver.h"
#include "sluice.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

QString bodyDifference(const QByteArray &expected, const QByteArray &actual)
{
    return DomCompare::difference(DomCompare::parsed(expected).documentElement(),
        DomCompare::parsed(actual).documentElement());
}

QByteArray withPort(QByteArray text, const ScriptedServer &server)
{
    return text.replace("PORT", QByteArray::number(server.port()));
}

// A response whose one propstat says 200 and holds the etag and the payload XML as given.
QByteArray itemResponse(const QByteArray &href, const QByteArray &etag, const QByteArray &payload,
    const QByteArray &payloadElement = "c:calendar-data")
{
    const QByteArray etagElement
        = etag.isEmpty() ? QByteArray() : "<d:getetag>" + etag + "</d:getetag>";
    return responseOf(
        href, etagElement + '<' + payloadElement + '>' + payload + "</" + payloadElement + '>');
}

QString shown(const ScriptedServer &server, const QString &path)
{
    return server.url(path).toDisplayString();
}

using Fetch = Outcome<DavItemsFetchJob>;

} // namespace

class TestDavItemsFetchJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void groupDavUnsupported();
    void reportToCollection_data();
    void reportToCollection();
    void responsesChosen();
    void splitPayload_data();
    void splitPayload();
    void failedReport_data();
    void failedReport();
    void collectionNeverAnItem();
    void itemIds_data();
    void itemIds();
    void unrequestableIds_data();
    void unrequestableIds();
    void noIds_data();
    void noIds();
    void answersReadAsTheyArrive_data();
    void answersReadAsTheyArrive();
};

void TestDavItemsFetchJob::groupDavUnsupported()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    std::unique_ptr<DavItemsFetchJob> job(
        new DavItemsFetchJob(DavUrl(server.url(QStringLiteral("/g/")), GroupDav),
            {server.url(QStringLiteral("/g/a")).toString()}));
    job->setAutoDelete(false);
    int results = 0;
    connect(job.get(), &Errand::result, job.get(), [&results] { ++results; });
    job->start();
    // Nothing comes inside start(): a caller connecting after it hears the result too.
    QCOMPARE(results, 0);
    QTRY_COMPARE(results, 1);
    QCOMPARE(job->error(), int(MultigetUnsupported));
    QCOMPARE(
        job->errorText(), QStringLiteral("Protocol for the collection does not support MULTIGET"));
    QTest::qWait(100);
    QCOMPARE(results, 1);
    QVERIFY(server.requests().isEmpty());
    QVERIFY(job->items().isEmpty());
}

void TestDavItemsFetchJob::reportToCollection_data()
{
    // PORT stands for the scripted server's port.
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QByteArray>("expectedBody");
    QTest::addColumn<QByteArray>("payloadElement");
    // Items on the multiget's own origin go by their path, as servers that read only paths
    // need; RFC 6352 §10.4 asks for the whole vCard with CardDAV's allprop.
    QTest::newRow("CalDAV") << CalDav
                            << QByteArray("<c:calendar-multiget xmlns:d=\"DAV:\" "
                                          "xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
                                          "<d:prop><d:getetag/><c:calendar-data/></d:prop>"
                                          "<d:href>/col/a</d:href><d:href>/col/b</d:href>"
                                          "</c:calendar-multiget>")
                            << QByteArray("c:calendar-data");
    QTest::newRow("CardDAV")
        << CardDav
        << QByteArray("<card:addressbook-multiget xmlns:d=\"DAV:\" "
                      "xmlns:card=\"urn:ietf:params:xml:ns:carddav\">"
                      "<d:prop><d:getetag/><card:address-data><card:allprop/></card:address-data>"
                      "</d:prop><d:href>/col/a</d:href><d:href>/col/b</d:href>"
                      "</card:addressbook-multiget>")
        << QByteArray("card:address-data");
}

void TestDavItemsFetchJob::reportToCollection()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QByteArray, expectedBody);
    QFETCH(QByteArray, payloadElement);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(
        multistatusOf({itemResponse("/col/a", "\"a1\"", "BEGIN:X\nEND:X\n", payloadElement)})));
    const QString user = QStringLiteral("alice");
    const QString password = QStringLiteral("pw");
    const QStringList urls = {server.url(QStringLiteral("/col/a"), user, password).toString(),
        server.url(QStringLiteral("/col/b"), user, password).toString()};
    Fetch outcome = runJob(new DavItemsFetchJob(
        DavUrl(server.url(QStringLiteral("/col/"), user, password), protocol), urls));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("REPORT"));
    QCOMPARE(request.target, QByteArray("/col/"));
    QCOMPARE(request.header("Depth"), QByteArray("0"));
    QCOMPARE(bodyDifference(withPort(expectedBody, server), request.body), QString());

    const DavItem::List items = outcome.job->items();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).url().url(), server.url(QStringLiteral("/col/a"), user, password));
    QCOMPARE(items.at(0).url().protocol(), protocol);
    QCOMPARE(items.at(0).etag(), QStringLiteral("\"a1\""));
    QCOMPARE(items.at(0).data(), QByteArray("BEGIN:X\nEND:X\n"));
    QCOMPARE(items.at(0).contentType(), QString());
}

void TestDavItemsFetchJob::responsesChosen()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The properties the server lacks may come first; the item is in the 200 propstat.
    const QByteArray missingFirst
        = "<d:response><d:href>/col/second</d:href>"
          "<d:propstat><d:prop><d:getetag/></d:prop>"
          "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
          "<d:propstat><d:prop><d:getetag>\"s\"</d:getetag><c:calendar-data>S</c:calendar-data>"
          "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    server.enqueue(ScriptedReply::multistatus(multistatusOf({
        itemResponse("/col/z", "\"z\"", "Z"),
        missingFirst,
        itemResponse("/col/empty", "\"e\"", QByteArray()),
        itemResponse("/col/markup", "\"m\"", "<c:comp name=\"VEVENT\"/>"),
        itemResponse("/col/vcard", "\"v\"", "V", "card:address-data"),
        itemResponse("/col/dup", "\"d1\"", "first"),
        itemResponse("http://elsewhere.example/col/x", "\"x\"", "X"),
        itemResponse("/col/a", QByteArray(), "A"),
        itemResponse("/col/dup", "\"d2\"", "second"),
    })));
    const QUrl collection
        = server.url(QStringLiteral("/col/"), QStringLiteral("alice"), QStringLiteral("pw"));
    Fetch outcome = runJob(new DavItemsFetchJob(DavUrl(collection, CalDav),
        {QStringLiteral("z"), QStringLiteral("second"), QStringLiteral("a")}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    const QString a = shown(server, QStringLiteral("/col/a"));
    const QString dup = shown(server, QStringLiteral("/col/dup"));
    const QString second = shown(server, QStringLiteral("/col/second"));
    const QString z = shown(server, QStringLiteral("/col/z"));
    const QString elsewhere = QStringLiteral("http://elsewhere.example/col/x");
    QStringList ids;
    QByteArrayList data;
    for (const DavItem &item : outcome.job->items()) {
        ids.append(item.url().toDisplayString());
        data.append(item.data());
    }
    QCOMPARE(ids, (QStringList {a, dup, second, z, elsewhere}));
    QCOMPARE(data, (QByteArrayList {"A", "second", "S", "Z", "X"}));
    QCOMPARE(outcome.job->item(second).etag(), QStringLiteral("\"s\""));

    QCOMPARE(outcome.job->item(dup).etag(), QStringLiteral("\"d2\""));
    QCOMPARE(outcome.job->item(a).etag(), QString());
    QCOMPARE(outcome.job->item(a).url().url().userName(), QStringLiteral("alice"));
    // Credentials go only where they were given for, or over TLS.
    QCOMPARE(outcome.job->item(elsewhere).url().url(), QUrl(elsewhere));

    const DavItem unknown = outcome.job->item(shown(server, QStringLiteral("/col/empty")));
    QVERIFY(unknown.url().url().isEmpty());
    QVERIFY(unknown.etag().isEmpty());
    QVERIFY(unknown.data().isEmpty());
    // Lookups are by remote id, which has no user info.
    QVERIFY(
        outcome.job
            ->item(server.url(QStringLiteral("/col/z"), QStringLiteral("alice")).toDisplayString())
            .data()
            .isEmpty());
}

void TestDavItemsFetchJob::splitPayload_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("text, CDATA, text")
        << QByteArray("BEGIN:VCARD\r\n<![CDATA[FN:A & B <x>\r\n]]>END:VCARD\r\n")
        << QByteArray("BEGIN:VCARD\r\nFN:A & B <x>\r\nEND:VCARD\r\n");
    QTest::newRow("CDATA only") << QByteArray("<![CDATA[BEGIN:VCARD]]>")
                                << QByteArray("BEGIN:VCARD");
    QTest::newRow("comment between")
        << QByteArray("BEGIN:<!-- note -->VCARD") << QByteArray("BEGIN:VCARD");
    QTest::newRow("references") << QByteArray("N:A &amp; B&#x0D;&#10;")
                                << QByteArray("N:A & B\r\n");
    QTest::newRow("not ASCII") << QByteArray("FN:Zo\xc3\xab") << QByteArray("FN:Zo\xc3\xab");
    QTest::newRow("only a comment") << QByteArray("<!-- none -->") << QByteArray();
}

void TestDavItemsFetchJob::splitPayload()
{
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, data);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(
        multistatusOf({itemResponse("/book/a", "\"1\"", payload, "card:address-data")})));
    Fetch outcome
        = runJob(new DavItemsFetchJob(DavUrl(server.url(QStringLiteral("/book/")), CardDav),
            {server.url(QStringLiteral("/book/a")).toString()}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    const DavItem::List items = outcome.job->items();
    if (data.isEmpty()) {
        QVERIFY(items.isEmpty());
        return;
    }
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).data(), data);
}

void TestDavItemsFetchJob::failedReport_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("internalText");
    const QByteArray answer = multistatusOf({itemResponse("/col/a", "\"1\"", "A")});
    ScriptedReply dropped;
    dropped.mode = ScriptedReply::Mode::CloseBeforeAnswer;
    const QString notMultistatus
        = QStringLiteral("The server did not answer with a WebDAV multistatus document.");
    QTest::newRow("404") << ScriptedReply::withStatus(404) << 404 << QString();
    QTest::newRow("no answer") << dropped << 0 << QString();
    QTest::newRow("HTML page") << ScriptedReply::ok("<html><body>Sign in</body></html>",
        "text/html") << 200 << notMultistatus;
    QTest::newRow("truncated multistatus")
        << ScriptedReply::multistatus(answer.left(answer.size() / 2)) << 207 << notMultistatus;
}

void TestDavItemsFetchJob::failedReport()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(int, responseCode);
    QFETCH(QString, internalText);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([reply](const RecordedRequest &) { return reply; });
    Fetch outcome = runJob(new DavItemsFetchJob(DavUrl(server.url(QStringLiteral("/col/")), CalDav),
        {server.url(QStringLiteral("/col/a")).toString()}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    QVERIFY(outcome.job->items().isEmpty());
    if (!internalText.isEmpty()) {
        QCOMPARE(outcome.job->davError().internalErrorText(), internalText);
    }
}

void TestDavItemsFetchJob::collectionNeverAnItem()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // Taken for an item, writing or deleting it would replace or delete the whole collection.
    server.enqueue(ScriptedReply::multistatus(multistatusOf({
        itemResponse("/col/", "\"c1\"", "C1"),
        itemResponse("/col", "\"c2\"", "C2"),
        itemResponse(withPort("http://127.0.0.1:PORT/col/", server), "\"c3\"", "C3"),
        itemResponse("/c%6Fl/", "\"c4\"", "C4"),
        itemResponse("http://dav.internal:5232/col", "\"c5\"", "C5"),
        itemResponse("/col/a", "\"a\"", "A"),
    })));
    Fetch outcome = runJob(new DavItemsFetchJob(
        DavUrl(server.url(QStringLiteral("/col/")), CalDav), {QStringLiteral("a")}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    const DavItem::List items = outcome.job->items();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).url().toDisplayString(), shown(server, QStringLiteral("/col/a")));
}

void TestDavItemsFetchJob::itemIds_data()
{
    // PORT stands for the scripted server's port; the collection is /book/, with a login.
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QByteArray>("href");
    // On the collection's own origin an href is written as a path, elsewhere as a full URL.
    const QByteArray a = "/book/a.vcf";
    QTest::newRow("full URL") << CardDav << QStringLiteral("http://127.0.0.1:PORT/book/a.vcf") << a;
    // Read as user input, a path was a local file and a relative reference a host name.
    QTest::newRow("absolute path") << CardDav << QStringLiteral("/book/a.vcf") << a;
    QTest::newRow("relative reference") << CardDav << QStringLiteral("a.vcf") << a;
    QTest::newRow("relative reference with a folder")
        << CardDav << QStringLiteral("card/a.vcf") << QByteArray("/book/card/a.vcf");
    QTest::newRow("dot segments") << CardDav << QStringLiteral("../other/b.vcf")
                                  << QByteArray("/other/b.vcf");
    QTest::newRow("blanks around") << CardDav << QStringLiteral(" /book/a.vcf \t") << a;
    QTest::newRow("another login in the id")
        << CardDav << QStringLiteral("http://eve:secret@127.0.0.1:PORT/book/a.vcf") << a;
    QTest::newRow("another server") << CardDav << QStringLiteral("https://dav.example/book/a.vcf")
                                    << QByteArray("https://dav.example/book/a.vcf");
    QTest::newRow("CalDAV, relative reference")
        << CalDav << QStringLiteral("a.ics") << QByteArray("/book/a.ics");
    QTest::newRow("CalDAV, absolute path")
        << CalDav << QStringLiteral("/cal/a.ics") << QByteArray("/cal/a.ics");
}

void TestDavItemsFetchJob::itemIds()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QString, id);
    QFETCH(QByteArray, href);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(multistatusOf({})));
    const QUrl collection
        = server.url(QStringLiteral("/book/"), QStringLiteral("alice"), QStringLiteral("pw"));
    Fetch outcome = runJob(new DavItemsFetchJob(
        DavUrl(collection, protocol), {QString::fromUtf8(withPort(id.toUtf8(), server))}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.target, QByteArray("/book/"));
    const bool cal = protocol == CalDav;
    const QByteArray root = cal ? "c:calendar-multiget" : "card:addressbook-multiget";
    const QByteArray expected = "<" + root
        + " xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
          "xmlns:card=\"urn:ietf:params:xml:ns:carddav\"><d:prop><d:getetag/>"
        + (cal ? QByteArray("<c:calendar-data/>")
               : QByteArray("<card:address-data><card:allprop/></card:address-data>"))
        + "</d:prop><d:href>" + withPort(href, server) + "</d:href></" + root + ">";
    QCOMPARE(bodyDifference(expected, request.body), QString());
    QVERIFY(!request.body.contains("pw"));
    QVERIFY(!request.body.contains("secret"));
}

void TestDavItemsFetchJob::unrequestableIds_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<QString>("internalText");
    const QString good = QStringLiteral("/book/a.vcf");
    QTest::newRow("file") << QStringList {QStringLiteral("file:///etc/passwd")}
                          << int(Sluice::UnsupportedScheme) << QStringLiteral("file");
    QTest::newRow("mailto, after a good one")
        << QStringList {good, QStringLiteral("mailto:bob@example.org")}
        << int(Sluice::UnsupportedScheme) << QStringLiteral("mailto");
    QTest::newRow("http without a host")
        << QStringList {QStringLiteral("http:///book/b.vcf"), good} << int(Sluice::MalformedUrl)
        << QStringLiteral("http:///book/b.vcf");
}

void TestDavItemsFetchJob::unrequestableIds()
{
    QFETCH(QStringList, ids);
    QFETCH(int, jobErrorCode);
    QFETCH(QString, internalText);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) {
        return ScriptedReply::multistatus(
            multistatusOf({itemResponse("/book/a.vcf", "\"1\"", "A", "card:address-data")}));
    });
    // Left out, the item would look gone to a caller that takes the missing ones for deleted.
    Fetch outcome = runJobConnectingAfterStart(
        new DavItemsFetchJob(DavUrl(server.url(QStringLiteral("/book/")), CardDav), ids));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QCOMPARE(outcome.job->davError().jobErrorCode(), jobErrorCode);
    QCOMPARE(outcome.job->davError().internalErrorText(), internalText);
    QVERIFY(outcome.job->items().isEmpty());
    QVERIFY(server.requests().isEmpty());
}

void TestDavItemsFetchJob::noIds_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::newRow("CalDAV") << CalDav;
    QTest::newRow("CardDAV") << CardDav;
}

void TestDavItemsFetchJob::noIds()
{
    QFETCH(Ossel::Protocol, protocol);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(
        [](const RecordedRequest &) { return ScriptedReply::multistatus(multistatusOf({})); });
    Fetch outcome = runJobConnectingAfterStart(
        new DavItemsFetchJob(DavUrl(server.url(QStringLiteral("/col/")), protocol), {}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QVERIFY(outcome.job->items().isEmpty());
    QVERIFY(server.requests().isEmpty());
}

void TestDavItemsFetchJob::answersReadAsTheyArrive_data()
{
    QTest::addColumn<QVector<ScriptedReply>>("replies");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("transportError");
    QTest::addColumn<int>("items");

    const QByteArray card = "BEGIN:VCARD\r\nFN:Caf\xc3\xa9\r\n  folded\r\nEND:VCARD\r\n";
    const QByteArray answer
        = multistatusOf({itemResponse("/book/a", "\"1\"", card, "card:address-data"),
            itemResponse("/book/b", "\"2\"", "<![CDATA[" + card + "]]>", "card:address-data")});

    // Chunks of 3 bytes cut the CR LF pairs and the two-byte character apart.
    ScriptedReply tiny = ScriptedReply::multistatus(answer);
    tiny.mode = ScriptedReply::Mode::Chunked;
    tiny.chunkSize = 3;
    QTest::newRow("in chunks of 3 bytes") << QVector<ScriptedReply> {tiny} << 0 << 0 << 2;
    ScriptedReply zipped = tiny;
    zipped.gzip = true;
    QTest::newRow("compressed, in chunks of 3 bytes")
        << QVector<ScriptedReply> {zipped} << 0 << 0 << 2;
    ScriptedReply moved = ScriptedReply::redirect(307, "/moved/book/");
    moved.body = multistatusOf({itemResponse("/book/x", "\"9\"", card, "card:address-data")});
    QTest::newRow("after a redirect with a body of its own")
        << QVector<ScriptedReply> {moved, ScriptedReply::multistatus(answer)} << 0 << 0 << 2;
    ScriptedReply unended = ScriptedReply::multistatus(answer.left(answer.size() - 20));
    unended.noContentLength = true;
    unended.closeAfter = true;
    QTest::newRow("ended by the connection before the document")
        << QVector<ScriptedReply> {unended} << int(RequestProblem) << int(Sluice::ConnectionLost)
        << 0;
    QTest::newRow("malformed after its responses")
        << QVector<ScriptedReply> {ScriptedReply::multistatus(
               answer.left(answer.size() - 17) + "<d:x></d:y></d:multistatus>")}
        << int(RequestProblem) << 0 << 0;
}

void TestDavItemsFetchJob::answersReadAsTheyArrive()
{
    QFETCH(QVector<ScriptedReply>, replies);
    QFETCH(int, error);
    QFETCH(int, transportError);
    QFETCH(int, items);
    ScriptedServer server;
    QVERIFY(server.listen());
    for (const ScriptedReply &reply : qAsConst(replies)) {
        server.enqueue(reply);
    }
    Fetch outcome
        = runJob(new DavItemsFetchJob(DavUrl(server.url(QStringLiteral("/book/")), CardDav),
            {server.url(QStringLiteral("/book/a")).toString(),
                server.url(QStringLiteral("/book/b")).toString()}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->davError().jobErrorCode(), transportError);
    const DavItem::List fetched = outcome.job->items();
    QCOMPARE(fetched.size(), items);
    for (const DavItem &item : fetched) {
        QCOMPARE(
            item.data(), QByteArray("BEGIN:VCARD\r\nFN:Caf\xc3\xa9\r\n  folded\r\nEND:VCARD\r\n"));
        QVERIFY(item.url().url().path().startsWith(QLatin1String("/book/")));
    }
}

QTEST_GUILESS_MAIN(TestDavItemsFetchJob)
#include "tst_davitemsfetchjob.moc"
