#ifndef OSSEL_SLUICE_ORIGINS_H
#define OSSEL_SLUICE_ORIGINS_H

#include <QUrl>

namespace Sluice {

/**
 * Whether the credentials given with from may be sent to to: to has from's scheme, host and
 * port, or from is http and to is https on the same host, at any port. Scheme and host compare
 * without case; a URL without a port has its scheme's default, 80 or 443. Every other pair, and
 * every URL that is not http or https or names no host, keeps the credentials back.
 */
bool credentialsMayFollow(const QUrl &from, const QUrl &to);

/**
 * target with the user name and password of source when credentialsMayFollow(source, target),
 * otherwise target without user info. When source carries no credentials, target is returned
 * as it is, or without the user info it brought along itself.
 */
QUrl withCredentialsFrom(const QUrl &target, const QUrl &source);

/** Whether going from from to to leaves TLS: from is https and to is http. */
bool leavesTls(const QUrl &from, const QUrl &to);

} // namespace Sluice

#endif
