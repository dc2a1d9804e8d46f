#include "davxml.h"

#include "davxmlstream.h"
#include "xmlcheck.h"

#include <QBuffer>
#include <QTextCodec>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <iterator>
#include <vector>

namespace Ossel {

namespace {

bool isXmlSpace(ushort c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// QtXml drops a text node whose characters are all white space in QChar's wider sense.
bool isBlank(const QString &text)
{
    for (const QChar c : text) {
        if (!c.isSpace()) {
            return false;
        }
    }
    return true;
}

bool isNameChar(ushort c, bool first)
{
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':'
            || (!first && ((c >= '0' && c <= '9') || c == '-' || c == '.'));
    }
    const bool xmlStart = (c >= 0xc0 && c <= 0xd6) || (c >= 0xd8 && c <= 0xf6)
        || (c >= 0xf8 && c <= 0x2ff) || (c >= 0x370 && c <= 0x37d) || (c >= 0x37f && c <= 0x1fff)
        || c == 0x200c || c == 0x200d || (c >= 0x2070 && c <= 0x218f)
        || (c >= 0x2c00 && c <= 0x2fef) || (c >= 0x3001 && c <= 0xd7ff)
        || (c >= 0xf900 && c <= 0xfdcf) || (c >= 0xfdf0 && c <= 0xfffd);
    const bool xmlFollow = c == 0xb7 || (c >= 0x300 && c <= 0x36f) || c == 0x203f || c == 0x2040;
    const QChar::Category category = QChar::category(uint(c));
    const bool qtXmlStart = (category >= QChar::Letter_Uppercase && category <= QChar::Letter_Other)
        || category == QChar::Number_Letter;
    const bool qtXmlFollow
        = (category >= QChar::Number_DecimalDigit && category <= QChar::Number_Other)
        || (category >= QChar::Mark_NonSpacing && category <= QChar::Mark_Enclosing);
    return first ? xmlStart && qtXmlStart : (xmlStart || xmlFollow) && (qtXmlStart || qtXmlFollow);
}

// QXmlStreamReader lets control characters through in attribute names and in targets of
// processing instructions, and QtXml follows older, narrower rules than XML's current ones: a
// name must pass both, so that every document accepted here is one that QtXml accepts too.
bool isXmlName(const QStringRef &name)
{
    for (int i = 0; i < name.size(); ++i) {
        if (!isNameChar(name.at(i).unicode(), i == 0)) {
            return false;
        }
    }
    return !name.isEmpty();
}

// A stretch of an answer's UTF-8 bytes, by byte offsets.
struct Slice
{
    int start = 0;
    int size = 0;
};

// The part of s from offset on, empty when s is shorter, as QStringRef::mid gives it.
Slice tail(Slice s, int offset)
{
    return offset >= s.size ? Slice {s.start + s.size, 0}
                            : Slice {s.start + offset, s.size - offset};
}

// Whether the bytes at pos begin with the ASCII marker.
bool startsAt(const QByteArray &bytes, int pos, QLatin1String marker)
{
    return pos >= 0 && bytes.size() - pos >= marker.size()
        && std::memcmp(bytes.constData() + pos, marker.data(), size_t(marker.size())) == 0;
}

bool spells(const QByteArray &bytes, Slice s, QLatin1String ascii)
{
    return s.size == ascii.size() && startsAt(bytes, s.start, ascii);
}

// How many bytes from pos on spell text in UTF-8, or -1 when they spell something else. Names
// are mostly ASCII, compared in place; only the rest of a name that is not is encoded.
int spelledLength(const QByteArray &bytes, int pos, const QStringRef &text)
{
    const char *b = bytes.constData() + pos;
    const int available = bytes.size() - pos;
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        const ushort c = text.at(i).unicode();
        if (c >= 0x80) {
            const QByteArray rest = text.mid(i).toUtf8();
            return available - i >= rest.size()
                    && std::memcmp(b + i, rest.constData(), size_t(rest.size())) == 0
                ? i + rest.size()
                : -1;
        }
        if (i >= available || uchar(b[i]) != c) {
            return -1;
        }
    }
    return size;
}

bool sameText(const QByteArray &bytes, Slice s, const QStringRef &text)
{
    const int length = spelledLength(bytes, s.start, text);
    return length == s.size;
}

// UTF-8 as text. QString::fromUtf8 would drop a byte-order mark at the start, which inside a
// document is a character like any other.
QString fromUtf8(const char *bytes, int size)
{
    static QTextCodec *const codec = QTextCodec::codecForMib(106);
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    return codec->toUnicode(bytes, size, &state);
}

// The slice as text, holding no more room than its characters need.
QString decoded(const QByteArray &bytes, Slice s)
{
    QString text = fromUtf8(bytes.constData() + s.start, s.size);
    if (text.size() != s.size) {
        text.squeeze();
    }
    return text;
}

struct RawAttribute
{
    Slice name;
    Slice value; // as written, references unresolved
};

// Splits name="value" pairs out of a start tag or the XML declaration the reader found well-formed.
void splitAttributes(const QByteArray &bytes, int from, int to, std::vector<RawAttribute> *out)
{
    const char *b = bytes.constData();
    int i = from;
    while (true) {
        while (i < to && isXmlSpace(uchar(b[i]))) {
            ++i;
        }
        if (i >= to || b[i] == '/' || b[i] == '>' || b[i] == '?') {
            return;
        }
        const int nameStart = i;
        while (i < to && !isXmlSpace(uchar(b[i])) && b[i] != '=') {
            ++i;
        }
        const int nameEnd = i;
        while (i < to && b[i] != '"' && b[i] != '\'') {
            ++i;
        }
        if (i >= to) {
            return;
        }
        const char quote = b[i];
        const int valueStart = ++i;
        while (i < to && b[i] != quote) {
            ++i;
        }
        out->push_back({{nameStart, nameEnd - nameStart}, {valueStart, i - valueStart}});
        ++i;
    }
}

// The UTF-16 length of valid UTF-8: one unit for each character, two for those beyond U+FFFF.
int utf16Length(const char *bytes, int size)
{
    int units = 0;
    for (int i = 0; i < size; ++i) {
        const uchar c = uchar(bytes[i]);
        units += int((c & 0xc0) != 0x80) + int(c >= 0xf0);
    }
    return units;
}

// ASCII, the common case, is appended without a temporary string.
void appendUtf8(QString *out, const char *bytes, int size)
{
    if (std::all_of(bytes, bytes + size, [](char c) { return uchar(c) < 0x80; })) {
        out->append(QLatin1String(bytes, size));
    } else {
        out->append(fromUtf8(bytes, size));
    }
}

// The digits of a character reference the reader found valid.
uint codePoint(const char *digits, const char *end, bool hex)
{
    uint code = 0;
    for (const char *d = digits; d < end; ++d) {
        const char c = *d;
        const uint digit = c >= 'a' ? uint(c - 'a' + 10)
            : c >= 'A'              ? uint(c - 'A' + 10)
                                    : uint(c - '0');
        // Leading zeros may be many; the value stays within Unicode.
        code = std::min(code * (hex ? 16 : 10) + digit, 0x110000u);
    }
    return code;
}

// Only the predefined entities and character references can occur, as no DTD is accepted.
QString resolveReferences(const QByteArray &bytes, Slice raw)
{
    const char *b = bytes.constData() + raw.start;
    const char *const end = b + raw.size;
    QString out;
    out.reserve(utf16Length(b, raw.size));
    while (b < end) {
        const char *amp = static_cast<const char *>(std::memchr(b, '&', size_t(end - b)));
        const char *semicolon
            = amp ? static_cast<const char *>(std::memchr(amp, ';', size_t(end - amp))) : nullptr;
        if (!semicolon) {
            appendUtf8(&out, b, int(end - b));
            break;
        }
        appendUtf8(&out, b, int(amp - b));
        const char *name = amp + 1;
        const auto is = [&](const char *entity) {
            const size_t length = std::strlen(entity);
            return size_t(semicolon - name) == length && std::memcmp(name, entity, length) == 0;
        };
        if (name < semicolon && *name == '#') {
            const bool hex = semicolon - name > 1 && name[1] == 'x';
            const uint code = codePoint(name + (hex ? 2 : 1), semicolon, hex);
            if (QChar::requiresSurrogates(code)) {
                out += QChar(QChar::highSurrogate(code));
                out += QChar(QChar::lowSurrogate(code));
            } else {
                out += QChar(code);
            }
        } else if (is("lt")) {
            out += QLatin1Char('<');
        } else if (is("gt")) {
            out += QLatin1Char('>');
        } else if (is("amp")) {
            out += QLatin1Char('&');
        } else if (is("quot")) {
            out += QLatin1Char('"');
        } else if (is("apos")) {
            out += QLatin1Char('\'');
        }
        b = semicolon + 1;
    }
    return out;
}

// A character in UTF-8, written directly: a payload holds a reference on every line, where a
// temporary string for each would cost more than the rest of its reading.
void appendCodePointUtf8(QByteArray *out, uint code)
{
    if (code < 0x80) {
        out->append(char(code));
    } else if (code < 0x800) {
        const char bytes[] = {char(0xc0 | (code >> 6)), char(0x80 | (code & 0x3f))};
        out->append(bytes, 2);
    } else if (code < 0x10000 && !QChar::isSurrogate(code)) {
        const char bytes[] = {char(0xe0 | (code >> 12)), char(0x80 | ((code >> 6) & 0x3f)),
            char(0x80 | (code & 0x3f))};
        out->append(bytes, 3);
    } else if (code >= 0x10000 && code <= 0x10ffff) {
        const char bytes[] = {char(0xf0 | (code >> 18)), char(0x80 | ((code >> 12) & 0x3f)),
            char(0x80 | ((code >> 6) & 0x3f)), char(0x80 | (code & 0x3f))};
        out->append(bytes, 4);
    } else {
        // The reader refuses such references; should one pass, it reads as QString gives it.
        const char32_t character = char32_t(code);
        out->append(QString::fromUcs4(&character, 1).toUtf8());
    }
}

// The same in UTF-8, for text whose bytes are handed on as they are.
QByteArray resolveReferencesUtf8(const QByteArray &bytes, Slice raw)
{
    const char *b = bytes.constData() + raw.start;
    const char *const end = b + raw.size;
    QByteArray out;
    out.reserve(raw.size);
    while (b < end) {
        const char *amp = static_cast<const char *>(std::memchr(b, '&', size_t(end - b)));
        const char *semicolon
            = amp ? static_cast<const char *>(std::memchr(amp, ';', size_t(end - amp))) : nullptr;
        if (!semicolon) {
            out.append(b, int(end - b));
            break;
        }
        out.append(b, int(amp - b));
        const char *name = amp + 1;
        const auto is = [&](const char *entity) {
            const size_t length = std::strlen(entity);
            return size_t(semicolon - name) == length && std::memcmp(name, entity, length) == 0;
        };
        if (name < semicolon && *name == '#') {
            const bool hex = semicolon - name > 1 && name[1] == 'x';
            appendCodePointUtf8(&out, codePoint(name + (hex ? 2 : 1), semicolon, hex));
        } else if (is("lt")) {
            out.append('<');
        } else if (is("gt")) {
            out.append('>');
        } else if (is("amp")) {
            out.append('&');
        } else if (is("quot")) {
            out.append('"');
        } else if (is("apos")) {
            out.append('\'');
        }
        b = semicolon + 1;
    }
    return out;
}

// Index of the '>' closing a start tag; attribute values may contain '>' themselves.
int tagEnd(const QByteArray &bytes, int from)
{
    const char *b = bytes.constData();
    char quote = 0;
    for (int i = from; i < bytes.size(); ++i) {
        if (quote) {
            if (b[i] == quote) {
                quote = 0;
            }
        } else if (b[i] == '"' || b[i] == '\'') {
            quote = b[i];
        } else if (b[i] == '>') {
            return i;
        }
    }
    return -1;
}

// The length of the reference starting at p, its '&', when the reader accepts it: 0 when it
// would not, -1 when the bytes end before it does.
int acceptedReferenceLength(const char *p, const char *end)
{
    const char *q = p + 1;
    if (q < end && *q == '#') {
        const bool hex = ++q < end && *q == 'x';
        q += hex ? 1 : 0;
        const char *const digits = q;
        while (q < end && (hex ? std::isxdigit(uchar(*q)) : std::isdigit(uchar(*q)))) {
            ++q;
        }
        if (q == end) {
            return -1;
        }
        return *q == ';' && q > digits && isXmlChar(codePoint(digits, q, hex)) ? int(q + 1 - p) : 0;
    }
    static const char *const entities[] = {"lt;", "gt;", "amp;", "apos;", "quot;"};
    for (const char *entity : entities) {
        const int length = int(std::strlen(entity));
        const int present = int(std::min<std::ptrdiff_t>(length, end - q));
        if (std::memcmp(q, entity, size_t(present)) == 0) {
            return present == length ? length + 1 : -1;
        }
    }
    return 0;
}

// What the bytes from a place in content hold, up to the next markup.
enum class PlainText {
    Ends, // text the reader is sure to accept, then '<'
    Unsure, // something only the reader may judge
    Unended, // accepted text so far, but the bytes end before the markup
};

// The bytes a scan of text must stop at: controls (of which tab and line ends are text), the
// markup and reference starts, '>' for "]]>", and the lead byte of U+FFFE and U+FFFF.
constexpr std::array<bool, 256> textStops = [] {
    std::array<bool, 256> stops {};
    for (int c = 0; c < 0x20; ++c) {
        stops[size_t(c)] = true;
    }
    for (const uchar c : {uchar('<'), uchar('&'), uchar('>'), uchar(0xef)}) {
        stops[c] = true;
    }
    return stops;
}();

// Scans the text that starts at from, going on at *pos. Ends leaves the '<' at *pos; Unended
// leaves where to go on once more bytes have come, before a reference or character they cut.
// *references tells whether the text so far holds one. The bytes are valid UTF-8 with no NUL,
// as both readings check that first.
PlainText scanPlainText(const QByteArray &bytes, int from, int *pos, bool *references)
{
    const char *const b = bytes.constData();
    const char *const end = b + bytes.size();
    for (const char *p = b + *pos; p < end; ++p) {
        if (!textStops[uchar(*p)]) {
            continue;
        }
        switch (uchar(*p)) {
        case '\t':
        case '\n':
        case '\r':
            continue;
        case '<':
            *pos = int(p - b);
            return PlainText::Ends;
        case '>':
            // "]]>" is no character data; the reader's refusal of it is kept as it is.
            if (p - b >= from + 2 && p[-1] == ']' && p[-2] == ']') {
                return PlainText::Unsure;
            }
            continue;
        case '&': {
            const int length = acceptedReferenceLength(p, end);
            if (length < 0) {
                *pos = int(p - b);
                return PlainText::Unended;
            }
            if (length == 0) {
                return PlainText::Unsure;
            }
            *references = true;
            p += length - 1;
            continue;
        }
        case 0xef:
            // U+FFFE and U+FFFF are no characters.
            if (end - p < 3) {
                *pos = int(p - b);
                return PlainText::Unended;
            }
            if (uchar(p[1]) == 0xbf && (uchar(p[2]) == 0xbe || uchar(p[2]) == 0xbf)) {
                return PlainText::Unsure;
            }
            continue;
        default:
            return PlainText::Unsure; // a control character
        }
    }
    *pos = int(end - b);
    return PlainText::Unended;
}

// A byte-order mark or the first bytes decide, as they do for QXmlStreamReader.
QTextCodec *detectedCodec(const QByteArray &data, bool *certain)
{
    *certain = true;
    if (QTextCodec *codec = QTextCodec::codecForUtfText(data, nullptr)) {
        return codec;
    }
    const char *d = data.constData();
    if (data.size() >= 4 && d[0] == '<' && d[1] == 0 && d[2] == '?' && d[3] == 0) {
        return QTextCodec::codecForName("UTF-16LE");
    }
    if (data.size() >= 4 && d[0] == 0 && d[1] == '<' && d[2] == 0 && d[3] == '?') {
        return QTextCodec::codecForName("UTF-16BE");
    }
    *certain = false;
    return QTextCodec::codecForMib(106);
}

// The encoding named in an XML declaration starting at from in UTF-8 bytes, or an empty string.
// Bytes invalid in UTF-8 are never markup, so they cannot move the declaration's parts.
QString declaredEncoding(const QByteArray &bytes, int from)
{
    if (!startsAt(bytes, from, QLatin1String("<?xml")) || bytes.size() < from + 6
        || !isXmlSpace(uchar(bytes.at(from + 5)))) {
        return QString();
    }
    const int end = bytes.indexOf("?>", from);
    std::vector<RawAttribute> pseudoAttributes;
    splitAttributes(bytes, from + 5, end < 0 ? from + 5 : end, &pseudoAttributes);
    for (const RawAttribute &attribute : pseudoAttributes) {
        if (spells(bytes, attribute.name, QLatin1String("encoding"))) {
            return decoded(bytes, attribute.value);
        }
    }
    return QString();
}

// UTF-16 with a byte-order mark may be declared as UTF-16, UTF-16LE or UTF-16BE alike.
int encodingFamily(const QTextCodec *codec)
{
    const int mib = codec->mibEnum();
    return mib >= 1013 && mib <= 1015 ? 1015 : mib >= 1017 && mib <= 1019 ? 1017 : mib;
}

// QtXml takes an encoding from the first markup of any document starting with "<?xml", also from
// a processing instruction such as <?xml-stylesheet?>, and reads the rest in it: where that is
// not the encoding the answer is in, it fails or builds another tree.
bool qtXmlSwitchesEncoding(const QByteArray &bytes, int from, const QTextCodec *codec)
{
    if (!startsAt(bytes, from, QLatin1String("<?xml"))) {
        return false;
    }
    const int end = bytes.indexOf('>', from);
    const int keyword = bytes.indexOf("encoding", from);
    if (end < 0 || keyword < 0 || keyword >= end) {
        return false;
    }
    const char *b = bytes.constData();
    const auto isQuote = [](char c) { return c == '"' || c == '\''; };
    const int open = int(std::find_if(b + keyword, b + end, isQuote) - b);
    if (open == end) {
        return false;
    }
    const int close = int(std::find_if(b + open + 1, b + end, isQuote) - b);
    const QString name = decoded(bytes, {open + 1, close - open - 1});
    const QTextCodec *named = name.isEmpty() ? nullptr : QTextCodec::codecForName(name.toLatin1());
    return named && encodingFamily(named) != encodingFamily(codec);
}

// A surrogate without its partner is no character; UTF-16 decoding lets it through, and the
// reader would turn it into a "?". *high carries a high surrogate that ends one block of a text
// over to the next; one still pending at the very end is unpaired too.
bool hasUnpairedSurrogate(const QString &text, bool *high)
{
    const ushort *u = text.utf16();
    const int size = text.size();
    bool pending = *high;
    for (int i = 0; i < size; ++i) {
        if (pending) {
            if (!QChar::isLowSurrogate(u[i])) {
                return true;
            }
            pending = false;
        } else if (QChar::isSurrogate(u[i])) {
            if (QChar::isLowSurrogate(u[i])) {
                return true;
            }
            pending = true;
        }
    }
    *high = pending;
    return false;
}

// NUL is no XML character in any encoding; read from decoded text, the reader would skip it.
bool isCleanText(const QString &text, bool *high)
{
    return !hasUnpairedSurrogate(text, high) && !text.contains(QChar(0));
}

// Whether data decodes as UTF-8 without error into clean text. It is decoded in blocks, the
// decoder's state carried from one to the next, so that no copy of a large answer is held.
bool isCleanUtf8(const QByteArray &data)
{
    constexpr int blockSize = 64 * 1024;
    QTextCodec *codec = QTextCodec::codecForMib(106);
    QTextCodec::ConverterState state;
    bool high = false;
    for (int at = 0; at < data.size(); at += blockSize) {
        const QString block = codec->toUnicode(
            data.constData() + at, std::min(blockSize, data.size() - at), &state);
        if (state.invalidChars > 0 || !isCleanText(block, &high)) {
            return false;
        }
    }
    return state.remainingChars == 0 && !high;
}

// Checks UTF-8 as QTextCodec's decoder reads it (Unicode's well-formed sequences: no overlong
// form, no surrogate, nothing beyond U+10FFFF) and that it holds no NUL, without decoding it; a
// sequence cut by the end of one block goes on in the next.
class Utf8Check
{
public:
    bool feed(const char *bytes, int size)
    {
        const uchar *b = reinterpret_cast<const uchar *>(bytes);
        const uchar *const end = b + size;
        while (b < end) {
            // Most of an answer is ASCII without NUL, passed eight bytes at a time.
            constexpr quint64 ones = 0x0101010101010101ull;
            constexpr quint64 highs = 0x8080808080808080ull;
            quint64 word = 0;
            while (m_need == 0 && end - b >= 8
                && (std::memcpy(&word, b, 8), ((word | ((word - ones) & ~word)) & highs) == 0)) {
                b += 8;
            }
            if (b == end) {
                break;
            }
            const uchar c = *b++;
            if (m_need > 0) {
                if (c < m_low || c > m_high) {
                    return false;
                }
                m_low = 0x80;
                m_high = 0xbf;
                --m_need;
            } else if (c < 0x80) {
                if (c == 0) {
                    return false;
                }
            } else if (c < 0xc2) {
                return false;
            } else if (c < 0xe0) {
                m_need = 1;
            } else if (c < 0xf0) {
                m_need = 2;
                m_low = c == 0xe0 ? 0xa0 : 0x80;
                m_high = c == 0xed ? 0x9f : 0xbf;
            } else if (c < 0xf5) {
                m_need = 3;
                m_low = c == 0xf0 ? 0x90 : 0x80;
                m_high = c == 0xf4 ? 0x8f : 0xbf;
            } else {
                return false;
            }
        }
        return true;
    }
    bool complete() const { return m_need == 0; }

private:
    int m_need = 0;
    uchar m_low = 0x80;
    uchar m_high = 0xbf;
};

enum class Reading { Refused, AsUtf8, AsText };

// What the first bytes of an answer decide, up to the end of its first markup: UTF-8 read as the
// bytes it is, another encoding (*codec) decoded first, or a refusal. *detectedUtf8 tells
// whether the first bytes or a byte-order mark chose UTF-8.
Reading headReading(const QByteArray &head, QTextCodec **codec, bool *detectedUtf8)
{
    bool certain = false;
    *codec = detectedCodec(head, &certain);
    *detectedUtf8 = encodingFamily(*codec) == 106;
    if (!*detectedUtf8) {
        return Reading::AsText;
    }
    const int start = head.startsWith("\xef\xbb\xbf") ? 3 : 0;
    const QString declared = declaredEncoding(head, start);
    QTextCodec *named
        = declared.isEmpty() ? nullptr : QTextCodec::codecForName(declared.toLatin1());
    if ((!declared.isEmpty() && !named)
        || (declared.isEmpty() && qtXmlSwitchesEncoding(head, start, *codec))) {
        return Reading::Refused;
    }
    if (!named || encodingFamily(named) == 106) {
        return Reading::AsUtf8;
    }
    // QXmlStreamReader and QtXml both fail where the byte-order mark disagrees.
    if (certain) {
        return Reading::Refused;
    }
    *codec = named;
    return Reading::AsText;
}

// Whether the declaration of a text that a byte-order mark or the first bytes made another
// encoding than UTF-8 agrees with it; utf8Head is the start of the text in UTF-8.
bool textHeadAgrees(const QByteArray &utf8Head, const QTextCodec *codec)
{
    const QString declared = declaredEncoding(utf8Head, 0);
    if (declared.isEmpty()) {
        return !qtXmlSwitchesEncoding(utf8Head, 0, codec);
    }
    const QTextCodec *named = QTextCodec::codecForName(declared.toLatin1());
    return named && encodingFamily(named) == encodingFamily(codec);
}

// Checks the encoding here, not in the reader, so that a byte sequence invalid in it is refused
// rather than replaced. UTF-8, the usual encoding, is read as the bytes it is; any other
// encoding is decoded into *text, and *utf8 gets that text as UTF-8 for the cursor to follow.
Reading documentReading(const QByteArray &data, QString *text, QByteArray *utf8)
{
    QTextCodec *codec = nullptr;
    bool detectedUtf8 = false;
    const Reading reading = headReading(data, &codec, &detectedUtf8);
    if (reading == Reading::Refused) {
        return reading;
    }
    if (reading == Reading::AsUtf8) {
        return isCleanUtf8(data) ? Reading::AsUtf8 : Reading::Refused;
    }
    QTextCodec::ConverterState state;
    *text = codec->toUnicode(data.constData(), data.size(), &state);
    bool high = false;
    if (state.invalidChars + state.remainingChars > 0 || !isCleanText(*text, &high) || high) {
        return Reading::Refused;
    }
    *utf8 = text->toUtf8();
    if (!detectedUtf8 && !textHeadAgrees(*utf8, codec)) {
        return Reading::Refused;
    }
    return Reading::AsText;
}

// QXmlStreamReader takes too long over a start tag with very many attributes (its duplicate
// check is quadratic), so those, and any document type declaration, are refused beforehand. The
// scan goes block by block, its place kept between them, so that an answer arriving in pieces
// costs no more than one read whole.
class Prescan
{
public:
    explicit Prescan(int maxAttributes)
        : m_maxAttributes(maxAttributes)
    { }

    // False once the bytes seen so far hold what is refused.
    bool feed(const char *b, int size);
    // Where a comment, CDATA section or processing instruction that has not ended yet starts,
    // counted from the first byte fed; -1 outside one.
    qint64 unendedLongToken() const
    {
        return m_mode == Mode::Bang || m_mode == Mode::Comment || m_mode == Mode::Cdata
                || m_mode == Mode::Instruction
            ? m_markupStart
            : -1;
    }

private:
    enum class Mode { Text, Open, Bang, Comment, Cdata, Instruction, Tag };

    const int m_maxAttributes;
    Mode m_mode = Mode::Text;
    // In Bang, how much of "<!--" or "<![CDATA[" has matched; in Comment, Cdata and
    // Instruction, how much of the closing marker.
    int m_matched = 0;
    const char *m_marker = nullptr;
    int m_attributes = 0;
    char m_quote = 0;
    // The bytes fed before this block, and where the last markup began.
    qint64 m_offset = 0;
    qint64 m_markupStart = -1;
};

const char comment[] = "<!--";
const char cdataEnd[] = "]]>";
const char cdata[] = "<![CDATA[";

bool Prescan::feed(const char *b, int size)
{
    int i = 0;
    while (i < size) {
        const char c = b[i];
        switch (m_mode) {
        case Mode::Text: {
            const void *lt = std::memchr(b + i, '<', size_t(size - i));
            if (!lt) {
                i = size;
                continue;
            }
            i = int(static_cast<const char *>(lt) - b);
            m_markupStart = m_offset + i;
            ++i;
            m_mode = Mode::Open;
            continue;
        }
        case Mode::Open:
            if (c == '!') {
                m_mode = Mode::Bang;
                m_matched = 2;
            } else if (c == '?') {
                m_mode = Mode::Instruction;
                m_matched = 0;
            } else if (c == '/') {
                m_mode = Mode::Text;
            } else {
                m_mode = Mode::Tag;
                m_attributes = 0;
                m_quote = 0;
                continue; // the character after '<' is part of the tag
            }
            break;
        case Mode::Bang:
            // After "<!" the next character tells which of the two markers must follow.
            if (m_matched == 2) {
                m_marker = c == '-' ? comment : c == '[' ? cdata : nullptr;
            }
            if (!m_marker || c != m_marker[m_matched]) {
                return false;
            }
            if (m_marker[++m_matched] == '\0') {
                m_mode = m_marker == comment ? Mode::Comment : Mode::Cdata;
                m_matched = 0;
            }
            break;
        case Mode::Comment:
        case Mode::Cdata: {
            const char dash = m_mode == Mode::Comment ? '-' : ']';
            if (c == dash) {
                m_matched = std::min(m_matched + 1, 2);
            } else if (c == '>' && m_matched == 2) {
                m_mode = Mode::Text;
            } else {
                m_matched = 0;
            }
            break;
        }
        case Mode::Instruction:
            if (c == '?') {
                m_matched = 1;
            } else if (c == '>' && m_matched == 1) {
                m_mode = Mode::Text;
            } else {
                m_matched = 0;
            }
            break;
        case Mode::Tag:
            if (m_quote) {
                if (c == m_quote) {
                    m_quote = 0;
                }
            } else if (c == '"' || c == '\'') {
                m_quote = c;
            } else if (c == '=') {
                if (++m_attributes > m_maxAttributes) {
                    return false;
                }
            } else if (c == '>') {
                m_mode = Mode::Text;
            } else if (c == '<') {
                m_markupStart = m_offset + i;
                m_mode = Mode::Open;
            }
            break;
        }
        ++i;
    }
    m_offset += size;
    return true;
}

bool passesPrescan(const QByteArray &bytes, int maxAttributes)
{
    Prescan scan(maxAttributes);
    return scan.feed(bytes.constData(), bytes.size());
}

// A copy of just the referenced characters. QStringRef::toString() hands out the whole string
// when the reference spans it, and the reader's buffer so kept by a node holds far more room
// than its text.
QString ownCopy(const QStringRef &text)
{
    return text.isNull() ? QString() : QString(text.unicode(), text.size());
}

// Shares one QString among the many elements with the same name or namespace, as QtXml does.
class StringCache
{
public:
    QString get(const QStringRef &text)
    {
        QString &slot = m_slots[qHash(text) % m_slots.size()];
        if (slot.isNull() || slot != text) {
            slot = ownCopy(text);
        }
        return slot;
    }

private:
    std::array<QString, 256> m_slots;
};

/**
 * Builds the DOM from the reader's tokens while a cursor follows them through the answer's
 * UTF-8 bytes: the reader normalises line ends and attribute white space, which QtXml keeps as
 * written. Every delimiter the cursor looks for is ASCII, and no byte of a longer UTF-8
 * sequence is, so it finds them in the bytes without decoding; only what it hands to the tree
 * is decoded, slice by slice.
 *
 * Streaming, it is fed the bytes block by block and tells a sink of each element and text; it
 * then builds only the subtrees the sink asks for, and drops the bytes it has read.
 */
class DomBuilder
{
public:
    // bytes is the answer in UTF-8, its content starting at start (past a byte-order mark).
    // The reader reads text when there is one, decoded from another encoding; otherwise the
    // bytes as they are, through a device, which it decodes in small blocks: given the bytes
    // whole, it would decode them all into one copy of the text.
    DomBuilder(
        const QByteArray &bytes, int start, const QString *text, const XmlParseLimits &limits)
        : m_bytes(bytes)
        , m_limits(limits)
        , m_document(QString())
        , m_current(m_document)
        , m_pos(start)
    {
        if (text) {
            m_reader.addData(*text);
        } else {
            m_device.setData(bytes);
            m_device.open(QIODevice::ReadOnly);
            m_reader.setDevice(&m_device);
        }
        m_reader.setNamespaceProcessing(true);
    }

    // Streaming: the content starts at start of the first bytes fed; text tells that they are
    // UTF-8 made from another encoding, which the reader must not switch from.
    DomBuilder(XmlStreamSink *sink, int start, bool text, const XmlParseLimits &limits)
        : m_limits(limits)
        , m_sink(sink)
        , m_pos(start)
    {
        if (text) {
            m_reader.addData(QString()); // keeps the reader from the declared encoding
        }
        m_reader.setNamespaceProcessing(true);
        m_bytesName = sink->bytesElementName().toUtf8();
        // Reserved, the room stays when the bytes read go.
        m_bytes.reserve(64 * 1024);
    }

    bool run();
    QDomDocument document() const { return m_document; }

    enum class Pumped { More, Failed };
    // Streaming: the next UTF-8 bytes, and what reading the tokens they complete gave. The
    // reader is not given the bytes from heldFrom on, counted from the first byte fed, if not -1:
    // it goes back over a comment, CDATA section or instruction from its start each time its
    // input runs out inside one, which for one arriving in many blocks costs their square.
    Pumped feed(const QByteArray &bytes, qint64 heldFrom);
    // Streaming: whether the document fed has ended well-formed.
    bool finish();

private:
    bool handle(QXmlStreamReader::TokenType token);
    bool readTokens();
    int readerStop(int limit);
    enum class Skipped { No, Yes, Wait, Failed };
    Skipped skipPlainText();
    void dropReadBytes();
    bool startDocument();
    bool startElement();
    bool endElement();
    void characters();
    bool cdata();
    bool comment();
    bool processingInstruction();
    bool flushText();
    void textBytes(Slice raw, bool references);
    bool building() const { return !m_current.isNull(); }
    int markupStart(QLatin1String marker) const;
    int rawAttributeIndex(int index, const QStringRef &qualifiedName) const;
    bool declaredLater(const QStringRef &prefix, int rawIndex) const;
    const QString *boundNamespace(const QStringRef &prefix, int bindings) const;
    bool isDeclaration(Slice name) const
    {
        return spells(m_bytes, name, QLatin1String("xmlns"))
            || (name.size >= 6 && startsAt(m_bytes, name.start, QLatin1String("xmlns:")));
    }

    QByteArray m_bytes;
    const XmlParseLimits m_limits;
    XmlStreamSink *const m_sink = nullptr;
    QBuffer m_device;
    QXmlStreamReader m_reader;
    QDomDocument m_document;
    // Where new nodes go; null while a streaming read builds nothing.
    QDomNode m_current;
    // The depth of the subtree a streaming read builds, 0 when it builds none.
    int m_treeDepth = 0;
    bool m_rootEnded = false;
    // Prefix bindings in scope, the default namespace under the empty prefix, with their URIs as
    // written; and where each open element's own bindings begin.
    std::vector<std::pair<QString, QString>> m_bindings {
        {QStringLiteral("xml"), QStringLiteral("http://www.w3.org/XML/1998/namespace")}};
    std::vector<int> m_bindingMarks;
    std::vector<RawAttribute> m_rawAttributes;
    std::vector<int> m_rawIndexes;
    std::vector<int> m_rawDeclarations;
    StringCache m_names;
    int m_pos = 0;
    bool m_emptyElementOpen = false;
    bool m_inText = false;
    int m_textStart = 0;
    int m_textPieces = 0;
    bool m_textIsSpace = false;
    bool m_textWanted = false;
    QString m_textValue;
    // Streaming: the bytes before this are the reader's; and how many have gone before m_bytes.
    int m_fed = 0;
    qint64 m_dropped = 0;
    // Streaming: the local name, in UTF-8, of the element whose text the sink takes as bytes; the
    // reader is paused after each start tag of that name, so that the text is read here.
    QByteArray m_bytesName;
    // A pause fell inside a token, so the tag was no markup there: pauses stop for good, so
    // that the reader is never made to go back over a long token again and again.
    bool m_pausesFailed = false;
    bool m_pausedAtTag = false;
    // Where the scan of a text that the bytes ended in goes on, and where one found something
    // only the reader may judge.
    int m_plainFrom = -1;
    bool m_plainReferences = false;
    int m_plainUnsure = -1;
};

bool DomBuilder::handle(QXmlStreamReader::TokenType token)
{
    const bool text = token == QXmlStreamReader::Characters && !m_reader.isCDATA();
    if (!text && !flushText()) {
        return false;
    }
    switch (token) {
    case QXmlStreamReader::StartDocument:
        return startDocument();
    case QXmlStreamReader::StartElement:
        return startElement();
    case QXmlStreamReader::EndElement:
        return endElement();
    case QXmlStreamReader::Characters:
        if (text) {
            characters();
            return true;
        }
        return cdata();
    case QXmlStreamReader::Comment:
        return comment();
    case QXmlStreamReader::ProcessingInstruction:
        return processingInstruction();
    default: // an error, a DTD, or a reference to an undeclared entity
        return false;
    }
}

bool DomBuilder::run()
{
    while (!m_reader.atEnd()) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        if (token == QXmlStreamReader::EndDocument) {
            return flushText() && !m_reader.hasError();
        }
        if (!handle(token)) {
            return false;
        }
    }
    return false;
}

DomBuilder::Pumped DomBuilder::feed(const QByteArray &bytes, qint64 heldFrom)
{
    m_bytes.append(bytes);
    const int limit = heldFrom < 0 ? m_bytes.size() : int(heldFrom - m_dropped);
    // The reader may hold bytes it has not read yet: after the end of the root it pauses at
    // each token, with or without more input.
    bool read = false;
    while (true) {
        const Skipped skipped = skipPlainText();
        if (skipped == Skipped::Failed) {
            return Pumped::Failed;
        }
        if (skipped == Skipped::Wait || (m_fed >= limit && read)) {
            break;
        }
        m_pausedAtTag = false;
        if (m_fed < limit) {
            const int stop = readerStop(limit);
            m_reader.addData(QByteArray(m_bytes.constData() + m_fed, stop - m_fed));
            m_fed = stop;
        }
        read = true;
        if (!readTokens()) {
            return Pumped::Failed;
        }
        if (m_pausedAtTag && (m_inText || m_pos != m_fed)) {
            m_pausesFailed = true;
        }
    }
    dropReadBytes();
    return Pumped::More;
}

// Reads the tokens the bytes fed complete.
bool DomBuilder::readTokens()
{
    while (true) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        // Fed in blocks, the reader tells the end of the document each time the data runs out
        // after the root, and reads on if more comes.
        if (token == QXmlStreamReader::EndDocument
            || (token == QXmlStreamReader::Invalid
                && m_reader.error() == QXmlStreamReader::PrematureEndOfDocumentError)) {
            return true;
        }
        if (!handle(token)) {
            return false;
        }
    }
}

// Where the reader's input pauses next: after the next start tag with the local name of the
// sink's bytes element, or before one the bytes cut; or at the end of the bytes. The tag found
// may be none (inside a comment) or another element's; the reader, paused, tells.
int DomBuilder::readerStop(int limit)
{
    if (m_bytesName.isEmpty() || m_pausesFailed) {
        return limit;
    }
    const char *const b = m_bytes.constData();
    for (int from = m_fed;;) {
        const int at = m_bytes.indexOf(m_bytesName, from);
        const int after = at + m_bytesName.size();
        if (at < 0 || after >= limit) {
            return limit;
        }
        from = at + 1;
        // The name must be a whole one, after "<" or "<prefix:", and not that of an end tag.
        const char next = b[after];
        if (next != '>' && next != '/' && !isXmlSpace(uchar(next))) {
            continue;
        }
        int open = at - 1;
        if (open >= m_fed && b[open] == ':') {
            const int bound = std::max(m_fed, open - 256);
            while (--open >= bound && !std::strchr("<>/:\"'= \t\r\n", b[open])) { }
        }
        if (open < m_fed || b[open] != '<' || (open + 1 < at && b[open + 1] == ':')) {
            continue;
        }
        const int end = tagEnd(m_bytes, after);
        if (end >= 0 && end < limit) {
            m_pausedAtTag = true;
            return end + 1;
        }
        // A tag cut by the end of the bytes: the reader waits before it.
        return open > m_fed ? open : limit;
    }
}

// Where the reader paused right after markup, and what follows is text that the sink takes
// only as bytes, that text is read here: the reader would decode it into a string that is
// thrown away, which is most of the cost of reading an answer full of payloads. Text that only
// the reader may judge is left to it.
DomBuilder::Skipped DomBuilder::skipPlainText()
{
    if (!m_sink || building() || m_inText || m_pos != m_fed || m_bindingMarks.empty()
        || m_plainUnsure == m_fed || !m_sink->wantsText() || !m_sink->wantsBytes()) {
        return Skipped::No;
    }
    if (m_plainFrom < m_fed) {
        m_plainFrom = m_fed;
        m_plainReferences = false;
    }
    int end = m_plainFrom;
    switch (scanPlainText(m_bytes, m_fed, &end, &m_plainReferences)) {
    case PlainText::Unsure:
        m_plainFrom = -1;
        m_plainUnsure = m_fed;
        return Skipped::No;
    case PlainText::Unended:
        m_plainFrom = end;
        return Skipped::Wait;
    case PlainText::Ends:
        break;
    }
    m_plainFrom = -1;
    if (end == m_fed) {
        return Skipped::No;
    }
    // What flushText() would do with the text, whose checks the scan has made.
    textBytes({m_fed, end - m_fed}, m_plainReferences);
    m_pos = m_fed = end;
    return Skipped::Yes;
}

// The bytes before the cursor are read; once they are half of the buffer or more, they go, so
// that each block fits the room the last one left rather than growing the buffer.
void DomBuilder::dropReadBytes()
{
    const int read = m_inText ? m_textStart : m_pos;
    if (read == 0 || read < m_bytes.size() - read) {
        return;
    }
    m_bytes.remove(0, read);
    m_dropped += read;
    m_pos -= read;
    m_textStart -= read;
    m_fed -= read;
    m_plainFrom = m_plainFrom < 0 ? -1 : m_plainFrom - read;
    m_plainUnsure = m_plainUnsure < 0 ? -1 : m_plainUnsure - read;
}

bool DomBuilder::finish()
{
    // The reader cannot tell the end of fed data from a pause: the document has ended when its
    // root has, and nothing but white space follows what was read.
    if (!flushText() || !m_rootEnded) {
        return false;
    }
    const char *b = m_bytes.constData();
    return std::all_of(b + m_pos, b + m_bytes.size(), [](char c) { return isXmlSpace(uchar(c)); });
}

int DomBuilder::markupStart(QLatin1String marker) const
{
    int i = m_pos;
    while (i < m_bytes.size() && isXmlSpace(uchar(m_bytes.at(i)))) {
        ++i;
    }
    return startsAt(m_bytes, i, marker) ? i : -1;
}

bool DomBuilder::startDocument()
{
    if (m_reader.documentVersion().isEmpty()) {
        return true;
    }
    const int start = markupStart(QLatin1String("<?xml"));
    const int end = start < 0 ? -1 : m_bytes.indexOf("?>", start);
    if (end < 0) {
        return false;
    }
    m_rawAttributes.clear();
    splitAttributes(m_bytes, start + 5, end, &m_rawAttributes);
    m_pos = end + 2;

    // The reader lets a pseudo-attribute repeat; QtXml keeps the declaration as a processing
    // instruction, rewritten with single quotes.
    static const char *const names[] = {"version", "encoding", "standalone"};
    QString data;
    size_t next = 0;
    for (const RawAttribute &attribute : m_rawAttributes) {
        while (next < std::size(names)
            && !spells(m_bytes, attribute.name, QLatin1String(names[next]))) {
            ++next;
        }
        if (next == std::size(names) || (data.isEmpty() && next != 0)) {
            return false;
        }
        if (!data.isEmpty()) {
            data += QLatin1Char(' ');
        }
        data += QLatin1String(names[next++]) + QLatin1String("='")
            + decoded(m_bytes, attribute.value) + QLatin1Char('\'');
    }
    if (!m_sink) {
        m_document.appendChild(m_document.createProcessingInstruction(QStringLiteral("xml"), data));
    }
    return true;
}

bool DomBuilder::startElement()
{
    const QStringRef qualifiedName = m_reader.qualifiedName();
    const QXmlStreamAttributes attributes = m_reader.attributes();
    const QXmlStreamNamespaceDeclarations declarations = m_reader.namespaceDeclarations();
    if (int(m_bindingMarks.size()) >= m_limits.maxDepth
        || attributes.size() + declarations.size() > m_limits.maxAttributes
        || qualifiedName.size() > m_limits.maxNameLength || !isXmlName(qualifiedName)) {
        return false;
    }

    const int start = markupStart(QLatin1String("<"));
    const int nameLength = start < 0 ? -1 : spelledLength(m_bytes, start + 1, qualifiedName);
    if (nameLength < 0) {
        return false;
    }
    const int nameEnd = start + 1 + nameLength;
    const int end = tagEnd(m_bytes, nameEnd);
    if (end < 0) {
        return false;
    }
    m_emptyElementOpen = m_bytes.at(end - 1) == '/';
    m_pos = end + 1;

    // The reader normalises white space in attribute values and namespace URIs, QtXml keeps it
    // as written; and QtXml resolves an attribute's prefix with only the declarations written
    // before it.
    const char *b = m_bytes.constData();
    const bool rawValues = std::any_of(
        b + nameEnd, b + end, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });
    const bool prefixedAttribute = std::any_of(attributes.begin(), attributes.end(),
        [](const QXmlStreamAttribute &attribute) { return !attribute.prefix().isEmpty(); });
    const bool rawOrder = rawValues || (!declarations.isEmpty() && prefixedAttribute);
    if (rawOrder) {
        m_rawAttributes.clear();
        m_rawIndexes.clear();
        m_rawDeclarations.clear();
        splitAttributes(m_bytes, nameEnd, end, &m_rawAttributes);
        // The reader lists attributes and declarations apart, each in document order.
        for (int i = 0; i < int(m_rawAttributes.size()); ++i) {
            (isDeclaration(m_rawAttributes[i].name) ? m_rawDeclarations : m_rawIndexes)
                .push_back(i);
        }
    }

    const int outerBindings = int(m_bindings.size());
    m_bindingMarks.push_back(outerBindings);
    for (int i = 0; i < declarations.size(); ++i) {
        const QStringRef prefix = declarations.at(i).prefix();
        // A prefix declared twice in one tag is a repeated attribute, which the reader misses.
        if (prefix.size() > m_limits.maxNameLength || (!prefix.isEmpty() && !isXmlName(prefix))
            || boundNamespace(prefix, int(m_bindings.size()))
                != boundNamespace(prefix, outerBindings)) {
            return false;
        }
        QString uri = m_names.get(declarations.at(i).namespaceUri());
        if (rawValues && i < int(m_rawDeclarations.size())) {
            const RawAttribute &raw = m_rawAttributes[m_rawDeclarations[i]];
            if (sameText(m_bytes, tail(raw.name, 6), prefix)) {
                uri = resolveReferences(m_bytes, raw.value);
            }
        }
        if (uri.isNull()) {
            uri = QLatin1String(""); // xmlns="" is in scope, unlike no declaration at all
        }
        m_bindings.emplace_back(m_names.get(prefix), uri);
    }

    // QtXml gives an unprefixed element outside any default namespace a null URI and prefix.
    const QString *namespaceUri = boundNamespace(m_reader.prefix(), int(m_bindings.size()));
    if (!namespaceUri && !m_reader.prefix().isEmpty()) {
        return false;
    }
    if (m_sink) {
        QDomDocument tree;
        if (!m_sink->startElement(namespaceUri, m_reader.name(), int(m_bindingMarks.size()),
                building() ? nullptr : &tree)) {
            return false;
        }
        if (!tree.isNull()) {
            m_document = tree;
            m_current = tree;
            m_treeDepth = int(m_bindingMarks.size());
        }
    }
    if (!building()) {
        for (const QXmlStreamAttribute &attribute : attributes) {
            if (attribute.qualifiedName().size() > m_limits.maxNameLength
                || !isXmlName(attribute.qualifiedName())) {
                return false;
            }
        }
        return true;
    }
    QDomElement element = m_document.createElementNS(
        namespaceUri ? *namespaceUri : QString(), m_names.get(qualifiedName));

    for (int i = 0; i < attributes.size(); ++i) {
        const QXmlStreamAttribute &attribute = attributes.at(i);
        if (attribute.qualifiedName().size() > m_limits.maxNameLength
            || !isXmlName(attribute.qualifiedName())) {
            return false;
        }
        const int rawIndex = rawOrder ? rawAttributeIndex(i, attribute.qualifiedName()) : -1;
        const QString value = rawValues && rawIndex >= 0
            ? resolveReferences(m_bytes, m_rawAttributes[rawIndex].value)
            : ownCopy(attribute.value());
        // An unprefixed attribute is in no namespace, which QtXml marks with a null URI.
        QString attributeNamespace;
        if (!attribute.prefix().isEmpty()) {
            const bool late = rawIndex >= 0 && declaredLater(attribute.prefix(), rawIndex);
            const QString *bound
                = boundNamespace(attribute.prefix(), late ? outerBindings : int(m_bindings.size()));
            if (bound) {
                attributeNamespace = *bound;
            }
        }
        element.setAttributeNS(attributeNamespace, m_names.get(attribute.qualifiedName()), value);
    }

    m_current.appendChild(element);
    m_current = element;
    return true;
}

int DomBuilder::rawAttributeIndex(int index, const QStringRef &qualifiedName) const
{
    if (index < int(m_rawIndexes.size())
        && sameText(m_bytes, m_rawAttributes[m_rawIndexes[index]].name, qualifiedName)) {
        return m_rawIndexes[index];
    }
    for (int i = 0; i < int(m_rawAttributes.size()); ++i) {
        if (sameText(m_bytes, m_rawAttributes[i].name, qualifiedName)) {
            return i;
        }
    }
    return -1;
}

bool DomBuilder::declaredLater(const QStringRef &prefix, int rawIndex) const
{
    return std::any_of(m_rawDeclarations.begin(), m_rawDeclarations.end(), [&](int i) {
        return i > rawIndex && sameText(m_bytes, tail(m_rawAttributes[i].name, 6), prefix);
    });
}

// The URI bound to prefix among the first bindings, innermost first; null when unbound.
const QString *DomBuilder::boundNamespace(const QStringRef &prefix, int bindings) const
{
    for (int i = bindings - 1; i >= 0; --i) {
        if (m_bindings[i].first == prefix) {
            return &m_bindings[i].second;
        }
    }
    return nullptr;
}

bool DomBuilder::endElement()
{
    if (m_emptyElementOpen) {
        m_emptyElementOpen = false;
    } else {
        const int start = markupStart(QLatin1String("</"));
        const int end = start < 0 ? -1 : m_bytes.indexOf('>', start);
        if (end < 0) {
            return false;
        }
        m_pos = end + 1;
    }
    const int depth = int(m_bindingMarks.size());
    m_bindings.resize(m_bindingMarks.back());
    m_bindingMarks.pop_back();
    m_rootEnded = m_bindingMarks.empty();
    if (building()) {
        m_current = m_current.parentNode();
    }
    if (m_sink) {
        if (depth == m_treeDepth) {
            m_current = QDomNode();
            m_document = QDomDocument();
            m_treeDepth = 0;
        }
        m_sink->endElement(depth);
    }
    return true;
}

void DomBuilder::characters()
{
    if (m_inText) {
        ++m_textPieces;
        return;
    }
    m_inText = true;
    m_textPieces = 1;
    m_textStart = m_pos;
    // Most runs are indentation, which is dropped, and a streaming read wants few of the rest;
    // no need to copy those.
    m_textIsSpace = m_reader.isWhitespace();
    m_textWanted = building() || (m_sink && m_sink->wantsText());
    const bool bytes = !building() && m_sink && m_sink->wantsBytes();
    m_textValue = m_textIsSpace || !m_textWanted || bytes ? QString() : ownCopy(m_reader.text());
}

// False when the text holds "]]>", which XML 1.0 §2.4 forbids in character data: the reader
// misses it where its input ends between those characters.
bool DomBuilder::flushText()
{
    if (!m_inText) {
        return true;
    }
    m_inText = false;
    // The run ends where the markup after it starts, which has arrived by now.
    int end = m_bytes.indexOf('<', m_textStart);
    if (end < 0) {
        end = m_bytes.size();
    }
    m_pos = end;
    const char *b = m_bytes.constData();
    if (std::search(b + m_textStart, b + end, cdataEnd, cdataEnd + 3) != b + end) {
        return false;
    }
    if (!m_textWanted) {
        return true;
    }
    const Slice raw {m_textStart, end - m_textStart};
    if (!building() && m_sink->wantsBytes()) {
        textBytes(raw, std::memchr(m_bytes.constData() + raw.start, '&', size_t(raw.size)));
        return true;
    }
    // The reader turns line ends into \n, QtXml keeps them as written; a run the reader cut in
    // pieces is resolved from the bytes as a whole.
    if (m_textPieces == 1
        && !std::memchr(m_bytes.constData() + raw.start, '\r', size_t(raw.size))) {
        if (m_textIsSpace) {
            return true;
        }
    } else {
        m_textValue = resolveReferences(m_bytes, raw);
    }
    if (!isBlank(m_textValue)) {
        if (m_current.isElement()) {
            m_current.appendChild(m_document.createTextNode(m_textValue));
        }
        if (m_sink && m_sink->wantsText()) {
            m_sink->text(m_textValue, int(m_bindingMarks.size()));
        }
    }
    m_textValue.clear();
    return true;
}

// The text as the tree would hold it, in UTF-8: without references, the bytes as written.
void DomBuilder::textBytes(Slice raw, bool references)
{
    const char *b = m_bytes.constData() + raw.start;
    const int depth = int(m_bindingMarks.size());
    const QByteArray value
        = references ? resolveReferencesUtf8(m_bytes, raw) : QByteArray(b, raw.size);
    // Blank is decided in QChar's wide sense, so a text of other than ASCII is decoded for it.
    const char *const end = value.constData() + value.size();
    const char *visible
        = std::find_if(value.constData(), end, [](char c) { return !isXmlSpace(uchar(c)); });
    if (visible == end
        || (uchar(*visible) >= 0x80 && isBlank(fromUtf8(value.constData(), value.size())))) {
        return;
    }
    m_sink->textBytes(value, depth);
}

bool DomBuilder::cdata()
{
    const int start = markupStart(QLatin1String("<![CDATA["));
    const int end = start < 0 ? -1 : m_bytes.indexOf("]]>", start + 9);
    if (end < 0) {
        return false;
    }
    m_pos = end + 3;
    const bool wanted = m_sink && m_sink->wantsText();
    if (wanted && !building() && m_sink->wantsBytes()) {
        m_sink->textBytes(m_bytes.mid(start + 9, end - start - 9), int(m_bindingMarks.size()));
    } else if (building() || wanted) {
        const QString value = decoded(m_bytes, {start + 9, end - start - 9});
        if (building()) {
            m_current.appendChild(m_document.createCDATASection(value));
        }
        if (wanted) {
            m_sink->text(value, int(m_bindingMarks.size()));
        }
    }
    return true;
}

bool DomBuilder::comment()
{
    const int start = markupStart(QLatin1String("<!--"));
    const int end = start < 0 ? -1 : m_bytes.indexOf("-->", start + 4);
    if (end < 0) {
        return false;
    }
    m_pos = end + 3;
    if (building()) {
        m_current.appendChild(
            m_document.createComment(decoded(m_bytes, {start + 4, end - start - 4})));
    }
    return true;
}

bool DomBuilder::processingInstruction()
{
    const QStringRef target = m_reader.processingInstructionTarget();
    const int start = markupStart(QLatin1String("<?"));
    if (start < 0 || target.size() > m_limits.maxNameLength || !isXmlName(target)) {
        return false;
    }
    const int targetLength = spelledLength(m_bytes, start + 2, target);
    if (targetLength < 0) {
        return false;
    }
    int dataStart = start + 2 + targetLength;
    const int end = m_bytes.indexOf("?>", dataStart);
    if (end < 0) {
        return false;
    }
    while (dataStart < end && isXmlSpace(uchar(m_bytes.at(dataStart)))) {
        ++dataStart;
    }
    m_pos = end + 2;
    if (!building()) {
        return true;
    }
    m_current.appendChild(m_document.createProcessingInstruction(
        ownCopy(target), decoded(m_bytes, {dataStart, end - dataStart})));
    return true;
}

} // namespace

QDomDocument parseDavDocument(const QByteArray &data, const XmlParseLimits &limits)
{
    QString text;
    QByteArray utf8;
    const Reading reading = documentReading(data, &text, &utf8);
    if (reading == Reading::Refused) {
        return {};
    }
    const bool asText = reading == Reading::AsText;
    const QByteArray &bytes = asText ? utf8 : data;
    if (!passesPrescan(bytes, limits.maxAttributes)) {
        return {};
    }
    const int start = !asText && data.startsWith("\xef\xbb\xbf") ? 3 : 0;
    DomBuilder builder(bytes, start, asText ? &text : nullptr, limits);
    text.clear();
    if (!builder.run()) {
        return {};
    }
    return builder.document();
}

XmlStreamSink::~XmlStreamSink() = default;

struct XmlStreamParser::Private
{
    Private(XmlStreamSink *sink, const XmlParseLimits &limits)
        : sink(sink)
        , limits(limits)
        , prescan(limits.maxAttributes)
    { }

    enum class Stage { Head, Body, TextHead, Ended };

    bool refuse()
    {
        stage = Stage::Ended;
        builder.reset();
        head.clear();
        return false;
    }
    bool takeHead(bool last);
    bool body(const QByteArray &bytes, bool last);
    bool parse(const QByteArray &utf8);

    XmlStreamSink *const sink;
    const XmlParseLimits limits;
    Prescan prescan;
    Stage stage = Stage::Head;
    // The first bytes, until they decide the reading; in TextHead the first UTF-8 made from
    // another encoding, until its declaration is known.
    QByteArray head;
    // Where the search for the end of the XML declaration goes on.
    int headSearched = 0;
    Reading reading = Reading::Refused;
    QTextCodec *codec = nullptr;
    bool detectedUtf8 = false;
    QTextCodec::ConverterState state;
    Utf8Check utf8;
    bool high = false;
    // A high surrogate that ended one decoded block, kept for the low one in the next.
    QString pendingHigh;
    std::unique_ptr<DomBuilder> builder;
};

namespace {

// Whether the first bytes of a UTF-8 text, from start, tell all the reading needs: whether an
// XML declaration comes first, and where it ends.
bool headKnown(const QByteArray &head, int start, int *searched)
{
    if (head.size() - start < 5) {
        return false;
    }
    if (!startsAt(head, start, QLatin1String("<?xml"))) {
        return true;
    }
    // The first '>' QtXml looks at comes no later than the end of the declaration.
    const int from = std::max(start, *searched - 1);
    *searched = head.size();
    return head.indexOf("?>", from) >= 0;
}

} // namespace

bool XmlStreamParser::Private::takeHead(bool last)
{
    if (!last) {
        const bool utf8Family = head.size() >= 4 && [this] {
            bool certain = false;
            return encodingFamily(detectedCodec(head, &certain)) == 106;
        }();
        if (head.size() < 4
            || (utf8Family
                && !headKnown(head, head.startsWith("\xef\xbb\xbf") ? 3 : 0, &headSearched))) {
            return true;
        }
    }
    reading = headReading(head, &codec, &detectedUtf8);
    if (reading == Reading::Refused) {
        return refuse();
    }
    const QByteArray first = head;
    head.clear();
    headSearched = 0;
    if (reading == Reading::AsUtf8) {
        codec = QTextCodec::codecForMib(106);
        builder = std::make_unique<DomBuilder>(
            sink, first.startsWith("\xef\xbb\xbf") ? 3 : 0, false, limits);
        stage = Stage::Body;
    } else {
        builder = std::make_unique<DomBuilder>(sink, 0, true, limits);
        stage = detectedUtf8 ? Stage::Body : Stage::TextHead;
    }
    return body(first, last);
}

bool XmlStreamParser::Private::body(const QByteArray &bytes, bool last)
{
    // As in parseDavDocument(), a sequence invalid in the encoding is refused, not replaced.
    if (reading == Reading::AsUtf8) {
        return (utf8.feed(bytes.constData(), bytes.size()) && (!last || utf8.complete())
                   && parse(bytes))
            || refuse();
    }
    QString text = codec->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0 || !isCleanText(text, &high)
        || (last && (state.remainingChars > 0 || high))) {
        return refuse();
    }
    text.prepend(pendingHigh);
    pendingHigh.clear();
    if (!text.isEmpty() && text.at(text.size() - 1).isHighSurrogate()) {
        pendingHigh = text.right(1);
        text.chop(1);
    }
    const QByteArray utf8 = text.toUtf8();
    if (stage != Stage::TextHead) {
        return parse(utf8);
    }
    head.append(utf8);
    if (!last && !headKnown(head, 0, &headSearched)) {
        return true;
    }
    if (!textHeadAgrees(head, codec)) {
        return refuse();
    }
    stage = Stage::Body;
    const QByteArray first = head;
    head.clear();
    return parse(first);
}

bool XmlStreamParser::Private::parse(const QByteArray &utf8)
{
    if (!prescan.feed(utf8.constData(), utf8.size())) {
        return refuse();
    }
    return builder->feed(utf8, prescan.unendedLongToken()) == DomBuilder::Pumped::More || refuse();
}

XmlStreamParser::XmlStreamParser(XmlStreamSink *sink, const XmlParseLimits &limits)
    : d(std::make_unique<Private>(sink, limits))
{ }

XmlStreamParser::~XmlStreamParser() = default;

bool XmlStreamParser::addData(const QByteArray &bytes)
{
    switch (d->stage) {
    case Private::Stage::Ended:
        return false;
    case Private::Stage::Head:
        d->head.append(bytes);
        return d->takeHead(false);
    case Private::Stage::Body:
    case Private::Stage::TextHead:
        return d->body(bytes, false);
    }
    return false;
}

bool XmlStreamParser::finish()
{
    bool ok = false;
    switch (d->stage) {
    case Private::Stage::Ended:
        return false;
    case Private::Stage::Head:
        ok = d->takeHead(true);
        break;
    case Private::Stage::Body:
    case Private::Stage::TextHead:
        ok = d->body(QByteArray(), true);
        break;
    }
    ok = ok && d->builder && d->builder->finish();
    d->stage = Private::Stage::Ended;
    d->builder.reset();
    return ok;
}

} // namespace Ossel
