#include "davprotocolbase.h"

namespace Ossel {

DavProtocolBase::~DavProtocolBase() = default;

QString DavProtocolBase::principalHomeSet() const
{
    return QString();
}

QString DavProtocolBase::principalHomeSetNS() const
{
    return QString();
}

DavMultigetProtocol::~DavMultigetProtocol() = default;

} // namespace Ossel
