/*
 * Creates a calendar or an address book on a server and turns the answers into a collection, a
 * list of refused properties and an error. The setters store values in the private object;
 * doStart() checks them and sends one MKCALENDAR or MKCOL. onCreated() ends a failed creation,
 * finishes a CalDAV or CardDAV one, or for GroupDAV goes on through askGroupdavType(),
 * onTypeAsked() and, where something is left to set, onPatched(). Once the collection stands the
 * paths meet in finishMade(), so a later failure costs properties but not the collection.
 */
#include "davcollectioncreatejob.h"

#include "collectioncreation.h"
#include "davjob.h"
#include "davjobbase_p.h"
#include "davnames.h"
#include "davprotocolbase.h"
#include "davresponses.h"
#include "davxml.h"
#include "davxmlhelpers.h"
#include "groupdavprotocol.h"
#include "multistatus.h"
#include "origins.h"
#include "parlance.h"
#include "requestdocument.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "xmlcheck.h"

#include <QDomDocument>

namespace Ossel {

namespace {

// Messages name this many refused properties at most; failedProperties() has them all.
constexpr int shownPropertyLimit = 10;

// RFC 4791 §5.2.3: a calendar made without its supported components may hold any kind.
DavCollection::ContentTypes anyCalendarKind()
{
    return DavCollection::VEvent | DavCollection::VTodo | DavCollection::VFreeBusy
        | DavCollection::VJournal | DavCollection::VCalendar;
}

// Turns "/cal/work" into "/cal/work/" and leaves a path that already ends in a slash untouched.
// The path is read decoded, so it must be set with DecodedMode too: otherwise a literal percent
// sign in a name could be taken for the start of an escape.
QUrl withClosingSlash(QUrl url)
{
    QString path = url.path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/'))) {
        path.append(QLatin1Char('/'));
        url.setPath(path, QUrl::DecodedMode);
    }
    return url;
}

} // namespace

class DavCollectionCreateJobPrivate : public DavJobBasePrivate
{
public:
    CollectionBlueprint blueprint() const;
    QString unsendableReason() const;
    void finishUnsent(ErrorNumber errorNumber, const QString &reason);
    void onCreated(Sluice::DavJob *job);
    void askGroupdavType(const QUrl &url);
    void onTypeAsked(Sluice::DavJob *job);
    void onPatched(Sluice::DavJob *job, const QDomDocument &sent);
    void finishMade(const QUrl &url, const QStringList &refused, const QString &named);
    Protocol madeProtocol() const;
    DavCollection::ContentTypes madeContentTypes() const;

    DavUrl givenUrl;
    DavCollectionCreateJob::Kind kind = DavCollectionCreateJob::Calendar;
    QString displayName;
    QString description;
    QColor color;
    DavCollection::ContentTypes components;
    // Filled by doStart() for a GroupDAV URL only; onCreated() takes a non-empty list as the sign
    // that the type still has to be settled.
    QStringList groupdavTypes;
    // What the server's resource type for the new GroupDAV collection says it holds.
    DavCollection::ContentTypes typedAs;

    // Stays a default DavCollection until finishMade() fills it, so a failed creation leaves
    // nothing that looks made.
    DavCollection madeCollection;
    QStringList refusedProperties;
    QString namedCondition;
};

// Gathers the caller's settings for the document builders. It is read for the creating request
// and, with GroupDAV, again for the PROPPATCH.
CollectionBlueprint DavCollectionCreateJobPrivate::blueprint() const
{
    CollectionBlueprint blueprint;
    blueprint.addressBook = kind == DavCollectionCreateJob::AddressBook;
    blueprint.displayName = displayName;
    blueprint.description = description;
    blueprint.color = color;
    blueprint.components = components;
    return blueprint;
}

// Checks the two free texts and returns the first reason against sending; an empty string means
// that both can be written.
QString DavCollectionCreateJobPrivate::unsendableReason() const
{
    if (!isXmlText(displayName)) {
        return parlanced("libossel", "The display name holds a character XML cannot carry")
            .toString();
    }
    if (!isXmlText(description)) {
        return parlanced("libossel", "The description holds a character XML cannot carry")
            .toString();
    }
    return QString();
}

// Ends a job that sent nothing. The error number and the reason are stored before applyErrorText()
// runs, and emitResult() comes last because listeners read the error from then on.
void DavCollectionCreateJobPrivate::finishUnsent(ErrorNumber errorNumber, const QString &reason)
{
    setError(errorNumber);
    // No request ran: the reason stands as the internal text, already worded.
    storeInternalErrorText(reason);
    applyErrorText();
    emitResult();
}

// A GroupDAV URL keeps its dialect for both kinds. Otherwise the kind decides and not the URL: a
// calendar made from a CardDAV URL is described as CalDAV.
Protocol DavCollectionCreateJobPrivate::madeProtocol() const
{
    if (givenUrl.protocol() == GroupDav) {
        return GroupDav;
    }
    return kind == DavCollectionCreateJob::AddressBook ? CardDav : CalDav;
}

// Tells what the new collection should hold; the result is never empty, which the subset tests in
// onTypeAsked() and finishMade() rely on. A calendar asked for with VTodo alone gives VTodo; one
// without component kinds gives events and to-dos on GroupDAV, and any calendar kind on CalDAV.
DavCollection::ContentTypes DavCollectionCreateJobPrivate::madeContentTypes() const
{
    if (kind == DavCollectionCreateJob::AddressBook) {
        return DavCollection::VCard;
    }
    if (components) {
        return components;
    }
    if (givenUrl.protocol() == GroupDav) {
        return DavCollection::VEvent | DavCollection::VTodo;
    }
    return anyCalendarKind();
}

void DavCollectionCreateJobPrivate::onCreated(Sluice::DavJob *job)
{
    const int responseCode = responseCodeOf(job);
    // Without an HTTP status there is no answer to read, so the transfer job's own error and text
    // are recorded.
    if (responseCode == 0) {
        recordFailure(CollectionCreateFailed, 0, job->errorText(), job->error());
        emitResult();
        return;
    }
    const CreationAnswer answer = readCreationAnswer(job->responseData());
    // A multistatus that gives the collection itself an error status made nothing.
    const int failure = responseCode >= 300 ? responseCode : answer.responseStatus;
    // A plain 409 gives 409, a 207 that reports 403 for the collection itself gives 403, and a 201
    // without such a status gives 0 and goes on.
    if (failure != 0) {
        refusedProperties = answer.refusedProperties;
        namedCondition = answer.condition;
        recordFailure(CollectionCreateFailed, failure, namedCondition, 0);
        emitResult();
        return;
    }
    storeResponseCode(responseCode);
    // Later steps use the URL where the request ended, which a redirect may have changed. User
    // info is dropped here, and the given credentials are put back wherever the URL is used again.
    const QUrl url = withClosingSlash(withoutUserInfo(job->url()));
    if (!groupdavTypes.isEmpty()) {
        askGroupdavType(url);
        return;
    }
    finishMade(url, answer.refusedProperties, answer.condition);
}

// Asks with depth 0 for the resource type of the new folder alone, so that onTypeAsked() can leave
// out a type the server has already set.
void DavCollectionCreateJobPrivate::askGroupdavType(const QUrl &url)
{
    // Some servers (SOGo) type a new folder by where it lies and refuse to have the type set.
    Sluice::DavJob *job = RequestFactory::propFind(Sluice::withCredentialsFrom(url, givenUrl.url()),
        propfindDocument({{Dav::ns(), Dav::resourcetype()}}).toString(1), QStringLiteral("0"));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    onResultOf(job, [this, job] { onTypeAsked(job); });
}

// Compares the type the server gave the folder with the wanted one and patches what is missing. A
// failed or unreadable answer is no error here: typedAs stays empty and the resource types are
// sent as if the server had set none.
void DavCollectionCreateJobPrivate::onTypeAsked(Sluice::DavJob *job)
{
    const QUrl url = withClosingSlash(withoutUserInfo(job->url()));
    const int responseCode = responseCodeOf(job);
    const DavCollection::ContentTypes wanted = madeContentTypes();
    if (!requestFailed(job, responseCode)) {
        QVector<MultistatusResponse> responses;
        if (MultistatusReader::readAll(job->responseData(), &responses) && !responses.isEmpty()) {
            if (const MultistatusPropstat *propstat = responses.first().successfulPropstat()) {
                typedAs = dialectForProtocol(GroupDav)->contentTypesOf(propstat->element);
            }
        }
    }
    // The type counts as settled only when it covers everything wanted: with events and to-dos
    // wanted, a folder typed for events alone still gets the types sent. The other properties in
    // the blueprint are passed on either way.
    const QDomDocument update = groupdavPropertyUpdate(
        blueprint(), (typedAs & wanted) == wanted ? QStringList() : groupdavTypes);
    // A null document means that there is nothing to set, so the job finishes without a PROPPATCH
    // and with no property refused.
    if (update.isNull()) {
        finishMade(url, {}, QString());
        return;
    }
    Sluice::DavJob *patch = RequestFactory::propPatch(
        Sluice::withCredentialsFrom(url, givenUrl.url()), update.toString(1));
    patch->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    onResultOf(patch, [this, patch, update] { onPatched(patch, update); });
}

// Sorts out what the PROPPATCH achieved. The sent document is passed along because an answer that
// fails as a whole need not name the properties, and they must then be read from the request.
void DavCollectionCreateJobPrivate::onPatched(Sluice::DavJob *job, const QDomDocument &sent)
{
    const QUrl url = withClosingSlash(withoutUserInfo(job->url()));
    const int responseCode = responseCodeOf(job);
    const CreationAnswer answer = readCreationAnswer(job->responseData());
    if (responseCode == 0 || responseCode >= 300 || answer.responseStatus != 0) {
        // The collection stands, but the server set none of what the PROPPATCH held.
        QStringList refused;
        // Goes down from the root through its first instruction to the prop element, whose
        // children are the properties that were sent.
        const QDomElement prop = sent.documentElement().firstChildElement().firstChildElement();
        for (QDomElement property = prop.firstChildElement(); !property.isNull();
             property = property.nextSiblingElement()) {
            refused.append(shownElementName(property.namespaceURI(), property.localName()));
        }
        // Without a status for the PROPPATCH the latest code is stored again, so that a 0 does not
        // replace the status of an earlier answer.
        storeResponseCode(responseCode ? responseCode : latestResponseCode);
        finishMade(url, refused, answer.condition);
        return;
    }
    finishMade(url, answer.refusedProperties, answer.condition);
}

// Describes the collection as it now stands and ends the job. The refused names are compared as
// plain strings, so the names written here must match the form in which the answers and
// onPatched() spell them.
void DavCollectionCreateJobPrivate::finishMade(
    const QUrl &url, const QStringList &refused, const QString &named)
{
    refusedProperties = refused;
    namedCondition = named;
    const QString displayNameProperty = QStringLiteral("DAV:displayname");
    const QString colorProperty = QStringLiteral("{http://apple.com/ns/ical/}calendar-color");
    const DavCollection::ContentTypes wanted = madeContentTypes();
    // A GroupDAV server that typed the folder itself tells what it holds.
    const bool typedByServer = (typedAs & wanted) == wanted;
    DavCollection::ContentTypes types = typedByServer ? typedAs : wanted;
    // When the server refused the restriction to certain components, the calendar is described as
    // taking any kind, not just those asked for.
    if (refused.contains(QStringLiteral("CALDAV:supported-calendar-component-set"))) {
        types = anyCalendarKind();
    }
    madeCollection
        = DavCollection(DavUrl(Sluice::withCredentialsFrom(url, givenUrl.url()), madeProtocol()),
            refused.contains(displayNameProperty) ? QString() : displayName, types);
    if (color.isValid() && kind == DavCollectionCreateJob::Calendar
        && !refused.contains(colorProperty)) {
        madeCollection.setColor(color);
    }
    // A collection with refused properties is reported as an error, yet madeCollection is already
    // filled. Thirteen refused properties show ten names and "3 more"; exactly ten show ten names
    // and no addition.
    if (!refused.isEmpty()) {
        QStringList shown = refused.mid(0, shownPropertyLimit);
        if (refused.size() > shownPropertyLimit) {
            shown.append(parlanced("libossel", "%1 more")
                             .subs(refused.size() - shownPropertyLimit)
                             .toString());
        }
        setError(CollectionCreatePartly);
        storeInternalErrorText(shown.join(QStringLiteral(", ")));
        applyErrorText();
    }
    emitResult();
}

DavCollectionCreateJob::DavCollectionCreateJob(const DavUrl &url, Kind kind, QObject *parent)
    : DavJobBase(new DavCollectionCreateJobPrivate, parent)
{
    Q_D(DavCollectionCreateJob);
    d->givenUrl = url;
    d->kind = kind;
}

DavCollectionCreateJob::~DavCollectionCreateJob() = default;

void DavCollectionCreateJob::setDisplayName(const QString &name)
{
    Q_D(DavCollectionCreateJob);
    d->displayName = name;
}

void DavCollectionCreateJob::setDescription(const QString &description)
{
    Q_D(DavCollectionCreateJob);
    d->description = description;
}

void DavCollectionCreateJob::setColor(const QColor &color)
{
    Q_D(DavCollectionCreateJob);
    d->color = color;
}

void DavCollectionCreateJob::setComponents(DavCollection::ContentTypes components)
{
    Q_D(DavCollectionCreateJob);
    d->components = components;
}

DavUrl DavCollectionCreateJob::davUrl() const
{
    Q_D(const DavCollectionCreateJob);
    return d->givenUrl;
}

DavCollectionCreateJob::Kind DavCollectionCreateJob::kind() const
{
    Q_D(const DavCollectionCreateJob);
    return d->kind;
}

DavCollection DavCollectionCreateJob::collection() const
{
    Q_D(const DavCollectionCreateJob);
    return d->madeCollection;
}

QStringList DavCollectionCreateJob::failedProperties() const
{
    Q_D(const DavCollectionCreateJob);
    return d->refusedProperties;
}

QString DavCollectionCreateJob::condition() const
{
    Q_D(const DavCollectionCreateJob);
    return d->namedCondition;
}

// Checks the request before sending it; the first test that fails decides the message. Problems
// with the URL or the texts end as CollectionCreateFailed, while things the dialect cannot make
// keep the preset CollectionCreateUnsupported.
void DavCollectionCreateJob::doStart()
{
    Q_D(DavCollectionCreateJob);
    const bool addressBook = d->kind == AddressBook;
    QString unsupported;
    ErrorNumber unsent = CollectionCreateUnsupported;
    const DavCollection::ContentTypes calendarKinds = DavCollection::VEvent | DavCollection::VTodo
        | DavCollection::VJournal | DavCollection::VFreeBusy;
    // Comes first because the GroupDAV branch below uses the dialect pointer without testing it
    // again.
    if (!dialectForProtocol(d->givenUrl.protocol()) || !isRequestable(d->givenUrl.url())) {
        unsent = CollectionCreateFailed;
        unsupported = parlanced("libossel", "The URL cannot be requested").toString();
    } else if (addressBook && (d->color.isValid() || d->components)) {
        unsupported
            = parlanced("libossel", "an address book has no colour or component kinds").toString();
    } else if (d->components & ~calendarKinds) {
        unsupported = parlanced(
            "libossel", "a calendar takes events, to-dos, journals and free-busy information only")
                          .toString();
    } else if (!(unsupported = d->unsendableReason()).isEmpty()) {
        unsent = CollectionCreateFailed;
    } else if (d->givenUrl.protocol() == GroupDav) {
        const auto *groupdav = static_cast<const GroupdavProtocol *>(dialectForProtocol(GroupDav));
        // An empty list means that GroupDAV has no type for the kinds wanted, as with journals.
        // Asking before anything is sent avoids leaving an untyped folder on the server.
        d->groupdavTypes = groupdav->resourceTypesFor(d->madeContentTypes());
        if (d->groupdavTypes.isEmpty()) {
            unsupported = parlanced(
                "libossel", "GroupDAV has collections of events, to-dos and contacts only")
                              .toString();
        }
    }
    // A job that sends nothing still finishes from the event loop, so that a caller connecting
    // to its result after start() hears it.
    if (!unsupported.isEmpty()) {
        // Passing the job as the context object makes Qt drop the queued call if the job is
        // destroyed first, so the captured private object is not used after that.
        QMetaObject::invokeMethod(
            this, [d, unsent, unsupported] { d->finishUnsent(unsent, unsupported); },
            Qt::QueuedConnection);
        return;
    }

    const CollectionBlueprint blueprint = d->blueprint();
    Sluice::DavJob *job = nullptr;
    if (d->givenUrl.protocol() == GroupDav) {
        // The GroupDAV MKCOL goes out without a body; names and types follow in the PROPPATCH once
        // the folder exists.
        job = RequestFactory::mkcol(d->givenUrl.url(), QString());
    } else if (addressBook) {
        job = RequestFactory::mkcol(
            d->givenUrl.url(), addressBookMkcolDocument(blueprint).toString(1));
    } else {
        // With nothing to set the document is null, and MKCALENDAR is sent with an empty body.
        const QDomDocument document = mkcalendarDocument(blueprint);
        job = RequestFactory::mkcalendar(
            d->givenUrl.url(), document.isNull() ? QString() : document.toString(1));
    }
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->onCreated(job); });
}

} // namespace Ossel
