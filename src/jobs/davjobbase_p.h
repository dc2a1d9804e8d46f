#ifndef OSSEL_DAVJOBBASE_P_H
#define OSSEL_DAVJOBBASE_P_H

#include "davjobbase.h"

#include <QDateTime>

#include <optional>

namespace Ossel {

/**
 * The error state of a DAV job. Each job's own record derives from it, so result handlers
 * living in the record can record failures and finish the job.
 */
class DavJobBasePrivate
{
public:
    virtual ~DavJobBasePrivate();

    void storeResponseCode(int code) { latestResponseCode = code; }
    void storeJobErrorCode(int code) { jobErrorCode = code; }
    void storeInternalErrorText(const QString &text) { internalErrorText = text; }

    void setError(int errorCode);
    void setErrorText(const QString &errorText);
    void emitResult();

    /**
     * Records a failed request: its response code, the job's error number, the transport's
     * error text and code, in that order, then words the job's error text.
     */
    void recordFailure(
        int errorNumber, int responseCode, const QString &internalErrorText, int jobErrorCode);
    /**
     * Records a refused plain http URL that a server named in an answer read over TLS: the
     * transport's error for a redirect it refuses for the same reason, with the URL as its text.
     */
    void recordInsecureUrl(int errorNumber, int responseCode, const QUrl &url);
    /** Copies another job's failure into this one. */
    void recordError(const Error &error);
    /** Sets the job's error text to the worded form of its current failure. */
    void applyErrorText();

    /**
     * Calls handler when a request or sub-job this job started finishes, with this job as the
     * connection's context. Once this job has finished (a caller killed it), late answers are
     * dropped: they would change its error and results after its one result, or start more
     * requests.
     */
    template<typename Handler>
    void onResultOf(Errand *job, Handler handler)
    {
        DavJobBase *const self = owner;
        lendTransportSettings(job);
        // The record lives as long as its job, which is the connection's context.
        QObject::connect(job, &Errand::result, self, [this, self, job, handler] {
            if (!self->isFinished()) {
                noteRetryAfter(job);
                handler();
            }
        });
    }

    /**
     * Keeps the time a finished request's answer asks to be tried again at, when it is a 429
     * or 503 (or a 507 where retryAfterOn507) with a readable Retry-After; a sub-job's own
     * retryAfter() where it has one.
     */
    void noteRetryAfter(Errand *job);
    /** Gives a request or sub-job, before it starts, the settings this job was given. */
    void lendTransportSettings(Errand *job);

    DavJobBase *owner = nullptr;
    int latestResponseCode = 0;
    int jobErrorCode = 0;
    QString internalErrorText;
    QDateTime retryAfterTime;
    std::optional<Sluice::TransportSettings> transportSettings;
    // RFC 4918 §11.5: a server short of room for a report's answer may say when it has it.
    bool retryAfterOn507 = false;
};

} // namespace Ossel

#endif
