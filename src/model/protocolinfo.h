#ifndef OSSEL_PROTOCOLINFO_H
#define OSSEL_PROTOCOLINFO_H

#include "ossel_export.h"
#include "protocol.h"

#include <QString>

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

} // namespace ProtocolInfo
} // namespace Ossel

#endif
