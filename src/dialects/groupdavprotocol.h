#ifndef OSSEL_GROUPDAVPROTOCOL_H
#define OSSEL_GROUPDAVPROTOCOL_H

#include "davprotocolbase.h"

/**
 * The GroupDAV dialect: plain WebDAV collections that name their content by a GroupDAV
 * resource type. No principals and no multiget; items are listed with PROPFIND.
 */
class GroupdavProtocol : public Ossel::DavProtocolBase
{
public:
    bool hasPrincipals() const override;
    bool listsWithReport() const override;
    bool useMultiget() const override;
    std::shared_ptr<Ossel::XMLQueryBuilder> discoveryQuery() const override;
    /** A GroupDAV resource type anywhere below @p prop makes a collection. */
    bool matchesCollection(const QDomElement &prop) const override;
    QVector<std::shared_ptr<Ossel::XMLQueryBuilder>> listQueries() const override;
    /** Read from the direct children of "resourcetype" only; no default. */
    Ossel::DavCollection::ContentTypes contentTypesOf(const QDomElement &propstat) const override;
    /**
     * The local names of the GroupDAV resource types a collection holding @p types carries,
     * in the namespace Groupdav::ns(); empty when GroupDAV names no type for one of them
     * (journals, free-busy information) or @p types is empty.
     */
    QStringList resourceTypesFor(Ossel::DavCollection::ContentTypes types) const;
};

#endif
