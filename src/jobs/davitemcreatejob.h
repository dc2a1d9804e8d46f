#ifndef OSSEL_DAVITEMCREATEJOB_H
#define OSSEL_DAVITEMCREATEJOB_H

#include "davitem.h"
#include "davjobbase.h"
#include "ossel_export.h"

#include <QUrl>

namespace Ossel {

class DavItemCreateJobPrivate;

/**
 * Stores a new item with a PUT that never overwrites an existing resource ("If-None-Match: *"),
 * moves the item to the URL its redirects led to, or to the one the server names in its
 * Location answer, and reads the item back to learn the etag the server gave it. The transport
 * follows the redirects, repeating the PUT with its condition on each hop.
 *
 * Fails with ItemCreateFailed when the PUT fails (a 412 means the resource exists already:
 * hasConflict() is true, and nothing is fetched; a redirect the transport refuses or too many
 * of them fail it too) or when the server names an address that cannot be requested.
 * A failing read-back does not fail the job: the item then keeps the etag it was given.
 */
class OSSEL_EXPORT DavItemCreateJob : public DavJobBase
{
    Q_OBJECT
public:
    /** Creates @p item at its URL: its data is the payload, its content type the MIME type. */
    explicit DavItemCreateJob(const DavItem &item, QObject *parent = nullptr);
    ~DavItemCreateJob() override;

    /** The item as given; once created, at its final URL and with the server's etag. */
    DavItem item() const;
    /** The item's URL, user info included. */
    QUrl itemUrl() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavItemCreateJob)
};

} // namespace Ossel

#endif
