#include "davprotocolbase.h"
#include "domcompare.h"
#include "requestdocument.h"
#include "xmlquerybuilder.h"

#include <QTest>

#include <memory>

using namespace Ossel;

namespace {

// Prefixes in the expected trees are arbitrary: only namespaces and local names count.
QByteArray calendarQuery(const QByteArray &component, const QByteArray &timeRange)
{
    return R"(<C:calendar-query xmlns:C="urn:ietf:params:xml:ns:caldav" xmlns:D="DAV:">
                <D:prop><D:getetag/><D:resourcetype/></D:prop>
                <C:filter>
                  <C:comp-filter name="VCALENDAR">
                    <C:comp-filter name=")"
        + component + R"(">)" + timeRange + R"(</C:comp-filter>
                  </C:comp-filter>
                </C:filter>
              </C:calendar-query>)";
}

QByteArray calendarMultiget(const QByteArray &hrefs)
{
    return R"(<calendar-multiget xmlns="urn:ietf:params:xml:ns:caldav" xmlns:d="DAV:">
                <d:prop><d:getetag/><calendar-data/></d:prop>)"
        + hrefs + "</calendar-multiget>";
}

QByteArray addressbookMultiget(const QByteArray &hrefs)
{
    return R"(<card:addressbook-multiget xmlns:card="urn:ietf:params:xml:ns:carddav"
                                         xmlns:d="DAV:">
                <d:prop><d:getetag/><card:address-data><card:allprop/></card:address-data></d:prop>)"
        + hrefs + "</card:addressbook-multiget>";
}

const char eventMime[] = "application/x-vnd.vessa.calendar.event";
const char todoMime[] = "application/x-vnd.vessa.calendar.todo";
const char journalMime[] = "application/x-vnd.vessa.calendar.journal";

const DavMultigetProtocol *multigetDialect(Protocol protocol)
{
    return dynamic_cast<const DavMultigetProtocol *>(dialectForProtocol(protocol));
}

// The URL the multigets of the request documents go to.
const QUrl multigetTarget(QStringLiteral("https://dav.example/ab/"));

// "discovery", "list N" or "multiget"; the multiget builder gets its URLs from the dialect.
std::shared_ptr<XMLQueryBuilder> builderFor(
    Protocol protocol, const QString &which, const QStringList &urls)
{
    const DavProtocolBase *dialect = dialectForProtocol(protocol);
    if (which == QLatin1String("discovery")) {
        return dialect->discoveryQuery();
    }
    if (which == QLatin1String("multiget")) {
        return multigetDialect(protocol)->multigetQuery(urls, multigetTarget);
    }
    const int index = which.midRef(5).toInt();
    return dialect->listQueries().value(index);
}

QString unprefixedViolation(const QDomElement &element)
{
    if (!element.prefix().isEmpty() || element.namespaceURI().isEmpty()) {
        return element.nodeName();
    }
    for (QDomElement child = element.firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        const QString violation = unprefixedViolation(child);
        if (!violation.isEmpty()) {
            return violation;
        }
    }
    return QString();
}

} // namespace

class TestDialectRequests : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestDocuments_data();
    void requestDocuments();
    void cardMultigetHrefsByOrigin_data();
    void cardMultigetHrefsByOrigin();
    void listQueries_data();
    void listQueries();
    void requestTextAsQtXmlWritesIt_data();
    void requestTextAsQtXmlWritesIt();
    void buildersAreHandedOutFresh();
    void parameters();
};

void TestDialectRequests::requestDocuments_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QString>("builder");
    QTest::addColumn<QString>("start");
    QTest::addColumn<QString>("end");
    QTest::addColumn<QStringList>("urls");
    QTest::addColumn<QByteArray>("expected"); // empty: a document without root element
    QTest::addColumn<QString>("mimeType");

    const QString none;
    const QString start = QStringLiteral("20240101T000000Z");
    const QString end = QStringLiteral("20241231T235959Z");
    const QString discovery = QStringLiteral("discovery");
    const QString multiget = QStringLiteral("multiget");
    const QString events = QStringLiteral("list 0");
    const QString todos = QStringLiteral("list 1");
    const QString journals = QStringLiteral("list 2");

    QTest::newRow("caldav discovery")
        << int(CalDav) << discovery << none << none << QStringList()
        << QByteArray(R"(<D:propfind xmlns:D="DAV:" xmlns:C="urn:ietf:params:xml:ns:caldav"
                                     xmlns:A="http://apple.com/ns/ical/"
                                     xmlns:CS="http://calendarserver.org/ns/">
                           <D:prop>
                             <D:displayname/><D:resourcetype/><A:calendar-color/>
                             <C:supported-calendar-component-set/>
                             <D:current-user-privilege-set/><CS:getctag/>
                           </D:prop>
                         </D:propfind>)")
        << none;

    QTest::newRow("caldav events, no time range")
        << int(CalDav) << events << none << none << QStringList() << calendarQuery("VEVENT", "")
        << QString::fromLatin1(eventMime);
    QTest::newRow("caldav events, start and end")
        << int(CalDav) << events << start << end << QStringList()
        << calendarQuery(
               "VEVENT", R"(<C:time-range start="20240101T000000Z" end="20241231T235959Z"/>)")
        << QString::fromLatin1(eventMime);
    QTest::newRow("caldav events, start only")
        << int(CalDav) << events << start << none << QStringList()
        << calendarQuery("VEVENT", R"(<C:time-range start="20240101T000000Z"/>)")
        << QString::fromLatin1(eventMime);
    QTest::newRow("caldav events, end only")
        << int(CalDav) << events << none << end << QStringList()
        << calendarQuery("VEVENT", R"(<C:time-range end="20241231T235959Z"/>)")
        << QString::fromLatin1(eventMime);
    QTest::newRow("caldav events, empty start is no start")
        << int(CalDav) << events << QString(QLatin1String("")) << end << QStringList()
        << calendarQuery("VEVENT", R"(<C:time-range end="20241231T235959Z"/>)")
        << QString::fromLatin1(eventMime);
    QTest::newRow("caldav events, empty start and end are no range")
        << int(CalDav) << events << QString(QLatin1String("")) << QString(QLatin1String(""))
        << QStringList() << calendarQuery("VEVENT", "") << QString::fromLatin1(eventMime);
    QTest::newRow("caldav to-dos, start and end")
        << int(CalDav) << todos << start << end << QStringList()
        << calendarQuery(
               "VTODO", R"(<C:time-range start="20240101T000000Z" end="20241231T235959Z"/>)")
        << QString::fromLatin1(todoMime);
    QTest::newRow("caldav journals, no time range")
        << int(CalDav) << journals << none << none << QStringList() << calendarQuery("VJOURNAL", "")
        << QString::fromLatin1(journalMime);
    // The builder copies the bounds as given; checking their format is the caller's business.
    QTest::newRow("caldav journals, bounds copied unchanged")
        << int(CalDav) << journals << QStringLiteral("yesterday") << QStringLiteral("a&b")
        << QStringList()
        << calendarQuery("VJOURNAL", R"(<C:time-range start="yesterday" end="a&amp;b"/>)")
        << QString::fromLatin1(journalMime);

    QTest::newRow("caldav multiget, no urls")
        << int(CalDav) << multiget << none << none << QStringList() << QByteArray() << none;
    QTest::newRow("caldav multiget, one url")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/calendars/anna/work/1.ics")}
        << calendarMultiget("<d:href>/calendars/anna/work/1.ics</d:href>") << none;
    QTest::newRow("caldav multiget, several urls in order")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/cal/b.ics"),
               QStringLiteral("https://dav.example/cal/a.ics"),
               QStringLiteral("https://dav.example/cal/c.ics")}
        << calendarMultiget("<d:href>/cal/b.ics</d:href><d:href>/cal/a.ics</d:href>"
                            "<d:href>/cal/c.ics</d:href>")
        << none;
    QTest::newRow("caldav multiget, escaped space is a literal space")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example:8443/cal/team%20meeting.ics")}
        << calendarMultiget("<d:href>/cal/team meeting.ics</d:href>") << none;
    QTest::newRow("caldav multiget, remote id as display text")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/cal/caf\u00e9 au lait.ics")}
        << calendarMultiget("<d:href>/cal/caf\xc3\xa9 au lait.ics</d:href>") << none;
    // Decoding these would name another resource ("/"), or no valid one ("%", "?", "#").
    QTest::newRow("caldav multiget, escaped delimiters stay escaped")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/cal/a%2Fb%25c%3Fd%23e.ics")}
        << calendarMultiget("<d:href>/cal/a%2Fb%25c%3Fd%23e.ics</d:href>") << none;
    QTest::newRow("caldav multiget, blanks around a url")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral(" https://dav.example/cal/1.ics \t")}
        << calendarMultiget("<d:href>/cal/1.ics</d:href>") << none;
    QTest::newRow("caldav multiget, a path alone")
        << int(CalDav) << multiget << none << none << QStringList {QStringLiteral("/cal/p q.ics")}
        << calendarMultiget("<d:href>/cal/p q.ics</d:href>") << none;
    QTest::newRow("caldav multiget, href to escape")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/cal/a&b.ics")}
        << calendarMultiget("<d:href>/cal/a&amp;b.ics</d:href>") << none;
    // QtXml's own writer takes a document with a character outside the BMP.
    QTest::newRow("caldav multiget, href outside the BMP")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/cal/1.ics"),
               QString::fromUtf8("https://dav.example/cal/\xf0\x9f\x98\x80.ics")}
        << calendarMultiget("<d:href>/cal/1.ics</d:href><d:href>/cal/\xf0\x9f\x98\x80.ics</d:href>")
        << none;
    QTest::newRow("caldav multiget, user info, query and fragment dropped")
        << int(CalDav) << multiget << none << none
        << QStringList {QStringLiteral("https://anna:s3cret@dav.example/cal/1.ics?x=1#top")}
        << calendarMultiget("<d:href>/cal/1.ics</d:href>") << none;

    QTest::newRow("carddav discovery") << int(CardDav) << discovery << none << none << QStringList()
                                       << QByteArray(R"(<propfind xmlns="DAV:">
                           <prop>
                             <displayname/><resourcetype/><current-user-privilege-set/>
                             <getctag xmlns="http://calendarserver.org/ns/"/>
                           </prop>
                         </propfind>)") << none;
    const QByteArray contactListing = R"(<d:propfind xmlns:d="DAV:">
                                           <d:prop><d:displayname/><d:resourcetype/><d:getetag/></d:prop>
                                         </d:propfind>)";
    QTest::newRow("carddav contacts") << int(CardDav) << events << none << none << QStringList()
                                      << contactListing << QStringLiteral("text/directory");
    QTest::newRow("carddav contacts ignore the time range")
        << int(CardDav) << events << start << end << QStringList() << contactListing
        << QStringLiteral("text/directory");
    QTest::newRow("carddav multiget, no urls")
        << int(CardDav) << multiget << none << none << QStringList() << QByteArray() << none;
    // Items on the multiget's origin are named by their path, others by their whole URL.
    QTest::newRow("carddav multiget, one url")
        << int(CardDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/addressbooks/anna/default/1.vcf")}
        << addressbookMultiget("<d:href>/addressbooks/anna/default/1.vcf</d:href>") << none;
    QTest::newRow("carddav multiget, three urls in order")
        << int(CardDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/ab/3.vcf"),
               QStringLiteral("https://dav.example:8443/ab/1.vcf"),
               QStringLiteral("https://dav.example/ab/2.vcf")}
        << addressbookMultiget("<d:href>/ab/3.vcf</d:href>"
                               "<d:href>https://dav.example:8443/ab/1.vcf</d:href>"
                               "<d:href>/ab/2.vcf</d:href>")
        << none;
    QTest::newRow("carddav multiget, escaped space")
        << int(CardDav) << multiget << none << none
        << QStringList {QStringLiteral("https://dav.example/ab/john%20doe.vcf"),
               QStringLiteral("http://other.example/ab/jane%20doe.vcf")}
        << addressbookMultiget("<d:href>/ab/john doe.vcf</d:href>"
                               "<d:href>http://other.example/ab/jane doe.vcf</d:href>")
        << none;
    // The password must never reach the request body.
    QTest::newRow("carddav multiget, user info dropped")
        << int(CardDav) << multiget << none << none
        << QStringList {QStringLiteral("https://anna:s3cret@dav.example/ab/1.vcf"),
               QStringLiteral("https://anna:s3cret@other.example/ab/2.vcf?rev=2"),
               QStringLiteral("https://anna@other.example/ab/3.vcf")}
        << addressbookMultiget("<d:href>/ab/1.vcf</d:href>"
                               "<d:href>https://other.example/ab/2.vcf?rev=2</d:href>"
                               "<d:href>https://other.example/ab/3.vcf</d:href>")
        << none;

    QTest::newRow("groupdav discovery")
        << int(GroupDav) << discovery << none << none << QStringList()
        << QByteArray(R"(<D:propfind xmlns:D="DAV:">
                           <D:prop>
                             <D:displayname/><D:resourcetype/><D:current-user-privilege-set/>
                           </D:prop>
                         </D:propfind>)")
        << none;
    QTest::newRow("groupdav items ignore the time range")
        << int(GroupDav) << events << start << end << QStringList()
        << QByteArray(R"(<D:propfind xmlns:D="DAV:">
                           <D:prop><D:displayname/><D:resourcetype/><D:getetag/></D:prop>
                         </D:propfind>)")
        << none;
}

void TestDialectRequests::requestDocuments()
{
    QFETCH(int, protocol);
    QFETCH(QString, builder);
    QFETCH(QString, start);
    QFETCH(QString, end);
    QFETCH(QStringList, urls);
    QFETCH(QByteArray, expected);
    QFETCH(QString, mimeType);

    const std::shared_ptr<XMLQueryBuilder> query = builderFor(Protocol(protocol), builder, urls);
    QVERIFY(query);
    if (!start.isNull()) {
        query->setParam(QStringLiteral("start"), start);
    }
    if (!end.isNull()) {
        query->setParam(QStringLiteral("end"), end);
    }
    QCOMPARE(query->mimeType(), mimeType);

    const QDomDocument document = query->buildDocument();
    const QString text = document.toString(1);
    if (expected.isEmpty()) {
        QCOMPARE(query->buildText(), text);
        QVERIFY(document.documentElement().isNull());
        QVERIFY(!document.hasChildNodes());
        return;
    }
    QVERIFY2(!text.startsWith(QLatin1String("<?xml")), qPrintable(text));
    QCOMPARE(requestText(document), text);
    QCOMPARE(query->buildText(), text);
    QCOMPARE(unprefixedViolation(document.documentElement()), QString());

    const QDomDocument wanted = DomCompare::parsed(expected);
    QVERIFY(!wanted.documentElement().isNull());
    // The tree as built, and the tree a server parses from the text that goes on the wire.
    QCOMPARE(
        DomCompare::difference(wanted.documentElement(), document.documentElement()), QString());
    const QDomDocument sent = DomCompare::parsed(text.toUtf8());
    QCOMPARE(DomCompare::difference(wanted.documentElement(), sent.documentElement()), QString());
}

void TestDialectRequests::cardMultigetHrefsByOrigin_data()
{
    QTest::addColumn<QUrl>("requestUrl");
    QTest::addColumn<QString>("itemUrl");
    QTest::addColumn<QString>("href");
    const QUrl https(QStringLiteral("https://anna:pw@dav.example/ab/"));
    const QUrl http(QStringLiteral("http://dav.example:8080/ab/"));
    QTest::newRow("same origin") << https << QStringLiteral("https://dav.example/ab/1.vcf")
                                 << QStringLiteral("/ab/1.vcf");
    QTest::newRow("the default port written out")
        << https << QStringLiteral("https://dav.example:443/ab/1.vcf")
        << QStringLiteral("/ab/1.vcf");
    QTest::newRow("host and scheme in capitals")
        << https << QStringLiteral("HTTPS://DAV.Example/ab/1.vcf") << QStringLiteral("/ab/1.vcf");
    QTest::newRow("same origin on another port")
        << http << QStringLiteral("http://dav.example:8080/ab/1.vcf")
        << QStringLiteral("/ab/1.vcf");
    QTest::newRow("query and fragment of a path dropped")
        << https << QStringLiteral("https://dav.example/ab/1.vcf?x=1#top")
        << QStringLiteral("/ab/1.vcf");
    QTest::newRow("escaped delimiters stay escaped")
        << https << QStringLiteral("https://dav.example/ab/a%2Fb%25c%3Fd%23e.vcf")
        << QStringLiteral("/ab/a%2Fb%25c%3Fd%23e.vcf");
    QTest::newRow("a path alone") << https << QStringLiteral("/ab/p q.vcf")
                                  << QStringLiteral("/ab/p q.vcf");
    QTest::newRow("other scheme") << https << QStringLiteral("http://dav.example/ab/1.vcf")
                                  << QStringLiteral("http://dav.example/ab/1.vcf");
    QTest::newRow("other port") << http << QStringLiteral("http://dav.example/ab/1.vcf")
                                << QStringLiteral("http://dav.example/ab/1.vcf");
    QTest::newRow("other host") << https << QStringLiteral("https://cards.example/ab/1.vcf")
                                << QStringLiteral("https://cards.example/ab/1.vcf");
    QTest::newRow("no request URL") << QUrl() << QStringLiteral("https://dav.example/ab/1.vcf")
                                    << QStringLiteral("https://dav.example/ab/1.vcf");
}

void TestDialectRequests::cardMultigetHrefsByOrigin()
{
    QFETCH(QUrl, requestUrl);
    QFETCH(QString, itemUrl);
    QFETCH(QString, href);
    const auto builder = multigetDialect(CardDav)->multigetQuery({itemUrl}, requestUrl);
    QCOMPARE(builder->param(QStringLiteral("requestUrl")).toUrl(), requestUrl);
    const QDomElement root = builder->buildDocument().documentElement();
    const QDomNodeList hrefs
        = root.elementsByTagNameNS(QStringLiteral("DAV:"), QStringLiteral("href"));
    QCOMPARE(hrefs.size(), 1);
    QCOMPARE(hrefs.at(0).toElement().text(), href);
}

void TestDialectRequests::listQueries_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<QStringList>("mimeTypes");
    QTest::newRow("caldav: events, to-dos, journals")
        << int(CalDav)
        << QStringList {QString::fromLatin1(eventMime), QString::fromLatin1(todoMime),
               QString::fromLatin1(journalMime)};
    QTest::newRow("carddav: contacts")
        << int(CardDav) << QStringList {QStringLiteral("text/directory")};
    QTest::newRow("groupdav: one query without type") << int(GroupDav) << QStringList {QString()};
}

void TestDialectRequests::listQueries()
{
    QFETCH(int, protocol);
    QFETCH(QStringList, mimeTypes);
    QStringList found;
    for (const std::shared_ptr<XMLQueryBuilder> &query :
        dialectForProtocol(Protocol(protocol))->listQueries()) {
        QVERIFY(query);
        found.append(query->mimeType());
    }
    QCOMPARE(found, mimeTypes);
}

void TestDialectRequests::requestTextAsQtXmlWritesIt_data()
{
    QTest::addColumn<QByteArray>("source");

    QTest::newRow("nested, empty and prefixed elements")
        << QByteArray(R"(<d:multistatus xmlns:d="DAV:"><d:response><d:href>/a b.ics</d:href>)"
                      R"(<d:propstat><d:prop><d:getetag/><x:y xmlns:x="urn:x"/></d:prop>)"
                      R"(</d:propstat></d:response><e/></d:multistatus>)");
    QTest::newRow("escapes in text")
        << QByteArray("<a xmlns=\"urn:a\">1 &lt; 2 &amp; \"q\" 'a' ]]&gt; ]&gt; &#13;&#10;&#9;"
                      "caf\xc3\xa9</a>");
    QTest::newRow("escapes in attributes")
        << QByteArray("<a xmlns=\"urn:a\" k=\"v&#9;w&#10;x&#13;&quot;&lt;&amp;'&gt;\" l=\"2\" "
                      "m=\"]]&gt;\"/>");
    QTest::newRow("text and elements mixed")
        << QByteArray("<a xmlns=\"urn:a\">head<b>in</b>mid<c/><d>x<e/>y</d>tail</a>");
    QTest::newRow("element in no namespace") << QByteArray("<a><b xmlns=\"urn:b\">t</b></a>");
    // These go through QtXml's writer, so its output is the answer whatever it is.
    QTest::newRow("character outside the BMP")
        << QByteArray("<a xmlns=\"urn:a\">\xf0\x9f\x98\x80</a>");
    QTest::newRow("CDATA section") << QByteArray("<a xmlns=\"urn:a\"><![CDATA[<x>]]></a>");
    QTest::newRow("comment") << QByteArray("<a xmlns=\"urn:a\"><!-- c --><b/></a>");
    QTest::newRow("attribute in a namespace")
        << QByteArray("<a xmlns=\"urn:a\" xmlns:p=\"urn:p\" p:k=\"v\"/>");
    QTest::newRow("processing instruction first")
        << QByteArray("<?xml version=\"1.0\"?><a xmlns=\"urn:a\"/>");
}

void TestDialectRequests::requestTextAsQtXmlWritesIt()
{
    QFETCH(QByteArray, source);

    QDomDocument document;
    QVERIFY(document.setContent(source, true));
    QCOMPARE(requestText(document), document.toString(1));
}

void TestDialectRequests::buildersAreHandedOutFresh()
{
    // Dialects are shared by every job: what one job sets on its builder must not reach the
    // builders of the next.
    const DavProtocolBase *caldav = dialectForProtocol(CalDav);
    const auto first = caldav->listQueries();
    first.at(0)->setParam(QStringLiteral("start"), QStringLiteral("20240101T000000Z"));
    const auto second = caldav->listQueries();
    QVERIFY(first.at(0) != second.at(0));
    QCOMPARE(
        DomCompare::difference(DomCompare::parsed(calendarQuery("VEVENT", "")).documentElement(),
            second.at(0)->buildDocument().documentElement()),
        QString());

    const auto one = multigetDialect(CalDav)->multigetQuery(
        {QStringLiteral("http://h/c/1.ics")}, QUrl(QStringLiteral("http://h/c/")));
    const auto other = multigetDialect(CalDav)->multigetQuery({}, QUrl());
    QVERIFY(one != other);
    QVERIFY(other->buildDocument().documentElement().isNull());

    // A document the caller changes is its own; the next call builds a new one.
    QDomDocument changed = one->buildDocument();
    changed.documentElement().removeChild(changed.documentElement().firstChildElement());
    QCOMPARE(
        DomCompare::difference(
            DomCompare::parsed(calendarMultiget("<d:href>/c/1.ics</d:href>")).documentElement(),
            one->buildDocument().documentElement()),
        QString());
}

void TestDialectRequests::parameters()
{
    const auto builder = multigetDialect(CardDav)->multigetQuery(
        {QStringLiteral("http://h/a/1.vcf"), QStringLiteral("http://h/a/2.vcf")},
        QUrl(QStringLiteral("http://h/a/")));
    QCOMPARE(builder->param(QStringLiteral("urls")).toStringList(),
        QStringList({QStringLiteral("http://h/a/1.vcf"), QStringLiteral("http://h/a/2.vcf")}));

    QVERIFY(!builder->param(QStringLiteral("never set")).isValid());
    QVERIFY(builder->param(QStringLiteral("never set")).toString().isEmpty());
    QVERIFY(builder->param(QStringLiteral("never set")).toStringList().isEmpty());

    builder->setParam(QStringLiteral("urls"), QStringList {QStringLiteral("http://h/a/3.vcf")});
    builder->setParam(QStringLiteral("urls"), QStringList());
    QCOMPARE(builder->param(QStringLiteral("urls")).toStringList(), QStringList());
    QVERIFY(builder->buildDocument().documentElement().isNull());
}

QTEST_GUILESS_MAIN(TestDialectRequests)

#include "tst_dialectrequests.moc"
