/*
 * Checks how the fetch job turns the answer to a GET into an item, using a scripted HTTP server.
 * Tests begin with an item full of old values; a successful reply has to replace its data, content
 * type and etag, while a failed one has to leave it as it was. How the etag is found is tested
 * twice: through real replies, and by calling the job's private header parser directly with header
 * text that is awkward to produce over a connection.
 */
#include "davitemfetchjob.h"
#include "davitemfetchjob_p.h"
#include "davtestutil.h"
#include "scriptedserver.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Fetch = Outcome<DavItemFetchJob>;

// These old values differ from what the tests' replies contain, so a value left over by mistake
// shows up in the comparison.
DavItem givenItem(const QUrl &url)
{
    return DavItem(DavUrl(url, CardDav), QStringLiteral("text/x-old"), QByteArray("old data"),
        QStringLiteral("\"old\""));
}

} // namespace

// Slots ending in _data fill the table for the slot of the same name; fetched() has none and runs
// once.
class TestDavItemFetchJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void fetched();
    void etagHeader_data();
    void etagHeader();
    void etagFromHeaderLines_data();
    void etagFromHeaderLines();
    void failedFetch_data();
    void failedFetch();
};

void TestDavItemFetchJob::fetched()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The card is handed out just for the right credentials, so a fetched item also proves that
    // the user and password in the URL were used.
    server.setHandler([](const RecordedRequest &request) {
        if (!ScriptedServer::basicAuthMatches(request, "alice", "pw")) {
            return ScriptedReply::basicChallenge("dav");
        }
        return ScriptedReply::ok("BEGIN:VCARD\r\nEND:VCARD\r\n", "text/vcard; charset=utf-8")
            .withHeader("ETag", "\"e-1\"");
    });
    const QUrl url
        = server.url(QStringLiteral("/book/a.vcf"), QStringLiteral("alice"), QStringLiteral("pw"));
    Fetch outcome = runJob(new DavItemFetchJob(givenItem(url)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    // An earlier request may have been challenged; the last one is the one that got the card.
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("GET"));
    QCOMPARE(request.target, QByteArray("/book/a.vcf"));
    QCOMPARE(request.header("User-Agent"), QByteArray("Brume DAV groupware client"));
    QVERIFY(!request.hasHeader("Cookie"));

    const DavItem item = outcome.job->item();
    // The item keeps the URL it was given, user and password included.
    QCOMPARE(item.url().url(), url);
    QCOMPARE(item.url().protocol(), CardDav);
    QCOMPARE(item.data(), QByteArray("BEGIN:VCARD\r\nEND:VCARD\r\n"));
    // The charset parameter is cut off: "text/vcard; charset=utf-8" becomes "text/vcard".
    QCOMPARE(item.contentType(), QStringLiteral("text/vcard"));
    QCOMPARE(item.etag(), QStringLiteral("\"e-1\""));
}

void TestDavItemFetchJob::etagHeader_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QString>("etag");
    QTest::newRow("ETag") << QByteArray("ETag") << QStringLiteral("\"v-1\"");
    // HTTP header names ignore case, so the three spellings have to give the same etag.
    QTest::newRow("ETAG") << QByteArray("ETAG") << QStringLiteral("\"v-1\"");
    QTest::newRow("etag") << QByteArray("etag") << QStringLiteral("\"v-1\"");
    // Without an etag the old one is no longer true of the item.
    QTest::newRow("none") << QByteArray() << QString();
}

void TestDavItemFetchJob::etagHeader()
{
    QFETCH(QByteArray, name);
    QFETCH(QString, etag);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::ok("BEGIN:VCARD\r\nEND:VCARD\r\n", "text/vcard");
    // A decoy that is present in each row: a search for "etag" anywhere in a header name would
    // pick up this value.
    reply.withHeader("X-Etag-Like", "\"not this\"");
    // An empty name stands for a reply without an etag header.
    if (!name.isEmpty()) {
        reply.withHeader(name, "\"v-1\"");
    }
    server.enqueue(reply);
    Fetch outcome = runJob(new DavItemFetchJob(givenItem(server.url(QStringLiteral("/a.vcf")))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->item().etag(), etag);
}

void TestDavItemFetchJob::etagFromHeaderLines_data()
{
    // The headers come as one string, a "Name: value" pair per line, separated by line feeds.
    QTest::addColumn<QString>("headers");
    QTest::addColumn<QString>("etag");
    QTest::newRow("mixed case") << QStringLiteral("Content-Type: text/vcard\nEtAg: \"x\"\nDAV: 1")
                                << QStringLiteral("\"x\"");
    // Of two etag lines the later one wins, whatever the case of their names.
    QTest::newRow("two etag lines") << QStringLiteral("ETag: \"first\"\nServer: s\netag: \"last\"")
                                    << QStringLiteral("\"last\"");
    QTest::newRow("weak, with a blank inside")
        << QStringLiteral("ETag: W/\"a b\"") << QStringLiteral("W/\"a b\"");
    // QCOMPARE treats a null and an empty QString as equal, so the parser may return either.
    QTest::newRow("only a blank after the colon") << QStringLiteral("ETag: ") << QString();
    // The parser expects a colon and a blank after the name; without the blank the line does not
    // count as an etag.
    QTest::newRow("no blank") << QStringLiteral("ETag:\"x\"") << QString();
    // An empty line neither ends the result nor clears the etag found before it.
    QTest::newRow("later empty line after an etag")
        << QStringLiteral("ETag: \"x\"\n\nServer: s") << QStringLiteral("\"x\"");
    // The name has to start the line, otherwise "X-ETag" would match.
    QTest::newRow("name only as part of another") << QStringLiteral("X-ETag: \"x\"") << QString();
    QTest::newRow("no headers") << QString() << QString();
}

void TestDavItemFetchJob::etagFromHeaderLines()
{
    QFETCH(QString, headers);
    QFETCH(QString, etag);
    // Called without a job or server, which is why the private header is included above.
    QCOMPARE(DavItemFetchJobPrivate::etagFromHeaderLines(headers), etag);
}

void TestDavItemFetchJob::failedFetch_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("errorText");
    QTest::newRow("404") << 404
                         << QStringLiteral(
                                "There was a problem with the request.\nResource not found (404).");
    // For a GET, too, a 412 sets hasConflict(), as failedFetch() checks.
    QTest::newRow("412") << 412
                         << QStringLiteral(
                                "There was a problem with the request.\nHTTP error (412).");
    QTest::newRow("500") << 500
                         << QStringLiteral(
                                "There was a problem with the request.\nHTTP error (500).");
    // No HTTP code arrived, so the message shows 0.
    QTest::newRow("no answer") << 0
                               << QStringLiteral(
                                      "There was a problem with the request.\nHTTP error (0).");
}

void TestDavItemFetchJob::failedFetch()
{
    QFETCH(int, status);
    QFETCH(QString, errorText);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The error reply brings a body and an etag of its own, so a job that copied them into the
    // item would be caught by the last comparisons.
    ScriptedReply reply = ScriptedReply::withStatus(status, "<html>no</html>");
    reply.withHeader("ETag", "\"server\"");
    if (status == 0) {
        reply.mode = ScriptedReply::Mode::CloseBeforeAnswer;
    }
    // The reply is captured by value, so a repeated request after a closed connection meets the
    // same one.
    server.setHandler([reply](const RecordedRequest &) { return reply; });
    const DavItem given = givenItem(server.url(QStringLiteral("/a.vcf")));
    Fetch outcome = runJob(new DavItemFetchJob(given));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->errorText(), errorText);
    QCOMPARE(outcome.job->latestResponseCode(), status);
    QCOMPARE(outcome.job->hasConflict(), status == 412);
    QVERIFY(outcome.job->davError().jobErrorCode() != 0);

    // After a failure the caller gets the given item back unchanged, old etag included.
    const DavItem item = outcome.job->item();
    QCOMPARE(item.url().url(), given.url().url());
    QCOMPARE(item.contentType(), given.contentType());
    QCOMPARE(item.data(), given.data());
    QCOMPARE(item.etag(), given.etag());
}

// No GUI is needed, so a QCoreApplication carries the event loop.
QTEST_GUILESS_MAIN(TestDavItemFetchJob)
#include "tst_davitemfetchjob.moc"
