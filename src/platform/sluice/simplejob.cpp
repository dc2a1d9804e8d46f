#include "simplejob.h"

#include "accessmanagers.h"
#include "cannedreply.h"
#include "parlance.h"
#include "simplejob_p.h"
#include "sluice.h"

#include <QAuthenticator>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QSslConfiguration>

Q_LOGGING_CATEGORY(SLUICE_LOG, "plinth.sluice", QtInfoMsg)

namespace Sluice {

namespace {

const char jobProperty[] = "_sluice_job";
constexpr qint64 readBufferSize = 1024 * 1024;

bool isHttpScheme(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("http") || scheme == QLatin1String("https");
}

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int portOf(const QUrl &url)
{
    return url.port(isHttps(url) ? 443 : 80);
}

bool sameOrigin(const QUrl &a, const QUrl &b)
{
    return a.scheme().compare(b.scheme(), Qt::CaseInsensitive) == 0
        && a.host().compare(b.host(), Qt::CaseInsensitive) == 0 && portOf(a) == portOf(b);
}

QUrl withoutUserInfo(QUrl url)
{
    url.setUserInfo(QString());
    return url;
}

void setHeader(HeaderList *headers, const QByteArray &name, const QByteArray &value)
{
    for (auto &header : *headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            header.second = value;
            return;
        }
    }
    headers->append({name, value});
}

const QByteArray *findHeader(const HeaderList &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
            return &header.second;
        }
    }
    return nullptr;
}

// Errors of QtNetwork that come with a usable HTTP answer: the status tells the rest.
// Whether the reply's error only reflects the HTTP status it carries. QtNetwork files a 400 Bad
// Request under its protocol errors (ProtocolInvalidOperationError), beside real protocol
// failures, so that one is told apart by its status.
bool isHttpStatusError(QNetworkReply::NetworkError error, int status)
{
    return error == QNetworkReply::NoError || (error >= 201 && error <= 299)
        || (error >= 401 && error <= 499)
        || (error == QNetworkReply::ProtocolInvalidOperationError && status == 400);
}

bool looksLikeXml(const QByteArray &body)
{
    for (const char c : body) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            return c == '<';
        }
    }
    return false;
}

int errorForStatus(int status)
{
    switch (status) {
    case 401:
    case 407:
        return AuthenticationFailed;
    case 403:
        return AccessDenied;
    case 404:
    case 410:
        return DoesNotExist;
    default:
        return HttpError;
    }
}

} // namespace

SimpleJobPrivate::SimpleJobPrivate(const QUrl &url, const QByteArray &method,
    const QByteArray &body, const HeaderList &defaultHeaders, bool statusIsError, bool acceptGzip,
    bool checkXmlEnd)
    : originalUrl(url)
    , currentUrl(url)
    , method(method)
    , body(body)
    , defaultHeaders(defaultHeaders)
    , statusIsError(statusIsError)
    , acceptGzip(acceptGzip)
    , checkXmlEnd(checkXmlEnd)
{
    inactivityTimer.setSingleShot(true);
    deadlineTimer.setSingleShot(true);
}

SimpleJobPrivate::~SimpleJobPrivate() = default;

SimpleJobPrivate *SimpleJobPrivate::fromReply(QNetworkReply *reply)
{
    return static_cast<SimpleJobPrivate *>(reply->property(jobProperty).value<void *>());
}

QString SimpleJobPrivate::shownUrl() const
{
    return currentUrl.toDisplayString(QUrl::RemoveUserInfo);
}

void SimpleJobPrivate::start()
{
    if (!isHttpScheme(originalUrl)) {
        if (originalUrl.scheme().isEmpty()) {
            fail(MalformedUrl, shownUrl());
        } else {
            fail(UnsupportedScheme, originalUrl.scheme());
        }
        return;
    }
    if (!originalUrl.isValid() || originalUrl.host().isEmpty()) {
        fail(MalformedUrl, shownUrl());
        return;
    }

    headers = defaultHeaders;
    HeaderList custom;
    QString problem;
    if (!parseHeaderLines(
            outgoingMetaData.value(QStringLiteral("customHTTPHeader")), &custom, &problem)) {
        fail(InvalidRequestHeader, problem);
        return;
    }
    for (const auto &header : qAsConst(custom)) {
        setHeader(&headers, header.first, header.second);
    }
    const QByteArray userAgent = outgoingMetaData.value(QStringLiteral("UserAgent")).toUtf8();
    setHeader(&headers, "User-Agent", userAgent.isEmpty() ? QByteArray("Ossel/0.1") : userAgent);
    // gzip shrinks large multistatus answers; a GET or PUT stays uncompressed because a
    // compressing proxy may change the entity tag of what it compresses.
    const QByteArray *acceptEncoding = findHeader(headers, "Accept-Encoding");
    if (!acceptEncoding) {
        setHeader(&headers, "Accept-Encoding", acceptGzip ? "gzip" : "identity");
    } else if (acceptEncoding->trimmed().isEmpty()) {
        // An empty value asks for no content coding (RFC 7231 §5.3.4). QtNetwork cannot send
        // one: it puts its own "gzip, deflate" in its place and inflates the answer in front
        // of our decoder, leaking its inflate state when a 401 makes it send again.
        setHeader(&headers, "Accept-Encoding", "identity");
    }
    for (const auto &header : qAsConst(headers)) {
        if (!isValidHeaderValue(header.second)) {
            fail(InvalidRequestHeader,
                parlanced("libossel", "the value of header %1 holds a control character")
                    .subs(QString::fromLatin1(header.first))
                    .toString());
            return;
        }
    }

    userName = originalUrl.userName();
    password = originalUrl.password();
    credentialsApply = !userName.isEmpty();
    visited.insert(withoutUserInfo(originalUrl));
    q()->connect(
        &deadlineTimer, &QTimer::timeout, q(), [this] { fail(DeadlineExceeded, shownUrl()); });
    q()->connect(
        &inactivityTimer, &QTimer::timeout, q(), [this] { fail(InactivityTimeout, shownUrl()); });
    deadlineTimer.start(settings.requestDeadlineMs);
    send();
}

void SimpleJobPrivate::send()
{
    QNetworkRequest request(withoutUserInfo(currentUrl));
    request.setAttribute(
        QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, true);
    request.setAttribute(
        QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    if (outgoingMetaData.value(QStringLiteral("cookies")) == QLatin1String("none")) {
        request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
        request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    }
    for (const auto &header : qAsConst(headers)) {
        request.setRawHeader(header.first, header.second);
    }
    if (isHttps(currentUrl)) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setPeerVerifyMode(QSslSocket::VerifyPeer);
        if (!settings.extraCaCertificatesFile.isEmpty()) {
            const QList<QSslCertificate> trusted
                = trustedCertificatesWith(settings.extraCaCertificatesFile);
            if (trusted.isEmpty()) {
                fail(TlsFailure,
                    parlanced("libossel", "no CA certificate could be read from %1")
                        .subs(settings.extraCaCertificatesFile)
                        .toString());
                return;
            }
            tls.setCaCertificates(trusted);
        }
        request.setSslConfiguration(tls);
    }

    authenticationAnswered = false;
    decoding = false;
    wireBytes = 0;
    received.clear();
    sslErrors.clear();
    incomingMetaData.clear();

    qCDebug(SLUICE_LOG) << method.constData() << shownUrl();
    if (const CannedResponder *canned = cannedResponder()) {
        reply = cannedReplyFor(*canned, request, method, body);
    } else {
        QNetworkAccessManager *manager
            = accessManagerFor(currentUrl, credentialsApply ? userName : QString(),
                credentialsApply ? password : QString(), settings.extraCaCertificatesFile);
        if (method == "PUT") {
            reply = manager->put(request, body);
        } else if (body.isEmpty()) {
            reply = manager->sendCustomRequest(request, method);
        } else {
            reply = manager->sendCustomRequest(request, method, body);
        }
    }
    reply->setProperty(jobProperty, QVariant::fromValue(static_cast<void *>(this)));
    // Without a bound QtNetwork reads ahead of us without limit; with one, a fast or endless
    // body waits in the socket until we have taken, and counted, what came before.
    reply->setReadBufferSize(readBufferSize);
    SimpleJob *job = q();
    q()->connect(reply, &QNetworkReply::readyRead, job, [this] { onReadyRead(); });
    q()->connect(reply, &QNetworkReply::finished, job, [this] { onFinished(); });
    q()->connect(reply, &QNetworkReply::metaDataChanged, job, [this] { touch(); });
    q()->connect(reply, &QNetworkReply::downloadProgress, job, [this] { touch(); });
    q()->connect(reply, &QNetworkReply::uploadProgress, job, [this] { touch(); });
    q()->connect(reply, &QNetworkReply::sslErrors, job, [this](const QList<QSslError> &errors) {
        for (const QSslError &error : errors) {
            sslErrors.append(error.errorString());
        }
    });
    touch();
}

void SimpleJobPrivate::touch()
{
    inactivityTimer.start(settings.inactivityTimeoutMs);
}

void SimpleJobPrivate::onAuthenticationRequired(QAuthenticator *authenticator)
{
    // One answer per request: a second challenge means the login was refused, and leaving
    // the authenticator empty ends the request with that 401 instead of looping.
    if (!credentialsApply || authenticationAnswered) {
        return;
    }
    authenticationAnswered = true;
    authenticator->setUser(userName);
    authenticator->setPassword(password);
}

void SimpleJobPrivate::onReadyRead()
{
    if (!reply) {
        return;
    }
    touch();
    if (!decoding) {
        decoding = true;
        const QByteArray encoding = reply->rawHeader("Content-Encoding");
        if (!decoder.setContentEncoding(encoding)) {
            fail(ContentDecodingFailed, shownUrl());
            return;
        }
    }
    if (decoder.isIdentity()) {
        readPlainBody();
        return;
    }
    const QByteArray chunk = reply->readAll();
    wireBytes += chunk.size();
    switch (decoder.feed(chunk, &received, settings.maxBodySize)) {
    case BodyDecoder::Ok:
        break;
    case BodyDecoder::TooLarge:
        received.clear();
        fail(BodyTooLarge, shownUrl());
        break;
    case BodyDecoder::Corrupt:
        received.clear();
        fail(ContentDecodingFailed, shownUrl());
        break;
    }
}

void SimpleJobPrivate::readPlainBody()
{
    // Read straight into the body, which is made as large as announced at the first read: a
    // chunk of its own per read, appended and grown, would copy a large body several times.
    // What a server announces is believed only so far; a larger body grows as it arrives.
    constexpr qint64 largestReservation = 64 * 1024 * 1024;
    const qint64 limit = qMin(settings.maxBodySize, BodyDecoder::largestBody);
    if (received.isEmpty() && received.capacity() == 0) {
        bool known = false;
        const qint64 announced = reply->rawHeader("Content-Length").toLongLong(&known);
        if (known && announced > 0 && announced <= limit) {
            received.reserve(int(qMin(announced, largestReservation)));
        }
    }
    const qint64 available = reply->bytesAvailable();
    if (available <= 0) {
        return;
    }
    if (received.size() + available > limit) {
        received.clear();
        fail(BodyTooLarge, shownUrl());
        return;
    }
    const int before = received.size();
    received.resize(before + int(available));
    const qint64 got = reply->read(received.data() + before, available);
    received.resize(before + int(qMax<qint64>(got, 0)));
    wireBytes += qMax<qint64>(got, 0);
}

void SimpleJobPrivate::onFinished()
{
    if (!reply) {
        return;
    }
    onReadyRead();
    if (!reply) {
        return;
    }
    const QNetworkReply::NetworkError error = reply->error();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if ((error == QNetworkReply::UnknownNetworkError
            || error == QNetworkReply::RemoteHostClosedError)
        && status <= 0 && wireBytes == 0 && !resentOnFreshConnection && !cannedResponder()) {
        // The connection died before a byte of the answer: most often a kept-alive connection
        // the server had closed without saying so (SOGo does after every answer), which
        // QtNetwork reused. RFC 7230 §6.3.1 lets a client retry an idempotent request, and
        // every method sent here is one (RFC 7231 §4.2.2); once, after a pause that lets the
        // dead connections be noticed. Canned answers have no connections to go stale.
        resentOnFreshConnection = true;
        qCDebug(SLUICE_LOG) << "connection lost before the answer, sending again" << shownUrl();
        dropReply();
        QTimer::singleShot(100, q(), [this] {
            if (!q()->isFinished()) {
                send();
            }
        });
        return;
    }

    if (!isHttpStatusError(error, status) || status <= 0) {
        switch (error) {
        case QNetworkReply::ConnectionRefusedError:
            fail(ConnectionRefused,
                currentUrl.host() + QLatin1Char(':') + QString::number(portOf(currentUrl)));
            break;
        case QNetworkReply::HostNotFoundError:
            fail(HostNotFound, currentUrl.host());
            break;
        case QNetworkReply::RemoteHostClosedError:
        case QNetworkReply::OperationCanceledError:
            fail(ConnectionLost, shownUrl());
            break;
        case QNetworkReply::TimeoutError:
            fail(InactivityTimeout, shownUrl());
            break;
        case QNetworkReply::SslHandshakeFailedError:
            fail(TlsFailure,
                sslErrors.isEmpty() ? reply->errorString() : sslErrors.join(QStringLiteral("; ")));
            break;
        case QNetworkReply::ProtocolUnknownError:
            fail(UnsupportedScheme, currentUrl.scheme());
            break;
        case QNetworkReply::ProtocolInvalidOperationError:
        case QNetworkReply::ProtocolFailure:
            fail(ProtocolError, shownUrl());
            break;
        default:
            // QtNetwork's own sentence; the URL it names never carries user info here.
            fail(WordedError, reply->errorString());
            break;
        }
        return;
    }

    // QtNetwork can report a body cut short as complete; the announced length settles it.
    bool lengthKnown = false;
    const qint64 announced = reply->rawHeader("Content-Length").toLongLong(&lengthKnown);
    const bool bodyExpected = method != "HEAD" && status >= 200 && status != 204 && status != 304;
    if (bodyExpected && lengthKnown && wireBytes < announced) {
        fail(ConnectionLost, shownUrl());
        return;
    }
    if (!decoder.isComplete()) {
        fail(ContentDecodingFailed, shownUrl());
        return;
    }
    // Without an announced length, QtNetwork may report a chunked body cut short as complete;
    // a DAV answer is XML, whose end tells whether it all arrived.
    if (checkXmlEnd && !lengthKnown && status >= 200 && status < 300 && looksLikeXml(received)
        && !xmlDocumentLooksComplete(received)) {
        fail(ConnectionLost, shownUrl());
        return;
    }
    if (redirectionEnabled && followRedirect(status)) {
        return;
    }
    finishWithAnswer(status);
}

bool SimpleJobPrivate::followRedirect(int status)
{
    const bool redirect = status == 301 || status == 302 || status == 307 || status == 308
        || (status == 303 && method == "GET");
    if (!redirect) {
        return false;
    }
    const QByteArray location = reply->rawHeader("Location").trimmed();
    QUrl target;
    if (!location.isEmpty()) {
        target = withoutUserInfo(currentUrl).resolved(QUrl(QString::fromUtf8(location)));
    }
    if (!target.isValid() || target.host().isEmpty()) {
        fail(BadRedirect, shownUrl());
        return true;
    }
    if (!isHttpScheme(target)) {
        fail(BadRedirect, shownUrl());
        return true;
    }
    if (isHttps(currentUrl) && !isHttps(target)) {
        fail(InsecureRedirect, shownUrl());
        return true;
    }
    const QUrl bare = withoutUserInfo(target);
    if (++redirectCount > settings.maxRedirects || visited.contains(bare)) {
        fail(TooManyRedirects, withoutUserInfo(originalUrl).toDisplayString());
        return true;
    }
    visited.insert(bare);
    // Credentials follow a redirect only while it stays on the origin they were given for.
    credentialsApply = credentialsApply && sameOrigin(target, originalUrl);
    currentUrl = bare;
    if (credentialsApply) {
        currentUrl.setUserName(userName);
        currentUrl.setPassword(password);
    }
    qCDebug(SLUICE_LOG) << "redirected with" << status << "to" << shownUrl();
    dropReply();
    send();
    return true;
}

void SimpleJobPrivate::finishWithAnswer(int status)
{
    SimpleJob *job = q();
    incomingMetaData.insert(QStringLiteral("responsecode"), QString::number(status));
    const QString contentType = reply->header(QNetworkRequest::ContentTypeHeader).toString();
    incomingMetaData.insert(
        QStringLiteral("content-type"), contentType.section(QLatin1Char(';'), 0, 0).trimmed());
    if (outgoingMetaData.value(QStringLiteral("PropagateHttpHeader")) == QLatin1String("true")) {
        QStringList lines;
        const auto pairs = reply->rawHeaderPairs();
        for (const auto &pair : pairs) {
            // QtNetwork joins repeated Set-Cookie headers with line breaks; keep one per line.
            const QList<QByteArray> values = pair.second.split('\n');
            for (const QByteArray &value : values) {
                lines.append(
                    QString::fromUtf8(pair.first) + QLatin1String(": ") + QString::fromUtf8(value));
            }
        }
        incomingMetaData.insert(QStringLiteral("HTTP-Headers"), lines.join(QLatin1Char('\n')));
    }
    if (statusIsError && status >= 400) {
        job->setError(errorForStatus(status));
        job->setErrorText(shownUrl());
    } else if (statusIsError && status == 204 && method == "GET") {
        job->setError(NoContent);
        job->setErrorText(shownUrl());
    }
    dropReply();
    deadlineTimer.stop();
    job->emitResult();
}

void SimpleJobPrivate::fail(int code, const QString &text)
{
    SimpleJob *job = q();
    if (job->isFinished()) {
        return;
    }
    qCDebug(SLUICE_LOG) << method.constData() << shownUrl() << "failed with" << code;
    dropReply();
    deadlineTimer.stop();
    // What arrived of a failed answer is not handed out: it may be cut anywhere.
    received.clear();
    incomingMetaData.remove(QStringLiteral("responsecode"));
    job->setError(code);
    job->setErrorText(text);
    job->emitResult();
}

void SimpleJobPrivate::dropReply()
{
    inactivityTimer.stop();
    if (reply.isNull()) {
        return;
    }
    QNetworkReply *old = reply;
    reply = nullptr;
    QObject::disconnect(old, nullptr, q_ptr, nullptr);
    old->setProperty(jobProperty, QVariant());
    if (old->isRunning()) {
        old->abort();
    }
    old->deleteLater();
}

SimpleJob::SimpleJob(const QUrl &url, const QByteArray &method, const QByteArray &body,
    const QList<QPair<QByteArray, QByteArray>> &extraHeaders, bool statusIsError, bool acceptGzip,
    QObject *parent)
    // Requests whose every status is an answer are the DAV ones, and their answers are XML.
    : Job(new SimpleJobPrivate(
              url, method, body, extraHeaders, statusIsError, acceptGzip, !statusIsError),
        parent)
{
    // Jobs start themselves once control returns to the event loop.
    QTimer::singleShot(0, this, [this] { start(); });
}

SimpleJob::~SimpleJob()
{
    Q_D(SimpleJob);
    d->dropReply();
}

void SimpleJob::start()
{
    Q_D(SimpleJob);
    if (d->started || isFinished()) {
        return;
    }
    d->started = true;
    d->start();
}

QUrl SimpleJob::url() const
{
    Q_D(const SimpleJob);
    return d->currentUrl;
}

QByteArray SimpleJob::method() const
{
    Q_D(const SimpleJob);
    return d->method;
}

void SimpleJob::setRedirectionHandlingEnabled(bool enabled)
{
    Q_D(SimpleJob);
    d->redirectionEnabled = enabled;
}

bool SimpleJob::isRedirectionHandlingEnabled() const
{
    Q_D(const SimpleJob);
    return d->redirectionEnabled;
}

void SimpleJob::setTransportSettings(const TransportSettings &settings)
{
    Q_D(SimpleJob);
    d->settings = settings;
}

TransportSettings SimpleJob::transportSettings() const
{
    Q_D(const SimpleJob);
    return d->settings;
}

bool SimpleJob::doKill()
{
    Q_D(SimpleJob);
    d->dropReply();
    d->deadlineTimer.stop();
    return true;
}

QByteArray SimpleJob::receivedData() const
{
    Q_D(const SimpleJob);
    return d->received;
}

} // namespace Sluice
