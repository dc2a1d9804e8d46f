#ifndef OSSEL_TESTS_INTEROP_SERVERQUIRKS_H
#define OSSEL_TESTS_INTEROP_SERVERQUIRKS_H

#include "davcollection.h"

#include <QString>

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

/**
 * What one server does where it departs from the RFCs, or where the RFCs leave it the choice.
 * A default-constructed value is a server held to the RFCs; each known server's entry in
 * quirksOf() says what differs and why.
 */
struct Quirks
{
    /** Asks for credentials and refuses wrong ones (RFC 7235). */
    bool authenticates = true;
    /** A GET gives back the bytes that were PUT; false for servers that re-serialise items. */
    bool keepsPayloadBytes = true;
    /** RFC 7232 §3.2: a PUT with If-None-Match: * over an existing item fails with 412. */
    bool refusesCreateOverExisting = true;
    /** RFC 7232 §3.1: a DELETE with an If-Match that no longer holds fails with 412. */
    bool honoursDeleteIfMatch = true;
    /** RFC 4918 §9.2: a PROPPATCH can remove a property. */
    bool removesProperties = true;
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
    /** The colour a calendar has before anyone sets one, as the server writes it; empty: none. */
    QString defaultCalendarColor;
};

/** The entry of the server named by SERVER_NAME; the RFC defaults for an unknown name. */
Quirks quirksOf(const QString &serverName);

} // namespace Interop

#endif
