#ifndef OSSEL_SLUICE_CANNEDREPLY_H
#define OSSEL_SLUICE_CANNEDREPLY_H

#include "headercheck.h"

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
    /** HTTP status; 0 or less (or above 999) is a connection that closed without an answer. */
    int status = 0;
    /** Header lines as received, one pair per line. */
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

} // namespace Sluice

#endif
