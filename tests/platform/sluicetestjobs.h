#ifndef OSSEL_TESTS_SLUICETESTJOBS_H
#define OSSEL_TESTS_SLUICETESTJOBS_H

// Transport jobs by verb and a loop that runs one to its result, for the Sluice tests.

#include "davjob.h"
#include "deletejob.h"
#include "sluice.h"
#include "storedtransferjob.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <memory>

namespace SluiceTest {

inline const QString propfindBody
    = QStringLiteral("<propfind xmlns=\"DAV:\"><prop><getetag/></prop></propfind>");

struct Finished
{
    std::unique_ptr<Sluice::SimpleJob> job;
    int results = 0;
    // Time to the first result, or to the time-out.
    qint64 elapsedMs = 0;
};

// Each request kind by name, so data rows can name the verb they exercise.
inline Sluice::SimpleJob *makeJob(const QString &verb, const QUrl &url)
{
    if (verb == QLatin1String("PROPFIND")) {
        return Sluice::davPropFind(
            url, propfindBody, QStringLiteral("1"), Sluice::HideProgressInfo);
    }
    if (verb == QLatin1String("REPORT")) {
        return Sluice::davReport(url, propfindBody, QStringLiteral("0"), Sluice::HideProgressInfo);
    }
    if (verb == QLatin1String("PROPPATCH")) {
        return Sluice::davPropPatch(url, propfindBody, Sluice::HideProgressInfo);
    }
    if (verb == QLatin1String("MKCOL")) {
        return Sluice::davMkcol(url, QString());
    }
    if (verb == QLatin1String("MKCALENDAR")) {
        return Sluice::davMkcalendar(url, propfindBody);
    }
    if (verb == QLatin1String("GET")) {
        return Sluice::storedGet(url, Sluice::Reload, Sluice::HideProgressInfo);
    }
    if (verb == QLatin1String("PUT")) {
        return Sluice::storedPut(QByteArrayLiteral("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"), url, -1,
            Sluice::HideProgressInfo);
    }
    return Sluice::del(url, Sluice::HideProgressInfo);
}

// Runs a job to its result, counting results for a while after the first.
inline Finished run(Sluice::SimpleJob *job, int timeoutMs = 15000)
{
    Finished finished;
    finished.job.reset(job);
    job->setAutoDelete(false);
    QObject::connect(job, &Errand::result, job, [&finished] { ++finished.results; });
    QElapsedTimer timer;
    timer.start();
    while (finished.results == 0 && timer.elapsed() < timeoutMs) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    finished.elapsedMs = timer.elapsed();
    QTest::qWait(30);
    return finished;
}

} // namespace SluiceTest

#endif
