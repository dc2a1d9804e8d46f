#ifndef OSSEL_DAVRESPONSES_H
#define OSSEL_DAVRESPONSES_H

#include <QDomElement>
#include <QLatin1String>
#include <QString>
#include <QUrl>

namespace Sluice {
class Job;
}

namespace Ossel {

/** The HTTP status of a finished request; 0 when no answer came. */
int responseCodeOf(const Sluice::Job *job);

/** A DAV request failed: a transport error, or a 4xx or 5xx answer. */
bool requestFailed(const Sluice::Job *job, int responseCode);

/**
 * The value of a response header from the "HTTP-Headers" lines: of the lines starting with
 * name (for example "etag:", any letter case) the last one counts, and its value is the text
 * after its first blank; empty when there is none.
 */
QString headerValueFromLines(const QString &headerLines, QLatin1String name);

/**
 * A request header line for "customHTTPHeader". A CR in the value becomes a LF, so that the
 * transport refuses the line instead of reading the rest as a header of its own.
 */
QString requestHeaderLine(QLatin1String nameAndColon, QString value);

/**
 * What QDomElement::text() gives; the string of a sole text child is shared instead of
 * copied, so that values kept from a large answer hold no copy of their own.
 */
QString elementText(const QDomElement &element);

/**
 * The propstat a response's properties are read from: of all DAV propstat elements anywhere
 * below it, the last whose first status says "200". Null when there is none.
 */
QDomElement successfulPropstat(const QDomElement &response);

/**
 * Whether a response's href names the request's own target: as a path or a full URL, with or
 * without its trailing slash, percent-encoded or not (also as a whole, "/" included), after
 * the dot segments and doubled slashes the transport resolves on sending.
 */
bool hrefNamesTarget(const QString &href, const QUrl &requestUrl);

/**
 * Whether a multistatus holds a response for the request's own target among its direct
 * children. RFC 4918 §9.1 requires one in every answer to a PROPFIND: without it the target
 * is missing or unreadable, whatever other responses the answer holds.
 */
bool answersForTarget(const QDomElement &multistatus, const QUrl &requestUrl);

/**
 * The error status a multistatus response gives the request's own target: the code of the
 * response's own status (RFC 4918 §14.24) when it lies in 400 to 599, the response has no
 * successful propstat and its href names requestUrl (hrefNamesTarget()); 0 otherwise. Some
 * servers (Xandikos) answer a PROPFIND on a missing collection with 207 and such a response
 * instead of a 404.
 */
int failedTargetStatus(const QDomElement &response, const QUrl &requestUrl);

/** A failure a server reported inside a multistatus answer. */
struct MultistatusFailure
{
    /** The error status, 400 to 599; 0 when the answer reports none. */
    int code = 0;
    /** The server's responsedescription, else the name of the precondition it reports. */
    QString description;
};

/**
 * The first error status in a 207 answer to a PUT. RFC 4918 gives PUT no multistatus, but
 * some servers (Xandikos) report a failed precondition, such as CalDAV's no-uid-conflict, as a
 * 207 holding a response with status 412: the item was not stored.
 */
MultistatusFailure putMultistatusFailure(const QByteArray &body);

/**
 * Tells the hrefs of a multistatus answer that name the collection it was asked about: the
 * URL the request went to last, or the collection's own URL. Paths compare percent-decoded and
 * with a trailing slash; an href may be a path, a relative reference or a full URL, also one
 * the server percent-encoded as a whole. Hosts are not compared, as a proxy in front of the
 * server may rewrite them.
 */
class CollectionHrefs
{
public:
    CollectionHrefs(const QUrl &requestUrl, const QUrl &collectionUrl);

    /** Whether the href text names the collection itself. */
    bool isCollection(const QString &href) const;
    /** The same, for an href whose resolveHref() against the request URL is at hand. */
    bool isCollection(const QString &href, const QUrl &resolved) const;

private:
    bool hasPath(const QString &pathWithSlash) const;

    QUrl base;
    QString requestPath;
    QString collectionPath;
};

} // namespace Ossel

#endif
