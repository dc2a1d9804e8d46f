// The sync-collection report (RFC 6578): what changed since a token, against the listing.
#include "davcollectionfetchjob.h"
#include "davcollectionsfetchjob.h"
#include "davitemdeletejob.h"
#include "davitemmodifyjob.h"
#include "davitemssyncjob.h"
#include "error.h"
#include "tst_interop.h"

using namespace Ossel;
using namespace Interop;

namespace {

// Follows a scratch collection through successive sync jobs, each handing its token to the next,
// and checks that the reported changes match what was done in between. The main test starts from
// an empty collection, adds two items, then modifies one, deletes the other and creates a third.
// The other two tests cover a token the server does not know and a limit on results per answer.
// Servers without the report take an early way out, and quirks picks the expected behaviour where
// servers differ. The text built here shows both change lists when a check fails.
QString syncOutcomeOf(const DavItemsSyncJob &job)
{
    return outcomeOf(job) + QStringLiteral(", changed ")
        + remoteIdsOf(job.changedItems()).join(QLatin1Char(' ')) + QStringLiteral(", removed ")
        + job.removedItems().join(QLatin1Char(' '));
}

} // namespace

void TestInterop::syncCollection_data()
{
    addProtocolRows();
}

void TestInterop::syncCollection()
{
    QFETCH(Protocol, protocol);
    if (!quirks.offersSyncCollection) {
        // Discovery says so, and the job fails clearly: a caller lists the collection instead.
        const QUrl url = collectionOf(protocol);
        const auto own = finished(new DavCollectionFetchJob(dav(url, protocol)));
        QVERIFY(own);
        QVERIFY2(!own->error(), qPrintable(outcomeOf(*own)));
        QVERIFY(!own->collection().supportsSyncCollection());
        // The empty token asks for an initial sync, so the failure cannot be put down to a bad
        // token. That is why the error must be ItemSyncUnsupported and the invalid token flag must
        // stay unset.
        const auto job = finished(new DavItemsSyncJob(dav(url, protocol), QString()));
        QVERIFY(job);
        QCOMPARE(job->error(), int(ItemSyncUnsupported));
        QCOMPARE(job->latestResponseCode(), quirks.missingSyncStatus);
        QVERIFY(!job->hasInvalidSyncToken());
        QVERIFY(!job->errorText().isEmpty());
        return;
    }
    QUrl collection;
    CHECKED(makeScratchCollection(protocol, QStringLiteral("sync"), &collection));
    const auto empty = finished(new DavCollectionFetchJob(dav(collection, protocol)));
    QVERIFY(empty);
    QVERIFY2(!empty->error(), qPrintable(outcomeOf(*empty)));
    QVERIFY(empty->collection().supportsSyncCollection());
    // Taken while the collection is still empty, so that everything created below counts as a
    // change since this token.
    const QString discoveredToken = empty->collection().syncToken();
    QVERIFY(!discoveredToken.isEmpty());

    DavItem a;
    DavItem b;
    // The uid is kept in a variable because the later modification must write the same uid into
    // the new data. The other items are not rewritten, so theirs are made in place.
    const QString uidA = uniqueName(QStringLiteral("a"));
    CHECKED(create(collection, protocol, QStringLiteral("a"),
        versionOf(protocol, uidA, QStringLiteral("Item a")), &a));
    CHECKED(create(collection, protocol, QStringLiteral("b"),
        versionOf(protocol, uniqueName(QStringLiteral("b")), QStringLiteral("Item b")), &b));
    const QStringList both = sorted({a.url().toDisplayString(), b.url().toDisplayString()});

    // Discovery tells the collection, with its token, as the Depth 0 job does.
    DavCollection::List discovered;
    CHECKED(discover(homeOf(protocol), protocol, &discovered));
    const auto listed = std::find_if(
        discovered.cbegin(), discovered.cend(), [&collection](const DavCollection &c) {
            return c.url().toDisplayString() == shown(collection);
        });
    QVERIFY2(listed != discovered.cend(), qPrintable(collectionsText(discovered)));
    QVERIFY(listed->supportsSyncCollection());
    QVERIFY(!listed->syncToken().isEmpty());

    // The token discovery gave, and none at all, both ask for what is there now.
    for (const QString &token : {discoveredToken, QString()}) {
        const auto first = finished(new DavItemsSyncJob(dav(collection, protocol), token));
        QVERIFY(first);
        QVERIFY2(!first->error(), qPrintable(syncOutcomeOf(*first)));
        // Both starting points must give the same answer here: since the empty state two items
        // were added and none removed, and a full listing holds those same two.
        QCOMPARE(remoteIdsOf(first->changedItems()), both);
        QVERIFY(first->removedItems().isEmpty());
        QVERIFY(!first->syncToken().isEmpty());
        QVERIFY(!first->wasTruncated());
        for (const DavItem &item : first->changedItems()) {
            // The etags must equal the ones known from creating the items, picked by address
            // because the order of the answer is not relied on.
            QCOMPARE(item.etag(),
                item.url().toDisplayString() == a.url().toDisplayString() ? a.etag() : b.etag());
            QCOMPARE(item.url().url().userName(), env.value(QStringLiteral("DAV_USER")));
        }
    }
    // The results of the loop are gone once it ends, so one more full sync supplies the starting
    // token for the changes below. It has to run before them, or they would already be part of its
    // state.
    const auto first = finished(new DavItemsSyncJob(dav(collection, protocol), QString()));
    QVERIFY(first);
    QVERIFY2(!first->error(), qPrintable(syncOutcomeOf(*first)));
    if (quirks.syncTokenCountsSeconds) {
        // Changes within the second of the sync would leave its token as it was.
        QTest::qWait(1100);
    }

    // The copy keeps the address of the created item and just its data is replaced, so the job
    // modifies that item.
    DavItem changedA = a;
    changedA.setData(versionOf(protocol, uidA, QStringLiteral("Item a changed")));
    const auto modify = finished(new DavItemModifyJob(changedA));
    QVERIFY(modify);
    QVERIFY2(!modify->error(), qPrintable(outcomeOf(*modify)));
    const auto remove = finished(new DavItemDeleteJob(b));
    QVERIFY(remove);
    QVERIFY2(!remove->error(), qPrintable(outcomeOf(*remove)));
    DavItem c;
    CHECKED(create(collection, protocol, QStringLiteral("c"),
        versionOf(protocol, uniqueName(QStringLiteral("c")), QStringLiteral("Item c")), &c));

    const auto second
        = finished(new DavItemsSyncJob(dav(collection, protocol), first->syncToken()));
    QVERIFY(second);
    QVERIFY2(!second->error(), qPrintable(syncOutcomeOf(*second)));
    // Since the first token a was modified, c created and b deleted, so a and c must come as
    // changed and b as the one removal. Both lists are checked together so that a failure prints
    // the whole outcome.
    QVERIFY2(remoteIdsOf(second->changedItems())
                == sorted({a.url().toDisplayString(), c.url().toDisplayString()})
            && second->removedItems() == QStringList {b.url().toDisplayString()},
        qPrintable(syncOutcomeOf(*second)));
    QVERIFY(second->syncToken() != first->syncToken());
    if (quirks.syncTokenCountsSeconds) {
        // This second wait moves the third sync into a later second than the changes just made.
        QTest::qWait(1100);
    }

    const auto third
        = finished(new DavItemsSyncJob(dav(collection, protocol), second->syncToken()));
    QVERIFY(third);
    QVERIFY2(!third->error(), qPrintable(syncOutcomeOf(*third)));
    if (quirks.syncTokenCountsSeconds) {
        // Changes of the token's own second may come again; nothing else does.
        const QStringList before = remoteIdsOf(second->changedItems()) + second->removedItems();
        for (const QString &id : remoteIdsOf(third->changedItems()) + third->removedItems()) {
            QVERIFY2(before.contains(id), qPrintable(syncOutcomeOf(*third)));
        }
    } else {
        QVERIFY2(third->changedItems().isEmpty() && third->removedItems().isEmpty(),
            qPrintable(syncOutcomeOf(*third)));
    }
}

void TestInterop::syncUnknownToken_data()
{
    addProtocolRows();
}

void TestInterop::syncUnknownToken()
{
    QFETCH(Protocol, protocol);
    if (!quirks.offersSyncCollection) {
        QSKIP("the server has no sync-collection report");
    }
    QUrl collection;
    CHECKED(makeScratchCollection(protocol, QStringLiteral("token"), &collection));
    DavItem a;
    DavItem b;
    CHECKED(create(collection, protocol, QStringLiteral("a"),
        versionOf(protocol, uniqueName(QStringLiteral("a")), QStringLiteral("Item a")), &a));
    CHECKED(create(collection, protocol, QStringLiteral("b"),
        versionOf(protocol, uniqueName(QStringLiteral("b")), QStringLiteral("Item b")), &b));
    const auto first = finished(new DavItemsSyncJob(dav(collection, protocol), QString()));
    QVERIFY(first);
    QVERIFY2(!first->error(), qPrintable(syncOutcomeOf(*first)));
    // The caller's etag cache would hold what the first sync listed.
    const int cached = first->changedItems().size();

    // A token no server gave out.
    const QString unknown = QStringLiteral("http://ossel.invalid/ns/sync/unknown");
    const auto job = finished(new DavItemsSyncJob(dav(collection, protocol), unknown));
    QVERIFY(job);
    // Servers meet an unknown token in one of three ways. Two are failures that differ in status
    // alone, and the job must turn both into the same error, so that a caller can drop its token
    // without looking at the status.
    switch (quirks.unknownSyncToken) {
    case UnknownSyncToken::Refused:
    case UnknownSyncToken::FailsWith500:
        QCOMPARE(job->error(), int(ItemSyncTokenInvalid));
        QVERIFY(job->hasInvalidSyncToken());
        QCOMPARE(job->latestResponseCode(),
            quirks.unknownSyncToken == UnknownSyncToken::Refused ? 403 : 500);
        // No token may come with the failure, or a caller might store it and skip changes it has
        // not received.
        QVERIFY(job->syncToken().isEmpty());
        break;
    case UnknownSyncToken::ListsEverything:
        // The reset rule: listing at least as many items as the cache holds, the answer is
        // compared with the cache instead of trusted for its removals.
        QVERIFY2(!job->error(), qPrintable(syncOutcomeOf(*job)));
        QVERIFY(!job->hasInvalidSyncToken());
        QVERIFY(job->changedItems().size() >= cached);
        // Size alone would also accept wrong items, so the addresses are compared too. An answer
        // that lists everything has no removals to report.
        QCOMPARE(remoteIdsOf(job->changedItems()),
            sorted({a.url().toDisplayString(), b.url().toDisplayString()}));
        QVERIFY(job->removedItems().isEmpty());
        break;
    }
}

void TestInterop::syncWithLimit_data()
{
    addProtocolRows();
}

void TestInterop::syncWithLimit()
{
    QFETCH(Protocol, protocol);
    if (!quirks.offersSyncCollection) {
        QSKIP("the server has no sync-collection report");
    }
    QUrl collection;
    CHECKED(makeScratchCollection(protocol, QStringLiteral("limit"), &collection));
    QStringList created;
    for (const QString &name : {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}) {
        DavItem item;
        CHECKED(create(collection, protocol, name,
            versionOf(protocol, uniqueName(name), QStringLiteral("Item ") + name), &item));
        created << item.url().toDisplayString();
    }
    auto *sync = new DavItemsSyncJob(dav(collection, protocol), QString());
    // With three items and a limit of one, a server that keeps to the limit cannot answer in a
    // single round, so the job has to continue from the token of each partial answer.
    sync->setResultLimit(1);
    const auto job = finished(sync);
    QVERIFY(job);
    if (quirks.syncLimit == SyncLimit::Fails) {
        // Just the presence of an error is required here, not a particular code, and the result
        // lists are not looked at.
        QVERIFY2(job->error() != 0, qPrintable(syncOutcomeOf(*job)));
        return;
    }
    // However many rounds it takes, the job hands out the whole change.
    QVERIFY2(!job->error(), qPrintable(syncOutcomeOf(*job)));
    QCOMPARE(remoteIdsOf(job->changedItems()), sorted(created));
    // The flag tells that the server cut an answer short, not that items are missing: where the
    // limit truncates it must be set although all three items were handed out.
    QCOMPARE(job->wasTruncated(), quirks.syncLimit == SyncLimit::Truncates);
}
