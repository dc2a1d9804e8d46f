#include "simplejob.h"

#include "cannedreply.h"
#include "httpauth.h"
#include "origins.h"
#include "parlance.h"
#include "simplejob_p.h"
#include "sluice.h"

#include <QFile>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(SLUICE_LOG, "plinth.sluice", QtInfoMsg)

namespace Sluice {

namespace {

// A server may send no more header data than this, per line and in all: enough for any real
// answer, and small enough that a flood or one endless line ends the request at once.
constexpr qint64 maxHeaderLine = 64 * 1024;
constexpr qint64 maxHeaderTotal = 256 * 1024;
// A connection that dies before the first byte of an answer is tried again this often.
constexpr int lostConnectionRetries = 2;
// Larger bodies ask the server first (Expect: 100-continue), so that an early refusal, a 401
// above all, arrives before megabytes go into a connection the server is about to close.
constexpr int expectContinueAbove = 1024 * 1024;
// HTTP/2 is offered by ALPN on https only; plain http is always HTTP/1.1, without an upgrade.
constexpr bool offerHttp2 = true;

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

// The origins of this thread known to want Digest, each with its user: they get no Basic
// login up front, which they would refuse anyway.
QSet<QString> &digestOrigins()
{
    thread_local QSet<QString> origins;
    return origins;
}

QString originKey(const QUrl &url, const QString &user)
{
    return url.scheme().toLower() + QLatin1String("://") + url.host().toLower() + QLatin1Char(':')
        + QString::number(portOf(url)) + QLatin1Char(' ') + user;
}

// The URL as it goes on the wire: empty paths become "/", and dot segments and doubled slashes
// are resolved, as HTTP clients have long done here.
QByteArray wireForm(const QUrl &url, QUrl::FormattingOptions parts = QUrl::None)
{
    QUrl copy = withoutUserInfo(url);
    if (copy.path().isEmpty()) {
        copy.setPath(QStringLiteral("/"));
    }
    return copy.toEncoded(parts | QUrl::RemoveFragment | QUrl::NormalizePathSegments);
}

// The request target as it goes on the request line, which a Digest answer must name.
QByteArray requestTarget(const QUrl &url)
{
    return wireForm(url, QUrl::RemoveScheme | QUrl::RemoveAuthority);
}

// Whether libcurl's error text tells that nghttp2 refused the server's HTTP/2 frames.
bool isHttp2Violation(const char *curlText)
{
    return QByteArray(curlText).contains("nghttp2");
}

// Whether libcurl ended the transfer because the connection failed under it.
bool isConnectionLoss(CURLcode code)
{
    switch (code) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_SSL_CONNECT_ERROR:
        return true;
    default:
        return false;
    }
}

// Whether libcurl's error text tells of a TLS alert from the peer, as OpenSSL words one.
bool isTlsAlert(const char *curlText)
{
    const QByteArray text = QByteArray(curlText).toLower();
    return text.contains("ssl") && text.contains("alert");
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
    // A coarse timer may fire 5% early: 45 s before a 15-minute deadline.
    inactivityTimer.setTimerType(Qt::PreciseTimer);
    deadlineTimer.setTimerType(Qt::PreciseTimer);
}

SimpleJobPrivate::~SimpleJobPrivate()
{
    dropTransfer();
}

bool SimpleJobPrivate::idempotent() const
{
    // Not idempotent (RFC 9110 §9.2.2): a second MKCOL of a collection the first one made
    // answers 405, as if the collection had been there before.
    return method != "MKCOL" && method != "MKCALENDAR" && method != "POST";
}

QString SimpleJobPrivate::shownUrl() const
{
    return currentUrl.toDisplayString(QUrl::RemoveUserInfo);
}

QByteArray SimpleJobPrivate::responseHeader(const QByteArray &name) const
{
    const QByteArray *value = findHeader(responseHeaders, name);
    return value ? *value : QByteArray();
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
    if (!acceptEncoding || acceptEncoding->trimmed().isEmpty()) {
        // An empty value asks for no content coding (RFC 7231 §5.3.4), which "identity" says
        // in a form every server reads.
        setHeader(&headers, "Accept-Encoding",
            acceptEncoding ? "identity" : (acceptGzip ? "gzip" : "identity"));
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
    tokenProvider
        = jobTokenProvider ? jobTokenProvider : settings.originSettings(originalUrl).bearerToken;
    tokenApplies = bool(tokenProvider);
    // A server gets one login: the token given for its origin, in place of a password.
    credentialsApply = credentialsApply && !tokenApplies;
    loginUpFront = outgoingMetaData.value(QStringLiteral("LoginUpFront")) == QLatin1String("true");
    visited.insert(withoutUserInfo(originalUrl));
    q()->connect(
        &deadlineTimer, &QTimer::timeout, q(), [this] { fail(DeadlineExceeded, shownUrl()); });
    q()->connect(&inactivityTimer, &QTimer::timeout, q(), [this] {
        const qint64 quiet = activityClock.elapsed() - lastActivityMs;
        if (quiet < settings.inactivityTimeoutMs) {
            inactivityTimer.start(int(settings.inactivityTimeoutMs - quiet));
            return;
        }
        fail(InactivityTimeout, shownUrl());
    });
    deadlineTimer.start(settings.requestDeadlineMs);
    send();
}

void SimpleJobPrivate::send()
{
    status = 0;
    statusSeen = false;
    headersDone = false;
    responseHeaders.clear();
    headerBytes = 0;
    abortCode = 0;
    decoder.reset();
    wireBytes = 0;
    progressDown = 0;
    progressUp = 0;
    received.clear();
    delivered = 0;
    xmlEnd = XmlEndCheck();
    incomingMetaData.clear();
    curlError[0] = '\0';

    HeaderList sent = headers;
    sentBasic = false;
    if (tokenApplies && !findHeader(headers, "Authorization")) {
        const TokenWanted wanted = wantFreshToken ? TokenWanted::Fresh : TokenWanted::Current;
        wantFreshToken = false;
        const QString given = tokenProvider(wanted, refusedToken);
        refusedToken.clear();
        const QByteArray token = given.trimmed().toUtf8();
        if (token.isEmpty()) {
            if (wanted == TokenWanted::Fresh) {
                fail(BearerTokenRefused, bearerRefusal);
            } else {
                fail(NoBearerToken, shownUrl());
            }
            return;
        }
        if (!isBearerToken(token)) {
            fail(InvalidRequestHeader,
                parlanced("libossel", "the bearer token holds characters no token can hold")
                    .toString());
            return;
        }
        setHeader(&sent, "Authorization", "Bearer " + token);
        sentToken = given;
    } else if (credentialsApply && !findHeader(headers, "Authorization")) {
        if (!challengeAnswer.isEmpty()) {
            setHeader(&sent, "Authorization", challengeAnswer);
            challengeAnswer.clear();
        } else if (loginUpFront || !digestOrigins().contains(originKey(currentUrl, userName))) {
            // Basic up front for the origin the login was given for, as curl -u does: a
            // server that closes its connections (Radicale) then never costs a 401 round trip.
            setHeader(&sent, "Authorization", basicAuthorization(userName, password));
            sentBasic = true;
        }
    }
    const QByteArray *authorization = findHeader(sent, "Authorization");
    sentLogin
        = authorization ? authorization->trimmed().split(' ').first().toLower() : QByteArray();

    if (isHttps(currentUrl) && !preparePinnedTrust()) {
        return;
    }
    qCDebug(SLUICE_LOG) << method.constData() << shownUrl();
    touch();
    if (cannedResponder()) {
        cannedPending = true;
        sentHeaders = sent;
        QTimer::singleShot(0, q(), [this] { sendCanned(); });
        return;
    }

    easy = curl_easy_init();
    if (!easy) {
        fail(WordedError, parlanced("libossel", "The transport could not be set up.").toString());
        return;
    }
    const QByteArray target = wireForm(currentUrl);
    curl_easy_setopt(easy, CURLOPT_PRIVATE, static_cast<CurlTransfer *>(this));
    curl_easy_setopt(easy, CURLOPT_URL, target.constData());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, curlError);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Requests go straight to the server, whatever proxy the environment names: a login must
    // never travel to a host the caller did not give.
    curl_easy_setopt(easy, CURLOPT_PROXY, "");
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
        offerHttp2 && isHttps(currentUrl) ? long(CURL_HTTP_VERSION_2TLS)
                                          : long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(easy, CURLOPT_PIPEWAIT, 1L);
    if (!idempotent()) {
        // A kept-alive connection the server closed unseen would lose the request without
        // telling whether it was carried out, and such a request cannot simply go again.
        curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &SimpleJobPrivate::onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SimpleJobPrivate::onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &SimpleJobPrivate::onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, this);
    // Called for every request libcurl puts on a connection, its own resending included.
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &SimpleJobPrivate::onRequestSent);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.constData());
        if (!body.isEmpty() || method == "PUT") {
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.constData());
        }
    }

    for (const auto &header : qAsConst(sent)) {
        // libcurl drops a header given as "Name:" and sends "Name;" as one with an empty value.
        const QByteArray line = header.second.trimmed().isEmpty()
            ? QByteArray(header.first + ';')
            : QByteArray(header.first + ": " + header.second);
        requestHeaders = curl_slist_append(requestHeaders, line.constData());
    }
    if (!body.isEmpty() || method == "PUT") {
        if (!findHeader(sent, "Content-Type")) {
            // libcurl would call a body a form otherwise.
            requestHeaders = curl_slist_append(requestHeaders, "Content-Type:");
        }
        requestHeaders = curl_slist_append(
            requestHeaders, body.size() > expectContinueAbove ? "Expect: 100-continue" : "Expect:");
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, requestHeaders);

    if (isHttps(currentUrl) && !setTlsOptions()) {
        return;
    }

    multi = CurlMulti::forThisThread();
    multi->add(easy);
}

bool SimpleJobPrivate::preparePinnedTrust()
{
    pinnedTrust.digests.clear();
    pinnedTrust.extraCaCertificatesFile = settings.extraCaCertificatesFile;
    pinnedTrust.host = currentUrl.host();
    pinnedTrust.origin = TransportSettings::originKey(currentUrl);
    const QStringList fingerprints = settings.originSettings(currentUrl).trustedFingerprints;
    for (const QString &fingerprint : fingerprints) {
        QByteArray digest;
        QString problem;
        if (!parseFingerprint(fingerprint, &digest, &problem)) {
            fail(InvalidPin, problem);
            return false;
        }
        pinnedTrust.digests.append(digest);
    }
    return true;
}

bool SimpleJobPrivate::setTlsOptions()
{
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // Set beside the system's directory of CAs, which stays trusted.
    const QByteArray caFile = QFile::encodeName(settings.extraCaCertificatesFile);
    if (!caFile.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.constData());
    }
    // An origin's own client certificate wins over the default one, which every other gets.
    const OriginSettings origin = settings.originSettings(currentUrl);
    const bool own = !origin.clientCertificateFile.isEmpty();
    clientCertificateFile = own ? origin.clientCertificateFile : settings.clientCertificateFile;
    clientKeyFile = own ? origin.clientKeyFile : settings.clientKeyFile;
    const QByteArray certificate = QFile::encodeName(clientCertificateFile);
    if (!certificate.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_SSLCERT, certificate.constData());
        curl_easy_setopt(easy, CURLOPT_SSLCERTTYPE, "PEM");
    }
    const QByteArray key = QFile::encodeName(clientKeyFile);
    if (!key.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_SSLKEY, key.constData());
    }
    // Always set, empty when none was given: OpenSSL would otherwise ask for the passphrase of
    // an encrypted key on the terminal, and wait there.
    const QByteArray passphrase
        = (own ? origin.clientKeyPassphrase : settings.clientKeyPassphrase).toUtf8();
    curl_easy_setopt(easy, CURLOPT_KEYPASSWD, passphrase.constData());
    const QByteArray pins = settings.pinnedPublicKeys.join(QLatin1Char(';')).toLatin1();
    if (!pins.isEmpty()) {
        curl_easy_setopt(easy, CURLOPT_PINNEDPUBLICKEY, pins.constData());
    }
    pinnedTrust.noteCertificateRequests = clientCertificateFile.isEmpty();
    const bool contextSetUp = setTlsContextSetUp(easy, &pinnedTrust);
    if (!pinnedTrust.digests.isEmpty()) {
        if (!contextSetUp) {
            fail(TlsFailure,
                parlanced("libossel", "the TLS library in use cannot check pinned certificates")
                    .toString());
            return false;
        }
        setPinnedTrust(easy, origin.pinnedCertificateMustNameHost);
    }
    return true;
}

QString SimpleJobPrivate::hostAndPort() const
{
    return currentUrl.host() + QLatin1Char(':') + QString::number(portOf(currentUrl));
}

// OpenSSL names the alert a server sent; which one tells why it refused the client.
void SimpleJobPrivate::failForTlsAlert()
{
    const QString curlText = QString::fromUtf8(curlError).trimmed();
    const QString text = curlText.toLower();
    const bool offered = !clientCertificateFile.isEmpty();
    if (text.contains(QLatin1String("certificate required"))
        || (!offered && text.contains(QLatin1String("handshake failure")))) {
        fail(offered ? ClientCertificateRefused : ClientCertificateRequired, hostAndPort());
        return;
    }
    static const char *const refusals[] = {"unknown ca", "bad certificate", "certificate unknown",
        "unsupported certificate", "certificate revoked", "certificate expired", "decrypt error",
        "access denied", "handshake failure"};
    if (offered) {
        for (const char *refusal : refusals) {
            if (text.contains(QLatin1String(refusal))) {
                fail(ClientCertificateRefused, hostAndPort());
                return;
            }
        }
    }
    fail(TlsFailure, curlText.isEmpty() ? shownUrl() : curlText);
}

void SimpleJobPrivate::sendCanned()
{
    if (!cannedPending || q()->isFinished()) {
        return;
    }
    cannedPending = false;
    const CannedResponder *responder = cannedResponder();
    if (!responder) {
        fail(ConnectionLost, shownUrl());
        return;
    }
    const CannedAnswer answer
        = (*responder)(CannedRequest {method, withoutUserInfo(currentUrl), sentHeaders, body});
    if (answer.status <= 0 || answer.status > 999) {
        fail(ConnectionLost, shownUrl());
        return;
    }
    const QByteArray statusLine = "HTTP/1.1 " + QByteArray::number(answer.status) + " Canned\r\n";
    bool going = takeHeaderLine(statusLine.constData(), size_t(statusLine.size()));
    for (const auto &header : answer.headers) {
        const QByteArray line = header.first + ": " + header.second + "\r\n";
        going = going && takeHeaderLine(line.constData(), size_t(line.size()));
    }
    going = going && takeHeaderLine("\r\n", 2);
    going = going && takeBody(answer.body.constData(), size_t(answer.body.size()));
    transferDone(going ? CURLE_OK : CURLE_WRITE_ERROR);
}

size_t SimpleJobPrivate::onHeader(char *data, size_t size, size_t count, void *self)
{
    const size_t bytes = size * count;
    receivedBytes.fetch_add(bytes, std::memory_order_relaxed);
    return static_cast<SimpleJobPrivate *>(self)->takeHeaderLine(data, bytes) ? bytes : 0;
}

int SimpleJobPrivate::onRequestSent(void *, char *, char *, int, int)
{
    sentRequests.fetch_add(1, std::memory_order_relaxed);
    return CURL_PREREQFUNC_OK;
}

size_t SimpleJobPrivate::onWrite(char *data, size_t size, size_t count, void *self)
{
    const size_t bytes = size * count;
    receivedBytes.fetch_add(bytes, std::memory_order_relaxed);
    return static_cast<SimpleJobPrivate *>(self)->takeBody(data, bytes) ? bytes : 0;
}

int SimpleJobPrivate::onProgress(
    void *self, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow)
{
    // libcurl calls this also while nothing moves; only a change counts as traffic.
    auto *d = static_cast<SimpleJobPrivate *>(self);
    if (downNow != d->progressDown || upNow != d->progressUp) {
        d->progressDown = downNow;
        d->progressUp = upNow;
        d->touch();
    }
    return 0;
}

void SimpleJobPrivate::abortWith(int code)
{
    if (!abortCode) {
        abortCode = code;
    }
}

bool SimpleJobPrivate::takeHeaderLine(const char *data, size_t size)
{
    touch();
    headerBytes += qint64(size);
    if (qint64(size) > maxHeaderLine || headerBytes > maxHeaderTotal) {
        abortWith(HeaderTooLarge);
        return false;
    }
    QByteArray line(data, int(size));
    while (line.endsWith('\n') || line.endsWith('\r')) {
        line.chop(1);
    }
    if (headersDone) {
        // Trailers of a chunked body, which nothing here reads; not even a status line there
        // can change the answer.
        return true;
    }
    if (line.startsWith("HTTP/")) {
        // Every answer of the exchange (a 100 Continue, then the real one) starts anew.
        const QList<QByteArray> parts = line.split(' ');
        bool ok = false;
        status = parts.size() > 1 ? parts.at(1).toInt(&ok) : 0;
        if (!ok || status < 100 || status > 999) {
            abortWith(ProtocolError);
            return false;
        }
        statusSeen = true;
        if (pinnedTrust.noteCertificateRequests) {
            // Answered without a certificate: one it asked for was not required.
            forgetClientCertificateRequest(pinnedTrust.origin);
        }
        headersDone = false;
        responseHeaders.clear();
        return true;
    }
    if (!statusSeen) {
        return true;
    }
    if (line.isEmpty()) {
        if (status >= 200) {
            headersComplete();
        }
        return abortCode == 0;
    }
    if ((line.at(0) == ' ' || line.at(0) == '\t') && !responseHeaders.isEmpty()) {
        // An obsolete folded line continues the header before it.
        responseHeaders.last().second += ' ' + line.trimmed();
        return true;
    }
    const int colon = line.indexOf(':');
    if (colon <= 0) {
        abortWith(ProtocolError);
        return false;
    }
    responseHeaders.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    return true;
}

void SimpleJobPrivate::headersComplete()
{
    headersDone = true;
    decoder = std::make_unique<BodyDecoder>();
    if (!decoder->setContentEncoding(responseHeader("Content-Encoding"))) {
        abortWith(ContentDecodingFailed);
        return;
    }
    if (receiveBody) {
        beginBody(status);
        return;
    }
    if (decoder->isIdentity()) {
        // The body is made as large as announced at once, so that it is not copied as it
        // grows; what a server announces is believed only so far.
        constexpr qint64 largestReservation = 64 * 1024 * 1024;
        const qint64 limit = qMin(settings.maxBodySize, BodyDecoder::largestBody);
        bool known = false;
        const qint64 announced = responseHeader("Content-Length").toLongLong(&known);
        if (known && announced > 0 && announced <= limit) {
            received.reserve(int(qMin(announced, largestReservation)));
        }
    }
}

bool SimpleJobPrivate::takeBody(const char *data, size_t size)
{
    touch();
    if (!headersDone || !decoder) {
        abortWith(ProtocolError);
        return false;
    }
    wireBytes += qint64(size);
    if (receiveBody) {
        return deliverBody(data, size);
    }
    if (decoder->isIdentity()) {
        const qint64 limit = qMin(settings.maxBodySize, BodyDecoder::largestBody);
        if (received.size() + qint64(size) > limit) {
            abortWith(BodyTooLarge);
            return false;
        }
        received.append(data, int(size));
        if (checkXmlEnd) {
            xmlEnd.feed(data, int(size));
        }
        return true;
    }
    const int before = received.size();
    if (!decoded(decoder->feed(
            QByteArray::fromRawData(data, int(size)), &received, settings.maxBodySize))) {
        return false;
    }
    if (checkXmlEnd) {
        xmlEnd.feed(received.constData() + before, received.size() - before);
    }
    return true;
}

bool SimpleJobPrivate::decoded(BodyDecoder::Status status)
{
    switch (status) {
    case BodyDecoder::Ok:
        return true;
    case BodyDecoder::TooLarge:
        abortWith(BodyTooLarge);
        return false;
    case BodyDecoder::Corrupt:
        abortWith(ContentDecodingFailed);
        return false;
    }
    return false;
}

// The same limits as for a body kept whole, counted over the blocks handed on.
bool SimpleJobPrivate::deliverBody(const char *data, size_t size)
{
    const qint64 limit = qMin(settings.maxBodySize, BodyDecoder::largestBody);
    if (decoder->isIdentity()) {
        if (delivered + qint64(size) > limit) {
            abortWith(BodyTooLarge);
            return false;
        }
        decodedBlock = QByteArray(data, int(size));
    } else {
        decodedBlock.clear();
        if (!decoded(decoder->feed(
                QByteArray::fromRawData(data, int(size)), &decodedBlock, limit - delivered))) {
            return false;
        }
    }
    delivered += decodedBlock.size();
    if (checkXmlEnd) {
        xmlEnd.feed(decodedBlock.constData(), decodedBlock.size());
    }
    if (!decodedBlock.isEmpty()) {
        receiveBody(decodedBlock);
    }
    decodedBlock.clear();
    return true;
}

void SimpleJobPrivate::touch()
{
    if (!activityClock.isValid()) {
        activityClock.start();
    }
    lastActivityMs = activityClock.elapsed();
    if (!inactivityTimer.isActive()) {
        inactivityTimer.start(settings.inactivityTimeoutMs);
    }
}

void SimpleJobPrivate::transferDone(CURLcode code)
{
    // The error text stays in its buffer after the handle is gone.
    dropTransfer();
    if (abortCode) {
        fail(abortCode, shownUrl());
        return;
    }
    if (code == CURLE_OK) {
        answerComplete();
        return;
    }
    if (code == CURLE_RECV_ERROR && isHttp2Violation(curlError)) {
        // nghttp2 refused what the server sent (a header flood, endless CONTINUATION frames):
        // a broken answer, which sending again would only repeat.
        fail(ProtocolError, shownUrl());
        return;
    }
    if ((code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR || code == CURLE_SSL_CONNECT_ERROR)
        && isTlsAlert(curlError)) {
        // Under TLS 1.3 a server refuses a client certificate (or the lack of one) only after
        // the handshake, with an alert that arrives in place of the answer; under TLS 1.2
        // during the handshake.
        failForTlsAlert();
        return;
    }
    const bool lostBeforeAnswer = !statusSeen && wireBytes == 0
        && (code == CURLE_GOT_NOTHING || code == CURLE_SEND_ERROR || code == CURLE_RECV_ERROR);
    if (lostBeforeAnswer && idempotent() && lostRetries < lostConnectionRetries) {
        // The connection died before a byte of the answer: most often a kept-alive connection
        // the server had closed without saying so (SOGo does after every answer). RFC 9112
        // §9.3.1 lets a client retry an idempotent request (RFC 9110 §9.2.2); after a pause
        // that lets the dead connections be noticed.
        ++lostRetries;
        qCDebug(SLUICE_LOG) << "connection lost before the answer, sending again" << shownUrl();
        QTimer::singleShot(100, q(), [this] {
            if (!q()->isFinished()) {
                send();
            }
        });
        return;
    }
    failForCurl(code);
}

void SimpleJobPrivate::failForCurl(CURLcode code)
{
    qCDebug(SLUICE_LOG) << "libcurl ended the transfer with" << int(code) << curlError;
    const QString curlText = QString::fromUtf8(curlError).trimmed();
    if (!statusSeen && isHttps(currentUrl) && pinnedTrust.noteCertificateRequests
        && isConnectionLoss(code) && askedForClientCertificate(pinnedTrust.origin)) {
        // Under TLS 1.3 the server's alert comes after the handshake; a request multiplexed on
        // the same connection may see only the connection closing under it.
        fail(ClientCertificateRequired, hostAndPort());
        return;
    }
    if (curlText.contains(QLatin1String("chunked"), Qt::CaseInsensitive)) {
        // libcurl words every broken chunk framing so, a chunk size or a trailer line alike,
        // under more than one error code.
        fail(BadFraming, shownUrl());
        return;
    }
    switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
        fail(HostNotFound, currentUrl.host());
        break;
    case CURLE_COULDNT_CONNECT:
        fail(ConnectionRefused,
            currentUrl.host() + QLatin1Char(':') + QString::number(portOf(currentUrl)));
        break;
    case CURLE_OPERATION_TIMEDOUT:
        fail(InactivityTimeout, shownUrl());
        break;
    case CURLE_SSL_CACERT_BADFILE:
        fail(TlsFailure,
            parlanced("libossel", "no CA certificate could be read from %1")
                .subs(settings.extraCaCertificatesFile)
                .toString());
        break;
    case CURLE_SSL_CERTPROBLEM:
        fail(ClientCertificateUnusable,
            parlanced("libossel",
                "the certificate %1 or its key %2 could not be read, or the key's passphrase "
                "is wrong")
                .subs(clientCertificateFile)
                .subs(clientKeyFile.isEmpty() ? clientCertificateFile : clientKeyFile)
                .toString());
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
        if (!pinnedTrust.digests.isEmpty()
            && curlText.contains(QLatin1String("certificate problem"), Qt::CaseInsensitive)) {
            fail(TlsFailure,
                parlanced("libossel",
                    "the certificate of %1 is neither pinned nor signed by a trusted CA")
                    .subs(hostAndPort())
                    .toString());
            break;
        }
        fail(TlsFailure, curlText.isEmpty() ? shownUrl() : curlText);
        break;
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED:
        fail(TlsFailure, curlText.isEmpty() ? shownUrl() : curlText);
        break;
    case CURLE_OUT_OF_MEMORY:
        // libcurl refuses a header line it cannot hold (100 KiB) this way, before the line
        // reaches the limits above.
        fail(headersDone ? WordedError : HeaderTooLarge,
            headersDone ? QString::fromLatin1(curl_easy_strerror(code)) : shownUrl());
        break;
    case CURLE_RECV_ERROR:
        fail(ConnectionLost, shownUrl());
        break;
    case CURLE_BAD_CONTENT_ENCODING:
        fail(ContentDecodingFailed, shownUrl());
        break;
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
        fail(ConnectionLost, shownUrl());
        break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_HTTP_RETURNED_ERROR:
        fail(ProtocolError, shownUrl());
        break;
    default:
        // libcurl's own sentence; the URL never carries user info here.
        fail(WordedError,
            curlText.isEmpty() ? QString::fromLatin1(curl_easy_strerror(code)) : curlText);
        break;
    }
}

void SimpleJobPrivate::answerComplete()
{
    // Only a token of the provider is renewed; an Authorization line the caller wrote itself
    // gets its 401 as any other answer.
    if (status == 401 && tokenApplies && sentLogin == "bearer") {
        answerBearerRefusal();
        return;
    }
    if (status == 401 && answerChallenge()) {
        return;
    }
    // libcurl checks the announced length itself; a canned answer is checked here alike.
    bool lengthKnown = false;
    const qint64 announced = responseHeader("Content-Length").toLongLong(&lengthKnown);
    const bool bodyExpected = method != "HEAD" && status >= 200 && status != 204 && status != 304;
    if (bodyExpected && lengthKnown && wireBytes < announced) {
        fail(ConnectionLost, shownUrl());
        return;
    }
    if (decoder && !decoder->isComplete()) {
        fail(ContentDecodingFailed, shownUrl());
        return;
    }
    // A body ended by closing the connection can be cut anywhere; a DAV answer is XML, whose
    // end tells whether it all arrived.
    if (checkXmlEnd && !lengthKnown && status >= 200 && status < 300 && xmlEnd.looksLikeXml()
        && !xmlEnd.looksComplete()) {
        fail(ConnectionLost, shownUrl());
        return;
    }
    if (redirectionEnabled && followRedirect(status)) {
        return;
    }
    finishWithAnswer(status);
}

bool SimpleJobPrivate::answerChallenge()
{
    // One answer per request hop, whatever realm or scheme the server names next: a second
    // challenge means the login was refused.
    if (!credentialsApply || challengeAnswered) {
        return false;
    }
    QList<QByteArray> values;
    for (const auto &header : qAsConst(responseHeaders)) {
        if (header.first.compare("WWW-Authenticate", Qt::CaseInsensitive) == 0) {
            values.append(header.second);
        }
    }
    const QList<AuthChallenge> challenges = parseChallenges(values);
    QByteArray answer
        = digestAuthorization(challenges, userName, password, method, requestTarget(currentUrl));
    if (!answer.isEmpty()) {
        digestOrigins().insert(originKey(currentUrl, userName));
    } else if (!sentBasic) {
        for (const AuthChallenge &challenge : challenges) {
            if (challenge.scheme == "basic") {
                answer = basicAuthorization(userName, password);
                digestOrigins().remove(originKey(currentUrl, userName));
                break;
            }
        }
    }
    if (answer.isEmpty()) {
        return false;
    }
    challengeAnswered = true;
    challengeAnswer = answer;
    qCDebug(SLUICE_LOG) << "answering the login challenge" << shownUrl();
    send();
    return true;
}

void SimpleJobPrivate::answerBearerRefusal()
{
    QList<QByteArray> values;
    for (const auto &header : qAsConst(responseHeaders)) {
        if (header.first.compare("WWW-Authenticate", Qt::CaseInsensitive) == 0) {
            values.append(header.second);
        }
    }
    const QList<AuthChallenge> challenges = parseChallenges(values);
    const AuthChallenge *bearer = nullptr;
    for (const AuthChallenge &challenge : challenges) {
        if (challenge.scheme == "bearer") {
            bearer = &challenge;
            break;
        }
    }
    const QString reason = bearer ? bearerChallengeReason(*bearer) : QString();
    bearerRefusal = reason.isEmpty() ? shownUrl()
                                     : shownUrl() + QLatin1String(" (") + reason + QLatin1Char(')');
    const QByteArray error = bearer ? bearer->params.value("error") : QByteArray();
    // An expired token is renewed once; a second refusal, or one for another reason (a scope
    // the token lacks, a malformed request), would only be repeated.
    if (bearer && (error.isEmpty() || error == "invalid_token") && !tokenRefreshed) {
        tokenRefreshed = true;
        wantFreshToken = true;
        refusedToken = sentToken;
        qCDebug(SLUICE_LOG) << "bearer token refused, asking for a fresh one" << shownUrl();
        send();
        return;
    }
    fail(BearerTokenRefused, bearerRefusal);
}

bool SimpleJobPrivate::followRedirect(int status)
{
    const bool redirect = status == 301 || status == 302 || status == 307 || status == 308
        || (status == 303 && method == "GET");
    if (!redirect) {
        return false;
    }
    const QByteArray location = responseHeader("Location");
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
    if (leavesTls(currentUrl, target)) {
        fail(InsecureRedirect, shownUrl());
        return true;
    }
    const QUrl bare = withoutUserInfo(target);
    if (++redirectCount > settings.maxRedirects || visited.contains(bare)) {
        fail(TooManyRedirects, withoutUserInfo(originalUrl).toDisplayString());
        return true;
    }
    visited.insert(bare);
    credentialsApply = credentialsApply && credentialsMayFollow(originalUrl, target);
    tokenApplies = tokenApplies && credentialsMayFollow(originalUrl, target);
    currentUrl = bare;
    if (credentialsApply) {
        currentUrl.setUserName(userName);
        currentUrl.setPassword(password);
    }
    challengeAnswered = false;
    challengeAnswer.clear();
    qCDebug(SLUICE_LOG) << "redirected with" << status << "to" << shownUrl();
    send();
    return true;
}

void SimpleJobPrivate::finishWithAnswer(int status)
{
    SimpleJob *job = q();
    forgetToken();
    incomingMetaData.insert(QStringLiteral("responsecode"), QString::number(status));
    if (!sentLogin.isEmpty()) {
        incomingMetaData.insert(QStringLiteral("login-sent"), QString::fromLatin1(sentLogin));
    }
    const QString contentType = QString::fromUtf8(responseHeader("Content-Type"));
    incomingMetaData.insert(
        QStringLiteral("content-type"), contentType.section(QLatin1Char(';'), 0, 0).trimmed());
    if (outgoingMetaData.value(QStringLiteral("PropagateHttpHeader")) == QLatin1String("true")) {
        QStringList lines;
        lines.reserve(responseHeaders.size());
        for (const auto &header : qAsConst(responseHeaders)) {
            lines.append(QString::fromUtf8(header.first) + QLatin1String(": ")
                + QString::fromUtf8(header.second));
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
    dropTransfer();
    deadlineTimer.stop();
    job->emitResult();
}

void SimpleJobPrivate::fail(int code, const QString &text)
{
    SimpleJob *job = q();
    if (job->isFinished()) {
        return;
    }
    forgetToken();
    qCDebug(SLUICE_LOG) << method.constData() << shownUrl() << "failed with" << code;
    dropTransfer();
    deadlineTimer.stop();
    // What arrived of a failed answer is not handed out: it may be cut anywhere.
    received.clear();
    incomingMetaData.remove(QStringLiteral("responsecode"));
    job->setError(code);
    job->setErrorText(text);
    job->emitResult();
}

void SimpleJobPrivate::forgetToken()
{
    sentToken.clear();
    refusedToken.clear();
    sentHeaders.clear();
}

void SimpleJobPrivate::dropTransfer()
{
    inactivityTimer.stop();
    cannedPending = false;
    if (easy) {
        if (multi) {
            multi->remove(easy);
        }
        curl_easy_cleanup(easy);
        easy = nullptr;
    }
    multi = nullptr;
    if (requestHeaders) {
        curl_slist_free_all(requestHeaders);
        requestHeaders = nullptr;
    }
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
    d->dropTransfer();
}

void SimpleJob::doStart()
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

void SimpleJob::setBearerTokenProvider(const BearerTokenProvider &provider)
{
    Q_D(SimpleJob);
    d->jobTokenProvider = provider;
}

bool SimpleJob::doKill()
{
    Q_D(SimpleJob);
    d->dropTransfer();
    d->deadlineTimer.stop();
    return true;
}

void SimpleJob::setBodyReceiver(
    std::function<void(int)> begin, std::function<void(const QByteArray &)> receive)
{
    Q_D(SimpleJob);
    d->beginBody = std::move(begin);
    d->receiveBody = std::move(receive);
}

QByteArray SimpleJob::receivedData() const
{
    Q_D(const SimpleJob);
    return d->received;
}

} // namespace Sluice
