/*
 * Runs the jobs that change things on the server, then principal search, GroupDAV and requests
 * with a wrong password. A typical case prepares its state on the server, runs a job through
 * finished(), checks the job's error and HTTP status, and then reads the server again with a
 * separate job, so that the job's own report isn't the only evidence. Where quirks says that a
 * server behaves differently, the case mostly checks that behaviour instead of skipping. Item
 * writes go to the collection from collectionOf(), while changes to collections themselves use
 * scratch collections.
 */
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
#include "tst_interop.h"

using namespace Ossel;
using namespace Interop;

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
    // Each of the seven writes runs once for an event and once for a card, which makes 14 rows.
    for (const auto &write : writes) {
        QTest::addRow("event: %s", write.first) << CalDav << write.second;
        QTest::addRow("card: %s", write.first) << CardDav << write.second;
    }
}

// Every row starts from a freshly created first version, so the rows don't depend on each other.
void TestInterop::writes()
{
    QFETCH(Protocol, protocol);
    QFETCH(WriteCase, write);
    const QUrl collection = collectionOf(protocol);
    // Serves as both the resource name and the UID, which lets CreateWithUidInUse reuse the UID
    // under another name.
    const QString name = uniqueName(QStringLiteral("write"));
    // The three versions share one UID and differ in their text, so the content found later tells
    // which write took effect.
    const QByteArray first = versionOf(protocol, name, QStringLiteral("First version"));
    const QByteArray second = versionOf(protocol, name, QStringLiteral("Second version"));
    const QByteArray third = versionOf(protocol, name, QStringLiteral("Third version"));
    // Keeps the etag of the first version throughout the case. It is current until
    // modifyToSecond() has run and stale from then on, and the cases below rely on that.
    DavItem original;
    CHECKED(create(collection, protocol, name, first, &original));

    // The second version through a modify with the current etag; its outcome in current.
    DavItem current;
    // A failing QVERIFY leaves only this lambda, so each call is wrapped in CHECKED to end the
    // case as well.
    const auto modifyToSecond = [&]() {
        // Works on a copy, so original keeps its old etag and data.
        DavItem changed = original;
        changed.setData(second);
        const auto job = finished(new DavItemModifyJob(changed));
        QVERIFY(job);
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        current = job->item();
        // Without an etag, or with an unchanged one, the stale cases would have nothing to tell
        // the two versions apart.
        QVERIFY(!current.etag().isEmpty());
        QVERIFY(current.etag() != original.etag());
    };
    DavItem onServer;

    switch (write) {
    case WriteCase::ModifyWithCurrentEtag: {
        CHECKED(modifyToSecond());
        // Reads the item back on its own, to show that the etag the modify job reported is the one
        // the server now gives out.
        CHECKED(fetch(original, &onServer));
        QCOMPARE(onServer.etag(), current.etag());
        CHECKED(expectContent(protocol, onServer.data(), second));
        break;
    }
    case WriteCase::ModifyWithStaleEtag: {
        CHECKED(modifyToSecond());
        // Carries the etag of the first version while the server already holds the second, so the
        // precondition of the write must fail.
        DavItem stale = original;
        stale.setData(third);
        const auto job = finished(new DavItemModifyJob(stale));
        QVERIFY(job);
        QCOMPARE(job->error(), int(ItemModifyFailed));
        // 412 is Precondition Failed. It remains the job's latest response code although the job
        // has also fetched the server's version, whose status is kept apart in
        // freshResponseCode().
        QCOMPARE(job->latestResponseCode(), 412);
        QVERIFY(job->hasConflict());
        QCOMPARE(job->freshResponseCode(), 200);
        QCOMPARE(job->freshItem().etag(), current.etag());
        // The fresh item must be the second version, which is what the server holds, and not the
        // third one that was refused.
        CHECKED(expectContent(protocol, job->freshItem().data(), second));
        // A separate fetch shows that the refused write changed nothing.
        CHECKED(fetch(original, &onServer));
        CHECKED(expectContent(protocol, onServer.data(), second));
        break;
    }
    case WriteCase::DeleteWithCurrentEtag: {
        const auto job = finished(new DavItemDeleteJob(original));
        QVERIFY(job);
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        // A successful answer to the delete isn't enough; the item must also be gone when it is
        // asked for.
        const auto gone = finished(new DavItemFetchJob(original));
        QVERIFY(gone);
        QCOMPARE(gone->error(), int(RequestProblem));
        QCOMPARE(gone->latestResponseCode(), 404);
        break;
    }
    case WriteCase::DeleteWithStaleEtag: {
        CHECKED(modifyToSecond());
        // original still has the first etag here, so this delete is conditional on a version that
        // has been replaced.
        const auto job = finished(new DavItemDeleteJob(original));
        QVERIFY(job);
        // Fetched before the branch because both outcomes need it: the item is gone where the
        // server ignores the condition, and still there with the second etag where it honours it.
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
    // Creates at the URL of the existing item, with no etag. The payload is the second version, so
    // the content shows whether the first one was overwritten.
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
        // The refused create counts as a conflict, and the first version stays with its etag
        // unchanged.
        QVERIFY(job->hasConflict());
        QCOMPARE(onServer.etag(), original.etag());
        CHECKED(expectContent(protocol, onServer.data(), first));
        break;
    }
    // The payload has the UID of the existing item, but the URL is new, so only a server that
    // checks UIDs within a collection can object.
    case WriteCase::CreateWithUidInUse: {
        const QUrl other
            = childOf(collection, uniqueName(QStringLiteral("twin")) + suffix(protocol));
        const auto job = finished(
            new DavItemCreateJob(DavItem(dav(other, protocol), payloadType(protocol), second, {})));
        QVERIFY(job);
        // The expected value has three forms: storesTwin means that the server accepts the second
        // item, 0 means that any 4xx status will do, and any other number is the exact status.
        const int expected
            = protocol == CardDav ? quirks.cardUidConflictStatus : quirks.calendarUidConflictStatus;
        if (expected == Quirks::storesTwin) {
            QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
            // Takes the twin away again, so that the collection doesn't keep two items with the
            // same UID.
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
        // The refused item must not exist under its own URL, and the fetch after this one checks
        // that the original is untouched.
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
        // Deleting an item that is already gone counts as success: the second job reports no
        // error, no conflict and a response code of 0.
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
    // The length of the colour matters to collectionModify(): nine characters include alpha, seven
    // don't, and an empty string means that no colour is set.
    QTest::addColumn<Protocol>("protocol");
    QTest::addColumn<QString>("color");
    QTest::addColumn<bool>("removeColor");
    QTest::newRow("calendar: name and a colour with alpha")
        << CalDav << QStringLiteral("#FF8000CC") << false;
    QTest::newRow("calendar: name and a colour without alpha")
        << CalDav << QStringLiteral("#3366FF") << false;
    // The alpha is FF, so the result is the same whether or not the server keeps alpha, and the
    // row tests the removal alone.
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
    // The dash and the umlauts lie outside ASCII, so the name also shows whether the encoding
    // survives the way to the server and back.
    const QString newName = QStringLiteral("Umbenannt – Grüße ") + uniqueName(QStringLiteral("n"));

    auto *modify = new DavCollectionModifyJob(dav(collection, protocol));
    // Name and colour go into one job and thus one request, so they are accepted or refused
    // together.
    modify->setProperty(QStringLiteral("displayname"), newName, davNs);
    if (!color.isEmpty()) {
        modify->setProperty(QStringLiteral("calendar-color"), color, appleIcalNs);
    }
    const auto job = finished(modify);
    QVERIFY(job);
    // Only the "#3366FF" row has seven characters. On a server that insists on alpha the case ends
    // in this branch, as there is no new name or colour to look for.
    if (color.size() == 7 && !quirks.takesColourWithoutAlpha) {
        // The whole PROPPATCH is refused, the name with it.
        QCOMPARE(job->error(), int(CollectionModifyFailed));
        QCOMPARE(job->latestResponseCode(), 400);
        return;
    }
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    // Follows the colour the server should report after each step and is compared at the end.
    // "#FF8000CC" starts with alpha 204; a server that drops alpha should report 255 instead.
    QColor expectedColor = calendarColor(color);
    if (expectedColor.isValid() && !quirks.keepsColourAlpha) {
        expectedColor.setAlpha(255);
    }
    if (removeColor) {
        auto *remove = new DavCollectionModifyJob(dav(collection, protocol));
        remove->removeProperty(QStringLiteral("calendar-color"), appleIcalNs);
        const auto removed = finished(remove);
        QVERIFY(removed);
        // Only a removal that takes effect changes the expectation, to the server's default
        // colour, or to no colour if that default is empty. In the other two cases the colour set
        // before must still be there.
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
    // Reads the properties back through discovery from the home, the way a client would see them.
    CHECKED(discover(homeOf(protocol), protocol, &collections));
    const auto found = std::find_if(collections.cbegin(), collections.cend(),
        [&](const DavCollection &c) { return c.url().toDisplayString() == shown(collection); });
    QVERIFY2(found != collections.cend(), qPrintable(collectionsText(collections)));
    QCOMPARE(found->displayName(), newName);
    // Validity is compared first, so that "no colour" on one side and a real colour on the other
    // can't pass unnoticed.
    QCOMPARE(found->color().isValid(), expectedColor.isValid());
    if (expectedColor.isValid()) {
        // The plain name() leaves alpha out, so a lost or changed alpha would not show; HexArgb
        // puts it first, as in #CCFF8000 for "#FF8000CC".
        QCOMPARE(found->color().name(QColor::HexArgb), expectedColor.name(QColor::HexArgb));
    }
}

void TestInterop::collectionDelete_data()
{
    addProtocolRows();
}

// Deletes a collection that has an item in it, then checks that both are gone and that a second
// delete fails.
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
    // Comes after the checks on purpose: if the delete fails, the collection stays in the list for
    // cleanup(); once it is gone, cleanup() must not try it again.
    scratch.removeAll(collection);

    DavCollection::List collections;
    CHECKED(discover(homeOf(protocol), protocol, &collections));
    for (const DavCollection &c : qAsConst(collections)) {
        QVERIFY2(c.url().toDisplayString() != shown(collection), "still listed");
    }
    // The item must go with its collection, and not remain reachable under its old URL.
    const auto gone = finished(new DavItemFetchJob(item));
    QVERIFY(gone);
    QCOMPARE(gone->error(), int(RequestProblem));
    QCOMPARE(gone->latestResponseCode(), 404);

    // Unlike an item that has vanished, a missing collection is an error, and its 404 is passed
    // on.
    const auto again = finished(new DavCollectionDeleteJob(dav(collection, protocol)));
    QVERIFY(again);
    QCOMPARE(again->error(), int(CollectionDeleteFailed));
    QCOMPARE(again->latestResponseCode(), 404);
}

// --- principals

void TestInterop::principalSearch_data()
{
    // The filter type travels as an int, which needs no metatype declaration; principalSearch()
    // casts it back.
    QTest::addColumn<int>("filterType");
    QTest::addColumn<QString>("filter");
    QTest::addColumn<Search>("expected");
    // The user name stands in where the fixture gives no display name. principalSearch() picks the
    // name it looks for by the same rule, so the two must be changed together.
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
    // Only requested properties appear in the results, and the display name is what identifies the
    // user below.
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
    // Each result holds one property of one principal. Only displayname was asked for, so no other
    // may turn up.
    for (const DavPrincipalSearchJob::Result &result : results) {
        QCOMPARE(result.namespaceUri, davNs);
        QCOMPARE(result.propertyName, QStringLiteral("displayname"));
        names.append(result.propertyValue);
    }
    // Other principals may match the search as well, so the user only has to be among the results.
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
    // contentTypes() is a set of flags, so a folder that also holds other kinds still counts; the
    // first match is taken.
    const auto calendar = std::find_if(collections.cbegin(), collections.cend(),
        [](const DavCollection &c) { return c.contentTypes() & DavCollection::VEvent; });
    const auto book = std::find_if(collections.cbegin(), collections.cend(),
        [](const DavCollection &c) { return c.contentTypes() & DavCollection::VCard; });
    QVERIFY2(calendar != collections.cend(), qPrintable(collectionsText(collections)));
    QVERIFY2(book != collections.cend(), qPrintable(collectionsText(collections)));

    DavItem item;
    // The two uniqueName() calls below give different values, so the resource name and the UID of
    // this event are not the same.
    CHECKED(create(calendar->url().url().adjusted(QUrl::RemoveUserInfo), GroupDav,
        uniqueName(QStringLiteral("groupdav")),
        eventPayload(uniqueName(QStringLiteral("groupdav")), QStringLiteral("GroupDAV"),
            QStringLiteral("11")),
        &item));
    DavItem::List items;
    CHECKED(
        list(calendar->url().url().adjusted(QUrl::RemoveUserInfo), GroupDav, {}, {}, {}, &items));
    // The URLs are compared as display strings, and the listed item must carry the same etag that
    // the create reported.
    const auto listed = std::find_if(items.cbegin(), items.cend(), [&](const DavItem &i) {
        return i.url().toDisplayString() == item.url().toDisplayString();
    });
    QVERIFY2(listed != items.cend(), qPrintable(remoteIdsOf(items).join(QStringLiteral(", "))));
    QCOMPARE(listed->etag(), item.etag());
    // Items listed over GroupDAV come without a content type.
    QCOMPARE(listed->contentType(), QString());

    // The job must refuse a multiget over GroupDAV with its own error and return no items.
    const auto multiget
        = finished(new DavItemsFetchJob(calendar->url(), {item.url().toDisplayString()}));
    QVERIFY(multiget);
    QCOMPARE(multiget->error(), int(MultigetUnsupported));
    QCOMPARE(multiget->items().size(), 0);

    // The calendar belongs to the server's folders and isn't a scratch collection, so the event
    // has to be deleted here.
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

// Sends one request of each kind with a wrong password and expects the same error from every job.
void TestInterop::wrongPassword()
{
    QFETCH(Unauthorised, request);
    const QUrl calendar = collectionOf(CalDav);
    DavItem item;
    const QString name = uniqueName(QStringLiteral("auth"));
    // Created with the right password, so the requests below have a real item to ask for and a
    // server that doesn't authenticate can answer them with success.
    CHECKED(create(calendar, CalDav, name,
        eventPayload(name, QStringLiteral("Behind a password"), QStringLiteral("11")), &item));
    // The suffix makes sure that it differs from the real password, whatever that is.
    const QString wrong = env.value(QStringLiteral("DAV_PASSWORD")) + QStringLiteral("-wrong");
    const DavUrl collection = withPassword(calendar, CalDav, wrong);
    const DavUrl itemUrl = withPassword(item.url().url(), CalDav, wrong);

    // The jobs have different types, but the checks below need only what the base class offers.
    std::unique_ptr<DavJobBase> job;
    switch (request) {
    case Unauthorised::HomeSets:
        job = finished(new DavPrincipalHomeSetsFetchJob(
            withPassword(env.url(QStringLiteral("PRINCIPAL_URL")), CalDav, wrong)));
        break;
    case Unauthorised::Collections:
        // Given the principal's URL and not a home, so the very first request of the discovery is
        // the one to be refused.
        job = finished(new DavCollectionsFetchJob(
            withPassword(env.url(QStringLiteral("PRINCIPAL_URL")), CalDav, wrong)));
        break;
    case Unauthorised::ItemsList:
        // A new, empty cache, so no etags from earlier listings play a part.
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
    // Where the server doesn't check passwords, the same request must simply succeed.
    if (!quirks.authenticates) {
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        return;
    }
    QCOMPARE(job->error(), int(RequestProblem));
    QCOMPARE(job->latestResponseCode(), 401);
    QVERIFY2(job->errorText().contains(QLatin1String("Invalid username/password")),
        qPrintable(job->errorText()));
    // The job's URL carries the password, so an error text that quotes the URL in full would be
    // caught here.
    QVERIFY2(!job->errorText().contains(wrong), "the password is shown");
}
