/*
 * Runs HTTP and DAV jobs against scripted servers and checks both sides: what the server recorded
 * and what the job reports. A typical test queues replies or installs a handler, builds a job with
 * makeJob(), lets run() bring it to its end, and then looks at the error, the metadata and the
 * data. Default time limits are set once before the first test, and tests that need others give
 * them to their own job. The check for the end of an XML document is compared with a second
 * implementation kept here, and the client certificate test talks to an openssl process instead of
 * a scripted server.
 */
#include "bodydecoder.h"
#include "davjob.h"
#include "deletejob.h"
#include "scriptedserver.h"
#include "sluice.h"
#include "sluicetestjobs.h"
#include "storedtransferjob.h"
#include "testca.h"

#include <QCryptographicHash>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QThread>

#include <memory>

using TestSupport::RecordedRequest;
using TestSupport::ScriptedReply;
using TestSupport::ScriptedServer;
using Mode = TestSupport::ScriptedReply::Mode;

using namespace SluiceTest;

namespace {

// Keeps a stuck transfer from holding up the run: a server that falls silent ends the job after 5
// s, and one that keeps sending too slowly after 20 s. Tests that change one setting start from
// this object, so that the time limits stay in force beside their own change.
Sluice::TransportSettings quickSettings()
{
    Sluice::TransportSettings settings;
    settings.inactivityTimeoutMs = 5000;
    settings.requestDeadlineMs = 20000;
    return settings;
}

// Listening once yields a port number that was free a moment ago. The URL is built while the
// server still exists, and the server goes away on return, so a connection to that address is
// refused.
QUrl closedPortUrl()
{
    ScriptedServer closed;
    closed.listen();
    return closed.url(QStringLiteral("/"));
}

// These four are the white space of XML. The C function isspace() would also take a form feed or a
// vertical tab, and its answer may change with the locale.
bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The end check as it read a body held whole, kept to compare the one made as the body arrives.
bool wholeBodyLooksComplete(const QByteArray &body)
{
    // The byte-order mark is skipped when all three of its bytes are there. A body that begins
    // with two of them keeps i at 0, matches no part of the prolog and fails the test for '<'
    // below.
    int i = body.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const int n = body.size();
    // Skip the prolog: declaration, processing instructions, comments, a doctype.
    for (;;) {
        while (i < n && isBlank(body.at(i))) {
            ++i;
        }
        // Near the end mid() returns fewer bytes than asked for, or none, so these comparisons
        // need no bounds check. A body of blanks alone reaches the last branch with i equal to n.
        if (body.mid(i, 2) == "<?") {
            const int end = body.indexOf("?>", i + 2);
            if (end < 0) {
                return false;
            }
            i = end + 2;
        } else if (body.mid(i, 4) == "<!--") {
            // Searching from i + 4 keeps the opening dashes from closing the comment: "<!---->" is
            // whole, whereas "<!-->" is still open. The branch has to come before the one for
            // "<!", which would match a comment too and end it at the first '>'.
            const int end = body.indexOf("-->", i + 4);
            if (end < 0) {
                return false;
            }
            i = end + 3;
        } else if (body.mid(i, 2) == "<!") {
            const int end = body.indexOf('>', i + 2);
            if (end < 0) {
                return false;
            }
            i = end + 1;
        } else {
            break;
        }
    }
    if (i >= n || body.at(i) != '<') {
        return false;
    }
    // The name ends at a blank, a slash or a '>'. In "<r/a></r/a>" it is therefore "r", and since
    // the text ends in "r/a" and not in "</r", the body does not count as complete.
    int nameEnd = i + 1;
    while (nameEnd < n && !isBlank(body.at(nameEnd)) && body.at(nameEnd) != '/'
        && body.at(nameEnd) != '>') {
        ++nameEnd;
    }
    const QByteArray name = body.mid(i + 1, nameEnd - i - 1);
    // Covers a lone '<' at the end of a cut body as well as "</", "<>" and "< ".
    if (name.isEmpty()) {
        return false;
    }
    // From here on, last is the index just past the final byte that is not a blank, so line breaks
    // after the document do not matter.
    int last = n;
    while (last > 0 && isBlank(body.at(last - 1))) {
        --last;
    }
    if (last == 0 || body.at(last - 1) != '>') {
        return false;
    }
    // The end tag may hold blanks before its '>'.
    int tagEnd = last - 1;
    while (tagEnd > 0 && isBlank(body.at(tagEnd - 1))) {
        --tagEnd;
    }
    QByteArray endTag("</");
    endTag += name;
    // The bytes right before the closing '>' must spell the root's end tag; nesting is not
    // followed. For "<a><b>x</b>" they are "</b" and the wanted ones "</a", so the test fails.
    // Including "</" in the comparison keeps a longer name with the same ending from matching, and
    // the size test keeps the start index from going below zero.
    if (tagEnd >= endTag.size() && body.mid(tagEnd - endTag.size(), endTag.size()) == endTag) {
        return true;
    }
    // A root that is one empty element: "<name .../>" and nothing but blanks after it.
    int quote = 0;
    // Holds the quote character that is open, or 0 outside of quotes. A '>' within an attribute
    // value, as in a='/>', must not be taken for the end of the tag, and a quote of the other kind
    // inside a value does not close it.
    for (int j = nameEnd; j < n; ++j) {
        const char c = body.at(j);
        if (quote) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            // The first '>' outside of quotes closes the root's start tag and settles the matter:
            // a slash must stand right before it, and nothing but blanks may follow. For "<r/>\n"
            // j is 3 and last is 4, which gives true. The index j - 1 is valid because the name in
            // front has at least one character.
            return body.at(j - 1) == '/' && j + 1 == last;
        }
    }
    return false;
}

} // namespace

// Qt Test runs the private slots in the order of their declaration, and a slot with a partner
// ending in _data once per row of that table. The tests set up servers of their own, so requests
// do not leak from one into the next. The counters behind requestsSent() and bytesReceived() do
// carry on from test to test, which is why their users compare differences.
class TestSluice : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void bodyReceiver_data();
    void bodyReceiver();
    void verbs_data();
    void verbs();
    void metadata();
    void connectionsReused();
    void statusAndErrorCode_data();
    void statusAndErrorCode();
    void login_data();
    void login();
    void wrongPasswordEndsWithOne401();
    void loginSentAndLoginUpFront();
    void loginAfterUnannouncedClose_data();
    void loginAfterUnannouncedClose();
    void accountsNeverMix();
    void changedPasswordIsTheOneSent_data();
    void changedPasswordIsTheOneSent();
    void connectionLostBeforeAnswerRetriedOnce_data();
    void connectionLostBeforeAnswerRetriedOnce();
    void collectionMakingSentOnceOnItsOwnConnection_data();
    void collectionMakingSentOnceOnItsOwnConnection();
    void noCookies();
    void bytesReceivedAsOnTheWire_data();
    void bytesReceivedAsOnTheWire();
    void redirectKeepsMethodAndBody_data();
    void redirectKeepsMethodAndBody();
    void redirectNotFollowed_data();
    void redirectNotFollowed();
    void redirectCredentials();
    void redirectLimits_data();
    void redirectLimits();
    void redirectFromHttpsToHttpRefused();
    void onlyHttpSchemes_data();
    void onlyHttpSchemes();
    void brokenTransfers_data();
    void brokenTransfers();
    void gzipAnswerDecoded();
    void emptyAcceptEncodingAsksForIdentity_data();
    void emptyAcceptEncodingAsksForIdentity();
    void limitBeyondWhatAnArrayHolds();
    void largeBodies_data();
    void largeBodies();
    void xmlEnd_data();
    void xmlEnd();
    void certificates();
    void pinnedPublicKeys_data();
    void pinnedPublicKeys();
    void clientCertificates_data();
    void clientCertificates();
    void headerInjectionRefused_data();
    void headerInjectionRefused();
    void explicitStartSendsOnce();
    void jobsInAnotherThread();
    void killStopsRequest();
};

// Qt Test calls this by name before the first test. Jobs that are not given settings of their own
// work with these defaults, so it must come before the first job is built.
void TestSluice::initTestCase()
{
    Sluice::TransportSettings::setDefaults(quickSettings());
}

// An empty depth means that the header must be absent, not that it is sent without a value. Of the
// verbs listed, PROPFIND and REPORT ask for gzip; the others, PROPPATCH with its XML body among
// them, ask for the identity coding.
void TestSluice::verbs_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QByteArray>("depth");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("acceptEncoding");
    QTest::addColumn<QByteArray>("body");

    const QByteArray xml = propfindBody.toUtf8();
    QTest::newRow("PROPFIND") << QStringLiteral("PROPFIND") << QByteArray("1")
                              << QByteArray("text/xml; charset=utf-8") << QByteArray("gzip") << xml;
    QTest::newRow("REPORT") << QStringLiteral("REPORT") << QByteArray("0")
                            << QByteArray("text/xml; charset=utf-8") << QByteArray("gzip") << xml;
    QTest::newRow("PROPPATCH") << QStringLiteral("PROPPATCH") << QByteArray()
                               << QByteArray("text/xml; charset=utf-8") << QByteArray("identity")
                               << xml;
    QTest::newRow("GET") << QStringLiteral("GET") << QByteArray() << QByteArray()
                         << QByteArray("identity") << QByteArray();
    QTest::newRow("PUT") << QStringLiteral("PUT") << QByteArray() << QByteArray()
                         << QByteArray("identity")
                         << QByteArray("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    QTest::newRow("DELETE") << QStringLiteral("DELETE") << QByteArray() << QByteArray()
                            << QByteArray("identity") << QByteArray();
}

void TestSluice::verbs()
{
    QFETCH(QString, verb);
    QFETCH(QByteArray, depth);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, acceptEncoding);
    QFETCH(QByteArray, body);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::ok("answer"));
    // The escaped blank in the path shows that the URL is neither decoded nor escaped a second
    // time on its way: the request target compared below must still read "%20", not a blank or
    // "%2520".
    Finished f = run(makeJob(verb, server.url(QStringLiteral("/dav/cal%20one/"))));
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, verb.toLatin1());
    QCOMPARE(request.target, QByteArray("/dav/cal%20one/"));
    // Presence is compared apart from the value, because an empty value alone would not tell a
    // missing header from one that was sent empty.
    QCOMPARE(request.hasHeader("Depth"), !depth.isEmpty());
    QCOMPARE(request.header("Depth"), depth);
    QCOMPARE(request.header("Content-Type"), contentType);
    QCOMPARE(request.header("Accept-Encoding"), acceptEncoding);
    QCOMPARE(request.body, body);
    // The URL names no user, so no login may be made up for it.
    QVERIFY(!request.hasHeader("Authorization"));
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));
    // The answer is read through whichever class the job belongs to. A job of neither class, which
    // is possible for a verb without an answer body of interest, passes without this comparison.
    if (auto *dav = qobject_cast<Sluice::DavJob *>(f.job.get())) {
        QCOMPARE(dav->responseData(), QByteArray("answer"));
    } else if (auto *stored = qobject_cast<Sluice::StoredTransferJob *>(f.job.get())) {
        QCOMPARE(stored->data(), QByteArray("answer"));
    }
}

void TestSluice::metadata()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::ok("BEGIN:VCARD", "text/vcard; charset=utf-8")
                       .withHeader("ETag", "\"e-1\"")
                       .withHeader("X-Multi", "a"));
    server.enqueue(ScriptedReply::ok("x").withHeader("ETag", "\"e-2\""));

    Sluice::SimpleJob *get = makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/c/1.vcf")));
    // One metadata entry can carry several headers, separated by CRLF. Both must arrive as headers
    // of their own, and the blank inside "one two" has to survive.
    get->addMetaData(QStringLiteral("customHTTPHeader"),
        QStringLiteral("If-Match: \"e-0\"\r\nX-Extra: one two"));
    get->addMetaData(QStringLiteral("UserAgent"), QStringLiteral("Brume DAV groupware client"));
    get->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    Finished f = run(get);
    QCOMPARE(f.job->error(), 0);
    RecordedRequest request = server.lastRequest();
    QCOMPARE(request.header("If-Match"), QByteArray("\"e-0\""));
    QCOMPARE(request.header("X-Extra"), QByteArray("one two"));
    QCOMPARE(request.header("User-Agent"), QByteArray("Brume DAV groupware client"));
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));
    // The metadata entry holds the bare media type, with the charset cut off, while the full
    // header line is still found among the propagated headers below.
    QCOMPARE(f.job->queryMetaData(QStringLiteral("content-type")), QStringLiteral("text/vcard"));
    // The headers come as one string with a line feed between them. Looking for whole lines checks
    // name, spelling and value together and leaves their order open.
    const QStringList lines
        = f.job->queryMetaData(QStringLiteral("HTTP-Headers")).split(QLatin1Char('\n'));
    QVERIFY2(
        lines.contains(QStringLiteral("ETag: \"e-1\"")), qPrintable(lines.join(QLatin1Char('|'))));
    QVERIFY(lines.contains(QStringLiteral("X-Multi: a")));
    QVERIFY(lines.contains(QStringLiteral("Content-Type: text/vcard; charset=utf-8")));

    // Without "PropagateHttpHeader" the headers are not handed out.
    Finished plain = run(makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/c/2.vcf"))));
    QCOMPARE(plain.job->error(), 0);
    QVERIFY(plain.job->queryMetaData(QStringLiteral("HTTP-Headers")).isEmpty());
    // A job without a "UserAgent" entry still introduces itself; the test asks for some value and
    // does not fix which.
    QVERIFY(!server.lastRequest().header("User-Agent").isEmpty());
}

void TestSluice::connectionsReused()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("x"); });
    // The jobs run one after another, each finished before the next is built, so a single
    // kept-alive connection can serve them. The verbs differ on purpose: a change from DAV to GET
    // or PUT must not cost a new connection.
    for (const QString &verb : {QStringLiteral("PROPFIND"), QStringLiteral("GET"),
             QStringLiteral("PUT"), QStringLiteral("DELETE")}) {
        QCOMPARE(run(makeJob(verb, server.url(QStringLiteral("/r")))).job->error(), 0);
    }
    QCOMPARE(server.requests().size(), 4);
    QCOMPARE(server.connectionCount(), 1);
}

// For the statuses listed, the DAV verbs end without an error and leave the judgement to the
// reader of "responsecode". GET, PUT and DELETE turn a refusal into an error code, so the same 404
// is 0 for PROPFIND and DoesNotExist for GET.
void TestSluice::statusAndErrorCode_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("error");
    QTest::newRow("PROPFIND 207") << QStringLiteral("PROPFIND") << 207 << 0;
    QTest::newRow("PROPFIND 404") << QStringLiteral("PROPFIND") << 404 << 0;
    QTest::newRow("REPORT 500") << QStringLiteral("REPORT") << 500 << 0;
    QTest::newRow("PROPPATCH 403") << QStringLiteral("PROPPATCH") << 403 << 0;
    // 400 is a status like any other (sogo-5.8 refuses a colour it cannot read with it).
    QTest::newRow("PROPPATCH 400") << QStringLiteral("PROPPATCH") << 400 << 0;
    QTest::newRow("PUT 400") << QStringLiteral("PUT") << 400 << int(Sluice::HttpError);
    QTest::newRow("PROPFIND 401") << QStringLiteral("PROPFIND") << 401 << 0;
    QTest::newRow("GET 404") << QStringLiteral("GET") << 404 << int(Sluice::DoesNotExist);
    QTest::newRow("GET 410") << QStringLiteral("GET") << 410 << int(Sluice::DoesNotExist);
    QTest::newRow("GET 401") << QStringLiteral("GET") << 401 << int(Sluice::AuthenticationFailed);
    // For a GET an answer without content is an error, as there is nothing to store, while the
    // same 204 is a success for the DELETE further down.
    QTest::newRow("GET 204") << QStringLiteral("GET") << 204 << int(Sluice::NoContent);
    QTest::newRow("PUT 412") << QStringLiteral("PUT") << 412 << int(Sluice::HttpError);
    QTest::newRow("PUT 201") << QStringLiteral("PUT") << 201 << 0;
    QTest::newRow("PUT 500") << QStringLiteral("PUT") << 500 << int(Sluice::HttpError);
    QTest::newRow("DELETE 204") << QStringLiteral("DELETE") << 204 << 0;
    QTest::newRow("DELETE 403") << QStringLiteral("DELETE") << 403 << int(Sluice::AccessDenied);
    QTest::newRow("DELETE 412") << QStringLiteral("DELETE") << 412 << int(Sluice::HttpError);
}

void TestSluice::statusAndErrorCode()
{
    QFETCH(QString, verb);
    QFETCH(int, status);
    QFETCH(int, error);
    ScriptedServer server;
    QVERIFY(server.listen());
    // A 204 has no body by the rules of HTTP. Bytes sent after its header would be read as the
    // start of the next answer on that connection.
    server.enqueue(ScriptedReply::withStatus(status, status == 204 ? QByteArray() : "body"));
    Finished f = run(makeJob(verb, server.url(QStringLiteral("/x"))));
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), error);
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QString::number(status));
    // An error text has to name the address it is about; a success leaves the text unchecked.
    if (error) {
        QVERIFY(f.job->errorString().contains(QStringLiteral("/x")));
    }
}

void TestSluice::login_data()
{
    QTest::addColumn<bool>("digest");
    QTest::addColumn<QString>("verb");
    QTest::newRow("Basic, PROPFIND") << false << QStringLiteral("PROPFIND");
    QTest::newRow("Basic, PUT") << false << QStringLiteral("PUT");
    QTest::newRow("Digest, PROPFIND") << true << QStringLiteral("PROPFIND");
    QTest::newRow("Digest, PUT") << true << QStringLiteral("PUT");
}

void TestSluice::login()
{
    QFETCH(bool, digest);
    QFETCH(QString, verb);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The handler judges each request by itself and keeps no state: a matching login gets the
    // answer, anything else gets the challenge of the scheme under test. It works whether the
    // client sends its login at once or waits to be asked.
    server.setHandler([digest](const RecordedRequest &request) {
        const bool ok = digest
            ? ScriptedServer::digestAuthMatches(request, "alice", "s3cret", "dav")
            : ScriptedServer::basicAuthMatches(request, "alice", "s3cret");
        if (ok) {
            return ScriptedReply::ok("welcome");
        }
        return digest ? ScriptedReply::digestChallenge("dav", "nonce-1")
                      : ScriptedReply::basicChallenge("dav");
    });
    Finished f = run(makeJob(verb,
        server.url(QStringLiteral("/p/"), QStringLiteral("alice"), QStringLiteral("s3cret"))));
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));
    // Two is the most a login may cost: one request that is refused and one that answers the
    // challenge. A client that sends Basic at once needs a single one.
    QVERIFY(server.requests().size() <= 2);
    // The body goes along again when the login is answered.
    QCOMPARE(server.lastRequest().body, server.requests().first().body);
}

void TestSluice::loginSentAndLoginUpFront()
{
    // Digest only; /open/ may also be read by anyone who sends no login at all.
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        // The order of the tests lets the answer tell how the request came in: a valid Digest
        // login reads "alice" even on /open/, and a request without any login reads "anyone". A
        // Basic login on /open/ meets neither condition and is challenged.
        if (ScriptedServer::digestAuthMatches(request, "alice", "s3cret", "dav")) {
            return ScriptedReply::ok("alice");
        }
        if (request.path() == "/open/" && !request.hasHeader("Authorization")) {
            return ScriptedReply::ok("anyone");
        }
        return ScriptedReply::digestChallenge("dav", "nonce-1");
    });
    // The three calls below depend on their order, since the first one teaches the client that
    // this origin wants Digest and the others build on that. Clearing the recorded requests right
    // before each job lets first() and size() speak of that job alone.
    const auto get = [&server](const char *path, bool upFront) {
        Sluice::SimpleJob *job = makeJob(QStringLiteral("GET"),
            server.url(
                QString::fromLatin1(path), QStringLiteral("alice"), QStringLiteral("s3cret")));
        if (upFront) {
            job->addMetaData(QStringLiteral("LoginUpFront"), QStringLiteral("true"));
        }
        server.clearRequests();
        return run(job);
    };

    // Basic first, as to every new origin; the challenge makes the origin one that wants Digest.
    Finished first = get("/private/", false);
    QCOMPARE(first.job->error(), 0);
    QCOMPARE(first.job->queryMetaData(QStringLiteral("login-sent")), QStringLiteral("digest"));
    QVERIFY(server.requests().first().header("Authorization").startsWith("Basic "));

    // Such an origin gets the login only after a challenge, which an open resource never sends.
    Finished open = get("/open/", false);
    QCOMPARE(
        static_cast<Sluice::StoredTransferJob *>(open.job.get())->data(), QByteArray("anyone"));
    QVERIFY(open.job->queryMetaData(QStringLiteral("login-sent")).isEmpty());
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(!server.lastRequest().hasHeader("Authorization"));

    // Asked to, the login goes up front all the same; this server then asks for Digest.
    Finished forced = get("/open/", true);
    QCOMPARE(
        static_cast<Sluice::StoredTransferJob *>(forced.job.get())->data(), QByteArray("alice"));
    QCOMPARE(forced.job->queryMetaData(QStringLiteral("login-sent")), QStringLiteral("digest"));
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(server.requests().first().header("Authorization").startsWith("Basic "));

    // A server that takes Basic, with a login and without one.
    ScriptedServer plain;
    QVERIFY(plain.listen());
    // This handler accepts whatever comes, with no challenge at any time, so "login-sent" must
    // tell what the client sent and cannot be derived from what the server asked for.
    plain.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("x"); });
    Finished basic = run(makeJob(QStringLiteral("GET"),
        plain.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("s3cret"))));
    QCOMPARE(basic.job->queryMetaData(QStringLiteral("login-sent")), QStringLiteral("basic"));
    Finished none = run(makeJob(QStringLiteral("GET"), plain.url(QStringLiteral("/"))));
    QCOMPARE(none.job->error(), 0);
    QVERIFY(none.job->queryMetaData(QStringLiteral("login-sent")).isEmpty());
    QVERIFY(!plain.lastRequest().hasHeader("Authorization"));
}

void TestSluice::loginAfterUnannouncedClose_data()
{
    QTest::addColumn<QString>("verb");
    for (const char *verb : {"PROPFIND", "REPORT", "GET", "PUT", "DELETE"}) {
        QTest::newRow(verb) << QString::fromLatin1(verb);
    }
}

// Some servers (SOGo) close the connection after a 401 without saying so; a client may then
// send the answered login into the dead socket, which must not end the request.
void TestSluice::loginAfterUnannouncedClose()
{
    QFETCH(QString, verb);
    // The race shows with requests in parallel; a few rounds, each on a server of its own and
    // so on fresh connections, make it show.
    for (int round = 0; round < 4; ++round) {
        ScriptedServer server;
        QVERIFY(server.listen());
        server.setHandler([](const RecordedRequest &request) {
            if (ScriptedServer::basicAuthMatches(request, "alice", "s3cret")) {
                return ScriptedReply::ok("welcome");
            }
            ScriptedReply challenge = ScriptedReply::basicChallenge("dav");
            // Makes the server drop the connection after the 401 without a "Connection: close"
            // header, so that the client has reason to believe it can be used again for the
            // request with the login.
            challenge.closeUnannounced = true;
            return challenge;
        });
        const QUrl url
            = server.url(QStringLiteral("/p/"), QStringLiteral("alice"), QStringLiteral("s3cret"));
        std::vector<std::unique_ptr<Sluice::SimpleJob>> jobs;
        int results = 0;
        for (int i = 0; i < 3; ++i) {
            jobs.emplace_back(makeJob(verb, url));
            // The vector owns the jobs. If a job also deleted itself after its result, it would be
            // freed twice, and the loop over the results would read a dead object.
            jobs.back()->setAutoDelete(false);
            connect(jobs.back().get(), &Errand::result, this, [&results] { ++results; });
        }
        // Starting comes in a loop of its own, after all three jobs are built and connected, so
        // that they run side by side and no result is missed.
        for (const auto &job : jobs) {
            job->start();
        }
        // The macro keeps the event loop turning while it waits, which the jobs need to get ahead.
        // On a timeout it leaves the test, and the vector then frees the jobs.
        QTRY_COMPARE_WITH_TIMEOUT(results, 3, 10000);
        for (const auto &job : jobs) {
            QCOMPARE(job->error(), 0);
            QCOMPARE(job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));
        }
    }
}

void TestSluice::wrongPasswordEndsWithOne401()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The handler refuses everything, so the one thing that can end the exchange is the client
    // giving up.
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::basicChallenge("dav"); });
    const QUrl url
        = server.url(QStringLiteral("/p/"), QStringLiteral("alice"), QStringLiteral("wrong-pass"));
    // The same refusal shows in two ways: the PROPFIND ends without an error and reports 401 as
    // its status, the GET ends with AuthenticationFailed.
    Finished dav = run(makeJob(QStringLiteral("PROPFIND"), url));
    QCOMPARE(dav.results, 1);
    QCOMPARE(dav.job->error(), 0);
    QCOMPARE(dav.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("401"));
    // A client that answered each new challenge with the same wrong password would go on without
    // end; one challenge and one reply to it are the limit.
    QVERIFY(server.requests().size() <= 2);

    server.clearRequests();
    Finished get = run(makeJob(QStringLiteral("GET"), url));
    QCOMPARE(get.results, 1);
    QCOMPARE(get.job->error(), int(Sluice::AuthenticationFailed));
    QVERIFY(server.requests().size() <= 2);
    // Error texts are likely to end up on a screen or in a log, so the password must not show in
    // the full text, nor the user name in the shorter one.
    QVERIFY(!get.job->errorString().contains(QStringLiteral("wrong-pass")));
    QVERIFY(!get.job->errorText().contains(QStringLiteral("alice")));
}

void TestSluice::accountsNeverMix()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        if (ScriptedServer::basicAuthMatches(request, "alice", "pa")
            || ScriptedServer::basicAuthMatches(request, "bob", "pb")) {
            return ScriptedReply::ok("fine");
        }
        return ScriptedReply::basicChallenge("dav");
    });
    const QString path = QStringLiteral("/shared/");
    // The second round is the harder one: by then the client has logged in as both users on this
    // origin and may hold open connections and remembered logins for either of them.
    for (int round = 0; round < 2; ++round) {
        server.clearRequests();
        Finished alice = run(makeJob(QStringLiteral("GET"),
            server.url(path, QStringLiteral("alice"), QStringLiteral("pa"))));
        QCOMPARE(alice.job->error(), 0);
        QVERIFY(ScriptedServer::basicAuthMatches(server.lastRequest(), "alice", "pa"));

        server.clearRequests();
        Finished bob = run(makeJob(
            QStringLiteral("GET"), server.url(path, QStringLiteral("bob"), QStringLiteral("pb"))));
        QCOMPARE(bob.job->error(), 0);
        // Looking at the last request alone would miss a first try with the other user's login
        // that was then put right, so the whole list is searched.
        for (const RecordedRequest &request : server.requests()) {
            QVERIFY(!ScriptedServer::basicAuthMatches(request, "alice", "pa"));
        }
        QVERIFY(ScriptedServer::basicAuthMatches(server.lastRequest(), "bob", "pb"));

        // Without user info nobody's cached login goes along.
        server.clearRequests();
        Finished anonymous = run(makeJob(QStringLiteral("GET"), server.url(path)));
        QCOMPARE(anonymous.job->error(), int(Sluice::AuthenticationFailed));
        // A refused job is not enough here, since a login sent along and turned down would end the
        // same way. The header must be missing from the requests themselves.
        for (const RecordedRequest &request : server.requests()) {
            QVERIFY(!request.hasHeader("Authorization"));
        }
    }
}

// The refusal reaches the caller by two routes, so the table holds both: a PROPFIND reports it in
// the status with error 0, a GET also as an error code.
void TestSluice::changedPasswordIsTheOneSent_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("refusedCode");
    QTest::addColumn<int>("refusedError");
    QTest::newRow("PROPFIND") << QStringLiteral("PROPFIND") << QStringLiteral("401") << 0;
    QTest::newRow("GET") << QStringLiteral("GET") << QStringLiteral("401")
                         << int(Sluice::AuthenticationFailed);
}

// The same user with another password: the request goes out with the password it was given,
// never with the one that worked before on the same server.
void TestSluice::changedPasswordIsTheOneSent()
{
    QFETCH(QString, verb);
    QFETCH(QString, refusedCode);
    QFETCH(int, refusedError);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        return ScriptedServer::basicAuthMatches(request, "alice", "right")
            ? ScriptedReply::ok("fine")
            : ScriptedReply::basicChallenge("dav");
    });
    const QString path = QStringLiteral("/cal/");
    const QUrl right = server.url(path, QStringLiteral("alice"), QStringLiteral("right"));
    const QUrl wrong = server.url(path, QStringLiteral("alice"), QStringLiteral("wrong"));

    // Comes first so that there is a password that worked and could wrongly be used again. Without
    // it the next job would have nothing to mix up.
    Finished first = run(makeJob(verb, right));
    QCOMPARE(first.job->error(), 0);
    QCOMPARE(first.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));

    server.clearRequests();
    Finished refused = run(makeJob(verb, wrong));
    QCOMPARE(refused.results, 1);
    QCOMPARE(refused.job->error(), refusedError);
    QCOMPARE(refused.job->queryMetaData(QStringLiteral("responsecode")), refusedCode);
    // If the earlier password were sent after the new one was refused, the job would succeed and
    // hide from the user that the password given is wrong.
    for (const RecordedRequest &request : server.requests()) {
        QVERIFY(!ScriptedServer::basicAuthMatches(request, "alice", "right"));
    }
    QVERIFY(ScriptedServer::basicAuthMatches(server.lastRequest(), "alice", "wrong"));

    // A third run with the good password shows that the refusal in between has not left the wrong
    // one behind for this user and server.
    Finished again = run(makeJob(verb, right));
    QCOMPARE(again.job->error(), 0);
    QCOMPARE(again.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));
}

void TestSluice::connectionLostBeforeAnswerRetriedOnce_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("lostTries");
    QTest::addColumn<int>("error");
    // sogo-5.8 closes its connection after every answer without "Connection: close"; a request
    // put on such a connection dies before the answer.
    QTest::newRow("REPORT, lost twice") << QStringLiteral("REPORT") << 2 << 0;
    QTest::newRow("PUT, lost twice") << QStringLiteral("PUT") << 2 << 0;
    QTest::newRow("DELETE, lost twice") << QStringLiteral("DELETE") << 2 << 0;
    // Once only: a server that keeps dropping the request is not asked a third time.
    QTest::newRow("REPORT, lost four times")
        << QStringLiteral("REPORT") << 4 << int(Sluice::ConnectionLost);
}

void TestSluice::connectionLostBeforeAnswerRetriedOnce()
{
    QFETCH(QString, verb);
    QFETCH(int, lostTries);
    QFETCH(int, error);
    ScriptedServer server;
    QVERIFY(server.listen());
    int tries = 0;
    // Counts the requests that reach the server and drops the first lostTries of them before an
    // answer. The count is compared with the client's own counter later, so the increment must
    // happen for dropped requests too.
    server.setHandler([&tries, lostTries](const RecordedRequest &) {
        if (++tries <= lostTries) {
            ScriptedReply lost;
            lost.mode = ScriptedReply::Mode::CloseBeforeAnswer;
            lost.reset = true;
            return lost;
        }
        return ScriptedReply::ok("fine");
    });
    // The counter runs for the whole process and includes earlier tests, so its value is taken
    // before the job and subtracted afterwards.
    const quint64 sentBefore = Sluice::requestsSent();
    Finished f = run(makeJob(verb, server.url(QStringLiteral("/cal/x"))));
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), error);
    // Each request sent again counts, as the server saw it.
    QCOMPARE(Sluice::requestsSent() - sentBefore, quint64(tries));
    if (error == 0) {
        QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));
        // With two lost tries the third is the first to be answered, so tries must be exactly 3; a
        // higher number would mean that an answered request was sent again.
        QCOMPARE(tries, lostTries + 1);
    } else {
        // With four lost tries the fifth would be answered. Staying at four or below shows that
        // the job gave up instead of trying until it succeeded.
        QVERIFY(tries <= lostTries);
    }
}

// An empty content type stands for a request without a body; the test derives both expectations
// from this one column.
void TestSluice::collectionMakingSentOnceOnItsOwnConnection_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QByteArray>("contentType");
    QTest::newRow("plain MKCOL, no body") << QStringLiteral("MKCOL") << QByteArray();
    QTest::newRow("MKCALENDAR with a body")
        << QStringLiteral("MKCALENDAR") << QByteArray("text/xml; charset=utf-8");
}

void TestSluice::collectionMakingSentOnceOnItsOwnConnection()
{
    QFETCH(QString, verb);
    QFETCH(QByteArray, contentType);
    ScriptedServer server;
    QVERIFY(server.listen());
    // A kept-alive connection first, which the request must not take.
    server.enqueue(ScriptedReply::ok("fine"));
    QCOMPARE(
        run(makeJob(QStringLiteral("PROPFIND"), server.url(QStringLiteral("/cal/")))).job->error(),
        0);
    ScriptedReply lost;
    lost.mode = ScriptedReply::Mode::CloseBeforeAnswer;
    lost.reset = true;
    // The queue is the trap here. Were the request sent again after the lost connection, it would
    // be given the 201 queued next and end without an error. Since it is not, the 201 stays in the
    // queue and answers the second job further down.
    server.enqueue(lost);
    server.enqueue(ScriptedReply::withStatus(201));
    Finished f = run(makeJob(verb, server.url(QStringLiteral("/cal/new/"))));
    QCOMPARE(f.results, 1);
    // The caller must hear that the outcome is unknown: the server may have made the collection
    // before the connection broke, and a silent second try would then fail because it exists
    // already.
    QCOMPARE(f.job->error(), int(Sluice::ConnectionLost));
    // One PROPFIND and one attempt at the new collection, nothing more.
    QCOMPARE(server.requests().size(), 2);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, verb.toLatin1());
    // The PROPFIND came in on the first connection. Had its kept-alive connection been taken
    // again, the number here would be 1.
    QCOMPARE(request.connection, 2);
    QCOMPARE(request.header("Content-Type"), contentType);
    QCOMPARE(request.body.isEmpty(), contentType.isEmpty());

    // Answered, it ends with the server's status and no error, as every DAV request does.
    Finished made = run(makeJob(verb, server.url(QStringLiteral("/cal/new/"))));
    QCOMPARE(made.job->error(), 0);
    QCOMPARE(made.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("201"));
}

void TestSluice::bytesReceivedAsOnTheWire_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<bool>("gzip");
    QTest::newRow("plain") << int(ScriptedReply::Mode::Normal) << false;
    QTest::newRow("chunked, framing left out") << int(ScriptedReply::Mode::Chunked) << false;
    QTest::newRow("gzip, counted compressed") << int(ScriptedReply::Mode::Normal) << true;
}

void TestSluice::bytesReceivedAsOnTheWire()
{
    QFETCH(int, mode);
    QFETCH(bool, gzip);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The 2000 entries come to 88930 bytes, large enough to tell the ways of counting apart in the
    // comparisons below.
    QByteArray xml = "<multistatus xmlns=\"DAV:\">";
    for (int i = 0; i < 2000; ++i) {
        xml += "<response><href>/c/" + QByteArray::number(i) + ".ics</href></response>";
    }
    xml += "</multistatus>";
    ScriptedReply reply = ScriptedReply::multistatus(xml);
    reply.mode = ScriptedReply::Mode(mode);
    // Chunks of 100 bytes split the body into about 890 pieces. Each adds at least 6 bytes, the
    // size "64" and two line ends, so the framing exceeds 5000 bytes. If it were counted, the
    // result would overshoot the 512 bytes allowed for headers.
    reply.chunkSize = 100;
    reply.gzip = gzip;
    server.enqueue(reply);
    const quint64 before = Sluice::bytesReceived();
    Finished f = run(makeJob(QStringLiteral("REPORT"), server.url(QStringLiteral("/c/"))));
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(static_cast<Sluice::DavJob *>(f.job.get())->responseData(), xml);
    const quint64 received = Sluice::bytesReceived() - before;
    if (gzip) {
        // Such repetitive text shrinks to far less than a fifth, which is 17786 bytes here.
        // Counting after decoding would give the full 88930 and fail.
        QVERIFY2(received < quint64(xml.size()) / 5, QByteArray::number(received).constData());
    } else {
        // The body and a header block's worth, not the chunk lines.
        QVERIFY2(received >= quint64(xml.size()) && received < quint64(xml.size()) + 512,
            QByteArray::number(received).constData());
    }
}

void TestSluice::noCookies()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) {
        return ScriptedReply::ok("x").withHeader("Set-Cookie", "session=abc; Path=/");
    });
    // Two rounds are needed: the first answer offers the cookie, and the second request is the one
    // that could bring it back.
    for (int i = 0; i < 2; ++i) {
        Sluice::SimpleJob *job
            = makeJob(QStringLiteral("PROPFIND"), server.url(QStringLiteral("/c/")));
        job->addMetaData(QStringLiteral("cookies"), QStringLiteral("none"));
        QCOMPARE(run(job).job->error(), 0);
    }
    QCOMPARE(server.requests().size(), 2);
    QVERIFY(!server.lastRequest().hasHeader("Cookie"));
}

// The 303 stands here with GET alone, because it asks the client to go on with a GET and so leaves
// the method as it was. The case of a 303 answering another method is in
// redirectNotFollowed_data().
void TestSluice::redirectKeepsMethodAndBody_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("status");
    QTest::newRow("301 PROPFIND") << QStringLiteral("PROPFIND") << 301;
    QTest::newRow("302 PUT") << QStringLiteral("PUT") << 302;
    QTest::newRow("307 REPORT") << QStringLiteral("REPORT") << 307;
    QTest::newRow("308 DELETE") << QStringLiteral("DELETE") << 308;
    QTest::newRow("303 GET") << QStringLiteral("GET") << 303;
}

void TestSluice::redirectKeepsMethodAndBody()
{
    QFETCH(QString, verb);
    QFETCH(int, status);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The new address is a bare path and has to be resolved against the URL of the request, which
    // keeps host, port and login.
    server.enqueue(ScriptedReply::redirect(status, "/moved/here"));
    server.enqueue(ScriptedReply::ok("arrived"));
    Sluice::SimpleJob *job = makeJob(
        verb, server.url(QStringLiteral("/old"), QStringLiteral("u"), QStringLiteral("p")));
    // A condition such as If-Match guards against overwriting a newer version, so losing it on the
    // way to the new address would change what the request means.
    job->addMetaData(QStringLiteral("customHTTPHeader"), QStringLiteral("If-Match: \"a\""));
    const quint64 sentBefore = Sluice::requestsSent();
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(server.requests().size(), 2);
    // Each hop counts as a request sent, so a redirect makes two out of one job.
    QCOMPARE(Sluice::requestsSent() - sentBefore, quint64(2));
    const RecordedRequest first = server.requests().at(0);
    const RecordedRequest second = server.requests().at(1);
    QCOMPARE(second.method, first.method);
    QCOMPARE(second.target, QByteArray("/moved/here"));
    QCOMPARE(second.body, first.body);
    QCOMPARE(second.header("Depth"), first.header("Depth"));
    QCOMPARE(second.header("If-Match"), QByteArray("\"a\""));
    // The job's URL moves along to where the answer came from, so that callers can store the new
    // address. The user stays in it because the origin is the same.
    QCOMPARE(f.job->url().path(), QStringLiteral("/moved/here"));
    QCOMPARE(f.job->url().userName(), QStringLiteral("u"));
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("200"));
}

void TestSluice::redirectNotFollowed_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("disabled");
    // With redirects switched off, the status is handed to the caller without an error, for the
    // PUT as well, although a status such as 400 or 412 makes a PUT fail.
    QTest::newRow("disabled, PUT 301") << QStringLiteral("PUT") << 301 << true;
    QTest::newRow("disabled, PROPFIND 302") << QStringLiteral("PROPFIND") << 302 << true;
    // Redirects are allowed in this row, but following a 303 would turn the PROPFIND into a GET,
    // whose answer is no use to the caller. The job therefore ends with the 303 itself.
    QTest::newRow("303 to a PROPFIND") << QStringLiteral("PROPFIND") << 303 << false;
}

void TestSluice::redirectNotFollowed()
{
    QFETCH(QString, verb);
    QFETCH(int, status);
    QFETCH(bool, disabled);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::redirect(status, "/elsewhere"));
    Sluice::SimpleJob *job = makeJob(verb, server.url(QStringLiteral("/start")));
    if (disabled) {
        job->setRedirectionHandlingEnabled(false);
    }
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), 0);
    QCOMPARE(f.job->queryMetaData(QStringLiteral("responsecode")), QString::number(status));
    // The server has one reply queued and must see one request; the new address is not asked, and
    // the job keeps its old URL.
    QCOMPARE(server.requests().size(), 1);
    QCOMPARE(f.job->url().path(), QStringLiteral("/start"));
}

void TestSluice::redirectCredentials()
{
    ScriptedServer first;
    ScriptedServer other;
    QVERIFY(first.listen());
    QVERIFY(other.listen());
    auto challenge = [](const RecordedRequest &request) {
        return ScriptedServer::basicAuthMatches(request, "alice", "pw")
            ? ScriptedReply::ok("in")
            : ScriptedReply::basicChallenge("dav");
    };
    // Sorts by path: /same wants the login, /to-same leads there on the same origin, and other
    // paths lead to the second server. That server's address is worked out when the request comes
    // in, which works because both servers are listening by then.
    first.setHandler([&](const RecordedRequest &request) {
        if (request.path() == "/same") {
            return challenge(request);
        }
        if (request.path() == "/to-same") {
            return ScriptedReply::redirect(301, "/same");
        }
        return ScriptedReply::redirect(302, other.url(QStringLiteral("/landing")).toEncoded());
    });
    // The second server takes the same login as the first, so a client that carried it over would
    // get in and end without an error. That it ends with AuthenticationFailed shows that the login
    // was left out.
    other.setHandler(challenge);

    Finished same = run(makeJob(QStringLiteral("GET"),
        first.url(QStringLiteral("/to-same"), QStringLiteral("alice"), QStringLiteral("pw"))));
    QCOMPARE(same.job->error(), 0);
    QVERIFY(ScriptedServer::basicAuthMatches(first.lastRequest(), "alice", "pw"));

    // Another port is another origin: the login stays behind.
    Finished moved = run(makeJob(QStringLiteral("GET"),
        first.url(QStringLiteral("/to-other"), QStringLiteral("alice"), QStringLiteral("pw"))));
    QCOMPARE(moved.results, 1);
    QCOMPARE(moved.job->error(), int(Sluice::AuthenticationFailed));
    QVERIFY(!other.requests().isEmpty());
    for (const RecordedRequest &request : other.requests()) {
        QVERIFY(!request.hasHeader("Authorization"));
    }
    // The URL the job reports must not hold the login either, or the next request built from it
    // would take the login to the other origin.
    QVERIFY(moved.job->url().userName().isEmpty());
}

// The last column is an upper limit, not an exact count. Three allows /a, /b and a return to /a;
// eleven allows the first request and ten redirects. For an address that cannot be used, the first
// request must remain the only one.
void TestSluice::redirectLimits_data()
{
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("maxRequests");
    QTest::newRow("loop") << QByteArray("loop") << int(Sluice::TooManyRedirects) << 3;
    QTest::newRow("endless chain") << QByteArray("chain") << int(Sluice::TooManyRedirects) << 11;
    QTest::newRow("to file:") << QByteArray("file") << int(Sluice::BadRedirect) << 1;
    QTest::newRow("without Location") << QByteArray("nolocation") << int(Sluice::BadRedirect) << 1;
}

void TestSluice::redirectLimits()
{
    QFETCH(QByteArray, script);
    QFETCH(int, error);
    QFETCH(int, maxRequests);
    ScriptedServer server;
    QVERIFY(server.listen());
    int hop = 0;
    server.setHandler([&](const RecordedRequest &request) {
        if (script == "loop") {
            // The two addresses point at each other, so a client can notice that it has been there
            // before.
            return ScriptedReply::redirect(302, request.path() == "/a" ? "/b" : "/a");
        }
        if (script == "chain") {
            // The counter makes each address a new one. Comparing addresses finds no loop here,
            // and just a limit on the number of hops brings the job to an end.
            return ScriptedReply::redirect(307, "/hop" + QByteArray::number(++hop));
        }
        if (script == "file") {
            return ScriptedReply::redirect(302, "file:///etc/passwd");
        }
        return ScriptedReply::withStatus(302);
    });
    Finished f = run(makeJob(QStringLiteral("PROPFIND"), server.url(QStringLiteral("/a"))));
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), error);
    // A broken redirect counts as a failed transfer and not as an answer, so the 302 is not passed
    // on as a status. In redirectNotFollowed() it is, because there the job ends on the redirect
    // without an error.
    QVERIFY(f.job->queryMetaData(QStringLiteral("responsecode")).isEmpty());
    QVERIFY(server.requests().size() <= maxRequests);
    QVERIFY(!f.job->errorString().isEmpty());
}

void TestSluice::redirectFromHttpsToHttpRefused()
{
    TestSupport::TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    ScriptedServer secure;
    // The certificate and key are handed over ahead of listen(), so that the first handshake can
    // already use them.
    secure.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
    QVERIFY(secure.listen(ScriptedServer::Transport::Tls));
    ScriptedServer plain;
    QVERIFY(plain.listen());
    secure.enqueue(ScriptedReply::redirect(301, plain.url(QStringLiteral("/x")).toEncoded()));
    Sluice::SimpleJob *job = makeJob(QStringLiteral("PROPFIND"),
        secure.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw")));
    Sluice::TransportSettings settings = quickSettings();
    // Without this CA the handshake would fail first, and the job would end with TlsFailure before
    // it ever saw the redirect.
    settings.extraCaCertificatesFile = ca.caFile();
    job->setTransportSettings(settings);
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), int(Sluice::InsecureRedirect));
    QCOMPARE(secure.requests().size(), 1);
    // The plain server must see nothing at all: a single request there would already have crossed
    // the network in clear text, login included.
    QVERIFY(plain.requests().isEmpty());
}

void TestSluice::onlyHttpSchemes_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QUrl>("url");
    QTest::newRow("file GET") << QStringLiteral("GET")
                              << QUrl(QStringLiteral("file:///etc/passwd"));
    // A PUT to a file URL would write to the disk if the scheme were let through, so the path is
    // one that should not exist otherwise, and the test checks for it afterwards.
    QTest::newRow("file PUT") << QStringLiteral("PUT")
                              << QUrl(QStringLiteral("file:///tmp/ossel-must-not-exist"));
    QTest::newRow("ftp") << QStringLiteral("PROPFIND")
                         << QUrl(QStringLiteral("ftp://127.0.0.1/dav/"));
    // A data URL needs no server and carries its content in itself, so an HTTP stack that knows
    // the scheme could succeed without a connection. The check for empty data below would notice.
    QTest::newRow("data") << QStringLiteral("GET") << QUrl(QStringLiteral("data:,hello"));
}

void TestSluice::onlyHttpSchemes()
{
    QFETCH(QString, verb);
    QFETCH(QUrl, url);
    Finished f = run(makeJob(verb, url));
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), int(Sluice::UnsupportedScheme));
    QVERIFY(!QFile::exists(QStringLiteral("/tmp/ossel-must-not-exist")));
    if (auto *stored = qobject_cast<Sluice::StoredTransferJob *>(f.job.get())) {
        QVERIFY(stored->data().isEmpty());
    }
}

void TestSluice::brokenTransfers_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<int>("mode");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("inactivityMs");
    QTest::addColumn<int>("deadlineMs");
    // Negative modes are not values of the enum but special cases picked out in the test: -1 means
    // that nothing listens on the port, -2 a small compressed answer that inflates beyond the
    // limit.
    QTest::newRow("refused") << QStringLiteral("PROPFIND") << -1 << int(Sluice::ConnectionRefused)
                             << 5000 << 10000;
    QTest::newRow("closed before answer")
        << QStringLiteral("PROPFIND") << int(Mode::CloseBeforeAnswer) << int(Sluice::ConnectionLost)
        << 5000 << 10000;
    QTest::newRow("closed mid-body") << QStringLiteral("GET") << int(Mode::CloseMidBody)
                                     << int(Sluice::ConnectionLost) << 5000 << 10000;
    QTest::newRow("closed mid-body, DAV") << QStringLiteral("REPORT") << int(Mode::CloseMidBody)
                                          << int(Sluice::ConnectionLost) << 5000 << 10000;
    QTest::newRow("closed mid-chunk, DAV") << QStringLiteral("REPORT") << int(Mode::CloseMidChunked)
                                           << int(Sluice::ConnectionLost) << 5000 << 10000;
    // The two time limits lie far apart so that the row shows which one fired: after 700 ms of
    // silence the deadline is still more than 9 s away.
    QTest::newRow("silent") << QStringLiteral("PROPFIND") << int(Mode::NeverAnswer)
                            << int(Sluice::InactivityTimeout) << 700 << 10000;
    // Here it is the other way round: a little data every 100 ms keeps the 3000 ms of permitted
    // silence from running out, so the deadline of 1500 ms has to end the job.
    QTest::newRow("trickle") << QStringLiteral("GET") << int(Mode::Trickle)
                             << int(Sluice::DeadlineExceeded) << 3000 << 1500;
    QTest::newRow("endless") << QStringLiteral("GET") << int(Mode::Endless)
                             << int(Sluice::BodyTooLarge) << 5000 << 10000;
    QTest::newRow("gzip bomb") << QStringLiteral("REPORT") << -2 << int(Sluice::BodyTooLarge)
                               << 5000 << 10000;
}

void TestSluice::brokenTransfers()
{
    QFETCH(QString, verb);
    QFETCH(int, mode);
    QFETCH(int, error);
    QFETCH(int, inactivityMs);
    QFETCH(int, deadlineMs);
    ScriptedServer server;
    QVERIFY(server.listen());
    QUrl url = server.url(QStringLiteral("/slow"), QStringLiteral("alice"), QStringLiteral("pw"));
    if (mode == -1) {
        url = closedPortUrl();
        url.setUserName(QStringLiteral("alice"));
        url.setPassword(QStringLiteral("pw"));
    } else if (mode == -2) {
        // 64 MiB once inflated, against a limit of 1 MiB, so the limit must be applied to the
        // decoded bytes and not to the few that arrive.
        server.enqueue(ScriptedReply::gzipBomb(qint64(64) * 1024 * 1024));
    } else {
        QByteArray xml = "<d:multistatus xmlns:d=\"DAV:\">";
        // The body grows to at least 4000 bytes so that a cut after 1000 falls well inside it, and
        // the loss cannot pass for a complete document.
        while (xml.size() < 4000) {
            xml += "<d:response><d:href>/c/x.ics</d:href></d:response>";
        }
        xml += "</d:multistatus>";
        ScriptedReply reply = ScriptedReply::multistatus(xml);
        reply.mode = Mode(mode);
        reply.cutAfterBytes = 1000;
        reply.trickleIntervalMs = 100;
        // Every attempt gets the same answer: a request whose connection closes before the
        // answer is sent again.
        server.setHandler([reply](const RecordedRequest &) { return reply; });
    }
    Sluice::SimpleJob *job = makeJob(verb, url);
    // Starts from a fresh object because the row sets both time limits itself.
    Sluice::TransportSettings settings;
    settings.inactivityTimeoutMs = inactivityMs;
    settings.requestDeadlineMs = deadlineMs;
    settings.maxBodySize = 1024 * 1024;
    job->setTransportSettings(settings);
    QElapsedTimer timer;
    timer.start();
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    // Twelve seconds lie above the longest deadline in the table, which is ten. A job that takes
    // longer has not kept to its limits, even if it ends with the right error.
    QVERIFY(timer.elapsed() < 12000);
    QVERIFY2(f.job->error() == error, qPrintable(f.job->errorString()));
    QVERIFY(f.job->queryMetaData(QStringLiteral("responsecode")).isEmpty());
    const QString worded = f.job->errorString();
    QVERIFY(!worded.isEmpty());
    QVERIFY(!worded.contains(QStringLiteral("pw")));
    if (auto *dav = qobject_cast<Sluice::DavJob *>(f.job.get())) {
        // Part of a multistatus read as the whole would make resources that are still there look
        // deleted, so a failed DAV job hands out nothing. A stored GET may keep what had arrived,
        // within the size limit.
        QVERIFY(dav->responseData().isEmpty());
    } else if (auto *stored = qobject_cast<Sluice::StoredTransferJob *>(f.job.get())) {
        QVERIFY(stored->data().size() <= settings.maxBodySize);
    }
}

void TestSluice::gzipAnswerDecoded()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    QByteArray xml = "<multistatus xmlns=\"DAV:\">";
    for (int i = 0; i < 2000; ++i) {
        xml += "<response><href>/c/" + QByteArray::number(i) + ".ics</href></response>";
    }
    xml += "</multistatus>";
    ScriptedReply reply = ScriptedReply::multistatus(xml);
    reply.gzip = true;
    server.enqueue(reply);
    Finished f = run(makeJob(QStringLiteral("REPORT"), server.url(QStringLiteral("/c/"))));
    QCOMPARE(f.job->error(), 0);
    // The caller gets the XML as it was before compression and need not know that gzip was used on
    // the way.
    QCOMPARE(static_cast<Sluice::DavJob *>(f.job.get())->responseData(), xml);
}

// The second row has blanks after the colon, which must count as empty too. The rows with a login
// send the request twice, so they also check the one that answers the challenge.
void TestSluice::emptyAcceptEncodingAsksForIdentity_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<QString>("customHeader");
    QTest::addColumn<bool>("login");
    QTest::newRow("GET, empty") << QStringLiteral("GET") << QStringLiteral("Accept-Encoding:")
                                << false;
    QTest::newRow("GET, blank, login")
        << QStringLiteral("GET") << QStringLiteral("Accept-Encoding:   ") << true;
    QTest::newRow("REPORT, empty, login")
        << QStringLiteral("REPORT") << QStringLiteral("Accept-Encoding:") << true;
}

// An empty Accept-Encoding asks for no content coding, which goes out as "identity": an HTTP
// stack that fills in its own "gzip, deflate" would inflate the answer in front of our decoder.
void TestSluice::emptyAcceptEncodingAsksForIdentity()
{
    QFETCH(QString, verb);
    QFETCH(QString, customHeader);
    QFETCH(bool, login);
    // The document must be whole up to its end tag. The answer has no length, so a body that stops
    // short of its end would count as a lost connection, as a row of bodyReceiver_data() shows.
    const QByteArray xml = "<multistatus xmlns=\"DAV:\"><response><href>/c/1.ics</href>"
                           "</response></multistatus>";
    ScriptedServer server;
    QVERIFY(server.listen());
    // Gzip whatever was asked for, in the manner of an HTTP/1.0 server: no length, then close.
    // The login is Digest, so that the request goes out a second time, answering the challenge.
    server.setHandler([login, xml](const RecordedRequest &request) {
        ScriptedReply reply
            = login && !ScriptedServer::digestAuthMatches(request, "alice", "pw", "dav")
            ? ScriptedReply::digestChallenge("dav", "nonce-7")
            : ScriptedReply::multistatus(xml);
        // A challenge without a body would leave nothing to compress, and the client's handling of
        // a compressed 401 would go untested. The XML reply has a body and is left alone.
        if (reply.body.isEmpty()) {
            reply.body = "Access to the requested resource forbidden.";
        }
        reply.gzip = true;
        // The two settings belong together: without a length the close of the connection is what
        // tells the client that the body is over.
        reply.noContentLength = true;
        reply.closeAfter = true;
        return reply;
    });
    Sluice::SimpleJob *job = makeJob(verb,
        login ? server.url(QStringLiteral("/c/"), QStringLiteral("alice"), QStringLiteral("pw"))
              : server.url(QStringLiteral("/c/")));
    job->addMetaData(QStringLiteral("customHTTPHeader"), customHeader);
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QVERIFY2(f.job->error() == 0, qPrintable(f.job->errorString()));
    // With the login there are two requests, the one that is challenged and the one that answers;
    // without it a single one is enough.
    QCOMPARE(server.requests().size(), login ? 2 : 1);
    // The repeated request is built anew with the Digest answer, so its header is checked as well
    // as that of the first.
    for (const RecordedRequest &request : server.requests()) {
        QCOMPARE(request.header("Accept-Encoding"), QByteArray("identity"));
    }
    if (auto *dav = qobject_cast<Sluice::DavJob *>(f.job.get())) {
        QCOMPARE(dav->responseData(), xml);
    } else {
        QCOMPARE(static_cast<Sluice::StoredTransferJob *>(f.job.get())->data(), xml);
    }
}

void TestSluice::limitBeyondWhatAnArrayHolds()
{
    // A limit set past 2 GiB must still stop the body before the byte array overflows.
    ScriptedServer server;
    QVERIFY(server.listen());
    // The cast comes first so that the whole product is worked out in 64 bits; three times 1024
    // cubed does not fit into an int. The result, 3221225472 bytes, lies above the 2147483647 an
    // int can count and below the limit of 8 GiB, so the configured limit alone would let it pass.
    server.enqueue(ScriptedReply::gzipBomb(qint64(3) * 1024 * 1024 * 1024));
    Sluice::SimpleJob *job = makeJob(QStringLiteral("REPORT"), server.url(QStringLiteral("/c/")));
    Sluice::TransportSettings settings = quickSettings();
    settings.maxBodySize = qint64(8) * 1024 * 1024 * 1024;
    job->setTransportSettings(settings);
    // Inflating gigabytes takes a while. The wait is longer than the job's own deadline of 20 s,
    // so the job has time to end by itself and say why.
    Finished f = run(job, 60000);
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), int(Sluice::BodyTooLarge));
    QVERIFY(static_cast<Sluice::DavJob *>(f.job.get())->responseData().isEmpty());
}

void TestSluice::largeBodies_data()
{
    QTest::addColumn<QString>("verb");
    QTest::addColumn<bool>("chunked");
    QTest::newRow("GET with length") << QStringLiteral("GET") << false;
    QTest::newRow("GET chunked") << QStringLiteral("GET") << true;
    QTest::newRow("REPORT with length") << QStringLiteral("REPORT") << false;
    QTest::newRow("REPORT chunked") << QStringLiteral("REPORT") << true;
}

void TestSluice::largeBodies()
{
    QFETCH(QString, verb);
    QFETCH(bool, chunked);
    ScriptedServer server;
    QVERIFY(server.listen());
    QByteArray xml = "<multistatus xmlns=\"DAV:\">";
    // Appending a builder expression reserves exactly, so without room up front each append
    // would copy the whole array.
    xml.reserve(25 * 1024 * 1024);
    // Stops just past 24 MiB. The 25 MiB reserved above leave room for the last entry and the end
    // tag, so the array is not moved while it grows.
    for (int i = 0; xml.size() < 24 * 1024 * 1024; ++i) {
        xml += "<response><href>/c/" + QByteArray::number(i) + ".ics</href></response>\n";
    }
    xml += "</multistatus>";
    ScriptedReply reply = ScriptedReply::multistatus(xml);
    if (chunked) {
        reply.mode = Mode::Chunked;
        // The size is no multiple of an entry's length, so chunks end in the middle of elements
        // and have to be joined without a gap.
        reply.chunkSize = 100000;
    }
    server.enqueue(reply);
    Finished f = run(makeJob(verb, server.url(QStringLiteral("/big/"))));
    QVERIFY2(f.job->error() == 0, qPrintable(f.job->errorString()));
    const QByteArray data = verb == QLatin1String("GET")
        ? static_cast<Sluice::StoredTransferJob *>(f.job.get())->data()
        : static_cast<Sluice::DavJob *>(f.job.get())->responseData();
    // The sizes go first because a mismatch then prints two plain numbers that show how much is
    // missing; the comparison of the contents can say no more than that they differ.
    QCOMPARE(data.size(), xml.size());
    QVERIFY(data == xml);
}

void TestSluice::bodyReceiver_data()
{
    // The replies are given out in order, and the last one is the answer whose body the receiver
    // should end up with. The statuses list what the receiver is told at the start of each body,
    // redirects included.
    QTest::addColumn<QVector<ScriptedReply>>("replies");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("error");
    QTest::addColumn<QList<int>>("statuses");

    QByteArray xml = "<d:multistatus xmlns:d=\"DAV:\">";
    for (int i = 0; i < 500; ++i) {
        xml += "<d:response><d:href>/c/" + QByteArray::number(i) + "</d:href></d:response>";
    }
    xml += "</d:multistatus>";
    const qint64 ample = 1024 * 1024;
    ScriptedReply chunked = ScriptedReply::multistatus(xml);
    chunked.mode = ScriptedReply::Mode::Chunked;
    chunked.chunkSize = 100;
    QTest::newRow("chunked") << QVector<ScriptedReply> {chunked} << ample << 0 << QList<int> {207};
    // A copy of the chunked reply, so the body is compressed and cut into chunks at the same time;
    // the receiver should still get plain text.
    ScriptedReply zipped = chunked;
    zipped.gzip = true;
    QTest::newRow("compressed") << QVector<ScriptedReply> {zipped} << ample << 0
                                << QList<int> {207};
    ScriptedReply moved = ScriptedReply::redirect(302, "/elsewhere");
    // Gives the redirect a body that is itself a whole document. If the receiver did not start
    // over for the next answer, its bytes would stand in front of the real ones.
    moved.body = "<d:multistatus xmlns:d=\"DAV:\"/>";
    QTest::newRow("after a redirect")
        << QVector<ScriptedReply> {moved, ScriptedReply::multistatus(xml)} << ample << 0
        << QList<int> {302, 207};
    // The limit is one byte less than the body, the narrowest miss there can be. The compressed
    // row below uses the same number although far fewer bytes arrive, so the limit must count
    // decoded bytes.
    QTest::newRow("beyond the size limit")
        << QVector<ScriptedReply> {chunked} << qint64(xml.size() - 1) << int(Sluice::BodyTooLarge)
        << QList<int> {207};
    QTest::newRow("compressed, beyond the size limit")
        << QVector<ScriptedReply> {zipped} << qint64(xml.size() - 1) << int(Sluice::BodyTooLarge)
        << QList<int> {207};
    // Taking five bytes off leaves "</d:multist" at the end. With no length given, the close is a
    // regular end as far as HTTP goes, and the unfinished end tag is the one sign that something
    // is missing.
    ScriptedReply unended = ScriptedReply::multistatus(xml.left(xml.size() - 5));
    unended.noContentLength = true;
    unended.closeAfter = true;
    QTest::newRow("ended by the connection before the document") << QVector<ScriptedReply> {
        unended} << ample << int(Sluice::ConnectionLost) << QList<int> {207};
}

void TestSluice::bodyReceiver()
{
    QFETCH(QVector<ScriptedReply>, replies);
    QFETCH(qint64, limit);
    QFETCH(int, error);
    QFETCH(QList<int>, statuses);
    ScriptedServer server;
    QVERIFY(server.listen());
    for (const ScriptedReply &reply : qAsConst(replies)) {
        server.enqueue(reply);
    }
    // Built directly and not by makeJob(), because setBodyReceiver() is called on the type that
    // davPropFind() returns.
    auto *job = Sluice::davPropFind(server.url(QStringLiteral("/c/")), SluiceTest::propfindBody,
        QStringLiteral("1"), Sluice::HideProgressInfo);
    Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
    settings.maxBodySize = limit;
    job->setTransportSettings(settings);
    QList<int> begun;
    QByteArray received;
    int blocks = 0;
    // The first function is called when a body begins and is told the status, the second for each
    // block of it. Both work on local variables by reference, which holds because run() returns
    // after the job has ended. Clearing at each start drops the body of a redirect.
    job->setBodyReceiver(
        [&](int status) {
            begun.append(status);
            received.clear();
        },
        [&](const QByteArray &block) {
            received += block;
            ++blocks;
        });
    const SluiceTest::Finished f = SluiceTest::run(job);
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), error);
    // Holds for the failed rows too: the receiver has been told 207 before the size limit or the
    // lost connection ends the job, so it must be ready to throw away what it has been given.
    QCOMPARE(begun, statuses);
    // The body is handed on, never kept as well.
    QVERIFY(static_cast<Sluice::DavJob *>(f.job.get())->responseData().isEmpty());
    if (error == 0) {
        // The reply keeps its body as plain text even when it goes out compressed, so this
        // compares the decoded blocks with the original.
        QVERIFY(received == replies.last().body);
        // More than one block shows that the body is passed on as it arrives and not gathered
        // first and delivered in one piece.
        QVERIFY(blocks > 1);
    } else if (error == Sluice::BodyTooLarge) {
        // Blocks already handed on before the limit was hit cannot be taken back, but their sum
        // must not exceed it.
        QVERIFY(received.size() <= limit);
    }
}

void TestSluice::xmlEnd_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<bool>("complete");
    QTest::newRow("plain") << QByteArray("<multistatus xmlns=\"DAV:\"><response/></multistatus>")
                           << true;
    QTest::newRow("prefixed, blanks")
        << QByteArray("\n<d:multistatus xmlns:d=\"DAV:\">x</d:multistatus >\r\n") << true;
    QTest::newRow("prolog") << QByteArray("\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- c -->"
                                          "<!DOCTYPE m><m><n/></m>")
                            << true;
    // The quoted "/>" is there to mislead: the element ends at the second one, outside of the
    // quotes.
    QTest::newRow("empty root") << QByteArray("<multistatus xmlns=\"DAV:\" a='/>'/>\n") << true;
    QTest::newRow("cut in an element")
        << QByteArray("<multistatus xmlns=\"DAV:\"><response><href>/a") << false;
    QTest::newRow("cut after an element")
        << QByteArray("<multistatus xmlns=\"DAV:\"><response></response>") << false;
    QTest::newRow("cut in the end tag") << QByteArray("<d:multistatus>x</d:multista") << false;
    QTest::newRow("other end tag") << QByteArray("<a><b>x</b>") << false;
    QTest::newRow("cut in the prolog") << QByteArray("<?xml version=") << false;
    QTest::newRow("nothing") << QByteArray("  ") << false;
    QTest::newRow("declaration, comments, end tag with blanks")
        << QByteArray("<!DOCTYPE x><!----><!-- a-b --><?p ?\?>\n<r a=\">\"></r\t\n>\n") << true;
    // The element inside the open comment looks like a whole document, but it belongs to the
    // comment and must not count.
    QTest::newRow("comment never closed") << QByteArray("<!-- <r></r>") << false;
    QTest::newRow("empty root, then more") << QByteArray("<r/> x") << false;
    QTest::newRow("name cut by a slash") << QByteArray("<r/a></r/a>") << false;
    QTest::newRow("byte-order mark cut short") << QByteArray("\xEF\xBB<r/>") << false;
}

void TestSluice::xmlEnd()
{
    QFETCH(QByteArray, body);
    QFETCH(bool, complete);
    // Checks the function for whole bodies against the table first. The loops below then use the
    // reference from the top, which thereby has to agree with the table for the full length.
    QCOMPARE(Sluice::xmlDocumentLooksComplete(body), complete);
    // Made as the body arrives, cut anywhere, the check says what it says of the whole body;
    // so it does for every cut-off start of it.
    for (int length = 0; length <= body.size(); ++length) {
        const QByteArray part = body.left(length);
        const bool expected = wholeBodyLooksComplete(part);
        // Tries each place to cut, including 0 and length, where one of the two blocks is empty
        // and must change nothing. For a body of 60 bytes the two loops make 61 * 62 / 2 = 1891
        // cases, so the bodies in the table are best kept short.
        for (int split = 0; split <= length; ++split) {
            Sluice::XmlEndCheck check;
            check.feed(part.constData(), split);
            check.feed(part.constData() + split, length - split);
            QVERIFY2(check.looksComplete() == expected,
                qPrintable(
                    QString::fromUtf8(part) + QLatin1String(" cut at ") + QString::number(split)));
        }
        // One byte at a time puts a block border inside each of the longer marks, such as "-->",
        // the byte-order mark and the end tag. A check that looks at just the current block would
        // fail here.
        Sluice::XmlEndCheck bytewise;
        for (const char c : part) {
            bytewise.feed(&c, 1);
        }
        QCOMPARE(bytewise.looksComplete(), expected);
    }
}

void TestSluice::certificates()
{
    TestSupport::TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    ScriptedServer server;
    server.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
    QVERIFY(server.listen(ScriptedServer::Transport::Tls));
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("secret data"); });

    // No CA file is given, so nothing vouches for the certificate that the test CA has just
    // signed, and the job must fail.
    Finished refused = run(makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/"))));
    QCOMPARE(refused.results, 1);
    QCOMPARE(refused.job->error(), int(Sluice::TlsFailure));
    QVERIFY(!refused.job->errorString().isEmpty());
    QVERIFY(static_cast<Sluice::StoredTransferJob *>(refused.job.get())->data().isEmpty());
    // The refusal has to come during the handshake. A request recorded here would mean that its
    // path and headers had gone to a server whose identity was not established.
    QVERIFY(server.requests().isEmpty());

    Sluice::SimpleJob *trusted = makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/")));
    Sluice::TransportSettings settings = quickSettings();
    // The one difference from the refused job is this file, so the success below can be put down
    // to it.
    settings.extraCaCertificatesFile = ca.caFile();
    trusted->setTransportSettings(settings);
    Finished accepted = run(trusted);
    QVERIFY2(accepted.job->error() == 0, qPrintable(accepted.job->errorString()));
    QCOMPARE(static_cast<Sluice::StoredTransferJob *>(accepted.job.get())->data(),
        QByteArray("secret data"));
}

void TestSluice::pinnedPublicKeys_data()
{
    QTest::addColumn<bool>("serverKeyPinned");
    QTest::addColumn<bool>("otherKeyPinned");
    QTest::addColumn<int>("error");
    QTest::newRow("the server's key") << true << false << 0;
    // Several pins mean that one match is enough, which allows a new key to be listed before the
    // server changes to it.
    QTest::newRow("among others") << true << true << 0;
    QTest::newRow("another key only") << false << true << int(Sluice::TlsFailure);
}

// A pin holds on top of the CAs: a certificate they vouch for with another key is refused.
void TestSluice::pinnedPublicKeys()
{
    QFETCH(bool, serverKeyPinned);
    QFETCH(bool, otherKeyPinned);
    QFETCH(int, error);
    TestSupport::TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    ScriptedServer server;
    server.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
    QVERIFY(server.listen(ScriptedServer::Transport::Tls));
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("pinned"); });

    // A pin is the word sha256 with two slashes, followed by the Base64 form of the SHA-256 hash
    // over the public key in DER form. It covers the key and not the certificate, so a certificate
    // renewed with the same key still matches.
    const auto pinOf = [](const QSslCertificate &certificate) -> QString {
        return QStringLiteral("sha256//")
            + QString::fromLatin1(QCryptographicHash::hash(
                certificate.publicKey().toDer(), QCryptographicHash::Sha256)
                                      .toBase64());
    };
    Sluice::TransportSettings settings = quickSettings();
    settings.extraCaCertificatesFile = ca.caFile();
    if (otherKeyPinned) {
        // The CA's own key serves as the other key. It is a well-formed pin and even belongs to
        // the issuer of the server's certificate, yet it must not match, since the pin is compared
        // with the server's key.
        settings.pinnedPublicKeys << pinOf(ca.caCertificate());
    }
    if (serverKeyPinned) {
        settings.pinnedPublicKeys << pinOf(ca.serverCertificate());
    }
    Sluice::SimpleJob *job = makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/")));
    job->setTransportSettings(settings);
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QVERIFY2(f.job->error() == error, qPrintable(f.job->errorString()));
    QCOMPARE(static_cast<Sluice::StoredTransferJob *>(f.job.get())->data(),
        error ? QByteArray() : QByteArray("pinned"));
    if (error) {
        // As with an unknown CA, the job ends before a request is sent, so the server has recorded
        // nothing.
        QVERIFY(server.requests().isEmpty());
    }
}

void TestSluice::clientCertificates_data()
{
    QTest::addColumn<QString>("certificate"); // "", "ours" or "foreign" (another CA's)
    QTest::addColumn<bool>("encryptedKey");
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("givenFor"); // "default", "origin" or "other origin"
    QTest::addColumn<int>("error");
    const QString ours = QStringLiteral("ours");
    const QString asDefault = QStringLiteral("default");
    const QString origin = QStringLiteral("origin");
    // The rows tell three failures apart: Required when no certificate fits the server, Unusable
    // when the key cannot be opened with the passphrase given, and Refused when the server turns
    // down the certificate it was shown.
    QTest::newRow("none") << QString() << false << QString() << asDefault
                          << int(Sluice::ClientCertificateRequired);
    QTest::newRow("with its key") << ours << false << QString() << asDefault << 0;
    QTest::newRow("encrypted key, its passphrase")
        << ours << true << TestSupport::TestCa::clientKeyPassphrase() << asDefault << 0;
    QTest::newRow("encrypted key, wrong passphrase")
        << ours << true << QStringLiteral("wrong") << asDefault
        << int(Sluice::ClientCertificateUnusable);
    // This certificate is in order and comes with its matching key. It fails for one reason, that
    // the server accepts just those signed by its own CA.
    QTest::newRow("another CA's certificate") << QStringLiteral("foreign") << false << QString()
                                              << asDefault << int(Sluice::ClientCertificateRefused);
    QTest::newRow("for the origin") << ours << false << QString() << origin << 0;
    QTest::newRow("for the origin, encrypted key")
        << ours << true << TestSupport::TestCa::clientKeyPassphrase() << origin << 0;
    QTest::newRow("for the origin, encrypted key, no passphrase")
        << ours << true << QString() << origin << int(Sluice::ClientCertificateUnusable);
    // A certificate set for another origin must not be offered here, so the result is the same as
    // with none at all.
    QTest::newRow("for another origin only")
        << ours << false << QString() << QStringLiteral("other origin")
        << int(Sluice::ClientCertificateRequired);
}

// openssl's own test server, which refuses every handshake without a client certificate that
// the test CA signed and answers a GET with a page.
void TestSluice::clientCertificates()
{
    QFETCH(QString, certificate);
    QFETCH(bool, encryptedKey);
    QFETCH(QString, passphrase);
    QFETCH(QString, givenFor);
    QFETCH(int, error);
    TestSupport::TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    TestSupport::TestCa foreign;
    QVERIFY2(foreign.create(), qPrintable(foreign.errorString()));
    quint16 port = 0;
    {
        // Borrows a free port from the system. The braces matter: the probe must be closed before
        // openssl can listen on the number.
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost));
        port = probe.serverPort();
    }
    QProcess server;
    server.setProcessChannelMode(QProcess::MergedChannels);
    // The capital -Verify makes a client certificate compulsory, where the lower-case option would
    // merely ask for one. With -verify_return_error a failed check ends the handshake instead of
    // being noted and passed over, and -www answers with a status page that describes the
    // connection.
    server.start(QStringLiteral("openssl"),
        {QStringLiteral("s_server"), QStringLiteral("-accept"),
            QStringLiteral("127.0.0.1:") + QString::number(port), QStringLiteral("-cert"),
            ca.serverCertificateFile(), QStringLiteral("-key"), ca.serverKeyFile(),
            QStringLiteral("-CAfile"), ca.caFile(), QStringLiteral("-Verify"), QStringLiteral("1"),
            QStringLiteral("-verify_return_error"), QStringLiteral("-www"),
            QStringLiteral("-quiet")});
    QVERIFY(server.waitForStarted(5000));
    // The check macros leave the function by returning, so stopping the process at the end of the
    // body would be missed after a failure. The guard is declared after the process object and
    // therefore runs before that is destroyed.
    const auto stop = qScopeGuard([&server] {
        server.kill();
        server.waitForFinished(5000);
    });
    QTcpSocket ready;
    // A started process is not yet a listening one, so connections are tried until one is taken.
    // The macro evaluates the lambda again on each round, and abort() brings the socket back to
    // its initial state first.
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            ready.abort();
            ready.connectToHost(QHostAddress::LocalHost, port);
            return ready.waitForConnected(200);
        }(),
        10000);
    // The openssl test server deals with one connection at a time. Left open, this one would keep
    // the job waiting.
    ready.abort();

    const QUrl url(
        QStringLiteral("https://127.0.0.1:") + QString::number(port) + QStringLiteral("/"));
    Sluice::TransportSettings settings = quickSettings();
    settings.extraCaCertificatesFile = ca.caFile();
    if (!certificate.isEmpty()) {
        // Both CAs have the same kinds of files, so the foreign case differs from ours in the
        // signer and in nothing else.
        const TestSupport::TestCa &issuer = certificate == QLatin1String("ours") ? ca : foreign;
        Sluice::OriginSettings own;
        own.clientCertificateFile = issuer.clientCertificateFile();
        own.clientKeyFile = encryptedKey ? issuer.encryptedClientKeyFile() : issuer.clientKeyFile();
        own.clientKeyPassphrase = passphrase;
        // As a default the certificate goes into the general settings; otherwise it is tied to one
        // origin. The two ways must lead to the same outcome when the origin fits.
        if (givenFor == QLatin1String("default")) {
            settings.clientCertificateFile = own.clientCertificateFile;
            settings.clientKeyFile = own.clientKeyFile;
            settings.clientKeyPassphrase = own.clientKeyPassphrase;
        } else {
            QUrl origin = url;
            if (givenFor == QLatin1String("other origin")) {
                // Another port on the same host is enough to make it another origin.
                origin.setPort(port + 1);
            }
            settings.setOriginSettings(origin, own);
        }
    }
    Sluice::SimpleJob *job = makeJob(QStringLiteral("GET"), url);
    job->setTransportSettings(settings);
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QVERIFY2(f.job->error() == error, qPrintable(f.job->errorString()));
    const QByteArray page = static_cast<Sluice::StoredTransferJob *>(f.job.get())->data();
    if (error) {
        QVERIFY(page.isEmpty());
        // The rows with an encrypted key hand the passphrase to the TLS code, and the error text
        // must not repeat it.
        QVERIFY(!f.job->errorString().contains(TestSupport::TestCa::clientKeyPassphrase()));
    } else {
        // The page shows the subject of the client's certificate, which proves that the server got
        // it. Two spellings are accepted because openssl releases differ in the blanks around the
        // equals sign; on a failure the start of the page is printed.
        QVERIFY2(page.contains("CN=alice") || page.contains("CN = alice"), page.left(2000));
    }
}

void TestSluice::headerInjectionRefused_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("value");
    // A bare line feed would end the If-Match line on many servers, and "X-Evil: 1" would then
    // count as a header of its own.
    QTest::newRow("LF in a value")
        << QStringLiteral("customHTTPHeader") << QStringLiteral("If-Match: \"a\nX-Evil: 1\"");
    QTest::newRow("CR in a value")
        << QStringLiteral("customHTTPHeader") << QStringLiteral("If-Match: \"a\rb\"");
    QTest::newRow("NUL in a value") << QStringLiteral(
        "customHTTPHeader") << QStringLiteral("If-Match: a") + QChar(0) + QStringLiteral("b");
    QTest::newRow("other control")
        << QStringLiteral("customHTTPHeader") << QStringLiteral("If-Match: a\x01");
    // CRLF between two headers is the permitted separator, so this row gets past the split. It is
    // the second line, which has no colon, that makes the whole job fail, good first line or not.
    QTest::newRow("line without a name") << QStringLiteral("customHTTPHeader")
                                         << QStringLiteral("Content-Type: text/xml\r\ngarbage");
    QTest::newRow("name with a space")
        << QStringLiteral("customHTTPHeader") << QStringLiteral("Bad Name: x");
    QTest::newRow("NUL in a name") << QStringLiteral("customHTTPHeader")
                                   << QStringLiteral("X-A") + QChar(0) + QStringLiteral("B: x");
    // From here the rows name headers that say where a message goes, where its body ends and what
    // becomes of the connection. These belong to the transport; a second, differing value would
    // let client and server disagree about the length.
    QTest::newRow("Host") << QStringLiteral("customHTTPHeader") << QStringLiteral("Host: evil");
    // Written in lower case because header names do not depend on case, so the comparison must not
    // either.
    QTest::newRow("Content-Length")
        << QStringLiteral("customHTTPHeader") << QStringLiteral("content-length: 0");
    QTest::newRow("Transfer-Encoding")
        << QStringLiteral("customHTTPHeader") << QStringLiteral("Transfer-Encoding: chunked");
    QTest::newRow("Connection") << QStringLiteral("customHTTPHeader")
                                << QStringLiteral("Connection: close");
    // The user agent comes in by a metadata entry of its own and needs the same check as the
    // custom headers.
    QTest::newRow("user agent with CRLF")
        << QStringLiteral("UserAgent") << QStringLiteral("x\r\nX-Evil: 1");
}

void TestSluice::headerInjectionRefused()
{
    QFETCH(QString, key);
    QFETCH(QString, value);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok(); });
    Sluice::SimpleJob *job = makeJob(QStringLiteral("PUT"), server.url(QStringLiteral("/i.ics")));
    job->addMetaData(key, value);
    Finished f = run(job);
    QCOMPARE(f.results, 1);
    QCOMPARE(f.job->error(), int(Sluice::InvalidRequestHeader));
    QVERIFY(!f.job->errorString().isEmpty());
    // A count of zero right after the result would prove little, as a request might still be under
    // way. The short wait gives it time to arrive, and the connection count shows that not even a
    // connection was opened.
    QTest::qWait(50);
    QCOMPARE(server.requests().size(), 0);
    QCOMPARE(server.connectionCount(), 0);
}

void TestSluice::explicitStartSendsOnce()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("once"); });
    Sluice::SimpleJob *job = makeJob(QStringLiteral("PROPFIND"), server.url(QStringLiteral("/")));
    // The job is started twice before run() takes it over. A job also goes out without a call to
    // start(), as killStopsRequest() relies on, so the calls must add up to a single request.
    job->start();
    job->start();
    Finished f = run(job);
    // Leaves time for a second request or a second result to turn up before both are counted.
    QTest::qWait(100);
    QCOMPARE(f.results, 1);
    QCOMPARE(server.requests().size(), 1);
}

void TestSluice::jobsInAnotherThread()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::ok("from a thread"); });
    const QUrl url
        = server.url(QStringLiteral("/t"), QStringLiteral("alice"), QStringLiteral("pw"));
    // Tells the main thread when to stop polling. The data itself is read after wait() has
    // returned, when the thread is over and its writes are visible.
    QAtomicInt done = 0;
    QByteArray data;
    // The thread gets its own transfer driver, on its own event loop.
    std::unique_ptr<QThread> thread(QThread::create([&] {
        for (int i = 0; i < 2; ++i) {
            Sluice::StoredTransferJob *job = Sluice::storedGet(url);
            // Automatic deletion is switched off because data() is read after exec() has returned;
            // the job is then deleted by hand, within the thread that made it.
            job->setAutoDelete(false);
            if (job->exec()) {
                data = job->data();
            }
            delete job;
        }
        done = 1;
    }));
    thread->start();
    // The server lives in the main thread and needs its event loop to answer. Calling wait()
    // straight away would block that loop, and both sides would wait for each other; the macro
    // keeps the loop running until the flag is set.
    QTRY_VERIFY_WITH_TIMEOUT(done.loadRelaxed() == 1, 15000);
    QVERIFY(thread->wait(5000));
    QCOMPARE(data, QByteArray("from a thread"));
    // Both jobs must reach the server, so the second one shows that the thread's transfers still
    // work after the first has ended.
    QCOMPARE(server.requests().size(), 2);
}

void TestSluice::killStopsRequest()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply silent;
    // Without an answer the request stays open, so kill() meets a running transfer and not a job
    // that has already ended.
    silent.mode = Mode::NeverAnswer;
    server.enqueue(silent);
    Sluice::SimpleJob *job = makeJob(QStringLiteral("GET"), server.url(QStringLiteral("/")));
    // The job is still examined after its end, so it must not delete itself; the unique_ptr on the
    // next line frees it, also when a check leaves the test early.
    job->setAutoDelete(false);
    std::unique_ptr<Sluice::SimpleJob> owner(job);
    QSignalSpy spy(job, &Errand::result);
    // The request must be on the server before the kill, or the test would cover a job that had
    // not begun.
    QVERIFY(server.waitForRequests(1));
    QVERIFY(job->kill());
    // No event loop runs between kill() and this line, so the result must be signalled from within
    // the call.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(job->error(), int(Errand::KilledJobError));
    QTest::qWait(100);
    // A leftover of the stopped transfer could still report once the event loop runs again; the
    // count has to stay at one.
    QCOMPARE(spy.count(), 1);
}

QTEST_GUILESS_MAIN(TestSluice)
#include "tst_sluice.moc"
