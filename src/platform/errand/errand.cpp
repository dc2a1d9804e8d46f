#include "errand.h"

#include "parlance.h"

#include <QEventLoop>
#include <QPointer>

class ErrandPrivate
{
public:
    int error = Errand::NoError;
    QString errorText;
    bool finished = false;
    bool suspended = false;
    bool autoDelete = true;
    bool inExec = false;
    // start() calls on the stack: a result emitted meanwhile waits for the event loop.
    int starting = 0;
    // The outcome is settled and its result() queued.
    bool resultPending = false;
    QEventLoop *loop = nullptr;
};

Errand::Errand(QObject *parent)
    : QObject(parent)
    , d(new ErrandPrivate)
{ }

Errand::~Errand() = default;

void Errand::start()
{
    QPointer<Errand> guard(this);
    ++d->starting;
    doStart();
    if (guard) {
        --d->starting;
    }
}

int Errand::error() const
{
    return d->error;
}

QString Errand::errorText() const
{
    return d->errorText;
}

QString Errand::errorString() const
{
    if (d->error == KilledJobError && d->errorText.isEmpty()) {
        return parlanced("libossel", "The job was stopped.").toString();
    }
    return d->errorText;
}

bool Errand::kill()
{
    if (d->finished || d->resultPending || !doKill()) {
        return false;
    }
    // doKill() may have let the job finish on its own account; it then keeps that result.
    if (!d->finished && !d->resultPending) {
        d->error = KilledJobError;
        d->errorText = parlanced("libossel", "The job was stopped.").toString();
        emitResult();
    }
    return true;
}

bool Errand::suspend()
{
    if (d->finished || d->resultPending || d->suspended || !doSuspend()) {
        return false;
    }
    d->suspended = true;
    return true;
}

bool Errand::resume()
{
    if (d->finished || d->resultPending || !d->suspended || !doResume()) {
        return false;
    }
    d->suspended = false;
    return true;
}

bool Errand::isSuspended() const
{
    return d->suspended;
}

bool Errand::isFinished() const
{
    return d->finished;
}

bool Errand::exec()
{
    if (d->inExec) {
        qWarning("Errand::exec() called again while the job runs");
        return false;
    }
    // The job must outlive the loop: its deletion waits until exec() has read the result.
    const bool autoDelete = d->autoDelete;
    d->autoDelete = false;
    d->inExec = true;
    QPointer<Errand> guard(this);

    if (!d->finished && !d->resultPending) {
        start();
    }
    if (guard && !d->finished) {
        QEventLoop loop;
        d->loop = &loop;
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    }
    if (!guard) {
        // Someone deleted the job inside the loop; there is no result to read.
        return false;
    }
    d->loop = nullptr;
    d->inExec = false;
    d->autoDelete = autoDelete;
    const bool ok = d->error == NoError;
    if (d->finished && d->autoDelete) {
        deleteLater();
    }
    return ok;
}

bool Errand::isAutoDelete() const
{
    return d->autoDelete;
}

void Errand::setAutoDelete(bool autoDelete)
{
    d->autoDelete = autoDelete;
}

// A finished job's outcome is settled: work that goes on after a kill cannot change it.
void Errand::setError(int errorCode)
{
    if (!d->finished && !d->resultPending) {
        d->error = errorCode;
    }
}

void Errand::setErrorText(const QString &errorText)
{
    if (!d->finished && !d->resultPending) {
        d->errorText = errorText;
    }
}

void Errand::emitResult()
{
    if (d->finished || d->resultPending) {
        return;
    }
    if (d->starting > 0) {
        // The caller cannot have connected yet: it hears the result once start() has returned.
        d->resultPending = true;
        QMetaObject::invokeMethod(
            this, [this] { deliverResult(); }, Qt::QueuedConnection);
        return;
    }
    deliverResult();
}

void Errand::deliverResult()
{
    d->resultPending = false;
    d->finished = true;
    QPointer<Errand> guard(this);
    Q_EMIT result(this);
    if (!guard) {
        return;
    }
    if (d->loop) {
        d->loop->quit();
    }
    if (d->autoDelete) {
        deleteLater();
    }
}

bool Errand::doKill()
{
    return true;
}

bool Errand::doSuspend()
{
    return false;
}

bool Errand::doResume()
{
    return false;
}
