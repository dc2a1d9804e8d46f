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
    XmlEndCheck check;
    check.feed(body.constData(), body.size());
    return check.looksComplete();
}

void XmlEndCheck::feed(const char *data, int size)
{
    const auto appendToTail = [this](char c) {
        // The end tag and what follows it, white space runs as one blank.
        if (!isXmlSpace(c)) {
            m_tail.append(c);
        } else if (!m_tail.endsWith(' ')) {
            m_tail.append(' ');
        }
    };
    int i = 0;
    // Byte by byte up to the end of the root's start tag; after it only the last bytes count.
    for (; i < size && m_phase != Phase::Failed && !(m_phase == Phase::Tag && m_tagClosed); ++i) {
        const char c = data[i];
        if (!m_first && !isXmlSpace(c)) {
            m_first = c;
        }
        take(c);
        appendToTail(c);
    }
    if (i == size) {
        return;
    }
    const char *rest = data + i;
    const int length = size - i;
    const char *const end = rest + length;
    const char *text = std::find_if(rest, end, [](char c) { return !isXmlSpace(c); });
    if (!m_first && text != end) {
        m_first = *text;
    }
    // An empty root passes only with nothing but white space after it.
    m_selfClosed = m_selfClosed && text == end;
    // The tail needs the root's end tag and a few bytes around it, white space runs counted as
    // one: found walking back from the end.
    const int keep = m_name.size() + 8;
    int from = length;
    for (int collapsed = 0; from > 0 && collapsed < keep; --from) {
        if (!isXmlSpace(rest[from - 1]) || from == length || !isXmlSpace(rest[from])) {
            ++collapsed;
        }
    }
    if (from > 0) {
        m_tail.clear();
    }
    for (int j = from; j < length; ++j) {
        appendToTail(rest[j]);
    }
    if (m_tail.size() > 2 * keep + 64) {
        m_tail.remove(0, m_tail.size() - keep);
    }
}

// One byte on the way from the start through the prolog to the root's name and start tag.
void XmlEndCheck::take(char c)
{
    switch (m_phase) {
    case Phase::Start:
        // A byte-order mark is skipped.
        m_start.append(c);
        if (m_start == QByteArray("\xEF\xBB\xBF", 3)) {
            m_start.clear();
            m_phase = Phase::Prolog;
        } else if (!QByteArray("\xEF\xBB\xBF", 3).startsWith(m_start)) {
            const QByteArray bytes = m_start;
            m_start.clear();
            m_phase = Phase::Prolog;
            for (const char b : bytes) {
                take(b);
            }
        }
        break;
    case Phase::Prolog:
        if (c == '<') {
            m_phase = Phase::Open;
        } else if (!isXmlSpace(c)) {
            m_phase = Phase::Failed;
        }
        break;
    case Phase::Open:
        if (c == '?') {
            m_phase = Phase::Instruction;
            m_matched = 0;
        } else if (c == '!') {
            m_phase = Phase::Bang;
        } else if (isXmlSpace(c) || c == '/' || c == '>') {
            m_phase = Phase::Failed; // a root without a name
        } else {
            m_phase = Phase::Name;
            m_name.append(c);
        }
        break;
    case Phase::Bang:
        // "<!--" opens a comment; any other "<!" a declaration that ends at its '>'.
        if (c == '-') {
            m_phase = Phase::BangDash;
        } else {
            m_phase = Phase::Declaration;
            take(c);
        }
        break;
    case Phase::BangDash:
        if (c == '-') {
            m_phase = Phase::Comment;
            m_matched = 0;
        } else {
            m_phase = Phase::Declaration;
            take(c);
        }
        break;
    case Phase::Instruction:
        if (c == '?') {
            m_matched = 1;
        } else if (c == '>' && m_matched == 1) {
            m_phase = Phase::Prolog;
        } else {
            m_matched = 0;
        }
        break;
    case Phase::Comment:
        if (c == '-') {
            m_matched = std::min(m_matched + 1, 2);
        } else if (c == '>' && m_matched == 2) {
            m_phase = Phase::Prolog;
        } else {
            m_matched = 0;
        }
        break;
    case Phase::Declaration:
        if (c == '>') {
            m_phase = Phase::Prolog;
        }
        break;
    case Phase::Name:
        if (isXmlSpace(c) || c == '/' || c == '>') {
            m_phase = Phase::Tag;
            m_previous = m_name.at(m_name.size() - 1);
            take(c);
        } else {
            m_name.append(c);
        }
        break;
    case Phase::Tag:
        if (m_tagClosed) {
            break;
        }
        if (m_quote) {
            if (c == m_quote) {
                m_quote = 0;
            }
        } else if (c == '"' || c == '\'') {
            m_quote = c;
        } else if (c == '>') {
            m_tagClosed = true;
            m_selfClosed = m_previous == '/';
            return;
        }
        m_previous = c;
        break;
    case Phase::Failed:
        break;
    }
}

bool XmlEndCheck::looksComplete() const
{
    if (m_phase != Phase::Tag && m_phase != Phase::Name) {
        return false;
    }
    QByteArray tail = m_tail;
    if (tail.endsWith(' ')) {
        tail.chop(1);
    }
    if (!tail.endsWith('>')) {
        return false;
    }
    tail.chop(1);
    if (tail.endsWith(' ')) {
        tail.chop(1);
    }
    const QByteArray endTag = QByteArray("</").append(m_name);
    if (tail.endsWith(endTag)) {
        return true;
    }
    return m_tagClosed && m_selfClosed;
}

} // namespace Sluice
