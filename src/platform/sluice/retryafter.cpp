#include "retryafter.h"

#include <QStringList>

#include <algorithm>

namespace Sluice {

namespace {

int monthOf(const QString &name)
{
    static const char *const months[]
        = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int i = 0; i < 12; ++i) {
        if (name.compare(QLatin1String(months[i]), Qt::CaseInsensitive) == 0) {
            return i + 1;
        }
    }
    return 0;
}

bool allDigits(const QString &text)
{
    if (text.isEmpty()) {
        return false;
    }
    for (const QChar c : text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return false;
        }
    }
    return true;
}

// A number of exactly the given digits, else -1.
int numberOf(const QString &text, int minDigits, int maxDigits)
{
    if (text.size() < minDigits || text.size() > maxDigits || !allDigits(text)) {
        return -1;
    }
    return text.toInt();
}

QDateTime dateTimeOf(int year, int month, int day, const QString &clock)
{
    const QStringList parts = clock.split(QLatin1Char(':'));
    if (parts.size() != 3 || month == 0) {
        return QDateTime();
    }
    const int hour = numberOf(parts.at(0), 2, 2);
    const int minute = numberOf(parts.at(1), 2, 2);
    const int second = numberOf(parts.at(2), 2, 2);
    const QDate date(year, month, day);
    // RFC 9110 §5.6.7 allows a leap second; it counts as the last second of its minute.
    const QTime time(hour, minute, second == 60 ? 59 : second);
    if (year < 0 || day < 0 || hour < 0 || minute < 0 || second < 0 || !date.isValid()
        || !time.isValid()) {
        return QDateTime();
    }
    return QDateTime(date, time, Qt::UTC);
}

} // namespace

QDateTime httpDate(const QString &text)
{
    const QStringList words = text.simplified().split(QLatin1Char(' '));
    if (words.size() == 6 && words.at(0).endsWith(QLatin1Char(','))
        && words.at(5) == QLatin1String("GMT")) {
        // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
        return dateTimeOf(numberOf(words.at(3), 4, 4), monthOf(words.at(2)),
            numberOf(words.at(1), 2, 2), words.at(4));
    }
    if (words.size() == 4 && words.at(0).endsWith(QLatin1Char(','))
        && words.at(3) == QLatin1String("GMT")) {
        // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT". A two-digit year more than 50 years
        // ahead is read as the most recent past year of those digits.
        const QStringList date = words.at(1).split(QLatin1Char('-'));
        if (date.size() != 3) {
            return QDateTime();
        }
        const int twoDigits = numberOf(date.at(2), 2, 2);
        if (twoDigits < 0) {
            return QDateTime();
        }
        const int thisYear = QDate::currentDate().year();
        int year = thisYear - thisYear % 100 + twoDigits;
        if (year > thisYear + 50) {
            year -= 100;
        }
        return dateTimeOf(year, monthOf(date.at(1)), numberOf(date.at(0), 2, 2), words.at(2));
    }
    if (words.size() == 5) {
        // asctime: "Sun Nov  6 08:49:37 1994".
        return dateTimeOf(numberOf(words.at(4), 4, 4), monthOf(words.at(1)),
            numberOf(words.at(2), 1, 2), words.at(3));
    }
    return QDateTime();
}

QDateTime retryAfterTime(const QString &value, const QDateTime &received)
{
    const QString text = value.trimmed();
    const QDateTime latest = received.addSecs(maxRetryAfterSeconds);
    if (allDigits(text)) {
        // More digits than a day has seconds in them is past the limit however it reads.
        if (text.size() > 6) {
            return latest;
        }
        return received.addSecs(std::min<qint64>(text.toLongLong(), maxRetryAfterSeconds));
    }
    const QDateTime date = httpDate(text);
    if (!date.isValid()) {
        return QDateTime();
    }
    if (date < received) {
        return received;
    }
    return std::min(date, latest);
}

} // namespace Sluice
