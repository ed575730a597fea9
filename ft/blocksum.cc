/*
 * Computes a seeded Adler-style checksum over a buffer, a file or a sliding window, and looks
 * blocks up by checksum and digest. A sum starts from the current seed in adler_Init, grows
 * through the buffer form of adler_Update and can then be rolled one byte at a time. Rolling reads
 * the seed again, so the seed must not change between starting a sum and rolling it, and sums are
 * comparable only under the same low 16 seed bits.
 */
#include "ft/blocksum.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "runtime/vfs.h"

namespace {

constexpr uint32_t kMod = 65521;

// The 16 consecutive primes from 35573 on, stepped through by adler_reseed.
constexpr unsigned int kSeeds[16] = {35573, 35591, 35593, 35597, 35603, 35617, 35671, 35677,
                                     35729, 35731, 35747, 35753, 35759, 35771, 35797, 35801};

// Process-wide and touched by any thread that syncs: atomics keep the reads
// and writes whole without a lock. The steps of adler_reseed are not one
// transaction (two threads stepping at once may share a step), which is
// harmless for a seed.
std::atomic<unsigned int> seed{0};
std::atomic<int> seed_x{0};
std::atomic<unsigned int> seed_t{1};

uint32_t seed16() {
    return seed.load(std::memory_order_relaxed) & 0xFFFFu;
}

}  // namespace

void adler_setSeed(int s) {
    seed.store(static_cast<unsigned int>(s), std::memory_order_relaxed);
}

unsigned int adler_getSeed() {
    return seed.load(std::memory_order_relaxed);
}

// The index moves before it is used, so the first call takes entry 1: from the initial state it
// returns 35591 + 0 - 1 = 35590, and the second 35593 + 35590 - 2 = 71181. Unsigned arithmetic
// makes any wrap well defined.
unsigned int adler_reseed() {
    int x = (seed_x.load(std::memory_order_relaxed) + 1) % 16;
    seed_x.store(x, std::memory_order_relaxed);
    unsigned int t = seed_t.fetch_add(1, std::memory_order_relaxed);
    unsigned int next = kSeeds[x] + seed.load(std::memory_order_relaxed) - t;
    seed.store(next, std::memory_order_relaxed);
    return next;
}

void adler_Init(_ADLER* a) {
    a->s1 = seed16();
    a->s2 = 0;
}

void adler_Update(_ADLER* a, unsigned char* bytes, unsigned long count) {
    uint32_t s1 = a->s1, s2 = a->s2;
    for (unsigned long i = 0; i < count; i++) {
        s1 = (s1 + bytes[i]) % kMod;
        // `s2` adds up every intermediate `s1`, which makes the sum depend on byte order and
        // counts the seed once per byte.
        s2 = (s2 + s1) % kMod;
    }
    a->s1 = s1;
    a->s2 = s2;
}

void adler_Update(_ADLER* a, unsigned char out, unsigned char in, int blockLength) {
    // Every term is kept below M before it is added, so no sum wraps 32 bits.
    uint32_t s1 = (kMod - out + in + a->s1) % kMod;
    // The outgoing byte was counted in `s2` once for each position of the window, hence the
    // product, taken in 64 bits so that a long block cannot overflow.
    uint32_t t = static_cast<uint32_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(blockLength)) * out) % kMod);
    // The seed is taken off once because the new `s1` brings it in again. With seed 0 and window
    // 1, 2 the sums are 3 and 4; dropping 1 and taking 3 gives 5 and 4 - 2 + 5 = 7, the same as
    // summing 2, 3 afresh.
    uint32_t s2 = (kMod - t + a->s2 + s1 + kMod - seed16() % kMod) % kMod;
    a->s1 = s1;
    a->s2 = s2;
}

unsigned int adler_Final(_ADLER* a) {
    return (a->s2 << 16) | (a->s1 & 0xFFFFu);
}

int adler_sum(VfsFile* file, unsigned long length, unsigned int* sum) {
    _ADLER a;
    adler_Init(&a);
    unsigned char buf[1024];
    unsigned long left = length;
    while (left > 0) {
        int want = left < sizeof buf ? static_cast<int>(left) : static_cast<int>(sizeof buf);
        int n = file->read(reinterpret_cast<char*>(buf), want);
        // `*sum` stays untouched when a read fails.
        if (n < 0) return n;
        // A file that ends early is no error: the sum covers the bytes that were there.
        if (n == 0) break;
        adler_Update(&a, buf, static_cast<unsigned long>(n));
        left -= static_cast<unsigned long>(n);
    }
    *sum = a.s1 | (a.s2 << 16);
    return 0;
}

HashBlock::HashBlock(HashBlock* nextBlock, unsigned int number, unsigned int sum, unsigned char* md)
    : blockNumber(number), checksum(sum), next(nextBlock) {
    memcpy(digest, md, sizeof digest);
}

// At least one bucket, so the modulo in add and find never divides by zero. The array is sized by
// the member `count`, which must stay declared before `buckets`.
HashTable::HashTable(int n) : count(n > 0 ? n : 1), buckets(new HashBlock*[count]()) {}

// The table owns its blocks, so pointers obtained from add or find end with it.
HashTable::~HashTable() {
    for (int i = 0; i < count; i++) {
        HashBlock* b = buckets[i];
        while (b != nullptr) {
            HashBlock* next = b->next;
            delete b;
            b = next;
        }
    }
    delete[] buckets;
}

// New blocks go to the head of their chain and duplicates are kept, so find returns the one added
// last.
HashBlock* HashTable::add(int blockNumber, unsigned int checksum, unsigned char* digest) {
    unsigned int i = checksum % static_cast<unsigned int>(count);
    buckets[i] =
        new HashBlock(buckets[i], static_cast<unsigned int>(blockNumber), checksum, digest);
    return buckets[i];
}

HashBlock* HashTable::find(unsigned int checksum, unsigned char* digest) {
    for (HashBlock* b = buckets[checksum % static_cast<unsigned int>(count)]; b != nullptr;
         b = b->next)
        if (b->checksum == checksum && memcmp(b->digest, digest, sizeof b->digest) == 0) return b;
    return nullptr;
}

void md5_digestToString(unsigned char* digest, char* text) {
    static const char kHex[] = "0123456789abcdef";
    for (int i = 0; i < 16; i++) {
        // High half first: byte 0x3f becomes "3f".
        text[2 * i] = kHex[digest[i] >> 4];
        text[2 * i + 1] = kHex[digest[i] & 0xF];
    }
    text[32] = '\0';
}
