/*
 * Runs an HTTP server on the loopback address inside the test's event loop, records requests and
 * answers them from a script, broken answers included. The listener hands each socket to a
 * ServerConnection, whose parser fills one RecordedRequest at a time; requestDone() stores it,
 * picks a reply and lines it up, and answer() writes it in the way its mode says. Connections
 * share the server's Private state, so one reply queue serves them all. Slots and handlers may
 * close or destroy things, so guarded pointers are tested again after such calls. For TLS,
 * setTlsIdentity() has to come before listen().
 */
#include "scriptedserver.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QMap>
#include <QPointer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QtDebug>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <zlib.h>

namespace TestSupport {

namespace {

// Limit for the request line, headers and trailers of one request added together. A single
// chunk-size line is held to it as well.
constexpr qint64 maxHeaderBytes = 1024 * 1024;
// Limit for the body of one request, whether a Content-Length announces it or chunks add up to it.
constexpr qint64 maxBodyBytes = 256LL * 1024 * 1024;
constexpr int endlessChunkBytes = 64 * 1024;
// An endless answer is cut off after 2 GiB of payload or two minutes, whichever comes first. The
// time limit also ends header floods and header trickles.
constexpr qint64 endlessMaxBytes = 2LL * 1024 * 1024 * 1024;
constexpr int endlessMaxMs = 120 * 1000;
// Keeping only a few chunks queued makes the endless answer go at the pace the peer reads.
constexpr qint64 endlessBacklogBytes = 4 * endlessChunkBytes;
// What a connection keeps of a body it was told to leave unread: Qt then stops taking it from
// the kernel, and closing the socket with it there makes the kernel reset the connection.
constexpr qint64 unreadBufferBytes = 1;

bool sameName(const QByteArray &a, const QByteArray &b)
{
    return a.compare(b, Qt::CaseInsensitive) == 0;
}

// The first match wins. A missing header and one with an empty value both give an empty array;
// containsName() tells them apart.
QByteArray firstValue(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (sameName(header.first, name)) {
            return header.second;
        }
    }
    return {};
}

bool containsName(const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &name)
{
    for (const auto &header : headers) {
        if (sameName(header.first, name)) {
            return true;
        }
    }
    return false;
}

// The comma-separated tokens of every header of that name, lower-cased, so "Connection: Close"
// and "Transfer-Encoding: gzip, chunked" are read the way a server must read them.
QList<QByteArray> headerTokens(const RecordedRequest &request, const QByteArray &name)
{
    QList<QByteArray> result;
    const QList<QByteArray> values = request.headerValues(name);
    for (const QByteArray &value : values) {
        const QList<QByteArray> parts = value.split(',');
        for (const QByteArray &part : parts) {
            const QByteArray token = part.trimmed().toLower();
            if (!token.isEmpty()) {
                result.append(token);
            }
        }
    }
    return result;
}

// Frames data as one chunk: 26 bytes become "1a", a line break, the data and another line break.
// Empty data would come out as the zero chunk that ends a body, so callers pass at least one byte.
QByteArray chunkOf(const QByteArray &data)
{
    return QByteArray::number(data.size(), 16) + "\r\n" + data + "\r\n";
}

QByteArray md5Hex(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
}

// Reads the key=value list of an Authorization header, quoted values unescaped.
QMap<QByteArray, QByteArray> authParams(const QByteArray &text)
{
    QMap<QByteArray, QByteArray> params;
    int pos = 0;
    const int size = text.size();
    while (pos < size) {
        while (pos < size && (text.at(pos) == ' ' || text.at(pos) == ',' || text.at(pos) == '\t')) {
            ++pos;
        }
        const int equals = text.indexOf('=', pos);
        // No further key=value pair follows; what is left of the text is dropped.
        if (equals < 0) {
            break;
        }
        const QByteArray key = text.mid(pos, equals - pos).trimmed().toLower();
        pos = equals + 1;
        while (pos < size && text.at(pos) == ' ') {
            ++pos;
        }
        QByteArray value;
        if (pos < size && text.at(pos) == '"') {
            ++pos;
            while (pos < size && text.at(pos) != '"') {
                // The backslash is skipped and the character after it taken as it is, so an
                // escaped quote does not end the value.
                if (text.at(pos) == '\\' && pos + 1 < size) {
                    ++pos;
                }
                value.append(text.at(pos));
                ++pos;
            }
            // Steps over the closing quote. When the quote is missing, this puts pos past the end,
            // which stops the outer loop.
            ++pos;
        } else {
            const int comma = text.indexOf(',', pos);
            const int end = comma < 0 ? size : comma;
            value = text.mid(pos, end - pos).trimmed();
            pos = end;
        }
        // A key that comes twice keeps its last value.
        params.insert(key, value);
    }
    return params;
}

// Raw deflate without a wrapper, so that a compressed stretch can be copied; the gzip frame
// around it is written by gzipFrame().
class Deflater
{
public:
    Deflater()
    {
        // Negative window bits ask zlib for raw deflate data with a 32 KiB window, without a
        // header or checksum of its own.
        m_initialised
            = deflateInit2(&m_stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY)
            == Z_OK;
        m_ok = m_initialised;
    }
    ~Deflater()
    {
        // Hangs on the initialisation and not on m_ok, so that zlib's memory is released after a
        // failed deflate() too.
        if (m_initialised) {
            deflateEnd(&m_stream);
        }
    }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    bool ok() const { return m_ok; }

    // Compresses all of data, then flushes the way flush says.
    QByteArray feed(const char *data, qint64 size, int flush)
    {
        // Once a call has failed, later ones give empty output, so a caller can feed everything
        // and test ok() once at the end.
        QByteArray output;
        if (!m_ok) {
            return output;
        }
        char buffer[64 * 1024];
        m_stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data));
        m_stream.avail_in = static_cast<uInt>(size);
        // A buffer filled to its last byte may mean that more output is waiting, so deflate() is
        // called again until it leaves room.
        do {
            m_stream.next_out = reinterpret_cast<Bytef *>(buffer);
            m_stream.avail_out = sizeof(buffer);
            // A Z_BUF_ERROR is not a failure here: it only says that a repeated call had nothing
            // left to do, and the loop then ends by itself.
            if (deflate(&m_stream, flush) == Z_STREAM_ERROR) {
                m_ok = false;
                return {};
            }
            output.append(buffer, static_cast<int>(sizeof(buffer) - m_stream.avail_out));
        } while (m_stream.avail_out == 0);
        return output;
    }

private:
    z_stream m_stream {};
    bool m_initialised = false;
    bool m_ok = false;
};

// Puts the least significant byte first whatever the host's byte order: 0x01020304 becomes 04 03
// 02 01.
QByteArray littleEndian32(quint32 value)
{
    QByteArray bytes(4, Qt::Uninitialized);
    for (int i = 0; i < 4; ++i) {
        bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
    return bytes;
}

// crc and size describe the data before compression. The gzip trailer holds the size modulo 2^32,
// so 5 GiB is written as 1 GiB.
QByteArray gzipFrame(const QByteArray &deflated, quint32 crc, quint64 size)
{
    static const char header[] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
    return QByteArray(header, sizeof(header)) + deflated + littleEndian32(crc)
        + littleEndian32(static_cast<quint32>(size & 0xffffffffu));
}

} // namespace

// Empty input still gives a complete gzip frame around an empty deflate stream, so an empty result
// means that zlib failed.
QByteArray ScriptedReply::gzipCompress(const QByteArray &data)
{
    Deflater deflater;
    const QByteArray deflated = deflater.feed(data.constData(), data.size(), Z_FINISH);
    const auto crc = crc32(
        0L, reinterpret_cast<const Bytef *>(data.constData()), static_cast<uInt>(data.size()));
    return deflater.ok() ? gzipFrame(deflated, static_cast<quint32>(crc), data.size())
                         : QByteArray();
}

// Builds a gzip reply that unpacks to decodedSize zero bytes without compressing them all. For
// 10.5 MiB, blocks is 10 and rest 524288: two blocks and the rest are compressed, and eight blocks
// are copies of the second.
ScriptedReply ScriptedReply::gzipBomb(qint64 decodedSize)
{
    constexpr int block = 1024 * 1024;
    const QByteArray zeros(block, '\0');
    const qint64 blocks = decodedSize / block;
    const int rest = static_cast<int>(decodedSize % block);
    const auto zeroBytes = reinterpret_cast<const Bytef *>(zeros.constData());
    const uLong blockCrc = crc32(0L, zeroBytes, block);

    Deflater deflater;
    QByteArray deflated;
    QByteArray steady;
    uLong crc = crc32(0L, Z_NULL, 0);
    for (qint64 i = 0; i < blocks; ++i) {
        // Once the window holds nothing but zeros, a further block of zeros compresses to the
        // same bytes wherever it stands, so it is copied instead of compressed again.
        if (i < 2) {
            // The sync flush ends each part on a byte boundary, so that parts can be joined as
            // plain bytes. Unlike a full flush it keeps the window, so a part may refer back to
            // the zeros before it.
            const QByteArray part = deflater.feed(zeros.constData(), block, Z_SYNC_FLUSH);
            // The first block starts with an empty window and compresses differently, so the
            // second one is the part to repeat.
            if (i == 1) {
                steady = part;
            }
            deflated += part;
        } else {
            deflated += steady;
        }
        // crc32_combine() needs only the checksum and length of the appended block, which spares a
        // pass over the zeros for each block.
        crc = crc32_combine(crc, blockCrc, block);
    }
    // Runs even when rest is 0, since Z_FINISH writes the end of the deflate stream. The deflater
    // never saw the copied blocks, but its window holds the same zeros, so its back references
    // still fit.
    deflated += deflater.feed(zeros.constData(), rest, Z_FINISH);
    crc = crc32_combine(crc, crc32(0L, zeroBytes, static_cast<uInt>(rest)), rest);

    ScriptedReply reply;
    reply.body = deflater.ok() ? gzipFrame(deflated, static_cast<quint32>(crc), decodedSize)
                               : QByteArray();
    reply.withHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/xml"));
    reply.withHeader(QByteArrayLiteral("Content-Encoding"), QByteArrayLiteral("gzip"));
    return reply;
}

// RecordedRequest

QByteArray RecordedRequest::header(const QByteArray &name) const
{
    return firstValue(headers, name);
}

bool RecordedRequest::hasHeader(const QByteArray &name) const
{
    return containsName(headers, name);
}

// Gives one value for each header line of that name, in the order received and not split at
// commas; headerTokens() does the splitting.
QList<QByteArray> RecordedRequest::headerValues(const QByteArray &name) const
{
    QList<QByteArray> values;
    for (const auto &header : headers) {
        if (sameName(header.first, name)) {
            values.append(header.second);
        }
    }
    return values;
}

// The target up to the query, with its percent escapes kept: "/a%20b?x=1" gives "/a%20b".
QByteArray RecordedRequest::path() const
{
    const int query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// ScriptedReply

ScriptedReply &ScriptedReply::withHeader(const QByteArray &name, const QByteArray &value)
{
    // Appends even when the name is there already, so a reply can send a header several times;
    // header() then returns the first.
    headers.append(qMakePair(name, value));
    return *this;
}

QByteArray ScriptedReply::header(const QByteArray &name) const
{
    return firstValue(headers, name);
}

bool ScriptedReply::hasHeader(const QByteArray &name) const
{
    return containsName(headers, name);
}

ScriptedReply ScriptedReply::ok(const QByteArray &body, const QByteArray &contentType)
{
    ScriptedReply reply;
    reply.body = body;
    // An empty contentType leaves the Content-Type header out altogether.
    if (!contentType.isEmpty()) {
        reply.withHeader(QByteArrayLiteral("Content-Type"), contentType);
    }
    return reply;
}

ScriptedReply ScriptedReply::withStatus(int status, const QByteArray &body)
{
    ScriptedReply reply;
    reply.status = status;
    reply.body = body;
    return reply;
}

ScriptedReply ScriptedReply::multistatus(const QByteArray &xmlBody)
{
    ScriptedReply reply = withStatus(207, xmlBody);
    reply.withHeader(
        QByteArrayLiteral("Content-Type"), QByteArrayLiteral("application/xml; charset=utf-8"));
    return reply;
}

ScriptedReply ScriptedReply::redirect(int status, const QByteArray &location)
{
    ScriptedReply reply = withStatus(status);
    reply.withHeader(QByteArrayLiteral("Location"), location);
    return reply;
}

ScriptedReply ScriptedReply::basicChallenge(const QByteArray &realm)
{
    ScriptedReply reply = withStatus(401);
    reply.withHeader(QByteArrayLiteral("WWW-Authenticate"), "Basic realm=\"" + realm + '"');
    return reply;
}

// Offers only qop "auth" with MD5. digestAuthMatches() can check the client's answer, using the
// nonce that the client sends back.
ScriptedReply ScriptedReply::digestChallenge(const QByteArray &realm, const QByteArray &nonce)
{
    ScriptedReply reply = withStatus(401);
    reply.withHeader(QByteArrayLiteral("WWW-Authenticate"),
        "Digest realm=\"" + realm + "\", nonce=\"" + nonce + "\", qop=\"auth\", algorithm=MD5");
    return reply;
}

// A code missing from the table gives "Unknown". answer() asks here only when the reply brings no
// reason of its own.
QByteArray ScriptedReply::reasonPhrase(int status)
{
    static const QMap<int, QByteArray> phrases = {
        {100, "Continue"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {204, "No Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {429, "Too Many Requests"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {507, "Insufficient Storage"},
    };
    return phrases.value(status, QByteArrayLiteral("Unknown"));
}

// The server's state

class ServerConnection;

// What the server and its connections share. A queued reply goes before the handler, and requests
// grows until clearRequests(). The connections delete themselves, so the list holds guarded
// pointers and keeps null entries for those that are gone.
struct ScriptedServer::Private
{
    ScriptedServer *q = nullptr;
    QTcpServer *listener = nullptr;
    Transport transport = Transport::Plain;
    QSslCertificate certificate;
    QSslKey key;
    QList<ScriptedReply> queue;
    std::function<ScriptedReply(const RecordedRequest &)> handler;
    HandlerTiming handlerTiming = HandlerTiming::AfterBody;
    QList<RecordedRequest> requests;
    QList<QPointer<ServerConnection>> connections;
    // The number of connections that got as far as carrying requests, and so the number given to
    // the latest one. The first gets 1; a failed TLS handshake uses up no number.
    int connectionSerial = 0;

    void accept(qintptr descriptor);
    ScriptedReply nextReply(const RecordedRequest &request);
    bool waitUntil(const std::function<bool()> &done, int timeoutMs);
};

// Accepts sockets itself so that TLS sockets are made before a byte is read from them.
class ServerListener : public QTcpServer
{
public:
    explicit ServerListener(ScriptedServer *server)
        : QTcpServer(server)
        , m_server(server)
    { }

protected:
    void incomingConnection(qintptr descriptor) override { m_server->d->accept(descriptor); }

private:
    ScriptedServer *m_server;
};

// One accepted TCP connection: reads requests off it and writes the scripted answers in order.
class ServerConnection : public QObject
{
public:
    ServerConnection(ScriptedServer *server, bool tls);
    ~ServerConnection() override;

    bool adopt(qintptr descriptor);
    // False while a TLS handshake is still running, so such a socket does not hold up
    // waitForNoOpenConnections().
    bool isOpen() const { return m_started && !m_closed; }
    // Cuts every tie to the server, which is going away.
    void detach();
    void abort();

private:
    // Where the parser stands in the byte stream. A request without a body goes from Headers back
    // to RequestLine. A chunked one goes round ChunkSize, ChunkData and ChunkDataEnd until the
    // zero chunk leads to Trailer. Ignore is final: nothing that arrives after it is parsed.
    enum class Stage {
        RequestLine,
        Headers,
        Body,
        ChunkSize,
        ChunkData,
        ChunkDataEnd,
        Trailer,
        Ignore
    };

    // An answer waiting for its turn. The method is kept because HEAD is answered without a body,
    // and closeAfter gathers the request's and the reply's reasons for ending the connection.
    struct Pending
    {
        QByteArray method;
        ScriptedReply reply;
        bool closeAfter = false;
    };

    // Counts the socket callbacks on the stack so that the server, when destroyed inside one,
    // defers deleting the socket it is called from.
    struct CallbackScope
    {
        explicit CallbackScope(ServerConnection *c)
            : connection(c)
        {
            ++connection->m_callbackDepth;
        }
        // Touches the connection, so nothing may delete it directly while a scope is on the stack;
        // deleteLater() is the way then.
        ~CallbackScope() { --connection->m_callbackDepth; }
        ServerConnection *connection;
    };

    void start();
    void onReadyRead();
    void onDisconnected();
    bool parseStep();
    bool takeLine(QByteArray *line);
    void headersDone();
    bool answerBeforeBody();
    void requestDone();
    void reject();
    void processNext();
    void answer(const Pending &pending);
    void finishAnswer(bool close);
    void closeAfterWrite(bool reset = false);
    void trickleNext();
    void trickleHeaderNext();
    qint64 backlog() const;
    void pump();
    void pumpEndless();
    void stopEndless();
    void pumpFlood();
    QByteArray floodPiece(int maxBytes);
    void stopFlood();

    friend class ScriptedServer;

    // Null once detach() has run, so it is tested again after calls that may run test code.
    ScriptedServer *m_server;
    QTcpSocket *m_socket = nullptr;
    bool m_tls;
    // Set when requests can be carried: at once for plain TCP, after the handshake for TLS.
    bool m_started = false;
    bool m_closed = false;
    int m_serial = 0;
    int m_callbackDepth = 0;

    Stage m_stage = Stage::RequestLine;
    // Bytes received but not parsed yet. It may already hold the start of the next request when
    // the client sends several in a row.
    QByteArray m_buffer;
    // Length of the current request's lines so far, line breaks included and chunk framing left
    // out.
    qint64 m_headerBytes = 0;
    // Bytes of the body or of the current chunk that are still to come.
    qint64 m_remaining = 0;
    RecordedRequest m_request;

    QList<Pending> m_pending;
    // Set from the start of an answer until finishAnswer(). Together with m_pending it keeps
    // answers in the order of their requests.
    bool m_busy = false;
    // A reply chosen when the headers were in, sent once the body has been read.
    ScriptedReply m_chosenReply;
    bool m_replyChosen = false;
    // The request was answered before its body, which stays unread in the kernel.
    bool m_leaveUnread = false;

    QTimer *m_trickleTimer = nullptr;
    QByteArray m_trickleBody;
    int m_tricklePosition = 0;
    int m_trickleStop = 0;
    bool m_trickleClose = false;

    bool m_endless = false;
    // Payload only; the chunk framing is not counted.
    qint64 m_endlessSent = 0;
    // Also times the header trickle. The two cannot meet, as requestDone() stops the parsing of
    // further requests for either mode.
    QElapsedTimer m_endlessClock;
    QByteArray m_endlessChunk;

    QTimer *m_headerTrickleTimer = nullptr;
    int m_headerTrickleCount = 0;

    bool m_flooding = false;
    // Numbers the floods of this connection, so that the time limit set for an earlier flood
    // leaves a later one alone.
    int m_floodSerial = 0;
    int m_floodLines = 0;
    // Wanted length of a line with its prefix but without its line break.
    qint64 m_floodLineBytes = 0;
    int m_floodIndex = 0; // the line being written
    qint64 m_floodOffset = 0; // bytes of that line written so far
    QByteArray m_floodPrefix; // "X-Flood-N: " of that line
    QByteArray m_floodTail; // the blank line and the body
    bool m_floodClose = false;
    QElapsedTimer m_floodClock;
};

ServerConnection::ServerConnection(ScriptedServer *server, bool tls)
    : QObject(server)
    , m_server(server)
    , m_tls(tls)
{ }

ServerConnection::~ServerConnection()
{
    // The socket is a child; its last signals must not reach a half-destroyed connection.
    if (m_socket) {
        m_socket->disconnect(this);
    }
}

// Takes over an accepted descriptor. False means that the socket would not take it, and the caller
// then deletes the connection. Plain TCP starts right here, whereas TLS starts when the handshake
// is done.
bool ServerConnection::adopt(qintptr descriptor)
{
    if (m_tls) {
        auto *socket = new QSslSocket(this);
        m_socket = socket;
        if (!socket->setSocketDescriptor(descriptor)) {
            return false;
        }
        socket->setLocalCertificate(m_server->d->certificate);
        socket->setPrivateKey(m_server->d->key);
        // The client is not asked for a certificate.
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        connect(socket, &QSslSocket::encrypted, this, [this] {
            CallbackScope scope(this);
            start();
        });
        // A client that refuses the certificate ends the handshake; that connection never
        // counts and never carries a request, so it just goes.
        connect(
            socket, &QAbstractSocket::errorOccurred, this, [this](QAbstractSocket::SocketError) {
                CallbackScope scope(this);
                if (!m_started) {
                    m_socket->abort();
                    deleteLater();
                }
            });
        // backlog() counts encrypted bytes too, and this signal tells when those have been
        // written. Without it a stream could stand still although its queue has drained.
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this](qint64) {
            CallbackScope scope(this);
            pump();
        });
    } else {
        m_socket = new QTcpSocket(this);
        if (!m_socket->setSocketDescriptor(descriptor)) {
            return false;
        }
    }
    connect(m_socket, &QIODevice::readyRead, this, [this] {
        CallbackScope scope(this);
        onReadyRead();
    });
    connect(m_socket, &QAbstractSocket::disconnected, this, [this] {
        CallbackScope scope(this);
        onDisconnected();
    });
    connect(m_socket, &QIODevice::bytesWritten, this, [this](qint64) {
        CallbackScope scope(this);
        pump();
    });
    // Comes last because the handshake needs the certificate and key, and its outcome is reported
    // through the signals connected above.
    if (m_tls) {
        static_cast<QSslSocket *>(m_socket)->startServerEncryption();
    } else {
        start();
    }
    return true;
}

void ServerConnection::start()
{
    if (m_started || !m_server) {
        return;
    }
    m_started = true;
    m_serial = ++m_server->d->connectionSerial;
    // onReadyRead() does nothing before m_started is set, so data that came in earlier is fetched
    // here.
    onReadyRead();
}

void ServerConnection::detach()
{
    m_server = nullptr;
    m_closed = true;
    if (m_socket) {
        // The signals are cut before the abort, so that onDisconnected() does not run while the
        // server is being taken down.
        m_socket->disconnect(this);
        m_socket->abort();
    }
}

// Drops the connection while the server lives on. Aborting an open socket may already have run
// onDisconnected(); a second deleteLater() does no harm. The deletion waits for the event loop, so
// this may be called from code that the connection itself is running.
void ServerConnection::abort()
{
    if (m_socket && m_socket->state() != QAbstractSocket::UnconnectedState) {
        m_socket->abort();
    }
    m_closed = true;
    m_stage = Stage::Ignore;
    deleteLater();
}

void ServerConnection::onDisconnected()
{
    m_closed = true;
    m_stage = Stage::Ignore;
    deleteLater();
}

void ServerConnection::onReadyRead()
{
    // Data that arrives before the start waits in the socket for start(). After an early answer
    // the rest must stay unread, so nothing may be read here.
    if (!m_started || m_closed || m_leaveUnread) {
        return;
    }
    const QByteArray data = m_socket->readAll();
    // Qt's client writes a request's headers and its body separately and leaves Nagle's
    // algorithm on, so the body waits for the ACK of the headers; acknowledging at once, as the
    // kernel does only now and then on its own, saves a delayed ACK (40 ms) per request.
    const int quickAck = 1;
    ::setsockopt(static_cast<int>(m_socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK,
        &quickAck, sizeof quickAck);
    // The bytes are taken off the socket all the same and dropped, since closing with unread data
    // in the kernel would reset the connection instead of ending it in order.
    if (m_stage == Stage::Ignore) {
        return;
    }
    m_buffer.append(data);
    // A step can run the test's slots and handler, which may destroy this connection. self is
    // tested first because the members are gone in that case.
    QPointer<ServerConnection> self(this);
    while (self && m_server && !m_closed && m_stage != Stage::Ignore && parseStep()) { }
}

// Takes one line off the buffer and strips its LF or CRLF. False means either that no whole line
// is there yet or that the request was rejected.
bool ServerConnection::takeLine(QByteArray *line)
{
    // Chunk-size lines are framing, not headers; only the header section and trailers count.
    const bool headerLine
        = m_stage == Stage::RequestLine || m_stage == Stage::Headers || m_stage == Stage::Trailer;
    const int newline = m_buffer.indexOf('\n');
    if (newline < 0) {
        // An unfinished line is held to the limit as well, or a peer that never sends a line break
        // would make the buffer grow without end.
        if ((headerLine ? m_headerBytes : 0) + m_buffer.size() > maxHeaderBytes) {
            reject();
        }
        return false;
    }
    if (headerLine) {
        m_headerBytes += newline + 1;
    }
    // The first test is for chunk-size lines, which add nothing to m_headerBytes; the second is
    // for the header section as a whole.
    if (newline >= maxHeaderBytes || m_headerBytes > maxHeaderBytes) {
        reject();
        return false;
    }
    *line = m_buffer.left(newline);
    if (line->endsWith('\r')) {
        line->chop(1);
    }
    m_buffer.remove(0, newline + 1);
    return true;
}

// Takes the parser one step further. True means that another step may follow, false that more
// bytes are needed or the request was refused. What a step has used leaves m_buffer and the rest
// stays, so a request may arrive in pieces of any size, and several may arrive together.
bool ServerConnection::parseStep()
{
    QByteArray line;
    switch (m_stage) {
    case Stage::RequestLine: {
        if (!takeLine(&line)) {
            return false;
        }
        if (line.isEmpty()) {
            // Stray line breaks between requests are tolerated, as servers commonly do.
            return true;
        }
        const QList<QByteArray> parts = line.split(' ');
        // Wants exactly three parts divided by single spaces. "GET  / HTTP/1.1" with two spaces
        // splits into four and is refused.
        if (parts.size() != 3 || parts.at(0).isEmpty() || parts.at(1).isEmpty()
            || !parts.at(2).startsWith("HTTP/")) {
            reject();
            return false;
        }
        m_request = RecordedRequest();
        m_request.connection = m_serial;
        m_request.method = parts.at(0);
        m_request.target = parts.at(1);
        m_request.version = parts.at(2);
        m_stage = Stage::Headers;
        return true;
    }
    case Stage::Headers: {
        if (!takeLine(&line)) {
            return false;
        }
        if (line.isEmpty()) {
            // headersDone() sets the next stage itself. Returning true lets body bytes that are
            // already in the buffer be parsed right away.
            headersDone();
            return true;
        }
        if ((line.startsWith(' ') || line.startsWith('\t')) && !m_request.headers.isEmpty()) {
            // An old-style folded line continues the value of the header before it.
            QByteArray &value = m_request.headers.last().second;
            value = QByteArray(value + ' ' + line.trimmed()).trimmed();
            return true;
        }
        const int colon = line.indexOf(':');
        // Refuses a line without a colon or with nothing before it. A folded line with no header
        // before it gets here too.
        if (colon <= 0) {
            reject();
            return false;
        }
        m_request.headers.append(qMakePair(line.left(colon), line.mid(colon + 1).trimmed()));
        return true;
    }
    case Stage::Body:
    case Stage::ChunkData: {
        if (m_buffer.isEmpty()) {
            return false;
        }
        // Takes no more than the body or chunk still lacks; bytes beyond that belong to the chunk
        // framing or to the next request.
        const int take = static_cast<int>(qMin<qint64>(m_remaining, m_buffer.size()));
        m_request.body.append(m_buffer.constData(), take);
        m_buffer.remove(0, take);
        m_remaining -= take;
        if (m_remaining == 0) {
            // A plain body ends the request here, while the data of a chunk is first followed by a
            // line break of its own.
            if (m_stage == Stage::Body) {
                requestDone();
            } else {
                m_stage = Stage::ChunkDataEnd;
            }
        }
        return true;
    }
    case Stage::ChunkSize: {
        if (!takeLine(&line)) {
            return false;
        }
        // A chunk extension is cut off: "1a;name=x" is read as 1a, which is 26 bytes.
        const int extension = line.indexOf(';');
        const QByteArray sizeText = (extension < 0 ? line : line.left(extension)).trimmed();
        bool ok = false;
        const qint64 size = sizeText.toLongLong(&ok, 16);
        if (!ok || size < 0 || m_request.body.size() + size > maxBodyBytes) {
            reject();
            return false;
        }
        if (size == 0) {
            m_stage = Stage::Trailer;
        } else {
            m_remaining = size;
            m_stage = Stage::ChunkData;
        }
        return true;
    }
    case Stage::ChunkDataEnd: {
        if (!takeLine(&line)) {
            return false;
        }
        // Anything between the data and its line break means that the chunk did not have the size
        // it declared.
        if (!line.isEmpty()) {
            reject();
            return false;
        }
        m_stage = Stage::ChunkSize;
        return true;
    }
    case Stage::Trailer: {
        if (!takeLine(&line)) {
            return false;
        }
        // Trailer lines are read past and not recorded; the blank line after them ends the
        // request.
        if (line.isEmpty()) {
            requestDone();
        }
        return true;
    }
    case Stage::Ignore:
        return false;
    }
    return false;
}

// Works out from the headers how the body is framed. Chunked encoding goes before a
// Content-Length, which is then not looked at, and a request with neither has no body.
void ServerConnection::headersDone()
{
    const bool chunked
        = headerTokens(m_request, QByteArrayLiteral("Transfer-Encoding")).contains("chunked");
    qint64 length = 0;
    if (!chunked) {
        const QByteArray lengthText = m_request.header(QByteArrayLiteral("Content-Length"));
        // A Content-Length that is present but empty gets parsed too. That fails, so the request
        // is refused instead of being taken as one of length 0.
        if (!lengthText.isEmpty() || m_request.hasHeader(QByteArrayLiteral("Content-Length"))) {
            bool ok = false;
            length = lengthText.toLongLong(&ok);
            if (!ok || length < 0 || length > maxBodyBytes) {
                reject();
                return;
            }
        }
    }
    // With no body to wait for, the request is complete and requestDone() picks its reply. A
    // Content-Length of 0 goes this way as well.
    if (!chunked && length == 0) {
        requestDone();
        return;
    }
    QPointer<ServerConnection> self(this);
    // The call has to come first, as it may run the handler. The other tests then find out whether
    // this connection and its server are still there before a member is used.
    if (answerBeforeBody() || !self || !m_server || m_closed) {
        return;
    }
    // Sent only now that no early answer is coming, since this line tells the client to go ahead
    // and send the body.
    if (m_request.version == "HTTP/1.1"
        && headerTokens(m_request, QByteArrayLiteral("Expect")).contains("100-continue")) {
        m_socket->write(QByteArrayLiteral("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    if (chunked) {
        m_request.chunked = true;
        m_stage = Stage::ChunkSize;
        return;
    }
    m_remaining = length;
    m_stage = Stage::Body;
}

// Chooses the reply to a request with a body while only its headers are in, when the queue or
// a handler that wants to be asked then can tell; answers at once, leaving the body unread,
// when that reply says so.
bool ServerConnection::answerBeforeBody()
{
    ScriptedServer::Private *server = m_server->d.get();
    if (!server->queue.isEmpty()) {
        // A reply that wants the body first stays at the head of the queue, where nextReply()
        // finds it later.
        if (!server->queue.first().answerBeforeBody) {
            return false;
        }
        m_chosenReply = server->queue.takeFirst();
    } else if (server->handler
        && server->handlerTiming == ScriptedServer::HandlerTiming::AfterHeaders) {
        QPointer<ServerConnection> self(this);
        // The handler gets the request with its headers in and its body still empty.
        const ScriptedReply reply = server->handler(m_request);
        // The handler closed or destroyed the connection. True makes headersDone() stop without
        // touching it.
        if (!self || !m_server || m_closed) {
            return true;
        }
        m_chosenReply = reply;
        m_replyChosen = true;
        // The reply is kept in m_chosenReply while the body is read, so that requestDone() does
        // not ask the handler a second time.
        if (!reply.answerBeforeBody) {
            return false;
        }
    } else {
        return false;
    }
    m_replyChosen = true;
    // m_leaveUnread stops onReadyRead(), and the tiny read buffer stops Qt from fetching more by
    // itself. Body bytes that have already arrived are thrown away and are not recorded.
    m_request.bodyUnread = true;
    m_leaveUnread = true;
    m_buffer.clear();
    m_socket->setReadBufferSize(unreadBufferBytes);
    requestDone();
    return true;
}

// Ends a request: records it, announces it, settles the reply and lines up the answer. The parser
// is reset before any outside code runs, so slots and the handler meet a connection that is ready
// for its next request.
void ServerConnection::requestDone()
{
    const RecordedRequest request = m_request;
    m_request = RecordedRequest();
    m_headerBytes = 0;
    m_stage = Stage::RequestLine;

    const QList<QByteArray> connectionTokens
        = headerTokens(request, QByteArrayLiteral("Connection"));
    // HTTP/1.0 closes unless asked to keep the connection; other versions keep it unless asked to
    // close.
    const bool clientCloses = request.version == "HTTP/1.0"
        ? !connectionTokens.contains("keep-alive")
        : connectionTokens.contains("close");

    QPointer<ServerConnection> self(this);
    QPointer<ScriptedServer> server(m_server);
    // Recorded before the signal goes out, so that a slot, or a wait that the signal ends, finds
    // the request in the list.
    server->d->requests.append(request);
    Q_EMIT server->requestReceived(request);
    if (!self || !server || !m_server || m_closed) {
        return;
    }
    Pending pending;
    pending.method = request.method;
    if (m_replyChosen) {
        pending.reply = m_chosenReply;
        m_chosenReply = ScriptedReply();
        m_replyChosen = false;
    } else {
        pending.reply = m_server->d->nextReply(request);
    }
    // nextReply() may have run the handler, so the same tests are needed again.
    if (!self || !m_server || m_closed) {
        return;
    }
    using Mode = ScriptedReply::Mode;
    const Mode mode = pending.reply.mode;
    // closeUnannounced closes as closeAfter does, but answer() writes "Connection: close" for
    // closeAfter alone. Without a length, the close is what ends the body. After an early answer
    // the unread body would otherwise be taken for a next request.
    pending.closeAfter = clientCloses || pending.reply.closeAfter || pending.reply.closeUnannounced
        || pending.reply.noContentLength || pending.reply.answerBeforeBody;
    // Once the answer ends the connection, whatever else arrives on it is left unread.
    if (pending.closeAfter || mode == Mode::CloseBeforeAnswer || mode == Mode::CloseMidBody
        || mode == Mode::CloseMidChunked || mode == Mode::NeverAnswer || mode == Mode::Endless
        || mode == Mode::SilentInHeaders || mode == Mode::HeaderTrickle) {
        m_stage = Stage::Ignore;
    }
    m_pending.append(pending);
    processNext();
}

// Sends no error status: the client just sees the connection go. The abort leads to
// onDisconnected(), which has the connection deleted.
void ServerConnection::reject()
{
    qWarning(
        "ScriptedServer: closing connection %d after a malformed or oversized request", m_serial);
    m_stage = Stage::Ignore;
    m_buffer.clear();
    m_socket->abort();
}

// Starts the next waiting answer unless one is under way. m_busy stays set through a delay, a
// trickle or a flood, so a later answer cannot overtake. Modes that cut or hold the connection
// never clear it.
void ServerConnection::processNext()
{
    if (m_busy || m_pending.isEmpty() || m_closed) {
        return;
    }
    m_busy = true;
    const Pending pending = m_pending.takeFirst();
    if (pending.reply.delayMs > 0) {
        // The timer is bound to this connection and goes with it. pending is copied because the
        // local one is gone by the time the timer fires.
        QTimer::singleShot(pending.reply.delayMs, this, [this, pending] {
            if (!m_closed) {
                answer(pending);
            }
        });
    } else {
        answer(pending);
    }
}

// Writes the head, then as much of the body as the mode calls for. Modes after which the
// connection can still be used end in finishAnswer(), some at once and others later from a timer
// or pump. Those that break off or fall silent do not, so no further request is answered.
void ServerConnection::answer(const Pending &pending)
{
    using Mode = ScriptedReply::Mode;
    const ScriptedReply &reply = pending.reply;

    if (reply.mode == Mode::CloseBeforeAnswer) {
        closeAfterWrite(reply.reset);
        return;
    }
    // Returns with m_busy still set and the connection open, so the client waits for as long as it
    // likes.
    if (reply.mode == Mode::NeverAnswer) {
        return;
    }

    const bool chunked = reply.mode == Mode::Chunked || reply.mode == Mode::CloseMidChunked
        || reply.mode == Mode::Endless || reply.mode == Mode::MisframedChunked;
    // HTTP gives these statuses no body, so they get no Content-Length. When a test scripts a body
    // for one all the same, it is sent with its length.
    const bool bodylessStatus
        = (reply.status >= 100 && reply.status < 200) || reply.status == 204 || reply.status == 304;
    // In Normal mode a HEAD answer still announces the length of the body it leaves out.
    const bool sendBody = pending.method != "HEAD";
    // Compressed before anything is measured, so Content-Length, cutAfterBytes and chunkSize all
    // count gzip bytes.
    const QByteArray body = reply.gzip ? ScriptedReply::gzipCompress(reply.body) : reply.body;

    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + ' '
        + (reply.reason.isEmpty() ? ScriptedReply::reasonPhrase(reply.status) : reply.reason)
        + "\r\n";
    for (const auto &header : reply.headers) {
        head += header.first + ": " + header.second + "\r\n";
    }
    if (reply.gzip && !reply.hasHeader(QByteArrayLiteral("Content-Encoding"))) {
        head += "Content-Encoding: gzip\r\n";
    }
    // A framing header is added only where the reply has none of its own, so a test can script a
    // false length or encoding.
    if (chunked) {
        if (!reply.hasHeader(QByteArrayLiteral("Transfer-Encoding"))) {
            head += "Transfer-Encoding: chunked\r\n";
        }
    } else if (!reply.noContentLength && !reply.hasHeader(QByteArrayLiteral("Content-Length"))
        && !(bodylessStatus && body.isEmpty())) {
        head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    }
    if (reply.closeAfter) {
        head += "Connection: close\r\n";
    }
    // The header section without the blank line that ends it, for the modes that go on in it.
    const QByteArray openHead = head;
    head += "\r\n";

    // Raised to at least 1, as the loop below would not move on with 0. With chunkSize 4, ten
    // bytes go out as chunks of 4, 4 and 2.
    const int chunkSize = qMax(1, reply.chunkSize);
    auto chunks = [chunkSize](const QByteArray &data) {
        QByteArray framed;
        for (int offset = 0; offset < data.size(); offset += chunkSize) {
            framed += chunkOf(data.mid(offset, chunkSize));
        }
        return framed;
    };

    switch (reply.mode) {
    case Mode::Normal:
        m_socket->write(sendBody ? head + body : head);
        finishAnswer(pending.closeAfter);
        return;
    case Mode::Chunked:
        m_socket->write(sendBody ? head + chunks(body) + "0\r\n\r\n" : head);
        finishAnswer(pending.closeAfter);
        return;
    case Mode::CloseMidBody:
        // The head still tells the full length, unless the reply leaves it out or sets its own:
        // for a body of 100 bytes and cutAfterBytes 10, the client is promised 100 and gets 10.
        m_socket->write(head + body.left(qMax(0, reply.cutAfterBytes)));
        closeAfterWrite(reply.reset);
        return;
    case Mode::CloseMidChunked:
        // No zero chunk follows, which is how the client can tell that the body was cut.
        m_socket->write(head + chunks(body.left(qMax(0, reply.cutAfterBytes))));
        closeAfterWrite(reply.reset);
        return;
    case Mode::Trickle:
        m_socket->write(head);
        if (!sendBody || body.isEmpty()) {
            finishAnswer(pending.closeAfter);
            return;
        }
        m_trickleBody = body;
        m_tricklePosition = 0;
        m_trickleStop = reply.cutAfterBytes;
        m_trickleClose = pending.closeAfter;
        // Made once and reused, so that trickleNext() is connected a single time; a second
        // connection would send two bytes per tick.
        if (!m_trickleTimer) {
            m_trickleTimer = new QTimer(this);
            connect(m_trickleTimer, &QTimer::timeout, this, &ServerConnection::trickleNext);
        }
        m_trickleTimer->start(qMax(0, reply.trickleIntervalMs));
        return;
    case Mode::Endless: {
        m_socket->write(head);
        if (!sendBody) {
            m_socket->disconnectFromHost();
            return;
        }
        // The scripted body goes first, so a test can open a document the filler never closes.
        if (!body.isEmpty()) {
            m_socket->write(chunkOf(body));
        }
        m_endlessChunk = chunkOf(QByteArray(endlessChunkBytes, 'x'));
        m_endless = true;
        m_endlessSent = body.size();
        m_endlessClock.start();
        // Stops a peer that stopped reading, where no bytesWritten would come any more.
        QTimer::singleShot(endlessMaxMs, this, [this] { stopEndless(); });
        // Fills the queue for the first time. From then on the sockets' written signals call
        // pump() and keep the stream going.
        pumpEndless();
        return;
    }
    case Mode::HeaderFlood:
        m_socket->write(openHead);
        m_flooding = true;
        ++m_floodSerial;
        m_floodLines = qMax(0, reply.floodLines);
        m_floodLineBytes = reply.floodLineBytes;
        m_floodIndex = 0;
        m_floodOffset = 0;
        // Starts with the blank line that ends the header section, so it must not go out before
        // the last flood line.
        m_floodTail = sendBody ? "\r\n" + body : QByteArrayLiteral("\r\n");
        m_floodClose = pending.closeAfter;
        m_floodClock.start();
        // Stops a peer that stopped reading, where no bytesWritten would come any more.
        QTimer::singleShot(endlessMaxMs, this, [this, serial = m_floodSerial] {
            if (serial == m_floodSerial) {
                stopFlood();
            }
        });
        pumpFlood();
        return;
    case Mode::SilentInHeaders:
        // The header section is left unfinished and nothing more is written, so giving up is left
        // to the client.
        m_socket->write(openHead);
        return;
    case Mode::HeaderTrickle:
        m_socket->write(openHead);
        m_headerTrickleCount = 0;
        if (!m_headerTrickleTimer) {
            m_headerTrickleTimer = new QTimer(this);
            connect(
                m_headerTrickleTimer, &QTimer::timeout, this, &ServerConnection::trickleHeaderNext);
        }
        // With an interval of 0 the timer would fire as fast as the event loop allows, for as long
        // as the connection lasts or until the time limit.
        m_headerTrickleTimer->start(qMax(1, reply.trickleIntervalMs));
        m_endlessClock.start();
        return;
    case Mode::MisframedChunked:
        // framingTail stands in the place of the zero chunk, so the script decides how the framing
        // ends or goes wrong. The connection is then kept unless the reply or the client closes
        // it.
        m_socket->write(sendBody
                ? head + chunks(body.left(qMax(0, reply.cutAfterBytes))) + reply.framingTail
                : head);
        finishAnswer(pending.closeAfter);
        return;
    case Mode::CloseBeforeAnswer:
    case Mode::NeverAnswer:
        return;
    }
}

void ServerConnection::finishAnswer(bool close)
{
    // Has to be cleared first, since processNext() does nothing while it is set.
    m_busy = false;
    if (close) {
        closeAfterWrite();
        return;
    }
    processNext();
}

void ServerConnection::closeAfterWrite(bool reset)
{
    // Closing at once, rather than a moment later, makes the close reach the peer together with
    // the last bytes; Qt's client then reports a body cut short reliably.
    m_stage = Stage::Ignore;
    // Without a reset, disconnectFromHost() still sends what is queued and then closes in order.
    if (!reset) {
        m_socket->disconnectFromHost();
        return;
    }
    // A zero linger time makes the kernel answer the close with RST; what was written goes out
    // first, as flush() hands it to the kernel, which sends it on loopback at once.
    m_socket->flush();
    if (m_tls) {
        static_cast<QSslSocket *>(m_socket)->flush();
    }
    // Lingering is on with a time of zero seconds. It has to be set before abort(), which closes
    // the descriptor.
    const struct linger noLinger = {1, 0};
    ::setsockopt(static_cast<int>(m_socket->socketDescriptor()), SOL_SOCKET, SO_LINGER, &noLinger,
        sizeof noLinger);
    m_socket->abort();
}

void ServerConnection::trickleNext()
{
    if (m_closed) {
        m_trickleTimer->stop();
        return;
    }
    m_socket->write(m_trickleBody.mid(m_tricklePosition, 1));
    ++m_tricklePosition;
    // With a stop at 3, three bytes go out and m_busy stays set. The position is at least 1 here,
    // so a stop of 0 never matches and the whole body is sent. This test comes before the one for
    // the end, so a stop equal to the body's size sends everything and then holds the connection.
    if (m_tricklePosition == m_trickleStop) {
        m_trickleTimer->stop(); // silent from here on, the connection left open
        return;
    }
    if (m_tricklePosition >= m_trickleBody.size()) {
        // Stopped and cleared before finishAnswer(), which may start the next trickle with the
        // same timer and body.
        m_trickleTimer->stop();
        m_trickleBody.clear();
        finishAnswer(m_trickleClose);
    }
}

void ServerConnection::trickleHeaderNext()
{
    // Nothing else ends this mode while the client keeps the connection open, so the time limit
    // aborts it.
    if (m_closed || m_endlessClock.elapsed() >= endlessMaxMs) {
        m_headerTrickleTimer->stop();
        if (!m_closed) {
            m_socket->abort();
        }
        return;
    }
    // Each tick adds a whole header line, "X-Trickle-1: t" first, so the client keeps receiving
    // data while the header section stays open.
    m_socket->write("X-Trickle-" + QByteArray::number(++m_headerTrickleCount) + ": t\r\n");
}

// Bytes queued in this process. For TLS, both the plain bytes awaiting encryption and the
// encrypted ones awaiting the socket count; by the plain ones alone the queue could look empty
// while encrypted data piles up.
qint64 ServerConnection::backlog() const
{
    qint64 bytes = m_socket->bytesToWrite();
    if (m_tls) {
        bytes += static_cast<QSslSocket *>(m_socket)->encryptedBytesToWrite();
    }
    return bytes;
}

// Runs whenever the socket has written something; each half returns at once unless its own mode is
// active.
void ServerConnection::pump()
{
    pumpEndless();
    pumpFlood();
}

void ServerConnection::pumpEndless()
{
    if (!m_endless || m_closed) {
        return;
    }
    // Adds chunks while less than 256 KiB is queued. As one more chunk may go on top of nearly
    // that much, the queue stays at about 320 KiB at most.
    while (m_endless && backlog() < endlessBacklogBytes) {
        if (m_endlessSent >= endlessMaxBytes || m_endlessClock.elapsed() >= endlessMaxMs) {
            stopEndless();
            return;
        }
        m_socket->write(m_endlessChunk);
        m_endlessSent += endlessChunkBytes;
    }
}

// Breaks the stream off without a zero chunk, so the body never looks complete. The flag is
// cleared before the abort, and a time limit that fires after the end finds it cleared and does
// nothing.
void ServerConnection::stopEndless()
{
    if (!m_endless) {
        return;
    }
    m_endless = false;
    m_endlessChunk.clear();
    m_socket->abort();
}

void ServerConnection::pumpFlood()
{
    if (!m_flooding || m_closed) {
        return;
    }
    while (m_flooding && backlog() < endlessBacklogBytes) {
        if (m_floodClock.elapsed() >= endlessMaxMs) {
            stopFlood();
            return;
        }
        // The flag and the tail are cleared before finishAnswer(), because that may start the next
        // flood on this connection, which sets both anew.
        if (m_floodIndex >= m_floodLines) {
            m_flooding = false;
            m_socket->write(m_floodTail);
            m_floodTail.clear();
            finishAnswer(m_floodClose);
            return;
        }
        m_socket->write(floodPiece(endlessChunkBytes));
    }
}

// The next maxBytes bytes (fewer at the end) of the flood lines, from where the last piece
// ended; a line may span many pieces.
QByteArray ServerConnection::floodPiece(int maxBytes)
{
    QByteArray piece;
    piece.reserve(maxBytes);
    while (piece.size() < maxBytes && m_floodIndex < m_floodLines) {
        // Built only at the start of a line; a piece that goes on in the middle of one uses the
        // stored prefix.
        if (m_floodOffset == 0) {
            m_floodPrefix = "X-Flood-" + QByteArray::number(m_floodIndex + 1) + ": ";
        }
        // The wanted length is raised if need be, so that at least one filler byte follows the
        // prefix. "X-Flood-1: " has 11 bytes: a wanted 20 gives nine fillers and a lineEnd of 22,
        // whereas a wanted 5 becomes 12 with one filler.
        const qint64 valueEnd = qMax<qint64>(m_floodLineBytes, m_floodPrefix.size() + 1);
        const qint64 lineEnd = valueEnd + 2;
        while (piece.size() < maxBytes && m_floodOffset < lineEnd) {
            // Each pass copies from one part only, be it prefix, filler or line break, and stops
            // at the end of that part or when the piece is full.
            const qint64 room = maxBytes - piece.size();
            qint64 take = 0;
            if (m_floodOffset < m_floodPrefix.size()) {
                take = qMin<qint64>(room, m_floodPrefix.size() - m_floodOffset);
                piece.append(m_floodPrefix.constData() + m_floodOffset, int(take));
            } else if (m_floodOffset < valueEnd) {
                take = qMin<qint64>(room, valueEnd - m_floodOffset);
                piece.append(int(take), 'a');
            } else {
                take = qMin<qint64>(room, lineEnd - m_floodOffset);
                // The offset picks up a line break that was split between two pieces: one byte
                // past valueEnd it points at the LF.
                piece.append("\r\n" + (m_floodOffset - valueEnd), int(take));
            }
            m_floodOffset += take;
        }
        if (m_floodOffset == lineEnd) {
            ++m_floodIndex;
            m_floodOffset = 0;
        }
    }
    return piece;
}

// Cuts the flood off before its blank line, so the client never sees the header section end.
void ServerConnection::stopFlood()
{
    if (!m_flooding) {
        return;
    }
    m_flooding = false;
    m_floodTail.clear();
    m_socket->abort();
}

// ScriptedServer::Private

void ScriptedServer::Private::accept(qintptr descriptor)
{
    // The server owns the connection as its QObject parent; the list below only watches it.
    auto *connection = new ServerConnection(q, transport == Transport::Tls);
    if (!connection->adopt(descriptor)) {
        delete connection;
        return;
    }
    connections.append(connection);
}

// The queue goes first, then the handler. With neither, a 500 makes an unexpected request fail at
// once instead of hanging. As the queue is shared, the connection whose request is complete first
// takes the next reply.
ScriptedReply ScriptedServer::Private::nextReply(const RecordedRequest &request)
{
    if (!queue.isEmpty()) {
        return queue.takeFirst();
    }
    if (handler) {
        return handler(request);
    }
    return ScriptedReply::withStatus(500, QByteArrayLiteral("no scripted reply"))
        .withHeader(QByteArrayLiteral("Content-Type"), QByteArrayLiteral("text/plain"));
}

bool ScriptedServer::Private::waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    // The condition is tested before the deadline, so one that holds already gives true even with
    // a timeout of 0.
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        // The server works in this same thread, so its sockets get on only while an event loop
        // runs here.
        QEventLoop loop;
        // A new request ends the wait at once; the short tick catches everything else.
        const auto connection
            = QObject::connect(q, &ScriptedServer::requestReceived, &loop, &QEventLoop::quit);
        // The tick is the time left, but 10 ms at most: with 4 ms left it is 4, with 500 left it
        // is 10. Closing connections send no signal that ends the loop, so
        // waitForNoOpenConnections() depends on it.
        QTimer::singleShot(static_cast<int>(qBound<qint64>(0, deadline.remainingTime(), 10)), &loop,
            &QEventLoop::quit);
        loop.exec();
        QObject::disconnect(connection);
    }
    return true;
}

// ScriptedServer

ScriptedServer::ScriptedServer(QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Private>())
{
    // Lets requestReceived carry its argument through queued connections and signal spies.
    qRegisterMetaType<TestSupport::RecordedRequest>();
    d->q = this;
    d->listener = new ServerListener(this);
}

ScriptedServer::~ScriptedServer()
{
    // Closed first, so that no new connection comes in while the present ones are taken down.
    d->listener->close();
    const QList<QPointer<ServerConnection>> connections = d->connections;
    d->connections.clear();
    // Done here and not left to the QObject destructor, which deletes children only after d is
    // gone. A connection with a callback on the stack loses its parent, so that the deletion of
    // the children passes it by.
    for (const QPointer<ServerConnection> &connection : connections) {
        if (!connection) {
            continue;
        }
        connection->detach();
        if (connection->m_callbackDepth > 0) {
            // The server is destroyed from inside one of this connection's socket signals;
            // the socket must outlive that signal, so it goes once control is back.
            connection->setParent(nullptr);
            connection->deleteLater();
        } else {
            delete connection;
        }
    }
}

bool ScriptedServer::listen(Transport transport)
{
    if (transport == Transport::Tls && (d->certificate.isNull() || d->key.isNull())) {
        qWarning("ScriptedServer: TLS needs setTlsIdentity() before listen()");
        return false;
    }
    d->transport = transport;
    // Port 0 lets the system choose a free port. port() and url() tell which one it is, so they
    // are of use only after this call.
    return d->listener->listen(QHostAddress::LocalHost, 0);
}

// The pair is read when a connection is adopted, so a change applies only to connections accepted
// later.
void ScriptedServer::setTlsIdentity(const QSslCertificate &certificate, const QSslKey &key)
{
    d->certificate = certificate;
    d->key = key;
}

ScriptedServer::Transport ScriptedServer::transport() const
{
    return d->transport;
}

quint16 ScriptedServer::port() const
{
    return d->listener->serverPort();
}

QUrl ScriptedServer::url(const QString &path, const QString &user, const QString &password) const
{
    QUrl url;
    url.setScheme(
        d->transport == Transport::Tls ? QStringLiteral("https") : QStringLiteral("http"));
    url.setHost(QStringLiteral("127.0.0.1"));
    url.setPort(port());
    // Parsed as a relative URL to split off the query and keep existing escapes: "/a%20b?x=1"
    // gives the path "/a%20b" and the query "x=1". An empty path becomes "/".
    const QUrl relative(path);
    const QString encodedPath = relative.path(QUrl::FullyEncoded);
    url.setPath(encodedPath.isEmpty() ? QStringLiteral("/") : encodedPath, QUrl::TolerantMode);
    if (relative.hasQuery()) {
        url.setQuery(relative.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    }
    // Both are taken literally, so a percent sign in them stands for itself. A password without a
    // user is left out.
    if (!user.isEmpty()) {
        url.setUserName(user, QUrl::DecodedMode);
        if (!password.isEmpty()) {
            url.setPassword(password, QUrl::DecodedMode);
        }
    }
    return url;
}

void ScriptedServer::enqueue(const ScriptedReply &reply)
{
    d->queue.append(reply);
}

// Counts only replies that no request has taken yet; one that is being delayed or written is no
// longer among them.
int ScriptedServer::pendingReplyCount() const
{
    return d->queue.size();
}

// Queued replies still go before the handler. AfterHeaders makes a difference only for requests
// with a body; others are complete once their headers are in.
void ScriptedServer::setHandler(
    std::function<ScriptedReply(const RecordedRequest &)> handler, HandlerTiming timing)
{
    d->handler = std::move(handler);
    d->handlerTiming = timing;
}

QList<RecordedRequest> ScriptedServer::requests() const
{
    return d->requests;
}

// Gives an empty record when nothing has been recorded, or nothing since clearRequests().
RecordedRequest ScriptedServer::lastRequest() const
{
    return d->requests.isEmpty() ? RecordedRequest() : d->requests.last();
}

// Counts connections since the server was made, closed ones included; clearRequests() and
// closeAllConnections() do not set it back. A test can tell from it whether a client reused its
// connection.
int ScriptedServer::connectionCount() const
{
    return d->connectionSerial;
}

int ScriptedServer::openConnectionCount() const
{
    int count = 0;
    for (const QPointer<ServerConnection> &connection : d->connections) {
        // A null entry is a connection that has deleted itself; isOpen() leaves out those that are
        // closed and still waiting for their deletion.
        if (connection && connection->isOpen()) {
            ++count;
        }
    }
    return count;
}

// count is the total in the list, not the number of new requests: with one recorded, waiting for 2
// waits for one more.
bool ScriptedServer::waitForRequests(int count, int timeoutMs)
{
    return d->waitUntil([this, count] { return d->requests.size() >= count; }, timeoutMs);
}

bool ScriptedServer::waitForNoOpenConnections(int timeoutMs)
{
    return d->waitUntil([this] { return openConnectionCount() == 0; }, timeoutMs);
}

void ScriptedServer::clearRequests()
{
    d->requests.clear();
}

// Aborts the connections, handshakes under way included, while the server goes on listening and
// keeps its queue, handler and recorded requests. A slot or the handler may call this, since the
// deletion comes later and requestDone() gives up once m_closed is set.
void ScriptedServer::closeAllConnections()
{
    const QList<QPointer<ServerConnection>> connections = d->connections;
    d->connections.clear();
    for (const QPointer<ServerConnection> &connection : connections) {
        if (connection) {
            connection->abort();
        }
    }
}

bool ScriptedServer::basicAuthMatches(
    const RecordedRequest &request, const QByteArray &user, const QByteArray &password)
{
    const QByteArray authorization = request.header(QByteArrayLiteral("Authorization"));
    const int space = authorization.indexOf(' ');
    if (space < 0 || !sameName(authorization.left(space), QByteArrayLiteral("Basic"))) {
        return false;
    }
    const QByteArray credentials = QByteArray::fromBase64(authorization.mid(space + 1).trimmed());
    // Compared as a whole and not split at the colon, so a password may contain one: user "u" with
    // password "a:b" has to give "u:a:b".
    return credentials == user + ':' + password;
}

// Computes the response for the given user, realm and password and compares it with the one sent.
// The nonces, the counter and the uri that go into the hash are those the client states in its
// header.
bool ScriptedServer::digestAuthMatches(const RecordedRequest &request, const QByteArray &user,
    const QByteArray &password, const QByteArray &realm)
{
    const QByteArray authorization = request.header(QByteArrayLiteral("Authorization"));
    const int space = authorization.indexOf(' ');
    if (space < 0 || !sameName(authorization.left(space), QByteArrayLiteral("Digest"))) {
        return false;
    }
    const QMap<QByteArray, QByteArray> params = authParams(authorization.mid(space + 1));
    if (params.value("username") != user || params.value("realm") != realm) {
        return false;
    }
    // A client that names no algorithm is taken to use MD5.
    const QByteArray algorithm = params.value("algorithm", QByteArrayLiteral("MD5")).toLower();
    const QByteArray nonce = params.value("nonce");
    const QByteArray cnonce = params.value("cnonce");
    QByteArray ha1 = md5Hex(user + ':' + realm + ':' + password);
    // The session variant hashes the first digest once more together with both nonces.
    if (algorithm == "md5-sess") {
        ha1 = md5Hex(ha1 + ':' + nonce + ':' + cnonce);
    } else if (algorithm != "md5") {
        return false;
    }
    const QByteArray ha2 = md5Hex(request.method + ':' + params.value("uri"));
    // Without a qop the older formula applies, which leaves out the counter and cnonce.
    // "auth-int", which would hash the body too, gives false.
    const QByteArray qop = params.value("qop");
    QByteArray expected;
    if (qop.isEmpty()) {
        expected = md5Hex(ha1 + ':' + nonce + ':' + ha2);
    } else if (qop.toLower() == "auth") {
        // The client's own spelling of qop goes into the hash, since that is what the client
        // hashed; only the test above ignores case.
        expected = md5Hex(
            ha1 + ':' + nonce + ':' + params.value("nc") + ':' + cnonce + ':' + qop + ':' + ha2);
    } else {
        return false;
    }
    // md5Hex() gives lower-case digits, so the response is lowered before the two are compared.
    return expected == params.value("response").toLower();
}

} // namespace TestSupport
