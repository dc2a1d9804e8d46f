// The jobs, through the real transport, against a real DAV server started by
// tests/integration/run_interop.sh. The same cases run against every server; where a server
// departs from the RFCs, its entry in serverquirks.cpp says what it does instead.
#include "davcollectiondeletejob.h"
#include "davcollectionmodifyjob.h"
#include "davcollectionsfetchjob.h"
#include "davcollectionsmultifetchjob.h"
#include "davitemcreatejob.h"
#include "davitemdeletejob.h"
#include "davitemfetchjob.h"
#include "davitemmodifyjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "davprincipalhomesetsfetchjob.h"
#include "davprincipalsearchjob.h"
#include "error.h"
#include "etagcache.h"
#include "interopsupport.h"
#include "serverenv.h"
#include "serverquirks.h"

#include <QColor>
#include <QTest>
#include <QUuid>

#include <algorithm>

using namespace Ossel;
using namespace Interop;

// Runs a helper that checks with QVERIFY and QCOMPARE, and ends the case when it failed.
#define CHECKED(call)                                                                              \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed()) {                                                          \
            return;                                                                                \
        }                                                                                          \
    } while (false)

namespace {

const QString eventMime = QStringLiteral("application/x-vnd.vessa.calendar.event");
const QString todoMime = QStringLiteral("application/x-vnd.vessa.calendar.todo");
const QString journalMime = QStringLiteral("application/x-vnd.vessa.calendar.journal");
const QString cardListMime = QStringLiteral("text/directory");
const QString appleIcalNs = QStringLiteral("http://apple.com/ns/ical/");
const QString davNs = QStringLiteral("DAV:");

enum class Start { Root, Principal, Collection };
enum class WriteCase {
    ModifyWithCurrentEtag,
    ModifyWithStaleEtag,
    DeleteWithCurrentEtag,
    DeleteWithStaleEtag,
    CreateOverExisting,
    CreateWithUidInUse,
    DeleteVanished,
};
enum class Unauthorised { HomeSets, Collections, ItemsList, Multiget, ItemFetch };

QString uniqueName(const QString &purpose)
{
    return QStringLiteral("ossel-%1-%2")
        .arg(purpose, QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
}

QUrl childOf(const QUrl &collection, const QString &name)
{
    QUrl url = collection;
    url.setPath(collection.path() + name);
    return url;
}

QString shown(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo).toDisplayString();
}

// An href as a server writes it, against the URL the request went to.
QUrl resolved(const QUrl &base, const QString &href)
{
    if (href.startsWith(QLatin1Char('/'))) {
        QUrl url = base;
        url.setPath(href);
        return url;
    }
    return QUrl(href);
}

QStringList remoteIdsOf(const DavItem::List &items)
{
    QStringList ids;
    for (const DavItem &item : items) {
        ids.append(item.url().toDisplayString());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

QStringList sorted(QStringList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

QString payloadType(Protocol protocol)
{
    return protocol == CardDav ? QStringLiteral("text/vcard") : QStringLiteral("text/calendar");
}

QString suffix(Protocol protocol)
{
    return protocol == CardDav ? QStringLiteral(".vcf") : QStringLiteral(".ics");
}

// A first or changed version of an item of the protocol's kind, with the given UID.
QByteArray versionOf(Protocol protocol, const QString &uid, const QString &text)
{
    return protocol == CardDav ? cardPayload(uid, text, {"NOTE:" + text.toUtf8()})
                               : eventPayload(uid, text, QStringLiteral("11"));
}

// A calendar-color as the Apple extension writes it (#RRGGBB or #RRGGBBAA); invalid if empty.
QColor calendarColor(const QString &text)
{
    if (text.size() == 9) {
        QColor color(text.left(7));
        color.setAlpha(text.midRef(7, 2).toInt(nullptr, 16));
        return color;
    }
    return text.isEmpty() ? QColor() : QColor(text);
}

bool canReadAndWrite(Privileges privileges)
{
    return privileges.testFlag(All)
        || (privileges.testFlag(Read)
            && (privileges.testFlag(Write) || privileges.testFlag(WriteContent)));
}

QString collectionsText(const DavCollection::List &collections)
{
    QStringList lines;
    for (const DavCollection &collection : collections) {
        lines.append(collection.url().toDisplayString());
    }
    return lines.join(QStringLiteral(", "));
}

} // namespace

Q_DECLARE_METATYPE(Start)
Q_DECLARE_METATYPE(WriteCase)
Q_DECLARE_METATYPE(Unauthorised)
Q_DECLARE_METATYPE(Interop::Search)

class TestInterop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();

    void homeSets_data();
    void homeSets();
    void discovery_data();
    void discovery();

    void listingTracksChanges_data();
    void listingTracksChanges();
    void mimeFilter_data();
    void mimeFilter();
    void timeRange_data();
    void timeRange();
    void missingCollection_data();
    void missingCollection();

    void payloads_data();
    void payloads();
    void multiget_data();
    void multiget();

    void writes_data();
    void writes();

    void collectionModify_data();
    void collectionModify();
    void collectionDelete_data();
    void collectionDelete();

    void principalSearch_data();
    void principalSearch();

    void groupDav();

    void wrongPassword_data();
    void wrongPassword();

private:
    DavUrl dav(const QUrl &url, Protocol protocol) const;
    DavUrl withPassword(const QUrl &url, Protocol protocol, const QString &password) const;
    QUrl homeOf(Protocol protocol) const;
    QUrl collectionOf(Protocol protocol) const;
    QUrl startUrl(Start start, Protocol protocol) const;

    void addProtocolRows();
    void makeScratchCollection(Protocol protocol, const QString &purpose, QUrl *collection);
    void create(const QUrl &collection, Protocol protocol, const QString &name,
        const QByteArray &payload, DavItem *created);
    void fetch(const DavItem &item, DavItem *fetched);
    void expectContent(Protocol protocol, const QByteArray &actual, const QByteArray &expected);
    void discover(const QUrl &url, Protocol protocol, DavCollection::List *collections);
    void list(const QUrl &collection, Protocol protocol, const QStringList &mimeTypes,
        const QString &start, const QString &end, DavItem::List *items);

    ServerEnv env;
    Quirks quirks;
    QString serverName;
    // Collections the running case made; cleanup() deletes them.
    QVector<QUrl> scratch;
};

// --- the server and its URLs

void TestInterop::initTestCase()
{
    const QString path = qEnvironmentVariable("OSSEL_IT_SERVER_ENV");
    if (path.isEmpty()) {
        QSKIP("OSSEL_IT_SERVER_ENV is not set: run this through tests/integration/run_interop.sh");
    }
    const QString problem = env.load(path);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    serverName = env.value(QStringLiteral("SERVER_NAME"));
    quirks = quirksOf(serverName);
    qInfo("%s %s at %s, auth %s", qPrintable(serverName),
        qPrintable(env.value(QStringLiteral("SERVER_VERSION"))),
        qPrintable(env.value(QStringLiteral("ROOT_URL"))),
        qPrintable(env.value(QStringLiteral("AUTH"))));
}

void TestInterop::cleanup()
{
    for (const QUrl &collection : qAsConst(scratch)) {
        const auto job = finished(new DavCollectionDeleteJob(dav(collection, CalDav)));
        if (!job || job->error()) {
            qWarning("could not remove %s: %s", qPrintable(collection.toDisplayString()),
                job ? qPrintable(outcomeOf(*job)) : "no answer");
        }
    }
    scratch.clear();
}

DavUrl TestInterop::dav(const QUrl &url, Protocol protocol) const
{
    return withPassword(url, protocol, env.value(QStringLiteral("DAV_PASSWORD")));
}

DavUrl TestInterop::withPassword(const QUrl &url, Protocol protocol, const QString &password) const
{
    QUrl withCredentials = url;
    withCredentials.setUserName(env.value(QStringLiteral("DAV_USER")));
    withCredentials.setPassword(password);
    return DavUrl(withCredentials, protocol);
}

QUrl TestInterop::homeOf(Protocol protocol) const
{
    return env.url(protocol == CardDav ? QStringLiteral("ADDRESSBOOK_HOME_URL")
                                       : QStringLiteral("CALENDAR_HOME_URL"));
}

QUrl TestInterop::collectionOf(Protocol protocol) const
{
    return env.url(
        protocol == CardDav ? QStringLiteral("ADDRESSBOOK_URL") : QStringLiteral("CALENDAR_URL"));
}

QUrl TestInterop::startUrl(Start start, Protocol protocol) const
{
    switch (start) {
    case Start::Root:
        return env.url(QStringLiteral("ROOT_URL"));
    case Start::Principal:
        return env.url(QStringLiteral("PRINCIPAL_URL"));
    case Start::Collection:
        break;
    }
    return collectionOf(protocol);
}

void TestInterop::addProtocolRows()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::newRow("caldav") << CalDav;
    QTest::newRow("carddav") << CardDav;
}

// --- helpers that check as they go; run them through CHECKED

void TestInterop::makeScratchCollection(Protocol protocol, const QString &purpose, QUrl *collection)
{
    const QString name = uniqueName(purpose);
    const QUrl url = childOf(homeOf(protocol), name + QLatin1Char('/'));
    const QString displayName = QStringLiteral("Ossel ") + purpose;
    const int status = protocol == CardDav
        ? plainDavRequest("MKCOL", url, mkaddressbookBody(displayName),
            env.value(QStringLiteral("DAV_USER")), env.value(QStringLiteral("DAV_PASSWORD")))
        : plainDavRequest("MKCALENDAR", url, mkcalendarBody(displayName),
            env.value(QStringLiteral("DAV_USER")), env.value(QStringLiteral("DAV_PASSWORD")));
    QVERIFY2(status == 201,
        qPrintable(QStringLiteral("making %1 answered %2").arg(url.toDisplayString()).arg(status)));
    scratch.append(url);
    *collection = url;
}

void TestInterop::create(const QUrl &collection, Protocol protocol, const QString &name,
    const QByteArray &payload, DavItem *created)
{
    const QUrl url = childOf(collection, name + suffix(protocol));
    const auto job = finished(
        new DavItemCreateJob(DavItem(dav(url, protocol), payloadType(protocol), payload, {})));
    QVERIFY2(job, "the create job did not finish");
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    *created = job->item();
    QCOMPARE(created->url().toDisplayString(), shown(url));
    QVERIFY2(!created->etag().isEmpty(), "the read-back gave no etag");
}

void TestInterop::fetch(const DavItem &item, DavItem *fetched)
{
    const auto job = finished(new DavItemFetchJob(item));
    QVERIFY2(job, "the fetch job did not finish");
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    *fetched = job->item();
}

void TestInterop::expectContent(
    Protocol protocol, const QByteArray &actual, const QByteArray &expected)
{
    if (protocol == CardDav ? quirks.keepsCardBytes : quirks.keepsCalendarBytes) {
        QCOMPARE(actual, expected);
        return;
    }
    // A server that re-serialises keeps every content line, in its own order and folding.
    const QByteArrayList missing = missingContentLines(expected, actual);
    QVERIFY2(missing.isEmpty(),
        qPrintable(QStringLiteral("lines lost: %1\nserver copy:\n%2")
                       .arg(QString::fromUtf8(missing.join('\n')), QString::fromUtf8(actual))));
}

void TestInterop::discover(const QUrl &url, Protocol protocol, DavCollection::List *collections)
{
    const auto job = finished(new DavCollectionsFetchJob(dav(url, protocol)));
    QVERIFY2(job, "the collections fetch did not finish");
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    *collections = job->collections();
}

void TestInterop::list(const QUrl &collection, Protocol protocol, const QStringList &mimeTypes,
    const QString &start, const QString &end, DavItem::List *items)
{
    auto *job = new DavItemsListJob(dav(collection, protocol), std::make_shared<EtagCache>());
    job->setContentMimeTypes(mimeTypes);
    job->setTimeRange(start, end);
    const auto listed = finished(job);
    QVERIFY2(listed, "the listing did not finish");
    QVERIFY2(!listed->error(), qPrintable(outcomeOf(*listed)));
    *items = listed->items();
}

// --- discovery

void TestInterop::homeSets_data()
{
    QTest::addColumn<Start>("start");
    QTest::addColumn<Protocol>("protocol");
    QTest::newRow("calendar home from the root") << Start::Root << CalDav;
    QTest::newRow("calendar home from the principal") << Start::Principal << CalDav;
    QTest::newRow("calendar home from the calendar") << Start::Collection << CalDav;
    QTest::newRow("address book home from the root") << Start::Root << CardDav;
    QTest::newRow("address book home from the principal") << Start::Principal << CardDav;
    QTest::newRow("address book home from the address book") << Start::Collection << CardDav;
}

void TestInterop::homeSets()
{
    QFETCH(Start, start);
    QFETCH(Protocol, protocol);
    const QUrl from = startUrl(start, protocol);
    const auto job = finished(new DavPrincipalHomeSetsFetchJob(dav(from, protocol)));
    QVERIFY(job);
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    QStringList homes;
    const QStringList hrefs = job->homeSets();
    for (const QString &href : hrefs) {
        homes.append(shown(resolved(from, href)));
    }
    QVERIFY2(homes.contains(shown(homeOf(protocol))),
        qPrintable(QStringLiteral("home sets found: %1").arg(homes.join(QStringLiteral(", ")))));
}

void TestInterop::discovery_data()
{
    homeSets_data();
}

void TestInterop::discovery()
{
    QFETCH(Start, start);
    QFETCH(Protocol, protocol);
    const QUrl from = startUrl(start, protocol);
    auto *fetch = new DavCollectionsFetchJob(dav(from, protocol));
    QStringList announced;
    connect(fetch, &DavCollectionsFetchJob::collectionDiscovered, this,
        [&](Protocol announcedProtocol, const QString &collectionUrl,
            const QString &configuredUrl) {
            QCOMPARE(int(announcedProtocol), int(protocol));
            QCOMPARE(configuredUrl, shown(from));
            announced.append(collectionUrl);
        });
    const auto job = finished(fetch);
    QVERIFY(job);
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    const DavCollection::List collections = job->collections();
    QCOMPARE(announced.size(), collections.size());

    const QString home = homeOf(protocol).path();
    const DavCollection *fixture = nullptr;
    for (const DavCollection &collection : collections) {
        const QString where = collection.url().toDisplayString();
        QVERIFY2(announced.contains(where), qPrintable(where));
        QVERIFY2(collection.url().url().path().startsWith(home), qPrintable(where));
        QCOMPARE(collection.url().url().userName(), env.value(QStringLiteral("DAV_USER")));
        QCOMPARE(int(collection.url().protocol()), int(protocol));
        QVERIFY2(!collection.CTag().isEmpty(), qPrintable(where + QStringLiteral(": no CTag")));
        if (protocol == CardDav) {
            QCOMPARE(int(collection.contentTypes()), int(DavCollection::VCard));
        } else {
            QVERIFY2(collection.contentTypes() != 0, qPrintable(where));
            QVERIFY2(!collection.contentTypes().testFlag(DavCollection::VCard), qPrintable(where));
        }
        QVERIFY2(canReadAndWrite(collection.privileges()), qPrintable(where));
        if (where == shown(collectionOf(protocol))) {
            fixture = &collection;
        }
    }
    QVERIFY2(fixture,
        qPrintable(QStringLiteral("%1 not among: %2")
                       .arg(shown(collectionOf(protocol)), collectionsText(collections))));
    QVERIFY(!fixture->displayName().isEmpty());
    if (protocol == CardDav) {
        QVERIFY(!fixture->color().isValid());
    } else {
        QCOMPARE(int(fixture->contentTypes()), int(quirks.fixtureCalendarKinds));
        const QColor expected = calendarColor(quirks.defaultCalendarColor);
        QCOMPARE(fixture->color().isValid(), expected.isValid());
        if (expected.isValid()) {
            QCOMPARE(fixture->color().name(QColor::HexArgb), expected.name(QColor::HexArgb));
        }
    }
    if (protocol == CardDav) {
        // The address book discovery asks for no privileges, and then every one is assumed.
        QCOMPARE(int(fixture->privileges()), int(All));
    } else if (quirks.ownPrivileges) {
        QCOMPARE(int(fixture->privileges()), int(quirks.ownPrivileges));
    }
}

// --- listing

void TestInterop::listingTracksChanges_data()
{
    addProtocolRows();
}

void TestInterop::listingTracksChanges()
{
    QFETCH(Protocol, protocol);
    QUrl collection;
    CHECKED(makeScratchCollection(protocol, QStringLiteral("listing"), &collection));
    QMap<QString, DavItem> created;
    QMap<QString, QString> uids;
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        DavItem item;
        uids.insert(name, uniqueName(name));
        CHECKED(create(collection, protocol, name,
            versionOf(protocol, uids.value(name), QStringLiteral("Item ") + name), &item));
        created.insert(name, item);
    }
    const auto idOf
        = [&created](const QString &name) { return created.value(name).url().toDisplayString(); };

    auto cache = std::make_shared<EtagCache>();
    const auto first = finished(new DavItemsListJob(dav(collection, protocol), cache));
    QVERIFY(first);
    QVERIFY2(!first->error(), qPrintable(outcomeOf(*first)));
    const QStringList all
        = sorted({idOf(QStringLiteral("a")), idOf(QStringLiteral("b")), idOf(QStringLiteral("c"))});
    QCOMPARE(remoteIdsOf(first->items()), all);
    QCOMPARE(remoteIdsOf(first->changedItems()), all);
    QCOMPARE(first->deletedItems(), QStringList());
    const DavItem::List listed = first->items();
    for (const DavItem &item : listed) {
        const QString id = item.url().toDisplayString();
        const auto it = std::find_if(created.cbegin(), created.cend(),
            [&id](const DavItem &made) { return made.url().toDisplayString() == id; });
        QVERIFY(it != created.cend());
        // The listing's getetag and the GET's ETag name the same version.
        QCOMPARE(item.etag(), it->etag());
        QCOMPARE(item.contentType(), protocol == CardDav ? cardListMime : eventMime);
        QCOMPARE(item.url().url().userName(), env.value(QStringLiteral("DAV_USER")));
        QVERIFY(item.data().isEmpty());
        cache->setEtag(id, item.etag());
    }

    const auto second = finished(new DavItemsListJob(dav(collection, protocol), cache));
    QVERIFY(second);
    QVERIFY2(!second->error(), qPrintable(outcomeOf(*second)));
    QCOMPARE(remoteIdsOf(second->items()), all);
    QCOMPARE(remoteIdsOf(second->changedItems()), QStringList());
    QCOMPARE(second->deletedItems(), QStringList());

    // b changes, c vanishes, d is new; a stays as it was.
    DavItem changedB = created.value(QStringLiteral("b"));
    changedB.setData(
        versionOf(protocol, uids.value(QStringLiteral("b")), QStringLiteral("Item b changed")));
    const auto modify = finished(new DavItemModifyJob(changedB));
    QVERIFY(modify);
    QVERIFY2(!modify->error(), qPrintable(outcomeOf(*modify)));
    const auto remove = finished(new DavItemDeleteJob(created.value(QStringLiteral("c"))));
    QVERIFY(remove);
    QVERIFY2(!remove->error(), qPrintable(outcomeOf(*remove)));
    DavItem d;
    CHECKED(create(collection, protocol, QStringLiteral("d"),
        versionOf(protocol, uniqueName(QStringLiteral("d")), QStringLiteral("Item d")), &d));

    const auto third = finished(new DavItemsListJob(dav(collection, protocol), cache));
    QVERIFY(third);
    QVERIFY2(!third->error(), qPrintable(outcomeOf(*third)));
    QCOMPARE(remoteIdsOf(third->items()),
        sorted({idOf(QStringLiteral("a")), idOf(QStringLiteral("b")), d.url().toDisplayString()}));
    QCOMPARE(remoteIdsOf(third->changedItems()),
        sorted({idOf(QStringLiteral("b")), d.url().toDisplayString()}));
    QCOMPARE(third->deletedItems(), QStringList {idOf(QStringLiteral("c"))});
    const DavItem::List changed = third->changedItems();
    for (const DavItem &item : changed) {
        const DavItem &expected
            = item.url().toDisplayString() == d.url().toDisplayString() ? d : modify->item();
        QCOMPARE(item.etag(), expected.etag());
    }
}

void TestInterop::mimeFilter_data()
{
    QTest::addColumn<QStringList>("mimeTypes");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("events only") << QStringList {eventMime}
                                 << QStringList {QStringLiteral("event")};
    QTest::newRow("to-dos only") << QStringList {todoMime} << QStringList {QStringLiteral("todo")};
    QTest::newRow("journals only, none there") << QStringList {journalMime} << QStringList();
    QTest::newRow("events and to-dos") << QStringList {
        eventMime, todoMime} << QStringList {QStringLiteral("event"), QStringLiteral("todo")};
    QTest::newRow("no filter") << QStringList()
                               << QStringList {QStringLiteral("event"), QStringLiteral("todo")};
}

void TestInterop::mimeFilter()
{
    QFETCH(QStringList, mimeTypes);
    QFETCH(QStringList, expected);
    QUrl collection;
    CHECKED(makeScratchCollection(CalDav, QStringLiteral("filter"), &collection));
    DavItem event;
    DavItem todo;
    CHECKED(create(collection, CalDav, QStringLiteral("event"),
        eventPayload(
            uniqueName(QStringLiteral("event")), QStringLiteral("An event"), QStringLiteral("12")),
        &event));
    CHECKED(create(collection, CalDav, QStringLiteral("todo"),
        todoPayload(uniqueName(QStringLiteral("todo")), QStringLiteral("A to-do")), &todo));

    DavItem::List items;
    CHECKED(list(collection, CalDav, mimeTypes, {}, {}, &items));
    QStringList names;
    for (const DavItem &item : qAsConst(items)) {
        const bool isEvent = item.url().toDisplayString() == event.url().toDisplayString();
        names.append(isEvent ? QStringLiteral("event") : QStringLiteral("todo"));
        QCOMPARE(item.contentType(), isEvent ? eventMime : todoMime);
    }
    QCOMPARE(sorted(names), expected);
}

void TestInterop::timeRange_data()
{
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("one day") << QStringLiteral("20270112T000000Z")
                             << QStringLiteral("20270113T000000Z")
                             << QStringList {QStringLiteral("12")};
    QTest::newRow("from a day on, no end")
        << QStringLiteral("20270113T000000Z") << QString() << QStringList {QStringLiteral("15")};
    QTest::newRow("up to a day, no start")
        << QString() << QStringLiteral("20270112T000000Z") << QStringList {QStringLiteral("11")};
    QTest::newRow("a week without events") << QStringLiteral("20270116T000000Z")
                                           << QStringLiteral("20270123T000000Z") << QStringList();
    QTest::newRow("the whole month")
        << QStringLiteral("20270101T000000Z") << QStringLiteral("20270201T000000Z")
        << QStringList {QStringLiteral("11"), QStringLiteral("12"), QStringLiteral("15")};
}

void TestInterop::timeRange()
{
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QStringList, expected);
    QUrl collection;
    CHECKED(makeScratchCollection(CalDav, QStringLiteral("range"), &collection));
    QMap<QString, QString> dayOf;
    for (const QString &day : {QStringLiteral("11"), QStringLiteral("12"), QStringLiteral("15")}) {
        DavItem item;
        CHECKED(create(collection, CalDav, QStringLiteral("day-") + day,
            eventPayload(uniqueName(day), QStringLiteral("On the ") + day, day), &item));
        dayOf.insert(item.url().toDisplayString(), day);
    }
    DavItem todo;
    CHECKED(create(collection, CalDav, QStringLiteral("todo"),
        todoPayload(uniqueName(QStringLiteral("todo")), QStringLiteral("Due at the month's end")),
        &todo));

    DavItem::List items;
    CHECKED(list(collection, CalDav, {eventMime}, start, end, &items));
    QStringList days;
    for (const DavItem &item : qAsConst(items)) {
        days.append(dayOf.value(item.url().toDisplayString(), item.url().toDisplayString()));
    }
    QCOMPARE(sorted(days), expected);
}

void TestInterop::missingCollection_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<bool>("listing");
    QTest::newRow("calendar listing") << CalDav << true;
    QTest::newRow("address book listing") << CardDav << true;
    QTest::newRow("calendar discovery") << CalDav << false;
    QTest::newRow("address book discovery") << CardDav << false;
}

// A collection that is not there fails with 404, never as an empty listing that would make
// every cached item look deleted (Xandikos answers such a PROPFIND with a 207 holding a 404).
void TestInterop::missingCollection()
{
    QFETCH(Protocol, protocol);
    QFETCH(bool, listing);
    const QUrl missing
        = childOf(homeOf(protocol), uniqueName(QStringLiteral("missing")) + QLatin1Char('/'));
    std::unique_ptr<DavJobBase> job;
    if (listing) {
        auto cache = std::make_shared<EtagCache>();
        const QString cached = shown(childOf(missing, QStringLiteral("item") + suffix(protocol)));
        cache->setEtag(cached, QStringLiteral("\"1\""));
        auto list = finished(new DavItemsListJob(dav(missing, protocol), cache));
        QVERIFY(list);
        QCOMPARE(list->items().size(), 0);
        QCOMPARE(list->deletedItems(), QStringList {cached});
        job = std::move(list);
    } else {
        auto fetch = finished(new DavCollectionsFetchJob(dav(missing, protocol)));
        QVERIFY(fetch);
        QCOMPARE(fetch->collections().size(), 0);
        job = std::move(fetch);
    }
    QCOMPARE(job->error(), int(RequestProblem));
    QCOMPARE(job->latestResponseCode(), 404);
}

// --- fetching

void TestInterop::payloads_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QByteArray>("payload");
    const auto uid = [] { return uniqueName(QStringLiteral("payload")); };
    QTest::newRow("event, plain ASCII")
        << CalDav << eventPayload(uid(), QStringLiteral("Planning"), QStringLiteral("11"));
    QTest::newRow("event, non-ASCII summary")
        << CalDav
        << eventPayload(uid(), QStringLiteral("Grüße aus Köln – 東京 🎉"), QStringLiteral("11"));
    // RFC 5545 §3.3.11: a comma or semicolon in a text value travels escaped.
    QTest::newRow("event, escaped comma and semicolon")
        << CalDav
        << eventPayload(
               uid(), QStringLiteral("Lunch\\, then a talk\\; bring notes"), QStringLiteral("11"));
    QTest::newRow("event, long folded lines")
        << CalDav
        << eventPayload(uid(), QStringLiteral("Folded"), QStringLiteral("11"),
               {folded("DESCRIPTION:" + QByteArray(90, 'x') + " Überlänge über Überlänge "
                    + QString::fromUtf8("東京の会議室で").repeated(12).toUtf8()),
                   folded("LOCATION:" + QByteArray("Room ").repeated(40))});
    QTest::newRow("card, non-ASCII name")
        << CardDav << cardPayload(uid(), QStringLiteral("Zoë Ångström-Łukasiewicz"));
    QTest::newRow("card, long folded note")
        << CardDav
        << cardPayload(uid(), QStringLiteral("Ada Lovelace"),
               {folded(
                   "NOTE:" + QString::fromUtf8("Analytische Maschine – ").repeated(10).toUtf8())});
}

void TestInterop::payloads()
{
    QFETCH(Protocol, protocol);
    QFETCH(QByteArray, payload);
    const QUrl collection = collectionOf(protocol);
    DavItem created;
    CHECKED(create(collection, protocol, uniqueName(QStringLiteral("payload")), payload, &created));

    DavItem fetched;
    CHECKED(fetch(created, &fetched));
    QCOMPARE(fetched.etag(), created.etag());
    QVERIFY2(fetched.contentType().startsWith(
                 protocol == CardDav ? quirks.cardContentType : payloadType(protocol)),
        qPrintable(fetched.contentType()));
    CHECKED(expectContent(protocol, fetched.data(), payload));
    QVERIFY2(hasOnlyCrLfLineEnds(fetched.data()), fetched.data().constData());

    const auto multiget = finished(new DavItemsFetchJob(dav(collection, protocol),
        {created.url().url().adjusted(QUrl::RemoveUserInfo).toString()}));
    QVERIFY(multiget);
    QVERIFY2(!multiget->error(), qPrintable(outcomeOf(*multiget)));
    const DavItem got = multiget->item(created.url().toDisplayString());
    QCOMPARE(got.etag(), created.etag());
    // The payload travels as XML text: a CR the server did not escape reads as LF.
    QCOMPARE(withXmlLineEnds(got.data()), withXmlLineEnds(fetched.data()));
}

void TestInterop::multiget_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<bool>("withMissingHref");
    QTest::newRow("calendar batch") << CalDav << false;
    QTest::newRow("address book batch") << CardDav << false;
    QTest::newRow("calendar batch naming a missing item") << CalDav << true;
    QTest::newRow("address book batch naming a missing item") << CardDav << true;
}

void TestInterop::multiget()
{
    QFETCH(Protocol, protocol);
    QFETCH(bool, withMissingHref);
    const QUrl collection = collectionOf(protocol);
    QMap<QString, DavItem> created;
    QMap<QString, QByteArray> put;
    QStringList hrefs;
    for (int i = 0; i < 4; ++i) {
        const QString name = uniqueName(QStringLiteral("batch"));
        const QByteArray payload
            = versionOf(protocol, name, QStringLiteral("Batch item %1").arg(i));
        DavItem item;
        CHECKED(create(collection, protocol, name, payload, &item));
        created.insert(item.url().toDisplayString(), item);
        put.insert(item.url().toDisplayString(), payload);
        hrefs.append(item.url().url().adjusted(QUrl::RemoveUserInfo).toString());
    }
    if (withMissingHref) {
        hrefs.append(childOf(collection, uniqueName(QStringLiteral("missing")) + suffix(protocol))
                         .toString());
    }

    const auto job = finished(new DavItemsFetchJob(dav(collection, protocol), hrefs));
    QVERIFY(job);
    if (withMissingHref && quirks.missingHref == MissingHref::FailsWholeReport) {
        QCOMPARE(job->error(), int(RequestProblem));
        QCOMPARE(job->latestResponseCode(), 404);
        QCOMPARE(job->items().size(), 0);
        return;
    }
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    QCOMPARE(remoteIdsOf(job->items()), sorted(created.keys()));
    const DavItem::List items = job->items();
    for (const DavItem &item : items) {
        const QString id = item.url().toDisplayString();
        QCOMPARE(item.etag(), created.value(id).etag());
        QCOMPARE(item.url().url().userName(), env.value(QStringLiteral("DAV_USER")));
        CHECKED(
            expectContent(protocol, withXmlLineEnds(item.data()), withXmlLineEnds(put.value(id))));
    }
}

// --- writing

void TestInterop::writes_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<WriteCase>("write");
    const std::pair<const char *, WriteCase> writes[] = {
        {"modify with the current etag", WriteCase::ModifyWithCurrentEtag},
        {"modify with a stale etag", WriteCase::ModifyWithStaleEtag},
        {"delete with the current etag", WriteCase::DeleteWithCurrentEtag},
        {"delete with a stale etag", WriteCase::DeleteWithStaleEtag},
        {"create over an existing item", WriteCase::CreateOverExisting},
        {"create with a UID in use", WriteCase::CreateWithUidInUse},
        {"delete of a vanished item", WriteCase::DeleteVanished},
    };
    for (const auto &write : writes) {
        QTest::addRow("event: %s", write.first) << CalDav << write.second;
        QTest::addRow("card: %s", write.first) << CardDav << write.second;
    }
}

void TestInterop::writes()
{
    QFETCH(Protocol, protocol);
    QFETCH(WriteCase, write);
    const QUrl collection = collectionOf(protocol);
    const QString name = uniqueName(QStringLiteral("write"));
    const QByteArray first = versionOf(protocol, name, QStringLiteral("First version"));
    const QByteArray second = versionOf(protocol, name, QStringLiteral("Second version"));
    const QByteArray third = versionOf(protocol, name, QStringLiteral("Third version"));
    DavItem original;
    CHECKED(create(collection, protocol, name, first, &original));

    // The second version through a modify with the current etag; its outcome in current.
    DavItem current;
    const auto modifyToSecond = [&]() {
        DavItem changed = original;
        changed.setData(second);
        const auto job = finished(new DavItemModifyJob(changed));
        QVERIFY(job);
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        current = job->item();
        QVERIFY(!current.etag().isEmpty());
        QVERIFY(current.etag() != original.etag());
    };
    DavItem onServer;

    switch (write) {
    case WriteCase::ModifyWithCurrentEtag: {
        CHECKED(modifyToSecond());
        CHECKED(fetch(original, &onServer));
        QCOMPARE(onServer.etag(), current.etag());
        CHECKED(expectContent(protocol, onServer.data(), second));
        break;
    }
    case WriteCase::ModifyWithStaleEtag: {
        CHECKED(modifyToSecond());
        DavItem stale = original;
        stale.setData(third);
        const auto job = finished(new DavItemModifyJob(stale));
        QVERIFY(job);
        QCOMPARE(job->error(), int(ItemModifyFailed));
        QCOMPARE(job->latestResponseCode(), 412);
        QVERIFY(job->hasConflict());
        QCOMPARE(job->freshResponseCode(), 200);
        QCOMPARE(job->freshItem().etag(), current.etag());
        CHECKED(expectContent(protocol, job->freshItem().data(), second));
        CHECKED(fetch(original, &onServer));
        CHECKED(expectContent(protocol, onServer.data(), second));
        break;
    }
    case WriteCase::DeleteWithCurrentEtag: {
        const auto job = finished(new DavItemDeleteJob(original));
        QVERIFY(job);
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        const auto gone = finished(new DavItemFetchJob(original));
        QVERIFY(gone);
        QCOMPARE(gone->error(), int(RequestProblem));
        QCOMPARE(gone->latestResponseCode(), 404);
        break;
    }
    case WriteCase::DeleteWithStaleEtag: {
        CHECKED(modifyToSecond());
        const auto job = finished(new DavItemDeleteJob(original));
        QVERIFY(job);
        const auto after = finished(new DavItemFetchJob(original));
        QVERIFY(after);
        if (!quirks.honoursDeleteIfMatch) {
            QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
            QCOMPARE(after->latestResponseCode(), 404);
            break;
        }
        QCOMPARE(job->error(), int(ItemDeleteFailed));
        QCOMPARE(job->latestResponseCode(), 412);
        QVERIFY(job->hasConflict());
        QCOMPARE(job->freshResponseCode(), 200);
        QCOMPARE(job->freshItem().etag(), current.etag());
        CHECKED(expectContent(protocol, job->freshItem().data(), second));
        QVERIFY2(!after->error(), qPrintable(outcomeOf(*after)));
        QCOMPARE(after->item().etag(), current.etag());
        break;
    }
    case WriteCase::CreateOverExisting: {
        const auto job = finished(new DavItemCreateJob(
            DavItem(original.url(), payloadType(protocol), second, QString())));
        QVERIFY(job);
        CHECKED(fetch(original, &onServer));
        if (!quirks.refusesCreateOverExisting) {
            QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
            CHECKED(expectContent(protocol, onServer.data(), second));
            break;
        }
        QCOMPARE(job->error(), int(ItemCreateFailed));
        QCOMPARE(job->latestResponseCode(), 412);
        QVERIFY(job->hasConflict());
        QCOMPARE(onServer.etag(), original.etag());
        CHECKED(expectContent(protocol, onServer.data(), first));
        break;
    }
    case WriteCase::CreateWithUidInUse: {
        const QUrl other
            = childOf(collection, uniqueName(QStringLiteral("twin")) + suffix(protocol));
        const auto job = finished(
            new DavItemCreateJob(DavItem(dav(other, protocol), payloadType(protocol), second, {})));
        QVERIFY(job);
        const int expected
            = protocol == CardDav ? quirks.cardUidConflictStatus : quirks.calendarUidConflictStatus;
        if (expected == Quirks::storesTwin) {
            QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
            const auto removed = finished(new DavItemDeleteJob(job->item()));
            QVERIFY(removed);
            QVERIFY2(!removed->error(), qPrintable(outcomeOf(*removed)));
            break;
        }
        QCOMPARE(job->error(), int(ItemCreateFailed));
        if (expected != 0) {
            QCOMPARE(job->latestResponseCode(), expected);
        } else {
            QVERIFY2(job->latestResponseCode() >= 400 && job->latestResponseCode() < 500,
                qPrintable(outcomeOf(*job)));
        }
        const auto twin = finished(new DavItemFetchJob(job->item()));
        QVERIFY(twin);
        QCOMPARE(twin->latestResponseCode(), 404);
        CHECKED(fetch(original, &onServer));
        QCOMPARE(onServer.etag(), original.etag());
        break;
    }
    case WriteCase::DeleteVanished: {
        const auto job = finished(new DavItemDeleteJob(original));
        QVERIFY(job);
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        const auto again = finished(new DavItemDeleteJob(original));
        QVERIFY(again);
        QVERIFY2(!again->error(), qPrintable(outcomeOf(*again)));
        QCOMPARE(again->latestResponseCode(), 0);
        QVERIFY(!again->hasConflict());
        break;
    }
    }
}

// --- collections

void TestInterop::collectionModify_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("color");
    QTest::addColumn<bool>("removeColor");
    QTest::newRow("calendar: name and a colour with alpha")
        << CalDav << QStringLiteral("#FF8000CC") << false;
    QTest::newRow("calendar: name and a colour without alpha")
        << CalDav << QStringLiteral("#3366FF") << false;
    QTest::newRow("calendar: colour set, then removed")
        << CalDav << QStringLiteral("#33CC66FF") << true;
    QTest::newRow("address book: name") << CardDav << QString() << false;
}

void TestInterop::collectionModify()
{
    QFETCH(Protocol, protocol);
    QFETCH(QString, color);
    QFETCH(bool, removeColor);
    QUrl collection;
    CHECKED(makeScratchCollection(protocol, QStringLiteral("modify"), &collection));
    const QString newName = QStringLiteral("Umbenannt – Grüße ") + uniqueName(QStringLiteral("n"));

    auto *modify = new DavCollectionModifyJob(dav(collection, protocol));
    modify->setProperty(QStringLiteral("displayname"), newName, davNs);
    if (!color.isEmpty()) {
        modify->setProperty(QStringLiteral("calendar-color"), color, appleIcalNs);
    }
    const auto job = finished(modify);
    QVERIFY(job);
    if (color.size() == 7 && !quirks.takesColourWithoutAlpha) {
        // The whole PROPPATCH is refused, the name with it.
        QCOMPARE(job->error(), int(CollectionModifyFailed));
        QCOMPARE(job->latestResponseCode(), 400);
        return;
    }
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    QColor expectedColor = calendarColor(color);
    if (expectedColor.isValid() && !quirks.keepsColourAlpha) {
        expectedColor.setAlpha(255);
    }
    if (removeColor) {
        auto *remove = new DavCollectionModifyJob(dav(collection, protocol));
        remove->removeProperty(QStringLiteral("calendar-color"), appleIcalNs);
        const auto removed = finished(remove);
        QVERIFY(removed);
        switch (quirks.colourRemoval) {
        case Quirks::Removal::Removes:
            QVERIFY2(!removed->error(), qPrintable(outcomeOf(*removed)));
            expectedColor = calendarColor(quirks.defaultCalendarColor);
            break;
        case Quirks::Removal::AnswersOkButKeeps:
            QVERIFY2(!removed->error(), qPrintable(outcomeOf(*removed)));
            break;
        case Quirks::Removal::FailsWith500:
            QCOMPARE(removed->error(), int(CollectionModifyFailed));
            QCOMPARE(removed->latestResponseCode(), 500);
            break;
        }
    } else if (protocol == CalDav && !expectedColor.isValid()) {
        expectedColor = calendarColor(quirks.defaultCalendarColor);
    }

    DavCollection::List collections;
    CHECKED(discover(homeOf(protocol), protocol, &collections));
    const auto found = std::find_if(collections.cbegin(), collections.cend(),
        [&](const DavCollection &c) { return c.url().toDisplayString() == shown(collection); });
    QVERIFY2(found != collections.cend(), qPrintable(collectionsText(collections)));
    QCOMPARE(found->displayName(), newName);
    QCOMPARE(found->color().isValid(), expectedColor.isValid());
    if (expectedColor.isValid()) {
        QCOMPARE(found->color().name(QColor::HexArgb), expectedColor.name(QColor::HexArgb));
    }
}

void TestInterop::collectionDelete_data()
{
    addProtocolRows();
}

void TestInterop::collectionDelete()
{
    QFETCH(Protocol, protocol);
    QUrl collection;
    CHECKED(makeScratchCollection(protocol, QStringLiteral("delete"), &collection));
    DavItem item;
    CHECKED(create(collection, protocol, QStringLiteral("inside"),
        versionOf(protocol, uniqueName(QStringLiteral("inside")), QStringLiteral("Inside")),
        &item));

    const auto job = finished(new DavCollectionDeleteJob(dav(collection, protocol)));
    QVERIFY(job);
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    scratch.removeAll(collection);

    DavCollection::List collections;
    CHECKED(discover(homeOf(protocol), protocol, &collections));
    for (const DavCollection &c : qAsConst(collections)) {
        QVERIFY2(c.url().toDisplayString() != shown(collection), "still listed");
    }
    const auto gone = finished(new DavItemFetchJob(item));
    QVERIFY(gone);
    QCOMPARE(gone->error(), int(RequestProblem));
    QCOMPARE(gone->latestResponseCode(), 404);

    const auto again = finished(new DavCollectionDeleteJob(dav(collection, protocol)));
    QVERIFY(again);
    QCOMPARE(again->error(), int(CollectionDeleteFailed));
    QCOMPARE(again->latestResponseCode(), 404);
}

// --- principals

void TestInterop::principalSearch_data()
{
    QTest::addColumn<int>("filterType");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<Search>("expected");
    const QString displayName = env.has(QStringLiteral("X_PRINCIPAL_DISPLAYNAME"))
        ? env.value(QStringLiteral("X_PRINCIPAL_DISPLAYNAME"))
        : env.value(QStringLiteral("DAV_USER"));
    QTest::newRow("by display name") << int(DavPrincipalSearchJob::SearchByDisplayName)
                                     << displayName << quirks.searchByDisplayName;
    QTest::newRow("by calendar user address")
        << int(DavPrincipalSearchJob::SearchByUserAddress)
        << env.value(QStringLiteral("X_USER_ADDRESS")) << quirks.searchByUserAddress;
}

void TestInterop::principalSearch()
{
    QFETCH(int, filterType);
    QFETCH(QString, filter);
    QFETCH(Search, expected);
    if (filter.isEmpty()) {
        if (expected == Search::FindsUser) {
            QSKIP("the fixture names no calendar user address (X_USER_ADDRESS)");
        }
        filter = QStringLiteral("mailto:%1@example.org").arg(env.value(QStringLiteral("DAV_USER")));
    }
    auto *search = new DavPrincipalSearchJob(dav(env.url(QStringLiteral("PRINCIPAL_URL")), CalDav),
        DavPrincipalSearchJob::FilterType(filterType), filter);
    search->fetchProperty(QStringLiteral("displayname"), davNs);
    const auto job = finished(search);
    QVERIFY(job);
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    const QVector<DavPrincipalSearchJob::Result> results = job->results();
    if (expected == Search::FindsNothing) {
        QCOMPARE(results.size(), 0);
        return;
    }
    const QString displayName = env.has(QStringLiteral("X_PRINCIPAL_DISPLAYNAME"))
        ? env.value(QStringLiteral("X_PRINCIPAL_DISPLAYNAME"))
        : env.value(QStringLiteral("DAV_USER"));
    QStringList names;
    for (const DavPrincipalSearchJob::Result &result : results) {
        QCOMPARE(result.namespaceUri, davNs);
        QCOMPARE(result.propertyName, QStringLiteral("displayname"));
        names.append(result.propertyValue);
    }
    QVERIFY2(names.contains(displayName), qPrintable(names.join(QStringLiteral(", "))));
}

// --- GroupDAV

void TestInterop::groupDav()
{
    if (!env.has(QStringLiteral("GROUPDAV_URL"))) {
        QSKIP("this server speaks no GroupDAV");
    }
    // GroupDAV has no home sets: a client lists the folders it is given. Besides the entry
    // point, those are the calendar and address book homes (where SOGo keeps its folders).
    const QVector<DavUrl> folders {dav(env.url(QStringLiteral("GROUPDAV_URL")), GroupDav),
        dav(homeOf(CalDav), GroupDav), dav(homeOf(CardDav), GroupDav)};
    const auto fetch = finished(new DavCollectionsMultiFetchJob(folders));
    QVERIFY(fetch);
    QVERIFY2(!fetch->error(), qPrintable(fetch->errorText()));
    const DavCollection::List collections = fetch->collections();
    const auto calendar = std::find_if(collections.cbegin(), collections.cend(),
        [](const DavCollection &c) { return c.contentTypes() & DavCollection::VEvent; });
    const auto book = std::find_if(collections.cbegin(), collections.cend(),
        [](const DavCollection &c) { return c.contentTypes() & DavCollection::VCard; });
    QVERIFY2(calendar != collections.cend(), qPrintable(collectionsText(collections)));
    QVERIFY2(book != collections.cend(), qPrintable(collectionsText(collections)));

    DavItem item;
    CHECKED(create(calendar->url().url().adjusted(QUrl::RemoveUserInfo), GroupDav,
        uniqueName(QStringLiteral("groupdav")),
        eventPayload(uniqueName(QStringLiteral("groupdav")), QStringLiteral("GroupDAV"),
            QStringLiteral("11")),
        &item));
    DavItem::List items;
    CHECKED(
        list(calendar->url().url().adjusted(QUrl::RemoveUserInfo), GroupDav, {}, {}, {}, &items));
    const auto listed = std::find_if(items.cbegin(), items.cend(), [&](const DavItem &i) {
        return i.url().toDisplayString() == item.url().toDisplayString();
    });
    QVERIFY2(listed != items.cend(), qPrintable(remoteIdsOf(items).join(QStringLiteral(", "))));
    QCOMPARE(listed->etag(), item.etag());
    QCOMPARE(listed->contentType(), QString());

    const auto multiget
        = finished(new DavItemsFetchJob(calendar->url(), {item.url().toDisplayString()}));
    QVERIFY(multiget);
    QCOMPARE(multiget->error(), int(MultigetUnsupported));
    QCOMPARE(multiget->items().size(), 0);

    const auto removed = finished(new DavItemDeleteJob(item));
    QVERIFY(removed);
    QVERIFY2(!removed->error(), qPrintable(outcomeOf(*removed)));
}

// --- authentication

void TestInterop::wrongPassword_data()
{
    QTest::addColumn<Unauthorised>("request");
    QTest::newRow("home-set fetch") << Unauthorised::HomeSets;
    QTest::newRow("collections fetch") << Unauthorised::Collections;
    QTest::newRow("items list") << Unauthorised::ItemsList;
    QTest::newRow("multiget") << Unauthorised::Multiget;
    QTest::newRow("item fetch") << Unauthorised::ItemFetch;
}

void TestInterop::wrongPassword()
{
    QFETCH(Unauthorised, request);
    const QUrl calendar = collectionOf(CalDav);
    DavItem item;
    const QString name = uniqueName(QStringLiteral("auth"));
    CHECKED(create(calendar, CalDav, name,
        eventPayload(name, QStringLiteral("Behind a password"), QStringLiteral("11")), &item));
    const QString wrong = env.value(QStringLiteral("DAV_PASSWORD")) + QStringLiteral("-wrong");
    const DavUrl collection = withPassword(calendar, CalDav, wrong);
    const DavUrl itemUrl = withPassword(item.url().url(), CalDav, wrong);

    std::unique_ptr<DavJobBase> job;
    switch (request) {
    case Unauthorised::HomeSets:
        job = finished(new DavPrincipalHomeSetsFetchJob(
            withPassword(env.url(QStringLiteral("PRINCIPAL_URL")), CalDav, wrong)));
        break;
    case Unauthorised::Collections:
        job = finished(new DavCollectionsFetchJob(
            withPassword(env.url(QStringLiteral("PRINCIPAL_URL")), CalDav, wrong)));
        break;
    case Unauthorised::ItemsList:
        job = finished(new DavItemsListJob(collection, std::make_shared<EtagCache>()));
        break;
    case Unauthorised::Multiget:
        job = finished(new DavItemsFetchJob(collection, {item.url().toDisplayString()}));
        break;
    case Unauthorised::ItemFetch:
        job = finished(new DavItemFetchJob(DavItem(itemUrl, QString(), QByteArray(), QString())));
        break;
    }
    QVERIFY(job);
    if (!quirks.authenticates) {
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        return;
    }
    QCOMPARE(job->error(), int(RequestProblem));
    QCOMPARE(job->latestResponseCode(), 401);
    QVERIFY2(job->errorText().contains(QLatin1String("Invalid username/password")),
        qPrintable(job->errorText()));
    QVERIFY2(!job->errorText().contains(wrong), "the password is shown");
}

QTEST_GUILESS_MAIN(TestInterop)

#include "tst_interop.moc"
