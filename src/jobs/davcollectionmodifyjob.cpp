/*
 * Changes and removes properties of a collection with a single PROPPATCH. setProperty() and
 * removeProperty() check their input at once and collect ready-made elements, or keep the reason
 * for a refusal. doStart() copies the elements into the request, or finishes without sending when
 * a property was refused or none was given. onPatchFinished() reads from the answer whether the
 * server accepted the change.
 */
#include "davcollectionmodifyjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davnames.h"
#include "davresponses.h"
#include "davxmlhelpers.h"
#include "multistatus.h"
#include "parlance.h"
#include "requestdocument.h"
#include "requestfactory.h"
#include "xmlcheck.h"

#include <QDomDocument>
#include <QDomNodeList>
#include <QVector>

namespace Ossel {

namespace {

// Appends one set or remove instruction with a single prop element that holds the given
// properties. An empty list adds nothing, so the request carries no instruction without content.
void appendInstruction(
    QDomElement root, const QString &instruction, const QVector<QDomElement> &properties)
{
    if (properties.isEmpty()) {
        return;
    }
    QDomElement prop
        = appendElement(appendElement(root, Dav::ns(), instruction), Dav::ns(), Dav::prop());
    QDomDocument document = root.ownerDocument();
    for (const QDomElement &property : properties) {
        // The elements belong to propertyFactory's document, so a deep copy is imported into the
        // request; the originals stay in their lists.
        prop.appendChild(document.importNode(property, true));
    }
}

} // namespace

class DavCollectionModifyJobPrivate : public DavJobBasePrivate
{
public:
    QDomElement createProperty(const QString &name, const QString &ns);
    void refuse(const QString &reason);
    void finishUnsent(ErrorNumber errorNumber, const QString &reason);
    void onPatchFinished(Sluice::DavJob *job);

    DavUrl targetCollection;
    // Creates and owns the elements while they are collected, as the request document exists only
    // once the job starts.
    QDomDocument propertyFactory;
    QVector<QDomElement> propertiesToSet;
    QVector<QDomElement> propertiesToRemove;
    // Why the request cannot be written: the first property refused, worded for people.
    QString invalidProperty;
};

// Makes an empty element for a property, or records a refusal and returns a null element, which
// callers must test for. The name is checked first, so the message about the namespace can quote
// it.
QDomElement DavCollectionModifyJobPrivate::createProperty(const QString &name, const QString &ns)
{
    if (!isNcName(name)) {
        refuse(parlanced("libossel", "A property name is not a valid XML name").toString());
        return QDomElement();
    }
    if (!isUsableNamespace(ns)) {
        refuse(parlanced("libossel", "The namespace of property %1 cannot be used in XML")
                   .subs(name)
                   .toString());
        return QDomElement();
    }
    return ns.isEmpty() ? propertyFactory.createElement(name)
                        : propertyFactory.createElementNS(ns, name);
}

// Keeps the first reason only; later refusals do not replace it. One refused property stops the
// whole request, so the valid ones are not sent alone.
void DavCollectionModifyJobPrivate::refuse(const QString &reason)
{
    if (invalidProperty.isEmpty()) {
        invalidProperty = reason;
    }
}

void DavCollectionModifyJobPrivate::finishUnsent(ErrorNumber errorNumber, const QString &reason)
{
    setError(errorNumber);
    // No I/O job ran: the reason stands as the internal text, already worded.
    storeInternalErrorText(reason);
    applyErrorText();
    emitResult();
}

void DavCollectionModifyJobPrivate::onPatchFinished(Sluice::DavJob *job)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        recordFailure(CollectionModifyFailed, responseCode, job->errorText(), job->error());
        emitResult();
        return;
    }

    QVector<MultistatusResponse> responses;
    MultistatusReader::readAll(job->responseData(), &responses, MultistatusReader::Flat);
    // With an empty list value(0) gives a default response, so there is no access out of range.
    const MultistatusResponse response = responses.value(0);
    for (const MultistatusPropstat &propstat : qAsConst(response.propstats)) {
        // A PROPPATCH takes effect as a whole or not at all (RFC 4918 §9.2), so the first propstat
        // with another status settles the result. If one property gets 403 and the rest 424,
        // nothing was changed.
        if (propstat.status != 200) {
            // The server did answer: without its status the refusal would read as "no answer
            // came", which a caller may retry.
            storeResponseCode(responseCode);
            setError(CollectionModifyRejected);
            if (response.hasDescription) {
                storeInternalErrorText(response.description);
            }
            applyErrorText();
            break;
        }
    }
    emitResult();
}

DavCollectionModifyJob::DavCollectionModifyJob(const DavUrl &url, QObject *parent)
    : DavJobBase(new DavCollectionModifyJobPrivate, parent)
{
    Q_D(DavCollectionModifyJob);
    d->targetCollection = url;
}

DavCollectionModifyJob::~DavCollectionModifyJob() = default;

void DavCollectionModifyJob::setProperty(
    const QString &name, const QString &value, const QString &ns)
{
    Q_D(DavCollectionModifyJob);
    QDomElement property = d->createProperty(name, ns);
    if (property.isNull()) {
        return;
    }
    if (!isXmlText(value)) {
        d->refuse(
            parlanced("libossel", "The value of property %1 holds a character XML cannot carry")
                .subs(name)
                .toString());
        return;
    }
    // The value goes in as a text node, so a less-than sign or an ampersand in it is escaped on
    // writing and cannot become markup.
    property.appendChild(d->propertyFactory.createTextNode(value));
    d->propertiesToSet.append(property);
}

void DavCollectionModifyJob::removeProperty(const QString &name, const QString &ns)
{
    Q_D(DavCollectionModifyJob);
    const QDomElement property = d->createProperty(name, ns);
    if (!property.isNull()) {
        d->propertiesToRemove.append(property);
    }
}

void DavCollectionModifyJob::doStart()
{
    Q_D(DavCollectionModifyJob);
    // A job that sends nothing still finishes from the event loop, so that a caller connecting
    // to its result after start() hears it.
    if (!d->invalidProperty.isEmpty()) {
        const QString reason = d->invalidProperty;
        QMetaObject::invokeMethod(
            this, [d, reason] { d->finishUnsent(CollectionModifyFailed, reason); },
            Qt::QueuedConnection);
        return;
    }
    if (d->propertiesToSet.isEmpty() && d->propertiesToRemove.isEmpty()) {
        QMetaObject::invokeMethod(
            this, [d] { d->finishUnsent(CollectionModifyNothing, QString()); },
            Qt::QueuedConnection);
        return;
    }

    QDomDocument document;
    QDomElement root = appendRoot(document, Dav::ns(), Dav::propertyupdate());
    // Servers carry out the instructions in document order, so a property that is both set and
    // removed ends up removed, whichever call came first.
    appendInstruction(root, Dav::set(), d->propertiesToSet);
    appendInstruction(root, Dav::remove(), d->propertiesToRemove);

    Sluice::DavJob *job
        = RequestFactory::propPatch(d->targetCollection.url(), document.toString(1));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->onPatchFinished(job); });
}

} // namespace Ossel
