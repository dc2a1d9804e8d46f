/*
 * Turns a WebDAV multistatus answer, fed in blocks, into a queue of response records.
 * MultistatusReader passes the bytes to an XmlStreamParser, which calls back into RecordSink; the
 * sink fills one current record and queues it when its response element ends. Callers alternate
 * addData() and next(), then call finish() and drain next() once more. Records taken before
 * finish() are provisional, since a later refusal can drop only those still queued.
 */
#include "multistatus.h"

#include "davnames.h"
#include "davxmlhelpers.h"
#include "davxmlstream.h"

#include <algorithm>
#include <deque>

namespace Ossel {

// Gives 0 when there is no second word or when it is not a number, because toInt() returns 0 on
// failure.
int statusCodeOf(const QString &statusLine)
{
    // "HTTP/1.1 404 Not Found": the code is the second word, words parted by white space.
    const QChar *const begin = statusLine.constData();
    const QChar *const end = begin + statusLine.size();
    const auto isSpace = [](QChar c) { return c.isSpace(); };
    // For the line above, word starts at 0, moves past the space at 8 to 9, and wordEnd is 12, so
    // the three characters from 9 give 404. Leading white space is skipped first.
    const QChar *word = std::find_if_not(begin, end, isSpace);
    word = std::find_if_not(std::find_if(word, end, isSpace), end, isSpace);
    const QChar *const wordEnd = std::find_if(word, end, isSpace);
    return QStringRef(&statusLine, int(word - begin), int(wordEnd - word)).toInt();
}

QDomElement MultistatusPropstat::prop() const
{
    // element is set only when a tree was built for the response. In a flat read it stays null,
    // and so does the result.
    return findFirstChild(element, Dav::ns(), Dav::prop());
}

const MultistatusPropstat *MultistatusResponse::successfulPropstat() const
{
    // Searched from the back, so the last of several propstats with status 200 wins. The pointer
    // leads into propstats and is good only until that vector changes or the response goes away.
    for (int i = propstats.size() - 1; i >= 0; --i) {
        if (propstats.at(i).status == 200) {
            return &propstats.at(i);
        }
    }
    return nullptr;
}

namespace {

// Picks the records' fields out of the elements as they pass: depth 1 is the multistatus, 2 a
// response, 3 its children, 4 a propstat's, 5 a prop's, 6 inside a property.
class RecordSink : public XmlStreamSink
{
public:
    explicit RecordSink(MultistatusReader::Mode mode)
        : m_mode(mode)
    { }

    bool startElement(const QString *namespaceUri, const QStringRef &localName, int depth,
        QDomDocument *tree) override;
    void endElement(int depth) override;
    bool wantsText() const override { return m_capture || m_payload; }
    void text(const QString &value, int depth) override;
    bool wantsBytes() const override { return m_payload != nullptr; }
    void textBytes(const QByteArray &value, int depth) override;
    // A tree holds the payload as text, so only a flat read takes it as bytes alone.
    QString bytesElementName() const override
    {
        return m_mode == MultistatusReader::Flat ? payloadName : QString();
    }

    QString payloadNamespace;
    QString payloadName;
    std::deque<MultistatusResponse> ready;
    // The multistatus's own first DAV:sync-token (RFC 6578 §6.4), null without one.
    QString syncToken;

private:
    enum class Open { None, Href, Status, Description, Error, Propstat };
    // Directs text() into target until endElement() sees the same depth. The target must not move
    // meanwhile: propstats grows only when a depth 3 element starts, after any capture inside an
    // earlier propstat has ended.
    void capture(QString *target, int depth)
    {
        m_capture = target;
        m_captureDepth = depth;
    }
    // Needs a propstat to exist; callers reach it only inside one, after depth 3 has appended its
    // record.
    MultistatusPropstat &propstat() { return m_response.propstats.last(); }

    const MultistatusReader::Mode m_mode;
    const QString m_dav = Dav::ns();
    MultistatusResponse m_response;
    bool m_inResponse = false;
    // Which of the first of each kind have been taken already.
    bool m_syncTokenTaken = false;
    bool m_hrefTaken = false;
    bool m_statusTaken = false;
    bool m_descriptionTaken = false;
    bool m_errorTaken = false;
    // The error and propstat elements are siblings at depth 3, and both flags fall when a depth 3
    // element ends, so they are never set together and depth 4 can tell whose child it sees.
    bool m_inError = false;
    bool m_conditionTaken = false;
    bool m_inPropstat = false;
    bool m_propstatStatusTaken = false;
    bool m_propTaken = false;
    bool m_inProp = false;
    bool m_etagTaken = false;
    bool m_resourceTypeTaken = false;
    bool m_inResourceType = false;
    bool m_payloadTaken = false;
    bool m_payloadMarkup = false;
    // The text being gathered, all of an element's (text()) or only its own children's.
    QString *m_capture = nullptr;
    // Serves m_capture and m_payload alike. They never overlap, because no capture starts inside
    // another captured element or inside the payload.
    int m_captureDepth = 0;
    // The payload being gathered, in UTF-8, from the element's own text and CDATA children.
    QByteArray *m_payload = nullptr;
    // Scratch text for both the response's own status and a propstat's; the depth at which the
    // capture ends tells which one it was.
    QString m_statusLine;
};

bool RecordSink::startElement(
    const QString *namespaceUri, const QStringRef &localName, int depth, QDomDocument *tree)
{
    const bool dav = namespaceUri && *namespaceUri == m_dav;
    if (depth == 1) {
        // The one root check: RFC 4918 §14.16, in its namespace; servers vary the letter case.
        return dav && localName.compare(QLatin1String("multistatus"), Qt::CaseInsensitive) == 0;
    }
    // Checking direct children is enough, since deeper markup can only come inside one of them.
    if (m_payload && depth == m_captureDepth + 1) {
        m_payloadMarkup = true;
    }
    if (depth == 2) {
        if (dav && localName == QLatin1String("response")) {
            m_inResponse = true;
            m_response = MultistatusResponse();
            m_hrefTaken = m_statusTaken = m_descriptionTaken = m_errorTaken = false;
            if (m_mode == MultistatusReader::Trees && tree) {
                // A document built with a name argument is not null, unlike a default one, and
                // endElement() relies on that to see that a tree exists. Copies of a QDomDocument
                // share their nodes, so what the parser builds through tree shows up in
                // m_response.tree.
                m_response.tree = QDomDocument(QString());
                *tree = m_response.tree;
            }
        } else if (dav && localName == QLatin1String("sync-token") && !m_syncTokenTaken) {
            m_syncTokenTaken = true;
            syncToken = QLatin1String("");
            capture(&syncToken, depth);
        }
        return true;
    }
    // Skips whatever lies below a sync-token or an unknown child of the multistatus, so a href
    // there cannot end up in a record.
    if (!m_inResponse) {
        return true;
    }
    switch (depth) {
    case 3:
        if (!dav) {
            break;
        }
        if (localName == QLatin1String("href")) {
            if (!m_hrefTaken) {
                m_hrefTaken = true;
                m_response.hasHref = true;
                capture(&m_response.href, depth);
            }
        } else if (localName == QLatin1String("status")) {
            if (!m_statusTaken) {
                m_statusTaken = true;
                m_statusLine.clear();
                capture(&m_statusLine, depth);
            }
        } else if (localName == QLatin1String("propstat")) {
            m_response.propstats.append(MultistatusPropstat());
            m_inPropstat = true;
            // Reset for each propstat, so every one has its own first status and first prop.
            m_propstatStatusTaken = m_propTaken = false;
        } else if (localName == QLatin1String("responsedescription")) {
            if (!m_descriptionTaken) {
                m_descriptionTaken = true;
                m_response.hasDescription = true;
                capture(&m_response.description, depth);
            }
        } else if (localName == QLatin1String("error")) {
            if (!m_errorTaken) {
                m_errorTaken = true;
                m_inError = true;
                m_conditionTaken = false;
            }
        }
        break;
    case 4:
        // The first child names the condition whatever its namespace; only the local name is kept.
        if (m_inError && !m_conditionTaken) {
            m_conditionTaken = true;
            m_response.errorCondition = localName.toString();
        } else if (m_inPropstat && dav) {
            if (localName == QLatin1String("status") && !m_propstatStatusTaken) {
                m_propstatStatusTaken = true;
                m_statusLine.clear();
                capture(&m_statusLine, depth);
            } else if (localName == QLatin1String("prop") && !m_propTaken) {
                m_propTaken = true;
                m_inProp = true;
                m_etagTaken = m_resourceTypeTaken = m_payloadTaken = false;
            }
        }
        break;
    case 5:
        if (!m_inProp) {
            break;
        }
        if (dav && localName == QLatin1String("getetag")) {
            if (!m_etagTaken) {
                m_etagTaken = true;
                propstat().hasEtag = true;
                capture(&propstat().etag, depth);
            }
        } else if (dav && localName == QLatin1String("resourcetype")) {
            if (!m_resourceTypeTaken) {
                m_resourceTypeTaken = true;
                m_inResourceType = true;
            }
        } else if (!m_payloadTaken && !payloadName.isEmpty() && localName == payloadName
            && (namespaceUri ? *namespaceUri : QString()) == payloadNamespace) {
            // Reached only for names other than DAV getetag and resourcetype, which the branches
            // above claim first. Just the first match in a prop is taken.
            m_payloadTaken = true;
            m_payloadMarkup = false;
            propstat().hasPayload = true;
            m_payload = &propstat().payload;
            m_captureDepth = depth;
        }
        break;
    case 6:
        if (m_inResourceType && dav && localName == QLatin1String("collection")) {
            propstat().isCollection = true;
        }
        break;
    default:
        break;
    }
    return true;
}

void RecordSink::endElement(int depth)
{
    // Captures close before the switch below, so a status is stored in its record before that
    // record can be queued.
    if (m_capture && depth == m_captureDepth) {
        if (m_capture == &m_statusLine) {
            (depth == 3 ? m_response.status : propstat().status) = statusCodeOf(m_statusLine);
        }
        m_capture = nullptr;
    }
    if (m_payload && depth == m_captureDepth) {
        // The payload becomes null while hasPayload stays true, so a caller can tell a payload
        // with child elements from an absent one.
        if (m_payloadMarkup) {
            // Markup is no payload.
            *m_payload = QByteArray();
        }
        m_payload = nullptr;
    }
    switch (depth) {
    case 2:
        if (m_inResponse) {
            m_inResponse = false;
            if (!m_response.tree.isNull()) {
                m_response.element = m_response.tree.documentElement();
                // The tree's propstat children come in the same order in which startElement()
                // appended the records, so the i-th element belongs to the i-th record.
                int i = 0;
                for (QDomElement propstat
                     = findFirstChild(m_response.element, m_dav, Dav::propstat());
                     !propstat.isNull() && i < m_response.propstats.size();
                     propstat = findNextSibling(propstat, m_dav, Dav::propstat())) {
                    m_response.propstats[i++].element = propstat;
                }
            }
            ready.push_back(std::move(m_response));
            // A moved-from record has unspecified content, so a fresh one replaces it.
            m_response = MultistatusResponse();
        }
        break;
    case 3:
        m_inPropstat = false;
        m_inError = false;
        break;
    case 4:
        m_inProp = false;
        break;
    case 5:
        m_inResourceType = false;
        break;
    default:
        break;
    }
}

// Requires m_payload to be set, which is what wantsBytes() reports and text() checks before
// calling.
void RecordSink::textBytes(const QByteArray &value, int depth)
{
    // Only the payload element's own children count, text and CDATA alike.
    if (depth != m_captureDepth) {
        return;
    }
    if (m_payload->isNull()) {
        *m_payload = value;
    } else {
        *m_payload += value;
    }
}

void RecordSink::text(const QString &value, int depth)
{
    if (m_payload) {
        // While a tree is built, the payload comes as text too.
        textBytes(value.toUtf8(), depth);
        return;
    }
    if (!m_capture) {
        return;
    }
    // The first piece is assigned, which shares its buffer rather than copying it; later pieces,
    // such as a CDATA node after text, are appended.
    if (m_capture->isNull()) {
        *m_capture = value;
    } else {
        *m_capture += value;
    }
}

} // namespace

class MultistatusReaderPrivate
{
public:
    MultistatusReaderPrivate(MultistatusReader::Mode mode, const XmlParseLimits &limits)
        : sink(mode)
        , parser(&sink, limits)
    { }

    // Drops the records not yet taken. Leaving the Reading state also makes later addData() and
    // finish() calls do nothing.
    void refuse()
    {
        state = MultistatusReader::Refused;
        sink.ready.clear();
    }

    // Declared before parser, which keeps a pointer to it: the sink is built first and destroyed
    // last.
    RecordSink sink;
    XmlStreamParser parser;
    MultistatusReader::State state = MultistatusReader::Reading;
};

MultistatusReader::MultistatusReader(Mode mode, const XmlParseLimits &limits)
    : d(std::make_unique<MultistatusReaderPrivate>(mode, limits))
{ }

MultistatusReader::~MultistatusReader() = default;
// Only the pointer to the private object moves, so the parser's pointer to the sink stays good. A
// moved-from reader can only be assigned to or destroyed.
MultistatusReader::MultistatusReader(MultistatusReader &&) noexcept = default;
MultistatusReader &MultistatusReader::operator=(MultistatusReader &&) noexcept = default;

// Call this before the first addData(): a payload that passes while the name is still empty is not
// gathered.
void MultistatusReader::setPayloadElement(const QString &namespaceUri, const QString &localName)
{
    d->sink.payloadNamespace = namespaceUri;
    d->sink.payloadName = localName;
}

void MultistatusReader::addData(const QByteArray &bytes)
{
    if (d->state == Reading && !d->parser.addData(bytes)) {
        d->refuse();
    }
}

void MultistatusReader::finish()
{
    if (d->state != Reading) {
        return;
    }
    // An incomplete document is refused like a malformed one, and its queued records are lost.
    if (d->parser.finish()) {
        d->state = Finished;
    } else {
        d->refuse();
    }
}

MultistatusReader::State MultistatusReader::state() const
{
    return d->state;
}

QString MultistatusReader::syncToken() const
{
    // Withheld until the whole answer is accepted, so a caller cannot store the token of an answer
    // that is later refused.
    return d->state == Finished ? d->sink.syncToken : QString();
}

// Gives records in document order. False means only that none is queued now; more may follow while
// the state is Reading.
bool MultistatusReader::next(MultistatusResponse *response)
{
    if (d->sink.ready.empty()) {
        return false;
    }
    *response = std::move(d->sink.ready.front());
    d->sink.ready.pop_front();
    return true;
}

bool MultistatusReader::readAll(
    const QByteArray &body, QVector<MultistatusResponse> *responses, Mode mode, QString *syncToken)
{
    responses->clear();
    MultistatusReader reader(mode);
    // In blocks, so that the reader never decodes a large answer into one copy of its text.
    constexpr int block = 64 * 1024;
    MultistatusResponse response;
    // A body of 150000 bytes goes in as two blocks of 65536 and one of 18928, as mid() stops at
    // the end. A refusal ends the loop early.
    for (int at = 0; at < body.size() && reader.state() == Reading; at += block) {
        reader.addData(body.mid(at, block));
        while (reader.next(&response)) {
            responses->append(std::move(response));
        }
    }
    reader.finish();
    while (reader.next(&response)) {
        responses->append(std::move(response));
    }
    // Records moved out before the refusal are in responses already, so they are cleared here;
    // syncToken is left untouched.
    if (reader.state() != Finished) {
        responses->clear();
        return false;
    }
    if (syncToken) {
        *syncToken = reader.syncToken();
    }
    return true;
}

} // namespace Ossel
