#ifndef OSSEL_COLLECTIONCREATION_H
#define OSSEL_COLLECTIONCREATION_H

#include "davcollection.h"

#include <QByteArray>
#include <QColor>
#include <QDomDocument>
#include <QString>
#include <QStringList>

namespace Ossel {

/** What a new collection is to be: its kind and the properties it is made with. */
struct CollectionBlueprint
{
    bool addressBook = false;
    /** Each of these is sent only when it is set: not empty, a valid colour, some kind. */
    QString displayName;
    QString description;
    QColor color;
    /** For a calendar, the component kinds it takes; none leaves the choice to the server. */
    DavCollection::ContentTypes components;
};

/** A calendar-color as it is written: #RRGGBBAA, the alpha channel last. */
QString calendarColorText(const QColor &color);

/**
 * The MKCALENDAR body of a calendar (RFC 4791 §5.3.1): display name, description, colour and
 * supported components. An empty document when nothing is to be set, as the request then
 * needs no body.
 */
QDomDocument mkcalendarDocument(const CollectionBlueprint &blueprint);

/**
 * The extended MKCOL body of an address book (RFC 5689 §5.1, RFC 6352 §6.3.1): its resource
 * type, display name and description.
 */
QDomDocument addressBookMkcolDocument(const CollectionBlueprint &blueprint);

/**
 * The PROPPATCH body that makes a plain collection a GroupDAV one: its resource type holding
 * DAV "collection" and each of @p groupdavTypes (left out when there are none), then the
 * blueprint's other properties. An empty document when there is nothing to set.
 */
QDomDocument groupdavPropertyUpdate(
    const CollectionBlueprint &blueprint, const QStringList &groupdavTypes);

/** What a server's answer to a MKCOL, MKCALENDAR or PROPPATCH says beside its status. */
struct CreationAnswer
{
    /** Properties a propstat refused (any status but 2xx and 424), as shownElementName(). */
    QStringList refusedProperties;
    /** The first precondition or postcondition the answer names, as shownElementName(). */
    QString condition;
    /** The first 4xx or 5xx a multistatus response gives as its own status; 0 when none. */
    int responseStatus = 0;
};

/**
 * Reads a DAV "error" body, a multistatus, or an RFC 5689 mkcol-response or RFC 4791
 * mkcalendar-response; an empty CreationAnswer for anything else.
 */
CreationAnswer readCreationAnswer(const QByteArray &body);

/**
 * An element name from a server's answer as messages show it: "DAV:", "CALDAV:" or
 * "CARDDAV:" and the local name for those namespaces, "{namespace}name" for others. Characters
 * that do not print are written as \\u{HEX}, and once 120 characters are written the rest
 * becomes an ellipsis, as it is outside input.
 */
QString shownElementName(const QString &namespaceURI, const QString &localName);

} // namespace Ossel

#endif
