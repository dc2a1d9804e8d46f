/*
 * Runs DavCollectionFetchJob against a local scripted server and checks what it asks for, which
 * response it takes as the collection's own, and what it makes of the properties. Helpers at the
 * top build multistatus bodies for the three dialects; the data methods place these or smaller
 * ones in rows, and the matching test queues the row's answer, runs the job and compares the
 * collection or the error. Each test has a server of its own, which must listen before a URL is
 * taken from it, and queue its reply or set its handler before the job runs.
 */
#include "davcollectionfetchjob.h"
#include "davtestutil.h"
#include "davxml.h"
#include "davxmlhelpers.h"
#include "scriptedserver.h"

#include <QDomDocument>
#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Fetched = Outcome<DavCollectionFetchJob>;

// Runs the job with its default settings, so it asks for the full set of properties. A test that
// needs another setting has to build the job itself, as resourceTypeOnly() does, because the
// setting must be made before the run.
Fetched fetch(const QUrl &url, Protocol protocol)
{
    return runJob(new DavCollectionFetchJob(DavUrl(url, protocol)));
}

// Shared by the CalDAV and CardDAV answers, and read back as Read | WriteContent. It is a bare
// fragment: the prefixes get their meaning from the document it is put into.
const QByteArray privilegesReadWrite
    = "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege>"
      "<d:privilege><d:write-content/></d:privilege></d:current-user-privilege-set>";

// What servers answer for a collection: every property asked for, the missing ones in a 404
// propstat.
QByteArray calendarAnswer()
{
    // Several values test how text is read. The color has its alpha last, so #3366FF80 must become
    // red 0x33, green 0x66, blue 0xff, alpha 0x80, whereas QColor's own string form puts alpha
    // first. The sync token is wrapped in line breaks that must be trimmed, while the quotes
    // around the CTag belong to it and must stay.
    return multistatusOf({responseOf("/dav/cal/",
        "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
        "<d:displayname>Work</d:displayname><cs:getctag>\"ctag-1\"</cs:getctag>"
        "<ic:calendar-color>#3366FF80</ic:calendar-color>"
        "<c:supported-calendar-component-set><c:comp name=\"VEVENT\"/><c:comp name=\"VTODO\"/>"
        "</c:supported-calendar-component-set>"
            + privilegesReadWrite
            + "<d:sync-token>\n  http://dav.example/ns/sync/42\n</d:sync-token>"
              "<d:supported-report-set><d:supported-report><d:report><c:calendar-multiget/>"
              "</d:report></d:supported-report><d:supported-report><d:report>"
              "<d:sync-collection/></d:report></d:supported-report></d:supported-report-set>",
        "<card:addressbook-description/>")});
}

QByteArray addressBookAnswer()
{
    // The path is the same as in the calendar answer because dialects() requests that one path for
    // every row. The CTag has no quotes here, so a reader that insisted on them would fail.
    return multistatusOf({responseOf("/dav/cal/",
        "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
        "<d:displayname>People</d:displayname><cs:getctag>c-7</cs:getctag>"
        "<d:sync-token>data:,7</d:sync-token>"
        // A report of that name in another namespace is no sync-collection.
        "<d:supported-report-set><d:supported-report><d:report><card:addressbook-multiget/>"
        "</d:report></d:supported-report><d:supported-report><d:report><g:sync-collection/>"
        "</d:report></d:supported-report></d:supported-report-set>"
            + privilegesReadWrite,
        "<ic:calendar-color/><c:supported-calendar-component-set/>")});
}

QByteArray groupDavAnswer()
{
    // Reports CTag, sync token and privileges missing and says nothing of the color or the
    // component set. The kind of item must therefore come from the resource type alone:
    // vtodo-collection gives VTodo.
    return multistatusOf({responseOf("/dav/cal/",
        "<d:resourcetype><d:collection/><g:vtodo-collection/></d:resourcetype>"
        "<d:displayname>Tasks</d:displayname>",
        "<cs:getctag/><d:sync-token/><d:current-user-privilege-set/>")});
}

// A calendar with no component set beside it, for tests where the type matters and the kinds of
// item do not, or where the set is meant to be missing.
const QByteArray resourceTypeCalendar
    = "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>";

} // namespace

class TestDavCollectionFetchJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void dialects_data();
    void dialects();
    void missingProperties();
    void dialectFromResourceType_data();
    void dialectFromResourceType();
    void resourceTypeOnly();
    void ownResponseFound_data();
    void ownResponseFound();
    void redirectedCollection();
    void failures_data();
    void failures();
};

void TestDavCollectionFetchJob::dialects_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ctag");
    QTest::addColumn<QColor>("color");
    QTest::addColumn<int>("contentTypes");
    QTest::addColumn<int>("privileges");
    QTest::addColumn<QString>("syncToken");
    QTest::addColumn<bool>("syncCollection");
    // Flags travel through the table as plain ints, so the test converts what the collection
    // returns before comparing.
    const int readWrite = int(Read | WriteContent);
    QTest::newRow("CalDAV") << CalDav << calendarAnswer() << QStringLiteral("Work")
                            << QStringLiteral("\"ctag-1\"") << QColor(0x33, 0x66, 0xff, 0x80)
                            << int(DavCollection::VEvent | DavCollection::VTodo) << readWrite
                            << QStringLiteral("http://dav.example/ns/sync/42") << true;
    // Sync support is false although the answer lists a report named sync-collection, since that
    // element is not in the DAV: namespace.
    QTest::newRow("CardDAV") << CardDav << addressBookAnswer() << QStringLiteral("People")
                             << QStringLiteral("c-7") << QColor() << int(DavCollection::VCard)
                             << readWrite << QStringLiteral("data:,7") << false;
    // No privileges were reported, and that reads as All, not as none: a server that doesn't tell
    // must not make the collection look read-only.
    QTest::newRow("GroupDAV") << GroupDav << groupDavAnswer() << QStringLiteral("Tasks")
                              << QString() << QColor() << int(DavCollection::VTodo) << int(All)
                              << QString() << false;
}

void TestDavCollectionFetchJob::dialects()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QByteArray, answer);
    QFETCH(QString, name);
    QFETCH(QString, ctag);
    QFETCH(QColor, color);
    QFETCH(int, contentTypes);
    QFETCH(int, privileges);
    QFETCH(QString, syncToken);
    QFETCH(bool, syncCollection);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(answer));
    Fetched f = fetch(
        server.url(QStringLiteral("/dav/cal/"), QStringLiteral("alice"), QStringLiteral("pw")),
        protocol);
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), 0);
    QVERIFY(f.job->errorText().isEmpty());

    // One request has to be enough: the properties all come from a single PROPFIND, and only one
    // reply is queued.
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("PROPFIND"));
    QCOMPARE(request.target, QByteArray("/dav/cal/"));
    // Depth 0 asks about the collection itself and not its members, which could be many.
    QCOMPARE(request.header("Depth"), QByteArray("0"));
    // Whatever the dialect, the request asks for what every dialect reads.
    const QStringList asked = requestedProperties(request.body);
    // Each name is written as namespace, bar, local name. Counting exactly one catches a property
    // asked for twice as well as one left out, and the second argument names the culprit when the
    // check fails.
    for (const char *property : {"DAV:|resourcetype", "DAV:|displayname",
             "http://calendarserver.org/ns/|getctag", "http://apple.com/ns/ical/|calendar-color",
             "urn:ietf:params:xml:ns:caldav|supported-calendar-component-set",
             "DAV:|current-user-privilege-set", "DAV:|sync-token", "DAV:|supported-report-set"}) {
        QVERIFY2(asked.count(QLatin1String(property)) == 1, property);
    }

    const DavCollection collection = f.job->collection();
    QCOMPARE(collection.url().protocol(), protocol);
    // The answer's href holds only a path, so the host, port and login must be carried over from
    // the URL that was asked.
    QCOMPARE(collection.url().url(),
        server.url(QStringLiteral("/dav/cal/"), QStringLiteral("alice"), QStringLiteral("pw")));
    QCOMPARE(collection.displayName(), name);
    QCOMPARE(collection.CTag(), ctag);
    QCOMPARE(collection.color(), color);
    QCOMPARE(int(collection.contentTypes()), contentTypes);
    QCOMPARE(int(collection.privileges()), privileges);
    QCOMPARE(collection.syncToken(), syncToken);
    QCOMPARE(collection.supportsSyncCollection(), syncCollection);
    QCOMPARE(f.job->davUrl().url().path(), QStringLiteral("/dav/cal/"));
}

void TestDavCollectionFetchJob::missingProperties()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // Only the resource type comes; the server reports every other property missing, and one
    // more propstat without any.
    server.enqueue(ScriptedReply::multistatus(multistatusOf({responseOf("/dav/cal/",
        resourceTypeCalendar,
        "<d:displayname/><cs:getctag/><ic:calendar-color/>"
        "<c:supported-calendar-component-set/><d:current-user-privilege-set/><d:sync-token/>")})));
    Fetched f = fetch(server.url(QStringLiteral("/dav/cal/")), CalDav);
    QCOMPARE(f.job->error(), 0);
    const DavCollection collection = f.job->collection();
    // Missing text comes back empty and a missing color as an invalid QColor, with no error set,
    // so callers have to test for these before using the values.
    QVERIFY(collection.displayName().isEmpty());
    QVERIFY(collection.CTag().isEmpty());
    QVERIFY(!collection.color().isValid());
    QVERIFY(collection.syncToken().isEmpty());
    // Without a component set a calendar may hold any kind, and nothing is withheld.
    QCOMPARE(collection.contentTypes(),
        DavCollection::VEvent | DavCollection::VTodo | DavCollection::VFreeBusy
            | DavCollection::VJournal | DavCollection::VCalendar);
    QCOMPARE(collection.privileges(), Privileges(All));
}

void TestDavCollectionFetchJob::dialectFromResourceType_data()
{
    // "given" is the dialect the job is told to use, "found" the one the resource type points to.
    // The job must correct a wrong guess instead of failing on it.
    QTest::addColumn<Ossel::Protocol>("given");
    QTest::addColumn<QByteArray>("resourceType");
    QTest::addColumn<Ossel::Protocol>("found");
    QTest::addColumn<int>("contentTypes");
    // Carries a type element of CalDAV and one of GroupDAV, so the given dialect decides. Asked as
    // GroupDAV it stays GroupDAV and holds VEvent only, from vevent-collection. Asked as CardDAV,
    // which matches neither element, it becomes CalDAV, and with no component set all five kinds
    // are possible.
    const QByteArray both = "<d:collection/><c:calendar/><g:vevent-collection/>";
    const int anyCalendar = int(DavCollection::VEvent | DavCollection::VTodo
        | DavCollection::VFreeBusy | DavCollection::VJournal | DavCollection::VCalendar);
    QTest::newRow("an address book asked as CalDAV")
        << CalDav << QByteArray("<d:collection/><card:addressbook/>") << CardDav
        << int(DavCollection::VCard);
    QTest::newRow("a calendar asked as CardDAV")
        << CardDav << QByteArray("<d:collection/><c:calendar/>") << CalDav << anyCalendar;
    QTest::newRow("a GroupDAV contacts folder asked as CalDAV")
        << CalDav << QByteArray("<d:collection/><g:vcard-collection/>") << GroupDav
        << int(DavCollection::VCard);
    QTest::newRow("both kinds asked as GroupDAV")
        << GroupDav << both << GroupDav << int(DavCollection::VEvent);
    QTest::newRow("both kinds asked as CardDAV") << CardDav << both << CalDav << anyCalendar;
}

void TestDavCollectionFetchJob::dialectFromResourceType()
{
    QFETCH(Ossel::Protocol, given);
    QFETCH(QByteArray, resourceType);
    QFETCH(Ossel::Protocol, found);
    QFETCH(int, contentTypes);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(multistatusOf(
        {responseOf("/dav/x/", "<d:resourcetype>" + resourceType + "</d:resourcetype>")})));
    Fetched f = fetch(server.url(QStringLiteral("/dav/x/")), given);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(f.job->collection().url().protocol(), found);
    QCOMPARE(int(f.job->collection().contentTypes()), contentTypes);
    // The correction goes into the collection alone; the job's own URL keeps the dialect it was
    // given. Code that wants the dialect found must read it from the collection.
    QCOMPARE(f.job->davUrl().protocol(), given);
}

// Asked for its resource type alone, a server has no CTag or sync token to work out over
// every item, and the dialect is still told.
void TestDavCollectionFetchJob::resourceTypeOnly()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(multistatusOf({responseOf(
        "/dav/x/", "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>")})));
    // Told CalDAV but answered with an address book, so the CardDAV result below can only have
    // come from the resource type.
    auto *job = new DavCollectionFetchJob(DavUrl(server.url(QStringLiteral("/dav/x/")), CalDav));
    QVERIFY(!job->isResourceTypeOnly());
    // Has to come before runJob(), as it changes the request that is sent.
    job->setResourceTypeOnly(true);
    Fetched f = runJob(job);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(f.job->collection().url().protocol(), CardDav);
    QCOMPARE(server.requests().size(), 1);
    const QDomDocument sent = parseDavDocument(server.lastRequest().body);
    const QDomElement prop
        = findFirstChild(sent.documentElement(), QStringLiteral("DAV:"), QStringLiteral("prop"));
    QStringList asked;
    // Empty names make the helpers step through every child element, whatever it is called, so a
    // property nobody expected is collected too.
    for (QDomElement property = findFirstChild(prop, QString(), QString()); !property.isNull();
         property = findNextSibling(property, QString(), QString())) {
        asked << property.namespaceURI() + property.localName();
    }
    // Comparing the whole list fails on an extra property as well as on a missing one. Namespace
    // and name are joined without a separator here, unlike in dialects().
    QCOMPARE(asked, QStringList {QStringLiteral("DAV:resourcetype")});
}

void TestDavCollectionFetchJob::ownResponseFound_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArrayList>("responses");
    QTest::addColumn<QString>("collectionPath");
    // Has a display name of its own, so a job that took the first response, or merged them all,
    // would not end up with "Mine".
    const QByteArray member = responseOf("/dav/my%20cal/a.ics",
        "<d:getetag>\"1\"</d:getetag><d:resourcetype/><d:displayname>Not this</d:displayname>");
    const QByteArray own = responseOf(
        "/dav/my%20cal/", resourceTypeCalendar + "<d:displayname>Mine</d:displayname>");
    QTest::newRow("the collection alone")
        << QStringLiteral("/dav/my cal/") << QByteArrayList {own} << QStringLiteral("/dav/my cal/");
    QTest::newRow("members first, as a server that ignores the depth") << QStringLiteral(
        "/dav/my cal/") << QByteArrayList {member, member, own} << QStringLiteral("/dav/my cal/");
    // The collection's path ends in a slash even if the URL asked for had none. The row below has
    // it the other way round, with the slash missing from the href; both must match and both give
    // the path with the slash.
    QTest::newRow("asked without the closing slash")
        << QStringLiteral("/dav/my cal") << QByteArrayList {own} << QStringLiteral("/dav/my cal/");
    QTest::newRow("answered without the closing slash")
        << QStringLiteral("/dav/my cal/")
        << QByteArrayList {responseOf(
               "/dav/my%20cal", resourceTypeCalendar + "<d:displayname>Mine</d:displayname>")}
        << QStringLiteral("/dav/my cal/");
    // Paths have to be compared decoded: %61 is the letter a, so d%61v is the same as dav, and %20
    // is the space in "my cal". The host and port must also fit the server, and PORT is filled in
    // by the test.
    QTest::newRow("a full URL, other letters encoded")
        << QStringLiteral("/dav/my cal/")
        << QByteArrayList {responseOf("http://127.0.0.1:PORT/d%61v/my%20cal/",
               resourceTypeCalendar + "<d:displayname>Mine</d:displayname>")}
        << QStringLiteral("/dav/my cal/");
}

void TestDavCollectionFetchJob::ownResponseFound()
{
    QFETCH(QString, path);
    QFETCH(QByteArrayList, responses);
    QFETCH(QString, collectionPath);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The port exists only once the server listens, so the placeholder can't be resolved in the
    // table. Rows without it pass through unchanged, and the list is the test's own copy.
    for (QByteArray &response : responses) {
        response.replace("PORT", QByteArray::number(server.port()));
    }
    server.enqueue(ScriptedReply::multistatus(multistatusOf(responses)));
    Fetched f = fetch(server.url(path), CalDav);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(f.job->collection().displayName(), QStringLiteral("Mine"));
    // QUrl::path() returns the decoded path by default, hence the plain space in the expected
    // value where the href has %20.
    QCOMPARE(f.job->collection().url().url().path(), collectionPath);
}

void TestDavCollectionFetchJob::redirectedCollection()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The redirect names a path with no login in it. Any request for another path gets the
    // calendar, so a job that follows the redirect makes two requests: one to /old/ and one to
    // /dav/cal/.
    server.setHandler([](const RecordedRequest &request) {
        if (request.path() == "/old/") {
            return ScriptedReply::redirect(301, "/dav/cal/");
        }
        return ScriptedReply::multistatus(calendarAnswer());
    });
    Fetched f = fetch(
        server.url(QStringLiteral("/old/"), QStringLiteral("alice"), QStringLiteral("pw")), CalDav);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(server.requests().size(), 2);
    // The collection is where the server answered for it, reached with the same login.
    QCOMPARE(f.job->collection().url().url(),
        server.url(QStringLiteral("/dav/cal/"), QStringLiteral("alice"), QStringLiteral("pw")));
    QCOMPARE(f.job->collection().displayName(), QStringLiteral("Work"));
}

void TestDavCollectionFetchJob::failures_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<bool>("retry");
    // Filled by two arg() calls, the wording into %1 and then the status into %2. For 404 the
    // second line reads "Resource not found (404).".
    const QString problem = QStringLiteral("There was a problem with the request.\n%1 (%2).");
    const QString notInAnswer
        = QStringLiteral("The server's answer did not describe the collection itself.");
    const QString notACollection
        = QStringLiteral("The URL names no calendar, task list or address book.");
    QTest::newRow("404") << ScriptedReply::withStatus(404) << int(RequestProblem) << 404
                         << problem.arg(QStringLiteral("Resource not found")).arg(404) << false;
    QTest::newRow("403") << ScriptedReply::withStatus(403) << int(RequestProblem) << 403
                         << problem.arg(QStringLiteral("Access forbidden")).arg(403) << false;
    // The URL has no login, so the challenge can't be met and ends the job. Just this row and the
    // 503 may be retried later.
    QTest::newRow("401") << ScriptedReply::basicChallenge("dav") << int(RequestProblem) << 401
                         << problem.arg(QStringLiteral("Invalid username/password")).arg(401)
                         << true;
    QTest::newRow("500") << ScriptedReply::withStatus(500) << int(RequestProblem) << 500
                         << problem.arg(QStringLiteral("HTTP error")).arg(500) << false;
    // Same wording as the 500 above but with the retry flag set, so callers must go by the flag or
    // the code and not by the text.
    QTest::newRow("503") << ScriptedReply::withStatus(503) << int(RequestProblem) << 503
                         << problem.arg(QStringLiteral("HTTP error")).arg(503) << true;
    // HTTP itself succeeded, yet the status inside the response counts: the job reports 404, with
    // the same error and text as a plain 404.
    QTest::newRow("a 207 reporting the URL missing")
        << ScriptedReply::multistatus(
               multistatusOf({"<d:response><d:href>/dav/cal/</d:href>"
                              "<d:status>HTTP/1.1 404 Not Found</d:status></d:response>"}))
        << int(RequestProblem) << 404 << problem.arg(QStringLiteral("Resource not found")).arg(404)
        << false;
    // From here on the exchange worked and only its content is unusable, so the response code
    // stays what HTTP gave, here 207.
    QTest::newRow("only members answered")
        << ScriptedReply::multistatus(multistatusOf(
               {responseOf("/dav/cal/a.ics", "<d:getetag>\"1\"</d:getetag><d:resourcetype/>")}))
        << int(CollectionNotInAnswer) << 207 << notInAnswer << false;
    // A real calendar, but at a path that was not asked for. It must not be taken in place of the
    // right one just because it is the only response.
    QTest::newRow("another collection answered")
        << ScriptedReply::multistatus(
               multistatusOf({responseOf("/dav/other/", resourceTypeCalendar)}))
        << int(CollectionNotInAnswer) << 207 << notInAnswer << false;
    QTest::newRow("no response at all")
        << ScriptedReply::multistatus(multistatusOf({})) << int(CollectionNotInAnswer) << 207
        << notInAnswer << false;
    // The href does match, but its only propstat is a 404, so nothing is known about the resource.
    // That counts as not described, unlike the next row, where an empty resource type was found
    // and shows the resource to be no collection.
    QTest::newRow("every property missing")
        << ScriptedReply::multistatus(multistatusOf({"<d:response><d:href>/dav/cal/</d:href>"
                                                     "<d:propstat><d:prop><d:resourcetype/>"
                                                     "</d:prop><d:status>HTTP/1.1 404 Not Found"
                                                     "</d:status></d:propstat></d:response>"}))
        << int(CollectionNotInAnswer) << 207 << notInAnswer << false;
    QTest::newRow("an item, not a collection") << ScriptedReply::multistatus(
        multistatusOf({responseOf("/dav/cal/", "<d:resourcetype/><d:getetag>\"1\"</d:getetag>")}))
                                               << int(NotACollection) << 207 << notACollection
                                               << false;
    // Both elements are required: a calendar type alone fails here, and the collection type alone
    // fails in the next row.
    QTest::newRow("a calendar type without the collection type") << ScriptedReply::multistatus(
        multistatusOf({responseOf("/dav/cal/", "<d:resourcetype><c:calendar/></d:resourcetype>")}))
                                                                 << int(NotACollection) << 207
                                                                 << notACollection << false;
    QTest::newRow("a plain WebDAV collection")
        << ScriptedReply::multistatus(multistatusOf({responseOf("/dav/cal/",
               "<d:resourcetype><d:collection/></d:resourcetype>"
               "<d:displayname>Home</d:displayname>")}))
        << int(NotACollection) << 207 << notACollection << false;
    // Status 200 does not make it a success: the body has to be a multistatus. The row below shows
    // that a 207 does not either, when nothing comes with it.
    QTest::newRow("a login page") << ScriptedReply::ok(
        "<html><body>Log in</body></html>", "text/html")
                                  << int(CollectionFetchFailed) << 200
                                  << QStringLiteral("Invalid responses from backend") << false;
    QTest::newRow("a 207 without body")
        << ScriptedReply::withStatus(207) << int(CollectionFetchFailed) << 207
        << QStringLiteral("Invalid responses from backend") << false;
}

void TestDavCollectionFetchJob::failures()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    QFETCH(QString, errorText);
    QFETCH(bool, retry);
    ScriptedServer server;
    QVERIFY(server.listen());
    // One reply is queued and exactly one request is expected, so the job must not ask again by
    // itself, not even where a later retry is allowed.
    server.enqueue(reply);
    Fetched f = fetch(server.url(QStringLiteral("/dav/cal/")), CalDav);
    QCOMPARE(f.results, 1);
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(f.job->error(), error);
    QCOMPARE(f.job->latestResponseCode(), responseCode);
    QCOMPARE(f.job->errorText(), errorText);
    QCOMPARE(f.job->canRetryLater(), retry);
    // A failed fetch hands out no half-read collection.
    QVERIFY(f.job->collection().url().url().isEmpty());
    // The plain WebDAV row did send the name "Home", so this fails if properties are stored before
    // the resource type has been accepted.
    QVERIFY(f.job->collection().displayName().isEmpty());
}

QTEST_GUILESS_MAIN(TestDavCollectionFetchJob)

#include "tst_davcollectionfetchjob.moc"
