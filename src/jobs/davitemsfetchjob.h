#ifndef OSSEL_DAVITEMSFETCHJOB_H
#define OSSEL_DAVITEMSFETCHJOB_H

#include "davitem.h"
#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

#include <QStringList>

namespace Ossel {

class DavItemsFetchJobPrivate;

/**
 * Fetches the contents of several items of one collection with a single multiget report.
 * Only CalDAV and CardDAV collections support it; for any other the job fails with
 * MultigetUnsupported without sending anything. Items the server does not return, or returns
 * without content, are absent from the result, and so is the collection itself.
 */
class OSSEL_EXPORT DavItemsFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    /**
     * Fetches the items at @p urls from the collection at @p collectionUrl. Each entry is a
     * URL, a path or a reference relative to the collection URL (RFC 3986). When one of them
     * is no http or https address, the job fails with RequestProblem before anything is sent,
     * rather than leaving that item out as if it were gone; with no entries at all it sends
     * nothing and succeeds.
     */
    DavItemsFetchJob(
        const DavUrl &collectionUrl, const QStringList &urls, QObject *parent = nullptr);
    ~DavItemsFetchJob() override;

    /** Every fetched item, in ascending order of remote id. */
    DavItem::List items() const;
    /**
     * The fetched item whose remote id (its URL's display text, without user info) is exactly
     * @p remoteId; a default DavItem when there is none.
     */
    DavItem item(const QString &remoteId) const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavItemsFetchJob)
};

} // namespace Ossel

#endif
