/*
 * Checks and orders what DNS says about a DAV service before URLs are built from it. Host names
 * and context paths are each tested against a fixed character set and refused as a whole when one
 * part fails; nothing is repaired beyond a closing dot and letter case. Service records are sorted
 * by priority and then drawn at random by weight. The functions keep no state of their own; the
 * random generator comes from the caller.
 */
#include "servicenames.h"

#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>

namespace Ossel {

namespace {

bool isLdhLabel(const QByteArray &label)
{
    if (label.isEmpty() || label.size() > 63 || label.startsWith('-') || label.endsWith('-')) {
        return false;
    }
    return std::all_of(label.cbegin(), label.cend(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-';
    });
}

bool isPathCharacter(QChar c)
{
    // RFC 3986 pchar and the slash: unreserved, sub-delims, ':', '@', and '%' of an escape.
    static const QByteArray others = QByteArrayLiteral("-._~!$&'()*+,;=:@%/");
    // The bound of 0x80 has to stand before the cast to char, which drops the high byte: U+0125
    // would otherwise turn into 0x25, a percent sign, and pass.
    const ushort u = c.unicode();
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9')
        || (u < 0x80 && others.contains(char(u)));
}

bool isRootTarget(const DavServiceRecord &record)
{
    return record.target.isEmpty() || record.target == QLatin1String(".");
}

} // namespace

QString checkedHostName(const QString &name)
{
    QString trimmed = name;
    // Only one closing dot is taken off: "Example.ORG." becomes "example.org", while a second dot
    // leaves a name that is refused.
    if (trimmed.endsWith(QLatin1Char('.'))) {
        trimmed.chop(1);
    }
    if (trimmed.isEmpty()) {
        return QString();
    }
    const QByteArray ace = QUrl::toAce(trimmed);
    if (ace.isEmpty() || ace.size() > 253) {
        return QString();
    }
    const QList<QByteArray> labels = ace.split('.');
    if (!std::all_of(labels.cbegin(), labels.cend(), isLdhLabel)) {
        return QString();
    }
    return QString::fromLatin1(ace).toLower();
}

bool isSafeContextPath(const QString &path)
{
    if (path.isEmpty() || path.size() > 2048 || !path.startsWith(QLatin1Char('/'))
        || path.startsWith(QLatin1String("//"))) {
        return false;
    }
    if (!std::all_of(path.cbegin(), path.cend(), isPathCharacter)) {
        return false;
    }
    // Splitting comes before decoding, so that an escaped slash shows up inside its segment:
    // "/a%2Fb" has the segment "a%2Fb", which decodes to "a/b" and is refused.
    const QStringList segments = path.split(QLatin1Char('/'));
    for (const QString &segment : segments) {
        const QByteArray encoded = segment.toLatin1();
        // Each percent sign needs two hex digits after it within the same segment, so that the
        // decoding below meets complete escapes only; "%2" at the end of a segment fails.
        for (int i = encoded.indexOf('%'); i >= 0; i = encoded.indexOf('%', i + 1)) {
            if (i + 2 >= encoded.size() || !isxdigit(uchar(encoded.at(i + 1)))
                || !isxdigit(uchar(encoded.at(i + 2)))) {
                return false;
            }
        }
        const QByteArray decoded = QByteArray::fromPercentEncoding(encoded);
        if (decoded == "." || decoded == ".." || decoded.contains('/') || decoded.contains('\\')
            || std::any_of(decoded.cbegin(), decoded.cend(),
                [](char c) { return uchar(c) < 0x20 || uchar(c) == 0x7f; })) {
            return false;
        }
    }
    return true;
}

QString contextPathFromTexts(const QList<QByteArray> &texts)
{
    for (const QByteArray &text : texts) {
        const int equals = text.indexOf('=');
        // The key is trimmed and compared without regard to case, the value is returned as it
        // stands: " Path =/dav" gives "/dav". The value is not checked here; isSafeContextPath()
        // does that.
        if (equals > 0 && text.left(equals).trimmed().toLower() == "path") {
            return QString::fromUtf8(text.mid(equals + 1));
        }
    }
    return QString();
}

bool saysNoService(const QVector<DavServiceRecord> &records)
{
    return records.size() == 1 && isRootTarget(records.first());
}

QVector<DavServiceRecord> orderedServiceRecords(
    QVector<DavServiceRecord> records, QRandomGenerator *random)
{
    records.erase(std::remove_if(records.begin(), records.end(), isRootTarget), records.end());
    // Weight 0 has to lead its priority because the draw below walks the group from the front:
    // behind a record of weight 10, a draw of 0 would already stop at that record.
    std::stable_sort(
        records.begin(), records.end(), [](const DavServiceRecord &a, const DavServiceRecord &b) {
            if (a.priority != b.priority) {
                return a.priority < b.priority;
            }
            // Records of weight 0 go first, so that they are drawn only rarely (RFC 2782).
            return a.weight == 0 && b.weight != 0;
        });
    QVector<DavServiceRecord> ordered;
    ordered.reserve(records.size());
    int start = 0;
    while (start < records.size()) {
        int end = start;
        while (end < records.size() && records.at(end).priority == records.at(start).priority) {
            ++end;
        }
        // One priority at a time is emptied into the result. Every pick sums the weights of the
        // remaining records anew, and takeAt() keeps their order, so weight 0 stays in front.
        QVector<DavServiceRecord> group(records.cbegin() + start, records.cbegin() + end);
        while (!group.isEmpty()) {
            quint32 total = 0;
            bool anyZero = false;
            for (const DavServiceRecord &record : qAsConst(group)) {
                total += quint32(qBound(0, record.weight, 65535));
                anyZero = anyZero || record.weight <= 0;
            }
            // The draw includes 0 only for the sake of records of weight 0, which it gives a
            // small chance; otherwise each record comes first in proportion to its weight.
            const quint32 draw
                = anyZero || total == 0 ? random->bounded(total + 1) : 1 + random->bounded(total);
            // The first record whose running sum reaches the draw is taken. Weights 10 and 30 give
            // draws from 1 to 40: 1 to 10 take the first record, 11 to 40 the second. Weights 0
            // and 10 give draws from 0 to 10, and only 0 takes the first.
            quint32 running = 0;
            int chosen = group.size() - 1;
            for (int i = 0; i < group.size(); ++i) {
                running += quint32(qBound(0, group.at(i).weight, 65535));
                if (running >= draw) {
                    chosen = i;
                    break;
                }
            }
            ordered.append(group.takeAt(chosen));
        }
        start = end;
    }
    return ordered;
}

bool isWithinDomain(const QString &host, const QString &domain)
{
    if (host.isEmpty() || domain.isEmpty()) {
        return false;
    }
    // The dot put before the domain keeps the match on a label boundary: "dav.example.org" is
    // within "example.org", "notexample.org" is not.
    return host.compare(domain, Qt::CaseInsensitive) == 0
        || host.endsWith(QLatin1Char('.') + domain, Qt::CaseInsensitive);
}

} // namespace Ossel
