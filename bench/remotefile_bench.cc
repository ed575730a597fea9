// Relayed remote-file reads beside the same bytes over a raw TLS stream, in
// the same run.
//
// Ours: a session opens a file of agent "a1" through a provider relayed via
// the test peer (tests/support/dirpeer.h), whose agent answers each
// "readBytes" execute with one FileIo record of 64 KiB; the reader thread
// feeds the Input (spooled) and one reader drains it. Peer: raw OpenSSL on
// blocking sockets streaming the same bytes in 64 KiB records to a reader.
// Floor: hashing the bytes in memory, which every side also does. Each side
// checks the hash of what it delivered. VANTREL_REMOTEFILE_BENCH_MB sets the
// size (16 by default).

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/pair.h"
#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/execdirthread.h"
#include "dir/netclientspi.h"
#include "ft/input.h"
#include "object/dirname.h"
#include "tests/coms/connfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

constexpr size_t kChunk = 65536;

// Passing the previous result as h continues the hash, so hashing in chunks of any size gives the
// same value as hashing the whole at once. The readers below start from the same literal as this
// default; changing one without the others makes their checks fail.
uint64_t hashOf(const unsigned char* p, size_t n, uint64_t h = 1469598103934665603ull) {
    for (size_t i = 0; i < n; i++) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

size_t volumeBytes() {
    const char* mb = getenv("VANTREL_REMOTEFILE_BENCH_MB");
    long n = mb ? strtol(mb, nullptr, 10) : 16;
    // Text that is not a number parses as 0, so it ends up as 1 MiB, as do zero and negative
    // values.
    if (n < 1) n = 1;
    return static_cast<size_t>(n) * 1024 * 1024;
}

// What the three sides share across iterations. ok turns true only at the last step of setup(), so
// a half-built Setup is recognised by it.
struct Setup {
    std::unique_ptr<dirpeer::Peer> peer;
    NetClientSPI parent;
    Directory* dir = nullptr;
    NetClientSPI* spi = nullptr;
    std::unique_ptr<DirName> name;
    std::string content;
    uint64_t hash = 0;
    std::unique_ptr<connfix::RawPeer> rawClient, rawServer;
    bool ok = false;
};

// Builds the Setup on the first call and returns the same one afterwards, so a failed set-up is
// not tried again. The object is never deleted and its address stays fixed, which matters because
// spi is given a pointer to parent.
Setup& setup() {
    static Setup* s = [] {
        // With the signal ignored, a write to a closed connection returns an error instead of
        // ending the process.
        signal(SIGPIPE, SIG_IGN);
        auto* s = new Setup();
        const certs::Fixture& fx = certs::get();
        Directory::init();
        ExecDirThread::ensureStarted(true);
        Connection::setTrustFile(fx.caFile.c_str());
        s->content.resize(volumeBytes());
        uint64_t x = 0x9E3779B97F4A7C15ull;
        // The fixed seed gives the same bytes on every run of the same size. The size is a whole
        // number of MiB, hence a multiple of 8, so no tail is left unfilled.
        for (size_t k = 0; k + 8 <= s->content.size(); k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&s->content[k], &x, 8);
        }
        s->hash = hashOf(reinterpret_cast<const unsigned char*>(s->content.data()),
                         s->content.size());

        dirpeer::Peer::Options o;
        o.caCert = fx.ca.cert;
        o.caKey = fx.ca.key;
        o.serverVersion = 2;
        s->peer = std::make_unique<dirpeer::Peer>(o);
        if (s->peer->port() == 0) return s;
        s->peer->serveFiles(static_cast<int>(kChunk));
        s->peer->setFile("data/file.bin", s->content);

        s->dir = new Directory();
        // Gives the directory counted references of its own, so a release on its side leaves the
        // fixture's pointers valid.
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        s->dir->_cert = fx.principal.cert;
        s->dir->_key = fx.principal.key;
        int serial = static_cast<int>(ASN1_INTEGER_get(X509_get0_serialNumber(fx.principal.cert)));
        s->dir->_principal = new Principal(fx.principalText.c_str(), "Test Domain CA",
                                           fx.domainText.c_str(), serial);
        s->parent.host = strdup("127.0.0.1");
        s->parent.port = strdup(std::to_string(s->peer->port()).c_str());
        Asset a;
        a.id = strdup("a1");
        a.name = strdup("a1");
        a.hostname = strdup("127.0.0.1");
        s->spi = new NetClientSPI(s->dir, &s->parent, "dom", &a, "Ha1", nullptr);
        {
            CriticalBlockGuard g(_providerCb);
            Directory::pushProvider(new Directory::ProviderEntry{s->spi, strdup("Ha1"), 1, nullptr});
        }
        // The connection comes up in the background; this polls for up to 500 x 10 ms, about 5
        // seconds, plus the time of the checks.
        for (int i = 0; i < 500 && !s->spi->isConnected(); i++) usleep(10000);
        if (!s->spi->isConnected()) return s;
        int status = 0;
        s->name.reset(DirName::createFromString(
            "//host:id=\"a1\"/filesystem:/dir:name=\"data\"/file:name=\"file.bin\"", &status));
        if (!s->name) return s;

        connfix::RawListener l;
        // Accept and connect must run at the same time, since each end of a TLS handshake waits
        // for the other. The join comes before rawServer is read and before the listener goes out
        // of scope.
        std::thread t([&] { s->rawServer = connfix::RawPeer::accept(l.acceptFd(5000), fx.leaf); });
        s->rawClient = connfix::RawPeer::connect(l.port(), &fx.principal);
        t.join();
        if (!s->rawClient || !s->rawClient->ok() || !s->rawServer || !s->rawServer->ok()) return s;
        // A zero timeout means wait without limit, so a slow opposite end blocks the raw stream
        // instead of failing it.
        struct timeval none {
            0, 0
        };
        setsockopt(s->rawServer->fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        setsockopt(s->rawClient->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        s->ok = true;
        return s;
    }();
    return *s;
}

// Opens the file anew on each call, so the timed figure includes opening and closing as well as
// the transfer.
bool relayedRead(Setup& s) {
    int status = -1;
    std::unique_ptr<Input> in(s.dir->openForRead(s.name.get(), nullptr, &status));
    if (!in || status != 0) return false;
    std::vector<unsigned char> b(kChunk);
    uint64_t h = 1469598103934665603ull;
    size_t got = 0;
    int r;
    while ((r = in->read(b.data(), static_cast<int>(b.size()))) > 0) {
        h = hashOf(b.data(), static_cast<size_t>(r), h);
        got += static_cast<size_t>(r);
    }
    // Only -1 counts as a proper end of file; a loop ended by 0 or another negative value fails
    // even if all the bytes arrived.
    return r == -1 && got == s.content.size() && h == s.hash;
}

bool rawRead(Setup& s) {
    size_t got = 0;
    uint64_t h = 1469598103934665603ull;
    // Reading needs its own thread: with blocking sockets, one thread doing both would stall in
    // the write once the socket buffers filled. got and h belong to the reader until the join,
    // after which this thread may check them.
    std::thread reader([&] {
        std::vector<unsigned char> b(kChunk);
        while (got < s.content.size()) {
            int r = SSL_read(s.rawClient->ssl(), b.data(), static_cast<int>(b.size()));
            if (r <= 0) break;
            h = hashOf(b.data(), static_cast<size_t>(r), h);
            got += static_cast<size_t>(r);
        }
    });
    bool sent = true;
    for (size_t at = 0; sent && at < s.content.size(); at += kChunk) {
        int n = static_cast<int>(std::min(kChunk, s.content.size() - at));
        sent = SSL_write(s.rawServer->ssl(), s.content.data() + at, n) == n;
    }
    reader.join();
    return sent && got == s.content.size() && h == s.hash;
}

// Hashes the content in the same chunk size but moves no data, so the gap between this and the
// other sides is the cost of delivery.
bool floorHash(Setup& s) {
    uint64_t h = 1469598103934665603ull;
    for (size_t at = 0; at < s.content.size(); at += kChunk) {
        size_t n = std::min(kChunk, s.content.size() - at);
        h = hashOf(reinterpret_cast<const unsigned char*>(s.content.data()) + at, n, h);
    }
    benchmark::DoNotOptimize(h);
    return h == s.hash;
}

void BM_RemoteFile_RelayedRead(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("set-up failed");
        return;
    }
    // An item here is one byte, with bytesPerItem left at 1: 16,777,216 bytes in 0.1 seconds shows
    // as about 167.8 MB/s.
    benchpair::Pair pair(state, "relayed remote-file read (readBytes executes); floor: hash",
                         benchpair::Unit::kMegabytesPerSecond,
                         static_cast<double>(s.content.size()));
    for (auto _ : state) {
        bool ok = pair.iteration([&] { return relayedRead(s); }, [&] { return rawRead(s); },
                                 [&] { return floorHash(s); });
        if (!ok) break;
    }
    pair.finish();
}
// Real time matters because other threads do part of the work while the benchmark thread waits,
// which its own CPU time would miss. Over five iterations, ours and peer each go first twice and
// the floor once.
BENCHMARK(BM_RemoteFile_RelayedRead)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
