#include "origins.h"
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
    void credentialsMayFollow_data();
    void credentialsMayFollow();
    void leavesTls_data();
    void leavesTls();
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

void TestServerUrls::credentialsMayFollow_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("follow");
    QTest::newRow("same origin") << QStringLiteral("http://dav.example:8080/dav/")
                                 << QStringLiteral("http://dav.example:8080/other/") << true;
    QTest::newRow("default http port spelled out")
        << QStringLiteral("http://dav.example/") << QStringLiteral("http://dav.example:80/")
        << true;
    QTest::newRow("default https port spelled out")
        << QStringLiteral("https://dav.example:443/") << QStringLiteral("https://dav.example/")
        << true;
    QTest::newRow("scheme and host in capitals")
        << QStringLiteral("HTTPS://DAV.Example/") << QStringLiteral("https://dav.example/") << true;
    QTest::newRow("http, other port") << QStringLiteral("http://dav.example:8080/")
                                      << QStringLiteral("http://dav.example:8081/") << false;
    QTest::newRow("https, other port") << QStringLiteral("https://dav.example/")
                                       << QStringLiteral("https://dav.example:8443/") << false;
    QTest::newRow("http, other host") << QStringLiteral("http://dav.example/")
                                      << QStringLiteral("http://other.example/") << false;
    QTest::newRow("https, other host") << QStringLiteral("https://dav.example/")
                                       << QStringLiteral("https://other.example/") << false;
    QTest::newRow("http to https elsewhere") << QStringLiteral("http://dav.example/")
                                             << QStringLiteral("https://other.example/") << false;
    QTest::newRow("http to https, same host")
        << QStringLiteral("http://dav.example/") << QStringLiteral("https://dav.example/") << true;
    QTest::newRow("http to https, same host, other port")
        << QStringLiteral("http://dav.example:8080/") << QStringLiteral("https://dav.example:8443/")
        << true;
    QTest::newRow("https to http, same host and port")
        << QStringLiteral("https://dav.example:8080/") << QStringLiteral("http://dav.example:8080/")
        << false;
    QTest::newRow("https to http, same host")
        << QStringLiteral("https://dav.example/") << QStringLiteral("http://dav.example/") << false;
    QTest::newRow("a host below") << QStringLiteral("https://dav.example/")
                                  << QStringLiteral("https://evil.dav.example/") << false;
    QTest::newRow("a host that starts alike")
        << QStringLiteral("https://dav.example/") << QStringLiteral("https://dav.example.evil/")
        << false;
    QTest::newRow("an address for a name")
        << QStringLiteral("http://localhost/") << QStringLiteral("http://127.0.0.1/") << false;
    QTest::newRow("not http") << QStringLiteral("http://dav.example/")
                              << QStringLiteral("ftp://dav.example/") << false;
    QTest::newRow("from what is not http")
        << QStringLiteral("ftp://dav.example/") << QStringLiteral("ftp://dav.example/") << false;
    QTest::newRow("no host") << QStringLiteral("http:///a/") << QStringLiteral("http:///b/")
                             << false;
}

void TestServerUrls::credentialsMayFollow()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, follow);
    QCOMPARE(Sluice::credentialsMayFollow(QUrl(from), QUrl(to)), follow);
}

void TestServerUrls::leavesTls_data()
{
    QTest::addColumn<QString>("from");
    QTest::addColumn<QString>("to");
    QTest::addColumn<bool>("leaves");
    QTest::newRow("https to http")
        << QStringLiteral("https://dav.example/") << QStringLiteral("http://dav.example/") << true;
    QTest::newRow("in capitals") << QStringLiteral("HTTPS://dav.example/")
                                 << QStringLiteral("Http://other.example/") << true;
    QTest::newRow("https to https") << QStringLiteral("https://dav.example/")
                                    << QStringLiteral("https://other.example/") << false;
    QTest::newRow("http to http") << QStringLiteral("http://dav.example/")
                                  << QStringLiteral("http://dav.example/") << false;
    QTest::newRow("http to https")
        << QStringLiteral("http://dav.example/") << QStringLiteral("https://dav.example/") << false;
}

void TestServerUrls::leavesTls()
{
    QFETCH(QString, from);
    QFETCH(QString, to);
    QFETCH(bool, leaves);
    QCOMPARE(Sluice::leavesTls(QUrl(from), QUrl(to)), leaves);
}

void TestServerUrls::withCredentialsFrom_data()
{
    QTest::addColumn<QString>("target");
    QTest::addColumn<QString>("expected");
    QTest::newRow("same origin") << QStringLiteral("http://dav.example:8080/p/")
                                 << QStringLiteral("http://al%40ice:p:w@dav.example:8080/p/");
    QTest::newRow("https on the same host") << QStringLiteral(
        "https://dav.example/p/") << QStringLiteral("https://al%40ice:p:w@dav.example/p/");
    QTest::newRow("https elsewhere")
        << QStringLiteral("https://other.example/p/") << QStringLiteral("https://other.example/p/");
    QTest::newRow("http, other port") << QStringLiteral("http://dav.example:8081/p/")
                                      << QStringLiteral("http://dav.example:8081/p/");
    QTest::newRow("http, other host") << QStringLiteral("http://other.example:8080/p/")
                                      << QStringLiteral("http://other.example:8080/p/");
    QTest::newRow("the server's own user info goes") << QStringLiteral(
        "http://mallory:x@other.example/") << QStringLiteral("http://other.example/");
    QTest::newRow("the server's own user info gives way")
        << QStringLiteral("http://mallory:x@dav.example:8080/p/")
        << QStringLiteral("http://al%40ice:p:w@dav.example:8080/p/");
}

void TestServerUrls::withCredentialsFrom()
{
    QFETCH(QString, target);
    QFETCH(QString, expected);
    QUrl source(QStringLiteral("http://dav.example:8080/dav/"));
    source.setUserName(QStringLiteral("al@ice"));
    source.setPassword(QStringLiteral("p:w"));
    QCOMPARE(
        Sluice::withCredentialsFrom(QUrl(target), source).toString(QUrl::FullyEncoded), expected);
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
        Sluice::withCredentialsFrom(QUrl(target), source).toString(QUrl::FullyEncoded), expected);
}

QTEST_GUILESS_MAIN(TestServerUrls)
#include "tst_serverurls.moc"
