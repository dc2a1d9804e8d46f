#ifndef OSSEL_SLUICE_RETRYAFTER_H
#define OSSEL_SLUICE_RETRYAFTER_H

#include <QDateTime>
#include <QString>

namespace Sluice {

/** The longest wait a Retry-After value is taken for: one day. */
constexpr qint64 maxRetryAfterSeconds = 24 * 60 * 60;

/**
 * The time a Retry-After header value (RFC 9110 §10.2.3) names, for an answer received at
 * @p received: delta-seconds, or an HTTP-date in any of its three forms (§5.6.7), kept between
 * @p received and one day after it (a date in the past means at once, a larger value one day).
 * Invalid for a value that is neither, such as an empty one.
 */
QDateTime retryAfterTime(const QString &value, const QDateTime &received);

/** An HTTP-date (RFC 9110 §5.6.7: IMF-fixdate, RFC 850 or asctime form) in UTC; invalid else. */
QDateTime httpDate(const QString &text);

} // namespace Sluice

#endif
