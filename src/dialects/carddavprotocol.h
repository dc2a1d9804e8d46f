#ifndef OSSEL_CARDDAVPROTOCOL_H
#define OSSEL_CARDDAVPROTOCOL_H

#include "davprotocolbase.h"

/** The CardDAV dialect (RFC 6352): address books, listed with PROPFIND, fetched by multiget. */
class CarddavProtocol : public Ossel::DavMultigetProtocol
{
public:
    bool hasPrincipals() const override;
    bool listsWithReport() const override;
    bool useMultiget() const override;
    QString principalHomeSet() const override;
    QString principalHomeSetNS() const override;
    std::shared_ptr<Ossel::XMLQueryBuilder> discoveryQuery() const override;
    bool matchesCollection(const QDomElement &prop) const override;
    QVector<std::shared_ptr<Ossel::XMLQueryBuilder>> listQueries() const override;
    /** Always contacts: an address book holds nothing else. */
    Ossel::DavCollection::ContentTypes contentTypesOf(const QDomElement &propstat) const override;
    std::shared_ptr<Ossel::XMLQueryBuilder> multigetQuery(
        const QStringList &urls, const QUrl &requestUrl) const override;
    QString multigetNamespace() const override;
    QString multigetDataTag() const override;
};

#endif
