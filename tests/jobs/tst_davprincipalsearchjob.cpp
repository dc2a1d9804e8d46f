/*
 * Runs a principal search job against scripted HTTP servers and checks both the requests it sends
 * and what it reports. The job works in two steps: a PROPFIND at the DAV URL asks where the
 * principal collections are, then a REPORT goes to each collection that can be requested. Where
 * the order of requests is fixed, the server's replies are queued; where two searches run at once,
 * a handler picks the reply from the request. Results are flattened to strings so that whole lists
 * can be compared in one step.
 */
#include "davprincipalsearchjob.h"
#include "davtestutil.h"
#include "domcompare.h"
#include "scriptedserver.h"
#include "sluice.h"

#include <QSet>
#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Search = Outcome<DavPrincipalSearchJob>;

// Builds the answer to the job's first request: one response for /dav/ whose set holds one href
// per entry. An empty list still yields the set element, with nothing in it. The hrefs go in
// unescaped, so they must already be valid XML text.
QByteArray collectionSetAnswer(const QByteArrayList &hrefs)
{
    QByteArray set = "<d:principal-collection-set>";
    for (const QByteArray &href : hrefs) {
        set += "<d:href>" + href + "</d:href>";
    }
    return multistatusOf({responseOf("/dav/", set + "</d:principal-collection-set>")});
}

// The name is not escaped here, and the d prefix must be bound by the document this fragment is
// put into.
QByteArray displayName(const QByteArray &name)
{
    return "<d:displayname>" + name + "</d:displayname>";
}

// One principal found, with its display name.
QByteArray found(const QByteArray &name)
{
    return multistatusOf({responseOf("/principals/" + name + "/", displayName(name))});
}

// Flattens each result to "namespace|name=value", for example "DAV:|displayname=alice". The order
// in which the job reported them is kept, so a test with racing answers has to sort the list
// first.
QStringList texts(const QVector<DavPrincipalSearchJob::Result> &results)
{
    QStringList list;
    for (const DavPrincipalSearchJob::Result &result : results) {
        list.append(result.namespaceUri + QLatin1Char('|') + result.propertyName + QLatin1Char('=')
            + result.propertyValue);
    }
    return list;
}

// Takes its list by value, so the caller's copy keeps its order. Used where the order of two
// answers is not fixed.
QStringList sorted(QStringList list)
{
    list.sort();
    return list;
}

// Compares the parsed documents instead of their bytes. Callers expect an empty string for a
// match; otherwise QCOMPARE prints the returned text in its failure message.
QString difference(const QByteArray &expected, const QByteArray &actual)
{
    return DomCompare::difference(DomCompare::parsed(expected).documentElement(),
        DomCompare::parsed(actual).documentElement());
}

// Keeps the REPORT requests in the order the server recorded them. How a request was answered
// plays no part, so a caller that wants only authenticated searches has to check the credentials
// itself.
QList<RecordedRequest> reportsOf(const ScriptedServer &server)
{
    QList<RecordedRequest> reports;
    for (const RecordedRequest &request : server.requests()) {
        if (request.method == "REPORT") {
            reports.append(request);
        }
    }
    return reports;
}

// A principal collection that answers after the others, so that the order of answers is known.
ScriptedReply later(ScriptedReply reply)
{
    // Both searches are in flight together, so the undelayed answer has 400 ms in which to arrive
    // and be handled first.
    reply.delayMs = 400;
    return reply;
}

// Status 207 stands for a real answer with one principal called name. For other statuses the name
// is unused and the reply carries just the status.
ScriptedReply statusReply(int status, const QByteArray &name)
{
    return status == 207 ? ScriptedReply::multistatus(found(name))
                         : ScriptedReply::withStatus(status);
}

// The same "namespace|name" form that the tests split at the bar before calling fetchProperty, and
// that texts() puts before the equals sign.
const QString displayNameProperty = QStringLiteral("DAV:|displayname");

} // namespace

// Qt Test runs the private slots as tests, and calls a slot ending in _data beforehand to fill the
// table for the slot it is named after. Each test slot starts its own server and job, so no state
// passes from one row to the next.
class TestDavPrincipalSearchJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requests_data();
    void requests();
    void twoPrincipalCollections();
    void answerParsing_data();
    void answerParsing();
    void answerOrder_data();
    void answerOrder();
    void transportErrors_data();
    void transportErrors();
    void collectionSetFails_data();
    void collectionSetFails();
    void nothingToSearch_data();
    void nothingToSearch();
    void principalCollectionUrls_data();
    void principalCollectionUrls();
    void unwritableInput_data();
    void unwritableInput();
};

void TestDavPrincipalSearchJob::requests_data()
{
    // The enum travels as an int, which QFETCH can read without further registration; requests()
    // casts it back to FilterType.
    QTest::addColumn<int>("filterType");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("properties"); // "namespace|name" per fetchProperty call
    QTest::addColumn<QByteArray>("report");

    // The entry "|displayname" splits into an empty namespace and the name displayname, and the
    // expected report has that property in DAV:. The second entry keeps its own namespace.
    QTest::newRow("by display name, an empty namespace meaning DAV:")
        << int(DavPrincipalSearchJob::SearchByDisplayName) << QStringLiteral("Ali")
        << QStringList {QStringLiteral("|displayname"),
               QStringLiteral("urn:ietf:params:xml:ns:caldav|calendar-user-address-set")}
        << QByteArray("<d:principal-property-search xmlns:d=\"DAV:\" "
                      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:property-search><d:prop>"
                      "<d:displayname/></d:prop><d:match>Ali</d:match></d:property-search>"
                      "<d:prop><d:displayname/><c:calendar-user-address-set/></d:prop>"
                      "</d:principal-property-search>");
    // The property searched in follows from the filter type, not from the properties asked for:
    // calendar-user-address-set is matched here, though only principal-URL and y are to be
    // returned.
    QTest::newRow("by user address")
        << int(DavPrincipalSearchJob::SearchByUserAddress)
        << QStringLiteral("mailto:alice@example.com")
        << QStringList {QStringLiteral("DAV:|principal-URL"), QStringLiteral("urn:x|y")}
        << QByteArray("<d:principal-property-search xmlns:d=\"DAV:\" "
                      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:x=\"urn:x\">"
                      "<d:property-search><d:prop><c:calendar-user-address-set/></d:prop>"
                      "<d:match>mailto:alice@example.com</d:match></d:property-search>"
                      "<d:prop><d:principal-URL/><x:y/></d:prop></d:principal-property-search>");
    // The filter must be escaped exactly once. Its text "&amp;" becomes "&amp;amp;", which parses
    // back to the five characters the caller gave. With no property asked for, the report still
    // carries an empty prop element.
    QTest::newRow("no property asked for; markup in the filter stays text")
        << int(DavPrincipalSearchJob::SearchByDisplayName) << QStringLiteral("<b>&amp;")
        << QStringList {}
        << QByteArray("<d:principal-property-search xmlns:d=\"DAV:\"><d:property-search>"
                      "<d:prop><d:displayname/></d:prop><d:match>&lt;b>&amp;amp;</d:match>"
                      "</d:property-search><d:prop/></d:principal-property-search>");
}

void TestDavPrincipalSearchJob::requests()
{
    QFETCH(int, filterType);
    QFETCH(QString, filter);
    QFETCH(QStringList, properties);
    QFETCH(QByteArray, report);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The replies are queued in the order the job asks: the collection set for the PROPFIND, then
    // the principal for the single REPORT.
    server.enqueue(ScriptedReply::multistatus(collectionSetAnswer({"/principals/"})));
    server.enqueue(ScriptedReply::multistatus(found("alice")));
    auto *job = new DavPrincipalSearchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav),
        DavPrincipalSearchJob::FilterType(filterType), filter);
    // Splits at the first bar and passes the name before the namespace: "urn:x|y" becomes
    // fetchProperty("y", "urn:x"). An entry that starts with the bar gives an empty namespace.
    for (const QString &property : properties) {
        job->fetchProperty(
            property.section(QLatin1Char('|'), 1), property.section(QLatin1Char('|'), 0, 0));
    }
    Search outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 2);
    const RecordedRequest propfind = requests.at(0);
    QCOMPARE(propfind.method, QByteArray("PROPFIND"));
    QCOMPARE(propfind.target, QByteArray("/dav/"));
    QCOMPARE(propfind.header("Depth"), QByteArray("1"));
    QCOMPARE(difference("<d:propfind xmlns:d=\"DAV:\"><d:prop><d:principal-collection-set/>"
                        "</d:prop></d:propfind>",
                 propfind.body),
        QString());
    const RecordedRequest search = requests.at(1);
    QCOMPARE(search.method, QByteArray("REPORT"));
    QCOMPARE(search.target, QByteArray("/principals/"));
    QCOMPARE(search.header("Depth"), QByteArray("0"));
    QCOMPARE(difference(report, search.body), QString());
    // The server's answer holds a display name in this row too, but a property nobody asked for
    // must not show up among the results.
    if (properties.isEmpty()) {
        QCOMPARE(texts(outcome.job->results()), QStringList());
    }
}

// One server holds two collections, one named by path and the other by full URL, and asks for
// credentials on every request. Both searches must reach it with the login from the DAV URL, and
// the results of both must end up in the one job.
void TestDavPrincipalSearchJob::twoPrincipalCollections()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    const QByteArray groups = server.url(QStringLiteral("/principals/groups/")).toEncoded();
    server.setHandler([groups](const RecordedRequest &request) {
        // Requests without alice's login are challenged, the PROPFIND included, so the server may
        // record a bare attempt next to its authenticated repeat.
        if (!ScriptedServer::basicAuthMatches(request, "alice", "pw")) {
            return ScriptedReply::basicChallenge("dav");
        }
        if (request.method == "PROPFIND") {
            return ScriptedReply::multistatus(collectionSetAnswer({"/principals/users/", groups}));
        }
        return ScriptedReply::multistatus(
            found(request.path() == "/principals/users/" ? "alice" : "team"));
    });
    auto *job = new DavPrincipalSearchJob(
        DavUrl(server.url(QStringLiteral("/dav/"), QStringLiteral("alice"), QStringLiteral("pw")),
            CalDav),
        DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("a"));
    // The namespace is left empty here, yet the results compared below carry DAV:.
    job->fetchProperty(QStringLiteral("displayname"), QString());
    Search outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    // Both searches are in flight at once; their answers may come in either order.
    QCOMPARE(sorted(texts(outcome.job->results())),
        (QStringList {
            QStringLiteral("DAV:|displayname=alice"), QStringLiteral("DAV:|displayname=team")}));
    // Only authenticated searches count. A challenged first attempt would otherwise list the same
    // path twice.
    QStringList searched;
    for (const RecordedRequest &report : reportsOf(server)) {
        if (ScriptedServer::basicAuthMatches(report, "alice", "pw")) {
            searched.append(QString::fromUtf8(report.path()));
        }
    }
    QCOMPARE(sorted(searched),
        (QStringList {
            QStringLiteral("/principals/groups/"), QStringLiteral("/principals/users/")}));
}

// Each row gives the properties asked for, the raw answer to the search and the results expected
// from it, in order.
void TestDavPrincipalSearchJob::answerParsing_data()
{
    QTest::addColumn<QStringList>("properties");
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QStringList>("results");

    const QString userAddress
        = QStringLiteral("urn:ietf:params:xml:ns:caldav|calendar-user-address-set");
    const QByteArray addresses = "<c:calendar-user-address-set><d:href>mailto:a@example.com"
                                 "</d:href><d:href>/principals/a/</d:href>"
                                 "</c:calendar-user-address-set>";

    // The answer holds two principals, but Bob's response is ignored.
    QTest::newRow("only the first principal of an answer")
        << QStringList {displayNameProperty}
        << multistatusOf({responseOf("/principals/a/", displayName("Alice")),
               responseOf("/principals/b/", displayName("Bob"))})
        << QStringList {QStringLiteral("DAV:|displayname=Alice")};
    // Results follow the order in which the properties were asked for, so the address comes first
    // although the answer has it after the display name. Its two hrefs are joined with nothing
    // between them. "Alice B." sits inside a foreign element and is still found, so the lookup
    // goes deeper than the direct children of prop.
    QTest::newRow("each occurrence of a property; child texts run together")
        << QStringList {userAddress, displayNameProperty}
        << multistatusOf({responseOf("/principals/a/",
               displayName("Alice") + addresses + "<x:wrap xmlns:x=\"urn:x\">"
                   + displayName("Alice B.") + "</x:wrap>")})
        << QStringList {userAddress + QStringLiteral("=mailto:a@example.com/principals/a/"),
               QStringLiteral("DAV:|displayname=Alice"),
               QStringLiteral("DAV:|displayname=Alice B.")};
    // Of the three propstats, the second successful one replaces the first instead of adding to
    // it, and the 404 that follows does not displace it. Only "second" is left.
    QTest::newRow("values of the last successful propstat")
        << QStringList {displayNameProperty}
        << multistatusOf({"<d:response><d:href>/principals/a/</d:href>"
                          "<d:propstat><d:prop>"
               + displayName("first")
               + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                 "<d:propstat><d:prop>"
               + displayName("second")
               + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                 "<d:propstat><d:prop>"
               + displayName("missing")
               + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
                 "</d:response>"})
        << QStringList {QStringLiteral("DAV:|displayname=second")};
    QTest::newRow("a property asked for twice is reported twice")
        << QStringList {displayNameProperty, displayNameProperty} << found("alice")
        << QStringList {
               QStringLiteral("DAV:|displayname=alice"), QStringLiteral("DAV:|displayname=alice")};
    QTest::newRow("properties not asked for are left out")
        << QStringList {userAddress} << found("alice") << QStringList {};
    // The root element is never closed. Such an answer counts as one without results, not as a
    // failure: answerParsing() expects error 0 for this row as well.
    QTest::newRow("an answer that does not parse")
        << QStringList {displayNameProperty} << QByteArray("<d:multistatus xmlns:d=\"DAV:\">")
        << QStringList {};
}

// The filter text has no influence here, since the server sends the queued answer whatever is
// searched for. There is a single answer, so the results are compared unsorted and their order is
// part of the check.
void TestDavPrincipalSearchJob::answerParsing()
{
    QFETCH(QStringList, properties);
    QFETCH(QByteArray, answer);
    QFETCH(QStringList, results);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(collectionSetAnswer({"/principals/"})));
    server.enqueue(ScriptedReply::multistatus(answer));
    auto *job = new DavPrincipalSearchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav),
        DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("a"));
    for (const QString &property : properties) {
        job->fetchProperty(
            property.section(QLatin1Char('|'), 1), property.section(QLatin1Char('|'), 0, 0));
    }
    Search outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(texts(outcome.job->results()), results);
}

// The first status is answered at once and the second after a delay, so each row fixes which
// answer the job sees last. The rows show that one good answer outweighs a failure on either side
// of it, and that between two failures the later one stands.
void TestDavPrincipalSearchJob::answerOrder_data()
{
    QTest::addColumn<int>("firstStatus");
    QTest::addColumn<int>("secondStatus"); // the later answer
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QStringList>("results");

    // The two spaces before the bracket belong to the expected text. The placeholder takes the
    // HTTP status.
    const QString serverFailure = QStringLiteral(
        "The server encountered an error that prevented it from completing your request:  (%1)");
    // The error is cleared by the later answer, but the response code is not: it stays at 404.
    QTest::newRow("404, then an answer") << 404 << 207 << 0 << QString() << 404
                                         << QStringList {QStringLiteral("DAV:|displayname=second")};
    // The mirror case: once a collection has answered, a later 404 changes neither the error nor
    // the response code, which stays 0.
    QTest::newRow("an answer, then 404") << 207 << 404 << 0 << QString() << 0
                                         << QStringList {QStringLiteral("DAV:|displayname=first")};
    QTest::newRow("503 twice") << 503 << 503 << int(ServerFailure) << serverFailure.arg(503) << 503
                               << QStringList {};
    // Text and response code both have to show 503; the 500 that came first leaves no trace.
    QTest::newRow("500, then 503: the later failure stands")
        << 500 << 503 << int(ServerFailure) << serverFailure.arg(503) << 503 << QStringList {};
    // The later failure also replaces the kind of error: the 503 alone would be a ServerFailure,
    // the 404 after it makes it a RequestProblem.
    QTest::newRow("503, then 404")
        << 503 << 404 << int(RequestProblem)
        << QStringLiteral("There was a problem with the request.\nResource not found (404).") << 404
        << QStringList {};
}

void TestDavPrincipalSearchJob::answerOrder()
{
    QFETCH(int, firstStatus);
    QFETCH(int, secondStatus);
    QFETCH(int, error);
    QFETCH(QString, errorText);
    QFETCH(int, responseCode);
    QFETCH(QStringList, results);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The reply is chosen by path, not taken from a queue, because the two searches may reach the
    // server in either order.
    server.setHandler([=](const RecordedRequest &request) {
        if (request.method == "PROPFIND") {
            return ScriptedReply::multistatus(collectionSetAnswer({"/first/", "/second/"}));
        }
        return request.path() == "/first/" ? statusReply(firstStatus, "first")
                                           : later(statusReply(secondStatus, "second"));
    });
    auto *job = new DavPrincipalSearchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav),
        DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("a"));
    job->fetchProperty(QStringLiteral("displayname"), QStringLiteral("DAV:"));
    Search outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->errorText(), errorText);
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    QCOMPARE(texts(outcome.job->results()), results);
}

// The single column says whether /second/ gives a proper answer; /first/ loses its connection in
// both rows.
void TestDavPrincipalSearchJob::transportErrors_data()
{
    QTest::addColumn<bool>("secondAnswers");
    QTest::newRow("no principal collection answers") << false;
    QTest::newRow("a later answer outweighs the transport error") << true;
}

void TestDavPrincipalSearchJob::transportErrors()
{
    QFETCH(bool, secondAnswers);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([secondAnswers](const RecordedRequest &request) {
        if (request.method == "PROPFIND") {
            return ScriptedReply::multistatus(collectionSetAnswer({"/first/", "/second/"}));
        }
        ScriptedReply dropped;
        dropped.mode = ScriptedReply::Mode::CloseBeforeAnswer;
        // With secondAnswers set, the answer from /second/ comes 400 ms after /first/ was dropped,
        // so the job already knows of the transport error when the good result arrives.
        if (request.path() == "/first/" || !secondAnswers) {
            return dropped;
        }
        return later(ScriptedReply::multistatus(found("second")));
    });
    auto *job = new DavPrincipalSearchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav),
        DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("a"));
    job->fetchProperty(QStringLiteral("displayname"), QStringLiteral("DAV:"));
    Search outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    // One good answer has to clear the error text as well as the code.
    if (secondAnswers) {
        QCOMPARE(outcome.job->error(), 0);
        QCOMPARE(outcome.job->errorText(), QString());
        QCOMPARE(
            texts(outcome.job->results()), QStringList {QStringLiteral("DAV:|displayname=second")});
        return;
    }
    // The transport's code and detail text, as it gave them.
    QCOMPARE(outcome.job->error(), int(Sluice::ConnectionLost));
    // When both connections drop, either loss may be the one reported, so the error text may be
    // the URL of either collection.
    const QStringList shown {server.url(QStringLiteral("/first/")).toDisplayString(),
        server.url(QStringLiteral("/second/")).toDisplayString()};
    QVERIFY2(shown.contains(outcome.job->errorText()), qPrintable(outcome.job->errorText()));
    // No HTTP status ever arrived for a search, so the response code stays 0, and the job must say
    // that a later retry makes sense.
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QVERIFY(outcome.job->canRetryLater());
    QCOMPARE(texts(outcome.job->results()), QStringList());
}

// A 500 on the PROPFIND is expected as a RequestProblem, whereas answerOrder_data() expects a
// ServerFailure for a 500 or 503 on the searches. The two steps map statuses differently.
void TestDavPrincipalSearchJob::collectionSetFails_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("errorText");
    QTest::newRow("404") << 404
                         << QStringLiteral(
                                "There was a problem with the request.\nResource not found (404).");
    QTest::newRow("500") << 500
                         << QStringLiteral(
                                "There was a problem with the request.\nHTTP error (500).");
}

void TestDavPrincipalSearchJob::collectionSetFails()
{
    QFETCH(int, status);
    QFETCH(QString, errorText);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::withStatus(status));
    Search outcome = runJobConnectingAfterStart(
        new DavPrincipalSearchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav),
            DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("a")));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->errorText(), errorText);
    QCOMPARE(outcome.job->latestResponseCode(), status);
    // A failed PROPFIND ends the job: no search may follow it.
    QCOMPARE(server.requests().size(), 1);
}

// Every answer here is sent with a multistatus reply but leaves the job without a collection to
// search, each for a different reason.
void TestDavPrincipalSearchJob::nothingToSearch_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("empty principal collection set") << collectionSetAnswer({});
    QTest::newRow("no principal collection set")
        << multistatusOf({responseOf("/dav/", displayName("dav"))});
    // The set names a usable path, but its propstat has status 403, so its content must not be
    // used.
    QTest::newRow("no successful propstat")
        << multistatusOf({"<d:response><d:href>/dav/</d:href><d:propstat><d:prop>"
                          "<d:principal-collection-set><d:href>/principals/</d:href>"
                          "</d:principal-collection-set></d:prop>"
                          "<d:status>HTTP/1.1 403 Forbidden</d:status></d:propstat></d:response>"});
    // Only the first response is consulted. The set that /dav/x/ reports does not stand in for the
    // one missing from /dav/.
    QTest::newRow("set only in a second response")
        << multistatusOf({responseOf("/dav/", displayName("dav")),
               responseOf("/dav/x/",
                   "<d:principal-collection-set><d:href>/principals/</d:href>"
                   "</d:principal-collection-set>")});
    // Both are well-formed URLs; it is the schemes, mailto and ftp, that rule them out.
    QTest::newRow("only hrefs that cannot be requested")
        << collectionSetAnswer({"mailto:principals@example.com", "ftp://127.0.0.1/principals/"});
    QTest::newRow("an answer that does not parse") << QByteArray("<d:multistatus");
}

// Finding nothing to search counts as success: error 0, no results, and the PROPFIND as the only
// request.
void TestDavPrincipalSearchJob::nothingToSearch()
{
    QFETCH(QByteArray, answer);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(answer));
    auto *job = new DavPrincipalSearchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav),
        DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("a"));
    job->fetchProperty(QStringLiteral("displayname"), QString());
    Search outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(texts(outcome.job->results()), QStringList());
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.lastRequest().method, QByteArray("PROPFIND"));
}

void TestDavPrincipalSearchJob::principalCollectionUrls_data()
{
    // Hrefs name "{same}" (the server asked) or "{other}" (a server on another port).
    QTest::addColumn<QByteArrayList>("hrefs");
    // Each searched collection as "same|/path|credentials" or "other|/path|none".
    QTest::addColumn<QStringList>("searched");

    QTest::newRow("path on the same server") << QByteArrayList {
        "/principals/"} << QStringList {QStringLiteral("same|/principals/|credentials")};
    // The reference is resolved against the URL that was asked, /dav/, so "principals/" becomes
    // /dav/principals/.
    QTest::newRow("relative reference") << QByteArrayList {
        "principals/"} << QStringList {QStringLiteral("same|/dav/principals/|credentials")};
    QTest::newRow("full URL of the same server") << QByteArrayList {
        "{same}/principals/"} << QStringList {QStringLiteral("same|/principals/|credentials")};
    QTest::newRow("plain http elsewhere gets no credentials") << QByteArrayList {
        "{other}/principals/"} << QStringList {QStringLiteral("other|/principals/|none")};
    // The two unusable hrefs come first, which shows that skipping them does not stop the job from
    // going on to /users/.
    QTest::newRow("what cannot be requested is skipped")
        << QByteArrayList {"ftp://127.0.0.1/principals/", "javascript:alert(1)", "/users/"}
        << QStringList {QStringLiteral("same|/users/|credentials")};
}

// Uses two servers to check where searches are sent and whether the login goes along. The login
// belongs to the first server only.
void TestDavPrincipalSearchJob::principalCollectionUrls()
{
    QFETCH(QByteArrayList, hrefs);
    QFETCH(QStringList, searched);
    ScriptedServer same;
    ScriptedServer other;
    QVERIFY(same.listen());
    QVERIFY(other.listen());
    // The placeholders can be filled in only now, because the servers' addresses are known once
    // both are listening. This must come before the handler below, which captures its own copy of
    // the hrefs.
    for (QByteArray &href : hrefs) {
        href.replace("{same}", same.url(QString()).toEncoded());
        href.replace("{other}", other.url(QString()).toEncoded());
    }
    same.setHandler([hrefs](const RecordedRequest &request) {
        if (!ScriptedServer::basicAuthMatches(request, "alice", "pw")) {
            return ScriptedReply::basicChallenge("dav");
        }
        return ScriptedReply::multistatus(
            request.method == "PROPFIND" ? collectionSetAnswer(hrefs) : found("alice"));
    });
    // Whatever credentials reach this server have leaked: it asks for them all the same.
    other.setHandler([](const RecordedRequest &request) {
        return request.hasHeader("Authorization") ? ScriptedReply::multistatus(found("leaked"))
                                                  : ScriptedReply::basicChallenge("elsewhere");
    });
    auto *job = new DavPrincipalSearchJob(
        DavUrl(same.url(QStringLiteral("/dav/"), QStringLiteral("alice"), QStringLiteral("pw")),
            CalDav),
        DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("a"));
    job->fetchProperty(QStringLiteral("displayname"), QString());
    Search outcome = runJobConnectingAfterStart(job);
    // The error code is not compared, since the rows differ in it: a search sent to the other
    // server without credentials gets nothing but a challenge.
    QCOMPARE(outcome.results, 1);

    // A set, so that a search repeated after a challenge counts once.
    QSet<QString> actual;
    // Searches without the login are left out here, as they may be first attempts that the server
    // challenged.
    for (const RecordedRequest &report : reportsOf(same)) {
        if (ScriptedServer::basicAuthMatches(report, "alice", "pw")) {
            actual.insert(QStringLiteral("same|") + QString::fromUtf8(report.path())
                + QStringLiteral("|credentials"));
        }
    }
    // Every search that reached the other server is kept. One with an Authorization header turns
    // into "|credentials", which no row expects for that server, so the comparison fails.
    for (const RecordedRequest &report : reportsOf(other)) {
        actual.insert(QStringLiteral("other|") + QString::fromUtf8(report.path())
            + (report.hasHeader("Authorization") ? QStringLiteral("|credentials")
                                                 : QStringLiteral("|none")));
    }
    QCOMPARE(sorted(actual.values()), sorted(searched));
}

// Each row spoils one of the three inputs and leaves the other two usable, so the reason can be
// tied to that input.
void TestDavPrincipalSearchJob::unwritableInput_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("ns");
    QTest::addColumn<QString>("reason");

    const QString a = QStringLiteral("a");
    const QString displayname = QStringLiteral("displayname");
    // Unlike the markup in requests_data(), this character cannot be escaped: XML 1.0 does not
    // allow U+0007 even as a character reference. The job has to refuse it.
    QTest::newRow("control character in the filter")
        << QString::fromLatin1("al\x07"
                               "ice")
        << displayname << QString()
        << QStringLiteral("The search text holds a character XML cannot carry");
    // Written out as it stands, this name would close its own element and open a second one,
    // d:owner.
    QTest::newRow("markup as a property name")
        << a << QStringLiteral("x/><d:owner") << QString()
        << QStringLiteral("A property name is not a valid XML name");
    // The colon is what makes this name unusable: the namespace is passed separately, so a name
    // may not bring its own prefix.
    QTest::newRow("prefixed property name")
        << a << QStringLiteral("d:displayname") << QString()
        << QStringLiteral("A property name is not a valid XML name");
    // The reason names the property, not the namespace that contains the control character.
    QTest::newRow("control character in a namespace")
        << a << displayname << QString::fromLatin1("urn:\x01")
        << QStringLiteral("The namespace of property displayname cannot be used in XML");
}

void TestDavPrincipalSearchJob::unwritableInput()
{
    QFETCH(QString, filter);
    QFETCH(QString, name);
    QFETCH(QString, ns);
    QFETCH(QString, reason);
    ScriptedServer server;
    QVERIFY(server.listen());
    auto *job = new DavPrincipalSearchJob(DavUrl(server.url(QStringLiteral("/dav/")), CalDav),
        DavPrincipalSearchJob::SearchByDisplayName, filter);
    job->fetchProperty(name, ns);
    Search outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    // The public error is the general one, with status 0 because no HTTP exchange took place. The
    // actual reason is found only in the internal error text.
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->errorText(),
        QStringLiteral("There was a problem with the request.\nHTTP error (0)."));
    QCOMPARE(outcome.job->davError().internalErrorText(), reason);
    // The input must be refused before anything is sent, so not even the PROPFIND goes out.
    QVERIFY(server.requests().isEmpty());
}

// The tests need an event loop for the network but no display, hence the main function without a
// GUI. The .moc file has to be included after the class, because a Q_OBJECT class defined in a
// .cpp file has its meta-object code compiled there.
QTEST_GUILESS_MAIN(TestDavPrincipalSearchJob)
#include "tst_davprincipalsearchjob.moc"
