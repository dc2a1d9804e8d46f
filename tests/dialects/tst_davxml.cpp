/*
 * Holds parseDavDocument() to the trees QtXml builds, and the streaming read to the trees of
 * parseDavDocument(). Most tests hand their bytes to differenceFromQtXml(), which compares the two
 * whole parses and then, through streamDifference(), reads the bytes again in blocks of several
 * sizes; an empty string means alike, any other tells where the trees part. The bytes come from
 * fixture files, hand-written encodings, pieces shifted across block bounds and a seeded
 * generator. Apart from these stand character references on which QtXml's own tree differs, and
 * input that must be refused in time and at exact limits.
 */
#include "davxml.h"
#include "davxmlstream.h"

#include <QDir>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <map>
#include <set>

using Ossel::parseDavDocument;
using Ossel::XmlParseLimits;

// limitsAtTheEdge_data() puts these limits in a column of test data, which takes only types known
// to the meta-type system. The macro has to stand outside any namespace and ahead of that use.
Q_DECLARE_METATYPE(XmlParseLimits)

namespace {

QString shown(const QString &text)
{
    if (text.isNull()) {
        return QStringLiteral("<null>");
    }
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + QLatin1Char('"');
}

// One node without its attributes and children. The type number comes first, so a text node (3)
// and a CDATA section (4) with the same characters still differ.
QString describe(const QDomNode &node)
{
    return QString::number(node.nodeType()) + QLatin1String(" name=") + shown(node.nodeName())
        + QLatin1String(" ns=") + shown(node.namespaceURI()) + QLatin1String(" prefix=")
        + shown(node.prefix()) + QLatin1String(" local=") + shown(node.localName())
        + QLatin1String(" value=") + shown(node.nodeValue());
}

// Sorted, because the map's order says nothing about the document. No attribute is left out: a
// namespace declaration that just one of the trees keeps as an attribute is a difference.
QStringList attributeSet(const QDomNode &node)
{
    QStringList set;
    const QDomNamedNodeMap attributes = node.attributes();
    for (int i = 0; i < attributes.length(); ++i) {
        set.append(describe(attributes.item(i)));
    }
    set.sort();
    return set;
}

// The first place where two trees differ, or an empty string when they are alike.
QString firstDifference(const QDomNode &expected, const QDomNode &actual, const QString &path)
{
    if (describe(expected) != describe(actual)) {
        return path + QLatin1String(": ") + describe(expected) + QLatin1String(" became ")
            + describe(actual);
    }
    if (attributeSet(expected) != attributeSet(actual)) {
        return path + QLatin1String(": attributes ")
            + attributeSet(expected).join(QLatin1String(", ")) + QLatin1String(" became ")
            + attributeSet(actual).join(QLatin1String(", "));
    }
    // The walk takes every kind of child, white-space text and comments included, so two trees
    // that split the same text into a different number of nodes do not pass as alike.
    QDomNode e = expected.firstChild();
    QDomNode a = actual.firstChild();
    // Goes on while either side has a child left, which catches a surplus one at the end of either
    // list. The path counts children from zero: "/0/2" is the third child of the first child.
    for (int i = 0; !e.isNull() || !a.isNull(); ++i, e = e.nextSibling(), a = a.nextSibling()) {
        const QString childPath = path + QLatin1Char('/') + QString::number(i);
        if (e.isNull() || a.isNull()) {
            return childPath + QLatin1String(": ") + (e.isNull() ? QString() : describe(e))
                + QLatin1String(" became ") + (a.isNull() ? QString() : describe(a));
        }
        const QString difference = firstDifference(e, a, childPath);
        if (!difference.isEmpty()) {
            return difference;
        }
    }
    return QString();
}

// Builds the whole tree through the streaming read, which otherwise builds only subtrees.
class WholeTreeSink : public Ossel::XmlStreamSink
{
public:
    bool startElement(const QString *, const QStringRef &, int depth, QDomDocument *tree) override
    {
        if (depth == 1 && tree) {
            // Built with a name, though an empty one, because a default-constructed QDomDocument
            // is null, and streamed() reads null as a refusal. The assignment through tree shares
            // this document, so nodes added through that handle are reached through the member as
            // well.
            document = QDomDocument(QString());
            *tree = document;
        }
        return true;
    }
    void endElement(int) override { }
    // The comparison reads text from the tree's own nodes, so nothing is collected here.
    bool wantsText() const override { return false; }
    void text(const QString &, int) override { }

    // Null until the root element starts, so input without one ends as refused.
    QDomDocument document;
};

// The tree the streaming read builds from data fed in blocks of blockSize; null when refused.
QDomDocument streamed(const QByteArray &data, int blockSize, const XmlParseLimits &limits = {})
{
    // Feeds the blocks in order and gives up at the first one refused. Empty data skips the loop
    // and leaves the verdict to finish().
    WholeTreeSink sink;
    Ossel::XmlStreamParser parser(&sink, limits);
    for (int at = 0; at < data.size(); at += blockSize) {
        if (!parser.addData(data.mid(at, blockSize))) {
            return QDomDocument();
        }
    }
    // An answer cut short may have built part of a tree by now. That tree is dropped unless
    // finish() agrees that the document is complete.
    return parser.finish() ? sink.document : QDomDocument();
}

// Empty when the streaming read, in blocks of several sizes, gives what the whole parse gave.
QString streamDifference(const QByteArray &data, const QDomDocument &whole)
{
    // Blocks of one byte put a bound between any two bytes, and 1 << 20 takes anything up to 1 MiB
    // in one piece. Data of more than 4096 bytes runs with the last three sizes.
    for (const int blockSize : {1, 2, 5, 64, 4096, 1 << 20}) {
        // Byte by byte is slow for the reader; small documents cover the boundaries.
        if (blockSize < 64 && data.size() > 4096) {
            continue;
        }
        const QString size = QLatin1String("in blocks of ") + QString::number(blockSize);
        const QDomDocument document = streamed(data, blockSize);
        // Both reads must agree on refusing before trees are compared. When both refuse there is
        // nothing to compare, and the next block size has its turn.
        if (document.isNull() != whole.isNull()) {
            return size
                + (whole.isNull() ? QLatin1String(" the streaming read accepts")
                                  : QLatin1String(" the streaming read refuses"));
        }
        // Compares from the root element down: the sink starts its document at the root, so
        // comments and instructions around it are not asked of the streaming read.
        const QString difference = whole.isNull()
            ? QString()
            : firstDifference(whole.documentElement(), document.documentElement(), QString());
        if (!difference.isEmpty()) {
            return size + QLatin1String(": ") + difference;
        }
    }
    return QString();
}

// Parses both ways; an empty string when QtXml accepts the input and both trees are alike.
QString differenceFromQtXml(const QByteArray &data)
{
    QDomDocument expected;
    QString error;
    // Input for this check must be well-formed for QtXml as well; a refusal there counts as a
    // difference, so a mistyped test row cannot pass unnoticed.
    if (!expected.setContent(data, true, &error)) {
        return QLatin1String("QtXml refuses the input: ") + error;
    }
    const QDomDocument actual = parseDavDocument(data);
    if (actual.isNull()) {
        return QStringLiteral("parseDavDocument refuses the input");
    }
    // The tree walk does not call doctype(), so its name is compared separately.
    if (expected.doctype().name() != actual.doctype().name()) {
        return QStringLiteral("doctype names differ");
    }
    const QString difference = firstDifference(expected, actual, QString());
    // The streaming read is compared once the whole parse is known to match QtXml, so a report
    // starting "in blocks of" concerns the streaming read alone.
    return difference.isEmpty() ? streamDifference(data, actual) : difference;
}

QByteArray repeated(const QByteArray &part, int times)
{
    QByteArray out;
    out.reserve(part.size() * times);
    for (int i = 0; i < times; ++i) {
        out += part;
    }
    return out;
}

// Elements one inside the other with the root counted: nested(2) is a root holding a single empty
// element, which is depth 2.
QByteArray nested(int depth)
{
    return repeated("<a>", depth) + repeated("</a>", depth);
}

// The root is a single empty element whose declarations p0, p1 and so on come before its
// attributes a0, a1 and so on. The numbers keep the names apart, so such a tag can be refused for
// its size and not for a duplicate.
QByteArray withAttributes(int attributes, int declarations)
{
    QByteArray tag = "<r";
    // Appending a QStringBuilder reserves only the exact size, which would make this quadratic.
    tag.reserve(32 * (attributes + declarations) + 8);
    for (int i = 0; i < declarations; ++i) {
        tag += " xmlns:p" + QByteArray::number(i) + "=\"urn:example:" + QByteArray::number(i) + '"';
    }
    for (int i = 0; i < attributes; ++i) {
        tag += " a" + QByteArray::number(i) + "=\"v\"";
    }
    return tag + "/>";
}

// Writes the two bytes of each UTF-16 unit in the order asked for, whatever the machine's own: "A"
// gives 41 00 or, big-endian, 00 41. It adds no byte-order mark; callers put that in front.
QByteArray utf16(const QString &text, bool bigEndian)
{
    QByteArray out;
    for (const QChar c : text) {
        const char high = char(c.unicode() >> 8);
        const char low = char(c.unicode() & 0xff);
        out += bigEndian ? high : low;
        out += bigEndian ? low : high;
    }
    return out;
}

// A document whose bytes from position on are piece, led up to by head and filler characters;
// the filler is plain text, or an attribute value when head opens one.
QByteArray placed(const QByteArray &head, const QByteArray &piece, const QByteArray &tail,
    int position, char filler = 'x')
{
    // Position counts from zero and must not be less than head's size, or piece starts later than
    // asked. With a head of 3 bytes and position 65535 there are 65532 filler characters, and the
    // first byte of piece is the last of the first 64 KiB.
    return head + QByteArray(position - head.size(), filler) + piece + tail;
}

// Small random documents using every construct whose tree QtXml builds in its own way.
class DocumentGenerator
{
public:
    // Every draw comes from this one generator, so a seed gives the same documents on each run of
    // a build. Adding, dropping or moving a draw changes everything drawn after it, and with it
    // what the fixed seeds cover.
    explicit DocumentGenerator(quint32 seed)
        : m_random(seed)
    { }

    QByteArray document()
    {
        QString out;
        // Three documents in four have a declaration. It must be the very first thing in the
        // document, so misc() adds its white space after it.
        if (below(4) != 0) {
            out += pick({"<?xml version=\"1.0\"?>", "<?xml version='1.0' encoding='utf-8'?>",
                "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>",
                "<?xml  version = '1.0'  standalone='yes' ?>"});
        }
        misc(&out);
        element(1, {}, &out);
        misc(&out);
        // One document in five starts with the UTF-8 byte-order mark.
        return (below(5) == 0 ? QByteArray("\xef\xbb\xbf") : QByteArray()) + out.toUtf8();
    }

private:
    // Gives 0 to bound - 1, so below(3) == 0 holds for one draw in three. The bound must be at
    // least 1.
    int below(int bound) { return int(m_random.bounded(bound)); }

    QString pick(std::initializer_list<const char *> choices)
    {
        // All choices are equally likely, and one written twice would come up twice as often. The
        // strings are read as UTF-8, and the list must not be empty.
        return QString::fromUtf8(*(choices.begin() + below(int(choices.size()))));
    }

    QString separator() { return pick({" ", "\n  ", "\t", "\r\n", " \r "}); }

    QString pieces(std::initializer_list<const char *> choices, int most)
    {
        // Joins one to most pieces, drawn independently. The result can still be empty where the
        // choices include an empty string.
        QString out;
        for (int n = below(most) + 1; n > 0; --n) {
            out += pick(choices);
        }
        return out;
    }

    QString text()
    {
        // No piece begins with '>', so "]]" is never completed to the "]]>" that XML forbids in
        // text. A new piece has to keep to this. Line ends appear both as characters and as
        // references, which a parser may treat differently.
        return pieces(
            {"plain", " spaced ", "\n  ", "\r\n", "\r", "\t", "&amp;", "&lt;", "&gt;", "&quot;",
                "&apos;", "&#13;", "&#10;", "&#32;", "&#x41;", "&#160;", "\xc2\xa0", "\xc3\xa9",
                "\xe6\x97\xa5", "\xf0\x9f\x98\x80", "a>b", "]]", "BEGIN:VCALENDAR\r\n"},
            4);
    }

    QString comment()
    {
        // No piece begins or ends with a hyphen, so joined pieces cannot form the double hyphen
        // that XML forbids inside a comment, nor put a hyphen right before the end mark.
        return QLatin1String("<!--")
            + pieces({"", " c ", "multi\r\nline", "a-b", "<tag>", "&amp;"}, 3)
            + QLatin1String("-->");
    }

    QString processingInstruction()
    {
        // Drawn ahead of the target because it decides whether white space must follow. A '?' in
        // the data cannot end the instruction early, since no piece begins with '>'.
        const QString data = pieces({"", "data", " lead", "trail  ", "a\r\nb", "?", "k=v"}, 2);
        // Data needs white space after the target; without data it is optional.
        return QLatin1String("<?") + pick({"pi", "server-timing", "x-y"})
            + (data.isEmpty() ? pick({"", " ", "\r\n"}) : pick({" ", "  ", "\r\n"})) + data
            + QLatin1String("?>");
    }

    void misc(QString *out)
    {
        // None to two comments or instructions, each led by white space. Outside the root XML
        // allows no character data, so text() must not be used here.
        for (int n = below(3); n > 0; --n) {
            *out += pick({"\n", "\r\n", " "});
            *out += below(2) == 0 ? comment() : processingInstruction();
        }
        *out += pick({"", "\n", "\r\n"});
    }

    QString attributeValue(QChar quote)
    {
        QString value = pieces({"v", "", "a b", "\t", "\n", "\r\n", "\r", "&amp;", "&lt;", "&#9;",
                                   "&#10;", "&#13;", "a>b", "\xc3\xa9", "  ", "'", "\""},
            3);
        // Both quote characters are among the pieces. The one that delimits this value has to go,
        // while the other may stay as it is.
        value.remove(quote);
        return quote + value + quote;
    }

    // The scope is taken by value: declarations made in this tag reach its descendants, and the
    // caller's map stays as it was for the siblings that follow.
    void element(int depth, std::map<QString, QString> scope, QString *out)
    {
        static const char *const prefixes[] = {"", "d", "c", "ns0"};
        static const char *const uris[]
            = {"DAV:", "urn:ietf:params:xml:ns:caldav", "urn:example:a&amp;b\r\n\tc", ""};

        QStringList parts;
        std::set<QString> declared;
        // One element in three draws one to three declarations, the others none.
        for (int n = below(3) == 0 ? below(3) + 1 : 0; n > 0; --n) {
            const QString prefix = QString::fromLatin1(prefixes[below(4)]);
            // The empty URI, last in the list, is open to the default namespace alone: it takes
            // that namespace away again, while a prefix may not be bound to an empty URI.
            const QString uri = QString::fromLatin1(uris[below(prefix.isEmpty() ? 4 : 3)]);
            // A prefix drawn a second time is skipped, since declaring it twice in one tag makes
            // the document ill-formed.
            if (declared.insert(prefix).second) {
                scope[prefix] = uri;
                parts.append(
                    (prefix.isEmpty() ? QStringLiteral("xmlns") : QLatin1String("xmlns:") + prefix)
                    + QLatin1String("=\"") + uri + QLatin1Char('"'));
            }
        }
        QStringList bound;
        for (const auto &binding : scope) {
            if (!binding.first.isEmpty()) {
                bound.append(binding.first);
            }
        }
        // The xml prefix is bound without a declaration, so attributes may use it at once. It goes
        // last so that removeLast() below takes out exactly this entry.
        bound.append(QStringLiteral("xml"));
        // The loop counter is part of the name, as in a3, a2, a1. Two attributes therefore never
        // share a local name, which would be an error even under two prefixes once both stand for
        // the same URI.
        for (int i = below(4); i > 0; --i) {
            const QString prefix = below(2) == 0 ? bound.at(below(bound.size())) : QString();
            parts.append((prefix.isEmpty() ? QString() : prefix + QLatin1Char(':'))
                + QLatin1Char('a') + QString::number(i) + QLatin1Char('=')
                + attributeValue(below(2) == 0 ? QLatin1Char('"') : QLatin1Char('\'')));
        }
        // Mixes declarations with attributes, so that a prefix is often used before the
        // declaration that binds it in the same tag.
        std::shuffle(parts.begin(), parts.end(), m_random);

        // Takes xml out again, so that element names draw from the declared prefixes alone.
        bound.removeLast();
        const QString prefix
            = !bound.isEmpty() && below(3) != 0 ? bound.at(below(bound.size())) : QString();
        const QString name = (prefix.isEmpty() ? QString() : prefix + QLatin1Char(':'))
            + pick({"response", "href", "prop", "calendar-data", "x"});
        *out += QLatin1Char('<') + name;
        for (const QString &part : qAsConst(parts)) {
            *out += separator() + part;
        }
        if (below(5) == 0) {
            *out += pick({"/>", " />"});
            return;
        }
        *out += pick({">", " >", "\r\n>"});
        // Up to four children per element, and none from depth 6 on. That ends the recursion and
        // keeps the documents far below the default depth limit.
        for (int n = depth < 6 ? below(5) : 0; n > 0; --n) {
            switch (below(6)) {
            // Joined pieces may contain "]]", but none begins with '>', so the section ends where
            // it is meant to.
            case 0:
                *out += QLatin1String("<![CDATA[")
                    + pieces({"", "x", "\r\n", " ", "<tag>", "&amp;", "]]", "]"}, 3)
                    + QLatin1String("]]>");
                break;
            case 1:
                *out += below(2) == 0 ? comment() : processingInstruction();
                break;
            case 2:
            case 3:
                element(depth + 1, scope, out);
                break;
            default:
                *out += text();
                break;
            }
        }
        *out += QLatin1String("</") + name + pick({">", " >", "\n>"});
    }

    QRandomGenerator m_random;
};

} // namespace

// A slot whose name ends in _data fills the table for the slot of the same name without it, which
// QTest then runs once for each row.
class TestDavXml : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void matchesQtXmlOnServerAnswers_data();
    void matchesQtXmlOnServerAnswers();
    void matchesQtXmlInEachEncoding_data();
    void matchesQtXmlInEachEncoding();
    void matchesQtXmlAcrossReadBlocks_data();
    void matchesQtXmlAcrossReadBlocks();
    void matchesQtXmlOnGeneratedDocuments_data();
    void matchesQtXmlOnGeneratedDocuments();
    void resolvesCharacterReferencesBeyondUtf16_data();
    void resolvesCharacterReferencesBeyondUtf16();
    void refusesHostileInput_data();
    void refusesHostileInput();
    void limitsAtTheEdge_data();
    void limitsAtTheEdge();
};

void TestDavXml::matchesQtXmlOnServerAnswers_data()
{
    QTest::addColumn<QString>("path");

    const QDir fixtures(QStringLiteral(OSSEL_XML_FIXTURE_DIR));
    const QStringList names = fixtures.entryList({QStringLiteral("*.xml")}, QDir::Files);
    // A wrong directory is reported here by its path, and not as a test that had nothing to
    // compare.
    QVERIFY2(!names.isEmpty(), qPrintable(fixtures.path()));
    for (const QString &name : names) {
        QTest::newRow(qPrintable(name)) << fixtures.filePath(name);
    }
}

void TestDavXml::matchesQtXmlOnServerAnswers()
{
    QFETCH(QString, path);

    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QString difference = differenceFromQtXml(file.readAll());
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestDavXml::matchesQtXmlInEachEncoding_data()
{
    QTest::addColumn<QByteArray>("data");

    const QString body
        = QStringLiteral("<d:r xmlns:d=\"DAV:\" a=\"caf\u00e9\">caf\u00e9 \u20ac</d:r>");
    // Names, values and every kind of node beyond ASCII; a character of each UTF-8 length just
    // before markup; '>' in values; line ends as written in text, values and URIs.
    const QString rich = QStringLiteral(
        "<\u00e9:r\u00fc xmlns:\u00e9=\"urn:\u00fc\r\n\" \u00e4=\"x>\u00e9\r\ny\" "
        "\u00e9:b\u65e5='\u65e5\U0001F600\t>'\r\n>\u00e9<\u00e9:k\u00ef\u00e9/>\u65e5<x "
        "a=\"\U0001F600\"/>\U0001F600<y>\r\n\u20ac\r\nz&#13;\r</y><![CDATA[\u00fc\r\n\u65e5]]>"
        "<!--\u00f6\r\n\U0001F600--><?p\u00ef \u00fc\r\n\u65e5?></\u00e9:r\u00fc>");
    // Keeps to characters up to U+00FF: toLatin1() has no byte for the euro sign or the characters
    // beyond 16 bits used above.
    const QString latin1 = QStringLiteral(
        "<r\u00fc "
        "\u00e4=\"x>\u00e9\r\ny\">\u00e9<k\u00ef\u00e9/>\r\n\u00e9<!--\u00f6--></r\u00fc>");
    QTest::newRow("UTF-8, no declaration") << body.toUtf8();
    QTest::newRow("UTF-8 with byte-order mark and declaration")
        << "\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body.toUtf8();
    QTest::newRow("UTF-8 with byte-order mark, no declaration") << "\xef\xbb\xbf" + rich.toUtf8();
    QTest::newRow("UTF-8 beyond ASCII, no declaration") << rich.toUtf8();
    QTest::newRow("UTF-8 declared as utf-8")
        << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n" + rich.toUtf8();
    QTest::newRow("UTF-8 declared as UTF-8, byte-order mark")
        << "\xef\xbb\xbf<?xml version='1.0' encoding='UTF-8' standalone='yes'?>" + rich.toUtf8();
    // A byte-order mark past the start is a character, also where a decoded stretch begins.
    QTest::newRow("UTF-8 with U+FEFF starting each kind of node") << QStringLiteral(
        "<r a=\"\ufeff\r\n\" b=\"&amp;\ufeff\t\"><x>&amp;\ufeff\r\n</x><!--\ufeff-->"
        "<?p \ufeffd?><![CDATA[\ufeff]]></r>")
                                                                         .toUtf8();
    QTest::newRow("ISO-8859-1 declared") << QByteArray(
        "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r a=\"caf\xe9\">caf\xe9</r>");
    QTest::newRow("ISO-8859-1 declared, beyond ASCII")
        << "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n" + latin1.toLatin1();
    // QtXml also takes the encoding from a first processing instruction whose target begins
    // with "xml"; where that is the answer's own or unknown, it reads on as before.
    QTest::newRow("stylesheet instruction naming UTF-8 first")
        << QByteArray("<?xml-stylesheet href=\"s.xsl\" encoding=\"utf-8\"?><r>caf\xc3\xa9</r>");
    QTest::newRow("instruction naming an unknown encoding first")
        << QByteArray("<?xml1 encoding=\"x-none\"?><r>caf\xc3\xa9</r>");
    QTest::newRow("US-ASCII declared") << QByteArray(
        "<?xml version=\"1.0\" encoding=\"US-ASCII\"?><d:r xmlns:d=\"DAV:\">plain</d:r>");
    // Names no byte order, so the same declaration suits both orders; the byte-order mark in front
    // of each row tells which one it is.
    const QString declared = QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?>");
    QTest::newRow("UTF-16LE with byte-order mark") << "\xff\xfe" + utf16(declared + body, false);
    QTest::newRow("UTF-16BE with byte-order mark") << "\xfe\xff" + utf16(declared + body, true);
    QTest::newRow("UTF-16LE with byte-order mark, beyond ASCII")
        << "\xff\xfe" + utf16(declared + rich, false);
    // Without a declaration the byte-order mark is the sole sign of the encoding.
    QTest::newRow("UTF-16BE with byte-order mark, beyond ASCII, no declaration")
        << "\xfe\xff" + utf16(rich, true);
}

void TestDavXml::matchesQtXmlInEachEncoding()
{
    QFETCH(QByteArray, data);

    const QString difference = differenceFromQtXml(data);
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// The reader reads the bytes in blocks of a few KiB and the encoding check decodes them in
// blocks of 64 KiB: a line end or a character cut by a block bound must come out whole.
void TestDavXml::matchesQtXmlAcrossReadBlocks_data()
{
    QTest::addColumn<QByteArray>("head");
    QTest::addColumn<QByteArray>("piece");
    QTest::addColumn<QByteArray>("tail");
    QTest::addColumn<char>("filler");
    QTest::addColumn<int>("bound");

    // Elements before the run, so that the reader has handed out many tokens by then.
    const QByteArray elements = "<d:r xmlns:d=\"DAV:\">" + repeated("<d:e a=\"1\">t</d:e>\n", 200);
    const QByteArray end = "</d:r>";
    struct Case
    {
        // One construct to be cut: head leaves the document in the state where filler and piece
        // belong, such as inside an attribute value or a comment, and tail closes whatever head
        // has opened.
        const char *name;
        QByteArray head;
        QByteArray piece;
        QByteArray tail;
        char filler;
    };
    const Case cases[] = {
        {"CR LF in text", elements, "\r\n", "after" + end, 'x'},
        {"reference and CR LF in text", elements, "&#13;\r\n&amp;", end, 'x'},
        {"CR LF in an attribute", elements + "<d:e a=\"", "\r\n", "\"/>" + end, 'y'},
        {"CR LF in a namespace URI", elements + "<e xmlns=\"urn:", "\r\n", "\"/>" + end, 'y'},
        {"'>' and a tab in an attribute", elements + "<d:e a='", ">\t\xc3\xa9", "'/>" + end, 'y'},
        {"two-byte character in text", elements, "\xc3\xa9", "after" + end, 'x'},
        {"three-byte character before an element", elements, "\xe6\x97\xa5", "<d:e/>" + end, 'x'},
        {"four-byte character before an end tag", elements, "\xf0\x9f\x98\x80", end, 'x'},
        {"four-byte character in an attribute", elements + "<d:e a=\"", "\xf0\x9f\x98\x80",
            "\"/>" + end, 'y'},
        {"character in an element name", elements + "<d:e>", "<n\xc3\xa9\xe6\x97\xa5/>",
            "</d:e>" + end, 'x'},
        {"CR LF and a character in a comment", elements + "<!--", "\r\n\xe6\x97\xa5", "-->" + end,
            'c'},
        {"CR LF and a character in CDATA", elements + "<![CDATA[", "\r\n\xe6\x97\xa5", "]]>" + end,
            'c'},
    };
    // Each bound comes with the offset one below it. With twelve cases this makes 96 rows, and
    // every row then shifts its piece byte by byte.
    for (const int bound : {4095, 4096, 8191, 8192, 16383, 16384, 65535, 65536}) {
        for (const Case &c : cases) {
            QTest::addRow("%s at %d", c.name, bound)
                << c.head << c.piece << c.tail << c.filler << bound;
        }
    }
}

void TestDavXml::matchesQtXmlAcrossReadBlocks()
{
    QFETCH(QByteArray, head);
    QFETCH(QByteArray, piece);
    QFETCH(QByteArray, tail);
    QFETCH(char, filler);
    QFETCH(int, bound);

    // Each byte of the piece in turn is the first past the bound.
    for (int shift = 0; shift <= piece.size(); ++shift) {
        // For the bound 4096 and CR LF, shift 0 puts both bytes after the bound, shift 1 puts the
        // CR at 4095 and the LF at 4096, and shift 2 puts both before it. There is room for filler
        // in all rows: the longest head has 3834 bytes, and the lowest position is 4095 less the
        // longest piece of 12, that is 4083.
        const QByteArray data = placed(head, piece, tail, bound - shift, filler);
        const QString difference = differenceFromQtXml(data);
        QVERIFY2(difference.isEmpty(),
            qPrintable(difference + QLatin1String(" with the piece at ")
                + QString::number(bound - shift)));
    }
}

void TestDavXml::matchesQtXmlOnGeneratedDocuments_data()
{
    QTest::addColumn<quint32>("seed");

    // The u suffix is needed: a value streamed into a row must have exactly the type of its
    // column, here quint32.
    QTest::newRow("seed 1") << 1u;
    QTest::newRow("seed 20240311") << 20240311u;
    QTest::newRow("seed 4791") << 4791u;
}

void TestDavXml::matchesQtXmlOnGeneratedDocuments()
{
    QFETCH(quint32, seed);

    DocumentGenerator generator(seed);
    // One generator serves all 300 documents, so a later one depends on all the draws before it.
    // The failure message therefore prints the whole document in escaped form.
    for (int i = 0; i < 300; ++i) {
        const QByteArray data = generator.document();
        const QString difference = differenceFromQtXml(data);
        QVERIFY2(difference.isEmpty(),
            qPrintable(difference + QLatin1String("\nin ") + shown(QString::fromUtf8(data))));
    }
}

// QtXml cuts such a code point to 16 bits (U+1F600 becomes U+F600), so here the trees differ.
void TestDavXml::resolvesCharacterReferencesBeyondUtf16_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<QString>("expected");

    const QString smile = QString::fromUtf8("\xf0\x9f\x98\x80");
    QTest::newRow("hexadecimal in text")
        << QByteArray("<r>a&#x1F600;b</r>") << QLatin1Char('a') + smile + QLatin1Char('b');
    // 128512 is 0x1F600 in decimal, so both spellings must give the same surrogate pair.
    QTest::newRow("decimal in text") << QByteArray("<r>&#128512;</r>") << smile;
    // 65536 is the first value that does not fit 16 bits; cut to 16 bits it would become zero. In
    // UTF-16 it is the pair D800 DC00.
    QTest::newRow("first astral code point")
        << QByteArray("<r>&#65536;</r>") << QString::fromUcs4(U"\U00010000");
    QTest::newRow("last code point")
        << QByteArray("<r>&#x10FFFF;</r>") << QString::fromUcs4(U"\U0010FFFF");
    QTest::newRow("in an attribute") << QByteArray("<r a=\"&#x1F600;\"/>") << smile;
    // The line break is expected back unchanged, where XML's normalisation of attribute values
    // would turn it into a space.
    QTest::newRow("in an attribute with a line break")
        << QByteArray("<r a=\"&#x1F600;\n\"/>") << smile + QLatin1Char('\n');
    // The carriage return is expected to stay, although XML's line-end rule would leave a lone
    // line feed. The trees keep line ends as they were written, as QtXml does.
    QTest::newRow("in text with a carriage return")
        << QByteArray("<r>&#x1F600;\r\n</r>") << smile + QLatin1String("\r\n");
}

void TestDavXml::resolvesCharacterReferencesBeyondUtf16()
{
    QFETCH(QByteArray, data);
    QFETCH(QString, expected);

    const QDomElement root = parseDavDocument(data).documentElement();
    // A row has its value either in the attribute a or in the text, so looking for the attribute
    // is enough to tell which one to compare.
    QCOMPARE(
        root.hasAttribute(QStringLiteral("a")) ? root.attribute(QStringLiteral("a")) : root.text(),
        expected);
}

void TestDavXml::refusesHostileInput_data()
{
    QTest::addColumn<QByteArray>("data");

    const QByteArray answer = "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response>"
                              "<d:href>/cal/a.ics</d:href><d:status>HTTP/1.1 200 OK</d:status>"
                              "</d:response></d:multistatus>";

    QTest::newRow("100,000 nested elements") << nested(100000);
    // About 40 KB of input that would expand to 10,000 times 10,240 characters, more than 100
    // million.
    QTest::newRow("quadratic entity") << QByteArray("<!DOCTYPE r [<!ENTITY e \""
        + QByteArray(10240, 'x') + "\">]><r>" + repeated("&e;", 10000) + "</r>");
    // Each entity refers ten times to the one before it, so lol9 would expand to a thousand
    // million copies of "lol", 3 GB of text from less than a kilobyte.
    QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol0 \"lol\">";
    for (int i = 1; i < 10; ++i) {
        laughs += "<!ENTITY lol" + QByteArray::number(i) + " \""
            + repeated("&lol" + QByteArray::number(i - 1) + ';', 10) + "\">";
    }
    QTest::newRow("billion laughs") << QByteArray(laughs + "]><lolz>&lol9;</lolz>");
    QTest::newRow("external entity")
        << QByteArray("<?xml version=\"1.0\"?><!DOCTYPE d:multistatus [<!ENTITY xxe SYSTEM "
                      "\"file:///etc/passwd\">]><d:multistatus xmlns:d=\"DAV:\"><d:href>&xxe;"
                      "</d:href></d:multistatus>");
    // A document type is refused as such, even where it declares no entity and names no external
    // file.
    QTest::newRow("plain document type")
        << QByteArray("<!DOCTYPE multistatus><multistatus xmlns=\"DAV:\"/>");
    QTest::newRow("document type after a comment")
        << QByteArray("<?xml version=\"1.0\"?><!-- x --><!DOCTYPE r SYSTEM \"r.dtd\"><r/>");
    QTest::newRow("50,000 attributes") << withAttributes(50000, 0);
    QTest::newRow("50,000 namespace declarations") << withAttributes(0, 50000);
    QTest::newRow("5,000-character element name") << QByteArray('<' + QByteArray(5000, 'n') + "/>");
    QTest::newRow("5,000-character attribute name")
        << QByteArray("<r " + QByteArray(5000, 'n') + "=\"\"/>");
    QTest::newRow("invalid continuation byte")
        << QByteArray("<d:href xmlns:d=\"DAV:\">caf\xc3\x28</d:href>");
    QTest::newRow("stray 0xff byte") << QByteArray("<r>a\xff\xfe b</r>");
    // C0 AF spells '/' (U+002F) in two bytes. UTF-8 allows just the shortest form, so a second
    // spelling of the same character must not get through.
    QTest::newRow("overlong encoding") << QByteArray("<r>\xc0\xaf</r>");
    // ED A0 80 would decode to U+D800, half of a surrogate pair, which is no character of its own.
    QTest::newRow("encoded surrogate") << QByteArray("<r>\xed\xa0\x80</r>");
    // The length is given because the bytes include zeros, and a QByteArray made from a plain
    // literal would end at the first one.
    QTest::newRow("lone high surrogate in UTF-16")
        << QByteArray("\xff\xfe<\0r\0>\0\x3d\xd8 \0<\0/\0r\0>\0", 20);
    QTest::newRow("lone low surrogate in UTF-16")
        << QByteArray("\xfe\xff\0<\0r\0>\xdc\x00\0<\0/\0r\0>", 18);
    // E2 82 begins a three-byte character, and the data ends before its last byte.
    QTest::newRow("cut inside a character") << QByteArray("<r>\xe2\x82");
    QTest::newRow("truncated answer") << answer.left(answer.size() / 2);
    // Three characters less leave the root's end tag begun but not closed, while the whole
    // response before it is intact.
    QTest::newRow("truncated before the root's end tag") << answer.left(answer.size() - 3);
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("only white space") << QByteArray(" \r\n");
    // The second copy goes without its XML declaration, so that the second root alone is the
    // reason to refuse.
    QTest::newRow("two roots") << QByteArray(answer + answer.mid(answer.indexOf("?>") + 2));
    QTest::newRow("text after the root") << QByteArray(answer + "trailing");
    // The name is HTML's; XML predefines just amp, lt, gt, quot and apos.
    QTest::newRow("undeclared entity") << QByteArray("<r>&nbsp;</r>");
    // Fed in small blocks, QXmlStreamReader misses the "]]>" where a block ends inside it.
    QTest::newRow("CDATA end in text") << QByteArray("<r>a\r\nb]]>c</r>");
    QTest::newRow("undeclared prefix") << QByteArray("<d:multistatus/>");
    QTest::newRow("mismatched end tag") << QByteArray("<a><b></a></b>");
    QTest::newRow("unknown encoding")
        << QByteArray("<?xml version=\"1.0\" encoding=\"x-no-such\"?><r/>");
    QTest::newRow("NUL character") << QByteArray("<r>a\0b</r>", 10);
    // The literal is split because a hexadecimal escape takes every hex digit that follows, and
    // the b of the name is one.
    QTest::newRow("control character in an attribute name") << QByteArray("<r a\x16"
                                                                          "b=\"1\"/>");
    QTest::newRow("NUL in a processing instruction target") << QByteArray("<r><?p\0i?></r>", 15);
    QTest::newRow("encoding declared twice")
        << QByteArray("<?xml version=\"1.0\" encoding=\"utf-8\" encoding=\"utf-8\"?><r/>");
    // XML fixes the order as version, encoding, standalone.
    QTest::newRow("declaration out of order")
        << QByteArray("<?xml version=\"1.0\" standalone=\"yes\" encoding=\"utf-8\"?><r/>");
    QTest::newRow("prefix declared twice in one tag")
        << QByteArray("<d:r xmlns:d=\"DAV:\" xmlns:d=\"urn:other\"/>");
    // 70,003 bytes, which puts whatever is appended into the second 64 KiB of the data.
    const QByteArray beyondBlock = "<r>" + QByteArray(70000, 'x');
    QTest::newRow("invalid continuation byte after 64 KiB") << beyondBlock + "\xc3\x28</r>";
    QTest::newRow("overlong encoding after 64 KiB") << beyondBlock + "\xc0\xaf</r>";
    QTest::newRow("NUL after 64 KiB") << beyondBlock + QByteArray("\0</r>", 5);
    QTest::newRow("cut inside a character after 64 KiB") << beyondBlock + "\xf0\x9f\x98";
    // The lead byte E2 is at offset 65535, and the '(' where a continuation byte should be is the
    // first byte of the next 64 KiB.
    QTest::newRow("lead byte ending the first 64 KiB, no continuation")
        << placed("<r>", "\xe2(", "</r>", 65535);
    // ED by itself may begin a valid character; the A0 that makes this one a surrogate lies beyond
    // the bound, so the check has to remember the lead byte.
    QTest::newRow("encoded surrogate across the first 64 KiB")
        << placed("<r>", "\xed\xa0\x80", "</r>", 65535);
    // F0 9F ends the first 64 KiB, 98 starts the second, and a '<' follows where the fourth byte
    // belongs.
    QTest::newRow("four-byte character cut short across the first 64 KiB")
        << placed("<r>", "\xf0\x9f\x98<", "/r>", 65534);
    // With nothing but filler before it, no character is open at the bound that this byte could
    // continue.
    QTest::newRow("stray continuation byte starting the second 64 KiB")
        << placed("<r>", "\x80", "</r>", 65536);
    QTest::newRow("invalid byte in an element name")
        << QByteArray("<?xml version=\"1.0\"?><r\xff/>");
    QTest::newRow("byte-order mark against a UTF-16 declaration")
        << QByteArray("\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>");
    QTest::newRow("UTF-16 byte-order mark against a UTF-8 declaration") << "\xff\xfe"
            + utf16(QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?><r/>"), false);
    QTest::newRow("invalid UTF-8 declared as UTF-8")
        << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>caf\xe9</r>");
    QTest::newRow("instruction starting with xml naming UTF-16 first")
        << QByteArray("<?xml1 encoding\"UTF16?><r></r>");
    // Counterpart of the accepted row whose instruction names UTF-8. Here the encoding QtXml would
    // take from the instruction is at odds with the two UTF-8 bytes in the text, and the answer is
    // refused.
    QTest::newRow("stylesheet instruction naming ISO-8859-1 first")
        << QByteArray("<?xml-stylesheet href=\"s.xsl\" encoding=\"ISO-8859-1\"?><r>\xc3\xa9</r>");
    QTest::newRow("byte-order mark against the declaration")
        << QByteArray("\xef\xbb\xbf<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r/>");
}

void TestDavXml::refusesHostileInput()
{
    QFETCH(QByteArray, data);

    QElapsedTimer timer;
    timer.start();
    const QDomDocument document = parseDavDocument(data);
    QVERIFY(document.isNull());
    // The time counts as much as the verdict: a parser that expands the entities first, or takes
    // quadratic time over the attributes, fails here even if it refuses in the end.
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    // Read as it arrives, in small blocks or large, the answer is refused as soon.
    for (const int blockSize : {3, 4096}) {
        // Every read has a second of its own. Blocks of 3 bytes also end inside multi-byte
        // characters and inside markup.
        timer.restart();
        QVERIFY2(streamed(data, blockSize).isNull(), qPrintable(QString::number(blockSize)));
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    }
}

void TestDavXml::limitsAtTheEdge_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::addColumn<XmlParseLimits>("limits");
    QTest::addColumn<bool>("parsed");

    const XmlParseLimits standard;
    // Far below the standard limits, so the rows using it show that the limits handed in are the
    // ones applied: nested(4) is refused here but well within the standard depth.
    XmlParseLimits tight;
    tight.maxDepth = 3;
    tight.maxAttributes = 2;
    tight.maxNameLength = 8;

    // Rows come in pairs, the largest input accepted and the smallest refused, so a limit that is
    // off by one fails one of the two.
    QTest::newRow("depth 128") << nested(128) << standard << true;
    QTest::newRow("depth 129") << nested(129) << standard << false;
    QTest::newRow("256 attributes") << withAttributes(256, 0) << standard << true;
    QTest::newRow("257 attributes") << withAttributes(257, 0) << standard << false;
    // Namespace declarations count towards the same limit as attributes: 255 and 1 make 256 and
    // pass, 256 and 1 make 257 and do not.
    QTest::newRow("255 attributes, 1 declaration") << withAttributes(255, 1) << standard << true;
    QTest::newRow("256 attributes, 1 declaration") << withAttributes(256, 1) << standard << false;
    QTest::newRow("name of 4096") << QByteArray('<' + QByteArray(4096, 'n') + "/>") << standard
                                  << true;
    QTest::newRow("name of 4097") << QByteArray('<' + QByteArray(4097, 'n') + "/>") << standard
                                  << false;
    QTest::newRow("tight depth 3") << nested(3) << tight << true;
    QTest::newRow("tight depth 4") << nested(4) << tight << false;
    QTest::newRow("tight 2 attributes") << withAttributes(2, 0) << tight << true;
    QTest::newRow("tight 3 attributes") << withAttributes(3, 0) << tight << false;
    QTest::newRow("tight name of 8") << QByteArray("<r a2345678=\"\"/>") << tight << true;
    QTest::newRow("tight attribute name of 9")
        << QByteArray("<r a23456789=\"\"/>") << tight << false;
    // The name limit also holds for declared prefixes and, in the next row, for the targets of
    // processing instructions; both names here have nine characters.
    QTest::newRow("tight prefix declaration of 9")
        << QByteArray("<r xmlns:p23456789=\"urn:x\"/>") << tight << false;
    QTest::newRow("tight processing instruction of 9")
        << QByteArray("<r><?p23456789?></r>") << tight << false;
}

void TestDavXml::limitsAtTheEdge()
{
    QFETCH(QByteArray, data);
    QFETCH(XmlParseLimits, limits);
    QFETCH(bool, parsed);

    const QDomDocument document = parseDavDocument(data, limits);
    QCOMPARE(!document.isNull(), parsed);
    // A block of 7 bytes cannot hold a name of 8, so the names at the tight limit reach the
    // streaming read in at least two parts.
    QCOMPARE(!streamed(data, 7, limits).isNull(), parsed);
    if (parsed) {
        // This comparison parses with the default limits, so a row accepted under tighter ones has
        // to fit the defaults too.
        const QString difference = differenceFromQtXml(data);
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
}

// Runs the tests with a core application and no GUI, so they need no display.
QTEST_GUILESS_MAIN(TestDavXml)

#include "tst_davxml.moc"
