#ifndef OSSEL_TESTS_INTEROP_INTEROPSUPPORT_H
#define OSSEL_TESTS_INTEROP_INTEROPSUPPORT_H

#include "davjobbase.h"
#include "errand.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QEventLoop>
#include <QString>
#include <QTest>
#include <QTimer>
#include <QUrl>

#include <memory>

// Runs a helper that checks with QVERIFY and QCOMPARE, and ends the case when it failed.
#define CHECKED(call)                                                                              \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed()) {                                                          \
            return;                                                                                \
        }                                                                                          \
    } while (false)

namespace Interop {

/** Longest a single job may take against a real server before the case fails. */
constexpr int jobTimeoutMs = 60 * 1000;

/**
 * Starts the job and waits for its result; nullptr when none came in time (the job is then
 * left to delete itself later).
 */
template<typename Job>
std::unique_ptr<Job> finished(Job *job)
{
    std::unique_ptr<Job> owned(job);
    job->setAutoDelete(false);
    bool done = false;
    QEventLoop loop;
    QObject::connect(job, &Errand::result, &loop, [&done, &loop] {
        done = true;
        loop.quit();
    });
    QTimer::singleShot(jobTimeoutMs, &loop, &QEventLoop::quit);
    job->start();
    if (!done) {
        loop.exec();
    }
    if (!done) {
        owned.release()->deleteLater();
    }
    return owned;
}

/** "error N (text), HTTP status M" of a finished job, for failure messages. */
QString outcomeOf(const Ossel::DavJobBase &job);

/**
 * One plain HTTP request with an XML body (the library has no job for MKCALENDAR and
 * MKCOL); gives the HTTP status, 0 when no answer came.
 */
int plainDavRequest(const QByteArray &method, const QUrl &url, const QByteArray &body,
    const QString &user, const QString &password);

/** The body of a MKCALENDAR for events and to-dos (RFC 4791 §5.3.1). */
QByteArray mkcalendarBody(const QString &displayName);
/** The body of an extended MKCOL for an address book (RFC 5689, RFC 6352 §6.3.1). */
QByteArray mkaddressbookBody(const QString &displayName);

/** Lines joined with CR LF, the line end iCalendar and vCard prescribe, one after the last. */
QByteArray crlfLines(const QByteArrayList &lines);
/**
 * A content line folded as RFC 5545 §3.1 asks: at most 75 octets a line, continuation lines
 * starting with a blank, never inside a UTF-8 sequence.
 */
QByteArray folded(const QByteArray &line);

QByteArray eventPayload(const QString &uid, const QString &summary, const QString &day,
    const QByteArrayList &extra = {});
QByteArray todoPayload(const QString &uid, const QString &summary);
QByteArray cardPayload(const QString &uid, const QString &name, const QByteArrayList &extra = {});

/**
 * The content lines of an iCalendar or vCard text, unfolded (RFC 5545 §3.1), with the line
 * ends dropped; empty lines left out.
 */
QByteArrayList contentLines(const QByteArray &data);
/**
 * The content lines of expected that are missing from actual, for a server that re-serialises:
 * what was put must all be there, in any order and folding; empty trailing components of a
 * structured value do not count.
 */
QByteArrayList missingContentLines(const QByteArray &expected, const QByteArray &actual);
/** Whether every line end of data is CR LF (RFC 5545 §3.1, RFC 6350 §3.2). */
bool hasOnlyCrLfLineEnds(const QByteArray &data);
/**
 * data with every CR LF read as LF: the line ends an XML parser delivers for a payload a
 * server wrote into its XML without escaping the CR (XML 1.0 §2.11).
 */
QByteArray withXmlLineEnds(QByteArray data);

} // namespace Interop

#endif
