// One collection's own properties read by a Depth 0 PROPFIND, against what discovery reports.
#include "davcollectionfetchjob.h"
#include "davcollectionsfetchjob.h"
#include "error.h"
#include "tst_interop.h"

using namespace Ossel;
using namespace Interop;

// Reads single collections with the fetch job and holds the answers against discovery, against an
// earlier read of the same collection and against expected errors. Qt Test calls each data
// function first and then runs the test of the same name once per row, with the protocol as a
// column. The first test uses a collection that discovery already lists, while the others make
// scratch collections where they need to write. What a server may leave out, such as a sync token,
// is looked up in quirks rather than decided by the tests.
void TestInterop::collectionFetch_data()
{
    addProtocolRows();
}

void TestInterop::collectionFetch()
{
    QFETCH(Protocol, protocol);
    const QUrl url = collectionOf(protocol);
    DavCollection::List discovered;
    CHECKED(discover(homeOf(protocol), protocol, &discovered));
    // The match is made on the displayed form of both addresses. The iterator points into
    // discovered, so that list must stay alive and unchanged for as long as listed is used below.
    const auto listed = std::find_if(discovered.cbegin(), discovered.cend(),
        [&url](const DavCollection &c) { return c.url().toDisplayString() == shown(url); });
    QVERIFY2(listed != discovered.cend(), qPrintable(collectionsText(discovered)));

    // Asked in the other dialect too: the resource type tells which one the collection is.
    for (Protocol asked : {protocol, protocol == CalDav ? CardDav : CalDav}) {
        const auto job = finished(new DavCollectionFetchJob(dav(url, asked)));
        QVERIFY(job);
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        const DavCollection own = job->collection();
        QCOMPARE(own.url().toDisplayString(), shown(url));
        QCOMPARE(own.url().url().userName(), env.value(QStringLiteral("DAV_USER")));
        // The answer must carry the protocol of the collection and not the one it was asked with.
        // For a CalDAV row the second round asks as CardDav and still expects CalDav here.
        QCOMPARE(int(own.url().protocol()), int(protocol));
        QCOMPARE(own.displayName(), listed->displayName());
        // This holds only while nothing writes to the collection between the discovery above and
        // this fetch, as a write changes the CTag.
        QCOMPARE(own.CTag(), listed->CTag());
        QCOMPARE(int(own.contentTypes()), int(listed->contentTypes()));
        QCOMPARE(own.color().name(QColor::HexArgb), listed->color().name(QColor::HexArgb));
        QVERIFY2(canReadAndWrite(own.privileges()), qPrintable(shown(url)));
        // Checked in both directions: a token must be there if quirks says the server has one, and
        // must be absent if not. The two token values are not compared with each other, just their
        // presence.
        QCOMPARE(own.syncToken().isEmpty(), !quirks.hasSyncToken);
        QCOMPARE(own.supportsSyncCollection(), quirks.offersSyncCollection);
        QCOMPARE(listed->supportsSyncCollection(), quirks.offersSyncCollection);
        QCOMPARE(listed->syncToken().isEmpty(), !quirks.hasSyncToken);
    }
}

void TestInterop::collectionFetchFollowsChanges_data()
{
    addProtocolRows();
}

void TestInterop::collectionFetchFollowsChanges()
{
    QFETCH(Protocol, protocol);
    QUrl collection;
    CHECKED(makeScratchCollection(protocol, QStringLiteral("own"), &collection));
    // This read has to come before the item is created, since it is the state that the later CTag
    // and token are compared with.
    const auto before = finished(new DavCollectionFetchJob(dav(collection, protocol)));
    QVERIFY(before);
    QVERIFY2(!before->error(), qPrintable(outcomeOf(*before)));
    QCOMPARE(before->collection().url().toDisplayString(), shown(collection));

    DavItem item;
    CHECKED(create(collection, protocol, QStringLiteral("a"),
        versionOf(protocol, uniqueName(QStringLiteral("a")), QStringLiteral("Item a")), &item));
    const auto after = finished(new DavCollectionFetchJob(dav(collection, protocol)));
    QVERIFY(after);
    QVERIFY2(!after->error(), qPrintable(outcomeOf(*after)));
    // Without this check an empty CTag after the change would pass the next comparison as merely
    // different from the one before.
    QVERIFY(!after->collection().CTag().isEmpty());
    QVERIFY(after->collection().CTag() != before->collection().CTag());
    if (quirks.hasSyncToken) {
        QVERIFY(!after->collection().syncToken().isEmpty());
        QVERIFY(after->collection().syncToken() != before->collection().syncToken());
    }
}

void TestInterop::collectionFetchFailures_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("what");
    QTest::addColumn<int>("error");
    for (Protocol protocol : {CalDav, CardDav}) {
        const char *name = protocol == CalDav ? "caldav" : "carddav";
        QTest::addRow("%s, missing", name)
            << protocol << QStringLiteral("missing") << int(RequestProblem);
        // The home set and an item both exist on the server, so the request itself succeeds and
        // the job has to reject what it found there. The missing address fails earlier, as a
        // request problem.
        QTest::addRow("%s, the home set", name)
            << protocol << QStringLiteral("home") << int(NotACollection);
        QTest::addRow("%s, an item", name)
            << protocol << QStringLiteral("item") << int(NotACollection);
    }
}

void TestInterop::collectionFetchFailures()
{
    QFETCH(Protocol, protocol);
    QFETCH(QString, what);
    QFETCH(int, error);
    QUrl url;
    if (what == QLatin1String("missing")) {
        url = childOf(homeOf(protocol), uniqueName(what) + QLatin1Char('/'));
    } else if (what == QLatin1String("home")) {
        url = homeOf(protocol);
    } else {
        QUrl collection;
        CHECKED(makeScratchCollection(protocol, QStringLiteral("own"), &collection));
        DavItem item;
        CHECKED(create(collection, protocol, QStringLiteral("a"),
            versionOf(protocol, uniqueName(QStringLiteral("a")), QStringLiteral("Item a")), &item));
        // The address of the item is wrapped again below with the row's protocol, as if a caller
        // had mistaken it for a collection.
        url = item.url().url();
    }
    const auto job = finished(new DavCollectionFetchJob(dav(url, protocol)));
    QVERIFY(job);
    QCOMPARE(job->error(), error);
    if (error == RequestProblem) {
        QCOMPARE(job->latestResponseCode(), 404);
    }
    QVERIFY(!job->errorText().isEmpty());
    // A failed job must hand out a collection without an address, so that a caller cannot take it
    // for a result.
    QVERIFY(job->collection().url().url().isEmpty());
}
