#ifndef OSSEL_TESTS_INTEROP_SERVERENV_H
#define OSSEL_TESTS_INTEROP_SERVERENV_H

#include <QHash>
#include <QString>
#include <QUrl>

namespace Interop {

/**
 * The server.env a fixture of tests/integration/servers writes: one KEY=VALUE a line, URLs
 * absolute and without credentials.
 */
class ServerEnv
{
public:
    /** Reads the file; gives what is wrong with it, or an empty text. */
    QString load(const QString &path);

    QString value(const QString &key) const { return values.value(key); }
    bool has(const QString &key) const { return !values.value(key).isEmpty(); }
    /** The value of key as a URL; invalid when the key is missing. */
    QUrl url(const QString &key) const;

private:
    QHash<QString, QString> values;
};

} // namespace Interop

#endif
