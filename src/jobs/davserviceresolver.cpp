/*
 * Puts SRV and TXT questions to DNS with a separate QDnsLookup for each, and hands the answers on
 * as plain records or strings. Lookups run independently, so answers may arrive in another order
 * than the questions, and callers match them by the name in the signal. A failed lookup is logged
 * and still signalled, because the caller waits for an answer before going on.
 */
#include "davserviceresolver.h"

#include "davlogging.h"

#include <QDnsLookup>

namespace Ossel {

class DavServiceResolverPrivate
{
public:
    // Localhost names are never sent to the system's DNS (RFC 6761 §6.3); a nameserver the
    // caller named is asked whatever the name.
    bool isLocalName(const QString &name) const
    {
        // "_caldavs._tcp.localhost" ends in ".localhost" and counts as local; "mylocalhost" does
        // not.
        return nameserver.isNull()
            && (name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
                || name.endsWith(QLatin1String(".localhost"), Qt::CaseInsensitive));
    }

    QHostAddress nameserver;
};

DavServiceResolver::DavServiceResolver(QObject *parent)
    : QObject(parent)
    , d(new DavServiceResolverPrivate)
{ }

DavServiceResolver::~DavServiceResolver() = default;

void DavServiceResolver::setNameserver(const QHostAddress &address)
{
    // Applies to lookups started afterwards; those already running keep their server.
    d->nameserver = address;
}

QHostAddress DavServiceResolver::nameserver() const
{
    return d->nameserver;
}

void DavServiceResolver::lookUpServices(const QString &name)
{
    if (d->isLocalName(name)) {
        // Queued so that the signal comes after this call has returned, as with a real lookup.
        QMetaObject::invokeMethod(
            this, [this, name] { Q_EMIT servicesFound(name, {}); }, Qt::QueuedConnection);
        return;
    }
    // Being a child of the resolver, an unfinished lookup is deleted with it and then gives no
    // answer.
    auto *lookup = d->nameserver.isNull()
        ? new QDnsLookup(QDnsLookup::SRV, name, this)
        : new QDnsLookup(QDnsLookup::SRV, name, d->nameserver, this);
    connect(lookup, &QDnsLookup::finished, this, [this, lookup, name] {
        QVector<DavServiceRecord> records;
        if (lookup->error() == QDnsLookup::NoError) {
            const auto found = lookup->serviceRecords();
            for (const QDnsServiceRecord &record : found) {
                records.append(
                    {record.target(), record.port(), record.priority(), record.weight()});
            }
        } else {
            qCDebug(OSSEL_LOG) << "SRV lookup of" << name << "failed:" << lookup->errorString();
        }
        // The lookup is emitting finished() at this point, so it must not be deleted directly.
        lookup->deleteLater();
        Q_EMIT servicesFound(name, records);
    });
    lookup->lookup();
}

void DavServiceResolver::lookUpTexts(const QString &name)
{
    if (d->isLocalName(name)) {
        QMetaObject::invokeMethod(
            this, [this, name] { Q_EMIT textsFound(name, {}); }, Qt::QueuedConnection);
        return;
    }
    auto *lookup = d->nameserver.isNull()
        ? new QDnsLookup(QDnsLookup::TXT, name, this)
        : new QDnsLookup(QDnsLookup::TXT, name, d->nameserver, this);
    connect(lookup, &QDnsLookup::finished, this, [this, lookup, name] {
        QList<QByteArray> texts;
        if (lookup->error() == QDnsLookup::NoError) {
            const auto found = lookup->textRecords();
            for (const QDnsTextRecord &record : found) {
                // The strings of all records join one list, so record boundaries are lost: records
                // with one and two strings give three entries.
                texts += record.values();
            }
        } else {
            qCDebug(OSSEL_LOG) << "TXT lookup of" << name << "failed:" << lookup->errorString();
        }
        lookup->deleteLater();
        Q_EMIT textsFound(name, texts);
    });
    lookup->lookup();
}

} // namespace Ossel
