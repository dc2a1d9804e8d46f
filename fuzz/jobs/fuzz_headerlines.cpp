// The header lines of an answer, as the item jobs read their etag and location.
#include "davresponses.h"
#include "fuzzsupport.h"

#include <QStringList>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString lines = QString::fromUtf8(OsselFuzz::bytesOf(data, size));
    for (const QLatin1String name : {QLatin1String("etag:"), QLatin1String("location:")}) {
        const QString value = Ossel::headerValueFromLines(lines, name);
        if (value.isEmpty()) {
            continue;
        }
        // The value is the tail of a line that names the header.
        bool found = false;
        const QStringList split = lines.split(QLatin1Char('\n'));
        for (const QString &line : split) {
            if (line.startsWith(name, Qt::CaseInsensitive) && line.endsWith(value)) {
                found = true;
            }
        }
        if (!found || value.contains(QLatin1Char('\n'))) {
            OsselFuzz::fail("a header value that is no line's tail");
        }
    }
    return 0;
}
