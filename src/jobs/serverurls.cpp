/*
 * Turns the href texts of server answers into URLs and holds the small tests on URLs and paths
 * that decide how such a result may be used.
 */
#include "serverurls.h"

#include "davxmlhelpers.h"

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
    return href.startsWith(QLatin1Char('/')) && hasOnlyPlainPathCharacters(href);
}

bool hasDotOrEmptySegment(QStringView path)
{
    const QChar *const chars = path.data();
    const qsizetype size = path.size();
    // The loop looks at pairs, so a closing slash alone does not count: "/a/" gives false, "/a//b"
    // and "/a/.b" give true.
    for (qsizetype i = 0; i + 1 < size; ++i) {
        if (chars[i] == QLatin1Char('/')
            && (chars[i + 1] == QLatin1Char('/') || chars[i + 1] == QLatin1Char('.'))) {
            return true;
        }
    }
    return false;
}

} // namespace Ossel
