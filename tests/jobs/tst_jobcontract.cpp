#include "jobkinds.h"

#include <QPointer>
#include <QTest>

using namespace Ossel;
using namespace TestSupport;
using JobKinds::Kind;

namespace {

struct EarlyFailure
{
    Errand *job = nullptr;
    int error = 0;
};

// A job of each kind that ends before it sends anything: input it cannot send, a protocol value
// no dialect speaks, nothing to do, or an address the transport will not request.
EarlyFailure failingEarly(Kind kind, const QUrl &root)
{
    auto at = [&root](const QString &path) {
        QUrl url = root;
        url.setPath(path);
        return url;
    };
    QUrl ftp = root;
    ftp.setScheme(QStringLiteral("ftp"));
    switch (kind) {
    case JobKinds::CollectionsFetch:
        return {new DavCollectionsFetchJob(DavUrl(at(QStringLiteral("/dav/")), Protocol(7))),
            RequestProblem};
    case JobKinds::CollectionsMultiFetch:
        return {new DavCollectionsMultiFetchJob({}), NoError};
    case JobKinds::CollectionModify:
        return {new DavCollectionModifyJob(DavUrl(at(QStringLiteral("/dav/cal/")), CalDav)),
            CollectionModifyNothing};
    case JobKinds::PrincipalSearch:
        return {new DavPrincipalSearchJob(DavUrl(at(QStringLiteral("/dav/")), CalDav),
                    DavPrincipalSearchJob::SearchByDisplayName,
                    QStringLiteral("Al") + QChar(1) + QStringLiteral("ce")),
            RequestProblem};
    case JobKinds::ItemsListCalDav:
    case JobKinds::ItemsListCardDav: {
        auto *job = static_cast<DavItemsListJob *>(JobKinds::make(kind, root));
        job->setContentMimeTypes({QStringLiteral("application/x-nothing")});
        return {job, ItemListNoMimeType};
    }
    case JobKinds::ItemsFetch:
        return {new DavItemsFetchJob(DavUrl(at(QStringLiteral("/dav/cal/")), GroupDav),
                    {at(QStringLiteral("/dav/cal/a.ics")).toString()}),
            MultigetUnsupported};
    case JobKinds::CollectionCreate: {
        auto *job = new DavCollectionCreateJob(
            DavUrl(at(QStringLiteral("/dav/new/")), GroupDav), DavCollectionCreateJob::Calendar);
        job->setComponents(DavCollection::VJournal);
        return {job, CollectionCreateUnsupported};
    }
    case JobKinds::HomeSetsFetch:
    case JobKinds::CollectionFetch:
    case JobKinds::CollectionDelete:
    case JobKinds::ItemsSync:
    case JobKinds::ItemFetch:
    case JobKinds::ItemCreate:
    case JobKinds::ItemModify:
    case JobKinds::ItemDelete:
        return {JobKinds::make(kind, ftp), JobKinds::failureNumberOf(kind)};
    }
    return {};
}

} // namespace

/** What every job promises its caller, whichever way it ends. */
class TestJobContract : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void connectAfterStartHearsOneResult_data();
    void connectAfterStartHearsOneResult();
    void execReturnsTheOutcome_data() { connectAfterStartHearsOneResult_data(); }
    void execReturnsTheOutcome();
};

void TestJobContract::connectAfterStartHearsOneResult_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("early");
    for (Kind kind : JobKinds::all()) {
        QTest::addRow("%s", JobKinds::nameOf(kind)) << int(kind) << false;
        QTest::addRow("%s, failing before any request", JobKinds::nameOf(kind))
            << int(kind) << true;
    }
}

void TestJobContract::connectAfterStartHearsOneResult()
{
    QFETCH(int, kind);
    QFETCH(bool, early);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(&JobKinds::friendlyAnswer);
    const QUrl root
        = server.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw"));
    const EarlyFailure failure = early ? failingEarly(Kind(kind), root) : EarlyFailure();
    Errand *job = early ? failure.job : JobKinds::make(Kind(kind), root);
    QVERIFY(job);

    // A caller may connect to the result once start() has returned, however the job ends.
    Outcome<Errand> outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QVERIFY2(outcome.job->error() == failure.error,
        qPrintable(
            QString::number(outcome.job->error()) + QLatin1Char(' ') + outcome.job->errorText()));
    if (early) {
        QCOMPARE(server.requests().size(), 0);
    }
}

void TestJobContract::execReturnsTheOutcome()
{
    QFETCH(int, kind);
    QFETCH(bool, early);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(&JobKinds::friendlyAnswer);
    const QUrl root
        = server.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw"));
    const EarlyFailure failure = early ? failingEarly(Kind(kind), root) : EarlyFailure();
    QPointer<Errand> job = early ? failure.job : JobKinds::make(Kind(kind), root);
    QVERIFY(job);
    int results = 0;
    QObject::connect(job, &Errand::result, [&results] { ++results; });

    // exec() comes back with the one result, and the job disposes of itself afterwards.
    QCOMPARE(job->exec(), failure.error == NoError);
    QCOMPARE(results, 1);
    QVERIFY(job);
    QCOMPARE(job->error(), failure.error);
    QTRY_VERIFY(job.isNull());
    QCOMPARE(results, 1);
}

QTEST_GUILESS_MAIN(TestJobContract)
#include "tst_jobcontract.moc"
