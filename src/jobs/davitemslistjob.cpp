#include "davitemslistjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davprotocolbase.h"
#include "davresponses.h"
#include "etagcache.h"
#include "itemhrefs.h"
#include "multistatus.h"
#include "origins.h"
#include "parlance.h"
#include "protocolinfo.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "xmlquerybuilder.h"

#include <QDomDocument>
#include <QSet>

#include <algorithm>
#include <vector>

namespace Ossel {

namespace {

const char itemsMimeTypeProperty[] = "itemsMimeType";

QString collectionNotDescribedText()
{
    return parlanced("libossel",
        "The server's answer does not describe the collection itself, which may be missing or "
        "not readable.")
        .toString();
}

// What every response of one answer is read against, worked out once for the answer.
struct ListedAnswer
{
    ListedAnswer(const QUrl &url, const QUrl &credentialsSource, const QString &type)
        : hrefs(url, credentialsSource)
        , requestUrl(hrefs.requestUrl())
        , collection(hrefs.collection())
        , mimeType(type)
    { }

    const ItemHrefs hrefs;
    const QUrl &requestUrl;
    const CollectionHrefs &collection;
    const QString mimeType;
};

// Whether value was not in the set before, which it is now.
bool insertedInto(QSet<QString> *set, const QString &value)
{
    const int before = set->size();
    set->insert(value);
    return set->size() != before;
}

// Addresses in one open table. A QSet allocates a node for each of the tens of thousands a
// listing holds, and each look-up among them reads two places in memory; here it reads one.
class AddressSet
{
public:
    void reserve(int count)
    {
        if (m_slots.size() < size_t(count) * 2) {
            rehash(size_t(count) * 2);
        }
    }
    // Whether address was not in the set before, which it is now.
    bool insert(const void *address)
    {
        if (size_t(m_size + 1) * 2 > m_slots.size()) {
            rehash(std::max<size_t>(64, m_slots.size() * 2));
        }
        const void *&slot = m_slots[slotOf(address)];
        if (slot) {
            return false;
        }
        slot = address;
        ++m_size;
        return true;
    }
    bool contains(const void *address) const
    {
        return !m_slots.empty() && m_slots[slotOf(address)];
    }
    int size() const { return m_size; }

private:
    // The slot holding address, or the empty one where it would go. Fibonacci hashing spreads
    // the addresses, which share their low bits, over the table.
    size_t slotOf(const void *address) const
    {
        size_t i = size_t((quint64(quintptr(address)) * 0x9e3779b97f4a7c15ULL) >> m_shift);
        while (m_slots[i] && m_slots[i] != address) {
            i = (i + 1) & (m_slots.size() - 1);
        }
        return i;
    }
    void rehash(size_t atLeast)
    {
        size_t capacity = 64;
        m_shift = 58;
        while (capacity < atLeast) {
            capacity *= 2;
            --m_shift;
        }
        std::vector<const void *> old(capacity, nullptr);
        old.swap(m_slots);
        for (const void *address : old) {
            if (address) {
                m_slots[slotOf(address)] = address;
            }
        }
    }

    std::vector<const void *> m_slots;
    int m_size = 0;
    int m_shift = 58;
};

} // namespace

// What one answer lists, held until the answer is known to be a complete multistatus: an
// answer cut off or refused lists nothing.
struct PendingListing
{
    struct Listed
    {
        DavItem item;
        // An item the etag cache holds is known by that entry, the rest by their remote id.
        const QString *cachedId = nullptr;
        QString remoteId;
        bool changed = true;
    };

    std::unique_ptr<ListedAnswer> answer;
    // Grown by moves, which leave the items' records alone; QVector would copy them.
    std::vector<Listed> items;
    bool describesCollection = false;
    // The answer fails the listing, which then reads no further.
    bool failed = false;
    QUrl insecureUrl;
    int targetStatus = 0;
};

class DavItemsListJobPrivate : public DavJobBasePrivate
{
public:
    void sendListRequest(const QDomDocument &document, const QString &mimeType, bool report);
    void onListReply(Sluice::DavJob *job, bool report, MultistatusReader *reader,
        const std::shared_ptr<PendingListing> &pending);
    void readResponse(const MultistatusResponse &response, PendingListing *pending);
    void takeItem(const MultistatusResponse &response, const MultistatusPropstat &propstat,
        PendingListing *pending);
    void commit(PendingListing *pending);
    void collectGoneIds();
    const QHash<QString, QString> &cachedEtags();
    // One request per kind the dialect lists, of those the filter accepts.
    void sendPerKindRequests(const DavProtocolBase &dialect);

    DavUrl listUrl;
    std::shared_ptr<EtagCache> sharedCache;
    QStringList mimeFilter;
    QString windowStart;
    QString windowEnd;
    DavItem::List listedItems;
    // The etag cache as the listing first reads it. Its entries stay where they are while it is
    // held, so an item it holds is known by the address of its entry: no second hash of a long
    // URL, and no look-up of every cached one among the listed ones by text, when most of a
    // large listing is long out of the processor's caches.
    QHash<QString, QString> etagSnapshot;
    bool etagsTaken = false;
    AddressSet seenCachedIds;
    QSet<QString> seenIds;
    DavItem::List newOrChangedItems;
    QStringList goneIds;
    int outstandingRequests = 0;
    bool oneQuery = false;
    QStringList acceptedTypes; // the dialect's types the filter stands for
    // Set while the one query for every kind is out.
    bool everyKindSent = false;
};

void DavItemsListJobPrivate::sendListRequest(
    const QDomDocument &document, const QString &mimeType, bool report)
{
    ++outstandingRequests;
    const QString text = document.toString(1);
    const QString depth = QStringLiteral("1");
    Sluice::DavJob *job = report ? RequestFactory::report(listUrl.url(), text, depth)
                                 : RequestFactory::propFind(listUrl.url(), text, depth);
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    job->setProperty("davType", report ? QStringLiteral("report") : QStringLiteral("propFind"));
    job->setProperty(itemsMimeTypeProperty, mimeType);
    // Each response is read as it arrives, so that a large listing is never held whole.
    auto pending = std::make_shared<PendingListing>();
    const std::shared_ptr<MultistatusReader> reader = readAsItArrives(
        job, owner, MultistatusReader::Flat, QString(), QString(),
        [this, job, pending, mimeType] {
            *pending = PendingListing();
            pending->answer = std::make_unique<ListedAnswer>(job->url(), listUrl.url(), mimeType);
        },
        [this, pending](
            const MultistatusResponse &response) { readResponse(response, pending.get()); });
    onResultOf(job,
        [this, job, report, reader, pending] { onListReply(job, report, reader.get(), pending); });
}

void DavItemsListJobPrivate::onListReply(Sluice::DavJob *job, bool report,
    MultistatusReader *reader, const std::shared_ptr<PendingListing> &pending)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
    } else if (!pending->answer
        || !finishReading(reader, [this, pending](const MultistatusResponse &response) {
               readResponse(response, pending.get());
           })) {
        // A login page or a cut-off answer lists nothing; taken as an empty listing it would
        // make every cached item look deleted.
        qCDebug(OSSEL_LOG) << "No multistatus in the listing of" << listUrl.toDisplayString();
        recordFailure(ItemListFailed, responseCode, notMultistatusText(), job->error());
    } else if (!report && !pending->failed && !pending->describesCollection) {
        // RFC 4918 §9.1: a PROPFIND answer holds a response for the resource asked about.
        // Without one the collection is missing or unreadable, and the answer no listing:
        // taken as one, it would make every cached item look deleted. A calendar-query answers
        // for the members only.
        qCDebug(OSSEL_LOG) << "The listing of" << listUrl.toDisplayString()
                           << "does not describe the collection itself";
        recordFailure(ItemListFailed, responseCode, collectionNotDescribedText(), 0);
    } else {
        commit(pending.get());
    }
    // What the answer listed goes with the request.
    *pending = PendingListing();
    if (--outstandingRequests == 0 && everyKindSent && listedItems.isEmpty()
        && owner->error() == 0) {
        // SOGo answers a query without a component kind with an empty listing, which would
        // make every cached item look deleted: an empty calendar is asked once more, by kind.
        everyKindSent = false;
        sendPerKindRequests(*dialectForProtocol(listUrl.protocol()));
    }
    if (outstandingRequests == 0) {
        collectGoneIds();
        // Only the listing needs the seen ids; a caller keeping the job for its items does not.
        // Nor the snapshot, which kept would make the caller's next change copy the cache.
        seenIds = QSet<QString>();
        seenCachedIds = AddressSet();
        etagSnapshot = QHash<QString, QString>();
        emitResult();
    }
}

void DavItemsListJobPrivate::readResponse(
    const MultistatusResponse &response, PendingListing *pending)
{
    if (pending->failed || !pending->answer) {
        return;
    }
    if (const MultistatusPropstat *propstat = response.successfulPropstat()) {
        takeItem(response, *propstat, pending);
    } else if (pending->answer->collection.isCollection(response.href)) {
        pending->describesCollection = true;
        // A collection the server reports missing inside a 207 lists nothing; taken as an
        // empty listing it would make every cached item look deleted.
        pending->targetStatus = failedTargetStatus(response, pending->answer->requestUrl);
        pending->failed = pending->targetStatus != 0;
    }
}

void DavItemsListJobPrivate::takeItem(const MultistatusResponse &response,
    const MultistatusPropstat &propstat, PendingListing *pending)
{
    if (!response.hasHref) {
        return;
    }
    const ListedAnswer &answer = *pending->answer;
    ItemHrefs::Href item = answer.hrefs.resolve(response.href);
    if (answer.hrefs.isCollection(response.href, item)) {
        // The collection itself is never one of its items, whatever its resource type says:
        // deleting such an item would delete the collection.
        pending->describesCollection = true;
        return;
    }
    if (propstat.isCollection) {
        // A member collection holds no item of this one.
        return;
    }
    switch (answer.hrefs.admit(item)) {
    case ItemHrefs::Admission::Skipped:
        return;
    case ItemHrefs::Admission::Insecure:
        pending->insecureUrl = item.url;
        pending->failed = true;
        return;
    case ItemHrefs::Admission::Item:
        break;
    }
    PendingListing::Listed listed;
    listed.item = DavItem(DavUrl(answer.hrefs.itemUrl(item), listUrl.protocol()), answer.mimeType,
        QByteArray(), propstat.etag);
    // Compared while its id is at hand; an answer that ends badly lists nothing all the same.
    const QHash<QString, QString> &cached = cachedEtags();
    const auto entry = cached.constFind(item.remoteId);
    if (entry != cached.constEnd()) {
        listed.cachedId = &entry.key();
        listed.changed = *entry != propstat.etag;
    } else {
        listed.remoteId = item.remoteId;
    }
    pending->items.push_back(std::move(listed));
}

const QHash<QString, QString> &DavItemsListJobPrivate::cachedEtags()
{
    if (!etagsTaken) {
        etagsTaken = true;
        if (sharedCache) {
            etagSnapshot = sharedCache->etagCacheHash();
        }
    }
    return etagSnapshot;
}

void DavItemsListJobPrivate::commit(PendingListing *pending)
{
    // Growing a list here would be a large allocation, which makes the allocator merge all the
    // small blocks the read responses have just given back.
    const int count = int(pending->items.size());
    listedItems.reserve(listedItems.size() + count);
    newOrChangedItems.reserve(newOrChangedItems.size() + count);
    seenCachedIds.reserve(seenCachedIds.size() + count);
    seenIds.reserve(seenIds.size() + count);
    for (PendingListing::Listed &listed : pending->items) {
        const bool first = listed.cachedId ? seenCachedIds.insert(listed.cachedId)
                                           : insertedInto(&seenIds, listed.remoteId);
        if (!first) {
            // The first listing of an item wins, also across the queries of one collection.
            continue;
        }
        if (listed.changed) {
            newOrChangedItems.append(listed.item);
        }
        // Moved, not copied: the answer's items go with it, and a copy's count kept and let go
        // again would touch each item's record twice more.
        listedItems.append(std::move(listed.item));
    }
    if (!pending->insecureUrl.isEmpty()) {
        recordInsecureUrl(RequestProblem, 0, pending->insecureUrl);
    } else if (pending->targetStatus != 0) {
        recordFailure(RequestProblem, pending->targetStatus, QString(), 0);
    }
}

void DavItemsListJobPrivate::collectGoneIds()
{
    goneIds.clear();
    if (!sharedCache) {
        return;
    }
    // The few ids gone are put in the order callers have always had them in.
    const QHash<QString, QString> &cached = cachedEtags();
    goneIds.reserve(std::max(0, cached.size() - seenCachedIds.size()));
    for (auto it = cached.constBegin(); it != cached.constEnd(); ++it) {
        if (!seenCachedIds.contains(&it.key())) {
            goneIds.append(it.key());
        }
    }
    std::sort(goneIds.begin(), goneIds.end());
}

DavItemsListJob::DavItemsListJob(
    const DavUrl &url, const std::shared_ptr<EtagCache> &cache, QObject *parent)
    : DavJobBase(new DavItemsListJobPrivate, parent)
{
    Q_D(DavItemsListJob);
    d->listUrl = url;
    d->sharedCache = cache;
}

DavItemsListJob::~DavItemsListJob() = default;

void DavItemsListJob::setContentMimeTypes(const QStringList &types)
{
    Q_D(DavItemsListJob);
    d->mimeFilter = types;
}

void DavItemsListJob::setTimeRange(const QString &start, const QString &end)
{
    Q_D(DavItemsListJob);
    d->windowStart = start;
    d->windowEnd = end;
}

void DavItemsListJob::setOneQueryForEveryKind(bool oneQuery)
{
    Q_D(DavItemsListJob);
    d->oneQuery = oneQuery;
}

void DavItemsListJobPrivate::sendPerKindRequests(const DavProtocolBase &dialect)
{
    const auto builders = dialect.listQueries();
    for (const auto &builder : builders) {
        if (!windowStart.isEmpty()) {
            builder->setParam(QueryParam::start(), windowStart);
        }
        if (!windowEnd.isEmpty()) {
            builder->setParam(QueryParam::end(), windowEnd);
        }
        const QDomDocument document = builder->buildDocument();
        const QString mimeType = builder->mimeType();
        if (mimeFilter.isEmpty() || acceptedTypes.contains(mimeType)) {
            sendListRequest(document, mimeType, dialect.listsWithReport());
        }
    }
}

void DavItemsListJob::doStart()
{
    Q_D(DavItemsListJob);
    // A protocol value without a dialect has no list queries either.
    if (const DavProtocolBase *dialect = dialectForProtocol(d->listUrl.protocol())) {
        const bool report = dialect->listsWithReport();
        QStringList &accepted = d->acceptedTypes;
        for (const QString &type : qAsConst(d->mimeFilter)) {
            accepted += ProtocolInfo::listMimeTypesFor(d->listUrl.protocol(), type);
        }
        const auto builders = dialect->listQueries();
        const auto everyKind = dialect->listEveryKindQuery();
        bool everyKindAccepted = true;
        for (const auto &builder : builders) {
            everyKindAccepted = everyKindAccepted
                && (d->mimeFilter.isEmpty() || accepted.contains(builder->mimeType()));
        }
        if (d->oneQuery && everyKind && everyKindAccepted && d->windowStart.isEmpty()
            && d->windowEnd.isEmpty()) {
            d->everyKindSent = true;
            d->sendListRequest(everyKind->buildDocument(), everyKind->mimeType(), report);
        } else {
            d->sendPerKindRequests(*dialect);
        }
    }
    if (d->outstandingRequests == 0) {
        setError(ItemListNoMimeType);
        d->applyErrorText();
        emitResult();
    }
}

DavItem::List DavItemsListJob::items() const
{
    Q_D(const DavItemsListJob);
    return d->listedItems;
}

DavItem::List DavItemsListJob::changedItems() const
{
    Q_D(const DavItemsListJob);
    return d->newOrChangedItems;
}

QStringList DavItemsListJob::deletedItems() const
{
    Q_D(const DavItemsListJob);
    return d->goneIds;
}

} // namespace Ossel
