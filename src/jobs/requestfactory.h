#ifndef OSSEL_REQUESTFACTORY_H
#define OSSEL_REQUESTFACTORY_H

#include <QString>
#include <QUrl>

namespace Sluice {
class DavJob;
}

namespace Ossel {

/**
 * Creates the WebDAV requests of the library with its fixed transport settings: no cookies,
 * and nobody is ever asked for credentials. Callers add "PropagateHttpHeader" and connect the
 * result themselves; the request starts itself once control returns to the event loop.
 */
namespace RequestFactory {

/** PROPFIND of the document, with the depth ("0" or "1") also kept as the "davDepth" property. */
Sluice::DavJob *propFind(const QUrl &url, const QString &document, const QString &depth);
/** REPORT, as propFind(). */
Sluice::DavJob *report(const QUrl &url, const QString &document, const QString &depth);
/** PROPPATCH of the document, sent as "text/xml". */
Sluice::DavJob *propPatch(const QUrl &url, const QString &document);
/** MKCOL of the document; an empty one sends a plain MKCOL without a body. */
Sluice::DavJob *mkcol(const QUrl &url, const QString &document);
/** MKCALENDAR, as mkcol(). */
Sluice::DavJob *mkcalendar(const QUrl &url, const QString &document);

} // namespace RequestFactory
} // namespace Ossel

#endif
