/*
 * Carries a command from its arguments to its exit code. A command builds a Session, adds options
 * of its own, and calls parse(), which must come first as it sets the protocol, the waiting and
 * the sources of logins that the later steps read. davUrl() or login() then supply credentials,
 * findProtocol() may correct the dialect, and runWaiting() runs jobs, starting anew after a wait
 * the server asked for. Problems end in usage(), failure() or conflict(), which report and return
 * the exit code for the caller to pass on. The waits share one total for the whole Session.
 */
#ifndef OSSEL_TOOL_SESSION_H
#define OSSEL_TOOL_SESSION_H

#include "commands.h"
#include "credentials.h"
#include "logins.h"
#include "output.h"
#include "retrywait.h"

#include "davcollectionfetchjob.h"
#include "davitem.h"
#include "davjobbase.h"
#include "davurl.h"
#include "errand.h"
#include "transportsettings.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>

#include <memory>
#include <type_traits>

/** Runs a job to its end; the caller owns it. */
template<typename Job>
std::unique_ptr<Job> run(Job *job, bool *ok)
{
    // Owned before it runs, and with auto-delete off, so the caller can still read the job's error
    // and result after exec() and it is deleted once.
    std::unique_ptr<Job> owned(job);
    job->setAutoDelete(false);
    *ok = job->exec();
    return owned;
}

/** The options every command shares, and the steps every command takes before its request. */
class Session
{
public:
    Session(const QString &command, const QString &synopsis, const QString &description)
        : command(command)
        , synopsis(synopsis)
    {
        parser.setApplicationDescription(description);
        // A single dash then starts a long name: -user is read as --user, and letters cannot be
        // bundled as in -vh.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOption(helpOption);
        parser.addOption(jsonOption);
        parser.addOption(verboseOption);
        parser.addOption(protocolOption);
        parser.addOption(userOption);
        parser.addOption(passwordFileOption);
        parser.addOption(caFileOption);
        parser.addOption(passwordCommandOption);
        parser.addOption(bearerTokenFileOption);
        parser.addOption(tokenCommandOption);
        parser.addOption(clientCertOption);
        parser.addOption(clientKeyOption);
        parser.addOption(keyPassphraseFileOption);
        parser.addOption(pinOption);
        parser.addOption(maxWaitOption);
    }

    QCommandLineParser parser;
    bool json = false;
    // The dialect davUrl() builds URLs with; findProtocol() may replace it later.
    Ossel::Protocol protocol = Ossel::CalDav;
    // Whether --protocol named the dialect; otherwise a collection's own type may tell it.
    bool protocolGiven = false;
    bool verbose = false; // -v
    // The waits servers ask for with Retry-After, against --max-wait.
    RetryWaits waits;

    void addOption(const QCommandLineOption &option) { parser.addOption(option); }

    /**
     * Parses the command's arguments and prepares the transport. Returns -1 to go on, or the
     * exit code to end with (help shown, usage error).
     */
    int parse(const QStringList &arguments, int minPositional, int maxPositional)
    {
        // Known before parsing, so a usage error is written as JSON too.
        const int end = arguments.indexOf(QStringLiteral("--"));
        // Only what stands before "--" counts, as the words after it are plain arguments: in "--
        // --json" the option is not set.
        json
            = arguments.mid(0, end < 0 ? arguments.size() : end).contains(QStringLiteral("--json"));
        Output::setJsonMode(json);
        // The parser takes the first entry for the program's name, and arguments comes without it.
        // parse() returns false on an error where process() would end the program, which leaves
        // the report to usage().
        if (!parser.parse(QStringList(QStringLiteral("ossel")) + arguments)) {
            return usage(parser.errorText());
        }
        // Before the count is checked, so help can be asked for without the arguments the command
        // needs.
        if (parser.isSet(helpOption)) {
            Output::out(help());
            return ExitSuccess;
        }
        const int count = parser.positionalArguments().size();
        // A negative maxPositional means no upper limit.
        if (count < minPositional || (maxPositional >= 0 && count > maxPositional)) {
            return usage(QStringLiteral("wrong number of arguments"));
        }
        protocolGiven = parser.isSet(protocolOption);
        // The option has the default caldav, so leaving it out still gives a name; protocolGiven
        // is what tells the default from a choice.
        const QString protocolName = parser.value(protocolOption).toLower();
        if (protocolName == QLatin1String("caldav")) {
            protocol = Ossel::CalDav;
        } else if (protocolName == QLatin1String("carddav")) {
            protocol = Ossel::CardDav;
        } else if (protocolName == QLatin1String("groupdav")) {
            protocol = Ossel::GroupDav;
        } else {
            return usage(QStringLiteral("unknown protocol: %1").arg(protocolName));
        }
        verbose = parser.isSet(verboseOption);
        if (verbose) {
            QLoggingCategory::setFilterRules(
                QStringLiteral("plinth.dav.debug=true\nplinth.sluice.debug=true"));
        }
        qint64 maxWaitMs = RetryWaits::defaultMaxWaitMs;
        if (parser.isSet(maxWaitOption)
            && !RetryWaits::parseDuration(parser.value(maxWaitOption), &maxWaitMs)) {
            return usage(QStringLiteral("--max-wait takes seconds or a duration such as 90s, 5m "
                                        "or 1h30m, at most a week"));
        }
        waits.setMaxWaitMs(maxWaitMs);
        waits.setCommand(command);
        waits.setVerbose(verbose);
        if (parser.isSet(caFileOption)) {
            const QString caFile = parser.value(caFileOption);
            if (!QFileInfo(caFile).isReadable()) {
                return usage(QStringLiteral("cannot read the CA file %1").arg(caFile));
            }
            Sluice::TransportSettings settings = Sluice::TransportSettings::defaults();
            settings.extraCaCertificatesFile = caFile;
            Sluice::TransportSettings::setDefaults(settings);
        }
        sources.user = parser.value(userOption);
        sources.passwordFile = parser.value(passwordFileOption);
        sources.netrcFile = QDir::home().filePath(QStringLiteral(".netrc"));
        sources.passwordCommand = parser.value(passwordCommandOption);
        if (const int code = parseLoginOptions(); code >= 0) {
            return code;
        }
        return -1;
    }

    QStringList positional() const { return parser.positionalArguments(); }

    /** Whether the job failed on an answer that asks to be tried again at a given time. */
    static bool isThrottled(const Ossel::DavJobBase &job)
    {
        // The code alone is not enough: there must be a valid time to wait for. 507 is accepted
        // besides the 429 and 503 the help names.
        const int code = job.latestResponseCode();
        return job.error() != 0 && job.retryAfter().isValid()
            && (code == 429 || code == 503 || code == 507);
    }

    /**
     * Runs the job that @p make builds to its end, and a new one after each answer that asks
     * to be tried again later, for as long as the total wait allows.
     */
    template<typename Make>
    auto runWaiting(Make make, bool *ok)
    {
        using Job = std::remove_pointer_t<decltype(make())>;
        // make() is called anew in each round, as the job of a round is deleted when the round
        // ends. Each wait is charged against the total, so a server that keeps asking is given up
        // once that is spent: wait() returns false and the failed job goes back to the caller,
        // with *ok false.
        for (;;) {
            std::unique_ptr<Job> job = run(make(), ok);
            // Only jobs derived from DavJobBase are asked for a time to wait until; a job of
            // another type runs once.
            if constexpr (std::is_base_of_v<Ossel::DavJobBase, Job>) {
                if (!*ok && isThrottled(*job)
                    && waits.wait(job->retryAfter(), job->latestResponseCode())) {
                    continue;
                }
            }
            return job;
        }
    }

    /** The URL with its credentials; false after reporting a usage error or failure. */
    bool davUrl(const QString &text, Ossel::DavUrl *result, int *exitCode)
    {
        QUrl url(text, QUrl::StrictMode);
        // Validity is not enough: "calendar/home" is a valid relative URL without scheme or host.
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))) {
            *exitCode
                = usage(QStringLiteral("not an http or https URL: %1").arg(Output::shown(url)));
            return false;
        }
        QString error;
        if (!applyCredentials(url, sources, &error)) {
            *exitCode = failure(error);
            return false;
        }
        // After applyCredentials(), which may have put the password in, and before the next step
        // that can report an error.
        Output::addSecret(url.password());
        if (!applyLoginSources(url, logins, &error)) {
            *exitCode = failure(error);
            return false;
        }
        *result = Ossel::DavUrl(url, protocol);
        return true;
    }

    /**
     * The login for an e-mail address or host that service discovery starts from: --user,
     * else defaultUser (the address), with the password from the usual sources for host.
     * False after reporting a failure.
     */
    bool login(const QString &host, const QString &defaultUser, QString *user, QString *password,
        int *exitCode)
    {
        // Only a carrier for applyCredentials(), which works on a URL: user and password are read
        // back from it below, and no request is made to it here.
        QUrl url;
        url.setScheme(QStringLiteral("https"));
        url.setHost(host);
        // With --user given, the URL stays without a user name, so that defaultUser does not take
        // its place.
        if (sources.user.isEmpty()) {
            url.setUserName(defaultUser);
        }
        QString error;
        if (!applyCredentials(url, sources, &error)) {
            *exitCode = failure(error);
            return false;
        }
        Output::addSecret(url.password());
        *user = url.userName();
        *password = url.password();
        return true;
    }

    /**
     * Without --protocol, gives a collection URL the dialect its resource type names, asked
     * with one Depth 0 PROPFIND for that property alone. Where the server does not tell, the URL
     * keeps the default: the command's own request then reports what is wrong.
     */
    void findProtocol(Ossel::DavUrl *url)
    {
        // An explicit --protocol is kept and costs no request.
        if (protocolGiven) {
            return;
        }
        bool ok = false;
        // The job is built inside the lambda because runWaiting() may need a second one. Capturing
        // the pointer is enough, as runWaiting() calls the lambda only before it returns.
        auto job = runWaiting(
            [url] {
                auto *ask = new Ossel::DavCollectionFetchJob(*url);
                ask->setResourceTypeOnly(true);
                return ask;
            },
            &ok);
        if (ok) {
            // The session's protocol changes as well, so URLs made by a later davUrl() get the
            // same dialect.
            protocol = job->collection().url().protocol();
            *url = Ossel::DavUrl(url->url(), protocol);
        }
    }

    int usage(const QString &message) const
    {
        // Both reports are needed: noteFailure() keeps the message for JSON, err() shows it on
        // stderr. The exit code is returned so that a caller can report and leave in one
        // statement.
        Output::noteFailure(ExitUsage, message, 0);
        Output::err(QStringLiteral("ossel %1: %2\nTry 'ossel %1 --help'.\n").arg(command, message));
        return ExitUsage;
    }

    int failure(const Errand &job) const { return failure(job, Ossel::Error()); }

    int failure(const Ossel::DavJobBase &job) const
    {
        // After runWaiting() gave up on a throttled job, this adds when to try again.
        return failure(job, job.davError(),
            isThrottled(job) ? waits.refusalText(job.retryAfter()) : QString());
    }

    /**
     * The job's message; when no HTTP answer came, the transport's own reason follows, as the
     * message then says only "HTTP error (0)".
     */
    int failure(const Errand &job, const Ossel::Error &error, const QString &last = QString()) const
    {
        QString text = job.errorText();
        if (text.isEmpty()) {
            text = job.errorString();
        }
        if (error.responseCode() == 0 && error.jobErrorCode() != 0) {
            const QString reason = error.translatedJobError();
            if (!reason.isEmpty() && !text.contains(reason)) {
                text += QLatin1Char('\n') + reason;
            }
        }
        // Has to come before last is added: withStatusWords() looks for the status at the end of
        // the last line. For a throttled job "HTTP error (503)." can become "503 Service
        // Unavailable", and the sentence on when to try again follows below it.
        text = Output::withStatusWords(text, error.responseCode(), Output::onlyWordsStatus(error));
        if (!last.isEmpty()) {
            text += QLatin1Char('\n') + last;
        }
        return failure(text, error.responseCode());
    }

    // Where the other failure() overloads end; the default status 0 stands for no HTTP answer and
    // shows as null in JSON.
    int failure(const QString &text, int httpStatus = 0) const
    {
        Output::noteFailure(ExitFailure, text, httpStatus);
        Output::err(QStringLiteral("ossel %1: %2\n").arg(command, text));
        return ExitFailure;
    }

    /** Reports a conflict with the server's copy, which the user has to resolve. */
    int conflict(
        const Ossel::DavJobBase &job, const Ossel::DavItem &serverCopy, bool showCopy) const
    {
        // noteFailure() is not called here: in JSON the result itself says "conflict": true, and
        // no "error" is noted for it. ExitConflict lets scripts tell this case from a failure.
        const Ossel::Error error = job.davError();
        Output::err(QStringLiteral("ossel %1: conflict: %2\n")
                        .arg(command,
                            Output::withStatusWords(job.errorText(), error.responseCode(),
                                Output::onlyWordsStatus(error))));
        if (json) {
            QJsonObject object = Output::itemJson(serverCopy, showCopy);
            // The server's etag, under a name that says whose it is, and only once.
            object.remove(QStringLiteral("etag"));
            object.insert(QStringLiteral("conflict"), true);
            object.insert(QStringLiteral("serverEtag"), serverCopy.etag());
            Output::json(object);
        } else {
            // The etag is escaped as it shares a line with text; the copy goes out byte for byte
            // after it, on stdout too.
            Output::out(
                QStringLiteral("server etag: %1\n").arg(Output::escaped(serverCopy.etag())));
            if (showCopy) {
                Output::raw(serverCopy.data());
            }
        }
        return ExitConflict;
    }

private:
    // Checks what can be told without a request, and like parse() returns -1 to go on or the exit
    // code of a usage error.
    int parseLoginOptions()
    {
        logins.bearerTokenFile = parser.value(bearerTokenFileOption);
        logins.tokenCommand = parser.value(tokenCommandOption);
        if (!logins.bearerTokenFile.isEmpty() && !logins.tokenCommand.isEmpty()) {
            return usage(
                QStringLiteral("--bearer-token-file and --token-command exclude each other"));
        }
        logins.clientCertificateFile = parser.value(clientCertOption);
        logins.clientKeyFile = parser.value(clientKeyOption);
        logins.keyPassphraseFile = parser.value(keyPassphraseFileOption);
        // A key or a passphrase has no use without a certificate. The reverse is allowed, since
        // the certificate's file may hold the key.
        if (logins.clientCertificateFile.isEmpty()
            && !(logins.clientKeyFile.isEmpty() && logins.keyPassphraseFile.isEmpty())) {
            return usage(
                QStringLiteral("--client-key and --key-passphrase-file need --client-cert"));
        }
        // An empty name means the option was not given. Checked here so that a wrong path ends as
        // a usage error before anything is sent.
        for (const QString &file : {logins.clientCertificateFile, logins.clientKeyFile}) {
            if (!file.isEmpty() && !QFileInfo(file).isReadable()) {
                return usage(QStringLiteral("cannot read the file %1").arg(file));
            }
        }
        logins.pins = parser.values(pinOption);
        return -1;
    }

    QString help() const
    {
        QString text = parser.helpText();
        // Qt's first line names the program only; show the command's own synopsis instead.
        text = text.mid(text.indexOf(QLatin1Char('\n')) + 1);
        return QStringLiteral("Usage: ossel %1 %2\n").arg(command, synopsis) % text;
    }

    QString command;
    QString synopsis;
    CredentialSources sources;
    LoginSources logins;
    // The options are members so that parse() can ask the parser with the same objects it
    // registered. Their initialisers run before the constructor's body, which adds them.
    const QCommandLineOption helpOption {
        {QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};
    // Registered so the parser accepts it and the help lists it; the value itself comes from the
    // raw arguments in parse().
    const QCommandLineOption jsonOption {
        QStringLiteral("json"), QStringLiteral("Write the result as JSON, for scripts.")};
    const QCommandLineOption verboseOption {{QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("Log the requests to stderr.")};
    const QCommandLineOption protocolOption {QStringLiteral("protocol"),
        QStringLiteral("Dialect to speak: caldav, carddav or groupdav. Default: for a "
                       "collection, the one its type names; caldav otherwise."),
        QStringLiteral("name"), QStringLiteral("caldav")};
    const QCommandLineOption userOption {QStringLiteral("user"),
        QStringLiteral("User name, when the URL has none. The password comes from "
                       "OSSEL_PASSWORD, --password-file or ~/.netrc."),
        QStringLiteral("name")};
    const QCommandLineOption passwordFileOption {QStringLiteral("password-file"),
        QStringLiteral("Read the password from the first line of this file."),
        QStringLiteral("file")};
    const QCommandLineOption caFileOption {QStringLiteral("ca-file"),
        QStringLiteral("Trust the CA certificates of this PEM file besides the system's."),
        QStringLiteral("file")};
    const QCommandLineOption passwordCommandOption {QStringLiteral("password-command"),
        QStringLiteral("Run this shell command line once (/bin/sh -c) and take the first line "
                       "of its output as the password, e.g. 'pass show dav'."),
        QStringLiteral("cmd")};
    const QCommandLineOption bearerTokenFileOption {QStringLiteral("bearer-token-file"),
        QStringLiteral("Send the OAuth 2 access token on the first line of this file instead "
                       "of a password; read again when the server refuses it. Also: "
                       "OSSEL_BEARER_TOKEN."),
        QStringLiteral("file")};
    const QCommandLineOption tokenCommandOption {QStringLiteral("token-command"),
        QStringLiteral("Run this shell command line (/bin/sh -c) for the access token, its "
                       "output; run again when the server refuses the token."),
        QStringLiteral("cmd")};
    const QCommandLineOption clientCertOption {QStringLiteral("client-cert"),
        QStringLiteral("Show the server this TLS client certificate (PEM)."),
        QStringLiteral("file")};
    const QCommandLineOption clientKeyOption {QStringLiteral("client-key"),
        QStringLiteral("The key of --client-cert (PEM), when not in its file. The passphrase "
                       "of an encrypted key comes from OSSEL_KEY_PASSPHRASE or "
                       "--key-passphrase-file."),
        QStringLiteral("file")};
    const QCommandLineOption keyPassphraseFileOption {QStringLiteral("key-passphrase-file"),
        QStringLiteral("Read the passphrase of --client-key from the first line of this file."),
        QStringLiteral("file")};
    const QCommandLineOption pinOption {QStringLiteral("pin-sha256"),
        QStringLiteral("Trust the server's certificate if its SHA-256 fingerprint, or that of "
                       "its public key, is this one (64 hex digits, as 'ossel cert' shows), "
                       "even with no CA vouching for it; the host name must still match. May "
                       "be repeated."),
        QStringLiteral("hex")};
    // No parser default is set; parse() starts from RetryWaits::defaultMaxWaitMs instead. With 0
    // each wait is refused, as book() charges at least a second for the first one.
    const QCommandLineOption maxWaitOption {QStringLiteral("max-wait"),
        QStringLiteral("When the server answers 429 or 503 with Retry-After, wait and try again, "
                       "up to this much waiting in all: seconds, or a duration such as 90s, 5m "
                       "or 1h30m (default 5m; 0: never wait)."),
        QStringLiteral("duration")};
};

#endif
