/*
 * Runs the ossel command line tool as a child process against a scripted calendar server living in
 * the test's own thread, and judges each run by its exit code, its output, the files in the
 * folder, the items on the server and the requests that arrived. init() gives each test row a new
 * server, home and folder, with a.ics at etag "e1" and b.ics at "e2". A test then changes the
 * folder or the FakeCollection between runs, and sync() starts the tool and waits for it. sync()
 * empties the request log first, so writes() and reportsOf() speak of the latest run. One serial
 * number in the collection feeds etags, change tags and sync tokens alike, which lets tests
 * foretell exact values by counting writes.
 */
#include "davtestutil.h"
#include "scriptedserver.h"
#include "toolrunner.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

using namespace TestSupport;

namespace {

// Held in one place because tests also search for it: firstPullThenIdle checks that the state file
// and both output streams lack it, and oneRunPerFolder checks the error text after passing it
// inside the URL.
const QByteArray password = "s3cr3t-Pa55";

// Builds the smallest calendar text the tests treat as complete, with CRLF line ends. The summary
// tells versions of one item apart, since two calls with the same arguments give equal bytes and
// can be compared with a file or a stored item directly.
QByteArray eventOf(const QByteArray &uid, const QByteArray &summary = "first")
{
    return "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:" + uid + "\r\nSUMMARY:" + summary
        + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
}

// One stored item. The etag includes its double quotes, as it travels in the ETag and If-Match
// headers, so it can be compared with a header value without any trimming.
struct Resource
{
    QByteArray etag;
    QByteArray data;
};

/**
 * A calendar at /cal/ over a map of paths: listing, multiget, GET, and writes with the
 * conditions a real server checks, answering 412 when they fail.
 */
class FakeCollection
{
public:
    // Keyed by the request path as it was stored, percent-encoding included: "/cal/new%20one.ics",
    // not the decoded name. QMap keeps the keys sorted, which massDeletionHeld relies on to know
    // which paths it removes.
    QMap<QByteArray, Resource> items;
    // Counts the writes made through put() and drop(), and is the source of etag, change tag and
    // sync token. After init() it is 2, so the next put() gives etag "e3", tag c3 and a token
    // ending in 3. Taking an entry straight out of items leaves it alone, so a test that wants the
    // change tag to move must raise it as well.
    int serial = 0;
    // With this set, a PROPFIND answers for the calendar itself with a change tag that follows
    // every write.
    bool announcesCtag = false;
    // The resource type the calendar announces itself with, besides DAV:collection.
    QByteArray resourceType = "<c:calendar/>";
    // With this set, content written by PUT is stored with its UID line moved, as servers that
    // re-serialise what they store give it back.
    bool reserialises = false;
    // The number of PUTs to store before the server goes away: every request after that, the
    // answer to the last PUT included, gets a dropped connection. 0: never.
    int putsBeforeGone = 0;
    // Once set, answer() drops the connection for each request until a test clears it. goneAtPut
    // and putsBeforeGone both end here: the first before the upload is stored, the second after
    // it.
    bool gone = false;
    // With this set, the server goes away at the first PUT, before storing it.
    bool goneAtPut = false;
    // With this set, the calendar has vanished and the server answers for it as one did: a
    // 207 that holds no response at all.
    bool vanished = false;
    // The number of multigets answered before the server stops answering them, as a server
    // that hangs does. -1: never.
    int multigetsBeforeSilence = -1;
    // How long each multiget answer takes.
    int multigetDelayMs = 0;
    // With this set, a calendar-query that names no component kind lists nothing, as SOGo's.
    bool kindlessQueryEmpty = false;

    // How the calendar answers the sync-collection report.
    enum class SyncAnswers {
        None, // not offered: supported-report-set does not name it, the report fails with 403
        Changes, // what changed since the token (RFC 6578)
        RefusedNamed, // every token refused with 403 naming DAV:valid-sync-token (Radicale)
        RefusedBare, // every token refused with a bare 500 (Xandikos)
        Unsupported, // offered, yet refused with 403 naming DAV:supported-report
        ListsEverything, // every token answered as a first sync, no removals (DAViCal, SOGo)
    };
    // Besides choosing the answer to the report, a value other than None makes the PROPFIND
    // announce a sync token and the report itself. Unsupported therefore advertises what it then
    // refuses, which None does not.
    SyncAnswers syncAnswers = SyncAnswers::None;
    // The serial each path last changed at, and each removed path was removed at.
    QMap<QByteArray, int> changedAt;
    // Filled by drop() alone. An item taken out of items by hand vanishes from listings but is not
    // told as a removal by the sync report, so tests of the token path have to use drop().
    QMap<QByteArray, int> removedAt;

    // The next throttled answers: requests whose method and body match get this status and
    // Retry-After (none when empty), as long as throttleCount lasts; -1 throttles every one.
    int throttleCount = 0;
    // Compared exactly with the request's method. Together with throttleBody it picks the one step
    // of a run to slow down, such as the listing, a multiget or an upload.
    QByteArray throttleMethod = "REPORT";
    // Text the request body must hold to be throttled. Left unset, the method alone decides,
    // because contains() finds an empty array in any body; the PROPFIND and PUT rows of
    // retryAfterWaited use it that way.
    QByteArray throttleBody;
    int throttleStatus = 429;
    QByteArray throttleRetryAfter = "1";
    // Answered before the throttling began: throttleAfter matching requests pass first.
    int throttleAfter = 0;

    // Moves the UID line to just before END:VEVENT, so that the stored bytes differ from the
    // uploaded ones while the item means the same. For an event of eventOf(), UID then SUMMARY
    // becomes SUMMARY then UID. Data without a UID line comes back as it was.
    static QByteArray reserialised(const QByteArray &data)
    {
        // Splitting at the line feed leaves the carriage return on each line, which is why the
        // search below looks for the end line with "\r" attached. Joining with the line feed
        // restores the original line ends.
        QList<QByteArray> lines = data.split('\n');
        for (int i = 0; i < lines.size(); ++i) {
            if (lines.at(i).startsWith("UID:")) {
                const QByteArray uid = lines.takeAt(i);
                const int end = lines.indexOf("END:VEVENT\r");
                lines.insert(end < 0 ? lines.size() - 1 : end, uid);
                // The list was changed during the loop, so going on would meet the moved UID line
                // again. One move is enough.
                break;
            }
        }
        return lines.join('\n');
    }

    // The etag of the n-th write, quotes included: 3 gives "e3" within double quotes. Tests call
    // it with the serial they counted, to check which version an If-Match header names.
    static QByteArray serialEtag(int n) { return "\"e" + QByteArray::number(n) + '"'; }

    // Stores an item as a write by another client would, without any condition. The serial is
    // raised first and the new value used for both etag and changedAt, so the two agree. An
    // earlier removal of the same path is forgotten; otherwise the sync report would tell the item
    // as changed and as removed at once.
    void put(const QByteArray &path, const QByteArray &data)
    {
        items.insert(path, Resource {serialEtag(++serial), data});
        changedAt.insert(path, serial);
        removedAt.remove(path);
    }

    // Removes an item and remembers when, the counterpart of put(). A removal takes a serial of
    // its own, so a token handed out just before it is older than the removal. With the serial at
    // 23, drop() records 24, and a client holding token 23 is told about it.
    void drop(const QByteArray &path)
    {
        items.remove(path);
        removedAt.insert(path, ++serial);
        changedAt.remove(path);
    }

    // The token for the collection as it is now: a fixed prefix and the serial. syncAnswer() cuts
    // the prefix off again to find out since when to report, so both must keep the same form with
    // the number after the last slash.
    QByteArray syncToken() const
    {
        return "http://fake.example/sync/" + QByteArray::number(serial);
    }

    // Answers a sync-collection report. The token is read from the request, the configured
    // refusals are applied, and what is left is either a full listing or the changes since the
    // token. With token 22, then a put as 23, a drop as 24 and another put as 25, the answer holds
    // two etags, one 404 entry and the new token 25.
    ScriptedReply syncAnswer(const RecordedRequest &request)
    {
        // Finds the token element whatever namespace prefix the client chose and even with
        // attributes on it. When there is no match, captured(1) is empty, and the request counts
        // as a first sync.
        const QRegularExpression tokenPattern(QStringLiteral("sync-token(?:\\s[^>]*)?>([^<]*)<"));
        const QString token = tokenPattern.match(QString::fromUtf8(request.body)).captured(1);
        // The body names the failed condition as an element in the DAV: namespace, which is how a
        // client can tell an outdated token from an unsupported report though both come as 403.
        const auto refusal = [](int status, const QByteArray &condition) {
            return ScriptedReply::withStatus(status,
                "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\"><d:" + condition + "/></d:error>")
                .withHeader("Content-Type", "application/xml");
        };
        // A first sync carries no token, so the two kinds that refuse tokens let it through and
        // list everything. A client can thus obtain a token from them and is turned down only when
        // it comes back with it.
        switch (syncAnswers) {
        case SyncAnswers::None:
        case SyncAnswers::Unsupported:
            return refusal(403, "supported-report");
        case SyncAnswers::RefusedNamed:
            if (!token.isEmpty()) {
                return refusal(403, "valid-sync-token");
            }
            break;
        case SyncAnswers::RefusedBare:
            if (!token.isEmpty()) {
                return ScriptedReply::withStatus(500);
            }
            break;
        case SyncAnswers::Changes:
        case SyncAnswers::ListsEverything:
            break;
        }
        const QString prefix
            = QString::fromLatin1(syncToken().left(syncToken().lastIndexOf('/') + 1));
        // Three cases list the whole collection: no token, a server that ignores tokens, and a
        // token without this server's prefix. The last keeps the number conversion below from
        // working on foreign text.
        const bool everything = token.isEmpty() || syncAnswers == SyncAnswers::ListsEverything
            || !token.startsWith(prefix);
        // Items are taken when their serial is greater than this, so the write that produced the
        // token is not reported again. With token 22, serial 22 is left out and 23 is in.
        const int since = everything ? -1 : token.mid(prefix.size()).toInt();
        QByteArrayList responses;
        for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
            if (everything || changedAt.value(it.key()) > since) {
                responses.append(responseOf(it.key(), "<d:getetag>" + it->etag + "</d:getetag>"));
            }
        }
        // A full listing has no removal entries. For a server that lists everything this is the
        // point: an item missing from its answer is not marked as gone, so the tool can learn of
        // it just by comparing with its state.
        if (!everything) {
            for (auto it = removedAt.constBegin(); it != removedAt.constEnd(); ++it) {
                if (it.value() > since) {
                    responses.append("<d:response><d:href>" + it.key()
                        + "</d:href><d:status>HTTP/1.1 404 Not Found</d:status></d:response>");
                }
            }
        }
        QByteArray body = multistatusOf(responses);
        // The helper returns a finished multistatus, so the token is put in just before the
        // closing tag, as a sibling of the responses. It is the token of this moment, and the
        // client is meant to send it with its next report.
        body.insert(body.lastIndexOf("</d:multistatus>"),
            "<d:sync-token>" + syncToken() + "</d:sync-token>");
        return ScriptedReply::multistatus(body);
    }

    // Decides whether this request is to be refused, and counts it. Requests that do not match
    // change nothing. Matching ones use up throttleAfter first, then throttleCount. With
    // throttleAfter 2 and throttleCount -1, two multigets pass and those after them are refused,
    // since a negative count is not lowered.
    bool throttles(const RecordedRequest &request)
    {
        if (throttleCount == 0 || request.method != throttleMethod
            || !request.body.contains(throttleBody)) {
            return false;
        }
        if (throttleAfter > 0) {
            --throttleAfter;
            return false;
        }
        if (throttleCount > 0) {
            --throttleCount;
        }
        return true;
    }

    // The single entry for authenticated requests. The order of the checks matters: a server that
    // is gone answers nothing, throttling comes before the work is done so that a refused PUT
    // stores nothing, reports are told apart by their body before the general listing, and the
    // conditions on a single item come last.
    ScriptedReply answer(const RecordedRequest &request)
    {
        // Set before the check below, so the very PUT that makes the server go away is dropped as
        // well and never reaches put(). The client cannot tell this from an upload that was stored
        // and lost its answer.
        if (goneAtPut && request.method == "PUT") {
            gone = true;
        }
        if (gone) {
            ScriptedReply dropped;
            dropped.mode = ScriptedReply::Mode::CloseBeforeAnswer;
            return dropped;
        }
        const QByteArray path = request.path();
        if (throttles(request)) {
            ScriptedReply busy = ScriptedReply::withStatus(throttleStatus);
            if (!throttleRetryAfter.isEmpty()) {
                busy.withHeader("Retry-After", throttleRetryAfter);
            }
            return busy;
        }
        // Must come before the listing branch, which takes any REPORT on /cal/ and would answer
        // this one with a plain listing that has no token.
        if (request.method == "REPORT" && request.body.contains("sync-collection")) {
            return syncAnswer(request);
        }
        if (request.method == "REPORT" && request.body.contains("calendar-multiget")) {
            // The count is tested and then lowered. With 2, the first multiget sees 2, the second
            // 1, and the third sees 0 and gets silence. The comparison has by then lowered the
            // value to -1, which would mean no limit, so the next line puts it back to 0 and later
            // multigets stay unanswered too.
            if (multigetsBeforeSilence >= 0 && multigetsBeforeSilence-- == 0) {
                multigetsBeforeSilence = 0;
                ScriptedReply silence;
                silence.mode = ScriptedReply::Mode::NeverAnswer;
                return silence;
            }
            QByteArrayList responses;
            const QRegularExpression href(QStringLiteral("<(?:\\w+:)?href(?:\\s[^>]*)?>([^<]*)</"));
            auto matches = href.globalMatch(QString::fromUtf8(request.body));
            while (matches.hasNext()) {
                // Changed in the loop below to the spelling under which the item is stored, so
                // that both the lookup and the href of the answer use the stored path, not the
                // spelling of the request.
                QByteArray wanted = matches.next().captured(1).toUtf8();
                // Hrefs may come percent-encoded or not; both name the same item.
                for (auto key = items.constBegin(); key != items.constEnd(); ++key) {
                    if (QByteArray::fromPercentEncoding(key.key())
                        == QByteArray::fromPercentEncoding(wanted)) {
                        wanted = key.key();
                    }
                }
                // An href that names no stored item is left out of the answer without an error
                // entry.
                const auto it = items.constFind(wanted);
                if (it != items.constEnd()) {
                    responses.append(responseOf(wanted,
                        "<d:getetag>" + it->etag + "</d:getetag><c:calendar-data>" + it->data
                            + "</c:calendar-data>"));
                }
            }
            ScriptedReply reply = ScriptedReply::multistatus(multistatusOf(responses));
            // Only the sending is put off. The content was gathered when the request came in, so a
            // change made during the delay does not show in this answer.
            reply.delayMs = multigetDelayMs;
            return reply;
        }
        // Both ways of listing meet here: the PROPFIND and the calendar-query. Neither carries
        // item data, just etags, so the tool has to fetch contents in a second step.
        if ((request.method == "REPORT" || request.method == "PROPFIND") && path == "/cal/") {
            if (vanished) {
                return ScriptedReply::multistatus("<multistatus xmlns=\"DAV:\"/>");
            }
            QByteArrayList responses;
            if (request.method == "PROPFIND") {
                // RFC 4918 §9.1: the calendar answers for itself, too.
                responses.append(responseOf("/cal/",
                    "<d:resourcetype><d:collection/>" + resourceType + "</d:resourcetype>"
                        + (announcesCtag
                                ? "<cs:getctag>c" + QByteArray::number(serial) + "</cs:getctag>"
                                : QByteArray())
                        + (syncAnswers != SyncAnswers::None ? "<d:sync-token>" + syncToken()
                                    + "</d:sync-token><d:supported-report-set><d:supported-report>"
                                      "<d:report><d:sync-collection/></d:report>"
                                      "</d:supported-report></d:supported-report-set>"
                                                            : QByteArray())));
            }
            // A calendar-query that names no component kind lists every item.
            if (request.method == "PROPFIND" || request.body.contains("VEVENT")
                || (!request.body.contains("VTODO") && !request.body.contains("VJOURNAL")
                    && !kindlessQueryEmpty)) {
                for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
                    responses.append(responseOf(it.key(),
                        "<d:getetag>" + it->etag
                            + "</d:getetag><d:getcontenttype>text/calendar</d:getcontenttype>"
                              "<d:resourcetype/>"));
                }
            }
            return ScriptedReply::multistatus(multistatusOf(responses));
        }
        // From here on the request is about one item. The path is looked up exactly as sent, so
        // writes must use the percent-encoding under which the item is stored.
        const auto it = items.constFind(path);
        const bool exists = it != items.constEnd();
        const QByteArray ifMatch = request.header("If-Match");
        // A failed If-Match stops GET, PUT and DELETE alike, and an item that does not exist fails
        // it too. This is what makes the conflict tests meaningful: an upload based on an outdated
        // etag is answered 412 and the newer item survives.
        if (!ifMatch.isEmpty() && (!exists || it->etag != ifMatch)) {
            return ScriptedReply::withStatus(412);
        }
        if (request.method == "GET") {
            return exists
                ? ScriptedReply::ok(it->data, "text/calendar").withHeader("ETag", it->etag)
                : ScriptedReply::withStatus(404);
        }
        if (request.method == "PUT") {
            // "If-None-Match: *" means create only. Without this check a new file here could
            // overwrite an item that another client had just made under the same name.
            if (request.header("If-None-Match") == "*" && exists) {
                return ScriptedReply::withStatus(412);
            }
            put(path, reserialises ? reserialised(request.body) : request.body);
            // The item has been stored by now. When the count reaches 0, the request is answered a
            // second time with gone set, which takes the dropped-connection branch at the top and
            // does not store again. The client is left with an upload that succeeded without its
            // knowing.
            if (putsBeforeGone > 0 && --putsBeforeGone == 0) {
                gone = true;
                return answer(request);
            }
            // exists was taken before the write, so it still tells replacing (204) from creating
            // (201). The etag is looked up afresh, because the iterator above was obtained before
            // the item changed.
            return ScriptedReply::withStatus(exists ? 204 : 201)
                .withHeader("ETag", items.value(path).etag);
        }
        if (request.method == "DELETE") {
            if (!exists) {
                return ScriptedReply::withStatus(404);
            }
            drop(path);
            return ScriptedReply::withStatus(204);
        }
        return ScriptedReply::withStatus(405);
    }
};

// Gives an empty array both for an empty file and for one that cannot be opened. Tests use that to
// compare a file that should be missing with QByteArray(); where the difference matters, they
// check for existence separately.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Returns 0 when the path cannot be examined. Replacing a file by renaming a new one over it
// changes the inode, so an equal number before and after a run shows that the state file was not
// replaced, even by identical content.
ino_t inodeOf(const QString &path)
{
    struct stat status
    {
    };
    return ::stat(QFile::encodeName(path).constData(), &status) == 0 ? status.st_ino : 0;
}

// Replaces the whole content, as WriteOnly truncates. Being a plain function, a failed QVERIFY
// marks the test as failed but returns only from here; the calling test carries on. The data is on
// disk when the function returns, since the QFile closes as it goes out of scope.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(data);
}

// "SIZE MTIME CTIME INODE" of @p path as the state records it, and its later time in seconds.
QByteArray statOf(const QString &path, qint64 *latestSecond = nullptr)
{
    struct stat status
    {
    };
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        return QByteArray();
    }
    // Whole nanoseconds, so that two changes within one second still give different values. The
    // order of the four fields is fixed: unchangedFilesNotRead picks them by index, 0 for the size
    // up to 3 for the inode.
    const qint64 mtime = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    const qint64 ctime = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
    // The later of both times is asked for because a file can have an old modification time and a
    // fresh change time, as after backdate(). On failure the function has already returned and the
    // caller's value is untouched.
    if (latestSecond) {
        *latestSecond = qMax(qint64(status.st_mtim.tv_sec), qint64(status.st_ctim.tv_sec));
    }
    return QByteArray::number(qint64(status.st_size)) + ' ' + QByteArray::number(mtime) + ' '
        + QByteArray::number(ctime) + ' ' + QByteArray::number(quint64(status.st_ino));
}

// Sets the modification time of @p path to an hour ago, as a file not touched lately has.
void backdate(const QString &path)
{
    // The first entry is the access time, which UTIME_OMIT leaves alone, and the second the
    // modification time. The kernel sets the change time to now on this call and offers no way to
    // choose it, so a backdated file still has a recent change time.
    timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = time(nullptr) - 3600;
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
}

} // namespace

// The test cases, one per behaviour, with their rows in the matching _data functions. Qt Test
// calls a _data function before init() has run for its rows, so rows cannot know the server's
// address; they use placeholders such as ROOT or URL that the test replaces. Tests may swap the
// server's handler or the folder, as init() makes both anew for the next row.
class TestOsselSync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void firstPullThenIdle();
    void unchangedCtagSkipsListing();
    void ctagCheckIsOneRequest();
    void ctagKeptAfterServerDeletion();
    void listsWithOneQuery();
    void requestsCountedOnTheWire();
    void dialectFromCollection();
    void localChangePushed_data();
    void localChangePushed();
    void serverChangePulled();
    void conflict_data();
    void conflict();
    void deletedHereChangedThere_data();
    void deletedHereChangedThere();
    void interruptedCreateMakesNoDuplicate();
    void interruptedWriteAdopted_data();
    void interruptedWriteAdopted();
    void pendingHrefTakenByAnotherItem();
    void conflictResolvedByUser_data();
    void conflictResolvedByUser();
    void oneRunPerFolder();
    void progressOnTerminal();
    void hostileHrefsStayInside();
    void fetchesInBatches();
    void multigetsOverlap();
    void killedRunGoesOn();
    void journalReplayed_data();
    void journalReplayed();
    void scanKeepsNoFileContents();
    void unchangedFilesNotRead_data();
    void unchangedFilesNotRead();
    void changeWithRestoredTimeSeen();
    void oldStateGetsMetadata();
    void journalKeptThenCompacted();
    void groupDavFetchesOneByOne();
    void vanishedCollectionDeletesNothing();
    void massDeletionHeld_data();
    void massDeletionHeld();
    void incompleteFilesStayHere_data();
    void incompleteFilesStayHere();
    void incompleteDownloadNotStored();
    void fullDiskKeepsState();
    void linksNotFollowed();
    void linkedStateRefused_data();
    void linkedStateRefused();
    void longNamesStable_data();
    void longNamesStable();
    void doubledStateEntryRefused_data();
    void doubledStateEntryRefused();
    void unreadableLockTakenOver_data();
    void unreadableLockTakenOver();
    void undecodableNamesReported();
    void summaryAndUsage();
    void syncTokenAsksForChanges();
    void syncTokenFallsBack_data();
    void syncTokenFallsBack();
    void tokenRemovalsHeldAsMassDeletion();
    void killedRunWithTokenGoesOn();
    void oldStateWithoutToken();
    void retryAfterWaited_data();
    void retryAfterWaited();
    void waitShownOnTerminal();
    void throttledSyncGoesOn();

private:
    /** The requests of the latest run whose body names @p kind ("sync-collection", ...). */
    int reportsOf(const QByteArray &kind) const;
    // The sync token in the state file, or an empty string when the file or the key is missing. It
    // reads the state file alone, so what a stopped run wrote to the journal does not show here.
    QString stateToken() const;
    Run sync(const QStringList &extra = {}, bool json = true);
    // Uses the current dir at each call. A test that replaces dir must ask for its paths again
    // afterwards, as a name taken before would still point into the old folder.
    QString file(const QString &name) const { return QDir(dir->path()).filePath(name); }
    /** The requests of the latest run that write to the server. */
    QList<RecordedRequest> writes() const;
    /**
     * A state holding a.ics with @p hash and, unless @p stat is empty, that metadata recorded
     * in the second @p statTime.
     */
    void writeStateOfA(const QByteArray &hash, const QByteArray &stat, qint64 statTime);

    // Held by pointer so that init() can replace it: a new server has no handler, no recorded
    // requests and a newly opened port from the test before.
    std::unique_ptr<ScriptedServer> server;
    std::unique_ptr<QTemporaryDir> home;
    std::unique_ptr<QTemporaryDir> dir;
    // The handler set in init() refers to this member, not to a copy. A test can therefore change
    // items or settings at any time between runs, or while the tool runs, and the next request
    // sees it.
    FakeCollection collection;
};

// Runs before each test row. Assigning a fresh FakeCollection resets every switch and the serial
// together, so the two puts below give "e1" to a.ics and "e2" to b.ics in each test, and the first
// write of a test gets "e3".
void TestOsselSync::init()
{
    server = std::make_unique<ScriptedServer>();
    QVERIFY(server->listen());
    collection = FakeCollection();
    collection.put("/cal/a.ics", eventOf("a"));
    collection.put("/cal/b.ics", eventOf("b"));
    // Requests without the right credentials are challenged before they reach the collection. They
    // are recorded by the server but use up neither the throttle count nor the multiget count.
    server->setHandler([this](const RecordedRequest &request) {
        if (!ScriptedServer::basicAuthMatches(request, "alice", password)) {
            return ScriptedReply::basicChallenge("test");
        }
        return collection.answer(request);
    });
    // The home is new as well, so a run does not meet files that the tool may have left in the
    // home of an earlier test.
    home = std::make_unique<QTemporaryDir>();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid() && dir->isValid());
}

// Runs the tool once on the folder and returns when it has ended. The exit codes the tests expect
// are 0 for a finished sync, 1 when something failed or was held back, 2 for wrong usage and 3 for
// an unresolved conflict. Extra options go at the end of the command line.
Run TestOsselSync::sync(const QStringList &extra, bool json)
{
    // Must come before the run: whatever a test counts afterwards then belongs to this run alone.
    // A test that needs the requests of an earlier run has to look at them before calling sync()
    // again.
    server->clearRequests();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home->path());
    // Handed over in the environment, so it appears neither in the argument list nor in the URL.
    environment.insert(QStringLiteral("OSSEL_PASSWORD"), QString::fromLatin1(password));
    QStringList arguments {QStringLiteral("sync"), QStringLiteral("--user"),
        QStringLiteral("alice"), server->url(QStringLiteral("/cal/")).toString(), dir->path()};
    if (json) {
        arguments.append(QStringLiteral("--json"));
    }
    return runTool(arguments + extra, environment);
}

int TestOsselSync::reportsOf(const QByteArray &kind) const
{
    int count = 0;
    for (const RecordedRequest &request : server->requests()) {
        // A body can quote several names, but the method must be REPORT too. The PROPFIND that
        // asks for the collection's properties is thus not counted, whatever properties it names.
        count += request.method == "REPORT" && request.body.contains(kind) ? 1 : 0;
    }
    return count;
}

QString TestOsselSync::stateToken() const
{
    return QJsonDocument::fromJson(readFile(file(QStringLiteral(".ossel-sync.json"))))
        .object()
        .value(QStringLiteral("syncToken"))
        .toString();
}

// Writes the state by hand instead of through a run, so that a test can record a hash or metadata
// that does not fit the file. The etag is "e1", the one init() gave a.ics, so the server side
// counts as unchanged and just the local side is in question. A statTime of 0 or less leaves the
// key out, as does an empty stat.
void TestOsselSync::writeStateOfA(const QByteArray &hash, const QByteArray &stat, qint64 statTime)
{
    const QByteArray base = server->url(QStringLiteral("/cal/")).toString().toUtf8();
    writeFile(file(QStringLiteral(".ossel-sync.json")),
        "{\"collection\": \"" + base + "\", \"ctag\": \"\", \"journalGeneration\": 1, "
            + (statTime > 0 ? "\"statTime\": " + QByteArray::number(statTime) + ", " : QByteArray())
            + "\"items\": {\"" + base + "a.ics\": {\"etag\": \"\\\"e1\\\"\", \"file\": \"a.ics\", "
            + (stat.isEmpty() ? QByteArray() : "\"stat\": \"" + stat + "\", ") + "\"sha256\": \""
            + hash + "\"}}}\n");
}

// Looks for PUT and DELETE in the order they came. An empty result is how many tests state that a
// run sent nothing to the server, whether or not it listed or fetched.
QList<RecordedRequest> TestOsselSync::writes() const
{
    QList<RecordedRequest> result;
    const QList<RecordedRequest> requests = server->requests();
    for (const RecordedRequest &request : requests) {
        if (request.method == "PUT" || request.method == "DELETE") {
            result.append(request);
        }
    }
    return result;
}

// The basic cycle: a first run fetches both items and records them, a second finds nothing to do.
// The state is checked for its key, the full URL of the item, and for the etag with its quotes,
// because later runs send that value back unchanged in If-Match.
void TestOsselSync::firstPullThenIdle()
{
    const Run first = sync();
    QVERIFY2(first.exitCode == 0, first.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(first.out).object();
    QCOMPARE(summary.value(QStringLiteral("pulled")).toInt(), 2);
    QCOMPARE(summary.value(QStringLiteral("pushed")).toInt(), 0);
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b"));
    const QByteArray state = readFile(file(QStringLiteral(".ossel-sync.json")));
    const QJsonObject items
        = QJsonDocument::fromJson(state).object().value(QStringLiteral("items")).toObject();
    QCOMPARE(items.size(), 2);
    const QJsonObject entry
        = items.value(server->url(QStringLiteral("/cal/a.ics")).toString()).toObject();
    QCOMPARE(entry.value(QStringLiteral("etag")).toString(), QStringLiteral("\"e1\""));
    QCOMPARE(entry.value(QStringLiteral("file")).toString(), QStringLiteral("a.ics"));
    QVERIFY(!state.contains(password));
    QVERIFY(!state.contains("alice"));
    QVERIFY(!first.out.contains(password) && !first.err.contains(password));

    const QDateTime written = QFileInfo(file(QStringLiteral("a.ics"))).lastModified();
    // Gives the clock time to move on. A file written again with the same content by the second
    // run would then have a different modification time and be noticed below.
    QTest::qWait(20);
    const Run second = sync();
    QCOMPARE(second.exitCode, 0);
    QVERIFY(writes().isEmpty());
    for (const RecordedRequest &request : server->requests()) {
        QVERIFY2(!request.body.contains("multiget"), "nothing changed, nothing to fetch");
    }
    QCOMPARE(QFileInfo(file(QStringLiteral("a.ics"))).lastModified(), written);
    // Hidden files are counted too: a.ics, b.ics and the state file make 3. A lock or a journal
    // left over from the finished runs would raise the number.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files | QDir::Hidden).size(), 3);
}

// With an equal change tag the tool may trust its state in place of a listing. The test also makes
// sure that this shortcut still sends local changes and ends once the server's tag has moved.
void TestOsselSync::unchangedCtagSkipsListing()
{
    collection.announcesCtag = true;
    auto listings = [this] {
        int count = 0;
        for (const RecordedRequest &request : server->requests()) {
            count += request.method == "REPORT" && request.body.contains("calendar-query");
        }
        return count;
    };
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(listings() > 0);

    // The change tag is as it was: the state stands for the listing.
    QCOMPARE(sync().exitCode, 0);
    QCOMPARE(listings(), 0);

    // A local change still goes up, with the etag the state holds.
    writeFile(file(QStringLiteral("a.ics")), eventOf("a", "edited here"));
    QCOMPARE(sync().exitCode, 0);
    QCOMPARE(listings(), 0);
    QCOMPARE(writes().size(), 1);
    QCOMPARE(writes().first().header("If-Match"), QByteArray("\"e1\""));

    // The server changed after that: the tag differs, so the next run lists and pulls.
    collection.put("/cal/b.ics", eventOf("b", "edited there"));
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(listings() > 0);
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b", "edited there"));
}

// Compares the complete list of requests with a single line. A listing would show as a second
// entry, and so would a first try without credentials, which the handler answers with a challenge.
void TestOsselSync::ctagCheckIsOneRequest()
{
    collection.announcesCtag = true;
    QCOMPARE(sync().exitCode, 0);
    // The change tag is as it was: one Depth 0 request on the collection is the whole run.
    const Run idle = sync();
    QCOMPARE(idle.exitCode, 0);
    QCOMPARE(
        QJsonDocument::fromJson(idle.out).object().value(QStringLiteral("requests")).toInt(), 1);
    QStringList sent;
    for (const RecordedRequest &request : server->requests()) {
        sent.append(QString::fromLatin1(
            request.method + ' ' + request.target + " Depth " + request.header("Depth")));
    }
    QCOMPARE(sent, QStringList {QStringLiteral("PROPFIND /cal/ Depth 0")});
}

void TestOsselSync::ctagKeptAfterServerDeletion()
{
    collection.announcesCtag = true;
    QCOMPARE(sync().exitCode, 0);
    collection.items.remove("/cal/b.ics");
    // The item was taken out directly, which leaves the serial alone. Raising it by hand moves the
    // change tag from c2 to c3; otherwise the tool would see the old tag, skip the listing and
    // miss the deletion.
    ++collection.serial;
    const Run applied = sync();
    QVERIFY2(applied.exitCode == 0, applied.err.constData());
    QCOMPARE(
        QJsonDocument::fromJson(applied.out).object().value(QStringLiteral("deleted")).toInt(), 1);
    QVERIFY(!QFile::exists(file(QStringLiteral("b.ics"))));
    // The run that applied the deletion saw the whole collection: the next idle run needs only
    // the change tag.
    QCOMPARE(sync().exitCode, 0);
    QStringList sent;
    for (const RecordedRequest &request : server->requests()) {
        sent.append(QString::fromLatin1(
            request.method + ' ' + request.target + " Depth " + request.header("Depth")));
    }
    QCOMPARE(sent, QStringList {QStringLiteral("PROPFIND /cal/ Depth 0")});
}

// One query without a component kind is to bring events and tasks together. The second half covers
// servers that answer such a query with an empty list: the tool has to ask again by kind before it
// may believe that the collection is empty.
void TestOsselSync::listsWithOneQuery()
{
    collection.put("/cal/todo.ics",
        "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QList<QByteArray> queries;
    for (const RecordedRequest &request : server->requests()) {
        if (request.body.contains("calendar-query")) {
            queries.append(request.body);
        }
    }
    QCOMPARE(queries.size(), 1);
    QVERIFY2(!queries.first().contains("VEVENT"), queries.first().constData());
    QVERIFY2(queries.first().contains("VCALENDAR"), queries.first().constData());
    QVERIFY(QFile::exists(file(QStringLiteral("todo.ics"))));
    QVERIFY(QFile::exists(file(QStringLiteral("a.ics"))));

    // A server that lists nothing for that query is asked by kind, and deletes nothing here.
    collection.items.remove("/cal/b.ics");
    collection.items.remove("/cal/todo.ics");
    QCOMPARE(sync().exitCode, 0);
    // Switched on after the state holds a.ics. The first query now comes back empty, and just a
    // query naming VEVENT lists the item. Were the empty list taken at its word, a.ics would be
    // deleted here.
    collection.kindlessQueryEmpty = true;
    const Run again = sync();
    QVERIFY2(again.exitCode == 0, again.err.constData());
    QVERIFY(QFile::exists(file(QStringLiteral("a.ics"))));
    QCOMPARE(
        QJsonDocument::fromJson(again.out).object().value(QStringLiteral("deleted")).toInt(), 0);
}

// The tool's own count of requests must match what the server saw, repeated ones included. Seven
// items in batches of two make four multigets, and with Digest each unauthenticated try is one
// more request on the wire than the tool's logic asked for.
void TestOsselSync::requestsCountedOnTheWire()
{
    // A Digest server answers every first request with a challenge; the credentials go on the
    // request sent again.
    server->setHandler([this](const RecordedRequest &request) {
        if (!ScriptedServer::digestAuthMatches(request, "alice", password, "test")) {
            return ScriptedReply::digestChallenge("test", "n0nce");
        }
        return collection.answer(request);
    });
    for (int n = 0; n < 5; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    const Run run = sync({QStringLiteral("--batch-size"), QStringLiteral("2")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(server->requests().size() > 4);
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value(QStringLiteral("requests")).toInt(),
        server->requests().size());
}

void TestOsselSync::dialectFromCollection()
{
    // Without --protocol, a collection that says it is a GroupDAV one is synced as one: its
    // items come one by one, as GroupDAV has no multiget.
    collection.announcesCtag = true;
    collection.resourceType = "<g:vevent-collection/>";
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    int gets = 0;
    for (const RecordedRequest &request : server->requests()) {
        QVERIFY(!request.body.contains("multiget"));
        QVERIFY(!request.body.contains("calendar-query"));
        gets += request.method == "GET" ? 1 : 0;
    }
    QCOMPARE(gets, 2);
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
}

// One row per kind of local change, with the request it must lead to. Changing and deleting name
// the recorded etag, so they fail if the server moved on; creating uses "If-None-Match: *", so it
// fails if the name is taken. The created file has a blank in its name to check the
// percent-encoding of the path.
void TestOsselSync::localChangePushed_data()
{
    QTest::addColumn<QString>("change");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<QByteArray>("header");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("modified") << QStringLiteral("modify") << QByteArray("PUT")
                              << QByteArray("/cal/a.ics") << QByteArray("If-Match")
                              << QByteArray("\"e1\"");
    QTest::newRow("created") << QStringLiteral("create") << QByteArray("PUT")
                             << QByteArray("/cal/new%20one.ics") << QByteArray("If-None-Match")
                             << QByteArray("*");
    QTest::newRow("deleted") << QStringLiteral("delete") << QByteArray("DELETE")
                             << QByteArray("/cal/a.ics") << QByteArray("If-Match")
                             << QByteArray("\"e1\"");
}

// Syncs once to get a state, makes one change, and expects exactly one write with the right
// condition. A last run then shows that the result was recorded, since an unrecorded upload would
// be sent or questioned again.
void TestOsselSync::localChangePushed()
{
    QFETCH(QString, change);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, path);
    QFETCH(QByteArray, header);
    QFETCH(QByteArray, value);
    QCOMPARE(sync().exitCode, 0);
    if (change == QLatin1String("modify")) {
        writeFile(file(QStringLiteral("a.ics")), eventOf("a", "changed"));
    } else if (change == QLatin1String("create")) {
        writeFile(file(QStringLiteral("new one.ics")), eventOf("n"));
    } else {
        QVERIFY(QFile::remove(file(QStringLiteral("a.ics"))));
    }
    const Run run = sync();
    QCOMPARE(run.exitCode, 0);
    const QList<RecordedRequest> sent = writes();
    QCOMPARE(sent.size(), 1);
    QCOMPARE(sent.first().method, method);
    QCOMPARE(sent.first().path(), path);
    QCOMPARE(sent.first().header(header), value);
    if (change == QLatin1String("delete")) {
        QVERIFY(!collection.items.contains(path));
    } else {
        QCOMPARE(collection.items.value(path).data, sent.first().body);
    }
    // Recorded: the next run has nothing to do.
    sync();
    QVERIFY(writes().isEmpty());
    // Holds in both directions: the deleted file must not come back, and in the other two rows
    // a.ics must still be there, including the row that merely added another file.
    QVERIFY(
        QFileInfo::exists(file(QStringLiteral("a.ics"))) == (change != QLatin1String("delete")));
}

// Three server changes in one run: a.ics gets a new version, b.ics goes, c.ics is new. That is two
// pulled and one deleted. Afterwards a local edit meets a removal on the server, and the edit
// wins: the file stays and is uploaded again.
void TestOsselSync::serverChangePulled()
{
    QCOMPARE(sync().exitCode, 0);
    collection.put("/cal/a.ics", eventOf("a", "server"));
    collection.items.remove("/cal/b.ics");
    collection.put("/cal/c.ics", eventOf("c"));
    // A file changed locally whose item vanished is kept, and offered as new.
    const Run run = sync();
    QCOMPARE(run.exitCode, 0);
    QVERIFY(writes().isEmpty());
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "server"));
    QVERIFY(!QFileInfo::exists(file(QStringLiteral("b.ics"))));
    QCOMPARE(readFile(file(QStringLiteral("c.ics"))), eventOf("c"));
    const QJsonObject summary = QJsonDocument::fromJson(run.out).object();
    QCOMPARE(summary.value(QStringLiteral("pulled")).toInt(), 2);
    QCOMPARE(summary.value(QStringLiteral("deleted")).toInt(), 1);

    writeFile(file(QStringLiteral("c.ics")), eventOf("c", "mine"));
    collection.items.remove("/cal/c.ics");
    QCOMPARE(sync().exitCode, 0);
    QCOMPARE(readFile(file(QStringLiteral("c.ics"))), eventOf("c", "mine"));
    QCOMPARE(collection.items.value("/cal/c.ics").data, eventOf("c", "mine"));
}

// Both sides changed a.ics. Without a preference the run ends with 3, leaves both versions where
// they are and puts the server's beside the local one as a.server.ics. With a preference, one
// version ends up on both sides and no copy is made.
void TestOsselSync::conflict_data()
{
    QTest::addColumn<QString>("prefer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("localAfter");
    QTest::addColumn<QByteArray>("serverAfter");
    QTest::addColumn<bool>("serverCopy");
    QTest::newRow("nobody") << QString() << 3 << eventOf("a", "local") << eventOf("a", "server")
                            << true;
    QTest::newRow("server") << QStringLiteral("server") << 0 << eventOf("a", "server")
                            << eventOf("a", "server") << false;
    QTest::newRow("local") << QStringLiteral("local") << 0 << eventOf("a", "local")
                           << eventOf("a", "local") << false;
}

void TestOsselSync::conflict()
{
    QFETCH(QString, prefer);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, localAfter);
    QFETCH(QByteArray, serverAfter);
    QFETCH(bool, serverCopy);
    QCOMPARE(sync().exitCode, 0);
    writeFile(file(QStringLiteral("a.ics")), eventOf("a", "local"));
    collection.put("/cal/a.ics", eventOf("a", "server"));
    const QStringList extra
        = prefer.isEmpty() ? QStringList() : QStringList {QStringLiteral("--prefer"), prefer};
    const Run run = sync(extra);
    QCOMPARE(run.exitCode, exitCode);
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), localAfter);
    QCOMPARE(collection.items.value("/cal/a.ics").data, serverAfter);
    QCOMPARE(QFileInfo::exists(file(QStringLiteral("a.server.ics"))), serverCopy);
    if (serverCopy) {
        QCOMPARE(readFile(file(QStringLiteral("a.server.ics"))), eventOf("a", "server"));
        // Unresolved, it stays a conflict, and the copy is never uploaded.
        QCOMPARE(sync().exitCode, 3);
        QVERIFY(writes().isEmpty());
    } else {
        QCOMPARE(sync().exitCode, 0);
        QVERIFY(writes().isEmpty());
    }
    // The upload was the fourth write: two in init(), the server's change as 3, and the tool's PUT
    // as 4. An etag of "e4" shows that it was stored once and not repeated by the second run.
    if (prefer == QLatin1String("local")) {
        QCOMPARE(collection.items.value("/cal/a.ics").etag, QByteArray("\"e4\""));
    }
}

// A deletion here against a change there. Without a preference the server's version comes back, as
// a deletion could not be undone, but the exit code 3 still tells the user. With "local" the item
// is deleted on the server as well.
void TestOsselSync::deletedHereChangedThere_data()
{
    QTest::addColumn<QString>("prefer");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("restored");
    QTest::newRow("nobody") << QString() << 3 << true;
    QTest::newRow("server") << QStringLiteral("server") << 0 << true;
    QTest::newRow("local") << QStringLiteral("local") << 0 << false;
}

void TestOsselSync::deletedHereChangedThere()
{
    QFETCH(QString, prefer);
    QFETCH(int, exitCode);
    QFETCH(bool, restored);
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(QFile::remove(file(QStringLiteral("a.ics"))));
    collection.put("/cal/a.ics", eventOf("a", "server"));
    const QStringList extra
        = prefer.isEmpty() ? QStringList() : QStringList {QStringLiteral("--prefer"), prefer};
    QCOMPARE(sync(extra).exitCode, exitCode);
    QCOMPARE(QFileInfo::exists(file(QStringLiteral("a.ics"))), restored);
    QCOMPARE(collection.items.contains("/cal/a.ics"), restored);
    if (restored) {
        QVERIFY(writes().isEmpty());
        QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "server"));
    } else {
        QCOMPARE(writes().size(), 1);
        // The server's change was the third write, so the DELETE must name "e3". Naming the "e1"
        // from the state would be answered 412, and sending no condition could delete a version
        // nobody here has seen.
        QCOMPARE(writes().first().header("If-Match"), collection.serialEtag(3));
    }
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(writes().isEmpty());
}

// A file and an item under the same name, neither in the state. Equal contents are taken as one
// item, without a transfer in either direction; different contents are a conflict with both
// versions kept. At the end the server has a, b, n and m, which makes 4.
void TestOsselSync::interruptedCreateMakesNoDuplicate()
{
    QCOMPARE(sync().exitCode, 0);
    // As if a run had uploaded the file and died before recording it.
    writeFile(file(QStringLiteral("n.ics")), eventOf("n"));
    collection.put("/cal/n.ics", eventOf("n"));
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(writes().isEmpty());
    // Someone else's item under the same name: both copies are kept.
    writeFile(file(QStringLiteral("m.ics")), eventOf("m", "mine"));
    collection.put("/cal/m.ics", eventOf("m", "theirs"));
    QCOMPARE(sync().exitCode, 3);
    QVERIFY(writes().isEmpty());
    QCOMPARE(readFile(file(QStringLiteral("m.ics"))), eventOf("m", "mine"));
    QCOMPARE(readFile(file(QStringLiteral("m.server.ics"))), eventOf("m", "theirs"));
    QCOMPARE(collection.items.size(), 4);
}

// The row with a later edit exists for creation alone: it shows that the item is recognised as
// this file's own upload although the file no longer holds what was uploaded.
void TestOsselSync::interruptedWriteAdopted_data()
{
    QTest::addColumn<bool>("create");
    QTest::addColumn<bool>("editedSince");
    QTest::newRow("create") << true << false;
    QTest::newRow("create, edited since") << true << true;
    QTest::newRow("modify") << false << false;
}

// An upload that the server stored without the tool hearing of it. The server also rewrites the
// content, so comparing bytes cannot tell that the item is the tool's own. The next run must still
// take it as such, instead of reporting a conflict or uploading twice.
void TestOsselSync::interruptedWriteAdopted()
{
    QFETCH(bool, create);
    QFETCH(bool, editedSince);
    QCOMPARE(sync().exitCode, 0);
    collection.reserialises = true;
    const QString name = create ? QStringLiteral("n.ics") : QStringLiteral("a.ics");
    const QByteArray path = "/cal/" + name.toLatin1();
    const QByteArray content = create ? eventOf("n") : eventOf("a", "changed here");
    writeFile(file(name), content);
    // The server stores the upload and goes away before its answer.
    collection.putsBeforeGone = 1;
    const Run cut = sync();
    QVERIFY2(cut.exitCode == 1, QByteArray(cut.out + cut.err).constData());
    QVERIFY(collection.items.contains(path));
    // Makes sure that the rewriting took place. With equal bytes the test would pass by a plain
    // comparison and say nothing about recognising the upload.
    QVERIFY(collection.items.value(path).data != content);
    collection.gone = false;
    if (editedSince) {
        writeFile(file(name), eventOf("n", "edited since"));
    }

    // Back again: the item is taken as the file's, with no conflict and no second upload.
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(!QFileInfo::exists(file(name.chopped(4) + QStringLiteral(".server.ics"))));
    const QJsonObject items
        = QJsonDocument::fromJson(readFile(file(QStringLiteral(".ossel-sync.json"))))
              .object()
              .value(QStringLiteral("items"))
              .toObject();
    QCOMPARE(items.value(server->url(QString::fromLatin1(path)).toString())
                 .toObject()
                 .value(QStringLiteral("file"))
                 .toString(),
        name);
    // The interrupted upload was stored as the third write. The edited file must go up as a change
    // against "e3", which proves the item was adopted first; a plain creation would carry
    // If-None-Match instead. Without an edit nothing is sent, and the local file keeps its own
    // wording in place of the server's rewritten one.
    if (editedSince) {
        QCOMPARE(writes().size(), 1);
        QCOMPARE(writes().first().header("If-Match"), collection.serialEtag(3));
        QCOMPARE(writes().first().body, eventOf("n", "edited since"));
    } else {
        QVERIFY(writes().isEmpty());
        QCOMPARE(readFile(file(name)), content);
    }
    QCOMPARE(collection.items.size(), create ? 3 : 2);
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(writes().isEmpty());
}

// The counterpart of interruptedWriteAdopted: the upload did not arrive, and what lies at its
// address now belongs to someone else. The note about a pending creation in the state must not
// make the tool claim that item, so the run ends in a conflict with both contents kept.
void TestOsselSync::pendingHrefTakenByAnotherItem()
{
    QCOMPARE(sync().exitCode, 0);
    writeFile(file(QStringLiteral("n.ics")), eventOf("n"));
    // The upload never arrives; meanwhile another client makes its own item at that href.
    collection.goneAtPut = true;
    QCOMPARE(sync().exitCode, 1);
    QVERIFY(readFile(file(QStringLiteral(".ossel-sync.json"))).contains("pendingCreates"));
    QVERIFY(!collection.items.contains("/cal/n.ics"));
    collection.goneAtPut = false;
    collection.gone = false;
    collection.put("/cal/n.ics", eventOf("other"));
    QCOMPARE(sync().exitCode, 3);
    QVERIFY(writes().isEmpty());
    QCOMPARE(readFile(file(QStringLiteral("n.ics"))), eventOf("n"));
    QCOMPARE(readFile(file(QStringLiteral("n.server.ics"))), eventOf("other"));
    // Hidden files are not listed without the Hidden flag, so these are a.ics, b.ics, n.ics and
    // n.server.ics.
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 4);
    // Resolved by keeping the local file: it replaces the other item, against its etag.
    QVERIFY(QFile::remove(file(QStringLiteral("n.server.ics"))));
    QCOMPARE(sync().exitCode, 0);
    QCOMPARE(writes().size(), 1);
    QCOMPARE(writes().first().header("If-Match"), collection.serialEtag(3));
    QCOMPARE(collection.items.value("/cal/n.ics").data, eventOf("n"));
}

// The ways out of a conflict. Removing the server copy says that the user is done with it, and
// what a.ics then holds is the result: the old text, a merged one, the server's text or no file at
// all. In the "prefer" rows the copy is still there when the run starts, and the option decides.
void TestOsselSync::conflictResolvedByUser_data()
{
    QTest::addColumn<QString>("resolution");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("method"); // of the one write of the resolving run
    QTest::addColumn<QByteArray>("serverAfter"); // empty: deleted
    QTest::newRow("keep the local file")
        << QStringLiteral("keep") << 0 << QByteArray("PUT") << eventOf("a", "local");
    QTest::newRow("edit the local file")
        << QStringLiteral("edit") << 0 << QByteArray("PUT") << eventOf("a", "merged");
    QTest::newRow("take the server's copy")
        << QStringLiteral("take") << 0 << QByteArray() << eventOf("a", "server");
    QTest::newRow("delete both") << QStringLiteral("delete") << 0 << QByteArray("DELETE")
                                 << QByteArray();
    QTest::newRow("server changed again")
        << QStringLiteral("again") << 3 << QByteArray() << eventOf("a", "server again");
    QTest::newRow("prefer local") << QStringLiteral("prefer local") << 0 << QByteArray("PUT")
                                  << eventOf("a", "local");
    QTest::newRow("prefer server")
        << QStringLiteral("prefer server") << 0 << QByteArray() << eventOf("a", "server");
    // A server copy the user edited is the user's: it stays.
    QTest::newRow("prefer local, copy edited")
        << QStringLiteral("prefer local edited") << 0 << QByteArray("PUT") << eventOf("a", "local");
}

// First makes a conflict, then acts as the user would, then runs again. The one write allowed must
// be based on the version shown in the server copy. If the server has changed since, the user has
// not seen that version, so the conflict is reported anew with a new copy.
void TestOsselSync::conflictResolvedByUser()
{
    QFETCH(QString, resolution);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, serverAfter);
    QCOMPARE(sync().exitCode, 0);
    writeFile(file(QStringLiteral("a.ics")), eventOf("a", "local"));
    collection.put("/cal/a.ics", eventOf("a", "server"));
    const QByteArray conflictEtag = collection.items.value("/cal/a.ics").etag;
    QCOMPARE(sync().exitCode, 3);
    const QString copy = file(QStringLiteral("a.server.ics"));
    QCOMPARE(readFile(copy), eventOf("a", "server"));

    QStringList extra;
    if (resolution == QLatin1String("edit")) {
        writeFile(file(QStringLiteral("a.ics")), eventOf("a", "merged"));
    } else if (resolution == QLatin1String("take")) {
        // QFile::copy does not overwrite, so the local file has to go first.
        QVERIFY(QFile::remove(file(QStringLiteral("a.ics"))));
        QVERIFY(QFile::copy(copy, file(QStringLiteral("a.ics"))));
    } else if (resolution == QLatin1String("delete")) {
        QVERIFY(QFile::remove(file(QStringLiteral("a.ics"))));
    } else if (resolution == QLatin1String("again")) {
        collection.put("/cal/a.ics", eventOf("a", "server again"));
    } else if (resolution.startsWith(QLatin1String("prefer"))) {
        // Takes the second word of the row's name: "prefer local edited" gives "local". The third
        // word just tells the test to change the copy.
        extra << QStringLiteral("--prefer") << resolution.section(QLatin1Char(' '), 1, 1);
        if (resolution.endsWith(QLatin1String("edited"))) {
            writeFile(copy, eventOf("a", "notes"));
        }
    }
    if (!resolution.startsWith(QLatin1String("prefer"))) {
        QVERIFY(QFile::remove(copy));
    }
    const Run run = sync(extra);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    const QList<RecordedRequest> sent = writes();
    QCOMPARE(sent.size(), method.isEmpty() ? 0 : 1);
    if (!method.isEmpty()) {
        QCOMPARE(sent.first().method, method);
        // Against the server's version the user saw, never a later one.
        QCOMPARE(sent.first().header("If-Match"), conflictEtag);
    }
    // For a deleted item, value() returns a Resource with no data, which equals the empty
    // expectation of that row. The same comparison thus serves for deletion and content.
    QCOMPARE(collection.items.value("/cal/a.ics").data, serverAfter);
    if (resolution == QLatin1String("again")) {
        QCOMPARE(readFile(copy), eventOf("a", "server again"));
        QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "local"));
        return;
    }
    QCOMPARE(readFile(copy),
        resolution.endsWith(QLatin1String("edited")) ? eventOf("a", "notes") : QByteArray());
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), serverAfter);
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(writes().isEmpty());
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), serverAfter);
}

// While one run holds the folder, a second must stop with an error and leave the work to the
// first. The lock must not outlive its owner for good either: after a run is killed, the next one
// takes over.
void TestOsselSync::oneRunPerFolder()
{
    QCOMPARE(sync().exitCode, 0);
    writeFile(file(QStringLiteral("a.ics")), eventOf("a", "changed"));
    // The first run's upload waits on the server while a second run starts in the folder.
    server->setHandler([this](const RecordedRequest &request) {
        // The collection stores the upload at once and just the answer is late. In the killed run
        // below, the server therefore already has the new content when the process dies, and the
        // following run has to cope with that.
        ScriptedReply reply = collection.answer(request);
        if (request.method == "PUT") {
            reply.delayMs = 2000;
        }
        return reply;
    });
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home->path());
    const QStringList arguments {QStringLiteral("sync"),
        server->url(QStringLiteral("/cal/"), QStringLiteral("alice"), QString::fromLatin1(password))
            .toString(),
        dir->path()};
    QProcess first;
    first.setProcessEnvironment(environment);
    first.start(QStringLiteral(OSSEL_TOOL_PATH), arguments);
    bool uploading = false;
    // Waits at most 100 times 50 ms, that is 5 s, for the upload to show up. qWait keeps the event
    // loop going, without which the server in this thread could not answer the first run at all.
    for (int i = 0; i < 100 && !uploading; ++i) {
        QTest::qWait(50);
        for (const RecordedRequest &request : server->requests()) {
            uploading |= request.method == "PUT";
        }
    }
    QVERIFY(uploading);
    const Run second = runTool(arguments, environment);
    QCOMPARE(second.exitCode, 1);
    QVERIFY2(second.err.contains("another sync is running in"), second.err.constData());
    QVERIFY(!second.err.contains(password));
    QTRY_VERIFY_WITH_TIMEOUT(first.state() == QProcess::NotRunning, 10000);
    QCOMPARE(first.exitCode(), 0);
    QCOMPARE(collection.items.value("/cal/a.ics").data, eventOf("a", "changed"));

    // A run killed mid-way leaves its lock behind; the next run takes it over.
    QProcess killed;
    killed.setProcessEnvironment(environment);
    writeFile(file(QStringLiteral("a.ics")), eventOf("a", "changed again"));
    server->clearRequests();
    killed.start(QStringLiteral(OSSEL_TOOL_PATH), arguments);
    QVERIFY(server->waitForRequests(1, 5000));
    // The PUT is the last thing sent and its answer takes 2 s, which leaves enough time to kill
    // the process while it still waits and holds its lock.
    QTRY_VERIFY_WITH_TIMEOUT(server->requests().constLast().method == "PUT", 5000);
    killed.kill();
    QVERIFY(killed.waitForFinished(5000));
    server->setHandler(
        [this](const RecordedRequest &request) { return collection.answer(request); });
    const Run after = runTool(arguments, environment);
    QVERIFY2(after.exitCode == 0, after.err.constData());
    QCOMPARE(collection.items.value("/cal/a.ics").data, eventOf("a", "changed again"));
}

// 148 items and the two of init() make 150, fetched in batches of 50, so the count is expected at
// 0, 50, 100 and 150. The tool is started directly, not through sync(), since it has to see a
// terminal on standard error.
void TestOsselSync::progressOnTerminal()
{
    for (int n = 0; n < 148; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home->path());
    environment.insert(QStringLiteral("OSSEL_PASSWORD"), QString::fromLatin1(password));
    QStringList arguments {QStringLiteral("sync"), QStringLiteral("--user"),
        QStringLiteral("alice"), server->url(QStringLiteral("/cal/")).toString(), dir->path(),
        QStringLiteral("--batch-size"), QStringLiteral("50")};
    const Run run = runToolOnTerminal(arguments, environment);
    QVERIFY2(run.exitCode == 0, run.err.constData());
    for (const char *shown : {"0 of 150 items done", "50 of 150 items done",
             "100 of 150 items done", "150 of 150 items done"}) {
        QVERIFY2(run.err.contains(shown), run.err.constData());
    }
    // The progress line is cleared at the end; the summary goes to stdout alone.
    QVERIFY(run.err.endsWith("\r\033[K"));
    QVERIFY2(run.out.startsWith("pulled 150, pushed 0, deleted 0, conflicts 0, requests "),
        run.out.constData());
    QVERIFY(run.out.contains(", time "));

    // Uploads count too.
    for (int n = 0; n < 3; ++n) {
        writeFile(file(QStringLiteral("new%1.ics").arg(n)), eventOf("new" + QByteArray::number(n)));
    }
    const Run up = runToolOnTerminal(arguments, environment);
    QCOMPARE(up.exitCode, 0);
    QVERIFY2(up.err.contains("3 of 3 items done (creating)"), up.err.constData());
}

// Item names that would leave the folder, hide or carry a control character when decoded. The
// folder lies two levels below outer, so a name decoded to "../../x.ics" and used as it is would
// land in outer, where the test looks for it. Five items must still give five files.
void TestOsselSync::hostileHrefsStayInside()
{
    collection.items.clear();
    collection.put("/cal/..%2F..%2Fx.ics", eventOf("x"));
    collection.put("/cal/a%2Fb.ics", eventOf("ab"));
    collection.put("/cal/a_b.ics", eventOf("ab2"));
    collection.put("/cal/.hidden.ics", eventOf("h"));
    collection.put("/cal/bell%07.ics", eventOf("bell"));
    QTemporaryDir outer;
    dir = std::make_unique<QTemporaryDir>(outer.filePath(QStringLiteral("inner/sync-XXXXXX")));
    QVERIFY(QDir().mkpath(outer.filePath(QStringLiteral("inner"))));
    dir = std::make_unique<QTemporaryDir>(outer.filePath(QStringLiteral("inner/sync-XXXXXX")));
    QVERIFY(dir->isValid());
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QStringList names = QDir(dir->path()).entryList(QDir::Files | QDir::Hidden);
    names.removeOne(QStringLiteral(".ossel-sync.json"));
    QCOMPARE(names.size(), 5);
    for (const QString &name : qAsConst(names)) {
        QVERIFY2(!name.startsWith(QLatin1Char('.')) && !name.contains(QLatin1String(".."))
                && !name.contains(QChar(7)),
            qPrintable(name));
    }
    QCOMPARE(QDir(outer.path()).entryList(QDir::Files).size(), 0);
    QCOMPARE(QDir(outer.filePath(QStringLiteral("inner"))).entryList(QDir::Files).size(), 0);
    QVERIFY(!QFileInfo::exists(outer.filePath(QStringLiteral("x.ics"))));
    // The collision of "a/b" and "a_b" gets a suffix, and nothing is sent back.
    QVERIFY(names.contains(QStringLiteral("a_b.ics")));
    QVERIFY(names.contains(QStringLiteral("a_b-2.ics")));
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(writes().isEmpty());
}

// 152 items must come in two multigets, which fits a default batch size of 100: one of 100 and one
// of 52.
void TestOsselSync::fetchesInBatches()
{
    for (int n = 0; n < 150; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    QCOMPARE(sync().exitCode, 0);
    int multigets = 0;
    for (const RecordedRequest &request : server->requests()) {
        multigets += request.body.contains("calendar-multiget") ? 1 : 0;
    }
    QCOMPARE(multigets, 2);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 152);
}

// Checks that several multigets are under way at once, but no more than four. 600 items in batches
// of 50 make 12 requests, and each answer is held back for 400 ms so that overlapping ones can be
// seen.
void TestOsselSync::multigetsOverlap()
{
    for (int n = 0; n < 598; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    collection.multigetDelayMs = 400;
    QElapsedTimer clock;
    clock.start();
    QList<qint64> arrivals;
    connect(
        server.get(), &ScriptedServer::requestReceived, this, [&](const RecordedRequest &request) {
            if (request.body.contains("calendar-multiget")) {
                arrivals.append(clock.elapsed());
            }
        });
    const Run run = sync({QStringLiteral("--batch-size"), QStringLiteral("50")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(arrivals.size(), 12);
    // A multigets is open from its arrival until its answer, which the delay holds back.
    int most = 0;
    // The number of open requests can grow only when one arrives, so looking at the arrival times
    // finds the peak. With arrivals at 0, 5, 10, 15 and 410 ms, the fourth sees 4 open; the fifth
    // sees 3, since the first closed at 400.
    for (const qint64 at : qAsConst(arrivals)) {
        int open = 0;
        for (const qint64 other : qAsConst(arrivals)) {
            open += other <= at && other + collection.multigetDelayMs > at ? 1 : 0;
        }
        most = qMax(most, open);
    }
    QCOMPARE(most, 4);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 600);
}

// A run killed in the middle must not lose what it had finished. The journal records items as they
// come, and the next run reads it along with the state, so just the rest is fetched: 402 items
// less the 102 files already here make 300.
void TestOsselSync::killedRunGoesOn()
{
    QCOMPARE(sync().exitCode, 0);
    const QString stateFile = file(QStringLiteral(".ossel-sync.json"));
    const ino_t inode = inodeOf(stateFile);
    for (int n = 0; n < 400; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    // Two batches come, then the server hangs; the run is killed while it waits.
    collection.multigetsBeforeSilence = 2;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home->path());
    environment.insert(QStringLiteral("OSSEL_PASSWORD"), QString::fromLatin1(password));
    const QStringList arguments {QStringLiteral("sync"), QStringLiteral("--user"),
        QStringLiteral("alice"), server->url(QStringLiteral("/cal/")).toString(), dir->path(),
        QStringLiteral("--batch-size"), QStringLiteral("50")};
    QProcess killed;
    killed.setProcessEnvironment(environment);
    killed.start(QStringLiteral(OSSEL_TOOL_PATH), arguments);
    const QString journal = file(QStringLiteral(".ossel-sync.journal"));
    // One header line and 100 lines for the two answered batches of 50 make 101. Killing earlier
    // would leave fewer files than the test counts on.
    QTRY_VERIFY_WITH_TIMEOUT(readFile(journal).count('\n') >= 101, 10000);
    // The finished batches are in the journal; the state file was not written again.
    QCOMPARE(inodeOf(stateFile), inode);
    killed.kill();
    QVERIFY(killed.waitForFinished(5000));
    // What the killed run had on its way is read before the next run counts.
    QTest::qWait(300);
    const int kept = QDir(dir->path()).entryList(QDir::Files).size();
    QCOMPARE(kept, 102);

    collection.multigetsBeforeSilence = -1;
    const Run after = sync();
    QVERIFY2(after.exitCode == 0, after.err.constData());
    QCOMPARE(QJsonDocument::fromJson(after.out).object().value(QStringLiteral("pulled")).toInt(),
        402 - kept);
    int fetched = 0;
    for (const RecordedRequest &request : server->requests()) {
        if (request.body.contains("calendar-multiget")) {
            // Counts opening href tags in the request, with or without a prefix; a closing tag
            // begins with "</" and does not match. This measures what was asked for, where
            // "pulled" is merely what the tool says.
            fetched += QString::fromUtf8(request.body)
                           .count(QRegularExpression(QStringLiteral("<(?:\\w+:)?href[\\s>]")));
        }
    }
    QCOMPARE(fetched, 402 - kept);
    const QStringList names = QDir(dir->path()).entryList(QDir::Files);
    QCOMPARE(names.size(), 402);
    for (const QString &name : names) {
        // A "-2" in a name is the suffix for names already taken. It would mean that a file of the
        // killed run was not recognised and its item stored a second time.
        QVERIFY2(!name.contains(QLatin1String("-2")), qPrintable(name));
    }
    const QJsonObject items = QJsonDocument::fromJson(readFile(stateFile))
                                  .object()
                                  .value(QStringLiteral("items"))
                                  .toObject();
    QCOMPARE(items.size(), 402);
    // A finished run has taken the journal into the state, which by now lists all 402 items.
    QVERIFY(!QFile::exists(journal));
    QCOMPARE(sync().exitCode, 0);
    QVERIFY(writes().isEmpty());
}

void TestOsselSync::journalReplayed_data()
{
    // ROOT stands for the server's origin; the journal continues the state it names.
    QTest::addColumn<QByteArray>("journal");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<bool>("aFetched");
    // The number must equal the journalGeneration of the state the test writes, which is 1. The
    // row with 0 has a journal of an earlier state: it is passed over, and a.ics has to be fetched
    // to be compared.
    const QByteArray header = "{\"journalOf\":1,\"collection\":\"ROOT/cal/\"}\n";
    const QByteArray aLine = "{\"item\":\"ROOT/cal/a.ics\",\"etag\":\"\\\"e1\\\"\",\"file\":"
                             "\"a.ics\",\"sha256\":\"HASH\"}\n";
    QTest::newRow("replayed") << header + aLine << 0 << QByteArray() << false;
    // A last line without its end is what a killed process leaves, so it is dropped and the lines
    // before it count. The damaged line further down is a different matter: it has a proper end
    // and more lines after it, so the run stops with an error.
    QTest::newRow("cut-off last line")
        << header + aLine + "{\"item\":\"ROOT/cal/b.ics\",\"etag\":\"\\\"e" << 0 << QByteArray()
        << false;
    QTest::newRow("older than the state")
        << QByteArray(header).replace("\"journalOf\":1", "\"journalOf\":0") + aLine << 0
        << QByteArray() << true;
    QTest::newRow("item gone again")
        << header + aLine + "{\"item\":\"ROOT/cal/a.ics\",\"gone\":true}\n"
        << 0 << QByteArray() << true;
    // Each finished run ends its lines with one of its own; the lines after the last such
    // come from a run that stopped early.
    const QByteArray end = "{\"ctag\":\"\",\"end\":true}\n";
    QTest::newRow("a finished run") << header + aLine + end << 0 << QByteArray() << false;
    QTest::newRow("a run stopped after a finished one")
        << header + aLine + end + "{\"item\":\"ROOT/cal/a.ics\",\"gone\":true}\n"
        << 0 << QByteArray() << true;
    QTest::newRow("damaged line") << header + "{\"item\": \n" + aLine << 1
                                  << QByteArray("is damaged: a line does not read") << false;
    QTest::newRow("key twice in a line")
        << header + QByteArray(aLine).replace("\"file\"", "\"etag\":\"x\",\"file\"") << 1
        << QByteArray("names etag twice") << false;
    QTest::newRow("two items in one file")
        << header + aLine + QByteArray(aLine).replace("/cal/a.ics", "/cal/z.ics") << 1
        << QByteArray("both have the file a.ics") << false;
}

// Puts a hand-written journal beside the state and looks at whether a.ics is requested. If the
// journal was believed, the item is known and not fetched; otherwise it is. The file itself is the
// same in both cases, so the requests alone show the difference.
void TestOsselSync::journalReplayed()
{
    QFETCH(QByteArray, journal);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    QFETCH(bool, aFetched);
    // A state without a.ics, whose file is here as the server has it: only the journal knows
    // it was synced.
    const QByteArray base = server->url(QStringLiteral("/cal/")).toString().toUtf8();
    // Cuts off "/cal/", five characters, leaving the server's origin. The rows need it because
    // they were built before this server existed.
    const QByteArray root = base.left(base.size() - 5);
    writeFile(file(QStringLiteral("a.ics")), eventOf("a"));
    writeFile(file(QStringLiteral(".ossel-sync.json")),
        "{\"collection\": \"" + base
            + "\", \"ctag\": \"\", \"journalGeneration\": 1, "
              "\"items\": {}}\n");
    journal.replace("ROOT", root);
    journal.replace(
        "HASH", QCryptographicHash::hash(eventOf("a"), QCryptographicHash::Sha256).toHex());
    writeFile(file(QStringLiteral(".ossel-sync.journal")), journal);
    const Run run = sync();
    QCOMPARE(run.exitCode, exitCode);
    QVERIFY2(run.err.contains(message), run.err.constData());
    bool fetched = false;
    for (const RecordedRequest &request : server->requests()) {
        fetched |= request.body.contains("calendar-multiget") && request.body.contains("a.ics");
    }
    QCOMPARE(fetched, aFetched);
    if (exitCode != 0) {
        // A refused journal stays byte for byte as it was, so that nothing it records is lost to
        // the failed run.
        QCOMPARE(readFile(file(QStringLiteral(".ossel-sync.journal"))), journal);
        return;
    }
    QVERIFY(!QFile::exists(file(QStringLiteral(".ossel-sync.journal"))));
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b"));
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 2);
}

// 40 files of just over 2 MiB are more than 80 MiB together, while the limit below is 60 MiB. A
// tool that kept the contents while scanning would pass it; one that hashes file after file does
// not.
void TestOsselSync::scanKeepsNoFileContents()
{
    // Files far larger than the tool itself, as the last run left them; the change tag is as
    // it was, so the run reads nothing but the folder. The test itself keeps none of them, as
    // the tool's process starts as a copy of this one.
    collection.announcesCtag = true;
    collection.items.clear();
    const QByteArray base = server->url(QStringLiteral("/cal/")).toString().toUtf8();
    const QByteArray root = base.left(base.size() - 5);
    QByteArray items;
    for (int n = 0; n < 40; ++n) {
        const QByteArray name = "big" + QByteArray::number(n) + ".ics";
        const QByteArray data = eventOf(name, QByteArray(2 * 1024 * 1024, 'x'));
        writeFile(file(QString::fromLatin1(name)), data);
        items += QByteArray(n == 0 ? "" : ",\n") + "\"" + root + "/cal/" + name
            + "\": {\"etag\": \"\\\"e" + QByteArray::number(n) + "\\\"\", " + "\"file\": \"" + name
            + "\", \"sha256\": \""
            + QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex() + "\"}";
    }
    // No metadata is recorded, so each file has to be read. The change tag equals the one the
    // server announces, so the empty collection is not listed, and its missing items are not taken
    // for deletions. That leaves one request for the whole run.
    writeFile(file(QStringLiteral(".ossel-sync.json")),
        "{\"collection\": \"" + base + "\", \"ctag\": \"c" + QByteArray::number(collection.serial)
            + "\", \"items\": {" + items + "}}\n");
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(server->requests().size(), 1);
#ifdef OSSEL_TEST_UNDER_SANITIZERS
    QSKIP("AddressSanitizer's shadow memory and quarantine make the peak say nothing of the "
          "files kept");
#endif
    // The largest child so far; every earlier run of this test stayed far below this.
    rusage usage {};
    QCOMPARE(::getrusage(RUSAGE_CHILDREN, &usage), 0);
    // On Linux ru_maxrss is in KiB, so 60 * 1024 stands for 60 MiB. The value is the peak of the
    // largest child waited for so far, not of the last one.
    QVERIFY2(usage.ru_maxrss < 60 * 1024, QByteArray::number(qint64(usage.ru_maxrss)).constData());
}

void TestOsselSync::unchangedFilesNotRead_data()
{
    // The state records a hash a.ics does not have, as if the file had changed since without
    // its metadata showing it: only reading it tells, and then it goes up.
    QTest::addColumn<int>("field"); // of the metadata that differs from the file's; -1: none
    QTest::addColumn<int>("recordedAfter"); // seconds from the file's later time to the record
    QTest::addColumn<bool>("withStat");
    QTest::addColumn<bool>("read");
    QTest::newRow("as recorded, older than the record") << -1 << 1 << true << false;
    QTest::newRow("written in the second of the record") << -1 << 0 << true << true;
    QTest::newRow("newer than the record") << -1 << -5 << true << true;
    QTest::newRow("size differs") << 0 << 1 << true << true;
    QTest::newRow("modification time differs") << 1 << 1 << true << true;
    QTest::newRow("change time differs") << 2 << 1 << true << true;
    QTest::newRow("inode differs") << 3 << 1 << true << true;
    QTest::newRow("no metadata recorded") << -1 << 1 << false << true;
    QTest::newRow("no time of the record") << -1 << -1000000 << true << true;
}

// The file holds "changed" while the state records the hash of the old text, so an upload happens
// exactly when the file is read. This turns something invisible from outside, whether a file was
// opened, into a PUT that can be counted.
void TestOsselSync::unchangedFilesNotRead()
{
    QFETCH(int, field);
    QFETCH(int, recordedAfter);
    QFETCH(bool, withStat);
    QFETCH(bool, read);
    collection.items.remove("/cal/b.ics");
    writeFile(file(QStringLiteral("a.ics")), eventOf("a", "changed"));
    backdate(file(QStringLiteral("a.ics")));
    qint64 latest = 0;
    QByteArrayList stat = statOf(file(QStringLiteral("a.ics")), &latest).split(' ');
    if (field >= 0) {
        // Adds one to a single recorded field: one byte of size, one nanosecond, or the next
        // inode. Metadata must match in full, so the smallest difference has to make the tool read
        // the file.
        stat[field] = QByteArray::number(stat.at(field).toLongLong() + 1);
    }
    // The time of the record in whole seconds. Metadata counts only when the record is later than
    // the file's last change: with latest at 100, a record at 101 is believed, one at 100 is not,
    // as the file could have changed again within that second. The special value in the last row
    // gives 0, which leaves the time out of the state.
    const qint64 statTime = recordedAfter == -1000000 ? 0 : latest + recordedAfter;
    writeStateOfA(QCryptographicHash::hash(eventOf("a"), QCryptographicHash::Sha256).toHex(),
        withStat ? stat.join(' ') : QByteArray(), statTime);
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(writes().size(), read ? 1 : 0);
    QCOMPARE(
        collection.items.value("/cal/a.ics").data, read ? eventOf("a", "changed") : eventOf("a"));
}

void TestOsselSync::changeWithRestoredTimeSeen()
{
    // An edit of the same size whose modification time is put back, as a careful tool or a
    // backup restore does: the change time still moves, so the file is read.
    collection.items.remove("/cal/b.ics");
    writeFile(file(QStringLiteral("a.ics")), eventOf("a"));
    backdate(file(QStringLiteral("a.ics")));
    qint64 latest = 0;
    const QByteArray stat = statOf(file(QStringLiteral("a.ics")), &latest);
    writeStateOfA(QCryptographicHash::hash(eventOf("a"), QCryptographicHash::Sha256).toHex(), stat,
        latest + 1);
    struct stat before
    {
    };
    QCOMPARE(::stat(QFile::encodeName(file(QStringLiteral("a.ics"))).constData(), &before), 0);
    QFile edited(file(QStringLiteral("a.ics")));
    QVERIFY(edited.open(QIODevice::ReadWrite));
    // Goes to the start of the summary text by counting back from the end of the file. "First"
    // then replaces "first" in place, five bytes for five, so the size stays as it was.
    QVERIFY(
        edited.seek(edited.size() - QByteArray("first\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n").size()));
    edited.write("First");
    edited.close();
    const timespec times[2] {{0, UTIME_OMIT}, before.st_mtim};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(edited.fileName()).constData(), times, 0), 0);
    // Makes sure that the trick worked: size and modification time, the first two fields, are as
    // recorded. If the edit is noticed now, it was not because of these.
    QCOMPARE(statOf(edited.fileName()).split(' ').mid(0, 2), stat.split(' ').mid(0, 2));
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(writes().size(), 1);
    QCOMPARE(collection.items.value("/cal/a.ics").data, eventOf("a", "First"));
}

void TestOsselSync::oldStateGetsMetadata()
{
    // A state as the tool wrote it before it kept the files' metadata: every file is read, and
    // its metadata recorded for the next run.
    collection.items.remove("/cal/b.ics");
    writeFile(file(QStringLiteral("a.ics")), eventOf("a"));
    backdate(file(QStringLiteral("a.ics")));
    writeStateOfA(QCryptographicHash::hash(eventOf("a"), QCryptographicHash::Sha256).toHex(),
        QByteArray(), 0);
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QVERIFY(writes().isEmpty());
    const QJsonObject state
        = QJsonDocument::fromJson(readFile(file(QStringLiteral(".ossel-sync.json")))).object();
    const QJsonObject entry = state.value(QStringLiteral("items"))
                                  .toObject()
                                  .value(server->url(QStringLiteral("/cal/a.ics")).toString())
                                  .toObject();
    // The file was not changed by the run, so its metadata can be taken now and compared with what
    // was recorded, all four fields at once.
    QCOMPARE(entry.value(QStringLiteral("stat")).toString().toUtf8(),
        statOf(file(QStringLiteral("a.ics"))));
    QVERIFY(state.value(QStringLiteral("statTime")).toDouble() > 0);
}

// Shows when a finished run leaves its changes in the journal and when it writes the state anew. A
// small change costs a few lines and leaves the state file alone; many changes make the state take
// the journal in. The journal must be enough by itself for the run in between.
void TestOsselSync::journalKeptThenCompacted()
{
    for (int n = 0; n < 40; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    QCOMPARE(sync().exitCode, 0);
    // Files written in the second of their record are read once more; these are recorded
    // again by a run a second later, which trusts them from then on.
    const QStringList names = QDir(dir->path()).entryList({QStringLiteral("*.ics")});
    for (const QString &name : names) {
        backdate(file(name));
    }
    // backdate() has just moved the change time to now. Waiting a little over a second puts the
    // next record in a later second, so the metadata written by that run can be trusted and the
    // later runs have no reason to record the files again.
    QTest::qWait(1100);
    QCOMPARE(sync().exitCode, 0);
    const QString stateFile = file(QStringLiteral(".ossel-sync.json"));
    const QString journal = file(QStringLiteral(".ossel-sync.journal"));
    const QByteArray state = readFile(stateFile);
    const ino_t inode = inodeOf(stateFile);

    // One change: a few lines in the journal; the state is not written again.
    collection.put("/cal/n7.ics", eventOf("7", "changed"));
    Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value(QStringLiteral("pulled")).toInt(), 1);
    QVERIFY(QFile::exists(journal));
    QCOMPARE(inodeOf(stateFile), inode);
    QCOMPARE(readFile(stateFile), state);
    QVERIFY(readFile(journal).size() < state.size() / 4);

    // The next run knows the change from the journal alone.
    run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(reportsOf("calendar-multiget"), 0);
    QVERIFY(writes().isEmpty());
    QCOMPARE(readFile(file(QStringLiteral("n7.ics"))), eventOf("7", "changed"));

    // Many changes: the journal would grow past a quarter of the state, which takes it in.
    for (int n = 10; n < 30; ++n) {
        collection.put(
            "/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n), "changed"));
    }
    run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value(QStringLiteral("pulled")).toInt(), 20);
    QVERIFY(!QFile::exists(journal));
    const QJsonObject items = QJsonDocument::fromJson(readFile(stateFile))
                                  .object()
                                  .value(QStringLiteral("items"))
                                  .toObject();
    QCOMPARE(items.size(), 42);
    // n7.ics was changed in the earlier run, as write 43 after 2 and 40, and was recorded in the
    // journal alone. Finding its etag here shows that the state took in the old journal lines and
    // not just the 20 new changes.
    QCOMPARE(items.value(server->url(QStringLiteral("/cal/n7.ics")).toString())
                 .toObject()
                 .value(QStringLiteral("etag"))
                 .toString()
                 .toUtf8(),
        collection.items.value("/cal/n7.ics").etag);
    run = sync();
    QCOMPARE(run.exitCode, 0);
    QCOMPARE(reportsOf("calendar-multiget"), 0);
}

// With the protocol given by option, contents come by one GET per item and no multiget is sent,
// although the server would answer one.
void TestOsselSync::groupDavFetchesOneByOne()
{
    const Run run = sync({QStringLiteral("--protocol"), QStringLiteral("groupdav")});
    QVERIFY2(run.exitCode == 0, run.err.constData());
    int gets = 0;
    for (const RecordedRequest &request : server->requests()) {
        QVERIFY(!request.body.contains("multiget"));
        gets += request.method == "GET" ? 1 : 0;
    }
    QCOMPARE(gets, 2);
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b"));
}

// A 207 without a single response is no empty collection, as a collection that exists answers at
// least for itself. The run has to fail and leave the files, which the recovery at the end
// confirms.
void TestOsselSync::vanishedCollectionDeletesNothing()
{
    const QStringList groupDav {QStringLiteral("--protocol"), QStringLiteral("groupdav")};
    QCOMPARE(sync(groupDav).exitCode, 0);
    collection.vanished = true;
    // Taken for an empty collection, the answer would have every file here deleted.
    const Run run = sync(groupDav);
    QCOMPARE(run.exitCode, 1);
    QVERIFY(run.err.contains("There was a problem with the request."));
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b"));
    QVERIFY(writes().isEmpty());
    // Once the calendar answers again, nothing was lost and nothing is sent.
    collection.vanished = false;
    QCOMPARE(sync(groupDav).exitCode, 0);
    QVERIFY(writes().isEmpty());
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 2);
}

// Ten items with five gone are carried out and six are held, so more than half is the default
// limit. --max-delete sets it in percent: 60 lets 6 of 10 pass, while 20 holds back 3 of 10. An
// emptied side is held even with just two items.
void TestOsselSync::massDeletionHeld_data()
{
    QTest::addColumn<bool>("onServer"); // items gone from the server, else files gone here
    QTest::addColumn<int>("items");
    QTest::addColumn<int>("gone");
    QTest::addColumn<QStringList>("extra");
    QTest::addColumn<bool>("held");
    QTest::newRow("empty listing") << true << 2 << 2 << QStringList() << true;
    QTest::newRow("emptied folder") << false << 2 << 2 << QStringList() << true;
    QTest::newRow("one of two on the server") << true << 2 << 1 << QStringList() << false;
    QTest::newRow("one of two here") << false << 2 << 1 << QStringList() << false;
    QTest::newRow("half on the server") << true << 10 << 5 << QStringList() << false;
    QTest::newRow("over half on the server") << true << 10 << 6 << QStringList() << true;
    QTest::newRow("half here") << false << 10 << 5 << QStringList() << false;
    QTest::newRow("over half here") << false << 10 << 6 << QStringList() << true;
    QTest::newRow("threshold raised")
        << false << 10 << 6 << QStringList {QStringLiteral("--max-delete"), QStringLiteral("60")}
        << false;
    QTest::newRow("threshold lowered")
        << true << 10 << 3 << QStringList {QStringLiteral("--max-delete"), QStringLiteral("20")}
        << true;
    QTest::newRow("allowed") << true << 2 << 2
                             << QStringList {QStringLiteral("--allow-mass-delete")} << false;
}

// Three stages for the rows that are held: the deletions are refused while a new file still goes
// up, the lost side comes back and nothing needs doing, then the same deletions are allowed and
// happen. Rows that are not held end after the first stage.
void TestOsselSync::massDeletionHeld()
{
    QFETCH(bool, onServer);
    QFETCH(int, items);
    QFETCH(int, gone);
    QFETCH(QStringList, extra);
    QFETCH(bool, held);
    // Starts at 2 because init() has already stored a.ics and b.ics, so the total equals the row's
    // number of items.
    for (int n = 2; n < items; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    QCOMPARE(sync().exitCode, 0);
    const QMap<QByteArray, Resource> before = collection.items;
    const QList<QByteArray> paths = before.keys();
    QStringList goneFiles;
    // Removes the first paths in sorted order, so a.ics and b.ics come first. mid(5) turns
    // "/cal/a.ics" into the file name. It is called twice, which is why goneFiles is cleared
    // before the second call.
    const auto removeThem = [&] {
        for (int n = 0; n < gone; ++n) {
            const QString name = QString::fromLatin1(paths.at(n).mid(5));
            goneFiles.append(name);
            if (onServer) {
                collection.items.remove(paths.at(n));
            } else {
                QVERIFY(QFile::remove(file(name)));
            }
        }
    };
    removeThem();
    // Other changes go on while the deletions are held.
    writeFile(file(QStringLiteral("new.ics")), eventOf("new"));
    const Run run = sync(extra);
    const QJsonObject summary = QJsonDocument::fromJson(run.out).object();
    QVERIFY(collection.items.contains("/cal/new.ics"));
    int deletes = 0;
    for (const RecordedRequest &request : writes()) {
        deletes += request.method == "DELETE" ? 1 : 0;
    }
    if (!held) {
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(summary.value(QStringLiteral("deleted")).toInt(), gone);
        QCOMPARE(collection.items.size(), items - gone + 1);
        QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), items - gone + 1);
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("--allow-mass-delete"), run.err.constData());
    QVERIFY2(run.err.contains(goneFiles.constFirst().toUtf8()), run.err.constData());
    QCOMPARE(summary.value(QStringLiteral("deleted")).toInt(), 0);
    QCOMPARE(summary.value(QStringLiteral("pushed")).toInt(), 1);
    QCOMPARE(deletes, 0);
    // Held deletions leave the two sides uneven. With 6 of 10 gone on the server, it has 4 and the
    // new one, 5 in all, while the folder keeps its 10 and the new one, 11.
    QCOMPARE(collection.items.size(), (onServer ? items - gone : items) + 1);
    QCOMPARE(
        QDir(dir->path()).entryList(QDir::Files).size(), (onServer ? items : items - gone) + 1);

    // Once the lost side is back, nothing was lost and nothing is sent.
    if (onServer) {
        for (auto it = before.constBegin(); it != before.constEnd(); ++it) {
            // Inserted directly and not through put(), so the items return with their old etags.
            // With new etags they would count as changed on the server, and the run would have
            // something to fetch.
            collection.items.insert(it.key(), it.value());
        }
    } else {
        for (const QString &name : qAsConst(goneFiles)) {
            writeFile(file(name), before.value("/cal/" + name.toLatin1()).data);
        }
    }
    const Run recovered = sync(extra);
    QVERIFY2(recovered.exitCode == 0, recovered.err.constData());
    QVERIFY(writes().isEmpty());
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), items + 1);

    // Meant after all: allowed, the deletions are carried out.
    goneFiles.clear();
    removeThem();
    const Run allowed = sync(extra + QStringList {QStringLiteral("--allow-mass-delete")});
    QVERIFY2(allowed.exitCode == 0, allowed.err.constData());
    QCOMPARE(QJsonDocument::fromJson(allowed.out).object().value(QStringLiteral("deleted")).toInt(),
        gone);
    QCOMPARE(collection.items.size(), items - gone + 1);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), items - gone + 1);
}

void TestOsselSync::incompleteFilesStayHere_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("uploaded");
    const QByteArray whole = eventOf("a", "changed");
    QTest::newRow("synced file emptied") << "a.ics" << QByteArray() << false;
    // Eight bytes less leaves "END:VCA" as the last line, so the text lacks its closing line.
    // Forty bytes, as in the row further down, end within the name of the SUMMARY property.
    QTest::newRow("synced file cut off") << "a.ics" << whole.left(whole.size() - 8) << false;
    QTest::newRow("new file empty") << "new.ics" << QByteArray() << false;
    QTest::newRow("new file blank") << "new.ics" << QByteArray("\r\n\r\n") << false;
    QTest::newRow("new file cut off") << "new.ics" << whole.left(40) << false;
    QTest::newRow("calendar named as a card") << "new.vcf" << eventOf("new") << false;
    QTest::newRow("trailing blank lines") << "new.ics" << eventOf("new") + "\r\n\r\n" << true;
    QTest::newRow("card") << "new.vcf"
                          << QByteArray(
                                 "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:c\r\nFN:C\r\nEND:VCARD\n")
                          << true;
}

// A file that is empty or cut off, as an editor or a full disk may leave it, must not reach the
// server and replace a whole item. The run reports it by name with exit code 1, and uploads it
// once it is complete again.
void TestOsselSync::incompleteFilesStayHere()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, content);
    QFETCH(bool, uploaded);
    QCOMPARE(sync().exitCode, 0);
    writeFile(file(name), content);
    const Run run = sync();
    const QByteArray path = "/cal/" + name.toLatin1();
    if (uploaded) {
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(collection.items.value(path).data, content);
        return;
    }
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(name.toUtf8() + " is not a complete"), run.err.constData());
    QVERIFY(writes().isEmpty());
    // The server still has the version from before for a synced file, and nothing for a new one.
    // An emptied file is thus neither uploaded nor treated as a deletion.
    QCOMPARE(collection.items.value(path).data,
        name == QLatin1String("a.ics") ? eventOf("a") : QByteArray());
    QCOMPARE(readFile(file(name)), content);
    // Mended, it goes up.
    const QByteArray mended = name.endsWith(QLatin1String(".vcf"))
        ? QByteArray("BEGIN:VCARD\r\nVERSION:3.0\r\nUID:m\r\nFN:M\r\nEND:VCARD\r\n")
        : eventOf("a", "mended");
    writeFile(file(name), mended);
    QVERIFY(sync().exitCode == 0);
    QCOMPARE(collection.items.value(path).data, mended);
}

// The same rule in the other direction: cut-off data from the server must not replace a whole file
// or make a new one. The complete item d.ics, in the same run, is stored all the same, and the
// a.ics already here stays until the server has a whole version again.
void TestOsselSync::incompleteDownloadNotStored()
{
    QCOMPARE(sync().exitCode, 0);
    collection.put("/cal/a.ics", eventOf("a", "changed").left(30));
    collection.put("/cal/c.ics", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:c\r\n");
    collection.put("/cal/d.ics", eventOf("d"));
    const Run run = sync();
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("a.ics is not a complete item"), run.err.constData());
    QVERIFY2(run.err.contains("c.ics is not a complete item"), run.err.constData());
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
    QVERIFY(!QFile::exists(file(QStringLiteral("c.ics"))));
    QCOMPARE(readFile(file(QStringLiteral("d.ics"))), eventOf("d"));
    QVERIFY(writes().isEmpty());
    // Whole again on the server, it comes down.
    collection.put("/cal/a.ics", eventOf("a", "changed"));
    collection.items.remove("/cal/c.ics");
    QCOMPARE(sync().exitCode, 0);
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "changed"));
}

void TestOsselSync::fullDiskKeepsState()
{
    // A small file system of its own, filled up but for the page the lock file needs.
    QTemporaryDir mountPoint;
    QVERIFY(mountPoint.isValid());
    const QByteArray target = QFile::encodeName(mountPoint.path());
    // Mounting needs privileges that a normal test run lacks, so the test is skipped then and not
    // failed.
    if (::mount("tmpfs", target.constData(), "tmpfs", 0, "size=64k") != 0) {
        QSKIP("cannot mount a tmpfs here");
    }
    // Unmounts at whatever point the test leaves the function. It is declared after mountPoint, so
    // it runs before that directory is removed.
    const auto unmount = qScopeGuard([&] { ::umount(target.constData()); });
    dir = std::make_unique<QTemporaryDir>(mountPoint.path() + QStringLiteral("/sync-XXXXXX"));
    QVERIFY(dir->isValid());
    QCOMPARE(sync().exitCode, 0);
    const QByteArray stateBefore = readFile(file(QStringLiteral(".ossel-sync.json")));
    QFile filler(mountPoint.path() + QStringLiteral("/filler"));
    // Unbuffered, so that each write reaches the file system at once and the loop below stops at
    // the block that no longer fits.
    QVERIFY(filler.open(QIODevice::WriteOnly | QIODevice::Unbuffered));
    const QByteArray block(4096, 'x');
    while (filler.write(block) == block.size()) { }
    // Rounds down to whole pages and gives one back. A filler of 40960 bytes, ten pages, shrinks
    // to 36864. That is room for the lock, so the run gets as far as writing items and fails
    // there.
    QVERIFY(filler.resize((filler.size() / 4096 - 1) * 4096));
    filler.close();

    collection.put("/cal/a.ics", eventOf("a", "changed"));
    collection.put("/cal/b.ics", eventOf("b", "changed"));
    const Run run = sync();
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("cannot write"), run.err.constData());
    // Neither file was replaced by an empty one, and the state still has the old versions.
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b"));
    QCOMPARE(readFile(file(QStringLiteral(".ossel-sync.json"))), stateBefore);
    QVERIFY(writes().isEmpty());

    // With room again, the next run brings both.
    QVERIFY(QFile::remove(filler.fileName()));
    const Run after = sync();
    QVERIFY2(after.exitCode == 0, after.err.constData());
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "changed"));
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b", "changed"));
    QVERIFY(writes().isEmpty());
    // The folder lies on the mounted file system, so it must be removed before the guard unmounts
    // it at the end of the function.
    dir.reset();
}

// Symbolic links placed at each kind of name the tool may read or write. Following one would
// upload a file from outside the folder or write through it to a place outside. Each link has to
// be reported by name, and what it points to must stay as it is.
void TestOsselSync::linksNotFollowed()
{
    QCOMPARE(sync().exitCode, 0);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString secret = QDir(outside.path()).filePath(QStringLiteral("secret.ics"));
    writeFile(secret, eventOf("secret"));
    // A new name, a synced item's name, the name of a new server item and of a server copy.
    QVERIFY(QFile::link(secret, file(QStringLiteral("planted.ics"))));
    // A synced file replaced by a link is neither a deletion nor a change. The checks below make
    // sure that no DELETE goes out and that b.ics on the server keeps its content.
    QVERIFY(QFile::remove(file(QStringLiteral("b.ics"))));
    QVERIFY(QFile::link(secret, file(QStringLiteral("b.ics"))));
    QVERIFY(QFile::link(secret, file(QStringLiteral("c.ics"))));
    QVERIFY(QFile::link(secret, file(QStringLiteral("a.server.ics"))));
    QVERIFY(QFile::link(QDir(outside.path()).filePath(QStringLiteral("dangling.ics")),
        file(QStringLiteral("dangling.ics"))));
    collection.put("/cal/c.ics", eventOf("c"));
    collection.put("/cal/a.ics", eventOf("a", "theirs"));
    writeFile(file(QStringLiteral("a.ics")), eventOf("a", "mine"));
    const Run run = sync();
    QCOMPARE(run.exitCode, 1);
    for (const char *name : {"planted.ics", "b.ics", "c.ics", "a.server.ics", "dangling.ics"}) {
        QVERIFY2(run.err.contains(QByteArray(name) + " is a symbolic link"), name);
    }
    QCOMPARE(readFile(secret), eventOf("secret"));
    QVERIFY(!QFile::exists(QDir(outside.path()).filePath(QStringLiteral("dangling.ics"))));
    QVERIFY(!collection.items.contains("/cal/planted.ics"));
    QVERIFY(!collection.items.contains("/cal/dangling.ics"));
    QCOMPARE(collection.items.value("/cal/b.ics").data, eventOf("b"));
    for (const RecordedRequest &request : writes()) {
        QVERIFY2(request.method != "DELETE", request.path().constData());
        QVERIFY2(!request.body.contains("secret"), request.path().constData());
    }
    QVERIFY(QFileInfo(file(QStringLiteral("b.ics"))).isSymLink());
}

void TestOsselSync::linkedStateRefused_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("state") << ".ossel-sync.json";
    QTest::newRow("lock") << ".ossel-sync.lock";
    QTest::newRow("journal") << ".ossel-sync.journal";
}

// The tool's own files in the folder must not be links either. The run stops before it does
// anything: the target keeps its bytes, the link stays a link, and the change waiting on the
// server is not fetched.
void TestOsselSync::linkedStateRefused()
{
    QFETCH(QString, name);
    QCOMPARE(sync().exitCode, 0);
    QTemporaryDir outside;
    QVERIFY(outside.isValid());
    const QString target = QDir(outside.path()).filePath(QStringLiteral("target"));
    // After a finished run just the state file exists. For the lock and the journal, readFile()
    // gives nothing, so their target is an empty file, and the removal below has nothing to
    // remove.
    writeFile(target, readFile(file(name)));
    const QByteArray before = readFile(target);
    QFile::remove(file(name));
    QVERIFY(QFile::link(target, file(name)));
    collection.put("/cal/a.ics", eventOf("a", "changed"));
    const Run run = sync();
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("is a symbolic link"), run.err.constData());
    QCOMPARE(readFile(target), before);
    QVERIFY(QFileInfo(file(name)).isSymLink());
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
}

void TestOsselSync::longNamesStable_data()
{
    QTest::addColumn<QStringList>("names");
    // The old cut at 120 UTF-16 units split the emoji into a lone surrogate.
    QTest::newRow("emoji at the cut") << QStringList {QString(119, QLatin1Char('a'))
        + QString::fromUtf8("\xF0\x9F\x98\x80"
                            "b.ics")};
    // 306 bytes: longer than a file name may be.
    QTest::newRow("CJK") << QStringList {QString(102, QChar(0x65E5)) + QStringLiteral(".ics")};
    // 250 letters and "1.ics" are 255 bytes, as long as a name may be on common Linux file
    // systems. The two differ only near the end, so cutting them to a common length would give
    // both the same name.
    QTest::newRow("one prefix") << QStringList {
        QString(250, QLatin1Char('y')) + QStringLiteral("1.ics"),
        QString(250, QLatin1Char('y')) + QStringLiteral("2.ics")};
}

// Names too long for the file system are shortened, and the shortened name has to stay the same
// from run to run. If it did not, an unchanged item would look like a deleted file and a new one,
// and changes would land in a second file.
void TestOsselSync::longNamesStable()
{
    QFETCH(QStringList, names);
    collection.items.clear();
    QList<QByteArray> paths;
    for (const QString &name : qAsConst(names)) {
        paths.append("/cal/" + QUrl::toPercentEncoding(name));
        collection.put(paths.constLast(), eventOf(QByteArray::number(paths.size())));
    }
    const Run first = sync();
    QVERIFY2(first.exitCode == 0, first.err.constData());
    const QStringList files = QDir(dir->path()).entryList(QDir::Files);
    QCOMPARE(files.size(), names.size());
    for (const QString &name : files) {
        // Leaves more than ten bytes below the limit of 255, so that ".server", seven bytes, can
        // still be added for a conflict copy.
        QVERIFY2(name.toUtf8().size() + 10 < 255, qPrintable(name));
    }
    const Run second = sync();
    QVERIFY2(second.exitCode == 0, second.err.constData());
    QVERIFY(writes().isEmpty());
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), files);

    // A change on the server lands in the same file; one on both sides finds room for the copy.
    collection.put(paths.constFirst(), eventOf("theirs"));
    const Run changed = sync();
    QVERIFY2(changed.exitCode == 0, changed.err.constData());
    QVERIFY(writes().isEmpty());
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files), files);
    QString name;
    // The shortened name is the tool's choice, so the test finds the file by its content instead
    // of foretelling it.
    for (const QString &candidate : files) {
        if (readFile(file(candidate)) == eventOf("theirs")) {
            name = candidate;
        }
    }
    QVERIFY(!name.isEmpty());
    collection.put(paths.constFirst(), eventOf("theirs again"));
    writeFile(file(name), eventOf("mine"));
    const Run conflict = sync();
    QCOMPARE(conflict.exitCode, 3);
    // The copy's name has ".server" before the last dot, so the extension stays at the end.
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    QCOMPARE(readFile(file(name.left(dot) + QStringLiteral(".server") + name.mid(dot))),
        eventOf("theirs again"));
}

void TestOsselSync::doubledStateEntryRefused_data()
{
    QTest::addColumn<QByteArray>("firstFile");
    QTest::addColumn<QByteArray>("secondId");
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<int>("between"); // items recorded between the two
    QTest::newRow("one file for two items") << QByteArray("a.ics") << QByteArray("/cal/b.ics")
                                            << QByteArray("both have the file a.ics") << 0;
    QTest::newRow("one item twice") << QByteArray("c.ics") << QByteArray("/cal/a.ics")
                                    << QByteArray("names URL/cal/a.ics twice") << 0;
    QTest::newRow("one item twice among many") << QByteArray("c.ics") << QByteArray("/cal/a.ics")
                                               << QByteArray("names URL/cal/a.ics twice") << 40;
    QTest::newRow("one item twice, once escaped")
        << QByteArray("c.ics") << QByteArray("/cal/a\\u002eics")
        << QByteArray("names URL/cal/a.ics twice") << 40;
}

// Writes a state with the doubled entry and expects the run to stop with a message naming it. A
// change is waiting on the server to show that nothing is done on the strength of such a state:
// a.ics and the state file stay as they are.
void TestOsselSync::doubledStateEntryRefused()
{
    QFETCH(QByteArray, firstFile);
    QFETCH(QByteArray, secondId);
    QFETCH(QByteArray, message);
    QFETCH(int, between);
    QCOMPARE(sync().exitCode, 0);
    const QByteArray base = server->url(QStringLiteral("/cal/")).toString().toUtf8();
    const QByteArray root = base.left(base.size() - 5);
    message.replace("URL", root);
    QByteArray others;
    for (int n = 0; n < between; ++n) {
        others += "\"" + root + "/cal/x" + QByteArray::number(n) + ".ics\": {\"etag\": \"\", "
            + "\"file\": \"x" + QByteArray::number(n) + ".ics\", \"sha256\": \"\"},\n";
    }
    const QByteArray state = "{\"collection\": \"" + base + "\", \"ctag\": \"\", \"items\": {\n"
        + "\"" + root + "/cal/a.ics\": {\"etag\": \"\\\"e1\\\"\", \"file\": \"" + firstFile
        + "\", \"sha256\": \"\"},\n" + others + "\"" + root + secondId
        + "\": {\"etag\": \"\\\"e2\\\"\", \"file\": \"a.ics\", " + "\"sha256\": \"\"}}}\n";
    // Not parsed here: Qt 5.15's parser leaks the value a repeated key replaces.
    writeFile(file(QStringLiteral(".ossel-sync.json")), state);
    collection.put("/cal/b.ics", eventOf("b", "changed"));
    const Run run = sync();
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains(message), run.err.constData());
    QVERIFY(writes().isEmpty());
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
    QCOMPARE(readFile(file(QStringLiteral(".ossel-sync.json"))), state);
}

// A lock without a readable process id gives no owner to ask after, so its age decides. After 60 s
// it counts as left behind; a fresh one may belong to a run that is just starting.
void TestOsselSync::unreadableLockTakenOver_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<int>("ageSeconds");
    QTest::addColumn<bool>("takenOver");
    QTest::newRow("empty, old") << QByteArray() << 60 << true;
    QTest::newRow("garbled, old") << QByteArray("\x01\x02") << 60 << true;
    // Just created by a run that has not written its process id yet.
    QTest::newRow("empty, fresh") << QByteArray() << 0 << false;
}

void TestOsselSync::unreadableLockTakenOver()
{
    QFETCH(QByteArray, content);
    QFETCH(int, ageSeconds);
    QFETCH(bool, takenOver);
    QCOMPARE(sync().exitCode, 0);
    const QString lock = file(QStringLiteral(".ossel-sync.lock"));
    writeFile(lock, content);
    {
        QFile touched(lock);
        QVERIFY(touched.open(QIODevice::ReadWrite));
        // Sets the age through the modification time. It has to come after writeFile(), which
        // would otherwise set the time to now again.
        QVERIFY(touched.setFileTime(
            QDateTime::currentDateTime().addSecs(-ageSeconds), QFileDevice::FileModificationTime));
    }
    collection.put("/cal/a.ics", eventOf("a", "changed"));
    const Run run = sync();
    if (takenOver) {
        QVERIFY2(run.exitCode == 0, run.err.constData());
        QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "changed"));
        QVERIFY(!QFile::exists(lock));
    } else {
        QCOMPARE(run.exitCode, 1);
        QVERIFY2(run.err.contains("another sync is running"), run.err.constData());
        QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a"));
    }
}

// A file name that is not valid UTF-8 cannot be turned into an item name, so the file is reported
// and left alone while the others are synced. The message shows the byte in escaped form. The text
// file with such a name is not reported, as it is no calendar file.
void TestOsselSync::undecodableNamesReported()
{
    QCOMPARE(sync().exitCode, 0);
    const QByteArray folder = QFile::encodeName(dir->path());
    for (const QByteArray &name : {QByteArray("bad\xff.ics"), QByteArray("notes\xff.txt")}) {
        const QByteArray path = folder + '/' + name;
        // Uses the system call because QFile takes its name as a QString, which cannot carry the
        // byte 0xff through to the file system unchanged.
        const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0644);
        QVERIFY(fd >= 0);
        const QByteArray content = eventOf("bad");
        QCOMPARE(::write(fd, content.constData(), size_t(content.size())), content.size());
        ::close(fd);
    }
    writeFile(file(QStringLiteral("new.ics")), eventOf("new"));
    const Run run = sync();
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.err.contains("bad\\xff.ics is not valid UTF-8"), run.err.constData());
    QVERIFY2(!run.err.contains("notes"), run.err.constData());
    // The rest of the folder is synced all the same, and the file stays.
    QVERIFY(collection.items.contains("/cal/new.ics"));
    QCOMPARE(collection.items.size(), 3);
    const QByteArray bad = folder + "/bad\xff.ics";
    QVERIFY(::access(bad.constData(), F_OK) == 0);
    QVERIFY(::unlink(bad.constData()) == 0);
    const Run clean = sync();
    QVERIFY2(clean.exitCode == 0, clean.err.constData());
}

// The summary in both forms, then wrong options. Off a terminal the plain form is a single line on
// standard output and nothing on standard error, so scripts can use it.
void TestOsselSync::summaryAndUsage()
{
    const Run run = sync({}, false);
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(run.out.startsWith("pulled 2, pushed 0, deleted 0, conflicts 0, requests "),
        run.out.constData());
    QCOMPARE(run.out.count('\n'), 1);
    // Not a terminal: no progress on stderr.
    QVERIFY(run.err.isEmpty());
    const Run json = sync();
    QCOMPARE(json.exitCode, 0);
    const QJsonObject summary = QJsonDocument::fromJson(json.out).object();
    for (const char *key :
        {"pulled", "pushed", "deleted", "conflicts", "failures", "requests", "seconds"}) {
        QVERIFY2(summary.value(QLatin1String(key)).isDouble(), key);
    }
    QVERIFY(summary.value(QStringLiteral("requests")).toInt() > 0);
    QVERIFY(json.err.isEmpty());
    const Run wrong = sync({QStringLiteral("--prefer"), QStringLiteral("maybe")});
    QCOMPARE(wrong.exitCode, 2);
    QCOMPARE(sync({QStringLiteral("--batch-size"), QStringLiteral("0")}).exitCode, 2);
    QCOMPARE(sync({QStringLiteral("--max-delete"), QStringLiteral("101")}).exitCode, 2);
    // Covers the last run, as each sync() empties the log first: the value 101 was refused before
    // anything was sent.
    QVERIFY(server->requests().isEmpty());
}

// Traced in serials: 22 writes are made before the first run, whose state holds token 22. Then
// a.ics changes as 23, b.ics goes as 24 and c.ics comes as 25. The report since 22 names just
// these three, so two items are fetched, one file is deleted, and no listing is needed.
void TestOsselSync::syncTokenAsksForChanges()
{
    collection.syncAnswers = FakeCollection::SyncAnswers::Changes;
    for (int n = 0; n < 20; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    // The first run lists, and keeps the token the collection had before the listing.
    const QString before = QString::fromLatin1(collection.syncToken());
    const Run first = sync();
    QVERIFY2(first.exitCode == 0, first.err.constData());
    QCOMPARE(reportsOf("calendar-query"), 1);
    QCOMPARE(reportsOf("sync-collection"), 0);
    QCOMPARE(stateToken(), before);

    collection.put("/cal/a.ics", eventOf("a", "edited there"));
    collection.drop("/cal/b.ics");
    collection.put("/cal/c.ics", eventOf("c"));
    const Run second = sync();
    QVERIFY2(second.exitCode == 0, second.err.constData());
    const QJsonObject summary = QJsonDocument::fromJson(second.out).object();
    QCOMPARE(summary.value(QStringLiteral("changesFrom")).toString(), QStringLiteral("sync token"));
    QCOMPARE(summary.value(QStringLiteral("pulled")).toInt(), 2);
    QCOMPARE(summary.value(QStringLiteral("deleted")).toInt(), 1);
    QCOMPARE(reportsOf("calendar-query"), 0);
    QCOMPARE(reportsOf("sync-collection"), 1);
    QByteArray multiget;
    for (const RecordedRequest &request : server->requests()) {
        if (request.body.contains("sync-collection")) {
            QVERIFY2(request.body.contains(before.toUtf8()), request.body.constData());
        }
        if (request.body.contains("calendar-multiget")) {
            multiget += request.body;
        }
    }
    // Only the changed items are fetched.
    QCOMPARE(multiget.count(".ics<"), 2);
    QVERIFY(multiget.contains("/cal/a.ics") && multiget.contains("/cal/c.ics"));
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "edited there"));
    QCOMPARE(readFile(file(QStringLiteral("c.ics"))), eventOf("c"));
    QVERIFY(!QFile::exists(file(QStringLiteral("b.ics"))));
    QCOMPARE(stateToken(), QString::fromLatin1(collection.syncToken()));

    // A local change goes up; the next run gets it back with the etag it knows, fetches nothing.
    writeFile(file(QStringLiteral("n3.ics")), eventOf("3", "edited here"));
    QFile::remove(file(QStringLiteral("n4.ics")));
    const Run pushed = sync();
    QVERIFY2(pushed.exitCode == 0, pushed.err.constData());
    // The PUT and the DELETE become writes 26 and 27, while the state still holds a token from
    // before them. The next report therefore tells the tool about its own changes, and it has to
    // recognise both as known instead of fetching or deleting again.
    QCOMPARE(writes().size(), 2);
    QVERIFY(!collection.items.contains("/cal/n4.ics"));
    const Run idle = sync();
    QVERIFY2(idle.exitCode == 0, idle.err.constData());
    QCOMPARE(reportsOf("sync-collection"), 1);
    QCOMPARE(reportsOf("calendar-multiget"), 0);
    QCOMPARE(reportsOf("calendar-query"), 0);
    QVERIFY(writes().isEmpty());
    QCOMPARE(QJsonDocument::fromJson(idle.out).object().value(QStringLiteral("pulled")).toInt(), 0);
    QCOMPARE(readFile(file(QStringLiteral("n3.ics"))), eventOf("3", "edited here"));
}

void TestOsselSync::syncTokenFallsBack_data()
{
    // The kind of answer travels as an int, since a column's type must be known to Qt's meta-type
    // system, and is cast back in the test.
    QTest::addColumn<int>("answers");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("syncReports");
    QTest::addColumn<bool>("tokenKept");
    using Answers = FakeCollection::SyncAnswers;
    QTest::newRow("token refused, 403 valid-sync-token")
        << int(Answers::RefusedNamed) << QStringList() << 1 << true;
    QTest::newRow("token refused, bare 500")
        << int(Answers::RefusedBare) << QStringList() << 1 << true;
    QTest::newRow("report refused, 403 supported-report")
        << int(Answers::Unsupported) << QStringList() << 1 << true;
    QTest::newRow("reset: every member listed, no removals")
        << int(Answers::ListsEverything) << QStringList() << 1 << true;
    QTest::newRow("no sync-collection") << int(Answers::None) << QStringList() << 0 << false;
    QTest::newRow("--no-sync-token")
        << int(Answers::Changes) << QStringList {QStringLiteral("--no-sync-token")} << 0 << false;
}

// Whatever way the report fails, the run has to reach the right result through a listing. The
// summary says where the changes came from, which tells a working fallback from a report that was
// answered normally.
void TestOsselSync::syncTokenFallsBack()
{
    QFETCH(int, answers);
    QFETCH(QStringList, options);
    QFETCH(int, syncReports);
    QFETCH(bool, tokenKept);
    // The first sync gets a token where the collection offers the report.
    collection.syncAnswers = FakeCollection::SyncAnswers(answers);
    collection.put("/cal/c.ics", eventOf("c"));
    QCOMPARE(sync(options).exitCode, 0);
    QCOMPARE(stateToken().isEmpty(), !tokenKept);

    // A change, a new item and a removal: as many changes as items known, so that a server
    // answering as for a first sync is taken for one.
    collection.put("/cal/a.ics", eventOf("a", "edited there"));
    collection.put("/cal/d.ics", eventOf("d"));
    // The state knows a, b and c, three items. A server that lists everything now answers with a,
    // c and d, again three, and says nothing about b. Taking that for the list of changes would
    // keep b.ics here for good, so the tool must compare with a listing.
    collection.drop("/cal/b.ics");
    const Run second = sync(options);
    QVERIFY2(second.exitCode == 0, second.err.constData());
    QCOMPARE(reportsOf("sync-collection"), syncReports);
    // The listing finds what changed, and the removal by comparing with the state.
    QCOMPARE(reportsOf("calendar-query"), 1);
    const QJsonObject summary = QJsonDocument::fromJson(second.out).object();
    QCOMPARE(summary.value(QStringLiteral("changesFrom")).toString(), QStringLiteral("listing"));
    QCOMPARE(summary.value(QStringLiteral("pulled")).toInt(), 2);
    QCOMPARE(summary.value(QStringLiteral("deleted")).toInt(), 1);
    QVERIFY(!QFile::exists(file(QStringLiteral("b.ics"))));
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))), eventOf("a", "edited there"));
    QCOMPARE(readFile(file(QStringLiteral("c.ics"))), eventOf("c"));
    QCOMPARE(readFile(file(QStringLiteral("d.ics"))), eventOf("d"));
    // The token the collection tells comes in its place.
    QCOMPARE(stateToken(), tokenKept ? QString::fromLatin1(collection.syncToken()) : QString());
}

// 12 items with 7 removed are more than half, so the deletions are held. The stored token must
// stay the old one: with the new token the server would not tell these removals again, and the
// later run that allows them would find nothing to delete.
void TestOsselSync::tokenRemovalsHeldAsMassDeletion()
{
    collection.syncAnswers = FakeCollection::SyncAnswers::Changes;
    for (int n = 0; n < 10; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    QCOMPARE(sync().exitCode, 0);
    const QString token = stateToken();
    for (int n = 0; n < 7; ++n) {
        collection.drop("/cal/n" + QByteArray::number(n) + ".ics");
    }
    // The removals the token brings are held back as a listing's would be.
    const Run held = sync();
    QCOMPARE(held.exitCode, 1);
    QVERIFY2(held.err.contains("--allow-mass-delete"), held.err.constData());
    QCOMPARE(reportsOf("sync-collection"), 1);
    QVERIFY(QFile::exists(file(QStringLiteral("n0.ics"))));
    QCOMPARE(stateToken(), token);
    // The token the held run began with asks for them again.
    const Run allowed = sync({QStringLiteral("--allow-mass-delete")});
    QVERIFY2(allowed.exitCode == 0, allowed.err.constData());
    QCOMPARE(reportsOf("sync-collection"), 1);
    QCOMPARE(
        QJsonDocument::fromJson(allowed.out).object().value(QStringLiteral("deleted")).toInt(), 7);
    QVERIFY(!QFile::exists(file(QStringLiteral("n0.ics"))));
    QVERIFY(QFile::exists(file(QStringLiteral("n9.ics"))));
    QCOMPARE(stateToken(), QString::fromLatin1(collection.syncToken()));
}

// killedRunGoesOn with a sync token. 402 items are known and 300 are new; two batches of 50 arrive
// before the kill, which makes 502 files. The state must still hold the first token, so that the
// next report names all 300 again, and the journal saves fetching the 100 already here.
void TestOsselSync::killedRunWithTokenGoesOn()
{
    // Fewer changes than items known, so that the answer is no reset.
    collection.syncAnswers = FakeCollection::SyncAnswers::Changes;
    for (int n = 0; n < 400; ++n) {
        collection.put("/cal/o" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    QCOMPARE(sync().exitCode, 0);
    const QString token = stateToken();
    QVERIFY(!token.isEmpty());
    for (int n = 0; n < 300; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    collection.multigetsBeforeSilence = 2;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home->path());
    environment.insert(QStringLiteral("OSSEL_PASSWORD"), QString::fromLatin1(password));
    QProcess killed;
    killed.setProcessEnvironment(environment);
    killed.start(QStringLiteral(OSSEL_TOOL_PATH),
        {QStringLiteral("sync"), QStringLiteral("--user"), QStringLiteral("alice"),
            server->url(QStringLiteral("/cal/")).toString(), dir->path(),
            QStringLiteral("--batch-size"), QStringLiteral("50")});
    const QString journal = file(QStringLiteral(".ossel-sync.journal"));
    QTRY_VERIFY_WITH_TIMEOUT(readFile(journal).count('\n') >= 101, 10000);
    killed.kill();
    QVERIFY(killed.waitForFinished(5000));
    QTest::qWait(300);
    const int kept = QDir(dir->path()).entryList(QDir::Files).size();
    QCOMPARE(kept, 502);
    // The state still holds the token the killed run began with.
    QCOMPARE(stateToken(), token);

    collection.multigetsBeforeSilence = -1;
    const Run after = sync();
    QVERIFY2(after.exitCode == 0, after.err.constData());
    QCOMPARE(reportsOf("sync-collection"), 1);
    QCOMPARE(reportsOf("calendar-query"), 0);
    // 702 less 502 leaves 200 items to pull, although the report lists 300 as changed.
    QCOMPARE(QJsonDocument::fromJson(after.out).object().value(QStringLiteral("pulled")).toInt(),
        702 - kept);
    int fetched = 0;
    for (const RecordedRequest &request : server->requests()) {
        if (request.body.contains("sync-collection")) {
            QVERIFY(request.body.contains(token.toUtf8()));
        }
        if (request.body.contains("calendar-multiget")) {
            fetched += QString::fromUtf8(request.body)
                           .count(QRegularExpression(QStringLiteral("<(?:\\w+:)?href[\\s>]")));
        }
    }
    QCOMPARE(fetched, 702 - kept);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 702);
    QVERIFY(!QFile::exists(journal));
    QCOMPARE(stateToken(), QString::fromLatin1(collection.syncToken()));
}

// A state with items but no token has to be accepted: the run lists once, keeps a.ics by its etag,
// fetches b.ics and stores the token. From the run after that on, the report is used.
void TestOsselSync::oldStateWithoutToken()
{
    // A state file as the tool wrote it before it kept tokens.
    collection.syncAnswers = FakeCollection::SyncAnswers::Changes;
    const QByteArray base = server->url(QStringLiteral("/cal/")).toString().toUtf8();
    const QByteArray hash
        = QCryptographicHash::hash(eventOf("a"), QCryptographicHash::Sha256).toHex();
    writeFile(file(QStringLiteral("a.ics")), eventOf("a"));
    writeFile(file(QStringLiteral(".ossel-sync.json")),
        "{\"collection\": \"" + base
            + "\", \"ctag\": \"\", \"journalGeneration\": 1, "
              "\"items\": {\""
            + base
            + "a.ics\": {\"etag\": \"\\\"e1\\\"\", \"file\": \"a.ics\", "
              "\"sha256\": \""
            + hash + "\"}}}\n");
    const Run run = sync();
    QVERIFY2(run.exitCode == 0, run.err.constData());
    QCOMPARE(reportsOf("calendar-query"), 1);
    QCOMPARE(reportsOf("sync-collection"), 0);
    QCOMPARE(QJsonDocument::fromJson(run.out).object().value(QStringLiteral("pulled")).toInt(), 1);
    QCOMPARE(readFile(file(QStringLiteral("b.ics"))), eventOf("b"));
    QCOMPARE(stateToken(), QString::fromLatin1(collection.syncToken()));
    QCOMPARE(sync().exitCode, 0);
    QCOMPARE(reportsOf("sync-collection"), 1);
}

void TestOsselSync::retryAfterWaited_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("body"); // what the throttled request's body holds
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("retryAfter");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<bool>("waited");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("429 on the listing, 1 s") << QByteArray("REPORT") << QByteArray("calendar-query")
                                             << 429 << QByteArray("1") << 0 << true << QByteArray();
    QTest::newRow("503 on the collection, 1 s") << QByteArray("PROPFIND") << QByteArray() << 503
                                                << QByteArray("1") << 0 << true << QByteArray();
    QTest::newRow("429 on a multiget, a date")
        << QByteArray("REPORT") << QByteArray("calendar-multiget") << 429
        << QLocale::c()
               .toString(QDateTime::currentDateTimeUtc().addSecs(2),
                   QStringLiteral("ddd, dd MMM yyyy HH:mm:ss 'GMT'"))
               .toLatin1()
        << 0 << true << QByteArray();
    QTest::newRow("507 to the sync report, 1 s")
        << QByteArray("REPORT") << QByteArray("sync-collection") << 507 << QByteArray("1") << 0
        << true << QByteArray();
    QTest::newRow("429 on a PUT, 1 s")
        << QByteArray("PUT") << QByteArray() << 429 << QByteArray("1") << 0 << true << QByteArray();
    QTest::newRow("past --max-wait")
        << QByteArray("REPORT") << QByteArray("calendar-query") << 429 << QByteArray("3600") << 1
        << false << QByteArray("asks to be tried again at");
    // Without a Retry-After header there is no time to wait for, so the run fails at once with the
    // status as its message. This differs from the row above it, where a time is given but lies
    // beyond --max-wait.
    QTest::newRow("503 without Retry-After")
        << QByteArray("REPORT") << QByteArray("calendar-query") << 503 << QByteArray() << 1 << false
        << QByteArray("503 Service Unavailable");
}

// Slows down one chosen request of a run and checks that the tool waits and repeats it, or gives
// up. A refused request was not carried out by the server, so the repeated one must bring the same
// result as if nothing had happened.
void TestOsselSync::retryAfterWaited()
{
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    QFETCH(QByteArray, retryAfter);
    QFETCH(int, exitCode);
    QFETCH(bool, waited);
    QFETCH(QByteArray, message);
    // A first sync, so that the second has a token, a change to fetch and one to send.
    collection.syncAnswers = FakeCollection::SyncAnswers::Changes;
    QCOMPARE(sync().exitCode, 0);
    collection.put("/cal/a.ics", eventOf("a", "edited there"));
    writeFile(file(QStringLiteral("b.ics")), eventOf("b", "edited here"));
    collection.throttleMethod = method;
    collection.throttleBody = body;
    collection.throttleStatus = status;
    collection.throttleRetryAfter = retryAfter;
    collection.throttleCount = 1;
    QElapsedTimer timer;
    timer.start();
    // With a token in the state the run would ask for changes and never send the calendar-query to
    // be throttled. These rows therefore switch the token off.
    const QStringList options = body == "calendar-query"
        ? QStringList {QStringLiteral("--no-sync-token"), QStringLiteral("--max-wait"),
            QStringLiteral("2")}
        : QStringList {QStringLiteral("--max-wait"), QStringLiteral("2")};
    const Run run = sync(options);
    QVERIFY2(run.exitCode == exitCode, run.err.constData());
    QVERIFY2(run.err.contains(message), run.err.constData());
    // Shows that the throttling was met. A run that never sent the matching request would
    // otherwise pass for one that waited.
    QCOMPARE(collection.throttleCount, 0);
    int sent = 0;
    for (const RecordedRequest &request : server->requests()) {
        sent += request.method == method && request.body.contains(body) ? 1 : 0;
    }
    QCOMPARE(sent, waited ? 2 : 1);
    // Works both ways: a run that waits takes about the second the server asked for, with 100 ms
    // of slack, and one that gives up has to do so without waiting first.
    QCOMPARE(timer.elapsed() >= 900, waited);
    QVERIFY(timer.elapsed() < 10000);
    // Off a terminal and without -v the wait is not told.
    QVERIFY2(!run.err.contains("asks to wait"), run.err.constData());
    if (exitCode != 0) {
        if (!retryAfter.isEmpty()) {
            // The time to come back, as the server named it.
            const QString when = QDateTime::currentDateTime().addSecs(3600).toString(
                QStringLiteral("yyyy-MM-dd HH:mm"));
            // The time is computed after the run, so the minute may have changed in between. The
            // first 13 characters, date and hour, are then enough.
            QVERIFY2(run.err.contains(when.toUtf8()) || run.err.contains(when.left(13).toUtf8()),
                run.err.constData());
        } else {
            QVERIFY2(!run.err.contains("tried again"), run.err.constData());
        }
        return;
    }
    QCOMPARE(readFile(file(QStringLiteral("a.ics"))).contains("edited there"), true);
    QCOMPARE(collection.items.value("/cal/b.ics").data, eventOf("b", "edited here"));
}

// The wait is told on a terminal, or anywhere when -v is given; retryAfterWaited checks that it is
// silent otherwise. The message names the status and the seconds left.
void TestOsselSync::waitShownOnTerminal()
{
    collection.throttleMethod = "PROPFIND";
    collection.throttleCount = 1;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), home->path());
    environment.insert(QStringLiteral("OSSEL_PASSWORD"), QString::fromLatin1(password));
    const QStringList arguments {QStringLiteral("sync"), QStringLiteral("--user"),
        QStringLiteral("alice"), server->url(QStringLiteral("/cal/")).toString(), dir->path(),
        QStringLiteral("--max-wait"), QStringLiteral("2")};
    const Run shown = runToolOnTerminal(arguments, environment);
    QVERIFY2(shown.exitCode == 0, shown.err.constData());
    QVERIFY2(
        shown.err.contains("answered 429 Too Many Requests and asks to wait; trying again in 1 s"),
        shown.err.constData());
    // With -v it is told off a terminal too, on a line of its own.
    collection.throttleCount = 1;
    const Run verbose
        = sync({QStringLiteral("-v"), QStringLiteral("--max-wait"), QStringLiteral("2")});
    QVERIFY2(verbose.exitCode == 0, verbose.err.constData());
    QVERIFY2(
        verbose.err.contains("asks to wait; trying again in 1 s, at "), verbose.err.constData());
    // A --max-wait that does not read is a usage error.
    QCOMPARE(sync({QStringLiteral("--max-wait"), QStringLiteral("soon")}).exitCode, 2);
    QCOMPARE(sync({QStringLiteral("--max-wait"), QStringLiteral("1h30m")}).exitCode, 0);
}

// Like a killed run, but here the tool stops by itself because the server asks for more time than
// --max-wait allows. What was fetched is kept: 402 known items and two batches of 50 make 502
// files.
void TestOsselSync::throttledSyncGoesOn()
{
    collection.syncAnswers = FakeCollection::SyncAnswers::Changes;
    for (int n = 0; n < 400; ++n) {
        collection.put("/cal/o" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    QCOMPARE(sync().exitCode, 0);
    const QString token = stateToken();
    for (int n = 0; n < 300; ++n) {
        collection.put("/cal/n" + QByteArray::number(n) + ".ics", eventOf(QByteArray::number(n)));
    }
    // Two multigets pass, then the server asks for an hour's rest.
    collection.throttleBody = "calendar-multiget";
    collection.throttleAfter = 2;
    // A negative count is not used up, so each multiget after the first two is refused until the
    // test sets it to 0.
    collection.throttleCount = -1;
    collection.throttleRetryAfter = "3600";
    const Run stopped = sync({QStringLiteral("--batch-size"), QStringLiteral("50"),
        QStringLiteral("--max-wait"), QStringLiteral("1")});
    QCOMPARE(stopped.exitCode, 1);
    QVERIFY2(stopped.err.contains("asks to be tried again at"), stopped.err.constData());
    // Batches sent before the first refusal came back are all that went out.
    QVERIFY(reportsOf("calendar-multiget") <= 6);
    const int kept = QDir(dir->path()).entryList(QDir::Files).size();
    QCOMPARE(kept, 502);
    // The old token stays, as not all changes since then have been fetched. Unlike after a kill,
    // no journal is left: the run ended in order and brought its state up to date itself.
    QCOMPARE(stateToken(), token);
    QVERIFY(!QFile::exists(file(QStringLiteral(".ossel-sync.journal"))));

    collection.throttleCount = 0;
    const Run after = sync();
    QVERIFY2(after.exitCode == 0, after.err.constData());
    QCOMPARE(QJsonDocument::fromJson(after.out).object().value(QStringLiteral("pulled")).toInt(),
        702 - kept);
    QCOMPARE(reportsOf("sync-collection"), 1);
    // Rounds up to whole batches of 100, the default size: 200 items left make (200 + 99) / 100,
    // which is 2 in integer division.
    QCOMPARE(reportsOf("calendar-multiget"), (702 - kept + 99) / 100);
    QCOMPARE(QDir(dir->path()).entryList(QDir::Files).size(), 702);
    QCOMPARE(stateToken(), QString::fromLatin1(collection.syncToken()));
}

// Supplies main() with a QCoreApplication, so the tests run without a display. The include after
// it brings in the meta-object code of the class, needed because a class with Q_OBJECT is defined
// in this source file and not in a header.
QTEST_GUILESS_MAIN(TestOsselSync)
#include "tst_ossel_sync.moc"
