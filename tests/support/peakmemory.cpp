/*
 * Reads the process's VmHWM line from /proc/self/status, after resetting that high-water mark
 * through /proc/self/clear_refs if asked to.
 */
#include "peakmemory.h"

#include <QByteArray>
#include <QFile>
#include <QList>

namespace TestSupport {

qint64 peakResidentKiB(bool reset)
{
    if (reset) {
        QFile clear(QStringLiteral("/proc/self/clear_refs"));
        if (clear.open(QIODevice::WriteOnly)) {
            clear.write("5");
        }
    }
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith("VmHWM:")) {
            // Past the six characters of the label, "   1234 kB" trims to "1234 kB", whose first
            // word gives 1234.
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
}

} // namespace TestSupport
