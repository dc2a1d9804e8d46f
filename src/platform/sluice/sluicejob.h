#ifndef OSSEL_SLUICE_SLUICEJOB_H
#define OSSEL_SLUICE_SLUICEJOB_H

#include "errand.h"

#include <QMap>
#include <QString>

namespace Sluice {

class JobPrivate;

/**
 * A transport job with request and response metadata.
 *
 * Request metadata (addMetaData): "customHTTPHeader" (header lines joined by "\r\n"),
 * "UserAgent", "cookies" ("none": no cookie is sent or stored), "no-auth-prompt",
 * "PropagateHttpHeader" ("true": fills "HTTP-Headers"), "LoginUpFront" ("true": the login of
 * the URL goes as Basic with the first attempt also to an origin that asked for Digest
 * before, which otherwise gets it only after a challenge).
 * Response metadata (queryMetaData): "responsecode", "HTTP-Headers", "content-type",
 * "login-sent" (the scheme of the login the answered attempt carried, "basic" or "digest";
 * unset when it carried none).
 */
class OSSEL_EXPORT Job : public Errand
{
    Q_OBJECT
public:
    ~Job() override;

    void addMetaData(const QString &key, const QString &value);
    void addMetaData(const QMap<QString, QString> &values);
    /** The request metadata given so far. */
    QMap<QString, QString> outgoingMetaData() const;

    /** A value of the response metadata; empty when unset. */
    QString queryMetaData(const QString &key) const;
    QMap<QString, QString> metaData() const;

    /** The error worded by buildErrorString(). */
    QString errorString() const override;

protected:
    explicit Job(JobPrivate *dd, QObject *parent = nullptr);
    void setMetaData(const QString &key, const QString &value);

    std::unique_ptr<JobPrivate> const d_ptr;

private:
    Q_DECLARE_PRIVATE(Job)
};

} // namespace Sluice

#endif
