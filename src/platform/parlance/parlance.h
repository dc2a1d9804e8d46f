#ifndef OSSEL_PARLANCE_H
#define OSSEL_PARLANCE_H

#include <QChar>
#include <QString>
#include <QStringList>

/**
 * A message looked up in a translation domain, with its placeholders filled one by one.
 *
 * parlanced("libossel", "Resource %1 not found (%2)").subs(url).subs(404).toString()
 * Each subs() fills the lowest-numbered placeholder that is left. All placeholders are filled in
 * one pass, so an argument that itself holds "%2" stays as it is.
 */
class ParlancedString
{
public:
    ParlancedString(const char *domain, const char *message);

    ParlancedString subs(
        const QString &value, int fieldWidth = 0, QChar fillChar = QLatin1Char(' ')) const;
    ParlancedString subs(
        int value, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' ')) const;

    /** The translated text with every argument given so far put in. */
    QString toString() const;

private:
    QString m_text;
    QStringList m_arguments;
};

/** Marks a message for extraction where it is looked up later, through a variable. */
#define PARLANCE_NOOP(message) message

/** Looks a message up in a gettext domain; the message is marked for extraction by this name. */
ParlancedString parlanced(const char *domain, const char *message);

#endif
