#ifndef OSSEL_TOOL_LOGINS_H
#define OSSEL_TOOL_LOGINS_H

#include "transportsettings.h"

#include <QString>
#include <QStringList>
#include <QUrl>

/**
 * Runs a command the user configured (--password-command, --token-command) through
 * "/bin/sh -c", as a shell line of the user's own; nothing from a server is ever put into it.
 * Its standard output goes to output, its standard error is dropped, and every line of the
 * output is remembered as a secret. On failure returns false with a message that names the
 * exit code, never the output.
 */
bool runSecretCommand(
    const QString &option, const QString &command, QByteArray *output, QString *error);

/** The password --password-command gives: run once per invocation, its first line. */
bool passwordFromCommand(const QString &command, QString *password, QString *error);

/** Where the tool finds bearer tokens, client certificates and pins for the URLs it is given. */
struct LoginSources
{
    QString bearerTokenFile; // --bearer-token-file
    QString tokenCommand; // --token-command
    QString clientCertificateFile; // --client-cert
    QString clientKeyFile; // --client-key
    QString keyPassphraseFile; // --key-passphrase-file
    QStringList pins; // --pin-sha256
};

/**
 * Gives the origin of url, in the transport's default settings, the token source (the file,
 * OSSEL_BEARER_TOKEN or the token command), the client certificate (its passphrase from
 * OSSEL_KEY_PASSPHRASE or the passphrase file) and the pins the sources name. False with a
 * message in error that never holds a secret.
 */
bool applyLoginSources(const QUrl &url, const LoginSources &sources, QString *error);

#endif
