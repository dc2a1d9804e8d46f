#include "davprincipalhomesetsfetchjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davnames.h"
#include "davresponses.h"
#include "davxml.h"
#include "davxmlhelpers.h"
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
    const QDomDocument document = parseDavDocument(job->responseData());
    const QDomElement root = document.documentElement();
    if (root.localName().compare(Dav::multistatus(), Qt::CaseInsensitive) != 0) {
        // An answer that cannot be read tells nothing about the principal; the code is kept,
        // so that the collections fetch still falls back to the configured URL.
        storeResponseCode(responseCode);
        setError(CollectionFetchFailed);
        applyErrorText();
        emitResult();
        return;
    }
    if (!answersForTarget(root, withoutUserInfo(job->url()))) {
        // Without a response for the principal URL (RFC 4918 §9.1), the URL is gone or
        // unreadable: no home sets found there would be a false answer.
        recordFailure(RequestProblem, 404, job->errorText(), job->error());
        emitResult();
        return;
    }
    const QUrl current = targetUrl.url();
    QString principalHref;
    for (QDomElement response = findFirstChild(root, Dav::ns(), Dav::response());
         !response.isNull(); response = findNextSibling(response, Dav::ns(), Dav::response())) {
        const QDomElement propstat = successfulPropstat(response);
        if (propstat.isNull()) {
            continue;
        }
        const QDomElement prop = findFirstChild(propstat, Dav::ns(), Dav::prop());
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
        if (pointer.isNull()) {
            pointer = findFirstChild(prop, Dav::ns(), Dav::principalUrl());
        }
        const QDomElement href = findFirstChild(pointer, Dav::ns(), Dav::href());
        if (!href.isNull()) {
            principalHref = href.text();
        }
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

void DavPrincipalHomeSetsFetchJob::start()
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
