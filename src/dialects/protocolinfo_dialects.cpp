// The ProtocolInfo answers that come from the dialects; the others live with the model.
#include "protocolinfo.h"

#include "caldavnames.h"
#include "davprotocolbase.h"
#include "davxmlhelpers.h"
#include "xmlquerybuilder.h"

namespace Ossel {
namespace ProtocolInfo {

bool useMultiget(Protocol protocol)
{
    const DavProtocolBase *dialect = dialectForProtocol(protocol);
    return dialect && dialect->useMultiget();
}

QString principalHomeSet(Protocol protocol)
{
    const DavProtocolBase *dialect = dialectForProtocol(protocol);
    return dialect ? dialect->principalHomeSet() : QString();
}

QString principalHomeSetNS(Protocol protocol)
{
    const DavProtocolBase *dialect = dialectForProtocol(protocol);
    return dialect ? dialect->principalHomeSetNS() : QString();
}

QStringList listMimeTypes(Protocol protocol)
{
    QStringList types;
    if (const DavProtocolBase *dialect = dialectForProtocol(protocol)) {
        const auto queries = dialect->listQueries();
        for (const auto &query : queries) {
            types.append(query->mimeType());
        }
    }
    return types;
}

namespace {

// A media type as a listing filter reads it: the type in lower case and the iCalendar
// component it is narrowed to, in upper case; every other parameter is left aside.
struct MediaType
{
    QString type;
    QString component;
};

MediaType mediaTypeOf(const QString &text)
{
    const QVector<QStringRef> parts = text.splitRef(QLatin1Char(';'));
    MediaType media;
    media.type = parts.first().trimmed().toString().toLower();
    for (int i = 1; i < parts.size(); ++i) {
        const QStringRef parameter = parts.at(i);
        const int equals = parameter.indexOf(QLatin1Char('='));
        if (equals < 0
            || parameter.left(equals).trimmed().compare(
                   QLatin1String("component"), Qt::CaseInsensitive)
                != 0) {
            continue;
        }
        QString value = parameter.mid(equals + 1).trimmed().toString();
        if (value.size() >= 2 && value.startsWith(QLatin1Char('"'))
            && value.endsWith(QLatin1Char('"'))) {
            value = value.mid(1, value.size() - 2);
        }
        media.component = value.toUpper();
    }
    return media;
}

// The component a calendar-query lists, as its filter names it inside the VCALENDAR filter;
// the CalDAV listings say so in their documents only.
QString listedComponent(const QDomDocument &document)
{
    const QDomElement filter
        = findFirstChild(document.documentElement(), Caldav::ns(), Caldav::filter());
    const QDomElement calendar = findFirstChild(filter, Caldav::ns(), Caldav::compFilter());
    const QDomElement component = findFirstChild(calendar, Caldav::ns(), Caldav::compFilter());
    return component.attribute(Caldav::nameAttribute()).toUpper();
}

} // namespace

QStringList listMimeTypesFor(Protocol protocol, const QString &mimeType)
{
    QStringList types;
    const DavProtocolBase *dialect = dialectForProtocol(protocol);
    if (!dialect) {
        return types;
    }
    const auto queries = dialect->listQueries();
    for (const auto &query : queries) {
        if (query->mimeType() == mimeType) {
            return {mimeType};
        }
    }
    const MediaType media = mediaTypeOf(mimeType);
    const bool calendar = media.type == QLatin1String("text/calendar");
    const bool contacts
        = media.type == QLatin1String("text/vcard") || media.type == QLatin1String("text/x-vcard");
    for (const auto &query : queries) {
        bool listed = false;
        switch (protocol) {
        case CalDav:
            listed = calendar
                && (media.component.isEmpty()
                    || media.component == listedComponent(query->buildDocument()));
            break;
        case CardDav:
            listed = contacts;
            break;
        case GroupDav:
            // One listing for every kind: a filter cannot narrow it down.
            listed = calendar || contacts;
            break;
        }
        if (listed) {
            types.append(query->mimeType());
        }
    }
    return types;
}

} // namespace ProtocolInfo
} // namespace Ossel
