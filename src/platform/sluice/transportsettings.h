#ifndef OSSEL_SLUICE_TRANSPORTSETTINGS_H
#define OSSEL_SLUICE_TRANSPORTSETTINGS_H

#include "ossel_export.h"

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace Sluice {

/**
 * Limits and trust settings of the transport.
 *
 * Every request takes a copy of the process-wide defaults when it is created; a job can be
 * given its own copy before it starts. The defaults start from these environment variables:
 * OSSEL_CA_BUNDLE (PEM file of extra trusted CA certificates), OSSEL_INACTIVITY_TIMEOUT and
 * OSSEL_REQUEST_DEADLINE (seconds), OSSEL_MAX_BODY_SIZE (bytes).
 */
struct OSSEL_EXPORT TransportSettings
{
    /** A request that sees no traffic for this long fails. */
    int inactivityTimeoutMs = 120 * 1000;
    /** A request that has not finished after this long fails, however busy it is. */
    int requestDeadlineMs = 15 * 60 * 1000;
    /** Largest response body accepted, counted after decoding; at most 2 GiB less 1 MiB. */
    qint64 maxBodySize = qint64(256) * 1024 * 1024;
    /** PEM file of CA certificates trusted besides the system's; verification stays on. */
    QString extraCaCertificatesFile;
    /** Redirect hops followed before the request fails. */
    int maxRedirects = 10;
    /** PEM file of a TLS client certificate sent when a server asks for one; empty for none. */
    QString clientCertificateFile;
    /** PEM file of the client certificate's private key; empty when the certificate file has it. */
    QString clientKeyFile;
    /** Passphrase of an encrypted client key. */
    QString clientKeyPassphrase;
    /**
     * Public keys a server's certificate must carry one of, each "sha256//" and the base64 of
     * the SHA-256 of the key's DER form; empty to accept any key the CAs vouch for.
     */
    QStringList pinnedPublicKeys;

    /** The process-wide defaults. */
    static TransportSettings defaults();
    static void setDefaults(const TransportSettings &settings);
};

} // namespace Sluice

#endif
