/*
 * Runs one DavCollectionsFetchJob per URL as a subjob and merges what they find. The constructor
 * creates the fetches, doStart() starts them together, and slotResult() takes in each outcome. The
 * subjob list doubles as the count of outstanding fetches: the job finishes when it is empty.
 */
#include "davcollectionsmultifetchjob.h"

#include "davcollectionsfetchjob.h"

namespace Ossel {

class DavCollectionsMultiFetchJobPrivate
{
public:
    DavCollection::List mergedCollections;
};

DavCollectionsMultiFetchJob::DavCollectionsMultiFetchJob(
    const QVector<DavUrl> &urls, QObject *parent)
    : CompositeErrand(parent)
    , d(new DavCollectionsMultiFetchJobPrivate)
{
    for (const DavUrl &url : urls) {
        auto *job = new DavCollectionsFetchJob(url, this);
        connect(job, &DavCollectionsFetchJob::collectionDiscovered, this,
            &DavCollectionsMultiFetchJob::collectionDiscovered);
        addSubjob(job);
    }
}

DavCollectionsMultiFetchJob::~DavCollectionsMultiFetchJob() = default;

void DavCollectionsMultiFetchJob::setTransportSettings(const Sluice::TransportSettings &settings)
{
    const QList<Errand *> jobs = subjobs();
    for (Errand *job : jobs) {
        if (auto *fetch = qobject_cast<DavCollectionsFetchJob *>(job)) {
            fetch->setTransportSettings(settings);
        }
    }
}

void DavCollectionsMultiFetchJob::doStart()
{
    if (!hasSubjobs()) {
        emitResult();
        return;
    }
    // Iterates over a copy, because slotResult() removes a finished fetch from the subjob list,
    // possibly while this loop still runs.
    const QList<Errand *> jobs = subjobs();
    for (Errand *job : jobs) {
        job->start();
    }
}

DavCollection::List DavCollectionsMultiFetchJob::collections() const
{
    return d->mergedCollections;
}

void DavCollectionsMultiFetchJob::slotResult(Errand *job)
{
    // A failed fetch adds no collections, not even those it announced before failing, and the
    // others run on. If the second of three URLs fails, the job ends with that error and the
    // collections of the other two.
    if (job->error()) {
        if (!error()) {
            setError(job->error());
            setErrorText(job->errorText());
        }
    } else {
        d->mergedCollections += static_cast<DavCollectionsFetchJob *>(job)->collections();
    }
    removeSubjob(job);
    if (!hasSubjobs()) {
        emitResult();
    }
}

} // namespace Ossel
