/*
 * Decides from scheme, host and port whether a login may go from one URL to another, and whether
 * that step gives up TLS.
 */
#include "origins.h"

namespace Sluice {

namespace {

bool isScheme(const QUrl &url, const char *scheme)
{
    return url.scheme().compare(QLatin1String(scheme), Qt::CaseInsensitive) == 0;
}

int portOf(const QUrl &url)
{
    // An https URL without a port thus matches one that names 443.
    return url.port(isScheme(url, "https") ? 443 : 80);
}

} // namespace

bool credentialsMayFollow(const QUrl &from, const QUrl &to)
{
    if (from.host().compare(to.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    if (from.scheme().compare(to.scheme(), Qt::CaseInsensitive) == 0) {
        return portOf(from) == portOf(to);
    }
    // Ports are not compared here, as the two schemes' defaults differ.
    return isScheme(from, "http") && isScheme(to, "https");
}

bool leavesTls(const QUrl &from, const QUrl &to)
{
    return isScheme(from, "https") && !isScheme(to, "https");
}

} // namespace Sluice
