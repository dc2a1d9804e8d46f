#ifndef OSSEL_SLUICE_DAVJOB_H
#define OSSEL_SLUICE_DAVJOB_H

#include "simplejob.h"

namespace Sluice {

/**
 * A WebDAV request with an XML body (PROPFIND, REPORT, PROPPATCH, MKCOL, MKCALENDAR). Any HTTP
 * status ends it without an error code: only a missing or broken answer is an error.
 */
class OSSEL_EXPORT DavJob : public SimpleJob
{
    Q_OBJECT
public:
    /** depth may be empty for methods without a Depth header. Starts itself. */
    DavJob(const QUrl &url, const QByteArray &method, const QString &document, const QString &depth,
        QObject *parent = nullptr);
    /** With the request headers given as they are, for methods without a fixed set. */
    DavJob(const QUrl &url, const QByteArray &method, const QString &document,
        const QList<QPair<QByteArray, QByteArray>> &headers, QObject *parent = nullptr);
    ~DavJob() override;

    /** The answer's body, decoded. */
    QByteArray responseData() const;
};

} // namespace Sluice

#endif
