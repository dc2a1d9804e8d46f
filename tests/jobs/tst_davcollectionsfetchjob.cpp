/*
 * Checks how collections are discovered, using local servers that answer from a script. For a
 * CalDAV URL the job first looks up the home sets with Depth 0, then lists each with Depth 1, and
 * lists the configured URL itself when the lookup or the home sets fail; a GroupDAV URL is listed
 * directly. The request handlers tell these steps apart by the Depth header and the path. The
 * helpers build the XML answers, and discover() returns the finished job together with the signals
 * it emitted, so that a test can compare both. The last tests run several configured URLs through
 * the multi-fetch job and check how results and errors are merged.
 */
#include "davcollectionsfetchjob.h"
#include "davcollectionsmultifetchjob.h"
#include "davtestutil.h"
#include "scriptedserver.h"

#include <QSignalSpy>
#include <QTest>

#include <utility>

using namespace Ossel;
using namespace TestSupport;

namespace {

// The name serves twice: "alpha" gives the display name alpha and the ctag ctag-alpha. The
// resource type carries both the CalDAV and the GroupDAV marker, so one answer suits either
// protocol. No privileges are included unless extra brings them.
QByteArray calendarProps(const QByteArray &name, const QByteArray &extra = {})
{
    return "<d:resourcetype><d:collection/><c:calendar/><g:vevent-collection/></d:resourcetype>"
           "<d:displayname>"
        + name + "</d:displayname><cs:getctag>ctag-" + name
        + "</cs:getctag><c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
          "</c:supported-calendar-component-set>"
        + extra;
}

// The answer to the principal query at the request's own URL.
QByteArray homeSetAnswer(const RecordedRequest &request, const QByteArrayList &hrefs)
{
    // Several hrefs go into one property, the way a server announces more than one home set. The
    // response is filed under the path that was asked for, so it describes the requested resource.
    QByteArray prop = "<c:calendar-home-set>";
    for (const QByteArray &href : hrefs) {
        prop += "<d:href>" + href + "</d:href>";
    }
    prop += "</c:calendar-home-set>";
    return multistatusOf({responseOf(request.path(), prop)});
}

// The calendars a home set lists: the home itself (no calendar) and the named ones.
QByteArray listing(const QByteArray &home, const QByteArrayList &calendars)
{
    // The home's own entry comes first. It is a plain collection and so is not reported as a
    // calendar, but it cannot be dropped: a listing without it counts as a missing resource, as
    // vanishedCollection() shows.
    QByteArrayList responses {responseOf(home, "<d:resourcetype><d:collection/></d:resourcetype>")};
    for (const QByteArray &calendar : calendars) {
        // Searching from the second to last character skips a final slash. In "/cal/work" the
        // slash at index 4 is found and the name is "work"; "/cal/shared/" also gives index 4 and
        // the name "shared/", with its slash.
        responses.append(responseOf(calendar,
            calendarProps(calendar.mid(calendar.lastIndexOf('/', calendar.size() - 2) + 1))));
    }
    return multistatusOf(responses);
}

using Collections = Outcome<DavCollectionsFetchJob>;

QByteArrayList requestTargets(const QList<RecordedRequest> &requests)
{
    QByteArrayList targets;
    for (const RecordedRequest &request : requests) {
        targets.append(request.target);
    }
    return targets;
}

// What the job holds at the end and what it announced on the way can differ, so both are kept. The
// arguments of each signal are the protocol, the collection's URL and the configured URL, the URLs
// in a form for display.
struct Discovery
{
    Collections outcome;
    // This member name compiles only while Qt's lower-case keyword macros are switched off, since
    // signals would otherwise be replaced by an access specifier; the test class accordingly uses
    // Q_SLOTS.
    QList<QVariantList> signals;
};

Discovery discover(const DavUrl &url)
{
    auto *job = new DavCollectionsFetchJob(url);
    // The spy must exist before the job runs, as it records nothing emitted earlier.
    auto spy = std::make_unique<QSignalSpy>(job, &DavCollectionsFetchJob::collectionDiscovered);
    Discovery discovery;
    discovery.outcome = runJob(job);
    // A QSignalSpy is itself a list of argument lists, and this copies that part, so the recorded
    // signals outlive the spy.
    discovery.signals = *spy;
    return discovery;
}

} // namespace

class TestDavCollectionsFetchJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once before the first test. The protocol is an argument of the discovery signal, and
    // QSignalSpy can store it only if its type is known to the meta type system.
    void initTestCase() { qRegisterMetaType<Ossel::Protocol>(); }
    void groupDavListsConfiguredUrl();
    void homeSetsListed();
    void davUrlIsTheConfiguredUrl();
    void homeSetLookupFailsWithStatus();
    void homeSetLookupGetsNoAnswer();
    void failedHomeSetReplacedByConfiguredUrl_data();
    void failedHomeSetReplacedByConfiguredUrl();
    void redirectedFailureFallsBackOnce();
    void vanishedCollection_data();
    void vanishedCollection();
    void collectionProperties();
    void privilegesAskedInEveryDialect_data();
    void privilegesAskedInEveryDialect();
    void syncPropertiesAskedInEveryDialect_data();
    void syncPropertiesAskedInEveryDialect();
    void rootElement_data();
    void rootElement();
    void answersAfterAnErrorAreIgnored();
    void anonymousRoot_data();
    void anonymousRoot();
    void multiFetchEmpty();
    void multiFetchMerges();
    void multiFetchVanishedUrl();
};

// GroupDAV has no home set lookup, so the single request is already the Depth 1 listing. A folder
// without calendars in it is a success, not an error.
void TestDavCollectionsFetchJob::groupDavListsConfiguredUrl()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(multistatusOf(
        {responseOf("/groupdav/", "<d:resourcetype><d:collection/></d:resourcetype>")})));
    auto d = discover(DavUrl(server.url(QStringLiteral("/groupdav/")), GroupDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), 0);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.lastRequest().header("Depth"), QByteArray("1"));
    QCOMPARE(server.lastRequest().target, QByteArray("/groupdav/"));
}

void TestDavCollectionsFetchJob::homeSetsListed()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        // Lookup and listings alike are refused without the credentials, so the test also shows
        // that those of the configured URL are used for the home sets.
        if (!ScriptedServer::basicAuthMatches(request, "alice", "pw")) {
            return ScriptedReply::basicChallenge("dav");
        }
        // Depth 0 marks the home set lookup; the requests that get past this point are listings.
        if (request.header("Depth") == "0") {
            return ScriptedReply::multistatus(homeSetAnswer(request, {"/home-a/", "/home-b/"}));
        }
        // Both homes list the shared calendar; "/cal/work" comes without its slash.
        if (request.path() == "/home-a/") {
            return ScriptedReply::multistatus(listing("/home-a/", {"/cal/work", "/cal/shared/"}));
        }
        // The second home answers later, so the order of the collections is known.
        ScriptedReply later = ScriptedReply::multistatus(listing("/home-b/", {"/cal/shared/"}));
        later.delayMs = 300;
        return later;
    });
    const QUrl configured
        = server.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw"));
    auto d = discover(DavUrl(configured, CalDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), 0);
    const DavCollection::List collections = d.outcome.job->collections();
    // The homes list three entries between them, but the shared calendar appears in both. It must
    // be kept once and announced once, which leaves two.
    QCOMPARE(collections.size(), 2);
    QCOMPARE(d.signals.size(), 2);
    // The server wrote "/cal/work"; the job adds the final slash. The credentials of the
    // configured URL are carried over to the collection's URL, as the next checks show.
    QCOMPARE(collections.at(0).url().url().path(), QStringLiteral("/cal/work/"));
    QCOMPARE(collections.at(0).url().url().userName(), QStringLiteral("alice"));
    QCOMPARE(collections.at(0).url().url().password(), QStringLiteral("pw"));
    QCOMPARE(collections.at(0).displayName(), QStringLiteral("work"));
    QCOMPARE(collections.at(0).CTag(), QStringLiteral("ctag-work"));
    QCOMPARE(collections.at(0).contentTypes(), DavCollection::ContentTypes(DavCollection::VEvent));
    QCOMPARE(collections.at(1).url().url().path(), QStringLiteral("/cal/shared/"));
    // toDisplayString() removes the password but keeps a user name, so the expected text is built
    // from a URL without credentials. The signals must show neither.
    const QString configuredShown = server.url(QStringLiteral("/")).toDisplayString();
    for (const QVariantList &signal : d.signals) {
        QCOMPARE(signal.at(0).value<Ossel::Protocol>(), CalDav);
        QVERIFY(!signal.at(1).toString().contains(QStringLiteral("alice")));
        QCOMPARE(signal.at(2).toString(), configuredShown);
    }
    QCOMPARE(d.signals.at(0).at(1).toString(),
        server.url(QStringLiteral("/cal/work/")).toDisplayString());
}

void TestDavCollectionsFetchJob::davUrlIsTheConfiguredUrl()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        // The path is enough to tell the steps apart here, because the lookup goes to /dav/ and
        // the listing to /home/.
        return ScriptedReply::multistatus(request.path() == "/dav/"
                ? homeSetAnswer(request, {"/home/"})
                : listing("/home/", {"/home/work/"}));
    });
    const QUrl configured
        = server.url(QStringLiteral("/dav/"), QStringLiteral("alice"), QStringLiteral("pw"));
    auto *job = new DavCollectionsFetchJob(DavUrl(configured, CalDav));
    // Read once through a const job and once through a non-const one, both before it has started;
    // after the run the same URL is expected again.
    QCOMPARE(std::as_const(*job).davUrl().url(), configured);
    QCOMPARE(job->davUrl().protocol(), CalDav);

    // Neither the home set nor the collections found there take the configured URL's place.
    Collections outcome = runJob(job);
    QCOMPARE(outcome.job->error(), 0);
    // The configured URL is asked for the home set and then not listed, since the home set
    // answered.
    QCOMPARE(requestTargets(server.requests()), (QByteArrayList {"/dav/", "/home/"}));
    QCOMPARE(outcome.job->collections().size(), 1);
    QCOMPARE(outcome.job->davUrl().url(), configured);
    QCOMPARE(outcome.job->davUrl().protocol(), CalDav);
}

// An HTTP error on the lookup does not end the discovery: the second request lists the configured
// URL itself with Depth 1. The two replies are queued in that order.
void TestDavCollectionsFetchJob::homeSetLookupFailsWithStatus()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::withStatus(404));
    server.enqueue(ScriptedReply::multistatus(listing("/dav/", {"/dav/cal/"})));
    auto d = discover(DavUrl(server.url(QStringLiteral("/dav/")), CalDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), 0);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.lastRequest().target, QByteArray("/dav/"));
    QCOMPARE(server.lastRequest().header("Depth"), QByteArray("1"));
    QCOMPARE(d.outcome.job->collections().size(), 1);
}

// A connection closed without an answer is different from an error status. There is no point in
// listing the same URL, so the job ends with response code 0 and may be retried later.
void TestDavCollectionsFetchJob::homeSetLookupGetsNoAnswer()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply dropped;
    dropped.mode = ScriptedReply::Mode::CloseBeforeAnswer;
    server.setHandler([dropped](const RecordedRequest &) { return dropped; });
    auto d = discover(DavUrl(server.url(QStringLiteral("/")), CalDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), int(RequestProblem));
    QCOMPARE(d.outcome.job->latestResponseCode(), 0);
    QVERIFY(d.outcome.job->canRetryLater());
    QVERIFY(d.outcome.job->collections().isEmpty());
    // The number of requests is left open; what counts is that each is a lookup and none a Depth 1
    // listing.
    for (const RecordedRequest &request : server.requests()) {
        QCOMPARE(request.header("Depth"), QByteArray("0"));
    }
}

void TestDavCollectionsFetchJob::failedHomeSetReplacedByConfiguredUrl_data()
{
    // How a URL fails: with its status, or (Xandikos 0.2) with a 207 whose response for the
    // listed URL itself says 404.
    QTest::addColumn<bool>("missingIn207");
    // 207 means that the listing of the configured URL succeeds. Any other value is the response
    // code the job must end with, so the row that fails inside a 207 has to say 404, the status
    // written into that body.
    QTest::addColumn<int>("configuredStatus");
    QTest::newRow("configured URL answers") << false << 207;
    QTest::newRow("configured URL fails too") << false << 503;
    QTest::newRow("home sets missing in a 207, configured URL answers") << true << 207;
    QTest::newRow("home sets and configured URL missing in a 207") << true << 404;
}

void TestDavCollectionsFetchJob::failedHomeSetReplacedByConfiguredUrl()
{
    QFETCH(bool, missingIn207);
    QFETCH(int, configuredStatus);
    ScriptedServer server;
    QVERIFY(server.listen());
    const auto failure = [missingIn207](const RecordedRequest &request, int status) {
        if (!missingIn207) {
            return ScriptedReply::withStatus(status);
        }
        // The job has to recognise the listed URL in an awkward spelling: an absolute URL with
        // another port whose colons are encoded as %3A while the slashes stay. The path is what
        // remains to match.
        const QByteArray href = QUrl::toPercentEncoding(
            QStringLiteral("http://127.0.0.1:1") + QString::fromLatin1(request.path()), "/");
        return ScriptedReply::multistatus(multistatusOf({"<d:response><d:href>" + href
            + "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>"}));
    };
    server.setHandler([configuredStatus, failure](const RecordedRequest &request) {
        if (request.header("Depth") == "0") {
            return ScriptedReply::multistatus(homeSetAnswer(request, {"/h1/", "/h2/"}));
        }
        // Both home sets fail here, with a 500 or with a 404 inside a 207, depending on the row.
        if (request.path() != "/start/") {
            return failure(request, 500);
        }
        return configuredStatus == 207
            ? ScriptedReply::multistatus(listing("/start/", {"/start/cal/"}))
            : failure(request, configuredStatus);
    });
    auto d = discover(DavUrl(server.url(QStringLiteral("/start/")), CalDav));
    QCOMPARE(d.outcome.results, 1);
    // Both home sets fail, and the configured URL stands in for them once.
    int configuredRequests = 0;
    for (const RecordedRequest &request : server.requests()) {
        // The comparison adds 0 or 1. The Depth has to be checked as well, because the home set
        // lookup also goes to /start/.
        configuredRequests += request.path() == "/start/" && request.header("Depth") == "1";
    }
    QCOMPARE(configuredRequests, 1);
    if (configuredStatus == 207) {
        QCOMPARE(d.outcome.job->error(), 0);
        QCOMPARE(d.outcome.job->collections().size(), 1);
    } else {
        QCOMPARE(d.outcome.job->error(), int(RequestProblem));
        QCOMPARE(d.outcome.job->latestResponseCode(), configuredStatus);
        QCOMPARE(d.outcome.job->canRetryLater(), configuredStatus == 503);
        QCOMPARE(d.outcome.job->collections().size(), 0);
    }
}

void TestDavCollectionsFetchJob::redirectedFailureFallsBackOnce()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // Both listings, of /home/ and of the configured /start/, are redirected to the same failing
    // URL, so the address that finally fails says nothing about which of them was asked for.
    server.setHandler([](const RecordedRequest &request) {
        if (request.header("Depth") == "0") {
            return ScriptedReply::multistatus(homeSetAnswer(request, {"/home/"}));
        }
        if (request.path() == "/gone/") {
            return ScriptedReply::withStatus(500);
        }
        return ScriptedReply::redirect(301, "/gone/");
    });
    auto d = discover(DavUrl(server.url(QStringLiteral("/start/")), CalDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), int(RequestProblem));
    QCOMPARE(d.outcome.job->latestResponseCode(), 500);
    QCOMPARE(server.requests().size(), 5);
}

void TestDavCollectionsFetchJob::vanishedCollection_data()
{
    // A Depth 1 answer must hold a response for the listed URL itself (RFC 4918 §9.1); one
    // without it fails as a 404 would. Where a home set fails so, the configured URL stands in.
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QByteArray>("homeListing"); // the answer at /home/; CalDAV only
    QTest::addColumn<QByteArray>("configuredListing"); // the answer at /start/
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("found");
    // The root is well formed and in the right namespace, so parsing succeeds; what it lacks is a
    // response for the listed URL.
    const QByteArray empty = "<multistatus xmlns=\"DAV:\"/>";
    const QByteArray folder = "<d:resourcetype><d:collection/></d:resourcetype>";
    const auto calendar = [](const QByteArray &href) {
        // The name is taken from the first "cal" onwards: "/start/cal/" gives "cal/".
        return responseOf(href, calendarProps(href.mid(href.indexOf("cal"))));
    };
    const QStringList none;
    const QStringList inStart {QStringLiteral("/start/cal/")};
    QTest::newRow("GroupDAV URL: empty multistatus")
        << GroupDav << QByteArray() << empty << int(RequestProblem) << none;
    // A member in the answer does not make up for the missing entry of the URL itself: the job
    // fails, and the calendar it did see is not reported.
    QTest::newRow("GroupDAV URL: its members without it")
        << GroupDav << QByteArray() << multistatusOf({calendar("/start/cal/")})
        << int(RequestProblem) << none;
    QTest::newRow("home set empty, configured URL lists")
        << CalDav << empty << listing("/start/", {"/start/cal/"}) << 0 << inStart;
    // The home set's calendar is discarded along with the failed listing, so the result holds just
    // the one from the configured URL.
    QTest::newRow("home set lists members only, configured URL lists")
        << CalDav << multistatusOf({calendar("/home/cal/")}) << listing("/start/", {"/start/cal/"})
        << 0 << inStart;
    QTest::newRow("home set and configured URL empty")
        << CalDav << empty << empty << int(RequestProblem) << none;
    // The listed URL itself, named as servers do.
    for (const QByteArray &self : {QByteArray("http://dav.example/start/"), QByteArray("/start"),
             QByteArray("%2Fstart%2F"), QByteArray("/st%61rt/")}) {
        // The four spellings name another host, leave out the final slash, encode the slashes, or
        // encode the letter a as %61. Each must be recognised as /start/; otherwise the row would
        // end with a 404 instead of finding the calendar.
        QTest::addRow("named as %s", self.constData())
            << GroupDav << QByteArray()
            << multistatusOf({responseOf(self, folder), calendar("/start/cal/")}) << 0 << inStart;
    }
}

void TestDavCollectionsFetchJob::vanishedCollection()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QByteArray, homeListing);
    QFETCH(QByteArray, configuredListing);
    QFETCH(int, error);
    QFETCH(QStringList, found);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The handler refers to the fetched columns instead of copying them. They are declared before
    // the server and so outlive it.
    server.setHandler([&](const RecordedRequest &request) {
        // GroupDAV rows skip this lookup and never reach /home/, which is why they leave that
        // listing empty.
        if (request.header("Depth") == "0") {
            return ScriptedReply::multistatus(homeSetAnswer(request, {"/home/"}));
        }
        return ScriptedReply::multistatus(
            request.path() == "/home/" ? homeListing : configuredListing);
    });
    auto d = discover(DavUrl(server.url(QStringLiteral("/start/")), protocol));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), error);
    QStringList paths;
    for (const DavCollection &collection : d.outcome.job->collections()) {
        paths.append(collection.url().url().path());
    }
    QCOMPARE(paths, found);
    if (error) {
        // The server answered 207, but the job reports the missing entry as a 404, with the text
        // that goes with it and no retry.
        QCOMPARE(d.outcome.job->latestResponseCode(), 404);
        QVERIFY(!d.outcome.job->canRetryLater());
        QCOMPARE(d.outcome.job->errorText(),
            QStringLiteral("There was a problem with the request.\nResource not found (404)."));
        QVERIFY(d.signals.isEmpty());
    }
}

void TestDavCollectionsFetchJob::collectionProperties()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // A user who may read and change content, but has no other right. It is attached to the last
    // collection alone, to contrast with those that report no privileges.
    const QByteArray privileges
        = "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege>"
          "<d:privilege><d:write-content/></d:privilege></d:current-user-privilege-set>";
    // Failing the lookup makes the job list /g/ itself, so the one listing below supplies all
    // three collections.
    server.enqueue(ScriptedReply::withStatus(404));
    server.enqueue(ScriptedReply::multistatus(multistatusOf({
        responseOf("/g/", "<d:resourcetype><d:collection/></d:resourcetype>"),
        responseOf("/g/alpha/",
            calendarProps("alpha", "<ic:calendar-color>#FF000080</ic:calendar-color>")),
        responseOf("/g/opaque/",
            calendarProps("opaque", "<ic:calendar-color>#FF0000</ic:calendar-color>")),
        responseOf("/g/wrong/",
            calendarProps(
                "wrong", "<ic:calendar-color>not a colour</ic:calendar-color>" + privileges)),
    })));
    auto cal = discover(DavUrl(server.url(QStringLiteral("/g/")), CalDav));
    const DavCollection::List collections = cal.outcome.job->collections();
    QCOMPARE(collections.size(), 3);
    // The eight-digit colour has its alpha at the end: FF0000 is red and 80 the alpha. QColor
    // reads eight digits with the alpha first and would see an opaque dark blue here.
    QCOMPARE(collections.at(0).color(), QColor(255, 0, 0, 0x80));
    QCOMPARE(collections.at(1).color(), QColor(255, 0, 0));
    QCOMPARE(collections.at(1).color().alpha(), 255);
    // A colour that cannot be read leaves the colour invalid, but the collection is still listed.
    QVERIFY(!collections.at(2).color().isValid());
    // Without a privilege property nothing is restricted, so the collection counts as having all
    // privileges. Where the property is present, just the privileges it names are granted.
    QCOMPARE(collections.at(0).privileges(), Privileges(All));
    QCOMPARE(collections.at(2).privileges(), Read | WriteContent);
}

void TestDavCollectionsFetchJob::privilegesAskedInEveryDialect_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QByteArray>("resourceType");
    // False stands for a server that returns the property as unknown, which must be read as all
    // privileges, not as none.
    QTest::addColumn<bool>("serverKnowsPrivileges");
    QTest::addColumn<int>("privileges");
    const QByteArray calendar = "<d:collection/><c:calendar/>";
    const QByteArray addressBook = "<d:collection/><card:addressbook/>";
    const QByteArray folder = "<d:collection/><g:vcard-collection/>";
    QTest::newRow("caldav, read only") << CalDav << calendar << true << int(Read);
    QTest::newRow("carddav, read only") << CardDav << addressBook << true << int(Read);
    QTest::newRow("groupdav, read only") << GroupDav << folder << true << int(Read);
    QTest::newRow("carddav, no such property") << CardDav << addressBook << false << int(All);
    QTest::newRow("groupdav, no such property") << GroupDav << folder << false << int(All);
}

void TestDavCollectionsFetchJob::privilegesAskedInEveryDialect()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QByteArray, resourceType);
    QFETCH(bool, serverKnowsPrivileges);
    QFETCH(int, privileges);
    ScriptedServer server;
    QVERIFY(server.listen());
    // As servers do: only the properties asked for come back, and those it does not know as
    // a 404 propstat.
    server.setHandler([&](const RecordedRequest &request) {
        if (request.header("Depth") == "0") {
            // No home set is offered, so CalDAV and CardDAV also end up listing the configured
            // URL, as GroupDAV does from the start.
            return ScriptedReply::withStatus(404);
        }
        const QByteArray props = "<d:resourcetype>" + resourceType
            + "</d:resourcetype><d:displayname>Shared</d:displayname>";
        const QByteArray privilegeSet = "<d:current-user-privilege-set><d:privilege><d:read/>"
                                        "</d:privilege></d:current-user-privilege-set>";
        // The answer depends on the request body. If a dialect stopped asking for the property, it
        // would be in neither part, the job would assume all privileges, and the read-only row of
        // that dialect would fail.
        const bool asked = request.body.contains("current-user-privilege-set");
        QByteArray known = props;
        QByteArray unknown;
        if (asked && serverKnowsPrivileges) {
            known += privilegeSet;
        } else if (asked) {
            unknown = "<d:current-user-privilege-set/>";
        }
        return ScriptedReply::multistatus(multistatusOf(
            {responseOf("/shared/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                responseOf("/shared/book/", known, unknown)}));
    });
    auto d = discover(DavUrl(server.url(QStringLiteral("/shared/")), protocol));
    QCOMPARE(d.outcome.job->error(), 0);
    const DavCollection::List collections = d.outcome.job->collections();
    QCOMPARE(collections.size(), 1);
    QCOMPARE(collections.first().privileges(), Privileges(privileges));
}

void TestDavCollectionsFetchJob::syncPropertiesAskedInEveryDialect_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QByteArray>("resourceType");
    QTest::addColumn<QByteArray>("reports"); // empty: the server knows no such property
    QTest::addColumn<bool>("syncCollection");
    const QByteArray calendar = "<d:collection/><c:calendar/>";
    const QByteArray addressBook = "<d:collection/><card:addressbook/>";
    const QByteArray folder = "<d:collection/><g:vcard-collection/>";
    // The wanted report is second, so a match on the first entry alone would not find it.
    const QByteArray withSync
        = "<d:supported-report><d:report><d:expand-property/></d:report></d:supported-report>"
          "<d:supported-report><d:report><d:sync-collection/></d:report></d:supported-report>";
    // SabreDAV 1.8 lists its reports, sync-collection not among them.
    const QByteArray withoutSync
        = "<d:supported-report><d:report><c:calendar-multiget/></d:report></d:supported-report>";
    QTest::newRow("caldav, offered") << CalDav << calendar << withSync << true;
    QTest::newRow("carddav, offered") << CardDav << addressBook << withSync << true;
    QTest::newRow("groupdav, offered") << GroupDav << folder << withSync << true;
    // Xandikos names the report without the report element around it.
    QTest::newRow("caldav, report element left out")
        << CalDav << calendar
        << QByteArray("<d:supported-report><c:calendar-query/></d:supported-report>"
                      "<d:supported-report><d:sync-collection/></d:supported-report>")
        << true;
    // A server that lists its reports without this one must be taken at its word. The next row
    // covers a server that does not know the property; both mean no support.
    QTest::newRow("caldav, not among the reports") << CalDav << calendar << withoutSync << false;
    QTest::newRow("carddav, no such property") << CardDav << addressBook << QByteArray() << false;
}

void TestDavCollectionsFetchJob::syncPropertiesAskedInEveryDialect()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QByteArray, resourceType);
    QFETCH(QByteArray, reports);
    QFETCH(bool, syncCollection);
    ScriptedServer server;
    QVERIFY(server.listen());
    // As servers do: only the properties asked for come back.
    server.setHandler([&](const RecordedRequest &request) {
        if (request.header("Depth") == "0") {
            return ScriptedReply::withStatus(404);
        }
        QByteArray known = "<d:resourcetype>" + resourceType + "</d:resourcetype>";
        QByteArray unknown;
        // The token is returned just when the request names it, so a dialect that left it out
        // would yield an empty token and fail the check below.
        if (request.body.contains("sync-token")) {
            known += "<d:sync-token>http://dav.example/sync/3</d:sync-token>";
        }
        if (request.body.contains("supported-report-set")) {
            if (reports.isEmpty()) {
                unknown = "<d:supported-report-set/>";
            } else {
                known += "<d:supported-report-set>" + reports + "</d:supported-report-set>";
            }
        }
        return ScriptedReply::multistatus(multistatusOf(
            {responseOf("/shared/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                responseOf("/shared/book/", known, unknown)}));
    });
    auto d = discover(DavUrl(server.url(QStringLiteral("/shared/")), protocol));
    QCOMPARE(d.outcome.job->error(), 0);
    const DavCollection::List collections = d.outcome.job->collections();
    QCOMPARE(collections.size(), 1);
    // The token is expected in each row, also where the report is not offered: having a token and
    // supporting sync-collection are separate facts, and one must not be derived from the other.
    QCOMPARE(collections.first().syncToken(), QStringLiteral("http://dav.example/sync/3"));
    QCOMPARE(collections.first().supportsSyncCollection(), syncCollection);
}

void TestDavCollectionsFetchJob::rootElement_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    // The root is accepted in mixed case and with a prefix of the server's choosing. Its response
    // names the listed URL "/" and so satisfies the listing without any properties.
    QTest::newRow("MultiStatus") << QByteArray("<D:MultiStatus xmlns:D=\"DAV:\"><D:response>"
                                               "<D:href>/</D:href></D:response></D:MultiStatus>")
                                 << 0;
    // An empty body, plain text and a foreign root element all end in the same error.
    QTest::newRow("empty") << QByteArray() << int(CollectionFetchFailed);
    QTest::newRow("not XML") << QByteArray("calendars: none") << int(CollectionFetchFailed);
    QTest::newRow("other root") << QByteArray("<error xmlns=\"DAV:\"/>")
                                << int(CollectionFetchFailed);
}

void TestDavCollectionsFetchJob::rootElement()
{
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    ScriptedServer server;
    QVERIFY(server.listen());
    // With GroupDAV the first request is the listing, so the body under test is read as a listing
    // and not as a home set lookup.
    server.enqueue(ScriptedReply::multistatus(body));
    auto d = discover(DavUrl(server.url(QStringLiteral("/")), GroupDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), error);
    if (error) {
        QCOMPARE(d.outcome.job->errorText(), QStringLiteral("Invalid responses from backend"));
        // The HTTP exchange itself succeeded with 207. The fault is in the body, so no response
        // code is reported.
        QCOMPARE(d.outcome.job->latestResponseCode(), 0);
    }
}

void TestDavCollectionsFetchJob::answersAfterAnErrorAreIgnored()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        if (request.header("Depth") == "0") {
            return ScriptedReply::multistatus(homeSetAnswer(request, {"/bad/", "/good/"}));
        }
        if (request.path() == "/bad/") {
            // Unlike an error status, a listing that cannot be parsed ends the whole job instead
            // of bringing in the configured URL.
            return ScriptedReply::multistatus("garbage");
        }
        ScriptedReply late = ScriptedReply::multistatus(listing("/good/", {"/good/cal/"}));
        // The delay puts the valid listing behind the failure. By then the job has its error, so
        // the calendar must be neither stored nor announced, and no second result may follow.
        late.delayMs = 300;
        return late;
    });
    auto d = discover(DavUrl(server.url(QStringLiteral("/")), CalDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), int(CollectionFetchFailed));
    QVERIFY(d.outcome.job->collections().isEmpty());
    QVERIFY(d.signals.isEmpty());
}

void TestDavCollectionsFetchJob::anonymousRoot_data()
{
    // A server that lets anyone read its root says who it sees (RFC 5397); a Digest login,
    // once its origin asked for Digest, waits for a challenge that such a root never sends.
    QTest::addColumn<bool>("login");
    QTest::addColumn<bool>("publicCalendar"); // the root lists a calendar to anyone
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("found");
    // The root can be read but shows no calendar and names no user. An empty list would look like
    // an account without calendars, so the job reports that it is not logged in.
    QTest::newRow("no login, nothing public")
        << false << false << int(Unauthenticated) << QStringList();
    // Being anonymous is no error as long as something was found.
    QTest::newRow("no login, a public calendar")
        << false << true << 0 << QStringList {QStringLiteral("/public/")};
    // The first answer is the anonymous one although the URL has credentials. The expected
    // calendar is in alice's home, so the job has to ask again and get through as alice.
    QTest::newRow("login held back, asked again")
        << true << false << 0 << QStringList {QStringLiteral("/cal/alice/work/")};
}

void TestDavCollectionsFetchJob::anonymousRoot()
{
    QFETCH(bool, login);
    QFETCH(bool, publicCalendar);
    QFETCH(int, error);
    QFETCH(QStringList, found);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([publicCalendar](const RecordedRequest &request) {
        const QByteArray path = request.path();
        const bool alice = ScriptedServer::digestAuthMatches(request, "alice", "pw", "dav");
        // The root is open to a request without credentials, but one with an Authorization header
        // that does not match is challenged, as is any anonymous request for another path.
        if (!alice && (path != "/" || request.hasHeader("Authorization"))) {
            return ScriptedReply::digestChallenge("dav", "nonce-1");
        }
        if (request.header("Depth") == "0") {
            // The home set is named to alice alone. An anonymous lookup succeeds as well but
            // yields no home set, so the listing then goes to the root.
            const QByteArray who = alice
                ? "<d:current-user-principal><d:href>/p/alice/</d:href></d:current-user-principal>"
                  "<c:calendar-home-set><d:href>/cal/alice/</d:href></c:calendar-home-set>"
                : "<d:current-user-principal><d:unauthenticated/></d:current-user-principal>";
            return ScriptedReply::multistatus(multistatusOf({responseOf(path, who)}));
        }
        if (path == "/cal/alice/") {
            return ScriptedReply::multistatus(listing("/cal/alice/", {"/cal/alice/work/"}));
        }
        return ScriptedReply::multistatus(
            listing("/", publicCalendar ? QByteArrayList {"/public/"} : QByteArrayList {}));
    });
    if (login) {
        // Another request of this process logged in with Digest before.
        auto before = discover(DavUrl(server.url(QStringLiteral("/cal/alice/"),
                                          QStringLiteral("alice"), QStringLiteral("pw")),
            CalDav));
        // If this login failed, the situation the row is meant to test would not exist.
        QCOMPARE(before.outcome.job->error(), 0);
    }
    const QUrl root = login
        ? server.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw"))
        : server.url(QStringLiteral("/"));
    auto d = discover(DavUrl(root, CalDav));
    QCOMPARE(d.outcome.results, 1);
    QCOMPARE(d.outcome.job->error(), error);
    QStringList paths;
    for (const DavCollection &collection : d.outcome.job->collections()) {
        paths.append(collection.url().url().path());
    }
    // Checked in the failing row as well, where the list has to be empty.
    QCOMPARE(paths, found);
    if (error) {
        QCOMPARE(d.outcome.job->errorText(),
            QStringLiteral("The server treats the request as coming from a user who is not "
                           "logged in, so it shows no collections. It needs a user name and "
                           "password, or it did not accept those given."));
        QCOMPARE(d.outcome.job->davError().errorNumber(), Unauthenticated);
        QVERIFY(!d.outcome.job->canRetryLater());
    }
}

// Without URLs there is no sub-job whose end could finish the job, yet it must still deliver its
// one result, without an error.
void TestDavCollectionsFetchJob::multiFetchEmpty()
{
    auto outcome = runJob(new DavCollectionsMultiFetchJob({}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QVERIFY(outcome.job->collections().isEmpty());
}

void TestDavCollectionsFetchJob::multiFetchMerges()
{
    // One server per configured URL, so no answer waits behind another on a shared connection.
    ScriptedServer servers[4];
    const auto handler = [](const RecordedRequest &request) {
        ScriptedReply reply;
        if (request.path() == "/fails-first/") {
            reply = ScriptedReply::withStatus(403);
            reply.delayMs = 50;
        } else if (request.path() == "/fails-later/" && request.header("Depth") == "0") {
            // This URL fails late and only in part: /fl-1/ lists a calendar, /fl-2/ returns 500,
            // and the configured URL, asked in its place, also returns 500. The calendar is
            // announced before the sub-job as a whole fails.
            reply = ScriptedReply::multistatus(homeSetAnswer(request, {"/fl-1/", "/fl-2/"}));
        } else if (request.path() == "/fl-1/") {
            reply = ScriptedReply::multistatus(listing("/fl-1/", {"/fl-1/cal/"}));
        } else if (request.path() == "/fl-2/") {
            reply = ScriptedReply::withStatus(500);
        } else if (request.path() == "/fails-later/") {
            reply = ScriptedReply::withStatus(500);
            reply.delayMs = 900;
        } else if (request.path() == "/slow/") {
            reply = ScriptedReply::multistatus(listing("/slow/", {"/shared/", "/slow/b/"}));
            reply.delayMs = 600;
        } else {
            // The remaining path is /fast/. It lists the same /shared/ path as /slow/, but on a
            // server of its own.
            reply = ScriptedReply::multistatus(listing("/fast/", {"/shared/"}));
            reply.delayMs = 200;
        }
        return reply;
    };
    for (ScriptedServer &server : servers) {
        QVERIFY(server.listen());
        server.setHandler(handler);
    }
    // The URLs are given in a different order from the one in which they finish, so the merged
    // list shows which of the two it follows.
    const QVector<DavUrl> urls {DavUrl(servers[0].url(QStringLiteral("/slow/")), GroupDav),
        DavUrl(servers[1].url(QStringLiteral("/fails-later/")), CalDav),
        DavUrl(servers[2].url(QStringLiteral("/fast/")), GroupDav),
        DavUrl(servers[3].url(QStringLiteral("/fails-first/")), GroupDav)};
    auto *job = new DavCollectionsMultiFetchJob(urls);
    QSignalSpy spy(job, &DavCollectionsMultiFetchJob::collectionDiscovered);
    auto outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    // Two sub-jobs fail. The first error to arrive, the 403, is kept; the later 500 does not
    // replace it, and neither stops the others from delivering.
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->errorText(),
        QStringLiteral("There was a problem with the request.\nAccess forbidden (403)."));
    // Finishing order: fast, then slow; the shared calendar is listed by both.
    QStringList paths;
    for (const DavCollection &collection : outcome.job->collections()) {
        paths.append(collection.url().url().path());
    }
    QCOMPARE(paths,
        (QStringList {
            QStringLiteral("/shared/"), QStringLiteral("/shared/"), QStringLiteral("/slow/b/")}));
    // The calendar of the sub-job that failed later was announced, yet is not listed.
    QCOMPARE(spy.count(), 4);
    // The third argument is the configured URL, not the home set in which the calendar was found:
    // the one from /fl-1/ counts for /fails-later/. With one for /fast/ and two for /slow/ that
    // makes the four signals.
    QStringList origins;
    for (const QVariantList &signal : spy) {
        origins.append(QUrl(signal.at(2).toString()).path());
    }
    QCOMPARE(origins.count(QStringLiteral("/fails-later/")), 1);
    QCOMPARE(origins.count(QStringLiteral("/fast/")), 1);
    QCOMPARE(origins.count(QStringLiteral("/slow/")), 2);
}

void TestDavCollectionsFetchJob::multiFetchVanishedUrl()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        if (request.path() == "/gone/") {
            // A 207 without an entry for the URL itself is treated as a 404 here too, and that
            // error passes through the multi-fetch job with its text unchanged.
            return ScriptedReply::multistatus("<multistatus xmlns=\"DAV:\"/>");
        }
        return ScriptedReply::multistatus(listing("/here/", {"/here/cal/"}));
    });
    auto outcome = runJob(
        new DavCollectionsMultiFetchJob({DavUrl(server.url(QStringLiteral("/here/")), GroupDav),
            DavUrl(server.url(QStringLiteral("/gone/")), GroupDav)}));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->errorText(),
        QStringLiteral("There was a problem with the request.\nResource not found (404)."));
    // The error and the collections stand side by side: the URL that did answer keeps its
    // calendar, so a caller that sees an error can still find results here.
    QCOMPARE(outcome.job->collections().size(), 1);
    QCOMPARE(outcome.job->collections().first().url().url().path(), QStringLiteral("/here/cal/"));
}

QTEST_GUILESS_MAIN(TestDavCollectionsFetchJob)
#include "tst_davcollectionsfetchjob.moc"
