#ifndef OSSEL_SLUICE_SIMPLEJOB_P_H
#define OSSEL_SLUICE_SIMPLEJOB_P_H

#include "bodydecoder.h"
#include "curlmulti.h"
#include "headercheck.h"
#include "simplejob.h"
#include "sluicejob_p.h"
#include "tlstrust.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSet>
#include <QTimer>

#include <atomic>

namespace Sluice {

// What requestsSent() tells; every transfer put on the wire counts once.
extern std::atomic<quint64> sentRequests;
// What bytesReceived() tells; counted where libcurl hands over what came off the connection.
extern std::atomic<quint64> receivedBytes;

class SimpleJobPrivate : public JobPrivate, public CurlTransfer
{
public:
    SimpleJobPrivate(const QUrl &url, const QByteArray &method, const QByteArray &body,
        const HeaderList &defaultHeaders, bool statusIsError, bool acceptGzip, bool checkXmlEnd);
    ~SimpleJobPrivate() override;

    SimpleJob *q() const { return static_cast<SimpleJob *>(q_ptr); }

    void start();
    void send();
    void sendCanned();
    void transferDone(CURLcode code) override;
    void answerComplete();
    bool answerChallenge();
    void answerBearerRefusal();
    bool preparePinnedTrust();
    bool setTlsOptions();
    void failForTlsAlert();
    void forgetToken();
    QString hostAndPort() const;
    bool followRedirect(int status);
    void finishWithAnswer(int status);
    void fail(int code, const QString &text);
    void failForCurl(CURLcode code);
    void dropTransfer();
    void touch();
    QString shownUrl() const;
    /** Whether the method may be sent again when its connection died before the answer. */
    bool idempotent() const;
    QByteArray responseHeader(const QByteArray &name) const;

    // What libcurl hands over while the answer arrives; each returns false to stop the transfer.
    bool takeHeaderLine(const char *data, size_t size);
    void headersComplete();
    bool takeBody(const char *data, size_t size);
    bool deliverBody(const char *data, size_t size);
    // Ends the request for a body the decoder refused; true when it took the bytes.
    bool decoded(BodyDecoder::Status status);
    void abortWith(int code);

    static size_t onHeader(char *data, size_t size, size_t count, void *self);
    static size_t onWrite(char *data, size_t size, size_t count, void *self);
    static int onRequestSent(
        void *self, char *address, char *localAddress, int port, int localPort);
    static int onProgress(
        void *self, curl_off_t downTotal, curl_off_t downNow, curl_off_t upTotal, curl_off_t upNow);

    const QUrl originalUrl;
    QUrl currentUrl;
    const QByteArray method;
    const QByteArray body;
    const HeaderList defaultHeaders;
    const bool statusIsError;
    const bool acceptGzip;
    const bool checkXmlEnd;
    TransportSettings settings = TransportSettings::defaults();
    bool redirectionEnabled = true;

    bool started = false;
    HeaderList headers;
    QString userName;
    QString password;
    bool credentialsApply = false;
    // The answer to a challenge, sent with the next attempt; one per request hop.
    QByteArray challengeAnswer;
    bool challengeAnswered = false;
    bool sentBasic = false;
    // Basic goes with the first attempt even to an origin known to want Digest.
    bool loginUpFront = false;
    // The scheme of the login the current attempt carries, lower case; empty without one.
    QByteArray sentLogin;
    // The bearer token source of the job, or of the origin of its URL; it follows redirects as
    // a password does.
    BearerTokenProvider jobTokenProvider;
    BearerTokenProvider tokenProvider;
    bool tokenApplies = false;
    bool wantFreshToken = false;
    bool tokenRefreshed = false;
    // The token of the current attempt, handed back to the provider with a request for a fresh
    // one; both are dropped when the request ends.
    QString sentToken;
    QString refusedToken;
    // Why the server refused the token, for the error; never the token itself.
    QString bearerRefusal;
    // What a pinned origin trusts, for the handshake of the current attempt.
    PinnedTrust pinnedTrust;
    // The client certificate the current attempt offers, if any.
    QString clientCertificateFile;
    QString clientKeyFile;
    int lostRetries = 0;
    int redirectCount = 0;
    QSet<QUrl> visited;

    CURL *easy = nullptr;
    curl_slist *requestHeaders = nullptr;
    QPointer<CurlMulti> multi;
    char curlError[CURL_ERROR_SIZE] = {};
    bool cannedPending = false;
    HeaderList sentHeaders;

    // The answer of the current attempt.
    int status = 0;
    bool statusSeen = false;
    bool headersDone = false;
    HeaderList responseHeaders;
    qint64 headerBytes = 0;
    int abortCode = 0;
    std::unique_ptr<BodyDecoder> decoder;
    qint64 wireBytes = 0;
    curl_off_t progressDown = 0;
    curl_off_t progressUp = 0;
    QByteArray received;
    // The body's bytes handed to the receiver, who then holds them in place of received.
    std::function<void(int)> beginBody;
    std::function<void(const QByteArray &)> receiveBody;
    qint64 delivered = 0;
    QByteArray decodedBlock;
    XmlEndCheck xmlEnd;
    // Traffic only notes its time; the timer, once due, looks whether there was any since. To
    // start it again on every block would walk the event loop's list of every job's timers.
    QTimer inactivityTimer;
    QElapsedTimer activityClock;
    qint64 lastActivityMs = 0;
    QTimer deadlineTimer;
};

} // namespace Sluice

#endif
