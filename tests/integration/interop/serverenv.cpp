#include "serverenv.h"

#include <QFile>
#include <QStringList>

namespace Interop {

namespace {

const char *const requiredKeys[] = {"SERVER_NAME", "SERVER_VERSION", "ROOT_URL", "PRINCIPAL_URL",
    "CALENDAR_HOME_URL", "ADDRESSBOOK_HOME_URL", "CALENDAR_URL", "ADDRESSBOOK_URL", "DAV_USER",
    "DAV_PASSWORD", "AUTH"};
const char *const collectionKeys[] = {"ROOT_URL", "PRINCIPAL_URL", "CALENDAR_HOME_URL",
    "ADDRESSBOOK_HOME_URL", "CALENDAR_URL", "ADDRESSBOOK_URL", "GROUPDAV_URL"};

} // namespace

QString ServerEnv::load(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("cannot read %1: %2").arg(path, file.errorString());
    }
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray &raw : lines) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            return QStringLiteral("not a KEY=VALUE line: %1").arg(line);
        }
        values.insert(line.left(equals), line.mid(equals + 1));
    }
    for (const char *key : requiredKeys) {
        if (!has(QLatin1String(key))) {
            return QStringLiteral("%1 lacks %2").arg(path, QLatin1String(key));
        }
    }
    for (const char *key : collectionKeys) {
        const QString name = QLatin1String(key);
        if (!has(name)) {
            continue;
        }
        const QUrl parsed = url(name);
        const bool web
            = parsed.scheme() == QLatin1String("http") || parsed.scheme() == QLatin1String("https");
        if (!parsed.isValid() || !web || !parsed.userInfo().isEmpty()
            || !parsed.path().endsWith(QLatin1Char('/'))) {
            return QStringLiteral(
                "%1 is not an http(s) URL of a collection without credentials: %2")
                .arg(name, value(name));
        }
    }
    const QString auth = value(QStringLiteral("AUTH"));
    if (auth != QLatin1String("basic") && auth != QLatin1String("digest")
        && auth != QLatin1String("none")) {
        return QStringLiteral("AUTH is neither basic, digest nor none: %1").arg(auth);
    }
    return QString();
}

QUrl ServerEnv::url(const QString &key) const
{
    return QUrl(value(key), QUrl::StrictMode);
}

} // namespace Interop
