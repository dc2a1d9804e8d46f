#ifndef OSSEL_TOOL_RETRYWAIT_H
#define OSSEL_TOOL_RETRYWAIT_H

#include <QDateTime>
#include <QString>

/**
 * The waits a server's Retry-After asks for, booked against the total the command may wait
 * (--max-wait). Overlapping waits, as several requests in flight answered at once, count once.
 */
class RetryWaits
{
public:
    /** The default total wait: five minutes. */
    static constexpr qint64 defaultMaxWaitMs = 5 * 60 * 1000;
    /** At most one week may be given. */
    static constexpr qint64 longestMaxWaitMs = 7 * 24 * 3600 * qint64(1000);

    /**
     * Reads "300", "90s", "5m", "2h" or "1h30m" into milliseconds; false for anything else or
     * more than longestMaxWaitMs.
     */
    static bool parseDuration(const QString &text, qint64 *ms);
    /** The time as the messages name it: local date and time with the zone. */
    static QString timeText(const QDateTime &when);

    void setMaxWaitMs(qint64 ms) { maxWaitMs = ms; }
    void setCommand(const QString &name) { command = name; }
    void setVerbose(bool on) { verbose = on; }

    /**
     * Books a wait until @p when (at least a second, so that a server asking for none is not
     * asked again at once) and tells it on a terminal, or with -v; returns how long to wait
     * in milliseconds, or -1 when that goes past the total, remembered in refusedUntil().
     */
    qint64 book(const QDateTime &when, int status);
    /** Books a wait as book() does and waits it out, the event loop running; false past the total.
     */
    bool wait(const QDateTime &when, int status);

    /** The time the server named for a wait that was refused; invalid when none was. */
    QDateTime refusedUntil() const { return refused; }
    /** The sentence a failure on an answer asking to wait until @p when ends with. */
    QString refusalText(const QDateTime &when) const;

private:
    qint64 maxWaitMs = defaultMaxWaitMs;
    qint64 spentMs = 0;
    QDateTime waitedUntil;
    QDateTime refused;
    QString command;
    bool verbose = false;
};

#endif
