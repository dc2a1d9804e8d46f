#include "davprincipalhomesetsfetchjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davnames.h"
#include "davresponses.h"
#include "davxmlhelpers.h"
#include "multistatus.h"
#include "origins.h"
#include "protocolinfo.h"
#include "requestfactory.h"
#include "serverurls.h"

#include <QDomDocument>
#include <QSet>

namespace Ossel {

namespace {

// A conforming server needs one follow-up; a server that keeps pointing elsewhere is not
// followed further than this.
constexpr int maxFollowUps = 3;

} // namespace

class DavPrincipalHomeSetsFetchJobPrivate : public DavJobBasePrivate
{
public:
    void sendHomeSetQuery(bool homeSetOnly);
    void onHomeSetQueryFinished(Sluice::DavJob *job);

    DavUrl targetUrl;
    QStringList foundHomeSets;
    // foundHomeSets as a set, so that a long list of home sets is checked for repeats in
    // linear time.
    QSet<QString> knownHomeSets;
    QSet<QUrl> queriedUrls;
    int followUps = 0;
    // The login of the URL was sent up front once more after an anonymous answer.
    bool loginForced = false;
};

void DavPrincipalHomeSetsFetchJobPrivate::sendHomeSetQuery(bool homeSetOnly)
{
    const Protocol protocol = targetUrl.protocol();
    QDomDocument document;
    QDomElement propfind = document.createElementNS(Dav::ns(), Dav::propfind());
    document.appendChild(propfind);
    QDomElement prop = document.createElementNS(Dav::ns(), Dav::prop());
    propfind.appendChild(prop);
    prop.appendChild(document.createElementNS(
        ProtocolInfo::principalHomeSetNS(protocol), ProtocolInfo::principalHomeSet(protocol)));
    if (!homeSetOnly) {
        prop.appendChild(document.createElementNS(Dav::ns(), Dav::currentUserPrincipal()));
        prop.appendChild(document.createElementNS(Dav::ns(), Dav::principalUrl()));
    }
    queriedUrls.insert(withoutUserInfo(targetUrl.url()));

    Sluice::DavJob *job
        = RequestFactory::propFind(targetUrl.url(), document.toString(1), QStringLiteral("0"));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    if (loginForced) {
        job->addMetaData(QStringLiteral("LoginUpFront"), QStringLiteral("true"));
    }
    onResultOf(job, [this, job] { onHomeSetQueryFinished(job); });
}

void DavPrincipalHomeSetsFetchJobPrivate::onHomeSetQueryFinished(Sluice::DavJob *job)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
        emitResult();
        return;
    }

    const Protocol protocol = targetUrl.protocol();
    const QString homeSetNS = ProtocolInfo::principalHomeSetNS(protocol);
    const QString homeSetName = ProtocolInfo::principalHomeSet(protocol);
    QVector<MultistatusResponse> responses;
    if (!MultistatusReader::readAll(job->responseData(), &responses)) {
        // An answer that cannot be read tells nothing about the principal; the code is kept,
        // so that the collections fetch still falls back to the configured URL.
        storeResponseCode(responseCode);
        setError(CollectionFetchFailed);
        applyErrorText();
        emitResult();
        return;
    }
    if (!answersForTarget(responses, withoutUserInfo(job->url()))) {
        // Without a response for the principal URL (RFC 4918 §9.1), the URL is gone or
        // unreadable: no home sets found there would be a false answer.
        recordFailure(RequestProblem, 404, job->errorText(), job->error());
        emitResult();
        return;
    }
    const QUrl current = targetUrl.url();
    QString principalHref;
    bool anonymous = false;
    for (const MultistatusResponse &response : qAsConst(responses)) {
        const MultistatusPropstat *propstat = response.successfulPropstat();
        if (!propstat) {
            continue;
        }
        const QDomElement prop = propstat->prop();
        const QDomElement homeSet = findFirstChild(prop, homeSetNS, homeSetName);
        if (!homeSet.isNull()) {
            for (QDomElement href = findFirstChild(homeSet, Dav::ns(), Dav::href()); !href.isNull();
                 href = findNextSibling(href, Dav::ns(), Dav::href())) {
                const QString text = href.text();
                if (!text.startsWith(QLatin1Char('/'))) {
                    const QUrl url = resolveHref(current, text);
                    if (isRequestable(url) && Sluice::leavesTls(current, url)) {
                        // Named over TLS, the home set's collections must not be read in the
                        // clear.
                        recordInsecureUrl(RequestProblem, 0, url);
                        emitResult();
                        return;
                    }
                }
                if (!knownHomeSets.contains(text)) {
                    knownHomeSets.insert(text);
                    foundHomeSets.append(text);
                }
            }
            continue;
        }
        QDomElement pointer = findFirstChild(prop, Dav::ns(), Dav::currentUserPrincipal());
        if (!findFirstChild(pointer, Dav::ns(), Dav::unauthenticated()).isNull()) {
            anonymous = true;
        }
        if (pointer.isNull()) {
            pointer = findFirstChild(prop, Dav::ns(), Dav::principalUrl());
        }
        const QDomElement href = findFirstChild(pointer, Dav::ns(), Dav::href());
        if (!href.isNull()) {
            principalHref = href.text();
        }
    }

    if (foundHomeSets.isEmpty() && principalHref.isEmpty() && anonymous) {
        // RFC 5397: the server saw no login. One given with the URL may not have gone along,
        // as to an origin that asked for Digest before and then gets it only after a challenge,
        // which a server that lets anyone read never sends.
        if (!loginForced && !current.userName().isEmpty()
            && job->queryMetaData(QStringLiteral("login-sent")).isEmpty()) {
            loginForced = true;
            sendHomeSetQuery(false);
            return;
        }
        // Without a principal there are no home sets, and no home sets found would pass for
        // an account without collections.
        recordFailure(Unauthenticated, responseCode, QString(), 0);
        emitResult();
        return;
    }
    if (foundHomeSets.isEmpty() && !principalHref.isEmpty() && followUps < maxFollowUps) {
        QUrl principal = resolveHref(current, principalHref);
        if (!principalHref.startsWith(QLatin1Char('/'))) {
            principal = Sluice::withCredentialsFrom(principal, current);
        }
        if (isRequestable(principal) && Sluice::leavesTls(current, principal)) {
            recordInsecureUrl(RequestProblem, 0, principal);
            emitResult();
            return;
        }
        // A principal elsewhere than http(s), or one asked already, ends the search.
        if (isRequestable(principal) && !queriedUrls.contains(withoutUserInfo(principal))) {
            ++followUps;
            targetUrl.setUrl(principal);
            sendHomeSetQuery(true);
            return;
        }
    }
    emitResult();
}

DavPrincipalHomeSetsFetchJob::DavPrincipalHomeSetsFetchJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavPrincipalHomeSetsFetchJobPrivate, parent)
{
    Q_D(DavPrincipalHomeSetsFetchJob);
    d->targetUrl = url;
}

DavPrincipalHomeSetsFetchJob::~DavPrincipalHomeSetsFetchJob() = default;

void DavPrincipalHomeSetsFetchJob::doStart()
{
    Q_D(DavPrincipalHomeSetsFetchJob);
    d->sendHomeSetQuery(false);
}

QStringList DavPrincipalHomeSetsFetchJob::homeSets() const
{
    Q_D(const DavPrincipalHomeSetsFetchJob);
    return d->foundHomeSets;
}

} // namespace Ossel
