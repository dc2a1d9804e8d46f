#ifndef OSSEL_TESTSUPPORT_PEAKMEMORY_H
#define OSSEL_TESTSUPPORT_PEAKMEMORY_H

#include <QtGlobal>

namespace TestSupport {

/**
 * The process's peak resident size (VmHWM) in KiB, -1 when it cannot be read. With reset, the
 * peak is first set back to the current resident size (Linux 4.0 and later), so that what a
 * test then reads is the peak of what came after.
 */
qint64 peakResidentKiB(bool reset = false);

} // namespace TestSupport

#endif
