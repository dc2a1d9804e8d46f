// The bounds of the transport against hostile or careless servers: header limits, chunked
// framing, silence while headers arrive, login loops, no protocol upgrade on plain http,
// requests in parallel, a login sent up front, and an early answer to a large upload.

#include "davjob.h"
#include "deletejob.h"
#include "peakmemory.h"
#include "scriptedserver.h"
#include "sluice.h"
#include "sluicetestjobs.h"
#include "storedtransferjob.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include <memory>
#include <vector>

using TestSupport::peakResidentKiB;
using TestSupport::RecordedRequest;
using TestSupport::ScriptedReply;
using TestSupport::ScriptedServer;
using Mode = TestSupport::ScriptedReply::Mode;

using namespace SluiceTest;

namespace {

const QByteArray smallMultistatus
    = "<multistatus xmlns=\"DAV:\"><response><href>/c/1.ics</href></response></multistatus>";

Sluice::TransportSettings settingsWith(int inactivityMs, int deadlineMs)
{
    Sluice::TransportSettings settings;
    settings.inactivityTimeoutMs = inactivityMs;
    settings.requestDeadlineMs = deadlineMs;
    return settings;
}

Sluice::TransportSettings quickSettings()
{
    return settingsWith(5000, 20000);
}

// The answer's body as the job hands it out; empty for a DELETE.
QByteArray dataOf(Sluice::SimpleJob *job)
{
    if (auto *dav = qobject_cast<Sluice::DavJob *>(job)) {
        return dav->responseData();
    }
    if (auto *stored = qobject_cast<Sluice::StoredTransferJob *>(job)) {
        return stored->data();
    }
    return {};
}

// What a job ended with, for failure messages.
QByteArray outcome(const Finished &f)
{
    return QStringLiteral("results %1, error %2 (%3), responsecode \"%4\", after %5 ms")
        .arg(f.results)
        .arg(f.job->error())
        .arg(f.job->errorString(), f.job->queryMetaData(QStringLiteral("responsecode")))
        .arg(f.elapsedMs)
        .toUtf8();
}

bool isDav(const QString &verb)
{
    return verb == QLatin1String("PROPFIND") || verb == QLatin1String("REPORT")
        || verb == QLatin1String("PROPPATCH");
}

// A DAV job ends with the status as its answer, the others with an error for it.
int errorFor401(const QString &verb)
{
    return isDav(verb) ? 0 : int(Sluice::AuthenticationFailed);
}

QList<QByteArray> tokens(const QByteArray &value)
{
    QList<QByteArray> result;
    const QList<QByteArray> parts = value.split(',');
    for (const QByteArray &part : parts) {
        result.append(part.trimmed().toLower());
    }
    return result;
}

// A REPORT document far larger than the socket buffers on either side.
QString largeReport()
{
    QString document = QStringLiteral(
        "<C:calendar-multiget xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
        "<D:prop><D:getetag/></D:prop>");
    const QString href = QStringLiteral("<D:href>/calendars/alice/work/%1.ics</D:href>");
    document.reserve(8 * 1024 * 1024 + 100);
    for (int i = 0; document.size() < 8 * 1024 * 1024; ++i) {
        document += href.arg(i, 8, 10, QLatin1Char('0'));
    }
    document += QStringLiteral("</C:calendar-multiget>");
    return document;
}

} // namespace

class TestSluiceBounds : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void headerTooLarge_data();
    void headerTooLarge();
    void badFraming_data();
    void badFraming();
    void trailersChangeNothing_data();
    void trailersChangeNothing();
    void silenceWhileHeadersArrive_data();
    void silenceWhileHeadersArrive();
    void silenceAfterBodyTraffic_data();
    void silenceAfterBodyTraffic();
    void loginLoopEnds_data();
    void loginLoopEnds();
    void noUpgradeOnPlainHttp_data();
    void noUpgradeOnPlainHttp();
    void slowRequestsOverlap_data();
    void slowRequestsOverlap();
    void basicLoginSentUpFront_data();
    void basicLoginSentUpFront();
    void earlyAnswerToLargeBody_data();
    void earlyAnswerToLargeBody();
};

void TestSluiceBounds::initTestCase()
{
    Sluice::TransportSettings::setDefaults(quickSettings());
}

void TestSluiceBounds::headerTooLarge_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("lines");
    QTest::addColumn<qint64>("lineBytes");
    // 30,000 lines of 100 bytes: 3 MB in all, twelve times the 256 KiB allowed, each line far
    // below the 64 KiB of one. A client that files each header away with a search over those
    // before it, on the event loop's thread, is blocked for seconds by them.
    QTest::newRow("flood, GET") << QStringLiteral("GET") << 30000 << qint64(100);
    QTest::newRow("flood, PROPFIND") << QStringLiteral("PROPFIND") << 30000 << qint64(100);
    // One line of 128 MiB, made by the server as the client reads it.
    QTest::newRow("128 MiB line, GET") << QStringLiteral("GET") << 1 << qint64(128) * 1024 * 1024;
    QTest::newRow("128 MiB line, PROPFIND")
        << QStringLiteral("PROPFIND") << 1 << qint64(128) * 1024 * 1024;
}

// Header lines of at most 64 KiB each and 256 KiB in all; past that the request fails at once,
// well before the silence limit, and without holding what came.
void TestSluiceBounds::headerTooLarge()
{
    QFETCH(QString, verb);
    QFETCH(int, lines);
    QFETCH(qint64, lineBytes);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::multistatus(smallMultistatus);
    reply.mode = Mode::HeaderFlood;
    reply.floodLines = lines;
    reply.floodLineBytes = lineBytes;
    // Every attempt gets the same answer, should the client try again.
    server.setHandler([reply](const RecordedRequest &) { return reply; });
    Sluice::SimpleJob *job = makeJob(verb, server.url(QStringLiteral("/c/")));
    job->setTransportSettings(settingsWith(5000, 20000));
    const qint64 peakBefore = peakResidentKiB(true);
    Finished f = run(job, 30000);
    const qint64 growthKiB = peakResidentKiB() - peakBefore;
    const QByteArray seen
        = outcome(f) + ", peak memory grew by " + QByteArray::number(growthKiB) + " KiB";
    QVERIFY2(f.results == 1, seen);
    QVERIFY2(f.job->error() == Sluice::HeaderTooLarge, seen);
    QVERIFY2(f.elapsedMs < 5000, seen);
    QVERIFY2(peakBefore > 0 && growthKiB < 64 * 1024, seen);
    QVERIFY(f.job->queryMetaData(QStringLiteral("responsecode")).isEmpty());
    QVERIFY(dataOf(f.job.get()).isEmpty());
    QVERIFY(!f.job->errorString().isEmpty());
}

void TestSluiceBounds::badFraming_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QByteArray>("tail");
    // After the good chunks: a size line that is no hex number, then what a lenient reader
    // takes for the end of the trailers, so that a body cut short looks complete to it.
    const QByteArray badSize = QByteArrayLiteral("zz\r\n\r\n");
    // A chunk announced as 5 bytes whose data runs on instead of ending with CRLF.
    const QByteArray noCrlf = QByteArrayLiteral("5\r\nhello world\r\n0\r\n\r\n");
    for (const char *verb : {"GET", "PUT", "DELETE", "PROPFIND", "REPORT", "PROPPATCH"}) {
        QTest::addRow("bad size line, %s", verb) << QString::fromLatin1(verb) << badSize;
        QTest::addRow("data without CRLF, %s", verb) << QString::fromLatin1(verb) << noCrlf;
    }
}

// A chunked body whose framing does not parse fails with BadFraming whatever the method, and
// nothing of it is handed out.
void TestSluiceBounds::badFraming()
{
    QFETCH(QString, verb);
    QFETCH(QByteArray, tail);
    ScriptedServer server;
    QVERIFY(server.listen());
    QByteArray xml = "<multistatus xmlns=\"DAV:\">";
    for (int i = 0; xml.size() < 3000; ++i) {
        xml += "<response><href>/c/" + QByteArray::number(i) + ".ics</href></response>";
    }
    xml += "</multistatus>";
    ScriptedReply reply = ScriptedReply::multistatus(xml);
    reply.mode = Mode::MisframedChunked;
    reply.chunkSize = 500;
    reply.cutAfterBytes = 2000;
    reply.framingTail = tail;
    server.setHandler([reply](const RecordedRequest &) { return reply; });
    Sluice::SimpleJob *job = makeJob(verb, server.url(QStringLiteral("/c/")));
    job->setTransportSettings(settingsWith(3000, 10000));
    Finished f = run(job, 15000);
    QVERIFY2(f.results == 1, outcome(f));
    QVERIFY2(f.job->error() == Sluice::BadFraming, outcome(f));
    // Found in the framing, not by waiting for more.
    QVERIFY2(f.elapsedMs < 3000, outcome(f));
    QVERIFY(dataOf(f.job.get()).isEmpty());
    QVERIFY(f.job->queryMetaData(QStringLiteral("responsecode")).isEmpty());
}

void TestSluiceBounds::trailersChangeNothing_data()
{
    QTest::addColumn<QByteArray>("trailer");
    QTest::addColumn<int>("error");
    QTest::newRow("a header line") << QByteArray("X-Trailer: y\r\n") << int(Sluice::DoesNotExist);
    QTest::newRow("a status line")
        << QByteArray("HTTP/1.1 200 OK\r\nX-Trailer: y\r\n") << int(Sluice::BadFraming);
}

// Trailer lines of a chunked body come after the answer's status and headers; none of them,
// a status line least of all, turns a 404 into a success.
void TestSluiceBounds::trailersChangeNothing()
{
    QFETCH(QByteArray, trailer);
    QFETCH(int, error);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::withStatus(404, QByteArray(1000, 'x'));
    reply.mode = Mode::MisframedChunked;
    reply.chunkSize = 500;
    reply.cutAfterBytes = 1000;
    reply.framingTail = "0\r\n" + trailer + "\r\n";
    server.enqueue(reply);
    Finished f = run(makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/c/a.ics"))), 15000);
    QVERIFY2(f.results == 1, outcome(f));
    QVERIFY2(f.job->error() == error, outcome(f));
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")),
        error == Sluice::DoesNotExist ? QStringLiteral("404") : QString());
}

void TestSluiceBounds::silenceWhileHeadersArrive_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("inactivityMs");
    QTest::addColumn<int>("deadlineMs");
    // A guard: silent after a few header lines, the request ends by the silence limit.
    QTest::newRow("silent mid-headers, GET") << QStringLiteral("GET") << int(Mode::SilentInHeaders)
                                             << int(Sluice::InactivityTimeout) << 1000 << 10000;
    QTest::newRow("silent mid-headers, PROPFIND")
        << QStringLiteral("PROPFIND") << int(Mode::SilentInHeaders)
        << int(Sluice::InactivityTimeout) << 1000 << 10000;
    // A header line every 200 ms is traffic, which keeps the silence limit of 1 s away: the
    // endless header section ends by the deadline. A silence check that counts body bytes
    // only (such as libcurl's low-speed limit) fails here after 1 s.
    QTest::newRow("trickling headers, GET") << QStringLiteral("GET") << int(Mode::HeaderTrickle)
                                            << int(Sluice::DeadlineExceeded) << 1000 << 3000;
    QTest::newRow("trickling headers, PROPFIND")
        << QStringLiteral("PROPFIND") << int(Mode::HeaderTrickle) << int(Sluice::DeadlineExceeded)
        << 1000 << 3000;
}

void TestSluiceBounds::silenceWhileHeadersArrive()
{
    QFETCH(QString, verb);
    QFETCH(int, mode);
    QFETCH(int, error);
    QFETCH(int, inactivityMs);
    QFETCH(int, deadlineMs);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::multistatus(smallMultistatus);
    reply.withHeader("DAV", "1, 2, calendar-access").withHeader("X-Served-By", "scripted");
    reply.mode = Mode(mode);
    reply.trickleIntervalMs = 200;
    server.setHandler([reply](const RecordedRequest &) { return reply; });
    Sluice::SimpleJob *job = makeJob(verb, server.url(QStringLiteral("/c/")));
    job->setTransportSettings(settingsWith(inactivityMs, deadlineMs));
    Finished f = run(job, 15000);
    const int limitMs = error == Sluice::InactivityTimeout ? inactivityMs : deadlineMs;
    QVERIFY2(f.results == 1, outcome(f));
    QVERIFY2(f.job->error() == error, outcome(f));
    QVERIFY2(f.elapsedMs >= limitMs - 100 && f.elapsedMs < limitMs + 1500, outcome(f));
    QVERIFY(dataOf(f.job.get()).isEmpty());
}

void TestSluiceBounds::silenceAfterBodyTraffic_data()
{
    QTest::addColumn<int>("bytesBeforeSilence");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("earliestMs");
    // A body byte every 100 ms for 1.2 s, then silence: the limit of 700 ms counts from the
    // last byte, not from the start of the answer.
    QTest::newRow("trickle, then silent") << 12 << int(Sluice::InactivityTimeout) << 1800;
    // Bytes every 100 ms for 2.5 s keep a limit of 700 ms away to the end.
    QTest::newRow("trickle to the end") << 0 << 0 << 2400;
}

void TestSluiceBounds::silenceAfterBodyTraffic()
{
    QFETCH(int, bytesBeforeSilence);
    QFETCH(int, error);
    QFETCH(int, earliestMs);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::ok(QByteArray(25, 'b'));
    reply.mode = Mode::Trickle;
    reply.trickleIntervalMs = 100;
    reply.cutAfterBytes = bytesBeforeSilence;
    server.setHandler([reply](const RecordedRequest &) { return reply; });
    Sluice::SimpleJob *job = makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/item")));
    job->setTransportSettings(settingsWith(700, 10000));
    Finished f = run(job, 15000);
    QVERIFY2(f.results == 1, outcome(f));
    QVERIFY2(f.job->error() == error, outcome(f));
    QVERIFY2(f.elapsedMs >= earliestMs && f.elapsedMs < earliestMs + 1500, outcome(f));
}

void TestSluiceBounds::loginLoopEnds_data()
{
    QTest::addColumn<bool>("digest");
    QTest::addColumn<QString>("verb");
    QTest::newRow("Basic, PROPFIND") << false << QStringLiteral("PROPFIND");
    QTest::newRow("Basic, GET") << false << QStringLiteral("GET");
    QTest::newRow("Digest, PROPFIND") << true << QStringLiteral("PROPFIND");
    QTest::newRow("Digest, GET") << true << QStringLiteral("GET");
}

// A server whose every 401 names a new realm (and, for Digest, a new nonce) never lets a login
// in; the request ends with that 401 after two requests at most, instead of logging in again
// and again.
void TestSluiceBounds::loginLoopEnds()
{
    QFETCH(bool, digest);
    QFETCH(QString, verb);
    ScriptedServer server;
    QVERIFY(server.listen());
    int answers = 0;
    server.setHandler([&answers, digest](const RecordedRequest &) {
        const QByteArray serial = QByteArray::number(++answers);
        return digest ? ScriptedReply::digestChallenge("realm-" + serial, "nonce-" + serial)
                      : ScriptedReply::basicChallenge("realm-" + serial);
    });
    Sluice::SimpleJob *job = makeJob(
        verb, server.url(QStringLiteral("/p/"), QStringLiteral("alice"), QStringLiteral("s3cret")));
    job->setTransportSettings(settingsWith(3000, 5000));
    Finished f = run(job, 10000);
    const QByteArray seen
        = outcome(f) + ", " + QByteArray::number(server.requests().size()) + " requests";
    QVERIFY2(f.results == 1, seen);
    QVERIFY2(server.requests().size() <= 2, seen);
    QVERIFY2(f.job->error() == errorFor401(verb), seen);
    QVERIFY2(f.job->queryMetaData(QStringLiteral("responsecode")) == QLatin1String("401"), seen);
    QVERIFY2(f.elapsedMs < 2000, seen);
    QVERIFY(!f.job->errorString().contains(QStringLiteral("s3cret")));
}

void TestSluiceBounds::noUpgradeOnPlainHttp_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<bool>("login");
    for (const char *verb : {"GET", "PUT", "DELETE", "PROPFIND", "REPORT", "PROPPATCH"}) {
        QTest::newRow(verb) << QString::fromLatin1(verb) << false;
    }
    QTest::newRow("PROPFIND, login") << QStringLiteral("PROPFIND") << true;
}

// Plain http is spoken as HTTP/1.1 only: no offer to switch to h2c, which some servers and
// proxies on the way answer badly.
void TestSluiceBounds::noUpgradeOnPlainHttp()
{
    QFETCH(QString, verb);
    QFETCH(bool, login);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        return ScriptedServer::basicAuthMatches(request, "alice", "pw")
            ? ScriptedReply::ok(smallMultistatus, "application/xml")
            : ScriptedReply::basicChallenge("dav");
    });
    const QUrl url = login
        ? server.url(QStringLiteral("/c/"), QStringLiteral("alice"), QStringLiteral("pw"))
        : server.url(QStringLiteral("/c/"));
    Finished f = run(makeJob(verb, url));
    QVERIFY2(f.results == 1, outcome(f));
    QVERIFY(!server.requests().isEmpty());
    for (const RecordedRequest &request : server.requests()) {
        QVERIFY2(!request.hasHeader("Upgrade"), request.header("Upgrade"));
        QVERIFY2(!request.hasHeader("HTTP2-Settings"), request.header("HTTP2-Settings"));
        const QList<QByteArray> connection = tokens(request.header("Connection"));
        QVERIFY2(!connection.contains("upgrade") && !connection.contains("http2-settings"),
            request.header("Connection"));
    }
    if (!login) {
        QVERIFY2(f.job->error() == errorFor401(verb), outcome(f));
    } else {
        QVERIFY2(f.job->error() == 0, outcome(f));
    }
}

void TestSluiceBounds::slowRequestsOverlap_data()
{
    QTest::addColumn<QString>("verb");
    QTest::newRow("GET") << QStringLiteral("GET");
    QTest::newRow("PROPFIND") << QStringLiteral("PROPFIND");
}

// Three requests to one host started together, each answered after a second, are in flight
// together: they are all done well before three seconds.
void TestSluiceBounds::slowRequestsOverlap()
{
    QFETCH(QString, verb);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) {
        ScriptedReply reply = ScriptedReply::ok(smallMultistatus, "application/xml");
        reply.delayMs = 1000;
        return reply;
    });
    std::vector<std::unique_ptr<Sluice::SimpleJob>> jobs;
    int results = 0;
    QElapsedTimer timer;
    timer.start();
    for (const char *path : {"/c/a", "/c/b", "/c/c"}) {
        jobs.emplace_back(makeJob(verb, server.url(QString::fromLatin1(path))));
        jobs.back()->setAutoDelete(false);
        connect(jobs.back().get(), &Errand::result, this, [&results] { ++results; });
    }
    for (const auto &job : jobs) {
        job->start();
    }
    while (results < 3 && timer.elapsed() < 6000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    const qint64 elapsed = timer.elapsed();
    const QByteArray seen = QByteArray::number(results) + " results after "
        + QByteArray::number(elapsed) + " ms, " + QByteArray::number(server.connectionCount())
        + " connections";
    QVERIFY2(results == 3, seen);
    for (const auto &job : jobs) {
        QVERIFY2(job->error() == 0, qPrintable(job->errorString()));
    }
    QCOMPARE(server.requests().size(), 3);
    QVERIFY2(elapsed < 1800, seen);
}

void TestSluiceBounds::basicLoginSentUpFront_data()
{
    QTest::addColumn<QString>("verb");
    QTest::newRow("GET") << QStringLiteral("GET");
    QTest::newRow("PROPFIND") << QStringLiteral("PROPFIND");
    QTest::newRow("PUT") << QStringLiteral("PUT");
}

// With user info in the URL the first request carries the Basic login already. Against a
// server that closes every connection after its answer, as Radicale does, a login learnt on
// one connection cannot help the next: only a login sent up front saves a 401 per request.
void TestSluiceBounds::basicLoginSentUpFront()
{
    QFETCH(QString, verb);
    ScriptedServer server;
    QVERIFY(server.listen());
    int challenges = 0;
    server.setHandler([&challenges](const RecordedRequest &request) {
        ScriptedReply reply = ScriptedReply::ok(smallMultistatus, "application/xml");
        if (!ScriptedServer::basicAuthMatches(request, "alice", "s3cret")) {
            ++challenges;
            reply = ScriptedReply::basicChallenge("Radicale - Password Required");
        }
        reply.closeAfter = true;
        return reply;
    });
    const QUrl url = server.url(
        QStringLiteral("/alice/cal/"), QStringLiteral("alice"), QStringLiteral("s3cret"));
    for (int i = 0; i < 5; ++i) {
        Finished f = run(makeJob(verb, url));
        QVERIFY2(f.results == 1 && f.job->error() == 0, outcome(f));
    }
    QVERIFY(!server.requests().isEmpty());
    const QByteArray seen = QByteArray::number(server.requests().size()) + " requests, "
        + QByteArray::number(challenges) + " answered with 401, the first with Authorization \""
        + server.requests().first().header("Authorization") + '"';
    QVERIFY2(server.requests().first().header("Authorization").startsWith("Basic "), seen);
    QVERIFY2(challenges == 0, seen);
    QVERIFY2(server.requests().size() == 5, seen);
}

void TestSluiceBounds::earlyAnswerToLargeBody_data()
{
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<QString>("password");
    QTest::addColumn<QString>("responseCode");
    QTest::addColumn<int>("requests");
    QTest::newRow("no credentials")
        << QStringLiteral("none") << QString() << QStringLiteral("401") << 1;
    QTest::newRow("Digest after an early challenge")
        << QStringLiteral("digest") << QStringLiteral("s3cret") << QStringLiteral("207") << 2;
    QTest::newRow("wrong Basic password")
        << QStringLiteral("basic") << QStringLiteral("wrong") << QStringLiteral("401") << 2;
}

// A server that refuses a large REPORT answers 401 as soon as the request's headers are in and
// closes the connection without reading the body. The client must take that 401 as the answer,
// not the broken upload as a lost connection.
void TestSluiceBounds::earlyAnswerToLargeBody()
{
    QFETCH(QString, scheme);
    QFETCH(QString, password);
    QFETCH(QString, responseCode);
    QFETCH(int, requests);
    ScriptedServer server;
    QVERIFY(server.listen());
    const bool digest = scheme == QLatin1String("digest");
    server.setHandler(
        [digest](const RecordedRequest &request) {
            const bool authorised = digest
                ? ScriptedServer::digestAuthMatches(request, "alice", "s3cret", "dav")
                : ScriptedServer::basicAuthMatches(request, "alice", "s3cret");
            if (authorised) {
                // Read the body, then answer.
                return ScriptedReply::multistatus(smallMultistatus);
            }
            ScriptedReply challenge = digest ? ScriptedReply::digestChallenge("dav", "n-1")
                                             : ScriptedReply::basicChallenge("dav");
            challenge.answerBeforeBody = true;
            challenge.closeAfter = true;
            return challenge;
        },
        ScriptedServer::HandlerTiming::AfterHeaders);
    const QUrl url = password.isEmpty()
        ? server.url(QStringLiteral("/c/"))
        : server.url(QStringLiteral("/c/"), QStringLiteral("alice"), password);
    const QString document = largeReport();
    Sluice::SimpleJob *job
        = Sluice::davReport(url, document, QStringLiteral("1"), Sluice::HideProgressInfo);
    job->setTransportSettings(settingsWith(5000, 20000));
    Finished f = run(job, 25000);
    const QByteArray seen
        = outcome(f) + ", " + QByteArray::number(server.requests().size()) + " requests";
    QVERIFY2(f.results == 1, seen);
    QVERIFY2(f.job->error() == 0, seen);
    QVERIFY2(f.job->queryMetaData(QStringLiteral("responsecode")) == responseCode, seen);
    QVERIFY2(server.requests().size() <= requests, seen);
    if (responseCode == QLatin1String("207")) {
        // The first attempt may carry the body or, as libcurl does while it settles the
        // login scheme, none; the authorised one carries it whole.
        QCOMPARE(server.requests().size(), 2);
        QVERIFY(!server.lastRequest().bodyUnread);
        QVERIFY(server.lastRequest().body == document.toUtf8());
        QCOMPARE(static_cast<Sluice::DavJob *>(f.job.get())->responseData(), smallMultistatus);
    }
}

QTEST_GUILESS_MAIN(TestSluiceBounds)
#include "tst_sluicebounds.moc"
