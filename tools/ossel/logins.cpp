/*
 * Prepares the secrets a login needs, from commands, files or the environment, and registers them
 * with Output as they are read. applyLoginSources stores them in the default transport settings
 * for one URL's origin, with bearer tokens as callbacks that are asked for the current token or
 * for a fresh one. Both secret commands go through runSecretCommand, and their results are kept
 * for the whole process, so later calls reuse the first outcome.
 */
#include "logins.h"

#include "output.h"

#include <QFile>
#include <QProcess>

#include <memory>

namespace {

// A password manager may wait for the user to unlock it: time enough for that, but a command
// that hangs does not hold the tool for ever.
constexpr int commandTimeoutMs = 120 * 1000;

// Without a newline the whole input is the line. "abc\r\ndef" gives "abc".
QString firstLine(const QByteArray &data)
{
    QString line
        = QString::fromUtf8(data.left(data.indexOf('\n') < 0 ? data.size() : data.indexOf('\n')));
    while (line.endsWith(QLatin1Char('\r'))) {
        line.chop(1);
    }
    return line;
}

// Registers every line, not just the first that callers use, since the rest of the output may be
// secret too.
void rememberSecretLines(const QByteArray &data)
{
    for (const QByteArray &line : data.split('\n')) {
        Output::addSecret(QString::fromUtf8(line.trimmed()));
    }
}

// A token loses the blanks around it; a passphrase is taken as it is, but for the line end.
bool readFirstLine(
    const QString &what, const QString &fileName, QString *line, QString *error, bool trim = true)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error
            = QStringLiteral("cannot read the %1 %2: %3").arg(what, fileName, file.errorString());
        return false;
    }
    // Caps the read at 64 KiB, so a wrong path to a huge or endless file does not fill memory.
    const QByteArray data = file.read(64 * 1024);
    rememberSecretLines(data);
    *line = trim ? firstLine(data).trimmed() : firstLine(data);
    return true;
}

// The token of the token command, run again only when the server refused the one it gave.
class TokenCommand
{
public:
    explicit TokenCommand(const QString &command)
        : command(command)
    { }

    QString token(Sluice::TokenWanted wanted, const QString &refused)
    {
        // Requests refused the same token at once share one renewal.
        if (ran && (wanted == Sluice::TokenWanted::Current || refused != current)) {
            return current;
        }
        ran = true;
        // Cleared before the run, so that a failed renewal yields an empty token and not the
        // refused one.
        current.clear();
        QByteArray output;
        QString error;
        if (!runSecretCommand(QStringLiteral("--token-command"), command, &output, &error)) {
            Output::err(QStringLiteral("ossel: %1\n").arg(error));
            return current;
        }
        current = QString::fromUtf8(output).trimmed();
        return current;
    }

private:
    const QString command;
    bool ran = false;
    QString current;
};

} // namespace

bool runSecretCommand(
    const QString &option, const QString &command, QByteArray *output, QString *error)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::SeparateChannels);
    // Standard error is dropped, so error texts name only the option and how the command ended.
    // With no standard input, a command that tries to read from it meets end of file at once.
    process.setStandardErrorFile(QProcess::nullDevice());
    process.setStandardInputFile(QProcess::nullDevice());
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), command});
    if (!process.waitForStarted(commandTimeoutMs)) {
        *error = QStringLiteral("the %1 could not be started").arg(option);
        return false;
    }
    if (!process.waitForFinished(commandTimeoutMs)) {
        // Waits briefly after the kill so that the process is reaped before its QProcess goes out
        // of scope.
        process.kill();
        process.waitForFinished(5000);
        *error = QStringLiteral("the %1 did not finish within %2 seconds")
                     .arg(option)
                     .arg(commandTimeoutMs / 1000);
        return false;
    }
    *output = process.readAllStandardOutput();
    // Comes before the exit checks because a command that fails may already have printed a secret.
    rememberSecretLines(*output);
    if (process.exitStatus() != QProcess::NormalExit) {
        *error = QStringLiteral("the %1 was ended by a signal").arg(option);
        return false;
    }
    if (process.exitCode() != 0) {
        *error
            = QStringLiteral("the %1 failed with exit code %2").arg(option).arg(process.exitCode());
        return false;
    }
    return true;
}

// Runs the command on the first call only. Later calls return the stored password or the stored
// failure, whatever command they pass, so a user is not prompted once per URL.
bool passwordFromCommand(const QString &command, QString *password, QString *error)
{
    static bool ran = false;
    static bool ok = false;
    static QString result;
    static QString failure;
    if (!ran) {
        ran = true;
        QByteArray output;
        ok = runSecretCommand(QStringLiteral("--password-command"), command, &output, &failure);
        result = firstLine(output);
        // Exit code 0 with an empty first line counts as failure, so an empty password is never
        // reported as success.
        if (ok && result.isEmpty()) {
            ok = false;
            failure = QStringLiteral("the --password-command gave no password");
        }
    }
    *password = result;
    *error = failure;
    return ok;
}

// Works on a copy of the defaults and writes it back at the end, so a failed read leaves the
// defaults as they were. Token sources rank as command, file, then environment.
bool applyLoginSources(const QUrl &url, const LoginSources &sources, QString *error)
{
    Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
    Sluice::OriginSettings origin = settings.originSettings(url);
    if (!sources.tokenCommand.isEmpty()) {
        // One runner for every origin and URL of the invocation, so that the command runs once
        // however many there are.
        static std::shared_ptr<TokenCommand> shared;
        if (!shared) {
            shared = std::make_shared<TokenCommand>(sources.tokenCommand);
        }
        // The callback holds its own reference to the runner, which starts the command when a
        // token is first asked for, not here.
        std::shared_ptr<TokenCommand> command = shared;
        origin.bearerToken = [command](Sluice::TokenWanted wanted, const QString &refused) {
            return command->token(wanted, refused);
        };
    } else if (!sources.bearerTokenFile.isEmpty()) {
        QString token;
        // Read now, so that an unreadable file is reported through error before any request is
        // made.
        if (!readFirstLine(
                QStringLiteral("bearer token file"), sources.bearerTokenFile, &token, error)) {
            return false;
        }
        const QString file = sources.bearerTokenFile;
        // A fresh token is the file read again, which another program may have renewed.
        origin.bearerToken = [token, file](Sluice::TokenWanted wanted, const QString &) {
            if (wanted == Sluice::TokenWanted::Current) {
                return token;
            }
            // An unreadable file or an unchanged token gives an empty string, meaning there is
            // nothing new to try.
            QString fresh;
            QString ignored;
            return readFirstLine(QStringLiteral("bearer token file"), file, &fresh, &ignored)
                    && fresh != token
                ? fresh
                : QString();
        };
    } else if (qEnvironmentVariableIsSet("OSSEL_BEARER_TOKEN")) {
        const QString token = qEnvironmentVariable("OSSEL_BEARER_TOKEN").trimmed();
        Output::addSecret(token);
        // The environment holds one token; there is no fresh one to be had.
        origin.bearerToken = [token](Sluice::TokenWanted wanted, const QString &) {
            return wanted == Sluice::TokenWanted::Current ? token : QString();
        };
    }
    if (!sources.clientCertificateFile.isEmpty()) {
        origin.clientCertificateFile = sources.clientCertificateFile;
        origin.clientKeyFile = sources.clientKeyFile;
        if (!sources.keyPassphraseFile.isEmpty()) {
            // Passes false for trim because blanks at either end may be part of the passphrase.
            if (!readFirstLine(QStringLiteral("key passphrase file"), sources.keyPassphraseFile,
                    &origin.clientKeyPassphrase, error, false)) {
                return false;
            }
        } else {
            origin.clientKeyPassphrase = qEnvironmentVariable("OSSEL_KEY_PASSPHRASE");
        }
        // Registers the exact passphrase: the file reader registered only its trimmed form, and
        // one from the environment has not been registered yet.
        Output::addSecret(origin.clientKeyPassphrase);
    }
    origin.trustedFingerprints = sources.pins;
    // Both steps are needed: the first changes only the local copy, the second makes it the
    // default.
    settings.setOriginSettings(url, origin);
    Sluice::TransportSettings::setDefaults(settings);
    return true;
}
