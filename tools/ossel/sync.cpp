#include "sync.h"

#include "output.h"
#include "session.h"
#include "statefile.h"

#include "davcollectionfetchjob.h"
#include "davitemcreatejob.h"
#include "davitemdeletejob.h"
#include "davitemfetchjob.h"
#include "davitemmodifyjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "davitemssyncjob.h"
#include "etagcache.h"
#include "protocolinfo.h"
#include "sluice.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLockFile>
#include <QSaveFile>
#include <QScopeGuard>
#include <QTimer>

#include <QTextCodec>

#include <algorithm>
#include <functional>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Ossel;

namespace {

enum class Prefer { Nobody, Local, Server };

// A file as the scan found it; its content is read again when it is needed, which is seldom.
struct LocalFile
{
    QString hash;
    bool complete = false; // as isCompleteItem() tells
    FileStat stat; // as it was when hashed
};

FileStat fileStatOf(const struct stat &status)
{
    const qint64 nsPerSecond = 1000000000;
    FileStat stat;
    stat.size = qint64(status.st_size);
    stat.mtimeNs = qint64(status.st_mtim.tv_sec) * nsPerSecond + status.st_mtim.tv_nsec;
    stat.ctimeNs = qint64(status.st_ctim.tv_sec) * nsPerSecond + status.st_ctim.tv_nsec;
    stat.inode = quint64(status.st_ino);
    return stat;
}

// Multiget requests stay small enough for every server to answer.
constexpr int defaultBatchSize = 100;
// A lock file this old that names no process is taken over.
constexpr qint64 unreadableLockAgeMs = 5000;
// More than this share of a side's items deleted in one run needs --allow-mass-delete.
constexpr int defaultMaxDeletePercent = 50;
// Multigets sent at once: the server works on the next while this side stores the last.
constexpr int multigetsInFlight = 4;
// Local files are read in blocks of this size.
constexpr qint64 scanBlockSize = 64 * 1024;

struct SyncOptions
{
    Prefer prefer = Prefer::Nobody;
    int batchSize = defaultBatchSize;
    int maxDeletePercent = defaultMaxDeletePercent;
    bool allowMassDelete = false;
    bool useSyncToken = true;
};

// How a run learnt what changed on the server.
enum class Source { ChangeTag, SyncToken, Listing };

// What asking with the sync token came to.
enum class TokenOutcome { Applied, ListInstead, Failed };

class Sync
{
public:
    Sync(Session &session, const DavUrl &collection, const QString &dir, const SyncOptions &options)
        : session(session)
        , collection(collection)
        , dir(dir)
        , prefer(options.prefer)
        , batchSize(options.batchSize)
        , maxDeletePercent(options.maxDeletePercent)
        , allowMassDelete(options.allowMassDelete)
        , useSyncToken(options.useSyncToken)
        , findProtocol(!session.protocolGiven)
    { }

    int exec();

private:
    bool scanFolder();
    void reportUndecodableNames();
    bool readCollection(DavCollection *found);
    bool pull(QMap<QString, DavItem> *listed);
    /** Asks only for what changed since the state's sync token, and applies it. */
    TokenOutcome pullChanges(QMap<QString, DavItem> *listed, QString *newToken);
    /** Applies what the server removed and fetches what it changed. */
    void applyServerSide(const QStringList &vanished, const DavItem::List &changed,
        const QMap<QString, DavItem> &listed);
    /** Fetches the items by multiget, several batches at a time, each applied as it comes. */
    void fetchInBatches(const DavItem::List &changed);
    void applyBatch(const DavItem::List &batch, const DavItemsFetchJob &fetch);
    QStringList localDeletions(const QStringList &vanished) const;
    QStringList serverDeletions(const QMap<QString, DavItem> &listed) const;
    bool tooMany(int deletions, int held) const;
    void checkDeletions(
        const QStringList &here, const QStringList &there, const QMap<QString, DavItem> &listed);
    void applyServerCopy(const QString &id, const DavItem &item);
    bool adoptPendingCreate(const QString &id, const DavItem &item);
    void push(const QMap<QString, DavItem> &listed);
    void pushEntry(const QString &id, const QUrl &url);
    void settleConflict(const QString &id, const QUrl &url);
    void pushNewFiles(const QMap<QString, DavItem> &listed);
    void resolveConflict(const QString &id, const QString &name, const DavItem &serverCopy);
    void keepConflict(const QString &id, const QString &name, const DavItem &serverCopy);
    void modifyWith(const QString &id, const QString &name, const QUrl &url, const QString &etag,
        bool retryOnConflict);
    void deleteRemote(const QString &id, const QString &name, const QUrl &url, const QString &etag,
        bool retryOnConflict);

    void record(const QString &id, const QString &etag, const QString &name, const QString &hash);
    void forget(const QString &id);
    /** Stores @p data as the file @p name; an item file is then in local with its hash. */
    bool writeFile(const QString &name, const QByteArray &data);
    /** The content of a local item file now; empty when it cannot be read. */
    QByteArray readLocal(const QString &name) const;
    void reportIncomplete(const QString &name);
    void removeServerCopy(const QString &name, const QString &hash);
    /** Journals what changed since the last call. */
    void saveState();
    /** Ends the run's record: its last journal lines, or the whole state when that is due. */
    void compactState();
    void warn(const QString &text);
    void step(const QString &what);
    void progress(const QString &what);
    QUrl withCredentials(const QUrl &url) const;
    QString contentTypeOf(const QString &name) const;
    QString itemContentType(const DavItem &item) const;
    /**
     * An item as the state knows it, for the items a run learns nothing new of: its etag, and
     * no URL, which the remote id gives where one is needed (parsing one per item costs more
     * than the rest of an idle run).
     */
    static DavItem knownItem(QMap<QString, SyncEntry>::const_iterator entry)
    {
        return DavItem(DavUrl(), QString(), QByteArray(), entry->seenEtag());
    }

    /** Runs the job @p make builds, again after a wait the server asks for where allowed. */
    template<typename Make>
    auto runJob(Make make, bool *ok)
    {
        auto job = session.runWaiting(make, ok);
        if (!*ok && Session::isThrottled(*job)) {
            // The server wants no more requests for now; the next run goes on from here.
            throttled = true;
        }
        return job;
    }
    /** Whether no more requests are to be sent. */
    bool halted() const { return stopped || throttled; }
    /** The HTTP requests this run has sent. */
    int requests() const { return int(Sluice::requestsSent() - requestsBefore); }
    /** The bytes of answers this run has received, headers included. */
    quint64 bytesReceived() const { return Sluice::bytesReceived() - bytesBefore; }
    static QString sourceName(Source source)
    {
        switch (source) {
        case Source::ChangeTag:
            return QStringLiteral("change tag");
        case Source::SyncToken:
            return QStringLiteral("sync token");
        case Source::Listing:
            break;
        }
        return QStringLiteral("listing");
    }

    Session &session;
    DavUrl collection;
    QString dir;
    Prefer prefer;
    int batchSize;
    int maxDeletePercent;
    bool allowMassDelete;
    bool useSyncToken;
    // Set when this run's deletions look like a lost folder or collection: none is carried out.
    bool holdDeletions = false;
    // Set when a write failed: the run stops where it is, its state kept.
    bool stopped = false;
    // Set when the server asked for a wait past --max-wait: no more requests are sent.
    bool throttled = false;
    // Without --protocol, the collection's own type tells the dialect.
    bool findProtocol;
    SyncState state;
    QHash<QString, LocalFile> local; // by file name
    QSet<QString> takenNames; // lower case, the names the state holds
    QSet<QString> handled; // remote ids settled by the pull
    QSet<QString> links; // item names in the folder that are symbolic links, left alone
    int pulled = 0;
    int pushed = 0;
    int deleted = 0;
    int conflicts = 0;
    quint64 requestsBefore = Sluice::requestsSent();
    quint64 bytesBefore = Sluice::bytesReceived();
    int failures = 0;
    int done = 0; // items handled, of
    int todo = 0; // the items known to need work
    bool interactive = isatty(STDERR_FILENO);
};

int Sync::exec()
{
    QElapsedTimer timer;
    timer.start();
    QString error;
    if (!QDir().mkpath(dir)) {
        return session.failure(QStringLiteral("cannot create the folder %1").arg(dir));
    }
    // Two runs in one folder would each act on a state the other is changing.
    const QString lockPath = QDir(dir).filePath(QStringLiteral(".ossel-sync.lock"));
    if (QFileInfo(lockPath).isSymLink()) {
        return session.failure(
            QStringLiteral("%1 is a symbolic link; refusing to use it").arg(lockPath));
    }
    QLockFile lock(lockPath);
    // A run may take long; only a lock whose process is gone counts as stale.
    lock.setStaleLockTime(0);
    bool locked = lock.tryLock(0);
    qint64 pid = 0;
    QString host;
    QString application;
    if (!locked && lock.error() == QLockFile::LockFailedError
        && !lock.getLockInfo(&pid, &host, &application)) {
        // An empty or garbled lock names no process; one that stays so past its writing is
        // left by a run that died (or a full disk) and would otherwise block every later run.
        const QDateTime written = QFileInfo(lockPath).lastModified();
        if (written.isValid()
            && qAbs(written.msecsTo(QDateTime::currentDateTime())) > unreadableLockAgeMs) {
            lock.removeStaleLockFile();
            locked = lock.tryLock(0);
        }
    }
    if (!locked) {
        lock.getLockInfo(&pid, &host, &application);
        if (lock.error() == QLockFile::LockFailedError) {
            return session.failure(pid > 0
                    ? QStringLiteral("another sync is running in %1 (process %2); try again later")
                          .arg(dir)
                          .arg(pid)
                    : QStringLiteral("another sync is running in %1 (its lock file %2 names "
                                     "no process yet); try again later")
                          .arg(dir, lockPath));
        }
        return session.failure(QStringLiteral("cannot lock the folder %1").arg(dir));
    }
    if (!state.load(dir, &error)) {
        return session.failure(error);
    }
    const QString shown = collection.toDisplayString();
    if (!state.collection.isEmpty() && state.collection != shown) {
        return session.failure(QStringLiteral("%1 is synchronized with another collection, %2")
                                   .arg(dir, state.collection));
    }
    state.collection = shown;
    for (const SyncEntry &entry : qAsConst(state.entries())) {
        takenNames.insert(entry.file.toLower());
    }
    for (const PendingCreate &create : qAsConst(state.pending())) {
        takenNames.insert(create.file.toLower());
    }
    if (!scanFolder()) {
        return ExitFailure;
    }
    // Read before the listing, so a change the listing misses still shows next time.
    DavCollection found;
    if (!readCollection(&found)) {
        compactState();
        return ExitFailure;
    }
    const QString ctag = found.CTag();
    const bool tokens = useSyncToken && found.supportsSyncCollection();
    QMap<QString, DavItem> listed;
    // A kept conflict, or an item whose etag is not known, needs the listing.
    bool needsListing = false;
    for (const SyncEntry &entry : qAsConst(state.entries())) {
        needsListing |= !entry.conflictEtag.isEmpty() || entry.etag.isEmpty();
    }
    Source source = Source::Listing;
    QString newToken;
    if (!tokens) {
        state.syncToken.clear();
    }
    if (!ctag.isEmpty() && ctag == state.ctag && !needsListing) {
        source = Source::ChangeTag;
        // Nothing changed on the server since the last run: the state describes it.
        for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
            listed.insert(listed.constEnd(), it.key(), knownItem(it));
        }
        checkDeletions(QStringList(), serverDeletions(listed), listed);
    } else {
        if (tokens && !state.syncToken.isEmpty()) {
            // Every change recorded in the state came after its token, so the kept conflicts
            // and unknown etags that need a listing otherwise come with the changes.
            switch (pullChanges(&listed, &newToken)) {
            case TokenOutcome::Applied:
                source = Source::SyncToken;
                break;
            case TokenOutcome::ListInstead:
                state.syncToken.clear();
                listed.clear();
                break;
            case TokenOutcome::Failed:
                compactState();
                return ExitFailure;
            }
        }
        if (source == Source::Listing && !pull(&listed)) {
            compactState();
            return ExitFailure;
        }
    }
    if (!halted()) {
        push(listed);
    }
    if (!halted()) {
        pushNewFiles(listed);
    }
    // A clean run leaves the state as the server was at that tag, its own writes added: they
    // change the tag, so the next run lists them again.
    const bool clean = failures == 0 && conflicts == 0 && !holdDeletions && !halted();
    state.ctag = clean ? ctag : QString();
    // The same holds for the token; a run that left something undone keeps the one it began
    // with, which is older than every change left undone, so the next run is asked them again.
    if (clean && tokens) {
        if (source == Source::SyncToken) {
            state.syncToken = newToken;
        } else if (source == Source::Listing || state.syncToken.isEmpty()) {
            state.syncToken = found.syncToken();
        }
    }
    compactState();
    if (interactive) {
        Output::err(QStringLiteral("\r\033[K"));
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    if (session.json) {
        Output::json(QJsonObject {{QStringLiteral("collection"), shown},
            {QStringLiteral("pulled"), pulled}, {QStringLiteral("pushed"), pushed},
            {QStringLiteral("deleted"), deleted}, {QStringLiteral("conflicts"), conflicts},
            {QStringLiteral("failures"), failures}, {QStringLiteral("requests"), requests()},
            {QStringLiteral("bytesReceived"), double(bytesReceived())},
            {QStringLiteral("changesFrom"), sourceName(source)},
            {QStringLiteral("seconds"), seconds}});
    } else {
        Output::out(QStringLiteral("pulled %1, pushed %2, deleted %3, conflicts %4, requests %5, "
                                   "time %6 s\n")
                        .arg(pulled)
                        .arg(pushed)
                        .arg(deleted)
                        .arg(conflicts)
                        .arg(requests())
                        .arg(seconds, 0, 'f', 2));
    }
    if (session.verbose) {
        Output::err(QStringLiteral("ossel sync: changes from the %1; %2 bytes received\n")
                        .arg(sourceName(source))
                        .arg(bytesReceived()));
    }
    if (failures > 0) {
        return ExitFailure;
    }
    return conflicts > 0 ? ExitConflict : ExitSuccess;
}

void Sync::reportUndecodableNames()
{
    // Qt's listing leaves out names it cannot turn into text, so the folder is read raw here.
    DIR *folder = opendir(QFile::encodeName(dir).constData());
    if (!folder) {
        return;
    }
    while (const dirent *entry = readdir(folder)) {
        const QByteArray name(entry->d_name);
        const QByteArray lower = name.toLower();
        if (!lower.endsWith(".ics") && !lower.endsWith(".vcf")) {
            continue;
        }
        QTextCodec::ConverterState decoding;
        QTextCodec::codecForName("UTF-8")->toUnicode(name.constData(), name.size(), &decoding);
        if (decoding.invalidChars == 0 && QFile::encodeName(QFile::decodeName(name)) == name) {
            continue;
        }
        QString shown;
        for (const char c : name) {
            shown += uchar(c) >= 0x20 && uchar(c) < 0x7f
                ? QString(QLatin1Char(c))
                : QStringLiteral("\\x%1").arg(uchar(c), 2, 16, QLatin1Char('0'));
        }
        warn(QStringLiteral("the name of %1 is not valid UTF-8; skipped (rename it to sync it)")
                 .arg(shown));
        ++failures;
    }
    closedir(folder);
}

bool Sync::scanFolder()
{
    reportUndecodableNames();
    // By file name; the scan changes no entry but their metadata.
    QHash<QString, QMap<QString, SyncEntry>::const_iterator> owners;
    owners.reserve(state.entries().size());
    for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
        owners.insert(it->file, it);
    }
    const QByteArray encodedDir = QFile::encodeName(dir);
    DIR *folder = opendir(encodedDir.constData());
    if (!folder) {
        session.failure(QStringLiteral("cannot read the folder %1").arg(dir));
        return false;
    }
    const auto closing = qScopeGuard([folder] { closedir(folder); });
    const int folderFd = dirfd(folder);
    while (const dirent *item = readdir(folder)) {
        const QByteArray raw(item->d_name);
        const QString name = QFile::decodeName(raw);
        // A name that does not decode is reported by reportUndecodableNames().
        if (!isItemFileName(name) || QFile::encodeName(name) != raw) {
            continue;
        }
        struct stat status
        {
        };
        if (::fstatat(folderFd, raw.constData(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            // A link could bring in, or let the server overwrite, a file outside the folder.
            warn(QStringLiteral("%1 is a symbolic link; skipped").arg(name));
            links.insert(name);
            continue;
        }
        if (!S_ISREG(status.st_mode)) {
            continue;
        }
        const FileStat stat = fileStatOf(status);
        const auto owner = owners.constFind(name);
        // A file whose metadata is as recorded holds what was recorded; it is not read.
        if (owner != owners.constEnd() && owner.value()->trusts(stat)) {
            local.insert(name, LocalFile {owner.value()->hash, true, stat});
            continue;
        }
        const QString path = QDir(dir).filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            session.failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
            return false;
        }
        // Hashed as it is read, so that the scan holds one block of the folder at a time.
        QCryptographicHash hash(QCryptographicHash::Sha256);
        QByteArray tail;
        for (;;) {
            const QByteArray block = file.read(scanBlockSize);
            if (block.isEmpty()) {
                break;
            }
            hash.addData(block);
            // The end of the file tells whether it is complete; the last two blocks hold it.
            tail = tail.right(scanBlockSize) + block;
        }
        if (file.error() != QFileDevice::NoError) {
            session.failure(QStringLiteral("cannot read %1: %2").arg(path, file.errorString()));
            return false;
        }
        struct stat after
        {
        };
        // Metadata that changed while the file was read does not stand for what was read.
        const bool steady = ::fstat(file.handle(), &after) == 0 && fileStatOf(after) == stat;
        const QString sum = QString::fromLatin1(hash.result().toHex());
        local.insert(name, LocalFile {sum, isCompleteItem(name, tail), steady ? stat : FileStat()});
        if (steady && owner != owners.constEnd() && owner.value()->hash == sum) {
            state.setStat(owner.value().key(), stat);
        }
    }
    return true;
}

bool Sync::readCollection(DavCollection *found)
{
    // One Depth 0 request tells the change tag, the sync token, and the dialect where none was
    // given.
    bool ok = false;
    auto fetch = runJob([this] { return new DavCollectionFetchJob(collection); }, &ok);
    if (!ok) {
        if (throttled) {
            session.failure(*fetch);
            return false;
        }
        // The listing tells what is wrong, or works without the collection's properties.
        return true;
    }
    *found = fetch->collection();
    if (findProtocol) {
        collection = DavUrl(collection.url(), found->url().protocol());
    }
    return true;
}

bool Sync::pull(QMap<QString, DavItem> *listed)
{
    progress(QStringLiteral("listing the collection"));
    auto cache = std::make_shared<EtagCache>();
    for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
        if (!it->seenEtag().isEmpty()) {
            cache->setEtag(it.key(), it->seenEtag());
        }
    }
    bool ok = false;
    auto list = runJob(
        [this, cache] {
            auto *listing = new DavItemsListJob(collection, cache);
            // One calendar-query for every kind costs the server one pass over the calendar,
            // not three.
            listing->setOneQueryForEveryKind(true);
            return listing;
        },
        &ok);
    if (!ok) {
        // A failed listing looks as if items were deleted; act on none of it.
        session.failure(*list);
        return false;
    }
    const DavItem::List items = list->items();
    for (const DavItem &item : items) {
        listed->insert(item.url().toDisplayString(), item);
    }

    // Entries without an etag are not in the cache, so deletedItems() cannot name them.
    QStringList vanished = list->deletedItems();
    for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
        if (it->seenEtag().isEmpty() && !listed->contains(it.key())) {
            vanished.append(it.key());
        }
    }
    applyServerSide(vanished, list->changedItems(), *listed);
    return true;
}

TokenOutcome Sync::pullChanges(QMap<QString, DavItem> *listed, QString *newToken)
{
    progress(QStringLiteral("asking for changes"));
    bool ok = false;
    auto job = runJob([this] { return new DavItemsSyncJob(collection, state.syncToken); }, &ok);
    if (!ok) {
        switch (job->error()) {
        case ItemSyncFailed:
        case ItemSyncTokenInvalid:
        case ItemSyncTooManyRounds:
        case ItemSyncUnsupported:
            // The report cannot tell what changed; the listing can.
            if (session.verbose) {
                Output::err(QStringLiteral("ossel sync: %1; listing the collection instead\n")
                                .arg(job->errorText()));
            }
            return TokenOutcome::ListInstead;
        default:
            session.failure(*job);
            return TokenOutcome::Failed;
        }
    }
    const DavItem::List changes = job->changedItems();
    if (!state.entries().isEmpty() && changes.size() >= state.entries().size()) {
        // As many changes as items known: a server that forgot the token answers as for a
        // first sync, without the removals. The listing is compared with the state instead,
        // as an item that is merely unchanged would look removed next to such an answer.
        if (session.verbose) {
            Output::err(QStringLiteral("ossel sync: the server lists %1 changes for %2 items; "
                                       "listing the collection instead\n")
                            .arg(changes.size())
                            .arg(state.entries().size()));
        }
        return TokenOutcome::ListInstead;
    }
    // The state stands for every item the answer does not name.
    for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
        listed->insert(listed->constEnd(), it.key(), knownItem(it));
    }
    QStringList vanished;
    const QStringList removed = job->removedItems();
    for (const QString &id : removed) {
        listed->remove(id);
        if (state.entries().contains(id)) {
            vanished.append(id);
        }
    }
    DavItem::List changed;
    for (const DavItem &item : changes) {
        const QString id = item.url().toDisplayString();
        const auto entry = state.entries().constFind(id);
        // The run's own writes come back with the etag the state holds already.
        if (entry == state.entries().constEnd() || item.etag().isEmpty()
            || item.etag() != entry->seenEtag()) {
            changed.append(item);
        }
        listed->insert(id, item);
    }
    *newToken = job->syncToken();
    applyServerSide(vanished, changed, *listed);
    return TokenOutcome::Applied;
}

void Sync::applyServerSide(
    const QStringList &vanished, const DavItem::List &changed, const QMap<QString, DavItem> &listed)
{
    checkDeletions(localDeletions(vanished), serverDeletions(listed), listed);
    for (const QString &id : qAsConst(vanished)) {
        const SyncEntry held = state.entries().value(id);
        const auto kept = local.constFind(held.file);
        if (holdDeletions && kept != local.constEnd() && kept->hash == held.hash) {
            // The entry stays, so a later run still knows the file as this item.
            continue;
        }
        const SyncEntry entry = state.takeEntry(id);
        takenNames.remove(entry.file.toLower());
        const auto file = local.constFind(entry.file);
        if (file == local.constEnd()) {
            continue;
        }
        // A file changed since the last run stays, and is offered to the server as a new item.
        if (file->hash == entry.hash) {
            if (QFile::remove(QDir(dir).filePath(entry.file))) {
                local.remove(entry.file);
                ++deleted;
            } else {
                warn(QStringLiteral("cannot remove %1").arg(entry.file));
            }
        }
    }
    // A create the listing does not show never reached the server; the file goes up again.
    const QStringList pendingIds = state.pending().keys();
    for (const QString &id : pendingIds) {
        if (!listed.contains(id)) {
            const PendingCreate create = state.takePending(id);
            if (!state.entries().contains(id)) {
                takenNames.remove(create.file.toLower());
            }
        }
    }
    if (!vanished.isEmpty()) {
        saveState();
    }

    todo += changed.size();
    if (ProtocolInfo::useMultiget(collection.protocol())) {
        fetchInBatches(changed);
        return;
    }
    for (const DavItem &item : changed) {
        if (halted()) {
            break;
        }
        const QString id = item.url().toDisplayString();
        DavItem request = item;
        request.setUrl(DavUrl(withCredentials(item.url().url()), collection.protocol()));
        bool ok = false;
        auto fetch = runJob([&request] { return new DavItemFetchJob(request); }, &ok);
        step(QStringLiteral("fetching"));
        if (!ok) {
            session.failure(*fetch);
            ++failures;
            continue;
        }
        DavItem fetched = fetch->item();
        if (fetched.etag().isEmpty()) {
            fetched.setEtag(item.etag());
        }
        if (fetched.contentType().isEmpty()) {
            fetched.setContentType(item.contentType());
        }
        applyServerCopy(id, fetched);
        if (done % batchSize == 0) {
            saveState();
        }
    }
    saveState();
}

void Sync::fetchInBatches(const DavItem::List &changed)
{
    progress(QStringLiteral("fetching"));
    QEventLoop loop;
    int next = 0;
    int running = 0;
    // Batches the server asked to send again later, and the timer that ends the wait.
    QList<DavItem::List> again;
    QTimer resume;
    resume.setSingleShot(true);
    std::function<void()> startMore = [&] {
        while (running < multigetsInFlight && (!again.isEmpty() || next < changed.size())
            && !halted() && !resume.isActive()) {
            DavItem::List batch;
            if (!again.isEmpty()) {
                batch = again.takeFirst();
            } else {
                batch = changed.mid(next, batchSize);
                next += batch.size();
            }
            QStringList hrefs;
            for (const DavItem &item : batch) {
                hrefs.append(item.url().url().toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded));
            }
            auto *fetch = new DavItemsFetchJob(collection, hrefs);
            ++running;
            QObject::connect(fetch, &Errand::result, &loop, [&, fetch, batch] {
                --running;
                if (Session::isThrottled(*fetch) && !halted()) {
                    const qint64 wait
                        = session.waits.book(fetch->retryAfter(), fetch->latestResponseCode());
                    if (wait >= 0) {
                        again.append(batch);
                        if (!resume.isActive() || resume.remainingTime() < wait) {
                            resume.start(int(wait));
                        }
                    } else {
                        throttled = true;
                        applyBatch(batch, *fetch);
                    }
                } else {
                    applyBatch(batch, *fetch);
                }
                // Journaled as each batch ends, so a run that dies goes on from here.
                saveState();
                startMore();
                if (running == 0 && !resume.isActive()) {
                    loop.quit();
                }
            });
            fetch->start();
        }
    };
    QObject::connect(&resume, &QTimer::timeout, &loop, [&] {
        startMore();
        if (running == 0) {
            loop.quit();
        }
    });
    startMore();
    if (running > 0) {
        loop.exec();
    }
}

void Sync::applyBatch(const DavItem::List &batch, const DavItemsFetchJob &fetch)
{
    if (fetch.error()) {
        session.failure(fetch);
        ++failures;
        done += batch.size();
        progress(QStringLiteral("fetching"));
        return;
    }
    for (const DavItem &item : batch) {
        if (stopped) {
            break;
        }
        const QString id = item.url().toDisplayString();
        DavItem fetched = fetch.item(id);
        ++done;
        if (fetched.url().url().isEmpty()) {
            warn(QStringLiteral("the server did not return %1").arg(id));
            ++failures;
            continue;
        }
        if (fetched.etag().isEmpty()) {
            fetched.setEtag(item.etag());
        }
        if (fetched.contentType().isEmpty()) {
            fetched.setContentType(item.contentType());
        }
        applyServerCopy(id, fetched);
    }
    progress(QStringLiteral("fetching"));
}

QStringList Sync::localDeletions(const QStringList &vanished) const
{
    QStringList files;
    for (const QString &id : vanished) {
        const SyncEntry entry = state.entries().value(id);
        const auto file = local.constFind(entry.file);
        if (file != local.constEnd() && file->hash == entry.hash) {
            files.append(entry.file);
        }
    }
    return files;
}

QStringList Sync::serverDeletions(const QMap<QString, DavItem> &listed) const
{
    QStringList files;
    for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
        const auto item = listed.constFind(it.key());
        // An item changed on the server comes back instead of going.
        if (item != listed.constEnd() && it->conflictEtag.isEmpty() && !local.contains(it->file)
            && !links.contains(it->file) && item->etag() == it->seenEtag()) {
            files.append(it->file);
        }
    }
    return files;
}

bool Sync::tooMany(int deletions, int held) const
{
    if (deletions == 0) {
        return false;
    }
    return (held >= 2 && deletions >= held)
        || (held >= 10 && qint64(deletions) * 100 > qint64(maxDeletePercent) * held);
}

void Sync::checkDeletions(
    const QStringList &here, const QStringList &there, const QMap<QString, DavItem> &listed)
{
    if (allowMassDelete || holdDeletions) {
        return;
    }
    // Each side counts the synced items it holds, so new ones do not hide a loss.
    int localItems = 0;
    int serverItems = 0;
    for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
        localItems += local.contains(it->file) ? 1 : 0;
        serverItems += listed.contains(it.key()) ? 1 : 0;
    }
    const bool manyHere = tooMany(here.size(), localItems);
    const bool manyThere = tooMany(there.size(), serverItems);
    if (!manyHere && !manyThere) {
        return;
    }
    holdDeletions = true;
    ++failures;
    if (manyHere) {
        warn(QStringLiteral("the server no longer has %1 of the %2 files here; deleting none of "
                            "them: %3")
                 .arg(here.size())
                 .arg(localItems)
                 .arg(here.join(QStringLiteral(", "))));
    }
    if (manyThere) {
        warn(QStringLiteral("%1 of the %2 items on the server are gone from this folder; "
                            "deleting none of them: %3")
                 .arg(there.size())
                 .arg(serverItems)
                 .arg(there.join(QStringLiteral(", "))));
    }
    warn(QStringLiteral("no deletion was carried out; if they are meant, sync again with "
                        "--allow-mass-delete"));
}

void Sync::applyServerCopy(const QString &id, const DavItem &item)
{
    const auto entry = state.entries().constFind(id);
    QString name;
    if (entry != state.entries().constEnd()) {
        name = entry->file;
        if (links.contains(name)) {
            handled.insert(id);
            warn(QStringLiteral("%1 is a symbolic link; the server's change is not written through")
                     .arg(name));
            ++failures;
            return;
        }
        const auto file = local.constFind(name);
        // Deleted or changed here and changed there. Equal content is no conflict, however the
        // server ordered it: an earlier run may have stored it and died before recording that.
        if (file == local.constEnd()
            || (file->hash != entry->hash && !sameContent(readLocal(name), item.data()))) {
            resolveConflict(id, name, item);
            return;
        }
        handled.insert(id);
        if (file->hash != entry->hash) {
            // Both sides hold the same content now; the local bytes stand for it.
            removeServerCopy(name, entry->conflictHash);
            record(id, item.etag(), name, file->hash);
            return;
        }
    } else {
        if (adoptPendingCreate(id, item)) {
            return;
        }
        name = safeFileName(
            item.url().url().path(QUrl::FullyEncoded), itemContentType(item), takenNames);
        const auto file = local.constFind(name);
        // An unrecorded file of that name: an earlier run stopped before recording it, or the
        // user made it; equal content needs no transfer, other content is a conflict.
        if (file != local.constEnd() && !sameContent(readLocal(name), item.data())) {
            resolveConflict(id, name, item);
            return;
        }
        handled.insert(id);
        if (file != local.constEnd()) {
            record(id, item.etag(), name, file->hash);
            return;
        }
    }
    if (entry != state.entries().constEnd()) {
        // The file is as last synced, so a kept conflict is over: the server's copy wins.
        removeServerCopy(name, entry->conflictHash);
    }
    if (!writeFile(name, item.data())) {
        return;
    }
    ++pulled;
    record(id, item.etag(), name, local.value(name).hash);
}

bool Sync::adoptPendingCreate(const QString &id, const DavItem &item)
{
    if (!state.pending().contains(id)) {
        return false;
    }
    const PendingCreate create = state.takePending(id);
    // The name was held for the file; it is free again unless the file keeps it below.
    takenNames.remove(create.file.toLower());
    const auto file = local.constFind(create.file);
    if (file == local.constEnd()) {
        return false;
    }
    // The item at the href this folder sent the file to is the file as sent, as the server
    // stored it. Another item there (another UID) is not ours: both are kept.
    const QByteArray data = readLocal(create.file);
    if (itemUid(item.data()) != itemUid(data) && !sameContent(data, item.data())) {
        resolveConflict(id, create.file, item);
        return true;
    }
    // Recorded with the hash of what was sent, so a change made since goes up next.
    record(id, item.etag(), create.file, create.hash);
    if (file->hash == create.hash) {
        handled.insert(id);
    }
    return true;
}

void Sync::resolveConflict(const QString &id, const QString &name, const DavItem &serverCopy)
{
    handled.insert(id);
    const QUrl url = withCredentials(serverCopy.url().url());
    if (prefer == Prefer::Server) {
        if (writeFile(name, serverCopy.data())) {
            ++pulled;
            removeServerCopy(name, state.entries().value(id).conflictHash);
            record(id, serverCopy.etag(), name, local.value(name).hash);
        }
        return;
    }
    if (prefer == Prefer::Local) {
        removeServerCopy(name, state.entries().value(id).conflictHash);
        if (local.contains(name)) {
            modifyWith(id, name, url, serverCopy.etag(), false);
        } else {
            deleteRemote(id, name, url, serverCopy.etag(), false);
        }
        return;
    }
    if (!local.contains(name)) {
        // Deleted here, changed there: nothing local to keep, so the server's copy comes back.
        ++conflicts;
        warn(QStringLiteral("conflict: %1 was deleted here but changed on the server; restored")
                 .arg(name));
        if (writeFile(name, serverCopy.data())) {
            record(id, serverCopy.etag(), name, local.value(name).hash);
        }
        return;
    }
    keepConflict(id, name, serverCopy);
}

void Sync::keepConflict(const QString &id, const QString &name, const DavItem &serverCopy)
{
    ++conflicts;
    const QString copy = serverCopyName(name);
    warn(QStringLiteral("conflict: %1 changed on both sides; the server's copy is in %2. Keep "
                        "the version you want in %1 and delete %2, then sync again.")
             .arg(name, copy));
    if (!writeFile(copy, serverCopy.data())) {
        return;
    }
    // The last synced etag and hash stay; the server's etag is what the resolution goes
    // against.
    SyncEntry entry = state.entries().value(id);
    entry.file = name;
    entry.conflictEtag = serverCopy.etag();
    entry.conflictHash = contentHash(serverCopy.data());
    state.setEntry(id, entry);
    takenNames.insert(name.toLower());
}

void Sync::modifyWith(const QString &id, const QString &name, const QUrl &url, const QString &etag,
    bool retryOnConflict)
{
    const QByteArray data = readLocal(name);
    if (!isCompleteItem(name, data)) {
        reportIncomplete(name);
        return;
    }
    const DavItem item(DavUrl(url, collection.protocol()), contentTypeOf(name), data, etag);
    bool ok = false;
    auto job = runJob([&item] { return new DavItemModifyJob(item); }, &ok);
    if (ok) {
        ++pushed;
        const QString newId = job->item().url().toDisplayString();
        if (newId != id) {
            state.takeEntry(id);
        }
        // What was sent, which is what the file holds unless it changed since the scan.
        record(newId, job->item().etag(), name, contentHash(data));
        return;
    }
    if (job->hasConflict() && retryOnConflict) {
        resolveConflict(id, name, job->freshItem());
        return;
    }
    // A conflict here means the server changed again meanwhile; the next run tries anew.
    session.failure(*job);
    ++failures;
}

void Sync::deleteRemote(const QString &id, const QString &name, const QUrl &url,
    const QString &etag, bool retryOnConflict)
{
    if (holdDeletions) {
        // The entry stays, so a later run with --allow-mass-delete still deletes the item.
        handled.insert(id);
        return;
    }
    bool ok = false;
    auto job = runJob(
        [&] {
            return new DavItemDeleteJob(
                DavItem(DavUrl(url, collection.protocol()), QString(), QByteArray(), etag));
        },
        &ok);
    if (ok) {
        removeServerCopy(name, state.entries().value(id).conflictHash);
        forget(id);
        handled.insert(id);
        ++deleted;
    } else if (job->hasConflict() && retryOnConflict) {
        // The server changed it since the last run; never delete a version not seen here.
        resolveConflict(id, name, job->freshItem());
    } else {
        session.failure(*job);
        ++failures;
    }
}

void Sync::push(const QMap<QString, DavItem> &listed)
{
    QStringList work;
    for (auto it = state.entries().constBegin(); it != state.entries().constEnd(); ++it) {
        const QString &id = it.key();
        if (handled.contains(id) || !listed.contains(id)) {
            continue;
        }
        const SyncEntry &entry = *it;
        if (links.contains(entry.file)) {
            continue;
        }
        const auto file = local.constFind(entry.file);
        if (!entry.conflictEtag.isEmpty() || file == local.constEnd() || file->hash != entry.hash) {
            work.append(id);
        }
    }
    todo += work.size();
    for (const QString &id : qAsConst(work)) {
        if (halted()) {
            break;
        }
        if (!state.entries().contains(id) || handled.contains(id)) {
            ++done;
            continue;
        }
        const QUrl listedUrl = listed.value(id).url().url();
        const QUrl url = withCredentials(listedUrl.isEmpty() ? QUrl(id) : listedUrl);
        if (!state.entries().value(id).conflictEtag.isEmpty()) {
            settleConflict(id, url);
        } else {
            pushEntry(id, url);
        }
        step(QStringLiteral("uploading"));
        saveState();
    }
}

void Sync::pushEntry(const QString &id, const QUrl &url)
{
    const SyncEntry entry = state.entries().value(id);
    if (!local.contains(entry.file)) {
        deleteRemote(id, entry.file, url, entry.etag, true);
    } else {
        modifyWith(id, entry.file, url, entry.etag, true);
    }
}

void Sync::settleConflict(const QString &id, const QUrl &url)
{
    const SyncEntry entry = state.entries().value(id);
    const QString copy = serverCopyName(entry.file);
    const bool copyKept = QFileInfo::exists(QDir(dir).filePath(copy));
    if (prefer == Prefer::Server) {
        bool ok = false;
        auto fetch = runJob(
            [&] {
                return new DavItemFetchJob(DavItem(
                    DavUrl(url, collection.protocol()), QString(), QByteArray(), QString()));
            },
            &ok);
        if (!ok) {
            session.failure(*fetch);
            ++failures;
            return;
        }
        resolveConflict(id, entry.file, fetch->item());
        return;
    }
    if (copyKept && prefer == Prefer::Nobody) {
        ++conflicts;
        warn(QStringLiteral("conflict: %1 is not resolved yet. Keep the version you want in %1 "
                            "and delete %2, then sync again.")
                 .arg(entry.file, copy));
        return;
    }
    // The user kept the file as it is now (or --prefer local): it goes up against the server's
    // version of the conflict, and only if the server still has that one.
    if (copyKept) {
        // Only as written here: a copy the user edited stays with the user.
        removeServerCopy(entry.file, entry.conflictHash);
    }
    handled.insert(id);
    const auto file = local.constFind(entry.file);
    if (file == local.constEnd()) {
        deleteRemote(id, entry.file, url, entry.conflictEtag, true);
    } else if (file->hash == entry.conflictHash) {
        // The server's copy was taken over as it is: nothing to send.
        record(id, entry.conflictEtag, entry.file, file->hash);
    } else {
        modifyWith(id, entry.file, url, entry.conflictEtag, true);
    }
}

void Sync::pushNewFiles(const QMap<QString, DavItem> &listed)
{
    QSet<QString> recorded;
    for (const SyncEntry &entry : qAsConst(state.entries())) {
        recorded.insert(entry.file);
    }
    const QUrl base = collection.url();
    QVector<QPair<QString, DavUrl>> creates;
    // Resolving a conflict may rewrite files, so walk a snapshot of the names.
    QStringList names = local.keys();
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        if (recorded.contains(name)) {
            continue;
        }
        QUrl target = base;
        target.setPath(
            base.path(QUrl::FullyEncoded) + QString::fromLatin1(QUrl::toPercentEncoding(name)),
            QUrl::TolerantMode);
        const DavUrl url(target, collection.protocol());
        const QString id = url.toDisplayString();
        if (handled.contains(id)) {
            continue;
        }
        if (!local.value(name).complete) {
            reportIncomplete(name);
            continue;
        }
        if (listed.contains(id)) {
            // The server has an item there under a name this folder spells differently.
            ++conflicts;
            warn(QStringLiteral("conflict: %1 exists on the server already").arg(name));
            continue;
        }
        creates.append({name, url});
        // Recorded before the request: if the run ends before the answer, the next one knows
        // the item it finds there as this file.
        state.setPending(id, PendingCreate {name, local.value(name).hash});
    }
    if (creates.isEmpty()) {
        return;
    }
    todo += creates.size();
    saveState();
    for (const auto &create : qAsConst(creates)) {
        if (halted()) {
            break;
        }
        const QString &name = create.first;
        const DavUrl &url = create.second;
        const QString id = url.toDisplayString();
        const QByteArray data = readLocal(name);
        const QString sentHash = contentHash(data);
        bool ok = false;
        auto job = runJob(
            [&] {
                return new DavItemCreateJob(DavItem(url, contentTypeOf(name), data, QString()));
            },
            &ok);
        step(QStringLiteral("creating"));
        if (ok) {
            ++pushed;
            state.takePending(id);
            record(job->item().url().toDisplayString(), job->item().etag(), name, sentHash);
            saveState();
            continue;
        }
        if (!job->hasConflict()) {
            // It may have been stored all the same; the pending record tells the next run.
            session.failure(*job);
            ++failures;
            continue;
        }
        // Something is there already: this file sent by an earlier try, or another item.
        auto fetch = runJob(
            [&] { return new DavItemFetchJob(DavItem(url, QString(), QByteArray(), QString())); },
            &ok);
        if (!ok) {
            session.failure(*fetch);
            ++failures;
            continue;
        }
        // Only the same content counts here: this run's own request may have been sent twice,
        // but an item another client made at this href is theirs.
        state.takePending(id);
        if (sameContent(fetch->item().data(), data)) {
            handled.insert(id);
            record(id, fetch->item().etag(), name, sentHash);
        } else {
            resolveConflict(id, name, fetch->item());
        }
        saveState();
    }
}

void Sync::record(const QString &id, const QString &etag, const QString &name, const QString &hash)
{
    SyncEntry entry;
    entry.etag = etag;
    entry.file = name;
    entry.hash = hash;
    const auto file = local.constFind(name);
    // The metadata goes with the content it was taken with only.
    if (file != local.constEnd() && file->hash == hash && file->stat.isValid()) {
        entry.stat = file->stat;
        const auto old = state.entries().constFind(id);
        if (old != state.entries().constEnd() && old->stat == entry.stat) {
            entry.statTime = old->statTime;
        }
    }
    state.setEntry(id, entry);
    takenNames.insert(name.toLower());
}

void Sync::forget(const QString &id)
{
    const SyncEntry entry = state.takeEntry(id);
    takenNames.remove(entry.file.toLower());
}

bool Sync::writeFile(const QString &name, const QByteArray &data)
{
    if (!isCompleteItem(name, data)) {
        warn(QStringLiteral("the server's copy for %1 is not a complete item; not stored")
                 .arg(name));
        ++failures;
        return false;
    }
    if (QFileInfo(QDir(dir).filePath(name)).isSymLink()) {
        // QSaveFile would write to the link's target, wherever that is.
        warn(QStringLiteral("%1 is a symbolic link; not written through").arg(name));
        ++failures;
        return false;
    }
    QSaveFile file(QDir(dir).filePath(name));
    // QSaveFile::commit() succeeds after a buffered write failed, leaving an empty file.
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.flush()
        || file.error() != QFileDevice::NoError || !file.commit()) {
        warn(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
        file.cancelWriting();
        ++failures;
        // A full disk fails every write after this one too; the next run goes on.
        stopped = true;
        return false;
    }
    if (isItemFileName(name)) {
        struct stat status
        {
        };
        const bool known = ::lstat(QFile::encodeName(file.fileName()).constData(), &status) == 0
            && S_ISREG(status.st_mode) && qint64(status.st_size) == data.size();
        local.insert(
            name, LocalFile {contentHash(data), true, known ? fileStatOf(status) : FileStat()});
    }
    return true;
}

QByteArray Sync::readLocal(const QString &name) const
{
    QFile file(QDir(dir).filePath(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void Sync::reportIncomplete(const QString &name)
{
    // An empty or cut-off file (a full disk, an editor that died) would replace the item.
    warn(QStringLiteral("%1 is not a complete %2; not uploaded")
             .arg(name,
                 name.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive)
                     ? QStringLiteral("vCard (it must end with END:VCARD)")
                     : QStringLiteral("calendar item (it must end with END:VCALENDAR)")));
    ++failures;
}

void Sync::removeServerCopy(const QString &name, const QString &hash)
{
    // Only the copy of a kept conflict as this tool wrote it goes; one the user edited stays.
    if (hash.isEmpty()) {
        return;
    }
    const QString path = QDir(dir).filePath(serverCopyName(name));
    if (QFileInfo(path).isSymLink()) {
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || contentHash(file.readAll()) != hash) {
        return;
    }
    file.close();
    QFile::remove(path);
}

void Sync::saveState()
{
    QString error;
    if (!state.append(dir, &error)) {
        warn(error);
        ++failures;
    }
}

void Sync::compactState()
{
    QString error;
    if (!state.finish(dir, &error)) {
        warn(error);
        ++failures;
    }
}

void Sync::warn(const QString &text)
{
    if (interactive) {
        Output::err(QStringLiteral("\r\033[K"));
    }
    Output::err(QStringLiteral("ossel sync: ") % text % QLatin1Char('\n'));
}

void Sync::step(const QString &what)
{
    ++done;
    progress(what);
}

void Sync::progress(const QString &what)
{
    if (interactive) {
        Output::err(
            QStringLiteral("\r\033[K%1 of %2 items done (%3)").arg(done).arg(todo).arg(what));
    }
}

QUrl Sync::withCredentials(const QUrl &url) const
{
    QUrl result = url;
    const QUrl own = collection.url();
    if (result.host() == own.host() && result.port() == own.port()
        && result.scheme() == own.scheme()) {
        result.setUserName(own.userName());
        result.setPassword(own.password());
    }
    return result;
}

QString Sync::contentTypeOf(const QString &name) const
{
    if (name.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive)) {
        return collection.protocol() == GroupDav ? QStringLiteral("text/x-vcard")
                                                 : QStringLiteral("text/vcard");
    }
    return QStringLiteral("text/calendar");
}

QString Sync::itemContentType(const DavItem &item) const
{
    // Listings name their own kinds ("text/directory" for cards); the payload tells.
    if (collection.protocol() == CardDav || item.data().contains("BEGIN:VCARD")) {
        return QStringLiteral("text/vcard");
    }
    return QStringLiteral("text/calendar");
}

} // namespace

int syncCommand(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] COLLECTION DIR"),
        QStringLiteral(
            "Synchronizes a collection with a folder holding one file per item. Changes on\n"
            "either side are carried to the other: new, changed and deleted files go up, new,\n"
            "changed and deleted items come down. The folder keeps its state in\n"
            ".ossel-sync.json (no credentials), and what the latest runs changed in\n"
            ".ossel-sync.journal; one sync at a time may run in it. A file whose size,\n"
            "times and inode are as last recorded is taken as unchanged without reading it.\n"
            "\n"
            "When an item changed on both sides, nothing is lost: the local file stays, the\n"
            "server's copy is written beside it as NAME.server.EXT, and the exit code is 3.\n"
            "To resolve it, put the version you want into NAME.EXT (keep it, edit it, or copy\n"
            "the server's copy over it), delete NAME.server.EXT and sync again: the file then\n"
            "goes up against the server's version of the conflict; if the server changed once\n"
            "more meanwhile, the conflict is kept anew. Deleting both files deletes the item.\n"
            "--prefer resolves every conflict, new or kept, at once.\n"
            "\n"
            "Where the collection offers sync-collection (RFC 6578), the state keeps its sync\n"
            "token and a run asks only for what changed since; it lists the collection's\n"
            "etags instead when there is no token yet, the server refuses it, or its answer\n"
            "names as many changes as the folder holds items (--no-sync-token: always).\n"
            "A server that answers 429 or 503 (507 to the sync report) with Retry-After is\n"
            "waited for, up to --max-wait in all; past that the run stops, exit code 1,\n"
            "naming the time to try again, and the next run goes on.\n"
            "\n"
            "Exit codes: 0 in sync, 1 failure (the next run goes on where this one stopped),\n"
            "2 usage error, 3 conflicts are left for you."));
    session.parser.addPositionalArgument(
        QStringLiteral("COLLECTION"), QStringLiteral("URL of the collection."));
    session.parser.addPositionalArgument(
        QStringLiteral("DIR"), QStringLiteral("The folder; created when missing."));
    const QCommandLineOption preferOption(QStringLiteral("prefer"),
        QStringLiteral("Resolve conflicts: local overwrites the server, server the file."),
        QStringLiteral("side"));
    const QCommandLineOption batchOption(QStringLiteral("batch-size"),
        QStringLiteral("Items fetched per multiget request (default %1); the state is saved "
                       "after each batch.")
            .arg(defaultBatchSize),
        QStringLiteral("count"), QString::number(defaultBatchSize));
    const QCommandLineOption maxDeleteOption(QStringLiteral("max-delete"),
        QStringLiteral("Deleting more than this percentage of a side's items (of ten or more) "
                       "needs --allow-mass-delete (default %1); deleting all of two or more "
                       "always does.")
            .arg(defaultMaxDeletePercent),
        QStringLiteral("percent"), QString::number(defaultMaxDeletePercent));
    const QCommandLineOption allowMassDeleteOption(QStringLiteral("allow-mass-delete"),
        QStringLiteral("Carry out deletions above the --max-delete threshold."));
    session.addOption(preferOption);
    session.addOption(batchOption);
    session.addOption(maxDeleteOption);
    const QCommandLineOption noSyncTokenOption(QStringLiteral("no-sync-token"),
        QStringLiteral("List the whole collection's etags every time instead of asking only "
                       "for the changes since the last run (sync-collection, RFC 6578)."));
    session.addOption(allowMassDeleteOption);
    session.addOption(noSyncTokenOption);
    if (const int code = session.parse(arguments, 2, 2); code >= 0) {
        return code;
    }
    SyncOptions options;
    Prefer &prefer = options.prefer;
    if (session.parser.isSet(preferOption)) {
        const QString side = session.parser.value(preferOption);
        if (side == QLatin1String("local")) {
            prefer = Prefer::Local;
        } else if (side == QLatin1String("server")) {
            prefer = Prefer::Server;
        } else {
            return session.usage(QStringLiteral("--prefer takes local or server"));
        }
    }
    bool numeric = false;
    options.batchSize = session.parser.value(batchOption).toInt(&numeric);
    if (!numeric || options.batchSize < 1) {
        return session.usage(QStringLiteral("--batch-size takes a positive number"));
    }
    options.maxDeletePercent = session.parser.value(maxDeleteOption).toInt(&numeric);
    if (!numeric || options.maxDeletePercent < 0 || options.maxDeletePercent > 100) {
        return session.usage(QStringLiteral("--max-delete takes a percentage from 0 to 100"));
    }
    options.allowMassDelete = session.parser.isSet(allowMassDeleteOption);
    options.useSyncToken = !session.parser.isSet(noSyncTokenOption);
    QString text = session.positional().at(0);
    if (!text.endsWith(QLatin1Char('/'))) {
        text += QLatin1Char('/');
    }
    DavUrl collection;
    int code = 0;
    if (!session.davUrl(text, &collection, &code)) {
        return code;
    }
    Sync sync(session, collection, session.positional().at(1), options);
    return sync.exec();
}
