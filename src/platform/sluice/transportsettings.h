#ifndef OSSEL_SLUICE_TRANSPORTSETTINGS_H
#define OSSEL_SLUICE_TRANSPORTSETTINGS_H

#include "ossel_export.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QtGlobal>

#include <functional>

namespace Sluice {

/** What a request asks a bearer token provider for. */
enum class TokenWanted {
    /** The token to send now. */
    Current,
    /** A new token in place of the one the server just refused. */
    Fresh,
};

/**
 * Gives the OAuth 2 access token a request sends as "Authorization: Bearer"; empty when none
 * can be had. It is called on the request's thread each time a request is sent, and once with
 * TokenWanted::Fresh and the token the server refused (empty with TokenWanted::Current), so
 * that requests refused the same token at once can share one renewal. The transport keeps no
 * token beyond the request it was sent with. Getting and renewing tokens (browser, device code,
 * refresh grant) is the application's part.
 */
using BearerTokenProvider = std::function<QString(TokenWanted wanted, const QString &refused)>;

/**
 * Credentials and trust for one origin (scheme, host and port), beside the defaults of
 * TransportSettings.
 */
struct OSSEL_EXPORT OriginSettings
{
    /**
     * The access token sent to this origin, in place of a password; it follows a redirect
     * only where a password would (credentialsMayFollow()).
     */
    BearerTokenProvider bearerToken;
    /** PEM file of the TLS client certificate for this origin; empty for the default one. */
    QString clientCertificateFile;
    /** PEM file of its private key; empty when the certificate file has it. */
    QString clientKeyFile;
    /** Passphrase of an encrypted client key. */
    QString clientKeyPassphrase;
    /**
     * SHA-256 fingerprints, as 64 hex digits (colons and spaces between them allowed), of
     * server certificates or of their public keys (the DER form of either) trusted for this
     * origin even where no CA vouches for them. Only the server's own certificate is compared,
     * not the rest of its chain. A certificate neither pinned nor CA-signed is refused.
     */
    QStringList trustedFingerprints;
    /** With false, a pinned certificate is accepted whatever host names it carries. */
    bool pinnedCertificateMustNameHost = true;
};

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
    /** Settings for single origins, keyed by originKey(). */
    QMap<QString, OriginSettings> origins;

    /** Gives the origin of url (any path and user info ignored) its own settings. */
    void setOriginSettings(const QUrl &url, const OriginSettings &settings);
    /** The settings of url's origin; empty ones when it has none. */
    OriginSettings originSettings(const QUrl &url) const;
    /** "scheme://host:port" in lower case, with the scheme's default port where none is given. */
    static QString originKey(const QUrl &url);

    /** The process-wide defaults. */
    static TransportSettings defaults();
    static void setDefaults(const TransportSettings &settings);
};

} // namespace Sluice

#endif
