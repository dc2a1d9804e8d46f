#include "davurl.h"
#include "protocolinfo.h"

#include <QBuffer>
#include <QDataStream>
#include <QElapsedTimer>
#include <QTest>

using namespace Ossel;

namespace {

QByteArray streamed(const DavUrl &url, int version = QDataStream::Qt_5_15)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(version);
    out << url;
    return bytes;
}

} // namespace

class TestDavUrl : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaults();
    void displayString_data();
    void displayString();
    void copyOnWrite();
    void roundTrip_data();
    void roundTrip();
    void oddProtocolText_data();
    void oddProtocolText();
    void damagedStream_data();
    void damagedStream();
    void protocolNames_data();
    void protocolNames();
    void protocolByName_data();
    void protocolByName();
};

void TestDavUrl::defaults()
{
    const DavUrl url;
    QCOMPARE(url.protocol(), CalDav);
    QVERIFY(url.url().isEmpty());
    QVERIFY(url.toDisplayString().isEmpty());
}

void TestDavUrl::displayString_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("display");
    QTest::newRow("user and password")
        << QStringLiteral("https://alice:s3cret@dav.example:8443/cal/home/?a=1#f")
        << QStringLiteral("https://dav.example:8443/cal/home/?a=1#f");
    QTest::newRow("user only") << QStringLiteral("http://bob@dav.example/c/")
                               << QStringLiteral("http://dav.example/c/");
    QTest::newRow("no user info") << QStringLiteral("http://dav.example/c/")
                                  << QStringLiteral("http://dav.example/c/");
    QTest::newRow("escaped path") << QStringLiteral("http://u:p@dav.example/a%20b/%C3%A9.ics")
                                  << QStringLiteral("http://dav.example/a b/\u00e9.ics");
}

void TestDavUrl::displayString()
{
    QFETCH(QString, url);
    QFETCH(QString, display);
    const DavUrl davUrl(QUrl(url), CardDav);
    QCOMPARE(davUrl.toDisplayString(), display);
    // The stored URL keeps its credentials.
    QCOMPARE(davUrl.url(), QUrl(url));
}

void TestDavUrl::copyOnWrite()
{
    DavUrl original(QUrl(QStringLiteral("http://dav.example/a/")), CardDav);
    DavUrl copy = original;
    copy.setUrl(QUrl(QStringLiteral("http://dav.example/b/")));
    copy.setProtocol(GroupDav);
    QCOMPARE(original.url(), QUrl(QStringLiteral("http://dav.example/a/")));
    QCOMPARE(original.protocol(), CardDav);
    QCOMPARE(copy.protocol(), GroupDav);
    DavUrl moved = std::move(copy);
    QCOMPARE(moved.protocol(), GroupDav);
    copy = original;
    QCOMPARE(copy.url(), original.url());
}

void TestDavUrl::roundTrip_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<int>("version");
    QTest::newRow("CalDav") << 0 << QUrl(QStringLiteral("https://u:p@dav.example/c/"))
                            << int(QDataStream::Qt_5_15);
    QTest::newRow("CardDav") << 1 << QUrl(QStringLiteral("http://dav.example/ab/"))
                             << int(QDataStream::Qt_4_8);
    QTest::newRow("GroupDav") << 2 << QUrl(QStringLiteral("http://dav.example/g/?x#y"))
                              << int(QDataStream::Qt_5_15);
    QTest::newRow("empty URL") << 0 << QUrl() << int(QDataStream::Qt_5_15);
}

void TestDavUrl::roundTrip()
{
    QFETCH(int, protocol);
    QFETCH(QUrl, url);
    QFETCH(int, version);
    const QByteArray bytes = streamed(DavUrl(url, Protocol(protocol)), version);

    // The format: the protocol number as text, then the URL.
    QDataStream raw(bytes);
    raw.setVersion(version);
    QString text;
    QUrl rawUrl;
    raw >> text >> rawUrl;
    QCOMPARE(text, QString::number(protocol));
    QCOMPARE(rawUrl, url);
    QVERIFY(raw.atEnd());

    QDataStream in(bytes);
    in.setVersion(version);
    DavUrl read(QUrl(QStringLiteral("http://other/")), GroupDav);
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(int(read.protocol()), protocol);
    QCOMPARE(read.url(), url);
}

void TestDavUrl::oddProtocolText_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("protocol");
    QTest::newRow("not a number") << QStringLiteral("CardDav") << 0;
    QTest::newRow("empty") << QString() << 0;
    QTest::newRow("7") << QStringLiteral("7") << 7;
}

void TestDavUrl::oddProtocolText()
{
    QFETCH(QString, text);
    QFETCH(int, protocol);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << text << QUrl(QStringLiteral("http://dav.example/"));
    QDataStream in(bytes);
    DavUrl read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QCOMPARE(int(read.protocol()), protocol);
    QCOMPARE(read.url(), QUrl(QStringLiteral("http://dav.example/")));
}

void TestDavUrl::damagedStream_data()
{
    QTest::addColumn<QByteArray>("bytes");
    const QByteArray whole
        = streamed(DavUrl(QUrl(QStringLiteral("http://dav.example/cal/")), CardDav));
    for (int cut : {0, 1, 4, 6, whole.size() - 1}) {
        QTest::addRow("cut at %d", cut) << whole.left(cut);
    }
    // A length prefix that promises 2 GiB the stream does not have.
    QTest::newRow("huge length") << QByteArray("\x7f\xff\xff\xfe\x00\x31", 6);
    QTest::newRow("odd length") << QByteArray("\x00\x00\x00\x03\x00\x31\x00", 7);
}

void TestDavUrl::damagedStream()
{
    QFETCH(QByteArray, bytes);
    QDataStream in(bytes);
    DavUrl read(QUrl(QStringLiteral("http://before/")), GroupDav);
    QElapsedTimer timer;
    timer.start();
    in >> read;
    QVERIFY(timer.elapsed() < 1000);
    QVERIFY(in.status() != QDataStream::Ok);
    QCOMPARE(read.protocol(), CalDav);
    QVERIFY(read.url().isEmpty());
}

void TestDavUrl::protocolNames_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("contacts");
    QTest::newRow("CalDav") << 0 << QStringLiteral("CalDav") << QString();
    QTest::newRow("CardDav") << 1 << QStringLiteral("CardDav") << QStringLiteral("text/vcard");
    QTest::newRow("GroupDav") << 2 << QStringLiteral("GroupDav") << QStringLiteral("text/x-vcard");
    QTest::newRow("3") << 3 << QString() << QString();
    QTest::newRow("-1") << -1 << QString() << QString();
}

void TestDavUrl::protocolNames()
{
    QFETCH(int, protocol);
    QFETCH(QString, name);
    QFETCH(QString, contacts);
    QCOMPARE(ProtocolInfo::protocolName(Protocol(protocol)), name);
    QCOMPARE(ProtocolInfo::contactsMimeType(Protocol(protocol)), contacts);
}

void TestDavUrl::protocolByName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("logged");
    QTest::newRow("CalDav") << QStringLiteral("CalDav") << 0 << false;
    QTest::newRow("CardDav") << QStringLiteral("CardDav") << 1 << false;
    QTest::newRow("GroupDav") << QStringLiteral("GroupDav") << 2 << false;
    QTest::newRow("lower case") << QStringLiteral("caldav") << 0 << true;
    QTest::newRow("unknown") << QStringLiteral("WebDav") << 0 << true;
}

void TestDavUrl::protocolByName()
{
    QFETCH(QString, name);
    QFETCH(int, protocol);
    QFETCH(bool, logged);
    static QStringList messages;
    messages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType type, const QMessageLogContext &context, const QString &text) {
            messages.append(QString::number(type) + QLatin1Char(' ')
                + QString::fromLatin1(context.category) + QLatin1Char(' ') + text);
        });
    const Protocol found = ProtocolInfo::protocolByName(name);
    qInstallMessageHandler(previous);
    QCOMPARE(int(found), protocol);
    const QStringList expected = logged
        ? QStringList {QString::number(QtCriticalMsg)
            + QStringLiteral(" plinth.dav Unexpected protocol name : ") + name}
        : QStringList();
    QCOMPARE(messages, expected);
}

QTEST_GUILESS_MAIN(TestDavUrl)
#include "tst_davurl.moc"
