/*
 * Tests how DavPrincipalHomeSetsFetchJob finds a user's home sets: it asks the given URL and, if
 * the answer names only a principal, goes on to ask that principal. Each test scripts the answers
 * of a local server, as a fixed queue or as a handler that looks at the request, and runs the job
 * through runJob(). It then checks the outcome, often together with the requests the server
 * recorded, since their number shows whether a follow-up was sent. The test with two servers also
 * changes the transport defaults and has to put them back.
 */
#include "davprincipalhomesetsfetchjob.h"
#include "davtestutil.h"
#include "error.h"
#include "scriptedserver.h"
#include "testca.h"
#include "transportsettings.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

// Written as namespace, bar, name, the form in which requestedProperties() lists what a request
// body asks for.
const QString homeSet = QStringLiteral("urn:ietf:params:xml:ns:caldav|calendar-home-set");

// Puts all hrefs into one property element; an empty list gives the element with nothing in it.
// The prefixes c and d must be bound by the document around it.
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

// RFC 5397: what a server that lets anyone read says to someone not logged in.
const QByteArray anonymousProp
    = "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>";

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
    void principalNamedInOtherForms_data();
    void principalNamedInOtherForms();
    void missingPrincipalAfterFollowUp();
    void followUpsAreCapped_data();
    void followUpsAreCapped();
    void anonymousAnswer_data();
    void anonymousAnswer();
};

void TestDavPrincipalHomeSetsFetchJob::homeSetsFoundDirectly()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The answer holds both a home set and a principal. The single request checked below shows
    // that a home set found at once makes the follow-up unnecessary.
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
    // The lists are compared in order: the home set comes first, then the two properties that can
    // name the principal.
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
        ScriptedReply::multistatus(multistatusOf({responseOf("/", homeSetProp({"/a/", "/b/"})),
            responseOf("/b",
                homeSetProp({"/a/", "/c/"})
                    + "<c:calendar-home-set><x><d:href>/nested/</d:href></x>"
                      "</c:calendar-home-set>"),
            "<d:other>" + responseOf("/z", homeSetProp({"/hidden/"})) + "</d:other>"})));
    auto outcome
        = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/")), CalDav)));
    QCOMPARE(outcome.job->error(), 0);
    // Order of first appearance: the first response gives /a/ and /b/, the second repeats /a/ and
    // adds /c/. The response for /b counts too, although the job asked for /, because the answer
    // also has a response for / itself.
    QCOMPARE(outcome.job->homeSets(),
        (QStringList {QStringLiteral("/a/"), QStringLiteral("/b/"), QStringLiteral("/c/")}));
}

void TestDavPrincipalHomeSetsFetchJob::followUpAtPrincipalPath()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // A handler is used instead of a queue because a challenge may add requests, and the answer
    // has to depend on the login and path of each.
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
    // The query belongs to the URL the job was given. The follow-up must keep it while the path is
    // replaced, which gives /principals/jdoe/?x=1 below.
    url.setQuery(QStringLiteral("x=1"));
    auto outcome = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(url, CalDav)));
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->homeSets(), QStringList {QStringLiteral("/cal/jdoe/")});
    const RecordedRequest followUp = server.lastRequest();
    QCOMPARE(followUp.target, QByteArray("/principals/jdoe/?x=1"));
    QVERIFY(ScriptedServer::basicAuthMatches(followUp, "jdoe", "pw"));
    QCOMPARE(followUp.header("Depth"), QByteArray("0"));
    // The follow-up asks for the home set alone, not for the principal properties again.
    QCOMPARE(requestedProperties(followUp.body), QStringList {homeSet});
}

void TestDavPrincipalHomeSetsFetchJob::followUpOnAnotherHost_data()
{
    QTest::addColumn<bool>("https");
    QTest::addColumn<bool>("credentials");
    // Both rows use a second server with a port of its own. Only its scheme differs, and with it
    // whether the login may go along.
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
        // The second server's certificate comes from a CA made for this test, so the transport has
        // to be told about it before the job runs.
        Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
        settings.extraCaCertificatesFile = ca.caFile();
        Sluice::TransportSettings::setDefaults(settings);
    }
    QVERIFY(
        other.listen(https ? ScriptedServer::Transport::Tls : ScriptedServer::Transport::Plain));
    // Any login satisfies this handler; whether it was the right one is checked on the recorded
    // request further down.
    other.setHandler([](const RecordedRequest &request) {
        if (!request.hasHeader("Authorization")) {
            return ScriptedReply::basicChallenge("dav");
        }
        return ScriptedReply::multistatus(
            multistatusOf({responseOf("/p/", homeSetProp({"/cal/"}))}));
    });
    ScriptedServer first;
    QVERIFY(first.listen());
    // The href is a full URL with the port of the other server, so that server has to be listening
    // before this answer is built.
    first.enqueue(ScriptedReply::multistatus(multistatusOf(
        {responseOf("/", principalProp(other.url(QStringLiteral("/p/")).toEncoded()))})));

    auto outcome = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(
        first.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw")), CalDav)));
    // Comes before the checks because a failing QCOMPARE returns from the function at once, which
    // would leave the test CA in the defaults for the tests that follow.
    Sluice::TransportSettings::setDefaults(Sluice::TransportSettings());
    QCOMPARE(outcome.results, 1);
    QVERIFY(!other.requests().isEmpty());
    // The last request is the one to look at, since an earlier one may have been sent without a
    // login and been challenged.
    QCOMPARE(ScriptedServer::basicAuthMatches(other.lastRequest(), "alice", "pw"), credentials);
    if (credentials) {
        QCOMPARE(outcome.job->error(), 0);
        QCOMPARE(outcome.job->homeSets(), QStringList {QStringLiteral("/cal/")});
    } else {
        // Without the login the challenge cannot be met, so the 401 of the follow-up becomes the
        // result of the whole job.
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
    // The code is that of the follow-up, not the 207 of the first answer.
    QCOMPARE(outcome.job->latestResponseCode(), 403);
    QCOMPARE(outcome.job->errorText(),
        QStringLiteral("There was a problem with the request.\nAccess forbidden (403)."));
    QCOMPARE(server.requests().size(), 2);
}

void TestDavPrincipalHomeSetsFetchJob::unusableAnswers_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("responseCode");
    // An answer without a response for the URL asked (RFC 4918 §9.1 requires one) fails as a
    // 404 would; one that is no multistatus at all cannot be read.
    QTest::newRow("empty 207") << QByteArray() << int(CollectionFetchFailed) << 207;
    QTest::newRow("not XML") << QByteArray("<html><body>oops") << int(CollectionFetchFailed) << 207;
    QTest::newRow("no response") << QByteArray("<multistatus xmlns=\"DAV:\"/>")
                                 << int(RequestProblem) << 404;
    // The job asks for /dav/, so neither a sibling nor a child of that path can stand in for the
    // missing response.
    QTest::newRow("responses for other URLs only")
        << multistatusOf({responseOf("/other/", homeSetProp({"/x/"})),
               responseOf("/dav/sub/", principalProp("/p/x/"))})
        << int(RequestProblem) << 404;
    // The path matches here, but the response is not a direct child of the multistatus element and
    // does not count.
    QTest::newRow("the response nested deeper")
        << multistatusOf({"<d:x>" + responseOf("/dav/", homeSetProp({"/x/"})) + "</d:x>"})
        << int(RequestProblem) << 404;
    // The response for /dav/ is there, so the job succeeds, but a property listed under a 404
    // status is not taken as a home set.
    QTest::newRow("only a 404 propstat") << multistatusOf(
        {"<d:response><d:href>/dav/</d:href><d:propstat><d:prop>" + homeSetProp({"/x/"})
            + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
              "</d:response>"}) << 0 << 0;
    // A principal that is not an http or https URL is not followed. The job ends without an error
    // and without home sets, after one request.
    QTest::newRow("principal outside http")
        << multistatusOf({responseOf("/dav/", principalProp("file:///etc/passwd"))}) << 0 << 0;
}

void TestDavPrincipalHomeSetsFetchJob::unusableAnswers()
{
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The same body is given to every request, so an unwanted follow-up would get an answer too
    // and show up in the request count below.
    server.setHandler([body](const RecordedRequest &) { return ScriptedReply::multistatus(body); });
    auto outcome = runJob(
        new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/dav/")), CardDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    // A job that succeeds leaves this at 0, although the server answered with 207.
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    if (responseCode == 404) {
        QCOMPARE(outcome.job->errorText(),
            QStringLiteral("There was a problem with the request.\nResource not found (404)."));
    }
    QVERIFY(outcome.job->homeSets().isEmpty());
    QCOMPARE(server.requests().size(), 1);
    // These jobs are made with CardDav, so the first property asked for is the address book home
    // set instead of the calendar one.
    QCOMPARE(requestedProperties(server.requests().first().body).first(),
        QStringLiteral("urn:ietf:params:xml:ns:carddav|addressbook-home-set"));
}

void TestDavPrincipalHomeSetsFetchJob::principalNamedInOtherForms_data()
{
    // The path asked for, and how the server's href names it.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("href");
    // Host and port differ from those of the test server, so the match has to rest on the path.
    QTest::newRow("full URL") << QStringLiteral("/p/alice/")
                              << QByteArray("http://dav.example:8443/p/alice/");
    QTest::newRow("without its slash") << QStringLiteral("/p/alice/") << QByteArray("/p/alice");
    QTest::newRow("asked without the slash")
        << QStringLiteral("/p/alice") << QByteArray("/p/alice/");
    // %c3%bc and %C3%BC stand for the same two bytes, so the case of the hex digits must not
    // matter.
    QTest::newRow("encoded in lower case")
        << QStringLiteral("/p/j%C3%BCrgen/") << QByteArray("/p/j%c3%bcrgen/");
    // The same two bytes, sent raw instead of percent-encoded.
    QTest::newRow("not encoded") << QStringLiteral("/p/j%C3%BCrgen/")
                                 << QByteArray("/p/j\xc3\xbcrgen/");
    // Even the slashes are encoded here; the href has to be decoded before it can be seen as a
    // path.
    QTest::newRow("encoded as a whole")
        << QStringLiteral("/p/j%C3%BCrgen/") << QByteArray("%2Fp%2Fj%C3%BCrgen%2F");
    // Resolved against /p/alice/, the two dots lead to /p/ and the rest to /p/alice/ again.
    QTest::newRow("relative") << QStringLiteral("/p/alice/") << QByteArray("../alice/");
    // The dots are in the URL asked this time: /p/x/../alice/ comes down to /p/alice/.
    QTest::newRow("dot segments asked")
        << QStringLiteral("/p/x/../alice/") << QByteArray("/p/alice/");
}

void TestDavPrincipalHomeSetsFetchJob::principalNamedInOtherForms()
{
    QFETCH(QString, path);
    QFETCH(QByteArray, href);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(
        ScriptedReply::multistatus(multistatusOf({responseOf(href, homeSetProp({"/cal/"}))})));
    QUrl url = server.url();
    // TolerantMode reads %C3 as an encoded byte. The default mode of setPath() takes the text as
    // already decoded and would turn the percent sign itself into %25.
    url.setPath(path, QUrl::TolerantMode);
    auto outcome = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(url, CalDav)));
    QCOMPARE(outcome.results, 1);
    // If the href were not recognised as the URL asked, the job would fail as for a 404, as in
    // unusableAnswers().
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->homeSets(), QStringList {QStringLiteral("/cal/")});
}

void TestDavPrincipalHomeSetsFetchJob::missingPrincipalAfterFollowUp()
{
    // The principal the first answer points to has vanished: its answer holds no response.
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(
        multistatusOf({responseOf("/", principalProp("/principals/x/"))})));
    server.enqueue(ScriptedReply::multistatus(multistatusOf({})));
    auto outcome
        = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/")), CalDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    // The server never sent a 404; the job reports one because the follow-up's answer has no
    // response for the principal.
    QCOMPARE(outcome.job->latestResponseCode(), 404);
    QCOMPARE(server.requests().size(), 2);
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
    // The lambda can capture by reference because it is called only while runJob() waits inside
    // this function.
    server.setHandler([&](const RecordedRequest &request) {
        const QByteArray next
            = samePrincipal ? QByteArray("/p/") : "/p" + QByteArray::number(++n) + "/";
        // The response names the path just asked, so it is accepted each time, but it holds only
        // another principal and no home set.
        return ScriptedReply::multistatus(
            multistatusOf({responseOf(request.path(), principalProp(next))}));
    });
    auto outcome
        = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(server.url(QStringLiteral("/")), CalDav)));
    QCOMPARE(outcome.results, 1);
    // Running out of follow-ups is no failure; the list just stays empty.
    QCOMPARE(outcome.job->error(), 0);
    QVERIFY(outcome.job->homeSets().isEmpty());
    // With the same principal the requests go to / and /p/, and then stop because /p/ names
    // itself. With new ones they go to /, /p1/, /p2/ and /p3/, so three follow-ups are the limit
    // and /p4/ is not asked.
    QCOMPARE(server.requests().size(), samePrincipal ? 2 : 4);
}

void TestDavPrincipalHomeSetsFetchJob::anonymousAnswer_data()
{
    QTest::addColumn<bool>("login"); // the URL carries alice's login
    QTest::addColumn<bool>("digestOrigin"); // the origin asked for Digest before
    QTest::addColumn<bool>("rootTakesLogins"); // else it answers everyone there anonymously
    QTest::addColumn<int>("error");
    QTest::addColumn<QList<QByteArray>>("schemes"); // the login of each request, "" for none
    // There is no login to try, so the anonymous answer is final after one request.
    QTest::newRow("no login given")
        << false << false << true << int(Unauthenticated) << QList<QByteArray> {""};
    // The Basic login is sent at once, the server challenges it with Digest, and the repeated
    // request gets the home set.
    QTest::newRow("login up front, answered with Digest")
        << true << false << true << 0 << QList<QByteArray> {"Basic", "Digest"};
    // The server ignores the login and answers as if there were none. It was already sent up
    // front, so asking again would bring nothing new.
    QTest::newRow("login up front, not taken")
        << true << false << false << int(Unauthenticated) << QList<QByteArray> {"Basic"};
    // The login waits for a challenge that never comes, so it is sent up front once more.
    QTest::newRow("login held back for Digest, asked again")
        << true << true << true << 0 << QList<QByteArray> {"", "Basic", "Digest"};
    // The first request goes out without a login and the second with Basic. The answer is
    // anonymous both times, so the job gives up.
    QTest::newRow("login held back for Digest, not taken")
        << true << true << false << int(Unauthenticated) << QList<QByteArray> {"", "Basic"};
}

void TestDavPrincipalHomeSetsFetchJob::anonymousAnswer()
{
    QFETCH(bool, login);
    QFETCH(bool, digestOrigin);
    QFETCH(bool, rootTakesLogins);
    QFETCH(int, error);
    QFETCH(QList<QByteArray>, schemes);
    // A Digest server that lets anyone read its root; /private/ needs the login.
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([rootTakesLogins](const RecordedRequest &request) {
        const QByteArray path = request.path();
        // The private path takes logins in every row, so the priming job below can succeed even
        // where the root does not.
        const bool takesLogins = rootTakesLogins || path == "/private/";
        if (takesLogins && ScriptedServer::digestAuthMatches(request, "alice", "pw", "dav")) {
            return ScriptedReply::multistatus(multistatusOf(
                {responseOf(path, homeSetProp({"/cal/alice/"}) + principalProp("/p/"))}));
        }
        // A login it cannot check is challenged.
        if (path == "/private/" || (takesLogins && request.hasHeader("Authorization"))) {
            return ScriptedReply::digestChallenge("dav", "nonce-1");
        }
        // The anonymous answer is a normal 207 and not a challenge, so only its content tells the
        // job that it is not logged in.
        return ScriptedReply::multistatus(
            multistatusOf({responseOf(path, anonymousProp, homeSetProp({}))}));
    });
    const auto urlOf = [&server, login](const QString &path) {
        return login ? server.url(path, QStringLiteral("alice"), QStringLiteral("pw"))
                     : server.url(path);
    };
    // A first job against /private/ is challenged with Digest, and what the client learns about
    // the origin outlasts that job. Its requests are then cleared so that only those of the tested
    // job are counted.
    if (digestOrigin) {
        auto primer = runJob(
            new DavPrincipalHomeSetsFetchJob(DavUrl(urlOf(QStringLiteral("/private/")), CalDav)));
        QCOMPARE(primer.job->error(), 0);
        server.clearRequests();
    }
    auto outcome
        = runJob(new DavPrincipalHomeSetsFetchJob(DavUrl(urlOf(QStringLiteral("/")), CalDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QList<QByteArray> sent;
    for (const RecordedRequest &request : server.requests()) {
        // Keeps the word before the first space, such as Digest. A missing header gives an empty
        // value, for which split() still returns one empty element, so first() has something to
        // return.
        sent.append(request.header("Authorization").split(' ').first());
        // The logged-in answer names the principal /p/ as well, but it is not asked because the
        // home set is already there.
        QCOMPARE(request.path(), QByteArray("/"));
        QCOMPARE(request.header("Depth"), QByteArray("0"));
    }
    QCOMPARE(sent, schemes);
    if (error) {
        // The status is that of a successful answer; the error comes from the principal being
        // reported as unauthenticated.
        QCOMPARE(outcome.job->latestResponseCode(), 207);
        QVERIFY(outcome.job->errorText().contains(QStringLiteral("not logged in")));
        QVERIFY(outcome.job->homeSets().isEmpty());
    } else {
        QCOMPARE(outcome.job->homeSets(), QStringList {QStringLiteral("/cal/alice/")});
    }
}

QTEST_GUILESS_MAIN(TestDavPrincipalHomeSetsFetchJob)
#include "tst_davprincipalhomesetsfetchjob.moc"
