/*
 * Carries the outcome of a job as an error number, an HTTP status, a Sluice error code and a text,
 * and turns them into a message for the user. The values sit in a shared record that is filled
 * once by the constructor and only read afterwards. errorText() chooses the wording by error
 * number; depending on the case it fills in the status, the raw text or the result of
 * translatedJobError(). Refused collection creations get their wording from
 * collectionCreateRefusal().
 */
#include "error.h"

#include "parlance.h"
#include "sluice.h"

namespace Ossel {

// What internalErrorText means depends on the error number: detail for a Sluice error, the name of
// a DAV condition, the address that was looked up, or the names of properties. Whoever creates an
// Error has to pass the text that errorText() expects for that number.
class ErrorPrivate : public QSharedData
{
public:
    ErrorNumber errorNumber = NoError;
    int responseCode = 0;
    int jobErrorCode = 0;
    QString internalErrorText;
};

namespace {

const ErrorPrivate *emptyRecord()
{
    // One shared record for every default Error, so a default Error costs no allocation.
    static const QExplicitlySharedDataPointer<const ErrorPrivate> shared(new ErrorPrivate);
    // The static pointer holds a reference of its own, so the count does not fall to zero when the
    // last default Error goes away, and the record is not deleted with it.
    return shared.data();
}

// Gives only the words; errorText() adds the number behind them. A status without a case of its
// own, such as 500, reads "HTTP error (500)."
QString requestProblemWord(int responseCode)
{
    switch (responseCode) {
    case 401:
        return parlanced("libossel", "Invalid username/password").toString();
    case 403:
        return parlanced("libossel", "Access forbidden").toString();
    case 404:
        return parlanced("libossel", "Resource not found").toString();
    default:
        return parlanced("libossel", "HTTP error").toString();
    }
}

// A server's refusal of a new collection, by its status, with the condition it names.
QString collectionCreateRefusal(int responseCode, const QString &condition)
{
    // Every branch of the switch below sets the reason, the default included, so it is not null
    // when the message is built.
    const char *reason = nullptr;
    // Servers differ in the status they give a condition (Radicale refuses a MKCALENDAR over an
    // existing calendar with 409, Xandikos with 403), so the condition says more.
    int meaning = responseCode;
    // Only the choice of wording follows the condition. Any other condition leaves the meaning at
    // the status the server sent.
    if (condition == QLatin1String("DAV:resource-must-be-null")) {
        meaning = 405;
    } else if (condition == QLatin1String("CALDAV:calendar-collection-location-ok")
        || condition == QLatin1String("CARDDAV:addressbook-collection-location-ok")) {
        meaning = 403;
    }
    switch (meaning) {
    case 403:
        reason = PARLANCE_NOOP(
            "The collection was not created: the server does not allow it there (%1).");
        break;
    case 405:
        reason = PARLANCE_NOOP(
            "The collection was not created: something exists at that address already (%1).");
        break;
    case 409:
        reason = PARLANCE_NOOP("The collection was not created: the collection that is to hold "
                               "it does not exist (%1).");
        break;
    case 415:
        reason = PARLANCE_NOOP("The collection was not created: the server does not take the "
                               "request's body, so it may not make this kind of collection (%1).");
        break;
    case 507:
        reason
            = PARLANCE_NOOP("The collection was not created: the server has no room for it (%1).");
        break;
    default:
        reason
            = PARLANCE_NOOP("The collection was not created: the server refused the request (%1).");
        break;
    }
    // The message shows the status as received, not the meaning derived from it: 403 with
    // DAV:resource-must-be-null reads "something exists at that address already (403)".
    const QString text = parlanced("libossel", reason).subs(responseCode).toString();
    if (condition.isEmpty()) {
        return text;
    }
    // The status stays on the last line, where messages keep it.
    return parlanced("libossel", "The server names the condition %1.").subs(condition).toString()
        + QLatin1Char('\n') + text;
}

} // namespace

Error::Error()
    : d(emptyRecord())
{ }

Error::Error(ErrorNumber errorNumber, int responseCode, const QString &errorText, int jobErrorCode)
{
    // The record is filled through a plain pointer before d takes it over, because d gives read
    // access only. d then owns the record, and copies of this Error share it.
    auto *record = new ErrorPrivate;
    record->errorNumber = errorNumber;
    record->responseCode = responseCode;
    record->jobErrorCode = jobErrorCode;
    record->internalErrorText = errorText;
    d = record;
}

Error::Error(const Error &other) = default;
Error::Error(Error &&other) noexcept = default;
Error &Error::operator=(const Error &other) = default;
Error &Error::operator=(Error &&other) noexcept = default;
Error::~Error() = default;

ErrorNumber Error::errorNumber() const
{
    // d is null after the Error was moved from. This getter and the three below then answer as a
    // default Error does, so such an object can still be read.
    return d ? d->errorNumber : NoError;
}

int Error::responseCode() const
{
    return d ? d->responseCode : 0;
}

int Error::jobErrorCode() const
{
    return d ? d->jobErrorCode : 0;
}

QString Error::internalErrorText() const
{
    return d ? d->internalErrorText : QString();
}

QString Error::translatedJobError() const
{
    const int code = jobErrorCode();
    // Without a positive code there is nothing for Sluice to word, and with WordedError the text
    // is used as the finished message. For other codes the text is only the detail that
    // buildErrorString() works into its own sentence.
    if (code <= 0 || code == Sluice::WordedError) {
        return internalErrorText();
    }
    return Sluice::buildErrorString(code, internalErrorText());
}

QString Error::errorText() const
{
    // A case either returns its finished message or sets this format and breaks to the shared
    // ending. Such a format needs %1 for the job error and %2 for the status, in that meaning.
    // ItemDeleteFailed with job code 0, text "Gone away" and status 404 ends in "Gone away (404)."
    const char *withJobError = nullptr;
    switch (errorNumber()) {
    case RequestProblem:
        // Only the status counts here; the job error and the text are left out of the message.
        // Status 404 gives "Resource not found (404)." on the second line.
        return parlanced("libossel", "There was a problem with the request.\n%1 (%2).")
            .subs(requestProblemWord(responseCode()))
            .subs(responseCode())
            .toString();
    case MultigetUnsupported:
        return parlanced("libossel", "Protocol for the collection does not support MULTIGET")
            .toString();
    case ServerFailure:
        withJobError = PARLANCE_NOOP("The server encountered an error that prevented it from "
                                     "completing your request: %1 (%2)");
        break;
    case Unauthenticated:
        return parlanced("libossel",
            "The server treats the request as coming from a user who is not logged in, so it "
            "shows no collections. It needs a user name and password, or it did not accept "
            "those given.")
            .toString();
    case CollectionDeleteFailed:
        withJobError = PARLANCE_NOOP("There was a problem with the request. The collection has "
                                     "not been deleted from the server.\n%1 (%2).");
        break;
    case CollectionFetchFailed:
        return parlanced("libossel", "Invalid responses from backend").toString();
    case QueryFocusFailed:
        return parlanced("libossel", "Error setting focus for XQuery").toString();
    case QueryInvalid:
        return parlanced("libossel", "Invalid XQuery submitted by DAV implementation").toString();
    case CollectionNotInAnswer:
        return parlanced("libossel", "The server's answer did not describe the collection itself.")
            .toString();
    case NotACollection:
        return parlanced("libossel", "The URL names no calendar, task list or address book.")
            .toString();
    case CollectionModifyFailed:
        withJobError = PARLANCE_NOOP("There was a problem with the request. The collection has "
                                     "not been modified on the server.\n%1 (%2).");
        break;
    case CollectionModifyNothing:
        return parlanced("libossel", "No properties to change or remove").toString();
    case CollectionModifyRejected: {
        QString text
            = parlanced("libossel", "There was an error when modifying the properties").toString();
        // The server's text is optional, and without this test an empty one would leave a heading
        // with nothing below it.
        if (!internalErrorText().isEmpty()) {
            text += parlanced("libossel", "\nThe server returned more information:\n%1")
                        .subs(internalErrorText())
                        .toString();
        }
        return text;
    }
    case ServiceNotFound:
        // The text is the name that was searched for, not an error message; it is put into the
        // middle of the sentence, as in the two cases that follow.
        return parlanced("libossel",
            "No CalDAV or CardDAV service was found for %1: neither DNS, nor its .well-known "
            "address, nor its root led to one.")
            .subs(internalErrorText())
            .toString();
    case ServiceNotOffered:
        return parlanced("libossel", "The DNS of %1 says that it offers no such service.")
            .subs(internalErrorText())
            .toString();
    case InvalidServiceAddress:
        return parlanced(
            "libossel", "%1 is neither an e-mail address, a host name nor an http or https URL.")
            .subs(internalErrorText())
            .toString();
    case CollectionCreateFailed:
        // Status 0 means there is no refusal to explain, so the job error is shown. With any other
        // status the text is taken as the name of a condition, so an Error with a status must
        // carry a condition or nothing there, not a worded message.
        if (responseCode() == 0) {
            withJobError = PARLANCE_NOOP("There was a problem with the request. The collection "
                                         "has not been created on the server.\n%1 (%2).");
            break;
        }
        return collectionCreateRefusal(responseCode(), internalErrorText());
    case CollectionCreatePartly:
        return parlanced("libossel",
            "The collection was created, but the server did not set these properties: %1.")
            .subs(internalErrorText())
            .toString();
    case CollectionCreateUnsupported:
        // The text finishes the sentence and the full stop is added here, so it should come
        // without one.
        return parlanced("libossel", "The collection was not created: %1.")
            .subs(internalErrorText())
            .toString();
    case ItemCreateFailed:
        withJobError = PARLANCE_NOOP("There was a problem with the request. The item has not "
                                     "been created on the server.\n%1 (%2).");
        break;
    case ItemDeleteFailed:
        withJobError = PARLANCE_NOOP("There was a problem with the request. The item has not "
                                     "been deleted from the server.\n%1 (%2).");
        break;
    case ItemModifyFailed:
        withJobError = PARLANCE_NOOP("There was a problem with the request. The item was not "
                                     "modified on the server.\n%1 (%2).");
        break;
    case ItemListFailed:
        return parlanced("libossel", "There was a problem with the request.").toString();
    case ItemListNoMimeType:
        return parlanced("libossel",
            "There was a problem with the request. The requested MIME "
            "types are not supported.")
            .toString();
    case ItemSyncFailed:
        // The job error is the whole explanation here; the status is not shown, unlike in the two
        // sync cases that report it.
        return parlanced("libossel", "The server's answer to the sync request cannot be used: %1")
            .subs(translatedJobError())
            .toString();
    case ItemSyncTokenInvalid:
        return parlanced("libossel",
            "The server no longer accepts the sync token (%1). The collection has to be listed "
            "in full once to sync again.")
            .subs(responseCode())
            .toString();
    case ItemSyncTooManyRounds:
        // The number of rounds is written out here and not taken from the Error, so it has to stay
        // equal to the limit at which the sync gives up.
        return parlanced("libossel",
            "The server cut its answer to the sync request short %1 times in a row; the sync "
            "was given up.")
            .subs(1000)
            .toString();
    case ItemSyncUnsupported:
        return parlanced("libossel",
            "The server does not offer the sync-collection report for this collection (%1).")
            .subs(responseCode())
            .toString();
    // The switch has no default label, which lets compilers warn when a new error number is added
    // without a message.
    case NoError:
        return QString();
    }
    // Every case that breaks has set a format, so it is null only for a number that matches no
    // case, such as one cast from an integer. That gives an empty message, the same as NoError.
    if (!withJobError) {
        return QString();
    }
    return parlanced("libossel", withJobError)
        .subs(translatedJobError())
        .subs(responseCode())
        .toString();
}

} // namespace Ossel
