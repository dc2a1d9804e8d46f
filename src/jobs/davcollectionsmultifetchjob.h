#ifndef OSSEL_DAVCOLLECTIONSMULTIFETCHJOB_H
#define OSSEL_DAVCOLLECTIONSMULTIFETCHJOB_H

#include "compositeerrand.h"
#include "davcollection.h"
#include "davurl.h"
#include "ossel_export.h"
#include "transportsettings.h"

#include <QVector>

#include <memory>

namespace Ossel {

class DavCollectionsMultiFetchJobPrivate;

/**
 * Discovers the collections behind several configured URLs at once, one collections fetch per
 * URL running side by side. The first failure in order of completion is the job's error.
 */
class OSSEL_EXPORT DavCollectionsMultiFetchJob : public CompositeErrand
{
    Q_OBJECT
public:
    explicit DavCollectionsMultiFetchJob(const QVector<DavUrl> &urls, QObject *parent = nullptr);
    ~DavCollectionsMultiFetchJob() override;

    /** The collections of every fetch that succeeded, in the order the fetches finished. */
    /**
     * Transport settings for every collections fetch it runs, as
     * DavJobBase::setTransportSettings() gives them to one; set before start().
     */
    void setTransportSettings(const Sluice::TransportSettings &settings);

    DavCollection::List collections() const;

Q_SIGNALS:
    /** Passed on from the fetch that found the collection. */
    void collectionDiscovered(
        Ossel::Protocol protocol, const QString &collectionUrl, const QString &configuredUrl);

protected Q_SLOTS:
    void slotResult(Errand *job) override;

protected:
    void doStart() override;

private:
    std::unique_ptr<DavCollectionsMultiFetchJobPrivate> const d;
};

} // namespace Ossel

#endif
