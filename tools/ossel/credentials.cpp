/*
 * Settles which user name and password go into a URL before it is used. applyCredentials tries the
 * sources in a fixed order and stops at the first one configured, so a later source is not
 * consulted when an earlier one fails. The netrc file comes last, and netrcLookup scans it as a
 * flat run of tokens in which each machine or default keyword closes the entry before it.
 */
#include "credentials.h"

#include "logins.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

namespace {

// Line breaks vanish here, so an entry may sit on one line or spread over several.
QStringList netrcTokens(const QByteArray &content)
{
    QStringList tokens;
    const QStringList lines = QString::fromUtf8(content).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        // A line starting with '#' is a comment in the netrc files people write.
        if (line.trimmed().startsWith(QLatin1Char('#'))) {
            continue;
        }
        tokens += line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
    }
    return tokens;
}

} // namespace

bool netrcLookup(const QString &file, const QString &host, const QString &login,
    QString *foundLogin, QString *foundPassword)
{
    QFile netrc(file);
    if (!netrc.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QStringList tokens = netrcTokens(netrc.readAll());
    struct Entry
    {
        bool matches = false;
        QString login;
        QString password;
        bool found = false;
    };
    Entry current;
    // Holds a matching default entry until the scan ends, so that a machine entry further down
    // still wins over it.
    Entry fallback;
    auto accept = [&](const Entry &entry) {
        // Only a password token sets found, so an entry without one is passed over. An empty login
        // accepts whichever entry comes first.
        return entry.found && (login.isEmpty() || entry.login == login);
    };
    bool isDefault = false;
    auto finish = [&]() -> bool {
        if (current.matches && accept(current)) {
            *foundLogin = current.login;
            *foundPassword = current.password;
            return true;
        }
        if (isDefault && accept(current)) {
            fallback = current;
        }
        return false;
    };
    for (int i = 0; i < tokens.size(); ++i) {
        const QString &token = tokens.at(i);
        const QString value = i + 1 < tokens.size() ? tokens.at(i + 1) : QString();
        if (token == QLatin1String("machine") || token == QLatin1String("default")) {
            if (finish()) {
                return true;
            }
            current = Entry();
            isDefault = token == QLatin1String("default");
            if (!isDefault) {
                current.matches = value.compare(host, Qt::CaseInsensitive) == 0;
                // Steps over the host name, so that a host called "login" is not taken for a
                // keyword.
                ++i;
            }
        } else if (token == QLatin1String("login")) {
            current.login = value;
            ++i;
        } else if (token == QLatin1String("password")) {
            current.password = value;
            current.found = true;
            ++i;
        } else if (token == QLatin1String("account") || token == QLatin1String("macdef")) {
            ++i;
        }
    }
    // No keyword follows the last entry, so it has to be judged here.
    if (finish()) {
        return true;
    }
    if (fallback.found) {
        *foundLogin = fallback.login;
        *foundPassword = fallback.password;
        return true;
    }
    return false;
}

bool applyCredentials(QUrl &url, const CredentialSources &sources, QString *error)
{
    if (!url.password().isEmpty()) {
        return true;
    }
    QString user = url.userName();
    if (user.isEmpty()) {
        user = sources.user;
    }
    QString password;
    // A variable that is set but empty still ends the search: the URL then gets the user name
    // alone.
    if (!user.isEmpty() && qEnvironmentVariableIsSet("OSSEL_PASSWORD")) {
        password = qEnvironmentVariable("OSSEL_PASSWORD");
    } else if (!sources.passwordCommand.isEmpty()) {
        if (user.isEmpty()) {
            *error = QStringLiteral("--password-command needs a user name: --user or the URL's");
            return false;
        }
        if (!passwordFromCommand(sources.passwordCommand, &password, error)) {
            return false;
        }
    } else if (!sources.passwordFile.isEmpty()) {
        QFile file(sources.passwordFile);
        if (!file.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("cannot read the password file %1: %2")
                         .arg(sources.passwordFile, file.errorString());
            return false;
        }
        // The first line is the password; editors add a final newline.
        password = QString::fromUtf8(file.readLine());
        // Strips "\n" and "\r\n" alike, but keeps blanks, which may belong to the password.
        while (password.endsWith(QLatin1Char('\n')) || password.endsWith(QLatin1Char('\r'))) {
            password.chop(1);
        }
    } else {
        QString login;
        // Finding no entry is not an error. With a user name known, only an entry with that login
        // counts.
        if (netrcLookup(sources.netrcFile, url.host(), user, &login, &password)) {
            if (user.isEmpty()) {
                user = login;
            }
        }
    }
    if (user.isEmpty()) {
        return true;
    }
    url.setUserName(user);
    if (!password.isEmpty()) {
        url.setPassword(password);
    }
    return true;
}
