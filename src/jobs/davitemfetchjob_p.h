#ifndef OSSEL_DAVITEMFETCHJOB_P_H
#define OSSEL_DAVITEMFETCHJOB_P_H

#include "davitemfetchjob.h"
#include "davjobbase_p.h"

namespace Sluice {
class StoredTransferJob;
}

namespace Ossel {

class DavItemFetchJobPrivate : public DavJobBasePrivate
{
public:
    void handleGetResult(Sluice::StoredTransferJob *job);

    /**
     * The etag among response header lines ("Name: value", one per line): the text after the
     * first blank of the last line named ETag in any letter case, quotes kept; empty when no
     * line is, or the line has no blank.
     */
    static QString etagFromHeaderLines(const QString &headers);

    DavItem item;
};

} // namespace Ossel

#endif
