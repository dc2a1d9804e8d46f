/*
 * Reads one item with a GET and fills in its data, content type and etag from the answer.
 * doStart() requests the item's URL, and handleGetResult() takes the finished transfer. Until
 * then, and after a failure, item() returns the item as it was given.
 */
#include "davitemfetchjob.h"

#include "davitemfetchjob_p.h"
#include "davresponses.h"
#include "sluice.h"
#include "storedtransferjob.h"

#include <QVector>

namespace Ossel {

void DavItemFetchJobPrivate::handleGetResult(Sluice::StoredTransferJob *job)
{
    // Stored before the error check so that a failed GET keeps its code too: DavItemDeleteJob
    // tells a vanished item from a changed one by a 404 or 410 here.
    storeResponseCode(responseCodeOf(job));
    if (job->error() != 0) {
        setError(RequestProblem);
        storeInternalErrorText(job->errorText());
        storeJobErrorCode(job->error());
        applyErrorText();
    } else {
        item.setData(job->data());
        item.setContentType(job->queryMetaData(QStringLiteral("content-type")));
        // Replaces the etag the item came with, so the etag belongs to the data just read.
        item.setEtag(etagFromHeaderLines(job->queryMetaData(QStringLiteral("HTTP-Headers"))));
    }
    emitResult();
}

QString DavItemFetchJobPrivate::etagFromHeaderLines(const QString &headers)
{
    return headerValueFromLines(headers, QLatin1String("etag:"));
}

DavItemFetchJob::DavItemFetchJob(const DavItem &item, QObject *parent)
    : DavJobBase(new DavItemFetchJobPrivate, parent)
{
    Q_D(DavItemFetchJob);
    d->item = item;
}

DavItemFetchJob::~DavItemFetchJob() = default;

void DavItemFetchJob::doStart()
{
    Q_D(DavItemFetchJob);
    Sluice::StoredTransferJob *job
        = Sluice::storedGet(d->item.url().url(), Sluice::Reload, Sluice::HideProgressInfo);
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    job->addMetaData(QStringLiteral("UserAgent"), QStringLiteral("Brume DAV groupware client"));
    job->addMetaData(QStringLiteral("cookies"), QStringLiteral("none"));
    job->addMetaData(QStringLiteral("no-auth-prompt"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->handleGetResult(job); });
}

DavItem DavItemFetchJob::item() const
{
    Q_D(const DavItemFetchJob);
    return d->item;
}

} // namespace Ossel
