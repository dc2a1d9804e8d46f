#ifndef OSSEL_EXTENSIONNAMES_H
#define OSSEL_EXTENSIONNAMES_H

#include <QString>

namespace Ossel {

// One name per line, so the list reads as a table.
// clang-format off
// Extension namespaces are matched by exact string: a different spelling, even a missing
// trailing slash, makes their properties invisible.

/** Calendar Server extensions (caldav-ctag-02: the collection change tag, getctag). */
namespace CalendarServer {
inline QString ns() { return QStringLiteral("http://calendarserver.org/ns/"); }
inline QString getctag() { return QStringLiteral("getctag"); }
} // namespace CalendarServer

/** Apple iCal extensions: the colour a calendar is shown in. */
namespace AppleIcal {
inline QString ns() { return QStringLiteral("http://apple.com/ns/ical/"); }
inline QString calendarColor() { return QStringLiteral("calendar-color"); }
} // namespace AppleIcal

/** GroupDAV 1.0: resource types that say what a plain WebDAV collection holds. */
namespace Groupdav {
inline QString ns() { return QStringLiteral("http://groupdav.org/"); }
inline QString veventCollection() { return QStringLiteral("vevent-collection"); }
inline QString vtodoCollection() { return QStringLiteral("vtodo-collection"); }
inline QString vcardCollection() { return QStringLiteral("vcard-collection"); }
} // namespace Groupdav
// clang-format on

} // namespace Ossel

#endif
