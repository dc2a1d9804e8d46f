/*
 * Tests a scripted HTTP server from the client side, over real loopback connections. Each test
 * starts a server of its own, gives it queued replies or a handler that computes them, and then
 * checks both ends: what the client received and what the server recorded. QNetworkAccessManager
 * is the client where Qt's reading of an answer matters, with finish() gathering the result; plain
 * sockets serve where exact bytes, pipelining or timing count. Many tests take their cases from a
 * _data method of the same name. The tests share only the certificate authority, which must exist
 * before the TLS test runs.
 */
#include "peakmemory.h"
#include "scriptedserver.h"
#include "testca.h"

#include <QAuthenticator>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSignalSpy>
#include <QSslConfiguration>
#include <QTcpSocket>
#include <QTest>

#include <functional>
#include <memory>
#include <vector>

using TestSupport::peakResidentKiB;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedReply;
using TestSupport::ScriptedServer;

namespace {

// A copy of the results, so that they can still be compared after the reply object is gone.
struct Outcome
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    // Stays 0 when no status line was received, for instance after a failed TLS handshake.
    int status = 0;
    QByteArray body;
};

// Waits, bounded, for the reply and takes what Qt made of the answer.
Outcome finish(QNetworkReply *reply)
{
    // A reply that is already finished will not emit finished() again, so waiting for it would use
    // up the whole timeout.
    if (!reply->isFinished()) {
        QSignalSpy finished(reply, &QNetworkReply::finished);
        // The wait runs the event loop. If 10 seconds pass without the signal, the values below
        // come from an unfinished reply, and the caller's comparisons have to notice it.
        finished.wait(10000);
    }
    Outcome outcome;
    outcome.error = reply->error();
    // The attribute is an invalid QVariant when no HTTP answer arrived, and toInt() turns that
    // into 0.
    outcome.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    outcome.body = reply->readAll();
    // This takes over the reply: callers pass the result of get() or put() straight in and must
    // not touch the pointer afterwards. Deletion waits for the event loop, so it is allowed even
    // right after the reply's own signal.
    reply->deleteLater();
    return outcome;
}

// A plain socket connected to the server, collecting what arrives.
struct RawClient
{
    // The readyRead lambda in connectTo() captures this, so the object has to stay at one address.
    // The socket member already makes the struct non-copyable, which is why
    // delayedAnswersDoNotWaitForEachOther() keeps its clients behind unique_ptr.
    QTcpSocket socket;
    QByteArray received;
    // Counts the bytes in both modes, so a test can check the length of a stream it does not
    // store.
    qint64 receivedBytes = 0;
    // Given what arrives instead of keeping it all in received, when set.
    std::function<void(const QByteArray &)> onData;

    // Returns false if the connection is not up within 5 seconds. Set onData before any data can
    // arrive, because bytes delivered earlier go to received. Data is collected only while the
    // event loop runs, as it does inside the QTRY macros.
    bool connectTo(const ScriptedServer &server)
    {
        QObject::connect(&socket, &QIODevice::readyRead, &socket, [this] {
            const QByteArray data = socket.readAll();
            receivedBytes += data.size();
            if (onData) {
                onData(data);
            } else {
                received += data;
            }
        });
        socket.connectToHost(QHostAddress::LocalHost, server.port());
        return socket.waitForConnected(5000);
    }
};

QByteArray sampleBody(int size)
{
    QByteArray body;
    // Room for the whole body up front: QStringBuilder's += reserves exactly what each line
    // needs, which otherwise copies the body once per line.
    body.reserve(size + 32);
    // The last line may overshoot size. A line has at most 16 bytes (5 for "line ", up to 10
    // digits and the newline), so the 32 spare bytes reserved above cover it.
    for (int i = 0; body.size() < size; ++i) {
        body += "line " + QByteArray::number(i) + '\n';
    }
    return body.left(size);
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs them in the order declared,
// initTestCase() first. A slot named like a test with _data appended supplies that test's rows, so
// the two must be renamed together, and column names must match the QFETCH names.
class TestScriptedServer : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void getIsRecorded();
    void putBodyIsRecorded();
    void keepAliveReusesConnection();
    void rawRequests_data();
    void rawRequests();
    void wireAnswers_data();
    void wireAnswers();
    void replyModes_data();
    void replyModes();
    void destroyedMidAnswer_data();
    void destroyedMidAnswer();
    void delayedAnswersDoNotWaitForEachOther();
    void headerTrickle();
    void headerFloodIsPaced_data();
    void headerFloodIsPaced();
    void answerBeforeBody_data();
    void answerBeforeBody();
    void handlerAfterHeadersReadsBodyWhenAnswerWaits();
    void authentication_data();
    void authentication();
    void tls_data();
    void tls();

private:
    // Filled by initTestCase() and read by tls(). It is a member because the certificates live in
    // a temporary folder that goes away with the object.
    TestSupport::TestCa m_ca;
};

// Runs once before the tests. If it fails, Qt Test runs none of them, so a missing openssl stops
// the tests that use no TLS too.
void TestScriptedServer::initTestCase()
{
    QVERIFY2(m_ca.create(), qPrintable(m_ca.errorString()));
}

void TestScriptedServer::getIsRecorded()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::ok(QByteArrayLiteral("hello")));
    QNetworkAccessManager nam;
    QNetworkRequest request(server.url(QStringLiteral("/cal/?x=1")));
    // The spaces around the value are there to be dropped: the recorded header has to read
    // "value". The lookup further down uses a lowercase name to show that case does not matter.
    request.setRawHeader("X-Ossel-Test", "  value  ");
    const Outcome outcome = finish(nam.get(request));

    QCOMPARE(outcome.error, QNetworkReply::NoError);
    QCOMPARE(outcome.status, 200);
    QCOMPARE(outcome.body, QByteArrayLiteral("hello"));
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest recorded = server.lastRequest();
    // Connections are numbered from 1 in the order they are made.
    QCOMPARE(recorded.connection, 1);
    QCOMPARE(recorded.method, QByteArrayLiteral("GET"));
    QCOMPARE(recorded.target, QByteArrayLiteral("/cal/?x=1"));
    // path() leaves out the query that target keeps: "/cal/?x=1" becomes "/cal/".
    QCOMPARE(recorded.path(), QByteArrayLiteral("/cal/"));
    QCOMPARE(recorded.version, QByteArrayLiteral("HTTP/1.1"));
    QCOMPARE(recorded.header("x-ossel-test"), QByteArrayLiteral("value"));
    QCOMPARE(recorded.header("Host"), "127.0.0.1:" + QByteArray::number(server.port()));
    QVERIFY(!recorded.hasHeader("Authorization"));
    QVERIFY(recorded.body.isEmpty());
}

void TestScriptedServer::putBodyIsRecorded()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    QSignalSpy received(&server, &ScriptedServer::requestReceived);
    server.enqueue(ScriptedReply::withStatus(201));
    QNetworkAccessManager nam;
    QNetworkRequest request(server.url(QStringLiteral("/cal/event.ics")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/calendar"));
    // Large enough that the body is unlikely to arrive in a single read, so the server has to put
    // it together from pieces.
    const QByteArray body = sampleBody(100000);
    const Outcome outcome = finish(nam.put(request, body));

    QCOMPARE(outcome.status, 201);
    QCOMPARE(received.count(), 1);
    // First emission, first argument. The spy stores arguments as QVariants, so RecordedRequest
    // must be known to the meta-type system for value() to return the request.
    const RecordedRequest recorded = received.at(0).at(0).value<RecordedRequest>();
    QCOMPARE(recorded.method, QByteArrayLiteral("PUT"));
    QCOMPARE(recorded.header("Content-Length"), QByteArray::number(body.size()));
    QCOMPARE(recorded.header("Content-Type"), QByteArrayLiteral("text/calendar"));
    QCOMPARE(recorded.body, body);
}

// The first reply is finished before the second request is made. Two requests in flight at once
// would let QNetworkAccessManager open a second connection, and the counts of 1 would no longer
// hold.
void TestScriptedServer::keepAliveReusesConnection()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(
        [](const RecordedRequest &request) { return ScriptedReply::ok(request.target); });
    QNetworkAccessManager nam;
    QCOMPARE(finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/a"))))).body,
        QByteArrayLiteral("/a"));
    QCOMPARE(finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/b"))))).body,
        QByteArrayLiteral("/b"));

    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(0).connection, server.requests().at(1).connection);
    QCOMPARE(server.connectionCount(), 1);
    QCOMPARE(server.openConnectionCount(), 1);
}

// Each row has the raw bytes to send, how many requests the server must record, the body of the
// last one, and whether the server must close the connection. A row with 0 requests also makes
// rawRequests() expect the warning about a malformed or oversized request.
void TestScriptedServer::rawRequests_data()
{
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<int>("requests");
    QTest::addColumn<QByteArray>("lastBody");
    QTest::addColumn<bool>("closed");

    const QByteArray get = QByteArrayLiteral("GET /one HTTP/1.1\r\nHost: x\r\n\r\n");
    // The recorded body is only the chunk data, 5 + 6 = 11 bytes. The extension after "6;" and the
    // X-Sum trailer after the last chunk must not end up in it.
    QTest::newRow("chunked upload")
        << QByteArrayLiteral("PUT /x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                             "5\r\nhello\r\n6;name=value\r\n world\r\n0\r\nX-Sum: 1\r\n\r\n")
        << 1 << QByteArrayLiteral("hello world") << false;
    // Both requests go out in one write, so the server has to find where the first ends and keep
    // the remaining bytes for the second.
    QTest::newRow("pipelined, answered in order")
        << get + "PUT /two HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc" << 2
        << QByteArrayLiteral("abc") << false;
    QTest::newRow("client asks to close")
        << QByteArrayLiteral("GET / HTTP/1.1\r\nConnection: close\r\n\r\n") << 1 << QByteArray()
        << true;
    // HTTP/1.0 closes after the answer unless the client asks for keep-alive, as the next row
    // does. HTTP/1.1 is the other way round.
    QTest::newRow("HTTP/1.0") << QByteArrayLiteral("GET / HTTP/1.0\r\n\r\n") << 1 << QByteArray()
                              << true;
    QTest::newRow("HTTP/1.0 keep-alive")
        << QByteArrayLiteral("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n") << 1
        << QByteArray() << false;
    QTest::newRow("malformed") << QByteArrayLiteral("NONSENSE\r\n\r\n") << 0 << QByteArray()
                               << true;
    // The header value alone has 1100 * 1024 = 1126400 bytes, above the 1048576 of 1 MiB, so the
    // request is refused although it is well formed.
    QTest::newRow("headers over 1 MiB")
        << "GET / HTTP/1.1\r\nX-Big: " + QByteArray(1100 * 1024, 'b') + "\r\n\r\n"
        << 0 << QByteArray() << true;
}

void TestScriptedServer::rawRequests()
{
    QFETCH(QByteArray, wire);
    QFETCH(int, requests);
    QFETCH(QByteArray, lastBody);
    QFETCH(bool, closed);

    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(
        [](const RecordedRequest &request) { return ScriptedReply::ok(request.target); });
    if (requests == 0) {
        // Qt Test fails a test when an announced message never comes, so this also checks that the
        // warning is printed. The text must match exactly, and the number is 1 because this server
        // sees a single connection.
        QTest::ignoreMessage(QtWarningMsg,
            "ScriptedServer: closing connection 1 after a malformed or "
            "oversized request");
    }
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(wire);
    QByteArray answers;
    // Connecting after the write loses nothing: the socket reads, and emits readyRead, only once
    // the event loop runs in the QTRY macros below.
    connect(&socket, &QIODevice::readyRead, this, [&] { answers += socket.readAll(); });

    if (closed) {
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
    } else {
        // Wait for the answers before looking at the state. A fresh connection is in
        // ConnectedState anyway, so that check means something only after the server has answered.
        QTRY_COMPARE_WITH_TIMEOUT(answers.count("HTTP/1.1 200 OK"), requests, 5000);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }
    QCOMPARE(server.requests().size(), requests);
    if (requests > 0) {
        QCOMPARE(server.lastRequest().body, lastBody);
        QCOMPARE(answers.count("HTTP/1.1 200 OK"), requests);
    }
    if (requests == 2) {
        // The handler echoes the target as the body, so the positions of the two targets give the
        // order of the answers.
        QVERIFY(answers.indexOf("/one") < answers.indexOf("/two"));
    }
}

// Each row gives the exact bytes a reply must put on the wire and whether the server closes
// afterwards. The one reply variable is changed from row to row, so settings carry over until it
// is set back to hello; moving or inserting a row can change those after it.
void TestScriptedServer::wireAnswers_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QByteArray>("wire");
    QTest::addColumn<bool>("closed");

    using Mode = ScriptedReply::Mode;
    const QByteArray get = QByteArrayLiteral("GET");
    const ScriptedReply hello = ScriptedReply::ok(QByteArrayLiteral("hello"));
    const QByteArray status = QByteArrayLiteral("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n");
    ScriptedReply reply = hello;
    QTest::newRow("normal") << get << reply << status + "Content-Length: 5\r\n\r\nhello" << false;
    // The length is still that of the body a GET would get, but no body follows.
    QTest::newRow("HEAD") << QByteArrayLiteral("HEAD") << reply
                          << status + "Content-Length: 5\r\n\r\n"
                          << false;
    reply.mode = Mode::Chunked;
    // With 3 bytes per chunk "hello" is sent as "hel" and "lo", followed by the empty chunk that
    // ends the body.
    reply.chunkSize = 3;
    QTest::newRow("chunked") << get << reply
                             << status
            + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n2\r\nlo\r\n0\r\n\r\n"
                             << false;
    reply.mode = Mode::CloseMidChunked;
    // The cut counts body bytes, not framing: 4 bytes make one full chunk "hel" and a short one
    // "l". The closing 0 chunk is missing, so a client can tell that the body is incomplete. The
    // next row reuses the 4 and sends "hell" out of an announced 5.
    reply.cutAfterBytes = 4;
    QTest::newRow("close mid chunked")
        << get << reply << status + "Transfer-Encoding: chunked\r\n\r\n3\r\nhel\r\n1\r\nl\r\n"
        << true;
    reply.mode = Mode::CloseMidBody;
    QTest::newRow("close mid body")
        << get << reply << status + "Content-Length: 5\r\n\r\nhell" << true;
    reply.mode = Mode::CloseBeforeAnswer;
    QTest::newRow("close before answer") << get << reply << QByteArray() << true;
    reply = hello;
    reply.closeAfter = true;
    QTest::newRow("close after") << get << reply
                                 << status + "Content-Length: 5\r\nConnection: close\r\n\r\nhello"
                                 << true;
    reply = hello;
    // Without a length or chunks, only the end of the connection marks the end of the body, so the
    // server has to close.
    reply.noContentLength = true;
    QTest::newRow("without length") << get << reply << status + "\r\nhello" << true;
    reply = hello;
    // A scripted Content-Length replaces the computed one. Five bytes are sent where 99 are
    // announced and the connection stays open, which leaves a client waiting for the other 94.
    reply.withHeader(QByteArrayLiteral("Content-Length"), QByteArrayLiteral("99"));
    QTest::newRow("scripted length")
        << get << reply << status + "Content-Length: 99\r\n\r\nhello" << false;
    reply = hello;
    reply.gzip = true;
    // The expected bytes come from the same compressor, so this row checks headers and framing;
    // that the data unpacks again is covered by the gzip rows of replyModes().
    const QByteArray packed = ScriptedReply::gzipCompress(QByteArrayLiteral("hello"));
    QTest::newRow("gzip") << get << reply
                          << status + "Content-Encoding: gzip\r\nContent-Length: "
            + QByteArray::number(packed.size()) + "\r\n\r\n" + packed
                          << false;
    reply = ScriptedReply::withStatus(299);
    reply.reason = QByteArrayLiteral("Fine");
    QTest::newRow("own reason") << get << reply
                                << QByteArrayLiteral(
                                       "HTTP/1.1 299 Fine\r\nContent-Length: 0\r\n\r\n")
                                << false;
    QTest::newRow("no content") << get << ScriptedReply::withStatus(204)
                                << QByteArrayLiteral("HTTP/1.1 204 No Content\r\n\r\n") << false;
    QTest::newRow("redirect") << get << ScriptedReply::redirect(301, QByteArrayLiteral("/new/"))
                              << QByteArrayLiteral("HTTP/1.1 301 Moved Permanently\r\nLocation: "
                                                   "/new/\r\nContent-Length: 0\r\n\r\n")
                              << false;
    reply = hello;
    // The blank line that ends the headers is never sent and the connection stays open.
    reply.mode = Mode::SilentInHeaders;
    QTest::newRow("silent in headers") << get << reply << status + "Content-Length: 5\r\n" << false;
    reply = hello;
    reply.mode = Mode::MisframedChunked;
    reply.chunkSize = 2;
    // Three valid body bytes come first, as "he" and "l", and then the broken framing. Here that
    // is the line "zz", which is no hexadecimal chunk size.
    reply.cutAfterBytes = 3;
    QTest::newRow("misframed chunked, bad size line")
        << get << reply << status + "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n1\r\nl\r\nzz\r\n"
        << false;
    // Replaces only the broken part, while the chunk size 2 and the cut at 3 still apply. The
    // chunk announces 2 bytes but carries "lo!", so "!" stands where the CRLF belongs.
    reply.framingTail = QByteArrayLiteral("2\r\nlo!\r\n0\r\n\r\n");
    QTest::newRow("misframed chunked, data without CRLF")
        << get << reply
        << status + "Transfer-Encoding: chunked\r\n\r\n2\r\nhe\r\n1\r\nl\r\n2\r\nlo!\r\n0\r\n\r\n"
        << false;
    reply = hello;
    reply.mode = Mode::HeaderFlood;
    reply.floodLines = 3;
    // The 14 bytes are counted without the CRLF: "X-Flood-1: " takes 11, which leaves room for
    // "aaa".
    reply.floodLineBytes = 14;
    QTest::newRow("header flood") << get << reply
                                  << status
            + "Content-Length: 5\r\nX-Flood-1: aaa\r\nX-Flood-2: aaa\r\nX-Flood-3: aaa\r\n"
              "\r\nhello" << false;
    reply.floodLines = 2;
    // A length too small for the name is raised until one "a" fits, so these lines have 12 bytes
    // plus CRLF.
    reply.floodLineBytes = 0;
    reply.closeAfter = true;
    QTest::newRow("header flood, shortest lines, close after") << get << reply
                                                               << status
            + "Content-Length: 5\r\nConnection: close\r\nX-Flood-1: a\r\nX-Flood-2: a\r\n"
              "\r\nhello" << true;
    reply.closeAfter = false;
    QTest::newRow("header flood, HEAD")
        << QByteArrayLiteral("HEAD") << reply
        << status + "Content-Length: 5\r\nX-Flood-1: a\r\nX-Flood-2: a\r\n\r\n"
        << false;
    QTest::newRow("basic challenge")
        << get << ScriptedReply::basicChallenge(QByteArrayLiteral("r"))
        << QByteArrayLiteral("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"r\"\r\n"
                             "Content-Length: 0\r\n\r\n")
        << false;
}

void TestScriptedServer::wireAnswers()
{
    QFETCH(QByteArray, method);
    QFETCH(ScriptedReply, reply);
    QFETCH(QByteArray, wire);
    QFETCH(bool, closed);

    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(reply);
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, server.port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(method + " / HTTP/1.1\r\nHost: x\r\n\r\n");
    QByteArray answer;
    connect(&socket, &QIODevice::readyRead, this, [&] { answer += socket.readAll(); });

    if (closed) {
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 5000);
    } else {
        // Waiting for at least the expected size, not for equality, makes surplus bytes end the
        // wait and fail the exact comparison below with both values printed.
        QTRY_VERIFY_WITH_TIMEOUT(answer.size() >= wire.size(), 5000);
        QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    }
    QCOMPARE(answer, wire);
}

// The same kinds of reply as in wireAnswers_data(), judged by what Qt makes of them: the network
// error and the body after any decoding.
void TestScriptedServer::replyModes_data()
{
    QTest::addColumn<ScriptedReply>("reply");
    QTest::addColumn<QNetworkReply::NetworkError>("error");
    QTest::addColumn<QByteArray>("body");

    const QByteArray body = sampleBody(20000);
    using Mode = ScriptedReply::Mode;
    ScriptedReply reply = ScriptedReply::ok(body);
    QTest::newRow("normal") << reply << QNetworkReply::NoError << body;
    reply.mode = Mode::Chunked;
    // 20000 bytes in chunks of 777 give 25 full chunks and a last one of 575.
    reply.chunkSize = 777;
    QTest::newRow("chunked") << reply << QNetworkReply::NoError << body;
    reply = ScriptedReply::ok(body);
    reply.gzip = true;
    QTest::newRow("gzip") << reply << QNetworkReply::NoError << body;
    reply.mode = Mode::Chunked;
    QTest::newRow("gzip chunked") << reply << QNetworkReply::NoError << body;
    reply = ScriptedReply::ok(body);
    reply.mode = Mode::CloseMidBody;
    // The headers announce 20000 bytes and 100 arrive. Qt reports the lost connection but still
    // hands out those 100.
    reply.cutAfterBytes = 100;
    QTest::newRow("close mid body")
        << reply << QNetworkReply::RemoteHostClosedError << body.left(100);
    reply = ScriptedReply::ok(QByteArrayLiteral("slow"));
    reply.mode = Mode::Trickle;
    reply.trickleIntervalMs = 20;
    reply.delayMs = 50;
    QTest::newRow("trickle") << reply << QNetworkReply::NoError << QByteArrayLiteral("slow");
}

void TestScriptedServer::replyModes()
{
    QFETCH(ScriptedReply, reply);
    QFETCH(QNetworkReply::NetworkError, error);
    QFETCH(QByteArray, body);

    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(reply);
    QNetworkAccessManager nam;
    const Outcome outcome = finish(nam.get(QNetworkRequest(server.url())));

    QCOMPARE(outcome.error, error);
    QCOMPARE(outcome.body, body);
    QCOMPARE(server.requests().size(), 1);
    // Qt unpacks an answer by itself only when it added Accept-Encoding on its own, so the plain
    // body compared above depends on this header not being set by the test.
    if (reply.gzip) {
        QVERIFY(server.lastRequest().header("Accept-Encoding").contains("gzip"));
    }
}

// Each row leaves the server with an open connection or a running timer when it is destroyed.
void TestScriptedServer::destroyedMidAnswer_data()
{
    QTest::addColumn<ScriptedReply>("reply");

    ScriptedReply reply = ScriptedReply::ok(QByteArrayLiteral("slowly"));
    reply.mode = ScriptedReply::Mode::Trickle;
    reply.trickleIntervalMs = 10;
    QTest::newRow("trickle") << reply;
    reply.mode = ScriptedReply::Mode::Endless;
    QTest::newRow("endless") << reply;
    reply.mode = ScriptedReply::Mode::NeverAnswer;
    QTest::newRow("never answer") << reply;
    reply = ScriptedReply::ok();
    reply.delayMs = 10000;
    QTest::newRow("delayed") << reply;
}

void TestScriptedServer::destroyedMidAnswer()
{
    QFETCH(ScriptedReply, reply);

    // On the heap, so that the server can be destroyed while the client's reply is still pending.
    auto server = std::make_unique<ScriptedServer>();
    QVERIFY(server->listen());
    server->enqueue(reply);
    QNetworkAccessManager nam;
    QNetworkReply *networkReply = nam.get(QNetworkRequest(server->url()));
    // Without this the server might go away before the request reached it, and the test would only
    // show a failed connection.
    QVERIFY(server->waitForRequests(1));
    QTest::qWait(50);
    server.reset();
    const Outcome outcome = finish(networkReply);

    // Either error is right: the client sees the connection drop, or it tries again and finds
    // nobody listening on the port.
    QVERIFY(outcome.error == QNetworkReply::RemoteHostClosedError
        || outcome.error == QNetworkReply::ConnectionRefusedError);
}

// Each connection waits for its own delayed answer, none for another's.
void TestScriptedServer::delayedAnswersDoNotWaitForEachOther()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::ok(request.target);
        reply.delayMs = 600;
        return reply;
    });
    std::vector<std::unique_ptr<RawClient>> clients;
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<RawClient>());
        QVERIFY(clients.back()->connectTo(server));
        clients.back()->socket.write(
            "GET /" + QByteArray::number(i) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    auto answered = [&clients] {
        for (size_t i = 0; i < clients.size(); ++i) {
            // The blank line in front pins the body to exactly "/" and the client's index, so an
            // answer that went to the wrong connection does not count.
            if (!clients[i]->received.endsWith("\r\n\r\n/" + QByteArray::number(int(i)))) {
                return false;
            }
        }
        return true;
    };
    QTRY_VERIFY_WITH_TIMEOUT(answered(), 5000);
    // Three delays of 600 ms one after the other would take 1800 ms, side by side little more than
    // 600. The lower bound below proves that the delay happened at all, with 10 ms of slack for a
    // timer that fires early.
    QVERIFY2(timer.elapsed() < 1000, QByteArray::number(timer.elapsed()));
    QVERIFY(timer.elapsed() >= 590);
    QCOMPARE(server.connectionCount(), 3);
}

void TestScriptedServer::headerTrickle()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::ok(QByteArrayLiteral("never"));
    reply.mode = ScriptedReply::Mode::HeaderTrickle;
    reply.trickleIntervalMs = 50;
    server.enqueue(reply);
    RawClient client;
    QVERIFY(client.connectTo(server));
    client.socket.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    // The lines have to arrive one at a time: when the first is in, the second must still be 50 ms
    // away.
    QTRY_VERIFY_WITH_TIMEOUT(client.received.contains("X-Trickle-1: t\r\n"), 5000);
    QVERIFY(client.received.startsWith("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"));
    QVERIFY(!client.received.contains("X-Trickle-2:"));
    QTRY_VERIFY_WITH_TIMEOUT(client.received.contains("X-Trickle-4: t\r\n"), 5000);
    // The header section never ends.
    QVERIFY(!client.received.contains("\r\n\r\n"));
    QVERIFY(!client.received.contains("never"));
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void TestScriptedServer::headerFloodIsPaced_data()
{
    QTest::addColumn<int>("lines");
    QTest::addColumn<qint64>("lineBytes");
    QTest::newRow("100000 lines") << 100000 << qint64(25);
    // 32 MiB is 128 times the header limit the client has; a larger line only takes longer to
    // read, under the sanitizers above all.
    QTest::newRow("one 32 MiB line") << 1 << qint64(32) * 1024 * 1024;
}

// However long the flood, the server holds only a few 64 KiB of it at a time: the client here,
// in the same process, reads it all and the process's peak memory stays far below its size.
void TestScriptedServer::headerFloodIsPaced()
{
    QFETCH(int, lines);
    QFETCH(qint64, lineBytes);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::ok(QByteArrayLiteral("after the flood"));
    reply.mode = ScriptedReply::Mode::HeaderFlood;
    reply.floodLines = lines;
    reply.floodLineBytes = lineBytes;
    server.enqueue(reply);
    // Measured before the client and the flood exist, so that the difference at the end covers
    // both.
    const qint64 peakBefore = peakResidentKiB(true);
    // Only the start and the end of the stream are kept; the rest is counted.
    RawClient client;
    QByteArray head;
    QByteArray tail;
    // Up to 4096 bytes of a delivery are added while head is shorter than 4096, so it stays below
    // 8192. tail is cut to the last 4096 bytes after each delivery, so text split across two
    // deliveries is still found whole. Keeping the full stream would add the client's own copy to
    // the memory being measured.
    client.onData = [&head, &tail](const QByteArray &data) {
        if (head.size() < 4096) {
            head += data.left(4096);
        }
        tail = QByteArray(tail + data).right(4096);
    };
    QVERIFY(client.connectTo(server));
    client.socket.write("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    qint64 lineTotal = 0;
    for (int i = 1; i <= lines; ++i) {
        const qint64 prefix = QByteArray("X-Flood-" + QByteArray::number(i) + ": ").size();
        lineTotal += qMax(lineBytes, prefix + 1) + 2;
    }
    const QByteArray status
        = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 15\r\n";
    // The 2 is the blank line after the headers, the 15 the length of "after the flood", as in the
    // Content-Length above.
    const qint64 total = status.size() + lineTotal + 2 + 15;
    QTRY_VERIFY_WITH_TIMEOUT(client.receivedBytes >= total, 60000);
    // Gives surplus bytes time to arrive, so that the exact comparison can catch them.
    QTest::qWait(50);
    QCOMPARE(client.receivedBytes, total);
    QVERIFY(head.startsWith(status + "X-Flood-1: aaa"));
    QVERIFY(tail.endsWith("aaa\r\n\r\nafter the flood"));
    // With a single 32 MiB line the name lies far in front of the 4096 bytes that tail keeps.
    if (lines > 1) {
        QVERIFY(tail.contains("\r\nX-Flood-" + QByteArray::number(lines) + ": a"));
    }
    const qint64 peakAfter = peakResidentKiB();
    // Two readings of 0 would otherwise look like no growth and pass.
    QVERIFY(peakBefore > 0 && peakAfter > 0);
    // The limit is 32 MiB in KiB. The single-line row alone sends more than that, so a server that
    // built the line whole in memory would go over it.
    QVERIFY2(peakAfter - peakBefore < 32 * 1024,
        qPrintable(QStringLiteral("peak grew by %1 KiB").arg(peakAfter - peakBefore)));
    QCOMPARE(server.requests().size(), 1);
}

void TestScriptedServer::answerBeforeBody_data()
{
    QTest::addColumn<bool>("queued");
    QTest::addColumn<bool>("chunked");
    QTest::newRow("queued, with length") << true << false;
    QTest::newRow("handler, with length") << false << false;
    QTest::newRow("handler, chunked") << false << true;
}

// The answer comes while the client is still sending the body, and the body is never read.
void TestScriptedServer::answerBeforeBody()
{
    QFETCH(bool, queued);
    QFETCH(bool, chunked);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply challenge = ScriptedReply::basicChallenge(QByteArrayLiteral("dav"));
    // Lets the answer go out once the headers are in. The queued row relies on this flag alone;
    // the other rows also need the handler to be asked that early, hence
    // HandlerTiming::AfterHeaders.
    challenge.answerBeforeBody = true;
    challenge.closeAfter = true;
    if (queued) {
        server.enqueue(challenge);
    } else {
        server.setHandler(
            [challenge](const RecordedRequest &request) {
                // Asked while only the headers are in.
                return request.body.isEmpty() ? challenge : ScriptedReply::ok();
            },
            ScriptedServer::HandlerTiming::AfterHeaders);
    }
    RawClient client;
    QVERIFY(client.connectTo(server));
    const int bodySize = 16 * 1024 * 1024;
    client.socket.write(QByteArray("REPORT /c/ HTTP/1.1\r\nHost: x\r\n")
        + (chunked ? QByteArray("Transfer-Encoding: chunked\r\n\r\n")
                   : "Content-Length: " + QByteArray::number(bodySize) + "\r\n\r\n"));
    // A first part of the body, then the rest once the answer is in, as a client sending a
    // large body would.
    const QByteArray part(64 * 1024, 'b');
    // In the chunked row the size line is hexadecimal: 65536 bytes are announced as "10000".
    client.socket.write(
        chunked ? QByteArray::number(part.size(), 16) + "\r\n" + part + "\r\n" : part);
    const QByteArray expected
        = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"dav\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
    QTRY_COMPARE_WITH_TIMEOUT(client.received, expected, 5000);
    // The remaining 16711680 bytes go out without chunk framing even in the chunked row. That
    // makes no difference, because the server has stopped reading the body.
    client.socket.write(QByteArray(bodySize - part.size(), 'b'));
    // The server closed with the body unread, which the kernel answers with a reset.
    QTRY_COMPARE_WITH_TIMEOUT(client.socket.state(), QAbstractSocket::UnconnectedState, 5000);
    // Compared again after the disconnect, to show that nothing followed the one answer.
    QCOMPARE(client.received, expected);
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArrayLiteral("REPORT"));
    QVERIFY(request.bodyUnread);
    QVERIFY(request.body.isEmpty());
    QCOMPARE(server.pendingReplyCount(), 0);
}

// A handler asked at the headers that does not answer early gets the body read before its
// answer goes out, and the request is recorded with it.
void TestScriptedServer::handlerAfterHeadersReadsBodyWhenAnswerWaits()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    QList<QByteArray> seenBodies;
    server.setHandler(
        [&seenBodies](const RecordedRequest &request) {
            seenBodies.append(request.body);
            return ScriptedReply::ok(QByteArrayLiteral("read"));
        },
        ScriptedServer::HandlerTiming::AfterHeaders);
    RawClient client;
    QVERIFY(client.connectTo(server));
    const QByteArray body = sampleBody(3 * 1024 * 1024);
    // The GET follows the 3 MiB body in the same write, so it is recognised only if the server
    // reads exactly Content-Length bytes first.
    client.socket.write(
        "PUT /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + QByteArray::number(body.size())
        + "\r\n\r\n" + body + "GET /y HTTP/1.1\r\nHost: x\r\n\r\n");
    QTRY_COMPARE_WITH_TIMEOUT(client.received.count("HTTP/1.1 200 OK"), 2, 5000);
    QCOMPARE(server.requests().size(), 2);
    QCOMPARE(server.requests().at(0).body, body);
    QVERIFY(!server.requests().at(0).bodyUnread);
    // Asked once per request, the first time before its body was in.
    QCOMPARE(seenBodies, QList<QByteArray>({QByteArray(), QByteArray()}));
    QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
}

void TestScriptedServer::authentication_data()
{
    QTest::addColumn<bool>("digest");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("status");

    QTest::newRow("basic") << false << QStringLiteral("s3cret") << 200;
    QTest::newRow("basic, wrong password") << false << QStringLiteral("guess") << 401;
    QTest::newRow("digest") << true << QStringLiteral("s3cret") << 200;
    QTest::newRow("digest, wrong password") << true << QStringLiteral("guess") << 401;
}

void TestScriptedServer::authentication()
{
    QFETCH(bool, digest);
    QFETCH(QString, password);
    QFETCH(int, status);

    const QByteArray realm = QByteArrayLiteral("Ossel test");
    ScriptedServer server;
    QVERIFY(server.listen());
    // A handler instead of queued replies, because the answer depends on the credentials: a
    // request without them, or with wrong ones, gets the challenge again.
    server.setHandler([digest, realm](const RecordedRequest &request) {
        if (digest) {
            return ScriptedServer::digestAuthMatches(request, "alice", "s3cret", realm)
                ? ScriptedReply::ok(QByteArrayLiteral("welcome"))
                : ScriptedReply::digestChallenge(realm, QByteArrayLiteral("a1b2c3d4"));
        }
        return ScriptedServer::basicAuthMatches(request, "alice", "s3cret")
            ? ScriptedReply::ok(QByteArrayLiteral("welcome"))
            : ScriptedReply::basicChallenge(realm);
    });
    QNetworkAccessManager nam;
    int asked = 0;
    connect(&nam, &QNetworkAccessManager::authenticationRequired, this,
        [&](QNetworkReply *, QAuthenticator *authenticator) {
            // Answering once only lets Qt give up on a wrong password instead of looping.
            if (++asked == 1) {
                authenticator->setUser(QStringLiteral("alice"));
                authenticator->setPassword(password);
            }
        });
    const Outcome outcome = finish(nam.get(QNetworkRequest(server.url(QStringLiteral("/dav/")))));

    QCOMPARE(outcome.status, status);
    QCOMPARE(outcome.error,
        status == 200 ? QNetworkReply::NoError : QNetworkReply::AuthenticationRequiredError);
    // Qt sends the first request without credentials and repeats it after the challenge, so even a
    // successful login takes two requests.
    QVERIFY(server.requests().size() >= 2);
    QVERIFY(!server.requests().first().hasHeader("Authorization"));
    QVERIFY(server.lastRequest().hasHeader("Authorization"));
}

void TestScriptedServer::tls_data()
{
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<QNetworkReply::NetworkError>("error");

    QTest::newRow("trusted CA") << true << QNetworkReply::NoError;
    QTest::newRow("unknown CA") << false << QNetworkReply::SslHandshakeFailedError;
}

void TestScriptedServer::tls()
{
    QFETCH(bool, trustCa);
    QFETCH(QNetworkReply::NetworkError, error);

    ScriptedServer server;
    // The identity is set before listen(), so that it is in place for the first handshake.
    server.setTlsIdentity(m_ca.serverCertificate(), m_ca.serverKey());
    QVERIFY(server.listen(ScriptedServer::Transport::Tls));
    QCOMPARE(server.url().scheme(), QStringLiteral("https"));
    server.enqueue(ScriptedReply::ok(QByteArrayLiteral("secure")));
    QNetworkAccessManager nam;
    QNetworkRequest request(server.url());
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    if (trustCa) {
        // Replaces the default list, which leaves the test CA as the only one trusted. In the
        // other row the default list stays, and it does not contain a CA made moments ago.
        configuration.setCaCertificates({m_ca.caCertificate()});
    }
    request.setSslConfiguration(configuration);
    const Outcome outcome = finish(nam.get(request));

    QCOMPARE(outcome.error, error);
    QCOMPARE(outcome.body, trustCa ? QByteArrayLiteral("secure") : QByteArray());
    // After a failed handshake nothing is recorded and the connection is not counted either, so
    // connectionCount() covers only connections whose handshake succeeded.
    QCOMPARE(server.requests().size(), trustCa ? 1 : 0);
    QCOMPARE(server.connectionCount(), trustCa ? 1 : 0);
}

int main(int argc, char **argv)
{
    // Loopback requests must never be sent through a proxy the environment names.
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY",
             "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"}) {
        qunsetenv(name);
    }
    // Sockets, timers and the event loop need an application object, so it is created before the
    // test object and outlives it.
    QCoreApplication app(argc, argv);
    TestScriptedServer test;
    // Returns the number of failed tests, so the exit code is 0 only when none failed.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_scriptedserver.moc"
