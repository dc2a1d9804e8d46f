#include "davitemmodifyjob.h"

#include "davitemfetchjob.h"
#include "davjobbase_p.h"
#include "davresponses.h"
#include "origins.h"
#include "parlance.h"
#include "serverurls.h"
#include "sluice.h"
#include "storedtransferjob.h"

#include <QVector>

namespace Ossel {

class DavItemModifyJobPrivate : public DavJobBasePrivate
{
public:
    void onPutFinished(Sluice::StoredTransferJob *job);
    void failPut(int responseCode, const QString &detail, int transportError);
    void onRefetchFinished(DavItemFetchJob *job);
    void onConflictFetchFinished(DavItemFetchJob *job);

    DavItem targetItem;
    DavItem serverCopy;
    int serverCopyCode = 0;
};

void DavItemModifyJobPrivate::failPut(int responseCode, const QString &detail, int transportError)
{
    recordFailure(ItemModifyFailed, responseCode, detail, transportError);
    if (!owner->hasConflict()) {
        emitResult();
        return;
    }
    // The item changed on the server since it was read: hand its copy to the caller.
    auto *fetch = new DavItemFetchJob(targetItem);
    onResultOf(fetch, [this, fetch] { onConflictFetchFinished(fetch); });
    fetch->start();
}

void DavItemModifyJobPrivate::onPutFinished(Sluice::StoredTransferJob *job)
{
    if (job->error() != 0) {
        failPut(responseCodeOf(job), job->errorText(), job->error());
        return;
    }
    if (responseCodeOf(job) == 207) {
        const MultistatusFailure failure = putMultistatusFailure(job->data());
        if (failure.code != 0) {
            failPut(failure.code, failure.description, 0);
            return;
        }
    }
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
            recordFailure(
                ItemModifyFailed, responseCodeOf(job), target.scheme(), Sluice::UnsupportedScheme);
        } else {
            recordFailure(ItemModifyFailed, responseCodeOf(job),
                target.toDisplayString(QUrl::RemoveUserInfo), Sluice::MalformedUrl);
        }
        emitResult();
        return;
    }
    if (Sluice::leavesTls(requestUrl, target)) {
        // Read back from this address, the item would come in the clear.
        recordInsecureUrl(ItemModifyFailed, responseCodeOf(job), target);
        emitResult();
        return;
    }
    const DavUrl current = targetItem.url();
    targetItem.setUrl(
        DavUrl(Sluice::withCredentialsFrom(target, current.url()), current.protocol()));
    auto *fetch = new DavItemFetchJob(targetItem);
    onResultOf(fetch, [this, fetch] { onRefetchFinished(fetch); });
    fetch->start();
}

void DavItemModifyJobPrivate::onRefetchFinished(DavItemFetchJob *job)
{
    // The old etag names the content just replaced; keeping it would make the next
    // conditional request fail, so an unknown etag is better left empty.
    targetItem.setEtag(job->error() == 0 ? job->item().etag() : QString());
    emitResult();
}

void DavItemModifyJobPrivate::onConflictFetchFinished(DavItemFetchJob *job)
{
    serverCopyCode = job->latestResponseCode();
    if (job->error() == 0) {
        serverCopy = job->item();
    }
    emitResult();
}

DavItemModifyJob::DavItemModifyJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemModifyJobPrivate, parent)
{
    Q_D(DavItemModifyJob);
    d->targetItem = item;
}

DavItemModifyJob::~DavItemModifyJob() = default;

void DavItemModifyJob::doStart()
{
    Q_D(DavItemModifyJob);
    if (d->targetItem.etag().trimmed().isEmpty()) {
        // An empty If-Match is no condition to a server, which then overwrites whatever it
        // holds. Finished from the event loop, so that a caller connecting after start() hears
        // it.
        QMetaObject::invokeMethod(
            this,
            [d] {
                d->recordFailure(ItemModifyFailed, 0,
                    parlanced("libossel", "The item has no etag, so it cannot be changed safely.")
                        .toString(),
                    0);
                d->emitResult();
            },
            Qt::QueuedConnection);
        return;
    }
    Sluice::StoredTransferJob *job
        = Sluice::storedPut(d->targetItem.data(), itemUrl(), -1, Sluice::HideProgressInfo);
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    job->addMetaData(QStringLiteral("customHTTPHeader"),
        requestHeaderLine(QLatin1String("Content-Type: "), d->targetItem.contentType())
            + QLatin1String("\r\n")
            + requestHeaderLine(QLatin1String("If-Match: "), d->targetItem.etag()));
    job->addMetaData(QStringLiteral("cookies"), QStringLiteral("none"));
    job->addMetaData(QStringLiteral("no-auth-prompt"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->onPutFinished(job); });
}

DavItem DavItemModifyJob::item() const
{
    Q_D(const DavItemModifyJob);
    return d->targetItem;
}

QUrl DavItemModifyJob::itemUrl() const
{
    Q_D(const DavItemModifyJob);
    return d->targetItem.url().url();
}

DavItem DavItemModifyJob::freshItem() const
{
    Q_D(const DavItemModifyJob);
    return d->serverCopy;
}

int DavItemModifyJob::freshResponseCode() const
{
    Q_D(const DavItemModifyJob);
    return d->serverCopyCode;
}

} // namespace Ossel
