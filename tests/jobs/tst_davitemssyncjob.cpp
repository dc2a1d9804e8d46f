#include "davitemslistjob.h"
#include "davitemssyncjob.h"
#include "davtestutil.h"
#include "domcompare.h"
#include "etagcache.h"
#include "scriptedserver.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

Q_DECLARE_METATYPE(QVector<TestSupport::ScriptedReply>)

namespace {

using Sync = Outcome<DavItemsSyncJob>;

QString bodyDifference(const QByteArray &expected, const QByteArray &actual)
{
    return DomCompare::difference(DomCompare::parsed(expected).documentElement(),
        DomCompare::parsed(actual).documentElement());
}

QByteArray withPort(QByteArray text, const ScriptedServer &server)
{
    return text.replace("PORT", QByteArray::number(server.port()));
}

QByteArray changed(const QByteArray &href, const QByteArray &etag)
{
    return responseOf(href, "<d:getetag>" + etag + "</d:getetag>");
}

QByteArray withStatus(const QByteArray &href, const QByteArray &status)
{
    return "<d:response><d:href>" + href + "</d:href><d:status>HTTP/1.1 " + status
        + "</d:status></d:response>";
}

QByteArray removed(const QByteArray &href)
{
    return withStatus(href, "404 Not Found");
}

// RFC 6578 §3.6: the collection's own 507 says the answer is truncated.
const QByteArray truncation = withStatus("/cal/", "507 Insufficient Storage");

QByteArray tokenElement(const QByteArray &token)
{
    return "<d:sync-token>" + token + "</d:sync-token>";
}

// A sync answer: the responses, then the token (none when empty).
ScriptedReply answer(QByteArrayList responses, const QByteArray &token)
{
    if (!token.isEmpty()) {
        responses.append(tokenElement(token));
    }
    return ScriptedReply::multistatus(multistatusOf(responses));
}

ScriptedReply errorAnswer(int status, const QByteArray &precondition)
{
    return ScriptedReply::withStatus(status,
        "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><d:" + precondition + "/></d:error>")
        .withHeader("Content-Type", "application/xml");
}

// The token a sync-collection request body carries.
QString sentToken(const QByteArray &body)
{
    return DomCompare::parsed(body)
        .documentElement()
        .firstChildElement(QStringLiteral("sync-token"))
        .text();
}

QStringList strings(std::initializer_list<const char *> texts)
{
    QStringList out;
    for (const char *text : texts) {
        out << QString::fromUtf8(text);
    }
    return out;
}

QStringList pathsAndEtags(const DavItem::List &items)
{
    QStringList out;
    for (const DavItem &item : items) {
        out << item.url().url().path() + QLatin1Char(' ') + item.etag();
    }
    return out;
}

QStringList shownAll(const ScriptedServer &server, const QStringList &paths)
{
    QStringList out;
    for (const QString &path : paths) {
        out << server.url(path).toDisplayString();
    }
    return out;
}

} // namespace

class TestDavItemsSyncJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestDocument_data();
    void requestDocument();
    void answers_data();
    void answers();
    void hrefsReadAsTheListingReadsThem_data();
    void hrefsReadAsTheListingReadsThem();
    void roundsAreBounded();
    void unrequestableUrl();
};

void TestDavItemsSyncJob::requestDocument_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<bool>("infinite");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray prop = "<d:prop><d:getetag/><d:resourcetype/></d:prop>";
    QTest::newRow("first sync") << QString() << false << 0
                                << "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token/>"
                                   "<d:sync-level>1</d:sync-level>"
            + prop + "</d:sync-collection>";
    QTest::newRow("with a token")
        << QStringLiteral(" http://dav.example/sync/7 ") << false << 0
        << "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>http://dav.example/sync/7"
           "</d:sync-token><d:sync-level>1</d:sync-level>"
            + prop + "</d:sync-collection>";
    QTest::newRow("infinite, with a limit")
        << QStringLiteral("t-1") << true << 50
        << "<d:sync-collection xmlns:d=\"DAV:\"><d:sync-token>t-1</d:sync-token>"
           "<d:sync-level>infinite</d:sync-level><d:limit><d:nresults>50</d:nresults></d:limit>"
            + prop + "</d:sync-collection>";
}

void TestDavItemsSyncJob::requestDocument()
{
    QFETCH(QString, token);
    QFETCH(bool, infinite);
    QFETCH(int, limit);
    QFETCH(QByteArray, expected);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(answer({}, "t-2"));
    auto *job = new DavItemsSyncJob(DavUrl(server.url(QStringLiteral("/cal/")), CalDav), token);
    if (infinite) {
        job->setSyncLevel(DavItemsSyncJob::SyncLevelInfinite);
    }
    job->setResultLimit(limit);
    Sync outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("REPORT"));
    QCOMPARE(request.target, QByteArray("/cal/"));
    QCOMPARE(request.header("Depth"), QByteArray("0"));
    QCOMPARE(bodyDifference(expected, request.body), QString());
    QCOMPARE(outcome.job->previousSyncToken(), token);
}

void TestDavItemsSyncJob::answers_data()
{
    QTest::addColumn<QString>("token");
    QTest::addColumn<QVector<ScriptedReply>>("replies");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<bool>("invalidToken");
    QTest::addColumn<QStringList>("changedItems"); // "path etag"
    QTest::addColumn<QStringList>("removedPaths");
    QTest::addColumn<QString>("newToken");
    QTest::addColumn<bool>("truncated");
    QTest::addColumn<QStringList>("sentTokens");
    const QString t1 = QStringLiteral("t-1");
    const QStringList none;

    QTest::newRow("first sync")
        << QString()
        << QVector<ScriptedReply> {answer(
               {changed("/cal/a.ics", "\"a1\""), changed("/cal/b.ics", "\"b1\"")}, "t-1")}
        << 0 << 207 << false << strings({"/cal/a.ics \"a1\"", "/cal/b.ics \"b1\""}) << none << t1
        << false << QStringList {QString()};
    QTest::newRow("changes and removals")
        << t1
        << QVector<ScriptedReply> {answer({changed("/cal/a.ics", "\"a2\""), removed("/cal/b.ics"),
                                              changed("c.ics", "W/\"c1\"")},
               "t-2")}
        << 0 << 207 << false << strings({"/cal/a.ics \"a2\"", "/cal/c.ics W/\"c1\""})
        << strings({"/cal/b.ics"}) << QStringLiteral("t-2") << false << QStringList {t1};
    // Radicale writes the token before the responses.
    QTest::newRow("token first") << t1
                                 << QVector<ScriptedReply> {ScriptedReply::multistatus(
                                        multistatusOf({
                                            tokenElement("\n  t-2\n "),
                                            removed("/cal/b.ics"),
                                        }))}
                                 << 0 << 207 << false << none << strings({"/cal/b.ics"})
                                 << QStringLiteral("t-2") << false << QStringList {t1};
    // Each round asks with the token of the one before; a later round knows the later state.
    QTest::newRow("truncated over three rounds")
        << t1
        << QVector<ScriptedReply> {answer(
                                       {truncation, changed("/cal/a.ics", "\"a1\""),
                                           changed("/cal/x.ics", "\"x1\""), removed("/cal/y.ics")},
                                       "t-2"),
               answer({changed("/cal/b.ics", "\"b1\""), removed("/cal/x.ics"), truncation}, "t-3"),
               answer({changed("/cal/c.ics", "\"c1\""), removed("/cal/b.ics"),
                          changed("/cal/y.ics", "\"y2\"")},
                   "t-4")}
        << 0 << 207 << false
        << strings({"/cal/a.ics \"a1\"", "/cal/y.ics \"y2\"", "/cal/c.ics \"c1\""})
        << strings({"/cal/x.ics", "/cal/b.ics"}) << QStringLiteral("t-4") << true
        << QStringList {t1, QStringLiteral("t-2"), QStringLiteral("t-3")};
    // DAViCal and SOGo answer a token they lost as a first sync: nothing tells it apart.
    QTest::newRow("reset listing everything")
        << QStringLiteral("lost")
        << QVector<ScriptedReply> {answer(
               {changed("/cal/a.ics", "\"a1\""), changed("/cal/b.ics", "\"b1\"")}, "t-9")}
        << 0 << 207 << false << strings({"/cal/a.ics \"a1\"", "/cal/b.ics \"b1\""}) << none
        << QStringLiteral("t-9") << false << QStringList {QStringLiteral("lost")};
    QTest::newRow("member collection and refused member skipped")
        << t1
        << QVector<ScriptedReply> {answer(
               {responseOf("/cal/sub/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                   withStatus("/cal/secret.ics", "403 Forbidden"), changed("/cal/a.ics", "\"a\"")},
               "t-2")}
        << 0 << 207 << false << strings({"/cal/a.ics \"a\""}) << none << QStringLiteral("t-2")
        << false << QStringList {t1};

    // Invalid tokens, each as a server says it.
    QTest::newRow("403 valid-sync-token (Radicale)")
        << t1 << QVector<ScriptedReply> {errorAnswer(403, "valid-sync-token")}
        << int(ItemSyncTokenInvalid) << 403 << true << none << none << QString() << false
        << QStringList {t1};
    QTest::newRow("409 valid-sync-token")
        << t1 << QVector<ScriptedReply> {errorAnswer(409, "valid-sync-token")}
        << int(ItemSyncTokenInvalid) << 409 << true << none << none << QString() << false
        << QStringList {t1};
    QTest::newRow("500 to a token (Xandikos)")
        << t1 << QVector<ScriptedReply> {ScriptedReply::withStatus(500, "Internal Server Error")}
        << int(ItemSyncTokenInvalid) << 500 << true << none << none << QString() << false
        << QStringList {t1};
    QTest::newRow("token refused in the second round")
        << t1
        << QVector<ScriptedReply> {answer({truncation, changed("/cal/a.ics", "\"a1\"")}, "t-2"),
               errorAnswer(403, "valid-sync-token")}
        << int(ItemSyncTokenInvalid) << 403 << true << none << none << QString() << true
        << QStringList {t1, QStringLiteral("t-2")};

    // Other failures are no invalid token.
    QTest::newRow("500 to a first sync")
        << QString() << QVector<ScriptedReply> {ScriptedReply::withStatus(500)}
        << int(RequestProblem) << 500 << false << none << none << QString() << false
        << QStringList {QString()};
    QTest::newRow("403 without a precondition")
        << t1 << QVector<ScriptedReply> {ScriptedReply::withStatus(403)} << int(RequestProblem)
        << 403 << false << none << none << QString() << false << QStringList {t1};
    QTest::newRow("403 supported-report")
        << t1 << QVector<ScriptedReply> {errorAnswer(403, "supported-report")}
        << int(ItemSyncUnsupported) << 403 << false << none << none << QString() << false
        << QStringList {t1};
    QTest::newRow("501") << t1 << QVector<ScriptedReply> {ScriptedReply::withStatus(501)}
                         << int(ItemSyncUnsupported) << 501 << false << none << none << QString()
                         << false << QStringList {t1};
    // With no token to ask with next time, the next sync would be a first one, which reports
    // no removals.
    QTest::newRow("207 without a sync-token")
        << t1 << QVector<ScriptedReply> {answer({changed("/cal/a.ics", "\"a1\"")}, QByteArray())}
        << int(ItemSyncFailed) << 207 << false << none << none << QString() << false
        << QStringList {t1};
    QTest::newRow("207 with an empty sync-token")
        << t1
        << QVector<ScriptedReply> {ScriptedReply::multistatus(
               multistatusOf({changed("/cal/a.ics", "\"a1\""), tokenElement(" ")}))}
        << int(ItemSyncFailed) << 207 << false << none << none << QString() << false
        << QStringList {t1};
    QTest::newRow("truncated without a sync-token")
        << t1 << QVector<ScriptedReply> {answer({truncation}, QByteArray())} << int(ItemSyncFailed)
        << 207 << false << none << none << QString() << false << QStringList {t1};
    QTest::newRow("no multistatus")
        << t1 << QVector<ScriptedReply> {ScriptedReply::ok("<html>login</html>", "text/html")}
        << int(ItemSyncFailed) << 200 << false << none << none << QString() << false
        << QStringList {t1};
    // Taken as a removal, it would delete the collection.
    QTest::newRow("the collection itself missing inside the 207")
        << t1 << QVector<ScriptedReply> {answer({removed("/cal/"), removed("/cal/a.ics")}, "t-2")}
        << int(RequestProblem) << 404 << false << none << none << QString() << false
        << QStringList {t1};
}

void TestDavItemsSyncJob::answers()
{
    QFETCH(QString, token);
    QFETCH(QVector<ScriptedReply>, replies);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    QFETCH(bool, invalidToken);
    QFETCH(QStringList, changedItems);
    QFETCH(QStringList, removedPaths);
    QFETCH(QString, newToken);
    QFETCH(bool, truncated);
    QFETCH(QStringList, sentTokens);
    ScriptedServer server;
    QVERIFY(server.listen());
    for (const ScriptedReply &reply : qAsConst(replies)) {
        server.enqueue(reply);
    }
    Sync outcome
        = runJob(new DavItemsSyncJob(DavUrl(server.url(QStringLiteral("/cal/")), CalDav), token));
    QCOMPARE(outcome.results, 1);
    DavItemsSyncJob *job = outcome.job.get();
    QCOMPARE(job->error(), error);
    QCOMPARE(job->latestResponseCode(), responseCode);
    QCOMPARE(job->hasInvalidSyncToken(), invalidToken);
    QCOMPARE(job->errorText().isEmpty(), error == 0);
    QCOMPARE(pathsAndEtags(job->changedItems()), changedItems);
    for (const DavItem &item : job->changedItems()) {
        QCOMPARE(item.contentType(), QStringLiteral("text/calendar"));
        QCOMPARE(item.url().protocol(), CalDav);
    }
    QCOMPARE(job->removedItems(), shownAll(server, removedPaths));
    QCOMPARE(job->syncToken(), newToken);
    QCOMPARE(job->wasTruncated(), truncated);

    const QList<RecordedRequest> requests = server.requests();
    QStringList sent;
    for (const RecordedRequest &request : requests) {
        QCOMPARE(request.method, QByteArray("REPORT"));
        QCOMPARE(request.header("Depth"), QByteArray("0"));
        sent << sentToken(request.body);
    }
    QCOMPARE(sent, sentTokens);
}

void TestDavItemsSyncJob::hrefsReadAsTheListingReadsThem_data()
{
    // PORT stands for the scripted server's port. listed: whether the href names an item.
    QTest::addColumn<QByteArray>("href");
    QTest::addColumn<bool>("listed");
    QTest::newRow("absolute path") << QByteArray("/cal/a.ics") << true;
    QTest::newRow("relative reference") << QByteArray("b.ics") << true;
    QTest::newRow("percent-encoded") << QByteArray("/cal/%C3%A4%20b.ics") << true;
    QTest::newRow("full URL, same origin")
        << QByteArray("http://127.0.0.1:PORT/other/c.ics") << true;
    QTest::newRow("other user in the href")
        << QByteArray("http://eve:secret@127.0.0.1:PORT/cal/d.ics") << true;
    QTest::newRow("other host") << QByteArray("http://elsewhere.example/e.ics") << true;
    QTest::newRow("other port") << QByteArray("http://127.0.0.1:1/f.ics") << true;
    QTest::newRow("https, other host") << QByteArray("https://secure.example/g.ics") << true;
    QTest::newRow("dot segments out of the collection")
        << QByteArray("/cal/../other/h.ics") << true;
    QTest::newRow("relative, dot segments") << QByteArray("../other/i.ics") << true;
    QTest::newRow("dot segments naming the collection") << QByteArray("/cal/x/../") << false;
    QTest::newRow("relative, naming the collection") << QByteArray("../cal/") << false;
    QTest::newRow("the collection without its slash") << QByteArray("/cal") << false;
    QTest::newRow("the collection as a full URL of another host")
        << QByteArray("http://dav.internal:5232/cal/") << false;
    QTest::newRow("blanks around") << QByteArray("\n  /cal/j.ics \n") << true;
    QTest::newRow("not http") << QByteArray("mailto:bob@example.org") << false;
    QTest::newRow("file") << QByteArray("file:///etc/passwd") << false;
}

void TestDavItemsSyncJob::hrefsReadAsTheListingReadsThem()
{
    QFETCH(QByteArray, href);
    QFETCH(bool, listed);
    ScriptedServer server;
    QVERIFY(server.listen());
    const QByteArray shownHref = withPort(href, server);
    const QUrl collection
        = server.url(QStringLiteral("/cal/"), QStringLiteral("alice"), QStringLiteral("pw"));

    server.enqueue(ScriptedReply::multistatus(
        multistatusOf({responseOf("/cal/", "<d:resourcetype><d:collection/></d:resourcetype>"),
            changed(shownHref, "\"1\"")})));
    Outcome<DavItemsListJob> listing
        = runJob(new DavItemsListJob(DavUrl(collection, CardDav), std::make_shared<EtagCache>()));
    QCOMPARE(listing.job->error(), 0);
    const DavItem::List listedItems = listing.job->items();
    QCOMPARE(listedItems.size(), listed ? 1 : 0);

    server.enqueue(answer({changed(shownHref, "\"1\"")}, "t-2"));
    Sync changes = runJob(new DavItemsSyncJob(DavUrl(collection, CardDav), QStringLiteral("t-1")));
    QCOMPARE(changes.job->error(), 0);
    const DavItem::List changedItems = changes.job->changedItems();
    QCOMPARE(changedItems.size(), listedItems.size());
    QStringList listedIds;
    for (int i = 0; i < listedItems.size(); ++i) {
        QCOMPARE(changedItems.at(i).url().url(), listedItems.at(i).url().url());
        QCOMPARE(
            changedItems.at(i).url().toDisplayString(), listedItems.at(i).url().toDisplayString());
        listedIds << listedItems.at(i).url().toDisplayString();
    }

    server.enqueue(answer({removed(shownHref)}, "t-2"));
    Sync removals = runJob(new DavItemsSyncJob(DavUrl(collection, CardDav), QStringLiteral("t-1")));
    if (removals.job->error() != 0) {
        // A 404 for the collection itself fails the sync as it fails the listing.
        QVERIFY(!listed);
        QCOMPARE(removals.job->error(), int(RequestProblem));
        QCOMPARE(removals.job->latestResponseCode(), 404);
    }
    // A removal names the item by the remote id the listing gives it, the etag cache's key.
    QCOMPARE(removals.job->removedItems(), listedIds);
    for (const QString &id : removals.job->removedItems()) {
        QVERIFY2(!id.contains(QLatin1String("secret")), qPrintable(id));
    }
}

void TestDavItemsSyncJob::roundsAreBounded()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    int round = 0;
    server.setHandler([&round](const RecordedRequest &) {
        ++round;
        return answer({truncation, changed("/cal/a" + QByteArray::number(round) + ".ics", "\"1\"")},
            "t-" + QByteArray::number(round));
    });
    Sync outcome = runJob(new DavItemsSyncJob(DavUrl(server.url(QStringLiteral("/cal/")), CalDav),
                              QStringLiteral("t-0")),
        120000);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemSyncTooManyRounds));
    QVERIFY(!outcome.job->errorText().isEmpty());
    QCOMPARE(server.requests().size(), 1000);
    QCOMPARE(sentToken(server.lastRequest().body), QStringLiteral("t-999"));
    QVERIFY(outcome.job->wasTruncated());
    QVERIFY(!outcome.job->hasInvalidSyncToken());
    // Nothing of a sync that did not end is to be acted on.
    QVERIFY(outcome.job->changedItems().isEmpty());
    QVERIFY(outcome.job->syncToken().isEmpty());
}

void TestDavItemsSyncJob::unrequestableUrl()
{
    Sync outcome = runJob(new DavItemsSyncJob(
        DavUrl(QUrl(QStringLiteral("file:///tmp/cal/")), CalDav), QStringLiteral("t-1")));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->latestResponseCode(), 0);
}

QTEST_GUILESS_MAIN(TestDavItemsSyncJob)
#include "tst_davitemssyncjob.moc"
