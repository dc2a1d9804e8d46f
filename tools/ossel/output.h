#ifndef OSSEL_TOOL_OUTPUT_H
#define OSSEL_TOOL_OUTPUT_H

#include "davcollection.h"
#include "davitem.h"
#include "error.h"

#include <QJsonObject>
#include <QString>
#include <QUrl>

namespace Output {

/**
 * Remembers a secret that must never reach the terminal: every message and log line the tool
 * writes has it replaced, as a guard behind removing user info from URLs.
 */
void addSecret(const QString &secret);
/** Routes Qt's log output through the same guard. */
void installMessageHandler();

/** Text for people or scripts, passed through the guard. */
void out(const QString &text);
void err(const QString &text);
/** Payload bytes, written as they are. */
void raw(const QByteArray &data);
/**
 * Writes a result as JSON; after a noted failure the object carries it under "error", so a
 * script reading one document sees both what was done and what failed.
 */
void json(const QJsonObject &object);

/** Whether the command was asked for JSON, which failures are then written as too. */
void setJsonMode(bool on);
/**
 * Remembers how the command failed: its exit code, the message without the "ossel COMMAND: "
 * prefix, and the HTTP status of the answer (0 when none came).
 */
void noteFailure(int exitCode, const QString &message, int httpStatus);
/**
 * Ends a command: in JSON mode, a failure the command wrote no JSON result for is written as
 * {"error": {"code": EXIT CODE, "message": TEXT, "httpStatus": STATUS or null}}.
 */
int finish(int exitCode);

/** An HTTP status with its words, "410 Gone"; "HTTP status 599" for one without. */
QString statusWords(int status);
/**
 * A job's message with the status it ends in, "... (410).", shown with its words; a message
 * that names no status gets it on a line of its own.
 */
QString withStatusWords(const QString &message, int status, bool statusIsTheWhole);
/**
 * Whether the error's message says nothing but that the request failed with its status ("HTTP
 * error"): the status's own words then take its place. Words that add something, as "Invalid
 * username/password" for a 401 does, stay beside them.
 */
bool onlyWordsStatus(const Ossel::Error &error);

/**
 * A value from the server made safe for a line of text: backslashes, tabs, line ends and other
 * control characters are written as escapes ("\\", "\t", "\r", "\n", "\x1b").
 */
QString escaped(const QString &value);

/** The URL without user name and password. */
QString shown(const QUrl &url);
QString shown(const Ossel::DavUrl &url);
/** shown(), escaped for a line of text. */
QString shownLine(const QUrl &url);
QString shownLine(const Ossel::DavUrl &url);

QStringList kindNames(Ossel::DavCollection::ContentTypes types);
QStringList privilegeNames(Ossel::Privileges privileges);
QString colorName(const QColor &color);

QJsonObject collectionJson(const Ossel::DavCollection &collection);
QString collectionText(const Ossel::DavCollection &collection);
/**
 * The kind of an item in words, "event", "todo", "journal" or "contact"; empty where its type
 * does not tell.
 */
QString itemKind(const Ossel::DavItem &item);
/**
 * The item's media type: "text/calendar" or "text/vcard" for the types a listing names its
 * items with, the type as it is otherwise.
 */
QString itemMediaType(const Ossel::DavItem &item);
QJsonObject itemJson(const Ossel::DavItem &item, bool withData);

} // namespace Output

#endif
