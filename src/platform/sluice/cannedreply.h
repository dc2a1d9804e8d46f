#ifndef OSSEL_SLUICE_CANNEDREPLY_H
#define OSSEL_SLUICE_CANNEDREPLY_H

#include "headercheck.h"

#include <QNetworkReply>
#include <QUrl>

#include <functional>

// Internal and never installed: lets a harness answer requests from memory, so that the real
// jobs parse given answers without a socket. Nothing sets it in the library itself.

namespace Sluice {

struct CannedRequest
{
    QByteArray method;
    QUrl url;
    HeaderList headers;
    QByteArray body;
};

struct CannedAnswer
{
    /** HTTP status; 0 or less is a connection that closed without an answer. */
    int status = 0;
    /** Header lines as received; repeated names are joined as QtNetwork joins them. */
    HeaderList headers;
    /** The body as it comes over the wire, still content-encoded. */
    QByteArray body;
};

using CannedResponder = std::function<CannedAnswer(const CannedRequest &)>;

/**
 * From now on every request of the process is answered by the responder instead of the
 * network, asynchronously and through the same completion path as a network answer; an empty
 * responder restores the network.
 */
void setCannedResponder(CannedResponder responder);

/** The responder in force, or null: the one check a request pays when none is set. */
const CannedResponder *cannedResponder();

/** A reply that delivers the responder's answer to the request once the event loop runs. */
QNetworkReply *cannedReplyFor(const CannedResponder &responder, const QNetworkRequest &request,
    const QByteArray &method, const QByteArray &body);

} // namespace Sluice

#endif
