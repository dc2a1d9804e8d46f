/*
 * Deletes a collection with one DELETE request and reports how it went. doStart() sends the
 * request with cookies and password prompts turned off, and handleDeleteResult() turns the outcome
 * into the job's error.
 */
#include "davcollectiondeletejob.h"

#include "davjobbase_p.h"
#include "davresponses.h"
#include "deletejob.h"
#include "parlance.h"
#include "sluice.h"

namespace Ossel {

class DavCollectionDeleteJobPrivate : public DavJobBasePrivate
{
public:
    void handleDeleteResult(Sluice::DeleteJob *job);

    DavUrl url;
};

void DavCollectionDeleteJobPrivate::handleDeleteResult(Sluice::DeleteJob *job)
{
    const int errorCode = job->error();
    // NoContent arrives as a job error but counts as success here, since a DELETE can be answered
    // without a body. Only a job that passes this test has its status checked for 207.
    if (errorCode == 0 || errorCode == Sluice::NoContent) {
        const int responseCode = responseCodeOf(job);
        // RFC 4918 §9.6.1: a 207 lists members that could not be deleted, and a collection
        // whose member stays cannot be deleted either.
        if (responseCode == 207) {
            storeResponseCode(responseCode);
            setError(CollectionDeleteFailed);
            storeInternalErrorText(
                parlanced("libossel", "The server could not delete every member of the collection")
                    .toString());
            applyErrorText();
        }
        // Shared by full success and the 207 case; an error must be set before this point, because
        // listeners read it once the result is emitted.
        emitResult();
        return;
    }
    recordFailure(CollectionDeleteFailed, responseCodeOf(job), job->errorText(), errorCode);
    emitResult();
}

DavCollectionDeleteJob::DavCollectionDeleteJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionDeleteJobPrivate, parent)
{
    Q_D(DavCollectionDeleteJob);
    d->url = url;
}

DavCollectionDeleteJob::~DavCollectionDeleteJob() = default;

void DavCollectionDeleteJob::doStart()
{
    Q_D(DavCollectionDeleteJob);
    Sluice::DeleteJob *job = Sluice::del(d->url.url(), Sluice::HideProgressInfo);
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    job->addMetaData(QStringLiteral("cookies"), QStringLiteral("none"));
    job->addMetaData(QStringLiteral("no-auth-prompt"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->handleDeleteResult(job); });
}

} // namespace Ossel
