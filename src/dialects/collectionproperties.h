#ifndef OSSEL_COLLECTIONPROPERTIES_H
#define OSSEL_COLLECTIONPROPERTIES_H

#include "davcollection.h"
#include "davurl.h"
#include "protocol.h"

#include <QColor>
#include <QDomDocument>
#include <QDomElement>
#include <QString>

namespace Ossel {

class DavProtocolBase;

/**
 * A calendar-color value as a colour. It comes as #RRGGBBAA, with the alpha channel last;
 * invalid for a text that names no colour.
 */
QColor colorFromText(const QString &text);

/**
 * The collection at @p url as the successful @p propstat of its response describes it, read
 * as @p dialect reads its collections: display name, CTag, colour, content types, privileges
 * (All where the server lists none), sync token and whether its supported-report-set lists
 * sync-collection.
 */
DavCollection collectionFromPropstat(
    const DavProtocolBase &dialect, const DavUrl &url, const QDomElement &propstat);

/**
 * The PROPFIND body that asks one collection for all that collectionFromPropstat() reads,
 * whatever its dialect: the discovery properties of every dialect, the privilege set, the
 * CTag, the colour, the sync token and the supported reports.
 */
QDomDocument collectionPropfindDocument();

/**
 * Adds to a PROPFIND body the properties a sync needs where it does not ask for them yet: the
 * sync token and the supported-report-set that tells whether the sync-collection report is
 * offered.
 */
void askSyncProperties(QDomDocument &propfind);

/**
 * The dialect whose kind of collection the DAV "prop" element @p prop describes: @p preferred
 * where it does, else the first of CalDAV, CardDAV and GroupDAV that does. False when none does.
 */
bool collectionProtocolOf(const QDomElement &prop, Protocol preferred, Protocol *found);

} // namespace Ossel

#endif
