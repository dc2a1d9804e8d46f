#ifndef OSSEL_TOOL_STATEFILE_H
#define OSSEL_TOOL_STATEFILE_H

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>

/** What a file's metadata said when its content was last hashed. */
struct FileStat
{
    qint64 size = -1; // -1: not known
    qint64 mtimeNs = 0;
    qint64 ctimeNs = 0;
    quint64 inode = 0;

    bool isValid() const { return size >= 0; }
    bool operator==(const FileStat &other) const
    {
        return size == other.size && mtimeNs == other.mtimeNs && ctimeNs == other.ctimeNs
            && inode == other.inode;
    }
    bool operator!=(const FileStat &other) const { return !(*this == other); }
};

/** What one item looked like when it was last synchronized. */
struct SyncEntry
{
    QString etag; // empty: unknown, the next run fetches the item again
    QString file; // the name in the folder, never a path
    QString hash; // SHA-256 of the content, hex
    // Set while a conflict is kept: the server's etag and the hash of its copy at that time,
    // which the user's resolution is pushed against.
    QString conflictEtag;
    QString conflictHash;
    // The file's metadata with that hash, and the second of the record that vouches for it;
    // 0 while it was taken by this run and is not recorded yet.
    FileStat stat;
    qint64 statTime = 0;

    /**
     * Whether a file with the metadata @p now holds the content hashed, without reading it:
     * the metadata is as recorded, and it was older than its record. A file written in the
     * second its record was written may have changed again within that second, its time
     * unchanged, so it is read.
     */
    bool trusts(const FileStat &now) const;

    /** The etag the server had when this folder last saw the item. */
    QString seenEtag() const { return conflictEtag.isEmpty() ? etag : conflictEtag; }
};

/** A file whose creation on the server was sent but not yet confirmed. */
struct PendingCreate
{
    QString file;
    QString hash; // of the content that was sent
};

/**
 * The folder's record of the last synchronization, kept in the folder itself. It holds URLs
 * without user info and never a credential.
 *
 * A run records its progress in a journal beside the state file, one line per changed item,
 * and ends it with a line of its own; the whole state is written again only once the journal
 * has grown past a quarter of it. Saving costs what changed, not the whole folder, and a run
 * that dies goes on from its journal next time.
 */
class SyncState
{
public:
    static const QString fileName;
    static const QString journalName;

    QString collection;
    QString ctag;
    // The sync-collection token the state stands for; a run that stops early keeps the one it
    // began with, which is older than every change its journal holds.
    QString syncToken;

    const QMap<QString, SyncEntry> &entries() const { return itemEntries; } // by remote id
    /** By the remote id the file was sent to. */
    const QMap<QString, PendingCreate> &pending() const { return pendingCreates; }

    void setEntry(const QString &id, const SyncEntry &entry);
    SyncEntry takeEntry(const QString &id);
    /** Records the metadata of the file of @p id, hashed again by this run and unchanged. */
    void setStat(const QString &id, const FileStat &stat);
    void setPending(const QString &id, const PendingCreate &create);
    PendingCreate takePending(const QString &id);

    /**
     * Reads the state file of @p dir and replays its journal; a missing file gives an empty
     * state. A journal whose last run did not end means that run stopped early, so the change
     * tag is dropped.
     */
    bool load(const QString &dir, QString *error);
    /** Appends what changed since the last append or compaction to the journal of @p dir. */
    bool append(const QString &dir, QString *error);
    /**
     * Ends a run: appends what changed, the metadata taken and the change tag and token to the
     * journal, or replaces the state file when the journal has grown past a quarter of it.
     * Writes nothing when nothing changed.
     */
    bool finish(const QString &dir, QString *error);
    /** Replaces the state file of @p dir atomically, then removes the journal. */
    bool compact(const QString &dir, QString *error);

private:
    bool replayJournal(const QString &path, QString *error);
    bool replayLine(const QByteArray &line, bool *ended, QString *error);
    bool writeJournal(const QString &dir, bool ending, QString *error);

    QMap<QString, SyncEntry> itemEntries;
    QMap<QString, PendingCreate> pendingCreates;
    // The keys changed since the journal was last written.
    QSet<QString> changedEntries;
    QSet<QString> changedPending;
    // The entries whose metadata was taken by this run and is not recorded yet.
    QSet<QString> freshStats;
    // The change tag and token as the files on disk hold them.
    QString recordedCtag;
    QString recordedToken;
    // The sizes of the state file and the journal, which tell when to compact.
    qint64 stateBytes = 0;
    qint64 journalBytes = 0;
    // Each compaction counts up, and a journal names the count it continues: one left behind
    // by a run that died after compacting is older than the state and is not replayed.
    qint64 generation = 0;
    // Set once this run's journal is started; a replayed journal is compacted away first.
    bool journalStarted = false;
    bool journalReplayed = false;
    // Set when the journal ends in a line cut off: it is not appended to, but compacted away.
    bool journalCut = false;
    // Set when the journal's last run did not end; the next run's end closes it.
    bool journalUnfinished = false;
};

QString contentHash(const QByteArray &data);

/**
 * A file name for an item from the last segment of its href, safe to create inside the folder:
 * no separators, no "..", no leading dot, no control characters, never empty, and with an
 * extension the folder scan recognizes. @p taken names are avoided with a "-2", "-3" suffix.
 */
QString safeFileName(const QString &href, const QString &contentType, const QSet<QString> &taken);

/** Whether the folder scan treats @p name as an item file (not state, temporary or copy). */
bool isItemFileName(const QString &name);

/**
 * Whether @p data is a whole item of the kind @p name holds: not empty, and ending with
 * END:VCALENDAR (.ics) or END:VCARD (.vcf) before any trailing blank lines.
 */
bool isCompleteItem(const QString &name, const QByteArray &data);

/** "event.ics" -> "event.server.ics": where the server's copy goes on a conflict. */
QString serverCopyName(const QString &name);

/** The UID of an iCalendar object or vCard; empty when it has none. */
QByteArray itemUid(const QByteArray &data);

/**
 * Whether two payloads hold the same content lines in any order, as servers that re-serialise
 * what they store give it back (Radicale moves DTSTAMP, for one).
 */
bool sameContent(const QByteArray &a, const QByteArray &b);

#endif
