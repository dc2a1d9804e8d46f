#ifndef OSSEL_SLUICE_BODYDECODER_H
#define OSSEL_SLUICE_BODYDECODER_H

#include <QByteArray>

#include <memory>

namespace Sluice {

/**
 * Undoes a response's content encoding as the bytes arrive, never producing more than the
 * size limit allows, so a small compressed body cannot expand without bound in memory.
 */
class BodyDecoder
{
public:
    enum Status { Ok, TooLarge, Corrupt };

    /**
     * The largest body a QByteArray can hold, with room for one decoding step: every limit
     * is capped to it, so that a larger one fails the body instead of overflowing the array.
     */
    static constexpr qint64 largestBody = (qint64(1) << 31) - (qint64(1) << 20);

    BodyDecoder();
    ~BodyDecoder();

    /** Selects the decoding from a Content-Encoding value; false when it is not supported. */
    bool setContentEncoding(const QByteArray &encoding);
    /**
     * Appends the decoded form of chunk to out, which may not grow beyond limit (nor
     * largestBody): TooLarge once it would, with out holding at most one byte past the limit.
     */
    Status feed(const QByteArray &chunk, QByteArray *out, qint64 limit);
    /** Whether bodies pass as they are, so that a reader may append to the output itself. */
    bool isIdentity() const { return !m_inflater; }
    /** False when a compressed stream ended before its end marker. */
    bool isComplete() const;

private:
    struct Inflater;
    std::unique_ptr<Inflater> m_inflater;
};

/**
 * Whether an XML body ends with the end tag of its root element (or is one empty element).
 * An answer whose length was not announced ends when the connection closes, which may cut it
 * anywhere; a cut almost never falls just after the root's end tag.
 */
bool xmlDocumentLooksComplete(const QByteArray &body);

} // namespace Sluice

#endif
