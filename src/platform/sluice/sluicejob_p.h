/*
 * State behind a Job, which owns it; transports derive from it to add their own.
 */
#ifndef OSSEL_SLUICE_SLUICEJOB_P_H
#define OSSEL_SLUICE_SLUICEJOB_P_H

#include "sluicejob.h"

namespace Sluice {

class JobPrivate
{
public:
    // Virtual because Job deletes a SimpleJobPrivate through a JobPrivate pointer.
    virtual ~JobPrivate() = default;

    Job *q_ptr = nullptr;
    QMap<QString, QString> outgoingMetaData;
    QMap<QString, QString> incomingMetaData;
};

} // namespace Sluice

#endif
