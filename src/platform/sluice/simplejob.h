#ifndef OSSEL_SLUICE_SIMPLEJOB_H
#define OSSEL_SLUICE_SIMPLEJOB_H

#include "sluicejob.h"
#include "transportsettings.h"

#include <QUrl>

#include <functional>

namespace Sluice {

class SimpleJobPrivate;

/** One HTTP request, with its redirects. */
class OSSEL_EXPORT SimpleJob : public Job
{
    Q_OBJECT
public:
    ~SimpleJob() override;

    /** The URL the request went to last: the given URL, or the target of its redirects. */
    QUrl url() const;
    QByteArray method() const;

    /** With false, a redirect ends the job without error, its 3xx status kept. */
    void setRedirectionHandlingEnabled(bool enabled);
    bool isRedirectionHandlingEnabled() const;

    /** Limits for this request; takes effect when set before the request starts. */
    void setTransportSettings(const TransportSettings &settings);
    TransportSettings transportSettings() const;

    /**
     * The bearer token source for the origin of the job's URL, before those of the transport
     * settings; takes effect when set before the request starts.
     */
    void setBearerTokenProvider(const BearerTokenProvider &provider);

    /**
     * Hands the decoded body to receive() block by block as it arrives, instead of keeping it
     * for receivedData(). begin() comes first for each answer of the exchange, with its status:
     * after a login challenge or a redirect another answer follows, and what the one before
     * gave is void. The size limit, content decoding, time limits and the checks of a complete
     * answer apply as before, and what a failed request received is never complete. Set before
     * the job starts.
     */
    void setBodyReceiver(
        std::function<void(int status)> begin, std::function<void(const QByteArray &)> receive);

protected:
    /**
     * A request with the given method and body; extraHeaders are set by the job kind (Depth,
     * Content-Type) and may be replaced by "customHTTPHeader" lines. The job starts itself.
     */
    SimpleJob(const QUrl &url, const QByteArray &method, const QByteArray &body,
        const QList<QPair<QByteArray, QByteArray>> &extraHeaders, bool statusIsError,
        bool acceptGzip, QObject *parent);
    /** Sends the request; further calls do nothing. Jobs start themselves if not started. */
    void doStart() override;
    bool doKill() override;

    /** The received body, decoded; empty where a body receiver took it. */
    QByteArray receivedData() const;

private:
    Q_DECLARE_PRIVATE(SimpleJob)
};

} // namespace Sluice

#endif
