#ifndef OSSEL_TOOL_CREDENTIALS_H
#define OSSEL_TOOL_CREDENTIALS_H

#include <QString>
#include <QUrl>

/** Where the tool finds the user name and password for the URLs it is given. */
struct CredentialSources
{
    QString user; // --user
    QString passwordFile; // --password-file
    QString passwordCommand; // --password-command
    QString netrcFile; // ~/.netrc unless overridden
};

/**
 * Fills in the user info of @p url: what the URL carries wins, then --user with the password
 * from OSSEL_PASSWORD, the password command, the password file or the netrc entry for the host. On
 * failure returns false with a message in @p error that never holds a password.
 */
bool applyCredentials(QUrl &url, const CredentialSources &sources, QString *error);

/** The entry of a netrc file for @p host (and @p login, when not empty). */
bool netrcLookup(const QString &file, const QString &host, const QString &login,
    QString *foundLogin, QString *foundPassword);

#endif
