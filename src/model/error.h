#ifndef OSSEL_ERROR_H
#define OSSEL_ERROR_H

#include "ossel_export.h"

#include <QExplicitlySharedDataPointer>
#include <QMetaType>
#include <QString>

namespace Ossel {

/** What went wrong in a DAV job; a job's error code is one of these. */
enum ErrorNumber : int {
    NoError = 0,
    RequestProblem = 300,
    MultigetUnsupported = 301,
    ServerFailure = 302,
    /** The server answered as to someone not logged in (RFC 5397 "unauthenticated"). */
    Unauthenticated = 303,
    CollectionDeleteFailed = 310,
    CollectionFetchFailed = 320,
    QueryFocusFailed = 321,
    QueryInvalid = 322,
    CollectionNotInAnswer = 323,
    NotACollection = 324,
    CollectionModifyFailed = 330,
    CollectionModifyNothing = 331,
    CollectionModifyRejected = 332,
    /** Service discovery tried every way it knows and found no service. */
    ServiceNotFound = 340,
    /** The domain's DNS says it offers no such service (an SRV record with the target "."). */
    ServiceNotOffered = 341,
    /** The text given for discovery is no e-mail address, host name or http(s) URL. */
    InvalidServiceAddress = 342,
    /** The collection was not created; the text names the server's condition where it gave one. */
    CollectionCreateFailed = 350,
    /** The collection was created, but the server did not set some of its properties. */
    CollectionCreatePartly = 351,
    /** The dialect has no way to create such a collection; nothing was sent. */
    CollectionCreateUnsupported = 352,
    ItemCreateFailed = 400,
    ItemDeleteFailed = 410,
    ItemModifyFailed = 420,
    ItemListFailed = 430,
    ItemListNoMimeType = 431,
    /** A sync answer that cannot be used: no multistatus, or no sync token in it. */
    ItemSyncFailed = 440,
    /** The server no longer accepts the sync token; list the collection in full. */
    ItemSyncTokenInvalid = 441,
    /** The server truncated its sync answer in every one of 1,000 rounds. */
    ItemSyncTooManyRounds = 442,
    /** The collection offers no sync-collection report. */
    ItemSyncUnsupported = 443,
};

class ErrorPrivate;

/**
 * The failure of a DAV job: its ErrorNumber, the HTTP response code, and the transport's
 * error code and text, worded together as one translated message by errorText().
 * Immutable and implicitly shared.
 */
class OSSEL_EXPORT Error
{
public:
    Error();
    Error(ErrorNumber errorNumber, int responseCode, const QString &errorText, int jobErrorCode);
    Error(const Error &other);
    Error(Error &&other) noexcept;
    Error &operator=(const Error &other);
    Error &operator=(Error &&other) noexcept;
    ~Error();

    void swap(Error &other) noexcept { d.swap(other.d); }

    ErrorNumber errorNumber() const;
    /** HTTP status of the failed request; 0 when none arrived. */
    int responseCode() const;
    /** The transport's error code; 0 when none. */
    int jobErrorCode() const;
    /** The transport's error text, or a text the server supplied. */
    QString internalErrorText() const;

    /** The transport error worded for people, or the internal text where it is worded already. */
    QString translatedJobError() const;
    /** The translated message for this failure; empty for NoError and unknown numbers. */
    QString errorText() const;

private:
    QExplicitlySharedDataPointer<const ErrorPrivate> d;
};

} // namespace Ossel

Q_DECLARE_SHARED(Ossel::Error)
Q_DECLARE_METATYPE(Ossel::Error)

#endif
