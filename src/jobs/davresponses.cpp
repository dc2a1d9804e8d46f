#include "davresponses.h"

#include "davnames.h"
#include "davxmlhelpers.h"
#include "sluicejob.h"

#include <QDomNodeList>

namespace Ossel {

int responseCodeOf(const Sluice::Job *job)
{
    return job->queryMetaData(QStringLiteral("responsecode")).toInt(nullptr, 10);
}

bool requestFailed(const Sluice::Job *job, int responseCode)
{
    return job->error() != 0 || (responseCode >= 400 && responseCode <= 599);
}

QDomElement successfulPropstat(const QDomElement &response)
{
    const QDomNodeList propstats = response.elementsByTagNameNS(Dav::ns(), Dav::propstat());
    QDomElement chosen;
    for (int i = 0; i < propstats.count(); ++i) {
        const QDomElement propstat = propstats.item(i).toElement();
        const QDomElement status = findFirstChild(propstat, Dav::ns(), Dav::status());
        if (status.text().contains(QLatin1String("200"))) {
            chosen = propstat;
        }
    }
    return chosen;
}

} // namespace Ossel
