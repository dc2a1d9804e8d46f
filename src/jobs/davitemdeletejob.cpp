#include "davitemdeletejob.h"

#include "davitemfetchjob.h"
#include "davjobbase_p.h"
#include "davresponses.h"
#include "deletejob.h"
#include "parlance.h"
#include "sluice.h"

namespace Ossel {

class DavItemDeleteJobPrivate : public DavJobBasePrivate
{
public:
    void onDeleteFinished(Sluice::DeleteJob *job);
    void onConflictFetchFinished(DavItemFetchJob *job);

    DavItem targetItem;
    DavItem serverCopy;
    int serverCopyCode = -1;
};

void DavItemDeleteJobPrivate::onDeleteFinished(Sluice::DeleteJob *job)
{
    const int errorCode = job->error();
    if (errorCode == 0 || errorCode == Sluice::NoContent) {
        emitResult();
        return;
    }
    const int responseCode = responseCodeOf(job);
    // What is gone already needs no deleting.
    if (responseCode == 404 || responseCode == 410) {
        emitResult();
        return;
    }
    recordFailure(ItemDeleteFailed, responseCode, job->errorText(), errorCode);
    if (!owner->hasConflict()) {
        emitResult();
        return;
    }
    // The item changed on the server since it was read: hand its copy to the caller.
    auto *fetch = new DavItemFetchJob(targetItem);
    onResultOf(fetch, [this, fetch] { onConflictFetchFinished(fetch); });
    fetch->start();
}

void DavItemDeleteJobPrivate::onConflictFetchFinished(DavItemFetchJob *job)
{
    const int fetchCode = job->latestResponseCode();
    if (fetchCode == 404 || fetchCode == 410) {
        // RFC 7232 §3.1: If-Match fails where there is no current representation, so a server
        // may refuse the DELETE of a vanished item with 412 (SabreDAV does). Nothing is left to
        // delete: the same outcome as a 404 to the DELETE itself.
        recordFailure(NoError, 0, QString(), 0);
        emitResult();
        return;
    }
    serverCopyCode = fetchCode;
    if (job->error() == 0) {
        serverCopy = job->item();
    }
    emitResult();
}

DavItemDeleteJob::DavItemDeleteJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemDeleteJobPrivate, parent)
{
    Q_D(DavItemDeleteJob);
    d->targetItem = item;
}

DavItemDeleteJob::~DavItemDeleteJob() = default;

void DavItemDeleteJob::doStart()
{
    Q_D(DavItemDeleteJob);
    if (d->targetItem.etag().trimmed().isEmpty()) {
        // An empty If-Match is no condition to a server, which then deletes whatever it holds.
        // Finished from the event loop, so that a caller connecting after start() hears it.
        QMetaObject::invokeMethod(
            this,
            [d] {
                d->recordFailure(ItemDeleteFailed, 0,
                    parlanced("libossel", "The item has no etag, so it cannot be deleted safely.")
                        .toString(),
                    0);
                d->emitResult();
            },
            Qt::QueuedConnection);
        return;
    }
    Sluice::DeleteJob *job = Sluice::del(d->targetItem.url().url(), Sluice::HideProgressInfo);
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    job->addMetaData(QStringLiteral("customHTTPHeader"),
        requestHeaderLine(QLatin1String("If-Match: "), d->targetItem.etag()));
    job->addMetaData(QStringLiteral("cookies"), QStringLiteral("none"));
    job->addMetaData(QStringLiteral("no-auth-prompt"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->onDeleteFinished(job); });
}

DavItem DavItemDeleteJob::freshItem() const
{
    Q_D(const DavItemDeleteJob);
    return d->serverCopy;
}

int DavItemDeleteJob::freshResponseCode() const
{
    Q_D(const DavItemDeleteJob);
    return d->serverCopyCode;
}

} // namespace Ossel
