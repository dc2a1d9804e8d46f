#include "davxmlhelpers.h"

#include "davnames.h"

#include <QVector>

#include <utility>

namespace Ossel {

namespace {

// With namespace processing on, tagName() is the local name: prefixes never take part.
bool matches(const QDomElement &element, const QString &namespaceURI, const QString &localName)
{
    return localName.isEmpty()
        || (element.tagName() == localName && element.namespaceURI() == namespaceURI);
}

QDomElement firstMatchFrom(QDomNode node, const QString &namespaceURI, const QString &localName)
{
    for (; !node.isNull(); node = node.nextSibling()) {
        if (node.isElement()) {
            const QDomElement element = node.toElement();
            if (matches(element, namespaceURI, localName)) {
                return element;
            }
        }
    }
    return QDomElement();
}

// Comments and processing instructions carry no meaning, so they leave an element empty.
bool hasContent(const QDomElement &element)
{
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        if (node.isElement() || node.isText() || node.isCDATASection()) {
            return true;
        }
    }
    return false;
}

// RFC 3744 §3: the privileges a leaf element may name; the namespace is not checked.
Privileges privilegeNamed(const QString &name)
{
    static const std::pair<QString, Privilege> table[] = {
        {Dav::read(), Read},
        {Dav::write(), Write},
        {Dav::writeProperties(), WriteProperties},
        {Dav::writeContent(), WriteContent},
        {Dav::unlock(), Unlock},
        {Dav::readAcl(), ReadAcl},
        {Dav::readCurrentUserPrivilegeSet(), ReadCurrentUserPrivilegeSet},
        {Dav::writeAcl(), WriteAcl},
        {Dav::bind(), Bind},
        {Dav::unbind(), Unbind},
        {Dav::all(), All},
    };
    for (const auto &entry : table) {
        if (entry.first == name) {
            return entry.second;
        }
    }
    return Privileges();
}

} // namespace

QDomElement findFirstChild(
    const QDomElement &parent, const QString &namespaceURI, const QString &localName)
{
    if (parent.isNull()) {
        return QDomElement();
    }
    return firstMatchFrom(parent.firstChild(), namespaceURI, localName);
}

QDomElement findNextSibling(
    const QDomElement &element, const QString &namespaceURI, const QString &localName)
{
    if (element.isNull()) {
        return QDomElement();
    }
    return firstMatchFrom(element.nextSibling(), namespaceURI, localName);
}

bool hasDescendantElement(
    const QDomElement &element, const QString &namespaceURI, const QString &localName)
{
    // Pre-order walk without recursion, so a deeply nested answer cannot exhaust the stack.
    QDomNode node = element.firstChild();
    while (!node.isNull()) {
        if (node.isElement()) {
            const QDomElement current = node.toElement();
            if (current.tagName() == localName && current.namespaceURI() == namespaceURI) {
                return true;
            }
        }
        if (node.hasChildNodes()) {
            node = node.firstChild();
            continue;
        }
        while (!node.isNull() && node != element && node.nextSibling().isNull()) {
            node = node.parentNode();
        }
        if (node.isNull() || node == element) {
            return false;
        }
        node = node.nextSibling();
    }
    return false;
}

Privileges privilegeSetFromElement(const QDomElement &element)
{
    Privileges privileges;
    for (QDomElement privilege = findFirstChild(element, Dav::ns(), Dav::privilege());
         !privilege.isNull(); privilege = findNextSibling(privilege, Dav::ns(), Dav::privilege())) {
        for (QDomElement child = privilege.firstChildElement(); !child.isNull();
             child = child.nextSiblingElement()) {
            privileges |= privilegeFromElement(child);
        }
    }
    return privileges;
}

Privileges privilegeFromElement(const QDomElement &element)
{
    // Walked with an explicit stack rather than by recursion: the server decides how deep
    // aggregates nest, and it must not decide how deep our call stack grows.
    Privileges privileges;
    QVector<QDomElement> pending;
    if (!element.isNull()) {
        pending.append(element);
    }
    while (!pending.isEmpty()) {
        const QDomElement current = pending.takeLast();
        if (hasContent(current)) {
            // Any child element or text makes this an aggregate: only its leaf elements count.
            for (QDomElement child = current.firstChildElement(); !child.isNull();
                 child = child.nextSiblingElement()) {
                pending.append(child);
            }
        } else {
            privileges |= privilegeNamed(current.tagName());
        }
    }
    return privileges;
}

namespace {

// The characters of a plain path, by their code below 128.
struct PlainPathCharacters
{
    constexpr PlainPathCharacters()
    {
        for (int c = 0; c < 128; ++c) {
            plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        }
    }
    bool plain[128] = {};
};

constexpr PlainPathCharacters plainPathCharacters;

} // namespace

bool hasOnlyPlainPathCharacters(QStringView text)
{
    for (const QChar c : text) {
        const ushort u = c.unicode();
        if (u >= 128 || !plainPathCharacters.plain[u]) {
            return false;
        }
    }
    return true;
}

} // namespace Ossel
