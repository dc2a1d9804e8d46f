#include "jobkinds.h"

#include <QLocale>
#include <QTest>

using namespace Ossel;
using namespace TestSupport;
using JobKinds::Kind;

namespace {

// An HTTP-date in each of the three forms RFC 9110 §5.6.7 makes a recipient read.
enum class DateForm { Imf, Rfc850, Asctime };

QByteArray httpDate(const QDateTime &time, DateForm form)
{
    const QDateTime utc = time.toUTC();
    const QLocale c = QLocale::c();
    switch (form) {
    case DateForm::Imf:
        return c.toString(utc, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss 'GMT'")).toLatin1();
    case DateForm::Rfc850:
        return c.toString(utc, QStringLiteral("dddd, dd-MMM-yy hh:mm:ss 'GMT'")).toLatin1();
    case DateForm::Asctime:
        // The day is padded with a blank to two characters.
        return (c.toString(utc, QStringLiteral("ddd MMM "))
            + QStringLiteral("%1").arg(utc.date().day(), 2, 10, QLatin1Char(' '))
            + c.toString(utc, QStringLiteral(" hh:mm:ss yyyy")))
            .toLatin1();
    }
    return {};
}

const QDateTime inAnHour = QDateTime::currentDateTimeUtc().addSecs(3600);
constexpr int noRetryAfter = -1;
constexpr int oneDay = 24 * 60 * 60;

} // namespace

class TestRetryAfter : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void values_data();
    void values();
    void everyJobKeepsIt_data();
    void everyJobKeepsIt();
};

void TestRetryAfter::values_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("header"); // empty: no Retry-After at all
    QTest::addColumn<int>("seconds"); // from the answer on; noRetryAfter: invalid
    QTest::addColumn<QDateTime>("at"); // the time named, where a date in the future names it
    const int get = JobKinds::ItemFetch;
    // An HTTP-date counts whole seconds.
    const QDateTime hour = inAnHour.addMSecs(-inAnHour.time().msec());
    QTest::newRow("429, seconds") << get << 429 << QByteArray("120") << 120 << QDateTime();
    QTest::newRow("503, seconds") << get << 503 << QByteArray("30") << 30 << QDateTime();
    QTest::newRow("429, zero seconds") << get << 429 << QByteArray("0") << 0 << QDateTime();
    QTest::newRow("503, IMF-fixdate")
        << get << 503 << httpDate(inAnHour, DateForm::Imf) << 3600 << hour;
    QTest::newRow("429, RFC 850 date")
        << get << 429 << httpDate(inAnHour, DateForm::Rfc850) << 3600 << hour;
    QTest::newRow("429, asctime date")
        << get << 429 << httpDate(inAnHour, DateForm::Asctime) << 3600 << hour;
    // A time gone by means at once, not a time before the answer.
    QTest::newRow("date in the past")
        << get << 429 << QByteArray("Sun, 06 Nov 1994 08:49:37 GMT") << 0 << QDateTime();
    QTest::newRow("enormous seconds")
        << get << 429 << QByteArray("99999999999999999999999") << oneDay << QDateTime();
    QTest::newRow("two days of seconds")
        << get << 503 << QByteArray("172800") << oneDay << QDateTime();
    QTest::newRow("date far ahead")
        << get << 503 << QByteArray("Fri, 31 Dec 9999 23:59:59 GMT") << oneDay << QDateTime();
    QTest::newRow("garbage") << get << 429 << QByteArray("soon") << noRetryAfter << QDateTime();
    QTest::newRow("negative seconds")
        << get << 429 << QByteArray("-5") << noRetryAfter << QDateTime();
    QTest::newRow("fraction of seconds")
        << get << 429 << QByteArray("1.5") << noRetryAfter << QDateTime();
    QTest::newRow("date without its zone")
        << get << 429 << QByteArray("Sun, 06 Nov 2094 08:49:37") << noRetryAfter << QDateTime();
    QTest::newRow("date with a day that is none")
        << get << 429 << QByteArray("Sun, 31 Feb 2094 08:49:37 GMT") << noRetryAfter << QDateTime();
    QTest::newRow("429 without the header")
        << get << 429 << QByteArray() << noRetryAfter << QDateTime();
    // Only throttling answers say when to come back.
    QTest::newRow("500 with the header")
        << get << 500 << QByteArray("120") << noRetryAfter << QDateTime();
    QTest::newRow("507 to a GET") << get << 507 << QByteArray("120") << noRetryAfter << QDateTime();
    QTest::newRow("507 to a sync")
        << int(JobKinds::ItemsSync) << 507 << QByteArray("120") << 120 << QDateTime();
    QTest::newRow("429 to a sync")
        << int(JobKinds::ItemsSync) << 429 << QByteArray("60") << 60 << QDateTime();
}

void TestRetryAfter::values()
{
    QFETCH(int, kind);
    QFETCH(int, status);
    QFETCH(QByteArray, header);
    QFETCH(int, seconds);
    QFETCH(QDateTime, at);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::withStatus(status);
    if (!header.isEmpty()) {
        reply.withHeader("Retry-After", header);
    }
    server.enqueue(reply);
    // HTTP-dates count whole seconds.
    const QDateTime before = QDateTime::currentDateTimeUtc().addSecs(-1);
    const JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), server.url(QString())));
    const QDateTime after = QDateTime::currentDateTimeUtc().addSecs(1);
    QCOMPARE(f.results, 1);
    DavJobBase *job = JobKinds::davJobOf(f.job.get());
    QCOMPARE(job->latestResponseCode(), status);
    const QDateTime retryAfter = job->retryAfter();
    if (seconds == noRetryAfter) {
        QVERIFY2(!retryAfter.isValid(), qPrintable(retryAfter.toString(Qt::ISODate)));
    } else if (at.isValid()) {
        QCOMPARE(retryAfter, at);
    } else {
        QVERIFY(retryAfter.isValid());
        const QDateTime earliest
            = seconds == oneDay ? before.addSecs(oneDay + 1) : before.addSecs(seconds);
        const QDateTime latest
            = seconds == oneDay ? after.addSecs(oneDay - 1) : after.addSecs(seconds);
        QVERIFY2(retryAfter >= earliest && retryAfter <= latest,
            qPrintable(retryAfter.toString(Qt::ISODateWithMs) + QLatin1String(" not in ")
                + earliest.toString(Qt::ISODateWithMs) + QLatin1String(" to ")
                + latest.toString(Qt::ISODateWithMs)));
    }
    // Whether to retry stays the status's question.
    QCOMPARE(job->canRetryLater(), status != 500);
}

void TestRetryAfter::everyJobKeepsIt_data()
{
    QTest::addColumn<int>("kind");
    for (Kind kind : JobKinds::all()) {
        if (kind != JobKinds::CollectionsMultiFetch) {
            QTest::addRow("%s", JobKinds::nameOf(kind)) << int(kind);
        }
    }
}

void TestRetryAfter::everyJobKeepsIt()
{
    QFETCH(int, kind);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([](const RecordedRequest &) {
        return ScriptedReply::withStatus(429).withHeader("Retry-After", "120");
    });
    const QDateTime before = QDateTime::currentDateTimeUtc();
    const JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), server.url(QString())));
    QCOMPARE(f.results, 1);
    DavJobBase *job = JobKinds::davJobOf(f.job.get());
    QVERIFY(job->error() != 0);
    QVERIFY(job->canRetryLater());
    QVERIFY(job->retryAfter().isValid());
    QVERIFY(job->retryAfter() >= before.addSecs(120));
    QVERIFY(job->retryAfter() <= QDateTime::currentDateTimeUtc().addSecs(120));
}

QTEST_GUILESS_MAIN(TestRetryAfter)
#include "tst_retryafter.moc"
