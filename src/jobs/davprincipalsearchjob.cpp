/*
 * Searches a server's principals in two steps. A PROPFIND on the start URL asks for the principal
 * collections, then one search report goes to each usable collection, all running side by side.
 * The answers share one record: a counter tells when the last has arrived, and a flag lets one
 * success outweigh failures. Bad input is noted when it is given but reported through the job's
 * result, so properties have to be requested before the collection answer is handled.
 */
#include "davprincipalsearchjob.h"

#include "caldavnames.h"
#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davresponses.h"
#include "davxmlhelpers.h"
#include "multistatus.h"
#include "origins.h"
#include "parlance.h"
#include "requestdocument.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "xmlcheck.h"

#include <QDomDocument>
#include <QDomNodeList>
#include <QPair>

namespace Ossel {

namespace {

// The properties of the first response of an answer, from its successful propstat; null when
// there are none.
QDomElement firstResponseProp(const QByteArray &body)
{
    QVector<MultistatusResponse> responses;
    MultistatusReader::readAll(body, &responses);
    // Points into the local list, so the properties are fetched and returned by value before the
    // list goes away.
    const MultistatusPropstat *propstat
        = responses.isEmpty() ? nullptr : responses.first().successfulPropstat();
    return propstat ? propstat->prop() : QDomElement();
}

} // namespace

// Holds the search input, the state shared by the parallel answers and the results gathered so
// far.
class DavPrincipalSearchJobPrivate : public DavJobBasePrivate
{
public:
    QString inputProblem() const;
    void failUnsent(const QString &reason);
    void onCollectionSetFetched(Sluice::DavJob *job);
    void buildPropertySearchReport(QDomDocument &document) const;
    void onPropertySearchFinished(Sluice::DavJob *job);
    void readSearchAnswer(Sluice::DavJob *job);

    DavUrl searchUrl;
    DavPrincipalSearchJob::FilterType filterType = DavPrincipalSearchJob::SearchByDisplayName;
    QString filterValue;
    // Reports sent and not yet answered; the job finishes when this returns to 0.
    int pendingSearches = 0;
    // Set by the first search that succeeds and not reset, so a later failure leaves the job's
    // error alone.
    bool searchSucceeded = false;
    // (namespace, local name)
    QVector<QPair<QString, QString>> requestedProperties;
    QVector<DavPrincipalSearchJob::Result> foundResults;
    // The first requested property that cannot be written, worded for people.
    QString invalidProperty;
};

// Returns an empty string when the input can be written as XML. Asked twice, before the first
// request and again before the reports, because fetchProperty() may be called in between.
QString DavPrincipalSearchJobPrivate::inputProblem() const
{
    if (!isXmlText(filterValue)) {
        return parlanced("libossel", "The search text holds a character XML cannot carry")
            .toString();
    }
    return invalidProperty;
}

// Ends the job over input that cannot be written into a report. The error number is set before
// applyErrorText(), which words the failure as it stands then. Callers return right after, as the
// job has finished.
void DavPrincipalSearchJobPrivate::failUnsent(const QString &reason)
{
    setError(RequestProblem);
    storeInternalErrorText(reason);
    applyErrorText();
    emitResult();
}

// Turns the collection hrefs into search URLs and sends a report to each.
void DavPrincipalSearchJobPrivate::onCollectionSetFetched(Sluice::DavJob *job)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
        emitResult();
        return;
    }

    const QDomElement prop = firstResponseProp(job->responseData());
    const QDomElement collectionSet
        = findFirstChild(prop, Dav::ns(), Dav::principalCollectionSet());
    const QDomNodeList hrefs = collectionSet.elementsByTagNameNS(Dav::ns(), Dav::href());

    const QUrl base = searchUrl.url();
    // Gathered in full before anything is sent, so that a refused URL or an input problem ends the
    // job with no report under way.
    QVector<QUrl> targets;
    for (int i = 0; i < hrefs.count(); ++i) {
        const QString href = hrefs.item(i).toElement().text();
        QUrl url = resolveHref(base, href);
        if (!href.startsWith(QLatin1Char('/'))) {
            url = Sluice::withCredentialsFrom(url, base);
        }
        // A collection that cannot be requested is passed over, and the others are still searched.
        if (!isRequestable(url)) {
            qCDebug(OSSEL_LOG) << "Skipping principal collection" << href;
            continue;
        }
        if (Sluice::leavesTls(base, url)) {
            // Named over TLS, the collection must not be searched in the clear.
            recordInsecureUrl(RequestProblem, 0, url);
            emitResult();
            return;
        }
        targets.append(url);
    }
    // Having nowhere to search is no error: the job finishes with empty results.
    if (targets.isEmpty()) {
        emitResult();
        return;
    }
    // Properties asked for after start() are checked only now.
    const QString problem = inputProblem();
    if (!problem.isEmpty()) {
        failUnsent(problem);
        return;
    }

    for (const QUrl &url : qAsConst(targets)) {
        QDomDocument report;
        buildPropertySearchReport(report);
        // RFC 3744 §9.4: the report is only defined for Depth 0; servers answer others with 400.
        Sluice::DavJob *search
            = RequestFactory::report(url, report.toString(1), QStringLiteral("0"));
        search->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
        onResultOf(search, [this, search] { onPropertySearchFinished(search); });
        // Counted down in onPropertySearchFinished(): with three collections this reaches 3, and
        // the third answer finishes the job.
        ++pendingSearches;
    }
}

// The first prop element names what is searched and match holds the text; the second prop,
// directly under the root, lists what to return.
void DavPrincipalSearchJobPrivate::buildPropertySearchReport(QDomDocument &document) const
{
    const QDomElement root = appendRoot(document, Dav::ns(), Dav::principalPropertySearch());
    const QDomElement propertySearch = appendElement(root, Dav::ns(), Dav::propertySearch());
    const QDomElement searched = appendElement(propertySearch, Dav::ns(), Dav::prop());
    switch (filterType) {
    case DavPrincipalSearchJob::SearchByDisplayName:
        appendElement(searched, Dav::ns(), Dav::displayname());
        break;
    case DavPrincipalSearchJob::SearchByUserAddress:
        appendElement(searched, Caldav::ns(), Caldav::calendarUserAddressSet());
        break;
    }
    // A text node has its markup characters escaped on writing; characters XML cannot hold at all
    // were refused by inputProblem().
    appendElement(propertySearch, Dav::ns(), Dav::match())
        .appendChild(document.createTextNode(filterValue));
    const QDomElement wanted = appendElement(root, Dav::ns(), Dav::prop());
    for (const auto &property : requestedProperties) {
        appendElement(wanted, property.first, property.second);
    }
}

// Failures are only recorded by readSearchAnswer(), whose early returns therefore cannot keep the
// last answer from finishing the job.
void DavPrincipalSearchJobPrivate::onPropertySearchFinished(Sluice::DavJob *job)
{
    --pendingSearches;
    readSearchAnswer(job);
    if (pendingSearches == 0) {
        emitResult();
    }
}

// For answers of 404, 207 and 500 in that order, the first sets an error, the second clears it and
// the third no longer changes it.
void DavPrincipalSearchJobPrivate::readSearchAnswer(Sluice::DavJob *job)
{
    if (job->error() != 0 && !searchSucceeded) {
        // The transport's own code and text, as it reported them; the code is kept as the job
        // error code too, so the failure reads as one without an answer.
        setError(job->error());
        setErrorText(job->errorText());
        storeJobErrorCode(job->error());
        return;
    }
    const int responseCode = responseCodeOf(job);
    if (!searchSucceeded) {
        if (responseCode >= 400 && responseCode <= 599) {
            // A 503 becomes ServerFailure, a 403 RequestProblem.
            recordFailure(responseCode >= 500 ? ServerFailure : RequestProblem, responseCode,
                job->errorText(), job->error());
            return;
        }
        // One principal collection that answers outweighs those that failed before it; the
        // text of their failure goes with their error code.
        setError(NoError);
        setErrorText(QString());
        searchSucceeded = true;
    }

    const QDomElement prop = firstResponseProp(job->responseData());
    if (prop.isNull()) {
        return;
    }
    // Within one answer, results follow the order of the fetchProperty() calls, not the server's;
    // a property requested twice is listed twice.
    for (const auto &property : qAsConst(requestedProperties)) {
        // Matches at any depth below prop, and each match becomes a result of its own.
        const QDomNodeList found = prop.elementsByTagNameNS(property.first, property.second);
        for (int i = 0; i < found.count(); ++i) {
            foundResults.append(
                {property.first, property.second, found.item(i).toElement().text()});
        }
    }
}

// Only stores the input; the filter text is checked in doStart().
DavPrincipalSearchJob::DavPrincipalSearchJob(
    const DavUrl &url, FilterType type, const QString &filter, QObject *parent)
    : DavJobBase(new DavPrincipalSearchJobPrivate, parent)
{
    Q_D(DavPrincipalSearchJob);
    d->searchUrl = url;
    d->filterType = type;
    d->filterValue = filter;
}

DavPrincipalSearchJob::~DavPrincipalSearchJob() = default;

// Does not report a bad name or namespace to the caller: the problem is kept, and even one makes
// the whole job fail, however many valid properties were added.
void DavPrincipalSearchJob::fetchProperty(const QString &name, const QString &ns)
{
    Q_D(DavPrincipalSearchJob);
    const QString namespaceUri = ns.isEmpty() ? Dav::ns() : ns;
    QString problem;
    // The name is checked first, since the namespace message quotes it.
    if (!isNcName(name)) {
        problem = parlanced("libossel", "A property name is not a valid XML name").toString();
    } else if (!isUsableNamespace(namespaceUri)) {
        problem = parlanced("libossel", "The namespace of property %1 cannot be used in XML")
                      .subs(name)
                      .toString();
    }
    if (problem.isEmpty()) {
        d->requestedProperties.append(qMakePair(namespaceUri, name));
    } else if (d->invalidProperty.isEmpty()) {
        // The first problem stays; later ones are dropped.
        d->invalidProperty = problem;
    }
}

void DavPrincipalSearchJob::doStart()
{
    Q_D(DavPrincipalSearchJob);
    const QString problem = d->inputProblem();
    // The queued call has this job as its context, so it is dropped if the job is deleted first
    // and never reaches a freed record.
    if (!problem.isEmpty()) {
        // Finished from the event loop, so that a caller connecting after start() hears it.
        QMetaObject::invokeMethod(
            this, [d, problem] { d->failUnsent(problem); }, Qt::QueuedConnection);
        return;
    }
    const QDomDocument document = propfindDocument({{Dav::ns(), Dav::principalCollectionSet()}});
    Sluice::DavJob *job
        = RequestFactory::propFind(d->searchUrl.url(), document.toString(1), QStringLiteral("1"));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    d->onResultOf(job, [d, job] { d->onCollectionSetFetched(job); });
}

// Before the job has finished, this holds just what the answers read so far have given.
QVector<DavPrincipalSearchJob::Result> DavPrincipalSearchJob::results() const
{
    Q_D(const DavPrincipalSearchJob);
    return d->foundResults;
}

DavUrl DavPrincipalSearchJob::davUrl() const
{
    Q_D(const DavPrincipalSearchJob);
    return d->searchUrl;
}

} // namespace Ossel
