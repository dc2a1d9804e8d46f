#include "davprotocolbase.h"

#include "caldavprotocol.h"
#include "carddavprotocol.h"
#include "davlogging.h"
#include "groupdavprotocol.h"

namespace Ossel {

const DavProtocolBase *dialectForProtocol(Protocol protocol)
{
    // One function-local static per dialect: built on first use of that protocol only, safely
    // even when two threads ask first at once, and destroyed at process exit.
    switch (protocol) {
    case CalDav: {
        static const CaldavProtocol caldav;
        return &caldav;
    }
    case CardDav: {
        static const CarddavProtocol carddav;
        return &carddav;
    }
    case GroupDav: {
        static const GroupdavProtocol groupdav;
        return &groupdav;
    }
    }
    qCCritical(OSSEL_LOG).nospace() << "Unknown protocol: " << int(protocol);
    return nullptr;
}

} // namespace Ossel
