#ifndef OSSEL_COMPOSITEERRAND_H
#define OSSEL_COMPOSITEERRAND_H

#include "errand.h"

#include <QList>

class CompositeErrandPrivate;

/**
 * A job made of sub-jobs. Sub-jobs become children of the composite; their results reach
 * slotResult(). By default the composite takes the first sub-job error and emits its own
 * result once the last sub-job has finished.
 */
class OSSEL_EXPORT CompositeErrand : public Errand
{
    Q_OBJECT
public:
    explicit CompositeErrand(QObject *parent = nullptr);
    ~CompositeErrand() override;

protected:
    /** Adopts a sub-job; false when it is null or already a sub-job. */
    virtual bool addSubjob(Errand *job);
    /** Forgets a sub-job; false when it was none. */
    virtual bool removeSubjob(Errand *job);

    bool hasSubjobs() const;
    QList<Errand *> subjobs() const;
    void clearSubjobs();

    bool doKill() override;
    bool doSuspend() override;
    bool doResume() override;

protected Q_SLOTS:
    virtual void slotResult(Errand *job);
    virtual void slotInfoMessage(Errand *job, const QString &message);

private:
    std::unique_ptr<CompositeErrandPrivate> const d;
};

#endif
