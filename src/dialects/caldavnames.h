#ifndef OSSEL_CALDAVNAMES_H
#define OSSEL_CALDAVNAMES_H

#include <QString>

namespace Ossel {

/** Names of the CalDAV namespace (RFC 4791) and the iCalendar components its queries name. */
namespace Caldav {

// One name per line, so the list reads as a table.
// clang-format off
// RFC 4791: the namespace reserved for CalDAV elements.
inline QString ns() { return QStringLiteral("urn:ietf:params:xml:ns:caldav"); }

// RFC 4791 §4.2: the resource type of a calendar collection.
inline QString calendar() { return QStringLiteral("calendar"); }
// RFC 4791 §5.2.3: which components a calendar may hold, one comp element each.
inline QString supportedCalendarComponentSet()
{
    return QStringLiteral("supported-calendar-component-set");
}
// RFC 4791 §5.2.1, §5.3.1.2: a calendar's description, and the MKCALENDAR request and answer.
inline QString calendarDescription() { return QStringLiteral("calendar-description"); }
inline QString mkcalendar() { return QStringLiteral("mkcalendar"); }
inline QString mkcalendarResponse() { return QStringLiteral("mkcalendar-response"); }
// RFC 4791 §6.2.1: where a principal's calendars live.
inline QString calendarHomeSet() { return QStringLiteral("calendar-home-set"); }
// RFC 6638 §2.4.1: the addresses of a calendar user, in the CalDAV namespace.
inline QString calendarUserAddressSet() { return QStringLiteral("calendar-user-address-set"); }

// RFC 4791 §9.5 to §9.10: report bodies and their parts.
inline QString calendarQuery() { return QStringLiteral("calendar-query"); }
inline QString calendarData() { return QStringLiteral("calendar-data"); }
inline QString comp() { return QStringLiteral("comp"); }
inline QString filter() { return QStringLiteral("filter"); }
inline QString compFilter() { return QStringLiteral("comp-filter"); }
inline QString timeRange() { return QStringLiteral("time-range"); }
inline QString calendarMultiget() { return QStringLiteral("calendar-multiget"); }

// RFC 4791 §9.6.1, §9.7.1, §9.9: attributes (no namespace) of comp, comp-filter and time-range.
inline QString nameAttribute() { return QStringLiteral("name"); }
inline QString startAttribute() { return QStringLiteral("start"); }
inline QString endAttribute() { return QStringLiteral("end"); }

// RFC 5545 §3.4, §3.6: component names as comp and comp-filter carry them.
inline QString vcalendarComponent() { return QStringLiteral("VCALENDAR"); }
inline QString veventComponent() { return QStringLiteral("VEVENT"); }
inline QString vtodoComponent() { return QStringLiteral("VTODO"); }
inline QString vjournalComponent() { return QStringLiteral("VJOURNAL"); }
inline QString vfreebusyComponent() { return QStringLiteral("VFREEBUSY"); }

// clang-format on
} // namespace Caldav
} // namespace Ossel

#endif
