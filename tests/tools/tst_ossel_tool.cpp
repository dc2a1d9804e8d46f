/*
 * Runs the ossel command-line tool as a separate process against a scripted HTTP server living in
 * the test process, then checks exit code, stdout, stderr and the requests the server recorded.
 * Before each test row init() makes a fresh server and an empty home folder; answer() handles
 * requests unless the test installs a handler of its own. Rows are built before that server
 * exists, so they hold words such as PORT, BASE, FILE or URL, which the test body replaces once
 * the port is known. run() and runWith() start the tool in a controlled environment, and jsonOf()
 * parses what it prints with --json.
 */
#include "davtestutil.h"
#include "scriptedserver.h"
#include "testca.h"
#include "toolrunner.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSslKey>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

using namespace TestSupport;

namespace {

// Searched for as plain bytes in the tool's output, so it must be a string that would not turn up
// there otherwise. It is also pasted unescaped into a .netrc line and into single-quoted shell
// lines, once as the format of printf, so it must stay free of spaces, single quotes, percent
// signs and backslashes.
const QByteArray password = "s3cr3t-Pa55";
// The body is compared byte for byte after GET, PUT and file output, so its CRLF line ends also
// check that the tool does not convert them on the way.
const QByteArray eventData
    = "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:a\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

/**
 * A small calendar server: /dav/ holds the calendar /dav/cal/ with the event /dav/cal/a.ics
 * (etag "1"), and the address book /dav/book/ the card /dav/book/c.vcf (etag "9"). Writes
 * conditional on another etag get 412. With a password, every request without alice's Basic
 * credentials is challenged.
 */
ScriptedReply answer(const RecordedRequest &request, const QByteArray &requiredPassword)
{
    // An empty required password switches the check off. Otherwise it comes before all routing, so
    // even a path that does not exist is challenged with 401 first and shows its 404 only to a
    // request with the right credentials.
    if (!requiredPassword.isEmpty()
        && !ScriptedServer::basicAuthMatches(request, "alice", requiredPassword)) {
        return ScriptedReply::basicChallenge("test");
    }
    const QByteArray path = request.path();
    // Told apart by its body, not its path, because the search command asks this of the root.
    // Without this branch a PROPFIND on / would end in a 404 at one of the later rules, whatever
    // its depth, and the search would never learn of /principals/.
    if (request.method == "PROPFIND" && request.body.contains("principal-collection-set")) {
        return ScriptedReply::multistatus(multistatusOf({responseOf("/",
            "<d:principal-collection-set><d:href>/principals/</d:href></"
            "d:principal-collection-set>")}));
    }
    // The same person comes back whatever was searched for, so a test of the search command has to
    // look at the request body to know that the search text was sent.
    if (request.method == "REPORT" && path == "/principals/") {
        return ScriptedReply::multistatus(multistatusOf(
            {responseOf("/principals/alice/", "<d:displayname>Alice Liddell</d:displayname>")}));
    }
    // Must stand before the /dav/cal/ listing below, which also takes REPORT and would answer
    // without calendar data. The reply is a.ics whichever items were asked for, so the names
    // requested can only be checked in the recorded body.
    if (request.method == "REPORT" && request.body.contains("calendar-multiget")) {
        return ScriptedReply::multistatus(multistatusOf({responseOf("/dav/cal/a.ics",
            "<d:getetag>\"1\"</d:getetag><c:calendar-data>" + eventData + "</c:calendar-data>")}));
    }
    // Names the same two properties whatever the request tried to set. What was really sent is
    // checked in the recorded body, as the "set" row does with the new name.
    if (request.method == "PROPPATCH") {
        return ScriptedReply::multistatus(
            multistatusOf({responseOf(path, "<d:displayname/><ic:calendar-color/>")}));
    }
    // Has to come before the general Depth 0 rule below, which would answer 404. With it, a
    // listing that was given no protocol can first ask the collection what it is and then list it,
    // the two requests that listFindsTheDialect() expects.
    if (request.method == "PROPFIND" && path == "/dav/book/") {
        // An address book, which says so when asked for itself.
        const QByteArray book = responseOf(
            "/dav/book/", "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>");
        if (request.header("Depth") == "0") {
            return ScriptedReply::multistatus(multistatusOf({book}));
        }
        return ScriptedReply::multistatus(
            multistatusOf({book, responseOf("/dav/book/c.vcf", "<d:getetag>\"9\"</d:getetag>")}));
    }
    // Any other path, /dav/cal/ included, refuses to describe itself. The calendar rows of list()
    // therefore have to succeed on the strength of the calendar type they name, without help from
    // the server.
    if (request.method == "PROPFIND" && request.header("Depth") == "0") {
        return ScriptedReply::withStatus(404);
    }
    // Only requests with a depth other than 0 get here for PROPFIND. The folder lists itself
    // first, as WebDAV servers do, and discover() checks that it is left out of the result while
    // each property of the calendar is printed.
    if ((request.method == "PROPFIND" || request.method == "REPORT") && path == "/dav/") {
        return ScriptedReply::multistatus(multistatusOf({
            responseOf("/dav/", "<d:resourcetype><d:collection/></d:resourcetype>"),
            responseOf("/dav/cal/",
                "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
                "<d:displayname>Work</d:displayname><cs:getctag>ctag-7</cs:getctag>"
                "<ic:calendar-color>#3366ff</ic:calendar-color>"
                "<c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
                "</c:supported-calendar-component-set>"
                "<d:current-user-privilege-set><d:privilege><d:read/></d:privilege>"
                "</d:current-user-privilege-set>"),
        }));
    }
    // The component filter of a REPORT is ignored, so a query for VEVENT, VTODO or VJOURNAL brings
    // the same a.ics each time. Tests must look at the queries sent to see which kinds were asked
    // for, and the tool must merge the repeated item into one line.
    if ((request.method == "PROPFIND" || request.method == "REPORT") && path == "/dav/cal/") {
        return ScriptedReply::multistatus(multistatusOf({
            responseOf("/dav/cal/", "<d:resourcetype><d:collection/></d:resourcetype>"),
            responseOf("/dav/cal/a.ics",
                "<d:getetag>\"1\"</d:getetag><d:getcontenttype>text/calendar</d:getcontenttype>"),
        }));
    }
    // Checked before the method branches, so a stale etag stops GET, PUT and DELETE alike. A
    // request without If-Match passes. Both the strong and the weak spelling of etag 1 are
    // accepted because put() sends each of them; "stale", as conflict() sends it, gives 412.
    const QByteArray ifMatch = request.header("If-Match");
    if (!ifMatch.isEmpty() && ifMatch != "\"1\"" && ifMatch != "W/\"1\"") {
        return ScriptedReply::withStatus(412);
    }
    // The server keeps no state: after a successful PUT the item still has this body and etag "1".
    // A modification is therefore reported with the etag it was given.
    if (request.method == "GET" && path == "/dav/cal/a.ics") {
        return ScriptedReply::ok(eventData, "text/calendar").withHeader("ETag", "\"1\"");
    }
    // Stands for the item just created. The PUT reply carries no ETag header, so etag "2" can
    // reach the tool only through this GET, which proves that it asks for the etag after writing.
    if (request.method == "GET" && path == "/dav/cal/new.ics") {
        return ScriptedReply::ok(eventData, "text/calendar").withHeader("ETag", "\"2\"");
    }
    // Creating over an existing item fails. Only the presence of the header counts here; put()
    // checks that its value is an asterisk. This is the 412 behind the "put new" row of
    // conflict().
    if (request.method == "PUT" && request.hasHeader("If-None-Match") && path == "/dav/cal/a.ics") {
        return ScriptedReply::withStatus(412);
    }
    // The status tells creation from modification: 201 when the request was conditional on nothing
    // being there, 204 otherwise.
    if (request.method == "PUT") {
        return ScriptedReply::withStatus(request.hasHeader("If-None-Match") ? 201 : 204);
    }
    if (request.method == "DELETE") {
        return ScriptedReply::withStatus(204);
    }
    // Reached by a GET of /dav/cal/gone.ics among others, the item the tests use for a failing
    // read.
    return ScriptedReply::withStatus(404);
}

/**
 * An account found from its address: /.well-known/caldav and /.well-known/carddav redirect to
 * /home/, which holds the calendar /home/cal/ and the address book /home/book/. With a
 * password, every request without alice's Basic credentials is challenged.
 */
ScriptedReply accountAnswer(const RecordedRequest &request, const QByteArray &requiredPassword)
{
    // The well-known addresses below are protected too, so credentials are needed from the first
    // step of the search for the account, not only after the redirect.
    if (!requiredPassword.isEmpty()
        && !ScriptedServer::basicAuthMatches(request, "alice", requiredPassword)) {
        return ScriptedReply::basicChallenge("test");
    }
    const QByteArray path = request.path();
    // No REPORT is accepted, so the whole account has to be found with PROPFIND alone.
    if (request.method != "PROPFIND") {
        return ScriptedReply::withStatus(405);
    }
    // Both services lead to the same folder. That makes the tool responsible for keeping calendars
    // and address books apart, which the rows with --protocol check.
    if (path == "/.well-known/caldav" || path == "/.well-known/carddav") {
        return ScriptedReply::redirect(301, "/home/");
    }
    const QByteArray folder = "<d:resourcetype><d:collection/></d:resourcetype>";
    // The two collections themselves also get 404 when asked directly; what they are must be taken
    // from the listing of /home/.
    if (path != "/home/") {
        return ScriptedReply::withStatus(404);
    }
    // Asked for itself, the folder is neither a calendar nor an address book and names no
    // principal or home set, so the tool has to go on and list its contents.
    if (request.header("Depth") == "0") {
        return ScriptedReply::multistatus(multistatusOf({responseOf(path, folder)}));
    }
    // One listing holds both kinds, calendar first. The order matters to discoverAccount(), which
    // compares the printed paths as a list.
    return ScriptedReply::multistatus(multistatusOf({
        responseOf("/home/", folder),
        responseOf("/home/cal/",
            "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
            "<d:displayname>Work</d:displayname>"),
        responseOf("/home/book/",
            "<d:resourcetype><d:collection/><card:addressbook/></d:resourcetype>"
            "<d:displayname>People</d:displayname>"),
    }));
}

// Gives an empty object for output that is not valid JSON or whose top level is an array. The
// failure then shows in the caller as a missing value, so a check that some key is absent proves
// nothing by itself and needs a check beside it that another key is present.
QJsonObject jsonOf(const QByteArray &out)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(out, &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

} // namespace

// Qt Test takes the private slots as tests, apart from init() and those ending in _data, which
// supply the rows for the slot of the same name. Helpers therefore belong in the plain private
// section, or they would be run as tests.
class TestOsselTool : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void help();
    void usageError_data();
    void usageError();
    void discover_data();
    void discover();
    void discoverFindsNothing_data();
    void discoverFindsNothing();
    void discoverAccount_data();
    void discoverAccount();
    void discoverAccountFails_data();
    void discoverAccountFails();
    void list_data();
    void list();
    void listFindsTheDialect_data();
    void listFindsTheDialect();
    void get();
    void getToFile();
    void put_data();
    void put();
    void deleteItem_data();
    void deleteItem();
    void putWithoutEtag_data();
    void putWithoutEtag();
    void otherCommands_data();
    void otherCommands();
    void mkcol_data();
    void mkcol();
    void conflict_data();
    void conflict();
    void noServer_data();
    void noServer();
    void jsonFailure_data();
    void jsonFailure();
    void statusInWords_data();
    void statusInWords();
    void serverValuesEscaped_data();
    void serverValuesEscaped();
    void passwordNeverShown_data();
    void passwordNeverShown();
    void bearerTokens_data();
    void bearerTokens();
    void passwordCommand_data();
    void passwordCommand();
    void clientCertificateKeys_data();
    void clientCertificateKeys();
    void certShowsWhatPinsTrust();
    void retryAfterWaited_data();
    void retryAfterWaited();

private:
    // run() serves the tests that need at most a password in the environment; runWith() serves
    // those that pass tokens or key passphrases that way. Both give the tool the test's own home
    // folder.
    Run run(const QStringList &arguments, const QByteArray &environmentPassword = {});
    Run runWith(const QStringList &arguments, const QMap<QString, QString> &variables);
    // A shell line that appends a line to a file in the test's home, to count its runs.
    QString counted(const QString &line) const;
    // Counts how often the tool ran a line made by counted(). It gives 0 when the line never ran,
    // since the file then does not exist.
    int runsCounted() const;
    // Asks the current server for its port, so url() and arg() can be used in test bodies but not
    // in _data functions, which run before init() has made the server for the row.
    QUrl url(const char *path) const { return server->url(QString::fromLatin1(path)); }
    QString arg(const char *path) const { return url(path).toString(); }

    // Both are empty until the first init() and are replaced before each row. No recorded request,
    // run count or written file can therefore carry over from one row to the next.
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<QTemporaryDir> home;
};

// Replacing the server also empties the list of recorded requests, on which checks such as
// requests().isEmpty() and requests().first() depend. If a QVERIFY fails here, Qt Test does not
// run the test body for that row.
void TestOsselTool::init()
{
    server = std::make_unique<ScriptedServer>();
    QVERIFY(server->listen());
    // The default server asks for no password. Tests about credentials replace this handler before
    // they start the tool.
    server->setHandler([](const RecordedRequest &request) { return answer(request, {}); });
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
}

// Starts from the real environment, so that the tool still finds its libraries and programs, and
// then takes out a password the developer may have set. An empty argument leaves the variable
// unset rather than set to nothing.
Run TestOsselTool::run(const QStringList &arguments, const QByteArray &environmentPassword)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("OSSEL_PASSWORD"));
    // A home of its own keeps the user's ~/.netrc out of the test.
    environment.insert(QStringLiteral("HOME"), home->path());
    if (!environmentPassword.isEmpty()) {
        environment.insert(
            QStringLiteral("OSSEL_PASSWORD"), QString::fromLatin1(environmentPassword));
    }
    return runTool(arguments, environment);
}

// Clears the three variables the tool reads secrets from before adding those of the row, so a row
// that names none really runs without any of them.
Run TestOsselTool::runWith(const QStringList &arguments, const QMap<QString, QString> &variables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"OSSEL_PASSWORD", "OSSEL_BEARER_TOKEN", "OSSEL_KEY_PASSPHRASE"}) {
        environment.remove(QString::fromLatin1(name));
    }
    environment.insert(QStringLiteral("HOME"), home->path());
    // Added last, so an entry in the map wins over what was inherited and over HOME.
    for (auto it = variables.constBegin(); it != variables.constEnd(); ++it) {
        environment.insert(it.key(), it.value());
    }
    return runTool(arguments, environment);
}

// The count is written before the line itself runs, so a command that exits with an error or kills
// its own shell is still counted. The two-argument form of arg() fills both places in one pass,
// which leaves any percent sign with a digit inside the line alone.
QString TestOsselTool::counted(const QString &line) const
{
    return QStringLiteral("echo run >> '%1'; %2").arg(home->filePath(QStringLiteral("runs")), line);
}

int TestOsselTool::runsCounted() const
{
    QFile file(home->filePath(QStringLiteral("runs")));
    // Each run appends one line, so the number of line feeds is the number of runs.
    return file.open(QIODevice::ReadOnly) ? file.readAll().count('\n') : 0;
}

void TestOsselTool::help()
{
    const Run top = run({QStringLiteral("--help")});
    QCOMPARE(top.exitCode, 0);
    QVERIFY(top.out.contains("Exit codes:"));
    QVERIFY(top.out.contains("3  conflict"));
    QVERIFY(top.out.contains("{\"error\": {\"code\""));
    // Each name is also the message of its check, so a failure says which option is missing from
    // the help text.
    for (const char *option : {"--password-command", "--bearer-token-file", "OSSEL_BEARER_TOKEN",
             "--token-command", "--client-cert", "--client-key", "OSSEL_KEY_PASSPHRASE",
             "--key-passphrase-file", "--pin-sha256", "ossel cert URL"}) {
        QVERIFY2(top.out.contains(option), option);
    }
    // Help is wanted here although the command has no URL. A missing argument alone would be a
    // usage error with exit code 2, so --help has to be seen before the arguments are checked.
    const Run cert = run({QStringLiteral("cert"), QStringLiteral("--help")});
    QCOMPARE(cert.exitCode, 0);
    QVERIFY(cert.out.startsWith("Usage: ossel cert"));
    QVERIFY(cert.out.contains("--pin-sha256"));
    const Run command = run({QStringLiteral("put"), QStringLiteral("--help")});
    QCOMPARE(command.exitCode, 0);
    QVERIFY(command.out.startsWith("Usage: ossel put"));
    QVERIFY(command.out.contains("--etag"));
    // How a kept conflict is resolved.
    const Run sync = run({QStringLiteral("sync"), QStringLiteral("--help")});
    QCOMPARE(sync.exitCode, 0);
    QVERIFY(sync.out.contains("delete NAME.server.EXT and sync again"));
    QVERIFY(sync.out.contains("--prefer"));
    QVERIFY(server->requests().isEmpty());
}

// Where a URL is well formed it mostly points at port 1 of this machine. If the tool tried to
// connect before rejecting the arguments it would end with exit code 1, as noServer() shows, and
// not with the 2 expected here.
void TestOsselTool::usageError_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("no command") << QStringList();
    QTest::newRow("unknown command") << QStringList {QStringLiteral("frobnicate")};
    QTest::newRow("unknown option")
        << QStringList {QStringLiteral("list"), QStringLiteral("--bogus"), QStringLiteral("x")};
    QTest::newRow("missing argument") << QStringList {QStringLiteral("get")};
    QTest::newRow("not a URL") << QStringList {QStringLiteral("get"), QStringLiteral("ftp://h/x")};
    QTest::newRow("bad protocol") << QStringList {QStringLiteral("discover"),
        QStringLiteral("--protocol"), QStringLiteral("webdav"), QStringLiteral("http://h/")};
    QTest::newRow("a card type from a calendar")
        << QStringList {QStringLiteral("list"), QStringLiteral("--mime"),
               QStringLiteral("text/vcard"), QStringLiteral("http://127.0.0.1:1/cal/")};
    QTest::newRow("an unknown type")
        << QStringList {QStringLiteral("list"), QStringLiteral("--mime"),
               QStringLiteral("image/png"), QStringLiteral("http://127.0.0.1:1/cal/")};
    QTest::newRow("delete without etag")
        << QStringList {QStringLiteral("delete"), QStringLiteral("http://127.0.0.1:1/x")};
    // An etag that is given but empty is an error of its own, for instance when a script's
    // variable was never filled. It must not count as permission to delete without a condition.
    QTest::newRow("delete with an empty etag") << QStringList {QStringLiteral("delete"),
        QStringLiteral("http://127.0.0.1:1/x"), QStringLiteral("--etag"), QString()};
    QTest::newRow("mkcol without a kind")
        << QStringList {QStringLiteral("mkcol"), QStringLiteral("http://127.0.0.1:1/new/")};
    QTest::newRow("mkcol with both kinds")
        << QStringList {QStringLiteral("mkcol"), QStringLiteral("--calendar"),
               QStringLiteral("--addressbook"), QStringLiteral("http://127.0.0.1:1/new/")};
    // The colour itself is valid, as a calendar row of mkcol() uses it too; what is refused is a
    // colour on an address book.
    QTest::newRow("mkcol, address book with a colour") << QStringList {QStringLiteral("mkcol"),
        QStringLiteral("--addressbook"), QStringLiteral("--color"), QStringLiteral("red"),
        QStringLiteral("http://127.0.0.1:1/new/")};
    // Five hexadecimal digits fit neither the six-digit form nor the eight-digit form with alpha
    // that mkcol() accepts.
    QTest::newRow("mkcol, not a colour") << QStringList {QStringLiteral("mkcol"),
        QStringLiteral("--calendar"), QStringLiteral("--color"), QStringLiteral("#12345"),
        QStringLiteral("http://127.0.0.1:1/new/")};
    // One unknown entry spoils the whole list: "event" is a valid kind, but it is not used while
    // "card" is dropped.
    QTest::newRow("mkcol, unknown kind") << QStringList {QStringLiteral("mkcol"),
        QStringLiteral("--calendar"), QStringLiteral("--kinds"), QStringLiteral("event,card"),
        QStringLiteral("http://127.0.0.1:1/new/")};
    // Without --etag, put creates a new item. With an empty one it must stop instead of falling
    // back to creation, since the caller plainly meant to modify something.
    QTest::newRow("put with an empty etag")
        << QStringList {QStringLiteral("put"), QStringLiteral("-"),
               QStringLiteral("http://127.0.0.1:1/x"), QStringLiteral("--etag"), QString()};
}

void TestOsselTool::usageError()
{
    QFETCH(QStringList, arguments);
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 2);
    // Complaints go to stderr alone, so a script that reads stdout gets nothing it could take for
    // a result. With --json this differs, as jsonFailure() checks.
    QVERIFY(result.out.isEmpty());
    QVERIFY(!result.err.isEmpty());
    QVERIFY(server->requests().isEmpty());
}

void TestOsselTool::discover_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<int>("urls");
    QTest::newRow("text") << false << 1;
    QTest::newRow("json") << true << 1;
    // The same address is given twice, and the test expects two entries: results are listed per
    // URL and repeated collections are not merged.
    QTest::newRow("json, two URLs") << true << 2;
}

void TestOsselTool::discover()
{
    QFETCH(bool, json);
    QFETCH(int, urls);
    QStringList arguments {QStringLiteral("discover")};
    for (int i = 0; i < urls; ++i) {
        arguments.append(arg("/dav/"));
    }
    if (json) {
        arguments.append(QStringLiteral("--json"));
    }
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 0);
    const QString calendar = arg("/dav/cal/");
    if (!json) {
        // The whole output is compared, which also shows that the plain folder /dav/ is not
        // listed. The kind "events" comes from the VEVENT component, and "read" from the privilege
        // set in the server's listing.
        QCOMPARE(QString::fromUtf8(result.out),
            calendar
                + QStringLiteral("\n  name: Work\n  kinds: events\n  ctag: ctag-7\n"
                                 "  color: #3366ff\n  privileges: read\n"));
        return;
    }
    const QJsonArray collections
        = jsonOf(result.out).value(QStringLiteral("collections")).toArray();
    QCOMPARE(collections.size(), urls);
    const QJsonObject first = collections.first().toObject();
    QCOMPARE(first.value(QStringLiteral("url")).toString(), calendar);
    QCOMPARE(first.value(QStringLiteral("displayName")).toString(), QStringLiteral("Work"));
    QCOMPARE(first.value(QStringLiteral("ctag")).toString(), QStringLiteral("ctag-7"));
    QCOMPARE(first.value(QStringLiteral("color")).toString(), QStringLiteral("#3366ff"));
    QCOMPARE(first.value(QStringLiteral("kinds")).toArray(),
        QJsonArray::fromStringList({QStringLiteral("events")}));
    QCOMPARE(first.value(QStringLiteral("privileges")).toArray(),
        QJsonArray::fromStringList({QStringLiteral("read")}));
}

// Finding nothing is a failure with a reason. The rows cross the two reasons, not being logged in
// and an account without collections, with text and JSON output.
void TestOsselTool::discoverFindsNothing_data()
{
    QTest::addColumn<bool>("anonymous"); // the server says it sees no one logged in
    QTest::addColumn<bool>("json");
    QTest::addColumn<QByteArray>("message");
    const QByteArray notLoggedIn = "ossel discover: The server treats the request as coming "
                                   "from a user who is not logged in, so it shows no collections.";
    QTest::newRow("not logged in") << true << false << notLoggedIn;
    QTest::newRow("not logged in, json") << true << true << notLoggedIn;
    QTest::newRow("no collections")
        << false << false << QByteArray("ossel discover: no collections found at ");
    QTest::newRow("no collections, json")
        << false << true << QByteArray("ossel discover: no collections found at ");
}

void TestOsselTool::discoverFindsNothing()
{
    QFETCH(bool, anonymous);
    QFETCH(bool, json);
    QFETCH(QByteArray, message);
    // The home lists itself only; the principal query finds no home set.
    server->setHandler([anonymous](const RecordedRequest &request) {
        const QByteArray folder = "<d:resourcetype><d:collection/></d:resourcetype>";
        // The two cases differ only in this answer to Depth 0: either the server states that the
        // user is unauthenticated, or it describes a plain folder. The listing that follows is the
        // same empty one, so the tool must take the reason from here.
        if (request.header("Depth") == "0") {
            return ScriptedReply::multistatus(multistatusOf({responseOf(request.path(),
                anonymous ? "<d:current-user-principal><d:unauthenticated/>"
                            "</d:current-user-principal>"
                          : folder)}));
        }
        return ScriptedReply::multistatus(multistatusOf({responseOf(request.path(), folder)}));
    });
    QStringList arguments {QStringLiteral("discover"), arg("/home/")};
    if (json) {
        arguments.append(QStringLiteral("--json"));
    }
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.startsWith(message), result.err.constData());
    // The row's message stops before the address, because the port is not known when the rows are
    // built. Here the full line is compared, address and line end included.
    if (!anonymous) {
        QCOMPARE(result.err, message + arg("/home/").toUtf8() + '\n');
    }
    if (json) {
        // The failure, not an empty listing a script would take for an account without any.
        const QJsonObject object = jsonOf(result.out);
        QVERIFY(!object.contains(QStringLiteral("collections")));
        const QJsonObject error = object.value(QStringLiteral("error")).toObject();
        QCOMPARE(error.value(QStringLiteral("code")).toInt(), 1);
        // The message in the JSON must be the one printed on stderr. There it follows the
        // command's name, so it is looked for inside the line, not compared with all of it.
        QVERIFY(result.err.contains(error.value(QStringLiteral("message")).toString().toUtf8()));
    } else {
        QVERIFY(result.out.isEmpty());
    }
}

void TestOsselTool::discoverAccount_data()
{
    // PORT stands for the server's port, BASE for its URL.
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("collections"); // the paths listed, in order
    QTest::addColumn<QByteArray>("err"); // a part of stderr; empty: nothing on stderr
    const QString address = QStringLiteral("alice@localhost");
    // A bare address or host name gives neither port nor scheme, so these options lead the search
    // to the scripted server, which speaks plain HTTP. The rows that pass a URL need neither of
    // the first two.
    const QStringList options {QStringLiteral("--port"), QStringLiteral("PORT"),
        QStringLiteral("--allow-http"), QStringLiteral("--user"), QStringLiteral("alice")};
    const QStringList both {QStringLiteral("/home/cal/"), QStringLiteral("/home/book/")};
    QTest::newRow("an address: calendars and address books")
        << (QStringList {QStringLiteral("discover"), address} + options) << both << QByteArray();
    QTest::newRow("a host") << (QStringList {
                                    QStringLiteral("discover"), QStringLiteral("localhost")}
        + options) << both << QByteArray();
    QTest::newRow("--protocol carddav")
        << (QStringList {QStringLiteral("discover"), address, QStringLiteral("--protocol"),
                QStringLiteral("carddav")}
               + options)
        << QStringList {QStringLiteral("/home/book/")} << QByteArray();
    // Both services are looked up, but the row checks only the CardDAV line. It holds the complete
    // path: the well-known address that was asked and the folder to which its redirect led.
    QTest::newRow("-v says how")
        << (QStringList {QStringLiteral("discover"), address, QStringLiteral("-v")} + options)
        << both
        << QByteArray("ossel discover: CardDAV for alice@localhost: The .well-known address "
                      "http://localhost:PORT/.well-known/carddav led to "
                      "http://localhost:PORT/home/.\n");
    QTest::newRow("a URL: both kinds too") << QStringList {QStringLiteral("discover"),
        QStringLiteral("BASE/home/"), QStringLiteral("--user"), QStringLiteral("alice")}
                                           << both << QByteArray();
    QTest::newRow("a URL with --protocol caldav")
        << QStringList {QStringLiteral("discover"), QStringLiteral("BASE/home/"),
               QStringLiteral("--protocol"), QStringLiteral("caldav"), QStringLiteral("--user"),
               QStringLiteral("alice")}
        << QStringList {QStringLiteral("/home/cal/")} << QByteArray();
}

// Runs the tool twice for each row with the same arguments, first for its text and then with
// --json, and expects both to report the same collections.
void TestOsselTool::discoverAccount()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, collections);
    QFETCH(QByteArray, err);
    server->setHandler(
        [](const RecordedRequest &request) { return accountAnswer(request, password); });
    const QString port = QString::number(server->port());
    // The replacement for BASE uses the name localhost, not the numeric address, so that URLs in
    // the output have the same form whether the row started from a URL or from an account's
    // address.
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("PORT"), port);
        argument.replace(QLatin1String("BASE"), QStringLiteral("http://localhost:") + port);
    }
    err.replace("PORT", port.toLatin1());
    const Run result = run(arguments, password);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QStringList listed;
    const QStringList lines = QString::fromUtf8(result.out).split(QLatin1Char('\n'));
    // A collection starts with its URL in the first column, and its properties follow on indented
    // lines. Taking the lines that begin with http thus yields one path per collection, in the
    // order printed.
    for (const QString &line : lines) {
        if (line.startsWith(QLatin1String("http"))) {
            listed.append(QUrl(line).path());
        }
    }
    QCOMPARE(listed, collections);
    if (err.isEmpty()) {
        QVERIFY2(result.err.isEmpty(), result.err.constData());
    } else {
        QVERIFY2(result.err.contains(err), result.err.constData());
    }
    QVERIFY(!result.err.contains(password));

    // JSON tells each service found, and how.
    const Run json = run(arguments + QStringList {QStringLiteral("--json")}, password);
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = jsonOf(json.out);
    QCOMPARE(object.value(QStringLiteral("collections")).toArray().size(), collections.size());
    const QJsonArray services = object.value(QStringLiteral("services")).toArray();
    // The argument after the command is the target. A URL needs no service discovery, so the
    // result must leave out the services list altogether, not give an empty one.
    if (arguments.at(1).startsWith(QLatin1String("http"))) {
        QVERIFY(!object.contains(QStringLiteral("services")));
        return;
    }
    // Each service contributes exactly one collection on this server, so the two counts agree: two
    // for an address without options, one with --protocol carddav.
    QCOMPARE(services.size(), collections.size());
    const QJsonObject first = services.first().toObject();
    QCOMPARE(first.value(QStringLiteral("url")).toString(),
        QStringLiteral("http://localhost:%1/home/").arg(port));
    QVERIFY(
        first.value(QStringLiteral("foundBy")).toString().contains(QLatin1String(".well-known")));
    // The key has to be present with the value null. A missing key would give an undefined value,
    // for which isNull() is false.
    QVERIFY(first.value(QStringLiteral("warning")).isNull());
}

// Exit code 2 marks arguments the tool can reject by reading them, before any request; exit code 1
// marks a search that was tried and found no service.
void TestOsselTool::discoverAccountFails_data()
{
    QTest::addColumn<QStringList>("arguments"); // PORT stands for the server's port
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    QTest::addColumn<bool>("requests"); // whether any request reached the server
    QTest::newRow("no service") << QStringList {QStringLiteral("discover"),
        QStringLiteral("alice@localhost"), QStringLiteral("--port"), QStringLiteral("PORT"),
        QStringLiteral("--allow-http")}
                                << 1
                                << QByteArray("ossel discover: No CalDAV or CardDAV service was "
                                              "found for localhost")
                                << true;
    // The scripted server speaks plain http, which the tool does not try unless allowed.
    QTest::newRow("plain http not allowed")
        << QStringList {QStringLiteral("discover"), QStringLiteral("alice@localhost"),
               QStringLiteral("--port"), QStringLiteral("PORT")}
        << 1 << QByteArray("No CalDAV or CardDAV service was found") << false;
    QTest::newRow("not an address")
        << QStringList {QStringLiteral("discover"), QStringLiteral("alice@exa mple")} << 2
        << QByteArray("not an e-mail address, host name or http(s) URL") << false;
    QTest::newRow("a password in the address")
        << QStringList {QStringLiteral("discover"), QStringLiteral("alice:pw@localhost")} << 2
        << QByteArray("not an e-mail address") << false;
    QTest::newRow("not a port") << QStringList {QStringLiteral("discover"),
        QStringLiteral("alice@localhost"), QStringLiteral("--port"), QStringLiteral("http")}
                                << 2 << QByteArray("not a port: http") << false;
    // The protocol name is valid elsewhere, since mkcol accepts it. It is refused here only
    // because an account's address is to be looked up.
    QTest::newRow("GroupDAV") << QStringList {QStringLiteral("discover"),
        QStringLiteral("alice@localhost"), QStringLiteral("--protocol"), QStringLiteral("groupdav")}
                              << 2 << QByteArray("GroupDAV has no service discovery") << false;
}

void TestOsselTool::discoverAccountFails()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    QFETCH(bool, requests);
    server->setHandler([](const RecordedRequest &) { return ScriptedReply::withStatus(404); });
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("PORT"), QString::number(server->port()));
    }
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(result.err.contains(err), result.err.constData());
    QVERIFY(result.out.isEmpty());
    // Only PROPFIND requests count as the search reaching the server. In the row without
    // --allow-http none may arrive although the port is right and the server is listening.
    bool propfinds = false;
    const auto recorded = server->requests();
    for (const RecordedRequest &request : recorded) {
        propfinds = propfinds || request.method == "PROPFIND";
    }
    QCOMPARE(propfinds, requests);
}

void TestOsselTool::list_data()
{
    QTest::addColumn<bool>("json");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArrayList>("sent"); // the components asked for, in any order
    // The types are given in several spellings: component names, the words that the listing
    // prints, media types in mixed case and the library's own type. The last column says which
    // components each spelling must come down to.
    const QStringList event {QStringLiteral("--mime"), QStringLiteral("vevent")};
    QTest::newRow("text") << false << event << QByteArrayList {"VEVENT"};
    QTest::newRow("json") << true << event << QByteArrayList {"VEVENT"};
    QTest::newRow("the dialect's own type")
        << false
        << QStringList {QStringLiteral("--mime"),
               QStringLiteral("application/x-vnd.vessa.calendar.event")}
        << QByteArrayList {"VEVENT"};
    QTest::newRow("text/calendar")
        << false << QStringList {QStringLiteral("--mime"), QStringLiteral("text/calendar")}
        << QByteArrayList {"VEVENT", "VTODO", "VJOURNAL"};
    // The component parameter narrows the type: plain text/calendar leads to queries for three
    // components, this one to a query for VTODO alone. The capitals check that case does not
    // matter.
    QTest::newRow("a media type narrowed to a component")
        << false
        << QStringList {QStringLiteral("--mime"), QStringLiteral("Text/Calendar; component=vtodo")}
        << QByteArrayList {"VTODO"};
    QTest::newRow("the words list shows")
        << false
        << QStringList {QStringLiteral("--mime"), QStringLiteral("todo"), QStringLiteral("--mime"),
               QStringLiteral("journal")}
        << QByteArrayList {"VTODO", "VJOURNAL"};
    QTest::newRow("events and to-dos")
        << false
        << QStringList {QStringLiteral("--mime"), QStringLiteral("event"), QStringLiteral("--mime"),
               QStringLiteral("VTODO")}
        << QByteArrayList {"VEVENT", "VTODO"};
}

void TestOsselTool::list()
{
    QFETCH(bool, json);
    QFETCH(QStringList, options);
    QFETCH(QByteArrayList, sent);
    QStringList arguments = QStringList {QStringLiteral("list"), arg("/dav/cal/")} + options;
    if (json) {
        arguments.append(QStringLiteral("--json"));
    }
    const Run result = run(arguments);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QByteArrayList asked;
    // Looks for the component names in quotation marks, as they stand in an XML attribute. Each
    // hit adds an entry, so a component asked for twice would appear twice and fail the
    // comparison.
    for (const RecordedRequest &request : server->requests()) {
        for (const char *component : {"VEVENT", "VTODO", "VJOURNAL"}) {
            if (request.body.contains(QByteArray("\"") + component + "\"")) {
                asked.append(component);
            }
        }
    }
    // Both lists are sorted because the order of the queries is not part of what is tested.
    std::sort(asked.begin(), asked.end());
    std::sort(sent.begin(), sent.end());
    QCOMPARE(asked, sent);
    const QString item = arg("/dav/cal/a.ics");
    if (!json) {
        // The kind in words and the media type, not the library's names for its listings.
        QCOMPARE(QString::fromUtf8(result.out),
            item + QStringLiteral("\t\"1\"\t")
                + QString::fromLatin1(sent.first() == "VEVENT" ? "event" : "todo")
                + QStringLiteral("\ttext/calendar\n"));
        return;
    }
    const QJsonArray items = jsonOf(result.out).value(QStringLiteral("items")).toArray();
    QCOMPARE(items.size(), 1);
    QCOMPARE(items.first().toObject().value(QStringLiteral("url")).toString(), item);
    QCOMPARE(
        items.first().toObject().value(QStringLiteral("etag")).toString(), QStringLiteral("\"1\""));
    QCOMPARE(
        items.first().toObject().value(QStringLiteral("kind")).toString(), QStringLiteral("event"));
    QCOMPARE(items.first().toObject().value(QStringLiteral("contentType")).toString(),
        QStringLiteral("text/calendar"));
}

void TestOsselTool::listFindsTheDialect_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArrayList>("sent"); // method and depth of each request
    // Without a protocol the collection is first asked what it is, at depth 0, and then listed, at
    // depth 1. A card type does not spare the first request; only naming the dialect does.
    const QByteArrayList found {"PROPFIND 0", "PROPFIND 1"};
    QTest::newRow("no options") << QStringList() << found;
    QTest::newRow("a card type") << QStringList {QStringLiteral("--mime"),
        QStringLiteral("text/vcard")}
                                 << found;
    QTest::newRow("a common name")
        << QStringList {QStringLiteral("--mime"), QStringLiteral("vcf")} << found;
    QTest::newRow("the word list shows")
        << QStringList {QStringLiteral("--mime"), QStringLiteral("contact")} << found;
    QTest::newRow("the dialect given") << QStringList {QStringLiteral("--protocol"),
        QStringLiteral("carddav")} << QByteArrayList {"PROPFIND 1"};
}

void TestOsselTool::listFindsTheDialect()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArrayList, sent);
    const Run result = run(QStringList {QStringLiteral("list"), arg("/dav/book/")} + options);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    // The server sends no content type for the card, so the media type in the last column follows
    // from the kind of collection.
    QCOMPARE(QString::fromUtf8(result.out),
        arg("/dav/book/c.vcf") + QStringLiteral("\t\"9\"\tcontact\ttext/vcard\n"));
    QByteArrayList asked;
    for (const RecordedRequest &request : server->requests()) {
        asked.append(request.method + ' ' + request.header("Depth"));
    }
    // Compared as an ordered list, so an extra request fails the test just as a missing one does.
    QCOMPARE(asked, sent);
}

void TestOsselTool::get()
{
    const Run text = run({QStringLiteral("get"), arg("/dav/cal/a.ics")});
    QCOMPARE(text.exitCode, 0);
    // The item is written exactly as received. A heading or an added line end would break this
    // comparison, and with it any script that redirects the output to a file.
    QCOMPARE(text.out, eventData);
    QCOMPARE(server->lastRequest().method, QByteArray("GET"));

    const Run json = run({QStringLiteral("get"), QStringLiteral("--json"), arg("/dav/cal/a.ics")});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = jsonOf(json.out);
    QCOMPARE(object.value(QStringLiteral("etag")).toString(), QStringLiteral("\"1\""));
    QCOMPARE(object.value(QStringLiteral("data")).toString().toUtf8(), eventData);

    // A failed read leaves stdout empty, so a redirected file never holds an error text in place
    // of an event.
    const Run missing = run({QStringLiteral("get"), arg("/dav/cal/gone.ics")});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(missing.out.isEmpty());
    QVERIFY(!missing.err.isEmpty());
}

void TestOsselTool::getToFile()
{
    const QString file = home->filePath(QStringLiteral("a.ics"));
    const Run result
        = run({QStringLiteral("get"), arg("/dav/cal/a.ics"), QStringLiteral("-o"), file});
    QCOMPARE(result.exitCode, 0);
    // With the data in a file, stdout is free to tell the etag, which a later put or delete needs
    // for its condition.
    QVERIFY(result.out.contains("\"1\""));
    QFile saved(file);
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(saved.readAll(), eventData);
}

// An empty etag means the option is left out and the item is created. The last column is the
// If-Match header expected, which differs from the given text only where the quotation marks have
// to be added.
void TestOsselTool::put_data()
{
    QTest::addColumn<QString>("etag");
    QTest::addColumn<bool>("json");
    QTest::addColumn<QByteArray>("sent"); // the If-Match header of a modification
    QTest::newRow("create") << QString() << false << QByteArray();
    QTest::newRow("create, json") << QString() << true << QByteArray();
    QTest::newRow("modify") << QStringLiteral("\"1\"") << false << QByteArray("\"1\"");
    QTest::newRow("modify, json") << QStringLiteral("\"1\"") << true << QByteArray("\"1\"");
    // As a shell passes the etag list shows, "1", when it is not quoted again.
    QTest::newRow("modify, etag without its quotes")
        << QStringLiteral("1") << false << QByteArray("\"1\"");
    QTest::newRow("modify, weak etag")
        << QStringLiteral("W/\"1\"") << false << QByteArray("W/\"1\"");
}

void TestOsselTool::put()
{
    QFETCH(QString, etag);
    QFETCH(bool, json);
    QFETCH(QByteArray, sent);
    const bool modify = !etag.isEmpty();
    // The path has to fit the row. The server answers 412 to creating a.ics, which exists, and the
    // etag it gives for new.ics after creation is "2".
    const char *path = modify ? "/dav/cal/a.ics" : "/dav/cal/new.ics";
    const QString file = home->filePath(QStringLiteral("event.ics"));
    {
        // The inner block closes the file at its end. Written data stays in a buffer until then,
        // and the tool, being another process, might otherwise read an empty file.
        QFile payload(file);
        QVERIFY(payload.open(QIODevice::WriteOnly));
        payload.write(eventData);
    }
    QStringList arguments {QStringLiteral("put"), file, arg(path)};
    if (modify) {
        arguments << QStringLiteral("--etag") << etag;
    }
    if (json) {
        arguments.append(QStringLiteral("--json"));
    }
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 0);

    // The write must be the very first request, with no look at the item before it: the header
    // condition protects the item, not an earlier check. Requests after it, such as the one for
    // the new etag, are allowed.
    const RecordedRequest put = server->requests().first();
    QCOMPARE(put.method, QByteArray("PUT"));
    QCOMPARE(put.path(), QByteArray(path));
    QCOMPARE(put.body, eventData);
    QCOMPARE(put.header("Content-Type").startsWith("text/calendar"), true);
    if (modify) {
        QCOMPARE(put.header("If-Match"), sent);
    } else {
        QCOMPARE(put.header("If-None-Match"), QByteArray("*"));
    }
    // The reply to the PUT names no etag, so this value has to come from reading the item back:
    // "1" for a.ics, which the server never changes, and "2" for new.ics.
    const QString newEtag = modify ? QStringLiteral("\"1\"") : QStringLiteral("\"2\"");
    if (json) {
        const QJsonObject object = jsonOf(result.out);
        QCOMPARE(object.value(QStringLiteral("created")).toBool(), !modify);
        QCOMPARE(object.value(QStringLiteral("etag")).toString(), newEtag);
        QCOMPARE(object.value(QStringLiteral("url")).toString(), arg(path));
    } else {
        QCOMPARE(QString::fromUtf8(result.out),
            (modify ? QStringLiteral("modified ") : QStringLiteral("created ")) + arg(path)
                + QLatin1Char('\t') + newEtag + QStringLiteral("\ttext/calendar\n"));
    }
}

void TestOsselTool::deleteItem_data()
{
    QTest::addColumn<QString>("etag");
    QTest::newRow("quoted") << QStringLiteral("\"1\"");
    QTest::newRow("without its quotes") << QStringLiteral("1");
}

void TestOsselTool::deleteItem()
{
    QFETCH(QString, etag);
    const Run result
        = run({QStringLiteral("delete"), arg("/dav/cal/a.ics"), QStringLiteral("--etag"), etag});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromUtf8(result.out),
        QStringLiteral("deleted ") + arg("/dav/cal/a.ics") + QLatin1Char('\n'));
    // A single request is allowed. The etag goes along as the condition, so there is no need to
    // read the item before deleting it.
    QCOMPARE(server->requests().size(), 1);
    QCOMPARE(server->lastRequest().method, QByteArray("DELETE"));
    // Both rows must lead to the same header: the bare 1 that a shell leaves over gets its
    // quotation marks back, and the quoted form is not quoted twice.
    QCOMPARE(server->lastRequest().header("If-Match"), QByteArray("\"1\""));
}

void TestOsselTool::putWithoutEtag_data()
{
    QTest::addColumn<bool>("modify");
    QTest::addColumn<bool>("json");
    QTest::newRow("created") << false << false;
    QTest::newRow("created, json") << false << true;
    QTest::newRow("modified") << true << false;
    QTest::newRow("modified, json") << true << true;
}

// Covers writes whose new etag cannot be learnt. The write still counts as a success with exit
// code 0, and the gap is reported on stderr.
void TestOsselTool::putWithoutEtag()
{
    QFETCH(bool, modify);
    QFETCH(bool, json);
    // A server that tells no etag, neither to the PUT nor to a GET.
    server->setHandler([](const RecordedRequest &request) {
        if (request.method == "PUT") {
            return ScriptedReply::withStatus(request.hasHeader("If-None-Match") ? 201 : 204);
        }
        if (request.method == "GET") {
            return ScriptedReply::ok(eventData, "text/calendar");
        }
        return ScriptedReply::withStatus(404);
    });
    const QString file = home->filePath(QStringLiteral("event.ics"));
    {
        QFile payload(file);
        QVERIFY(payload.open(QIODevice::WriteOnly));
        payload.write(eventData);
    }
    QStringList arguments {QStringLiteral("put"), file, arg("/dav/cal/a.ics")};
    if (modify) {
        arguments << QStringLiteral("--etag") << QStringLiteral("\"1\"");
    }
    if (json) {
        arguments.append(QStringLiteral("--json"));
    }
    const Run result = run(arguments);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QVERIFY2(result.err.contains("the server gave no etag for " + arg("/dav/cal/a.ics").toUtf8()),
        result.err.constData());
    if (json) {
        const QJsonObject object = jsonOf(result.out);
        // The key stays in the result with the value null, so a script can tell an unknown etag
        // from a result that has no such field.
        QVERIFY(object.contains(QStringLiteral("etag")));
        QVERIFY(object.value(QStringLiteral("etag")).isNull());
    } else {
        // The two tabs enclose an empty etag column, which keeps the media type in the third
        // column for anything that splits the line at tabs.
        QCOMPARE(QString::fromUtf8(result.out),
            (modify ? QStringLiteral("modified ") : QStringLiteral("created "))
                + arg("/dav/cal/a.ics") + QStringLiteral("\t\ttext/calendar\n"));
    }
}

// Checks the commands that have no test of their own by the last request they send and their
// complete output. Arguments that begin with a slash become URLs on the server.
void TestOsselTool::otherCommands_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("request"); // method and path of the last request
    QTest::addColumn<QByteArray>("requestBodyPart");
    QTest::addColumn<QString>("output"); // BASE stands for the server's URL
    QTest::newRow("fetch") << QStringList {QStringLiteral("fetch"), QStringLiteral("/dav/cal/"),
        QStringLiteral("a.ics")}
                           << QByteArray("REPORT /dav/cal/") << QByteArray("/dav/cal/a.ics")
                           << QStringLiteral("# BASE/dav/cal/a.ics\t\"1\"\t\n")
            + QString::fromUtf8(eventData);
    // A relative item name keeps its escapes: the href names the same resource.
    QTest::newRow("fetch, escaped name")
        << QStringList {QStringLiteral("fetch"), QStringLiteral("/dav/cal/"),
               QStringLiteral("a%2Fb.ics")}
        << QByteArray("REPORT /dav/cal/") << QByteArray("/dav/cal/a%2Fb.ics</")
        << QStringLiteral("# BASE/dav/cal/a.ics\t\"1\"\t\n") + QString::fromUtf8(eventData);
    QTest::newRow("set") << QStringList {QStringLiteral("set"), QStringLiteral("/dav/cal/"),
        QStringLiteral("--name"), QStringLiteral("Work 2"), QStringLiteral("--color"),
        QStringLiteral("#00ff00")}
                         << QByteArray("PROPPATCH /dav/cal/") << QByteArray("Work 2")
                         << QStringLiteral("modified BASE/dav/cal/\n");
    QTest::newRow("rmcol") << QStringList {QStringLiteral("rmcol"), QStringLiteral("/dav/cal/")}
                           << QByteArray("DELETE /dav/cal/") << QByteArray()
                           << QStringLiteral("deleted BASE/dav/cal/\n");
    // The command first asks the root where the principals are and then searches there, so the
    // last request goes to /principals/ and not to the address given.
    QTest::newRow("search") << QStringList {QStringLiteral("search"), QStringLiteral("/"),
        QStringLiteral("--name"), QStringLiteral("Alice")}
                            << QByteArray("REPORT /principals/") << QByteArray("Alice")
                            << QStringLiteral("{DAV:}displayname: Alice Liddell\n");
}

void TestOsselTool::otherCommands()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, requestBodyPart);
    QFETCH(QString, output);
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    // Paths stand for URLs on the server.
    for (QString &argument : arguments) {
        if (argument.startsWith(QLatin1Char('/'))) {
            argument.prepend(base);
        } else if (argument == QLatin1String("a.ics")) {
            argument = base + QStringLiteral("/dav/cal/a.ics");
        }
    }
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(QString::fromUtf8(result.out), output.replace(QLatin1String("BASE"), base));
    const RecordedRequest last = server->lastRequest();
    QCOMPARE(last.method + ' ' + last.path(), request);
    QVERIFY(last.body.contains(requestBodyPart));
}

// Each row gives the arguments after the command, the exact sequence of requests and parts of the
// last body. Exit code 1 does not always mean that nothing was made: two rows create the
// collection and fail only on a property.
void TestOsselTool::mkcol_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArrayList>("requests"); // method and path of each request
    QTest::addColumn<QByteArrayList>("bodyParts"); // of the last request
    QTest::addColumn<QString>("output"); // BASE stands for the server's URL
    QTest::addColumn<QByteArrayList>("errorParts");

    QTest::newRow("calendar") << QStringList {QStringLiteral("/dav/new/"),
        QStringLiteral("--calendar"), QStringLiteral("--name"), QStringLiteral("Work"),
        QStringLiteral("--color"), QStringLiteral("#3366ff"), QStringLiteral("--description"),
        QStringLiteral("Meetings"), QStringLiteral("--kinds"), QStringLiteral("event,todo")}
                              << 0 << QByteArrayList {"MKCALENDAR /dav/new/"}
                              << QByteArrayList {"mkcalendar", ">Work<", ">#3366FFFF<",
                                     ">Meetings<", "\"VEVENT\"", "\"VTODO\""}
                              << QStringLiteral("created BASE/dav/new/\n") << QByteArrayList();
    // Eight digits already include the alpha in last place, so only the case changes: #3366ff80
    // becomes #3366FF80.
    QTest::newRow("calendar, colour with alpha last")
        << QStringList {QStringLiteral("/dav/new/"), QStringLiteral("--calendar"),
               QStringLiteral("--color"), QStringLiteral("#3366ff80")}
        << 0 << QByteArrayList {"MKCALENDAR /dav/new/"} << QByteArrayList {">#3366FF80<"}
        << QStringLiteral("created BASE/dav/new/\n") << QByteArrayList();
    QTest::newRow("address book") << QStringList {QStringLiteral("/dav/new/"),
        QStringLiteral("--addressbook"), QStringLiteral("--name"), QStringLiteral("Kontakte")}
                                  << 0 << QByteArrayList {"MKCOL /dav/new/"}
                                  << QByteArrayList {"mkcol", "addressbook", ">Kontakte<"}
                                  << QStringLiteral("created BASE/dav/new/\n") << QByteArrayList();
    QTest::newRow("address book, json")
        << QStringList {QStringLiteral("/dav/new/"), QStringLiteral("--addressbook"),
               QStringLiteral("--json")}
        << 0 << QByteArrayList {"MKCOL /dav/new/"} << QByteArrayList {"addressbook"}
        << QStringLiteral("{\"created\":true,\"failedProperties\":[],\"url\":\"BASE/dav/new/\"}")
        << QByteArrayList();
    // Unlike the CardDAV row, which sends everything with one MKCOL, this dialect takes three
    // steps: the collection is made, looked at and then given its name in a PROPPATCH, whose body
    // is the one checked.
    QTest::newRow("GroupDAV address book")
        << QStringList {QStringLiteral("/dav/new/"), QStringLiteral("--addressbook"),
               QStringLiteral("--protocol"), QStringLiteral("groupdav"), QStringLiteral("--name"),
               QStringLiteral("Kontakte")}
        << 0 << QByteArrayList {"MKCOL /dav/new/", "PROPFIND /dav/new/", "PROPPATCH /dav/new/"}
        << QByteArrayList {"vcard-collection", ">Kontakte<"}
        << QStringLiteral("created BASE/dav/new/\n") << QByteArrayList();
    QTest::newRow("exists")
        << QStringList {QStringLiteral("/dav/cal/"), QStringLiteral("--calendar")} << 1
        << QByteArrayList {"MKCALENDAR /dav/cal/"} << QByteArrayList() << QString()
        << QByteArrayList {"something exists at that address already (405 Method Not Allowed)",
               "DAV:resource-must-be-null"};
    // The collection now exists, so stdout reports it as created. The exit code is still 1,
    // because the caller asked for a colour and did not get it, and stderr names the property.
    QTest::newRow("made without its colour")
        << QStringList {QStringLiteral("/dav/part/"), QStringLiteral("--calendar"),
               QStringLiteral("--color"), QStringLiteral("red")}
        << 1 << QByteArrayList {"MKCALENDAR /dav/part/"} << QByteArrayList()
        << QStringLiteral("created BASE/dav/part/\n")
        << QByteArrayList {
               "did not set these properties: {http://apple.com/ns/ical/}calendar-color"};
    QTest::newRow("made without its colour, json")
        << QStringList {QStringLiteral("/dav/part/"), QStringLiteral("--calendar"),
               QStringLiteral("--color"), QStringLiteral("red"), QStringLiteral("--json")}
        << 1 << QByteArrayList {"MKCALENDAR /dav/part/"} << QByteArrayList() << QString()
        << QByteArrayList {"calendar-color"};
}

void TestOsselTool::mkcol()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArrayList, requests);
    QFETCH(QByteArrayList, bodyParts);
    QFETCH(QString, output);
    QFETCH(QByteArrayList, errorParts);
    server->setHandler([](const RecordedRequest &request) {
        // The PROPFIND and PROPPATCH replies come before the replies chosen by path. They serve
        // the row for the third dialect, which needs both after its MKCOL.
        if (request.method == "PROPFIND") {
            return ScriptedReply::multistatus(multistatusOf(
                {responseOf(request.path(), "<d:resourcetype><d:collection/></d:resourcetype>")}));
        }
        if (request.method == "PROPPATCH") {
            return ScriptedReply::multistatus(
                multistatusOf({responseOf(request.path(), "<d:resourcetype/><d:displayname/>")}));
        }
        if (request.path() == "/dav/cal/") {
            return ScriptedReply::withStatus(
                405, "<d:error xmlns:d=\"DAV:\"><d:resource-must-be-null/></d:error>");
        }
        // The collection is made, but its colour is refused: the reply is a multistatus with a 403
        // for this one property. It is written out by hand because it needs that status.
        if (request.path() == "/dav/part/") {
            return ScriptedReply::multistatus(multistatusOf({"<d:response><d:href>/dav/part/"
                                                             "</d:href><d:propstat><d:prop>"
                                                             "<ic:calendar-color/></d:prop>"
                                                             "<d:status>HTTP/1.1 403 Forbidden"
                                                             "</d:status></d:propstat>"
                                                             "</d:response>"}));
        }
        return ScriptedReply::withStatus(201);
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    // Must happen before the command is put in front, while the path is still the first argument.
    arguments.first().prepend(base);
    arguments.prepend(QStringLiteral("mkcol"));
    const bool json = arguments.contains(QStringLiteral("--json"));
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    output.replace(QLatin1String("BASE"), base);
    if (json) {
        const QJsonObject object = jsonOf(result.out);
        if (exitCode == 0) {
            // The output is parsed and written again in compact form, so the comparison does not
            // depend on the tool's white space. The keys come out sorted, which is why the
            // expected text has them in alphabetical order.
            QCOMPARE(
                QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)), output);
        } else {
            // Made all the same: the result says what was refused, beside the error.
            QCOMPARE(object.value(QStringLiteral("created")).toBool(), true);
            QCOMPARE(object.value(QStringLiteral("failedProperties")).toArray().size(), 1);
            QCOMPARE(object.value(QStringLiteral("error")).toObject().value(QStringLiteral("code")),
                QJsonValue(1));
        }
    } else {
        QCOMPARE(QString::fromUtf8(result.out), output);
    }
    for (const QByteArray &part : errorParts) {
        QVERIFY2(result.err.contains(part), result.err.constData());
    }
    QByteArrayList sent;
    for (const RecordedRequest &request : server->requests()) {
        sent.append(request.method + ' ' + request.path());
    }
    QCOMPARE(sent, requests);
    for (const QByteArray &part : bodyParts) {
        QVERIFY2(server->lastRequest().body.contains(part), server->lastRequest().body.constData());
    }
}

// Here the server's item has etag "1" while the caller's condition says otherwise, either by a
// stale etag or, when creating, by claiming that nothing is there.
void TestOsselTool::conflict_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<bool>("json");
    QTest::addColumn<bool>("showCopy");
    QTest::newRow("put, text") << QStringLiteral("put") << false << false;
    QTest::newRow("put, text, server copy") << QStringLiteral("put") << false << true;
    QTest::newRow("put, json, server copy") << QStringLiteral("put") << true << true;
    // Without --etag, put creates; the item exists already.
    QTest::newRow("put new, text, server copy") << QStringLiteral("put new") << false << true;
    QTest::newRow("delete, text") << QStringLiteral("delete") << false << false;
    QTest::newRow("delete, json") << QStringLiteral("delete") << true << false;
}

void TestOsselTool::conflict()
{
    QFETCH(QString, command);
    QFETCH(bool, json);
    QFETCH(bool, showCopy);
    const QString file = home->filePath(QStringLiteral("mine.ics"));
    {
        QFile payload(file);
        QVERIFY(payload.open(QIODevice::WriteOnly));
        // Differs from the server's event, so the copy shown later can only have come from the
        // server and not from the file just sent.
        payload.write("mine");
    }
    // Takes the first word, so "put new" runs the command put; the second word only tells the test
    // to leave out --etag further down.
    QStringList arguments {command.section(QLatin1Char(' '), 0, 0)};
    if (command.startsWith(QLatin1String("put"))) {
        arguments.append(file);
    }
    // The file, where there is one, has to come before the URL: put takes both, delete the URL
    // alone.
    arguments << arg("/dav/cal/a.ics");
    if (command != QLatin1String("put new")) {
        arguments << QStringLiteral("--etag") << QStringLiteral("\"stale\"");
    }
    if (json) {
        arguments.append(QStringLiteral("--json"));
    }
    if (showCopy) {
        arguments.append(QStringLiteral("--show-server-copy"));
    }
    const Run result = run(arguments);
    // Conflicts have an exit code of their own, so a script can tell "changed by someone else"
    // from other failures, which give 1.
    QCOMPARE(result.exitCode, 3);
    QVERIFY(!result.err.isEmpty());
    if (json) {
        const QJsonObject object = jsonOf(result.out);
        QCOMPARE(object.value(QStringLiteral("conflict")).toBool(), true);
        // The server's etag is told even when its copy was not asked for. It has a key of its own,
        // and the key "etag" that a successful put uses must be absent, so it cannot be mistaken
        // for the etag of a completed write.
        QCOMPARE(object.value(QStringLiteral("serverEtag")).toString(), QStringLiteral("\"1\""));
        QVERIFY(!object.contains(QStringLiteral("etag")));
        // Without --show-server-copy the key may be missing; toString() then gives an empty text,
        // which is what is compared.
        QCOMPARE(object.value(QStringLiteral("data")).toString().toUtf8(),
            showCopy ? eventData : QByteArray());
    } else {
        QCOMPARE(
            result.out, QByteArray("server etag: \"1\"\n") + (showCopy ? eventData : QByteArray()));
    }
}

void TestOsselTool::noServer_data()
{
    QTest::addColumn<QStringList>("arguments"); // PORT stands for a port nobody listens on
    QTest::newRow("list") << QStringList {QStringLiteral("list"), QStringLiteral("/cal/")};
    QTest::newRow("get") << QStringList {QStringLiteral("get"), QStringLiteral("/cal/a.ics")};
    QTest::newRow("discover") << QStringList {QStringLiteral("discover"), QStringLiteral("/")};
    QTest::newRow("discover, two URLs")
        << QStringList {QStringLiteral("discover"), QStringLiteral("/"), QStringLiteral("/dav/")};
}

void TestOsselTool::noServer()
{
    QFETCH(QStringList, arguments);
    // Listens for a moment only to let the system choose a free port. Once closed again, that port
    // has no listener, and a connection to it on this machine is refused at once without waiting
    // for a timeout.
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    for (QString &argument : arguments) {
        if (argument.startsWith(QLatin1Char('/'))) {
            argument.prepend(QStringLiteral("http://127.0.0.1:%1").arg(port));
        }
    }
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, 1);
    // The transport's reason, not only "HTTP error (0)".
    QVERIFY2(result.err.contains("refused the connection"), result.err.constData());
}

void TestOsselTool::jsonFailure_data()
{
    QTest::addColumn<QStringList>("arguments"); // BASE stands for the server's URL
    QTest::addColumn<int>("exitCode");
    // The expected status must also appear in the JSON as a number. Rows that fail before any
    // reply, on a local file or on the arguments, expect null there.
    QTest::addColumn<int>("httpStatus"); // 0: no HTTP answer to tell
    const QString file = QStringLiteral("FILE");
    QTest::newRow("discover") << QStringList {QStringLiteral("discover"), QStringLiteral("BASE/")}
                              << 1 << 403;
    QTest::newRow("list") << QStringList {QStringLiteral("list"), QStringLiteral("--protocol"),
        QStringLiteral("caldav"), QStringLiteral("BASE/cal/")}
                          << 1 << 403;
    QTest::newRow("get") << QStringList {QStringLiteral("get"), QStringLiteral("BASE/cal/a.ics")}
                         << 1 << 403;
    QTest::newRow("fetch") << QStringList {QStringLiteral("fetch"), QStringLiteral("--protocol"),
        QStringLiteral("caldav"), QStringLiteral("BASE/cal/"), QStringLiteral("a.ics")}
                           << 1 << 403;
    QTest::newRow("put") << QStringList {QStringLiteral("put"), file,
        QStringLiteral("BASE/cal/a.ics")}
                         << 1 << 403;
    QTest::newRow("put, modify") << QStringList {QStringLiteral("put"), file,
        QStringLiteral("BASE/cal/a.ics"), QStringLiteral("--etag"), QStringLiteral("\"1\"")}
                                 << 1 << 403;
    QTest::newRow("delete") << QStringList {QStringLiteral("delete"),
        QStringLiteral("BASE/cal/a.ics"), QStringLiteral("--etag"), QStringLiteral("\"1\"")}
                            << 1 << 403;
    QTest::newRow("set") << QStringList {QStringLiteral("set"), QStringLiteral("BASE/cal/"),
        QStringLiteral("--name"), QStringLiteral("x")}
                         << 1 << 403;
    QTest::newRow("rmcol") << QStringList {QStringLiteral("rmcol"), QStringLiteral("BASE/cal/")}
                           << 1 << 403;
    QTest::newRow("search") << QStringList {QStringLiteral("search"), QStringLiteral("BASE/"),
        QStringLiteral("--name"), QStringLiteral("a")}
                            << 1 << 403;
    QTest::newRow("sync") << QStringList {QStringLiteral("sync"), QStringLiteral("--protocol"),
        QStringLiteral("caldav"), QStringLiteral("BASE/cal/"), QStringLiteral("DIR")}
                          << 1 << 403;
    // The folder in this path is never made, so the tool fails while reading its own input and has
    // no HTTP status to report, although the URL is valid.
    QTest::newRow("a file that cannot be read") << QStringList {QStringLiteral("put"),
        QStringLiteral("DIR/missing.ics"), QStringLiteral("BASE/cal/a.ics")}
                                                << 1 << 0;
    QTest::newRow("usage error") << QStringList {QStringLiteral("get")} << 2 << 0;
    QTest::newRow("unknown option")
        << QStringList {QStringLiteral("list"), QStringLiteral("--bogus"), QStringLiteral("x")} << 2
        << 0;
}

// With --json a failure has to reach both readers: a message on stderr and a single error object
// on stdout with the exit code, the message and the HTTP status.
void TestOsselTool::jsonFailure()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(int, httpStatus);
    server->setHandler([](const RecordedRequest &) { return ScriptedReply::withStatus(403); });
    const QString file = home->filePath(QStringLiteral("event.ics"));
    {
        QFile payload(file);
        QVERIFY(payload.open(QIODevice::WriteOnly));
        payload.write(eventData);
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("BASE"), base);
        argument.replace(QLatin1String("FILE"), file);
        argument.replace(QLatin1String("DIR"), home->filePath(QStringLiteral("folder")));
    }
    // Added at the end, after the faulty arguments of the last rows. JSON is therefore expected
    // even when the arguments before this option were already rejected.
    arguments.append(QStringLiteral("--json"));
    const Run result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    // The person at the terminal reads the message as in text mode.
    QVERIFY(result.err.startsWith("ossel " + arguments.first().toUtf8() + ": "));
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(result.out, &parseError);
    // Parsed here directly instead of through jsonOf(), so that output which is not valid JSON is
    // printed in the failure message.
    QVERIFY2(parseError.error == QJsonParseError::NoError, result.out.constData());
    const QJsonObject error = document.object().value(QStringLiteral("error")).toObject();
    QCOMPARE(error.value(QStringLiteral("code")).toInt(), exitCode);
    QVERIFY(!error.value(QStringLiteral("message")).toString().isEmpty());
    // The name of the command belongs to the line on the terminal; a script gets the bare message.
    QVERIFY(!error.value(QStringLiteral("message")).toString().startsWith(QLatin1String("ossel")));
    QVERIFY(error.contains(QStringLiteral("httpStatus")));
    if (httpStatus == 0) {
        QVERIFY(error.value(QStringLiteral("httpStatus")).isNull());
    } else {
        QCOMPARE(error.value(QStringLiteral("httpStatus")).toInt(), httpStatus);
    }
}

void TestOsselTool::statusInWords_data()
{
    QTest::addColumn<QStringList>("arguments"); // BASE stands for the server's URL
    QTest::addColumn<int>("status");
    // The expected end of stderr. A line feed in front demands that the status stands on a line of
    // its own; a space and a bracket mean that it follows other words on the same line.
    QTest::addColumn<QByteArray>("words");
    const QStringList get {QStringLiteral("get"), QStringLiteral("BASE/cal/a.ics")};
    QTest::newRow("get, 410") << get << 410 << QByteArray("\n410 Gone\n");
    QTest::newRow("get, 404") << get << 404 << QByteArray("\n404 Not Found\n");
    // Words that tell more than the status stay beside it.
    QTest::newRow("get, 401") << get << 401
                              << QByteArray("\nInvalid username/password (401 Unauthorized)\n");
    QTest::newRow("get, 500") << get << 500 << QByteArray("\n500 Internal Server Error\n");
    // There is no standard reason phrase for 599, so the number is given with a general wording in
    // its place.
    QTest::newRow("get, a status without words") << get << 599 << QByteArray("\nHTTP status 599\n");
    QTest::newRow("list, 410") << QStringList {QStringLiteral("list"), QStringLiteral("--protocol"),
        QStringLiteral("caldav"), QStringLiteral("BASE/cal/")}
                               << 410 << QByteArray("\n410 Gone\n");
    QTest::newRow("put, 507") << QStringList {QStringLiteral("put"), QStringLiteral("FILE"),
        QStringLiteral("BASE/cal/a.ics")}
                              << 507 << QByteArray(" (507 Insufficient Storage)\n");
    QTest::newRow("set, 403") << QStringList {QStringLiteral("set"), QStringLiteral("BASE/cal/"),
        QStringLiteral("--name"), QStringLiteral("x")}
                              << 403 << QByteArray("\n403 Forbidden\n");
    // The etag is the one the other tests use, but this server answers everything with 412. The
    // tool must take that as a conflict, so this row ends with exit code 3 and leaves the test
    // early.
    QTest::newRow("conflict") << QStringList {QStringLiteral("put"), QStringLiteral("FILE"),
        QStringLiteral("BASE/cal/a.ics"), QStringLiteral("--etag"), QStringLiteral("\"1\"")}
                              << 412 << QByteArray(" (412 Precondition Failed)\n");
}

void TestOsselTool::statusInWords()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, status);
    QFETCH(QByteArray, words);
    server->setHandler(
        [status](const RecordedRequest &) { return ScriptedReply::withStatus(status); });
    const QString file = home->filePath(QStringLiteral("event.ics"));
    {
        QFile payload(file);
        QVERIFY(payload.open(QIODevice::WriteOnly));
        payload.write(eventData);
    }
    for (QString &argument : arguments) {
        argument.replace(
            QLatin1String("BASE"), QStringLiteral("http://127.0.0.1:%1").arg(server->port()));
        argument.replace(QLatin1String("FILE"), file);
    }
    const Run result = run(arguments);
    QVERIFY(result.exitCode != 0);
    QVERIFY2(result.err.endsWith(words), result.err.constData());
    QVERIFY2(!result.err.contains("HTTP error"), result.err.constData());
    // A number alone in brackets would mean that the status was not put into words. For 410 this
    // looks for "(410)", while "(410 Gone)" would be allowed.
    QVERIFY2(!result.err.contains('(' + QByteArray::number(status) + ')'), result.err.constData());

    if (result.exitCode == 3) {
        return; // a conflict's JSON has the server's copy, not a message
    }
    const Run json = run(arguments + QStringList {QStringLiteral("--json")});
    // Runs the same failure again with --json. The line ends around the expected words belong to
    // the terminal output only, so they are trimmed off before the search.
    QVERIFY(json.out.contains(words.trimmed().replace('\n', "\\n")));
}

void TestOsselTool::serverValuesEscaped_data()
{
    QTest::addColumn<QStringList>("arguments"); // BASE stands for the server's URL
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("jsonKey"); // where JSON has the value as the server sent it
    // The etag holds a CR, an LF, a tab, a backslash and the control character 133, and the text
    // output shows them as \\r, \\n, \\t, a doubled backslash and \\x85, since 133 is 85 in
    // hexadecimal. The item thus stays on one line with its four columns.
    QTest::newRow("list") << QStringList {QStringLiteral("list"), QStringLiteral("--protocol"),
        QStringLiteral("caldav"), QStringLiteral("BASE/odd/")}
                          << QStringLiteral(
                                 "BASE/odd/a.ics\t\"1\\r\\nX-Injected: 2\\t\\\\\\x85[2J\"\t"
                                 "event\ttext/calendar\n")
                          << QStringLiteral("items/etag");
    // The name contains a line feed followed by "kinds: none". Escaped, it stays on the name line,
    // and the real kinds line below says "events". The server sends no privilege set here, which
    // is printed as "all".
    QTest::newRow("discover")
        << QStringList {QStringLiteral("discover"), QStringLiteral("BASE/odd/")}
        << QStringLiteral("BASE/odd/cal/\n  name: Work\\nkinds: none\\t\\\\\n  kinds: events\n"
                          "  privileges: all\n")
        << QStringLiteral("collections/displayName");
    QTest::newRow("search") << QStringList {QStringLiteral("search"), QStringLiteral("BASE/"),
        QStringLiteral("--name"), QStringLiteral("a")}
                            << QStringLiteral("{DAV:}displayname: Alice\\r\\n{DAV:}x: y\n")
                            << QStringLiteral("results/value");
}

void TestOsselTool::serverValuesEscaped()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, output);
    QFETCH(QString, jsonKey);
    // Character references keep the line ends, which XML would otherwise fold to one LF.
    server->setHandler([](const RecordedRequest &request) {
        if (request.method == "PROPFIND" && request.body.contains("principal-collection-set")) {
            return ScriptedReply::multistatus(multistatusOf({responseOf("/",
                "<d:principal-collection-set><d:href>/principals/</d:href></"
                "d:principal-collection-set>")}));
        }
        if (request.method == "REPORT" && request.path() == "/principals/") {
            return ScriptedReply::multistatus(multistatusOf({responseOf("/principals/alice/",
                "<d:displayname>Alice&#13;&#10;{DAV:}x: y</d:displayname>")}));
        }
        // Placed before the next rule, which looks only at path and depth: a REPORT with depth 1
        // would otherwise get the collections meant for the discover row in place of the item.
        if (request.method == "REPORT" && request.path() == "/odd/") {
            return ScriptedReply::multistatus(multistatusOf({
                responseOf("/odd/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                responseOf("/odd/a.ics",
                    "<d:getetag>\"1&#13;&#10;X-Injected: 2&#9;\\&#133;[2J\"</d:getetag>"),
            }));
        }
        if (request.path() == "/odd/" && request.header("Depth") == "1") {
            return ScriptedReply::multistatus(multistatusOf({
                responseOf("/odd/", "<d:resourcetype><d:collection/></d:resourcetype>"),
                responseOf("/odd/cal/",
                    "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>"
                    "<d:displayname>Work&#10;kinds: none&#9;\\</d:displayname>"
                    "<c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
                    "</c:supported-calendar-component-set>"),
            }));
        }
        if (request.method == "PROPFIND" && request.header("Depth") == "0") {
            return ScriptedReply::withStatus(404);
        }
        return ScriptedReply::withStatus(404);
    });
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server->port());
    for (QString &argument : arguments) {
        argument.replace(QLatin1String("BASE"), base);
    }
    const Run result = run(arguments);
    QVERIFY2(result.exitCode == 0, result.err.constData());
    QCOMPARE(QString::fromUtf8(result.out), output.replace(QLatin1String("BASE"), base));

    // JSON keeps the value whole; its writer escapes it.
    const Run json = run(arguments + QStringList {QStringLiteral("--json")});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = jsonOf(json.out);
    // The part before the slash names the array in the result and the rest the member of its first
    // entry. "items/etag", for example, reads the etag of the first item.
    const QString value = object.value(jsonKey.section(QLatin1Char('/'), 0, 0))
                              .toArray()
                              .first()
                              .toObject()
                              .value(jsonKey.section(QLatin1Char('/'), 1))
                              .toString();
    // After parsing, the line feed must be there again: JSON carries the value unchanged, unlike
    // the text output, where it becomes a visible escape.
    QVERIFY2(value.contains(QLatin1Char('\n')), json.out.constData());
    // These checks look at the raw bytes instead. Inside a JSON string the control characters have
    // to be written as escapes, so neither a real line break before the injected text nor any CR
    // or tab may appear.
    QVERIFY(!json.out.contains('\n' + QByteArray("X-Injected")));
    QVERIFY(!json.out.contains('\r'));
    QVERIFY(!json.out.contains('\t'));
}

void TestOsselTool::passwordNeverShown_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("command");
    // Four ways to supply the password, each with a command that succeeds and one that fails, make
    // eight rows. Error messages take other paths through the tool than results do, so both are
    // checked.
    for (const char *source : {"environment", "URL", "password file", "netrc"}) {
        QTest::addRow("%s, discover", source)
            << QString::fromLatin1(source) << QStringLiteral("discover");
        QTest::addRow("%s, failing get", source)
            << QString::fromLatin1(source) << QStringLiteral("get");
    }
}

void TestOsselTool::passwordNeverShown()
{
    QFETCH(QString, source);
    QFETCH(QString, command);
    server->setHandler([](const RecordedRequest &request) { return answer(request, password); });
    // The missing item gives a 404 after the login has succeeded, so the failure that is printed
    // comes at a time when the tool already holds the password.
    const QString path = command == QLatin1String("get") ? QStringLiteral("/dav/cal/gone.ics")
                                                         : QStringLiteral("/dav/");
    QStringList arguments {command, QStringLiteral("-v")};
    QByteArray environmentPassword;
    if (source == QLatin1String("URL")) {
        arguments.append(
            server->url(path, QStringLiteral("alice"), QString::fromLatin1(password)).toString());
    } else if (source == QLatin1String("netrc")) {
        QFile netrc(home->filePath(QStringLiteral(".netrc")));
        QVERIFY(netrc.open(QIODevice::WriteOnly));
        // The first entry belongs to another host and must be passed over. The second, spread over
        // several lines, matches the server's numeric address; run() has set HOME to the folder in
        // which this file lies.
        netrc.write("machine example.org login bob password other\nmachine 127.0.0.1\n  login "
                    "alice\n  password "
            + password + "\n");
        netrc.close();
        arguments.append(server->url(path).toString());
    } else {
        arguments << QStringLiteral("--user") << QStringLiteral("alice")
                  << server->url(path).toString();
        if (source == QLatin1String("environment")) {
            environmentPassword = password;
        } else {
            const QString file = home->filePath(QStringLiteral("password"));
            QFile passwordFile(file);
            QVERIFY(passwordFile.open(QIODevice::WriteOnly));
            // The line end is not part of the password. If the tool kept it, the credentials would
            // not match and the server would go on challenging.
            passwordFile.write(password + "\n");
            passwordFile.close();
            arguments << QStringLiteral("--password-file") << file;
        }
    }
    const Run result = run(arguments, environmentPassword);
    QCOMPARE(result.exitCode, command == QLatin1String("get") ? 1 : 0);
    // The password reached the server, so it was in the tool's hands.
    bool authenticated = false;
    // One matching request is enough, as a first one may go out without credentials and be
    // challenged. Without this check the test would also pass if the tool had never read the
    // password.
    for (const RecordedRequest &request : server->requests()) {
        authenticated |= ScriptedServer::basicAuthMatches(request, "alice", password);
    }
    QVERIFY(authenticated);
    QVERIFY(result.err.contains("plinth.sluice")); // -v logged the requests
    QVERIFY(!result.out.contains(password));
    QVERIFY(!result.err.contains(password));
    // A user name followed by an at sign would mean that the login part of a URL was printed, even
    // if the password in it had been removed.
    QVERIFY(!result.out.contains("alice@"));
    QVERIFY(!result.err.contains("alice@"));
    // The tool masks the password as "***" wherever it would appear; nothing needed masking.
    QVERIFY(!result.err.contains("***"));
}

void TestOsselTool::bearerTokens_data()
{
    QTest::addColumn<QString>("source"); // "file", "environment" or "command"
    // The token the source gives, or with "command" a shell line giving it; "$N" in it is the
    // number of the run, 1 for the first.
    QTest::addColumn<QString>("given");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("commandRuns");
    QTest::addColumn<QString>("errorNames");

    QTest::newRow("file") << QStringLiteral("file") << QStringLiteral("tok-good") << 0 << 0
                          << QString();
    QTest::newRow("environment") << QStringLiteral("environment") << QStringLiteral("tok-good") << 0
                                 << 0 << QString();
    QTest::newRow("environment, refused")
        << QStringLiteral("environment") << QStringLiteral("tok-old") << 1 << 0
        << QStringLiteral("invalid_token: token expired");
    // Two addresses are discovered with several requests each, yet the command may run only once,
    // so the token has to be kept and used again.
    QTest::newRow("command, run once for every request")
        << QStringLiteral("command") << QStringLiteral("echo tok-good") << 0 << 1 << QString();
    // On the first run N is 1 and the old token is given out, which the server refuses; the second
    // run gives the good one. Two runs and exit code 0 show that a refusal leads to a fresh token
    // and another try.
    QTest::newRow("command, expired and run again")
        << QStringLiteral("command")
        << QStringLiteral("[ $N = 1 ] && echo tok-old || echo tok-good") << 0 << 2 << QString();
    // The runs give tok-old1 and then tok-old2, both refused. The count of two shows that the tool
    // gives up after one renewal and does not ask again without end.
    QTest::newRow("command, refused again")
        << QStringLiteral("command") << QStringLiteral("echo tok-old$N") << 1 << 2
        << QStringLiteral("invalid_token: token expired");
    // Prints to both streams before it fails. Neither text may be shown, and the token on stdout
    // must not be used, because the command's exit code says that it is not valid.
    QTest::newRow("command fails") << QStringLiteral("command")
                                   << QStringLiteral("echo tok-leaked; echo tok-stderr >&2; exit 3")
                                   << 1 << 1 << QStringLiteral("exit code 3");
}

// Tokens from each source reach the server and are never shown, -v output and errors included.
void TestOsselTool::bearerTokens()
{
    QFETCH(QString, source);
    QFETCH(QString, given);
    QFETCH(int, exitCode);
    QFETCH(int, commandRuns);
    QFETCH(QString, errorNames);
    // The refusal names its reason in the header, and the tool is expected to pass it on: the
    // error code and its description appear in the message as "invalid_token: token expired".
    server->setHandler([](const RecordedRequest &request) {
        if (request.header("Authorization") != "Bearer tok-good") {
            return ScriptedReply::withStatus(401).withHeader("WWW-Authenticate",
                "Bearer realm=\"dav\", error=\"invalid_token\", "
                "error_description=\"token expired\"");
        }
        return answer(request, {});
    });
    // Two URLs, each of several requests.
    QStringList arguments {
        QStringLiteral("discover"), QStringLiteral("-v"), arg("/dav/"), arg("/dav/")};
    QMap<QString, QString> variables;
    if (source == QLatin1String("file")) {
        const QString file = home->filePath(QStringLiteral("token"));
        QFile tokenFile(file);
        QVERIFY(tokenFile.open(QIODevice::WriteOnly));
        tokenFile.write(given.toUtf8() + "\n");
        tokenFile.close();
        arguments << QStringLiteral("--bearer-token-file") << file;
    } else if (source == QLatin1String("environment")) {
        variables.insert(QStringLiteral("OSSEL_BEARER_TOKEN"), given);
    } else {
        // The line is wrapped by counted(), which adds to the file first. The number of lines read
        // here therefore includes the present run and is 1, not 0, the first time.
        const QString line = QStringLiteral("N=$(wc -l < '%1'); %2")
                                 .arg(home->filePath(QStringLiteral("runs")), given);
        arguments << QStringLiteral("--token-command") << counted(line);
    }
    const Run result = runWith(arguments, variables);
    QVERIFY2(result.exitCode == exitCode, result.err.constData());
    QCOMPARE(runsCounted(), commandRuns);
    if (exitCode == 0) {
        QVERIFY(result.out.contains("/dav/cal/"));
        QVERIFY(server->requests().size() > 1);
    } else {
        QVERIFY2(result.err.contains(errorNames.toUtf8()), result.err.constData());
    }
    QVERIFY(result.err.contains("plinth.sluice")); // -v logged the requests
    // Every token in the rows starts with these four characters, so one search covers them all,
    // the one printed to stderr included. Asterisks would mean that a secret had got as far as the
    // output and was masked there.
    for (const QByteArray &secret : {QByteArray("tok-"), QByteArray("***")}) {
        QVERIFY2(!result.out.contains(secret), result.out.constData());
        QVERIFY2(!result.err.contains(secret), result.err.constData());
    }
}

// In each line %1 becomes the password. Exit code 0 needs a command that succeeds and prints a
// first line; whether that line ends in a line feed makes no difference.
void TestOsselTool::passwordCommand_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("errorNames");
    QTest::newRow("first line") << QStringLiteral("printf '%1\\nsecond line\\n'") << 0 << QString();
    QTest::newRow("without a line end") << QStringLiteral("printf '%1'") << 0 << QString();
    QTest::newRow("failing") << QStringLiteral("echo '%1'; echo '%1' >&2; exit 7") << 1
                             << QStringLiteral("--password-command failed with exit code 7");
    // The two dollar signs are the process number of the shell, which kills itself after printing.
    // Output from a command that ended this way must not be used as a password.
    QTest::newRow("killed") << QStringLiteral("echo '%1'; kill -9 $$") << 1
                            << QStringLiteral("ended by a signal");
    // The command true ignores its argument and prints nothing. The argument is there so that
    // arg() finds a place to fill, as in the other rows.
    QTest::newRow("no output") << QStringLiteral("true '%1'") << 1
                               << QStringLiteral("gave no password");
}

// The command runs once however many URLs and requests there are; neither its output nor the
// password is ever shown.
void TestOsselTool::passwordCommand()
{
    QFETCH(QString, line);
    QFETCH(int, exitCode);
    QFETCH(QString, errorNames);
    server->setHandler([](const RecordedRequest &request) { return answer(request, password); });
    const Run result = run({QStringLiteral("discover"), QStringLiteral("-v"),
        QStringLiteral("--user"), QStringLiteral("alice"), QStringLiteral("--password-command"),
        counted(line.arg(QString::fromLatin1(password))), arg("/dav/"), arg("/dav/")});
    QVERIFY2(result.exitCode == exitCode, result.err.constData());
    // Failing rows also expect one run: a command that did not work is not tried again for the
    // second URL.
    QCOMPARE(runsCounted(), 1);
    if (exitCode == 0) {
        QVERIFY(ScriptedServer::basicAuthMatches(server->lastRequest(), "alice", password));
    } else {
        QVERIFY2(result.err.contains(errorNames.toUtf8()), result.err.constData());
        // Without a password nothing is sent at all, not even a request without credentials that
        // the server might have answered with a challenge.
        QVERIFY(server->requests().isEmpty());
    }
    for (const QByteArray &secret : {password, QByteArray("second line"), QByteArray("***")}) {
        QVERIFY2(!result.out.contains(secret), result.out.constData());
        QVERIFY2(!result.err.contains(secret), result.err.constData());
    }
}

// Success needs the right passphrase from one of the two sources. The last row gives none and must
// fail by itself: a question on the terminal would leave the test waiting for an answer nobody
// types.
void TestOsselTool::clientCertificateKeys_data()
{
    QTest::addColumn<QString>("passphraseFrom"); // "environment", "file" or "nowhere"
    QTest::addColumn<QString>("passphrase"); // empty: the right one
    QTest::addColumn<int>("exitCode");
    QTest::newRow("environment") << QStringLiteral("environment") << QString() << 0;
    QTest::newRow("file") << QStringLiteral("file") << QString() << 0;
    QTest::newRow("environment, wrong")
        << QStringLiteral("environment") << QStringLiteral("wrong-Phrase-1") << 1;
    QTest::newRow("file, wrong") << QStringLiteral("file") << QStringLiteral("wrong-Phrase-2") << 1;
    // OpenSSL asks on the terminal for a passphrase not given, and waits there.
    QTest::newRow("none given") << QStringLiteral("nowhere") << QString() << 1;
}

// An encrypted client key opens with its passphrase, which is never shown; libcurl loads the
// key for every https connection, whether or not the server asks for a certificate.
void TestOsselTool::clientCertificateKeys()
{
    QFETCH(QString, passphraseFrom);
    QFETCH(QString, passphrase);
    QFETCH(int, exitCode);
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    // A server of the test's own, since the one from init() speaks plain HTTP. Checks of requests
    // below must therefore look at this one.
    ScriptedServer tls;
    tls.setTlsIdentity(ca.serverCertificate(), ca.serverKey());
    QVERIFY(tls.listen(ScriptedServer::Transport::Tls));
    tls.setHandler([](const RecordedRequest &request) { return answer(request, {}); });
    // In the row that gives no passphrase this is still the right one. It is not passed to the
    // tool but is looked for in the output at the end like the others.
    const QString phrase = passphrase.isEmpty() ? TestCa::clientKeyPassphrase() : passphrase;
    QStringList arguments {QStringLiteral("discover"), QStringLiteral("-v"),
        QStringLiteral("--ca-file"), ca.caFile(), QStringLiteral("--client-cert"),
        ca.clientCertificateFile(), QStringLiteral("--client-key"), ca.encryptedClientKeyFile(),
        tls.url(QStringLiteral("/dav/")).toString()};
    QMap<QString, QString> variables;
    if (passphraseFrom == QLatin1String("file")) {
        const QString file = home->filePath(QStringLiteral("passphrase"));
        QFile phraseFile(file);
        QVERIFY(phraseFile.open(QIODevice::WriteOnly));
        phraseFile.write(phrase.toUtf8() + "\n");
        phraseFile.close();
        arguments << QStringLiteral("--key-passphrase-file") << file;
    } else if (passphraseFrom == QLatin1String("environment")) {
        variables.insert(QStringLiteral("OSSEL_KEY_PASSPHRASE"), phrase);
    }
    const Run result = runWith(arguments, variables);
    // These are the words of OpenSSL's own prompt, written as two. The tool's message spells it as
    // one word, so this finds only a prompt that should not have appeared.
    QVERIFY2(!result.err.contains("pass phrase"), result.err.constData());
    QVERIFY2(result.exitCode == exitCode, result.err.constData());
    // Each failing row gets the same message, the one without a passphrase included. The key is
    // needed before the connection is set up, so no HTTP request may have arrived.
    if (exitCode) {
        QVERIFY2(result.err.contains("passphrase is wrong"), result.err.constData());
        QVERIFY(tls.requests().isEmpty());
    }
    for (const QString &secret : {phrase, QStringLiteral("***")}) {
        QVERIFY2(!result.out.contains(secret.toUtf8()), result.out.constData());
        QVERIFY2(!result.err.contains(secret.toUtf8()), result.err.constData());
    }
}

// What `ossel cert` prints is what --pin-sha256 takes; a server it does not name stays refused.
void TestOsselTool::certShowsWhatPinsTrust()
{
    TestCa ca;
    QVERIFY2(ca.create(), qPrintable(ca.errorString()));
    ScriptedServer tls;
    tls.setTlsIdentity(ca.selfSignedCertificate(0), ca.selfSignedKey(0));
    QVERIFY(tls.listen(ScriptedServer::Transport::Tls));
    tls.setHandler([](const RecordedRequest &request) { return answer(request, {}); });
    const QString url = tls.url(QStringLiteral("/dav/")).toString();

    const Run shown = run({QStringLiteral("cert"), url});
    QCOMPARE(shown.exitCode, 0);
    // Two fingerprints are worked out independently of the tool: one of the whole certificate and
    // one of its public key, each over the DER form. The second stays the same when a certificate
    // is renewed with the same key.
    const QByteArray digest
        = QCryptographicHash::hash(ca.selfSignedCertificate(0).toDer(), QCryptographicHash::Sha256);
    const QByteArray keyDigest = QCryptographicHash::hash(
        ca.selfSignedCertificate(0).publicKey().toDer(), QCryptographicHash::Sha256);
    QVERIFY2(shown.out.contains("sha256: " + digest.toHex(':').toUpper()), shown.out.constData());
    QVERIFY2(shown.out.contains("public key sha256: " + keyDigest.toHex(':').toUpper()),
        shown.out.constData());
    QVERIFY(shown.out.contains("(self-signed)"));
    const Run json = run({QStringLiteral("cert"), QStringLiteral("--json"), url});
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(jsonOf(json.out)
                 .value(QStringLiteral("certificates"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QStringLiteral("sha256"))
                 .toString(),
        QString::fromLatin1(digest.toHex(':').toUpper()));
    // The certificate is read from the TLS handshake alone. Showing it must not send a request to
    // a server that has not been accepted yet.
    QVERIFY(tls.requests().isEmpty());

    // The same server without a pin, to show that the successes below are due to the pin: its
    // certificate is self-signed, so it is refused before any request is sent.
    const Run refused = run({QStringLiteral("discover"), url});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY(tls.requests().isEmpty());
    // Covers both things that can be pinned and both ways to write them: the certificate's digest
    // in capitals with colons, as the tool prints it, and the key's digest as plain lower-case
    // digits.
    for (const QByteArray &pin : {digest.toHex(':').toUpper(), keyDigest.toHex()}) {
        const Run pinned = run({QStringLiteral("discover"), QStringLiteral("--pin-sha256"),
            QString::fromLatin1(pin), url});
        QVERIFY2(pinned.exitCode == 0, pinned.err.constData());
        QVERIFY(pinned.out.contains("/dav/cal/"));
    }
    // Thirty-two bytes make 64 hexadecimal digits, the right length for SHA-256 with the wrong
    // value, so the pin is accepted as an argument and fails only against the certificate.
    const Run wrongPin = run({QStringLiteral("discover"), QStringLiteral("--pin-sha256"),
        QString::fromLatin1(QByteArray(32, 'a').toHex()), url});
    QCOMPARE(wrongPin.exitCode, 1);
    QVERIFY2(wrongPin.err.contains("neither pinned nor signed"), wrongPin.err.constData());
    // Twenty bytes make 40 digits, the length of a SHA-1 digest. The tool is expected to say so,
    // instead of reporting merely that the certificate does not match.
    const Run sha1 = run({QStringLiteral("discover"), QStringLiteral("--pin-sha256"),
        QString::fromLatin1(QByteArray(20, 'a').toHex()), url});
    QCOMPARE(sha1.exitCode, 1);
    QVERIFY2(sha1.err.contains("SHA-1"), sha1.err.constData());
}

// The last number counts the requests of the row's method: 2 means one refusal and one repeat
// after the wait, 1 means that the tool gave up without a repeat. Giving up is right when the wait
// is too long, not stated or not allowed.
void TestOsselTool::retryAfterWaited_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("sent"); // requests of that method
    const QStringList get {QStringLiteral("get"), QStringLiteral("URL/dav/cal/a.ics")};
    QTest::newRow("get, 429 with seconds")
        << get << QByteArray("GET") << 429 << QByteArray("1") << 0 << 2;
    QTest::newRow("get, 503 with seconds")
        << get << QByteArray("GET") << 503 << QByteArray("1") << 0 << 2;
    QTest::newRow("list, 429 with seconds")
        << QStringList {QStringLiteral("list"), QStringLiteral("--protocol"),
               QStringLiteral("caldav"), QStringLiteral("URL/dav/cal/")}
        // One query per kind, the listing asked again as a whole.
        << QByteArray("REPORT") << 429 << QByteArray("1") << 0 << 6;
    QTest::newRow("delete, 429 with seconds")
        << QStringList {QStringLiteral("delete"), QStringLiteral("--etag"), QStringLiteral("1"),
               QStringLiteral("URL/dav/cal/a.ics")}
        << QByteArray("DELETE") << 429 << QByteArray("1") << 0 << 2;
    // A day is far beyond the limit of two seconds which the test sets, so the tool must fail at
    // once and not wait for part of the time.
    QTest::newRow("get, past --max-wait")
        << get << QByteArray("GET") << 429 << QByteArray("86400") << 1 << 1;
    QTest::newRow("get, 429 without Retry-After")
        << get << QByteArray("GET") << 429 << QByteArray() << 1 << 1;
    QTest::newRow("get, --max-wait 0")
        << (get + QStringList {QStringLiteral("--max-wait"), QStringLiteral("0")})
        << QByteArray("GET") << 429 << QByteArray("1") << 1 << 1;
}

void TestOsselTool::retryAfterWaited()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, method);
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, exitCode);
    QFETCH(int, sent);
    int throttled = 0;
    server->setHandler([&](const RecordedRequest &request) {
        // Only requests of the row's method are counted, and only the first of them is turned
        // away. For the listing that makes three queries, one of them refused, and then all three
        // again, which gives the 6 in the row.
        if (request.method == method && throttled++ == 0) {
            ScriptedReply busy = ScriptedReply::withStatus(status);
            if (!retryAfter.isEmpty()) {
                busy.withHeader("Retry-After", retryAfter);
            }
            return busy;
        }
        return answer(request, {});
    });
    for (QString &argument : arguments) {
        // The last character of the base address is dropped because the paths in the rows bring
        // their own slash.
        argument.replace(QLatin1String("URL"), url("").toString().chopped(1));
    }
    // Two seconds leave room for the one second the server asks for, while a failing row cannot
    // hold up the tests for long. The row that sets its own limit keeps it.
    if (!arguments.contains(QStringLiteral("--max-wait"))) {
        arguments << QStringLiteral("--max-wait") << QStringLiteral("2");
    }
    QElapsedTimer timer;
    timer.start();
    const Run result = run(arguments);
    QVERIFY2(result.exitCode == exitCode, result.err.constData());
    QCOMPARE(throttled, sent);
    // Compares two truths, so it works in both directions: rows that succeed must have waited for
    // about the second asked for, with a little slack for the clock, and rows that fail must have
    // returned sooner.
    QCOMPARE(timer.elapsed() >= 900, exitCode == 0);
    QVERIFY2(!result.err.contains("asks to wait"), result.err.constData());
    // Past the limit the message names the time to come back; without a header, none.
    QCOMPARE(
        result.err.contains("asks to be tried again at"), exitCode != 0 && !retryAfter.isEmpty());
    if (retryAfter == "86400") {
        // 86400 seconds are one day, so the time named should be tomorrow at the present hour.
        // Minutes are left out of the comparison, since they may move on while the tool runs.
        const QString tomorrow
            = QDateTime::currentDateTime().addDays(1).toString(QStringLiteral("yyyy-MM-dd HH:"));
        QVERIFY2(result.err.contains(tomorrow.toUtf8()), result.err.constData());
    }
}

// Supplies a main function with an application object that needs no display, so the tests also run
// on machines without a screen. The moc file is included after it because the class with Q_OBJECT
// is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestOsselTool)
#include "tst_ossel_tool.moc"
