#ifndef OSSEL_TESTSUPPORT_SCRIPTEDSERVER_H
#define OSSEL_TESTSUPPORT_SCRIPTEDSERVER_H

#include <QByteArray>
#include <QList>
#include <QMetaType>
#include <QObject>
#include <QPair>
#include <QSslCertificate>
#include <QSslKey>
#include <QUrl>

#include <functional>
#include <memory>

namespace TestSupport {

/** One HTTP request as the scripted server read it off the wire. */
struct RecordedRequest
{
    int connection = 0; // serial number (1, 2, ...) of the TCP connection it came on
    QByteArray method; // "PROPFIND"
    QByteArray target; // request target as on the request line, e.g. "/cal/?x=1"
    QByteArray version; // "HTTP/1.1"
    QList<QPair<QByteArray, QByteArray>> headers; // in received order, names as received
    QByteArray body; // de-chunked if sent chunked
    bool chunked = false; // the body came with Transfer-Encoding: chunked
    // Answered by a reply with answerBeforeBody before the body it announced was read; the
    // body is then empty and stayed unread.
    bool bodyUnread = false;

    /** The first value of the header, matched case-insensitively; empty when absent. */
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;
    QList<QByteArray> headerValues(const QByteArray &name) const;
    /** The target without its query, e.g. "/cal/". */
    QByteArray path() const;
};

/**
 * What the scripted server answers to one request, including ways of answering badly. An answer
 * to HEAD is sent without its body; 1xx, 204 and 304 get no Content-Length when their body is
 * empty.
 */
struct ScriptedReply
{
    enum class Mode {
        // Status line, headers, Content-Length, body.
        Normal,
        // The body sent with Transfer-Encoding: chunked, in chunks of at most chunkSize bytes.
        Chunked,
        // Read the request, then close the connection without a byte. Qt's client sends such a
        // request once more on a new connection, so script it twice to make Qt give up.
        CloseBeforeAnswer,
        // Announce the Content-Length of the full body, send cutAfterBytes body bytes, close.
        CloseMidBody,
        // Chunked; send cutAfterBytes body bytes in chunks, close without the last chunk.
        CloseMidChunked,
        // Read the request and stay silent; the connection stays open until the server dies.
        NeverAnswer,
        // Headers (with the full Content-Length) at once, then a body byte every trickleIntervalMs;
        // with cutAfterBytes, silence after that many, the connection left open.
        Trickle,
        // Chunked: the body, then 64 KiB chunks of 'x' without end, paced by the peer's reading,
        // until the peer closes; stops by itself after 2 GiB or 120 s by dropping the connection.
        Endless,
        // The status line and the headers, then floodLines more header lines "X-Flood-N: aaa..."
        // of floodLineBytes bytes each (CRLF not counted; never shorter than the name, a colon,
        // a space and one 'a'), then the blank line and the body. The lines are made as the
        // peer reads, a few 64 KiB at a time, so neither many lines nor one huge line is ever
        // held whole; stops by itself after 120 s by dropping the connection.
        HeaderFlood,
        // The status line and the headers without the blank line that ends them, then silence;
        // the connection stays open until the peer closes it or the server dies.
        SilentInHeaders,
        // The status line and the headers, then one more header line "X-Trickle-N: t" every
        // trickleIntervalMs without end; stops by itself after 120 s by dropping the connection.
        HeaderTrickle,
        // Chunked; the first cutAfterBytes body bytes in good chunks, then framingTail as it is
        // (a chunk-size line that does not parse, chunk data without its CRLF, ...). The
        // connection then stays open, or closes with closeAfter.
        MisframedChunked,
    };
    int status = 200;
    QByteArray reason; // empty: the standard reason phrase for the status
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    Mode mode = Mode::Normal;
    int cutAfterBytes = 0;
    int trickleIntervalMs = 1000;
    bool gzip = false; // compress the body with gzip and add "Content-Encoding: gzip"
    bool closeAfter = false; // send "Connection: close" and close after the answer
    // Close after the answer without announcing it, as some servers do after a 401.
    bool closeUnannounced = false;
    // Wait this long before answering, on a timer of the connection's own: other connections
    // are read and answered meanwhile.
    int delayMs = 0;
    int chunkSize = 4096; // largest chunk in Chunked and CloseMidChunked mode
    // Leave out Content-Length and end the body by closing the connection, as HTTP/1.0 servers do.
    bool noContentLength = false;
    // End the connection with a TCP reset (RST) instead of an orderly close, in the modes that
    // close: CloseBeforeAnswer, CloseMidBody and CloseMidChunked.
    bool reset = false;
    int floodLines = 100000; // header lines added in HeaderFlood mode
    qint64 floodLineBytes = 32; // bytes of each of those lines, CRLF not counted
    QByteArray framingTail = QByteArrayLiteral("zz\r\n"); // sent after the good chunks
    // Answer as soon as the request's headers are in, without reading the body they announce,
    // then close the connection with the body left unread (the kernel then answers what else
    // arrives with RST). Taken from the queue when it heads it as the headers are in; a
    // handler sees the headers only with HandlerTiming::AfterHeaders. Without a body to skip,
    // the answer is sent as usual and the connection closed after it.
    bool answerBeforeBody = false;

    ScriptedReply &withHeader(const QByteArray &name, const QByteArray &value);
    /** The first value of a scripted header, matched case-insensitively; empty when absent. */
    QByteArray header(const QByteArray &name) const;
    bool hasHeader(const QByteArray &name) const;

    static ScriptedReply ok(const QByteArray &body = {},
        const QByteArray &contentType = QByteArrayLiteral("text/plain"));
    static ScriptedReply withStatus(int status, const QByteArray &body = {});
    /** 207 with Content-Type: application/xml; charset=utf-8. */
    static ScriptedReply multistatus(const QByteArray &xmlBody);
    static ScriptedReply redirect(int status, const QByteArray &location);
    /** 401 with WWW-Authenticate: Basic realm="...". */
    static ScriptedReply basicChallenge(const QByteArray &realm);
    /** 401 with a Digest challenge: realm, nonce, qop="auth", algorithm=MD5. */
    static ScriptedReply digestChallenge(const QByteArray &realm, const QByteArray &nonce);
    /** 200 with gzip-compressed zeros that inflate to decodedSize bytes (application/xml). */
    static ScriptedReply gzipBomb(qint64 decodedSize);

    /** The standard reason phrase of an HTTP status, "Unknown" for codes it does not know. */
    static QByteArray reasonPhrase(int status);
    /** The data in the gzip format (deflate with a gzip wrapper). */
    static QByteArray gzipCompress(const QByteArray &data);
};

/**
 * An HTTP/1.1 server on 127.0.0.1 that runs in the test's thread, records every request and
 * answers each with the next scripted reply, so that a client can be tested through its real
 * network stack, broken answers and dropped connections included.
 */
class ScriptedServer : public QObject
{
    Q_OBJECT
public:
    enum class Transport { Plain, Tls };

    explicit ScriptedServer(QObject *parent = nullptr);
    ~ScriptedServer() override;

    /** Listens on 127.0.0.1 on a port the system chooses. Tls needs setTlsIdentity() first. */
    bool listen(Transport transport = Transport::Plain);
    void setTlsIdentity(const QSslCertificate &certificate, const QSslKey &key);
    Transport transport() const;
    quint16 port() const;
    /** "http://127.0.0.1:PORT" + path (https for Tls), with user info when user is not empty. */
    QUrl url(const QString &path = QStringLiteral("/"), const QString &user = {},
        const QString &password = {}) const;

    /** Queues a reply; queued replies answer the requests in the order they arrive. */
    void enqueue(const ScriptedReply &reply);
    int pendingReplyCount() const;
    /** When a handler is asked about a request that announces a body. */
    enum class HandlerTiming {
        // Once the whole request, body included, has been read.
        AfterBody,
        // As soon as the headers are in: the request it sees has no body yet. A reply with
        // answerBeforeBody is sent at once, with the body left unread; any other is sent once
        // the body has been read, and the recorded request then has its body.
        AfterHeaders,
    };
    /** Answers when the queue is empty; without both, the answer is 500 "no scripted reply". */
    void setHandler(std::function<ScriptedReply(const RecordedRequest &)> handler,
        HandlerTiming timing = HandlerTiming::AfterBody);

    QList<RecordedRequest> requests() const;
    RecordedRequest lastRequest() const;
    /** TCP connections accepted so far; with Tls, those whose handshake completed. */
    int connectionCount() const;
    int openConnectionCount() const;
    /** Runs the event loop until count requests were recorded or the time is up. */
    bool waitForRequests(int count, int timeoutMs = 5000);
    /** Runs the event loop until no connection is open or the time is up. */
    bool waitForNoOpenConnections(int timeoutMs = 5000);
    void clearRequests();
    void closeAllConnections();

    static bool basicAuthMatches(
        const RecordedRequest &request, const QByteArray &user, const QByteArray &password);
    /**
     * Checks an "Authorization: Digest ..." header (MD5 or MD5-sess, qop=auth or no qop)
     * against user, password and realm, computing the response from the request's method and
     * the header's uri parameter.
     */
    static bool digestAuthMatches(const RecordedRequest &request, const QByteArray &user,
        const QByteArray &password, const QByteArray &realm);

Q_SIGNALS:
    void requestReceived(const TestSupport::RecordedRequest &request);

private:
    friend class ServerConnection;
    friend class ServerListener;
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace TestSupport

Q_DECLARE_METATYPE(TestSupport::RecordedRequest)
Q_DECLARE_METATYPE(TestSupport::ScriptedReply)

#endif
