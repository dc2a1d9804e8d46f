/*
 * Runs DavCollectionCreateJob against a local scripted server and checks both what it sends and
 * what it makes of the answer. A Request describes the collection wanted, makeJob() turns it into
 * a job, and the server hands out the queued replies in order and records what arrives. The tests
 * go from the body of a single create request, through the reading of answers into errors and
 * refused properties, to the three-step GroupDAV exchange of MKCOL, PROPFIND and PROPPATCH. The
 * last two cover wishes turned down before anything is sent and a connection that closes without
 * an answer. Request bodies are compared as parsed XML, and the collection the job reports is
 * checked along with its errors.
 */
#include "davcollectioncreatejob.h"
#include "davtestutil.h"
#include "domcompare.h"
#include "scriptedserver.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Create = Outcome<DavCollectionCreateJob>;
using Kind = DavCollectionCreateJob::Kind;

// Namespace declarations to paste into a root element's start tag. The colour's namespace is kept
// apart because it is expected only when a colour is sent.
const QByteArray caldavNs = "xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\"";
const QByteArray colorNs = "xmlns:ic=\"http://apple.com/ns/ical/\"";
// Most error texts below start with this; the job's reason and the status in brackets follow.
const QString notCreated = QStringLiteral("The collection was not created: ");

// Default values mean "not asked for": empty strings, an invalid colour and no components.
// Request() alone is thus a calendar without any property.
struct Request
{
    Kind kind = DavCollectionCreateJob::Calendar;
    QString name;
    QString description;
    QColor color;
    DavCollection::ContentTypes components;
};

// Each setter is called even for a value left at its default, so the tests also show that an empty
// name or an invalid colour adds no property to the request. The job is returned unstarted.
DavCollectionCreateJob *makeJob(const QUrl &url, Protocol protocol, const Request &request)
{
    auto *job = new DavCollectionCreateJob(DavUrl(url, protocol), request.kind);
    job->setDisplayName(request.name);
    job->setDescription(request.description);
    job->setColor(request.color);
    job->setComponents(request.components);
    return job;
}

// Empty when the two documents agree, which is why callers compare the result with QString().
// Working on parsed elements avoids a comparison byte by byte.
QString documentDifference(const QByteArray &expected, const QByteArray &actual)
{
    return DomCompare::difference(DomCompare::parsed(expected).documentElement(),
        DomCompare::parsed(actual).documentElement());
}

// An RFC 4918 §16 error body naming one condition.
QByteArray errorBody(const QByteArray &condition, const QByteArray &declaration)
{
    // The declaration lands inside the start tag and binds the condition's prefix. It may be empty
    // for a condition in DAV:, whose prefix is bound here already.
    return "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" " + declaration + ">" + condition
        + "</d:error>";
}

// The status is code and phrase, so "403 Forbidden" becomes "HTTP/1.1 403 Forbidden". The extra
// part follows the status inside the propstat, where a d:error about just these properties
// belongs.
QByteArray propstat(const QByteArray &prop, const QByteArray &status, const QByteArray &extra = {})
{
    return "<d:propstat><d:prop>" + prop + "</d:prop><d:status>HTTP/1.1 " + status + "</d:status>"
        + extra + "</d:propstat>";
}

} // namespace

// Lets a Request be a column of test data; the macro must stand in the global namespace.
Q_DECLARE_METATYPE(Request)

class TestDavCollectionCreateJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void requestDocument_data();
    void requestDocument();
    void answers_data();
    void answers();
    void groupDav_data();
    void groupDav();
    void nothingSent_data();
    void nothingSent();
    void noAnswer();
};

void TestDavCollectionCreateJob::requestDocument_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<QByteArray>("method");
    // An empty document here means that the request must have no body at all.
    QTest::addColumn<QByteArray>("expected");

    Request full;
    full.name = QStringLiteral("Work");
    full.description = QStringLiteral("Meetings & more");
    // An opaque colour has alpha 0xff, and the property puts alpha last: 33, 66, ff and ff give
    // #3366FFFF. Qt's own form with alpha would put it first.
    full.color = QColor(0x33, 0x66, 0xff);
    full.components = DavCollection::VEvent | DavCollection::VTodo;
    QTest::newRow("calendar with every property")
        << full << QByteArray("MKCALENDAR")
        << QByteArray("<c:mkcalendar " + caldavNs + " " + colorNs
               + "><d:set><d:prop><d:displayname>Work</d:displayname>"
                 "<c:calendar-description>Meetings &amp; more</c:calendar-description>"
                 "<ic:calendar-color>#3366FFFF</ic:calendar-color>"
                 "<c:supported-calendar-component-set><c:comp name=\"VEVENT\"/>"
                 "<c:comp name=\"VTODO\"/></c:supported-calendar-component-set>"
                 "</d:prop></d:set></c:mkcalendar>");
    // RFC 4791 §5.3.1: the body is optional.
    QTest::newRow("calendar without properties: no body")
        << Request() << QByteArray("MKCALENDAR") << QByteArray();
    // Two components without a name or description: the expected document holds no empty elements
    // for the unset ones.
    Request journal;
    journal.components = DavCollection::VJournal | DavCollection::VFreeBusy;
    // Alpha is carried over and not rounded to opaque: 0x80 ends up as the last two digits of
    // #11223380.
    journal.color = QColor(0x11, 0x22, 0x33, 0x80);
    QTest::newRow("journal calendar, colour with alpha")
        << journal << QByteArray("MKCALENDAR")
        << QByteArray("<c:mkcalendar " + caldavNs + " " + colorNs
               + "><d:set><d:prop><ic:calendar-color>#11223380</ic:calendar-color>"
                 "<c:supported-calendar-component-set><c:comp name=\"VJOURNAL\"/>"
                 "<c:comp name=\"VFREEBUSY\"/></c:supported-calendar-component-set>"
                 "</d:prop></d:set></c:mkcalendar>");
    Request markup;
    // The name looks like a tag and holds "]]>", which may not stand unescaped in XML text. It has
    // to come back from the parser as the same characters, with no b element in the tree.
    markup.name = QStringLiteral("<b>]]> \"x\"</b>");
    QTest::newRow("markup in the name stays text")
        << markup << QByteArray("MKCALENDAR")
        << QByteArray("<c:mkcalendar " + caldavNs
               + "><d:set><d:prop><d:displayname>&lt;b>]]&gt; \"x\"&lt;/b></d:displayname>"
                 "</d:prop></d:set></c:mkcalendar>");
    // An address book is made by MKCOL with a body that gives the resource type. The letters
    // outside ASCII in its name also check that the body is encoded as the UTF-8 its Content-Type
    // announces.
    Request book;
    book.kind = DavCollectionCreateJob::AddressBook;
    book.name = QStringLiteral("Kontakte – Grüße");
    book.description = QStringLiteral("Family");
    QTest::newRow("address book")
        << book << QByteArray("MKCOL")
        << QByteArray("<d:mkcol xmlns:d=\"DAV:\" xmlns:r=\"urn:ietf:params:xml:ns:carddav\">"
                      "<d:set><d:prop><d:resourcetype><d:collection/><r:addressbook/>"
                      "</d:resourcetype><d:displayname>Kontakte – Grüße</d:displayname>"
                      "<r:addressbook-description>Family</r:addressbook-description>"
                      "</d:prop></d:set></d:mkcol>");
    // Unlike a bare calendar, this one needs its body: MKCOL alone asks for a plain collection,
    // and the resource type is what makes it an address book.
    Request bareBook;
    bareBook.kind = DavCollectionCreateJob::AddressBook;
    QTest::newRow("address book without properties: its resource type still")
        << bareBook << QByteArray("MKCOL")
        << QByteArray("<d:mkcol xmlns:d=\"DAV:\" xmlns:r=\"urn:ietf:params:xml:ns:carddav\">"
                      "<d:set><d:prop><d:resourcetype><d:collection/><r:addressbook/>"
                      "</d:resourcetype></d:prop></d:set></d:mkcol>");
}

void TestDavCollectionCreateJob::requestDocument()
{
    QFETCH(Request, request);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, expected);
    ScriptedServer server;
    QVERIFY(server.listen());
    // A 201 without a body leaves no property refused, so the job must report success and the
    // values it asked for.
    server.enqueue(ScriptedReply::withStatus(201));
    // Whichever dialect the URL names, the kind decides the request.
    const Protocol protocol = request.kind == DavCollectionCreateJob::Calendar ? CardDav : CalDav;
    // The URL has no slash at its end. The request goes to "/dav/work" just as given, while the
    // collection reported afterwards has "/dav/work/".
    Create outcome = runJobConnectingAfterStart(makeJob(
        server.url(QStringLiteral("/dav/work"), QStringLiteral("alice"), QStringLiteral("secret")),
        protocol, request));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);
    // Exactly one request: neither kind looks at the collection again outside GroupDAV.
    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest sent = server.lastRequest();
    QCOMPARE(sent.method, method);
    QCOMPARE(sent.target, QByteArray("/dav/work"));
    QVERIFY(ScriptedServer::basicAuthMatches(sent, "alice", "secret"));
    // With no body there must be no Content-Type either.
    if (expected.isEmpty()) {
        QCOMPARE(sent.body, QByteArray());
        QVERIFY(!sent.hasHeader("Content-Type"));
    } else {
        QCOMPARE(sent.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
        QCOMPARE(documentDifference(expected, sent.body), QString());
    }

    const DavCollection made = outcome.job->collection();
    // The login is taken out for this comparison, as the server's URL here has none; the next
    // check shows that the collection's URL still carries the user name.
    QCOMPARE(made.url().url().toString(QUrl::RemoveUserInfo),
        server.url(QStringLiteral("/dav/work/")).toString());
    QCOMPARE(made.url().url().userName(), QStringLiteral("alice"));
    // The protocol follows the kind and not the URL the job was given: a calendar asked for with a
    // CardDav URL is reported as CalDav, and an address book the other way round.
    QCOMPARE(int(made.url().protocol()),
        int(request.kind == DavCollectionCreateJob::Calendar ? CalDav : CardDav));
    QCOMPARE(made.displayName(), request.name);
    QCOMPARE(made.color(), request.color);
    if (request.kind == DavCollectionCreateJob::AddressBook) {
        QCOMPARE(int(made.contentTypes()), int(DavCollection::VCard));
    } else if (request.components) {
        // Components that were asked for and not refused are taken as what the collection holds.
        QCOMPARE(int(made.contentTypes()), int(request.components));
    } else {
        // With no components asked for, the kinds are up to the server, so the test insists on
        // nothing but events being among them.
        QVERIFY(made.contentTypes() & DavCollection::VEvent);
    }
    QVERIFY(outcome.job->failedProperties().isEmpty());
}

// Each row is one server answer and all that the job must make of it. The status sent and the
// response code reported have separate columns because a 207 can hold the real status inside.
void TestDavCollectionCreateJob::answers_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    QTest::addColumn<int>("responseCode");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<QString>("condition");
    QTest::addColumn<bool>("retry");

    // These fragments use prefixes that the enclosing root element has to declare.
    const QByteArray name = "<d:displayname/>";
    const QByteArray color = "<ic:calendar-color/>";
    const QString thereAlready
        = notCreated + QStringLiteral("something exists at that address already (405).");
    // Property and condition names are reported with a short prefix for DAV: and CALDAV:, and with
    // the namespace in braces for others, as here.
    const QString colorName = QStringLiteral("{http://apple.com/ns/ical/}calendar-color");
    const QString notAllowed
        = notCreated + QStringLiteral("the server does not allow it there (403).");
    // The condition comes first, so that the status stays on the last line.
    auto named = [](const QString &condition, const QString &text) -> QString {
        return QStringLiteral("The server names the condition %1.\n").arg(condition) + text;
    };
    // Declares all the prefixes the rows use, so that propstat() fragments can be dropped in as
    // they are.
    auto mkcalendarResponse = [](const QByteArray &propstats) -> QByteArray {
        return "<c:mkcalendar-response xmlns:d=\"DAV:\" xmlns:c=\"urn:ietf:params:xml:ns:caldav\" "
               "xmlns:ic=\"http://apple.com/ns/ical/\">"
            + propstats + "</c:mkcalendar-response>";
    };

    QTest::newRow("201") << 201 << QByteArray() << 0 << 201 << QString() << QStringList()
                         << QString() << false;
    // An answer body without a propstat refuses nothing, so this counts as full success.
    QTest::newRow("201 with an empty mkcalendar-response")
        << 201 << mkcalendarResponse({}) << 0 << 201 << QString() << QStringList() << QString()
        << false;
    // The condition shows up twice, in the first line of the text and by itself in condition().
    // The rest of the text goes by the status.
    QTest::newRow("403, location not ok")
        << 403
        << errorBody(
               "<c:calendar-collection-location-ok/>", "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"")
        << int(CollectionCreateFailed) << 403
        << named(QStringLiteral("CALDAV:calendar-collection-location-ok"), notAllowed)
        << QStringList() << QStringLiteral("CALDAV:calendar-collection-location-ok") << false;
    // The DAV: prefix is bound by errorBody() itself, hence the empty declaration.
    QTest::newRow("405, resource must be null")
        << 405 << errorBody("<d:resource-must-be-null/>", {}) << int(CollectionCreateFailed) << 405
        << named(QStringLiteral("DAV:resource-must-be-null"), thereAlready) << QStringList()
        << QStringLiteral("DAV:resource-must-be-null") << false;
    // Radicale 3.1 refuses a MKCALENDAR over an existing calendar so.
    QTest::newRow("409 naming resource-must-be-null: it exists")
        << 409 << errorBody("<d:resource-must-be-null/>", {}) << int(CollectionCreateFailed) << 409
        << named(QStringLiteral("DAV:resource-must-be-null"),
               notCreated + QStringLiteral("something exists at that address already (409)."))
        << QStringList() << QStringLiteral("DAV:resource-must-be-null") << false;
    // SabreDAV's error bodies hold its exception class and message, which name no condition.
    QTest::newRow("server diagnostics are no condition")
        << 405
        << errorBody("<s:exception>Sabre_DAV_Exception_MethodNotAllowed</s:exception><s:message>"
                     "The resource you tried to create already exists</s:message>",
               "xmlns:s=\"http://sabredav.org/ns\"")
        << int(CollectionCreateFailed) << 405 << thereAlready << QStringList() << QString()
        << false;
    // Without a condition the status alone has to give the reason, and the text is the same one
    // less its first line.
    QTest::newRow("405 without a body") << 405 << QByteArray() << int(CollectionCreateFailed) << 405
                                        << thereAlready << QStringList() << QString() << false;
    // The same 409 means something else here: without resource-must-be-null it is read as a
    // missing parent. An HTML body must not get in the way. The text is wrapped in QString because
    // a row takes each value's type as it comes and it must match the column, which a
    // QStringBuilder expression would not.
    QTest::newRow("409, parent missing")
        << 409 << QByteArray("<html>Conflict</html>") << int(CollectionCreateFailed) << 409
        << QString(notCreated
               + QStringLiteral("the collection that is to hold it does not exist (409)."))
        << QStringList() << QString() << false;
    // A server that knows only the plain request may turn down its body, so the text hints at the
    // kind of collection.
    QTest::newRow("415, body not taken")
        << 415 << QByteArray() << int(CollectionCreateFailed) << 415
        << QString(notCreated
               + QStringLiteral("the server does not take the request's body, so it may not "
                                "make this kind of collection (415)."))
        << QStringList() << QString() << false;
    // The one row here where trying later is worthwhile, since room may be made on the server
    // meanwhile.
    QTest::newRow("507, no room: may pass")
        << 507 << QByteArray() << int(CollectionCreateFailed) << 507
        << QString(notCreated + QStringLiteral("the server has no room for it (507)."))
        << QStringList() << QString() << true;
    // A status without a text of its own gets the general one. It does not count as passing,
    // unlike the 507.
    QTest::newRow("500") << 500 << QByteArray("oops") << int(CollectionCreateFailed) << 500
                         << QString(notCreated
                                + QStringLiteral("the server refused the request (500)."))
                         << QStringList() << QString() << false;
    // The condition sits inside a propstat and not at the root, and must be found there too. Only
    // the property with the 403 is listed as refused: the name has a 424, meaning that it failed
    // just because the other one did.
    QTest::newRow("403, supported components refused in the propstat")
        << 403
        << mkcalendarResponse(propstat("<c:supported-calendar-component-set/>", "403 Forbidden",
                                  "<d:error><c:supported-calendar-component/></d:error>")
               + propstat(name, "424 Failed Dependency"))
        << int(CollectionCreateFailed) << 403
        << named(QStringLiteral("CALDAV:supported-calendar-component"), notAllowed)
        << QStringList {QStringLiteral("CALDAV:supported-calendar-component-set")}
        << QStringLiteral("CALDAV:supported-calendar-component") << false;
    // A 207 about a collection that was made: the name has a 200 and the colour a 403, so the
    // error is CollectionCreatePartly, the code stays 207 and the colour is the one failed
    // property.
    QTest::newRow("207: made, the colour refused")
        << 207
        << multistatusOf({"<d:response><d:href>/dav/work/</d:href>" + propstat(name, "200 OK")
               + propstat(color, "403 Forbidden") + "</d:response>"})
        << int(CollectionCreatePartly) << 207
        << QString(QStringLiteral("The collection was created, but the server did not set "
                                  "these properties: ")
               + colorName + QLatin1Char('.'))
        << QStringList {colorName} << QString() << false;
    // A success status does not settle it: the body still takes back the name. The 409 of the
    // propstat goes neither into the response code, which stays 201, nor into the text.
    QTest::newRow("201 with a mkcalendar-response refusing the name")
        << 201 << mkcalendarResponse(propstat(name, "409 Conflict") + propstat(color, "200 OK"))
        << int(CollectionCreatePartly) << 201
        << QStringLiteral("The collection was created, but the server did not set these "
                          "properties: DAV:displayname.")
        << QStringList {QStringLiteral("DAV:displayname")} << QString() << false;
    // Xandikos 0.2.8 writes the answer's root in a misspelt namespace.
    QTest::newRow("201, mkcalendar-response in another namespace refusing the colour and kinds")
        << 201
        << QByteArray("<x:mkcalendar-response xmlns:x=\"urn:ietf:params:xml:ns:carldav:\" "
                      "xmlns:d=\"DAV:\" xmlns:ic=\"http://apple.com/ns/ical/\" "
                      "xmlns:c=\"urn:ietf:params:xml:ns:caldav\">"
               + propstat(name, "200 OK")
               + propstat(color + "<c:supported-calendar-component-set/>", "404 Not Found")
               + "</x:mkcalendar-response>")
        << int(CollectionCreatePartly) << 201
        << QString(QStringLiteral("The collection was created, but the server did not set "
                                  "these properties: ")
               + colorName + QStringLiteral(", CALDAV:supported-calendar-component-set."))
        << QStringList {colorName, QStringLiteral("CALDAV:supported-calendar-component-set")}
        << QString() << false;
    // The status stands on the response itself and not in a propstat, so it speaks of the
    // collection as a whole. The result is a failure with code 403, not the 207 of the envelope,
    // and no property is listed.
    QTest::newRow("207 giving the collection itself a 403: nothing made")
        << 207
        << multistatusOf({"<d:response><d:href>/dav/work/</d:href><d:status>HTTP/1.1 403 "
                          "Forbidden</d:status><d:error><d:need-privileges/></d:error>"
                          "</d:response>"})
        << int(CollectionCreateFailed) << 403
        << named(QStringLiteral("DAV:need-privileges"), notAllowed) << QStringList()
        << QStringLiteral("DAV:need-privileges") << false;
    // A condition is the server's text: what does not print is escaped, and it is cut short.
    const QString longName = QString(200, QLatin1Char('n'));
    // The expected form of the namespace, with its line feed, right-to-left override and tab
    // written out as code points. These are ordinary characters here: the backslashes are doubled,
    // so the prefix is 26 characters long.
    const QString hostilePrefix = QStringLiteral("{urn:x\\u{A}\\u{202E}\\u{9}y}");
    // The cut comes after 120 characters, counted on the escaped form: 26 of the prefix and 94 of
    // the 200 n, then an ellipsis as the 121st.
    const QString shownHostile
        = hostilePrefix + QString(120 - hostilePrefix.size(), QLatin1Char('n')) + QChar(0x2026);
    // Line feed and tab are given as character references, since an XML parser turns the plain
    // characters into spaces inside an attribute, and there would be nothing left to escape. The
    // name is shown the same way in the text and in condition().
    QTest::newRow("hostile condition name")
        << 403
        << errorBody("<h:" + longName.toLatin1() + "/>", "xmlns:h=\"urn:x&#10;\xe2\x80\xae&#9;y\"")
        << int(CollectionCreateFailed) << 403 << named(shownHostile, notAllowed) << QStringList()
        << shownHostile << false;
}

void TestDavCollectionCreateJob::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(int, responseCode);
    QFETCH(QString, errorText);
    QFETCH(QStringList, failed);
    QFETCH(QString, condition);
    QFETCH(bool, retry);
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply reply = ScriptedReply::withStatus(status, body);
    // A reply without a body stays without a Content-Type, like a bare 201 or 405.
    if (!body.isEmpty()) {
        reply.withHeader("Content-Type", "application/xml; charset=utf-8");
    }
    server.enqueue(reply);
    Request request;
    // All three properties are set, so that each one the rows refuse was in fact asked for and can
    // be seen to go missing from the collection.
    request.name = QStringLiteral("Work");
    request.color = QColor(Qt::red);
    request.components = DavCollection::VEvent;
    Create outcome = runJobConnectingAfterStart(
        makeJob(server.url(QStringLiteral("/dav/work/")), CalDav, request));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    QCOMPARE(outcome.job->errorText(), errorText);
    QCOMPARE(outcome.job->failedProperties(), failed);
    QCOMPARE(outcome.job->condition(), condition);
    QCOMPARE(outcome.job->canRetryLater(), retry);
    // No answer here, not even the 507 that may pass, makes the job send again by itself.
    QCOMPARE(server.requests().size(), 1);

    const DavCollection made = outcome.job->collection();
    // CollectionCreatePartly is an error for the caller to show, yet the collection exists, so it
    // must be reported like a full success. In the other error rows its URL is empty.
    const bool wasMade = error == 0 || error == CollectionCreatePartly;
    QCOMPARE(made.url().url().isEmpty(), !wasMade);
    // A refused property must not appear as if the server had stored it: the name comes back empty
    // and the colour invalid.
    if (wasMade) {
        QCOMPARE(made.displayName(),
            failed.contains(QStringLiteral("DAV:displayname")) ? QString() : request.name);
        QCOMPARE(made.color().isValid(),
            !failed.contains(QStringLiteral("{http://apple.com/ns/ical/}calendar-color")));
        // Kinds the server would not take are left to it: any kind, as RFC 4791 has it.
        QCOMPARE(bool(made.contentTypes() & DavCollection::VJournal),
            failed.contains(QStringLiteral("CALDAV:supported-calendar-component-set")));
        // Holds in both cases: events were asked for, and a collection open to any kind includes
        // them.
        QVERIFY(made.contentTypes() & DavCollection::VEvent);
    }
}

// GroupDAV's MKCOL carries no properties, so the job makes the folder, asks how the server typed
// it and then sets what is still needed. The rows vary the type found and the answer to the
// PROPPATCH.
void TestDavCollectionCreateJob::groupDav_data()
{
    QTest::addColumn<Request>("request");
    // The resource type the server gives the new folder; empty: the PROPFIND fails (500).
    QTest::addColumn<QByteArray>("typedAs");
    // The GroupDAV types the PROPPATCH sets; "-": no PROPPATCH goes out.
    QTest::addColumn<QByteArray>("types");
    // Without a PROPPATCH neither this status nor the body is used, so that row gives 0 and
    // nothing.
    QTest::addColumn<int>("patchStatus");
    QTest::addColumn<QByteArray>("patchBody");
    QTest::addColumn<int>("error");
    QTest::addColumn<QStringList>("failed");
    QTest::addColumn<int>("contentTypes");

    // No components are given, which for GroupDAV comes out as events and to-dos together.
    Request calendar;
    calendar.name = QStringLiteral("Work");
    // A folder of no particular type, as a bare MKCOL leaves it; the type still has to be set.
    const QByteArray plain = "<d:collection/>";
    const QByteArray bothTypes = "<g:vevent-collection/><g:vtodo-collection/>";
    // Grants both properties in one propstat. The href has the trailing slash of the URL the
    // PROPPATCH goes to.
    const QByteArray allSet = multistatusOf({"<d:response><d:href>/dav/work/</d:href>"
        + propstat("<d:resourcetype/><d:displayname/>", "200 OK") + "</d:response>"});
    const int eventsAndTodos = DavCollection::VEvent | DavCollection::VTodo;
    QTest::newRow("calendar: events and to-dos")
        << calendar << plain << bothTypes << 207 << allSet << 0 << QStringList() << eventsAndTodos;
    // A single component gives a single GroupDAV type, so the folder is for to-dos alone.
    Request tasks = calendar;
    tasks.components = DavCollection::VTodo;
    QTest::newRow("task list") << tasks << plain << QByteArray("<g:vtodo-collection/>") << 207
                               << allSet << 0 << QStringList() << int(DavCollection::VTodo);
    // The PROPPATCH is answered with 200 in place of 207 here, which must count as success as
    // well.
    Request book = calendar;
    book.kind = DavCollectionCreateJob::AddressBook;
    QTest::newRow("address book") << book << plain << QByteArray("<g:vcard-collection/>") << 200
                                  << allSet << 0 << QStringList() << int(DavCollection::VCard);
    // A failed PROPFIND does not fail the job. The type is then unknown, and is set as for a plain
    // folder.
    QTest::newRow("type not asked for: set") << calendar << QByteArray() << bothTypes << 207
                                             << allSet << 0 << QStringList() << eventsAndTodos;
    // SOGo types a folder by where it lies, and refuses to have the type set.
    QTest::newRow("typed by the server: only the name is set")
        << tasks << QByteArray(plain + bothTypes + "<c:calendar/>") << QByteArray() << 207 << allSet
        << 0 << QStringList() << eventsAndTodos;
    // The type already fits and Request() has no name, so nothing is left to set and the exchange
    // ends after two requests.
    QTest::newRow("typed by the server, nothing else to set: no PROPPATCH")
        << Request() << QByteArray(plain + bothTypes) << QByteArray("-") << 0 << QByteArray() << 0
        << QStringList() << eventsAndTodos;
    // Being typed is not enough: a calendar folder does not serve as an address book, so the type
    // is set over the one the server gave.
    QTest::newRow("typed otherwise by the server: the type is set")
        << book << QByteArray(plain + bothTypes) << QByteArray("<g:vcard-collection/>") << 207
        << allSet << 0 << QStringList() << int(DavCollection::VCard);
    // The folder exists but keeps its type, so the error is CollectionCreatePartly. The name, with
    // its 424, is not listed, as it fell with the type and was not itself refused.
    QTest::newRow("resource type refused")
        << calendar << plain << bothTypes << 207
        << multistatusOf({"<d:response><d:href>/dav/work/</d:href>"
               + propstat("<d:resourcetype/>", "403 Forbidden",
                   "<d:error><d:cannot-modify-protected-property/></d:error>")
               + propstat("<d:displayname/>", "424 Failed Dependency") + "</d:response>"})
        << int(CollectionCreatePartly) << QStringList {QStringLiteral("DAV:resourcetype")}
        << eventsAndTodos;
    // With no body to tell the properties apart, everything the PROPPATCH asked for is listed as
    // failed. The folder itself was made before, so this too is only a partial failure.
    QTest::newRow("PROPPATCH refused as a whole")
        << calendar << plain << bothTypes << 405 << QByteArray() << int(CollectionCreatePartly)
        << QStringList {QStringLiteral("DAV:resourcetype"), QStringLiteral("DAV:displayname")}
        << eventsAndTodos;
}

void TestDavCollectionCreateJob::groupDav()
{
    QFETCH(Request, request);
    QFETCH(QByteArray, typedAs);
    QFETCH(QByteArray, types);
    QFETCH(int, patchStatus);
    QFETCH(QByteArray, patchBody);
    QFETCH(int, error);
    QFETCH(QStringList, failed);
    QFETCH(int, contentTypes);
    ScriptedServer server;
    QVERIFY(server.listen());
    // The replies are used up in the order queued: first the MKCOL, then the PROPFIND, then the
    // PROPPATCH if the row expects one.
    server.enqueue(ScriptedReply::withStatus(201));
    server.enqueue(typedAs.isEmpty()
            ? ScriptedReply::withStatus(500)
            : ScriptedReply::multistatus(multistatusOf(
                {responseOf("/dav/work/", "<d:resourcetype>" + typedAs + "</d:resourcetype>")})));
    // "-" and an empty value differ: the first expects no PROPPATCH, the second one that sets the
    // name but no type.
    const bool patched = types != "-";
    if (patched) {
        server.enqueue(patchStatus == 207 ? ScriptedReply::multistatus(patchBody)
                                          : ScriptedReply::withStatus(patchStatus, patchBody));
    }
    Create outcome = runJobConnectingAfterStart(makeJob(
        server.url(QStringLiteral("/dav/work"), QStringLiteral("alice"), QStringLiteral("pw")),
        GroupDav, request));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->failedProperties(), failed);

    const QList<RecordedRequest> requests = server.requests();
    // The count comes before the at() calls below, which would be out of range if a request were
    // missing.
    QCOMPARE(requests.size(), patched ? 3 : 2);
    QCOMPARE(requests.at(0).method, QByteArray("MKCOL"));
    QCOMPARE(requests.at(0).target, QByteArray("/dav/work"));
    // The body must be empty: what would go into it for CardDAV is set by PROPPATCH here.
    QCOMPARE(requests.at(0).body, QByteArray());
    QVERIFY(!requests.at(0).hasHeader("Content-Type"));
    QCOMPARE(requests.at(1).method, QByteArray("PROPFIND"));
    // From the second request on the job uses the address with the trailing slash, though it was
    // given the one without.
    QCOMPARE(requests.at(1).target, QByteArray("/dav/work/"));
    QCOMPARE(requests.at(1).header("Depth"), QByteArray("0"));
    // Just the type is asked for, since it decides what the PROPPATCH has to hold.
    QCOMPARE(requestedProperties(requests.at(1).body),
        QStringList {QStringLiteral("DAV:|resourcetype")});
    if (patched) {
        QCOMPARE(requests.at(2).method, QByteArray("PROPPATCH"));
        QCOMPARE(requests.at(2).target, QByteArray("/dav/work/"));
        // The login has to last through the whole exchange, so it is checked on the final request.
        QVERIFY(ScriptedServer::basicAuthMatches(requests.at(2), "alice", "pw"));
        // The plain collection type goes along with the GroupDAV types, because setting the
        // property replaces its whole value. With no types to set, the element must be missing
        // altogether and not sent empty.
        const QByteArray resourceType = types.isEmpty()
            ? QByteArray()
            : "<d:resourcetype><d:collection/>" + types + "</d:resourcetype>";
        // The name is a fixed part, as each row that expects a PROPPATCH asks for "Work".
        QCOMPARE(documentDifference("<d:propertyupdate xmlns:d=\"DAV:\" "
                                    "xmlns:g=\"http://groupdav.org/\"><d:set><d:prop>"
                         + resourceType
                         + "<d:displayname>Work</d:displayname>"
                           "</d:prop></d:set></d:propertyupdate>",
                     requests.at(2).body),
            QString());
    }

    // Reported in the partly failed rows too, since the MKCOL itself went through in each row.
    const DavCollection made = outcome.job->collection();
    QCOMPARE(made.url().url().toString(QUrl::RemoveUserInfo),
        server.url(QStringLiteral("/dav/work/")).toString());
    QCOMPARE(int(made.url().protocol()), int(GroupDav));
    // A type that the server gave and that was left alone wins over the wish: the task list typed
    // for both kinds is reported with events and to-dos. Where setting the type was refused, the
    // kinds asked for are still what is expected.
    QCOMPARE(int(made.contentTypes()), contentTypes);
}

// Requests the job can tell are impossible before it connects. The unsupported ones differ in
// their error code from those that fail because a text cannot be written as XML.
void TestDavCollectionCreateJob::nothingSent_data()
{
    QTest::addColumn<Request>("request");
    QTest::addColumn<int>("protocol");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");

    Request journal;
    // One kind that GroupDAV lacks is enough to refuse the whole request, even next to events,
    // which it has.
    journal.components = DavCollection::VEvent | DavCollection::VJournal;
    QTest::newRow("GroupDAV journal")
        << journal << int(GroupDav) << int(CollectionCreateUnsupported)
        << QString(notCreated
               + QStringLiteral("GroupDAV has collections of "
                                "events, to-dos and contacts only."));
    // The same refusal when the kind GroupDAV lacks is the only one asked for.
    Request freeBusy;
    freeBusy.components = DavCollection::VFreeBusy;
    QTest::newRow("GroupDAV free-busy")
        << freeBusy << int(GroupDav) << int(CollectionCreateUnsupported)
        << QString(notCreated
               + QStringLiteral("GroupDAV has collections of events, to-dos and contacts only."));
    // A calendar with a colour is fine, so it is the combination with the address book kind that
    // is refused.
    Request colouredBook;
    colouredBook.kind = DavCollectionCreateJob::AddressBook;
    colouredBook.color = QColor(Qt::blue);
    const QString bookText
        = notCreated + QStringLiteral("an address book has no colour or component kinds.");
    QTest::newRow("address book with a colour")
        << colouredBook << int(CardDav) << int(CollectionCreateUnsupported) << bookText;
    // The protocol is GroupDav here and the component one that GroupDAV knows, so the refusal
    // comes from the kind and has the address book's text.
    Request bookOfEvents;
    bookOfEvents.kind = DavCollectionCreateJob::AddressBook;
    bookOfEvents.components = DavCollection::VEvent;
    QTest::newRow("address book of events")
        << bookOfEvents << int(GroupDav) << int(CollectionCreateUnsupported) << bookText;
    // The reverse mix: contacts belong in an address book, and a calendar takes none.
    Request cards;
    cards.components = DavCollection::VCard;
    QTest::newRow("calendar of cards")
        << cards << int(CalDav) << int(CollectionCreateUnsupported)
        << QString(notCreated
               + QStringLiteral("a calendar takes events, to-dos, journals and free-busy "
                                "information only."));
    // XML 1.0 has no way to write U+0001, not even as a character reference, so the name cannot be
    // sent by escaping it. The text says which property is at fault.
    Request control;
    control.name = QStringLiteral("a\x01");
    QTest::newRow("control character in the name")
        << control << int(CalDav) << int(CollectionCreateFailed)
        << QStringLiteral("There was a problem with the request. The collection has not been "
                          "created on the server.\nThe display name holds a character XML "
                          "cannot carry (0).");
    // Half of a surrogate pair is no character by itself and has no UTF-8 form. This row also
    // checks the description and the address book, where the one above checks the name and the
    // calendar.
    Request surrogate;
    surrogate.kind = DavCollectionCreateJob::AddressBook;
    surrogate.description = QString(QChar(0xD800));
    QTest::newRow("lone surrogate in the description")
        << surrogate << int(CardDav) << int(CollectionCreateFailed)
        << QStringLiteral("There was a problem with the request. The collection has not been "
                          "created on the server.\nThe description holds a character XML "
                          "cannot carry (0).");
}

void TestDavCollectionCreateJob::nothingSent()
{
    QFETCH(Request, request);
    QFETCH(int, protocol);
    QFETCH(int, error);
    QFETCH(QString, errorText);
    // The server really listens, so a request sent by mistake would arrive and be recorded.
    ScriptedServer server;
    QVERIFY(server.listen());
    Create outcome = runJobConnectingAfterStart(
        makeJob(server.url(QStringLiteral("/dav/work/")), Protocol(protocol), request));
    // Even a job refused at once must give its result exactly once, and after it was started.
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->errorText(), errorText);
    // The same request would be refused again, so waiting does not help.
    QVERIFY(!outcome.job->canRetryLater());
    QVERIFY(outcome.job->collection().url().url().isEmpty());
    // Gives a stray request time to arrive; checked straight away, the list could be empty just
    // because the event loop had not yet taken it in.
    QTest::qWait(50);
    QVERIFY(server.requests().isEmpty());
}

// The server takes the connection but closes it before answering, so the job has no status to
// judge by.
void TestDavCollectionCreateJob::noAnswer()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    ScriptedReply lost;
    lost.mode = ScriptedReply::Mode::CloseBeforeAnswer;
    server.enqueue(lost);
    Create outcome = runJobConnectingAfterStart(
        makeJob(server.url(QStringLiteral("/dav/work/")), CardDav, Request()));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(CollectionCreateFailed));
    // No answer means no status, and 0 stands for that.
    QCOMPARE(outcome.job->latestResponseCode(), 0);
    // Only the start is compared, as what follows depends on how the transport describes the lost
    // connection.
    QVERIFY(outcome.job->errorText().startsWith(QStringLiteral(
        "There was a problem with the request. The collection has not been created")));
    // Trying later is left to the caller, who can first look whether the collection is there.
    QVERIFY(outcome.job->canRetryLater());
    // Whether the server made it is unknown: the request is not sent again.
    QCOMPARE(server.requests().size(), 1);
}

// QColor needs no application object of the GUI kind, so the tests run without a display.
QTEST_GUILESS_MAIN(TestDavCollectionCreateJob)
#include "tst_davcollectioncreatejob.moc"
