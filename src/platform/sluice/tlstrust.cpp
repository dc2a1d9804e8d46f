#include "tlstrust.h"

#include "parlance.h"

#include <QCryptographicHash>
#include <QFile>
#include <QSet>
#include <QUrl>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

namespace Sluice {

namespace {

// The digests a connection's context holds; freed with the context, which libcurl may keep
// after the request that made it.
struct ContextPins
{
    QList<QByteArray> digests;
    QByteArray host;
    QString origin;
};

void freeContextPins(void *, void *pointer, CRYPTO_EX_DATA *, int, long, void *)
{
    delete static_cast<ContextPins *>(pointer);
}

int contextPinsIndex()
{
    static int index = -1;
    static std::once_flag once;
    std::call_once(once,
        [] { index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &freeContextPins); });
    return index;
}

// libcurl runs the handshakes of a thread's transfers on that thread.
QSet<QString> &originsAskingForCertificates()
{
    thread_local QSet<QString> origins;
    return origins;
}

// Called by OpenSSL when the server asks for a client certificate and the connection has none;
// no certificate is sent, but the request is noted for the error a refusal then gets.
int noteCertificateRequest(SSL *ssl, X509 **, EVP_PKEY **)
{
    const auto *pins = static_cast<const ContextPins *>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextPinsIndex()));
    if (pins) {
        originsAskingForCertificates().insert(pins->origin);
    }
    return 0;
}

QByteArray sha256OfDer(int length, unsigned char *der)
{
    QByteArray digest;
    if (length > 0 && der) {
        digest = QCryptographicHash::hash(
            QByteArray::fromRawData(reinterpret_cast<const char *>(der), length),
            QCryptographicHash::Sha256);
    }
    OPENSSL_free(der);
    return digest;
}

bool leafIsPinned(X509 *leaf, const QList<QByteArray> &digests)
{
    if (!leaf) {
        return false;
    }
    unsigned char *der = nullptr;
    int length = i2d_X509(leaf, &der);
    const QByteArray certificate = sha256OfDer(length, der);
    der = nullptr;
    length = i2d_PUBKEY(X509_get0_pubkey(leaf), &der);
    const QByteArray key = sha256OfDer(length, der);
    for (const QByteArray &digest : digests) {
        if ((!certificate.isEmpty() && digest == certificate)
            || (!key.isEmpty() && digest == key)) {
            return true;
        }
    }
    return false;
}

// Replaces OpenSSL's chain check for the connection: a pinned server certificate passes as it
// is, any other goes through the usual check against the CAs.
int verifyWithPins(X509_STORE_CTX *store, void *)
{
    auto *ssl = static_cast<SSL *>(
        X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto *pins = ssl ? static_cast<const ContextPins *>(
                           SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), contextPinsIndex()))
                           : nullptr;
    if (pins && leafIsPinned(X509_STORE_CTX_get0_cert(store), pins->digests)) {
        X509_STORE_CTX_set_error(store, X509_V_OK);
        return 1;
    }
    // libcurl may have been told to skip the host name for the pinned certificate; one only a
    // CA vouches for must name the host all the same.
    if (pins && !pins->host.isEmpty()) {
        X509_VERIFY_PARAM *param = X509_STORE_CTX_get0_param(store);
        const bool isAddress = X509_VERIFY_PARAM_set1_ip_asc(param, pins->host.constData()) == 1;
        if (!isAddress) {
            X509_VERIFY_PARAM_set1_host(param, pins->host.constData(), 0);
        }
    }
    return X509_verify_cert(store);
}

CURLcode setUpContext(CURL *, void *context, void *data)
{
    auto *ctx = static_cast<SSL_CTX *>(context);
    const auto *trust = static_cast<const PinnedTrust *>(data);
    SSL_CTX_set_ex_data(ctx, contextPinsIndex(),
        new ContextPins {trust->digests, QUrl::toAce(trust->host), trust->origin});
    if (trust->noteCertificateRequests) {
        SSL_CTX_set_client_cert_cb(ctx, &noteCertificateRequest);
    }
    if (trust->digests.isEmpty()) {
        return CURLE_OK;
    }
    // libcurl loads no CA when it does not check the chain itself; the check here needs them.
    SSL_CTX_set_default_verify_paths(ctx);
    const QByteArray caFile = QFile::encodeName(trust->extraCaCertificatesFile);
    if (!caFile.isEmpty()) {
        SSL_CTX_load_verify_locations(ctx, caFile.constData(), nullptr);
    }
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, &verifyWithPins, nullptr);
    return CURLE_OK;
}

bool isHexDigit(QChar c)
{
    return (c >= QLatin1Char('0') && c <= QLatin1Char('9'))
        || (c >= QLatin1Char('a') && c <= QLatin1Char('f'))
        || (c >= QLatin1Char('A') && c <= QLatin1Char('F'));
}

} // namespace

bool parseFingerprint(const QString &text, QByteArray *digest, QString *problem)
{
    QString hex;
    for (const QChar c : text) {
        if (c == QLatin1Char(':') || c == QLatin1Char(' ')) {
            continue;
        }
        if (!isHexDigit(c)) {
            *problem = text.startsWith(QLatin1String("sha256//"))
                ? parlanced("libossel",
                    "a fingerprint is 64 hex digits, not the base64 form that "
                    "pinnedPublicKeys takes")
                      .toString()
                : parlanced("libossel", "a fingerprint is 64 hex digits, not other characters")
                      .toString();
            return false;
        }
        hex.append(c);
    }
    if (hex.size() != 64) {
        *problem = hex.size() == 40
            ? parlanced("libossel",
                "a fingerprint of 40 hex digits is SHA-1; pins are SHA-256, 64 hex digits")
                  .toString()
            : parlanced("libossel", "a SHA-256 fingerprint has 64 hex digits, not %1")
                  .subs(int(hex.size()))
                  .toString();
        return false;
    }
    *digest = QByteArray::fromHex(hex.toLatin1());
    return true;
}

bool setTlsContextSetUp(CURL *easy, const PinnedTrust *trust)
{
    if (curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &setUpContext) != CURLE_OK) {
        return false;
    }
    curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, trust);
    return true;
}

void setPinnedTrust(CURL *easy, bool checkHostName)
{
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, checkHostName ? 2L : 0L);
    // A resumed session skips the chain check, which must run for each new connection.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
}

bool askedForClientCertificate(const QString &origin)
{
    return originsAskingForCertificates().contains(origin);
}

void forgetClientCertificateRequest(const QString &origin)
{
    originsAskingForCertificates().remove(origin);
}

} // namespace Sluice
