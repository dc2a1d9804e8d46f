/*
 * Feeds stored server answers and hand-written WebDAV XML to readSyncAnswer(),
 * offersSyncCollection() and errorNamesPrecondition() and compares what they extract with known
 * values, without any network. Qt Test fills a table from each _data() slot and runs the slot of
 * the matching name once per row, so column names and types have to agree with the QFETCH lines.
 * Sync answers go in as raw bytes, while the other two functions get DOM elements by way of
 * rootOf(). The slots share no state.
 */
#include "davxml.h"
#include "synccollection.h"

#include <QFile>
#include <QTest>

using namespace Ossel;

namespace {

// Gives a null element if the file does not open or the parsed document has no root, so callers
// check isNull() first. The document belongs to the caller, which keeps the tree alive while the
// returned element is in use.
QDomElement rootOf(const QString &fixture, QDomDocument *document)
{
    // SYNC_FIXTURES has to expand to a quoted literal, because the compiler joins it with the "/"
    // next to it.
    QFile file(QStringLiteral(SYNC_FIXTURES "/") + fixture);
    if (!file.open(QIODevice::ReadOnly)) {
        return QDomElement();
    }
    *document = parseDavDocument(file.readAll());
    return document->documentElement();
}

// Looks only at the first child of the root, its first propstat and the first prop in that. A
// missing step yields a null element, on which the next lookup is harmless and null again.
QDomElement firstProp(const QDomElement &multistatus)
{
    return multistatus.firstChildElement()
        .firstChildElement(QStringLiteral("propstat"))
        .firstChildElement(QStringLiteral("prop"));
}

} // namespace

class TestSyncCollection : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void serverAnswers_data();
    void serverAnswers();
    void responses();
    void supportedReports_data();
    void supportedReports();
    void preconditions_data();
    void preconditions();
};

void TestSyncCollection::serverAnswers_data()
{
    // Each server's answer to a first sync of a calendar holding one event, probe-1.ics.
    QTest::addColumn<QString>("fixture");
    // Tokens are compared as plain text, as their form differs by server: the rows hold an http
    // URL, bare hex digits, a data: URI and a decimal number.
    QTest::addColumn<QString>("token");
    QTest::addRow("Radicale 3.1, token first")
        << QStringLiteral("radicale-3.1-report-sync-collection.xml")
        << QStringLiteral("http://radicale.org/ns/sync/"
                          "65ad5ab556b39e925cdca9181e4418637c501d273fb2f5d"
                          "ae4d2dc70d473e96e");
    QTest::addRow("Xandikos 0.2") << QStringLiteral("xandikos-0.2-report-sync-collection.xml")
                                  << QStringLiteral("06e980a7cd0395077b2be4d3a976c3a89f92fdb2");
    QTest::addRow("DAViCal 1.1") << QStringLiteral("davical-1.1-report-sync-collection.xml")
                                 << QStringLiteral("data:,1");
    QTest::addRow("SOGo 5.8") << QStringLiteral("sogo-5.8-report-sync-collection.xml")
                              << QStringLiteral("1798274308");
}

void TestSyncCollection::serverAnswers()
{
    QFETCH(QString, fixture);
    QFETCH(QString, token);
    QFile file(QStringLiteral(SYNC_FIXTURES "/") + fixture);
    QVERIFY(file.open(QIODevice::ReadOnly));
    SyncAnswer answer;
    QVERIFY(readSyncAnswer(file.readAll(), &answer));
    QVERIFY(answer.hasToken);
    QCOMPARE(answer.token, token);
    // A failed QCOMPARE leaves the slot, so first() below never meets an empty list.
    QCOMPARE(answer.responses.size(), 1);
    const SyncResponse &response = answer.responses.first();
    // Only the end is compared, so that the rows need not carry each server's own path.
    QVERIFY2(response.href.endsWith(QLatin1String("/probe-1.ics")), qPrintable(response.href));
    // Zero stands for a response without a status of its own, like bare.doc in responses(); the
    // status inside a propstat is not reported here.
    QCOMPARE(response.status, 0);
    QVERIFY(response.hasProperties);
    // The quotes are part of the etag and must survive reading.
    QVERIFY(response.etag.startsWith(QLatin1Char('"')));
    QVERIFY(!response.isCollection);
}

void TestSyncCollection::responses()
{
    // RFC 6578 §3.8 and §3.10, with a member collection and propstats in an odd order.
    const QByteArray body = R"(<?xml version="1.0"?>
<D:multistatus xmlns:D="DAV:">
  <D:response>
    <D:href> http://www.example.com/home/cyrusdaboo/test.doc </D:href>
    <D:propstat><D:prop><D:getetag>"00001-abcd1"</D:getetag></D:prop>
      <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  </D:response>
  <D:response>
    <D:href>/home/cyrusdaboo/gone.doc</D:href>
    <D:status>HTTP/1.1 404 Not Found</D:status>
  </D:response>
  <D:response>
    <D:href>/home/cyrusdaboo/</D:href>
    <D:status>HTTP/1.1 507 Insufficient Storage</D:status>
    <D:error><D:number-of-matches-within-limits/></D:error>
  </D:response>
  <D:response>
    <D:href>/home/cyrusdaboo/sub/</D:href>
    <D:propstat><D:prop><D:getetag/></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>
    <D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>
      <D:status>HTTP/1.1 200 OK</D:status></D:propstat>
  </D:response>
  <D:response>
    <D:href>/home/cyrusdaboo/bare.doc</D:href>
  </D:response>
  <D:sync-token>http://example.com/ns/sync/1233</D:sync-token>
  <D:sync-token>http://example.com/ns/sync/second</D:sync-token>
</D:multistatus>)";
    SyncAnswer answer;
    QVERIFY(readSyncAnswer(body, &answer));
    // With two sync-token elements the first one wins: 1233, not "second".
    QCOMPARE(answer.token, QStringLiteral("http://example.com/ns/sync/1233"));
    // The indexes below rely on responses keeping their document order.
    QCOMPARE(answer.responses.size(), 5);
    // The blanks around the href are gone, but the absolute URL is not cut down to a path.
    QCOMPARE(answer.responses.at(0).href,
        QStringLiteral("http://www.example.com/home/cyrusdaboo/test.doc"));
    QCOMPARE(answer.responses.at(0).etag, QStringLiteral("\"00001-abcd1\""));
    QCOMPARE(answer.responses.at(1).status, 404);
    QVERIFY(!answer.responses.at(1).hasProperties);
    // A 507 on the collection's own href arrives as an ordinary response and does not make the
    // reader fail, so its status is what tells a caller that the answer was truncated.
    QCOMPARE(answer.responses.at(2).status, 507);
    // For sub/ the 404 propstat comes before the 200 one. The resource type is still found in the
    // second, and the getetag named in the first leaves the etag empty.
    QVERIFY(answer.responses.at(3).hasProperties);
    QVERIFY(answer.responses.at(3).isCollection);
    QVERIFY(answer.responses.at(3).etag.isEmpty());
    QCOMPARE(answer.responses.at(4).status, 0);
    QVERIFY(!answer.responses.at(4).hasProperties);

    // Reuses the answer filled above, so hasToken has to be reset to false rather than keep its
    // earlier true.
    QVERIFY(readSyncAnswer("<multistatus xmlns=\"DAV:\"><response><href>/a</href></response>"
                           "</multistatus>",
        &answer));
    QVERIFY(!answer.hasToken);
    // An empty token is a token all the same, which the job then refuses to keep.
    QVERIFY(readSyncAnswer("<multistatus xmlns=\"DAV:\"><sync-token/></multistatus>", &answer));
    QVERIFY(answer.hasToken);
    QVERIFY(answer.token.isEmpty());
    // Well-formed XML is not enough: a root other than multistatus makes the reader return false.
    QVERIFY(!readSyncAnswer("<error xmlns=\"DAV:\"/>", &answer));
}

void TestSyncCollection::supportedReports_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("offered");
    QTest::addRow("Radicale 3.1") << QStringLiteral(
        "radicale-3.1-propfind-supported-report-set.xml")
                                  << true;
    // Its reports without the report element RFC 3253 §3.1.5 wraps them in.
    QTest::addRow("Xandikos 0.2") << QStringLiteral(
        "xandikos-0.2-propfind-supported-report-set.xml")
                                  << true;
    QTest::addRow("DAViCal 1.1") << QStringLiteral("davical-1.1-propfind-supported-report-set.xml")
                                 << true;
    QTest::addRow("SOGo 5.8") << QStringLiteral("sogo-5.8-propfind-supported-report-set.xml")
                              << true;
    QTest::addRow("SabreDAV 1.8") << QStringLiteral(
        "sabredav-1.8-propfind-supported-report-set.xml")
                                  << false;
}

void TestSyncCollection::supportedReports()
{
    QFETCH(QString, fixture);
    QFETCH(bool, offered);
    QDomDocument document;
    const QDomElement root = rootOf(fixture, &document);
    // Stops on an unreadable fixture, which could otherwise pass for a server that does not offer
    // the report.
    QVERIFY(!root.isNull());
    QCOMPARE(offersSyncCollection(firstProp(root)), offered);
}

// Each row states the result for both names, so a document naming one precondition also shows that
// the other is not reported.
void TestSyncCollection::preconditions_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<bool>("validSyncToken");
    QTest::addColumn<bool>("supportedReport");
    QTest::addRow("Radicale 3.1, unknown token")
        << QStringLiteral("radicale-3.1-report-sync-collection-unknown-token.xml") << true << false;
    QTest::addRow("SabreDAV 1.8, no such report")
        << QStringLiteral("sabredav-1.8-report-sync-collection-refused.xml") << false << true;
    QTest::addRow("a multistatus names no precondition")
        << QStringLiteral("davical-1.1-report-sync-collection.xml") << false << false;
}

void TestSyncCollection::preconditions()
{
    QFETCH(QString, fixture);
    QFETCH(bool, validSyncToken);
    QFETCH(bool, supportedReport);
    QDomDocument document;
    const QDomElement root = rootOf(fixture, &document);
    QVERIFY(!root.isNull());
    QCOMPARE(errorNamesPrecondition(root, QStringLiteral("valid-sync-token")), validSyncToken);
    QCOMPARE(errorNamesPrecondition(root, QStringLiteral("supported-report")), supportedReport);
}

// Runs on a QCoreApplication, so no display is needed. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSyncCollection)
#include "tst_synccollection.moc"
