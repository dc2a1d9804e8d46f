#include "davresponses.h"

#include "davnames.h"
#include "parlance.h"
#include "serverurls.h"
#include "simplejob.h"
#include "sluicejob.h"

#include <QPointer>
#include <QVector>

#include <algorithm>

namespace Ossel {

int responseCodeOf(const Sluice::Job *job)
{
    return job->queryMetaData(QStringLiteral("responsecode")).toInt(nullptr, 10);
}

bool requestFailed(const Sluice::Job *job, int responseCode)
{
    return job->error() != 0 || (responseCode >= 400 && responseCode <= 599);
}

QString headerValueFromLines(const QString &headerLines, QLatin1String name)
{
    QString value;
    const QVector<QStringRef> lines = headerLines.splitRef(QLatin1Char('\n'));
    for (const QStringRef &line : lines) {
        if (line.startsWith(name, Qt::CaseInsensitive)) {
            const int blank = line.indexOf(QLatin1Char(' '));
            value = blank < 0 ? QString() : line.mid(blank + 1).toString();
        }
    }
    return value;
}

QString requestHeaderLine(QLatin1String nameAndColon, QString value)
{
    value.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return nameAndColon + value;
}

namespace {

// The path a request went to as the server saw it: the transport resolves dot segments and
// doubled slashes before sending, and a collection's href may come with or without its slash.
QString pathWithSlash(const QUrl &url)
{
    QString path = url.adjusted(QUrl::NormalizePathSegments).path(QUrl::FullyDecoded);
    if (!path.endsWith(QLatin1Char('/'))) {
        path.append(QLatin1Char('/'));
    }
    return path;
}

} // namespace

bool hrefNamesTarget(const QString &href, const QUrl &requestUrl)
{
    // An empty href names nothing, not the URL it would resolve to.
    return !href.trimmed().isEmpty() && CollectionHrefs(requestUrl, requestUrl).isCollection(href);
}

bool answersForTarget(const QVector<MultistatusResponse> &responses, const QUrl &requestUrl)
{
    return std::any_of(responses.begin(), responses.end(),
        [&](const MultistatusResponse &r) { return hrefNamesTarget(r.href, requestUrl); });
}

int failedTargetStatus(const MultistatusResponse &response, const QUrl &requestUrl)
{
    if (response.successfulPropstat() || response.status < 400 || response.status > 599) {
        return 0;
    }
    return hrefNamesTarget(response.href, requestUrl) ? response.status : 0;
}

QString notMultistatusText()
{
    return parlanced("libossel", "The server did not answer with a WebDAV multistatus document.")
        .toString();
}

MultistatusFailure putMultistatusFailure(const QByteArray &body)
{
    QVector<MultistatusResponse> responses;
    MultistatusReader::readAll(body, &responses, MultistatusReader::Flat);
    for (const MultistatusResponse &response : qAsConst(responses)) {
        QVector<int> codes {response.status};
        for (const MultistatusPropstat &propstat : response.propstats) {
            codes.append(propstat.status);
        }
        for (const int code : qAsConst(codes)) {
            if (code < 400 || code > 599) {
                continue;
            }
            MultistatusFailure failure;
            failure.code = code;
            failure.description = response.description.trimmed();
            if (failure.description.isEmpty()) {
                failure.description = response.errorCondition;
            }
            return failure;
        }
    }
    return {};
}

std::shared_ptr<MultistatusReader> readAsItArrives(Sluice::SimpleJob *job, Errand *owner,
    MultistatusReader::Mode mode, const QString &payloadNamespace, const QString &payloadName,
    std::function<void()> begin, std::function<void(const MultistatusResponse &)> handle)
{
    auto reader = std::make_shared<MultistatusReader>(mode);
    const auto renew = [reader, mode, payloadNamespace, payloadName] {
        // The holder stays, so that the result handler finishes the last answer's reader.
        MultistatusReader fresh(mode);
        std::swap(*reader, fresh);
        reader->setPayloadElement(payloadNamespace, payloadName);
    };
    renew();
    // A caller may delete or kill its job while the request runs on.
    const QPointer<Errand> guard(owner);
    const auto gone = [guard] { return !guard || guard->isFinished(); };
    job->setBodyReceiver(
        [renew, begin, gone](int) {
            renew();
            if (!gone()) {
                begin();
            }
        },
        [reader, handle, gone](const QByteArray &block) {
            if (gone()) {
                return;
            }
            reader->addData(block);
            MultistatusResponse response;
            while (reader->next(&response)) {
                handle(response);
            }
        });
    return reader;
}

bool finishReading(
    MultistatusReader *reader, const std::function<void(const MultistatusResponse &)> &handle)
{
    reader->finish();
    MultistatusResponse response;
    while (reader->next(&response)) {
        handle(response);
    }
    return reader->state() == MultistatusReader::Finished;
}

CollectionHrefs::CollectionHrefs(const QUrl &requestUrl, const QUrl &collectionUrl)
    : base(withoutUserInfo(requestUrl))
    , requestPath(pathWithSlash(requestUrl))
    , collectionPath(pathWithSlash(collectionUrl))
{ }

bool CollectionHrefs::hasPath(const QString &path) const
{
    return path == requestPath || path == collectionPath;
}

bool CollectionHrefs::isCollection(const QString &href) const
{
    const QString text = href.trimmed();
    return isCollection(text, isPlainPath(text) ? QUrl() : resolveHref(base, text));
}

bool CollectionHrefs::isCollection(const QString &href, const QUrl &resolved) const
{
    const QString text = href.trimmed();
    if (text.size() != href.size()) {
        return isCollection(text);
    }
    // Decoding leaves a plain path as it is, so the text itself compares; one with dot
    // segments or doubled slashes is left to pathWithSlash().
    if (isPlainPath(href) && !hasDotOrEmptySegment(href)) {
        if (href.endsWith(QLatin1Char('/'))) {
            return hasPath(href);
        }
        const auto withSlashIs = [&href](const QString &path) {
            return path.size() == href.size() + 1 && path.startsWith(href);
        };
        return withSlashIs(requestPath) || withSlashIs(collectionPath);
    }
    if (hasPath(pathWithSlash(resolved))) {
        return true;
    }
    // Xandikos percent-encodes the whole href, scheme and authority included; an href that
    // starts with its path was decoded in the comparison above already.
    if (text.startsWith(QLatin1Char('/')) || !text.contains(QLatin1Char('%'))) {
        return false;
    }
    return hasPath(pathWithSlash(resolveHref(base, QUrl::fromPercentEncoding(text.toUtf8()))));
}

} // namespace Ossel
