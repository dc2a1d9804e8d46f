/*
 * Helpers that build a job of each kind, run it to its end and turn what it hands out into text,
 * plus a scripted server answer that suits them. A test picks a Kind, gives it to make() with the
 * server's root URL and passes the job to run(), which owns it from then on. Afterwards
 * resultsOf() and errorTextsOf() read the finished job. resultsOf() casts by the Kind, so it must
 * get the same one as make(). make() and friendlyAnswer() agree on the paths under /dav/ and on
 * itemData, so a change to one may need a change to the other.
 */
#ifndef OSSEL_TESTS_JOBKINDS_H
#define OSSEL_TESTS_JOBKINDS_H

#include "davcollectioncreatejob.h"
#include "davcollectiondeletejob.h"
#include "davcollectionfetchjob.h"
#include "davcollectionmodifyjob.h"
#include "davcollectionsfetchjob.h"
#include "davcollectionsmultifetchjob.h"
#include "davitemcreatejob.h"
#include "davitemdeletejob.h"
#include "davitemfetchjob.h"
#include "davitemmodifyjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "davitemssyncjob.h"
#include "davprincipalhomesetsfetchjob.h"
#include "davprincipalsearchjob.h"
#include "davtestutil.h"
#include "error.h"
#include "etagcache.h"
#include "scriptedserver.h"

#include <QElapsedTimer>
#include <QStringList>
#include <QVector>

#include <memory>

/**
 * Every job of the library, made the same way against one server, so that a test can run one
 * table of server behaviour over all of them.
 */
namespace JobKinds {

// A new kind needs an entry in all(), nameOf(), make() and resultsOf(), and one in
// failureNumberOf() if a transport failure ends it with something other than RequestProblem. all()
// is kept by hand: loops over it silently skip a kind that is left out.
enum Kind {
    HomeSetsFetch,
    CollectionsFetch,
    CollectionsMultiFetch,
    CollectionFetch, // one depth-0 PROPFIND
    CollectionModify,
    CollectionDelete,
    CollectionCreate, // MKCALENDAR
    PrincipalSearch,
    ItemsListCalDav, // three REPORTs
    ItemsListCardDav, // one PROPFIND
    ItemsSync, // one sync-collection REPORT
    ItemsFetch,
    ItemFetch,
    ItemCreate,
    ItemModify,
    ItemDelete,
};

inline QVector<Kind> all()
{
    return {HomeSetsFetch, CollectionsFetch, CollectionsMultiFetch, CollectionFetch,
        CollectionModify, CollectionDelete, CollectionCreate, PrincipalSearch, ItemsListCalDav,
        ItemsListCardDav, ItemsSync, ItemsFetch, ItemFetch, ItemCreate, ItemModify, ItemDelete};
}

// Tests build data row names from this text, so it has to differ between kinds. The two listing
// kinds are told apart by their request method.
inline const char *nameOf(Kind kind)
{
    switch (kind) {
    case HomeSetsFetch:
        return "home sets";
    case CollectionsFetch:
        return "collections";
    case CollectionsMultiFetch:
        return "collections multi";
    case CollectionFetch:
        return "collection";
    case CollectionModify:
        return "collection modify";
    case CollectionDelete:
        return "collection delete";
    case CollectionCreate:
        return "collection create";
    case PrincipalSearch:
        return "principal search";
    case ItemsListCalDav:
        return "items list REPORT";
    case ItemsListCardDav:
        return "items list PROPFIND";
    case ItemsSync:
        return "items sync";
    case ItemsFetch:
        return "multiget";
    case ItemFetch:
        return "item GET";
    case ItemCreate:
        return "item create PUT";
    case ItemModify:
        return "item modify PUT";
    case ItemDelete:
        return "item DELETE";
    }
    // Reached only for a value outside the enum. As the switch has no default label, a compiler
    // can warn about a kind without a case.
    return "?";
}

/** The ErrorNumber a job ends with when its first request fails in transport. */
inline int failureNumberOf(Kind kind)
{
    switch (kind) {
    case CollectionModify:
        return Ossel::CollectionModifyFailed;
    case CollectionDelete:
        return Ossel::CollectionDeleteFailed;
    case CollectionCreate:
        return Ossel::CollectionCreateFailed;
    case ItemCreate:
        return Ossel::ItemCreateFailed;
    case ItemModify:
        return Ossel::ItemModifyFailed;
    case ItemDelete:
        return Ossel::ItemDeleteFailed;
    // The kinds that only read, such as ItemsSync or PrincipalSearch, share one general number;
    // those that change something on the server have their own.
    default:
        return Ossel::RequestProblem;
    }
}

// The body of the item that make() gives to the item jobs, and also the body friendlyAnswer()
// serves. A test can compare a job's item with it to see that the data came through unchanged.
const QString itemData = QStringLiteral("BEGIN:VCALENDAR\r\nUID:a\r\nEND:VCALENDAR\r\n");

/** root is the server's URL for "/", with the login the job is to use. */
inline Errand *make(Kind kind, const QUrl &root)
{
    using namespace Ossel;
    // Works on a copy of root and replaces only the path, so scheme, login, host and port carry
    // over to every URL a job gets.
    auto at = [&root](const QString &path) {
        QUrl url = root;
        url.setPath(path);
        return url;
    };
    const DavUrl collection(at(QStringLiteral("/dav/cal/")), CalDav);
    // The quotes are part of the ETag's value. friendlyAnswer() lists this item with the same
    // "e-1" but answers GET and PUT with "e-2", so a new version can be told from the one the job
    // started with.
    const DavItem item(DavUrl(at(QStringLiteral("/dav/cal/a.ics")), CalDav),
        QStringLiteral("text/calendar"), itemData.toUtf8(), QStringLiteral("\"e-1\""));
    switch (kind) {
    case HomeSetsFetch:
        return new DavPrincipalHomeSetsFetchJob(DavUrl(at(QStringLiteral("/dav/")), CalDav));
    case CollectionsFetch:
        return new DavCollectionsFetchJob(DavUrl(at(QStringLiteral("/dav/")), CalDav));
    case CollectionsMultiFetch:
        return new DavCollectionsMultiFetchJob({DavUrl(at(QStringLiteral("/dav/")), CalDav),
            DavUrl(at(QStringLiteral("/dav/book/")), CardDav)});
    case CollectionFetch:
        return new DavCollectionFetchJob(collection);
    case CollectionModify: {
        auto *job = new DavCollectionModifyJob(collection);
        // Gives the job a property to change, so that it has something to send.
        job->setProperty(QStringLiteral("displayname"), QStringLiteral("Work"), QString());
        return job;
    }
    case CollectionDelete:
        return new DavCollectionDeleteJob(collection);
    case CollectionCreate: {
        auto *job = new DavCollectionCreateJob(
            DavUrl(at(QStringLiteral("/dav/new/")), CalDav), DavCollectionCreateJob::Calendar);
        job->setDisplayName(QStringLiteral("New"));
        return job;
    }
    case PrincipalSearch: {
        auto *job = new DavPrincipalSearchJob(DavUrl(at(QStringLiteral("/dav/")), CalDav),
            DavPrincipalSearchJob::SearchByDisplayName, QStringLiteral("Alice"));
        job->fetchProperty(QStringLiteral("displayname"), QString());
        return job;
    }
    case ItemsListCalDav:
    case ItemsListCardDav: {
        // Both listing kinds use the same job class; only the protocol and the collection path
        // differ.
        const bool cal = kind == ItemsListCalDav;
        const QUrl url = at(cal ? QStringLiteral("/dav/cal/") : QStringLiteral("/dav/book/"));
        auto cache = std::make_shared<EtagCache>();
        QUrl cached = url.resolved(QUrl(QStringLiteral("old.ics")));
        // resolved() keeps the login of the collection URL, so it is removed here: the cache key
        // becomes the plain URL ending in /dav/cal/old.ics or /dav/book/old.ics.
        cached.setUserInfo(QString());
        // No answer of friendlyAnswer() lists old.ics, so a listing that succeeds has a cached
        // item to report as deleted.
        cache->setEtag(cached.toDisplayString(), QStringLiteral("\"old\""));
        return new DavItemsListJob(DavUrl(url, cal ? CalDav : CardDav), cache);
    }
    case ItemsSync:
        return new DavItemsSyncJob(collection, QStringLiteral("t-0"));
    case ItemsFetch: {
        QUrl wanted = at(QStringLiteral("/dav/cal/a.ics"));
        // The item is asked for by a URL without login; only the collection URL carries it.
        wanted.setUserInfo(QString());
        return new DavItemsFetchJob(collection, {wanted.toString()});
    }
    case ItemFetch:
        return new DavItemFetchJob(item);
    case ItemCreate: {
        DavItem fresh = item;
        // An item yet to be created has no version on the server, so the ETag that the shared item
        // carries is dropped from the copy.
        fresh.setEtag(QString());
        return new DavItemCreateJob(fresh);
    }
    case ItemModify:
        return new DavItemModifyJob(item);
    case ItemDelete:
        return new DavItemDeleteJob(item);
    }
    // Only a value outside the enum gets here. run() uses its job without a null check, so callers
    // must pass a real kind.
    return nullptr;
}

// Gives null for a job that does not derive from DavJobBase. Callers have to test the result
// before asking for davError().
inline Ossel::DavJobBase *davJobOf(Errand *job)
{
    return qobject_cast<Ossel::DavJobBase *>(job);
}

// One line of URL, content type, ETag and data, in that order. The separators stay even when a
// field is empty, so an empty item still gives three spaces and not an empty text.
inline QString itemText(const Ossel::DavItem &item)
{
    return item.url().url().toString() + QLatin1Char(' ') + item.contentType() + QLatin1Char(' ')
        + item.etag() + QLatin1Char(' ') + QString::fromUtf8(item.data());
}

/** Everything the finished job hands out as results, as text. */
inline QString resultsOf(Kind kind, Errand *errand)
{
    using namespace Ossel;
    // Each value becomes an entry of its own, joined by newlines at the end. Order counts: two
    // runs give equal texts only if their jobs hand out the same results in the same order.
    QStringList out;
    auto collections = [&out](const DavCollection::List &list) {
        for (const DavCollection &collection : list) {
            out << collection.url().url().toString() << collection.displayName()
                << collection.CTag();
        }
    };
    auto items = [&out](const DavItem::List &list) {
        for (const DavItem &item : list) {
            out << itemText(item);
        }
    };
    switch (kind) {
    case HomeSetsFetch:
        out << static_cast<DavPrincipalHomeSetsFetchJob *>(errand)->homeSets();
        break;
    case CollectionsFetch:
        collections(static_cast<DavCollectionsFetchJob *>(errand)->collections());
        break;
    case CollectionsMultiFetch:
        collections(static_cast<DavCollectionsMultiFetchJob *>(errand)->collections());
        break;
    case CollectionFetch: {
        const DavCollection collection = static_cast<DavCollectionFetchJob *>(errand)->collection();
        // A job that found nothing hands out a collection without a URL. Skipping it keeps the
        // text empty instead of adding blank lines.
        if (!collection.url().url().isEmpty()) {
            collections({collection});
        }
        break;
    }
    case PrincipalSearch:
        for (const auto &result : static_cast<DavPrincipalSearchJob *>(errand)->results()) {
            out << result.propertyName + QLatin1Char('=') + result.propertyValue;
        }
        break;
    case ItemsListCalDav:
    case ItemsListCardDav: {
        auto *job = static_cast<DavItemsListJob *>(errand);
        // A changed item shows up twice, once from items() and once from changedItems(), so a
        // difference in either list changes the text.
        items(job->items());
        items(job->changedItems());
        out << job->deletedItems();
        break;
    }
    case ItemsSync: {
        auto *job = static_cast<DavItemsSyncJob *>(errand);
        items(job->changedItems());
        out << job->removedItems() << job->syncToken();
        break;
    }
    case ItemsFetch:
        items(static_cast<DavItemsFetchJob *>(errand)->items());
        break;
    case ItemFetch:
        out << itemText(static_cast<DavItemFetchJob *>(errand)->item());
        break;
    case ItemCreate:
        out << itemText(static_cast<DavItemCreateJob *>(errand)->item());
        break;
    case ItemModify: {
        auto *job = static_cast<DavItemModifyJob *>(errand);
        // Both the item the job holds and the freshItem() it offers are included, since either can
        // differ when a modification fails.
        out << itemText(job->item()) << itemText(job->freshItem());
        break;
    }
    case ItemDelete:
        out << itemText(static_cast<DavItemDeleteJob *>(errand)->freshItem());
        break;
    case CollectionCreate: {
        const DavCollection made = static_cast<DavCollectionCreateJob *>(errand)->collection();
        if (!made.url().url().isEmpty()) {
            collections({made});
        }
        break;
    }
    // These two add nothing, so their text is always empty and only the error tells how they
    // ended.
    case CollectionModify:
    case CollectionDelete:
        break;
    }
    return out.join(QLatin1Char('\n'));
}

/** The error texts a caller can read off a finished job. */
inline QString errorTextsOf(Errand *job)
{
    QString texts = job->errorText() + QLatin1Char('\n') + job->errorString();
    // The DAV error adds three more texts, but only for jobs that have one; the two generic texts
    // are there in either case.
    if (Ossel::DavJobBase *dav = davJobOf(job)) {
        const Ossel::Error error = dav->davError();
        texts += QLatin1Char('\n') + error.errorText() + QLatin1Char('\n')
            + error.internalErrorText() + QLatin1Char('\n') + error.translatedJobError();
    }
    return texts;
}

// Owns the job, which therefore lives as long as this struct. results is 0 when the time ran out,
// 1 for a job that behaved, and more if it reported its end repeatedly.
struct Finished
{
    std::unique_ptr<Errand> job;
    int results = 0;
    qint64 elapsedMs = 0;
};

/** Runs a job to its result, then a little longer, counting the results it emitted. */
inline Finished run(Errand *job, int timeoutMs = 30000)
{
    Finished finished;
    finished.job.reset(job);
    // Has to come before start(): a job that deleted itself after its result would leave the
    // unique_ptr with a dangling pointer.
    job->setAutoDelete(false);
    int *results = &finished.results;
    QObject::connect(job, &Errand::result, job, [results] { ++*results; });
    QElapsedTimer timer;
    timer.start();
    job->start();
    // Handles events in slices of at most 20 ms, so the time limit is checked even when nothing
    // arrives. A result emitted within start() itself ends the loop before its first pass.
    while (finished.results == 0 && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Read before the extra wait, so those 50 ms do not count as the job's time.
    finished.elapsedMs = timer.elapsed();
    // A second result would arrive after the loop has ended; handling events a while longer lets
    // the counter catch it.
    QTest::qWait(50);
    return finished;
}

/**
 * A well-behaved server for every job above: GET, PUT and DELETE answer as a DAV server would;
 * every other request gets one multistatus that holds what each job looks for (a home set, a
 * principal collection, a calendar, an item with its data, a principal's name), and a response
 * for each URL a job of make() asks about.
 */
inline TestSupport::ScriptedReply friendlyAnswer(const TestSupport::RecordedRequest &request)
{
    using TestSupport::ScriptedReply;
    if (request.method == "GET") {
        return ScriptedReply::ok(itemData.toUtf8(), "text/calendar").withHeader("ETag", "\"e-2\"");
    }
    if (request.method == "PUT") {
        return ScriptedReply::withStatus(201).withHeader("ETag", "\"e-2\"");
    }
    if (request.method == "DELETE") {
        return ScriptedReply::withStatus(204);
    }
    if (request.method == "MKCALENDAR" || request.method == "MKCOL") {
        return ScriptedReply::withStatus(201);
    }
    // The properties of the one calendar: its type, name, CTag and the component it supports.
    const QByteArray calendar
        = "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype><d:displayname>Work"
          "</d:displayname><cs:getctag>c-1</cs:getctag><c:supported-calendar-component-set>"
          "<c:comp name=\"VEVENT\"/></c:supported-calendar-component-set>";
    // Neither the Depth header nor the request body is looked at. Even a depth-0 PROPFIND gets all
    // of these responses, and the job has to pick out those that concern it by their href.
    return ScriptedReply::multistatus(TestSupport::multistatusOf({
        TestSupport::responseOf("/dav/",
            "<d:displayname>Alice</d:displayname><c:calendar-home-set><d:href>/dav/</d:href>"
            "</c:calendar-home-set><card:addressbook-home-set><d:href>/dav/book/</d:href>"
            "</card:addressbook-home-set><d:principal-collection-set><d:href>/dav/principals/"
            "</d:href></d:principal-collection-set>"),
        TestSupport::responseOf("/dav/book/", "<d:resourcetype><d:collection/></d:resourcetype>"),
        TestSupport::responseOf("/dav/cal/", calendar),
        // What a listing of the address book needs: the address book itself.
        TestSupport::responseOf("/dav/book/", "<d:resourcetype><d:collection/></d:resourcetype>"),
        TestSupport::responseOf("/dav/cal/a.ics",
            "<d:getetag>\"e-1\"</d:getetag><c:calendar-data>" + itemData.toUtf8()
                + "</c:calendar-data><card:address-data>BEGIN:VCARD\r\nEND:VCARD\r\n"
                  "</card:address-data>"),
        // What a sync needs besides its items: the token to ask with next time.
        "<d:sync-token>t-1</d:sync-token>",
    }));
}

} // namespace JobKinds

#endif
