// The future-result reply translator (object 1016) over arbitrary bytes.
// Whatever decodes must hold at most 235 user objects and exception bytes of
// exactly its length, and must encode to bytes that decode to the same
// encoding again, and nothing may be left behind: the live count returns to 0
// (a value may hold a nested result, which is freed with it).
// Input: the bytes of one encoded object.

#include <cstddef>
#include <cstdint>
#include <string>

#include "dir/directory.h"
#include "dir/futureresult.h"
#include "object/memcodec.h"
#include "runtime/log.h"

namespace {

FutureResult* decode(const std::string& bytes) {
    Translatable* t = nullptr;
    if (!memcodec::decodeObject(FutureResult::kObjectId, bytes.data(), bytes.size(), &t))
        return nullptr;
    return static_cast<FutureResult*>(t);
}

std::string encode(const FutureResult* fr) {
    std::string out;
    if (!memcodec::encodeObject(FutureResult::kObjectId, fr, out)) __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = [] {
        // No assertion may be reachable from a peer's bytes.
        _vantrel_assert_enabled = true;
        Directory::init();
        return true;
    }();
    (void)ready;
    FutureResult* fr = decode(std::string(reinterpret_cast<const char*>(data), size));
    if (fr == nullptr) {
        if (FutureResult::_futureResults.load() != 0) __builtin_trap();
        return 0;
    }
    if (fr->_listener != nullptr) __builtin_trap();
    if ((fr->_exceptionData == nullptr) != (fr->_exceptionLength == 0)) __builtin_trap();
    if (fr->_userObjects != nullptr) {
        int n = 0;
        while (fr->_userObjects[n] != nullptr) n++;
        if (n < 1 || n > FutureResult::kMaxUserObjects) __builtin_trap();
    }
    std::string once = encode(fr);
    FutureResult* back = decode(once);
    if (back == nullptr || encode(back) != once) __builtin_trap();
    // No exec-dir thread serves here: both are deleted at once.
    FutureResult::destroy(back);
    FutureResult::destroy(fr);
    if (FutureResult::_futureResults.load() != 0) __builtin_trap();
    return 0;
}
