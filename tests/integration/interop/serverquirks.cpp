#include "serverquirks.h"

using namespace Ossel;

namespace Interop {

Quirks quirksOf(const QString &serverName)
{
    Quirks quirks;
    if (serverName == QLatin1String("radicale")) {
        // Radicale 3.1 stores what vobject parsed and serialises it again: property order and
        // line folding change, the content does not.
        quirks.keepsPayloadBytes = false;
        // No principal-property-search: the report answers an empty multistatus.
        quirks.searchByDisplayName = Search::FindsNothing;
        quirks.searchByUserAddress = Search::FindsNothing;
        quirks.ownPrivileges = Read | Write | WriteProperties | WriteContent | All;
    } else if (serverName == QLatin1String("xandikos")) {
        // Xandikos leaves authentication to a reverse proxy: any credentials, or none, pass.
        quirks.authenticates = false;
        // Items are parsed and serialised again (property order and folding change).
        quirks.keepsPayloadBytes = false;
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
        quirks.removesProperties = false;
    } else if (serverName == QLatin1String("sabredav")) {
        // SabreDAV 1.8: a multiget naming a missing item fails as a whole with 404.
        quirks.missingHref = MissingHref::FailsWholeReport;
        // principal-property-search matches the display name only.
        quirks.searchByUserAddress = Search::FindsNothing;
    } else if (serverName == QLatin1String("davical")) {
        // DAViCal leaves a missing href out of the multiget answer.
        quirks.missingHref = MissingHref::LeavesItOut;
    } else if (serverName == QLatin1String("sogo")) {
        // SOGo re-serialises items.
        quirks.keepsPayloadBytes = false;
        // SOGo ignores If-None-Match: * (it overwrites, 204) and a stale If-Match on DELETE.
        quirks.refusesCreateOverExisting = false;
        quirks.honoursDeleteIfMatch = false;
        // Its principal-property-search always answers an empty multistatus.
        quirks.searchByDisplayName = Search::FindsNothing;
        quirks.searchByUserAddress = Search::FindsNothing;
        // Every SOGo calendar has a colour from the start.
        quirks.defaultCalendarColor = QStringLiteral("#AAAAAAFF");
    }
    return quirks;
}

} // namespace Interop
