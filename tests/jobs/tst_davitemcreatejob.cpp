/*
 * Runs DavItemCreateJob against scripted HTTP servers on the local machine and compares what the
 * job reports with what those servers recorded. A test scripts the answers, runs one job to its
 * end, then checks the error, the response code, the item and its URL, and the list of requests.
 * The expected course is a PUT that may not overwrite, repeated along redirects, then a GET of the
 * final address that brings the new etag. Etags tell the stages apart: the item starts with
 * "given", and the read-back scripts use values of their own. Servers that ask for a login also
 * see requests without one, so those tests compare just the requests that carried alice's
 * credentials.
 */
#include "davitemcreatejob.h"
#include "davtestutil.h"
#include "scriptedserver.h"
#include "sluice.h"
#include "testca.h"
#include "transportsettings.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Create = Outcome<DavItemCreateJob>;

// One body serves as the item's data, as the expected body of the PUT and as the server's stored
// copy, so a comparison of data alone can't tell whether a read-back took place.
const QByteArray payload = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n";
const QString path = QStringLiteral("/cal/new.ics");

// The etag "given" is a marker: if it is still there after the job, no read-back replaced it. A
// successful read-back leaves the scripted etag instead, such as "e-1".
DavItem newItem(const QUrl &url, const QString &contentType = QStringLiteral("text/calendar"))
{
    return DavItem(DavUrl(url, CalDav), contentType, payload, QStringLiteral("\"given\""));
}

// Puts the login into the URL itself, which is where the job gets it from. The tests also use it
// to build the URL they expect back, so that comparison covers the user info too. The parameter
// hides the file-wide path.
QUrl withAlice(const ScriptedServer &server, const QString &path)
{
    return server.url(path, QStringLiteral("alice"), QStringLiteral("pw"));
}

// The server's copy, as a read-back GET finds it.
ScriptedReply stored(const QByteArray &etag)
{
    // The body equals the payload of the PUT, so the etag is the part that shows the item was read
    // back.
    return ScriptedReply::ok(payload, "text/calendar").withHeader("ETag", etag);
}

// A request without the right login gets the basic challenge in place of the reply. The server
// records it all the same, so a PUT that is challenged once and then sent again appears twice in
// requests().
ScriptedReply challengedUnlessAlice(const RecordedRequest &request, const ScriptedReply &reply)
{
    return ScriptedServer::basicAuthMatches(request, "alice", "pw")
        ? reply
        : ScriptedReply::basicChallenge("dav");
}

// "METHOD target" of the requests that carried alice's credentials.
QStringList requestsOfAlice(const QList<RecordedRequest> &requests)
{
    // Requests that were answered with a challenge are dropped here, so the list stays the same
    // whether the client sends the login at once or waits to be asked.
    QStringList lines;
    for (const RecordedRequest &request : requests) {
        if (ScriptedServer::basicAuthMatches(request, "alice", "pw")) {
            lines.append(QString::fromLatin1(request.method + ' ' + request.target));
        }
    }
    return lines;
}

// Unlike requestsOfAlice() this leaves nothing out. It suits servers that never challenge, where
// the list also proves that no further request was sent.
QStringList requestLines(const QList<RecordedRequest> &requests)
{
    QStringList lines;
    for (const RecordedRequest &request : requests) {
        lines.append(QString::fromLatin1(request.method + ' ' + request.target));
    }
    return lines;
}

// Whether the request is the PUT of a create: the payload with its type, never overwriting.
bool isCreatingPut(const RecordedRequest &request)
{
    return request.method == "PUT" && request.header("Content-Type") == "text/calendar"
        && request.header("If-None-Match") == "*" && !request.hasHeader("If-Match")
        && !request.hasHeader("Cookie") && request.body == payload;
}

// Builds the whole error text: a fixed sentence, a line break, the detail, then the code in
// brackets. Detail "UID already in use." with 412 ends in "UID already in use. (412)."; an empty
// detail with 403 leaves " (403)." on the second line.
QString createFailed(const QString &detail, int responseCode)
{
    return QStringLiteral("There was a problem with the request. The item has not been created "
                          "on the server.\n")
        + detail + QStringLiteral(" (") + QString::number(responseCode) + QStringLiteral(").");
}

// Trusts the test CA while it lives, so that a scripted https server can be reached.
class TrustedTestCa
{
public:
    // Must succeed before the job starts, since it works through the transport's default settings.
    // On failure these stay as they were, and ca.errorString() gives the reason for the test's
    // message.
    bool create()
    {
        if (!ca.create()) {
            return false;
        }
        // Starts from the defaults in force, so that the CA file is the one setting that changes.
        Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
        settings.extraCaCertificatesFile = ca.caFile();
        Sluice::TransportSettings::setDefaults(settings);
        return true;
    }
    // Runs before the member ca is destroyed, so the defaults stop naming its file while ca still
    // exists. It sets default-constructed settings, whether or not create() was called or
    // succeeded.
    ~TrustedTestCa() { Sluice::TransportSettings::setDefaults(Sluice::TransportSettings()); }

    // Public because the tests take the certificate and key for their https servers from it.
    TestCa ca;
};

} // namespace

// Qt Test calls each slot as a test and pairs it with the slot of the same name plus _data,
// running it once for each row. A new test needs its declaration here under private slots, and its
// data slot must keep the matching name.
class TestDavItemCreateJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void createdWithoutLocation_data();
    void createdWithoutLocation();
    void locationOnTheSameServer_data();
    void locationOnTheSameServer();
    void locationOnAnotherServer_data();
    void locationOnAnotherServer();
    void redirects_data();
    void redirects();
    void unrequestableAddress_data();
    void unrequestableAddress();
    void redirectFromHttpsToHttp();
    void failedPut_data();
    void failedPut();
    void refusedInsideMultistatus_data();
    void refusedInsideMultistatus();
    void failedReadBack();
    void lineBreakInContentType_data();
    void lineBreakInContentType();
};

void TestDavItemCreateJob::createdWithoutLocation_data()
{
    // The column name and type must match the QFETCH in the test, which looks the value up by that
    // name.
    QTest::addColumn<int>("status");
    QTest::newRow("201 Created") << 201;
    QTest::newRow("204 No Content") << 204;
}

// Without a Location header the item stays at the URL of the PUT, and the read-back goes there.
void TestDavItemCreateJob::createdWithoutLocation()
{
    QFETCH(int, status);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([status](const RecordedRequest &request) {
        // The PUT's own etag is not what the read-back finds, so the test sees which one wins.
        return challengedUnlessAlice(request,
            request.method == "PUT"
                ? ScriptedReply::withStatus(status).withHeader("ETag", "\"from-put\"")
                : stored("\"e-1\""));
    });
    const QUrl url = withAlice(server, path);
    Create outcome = runJobConnectingAfterStart(new DavItemCreateJob(newItem(url)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->errorText(), QString());
    // The code is 0 after success, although the server answered 201 or 204; the failure tests
    // below expect the status here when an answer was the cause.
    QCOMPARE(outcome.job->latestResponseCode(), 0);

    QCOMPARE(requestsOfAlice(server.requests()),
        (QStringList {QStringLiteral("PUT /cal/new.ics"), QStringLiteral("GET /cal/new.ics")}));
    // This goes through all recorded requests, so a PUT that was met with a challenge must already
    // carry the payload, the type and the If-None-Match condition.
    for (const RecordedRequest &request : server.requests()) {
        if (request.method == "PUT") {
            QVERIFY(isCreatingPut(request));
        }
    }
    const DavItem item = outcome.job->item();
    QCOMPARE(outcome.job->itemUrl(), url);
    QCOMPARE(item.url().url(), url);
    QCOMPARE(item.url().protocol(), CalDav);
    QCOMPARE(item.contentType(), QStringLiteral("text/calendar"));
    QCOMPARE(item.data(), payload);
    // The PUT answered with "from-put" and the GET with "e-1": the etag of the read-back wins.
    QCOMPARE(item.etag(), QStringLiteral("\"e-1\""));
}

void TestDavItemCreateJob::locationOnTheSameServer_data()
{
    // The header name is a column because its case must not matter: Location, LOCATION and
    // location all have to work.
    QTest::addColumn<QByteArray>("name");
    // ORIGIN stands for the server's scheme, host and port.
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<QString>("finalPath");

    QTest::newRow("path") << QByteArray("Location") << QByteArray("/cal/moved.ics")
                          << QStringLiteral("/cal/moved.ics");
    QTest::newRow("header name in capitals")
        << QByteArray("LOCATION") << QByteArray("/cal/moved.ics")
        << QStringLiteral("/cal/moved.ics");
    // Resolved against the URL of the PUT: moved.ics next to /cal/new.ics gives /cal/moved.ics.
    QTest::newRow("relative reference")
        << QByteArray("location") << QByteArray("moved.ics") << QStringLiteral("/cal/moved.ics");
    QTest::newRow("complete URL, same origin")
        << QByteArray("Location") << QByteArray("ORIGIN/other/moved.ics")
        << QStringLiteral("/other/moved.ics");
    // The user info of the item's URL goes on the new one, not what the server put there.
    QTest::newRow("complete URL with the server's user info")
        << QByteArray("Location") << QByteArray("http://mallory:x@ORIGIN/m.ics")
        << QStringLiteral("/m.ics");
}

// A Location on the same server moves the item: the read-back goes to the new path with alice's
// login, and itemUrl() reports that path.
void TestDavItemCreateJob::locationOnTheSameServer()
{
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, location);
    QFETCH(QString, finalPath);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Without the scheme, because one of the two replacements below has to put user info between
    // the scheme and the host. The port is known only once the server listens.
    const QByteArray origin = "127.0.0.1:" + QByteArray::number(server.port());
    location.replace("http://mallory:x@ORIGIN", "http://mallory:x@" + origin);
    location.replace("ORIGIN", "http://" + origin);
    server.setHandler([name, location](const RecordedRequest &request) {
        return challengedUnlessAlice(request,
            request.method == "PUT" ? ScriptedReply::withStatus(201).withHeader(name, location)
                                    : stored("\"e-2\""));
    });
    Create outcome = runJob(new DavItemCreateJob(newItem(withAlice(server, path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(requestsOfAlice(server.requests()),
        (QStringList {QStringLiteral("PUT /cal/new.ics"), QStringLiteral("GET ") + finalPath}));
    // The expected URL carries alice's user info in each row, also in the one where the server
    // sent mallory's.
    QCOMPARE(outcome.job->itemUrl(), withAlice(server, finalPath));
    QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"e-2\""));
    QCOMPARE(outcome.job->item().data(), payload);
}

void TestDavItemCreateJob::locationOnAnotherServer_data()
{
    QTest::addColumn<bool>("https");
    QTest::newRow("https on the same host: the credentials go along") << true;
    QTest::newRow("http on another port: they stay behind") << false;
}

// The item is created on one server, whose Location names another. Both listen on the same host
// but on different ports, so the scheme of the new address decides whether the login goes with it.
void TestDavItemCreateJob::locationOnAnotherServer()
{
    QFETCH(bool, https);
    // Declared before the servers and the outcome, so it is destroyed after them and the test CA
    // stays in the defaults until they are gone. In the http row it is not asked to create a CA.
    TrustedTestCa trust;
    ScriptedServer other;
    if (https) {
        QVERIFY2(trust.create(), qPrintable(trust.ca.errorString()));
        other.setTlsIdentity(trust.ca.serverCertificate(), trust.ca.serverKey());
    }
    QVERIFY(
        other.listen(https ? ScriptedServer::Transport::Tls : ScriptedServer::Transport::Plain));
    // The second server demands the login, which makes the read-back succeed or fail depending on
    // whether the credentials came along.
    other.setHandler([](const RecordedRequest &request) {
        return challengedUnlessAlice(request, stored("\"other\""));
    });
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::withStatus(201).withHeader(
        "Location", other.url(QStringLiteral("/x.ics")).toEncoded()));

    Create outcome = runJob(new DavItemCreateJob(newItem(withAlice(server, path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(requestLines(server.requests()), QStringList {QStringLiteral("PUT /cal/new.ics")});
    // The loop in the http branch would pass on an empty list, so this first makes sure that the
    // read-back was tried at all.
    QVERIFY(!other.requests().isEmpty());
    if (https) {
        // The user info of the item's URL has been added to the address from the Location header,
        // and the GET was accepted with it.
        QCOMPARE(outcome.job->itemUrl(), withAlice(other, QStringLiteral("/x.ics")));
        QCOMPARE(requestsOfAlice(other.requests()), QStringList {QStringLiteral("GET /x.ics")});
        QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"other\""));
    } else {
        QCOMPARE(outcome.job->itemUrl(), other.url(QStringLiteral("/x.ics")));
        for (const RecordedRequest &request : other.requests()) {
            QVERIFY(!request.hasHeader("Authorization"));
        }
        // Refused without credentials, the read-back fails; the item stays created.
        QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"given\""));
    }
}

// Up to ten redirects are followed, so the number of PUTs is one more than the redirects followed.
// Five redirects give 6 and ten give 11; eleven also give 11, because the last redirect is
// received but no longer followed.
void TestDavItemCreateJob::redirects_data()
{
    QTest::addColumn<int>("status");
    // Hop n of the PUT is answered with the redirect while n < redirects, then with 201.
    QTest::addColumn<int>("redirects");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<int>("puts");

    // NEXT stands for /cal/rN.ics, N being the next hop; BACK for /cal/r1.ics, then the first
    // URL again.
    QTest::newRow("five 301, then created") << 301 << 5 << QByteArray("NEXT") << 0 << 6;
    QTest::newRow("five 308, then created") << 308 << 5 << QByteArray("NEXT") << 0 << 6;
    // The transport's limit: ten hops.
    QTest::newRow("ten 302, then created") << 302 << 10 << QByteArray("NEXT") << 0 << 11;
    QTest::newRow("ten 307, then created") << 307 << 10 << QByteArray("NEXT") << 0 << 11;
    QTest::newRow("an eleventh 301")
        << 301 << 11 << QByteArray("NEXT") << int(Sluice::TooManyRedirects) << 11;
    QTest::newRow("an eleventh 307")
        << 307 << 11 << QByteArray("NEXT") << int(Sluice::TooManyRedirects) << 11;
    // A redirect to where the PUT has been already is a loop, found on its first repeat.
    QTest::newRow("307 back to the first URL")
        << 307 << 1000 << QByteArray("BACK") << int(Sluice::TooManyRedirects) << 2;
    QTest::newRow("302 without Location")
        << 302 << 1000 << QByteArray() << int(Sluice::BadRedirect) << 1;
}

// The server keeps no count of its own: the path of each PUT tells it which hop it is at. The
// expected requests are then computed from the number of PUTs in the row.
void TestDavItemCreateJob::redirects()
{
    QFETCH(int, status);
    QFETCH(int, redirects);
    QFETCH(QByteArray, location);
    QFETCH(int, jobErrorCode);
    QFETCH(int, puts);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([=](const RecordedRequest &request) {
        if (request.method == "GET") {
            return challengedUnlessAlice(request, stored("\"e-r\""));
        }
        const QByteArray target = request.path();
        // Reads the hop number out of the path. In /cal/r10.ics the first six characters are
        // "/cal/r", which leaves "10.ics", and the part before the dot is 10. The first URL has no
        // number and counts as hop 0.
        const int hop = target == "/cal/new.ics" ? 0 : target.mid(6).split('.').first().toInt();
        ScriptedReply reply = ScriptedReply::withStatus(201);
        if (hop < redirects) {
            reply = ScriptedReply::withStatus(status);
            // NEXT leads from hop 0 to /cal/r1.ics, from there to /cal/r2.ics and so on. BACK
            // takes that first step too, then points to the first URL. With an empty location
            // neither branch applies, so the redirect goes out without a Location.
            if (location == "NEXT" || (location == "BACK" && hop == 0)) {
                reply.withHeader("Location", "/cal/r" + QByteArray::number(hop + 1) + ".ics");
            } else if (location == "BACK") {
                reply.withHeader("Location", path.toLatin1());
            }
            // The cookie must not come back: requests send and keep none.
            reply.withHeader("Set-Cookie", "session=" + QByteArray::number(hop));
        }
        // The redirect itself is behind the login too, so the client has to authenticate at each
        // hop to get any further.
        return challengedUnlessAlice(request, reply);
    });
    const QUrl url = withAlice(server, path);
    Create outcome = runJob(new DavItemCreateJob(newItem(url)));
    QCOMPARE(outcome.results, 1);

    // Every hop repeats the PUT as it was: payload, type, condition and login.
    QStringList expected;
    QString finalPath = path;
    // For 6 PUTs this lists /cal/new.ics and then r1 to r5, and leaves finalPath at /cal/r5.ics,
    // where the read-back is expected. A run that ends in an error has no GET after its PUTs.
    for (int hop = 0; hop < puts; ++hop) {
        finalPath = hop > 0 ? QStringLiteral("/cal/r%1.ics").arg(hop) : path;
        expected.append(QStringLiteral("PUT ") + finalPath);
    }
    if (jobErrorCode == 0) {
        expected.append(QStringLiteral("GET ") + finalPath);
    }
    // This also pins the method: after a 301 or 302 the request has to remain a PUT.
    QCOMPARE(requestsOfAlice(server.requests()), expected);
    for (const RecordedRequest &request : server.requests()) {
        if (request.method == "PUT") {
            QVERIFY(isCreatingPut(request));
        }
    }
    QCOMPARE(outcome.job->davError().jobErrorCode(), jobErrorCode);
    if (jobErrorCode == 0) {
        QCOMPARE(outcome.job->error(), 0);
        // The item lives where the last hop put it.
        QCOMPARE(outcome.job->itemUrl(), withAlice(server, finalPath));
        QCOMPARE(outcome.job->latestResponseCode(), 0);
        QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"e-r\""));
    } else {
        QCOMPARE(outcome.job->error(), int(ItemCreateFailed));
        QVERIFY(!outcome.job->errorText().isEmpty());
        // The login is part of the URL, and the password must not reach a message shown to the
        // user.
        QVERIFY(!outcome.job->errorText().contains(QLatin1String("pw")));
        // The server will redirect the same way again.
        QVERIFY(!outcome.job->canRetryLater());
        // After a failure the item keeps the URL it was given, even when some of the redirects
        // were followed.
        QCOMPARE(outcome.job->itemUrl(), url);
        QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"given\""));
    }
}

// Addresses that can't be requested, once as the Location of a created item and once as the target
// of a redirect. The first kind reports the scheme or the URL as the error and keeps the 201 or
// 204; the second is BadRedirect with code 0.
void TestDavItemCreateJob::unrequestableAddress_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    QTest::addColumn<int>("jobErrorCode");
    // URL stands for the URL of the PUT.
    QTest::addColumn<QString>("detail");
    // A redirect the transport refuses leaves no response code, as any failed request.
    QTest::addColumn<int>("responseCode");

    QTest::newRow("created at a file: URL")
        << 201 << QByteArray("file:///etc/passwd") << int(Sluice::UnsupportedScheme)
        << QStringLiteral(
               "The protocol file is not supported: only http and https addresses can be "
               "requested.")
        << 201;
    QTest::newRow("created at an http URL without host")
        << 204 << QByteArray("http:///cal/x.ics") << int(Sluice::MalformedUrl)
        << QStringLiteral("The address http:///cal/x.ics is not valid.") << 204;
    QTest::newRow("redirected to a file: URL")
        << 302 << QByteArray("file:///etc/passwd") << int(Sluice::BadRedirect)
        << QStringLiteral("The server sent a redirect for URL that cannot be followed.") << 0;
    QTest::newRow("redirected to ftp")
        << 307 << QByteArray("ftp://127.0.0.1/new.ics") << int(Sluice::BadRedirect)
        << QStringLiteral("The server sent a redirect for URL that cannot be followed.") << 0;
}

void TestDavItemCreateJob::unrequestableAddress()
{
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    QFETCH(int, jobErrorCode);
    QFETCH(QString, detail);
    QFETCH(int, responseCode);
    ScriptedServer server;
    QVERIFY(server.listen());
    // A single answer without a challenge is enough, as the job must stop after the PUT. The
    // request list below confirms that it does.
    server.enqueue(ScriptedReply::withStatus(status).withHeader("Location", location));
    const QUrl url = withAlice(server, path);
    Create outcome = runJob(new DavItemCreateJob(newItem(url)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemCreateFailed));
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    QCOMPARE(outcome.job->davError().jobErrorCode(), jobErrorCode);
    // The port is not known when the rows are built, so the address is filled in here. It is taken
    // without the login, which means the message must not contain it either. Details without the
    // word URL stay as they are.
    detail.replace(QStringLiteral("URL"), server.url(path).toDisplayString());
    QCOMPARE(outcome.job->errorText(), createFailed(detail, responseCode));
    QVERIFY(!outcome.job->canRetryLater());
    QCOMPARE(requestLines(server.requests()), QStringList {QStringLiteral("PUT /cal/new.ics")});
    QCOMPARE(outcome.job->itemUrl(), url);
}

// A redirect from https to http is refused before anything is sent to the insecure address.
void TestDavItemCreateJob::redirectFromHttpsToHttp()
{
    TrustedTestCa trust;
    QVERIFY2(trust.create(), qPrintable(trust.ca.errorString()));
    // The target really listens, so a redirect that was followed would show up in its requests. An
    // unreachable target could not prove that nothing was sent.
    ScriptedServer plain;
    QVERIFY(plain.listen());
    ScriptedServer secure;
    secure.setTlsIdentity(trust.ca.serverCertificate(), trust.ca.serverKey());
    QVERIFY(secure.listen(ScriptedServer::Transport::Tls));
    secure.enqueue(ScriptedReply::redirect(307, plain.url(path).toEncoded()));

    const QUrl url = withAlice(secure, path);
    Create outcome = runJob(new DavItemCreateJob(newItem(url)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemCreateFailed));
    // The server did answer 307, but a redirect that is refused leaves no response code.
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QCOMPARE(outcome.job->davError().jobErrorCode(), int(Sluice::InsecureRedirect));
    QCOMPARE(outcome.job->errorText(),
        createFailed(QStringLiteral("The secure request for ") + secure.url(path).toDisplayString()
                + QStringLiteral(" was redirected to an insecure address, which is not followed."),
            0));
    QVERIFY(!outcome.job->canRetryLater());
    QCOMPARE(requestLines(secure.requests()), QStringList {QStringLiteral("PUT /cal/new.ics")});
    QVERIFY(plain.requests().isEmpty());
    QCOMPARE(outcome.job->itemUrl(), url);
}

// The retry column can't be derived from the error code: 412 and 507 are both HttpError, yet only
// the 507 is worth another try. Status 0 stands for a connection closed without an answer.
void TestDavItemCreateJob::failedPut_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<bool>("retry");

    // The resource exists already: a conflict, and nothing is fetched.
    QTest::newRow("412 Precondition Failed") << 412 << int(Sluice::HttpError) << false;
    QTest::newRow("403 Forbidden") << 403 << int(Sluice::AccessDenied) << false;
    QTest::newRow("507 Insufficient Storage") << 507 << int(Sluice::HttpError) << true;
    QTest::newRow("no answer") << 0 << int(Sluice::ConnectionLost) << true;
}

// When the PUT fails, the item comes back as it was given. The HTML body of the answer must not
// turn up in the error text, which is built from the error code and the URL alone.
void TestDavItemCreateJob::failedPut()
{
    QFETCH(int, status);
    QFETCH(int, jobErrorCode);
    QFETCH(bool, retry);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([status](const RecordedRequest &) {
        ScriptedReply reply = ScriptedReply::withStatus(status, "<html>no</html>");
        // The mode overrides the reply built above, whose status of 0 serves merely as the row's
        // marker and is also the response code the job should report.
        if (status == 0) {
            reply.mode = ScriptedReply::Mode::CloseBeforeAnswer;
        }
        return reply;
    });
    const DavItem given = newItem(server.url(path));
    Create outcome = runJob(new DavItemCreateJob(given));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemCreateFailed));
    QCOMPARE(outcome.job->latestResponseCode(), status);
    QCOMPARE(outcome.job->hasConflict(), status == 412);
    QCOMPARE(outcome.job->canRetryLater(), retry);
    QCOMPARE(outcome.job->davError().jobErrorCode(), jobErrorCode);
    QCOMPARE(outcome.job->errorText(),
        createFailed(
            Sluice::buildErrorString(jobErrorCode, server.url(path).toDisplayString()), status));
    // The number of requests is not compared. Should the PUT be sent again after the connection is
    // lost, the repeat has to be the same conditional PUT.
    for (const RecordedRequest &request : server.requests()) {
        QVERIFY(isCreatingPut(request));
    }
    const DavItem item = outcome.job->item();
    QCOMPARE(item.url().url(), given.url().url());
    QCOMPARE(item.etag(), given.etag());
    QCOMPARE(item.data(), given.data());
}

// The refusal is inside the body of a multistatus, so the job has to read the XML to notice it. A
// status of 0 marks the row in which nothing is refused.
void TestDavItemCreateJob::refusedInsideMultistatus_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("detail");
    // Xandikos 0.2 refuses a second item with a UID in use this way, and stores nothing.
    const QByteArray uidConflict
        = "<ns0:multistatus xmlns:ns0=\"DAV:\" xmlns:ns1=\"urn:ietf:params:xml:ns:caldav\">"
          "<ns0:response><ns0:href>http%3A//127.0.0.1%3A1/cal/new.ics</ns0:href>"
          "<ns0:status>HTTP/1.1 412 Precondition Failed</ns0:status>"
          "<ns0:error><ns1:no-uid-conflict /></ns0:error>%1</ns0:response></ns0:multistatus>";
    // The description takes precedence over the name of the error element. The copy is needed
    // because replace() changes the array in place and the template is used again below.
    QTest::newRow("xandikos-0.2-put-uid-conflict")
        << QByteArray(uidConflict)
               .replace(
                   "%1", "<ns0:responsedescription>UID already in use.</ns0:responsedescription>")
        << 412 << QStringLiteral("UID already in use.");
    // With no description, the name of the element inside the error becomes the detail.
    QTest::newRow("precondition without description")
        << QByteArray(uidConflict).replace("%1", "") << 412 << QStringLiteral("no-uid-conflict");
    // Here the status sits in a propstat, not directly in the response. There is neither a
    // description nor an error element, so the detail is empty and the message holds just the
    // code.
    QTest::newRow("forbidden in a propstat")
        << multistatusOf({"<d:response><d:href>/cal/new.ics</d:href><d:propstat><d:prop/>"
                          "<d:status>HTTP/1.1 403 Forbidden</d:status></d:propstat></d:response>"})
        << 403 << QStringLiteral("");
    // A multistatus that reports no failure is an answer like 201.
    QTest::newRow("nothing refused")
        << multistatusOf({"<d:response><d:href>/cal/new.ics</d:href>"
                          "<d:status>HTTP/1.1 201 Created</d:status></d:response>"})
        << 0 << QString();
}

// A multistatus without a refusal continues to the read-back as a 201 would; one with a refusal
// ends the job with the status found in the body.
void TestDavItemCreateJob::refusedInsideMultistatus()
{
    QFETCH(QByteArray, answer);
    QFETCH(int, status);
    QFETCH(QString, detail);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([answer](const RecordedRequest &request) {
        return request.method == "PUT" ? ScriptedReply::multistatus(answer) : stored("\"e-1\"");
    });
    Create outcome = runJob(new DavItemCreateJob(newItem(server.url(path))));
    QCOMPARE(outcome.results, 1);
    if (status == 0) {
        QCOMPARE(outcome.job->error(), 0);
        QCOMPARE(requestLines(server.requests()),
            (QStringList {QStringLiteral("PUT /cal/new.ics"), QStringLiteral("GET /cal/new.ics")}));
        QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"e-1\""));
        // The checks below apply to refusals alone.
        return;
    }
    QCOMPARE(outcome.job->error(), int(ItemCreateFailed));
    QCOMPARE(outcome.job->latestResponseCode(), status);
    QCOMPARE(outcome.job->hasConflict(), status == 412);
    // The request itself went through, so there is no transport error. The failure shows in the
    // job's own error and in the status taken from the XML.
    QCOMPARE(outcome.job->davError().jobErrorCode(), 0);
    QCOMPARE(outcome.job->errorText(), createFailed(detail, status));
    // Nothing was stored, so nothing is read back.
    QCOMPARE(requestLines(server.requests()), QStringList {QStringLiteral("PUT /cal/new.ics")});
    QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"given\""));
}

// Once the PUT has succeeded, a failed GET does not turn the result into an error. The item exists
// on the server, so the job reports success and keeps the etag it was given.
void TestDavItemCreateJob::failedReadBack()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    // The answers are used in order: the 201 for the PUT, then the 404 for the GET.
    server.enqueue(ScriptedReply::withStatus(201));
    server.enqueue(ScriptedReply::withStatus(404));
    Create outcome = runJob(new DavItemCreateJob(newItem(server.url(path))));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QCOMPARE(requestLines(server.requests()),
        (QStringList {QStringLiteral("PUT /cal/new.ics"), QStringLiteral("GET /cal/new.ics")}));
    QCOMPARE(outcome.job->item().etag(), QStringLiteral("\"given\""));
    QCOMPARE(outcome.job->itemUrl(), server.url(path));
}

// A line break would end the header and could start another one. CR and LF are each tried alone,
// and a break at the very end, which adds no header, has to be refused as well.
void TestDavItemCreateJob::lineBreakInContentType_data()
{
    QTest::addColumn<QString>("contentType");
    QTest::newRow("CR LF and a header of its own")
        << QStringLiteral("text/calendar\r\nX-Injected: 1");
    QTest::newRow("LF") << QStringLiteral("text/calendar\nX-Injected: 1");
    QTest::newRow("CR") << QStringLiteral("text/calendar\rX-Injected: 1");
    QTest::newRow("CR LF at the end") << QStringLiteral("text/calendar\r\n");
}

void TestDavItemCreateJob::lineBreakInContentType()
{
    QFETCH(QString, contentType);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The server would accept anything with 201, so the failure expected below can only come from
    // the client's side.
    server.setHandler([](const RecordedRequest &) { return ScriptedReply::withStatus(201); });
    Create outcome = runJob(new DavItemCreateJob(newItem(server.url(path), contentType)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(ItemCreateFailed));
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    QCOMPARE(outcome.job->davError().jobErrorCode(), int(Sluice::InvalidRequestHeader));
    QCOMPARE(outcome.job->errorText(),
        createFailed(QStringLiteral("The request was not sent: the value of header Content-Type "
                                    "holds a control character."),
            0));
    // The value is checked before sending: not even a request without the header may reach the
    // server.
    QVERIFY(server.requests().isEmpty());
}

// No GUI application is created; the tests need only an event loop for the network. The moc output
// has to be included after it because the Q_OBJECT class is defined in this source file, not in a
// header.
QTEST_GUILESS_MAIN(TestDavItemCreateJob)
#include "tst_davitemcreatejob.moc"
