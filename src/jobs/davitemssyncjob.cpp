#include "davitemssyncjob.h"

#include "davjob.h"
#include "davjobbase_p.h"
#include "davlogging.h"
#include "davnames.h"
#include "davprotocolbase.h"
#include "davresponses.h"
#include "davxml.h"
#include "itemhrefs.h"
#include "parlance.h"
#include "protocolinfo.h"
#include "requestfactory.h"
#include "serverurls.h"
#include "synccollection.h"

#include <QDomDocument>
#include <QHash>
#include <QVector>

namespace Ossel {

namespace {

// Rounds of a truncated answer the job asks on for; a server that truncates forever ends it.
constexpr int maxRounds = 1000;

QString noTokenText()
{
    return parlanced("libossel", "The server's answer carries no sync token.").toString();
}

} // namespace

class DavItemsSyncJobPrivate : public DavJobBasePrivate
{
public:
    DavItemsSyncJobPrivate() { retryAfterOn507 = true; }

    void sendRequest();
    void onReply(Sluice::DavJob *job);
    // Whether a failed request's answer names a reason of its own; records it if so.
    bool recordRefusal(Sluice::DavJob *job, int responseCode);
    // False when the answer fails the job, which then reads no further.
    bool readAnswer(const SyncAnswer &answer, const QUrl &requestUrl, bool *truncatedNow);
    void note(const QString &remoteId, const DavItem &item, bool removed);
    void finish();

    struct Change
    {
        QString remoteId;
        DavItem item;
        bool removed = false;
    };

    DavUrl syncUrl;
    QString givenToken;
    QString sentToken;
    QString newToken;
    DavItemsSyncJob::SyncLevel level = DavItemsSyncJob::SyncLevelOne;
    int limit = 0;
    int rounds = 0;
    bool truncated = false;
    bool invalidToken = false;
    QVector<Change> changes;
    QHash<QString, int> changeIndex;
};

void DavItemsSyncJobPrivate::sendRequest()
{
    ++rounds;
    const QDomDocument document
        = syncCollectionDocument(sentToken, level == DavItemsSyncJob::SyncLevelOne, limit);
    // RFC 6578 §3.2: the report is defined for Depth 0 only.
    // Without indentation: Xandikos reads the white space inside DAV:limit as its content and
    // refuses the report with 400.
    Sluice::DavJob *job
        = RequestFactory::report(syncUrl.url(), document.toString(-1), QStringLiteral("0"));
    job->addMetaData(QStringLiteral("PropagateHttpHeader"), QStringLiteral("true"));
    onResultOf(job, [this, job] { onReply(job); });
}

bool DavItemsSyncJobPrivate::recordRefusal(Sluice::DavJob *job, int responseCode)
{
    if (responseCode < 400) {
        return false;
    }
    const QDomDocument body = parseDavDocument(job->responseData());
    const QDomElement root = body.documentElement();
    // RFC 6578 §3.2 names the precondition; Xandikos fails a token it does not know with a
    // bare 500 instead.
    if ((responseCode < 500 && errorNamesPrecondition(root, Dav::validSyncToken()))
        || (responseCode == 500 && !sentToken.isEmpty())) {
        invalidToken = true;
        recordFailure(ItemSyncTokenInvalid, responseCode, job->errorText(), job->error());
        return true;
    }
    // RFC 3253 §3.6: a resource without the report names the supported-report precondition.
    if (responseCode == 501
        || (responseCode == 403 && errorNamesPrecondition(root, Dav::supportedReport()))) {
        recordFailure(ItemSyncUnsupported, responseCode, job->errorText(), job->error());
        return true;
    }
    return false;
}

void DavItemsSyncJobPrivate::onReply(Sluice::DavJob *job)
{
    const int responseCode = responseCodeOf(job);
    if (requestFailed(job, responseCode)) {
        if (!recordRefusal(job, responseCode)) {
            recordFailure(RequestProblem, responseCode, job->errorText(), job->error());
        }
        finish();
        return;
    }
    storeResponseCode(responseCode);
    SyncAnswer answer;
    if (!readSyncAnswer(job->responseData(), &answer)) {
        qCDebug(OSSEL_LOG) << "No multistatus in the sync answer of" << syncUrl.toDisplayString();
        recordFailure(ItemSyncFailed, responseCode, notMultistatusText(), 0);
        finish();
        return;
    }
    bool truncatedNow = false;
    if (!readAnswer(answer, job->url(), &truncatedNow)) {
        finish();
        return;
    }
    if (answer.token.isEmpty()) {
        recordFailure(ItemSyncFailed, responseCode, noTokenText(), 0);
        finish();
        return;
    }
    newToken = answer.token;
    if (truncatedNow) {
        truncated = true;
        if (rounds >= maxRounds) {
            recordFailure(ItemSyncTooManyRounds, responseCode, QString(), 0);
            finish();
            return;
        }
        sentToken = newToken;
        sendRequest();
        return;
    }
    finish();
}

bool DavItemsSyncJobPrivate::readAnswer(
    const SyncAnswer &answer, const QUrl &requestUrl, bool *truncatedNow)
{
    const ItemHrefs hrefs(requestUrl, syncUrl.url());
    const Protocol protocol = syncUrl.protocol();
    const QString contentType = protocol == CalDav
        ? QStringLiteral("text/calendar")
        : (protocol == CardDav ? ProtocolInfo::contactsMimeType(CardDav) : QString());
    for (const SyncResponse &response : answer.responses) {
        if (response.href.isEmpty()) {
            continue;
        }
        ItemHrefs::Href href = hrefs.resolve(response.href);
        if (hrefs.isCollection(response.href, href)) {
            // RFC 6578 §3.6: the collection's own 507 marks a truncated answer. A removal or
            // change reported for the collection itself is never one of an item: taken as one,
            // it would delete the collection.
            if (response.status == 507) {
                *truncatedNow = true;
            } else if (response.status >= 400 && response.status <= 599
                && !response.hasProperties) {
                recordFailure(RequestProblem, response.status, QString(), 0);
                return false;
            }
            continue;
        }
        if (response.isCollection) {
            // A member collection holds no item of this one.
            continue;
        }
        const bool removed = response.status == 404;
        if (!removed && response.status != 0 && (response.status < 200 || response.status > 299)) {
            // A member the server could not report on is neither changed nor gone.
            continue;
        }
        switch (hrefs.admit(href)) {
        case ItemHrefs::Admission::Skipped:
            continue;
        case ItemHrefs::Admission::Insecure:
            recordInsecureUrl(RequestProblem, 0, href.url);
            return false;
        case ItemHrefs::Admission::Item:
            break;
        }
        note(href.remoteId,
            removed ? DavItem()
                    : DavItem(DavUrl(hrefs.itemUrl(href), protocol), contentType, QByteArray(),
                        response.etag),
            removed);
    }
    return true;
}

void DavItemsSyncJobPrivate::note(const QString &remoteId, const DavItem &item, bool removed)
{
    const auto found = changeIndex.constFind(remoteId);
    if (found != changeIndex.constEnd()) {
        // A later answer knows the later state.
        Change &change = changes[found.value()];
        change.item = item;
        change.removed = removed;
        return;
    }
    changeIndex.insert(remoteId, changes.size());
    changes.append({remoteId, item, removed});
}

void DavItemsSyncJobPrivate::finish()
{
    if (owner->error() != 0) {
        // A failed sync gives nothing to act on: a caller storing its token would skip changes.
        changes.clear();
        changeIndex.clear();
        newToken.clear();
    }
    emitResult();
}

DavItemsSyncJob::DavItemsSyncJob(const DavUrl &url, const QString &syncToken, QObject *parent)
    : DavJobBase(new DavItemsSyncJobPrivate, parent)
{
    Q_D(DavItemsSyncJob);
    d->syncUrl = url;
    d->givenToken = syncToken;
}

DavItemsSyncJob::~DavItemsSyncJob() = default;

void DavItemsSyncJob::setSyncLevel(SyncLevel level)
{
    Q_D(DavItemsSyncJob);
    d->level = level;
}

DavItemsSyncJob::SyncLevel DavItemsSyncJob::syncLevel() const
{
    Q_D(const DavItemsSyncJob);
    return d->level;
}

void DavItemsSyncJob::setResultLimit(int limit)
{
    Q_D(DavItemsSyncJob);
    d->limit = std::max(0, limit);
}

int DavItemsSyncJob::resultLimit() const
{
    Q_D(const DavItemsSyncJob);
    return d->limit;
}

DavUrl DavItemsSyncJob::davUrl() const
{
    Q_D(const DavItemsSyncJob);
    return d->syncUrl;
}

QString DavItemsSyncJob::previousSyncToken() const
{
    Q_D(const DavItemsSyncJob);
    return d->givenToken;
}

void DavItemsSyncJob::doStart()
{
    Q_D(DavItemsSyncJob);
    if (!dialectForProtocol(d->syncUrl.protocol()) || !isRequestable(d->syncUrl.url())) {
        // No dialect speaks this protocol value, or the URL cannot be asked: nothing is sent.
        setError(RequestProblem);
        d->applyErrorText();
        emitResult();
        return;
    }
    d->sentToken = d->givenToken.trimmed();
    d->sendRequest();
}

DavItem::List DavItemsSyncJob::changedItems() const
{
    Q_D(const DavItemsSyncJob);
    DavItem::List items;
    for (const auto &change : d->changes) {
        if (!change.removed) {
            items.append(change.item);
        }
    }
    return items;
}

QStringList DavItemsSyncJob::removedItems() const
{
    Q_D(const DavItemsSyncJob);
    QStringList ids;
    for (const auto &change : d->changes) {
        if (change.removed) {
            ids.append(change.remoteId);
        }
    }
    return ids;
}

QString DavItemsSyncJob::syncToken() const
{
    Q_D(const DavItemsSyncJob);
    return d->newToken;
}

bool DavItemsSyncJob::wasTruncated() const
{
    Q_D(const DavItemsSyncJob);
    return d->truncated;
}

bool DavItemsSyncJob::hasInvalidSyncToken() const
{
    Q_D(const DavItemsSyncJob);
    return d->invalidToken;
}

} // namespace Ossel
