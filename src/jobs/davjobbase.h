#ifndef OSSEL_DAVJOBBASE_H
#define OSSEL_DAVJOBBASE_H

#include "errand.h"
#include "error.h"
#include "ossel_export.h"
#include "transportsettings.h"

#include <QDateTime>

#include <memory>

namespace Ossel {

class DavJobBasePrivate;

/**
 * The base of every single-request DAV job. Besides the job base's error code and text it
 * keeps the latest HTTP response code and the transport's error, and answers the questions a
 * caller asks of a failure.
 */
class OSSEL_EXPORT DavJobBase : public Errand
{
    Q_OBJECT
public:
    explicit DavJobBase(QObject *parent = nullptr);
    ~DavJobBase() override;

    /** HTTP status of the latest response the job recorded; 0 when none. */
    int latestResponseCode() const;
    /** The server refused a conditional request (412): its copy differs from ours. */
    bool hasConflict() const;
    /** The failure is of a kind that may pass: no answer, throttling, a busy or locked server. */
    bool canRetryLater() const;
    /**
     * When the server asked to be tried again: the Retry-After of the latest answer that was a
     * 429 or 503 (for DavItemsSyncJob also a 507) and carried a readable one, as seconds or an
     * HTTP-date, never before that answer nor more than a day after it. Invalid when no such
     * answer came. It says nothing of whether to retry; canRetryLater() does.
     */
    QDateTime retryAfter() const;
    /** The failure as an Error value; its number is this job's error code. */
    Error davError() const;

    /**
     * Transport settings for every request of this job and of the jobs it starts, in place of
     * Sluice::TransportSettings::defaults(): for one account's bearer token, client
     * certificate or pins (OriginSettings), which go to their own origin only, as the defaults'
     * do. Takes effect when set before start().
     */
    void setTransportSettings(const Sluice::TransportSettings &settings);
    /** The settings given with setTransportSettings(); the defaults when none were. */
    Sluice::TransportSettings transportSettings() const;

protected:
    /** Takes ownership of a record built by a derived job. */
    DavJobBase(DavJobBasePrivate *record, QObject *parent);

    std::unique_ptr<DavJobBasePrivate> const d_ptr;

private:
    Q_DECLARE_PRIVATE(DavJobBase)
};

} // namespace Ossel

#endif
