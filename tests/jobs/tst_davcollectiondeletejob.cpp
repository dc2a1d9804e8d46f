/*
 * Runs DavCollectionDeleteJob against a local scripted server and checks both ends of the
 * exchange: the request that arrives, and the error, flags and message the job is left with. One
 * test looks at a successful request in detail; the other is driven by a table with one HTTP
 * status per row. Both need the server listening before the job is built, since the job's URL is
 * made from it, and both read the job through the outcome once it has run.
 */
#include "davcollectiondeletejob.h"
#include "davtestutil.h"
#include "scriptedserver.h"
#include "sluice.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Delete = Outcome<DavCollectionDeleteJob>;

// Plain characters only, so the target on the wire equals this path in UTF-8 with no
// percent-encoding to undo.
const QString path = QStringLiteral("/cal/old/");

} // namespace

class TestDavCollectionDeleteJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void request();
    void outcome_data();
    void outcome();
};

void TestDavCollectionDeleteJob::request()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // Answers by login instead of from a queue, so the test passes whether the job sends its login
    // at once or only after a challenge. Either way the last request recorded is the one that
    // carried it.
    server.setHandler([](const RecordedRequest &request) {
        return ScriptedServer::basicAuthMatches(request, "alice", "pw")
            ? ScriptedReply::withStatus(204)
            : ScriptedReply::basicChallenge("dav");
    });
    Delete outcome = runJobConnectingAfterStart(new DavCollectionDeleteJob(
        DavUrl(server.url(path, QStringLiteral("alice"), QStringLiteral("pw")), CalDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("DELETE"));
    QCOMPARE(request.target, path.toUtf8());
    QVERIFY(ScriptedServer::basicAuthMatches(request, "alice", "pw"));
    QVERIFY(request.body.isEmpty());
    // Deleting the whole collection is unconditional: no etag guards it.
    QVERIFY(!request.hasHeader("If-Match"));
    QVERIFY(!request.hasHeader("If-None-Match"));
}

void TestDavCollectionDeleteJob::outcome_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("responseCode");
    // The transport's error code, whose wording the message shows; 0 when the job words it.
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<bool>("retry");
    QTest::addColumn<bool>("conflict");

    // A success records nothing, not even the status it came with.
    QTest::newRow("204 No Content") << 204 << 0 << 0 << 0 << QString() << false << false;
    QTest::newRow("200 OK") << 200 << 0 << 0 << 0 << QString() << false << false;
    // A 2xx status that still counts as failure. The job words this one itself, so the error code
    // is 0 and the text is given here; the message then ends with "(207).".
    QTest::newRow("207: some members stay, so does the collection")
        << 207 << int(CollectionDeleteFailed) << 207 << 0
        << QStringLiteral("The server could not delete every member of the collection") << false
        << false;
    // Of all rows, just this one may be retried later and just the 412 below is a conflict; 404
    // sets neither flag.
    QTest::newRow("423 Locked") << 423 << int(CollectionDeleteFailed) << 423
                                << int(Sluice::HttpError) << QString() << true << false;
    QTest::newRow("412 Precondition Failed")
        << 412 << int(CollectionDeleteFailed) << 412 << int(Sluice::HttpError) << QString() << false
        << true;
    QTest::newRow("404 Not Found") << 404 << int(CollectionDeleteFailed) << 404
                                   << int(Sluice::DoesNotExist) << QString() << false << false;
}

void TestDavCollectionDeleteJob::outcome()
{
    QFETCH(int, status);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    QFETCH(int, jobErrorCode);
    QFETCH(QString, detail);
    QFETCH(bool, retry);
    QFETCH(bool, conflict);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::withStatus(status));
    const QUrl url = server.url(path);
    Delete outcome = runJobConnectingAfterStart(new DavCollectionDeleteJob(DavUrl(url, CardDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    QCOMPARE(outcome.job->davError().jobErrorCode(), jobErrorCode);
    QCOMPARE(outcome.job->canRetryLater(), retry);
    QCOMPARE(outcome.job->hasConflict(), conflict);
    // Success must leave the text empty, while the string built below starts with the failure
    // sentence, so the row ends here.
    if (error == 0) {
        QCOMPARE(outcome.job->errorText(), QString());
        return;
    }
    // The wording takes the URL, whose port is known only once the server listens, so it can't be
    // put in the table.
    if (jobErrorCode != 0) {
        detail = Sluice::buildErrorString(jobErrorCode, url.toDisplayString());
    }
    QCOMPARE(outcome.job->errorText(),
        QString(QStringLiteral("There was a problem with the request. The collection has not been "
                               "deleted from the server.\n")
            + detail + QStringLiteral(" (") + QString::number(status) + QStringLiteral(").")));
}

QTEST_GUILESS_MAIN(TestDavCollectionDeleteJob)
#include "tst_davcollectiondeletejob.moc"
