#ifndef OSSEL_TESTSUPPORT_TESTCA_H
#define OSSEL_TESTSUPPORT_TESTCA_H

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

#include <memory>

namespace TestSupport {

/**
 * A certificate authority made at test time with the openssl command line, in a temporary
 * folder that lives as long as the object: a CA, and a certificate for 127.0.0.1 (and
 * localhost) signed by it, so that TLS is tested without any file shipped in the repository.
 */
class TestCa
{
public:
    TestCa();
    ~TestCa();
    TestCa(TestCa &&other) noexcept;
    TestCa &operator=(TestCa &&other) noexcept;

    /** False with errorString() set on failure, e.g. when openssl is missing. */
    bool create();
    QString errorString() const;

    /** PEM file of the CA certificate. */
    QString caFile() const;
    QString serverCertificateFile() const;
    QString serverKeyFile() const;
    /** A client certificate for CN=alice signed by the CA, with its key in PEM files. */
    QString clientCertificateFile() const;
    QString clientKeyFile() const;
    /** The client key again, encrypted with clientKeyPassphrase(). */
    QString encryptedClientKeyFile() const;
    static QString clientKeyPassphrase();
    QSslCertificate caCertificate() const;
    QSslCertificate serverCertificate() const;
    /** Signed by the same CA, with the server key, for the name other.example only. */
    QSslCertificate otherHostCertificate() const;
    QSslKey serverKey() const;
    /**
     * Self-signed certificates with keys of their own: 0 and 1 for 127.0.0.1 (and localhost),
     * 2 for other.example only.
     */
    QSslCertificate selfSignedCertificate(int which) const;
    QSslKey selfSignedKey(int which) const;

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace TestSupport

#endif
