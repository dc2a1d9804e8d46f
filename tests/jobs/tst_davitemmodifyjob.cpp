/*
 * Runs the modify job against a scripted HTTP server and checks both the requests it sends and the
 * state it leaves behind. A successful run is a PUT conditioned on the item's etag, followed by a
 * GET at the place where the item ended up, which supplies the new etag. A 412 leads to a GET as
 * well, but then its reply becomes the fresh item beside the caller's unchanged one. Other
 * failures of the PUT end the job without a GET, and an etag or content type that cannot be sent
 * ends it before a request goes out.
 */
#include "davitemmodifyjob.h"
#include "davtestutil.h"
#include "scriptedserver.h"
#include "sluice.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Modify = Outcome<DavItemModifyJob>;

// The two payloads differ in the FN line alone, which is enough to tell the caller's version from
// the server's in the comparisons below.
const QByteArray payload = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Alice\r\nEND:VCARD\r\n";
const QByteArray serverPayload = "BEGIN:VCARD\r\nVERSION:4.0\r\nFN:Alice B.\r\nEND:VCARD\r\n";
const QString path = QStringLiteral("/book/alice.vcf");

// The body is the caller's payload in each test; just the etag and the content type vary, as these
// two go into request headers.
DavItem changedItem(const QUrl &url, const QString &etag = QStringLiteral("\"seen\""),
    const QString &contentType = QStringLiteral("text/vcard"))
{
    return DavItem(DavUrl(url, CardDav), contentType, payload, etag);
}

// The parameter hides the file's constant of the same name, so the address depends on what the
// caller passes.
QUrl withAlice(const ScriptedServer &server, const QString &path)
{
    return server.url(path, QStringLiteral("alice"), QStringLiteral("pw"));
}

// The server's copy, as a GET finds it.
ScriptedReply stored(const QByteArray &etag)
{
    return ScriptedReply::ok(serverPayload, "text/vcard").withHeader("ETag", etag);
}

// Gives lines such as "PUT /book/alice.vcf" in recorded order, so that an extra, missing or
// misplaced request fails a single comparison.
QStringList requestLines(const QList<RecordedRequest> &requests)
{
    QStringList lines;
    for (const RecordedRequest &request : requests) {
        lines.append(QString::fromLatin1(request.method + ' ' + request.target));
    }
    return lines;
}

// Whether the request is the PUT of a modify: the payload with its type, on condition of etag.
bool isModifyingPut(const RecordedRequest &request, const QByteArray &etag)
{
    // The presence of If-Match is asked separately, because a comparison with an empty etag could
    // not tell a missing header from an empty one.
    return request.method == "PUT" && request.header("Content-Type") == "text/vcard"
        && request.hasHeader("If-Match") && request.header("If-Match") == etag
        && !request.hasHeader("If-None-Match") && !request.hasHeader("Cookie")
        && request.body == payload;
}

// For the detail "X" and code 204 the text ends in "X (204).". The code is appended even when it
// is 0, which marks a request that was not sent or not answered.
QString modifyFailed(const QString &detail, int responseCode)
{
    return QStringLiteral("There was a problem with the request. The item was not modified on "
                          "the server.\n")
        + detail + QStringLiteral(" (") + QString::number(responseCode) + QStringLiteral(").");
}

} // namespace

// A slot and its _data partner belong together by name: Qt Test calls the partner first and then
// runs the slot once per row.
class TestDavItemModifyJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void written_data();
    void written();
    void writtenToLocation();
    void redirectedPut_data();
    void redirectedPut();
    void unrequestableLocation();
    void conflict_data();
    void conflict();
    void failedPut_data();
    void failedPut();
    void failedReadBack();
    void lineBreakInHeaderValue_data();
    void lineBreakInHeaderValue();
    void withoutEtag_data();
    void withoutEtag();
};

void TestDavItemModifyJob::written_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("etag");
    QTest::newRow("204, quoted etag") << 204 << QStringLiteral("\"seen\"");
    // The W/ prefix has to reach If-Match unchanged; stripping it would send a different etag from
    // the one the server gave out.
    QTest::newRow("200, weak etag") << 200 << QStringLiteral("W/\"seen\"");
}

void TestDavItemModifyJob::written()
{
    QFETCH(int, status);
    QFETCH(QString, etag);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The PUT gets the status of the row and the GET a stored card with a new etag, but just with
    // the right credentials; otherwise the reply is a challenge.
    server.setHandler([status](const RecordedRequest &request) {
        if (!ScriptedServer::basicAuthMatches(request, "alice", "pw")) {
            return ScriptedReply::basicChallenge("dav");
        }
        return request.method == "PUT" ? ScriptedReply::withStatus(status) : stored("\"new\"");
    });
    const QUrl url = withAlice(server, path);
    Modify outcome = runJobConnectingAfterStart(new DavItemModifyJob(changedItem(url, etag)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    // Collects the requests that carried credentials, so that a challenged attempt before them
    // does not upset the exact comparison below.
    QStringList authorised;
    for (const RecordedRequest &request : server.requests()) {
        if (ScriptedServer::basicAuthMatches(request, "alice", "pw")) {
            authorised.append(QString::fromLatin1(request.method + ' ' + request.target));
        }
        if (request.method == "PUT") {
            // Checked for a challenged PUT too: leaving out the condition on the first attempt
            // would be a fault even if the second had it.
            QVERIFY(isModifyingPut(request, etag.toUtf8()));
        }
    }
    QCOMPARE(authorised,
        (QStringList {
            QStringLiteral("PUT /book/alice.vcf"), QStringLiteral("GET /book/alice.vcf")}));

    const DavItem item = outcome.job->item();
    // The URL still holds the user and password, so it can be used for the next job as it is.
    QCOMPARE(outcome.job->itemUrl(), url);
    QCOMPARE(item.url().protocol(), CardDav);
    QCOMPARE(item.etag(), QStringLiteral("\"new\""));
    // Only the etag is taken from the read-back; the caller's payload stays.
    QCOMPARE(item.data(), payload);
    QCOMPARE(item.contentType(), QStringLiteral("text/vcard"));
    // The read-back after a successful PUT does not count as looking for a conflicting copy, so
    // this stays 0. The delete job reports -1 in the same situation.
    QCOMPARE(outcome.job->freshResponseCode(), 0);
    QVERIFY(outcome.job->freshItem().url().url().isEmpty());
}

void TestDavItemModifyJob::writtenToLocation()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // Location is given as a bare path, so the job has to resolve it against the address of the
    // PUT.
    server.enqueue(ScriptedReply::withStatus(204).withHeader("Location", "/book/moved.vcf"));
    server.enqueue(stored("\"moved\""));
    Modify outcome = runJob(new DavItemModifyJob(changedItem(withAlice(server, path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(requestLines(server.requests()),
        (QStringList {
            QStringLiteral("PUT /book/alice.vcf"), QStringLiteral("GET /book/moved.vcf")}));
    // Resolving the path keeps host, user and password: "/book/moved.vcf" becomes a full address
    // under which alice can go on working.
    QCOMPARE(outcome.job->itemUrl(), withAlice(server, QStringLiteral("/book/moved.vcf")));
    QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"moved\""));
}

void TestDavItemModifyJob::redirectedPut_data()
{
    // 301 and 302 are in the table because many HTTP clients change the method on them; here they
    // have to repeat the PUT just as 307 and 308 do.
    QTest::addColumn<int>("status");
    QTest::newRow("301") << 301;
    QTest::newRow("302") << 302;
    QTest::newRow("307") << 307;
    QTest::newRow("308") << 308;
}

void TestDavItemModifyJob::redirectedPut()
{
    QFETCH(int, status);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Four replies for four requests: two hops, the PUT that is accepted, and the read-back. A
    // missing hop would shift the later replies onto the wrong requests.
    server.enqueue(ScriptedReply::redirect(status, "/book/r1.vcf"));
    server.enqueue(ScriptedReply::redirect(status, "/book/r2.vcf"));
    server.enqueue(ScriptedReply::withStatus(204));
    server.enqueue(stored("\"moved\""));
    Modify outcome = runJob(new DavItemModifyJob(changedItem(withAlice(server, path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    // Each hop repeats the PUT with its condition; the item lives where the last hop wrote it.
    QCOMPARE(requestLines(server.requests()),
        (QStringList {QStringLiteral("PUT /book/alice.vcf"), QStringLiteral("PUT /book/r1.vcf"),
            QStringLiteral("PUT /book/r2.vcf"), QStringLiteral("GET /book/r2.vcf")}));
    // User and password have to survive both hops and the read-back, although the redirect targets
    // name just a path.
    for (const RecordedRequest &request : server.requests()) {
        QVERIFY(ScriptedServer::basicAuthMatches(request, "alice", "pw"));
        if (request.method == "PUT") {
            QVERIFY(isModifyingPut(request, "\"seen\""));
        }
    }
    QCOMPARE(outcome.job->itemUrl(), withAlice(server, QStringLiteral("/book/r2.vcf")));
    QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"moved\""));
}

void TestDavItemModifyJob::unrequestableLocation()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The PUT itself is accepted; what cannot be done is the read-back, because the address it
    // would need is not an http or https one.
    server.enqueue(ScriptedReply::withStatus(204).withHeader("Location", "file:///etc/passwd"));
    const DavItem given = changedItem(withAlice(server, path));
    Modify outcome = runJob(new DavItemModifyJob(given));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemModifyFailed));
    // The job reports an error together with the 204, so a caller cannot take this error to mean
    // that the server refused the change.
    QCOMPARE(outcome.job->latestResponseCode(), 204);
    QCOMPARE(outcome.job->davError().jobErrorCode(), int(Sluice::UnsupportedScheme));
    QCOMPARE(outcome.job->errorText(),
        modifyFailed(QStringLiteral("The protocol file is not supported: only http and https "
                                    "addresses can be requested."),
            204));
    // One element means no comma, so the list needs no extra parentheses here.
    QCOMPARE(requestLines(server.requests()), QStringList {QStringLiteral("PUT /book/alice.vcf")});
    // The rejected address is not taken over: URL and etag remain those of the given item.
    QCOMPARE(outcome.job->itemUrl(), given.url().url());
    QCOMPARE(outcome.job->item().etag(), given.etag());
}

void TestDavItemModifyJob::conflict_data()
{
    QTest::addColumn<int>("fetchStatus");
    QTest::addColumn<bool>("insideMultistatus");
    QTest::newRow("server's copy fetched") << 200 << false;
    // Unlike in the delete job, a missing item does not turn the 412 into success: the change was
    // not stored, so error and conflict remain.
    QTest::newRow("item deleted meanwhile") << 404 << false;
    QTest::newRow("fetch fails otherwise") << 500 << false;
    // Xandikos 0.2 answers a refused PUT with a 207 holding the 412.
    QTest::newRow("412 inside a 207") << 200 << true;
}

void TestDavItemModifyJob::conflict()
{
    QFETCH(int, fetchStatus);
    QFETCH(bool, insideMultistatus);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The outer status of the multistatus reply is a success, so the job has to look inside the
    // body to find the refusal. The 412 in it must lead to the same conflict handling as a plain
    // 412.
    server.enqueue(insideMultistatus ? ScriptedReply::multistatus(multistatusOf(
                       {"<d:response><d:href>/book/alice.vcf</d:href><d:status>HTTP/1.1 412 "
                        "Precondition Failed</d:status><d:responsedescription>UID already in use."
                        "</d:responsedescription></d:response>"}))
                                     : ScriptedReply::withStatus(412));
    server.enqueue(
        fetchStatus == 200 ? stored("\"theirs\"") : ScriptedReply::withStatus(fetchStatus));
    const DavItem given = changedItem(server.url(path));
    Modify outcome = runJob(new DavItemModifyJob(given));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemModifyFailed));
    QCOMPARE(outcome.job->latestResponseCode(), 412);
    QVERIFY(outcome.job->hasConflict());
    // With the 207 the transport itself saw no error, hence 0; the failure comes from the body.
    QCOMPARE(
        outcome.job->davError().jobErrorCode(), insideMultistatus ? 0 : int(Sluice::HttpError));
    // The description in the multistatus takes the place of the transport's wording. For that row
    // the message ends in "UID already in use. (412).".
    QCOMPARE(outcome.job->errorText(),
        modifyFailed(insideMultistatus
                ? QStringLiteral("UID already in use.")
                : Sluice::buildErrorString(Sluice::HttpError, server.url(path).toDisplayString()),
            412));
    QCOMPARE(requestLines(server.requests()),
        (QStringList {
            QStringLiteral("PUT /book/alice.vcf"), QStringLiteral("GET /book/alice.vcf")}));
    QVERIFY(isModifyingPut(server.requests().first(), "\"seen\""));

    // Holds the status of the GET, while latestResponseCode() keeps the 412 of the PUT.
    QCOMPARE(outcome.job->freshResponseCode(), fetchStatus);
    const DavItem fresh = outcome.job->freshItem();
    // Just a 200 fills the fresh item. After 404 or 500 it is empty, and the status above tells
    // the two apart.
    if (fetchStatus == 200) {
        QCOMPARE(fresh.url().url(), server.url(path));
        QCOMPARE(fresh.data(), serverPayload);
        QCOMPARE(fresh.etag(), QStringLiteral("\"theirs\""));
        QCOMPARE(fresh.contentType(), QStringLiteral("text/vcard"));
    } else {
        QVERIFY(fresh.url().url().isEmpty());
        QVERIFY(fresh.data().isEmpty());
        QVERIFY(fresh.etag().isEmpty());
    }
    // The caller's item is not mixed with the server's: it keeps its payload and the etag that no
    // longer matches, so both versions are at hand.
    const DavItem item = outcome.job->item();
    QCOMPARE(item.url().url(), given.url().url());
    QCOMPARE(item.etag(), given.etag());
    QCOMPARE(item.data(), payload);
}

void TestDavItemModifyJob::failedPut_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<bool>("retry");
    // A 500 is not marked for a later try, whereas the lock and the lost connection below are.
    QTest::newRow("500 Internal Server Error") << 500 << int(Sluice::HttpError) << false;
    QTest::newRow("423 Locked") << 423 << int(Sluice::HttpError) << true;
    // Status 0 tells the handler to close the connection without an answer.
    QTest::newRow("no answer") << 0 << int(Sluice::ConnectionLost) << true;
}

void TestDavItemModifyJob::failedPut()
{
    QFETCH(int, status);
    QFETCH(int, jobErrorCode);
    QFETCH(bool, retry);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The handler gives the same reply however often it is asked, which a repeated PUT after a
    // closed connection needs.
    server.setHandler([status](const RecordedRequest &) {
        ScriptedReply reply = ScriptedReply::withStatus(status, "<html>no</html>");
        if (status == 0) {
            reply.mode = ScriptedReply::Mode::CloseBeforeAnswer;
        }
        return reply;
    });
    const DavItem given = changedItem(server.url(path));
    Modify outcome = runJob(new DavItemModifyJob(given));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemModifyFailed));
    QCOMPARE(outcome.job->latestResponseCode(), status);
    QVERIFY(!outcome.job->hasConflict());
    QCOMPARE(outcome.job->canRetryLater(), retry);
    QCOMPARE(outcome.job->davError().jobErrorCode(), jobErrorCode);
    QCOMPARE(outcome.job->errorText(),
        modifyFailed(
            Sluice::buildErrorString(jobErrorCode, server.url(path).toDisplayString()), status));
    // No GET follows: only the PUT, and the transport's own retry of it on a closed connection.
    for (const RecordedRequest &request : server.requests()) {
        QVERIFY(isModifyingPut(request, "\"seen\""));
    }
    // Without a conflict no copy is looked for, so code and fresh item stay in their initial
    // state.
    QCOMPARE(outcome.job->freshResponseCode(), 0);
    QVERIFY(outcome.job->freshItem().url().url().isEmpty());
    // The old etag is still the condition a further attempt would need, as no new version was
    // confirmed.
    QCOMPARE(outcome.job->item().etag(), given.etag());
}

void TestDavItemModifyJob::failedReadBack()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The write succeeds and just the read-back fails. The job still has to report success,
    // because the change is on the server.
    server.enqueue(ScriptedReply::withStatus(204));
    server.enqueue(ScriptedReply::withStatus(503));
    const DavItem given = changedItem(server.url(path));
    Modify outcome = runJob(new DavItemModifyJob(given));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QCOMPARE(requestLines(server.requests()),
        (QStringList {
            QStringLiteral("PUT /book/alice.vcf"), QStringLiteral("GET /book/alice.vcf")}));
    QCOMPARE(outcome.job->itemUrl(), given.url().url());
    // The etag is emptied rather than kept: the old one describes the version before the PUT, and
    // the new one is unknown. As withoutEtag() shows, another modify job with this item is refused
    // until an etag has been fetched.
    QCOMPARE(outcome.job->item().etag(), QString());
    QCOMPARE(outcome.job->item().data(), payload);
}

void TestDavItemModifyJob::lineBreakInHeaderValue_data()
{
    QTest::addColumn<QString>("etag");
    QTest::addColumn<QString>("contentType");
    // The name of the header that the error message has to mention.
    QTest::addColumn<QString>("header");
    // A getetag text in XML can carry a line break as a character reference.
    QTest::newRow("etag with CR LF and a header of its own")
        << QStringLiteral("\"e\"\r\nX-Injected: 1") << QStringLiteral("text/vcard")
        << QStringLiteral("If-Match");
    QTest::newRow("etag with LF") << QStringLiteral("\"e\"\nX-Injected: 1")
                                  << QStringLiteral("text/vcard") << QStringLiteral("If-Match");
    // The etag is fine in this row, so the error can come from the content type alone.
    QTest::newRow("content type with CR LF")
        << QStringLiteral("\"e\"") << QStringLiteral("text/vcard\r\nX-Injected: 1")
        << QStringLiteral("Content-Type");
}

void TestDavItemModifyJob::lineBreakInHeaderValue()
{
    QFETCH(QString, etag);
    QFETCH(QString, contentType);
    QFETCH(QString, header);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Accepts whatever arrives, so a request sent with a cut or cleaned value would end in success
    // and fail the test.
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::withStatus(204); });
    Modify outcome = runJob(new DavItemModifyJob(changedItem(server.url(path), etag, contentType)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemModifyFailed));
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QCOMPARE(outcome.job->davError().jobErrorCode(), int(Sluice::InvalidRequestHeader));
    QCOMPARE(outcome.job->errorText(),
        modifyFailed(QStringLiteral("The request was not sent: the value of header ") + header
                + QStringLiteral(" holds a control character."),
            0));
    QVERIFY(server.requests().isEmpty());
    // The item returns the etag as given, line break included; the job does not repair it.
    QCOMPARE(outcome.job->item().etag(), etag);
}

void TestDavItemModifyJob::withoutEtag_data()
{
    QTest::addColumn<QString>("etag");
    QTest::newRow("empty") << QString();
    // A string of blanks is not empty, yet as a header value it says no more than an empty one, so
    // it has to be refused likewise.
    QTest::newRow("blanks") << QStringLiteral(" \t ");
}

void TestDavItemModifyJob::withoutEtag()
{
    QFETCH(QString, etag);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Both the PUT and the read-back would succeed here, so nothing but the job's own check can
    // produce the error.
    server.setHandler([](const RecordedRequest &request) {
        return request.method == "PUT" ? ScriptedReply::withStatus(204) : stored("\"new\"");
    });
    // A bare "If-Match:" is no condition: the server would overwrite whatever it holds.
    Modify outcome = runJobConnectingAfterStart(
        new DavItemModifyJob(changedItem(withAlice(server, path), etag)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemModifyFailed));
    QCOMPARE(outcome.job->errorText(),
        modifyFailed(QStringLiteral("The item has no etag, so it cannot be changed safely."), 0));
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QVERIFY(!outcome.job->hasConflict());
    // The missing etag is a matter of the item, not of the moment, so trying later is not offered.
    QVERIFY(!outcome.job->canRetryLater());
    QCOMPARE(outcome.job->freshResponseCode(), 0);
    // The caller's item stays as given.
    QCOMPARE(outcome.job->item().etag(), etag);
    QCOMPARE(outcome.job->item().data(), payload);
    QVERIFY(server.requests().isEmpty());
    // Not even a connection is opened: the check has to come before the transport is put to work.
    QCOMPARE(server.connectionCount(), 0);
}

// Starts the tests with a QCoreApplication. The moc output is included after it, as the class with
// Q_OBJECT lives in this source file.
QTEST_GUILESS_MAIN(TestDavItemModifyJob)
#include "tst_davitemmodifyjob.moc"
