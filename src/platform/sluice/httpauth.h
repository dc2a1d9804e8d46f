#ifndef OSSEL_SLUICE_HTTPAUTH_H
#define OSSEL_SLUICE_HTTPAUTH_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>

namespace Sluice {

/** One challenge of a WWW-Authenticate header: its scheme in lower case and its parameters. */
struct AuthChallenge
{
    QByteArray scheme;
    /** Parameter names in lower case; quoted values unescaped. */
    QMap<QByteArray, QByteArray> params;
};

/** The challenges of WWW-Authenticate values, in order; a value may hold several. */
QList<AuthChallenge> parseChallenges(const QList<QByteArray> &values);

/** The Authorization value of a Basic login. */
QByteArray basicAuthorization(const QString &user, const QString &password);

/**
 * The Authorization value answering the best Digest challenge among them (SHA-256 before MD5,
 * each also in its -sess form; qop "auth" or none) for the request method and target; empty
 * when none of them is a Digest challenge this can answer.
 */
QByteArray digestAuthorization(const QList<AuthChallenge> &challenges, const QString &user,
    const QString &password, const QByteArray &method, const QByteArray &target);

/** Whether token is a b64token of RFC 6750 §2.1, which an Authorization header can carry. */
bool isBearerToken(const QByteArray &token);

/**
 * The error and error_description of a Bearer challenge as "error: description", each cut to
 * a bound and with every character outside printable ASCII replaced; empty without either.
 */
QString bearerChallengeReason(const AuthChallenge &challenge);

} // namespace Sluice

#endif
