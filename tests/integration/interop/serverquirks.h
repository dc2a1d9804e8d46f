#ifndef OSSEL_TESTS_INTEROP_SERVERQUIRKS_H
#define OSSEL_TESTS_INTEROP_SERVERQUIRKS_H

#include "davcollection.h"

#include <QString>
#include <QStringList>

namespace Interop {

/** How a server answers a calendar-multiget that names one item it does not have. */
enum class MissingHref {
    /** RFC 4791 §7.9: a response with status 404 for that href, the others as usual. */
    AnswersNotFound,
    /** The whole REPORT fails with 404. */
    FailsWholeReport,
    /** The href is left out of the multistatus. */
    LeavesItOut,
};

/** What a principal-property-search for the user finds. */
enum class Search {
    /** RFC 3744 §9.4: the user's principal, with the properties asked for. */
    FindsUser,
    /** Nothing: the server does not implement the report, or gives no principal collections. */
    FindsNothing,
};

/** What a server does with a sync-collection REPORT naming a token it does not know. */
enum class UnknownSyncToken {
    /** RFC 6578 §3.2: it fails the report, naming the valid-sync-token precondition. */
    Refused,
    /** It fails the report with 500, no precondition named. */
    FailsWith500,
    /** It answers as to a first sync: every member listed, none removed. */
    ListsEverything,
};

/** What a server does with a DAV:limit on a sync-collection REPORT (RFC 6578 §3.7). */
enum class SyncLimit {
    /** Its answers hold what the limit allows and say so by the collection's 507. */
    Truncates,
    /** It lists everything anyway, as RFC 6578 §3.7 allows. */
    Ignored,
    /** It fails the report. */
    Fails,
};

/**
 * What one server does where it departs from the RFCs, or where the RFCs leave it the choice.
 * A default-constructed value is a server held to the RFCs; each known server's entry in
 * quirksOf() says what differs and why.
 */
struct Quirks
{
    /** Asks for credentials and refuses wrong ones (RFC 7235). */
    bool authenticates = true;
    /**
     * A GET gives back the bytes of an event or a card that were PUT; false for servers that
     * re-serialise them, whose copies are compared line by line, unfolded, in any order.
     */
    bool keepsCalendarBytes = true;
    bool keepsCardBytes = true;
    /** A calendar-color of the form #RRGGBB is taken (the Apple extension allows it). */
    bool takesColourWithoutAlpha = true;
    /** The alpha of a #RRGGBBAA calendar-color is kept. */
    bool keepsColourAlpha = true;
    /** RFC 7232 §3.2: a PUT with If-None-Match: * over an existing item fails with 412. */
    bool refusesCreateOverExisting = true;
    /** RFC 7232 §3.1: a DELETE with an If-Match that no longer holds fails with 412. */
    bool honoursDeleteIfMatch = true;
    /** RFC 6350 §10.1: the media type a GET of a vCard answers with. */
    QString cardContentType = QStringLiteral("text/vcard");
    /** What a PROPPATCH that removes calendar-color does (RFC 4918 §9.2: it goes). */
    enum class Removal { Removes, FailsWith500, AnswersOkButKeeps };
    Removal colourRemoval = Removal::Removes;
    /**
     * RFC 4791 §5.3.2.1 and RFC 6352 §6.3.2.1 (no-uid-conflict): the HTTP status that refuses
     * a second item with a UID already used in the calendar, or the address book; 0 when any
     * 4xx will do, storesTwin when the server stores the second item all the same.
     */
    int calendarUidConflictStatus = 0;
    int cardUidConflictStatus = 0;
    static constexpr int storesTwin = -1;
    MissingHref missingHref = MissingHref::AnswersNotFound;
    Search searchByDisplayName = Search::FindsUser;
    Search searchByUserAddress = Search::FindsUser;
    /** Content kinds of the fixture's calendar (made for VEVENT and VTODO, unless noted). */
    Ossel::DavCollection::ContentTypes fixtureCalendarKinds
        = Ossel::DavCollection::VEvent | Ossel::DavCollection::VTodo;
    /**
     * The privileges the user has on their own collections, as the server lists them; 0 when
     * not recorded, and then only reading and writing are required.
     */
    Ossel::Privileges ownPrivileges;
    /** RFC 6578 §4: a collection tells its sync token, which changes with its content. */
    bool hasSyncToken = true;
    /** RFC 6578 §3: its collections offer the sync-collection report in supported-report-set. */
    bool offersSyncCollection = true;
    /** The HTTP status a sync-collection REPORT fails with where it is not offered. */
    int missingSyncStatus = 403;
    UnknownSyncToken unknownSyncToken = UnknownSyncToken::Refused;
    /**
     * The sync token counts whole seconds (the time of the latest change), so that changes
     * within the second of a sync leave it as it was, and a sync with it lists that second's
     * changes again.
     */
    bool syncTokenCountsSeconds = false;
    SyncLimit syncLimit = SyncLimit::Truncates;
    /**
     * RFC 4791 §9.7.1: a calendar-query whose filter names VCALENDAR alone lists every item;
     * false for servers that list nothing for it (the listing then asks again by kind).
     */
    bool listsEveryKindWithoutComponent = true;
    /** The colour a calendar has before anyone sets one, as the server writes it; empty: none. */
    QString defaultCalendarColor;
    /**
     * What making a calendar, or an address book, where a collection exists answers (RFC 4918
     * §9.3.1 and RFC 4791 §5.3.1.1: 405), and the condition it names; empty when it names none.
     */
    int calendarOverExistingStatus = 405;
    QString calendarOverExistingCondition;
    int addressBookOverExistingStatus = 405;
    QString addressBookOverExistingCondition;
    /**
     * What making a collection below a missing one answers (RFC 4918 §9.3.1: 409); 201 when
     * the server makes it all the same (the missing one stays missing).
     */
    int createWithoutParentStatus = 409;
    /**
     * The properties a MKCALENDAR, or an extended MKCOL, makes the collection without (it is
     * made all the same), in any order, as DavCollectionCreateJob::failedProperties() names them.
     */
    QStringList refusedWhenMakingCalendar;
    /** An extended MKCOL gives the new address book the display name it sets. */
    bool namesNewAddressBook = true;
    QStringList refusedWhenMakingAddressBook;
};

/** The entry of the server named by SERVER_NAME; the RFC defaults for an unknown name. */
Quirks quirksOf(const QString &serverName);

} // namespace Interop

#endif
