#ifndef OSSEL_CALDAVPROTOCOL_H
#define OSSEL_CALDAVPROTOCOL_H

#include "davprotocolbase.h"

/** The CalDAV dialect (RFC 4791): calendars, listed with calendar-query, fetched by multiget. */
class CaldavProtocol : public Ossel::DavMultigetProtocol
{
public:
    bool hasPrincipals() const override;
    bool listsWithReport() const override;
    bool useMultiget() const override;
    QString principalHomeSet() const override;
    QString principalHomeSetNS() const override;
    std::shared_ptr<Ossel::XMLQueryBuilder> discoveryQuery() const override;
    bool matchesCollection(const QDomElement &prop) const override;
    /** Events, to-dos and journal entries, in this order. */
    QVector<std::shared_ptr<Ossel::XMLQueryBuilder>> listQueries() const override;
    /** A calendar-query without a component filter below VCALENDAR; its items are "text/calendar".
     */
    std::shared_ptr<Ossel::XMLQueryBuilder> listEveryKindQuery() const override;
    /** Every calendar kind when the server names no component set. */
    Ossel::DavCollection::ContentTypes contentTypesOf(const QDomElement &propstat) const override;
    std::shared_ptr<Ossel::XMLQueryBuilder> multigetQuery(
        const QStringList &urls, const QUrl &requestUrl) const override;
    QString multigetNamespace() const override;
    QString multigetDataTag() const override;
};

#endif
