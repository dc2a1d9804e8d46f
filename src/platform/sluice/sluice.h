#ifndef OSSEL_SLUICE_H
#define OSSEL_SLUICE_H

#include "ossel_export.h"

#include <QByteArray>
#include <QString>
#include <QUrl>

/**
 * The HTTP and WebDAV transport. Every request is a job that starts itself when control
 * returns to the event loop and emits one result.
 */
namespace Sluice {

class DavJob;
class StoredTransferJob;
class DeleteJob;

/** Error codes of transport jobs, above the job base's own codes. */
enum Error {
    /** The URL's scheme is not http or https; nothing was read or written. */
    UnsupportedScheme = 101,
    /** The URL is not valid or names no host. */
    MalformedUrl = 102,
    /** A header line handed to the request is not a plain "Name: value" line; nothing was sent. */
    InvalidRequestHeader = 103,
    /** The host name could not be resolved. */
    HostNotFound = 110,
    /** The server refused the connection. */
    ConnectionRefused = 111,
    /** The connection closed before the answer was complete. */
    ConnectionLost = 112,
    /** The server sent nothing for longer than the inactivity timeout. */
    InactivityTimeout = 113,
    /** The request took longer than its overall deadline. */
    DeadlineExceeded = 114,
    /** The secure connection could not be established or verified. */
    TlsFailure = 115,
    /** The answer's body, once decoded, exceeded the size limit. */
    BodyTooLarge = 116,
    /** More redirects than allowed, or a redirect loop. */
    TooManyRedirects = 117,
    /** A redirect from https to http, which is never followed. */
    InsecureRedirect = 118,
    /** A redirect without a usable Location, or to a scheme other than http and https. */
    BadRedirect = 119,
    /** The body's content encoding is unknown or its compressed data is corrupt. */
    ContentDecodingFailed = 120,
    /** The server's answer was not valid HTTP. */
    ProtocolError = 121,
    /** A response header line, or all header lines together, exceeded the header limits. */
    HeaderTooLarge = 122,
    /** A chunked body whose framing does not parse: a chunk size or chunk end is malformed. */
    BadFraming = 123,
    /** The server refused the bearer token, also a fresh one; the text names its reason. */
    BearerTokenRefused = 124,
    /** The bearer token provider gave no token; nothing was sent. */
    NoBearerToken = 125,
    /** The server requires a TLS client certificate and none was given for it. */
    ClientCertificateRequired = 126,
    /** The server refused the TLS client certificate given for it. */
    ClientCertificateRefused = 127,
    /** The client certificate or its key could not be read or used (a wrong passphrase). */
    ClientCertificateUnusable = 128,
    /** A pinned fingerprint is not a SHA-256 fingerprint; nothing was sent. */
    InvalidPin = 129,
    /** The server answered with an error status (GET, PUT and DELETE only). */
    HttpError = 140,
    /** The server rejected the credentials, or asked for credentials that were not given. */
    AuthenticationFailed = 141,
    /** The server forbade the request (403). */
    AccessDenied = 142,
    /** The resource does not exist (404 or 410). */
    DoesNotExist = 143,
    /** The server answered a GET with 204 No Content: the request worked, but gave no content. */
    NoContent = 160,
    /** The error text is a complete sentence already and is shown as it is. */
    WordedError = 163,
};

/** Flags of a request; HideProgressInfo is the only one and changes nothing here. */
enum JobFlag { DefaultFlags = 0, HideProgressInfo = 1 };
/** Whether a GET may be served from a cache; requests are never cached here. */
enum LoadType { Reload = 0, NoReload = 1 };

/**
 * PROPFIND with the given document as body and the given Depth ("0", "1" or "infinity").
 * Any HTTP status ends the job without an error code; read "responsecode".
 */
OSSEL_EXPORT DavJob *davPropFind(
    const QUrl &url, const QString &document, const QString &depth, int flags = DefaultFlags);
/** REPORT, as davPropFind(). */
OSSEL_EXPORT DavJob *davReport(
    const QUrl &url, const QString &document, const QString &depth, int flags = DefaultFlags);
/** PROPPATCH with the given document as body. */
OSSEL_EXPORT DavJob *davPropPatch(
    const QUrl &url, const QString &document, int flags = DefaultFlags);
/**
 * MKCOL (RFC 4918 §9.3, extended by RFC 5689) with the given document as body; an empty
 * document sends no body. Like every method that is not idempotent, it goes on a connection
 * of its own and is never sent twice.
 */
OSSEL_EXPORT DavJob *davMkcol(const QUrl &url, const QString &document);
/** MKCALENDAR (RFC 4791 §5.3.1), as davMkcol(). */
OSSEL_EXPORT DavJob *davMkcalendar(const QUrl &url, const QString &document);
/** GET into memory; a status of 400 or more ends the job with an error code. */
OSSEL_EXPORT StoredTransferJob *storedGet(
    const QUrl &url, int loadType = Reload, int flags = DefaultFlags);
/** PUT of the given bytes; a status of 400 or more ends the job with an error code. */
OSSEL_EXPORT StoredTransferJob *storedPut(
    const QByteArray &data, const QUrl &url, int permissions = -1, int flags = DefaultFlags);
/** DELETE; a status of 400 or more ends the job with an error code. */
OSSEL_EXPORT DeleteJob *del(const QUrl &url, int flags = DefaultFlags);

/** Words a transport error code and its detail text as one translated sentence. */
OSSEL_EXPORT QString buildErrorString(int errorCode, const QString &errorText);

/**
 * The number of HTTP requests this process has sent so far, each one that went on the wire:
 * a redirect followed, a credentials round and a request sent again after a lost connection
 * count as one more each.
 */
OSSEL_EXPORT quint64 requestsSent();

/**
 * The number of bytes of answers this process has received so far, as they came off the
 * connection: header lines and body, compressed bodies before decoding, chunk framing left out.
 */
OSSEL_EXPORT quint64 bytesReceived();

} // namespace Sluice

#endif
