/*
 * Checks how a discovery job turns a mail address, host name or URL into the address of a CalDAV
 * or CardDAV service: by SRV and TXT records first, then by the .well-known address, then by the
 * host's root. DNS is played by a resolver that answers from a table and notes the questions; the
 * web side is played by scripted servers on this machine that record their requests. A typical job
 * test starts its servers, fills their ports into the table, configures the job, runs it, and
 * compares the outcome with the recorded questions and requests. Other tests call the helpers for
 * host names, context paths and record order directly, or the real resolver. Transport defaults
 * are shared by the whole process, so they are put back after every test.
 */
#include "davservicediscoveryjob.h"
#include "davserviceresolver.h"
#include "davtestutil.h"
#include "scriptedserver.h"
#include "servicenames.h"
#include "testca.h"
#include "transportsettings.h"

#include <QHash>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTest>

#include <functional>
#include <memory>
#include <utility>

using namespace Ossel;
using namespace TestSupport;

namespace {

/**
 * Answers from a table, on the next turn of the event loop as DNS would, and notes every name
 * asked. Lines are "NAME SRV PRIORITY WEIGHT PORT TARGET" or "NAME TXT STRING".
 */
class TableResolver : public DavServiceResolver
{
public:
    explicit TableResolver(const QStringList &lines)
    {
        for (const QString &line : lines) {
            // Fields are parted by single spaces. "N SRV 10 1 443 T" gives N at 0, priority 10 at
            // 2, weight 1 at 3, port 443 at 4 and target T at 5.
            const QStringList fields = line.split(QLatin1Char(' '));
            if (fields.value(1) == QLatin1String("SRV")) {
                // The record takes target, port, priority, weight, which is not the order of the
                // text line. Several lines for one name add up to several records, kept in table
                // order.
                services[fields.at(0)].append({fields.value(5), fields.value(4).toInt(),
                    fields.value(2).toInt(), fields.value(3).toInt()});
            } else {
                // Any kind other than SRV lands here as text. Joining the rest again keeps strings
                // with spaces whole, so "path=/a b/" arrives as one string and not two.
                texts[fields.at(0)].append(fields.mid(2).join(QLatin1Char(' ')).toUtf8());
            }
        }
    }

    void lookUpServices(const QString &name) override
    {
        // Noted when asked, not when answered, so tests can wait for a question whose answer is
        // still held back.
        asked.append(QStringLiteral("SRV ") + name);
        // The records are copied now, and the answer carries that copy. A name missing from the
        // table gives an empty list, which is still an answer: the signal comes either way.
        const auto records = services.value(name);
        answer([this, name, records] { Q_EMIT servicesFound(name, records); });
    }

    void lookUpTexts(const QString &name) override
    {
        asked.append(QStringLiteral("TXT ") + name);
        const auto strings = texts.value(name);
        answer([this, name, strings] { Q_EMIT textsFound(name, strings); });
    }

    /** Answers what was held back, as a slow DNS server would at last. */
    void release()
    {
        hold = false;
        // The list is emptied before anything is sent. An answer may make the receiver ask again,
        // and that must not change the list being walked; with hold already false, such a new
        // answer is queued as usual.
        const auto answers = std::exchange(held, {});
        for (const auto &send : answers) {
            send();
        }
    }

    bool hold = false; // keep the answers until release()

    // Keyed by the full service name, for instance "_caldavs._tcp.localhost". The match is exact,
    // case included.
    QHash<QString, QVector<DavServiceRecord>> services;
    QHash<QString, QList<QByteArray>> texts;
    // Entries look like "SRV name" or "TXT name", in the order of the calls, so one comparison
    // checks both which questions were put and their sequence.
    QStringList asked;

private:
    // Both lookups answer through here. The signal never goes out inside the lookup call itself,
    // so a caller cannot come to rely on an immediate answer.
    void answer(const std::function<void()> &send)
    {
        if (hold) {
            held.append(send);
        } else {
            // With this object as the context, Qt drops the queued call if the resolver is
            // destroyed first, so the captured pointer is not used after its death.
            QMetaObject::invokeMethod(this, send, Qt::QueuedConnection);
        }
    }

    // Answers waiting for release(), oldest first. They die with the resolver, which is how
    // resolverGone() makes an answer that never comes.
    QVector<std::function<void()>> held;
};

// A property fragment for the body of a multistatus reply. It uses the prefix d without declaring
// it, so the surrounding XML has to.
const QByteArray principal
    = "<d:current-user-principal><d:href>/principals/alice/</d:href></d:current-user-principal>";

/** A DAV server at /dav/ and /wk/, whose .well-known address redirects to /wk/. */
ScriptedReply davAnswer(const RecordedRequest &request)
{
    const QByteArray path = request.path();
    // Anything but PROPFIND is refused, so a job that probed with another method would find no
    // service here.
    if (request.method != "PROPFIND") {
        return ScriptedReply::withStatus(405);
    }
    // Both protocols share this handler: the CalDAV and the CardDAV tests each use their own one
    // of the two addresses.
    if (path == "/.well-known/caldav" || path == "/.well-known/carddav") {
        // The redirect leads to /wk/ and not to /dav/, so the path a job ends on tells its route:
        // /dav/ can only come from a TXT record, /wk/ from the .well-known address.
        return ScriptedReply::redirect(301, "/wk/");
    }
    if (path == "/dav/" || path == "/wk/") {
        return ScriptedReply::multistatus(multistatusOf({responseOf(path, principal)}));
    }
    // The root falls in here too, so against this server a job cannot succeed by falling back to
    // "/".
    return ScriptedReply::withStatus(404);
}

// Gives the raw request targets of the PROPFINDs in recorded order, repeats included. Comparing
// whole lists therefore also shows an extra probe, a repeated one or a wrong order.
QStringList propfindPaths(const ScriptedServer &server)
{
    QStringList paths;
    const auto requests = server.requests();
    for (const RecordedRequest &request : requests) {
        if (request.method == "PROPFIND") {
            paths.append(QString::fromLatin1(request.target));
        }
    }
    return paths;
}

QString s(const char *text)
{
    return QString::fromUtf8(text);
}

QStringList sl(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts) {
        list.append(s(text));
    }
    return list;
}

// Listening without naming a port lets the system choose a free one. The number is read before the
// local server is destroyed, which closes it, so what is returned is a port with no listener left
// behind it.
quint16 deadPort()
{
    QTcpServer closed;
    closed.listen(QHostAddress::LocalHost);
    return closed.serverPort();
}

} // namespace

// Qt Test runs the private slots as tests, in the order they are declared. A slot whose name ends
// in _data fills the table for its namesake, which then runs once per row; initTestCase() runs
// once before them all, cleanup() after each row.
class TestDavServiceDiscoveryJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void serviceRecords_data();
    void serviceRecords();
    void wellKnown_data();
    void wellKnown();
    void credentials_data();
    void credentials();
    void givenUrl();
    void invalidInput_data();
    void invalidInput();
    void checkedNames_data();
    void checkedNames();
    void contextPaths_data();
    void contextPaths();
    void recordOrder_data();
    void recordOrder();
    void localNamesNeverAsked();
    void resolverGone();
    void killed_data();
    void killed();

private:
    // Made once and used by every row that needs https: it signs the servers' certificate and is
    // the extra authority the client side accepts.
    TestCa m_ca;
};

void TestDavServiceDiscoveryJob::initTestCase()
{
    // If this fails, Qt Test runs none of the test functions, so they can use the authority
    // without checking it again.
    QVERIFY2(m_ca.create(), qPrintable(m_ca.errorString()));
}

void TestDavServiceDiscoveryJob::cleanup()
{
    // Runs even when a check has ended the test early. Without it the extra authority set in
    // serviceRecords() would stay in force for later tests.
    Sluice::TransportSettings::setDefaults(Sluice::TransportSettings());
}

void TestDavServiceDiscoveryJob::serviceRecords_data()
{
    // In the records and results, TLS and TLS2 stand for the ports of two https servers, PLAIN
    // for an http server's, DEAD for a port nobody listens on.
    QTest::addColumn<QStringList>("records");
    QTest::addColumn<bool>("plainAllowed");
    QTest::addColumn<QString>("context"); // empty: the job fails
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("asked"); // the DNS questions, in order
    QTest::addColumn<QStringList>("tlsPaths"); // PROPFIND targets the first https server saw
    QTest::addColumn<QString>("foundByText"); // a part of it

    const QString tls = QStringLiteral("_caldavs._tcp.localhost");
    const QString plain = QStringLiteral("_caldav._tcp.localhost");
    // A TXT question follows only when the SRV answer gave something to use, and goes to the same
    // name.
    const QStringList askedTls {QStringLiteral("SRV ") + tls, QStringLiteral("TXT ") + tls};
    // Here the TLS service yields no usable record, so its TXT record is not asked for and the
    // plain service comes next.
    const QStringList askedBoth {QStringLiteral("SRV ") + tls, QStringLiteral("SRV ") + plain,
        QStringLiteral("TXT ") + plain};

    QTest::newRow("TLS record with a TXT path")
        << QStringList {tls + s(" SRV 0 0 TLS localhost"), tls + s(" TXT path=/dav/")} << false
        << s("https://localhost:TLS/dav/") << 0 << askedTls << sl({"/dav/"})
        << s("path /dav/ from its TXT record");
    // Without a path from DNS the job still uses the record's host and port, but asks .well-known
    // there and follows the redirect to /wk/. It still counts as found by a service record.
    QTest::newRow("TLS record without TXT: the target's .well-known address")
        << QStringList {tls + s(" SRV 0 0 TLS localhost")} << false
        << s("https://localhost:TLS/wk/") << 0 << askedTls << sl({"/.well-known/caldav", "/wk/"})
        << s(".well-known");
    // The path may stand in a later string than the first, and the key is matched whatever its
    // case: PATH= works like path=.
    QTest::newRow("TXT holding other keys too") << QStringList {tls + s(" SRV 0 0 TLS localhost"),
        tls + s(" TXT txtvers=1"), tls + s(" TXT PATH=/dav/")}
                                                << false << s("https://localhost:TLS/dav/") << 0
                                                << askedTls << sl({"/dav/"}) << s("TXT record");
    // The plain records would work as well and are allowed, yet the question list stops after the
    // TLS name: once TLS succeeds, the plain service is not even looked up.
    QTest::newRow("TLS before plain")
        << QStringList {tls + s(" SRV 0 0 TLS localhost"), tls + s(" TXT path=/dav/"),
               plain + s(" SRV 0 0 PLAIN localhost"), plain + s(" TXT path=/dav/")}
        << true << s("https://localhost:TLS/dav/") << 0 << askedTls << sl({"/dav/"}) << tls;
    // dav.localhost lies below the user's domain localhost, so it does not count as outside and
    // brings no warning.
    QTest::newRow("plain record when plain http is allowed")
        << QStringList {plain + s(" SRV 0 0 PLAIN dav.localhost"), plain + s(" TXT path=/dav/")}
        << true << s("http://dav.localhost:PLAIN/dav/") << 0 << askedBoth << QStringList() << plain;
    // Only one question is expected. Leaving plain http out happens before DNS is asked, not by
    // dropping the answer afterwards.
    QTest::newRow("plain record not asked for without plain http")
        << QStringList {plain + s(" SRV 0 0 PLAIN localhost"), plain + s(" TXT path=/dav/")}
        << false << QString() << int(ServiceNotFound) << QStringList {QStringLiteral("SRV ") + tls}
        << QStringList() << QString();
    // Priority 10 goes before 20 and 30 although its weight is only 1 against 100: weight counts
    // solely among equal priorities. The empty path list means the first server's requests are not
    // compared.
    QTest::newRow("lowest priority number first")
        << QStringList {tls + s(" SRV 20 100 TLS localhost"), tls + s(" SRV 10 1 TLS2 localhost"),
               tls + s(" SRV 30 100 TLS localhost"), tls + s(" TXT path=/dav/")}
        << false << s("https://localhost:TLS2/dav/") << 0 << askedTls << QStringList() << s("TLS2");
    // Both targets belong to one service name, so a single TXT question serves them both.
    QTest::newRow("a target that does not answer: the next priority")
        << QStringList {tls + s(" SRV 1 0 DEAD localhost"), tls + s(" SRV 2 0 TLS localhost"),
               tls + s(" TXT path=/dav/")}
        << false << s("https://localhost:TLS/dav/") << 0 << askedTls << sl({"/dav/"}) << s("TLS");
    // Weight may put either of the two dead targets first, so the row must hold for both orders.
    // Priority 6 is reached only after both have failed.
    QTest::newRow("equal priorities, one weighted 0: both tried")
        << QStringList {tls + s(" SRV 5 0 DEAD localhost"), tls + s(" SRV 5 60000 DEAD localhost"),
               tls + s(" SRV 6 0 TLS localhost"), tls + s(" TXT path=/dav/")}
        << false << s("https://localhost:TLS/dav/") << 0 << askedTls << sl({"/dav/"}) << s("TLS");
    // The job does go on to guess here, but the guesses are sent to a port without a listener,
    // hence the failure. The test of successful guesses is wellKnown().
    QTest::newRow("no records: .well-known on the host")
        << QStringList() << true << QString() << int(ServiceNotFound)
        << QStringList {QStringLiteral("SRV ") + tls, QStringLiteral("SRV ") + plain}
        << QStringList() << QString();
    // A target of "." is a statement by the domain that it does not offer the service (RFC 2782).
    // That has its own error, apart from having found nothing.
    QTest::newRow("\".\" target: not offered, nothing guessed")
        << QStringList {tls + s(" SRV 0 0 0 .")} << false << QString() << int(ServiceNotOffered)
        << QStringList {QStringLiteral("SRV ") + tls} << QStringList() << QString();
    // The refusal holds for one service name only: "." under the TLS name does not stop the job
    // from using the plain one.
    QTest::newRow("\".\" for TLS, a plain target")
        << QStringList {tls + s(" SRV 0 0 0 ."), plain + s(" SRV 0 0 PLAIN dav.localhost"),
               plain + s(" TXT path=/dav/")}
        << true << s("http://dav.localhost:PLAIN/dav/") << 0 << askedBoth << QStringList() << plain;
    // Not offered would be wrong here, since the domain does name a plain server. It just cannot
    // be reached, so the error is the ordinary not found.
    QTest::newRow("\".\" for TLS, a plain target that does not answer: nothing guessed")
        << QStringList {tls + s(" SRV 0 0 0 ."), plain + s(" SRV 0 0 DEAD dav.localhost")} << true
        << QString() << int(ServiceNotFound) << askedBoth << QStringList() << QString();
    QTest::newRow("\".\" for both")
        << QStringList {tls + s(" SRV 0 0 0 ."), plain + s(" SRV 0 0 0 .")} << true << QString()
        << int(ServiceNotOffered)
        << QStringList {QStringLiteral("SRV ") + tls, QStringLiteral("SRV ") + plain}
        << QStringList() << QString();
    // The same server as elsewhere, reached by a name that is not under localhost. It is accepted,
    // but serviceRecords() then expects a warning and no user name in the URL.
    QTest::newRow("a target outside the domain: a warning")
        << QStringList {tls + s(" SRV 0 0 TLS 127.0.0.1"), tls + s(" TXT path=/dav/")} << false
        << s("https://127.0.0.1:TLS/dav/") << 0 << askedTls << sl({"/dav/"}) << s("127.0.0.1");
    // Names and paths from DNS are outside input.
    QTest::newRow("a target with user info is passed over")
        << QStringList {tls + s(" SRV 0 0 TLS evil@localhost"), tls + s(" SRV 1 0 TLS localhost"),
               tls + s(" TXT path=/dav/")}
        << false << s("https://localhost:TLS/dav/") << 0 << askedTls << sl({"/dav/"}) << s("TLS");
    for (const char *target :
        {"local/host", "local host", "-localhost", "a..localhost", "localhost:1", "[::1]"}) {
        QTest::addRow("target \"%s\" passed over", target)
            << QStringList {tls + s(" SRV 0 0 TLS ") + QString::fromLatin1(target),
                   tls + s(" SRV 1 0 TLS localhost"), tls + s(" TXT path=/dav/")}
            << false << s("https://localhost:TLS/dav/") << 0 << askedTls << sl({"/dav/"})
            << s("TLS");
    }
    // Unlike ".", port 0 on a real host name is no refusal of the service. The record is merely
    // useless, and the one at priority 1 is taken.
    QTest::newRow("port 0 passed over")
        << QStringList {tls + s(" SRV 0 0 0 localhost"), tls + s(" SRV 1 0 TLS localhost"),
               tls + s(" TXT path=/dav/")}
        << false << s("https://localhost:TLS/dav/") << 0 << askedTls << sl({"/dav/"}) << s("TLS");
    // A refused path does not cost the record itself: host and port stay in use and the job falls
    // back to .well-known, ending on /wk/. Many of these would change the destination if pasted
    // into a URL; "//evil.example/x", for one, names another host, and "%2e%2E" is an encoded
    // "..".
    for (const char *path : {"//evil.example/x", "/../x", "/a/%2e%2E/x", "/a%2Fb/", "/a?b", "/a#b",
             "http://evil.example/", "dav/", "/a b/", "/%zz/", "/a\\b/"}) {
        QTest::addRow("TXT path \"%s\" passed over", path)
            << QStringList {tls + s(" SRV 0 0 TLS localhost"), tls + s(" TXT path=") + s(path)}
            << false << s("https://localhost:TLS/wk/") << 0 << askedTls
            << sl({"/.well-known/caldav", "/wk/"}) << s(".well-known");
    }
}

void TestDavServiceDiscoveryJob::serviceRecords()
{
    QFETCH(QStringList, records);
    QFETCH(bool, plainAllowed);
    QFETCH(QString, context);
    QFETCH(int, error);
    QFETCH(QStringList, asked);
    QFETCH(QStringList, tlsPaths);
    QFETCH(QString, foundByText);

    Sluice::TransportSettings settings;
    // The servers' certificate comes from the test's own authority, which the system does not
    // know; without this line the https probes would fail.
    settings.extraCaCertificatesFile = m_ca.caFile();
    Sluice::TransportSettings::setDefaults(settings);
    ScriptedServer tlsServer;
    ScriptedServer tlsServer2;
    ScriptedServer plainServer;
    // Both servers present the same certificate and give the same answers, so only the port in the
    // result tells which one the job chose.
    for (ScriptedServer *server : {&tlsServer, &tlsServer2}) {
        server->setTlsIdentity(m_ca.serverCertificate(), m_ca.serverKey());
        QVERIFY(server->listen(ScriptedServer::Transport::Tls));
        server->setHandler(davAnswer);
    }
    QVERIFY(plainServer.listen());
    plainServer.setHandler(davAnswer);
    const QString dead = QString::number(deadPort());
    // TLS2 has to be replaced before TLS, which is its beginning: with the first server on port
    // 5000, "TLS2" would otherwise turn into "50002". Case matters in the match, so the lower-case
    // service names stay untouched.
    const auto ports = [&](QString text) {
        return text.replace(QLatin1String("TLS2"), QString::number(tlsServer2.port()))
            .replace(QLatin1String("TLS"), QString::number(tlsServer.port()))
            .replace(QLatin1String("PLAIN"), QString::number(plainServer.port()))
            .replace(QLatin1String("DEAD"), dead);
    };
    // This can only happen once the servers listen, because their ports are not known before, and
    // it must come before the resolver reads the lines.
    for (QString &record : records) {
        record = ports(record);
    }

    TableResolver resolver(records);
    auto *job = new DavServiceDiscoveryJob(QStringLiteral("alice@localhost"), CalDav);
    job->setResolver(&resolver);
    job->setPlainHttpAllowed(plainAllowed);
    // Guessed addresses go to a port where nobody listens, so that only DNS can succeed.
    job->setPort(deadPort());
    const auto outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(resolver.asked, asked);
    // After a failure nothing half-found may remain: there is an error with a text, the source is
    // NotFound and the address is empty.
    if (context.isEmpty()) {
        QCOMPARE(job->error(), error);
        QVERIFY(!job->errorText().isEmpty());
        QCOMPARE(job->foundBy(), DavServiceDiscoveryJob::NotFound);
        QVERIFY(job->contextUrl().url().isEmpty());
        if (error == ServiceNotOffered) {
            QVERIFY(tlsServer.requests().isEmpty());
            QVERIFY(plainServer.requests().isEmpty());
        }
        return;
    }
    QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
    QUrl found = job->contextUrl().url();
    const bool outside = found.host() != QLatin1String("localhost")
        && found.host() != QLatin1String("dav.localhost");
    QCOMPARE(found.userName(), outside ? QString() : QStringLiteral("alice@localhost"));
    // The user name has just been checked by itself; it is removed because the expected addresses
    // in the table are written without one.
    found.setUserInfo(QString());
    QCOMPARE(found.toString(), ports(context));
    QCOMPARE(job->contextUrl().protocol(), CalDav);
    QCOMPARE(job->foundBy(), DavServiceDiscoveryJob::ServiceRecord);
    QVERIFY2(job->foundByText().contains(ports(foundByText)), qPrintable(job->foundByText()));
    QCOMPARE(job->isOutsideDomain(), outside);
    QCOMPARE(job->warningText().isEmpty(), !outside);
    // An empty list means the row makes no statement about the first https server, not that the
    // server saw nothing.
    if (!tlsPaths.isEmpty()) {
        QCOMPARE(propfindPaths(tlsServer), tlsPaths);
    }
    if (outside) {
        // The login stays back from a server the user's domain did not name as its own.
        const auto requests = tlsServer.requests();
        for (const RecordedRequest &request : requests) {
            QVERIFY(!request.hasHeader("Authorization"));
        }
    }
}

void TestDavServiceDiscoveryJob::wellKnown_data()
{
    QTest::addColumn<QString>("answer"); // how /.well-known/caldav answers
    QTest::addColumn<bool>("rootAnswers"); // whether / is a DAV resource
    QTest::addColumn<QString>("context"); // a path on the server, a URL, or empty: failure
    QTest::addColumn<int>("foundBy");
    QTest::addColumn<QStringList>("paths"); // the PROPFIND targets over http
    const char *const wk = "/.well-known/caldav";
    // The root would answer as well, but the path list ends at /dav/: once the redirect leads to a
    // service, "/" is not tried.
    QTest::newRow("301") << s("301 /dav/") << true << s("/dav/")
                         << int(DavServiceDiscoveryJob::WellKnownUri) << sl({wk, "/dav/"});
    QTest::newRow("302") << s("302 /dav/") << true << s("/dav/")
                         << int(DavServiceDiscoveryJob::WellKnownUri) << sl({wk, "/dav/"});
    // A chain of two redirects, the second one given by the handler for /hop/. The root does not
    // answer here, so only following both can succeed.
    QTest::newRow("307 then 308") << s("307 /hop/") << false << s("/dav/")
                                  << int(DavServiceDiscoveryJob::WellKnownUri)
                                  << sl({wk, "/hop/", "/dav/"});
    QTest::newRow("207 at the address itself")
        << s("207") << true << s(wk) << int(DavServiceDiscoveryJob::WellKnownUri) << sl({wk});
    // No password is given, so the job cannot get past the challenge. The request for a login is
    // enough to accept the address, without trying the root.
    QTest::newRow("401: a service that wants a login")
        << s("401") << true << s(wk) << int(DavServiceDiscoveryJob::WellKnownUri) << sl({wk});
    QTest::newRow("404: the root")
        << s("404") << true << s("/") << int(DavServiceDiscoveryJob::HostRoot) << sl({wk, "/"});
    // A success status alone does not make a DAV service: the answer to the PROPFIND has to be a
    // multistatus.
    QTest::newRow("200, a web page: the root")
        << s("200") << true << s("/") << int(DavServiceDiscoveryJob::HostRoot) << sl({wk, "/"});
    // The address redirects to itself but appears once in the expected list, so a target already
    // visited is not requested again.
    QTest::newRow("a loop: the root") << s("301 /.well-known/caldav") << true << s("/")
                                      << int(DavServiceDiscoveryJob::HostRoot) << sl({wk, "/"});
    // The handler sends /loop/ back to the start. Each address is asked once, then the loop counts
    // as a failure of .well-known and the root is next.
    QTest::newRow("a loop over two: the root")
        << s("301 /loop/") << true << s("/") << int(DavServiceDiscoveryJob::HostRoot)
        << sl({wk, "/loop/", "/"});
    QTest::newRow("404 and no root: not found")
        << s("404") << false << QString() << int(DavServiceDiscoveryJob::NotFound) << sl({wk, "/"});
    // It is the same server under another host name, so it records both requests, and the host
    // alone makes the result lie outside the domain.
    QTest::newRow("redirect to another host: a warning")
        << s("301 http://127.0.0.1:PORT/dav/") << true << s("http://127.0.0.1:PORT/dav/")
        << int(DavServiceDiscoveryJob::WellKnownUri) << sl({wk, "/dav/"});
}

void TestDavServiceDiscoveryJob::wellKnown()
{
    QFETCH(QString, answer);
    QFETCH(bool, rootAnswers);
    QFETCH(QString, context);
    QFETCH(int, foundBy);
    QFETCH(QStringList, paths);
    ScriptedServer server;
    QVERIFY(server.listen());
    const QByteArray port = QByteArray::number(server.port());
    answer.replace(QLatin1String("PORT"), QString::fromLatin1(port));
    context.replace(QLatin1String("PORT"), QString::fromLatin1(port));
    server.setHandler([answer, rootAnswers](const RecordedRequest &request) {
        const QByteArray path = request.path();
        // An answer such as "307 /hop/" splits into status and redirect target. One word alone is
        // a plain status, handled by the cases below.
        const QStringList words = answer.split(QLatin1Char(' '));
        if (path == "/.well-known/caldav") {
            const int status = words.first().toInt();
            if (words.size() > 1) {
                return ScriptedReply::redirect(status, words.at(1).toUtf8());
            }
            if (status == 207) {
                return ScriptedReply::multistatus(multistatusOf({responseOf(path, principal)}));
            }
            if (status == 401) {
                return ScriptedReply::basicChallenge("dav");
            }
            return ScriptedReply::withStatus(
                status, status == 200 ? "<html><body>Welcome</body></html>" : "");
        }
        if (path == "/hop/") {
            return ScriptedReply::redirect(308, "/dav/");
        }
        if (path == "/loop/") {
            return ScriptedReply::redirect(301, "/.well-known/caldav");
        }
        if (path == "/dav/" || (path == "/" && rootAnswers)) {
            return ScriptedReply::multistatus(multistatusOf({responseOf(path, principal)}));
        }
        return ScriptedReply::withStatus(404);
    });
    // DNS knows nothing of the domain, so the job guesses; https on this port fails.
    TableResolver resolver({});
    auto *job = new DavServiceDiscoveryJob(QStringLiteral("alice@localhost"), CalDav);
    job->setResolver(&resolver);
    job->setPlainHttpAllowed(true);
    job->setPort(server.port());
    const auto outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(propfindPaths(server), paths);
    QCOMPARE(int(job->foundBy()), foundBy);
    if (context.isEmpty()) {
        QCOMPARE(job->error(), int(ServiceNotFound));
        QVERIFY2(
            job->errorText().contains(QLatin1String("localhost")), qPrintable(job->errorText()));
        return;
    }
    QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
    // A path is completed to a URL with the user name, whose "@" is written %40 so as not to end
    // the user part early. A full URL from the table is taken as it is, without a user, because a
    // host outside the domain gets none.
    QUrl expected = context.startsWith(QLatin1Char('/'))
        ? QUrl(QStringLiteral("http://alice%40localhost@localhost:") + QString::fromLatin1(port)
            + context)
        : QUrl(context);
    QCOMPARE(job->contextUrl().url(), expected);
    const bool outside = expected.host() != QLatin1String("localhost");
    QCOMPARE(job->isOutsideDomain(), outside);
    if (outside) {
        QVERIFY(job->warningText().contains(QLatin1String("127.0.0.1")));
        QVERIFY(!server.lastRequest().hasHeader("Authorization"));
    } else {
        QVERIFY(job->warningText().isEmpty());
    }
    QVERIFY(!job->foundByText().isEmpty());
}

void TestDavServiceDiscoveryJob::credentials_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("user"); // given with setCredentials, with the password "pw"
    QTest::addColumn<QString>("expectedUser");
    QTest::addColumn<QString>("expectedPassword");
    // A mail address serves as the user name in full, domain included, while the password stays
    // empty.
    QTest::newRow("the address is the user name")
        << s("alice@localhost") << QString() << s("alice@localhost") << QString();
    QTest::newRow("given credentials win")
        << s("alice@localhost") << s("bob") << s("bob") << s("pw");
    // A bare host is a valid address too, but there is nothing in it from which to take a user
    // name.
    QTest::newRow("a host: no user name") << s("localhost") << QString() << QString() << QString();
    QTest::newRow("a host with given credentials")
        << s("localhost") << s("bob") << s("bob") << s("pw");
}

void TestDavServiceDiscoveryJob::credentials()
{
    QFETCH(QString, address);
    QFETCH(QString, user);
    QFETCH(QString, expectedUser);
    QFETCH(QString, expectedPassword);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(davAnswer);
    TableResolver resolver({});
    // CardDAV is used here, so this test also shows that the job asks the .well-known address of
    // its own protocol.
    auto *job = new DavServiceDiscoveryJob(address, CardDav);
    job->setResolver(&resolver);
    job->setPlainHttpAllowed(true);
    job->setPort(server.port());
    if (!user.isEmpty()) {
        job->setCredentials(user, QStringLiteral("pw"));
    }
    const auto outcome = runJob(job);
    QVERIFY2(job->error() == 0, qPrintable(job->errorText()));
    QCOMPARE(job->domain(), QStringLiteral("localhost"));
    QCOMPARE(job->contextUrl().protocol(), CardDav);
    QCOMPARE(job->contextUrl().url().path(), QStringLiteral("/wk/"));
    QCOMPARE(job->contextUrl().url().userName(), expectedUser);
    QCOMPARE(job->contextUrl().url().password(), expectedPassword);
    QCOMPARE(propfindPaths(server),
        QStringList({QStringLiteral("/.well-known/carddav"), QStringLiteral("/wk/")}));
    // The probes carry a login only where there is a password to send.
    QCOMPARE(server.lastRequest().hasHeader("Authorization"), !expectedPassword.isEmpty());
}

void TestDavServiceDiscoveryJob::givenUrl()
{
    TableResolver resolver({});
    // The host is a reserved example name that no server answers for. Success therefore means that
    // a full URL is accepted as given, with no probe; the credentials are only written into it.
    auto *job = new DavServiceDiscoveryJob(QStringLiteral("http://h.example:8008/dav/"), CalDav);
    job->setResolver(&resolver);
    job->setCredentials(QStringLiteral("bob"), QStringLiteral("pw"));
    const auto outcome = runJob(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(job->error(), 0);
    QCOMPARE(job->foundBy(), DavServiceDiscoveryJob::GivenUrl);
    QCOMPARE(job->contextUrl().url(), QUrl(QStringLiteral("http://bob:pw@h.example:8008/dav/")));
    QVERIFY(resolver.asked.isEmpty());
}

void TestDavServiceDiscoveryJob::invalidInput_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("protocol");
    // Among these are a missing user or host, a space, a path or query without a scheme, a foreign
    // scheme, a URL without a host, a label with hyphens at its ends, and a second "@" or a
    // password in the address.
    for (const char *text : {"", " ", "@localhost", "alice@", "alice@exa mple.com",
             "alice@host/path", "host/path", "host?x", "ftp://h.example/", "http://",
             "alice@-bad-.example", "alice@bob@", "user:pw@host.example"}) {
        QTest::addRow("\"%s\"", text) << QString::fromLatin1(text) << int(CalDav);
    }
    // The address is fine, the protocol is not; both kinds of bad input end in the same error.
    QTest::newRow("GroupDAV has no discovery") << "alice@localhost" << int(GroupDav);
}

void TestDavServiceDiscoveryJob::invalidInput()
{
    QFETCH(QString, address);
    QFETCH(int, protocol);
    TableResolver resolver({});
    auto *job = new DavServiceDiscoveryJob(address, Protocol(protocol));
    job->setResolver(&resolver);
    const auto outcome = runJobConnectingAfterStart(job);
    // Bad input is reported like any other outcome, by exactly one result, and before any DNS
    // question is put.
    QCOMPARE(outcome.results, 1);
    QCOMPARE(job->error(), int(InvalidServiceAddress));
    QVERIFY(!job->errorText().isEmpty());
    QVERIFY(resolver.asked.isEmpty());
}

void TestDavServiceDiscoveryJob::checkedNames_data()
{
    QTest::addColumn<QString>("name");
    // The name in the form to be used, or empty when it is refused.
    QTest::addColumn<QString>("checked");
    QTest::newRow("plain") << s("Dav.Example.COM") << s("dav.example.com");
    QTest::newRow("closing dot") << s("dav.example.com.") << s("dav.example.com");
    // Names outside ASCII are turned into their xn-- form, the one used in DNS.
    QTest::newRow("international")
        << QString::fromUtf8("bücher.example") << s("xn--bcher-kva.example");
    // As a host name the root is refused. Its special meaning as the target of an SRV record is a
    // separate matter, tested in serviceRecords().
    QTest::newRow("root") << s(".") << QString();
    QTest::newRow("empty label") << s("a..example") << QString();
    // DNS allows at most 63 bytes in a label, so this row and the next stand on either side of the
    // limit.
    QTest::newRow("label of 64") << QString(64, QLatin1Char('a')) + s(".example") << QString();
    QTest::newRow("label of 63") << QString(63, QLatin1Char('a')) + s(".example")
                                 << QString(63, QLatin1Char('a')) + s(".example");
    QTest::newRow("user info") << s("user@example.com") << QString();
    QTest::newRow("port") << s("example.com:80") << QString();
    QTest::newRow("slash") << s("example.com/x") << QString();
    // Underscores occur in service names such as _caldavs._tcp, but are not accepted in the name
    // of a host.
    QTest::newRow("underscore") << s("_dav.example.com") << QString();
    QTest::newRow("leading hyphen") << s("-a.example") << QString();
    QTest::newRow("control character") << s("a\n.example") << QString();
}

void TestDavServiceDiscoveryJob::checkedNames()
{
    QFETCH(QString, name);
    QFETCH(QString, checked);
    QCOMPARE(checkedHostName(name), checked);
}

void TestDavServiceDiscoveryJob::contextPaths_data()
{
    QTest::addColumn<QList<QByteArray>>("texts");
    QTest::addColumn<QString>("path");
    // Reading the path and judging it are two steps: contextPathFromTexts() also returns unsafe
    // paths unchanged, so a caller must ask isSafeContextPath() before using one.
    QTest::addColumn<bool>("safe");
    using Texts = QList<QByteArray>;
    QTest::newRow("path") << Texts {"path=/dav/"} << "/dav/" << true;
    QTest::newRow("after another key") << Texts {"txtvers=1", "path=/a/b"} << "/a/b" << true;
    QTest::newRow("key in capitals") << Texts {"Path=/x/"} << "/x/" << true;
    // Escapes are left as they are, neither decoded nor encoded again: %7E stays %7E.
    QTest::newRow("escapes") << Texts {"path=/%7Ealice/"} << "/%7Ealice/" << true;
    QTest::newRow("first path wins") << Texts {"path=/a/", "path=/b/"} << "/a/" << true;
    // No path at all is returned as an empty string, and that does not count as safe either.
    QTest::newRow("none") << Texts {"txtvers=1"} << QString() << false;
    QTest::newRow("dot segment") << Texts {"path=/a/./b"} << "/a/./b" << false;
    QTest::newRow("encoded slash") << Texts {"path=/a%2fb"} << "/a%2fb" << false;
    // Decoded, %0d%0a is a line break, which could start a new header line if it reached a
    // request.
    QTest::newRow("encoded control") << Texts {"path=/a%0d%0aX: y"} << "/a%0d%0aX: y" << false;
    // The bytes are read as UTF-8, so the text comes back intact, but a path with characters
    // outside ASCII is still refused.
    QTest::newRow("non-ASCII") << Texts {QByteArray("path=/b\xc3\xbc/")}
                               << QString::fromUtf8("/b\xc3\xbc/") << false;
}

void TestDavServiceDiscoveryJob::contextPaths()
{
    QFETCH(QList<QByteArray>, texts);
    QFETCH(QString, path);
    QFETCH(bool, safe);
    QCOMPARE(contextPathFromTexts(texts), path);
    QCOMPARE(isSafeContextPath(path), safe);
}

void TestDavServiceDiscoveryJob::recordOrder_data()
{
    QTest::addColumn<QVector<int>>("weights"); // one priority
    QTest::addColumn<QVector<double>>("firstShare"); // how often each comes first
    // The expected share is the weight over the sum of weights: 3 / (3 + 1) = 0.75 and 1 / 4 =
    // 0.25.
    QTest::newRow("3 to 1") << QVector<int> {3, 1} << QVector<double> {0.75, 0.25};
    QTest::newRow("1 to 1 to 2") << QVector<int> {1, 1, 2} << QVector<double> {0.25, 0.25, 0.5};
    // A weight of 0 leaves a small chance. With the tolerance of 0.04 used below, any share under
    // 0.05 passes for the first record.
    QTest::newRow("0 beside 100") << QVector<int> {0, 100} << QVector<double> {0.01, 0.99};
    // With no weight to draw by, the records keep their order (RFC 2782).
    QTest::newRow("all 0") << QVector<int> {0, 0} << QVector<double> {1.0, 0.0};
}

void TestDavServiceDiscoveryJob::recordOrder()
{
    QFETCH(QVector<int>, weights);
    QFETCH(QVector<double>, firstShare);
    QVector<DavServiceRecord> records;
    for (int i = 0; i < weights.size(); ++i) {
        // The number in the name is the index into weights, which the count below reads back. All
        // of these share priority 5.
        records.append({QStringLiteral("t%1.example").arg(i), 443, 5, weights.at(i)});
    }
    // A lower priority number always goes before, whatever the weights; "." is left out.
    records.append({QStringLiteral("first.example"), 443, 1, 0});
    // Its priority 0 would put it in front of everything if it were kept, so the check for
    // first.example would notice.
    records.append({QStringLiteral("."), 0, 0, 0});
    records.append({QStringLiteral("last.example"), 443, 9, 65535});
    // A fixed seed gives the same draws on every run, so the shares do not vary from one run to
    // the next.
    QRandomGenerator random(20261226);
    QVector<int> first(weights.size());
    const int draws = 4000;
    for (int draw = 0; draw < draws; ++draw) {
        const QVector<DavServiceRecord> ordered = orderedServiceRecords(records, &random);
        // For two weights, five records go in and four come out: the two weighted ones, first and
        // last, without ".".
        QCOMPARE(ordered.size(), weights.size() + 2);
        QCOMPARE(ordered.first().target, QStringLiteral("first.example"));
        QCOMPARE(ordered.last().target, QStringLiteral("last.example"));
        // Position 0 is always first.example, so position 1 holds the winner among the weighted
        // records. The digit after the "t" is its index, "t1.example" counting for 1; this reads
        // one digit, enough for up to ten weights.
        ++first[ordered.at(1).target.mid(1, 1).toInt()];
    }
    for (int i = 0; i < weights.size(); ++i) {
        const double share = double(first.at(i)) / draws;
        // Over 4000 draws a share of 0.5 has a standard deviation of about 0.008, so 0.04 leaves
        // room for chance while still telling 0.75 from 0.5.
        QVERIFY2(qAbs(share - firstShare.at(i)) < 0.04,
            qPrintable(QStringLiteral("record %1 first in %2 of the draws").arg(i).arg(share)));
    }
}

void TestDavServiceDiscoveryJob::localNamesNeverAsked()
{
    // The system's DNS is not asked about localhost names: the answer comes at once, empty.
    DavServiceResolver resolver;
    QList<QVector<DavServiceRecord>> answers;
    connect(&resolver, &DavServiceResolver::servicesFound,
        [&answers](const QString &, const QVector<DavServiceRecord> &records) {
            answers.append(records);
        });
    // The rule covers names that end in localhost, not just localhost itself: here there are a
    // service prefix and a further label before it.
    resolver.lookUpServices(QStringLiteral("_caldavs._tcp.ossel.localhost"));
    QVERIFY(answers.isEmpty()); // never before the call returns
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 1000);
    QVERIFY(answers.first().isEmpty());
}

void TestDavServiceDiscoveryJob::resolverGone()
{
    // A resolver deleted while it owes an answer must not leave the job waiting for ever.
    auto resolver = std::make_unique<TableResolver>(QStringList());
    // The answer stays inside the resolver, so destroying the resolver also destroys the only
    // thing that could have answered.
    resolver->hold = true;
    auto *job = new DavServiceDiscoveryJob(QStringLiteral("alice@localhost"), CalDav);
    // The job has to outlive its result, as its error is read afterwards; the unique_ptr deletes
    // it in place of the job itself.
    job->setAutoDelete(false);
    std::unique_ptr<DavServiceDiscoveryJob> owned(job);
    job->setResolver(resolver.get());
    // After losing the resolver the job may go on to guess addresses. Those must fail too, so that
    // the expected end is ServiceNotFound.
    job->setPort(deadPort());
    int results = 0;
    connect(job, &Errand::result, job, [&results] { ++results; });
    job->start();
    // The resolver may only go once the question has been put; deleted earlier, it would not owe
    // an answer.
    QTRY_VERIFY(!resolver->asked.isEmpty());
    resolver.reset();
    QTRY_COMPARE_WITH_TIMEOUT(results, 1, 10000);
    QCOMPARE(job->error(), int(ServiceNotFound));
}

void TestDavServiceDiscoveryJob::killed_data()
{
    QTest::addColumn<bool>("duringDns"); // else while a probe waits for its answer
    QTest::newRow("waiting for DNS") << true;
    QTest::newRow("waiting for a probe") << false;
}

void TestDavServiceDiscoveryJob::killed()
{
    QFETCH(bool, duringDns);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) {
        ScriptedReply reply;
        // The request is recorded but gets no reply, which keeps the probe open until the job is
        // killed.
        reply.mode = ScriptedReply::Mode::NeverAnswer;
        return reply;
    });
    const QString service = QStringLiteral("_caldavs._tcp.localhost");
    // The held-back answer names a target, so a job that still listened after its death would go
    // on to the TXT question, and the count of questions would show it. In the other case DNS is
    // empty and the job moves on to probing.
    TableResolver resolver(
        duringDns ? QStringList {service + s(" SRV 0 0 1 localhost")} : QStringList());
    resolver.hold = duringDns;
    auto *job = new DavServiceDiscoveryJob(QStringLiteral("alice@localhost"), CalDav);
    job->setAutoDelete(false);
    std::unique_ptr<DavServiceDiscoveryJob> owned(job);
    job->setResolver(&resolver);
    job->setPlainHttpAllowed(true);
    job->setPort(server.port());
    int results = 0;
    connect(job, &Errand::result, job, [&results] { ++results; });
    job->start();
    if (duringDns) {
        QTRY_VERIFY(!resolver.asked.isEmpty());
    } else {
        // Killing before the probe has arrived would test another moment, so the test waits until
        // the server has it.
        QVERIFY(server.waitForRequests(1, 10000));
    }
    QVERIFY(job->kill());
    // A late DNS answer starts nothing: no lookup, no request.
    resolver.release();
    // Gives the event loop time to deliver whatever the late answer might have set off, before the
    // counts are compared.
    QTest::qWait(300);
    // Killing reports a result as well, exactly one, and the late answer adds no second.
    QCOMPARE(results, 1);
    QCOMPARE(job->error(), int(Errand::KilledJobError));
    // While waiting for DNS only the first SRV question is out. While probing, both SRV questions,
    // TLS and plain, have been answered with nothing, and no TXT question followed.
    QCOMPARE(resolver.asked.size(), duringDns ? 1 : 2);
    QCOMPARE(server.requests().size(), duringDns ? 0 : 1);
}

// Runs the tests with an event loop but no display. The moc file is included after it because the
// test class, with its Q_OBJECT, is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestDavServiceDiscoveryJob)
#include "tst_davservicediscoveryjob.moc"
