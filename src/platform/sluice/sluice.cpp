/*
 * Builds the jobs for the HTTP and WebDAV methods and words the errors they end with. The
 * functions that return a job differ only in the constructor arguments they pick: method, body,
 * default headers, whether an error status fails the job, and whether the answer may come
 * compressed. They send nothing and name no parent; the returned job starts itself later. When a
 * job fails, its code and detail text come back through Job::errorString() to buildErrorString().
 * The two counters serve the whole process and are shared with the transfer code.
 */
#include "sluice.h"

#include "davjob.h"
#include "deletejob.h"
#include "parlance.h"
#include "simplejob_p.h"
#include "storedtransferjob.h"

#include <atomic>

namespace Sluice {

namespace {

QList<QPair<QByteArray, QByteArray>> davHeaders(const QString &depth)
{
    QList<QPair<QByteArray, QByteArray>> headers;
    // PROPPATCH and the creation methods pass an empty depth and get no Depth line. A depth of "1"
    // yields "Depth: 1", then the Content-Type.
    if (!depth.isEmpty()) {
        headers.append(qMakePair(QByteArray("Depth"), depth.toUtf8()));
    }
    headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/xml; charset=utf-8")));
    return headers;
}

// With a document the result is the Content-Type alone, because the empty depth passed on leaves
// Depth out.
QList<QPair<QByteArray, QByteArray>> creationHeaders(const QString &document)
{
    // A plain MKCOL has no body, and a type named for a body that is not there may be refused.
    return document.isEmpty() ? QList<QPair<QByteArray, QByteArray>>() : davHeaders(QString());
}

// QString::toUtf8() keeps room for three bytes a character; a request body is held until its
// job ends, which for many jobs queued at once would hold twice their bodies in vain.
QByteArray bodyOf(const QString &document)
{
    QByteArray body = document.toUtf8();
    // For 1000 ASCII characters the conversion makes room for 3000 bytes and uses 1000; this gives
    // the other 2000 back.
    body.squeeze();
    return body;
}

} // namespace

// Declared extern in simplejob_p.h, so it has to stay outside the unnamed namespace. Being atomic,
// it loses no increment when transfers run on several threads.
std::atomic<quint64> sentRequests {0};

quint64 requestsSent()
{
    // Relaxed order is enough for a plain count: no other data is published through it, so a
    // caller must not conclude from the number that a job's results are ready.
    return sentRequests.load(std::memory_order_relaxed);
}

std::atomic<quint64> receivedBytes {0};

quint64 bytesReceived()
{
    return receivedBytes.load(std::memory_order_relaxed);
}

// The method is compared byte for byte, so only the upper-case names "PROPFIND" and "REPORT" allow
// a compressed answer.
DavJob::DavJob(const QUrl &url, const QByteArray &method, const QString &document,
    const QString &depth, QObject *parent)
    // Any status is an answer a DAV request can use; only a broken exchange is an error.
    // Listings and reports can be large, so their answers may come compressed.
    : SimpleJob(url, method, bodyOf(document), davHeaders(depth), false,
        method == "PROPFIND" || method == "REPORT", parent)
{ }

// Takes the headers as they are and adds none. A compressed answer is not asked for here, whatever
// the method.
DavJob::DavJob(const QUrl &url, const QByteArray &method, const QString &document,
    const QList<QPair<QByteArray, QByteArray>> &headers, QObject *parent)
    : SimpleJob(url, method, bodyOf(document), headers, false, false, parent)
{ }

DavJob::~DavJob() = default;

QByteArray DavJob::responseData() const
{
    return receivedData();
}

// A PUT gets no Content-Type from here; a caller who needs one gives it as a "customHTTPHeader"
// line.
StoredTransferJob::StoredTransferJob(
    const QUrl &url, const QByteArray &method, const QByteArray &body, QObject *parent)
    : SimpleJob(url, method, body, {}, true, false, parent)
{ }

StoredTransferJob::~StoredTransferJob() = default;

QByteArray StoredTransferJob::data() const
{
    return receivedData();
}

DeleteJob::DeleteJob(const QUrl &url, QObject *parent)
    : SimpleJob(url, "DELETE", {}, {}, true, false, parent)
{ }

DeleteJob::~DeleteJob() = default;

DavJob *davPropFind(const QUrl &url, const QString &document, const QString &depth, int flags)
{
    Q_UNUSED(flags)
    return new DavJob(url, "PROPFIND", document, depth);
}

DavJob *davReport(const QUrl &url, const QString &document, const QString &depth, int flags)
{
    Q_UNUSED(flags)
    return new DavJob(url, "REPORT", document, depth);
}

DavJob *davPropPatch(const QUrl &url, const QString &document, int flags)
{
    Q_UNUSED(flags)
    return new DavJob(url, "PROPPATCH", document, QString());
}

DavJob *davMkcol(const QUrl &url, const QString &document)
{
    // Passing a header list selects the second constructor. The one taking a depth would add a
    // Content-Type even when the document is empty.
    return new DavJob(url, "MKCOL", document, creationHeaders(document));
}

DavJob *davMkcalendar(const QUrl &url, const QString &document)
{
    return new DavJob(url, "MKCALENDAR", document, creationHeaders(document));
}

StoredTransferJob *storedGet(const QUrl &url, int loadType, int flags)
{
    Q_UNUSED(loadType)
    Q_UNUSED(flags)
    return new StoredTransferJob(url, "GET");
}

// The permissions have no effect: nothing about them reaches the server.
StoredTransferJob *storedPut(const QByteArray &data, const QUrl &url, int permissions, int flags)
{
    Q_UNUSED(permissions)
    Q_UNUSED(flags)
    return new StoredTransferJob(url, "PUT", data);
}

DeleteJob *del(const QUrl &url, int flags)
{
    Q_UNUSED(flags)
    return new DeleteJob(url);
}

// Most codes only choose a message with one %1, which the last line translates and fills with
// errorText. What errorText must hold therefore depends on the code: HostNotFound with
// "dav.example.org" gives "The host dav.example.org could not be found."
QString buildErrorString(int errorCode, const QString &errorText)
{
    // Each case that leaves the switch by break sets this first, and a new case must do the same,
    // or the last line would pass on a null pointer.
    const char *message = nullptr;
    switch (errorCode) {
    case Errand::NoError:
        return QString();
    case Errand::KilledJobError:
        return parlanced("libossel", "The job was stopped.").toString();
    // Returned without translation or substitution, so the text must already be in the user's
    // language, and a "%1" in it stays as it is.
    case WordedError:
        return errorText;
    case UnsupportedScheme:
        message = PARLANCE_NOOP(
            "The protocol %1 is not supported: only http and https addresses can be "
            "requested.");
        break;
    case MalformedUrl:
        message = PARLANCE_NOOP("The address %1 is not valid.");
        break;
    case InvalidRequestHeader:
        // The detail is a reason, not an address, and the full stop is supplied here.
        message = PARLANCE_NOOP("The request was not sent: %1.");
        break;
    case HostNotFound:
        message = PARLANCE_NOOP("The host %1 could not be found.");
        break;
    case ConnectionRefused:
        message = PARLANCE_NOOP("The server %1 refused the connection.");
        break;
    case ConnectionLost:
        message
            = PARLANCE_NOOP("The connection was closed before the answer from %1 was complete.");
        break;
    case InactivityTimeout:
        message = PARLANCE_NOOP("The server did not answer in time for %1.");
        break;
    case DeadlineExceeded:
        message = PARLANCE_NOOP("The request for %1 took too long and was stopped.");
        break;
    case TlsFailure:
        // The detail is the reason and ends the sentence, so any closing punctuation has to come
        // with it.
        message = PARLANCE_NOOP("The secure connection could not be established: %1");
        break;
    case BodyTooLarge:
        message = PARLANCE_NOOP("The answer from %1 is larger than the allowed size.");
        break;
    case TooManyRedirects:
        message = PARLANCE_NOOP("The request for %1 was redirected too many times.");
        break;
    case InsecureRedirect:
        message = PARLANCE_NOOP(
            "The secure request for %1 was redirected to an insecure address, which is "
            "not followed.");
        break;
    case BadRedirect:
        message = PARLANCE_NOOP("The server sent a redirect for %1 that cannot be followed.");
        break;
    case ContentDecodingFailed:
        message = PARLANCE_NOOP("The answer from %1 could not be decoded.");
        break;
    case ProtocolError:
        message = PARLANCE_NOOP("The server sent an answer for %1 that is not valid HTTP.");
        break;
    case HeaderTooLarge:
        message = PARLANCE_NOOP("The answer from %1 has more header data than allowed.");
        break;
    case BadFraming:
        message = PARLANCE_NOOP("The answer from %1 has a broken chunked framing.");
        break;
    case BearerTokenRefused:
        message = PARLANCE_NOOP("The server refused the access token: %1");
        break;
    case NoBearerToken:
        message = PARLANCE_NOOP("No access token could be had for %1.");
        break;
    case ClientCertificateRequired:
        message = PARLANCE_NOOP(
            "The server %1 requires a TLS client certificate, and none was given for it.");
        break;
    case ClientCertificateRefused:
        message = PARLANCE_NOOP("The server %1 refused the TLS client certificate.");
        break;
    case ClientCertificateUnusable:
        message = PARLANCE_NOOP("The TLS client certificate could not be used: %1");
        break;
    case InvalidPin:
        // The problems parseFingerprint() reports are lower-case clauses, which read on after this
        // colon.
        message = PARLANCE_NOOP("The pinned fingerprint is not usable: %1");
        break;
    case HttpError:
        message = PARLANCE_NOOP("The server refused the request for %1.");
        break;
    case AuthenticationFailed:
        message = PARLANCE_NOOP("Authentication failed for %1.");
        break;
    case AccessDenied:
        message = PARLANCE_NOOP("Access to %1 is forbidden.");
        break;
    case DoesNotExist:
        message = PARLANCE_NOOP("The resource %1 does not exist.");
        break;
    case NoContent:
        message = PARLANCE_NOOP("The server sent no content for %1.");
        break;
    // The switch is over an int, so a compiler does not warn when an Error value has no case; such
    // a code ends up here. Code 150 with the text "x" gives "Unknown error 150: x".
    default:
        return parlanced("libossel", "Unknown error %1: %2")
            .subs(errorCode)
            .subs(errorText)
            .toString();
    }
    // The detail goes in after the translation lookup, so one catalogue entry serves every
    // address.
    return parlanced("libossel", message).subs(errorText).toString();
}

} // namespace Sluice
