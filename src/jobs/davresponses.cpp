#include "davresponses.h"

#include "davnames.h"
#include "davxmlhelpers.h"
#include "sluicejob.h"

#include <QDomNodeList>
#include <QVector>

namespace Ossel {

int responseCodeOf(const Sluice::Job *job)
{
    return job->queryMetaData(QStringLiteral("responsecode")).toInt(nullptr, 10);
}

bool requestFailed(const Sluice::Job *job, int responseCode)
{
    return job->error() != 0 || (responseCode >= 400 && responseCode <= 599);
}

QString headerValueFromLines(const QString &headerLines, QLatin1String name)
{
    QString value;
    const QVector<QStringRef> lines = headerLines.splitRef(QLatin1Char('\n'));
    for (const QStringRef &line : lines) {
        if (line.startsWith(name, Qt::CaseInsensitive)) {
            const int blank = line.indexOf(QLatin1Char(' '));
            value = blank < 0 ? QString() : line.mid(blank + 1).toString();
        }
    }
    return value;
}

QString requestHeaderLine(QLatin1String nameAndColon, QString value)
{
    value.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return nameAndColon + value;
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
