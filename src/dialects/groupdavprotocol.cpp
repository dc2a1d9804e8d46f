/*
 * Speaks the GroupDAV dialect: PROPFIND bodies ask for the properties, and one table of three
 * resource types interprets the answers. The same table decides whether a prop describes a
 * collection, turns resource types into content flags and turns flags back into names, so a change
 * to a row reaches all three. Apart from that constant table, nothing here keeps state.
 */
#include "groupdavprotocol.h"

#include "davnames.h"
#include "davxmlhelpers.h"
#include "extensionnames.h"
#include "requestdocument.h"
#include "xmlquerybuilder.h"

#include <array>
#include <utility>

using namespace Ossel;

namespace {

class GroupdavCollectionQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override
    {
        // GroupDAV servers are WebDAV servers, and RFC 3744 tells their users' rights.
        return propfindDocument({
            {Dav::ns(), Dav::displayname()},
            {Dav::ns(), Dav::resourcetype()},
            {Dav::ns(), Dav::currentUserPrivilegeSet()},
        });
    }
    QString mimeType() const override { return QString(); }
};

class GroupdavItemQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override
    {
        return propfindDocument({
            {Dav::ns(), Dav::displayname()},
            {Dav::ns(), Dav::resourcetype()},
            {Dav::ns(), Dav::getetag()},
        });
    }
    // GroupDAV names no MIME type for what it lists.
    QString mimeType() const override { return QString(); }
};

using ResourceType = std::pair<QString, DavCollection::ContentType>;

// In the order matchesCollection tries them.
const std::array<ResourceType, 3> &resourceTypes()
{
    // Built once, on the first call, and shared by reference. The array size is part of the return
    // type, so a new row changes both.
    static const std::array<ResourceType, 3> types = {{
        {Groupdav::veventCollection(), DavCollection::VEvent},
        {Groupdav::vtodoCollection(), DavCollection::VTodo},
        {Groupdav::vcardCollection(), DavCollection::VCard},
    }};
    return types;
}

} // namespace

bool GroupdavProtocol::hasPrincipals() const
{
    return false;
}

bool GroupdavProtocol::listsWithReport() const
{
    return false;
}

bool GroupdavProtocol::useMultiget() const
{
    return false;
}

std::shared_ptr<XMLQueryBuilder> GroupdavProtocol::discoveryQuery() const
{
    return std::make_shared<GroupdavCollectionQueryBuilder>();
}

bool GroupdavProtocol::matchesCollection(const QDomElement &prop) const
{
    // One hit at any depth is enough here, whereas contentTypesOf() looks only directly under
    // resourcetype. A prop can therefore match and still yield no content type.
    for (const ResourceType &type : resourceTypes()) {
        if (hasDescendantElement(prop, Groupdav::ns(), type.first)) {
            return true;
        }
    }
    return false;
}

QVector<std::shared_ptr<XMLQueryBuilder>> GroupdavProtocol::listQueries() const
{
    return {std::make_shared<GroupdavItemQueryBuilder>()};
}

DavCollection::ContentTypes GroupdavProtocol::contentTypesOf(const QDomElement &propstat) const
{
    // A missing prop or resourcetype needs no check: findFirstChild() on a null element gives a
    // null element, so the result is simply empty.
    const QDomElement prop = findFirstChild(propstat, Dav::ns(), Dav::prop());
    const QDomElement resourceType = findFirstChild(prop, Dav::ns(), Dav::resourcetype());
    DavCollection::ContentTypes types;
    for (const ResourceType &type : resourceTypes()) {
        if (!findFirstChild(resourceType, Groupdav::ns(), type.first).isNull()) {
            types |= type.second;
        }
    }
    return types;
}

QStringList GroupdavProtocol::resourceTypesFor(DavCollection::ContentTypes types) const
{
    QStringList names;
    DavCollection::ContentTypes covered;
    for (const ResourceType &type : resourceTypes()) {
        if (types.testFlag(type.second)) {
            names.append(type.first);
            covered |= type.second;
        }
    }
    // All or nothing: VEvent with VTodo gives two names, but VEvent with a flag absent from the
    // table leaves covered at VEvent alone, unequal to types, and the list comes back empty.
    return covered == types ? names : QStringList();
}
