#ifndef OSSEL_SLUICE_CERTIFICATECHAINJOB_H
#define OSSEL_SLUICE_CERTIFICATECHAINJOB_H

#include "sluicejob.h"
#include "transportsettings.h"

#include <QList>
#include <QSslCertificate>
#include <QUrl>

namespace Sluice {

class CertificateChainJobPrivate;

/**
 * Connects to an https server and reads the certificate chain it presents, without trusting
 * it and without sending a request: for a user to check a certificate before pinning it. No
 * credential and no client certificate is sent.
 */
class OSSEL_EXPORT CertificateChainJob : public Job
{
    Q_OBJECT
public:
    /** url names the server; its path and user info are ignored. The job starts itself. */
    explicit CertificateChainJob(const QUrl &url, QObject *parent = nullptr);
    ~CertificateChainJob() override;

    /** The chain as the server sent it, its own certificate first. */
    QList<QSslCertificate> certificates() const;

    /** Time limits for the connection; takes effect when set before the job starts. */
    void setTransportSettings(const TransportSettings &settings);

protected:
    void doStart() override;
    bool doKill() override;

private:
    Q_DECLARE_PRIVATE(CertificateChainJob)
};

} // namespace Sluice

#endif
