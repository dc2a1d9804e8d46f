#ifndef OSSEL_DAVRESPONSES_H
#define OSSEL_DAVRESPONSES_H

#include "multistatus.h"

#include <QLatin1String>
#include <QString>
#include <QUrl>
#include <QVector>

#include <functional>
#include <memory>

namespace Sluice {
class Job;
class SimpleJob;
} // namespace Sluice
class Errand; // namespace Sluice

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
 * Whether a response's href names the request's own target: as a path or a full URL, with or
 * without its trailing slash, percent-encoded or not (also as a whole, "/" included), after
 * the dot segments and doubled slashes the transport resolves on sending.
 */
bool hrefNamesTarget(const QString &href, const QUrl &requestUrl);

/**
 * Whether a multistatus holds a response for the request's own target. RFC 4918 §9.1 requires
 * one in every answer to a PROPFIND: without it the target is missing or unreadable, whatever
 * other responses the answer holds.
 */
bool answersForTarget(const QVector<MultistatusResponse> &responses, const QUrl &requestUrl);

/**
 * The error status a multistatus response gives the request's own target: the code of the
 * response's own status (RFC 4918 §14.24) when it lies in 400 to 599, the response has no
 * successful propstat and its href names requestUrl (hrefNamesTarget()); 0 otherwise. Some
 * servers (Xandikos) answer a PROPFIND on a missing collection with 207 and such a response
 * instead of a 404.
 */
int failedTargetStatus(const MultistatusResponse &response, const QUrl &requestUrl);

/** Why an answer that had to be a multistatus lists nothing, worded for people. */
QString notMultistatusText();

/**
 * Reads a DAV request's answer as it arrives, never holding it whole: each response goes to
 * handle() as soon as the reader has read it. Each answer of the exchange (a redirect or a
 * login challenge brings another) starts the reading anew, after begin(). The result handler
 * finishes the reader returned with finishReading(); until then, what handle() was given is
 * no answer. Once owner is finished or gone, nothing more is called.
 */
std::shared_ptr<MultistatusReader> readAsItArrives(Sluice::SimpleJob *job, Errand *owner,
    MultistatusReader::Mode mode, const QString &payloadNamespace, const QString &payloadName,
    std::function<void()> begin, std::function<void(const MultistatusResponse &)> handle);

/**
 * Finishes a reader that readAsItArrives() fed, handing the responses still waiting to
 * handle(): whether the answer was a complete DAV:multistatus.
 */
bool finishReading(
    MultistatusReader *reader, const std::function<void(const MultistatusResponse &)> &handle);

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
