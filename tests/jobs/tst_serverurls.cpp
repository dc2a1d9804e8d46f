#include "serverurls.h"

#include <QTest>

using namespace Ossel;

class TestServerUrls : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void resolveHref_data();
    void resolveHref();
    void isRequestable_data();
    void isRequestable();
    void withCredentialsFrom_data();
    void withCredentialsFrom();
    void withCredentialsFromNone_data();
    void withCredentialsFromNone();
};

void TestServerUrls::resolveHref_data()
{
    QTest::addColumn<QString>("base");
    QTest::addColumn<QString>("href");
    QTest::addColumn<QString>("expected");
    const QString base = QStringLiteral("http://alice:pw@dav.example:8080/dav/home/?x=1#top");
    QTest::newRow("absolute path keeps the rest of the base")
        << base << QStringLiteral("/principals/alice/")
        << QStringLiteral("http://alice:pw@dav.example:8080/principals/alice/?x=1#top");
    QTest::newRow("escaped absolute path")
        << QStringLiteral("http://dav.example/") << QStringLiteral("/cal/my%20cal/")
        << QStringLiteral("http://dav.example/cal/my%20cal/");
    QTest::newRow("complete URL stands alone")
        << base << QStringLiteral("https://other.example/p/a/")
        << QStringLiteral("https://other.example/p/a/");
    QTest::newRow("relative reference") << base << QStringLiteral("work/")
                                        << QStringLiteral("http://dav.example:8080/dav/home/work/");
    QTest::newRow("relative reference upwards")
        << base << QStringLiteral("../shared/")
        << QStringLiteral("http://dav.example:8080/dav/shared/");
    QTest::newRow("a name that looks like a host")
        << QStringLiteral("http://dav.example/cal/") << QStringLiteral("calendar.example.org/")
        << QStringLiteral("http://dav.example/cal/calendar.example.org/");
}

void TestServerUrls::resolveHref()
{
    QFETCH(QString, base);
    QFETCH(QString, href);
    QFETCH(QString, expected);
    QCOMPARE(Ossel::resolveHref(QUrl(base), href).toString(QUrl::FullyEncoded), expected);
}

void TestServerUrls::isRequestable_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("requestable");
    QTest::newRow("http") << QStringLiteral("http://dav.example/") << true;
    QTest::newRow("HTTPS") << QStringLiteral("HTTPS://dav.example/") << true;
    QTest::newRow("file") << QStringLiteral("file:///etc/passwd") << false;
    QTest::newRow("mailto") << QStringLiteral("mailto:alice@dav.example") << false;
    QTest::newRow("ftp") << QStringLiteral("ftp://dav.example/") << false;
    QTest::newRow("no host") << QStringLiteral("http:///cal/") << false;
}

void TestServerUrls::isRequestable()
{
    QFETCH(QString, url);
    QFETCH(bool, requestable);
    QCOMPARE(Ossel::isRequestable(QUrl(url)), requestable);
}

void TestServerUrls::withCredentialsFrom_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("https elsewhere") << QStringLiteral("https://other.example/p/")
                                     << QStringLiteral("https://al%40ice:p:w@other.example/p/");
    QTest::newRow("same origin") << QStringLiteral("http://dav.example:8080/p/")
                                 << QStringLiteral("http://al%40ice:p:w@dav.example:8080/p/");
    QTest::newRow("http, other port") << QStringLiteral("http://dav.example:8081/p/")
                                      << QStringLiteral("http://dav.example:8081/p/");
    QTest::newRow("http, other host") << QStringLiteral("http://other.example:8080/p/")
                                      << QStringLiteral("http://other.example:8080/p/");
    QTest::newRow("the server's own user info goes") << QStringLiteral(
        "http://mallory:x@other.example/") << QStringLiteral("http://other.example/");
}

void TestServerUrls::withCredentialsFrom()
{
    QFETCH(QString, target);
    QFETCH(QString, expected);
    QUrl source(QStringLiteral("http://dav.example:8080/dav/"));
    source.setUserName(QStringLiteral("al@ice"));
    source.setPassword(QStringLiteral("p:w"));
    QCOMPARE(
        Ossel::withCredentialsFrom(QUrl(target), source).toString(QUrl::FullyEncoded), expected);
}

void TestServerUrls::withCredentialsFromNone_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("same origin") << QStringLiteral("http://dav.example:8080/p/a%20b.ics")
                                 << QStringLiteral("http://dav.example:8080/p/a%20b.ics");
    QTest::newRow("https elsewhere")
        << QStringLiteral("https://other.example/p/") << QStringLiteral("https://other.example/p/");
    QTest::newRow("the server's own user info goes") << QStringLiteral(
        "http://mallory:x@dav.example:8080/p/") << QStringLiteral("http://dav.example:8080/p/");
    QTest::newRow("an empty user info goes too") << QStringLiteral("http://@dav.example:8080/p/")
                                                 << QStringLiteral("http://dav.example:8080/p/");
}

void TestServerUrls::withCredentialsFromNone()
{
    QFETCH(QString, target);
    QFETCH(QString, expected);
    const QUrl source(QStringLiteral("http://dav.example:8080/dav/"));
    QCOMPARE(
        Ossel::withCredentialsFrom(QUrl(target), source).toString(QUrl::FullyEncoded), expected);
}

QTEST_GUILESS_MAIN(TestServerUrls)
#include "tst_serverurls.moc"
