#include "davcollectionfetchjob.h"

#include "collectionproperties.h"
#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davprotocolbase.h"
#include "davresponses.h"
#include "davxmlhelpers.h"
#include "multistatus.h"
#include "origins.h"
#include "requestdocument.h"
#include "requestfactory.h"
#include "serverurls.h"

#include <QDomDocument>

namespace Ossel {

namespace {

QString pathWithSlash(const QUrl &url)
{
    QString path = url.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/'))) {
        path.append(QLatin1Char('/'));
    }
    return path;
}

// Whether a response's href names the requested URL, with or without its closing slash, also
// when the server percent-encoded it otherwise or wrote it as a full URL.
bool namesRequestUrl(const MultistatusResponse &response, const QUrl &requestUrl)
{
    const QString href = response.href.trimmed();
    if (href.isEmpty()) {
        return false;
    }
    const QUrl resolved = resolveHref(requestUrl, href);
    return resolved.scheme() == requestUrl.scheme()
        && resolved.host().compare(requestUrl.host(), Qt::CaseInsensitive) == 0
        && resolved.port(-1) == requestUrl.port(-1)
        && pathWithSlash(resolved) == pathWithSlash(requestUrl);
}

} // namespace

class DavCollectionFetchJobPrivate : public DavJobBasePrivate
{
public:
    void onPropfindResult(Sluice::DavJob *job);
    void readCollection(const MultistatusResponse &response, const QUrl &requestUrl);

    DavUrl givenUrl;
    DavCollection foundCollection;
    bool resourceTypeOnly = false;
};

void DavCollectionFetchJobPrivate::onPropfindResult(Sluice::DavJob *job)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
        emitResult();
        return;
    }
    storeResponseCode(responseCode);
    QVector<MultistatusResponse> responses;
    if (!MultistatusReader::readAll(job->responseData(), &responses)) {
        setError(CollectionFetchFailed);
        applyErrorText();
        emitResult();
        return;
    }
    const QUrl requestUrl = withoutUserInfo(job->url());
    const MultistatusResponse *own = nullptr;
    for (const MultistatusResponse &response : qAsConst(responses)) {
        if (const int code = failedTargetStatus(response, requestUrl)) {
            // A 207 that reports the URL itself missing or refused fails as that status would.
            recordFailure(RequestProblem, code, QString(), 0);
            emitResult();
            return;
        }
        // A server that ignores the depth answers for the members too; only the URL's own
        // response describes it.
        if (!own && namesRequestUrl(response, requestUrl) && response.successfulPropstat()) {
            own = &response;
        }
    }
    if (!own) {
        qCDebug(OSSEL_LOG) << "No response for" << givenUrl.toDisplayString() << "itself";
        setError(CollectionNotInAnswer);
        applyErrorText();
    } else {
        readCollection(*own, requestUrl);
    }
    emitResult();
}

void DavCollectionFetchJobPrivate::readCollection(
    const MultistatusResponse &response, const QUrl &requestUrl)
{
    const QDomElement propstat = response.successfulPropstat()->element;
    const QDomElement prop = findFirstChild(propstat, Dav::ns(), Dav::prop());
    const QDomElement resourceType = findFirstChild(prop, Dav::ns(), Dav::resourcetype());
    Protocol protocol = givenUrl.protocol();
    if (findFirstChild(resourceType, Dav::ns(), Dav::collection()).isNull()
        || !collectionProtocolOf(prop, givenUrl.protocol(), &protocol)) {
        setError(NotACollection);
        applyErrorText();
        return;
    }
    // The collection lives where the request ended, after any redirect, as the Depth 1
    // discovery names its collections: with a closing slash and the caller's credentials.
    QUrl url = requestUrl;
    url.setPath(pathWithSlash(requestUrl), QUrl::DecodedMode);
    foundCollection = collectionFromPropstat(*dialectForProtocol(protocol),
        DavUrl(Sluice::withCredentialsFrom(url, givenUrl.url()), protocol), propstat);
}

DavCollectionFetchJob::DavCollectionFetchJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionFetchJobPrivate, parent)
{
    Q_D(DavCollectionFetchJob);
    d->givenUrl = url;
}

DavCollectionFetchJob::~DavCollectionFetchJob() = default;

void DavCollectionFetchJob::doStart()
{
    Q_D(DavCollectionFetchJob);
    if (!dialectForProtocol(d->givenUrl.protocol()) || !isRequestable(d->givenUrl.url())) {
        // No dialect speaks this protocol value, or the URL cannot be asked: nothing is sent.
        setError(RequestProblem);
        d->applyErrorText();
        emitResult();
        return;
    }
    const QDomDocument document = d->resourceTypeOnly
        ? propfindDocument({{Dav::ns(), Dav::resourcetype()}})
        : collectionPropfindDocument();
    Sluice::DavJob *job
        = RequestFactory::propFind(d->givenUrl.url(), document.toString(1), QStringLiteral("0"));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->onPropfindResult(job); });
}

void DavCollectionFetchJob::setResourceTypeOnly(bool only)
{
    Q_D(DavCollectionFetchJob);
    d->resourceTypeOnly = only;
}

bool DavCollectionFetchJob::isResourceTypeOnly() const
{
    Q_D(const DavCollectionFetchJob);
    return d->resourceTypeOnly;
}

DavUrl DavCollectionFetchJob::davUrl() const
{
    Q_D(const DavCollectionFetchJob);
    return d->givenUrl;
}

DavCollection DavCollectionFetchJob::collection() const
{
    Q_D(const DavCollectionFetchJob);
    return d->foundCollection;
}

} // namespace Ossel
