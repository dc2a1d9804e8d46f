#include "davitemslistjob.h"
#include "davtestutil.h"
#include "domcompare.h"
#include "etagcache.h"
#include "protocolinfo.h"
#include "scriptedserver.h"
#include "sluice.h"

#include <QSet>

#include <QTest>
#include <QTimer>
#include <algorithm>

using namespace Ossel;
using namespace TestSupport;

namespace {

const QString eventType = QStringLiteral("application/x-vnd.vessa.calendar.event");
const QString todoType = QStringLiteral("application/x-vnd.vessa.calendar.todo");
const QString journalType = QStringLiteral("application/x-vnd.vessa.calendar.journal");

const QString notMultistatus
    = QStringLiteral("The server did not answer with a WebDAV multistatus document.");
const QString collectionNotDescribed
    = QStringLiteral("The server's answer does not describe the collection itself, which may be "
                     "missing or not readable.");

// RFC 4791 §7.8: what a calendar-query for one component kind must look like.
QByteArray calendarQuery(const QByteArray &component, const QByteArray &timeRange)
{
    return "<c:calendar-query xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
           "<d:prop><d:getetag/><d:resourcetype/></d:prop>"
           "<c:filter><c:comp-filter name=\"VCALENDAR\"><c:comp-filter name=\""
        + component + "\">" + timeRange
        + "</c:comp-filter></c:comp-filter></c:filter></c:calendar-query>";
}

const QByteArray itemPropfind = "<d:propfind xmlns:d=\"DAV:\"><d:prop><d:displayname/>"
                                "<d:resourcetype/><d:getetag/></d:prop></d:propfind>";

QString bodyDifference(const QByteArray &expected, const QByteArray &actual)
{
    return DomCompare::difference(DomCompare::parsed(expected).documentElement(),
        DomCompare::parsed(actual).documentElement());
}

QByteArray itemResponse(const QByteArray &href, const QByteArray &etag)
{
    return responseOf(href, "<d:getetag>" + etag + "</d:getetag>");
}

const QByteArray collectionResponse
    = responseOf("/cal/", "<d:resourcetype><d:collection/></d:resourcetype>");

// Answers each calendar-query by the component it asks for.
ScriptedReply byComponent(const RecordedRequest &request, const ScriptedReply &events,
    const ScriptedReply &todos, const ScriptedReply &journals)
{
    if (request.body.contains("VEVENT")) {
        return events;
    }
    return request.body.contains("VTODO") ? todos : journals;
}

ScriptedReply delayed(ScriptedReply reply, int delayMs)
{
    reply.delayMs = delayMs;
    return reply;
}

QStringList remoteIdsOf(const DavItem::List &items)
{
    QStringList ids;
    for (const DavItem &item : items) {
        ids.append(item.url().toDisplayString());
    }
    return ids;
}

QString shown(const ScriptedServer &server, const QString &path)
{
    return server.url(path).toDisplayString();
}

QByteArray withPort(QByteArray text, const ScriptedServer &server)
{
    return text.replace("PORT", QByteArray::number(server.port()));
}

using Listing = Outcome<DavItemsListJob>;

} // namespace

class TestDavItemsListJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void calendarQueries_data();
    void calendarQueries();
    void oneQueryForEveryKind_data();
    void oneQueryForEveryKind();
    void oneQueryAnsweredEmpty_data();
    void oneQueryAnsweredEmpty();
    void propfindListings_data();
    void propfindListings();
    void noListQueryAccepted_data();
    void noListQueryAccepted();
    void publishedFilterTypes_data();
    void publishedFilterTypes();
    void mediaTypeFilters_data();
    void mediaTypeFilters();
    void responsesChosen();
    void duplicatesAcrossReplies();
    void duplicatesAmongCachedItems();
    void itemUrls_data();
    void itemUrls();
    void comparedWithCache();
    void cacheChangedWhileListing();
    void answersWithoutListing_data();
    void answersWithoutListing();
    void collectionsOwnResponse_data();
    void collectionsOwnResponse();
    void oneOfThreeRequestsFails();
    void answersReadAsTheyArrive_data();
    void answersReadAsTheyArrive();
};

void TestDavItemsListJob::calendarQueries_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QByteArray>("timeRange");
    QTest::newRow("no time range") << QString() << QString() << QByteArray();
    QTest::newRow("start only") << QStringLiteral("20240101T000000Z") << QString()
                                << QByteArray("<c:time-range start=\"20240101T000000Z\"/>");
    QTest::newRow("end only") << QString() << QStringLiteral("20250101T000000Z")
                              << QByteArray("<c:time-range end=\"20250101T000000Z\"/>");
}

void TestDavItemsListJob::calendarQueries()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QByteArray, timeRange);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(
        [](const RecordedRequest &) { return ScriptedReply::multistatus(multistatusOf({})); });
    auto *job = new DavItemsListJob(
        DavUrl(server.url(QStringLiteral("/cal/")), CalDav), std::make_shared<EtagCache>());
    job->setTimeRange(start, end);
    Listing outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), 3);
    QSet<QByteArray> components;
    for (const RecordedRequest &request : requests) {
        QCOMPARE(request.method, QByteArray("REPORT"));
        QCOMPARE(request.target, QByteArray("/cal/"));
        QCOMPARE(request.header("Depth"), QByteArray("1"));
        // The requests run in parallel, so they may arrive in any order.
        for (const QByteArray &component : QByteArrayList {"VEVENT", "VTODO", "VJOURNAL"}) {
            if (request.body.contains("\"" + component + "\"")) {
                components.insert(component);
                QCOMPARE(
                    bodyDifference(calendarQuery(component, timeRange), request.body), QString());
            }
        }
    }
    QCOMPARE(components.size(), 3);
}

void TestDavItemsListJob::oneQueryForEveryKind_data()
{
    QTest::addColumn<QStringList>("filter");
    QTest::addColumn<QString>("start");
    // The components the per-kind queries name; empty: the one query for every kind.
    QTest::addColumn<QByteArrayList>("components");
    QTest::newRow("every kind") << QStringList() << QString() << QByteArrayList();
    QTest::newRow("calendar filter")
        << QStringList {QStringLiteral("text/calendar")} << QString() << QByteArrayList();
    QTest::newRow("all three kinds named")
        << QStringList {eventType, todoType, journalType} << QString() << QByteArrayList();
    // A time range applies to a component kind, and a filter may want fewer kinds.
    QTest::newRow("time range") << QStringList() << QStringLiteral("20240101T000000Z")
                                << QByteArrayList {"VEVENT", "VTODO", "VJOURNAL"};
    QTest::newRow("events only") << QStringList {eventType} << QString()
                                 << QByteArrayList {"VEVENT"};
}

void TestDavItemsListJob::oneQueryForEveryKind()
{
    QFETCH(QStringList, filter);
    QFETCH(QString, start);
    QFETCH(QByteArrayList, components);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) {
        return ScriptedReply::multistatus(multistatusOf({collectionResponse,
            itemResponse("/cal/e.ics", "\"1\""), itemResponse("/cal/t.ics", "\"2\"")}));
    });
    auto *job = new DavItemsListJob(
        DavUrl(server.url(QStringLiteral("/cal/")), CalDav), std::make_shared<EtagCache>());
    job->setOneQueryForEveryKind(true);
    job->setContentMimeTypes(filter);
    job->setTimeRange(start, QString());
    Listing outcome = runJob(job);
    QCOMPARE(outcome.job->error(), 0);
    const QList<RecordedRequest> requests = server.requests();
    QCOMPARE(requests.size(), qMax(1, components.size()));
    if (components.isEmpty()) {
        QCOMPARE(requests.first().method, QByteArray("REPORT"));
        QCOMPARE(requests.first().header("Depth"), QByteArray("1"));
        QCOMPARE(bodyDifference("<c:calendar-query xmlns:d=\"DAV:\" "
                                "xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
                                "<d:prop><d:getetag/><d:resourcetype/></d:prop>"
                                "<c:filter><c:comp-filter name=\"VCALENDAR\"/></c:filter>"
                                "</c:calendar-query>",
                     requests.first().body),
            QString());
        const DavItem::List items = outcome.job->items();
        QCOMPARE(items.size(), 2);
        for (const DavItem &item : items) {
            QCOMPARE(item.contentType(), QStringLiteral("text/calendar"));
        }
        return;
    }
    QSet<QByteArray> asked;
    for (const RecordedRequest &request : requests) {
        for (const QByteArray &component : qAsConst(components)) {
            if (request.body.contains("\"" + component + "\"")) {
                asked.insert(component);
            }
        }
    }
    QCOMPARE(asked.size(), components.size());
}

void TestDavItemsListJob::oneQueryAnsweredEmpty_data()
{
    QTest::addColumn<bool>("eventsThere");
    QTest::newRow("lists nothing without a kind, as SOGo") << true;
    QTest::newRow("empty calendar") << false;
}

void TestDavItemsListJob::oneQueryAnsweredEmpty()
{
    QFETCH(bool, eventsThere);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([eventsThere](const RecordedRequest &request) {
        const bool byKind = request.body.contains("VEVENT") || request.body.contains("VTODO")
            || request.body.contains("VJOURNAL");
        QByteArrayList responses {collectionResponse};
        if (byKind && eventsThere && request.body.contains("VEVENT")) {
            responses.append(itemResponse("/cal/e.ics", "\"1\""));
        }
        return ScriptedReply::multistatus(multistatusOf(responses));
    });
    auto cache = std::make_shared<EtagCache>();
    cache->setEtag(shown(server, QStringLiteral("/cal/e.ics")), QStringLiteral("\"1\""));
    auto *job = new DavItemsListJob(DavUrl(server.url(QStringLiteral("/cal/")), CalDav), cache);
    job->setOneQueryForEveryKind(true);
    Listing outcome = runJob(job);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(server.requests().size(), 4);
    QCOMPARE(remoteIdsOf(outcome.job->items()),
        eventsThere ? QStringList {shown(server, QStringLiteral("/cal/e.ics"))} : QStringList());
    QCOMPARE(outcome.job->deletedItems().size(), eventsThere ? 0 : 1);
    if (eventsThere) {
        QCOMPARE(outcome.job->items().first().contentType(), eventType);
    }
}

void TestDavItemsListJob::propfindListings_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QStringList>("filter");
    QTest::addColumn<QString>("contentType");
    QTest::newRow("CardDAV") << CardDav << QStringList() << QStringLiteral("text/directory");
    QTest::newRow("CardDAV, filtered") << CardDav << QStringList {QStringLiteral("text/directory")}
                                       << QStringLiteral("text/directory");
    QTest::newRow("GroupDAV") << GroupDav << QStringList() << QString();
    QTest::newRow("GroupDAV, empty type accepted")
        << GroupDav << QStringList {QString()} << QString();
}

void TestDavItemsListJob::propfindListings()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QStringList, filter);
    QFETCH(QString, contentType);
    ScriptedServer server;
    QVERIFY(server.listen());
    // A depth-1 PROPFIND answers for the collection first; it is no item.
    server.enqueue(ScriptedReply::multistatus(
        multistatusOf({collectionResponse, itemResponse("/cal/a", "\"1\"")})));
    auto *job = new DavItemsListJob(
        DavUrl(server.url(QStringLiteral("/cal/")), protocol), std::make_shared<EtagCache>());
    job->setContentMimeTypes(filter);
    Listing outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("PROPFIND"));
    QCOMPARE(request.target, QByteArray("/cal/"));
    QCOMPARE(request.header("Depth"), QByteArray("1"));
    QCOMPARE(bodyDifference(itemPropfind, request.body), QString());

    const DavItem::List items = outcome.job->items();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).url().toDisplayString(), shown(server, QStringLiteral("/cal/a")));
    QCOMPARE(items.at(0).url().protocol(), protocol);
    QCOMPARE(items.at(0).contentType(), contentType);
    QVERIFY(items.at(0).data().isEmpty());
}

void TestDavItemsListJob::publishedFilterTypes_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::newRow("CalDAV") << CalDav;
    QTest::newRow("CardDAV") << CardDav;
    QTest::newRow("GroupDAV") << GroupDav;
}

void TestDavItemsListJob::publishedFilterTypes()
{
    QFETCH(Ossel::Protocol, protocol);
    const QStringList types = ProtocolInfo::listMimeTypes(protocol);
    QVERIFY(!types.isEmpty());
    for (const QString &type : types) {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.setHandler([](const RecordedRequest &) {
            return ScriptedReply::multistatus(
                multistatusOf({collectionResponse, itemResponse("/cal/a", "\"1\"")}));
        });
        auto *job = new DavItemsListJob(
            DavUrl(server.url(QStringLiteral("/cal/")), protocol), std::make_shared<EtagCache>());
        job->setContentMimeTypes({type});
        Listing outcome = runJob(job);
        QCOMPARE(outcome.job->error(), 0);
        QCOMPARE(server.requests().size(), 1);
        QCOMPARE(outcome.job->items().size(), 1);
        QCOMPARE(outcome.job->items().first().contentType(), type);
    }
}

void TestDavItemsListJob::mediaTypeFilters_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QStringList>("filter");
    // The listings asked for: the components of the calendar-queries, or one PROPFIND ("*").
    QTest::addColumn<QByteArrayList>("asked");
    const QByteArrayList propfind {"*"};
    QTest::newRow("CalDAV, text/calendar")
        << CalDav << QStringList {QStringLiteral("text/calendar")}
        << QByteArrayList {"VEVENT", "VJOURNAL", "VTODO"};
    QTest::newRow("CalDAV, any case, parameters aside")
        << CalDav << QStringList {QStringLiteral(" Text/Calendar ; charset=utf-8")}
        << QByteArrayList {"VEVENT", "VJOURNAL", "VTODO"};
    QTest::newRow("CalDAV, one component")
        << CalDav << QStringList {QStringLiteral("text/calendar;component=vtodo")}
        << QByteArrayList {"VTODO"};
    QTest::newRow("CalDAV, a quoted component and a dialect type")
        << CalDav
        << QStringList {QStringLiteral("text/calendar; component=\"VJOURNAL\""), eventType}
        << QByteArrayList {"VEVENT", "VJOURNAL"};
    QTest::newRow("CalDAV, a kind named twice")
        << CalDav << QStringList {eventType, QStringLiteral("text/calendar")}
        << QByteArrayList {"VEVENT", "VJOURNAL", "VTODO"};
    QTest::newRow("CalDAV, a card type beside a calendar type")
        << CalDav << QStringList {QStringLiteral("text/vcard"), todoType}
        << QByteArrayList {"VTODO"};
    QTest::newRow("CardDAV, text/vcard")
        << CardDav << QStringList {QStringLiteral("text/vcard")} << propfind;
    QTest::newRow("CardDAV, text/x-vcard")
        << CardDav << QStringList {QStringLiteral("TEXT/X-VCARD")} << propfind;
    QTest::newRow("GroupDAV, text/calendar")
        << GroupDav << QStringList {QStringLiteral("text/calendar")} << propfind;
    QTest::newRow("GroupDAV, text/x-vcard")
        << GroupDav << QStringList {QStringLiteral("text/x-vcard")} << propfind;
}

void TestDavItemsListJob::mediaTypeFilters()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QStringList, filter);
    QFETCH(QByteArrayList, asked);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Each listing finds an item of its own, so the items show which listing found them.
    server.setHandler([](const RecordedRequest &request) {
        QByteArray name = "all";
        for (const char *component : {"VEVENT", "VTODO", "VJOURNAL"}) {
            if (request.body.contains(QByteArray("\"") + component + "\"")) {
                name = component;
            }
        }
        return ScriptedReply::multistatus(
            multistatusOf({collectionResponse, itemResponse("/cal/" + name.toLower(), "\"1\"")}));
    });
    auto *job = new DavItemsListJob(
        DavUrl(server.url(QStringLiteral("/cal/")), protocol), std::make_shared<EtagCache>());
    job->setContentMimeTypes(filter);
    Listing outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    QByteArrayList sent;
    for (const RecordedRequest &request : server.requests()) {
        QCOMPARE(request.method, QByteArray(protocol == CalDav ? "REPORT" : "PROPFIND"));
        QByteArray component = "*";
        for (const char *name : {"VEVENT", "VTODO", "VJOURNAL"}) {
            if (request.body.contains(QByteArray("\"") + name + "\"")) {
                component = name;
            }
        }
        sent.append(component);
    }
    std::sort(sent.begin(), sent.end());
    QCOMPARE(sent, asked);

    // The items carry the dialect's own type of the listing that found them.
    QStringList types;
    for (const DavItem &item : outcome.job->items()) {
        const QString path = item.url().url().path();
        const QString expected = path == QLatin1String("/cal/vevent") ? eventType
            : path == QLatin1String("/cal/vtodo")                     ? todoType
            : path == QLatin1String("/cal/vjournal")
            ? journalType
            : ProtocolInfo::listMimeTypes(protocol).first();
        QCOMPARE(item.contentType(), expected);
        types.append(item.contentType());
    }
    QCOMPARE(types.size(), asked.size());
}

void TestDavItemsListJob::noListQueryAccepted_data()
{
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QStringList>("filter");
    QTest::newRow("CalDAV, a card type") << CalDav << QStringList {QStringLiteral("text/vcard")};
    QTest::newRow("CalDAV, a component it does not list")
        << CalDav << QStringList {QStringLiteral("text/calendar; component=VFREEBUSY")};
    QTest::newRow("CalDAV, the type in another case")
        << CalDav << QStringList {eventType.toUpper()};
    QTest::newRow("CardDAV, a calendar type")
        << CardDav << QStringList {QStringLiteral("text/calendar")};
    QTest::newRow("GroupDAV without the empty type")
        << GroupDav << QStringList {QStringLiteral("text/directory")};
}

void TestDavItemsListJob::noListQueryAccepted()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QStringList, filter);
    ScriptedServer server;
    QVERIFY(server.listen());
    auto cache = std::make_shared<EtagCache>();
    cache->setEtag(QStringLiteral("http://127.0.0.1/cal/a"), QStringLiteral("\"1\""));
    std::unique_ptr<DavItemsListJob> job(
        new DavItemsListJob(DavUrl(server.url(QStringLiteral("/cal/")), protocol), cache));
    job->setAutoDelete(false);
    job->setContentMimeTypes(filter);
    int results = 0;
    connect(job.get(), &Errand::result, job.get(), [&results] { ++results; });
    job->start();
    // Nothing comes inside start(): a caller connecting after it hears the result too.
    QCOMPARE(results, 0);
    QTRY_COMPARE(results, 1);
    QCOMPARE(job->error(), int(ItemListNoMimeType));
    QCOMPARE(job->errorText(),
        QStringLiteral("There was a problem with the request. The requested MIME types are not "
                       "supported."));
    QTest::qWait(100);
    QCOMPARE(results, 1);
    QVERIFY(server.requests().isEmpty());
    QVERIFY(job->items().isEmpty());
}

void TestDavItemsListJob::responsesChosen()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    const QByteArray twice = "<d:response><d:href>/cal/twice</d:href>"
                             "<d:propstat><d:prop><d:getetag>\"early\"</d:getetag></d:prop>"
                             "<d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                             "<d:propstat><d:prop><d:getetag/></d:prop>"
                             "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
                             "<d:propstat><d:prop><d:getetag>\"late\"</d:getetag></d:prop>"
                             "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>";
    const QByteArray missing = "<d:response><d:href>/cal/missing</d:href>"
                               "<d:propstat><d:prop><d:getetag>\"m\"</d:getetag></d:prop>"
                               "<d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>"
                               "</d:response>";
    const QByteArray noHref = "<d:response><d:propstat><d:prop><d:getetag>\"h\"</d:getetag>"
                              "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                              "</d:response>";
    server.enqueue(ScriptedReply::multistatus(multistatusOf({
        collectionResponse,
        twice,
        missing,
        noHref,
        itemResponse("/cal/dup", "\"first\""),
        itemResponse("/cal/dup", "\"second\""),
        responseOf("/cal/bare", QByteArray()),
    })));
    Listing outcome = runJob(new DavItemsListJob(
        DavUrl(server.url(QStringLiteral("/cal/")), CardDav), std::make_shared<EtagCache>()));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    const DavItem::List items = outcome.job->items();
    QCOMPARE(remoteIdsOf(items),
        (QStringList {shown(server, QStringLiteral("/cal/twice")),
            shown(server, QStringLiteral("/cal/dup")),
            shown(server, QStringLiteral("/cal/bare"))}));
    QCOMPARE(items.at(0).etag(), QStringLiteral("\"late\""));
    QCOMPARE(items.at(1).etag(), QStringLiteral("\"first\""));
    QCOMPARE(items.at(2).etag(), QString());
}

// Items the cache holds are told apart by their cache entry, in a table that grows as the
// answers come: the first listing still wins, and the cached ones not listed are gone.
void TestDavItemsListJob::duplicatesAmongCachedItems()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    QByteArrayList eventResponses {itemResponse("/cal/shared", "\"1\"")};
    QByteArrayList todoResponses;
    QStringList expected {shown(server, QStringLiteral("/cal/shared"))};
    auto cache = std::make_shared<EtagCache>();
    cache->setEtag(expected.first(), QStringLiteral("\"1\""));
    for (const char *kind : {"e", "t"}) {
        for (int i = 0; i < 150; ++i) {
            const QByteArray path = "/cal/" + QByteArray(kind) + QByteArray::number(i);
            (kind[0] == 'e' ? eventResponses : todoResponses).append(itemResponse(path, "\"1\""));
            expected.append(shown(server, QString::fromLatin1(path)));
            cache->setEtag(expected.last(), QStringLiteral("\"1\""));
        }
    }
    cache->setEtag(shown(server, QStringLiteral("/cal/e3")), QStringLiteral("\"old\""));
    for (const char *path : {"/cal/gone-b", "/cal/gone-a", "/cal/gone-c"}) {
        cache->setEtag(shown(server, QString::fromLatin1(path)), QStringLiteral("\"1\""));
    }
    todoResponses << itemResponse("/cal/shared", "\"2\"") << itemResponse("/cal/e5", "\"2\"");
    const ScriptedReply events = ScriptedReply::multistatus(multistatusOf(eventResponses));
    const ScriptedReply todos
        = delayed(ScriptedReply::multistatus(multistatusOf(todoResponses)), 300);
    const ScriptedReply journals = delayed(
        ScriptedReply::multistatus(multistatusOf({itemResponse("/cal/shared", "\"3\"")})), 600);
    server.setHandler([=](const RecordedRequest &request) {
        return byComponent(request, events, todos, journals);
    });
    Listing outcome
        = runJob(new DavItemsListJob(DavUrl(server.url(QStringLiteral("/cal/")), CalDav), cache));
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(remoteIdsOf(outcome.job->items()), expected);
    QCOMPARE(remoteIdsOf(outcome.job->changedItems()),
        QStringList {shown(server, QStringLiteral("/cal/e3"))});
    QCOMPARE(outcome.job->deletedItems(),
        (QStringList {shown(server, QStringLiteral("/cal/gone-a")),
            shown(server, QStringLiteral("/cal/gone-b")),
            shown(server, QStringLiteral("/cal/gone-c"))}));
}

void TestDavItemsListJob::duplicatesAcrossReplies()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    const ScriptedReply events = ScriptedReply::multistatus(multistatusOf(
        {itemResponse("/cal/shared", "\"e\""), itemResponse("/cal/event", "\"e1\"")}));
    const ScriptedReply todos
        = delayed(ScriptedReply::multistatus(multistatusOf(
                      {itemResponse("/cal/todo", "\"t1\""), itemResponse("/cal/shared", "\"t\"")})),
            300);
    const ScriptedReply journals = delayed(
        ScriptedReply::multistatus(multistatusOf({itemResponse("/cal/shared", "\"j\"")})), 600);
    server.setHandler([=](const RecordedRequest &request) {
        return byComponent(request, events, todos, journals);
    });
    Listing outcome = runJob(new DavItemsListJob(
        DavUrl(server.url(QStringLiteral("/cal/")), CalDav), std::make_shared<EtagCache>()));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    const DavItem::List items = outcome.job->items();
    QCOMPARE(remoteIdsOf(items),
        (QStringList {shown(server, QStringLiteral("/cal/shared")),
            shown(server, QStringLiteral("/cal/event")),
            shown(server, QStringLiteral("/cal/todo"))}));
    QCOMPARE(items.at(0).contentType(), eventType);
    QCOMPARE(items.at(0).etag(), QStringLiteral("\"e\""));
    QCOMPARE(items.at(2).contentType(), todoType);
    QCOMPARE(remoteIdsOf(outcome.job->changedItems()), remoteIdsOf(items));
}

void TestDavItemsListJob::itemUrls_data()
{
    // PORT stands for the scripted server's port; an empty item URL means the href is skipped.
    QTest::addColumn<QByteArray>("href");
    QTest::addColumn<QByteArray>("itemUrl");
    QTest::addColumn<QByteArray>("remoteId");
    QTest::newRow("absolute path")
        << QByteArray("/cal/a.ics") << QByteArray("http://alice:pw@127.0.0.1:PORT/cal/a.ics")
        << QByteArray("http://127.0.0.1:PORT/cal/a.ics");
    QTest::newRow("relative reference")
        << QByteArray("b.ics") << QByteArray("http://alice:pw@127.0.0.1:PORT/cal/b.ics")
        << QByteArray("http://127.0.0.1:PORT/cal/b.ics");
    QTest::newRow("full URL, same origin")
        << QByteArray("http://127.0.0.1:PORT/other/c.ics")
        << QByteArray("http://alice:pw@127.0.0.1:PORT/other/c.ics")
        << QByteArray("http://127.0.0.1:PORT/other/c.ics");
    QTest::newRow("other user in the href")
        << QByteArray("http://eve:secret@127.0.0.1:PORT/cal/d.ics")
        << QByteArray("http://alice:pw@127.0.0.1:PORT/cal/d.ics")
        << QByteArray("http://127.0.0.1:PORT/cal/d.ics");
    QTest::newRow("http, other host") << QByteArray("http://elsewhere.example/e.ics")
                                      << QByteArray("http://elsewhere.example/e.ics")
                                      << QByteArray("http://elsewhere.example/e.ics");
    QTest::newRow("http, other port")
        << QByteArray("http://127.0.0.1:1/f.ics") << QByteArray("http://127.0.0.1:1/f.ics")
        << QByteArray("http://127.0.0.1:1/f.ics");
    QTest::newRow("https, other host")
        << QByteArray("https://secure.example/g.ics") << QByteArray("https://secure.example/g.ics")
        << QByteArray("https://secure.example/g.ics");
    QTest::newRow("https, same host") << QByteArray("https://127.0.0.1:1/h.ics")
                                      << QByteArray("https://alice:pw@127.0.0.1:1/h.ics")
                                      << QByteArray("https://127.0.0.1:1/h.ics");
    // Servers that indent their answers may wrap an href in white space.
    QTest::newRow("blanks around")
        << QByteArray("\n  /cal/j.ics \n") << QByteArray("http://alice:pw@127.0.0.1:PORT/cal/j.ics")
        << QByteArray("http://127.0.0.1:PORT/cal/j.ics");
    QTest::newRow("not http") << QByteArray("mailto:bob@example.org") << QByteArray()
                              << QByteArray();
    QTest::newRow("file") << QByteArray("file:///etc/passwd") << QByteArray() << QByteArray();
}

void TestDavItemsListJob::itemUrls()
{
    QFETCH(QByteArray, href);
    QFETCH(QByteArray, itemUrl);
    QFETCH(QByteArray, remoteId);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(
        multistatusOf({collectionResponse, itemResponse(withPort(href, server), "\"1\"")})));
    // Stored under the remote id, the item counts as unchanged: the id is the cache's key.
    auto cache = std::make_shared<EtagCache>();
    if (!remoteId.isEmpty()) {
        cache->setEtag(QString::fromUtf8(withPort(remoteId, server)), QStringLiteral("\"1\""));
    }
    const QUrl collection
        = server.url(QStringLiteral("/cal/"), QStringLiteral("alice"), QStringLiteral("pw"));
    Listing outcome = runJob(new DavItemsListJob(DavUrl(collection, CardDav), cache));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    const DavItem::List items = outcome.job->items();
    if (itemUrl.isEmpty()) {
        QVERIFY(items.isEmpty());
        return;
    }
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.at(0).url().url(), QUrl(QString::fromUtf8(withPort(itemUrl, server))));
    QCOMPARE(items.at(0).url().toDisplayString(), QString::fromUtf8(withPort(remoteId, server)));
    QVERIFY(outcome.job->changedItems().isEmpty());
    QVERIFY(outcome.job->deletedItems().isEmpty());
}

// The caller may change its cache while a listing runs. The listing compares with the cache as
// it first read it, held apart from the caller's changes: an item cached after the listing began
// is not reported gone, and the caller's changes stay its own.
void TestDavItemsListJob::cacheChangedWhileListing()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    const ScriptedReply events = ScriptedReply::multistatus(
        multistatusOf({collectionResponse, itemResponse("/cal/a", "\"1\"")}));
    const ScriptedReply todos = delayed(ScriptedReply::multistatus(multistatusOf(
                                            {collectionResponse, itemResponse("/cal/b", "\"2\"")})),
        1500);
    const ScriptedReply journals
        = delayed(ScriptedReply::multistatus(multistatusOf({collectionResponse})), 1500);
    server.setHandler([&](const RecordedRequest &request) {
        return byComponent(request, events, todos, journals);
    });
    auto cache = std::make_shared<EtagCache>();
    for (const char *path : {"/cal/a", "/cal/b", "/cal/c"}) {
        cache->setEtag(shown(server, QString::fromLatin1(path)), QStringLiteral("\"1\""));
    }
    // After the events have been read, before the other answers come.
    QTimer::singleShot(500, [&] {
        cache->removeEtag(shown(server, QStringLiteral("/cal/a")));
        cache->removeEtag(shown(server, QStringLiteral("/cal/b")));
        cache->setEtag(shown(server, QStringLiteral("/cal/d")), QStringLiteral("\"1\""));
    });
    Listing outcome
        = runJob(new DavItemsListJob(DavUrl(server.url(QStringLiteral("/cal/")), CalDav), cache));
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(remoteIdsOf(outcome.job->items()),
        (QStringList {
            shown(server, QStringLiteral("/cal/a")), shown(server, QStringLiteral("/cal/b"))}));
    QCOMPARE(remoteIdsOf(outcome.job->changedItems()),
        QStringList {shown(server, QStringLiteral("/cal/b"))});
    QCOMPARE(outcome.job->deletedItems(), QStringList {shown(server, QStringLiteral("/cal/c"))});
    QCOMPARE(cache->urls(),
        (QStringList {
            shown(server, QStringLiteral("/cal/c")), shown(server, QStringLiteral("/cal/d"))}));
}

void TestDavItemsListJob::comparedWithCache()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::multistatus(multistatusOf({
        collectionResponse,
        itemResponse("/cal/same", "\"1\""),
        itemResponse("/cal/changed", "\"new\""),
        itemResponse("/cal/quoted", "\"2\""),
        itemResponse("/cal/fresh", "W/\"f\""),
    })));
    auto cache = std::make_shared<EtagCache>();
    cache->setEtag(shown(server, QStringLiteral("/cal/same")), QStringLiteral("\"1\""));
    cache->setEtag(shown(server, QStringLiteral("/cal/changed")), QStringLiteral("\"old\""));
    cache->setEtag(shown(server, QStringLiteral("/cal/quoted")), QStringLiteral("2"));
    cache->setEtag(shown(server, QStringLiteral("/cal/gone-b")), QStringLiteral("\"b\""));
    cache->setEtag(shown(server, QStringLiteral("/cal/gone-a")), QStringLiteral("\"a\""));
    const QStringList cachedBefore = cache->urls();
    Listing outcome
        = runJob(new DavItemsListJob(DavUrl(server.url(QStringLiteral("/cal/")), CardDav), cache));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    const DavItem::List items = outcome.job->items();
    QCOMPARE(items.size(), 4);
    QCOMPARE(items.at(2).etag(), QStringLiteral("\"2\""));
    QCOMPARE(items.at(3).etag(), QStringLiteral("W/\"f\""));
    QCOMPARE(remoteIdsOf(outcome.job->changedItems()),
        (QStringList {shown(server, QStringLiteral("/cal/changed")),
            shown(server, QStringLiteral("/cal/quoted")),
            shown(server, QStringLiteral("/cal/fresh"))}));
    QCOMPARE(outcome.job->deletedItems(),
        (QStringList {shown(server, QStringLiteral("/cal/gone-a")),
            shown(server, QStringLiteral("/cal/gone-b"))}));
    QCOMPARE(cache->urls(), cachedBefore);
}

void TestDavItemsListJob::answersWithoutListing_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("internalText"); // checked for ItemListFailed
    const QByteArray listing = multistatusOf({collectionResponse, itemResponse("/cal/a", "\"1\"")});
    ScriptedReply dropped;
    dropped.mode = ScriptedReply::Mode::CloseBeforeAnswer;

    QTest::newRow("HTML login page")
        << ScriptedReply::ok("<html><body><form>Sign in</form></body></html>", "text/html")
        << int(ItemListFailed) << 200 << notMultistatus;
    QTest::newRow("truncated multistatus")
        << ScriptedReply::multistatus(listing.left(listing.size() - 20)) << int(ItemListFailed)
        << 207 << notMultistatus;
    QTest::newRow("empty body") << ScriptedReply::multistatus(QByteArray()) << int(ItemListFailed)
                                << 207 << notMultistatus;
    QTest::newRow("other root element")
        << ScriptedReply::multistatus("<d:error xmlns:d=\"DAV:\"><d:response/></d:error>")
        << int(ItemListFailed) << 207 << notMultistatus;
    QTest::newRow("404") << ScriptedReply::withStatus(404) << int(RequestProblem) << 404
                         << QString();
    // Xandikos 0.2: a PROPFIND on a missing collection gives 207 and a response for the
    // collection whose own status is 404, its href the whole URL percent-encoded.
    const QByteArray missingCollection = "<d:response><d:href>%1</d:href>"
                                         "<d:status>HTTP/1.1 404 Not Found</d:status></d:response>";
    QTest::newRow("207 naming the collection missing, encoded href") << ScriptedReply::multistatus(
        multistatusOf({QByteArray(missingCollection).replace("%1", "http%3A//127.0.0.1%3A1/cal/")}))
                                                                     << int(RequestProblem) << 404
                                                                     << QString();
    QTest::newRow("207 naming the collection gone, path href")
        << ScriptedReply::multistatus(multistatusOf({QByteArray(missingCollection)
                                                         .replace("%1", "/cal")
                                                         .replace("404 Not Found", "410 Gone")}))
        << int(RequestProblem) << 410 << QString();
    // A member reported missing is no failure of the listing.
    QTest::newRow("207 naming a member missing") << ScriptedReply::multistatus(
        multistatusOf({collectionResponse, QByteArray(missingCollection).replace("%1", "/cal/a")}))
                                                 << 0 << 0 << QString();
    QTest::newRow("no answer") << dropped << int(RequestProblem) << 0 << QString();
    // RFC 4918 §9.1: the answer to a PROPFIND describes the collection asked about; a server
    // that answers for a vanished collection with nothing at all has listed nothing.
    QTest::newRow("empty multistatus") << ScriptedReply::multistatus(multistatusOf({}))
                                       << int(ItemListFailed) << 207 << collectionNotDescribed;
    QTest::newRow("MULTISTATUS") << ScriptedReply::multistatus("<D:MULTISTATUS xmlns:D=\"DAV:\"/>")
                                 << int(ItemListFailed) << 207 << collectionNotDescribed;
    // What the answer lists, it lists of no collection known to exist.
    QTest::newRow("items without the collection")
        << ScriptedReply::multistatus(
               multistatusOf({itemResponse("/cal/a", "\"2\""), itemResponse("/cal/c", "\"3\"")}))
        << int(ItemListFailed) << 207 << collectionNotDescribed;
    QTest::newRow("only the collection itself")
        << ScriptedReply::multistatus(multistatusOf({collectionResponse})) << 0 << 0 << QString();
}

void TestDavItemsListJob::answersWithoutListing()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    QFETCH(QString, internalText);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([reply](const RecordedRequest &) { return reply; });
    auto cache = std::make_shared<EtagCache>();
    const QStringList cached
        = {shown(server, QStringLiteral("/cal/a")), shown(server, QStringLiteral("/cal/b"))};
    for (const QString &remoteId : cached) {
        cache->setEtag(remoteId, QStringLiteral("\"1\""));
    }
    Listing outcome
        = runJob(new DavItemsListJob(DavUrl(server.url(QStringLiteral("/cal/")), CardDav), cache));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    QVERIFY(outcome.job->items().isEmpty());
    QVERIFY(outcome.job->changedItems().isEmpty());
    QCOMPARE(outcome.job->deletedItems(), cached);
    if (error == ItemListFailed) {
        QCOMPARE(outcome.job->errorText(), QStringLiteral("There was a problem with the request."));
        QCOMPARE(outcome.job->davError().internalErrorText(), internalText);
        QCOMPARE(outcome.job->davError().responseCode(), responseCode);
        QVERIFY(!outcome.job->canRetryLater());
    } else if (error == RequestProblem && responseCode == 404) {
        QCOMPARE(outcome.job->errorText(),
            QStringLiteral("There was a problem with the request.\nResource not found (404)."));
    }
}

void TestDavItemsListJob::collectionsOwnResponse_data()
{
    // PORT stands for the scripted server's port; an empty own href means the answer has no
    // response for the collection.
    QTest::addColumn<Ossel::Protocol>("protocol");
    QTest::addColumn<QString>("collectionPath");
    QTest::addColumn<QByteArray>("ownHref");
    QTest::addColumn<QByteArray>("ownProps");
    QTest::addColumn<bool>("ownFirst");
    QTest::addColumn<bool>("listed");
    const QByteArray collection = "<d:resourcetype><d:collection/></d:resourcetype>";
    const QByteArray plain = "<d:getetag>\"c\"</d:getetag><d:resourcetype/>";
    const QString cal = QStringLiteral("/cal/");

    QTest::newRow("path") << CardDav << cal << QByteArray("/cal/") << collection << true << true;
    QTest::newRow("path without the slash")
        << CardDav << cal << QByteArray("/cal") << collection << true << true;
    QTest::newRow("full URL") << CardDav << cal << QByteArray("http://127.0.0.1:PORT/cal/")
                              << collection << true << true;
    // A proxy in front of the server may give its hrefs another host.
    QTest::newRow("full URL of another host")
        << CardDav << cal << QByteArray("http://dav.internal:5232/cal/") << collection << true
        << true;
    QTest::newRow("percent-encoded path")
        << CardDav << cal << QByteArray("/c%61l/") << collection << true << true;
    QTest::newRow("whole href percent-encoded")
        << CardDav << cal << QByteArray("http%3A//127.0.0.1%3APORT/cal/") << collection << true
        << true;
    QTest::newRow("relative reference")
        << CardDav << cal << QByteArray("../cal/") << collection << true << true;
    QTest::newRow("blanks around the href")
        << CardDav << cal << QByteArray("\n  /cal/\n ") << collection << true << true;
    QTest::newRow("after the items")
        << CardDav << cal << QByteArray("/cal/") << collection << false << true;
    QTest::newRow("path with a space, encoded")
        << CardDav << QStringLiteral("/my cal/") << QByteArray("/my%20cal/") << collection << true
        << true;
    // Taken for an item, deleting its file would delete the whole collection.
    QTest::newRow("without collection resource type")
        << CardDav << cal << QByteArray("/cal/") << plain << true << true;
    QTest::newRow("full URL without collection resource type")
        << CardDav << cal << QByteArray("http://127.0.0.1:PORT/cal") << plain << false << true;
    QTest::newRow("GroupDAV, without collection resource type")
        << GroupDav << cal << QByteArray("/cal") << plain << true << true;
    QTest::newRow("REPORT, without collection resource type")
        << CalDav << cal << QByteArray("/cal/") << plain << false << true;

    QTest::newRow("no own response")
        << CardDav << cal << QByteArray() << QByteArray() << true << false;
    QTest::newRow("GroupDAV, no own response")
        << GroupDav << cal << QByteArray() << QByteArray() << true << false;
    QTest::newRow("a member collection only")
        << CardDav << cal << QByteArray("/cal/sub/") << collection << true << false;
    QTest::newRow("the parent only")
        << CardDav << cal << QByteArray("/") << collection << true << false;
    QTest::newRow("a collection of a similar name")
        << CardDav << cal << QByteArray("/cal2/") << collection << true << false;
    // A calendar-query answers for the members alone.
    QTest::newRow("REPORT, no own response")
        << CalDav << cal << QByteArray() << QByteArray() << true << true;
}

void TestDavItemsListJob::collectionsOwnResponse()
{
    QFETCH(Ossel::Protocol, protocol);
    QFETCH(QString, collectionPath);
    QFETCH(QByteArray, ownHref);
    QFETCH(QByteArray, ownProps);
    QFETCH(bool, ownFirst);
    QFETCH(bool, listed);
    ScriptedServer server;
    QVERIFY(server.listen());
    const QUrl collectionUrl = server.url(collectionPath);
    const QByteArray member
        = collectionUrl.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority) + "a.ics";
    QByteArrayList responses {itemResponse(member, "\"1\"")};
    if (!ownHref.isEmpty()) {
        const QByteArray own = responseOf(withPort(ownHref, server), ownProps);
        if (ownFirst) {
            responses.prepend(own);
        } else {
            responses.append(own);
        }
    }
    server.setHandler([responses](const RecordedRequest &) {
        return ScriptedReply::multistatus(multistatusOf(responses));
    });
    const QString memberId
        = collectionUrl.resolved(QUrl(QStringLiteral("a.ics"))).toDisplayString();
    const QString otherId = collectionUrl.resolved(QUrl(QStringLiteral("b.ics"))).toDisplayString();
    auto cache = std::make_shared<EtagCache>();
    cache->setEtag(memberId, QStringLiteral("\"1\""));
    cache->setEtag(otherId, QStringLiteral("\"2\""));
    Listing outcome = runJob(new DavItemsListJob(DavUrl(collectionUrl, protocol), cache));
    QCOMPARE(outcome.results, 1);
    if (!listed) {
        QCOMPARE(outcome.job->error(), int(ItemListFailed));
        QCOMPARE(outcome.job->latestResponseCode(), 207);
        QCOMPARE(outcome.job->davError().internalErrorText(), collectionNotDescribed);
        QVERIFY(outcome.job->items().isEmpty());
        QVERIFY(outcome.job->changedItems().isEmpty());
        QCOMPARE(outcome.job->deletedItems(), (QStringList {memberId, otherId}));
        return;
    }
    QCOMPARE(outcome.job->error(), 0);
    // Only the member: the collection is never an item of its own.
    QCOMPARE(remoteIdsOf(outcome.job->items()), QStringList {memberId});
    QVERIFY(outcome.job->changedItems().isEmpty());
    QCOMPARE(outcome.job->deletedItems(), QStringList {otherId});
}

void TestDavItemsListJob::oneOfThreeRequestsFails()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    const ScriptedReply events
        = ScriptedReply::multistatus(multistatusOf({itemResponse("/cal/event", "\"e\"")}));
    const ScriptedReply todos = delayed(ScriptedReply::withStatus(503), 100);
    // The last answer comes well after the failure: the result must wait for it.
    const ScriptedReply journals = delayed(
        ScriptedReply::multistatus(multistatusOf({itemResponse("/cal/journal", "\"j\"")})), 500);
    server.setHandler([=](const RecordedRequest &request) {
        return byComponent(request, events, todos, journals);
    });
    auto cache = std::make_shared<EtagCache>();
    cache->setEtag(shown(server, QStringLiteral("/cal/event")), QStringLiteral("\"e\""));
    cache->setEtag(shown(server, QStringLiteral("/cal/todo")), QStringLiteral("\"t\""));
    Listing outcome
        = runJob(new DavItemsListJob(DavUrl(server.url(QStringLiteral("/cal/")), CalDav), cache));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(server.requests().size(), 3);
    QCOMPARE(outcome.job->error(), int(RequestProblem));
    QCOMPARE(outcome.job->latestResponseCode(), 503);
    QVERIFY(outcome.job->canRetryLater());
    const DavItem::List items = outcome.job->items();
    QCOMPARE(remoteIdsOf(items),
        (QStringList {shown(server, QStringLiteral("/cal/event")),
            shown(server, QStringLiteral("/cal/journal"))}));
    QCOMPARE(items.at(1).contentType(), journalType);
    QCOMPARE(remoteIdsOf(outcome.job->changedItems()),
        QStringList {shown(server, QStringLiteral("/cal/journal"))});
    // The failed query's item is among the gone ones: callers must look at the error first.
    QCOMPARE(outcome.job->deletedItems(), QStringList {shown(server, QStringLiteral("/cal/todo"))});
}

void TestDavItemsListJob::answersReadAsTheyArrive_data()
{
    QTest::addColumn<QVector<ScriptedReply>>("replies");
    QTest::addColumn<bool>("login");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("transportError");
    QTest::addColumn<QStringList>("paths");

    const QByteArray listing = multistatusOf({collectionResponse, itemResponse("/cal/a", "\"1\""),
        itemResponse("/cal/b", "\"2\""), itemResponse("/cal/a", "\"3\"")});
    const QByteArray other = multistatusOf({collectionResponse, itemResponse("/cal/x", "\"9\"")});
    const QStringList both {QStringLiteral("/cal/a"), QStringLiteral("/cal/b")};

    ScriptedReply tiny = ScriptedReply::multistatus(listing);
    tiny.mode = ScriptedReply::Mode::Chunked;
    tiny.chunkSize = 7;
    QTest::newRow("in chunks of 7 bytes")
        << QVector<ScriptedReply> {tiny} << false << 0 << 0 << both;
    ScriptedReply zipped = tiny;
    zipped.gzip = true;
    zipped.chunkSize = 5;
    QTest::newRow("compressed, in chunks of 5 bytes")
        << QVector<ScriptedReply> {zipped} << false << 0 << 0 << both;
    // What an answer before the last one of the exchange held is no listing.
    ScriptedReply moved = ScriptedReply::redirect(301, "/moved/cal/");
    moved.body = other;
    QTest::newRow("after a redirect with a body of its own")
        << QVector<ScriptedReply> {moved, ScriptedReply::multistatus(listing)} << false << 0 << 0
        << both;
    ScriptedReply challenge = ScriptedReply::digestChallenge("dav", "n1");
    challenge.body = other;
    QTest::newRow("after a login challenge with a body of its own")
        << QVector<ScriptedReply> {challenge, ScriptedReply::multistatus(listing)} << true << 0 << 0
        << both;
    // An answer cut off lists nothing, not the items read before the cut.
    ScriptedReply unended = ScriptedReply::multistatus(listing.left(listing.size() - 30));
    unended.noContentLength = true;
    unended.closeAfter = true;
    QTest::newRow("ended by the connection before the document")
        << QVector<ScriptedReply> {unended} << false << int(RequestProblem)
        << int(Sluice::ConnectionLost) << QStringList();
    ScriptedReply cut = ScriptedReply::multistatus(listing);
    cut.mode = ScriptedReply::Mode::CloseMidChunked;
    cut.cutAfterBytes = listing.size() - 30;
    cut.chunkSize = 64;
    QTest::newRow("chunked, cut before the last chunk")
        << QVector<ScriptedReply> {cut} << false << int(RequestProblem)
        << int(Sluice::ConnectionLost) << QStringList();
    QTest::newRow("malformed after its responses")
        << QVector<ScriptedReply> {ScriptedReply::multistatus(
               listing.left(listing.size() - 17) + "<d:x></d:y></d:multistatus>")}
        << false << int(ItemListFailed) << 0 << QStringList();
}

void TestDavItemsListJob::answersReadAsTheyArrive()
{
    QFETCH(QVector<ScriptedReply>, replies);
    QFETCH(bool, login);
    QFETCH(int, error);
    QFETCH(int, transportError);
    QFETCH(QStringList, paths);
    ScriptedServer server;
    QVERIFY(server.listen());
    for (const ScriptedReply &reply : qAsConst(replies)) {
        server.enqueue(reply);
    }
    const QUrl url = login
        ? server.url(QStringLiteral("/cal/"), QStringLiteral("user"), QStringLiteral("secret"))
        : server.url(QStringLiteral("/cal/"));
    auto *job = new DavItemsListJob(DavUrl(url, CardDav), std::make_shared<EtagCache>());
    Listing outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->davError().jobErrorCode(), transportError);
    QStringList listed;
    for (const DavItem &item : outcome.job->items()) {
        listed.append(item.url().url().path());
    }
    QCOMPARE(listed, paths);
    QCOMPARE(outcome.job->changedItems().size(), paths.size());
    QCOMPARE(outcome.job->items().value(0).etag(),
        paths.isEmpty() ? QString() : QStringLiteral("\"1\""));
}

QTEST_GUILESS_MAIN(TestDavItemsListJob)
#include "tst_davitemslistjob.moc"
