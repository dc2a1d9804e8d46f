#ifndef OSSEL_DAVRESPONSES_H
#define OSSEL_DAVRESPONSES_H

#include <QDomElement>

namespace Sluice {
class Job;
}

namespace Ossel {

/** The HTTP status of a finished request; 0 when no answer came. */
int responseCodeOf(const Sluice::Job *job);

/** A DAV request failed: a transport error, or a 4xx or 5xx answer. */
bool requestFailed(const Sluice::Job *job, int responseCode);

/**
 * The propstat a response's properties are read from: of all DAV propstat elements anywhere
 * below it, the last whose first status says "200". Null when there is none.
 */
QDomElement successfulPropstat(const QDomElement &response);

} // namespace Ossel

#endif
