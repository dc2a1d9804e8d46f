#ifndef OSSEL_DAVCOLLECTIONDELETEJOB_H
#define OSSEL_DAVCOLLECTIONDELETEJOB_H

#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

namespace Ossel {

class DavCollectionDeleteJobPrivate;

/**
 * Deletes a whole collection, with its members, by one unconditional DELETE on its URL.
 * Fails with CollectionDeleteFailed; latestResponseCode() tells a locked collection (423) or a
 * busy server apart from a refusal.
 */
class OSSEL_EXPORT DavCollectionDeleteJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavCollectionDeleteJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavCollectionDeleteJob() override;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionDeleteJob)
};

} // namespace Ossel

#endif
