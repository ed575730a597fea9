// The block-checksum toolkit: the seeded Adler-32 against its known vector and
// against itself (rolling a window equals summing it again), the seed's steps,
// the block table and the digest text.

#include "ft/blocksum.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/vfs.h"

namespace {

// Every test that moves the seed puts it back to 0.
struct SeedGuard {
    ~SeedGuard() { adler_setSeed(0); }
};

unsigned int sumOf(const unsigned char* bytes, size_t n) {
    _ADLER a;
    adler_Init(&a);
    adler_Update(&a, const_cast<unsigned char*>(bytes), n);
    return adler_Final(&a);
}

TEST(BlockSumTest, AbcWithSeedZeroGivesTheKnownVector) {
    adler_setSeed(0);
    unsigned char abc[] = {'a', 'b', 'c'};
    _ADLER a;
    adler_Init(&a);
    adler_Update(&a, abc, 3);
    EXPECT_EQ(a.s1, 294u);
    EXPECT_EQ(a.s2, 586u);
    EXPECT_EQ(adler_Final(&a), 0x024A0126u);
}

TEST(BlockSumTest, SeedEntersOnlyThroughItsLow16Bits) {
    SeedGuard g;
    unsigned char abc[] = {'a', 'b', 'c'};
    adler_setSeed(7);
    unsigned int low = sumOf(abc, 3);
    adler_setSeed(7 + (5 << 16));
    EXPECT_EQ(adler_getSeed(), 7u + (5u << 16));
    EXPECT_EQ(sumOf(abc, 3), low);
    // s1 starts at the seed: 7 + 294, s2 = 3 x 7 + 586.
    EXPECT_EQ(low, ((586u + 21u) << 16) | (294u + 7u));
}

// The rolling update must give the sum of the new window exactly, for any
// seed (including ones at or above the modulus) and for bytes that make the
// subtractions wrap (0xFF out, 0 in).
TEST(BlockSumTest, RollingEqualsRecomputingOverRandomWindows) {
    SeedGuard g;
    std::mt19937 rng(1234);
    std::vector<unsigned char> data(20000);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (size_t i = 5000; i < 5400; i++) data[i] = (i % 2) ? 0xFF : 0;
    const int seeds[] = {0, 1, 35591, 65520, 65521, 65535, 0x12345678};
    const int lengths[] = {1, 2, 64, 1024, 5000};
    for (int s : seeds) {
        adler_setSeed(s);
        for (int len : lengths) {
            size_t start = rng() % (data.size() - len - 600);
            _ADLER roll;
            adler_Init(&roll);
            adler_Update(&roll, &data[start], len);
            for (size_t k = 0; k < 500; k++) {
                adler_Update(&roll, data[start + k], data[start + k + len], len);
                ASSERT_EQ(adler_Final(&roll), sumOf(&data[start + k + 1], len))
                    << "seed " << s << " length " << len << " step " << k;
            }
        }
    }
}

// Only this test steps the seed, so its table index and step counter are
// those of a fresh process.
TEST(BlockSumTest, ReseedStepsThroughThePrimeTable) {
    SeedGuard g;
    adler_setSeed(0);
    EXPECT_EQ(adler_reseed(), 35591u - 1u);
    EXPECT_EQ(adler_getSeed(), 35590u);
    EXPECT_EQ(adler_reseed(), 35593u + 35590u - 2u);
    unsigned int s = adler_getSeed();
    // 13 more steps reach the table's last entry, the next wraps to its first.
    static const unsigned int kRest[] = {35597, 35603, 35617, 35671, 35677, 35729, 35731,
                                         35747, 35753, 35759, 35771, 35797, 35801, 35573};
    unsigned int t = 3;
    for (unsigned int prime : kRest) {
        s = prime + s - t++;
        ASSERT_EQ(adler_reseed(), s);
    }
}

// A file whose reads are scripted: a failure after some bytes, or a short
// file.
class ScriptedFile : public VfsFile {
  public:
    ScriptedFile(std::string bytes, int failAfter)
        : _bytes(std::move(bytes)), _failAfter(failAfter) {}
    int read(char* buf, int len) override {
        if (_failAfter >= 0 && _pos >= size_t(_failAfter)) return -5;
        size_t n = std::min(size_t(len), _bytes.size() - _pos);
        memcpy(buf, _bytes.data() + _pos, n);
        _pos += n;
        reads++;
        return static_cast<int>(n);
    }
    int write(const void*, int) override { return -1; }
    int close() override { return 0; }
    int md5sum(int, char*) override { return -1; }
    int seek(long long) override { return -1; }
    int getFd() const override { return -1; }
    int reads = 0;

  private:
    std::string _bytes;
    int _failAfter;
    size_t _pos = 0;
};

TEST(BlockSumTest, SumOfAFileMatchesTheInMemorySum) {
    adler_setSeed(0);
    std::string bytes(5000, '\0');
    for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<char>(i * 7 + 3);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());

    ScriptedFile whole(bytes, -1);
    unsigned int sum = 0;
    ASSERT_EQ(adler_sum(&whole, 3000, &sum), 0);
    EXPECT_EQ(sum, sumOf(p, 3000));
    EXPECT_EQ(whole.reads, 3);  // pieces of at most 1024 bytes

    // The end of the file ends the sum early.
    ScriptedFile shortFile(bytes.substr(0, 100), -1);
    ASSERT_EQ(adler_sum(&shortFile, 4096, &sum), 0);
    EXPECT_EQ(sum, sumOf(p, 100));

    // A failed read is returned and the sum is left alone.
    ScriptedFile failing(bytes, 1024);
    sum = 77;
    EXPECT_EQ(adler_sum(&failing, 3000, &sum), -5);
    EXPECT_EQ(sum, 77u);
}

TEST(BlockSumTest, TableFindsByChecksumAndDigest) {
    HashTable table(7);
    unsigned char d1[16], d2[16];
    for (int i = 0; i < 16; i++) {
        d1[i] = static_cast<unsigned char>(i);
        d2[i] = static_cast<unsigned char>(i);
    }
    d2[15] ^= 1;
    // 3, 10 and 17 share bucket 3; 0xFFFFFFFF checks the unsigned modulo.
    HashBlock* a = table.add(0, 3, d1);
    HashBlock* b = table.add(1, 10, d1);
    HashBlock* c = table.add(2, 17, d2);
    HashBlock* big = table.add(3, 0xFFFFFFFFu, d1);
    EXPECT_EQ(table.find(3, d1), a);
    EXPECT_EQ(table.find(10, d1), b);
    EXPECT_EQ(table.find(17, d2), c);
    EXPECT_EQ(table.find(0xFFFFFFFFu, d1), big);
    EXPECT_EQ(big->blockNumber, 3u);
    // Same checksum, other digest: no block.
    EXPECT_EQ(table.find(3, d2), nullptr);
    EXPECT_EQ(table.find(17, d1), nullptr);
    EXPECT_EQ(table.find(24, d1), nullptr);
    // The block holds a copy of the digest.
    d1[0] = 99;
    EXPECT_EQ(a->digest[0], 0);
}

TEST(BlockSumTest, DigestTextIsLowerCaseHexWithATerminator) {
    unsigned char digest[16];
    for (int i = 0; i < 16; i++)
        digest[i] = static_cast<unsigned char>(i * 17 + (i == 15 ? 0 : 10));
    char text[40];
    memset(text, 'x', sizeof text);
    md5_digestToString(digest, text);
    EXPECT_STREQ(text, "0a1b2c3d4e5f708192a3b4c5d6e7f8ff");
    EXPECT_EQ(text[33], 'x');
}

}  // namespace
