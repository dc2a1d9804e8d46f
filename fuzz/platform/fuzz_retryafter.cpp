// A Retry-After value, as a job reads it from a throttling answer.
#include "fuzzsupport.h"
#include "retryafter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString value = QString::fromUtf8(OsselFuzz::bytesOf(data, size));
    const QDateTime received(QDate(2026, 12, 26), QTime(8, 0), Qt::UTC);
    const QDateTime time = Sluice::retryAfterTime(value, received);
    if (time.isValid()
        && (time < received || time > received.addSecs(Sluice::maxRetryAfterSeconds))) {
        OsselFuzz::fail("a retry time before the answer or more than a day after it");
    }
    return 0;
}
