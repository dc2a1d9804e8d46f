#include "davcollectionsfetchjob.h"

#include "collectionproperties.h"
#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davprincipalhomesetsfetchjob.h"
#include "davprotocolbase.h"
#include "davresponses.h"
#include "error.h"
#include "extensionnames.h"
#include "multistatus.h"
#include "origins.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "xmlquerybuilder.h"

#include <QDomDocument>
#include <QSet>

namespace Ossel {

class DavCollectionsFetchJobPrivate : public DavJobBasePrivate
{
public:
    DavCollectionsFetchJob *q() const { return static_cast<DavCollectionsFetchJob *>(owner); }

    void fetchCollectionsAt(const QUrl &url, bool configured);
    void onHomeSetsFetched(DavPrincipalHomeSetsFetchJob *job);
    void onCollectionsResponse(Sluice::DavJob *job, bool configured);
    void onListingFailed(Sluice::DavJob *job, bool configured, int responseCode);
    // False when the response fails the job, which then reads no further.
    bool readResponse(
        const MultistatusResponse &response, const QUrl &requestUrl, const QString &configuredUrl);
    void requestDone();

    DavUrl givenUrl;
    DavCollection::List foundCollections;
    // The display texts of foundCollections' URLs: a listing of many collections must not cost
    // a walk over all found before for each one.
    QSet<QString> foundKeys;
    int pendingRequests = 0;
    // The configured URL stands in for failed home sets once; more would only repeat it.
    bool fallbackSent = false;
    // The home-set lookup's failure when the server saw no login; the job's own where the
    // configured URL then lists nothing either.
    Error anonymousAnswer;
};

void DavCollectionsFetchJobPrivate::fetchCollectionsAt(const QUrl &url, bool configured)
{
    ++pendingRequests;
    const DavProtocolBase *dialect = dialectForProtocol(givenUrl.protocol());
    QDomDocument document = dialect->discoveryQuery()->buildDocument();
    askSyncProperties(document);
    Sluice::DavJob *job = RequestFactory::propFind(url, document.toString(1), QStringLiteral("1"));
    onResultOf(job, [this, job, configured] { onCollectionsResponse(job, configured); });
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
}

void DavCollectionsFetchJobPrivate::onHomeSetsFetched(DavPrincipalHomeSetsFetchJob *job)
{
    if (job->error()) {
        if (job->latestResponseCode() != 0) {
            qCDebug(OSSEL_LOG) << job->errorText();
            if (job->error() == Unauthenticated) {
                anonymousAnswer = job->davError();
            }
            fetchCollectionsAt(givenUrl.url(), true);
        } else {
            recordError(job->davError());
            applyErrorText();
            emitResult();
        }
        return;
    }
    const QStringList homeSets = job->homeSets();
    qCDebug(OSSEL_LOG) << "Found" << homeSets.size() << "homesets";
    qCDebug(OSSEL_LOG) << homeSets;

    const QUrl configured = givenUrl.url();
    QVector<QUrl> targets;
    for (const QString &homeSet : homeSets) {
        QUrl url = resolveHref(configured, homeSet);
        if (!homeSet.startsWith(QLatin1Char('/'))) {
            url = Sluice::withCredentialsFrom(url, configured);
        }
        if (isRequestable(url)) {
            targets.append(url);
        }
    }
    if (targets.isEmpty()) {
        fetchCollectionsAt(configured, true);
        return;
    }
    for (const QUrl &url : qAsConst(targets)) {
        // A home set at the configured URL itself is no home set to fall back from.
        fetchCollectionsAt(url, withoutUserInfo(url) == withoutUserInfo(configured));
    }
}

void DavCollectionsFetchJobPrivate::onListingFailed(
    Sluice::DavJob *job, bool configured, int responseCode)
{
    if (!configured && !fallbackSent) {
        // A home set that cannot be listed is replaced by the configured URL itself.
        fallbackSent = true;
        fetchCollectionsAt(givenUrl.url(), true);
        --pendingRequests;
        return;
    }
    if (configured) {
        recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
    }
    requestDone();
}

void DavCollectionsFetchJobPrivate::onCollectionsResponse(Sluice::DavJob *job, bool configured)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        onListingFailed(job, configured, responseCode);
        return;
    }

    const QString configuredUrl = withoutUserInfo(givenUrl.url()).toDisplayString();
    QVector<MultistatusResponse> responses;
    if (!MultistatusReader::readAll(job->responseData(), &responses)) {
        setError(CollectionFetchFailed);
        applyErrorText();
        requestDone();
        return;
    }
    const QUrl requestUrl = withoutUserInfo(job->url());
    // A 207 that reports the listed URL itself missing fails as a 404 would.
    for (const MultistatusResponse &response : qAsConst(responses)) {
        if (const int code = failedTargetStatus(response, requestUrl)) {
            onListingFailed(job, configured, code);
            return;
        }
    }
    // So does one without any response for it: the URL is gone or unreadable, and reading
    // such an answer as an empty listing would make every collection behind it vanish.
    if (!answersForTarget(responses, requestUrl)) {
        onListingFailed(job, configured, 404);
        return;
    }
    if (owner->error() != 0) {
        requestDone();
        return;
    }
    for (const MultistatusResponse &response : qAsConst(responses)) {
        if (!readResponse(response, requestUrl, configuredUrl)) {
            break;
        }
    }
    requestDone();
}

bool DavCollectionsFetchJobPrivate::readResponse(
    const MultistatusResponse &response, const QUrl &requestUrl, const QString &configuredUrl)
{
    const MultistatusPropstat *propstat = response.successfulPropstat();
    if (!propstat || !response.hasHref) {
        return true;
    }
    QString path = response.href;
    if (!path.endsWith(QLatin1Char('/'))) {
        path.append(QLatin1Char('/'));
    }
    const QUrl url = resolveHref(requestUrl, path);
    if (!isRequestable(url)) {
        return true;
    }
    if (Sluice::leavesTls(requestUrl, url)) {
        // Found over TLS, the collection's items must not be listed and written in the clear.
        recordInsecureUrl(RequestProblem, 0, url);
        return false;
    }
    const QString shown = url.toDisplayString();
    const QString key = DavUrl(url, givenUrl.protocol()).toDisplayString();
    if (foundKeys.contains(key)) {
        return true;
    }
    const DavProtocolBase *dialect = dialectForProtocol(givenUrl.protocol());
    if (!dialect->matchesCollection(propstat->prop())) {
        return true;
    }

    const DavCollection collection = collectionFromPropstat(*dialect,
        DavUrl(Sluice::withCredentialsFrom(url, givenUrl.url()), givenUrl.protocol()),
        propstat->element);
    qCDebug(OSSEL_LOG) << shown << "PRIVS: " << collection.privileges();

    foundCollections.append(collection);
    foundKeys.insert(key);
    Q_EMIT q()->collectionDiscovered(givenUrl.protocol(), shown, configuredUrl);
    return true;
}

void DavCollectionsFetchJobPrivate::requestDone()
{
    if (--pendingRequests != 0) {
        return;
    }
    if (owner->error() == 0 && foundCollections.isEmpty()
        && anonymousAnswer.errorNumber() != NoError) {
        // Nothing found for someone the server did not see logged in is no empty account.
        recordError(anonymousAnswer);
        applyErrorText();
    }
    emitResult();
}

DavCollectionsFetchJob::DavCollectionsFetchJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionsFetchJobPrivate, parent)
{
    Q_D(DavCollectionsFetchJob);
    d->givenUrl = url;
}

DavCollectionsFetchJob::~DavCollectionsFetchJob() = default;

void DavCollectionsFetchJob::doStart()
{
    Q_D(DavCollectionsFetchJob);
    const DavProtocolBase *dialect = dialectForProtocol(d->givenUrl.protocol());
    if (!dialect) {
        // No dialect speaks this protocol value: nothing can be asked.
        setError(RequestProblem);
        d->applyErrorText();
        emitResult();
        return;
    }
    if (dialect->hasPrincipals()) {
        auto *job = new DavPrincipalHomeSetsFetchJob(d->givenUrl);
        d->onResultOf(job, [d, job] { d->onHomeSetsFetched(job); });
        job->start();
    } else {
        d->fetchCollectionsAt(d->givenUrl.url(), true);
    }
}

DavCollection::List DavCollectionsFetchJob::collections() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->foundCollections;
}

DavUrl DavCollectionsFetchJob::davUrl() const
{
    Q_D(const DavCollectionsFetchJob);
    return d->givenUrl;
}

} // namespace Ossel
