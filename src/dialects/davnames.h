#ifndef OSSEL_DAVNAMES_H
#define OSSEL_DAVNAMES_H

#include <QString>

namespace Ossel {

/**
 * Names of the WebDAV namespace. Elements are always matched by namespace URI and local name;
 * prefixes carry no meaning anywhere in the library.
 */
namespace Dav {

// One name per line, so the list reads as a table.
// clang-format off
// RFC 4918: every WebDAV element lives in the namespace "DAV:".
inline QString ns() { return QStringLiteral("DAV:"); }

// RFC 4918 §14: request and response elements.
inline QString allprop() { return QStringLiteral("allprop"); }
inline QString collection() { return QStringLiteral("collection"); }
inline QString error() { return QStringLiteral("error"); }
inline QString href() { return QStringLiteral("href"); }
inline QString multistatus() { return QStringLiteral("multistatus"); }
// RFC 5689 §5.1, §5.2: the extended MKCOL request and its answer.
inline QString mkcol() { return QStringLiteral("mkcol"); }
inline QString mkcolResponse() { return QStringLiteral("mkcol-response"); }
inline QString prop() { return QStringLiteral("prop"); }
inline QString propertyupdate() { return QStringLiteral("propertyupdate"); }
inline QString propfind() { return QStringLiteral("propfind"); }
inline QString propstat() { return QStringLiteral("propstat"); }
inline QString remove() { return QStringLiteral("remove"); }
inline QString response() { return QStringLiteral("response"); }
inline QString responsedescription() { return QStringLiteral("responsedescription"); }
inline QString set() { return QStringLiteral("set"); }
inline QString status() { return QStringLiteral("status"); }

// RFC 4918 §15: live properties.
inline QString displayname() { return QStringLiteral("displayname"); }
inline QString getetag() { return QStringLiteral("getetag"); }
inline QString resourcetype() { return QStringLiteral("resourcetype"); }

// RFC 5397 §3: the principal of the authenticated user, or none when no one is logged in.
inline QString currentUserPrincipal() { return QStringLiteral("current-user-principal"); }
inline QString unauthenticated() { return QStringLiteral("unauthenticated"); }

// RFC 3744 §4.2, §5.4, §5.8: principal and access control properties.
inline QString principalUrl() { return QStringLiteral("principal-URL"); }
inline QString currentUserPrivilegeSet() { return QStringLiteral("current-user-privilege-set"); }
inline QString principalCollectionSet() { return QStringLiteral("principal-collection-set"); }
inline QString privilege() { return QStringLiteral("privilege"); }

// RFC 3744 §3.1 to §3.12: the privileges a privilege element names.
inline QString read() { return QStringLiteral("read"); }
inline QString write() { return QStringLiteral("write"); }
inline QString writeProperties() { return QStringLiteral("write-properties"); }
inline QString writeContent() { return QStringLiteral("write-content"); }
inline QString unlock() { return QStringLiteral("unlock"); }
inline QString readAcl() { return QStringLiteral("read-acl"); }
inline QString readCurrentUserPrivilegeSet()
{
    return QStringLiteral("read-current-user-privilege-set");
}
inline QString writeAcl() { return QStringLiteral("write-acl"); }
inline QString bind() { return QStringLiteral("bind"); }
inline QString unbind() { return QStringLiteral("unbind"); }
inline QString all() { return QStringLiteral("all"); }

// RFC 6578 §4: the collection's synchronization token.
inline QString syncToken() { return QStringLiteral("sync-token"); }

// RFC 6578 §3.2, §6.1: the sync-collection report, its level and its precondition.
inline QString syncCollection() { return QStringLiteral("sync-collection"); }
inline QString syncLevel() { return QStringLiteral("sync-level"); }
inline QString validSyncToken() { return QStringLiteral("valid-sync-token"); }

// RFC 5323 §5.17: the limit on the number of results, which RFC 6578 §3.2 takes over.
inline QString limit() { return QStringLiteral("limit"); }
inline QString nresults() { return QStringLiteral("nresults"); }

// RFC 3253 §3.1.5, §3.6: the reports a resource offers, and the precondition naming one it
// does not.
inline QString supportedReportSet() { return QStringLiteral("supported-report-set"); }
inline QString supportedReport() { return QStringLiteral("supported-report"); }
inline QString report() { return QStringLiteral("report"); }

// RFC 3744 §9.4: the principal property search report.
inline QString principalPropertySearch() { return QStringLiteral("principal-property-search"); }
inline QString propertySearch() { return QStringLiteral("property-search"); }
inline QString match() { return QStringLiteral("match"); }

// clang-format on
} // namespace Dav
} // namespace Ossel

#endif
