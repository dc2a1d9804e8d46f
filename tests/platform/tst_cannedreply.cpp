/*
 * Checks that requests can be answered from memory by a responder function while the job still
 * handles the answer as if it had come over the network. The responder is shared by the whole
 * process: a test installs it, creates a job, runs the event loop through finish() and then reads
 * error, metadata and data from the job. The cases cover plain answers, decoding, cut-off bodies
 * and redirects, and the last test shows that an empty responder sends requests to a real server
 * again.
 */
#include "cannedreply.h"
#include "davjob.h"
#include "scriptedserver.h"
#include "sluice.h"
#include "storedtransferjob.h"

#include <QSignalSpy>
#include <QTest>

#include <zlib.h>

using Sluice::CannedAnswer;
using Sluice::CannedRequest;
using Sluice::HeaderList;

// Makes HeaderList usable as a data column, since addColumn() and QFETCH need a type known to Qt's
// meta-type system. The macro has to stand at global scope, outside the namespace below.
Q_DECLARE_METATYPE(Sluice::HeaderList)

namespace {

// The responder answers for this address, so nothing has to listen on it.
const QUrl collectionUrl(QStringLiteral("http://127.0.0.1:1/dav/cal/"));

// Compresses in one go. In zlib, 15 selects the largest window and the added 16 asks for a gzip
// wrapper instead of a zlib one, which is what "Content-Encoding: gzip" announces.
QByteArray gzipped(const QByteArray &data)
{
    z_stream stream {};
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound() needs the initialised stream, because the bound depends on its settings. With
    // that much room, the single deflate() call with Z_FINISH can write everything.
    QByteArray out(int(deflateBound(&stream, uLong(data.size()))) + 32, Qt::Uninitialized);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.constData()));
    stream.avail_in = uInt(data.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    // The buffer was sized for the worst case, so it is cut to the bytes really written.
    out.resize(int(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Runs a job to its result; the responder answers in the meantime.
void finish(Sluice::SimpleJob *job)
{
    // Callers read the job after its result, so it must not delete itself. They take it over with
    // a unique_ptr once this returns.
    job->setAutoDelete(false);
    QSignalSpy spy(job, &Errand::result);
    QVERIFY(spy.wait(5000));
    QCOMPARE(spy.count(), 1);
}

} // namespace

// A harness answers requests from memory through the transport's own completion path.
class TestCannedReply : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // QTest calls this after each test function and data row, also after a failed one. The
    // responders capture locals of the test by reference, so none may stay installed once the test
    // has returned.
    void cleanup() { Sluice::setCannedResponder({}); }
    void answer_data();
    void answer();
    void redirectIsFollowed();
    void emptyResponderRestoresNetwork();
};

void TestCannedReply::answer_data()
{
    QTest::addColumn<bool>("dav");
    QTest::addColumn<int>("status");
    QTest::addColumn<HeaderList>("headers");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("responseCode");
    QTest::addColumn<QByteArray>("data");

    const QByteArray xml("<multistatus xmlns=\"DAV:\"/>");
    const HeaderList xmlType {qMakePair(QByteArray("Content-Type"), QByteArray("text/xml"))};
    QTest::newRow("multistatus") << true << 207 << xmlType << xml << 0 << "207" << xml;
    // For a DAV request an HTTP error status is a normal answer: no job error, with status and
    // body passed on. The GET row below expects a job error for its 404.
    QTest::newRow("dav error status is an answer")
        << true << 403 << HeaderList() << QByteArray("no") << 0 << "403" << QByteArray("no");
    QTest::newRow("get not found")
        << false << 404 << HeaderList() << QByteArray() << 143 << "404" << QByteArray();
    QTest::newRow("gzip is decoded")
        << false << 200
        << HeaderList {qMakePair(QByteArray("Content-Encoding"), QByteArray("gzip"))}
        << gzipped("BEGIN:VCALENDAR") << 0 << "200" << QByteArray("BEGIN:VCALENDAR");
    // The header promises 99 bytes and the body has 5. The whole answer is then dropped: an error,
    // no response code and no partial data.
    QTest::newRow("body shorter than its length")
        << false << 200 << HeaderList {qMakePair(QByteArray("Content-Length"), QByteArray("99"))}
        << QByteArray("short") << 112 << "" << QByteArray();
    // Without a length, only the unclosed XML elements reveal that the answer was cut.
    QTest::newRow("cut xml without length")
        << true << 207 << xmlType << QByteArray("<multistatus xmlns=\"DAV:\"><response>") << 112
        << "" << QByteArray();
    // Status 0 stands for no answer at all.
    QTest::newRow("no answer") << true << 0 << HeaderList() << QByteArray() << 112 << ""
                               << QByteArray();
}

void TestCannedReply::answer()
{
    QFETCH(bool, dav);
    QFETCH(int, status);
    QFETCH(HeaderList, headers);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(QString, responseCode);
    QFETCH(QByteArray, data);

    QList<CannedRequest> asked;
    // Added to each row so that the propagated headers have a known line to look for at the end.
    headers.append(qMakePair(QByteArray("ETag"), QByteArray("\"e-1\"")));
    Sluice::setCannedResponder([&](const CannedRequest &request) {
        asked.append(request);
        return CannedAnswer {status, headers, body};
    });
    Sluice::SimpleJob *job = dav
        ? static_cast<Sluice::SimpleJob *>(Sluice::davPropFind(
            collectionUrl, QStringLiteral("<propfind xmlns=\"DAV:\"/>"), QStringLiteral("1")))
        : Sluice::storedGet(collectionUrl);
    // Has to be set before finish() runs the event loop, where the request is answered. It asks
    // for the answer's headers in the "HTTP-Headers" metadata read below.
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    finish(job);
    const std::unique_ptr<Sluice::SimpleJob> owned(job);

    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().method, dav ? QByteArray("PROPFIND") : QByteArray("GET"));
    QCOMPARE(asked.first().url, collectionUrl);
    if (dav) {
        QCOMPARE(asked.first().body, QByteArray("<propfind xmlns=\"DAV:\"/>"));
        QVERIFY(asked.first().headers.contains(qMakePair(QByteArray("Depth"), QByteArray("1"))));
    }
    QCOMPARE(job->error(), error);
    QCOMPARE(job->queryMetaData(QStringLiteral("responsecode")), responseCode);
    // The cast is valid because the same flag chose which kind of job was created.
    const QByteArray received = dav ? static_cast<Sluice::DavJob *>(job)->responseData()
                                    : static_cast<Sluice::StoredTransferJob *>(job)->data();
    QCOMPARE(received, data);
    // Rows that expect no response code count as unanswered, so there are no headers to check.
    if (!responseCode.isEmpty()) {
        QVERIFY(job->queryMetaData(QStringLiteral("HTTP-Headers"))
                    .split(QLatin1Char('\n'))
                    .contains(QStringLiteral("ETag: \"e-1\"")));
    }
}

// The first request gets a 301 with a relative Location, later ones a 200. "/moved/" must be
// resolved against the first URL, keeping host and port, and the job reports only the final
// answer.
void TestCannedReply::redirectIsFollowed()
{
    QList<QUrl> asked;
    Sluice::setCannedResponder([&asked](const CannedRequest &request) {
        asked.append(request.url);
        if (asked.size() == 1) {
            return CannedAnswer {
                301, {qMakePair(QByteArray("Location"), QByteArray("/moved/"))}, {}};
        }
        return CannedAnswer {200, {}, QByteArray("there")};
    });
    Sluice::StoredTransferJob *job = Sluice::storedGet(collectionUrl);
    finish(job);
    const std::unique_ptr<Sluice::SimpleJob> owned(job);
    QCOMPARE(
        asked, QList<QUrl>({collectionUrl, QUrl(QStringLiteral("http://127.0.0.1:1/moved/"))}));
    QCOMPARE(job->error(), 0);
    QCOMPARE(job->data(), QByteArray("there"));
}

void TestCannedReply::emptyResponderRestoresNetwork()
{
    TestSupport::ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(TestSupport::ScriptedReply::ok("from the network"));
    // The body "x" differs from the server's, so the data shows which of the two answered after
    // the responder is cleared.
    Sluice::setCannedResponder([](const CannedRequest &) { return CannedAnswer {200, {}, "x"}; });
    Sluice::setCannedResponder({});
    QVERIFY(!Sluice::cannedResponder());
    Sluice::StoredTransferJob *job = Sluice::storedGet(server.url(QStringLiteral("/a")));
    finish(job);
    const std::unique_ptr<Sluice::SimpleJob> owned(job);
    QCOMPARE(job->data(), QByteArray("from the network"));
    QCOMPARE(server.requests().size(), 1);
}

QTEST_GUILESS_MAIN(TestCannedReply)
#include "tst_cannedreply.moc"
