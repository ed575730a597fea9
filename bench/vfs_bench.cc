// The file checksum: UnixFile::md5sum over a 256 MiB file, beside OpenSSL's
// EVP_Digest over the same bytes read into memory with one read loop, and
// EVP_Digest alone over bytes already in memory as the floor. The three run in
// turn in each iteration, on the same file (in the page cache after the first
// pass), and each digest is checked against the others. ours_vs_openssl is our
// time over the peer's (the goal is at most 1.1).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/unixvfs.h"

namespace {

// 268435456 bytes: a multiple of 8, so the fill loop reaches the last byte, and below INT_MAX,
// which the cast to int in ours() needs.
constexpr size_t kFileBytes = 256u << 20;

struct BigFile {
    std::string dir;
    std::string path;
    std::vector<unsigned char> buffer;  // the peer's read target, touched once
    // Becomes true only once every byte is written; each earlier exit from the constructor leaves
    // it false.
    bool ok = false;

    BigFile() {
        // An array rather than a pointer to a literal, because mkdtemp writes the chosen name over
        // the X's.
        char tmpl[] = "/tmp/vfs_bench.XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return;
        dir = tmpl;
        path = dir + "/data";
        buffer.assign(kFileBytes, 0);
        // Must not be zero, since the shifts and xors below would then yield zeros forever. A
        // fixed start gives the same content on every run.
        uint64_t x = 0x9e3779b97f4a7c15ull;
        for (size_t i = 0; i + 8 <= kFileBytes; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&buffer[i], &x, 8);
        }
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) return;
        size_t off = 0;
        // write() may take fewer bytes than asked, so the loop goes on from where it stopped.
        while (off < kFileBytes) {
            ssize_t n = ::write(fd, buffer.data() + off, kFileBytes - off);
            if (n <= 0) break;
            off += static_cast<size_t>(n);
        }
        ::close(fd);
        ok = off == kFileBytes;
    }
    ~BigFile() {
        std::error_code ec;
        // The error_code overload reports failure without throwing from the destructor. When
        // mkdtemp failed, dir is empty and nothing is removed.
        std::filesystem::remove_all(dir, ec);
    }
};

BigFile& bigFile() {
    // Built on the first call, so the file is written only if the benchmark runs; it is removed at
    // program exit.
    static BigFile f;
    return f;
}

// Reads exactly 16 bytes, the size of an MD5 digest, high half first: 0x3f becomes "3f".
std::string hexOf(const unsigned char* digest) {
    static const char hex[] = "0123456789abcdef";
    std::string s(32, '0');
    for (int i = 0; i < 16; i++) {
        s[2 * i] = hex[digest[i] >> 4];
        s[2 * i + 1] = hex[digest[i] & 15];
    }
    return s;
}

// Opens the file anew for each pass, so opening and closing are timed as in peer(). An empty
// string stands for failure.
std::string ours(Vfs* vfs, const std::string& path) {
    VfsFile* f = nullptr;
    if (vfs->open(path.c_str(), &f, O_RDONLY, 0, false) != 0) return {};
    // 32 hex digits and the terminating null.
    char out[33];
    int rc = f->md5sum(static_cast<int>(kFileBytes), out);
    delete f;
    return rc == 0 ? std::string(out) : std::string();
}

std::string peer(BigFile& b) {
    int fd = ::open(b.path.c_str(), O_RDONLY);
    if (fd < 0) return {};
    size_t off = 0;
    while (off < kFileBytes) {
        ssize_t n = ::read(fd, b.buffer.data() + off, kFileBytes - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // Hashes the bytes actually read; after a short read the digest differs and the benchmark
    // reports it.
    if (EVP_Digest(b.buffer.data(), off, digest, &size, EVP_md5(), nullptr) != 1) return {};
    return hexOf(digest);
}

// Hashes the buffer that peer() has just refilled from the file, so it adds no reading of its own.
std::string floorDigest(const BigFile& b) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(b.buffer.data(), kFileBytes, digest, &size, EVP_md5(), nullptr) != 1) return {};
    return hexOf(digest);
}

void BM_Md5sum256MiB(benchmark::State& state) {
    BigFile& b = bigFile();
    if (!b.ok) {
        state.SkipWithError("cannot write the 256 MiB file");
        return;
    }
    Vfs* vfs = getNativeFileSystem();
    using Clock = std::chrono::steady_clock;
    Clock::duration tOurs{}, tPeer{}, tFloor{};
    for (auto _ : state) {
        auto t0 = Clock::now();
        std::string a = ours(vfs, b.path);
        auto t1 = Clock::now();
        std::string p = peer(b);
        auto t2 = Clock::now();
        std::string f = floorDigest(b);
        auto t3 = Clock::now();
        tOurs += t1 - t0;
        tPeer += t2 - t1;
        tFloor += t3 - t2;
        // The check for empty is needed because three failed sides would return equal empty
        // strings.
        if (a.empty() || a != p || p != f) {
            state.SkipWithError("digests differ");
            // Leaves the loop rather than the function, so the Vfs is still disposed of below.
            break;
        }
        benchmark::DoNotOptimize(a.data());
    }
    Vfs::dispose(vfs);
    // Decimal megabytes: 6 iterations make about 1610.6, and 2 seconds spent on them would give
    // about 805 MB/s.
    double mb = static_cast<double>(state.iterations()) * kFileBytes / 1e6;
    double so = std::chrono::duration<double>(tOurs).count();
    double sp = std::chrono::duration<double>(tPeer).count();
    double sf = std::chrono::duration<double>(tFloor).count();
    state.counters["ours_MBps"] = mb / so;
    state.counters["openssl_read_MBps"] = mb / sp;
    state.counters["floor_MBps"] = mb / sf;
    // Both sides handle the same bytes, so the ratio of times is enough: 3.3 s against 3.0 s gives
    // 1.1.
    state.counters["ours_vs_openssl"] = so / sp;
}

// A fixed count keeps the library from choosing its own number of these long passes.
BENCHMARK(BM_Md5sum256MiB)->Iterations(6)->Unit(benchmark::kMillisecond);

}  // namespace
