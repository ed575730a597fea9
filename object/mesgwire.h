#pragma once

// The byte-level vocabulary shared by the codec's source files: tags, the codes
// of the sticky error, big-endian helpers. Private to object/mesg*.cc.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

enum Tag : unsigned char {
    kBool = 1,
    kInt32 = 2,
    kInt64 = 3,
    kFloat = 4,
    kDouble = 5,
    kString = 6,
    kNullString = 7,
    kNullObject = 8,
    kObject = 9,
    kObjectEnd = 10,
    kField = 11,
    kContainer = 12,
    kContainerEnd = 13,
    kBytes = 14,
    kStringArray = 15,
    kCmd = 16,
};

// Codes of the sticky error.
constexpr int kEndOfData = -11;
constexpr int kIncomplete = -12;
constexpr int kMissingType = -13;
constexpr int kBadType = -14;
constexpr int kMissingField = -15;
constexpr int kMissingFieldCode = -16;
constexpr int kBadFieldCode = -17;
constexpr int kNoXlator = -18;
constexpr int kNullObjectResult = -19;
constexpr int kMarshallError = 18;

// On-demand transports may declare huge lengths; allocations start at this size
// and double as the bytes actually arrive.
constexpr size_t kFirstChunk = 64 * 1024;

inline void be32(unsigned char* p, uint32_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap32(v);
    memcpy(p, &v, 4);
#else
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
#endif
}

inline void be64(unsigned char* p, uint64_t v) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    v = __builtin_bswap64(v);
    memcpy(p, &v, 8);
#else
    be32(p, static_cast<uint32_t>(v >> 32));
    be32(p + 4, static_cast<uint32_t>(v));
#endif
}

inline uint32_t get32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline uint64_t get64(const unsigned char* p) {
    return (uint64_t(get32(p)) << 32) | get32(p + 4);
}

inline void* allocOrDie(size_t n) {
    void* p = malloc(n ? n : 1);
    if (!p) abort();
    return p;
}

}  // namespace
