/*
 * Vets header names and values byte by byte and turns a caller's header text into name and value
 * pairs. parseHeaderLines() puts a line through both checks before it appends the pair, and stops
 * at the first bad one. Pairs from earlier lines then stay in the list, so a caller must not use
 * it after false.
 */
#include "headercheck.h"

#include "parlance.h"

#include <cstring>

namespace Sluice {

bool isValidHeaderName(const QByteArray &name)
{
    if (name.isEmpty()) {
        return false;
    }
    static const char extra[] = "!#$%&'*+-.^_`|~";
    for (const char c : name) {
        const bool alnum
            = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Searched without the terminator, which strchr() would match for a NUL byte.
        if (!alnum && !std::memchr(extra, c, sizeof extra - 1)) {
            return false;
        }
    }
    return true;
}

bool isValidHeaderValue(const QByteArray &value)
{
    for (const char c : value) {
        // Made unsigned first: where char is signed, UTF-8 bytes from 0x80 up would be negative
        // and count as below 0x20.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && u != '\t') || u == 0x7f) {
            return false;
        }
    }
    return true;
}

bool parseHeaderLines(const QString &text, HeaderList *headers, QString *problem)
{
    // These frame the message; taking them from caller text would let it split the request.
    static const QByteArray framing[]
        = {"host", "content-length", "transfer-encoding", "connection"};
    const QStringList lines = text.split(QStringLiteral("\r\n"));
    int number = 0;
    for (const QString &line : lines) {
        ++number;
        if (line.isEmpty()) {
            continue;
        }
        const QByteArray bytes = line.toUtf8();
        const int colon = bytes.indexOf(':');
        // A missing colon (-1) or a leading one (0) leaves the name empty, which the check below
        // refuses.
        const QByteArray name = colon > 0 ? bytes.left(colon) : QByteArray();
        if (!isValidHeaderName(name)) {
            *problem = parlanced("libossel", "header line %1 is not of the form \"Name: value\"")
                           .subs(number)
                           .toString();
            return false;
        }
        const QByteArray value = bytes.mid(colon + 1).trimmed();
        // Checked untrimmed, because trimmed() also strips a CR or LF at the ends and would hide
        // it.
        if (!isValidHeaderValue(bytes.mid(colon + 1))) {
            *problem = parlanced("libossel", "the value of header %1 holds a control character")
                           .subs(QString::fromLatin1(name))
                           .toString();
            return false;
        }
        const QByteArray lower = name.toLower();
        for (const QByteArray &reserved : framing) {
            if (lower == reserved) {
                *problem = parlanced("libossel", "header %1 cannot be set by the caller")
                               .subs(QString::fromLatin1(name))
                               .toString();
                return false;
            }
        }
        headers->append({name, value});
    }
    return true;
}

} // namespace Sluice
