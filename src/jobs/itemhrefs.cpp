#include "itemhrefs.h"

#include "origins.h"
#include "serverurls.h"

namespace Ossel {

ItemHrefs::ItemHrefs(const QUrl &requestUrl, const QUrl &collectionUrl)
    : request(withoutUserInfo(requestUrl))
    , credentialsSource(collectionUrl)
    , collectionHrefs(requestUrl, collectionUrl)
    , requestable(isRequestable(request))
    , lendsCredentials(!collectionUrl.userName(QUrl::FullyDecoded).isNull()
          || !collectionUrl.password(QUrl::FullyDecoded).isNull())
{
    // The item URL of a plain path is the request URL with that path; with no query or
    // fragment to keep, its display form is the origin's followed by the path.
    if (!request.hasQuery() && !request.hasFragment()) {
        origin
            = request.toDisplayString(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment);
    }
}

ItemHrefs::Href ItemHrefs::resolve(const QString &text) const
{
    // White space around an href is the layout of the answer, not part of the URL (RFC 4918
    // §14.7 gives href no white space of its own), as CollectionHrefs reads it too.
    const QString hrefText = text.trimmed();
    Href href;
    href.plainPath = !origin.isEmpty() && isPlainPath(hrefText);
    if (href.plainPath) {
        // What resolveHref(), isRequestable() and toDisplayString() give, without parsing
        // and writing the whole URL again for every item.
        href.url = request;
        href.url.setPath(hrefText, QUrl::TolerantMode);
        href.remoteId = origin + hrefText;
    } else {
        href.url = resolveHref(request, hrefText);
    }
    return href;
}

bool ItemHrefs::isCollection(const QString &hrefText, const Href &href) const
{
    return collectionHrefs.isCollection(hrefText, href.url);
}

ItemHrefs::Admission ItemHrefs::admit(Href &href) const
{
    if (href.plainPath) {
        return requestable && href.url.isValid() ? Admission::Item : Admission::Skipped;
    }
    if (!isRequestable(href.url)) {
        return Admission::Skipped;
    }
    if (Sluice::leavesTls(request, href.url)) {
        // Skipped, the item would look deleted to a sync; fetched, it would travel in the clear.
        return Admission::Insecure;
    }
    href.remoteId = withoutUserInfo(href.url).toDisplayString();
    return Admission::Item;
}

QUrl ItemHrefs::itemUrl(const Href &href) const
{
    // A plain path's URL has no user info of its own, so without credentials to hand on it
    // stays as it is.
    return href.plainPath && !lendsCredentials
        ? href.url
        : Sluice::withCredentialsFrom(href.url, credentialsSource);
}

} // namespace Ossel
