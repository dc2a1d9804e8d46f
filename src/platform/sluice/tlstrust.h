#ifndef OSSEL_SLUICE_TLSTRUST_H
#define OSSEL_SLUICE_TLSTRUST_H

#include <curl/curl.h>

#include <QByteArray>
#include <QList>
#include <QString>

namespace Sluice {

/**
 * The 32 bytes of a SHA-256 fingerprint written as 64 hex digits, in either case, with colons or
 * spaces between them allowed; false with a reason in problem for anything else.
 */
bool parseFingerprint(const QString &text, QByteArray *digest, QString *problem);

/** What a TLS connection with pinned certificates trusts; it must outlive the handshake. */
struct PinnedTrust
{
    QList<QByteArray> digests;
    QString extraCaCertificatesFile;
    /** The host the connection goes to, which a certificate the CAs vouch for must name. */
    QString host;
    /** The origin the connection goes to, as TransportSettings::originKey() writes it. */
    QString origin;
    /** Whether the request has no client certificate, so that a server asking for one is noted. */
    bool noteCertificateRequests = false;
};

/**
 * Makes every new TLS connection of the easy handle note, for the thread, when its server asks
 * for a client certificate that trust says the request has none of; pinned trust is set up there
 * too. Returns false when the TLS library cannot take it.
 */
bool setTlsContextSetUp(CURL *easy, const PinnedTrust *trust);

/**
 * Whether a server of origin asked this thread's last connection to it without a client
 * certificate for one: a connection it closes before any answer was refused for the lack of it.
 */
bool askedForClientCertificate(const QString &origin);
/** Forgets that origin asked for a certificate, once it answered a request without one. */
void forgetClientCertificateRequest(const QString &origin);

/**
 * Makes the easy handle trust a server certificate whose own SHA-256, or that of its public
 * key, is among trust's digests, and otherwise one the CAs vouch for. libcurl's own check of
 * the chain is then off, so that such connections are never shared with those it verified;
 * the host name of a pinned certificate is still checked when checkHostName, and that of a
 * CA-signed one always. Needs setTlsContextSetUp() with the same trust.
 */
void setPinnedTrust(CURL *easy, bool checkHostName);

} // namespace Sluice

#endif
