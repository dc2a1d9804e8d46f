/*
 * Runs the DOM lookup helpers and the WebDAV privilege parser over small XML snippets and compares
 * what they return with expected values. Most checks are table-driven: a _data slot fills rows,
 * and Qt Test then calls the slot of the same name once for each row. A row's snippet goes through
 * rootOf to become an element, the helper is called on that element, and idOf turns a found
 * element into a comparable string. The last test parses a stored server answer from disk instead
 * of a snippet.
 */
#include "davcollection.h"
#include "davxmlhelpers.h"

#include <QDomDocument>
#include <QFile>
#include <QTest>

using namespace Ossel;

namespace {

// Every snippet binds the same prefixes; prefixes themselves never matter.
QDomElement rootOf(const QByteArray &body)
{
    // The tree is shared by all calls and replaced on each one, so an element from an earlier call
    // must not be used after the next. Every test here calls rootOf once for that reason.
    static QDomDocument document; // keeps the returned element's tree alive for the test row
    document = QDomDocument();
    // The wrapper supplies the single root XML demands, so a snippet may hold several sibling
    // elements, plain text or nothing at all. A snippet can still rebind a prefix on its own
    // elements.
    const QByteArray xml = "<wrapper xmlns:D='DAV:' xmlns:C='urn:ietf:params:xml:ns:caldav' "
                           "xmlns:X='urn:example:other'>"
        + body + "</wrapper>";
    // The second argument turns on namespace processing; without it the nodes would carry no
    // namespace URI or local name to match against. A malformed snippet ends up as a null element.
    if (!document.setContent(xml, true)) {
        return QDomElement();
    }
    // Leading text is skipped, and later elements of the snippet stay reachable as siblings of the
    // returned one. An empty body gives a null element.
    return document.documentElement().firstChildElement();
}

QString idOf(const QDomElement &element)
{
    // The marker keeps "nothing found" apart from "found an element without an id", which gives an
    // empty string. A wrong hit on an element without an id therefore still fails a row that
    // expects "(null)".
    return element.isNull() ? QStringLiteral("(null)") : element.attribute(QStringLiteral("id"));
}

} // namespace

// Qt Test finds the slots through the meta-object, so a test and its table are paired purely by
// name: foo() with foo_data(). Q_OBJECT in a .cpp file is also why the generated moc file is
// included at the end.
class TestDavXmlHelpers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void findFirstChild_data();
    void findFirstChild();
    void findNextSibling_data();
    void findNextSibling();
    void nullElements();
    void hasDescendantElement_data();
    void hasDescendantElement();
    void privilegeSet_data();
    void privilegeSet();
    void privilegeOfOneElement_data();
    void privilegeOfOneElement();
    void privilegeSetOfServerAnswer();
};

void TestDavXmlHelpers::findFirstChild_data()
{
    // Values are streamed into a row in the order the columns are added, and QFETCH looks them up
    // by these names and types, so all three places must change together.
    QTest::addColumn<QByteArray>("parent");
    QTest::addColumn<QString>("namespaceURI");
    QTest::addColumn<QString>("localName");
    QTest::addColumn<QString>("found"); // the id attribute of the expected element

    const QString dav = QStringLiteral("DAV:");
    const QString prop = QStringLiteral("prop");
    QTest::newRow("text, comment, CDATA and PI are skipped") << QByteArray(
        "<D:propstat>some text<!-- note --><![CDATA[raw]]><?pi data?>"
        "<D:prop id='p'/></D:propstat>") << dav << prop << QStringLiteral("p");
    QTest::newRow("prefix bound to DAV:")
        << QByteArray("<D:propstat><D:status/><D:prop id='p'/></D:propstat>") << dav << prop
        << QStringLiteral("p");
    QTest::newRow("default namespace DAV:")
        << QByteArray("<propstat xmlns='DAV:'><status/><prop id='p'/></propstat>") << dav << prop
        << QStringLiteral("p");
    // The inner xmlns:D overrides the wrapper's binding, so D:prop is not in DAV: here although it
    // is spelled the same.
    QTest::newRow("same prefix, other namespace")
        << QByteArray("<D:propstat xmlns:D='urn:example:other'><D:prop id='p'/></D:propstat>")
        << dav << prop << QStringLiteral("(null)");
    // Two elements have the right local name but the wrong namespace, and two match fully; the
    // earlier full match in document order must win.
    QTest::newRow("other namespace skipped, later sibling found")
        << QByteArray("<D:propstat><X:prop id='wrong'/><C:prop id='wrong too'/>"
                      "<D:prop id='right'/><D:prop id='second'/></D:propstat>")
        << dav << prop << QStringLiteral("right");
    QTest::newRow("names compared exactly")
        << QByteArray("<D:propstat><D:Prop id='upper'/><D:props id='longer'/></D:propstat>") << dav
        << prop << QStringLiteral("(null)");
    // DAV: is passed along, yet the X element is expected: an empty local name switches off the
    // namespace check as well.
    QTest::newRow("empty local name takes the first element of any namespace")
        << QByteArray("<D:propstat>text<X:other id='first'/><D:prop id='p'/></D:propstat>") << dav
        << QString() << QStringLiteral("first");
    QTest::newRow("grandchild not found") << QByteArray(
        "<D:multistatus><D:response><D:prop id='deep'/></D:response>"
        "</D:multistatus>") << dav << prop << QStringLiteral("(null)");
    QTest::newRow("no children") << QByteArray("<D:propstat/>") << dav << prop
                                 << QStringLiteral("(null)");
}

void TestDavXmlHelpers::findFirstChild()
{
    QFETCH(QByteArray, parent);
    QFETCH(QString, namespaceURI);
    QFETCH(QString, localName);
    QFETCH(QString, found);
    const QDomElement element = rootOf(parent);
    // A snippet that failed to parse would also give "(null)" below, so rows expecting that could
    // pass for the wrong reason without this check.
    QVERIFY(!element.isNull());
    // The Ossel:: qualifier is required: inside this class the bare name means the test slot,
    // which hides the free function.
    QCOMPARE(idOf(Ossel::findFirstChild(element, namespaceURI, localName)), found);
}

void TestDavXmlHelpers::findNextSibling_data()
{
    // The lookup starts at the first element of each snippet.
    QTest::addColumn<QByteArray>("siblings");
    QTest::addColumn<QString>("namespaceURI");
    QTest::addColumn<QString>("localName");
    QTest::addColumn<QString>("found");

    const QString dav = QStringLiteral("DAV:");
    const QString response = QStringLiteral("response");
    // The walk has to pass text, a comment, a response from another namespace and a DAV: element
    // with another name before it reaches the match.
    QTest::newRow("next match past other nodes")
        << QByteArray("<D:response id='start'/>text<!-- c --><X:response id='other'/>"
                      "<D:href id='href'/><D:response id='next'/>")
        << dav << response << QStringLiteral("next");
    QTest::newRow("last match gives null")
        << QByteArray("<D:response id='start'/><D:href/><X:response/>") << dav << response
        << QStringLiteral("(null)");
    QTest::newRow("never the element itself")
        << QByteArray("<D:response id='start'/>") << dav << response << QStringLiteral("(null)");
    QTest::newRow("empty local name takes the next element")
        << QByteArray("<D:response id='start'/>text<X:anything id='any'/><D:response/>") << dav
        << QString() << QStringLiteral("any");
    QTest::newRow("children are not siblings")
        << QByteArray("<D:response id='start'><D:response id='child'/></D:response>") << dav
        << response << QStringLiteral("(null)");
}

void TestDavXmlHelpers::findNextSibling()
{
    QFETCH(QByteArray, siblings);
    QFETCH(QString, namespaceURI);
    QFETCH(QString, localName);
    QFETCH(QString, found);
    const QDomElement start = rootOf(siblings);
    // Confirms that the lookup begins at the intended element, and also catches a snippet that did
    // not parse, since that would give "(null)".
    QCOMPARE(idOf(start), QStringLiteral("start"));
    QCOMPARE(idOf(Ossel::findNextSibling(start, namespaceURI, localName)), found);
}

void TestDavXmlHelpers::nullElements()
{
    const QString dav = QStringLiteral("DAV:");
    QVERIFY(Ossel::findFirstChild(QDomElement(), dav, QStringLiteral("prop")).isNull());
    // An empty local name accepts any element, but with a null starting point there is nothing to
    // accept, so the result must still be null.
    QVERIFY(Ossel::findFirstChild(QDomElement(), QString(), QString()).isNull());
    QVERIFY(Ossel::findNextSibling(QDomElement(), dav, QStringLiteral("response")).isNull());
    QVERIFY(Ossel::findNextSibling(QDomElement(), QString(), QString()).isNull());
    QVERIFY(!Ossel::hasDescendantElement(QDomElement(), dav, QStringLiteral("collection")));
    // Null input means no privileges rather than an error; Privileges() is the empty flag set.
    QCOMPARE(privilegeSetFromElement(QDomElement()), Privileges());
    QCOMPARE(privilegeFromElement(QDomElement()), Privileges());
}

void TestDavXmlHelpers::hasDescendantElement_data()
{
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<bool>("found"); // looking for ("urn:ietf:params:xml:ns:caldav", "calendar")

    QTest::newRow("child") << QByteArray("<D:resourcetype><D:collection/><C:calendar/>"
                                         "</D:resourcetype>")
                           << true;
    // The D:a branch ends at D:c without a match, so the search must come back up and go on with
    // the next branch, where calendar sits below resourcetype and X:wrap.
    QTest::newRow("three levels down, after a deep first branch") << QByteArray(
        "<D:prop><D:a><D:b><D:c/></D:b></D:a>text<D:resourcetype><X:wrap>"
        "<C:calendar/></X:wrap></D:resourcetype></D:prop>") << true;
    QTest::newRow("the element itself is not looked at") << QByteArray("<C:calendar/>") << false;
    // rootOf returns D:prop, which makes the calendar its sibling; the search must not leave the
    // subtree it was given.
    QTest::newRow("siblings of the element are not looked at")
        << QByteArray("<D:prop><D:resourcetype/></D:prop><C:calendar/>") << false;
    // The unprefixed calendar belongs to no namespace, because the wrapper declares no default
    // one.
    QTest::newRow("other namespaces") << QByteArray("<D:prop><D:calendar/><X:calendar/>"
                                                    "<calendar/></D:prop>")
                                      << false;
}

void TestDavXmlHelpers::hasDescendantElement()
{
    QFETCH(QByteArray, element);
    QFETCH(bool, found);
    QCOMPARE(Ossel::hasDescendantElement(rootOf(element),
                 QStringLiteral("urn:ietf:params:xml:ns:caldav"), QStringLiteral("calendar")),
        found);
}

void TestDavXmlHelpers::privilegeSet_data()
{
    QTest::addColumn<QByteArray>("privileges"); // inside a DAV current-user-privilege-set
    // Flags travel through the table as plain int, a type QTest columns accept without
    // registration, and become Privileges again in the test.
    QTest::addColumn<int>("expected");

    QTest::newRow("read, write-content, bind") << QByteArray(
        "<D:privilege><D:read/></D:privilege>"
        "<D:privilege><D:write-content/></D:privilege>"
        "<D:privilege><D:bind/></D:privilege>") << int(Read | WriteContent | Bind);
    // Eleven names are listed and 0x7ff has eleven bits set, so each name has to contribute a bit
    // of its own.
    QTest::newRow("every name of the table")
        << QByteArray("<D:privilege><D:read/></D:privilege><D:privilege><D:write/></D:privilege>"
                      "<D:privilege><D:write-properties/></D:privilege>"
                      "<D:privilege><D:write-content/></D:privilege>"
                      "<D:privilege><D:unlock/></D:privilege>"
                      "<D:privilege><D:read-acl/></D:privilege>"
                      "<D:privilege><D:read-current-user-privilege-set/></D:privilege>"
                      "<D:privilege><D:write-acl/></D:privilege>"
                      "<D:privilege><D:bind/></D:privilege><D:privilege><D:unbind/></D:privilege>"
                      "<D:privilege><D:all/></D:privilege>")
        << 0x7ff;
    // All is reported as its own flag; Read, Write and the others are not added on its behalf.
    QTest::newRow("all is not expanded")
        << QByteArray("<D:privilege><D:all/></D:privilege>") << int(All);
    QTest::newRow("several privileges in one privilege element")
        << QByteArray("<D:privilege><D:read/><D:unlock/></D:privilege>") << int(Read | Unlock);
    // An element with child elements stands only for those children, so Write itself is absent
    // from the result. Compare the empty D:write in later rows, which does yield Write.
    QTest::newRow("aggregate counts its leaves only") << QByteArray(
        "<D:privilege><D:write><D:write-properties/><D:write-content/></D:write>"
        "</D:privilege>") << int(WriteProperties | WriteContent);
    // The descent goes through all, then write, to bind, and picks up read on the way; neither All
    // nor Write is set, as both have children.
    QTest::newRow("aggregate nested twice") << QByteArray(
        "<D:privilege><D:all><D:write><D:bind/></D:write><D:read/></D:all>"
        "</D:privilege>") << int(Bind | Read);
    // Text makes the element non-empty, so it is no leaf, and it has no child elements to collect
    // from either.
    QTest::newRow("element with text only yields nothing")
        << QByteArray("<D:privilege><D:read>yes</D:read></D:privilege>") << 0;
    QTest::newRow("element with whitespace only counts as empty")
        << QByteArray("<D:privilege><D:read>  \n  </D:read></D:privilege>") << int(Read);
    // Only the local name of a leaf counts, unlike the surrounding privilege element, which must
    // be in DAV: as a later row shows.
    QTest::newRow("leaf namespace is not checked")
        << QByteArray("<D:privilege><C:read/></D:privilege>") << int(Read);
    // The unknown name adds no flag and does not stop the following privilege from being read.
    QTest::newRow("unknown leaf yields nothing") << QByteArray(
        "<D:privilege><C:read-free-busy/></D:privilege>"
        "<D:privilege><D:write/></D:privilege>") << int(Write);
    QTest::newRow("names compared exactly")
        << QByteArray("<D:privilege><D:Read/></D:privilege><D:privilege><D:write /></D:privilege>")
        << int(Write);
    QTest::newRow("privilege outside DAV: is skipped") << QByteArray(
        "<C:privilege><D:read/></C:privilege><X:privilege><D:bind/></X:privilege>"
        "<D:privilege><D:unbind/></D:privilege>") << int(Unbind);
    QTest::newRow("leaves directly in the set are not privileges")
        << QByteArray("<D:read/><D:all/>") << 0;
    // The set element exists but has no content, which differs from the null element passed in
    // nullElements().
    QTest::newRow("empty set") << QByteArray() << 0;
}

void TestDavXmlHelpers::privilegeSet()
{
    QFETCH(QByteArray, privileges);
    QFETCH(int, expected);
    const QDomElement set
        = rootOf("<D:current-user-privilege-set>" + privileges + "</D:current-user-privilege-set>");
    // A null element also gives an empty flag set, so rows expecting 0 would pass on a broken
    // snippet without this.
    QVERIFY(!set.isNull());
    QCOMPARE(privilegeSetFromElement(set), Privileges(expected));
}

void TestDavXmlHelpers::privilegeOfOneElement_data()
{
    // The element is handed over directly, with no privilege element or set around it, so these
    // rows exercise the step below privilegeSetFromElement.
    QTest::addColumn<QByteArray>("element");
    QTest::addColumn<int>("expected");
    QTest::newRow("empty leaf") << QByteArray("<D:write-acl/>") << int(WriteAcl);
    QTest::newRow("unknown leaf") << QByteArray("<D:read-free-busy/>") << 0;
    QTest::newRow("aggregate") << QByteArray("<D:all><D:read/><D:unbind/></D:all>")
                               << int(Read | Unbind);
    QTest::newRow("comment leaves an element empty")
        << QByteArray("<D:read><!-- granted --></D:read>") << int(Read);
    // Unlike the comment in the row above, CDATA counts as content, so read is no longer an empty
    // leaf.
    QTest::newRow("CDATA is text") << QByteArray("<D:read><![CDATA[x]]></D:read>") << 0;
}

void TestDavXmlHelpers::privilegeOfOneElement()
{
    QFETCH(QByteArray, element);
    QFETCH(int, expected);
    QCOMPARE(privilegeFromElement(rootOf(element)), Privileges(expected));
}

void TestDavXmlHelpers::privilegeSetOfServerAnswer()
{
    // DIALECT_FIXTURES must be defined as a quoted string, since it is joined to the path by
    // literal concatenation.
    QFile file(QStringLiteral(DIALECT_FIXTURES "/collections/sabredav-propfind-calendar.xml"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QDomDocument document;
    QVERIFY(document.setContent(file.readAll(), true));
    // The lookup covers the whole answer at any depth and takes the first set in document order.
    // If there were none, at(0) would give a null node and the comparison would fail, because the
    // expected flags are not empty.
    const QDomElement set = document.documentElement()
                                .elementsByTagNameNS(QStringLiteral("DAV:"),
                                    QStringLiteral("current-user-privilege-set"))
                                .at(0)
                                .toElement();
    // Everything but "all"; CalDAV's read-free-busy adds nothing.
    QCOMPARE(privilegeSetFromElement(set),
        Privileges(Read | Write | WriteProperties | WriteContent | Unlock | ReadAcl
            | ReadCurrentUserPrivilegeSet | WriteAcl | Bind | Unbind));
}

// The guiless variant creates a QCoreApplication, so the test runs without a display.
QTEST_GUILESS_MAIN(TestDavXmlHelpers)

#include "tst_davxmlhelpers.moc"
