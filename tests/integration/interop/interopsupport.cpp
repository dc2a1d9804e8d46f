/*
 * Gives the interop tests their common tools: a plain HTTP request for set-up work, bodies and
 * payloads to send, and comparisons for what a server gives back. Payloads are built as lists of
 * lines that crlfLines() turns into text. In the other direction contentLines() undoes line ends
 * and folding, and missingContentLines() builds on it to compare two texts line by line. Apart
 * from the request, which runs an event loop of its own, the functions work only on their
 * arguments and share no state.
 */
#include "interopsupport.h"

#include <QAuthenticator>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>

namespace Interop {

QString outcomeOf(const Ossel::DavJobBase &job)
{
    return QStringLiteral("error %1 (%2), HTTP status %3, transport error %4 (%5)")
        .arg(job.error())
        .arg(job.errorText())
        .arg(job.latestResponseCode())
        .arg(job.davError().jobErrorCode())
        .arg(job.davError().internalErrorText());
}

int plainDavRequest(const QByteArray &method, const QUrl &url, const QByteArray &body,
    const QString &user, const QString &password)
{
    // A manager per call, so no connection or login is carried over from one request to the next.
    QNetworkAccessManager manager;
    manager.setProxy(QNetworkProxy::NoProxy);
    bool answered = false;
    // One answer to the challenge: a second one means the credentials were refused.
    QObject::connect(&manager, &QNetworkAccessManager::authenticationRequired, &manager,
        [&](QNetworkReply *, QAuthenticator *authenticator) {
            // Leaving the authenticator untouched the second time makes Qt give up, and the caller
            // gets the 401 instead of an endless exchange.
            if (!answered) {
                answered = true;
                authenticator->setUser(user);
                authenticator->setPassword(password);
            }
        });
    QNetworkRequest request(url);
    // The CA of a TLS front end, which the transport trusts through the same variable.
    const QString caBundle = qEnvironmentVariable("OSSEL_CA_BUNDLE");
    if (!caBundle.isEmpty()) {
        // Starts from the default configuration, so the bundle is added to the usual CAs and does
        // not replace them.
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.addCaCertificates(caBundle);
        request.setSslConfiguration(tls);
    }
    // Left to itself QtNetwork asks for gzip and inflates the answer itself; when a 401 makes
    // it send the request again it starts a new inflate state without ending the one it had
    // for the challenge's body, which LeakSanitizer reports (Radicale gzips its 401s).
    request.setRawHeader("Accept-Encoding", "identity");
    request.setHeader(
        QNetworkRequest::ContentTypeHeader, QByteArray("application/xml; charset=utf-8"));
    // Declared after the manager and so destroyed before it, which would otherwise delete the
    // reply, its child, a first time.
    std::unique_ptr<QNetworkReply> reply(manager.sendCustomRequest(request, method, body));
    QEventLoop loop;
    QObject::connect(reply.get(), &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // With the loop as context the timer is dropped when the function returns early.
    QTimer::singleShot(jobTimeoutMs, &loop, &QEventLoop::quit);
    // A reply that has finished already would not quit a loop started afterwards, which would then
    // run until the timeout.
    if (!reply->isFinished()) {
        loop.exec();
    }
    if (!reply->isFinished()) {
        reply->abort();
        return 0;
    }
    // Without an HTTP answer, as after a refused connection, the attribute is invalid and becomes
    // 0.
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

namespace {

QByteArray xmlEscaped(const QString &text)
{
    // The entities this writes for <, >, & and the double quote are all predefined in XML too.
    return text.toHtmlEscaped().toUtf8();
}

} // namespace

QByteArray mkcalendarBody(const QString &displayName)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<C:mkcalendar xmlns:D=\"DAV:\" xmlns:C=\"urn:ietf:params:xml:ns:caldav\">"
           "<D:set><D:prop><D:displayname>"
        + xmlEscaped(displayName)
        + "</D:displayname><C:supported-calendar-component-set><C:comp name=\"VEVENT\"/>"
          "<C:comp name=\"VTODO\"/></C:supported-calendar-component-set></D:prop></D:set>"
          "</C:mkcalendar>";
}

QByteArray mkaddressbookBody(const QString &displayName)
{
    // An extended MKCOL names the kind of collection in its resource type; both elements are
    // needed, as an address book is also a collection.
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<D:mkcol xmlns:D=\"DAV:\" xmlns:CR=\"urn:ietf:params:xml:ns:carddav\">"
           "<D:set><D:prop><D:resourcetype><D:collection/><CR:addressbook/></D:resourcetype>"
           "<D:displayname>"
        + xmlEscaped(displayName) + "</D:displayname></D:prop></D:set></D:mkcol>";
}

QByteArray crlfLines(const QByteArrayList &lines)
{
    QByteArray text;
    for (const QByteArray &line : lines) {
        text.append(line);
        text.append("\r\n");
    }
    return text;
}

QByteArray folded(const QByteArray &line)
{
    QByteArray result;
    int start = 0;
    int limit = 75;
    // A line of exactly 75 bytes stays whole. One of 200 ASCII bytes is cut at 75 and 149, giving
    // pieces of 75, 74 and 51 bytes, the last two with a blank in front.
    while (line.size() - start > limit) {
        int cut = start + limit;
        // A continuation byte of UTF-8 is 10xxxxxx: step back to the start of its character.
        while (cut > start && (static_cast<unsigned char>(line.at(cut)) & 0xC0) == 0x80) {
            // With a two-byte character at 74 and 75 the cut at 75 falls inside it and moves to
            // 74, so the character starts the next line.
            --cut;
        }
        result.append(line.mid(start, cut - start));
        result.append("\r\n ");
        start = cut;
        limit = 74; // the leading blank counts
    }
    result.append(line.mid(start));
    return result;
}

// The day is two digits of January 2027: "11" gives an event on the 11th from 09:00 to 10:00 UTC.
// The summary and the extra lines are copied as they are, so they must be valid content already.
QByteArray eventPayload(
    const QString &uid, const QString &summary, const QString &day, const QByteArrayList &extra)
{
    QByteArrayList lines {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Ossel//interop test//EN",
        "BEGIN:VEVENT", "UID:" + uid.toUtf8(), "DTSTAMP:20260101T090000Z",
        "DTSTART:202701" + day.toUtf8() + "T090000Z", "DTEND:202701" + day.toUtf8() + "T100000Z",
        "SUMMARY:" + summary.toUtf8()};
    lines += extra;
    lines += QByteArrayList {"END:VEVENT", "END:VCALENDAR"};
    return crlfLines(lines);
}

QByteArray todoPayload(const QString &uid, const QString &summary)
{
    return crlfLines({"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Ossel//interop test//EN",
        "BEGIN:VTODO", "UID:" + uid.toUtf8(), "DTSTAMP:20260101T090000Z", "DUE:20270131T170000Z",
        "SUMMARY:" + summary.toUtf8(), "STATUS:NEEDS-ACTION", "END:VTODO", "END:VCALENDAR"});
}

QByteArray cardPayload(const QString &uid, const QString &name, const QByteArrayList &extra)
{
    // The name is used whole as the family name, with the other four components of N left empty.
    QByteArrayList lines {"BEGIN:VCARD", "VERSION:3.0", "UID:" + uid.toUtf8(),
        "FN:" + name.toUtf8(), "N:" + name.toUtf8() + ";;;;"};
    lines += extra;
    lines.append("END:VCARD");
    return crlfLines(lines);
}

QByteArrayList contentLines(const QByteArray &data)
{
    QByteArray text = data;
    // Done first, so that the two patterns below find folds after either kind of line end.
    text.replace("\r\n", "\n");
    // A fold is the line end plus one blank: "SUMMARY:Lo", line end, " ng" becomes "SUMMARY:Long".
    // Further blanks belong to the text and stay.
    text.replace("\n ", "");
    text.replace("\n\t", "");
    QByteArrayList lines;
    const QByteArrayList pieces = text.split('\n');
    for (const QByteArray &piece : pieces) {
        if (!piece.isEmpty()) {
            lines.append(piece);
        }
    }
    return lines;
}

namespace {

// A structured value without its empty trailing components ("N:Doe;John;;;" as "N:Doe;John"),
// which some servers (SOGo) drop.
QByteArrayList withoutEmptyTrailingComponents(QByteArrayList lines)
{
    for (QByteArray &line : lines) {
        // A semicolon after a backslash is part of the text and ends the trimming.
        while (line.endsWith(';') && !line.endsWith("\\;")) {
            line.chop(1);
        }
    }
    return lines;
}

} // namespace

QByteArrayList missingContentLines(const QByteArray &expected, const QByteArray &actual)
{
    QByteArrayList remaining = withoutEmptyTrailingComponents(contentLines(actual));
    QByteArrayList missing;
    const QByteArrayList wanted = withoutEmptyTrailingComponents(contentLines(expected));
    for (const QByteArray &line : wanted) {
        const int at = remaining.indexOf(line);
        if (at < 0) {
            missing.append(line);
        } else {
            // Each line found is used up, so one expected twice but present once is reported
            // missing once.
            remaining.removeAt(at);
        }
    }
    return missing;
}

bool hasOnlyCrLfLineEnds(const QByteArray &data)
{
    for (int i = 0; i < data.size(); ++i) {
        // Finds an LF without a CR before it; the test for 0 keeps the look back inside the data.
        if (data.at(i) == '\n' && (i == 0 || data.at(i - 1) != '\r')) {
            return false;
        }
        // Finds a CR without an LF after it, also as the last byte. Empty data passes.
        if (data.at(i) == '\r' && (i + 1 == data.size() || data.at(i + 1) != '\n')) {
            return false;
        }
    }
    return true;
}

QByteArray withXmlLineEnds(QByteArray data)
{
    // Works on the copy taken by value; a CR without an LF stays as it is.
    return data.replace("\r\n", "\n");
}

} // namespace Interop
