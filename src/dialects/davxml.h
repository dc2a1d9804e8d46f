#ifndef OSSEL_DIALECTS_DAVXML_H
#define OSSEL_DIALECTS_DAVXML_H

#include <QByteArray>
#include <QDomDocument>

namespace Ossel {

/** Bounds on one server answer; a document beyond any of them is treated as unparsable. */
struct XmlParseLimits
{
    /** Nesting depth of elements, the root element counting as 1. */
    int maxDepth = 128;
    /** Attributes written in one start tag, namespace declarations included. */
    int maxAttributes = 256;
    /** Length of a qualified name of an element, an attribute or a processing instruction. */
    int maxNameLength = 4096;
};

/**
 * Parses a server answer into a DOM with namespace processing; any XML error, a DTD, or a limit
 * breach gives an empty (null) document.
 *
 * The tree is the one QDomDocument::setContent(data, true) builds for the same well-formed
 * input: xmlns declarations are not kept as attributes, the XML declaration becomes a
 * processing instruction "xml", text that is only white space is dropped, line ends are kept
 * as written, and character and entity references are resolved into the surrounding text.
 * Unlike setContent, it works in one iterative pass whose cost grows linearly with the input,
 * and it refuses invalid encodings instead of replacing them.
 */
QDomDocument parseDavDocument(const QByteArray &data, const XmlParseLimits &limits = {});

} // namespace Ossel

#endif
