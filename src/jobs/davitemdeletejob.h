#ifndef OSSEL_DAVITEMDELETEJOB_H
#define OSSEL_DAVITEMDELETEJOB_H

#include "davitem.h"
#include "davjobbase.h"
#include "ossel_export.h"

namespace Ossel {

class DavItemDeleteJobPrivate;

/**
 * Deletes one item with a DELETE conditional on the etag last seen ("If-Match"). An item that
 * is gone already (404 or 410) counts as deleted.
 *
 * Fails with ItemDeleteFailed. When the server refuses because its copy changed meanwhile
 * (412, hasConflict()), the job fetches that copy before it finishes: freshItem() and
 * freshResponseCode() then help to resolve the conflict. An item without an etag is refused
 * before anything is sent: a DELETE without its condition would delete whatever the server
 * holds.
 */
class OSSEL_EXPORT DavItemDeleteJob : public DavJobBase
{
    Q_OBJECT
public:
    /** Deletes the resource at @p item's URL; only its URL and etag go into the request. */
    explicit DavItemDeleteJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemDeleteJob() override;

    /** After a conflict, the server's copy of the item; empty if it could not be fetched. */
    DavItem freshItem() const;
    /** After a conflict, the response code of fetching the server's copy; -1 when none ran. */
    int freshResponseCode() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavItemDeleteJob)
};

} // namespace Ossel

#endif
