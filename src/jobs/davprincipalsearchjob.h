#ifndef OSSEL_DAVPRINCIPALSEARCHJOB_H
#define OSSEL_DAVPRINCIPALSEARCHJOB_H

#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

#include <QString>
#include <QVector>

namespace Ossel {

class DavPrincipalSearchJobPrivate;

/**
 * Searches the principals of a server (users, groups, resources) by display name or calendar
 * user address with the principal-property-search report (RFC 3744 §9.4), and returns the
 * requested properties of the principals found: first the server's principal collections
 * are asked for, then each of them is searched, all at once.
 */
class OSSEL_EXPORT DavPrincipalSearchJob : public DavJobBase
{
    Q_OBJECT
public:
    /** The principal property the filter text is matched against. */
    enum FilterType {
        /** DAV "displayname". */
        SearchByDisplayName = 0,
        /** CalDAV "calendar-user-address-set". */
        SearchByUserAddress = 1,
    };

    /** One value of a requested property of a principal found. */
    struct Result
    {
        QString namespaceUri;
        QString propertyName;
        /** The element's text; the texts of child elements, such as hrefs, run together. */
        QString propertyValue;
    };

    /** filter is the text the server matches; how it matches is the server's choice. */
    DavPrincipalSearchJob(
        const DavUrl &url, FilterType type, const QString &filter, QObject *parent = nullptr);
    ~DavPrincipalSearchJob() override;

    /**
     * Asks for a property of the principals found; an empty ns means "DAV:". Calls made
     * before the principal collections are known still count.
     */
    void fetchProperty(const QString &name, const QString &ns);

    /** Every value found, in the order the answers arrived, also when an error was recorded. */
    QVector<Result> results() const;
    /** The URL the search started from. */
    DavUrl davUrl() const;

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavPrincipalSearchJob)
};

} // namespace Ossel

#endif
