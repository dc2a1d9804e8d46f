// The sync job reads sync-collection answers, round after round where they are truncated.
#include "davitemssyncjob.h"
#include "error.h"
#include "fuzzsupport.h"

#include <QSet>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    OsselFuzz::ensureApplication();
    const QVector<Sluice::CannedAnswer> answers
        = OsselFuzz::answersFrom(OsselFuzz::bytesOf(data, size));
    for (const QString &token : {QString(), QStringLiteral("t-0")}) {
        OsselFuzz::CannedServer server(answers);
        auto *job = new Ossel::DavItemsSyncJob(
            Ossel::DavUrl(
                QUrl(QStringLiteral("http://alice:secret@127.0.0.1:5232/dav/cal/")), Ossel::CalDav),
            token);
        int error = 0;
        bool invalidToken = false;
        QString newToken;
        Ossel::DavItem::List changed;
        QStringList removed;
        QObject::connect(job, &Errand::result, [&, job] {
            error = job->error();
            invalidToken = job->hasInvalidSyncToken();
            newToken = job->syncToken();
            changed = job->changedItems();
            removed = job->removedItems();
        });
        OsselFuzz::runJob(job);
        if (server.requestCount() > 1000) {
            OsselFuzz::fail("more rounds than the bound");
        }
        if (error != 0 && (!newToken.isEmpty() || !changed.isEmpty() || !removed.isEmpty())) {
            OsselFuzz::fail("a failed sync hands out a token or changes");
        }
        if (error == 0 && newToken.isEmpty()) {
            OsselFuzz::fail("a sync without a token to ask with next time");
        }
        if (invalidToken != (error == Ossel::ItemSyncTokenInvalid)) {
            OsselFuzz::fail("an invalid token without its error, or the other way round");
        }
        QSet<QString> seen;
        for (const Ossel::DavItem &item : qAsConst(changed)) {
            seen.insert(item.url().toDisplayString());
            if (item.url().url().password() == QLatin1String("secret")
                && item.url().url().host() != QLatin1String("127.0.0.1")) {
                OsselFuzz::fail("the login follows an href to another host");
            }
        }
        for (const QString &id : qAsConst(removed)) {
            seen.insert(id);
        }
        if (seen.size() != changed.size() + removed.size()) {
            OsselFuzz::fail("an item is both changed and removed, or named twice");
        }
        for (const QString &id : qAsConst(seen)) {
            if (id == QLatin1String("http://127.0.0.1:5232/dav/cal/")
                || id == QLatin1String("http://127.0.0.1:5232/dav/cal")) {
                OsselFuzz::fail("the collection itself taken for an item");
            }
        }
    }
    return 0;
}
