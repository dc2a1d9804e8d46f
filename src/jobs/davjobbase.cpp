/*
 * Keeps the failure state that DAV jobs share and answers callers' questions from it. A derived
 * job passes its record to the protected constructor, which links it back to the job; the record
 * sets error number and text through that link and holds the HTTP status, transport error and
 * internal text itself. davError() joins these pieces into one Error, which also supplies the
 * error text. Between a job and one it works with, transport settings are handed down and retry
 * times are taken up.
 */
#include "davjobbase.h"

#include "davjobbase_p.h"
#include "davresponses.h"
#include "retryafter.h"
#include "simplejob.h"
#include "sluice.h"
#include "sluicejob.h"

namespace Ossel {

DavJobBasePrivate::~DavJobBasePrivate() = default;

void DavJobBasePrivate::setError(int errorCode)
{
    owner->setError(errorCode);
}

void DavJobBasePrivate::setErrorText(const QString &errorText)
{
    owner->setErrorText(errorText);
}

void DavJobBasePrivate::emitResult()
{
    owner->emitResult();
}

void DavJobBasePrivate::recordFailure(
    int errorNumber, int responseCode, const QString &internalErrorText, int jobErrorCode)
{
    storeResponseCode(responseCode);
    setError(errorNumber);
    storeInternalErrorText(internalErrorText);
    storeJobErrorCode(jobErrorCode);
    // Must come last: the text is built from the four values stored above.
    applyErrorText();
}

void DavJobBasePrivate::recordInsecureUrl(int errorNumber, int responseCode, const QUrl &url)
{
    recordFailure(errorNumber, responseCode, url.toDisplayString(QUrl::RemoveUserInfo),
        Sluice::InsecureRedirect);
}

// Copies the parts of an existing error but, unlike recordFailure(), leaves the job's error text
// as it was.
void DavJobBasePrivate::recordError(const Error &error)
{
    setError(error.errorNumber());
    storeResponseCode(error.responseCode());
    storeInternalErrorText(error.internalErrorText());
    storeJobErrorCode(error.jobErrorCode());
}

void DavJobBasePrivate::noteRetryAfter(Errand *job)
{
    QDateTime time;
    if (const auto *request = qobject_cast<Sluice::Job *>(job)) {
        const int code = responseCodeOf(request);
        if (code == 429 || code == 503 || (code == 507 && retryAfterOn507)) {
            time = Sluice::retryAfterTime(
                headerValueFromLines(request->queryMetaData(QStringLiteral("HTTP-Headers")),
                    QLatin1String("retry-after:")),
                QDateTime::currentDateTimeUtc());
        }
    } else if (const auto *davJob = qobject_cast<DavJobBase *>(job)) {
        time = davJob->retryAfter();
    }
    // An answer without a usable time keeps the one noted earlier.
    if (time.isValid()) {
        retryAfterTime = time;
    }
}

void DavJobBasePrivate::applyErrorText()
{
    setErrorText(owner->davError().errorText());
}

DavJobBase::DavJobBase(QObject *parent)
    : DavJobBase(new DavJobBasePrivate, parent)
{ }

DavJobBase::DavJobBase(DavJobBasePrivate *record, QObject *parent)
    : Errand(parent)
    , d_ptr(record)
{
    // The record is built before the job, so its constructor must not use owner.
    d_ptr->owner = this;
}

DavJobBase::~DavJobBase() = default;

int DavJobBase::latestResponseCode() const
{
    Q_D(const DavJobBase);
    return d->latestResponseCode;
}

bool DavJobBase::hasConflict() const
{
    return latestResponseCode() == 412;
}

bool DavJobBase::canRetryLater() const
{
    Q_D(const DavJobBase);
    const int code = latestResponseCode();
    if (code == 0) {
        // A request that got no answer may get one later; a failure found before any request
        // was sent (no transport error recorded), or a redirect the transport refused, will
        // fail the same way again.
        switch (d->jobErrorCode) {
        case Sluice::TooManyRedirects:
        case Sluice::InsecureRedirect:
        case Sluice::BadRedirect:
            return false;
        default:
            // Both are needed: a job that has not failed has nothing to retry, and a zero
            // transport error means the failure arose without one.
            return error() != 0 && d->jobErrorCode != 0;
        }
    }
    switch (code) {
    case 401:
    case 402:
    case 407:
    case 408:
    case 423:
    case 429:
    case 507:
    case 511:
        return true;
    default:
        // A 503 may pass, while 500, 505 and statuses such as 404 or 412 count as lasting.
        return code >= 501 && code <= 504;
    }
}

QDateTime DavJobBase::retryAfter() const
{
    Q_D(const DavJobBase);
    return d->retryAfterTime;
}

void DavJobBase::setTransportSettings(const Sluice::TransportSettings &settings)
{
    Q_D(DavJobBase);
    d->transportSettings = settings;
}

Sluice::TransportSettings DavJobBase::transportSettings() const
{
    Q_D(const DavJobBase);
    // The defaults are looked up at each call and not stored, so the record still knows that none
    // were set.
    return d->transportSettings.value_or(Sluice::TransportSettings::defaults());
}

void DavJobBasePrivate::lendTransportSettings(Errand *job)
{
    // Without settings of its own this job passes nothing on, and the other job keeps whatever it
    // has.
    if (!transportSettings) {
        return;
    }
    if (auto *request = qobject_cast<Sluice::SimpleJob *>(job)) {
        request->setTransportSettings(*transportSettings);
    } else if (auto *davJob = qobject_cast<DavJobBase *>(job)) {
        davJob->setTransportSettings(*transportSettings);
    }
}

Error DavJobBase::davError() const
{
    Q_D(const DavJobBase);
    return Error(static_cast<ErrorNumber>(error()), d->latestResponseCode, d->internalErrorText,
        d->jobErrorCode);
}

} // namespace Ossel
