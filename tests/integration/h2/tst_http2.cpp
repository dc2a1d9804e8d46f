// The jobs and the transport over HTTP/2, run by tests/integration/run_interop.sh with
// servers/h2front.sh: through nghttpx in front of a throw-away Radicale, where nghttpx's access
// log tells which protocol each request came in, and against h2flood.py, a server of our own
// whose answers never finish their header block.
#include "davitemcreatejob.h"
#include "davitemmodifyjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "davjob.h"
#include "error.h"
#include "etagcache.h"
#include "interopsupport.h"
#include "serverenv.h"
#include "sluice.h"
#include "storedtransferjob.h"
#include "transportsettings.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QTest>
#include <QUuid>
#include <QVector>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <sys/prctl.h>

using namespace Ossel;
using namespace Interop;

namespace {

// One request as nghttpx's access log records it: "ALPN PROTOCOL STATUS METHOD PATH".
struct LoggedRequest
{
    // The order of these members matters: loggedSinceCaseBegan() fills them by position from the
    // words of a log line.
    QByteArray alpn;
    QByteArray version;
    // Stays 0 for a line that could not be split into its five words.
    int status = 0;
    QByteArray method;
    QByteArray path;
};

// Puts the whole log excerpt into one line for a failure message, so that a failed check shows
// what was requested instead.
QString shownRequests(const QVector<LoggedRequest> &requests)
{
    QStringList lines;
    for (const LoggedRequest &request : requests) {
        lines.append(QString::fromLatin1(request.alpn + ' ' + request.version + ' '
            + QByteArray::number(request.status) + ' ' + request.method + ' ' + request.path));
    }
    return lines.isEmpty() ? QStringLiteral("(none)") : lines.join(QStringLiteral("; "));
}

// A field of a process's status in KiB ("VmRSS" now, "VmHWM" the peak); -1 when unknown.
qint64 memoryKiB(const QByteArray &field, const QString &path = QStringLiteral("/proc/self/status"))
{
    QFile status(path);
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        // The colon makes the name match as a whole, so a field whose name merely begins the same
        // way is not taken for it.
        if (line.startsWith(field + ':')) {
            // From "VmHWM:     5120 kB" this cuts the name and colon, trims to "5120 kB" and takes
            // the word before the blank: 5120.
            return line.mid(field.size() + 1).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

// Lets VmHWM start again from the present resident size; false where the kernel refuses.
bool resetPeakMemory()
{
    QFile clearRefs(QStringLiteral("/proc/self/clear_refs"));
    return clearRefs.open(QIODevice::WriteOnly) && clearRefs.write("5") == 1;
}

// Asks for a single small property. The answer's body does not matter here, since the flood server
// never gets past the headers.
const QString propfindBody = QStringLiteral(
    "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop><resourcetype/>"
    "</prop></propfind>");

// What a flooded request may cost: a transport that keeps the flood needs far more within
// a second.
constexpr qint64 floodMemoryLimitKiB = 100 * 1024;
// Held against the time the client measures around its own request. A result after 12 s fails on
// this limit, while a client still silent after floodWaitMs is killed and fails for not having
// ended.
constexpr qint64 floodDeadlineMs = 10 * 1000;
// Well past the deadline, so that a late end is told apart from none.
constexpr qint64 floodWaitMs = 20 * 1000;

} // namespace

// The cases share one server environment and one flood server, both set up in initTestCase(). The
// cases through nghttpx run ordinary jobs and then read the access log from where it stood when
// the case began; the flood cases start this program again as a client and watch it from outside.
class TestHttp2 : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanupTestCase();

    void listAndMultiget_data();
    void listAndMultiget();
    void staleEtag_data();
    void staleEtag();
    void login_data();
    void login();

    void headerFlood_data();
    void headerFlood();

private:
    DavUrl dav(const QUrl &url, Protocol protocol, const QString &password = QString()) const;
    QUrl collectionOf(Protocol protocol) const;
    void create(Protocol protocol, const QString &text, DavItem *created);
    QVector<LoggedRequest> loggedSinceCaseBegan() const;
    // Waits until the access log holds, since the case began, a request of each (method, status)
    // pair (an empty method stands for any), and checks that every request since went over h2.
    void expectOverHttp2(const QVector<QPair<QByteArray, int>> &expected);

    ServerEnv env;
    QString accessLog;
    // Size of the access log in bytes when the current case began; what lies before it belongs to
    // earlier cases.
    qint64 logOffset = 0;
    QProcess flood;
    // Grows over the whole run and is never cleared. A case remembers its size at the start and
    // looks only at what came after.
    QByteArray floodOutput;
    // Port by flood mode, taken from the lines the server prints while starting.
    QHash<QByteArray, int> floodPorts;
};

void TestHttp2::initTestCase()
{
    // A skip in initTestCase() skips all cases, so a plain run without the servers does not count
    // as a failure.
    const QString path = qEnvironmentVariable("OSSEL_IT_SERVER_ENV");
    if (path.isEmpty()) {
        QSKIP("OSSEL_IT_SERVER_ENV is not set: run this through tests/integration/run_interop.sh "
              "h2front");
    }
    const QString problem = env.load(path);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // HTTP/2 is negotiated by ALPN, which is part of the TLS handshake, so a plain http front end
    // could not show what these cases check.
    QCOMPARE(env.url(QStringLiteral("ROOT_URL")).scheme(), QStringLiteral("https"));
    accessLog = env.value(QStringLiteral("X_ACCESS_LOG"));
    QVERIFY2(QFileInfo::exists(accessLog), "server.env names no access log (X_ACCESS_LOG)");
    QVERIFY2(env.has(QStringLiteral("X_CA_FILE")), "server.env names no CA file (X_CA_FILE)");
    qInfo("%s %s behind %s at %s", qPrintable(env.value(QStringLiteral("SERVER_NAME"))),
        qPrintable(env.value(QStringLiteral("SERVER_VERSION"))),
        qPrintable(env.value(QStringLiteral("X_FRONT_END"))),
        qPrintable(env.value(QStringLiteral("ROOT_URL"))));

    // The jobs below are given no settings of their own, so the extra CA has to be in the defaults
    // before the first job is made.
    Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
    settings.extraCaCertificatesFile = env.value(QStringLiteral("X_CA_FILE"));
    Sluice::TransportSettings::setDefaults(settings);

    // The flood server presents the front end's certificate, so the one CA covers both.
    const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3"))
        ? QStringLiteral("/usr/bin/python3")
        : QStringLiteral("python3");
    // Errors of the script go straight to the test's own error output, which leaves standard
    // output to the lines parsed below.
    flood.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    flood.start(python,
        {QStringLiteral(OSSEL_H2FLOOD_SCRIPT), QStringLiteral("--cert"),
            env.value(QStringLiteral("X_TLS_CERT_FILE")), QStringLiteral("--key"),
            env.value(QStringLiteral("X_TLS_KEY_FILE")), QStringLiteral("--lifetime"),
            QStringLiteral("900"), QStringLiteral("--watch-stdin")});
    QVERIFY2(flood.waitForStarted(10000), qPrintable(flood.errorString()));
    QElapsedTimer clock;
    clock.start();
    // Output can arrive in pieces, so it is gathered until the ready line is complete. The loop
    // also ends after about 15 s or when the script exits early, and the check after it tells
    // these ends apart from success.
    while (!floodOutput.contains("ready\n") && clock.elapsed() < 15000
        && flood.state() == QProcess::Running) {
        flood.waitForReadyRead(1000);
        floodOutput += flood.readAllStandardOutput();
    }
    QVERIFY2(floodOutput.contains("ready\n"),
        qPrintable(
            QStringLiteral("h2flood.py did not get ready: ") + QString::fromUtf8(floodOutput)));
    const QList<QByteArray> lines = floodOutput.split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> words = line.split(' ');
        // A line such as "listening fields 4433" maps the mode "fields" to port 4433; lines of any
        // other form are passed over.
        if (words.size() == 3 && words[0] == "listening") {
            floodPorts.insert(words[1], words[2].toInt());
        }
    }
    // Connected only now, because the loop above read the output itself. From here on output is
    // collected only while an event loop runs, which is why headerFlood() waits a little before it
    // looks at floodOutput.
    connect(&flood, &QProcess::readyReadStandardOutput, this,
        [this] { floodOutput += flood.readAllStandardOutput(); });
}

void TestHttp2::init()
{
    // Runs before each data row, so every row sees just its own requests. A new QFileInfo is used
    // each time, as one that is kept would go on giving a cached size.
    logOffset = QFileInfo(accessLog).size();
}

void TestHttp2::cleanupTestCase()
{
    // There is nothing to stop when the set-up was skipped before the start or the script has
    // ended already.
    if (flood.state() != QProcess::NotRunning) {
        // Asks politely first and kills only after 5 s. The second wait reaps the process before
        // the QProcess member is destroyed.
        flood.terminate();
        if (!flood.waitForFinished(5000)) {
            flood.kill();
            flood.waitForFinished(5000);
        }
    }
}

DavUrl TestHttp2::dav(const QUrl &url, Protocol protocol, const QString &password) const
{
    QUrl withCredentials = url;
    withCredentials.setUserName(env.value(QStringLiteral("DAV_USER")));
    // Tests for null, not for empty: leaving the argument out takes the password of the
    // environment, while an empty but non-null string would be used as given.
    withCredentials.setPassword(
        password.isNull() ? env.value(QStringLiteral("DAV_PASSWORD")) : password);
    return DavUrl(withCredentials, protocol);
}

QUrl TestHttp2::collectionOf(Protocol protocol) const
{
    return env.url(
        protocol == CardDav ? QStringLiteral("ADDRESSBOOK_URL") : QStringLiteral("CALENDAR_URL"));
}

// The checks in here only return from this function, so callers wrap it in CHECKED to end the case
// as well. The item is written to created only once the job has succeeded.
void TestHttp2::create(Protocol protocol, const QString &text, DavItem *created)
{
    // Eight hex digits of a fresh UUID keep the items of different cases and runs apart in the
    // same collection.
    const QString uid
        = QStringLiteral("ossel-h2-") + QUuid::createUuid().toString(QUuid::WithoutBraces).left(8);
    QUrl url = collectionOf(protocol);
    // The name is appended directly, so the collection's path must end with a slash.
    url.setPath(
        url.path() + uid + (protocol == CardDav ? QStringLiteral(".vcf") : QStringLiteral(".ics")));
    // The text ends up in the card's name and note, or in the event's summary, where the cases
    // look for it or replace it. The event falls on 11 January 2027.
    const QByteArray payload = protocol == CardDav
        ? cardPayload(uid, text, {"NOTE:" + text.toUtf8()})
        : eventPayload(uid, text, QStringLiteral("11"));
    const QString type
        = protocol == CardDav ? QStringLiteral("text/vcard") : QStringLiteral("text/calendar");
    const auto job = finished(new DavItemCreateJob(DavItem(dav(url, protocol), type, payload, {})));
    QVERIFY2(job, "the create job did not finish");
    QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
    *created = job->item();
    // The cases compare later answers with this etag, which an empty one would make meaningless.
    QVERIFY2(!created->etag().isEmpty(), "the read-back gave no etag");
}

QVector<LoggedRequest> TestHttp2::loggedSinceCaseBegan() const
{
    QVector<LoggedRequest> requests;
    QFile log(accessLog);
    // An unreadable log gives an empty list, which expectOverHttp2() then reports as the expected
    // request missing.
    if (!log.open(QIODevice::ReadOnly) || !log.seek(logOffset)) {
        return requests;
    }
    const QList<QByteArray> lines = log.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> words = line.split(' ');
        // "h2 HTTP/2 207 REPORT /alice/calendar/" gives five words and so one request with status
        // 207.
        if (words.size() == 5) {
            requests.append({words[0], words[1], words[2].toInt(), words[3], words[4]});
        } else if (!line.isEmpty()) {
            // A line of another form is kept whole in the first member instead of being dropped.
            // Its version stays empty, so the protocol check fails and the message shows the line.
            requests.append({line, {}, 0, {}, {}});
        }
    }
    return requests;
}

void TestHttp2::expectOverHttp2(const QVector<QPair<QByteArray, int>> &expected)
{
    const auto seen = [](const QVector<LoggedRequest> &requests,
                          const QPair<QByteArray, int> &want) {
        return std::any_of(requests.begin(), requests.end(), [&want](const LoggedRequest &request) {
            return request.status == want.second
                && (want.first.isEmpty() || request.method == want.first);
        });
    };
    // nghttpx writes a line once the stream has closed, which can be just after the client's end.
    QVector<LoggedRequest> requests;
    QElapsedTimer clock;
    clock.start();
    // Captures requests by reference, so each call judges the list as last read.
    const auto complete = [&] {
        return std::all_of(expected.begin(), expected.end(),
            [&](const QPair<QByteArray, int> &want) { return seen(requests, want); });
    };
    requests = loggedSinceCaseBegan();
    // Reads the log again every 50 ms for up to 3 s. Running out of time is no failure yet; the
    // loop below finds out which request is missing and names it.
    while (!complete() && clock.elapsed() < 3000) {
        QTest::qWait(50);
        requests = loggedSinceCaseBegan();
    }
    for (const auto &want : expected) {
        QVERIFY2(seen(requests, want),
            qPrintable(QStringLiteral("no %1 answered %2 in the access log; it has: %3")
                           .arg(want.first.isEmpty() ? QStringLiteral("request")
                                                     : QString::fromLatin1(want.first))
                           .arg(want.second)
                           .arg(shownRequests(requests))));
    }
    // Covers every request of the case, not only the expected ones, such as a login challenge or a
    // read-back. As the expected ones were found first, the check cannot pass on an empty log when
    // any were asked for.
    for (const LoggedRequest &request : qAsConst(requests)) {
        // The protocol agreed in the handshake and the one the request was served with are logged
        // separately, and both have to match.
        QVERIFY2(request.alpn == "h2" && request.version == "HTTP/2",
            qPrintable(QStringLiteral("a request went over another protocol than HTTP/2: ")
                + shownRequests({request})));
    }
}

// --- through nghttpx

void TestHttp2::listAndMultiget_data()
{
    QTest::addColumn<Protocol>("protocol");
    QTest::newRow("caldav") << CalDav;
    QTest::newRow("carddav") << CardDav;
}

// Puts two items, then finds them again in two ways: by listing the collection, which must give
// the etags the create jobs reported, and by fetching both with one job, which must also give
// their data.
void TestHttp2::listAndMultiget()
{
    QFETCH(Protocol, protocol);
    DavItem first;
    DavItem second;
    CHECKED(create(protocol, QStringLiteral("First over h2"), &first));
    CHECKED(create(protocol, QStringLiteral("Second over h2"), &second));

    // A new, empty cache, so that no etag remembered by another job can influence the listing.
    auto *list
        = new DavItemsListJob(dav(collectionOf(protocol), protocol), std::make_shared<EtagCache>());
    const auto listed = finished(list);
    QVERIFY2(listed, "the listing did not finish");
    QVERIFY2(!listed->error(), qPrintable(outcomeOf(*listed)));
    QHash<QString, QString> etags;
    const DavItem::List items = listed->items();
    for (const DavItem &item : items) {
        etags.insert(item.url().toDisplayString(), item.etag());
    }
    for (const DavItem &item : {first, second}) {
        // The collection may hold items of other cases, so the listing is only asked to contain
        // these two, not to have a certain length.
        QVERIFY2(etags.contains(item.url().toDisplayString()),
            qPrintable(QStringLiteral("the listing lacks ") + item.url().toDisplayString()));
        QCOMPARE(etags.value(item.url().toDisplayString()), item.etag());
    }

    const auto multiget = finished(new DavItemsFetchJob(dav(collectionOf(protocol), protocol),
        {first.url().toDisplayString(), second.url().toDisplayString()}));
    QVERIFY2(multiget, "the multiget did not finish");
    QVERIFY2(!multiget->error(), qPrintable(outcomeOf(*multiget)));
    // Here the count is exact, because the job was given exactly two addresses.
    QCOMPARE(multiget->items().size(), 2);
    for (const DavItem &item : {first, second}) {
        const DavItem got = multiget->item(item.url().toDisplayString());
        QCOMPARE(got.etag(), item.etag());
        // Both texts contain these words, so this shows that each item came with its data.
        QVERIFY2(got.data().contains("over h2"), got.data().constData());
    }
    // The 201 comes from the PUTs in create(), the 207 from a REPORT of the jobs above.
    CHECKED(expectOverHttp2({{"PUT", 201}, {"REPORT", 207}}));
}

void TestHttp2::staleEtag_data()
{
    listAndMultiget_data();
}

// Makes two changes from the same original. The first succeeds and gives the item a new etag, so
// the second, which still holds the old etag, has to be refused and must hand back the version now
// on the server.
void TestHttp2::staleEtag()
{
    QFETCH(Protocol, protocol);
    DavItem original;
    CHECKED(create(protocol, QStringLiteral("Original"), &original));

    DavItem changed = original;
    // replace() works in place, so it is given a copy and original keeps its text for the stale
    // change further down.
    changed.setData(QByteArray(original.data()).replace("Original", "Changed"));
    const auto modified = finished(new DavItemModifyJob(changed));
    QVERIFY2(modified, "the first change did not finish");
    QVERIFY2(!modified->error(), qPrintable(outcomeOf(*modified)));
    const DavItem current = modified->item();
    // Without a new etag the second change would not be stale and the rest of the case would prove
    // nothing.
    QVERIFY(current.etag() != original.etag());

    DavItem stale = original;
    stale.setData(QByteArray(original.data()).replace("Original", "Stale"));
    const auto conflicting = finished(new DavItemModifyJob(stale));
    QVERIFY2(conflicting, "the stale change did not finish");
    QVERIFY(conflicting->error());
    QVERIFY2(conflicting->hasConflict(), qPrintable(outcomeOf(*conflicting)));
    // 412 is Precondition Failed, the answer to a conditional request whose etag no longer
    // matches.
    QCOMPARE(conflicting->latestResponseCode(), 412);
    // The fresh item must be the result of the first change, in etag and in text, and neither the
    // original nor the refused version.
    QCOMPARE(conflicting->freshItem().etag(), current.etag());
    QVERIFY(conflicting->freshItem().data().contains("Changed"));
    CHECKED(expectOverHttp2({{"PUT", 412}}));
}

void TestHttp2::login_data()
{
    QTest::addColumn<bool>("rightPassword");
    QTest::newRow("wrong password") << false;
    QTest::newRow("right password") << true;
}

void TestHttp2::login()
{
    QFETCH(bool, rightPassword);
    // The wrong password is the right one with a suffix, so it is wrong whatever the environment
    // holds.
    const QString password = env.value(QStringLiteral("DAV_PASSWORD"))
        + (rightPassword ? QString() : QStringLiteral("-wrong"));
    const auto job = finished(new DavItemsListJob(
        dav(collectionOf(CalDav), CalDav, password), std::make_shared<EtagCache>()));
    QVERIFY2(job, "the listing did not finish");
    if (rightPassword) {
        QVERIFY2(!job->error(), qPrintable(outcomeOf(*job)));
        // The method is left open: any request of the listing that was answered 207 shows that the
        // login was accepted.
        CHECKED(expectOverHttp2({{QByteArray(), 207}}));
    } else {
        QCOMPARE(job->error(), int(RequestProblem));
        QCOMPARE(job->latestResponseCode(), 401);
        // The error text may end up in front of users or in logs, so it must not repeat the
        // password that was tried.
        QVERIFY2(!job->errorText().contains(password), "the password is shown");
        CHECKED(expectOverHttp2({{QByteArray(), 401}}));
    }
}

// --- against h2flood.py

void TestHttp2::headerFlood_data()
{
    QTest::addColumn<QByteArray>("mode");
    QTest::addColumn<QByteArray>("method");
    // Four modes with two methods each give eight rows, named like "fields GET".
    for (const char *mode : {"fields", "value", "empty", "interim"}) {
        for (const char *method : {"GET", "PROPFIND"}) {
            QTest::addRow("%s %s", mode, method) << QByteArray(mode) << QByteArray(method);
        }
    }
}

// Starts a client process against one flood mode, samples its peak memory until it ends, grows too
// big or runs out of time, then judges its report together with what the server printed. A good
// client gives up soon, with a fitting error, little memory and no needless repeats.
void TestHttp2::headerFlood()
{
    QFETCH(QByteArray, mode);
    QFETCH(QByteArray, method);
    QVERIFY2(floodPorts.contains(mode), "h2flood.py does not listen for this mode");
    QUrl url(QStringLiteral("https://127.0.0.1/alice/"));
    url.setPort(floodPorts.value(mode));
    if (method == "GET") {
        url.setPath(QStringLiteral("/alice/calendar/flood.ics"));
    }
    // Marks where this row's server output begins, so that requests of earlier rows are not
    // counted.
    const int serverOutputBefore = floodOutput.size();

    // The client runs in a process of its own, so that one which keeps the flood, or is kept
    // busy by it, can be measured and ended from outside.
    QProcess client;
    client.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Runs this same program again; main() sees the switch and calls floodClient() instead of the
    // tests.
    client.start(QCoreApplication::applicationFilePath(),
        {QStringLiteral("--flood-client"), env.value(QStringLiteral("X_CA_FILE")),
            QString::fromLatin1(method), url.toString()});
    QVERIFY2(client.waitForStarted(10000), qPrintable(client.errorString()));
    const QString status = QStringLiteral("/proc/%1/status").arg(client.processId());
    QByteArray report;
    qint64 baseline = -1;
    qint64 peak = 0;
    bool tooBig = false;
    QElapsedTimer clock;
    clock.start();
    while (client.state() != QProcess::NotRunning && clock.elapsed() < floodWaitMs) {
        // The short wait sets the pace of the sampling: the memory is looked at about every 20 ms,
        // even when the client prints nothing.
        client.waitForReadyRead(20);
        report += client.readAllStandardOutput();
        if (baseline < 0 && report.contains("baseline ")) {
            baseline
                = report.mid(report.indexOf("baseline ") + 9).split('\n').value(0).toLongLong();
        }
        // Before the baseline is known the peak would still include loading the program, so
        // nothing is measured yet.
        if (baseline < 0) {
            continue;
        }
        // A process that has just ended gives -1 here, and the maximum then keeps the last real
        // value.
        peak = qMax(peak, memoryKiB("VmHWM", status));
        // With a baseline of 40000 KiB the client is stopped once its peak passes 142400 KiB,
        // before it can strain the machine.
        if (peak - baseline > floodMemoryLimitKiB) {
            tooBig = true;
            break;
        }
    }
    // Noted before the kill, because afterwards the process has ended in either case.
    const bool endedByItself = client.state() == QProcess::NotRunning;
    if (!endedByItself) {
        client.kill();
    }
    client.waitForFinished(5000);
    // The result line is printed just before the client exits and may have arrived after the last
    // read in the loop.
    report += client.readAllStandardOutput();
    // Runs the event loop, so that the slot connected in initTestCase() can collect what the flood
    // server printed meanwhile.
    QTest::qWait(200);

    // "result ERROR MILLISECONDS PEAK_KIB TEXT" from floodClient().
    const QByteArray result = report.mid(report.indexOf("result ")).split('\n').value(0);
    const QList<QByteArray> words = result.split(' ');
    // "result 7 812 41000 some text" splits into error 7, 812 ms, a peak of 41000 KiB and the
    // text. A report without a result line is ruled out by contains(), as the cut above would then
    // have returned something else.
    const bool reported = report.contains("result ") && words.size() >= 4;
    const int error = reported ? words[1].toInt() : -1;
    const qint64 elapsed = reported ? words[2].toLongLong() : clock.elapsed();
    if (reported) {
        // The client's own last reading covers growth between the final sample and its end.
        peak = qMax(peak, words[3].toLongLong());
    }
    // Becomes -1 without a baseline, which the check on growth below rejects.
    const qint64 growth = baseline >= 0 ? peak - baseline : -1;
    const QByteArray server = floodOutput.mid(serverOutputBefore).trimmed().replace('\n', "; ");
    QByteArray outcome
        = "ended by us after " + QByteArray::number(elapsed) + " ms, without a result";
    if (reported) {
        outcome = "ended after " + QByteArray::number(elapsed) + " ms with error " + words[1] + " ("
            + words.mid(4).join(' ') + ")";
    }
    // Printed before the checks, so the figures are in the log whether the row passes or fails.
    qInfo("%s %s: %s; the client grew by %lld KiB; h2flood.py: %s", mode.constData(),
        method.constData(), outcome.constData(), growth, server.constData());

    // Comes first because a client that never reached the server, or did so without h2, could also
    // end quickly with an error and little memory.
    QVERIFY2(server.contains("request " + mode + " h2"),
        "h2flood.py saw no request over h2: the transport did not offer h2 by ALPN");
    // Checked before the end of the client, since one killed for its size has not ended by itself
    // either and would get the less fitting message.
    QVERIFY2(!tooBig,
        qPrintable(QStringLiteral("the client grew by more than %1 KiB").arg(floodMemoryLimitKiB)));
    QVERIFY2(endedByItself && reported,
        qPrintable(QStringLiteral("the request did not end within %1 ms").arg(floodWaitMs)));
    QVERIFY2(elapsed < floodDeadlineMs,
        qPrintable(QStringLiteral("the request took %1 ms to give up").arg(elapsed)));
    // nghttp2 takes a header value that announces 2 GiB for a broken connection before any
    // header reaches libcurl, which then reports an empty reply: a connection lost before the
    // answer, sent again as such, twice at most.
    const bool lostBeforeAnswer = mode == "value";
    QVERIFY2(error == Sluice::HeaderTooLarge || error == Sluice::ProtocolError
            || (lostBeforeAnswer && error == Sluice::ConnectionLost),
        qPrintable(QStringLiteral("expected error %1 or %2, got %3")
                       .arg(int(Sluice::HeaderTooLarge))
                       .arg(int(Sluice::ProtocolError))
                       .arg(error)));
    QVERIFY2(growth >= 0 && growth <= floodMemoryLimitKiB,
        qPrintable(QStringLiteral("the client grew by %1 KiB").arg(growth)));
    // An answer that broke the protocol is no lost connection: sending again only doubles the
    // flood.
    QVERIFY(server.count("request " + mode + " h2") >= 1);
    // For "value" the first attempt and two repeats make three; in the other modes a single
    // request is allowed.
    QVERIFY(server.count("request " + mode + " h2") <= (lostBeforeAnswer ? 3 : 1));
}

// tst_http2 --flood-client CA_FILE METHOD URL: one GET or PROPFIND, as headerFlood() runs it;
// prints "baseline KIB" before the request and "result ERROR MILLISECONDS PEAK_KIB TEXT" after.
static int floodClient(const QStringList &arguments)
{
    if (arguments.size() != 3) {
        return 2;
    }
    // Never outlive the test, nor run much past the time it waits.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Fires after 25 s, later than the test's own wait, and needs the event loop that exec() runs.
    // _Exit() leaves at once, without destructors that could block on the stuck request.
    QTimer::singleShot(floodWaitMs + 5000, [] { std::_Exit(3); });
    Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
    // The defaults set in initTestCase() belong to the other process, so the CA has to be set
    // again here.
    settings.extraCaCertificatesFile = arguments[0];
    Sluice::TransportSettings::setDefaults(settings);
    const QUrl url(arguments[2]);
    // The two calls return different job types; the cast gives both branches the common base.
    Sluice::SimpleJob *job = arguments[1] == QLatin1String("GET")
        ? static_cast<Sluice::SimpleJob *>(Sluice::storedGet(url))
        : Sluice::davPropFind(url, propfindBody, QStringLiteral("0"));
    // The error, its text and the peak are read after exec(), so the job must not delete itself
    // when it finishes.
    job->setAutoDelete(false);
    // The peak from here on, not the one of loading the program.
    const qint64 baseline = resetPeakMemory() ? memoryKiB("VmRSS") : memoryKiB("VmHWM");
    std::printf("baseline %lld\n", baseline);
    // Standard output is a pipe here and therefore buffered; without the flush the test would not
    // see the baseline until the client ended and could not sample its memory.
    std::fflush(stdout);
    QElapsedTimer clock;
    clock.start();
    job->exec();
    // simplified() turns line breaks in the error text into blanks, which keeps the result on the
    // one line the test cuts out.
    std::printf("result %d %lld %lld %s\n", job->error(), clock.elapsed(), memoryKiB("VmHWM"),
        qPrintable(job->errorString().simplified()));
    std::fflush(stdout);
    delete job;
    return 0;
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Looked at before qExec(), which does not know this switch.
    if (argc > 1 && qstrcmp(argv[1], "--flood-client") == 0) {
        // Drops the program name and the switch, which leaves the three arguments floodClient()
        // expects.
        return floodClient(app.arguments().mid(2));
    }
    TestHttp2 test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_http2.moc"
