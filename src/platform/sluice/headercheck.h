#ifndef OSSEL_SLUICE_HEADERCHECK_H
#define OSSEL_SLUICE_HEADERCHECK_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

namespace Sluice {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

/** A header value fit for a request line: no CR, LF, NUL or other control character. */
bool isValidHeaderValue(const QByteArray &value);
/** An RFC 9110 token. */
bool isValidHeaderName(const QByteArray &name);

/**
 * Parses header lines joined by "\r\n" into name and value pairs. Lines that are not
 * "Name: value", values with control characters, and the framing headers (Host,
 * Content-Length, Transfer-Encoding, Connection) are refused: the function then returns
 * false and words the problem without repeating the value, which may be private.
 */
bool parseHeaderLines(const QString &text, HeaderList *headers, QString *problem);

} // namespace Sluice

#endif
