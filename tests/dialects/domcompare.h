#ifndef OSSEL_TESTS_DOMCOMPARE_H
#define OSSEL_TESTS_DOMCOMPARE_H

#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QStringList>

// Semantic comparison of XML trees. QtXml writes attributes in a different order in each
// process and picks its own prefixes, so request documents are compared element by element:
// namespace URI, local name, attributes as a set, own text, then the child elements in order.
namespace DomCompare {

/** @p xml parsed with namespace processing, as the library reads answers. */
inline QDomDocument parsed(const QByteArray &xml)
{
    QDomDocument document;
    document.setContent(xml, true);
    return document;
}

inline QString nameOf(const QDomNode &node)
{
    const QString local = node.localName().isEmpty() ? node.nodeName() : node.localName();
    return QLatin1Char('{') + node.namespaceURI() + QLatin1Char('}') + local;
}

inline QStringList attributesOf(const QDomElement &element)
{
    QStringList attributes;
    const QDomNamedNodeMap map = element.attributes();
    for (int i = 0; i < map.count(); ++i) {
        const QDomAttr attribute = map.item(i).toAttr();
        // Namespace declarations are how a tree is written down, not part of it.
        if (attribute.prefix() == QLatin1String("xmlns")
            || attribute.nodeName() == QLatin1String("xmlns")) {
            continue;
        }
        attributes.append(nameOf(attribute) + QLatin1Char('=') + attribute.value());
    }
    attributes.sort();
    return attributes;
}

inline QString ownTextOf(const QDomElement &element)
{
    QString text;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isText()) {
            text += node.toText().data();
        }
    }
    return text;
}

/** Empty when the trees are equal; otherwise where and how they first differ. */
inline QString difference(
    const QDomElement &expected, const QDomElement &actual, const QString &path = QString())
{
    const QString here = path + QLatin1Char('/') + nameOf(expected);
    if (nameOf(expected) != nameOf(actual)) {
        return here + QStringLiteral(": found ") + nameOf(actual);
    }
    if (attributesOf(expected) != attributesOf(actual)) {
        return here + QStringLiteral(": attributes ") + attributesOf(actual).join(QLatin1Char(' '))
            + QStringLiteral(", expected ") + attributesOf(expected).join(QLatin1Char(' '));
    }
    if (ownTextOf(expected) != ownTextOf(actual)) {
        return here + QStringLiteral(": text \"") + ownTextOf(actual)
            + QStringLiteral("\", expected \"") + ownTextOf(expected) + QLatin1Char('"');
    }
    QDomElement e = expected.firstChildElement();
    QDomElement a = actual.firstChildElement();
    for (; !e.isNull() && !a.isNull(); e = e.nextSiblingElement(), a = a.nextSiblingElement()) {
        const QString childDifference = difference(e, a, here);
        if (!childDifference.isEmpty()) {
            return childDifference;
        }
    }
    if (!e.isNull()) {
        return here + QStringLiteral(": missing child ") + nameOf(e);
    }
    if (!a.isNull()) {
        return here + QStringLiteral(": unexpected child ") + nameOf(a);
    }
    return QString();
}

} // namespace DomCompare

#endif
