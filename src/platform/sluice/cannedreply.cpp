/*
 * Keeps the process-wide responder behind a pointer and stores an empty function as null, so
 * callers need only a pointer test.
 */
#include "cannedreply.h"

#include <memory>

namespace Sluice {

namespace {

std::unique_ptr<CannedResponder> installedResponder;

} // namespace

void setCannedResponder(CannedResponder responder)
{
    installedResponder
        = responder ? std::make_unique<CannedResponder>(std::move(responder)) : nullptr;
}

const CannedResponder *cannedResponder()
{
    return installedResponder.get();
}

} // namespace Sluice
