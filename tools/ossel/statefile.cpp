#include "statefile.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QUrl>

#include <algorithm>

#include <time.h>
#include <unistd.h>

const QString SyncState::fileName = QStringLiteral(".ossel-sync.json");

namespace {

// A key as it is meant, pointing into @p json where it holds no escape, as nearly every key.
QByteArray keyText(const QByteArray &json, int start, int end)
{
    if (!QByteArray::fromRawData(json.constData() + start, end - start).contains('\\')) {
        return QByteArray::fromRawData(json.constData() + start, end - start);
    }
    return QJsonDocument::fromJson('[' + json.mid(start - 1, end + 1 - (start - 1)) + ']')
        .array()
        .at(0)
        .toString()
        .toUtf8();
}

// The keys of one open object: a few are compared one by one, many go into a set.
struct ObjectKeys
{
    static constexpr int fewKeys = 16;
    bool isObject = false;
    QVector<QByteArray> few;
    QSet<QByteArray> many;

    void reset(bool object)
    {
        isObject = object;
        few.clear();
        many.clear();
    }
    /** Adds @p key; false when the object has it already. */
    bool add(const QByteArray &key)
    {
        if (many.isEmpty()) {
            if (few.contains(key)) {
                return false;
            }
            few.append(key);
            if (few.size() > fewKeys) {
                for (const QByteArray &known : qAsConst(few)) {
                    many.insert(known);
                }
                few.clear();
            }
            return true;
        }
        const int before = many.size();
        many.insert(key);
        return many.size() != before;
    }
};

// QJsonDocument keeps the last of two equal keys in silence; the state must not lose an item so.
QString duplicateKey(const QByteArray &json)
{
    // By depth, kept for the next object at the same depth.
    QVector<ObjectKeys> levels;
    int depth = 0;
    const char *data = json.constData();
    const int size = json.size();
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        if (c == '{' || c == '[') {
            if (levels.size() <= depth) {
                levels.resize(depth + 1);
            }
            levels[depth].reset(c == '{');
            ++depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        } else if (c == '"') {
            const int start = i + 1;
            for (++i; i < size && data[i] != '"'; ++i) {
                i += data[i] == '\\' ? 1 : 0;
            }
            int next = i + 1;
            while (next < size && QChar::isSpace(uchar(data[next]))) {
                ++next;
            }
            if (next < size && data[next] == ':' && depth > 0 && levels.at(depth - 1).isObject) {
                const QByteArray key = keyText(json, start, qMin(i, size));
                if (!levels[depth - 1].add(key)) {
                    return QString::fromUtf8(key);
                }
            }
        }
    }
    return QString();
}

} // namespace

namespace {

QString statText(const FileStat &stat)
{
    // One string: nanosecond times do not fit a JSON number exactly.
    return QString::number(stat.size) % QLatin1Char(' ') % QString::number(stat.mtimeNs)
        % QLatin1Char(' ') % QString::number(stat.ctimeNs) % QLatin1Char(' ')
        % QString::number(stat.inode);
}

FileStat statOf(const QString &text)
{
    const QVector<QStringRef> parts = text.splitRef(QLatin1Char(' '));
    FileStat stat;
    if (parts.size() != 4) {
        return stat;
    }
    bool ok[4] = {};
    const qint64 size = parts.at(0).toLongLong(&ok[0]);
    stat.mtimeNs = parts.at(1).toLongLong(&ok[1]);
    stat.ctimeNs = parts.at(2).toLongLong(&ok[2]);
    stat.inode = parts.at(3).toULongLong(&ok[3]);
    if (ok[0] && ok[1] && ok[2] && ok[3] && size >= 0) {
        stat.size = size;
    }
    return stat;
}

QJsonObject entryObject(const SyncEntry &entry, bool withStat = false)
{
    QJsonObject object {{QStringLiteral("etag"), entry.etag}, {QStringLiteral("file"), entry.file},
        {QStringLiteral("sha256"), entry.hash}};
    if (!entry.conflictEtag.isEmpty()) {
        object.insert(QStringLiteral("conflictEtag"), entry.conflictEtag);
        object.insert(QStringLiteral("conflictSha256"), entry.conflictHash);
    }
    if (withStat && entry.stat.isValid()) {
        object.insert(QStringLiteral("stat"), statText(entry.stat));
    }
    return object;
}

// Metadata recorded without the second of its record is not trusted.
SyncEntry entryOf(const QJsonObject &object, qint64 statTime)
{
    SyncEntry entry;
    entry.etag = object.value(QStringLiteral("etag")).toString();
    entry.file = object.value(QStringLiteral("file")).toString();
    entry.hash = object.value(QStringLiteral("sha256")).toString();
    entry.conflictEtag = object.value(QStringLiteral("conflictEtag")).toString();
    entry.conflictHash = object.value(QStringLiteral("conflictSha256")).toString();
    const QJsonValue stat = object.value(QStringLiteral("stat"));
    if (stat.isString() && statTime > 0) {
        entry.stat = statOf(stat.toString());
        entry.statTime = entry.stat.isValid() ? statTime : 0;
    }
    return entry;
}

// The second a record is written in, as the filesystem stamps files.
qint64 recordSecond()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    return qint64(now.tv_sec);
}

QJsonObject pendingObject(const PendingCreate &create)
{
    return QJsonObject {
        {QStringLiteral("file"), create.file}, {QStringLiteral("sha256"), create.hash}};
}

// Qt 5.15's parser leaks the value a repeated key replaces, so this is looked for first.
bool parseObject(const QByteArray &bytes, const QString &path, QJsonObject *object, QString *error)
{
    const QString twice = duplicateKey(bytes);
    if (!twice.isEmpty()) {
        *error = QStringLiteral("%1 is damaged: it names %2 twice").arg(path, twice);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("%1 is damaged: %2")
                     .arg(path,
                         parseError.error != QJsonParseError::NoError
                             ? parseError.errorString()
                             : QStringLiteral("not a JSON object"));
        return false;
    }
    *object = document.object();
    return true;
}

bool isLinked(const QString &path, const QString &doing, QString *error)
{
    // A linked state would be read from, and written to, a file outside the folder.
    if (QFileInfo(path).isSymLink()) {
        *error = QStringLiteral("%1 is a symbolic link; refusing to %2 it").arg(path, doing);
        return true;
    }
    return false;
}

} // namespace

const QString SyncState::journalName = QStringLiteral(".ossel-sync.journal");

bool SyncEntry::trusts(const FileStat &now) const
{
    const qint64 nsPerSecond = 1000000000;
    return stat.isValid() && statTime > 0 && stat == now && stat.mtimeNs / nsPerSecond < statTime
        && stat.ctimeNs / nsPerSecond < statTime;
}

void SyncState::setEntry(const QString &id, const SyncEntry &entry)
{
    itemEntries.insert(id, entry);
    changedEntries.insert(id);
    if (entry.stat.isValid() && entry.statTime == 0) {
        freshStats.insert(id);
    } else {
        freshStats.remove(id);
    }
}

void SyncState::setStat(const QString &id, const FileStat &stat)
{
    const auto it = itemEntries.find(id);
    if (it == itemEntries.end() || !stat.isValid()) {
        return;
    }
    it->stat = stat;
    it->statTime = 0;
    freshStats.insert(id);
}

SyncEntry SyncState::takeEntry(const QString &id)
{
    const auto it = itemEntries.find(id);
    if (it == itemEntries.end()) {
        return SyncEntry();
    }
    changedEntries.insert(id);
    freshStats.remove(id);
    const SyncEntry entry = *it;
    itemEntries.erase(it);
    return entry;
}

void SyncState::setPending(const QString &id, const PendingCreate &create)
{
    pendingCreates.insert(id, create);
    changedPending.insert(id);
}

PendingCreate SyncState::takePending(const QString &id)
{
    const auto it = pendingCreates.find(id);
    if (it == pendingCreates.end()) {
        return PendingCreate();
    }
    changedPending.insert(id);
    const PendingCreate create = *it;
    pendingCreates.erase(it);
    return create;
}

bool SyncState::load(const QString &dir, QString *error)
{
    const QString path = QDir(dir).filePath(fileName);
    const QString journalPath = QDir(dir).filePath(journalName);
    if (isLinked(path, QStringLiteral("use"), error)
        || isLinked(journalPath, QStringLiteral("use"), error)) {
        return false;
    }
    QFile file(path);
    if (file.exists()) {
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
            return false;
        }
        QJsonObject root;
        const QByteArray bytes = file.readAll();
        stateBytes = bytes.size();
        if (!parseObject(bytes, path, &root, error)) {
            return false;
        }
        collection = root.value(QStringLiteral("collection")).toString();
        ctag = root.value(QStringLiteral("ctag")).toString();
        syncToken = root.value(QStringLiteral("syncToken")).toString();
        generation = qint64(root.value(QStringLiteral("journalGeneration")).toDouble());
        const qint64 statTime = qint64(root.value(QStringLiteral("statTime")).toDouble());
        const QJsonObject items = root.value(QStringLiteral("items")).toObject();
        for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
            const SyncEntry entry = entryOf(it.value().toObject(), statTime);
            // A hand-edited state must not lead the tool outside the folder either.
            // The keys come sorted, so each goes at the end.
            if (isItemFileName(entry.file)) {
                itemEntries.insert(itemEntries.constEnd(), it.key(), entry);
            }
        }
        const QJsonObject creates = root.value(QStringLiteral("pendingCreates")).toObject();
        for (auto it = creates.constBegin(); it != creates.constEnd(); ++it) {
            const QJsonObject object = it.value().toObject();
            const PendingCreate create {object.value(QStringLiteral("file")).toString(),
                object.value(QStringLiteral("sha256")).toString()};
            if (isItemFileName(create.file)) {
                pendingCreates.insert(it.key(), create);
            }
        }
    }
    recordedCtag = ctag;
    recordedToken = syncToken;
    if (QFileInfo::exists(journalPath) && !replayJournal(journalPath, error)) {
        itemEntries.clear();
        pendingCreates.clear();
        return false;
    }
    // Two items in one file would have each overwrite the other, and one lost at last.
    QHash<QString, QString> owners; // file name -> remote id
    for (auto it = itemEntries.constBegin(); it != itemEntries.constEnd(); ++it) {
        const QString owner = owners.value(it->file);
        if (!owner.isEmpty()) {
            *error = QStringLiteral("%1 is damaged: %2 and %3 both have the file %4")
                         .arg(journalReplayed ? journalPath : path, owner, it.key(), it->file);
            itemEntries.clear();
            pendingCreates.clear();
            return false;
        }
        owners.insert(it->file, it.key());
    }
    changedEntries.clear();
    changedPending.clear();
    freshStats.clear();
    return true;
}

bool SyncState::replayJournal(const QString &path, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    int end = bytes.indexOf('\n');
    if (end < 0) {
        // Not even the first line was written out: nothing was recorded.
        return true;
    }
    QJsonObject header;
    if (!parseObject(bytes.left(end), path, &header, error)) {
        return false;
    }
    if (qint64(header.value(QStringLiteral("journalOf")).toDouble(-1)) != generation) {
        // Left behind by a run that compacted the state after it; the state holds it all.
        return true;
    }
    journalReplayed = true;
    if (collection.isEmpty()) {
        collection = header.value(QStringLiteral("collection")).toString();
    }
    // Set by a line of a run that has not ended: that run stopped early.
    bool unfinished = false;
    for (int start = end + 1; start < bytes.size(); start = end + 1) {
        end = bytes.indexOf('\n', start);
        if (end < 0) {
            // A line cut off by the end of the run that wrote it: its step was not finished.
            journalCut = true;
            break;
        }
        bool ended = false;
        if (!replayLine(bytes.mid(start, end - start), &ended, error)) {
            *error = QStringLiteral("%1 is damaged: %2").arg(path, *error);
            return false;
        }
        unfinished = !ended;
    }
    recordedCtag = ctag;
    recordedToken = syncToken;
    journalUnfinished = unfinished || journalCut;
    if (journalUnfinished) {
        // The change tag stands for a finished run only.
        ctag.clear();
    }
    journalBytes = bytes.size();
    // A journal that ends cleanly is appended to; one that does not is compacted away.
    journalStarted = !journalCut;
    return true;
}

bool SyncState::replayLine(const QByteArray &line, bool *ended, QString *error)
{
    const QString twice = duplicateKey(line);
    if (!twice.isEmpty()) {
        *error = QStringLiteral("it names %1 twice").arg(twice);
        return false;
    }
    const QJsonDocument document = QJsonDocument::fromJson(line);
    if (!document.isObject()) {
        *error = QStringLiteral("a line does not read: %1").arg(QString::fromUtf8(line.left(80)));
        return false;
    }
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("end")).toBool()) {
        // The end of a run: what it recorded stands for the server at its change tag and token.
        ctag = object.value(QStringLiteral("ctag")).toString();
        syncToken = object.value(QStringLiteral("syncToken")).toString();
        *ended = true;
        return true;
    }
    const bool gone = object.value(QStringLiteral("gone")).toBool();
    if (object.contains(QStringLiteral("item"))) {
        const QString id = object.value(QStringLiteral("item")).toString();
        const SyncEntry entry
            = entryOf(object, qint64(object.value(QStringLiteral("statTime")).toDouble()));
        if (gone || !isItemFileName(entry.file)) {
            itemEntries.remove(id);
        } else {
            itemEntries.insert(id, entry);
        }
        return true;
    }
    if (object.contains(QStringLiteral("pending"))) {
        const QString id = object.value(QStringLiteral("pending")).toString();
        const PendingCreate create {object.value(QStringLiteral("file")).toString(),
            object.value(QStringLiteral("sha256")).toString()};
        if (gone || !isItemFileName(create.file)) {
            pendingCreates.remove(id);
        } else {
            pendingCreates.insert(id, create);
        }
        return true;
    }
    *error = QStringLiteral("a line names no item: %1").arg(QString::fromUtf8(line.left(80)));
    return false;
}

bool SyncState::append(const QString &dir, QString *error)
{
    return writeJournal(dir, false, error);
}

bool SyncState::finish(const QString &dir, QString *error)
{
    const bool unchanged = changedEntries.isEmpty() && changedPending.isEmpty()
        && freshStats.isEmpty() && ctag == recordedCtag && syncToken == recordedToken;
    if (unchanged && !journalUnfinished) {
        return true;
    }
    return writeJournal(dir, true, error);
}

bool SyncState::writeJournal(const QString &dir, bool ending, QString *error)
{
    if (!ending && changedEntries.isEmpty() && changedPending.isEmpty()) {
        return true;
    }
    if (journalCut) {
        // The old journal ends in a cut-off line; the state takes it in and a new one starts.
        return compact(dir, error);
    }
    const QString path = QDir(dir).filePath(journalName);
    if (isLinked(path, QStringLiteral("write"), error)) {
        return false;
    }
    QByteArray bytes;
    if (!journalStarted) {
        bytes = QJsonDocument(QJsonObject {{QStringLiteral("journalOf"), double(generation)},
                                  {QStringLiteral("collection"), collection}})
                    .toJson(QJsonDocument::Compact)
            + '\n';
    }
    // The metadata taken in this run is vouched for by the run's end only: a line written in
    // the same second as the file it describes would not be trusted anyway.
    const qint64 statTime = recordSecond();
    QSet<QString> lines = changedEntries;
    if (ending) {
        lines.unite(freshStats);
    }
    for (const QString &id : qAsConst(lines)) {
        const auto it = itemEntries.constFind(id);
        const bool withStat
            = it != itemEntries.constEnd() && it->stat.isValid() && (ending || it->statTime > 0);
        QJsonObject object = it == itemEntries.constEnd()
            ? QJsonObject {{QStringLiteral("gone"), true}}
            : entryObject(*it, withStat);
        object.insert(QStringLiteral("item"), id);
        if (withStat) {
            object.insert(
                QStringLiteral("statTime"), double(it->statTime > 0 ? it->statTime : statTime));
        }
        bytes += QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    }
    for (const QString &id : qAsConst(changedPending)) {
        const auto it = pendingCreates.constFind(id);
        QJsonObject object = it == pendingCreates.constEnd()
            ? QJsonObject {{QStringLiteral("gone"), true}}
            : pendingObject(*it);
        object.insert(QStringLiteral("pending"), id);
        bytes += QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
    }
    if (ending) {
        QJsonObject end {{QStringLiteral("end"), true}, {QStringLiteral("ctag"), ctag}};
        if (!syncToken.isEmpty()) {
            end.insert(QStringLiteral("syncToken"), syncToken);
        }
        bytes += QJsonDocument(end).toJson(QJsonDocument::Compact) + '\n';
        // The journal is replayed by every run, so it is folded into the state once it would
        // grow past a quarter of it; a run that changed little writes a few lines.
        if (journalBytes + bytes.size() > stateBytes / 4) {
            return compact(dir, error);
        }
    }
    QFile file(path);
    const QIODevice::OpenMode mode
        = QIODevice::WriteOnly | (journalStarted ? QIODevice::Append : QIODevice::Truncate);
    if (!file.open(mode)) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        return false;
    }
    const qint64 written = file.size();
    // Synced to the disk, so that what the journal says is done stays done after a crash.
    if (file.write(bytes) != bytes.size() || !file.flush() || ::fdatasync(file.handle()) != 0) {
        *error = QStringLiteral("cannot write %1: %2").arg(path, file.errorString());
        // A line cut off in the middle of the journal would make it unreadable; the changes
        // stay marked, so the next append writes them again.
        file.resize(written);
        return false;
    }
    journalStarted = true;
    journalBytes = written + bytes.size();
    changedEntries.clear();
    changedPending.clear();
    if (ending) {
        for (const QString &id : qAsConst(freshStats)) {
            const auto it = itemEntries.find(id);
            if (it != itemEntries.end()) {
                it->statTime = statTime;
            }
        }
        freshStats.clear();
        recordedCtag = ctag;
        recordedToken = syncToken;
        journalUnfinished = false;
    }
    return true;
}

bool SyncState::compact(const QString &dir, QString *error)
{
    const qint64 statTime = recordSecond();
    const qint64 nsPerSecond = 1000000000;
    QJsonObject items;
    for (auto it = itemEntries.begin(); it != itemEntries.end(); ++it) {
        // Metadata as new as the record that vouched for it is not vouched for by this one,
        // written later: the file is read again next time.
        if (it->statTime > 0
            && (it->stat.mtimeNs / nsPerSecond >= it->statTime
                || it->stat.ctimeNs / nsPerSecond >= it->statTime)) {
            it->stat = FileStat();
            it->statTime = 0;
        }
        items.insert(it.key(), entryObject(*it, true));
    }
    QJsonObject root {{QStringLiteral("collection"), collection}, {QStringLiteral("ctag"), ctag},
        {QStringLiteral("items"), items},
        {QStringLiteral("journalGeneration"), double(generation + 1)},
        {QStringLiteral("statTime"), double(statTime)}};
    if (!syncToken.isEmpty()) {
        root.insert(QStringLiteral("syncToken"), syncToken);
    }
    if (!pendingCreates.isEmpty()) {
        QJsonObject creates;
        for (auto it = pendingCreates.constBegin(); it != pendingCreates.constEnd(); ++it) {
            creates.insert(it.key(), pendingObject(*it));
        }
        root.insert(QStringLiteral("pendingCreates"), creates);
    }
    QSaveFile file(QDir(dir).filePath(fileName));
    if (isLinked(file.fileName(), QStringLiteral("write"), error)) {
        return false;
    }
    // Compact: every run reads it whole.
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Compact);
    // QSaveFile::commit() succeeds after a buffered write failed, leaving an empty file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()
        || file.error() != QFileDevice::NoError || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        file.cancelWriting();
        return false;
    }
    ++generation;
    // From here on the journal is older than the state and would not be replayed; it goes so
    // that it is not read at all.
    const QString journalPath = QDir(dir).filePath(journalName);
    if (!QFileInfo(journalPath).isSymLink()) {
        QFile::remove(journalPath);
    }
    journalStarted = false;
    journalReplayed = false;
    journalCut = false;
    journalUnfinished = false;
    stateBytes = bytes.size();
    journalBytes = 0;
    changedEntries.clear();
    changedPending.clear();
    for (auto it = itemEntries.begin(); it != itemEntries.end(); ++it) {
        if (it->stat.isValid() && it->statTime == 0) {
            it->statTime = statTime;
        }
    }
    freshStats.clear();
    recordedCtag = ctag;
    recordedToken = syncToken;
    return true;
}

QString contentHash(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

namespace {

// Room is left for ".server" (7), a "-N" suffix and the ".XXXXXX" of a temporary file.
constexpr int maxFileNameBytes = 200;

bool hasItemSuffix(const QString &name)
{
    return name.endsWith(QLatin1String(".ics"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive);
}

} // namespace

QString safeFileName(const QString &href, const QString &contentType, const QSet<QString> &taken)
{
    QString path = href;
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    const QString segment = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    QString name = QUrl::fromPercentEncoding(segment.toUtf8());
    for (QChar &c : name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c.category() == QChar::Other_Control
            || c.category() == QChar::Other_Format) {
            c = QLatin1Char('_');
        }
    }
    name.replace(QLatin1String(".."), QLatin1String("_"));
    while (name.startsWith(QLatin1Char('.'))) {
        name.replace(0, 1, QLatin1Char('_'));
    }
    // Copies of the server's version are named like this; an item must not look like one.
    name.replace(QLatin1String(".server."), QLatin1String("_server."), Qt::CaseInsensitive);
    QString stem = name;
    QString extension;
    if (hasItemSuffix(name)) {
        stem.chop(4);
        extension = name.right(4);
    } else {
        extension = contentType.contains(QLatin1String("vcard"), Qt::CaseInsensitive)
            ? QStringLiteral(".vcf")
            : QStringLiteral(".ics");
    }
    if (stem.isEmpty()) {
        stem = QStringLiteral("item");
    }
    // Cut at a code point, in UTF-8 bytes: a lone surrogate has no name on disk, and the
    // server copy's ".server", a "-N" suffix and QSaveFile's temporary suffix must still fit
    // under NAME_MAX.
    const QVector<uint> codePoints = stem.toUcs4();
    int bytes = extension.toUtf8().size();
    QString cut;
    for (const uint codePoint : codePoints) {
        const QString character = QString::fromUcs4(&codePoint, 1);
        bytes += character.toUtf8().size();
        if (bytes > maxFileNameBytes) {
            break;
        }
        cut += character;
    }
    stem = cut;
    if (stem.endsWith(QLatin1String(".server"), Qt::CaseInsensitive)) {
        stem[stem.size() - 7] = QLatin1Char('_');
    }
    name = stem + extension;
    QString candidate = name;
    for (int n = 2; taken.contains(candidate.toLower()); ++n) {
        candidate = stem % QLatin1Char('-') % QString::number(n) % extension;
    }
    return candidate;
}

bool isItemFileName(const QString &name)
{
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/'))
        || name.contains(QLatin1Char('\\')) || !hasItemSuffix(name)) {
        return false;
    }
    const QString stem = name.left(name.size() - 4);
    return !stem.endsWith(QLatin1String(".server"), Qt::CaseInsensitive);
}

bool isCompleteItem(const QString &name, const QByteArray &data)
{
    const QByteArray trimmed = data.trimmed();
    const QByteArray last = trimmed.mid(trimmed.lastIndexOf('\n') + 1).trimmed().toUpper();
    return name.endsWith(QLatin1String(".vcf"), Qt::CaseInsensitive) ? last == "END:VCARD"
                                                                     : last == "END:VCALENDAR";
}

QString serverCopyName(const QString &name)
{
    const int dot = name.lastIndexOf(QLatin1Char('.'));
    return name.left(dot) % QLatin1String(".server") % name.mid(dot);
}

namespace {

// RFC 5545 §3.1 and RFC 6350 §3.2: a line break followed by a blank continues the line.
QList<QByteArray> unfoldedLines(const QByteArray &data)
{
    QList<QByteArray> lines;
    const QList<QByteArray> raw = data.split('\n');
    for (QByteArray line : raw) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        if (!lines.isEmpty() && (line.startsWith(' ') || line.startsWith('\t'))) {
            lines.last().append(line.mid(1));
        } else if (!line.isEmpty()) {
            lines.append(line);
        }
    }
    return lines;
}

} // namespace

QByteArray itemUid(const QByteArray &data)
{
    const QList<QByteArray> lines = unfoldedLines(data);
    for (const QByteArray &line : lines) {
        const int colon = line.indexOf(':');
        if (colon < 0) {
            continue;
        }
        const QByteArray name = line.left(colon).split(';').first().trimmed().toUpper();
        if (name == "UID") {
            return line.mid(colon + 1).trimmed();
        }
    }
    return QByteArray();
}

bool sameContent(const QByteArray &a, const QByteArray &b)
{
    if (a == b) {
        return true;
    }
    QList<QByteArray> left = unfoldedLines(a);
    QList<QByteArray> right = unfoldedLines(b);
    if (left.size() != right.size()) {
        return false;
    }
    std::sort(left.begin(), left.end());
    std::sort(right.begin(), right.end());
    return left == right;
}
