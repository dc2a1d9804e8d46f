/*
 * Runs the jobs of JobKinds against a server that misbehaves in one chosen way and checks how each
 * ends: one result, in time, with the expected error and no false data. faults_data() pairs kinds
 * with faults; faults() sets up server and transport settings for a row, lets faultyReply() answer
 * the requests and derives the expected error from transportErrorOf() and unreadableOutcomeOf().
 * headerFlood() does a smaller check with very many header lines. The transport defaults are
 * shared by the whole process, so cleanup() resets them after every row.
 */
#include "jobkinds.h"
#include "sluice.h"
#include "testca.h"
#include "transportsettings.h"

#include <QTest>

using namespace Ossel;
using namespace TestSupport;
using JobKinds::Kind;
using Mode = ScriptedReply::Mode;

namespace {

// The first group breaks the connection or the transfer, the second delivers a whole answer with
// odd content. A new value needs a case in faultyReply(), rows in faults_data() and, if it belongs
// to the first group, an entry in transportErrorOf(), whose default means that no transport error
// is expected.
enum class Fault {
    Refused,
    ResetBeforeStatus,
    ResetAfterHeaders,
    ResetMidBody,
    ShortBody,
    BrokenChunks,
    Silent,
    GzipBomb,
    RedirectLoop,
    TlsOtherHost,
    // Answers that arrive whole but say nothing usable, or a lot.
    HtmlMultistatus,
    EmptyMultistatus,
    InvalidUtf8,
    HugeListing,
    HugeHref,
    ManyCalendars,
    ManyHomeSets,
    FannedOutHomeSets,
};

// Used both to build the answers and as the count the jobs have to reach, so the two cannot drift
// apart.
constexpr int hugeListingSize = 100000;
// Each home set is listed with a request of its own.
constexpr int fannedOutHomeSets = 1000;

// The number makes each href and ETag unique: 7 gives /dav/cal/item-7.ics with the ETag "7".
// Unique hrefs matter because the tests count the items found.
QByteArray itemResponse(int i)
{
    const QByteArray n = QByteArray::number(i);
    return "<d:response><d:href>/dav/cal/item-" + n
        + ".ics</d:href><d:propstat><d:prop><d:getetag>\"" + n
        + "\"</d:getetag></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
          "</d:response>";
}

// The home set's listing for ManyCalendars, or the principal's home sets for ManyHomeSets.
QByteArray manyCollections(bool calendars, int count = hugeListingSize)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
                     "xmlns:c=\"urn:ietf:params:xml:ns:caldav\">";
    // The two forms nest differently. Calendars are responses of their own next to that of /dav/,
    // while home sets are all hrefs inside one property of a single response, which is opened here
    // and closed after the loop.
    if (calendars) {
        // The listed home set itself.
        xml += "<d:response><d:href>/dav/</d:href><d:propstat><d:prop><d:resourcetype>"
               "<d:collection/></d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
               "</d:propstat></d:response>";
    } else {
        xml += "<d:response><d:href>/dav/</d:href><d:propstat><d:prop><c:calendar-home-set>";
    }
    for (int i = 0; i < count; ++i) {
        const QByteArray href = "<d:href>/dav/cal-" + QByteArray::number(i) + "/</d:href>";
        if (!calendars) {
            // A bare href is all a home set needs; the markup around it is already open.
            xml.append(href);
            continue;
        }
        // Appended piece by piece: += of a joined expression reserves exactly, every time.
        xml.append("<d:response>");
        xml.append(href);
        xml.append("<d:propstat><d:prop><d:resourcetype><d:collection/><c:calendar/>"
                   "</d:resourcetype></d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>"
                   "</d:response>");
    }
    // Closes the property and the response that were opened before the loop. The calendar form has
    // closed each response already.
    if (!calendars) {
        xml += "</c:calendar-home-set></d:prop><d:status>HTTP/1.1 200 OK</d:status>"
               "</d:propstat></d:response>";
    }
    return xml + "</d:multistatus>";
}

QByteArray hugeListing()
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\">";
    // Sets aside some 16 MB at once, which spares most of the copying that growing step by step
    // would cause.
    xml.reserve(hugeListingSize * 160);
    for (int i = 0; i < hugeListingSize; ++i) {
        xml.append(itemResponse(i));
    }
    return xml + "</d:multistatus>";
}

// Long enough to be cut in its middle.
QByteArray someListing()
{
    QByteArrayList responses;
    // Each response takes more than 160 bytes, so forty make over 6,000. A cut after 1,000 bytes
    // thus falls well inside the listing.
    for (int i = 0; i < 40; ++i) {
        responses.append(itemResponse(i));
    }
    return multistatusOf(responses);
}

// RFC 4918 §9.1: a PROPFIND answer describes the resource asked about, too; a listing of the
// address book without it fails.
QByteArray withOwnResponse(QByteArray listing, const RecordedRequest &request)
{
    if (request.method != "PROPFIND" || request.path() != "/dav/book/") {
        return listing;
    }
    // The XML declaration ends in '>' as well, so the search for the end of the root's start tag
    // begins at the root element. The new response goes right behind that tag, as the first child.
    const int start = listing.indexOf("<d:multistatus");
    const int end = listing.indexOf('>', start) + 1;
    // listing was passed by value, so inserting changes this copy and not the static listing that
    // faultyReply() reuses.
    return listing.insert(
        end, responseOf("/dav/book/", "<d:resourcetype><d:collection/></d:resourcetype>"));
}

// Starts from a good answer and then spoils it in the way the fault asks for. It runs for every
// request, so a job that sends several meets the fault each time.
ScriptedReply faultyReply(Fault fault, const RecordedRequest &request)
{
    // Tells requests that expect a multistatus from plain item requests by the method. isDavKind()
    // makes the same split for whole jobs, and the two have to agree.
    const bool dav
        = request.method != "GET" && request.method != "PUT" && request.method != "DELETE";
    ScriptedReply reply = dav ? ScriptedReply::multistatus(someListing())
                              : ScriptedReply::ok(someListing(), "text/calendar");
    switch (fault) {
    case Fault::ResetBeforeStatus:
        reply.mode = Mode::CloseBeforeAnswer;
        reply.reset = true;
        break;
    case Fault::ResetAfterHeaders:
        reply.mode = Mode::CloseMidBody;
        // With a cut after 0 bytes the headers go out but nothing of the body they announce.
        reply.cutAfterBytes = 0;
        reply.reset = true;
        break;
    case Fault::ResetMidBody:
        reply.mode = Mode::CloseMidBody;
        reply.cutAfterBytes = 1000;
        reply.reset = true;
        break;
    // The same cut as for ResetMidBody, but without a reset: the connection closes in an orderly
    // way, and only the announced length shows that something is missing.
    case Fault::ShortBody:
        reply.mode = Mode::CloseMidBody;
        reply.cutAfterBytes = 1000;
        break;
    case Fault::BrokenChunks:
        reply.withHeader("Transfer-Encoding", "chunked");
        reply.noContentLength = true;
        reply.closeAfter = true;
        // The first chunk is valid: hexadecimal 10 announces 16 bytes, and "<d:multistatus x" is
        // 16 bytes long. The next size line cannot be parsed, so the error comes after part of the
        // body was accepted.
        reply.body = "10\r\n<d:multistatus x\r\nzz-not-a-size\r\nmlns:d=\"DAV:\"/>\r\n0\r\n\r\n";
        break;
    case Fault::Silent:
        reply.mode = Mode::NeverAnswer;
        break;
    // The cast makes the product 64 bits wide; 10 GiB does not fit an int.
    case Fault::GzipBomb:
        // About 10 MB on the wire, 10 GiB inflated.
        reply = ScriptedReply::gzipBomb(qint64(10) * 1024 * 1024 * 1024);
        break;
    case Fault::RedirectLoop: {
        // Two paths point at each other: /dav/cal/a.ics leads to /dav/cal/a.ics/loop, and there
        // the five characters of "/loop" are cut off again. The path stays short however often a
        // client follows.
        const QByteArray path = request.path();
        reply = ScriptedReply::redirect(
            302, path.endsWith("/loop") ? path.left(path.size() - 5) : path + "/loop");
        break;
    }
    case Fault::HtmlMultistatus:
        reply = ScriptedReply::multistatus(
            "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Sign in</title></head>"
            "<body><p>Your session has expired.<br>Please sign in again.</body></html>");
        // Clears the headers that multistatus() may have set, so that the HTML type is the only
        // Content-Type. The status stays that of a multistatus.
        reply.headers.clear();
        reply.withHeader("Content-Type", "text/html; charset=utf-8");
        break;
    case Fault::EmptyMultistatus:
        reply = ScriptedReply::multistatus(QByteArray());
        break;
    case Fault::InvalidUtf8:
        // The bytes ff and fe never occur in UTF-8, and c3 must not be followed by 28. In a
        // multistatus they make the XML unreadable; in an item they are just data.
        reply = dav
            ? ScriptedReply::multistatus(multistatusOf(
                {responseOf("/dav/cal/\xff\xfe.ics", "<d:getetag>\"\xc3\x28\"</d:getetag>")}))
            : ScriptedReply::ok("BEGIN:VCALENDAR\r\nSUMMARY:\xff\xfe\xc3\x28\r\nEND:VCALENDAR\r\n",
                "text/calendar");
        break;
    case Fault::HugeListing:
        // Built on first use and then kept, as several rows and requests need the same large text.
        static const QByteArray listing = hugeListing();
        reply = ScriptedReply::multistatus(withOwnResponse(listing, request));
        break;
    case Fault::HugeHref:
        // One item whose file name is 1,048,576 letters long, in an otherwise sound answer.
        reply = ScriptedReply::multistatus(withOwnResponse(
            multistatusOf({responseOf("/dav/cal/" + QByteArray(1024 * 1024, 'h') + ".ics",
                "<d:getetag>\"1\"</d:getetag>")}),
            request));
        break;
    case Fault::ManyCalendars: {
        static const QByteArray listing = manyCollections(true);
        // The first request, with depth 0, must get a usable home set; only the listing that
        // follows is the large one.
        reply = request.header("Depth") == "0" ? JobKinds::friendlyAnswer(request)
                                               : ScriptedReply::multistatus(listing);
        break;
    }
    case Fault::ManyHomeSets: {
        static const QByteArray homeSets = manyCollections(false);
        reply = ScriptedReply::multistatus(homeSets);
        break;
    }
    case Fault::FannedOutHomeSets: {
        static const QByteArray homeSets = manyCollections(false, fannedOutHomeSets);
        // Each home set lists itself and the one calendar they share.
        reply = request.header("Depth") == "1" ? ScriptedReply::multistatus(multistatusOf(
                    {responseOf(request.path(), "<d:resourcetype><d:collection/></d:resourcetype>"),
                        responseOf("/dav/cal/",
                            "<d:resourcetype><d:collection/><c:calendar/></d:resourcetype>")}))
                                               : ScriptedReply::multistatus(homeSets);
        break;
    }
    // No request gets as far as this server's handler with these two, so the answer does not
    // matter.
    case Fault::Refused:
    case Fault::TlsOtherHost:
        break;
    }
    return reply;
}

// The transport error each fault must end with; 0 where the answer itself is whole.
int transportErrorOf(Fault fault)
{
    switch (fault) {
    case Fault::Refused:
        return Sluice::ConnectionRefused;
    // A reset and an early orderly close count as the same error, wherever they happen. A body cut
    // short must not pass for a complete one.
    case Fault::ResetBeforeStatus:
    case Fault::ResetAfterHeaders:
    case Fault::ResetMidBody:
    case Fault::ShortBody:
        return Sluice::ConnectionLost;
    case Fault::BrokenChunks:
        // A chunk size that does not parse is a broken answer, never the end of the body.
        return Sluice::BadFraming;
    case Fault::Silent:
        return Sluice::InactivityTimeout;
    // The limit has to apply to the inflated size. The roughly 10 MB on the wire are far below
    // what defaultBodyLimit() demands of it.
    case Fault::GzipBomb:
        return Sluice::BodyTooLarge;
    case Fault::RedirectLoop:
        return Sluice::TooManyRedirects;
    case Fault::TlsOtherHost:
        return Sluice::TlsFailure;
    default:
        return 0;
    }
}

// What a job ends with for a whole answer whose body cannot be read as a multistatus.
int unreadableOutcomeOf(Kind kind)
{
    switch (kind) {
    case JobKinds::HomeSetsFetch:
    case JobKinds::CollectionsFetch:
    case JobKinds::CollectionsMultiFetch:
    case JobKinds::CollectionFetch:
        return CollectionFetchFailed;
    case JobKinds::ItemsListCalDav:
    case JobKinds::ItemsListCardDav:
        return ItemListFailed;
    case JobKinds::ItemsSync:
        return ItemSyncFailed;
    case JobKinds::ItemsFetch:
        return RequestProblem;
    // Among the kinds of isDavKind() this leaves CollectionModify, CollectionCreate and
    // PrincipalSearch, which end without an error although the body is unreadable.
    default:
        return 0;
    }
}

// True for the kinds whose requests faultyReply() answers with a multistatus. Deleting a
// collection is left out because it uses DELETE, like deleting an item.
bool isDavKind(Kind kind)
{
    return kind != JobKinds::ItemFetch && kind != JobKinds::ItemCreate
        && kind != JobKinds::ItemModify && kind != JobKinds::ItemDelete
        && kind != JobKinds::CollectionDelete;
}

} // namespace

// QFETCH and addColumn need Fault as a meta type. The macro has to stand at global scope and
// before the first use of the type.
Q_DECLARE_METATYPE(Fault)

class TestBrokenServers : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void defaultBodyLimit();
    void faults_data();
    void faults();
    void headerFlood_data();
    void headerFlood();

private:
    // Created once for all tests. Its CA file is trusted in every row of faults(), so the TLS row
    // can only fail over the host name and not over an unknown issuer.
    TestCa m_ca;
};

// If the certificates cannot be made, Qt Test skips all other test functions.
void TestBrokenServers::initTestCase()
{
    QVERIFY2(m_ca.create(), qPrintable(m_ca.errorString()));
}

// Qt Test calls this after every data row, also after a failed one, so the short timeout of one
// row does not carry over to the next.
void TestBrokenServers::cleanup()
{
    Sluice::TransportSettings::setDefaults(Sluice::TransportSettings());
}

void TestBrokenServers::defaultBodyLimit()
{
    // A listing of 100,000 items in the compact form above is some 15 MB; servers that send
    // full URLs and more properties per item need about three times that.
    const qint64 listing = hugeListing().size();
    // Looks at a freshly made settings object, not at the defaults set by other tests. The factor
    // of 4 leaves room beyond the threefold size mentioned above.
    QVERIFY(Sluice::TransportSettings().maxBodySize >= 4 * listing);
}

void TestBrokenServers::faults_data()
{
    // The kind travels as an int, so that only Fault needs a meta type declaration; the tests cast
    // it back.
    QTest::addColumn<int>("kind");
    QTest::addColumn<Fault>("fault");
    const QVector<QPair<const char *, Fault>> transport = {
        {"connection refused", Fault::Refused},
        {"reset before the status line", Fault::ResetBeforeStatus},
        {"reset after the headers", Fault::ResetAfterHeaders},
        {"reset in the body", Fault::ResetMidBody},
        {"body shorter than its length", Fault::ShortBody},
        {"never answers", Fault::Silent},
        {"redirect loop", Fault::RedirectLoop},
        {"certificate for another host", Fault::TlsOtherHost},
    };
    // Every kind meets every transport fault: 16 kinds and 8 faults give 128 rows.
    for (Kind kind : JobKinds::all()) {
        for (const auto &fault : transport) {
            QTest::addRow("%s, %s", JobKinds::nameOf(kind), fault.first)
                << int(kind) << fault.second;
        }
    }
    // Inflating up to the default limit costs a second or two per request: one job per verb.
    for (Kind kind : {JobKinds::HomeSetsFetch, JobKinds::ItemsFetch, JobKinds::ItemFetch,
             JobKinds::ItemModify}) {
        QTest::addRow("%s, 10 MB gzip bomb", JobKinds::nameOf(kind))
            << int(kind) << Fault::GzipBomb;
    }
    // Broken chunks and unusable multistatus bodies only make sense for jobs that read a
    // multistatus, so the plain item jobs and the collection deletion are left out.
    for (Kind kind : JobKinds::all()) {
        if (isDavKind(kind)) {
            QTest::addRow("%s, broken chunked encoding", JobKinds::nameOf(kind))
                << int(kind) << Fault::BrokenChunks;
            QTest::addRow("%s, 207 with HTML", JobKinds::nameOf(kind))
                << int(kind) << Fault::HtmlMultistatus;
            QTest::addRow("%s, 207 without body", JobKinds::nameOf(kind))
                << int(kind) << Fault::EmptyMultistatus;
        }
    }
    for (Kind kind :
        {JobKinds::HomeSetsFetch, JobKinds::CollectionsFetch, JobKinds::ItemsListCalDav,
            JobKinds::ItemsListCardDav, JobKinds::ItemsFetch, JobKinds::ItemFetch}) {
        QTest::addRow("%s, invalid UTF-8", JobKinds::nameOf(kind))
            << int(kind) << Fault::InvalidUtf8;
    }
    for (Kind kind : {JobKinds::HomeSetsFetch, JobKinds::CollectionsFetch,
             JobKinds::ItemsListCalDav, JobKinds::ItemsListCardDav, JobKinds::ItemsFetch}) {
        QTest::addRow("%s, 100,000 responses", JobKinds::nameOf(kind))
            << int(kind) << Fault::HugeListing;
        QTest::addRow("%s, href of 1 MB", JobKinds::nameOf(kind)) << int(kind) << Fault::HugeHref;
    }
    QTest::addRow("collections, 100,000 calendars")
        << int(JobKinds::CollectionsFetch) << Fault::ManyCalendars;
    QTest::addRow("collections, 1,000 home sets")
        << int(JobKinds::CollectionsFetch) << Fault::FannedOutHomeSets;
    QTest::addRow("home sets, 100,000 home sets")
        << int(JobKinds::HomeSetsFetch) << Fault::ManyHomeSets;
}

void TestBrokenServers::faults()
{
    QFETCH(int, kind);
    QFETCH(Fault, fault);
    Sluice::TransportSettings settings;
    // The silent server should be given up on quickly, since a job may send several requests and
    // the whole run has to stay below 30 seconds. The other faults get time enough not to fail by
    // this timeout.
    settings.inactivityTimeoutMs = fault == Fault::Silent ? 700 : 10000;
    settings.requestDeadlineMs = 60000;
    settings.extraCaCertificatesFile = m_ca.caFile();
    // Set before the job is made, so that its requests start with these values.
    Sluice::TransportSettings::setDefaults(settings);

    ScriptedServer server;
    if (fault == Fault::TlsOtherHost) {
        // The certificate comes from the trusted CA but names another host, which leaves the name
        // as the one thing wrong with it.
        server.setTlsIdentity(m_ca.otherHostCertificate(), m_ca.serverKey());
        QVERIFY(server.listen(ScriptedServer::Transport::Tls));
    } else {
        QVERIFY(server.listen());
    }
    server.setHandler(
        [fault](const RecordedRequest &request) { return faultyReply(fault, request); });
    // The login is in the URL so that the check further down can tell whether the password shows
    // up in an error text.
    QUrl root = server.url(QStringLiteral("/"), QStringLiteral("alice"), QStringLiteral("pw"));
    // Listening briefly yields a port number that was free. The helper server is gone at the end
    // of the block, so nothing answers on that port any more.
    if (fault == Fault::Refused) {
        ScriptedServer closed;
        QVERIFY(closed.listen());
        root.setPort(closed.port());
    }

    // Waits longer than the 30 seconds allowed below, so that a slow job fails with its real
    // duration instead of a missing result.
    JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), root), 60000);
    QCOMPARE(f.results, 1);
    QVERIFY2(f.elapsedMs < 30000, qPrintable(QString::number(f.elapsedMs)));

    const int transportError = transportErrorOf(fault);
    DavJobBase *dav = JobKinds::davJobOf(f.job.get());
    int expected = 0;
    if (transportError != 0) {
        expected = JobKinds::failureNumberOf(Kind(kind));
        // The precise transport error is only available from a DavJobBase; for other jobs the
        // general error number has to do.
        if (dav) {
            QCOMPARE(dav->davError().jobErrorCode(), transportError);
        }
    } else if (fault == Fault::HtmlMultistatus || fault == Fault::EmptyMultistatus
        || (fault == Fault::InvalidUtf8 && kind != JobKinds::ItemFetch)) {
        expected = unreadableOutcomeOf(Kind(kind));
    } else if ((fault == Fault::HugeListing || fault == Fault::HugeHref)
        && (kind == JobKinds::HomeSetsFetch || kind == JobKinds::CollectionsFetch)) {
        // Items of a calendar, but no response for the URL asked: that URL is missing.
        expected = RequestProblem;
    }
    QVERIFY2(f.job->error() == expected,
        qPrintable(QString::number(f.job->error()) + QLatin1Char(' ') + f.job->errorText()));
    if (expected != 0) {
        QVERIFY(!f.job->errorText().isEmpty());
        QVERIFY(!f.job->errorText().contains(QLatin1String("pw")));
    }
    // The handshake must fail before anything is sent, so the server never sees a request or the
    // login in it.
    if (fault == Fault::TlsOtherHost) {
        QVERIFY(server.requests().isEmpty());
    }

    // Nothing the caller holds is lost, and nothing is made up.
    switch (kind) {
    case JobKinds::ItemsListCalDav:
    case JobKinds::ItemsListCardDav: {
        auto *job = static_cast<DavItemsListJob *>(f.job.get());
        if (fault == Fault::HugeListing) {
            // Each request of the job gets the same listing, so this count also shows that no item
            // is counted twice and that the collection's own response is not taken for an item.
            QCOMPARE(job->items().size(), hugeListingSize);
            // The cache knows only old.ics, so every listed item counts as changed.
            QCOMPARE(job->changedItems().size(), hugeListingSize);
        } else if (fault == Fault::HugeHref) {
            QCOMPARE(job->items().size(), 1);
        } else {
            QVERIFY(job->items().isEmpty());
        }
        // Cached items look gone after every failure; only the error keeps the caller from
        // deleting them, so a listing that was not read whole must never pass for a success.
        QVERIFY(job->error() != 0 || !job->items().isEmpty());
        break;
    }
    case JobKinds::ItemsSync: {
        // A failed sync hands out no token: stored, it would skip the changes not read.
        auto *job = static_cast<DavItemsSyncJob *>(f.job.get());
        if (job->error() != 0) {
            QVERIFY(job->syncToken().isEmpty());
            QVERIFY(job->changedItems().isEmpty());
            QVERIFY(job->removedItems().isEmpty());
        }
        break;
    }
    case JobKinds::ItemModify:
    case JobKinds::ItemCreate: {
        const DavItem item = kind == JobKinds::ItemModify
            ? static_cast<DavItemModifyJob *>(f.job.get())->item()
            : static_cast<DavItemCreateJob *>(f.job.get())->item();
        // Whether the upload worked or not, the job still holds the data it was given, so the
        // caller can try again.
        QCOMPARE(item.data(), JobKinds::itemData.toUtf8());
        break;
    }
    case JobKinds::ItemFetch: {
        const DavItem item = static_cast<DavItemFetchJob *>(f.job.get())->item();
        if (fault == Fault::InvalidUtf8) {
            QCOMPARE(item.data(),
                QByteArray("BEGIN:VCALENDAR\r\nSUMMARY:\xff\xfe\xc3\x28\r\nEND:VCALENDAR\r\n"));
        } else {
            // A failed fetch leaves the item as it was given.
            QCOMPARE(item.data(), JobKinds::itemData.toUtf8());
        }
        break;
    }
    case JobKinds::ItemsFetch:
        // None of the faulty answers contains /dav/cal/a.ics, the one item asked for. Items nobody
        // asked for must not be handed out, even if the answer is sound.
        QVERIFY(static_cast<DavItemsFetchJob *>(f.job.get())->items().isEmpty());
        break;
    case JobKinds::CollectionsFetch: {
        const int found = static_cast<DavCollectionsFetchJob *>(f.job.get())->collections().size();
        if (fault == Fault::ManyCalendars) {
            // The home set's own response is a plain collection and must not add to the count.
            QCOMPARE(found, hugeListingSize);
        } else if (fault == Fault::FannedOutHomeSets) {
            // Every home set lists the same calendar.
            QCOMPARE(found, 1);
            // One request finds the home sets and one more lists each of them: 1,001 in all.
            QCOMPARE(server.requests().size(), fannedOutHomeSets + 1);
        } else {
            QCOMPARE(found, 0);
        }
        break;
    }
    case JobKinds::HomeSetsFetch:
        // The friendly home sets are not served here, so in every other row, failed or not, the
        // list has to be empty.
        QCOMPARE(static_cast<DavPrincipalHomeSetsFetchJob *>(f.job.get())->homeSets().size(),
            fault == Fault::ManyHomeSets ? hugeListingSize : 0);
        break;
    default:
        break;
    }
}

void TestBrokenServers::headerFlood_data()
{
    QTest::addColumn<int>("kind");
    QTest::addColumn<int>("lines");
    // Both counts stay within the header limits; OSSEL_HEADER_FLOOD_LINES adds a row of that
    // many, for measuring by hand.
    QVector<int> counts = {1000, 10000};
    // When the variable is set, its value replaces both counts. Text that is not a number gives 0,
    // which makes a row without extra header lines.
    if (qEnvironmentVariableIsSet("OSSEL_HEADER_FLOOD_LINES")) {
        counts = {qEnvironmentVariableIntValue("OSSEL_HEADER_FLOOD_LINES")};
    }
    for (Kind kind : {JobKinds::ItemFetch, JobKinds::ItemsListCardDav}) {
        for (int lines : qAsConst(counts)) {
            QTest::addRow("%s, %d header lines", JobKinds::nameOf(kind), lines)
                << int(kind) << lines;
        }
    }
}

void TestBrokenServers::headerFlood()
{
    QFETCH(int, kind);
    QFETCH(int, lines);
    ScriptedServer server;
    QVERIFY(server.listen());
    server.setHandler([lines](const RecordedRequest &request) {
        // A good answer with nothing wrong but its extra headers, so any trouble comes from their
        // number.
        ScriptedReply reply = JobKinds::friendlyAnswer(request);
        reply.headers.reserve(reply.headers.size() + lines);
        for (int i = 0; i < lines; ++i) {
            // Each line gets a name of its own, so the headers cannot be merged into one.
            reply.withHeader("X-Flood-" + QByteArray::number(i), "x");
        }
        return reply;
    });
    // Only the outcome is checked, and the time it took is shown.
    JobKinds::Finished f = JobKinds::run(JobKinds::make(Kind(kind), server.url()), 120000);
    qInfo("%d header lines: %lld ms", lines, f.elapsedMs);
    // Says only that the job ended exactly once; an error in the job would not fail this test.
    QCOMPARE(f.results, 1);
}

// The jobs need an event loop but no windows, so a QCoreApplication is enough and the test runs
// without a display.
QTEST_GUILESS_MAIN(TestBrokenServers)
#include "tst_brokenservers.moc"
