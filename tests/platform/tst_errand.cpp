/*
 * Pins the life cycle of Errand and CompositeErrand: a started job that is left to live delivers
 * its result exactly once, and not before start() has returned. Scripted jobs finish inside
 * start(), after a short timer or not at all, and the tests count results with a signal spy while
 * they kill, delete or execute the job. Since jobs delete themselves after their result by
 * default, tests that look at a job afterwards switch that off first. The composite tests apply
 * the same rules to a parent that waits for its subjobs.
 */
#include "compositeerrand.h"
#include "errand.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// A job whose outcome the test scripts: when it finishes, with which error, and how often it
// tries to emit its result.
class ScriptedJob : public Errand
{
    Q_OBJECT
public:
    // InStart finishes before start() has returned, Later finishes from a timer in the event loop,
    // and Never leaves the job running.
    enum class When { InStart, Later, Never };

    explicit ScriptedJob(When when, int error = 0, QObject *parent = nullptr)
        : Errand(parent)
        , m_when(when)
        , m_error(error)
    { }

    // Error and text are set before the result is emitted, so listeners see the final outcome. The
    // second emitResult() is deliberate: the base class has to swallow it, and each test that
    // counts one result relies on that.
    void finish()
    {
        setError(m_error);
        setErrorText(m_error ? QStringLiteral("failed") : QString());
        emitResult();
        emitResult();
    }

    // The answer of doKill(); false plays a job that cannot be stopped.
    bool killable = true;
    // Lets the exec() test prove that the job was started once and not again.
    int starts = 0;

protected:
    void doStart() override
    {
        ++starts;
        if (m_when == When::InStart) {
            finish();
        } else if (m_when == When::Later) {
            // With the job as context object, the timer's callback is dropped if the job is
            // deleted before the 10 ms are over.
            QTimer::singleShot(10, this, [this] { finish(); });
        }
    }

    bool doKill() override { return killable; }

private:
    When m_when;
    int m_error;
};

// Starts all its subjobs in one pass without waiting for any of them. The using lines make the
// base class members callable from the tests.
class Composite : public CompositeErrand
{
    Q_OBJECT
public:
    using CompositeErrand::addSubjob;
    using CompositeErrand::hasSubjobs;
    using CompositeErrand::subjobs;

protected:
    void doStart() override
    {
        // The loop runs over a copy of the list, so it stays valid if the composite's own list
        // changes while jobs are being started.
        const auto jobs = subjobs();
        for (Errand *job : jobs) {
            job->start();
        }
    }
};

// Carries out pending deleteLater() requests at once, so a test can check for the deletion without
// running an event loop.
void processDeferredDeletes()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

} // namespace

class TestErrand : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void exactlyOneResult_data();
    void exactlyOneResult();
    void resultAfterStartReturns_data();
    void resultAfterStartReturns();
    void killWhileResultOnItsWay();
    void deletedWhileResultOnItsWay();
    void autoDelete();
    void exec_data();
    void exec();
    void execKeepsJobAliveUntilItReturns();
    void kill();
    void killFinishedJob();
    void killRefused();
    void compositeWaitsForAllAndTakesFirstError();
    void compositeKillStopsSubjobs();
    void compositeRejectsNullAndDuplicates();
};

void TestErrand::exactlyOneResult_data()
{
    QTest::addColumn<int>("when");
    QTest::newRow("in start") << int(ScriptedJob::When::InStart);
    QTest::newRow("later") << int(ScriptedJob::When::Later);
}

void TestErrand::exactlyOneResult()
{
    QFETCH(int, when);
    auto *job = new ScriptedJob(ScriptedJob::When(when));
    job->setAutoDelete(false);
    QSignalSpy spy(job, &Errand::result);
    job->start();
    QTRY_COMPARE(spy.count(), 1);
    // QTRY_COMPARE stops waiting at the first result. The extra time gives a wrong second one the
    // chance to arrive before the count is checked again.
    QTest::qWait(30);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(spy.at(0).at(0).value<Errand *>(), job);
    delete job;
}

void TestErrand::resultAfterStartReturns_data()
{
    QTest::addColumn<bool>("composite");
    QTest::addColumn<int>("error");
    QTest::newRow("success") << false << 0;
    QTest::newRow("failure") << false << 300;
    QTest::newRow("composite of jobs finishing in start") << true << 300;
}

void TestErrand::resultAfterStartReturns()
{
    QFETCH(bool, composite);
    QFETCH(int, error);
    std::unique_ptr<Errand> job;
    if (composite) {
        auto *parent = new Composite;
        // The first subjob succeeds and the second fails with 300, so the composite must report
        // 300 although both ended inside its own start().
        parent->addSubjob(new ScriptedJob(ScriptedJob::When::InStart));
        parent->addSubjob(new ScriptedJob(ScriptedJob::When::InStart, error));
        job.reset(parent);
    } else {
        job.reset(new ScriptedJob(ScriptedJob::When::InStart, error));
    }
    job->setAutoDelete(false);
    job->start();
    // A caller connecting once start() has returned still hears the one result.
    QVERIFY(!job->isFinished());
    QSignalSpy spy(job.get(), &Errand::result);
    QTRY_COMPARE(spy.count(), 1);
    QTest::qWait(30);
    QCOMPARE(spy.count(), 1);
    QVERIFY(job->isFinished());
    QCOMPARE(job->error(), error);
}

void TestErrand::killWhileResultOnItsWay()
{
    auto *job = new ScriptedJob(ScriptedJob::When::InStart, 300);
    job->setAutoDelete(false);
    // finish() has already run inside this call, so the outcome is fixed and only its delivery is
    // still pending.
    job->start();
    QSignalSpy spy(job, &Errand::result);
    // The job has finished its work; its own outcome stands and arrives once.
    QVERIFY(!job->kill());
    QCOMPARE(spy.count(), 0);
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(job->error(), 300);
    QCOMPARE(job->errorText(), QStringLiteral("failed"));
    QVERIFY(!job->kill());
    QTest::qWait(30);
    QCOMPARE(spy.count(), 1);
    delete job;
}

void TestErrand::deletedWhileResultOnItsWay()
{
    auto *job = new ScriptedJob(ScriptedJob::When::InStart);
    int results = 0;
    // Connected without a context object, so only the deletion of the job ends this connection.
    // The counter stays at 0 only if the pending result dies with the job.
    QObject::connect(job, &Errand::result, [&results] { ++results; });
    job->start();
    delete job;
    QTest::qWait(30);
    QCOMPARE(results, 0);
}

void TestErrand::autoDelete()
{
    QPointer<ScriptedJob> deleting = new ScriptedJob(ScriptedJob::When::InStart);
    QPointer<ScriptedJob> kept = new ScriptedJob(ScriptedJob::When::InStart);
    kept->setAutoDelete(false);
    deleting->start();
    kept->start();
    // Both jobs finished their work inside start(), yet neither may be deleted or marked finished
    // until the event loop has delivered the result.
    QVERIFY(deleting);
    QVERIFY(!deleting->isFinished());
    QTRY_VERIFY(!deleting);
    QVERIFY(kept);
    QVERIFY(kept->isFinished());
    delete kept;
}

void TestErrand::exec_data()
{
    QTest::addColumn<int>("when");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("succeeded");
    QTest::newRow("success in start") << int(ScriptedJob::When::InStart) << 0 << true;
    QTest::newRow("failure in start") << int(ScriptedJob::When::InStart) << 300 << false;
    QTest::newRow("success later") << int(ScriptedJob::When::Later) << 0 << true;
    QTest::newRow("failure later") << int(ScriptedJob::When::Later) << 300 << false;
}

// exec() blocks until the result is out, also for a job that finishes inside start(). The count is
// therefore checked at once, without waiting, and the return value is true only for error 0.
void TestErrand::exec()
{
    QFETCH(int, when);
    QFETCH(int, error);
    QFETCH(bool, succeeded);
    auto *job = new ScriptedJob(ScriptedJob::When(when), error);
    job->setAutoDelete(false);
    QSignalSpy spy(job, &Errand::result);
    QCOMPARE(job->exec(), succeeded);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(job->starts, 1);
    QCOMPARE(job->error(), error);
    delete job;
}

void TestErrand::execKeepsJobAliveUntilItReturns()
{
    // Auto-delete stays on here. The job must outlive exec() so that the caller can read its error
    // text, and it goes away only when the deferred deletion is processed.
    QPointer<ScriptedJob> job = new ScriptedJob(ScriptedJob::When::Later, 300);
    QVERIFY(!job->exec());
    QVERIFY(job);
    QCOMPARE(job->errorText(), QStringLiteral("failed"));
    processDeferredDeletes();
    QVERIFY(!job);
}

void TestErrand::kill()
{
    auto *job = new ScriptedJob(ScriptedJob::When::Later);
    job->setAutoDelete(false);
    QSignalSpy spy(job, &Errand::result);
    job->start();
    QVERIFY(job->kill());
    // A kill that succeeds delivers the result before it returns, so no event loop runs between
    // the two lines.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(job->error(), int(Errand::KilledJobError));
    QVERIFY(!job->errorString().isEmpty());
    // The job's own timer fires later and must not produce a second result.
    QTest::qWait(40);
    QCOMPARE(spy.count(), 1);
    QCOMPARE(job->error(), int(Errand::KilledJobError));
    delete job;
}

void TestErrand::killFinishedJob()
{
    auto *job = new ScriptedJob(ScriptedJob::When::InStart);
    job->setAutoDelete(false);
    QSignalSpy spy(job, &Errand::result);
    job->start();
    QTRY_COMPARE(spy.count(), 1);
    // Once the result is out, kill() reports failure, sends nothing and leaves the error at 0.
    QVERIFY(!job->kill());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(job->error(), 0);
    delete job;
}

void TestErrand::killRefused()
{
    auto *job = new ScriptedJob(ScriptedJob::When::Later);
    job->killable = false;
    job->setAutoDelete(false);
    QSignalSpy spy(job, &Errand::result);
    job->start();
    QVERIFY(!job->kill());
    // A refused kill changes nothing: no result yet, and the job later ends by its own timer
    // without an error.
    QCOMPARE(spy.count(), 0);
    QTRY_COMPARE(spy.count(), 1);
    QCOMPARE(job->error(), 0);
    delete job;
}

void TestErrand::compositeWaitsForAllAndTakesFirstError()
{
    Composite composite;
    // The composite lives on the stack, so it must not delete itself after its result.
    composite.setAutoDelete(false);
    auto *first = new ScriptedJob(ScriptedJob::When::Later, 320);
    auto *second = new ScriptedJob(ScriptedJob::When::Later, 300);
    auto *third = new ScriptedJob(ScriptedJob::When::Later);
    QVERIFY(composite.addSubjob(first));
    QVERIFY(composite.addSubjob(second));
    QVERIFY(composite.addSubjob(third));
    // Adding a subjob makes the composite its parent.
    QCOMPARE(first->parent(), &composite);
    QSignalSpy spy(&composite, &Errand::result);
    composite.start();
    QTRY_COMPARE(spy.count(), 1);
    QTest::qWait(30);
    QCOMPARE(spy.count(), 1);
    QVERIFY(!composite.hasSubjobs());
    // All three jobs had to end first, and the 320 of the first one must not be overwritten by the
    // later 300.
    QCOMPARE(composite.error(), 320);
    QCOMPARE(composite.errorText(), QStringLiteral("failed"));
}

void TestErrand::compositeKillStopsSubjobs()
{
    Composite composite;
    composite.setAutoDelete(false);
    auto *sub = new ScriptedJob(ScriptedJob::When::Later);
    // Keeps the subjob readable after the kill, since its error is checked below.
    sub->setAutoDelete(false);
    composite.addSubjob(sub);
    QSignalSpy subSpy(sub, &Errand::result);
    QSignalSpy spy(&composite, &Errand::result);
    composite.start();
    QVERIFY(composite.kill());
    QCOMPARE(spy.count(), 1);
    QCOMPARE(subSpy.count(), 1);
    QCOMPARE(sub->error(), int(Errand::KilledJobError));
    // Outlasts the subjob's 10 ms timer, whose late finish() must not make the composite report
    // again.
    QTest::qWait(30);
    QCOMPARE(spy.count(), 1);
}

void TestErrand::compositeRejectsNullAndDuplicates()
{
    // This composite is not started, so it has no result that could trigger its deletion, and
    // auto-delete can stay on for an object on the stack.
    Composite composite;
    auto *sub = new ScriptedJob(ScriptedJob::When::Never);
    QVERIFY(!composite.addSubjob(nullptr));
    QVERIFY(composite.addSubjob(sub));
    QVERIFY(!composite.addSubjob(sub));
    QCOMPARE(composite.subjobs().size(), 1);
}

QTEST_GUILESS_MAIN(TestErrand)
#include "tst_errand.moc"
