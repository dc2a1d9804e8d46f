/*
 * Looks up a message in its gettext catalogue and fills in its numbered placeholders. The
 * constructor translates at once, subs() collects formatted arguments in call order, and
 * toString() puts them into the text. Since subs() returns an extended copy, one ParlancedString
 * can serve as the template for several texts.
 */
#include "parlance.h"

#include <QByteArray>
#include <QMutex>
#include <QSet>

#include <libintl.h>

#include <map>

namespace {

// Binds each domain once to its catalogue folder. The folder can be moved with
// OSSEL_LOCALE_DIR, for running from a build tree; the application alone sets the locale.
void bindDomain(const char *domain)
{
    static QMutex mutex;
    static QSet<QByteArray> bound;
    // The set is shared by all threads. The lock is held through the binding, so no second caller
    // returns before the domain is bound.
    QMutexLocker locker(&mutex);
    if (bound.contains(domain)) {
        return;
    }
    bound.insert(domain);
    QByteArray dir = qgetenv("OSSEL_LOCALE_DIR");
    if (dir.isEmpty()) {
        dir = QByteArrayLiteral(OSSEL_LOCALE_DIR);
    }
    bindtextdomain(domain, dir.constData());
    bind_textdomain_codeset(domain, "UTF-8");
}

} // namespace

ParlancedString::ParlancedString(const char *domain, const char *message)
{
    bindDomain(domain);
    // An empty msgid would give the catalogue's header.
    m_text = (message && *message) ? QString::fromUtf8(dgettext(domain, message)) : QString();
}

ParlancedString ParlancedString::subs(const QString &value, int fieldWidth, QChar fillChar) const
{
    ParlancedString copy(*this);
    // Width and fill are applied here. toString() scans only m_text, so a "%2" inside a value
    // stays literal.
    copy.m_arguments.append(QStringLiteral("%1").arg(value, fieldWidth, fillChar));
    return copy;
}

ParlancedString ParlancedString::subs(int value, int fieldWidth, int base, QChar fillChar) const
{
    ParlancedString copy(*this);
    copy.m_arguments.append(QStringLiteral("%1").arg(value, fieldWidth, base, fillChar));
    return copy;
}

QString ParlancedString::toString() const
{
    if (m_arguments.isEmpty()) {
        return m_text;
    }
    // The n-th argument goes to the n-th lowest placeholder number present in the text.
    auto placeholderAt = [this](int i, int *length) {
        // Reads at most two digits: "%123" gives 12 with length 3, and the "3" stays text. No
        // digits give 0, which counts as no placeholder.
        int n = 0;
        int j = i + 1;
        while (j < m_text.size() && j - i <= 2 && m_text.at(j).isDigit()) {
            n = n * 10 + m_text.at(j).digitValue();
            ++j;
        }
        *length = j - i;
        return n;
    };
    // "%2 of %5" gives {2: 0, 5: 1}: gaps in the numbering don't matter, and a repeated number
    // gets the same argument each time.
    std::map<int, int> order;
    for (int i = 0; i < m_text.size(); ++i) {
        int length = 0;
        if (m_text.at(i) == QLatin1Char('%')) {
            const int n = placeholderAt(i, &length);
            if (n > 0) {
                order.emplace(n, 0);
            }
        }
    }
    int index = 0;
    for (auto &entry : order) {
        entry.second = index++;
    }
    QString out;
    out.reserve(m_text.size());
    for (int i = 0; i < m_text.size(); ++i) {
        int length = 0;
        const int n = m_text.at(i) == QLatin1Char('%') ? placeholderAt(i, &length) : 0;
        const int argument = n > 0 ? order[n] : -1;
        // A placeholder with no argument left for it stays in the text as written.
        if (argument >= 0 && argument < m_arguments.size()) {
            out += m_arguments.at(argument);
            i += length - 1;
        } else {
            out += m_text.at(i);
        }
    }
    return out;
}

ParlancedString parlanced(const char *domain, const char *message)
{
    return ParlancedString(domain, message);
}
