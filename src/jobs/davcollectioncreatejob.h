#ifndef OSSEL_DAVCOLLECTIONCREATEJOB_H
#define OSSEL_DAVCOLLECTIONCREATEJOB_H

#include "davcollection.h"
#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

#include <QColor>
#include <QString>
#include <QStringList>

namespace Ossel {

class DavCollectionCreateJobPrivate;

/**
 * Creates a calendar or an address book at a URL, with its display name, description, colour
 * and, for a calendar, the component kinds it takes. A CalDAV or CardDAV URL makes a calendar
 * with MKCALENDAR (RFC 4791 §5.3.1) and an address book with an extended MKCOL (RFC 5689); a
 * GroupDAV URL makes a plain collection with MKCOL, then gives it its GroupDAV resource type
 * with a PROPPATCH.
 *
 * Fails with CollectionCreateFailed when the collection was not created (the server's
 * condition, such as DAV:resource-must-be-null, in the text where it names one), or when a
 * text cannot be written as XML (nothing is sent then); with CollectionCreatePartly when it
 * was created but some properties were refused (failedProperties() names them, collection()
 * describes it); and with CollectionCreateUnsupported, without sending anything, for what the
 * dialect cannot make: GroupDAV has no calendars of journals or free-busy information, and no
 * address book takes a colour or component kinds.
 */
class OSSEL_EXPORT DavCollectionCreateJob : public DavJobBase
{
    Q_OBJECT
public:
    enum Kind { Calendar, AddressBook };

    DavCollectionCreateJob(const DavUrl &url, Kind kind, QObject *parent = nullptr);
    ~DavCollectionCreateJob() override;

    /** Each property is sent only when set before the job starts; an empty text is not sent. */
    void setDisplayName(const QString &name);
    void setDescription(const QString &description);
    /** Sent as a calendar-color, #RRGGBBAA; an invalid colour is not sent. */
    void setColor(const QColor &color);
    /**
     * For a calendar, the component kinds it takes: VEvent, VTodo, VJournal and VFreeBusy.
     * None (the default) leaves them to the server; GroupDAV then makes an event and to-do
     * collection.
     */
    void setComponents(DavCollection::ContentTypes components);

    /** The URL the job was made for. */
    DavUrl davUrl() const;
    Kind kind() const;
    /**
     * The collection made, as it was asked for: its URL after any redirect, with a closing
     * slash and the given credentials, the dialect the kind calls for, and the display name,
     * colour and content kinds that were not refused. A default DavCollection when nothing
     * was made.
     */
    DavCollection collection() const;
    /**
     * The properties the server refused, named as "DAV:displayname", "CALDAV:..." or
     * "{namespace}name", with characters that do not print escaped.
     */
    QStringList failedProperties() const;
    /**
     * The precondition or postcondition the server named in its answer, in the same form
     * (such as "DAV:resource-must-be-null"); empty when it named none.
     */
    QString condition() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionCreateJob)
};

} // namespace Ossel

#endif
