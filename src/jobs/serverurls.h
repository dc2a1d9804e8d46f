#ifndef OSSEL_SERVERURLS_H
#define OSSEL_SERVERURLS_H

#include <QString>
#include <QStringView>
#include <QUrl>

namespace Ossel {

/**
 * The URL a server means by an href or a Location value, read against the URL of the request
 * it answered:
 * - an href starting with "/" replaces the path of base; scheme, user info, host, port, query
 *   and fragment of base stay;
 * - a complete URL (one with a scheme) stands on its own;
 * - any other text is a relative reference, resolved against base (RFC 3986 section 5.2).
 * The result carries base's user info only in the first case.
 */
QUrl resolveHref(const QUrl &base, const QString &href);

/** The URL without user name and password. */
QUrl withoutUserInfo(QUrl url);

/** Whether the library may send a request to the URL: http or https with a host. */
bool isRequestable(const QUrl &url);

/**
 * Whether href is an absolute path of only those characters that QUrl keeps as they are, both
 * when it sets the path and when it writes the URL for display: such an href can be put in
 * place of a request URL's path without parsing the URL again.
 */
bool isPlainPath(const QString &href);

/**
 * Whether a path holds "//" or "/.": a segment that is empty or may be a dot segment, which
 * resolving or normalising the URL could change.
 */
bool hasDotOrEmptySegment(QStringView path);

} // namespace Ossel

#endif
