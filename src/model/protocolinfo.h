#ifndef OSSEL_PROTOCOLINFO_H
#define OSSEL_PROTOCOLINFO_H

#include "ossel_export.h"
#include "protocol.h"

#include <QString>
#include <QStringList>

namespace Ossel {

/** Facts about each dialect; a value outside the three dialects gives false or empty text. */
namespace ProtocolInfo {

/** "CalDav", "CardDav" or "GroupDav". */
OSSEL_EXPORT QString protocolName(Protocol protocol);
/** The dialect of that exact name; CalDav, with a critical log message, for any other text. */
OSSEL_EXPORT Protocol protocolByName(const QString &name);
/** "text/vcard" for CardDAV, "text/x-vcard" for GroupDAV, empty otherwise. */
OSSEL_EXPORT QString contactsMimeType(Protocol protocol);

/** Whether the dialect can fetch several items in one multiget request. */
OSSEL_EXPORT bool useMultiget(Protocol protocol);
/** The local name of the dialect's principal home-set property, e.g. "calendar-home-set". */
OSSEL_EXPORT QString principalHomeSet(Protocol protocol);
/** The namespace of that property. */
OSSEL_EXPORT QString principalHomeSetNS(Protocol protocol);
/**
 * The dialect's own MIME types, one per kind of item it lists, in listing order: for CalDAV
 * "application/x-vnd.vessa.calendar.event", ".todo" and ".journal", for CardDAV
 * "text/directory", for GroupDAV one empty text (its one listing does not tell kinds apart).
 * DavItemsListJob::setContentMimeTypes() takes these besides the media types of
 * listMimeTypesFor(); listed items carry the type of the listing that found them.
 */
OSSEL_EXPORT QStringList listMimeTypes(Protocol protocol);
/**
 * The types of listMimeTypes() that @p mimeType stands for, as setContentMimeTypes() reads
 * it: a type of that list itself (exact match), or a media type, in any letter case and with
 * its parameters aside: "text/calendar" for every calendar listing, or with a "component"
 * parameter (RFC 5545 §8.1, e.g. "text/calendar; component=VTODO") for the listing of that
 * component; "text/vcard" and "text/x-vcard" for the contacts listing. GroupDAV's one listing
 * stands for all of these. Empty when the dialect lists no such items.
 */
OSSEL_EXPORT QStringList listMimeTypesFor(Protocol protocol, const QString &mimeType);

} // namespace ProtocolInfo
} // namespace Ossel

#endif
