/*
 * Turns every response of a multistatus body into one line of text, so that two readers can be
 * compared by comparing strings. expectationFor() walks the whole tree and keeps the lines with
 * their response elements; difference() then streams the same body in blocks the caller chooses,
 * in Flat mode and in Trees mode, and compares the verdict, the lines and, in Trees mode, the
 * subtrees. One Expectation can serve many ways of cutting the same body. Both readers' lines come
 * from the same described(), so a field left out there goes unnoticed in Flat mode.
 */
#ifndef OSSEL_TESTS_RECORDCOMPARE_H
#define OSSEL_TESTS_RECORDCOMPARE_H

// The multistatus records read two ways, for the differential test and its fuzz target: as the
// jobs read an answer before the streaming reader, from parseDavDocument()'s whole tree, and
// through MultistatusReader fed in blocks.

#include "davnames.h"
#include "davxml.h"
#include "davxmlhelpers.h"
#include "multistatus.h"

#include <QDomDocument>
#include <QStringList>
#include <QVector>

#include <functional>

namespace RecordCompare {

inline QString shown(const QString &text)
{
    QString out = QStringLiteral("\"");
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7e) {
            out += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            out += c;
        }
    }
    return out + QLatin1Char('"');
}

// The character data of a payload element as the multiget read it from the tree: text and
// CDATA children together; null where it holds markup.
inline QString payloadOf(const QDomElement &element)
{
    QString text;
    for (QDomNode node = element.firstChild(); !node.isNull(); node = node.nextSibling()) {
        // One child element is enough to drop the text gathered before it. Comments are passed
        // over, so "a", a comment and "b" give "ab".
        if (node.isElement()) {
            return QString();
        }
        if (node.isText() || node.isCDATASection()) {
            text += node.nodeValue();
        }
    }
    return text;
}

// The values of one propstat in the form both readers are brought to before they are described; it
// holds no tree node.
struct Propstat
{
    int status = 0;
    bool hasEtag = false;
    QString etag;
    bool isCollection = false;
    bool hasPayload = false;
    QByteArray payload;
};

// Writes presence apart from value: a missing href reads none, an empty one reads as two quotes,
// so the two are never taken for equal. Propstats follow in the order given, which makes a changed
// order a difference.
inline QString described(int status, const QVector<Propstat> &propstats, bool hasHref,
    const QString &href, bool hasDescription, const QString &description, const QString &condition)
{
    QString out = QLatin1String("href ") + (hasHref ? shown(href) : QStringLiteral("none"))
        + QLatin1String(" status ") + QString::number(status) + QLatin1String(" description ")
        + (hasDescription ? shown(description) : QStringLiteral("none")) + QLatin1String(" error ")
        + shown(condition);
    for (const Propstat &p : propstats) {
        out += QLatin1String(" [status ") + QString::number(p.status) + QLatin1String(" etag ")
            + (p.hasEtag ? shown(p.etag) : QStringLiteral("none"))
            + (p.isCollection ? QLatin1String(" collection") : QLatin1String(""))
            + QLatin1String(" payload ")
            + (p.hasPayload ? shown(QString::fromUtf8(p.payload)) : QStringLiteral("none"))
            + QLatin1Char(']');
    }
    return out;
}

// Brings a record of the streaming reader to the same line as the tree walk, by copying its
// propstats into the plain form.
inline QString described(const Ossel::MultistatusResponse &r)
{
    QVector<Propstat> propstats;
    for (const Ossel::MultistatusPropstat &p : r.propstats) {
        propstats.append({p.status, p.hasEtag, p.etag, p.isCollection, p.hasPayload, p.payload});
    }
    return described(
        r.status, propstats, r.hasHref, r.href, r.hasDescription, r.description, r.errorCondition);
}

/**
 * The records as read from parseDavDocument()'s tree, walked as the jobs walked it; false when
 * the document is refused or its root is no DAV:multistatus.
 */
inline bool wholeDocumentRecords(const QByteArray &body, const QString &payloadNamespace,
    const QString &payloadName, QStringList *records, QVector<QDomElement> *responses)
{
    using namespace Ossel;
    const QString ns = Dav::ns();
    const QDomDocument document = parseDavDocument(body);
    const QDomElement root = document.documentElement();
    // A refused body leaves no document element, so the null check covers it. The namespace must
    // match exactly, the local name in either case. Nothing has been appended to records or
    // responses by then.
    if (root.isNull() || root.namespaceURI() != ns
        || root.localName().compare(Dav::multistatus(), Qt::CaseInsensitive) != 0) {
        return false;
    }
    for (QDomElement response = findFirstChild(root, ns, Dav::response()); !response.isNull();
         response = findNextSibling(response, ns, Dav::response())) {
        const QDomElement href = findFirstChild(response, ns, Dav::href());
        const QDomElement description = findFirstChild(response, ns, Dav::responsedescription());
        QVector<Propstat> propstats;
        for (QDomElement propstat = findFirstChild(response, ns, Dav::propstat());
             !propstat.isNull(); propstat = findNextSibling(propstat, ns, Dav::propstat())) {
            Propstat p;
            p.status = statusCodeOf(findFirstChild(propstat, ns, Dav::status()).text());
            const QDomElement prop = findFirstChild(propstat, ns, Dav::prop());
            // A propstat without DAV:prop leaves prop null here, and the lookups below are still
            // made from it, so findFirstChild() has to cope with a null element.
            const QDomElement etag = findFirstChild(prop, ns, Dav::getetag());
            p.hasEtag = !etag.isNull();
            p.etag = etag.text();
            p.isCollection = !findFirstChild(
                findFirstChild(prop, ns, Dav::resourcetype()), ns, Dav::collection())
                                  .isNull();
            // An empty name means that no payload is asked for; streamedRecords() likewise sets no
            // payload element then, which keeps both sides at payload none.
            const QDomElement payload = payloadName.isEmpty()
                ? QDomElement()
                : findFirstChild(prop, payloadNamespace, payloadName);
            p.hasPayload = !payload.isNull();
            // A payload holding markup is still present: hasPayload stays true and the bytes are
            // empty, so it is described as two quotes and not as none.
            p.payload = payloadOf(payload).toUtf8();
            propstats.append(p);
        }
        // The error condition is the local name of the first element inside DAV:error, empty where
        // there is no such element.
        records->append(described(statusCodeOf(findFirstChild(response, ns, Dav::status()).text()),
            propstats, !href.isNull(), href.text(), !description.isNull(), description.text(),
            findFirstChild(response, ns, Dav::error()).firstChildElement().localName()));
        // Appended in step with records, so that one index finds both the line and its element.
        // The handle shares the node, and its subtree is still read after the local document has
        // gone out of scope.
        if (responses) {
            responses->append(response);
        }
    }
    return true;
}

/**
 * The records as the streaming reader gives them, fed the blocks that cut() tells: given the
 * offset reached, the size of the next block.
 */
inline bool streamedRecords(const QByteArray &body, const std::function<int(int)> &cut,
    Ossel::MultistatusReader::Mode mode, const QString &payloadNamespace,
    const QString &payloadName, QStringList *records,
    QVector<Ossel::MultistatusResponse> *responses)
{
    Ossel::MultistatusReader reader(mode);
    if (!payloadName.isEmpty()) {
        reader.setPayloadElement(payloadNamespace, payloadName);
    }
    Ossel::MultistatusResponse response;
    const auto take = [&] {
        while (reader.next(&response)) {
            records->append(described(response));
            if (responses) {
                responses->append(response);
            }
        }
    };
    // A size of zero or less from cut() becomes 1, so the loop always moves on, and mid() shortens
    // a block that runs past the end. For 10 bytes and a constant 4 the blocks hold 4, 4 and 2
    // bytes.
    for (int at = 0; at < body.size();) {
        const int size = std::max(1, cut(at));
        // A refusal midway does not leave the loop; the verdict is read from state() once finish()
        // has been called.
        reader.addData(body.mid(at, size));
        at += size;
        take();
    }
    reader.finish();
    // Records that become ready in finish() would be lost without this second drain.
    take();
    return reader.state() == Ossel::MultistatusReader::Finished;
}

// A node and its subtree, written out in full: kind, names, values and attributes.
inline QString treeOf(const QDomNode &node)
{
    QString out = QString::number(node.nodeType()) + QLatin1Char('{') + node.namespaceURI()
        + QLatin1Char('}') + node.localName() + QLatin1Char('|') + node.nodeName()
        + QLatin1Char('=') + shown(node.nodeValue());
    QStringList attributes;
    const QDomNamedNodeMap map = node.attributes();
    for (int i = 0; i < map.count(); ++i) {
        attributes.append(treeOf(map.item(i)));
    }
    // The attribute map has no dependable order, so its entries are sorted. Children stay as they
    // come, because their order is part of the tree.
    attributes.sort();
    out += QLatin1Char('(') + attributes.join(QLatin1Char(',')) + QLatin1Char(')');
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        out += QLatin1Char('<') + treeOf(child) + QLatin1Char('>');
    }
    return out;
}

// What the whole tree gives for one body.
struct Expectation
{
    bool accepted = false;
    QStringList records;
    // The element at an index belongs to the record at the same index; both lists stay empty for a
    // refused document.
    QVector<QDomElement> trees;
};

inline Expectation expectationFor(
    const QByteArray &body, const QString &payloadNamespace, const QString &payloadName)
{
    Expectation expected;
    expected.accepted = wholeDocumentRecords(
        body, payloadNamespace, payloadName, &expected.records, &expected.trees);
    return expected;
}

/**
 * Empty when the streaming reader, fed as cut() tells, gives the records the whole tree gives,
 * with the same response trees, in both modes; else what differs. The records of a refused
 * document may have been handed over before the refusal; the caller drops them.
 */
inline QString difference(const Expectation &expected, const QByteArray &body,
    const std::function<int(int)> &cut, const QString &payloadNamespace = QString(),
    const QString &payloadName = QString())
{
    for (const auto mode : {Ossel::MultistatusReader::Flat, Ossel::MultistatusReader::Trees}) {
        QStringList actual;
        QVector<Ossel::MultistatusResponse> responses;
        const bool read
            = streamedRecords(body, cut, mode, payloadNamespace, payloadName, &actual, &responses);
        const QString where = mode == Ossel::MultistatusReader::Flat ? QStringLiteral("flat: ")
                                                                     : QStringLiteral("trees: ");
        if (read != expected.accepted) {
            return where
                + (expected.accepted ? QStringLiteral("refused") : QStringLiteral("accepted"));
        }
        if (!expected.accepted) {
            continue;
        }
        // Runs to the longer of the two lists. Past the end value() gives an empty string, which
        // no described() line equals, so a missing or surplus record is reported like a changed
        // one.
        for (int i = 0; i < std::max(actual.size(), expected.records.size()); ++i) {
            const QString e = expected.records.value(i);
            const QString a = actual.value(i);
            if (e != a) {
                return where + QStringLiteral("record %1: %2 became %3").arg(i).arg(e, a);
            }
        }
        const bool trees = mode == Ossel::MultistatusReader::Trees;
        for (int i = 0; i < responses.size(); ++i) {
            const Ossel::MultistatusResponse &response = responses.at(i);
            // Wrong in either direction: Flat mode must leave the element null, and Trees mode
            // must have built it.
            if (response.element.isNull() == trees) {
                return where + QStringLiteral("tree of record %1 built or missing").arg(i);
            }
            if (!trees) {
                continue;
            }
            // The index is within range: the loop above has returned unless both lists have the
            // same length.
            const QString e = treeOf(expected.trees.at(i));
            const QString a = treeOf(response.element);
            if (e != a) {
                return where + QStringLiteral("tree of record %1: %2 became %3").arg(i).arg(e, a);
            }
            for (const Ossel::MultistatusPropstat &p : response.propstats) {
                // Comparing nodes asks for the same node, not for equal content, so the propstat
                // must hang directly below this very response element; a detached copy of it
                // fails.
                if (p.element.isNull() || p.element.parentNode() != response.element) {
                    return where + QStringLiteral("propstat tree of record %1").arg(i);
                }
            }
        }
    }
    return QString();
}

} // namespace RecordCompare

#endif
