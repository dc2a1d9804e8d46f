#include "tst_interop.h"
#include "davcollectiondeletejob.h"
#include "davcollectionsfetchjob.h"
#include "davitemcreatejob.h"
#include "davitemdeletejob.h"
#include "davitemfetchjob.h"
#include "davitemmodifyjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "davprincipalhomesetsfetchjob.h"
#include "error.h"
#include "etagcache.h"

using namespace Ossel;
using namespace Interop;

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
    // A display name of its own, as the path: rows that named theirs all alike once met a 400
    // from SOGo to MKCALENDAR, right after the row before had deleted its own.
    const QString displayName = QStringLiteral("Ossel ") + name;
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
    const QString &start, const QString &end, DavItem::List *items, bool oneQuery)
{
    auto *job = new DavItemsListJob(dav(collection, protocol), std::make_shared<EtagCache>());
    job->setOneQueryForEveryKind(oneQuery);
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
    // Address books are asked for their privileges as calendars are.
    if (quirks.ownPrivileges) {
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
    QTest::addColumn<bool>("oneQuery");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("events only") << QStringList {eventMime} << false
                                 << QStringList {QStringLiteral("event")};
    QTest::newRow("to-dos only") << QStringList {todoMime} << false
                                 << QStringList {QStringLiteral("todo")};
    QTest::newRow("journals only, none there")
        << QStringList {journalMime} << false << QStringList();
    QTest::newRow("events and to-dos") << QStringList {eventMime,
        todoMime} << false << QStringList {QStringLiteral("event"), QStringLiteral("todo")};
    QTest::newRow("no filter") << QStringList() << false
                               << QStringList {QStringLiteral("event"), QStringLiteral("todo")};
    QTest::newRow("every kind in one query")
        << QStringList() << true << QStringList {QStringLiteral("event"), QStringLiteral("todo")};
}

void TestInterop::mimeFilter()
{
    QFETCH(QStringList, mimeTypes);
    QFETCH(bool, oneQuery);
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
    CHECKED(list(collection, CalDav, mimeTypes, {}, {}, &items, oneQuery));
    QStringList names;
    for (const DavItem &item : qAsConst(items)) {
        const bool isEvent = item.url().toDisplayString() == event.url().toDisplayString();
        names.append(isEvent ? QStringLiteral("event") : QStringLiteral("todo"));
        // Where the server lists nothing for the one query, the job asks by kind instead.
        const QString kind = isEvent ? eventMime : todoMime;
        QCOMPARE(item.contentType(),
            oneQuery && quirks.listsEveryKindWithoutComponent ? QStringLiteral("text/calendar")
                                                              : kind);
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

QTEST_GUILESS_MAIN(Interop::TestInterop)
