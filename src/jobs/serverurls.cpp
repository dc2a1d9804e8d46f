#include "serverurls.h"

namespace Ossel {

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

} // namespace Ossel
