#ifndef OSSEL_DAVCOLLECTIONMODIFYJOB_H
#define OSSEL_DAVCOLLECTIONMODIFYJOB_H

#include "davjobbase.h"
#include "davurl.h"
#include "ossel_export.h"

#include <QString>

namespace Ossel {

class DavCollectionModifyJobPrivate;

/**
 * Sets and removes properties of one collection, such as its display name or colour, with a
 * single PROPPATCH, and reads the server's verdict on each property.
 *
 * Fails with CollectionModifyNothing when nothing was recorded, with CollectionModifyFailed
 * when the request fails or a property cannot be written as XML (nothing is sent then), and
 * with CollectionModifyRejected when the server refuses a property.
 */
class OSSEL_EXPORT DavCollectionModifyJob : public DavJobBase
{
    Q_OBJECT
public:
    explicit DavCollectionModifyJob(const DavUrl &url, QObject *parent = nullptr);
    ~DavCollectionModifyJob() override;

    using QObject::setProperty;

    /**
     * Records a property to set to the text value. name is a local name without prefix. An
     * empty ns writes the element without a namespace declaration of its own, so the server
     * reads it in the namespace of the surrounding DAV "prop" element. Recording a property
     * twice sends it twice.
     */
    void setProperty(const QString &name, const QString &value, const QString &ns);
    /** Records a property to remove, named as for setProperty(). */
    void removeProperty(const QString &name, const QString &ns);

protected:
    void doStart() override;

private:
    Q_DECLARE_PRIVATE(DavCollectionModifyJob)
};

} // namespace Ossel

#endif
