/*
 * Turns the command line into one call of a command and its result into the exit code. main()
 * answers a missing command and a request for help itself, with the text overview() builds;
 * otherwise it looks the first argument up in commands() and runs the entry of that name with the
 * arguments after it. The command's exit code passes through Output::finish(), which writes a
 * failure as JSON where that is still due. Output's message handler is installed before a command
 * runs, so Qt's log lines have secrets replaced too.
 */
#include "commands.h"
#include "output.h"

#include <QCoreApplication>

namespace {

QString overview()
{
    QString text
        = QStringLiteral("Usage: ossel COMMAND [options] ARGUMENTS\n"
                         "A client for CalDAV, CardDAV and GroupDAV servers.\n\nCommands:\n");
    for (const Command &command : commands()) {
        // The arg() that takes several strings fills the places in one pass, so a %1 inside a
        // synopsis or summary would stay as it is.
        text += QStringLiteral("  %1 %2\n      %3\n")
                    .arg(command.name, command.synopsis, command.summary);
    }
    text += QStringLiteral(
        "\nEvery command takes --help, --json, -v, --protocol caldav|carddav|groupdav,\n"
        "--user NAME, --password-file FILE, --password-command CMD, --ca-file FILE,\n"
        "--bearer-token-file FILE, --token-command CMD, --client-cert FILE,\n"
        "--client-key FILE, --key-passphrase-file FILE, --pin-sha256 HEX and\n"
        "--max-wait DURATION.\n"
        "\nA server that answers 429 or 503 with Retry-After is waited for and asked\n"
        "again, up to --max-wait in all (seconds, or 90s, 5m, 1h30m; default 5m); past\n"
        "that the command exits 1 naming the time to try again. The wait shows on a\n"
        "terminal, and with -v.\n"
        "\nWith --json, a failure writes {\"error\": {\"code\": EXIT CODE, \"message\": TEXT,\n"
        "\"httpStatus\": STATUS or null}} to stdout, in the result object where there is one;\n"
        "the message goes to stderr as in text mode.\n"
        "\nIn text output, backslashes, tabs, line ends and other control characters in the\n"
        "server's values are escaped as \\\\, \\t, \\r, \\n and \\xHH; JSON has them as they are.\n"
        "\nCredentials: the URL's user info, or --user with the password from the\n"
        "environment variable OSSEL_PASSWORD, from --password-file, or from the\n"
        "~/.netrc entry for the host; --password-command CMD runs CMD once through\n"
        "/bin/sh -c and takes the first line of its output. An OAuth 2 access token\n"
        "goes instead of a password from --bearer-token-file, OSSEL_BEARER_TOKEN or\n"
        "--token-command (run again when the server refuses the token). A TLS client\n"
        "certificate comes from --client-cert and --client-key (passphrase:\n"
        "OSSEL_KEY_PASSPHRASE or --key-passphrase-file). Each goes only to the origin\n"
        "(scheme, host, port) of the URL given. --pin-sha256 trusts a certificate by\n"
        "its fingerprint, which 'ossel cert URL' shows. The commands are your own shell\n"
        "lines: nothing from a server is put into them.\n"
        "\nExit codes:\n"
        "  0  success\n"
        "  1  failure (the server or the network failed, a file could not be used, or\n"
        "     discover found no collection)\n"
        "  2  usage error\n"
        "  3  conflict: the server's copy changed, left for the user to resolve\n");
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ossel"));
    Output::installMessageHandler();

    // Drops the program name, so the command comes first.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    if (arguments.isEmpty()) {
        // A missing command is a usage error, so the text goes to stderr with ExitUsage; the same
        // text, when asked for, goes to stdout below.
        Output::err(overview());
        return ExitUsage;
    }
    const QString &first = arguments.first();
    if (first == QLatin1String("--help") || first == QLatin1String("-h")
        || first == QLatin1String("help")) {
        Output::out(overview());
        return ExitSuccess;
    }
    for (const Command &command : commands()) {
        // The match is exact and case-sensitive. A command called help would not be reached, as
        // that word is answered above.
        if (command.name == first) {
            return Output::finish(command.run(command.name, arguments.mid(1)));
        }
    }
    Output::err(QStringLiteral("ossel: unknown command '%1'\nTry 'ossel --help'.\n").arg(first));
    return ExitUsage;
}
