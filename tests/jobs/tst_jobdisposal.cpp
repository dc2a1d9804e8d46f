#include "jobkinds.h"

#include <QPointer>
#include <QTest>

#include <atomic>

// Qt's hook table (qhooks_p.h, laid out so since Qt 5.4 for debugging tools): slot 2 holds the
// Qt version, slot 3 a function called by every QObject constructor, slot 4 one called by
// every QObject destructor. Counting both calls counts the QObjects alive in the process, in
// every thread, without touching the objects.
extern quintptr Q_CORE_EXPORT qtHookData[];

using namespace TestSupport;
using JobKinds::Kind;

namespace {

enum HookIndex { QtVersionHook = 2, AddQObjectHook = 3, RemoveQObjectHook = 4 };

std::atomic<long> liveObjects {0};

void objectAdded(QObject *)
{
    ++liveObjects;
}

void objectRemoved(QObject *)
{
    --liveObjects;
}

constexpr int jobsPerKind = 1000;
// Jobs in flight at once: enough to keep every connection to the server busy.
constexpr int parallelJobs = 40;

// Runs count parentless, self-deleting jobs, parallel at a time, and waits for every result.
bool runMany(Kind kind, const QUrl &root, int count)
{
    int started = 0;
    int finished = 0;
    QElapsedTimer timer;
    timer.start();
    while (finished < count && timer.elapsed() < 120000) {
        while (started < count && started - finished < parallelJobs) {
            Errand *job = JobKinds::make(kind, root);
            QObject::connect(job, &Errand::result, [&finished] { ++finished; });
            job->start();
            ++started;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return finished == count;
}

// Lets deferred deletions, and the transport's own cleanup, run until the count stays put.
long settledCount()
{
    long last = -1;
    for (int round = 0; round < 40 && liveObjects.load() != last; ++round) {
        last = liveObjects.load();
        QTest::qWait(50);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    return liveObjects.load();
}

} // namespace

class TestJobDisposal : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void noObjectOutlivesItsJob_data();
    void noObjectOutlivesItsJob();
    void deletedWhileRunning_data();
    void deletedWhileRunning();
    void killedWhileRunning_data();
    void killedWhileRunning();
};

void TestJobDisposal::initTestCase()
{
    QCOMPARE(qtHookData[QtVersionHook], quintptr(QT_VERSION));
    QCOMPARE(qtHookData[AddQObjectHook], quintptr(0));
    QCOMPARE(qtHookData[RemoveQObjectHook], quintptr(0));
    qtHookData[AddQObjectHook] = reinterpret_cast<quintptr>(&objectAdded);
    qtHookData[RemoveQObjectHook] = reinterpret_cast<quintptr>(&objectRemoved);
}

void TestJobDisposal::cleanupTestCase()
{
    qtHookData[AddQObjectHook] = 0;
    qtHookData[RemoveQObjectHook] = 0;
}

void TestJobDisposal::noObjectOutlivesItsJob_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("conflict");
    for (Kind kind : JobKinds::all()) {
        QTest::addRow("%s", JobKinds::nameOf(kind)) << int(kind) << false;
    }
    // Failing changes start a fetch of the server's copy of their own.
    for (Kind kind : {JobKinds::ItemModify, JobKinds::ItemDelete}) {
        QTest::addRow("%s, conflict", JobKinds::nameOf(kind)) << int(kind) << true;
    }
}

void TestJobDisposal::noObjectOutlivesItsJob()
{
    QFETCH(int, kind);
    QFETCH(bool, conflict);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([conflict](const RecordedRequest &request) {
        if (conflict && request.method != "GET") {
            return ScriptedReply::withStatus(412);
        }
        return JobKinds::friendlyAnswer(request);
    });
    const QUrl root = server.url();

    // The first jobs set up what lives on, by design, as long as the process: the transport's
    // access manager and its connections, the dialects.
    QVERIFY(runMany(Kind(kind), root, parallelJobs));
    const long before = settledCount();
    QVERIFY(runMany(Kind(kind), root, jobsPerKind));
    const long after = settledCount();
    // The transport may open or retire a connection or two in the meantime; a job, a request or
    // a reply left behind would show a thousandfold.
    QVERIFY2(after - before < 20,
        qPrintable(QStringLiteral("%1 objects alive before, %2 after").arg(before).arg(after)));
}

void TestJobDisposal::deletedWhileRunning_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("requestsFirst");
    for (Kind kind : JobKinds::all()) {
        QTest::addRow("%s, first request", JobKinds::nameOf(kind)) << int(kind) << 1;
    }
    // Deleted while the job that came out of the first answer runs.
    for (Kind kind : {JobKinds::CollectionsFetch, JobKinds::PrincipalSearch, JobKinds::ItemCreate,
             JobKinds::ItemModify}) {
        QTest::addRow("%s, second request", JobKinds::nameOf(kind)) << int(kind) << 2;
    }
}

void TestJobDisposal::deletedWhileRunning()
{
    QFETCH(int, kind);
    QFETCH(int, requestsFirst);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        ScriptedReply reply = JobKinds::friendlyAnswer(request);
        reply.delayMs = 100;
        return reply;
    });
    const QUrl root = server.url();
    QVERIFY(runMany(Kind(kind), root, 2));
    const long before = settledCount();
    server.clearRequests();

    // A caller may delete a job it no longer wants at any time; the requests it started run
    // on, their answers must reach nothing of it, and they dispose of themselves.
    Errand *job = JobKinds::make(Kind(kind), root);
    int results = 0;
    QObject::connect(job, &Errand::result, [&results] { ++results; });
    job->start();
    QVERIFY(server.waitForRequests(requestsFirst));
    delete job;
    QTest::qWait(400);
    QCOMPARE(results, 0);
    QVERIFY2(settledCount() - before < 20,
        qPrintable(
            QStringLiteral("%1 objects alive before, %2 after").arg(before).arg(settledCount())));
}

void TestJobDisposal::killedWhileRunning_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("requestsFirst");
    QTest::addColumn<bool>("autoDelete");
    for (bool autoDelete : {true, false}) {
        const char *owner = autoDelete ? "disposing of itself" : "kept by the caller";
        for (Kind kind : JobKinds::all()) {
            QTest::addRow("%s, first request, %s", JobKinds::nameOf(kind), owner)
                << int(kind) << 1 << autoDelete;
        }
        for (Kind kind : {JobKinds::CollectionsFetch, JobKinds::PrincipalSearch,
                 JobKinds::ItemCreate, JobKinds::ItemModify}) {
            QTest::addRow("%s, second request, %s", JobKinds::nameOf(kind), owner)
                << int(kind) << 2 << autoDelete;
        }
    }
}

void TestJobDisposal::killedWhileRunning()
{
    QFETCH(int, kind);
    QFETCH(int, requestsFirst);
    QFETCH(bool, autoDelete);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &request) {
        ScriptedReply reply = JobKinds::friendlyAnswer(request);
        reply.delayMs = 100;
        return reply;
    });
    const QUrl root = server.url();
    QVERIFY(runMany(Kind(kind), root, 2));
    const long before = settledCount();
    server.clearRequests();

    // Killed, the job reports so once and goes away by itself; the answers still coming in for
    // its requests change nothing and start nothing.
    QPointer<Errand> job = JobKinds::make(Kind(kind), root);
    std::unique_ptr<Errand> kept(autoDelete ? nullptr : job.data());
    job->setAutoDelete(autoDelete);
    int results = 0;
    int error = -1;
    int discovered = 0;
    QObject::connect(job, &Errand::result, [&](Errand *finished) {
        ++results;
        error = finished->error();
    });
    if (auto *fetch = qobject_cast<Ossel::DavCollectionsFetchJob *>(job)) {
        QObject::connect(fetch, &Ossel::DavCollectionsFetchJob::collectionDiscovered,
            [&discovered] { ++discovered; });
    }
    job->start();
    QVERIFY(server.waitForRequests(requestsFirst));
    QVERIFY(job->kill());
    const QString resultsAtKill = JobKinds::resultsOf(Kind(kind), job);
    QCOMPARE(results, 1);
    QCOMPARE(error, int(Errand::KilledJobError));
    QTest::qWait(400);
    QCOMPARE(results, 1);
    QCOMPARE(discovered, 0);
    QCOMPARE(job.isNull(), autoDelete);
    if (kept) {
        QCOMPARE(kept->error(), int(Errand::KilledJobError));
        QCOMPARE(JobKinds::resultsOf(Kind(kind), kept.get()), resultsAtKill);
    }
    // Only the requests sent together with the one waited for.
    const int sentTogether = kind == JobKinds::ItemsListCalDav ? 3
        : kind == JobKinds::CollectionsMultiFetch              ? 2
                                                               : 1;
    QCOMPARE(server.requests().size(), requestsFirst - 1 + sentTogether);
    QVERIFY2(settledCount() - before < 20,
        qPrintable(
            QStringLiteral("%1 objects alive before, %2 after").arg(before).arg(settledCount())));
}

QTEST_GUILESS_MAIN(TestJobDisposal)
#include "tst_jobdisposal.moc"
