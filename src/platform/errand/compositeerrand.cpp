/*
 * Runs a group of jobs as one: each added sub-job reports to slotResult(), which drops it from the
 * list and emits the composite's own result once the list is empty. Nothing here starts a sub-job,
 * and a composite that never gets one is finished only by its derived class or by kill().
 */
#include "compositeerrand.h"

class CompositeErrandPrivate
{
public:
    QList<Errand *> subjobs;
};

CompositeErrand::CompositeErrand(QObject *parent)
    : Errand(parent)
    , d(new CompositeErrandPrivate)
{ }

CompositeErrand::~CompositeErrand() = default;

bool CompositeErrand::addSubjob(Errand *job)
{
    if (!job || d->subjobs.contains(job)) {
        return false;
    }
    job->setParent(this);
    d->subjobs.append(job);
    connect(job, &Errand::result, this, &CompositeErrand::slotResult);
    connect(job, &Errand::infoMessage, this, &CompositeErrand::slotInfoMessage);
    return true;
}

bool CompositeErrand::removeSubjob(Errand *job)
{
    if (!d->subjobs.removeOne(job)) {
        return false;
    }
    // The job stays our child, so an unfinished one still dies with us.
    disconnect(job, nullptr, this, nullptr);
    return true;
}

bool CompositeErrand::hasSubjobs() const
{
    return !d->subjobs.isEmpty();
}

QList<Errand *> CompositeErrand::subjobs() const
{
    return d->subjobs;
}

void CompositeErrand::clearSubjobs()
{
    const QList<Errand *> jobs = d->subjobs;
    for (Errand *job : jobs) {
        removeSubjob(job);
    }
}

bool CompositeErrand::doKill()
{
    // Kill a copy: killing a sub-job delivers its result, which removes it from the list.
    const QList<Errand *> jobs = d->subjobs;
    for (Errand *job : jobs) {
        // Removing first disconnects the sub-job, so its kill result can't reach slotResult() and
        // finish the composite with the sub-job's error before kill() records its own.
        removeSubjob(job);
        job->kill();
    }
    return true;
}

bool CompositeErrand::doSuspend()
{
    bool all = true;
    for (Errand *job : qAsConst(d->subjobs)) {
        // The call stands left of && so that every sub-job is asked, even after one has refused.
        all = job->suspend() && all;
    }
    return all;
}

bool CompositeErrand::doResume()
{
    bool all = true;
    for (Errand *job : qAsConst(d->subjobs)) {
        all = job->resume() && all;
    }
    return all;
}

void CompositeErrand::slotResult(Errand *job)
{
    if (job->error() && !error()) {
        setError(job->error());
        setErrorText(job->errorText());
    }
    // A failed sub-job doesn't stop the others. It must leave the list before the test below, or
    // the last one would never let the composite finish.
    removeSubjob(job);
    if (!hasSubjobs()) {
        emitResult();
    }
}

void CompositeErrand::slotInfoMessage(Errand *job, const QString &message)
{
    Q_UNUSED(job)
    Q_EMIT infoMessage(this, message);
}
