// Stored DavUrl and DavItem values read back from a data stream; the first byte picks the
// stream's version and byte order, and whether an item or a URL is read.
#include "davitem.h"
#include "davurl.h"
#include "fuzzsupport.h"

#include <QDataStream>

namespace {

void setUp(QDataStream &stream, uint8_t selector)
{
    static const int versions[]
        = {QDataStream::Qt_5_15, QDataStream::Qt_5_0, QDataStream::Qt_4_8, QDataStream::Qt_4_0};
    stream.setVersion(versions[selector & 3]);
    stream.setByteOrder((selector & 4) ? QDataStream::LittleEndian : QDataStream::BigEndian);
}

template<typename T>
QByteArray written(const T &value, uint8_t selector)
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    setUp(out, selector);
    out << value;
    return bytes;
}

template<typename T>
T readBack(const QByteArray &bytes, uint8_t selector)
{
    QDataStream in(bytes);
    setUp(in, selector);
    T value;
    in >> value;
    if (in.status() != QDataStream::Ok) {
        OsselFuzz::fail("a value the library wrote does not read back");
    }
    return value;
}

bool same(const Ossel::DavUrl &a, const Ossel::DavUrl &b)
{
    return a.protocol() == b.protocol() && a.url() == b.url();
}

bool same(const Ossel::DavItem &a, const Ossel::DavItem &b)
{
    return same(a.url(), b.url()) && a.contentType() == b.contentType() && a.data() == b.data()
        && a.etag() == b.etag();
}

template<typename T>
void check(const QByteArray &input, uint8_t selector)
{
    QDataStream in(input);
    setUp(in, selector);
    T value;
    in >> value;
    if (in.status() != QDataStream::Ok) {
        if (!same(value, T())) {
            OsselFuzz::fail("a failed read leaves a value behind");
        }
        return;
    }
    // What was read is written and read again unchanged, once the URL is in QUrl's own form.
    const T once = readBack<T>(written(value, selector), selector);
    const T twice = readBack<T>(written(once, selector), selector);
    if (!same(once, twice)) {
        OsselFuzz::fail("a stored value changes on a second round trip");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const QByteArray input = OsselFuzz::bytesOf(data + 1, size - 1);
    if (data[0] & 8) {
        check<Ossel::DavItem>(input, data[0]);
    } else {
        check<Ossel::DavUrl>(input, data[0]);
    }
    return 0;
}
