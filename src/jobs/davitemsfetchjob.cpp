#include "davitemsfetchjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davprotocolbase.h"
#include "davresponses.h"
#include "davxmlhelpers.h"
#include "multistatus.h"
#include "origins.h"
#include "parlance.h"
#include "requestdocument.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "sluice.h"
#include "xmlquerybuilder.h"

#include <QDomDocument>
#include <QMap>

#include <memory>

namespace Ossel {

namespace {

// What every response of one answer is read against, worked out once for the answer.
struct FetchedAnswer
{
    FetchedAnswer(const QUrl &url, const QUrl &credentialsSource)
        : requestUrl(url)
        , plainBase(withoutUserInfo(url))
        , collection(url, credentialsSource)
        , requestable(isRequestable(url))
        , lendsCredentials(!credentialsSource.userName(QUrl::FullyDecoded).isNull()
              || !credentialsSource.password(QUrl::FullyDecoded).isNull())
    {
        // The URL of a plain path is the request URL with that path; with no query or fragment
        // to keep, its display form is the origin's followed by the path.
        if (!plainBase.hasQuery() && !plainBase.hasFragment()) {
            origin = plainBase.toDisplayString(
                QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
        }
    }

    const QUrl requestUrl;
    const QUrl plainBase;
    const CollectionHrefs collection;
    const bool requestable;
    const bool lendsCredentials;
    QString origin;
};

} // namespace

// What one answer holds, kept until the answer is known to be a complete multistatus.
struct PendingItems
{
    std::unique_ptr<FetchedAnswer> answer;
    QMap<QString, DavItem> items;
    // An item would be written back in the clear: the job fails, and reads no further.
    QUrl insecureUrl;
};

class DavItemsFetchJobPrivate : public DavJobBasePrivate
{
public:
    // The item URLs the ids name, read against the collection URL; false when one of them is
    // no address to ask for, which is then recorded as the job's failure.
    bool resolveIds(QStringList *urls);
    void onMultigetReply(Sluice::DavJob *job, MultistatusReader *reader,
        const std::shared_ptr<PendingItems> &pending);
    void readResponse(const MultistatusResponse &response, PendingItems *pending);

    DavUrl multigetUrl;
    QStringList requestedUrls;
    QMap<QString, DavItem> fetchedItems;
    const DavMultigetProtocol *dialect = nullptr;
};

namespace {

// Where the path of a URL text starts, after "scheme://authority"; -1 when it has none there.
int pathStart(const QString &text)
{
    const int authority = text.indexOf(QLatin1String("://"));
    if (authority <= 0) {
        return -1;
    }
    for (int i = authority + 3; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (c == QLatin1Char('/')) {
            return i;
        }
        if (c == QLatin1Char('?') || c == QLatin1Char('#') || c == QLatin1Char('@')) {
            return -1;
        }
    }
    return -1;
}

} // namespace

bool DavItemsFetchJobPrivate::resolveIds(QStringList *urls)
{
    const QUrl collectionUrl = multigetUrl.url();
    const QUrl base = withoutUserInfo(collectionUrl);
    urls->reserve(requestedUrls.size());
    // The ids of one collection share their scheme and authority. After an id whose URL is
    // requestable and written back as the very text it was read from, one with the same text
    // up to a plain path without dot segments reads back as itself too: no need to parse it.
    QString origin;
    for (const QString &id : qAsConst(requestedUrls)) {
        if (!origin.isEmpty() && id.size() > origin.size() && id.startsWith(origin)
            && id.at(origin.size()) == QLatin1Char('/')
            && hasOnlyPlainPathCharacters(QStringView(id).mid(origin.size()))
            && !hasDotOrEmptySegment(QStringView(id).mid(origin.size()))) {
            urls->append(id);
            continue;
        }
        // RFC 3986 §5.2: a path or a relative reference names an item of the collection's
        // server; read as user input, "/a.vcf" would be a local file and "a.vcf" a host.
        const QUrl resolved = base.resolved(QUrl(id.trimmed(), QUrl::TolerantMode));
        if (!isRequestable(resolved)) {
            const QUrl url = Sluice::withCredentialsFrom(resolved, collectionUrl);
            // Left out, the item would look gone from the server to a caller that takes the
            // missing ones for deleted.
            const QString scheme = url.scheme().toLower();
            if (!scheme.isEmpty() && scheme != QLatin1String("http")
                && scheme != QLatin1String("https")) {
                recordFailure(RequestProblem, 0, url.scheme(), Sluice::UnsupportedScheme);
            } else {
                recordFailure(RequestProblem, 0, url.toDisplayString(QUrl::RemoveUserInfo),
                    Sluice::MalformedUrl);
            }
            return false;
        }
        // The multiget names each item by its path, or by its URL without user info where it
        // lies elsewhere: the login the item URL would carry is never written.
        const QString text = withoutUserInfo(resolved).toString(QUrl::FullyEncoded);
        urls->append(text);
        const int path = text == id ? pathStart(text) : -1;
        origin = path > 0 && hasOnlyPlainPathCharacters(QStringView(text).mid(path))
                && !hasDotOrEmptySegment(QStringView(text).mid(path))
            ? text.left(path)
            : QString();
    }
    return true;
}

void DavItemsFetchJobPrivate::onMultigetReply(
    Sluice::DavJob *job, MultistatusReader *reader, const std::shared_ptr<PendingItems> &pending)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
        emitResult();
        return;
    }
    if (!pending->answer
        || !finishReading(reader, [this, pending](const MultistatusResponse &response) {
               readResponse(response, pending.get());
           })) {
        // Without a multistatus the server said nothing about the items; that is no answer
        // that they are missing.
        qCDebug(OSSEL_LOG) << "No multistatus in the multiget answer of"
                           << multigetUrl.toDisplayString();
        *pending = PendingItems();
        recordFailure(RequestProblem, responseCode, notMultistatusText(), job->error());
        emitResult();
        return;
    }
    fetchedItems.swap(pending->items);
    if (!pending->insecureUrl.isEmpty()) {
        recordInsecureUrl(RequestProblem, 0, pending->insecureUrl);
    }
    *pending = PendingItems();
    emitResult();
}

void DavItemsFetchJobPrivate::readResponse(
    const MultistatusResponse &response, PendingItems *pending)
{
    if (!pending->answer || !pending->insecureUrl.isEmpty()) {
        return;
    }
    const FetchedAnswer &answer = *pending->answer;
    // A server may report the properties it lacks in a propstat before the one it found.
    const MultistatusPropstat *propstat = response.successfulPropstat();
    if (!propstat || !response.hasHref) {
        return;
    }
    const QString &hrefText = response.href;
    // What resolveHref(), isRequestable() and withCredentialsFrom() give for a plain path,
    // without parsing and writing the whole URL again for every item.
    const bool plainPath = !answer.origin.isEmpty() && isPlainPath(hrefText);
    QUrl url;
    if (plainPath) {
        url = answer.plainBase;
        url.setPath(hrefText, QUrl::TolerantMode);
        if (!answer.requestable || !url.isValid()) {
            return;
        }
    } else {
        url = resolveHref(answer.requestUrl, hrefText);
        if (!isRequestable(url)) {
            return;
        }
    }
    if (answer.collection.isCollection(hrefText, url)) {
        // The collection itself is never one of its items: written back or deleted as one, it
        // would replace or delete the whole collection.
        return;
    }
    if (!plainPath && Sluice::leavesTls(answer.requestUrl, url)) {
        // Its data came over TLS; written back to that URL, it would travel in the clear.
        pending->insecureUrl = url;
        return;
    }
    if (!propstat->hasPayload) {
        return;
    }
    const QByteArray &payload = propstat->payload;
    if (payload.isEmpty()) {
        return;
    }
    const DavUrl itemUrl(plainPath && !answer.lendsCredentials
            ? url
            : Sluice::withCredentialsFrom(url, multigetUrl.url()),
        multigetUrl.protocol());
    // A later response for the same item replaces an earlier one.
    pending->items.insert(plainPath ? answer.origin + hrefText : itemUrl.toDisplayString(),
        DavItem(itemUrl, QString(), payload, propstat->etag));
}

DavItemsFetchJob::DavItemsFetchJob(
    const DavUrl &collectionUrl, const QStringList &urls, QObject *parent)
    : DavJobBase(new DavItemsFetchJobPrivate, parent)
{
    Q_D(DavItemsFetchJob);
    d->multigetUrl = collectionUrl;
    d->requestedUrls = urls;
}

DavItemsFetchJob::~DavItemsFetchJob() = default;

void DavItemsFetchJob::doStart()
{
    Q_D(DavItemsFetchJob);
    d->dialect
        = dynamic_cast<const DavMultigetProtocol *>(dialectForProtocol(d->multigetUrl.protocol()));
    if (!d->dialect) {
        setError(MultigetUnsupported);
        d->applyErrorText();
        emitResult();
        return;
    }
    QStringList urls;
    if (!d->resolveIds(&urls) || urls.isEmpty()) {
        // Nothing to ask for, or an id that names no item: no request. Finished from the event
        // loop, so that a caller connecting after start() hears it.
        QMetaObject::invokeMethod(
            this, [d] { d->emitResult(); }, Qt::QueuedConnection);
        return;
    }
    // A multiget names many items; buildText() writes them without building a tree of them or
    // using QtXml's slow encoder.
    Sluice::DavJob *job = RequestFactory::report(d->multigetUrl.url(),
        d->dialect->multigetQuery(urls, d->multigetUrl.url())->buildText(), QStringLiteral("0"));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    // Each response is read as it arrives, so that a large answer is never held whole.
    auto pending = std::make_shared<PendingItems>();
    const std::shared_ptr<MultistatusReader> reader = readAsItArrives(
        job, this, MultistatusReader::Flat, d->dialect->multigetNamespace(),
        d->dialect->multigetDataTag(),
        [d, job, pending] {
            *pending = PendingItems();
            pending->answer = std::make_unique<FetchedAnswer>(job->url(), d->multigetUrl.url());
        },
        [d, pending](
            const MultistatusResponse &response) { d->readResponse(response, pending.get()); });
    d->onResultOf(
        job, [d, job, reader, pending] { d->onMultigetReply(job, reader.get(), pending); });
}

DavItem::List DavItemsFetchJob::items() const
{
    Q_D(const DavItemsFetchJob);
    DavItem::List items;
    items.reserve(d->fetchedItems.size());
    for (auto it = d->fetchedItems.constBegin(); it != d->fetchedItems.constEnd(); ++it) {
        items.append(it.value());
    }
    return items;
}

DavItem DavItemsFetchJob::item(const QString &remoteId) const
{
    Q_D(const DavItemsFetchJob);
    return d->fetchedItems.value(remoteId);
}

} // namespace Ossel
