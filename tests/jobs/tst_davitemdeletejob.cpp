/*
 * Runs the delete job against a scripted HTTP server and compares what the job reports with what
 * the server recorded. A test scripts the replies, through a handler that looks at the request or
 * as a queue used up in order, then passes a new job to a runner and inspects the returned
 * outcome. The path under test begins with a DELETE conditioned on the item's etag; after a 412 a
 * GET looks for the server's copy, and its status decides between conflict and success. An etag
 * that is blank or holds a line break must end the job before a request goes out.
 */
#include "davitemdeletejob.h"
#include "davtestutil.h"
#include "scriptedserver.h"
#include "sluice.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Delete = Outcome<DavItemDeleteJob>;

// Differs from the "local copy" body of the doomed item, so a fresh item holding these bytes can
// only have got them from the GET.
const QByteArray serverPayload = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
const QString path = QStringLiteral("/cal/old.ics");

// The quotes belong to the etag's value: the default is six characters long, and If-Match has to
// carry them unchanged. The non-empty body gives isDeletingRequest something to catch should the
// job send the item's data along.
DavItem doomedItem(const QUrl &url, const QString &etag = QStringLiteral("\"seen\""))
{
    return DavItem(
        DavUrl(url, CalDav), QStringLiteral("text/calendar"), QByteArray("local copy"), etag);
}

// Turns the record into lines such as "DELETE /cal/old.ics", so that one comparison covers the
// number, order, method and target of the requests.
QStringList requestLines(const QList<RecordedRequest> &requests)
{
    QStringList lines;
    for (const RecordedRequest &request : requests) {
        lines.append(QString::fromLatin1(request.method + ' ' + request.target));
    }
    return lines;
}

// Whether the request is the DELETE of an item: its etag as the only condition, nothing else.
bool isDeletingRequest(const RecordedRequest &request, const QByteArray &etag)
{
    // The result is returned instead of being verified here, because QVERIFY leaves just the
    // function it stands in and the calling test would run on.
    return request.method == "DELETE" && request.header("If-Match") == etag
        && !request.hasHeader("If-None-Match") && !request.hasHeader("Content-Type")
        && !request.hasHeader("Cookie") && request.body.isEmpty();
}

// With the detail "X" and code 412 the text is the fixed sentence, a line break and "X (412).". A
// code of 0 is printed too, so a job that got no answer ends in "(0).".
QString deleteFailed(const QString &detail, int responseCode)
{
    return QStringLiteral("There was a problem with the request. The item has not been deleted "
                          "from the server.\n")
        + detail + QStringLiteral(" (") + QString::number(responseCode) + QStringLiteral(").");
}

} // namespace

// Qt Test runs the private slots as tests, except for those ending in _data: these supply the rows
// for the slot of the same name and run before it. A pair has to be renamed together, or the test
// loses its rows and QFETCH finds no data.
class TestDavItemDeleteJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void request();
    void outcome_data();
    void outcome();
    void conflict_data();
    void conflict();
    void vanishedBehindPrecondition_data();
    void vanishedBehindPrecondition();
    void lineBreakInEtag_data();
    void lineBreakInEtag();
    void withoutEtag_data();
    void withoutEtag();
};

void TestDavItemDeleteJob::request()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // Answering by credentials rather than by position lets the test hold whether the first
    // request already carries them or is challenged first.
    server.setHandler([](const RecordedRequest &request) {
        return ScriptedServer::basicAuthMatches(request, "alice", "pw")
            ? ScriptedReply::withStatus(204)
            : ScriptedReply::basicChallenge("dav");
    });
    Delete outcome = runJobConnectingAfterStart(new DavItemDeleteJob(
        doomedItem(server.url(path, QStringLiteral("alice"), QStringLiteral("pw")))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    // Success is reported as 0, not as the 204 that came in.
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    // -1 means that no copy of the item was looked for on the server.
    QCOMPARE(outcome.job->freshResponseCode(), -1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.target, path.toUtf8());
    QVERIFY(ScriptedServer::basicAuthMatches(request, "alice", "pw"));
    // This includes a request that was answered with a challenge: it has to carry the etag
    // condition as well, not just the one that got through.
    for (const RecordedRequest &each : server.requests()) {
        QVERIFY(isDeletingRequest(each, "\"seen\""));
    }
}

void TestDavItemDeleteJob::outcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    // Kept apart from status because a delete that counts as done reports 0: in the 404 row 404
    // comes in and 0 goes out.
    QTest::addColumn<int>("responseCode");
    // The transport's error code, whose wording the message shows.
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<bool>("retry");

    QTest::newRow("204 No Content") << 204 << 0 << 0 << 0 << false;
    QTest::newRow("200 OK") << 200 << 0 << 0 << 0 << false;
    // Gone already: as good as deleted, and nothing of the refusal is kept.
    QTest::newRow("404 Not Found") << 404 << 0 << 0 << 0 << false;
    QTest::newRow("410 Gone") << 410 << 0 << 0 << 0 << false;
    QTest::newRow("403 Forbidden")
        << 403 << int(ItemDeleteFailed) << 403 << int(Sluice::AccessDenied) << false;
    // A lock can be lifted, so the same request may succeed later, which the 403 above does not
    // suggest.
    QTest::newRow("423 Locked") << 423 << int(ItemDeleteFailed) << 423 << int(Sluice::HttpError)
                                << true;
    // Status 0 is no HTTP code. outcome() reads it as the sign to close the connection unanswered,
    // and the job reports 0 as its response code as well.
    QTest::newRow("no answer") << 0 << int(ItemDeleteFailed) << 0 << int(Sluice::ConnectionLost)
                               << true;
}

void TestDavItemDeleteJob::outcome()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    QFETCH(int, jobErrorCode);
    QFETCH(bool, retry);
    ScriptedServer server;
    QVERIFY(server.listen());
    // A handler, not a queue, because the number of requests is not fixed: after a closed
    // connection the transport may send the DELETE again and must meet the same behaviour.
    server.setHandler([status](const RecordedRequest &) {
        ScriptedReply reply = ScriptedReply::withStatus(status, "<html>no</html>");
        if (status == 0) {
            reply.mode = ScriptedReply::Mode::CloseBeforeAnswer;
        }
        return reply;
    });
    Delete outcome = runJob(new DavItemDeleteJob(doomedItem(server.url(path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    QCOMPARE(outcome.job->davError().jobErrorCode(), jobErrorCode);
    QCOMPARE(outcome.job->canRetryLater(), retry);
    QVERIFY(!outcome.job->hasConflict());
    QCOMPARE(outcome.job->freshResponseCode(), -1);
    // An empty URL is how an unfilled fresh item is recognised.
    QVERIFY(outcome.job->freshItem().url().url().isEmpty());
    // No fetch follows: only the DELETE, and the transport's own retry on a closed connection.
    QVERIFY(!server.requests().isEmpty());
    for (const RecordedRequest &request : server.requests()) {
        QVERIFY(isDeletingRequest(request, "\"seen\""));
    }
    if (error == 0) {
        QCOMPARE(outcome.job->errorText(), QString());
    } else {
        // The expected detail is built by the transport from the same code and address, so this
        // pins down the choice of code and the sentence around it, not the transport's own
        // wording.
        QCOMPARE(outcome.job->errorText(),
            deleteFailed(Sluice::buildErrorString(jobErrorCode, server.url(path).toDisplayString()),
                responseCode));
    }
}

void TestDavItemDeleteJob::conflict_data()
{
    QTest::addColumn<int>("fetchStatus");
    QTest::newRow("server's copy fetched") << 200;
    QTest::newRow("fetch refused") << 403;
    QTest::newRow("fetch fails on the server") << 500;
}

void TestDavItemDeleteJob::conflict()
{
    QFETCH(int, fetchStatus);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The queue depends on the order of requests: the 412 meets the DELETE, the next reply meets
    // the GET.
    server.enqueue(ScriptedReply::withStatus(412));
    server.enqueue(fetchStatus == 200
            ? ScriptedReply::ok(serverPayload, "text/calendar").withHeader("ETag", "\"theirs\"")
            : ScriptedReply::withStatus(fetchStatus));
    Delete outcome = runJob(new DavItemDeleteJob(doomedItem(server.url(path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemDeleteFailed));
    // The refusal of the DELETE stays the reported code even if the GET then answers 403 or 500;
    // the GET's status appears in freshResponseCode().
    QCOMPARE(outcome.job->latestResponseCode(), 412);
    QVERIFY(outcome.job->hasConflict());
    QCOMPARE(outcome.job->davError().jobErrorCode(), int(Sluice::HttpError));
    QCOMPARE(outcome.job->errorText(),
        deleteFailed(
            Sluice::buildErrorString(Sluice::HttpError, server.url(path).toDisplayString()), 412));
    // The parentheses around the list are needed: the preprocessor does not treat braces as
    // grouping, so the comma between the elements would split the macro's arguments.
    QCOMPARE(requestLines(server.requests()),
        (QStringList {QStringLiteral("DELETE /cal/old.ics"), QStringLiteral("GET /cal/old.ics")}));
    QVERIFY(isDeletingRequest(server.requests().first(), "\"seen\""));

    QCOMPARE(outcome.job->freshResponseCode(), fetchStatus);
    const DavItem fresh = outcome.job->freshItem();
    // With a 200 the fresh item is filled from the reply, etag "theirs" included; otherwise it
    // stays empty while the conflict still stands.
    if (fetchStatus == 200) {
        QCOMPARE(fresh.url().url(), server.url(path));
        QCOMPARE(fresh.data(), serverPayload);
        QCOMPARE(fresh.contentType(), QStringLiteral("text/calendar"));
        QCOMPARE(fresh.etag(), QStringLiteral("\"theirs\""));
    } else {
        QVERIFY(fresh.url().url().isEmpty());
        QVERIFY(fresh.data().isEmpty());
        QVERIFY(fresh.etag().isEmpty());
    }
}

void TestDavItemDeleteJob::vanishedBehindPrecondition_data()
{
    QTest::addColumn<int>("fetchStatus");
    QTest::newRow("404 Not Found") << 404;
    QTest::newRow("410 Gone") << 410;
}

// sabredav-1.8: a DELETE with If-Match of an item that is gone answers 412, as RFC 7232 §3.1
// allows; the GET that looks for the server's copy finds nothing, so the item counts as deleted.
void TestDavItemDeleteJob::vanishedBehindPrecondition()
{
    QFETCH(int, fetchStatus);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::withStatus(412));
    server.enqueue(ScriptedReply::withStatus(fetchStatus));
    Delete outcome = runJob(new DavItemDeleteJob(doomedItem(server.url(path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->errorText(), QString());
    // The 412 is dropped along with the error, so the caller sees the same result as after a plain
    // 204.
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QVERIFY(!outcome.job->hasConflict());
    QCOMPARE(outcome.job->davError().jobErrorCode(), 0);
    // Back to -1 although a GET was sent, as the request lines below show: its 404 or 410 is not
    // passed on.
    QCOMPARE(outcome.job->freshResponseCode(), -1);
    QVERIFY(outcome.job->freshItem().url().url().isEmpty());
    QCOMPARE(requestLines(server.requests()),
        (QStringList {QStringLiteral("DELETE /cal/old.ics"), QStringLiteral("GET /cal/old.ics")}));
}

void TestDavItemDeleteJob::lineBreakInEtag_data()
{
    QTest::addColumn<QString>("etag");
    // A getetag text in XML can carry a line break as a character reference.
    QTest::newRow("CR LF and a header of its own") << QStringLiteral("\"e\"\r\nX-Injected: 1");
    QTest::newRow("LF") << QStringLiteral("\"e\"\nX-Injected: 1");
    // Nothing follows the line break here, so a check that looked just for a second header would
    // miss this row.
    QTest::newRow("CR LF at the end") << QStringLiteral("\"e\"\r\n");
}

void TestDavItemDeleteJob::lineBreakInEtag()
{
    QFETCH(QString, etag);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The server would accept the DELETE, so a request that did go out would turn into a success
    // and fail the error check below.
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::withStatus(204); });
    Delete outcome = runJob(new DavItemDeleteJob(doomedItem(server.url(path), etag)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemDeleteFailed));
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    // The transport rejects the header value itself, which is why the job has an error code but a
    // response code of 0.
    QCOMPARE(outcome.job->davError().jobErrorCode(), int(Sluice::InvalidRequestHeader));
    QCOMPARE(outcome.job->errorText(),
        deleteFailed(QStringLiteral("The request was not sent: the value of header If-Match holds "
                                    "a control character."),
            0));
    QCOMPARE(outcome.job->freshResponseCode(), -1);
    QVERIFY(server.requests().isEmpty());
}

void TestDavItemDeleteJob::withoutEtag_data()
{
    QTest::addColumn<QString>("etag");
    QTest::newRow("empty") << QString();
    // Not empty as a string, so a plain isEmpty() test in the job would let it through.
    QTest::newRow("blanks") << QStringLiteral(" \t ");
}

void TestDavItemDeleteJob::withoutEtag()
{
    QFETCH(QString, etag);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::withStatus(204); });
    // A bare "If-Match:" is no condition: the server would delete whatever it holds.
    Delete outcome = runJobConnectingAfterStart(new DavItemDeleteJob(
        doomedItem(server.url(path, QStringLiteral("alice"), QStringLiteral("pw")), etag)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemDeleteFailed));
    QCOMPARE(outcome.job->errorText(),
        deleteFailed(QStringLiteral("The item has no etag, so it cannot be deleted safely."), 0));
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QVERIFY(!outcome.job->hasConflict());
    // Waiting does not give the item an etag, so a later try is not offered.
    QVERIFY(!outcome.job->canRetryLater());
    QCOMPARE(outcome.job->freshResponseCode(), -1);
    QVERIFY(server.requests().isEmpty());
    // Stricter than the empty request list: it also rules out a connection that was opened without
    // sending a request.
    QCOMPARE(server.connectionCount(), 0);
}

// Runs the tests under a QCoreApplication, without a GUI. The moc include that follows is needed
// because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestDavItemDeleteJob)
#include "tst_davitemdeletejob.moc"
