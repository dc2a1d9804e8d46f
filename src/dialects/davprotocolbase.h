#ifndef OSSEL_DAVPROTOCOLBASE_H
#define OSSEL_DAVPROTOCOLBASE_H

#include "davcollection.h"
#include "protocol.h"

#include <QDomElement>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVector>

#include <memory>

namespace Ossel {

class XMLQueryBuilder;

/**
 * What differs between CalDAV, CardDAV and GroupDAV. Dialects hold no state: one instance per
 * protocol, from dialectForProtocol(), serves every job. Each builder getter makes new builders.
 */
class DavProtocolBase
{
public:
    DavProtocolBase() = default;
    virtual ~DavProtocolBase();

    /** Whether collection discovery asks for the principal's home sets first. */
    virtual bool hasPrincipals() const = 0;
    /** Whether the listing documents go out as REPORT (true) or as PROPFIND (false). */
    virtual bool listsWithReport() const = 0;
    /** Whether several items can be fetched in one multiget report. */
    virtual bool useMultiget() const = 0;
    /** Local name of the principal's home-set property; empty for dialects without principals. */
    virtual QString principalHomeSet() const;
    /** Namespace URI of that property. */
    virtual QString principalHomeSetNS() const;
    /** The builder of the PROPFIND body that discovers collections. */
    virtual std::shared_ptr<XMLQueryBuilder> discoveryQuery() const = 0;
    /** Given the DAV "prop" element of a response, whether it describes a collection of ours. */
    virtual bool matchesCollection(const QDomElement &prop) const = 0;
    /** The builders of the documents that list a collection's items, one per kind of item. */
    virtual QVector<std::shared_ptr<XMLQueryBuilder>> listQueries() const = 0;
    /**
     * The builder of one document that lists every kind of item at once, where the dialect
     * has one besides listQueries(); null otherwise.
     */
    virtual std::shared_ptr<XMLQueryBuilder> listEveryKindQuery() const;
    /** Given a response's "propstat" element, what the collection holds. */
    virtual DavCollection::ContentTypes contentTypesOf(const QDomElement &propstat) const = 0;

private:
    Q_DISABLE_COPY(DavProtocolBase)
};

/** A dialect that can fetch several items in one report; test for it with dynamic_cast. */
class DavMultigetProtocol : public DavProtocolBase
{
public:
    DavMultigetProtocol() = default;
    ~DavMultigetProtocol() override;

    /**
     * A new multiget builder whose "urls" parameter holds @p urls and whose "requestUrl"
     * parameter holds @p requestUrl, the URL the report is sent to.
     */
    virtual std::shared_ptr<XMLQueryBuilder> multigetQuery(
        const QStringList &urls, const QUrl &requestUrl) const = 0;
    /** Namespace URI of the element that carries an item's data in a multiget answer. */
    virtual QString multigetNamespace() const = 0;
    /** Local name of that element. */
    virtual QString multigetDataTag() const = 0;
};

/**
 * The dialect for @p protocol, built on first use and kept until the process ends; the caller
 * does not own it. Null, with a critical log message, for a value outside the three dialects.
 */
const DavProtocolBase *dialectForProtocol(Protocol protocol);

} // namespace Ossel

#endif
