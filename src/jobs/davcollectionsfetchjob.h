#ifndef OSSEL_DAVCOLLECTIONSFETCHJOB_H
#define OSSEL_DAVCOLLECTIONSFETCHJOB_H

#include "davcollection.h"
#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

namespace Ossel {

class DavCollectionsFetchJobPrivate;

/**
 * Discovers the collections reachable from one configured URL: the principal's home sets
 * first where the dialect has principals, then one Depth 1 PROPFIND per home set (or at the
 * configured URL itself). Each collection is announced as it is found. A listing without a
 * response for the URL listed fails as a 404 would; where the server saw no login and the
 * configured URL lists nothing, the job fails with Unauthenticated. Finding no collection is
 * otherwise a success: an account may have none yet.
 */
class OSSEL_EXPORT DavCollectionsFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavCollectionsFetchJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavCollectionsFetchJob() override;

    /** Every collection found, in order, also when an error was recorded. */
    DavCollection::List collections() const;
    /** The configured URL the discovery starts from, as given. */
    DavUrl davUrl() const;

Q_SIGNALS:
    /**
     * A collection was found. collectionUrl is its URL for display; configuredUrl is the
     * configured URL without user info, telling where the collection came from.
     */
    void collectionDiscovered(
        Ossel::Protocol protocol, const QString &collectionUrl, const QString &configuredUrl);

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionsFetchJob)
};

} // namespace Ossel

#endif
