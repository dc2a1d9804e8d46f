#ifndef OSSEL_DAVXMLHELPERS_H
#define OSSEL_DAVXMLHELPERS_H

#include "davcollection.h"

#include <QDomElement>
#include <QString>
#include <QStringView>

namespace Ossel {

/**
 * The first child element of @p parent named @p localName in @p namespaceURI, or a null
 * element. An empty @p localName matches any element. Only direct children are looked at.
 */
QDomElement findFirstChild(
    const QDomElement &parent, const QString &namespaceURI, const QString &localName);

/** The same lookup among the siblings that follow @p element; never @p element itself. */
QDomElement findNextSibling(
    const QDomElement &element, const QString &namespaceURI, const QString &localName);

/**
 * Whether some element below @p element, at any depth, is named @p localName in
 * @p namespaceURI. @p element itself is not looked at.
 */
bool hasDescendantElement(
    const QDomElement &element, const QString &namespaceURI, const QString &localName);

/**
 * The privileges listed by a DAV "current-user-privilege-set" element (RFC 3744 §5.4), given
 * that element itself.
 */
Privileges privilegeSetFromElement(const QDomElement &element);

/**
 * The privileges named by one child of a DAV "privilege" element. An aggregate privilege that
 * lists its contained privileges as children counts for those children only.
 */
Privileges privilegeFromElement(const QDomElement &element);

/**
 * Whether text holds only characters that QUrl keeps as they are in a path, whichever way it
 * reads or writes it: ASCII letters and digits, "/", "-", ".", "_" and "~".
 */
bool hasOnlyPlainPathCharacters(QStringView text);

} // namespace Ossel

#endif
