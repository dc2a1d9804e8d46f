// The ProtocolInfo answers that come from the dialects; the others live with the model.
#include "protocolinfo.h"

#include "davprotocolbase.h"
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

} // namespace ProtocolInfo
} // namespace Ossel
