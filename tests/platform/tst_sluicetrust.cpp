// Bearer tokens, pinned certificates and the reading of a server's certificate chain, through
// the real transport against the scripted server.

#include "certificatechainjob.h"
#include "scriptedserver.h"
#include "sluice.h"
#include "sluicetestjobs.h"
#include "testca.h"

#include <QCryptographicHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>

using TestSupport::RecordedRequest;
using TestSupport::ScriptedReply;
using TestSupport::ScriptedServer;

using namespace SluiceTest;

namespace {

// Base settings for the whole class, in milliseconds: 5000 for inactivity and 20000 for a request.
// They are installed as defaults once, and tests that need pins, an extra CA or an origin token
// add these to a copy, so the time limits stay the same throughout.
Sluice::TransportSettings quickSettings()
{
    Sluice::TransportSettings settings;
    settings.inactivityTimeoutMs = 5000;
    settings.requestDeadlineMs = 20000;
    return settings;
}

// Every message logged while it lives, debug output of the transport included.
class LogCapture
{
public:
    // One capture may live at a time, since a single static pointer leads to it and the destructor
    // clears that pointer without bringing back an earlier one. The pointer is set before the
    // handler is installed, so the first message handled already finds its object.
    LogCapture()
    {
        QLoggingCategory::setFilterRules(QStringLiteral("plinth.sluice.debug=true"));
        capture() = this;
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    // The handler is put back before the pointer is cleared, so new messages go to the earlier
    // handler from then on. The debug rule is set to false, not to whatever held before the
    // capture.
    ~LogCapture()
    {
        qInstallMessageHandler(previous);
        capture() = nullptr;
        QLoggingCategory::setFilterRules(QStringLiteral("plinth.sluice.debug=false"));
    }
    QString text() const
    {
        QMutexLocker locker(&mutex);
        return lines.join(QLatin1Char('\n'));
    }

private:
    // A Qt message handler is a plain function without a context argument, so the static handler
    // reaches its object through this pointer. It is null while no capture lives, and handle()
    // then drops the message.
    static LogCapture *&capture()
    {
        static LogCapture *current = nullptr;
        return current;
    }
    // Messages are stored without their type and are not passed on to the previous handler, so
    // they don't show in the test's output while the capture lives.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        if (LogCapture *self = capture()) {
            QMutexLocker locker(&self->mutex);
            self->lines.append(message);
        }
    }
    QtMessageHandler previous = nullptr;
    // Messages can be logged from other threads while text() reads the list, so both sides lock.
    // It is mutable because text() is const.
    mutable QMutex mutex;
    QStringList lines;
};

// SHA-256 gives 32 bytes, hence 64 lower-case hex digits, or 95 characters with a colon between
// the bytes. The input may be the DER of a certificate or of a public key; trustedFingerprints()
// pins both.
QString hexOf(const QByteArray &der, bool withColons)
{
    const QByteArray digest = QCryptographicHash::hash(der, QCryptographicHash::Sha256);
    return QString::fromLatin1(withColons ? digest.toHex(':') : digest.toHex());
}

} // namespace

// Qt Test runs initTestCase() once before the other slots. A slot with a partner named _data runs
// once for each row the partner adds, and its QFETCH names and types must match the columns
// declared there.
class TestSluiceTrust : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void bearerTokens_data();
    void bearerTokens();
    void bearerTokenStaysWithItsOrigin_data();
    void bearerTokenStaysWithItsOrigin();
    void originTokenGoesToItsOriginOnly();
    void ownBearerHeaderLeftAlone();
    void trustedFingerprints_data();
    void trustedFingerprints();
    void pinnedConnectionNotShared();
    void certificateChain();
    void certificateChainNeedsHttps();
};

void TestSluiceTrust::initTestCase()
{
    // Jobs that get no settings of their own run with these defaults, so a test that changes them
    // must put them back before it ends.
    Sluice::TransportSettings::setDefaults(quickSettings());
}

void TestSluiceTrust::bearerTokens_data()
{
    QTest::addColumn<QString>("verb");
    // What the provider gives for the current token and for a fresh one.
    QTest::addColumn<QString>("current");
    QTest::addColumn<QString>("fresh");
    // The server accepts this token and answers any other with a 401 and this challenge.
    QTest::addColumn<QByteArray>("accepted");
    QTest::addColumn<QByteArray>("challenge");
    // The Authorization headers the server receives, in order and one per request. An empty list
    // means that no request may arrive.
    QTest::addColumn<QList<QByteArray>>("sent");
    QTest::addColumn<int>("asks"); // times the provider is asked
    // 0 stands for success; other values are Sluice error codes cast to int.
    QTest::addColumn<int>("error");
    // Text the error must hold, beside never holding a token.
    QTest::addColumn<QString>("errorNames");

    using Sent = QList<QByteArray>;
    const QByteArray expired = "Bearer realm=\"dav\", error=\"invalid_token\", "
                               "error_description=\"The access token expired\"";
    QTest::newRow("accepted") << QStringLiteral("GET") << QStringLiteral("tok-1")
                              << QStringLiteral("tok-2") << QByteArray("tok-1") << expired
                              << Sent {"Bearer tok-1"} << 1 << 0 << QString();
    QTest::newRow("accepted, DAV request")
        << QStringLiteral("PROPFIND") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-1") << expired << Sent {"Bearer tok-1"} << 1 << 0 << QString();
    // The server takes only tok-2. The first request with tok-1 gets the 401, the provider is
    // asked again for a fresh token, and the repeat with tok-2 succeeds: two requests, two asks.
    QTest::newRow("expired, refreshed once and accepted")
        << QStringLiteral("GET") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-2") << expired << Sent {"Bearer tok-1", "Bearer tok-2"} << 2 << 0
        << QString();
    QTest::newRow("challenge without error, refreshed")
        << QStringLiteral("PROPFIND") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-2") << QByteArray("Bearer realm=\"dav\"")
        << Sent {"Bearer tok-1", "Bearer tok-2"} << 2 << 0 << QString();
    // The provider never gives tok-3, so the repeat is refused as well. The counts stay at two,
    // which shows that a second 401 ends the job instead of starting another refresh.
    QTest::newRow("refreshed and refused again")
        << QStringLiteral("GET") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-3") << expired << Sent {"Bearer tok-1", "Bearer tok-2"} << 2
        << int(Sluice::BearerTokenRefused)
        << QStringLiteral("invalid_token: The access token expired");
    QTest::newRow("refreshed and refused again, DAV request")
        << QStringLiteral("REPORT") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-3") << expired << Sent {"Bearer tok-1", "Bearer tok-2"} << 2
        << int(Sluice::BearerTokenRefused) << QStringLiteral("invalid_token");
    // The fresh token would be accepted here, so a needless refresh would turn the expected error
    // into a success. With this error code in the challenge the provider must be asked just once.
    // The next row does the same with a Basic challenge.
    QTest::newRow("insufficient scope, not refreshed")
        << QStringLiteral("GET") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-2")
        << QByteArray("Bearer error=\"insufficient_scope\", error_description=\"needs dav\"")
        << Sent {"Bearer tok-1"} << 1 << int(Sluice::BearerTokenRefused)
        << QStringLiteral("insufficient_scope: needs dav");
    QTest::newRow("challenge of another scheme, not refreshed")
        << QStringLiteral("GET") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-2") << QByteArray("Basic realm=\"dav\"") << Sent {"Bearer tok-1"} << 1
        << int(Sluice::BearerTokenRefused) << QString();
    // The provider is asked twice but its second answer is empty, so one request is sent. The job
    // reports the server's refusal, not NoBearerToken, which is for the case where there was no
    // token to begin with.
    QTest::newRow("no fresh token to be had")
        << QStringLiteral("GET") << QStringLiteral("tok-1") << QString() << QByteArray("tok-2")
        << expired << Sent {"Bearer tok-1"} << 2 << int(Sluice::BearerTokenRefused)
        << QStringLiteral("invalid_token");
    QTest::newRow("no token at all")
        << QStringLiteral("GET") << QString() << QString() << QByteArray("tok-1") << expired
        << Sent {} << 1 << int(Sluice::NoBearerToken) << QString();
    // Written into the header as it is, this token would end the Authorization line and add a
    // second header. The job must fail before it sends anything, and the token checks at the end
    // of the test hold for its error text too.
    QTest::newRow("token with a line break")
        << QStringLiteral("GET") << QStringLiteral("tok-1\r\nX-Evil: 1") << QString()
        << QByteArray("tok-1") << expired << Sent {} << 1 << int(Sluice::InvalidRequestHeader)
        << QString();
    // The two control bytes, 0x1b and 0x01, must each appear as a question mark, which gives
    // "bad?[31m?xxx". The 5000 letters behind them make the description far longer than the 600
    // characters the test allows for the whole error text. The plus signs bind tighter than <<, so
    // the pieces form one column value.
    QTest::newRow("hostile description, cut and without control characters")
        << QStringLiteral("GET") << QStringLiteral("tok-1") << QStringLiteral("tok-2")
        << QByteArray("tok-3")
        << QByteArray("Bearer error=\"invalid_token\", error_description=\"bad\x1b[31m\x01")
            + QByteArray(5000, 'x') + '"'
        << Sent {"Bearer tok-1", "Bearer tok-2"} << 2 << int(Sluice::BearerTokenRefused)
        << QStringLiteral("invalid_token: bad?[31m?xxx");
}

void TestSluiceTrust::bearerTokens()
{
    QFETCH(QString, verb);
    QFETCH(QString, current);
    QFETCH(QString, fresh);
    QFETCH(QByteArray, accepted);
    QFETCH(QByteArray, challenge);
    QFETCH(QList<QByteArray>, sent);
    QFETCH(int, asks);
    QFETCH(int, error);
    QFETCH(QString, errorNames);

    ScriptedServer server;
    QVERIFY(server.listen());
    // The lambda reads the row's values by reference, so they must outlive the job's run. The same
    // multistatus body answers GET rows too, as the test doesn't look at the body.
    server.setHandler([&](const RecordedRequest &request) {
        if (request.header("Authorization") == "Bearer " + accepted) {
            return ScriptedReply::multistatus("<multistatus xmlns=\"DAV:\"/>");
        }
        return ScriptedReply::withStatus(401).withHeader("WWW-Authenticate", challenge);
    });
    QList<Sluice::TokenWanted> asked;
    // Created before the job, so that messages logged while the job is being set up are searched
    // for tokens as well.
    LogCapture log;
    Sluice::SimpleJob *job = makeJob(verb, server.url(QStringLiteral("/cal/")));
    QStringList refusedGiven;
    // Both lists grow together on each call, so an index in one belongs to the same index in the
    // other. For an expired token they end as Current with an empty string, then Fresh with
    // "tok-1".
    job->setBearerTokenProvider([&](Sluice::TokenWanted wanted, const QString &refused) {
        asked.append(wanted);
        refusedGiven.append(refused);
        return wanted == Sluice::TokenWanted::Current ? current : fresh;
    });
    Finished f = run(job);
    // A fresh token is asked for with the one the server refused.
    for (int i = 0; i < asked.size(); ++i) {
        QCOMPARE(
            refusedGiven.at(i), asked.at(i) == Sluice::TokenWanted::Fresh ? current : QString());
    }
    // A refresh is internal to the job: even with two requests on the wire, the caller gets one
    // result.
    QCOMPARE(f.results, 1);
    QVERIFY2(f.job->error() == error, qPrintable(f.job->errorString()));
    QList<QByteArray> seen;
    for (const RecordedRequest &request : server.requests()) {
        seen.append(request.header("Authorization"));
    }
    // Comparing the whole list catches a wrong token, a wrong order and an extra request alike.
    QCOMPARE(seen, sent);
    QCOMPARE(asked.size(), asks);
    if (error) {
        const QString shown = f.job->errorString();
        QVERIFY2(shown.contains(errorNames), qPrintable(shown));
        QVERIFY2(!shown.contains(QLatin1Char('\n')) && !shown.contains(QLatin1Char('\x1b')),
            qPrintable(shown));
        QVERIFY2(shown.size() < 600, qPrintable(shown));
        // A refused token is reported as an error, so the 401 isn't also handed on as a response
        // code. ownBearerHeaderLeftAlone() shows the opposite case, where the caller sent the
        // header and gets the 401 as its answer.
        QVERIFY(f.job->queryMetaData(QStringLiteral("responsecode")).isEmpty());
    } else {
        QCOMPARE(f.job->queryMetaData(QStringLiteral("login-sent")), QStringLiteral("bearer"));
    }
    const QString logged = log.text();
    for (const QString &token : {QStringLiteral("tok-1"), QStringLiteral("tok-2")}) {
        QVERIFY2(!f.job->errorString().contains(token), qPrintable(f.job->errorString()));
        QVERIFY2(!f.job->errorText().contains(token), qPrintable(f.job->errorText()));
        QVERIFY2(!logged.contains(token), qPrintable(logged));
    }
    // Guards the token checks above: with an empty log they would pass without proving anything.
    // Finding the request's path shows that the transport's messages were really captured.
    QVERIFY2(logged.contains(QLatin1String("/cal/")), qPrintable(logged));
}

void TestSluiceTrust::bearerTokenStaysWithItsOrigin_data()
{
    QTest::addColumn<bool>("sameOrigin");
    QTest::newRow("same origin") << true;
    QTest::newRow("another origin") << false;
}

// A token follows a redirect where a password would, and nowhere else.
void TestSluiceTrust::bearerTokenStaysWithItsOrigin()
{
    QFETCH(bool, sameOrigin);
    ScriptedServer first;
    ScriptedServer other;
    QVERIFY(first.listen());
    QVERIFY(other.listen());
    // The redirect's destination is picked by reference, so one handler serves both rows. For the
    // same origin, first answers /old/ with the redirect and /new/ with the body; otherwise the
    // second request lands on other.
    ScriptedServer &target = sameOrigin ? first : other;
    first.setHandler([&](const RecordedRequest &request) {
        if (request.path() == "/old/") {
            return ScriptedReply::redirect(301, target.url(QStringLiteral("/new/")).toEncoded());
        }
        return ScriptedReply::ok("moved here");
    });
    other.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("moved here"); });

    Sluice::SimpleJob *job = makeJob(QStringLiteral("GET"), first.url(QStringLiteral("/old/")));
    job->setBearerTokenProvider(
        [](Sluice::TokenWanted, const QString &) { return QStringLiteral("tok-1"); });
    Finished f = run(job);
    QVERIFY2(f.job->error() == 0, qPrintable(f.job->errorString()));
    QCOMPARE(f.job->url().path(), QStringLiteral("/new/"));
    const RecordedRequest moved = target.lastRequest();
    QCOMPARE(moved.path(), QByteArray("/new/"));
    QCOMPARE(moved.header("Authorization"), sameOrigin ? QByteArray("Bearer tok-1") : QByteArray());
    // The first request must have carried the token in both rows. Without this check, a token that
    // was never sent at all would look like one correctly held back from the other origin.
    QCOMPARE(first.requests().first().header("Authorization"), QByteArray("Bearer tok-1"));
}

// A token of the transport settings goes to the origin it was given for: scheme, host and port.
void TestSluiceTrust::originTokenGoesToItsOriginOnly()
{
    ScriptedServer mine;
    ScriptedServer other;
    QVERIFY(mine.listen());
    QVERIFY(other.listen());
    for (ScriptedServer *server : {&mine, &other}) {
        server->setHandler([](const RecordedRequest &) { return ScriptedReply::ok("x"); });
    }
    Sluice::TransportSettings settings = quickSettings();
    Sluice::OriginSettings origin;
    int asked = 0;
    origin.bearerToken = [&asked](Sluice::TokenWanted, const QString &) {
        ++asked;
        return QStringLiteral("tok-1");
    };
    // Path and user info do not narrow or widen the origin.
    QUrl given = mine.url(QStringLiteral("/some/path"));
    given.setUserName(QStringLiteral("ignored"));
    settings.setOriginSettings(given, origin);
    Sluice::TransportSettings::setDefaults(settings);
    // A failed QCOMPARE or QVERIFY returns from the test at once, so the defaults are restored by
    // a guard and not by a last line. Left in place, they would keep a provider that refers to the
    // local counter asked after it is gone. The guard is declared after the counter and so runs
    // before the counter's lifetime ends.
    const auto restore
        = qScopeGuard([] { Sluice::TransportSettings::setDefaults(quickSettings()); });

    Finished toMine = run(makeJob(QStringLiteral("PROPFIND"), mine.url(QStringLiteral("/cal/"))));
    Finished toOther = run(makeJob(QStringLiteral("PROPFIND"), other.url(QStringLiteral("/cal/"))));
    QCOMPARE(toMine.job->error(), 0);
    QCOMPARE(toOther.job->error(), 0);
    QCOMPARE(mine.lastRequest().header("Authorization"), QByteArray("Bearer tok-1"));
    QVERIFY(!other.lastRequest().hasHeader("Authorization"));
    // One ask for two jobs: for the other origin the provider isn't even called, which is stricter
    // than leaving out the header.
    QCOMPARE(asked, 1);
}

// A Bearer line among the caller's own headers is sent as it is, and its 401 is an answer.
void TestSluiceTrust::ownBearerHeaderLeftAlone()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) {
        return ScriptedReply::withStatus(401).withHeader(
            "WWW-Authenticate", "Bearer error=\"invalid_token\"");
    });
    Sluice::SimpleJob *job = makeJob(QStringLiteral("PROPFIND"), server.url(QStringLiteral("/")));
    // No token provider is set on this job, so the header comes from the caller's metadata alone.
    // The challenge is one that makes bearerTokens() refresh, yet here a single request is
    // expected, with error 0.
    job->addMetaData(
        QStringLiteral("customHTTPHeader"), QStringLiteral("Authorization: Bearer mine"));
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QVERIFY2(f.job->error() == 0, qPrintable(f.job->errorString()));
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("401"));
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(server.lastRequest().header("Authorization"), QByteArray("Bearer mine"));
}

void TestSluiceTrust::trustedFingerprints_data()
{
    // Self-signed 0, 1, 2 (other.example), or signed by the CA: -1 for 127.0.0.1, -2 for
    // other.example.
    QTest::addColumn<int>("served");
    QTest::addColumn<QStringList>("pins"); // "cert:N", "key:N", "colons:N", or a pin as it is
    QTest::addColumn<bool>("mustNameHost");
    QTest::addColumn<bool>("trustCa");
    QTest::addColumn<bool>("pinOtherPort"); // the pins given for another port of the host
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorNames");

    const int tls = int(Sluice::TlsFailure);
    QTest::newRow("pinned self-signed, by certificate")
        << 0 << QStringList {QStringLiteral("cert:0")} << true << false << false << 0 << QString();
    // The pin is the digest of the public key's DER and is passed in upper case by the test, so
    // this row also covers the letter case of the hex digits.
    QTest::newRow("pinned self-signed, by public key")
        << 0 << QStringList {QStringLiteral("key:0")} << true << false << false << 0 << QString();
    // One matching pin in the list is enough, even behind one that doesn't match, and the form
    // with colons counts the same as plain hex.
    QTest::newRow("pinned self-signed, with colons, among others")
        << 0 << QStringList {QStringLiteral("cert:1"), QStringLiteral("colons:0")} << true << false
        << false << 0 << QString();
    QTest::newRow("another self-signed")
        << 1 << QStringList {QStringLiteral("cert:0")} << true << false << false << tls
        << QStringLiteral("neither pinned nor signed by a trusted CA");
    QTest::newRow("unpinned self-signed")
        << 0 << QStringList() << true << false << false << tls << QString();
    QTest::newRow("pinned for another port only")
        << 0 << QStringList {QStringLiteral("cert:0")} << true << false << true << tls << QString();
    // Certificate 2 names other.example while the server is reached as 127.0.0.1. A matching pin
    // alone doesn't excuse that; the next row serves the same certificate and succeeds because
    // mustNameHost is false.
    QTest::newRow("pinned but for another host")
        << 2 << QStringList {QStringLiteral("cert:2")} << true << false << false << tls
        << QStringLiteral("127.0.0.1");
    QTest::newRow("pinned for another host, host name not checked")
        << 2 << QStringList {QStringLiteral("cert:2")} << false << false << false << 0 << QString();
    // Turning off the host name check applies to pinned certificates. This one is signed by a
    // trusted CA but matches no pin, so its wrong host name must still fail the connection.
    QTest::newRow("CA-signed for another host, host name not checked for pins")
        << -2 << QStringList {QStringLiteral("cert:0")} << false << true << false << tls
        << QString();
    // Pins add trust and don't replace the CA check: the served certificate isn't the pinned one,
    // but its CA is trusted. The next row differs only in trustCa and fails.
    QTest::newRow("CA-signed and trusted, other pins")
        << -1 << QStringList {QStringLiteral("cert:0")} << true << true << false << 0 << QString();
    QTest::newRow("CA-signed, CA untrusted, other pins")
        << -1 << QStringList {QStringLiteral("cert:0")} << true << false << false << tls
        << QStringLiteral("neither pinned nor signed by a trusted CA");
    // These 40 hex digits have the length of a SHA-1 digest, where SHA-256 has 64. The error must
    // say so, instead of letting the pin simply never match.
    QTest::newRow("SHA-1 fingerprint")
        << 0 << QStringList {QStringLiteral("0123456789abcdef0123456789abcdef01234567")} << true
        << false << false << int(Sluice::InvalidPin) << QStringLiteral("SHA-1");
    QTest::newRow("base64 pin") << 0
                                << QStringList {QStringLiteral(
                                       "sha256//AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=")}
                                << true << false << false << int(Sluice::InvalidPin)
                                << QStringLiteral("base64");
    // The first pin matches the served certificate, yet the job must fail: one malformed entry
    // spoils the whole list and isn't skipped.
    QTest::newRow("not hex") << 0 << QStringList {QStringLiteral("cert:0"), QStringLiteral("xyz")}
                             << true << false << false << int(Sluice::InvalidPin)
                             << QStringLiteral("64 hex digits");
}

void TestSluiceTrust::trustedFingerprints()
{
    QFETCH(int, served);
    QFETCH(QStringList, pins);
    QFETCH(bool, mustNameHost);
    QFETCH(bool, trustCa);
    QFETCH(bool, pinOtherPort);
    QFETCH(int, error);
    QFETCH(QString, errorNames);
    TestSupport::TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    ScriptedServer server;
    // -2 has to be tested before the general negative case, which would otherwise serve the
    // certificate for 127.0.0.1. Both CA-signed certificates go with the same server key.
    if (served == -2) {
        server.setTlsIdentity(ca.otherHostCertificate(), ca.serverKey());
    } else if (served < 0) {
        server.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
    } else {
        server.setTlsIdentity(ca.selfSignedCertificate(served), ca.selfSignedKey(served));
    }
    QVERIFY(server.listen(ScriptedServer::Transport::Tls));
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("pinned"); });

    Sluice::OriginSettings origin;
    origin.pinnedCertificateMustNameHost = mustNameHost;
    for (const QString &pin : pins) {
        // "key:0" splits into the kind "key" and the number 0. A pin without a colon is its own
        // kind and its number converts to 0; the certificate fetched for it goes unused, and the
        // text is passed on unchanged by the last branch.
        const QString kind = pin.section(QLatin1Char(':'), 0, 0);
        const int which = pin.section(QLatin1Char(':'), 1).toInt();
        const QSslCertificate certificate = ca.selfSignedCertificate(which);
        if (kind == QLatin1String("cert")) {
            origin.trustedFingerprints << hexOf(certificate.toDer(), false);
        } else if (kind == QLatin1String("key")) {
            origin.trustedFingerprints << hexOf(certificate.publicKey().toDer(), false).toUpper();
        } else if (kind == QLatin1String("colons")) {
            origin.trustedFingerprints << hexOf(certificate.toDer(), true);
        } else {
            origin.trustedFingerprints << pin;
        }
    }
    Sluice::TransportSettings settings = quickSettings();
    if (trustCa) {
        settings.extraCaCertificatesFile = ca.caFile();
    }
    QUrl pinned = server.url(QStringLiteral("/"));
    if (pinOtherPort) {
        // Takes a neighbouring port, for example 40000 for a server on 40001. Port 1 goes up to 2,
        // because going down would give 0.
        pinned.setPort(pinned.port() == 1 ? 2 : pinned.port() - 1);
    }
    settings.setOriginSettings(pinned, origin);
    Sluice::SimpleJob *job = makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/")));
    // The settings go to this job alone, so the defaults stay untouched and no guard is needed.
    job->setTransportSettings(settings);
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QVERIFY2(f.job->error() == error, qPrintable(f.job->errorString()));
    QVERIFY2(f.job->errorString().contains(errorNames), qPrintable(f.job->errorString()));
    // The cast relies on makeJob() returning a stored transfer for GET. On failure the body must
    // be empty, so nothing from the refused server reaches the caller.
    QCOMPARE(static_cast<Sluice::StoredTransferJob *>(f.job.get())->data(),
        error ? QByteArray() : QByteArray("pinned"));
    // The certificate is judged during the handshake, before any HTTP request is sent, so a
    // refused server sees none.
    if (error) {
        QVERIFY(server.requests().isEmpty());
    }
    // A malformed pin is found before the job connects, which is stricter than the check above:
    // not even a connection is opened.
    if (error == int(Sluice::InvalidPin)) {
        QCOMPARE(server.connectionCount(), 0);
    }
}

// A connection opened under a pin is never lent to a request that does not trust the pin.
void TestSluiceTrust::pinnedConnectionNotShared()
{
    TestSupport::TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    ScriptedServer server;
    server.setTlsIdentity(ca.selfSignedCertificate(0), ca.selfSignedKey(0));
    QVERIFY(server.listen(ScriptedServer::Transport::Tls));
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("pinned"); });

    Sluice::TransportSettings settings = quickSettings();
    Sluice::OriginSettings origin;
    origin.trustedFingerprints << hexOf(ca.selfSignedCertificate(0).toDer(), false);
    settings.setOriginSettings(server.url(), origin);
    Sluice::SimpleJob *trusting = makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/")));
    trusting->setTransportSettings(settings);
    Finished first = run(trusting);
    // This has to succeed first, or the second job's failure would say nothing about sharing a
    // connection.
    QVERIFY2(first.job->error() == 0, qPrintable(first.job->errorString()));

    // This job runs with the defaults, which hold no pin. Were it given the first job's open
    // connection it would succeed and the server would count two requests; a handshake of its own
    // must fail on the self-signed certificate.
    Finished second = run(makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/"))));
    QCOMPARE(second.job->error(), int(Sluice::TlsFailure));
    QCOMPARE(server.requests().size(), 1);
}

// The chain is read without trusting it and without a request.
void TestSluiceTrust::certificateChain()
{
    TestSupport::TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    // -1 serves a certificate whose CA isn't trusted here, and 2 a self-signed one for another
    // host. An ordinary request would fail on either, but reading the chain must succeed.
    for (int which : {-1, 2}) {
        ScriptedServer server;
        const QSslCertificate served
            = which < 0 ? ca.serverCertificate() : ca.selfSignedCertificate(which);
        server.setTlsIdentity(served, which < 0 ? ca.serverKey() : ca.selfSignedKey(which));
        QVERIFY(server.listen(ScriptedServer::Transport::Tls));
        server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("x"); });
        QUrl url = server.url(QStringLiteral("/cal/"), QStringLiteral("u"), QStringLiteral("p"));
        Sluice::CertificateChainJob job(url);
        // The job lives on the stack, so it must not delete itself when it finishes.
        job.setAutoDelete(false);
        QVERIFY2(job.exec(), qPrintable(job.errorString()));
        QVERIFY(!job.certificates().isEmpty());
        // The server's own certificate comes first in the chain.
        QCOMPARE(job.certificates().first(), served);
        // Keeps the event loop running for a moment, so that a request sent late would be recorded
        // before the list is checked.
        QTest::qWait(50);
        QVERIFY(server.requests().isEmpty());
    }
}

void TestSluiceTrust::certificateChainNeedsHttps()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    Sluice::CertificateChainJob job(server.url());
    job.setAutoDelete(false);
    QVERIFY(!job.exec());
    QCOMPARE(job.error(), int(Sluice::UnsupportedScheme));
    // The plain http address is turned down by its scheme, before a connection is made, although
    // the server is listening.
    QCOMPARE(server.connectionCount(), 0);
}

// The jobs and the scripted server need an event loop but no display, so a core application is
// enough.
QTEST_GUILESS_MAIN(TestSluiceTrust)
#include "tst_sluicetrust.moc"
