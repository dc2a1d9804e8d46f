#include "davitemslistjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davprotocolbase.h"
#include "davresponses.h"
#include "davxml.h"
#include "davxmlhelpers.h"
#include "etagcache.h"
#include "itemhrefs.h"
#include "origins.h"
#include "parlance.h"
#include "protocolinfo.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "xmlquerybuilder.h"

#include <QDomDocument>
#include <QSet>

#include <algorithm>

namespace Ossel {

namespace {

const char itemsMimeTypeProperty[] = "itemsMimeType";

QString notMultistatusText()
{
    return parlanced("libossel", "The server did not answer with a WebDAV multistatus document.")
        .toString();
}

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

} // namespace

class DavItemsListJobPrivate : public DavJobBasePrivate
{
public:
    void sendListRequest(const QDomDocument &document, const QString &mimeType, bool report);
    // One request per kind the dialect lists, of those the filter accepts.
    void sendPerKindRequests(const DavProtocolBase &dialect);
    void onListReply(Sluice::DavJob *job, bool report);
    enum class Read { Listed, Collection, Failed };
    // Failed when the response fails the listing, which then reads no further; Collection when
    // it describes the listed collection itself.
    Read readResponse(
        const QDomElement &response, const QDomElement &propstat, const ListedAnswer &answer);
    // Takes back what one answer listed, from the first item it added on.
    void forgetListedFrom(int listed, int changed);
    void collectGoneIds();

    DavUrl listUrl;
    std::shared_ptr<EtagCache> sharedCache;
    QStringList mimeFilter;
    QString windowStart;
    QString windowEnd;
    bool oneQuery = false;
    QStringList acceptedTypes; // the dialect's types the filter stands for
    // Set while the one query for every kind is out.
    bool everyKindSent = false;
    DavItem::List listedItems;
    QSet<QString> seenIds;
    DavItem::List newOrChangedItems;
    QStringList goneIds;
    int outstandingRequests = 0;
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
    onResultOf(job, [this, job, report] { onListReply(job, report); });
}

void DavItemsListJobPrivate::onListReply(Sluice::DavJob *job, bool report)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
    } else {
        const QDomDocument document = parseDavDocument(job->responseData());
        QDomElement root = document.documentElement();
        if (root.isNull()
            || root.localName().compare(Dav::multistatus(), Qt::CaseInsensitive) != 0) {
            // A login page or a cut-off answer lists nothing; taken as an empty listing it would
            // make every cached item look deleted.
            qCDebug(OSSEL_LOG) << "No multistatus in the listing of" << listUrl.toDisplayString();
            recordFailure(ItemListFailed, responseCode, notMultistatusText(), job->error());
        } else {
            const ListedAnswer answer(
                job->url(), listUrl.url(), job->property(itemsMimeTypeProperty).toString());
            QDomElement response = findFirstChild(root, Dav::ns(), Dav::response());
            int responses = 0;
            for (QDomElement r = response; !r.isNull();
                 r = findNextSibling(r, Dav::ns(), Dav::response())) {
                ++responses;
            }
            listedItems.reserve(listedItems.size() + responses);
            // Growing a list here would be a large allocation, which makes the allocator merge
            // all the small blocks the read responses have just given back.
            newOrChangedItems.reserve(newOrChangedItems.size() + responses);
            seenIds.reserve(seenIds.size() + responses);
            const int listedBefore = listedItems.size();
            const int changedBefore = newOrChangedItems.size();
            bool describesCollection = false;
            bool failed = false;
            while (!response.isNull()) {
                const QDomElement propstat = successfulPropstat(response);
                if (!propstat.isNull()) {
                    const Read read = readResponse(response, propstat, answer);
                    if (read == Read::Failed) {
                        failed = true;
                        break;
                    }
                    describesCollection = describesCollection || read == Read::Collection;
                } else if (answer.collection.isCollection(
                               elementText(findFirstChild(response, Dav::ns(), Dav::href())))) {
                    describesCollection = true;
                    if (const int code = failedTargetStatus(response, answer.requestUrl)) {
                        // A collection the server reports missing inside a 207 lists nothing;
                        // taken as an empty listing it would make every cached item look
                        // deleted.
                        recordFailure(RequestProblem, code, QString(), 0);
                        failed = true;
                        break;
                    }
                }
                // Each response's tree goes once it is read, so that the items listed take
                // its place instead of adding to the whole tree of a large answer.
                const QDomElement next = findNextSibling(response, Dav::ns(), Dav::response());
                root.removeChild(response);
                response = next;
            }
            if (!report && !failed && !describesCollection) {
                // RFC 4918 §9.1: a PROPFIND answer holds a response for the resource asked
                // about. Without one the collection is missing or unreadable, and the answer no
                // listing: taken as one, it would make every cached item look deleted. A
                // calendar-query answers for the members only.
                qCDebug(OSSEL_LOG) << "The listing of" << listUrl.toDisplayString()
                                   << "does not describe the collection itself";
                forgetListedFrom(listedBefore, changedBefore);
                recordFailure(ItemListFailed, responseCode, collectionNotDescribedText(), 0);
            }
        }
    }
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
        seenIds = QSet<QString>();
        emitResult();
    }
}

DavItemsListJobPrivate::Read DavItemsListJobPrivate::readResponse(
    const QDomElement &response, const QDomElement &propstat, const ListedAnswer &answer)
{
    const QString ns = Dav::ns();
    const QDomElement href = findFirstChild(response, ns, Dav::href());
    if (href.isNull()) {
        return Read::Listed;
    }
    const QString hrefText = elementText(href);
    ItemHrefs::Href item = answer.hrefs.resolve(hrefText);
    if (answer.hrefs.isCollection(hrefText, item)) {
        // The collection itself is never one of its items, whatever its resource type says:
        // deleting such an item would delete the collection.
        return Read::Collection;
    }

    const QDomElement prop = findFirstChild(propstat, ns, Dav::prop());
    // One pass over the properties finds both that are read.
    const QString resourceTypeName = Dav::resourcetype();
    const QString etagName = Dav::getetag();
    QDomElement resourceType;
    QDomElement etagElement;
    for (QDomNode node = prop.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (!node.isElement()) {
            continue;
        }
        const QDomElement element = node.toElement();
        if (element.namespaceURI() != ns) {
            continue;
        }
        const QString name = element.tagName();
        if (resourceType.isNull() && name == resourceTypeName) {
            resourceType = element;
        } else if (etagElement.isNull() && name == etagName) {
            etagElement = element;
        }
    }
    if (!findFirstChild(resourceType, ns, Dav::collection()).isNull()) {
        // A member collection holds no item of this one.
        return Read::Listed;
    }
    switch (answer.hrefs.admit(item)) {
    case ItemHrefs::Admission::Skipped:
        return Read::Listed;
    case ItemHrefs::Admission::Insecure:
        recordInsecureUrl(RequestProblem, 0, item.url);
        return Read::Failed;
    case ItemHrefs::Admission::Item:
        break;
    }
    const QString &remoteId = item.remoteId;
    const int seenBefore = seenIds.size();
    seenIds.insert(remoteId);
    if (seenIds.size() == seenBefore) {
        // The first listing of an item wins, also across the queries of one collection.
        return Read::Listed;
    }

    const QString etag = elementText(etagElement);
    const DavItem listed(DavUrl(answer.hrefs.itemUrl(item), listUrl.protocol()), answer.mimeType,
        QByteArray(), etag);
    listedItems.append(listed);
    const EtagCache *cache = sharedCache.get();
    if (!cache || cache->etagChanged(remoteId, etag)) {
        newOrChangedItems.append(listed);
    }
    return Read::Listed;
}

void DavItemsListJobPrivate::forgetListedFrom(int listed, int changed)
{
    for (int i = listed; i < listedItems.size(); ++i) {
        seenIds.remove(listedItems.at(i).url().toDisplayString());
    }
    listedItems.resize(listed);
    newOrChangedItems.resize(changed);
}

void DavItemsListJobPrivate::collectGoneIds()
{
    goneIds.clear();
    if (!sharedCache) {
        return;
    }
    const QMap<QString, QString> cached = sharedCache->etagCacheMap();
    goneIds.reserve(std::max(0, cached.size() - seenIds.size()));
    for (auto it = cached.constBegin(); it != cached.constEnd(); ++it) {
        if (!seenIds.contains(it.key())) {
            goneIds.append(it.key());
        }
    }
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
