#ifndef OSSEL_DAVITEMMODIFYJOB_H
#define OSSEL_DAVITEMMODIFYJOB_H

#include "davitem.h"
#include "davjobbase.h"
#include "ossel_export.h"

#include <QUrl>

namespace Ossel {

class DavItemModifyJobPrivate;

/**
 * Writes a changed item back with a PUT conditional on the etag last seen ("If-Match"), then
 * reads it back to learn its new etag.
 *
 * Fails with ItemModifyFailed. When the server refuses because its copy changed meanwhile
 * (412, hasConflict()), the job fetches that copy before it finishes: freshItem() and
 * freshResponseCode() then help to resolve the conflict. A failing read-back does not fail the
 * job; the item then has an empty etag, as its current one is unknown. An item without an etag
 * is refused before anything is sent: a PUT without its condition would overwrite whatever
 * the server holds.
 */
class OSSEL_EXPORT DavItemModifyJob : public DavJobBase
{
    Q_OBJECT
public:
    /** Writes @p item's data with its content type, on condition of its etag. */
    explicit DavItemModifyJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemModifyJob() override;

    /** The item as given; once written, at its final URL and with its new etag. */
    DavItem item() const;
    /** The item's URL, user info included. */
    QUrl itemUrl() const;
    /** After a conflict, the server's copy of the item; empty if it could not be fetched. */
    DavItem freshItem() const;
    /** After a conflict, the response code of fetching the server's copy; 0 otherwise. */
    int freshResponseCode() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavItemModifyJob)
};

} // namespace Ossel

#endif
