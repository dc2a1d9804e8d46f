#ifndef OSSEL_SLUICE_ACCESSMANAGERS_H
#define OSSEL_SLUICE_ACCESSMANAGERS_H

#include <QList>
#include <QSslCertificate>
#include <QString>

class QNetworkAccessManager;
class QUrl;

namespace Sluice {

/**
 * The network access manager of this thread for one credential identity: scheme, host, port,
 * user name and password. Two accounts on one server, or a request without credentials, never
 * share a manager, so neither can meet the other's cached login or connections. The password
 * belongs to the identity because QtNetwork keeps answering a server's challenges with the
 * login that last worked on a connection: a request with another password would otherwise go
 * out with the old one, and a wrong password would pass. The trusted CA file is part of the
 * identity too, since QtNetwork keeps the TLS settings of a connection it reuses.
 */
QNetworkAccessManager *accessManagerFor(
    const QUrl &url, const QString &userName, const QString &password, const QString &caFile);

/**
 * The system's CA certificates together with those of a PEM file, cached by path; empty when
 * the file holds no certificate.
 */
QList<QSslCertificate> trustedCertificatesWith(const QString &path);

} // namespace Sluice

#endif
