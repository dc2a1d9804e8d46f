#ifndef OSSEL_TESTS_DAVTESTUTIL_H
#define OSSEL_TESTS_DAVTESTUTIL_H

#include "errand.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDomDocument>
#include <QElapsedTimer>
#include <QStringList>
#include <QTest>

#include <memory>

namespace TestSupport {

/** A multistatus answer made of the given response elements. */
inline QByteArray multistatusOf(const QByteArrayList &responses)
{
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<d:multistatus xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\" xmlns:cs=\"http://calendarserver.org/ns/\" "
           "xmlns:ic=\"http://apple.com/ns/ical/\" xmlns:card=\"urn:ietf:params:xml:ns:carddav\" "
           "xmlns:g=\"http://groupdav.org/\">"
        + responses.join('\n') + "</d:multistatus>";
}

/** One response with a 200 propstat holding props, and optionally a 404 one holding missing. */
inline QByteArray responseOf(
    const QByteArray &href, const QByteArray &props, const QByteArray &missing = {})
{
    QByteArray response = "<d:response><d:href>" + href + "</d:href><d:propstat><d:prop>" + props
        + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat>";
    if (!missing.isEmpty()) {
        response += "<d:propstat><d:prop>" + missing
            + "</d:prop><d:status>HTTP/1.1 404 Not Found</d:status></d:propstat>";
    }
    return response + "</d:response>";
}

/** The elements below the first prop of a request document, as "namespace|localName". */
inline QStringList requestedProperties(const QByteArray &body)
{
    QDomDocument document;
    document.setContent(body, true);
    QStringList names;
    const QDomElement prop = document.documentElement().firstChildElement().toElement();
    for (QDomElement e = prop.firstChildElement(); !e.isNull(); e = e.nextSiblingElement()) {
        names.append(e.namespaceURI() + QLatin1Char('|') + e.localName());
    }
    return names;
}

/** Runs a job to its result; counts the results it emitted until shortly after. */
template<typename Job>
struct Outcome
{
    std::unique_ptr<Job> job;
    int results = 0;
};

template<typename Job>
Outcome<Job> runJob(Job *job, int timeoutMs = 15000)
{
    Outcome<Job> outcome;
    outcome.job.reset(job);
    job->setAutoDelete(false);
    int *results = &outcome.results;
    QObject::connect(job, &Errand::result, job, [results] { ++*results; });
    job->start();
    QElapsedTimer timer;
    timer.start();
    while (outcome.results == 0 && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QTest::qWait(50);
    return outcome;
}

/**
 * As runJob(), but connects to the result only once start() has returned, as a caller may: a
 * job must not finish inside start().
 */
template<typename Job>
Outcome<Job> runJobConnectingAfterStart(Job *job, int timeoutMs = 15000)
{
    Outcome<Job> outcome;
    outcome.job.reset(job);
    job->setAutoDelete(false);
    job->start();
    int *results = &outcome.results;
    QObject::connect(job, &Errand::result, job, [results] { ++*results; });
    QElapsedTimer timer;
    timer.start();
    while (outcome.results == 0 && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    QTest::qWait(50);
    return outcome;
}

} // namespace TestSupport

#endif
