/*
 * Hashes names under a key drawn once per process. NameHash passes its static ProcessKey to
 * sipHash24, which folds the input into four state words eight bytes at a time and ends with the
 * leftover bytes and the length. Hash values therefore differ between processes and must not be
 * stored or sent.
 */
#include "object/namehash.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

namespace {

inline uint64_t rotl(uint64_t x, int b) {
    return (x << b) | (x >> (64 - b));
}

inline uint64_t load64(const uint8_t* p) {
    // Copying allows an unaligned p, which a cast to uint64_t* would not.
    uint64_t v;
    memcpy(&v, p, 8);  // little-endian host (x86_64)
    return v;
}

inline void round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = rotl(v1, 13);
    v1 ^= v0;
    v0 = rotl(v0, 32);
    v2 += v3;
    v3 = rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = rotl(v1, 17);
    v1 ^= v2;
    v2 = rotl(v2, 32);
}

struct ProcessKey {
    uint8_t bytes[16];
    ProcessKey() {
        size_t got = 0;
        // getrandom may return fewer bytes than asked or be interrupted, so the loop goes on from
        // got.
        while (got < sizeof bytes) {
            ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
            if (n > 0)
                got += size_t(n);
            else if (n < 0 && errno != EINTR)
                break;
        }
        // Without the kernel's randomness (never seen on Linux 3.17+), fall
        // back to something that still differs between processes.
        if (got < sizeof bytes) {
            uint64_t a = uint64_t(reinterpret_cast<uintptr_t>(this)) ^ uint64_t(getpid()) << 32;
            memcpy(bytes, &a, 8);
        }
    }
};

}  // namespace

uint64_t sipHash24(const uint8_t key[16], const void* data, size_t length) noexcept {
    const uint8_t* in = static_cast<const uint8_t*>(data);
    uint64_t k0 = load64(key), k1 = load64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ULL ^ k0;
    uint64_t v1 = 0x646f72616e646f6dULL ^ k1;
    uint64_t v2 = 0x6c7967656e657261ULL ^ k0;
    uint64_t v3 = 0x7465646279746573ULL ^ k1;
    size_t whole = length & ~size_t(7);
    for (size_t i = 0; i < whole; i += 8) {
        uint64_t m = load64(in + i);
        v3 ^= m;
        round(v0, v1, v2, v3);
        round(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The top byte holds the length modulo 256 and the at most 7 leftover bytes fill the bits
    // below it, so they never overlap. A 13-byte name has one whole word and 5 leftover bytes, in
    // bits 0 to 39.
    uint64_t b = uint64_t(length) << 56;
    for (size_t i = 0; i < (length & 7); i++) b |= uint64_t(in[whole + i]) << (8 * i);
    v3 ^= b;
    round(v0, v1, v2, v3);
    round(v0, v1, v2, v3);
    v0 ^= b;
    v2 ^= 0xff;
    for (int i = 0; i < 4; i++) round(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

size_t NameHash::operator()(std::string_view name) const noexcept {
    static const ProcessKey key;
    return size_t(sipHash24(key.bytes, name.data(), name.size()));
}
