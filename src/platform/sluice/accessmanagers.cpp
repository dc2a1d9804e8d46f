#include "accessmanagers.h"

#include "simplejob_p.h"

#include <QAuthenticator>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QHash>
#include <QMutex>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QThread>
#include <QThreadStorage>
#include <QUrl>

#include <memory>

namespace Sluice {

namespace {

struct ManagerTable
{
    QHash<QString, std::shared_ptr<QNetworkAccessManager>> managers;
};

QThreadStorage<ManagerTable *> &tables()
{
    static QThreadStorage<ManagerTable *> storage;
    return storage;
}

// The main thread's managers go with the application object, while the event dispatcher they
// rely on still exists; other threads' tables go when their thread ends.
void dropMainThreadManagers()
{
    if (tables().hasLocalData()) {
        tables().setLocalData(nullptr);
    }
}

} // namespace

QNetworkAccessManager *accessManagerFor(
    const QUrl &url, const QString &userName, const QString &password, const QString &caFile)
{
    if (!tables().hasLocalData()) {
        tables().setLocalData(new ManagerTable);
        if (QCoreApplication::instance()
            && QCoreApplication::instance()->thread() == QThread::currentThread()) {
            qAddPostRoutine(dropMainThreadManagers);
        }
    }
    ManagerTable *table = tables().localData();
    const bool https = url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
    const QString key = url.scheme().toLower() + QLatin1String("://")
        + QString::fromLatin1(QUrl::toPercentEncoding(userName))
        + QLatin1Char(':')
        // Only a digest of the password goes into the key, which outlives the request.
        + QString::fromLatin1(
            QCryptographicHash::hash(password.toUtf8(), QCryptographicHash::Sha256).toHex())
        + QLatin1Char('@') + url.host().toLower() + QLatin1Char(':')
        + QString::number(url.port(https ? 443 : 80)) + QLatin1Char(' ')
        + (https ? caFile : QString());
    std::shared_ptr<QNetworkAccessManager> &manager = table->managers[key];
    if (!manager) {
        manager = std::make_shared<QNetworkAccessManager>();
        // Redirects are followed by the jobs themselves, which keep method, body and policy.
        manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
        QObject::connect(manager.get(), &QNetworkAccessManager::authenticationRequired,
            [](QNetworkReply *reply, QAuthenticator *authenticator) {
                if (SimpleJobPrivate *job = SimpleJobPrivate::fromReply(reply)) {
                    job->onAuthenticationRequired(authenticator);
                }
            });
    }
    return manager.get();
}

QList<QSslCertificate> trustedCertificatesWith(const QString &path)
{
    static QMutex mutex;
    static QHash<QString, QList<QSslCertificate>> cache;
    QMutexLocker locker(&mutex);
    auto it = cache.constFind(path);
    if (it != cache.constEnd()) {
        return *it;
    }
    const QList<QSslCertificate> extra
        = QSslCertificate::fromPath(path, QSsl::Pem, QSslCertificate::PatternSyntax::FixedString);
    // A failed read is not cached: the file may appear later.
    if (extra.isEmpty()) {
        return {};
    }
    // Setting a CA list turns off the system store's loading on demand, so name it in full.
    const QList<QSslCertificate> all = QSslConfiguration::systemCaCertificates() + extra;
    cache.insert(path, all);
    return all;
}

} // namespace Sluice
