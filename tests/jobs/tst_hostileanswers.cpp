#include "hostiledocuments.h"
#include "jobkinds.h"

#include <QTemporaryDir>
#include <QTest>

using namespace Ossel;
using namespace TestSupport;
using JobKinds::Kind;

namespace {

// A hostile document must cost no more than an ordinary answer; the bound leaves room for the
// sanitizer build on a loaded machine, far below what an expanded entity or a recursive parse
// of 100,000 levels would take.
constexpr qint64 boundMs = 10000;

const QByteArray marker = "file-content-that-must-never-show";

} // namespace

class TestHostileAnswers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void unparsableAnswer_data();
    void unparsableAnswer();

private:
    QTemporaryDir m_dir;
    QByteArray m_fileUrl;
};

void TestHostileAnswers::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QFile file(m_dir.filePath(QStringLiteral("secret.txt")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(marker);
    file.close();
    m_fileUrl = QUrl::fromLocalFile(file.fileName()).toEncoded();
}

void TestHostileAnswers::unparsableAnswer_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<bool>("friendlyDepth0");
    QTest::addColumn<int>("error");
    // The entities name this server; the port is filled in by the test.
    const auto documents = HostileDocuments::all(m_fileUrl, "http://127.0.0.1:PORT/external/x");
    struct Expectation
    {
        Kind kind;
        bool friendlyDepth0; // the depth-0 lookup answered well, the later request hostile
        int error;
    };
    const QVector<Expectation> expectations = {
        {JobKinds::HomeSetsFetch, false, CollectionFetchFailed},
        {JobKinds::CollectionsFetch, false, CollectionFetchFailed},
        {JobKinds::CollectionsFetch, true, CollectionFetchFailed},
        {JobKinds::CollectionsMultiFetch, true, CollectionFetchFailed},
        {JobKinds::CollectionFetch, false, CollectionFetchFailed},
        {JobKinds::CollectionModify, false, 0},
        {JobKinds::CollectionDelete, false, 0},
        {JobKinds::PrincipalSearch, false, 0},
        {JobKinds::PrincipalSearch, true, 0},
        // A listing that cannot be read must not pass for an empty one.
        {JobKinds::ItemsListCalDav, false, ItemListFailed},
        {JobKinds::ItemsListCardDav, false, ItemListFailed},
        {JobKinds::ItemsFetch, false, RequestProblem},
        // The body of a GET, a PUT or a DELETE is never parsed.
        {JobKinds::ItemFetch, false, 0},
        {JobKinds::ItemCreate, false, 0},
        {JobKinds::ItemModify, false, 0},
        {JobKinds::ItemDelete, false, 0},
    };
    for (const Expectation &expectation : expectations) {
        for (const auto &document : documents) {
            QTest::addRow("%s%s, %s", JobKinds::nameOf(expectation.kind),
                expectation.friendlyDepth0 ? " (second request)" : "", document.first.constData())
                << int(expectation.kind) << document.second << expectation.friendlyDepth0
                << expectation.error;
        }
    }
}

void TestHostileAnswers::unparsableAnswer()
{
    QFETCH(int, kind);
    QFETCH(QByteArray, document);
    QFETCH(bool, friendlyDepth0);
    QFETCH(int, error);
    ScriptedServer server;
    QVERIFY(server.listen());
    document.replace("PORT", QByteArray::number(server.port()));
    server.setHandler([&](const RecordedRequest &request) {
        if (request.path().startsWith("/external")) {
            return ScriptedReply::ok(marker, "application/xml-external-parsed-entity");
        }
        if (friendlyDepth0 && request.header("Depth") == "0") {
            return JobKinds::friendlyAnswer(request);
        }
        if (request.method == "GET") {
            return ScriptedReply::ok(document, "application/xml");
        }
        if (request.method == "PUT") {
            return ScriptedReply::withStatus(201, document).withHeader("ETag", "\"e-2\"");
        }
        if (request.method == "DELETE") {
            return ScriptedReply::withStatus(200, document);
        }
        return ScriptedReply::multistatus(document);
    });

    JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), server.url()));
    QCOMPARE(f.results, 1);
    QVERIFY2(f.elapsedMs < boundMs, qPrintable(QString::number(f.elapsedMs)));
    QVERIFY2(f.job->error() == error, qPrintable(f.job->errorString()));
    if (error != 0) {
        QVERIFY(!f.job->errorText().isEmpty());
    }

    const QString results = JobKinds::resultsOf(Kind(kind), f.job.get());
    QVERIFY2(!results.contains(QLatin1String(marker)), qPrintable(results.left(300)));
    QVERIFY(!JobKinds::errorTextsOf(f.job.get()).contains(QLatin1String(marker)));
    for (const RecordedRequest &request : server.requests()) {
        QVERIFY2(!request.path().startsWith("/external"), request.target.constData());
    }
    if (kind == JobKinds::ItemFetch) {
        // An item's payload travels as bytes, exactly as the server sent them.
        QCOMPARE(static_cast<DavItemFetchJob *>(f.job.get())->item().data(), document);
    } else if (kind != JobKinds::ItemCreate && kind != JobKinds::ItemModify) {
        // Nothing is taken from an answer that could not be read.
        const QStringList lines = results.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString &line : lines) {
            QVERIFY2(line.endsWith(QLatin1String("/old.ics")) || line.trimmed().isEmpty(),
                qPrintable(line.left(300)));
        }
    }
}

QTEST_GUILESS_MAIN(TestHostileAnswers)
#include "tst_hostileanswers.moc"
