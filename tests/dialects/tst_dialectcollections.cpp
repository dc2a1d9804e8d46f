#include "davcollection.h"
#include "davprotocolbase.h"

#include <QDomDocument>
#include <QFile>
#include <QTest>

using namespace Ossel;

namespace {

using Types = DavCollection::ContentTypes;

const int everyCalendarKind = DavCollection::VEvent | DavCollection::VTodo
    | DavCollection::VFreeBusy | DavCollection::VJournal | DavCollection::VCalendar;

// The first propstat of the first response, found with the DOM's own lookups so that the
// helpers under test elsewhere play no part here.
QDomElement firstPropstat(const QDomDocument &document)
{
    return document.documentElement()
        .elementsByTagNameNS(QStringLiteral("DAV:"), QStringLiteral("propstat"))
        .at(0)
        .toElement();
}

QDomElement propOf(const QDomElement &propstat)
{
    return propstat.elementsByTagNameNS(QStringLiteral("DAV:"), QStringLiteral("prop"))
        .at(0)
        .toElement();
}

} // namespace

class TestDialectCollections : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void serverAnswers_data();
    void serverAnswers();
    void missingElements_data();
    void missingElements();
};

void TestDialectCollections::serverAnswers_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<bool>("matches");
    QTest::addColumn<int>("contentTypes");

    const auto row = [](const char *fixture, Protocol protocol, bool matches, int types) {
        const char *names[] = {"caldav", "carddav", "groupdav"};
        QTest::addRow("%s, %s", fixture, names[protocol])
            << QString::fromLatin1(fixture) << int(protocol) << matches << types;
    };
    const int none = 0;
    const int vcard = DavCollection::VCard;

    // Prefixed names, two components named.
    row("sabredav-propfind-calendar.xml", CalDav, true,
        DavCollection::VEvent | DavCollection::VTodo);
    row("sabredav-propfind-calendar.xml", CardDav, false, vcard);
    row("sabredav-propfind-calendar.xml", GroupDav, false, none);
    // Default namespaces; the component set only in a 404 propstat.
    row("davical-propfind-calendar.xml", CalDav, true, everyCalendarKind);
    row("davical-propfind-calendar.xml", CardDav, false, vcard);
    row("davical-propfind-calendar.xml", GroupDav, false, none);
    row("synthetic-calendar-mixed-case-component.xml", CalDav, true, DavCollection::VEvent);
    row("synthetic-calendar-all-components.xml", CalDav, true, everyCalendarKind);
    row("synthetic-calendar-unknown-component.xml", CalDav, true, none);
    row("synthetic-calendar-comp-in-dav-namespace.xml", CalDav, true, DavCollection::VEvent);
    // "calendar" outside the CalDAV namespace, component set outside it too.
    row("synthetic-calendar-wrong-namespaces.xml", CalDav, false, everyCalendarKind);

    row("sabredav-propfind-addressbook.xml", CardDav, true, vcard);
    row("sabredav-propfind-addressbook.xml", CalDav, false, everyCalendarKind);
    row("sabredav-propfind-addressbook.xml", GroupDav, false, none);
    row("davical-propfind-addressbook.xml", CardDav, true, vcard);
    row("synthetic-addressbook-in-caldav-namespace.xml", CardDav, false, vcard);

    row("sogo-propfind-groupdav-calendar.xml", GroupDav, true,
        DavCollection::VEvent | DavCollection::VTodo);
    row("sogo-propfind-groupdav-calendar.xml", CalDav, true, everyCalendarKind);
    row("sogo-propfind-groupdav-calendar.xml", CardDav, false, vcard);
    row("sogo-propfind-groupdav-contacts.xml", GroupDav, true, vcard);
    row("sogo-propfind-groupdav-contacts.xml", CardDav, true, vcard);
    row("sogo-propfind-groupdav-contacts.xml", CalDav, false, everyCalendarKind);
    // Found at any depth for matching, only directly inside resourcetype for the types.
    row("synthetic-groupdav-nested-type.xml", GroupDav, true, none);
    row("synthetic-groupdav-namespace-without-slash.xml", GroupDav, false, none);

    row("rfc4918-propfind-plain-collection.xml", CalDav, false, everyCalendarKind);
    row("rfc4918-propfind-plain-collection.xml", CardDav, false, vcard);
    row("rfc4918-propfind-plain-collection.xml", GroupDav, false, none);
}

void TestDialectCollections::serverAnswers()
{
    QFETCH(QString, fixture);
    QFETCH(int, protocol);
    QFETCH(bool, matches);
    QFETCH(int, contentTypes);

    QFile file(QStringLiteral(DIALECT_FIXTURES "/collections/") + fixture);
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QDomDocument document;
    QVERIFY(document.setContent(file.readAll(), true));
    const QDomElement propstat = firstPropstat(document);
    QVERIFY(!propstat.isNull());

    const DavProtocolBase *dialect = dialectForProtocol(Protocol(protocol));
    QCOMPARE(dialect->matchesCollection(propOf(propstat)), matches);
    QCOMPARE(dialect->contentTypesOf(propstat), Types(contentTypes));
}

void TestDialectCollections::missingElements_data()
{
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("contentTypes");
    QTest::newRow("caldav: every calendar kind") << int(CalDav) << everyCalendarKind;
    QTest::newRow("carddav: contacts") << int(CardDav) << int(DavCollection::VCard);
    QTest::newRow("groupdav: nothing") << int(GroupDav) << 0;
}

void TestDialectCollections::missingElements()
{
    QFETCH(int, protocol);
    QFETCH(int, contentTypes);
    const DavProtocolBase *dialect = dialectForProtocol(Protocol(protocol));

    QVERIFY(!dialect->matchesCollection(QDomElement()));
    QCOMPARE(dialect->contentTypesOf(QDomElement()), Types(contentTypes));

    // An empty prop reads like no answer at all.
    QDomDocument document;
    QVERIFY(document.setContent(
        QByteArray("<D:propstat xmlns:D='DAV:'><D:status>HTTP/1.1 200 OK</D:status>"
                   "<D:prop/></D:propstat>"),
        true));
    const QDomElement propstat = document.documentElement();
    QVERIFY(!dialect->matchesCollection(propOf(propstat)));
    QCOMPARE(dialect->contentTypesOf(propstat), Types(contentTypes));
}

QTEST_GUILESS_MAIN(TestDialectCollections)

#include "tst_dialectcollections.moc"
