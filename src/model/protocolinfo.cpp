/*
 * Translates between a DAV dialect and its name, and gives the MIME type of its contacts.
 * protocolByName() compares against protocolName(), so each spelling is kept in one place.
 */
#include "protocolinfo.h"

#include "davlogging.h"

namespace Ossel {
namespace ProtocolInfo {

QString protocolName(Protocol protocol)
{
    switch (protocol) {
    case CalDav:
        return QStringLiteral("CalDav");
    case CardDav:
        return QStringLiteral("CardDav");
    case GroupDav:
        return QStringLiteral("GroupDav");
    }
    // Only a value outside the enum gets here; with no default label above, a compiler can warn
    // when a new dialect is left out.
    return QString();
}

Protocol protocolByName(const QString &name)
{
    for (Protocol protocol : {CalDav, CardDav, GroupDav}) {
        if (name == protocolName(protocol)) {
            return protocol;
        }
    }
    qCCritical(OSSEL_LOG).noquote().nospace() << "Unexpected protocol name : " << name;
    return CalDav;
}

QString contactsMimeType(Protocol protocol)
{
    switch (protocol) {
    case CardDav:
        return QStringLiteral("text/vcard");
    case GroupDav:
        return QStringLiteral("text/x-vcard");
    case CalDav:
        break;
    }
    return QString();
}

} // namespace ProtocolInfo
} // namespace Ossel
