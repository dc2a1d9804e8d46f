#include "origins.h"

namespace Sluice {

namespace {

bool isScheme(const QUrl &url, QLatin1String scheme)
{
    return url.scheme().compare(scheme, Qt::CaseInsensitive) == 0;
}

bool isHttps(const QUrl &url)
{
    return isScheme(url, QLatin1String("https"));
}

bool isHttp(const QUrl &url)
{
    return isScheme(url, QLatin1String("http"));
}

int portOf(const QUrl &url)
{
    return url.port(isHttps(url) ? 443 : 80);
}

} // namespace

bool credentialsMayFollow(const QUrl &from, const QUrl &to)
{
    if (!(isHttp(from) || isHttps(from)) || !(isHttp(to) || isHttps(to))) {
        return false;
    }
    const QString host = from.host();
    if (host.isEmpty() || host.compare(to.host(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    if (isHttps(from) != isHttps(to)) {
        // Moving up to TLS on the same host keeps the credentials as safe as before, whatever
        // port the secure service listens on.
        return isHttp(from);
    }
    return portOf(from) == portOf(to);
}

QUrl withCredentialsFrom(const QUrl &target, const QUrl &source)
{
    // Without credentials to hand on, setting them would change nothing: a listing of many items
    // then keeps each item's URL as it is instead of copying it three times.
    if (source.userName(QUrl::FullyDecoded).isNull()
        && source.password(QUrl::FullyDecoded).isNull()) {
        if (!target.authority().contains(QLatin1Char('@'))) {
            return target;
        }
        QUrl url = target;
        url.setUserInfo(QString());
        return url;
    }
    QUrl url = target;
    url.setUserInfo(QString());
    if (credentialsMayFollow(source, target)) {
        url.setUserName(source.userName(QUrl::FullyDecoded), QUrl::DecodedMode);
        url.setPassword(source.password(QUrl::FullyDecoded), QUrl::DecodedMode);
    }
    return url;
}

bool leavesTls(const QUrl &from, const QUrl &to)
{
    return isHttps(from) && isHttp(to);
}

} // namespace Sluice
