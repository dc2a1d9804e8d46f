/*
 * Declares one Qt Test class whose private slots are the interop cases, with the inline helpers
 * they share for names, URLs, payloads and colours. A slot ending in _data fills a table, and the
 * slot of the same name without the ending runs once per row. The cases take addresses and account
 * from env and what to expect of the running server from quirks, so they branch on behaviour and
 * not on a server's name. Collections that a case creates are noted in scratch, so that they can
 * be deleted when the row ends.
 */
#ifndef OSSEL_TESTS_INTEROP_TST_INTEROP_H
#define OSSEL_TESTS_INTEROP_TST_INTEROP_H

// The jobs, through the real transport, against a real DAV server started by
// tests/integration/run_interop.sh. The same cases run against every server; where a server
// departs from the RFCs, its entry in serverquirks.cpp says what it does instead. The cases
// live in tst_interop.cpp (discovery, listing, fetching), tst_interop_collection.cpp (one
// collection's own properties), tst_interop_sync.cpp (the sync-collection report),
// tst_interop_changes.cpp (writing, collections, principals, GroupDAV, authentication) and
// tst_interop_create.cpp (new collections).
#include "davcollection.h"
#include "davitem.h"
#include "davurl.h"
#include "interopsupport.h"
#include "serverenv.h"
#include "serverquirks.h"

#include <QColor>
#include <QObject>
#include <QTest>
#include <QUuid>
#include <QVector>

#include <algorithm>

namespace Interop {

using namespace Ossel;

inline const QString eventMime = QStringLiteral("application/x-vnd.vessa.calendar.event");
inline const QString todoMime = QStringLiteral("application/x-vnd.vessa.calendar.todo");
inline const QString journalMime = QStringLiteral("application/x-vnd.vessa.calendar.journal");
inline const QString cardListMime = QStringLiteral("text/directory");
// XML namespaces are compared as plain strings, so the trailing slash here and the colon in "DAV:"
// are part of the names.
inline const QString appleIcalNs = QStringLiteral("http://apple.com/ns/ical/");
inline const QString davNs = QStringLiteral("DAV:");

// Where a discovery begins; startUrl() turns the value into a URL for a protocol.
enum class Start { Root, Principal, Collection };
// What writes() does to an item it has just created. "Stale" means the etag of the first version,
// used after a second version has been stored.
enum class WriteCase {
    ModifyWithCurrentEtag,
    ModifyWithStaleEtag,
    DeleteWithCurrentEtag,
    DeleteWithStaleEtag,
    CreateOverExisting,
    CreateWithUidInUse,
    DeleteVanished,
};
enum class Unauthorised { HomeSets, Collections, ItemsList, Multiget, ItemFetch };

// The random part is the first eight hex digits of a UUID, as in ossel-write-1f0c9a7e, so
// leftovers of an earlier run don't collide with a new one. Both arguments go into a single arg()
// call, so a percent sign in purpose isn't taken for a placeholder.
inline QString uniqueName(const QString &purpose)
{
    return QStringLiteral("ossel-%1-%2")
        .arg(purpose, QUuid::createUuid().toString(QUuid::WithoutBraces).left(8));
}

// The name is appended to the path as it is, so the collection's path must end in a slash: "/cal/"
// and "a.ics" give "/cal/a.ics", while "/cal" would give "/cala.ics".
inline QUrl childOf(const QUrl &collection, const QString &name)
{
    QUrl url = collection;
    url.setPath(collection.path() + name);
    return url;
}

// toDisplayString() alone leaves out the password but keeps the user name. Without either, the
// text can be compared with the display string of a collection found by discovery.
inline QString shown(const QUrl &url)
{
    return url.adjusted(QUrl::RemoveUserInfo).toDisplayString();
}

// An href as a server writes it, against the URL the request went to.
inline QUrl resolved(const QUrl &base, const QString &href)
{
    if (href.startsWith(QLatin1Char('/'))) {
        QUrl url = base;
        url.setPath(href);
        return url;
    }
    return QUrl(href);
}

// Sorted because a server may list items in any order. Duplicates stay in, so an item listed twice
// makes a comparison fail.
inline QStringList remoteIdsOf(const DavItem::List &items)
{
    QStringList ids;
    for (const DavItem &item : items) {
        ids.append(item.url().toDisplayString());
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Takes its list by value, so the caller's copy keeps its order. Use it on the expected side of a
// comparison with remoteIdsOf().
inline QStringList sorted(QStringList list)
{
    std::sort(list.begin(), list.end());
    return list;
}

// Only CardDav means cards here; GroupDav falls in with the calendars, as it does in suffix() and
// versionOf().
inline QString payloadType(Protocol protocol)
{
    return protocol == CardDav ? QStringLiteral("text/vcard") : QStringLiteral("text/calendar");
}

inline QString suffix(Protocol protocol)
{
    return protocol == CardDav ? QStringLiteral(".vcf") : QStringLiteral(".ics");
}

// A first or changed version of an item of the protocol's kind, with the given UID.
inline QByteArray versionOf(Protocol protocol, const QString &uid, const QString &text)
{
    return protocol == CardDav ? cardPayload(uid, text, {"NOTE:" + text.toUtf8()})
                               : eventPayload(uid, text, QStringLiteral("11"));
}

// A calendar-color as the Apple extension writes it (#RRGGBB or #RRGGBBAA); invalid if empty.
inline QColor calendarColor(const QString &text)
{
    // QColor reads a nine-character name as #AARRGGBB, with the alpha first, so the last two
    // digits are split off and set by hand: "#FF8000CC" becomes #FF8000 with alpha 0xCC, that is
    // 204. A seven-character name gets alpha 255.
    if (text.size() == 9) {
        QColor color(text.left(7));
        color.setAlpha(text.midRef(7, 2).toInt(nullptr, 16));
        return color;
    }
    return text.isEmpty() ? QColor() : QColor(text);
}

// Read together with WriteContent is enough, because a server may report that narrower privilege
// without Write.
inline bool canReadAndWrite(Privileges privileges)
{
    return privileges.testFlag(All)
        || (privileges.testFlag(Read)
            && (privileges.testFlag(Write) || privileges.testFlag(WriteContent)));
}

inline QString collectionsText(const DavCollection::List &collections)
{
    QStringList lines;
    for (const DavCollection &collection : collections) {
        lines.append(collection.url().toDisplayString());
    }
    return lines.join(QStringLiteral(", "));
}

} // namespace Interop

// Qt needs these declarations at global scope and before the types are used as test table columns,
// which is why the namespace is closed above and opened again below.
Q_DECLARE_METATYPE(Interop::Start)
Q_DECLARE_METATYPE(Interop::WriteCase)
Q_DECLARE_METATYPE(Interop::Unauthorised)
Q_DECLARE_METATYPE(Interop::Search)

namespace Interop {

// Qt Test finds the private slots through the meta-object and runs them in the order of
// declaration. The methods in the plain private section aren't slots and so don't run as tests.
class TestInterop : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Runs once, before the first case; if it fails, Qt Test runs none of the cases.
    void initTestCase();
    // Runs after each row, including one that failed or was skipped, so a case needn't delete its
    // scratch collections on every early return.
    void cleanup();

    void homeSets_data();
    void homeSets();
    void discovery_data();
    void discovery();

    void listingTracksChanges_data();
    void listingTracksChanges();
    void mimeFilter_data();
    void mimeFilter();
    void timeRange_data();
    void timeRange();
    void missingCollection_data();
    void missingCollection();

    void collectionFetch_data();
    void collectionFetch();
    void collectionFetchFollowsChanges_data();
    void collectionFetchFollowsChanges();
    void collectionFetchFailures_data();
    void collectionFetchFailures();

    void syncCollection_data();
    void syncCollection();
    void syncUnknownToken_data();
    void syncUnknownToken();
    void syncWithLimit_data();
    void syncWithLimit();

    void payloads_data();
    void payloads();
    void multiget_data();
    void multiget();

    void writes_data();
    void writes();

    void collectionModify_data();
    void collectionModify();
    void collectionDelete_data();
    void collectionDelete();
    void collectionCreate_data();
    void collectionCreate();
    void collectionCreateRefused_data();
    void collectionCreateRefused();

    void principalSearch_data();
    void principalSearch();

    void groupDav();

    void wrongPassword_data();
    void wrongPassword();

private:
    DavUrl dav(const QUrl &url, Protocol protocol) const;
    DavUrl withPassword(const QUrl &url, Protocol protocol, const QString &password) const;
    QUrl homeOf(Protocol protocol) const;
    QUrl collectionOf(Protocol protocol) const;
    QUrl startUrl(Start start, Protocol protocol) const;

    void addProtocolRows();
    // QVERIFY and QCOMPARE return from the function they stand in, without a value. Helpers that
    // use them must return void, which is why results come back through pointers; the callers wrap
    // the calls in CHECKED.
    void makeScratchCollection(Protocol protocol, const QString &purpose, QUrl *collection);
    void create(const QUrl &collection, Protocol protocol, const QString &name,
        const QByteArray &payload, DavItem *created);
    void fetch(const DavItem &item, DavItem *fetched);
    void expectContent(Protocol protocol, const QByteArray &actual, const QByteArray &expected);
    void discover(const QUrl &url, Protocol protocol, DavCollection::List *collections);
    void list(const QUrl &collection, Protocol protocol, const QStringList &mimeTypes,
        const QString &start, const QString &end, DavItem::List *items, bool oneQuery = false);

    ServerEnv env;
    Quirks quirks;
    QString serverName;
    // Collections the running case made; cleanup() deletes them.
    QVector<QUrl> scratch;
};

} // namespace Interop

#endif
