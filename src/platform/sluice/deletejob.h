#ifndef OSSEL_SLUICE_DELETEJOB_H
#define OSSEL_SLUICE_DELETEJOB_H

#include "simplejob.h"

namespace Sluice {

/** A DELETE. A status of 400 or more ends it with an error code. */
class OSSEL_EXPORT DeleteJob : public SimpleJob
{
    Q_OBJECT
public:
    /** Starts itself. */
    explicit DeleteJob(const QUrl &url, QObject *parent = nullptr);
    ~DeleteJob() override;
};

} // namespace Sluice

#endif
