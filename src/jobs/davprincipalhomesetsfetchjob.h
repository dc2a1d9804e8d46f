#ifndef OSSEL_DAVPRINCIPALHOMESETSFETCHJOB_H
#define OSSEL_DAVPRINCIPALHOMESETSFETCHJOB_H

#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

#include <QStringList>

namespace Ossel {

class DavPrincipalHomeSetsFetchJobPrivate;

/**
 * Finds the home sets of the current user's principal (calendar-home-set for CalDAV,
 * addressbook-home-set for CardDAV) from any URL on the server, following the principal
 * pointer when the URL itself names no home set. An answer without a response for the URL
 * asked fails as a 404 would, and one that says no one is logged in (RFC 5397) with
 * Unauthenticated, after asking once more with the URL's login where it did not go along.
 */
class OSSEL_EXPORT DavPrincipalHomeSetsFetchJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavPrincipalHomeSetsFetchJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavPrincipalHomeSetsFetchJob() override;

    /** The home-set hrefs exactly as the server wrote them, each once, in order. */
    QStringList homeSets() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavPrincipalHomeSetsFetchJob)
};

} // namespace Ossel

#endif
