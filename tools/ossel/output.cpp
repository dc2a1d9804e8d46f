/*
 * Writes what the tool prints and turns the library's objects into text and JSON. Text goes
 * through write(), which replaces remembered secrets before the bytes reach stdout or stderr;
 * raw() alone skips that step. A failure is kept in one process-wide record: noteFailure() fills
 * it, json() adds it to a result, and finish(), called last, writes it on its own if JSON was
 * asked for and none was written. The remaining functions are conversions that share only constant
 * tables and need no order of calls.
 */
#include "output.h"

#include "protocolinfo.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <cstdio>

namespace {

QStringList &secrets()
{
    static QStringList list;
    return list;
}

// Replaces each secret both as it is and percent-encoded, the form it takes inside a URL: for
// p@ss, both p@ss and p%40ss become ***. addSecret() keeps empty strings out of the list;
// replacing an empty string would put *** between all characters.
QString guarded(QString text)
{
    for (const QString &secret : qAsConst(secrets())) {
        text.replace(secret, QStringLiteral("***"));
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(secret));
        if (encoded != secret) {
            text.replace(encoded, QStringLiteral("***"));
        }
    }
    return text;
}

void write(FILE *stream, const QString &text)
{
    const QByteArray bytes = guarded(text).toUtf8();
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stream);
    // Flushed at once, so that lines to stdout and stderr keep their order where both end in the
    // same terminal.
    std::fflush(stream);
}

void messageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    Q_UNUSED(type)
    const QString category
        = context.category ? QString::fromLatin1(context.category) : QStringLiteral("default");
    write(stderr, category % QLatin1String(": ") % message % QLatin1Char('\n'));
}

// What the running command has reported so far. failed stays set once noteFailure() has been
// called, and jsonWritten once json() has; nothing resets them, as one process runs one command.
struct Failure
{
    bool jsonMode = false;
    bool jsonWritten = false;
    bool failed = false;
    int exitCode = 0;
    QString message;
    int httpStatus = 0;
};

Failure &failure()
{
    static Failure state;
    return state;
}

// The value of "error". A status of 0, when no HTTP answer came, becomes JSON null rather than a
// number.
QJsonObject errorObject()
{
    const Failure &state = failure();
    return QJsonObject {
        {QStringLiteral("code"), state.exitCode},
        {QStringLiteral("message"), state.message},
        {QStringLiteral("httpStatus"),
            state.httpStatus > 0 ? QJsonValue(state.httpStatus) : QJsonValue()},
    };
}

} // namespace

namespace Output {

void addSecret(const QString &secret)
{
    if (!secret.isEmpty() && !secrets().contains(secret)) {
        secrets().append(secret);
    }
}

void installMessageHandler()
{
    qInstallMessageHandler(messageHandler);
}

void out(const QString &text)
{
    write(stdout, text);
}

void err(const QString &text)
{
    write(stderr, text);
}

// Goes past guarded() and QString, as decoding and encoding again would change bytes that are not
// valid UTF-8.
void raw(const QByteArray &data)
{
    std::fwrite(data.constData(), 1, size_t(data.size()), stdout);
    std::fflush(stdout);
}

void json(const QJsonObject &object)
{
    QJsonObject written = object;
    if (failure().failed && !written.contains(QStringLiteral("error"))) {
        written.insert(QStringLiteral("error"), errorObject());
    }
    // Tells finish() that stdout has its document; a second one would break a script that parses
    // the output as a whole.
    failure().jsonWritten = true;
    out(QString::fromUtf8(QJsonDocument(written).toJson(QJsonDocument::Indented)));
}

void setJsonMode(bool on)
{
    failure().jsonMode = on;
}

void noteFailure(int exitCode, const QString &message, int httpStatus)
{
    // A later failure replaces an earlier one whole, so code, message and status belong together.
    Failure &state = failure();
    state.failed = true;
    state.exitCode = exitCode;
    state.message = message;
    state.httpStatus = httpStatus;
}

int finish(int exitCode)
{
    const Failure &state = failure();
    // Writes nothing when the command ends with 0 despite a noted failure, or when json() has
    // already written a document.
    if (state.jsonMode && state.failed && !state.jsonWritten && exitCode != 0) {
        json(QJsonObject {{QStringLiteral("error"), errorObject()}});
    }
    return exitCode;
}

QString statusWords(int status)
{
    static const QHash<int, const char *> words = {
        {200, "OK"},
        {201, "Created"},
        {204, "No Content"},
        {207, "Multi-Status"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Content Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Content"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {425, "Too Early"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {511, "Network Authentication Required"},
    };
    // value() gives a null pointer for a status not in the table, since the default of a pointer
    // type is null.
    const char *word = words.value(status);
    if (!word) {
        return QStringLiteral("HTTP status %1").arg(status);
    }
    return QString::number(status) % QLatin1Char(' ') % QLatin1String(word);
}

// Works on the last line of the message only. "HTTP error (410)." with 410 loses its final
// "(410)." and becomes "410 Gone" when statusIsTheWhole is set, "HTTP error (410 Gone)" otherwise.
// A status of 0 or less means no answer came, and the message is returned unchanged.
QString withStatusWords(const QString &message, int status, bool statusIsTheWhole)
{
    if (status <= 0) {
        return message;
    }
    // The library's messages, in every language, end in "WORDS (STATUS)." or "... (STATUS)".
    const int lineStart = message.lastIndexOf(QLatin1Char('\n')) + 1;
    QString line = message.mid(lineStart);
    const QString number = QLatin1Char('(') % QString::number(status) % QLatin1Char(')');
    if (line.endsWith(number % QLatin1Char('.'))) {
        line.chop(number.size() + 1);
    } else if (line.endsWith(number)) {
        line.chop(number.size());
    } else {
        // The last line does not end in this status, so it is added below; trimming first avoids
        // an empty line between.
        return message.trimmed() % QLatin1Char('\n') % statusWords(status);
    }
    line = line.trimmed();
    // Where the line only words the status, as "HTTP error" or "Resource not found" do, the
    // status's own words take its place.
    if (line.isEmpty() || statusIsTheWhole) {
        return message.left(lineStart) % statusWords(status);
    }
    return message.left(lineStart) % line % QLatin1String(" (") % statusWords(status)
        % QLatin1Char(')');
}

bool onlyWordsStatus(const Ossel::Error &error)
{
    const int status = error.responseCode();
    return error.errorNumber() == Ossel::RequestProblem && status != 401 && status != 403;
}

// Looks at each UTF-16 unit alone; the halves of a surrogate pair match no special case and are
// copied. Since a backslash is doubled, a real line end (\n) can be told from a backslash followed
// by n (\\n) in the output.
QString escaped(const QString &value)
{
    QString result;
    result.reserve(value.size());
    for (const QChar c : value) {
        const ushort code = c.unicode();
        if (c == QLatin1Char('\\')) {
            result += QLatin1String("\\\\");
        } else if (c == QLatin1Char('\t')) {
            result += QLatin1String("\\t");
        } else if (c == QLatin1Char('\r')) {
            result += QLatin1String("\\r");
        } else if (c == QLatin1Char('\n')) {
            result += QLatin1String("\\n");
        } else if (code < 0x20 || (code >= 0x7f && code < 0xa0)) {
            // The rest of the C0 controls, DEL and the C1 range 0x80 to 0x9f, in two hex digits:
            // ESC, 0x1b, becomes \x1b.
            result += QStringLiteral("\\x%1").arg(code, 2, 16, QLatin1Char('0'));
        } else if (c.category() == QChar::Separator_Line
            || c.category() == QChar::Separator_Paragraph) {
            result += QStringLiteral("\\u%1").arg(code, 4, 16, QLatin1Char('0'));
        } else {
            result += c;
        }
    }
    return result;
}

QString shown(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

QString shown(const Ossel::DavUrl &url)
{
    return shown(url.url());
}

QString shownLine(const QUrl &url)
{
    return escaped(shown(url));
}

QString shownLine(const Ossel::DavUrl &url)
{
    return shownLine(url.url());
}

QStringList kindNames(Ossel::DavCollection::ContentTypes types)
{
    using C = Ossel::DavCollection;
    // The order here is the order of the result, whatever the server sent.
    static const QList<QPair<C::ContentType, const char *>> names = {
        {C::VEvent, "events"},
        {C::VTodo, "todos"},
        {C::VJournal, "journals"},
        {C::VFreeBusy, "freebusy"},
        {C::VCard, "contacts"},
        {C::VCalendar, "calendar"},
    };
    QStringList result;
    for (const auto &name : names) {
        if (types.testFlag(name.first)) {
            result.append(QString::fromLatin1(name.second));
        }
    }
    return result;
}

QStringList privilegeNames(Ossel::Privileges privileges)
{
    static const QList<QPair<Ossel::Privilege, const char *>> names = {
        {Ossel::All, "all"},
        {Ossel::Read, "read"},
        {Ossel::Write, "write"},
        {Ossel::WriteProperties, "write-properties"},
        {Ossel::WriteContent, "write-content"},
        {Ossel::Unlock, "unlock"},
        {Ossel::ReadAcl, "read-acl"},
        {Ossel::ReadCurrentUserPrivilegeSet, "read-current-user-privilege-set"},
        {Ossel::WriteAcl, "write-acl"},
        {Ossel::Bind, "bind"},
        {Ossel::Unbind, "unbind"},
    };
    QStringList result;
    for (const auto &name : names) {
        // testFlag() asks for all bits of a flag, so a privilege made of several bits is named
        // only when each of them is set.
        if (privileges.testFlag(name.first)) {
            result.append(QString::fromLatin1(name.second));
        }
    }
    return result;
}

QString colorName(const QColor &color)
{
    if (!color.isValid()) {
        return QString();
    }
    // The alpha part is written only when it says something: opaque red is #ff0000,
    // half-transparent red #80ff0000.
    return color.name(color.alpha() == 255 ? QColor::HexRgb : QColor::HexArgb);
}

// Values go in unescaped, as the JSON writer does its own escaping; a property that is missing is
// still present as an empty string or array.
QJsonObject collectionJson(const Ossel::DavCollection &collection)
{
    return QJsonObject {
        {QStringLiteral("url"), shown(collection.url())},
        {QStringLiteral("protocol"),
            Ossel::ProtocolInfo::protocolName(collection.url().protocol()).toLower()},
        {QStringLiteral("displayName"), collection.displayName()},
        {QStringLiteral("kinds"), QJsonArray::fromStringList(kindNames(collection.contentTypes()))},
        {QStringLiteral("ctag"), collection.CTag()},
        {QStringLiteral("color"), colorName(collection.color())},
        {QStringLiteral("privileges"),
            QJsonArray::fromStringList(privilegeNames(collection.privileges()))},
    };
}

QString collectionText(const Ossel::DavCollection &collection)
{
    // QString, not auto: a builder would refer to the temporaries of the call. A property the
    // server did not give gets no line.
    auto line = [](const char *label, const QString &value) -> QString {
        if (value.isEmpty()) {
            return QString();
        }
        return QLatin1String("  ") % QLatin1String(label) % QLatin1String(": ") % value
            % QLatin1Char('\n');
    };
    // Text from the server is escaped, so a display name with a line end cannot start a line that
    // looks like another property. Kinds, colour and privileges come from fixed tables or QColor
    // and need none.
    return shownLine(collection.url()) % QLatin1Char('\n')
        % line("name", escaped(collection.displayName()))
        % line("kinds", kindNames(collection.contentTypes()).join(QLatin1String(", ")))
        % line("ctag", escaped(collection.CTag())) % line("color", colorName(collection.color()))
        % line("privileges", privilegeNames(collection.privileges()).join(QLatin1String(", ")));
}

namespace {

struct Kind
{
    // Appears in the output and, with a v in front, is compared with a component name in
    // itemKind().
    const char *word;
    const char *mediaType; // the type whose listing the kind is
};

const Kind kinds[] = {
    {"event", "text/calendar; component=VEVENT"},
    {"todo", "text/calendar; component=VTODO"},
    {"journal", "text/calendar; component=VJOURNAL"},
    {"contact", "text/vcard"},
};

/** The kind a listing's own type stands for; nullptr for any other type. */
const Kind *listedKind(const QString &type)
{
    if (type.isEmpty()) {
        return nullptr;
    }
    // The library names the listings; GroupDAV's one listing stands for every kind.
    for (const Kind &kind : kinds) {
        for (Ossel::Protocol protocol : {Ossel::CalDav, Ossel::CardDav}) {
            const QStringList listings = Ossel::ProtocolInfo::listMimeTypesFor(
                protocol, QString::fromLatin1(kind.mediaType));
            if (listings.size() == 1 && listings.first() == type) {
                return &kind;
            }
        }
    }
    return nullptr;
}

} // namespace

QString itemKind(const Ossel::DavItem &item)
{
    if (const Kind *kind = listedKind(item.contentType())) {
        return QString::fromLatin1(kind->word);
    }
    const QString type = item.contentType().toLower();
    const QString bare = type.section(QLatin1Char(';'), 0, 0).trimmed();
    if (bare == QLatin1String("text/vcard") || bare == QLatin1String("text/x-vcard")) {
        return QStringLiteral("contact");
    }
    const int component = type.indexOf(QLatin1String("component="));
    if (bare == QLatin1String("text/calendar") && component >= 0) {
        const QString name = type.mid(component + 10).section(QLatin1Char(';'), 0, 0).trimmed();
        for (const Kind &kind : kinds) {
            if (name == QLatin1Char('v') + QLatin1String(kind.word)) {
                return QString::fromLatin1(kind.word);
            }
        }
    }
    return QString();
}

// A listing type found in the table is replaced by the mapped media type without its parameter, so
// "text/calendar; component=VEVENT" gives text/calendar.
QString itemMediaType(const Ossel::DavItem &item)
{
    if (const Kind *kind = listedKind(item.contentType())) {
        return QString::fromLatin1(kind->mediaType).section(QLatin1Char(';'), 0, 0);
    }
    return item.contentType();
}

QJsonObject itemJson(const Ossel::DavItem &item, bool withData)
{
    QJsonObject object {
        {QStringLiteral("url"), shown(item.url())},
        {QStringLiteral("etag"), item.etag()},
        {QStringLiteral("contentType"), itemMediaType(item)},
    };
    const QString kind = itemKind(item);
    // Left out rather than written empty, so a script can test for the key.
    if (!kind.isEmpty()) {
        object.insert(QStringLiteral("kind"), kind);
    }
    if (withData) {
        object.insert(QStringLiteral("data"), QString::fromUtf8(item.data()));
    }
    return object;
}

} // namespace Output
