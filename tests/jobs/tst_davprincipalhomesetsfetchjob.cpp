#include "davprincipalhomesetsfetchjob.h"
#include "davtestutil.h"
#include "scriptedserver.h"
#include "testca.h"
#include "transportsettings.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

const QString homeSet = QStringLiteral("urn:ietf:params:xml:ns:caldav|calendar-home-set");

QByteArray homeSetProp(const QByteArrayList &hrefs)
{
    QByteArray prop = "<c:calendar-home-set>";
    for (const QByteArray &href : hrefs) {
        prop += "<d:href>" + href + "</d:href>";
    }
    return prop + "</c:calendar-home-set>";
}

QByteArray principalProp(const QByteArray &href)
{
    return "<d:current-user-principal><d:href>" + href + "</d:href></d:current-user-principal>";
}

} // namespace

class TestDavPrincipalHomeSetsFetchJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void homeSetsFoundDirectly();
    void duplicatesKeptOnce();
    void followUpAtPrincipalPath();
    void followUpOnAnotherHost_data();
    void followUpOnAnotherHost();
    void failedFollowUp();
    void unusableAnswers_data();
    void unusableAnswers();
    void followUpsAreCapped_data();
    void followUpsAreCapped();
};

void TestDavPrincipalHomeSetsFetchJob::homeSetsFoundDirectly()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(multistatusOf(
        {responseOf("/dav/", homeSetProp({"/cal/alice/"}) + principalProp("/p/alice/"))})));
    auto outcome = runJob(
        new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->homeSets(), QStringList {QStringLiteral("/cal/alice/")});
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("PROPFIND"));
    QCOMPARE(request.header("Depth"), QByteArray("0"));
    QCOMPARE(requestedProperties(request.body),
        (QStringList {homeSet, QStringLiteral("DAV:|current-user-principal"),
            QStringLiteral("DAV:|principal-URL")}));
}

void TestDavPrincipalHomeSetsFetchJob::duplicatesKeptOnce()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The nested response and the nested href are not direct children and do not count.
    server.enqueue(
        ScriptedReply::multistatus(multistatusOf({responseOf("/a", homeSetProp({"/a/", "/b/"})),
            responseOf("/b",
                homeSetProp({"/a/", "/c/"})
                    + "<c:calendar-home-set><x><d:href>/nested/</d:href></x>"
                      "</c:calendar-home-set>"),
            "<d:other>" + responseOf("/z", homeSetProp({"/hidden/"})) + "</d:other>"})));
    auto outcome
        = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/")), CalDav)));
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->homeSets(),
        (QStringList {QStringLiteral("/a/"), QStringLiteral("/b/"), QStringLiteral("/c/")}));
}

void TestDavPrincipalHomeSetsFetchJob::followUpAtPrincipalPath()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        if (!ScriptedServer::basicAuthMatches(request, "jdoe", "pw")) {
            return ScriptedReply::basicChallenge("dav");
        }
        if (request.path() == "/dav/") {
            return ScriptedReply::multistatus(multistatusOf(
                {responseOf("/dav/", principalProp("/principals/jdoe/"), homeSetProp({}))}));
        }
        return ScriptedReply::multistatus(
            multistatusOf({responseOf("/principals/jdoe/", homeSetProp({"/cal/jdoe/"}))}));
    });
    QUrl url = server.url(QStringLiteral("/dav/"), QStringLiteral("jdoe"), QStringLiteral("pw"));
    url.setQuery(QStringLiteral("x=1"));
    auto outcome = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(url, CalDav)));
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->homeSets(), QStringList {QStringLiteral("/cal/jdoe/")});
    const RecordedRequest followUp = server.lastRequest();
    QCOMPARE(followUp.target, QByteArray("/principals/jdoe/?x=1"));
    QVERIFY(ScriptedServer::basicAuthMatches(followUp, "jdoe", "pw"));
    QCOMPARE(followUp.header("Depth"), QByteArray("0"));
    QCOMPARE(requestedProperties(followUp.body), QStringList {homeSet});
}

void TestDavPrincipalHomeSetsFetchJob::followUpOnAnotherHost_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("credentials");
    QTest::newRow("https on the same host: credentials go along") << true << true;
    QTest::newRow("http elsewhere: they stay behind") << false << false;
}

void TestDavPrincipalHomeSetsFetchJob::followUpOnAnotherHost()
{
    QFETCH(bool, https);
    QFETCH(bool, credentials);
    TestCa ca;
    ScriptedServer other;
    if (https) {
        QVERIFY2(ca.create(), qPrintable(ca.errorString()));
        other.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
        Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
        settings.extraCaCertificatesFile = ca.caFile();
        Sluice::TransportSettings::setDefaults(settings);
    }
    QVERIFY(
        other.listen(https ? ScriptedServer::Transport::Tls : ScriptedServer::Transport::Plain));
    other.setHandler([](const RecordedRequest &request) {
        if (!request.hasHeader("Authorization")) {
            return ScriptedReply::basicChallenge("dav");
        }
        return ScriptedReply::multistatus(
            multistatusOf({responseOf("/p/", homeSetProp({"/cal/"}))}));
    });
    ScriptedServer first;
    QVERIFY(first.listen());
    first.enqueue(ScriptedReply::multistatus(multistatusOf(
        {responseOf("/", principalProp(other.url(QStringLiteral("/p/")).toEncoded()))})));

    auto outcome = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(
        first.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw")), CalDav)));
    Sluice::TransportSettings::setDefaults(Sluice::TransportSettings());
    QCOMPARE(outcome.results, 1);
    QVERIFY(!other.requests().isEmpty());
    QCOMPARE(ScriptedServer::basicAuthMatches(other.lastRequest(), "alice", "pw"), credentials);
    if (credentials) {
        QCOMPARE(outcome.job->error(), 0);
        QCOMPARE(outcome.job->homeSets(), QStringList {QStringLiteral("/cal/")});
    } else {
        QCOMPARE(outcome.job->error(), int(RequestProblem));
        QCOMPARE(outcome.job->latestResponseCode(), 401);
    }
}

void TestDavPrincipalHomeSetsFetchJob::failedFollowUp()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(
        multistatusOf({responseOf("/", principalProp("/principals/x/"))})));
    server.enqueue(ScriptedReply::withStatus(403, "no"));
    auto outcome
        = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/")), CalDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->latestResponseCode(), 403);
    QCOMPARE(outcome.job->errorText(),
        QStringLiteral("There was a problem with the request.\nAccess forbidden (403)."));
    QCOMPARE(server.requests().size(), 2);
}

void TestDavPrincipalHomeSetsFetchJob::unusableAnswers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("requests");
    QTest::newRow("empty 207") << QByteArray() << 1;
    QTest::newRow("not XML") << QByteArray("<html><body>oops") << 1;
    QTest::newRow("only a 404 propstat") << multistatusOf(
        {"<d:response><d:href>/</d:href><d:propstat><d:prop>" + homeSetProp({"/x/"})
            + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
              "</d:response>"}) << 1;
    QTest::newRow("principal outside http")
        << multistatusOf({responseOf("/", principalProp("file:///etc/passwd"))}) << 1;
}

void TestDavPrincipalHomeSetsFetchJob::unusableAnswers()
{
    QFETCH(QByteArray, body);
    QFETCH(int, requests);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([body](const RecordedRequest &) { return ScriptedReply::multistatus(body); });
    auto outcome = runJob(
        new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/")), CardDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QVERIFY(outcome.job->homeSets().isEmpty());
    QCOMPARE(server.requests().size(), requests);
    QCOMPARE(requestedProperties(server.requests().first().body).first(),
        QStringLiteral("urn:ietf:params:xml:ns:carddav|addressbook-home-set"));
}

void TestDavPrincipalHomeSetsFetchJob::followUpsAreCapped_data()
{
    QTest::addColumn<bool>("samePrincipal");
    QTest::newRow("always the same principal") << true;
    QTest::newRow("a new principal each time") << false;
}

void TestDavPrincipalHomeSetsFetchJob::followUpsAreCapped()
{
    QFETCH(bool, samePrincipal);
    ScriptedServer server;
    QVERIFY(server.listen());
    int n = 0;
    server.setHandler([&](const RecordedRequest &) {
        const QByteArray next
            = samePrincipal ? QByteArray("/p/") : "/p" + QByteArray::number(++n) + "/";
        return ScriptedReply::multistatus(multistatusOf({responseOf("/", principalProp(next))}));
    });
    auto outcome
        = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/")), CalDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QVERIFY(outcome.job->homeSets().isEmpty());
    QCOMPARE(server.requests().size(), samePrincipal ? 2 : 4);
}

QTEST_GUILESS_MAIN(TestDavPrincipalHomeSetsFetchJob)
#include "tst_davprincipalhomesetsfetchjob.moc"
