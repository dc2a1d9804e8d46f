#include "transportsettings.h"

#include <QMutex>

namespace Sluice {

namespace {

int secondsFromEnvironment(const char *name, int fallbackMs)
{
    bool ok = false;
    const int seconds = qEnvironmentVariableIntValue(name, &ok);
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
    static DefaultSettings instance;
    return instance;
}

} // namespace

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
