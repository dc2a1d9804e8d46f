#ifndef OSSEL_ERRAND_H
#define OSSEL_ERRAND_H

#include "ossel_export.h"

#include <QObject>
#include <QString>

#include <memory>

class ErrandPrivate;

/**
 * The base of every asynchronous job: one start(), one result.
 *
 * A job is started once, works in the event loop, and finishes by emitting result() exactly
 * once, whether it succeeded, failed or was killed. After that the job disposes of itself with
 * deleteLater(), unless setAutoDelete(false) was called.
 */
class OSSEL_EXPORT Errand : public QObject
{
    Q_OBJECT
public:
    /** Error codes of the job base. Codes from UserDefinedError on belong to derived jobs. */
    enum {
        NoError = 0,
        KilledJobError = 1,
        UserDefinedError = 100,
    };

    explicit Errand(QObject *parent = nullptr);
    ~Errand() override;

    /**
     * Begins the work; returns at once, before the result: a job that finishes while starting
     * emits its result from the event loop, so a caller may connect to result() after start().
     * Call it once.
     */
    void start();

protected:
    /** The job's own work begun by start(); an emitResult() in here is delivered later. */
    virtual void doStart() = 0;
    /** Stops the work for kill(); the default can stop any job that owns no running work. */
    virtual bool doKill();
    virtual bool doSuspend();
    virtual bool doResume();

public:
    /** A sentence describing the failure, for people. */
    virtual QString errorString() const;

    /** 0 on success, otherwise the job's error code. */
    int error() const;
    /** Details of the failure, as the job recorded them. */
    QString errorText() const;

    /**
     * Ends a running job: it emits its result with KilledJobError. Returns false when the job
     * had already finished, also when its result is still on its way from start(), or could not
     * be stopped; a finished job never emits a second result.
     */
    bool kill();
    bool suspend();
    bool resume();
    bool isSuspended() const;

    /** True once result() has been emitted. */
    bool isFinished() const;

    /**
     * Starts the job and runs a local event loop until its result; returns whether it
     * succeeded. Do not call start() as well. A job that finished before returns at once.
     */
    bool exec();

    bool isAutoDelete() const;
    void setAutoDelete(bool autoDelete);

Q_SIGNALS:
    /** The one result notification. */
    void result(Errand *job);
    /** A progress message meant for people. */
    void infoMessage(Errand *job, const QString &message);

protected:
    void setError(int errorCode);
    void setErrorText(const QString &errorText);
    /** Emits result() unless it has been emitted already; always the last step of a run. */
    void emitResult();

private:
    void deliverResult();

    std::unique_ptr<ErrandPrivate> const d;
};

#endif
