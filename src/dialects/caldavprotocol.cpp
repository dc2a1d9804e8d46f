#include "caldavprotocol.h"

#include "caldavnames.h"
#include "davnames.h"
#include "davxmlhelpers.h"
#include "extensionnames.h"
#include "requestdocument.h"
#include "xmlquerybuilder.h"

#include <utility>

using namespace Ossel;

namespace {

class CaldavCollectionQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override
    {
        return propfindDocument({
            {Dav::ns(), Dav::displayname()},
            {Dav::ns(), Dav::resourcetype()},
            {AppleIcal::ns(), AppleIcal::calendarColor()},
            {Caldav::ns(), Caldav::supportedCalendarComponentSet()},
            {Dav::ns(), Dav::currentUserPrivilegeSet()},
            {CalendarServer::ns(), CalendarServer::getctag()},
        });
    }
    QString mimeType() const override { return QString(); }
};

// RFC 4791 §7.8: a calendar-query for one component kind, limited to a time range when the
// caller gave either bound.
class CaldavListQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override
    {
        const QString start = param(QueryParam::start()).toString();
        const QString end = param(QueryParam::end()).toString();

        QDomDocument document;
        QDomElement query = appendRoot(document, Caldav::ns(), Caldav::calendarQuery());
        QDomElement prop = appendElement(query, Dav::ns(), Dav::prop());
        appendElement(prop, Dav::ns(), Dav::getetag());
        appendElement(prop, Dav::ns(), Dav::resourcetype());
        QDomElement filter = appendElement(query, Caldav::ns(), Caldav::filter());
        QDomElement calendarFilter = appendElement(filter, Caldav::ns(), Caldav::compFilter());
        calendarFilter.setAttribute(Caldav::nameAttribute(), Caldav::vcalendarComponent());
        if (component().isEmpty()) {
            // RFC 4791 §9.7.1: a VCALENDAR filter alone matches every calendar object resource.
            return document;
        }
        QDomElement componentFilter
            = appendElement(calendarFilter, Caldav::ns(), Caldav::compFilter());
        componentFilter.setAttribute(Caldav::nameAttribute(), component());
        if (!start.isEmpty() || !end.isEmpty()) {
            QDomElement range = appendElement(componentFilter, Caldav::ns(), Caldav::timeRange());
            if (!start.isEmpty()) {
                range.setAttribute(Caldav::startAttribute(), start);
            }
            if (!end.isEmpty()) {
                range.setAttribute(Caldav::endAttribute(), end);
            }
        }
        return document;
    }

protected:
    virtual QString component() const = 0;
};

class CaldavListEveryKindQueryBuilder : public CaldavListQueryBuilder
{
public:
    QString mimeType() const override { return QStringLiteral("text/calendar"); }

protected:
    QString component() const override { return QString(); }
};

class CaldavListEventQueryBuilder : public CaldavListQueryBuilder
{
public:
    QString mimeType() const override
    {
        return QStringLiteral("application/x-vnd.vessa.calendar.event");
    }

protected:
    QString component() const override { return Caldav::veventComponent(); }
};

class CaldavListTodoQueryBuilder : public CaldavListQueryBuilder
{
public:
    QString mimeType() const override
    {
        return QStringLiteral("application/x-vnd.vessa.calendar.todo");
    }

protected:
    QString component() const override { return Caldav::vtodoComponent(); }
};

class CaldavListJournalQueryBuilder : public CaldavListQueryBuilder
{
public:
    QString mimeType() const override
    {
        return QStringLiteral("application/x-vnd.vessa.calendar.journal");
    }

protected:
    QString component() const override { return Caldav::vjournalComponent(); }
};

// RFC 4791 §7.9: calendar-multiget names each item by an href.
class CaldavMultigetQueryBuilder : public XMLQueryBuilder
{
public:
    QDomDocument buildDocument() const override
    {
        const QStringList urls = param(QueryParam::urls()).toStringList();
        QDomDocument document = head(urls);
        if (!document.isNull()) {
            appendHrefs(document.documentElement(), multigetHrefPaths(urls));
        }
        return document;
    }
    QString buildText() const override
    {
        const QStringList urls = param(QueryParam::urls()).toStringList();
        return urls.isEmpty() ? XMLQueryBuilder::buildText()
                              : requestTextWithHrefs(head(urls), multigetHrefPaths(urls));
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
        QDomElement multiget = appendRoot(document, Caldav::ns(), Caldav::calendarMultiget());
        QDomElement prop = appendElement(multiget, Dav::ns(), Dav::prop());
        appendElement(prop, Dav::ns(), Dav::getetag());
        appendElement(prop, Caldav::ns(), Caldav::calendarData());
        return document;
    }
};

} // namespace

bool CaldavProtocol::hasPrincipals() const
{
    return true;
}

bool CaldavProtocol::listsWithReport() const
{
    return true;
}

bool CaldavProtocol::useMultiget() const
{
    return true;
}

QString CaldavProtocol::principalHomeSet() const
{
    return Caldav::calendarHomeSet();
}

QString CaldavProtocol::principalHomeSetNS() const
{
    return Caldav::ns();
}

std::shared_ptr<XMLQueryBuilder> CaldavProtocol::discoveryQuery() const
{
    return std::make_shared<CaldavCollectionQueryBuilder>();
}

bool CaldavProtocol::matchesCollection(const QDomElement &prop) const
{
    return hasDescendantElement(prop, Caldav::ns(), Caldav::calendar());
}

QVector<std::shared_ptr<XMLQueryBuilder>> CaldavProtocol::listQueries() const
{
    return {
        std::make_shared<CaldavListEventQueryBuilder>(),
        std::make_shared<CaldavListTodoQueryBuilder>(),
        std::make_shared<CaldavListJournalQueryBuilder>(),
    };
}

std::shared_ptr<XMLQueryBuilder> CaldavProtocol::listEveryKindQuery() const
{
    return std::make_shared<CaldavListEveryKindQueryBuilder>();
}

DavCollection::ContentTypes CaldavProtocol::contentTypesOf(const QDomElement &propstat) const
{
    const QDomElement prop = findFirstChild(propstat, Dav::ns(), Dav::prop());
    const QDomElement set
        = findFirstChild(prop, Caldav::ns(), Caldav::supportedCalendarComponentSet());
    QDomElement comp = findFirstChild(set, Caldav::ns(), Caldav::comp());
    if (comp.isNull()) {
        // RFC 4791 §5.2.3: without the property a calendar may hold any component kind.
        return DavCollection::VEvent | DavCollection::VTodo | DavCollection::VFreeBusy
            | DavCollection::VJournal | DavCollection::VCalendar;
    }

    static const std::pair<QString, DavCollection::ContentType> kinds[] = {
        {Caldav::vcalendarComponent().toLower(), DavCollection::VCalendar},
        {Caldav::veventComponent().toLower(), DavCollection::VEvent},
        {Caldav::vtodoComponent().toLower(), DavCollection::VTodo},
        {Caldav::vfreebusyComponent().toLower(), DavCollection::VFreeBusy},
        {Caldav::vjournalComponent().toLower(), DavCollection::VJournal},
    };
    DavCollection::ContentTypes types;
    for (; !comp.isNull(); comp = findNextSibling(comp, Caldav::ns(), Caldav::comp())) {
        // Component names are case-insensitive (RFC 5545 §3.1), and servers do vary.
        const QString name = comp.attribute(Caldav::nameAttribute()).toLower();
        for (const auto &kind : kinds) {
            if (kind.first == name) {
                types |= kind.second;
            }
        }
    }
    return types;
}

std::shared_ptr<XMLQueryBuilder> CaldavProtocol::multigetQuery(
    const QStringList &urls, const QUrl &requestUrl) const
{
    auto builder = std::make_shared<CaldavMultigetQueryBuilder>();
    builder->setParam(QueryParam::urls(), urls);
    builder->setParam(QueryParam::requestUrl(), requestUrl);
    return builder;
}

QString CaldavProtocol::multigetNamespace() const
{
    return Caldav::ns();
}

QString CaldavProtocol::multigetDataTag() const
{
    return Caldav::calendarData();
}
