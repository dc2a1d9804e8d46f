#include "cannedreply.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <cstring>
#include <memory>

namespace Sluice {

namespace {

std::unique_ptr<CannedResponder> installedResponder;

// The error QtNetwork gives an HTTP answer with this status.
QNetworkReply::NetworkError errorForStatus(int status)
{
    switch (status) {
    case 401:
        return QNetworkReply::AuthenticationRequiredError;
    case 403:
        return QNetworkReply::ContentAccessDenied;
    case 404:
        return QNetworkReply::ContentNotFoundError;
    case 405:
        return QNetworkReply::ContentOperationNotPermittedError;
    case 407:
        return QNetworkReply::ProxyAuthenticationRequiredError;
    case 409:
        return QNetworkReply::ContentConflictError;
    case 410:
        return QNetworkReply::ContentGoneError;
    case 418:
        return QNetworkReply::ProtocolInvalidOperationError;
    case 500:
        return QNetworkReply::InternalServerError;
    case 501:
        return QNetworkReply::OperationNotImplementedError;
    case 503:
        return QNetworkReply::ServiceUnavailableError;
    default:
        if (status >= 400 && status < 500) {
            return QNetworkReply::UnknownContentError;
        }
        if (status >= 500 && status < 600) {
            return QNetworkReply::UnknownServerError;
        }
        return QNetworkReply::NoError;
    }
}

class CannedReply : public QNetworkReply
{
public:
    CannedReply(const QNetworkRequest &request, const QByteArray &method, CannedAnswer answer)
        : answer(std::move(answer))
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::CustomOperation);
        setAttribute(QNetworkRequest::CustomVerbAttribute, method);
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        QTimer::singleShot(0, this, [this] { deliver(); });
    }

    void abort() override
    {
        if (isFinished()) {
            return;
        }
        setError(OperationCanceledError, QStringLiteral("canceled"));
        setFinished(true);
        Q_EMIT finished();
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override
    {
        return unread.size() - offset + QNetworkReply::bytesAvailable();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = qMin<qint64>(maxSize, unread.size() - offset);
        if (count <= 0) {
            return isFinished() ? -1 : 0;
        }
        std::memcpy(data, unread.constData() + offset, size_t(count));
        offset += int(count);
        return count;
    }

private:
    void deliver()
    {
        if (isFinished()) {
            return;
        }
        const QPointer<CannedReply> alive(this);
        if (answer.status <= 0 || answer.status > 999) {
            setError(RemoteHostClosedError, QStringLiteral("closed"));
            setFinished(true);
            Q_EMIT finished();
            return;
        }
        setAttribute(QNetworkRequest::HttpStatusCodeAttribute, answer.status);
        HeaderList joined;
        for (const auto &header : qAsConst(answer.headers)) {
            auto it = std::find_if(joined.begin(), joined.end(), [&header](const auto &known) {
                return known.first.compare(header.first, Qt::CaseInsensitive) == 0;
            });
            if (it == joined.end()) {
                joined.append(header);
            } else {
                const bool cookie = header.first.compare("set-cookie", Qt::CaseInsensitive) == 0;
                it->second += (cookie ? "\n" : ", ") + header.second;
            }
        }
        for (const auto &header : qAsConst(joined)) {
            setRawHeader(header.first, header.second);
        }
        const NetworkError error = errorForStatus(answer.status);
        if (error != NoError) {
            setError(error, QStringLiteral("status %1").arg(answer.status));
        }
        Q_EMIT metaDataChanged();
        if (!alive || isFinished()) {
            return;
        }
        unread = answer.body;
        if (!unread.isEmpty()) {
            Q_EMIT readyRead();
            if (!alive || isFinished()) {
                return;
            }
        }
        setFinished(true);
        Q_EMIT finished();
    }

    CannedAnswer answer;
    QByteArray unread;
    int offset = 0;
};

} // namespace

void setCannedResponder(CannedResponder responder)
{
    installedResponder
        = responder ? std::make_unique<CannedResponder>(std::move(responder)) : nullptr;
}

const CannedResponder *cannedResponder()
{
    return installedResponder.get();
}

QNetworkReply *cannedReplyFor(const CannedResponder &responder, const QNetworkRequest &request,
    const QByteArray &method, const QByteArray &body)
{
    CannedRequest asked {method, request.url(), {}, body};
    const QList<QByteArray> names = request.rawHeaderList();
    for (const QByteArray &name : names) {
        asked.headers.append(qMakePair(name, request.rawHeader(name)));
    }
    return new CannedReply(request, method, responder(asked));
}

} // namespace Sluice
