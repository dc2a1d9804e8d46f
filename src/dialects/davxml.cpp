#include "davxml.h"

#include <QBuffer>
#include <QTextCodec>
#include <QXmlStreamReader>

#include <algorithm>
#include <array>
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

struct RawAttribute
{
    QStringRef name;
    QStringRef value; // as written, references unresolved
};

// Splits name="value" pairs out of a start tag or the XML declaration the reader found well-formed.
void splitAttributes(const QString &text, int from, int to, std::vector<RawAttribute> *out)
{
    const ushort *u = text.utf16();
    int i = from;
    while (true) {
        while (i < to && isXmlSpace(u[i])) {
            ++i;
        }
        if (i >= to || u[i] == '/' || u[i] == '>' || u[i] == '?') {
            return;
        }
        const int nameStart = i;
        while (i < to && !isXmlSpace(u[i]) && u[i] != '=') {
            ++i;
        }
        const int nameEnd = i;
        while (i < to && u[i] != '"' && u[i] != '\'') {
            ++i;
        }
        if (i >= to) {
            return;
        }
        const ushort quote = u[i];
        const int valueStart = ++i;
        while (i < to && u[i] != quote) {
            ++i;
        }
        out->push_back(
            {text.midRef(nameStart, nameEnd - nameStart), text.midRef(valueStart, i - valueStart)});
        ++i;
    }
}

// Only the predefined entities and character references can occur, as no DTD is accepted.
QString resolveReferences(const QStringRef &raw)
{
    QString out;
    out.reserve(raw.size());
    int i = 0;
    while (i < raw.size()) {
        const int amp = raw.indexOf(QLatin1Char('&'), i);
        const int semicolon = amp < 0 ? -1 : raw.indexOf(QLatin1Char(';'), amp);
        if (semicolon < 0) {
            out += raw.mid(i);
            break;
        }
        out += raw.mid(i, amp - i);
        const QStringRef name = raw.mid(amp + 1, semicolon - amp - 1);
        if (name.startsWith(QLatin1Char('#'))) {
            const bool hex = name.startsWith(QLatin1String("#x"));
            const uint code = name.mid(hex ? 2 : 1).toUInt(nullptr, hex ? 16 : 10);
            if (QChar::requiresSurrogates(code)) {
                out += QChar(QChar::highSurrogate(code));
                out += QChar(QChar::lowSurrogate(code));
            } else {
                out += QChar(code);
            }
        } else if (name == QLatin1String("lt")) {
            out += QLatin1Char('<');
        } else if (name == QLatin1String("gt")) {
            out += QLatin1Char('>');
        } else if (name == QLatin1String("amp")) {
            out += QLatin1Char('&');
        } else if (name == QLatin1String("quot")) {
            out += QLatin1Char('"');
        } else if (name == QLatin1String("apos")) {
            out += QLatin1Char('\'');
        }
        i = semicolon + 1;
    }
    return out;
}

// Index of the '>' closing a start tag; attribute values may contain '>' themselves.
int tagEnd(const QString &text, int from)
{
    const ushort *u = text.utf16();
    ushort quote = 0;
    for (int i = from; i < text.size(); ++i) {
        if (quote) {
            if (u[i] == quote) {
                quote = 0;
            }
        } else if (u[i] == '"' || u[i] == '\'') {
            quote = u[i];
        } else if (u[i] == '>') {
            return i;
        }
    }
    return -1;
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

// The encoding named in the XML declaration at the start of text, or an empty string.
QString declaredEncoding(const QString &text)
{
    if (!text.startsWith(QLatin1String("<?xml")) || text.size() < 6
        || !isXmlSpace(text.at(5).unicode())) {
        return QString();
    }
    const int end = text.indexOf(QLatin1String("?>"));
    std::vector<RawAttribute> pseudoAttributes;
    splitAttributes(text, 5, end < 0 ? 5 : end, &pseudoAttributes);
    for (const RawAttribute &attribute : pseudoAttributes) {
        if (attribute.name == QLatin1String("encoding")) {
            return attribute.value.toString();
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

// A surrogate without its partner is no character; UTF-16 decoding lets it through, and the
// reader would turn it into a "?".
bool hasUnpairedSurrogate(const QString &text)
{
    const ushort *u = text.utf16();
    const int size = text.size();
    for (int i = 0; i < size; ++i) {
        if (QChar::isHighSurrogate(u[i]) && i + 1 < size && QChar::isLowSurrogate(u[i + 1])) {
            ++i;
        } else if (QChar::isSurrogate(u[i])) {
            return true;
        }
    }
    return false;
}

// Decodes here, not in the reader, so that a byte sequence invalid in the encoding is refused
// rather than replaced; a null string when the encoding is unknown or the bytes are invalid.
// *utf8 tells whether the text is the bytes read as UTF-8.
QString decodedDocument(const QByteArray &data, bool *utf8)
{
    *utf8 = false;
    bool certain = false;
    QTextCodec *codec = detectedCodec(data, &certain);
    QTextCodec::ConverterState state;
    QString text = codec->toUnicode(data.constData(), data.size(), &state);
    int invalid = state.invalidChars + state.remainingChars;
    const QString declared = declaredEncoding(text);
    if (!declared.isEmpty()) {
        QTextCodec *named = QTextCodec::codecForName(declared.toLatin1());
        if (!named) {
            return QString();
        }
        if (encodingFamily(named) != encodingFamily(codec)) {
            // QXmlStreamReader and QtXml both fail where the byte-order mark disagrees.
            if (certain) {
                return QString();
            }
            QTextCodec::ConverterState redecoded;
            text = named->toUnicode(data.constData(), data.size(), &redecoded);
            invalid = redecoded.invalidChars + redecoded.remainingChars;
        }
    }
    // NUL is no XML character in any encoding; read from decoded text, the reader would skip it.
    if (invalid > 0 || hasUnpairedSurrogate(text) || text.contains(QChar(0))) {
        return QString();
    }
    *utf8 = encodingFamily(codec) == 106
        && (declared.isEmpty()
            || encodingFamily(QTextCodec::codecForName(declared.toLatin1())) == 106);
    return text.isNull() ? QLatin1String("") : text;
}

// QXmlStreamReader takes too long over a start tag with very many attributes (its duplicate
// check is quadratic), so those, and any document type declaration, are refused beforehand.
bool passesPrescan(const QString &text, int maxAttributes)
{
    const ushort *u = text.utf16();
    const int size = text.size();
    int i = 0;
    while ((i = text.indexOf(QLatin1Char('<'), i)) >= 0 && i + 1 < size) {
        const ushort next = u[i + 1];
        if (next == '!') {
            if (text.midRef(i, 4) == QLatin1String("<!--")) {
                i = text.indexOf(QLatin1String("-->"), i + 4);
            } else if (text.midRef(i, 9) == QLatin1String("<![CDATA[")) {
                i = text.indexOf(QLatin1String("]]>"), i + 9);
            } else {
                return false;
            }
        } else if (next == '?') {
            i = text.indexOf(QLatin1String("?>"), i + 2);
        } else if (next == '/') {
            ++i;
        } else {
            int attributes = 0;
            ushort quote = 0;
            for (++i; i < size; ++i) {
                const ushort c = u[i];
                if (quote) {
                    if (c == quote) {
                        quote = 0;
                    }
                } else if (c == '"' || c == '\'') {
                    quote = c;
                } else if (c == '=') {
                    if (++attributes > maxAttributes) {
                        return false;
                    }
                } else if (c == '>' || c == '<') {
                    break;
                }
            }
        }
        if (i < 0) {
            break;
        }
    }
    return true;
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
 * Builds the DOM from the reader's tokens while a cursor follows them through the text: the
 * reader normalises line ends and attribute white space, which QtXml keeps as written.
 */
class DomBuilder
{
public:
    // utf8, when not null, holds the very bytes text was decoded from as UTF-8: the reader then
    // reads them as they are, instead of encoding the text into a copy of its own. It reads
    // them through a device, which it decodes in small blocks; given the bytes whole, it would
    // decode them all into one more copy of the text.
    DomBuilder(const QString &text, const QByteArray &utf8, const XmlParseLimits &limits)
        : m_text(text)
        , m_limits(limits)
        , m_document(QString())
        , m_current(m_document)
    {
        if (utf8.isNull()) {
            m_reader.addData(text);
        } else {
            m_device.setData(utf8);
            m_device.open(QIODevice::ReadOnly);
            m_reader.setDevice(&m_device);
        }
        m_reader.setNamespaceProcessing(true);
    }

    bool run();
    QDomDocument document() const { return m_document; }

private:
    bool startDocument();
    bool startElement();
    bool endElement();
    void characters();
    bool cdata();
    bool comment();
    bool processingInstruction();
    void flushText();
    int markupStart(QLatin1String marker) const;
    int rawAttributeIndex(int index, const QStringRef &qualifiedName) const;
    bool declaredLater(const QStringRef &prefix, int rawIndex) const;
    const QString *boundNamespace(const QStringRef &prefix, int bindings) const;

    const QString &m_text;
    const XmlParseLimits &m_limits;
    QBuffer m_device;
    QXmlStreamReader m_reader;
    QDomDocument m_document;
    QDomNode m_current;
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
    int m_textEnd = 0;
    int m_textPieces = 0;
    bool m_textIsSpace = false;
    QString m_textValue;
};

bool DomBuilder::run()
{
    while (!m_reader.atEnd()) {
        const QXmlStreamReader::TokenType token = m_reader.readNext();
        const bool text = token == QXmlStreamReader::Characters && !m_reader.isCDATA();
        if (!text) {
            flushText();
        }
        bool ok = true;
        switch (token) {
        case QXmlStreamReader::StartDocument:
            ok = startDocument();
            break;
        case QXmlStreamReader::StartElement:
            ok = startElement();
            break;
        case QXmlStreamReader::EndElement:
            ok = endElement();
            break;
        case QXmlStreamReader::Characters:
            if (text) {
                characters();
            } else {
                ok = cdata();
            }
            break;
        case QXmlStreamReader::Comment:
            ok = comment();
            break;
        case QXmlStreamReader::ProcessingInstruction:
            ok = processingInstruction();
            break;
        case QXmlStreamReader::EndDocument:
            return !m_reader.hasError();
        default: // an error, a DTD, or a reference to an undeclared entity
            return false;
        }
        if (!ok) {
            return false;
        }
    }
    return false;
}

int DomBuilder::markupStart(QLatin1String marker) const
{
    int i = m_pos;
    while (i < m_text.size() && isXmlSpace(m_text.at(i).unicode())) {
        ++i;
    }
    return m_text.midRef(i, marker.size()) == marker ? i : -1;
}

bool DomBuilder::startDocument()
{
    if (m_reader.documentVersion().isEmpty()) {
        return true;
    }
    const int start = markupStart(QLatin1String("<?xml"));
    const int end = start < 0 ? -1 : m_text.indexOf(QLatin1String("?>"), start);
    if (end < 0) {
        return false;
    }
    m_rawAttributes.clear();
    splitAttributes(m_text, start + 5, end, &m_rawAttributes);
    m_pos = end + 2;

    // The reader lets a pseudo-attribute repeat; QtXml keeps the declaration as a processing
    // instruction, rewritten with single quotes.
    static const char *const names[] = {"version", "encoding", "standalone"};
    QString data;
    size_t next = 0;
    for (const RawAttribute &attribute : m_rawAttributes) {
        while (next < std::size(names) && attribute.name != QLatin1String(names[next])) {
            ++next;
        }
        if (next == std::size(names) || (data.isEmpty() && next != 0)) {
            return false;
        }
        if (!data.isEmpty()) {
            data += QLatin1Char(' ');
        }
        data += QLatin1String(names[next++]) + QLatin1String("='") + attribute.value
            + QLatin1Char('\'');
    }
    m_document.appendChild(m_document.createProcessingInstruction(QStringLiteral("xml"), data));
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
    const int nameEnd = start + 1 + qualifiedName.size();
    if (start < 0 || m_text.midRef(start + 1, qualifiedName.size()) != qualifiedName) {
        return false;
    }
    const int end = tagEnd(m_text, nameEnd);
    if (end < 0) {
        return false;
    }
    m_emptyElementOpen = m_text.at(end - 1) == QLatin1Char('/');
    m_pos = end + 1;

    // The reader normalises white space in attribute values and namespace URIs, QtXml keeps it
    // as written; and QtXml resolves an attribute's prefix with only the declarations written
    // before it.
    const ushort *u = m_text.utf16();
    const bool rawValues = std::any_of(
        u + nameEnd, u + end, [](ushort c) { return c == '\t' || c == '\n' || c == '\r'; });
    const bool prefixedAttribute = std::any_of(attributes.begin(), attributes.end(),
        [](const QXmlStreamAttribute &attribute) { return !attribute.prefix().isEmpty(); });
    const bool rawOrder = rawValues || (!declarations.isEmpty() && prefixedAttribute);
    if (rawOrder) {
        m_rawAttributes.clear();
        m_rawIndexes.clear();
        m_rawDeclarations.clear();
        splitAttributes(m_text, nameEnd, end, &m_rawAttributes);
        // The reader lists attributes and declarations apart, each in document order.
        for (int i = 0; i < int(m_rawAttributes.size()); ++i) {
            const QStringRef &name = m_rawAttributes[i].name;
            const bool declaration
                = name == QLatin1String("xmlns") || name.startsWith(QLatin1String("xmlns:"));
            (declaration ? m_rawDeclarations : m_rawIndexes).push_back(i);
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
            if (raw.name.mid(6) == prefix) {
                uri = resolveReferences(raw.value);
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
            ? resolveReferences(m_rawAttributes[rawIndex].value)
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
        && m_rawAttributes[m_rawIndexes[index]].name == qualifiedName) {
        return m_rawIndexes[index];
    }
    for (int i = 0; i < int(m_rawAttributes.size()); ++i) {
        if (m_rawAttributes[i].name == qualifiedName) {
            return i;
        }
    }
    return -1;
}

bool DomBuilder::declaredLater(const QStringRef &prefix, int rawIndex) const
{
    return std::any_of(m_rawDeclarations.begin(), m_rawDeclarations.end(),
        [&](int i) { return i > rawIndex && m_rawAttributes[i].name.mid(6) == prefix; });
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
        const int end = start < 0 ? -1 : m_text.indexOf(QLatin1Char('>'), start);
        if (end < 0) {
            return false;
        }
        m_pos = end + 1;
    }
    m_bindings.resize(m_bindingMarks.back());
    m_bindingMarks.pop_back();
    m_current = m_current.parentNode();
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
    m_textEnd = m_text.indexOf(QLatin1Char('<'), m_pos);
    if (m_textEnd < 0) {
        m_textEnd = m_text.size();
    }
    m_pos = m_textEnd;
    // Most runs are indentation, which is dropped; no need to copy it.
    m_textIsSpace = m_reader.isWhitespace();
    m_textValue = m_textIsSpace ? QString() : ownCopy(m_reader.text());
}

void DomBuilder::flushText()
{
    if (!m_inText) {
        return;
    }
    m_inText = false;
    const QStringRef raw = m_text.midRef(m_textStart, m_textEnd - m_textStart);
    // The reader turns line ends into \n, QtXml keeps them as written; a run the reader cut in
    // pieces is resolved from the text as a whole.
    if (m_textPieces == 1 && !raw.contains(QLatin1Char('\r'))) {
        if (m_textIsSpace) {
            return;
        }
    } else {
        m_textValue = resolveReferences(raw);
    }
    if (m_current.isElement() && !isBlank(m_textValue)) {
        m_current.appendChild(m_document.createTextNode(m_textValue));
    }
    m_textValue.clear();
}

bool DomBuilder::cdata()
{
    const int start = markupStart(QLatin1String("<![CDATA["));
    const int end = start < 0 ? -1 : m_text.indexOf(QLatin1String("]]>"), start + 9);
    if (end < 0) {
        return false;
    }
    m_pos = end + 3;
    m_current.appendChild(m_document.createCDATASection(m_text.mid(start + 9, end - start - 9)));
    return true;
}

bool DomBuilder::comment()
{
    const int start = markupStart(QLatin1String("<!--"));
    const int end = start < 0 ? -1 : m_text.indexOf(QLatin1String("-->"), start + 4);
    if (end < 0) {
        return false;
    }
    m_pos = end + 3;
    m_current.appendChild(m_document.createComment(m_text.mid(start + 4, end - start - 4)));
    return true;
}

bool DomBuilder::processingInstruction()
{
    const QStringRef target = m_reader.processingInstructionTarget();
    const int start = markupStart(QLatin1String("<?"));
    if (start < 0 || target.size() > m_limits.maxNameLength || !isXmlName(target)
        || m_text.midRef(start + 2, target.size()) != target) {
        return false;
    }
    int dataStart = start + 2 + target.size();
    const int end = m_text.indexOf(QLatin1String("?>"), dataStart);
    if (end < 0) {
        return false;
    }
    while (dataStart < end && isXmlSpace(m_text.at(dataStart).unicode())) {
        ++dataStart;
    }
    m_pos = end + 2;
    m_current.appendChild(m_document.createProcessingInstruction(
        ownCopy(target), m_text.mid(dataStart, end - dataStart)));
    return true;
}

} // namespace

QDomDocument parseDavDocument(const QByteArray &data, const XmlParseLimits &limits)
{
    bool utf8 = false;
    const QString text = decodedDocument(data, &utf8);
    if (text.isNull() || !passesPrescan(text, limits.maxAttributes)) {
        return {};
    }
    DomBuilder builder(text, utf8 ? data : QByteArray(), limits);
    if (!builder.run()) {
        return {};
    }
    return builder.document();
}

} // namespace Ossel
