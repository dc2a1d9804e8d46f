#include "sync.h"

#include "davcollectionsfetchjob.h"

#include "output.h"
#include "session.h"
#include "statefile.h"

#include "davitemcreatejob.h"
#include "davitemdeletejob.h"
#include "davitemfetchjob.h"
#include "davitemmodifyjob.h"
#include "davitemsfetchjob.h"
#include "davitemslistjob.h"
#include "etagcache.h"
#include "protocolinfo.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QSaveFile>

#include <unistd.h>

using namespace Ossel;

namespace {

enum class Prefer { Nobody, Local, Server };

struct LocalFile
{
    QByteArray data;
    QString hash;
};

// Multiget requests stay small enough for every server to answer.
constexpr int fetchBatchSize = 100;

class Sync
{
public:
    Sync(Session &session, const DavUrl &collection, const QString &dir, Prefer prefer)
        : session(session)
        , collection(collection)
        , dir(dir)
        , prefer(prefer)
    { }

    int exec();

private:
    bool scanFolder();
    QString currentCtag();
    bool pull(QMap<QString, DavItem> *listed);
    void applyServerCopy(const QString &id, const DavItem &item);
    void push(const QMap<QString, DavItem> &listed);
    void pushNewFiles(const QMap<QString, DavItem> &listed);
    void resolveConflict(const QString &id, const QString &name, const DavItem &serverCopy);
    void modifyWith(const QString &id, const QString &name, const DavItem &serverCopy);
    void deleteRemote(const QString &id, const QString &name, const QUrl &url, const QString &etag);

    void record(const QString &id, const QString &etag, const QString &name);
    bool writeFile(const QString &name, const QByteArray &data);
    void saveState();
    void warn(const QString &text);
    void progress(const QString &text);
    QUrl withCredentials(const QUrl &url) const;
    QString contentTypeOf(const QString &name) const;

    template<typename Job>
    std::unique_ptr<Job> runJob(Job *job, bool *ok)
    {
        ++jobs;
        return run(job, ok);
    }

    Session &session;
    DavUrl collection;
    QString dir;
    Prefer prefer;
    SyncState state;
    QMap<QString, LocalFile> local; // by file name
    QSet<QString> takenNames; // lower case, the names the state holds
    QSet<QString> handled; // remote ids settled by the pull
    int pulled = 0;
    int pushed = 0;
    int deleted = 0;
    int conflicts = 0;
    int jobs = 0;
    int failures = 0;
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
    if (!state.load(dir, &error)) {
        return session.failure(error);
    }
    const QString shown = collection.toDisplayString();
    if (!state.collection.isEmpty() && state.collection != shown) {
        return session.failure(QStringLiteral("%1 is synchronized with another collection, %2")
                                   .arg(dir, state.collection));
    }
    state.collection = shown;
    for (const SyncEntry &entry : qAsConst(state.entries)) {
        takenNames.insert(entry.file.toLower());
    }
    if (!scanFolder()) {
        return ExitFailure;
    }
    // Read before the listing, so a change the listing misses still shows next time.
    const QString ctag = currentCtag();
    QMap<QString, DavItem> listed;
    if (!ctag.isEmpty() && ctag == state.ctag) {
        // Nothing changed on the server since the last run: the state describes it.
        for (auto it = state.entries.constBegin(); it != state.entries.constEnd(); ++it) {
            listed.insert(it.key(),
                DavItem(DavUrl(QUrl(it.key()), collection.protocol()), QString(), QByteArray(),
                    it->etag));
        }
    } else if (!pull(&listed)) {
        saveState();
        return ExitFailure;
    }
    const int pushedBefore = pushed;
    push(listed);
    pushNewFiles(listed);
    // Only a clean run that changed nothing on the server may skip the next listing.
    state.ctag = (failures == 0 && conflicts == 0 && pushed == pushedBefore) ? ctag : QString();
    saveState();
    if (interactive) {
        Output::err(QStringLiteral("\r\033[K"));
    }
    const double seconds = double(timer.elapsed()) / 1000.0;
    if (session.json) {
        Output::json(
            QJsonObject {{QStringLiteral("collection"), shown}, {QStringLiteral("pulled"), pulled},
                {QStringLiteral("pushed"), pushed}, {QStringLiteral("deleted"), deleted},
                {QStringLiteral("conflicts"), conflicts}, {QStringLiteral("failures"), failures},
                {QStringLiteral("requests"), jobs}, {QStringLiteral("seconds"), seconds}});
    } else {
        Output::out(QStringLiteral("pulled %1, pushed %2, deleted %3, conflicts %4, requests %5, "
                                   "time %6 s\n")
                        .arg(pulled)
                        .arg(pushed)
                        .arg(deleted)
                        .arg(conflicts)
                        .arg(jobs)
                        .arg(seconds, 0, 'f', 2));
    }
    if (failures > 0) {
        return ExitFailure;
    }
    return conflicts > 0 ? ExitConflict : ExitSuccess;
}

bool Sync::scanFolder()
{
    const QFileInfoList files = QDir(dir).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo &info : files) {
        if (!isItemFileName(info.fileName())) {
            continue;
        }
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly)) {
            session.failure(
                QStringLiteral("cannot read %1: %2").arg(info.filePath(), file.errorString()));
            return false;
        }
        LocalFile entry;
        entry.data = file.readAll();
        entry.hash = contentHash(entry.data);
        local.insert(info.fileName(), entry);
    }
    return true;
}

QString Sync::currentCtag()
{
    // Dialects without principals would answer for the collection with a listing of it, which
    // costs as much as the listing this is meant to spare.
    if (ProtocolInfo::principalHomeSet(collection.protocol()).isEmpty()) {
        return QString();
    }
    bool ok = false;
    auto fetch = runJob(new DavCollectionsFetchJob(collection), &ok);
    if (!ok) {
        return QString();
    }
    auto withSlash
        = [](QString url) { return url.endsWith(QLatin1Char('/')) ? url : url + QLatin1Char('/'); };
    const QString own = withSlash(collection.toDisplayString());
    const DavCollection::List found = fetch->collections();
    for (const DavCollection &candidate : found) {
        if (withSlash(candidate.url().toDisplayString()) == own) {
            return candidate.CTag();
        }
    }
    return QString();
}

bool Sync::pull(QMap<QString, DavItem> *listed)
{
    progress(QStringLiteral("listing %1").arg(collection.toDisplayString()));
    auto cache = std::make_shared<EtagCache>();
    for (auto it = state.entries.constBegin(); it != state.entries.constEnd(); ++it) {
        if (!it->etag.isEmpty()) {
            cache->setEtag(it.key(), it->etag);
        }
    }
    bool ok = false;
    auto list = runJob(new DavItemsListJob(collection, cache), &ok);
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
    for (auto it = state.entries.constBegin(); it != state.entries.constEnd(); ++it) {
        if (it->etag.isEmpty() && !listed->contains(it.key())) {
            vanished.append(it.key());
        }
    }
    for (const QString &id : qAsConst(vanished)) {
        const SyncEntry entry = state.entries.take(id);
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
    if (!vanished.isEmpty()) {
        saveState();
    }

    const DavItem::List changed = list->changedItems();
    const bool multiget = ProtocolInfo::useMultiget(collection.protocol());
    for (int start = 0; start < changed.size(); start += fetchBatchSize) {
        const DavItem::List batch = changed.mid(start, fetchBatchSize);
        progress(QStringLiteral("fetching %1/%2").arg(start + batch.size()).arg(changed.size()));
        if (multiget) {
            QStringList hrefs;
            for (const DavItem &item : batch) {
                hrefs.append(item.url().url().toString(QUrl::RemoveUserInfo | QUrl::FullyEncoded));
            }
            auto fetch = runJob(new DavItemsFetchJob(collection, hrefs), &ok);
            if (!ok) {
                session.failure(*fetch);
                ++failures;
                continue;
            }
            for (const DavItem &item : batch) {
                const QString id = item.url().toDisplayString();
                DavItem fetched = fetch->item(id);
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
        } else {
            for (const DavItem &item : batch) {
                const QString id = item.url().toDisplayString();
                DavItem request = item;
                request.setUrl(DavUrl(withCredentials(item.url().url()), collection.protocol()));
                auto fetch = runJob(new DavItemFetchJob(request), &ok);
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
            }
        }
        saveState();
    }
    return true;
}

void Sync::applyServerCopy(const QString &id, const DavItem &item)
{
    handled.insert(id);
    const auto entry = state.entries.constFind(id);
    QString name;
    if (entry != state.entries.constEnd()) {
        name = entry->file;
        const auto file = local.constFind(name);
        // Deleted or changed here and changed there.
        if (file == local.constEnd() || (file->hash != entry->hash && file->data != item.data())) {
            resolveConflict(id, name, item);
            return;
        }
    } else {
        name = safeFileName(
            item.url().url().path(QUrl::FullyEncoded), item.contentType(), takenNames);
        const auto file = local.constFind(name);
        // An unrecorded file of that name: an earlier run stopped before recording it, or the
        // user made it; equal content needs no transfer, other content is a conflict.
        if (file != local.constEnd() && file->data != item.data()) {
            resolveConflict(id, name, item);
            return;
        }
    }
    const auto file = local.constFind(name);
    if (file == local.constEnd() || file->data != item.data()) {
        if (!writeFile(name, item.data())) {
            return;
        }
        ++pulled;
    }
    record(id, item.etag(), name);
}

void Sync::resolveConflict(const QString &id, const QString &name, const DavItem &serverCopy)
{
    handled.insert(id);
    if (prefer == Prefer::Server) {
        if (writeFile(name, serverCopy.data())) {
            ++pulled;
            record(id, serverCopy.etag(), name);
        }
        return;
    }
    if (prefer == Prefer::Local) {
        if (local.contains(name)) {
            modifyWith(id, name, serverCopy);
        } else {
            deleteRemote(id, name, serverCopy.url().url(), serverCopy.etag());
        }
        return;
    }
    ++conflicts;
    if (!local.contains(name)) {
        // Deleted here, changed there: nothing local to keep, so the server's copy comes back.
        warn(QStringLiteral("conflict: %1 was deleted here but changed on the server; restored")
                 .arg(name));
        if (writeFile(name, serverCopy.data())) {
            record(id, serverCopy.etag(), name);
        }
        return;
    }
    const QString copy = serverCopyName(name);
    warn(QStringLiteral("conflict: %1 changed on both sides; the server's copy is in %2")
             .arg(name, copy));
    // The state keeps the old etag, so the conflict shows again until it is resolved.
    writeFile(copy, serverCopy.data());
}

void Sync::modifyWith(const QString &id, const QString &name, const DavItem &serverCopy)
{
    const DavItem item(DavUrl(withCredentials(serverCopy.url().url()), collection.protocol()),
        contentTypeOf(name), local.value(name).data, serverCopy.etag());
    bool ok = false;
    auto job = runJob(new DavItemModifyJob(item), &ok);
    if (ok) {
        ++pushed;
        record(job->item().url().toDisplayString(), job->item().etag(), name);
        if (job->item().url().toDisplayString() != id) {
            state.entries.remove(id);
        }
        return;
    }
    // A conflict here means the server changed again meanwhile; the next run tries anew.
    session.failure(*job);
    ++failures;
}

void Sync::deleteRemote(
    const QString &id, const QString &name, const QUrl &url, const QString &etag)
{
    bool ok = false;
    auto job
        = runJob(new DavItemDeleteJob(DavItem(DavUrl(withCredentials(url), collection.protocol()),
                     QString(), QByteArray(), etag)),
            &ok);
    if (ok) {
        state.entries.remove(id);
        takenNames.remove(name.toLower());
        handled.insert(id);
        ++deleted;
    } else if (job->hasConflict() && etag == state.entries.value(id).etag) {
        // The server changed it since the last run; never delete a version not seen here.
        resolveConflict(id, name, job->freshItem());
    } else {
        session.failure(*job);
        ++failures;
    }
}

void Sync::push(const QMap<QString, DavItem> &listed)
{
    const QStringList ids = state.entries.keys();
    for (const QString &id : ids) {
        if (handled.contains(id) || !listed.contains(id) || !state.entries.contains(id)) {
            continue;
        }
        const SyncEntry entry = state.entries.value(id);
        const QUrl url = withCredentials(listed.value(id).url().url());
        const auto file = local.constFind(entry.file);
        bool ok = false;
        if (file == local.constEnd()) {
            progress(QStringLiteral("deleting %1").arg(entry.file));
            deleteRemote(id, entry.file, url, entry.etag);
        } else if (file->hash != entry.hash) {
            progress(QStringLiteral("uploading %1").arg(entry.file));
            const DavItem item(DavUrl(url, collection.protocol()), contentTypeOf(entry.file),
                file->data, entry.etag);
            auto job = runJob(new DavItemModifyJob(item), &ok);
            if (ok) {
                ++pushed;
                record(id, job->item().etag(), entry.file);
            } else if (job->hasConflict()) {
                resolveConflict(id, entry.file, job->freshItem());
            } else {
                session.failure(*job);
                ++failures;
            }
        } else {
            continue;
        }
        saveState();
    }
}

void Sync::pushNewFiles(const QMap<QString, DavItem> &listed)
{
    QSet<QString> recorded;
    for (const SyncEntry &entry : qAsConst(state.entries)) {
        recorded.insert(entry.file);
    }
    QUrl base = collection.url();
    // Resolving a conflict may rewrite files, so walk a snapshot of the names.
    const QStringList names = local.keys();
    for (const QString &name : names) {
        if (recorded.contains(name)) {
            continue;
        }
        const LocalFile file = local.value(name);
        QUrl target = base;
        target.setPath(
            base.path(QUrl::FullyEncoded) + QString::fromLatin1(QUrl::toPercentEncoding(name)),
            QUrl::TolerantMode);
        const DavUrl url(target, collection.protocol());
        const QString id = url.toDisplayString();
        if (handled.contains(id)) {
            continue;
        }
        if (listed.contains(id)) {
            // The server has an item there under a name this folder spells differently.
            ++conflicts;
            warn(QStringLiteral("conflict: %1 exists on the server already").arg(name));
            continue;
        }
        progress(QStringLiteral("creating %1").arg(name));
        bool ok = false;
        auto job = runJob(
            new DavItemCreateJob(DavItem(url, contentTypeOf(name), file.data, QString())), &ok);
        if (ok) {
            ++pushed;
            record(job->item().url().toDisplayString(), job->item().etag(), name);
            saveState();
            continue;
        }
        if (!job->hasConflict()) {
            session.failure(*job);
            ++failures;
            continue;
        }
        // Created meanwhile by someone else: compare with what is there now.
        auto fetch
            = runJob(new DavItemFetchJob(DavItem(url, QString(), QByteArray(), QString())), &ok);
        if (!ok) {
            session.failure(*fetch);
            ++failures;
            continue;
        }
        if (fetch->item().data() == file.data) {
            record(id, fetch->item().etag(), name);
        } else {
            resolveConflict(id, name, fetch->item());
        }
        saveState();
    }
}

void Sync::record(const QString &id, const QString &etag, const QString &name)
{
    SyncEntry entry;
    entry.etag = etag;
    entry.file = name;
    entry.hash = local.value(name).hash;
    state.entries.insert(id, entry);
    takenNames.insert(name.toLower());
}

bool Sync::writeFile(const QString &name, const QByteArray &data)
{
    QSaveFile file(QDir(dir).filePath(name));
    if (!file.open(QIODevice::WriteOnly) || file.write(data) != data.size() || !file.commit()) {
        warn(QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString()));
        ++failures;
        return false;
    }
    if (isItemFileName(name)) {
        local.insert(name, LocalFile {data, contentHash(data)});
    }
    return true;
}

void Sync::saveState()
{
    QString error;
    if (!state.save(dir, &error)) {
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

void Sync::progress(const QString &text)
{
    if (interactive) {
        Output::err(QStringLiteral("\r\033[K") % text);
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

} // namespace

int syncCommand(const QString &name, const QStringList &arguments)
{
    Session session(name, QStringLiteral("[options] COLLECTION DIR"),
        QStringLiteral("Synchronizes a collection with a folder holding one file per item. "
                       "Changes on either side are carried to the other; when both changed, "
                       "the local file stays and the server's copy is written beside it as "
                       "NAME.server.EXT, and the exit code is 3."));
    session.parser.addPositionalArgument(
        QStringLiteral("COLLECTION"), QStringLiteral("URL of the collection."));
    session.parser.addPositionalArgument(
        QStringLiteral("DIR"), QStringLiteral("The folder; created when missing."));
    const QCommandLineOption preferOption(QStringLiteral("prefer"),
        QStringLiteral("Resolve conflicts: local overwrites the server, server the file."),
        QStringLiteral("side"));
    session.addOption(preferOption);
    if (const int code = session.parse(arguments, 2, 2); code >= 0) {
        return code;
    }
    Prefer prefer = Prefer::Nobody;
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
    QString text = session.positional().at(0);
    if (!text.endsWith(QLatin1Char('/'))) {
        text += QLatin1Char('/');
    }
    DavUrl collection;
    int code = 0;
    if (!session.davUrl(text, &collection, &code)) {
        return code;
    }
    Sync sync(session, collection, session.positional().at(1), prefer);
    return sync.exec();
}
