#ifndef OSSEL_SERVICENAMES_H
#define OSSEL_SERVICENAMES_H

#include "davserviceresolver.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QVector>

class QRandomGenerator;

namespace Ossel {

/**
 * name as a host name a URL may carry: lower case, in its ASCII (IDNA) form, without the closing
 * dot, made of labels of letters, digits and inner hyphens of at most 63 characters, 253 in
 * all. Empty when name is no such host name; names from DNS answers pass here before any URL
 * is made of them.
 */
QString checkedHostName(const QString &name);

/**
 * Whether path may become the path of a context URL: it starts with one slash and holds only
 * the characters RFC 3986 allows in a path, percent escapes included, and none of its segments
 * is, or decodes to, "." or "..", or decodes to a slash, a backslash or a control character.
 */
bool isSafeContextPath(const QString &path);

/** The value of the first "path=" string of a TXT record (RFC 6764 §4); empty when none. */
QString contextPathFromTexts(const QList<QByteArray> &texts);

/** Whether a record set is the single "." target that says the service is not offered. */
bool saysNoService(const QVector<DavServiceRecord> &records);

/**
 * The records in the order RFC 2782 says to try them: by priority, lowest first, and within a
 * priority by a random draw weighted by their weights. Records with the root as their target
 * are left out.
 */
QVector<DavServiceRecord> orderedServiceRecords(
    QVector<DavServiceRecord> records, QRandomGenerator *random);

/** Whether host is domain itself or a name below it; both checked host names or addresses. */
bool isWithinDomain(const QString &host, const QString &domain);

} // namespace Ossel

#endif
