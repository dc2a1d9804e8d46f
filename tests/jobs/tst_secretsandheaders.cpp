#include "davcollectionsmultifetchjob.h"
#include "jobkinds.h"
#include "sluice.h"
#include "transportsettings.h"

#include <QLoggingCategory>
#include <QMutex>
#include <QScopeGuard>
#include <QTest>

using namespace Ossel;
using namespace TestSupport;
using JobKinds::Kind;

namespace {

const QString user = QStringLiteral("alice");
// A blank and an at sign, so that the password also has an escaped form to look for.
const QString password = QStringLiteral("Zq7 s3cret@pw");

QStringList passwordForms()
{
    QUrl url(QStringLiteral("http://127.0.0.1/"));
    url.setPassword(password);
    return {password, url.password(QUrl::FullyEncoded),
        QString::fromLatin1((user + QLatin1Char(':') + password).toUtf8().toBase64())};
}

// Everything logged anywhere in the process while a test runs, at every level.
QMutex logMutex;
QStringList logLines;
QtMessageHandler previousHandler = nullptr;

void recordMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    {
        QMutexLocker locker(&logMutex);
        logLines.append(QString::fromLatin1(context.category ? context.category : "")
            + QLatin1Char(' ') + message);
    }
    if (type == QtFatalMsg && previousHandler) {
        previousHandler(type, context, message);
    }
}

QString firstLeak(const QString &text)
{
    for (const QString &form : passwordForms()) {
        if (text.contains(form)) {
            return form;
        }
    }
    return QString();
}

// The login is Digest, so that every job meets a challenge and answers it.
ScriptedReply challengeOr(const RecordedRequest &request, const ScriptedReply &reply)
{
    if (!ScriptedServer::digestAuthMatches(request, user.toUtf8(), password.toUtf8(), "dav")) {
        return ScriptedReply::digestChallenge("dav", "nonce-3");
    }
    return reply;
}

const QByteArray injected = "&#13;&#10;X-Injected: yes";

// The friendly server's answers with a line break and a header line in every href, every etag
// and every Location.
ScriptedReply poisonedAnswer(const RecordedRequest &request)
{
    ScriptedReply reply = JobKinds::friendlyAnswer(request);
    if (request.method == "PUT") {
        reply.withHeader("Location", "/dav/cal/b.ics%0D%0AX-Injected:%20yes");
    }
    reply.body.replace("</d:href>", injected + "</d:href>");
    reply.body.replace("</d:getetag>", injected + "</d:getetag>");
    // The address book's own href stays whole (the home set naming it does not): without it,
    // its listing fails with nothing listed to follow up.
    reply.body.replace("<d:response><d:href>/dav/book/" + injected + "</d:href>",
        "<d:response><d:href>/dav/book/</d:href>");
    return reply;
}

QString requestProblems(const ScriptedServer &server)
{
    QStringList problems;
    for (const RecordedRequest &request : server.requests()) {
        if (request.hasHeader("X-Injected")) {
            problems << QStringLiteral("header added: ") + QString::fromLatin1(request.target);
        }
        for (const char c : request.target) {
            if (c == '\r' || c == '\n' || c == ' ') {
                problems << QStringLiteral("raw blank or line end in ")
                        + QString::fromLatin1(request.target.toPercentEncoding());
                break;
            }
        }
    }
    return problems.join(QLatin1Char('\n'));
}

// The jobs a caller starts on what a finished job handed out: fetch, change and delete each
// item, list the collections found.
QVector<Errand *> followUpsOf(Kind kind, Errand *job)
{
    QVector<Errand *> followUps;
    DavItem::List items;
    if (kind == JobKinds::ItemsListCalDav || kind == JobKinds::ItemsListCardDav) {
        items = static_cast<DavItemsListJob *>(job)->items();
    } else if (kind == JobKinds::ItemsFetch) {
        items = static_cast<DavItemsFetchJob *>(job)->items();
    } else if (kind == JobKinds::ItemCreate) {
        items = {static_cast<DavItemCreateJob *>(job)->item()};
    } else if (kind == JobKinds::CollectionsFetch) {
        for (const DavCollection &collection :
            static_cast<DavCollectionsFetchJob *>(job)->collections()) {
            followUps << new DavItemsListJob(collection.url(), std::make_shared<EtagCache>());
        }
    }
    for (DavItem item : qAsConst(items)) {
        item.setData(JobKinds::itemData.toUtf8());
        followUps << new DavItemFetchJob(item) << new DavItemModifyJob(item)
                  << new DavItemDeleteJob(item);
    }
    return followUps;
}

} // namespace

class TestSecretsAndHeaders : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void passwordNeverShown_data();
    void passwordNeverShown();
    void bearerTokenNeverShown_data();
    void bearerTokenNeverShown();
    void jobSettingsCarryTheirOwnToken_data();
    void jobSettingsCarryTheirOwnToken();
    void credentialsStayWithTheirOrigin_data();
    void credentialsStayWithTheirOrigin();
    void serverTextAddsNoHeader_data();
    void serverTextAddsNoHeader();
    void locationAddsNoHeader_data();
    void locationAddsNoHeader();
};

void TestSecretsAndHeaders::initTestCase()
{
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=true"));
    previousHandler = qInstallMessageHandler(recordMessage);
}

void TestSecretsAndHeaders::cleanupTestCase()
{
    qInstallMessageHandler(previousHandler);
    QLoggingCategory::setFilterRules(QString());
}

void TestSecretsAndHeaders::passwordNeverShown_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("scenario");
    for (Kind kind : JobKinds::all()) {
        for (const char *scenario :
            {"success", "server error", "conflict", "wrong password", "refused", "cut off"}) {
            QTest::addRow("%s, %s", JobKinds::nameOf(kind), scenario)
                << int(kind) << QString::fromLatin1(scenario);
        }
    }
}

void TestSecretsAndHeaders::passwordNeverShown()
{
    QFETCH(int, kind);
    QFETCH(QString, scenario);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([&scenario](const RecordedRequest &request) {
        if (scenario == QLatin1String("wrong password")) {
            return ScriptedReply::basicChallenge("dav");
        }
        ScriptedReply reply = JobKinds::friendlyAnswer(request);
        if (scenario == QLatin1String("server error")) {
            reply = ScriptedReply::withStatus(500, "<html>trouble</html>");
        } else if (scenario == QLatin1String("conflict")) {
            reply = request.method == "GET" ? reply : ScriptedReply::withStatus(412);
        } else if (scenario == QLatin1String("cut off")) {
            reply.mode = ScriptedReply::Mode::CloseMidBody;
            reply.cutAfterBytes = 10;
        }
        return challengeOr(request, reply);
    });
    QUrl root = server.url(QStringLiteral("/"), user, password);
    if (scenario == QLatin1String("refused")) {
        ScriptedServer closed;
        QVERIFY(closed.listen());
        root.setPort(closed.port());
    }

    {
        QMutexLocker locker(&logMutex);
        logLines.clear();
    }
    Errand *job = JobKinds::make(Kind(kind), root);
    QStringList signalTexts;
    auto recordStrings = [&signalTexts](const QVariantList &arguments) {
        for (const QVariant &argument : arguments) {
            signalTexts << argument.toString();
        }
    };
    if (auto *fetch = qobject_cast<DavCollectionsFetchJob *>(job)) {
        QObject::connect(fetch, &DavCollectionsFetchJob::collectionDiscovered, fetch,
            [&](int protocol, const QString &url, const QString &configured) {
                recordStrings({protocol, url, configured});
            });
    } else if (auto *multi = qobject_cast<DavCollectionsMultiFetchJob *>(job)) {
        QObject::connect(multi, &DavCollectionsMultiFetchJob::collectionDiscovered, multi,
            [&](int protocol, const QString &url, const QString &configured) {
                recordStrings({protocol, url, configured});
            });
    }
    QObject::connect(job, &Errand::infoMessage, job,
        [&](Errand *, const QString &message) { recordStrings({message}); });
    JobKinds::Finished f = JobKinds::run(job);
    QCOMPARE(f.results, 1);
    if (scenario == QLatin1String("success")) {
        QVERIFY2(f.job->error() == 0, qPrintable(f.job->errorText()));
        QVERIFY(server.requests().size() >= 2); // the challenge, then the request with login
    } else if (scenario != QLatin1String("conflict") && scenario != QLatin1String("cut off")) {
        QVERIFY(f.job->error() != 0);
    }

    const QString errors = JobKinds::errorTextsOf(f.job.get());
    QVERIFY2(firstLeak(errors).isEmpty(), qPrintable(errors));
    const QString shown = signalTexts.join(QLatin1Char('\n'));
    QVERIFY2(firstLeak(shown).isEmpty(), qPrintable(shown));
    QMutexLocker locker(&logMutex);
    QVERIFY(!logLines.isEmpty()); // the debug output is really on
    for (const QString &line : qAsConst(logLines)) {
        QVERIFY2(firstLeak(line).isEmpty(), qPrintable(line));
    }
}

void TestSecretsAndHeaders::bearerTokenNeverShown_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("scenario");
    for (Kind kind : JobKinds::all()) {
        for (const char *scenario : {"success", "expired", "refused", "server error"}) {
            QTest::addRow("%s, %s", JobKinds::nameOf(kind), scenario)
                << int(kind) << QString::fromLatin1(scenario);
        }
    }
}

// Every job sends the token of its origin's settings, renews it once, and shows it nowhere:
// not in errors, signals or debug output.
void TestSecretsAndHeaders::bearerTokenNeverShown()
{
    QFETCH(int, kind);
    QFETCH(QString, scenario);
    const QString current = QStringLiteral("tok-Current.7");
    const QString fresh = QStringLiteral("tok-Fresh.8");
    ScriptedServer server;
    QVERIFY(server.listen());
    const QByteArray accepted = (scenario == QLatin1String("expired") ? fresh : current).toUtf8();
    server.setHandler([&](const RecordedRequest &request) {
        if (scenario == QLatin1String("refused")
            || request.header("Authorization") != "Bearer " + accepted) {
            return ScriptedReply::withStatus(401).withHeader("WWW-Authenticate",
                "Bearer error=\"invalid_token\", error_description=\"expired\"");
        }
        if (scenario == QLatin1String("server error")) {
            return ScriptedReply::withStatus(500, "<html>trouble</html>");
        }
        return JobKinds::friendlyAnswer(request);
    });
    Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
    const Sluice::TransportSettings before = settings;
    Sluice::OriginSettings origin;
    origin.bearerToken = [&](Sluice::TokenWanted wanted, const QString &) {
        return wanted == Sluice::TokenWanted::Current ? current : fresh;
    };
    settings.setOriginSettings(server.url(), origin);
    Sluice::TransportSettings::setDefaults(settings);
    const auto restore = qScopeGuard([&before] { Sluice::TransportSettings::setDefaults(before); });
    {
        QMutexLocker locker(&logMutex);
        logLines.clear();
    }
    JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), server.url()));
    QCOMPARE(f.results, 1);
    if (scenario == QLatin1String("success") || scenario == QLatin1String("expired")) {
        QVERIFY2(f.job->error() == 0, qPrintable(f.job->errorText()));
    } else {
        QVERIFY(f.job->error() != 0);
    }
    bool sent = false;
    for (const RecordedRequest &request : server.requests()) {
        sent = sent || request.header("Authorization") == "Bearer " + accepted;
    }
    QVERIFY(sent);
    const QString errors = JobKinds::errorTextsOf(f.job.get());
    // The multi-fetch job hands on its first failure's text alone, without the transport's
    // reason, for every kind of failure.
    if (scenario == QLatin1String("refused") && JobKinds::davJobOf(f.job.get())) {
        QVERIFY2(errors.contains(QLatin1String("invalid_token: expired")), qPrintable(errors));
    }
    QMutexLocker locker(&logMutex);
    QVERIFY(!logLines.isEmpty());
    for (const QString &token : {current, fresh}) {
        QVERIFY2(!errors.contains(token), qPrintable(errors));
        for (const QString &line : qAsConst(logLines)) {
            QVERIFY2(!line.contains(token), qPrintable(line));
        }
    }
}

void TestSecretsAndHeaders::jobSettingsCarryTheirOwnToken_data()
{
    QTest::addColumn<int>("kind");
    for (Kind kind : JobKinds::all()) {
        QTest::addRow("%s", JobKinds::nameOf(kind)) << int(kind);
    }
}

// Two accounts on one server: a job given settings of its own sends its own token on every
// request, its sub-jobs' included, and the defaults' token for the same origin on none.
void TestSecretsAndHeaders::jobSettingsCarryTheirOwnToken()
{
    QFETCH(int, kind);
    const QByteArray own = "tok-Own.1";
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const RecordedRequest &request) {
        if (request.header("Authorization") != "Bearer " + own) {
            return ScriptedReply::withStatus(401).withHeader(
                "WWW-Authenticate", "Bearer error=\"invalid_token\"");
        }
        return JobKinds::friendlyAnswer(request);
    });
    const auto tokenSettings = [&server](const QString &token) {
        Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
        Sluice::OriginSettings origin;
        origin.bearerToken = [token](Sluice::TokenWanted, const QString &) { return token; };
        settings.setOriginSettings(server.url(), origin);
        return settings;
    };
    const Sluice::TransportSettings before = Sluice::TransportSettings::defaults();
    Sluice::TransportSettings::setDefaults(tokenSettings(QStringLiteral("tok-Other.2")));
    const auto restore = qScopeGuard([&before] { Sluice::TransportSettings::setDefaults(before); });

    Errand *job = JobKinds::make(Kind(kind), server.url());
    if (Ossel::DavJobBase *dav = JobKinds::davJobOf(job)) {
        dav->setTransportSettings(tokenSettings(QString::fromLatin1(own)));
    } else if (auto *multi = qobject_cast<Ossel::DavCollectionsMultiFetchJob *>(job)) {
        multi->setTransportSettings(tokenSettings(QString::fromLatin1(own)));
    }
    JobKinds::Finished f = JobKinds::run(job);
    QCOMPARE(f.results, 1);
    QVERIFY2(f.job->error() == 0, qPrintable(f.job->errorText()));
    QVERIFY(!server.requests().isEmpty());
    for (const RecordedRequest &request : server.requests()) {
        QCOMPARE(request.header("Authorization"), "Bearer " + own);
    }
}

void TestSecretsAndHeaders::credentialsStayWithTheirOrigin_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<bool>("otherName");
    for (Kind kind : JobKinds::all()) {
        QTest::addRow("%s, other port", JobKinds::nameOf(kind)) << int(kind) << false;
        QTest::addRow("%s, other host name", JobKinds::nameOf(kind)) << int(kind) << true;
    }
}

void TestSecretsAndHeaders::credentialsStayWithTheirOrigin()
{
    QFETCH(int, kind);
    QFETCH(bool, otherName);
    ScriptedServer first;
    ScriptedServer other;
    QVERIFY(first.listen());
    QVERIFY(other.listen());
    // Each request, once logged in, is sent on to the same path elsewhere, which asks for a
    // login again: the one login must stay behind with the origin it was given for.
    ScriptedServer *target = otherName ? &first : &other;
    QList<RecordedRequest> elsewhere;
    first.setHandler([&](const RecordedRequest &request) {
        if (otherName && request.header("Host").startsWith("localhost")) {
            elsewhere << request;
            return ScriptedReply::basicChallenge("elsewhere");
        }
        QUrl moved = target->url(QString::fromLatin1(request.target));
        if (otherName) {
            moved.setHost(QStringLiteral("localhost"));
        }
        return challengeOr(request, ScriptedReply::redirect(307, moved.toEncoded()));
    });
    other.setHandler([&](const RecordedRequest &request) {
        elsewhere << request;
        return ScriptedReply::basicChallenge("elsewhere");
    });

    JobKinds::Finished f
        = JobKinds::run(JobKinds::make(Kind(kind), first.url(QStringLiteral("/"), user, password)));
    QCOMPARE(f.results, 1);
    QVERIFY(!elsewhere.isEmpty());
    bool loggedIn = false;
    for (const RecordedRequest &request : first.requests()) {
        loggedIn = loggedIn
            || ScriptedServer::digestAuthMatches(request, user.toUtf8(), password.toUtf8(), "dav");
    }
    QVERIFY(loggedIn);
    for (const RecordedRequest &request : qAsConst(elsewhere)) {
        QVERIFY2(!request.hasHeader("Authorization"), request.header("Authorization").constData());
    }
}

void TestSecretsAndHeaders::serverTextAddsNoHeader_data()
{
    QTest::addColumn<int>("kind");
    for (Kind kind : JobKinds::all()) {
        QTest::addRow("%s", JobKinds::nameOf(kind)) << int(kind);
    }
}

void TestSecretsAndHeaders::serverTextAddsNoHeader()
{
    QFETCH(int, kind);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler(poisonedAnswer);

    JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), server.url()));
    QCOMPARE(f.results, 1);
    QVector<Errand *> followUps = followUpsOf(Kind(kind), f.job.get());
    int refused = 0;
    for (Errand *job : qAsConst(followUps)) {
        JobKinds::Finished followed = JobKinds::run(job);
        QCOMPARE(followed.results, 1);
        DavJobBase *dav = JobKinds::davJobOf(followed.job.get());
        if (dav && dav->davError().jobErrorCode() == Sluice::InvalidRequestHeader) {
            ++refused;
            QVERIFY(!dav->errorText().isEmpty());
        }
    }
    if (kind == JobKinds::ItemsListCalDav || kind == JobKinds::ItemsListCardDav) {
        // The listed etag holds the line break: a conditional request with it is refused.
        QVERIFY(!followUps.isEmpty());
        QVERIFY(refused > 0);
    }
    const QString problems = requestProblems(server);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

void TestSecretsAndHeaders::locationAddsNoHeader_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("location");
    const QVector<QPair<const char *, QByteArray>> locations = {
        {"escaped line break", "/dav/next%0D%0AX-Injected:%20yes"},
        {"folded line", "/dav/next\r\n X-Injected: yes"},
        {"bare CR", "/dav/next\rX-Injected: yes"},
        {"bare LF", "/dav/next\nX-Injected: yes"},
    };
    for (const auto &location : locations) {
        for (Kind kind : {JobKinds::HomeSetsFetch, JobKinds::ItemsListCalDav, JobKinds::ItemFetch,
                 JobKinds::ItemModify, JobKinds::ItemCreate, JobKinds::ItemDelete}) {
            QTest::addRow("%s, %s, 302", JobKinds::nameOf(kind), location.first)
                << int(kind) << 302 << location.second;
        }
        // A created item's address, read back with a GET.
        QTest::addRow("item create PUT, %s, 201", location.first)
            << int(JobKinds::ItemCreate) << 201 << location.second;
    }
}

void TestSecretsAndHeaders::locationAddsNoHeader()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, location);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([&](const RecordedRequest &request) {
        if (request.path().startsWith("/dav/next") || (status == 201 && request.method == "GET")) {
            return JobKinds::friendlyAnswer(request);
        }
        ScriptedReply reply = ScriptedReply::withStatus(status);
        reply.withHeader("Location", location);
        return reply;
    });
    JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), server.url()));
    QCOMPARE(f.results, 1);
    QVERIFY(server.requests().size() >= 1);
    const QString problems = requestProblems(server);
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
}

QTEST_GUILESS_MAIN(TestSecretsAndHeaders)
#include "tst_secretsandheaders.moc"
