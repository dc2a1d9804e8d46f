#ifndef OSSEL_DIALECTS_MULTISTATUS_H
#define OSSEL_DIALECTS_MULTISTATUS_H

#include "davxml.h"

#include <QByteArray>
#include <QDomDocument>
#include <QDomElement>
#include <QString>
#include <QVector>

#include <memory>

namespace Ossel {

/**
 * The code of an HTTP status line as a multistatus writes it ("HTTP/1.1 404 Not Found"): its
 * second word as a number; 0 when that is none.
 */
int statusCodeOf(const QString &statusLine);

/** One DAV:propstat of a response, as the reader hands it over. */
struct MultistatusPropstat
{
    /** The code of its first DAV:status, statusCodeOf(); 0 without one. */
    int status = 0;
    /**
     * The propstat as a small tree of its own, for the dialect functions that read one; built
     * in MultistatusReader::Trees mode only, null otherwise.
     */
    QDomElement element;

    // Read straight from the stream in either mode, from the first DAV:prop of the propstat.
    /** Whether the prop holds a DAV:getetag; etag is its text then. */
    bool hasEtag = false;
    QString etag;
    /** Whether the prop's first DAV:resourcetype names DAV:collection. */
    bool isCollection = false;
    /**
     * Whether the prop holds the payload element set with setPayloadElement(); payload is its
     * character data in UTF-8 then, all text and CDATA children together, or null where it
     * holds markup.
     */
    bool hasPayload = false;
    QByteArray payload;

    /** The first DAV:prop of element; null outside Trees mode. */
    QDomElement prop() const;
};

/** One DAV:response of a multistatus, as the reader hands it over. */
struct MultistatusResponse
{
    /** Whether it has a DAV:href; href is the text of the first, as written, then. */
    bool hasHref = false;
    QString href;
    /** The code of its own first DAV:status, statusCodeOf(); 0 without one. */
    int status = 0;
    /** Its DAV:propstat children, in document order. */
    QVector<MultistatusPropstat> propstats;
    /** Whether it has a DAV:responsedescription; description is the text of the first then. */
    bool hasDescription = false;
    QString description;
    /** The local name of the first element inside its first DAV:error; empty without one. */
    QString errorCondition;
    /** The response as a small tree of its own, in MultistatusReader::Trees mode; else null. */
    QDomElement element;
    /** The document that holds element, kept with it. */
    QDomDocument tree;

    /** The propstat its properties are read from: the last with status 200; null when none. */
    const MultistatusPropstat *successfulPropstat() const;
};

class MultistatusReaderPrivate;

/**
 * Reads a DAV:multistatus answer as its bytes arrive, one record per DAV:response child of the
 * root, each handed over as soon as its end tag has been read. Pure code without I/O: the
 * caller feeds the body block by block, in any sizes, and takes the records as they are ready.
 *
 * It refuses all that parseDavDocument() refuses (a DTD, the limits, invalid or disagreeing
 * encodings, malformed XML), at a cost linear in the input, and gives each text as the tree
 * parseDavDocument() builds would hold it. A document whose root is not DAV:multistatus (in
 * any letter case) is
 * refused too. The records of a refused document, or of one that has not ended, are no answer:
 * a caller keeps what it read from them until state() is Finished.
 */
class MultistatusReader
{
public:
    /** Whether each propstat's tree is built (Trees) or only its stream-read fields (Flat). */
    enum Mode { Trees, Flat };
    enum State {
        /** More input is wanted. */
        Reading,
        /** The document ended as a well-formed DAV:multistatus. */
        Finished,
        /** The document is refused: no multistatus, malformed, or beyond the limits. */
        Refused,
    };

    explicit MultistatusReader(Mode mode = Trees, const XmlParseLimits &limits = {});
    ~MultistatusReader();
    MultistatusReader(MultistatusReader &&) noexcept;
    MultistatusReader &operator=(MultistatusReader &&) noexcept;

    /**
     * The element whose character data a propstat's payload holds, such as CalDAV's
     * calendar-data; set before the first data.
     */
    void setPayloadElement(const QString &namespaceUri, const QString &localName);

    /** Feeds the next bytes of the body; ignored once the reader is no longer Reading. */
    void addData(const QByteArray &bytes);
    /** Tells that the body has ended: the state is Finished or Refused afterwards. */
    void finish();
    State state() const;

    /** Moves the next response read completely into *response; false when none is ready. */
    bool next(MultistatusResponse *response);

    /**
     * The text of the multistatus's own first DAV:sync-token (RFC 6578 §6.4) once the document
     * is Finished; null without one, or before.
     */
    QString syncToken() const;

    /**
     * Reads a whole body at once: its responses (and its syncToken() where asked), or false
     * (and none) when the reader refuses it.
     */
    static bool readAll(const QByteArray &body, QVector<MultistatusResponse> *responses,
        Mode mode = Trees, QString *syncToken = nullptr);

private:
    std::unique_ptr<MultistatusReaderPrivate> d;
};

} // namespace Ossel

#endif
