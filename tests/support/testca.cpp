/*
 * Builds a throwaway certificate authority for TLS tests by running the openssl command line tool
 * in a temporary folder. create() writes a configuration, then makes self-signed certificates, a
 * CA, two server certificates and a client certificate, and loads into Qt objects what a test
 * server needs. The private run() executes each openssl command and turns a failure into an error
 * string, which errorString() hands out after create() returned false. The getters compute
 * nothing: they return the loaded objects or paths into the folder, so create() has to succeed
 * first. The files live as long as the folder object, while the loaded certificates and keys are
 * held in memory.
 */
#include "testca.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>

namespace TestSupport {

namespace {

// Our own configuration, so the system's openssl.cnf can neither add nor clash with extensions.
const char opensslConfig[] = R"([ req ]
distinguished_name = dn
prompt = no

[ dn ]
CN = unused

[ ca_ext ]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash

[ server_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer

[ client_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer

[ other_ext ]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.example
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid, issuer
)";

// Bounds the wait for openssl to start, and also the wait for it to disappear after it was killed.
constexpr int startTimeoutMs = 10000;
// Applies to each openssl command by itself, not to create() as a whole.
constexpr int runTimeoutMs = 30000;

} // namespace

struct TestCa::Private
{
    // Owns the folder: QTemporaryDir deletes it with all its files when destroyed, so paths handed
    // out earlier stop working then.
    std::unique_ptr<QTemporaryDir> dir;
    QString opensslProgram;
    QString errorString;
    QSslCertificate caCertificate;
    QSslCertificate serverCertificate;
    QSslCertificate otherHostCertificate;
    // Fits both serverCertificate and otherHostCertificate, since the two requests are made with
    // the same key file.
    QSslKey serverKey;
    QList<QSslCertificate> selfSigned;
    // Runs parallel to selfSigned: the key at an index belongs to the certificate at that index,
    // as both are appended in the same pass.
    QList<QSslKey> selfSignedKeys;

    // Gives an empty string as long as create() has not made the folder. It does not check that
    // the file exists.
    QString path(const char *name) const
    {
        return dir ? dir->filePath(QLatin1String(name)) : QString();
    }
    bool run(const QStringList &arguments);
    // Returns false in every case, so that a caller can store the message and leave with one
    // return statement.
    bool fail(const QString &message)
    {
        errorString = message;
        return false;
    }
};

// Runs one openssl command to its end, blocking the calling thread. Needs opensslProgram and dir
// to be set, as it dereferences dir without a check.
bool TestCa::Private::run(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(dir->path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Covers the commands that get no -config argument, such as x509 and pkey; the rest of the
    // environment is inherited.
    environment.insert(QStringLiteral("OPENSSL_CONF"), path("openssl.cnf"));
    process.setProcessEnvironment(environment);
    // openssl reports errors on stderr; merged into stdout, they are part of what readAll()
    // returns for the failure message below.
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(opensslProgram, arguments);
    if (!process.waitForStarted(startTimeoutMs)) {
        return fail(QStringLiteral("could not start openssl: ") + process.errorString());
    }
    if (!process.waitForFinished(runTimeoutMs)) {
        process.kill();
        // kill() only asks for the end of the process. Waiting here keeps the QProcess from being
        // destroyed while its process still runs.
        process.waitForFinished(startTimeoutMs);
        return fail(QStringLiteral("openssl did not finish in time: openssl ")
            + arguments.join(QLatin1Char(' ')));
    }
    // The exit code means something only after a normal exit, so a crash is tested for separately.
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return fail(QStringLiteral("openssl ") + arguments.join(QLatin1Char(' '))
            + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll()));
    }
    return true;
}

TestCa::TestCa()
    : d(std::make_unique<Private>())
{ }

// The destructor and the moves are defaulted here because Private is a complete type at this
// point, which deleting it requires. A moved-from object has given its Private away and must not
// be asked for anything until it is assigned to again.
TestCa::~TestCa() = default;
TestCa::TestCa(TestCa &&other) noexcept = default;
TestCa &TestCa::operator=(TestCa &&other) noexcept = default;

// Prepares all argument lists first and runs the commands afterwards, stopping at the first
// failure with its message in errorString.
bool TestCa::create()
{
    d->errorString.clear();
    d->opensslProgram = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (d->opensslProgram.isEmpty()) {
        return d->fail(QStringLiteral("openssl is not installed (not found in PATH)"));
    }
    d->dir = std::make_unique<QTemporaryDir>();
    if (!d->dir->isValid()) {
        return d->fail(QStringLiteral("no temporary folder: ") + d->dir->errorString());
    }
    QFile config(d->path("openssl.cnf"));
    if (!config.open(QIODevice::WriteOnly) || config.write(opensslConfig) < 0) {
        return d->fail(
            QStringLiteral("cannot write the openssl configuration: ") + config.errorString());
    }
    // Closing flushes the buffered text to disk, so that the openssl processes started below read
    // the whole configuration.
    config.close();

    const QString configPath = d->path("openssl.cnf");
    const QDir dir(d->dir->path());
    // P-256 keys take milliseconds to make, where RSA keys would slow every TLS test down.
    const QStringList newKey
        = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    // With -x509, req writes a finished self-signed certificate instead of a request. The ca_ext
    // section makes it a CA, and -subj replaces the placeholder name from the configuration.
    const QStringList makeCa
        = QStringList {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-config"),
              configPath, QStringLiteral("-extensions"), QStringLiteral("ca_ext"),
              QStringLiteral("-subj"), QStringLiteral("/CN=Ossel Test CA"), QStringLiteral("-days"),
              QStringLiteral("2"), QStringLiteral("-sha256"), QStringLiteral("-keyout"),
              d->path("ca.key"), QStringLiteral("-out"), d->path("ca.pem")}
        + newKey;
    // The request carries just the name and the public key; the extensions are added when it is
    // signed, from the -extfile.
    const QStringList makeRequest
        = QStringList {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-config"),
              configPath, QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
              QStringLiteral("-keyout"), d->path("server.key"), QStringLiteral("-out"),
              d->path("server.csr")}
        + newKey;
    // A fresh serial each time keeps clients that remember certificates from mixing two runs up.
    const QString serial = QString::number(QRandomGenerator::global()->bounded(1u << 30) + 1u);
    // bounded() yields 0 to 2^30 - 1, so the serial lies between 1 and 2^30 and is never zero.
    const QStringList sign = {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
        d->path("server.csr"), QStringLiteral("-CA"), d->path("ca.pem"), QStringLiteral("-CAkey"),
        d->path("ca.key"), QStringLiteral("-set_serial"), serial, QStringLiteral("-days"),
        QStringLiteral("2"), QStringLiteral("-sha256"), QStringLiteral("-extfile"), configPath,
        QStringLiteral("-extensions"), QStringLiteral("server_ext"), QStringLiteral("-out"),
        d->path("server.pem")};
    // Uses -key with the existing server key in place of newKey, so it must run after makeRequest
    // has written server.key.
    const QStringList makeOtherRequest
        = {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-config"), configPath,
            QStringLiteral("-subj"), QStringLiteral("/CN=other.example"), QStringLiteral("-key"),
            d->path("server.key"), QStringLiteral("-out"), d->path("other.csr")};
    // One issuer must not use a serial twice, so the certificates signed by this CA count up: with
    // serial 41 for the server, this one gets 42 and the client's 43.
    const QStringList signOther = {QStringLiteral("x509"), QStringLiteral("-req"),
        QStringLiteral("-in"), d->path("other.csr"), QStringLiteral("-CA"), d->path("ca.pem"),
        QStringLiteral("-CAkey"), d->path("ca.key"), QStringLiteral("-set_serial"),
        QString::number(serial.toLongLong() + 1), QStringLiteral("-days"), QStringLiteral("2"),
        QStringLiteral("-sha256"), QStringLiteral("-extfile"), configPath,
        QStringLiteral("-extensions"), QStringLiteral("other_ext"), QStringLiteral("-out"),
        d->path("other.pem")};
    const QStringList makeClientRequest
        = QStringList {QStringLiteral("req"), QStringLiteral("-new"), QStringLiteral("-config"),
              configPath, QStringLiteral("-subj"), QStringLiteral("/CN=alice"),
              QStringLiteral("-keyout"), d->path("client.key"), QStringLiteral("-out"),
              d->path("client.csr")}
        + newKey;
    const QStringList signClient = {QStringLiteral("x509"), QStringLiteral("-req"),
        QStringLiteral("-in"), d->path("client.csr"), QStringLiteral("-CA"), d->path("ca.pem"),
        QStringLiteral("-CAkey"), d->path("ca.key"), QStringLiteral("-set_serial"),
        QString::number(serial.toLongLong() + 2), QStringLiteral("-days"), QStringLiteral("2"),
        QStringLiteral("-sha256"), QStringLiteral("-extfile"), configPath,
        QStringLiteral("-extensions"), QStringLiteral("client_ext"), QStringLiteral("-out"),
        d->path("client.pem")};
    // Writes a second, AES-256 encrypted copy of the client key and leaves the plain client.key in
    // place.
    const QStringList encryptClientKey = {QStringLiteral("pkey"), QStringLiteral("-in"),
        d->path("client.key"), QStringLiteral("-aes256"), QStringLiteral("-passout"),
        QStringLiteral("pass:") + clientKeyPassphrase(), QStringLiteral("-out"),
        d->path("client-encrypted.key")};
    // Passes 0 and 1 make two certificates with the same name and extensions but different keys;
    // pass 2 makes one for other.example. They do not involve the CA, so they can be made before
    // it.
    for (int which = 0; which < 3; ++which) {
        const QString name = QStringLiteral("self%1").arg(which);
        const bool other = which == 2;
        const QStringList makeSelfSigned
            = QStringList {QStringLiteral("req"), QStringLiteral("-x509"),
                  QStringLiteral("-config"), configPath, QStringLiteral("-extensions"),
                  other ? QStringLiteral("other_ext") : QStringLiteral("server_ext"),
                  QStringLiteral("-subj"),
                  other ? QStringLiteral("/CN=other.example") : QStringLiteral("/CN=127.0.0.1"),
                  QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-sha256"),
                  QStringLiteral("-keyout"), dir.filePath(name + QStringLiteral(".key")),
                  QStringLiteral("-out"), dir.filePath(name + QStringLiteral(".pem"))}
            + newKey;
        if (!d->run(makeSelfSigned)) {
            return false;
        }
        QFile selfKey(dir.filePath(name + QStringLiteral(".key")));
        const QList<QSslCertificate> certificate
            = QSslCertificate::fromPath(dir.filePath(name + QStringLiteral(".pem")));
        if (certificate.isEmpty() || !selfKey.open(QIODevice::ReadOnly)) {
            return d->fail(QStringLiteral("cannot load the self-signed certificate openssl made"));
        }
        d->selfSigned.append(certificate.first());
        d->selfSignedKeys.append(QSslKey(selfKey.readAll(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey));
    }
    // The order matters: the CA must exist before anything is signed, each request before its
    // signing, and client.key before it is encrypted. The || chain stops at the first command that
    // fails.
    if (!d->run(makeCa) || !d->run(makeRequest) || !d->run(sign) || !d->run(makeOtherRequest)
        || !d->run(signOther) || !d->run(makeClientRequest) || !d->run(signClient)
        || !d->run(encryptClientKey)) {
        return false;
    }

    const QList<QSslCertificate> ca = QSslCertificate::fromPath(d->path("ca.pem"));
    const QList<QSslCertificate> server = QSslCertificate::fromPath(d->path("server.pem"));
    const QList<QSslCertificate> other = QSslCertificate::fromPath(d->path("other.pem"));
    // fromPath() reports an unreadable file or one without a certificate as an empty list, and
    // first() must not be called on that.
    if (ca.isEmpty() || server.isEmpty() || other.isEmpty()) {
        return d->fail(QStringLiteral("cannot load the certificates openssl made"));
    }
    QFile keyFile(d->path("server.key"));
    if (!keyFile.open(QIODevice::ReadOnly)) {
        return d->fail(QStringLiteral("cannot read the server key: ") + keyFile.errorString());
    }
    // The algorithm has to be named and must match the one in newKey; changing the key type there
    // means changing it here and in the self-signed loop too. No passphrase is needed because
    // -nodes left the key unencrypted.
    const QSslKey key(keyFile.readAll(), QSsl::Ec, QSsl::Pem, QSsl::PrivateKey);
    if (key.isNull()) {
        return d->fail(QStringLiteral("cannot load the server key openssl made"));
    }
    // Assigned only after everything has loaded, so a create() that fails earlier leaves these
    // four members as they were.
    d->caCertificate = ca.first();
    d->serverCertificate = server.first();
    d->otherHostCertificate = other.first();
    d->serverKey = key;
    return true;
}

QString TestCa::errorString() const
{
    return d->errorString;
}

QString TestCa::caFile() const
{
    return d->path("ca.pem");
}

QString TestCa::serverCertificateFile() const
{
    return d->path("server.pem");
}

QString TestCa::serverKeyFile() const
{
    return d->path("server.key");
}

// The client's certificate and keys are offered as PEM files only; create() does not load them
// into Qt objects.
QString TestCa::clientCertificateFile() const
{
    return d->path("client.pem");
}

QString TestCa::clientKeyFile() const
{
    return d->path("client.key");
}

// Holds the same private key as clientKeyFile(), so either file goes with the client certificate;
// this one needs clientKeyPassphrase() to open.
QString TestCa::encryptedClientKeyFile() const
{
    return d->path("client-encrypted.key");
}

// Also used by create() for the encryption, so the file and the passphrase given to tests cannot
// drift apart.
QString TestCa::clientKeyPassphrase()
{
    return QStringLiteral("test-passphrase");
}

QSslCertificate TestCa::caCertificate() const
{
    return d->caCertificate;
}

QSslCertificate TestCa::serverCertificate() const
{
    return d->serverCertificate;
}

QSslCertificate TestCa::otherHostCertificate() const
{
    return d->otherHostCertificate;
}

QSslKey TestCa::serverKey() const
{
    return d->serverKey;
}

// Takes 0 to 2 after a successful create(). value() answers any index outside the list with a null
// certificate instead of failing.
QSslCertificate TestCa::selfSignedCertificate(int which) const
{
    return d->selfSigned.value(which);
}

QSslKey TestCa::selfSignedKey(int which) const
{
    return d->selfSignedKeys.value(which);
}

} // namespace TestSupport
