// Single remote files over loopback TLS beside raw OpenSSL moving the same
// bytes, in the same run.
//
// Read: ours is a FileCopy fetching a file into an Input (spooled to disk)
// and one reader draining the Input; the peer is raw OpenSSL on blocking
// sockets streaming the same file's bytes in 32 KiB records to a reader that
// keeps them in memory; the floor is `cp` of a file of the same size, the
// extra disk pass that the spool costs. Write: ours is an Output writing the
// file through a RemoteWriter to a receiver that stores it; the peer is raw
// OpenSSL carrying the same bytes to a receiver that stores them the same
// way. Both sides read the source from the same file (in the page cache) and
// hash every byte they deliver, and each result is checked against the
// source's hash. VANTREL_FTSTREAM_BENCH_MB sets the size (1024 by default);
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
    long n = mb ? strtol(mb, nullptr, 10) : 1024;
    if (n < 1) n = 1;
    return static_cast<size_t>(n) * 1024 * 1024;
}

const Principal& caller() {
    static Principal p("1,`bench,`", "bench.test", "PV", 1);
    return p;
}

// The receiving side of the single-file exchanges for the benchmark: GET_FILE
// sends a file in 32 KiB frames, WRITE_FILE stores the frames at their
// offsets and hashes what it stored, in order of arrival.
class Receiver : public StreamConnectorListener {
  public:
    explicit Receiver(const certs::Pair& p)
        : _connector(std::make_unique<StreamConnector>(this, p.cert, p.key)) {
        for (int i = 0; i < 5 && _port.empty(); i++) {
            std::string port = std::to_string(streamfix::freePort());
            if (_connector->bind(port.c_str()) == 0) _port = port;
        }
    }
    ~Receiver() override {
        _connector.reset();
        for (auto& t : _threads) t.join();
    }
    void newConnection(int socket) override {
        auto* c = new StreamConnection(_connector.get(), socket, "127.0.0.1");
        std::lock_guard<std::mutex> g(_m);
        _threads.emplace_back([this, c] {
            serve(c);
            delete c;
        });
    }
    const std::string& port() const { return _port; }
    uint64_t lastWriteHash() { return _writeHash.load(); }

  private:
    static std::string take(StreamMessage* in) {
        char* s = nullptr;
        in->readString(s);
        std::string r = s ? s : "";
        MessageBase::freeString(s);
        return r;
    }
    void serve(StreamConnection* c) {
        StreamMessage* in = c->getReadMessage();
        StreamMessage* out = c->getWriteMessage();
        int type, form, code;
        if (in->readInt32(type) || in->readInt32(form)) return;
        take(in);
        take(in);
        if (in->readInt32(code)) return;
        std::string name = take(in);
        if (code == FT_GET_FILE) {
            int fd = open(name.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat st;
            if (fd < 0 || fstat(fd, &st) != 0) {
                out->writeInt64(-1);
                out->writeInt32(15);
                out->writeString("Object Not Found");
                out->flush();
                if (fd >= 0) close(fd);
                return;
            }
            std::vector<char> b(FT_FRAME_SIZE);
            long long at = 0;
            while (at < st.st_size) {
                ssize_t r = pread(fd, b.data(), b.size(), at);
                if (r <= 0) break;
                out->writeInt64(st.st_size);
                out->writeBytes(static_cast<size_t>(r), b.data());
                if (c->writeError()) break;
                at += r;
            }
            out->flush();
            close(fd);
            return;
        }
        int mode;
        if (code != FT_WRITE_FILE || in->readInt32(mode)) return;
        int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        out->writeInt32(fd >= 0 ? 0 : 28);
        if (fd < 0) out->writeString("Generic I/O Error");
        out->flush();
        if (fd < 0) return;
        StreamHash hash;
        bool ok = true;
        for (;;) {
            long long offset;
            if (in->readInt64(offset)) {
                ok = false;
                break;
            }
            if (offset == -1) break;
            size_t n = 0;
            char* bytes = nullptr;
            if (in->readBytes(n, bytes)) {
                ok = false;
                break;
            }
            if (pwrite(fd, bytes, n, offset) != static_cast<ssize_t>(n)) ok = false;
            hash.take(reinterpret_cast<unsigned char*>(bytes), n);
            MessageBase::freeBytes(bytes);
        }
        close(fd);
        _writeHash = ok ? hash.done() : 0;
        out->writeInt32(ok ? 0 : 28);
        if (!ok) out->writeString("Generic I/O Error");
        out->flush();
        int more;
        while (in->readInt32(more) == 0) {
        }
    }

    std::unique_ptr<StreamConnector> _connector;
    std::string _port;
    std::mutex _m;
    std::vector<std::thread> _threads;
    std::atomic<uint64_t> _writeHash{0};
};

struct Setup {
    std::unique_ptr<Receiver> receiver;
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
        std::string dir = benchDir();
        s->source = dir + "/ftstream-bench-source." + std::to_string(getpid());
        s->written = dir + "/ftstream-bench-written." + std::to_string(getpid());
        s->copied = dir + "/ftstream-bench-copied." + std::to_string(getpid());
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
        s->receiver = std::make_unique<Receiver>(f.leaf);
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
        if (s->receiver->port().empty()) return s;
        // Both sides must run the same cipher for the ratio to mean anything.
        StreamConnection probe("127.0.0.1", s->receiver->port().c_str(), f.principal.cert,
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
                auto* copy = new FileCopy("127.0.0.1", s.receiver->port().c_str(), s.source.c_str(),
                                          &caller(), f.principal.cert, f.principal.key, input);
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
                auto* w = new RemoteWriter("127.0.0.1", s.receiver->port().c_str(),
                                           s.written.c_str(), &caller(), f.principal.cert,
                                           f.principal.key, 0600);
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
                bool same = s.receiver->lastWriteHash() == s.sourceHash;
                pair.untimed([&] { unlink(s.written.c_str()); });
                return sent && closed && same;
            },
            [&] {
                int store = open(s.written.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                bool ok = store >= 0 && rawStream(s, s.rawClient->ssl(), s.rawServer->ssl(), store);
                if (store >= 0) close(store);
                pair.untimed([&] { unlink(s.written.c_str()); });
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
        if (made && !made->source.empty()) unlink(made->source.c_str());
    }
} cleanup;

}  // namespace
