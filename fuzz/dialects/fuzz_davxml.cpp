// Differential: the safe parse (parseDavDocument) against QtXml's own
// QDomDocument::setContent(data, true) on the same bytes.
//
// "Same" means the same node sequence in document order: type, name, namespace URI, prefix,
// local name and value of every node and of every attribute (sorted), and what a job's lookup
// sees of each element (first child's local name, text). The safe parse may refuse where QtXml
// accepts: a DTD or entity declaration, a nesting, attribute or name limit, an invalid
// encoding; then QtXml is not asked at all, since a DTD can make it expand without bound.
// What the safe parse accepts, QtXml must accept too and build the same tree; two documented
// QtXml faults are left out: character references beyond U+FFFF (cut to 16 bits) and a U+FEFF
// inside text (dropped at some of its buffer bounds).
#include "davxml.h"

#include <QDomDocument>
#include <QStringList>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// QtXml cuts character references beyond U+FFFF to 16 bits, so those trees differ on purpose.
bool hasAstralReference(const QByteArray &input)
{
    for (int i = input.indexOf("&#"); i >= 0; i = input.indexOf("&#", i + 2)) {
        const bool hex = input.mid(i + 2, 1) == "x";
        const int start = i + (hex ? 3 : 2);
        const int end = input.indexOf(';', start);
        bool ok = false;
        if (end > start && input.mid(start, end - start).toUInt(&ok, hex ? 16 : 10) > 0xffff) {
            return true;
        }
        if (end > start && !ok) {
            return true; // too large to read counts as astral, too
        }
    }
    return false;
}

QString shown(const QString &text)
{
    return text.isNull() ? QStringLiteral("<null>") : QLatin1Char('"') + text + QLatin1Char('"');
}

QString describe(const QDomNode &node)
{
    return QString::number(node.nodeType()) + QLatin1Char(' ') + shown(node.nodeName())
        + QLatin1Char(' ') + shown(node.namespaceURI()) + QLatin1Char(' ') + shown(node.prefix())
        + QLatin1Char(' ') + shown(node.localName()) + QLatin1Char(' ') + shown(node.nodeValue());
}

// One line per node in document order, attributes sorted, walked without recursion as the
// jobs walk answers: first child, next sibling, back up to the parent.
QString canonical(const QDomDocument &document)
{
    QString out;
    int depth = 0;
    QDomNode node = document.firstChild();
    while (!node.isNull()) {
        out += QString::number(depth) + QLatin1Char(' ') + describe(node) + QLatin1Char('\n');
        const QDomNamedNodeMap attributes = node.attributes();
        QStringList sorted;
        for (int i = 0; i < attributes.length(); ++i) {
            sorted.append(describe(attributes.item(i)));
        }
        sorted.sort();
        out += sorted.join(QLatin1Char('\n'));
        if (node.isElement()) {
            // The walk a job does: namespace-aware lookups and the element's text.
            const QDomElement element = node.toElement();
            out += element.firstChildElement().localName()
                + element.attributeNS(QStringLiteral("DAV:"), QStringLiteral("href"))
                + element.text().left(16);
        }
        if (!node.firstChild().isNull()) {
            node = node.firstChild();
            ++depth;
            continue;
        }
        while (!node.isNull() && node.nextSibling().isNull()) {
            node = node.parentNode();
            --depth;
            if (node.isDocument()) {
                return out;
            }
        }
        if (!node.isNull()) {
            node = node.nextSibling();
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input
        = QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size));
    const QDomDocument document = Ossel::parseDavDocument(input);
    if (document.isNull()) {
        return 0;
    }
    const QString ours = canonical(document);
    // QtXml also drops a U+FEFF within the text where it falls at some of its buffer bounds.
    if (hasAstralReference(input) || ours.contains(QChar(0xfeff))) {
        return 0;
    }
    // What was accepted has no DTD and stays within the limits, so QtXml parses it safely too
    // and must build the same tree.
    QDomDocument reference;
    QString error;
    if (!reference.setContent(input, true, &error)) {
        std::fprintf(stderr, "QtXml refuses what the safe parse accepts: %s\n", qPrintable(error));
        std::abort();
    }
    const QString theirs = canonical(reference);
    if (theirs != ours) {
        std::fprintf(stderr, "safe parse:\n%s\nQtXml:\n%s\n", qPrintable(ours), qPrintable(theirs));
        std::abort();
    }
    return 0;
}
