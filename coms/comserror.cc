/*
 * Turns a negative connection error code into its fixed English text by indexing a constant table.
 */
#include "coms/comserror.h"

namespace {

// Indexed by -code - 1. Texts kept byte for byte: they show in users' logs and
// in what peers report.
constexpr const char* kTexts[] = {
    "Connection refused by server",
    "Unable to allocate a socket",
    "No such host",
    "No such service",
    "Certificate problem",
    "Public/Private Key problem",
    "Unable to connect",
    "Connection refused",
    "Connection reset by peer",
    "Not Connected (lost or closed)",
    "Unexpected end of file",
    "Incomplete message",
    "Missing type in message",
    "Invalid or unexpected type",
    "Missing field in object",
    "Missing field code",
    "Unexpected field code",
    "No translator for this object",
    "Unexpected NULL object",
    "Server did not complete handshake in a timely fashion",
    "Authentication failure",
    "No route to network",
    "No route to host",
};
constexpr int kCount = static_cast<int>(sizeof kTexts / sizeof kTexts[0]);
// Stops the build when a text is added or removed without changing the count; two texts swapped
// would still pass.
static_assert(kCount == 23, "codes -1 to -23");

}  // namespace

const char* messageFromError(int code) {
    // The range is tested before the negation, so even the smallest int is never negated. Code -1
    // reads index 0, -23 index 22.
    if (code >= 0 || code < -kCount) return "";
    return kTexts[-code - 1];
}
