/*
 * Reads WebDAV multistatus answers in one forward pass of an XML pull reader and turns their
 * response elements into DAV items. One shared walk keeps the parsing state and hands each
 * finished response to a callback; the two public functions supply that callback, which filters,
 * resolves the href and builds the item. Listing takes the last successful propstat and adds to a
 * result that carries over between calls, so an item named by several answers is listed once.
 * Multiget takes the first propstat only and stores the calendar text under the item's URL.
 */
#include "prototype_streaming.h"

#include "etagcache.h"
#include "origins.h"
#include "serverurls.h"

#include <QXmlStreamReader>

namespace OsselBench {

namespace {

const QString davNs = QStringLiteral("DAV:");
const QString caldavNs = QStringLiteral("urn:ietf:params:xml:ns:caldav");

// What one response element held, as far as the jobs read it.
struct Response
{
    QString href;
    bool hrefSeen = false;
    // Of the chosen propstat: the last with a "200" status (listing) or the first (multiget).
    QString etag;
    bool collection = false;
    bool chosen = false;
    QString payload;
    bool payloadSeen = false;
    // Set when an element starts inside the payload. streamMultiget drops such a response, since
    // payload then holds only the text outside the nested elements.
    bool payloadHasMarkup = false;
};

// Walks the responses of a multistatus; calls done(response) at the end of each.
template<typename Done>
void walk(const QByteArray &body, bool lastSuccessfulPropstat, const QString &payloadNs,
    const QString &payloadName, Done done)
{
    QXmlStreamReader reader(body);
    reader.setNamespaceProcessing(true);
    // Element nesting with the multistatus root at 1: response is 2, href and propstat 3, status
    // 4, getetag 5, collection 6. Testing it keeps an href nested in a property from being taken
    // for the response's own.
    int depth = 0;
    Response response;
    int propstatIndex = 0;
    // Per propstat, until its status is known.
    QString etag;
    bool collection = false;
    QString payload;
    bool payloadSeen = false;
    bool payloadHasMarkup = false;
    QString status;
    bool statusSeen = false;
    enum Where { Elsewhere, InHref, InStatus, InEtag, InPayload } where = Elsewhere;
    int payloadDepth = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement: {
            ++depth;
            const QStringRef name = reader.name();
            const bool dav = reader.namespaceUri() == davNs;
            // Tested first, so that an element inside the payload is not read as a DAV element,
            // whatever its name.
            if (where == InPayload) {
                payloadHasMarkup = true;
            } else if (depth == 2 && dav && name == QLatin1String("response")) {
                response = Response();
                propstatIndex = 0;
            } else if (depth == 3 && dav && name == QLatin1String("href") && !response.hrefSeen) {
                where = InHref;
                response.hrefSeen = true;
            } else if (depth == 3 && dav && name == QLatin1String("propstat")) {
                ++propstatIndex;
                // The status may come after the properties, so values gather here and reach the
                // response only at the end of the propstat. Clearing them keeps the etag of one
                // propstat out of the next.
                etag.clear();
                collection = false;
                payload.clear();
                payloadSeen = false;
                payloadHasMarkup = false;
                status.clear();
                statusSeen = false;
            } else if (depth == 4 && dav && name == QLatin1String("status") && !statusSeen) {
                where = InStatus;
                statusSeen = true;
            } else if (depth == 5 && dav && name == QLatin1String("getetag")) {
                where = InEtag;
            } else if (depth == 6 && dav && name == QLatin1String("collection")) {
                collection = true;
            } else if (depth == 5 && name == payloadName && reader.namespaceUri() == payloadNs
                && !payloadSeen) {
                where = InPayload;
                payloadSeen = true;
                payloadDepth = depth;
            }
            break;
        }
        case QXmlStreamReader::Characters:
            if (where == InHref) {
                // Text can arrive in several Characters tokens, for instance around a comment, so
                // each piece is appended.
                response.href += reader.text();
            } else if (where == InStatus) {
                status += reader.text();
            } else if (where == InEtag) {
                etag += reader.text();
            } else if (where == InPayload && depth == payloadDepth) {
                payload += reader.text();
            }
            break;
        case QXmlStreamReader::EndElement:
            // depth still counts the element that is ending, so the payload's end tag meets the
            // depth noted at its start tag. Elements nested in it end deeper and leave the state
            // alone.
            if (where == InPayload && depth == payloadDepth) {
                where = Elsewhere;
            } else if (where != InPayload) {
                where = Elsewhere;
            }
            if (depth == 3 && reader.name() == QLatin1String("propstat")) {
                const bool ok = status.contains(QLatin1String("200"));
                // With statuses 200, 404, 200 a listing ends up with the third propstat and a
                // multiget with the first. With 404, 200 the listing takes the second and the
                // multiget takes none.
                const bool take = lastSuccessfulPropstat ? ok : propstatIndex == 1 && ok;
                if (take) {
                    response.chosen = true;
                    response.etag = etag;
                    response.collection = collection;
                    response.payload = payload;
                    response.payloadSeen = payloadSeen;
                    response.payloadHasMarkup = payloadHasMarkup;
                }
            } else if (depth == 2 && reader.name() == QLatin1String("response")) {
                done(response);
            }
            --depth;
            break;
        default:
            break;
        }
    }
}

} // namespace

void streamListing(const QByteArray &body, const QUrl &requestUrl, const Ossel::DavUrl &listUrl,
    const QString &mimeType, const Ossel::EtagCache &cache, StreamedListing *listing)
{
    const QUrl base = Ossel::withoutUserInfo(requestUrl);
    walk(body, true, QString(), QString(), [&](const Response &r) {
        if (!r.chosen || r.collection || !r.hrefSeen) {
            return;
        }
        const QUrl url = Ossel::resolveHref(base, r.href);
        if (!Ossel::isRequestable(url)) {
            return;
        }
        // The id is built without credentials, and both seenIds and the etag cache are asked by
        // it. The item itself gets the credentials of listUrl below.
        const QString remoteId = Ossel::withoutUserInfo(url).toDisplayString();
        if (listing->seenIds.contains(remoteId)) {
            return;
        }
        listing->seenIds.insert(remoteId);
        const Ossel::DavItem item(
            Ossel::DavUrl(Sluice::withCredentialsFrom(url, listUrl.url()), listUrl.protocol()),
            mimeType, QByteArray(), r.etag);
        listing->listed.append(item);
        if (cache.etagChanged(remoteId, r.etag)) {
            listing->changed.append(item);
        }
    });
}

void streamMultiget(const QByteArray &body, const QUrl &requestUrl,
    const Ossel::DavUrl &multigetUrl, QMap<QString, Ossel::DavItem> *items)
{
    walk(body, false, caldavNs, QStringLiteral("calendar-data"), [&](const Response &r) {
        if (!r.chosen || !r.hrefSeen || !r.payloadSeen || r.payloadHasMarkup) {
            return;
        }
        const QUrl url = Ossel::resolveHref(requestUrl, r.href);
        if (!Ossel::isRequestable(url)) {
            return;
        }
        const QByteArray payload = r.payload.toUtf8();
        if (payload.isEmpty()) {
            return;
        }
        const Ossel::DavUrl itemUrl(
            Sluice::withCredentialsFrom(url, multigetUrl.url()), multigetUrl.protocol());
        // A later response for the same URL replaces the earlier one, unlike the listing, which
        // keeps the first.
        items->insert(
            itemUrl.toDisplayString(), Ossel::DavItem(itemUrl, QString(), payload, r.etag));
    });
}

} // namespace OsselBench
