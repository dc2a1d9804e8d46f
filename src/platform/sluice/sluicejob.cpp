/*
 * Keeps what a caller asks of a request apart from what its answer told: addMetaData() fills one
 * map, setMetaData(), open to subclasses only, the other, and queryMetaData() reads just the
 * latter.
 */
#include "sluicejob.h"

#include "sluice.h"
#include "sluicejob_p.h"

namespace Sluice {

Job::Job(JobPrivate *dd, QObject *parent)
    : Errand(parent)
    , d_ptr(dd)
{
    // The private object exists before its job and learns of it only here, so its constructor must
    // not use q_ptr.
    d_ptr->q_ptr = this;
}

Job::~Job() = default;

void Job::addMetaData(const QString &key, const QString &value)
{
    Q_D(Job);
    d->outgoingMetaData.insert(key, value);
}

void Job::addMetaData(const QMap<QString, QString> &values)
{
    Q_D(Job);
    for (auto it = values.constBegin(); it != values.constEnd(); ++it) {
        // A key given before gets the new value; keys not in values stay.
        d->outgoingMetaData.insert(it.key(), it.value());
    }
}

QMap<QString, QString> Job::outgoingMetaData() const
{
    Q_D(const Job);
    return d->outgoingMetaData;
}

QString Job::queryMetaData(const QString &key) const
{
    Q_D(const Job);
    return d->incomingMetaData.value(key);
}

QMap<QString, QString> Job::metaData() const
{
    Q_D(const Job);
    return d->incomingMetaData;
}

QString Job::errorString() const
{
    // These two codes keep the base class's wording; buildErrorString() has texts of its own for
    // them, which only its direct callers see.
    if (error() == KilledJobError || error() == NoError) {
        return Errand::errorString();
    }
    return buildErrorString(error(), errorText());
}

void Job::setMetaData(const QString &key, const QString &value)
{
    Q_D(Job);
    d->incomingMetaData.insert(key, value);
}

} // namespace Sluice
