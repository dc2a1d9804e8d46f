#include "davitemcreatejob.h"

#include "davitemfetchjob.h"
#include "davjobbase_p.h"
#include "davresponses.h"
#include "origins.h"
#include "serverurls.h"
#include "sluice.h"
#include "storedtransferjob.h"

#include <QVector>

namespace Ossel {

class DavItemCreateJobPrivate : public DavJobBasePrivate
{
public:
    void onPutFinished(Sluice::StoredTransferJob *job);
    void onRefetchFinished(DavItemFetchJob *job);
    void failWith(int responseCode, const QString &detail, int transportError);
    void moveTo(const QUrl &target);

    DavItem newItem;
};

void DavItemCreateJobPrivate::onPutFinished(Sluice::StoredTransferJob *job)
{
    const int responseCode = responseCodeOf(job);
    if (job->error() != 0) {
        failWith(responseCode, job->errorText(), job->error());
        return;
    }
    if (responseCode == 207) {
        const MultistatusFailure failure = putMultistatusFailure(job->data());
        if (failure.code != 0) {
            failWith(failure.code, failure.description, 0);
            return;
        }
    }
    // The transport followed the redirects: the PUT that succeeded went to the last hop.
    const QUrl requestUrl = job->url();
    const QString location = headerValueFromLines(
        job->queryMetaData(QStringLiteral("HTTP-Headers")), QLatin1String("location:"));
    const QUrl target = location.isEmpty() ? requestUrl : resolveHref(requestUrl, location);
    if (!isRequestable(target)) {
        // Worded as the transport words an address it will not request: a file: or other
        // local URL must never be read back, nor become the item's address.
        const QString scheme = target.scheme().toLower();
        if (!scheme.isEmpty() && scheme != QLatin1String("http")
            && scheme != QLatin1String("https")) {
            failWith(responseCode, target.scheme(), Sluice::UnsupportedScheme);
        } else {
            failWith(
                responseCode, target.toDisplayString(QUrl::RemoveUserInfo), Sluice::MalformedUrl);
        }
        return;
    }
    if (Sluice::leavesTls(requestUrl, target)) {
        // An address that would carry the item in the clear is no address for it, as a file:
        // URL is not.
        recordInsecureUrl(ItemCreateFailed, responseCode, target);
        emitResult();
        return;
    }
    moveTo(target);
    auto *fetch = new DavItemFetchJob(newItem);
    onResultOf(fetch, [this, fetch] { onRefetchFinished(fetch); });
    fetch->start();
}

void DavItemCreateJobPrivate::onRefetchFinished(DavItemFetchJob *job)
{
    // The item exists once the PUT succeeded; without the read-back only its etag is unknown.
    if (job->error() == 0) {
        newItem.setEtag(job->item().etag());
    }
    emitResult();
}

void DavItemCreateJobPrivate::failWith(int responseCode, const QString &detail, int transportError)
{
    recordFailure(ItemCreateFailed, responseCode, detail, transportError);
    emitResult();
}

void DavItemCreateJobPrivate::moveTo(const QUrl &target)
{
    const DavUrl current = newItem.url();
    newItem.setUrl(DavUrl(Sluice::withCredentialsFrom(target, current.url()), current.protocol()));
}

DavItemCreateJob::DavItemCreateJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemCreateJobPrivate, parent)
{
    Q_D(DavItemCreateJob);
    d->newItem = item;
}

DavItemCreateJob::~DavItemCreateJob() = default;

void DavItemCreateJob::doStart()
{
    Q_D(DavItemCreateJob);
    Sluice::StoredTransferJob *job
        = Sluice::storedPut(d->newItem.data(), itemUrl(), -1, Sluice::HideProgressInfo);
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    job->addMetaData(QStringLiteral("customHTTPHeader"),
        requestHeaderLine(QLatin1String("Content-Type: "), d->newItem.contentType())
            + QLatin1String("\r\nIf-None-Match: *"));
    job->addMetaData(QStringLiteral("cookies"), QStringLiteral("none"));
    job->addMetaData(QStringLiteral("no-auth-prompt"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->onPutFinished(job); });
}

DavItem DavItemCreateJob::item() const
{
    Q_D(const DavItemCreateJob);
    return d->newItem;
}

QUrl DavItemCreateJob::itemUrl() const
{
    Q_D(const DavItemCreateJob);
    return d->newItem.url().url();
}

} // namespace Ossel
