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
    limit = qMin(limit, largestBody);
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
        if (before > limit) {
            return TooLarge;
        }
        // One byte of room past the limit is enough to tell that the body is too large.
        const int room = int(qMin<qint64>(step, limit - before + 1));
        out->resize(before + room);
        s.next_out = reinterpret_cast<Bytef *>(out->data() + before);
        s.avail_out = uInt(room);
        const int rc = inflate(&s, Z_NO_FLUSH);
        const uInt left = s.avail_out;
        out->resize(before + room - int(left));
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

namespace {

bool isXmlSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

} // namespace

bool xmlDocumentLooksComplete(const QByteArray &body)
{
    int i = body.startsWith("\xEF\xBB\xBF") ? 3 : 0;
    const int n = body.size();
    // Skip the prolog: declaration, processing instructions, comments, a doctype.
    for (;;) {
        while (i < n && isXmlSpace(body.at(i))) {
            ++i;
        }
        if (body.mid(i, 2) == "<?") {
            const int end = body.indexOf("?>", i + 2);
            if (end < 0) {
                return false;
            }
            i = end + 2;
        } else if (body.mid(i, 4) == "<!--") {
            const int end = body.indexOf("-->", i + 4);
            if (end < 0) {
                return false;
            }
            i = end + 3;
        } else if (body.mid(i, 2) == "<!") {
            const int end = body.indexOf('>', i + 2);
            if (end < 0) {
                return false;
            }
            i = end + 1;
        } else {
            break;
        }
    }
    if (i >= n || body.at(i) != '<') {
        return false;
    }
    int nameEnd = i + 1;
    while (nameEnd < n && !isXmlSpace(body.at(nameEnd)) && body.at(nameEnd) != '/'
        && body.at(nameEnd) != '>') {
        ++nameEnd;
    }
    const QByteArray name = body.mid(i + 1, nameEnd - i - 1);
    if (name.isEmpty()) {
        return false;
    }
    int last = n;
    while (last > 0 && isXmlSpace(body.at(last - 1))) {
        --last;
    }
    if (last == 0 || body.at(last - 1) != '>') {
        return false;
    }
    // The end tag may hold blanks before its '>'.
    int tagEnd = last - 1;
    while (tagEnd > 0 && isXmlSpace(body.at(tagEnd - 1))) {
        --tagEnd;
    }
    QByteArray endTag("</");
    endTag += name;
    if (tagEnd >= endTag.size() && body.mid(tagEnd - endTag.size(), endTag.size()) == endTag) {
        return true;
    }
    // A root that is one empty element: "<name .../>" and nothing but blanks after it.
    int quote = 0;
    for (int j = nameEnd; j < n; ++j) {
        const char c = body.at(j);
        if (quote) {
            if (c == quote) {
                quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            return body.at(j - 1) == '/' && j + 1 == last;
        }
    }
    return false;
}

} // namespace Sluice
