/*
 * Runs the job that changes properties of a DAV collection against a scripted local server and
 * checks both ends of the exchange: the PROPPATCH document that arrives and the error, text and
 * response code the job ends with. The tables are filled by the functions ending in _data, and the
 * function of the same name then runs once for each row, fetching its columns by name. A test
 * starts the server and scripts its reply where one is needed, records the properties on the job,
 * runs it and reads the finished job from the Outcome. Where the job must refuse by itself, the
 * proof is that the server recorded no request.
 */
#include "davcollectionmodifyjob.h"
#include "davtestutil.h"
#include "domcompare.h"
#include "scriptedserver.h"

#include <QTest>
#include <QXmlStreamReader>

using namespace Ossel;
using namespace TestSupport;

namespace {

using Modify = Outcome<DavCollectionModifyJob>;

// The fixed start of the error text when the request failed. It ends in a line break, and the
// tests append an optional reason and then the response code, as in " (500).".
const QString notModified = QStringLiteral(
    "There was a problem with the request. The collection has not been modified on the server.\n");

// A property as a table row writes it: "namespace|name|value" to set, "namespace|name" to
// remove.
void record(DavCollectionModifyJob *job, const QStringList &toSet, const QStringList &toRemove)
{
    // The value is the third part, so an entry to set needs two bars, and a bar inside the value
    // would cut it short. split() keeps empty parts: "|note|hello" gives an empty namespace,
    // "note" and "hello".
    for (const QString &entry : toSet) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        job->setProperty(parts.at(1), parts.at(2), parts.at(0));
    }
    for (const QString &entry : toRemove) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        job->removeProperty(parts.at(1), parts.at(0));
    }
}

// The namespace declarations written on each element with the local name, in document order.
QList<int> declarationsOn(const QByteArray &body, const QString &localName)
{
    // Holds one count per matching element, so an element that occurs twice gives two entries and
    // an absent one gives an empty list.
    QList<int> declarations;
    QXmlStreamReader reader(body);
    // atEnd() also turns true on a parse error, so a malformed body ends the loop instead of
    // hanging it.
    while (!reader.atEnd()) {
        // name() leaves out the prefix, so d:note matches "note". The declarations counted are
        // those written on this very element, not the ones it inherits from its ancestors.
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == localName) {
            declarations.append(reader.namespaceDeclarations().size());
        }
    }
    return declarations;
}

// The prefixes used here are not declared in the fragment, so it has to be wrapped in a root
// element that declares them. The description belongs to the whole response and therefore follows
// the propstats rather than sitting inside one.
QByteArray answer(const QByteArray &propstats, const QByteArray &description = {})
{
    return "<d:response><d:href>/cal/work/</d:href>" + propstats + description + "</d:response>";
}

// One status covers each property named in prop; properties with different outcomes need a
// propstat each.
QByteArray propstat(const QByteArray &prop, const QByteArray &status)
{
    return "<d:propstat><d:prop>" + prop + "</d:prop><d:status>" + status
        + "</d:status></d:propstat>";
}

// A DAV status element carries a whole HTTP status line, not the bare number.
const QByteArray ok = "HTTP/1.1 200 OK";
const QByteArray forbidden = "HTTP/1.1 403 Forbidden";

} // namespace

class TestDavCollectionModifyJob : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void nothingToChange();
    void requestDocument_data();
    void requestDocument();
    void answers_data();
    void answers();
    void unwritableProperty_data();
    void unwritableProperty();
};

// With neither a property to set nor one to remove, the job must still report a result, and report
// it once, but with an error of its own and without contacting the server.
void TestDavCollectionModifyJob::nothingToChange()
{
    ScriptedServer server;
    QVERIFY(server.listen());
    Modify outcome = runJobConnectingAfterStart(
        new DavCollectionModifyJob(DavUrl(server.url(QStringLiteral("/cal/work/")), CalDav)));
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(CollectionModifyNothing));
    QCOMPARE(outcome.job->errorText(), QStringLiteral("No properties to change or remove"));
    QVERIFY(server.requests().isEmpty());
}

void TestDavCollectionModifyJob::requestDocument_data()
{
    QTest::addColumn<QStringList>("toSet");
    QTest::addColumn<QStringList>("toRemove");
    QTest::addColumn<QByteArray>("expected");

    // With nothing to remove, the document must have no remove element at all, not an empty one;
    // the next row asks the same for set.
    QTest::newRow("set only") << QStringList {QStringLiteral("DAV:|displayname|Work")}
                              << QStringList {}
                              << QByteArray("<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop>"
                                            "<d:displayname>Work</d:displayname>"
                                            "</d:prop></d:set></d:propertyupdate>");
    // An element to remove carries no value. The two keep the order in which they were recorded,
    // although they are in different namespaces.
    QTest::newRow("remove only")
        << QStringList {}
        << QStringList {QStringLiteral("http://apple.com/ns/ical/|calendar-color"),
               QStringLiteral("DAV:|displayname")}
        << QByteArray("<d:propertyupdate xmlns:d=\"DAV:\" xmlns:ic=\"http://apple.com/ns/ical/\">"
                      "<d:remove><d:prop><ic:calendar-color/><d:displayname/></d:prop></d:remove>"
                      "</d:propertyupdate>");
    // Properties are grouped by operation: both values to set share one set element, and the
    // removal follows in a remove element of its own.
    QTest::newRow("set and remove: set first, each with its own properties")
        << QStringList {QStringLiteral("DAV:|displayname|Work"),
               QStringLiteral("http://apple.com/ns/ical/|calendar-color|#FF0000FF")}
        << QStringList {QStringLiteral("urn:example:notes|note")}
        << QByteArray("<d:propertyupdate xmlns:d=\"DAV:\" xmlns:ic=\"http://apple.com/ns/ical/\" "
                      "xmlns:n=\"urn:example:notes\"><d:set><d:prop>"
                      "<d:displayname>Work</d:displayname>"
                      "<ic:calendar-color>#FF0000FF</ic:calendar-color></d:prop></d:set>"
                      "<d:remove><d:prop><n:note/></d:prop></d:remove></d:propertyupdate>");
    // Without a declaration of its own the element is read in the namespace of prop.
    QTest::newRow("empty namespace")
        << QStringList {QStringLiteral("|note|hello")} << QStringList {QStringLiteral("|old")}
        << QByteArray("<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop><d:note>hello</d:note>"
                      "</d:prop></d:set><d:remove><d:prop><d:old/></d:prop></d:remove>"
                      "</d:propertyupdate>");
    // The value is literal text, so its "&amp;" has to come out as "&amp;amp;" to be read back
    // unchanged. The ">" after "]]" must be escaped because that sequence is not allowed in XML
    // text, and the carriage return needs a character reference because a parser would otherwise
    // turn "\r\n" into "\n".
    QTest::newRow("markup in a value stays text")
        << QStringList {QStringLiteral("DAV:|displayname|<b>&amp; \"x\" ]]> a\r\nb")}
        << QStringList {}
        << QByteArray("<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop><d:displayname>"
                      "&lt;b>&amp;amp; \"x\" ]]&gt; a&#13;\nb</d:displayname>"
                      "</d:prop></d:set></d:propertyupdate>");
    // Digits, hyphen, full stop and combining marks are allowed after the first character of a
    // name. The last character of the value takes a proper surrogate pair in a QString, which is
    // valid, unlike the lone halves refused in unwritableProperty_data().
    QTest::newRow("names and characters XML allows")
        << QStringList {QString::fromUtf8("urn:例|größe-1.x·y_\xcc\x81|tab\there \xf0\x9f\x98\x80")}
        << QStringList {}
        << QByteArray("<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop>"
                      "<x:größe-1.x·y_\xcc\x81 xmlns:x=\"urn:例\">tab\there \xf0\x9f\x98\x80"
                      "</x:größe-1.x·y_\xcc\x81></d:prop></d:set></d:propertyupdate>");
    // Recording does not replace an earlier entry of the same name. A goes out before B, and since
    // a server handles the instructions in document order, that order matters.
    QTest::newRow("a property recorded twice is sent twice")
        << QStringList {QStringLiteral("DAV:|displayname|A"), QStringLiteral("DAV:|displayname|B")}
        << QStringList {}
        << QByteArray("<d:propertyupdate xmlns:d=\"DAV:\"><d:set><d:prop>"
                      "<d:displayname>A</d:displayname><d:displayname>B</d:displayname>"
                      "</d:prop></d:set></d:propertyupdate>");
}

void TestDavCollectionModifyJob::requestDocument()
{
    QFETCH(QStringList, toSet);
    QFETCH(QStringList, toRemove);
    QFETCH(QByteArray, expected);
    ScriptedServer server;
    QVERIFY(server.listen());
    // An empty multistatus counts as success (see answers_data()), so one reply serves each row
    // whatever properties it sends.
    server.enqueue(ScriptedReply::multistatus(multistatusOf({})));
    auto *job
        = new DavCollectionModifyJob(DavUrl(server.url(QStringLiteral("/cal/work/")), CalDav));
    record(job, toSet, toRemove);
    Modify outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), 0);

    QCOMPARE(server.requests().size(), 1);
    const RecordedRequest request = server.lastRequest();
    QCOMPARE(request.method, QByteArray("PROPPATCH"));
    QCOMPARE(request.target, QByteArray("/cal/work/"));
    QCOMPARE(request.header("Content-Type"), QByteArray("text/xml"));
    // Both documents are parsed first, so the comparison is between element trees, not bytes. An
    // empty string means that no difference was found.
    QCOMPARE(DomCompare::difference(DomCompare::parsed(expected).documentElement(),
                 DomCompare::parsed(request.body).documentElement()),
        QString());
    // Sets and removals can share this loop because both kinds of entry begin with namespace and
    // name.
    for (const QString &entry : toSet + toRemove) {
        const QStringList parts = entry.split(QLatin1Char('|'));
        if (parts.at(0).isEmpty()) {
            const QList<int> found = declarationsOn(request.body, parts.at(1));
            // Without this check a name missing from the body would pass, as the loop below would
            // have nothing to compare.
            QVERIFY(!found.isEmpty());
            for (int declarations : found) {
                QCOMPARE(declarations, 0);
            }
        }
    }
}

void TestDavCollectionModifyJob::answers_data()
{
    // The response code expected is 0 on success, 207 when the refusal is inside the multistatus,
    // and the HTTP status itself when the whole request failed.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("error");
    QTest::addColumn<QString>("errorText");
    QTest::addColumn<int>("responseCode");

    const QByteArray name = "<d:displayname/>";
    const QByteArray color = "<ic:calendar-color/>";
    const QString rejected = QStringLiteral("There was an error when modifying the properties");

    QTest::newRow("every propstat 200")
        << 207 << multistatusOf({answer(propstat(name, ok) + propstat(color, "HTTP/1.1 200 OK"))})
        << 0 << QString() << 0;
    // This row and the next two contain no propstat that could report a refusal, so the 207 alone
    // makes the job succeed, even with a body that is empty or cut off.
    QTest::newRow("empty multistatus") << 207 << multistatusOf({}) << 0 << QString() << 0;
    QTest::newRow("empty body") << 207 << QByteArray() << 0 << QString() << 0;
    QTest::newRow("body that does not parse")
        << 207 << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:response>") << 0 << QString() << 0;
    // One refused property is enough to fail the job, although the other was accepted. The code
    // stays 207, the status of the HTTP answer; the 403 applies to the property.
    QTest::newRow("one property forbidden")
        << 207 << multistatusOf({answer(propstat(name, ok) + propstat(color, forbidden))})
        << int(CollectionModifyRejected) << rejected << 207;
    // Here the refused propstat comes first, so a later 200 must not cover it up. The server's
    // description is appended on a new line after the fixed introduction.
    QTest::newRow("forbidden, with the server's description")
        << 207
        << multistatusOf({answer(propstat(color, forbidden) + propstat(name, ok),
               "<d:responsedescription>Colours are fixed here</d:responsedescription>")})
        << int(CollectionModifyRejected)
        << QString(rejected + QStringLiteral("\nThe server returned more information:\n")
               + QStringLiteral("Colours are fixed here"))
        << 207;
    // A missing status is treated as a refusal, not as consent.
    QTest::newRow("a propstat without status")
        << 207 << multistatusOf({answer("<d:propstat><d:prop>" + name + "</d:prop></d:propstat>")})
        << int(CollectionModifyRejected) << rejected << 207;
    // The outcome is taken from the first response, so neither the 403 nor the description in the
    // second has an effect.
    QTest::newRow("a second response is not looked at")
        << 207
        << multistatusOf({answer(propstat(name, ok)),
               answer(propstat(color, forbidden),
                   "<d:responsedescription>ignored</d:responsedescription>")})
        << 0 << QString() << 0;
    QTest::newRow("server error") << 500 << QByteArray() << int(CollectionModifyFailed)
                                  << QString(notModified + QStringLiteral(" (500).")) << 500;
}

void TestDavCollectionModifyJob::answers()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(int, error);
    QFETCH(QString, errorText);
    QFETCH(int, responseCode);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.enqueue(
        status == 207 ? ScriptedReply::multistatus(body) : ScriptedReply::withStatus(status, body));
    auto *job
        = new DavCollectionModifyJob(DavUrl(server.url(QStringLiteral("/cal/work/")), CalDav));
    // Some property has to be recorded, or the job would end with CollectionModifyNothing and the
    // scripted answer would go unused. It need not match the properties named in the answer.
    job->setProperty(QStringLiteral("displayname"), QStringLiteral("Work"), QStringLiteral("DAV:"));
    Modify outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), error);
    QCOMPARE(outcome.job->errorText(), errorText);
    QCOMPARE(outcome.job->latestResponseCode(), responseCode);
    // A refusal or a 500 says something about the request, not about the moment it was sent.
    QVERIFY(!outcome.job->canRetryLater());
}

void TestDavCollectionModifyJob::unwritableProperty_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("value");
    QTest::addColumn<QString>("ns");
    QTest::addColumn<bool>("remove");
    QTest::addColumn<QString>("reason");

    const QString dav = QStringLiteral("DAV:");
    const QString badName = QStringLiteral("A property name is not a valid XML name");
    // The expected texts for values and namespaces mention the property by name, which is why
    // those rows all use "note".
    const QString badValue
        = QStringLiteral("The value of property note holds a character XML cannot carry");
    const QString badNamespace
        = QStringLiteral("The namespace of property note cannot be used in XML");
    const QString note = QStringLiteral("note");
    const QString text = QStringLiteral("text");

    QTest::newRow("space in the name")
        << QStringLiteral("display name") << text << dav << false << badName;
    // Pasted unescaped into a tag, this name would close the element and open a second one.
    QTest::newRow("markup in the name")
        << QStringLiteral("x/><d:owner") << text << dav << false << badName;
    // A colon separates prefix and local name, so it cannot be part of the local name the job is
    // given.
    QTest::newRow("prefixed name")
        << QStringLiteral("d:displayname") << text << dav << false << badName;
    QTest::newRow("digit first") << QStringLiteral("1st") << text << dav << false << badName;
    QTest::newRow("empty name") << QString() << text << dav << false << badName;
    // The literal is split because a hexadecimal escape takes in each hex digit that follows;
    // "\x01b" would be a single character. The two rows with other control characters split theirs
    // for the same reason.
    QTest::newRow("control character in a name to remove") << QString::fromLatin1("a\x01"
                                                                                  "b")
                                                           << QString() << dav << true << badName;
    QTest::newRow("control character in the value") << note
                                                    << QString::fromLatin1("a\x1b"
                                                                           "b")
                                                    << dav << false << badValue;
    // This is a string of length one holding U+0000, not an empty string.
    QTest::newRow("NUL in the value") << note << QString(QChar(0)) << dav << false << badValue;
    QTest::newRow("U+FFFE in the value")
        << note << QString(QChar(0xFFFE)) << dav << false << badValue;
    // 0xD83D is the first half of a surrogate pair and needs a second half after it, but an x
    // follows. The next row has the second half without a first.
    QTest::newRow("unpaired high surrogate in the value")
        << note << QString(QChar(0xD83D) + QStringLiteral("x")) << dav << false << badValue;
    QTest::newRow("unpaired low surrogate in the value")
        << note << QString(QStringLiteral("x") + QChar(0xDE00)) << dav << false << badValue;
    QTest::newRow("control character in the namespace") << note << text
                                                        << QString::fromLatin1("urn:a\x0b"
                                                                               "b")
                                                        << false << badNamespace;
    // XML reserves this namespace for declarations themselves, so no prefix can be bound to it.
    // The check must hold for removals as well as for sets.
    QTest::newRow("reserved namespace of a property to remove")
        << note << QString() << QStringLiteral("http://www.w3.org/2000/xmlns/") << true
        << badNamespace;
}

void TestDavCollectionModifyJob::unwritableProperty()
{
    QFETCH(QString, name);
    QFETCH(QString, value);
    QFETCH(QString, ns);
    QFETCH(bool, remove);
    QFETCH(QString, reason);
    ScriptedServer server;
    QVERIFY(server.listen());
    auto *job
        = new DavCollectionModifyJob(DavUrl(server.url(QStringLiteral("/cal/work/")), CalDav));
    // A sound property beside it must not go out alone.
    job->setProperty(QStringLiteral("displayname"), QStringLiteral("Work"), QStringLiteral("DAV:"));
    if (remove) {
        job->removeProperty(name, ns);
    } else {
        job->setProperty(name, value, ns);
    }
    Modify outcome = runJobConnectingAfterStart(job);
    QCOMPARE(outcome.results, 1);
    QCOMPARE(outcome.job->error(), int(CollectionModifyFailed));
    // The code in parentheses is 0 because no HTTP answer exists. internalErrorText() below holds
    // the bare reason without this wrapping.
    QCOMPARE(outcome.job->errorText(), QString(notModified + reason + QStringLiteral(" (0).")));
    QCOMPARE(outcome.job->davError().internalErrorText(), reason);
    QVERIFY(server.requests().isEmpty());
}

QTEST_GUILESS_MAIN(TestDavCollectionModifyJob)
#include "tst_davcollectionmodifyjob.moc"
