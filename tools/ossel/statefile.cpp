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

const QString SyncState::fileName = QStringLiteral(".ossel-sync.json");

namespace {

// QJsonDocument keeps the last of two equal keys in silence; the state must not lose an item so.
QString duplicateKey(const QByteArray &json)
{
    QVector<QSet<QString>> objects;
    QVector<bool> isObject;
    for (int i = 0; i < json.size(); ++i) {
        const char c = json.at(i);
        if (c == '{' || c == '[') {
            isObject.append(c == '{');
            objects.append(QSet<QString>());
        } else if ((c == '}' || c == ']') && !isObject.isEmpty()) {
            isObject.removeLast();
            objects.removeLast();
        } else if (c == '"') {
            const int start = i;
            for (++i; i < json.size() && json.at(i) != '"'; ++i) {
                i += json.at(i) == '\\' ? 1 : 0;
            }
            int next = i + 1;
            while (next < json.size() && QChar::isSpace(uchar(json.at(next)))) {
                ++next;
            }
            if (next < json.size() && json.at(next) == ':' && !isObject.isEmpty()
                && isObject.last()) {
                const QString key
                    = QJsonDocument::fromJson('[' + json.mid(start, i + 1 - start) + ']')
                          .array()
                          .at(0)
                          .toString();
                if (objects.last().contains(key)) {
                    return key;
                }
                objects.last().insert(key);
            }
        }
    }
    return QString();
}

} // namespace

bool SyncState::load(const QString &dir, QString *error)
{
    QFile file(QDir(dir).filePath(fileName));
    // A linked state would be read from, and written to, a file outside the folder.
    if (QFileInfo(file.fileName()).isSymLink()) {
        *error = QStringLiteral("%1 is a symbolic link; refusing to use it").arg(file.fileName());
        return false;
    }
    if (!file.exists()) {
        return true;
    }
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return false;
    }
    const QByteArray bytes = file.readAll();
    // Looked for first: Qt 5.15's parser leaks the value a repeated key replaces.
    const QString twice = duplicateKey(bytes);
    if (!twice.isEmpty()) {
        *error = QStringLiteral("%1 is damaged: it names %2 twice").arg(file.fileName(), twice);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject()) {
        *error = QStringLiteral("%1 is damaged: %2").arg(file.fileName(), parseError.errorString());
        return false;
    }
    QMap<QString, QString> owners; // file name -> remote id
    const QJsonObject root = document.object();
    collection = root.value(QStringLiteral("collection")).toString();
    ctag = root.value(QStringLiteral("ctag")).toString();
    const QJsonObject items = root.value(QStringLiteral("items")).toObject();
    for (auto it = items.constBegin(); it != items.constEnd(); ++it) {
        const QJsonObject object = it.value().toObject();
        SyncEntry entry;
        entry.etag = object.value(QStringLiteral("etag")).toString();
        entry.file = object.value(QStringLiteral("file")).toString();
        entry.hash = object.value(QStringLiteral("sha256")).toString();
        entry.conflictEtag = object.value(QStringLiteral("conflictEtag")).toString();
        entry.conflictHash = object.value(QStringLiteral("conflictSha256")).toString();
        // A hand-edited state must not lead the tool outside the folder either.
        if (entry.file.isEmpty() || !isItemFileName(entry.file)) {
            continue;
        }
        // Two items in one file would have each overwrite the other, and one lost at last.
        const QString owner = owners.value(entry.file);
        if (!owner.isEmpty()) {
            *error = QStringLiteral("%1 is damaged: %2 and %3 both have the file %4")
                         .arg(file.fileName(), owner, it.key(), entry.file);
            entries.clear();
            return false;
        }
        owners.insert(entry.file, it.key());
        entries.insert(it.key(), entry);
    }
    const QJsonObject creates = root.value(QStringLiteral("pendingCreates")).toObject();
    for (auto it = creates.constBegin(); it != creates.constEnd(); ++it) {
        const QJsonObject object = it.value().toObject();
        const PendingCreate create {object.value(QStringLiteral("file")).toString(),
            object.value(QStringLiteral("sha256")).toString()};
        if (isItemFileName(create.file)) {
            pending.insert(it.key(), create);
        }
    }
    return true;
}

bool SyncState::save(const QString &dir, QString *error) const
{
    QJsonObject items;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        QJsonObject object {{QStringLiteral("etag"), it->etag}, {QStringLiteral("file"), it->file},
            {QStringLiteral("sha256"), it->hash}};
        if (!it->conflictEtag.isEmpty()) {
            object.insert(QStringLiteral("conflictEtag"), it->conflictEtag);
            object.insert(QStringLiteral("conflictSha256"), it->conflictHash);
        }
        items.insert(it.key(), object);
    }
    QJsonObject root {{QStringLiteral("collection"), collection}, {QStringLiteral("ctag"), ctag},
        {QStringLiteral("items"), items}};
    if (!pending.isEmpty()) {
        QJsonObject creates;
        for (auto it = pending.constBegin(); it != pending.constEnd(); ++it) {
            creates.insert(it.key(),
                QJsonObject {
                    {QStringLiteral("file"), it->file}, {QStringLiteral("sha256"), it->hash}});
        }
        root.insert(QStringLiteral("pendingCreates"), creates);
    }
    QSaveFile file(QDir(dir).filePath(fileName));
    if (QFileInfo(file.fileName()).isSymLink()) {
        *error = QStringLiteral("%1 is a symbolic link; refusing to write it").arg(file.fileName());
        return false;
    }
    const QByteArray bytes = QJsonDocument(root).toJson(QJsonDocument::Indented);
    // QSaveFile::commit() succeeds after a buffered write failed, leaving an empty file.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.flush()
        || file.error() != QFileDevice::NoError || !file.commit()) {
        *error = QStringLiteral("cannot write %1: %2").arg(file.fileName(), file.errorString());
        file.cancelWriting();
        return false;
    }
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
