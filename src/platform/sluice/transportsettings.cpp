/*
 * Keeps the transport's process-wide defaults, read from the environment on first use and
 * afterwards handed out and replaced as whole copies under a mutex. Settings for single origins
 * sit in a map; storing and looking up both go through originKey(), so that two spellings of one
 * origin meet in the same entry.
 */
#include "transportsettings.h"

#include <QMutex>

namespace Sluice {

namespace {

int secondsFromEnvironment(const char *name, int fallbackMs)
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue(name, &ok);
    // Unset, non-numeric, zero and negative values keep the fallback; "30" gives 30000.
    return ok && seconds > 0 ? seconds * 1000 : fallbackMs;
}

TransportSettings fromEnvironment()
{
    TransportSettings settings;
    settings.inactivityTimeoutMs
        = secondsFromEnvironment("OSSEL_INACTIVITY_TIMEOUT", settings.inactivityTimeoutMs);
    settings.requestDeadlineMs
        = secondsFromEnvironment("OSSEL_REQUEST_DEADLINE", settings.requestDeadlineMs);
    bool ok = false;
    const qint64 maxBody = qEnvironmentVariable("OSSEL_MAX_BODY_SIZE").toLongLong(&ok);
    if (ok && maxBody > 0) {
        settings.maxBodySize = maxBody;
    }
    settings.extraCaCertificatesFile = qEnvironmentVariable("OSSEL_CA_BUNDLE");
    return settings;
}

struct DefaultSettings
{
    QMutex mutex;
    TransportSettings settings = fromEnvironment();
};

DefaultSettings &defaultSettings()
{
    // Built by the first call, once even when threads race for it, so a later change of the
    // environment has no effect.
    static DefaultSettings instance;
    return instance;
}

} // namespace

void TransportSettings::setOriginSettings(const QUrl &url, const OriginSettings &settings)
{
    origins.insert(originKey(url), settings);
}

OriginSettings TransportSettings::originSettings(const QUrl &url) const
{
    return origins.value(originKey(url));
}

QString TransportSettings::originKey(const QUrl &url)
{
    const QString scheme = url.scheme().toLower();
    const int port = url.port(scheme == QLatin1String("https") ? 443 : 80);
    return scheme + QLatin1String("://") + url.host().toLower() + QLatin1Char(':')
        + QString::number(port);
}

TransportSettings TransportSettings::defaults()
{
    DefaultSettings &d = defaultSettings();
    QMutexLocker locker(&d.mutex);
    return d.settings;
}

void TransportSettings::setDefaults(const TransportSettings &settings)
{
    DefaultSettings &d = defaultSettings();
    QMutexLocker locker(&d.mutex);
    d.settings = settings;
}

} // namespace Sluice
