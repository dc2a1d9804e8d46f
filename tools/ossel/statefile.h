#ifndef OSSEL_TOOL_STATEFILE_H
#define OSSEL_TOOL_STATEFILE_H

#include <QByteArray>
#include <QMap>
#include <QSet>
#include <QString>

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
 */
struct SyncState
{
    static const QString fileName;

    QString collection;
    QString ctag;
    QMap<QString, SyncEntry> entries; // by remote id
    QMap<QString, PendingCreate> pending; // by the remote id the file was sent to

    /** Reads the state file of @p dir; a missing file gives an empty state. */
    bool load(const QString &dir, QString *error);
    /** Replaces the state file of @p dir atomically. */
    bool save(const QString &dir, QString *error) const;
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
