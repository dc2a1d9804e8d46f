#ifndef OSSEL_DAVSERVICERESOLVER_H
#define OSSEL_DAVSERVICERESOLVER_H

#include "ossel_export.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QString>
#include <QVector>

#include <memory>

namespace Ossel {

/** One DNS SRV record (RFC 2782) as the resolver read it; an empty or "." target means none. */
struct DavServiceRecord
{
    QString target;
    int port = 0;
    int priority = 0;
    int weight = 0;
};

class DavServiceResolverPrivate;

/**
 * The DNS questions service discovery asks: the SRV records and the TXT strings of a name. This
 * class asks them through QDnsLookup, of the system's resolver or of a given nameserver; a
 * derived class can answer them otherwise, for instance from a table in a test.
 *
 * Each lookUp call is answered by exactly one signal with the name asked, never before the call
 * returns; a failed lookup answers with an empty list.
 */
class OSSEL_EXPORT DavServiceResolver : public QObject
{
    Q_OBJECT
public:
    explicit DavServiceResolver(QObject *parent = nullptr);
    ~DavServiceResolver() override;

    /**
     * Asks this nameserver instead of the system's; a null address goes back to the system's.
     * Qt 5 asks it on port 53.
     */
    void setNameserver(const QHostAddress &address);
    QHostAddress nameserver() const;

    /** Looks up the SRV records of name, such as "_caldavs._tcp.example.com". */
    virtual void lookUpServices(const QString &name);
    /** Looks up the TXT records of name; their character strings come in one list. */
    virtual void lookUpTexts(const QString &name);

Q_SIGNALS:
    void servicesFound(const QString &name, const QVector<Ossel::DavServiceRecord> &records);
    void textsFound(const QString &name, const QList<QByteArray> &texts);

private:
    std::unique_ptr<DavServiceResolverPrivate> const d;
};

} // namespace Ossel

#endif
