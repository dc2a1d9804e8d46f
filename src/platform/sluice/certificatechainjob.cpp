/*
 * Reads a server's certificate chain by letting libcurl do the TLS handshake and nothing more. The
 * constructor queues the start on the event loop; start() checks the URL, sets up an easy handle
 * and gives it to the thread's CurlMulti, which later calls transferDone(). That collects the
 * certificates, releases the handle and maps the libcurl code to a job error. Failures found
 * before the transfer go straight to finish(), and drop() is the one place where the handle is
 * released.
 */
#include "certificatechainjob.h"

#include "curlmulti.h"
#include "parlance.h"
#include "sluice.h"
#include "sluicejob_p.h"

#include <QPointer>
#include <QTimer>

namespace Sluice {

class CertificateChainJobPrivate : public JobPrivate, public CurlTransfer
{
public:
    explicit CertificateChainJobPrivate(const QUrl &url)
        : url(url)
    { }
    ~CertificateChainJobPrivate() override { drop(); }

    CertificateChainJob *q() const { return static_cast<CertificateChainJob *>(q_ptr); }

    void start();
    void transferDone(CURLcode code) override;
    void finish(int code, const QString &text);
    void drop();
    QString hostAndPort() const
    {
        return url.host() + QLatin1Char(':') + QString::number(url.port(443));
    }

    const QUrl url;
    TransportSettings settings = TransportSettings::defaults();
    bool started = false;
    CURL *easy = nullptr;
    // Guarded because the main thread's CurlMulti goes with the application object, which a job
    // may outlive.
    QPointer<CurlMulti> multi;
    // libcurl writes here for as long as the easy handle lives, so the buffer must outlast it.
    char curlError[CURL_ERROR_SIZE] = {};
    QList<QSslCertificate> certificates;
};

void CertificateChainJobPrivate::start()
{
    if (url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0) {
        finish(UnsupportedScheme, url.scheme());
        return;
    }
    if (!url.isValid() || url.host().isEmpty()) {
        // The user info is removed so that no password reaches the error text.
        finish(MalformedUrl, url.toDisplayString(QUrl::RemoveUserInfo));
        return;
    }
    easy = curl_easy_init();
    if (!easy) {
        finish(WordedError, parlanced("libossel", "The transport could not be set up.").toString());
        return;
    }
    QUrl server;
    server.setScheme(QStringLiteral("https"));
    server.setHost(url.host());
    server.setPort(url.port(443));
    server.setPath(QStringLiteral("/"));
    const QByteArray target = server.toEncoded();
    // CurlMulti casts this pointer straight back to CurlTransfer, so it must be converted to that
    // base before it becomes a void pointer.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<CurlTransfer *>(this));
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // An empty string also overrides proxies named in the environment.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Only the handshake: the chain is read, nothing is trusted and no request goes out.
    curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 0L);
    // A resumed session would skip the server's certificate message, so there would be no chain to
    // read.
    curl_easy_setopt(easy, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(easy, CURLOPT_CERTINFO, 1L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
        long(qMin(settings.inactivityTimeoutMs, settings.requestDeadlineMs)));
    multi = CurlMulti::forThisThread();
    multi->add(easy);
}

void CertificateChainJobPrivate::transferDone(CURLcode code)
{
    if (code == CURLE_OK && easy) {
        curl_certinfo *info = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_CERTINFO, &info) == CURLE_OK && info) {
            for (int i = 0; i < info->num_of_certs; ++i) {
                for (curl_slist *field = info->certinfo[i]; field; field = field->next) {
                    const QByteArray text(field->data);
                    // Entries have the form "name:value"; skipping the five characters of "Cert:"
                    // leaves the PEM text.
                    if (text.startsWith("Cert:")) {
                        certificates += QSslCertificate::fromData(text.mid(5), QSsl::Pem);
                    }
                }
            }
        }
    }
    const QString curlText = QString::fromUtf8(curlError).trimmed();
    drop();
    switch (code) {
    case CURLE_OK:
        // A handshake that yields no readable certificate counts as a failure, so success means a
        // chain that is not empty.
        if (certificates.isEmpty()) {
            finish(TlsFailure, hostAndPort());
        } else {
            finish(0, QString());
        }
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        finish(HostNotFound, url.host());
        break;
    case CURLE_COULDNT_CONNECT:
        finish(ConnectionRefused, hostAndPort());
        break;
    case CURLE_OPERATION_TIMEDOUT:
        finish(InactivityTimeout, hostAndPort());
        break;
    default:
        finish(TlsFailure, curlText.isEmpty() ? hostAndPort() : curlText);
        break;
    }
}

void CertificateChainJobPrivate::finish(int code, const QString &text)
{
    CertificateChainJob *job = q();
    // Keeps the result from being emitted twice.
    if (job->isFinished()) {
        return;
    }
    drop();
    job->setError(code);
    job->setErrorText(text);
    job->emitResult();
}

void CertificateChainJobPrivate::drop()
{
    // Leaves the multi handle before cleanup, the order libcurl requires. Clearing the pointer
    // makes repeated calls harmless, as happens when transferDone(), finish() and the destructors
    // each call this.
    if (easy) {
        if (multi) {
            multi->remove(easy);
        }
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    multi = nullptr;
}

CertificateChainJob::CertificateChainJob(const QUrl &url, QObject *parent)
    : Job(new CertificateChainJobPrivate(url), parent)
{
    // Deferred to the event loop, so the caller can still connect signals and change the settings;
    // deleting the job first cancels the call.
    QTimer::singleShot(0, this, [this] { start(); });
}

CertificateChainJob::~CertificateChainJob()
{
    Q_D(CertificateChainJob);
    d->drop();
}

QList<QSslCertificate> CertificateChainJob::certificates() const
{
    Q_D(const CertificateChainJob);
    return d->certificates;
}

void CertificateChainJob::setTransportSettings(const TransportSettings &settings)
{
    Q_D(CertificateChainJob);
    d->settings = settings;
}

void CertificateChainJob::doStart()
{
    Q_D(CertificateChainJob);
    // A second start would overwrite the easy handle of the running transfer.
    if (d->started || isFinished()) {
        return;
    }
    d->started = true;
    d->start();
}

bool CertificateChainJob::doKill()
{
    Q_D(CertificateChainJob);
    d->drop();
    return true;
}

} // namespace Sluice
