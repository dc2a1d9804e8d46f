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
#include "parlance.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "xmlquerybuilder.h"

#include <QDomDocument>
#include <QSet>

namespace Ossel {

namespace {

const char itemsMimeTypeProperty[] = "itemsMimeType";

QString notMultistatusText()
{
    return parlanced("libossel", "The server did not answer with a WebDAV multistatus document.")
        .toString();
}

} // namespace

class DavItemsListJobPrivate : public DavJobBasePrivate
{
public:
    void sendListRequest(const QDomDocument &document, const QString &mimeType, bool report);
    void onListReply(Sluice::DavJob *job);
    void readResponse(const QDomElement &response, const QUrl &requestUrl, const QString &mimeType,
        const EtagCache *cache);
    void collectGoneIds();

    DavUrl listUrl;
    std::shared_ptr<EtagCache> sharedCache;
    QStringList mimeFilter;
    QString windowStart;
    QString windowEnd;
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
    onResultOf(job, [this, job] { onListReply(job); });
}

void DavItemsListJobPrivate::onListReply(Sluice::DavJob *job)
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
            const QString mimeType = job->property(itemsMimeTypeProperty).toString();
            const QUrl requestUrl = withoutUserInfo(job->url());
            const EtagCache *cache = sharedCache.get();
            QDomElement response = findFirstChild(root, Dav::ns(), Dav::response());
            while (!response.isNull()) {
                // A collection the server reports missing inside a 207 lists nothing; taken as
                // an empty listing it would make every cached item look deleted.
                if (const int code = failedTargetStatus(response, requestUrl)) {
                    recordFailure(RequestProblem, code, QString(), 0);
                    break;
                }
                readResponse(response, requestUrl, mimeType, cache);
                // Each response's tree goes once it is read, so that the items listed take
                // its place instead of adding to the whole tree of a large answer.
                const QDomElement next = findNextSibling(response, Dav::ns(), Dav::response());
                root.removeChild(response);
                response = next;
            }
        }
    }
    if (--outstandingRequests == 0) {
        collectGoneIds();
        emitResult();
    }
}

void DavItemsListJobPrivate::readResponse(const QDomElement &response, const QUrl &requestUrl,
    const QString &mimeType, const EtagCache *cache)
{
    const QDomElement propstat = successfulPropstat(response);
    if (propstat.isNull()) {
        return;
    }
    const QDomElement prop = findFirstChild(propstat, Dav::ns(), Dav::prop());
    const QDomElement resourceType = findFirstChild(prop, Dav::ns(), Dav::resourcetype());
    if (!findFirstChild(resourceType, Dav::ns(), Dav::collection()).isNull()) {
        // A depth-1 PROPFIND answers for the listed collection itself, too.
        return;
    }
    const QDomElement href = findFirstChild(response, Dav::ns(), Dav::href());
    if (href.isNull()) {
        return;
    }
    const QUrl url = resolveHref(requestUrl, href.text());
    if (!isRequestable(url)) {
        return;
    }
    const QString remoteId = withoutUserInfo(url).toDisplayString();
    if (seenIds.contains(remoteId)) {
        // The first listing of an item wins, also across the queries of one collection.
        return;
    }
    seenIds.insert(remoteId);

    const QString etag = findFirstChild(prop, Dav::ns(), Dav::getetag()).text();
    const DavItem item(DavUrl(withCredentialsFrom(url, listUrl.url()), listUrl.protocol()),
        mimeType, QByteArray(), etag);
    listedItems.append(item);
    if (!cache || cache->etagChanged(remoteId, etag)) {
        newOrChangedItems.append(item);
    }
}

void DavItemsListJobPrivate::collectGoneIds()
{
    goneIds.clear();
    if (!sharedCache) {
        return;
    }
    const QMap<QString, QString> cached = sharedCache->etagCacheMap();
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

void DavItemsListJob::start()
{
    Q_D(DavItemsListJob);
    // A protocol value without a dialect has no list queries either.
    if (const DavProtocolBase *dialect = dialectForProtocol(d->listUrl.protocol())) {
        const bool report = dialect->listsWithReport();
        const auto builders = dialect->listQueries();
        for (const auto &builder : builders) {
            if (!d->windowStart.isEmpty()) {
                builder->setParam(QueryParam::start(), d->windowStart);
            }
            if (!d->windowEnd.isEmpty()) {
                builder->setParam(QueryParam::end(), d->windowEnd);
            }
            const QDomDocument document = builder->buildDocument();
            const QString mimeType = builder->mimeType();
            if (d->mimeFilter.isEmpty() || d->mimeFilter.contains(mimeType)) {
                d->sendListRequest(document, mimeType, report);
            }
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
