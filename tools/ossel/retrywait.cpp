/*
 * Decides whether the tool may wait as long as a server asks, and does the waiting. book() charges
 * a wait against the total and announces it; wait() calls it and then lets an event loop run until
 * the time has come. The total already spent and the latest time booked carry over from call to
 * call, so one object has to serve a whole command.
 */
#include "retrywait.h"

#include "output.h"

#include <QEventLoop>
#include <QRegularExpression>
#include <QTimer>

#include <unistd.h>

bool RetryWaits::parseDuration(const QString &text, qint64 *ms)
{
    static const QRegularExpression plain(QStringLiteral("^\\d{1,9}$"));
    static const QRegularExpression parts(
        QStringLiteral("^(?:(\\d{1,6})h)?(?:(\\d{1,9})m)?(?:(\\d{1,9})s)?$"));
    const QString trimmed = text.trimmed();
    qint64 seconds = 0;
    if (plain.match(trimmed).hasMatch()) {
        seconds = trimmed.toLongLong();
    } else {
        const QRegularExpressionMatch match = parts.match(trimmed);
        // Each part of the pattern is optional, so it matches an empty text too.
        if (trimmed.isEmpty() || !match.hasMatch()) {
            return false;
        }
        seconds = match.captured(1).toLongLong() * 3600 + match.captured(2).toLongLong() * 60
            + match.captured(3).toLongLong();
    }
    if (seconds * 1000 > longestMaxWaitMs) {
        return false;
    }
    *ms = seconds * 1000;
    return true;
}

QString RetryWaits::timeText(const QDateTime &when)
{
    return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss t"));
}

qint64 RetryWaits::book(const QDateTime &when, int status)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QDateTime end = std::max(when.toUTC(), now.addMSecs(1000));
    // Only time past the latest booked end is charged: with a wait of 10 s booked, an answer
    // arriving at once that asks for 15 s adds 5.
    const QDateTime from = waitedUntil.isValid() ? std::max(now, waitedUntil) : now;
    const qint64 more = std::max<qint64>(0, from.msecsTo(end));
    if (spentMs + more > maxWaitMs) {
        // Neither spentMs nor waitedUntil changes, so a shorter wait can still be booked.
        refused = when;
        return -1;
    }
    spentMs += more;
    if (!waitedUntil.isValid() || end > waitedUntil) {
        waitedUntil = end;
    }
    // Measured from now, as the caller waits the full time even where part was already charged.
    const qint64 ms = now.msecsTo(end);
    if (isatty(STDERR_FILENO) || verbose) {
        Output::err(
            QStringLiteral("%1ossel %2: the server answered %3 and asks to wait; trying "
                           "again in %4 s, at %5%6")
                .arg(isatty(STDERR_FILENO) ? QStringLiteral("\r\033[K") : QString(), command,
                    Output::statusWords(status))
                .arg((ms + 999) / 1000)
                .arg(timeText(end), isatty(STDERR_FILENO) ? QString() : QStringLiteral("\n")));
    }
    return ms;
}

bool RetryWaits::wait(const QDateTime &when, int status)
{
    const qint64 ms = book(when, status);
    if (ms < 0) {
        return false;
    }
    QEventLoop loop;
    QTimer::singleShot(int(ms), &loop, &QEventLoop::quit);
    loop.exec();
    if (isatty(STDERR_FILENO)) {
        Output::err(QStringLiteral("\r\033[K"));
    }
    return true;
}

QString RetryWaits::refusalText(const QDateTime &when) const
{
    return QStringLiteral("The server asks to be tried again at %1, which is past the waiting "
                          "--max-wait allows (%2 s in all); try again then.")
        .arg(timeText(when))
        .arg(maxWaitMs / 1000);
}
