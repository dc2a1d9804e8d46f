#ifndef OSSEL_XMLCHECK_H
#define OSSEL_XMLCHECK_H

#include <QString>

namespace Ossel {

// The DOM writes element names, namespace URIs and texts as they are given, so a caller's text
// it cannot write would make a request malformed, or let that text become markup. Request
// builders check caller input with these before it reaches a document.

/** XML 1.0 §2.2: a character a document can carry at all. */
bool isXmlChar(uint c);

/** Namespaces in XML §3: an NCName, the only form a local name may take. */
bool isNcName(const QString &name);

/** XML 1.0 §2.2: the text holds only characters a document can carry. */
bool isXmlText(const QString &text);

/** A namespace URI that may be declared: XML text, and neither of the two reserved ones. */
bool isUsableNamespace(const QString &ns);

} // namespace Ossel

#endif
