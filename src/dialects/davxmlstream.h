#ifndef OSSEL_DIALECTS_DAVXMLSTREAM_H
#define OSSEL_DIALECTS_DAVXMLSTREAM_H

#include "davxml.h"

#include <QByteArray>
#include <QDomDocument>
#include <QString>
#include <QStringRef>

#include <memory>

namespace Ossel {

/** What a streaming read of an answer tells, element by element. */
class XmlStreamSink
{
public:
    virtual ~XmlStreamSink();

    /**
     * An element starts at depth, the root at 1; namespaceUri is null for an element in no
     * namespace. Where tree is given, setting it to a document builds the element's subtree in
     * it, as parseDavDocument() would. False refuses the document.
     */
    virtual bool startElement(
        const QString *namespaceUri, const QStringRef &localName, int depth, QDomDocument *tree)
        = 0;
    /** The element at depth ends; a subtree built for it is complete. */
    virtual void endElement(int depth) = 0;
    /** Whether the text at the current place is wanted at all. */
    virtual bool wantsText() const = 0;
    /**
     * A text or CDATA node inside the element at depth, as the tree would hold it: text that is
     * only white space is left out as there.
     */
    virtual void text(const QString &value, int depth) = 0;
    /**
     * Whether the text at the current place is wanted in UTF-8, by textBytes() instead of
     * text(): most of it is the answer's bytes as they are, never decoded.
     */
    virtual bool wantsBytes() const { return false; }
    virtual void textBytes(const QByteArray &, int) { }
    /**
     * The local name of the element whose text is wanted by textBytes(), if one: the reader then
     * pauses after each start tag of that name, so that the text is read from the bytes.
     */
    virtual QString bytesElementName() const { return QString(); }
};

/**
 * Reads an answer from blocks of its bytes in the same way as parseDavDocument() reads it
 * whole: the same refusals, the same texts, at a cost linear in the input. The bytes read go,
 * so that only an unfinished token's are held.
 */
class XmlStreamParser
{
public:
    XmlStreamParser(XmlStreamSink *sink, const XmlParseLimits &limits = {});
    ~XmlStreamParser();
    XmlStreamParser(const XmlStreamParser &) = delete;
    XmlStreamParser &operator=(const XmlStreamParser &) = delete;

    /** The next bytes; false once the document is refused, after which nothing is read. */
    bool addData(const QByteArray &bytes);
    /** The input has ended: whether the document is complete and accepted. */
    bool finish();

private:
    struct Private;
    std::unique_ptr<Private> d;
};

} // namespace Ossel

#endif
