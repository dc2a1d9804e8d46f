#include "davresponses.h"

#include "davnames.h"
#include "davxmlhelpers.h"
#include "sluicejob.h"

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
    // A walk of the subtree in document order, as elementsByTagNameNS() makes, without building
    // the node list it then reads through for every response of a large listing.
    QDomElement chosen;
    QDomNode node = response.firstChild();
    while (!node.isNull()) {
        if (node.isElement() && node.localName() == Dav::propstat()
            && node.namespaceURI() == Dav::ns()) {
            const QDomElement propstat = node.toElement();
            const QDomElement status = findFirstChild(propstat, Dav::ns(), Dav::status());
            if (status.text().contains(QLatin1String("200"))) {
                chosen = propstat;
            }
        }
        if (node.hasChildNodes()) {
            node = node.firstChild();
            continue;
        }
        while (node.nextSibling().isNull() && node != response) {
            node = node.parentNode();
        }
        node = node == response ? QDomNode() : node.nextSibling();
    }
    return chosen;
}

} // namespace Ossel
