#ifndef OSSEL_SLUICE_SIMPLEJOB_P_H
#define OSSEL_SLUICE_SIMPLEJOB_P_H

#include "bodydecoder.h"
#include "headercheck.h"
#include "simplejob.h"
#include "sluicejob_p.h"

#include <QNetworkReply>
#include <QPointer>
#include <QSet>
#include <QStringList>
#include <QTimer>

class QAuthenticator;

namespace Sluice {

class SimpleJobPrivate : public JobPrivate
{
public:
    SimpleJobPrivate(const QUrl &url, const QByteArray &method, const QByteArray &body,
        const HeaderList &defaultHeaders, bool statusIsError, bool acceptGzip, bool checkXmlEnd);
    ~SimpleJobPrivate() override;

    SimpleJob *q() const { return static_cast<SimpleJob *>(q_ptr); }

    void start();
    void send();
    void onReadyRead();
    void readPlainBody();
    void onFinished();
    void onAuthenticationRequired(QAuthenticator *authenticator);
    void touch();
    bool followRedirect(int status);
    void finishWithAnswer(int status);
    void fail(int code, const QString &text);
    void dropReply();
    QString shownUrl() const;

    static SimpleJobPrivate *fromReply(QNetworkReply *reply);

    const QUrl originalUrl;
    QUrl currentUrl;
    const QByteArray method;
    const QByteArray body;
    const HeaderList defaultHeaders;
    const bool statusIsError;
    const bool acceptGzip;
    const bool checkXmlEnd;
    TransportSettings settings = TransportSettings::defaults();
    bool redirectionEnabled = true;

    bool started = false;
    HeaderList headers;
    QString userName;
    QString password;
    bool credentialsApply = false;
    bool authenticationAnswered = false;
    bool resentOnFreshConnection = false;
    int redirectCount = 0;
    QSet<QUrl> visited;

    QPointer<QNetworkReply> reply;
    BodyDecoder decoder;
    bool decoding = false;
    qint64 wireBytes = 0;
    QByteArray received;
    QStringList sslErrors;
    QTimer inactivityTimer;
    QTimer deadlineTimer;
};

} // namespace Sluice

#endif
