// A response body as it arrives: content-decoded in chunks under the size limit, and checked
// for a complete XML end. The first byte picks the encoding, the chunk size and the limit.
#include "bodydecoder.h"
#include "fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    static const char *const encodings[] = {"gzip", "deflate", "identity", "", "x-gzip", "GZip"};
    const uint8_t selector = data[0];
    const QByteArray body = OsselFuzz::bytesOf(data + 1, size - 1);
    const int chunkSize = 1 + (selector >> 4) * 37;
    const qint64 limit = (selector & 8) ? 256 : 16 * 1024 * 1024;

    Sluice::BodyDecoder decoder;
    const QByteArray encoding(encodings[(selector & 7) % 6]);
    if (!decoder.setContentEncoding(encoding)) {
        return 0;
    }
    QByteArray decoded;
    Sluice::BodyDecoder::Status status = Sluice::BodyDecoder::Ok;
    for (int offset = 0; offset < body.size() && status == Sluice::BodyDecoder::Ok;
         offset += chunkSize) {
        status = decoder.feed(body.mid(offset, chunkSize), &decoded, limit);
        // Inflating stops one byte past the limit, which is how it knows the body is too large;
        // the transport drops what it holds then.
        const qint64 bound = status == Sluice::BodyDecoder::TooLarge ? limit + 1 : limit;
        if (decoded.size() > bound) {
            OsselFuzz::fail("the decoded body grew beyond the limit");
        }
    }
    const bool plain = encoding.isEmpty() || encoding == "identity";
    if (plain && status == Sluice::BodyDecoder::Ok && decoded != body) {
        OsselFuzz::fail("an unencoded body changed");
    }
    if (status == Sluice::BodyDecoder::Ok) {
        decoder.isComplete();
        Sluice::xmlDocumentLooksComplete(decoded);
    }
    Sluice::xmlDocumentLooksComplete(body);
    return 0;
}
