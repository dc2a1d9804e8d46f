/*
 * Checks where a login travels when a server names a URL for a client to request next. A given
 * server, which the job reaches with a login in its URL, names a URL below "/elsewhere/", either
 * on itself or on a second server; the job and then the jobs a caller would start from its results
 * run, and the recorded requests show whether the login went along. NamingServers holds the two
 * servers and must be started before it is run, since starting decides the named URL and which
 * server will see it. One test covers where credentials may go, the other a TLS answer that names
 * a plain http URL, which must fail before anything is sent there. Both build their rows from the
 * shared references table and rely on the test CA that initTestCase() puts into the transport
 * defaults.
 */
#include "jobkinds.h"
#include "sluice.h"
#include "testca.h"
#include "transportsettings.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

// The same pair goes into the job's URL, the servers' login check and the check on the recorded
// requests, so a change here stays consistent.
const QByteArray user = "alice";
const QByteArray password = "pw";

// Each place a server can name a URL that a job, or the caller acting on its results, requests.
enum class Reference {
    ListingHref,
    SyncHref,
    MultigetHref,
    CollectionHref,
    HomeSet,
    Principal,
    PrincipalCollection,
    CreateLocation,
    ModifyLocation,
    CreateRedirect,
    FetchRedirect,
};

// Where the named URL points, seen from the server the job was given.
enum class Target {
    SameOrigin,
    HttpsOtherPort,
    // start() gets this by changing the host in the URL to localhost; the port is still the second
    // server's.
    HttpsOtherHost,
    HttpOtherPort,
};

// The reply is already worked out by the caller and is dropped for a challenge when the login is
// missing or wrong. A client that sends its login only when asked is therefore asked on both
// servers, so a leaked login shows up in the recorded requests.
ScriptedReply challengeOr(const RecordedRequest &request, const ScriptedReply &reply)
{
    if (!ScriptedServer::basicAuthMatches(request, user, password)) {
        return ScriptedReply::basicChallenge("dav");
    }
    return reply;
}

// The given server's own paths start with "/dav/", so this prefix tells requests to the named URL
// apart even when both are on the same server.
bool isElsewhere(const RecordedRequest &request)
{
    return request.path().startsWith("/elsewhere/");
}

/** The URL the server names for the reference, below "/elsewhere/" of the given root. */
QByteArray referenceAt(Reference reference, const QUrl &root)
{
    QUrl url = root;
    switch (reference) {
    case Reference::CollectionHref:
    case Reference::HomeSet:
    case Reference::Principal:
    case Reference::PrincipalCollection:
        url.setPath(QStringLiteral("/elsewhere/"));
        break;
    default:
        url.setPath(QStringLiteral("/elsewhere/a.ics"));
        break;
    }
    return url.toEncoded();
}

// Marks the entry as a calendar that takes events, in contrast to the plain collection
// "/dav/home/" listed beside it.
const QByteArray calendarProps
    = "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Work"
      "</d:displayname><c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
      "</c:supported-calendar-component-set>";

// Feeds a failure message, for example "PROPFIND /elsewhere/, GET /elsewhere/a.ics".
QString targetsOf(const QList<RecordedRequest> &requests)
{
    QStringList targets;
    for (const RecordedRequest &request : requests) {
        targets << QString::fromLatin1(request.method + ' ' + request.target);
    }
    return targets.join(QLatin1String(", "));
}

/** The given server's answers: each names url where the reference's job reads it. */
ScriptedReply namingAnswer(
    Reference reference, const QByteArray &url, const RecordedRequest &request)
{
    // With Target::SameOrigin the given server also serves the named URL. Without this branch a
    // redirect to "/elsewhere/a.ics" would be answered with a redirect to itself, and a home set
    // would keep naming itself.
    if (isElsewhere(request)) {
        return JobKinds::friendlyAnswer(request);
    }
    // Finding collections takes two kinds of request to the same server: Depth 0 asks where the
    // home set is, and the other depth lists what it holds.
    const bool depth0 = request.header("Depth") == "0";
    switch (reference) {
    case Reference::ListingHref:
        return ScriptedReply::multistatus(multistatusOf(
            {responseOf("/dav/book/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                responseOf(url, "<d:getetag>\"1\"</d:getetag>")}));
    case Reference::SyncHref:
        return ScriptedReply::multistatus(multistatusOf(
            {responseOf(url, "<d:getetag>\"1\"</d:getetag>"), "<d:sync-token>t-1</d:sync-token>"}));
    case Reference::MultigetHref:
        return ScriptedReply::multistatus(multistatusOf({responseOf(url,
            "<d:getetag>\"1\"</d:getetag><c:calendar-data>" + JobKinds::itemData.toUtf8()
                + "</c:calendar-data>")}));
    case Reference::CollectionHref:
        // The home set stays on the given server here, so that the listing in the second step is
        // the first place to name the URL.
        if (depth0) {
            return ScriptedReply::multistatus(multistatusOf({responseOf("/dav/",
                "<c:calendar-home-set><d:href>/dav/home/</d:href></c:calendar-home-set>")}));
        }
        return ScriptedReply::multistatus(multistatusOf(
            {responseOf("/dav/home/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                responseOf(url, calendarProps)}));
    case Reference::HomeSet:
        // Here the home set itself is the named URL. A listing asked of any other path gets an
        // empty answer, so it leads nowhere else.
        if (depth0) {
            return ScriptedReply::multistatus(multistatusOf({responseOf("/dav/",
                "<c:calendar-home-set><d:href>" + url + "</d:href></c:calendar-home-set>")}));
        }
        return ScriptedReply::multistatus(multistatusOf({}));
    case Reference::Principal:
        return ScriptedReply::multistatus(multistatusOf({responseOf("/dav/",
            "<d:current-user-principal><d:href>" + url + "</d:href></d:current-user-principal>")}));
    case Reference::PrincipalCollection:
        return ScriptedReply::multistatus(multistatusOf({responseOf("/dav/",
            "<d:principal-collection-set><d:href>" + url
                + "</d:href></d:principal-collection-set>")}));
    case Reference::CreateLocation:
        return ScriptedReply::withStatus(201).withHeader("Location", url);
    case Reference::ModifyLocation:
        return ScriptedReply::withStatus(204).withHeader("Location", url);
    // A 307 asks the client to repeat the same method and body at the new URL, so a redirected
    // create is still the same write there.
    case Reference::CreateRedirect:
    case Reference::FetchRedirect:
        return ScriptedReply::redirect(307, url);
    }
    // Each enumerator returns above; this answers a value outside the enumeration.
    return ScriptedReply::withStatus(500);
}

// Makes the job whose answer carries the reference, but does not start it; NamingServers::run()
// hands it to JobKinds::run(). The cases must agree with namingAnswer(), which has to name the URL
// in an answer to this very job.
Errand *jobFor(Reference reference, const QUrl &root)
{
    // Replacing only the path keeps the user name and password of the root, so each job below
    // starts out with the login.
    auto at = [&root](const QString &path) {
        QUrl url = root;
        url.setPath(path);
        return url;
    };
    // Stands for an item already on the server, hence the ETag, whose quotes are part of its
    // value. The modify and fetch jobs take it as it is; the create cases change a copy.
    const DavItem item(DavUrl(at(QStringLiteral("/dav/cal/a.ics")), CalDav),
        QStringLiteral("text/calendar"), JobKinds::itemData.toUtf8(), QStringLiteral("\"e-1\""));
    switch (reference) {
    case Reference::ListingHref:
        return new DavItemsListJob(
            DavUrl(at(QStringLiteral("/dav/book/")), CardDav), std::make_shared<EtagCache>());
    case Reference::SyncHref:
        return new DavItemsSyncJob(
            DavUrl(at(QStringLiteral("/dav/book/")), CardDav), QStringLiteral("t-0"));
    case Reference::MultigetHref: {
        QUrl wanted = at(QStringLiteral("/dav/cal/a.ics"));
        // The item is asked for by a URL without the login, while the collection URL beside it
        // keeps it.
        wanted.setUserInfo(QString());
        return new DavItemsFetchJob(
            DavUrl(at(QStringLiteral("/dav/cal/")), CalDav), {wanted.toString()});
    }
    case Reference::CollectionHref:
    case Reference::HomeSet:
        return new DavCollectionsFetchJob(DavUrl(at(QStringLiteral("/dav/")), CalDav));
    case Reference::Principal:
        return new DavPrincipalHomeSetsFetchJob(DavUrl(at(QStringLiteral("/dav/")), CalDav));
    case Reference::PrincipalCollection: {
        auto *job = new DavPrincipalSearchJob(DavUrl(at(QStringLiteral("/dav/")), CalDav),
            DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("Alice"));
        job->fetchProperty(QStringLiteral("displayname"), QString());
        return job;
    }
    case Reference::CreateLocation:
    case Reference::CreateRedirect: {
        // An item yet to be created has its own address and no ETag, so both are replaced on the
        // copy.
        DavItem fresh = item;
        fresh.setUrl(DavUrl(at(QStringLiteral("/dav/cal/new.ics")), CalDav));
        fresh.setEtag(QString());
        return new DavItemCreateJob(fresh);
    }
    case Reference::ModifyLocation:
        return new DavItemModifyJob(item);
    case Reference::FetchRedirect:
        return new DavItemFetchJob(item);
    }
    return nullptr;
}

// What a caller requests next with the results: each listed or fetched item, each collection.
QVector<Errand *> followUpsOf(Reference reference, Errand *job)
{
    // The static_casts are unchecked: the job must be the one jobFor() made for the same
    // reference. For references not handled here the list stays empty, and what the job requests
    // by itself has to reach the named URL.
    QVector<Errand *> followUps;
    DavItem::List items;
    if (reference == Reference::ListingHref) {
        items = static_cast<DavItemsListJob *>(job)->items();
    } else if (reference == Reference::SyncHref) {
        items = static_cast<DavItemsSyncJob *>(job)->changedItems();
    } else if (reference == Reference::MultigetHref) {
        items = static_cast<DavItemsFetchJob *>(job)->items();
    } else if (reference == Reference::CollectionHref) {
        for (const DavCollection &collection :
            static_cast<DavCollectionsFetchJob *>(job)->collections()) {
            // The collection's URL comes from the job's results, so this tests whether the job
            // left the login in a URL it hands out.
            followUps << new DavItemsListJob(collection.url(), std::make_shared<EtagCache>());
        }
    }
    for (const DavItem &item : qAsConst(items)) {
        followUps << new DavItemFetchJob(item);
    }
    return followUps;
}

/**
 * A server given to a job with a login, naming a URL for the reference, and a second server
 * that the URL may point to instead; both answer as a DAV server once logged in.
 */
struct NamingServers
{
    bool start(Reference reference, ScriptedServer::Transport givenTransport, Target target,
        const TestCa &ca)
    {
        // Returns false if either server cannot listen. The TLS identity is set before listen(),
        // as the handshake needs the certificate and key. The second server listens even for
        // Target::SameOrigin, where it goes unused.
        const bool givenTls = givenTransport == ScriptedServer::Transport::Tls;
        const bool otherTls = target == Target::HttpsOtherPort || target == Target::HttpsOtherHost;
        if (givenTls) {
            given.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
        }
        if (otherTls) {
            other.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
        }
        if (!given.listen(givenTransport)
            || !other.listen(
                otherTls ? ScriptedServer::Transport::Tls : ScriptedServer::Transport::Plain)) {
            return false;
        }
        // listen() is given no port, so the URL is read only once both servers are listening.
        QUrl root = (target == Target::SameOrigin ? given : other).url(QString());
        if (target == Target::HttpsOtherHost) {
            root.setHost(QStringLiteral("localhost"));
        }
        named = target == Target::SameOrigin ? &given : &other;
        const QByteArray url = referenceAt(reference, root);
        shownUrl = QUrl::fromEncoded(url).toDisplayString();
        // The handler runs long after start() has returned, so it captures the reference and the
        // URL by value; captured by reference, they would dangle.
        given.setHandler([reference, url](const RecordedRequest &request) {
            return challengeOr(request, namingAnswer(reference, url, request));
        });
        other.setHandler([](const RecordedRequest &request) {
            return challengeOr(request, JobKinds::friendlyAnswer(request));
        });
        return true;
    }

    // Returns the outcome of the first job. The follow-ups' own outcomes are dropped, because what
    // counts is which requests they made. They are built from the results of f.job, which f keeps
    // alive meanwhile.
    JobKinds::Finished run(Reference reference)
    {
        JobKinds::Finished f = JobKinds::run(jobFor(reference,
            given.url(QStringLiteral("/"), QString::fromUtf8(user), QString::fromUtf8(password))));
        for (Errand *followUp : followUpsOf(reference, f.job.get())) {
            JobKinds::run(followUp);
        }
        return f;
    }

    // Needs a start() that succeeded, as the named server is null until then.
    QList<RecordedRequest> requestsToNamedUrl() const
    {
        QList<RecordedRequest> requests;
        for (const RecordedRequest &request : named->requests()) {
            if (isElsewhere(request)) {
                requests << request;
            }
        }
        return requests;
    }

    ScriptedServer given;
    ScriptedServer other;
    // Points at one of the two servers above, so it is valid just as long as this object.
    ScriptedServer *named = nullptr;
    // The named URL as Qt displays it, compared with the error text of a refused URL.
    QString shownUrl;
};

// Both data functions loop over this table, so a new Reference is tested once it is listed here.
// It also needs a case in namingAnswer() and jobFor(), and one in referenceAt() if it names a
// collection.
const QVector<QPair<const char *, Reference>> references = {
    {"listing href", Reference::ListingHref},
    {"sync href", Reference::SyncHref},
    {"multiget href", Reference::MultigetHref},
    {"collection href", Reference::CollectionHref},
    {"home set", Reference::HomeSet},
    {"principal", Reference::Principal},
    {"principal collection", Reference::PrincipalCollection},
    {"Location of a create", Reference::CreateLocation},
    {"Location of a modify", Reference::ModifyLocation},
    {"redirect of a create", Reference::CreateRedirect},
    {"redirect of a fetch", Reference::FetchRedirect},
};

} // namespace

// addColumn() and QFETCH need the enums as metatypes, and the macro must stand in the global
// namespace.
Q_DECLARE_METATYPE(Reference)
Q_DECLARE_METATYPE(Target)

class TestCredentialOrigins : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void credentialsFollowTheirOrigin_data();
    void credentialsFollowTheirOrigin();
    void plainUrlFromASecureAnswerFails_data();
    void plainUrlFromASecureAnswerFails();

private:
    TestCa m_ca;
};

// Runs before the first test. The transport defaults are shared by the whole process, so the jobs
// trust the test CA without being told; otherwise the rows with a TLS server could not connect.
void TestCredentialOrigins::initTestCase()
{
    QVERIFY2(m_ca.create(), qPrintable(m_ca.errorString()));
    Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
    settings.extraCaCertificatesFile = m_ca.caFile();
    Sluice::TransportSettings::setDefaults(settings);
}

void TestCredentialOrigins::cleanupTestCase()
{
    // Puts default-constructed settings back, so that the CA file is no longer referred to once
    // the tests are over.
    Sluice::TransportSettings::setDefaults(Sluice::TransportSettings());
}

void TestCredentialOrigins::credentialsFollowTheirOrigin_data()
{
    QTest::addColumn<Reference>("reference");
    QTest::addColumn<bool>("givenTls");
    QTest::addColumn<Target>("target");
    QTest::addColumn<bool>("credentials");
    struct Row
    {
        const char *name;
        bool givenTls;
        Target target;
        bool credentials;
    };
    // Seven rows for each of the eleven references make 77 cases, named like "home set, https,
    // same origin". The step from https to plain http is left to plainUrlFromASecureAnswerFails(),
    // as no request may be made there at all.
    const Row rows[] = {
        {"http, same origin", false, Target::SameOrigin, true},
        // Up to TLS on the same host, whatever the port.
        {"http, https on the same host", false, Target::HttpsOtherPort, true},
        {"http, https on another host", false, Target::HttpsOtherHost, false},
        {"http, http on another port", false, Target::HttpOtherPort, false},
        {"https, same origin", true, Target::SameOrigin, true},
        {"https, https on another port", true, Target::HttpsOtherPort, false},
        {"https, https on another host", true, Target::HttpsOtherHost, false},
    };
    for (const auto &reference : references) {
        for (const Row &row : rows) {
            QTest::addRow("%s, %s", reference.first, row.name)
                << reference.second << row.givenTls << row.target << row.credentials;
        }
    }
}

void TestCredentialOrigins::credentialsFollowTheirOrigin()
{
    QFETCH(Reference, reference);
    QFETCH(bool, givenTls);
    QFETCH(Target, target);
    QFETCH(bool, credentials);
    NamingServers servers;
    QVERIFY(servers.start(reference,
        givenTls ? ScriptedServer::Transport::Tls : ScriptedServer::Transport::Plain, target,
        m_ca));

    const JobKinds::Finished f = servers.run(reference);
    QCOMPARE(f.results, 1);
    const QList<RecordedRequest> requests = servers.requestsToNamedUrl();
    // Without this, a row that expects no credentials would pass when nothing was requested.
    QVERIFY2(!requests.isEmpty(), "the named URL was never requested");
    // The two kinds of row are judged differently. Where no login is due, a single Authorization
    // header fails the test, whatever it holds. Where one is due, one request with it is enough: a
    // first request without it, answered by the challenge, and a second with alice's login give
    // true.
    bool loggedIn = false;
    for (const RecordedRequest &request : requests) {
        loggedIn = loggedIn || ScriptedServer::basicAuthMatches(request, user, password);
        if (!credentials) {
            QVERIFY2(
                !request.hasHeader("Authorization"), request.header("Authorization").constData());
        }
    }
    QCOMPARE(loggedIn, credentials);
}

void TestCredentialOrigins::plainUrlFromASecureAnswerFails_data()
{
    QTest::addColumn<Reference>("reference");
    QTest::addColumn<int>("errorNumber");
    QTest::addColumn<int>("responseCode");
    for (const auto &reference : references) {
        // What a job that only reads reports: the general error, and no response code.
        int errorNumber = RequestProblem;
        int responseCode = 0;
        switch (reference.second) {
        case Reference::CreateLocation:
            errorNumber = ItemCreateFailed;
            // The server had already answered the write when its Location was refused, so that
            // status is kept; likewise the 204 of a modify.
            responseCode = 201;
            break;
        case Reference::CreateRedirect:
            // Refused by the transport, as the redirect of a fetch: no response code is kept.
            errorNumber = ItemCreateFailed;
            break;
        case Reference::ModifyLocation:
            errorNumber = ItemModifyFailed;
            responseCode = 204;
            break;
        default:
            break;
        }
        QTest::addRow("%s", reference.first) << reference.second << errorNumber << responseCode;
    }
}

void TestCredentialOrigins::plainUrlFromASecureAnswerFails()
{
    QFETCH(Reference, reference);
    QFETCH(int, errorNumber);
    QFETCH(int, responseCode);
    NamingServers servers;
    QVERIFY(servers.start(reference, ScriptedServer::Transport::Tls, Target::HttpOtherPort, m_ca));

    const JobKinds::Finished f = servers.run(reference);
    QCOMPARE(f.results, 1);
    auto *job = JobKinds::davJobOf(f.job.get());
    // Shows that the job did reach the TLS server, so that the silence of the second server means
    // a refusal and not a job that never began.
    QVERIFY(!servers.given.requests().isEmpty());
    // Stricter than withholding the login: the plain server must get no request at all, from the
    // job or from a follow-up. If it does, the message lists them.
    QVERIFY2(servers.other.requests().isEmpty(), qPrintable(targetsOf(servers.other.requests())));
    QCOMPARE(job->error(), errorNumber);
    QCOMPARE(job->latestResponseCode(), responseCode);
    // The cause is the same for a Location or an href as for an HTTP redirect, whatever error the
    // job itself gives.
    QCOMPARE(job->davError().jobErrorCode(), int(Sluice::InsecureRedirect));
    // The two redirects are refused by the transport and not by the job, so their error text is
    // not compared.
    if (reference != Reference::CreateRedirect && reference != Reference::FetchRedirect) {
        // The refused URL is what the message names.
        QCOMPARE(job->davError().internalErrorText(), servers.shownUrl);
    }
}

QTEST_GUILESS_MAIN(TestCredentialOrigins)
#include "tst_credentialorigins.moc"
