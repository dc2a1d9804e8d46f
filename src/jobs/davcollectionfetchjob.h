#ifndef OSSEL_DAVCOLLECTIONFETCHJOB_H
#define OSSEL_DAVCOLLECTIONFETCHJOB_H

#include "davcollection.h"
#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

namespace Ossel {

class DavCollectionFetchJobPrivate;

/**
 * Reads one collection's own properties with a single Depth 0 PROPFIND on its URL: resource
 * type, display name, CTag, colour, content types, privileges and, where the server has one,
 * the sync token. It asks for what every dialect reads, so the collection's URL carries the
 * dialect the server's resource type names: the given URL's own where it fits, else the first
 * of CalDAV, CardDAV and GroupDAV that does.
 *
 * Fails with RequestProblem when the server refuses or misses the URL (401, 403, 404, 5xx,
 * also inside a multistatus), CollectionFetchFailed when the answer is no multistatus,
 * CollectionNotInAnswer when it holds no readable response for the URL itself, and
 * NotACollection when the URL names no calendar, task list or address book.
 */
class OSSEL_EXPORT DavCollectionFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavCollectionFetchJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavCollectionFetchJob() override;

    /**
     * With true, asks for the resource type alone, which is enough to tell the dialect: some
     * servers (Radicale) work a CTag or sync token out over every item, which costs seconds on
     * a large collection. The other properties of the result then keep their defaults. Takes
     * effect when set before the job starts.
     */
    void setResourceTypeOnly(bool only);
    bool isResourceTypeOnly() const;

    /** The URL the job was made for. */
    DavUrl davUrl() const;
    /**
     * The collection as the server describes it, its URL with the given credentials and a
     * closing slash; a default DavCollection when the job failed.
     */
    DavCollection collection() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionFetchJob)
};

} // namespace Ossel

#endif
