#include "bodydecoder.h"

#include <zlib.h>

namespace Sluice {

struct BodyDecoder::Inflater
{
    z_stream stream {};
    bool ended = false;
    bool fresh = true;

    Inflater()
    {
        // 32 added to the window bits accepts both the gzip and the zlib wrapper.
        inflateInit2(&stream, 15 + 32);
    }
    ~Inflater() { inflateEnd(&stream); }
};

BodyDecoder::BodyDecoder() = default;
BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::setContentEncoding(const QByteArray &encoding)
{
    m_inflater.reset();
    const QByteArray e = encoding.trimmed().toLower();
    if (e.isEmpty() || e == "identity") {
        return true;
    }
    if (e == "gzip" || e == "x-gzip" || e == "deflate") {
        m_inflater = std::make_unique<Inflater>();
        return true;
    }
    return false;
}

BodyDecoder::Status BodyDecoder::feed(const QByteArray &chunk, QByteArray *out, qint64 limit)
{
    if (!m_inflater) {
        if (out->size() + qint64(chunk.size()) > limit) {
            return TooLarge;
        }
        out->append(chunk);
        return Ok;
    }
    z_stream &s = m_inflater->stream;
    s.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(chunk.constData()));
    s.avail_in = uInt(chunk.size());
    constexpr int step = 64 * 1024;
    // Inflate in bounded steps and check the limit after each, so the output never runs ahead.
    while (s.avail_in > 0 || s.avail_out == 0) {
        if (m_inflater->ended) {
            if (s.avail_in == 0) {
                break;
            }
            // Another gzip member follows the first; concatenated members form one body.
            inflateReset(&s);
            m_inflater->ended = false;
        }
        const int before = out->size();
        out->resize(before + step);
        s.next_out = reinterpret_cast<Bytef *>(out->data() + before);
        s.avail_out = step;
        const int rc = inflate(&s, Z_NO_FLUSH);
        const uInt left = s.avail_out;
        out->resize(before + step - int(left));
        m_inflater->fresh = false;
        if (out->size() > limit) {
            return TooLarge;
        }
        if (rc == Z_STREAM_END) {
            m_inflater->ended = true;
        } else if (rc == Z_BUF_ERROR) {
            // No progress possible until more input arrives.
            break;
        } else if (rc != Z_OK) {
            return Corrupt;
        }
    }
    return Ok;
}

bool BodyDecoder::isComplete() const
{
    return !m_inflater || m_inflater->ended || m_inflater->fresh;
}

} // namespace Sluice
