#ifndef OSSEL_DAVITEMFETCHJOB_H
#define OSSEL_DAVITEMFETCHJOB_H

#include "davitem.h"
#include "davjobbase.h"
#include "ossel_export.h"

namespace Ossel {

class DavItemFetchJobPrivate;

/**
 * Downloads one item with a plain GET: its payload, content type and etag. On failure the
 * item stays as given; hasConflict() and latestResponseCode() tell why.
 */
class OSSEL_EXPORT DavItemFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    /** Fetches the item at @p item's URL; nothing else of @p item goes into the request. */
    explicit DavItemFetchJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemFetchJob() override;

    /** The item as given, with the server's payload, content type and etag once fetched. */
    DavItem item() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavItemFetchJob)
};

} // namespace Ossel

#endif
