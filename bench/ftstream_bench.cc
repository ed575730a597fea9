// Single remote files over loopback TLS beside raw OpenSSL moving the same
// bytes, in the same run.
//
// Read: ours is a FileCopy fetching a file from the test receiver
// (tests/support/ftreceiver.h) into an Input (spooled to disk) and one reader
// draining the Input; the peer is raw OpenSSL on blocking
// sockets streaming the same file's bytes in 32 KiB records to a reader that
// keeps them in memory; the floor is `cp` of a file of the same size, the
// extra disk pass that the spool costs. Write: ours is an Output writing the
// file through a RemoteWriter to the test receiver, which stores it; the
// peer is raw OpenSSL carrying the same bytes to a reader that stores them
// the same way. Both sides read the source from the same file (in the page
// cache); what each delivers is checked against the source's hash (the
// written file is hashed outside the timing). VANTREL_FTSTREAM_BENCH_MB sets the size (1024 by default,
// 128 with VANTREL_FT_BENCH_QUICK=1);
// the files live in VANTREL_FTSTREAM_BENCH_DIR (default TMPDIR or /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/pair.h"
#include "coms/principal.h"
#include "coms/streamconn.h"
#include "coms/tlsutil.h"
#include "ft/filecopy.h"
#include "ft/ftprotocol.h"
#include "ft/input.h"
#include "tests/coms/connfixture.h"
#include "tests/coms/streamfixture.h"
#include "tests/support/ftreceiver.h"

namespace {

constexpr size_t kChunk = 65536;

// A word-wise hash of a byte stream, cut anywhere: cheap next to the
// transfer, the same on every side.
struct StreamHash {
    uint64_t h = 1469598103934665603ull;
    uint64_t word = 0;
    int fill = 0;
    void take(const unsigned char* p, size_t n) {
        while (n && fill) {
            word |= static_cast<uint64_t>(*p++) << (8 * fill);
            n--;
            if (++fill == 8) mix();
        }
        while (n >= 8) {
            memcpy(&word, p, 8);
            mix();
            p += 8;
            n -= 8;
        }
        while (n) {
            word |= static_cast<uint64_t>(*p++) << (8 * fill);
            n--;
            if (++fill == 8) mix();
        }
    }
    void mix() {
        h = (h ^ word) * 1099511628211ull;
        h ^= h >> 29;
        word = 0;
        fill = 0;
    }
    uint64_t done() {
        if (fill) mix();
        return h;
    }
};

std::string benchDir() {
    const char* d = getenv("VANTREL_FTSTREAM_BENCH_DIR");
    if (!d) d = getenv("TMPDIR");
    return d && *d ? d : "/tmp";
}

size_t volumeBytes() {
    const char* mb = getenv("VANTREL_FTSTREAM_BENCH_MB");
    const char* quick = getenv("VANTREL_FT_BENCH_QUICK");
    long n = mb ? strtol(mb, nullptr, 10) : quick && atoi(quick) > 0 ? 128 : 1024;
    if (n < 1) n = 1;
    return static_cast<size_t>(n) * 1024 * 1024;
}

// The hash of a whole file.
uint64_t fileHash(const std::string& path) {
    StreamHash hash;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<unsigned char> b(kChunk);
    ssize_t r;
    while ((r = read(fd, b.data(), b.size())) > 0) hash.take(b.data(), static_cast<size_t>(r));
    close(fd);
    return hash.done();
}

struct Setup {
    std::unique_ptr<ftrecv::Receiver> receiver;
    std::unique_ptr<Principal> principal;
    std::string root, port;
    std::unique_ptr<connfix::RawPeer> rawClient, rawServer;
    std::string source, written, copied;
    size_t size = 0;
    uint64_t sourceHash = 0;
    std::string cipher;
    bool ok = false;
};

Setup* made = nullptr;

Setup& setup() {
    static Setup* s = [] {
        signal(SIGPIPE, SIG_IGN);
        auto* s = new Setup();
        const auto& f = certs::get();
        s_setTrustFile(f.caFile.c_str());
        s->size = volumeBytes();
        s->root = benchDir() + "/ftstream-bench." + std::to_string(getpid());
        if (mkdir(s->root.c_str(), 0700) != 0) return s;
        s->source = s->root + "/source";
        s->written = s->root + "/written";
        s->copied = s->root + "/copied";
        // The receiver ties the claimed principal to the client certificate.
        s->principal.reset(Principal::createFromCertificate(f.principal.cert));
        if (!s->principal) return s;
        int fd = open(s->source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return s;
        // Bytes that do not compress and do not repeat within a frame.
        std::vector<unsigned char> b(kChunk);
        uint64_t x = 0x9E3779B97F4A7C15ull;
        StreamHash hash;
        for (size_t at = 0; at < s->size; at += b.size()) {
            for (size_t k = 0; k < b.size(); k += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(&b[k], &x, 8);
            }
            size_t n = s->size - at < b.size() ? s->size - at : b.size();
            if (write(fd, b.data(), n) != static_cast<ssize_t>(n)) {
                close(fd);
                return s;
            }
            hash.take(b.data(), n);
        }
        close(fd);
        s->sourceHash = hash.done();
        ftrecv::Options o;
        o.root = s->root;
        o.record = false;
        o.maxFileBytes = static_cast<long long>(s->size);
        s->receiver = std::make_unique<ftrecv::Receiver>(o);
        if (s->receiver->start() <= 0) return s;
        s->port = s->receiver->portText();
        {
            connfix::RawListener l;
            std::thread t([&] { s->rawServer = connfix::RawPeer::accept(l.acceptFd(5000), f.leaf); });
            s->rawClient = connfix::RawPeer::connect(l.port(), &f.principal);
            t.join();
        }
        if (!s->rawClient || !s->rawClient->ok() || !s->rawServer || !s->rawServer->ok()) return s;
        struct timeval none {
            0, 0
        };
        setsockopt(s->rawServer->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        setsockopt(s->rawServer->fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        setsockopt(s->rawClient->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        setsockopt(s->rawClient->fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        s->cipher = SSL_get_cipher_name(s->rawClient->ssl());
        // Both sides must run the same cipher for the ratio to mean anything.
        StreamConnection probe("127.0.0.1", s->port.c_str(), f.principal.cert,
                               f.principal.key, FT_CONNECTION_TYPE);
        s->ok = probe.connect() == 0 && s->cipher == probe.getCipherName();
        return s;
    }();
    made = s;
    return *s;
}

// Raw TLS: `from` sends the source file in 32 KiB records, `to` takes them;
// `store` (may be -1) is where the receiving side writes what it got.
bool rawStream(Setup& s, SSL* from, SSL* to, int store) {
    StreamHash hash;
    size_t got = 0;
    std::thread reader([&] {
        std::vector<unsigned char> b(kChunk);
        while (got < s.size) {
            int r = SSL_read(to, b.data(), static_cast<int>(b.size()));
            if (r <= 0) break;
            if (store >= 0 && pwrite(store, b.data(), static_cast<size_t>(r),
                                     static_cast<off_t>(got)) != r)
                break;
            hash.take(b.data(), static_cast<size_t>(r));
            got += static_cast<size_t>(r);
        }
    });
    int fd = open(s.source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> b(FT_FRAME_SIZE);
    bool sent = fd >= 0;
    for (size_t at = 0; sent && at < s.size;) {
        ssize_t r = pread(fd, b.data(), b.size(), static_cast<off_t>(at));
        if (r <= 0 || SSL_write(from, b.data(), static_cast<int>(r)) != r) sent = false;
        at += static_cast<size_t>(r > 0 ? r : 0);
    }
    if (fd >= 0) close(fd);
    reader.join();
    return sent && got == s.size && hash.done() == s.sourceHash;
}

void BM_FtStream_Read(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    benchpair::Pair pair(state, "remote file read into Input (" + s.cipher + "); floor: cp",
                         benchpair::Unit::kMegabytesPerSecond, static_cast<double>(s.size));
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                auto* input = new Input(-1, nullptr, nullptr);
                const auto& f = certs::get();
                auto* copy = new FileCopy("127.0.0.1", s.port.c_str(), "source", s.principal.get(),
                                          f.principal.cert, f.principal.key, input);
                input->setFileCopy(copy);
                copy->start();
                StreamHash hash;
                std::vector<unsigned char> b(kChunk);
                long long got = 0;
                int r;
                while ((r = input->read(b.data(), static_cast<int>(b.size()))) > 0) {
                    hash.take(b.data(), static_cast<size_t>(r));
                    got += r;
                }
                delete input;
                return r == -1 && got == static_cast<long long>(s.size) &&
                       hash.done() == s.sourceHash;
            },
            [&] { return rawStream(s, s.rawServer->ssl(), s.rawClient->ssl(), -1); },
            [&] {
                std::string cmd = "cp '" + s.source + "' '" + s.copied + "'";
                bool ok = system(cmd.c_str()) == 0;
                struct stat st;
                ok = ok && stat(s.copied.c_str(), &st) == 0 &&
                     static_cast<size_t>(st.st_size) == s.size;
                pair.untimed([&] { unlink(s.copied.c_str()); });
                return ok;
            });
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_FtStream_Read)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FtStream_Write(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    benchpair::Pair pair(state, "remote file written through Output (" + s.cipher + ")",
                         benchpair::Unit::kMegabytesPerSecond, static_cast<double>(s.size));
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                const auto& f = certs::get();
                auto* w = new RemoteWriter("127.0.0.1", s.port.c_str(), "written",
                                           s.principal.get(), f.principal.cert, f.principal.key,
                                           0600);
                if (w->start() != 0) {
                    delete w;
                    return false;
                }
                Output out(w, 0600);
                w->setOutput(&out);
                int fd = open(s.source.c_str(), O_RDONLY | O_CLOEXEC);
                std::vector<unsigned char> b(kChunk);
                bool sent = fd >= 0;
                for (size_t at = 0; sent && at < s.size;) {
                    ssize_t r = pread(fd, b.data(), b.size(), static_cast<off_t>(at));
                    if (r <= 0 || out.write(b.data(), static_cast<int>(r)) != r) sent = false;
                    at += static_cast<size_t>(r > 0 ? r : 0);
                }
                if (fd >= 0) close(fd);
                bool closed = out.close() == 0;
                bool same = false;
                pair.untimed([&] {
                    same = fileHash(s.written) == s.sourceHash;
                    unlink(s.written.c_str());
                });
                return sent && closed && same;
            },
            [&] {
                int store = open(s.written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                bool ok = store >= 0 && rawStream(s, s.rawClient->ssl(), s.rawServer->ssl(), store);
                if (store >= 0) close(store);
                pair.untimed([&] {
                    ok = ok && fileHash(s.written) == s.sourceHash;
                    unlink(s.written.c_str());
                });
                return ok;
            },
            benchpair::Pair::None());
        if (!ok) break;
    }
    pair.finish();
}
BENCHMARK(BM_FtStream_Write)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// The source file goes with the process.
struct Cleanup {
    ~Cleanup() {
        if (made && !made->source.empty()) {
            made->receiver.reset();
            unlink(made->source.c_str());
            rmdir(made->root.c_str());
        }
    }
} cleanup;

}  // namespace
