/*
 * Supplies the null or empty answers a dialect inherits when it has no home sets or no listing of
 * every kind.
 */
#include "davprotocolbase.h"

namespace Ossel {

DavProtocolBase::~DavProtocolBase() = default;

std::shared_ptr<XMLQueryBuilder> DavProtocolBase::listEveryKindQuery() const
{
    return nullptr;
}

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
