/*
 * Each function asks Sluice for one kind of DAV job, puts the shared metadata on it through
 * addFixedMetaData() and hands it back without waiting for an answer. PROPFIND and REPORT jobs
 * also keep their depth as a property, so that code holding nothing but the job can still read
 * which depth was asked for.
 */
#include "requestfactory.h"

#include "davjob.h"
#include "sluice.h"

#include <QVariant>

namespace Ossel {
namespace RequestFactory {

namespace {

void addFixedMetaData(Sluice::DavJob *job)
{
    job->addMetaData(QStringLiteral("cookies"), QStringLiteral("none"));
    job->addMetaData(QStringLiteral("no-auth-prompt"), QStringLiteral("true"));
}

} // namespace

Sluice::DavJob *propFind(const QUrl &url, const QString &document, const QString &depth)
{
    Sluice::DavJob *job = Sluice::davPropFind(url, document, depth, Sluice::HideProgressInfo);
    addFixedMetaData(job);
    job->setProperty("davDepth", QVariant(depth));
    return job;
}

Sluice::DavJob *report(const QUrl &url, const QString &document, const QString &depth)
{
    Sluice::DavJob *job = Sluice::davReport(url, document, depth, Sluice::HideProgressInfo);
    addFixedMetaData(job);
    job->setProperty("davDepth", QVariant(depth));
    return job;
}

Sluice::DavJob *propPatch(const QUrl &url, const QString &document)
{
    Sluice::DavJob *job = Sluice::davPropPatch(url, document, Sluice::HideProgressInfo);
    // Of the five requests only PROPPATCH states its content type here; the others leave that
    // header to the Sluice call that makes them.
    job->addMetaData(QStringLiteral("customHTTPHeader"), QStringLiteral("Content-Type: text/xml"));
    addFixedMetaData(job);
    return job;
}

Sluice::DavJob *mkcol(const QUrl &url, const QString &document)
{
    Sluice::DavJob *job = Sluice::davMkcol(url, document);
    addFixedMetaData(job);
    return job;
}

Sluice::DavJob *mkcalendar(const QUrl &url, const QString &document)
{
    Sluice::DavJob *job = Sluice::davMkcalendar(url, document);
    addFixedMetaData(job);
    return job;
}

} // namespace RequestFactory
} // namespace Ossel
