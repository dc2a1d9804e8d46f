/*
 * Checks the failure bookkeeping that DavJobBase gives its subclasses, and the requests that
 * RequestFactory builds. ProbeJob sends a real PROPFIND to a local server and records what went
 * wrong, while IdleJob does no work, so a test can write codes straight into its private object
 * and read the public answers back. Both reach that private object through d(). Tests that use the
 * network wait for the result signal with a spy and turn auto-deletion off, so that the finished
 * job can still be read.
 */
#include "davjob.h"
#include "davjobbase.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "requestfactory.h"
#include "scriptedserver.h"
#include "sluice.h"

#include <QSignalSpy>
#include <QTest>

using namespace Ossel;
using TestSupport::ScriptedReply;
using TestSupport::ScriptedServer;

namespace {

// Handed to the DavJobBase constructor, so the base's error fields and the probe's own data live
// in one object.
class ProbeJobPrivate : public DavJobBasePrivate
{
public:
    QUrl url;
    // Reported for a transport error and an HTTP error status alike; the transport's own code is
    // kept apart by storeJobErrorCode().
    int errorNumber = RequestProblem;
    bool seenRequest = false;
};

// The smallest real job: one PROPFIND through the request factory, failing by the library's
// failure sequence on an I/O error or an HTTP error status.
class ProbeJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit ProbeJob(const QUrl &url, QObject *parent = nullptr)
        : DavJobBase(new ProbeJobPrivate, parent)
    {
        d()->url = url;
    }

    // The cast holds only because the constructor passes a ProbeJobPrivate to the base.
    ProbeJobPrivate *d() const { return static_cast<ProbeJobPrivate *>(d_ptr.get()); }

protected:
    void doStart() override
    {
        Sluice::DavJob *io = RequestFactory::propFind(d()->url,
            QStringLiteral("<propfind xmlns=\"DAV:\"><prop/></propfind>"), QStringLiteral("1"));
        io->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
        // With this as the context object, the connection goes away with the job, so the handler
        // cannot run on a deleted one.
        connect(io, &Errand::result, this, [this](Errand *job) {
            auto *dav = static_cast<Sluice::DavJob *>(job);
            ProbeJobPrivate *p = d();
            // Without an answer there is no number to convert and toInt() gives 0, the code that
            // unansweredRequestCanBeRetried() expects.
            const int code = dav->queryMetaData(QStringLiteral("responsecode")).toInt();
            // The status needs its own check: a 404 can leave error() at 0, as
            // failedRequestIsRecorded() shows with its jobErrorCode() of 0.
            if (dav->error() || (code >= 400 && code <= 599)) {
                p->storeResponseCode(code);
                p->setError(p->errorNumber);
                p->storeInternalErrorText(dav->errorText());
                p->storeJobErrorCode(dav->error());
                // Comes after the stores because the text is made from them: RequestProblem with
                // code 404 ends in "Resource not found (404)."
                p->applyErrorText();
            }
            // Reached on success and failure alike; without it a waiting spy would run into its
            // timeout.
            p->emitResult();
        });
    }
};

// Never emits a result, so tests use it without starting it and set its state by hand through d().
class IdleJob : public DavJobBase
{
    Q_OBJECT
public:
    using DavJobBase::DavJobBase;
    DavJobBasePrivate *d() const { return d_ptr.get(); }

protected:
    void doStart() override { }
};

} // namespace

class TestDavJobBase : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void freshJob();
    void loggingCategory();
    void canRetryLater_data();
    void canRetryLater();
    void failedRequestIsRecorded();
    void unansweredRequestCanBeRetried();
    void failureBeforeAnyRequest();
    void recordErrorCopiesAnotherJob();
    void factoryRequests_data();
    void factoryRequests();
};

void TestDavJobBase::freshJob()
{
    IdleJob job;
    QCOMPARE(job.latestResponseCode(), 0);
    QVERIFY(!job.hasConflict());
    // A response code of 0 alone does not allow a retry; an error must be set as well.
    QVERIFY(!job.canRetryLater());
    QVERIFY(job.davError().errorText().isEmpty());
    QCOMPARE(DavJobBase::staticMetaObject.className(), "Ossel::DavJobBase");
    QVERIFY(job.inherits("Ossel::DavJobBase"));
}

void TestDavJobBase::loggingCategory()
{
    // The name is what logging rules match against. The two checks below hold for the default
    // rules; rules from the environment that name this category could change them.
    QCOMPARE(OSSEL_LOG().categoryName(), "plinth.dav");
    QVERIFY(OSSEL_LOG().isInfoEnabled());
    QVERIFY(!OSSEL_LOG().isDebugEnabled());
}

void TestDavJobBase::canRetryLater_data()
{
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("jobErrorCode");
    QTest::addColumn<bool>("retry");
    QTest::addColumn<bool>("conflict");
    // With no response code, the error and the transport code decide together: a refused
    // connection may work later.
    QTest::newRow("no answer, failed")
        << 0 << 300 << int(Sluice::ConnectionRefused) << true << false;
    QTest::newRow("no answer, no failure") << 0 << 0 << 0 << false << false;
    // The server will redirect the same way again.
    for (int code :
        {int(Sluice::TooManyRedirects), int(Sluice::InsecureRedirect), int(Sluice::BadRedirect)}) {
        QTest::addRow("redirect refused, transport code %d", code)
            << 0 << 400 << code << false << false;
    }
    // An error without a response code or a transport code means that nothing was sent, so waiting
    // would not change the outcome.
    QTest::newRow("failed before any request") << 0 << 431 << 0 << false << false;
    // The single status decides, not its hundred: 501 allows a retry, while 505 in the next list
    // does not.
    for (int code : {401, 402, 407, 408, 423, 429, 501, 502, 503, 504, 507, 511}) {
        QTest::addRow("%d", code) << code << 300 << 0 << true << false;
    }
    for (int code : {200, 400, 403, 404, 409, 410, 500, 505, 506, 508}) {
        QTest::addRow("%d", code) << code << 300 << 0 << false << false;
    }
    // The one row with a conflict. A failed precondition is reported as such and not as something
    // to retry unchanged.
    QTest::newRow("412") << 412 << 420 << int(Sluice::HttpError) << false << true;
}

void TestDavJobBase::canRetryLater()
{
    QFETCH(int, responseCode);
    QFETCH(int, error);
    QFETCH(int, jobErrorCode);
    QFETCH(bool, retry);
    QFETCH(bool, conflict);
    IdleJob job;
    // The values are stored as a failing job would store them, so the decision is tested without a
    // server.
    job.d()->storeResponseCode(responseCode);
    job.d()->storeJobErrorCode(jobErrorCode);
    job.d()->setError(error);
    QCOMPARE(job.canRetryLater(), retry);
    QCOMPARE(job.hasConflict(), conflict);
}

void TestDavJobBase::failedRequestIsRecorded()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(ScriptedReply::withStatus(404, "gone"));
    auto *job = new ProbeJob(server.url(QStringLiteral("/cal/")));
    // The job is read after its result and deleted at the end of the test, so it must not delete
    // itself on finishing.
    job->setAutoDelete(false);
    // Created before start() so that no emission can be missed.
    QSignalSpy spy(job, &Errand::result);
    job->start();
    QVERIFY(spy.wait(10000));
    QCOMPARE(spy.count(), 1);
    QCOMPARE(job->error(), int(RequestProblem));
    QCOMPARE(job->latestResponseCode(), 404);
    QVERIFY(!job->canRetryLater());
    QCOMPARE(job->errorText(),
        QStringLiteral("There was a problem with the request.\nResource not found (404)."));
    const Error error = job->davError();
    QCOMPARE(error.errorNumber(), RequestProblem);
    QCOMPARE(error.responseCode(), 404);
    // The transport did its work; the failure comes from the status alone.
    QCOMPARE(error.jobErrorCode(), 0);
    QCOMPARE(error.errorText(), job->errorText());
    delete job;
}

void TestDavJobBase::unansweredRequestCanBeRetried()
{
    // A server is opened and goes out of scope only to learn a port on which nothing listens any
    // more, so that the connection is refused.
    quint16 port = 0;
    {
        ScriptedServer closed;
        QVERIFY(closed.listen());
        port = closed.port();
    }
    QUrl url(QStringLiteral("http://127.0.0.1/"));
    url.setPort(port);
    auto *job = new ProbeJob(url);
    job->setAutoDelete(false);
    QSignalSpy spy(job, &Errand::result);
    job->start();
    QVERIFY(spy.wait(10000));
    QCOMPARE(job->error(), int(RequestProblem));
    QCOMPARE(job->latestResponseCode(), 0);
    QCOMPARE(job->davError().jobErrorCode(), int(Sluice::ConnectionRefused));
    QVERIFY(!job->davError().internalErrorText().isEmpty());
    QVERIFY(job->canRetryLater());
    // The text still has its status line when no answer came, with 0 as the code.
    QCOMPARE(
        job->errorText(), QStringLiteral("There was a problem with the request.\nHTTP error (0)."));
    delete job;
}

void TestDavJobBase::failureBeforeAnyRequest()
{
    IdleJob job;
    // Only the error number is set, as in a job that gives up before sending; both codes must then
    // stay 0.
    job.d()->setError(ItemListNoMimeType);
    job.d()->applyErrorText();
    const Error error = job.davError();
    QCOMPARE(error.responseCode(), 0);
    QCOMPARE(error.jobErrorCode(), 0);
    QVERIFY(error.internalErrorText().isEmpty());
    QCOMPARE(job.errorText(),
        QStringLiteral("There was a problem with the request. The "
                       "requested MIME types are not supported."));
}

void TestDavJobBase::recordErrorCopiesAnotherJob()
{
    IdleJob job;
    // The arguments are error number, response code, internal text and transport code, in that
    // order.
    job.d()->recordError(Error(CollectionFetchFailed, 207, QStringLiteral("text"), 121));
    QCOMPARE(job.error(), int(CollectionFetchFailed));
    QCOMPARE(job.latestResponseCode(), 207);
    QCOMPARE(job.davError().internalErrorText(), QStringLiteral("text"));
    QCOMPARE(job.davError().jobErrorCode(), 121);
    // The text is set only by applyErrorText().
    QVERIFY(job.errorText().isEmpty());
    job.d()->applyErrorText();
    QCOMPARE(job.errorText(), QStringLiteral("Invalid responses from backend"));
}

void TestDavJobBase::factoryRequests_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("depth");
    QTest::addColumn<QByteArray>("contentType");
    QTest::newRow("propFind") << QStringLiteral("propFind") << QByteArray("PROPFIND")
                              << QByteArray("0") << QByteArray("text/xml; charset=utf-8");
    QTest::newRow("report") << QStringLiteral("report") << QByteArray("REPORT") << QByteArray("1")
                            << QByteArray("text/xml; charset=utf-8");
    // PROPPATCH takes no depth; the empty value here means that the header must be absent.
    QTest::newRow("propPatch") << QStringLiteral("propPatch") << QByteArray("PROPPATCH")
                               << QByteArray() << QByteArray("text/xml");
}

void TestDavJobBase::factoryRequests()
{
    QFETCH(QString, kind);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, depth);
    QFETCH(QByteArray, contentType);
    ScriptedServer server;
    QVERIFY(server.listen());
    // Only the first answer sets a cookie, so the second round is the one that could send it back.
    server.enqueue(ScriptedReply::multistatus("<multistatus xmlns=\"DAV:\"/>")
                       .withHeader("Set-Cookie", "session=1"));
    server.enqueue(ScriptedReply::multistatus("<multistatus xmlns=\"DAV:\"/>"));
    const QUrl url = server.url(QStringLiteral("/home/"));
    // The accented letter is one character but two bytes in UTF-8, so the body check below also
    // covers the encoding.
    const QString document = QStringLiteral("<x xmlns=\"DAV:\">\u00e9</x>");
    for (int round = 0; round < 2; ++round) {
        Sluice::DavJob *job = kind == QLatin1String("propFind")
            ? RequestFactory::propFind(url, document, QString::fromLatin1(depth))
            : kind == QLatin1String("report")
            ? RequestFactory::report(url, document, QString::fromLatin1(depth))
            : RequestFactory::propPatch(url, document);
        job->setAutoDelete(false);
        QCOMPARE(job->outgoingMetaData().value(QStringLiteral("cookies")), QStringLiteral("none"));
        QCOMPARE(job->outgoingMetaData().value(QStringLiteral("no-auth-prompt")),
            QStringLiteral("true"));
        if (!depth.isEmpty()) {
            QCOMPARE(job->property("davDepth").toString(), QString::fromLatin1(depth));
        }
        // Nothing calls start(): the request gets going by itself once wait() runs the event loop,
        // which leaves time to check the metadata and attach the spy.
        QSignalSpy spy(job, &Errand::result);
        QVERIFY(spy.wait(10000));
        QCOMPARE(job->error(), 0);
        QCOMPARE(job->queryMetaData(QStringLiteral("responsecode")), QStringLiteral("207"));
        delete job;
    }
    QCOMPARE(server.requests().size(), 2);
    for (const auto &request : server.requests()) {
        QCOMPARE(request.method, method);
        QCOMPARE(request.target, QByteArray("/home/"));
        QCOMPARE(request.header("Depth"), depth);
        // header() compares equal to an empty value when the header is missing, so presence is
        // checked separately.
        QCOMPARE(request.hasHeader("Depth"), !depth.isEmpty());
        QCOMPARE(request.header("Content-Type"), contentType);
        QCOMPARE(request.body, document.toUtf8());
        // "cookies" = "none": the cookie of the first answer is not sent back.
        QVERIFY(!request.hasHeader("Cookie"));
    }
}

// The tests need an event loop but no GUI. The moc file is included below because the Q_OBJECT
// classes are defined in this source file.
QTEST_GUILESS_MAIN(TestDavJobBase)
#include "tst_davjobbase.moc"
