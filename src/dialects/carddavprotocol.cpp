/*
 * Answers what a job needs to know about address books and builds the discovery, listing and
 * multiget bodies. The properties that come back from discovery go to matchesCollection(), and the
 * listing then asks for the ETag of each item. multigetQuery() puts the wanted URLs into a new
 * builder, and multigetNamespace() with multigetDataTag() name the element of the answer that
 * holds each vCard. The dialect keeps nothing between calls; what a request needs lives in its
 * builder's parameters.
 */
#include "carddavprotocol.h"

#include "carddavnames.h"
#include "davnames.h"
#include "davxmlhelpers.h"
#include "extensionnames.h"
#include "requestdocument.h"
#include "xmlquerybuilder.h"

using namespace Ossel;

namespace {

class CarddavCollectionQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override
    {
        // Without the privileges asked for, every address book, a shared read-only one too,
        // would pass for writable.
        return propfindDocument({
            {Dav::ns(), Dav::displayname()},
            {Dav::ns(), Dav::resourcetype()},
            {Dav::ns(), Dav::currentUserPrivilegeSet()},
            {CalendarServer::ns(), CalendarServer::getctag()},
        });
    }
    QString mimeType() const override { return QString(); }
};

class CarddavListItemsQueryBuilder : public XMLQueryBuilder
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
    QString mimeType() const override { return QStringLiteral("text/directory"); }
};

// RFC 6352 §8.7: addressbook-multiget names each item by an href.
class CarddavMultigetQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override
    {
        const QStringList urls = param(QueryParam::urls()).toStringList();
        // A null document means that there were no URLs, and it is returned as it is. QDom handles
        // share their nodes, so appending to documentElement() changes this document.
        QDomDocument document = head(urls);
        if (!document.isNull()) {
            appendHrefs(document.documentElement(), hrefs(urls));
        }
        return document;
    }
    QString buildText() const override
    {
        const QStringList urls = param(QueryParam::urls()).toStringList();
        // The hrefs travel beside the document here, so it must be head() and not buildDocument(),
        // which already holds them.
        return urls.isEmpty() ? XMLQueryBuilder::buildText()
                              : requestTextWithHrefs(head(urls), hrefs(urls));
    }
    QString mimeType() const override { return QString(); }

private:
    // The document without its hrefs; null without item URLs.
    static QDomDocument head(const QStringList &urls)
    {
        QDomDocument document;
        if (urls.isEmpty()) {
            return document;
        }
        QDomElement multiget = appendRoot(document, Carddav::ns(), Carddav::addressbookMultiget());
        QDomElement prop = appendElement(multiget, Dav::ns(), Dav::prop());
        // The ETag is asked for beside the data, so one answer gives both the vCard and its
        // version.
        appendElement(prop, Dav::ns(), Dav::getetag());
        // RFC 6352 §10.4: the whole vCard is asked for with CardDAV's allprop, not DAV's.
        QDomElement addressData = appendElement(prop, Carddav::ns(), Carddav::addressData());
        appendElement(addressData, Carddav::ns(), Carddav::allprop());
        return document;
    }
    // Servers that read hrefs as paths only answer full URLs with an empty multistatus.
    QStringList hrefs(const QStringList &urls) const
    {
        return multigetHrefsFor(urls, param(QueryParam::requestUrl()).toUrl());
    }
};

} // namespace

bool CarddavProtocol::hasPrincipals() const
{
    return true;
}

bool CarddavProtocol::listsWithReport() const
{
    // Goes with listQueries(), whose builder makes a PROPFIND body; the two have to change
    // together.
    return false;
}

bool CarddavProtocol::useMultiget() const
{
    return true;
}

QString CarddavProtocol::principalHomeSet() const
{
    return Carddav::addressbookHomeSet();
}

QString CarddavProtocol::principalHomeSetNS() const
{
    return Carddav::ns();
}

std::shared_ptr<XMLQueryBuilder> CarddavProtocol::discoveryQuery() const
{
    return std::make_shared<CarddavCollectionQueryBuilder>();
}

bool CarddavProtocol::matchesCollection(const QDomElement &prop) const
{
    // The addressbook element sits inside resourcetype, two levels below prop, so a look at the
    // direct children would miss it.
    return hasDescendantElement(prop, Carddav::ns(), Carddav::addressbook());
}

QVector<std::shared_ptr<XMLQueryBuilder>> CarddavProtocol::listQueries() const
{
    return {std::make_shared<CarddavListItemsQueryBuilder>()};
}

DavCollection::ContentTypes CarddavProtocol::contentTypesOf(const QDomElement &propstat) const
{
    Q_UNUSED(propstat)
    return DavCollection::VCard;
}

std::shared_ptr<XMLQueryBuilder> CarddavProtocol::multigetQuery(
    const QStringList &urls, const QUrl &requestUrl) const
{
    // Both parameters have to be set before the body is built: hrefs() works out the form of each
    // href from urls and requestUrl together. With an empty urls list, buildDocument() returns a
    // null document.
    auto builder = std::make_shared<CarddavMultigetQueryBuilder>();
    builder->setParam(QueryParam::urls(), urls);
    builder->setParam(QueryParam::requestUrl(), requestUrl);
    return builder;
}

QString CarddavProtocol::multigetNamespace() const
{
    return Carddav::ns();
}

QString CarddavProtocol::multigetDataTag() const
{
    return Carddav::addressData();
}
