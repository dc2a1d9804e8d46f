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

namespace {

// The characters of a plain path, by their code below 128.
struct PlainPathCharacters
{
    constexpr PlainPathCharacters()
    {
        for (int c = 0; c < 128; ++c) {
            plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        }
    }
    bool plain[128] = {};
};

constexpr PlainPathCharacters plainPathCharacters;

} // namespace

bool isPlainPath(const QString &href)
{
    if (!href.startsWith(QLatin1Char('/'))) {
        return false;
    }
    for (const QChar c : href) {
        const ushort u = c.unicode();
        if (u >= 128 || !plainPathCharacters.plain[u]) {
            return false;
        }
    }
    return true;
}

bool hasDotOrEmptySegment(QStringView path)
{
    const QChar *const chars = path.data();
    const qsizetype size = path.size();
    for (qsizetype i = 0; i + 1 < size; ++i) {
        if (chars[i] == QLatin1Char('/')
            && (chars[i + 1] == QLatin1Char('/') || chars[i + 1] == QLatin1Char('.'))) {
            return true;
        }
    }
    return false;
}

} // namespace Ossel
