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

/**
 * The same check made as the body arrives, block by block, holding only the root's name and
 * the last bytes: an answer read as it comes is never held whole for it.
 */
class XmlEndCheck
{
public:
    void feed(const char *data, int size);
    /** Whether the first byte other than white space is '<'. */
    bool looksLikeXml() const { return m_first == '<'; }
    /** xmlDocumentLooksComplete() of all bytes fed. */
    bool looksComplete() const;

private:
    enum class Phase {
        Start,
        Prolog,
        Open,
        Bang,
        BangDash,
        Instruction,
        Comment,
        Declaration,
        Name,
        Tag,
        Failed
    };

    void take(char c);

    Phase m_phase = Phase::Start;
    QByteArray m_start;
    char m_first = 0;
    int m_matched = 0;
    QByteArray m_name;
    // The root's start tag: its '>' seen, and whether a '/' came just before it.
    char m_quote = 0;
    char m_previous = 0;
    bool m_tagClosed = false;
    bool m_selfClosed = false;
    // The last bytes, each run of white space as one blank.
    QByteArray m_tail;
};

} // namespace Sluice

#endif
