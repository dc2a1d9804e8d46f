#include "serverquirks.h"

using namespace Ossel;

namespace Interop {

Quirks quirksOf(const QString &serverName)
{
    Quirks quirks;
    if (serverName == QLatin1String("radicale")) {
        // Radicale 3.1 stores what vobject parsed and serialises it again: property order and
        // line folding change, the content does not.
        quirks.keepsCalendarBytes = false;
        quirks.keepsCardBytes = false;
        // No principal-property-search: the report answers an empty multistatus.
        quirks.searchByDisplayName = Search::FindsNothing;
        quirks.searchByUserAddress = Search::FindsNothing;
        quirks.ownPrivileges = Read | Write | WriteProperties | WriteContent | All;
        quirks.calendarUidConflictStatus = 409;
        quirks.cardUidConflictStatus = 409;
        // A MKCALENDAR over an existing calendar is refused with 409 (naming the right
        // condition); a collection below a missing one with 403.
        quirks.calendarOverExistingStatus = 409;
        quirks.calendarOverExistingCondition = QStringLiteral("DAV:resource-must-be-null");
        quirks.createWithoutParentStatus = 403;
        // A DAV:limit on sync-collection is not read: the answer lists everything.
        quirks.syncLimit = SyncLimit::Ignored;
    } else if (serverName == QLatin1String("xandikos")) {
        // Xandikos leaves authentication to a reverse proxy: any credentials, or none, pass.
        quirks.authenticates = false;
        // Items are parsed and serialised again (property order and folding change).
        quirks.keepsCalendarBytes = false;
        quirks.keepsCardBytes = false;
        // No principal-collection-set on the principal, so a search has nowhere to go.
        quirks.searchByDisplayName = Search::FindsNothing;
        quirks.searchByUserAddress = Search::FindsNothing;
        // --defaults makes its calendar for every component kind.
        quirks.fixtureCalendarKinds = DavCollection::VEvent | DavCollection::VTodo
            | DavCollection::VJournal | DavCollection::VFreeBusy;
        // It lists only the aggregate "all".
        quirks.ownPrivileges = All;
        // A PROPPATCH with a remove instruction fails with 500 (its handler reads the text of
        // the empty element); the property stays.
        quirks.colourRemoval = Quirks::Removal::FailsWith500;
        // A UID in use in a calendar is refused with a 207 holding a 412 and the
        // no-uid-conflict precondition; an address book stores the second card all the same.
        quirks.calendarUidConflictStatus = 412;
        quirks.cardUidConflictStatus = Quirks::storesTwin;
        // A MKCALENDAR over an existing calendar is refused with 403 and the right condition.
        quirks.calendarOverExistingStatus = 403;
        quirks.calendarOverExistingCondition = QStringLiteral("DAV:resource-must-be-null");
        // A new collection gets its display name only: colour, descriptions and the supported
        // components answer 404 (the collection is made, 201, for every component kind).
        quirks.refusedWhenMakingCalendar
            = QStringList {QStringLiteral("CALDAV:calendar-description"),
                QStringLiteral("CALDAV:supported-calendar-component-set"),
                QStringLiteral("{http://apple.com/ns/ical/}calendar-color")};
        quirks.refusedWhenMakingAddressBook
            = QStringList {QStringLiteral("CARDDAV:addressbook-description")};
        // A sync token it does not know fails the report with a bare 500 (RFC 6578 §3.2 asks
        // for the valid-sync-token precondition); a DAV:limit is not applied.
        quirks.unknownSyncToken = UnknownSyncToken::FailsWith500;
        quirks.syncLimit = SyncLimit::Ignored;
    } else if (serverName == QLatin1String("sabredav")) {
        // SabreDAV 1.8: a multiget naming a missing item fails as a whole with 404.
        quirks.missingHref = MissingHref::FailsWholeReport;
        // principal-property-search matches the display name only.
        quirks.searchByUserAddress = Search::FindsNothing;
        // vCards go out as text/x-vcard, the type from before RFC 6350.
        quirks.cardContentType = QStringLiteral("text/x-vcard");
        // Sync tokens came to SabreDAV with its version 2.0: no sync-collection either, and
        // the report is refused with 403 naming DAV:supported-report.
        quirks.hasSyncToken = false;
        quirks.offersSyncCollection = false;
        quirks.missingSyncStatus = 403;
        // No UID check: a second item with a UID in use is stored beside the first.
        quirks.calendarUidConflictStatus = Quirks::storesTwin;
        quirks.cardUidConflictStatus = Quirks::storesTwin;
    } else if (serverName == QLatin1String("davical")) {
        // DAViCal leaves a missing href out of the multiget answer.
        quirks.missingHref = MissingHref::LeavesItOut;
        // Events come back as they were put; cards get a REV line and new folding.
        quirks.keepsCardBytes = false;
        // A sync token it never gave out is answered as a first sync (RFC 6578 §3.2 asks for
        // the valid-sync-token precondition); a DAV:limit is not applied.
        quirks.unknownSyncToken = UnknownSyncToken::ListsEverything;
        quirks.syncLimit = SyncLimit::Ignored;
        // No UID check: a second item with a UID in use is stored beside the first.
        quirks.calendarUidConflictStatus = Quirks::storesTwin;
        quirks.cardUidConflictStatus = Quirks::storesTwin;
        // A collection below a missing one is made all the same (201), the missing one not.
        quirks.createWithoutParentStatus = 201;
    } else if (serverName == QLatin1String("sogo")) {
        // SOGo re-serialises items.
        quirks.keepsCalendarBytes = false;
        quirks.keepsCardBytes = false;
        // SOGo ignores If-None-Match: * (it overwrites, 204) and a stale If-Match on DELETE.
        quirks.refusesCreateOverExisting = false;
        quirks.honoursDeleteIfMatch = false;
        // Its principal-property-search always answers an empty multistatus.
        quirks.searchByDisplayName = Search::FindsNothing;
        quirks.searchByUserAddress = Search::FindsNothing;
        // SOGo lists nothing for a calendar-query that names no component kind.
        quirks.listsEveryKindWithoutComponent = false;
        // Every SOGo calendar has a colour from the start.
        quirks.defaultCalendarColor = QStringLiteral("#AAAAAAFF");
        // Colours must be #RRGGBBAA (400 "Bad color format" otherwise), and come back opaque.
        quirks.takesColourWithoutAlpha = false;
        quirks.keepsColourAlpha = false;
        // Removing the colour is answered 200, and the colour stays.
        quirks.colourRemoval = Quirks::Removal::AnswersOkButKeeps;
        // An extended MKCOL makes the address book with 201 but ignores its body: the display
        // name is the last path segment. A collection below a missing one answers 404.
        quirks.namesNewAddressBook = false;
        quirks.createWithoutParentStatus = 404;
        // The personal calendar takes free-busy information too.
        quirks.fixtureCalendarKinds
            = DavCollection::VEvent | DavCollection::VTodo | DavCollection::VFreeBusy;
        // vCards go out as text/x-vcard; a second card with a UID in use is stored.
        quirks.cardContentType = QStringLiteral("text/x-vcard");
        quirks.cardUidConflictStatus = Quirks::storesTwin;
        // Its sync token is the time of the latest change in seconds, and a sync with it lists
        // that second's changes again; a token it cannot read as such a time counts as 0 and
        // lists everything; a DAV:limit is not applied.
        quirks.syncTokenCountsSeconds = true;
        quirks.unknownSyncToken = UnknownSyncToken::ListsEverything;
        quirks.syncLimit = SyncLimit::Ignored;
    }
    return quirks;
}

} // namespace Interop
