#ifndef OSSEL_SLUICE_ORIGINS_H
#define OSSEL_SLUICE_ORIGINS_H

#include "ossel_export.h"

#include <QUrl>

namespace Sluice {

/**
 * Whether credentials given for from may go along to to: the same scheme, host and port, or
 * from http to https on the same host.
 */
OSSEL_EXPORT bool credentialsMayFollow(const QUrl &from, const QUrl &to);

/** Whether going from from to to leaves TLS: https to http, where data would travel in clear. */
OSSEL_EXPORT bool leavesTls(const QUrl &from, const QUrl &to);

} // namespace Sluice

#endif
