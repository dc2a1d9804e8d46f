#include "serverurls.h"

namespace Ossel {

namespace {

int defaultPort(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80;
}

} // namespace

QUrl resolveHref(const QUrl &base, const QString &href)
{
    if (href.startsWith(QLatin1Char('/'))) {
        QUrl url = base;
        url.setPath(href, QUrl::TolerantMode);
        return url;
    }
    const QUrl reference(href, QUrl::TolerantMode);
    if (!reference.scheme().isEmpty()) {
        return reference;
    }
    return withoutUserInfo(base).resolved(reference);
}

QUrl withoutUserInfo(QUrl url)
{
    url.setUserInfo(QString());
    return url;
}

bool isRequestable(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty()
        && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
}

bool isPlainPath(const QString &href)
{
    if (!href.startsWith(QLatin1Char('/'))) {
        return false;
    }
    for (const QChar c : href) {
        const ushort u = c.unicode();
        if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '/'
                || u == '-' || u == '.' || u == '_' || u == '~')) {
            return false;
        }
    }
    return true;
}

QUrl withCredentialsFrom(const QUrl &target, const QUrl &source)
{
    // Without credentials to hand on, setting them would change nothing: a listing of many items
    // then keeps each item's URL as it is instead of copying it three times.
    if (source.userName(QUrl::FullyDecoded).isNull()
        && source.password(QUrl::FullyDecoded).isNull()) {
        return target.authority().contains(QLatin1Char('@')) ? withoutUserInfo(target) : target;
    }
    QUrl url = withoutUserInfo(target);
    const QString scheme = target.scheme().toLower();
    const bool sameOrigin = scheme == source.scheme().toLower()
        && target.host().compare(source.host(), Qt::CaseInsensitive) == 0
        && target.port(defaultPort(target)) == source.port(defaultPort(source));
    if (scheme == QLatin1String("https") || (scheme == QLatin1String("http") && sameOrigin)) {
        url.setUserName(source.userName(QUrl::FullyDecoded), QUrl::DecodedMode);
        url.setPassword(source.password(QUrl::FullyDecoded), QUrl::DecodedMode);
    }
    return url;
}

} // namespace Ossel
