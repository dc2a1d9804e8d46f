/*
 * Asks a server for the properties of a collection and turns the answer into a DavCollection.
 * collectionPropfindDocument() joins the discovery properties of the three dialects with those a
 * sync needs. From the answer, collectionProtocolOf() finds the dialect that recognises the
 * collection, and collectionFromPropstat() reads the values with a dialect's help. A property
 * added to the reading side has to be asked for as well, or it will look like one the server
 * lacks.
 */
#include "collectionproperties.h"

#include "davnames.h"
#include "davprotocolbase.h"
#include "davxmlhelpers.h"
#include "extensionnames.h"
#include "requestdocument.h"
#include "synccollection.h"
#include "xmlquerybuilder.h"

namespace Ossel {

QColor colorFromText(const QString &text)
{
    if (!QColor::isValidColor(text)) {
        return QColor();
    }
    // QColor reads an alpha channel first (#AARRGGBB); a colour name of nine letters, such as
    // "lightblue", is read as it is.
    if (text.size() == 9 && text.startsWith(QLatin1Char('#'))) {
        // Moves the last two digits to the front: "#11223380" becomes "#80112233", which QColor
        // reads as alpha 80 with the colour 112233.
        return QColor(QLatin1Char('#') + text.midRef(7, 2) + text.midRef(1, 6));
    }
    return QColor(text);
}

DavCollection collectionFromPropstat(
    const DavProtocolBase &dialect, const DavUrl &url, const QDomElement &propstat)
{
    const QDomElement prop = findFirstChild(propstat, Dav::ns(), Dav::prop());
    DavCollection collection(url, findFirstChild(prop, Dav::ns(), Dav::displayname()).text(),
        dialect.contentTypesOf(propstat));
    collection.setCTag(
        findFirstChild(prop, CalendarServer::ns(), CalendarServer::getctag()).text());
    const QDomElement colorElement
        = findFirstChild(prop, AppleIcal::ns(), AppleIcal::calendarColor());
    // A missing or unreadable colour leaves the collection's colour unset instead of storing an
    // invalid one.
    const QColor color = colorElement.isNull() ? QColor() : colorFromText(colorElement.text());
    if (color.isValid()) {
        collection.setColor(color);
    }
    const QDomElement privileges = findFirstChild(prop, Dav::ns(), Dav::currentUserPrivilegeSet());
    // A missing privilege set and an empty one differ: the first means All, the second goes
    // through privilegeSetFromElement().
    collection.setPrivileges(
        privileges.isNull() ? Privileges(All) : privilegeSetFromElement(privileges));
    collection.setSyncToken(findFirstChild(prop, Dav::ns(), Dav::syncToken()).text().trimmed());
    collection.setSupportsSyncCollection(offersSyncCollection(prop));
    return collection;
}

QDomDocument collectionPropfindDocument()
{
    QDomDocument document = propfindDocument({});
    QDomElement prop = findFirstChild(document.documentElement(), Dav::ns(), Dav::prop());
    // Adds a property unless it is there already, so one that several dialects name, such as
    // resourcetype, is asked for once.
    auto ask = [&prop](const QString &namespaceURI, const QString &localName) {
        if (findFirstChild(prop, namespaceURI, localName).isNull()) {
            appendElement(prop, namespaceURI, localName);
        }
    };
    for (Protocol protocol : {CalDav, CardDav, GroupDav}) {
        const QDomDocument discovery
            = dialectForProtocol(protocol)->discoveryQuery()->buildDocument();
        const QDomElement asked
            = findFirstChild(discovery.documentElement(), Dav::ns(), Dav::prop());
        for (QDomElement property = findFirstChild(asked, QString(), QString()); !property.isNull();
             property = findNextSibling(property, QString(), QString())) {
            // Passes on the names and leaves the node in its own document; moving it would break
            // the walk to its next sibling.
            ask(property.namespaceURI(), property.localName());
        }
    }
    ask(Dav::ns(), Dav::resourcetype());
    ask(Dav::ns(), Dav::displayname());
    ask(CalendarServer::ns(), CalendarServer::getctag());
    ask(AppleIcal::ns(), AppleIcal::calendarColor());
    ask(Dav::ns(), Dav::currentUserPrivilegeSet());
    askSyncProperties(document);
    return document;
}

// Expects a prop element below the root and changes the caller's document through it.
void askSyncProperties(QDomDocument &propfind)
{
    QDomElement prop = findFirstChild(propfind.documentElement(), Dav::ns(), Dav::prop());
    for (const QString &name : {Dav::syncToken(), Dav::supportedReportSet()}) {
        if (findFirstChild(prop, Dav::ns(), name).isNull()) {
            appendElement(prop, Dav::ns(), name);
        }
    }
}

bool collectionProtocolOf(const QDomElement &prop, Protocol preferred, Protocol *found)
{
    // The preferred protocol goes first and comes up again in the fixed order, which changes
    // nothing as it has already failed by then. With CardDav preferred, a collection that both
    // CardDAV and CalDAV match is reported as CardDav. When nothing matches, *found keeps its old
    // value.
    for (Protocol protocol : {preferred, CalDav, CardDav, GroupDav}) {
        const DavProtocolBase *dialect = dialectForProtocol(protocol);
        if (dialect && dialect->matchesCollection(prop)) {
            *found = protocol;
            return true;
        }
    }
    return false;
}

} // namespace Ossel
