#ifndef OSSEL_SLUICE_STOREDTRANSFERJOB_H
#define OSSEL_SLUICE_STOREDTRANSFERJOB_H

#include "simplejob.h"

namespace Sluice {

/**
 * A GET or PUT held in memory. A status of 400 or more ends it with an error code while
 * "responsecode" keeps the status.
 */
class OSSEL_EXPORT StoredTransferJob : public SimpleJob
{
    Q_OBJECT
public:
    /** method is "GET" or "PUT"; body is sent for PUT. Starts itself. */
    StoredTransferJob(const QUrl &url, const QByteArray &method, const QByteArray &body = {},
        QObject *parent = nullptr);
    ~StoredTransferJob() override;

    /** The answer's body. */
    QByteArray data() const;
};

} // namespace Sluice

#endif
