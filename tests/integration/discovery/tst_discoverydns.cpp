#include "davcollectionsfetchjob.h"
#include "davservicediscoveryjob.h"
#include "davserviceresolver.h"
#include "serverenv.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QUdpSocket>

#include <cstdio>
#include <memory>
#include <unistd.h>

using namespace Ossel;

/**
 * Service discovery through a real DNS server: dnsmasq on a loopback address of its own, port
 * 53, serving SRV and TXT records of the domain ossel.localhost that name a real Radicale
 * (tests/integration/servers/radicale.sh, through run_interop.sh), then the collections fetch
 * from the URL found. The system's resolver is neither changed nor asked.
 */
namespace {

const QString domain = QStringLiteral("ossel.localhost");

QString dnsmasqPath()
{
    return QStandardPaths::findExecutable(QStringLiteral("dnsmasq"),
        {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/bin")});
}

/** A loopback address whose port 53 nobody holds, or a null address. */
QHostAddress freeLoopbackAddress()
{
    const quint32 start = QRandomGenerator::global()->bounded(2, 250);
    for (quint32 i = 0; i < 248; ++i) {
        const QHostAddress address((127u << 24) | (2 + (start + i) % 248));
        QUdpSocket probe;
        if (probe.bind(address, 53)) {
            return address;
        }
    }
    return QHostAddress();
}

template<typename Job>
std::unique_ptr<Job> runToEnd(Job *job)
{
    std::unique_ptr<Job> owned(job);
    job->setAutoDelete(false);
    job->exec();
    return owned;
}

} // namespace

class TestDiscoveryDns : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void discoverThenFetch_data();
    void discoverThenFetch();
    void noTlsServiceWithoutPlainHttp();

private:
    Interop::ServerEnv env;
    QTemporaryDir dir;
    QProcess dnsmasq;
    QHostAddress nameserver;
    QByteArray resolvConfBefore;
};

void TestDiscoveryDns::initTestCase()
{
    const QString envFile = qEnvironmentVariable("OSSEL_IT_SERVER_ENV");
    QVERIFY2(!envFile.isEmpty(), "OSSEL_IT_SERVER_ENV is not set (run through run_interop.sh)");
    const QString problem = env.load(envFile);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY(dir.isValid());
    QFile resolvConf(QStringLiteral("/etc/resolv.conf"));
    if (resolvConf.open(QIODevice::ReadOnly)) {
        resolvConfBefore = resolvConf.readAll();
    }

    nameserver = freeLoopbackAddress();
    QVERIFY2(!nameserver.isNull(), "no loopback address with a free port 53");
    const QString port = env.value(QStringLiteral("X_PORT"));
    const QString user = env.value(QStringLiteral("DAV_USER"));
    const QString target = QStringLiteral("dav.") + domain;
    const QStringList arguments {
        QStringLiteral("--keep-in-foreground"),
        QStringLiteral("--conf-file=/dev/null"), // neither /etc/dnsmasq.conf nor its folder
        QStringLiteral("--no-resolv"),
        QStringLiteral("--no-hosts"),
        QStringLiteral("--no-poll"),
        QStringLiteral("--bind-interfaces"),
        QStringLiteral("--listen-address=") + nameserver.toString(),
        QStringLiteral("--port=53"),
        QStringLiteral("--pid-file="),
        QStringLiteral("--user=root"),
        QStringLiteral("--local=/") + domain + QLatin1Char('/'),
        QStringLiteral("--log-queries"),
        QStringLiteral("--log-facility=") + dir.filePath(QStringLiteral("dnsmasq.log")),
        // No CalDAV over TLS here; plain CalDAV with the principal's path in TXT.
        QStringLiteral("--srv-host=_caldavs._tcp.") + domain,
        QStringLiteral("--srv-host=_caldav._tcp.%1,%2,%3,10,0").arg(domain, target, port),
        QStringLiteral("--txt-record=_caldav._tcp.%1,txtvers=1,path=/%2/").arg(domain, user),
        // CardDAV: a dead target first, then Radicale without a TXT path.
        QStringLiteral("--srv-host=_carddav._tcp.%1,%2,1,5,0").arg(domain, target),
        QStringLiteral("--srv-host=_carddav._tcp.%1,%2,%3,20,0").arg(domain, target, port),
    };
    dnsmasq.setProcessChannelMode(QProcess::ForwardedChannels);
    // Under timeout, so that a test that dies leaves no DNS server behind for long; timeout
    // hands the terminate on.
    const QString timeout = QStandardPaths::findExecutable(QStringLiteral("timeout"));
    if (timeout.isEmpty()) {
        dnsmasq.start(dnsmasqPath(), arguments);
    } else {
        dnsmasq.start(timeout, QStringList {QStringLiteral("120"), dnsmasqPath()} + arguments);
    }
    QVERIFY2(dnsmasq.waitForStarted(5000), qPrintable(dnsmasq.errorString()));

    // Ready once it answers; bounded, as every wait here.
    DavServiceResolver resolver;
    resolver.setNameserver(nameserver);
    QElapsedTimer timer;
    timer.start();
    bool answered = false;
    while (!answered && timer.elapsed() < 10000 && dnsmasq.state() == QProcess::Running) {
        QList<QByteArray> texts;
        bool done = false;
        QObject context;
        connect(&resolver, &DavServiceResolver::textsFound, &context,
            [&](const QString &, const QList<QByteArray> &found) {
                texts = found;
                done = true;
            });
        resolver.lookUpTexts(QStringLiteral("_caldav._tcp.") + domain);
        QTRY_VERIFY_WITH_TIMEOUT(done, 12000);
        answered = !texts.isEmpty();
        if (!answered) {
            QTest::qWait(100);
        }
    }
    QVERIFY2(answered, "dnsmasq did not answer");
}

void TestDiscoveryDns::cleanupTestCase()
{
    if (dnsmasq.state() != QProcess::NotRunning) {
        dnsmasq.terminate();
        if (!dnsmasq.waitForFinished(3000)) {
            dnsmasq.kill();
            dnsmasq.waitForFinished(3000);
        }
    }
    // The system's resolver is as it was.
    QFile resolvConf(QStringLiteral("/etc/resolv.conf"));
    if (resolvConf.open(QIODevice::ReadOnly)) {
        QCOMPARE(resolvConf.readAll(), resolvConfBefore);
    }
    QFile log(dir.filePath(QStringLiteral("dnsmasq.log")));
    if (QTest::currentTestFailed() && log.open(QIODevice::ReadOnly)) {
        qWarning().noquote() << log.readAll();
    }
}

void TestDiscoveryDns::discoverThenFetch_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("contextPath");
    QTest::addColumn<QString>("collectionKey"); // the server.env key of the collection found
    QTest::addColumn<QString>("foundBy"); // a part of foundByText()
    QTest::newRow("CalDAV: SRV and TXT")
        << int(CalDav) << QStringLiteral("/USER/") << QStringLiteral("CALENDAR_URL")
        << QStringLiteral("TXT record");
    // Radicale sends its .well-known addresses to its root.
    QTest::newRow("CardDAV: the second target, .well-known")
        << int(CardDav) << QStringLiteral("/") << QStringLiteral("ADDRESSBOOK_URL")
        << QStringLiteral(".well-known");
}

void TestDiscoveryDns::discoverThenFetch()
{
    QFETCH(int, protocol);
    QFETCH(QString, contextPath);
    QFETCH(QString, collectionKey);
    QFETCH(QString, foundBy);
    const QString user = env.value(QStringLiteral("DAV_USER"));
    DavServiceResolver resolver;
    resolver.setNameserver(nameserver);
    auto *discovery
        = new DavServiceDiscoveryJob(user + QLatin1Char('@') + domain, Protocol(protocol));
    discovery->setResolver(&resolver);
    discovery->setPlainHttpAllowed(true);
    discovery->setCredentials(user, env.value(QStringLiteral("DAV_PASSWORD")));
    const auto found = runToEnd(discovery);
    QVERIFY2(found->error() == 0, qPrintable(found->errorText()));
    QCOMPARE(found->foundBy(), DavServiceDiscoveryJob::ServiceRecord);
    QVERIFY2(found->foundByText().contains(foundBy), qPrintable(found->foundByText()));
    QVERIFY(!found->isOutsideDomain());
    const QUrl context = found->contextUrl().url();
    QCOMPARE(context.host(), QStringLiteral("dav.") + domain);
    QCOMPARE(QString::number(context.port()), env.value(QStringLiteral("X_PORT")));
    QCOMPARE(context.path(), QString(contextPath).replace(QLatin1String("USER"), user));
    QCOMPARE(context.userName(), user);

    const auto fetch = runToEnd(new DavCollectionsFetchJob(found->contextUrl()));
    QVERIFY2(fetch->error() == 0, qPrintable(fetch->errorText()));
    QStringList paths;
    const auto collections = fetch->collections();
    for (const DavCollection &collection : collections) {
        paths.append(collection.url().url().path());
    }
    QVERIFY2(
        paths.contains(env.url(collectionKey).path()), qPrintable(paths.join(QLatin1Char(' '))));
}

void TestDiscoveryDns::noTlsServiceWithoutPlainHttp()
{
    // "_caldavs" says "." and plain http is not allowed: the job guesses nothing.
    DavServiceResolver resolver;
    resolver.setNameserver(nameserver);
    auto *discovery = new DavServiceDiscoveryJob(QStringLiteral("alice@") + domain, CalDav);
    discovery->setResolver(&resolver);
    const auto found = runToEnd(discovery);
    QCOMPARE(found->error(), int(ServiceNotOffered));
    QVERIFY(found->contextUrl().url().isEmpty());
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Skipped (77) where the DNS server cannot run: not installed, or port 53 not ours to bind.
    if (dnsmasqPath().isEmpty()) {
        std::puts("SKIP: dnsmasq is not installed (Debian package dnsmasq-base)");
        return 77;
    }
    if (::geteuid() != 0) {
        std::puts("SKIP: binding port 53 of a loopback address needs root");
        return 77;
    }
    TestDiscoveryDns test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_discoverydns.moc"
