#include "davcollection.h"
#include "davitem.h"

#include <QDataStream>
#include <QTest>

using namespace Ossel;

class TestDavItem : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void defaultItemStream();
    void roundTrip_data();
    void roundTrip();
    void damagedStream();
    void copyOnWrite();
    void collections();
};

void TestDavItem::defaultItemStream()
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << DavItem();

    QByteArray expected;
    QDataStream parts(&expected, QIODevice::WriteOnly);
    parts << DavUrl() << QString() << QByteArray() << QString();
    QCOMPARE(bytes, expected);

    QDataStream in(bytes);
    DavItem read(DavUrl(QUrl(QStringLiteral("http://x/")), CardDav), QStringLiteral("a"), "b",
        QStringLiteral("c"));
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(read.url().url().isEmpty());
    QVERIFY(read.contentType().isEmpty());
    QVERIFY(read.data().isEmpty());
    QVERIFY(read.etag().isEmpty());
}

void TestDavItem::roundTrip_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("etag");
    QTest::newRow("calendar") << QByteArray("BEGIN:VCALENDAR\r\nVERSION:2.0\r\nEND:VCALENDAR\r\n")
                              << QStringLiteral("\"6f2a-1\"");
    QTest::newRow("zero bytes") << QByteArray("a\0b\0\0c", 6) << QStringLiteral("W/\"weak\"");
    QTest::newRow("empty payload") << QByteArray() << QStringLiteral("\"\"");
}

void TestDavItem::roundTrip()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, etag);
    const DavItem item(DavUrl(QUrl(QStringLiteral("https://u:p@dav.example/c/1.ics")), GroupDav),
        QStringLiteral("text/calendar"), data, etag);
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out << item;

    QDataStream in(bytes);
    DavItem read;
    in >> read;
    QCOMPARE(in.status(), QDataStream::Ok);
    QVERIFY(in.atEnd());
    QCOMPARE(read.url().url(), item.url().url());
    QCOMPARE(read.url().protocol(), GroupDav);
    QCOMPARE(read.contentType(), item.contentType());
    QCOMPARE(read.data(), data);
    QCOMPARE(read.etag(), etag);
}

void TestDavItem::damagedStream()
{
    const DavItem item(DavUrl(QUrl(QStringLiteral("http://dav.example/c/1.ics")), CalDav),
        QStringLiteral("text/calendar"), QByteArray(300, 'x'), QStringLiteral("\"e\""));
    QByteArray whole;
    QDataStream out(&whole, QIODevice::WriteOnly);
    out << item;
    for (int cut = 0; cut < whole.size(); cut += 7) {
        QDataStream in(whole.left(cut));
        DavItem read = item;
        in >> read;
        QVERIFY2(in.status() != QDataStream::Ok, qPrintable(QString::number(cut)));
        QVERIFY(read.data().isEmpty());
        QVERIFY(read.etag().isEmpty());
        QVERIFY(read.url().url().isEmpty());
    }
    // The payload's length prefix claims far more than follows.
    QByteArray lying = whole;
    const int payloadAt = whole.indexOf(QByteArray(300, 'x')) - 4;
    lying.replace(payloadAt, 4, QByteArray("\x7f\xff\xff\xff", 4));
    QDataStream in(lying);
    DavItem read;
    in >> read;
    QVERIFY(in.status() != QDataStream::Ok);
    QVERIFY(read.data().isEmpty());
}

void TestDavItem::copyOnWrite()
{
    DavItem original(DavUrl(QUrl(QStringLiteral("http://dav.example/1")), CalDav),
        QStringLiteral("text/calendar"), "one", QStringLiteral("\"1\""));
    DavItem copy = original;
    copy.setEtag(QStringLiteral("\"2\""));
    copy.setData("two");
    copy.setContentType(QStringLiteral("text/vcard"));
    copy.setUrl(DavUrl(QUrl(QStringLiteral("http://dav.example/2")), CardDav));
    QCOMPARE(original.etag(), QStringLiteral("\"1\""));
    QCOMPARE(original.data(), QByteArray("one"));
    QCOMPARE(original.contentType(), QStringLiteral("text/calendar"));
    QCOMPARE(original.url().protocol(), CalDav);
    QCOMPARE(copy.etag(), QStringLiteral("\"2\""));
}

void TestDavItem::collections()
{
    const DavCollection empty;
    QCOMPARE(empty.privileges(), Privileges());
    QVERIFY(!empty.color().isValid());
    QCOMPARE(empty.contentTypes(), DavCollection::ContentTypes());

    DavCollection built(DavUrl(QUrl(QStringLiteral("http://dav.example/cal/")), CalDav),
        QStringLiteral("Work"), DavCollection::VEvent | DavCollection::VTodo);
    QCOMPARE(built.privileges(), Privileges(All));
    QCOMPARE(built.displayName(), QStringLiteral("Work"));
    QCOMPARE(built.contentTypes(), DavCollection::VEvent | DavCollection::VTodo);
    QVERIFY(built.CTag().isEmpty());
    QVERIFY(built.syncToken().isEmpty());
    QVERIFY(!built.color().isValid());

    DavCollection copy = built;
    copy.setPrivileges(Read | WriteContent);
    copy.setColor(QColor(QStringLiteral("#ff8800")));
    copy.setCTag(QStringLiteral("ctag-2"));
    copy.setSyncToken(QStringLiteral("http://dav.example/ns/sync/7"));
    copy.setDisplayName(QStringLiteral("Home"));
    copy.setContentTypes(DavCollection::VCard);
    QCOMPARE(built.privileges(), Privileges(All));
    QVERIFY(!built.color().isValid());
    QCOMPARE(copy.privileges(), Read | WriteContent);
    QCOMPARE(copy.color(), QColor(QStringLiteral("#ff8800")));
    QCOMPARE(copy.CTag(), QStringLiteral("ctag-2"));
    QCOMPARE(copy.syncToken(), QStringLiteral("http://dav.example/ns/sync/7"));
    QVERIFY(built.syncToken().isEmpty());
    QCOMPARE(int(WriteAcl), 0x80);
    QCOMPARE(int(DavCollection::VCalendar), 0x20);
}

QTEST_GUILESS_MAIN(TestDavItem)
#include "tst_davitem.moc"
