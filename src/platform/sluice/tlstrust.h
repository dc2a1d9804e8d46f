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
};

/**
 * Makes the easy handle trust a server certificate whose own SHA-256, or that of its public
 * key, is among trust's digests, and otherwise one the CAs vouch for. libcurl's own check of
 * the chain is then off, so that such connections are never shared with those it verified;
 * the host name of a pinned certificate is still checked when checkHostName, and that of a
 * CA-signed one always. Returns false when the TLS library cannot take the check.
 */
bool setPinnedTrust(CURL *easy, const PinnedTrust *trust, bool checkHostName);

} // namespace Sluice

#endif
