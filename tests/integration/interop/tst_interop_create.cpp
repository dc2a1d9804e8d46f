// New collections: made with their properties, found by discovery, written to; and refused.
#include "davcollectioncreatejob.h"
#include "davcollectionfetchjob.h"
#include "davitemdeletejob.h"
#include "error.h"
#include "tst_interop.h"

using namespace Ossel;
using namespace Interop;

namespace {

using Kind = DavCollectionCreateJob::Kind;

// Creates collections under fresh names and checks the outcome from several sides: the job's own
// result, discovery, a direct fetch and finally an item stored inside. The second test aims the
// same job at addresses where a server is expected to refuse, and checks that an existing
// collection is left as it was. Expected statuses, conditions and refused properties come from
// quirks, so the same steps serve servers that differ. An address goes into the shared scratch
// list as soon as a collection may exist there, ahead of the checks that could end the test. The
// text built here adds the refused properties to the messages of failing checks.
QString failureOf(const DavCollectionCreateJob &job)
{
    return outcomeOf(job) + QStringLiteral("; refused: ")
        + job.failedProperties().join(QStringLiteral(", "));
}

} // namespace

void TestInterop::collectionCreate_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<int>("kind");
    QTest::newRow("caldav calendar") << CalDav << int(DavCollectionCreateJob::Calendar);
    QTest::newRow("carddav address book") << CardDav << int(DavCollectionCreateJob::AddressBook);
    // The GroupDAV row exists only where the environment names such an address, so other setups
    // run two rows.
    if (env.has(QStringLiteral("GROUPDAV_URL"))) {
        QTest::newRow("groupdav calendar") << GroupDav << int(DavCollectionCreateJob::Calendar);
    }
}

void TestInterop::collectionCreate()
{
    QFETCH(Protocol, protocol);
    QFETCH(int, kind);
    const bool calendar = kind == DavCollectionCreateJob::Calendar;
    // Home and items are chosen by kind, not by the row's protocol. The GroupDAV row makes a
    // calendar, so it uses the CalDAV home and writes a CalDAV item, while creation, discovery and
    // fetch still speak GroupDav.
    const Protocol itemProtocol = calendar ? CalDav : CardDav;
    const QUrl home = homeOf(itemProtocol);
    const QUrl url = childOf(home, uniqueName(QStringLiteral("create")) + QLatin1Char('/'));
    // The dash and the umlauts lie outside ASCII, so the name comparison after discovery also
    // shows that the text survives encoding on the way there and back.
    const QString name = QStringLiteral("Neu – Grüße ") + uniqueName(QStringLiteral("n"));
    const QColor color(0x33, 0x66, 0xff);

    auto *job = new DavCollectionCreateJob(dav(url, protocol), Kind(kind));
    job->setDisplayName(name);
    if (protocol != GroupDav) {
        // GroupDAV has no description property of its own.
        job->setDescription(QStringLiteral("Made by the interoperability test"));
    }
    if (calendar) {
        job->setColor(color);
        job->setComponents(DavCollection::VEvent | DavCollection::VTodo);
    }
    const auto made = finished(job);
    QVERIFY(made);
    // A partly successful creation leaves a collection behind as well, so just an outright failure
    // is left out. This has to precede the checks below, because a failing one returns from the
    // function at once.
    if (made->error() != CollectionCreateFailed) {
        scratch.append(url);
    }
    const QStringList refused
        = calendar ? quirks.refusedWhenMakingCalendar : quirks.refusedWhenMakingAddressBook;
    if (refused.isEmpty()) {
        QVERIFY2(!made->error(), qPrintable(failureOf(*made)));
    } else {
        // Where the server is known to refuse properties, the creation must be reported as partial
        // and name exactly those. Both lists are sorted first, so the order in which the server
        // names them does not matter.
        QCOMPARE(made->error(), int(CollectionCreatePartly));
        QVERIFY2(sorted(made->failedProperties()) == sorted(refused), qPrintable(failureOf(*made)));
    }
    QCOMPARE(made->collection().url().toDisplayString(), shown(url));
    QCOMPARE(int(made->collection().url().protocol()), int(protocol));

    DavCollection::List collections;
    CHECKED(discover(home, protocol, &collections));
    const auto found = std::find_if(collections.cbegin(), collections.cend(),
        [&](const DavCollection &c) { return c.url().toDisplayString() == shown(url); });
    QVERIFY2(found != collections.cend(), qPrintable(collectionsText(collections)));
    // An address book's name is compared only on servers that quirks says apply it on creation;
    // for calendars it is required throughout.
    if (calendar || quirks.namesNewAddressBook) {
        QCOMPARE(found->displayName(), name);
    }
    if (calendar) {
        // The mask lets a server add further component types of its own, but both requested ones
        // must be set. With VEvent alone the masked value would differ from the pair and the check
        // would fail.
        QVERIFY2((found->contentTypes() & (DavCollection::VEvent | DavCollection::VTodo))
                == (DavCollection::VEvent | DavCollection::VTodo),
            qPrintable(QString::number(found->contentTypes(), 16)));
        QVERIFY(!(found->contentTypes() & DavCollection::VCard));
    } else {
        QCOMPARE(int(found->contentTypes()), int(DavCollection::VCard));
    }
    const auto own = finished(new DavCollectionFetchJob(dav(url, protocol)));
    QVERIFY(own);
    QVERIFY2(!own->error(), qPrintable(outcomeOf(*own)));
    QCOMPARE(int(own->collection().url().protocol()), int(protocol));
    // Asked of the collection itself: GroupDAV's discovery asks for no colour.
    if (calendar
        && !refused.contains(QStringLiteral("{http://apple.com/ns/ical/}calendar-color"))) {
        // QColor::rgb() reports full opacity whatever the alpha is, so a server that changes or
        // drops the alpha part still passes.
        QCOMPARE(own->collection().color().rgb(), color.rgb());
    }

    DavItem item;
    // Storing an item shows that the new collection can be used and is not just listed. The item
    // is deleted again afterwards, which covers removal too.
    CHECKED(create(url, itemProtocol, QStringLiteral("first"),
        versionOf(itemProtocol, uniqueName(QStringLiteral("first")), QStringLiteral("First")),
        &item));
    const auto removed = finished(new DavItemDeleteJob(item));
    QVERIFY(removed);
    QVERIFY2(!removed->error(), qPrintable(outcomeOf(*removed)));
}

void TestInterop::collectionCreateRefused_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<bool>("overExisting");
    QTest::newRow("caldav, over an existing calendar") << CalDav << true;
    QTest::newRow("carddav, over an existing address book") << CardDav << true;
    QTest::newRow("caldav, below a missing collection") << CalDav << false;
    QTest::newRow("carddav, below a missing collection") << CardDav << false;
}

void TestInterop::collectionCreateRefused()
{
    QFETCH(Protocol, protocol);
    QFETCH(bool, overExisting);
    QUrl url;
    QString nameBefore;
    if (overExisting) {
        CHECKED(makeScratchCollection(protocol, QStringLiteral("exists"), &url));
        const auto before = finished(new DavCollectionFetchJob(dav(url, protocol)));
        QVERIFY(before);
        QVERIFY2(!before->error(), qPrintable(outcomeOf(*before)));
        nameBefore = before->collection().displayName();
    } else {
        // Two levels are missing here: the parent has a fresh name and is not created first, so
        // the child has nothing to be placed in.
        url = childOf(
            homeOf(protocol), uniqueName(QStringLiteral("missing")) + QStringLiteral("/child/"));
    }
    auto *refused = new DavCollectionCreateJob(dav(url, protocol),
        protocol == CalDav ? DavCollectionCreateJob::Calendar
                           : DavCollectionCreateJob::AddressBook);
    // This name differs from the one the existing collection has, so a request that wrongly
    // changed its properties would show up in the name comparison at the end.
    refused->setDisplayName(QStringLiteral("Not to be made"));
    const auto job = finished(refused);
    QVERIFY(job);
    // Some servers create the child regardless and answer 201. That counts as success here: the
    // collection is noted in scratch, and the checks for a refusal are skipped.
    if (!overExisting && quirks.createWithoutParentStatus == 201) {
        scratch.append(url);
        QVERIFY2(!job->error(), qPrintable(failureOf(*job)));
        return;
    }
    QCOMPARE(job->error(), int(CollectionCreateFailed));
    QVERIFY(job->collection().url().url().isEmpty());
    QVERIFY(!job->errorText().isEmpty());
    if (overExisting) {
        QCOMPARE(job->latestResponseCode(),
            protocol == CalDav ? quirks.calendarOverExistingStatus
                               : quirks.addressBookOverExistingStatus);
        // The condition is compared along with the status, each with its own expectation for
        // calendars and address books, as a server may answer the two kinds differently.
        QCOMPARE(job->condition(),
            protocol == CalDav ? quirks.calendarOverExistingCondition
                               : quirks.addressBookOverExistingCondition);
        // Worded by what the server says, whichever status it chose.
        QVERIFY2(job->errorText().contains(QStringLiteral("exists at that address")),
            qPrintable(job->errorText()));
        // The collection that was there keeps its name.
        const auto there = finished(new DavCollectionFetchJob(dav(url, protocol)));
        QVERIFY(there);
        QVERIFY2(!there->error(), qPrintable(outcomeOf(*there)));
        QCOMPARE(there->collection().displayName(), nameBefore);
    } else {
        QCOMPARE(job->latestResponseCode(), quirks.createWithoutParentStatus);
    }
}
