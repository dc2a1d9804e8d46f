// Differential: the multistatus reader fed in blocks against the records the jobs read from
// parseDavDocument()'s whole tree, on the same bytes.
//
// The first two bytes choose how the rest is cut: the seed of the block sizes, and the largest
// block (1 to 256 bytes, or one block for all). Both readings must accept or refuse alike, and
// what they accept must give the same records (href, status, each propstat's status, etag,
// collection type and payload, description, error condition) and, where trees are built, the
// same response trees.
#include "caldavnames.h"
#include "recordcompare.h"

#include <QRandomGenerator>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 2) {
        return 0;
    }
    const quint32 seed = data[0];
    const int largest = data[1] == 0 ? (1 << 30) : data[1];
    const QByteArray body
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data + 2), int(size - 2));
    QRandomGenerator random(seed);
    const auto cut = [&](int) { return 1 + int(random.bounded(quint32(largest))); };
    const QString payloadNamespace = Ossel::Caldav::ns();
    const QString payloadName = Ossel::Caldav::calendarData();
    const RecordCompare::Expectation expected
        = RecordCompare::expectationFor(body, payloadNamespace, payloadName);
    const QString difference
        = RecordCompare::difference(expected, body, cut, payloadNamespace, payloadName);
    if (!difference.isEmpty()) {
        std::fprintf(stderr, "the streaming reader differs: %s\n", qPrintable(difference));
        std::abort();
    }
    return 0;
}
