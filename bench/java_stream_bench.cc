// A remote file read from Java through VelInputStream, beside the native
// Input on the same file and raw TLS carrying the same bytes, in the same
// run and interleaved.
//
// The session reaches agent "a1" through an asset provider that talks to the
// directory test peer (tests/support/dirpeer.h) and whose file-transfer port
// is the test receiver's (tests/support/ftreceiver.h); the file lives under
// the receiver's root. Ours: a Java loop (bench/java/StreamBenchHarness)
// opens a VelInputStream on a Java handle of that session and drains it in
// 64 KiB blocks. Peer: the native Input of Directory::openForRead on the same
// session and name, drained the same way. Floor: raw OpenSSL on blocking
// loopback sockets streaming the file's bytes to a reader. Every side fills
// whole blocks and hashes them with one word-wise hash (the same code in
// Java and here), and each result is checked against the file's hash. The
// goal: ours within 1.2x of the peer. VANTREL_JAVA_STREAM_BENCH_MB sets the
// size (1024 by default); the files live in VANTREL_JAVA_STREAM_BENCH_DIR
// (default TMPDIR or /tmp).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/javavm.h"
#include "bench/pair.h"
#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/netclientspi.h"
#include "ft/input.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/sessions.h"
#include "object/dirname.h"
#include "tests/coms/connfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"
#include "tests/support/ftreceiver.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

namespace fs = std::filesystem;

constexpr size_t kBlock = 65536;
constexpr uint64_t kSeed = 1469598103934665603ull;

// The harness's hash, word by word: each block's little-endian words, then
// its rest as one zero-filled word.
inline uint64_t mix(uint64_t h, uint64_t w) {
    h = (h ^ w) * 1099511628211ull;
    return h ^ (h >> 29);
}

uint64_t hashBlock(uint64_t h, const unsigned char* b, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        memcpy(&w, b + i, 8);
        h = mix(h, w);
    }
    if (i < n) {
        uint64_t w = 0;
        for (int k = 0; i < n; i++, k++) w |= static_cast<uint64_t>(b[i]) << (8 * k);
        h = mix(h, w);
    }
    return h;
}

std::string benchDir() {
    const char* d = getenv("VANTREL_JAVA_STREAM_BENCH_DIR");
    if (!d) d = getenv("TMPDIR");
    return d && *d ? d : "/tmp";
}

size_t volumeBytes() {
    const char* mb = getenv("VANTREL_JAVA_STREAM_BENCH_MB");
    long n = mb ? strtol(mb, nullptr, 10) : 1024;
    if (n < 1) n = 1;
    return static_cast<size_t>(n) * 1024 * 1024;
}

struct Setup {
    JNIEnv* env = nullptr;
    std::string error = "set-up failed";
    std::string root, source;
    size_t size = 0;
    uint64_t hash = 0;
    std::unique_ptr<ftrecv::Receiver> receiver;
    std::unique_ptr<dirpeer::Peer> peer;
    Directory* dir = nullptr;
    NetClientSPI* spi = nullptr;
    std::unique_ptr<DirName> name;
    // Java: the harness class and method, a DirectoryImpl over `dir`, the
    // name, the block and the result array (global references).
    jclass harness = nullptr;
    jmethodID drain = nullptr;
    jobject jdir = nullptr, jname = nullptr;
    jbyteArray block = nullptr;
    jlongArray out = nullptr;
    std::unique_ptr<connfix::RawPeer> rawClient, rawServer;
    bool ok = false;
};

jobject global(JNIEnv* e, jobject local) {
    jobject g = local ? e->NewGlobalRef(local) : nullptr;
    if (local) e->DeleteLocalRef(local);
    return g;
}

// Writes the file the receiver serves: bytes that do not compress.
bool writeSource(Setup& s) {
    fs::create_directories(fs::path(s.source).parent_path());
    int fd = open(s.source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<unsigned char> b(kBlock);
    uint64_t x = 0x9E3779B97F4A7C15ull, h = kSeed;
    for (size_t at = 0; at < s.size; at += b.size()) {
        for (size_t k = 0; k < b.size(); k += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            memcpy(&b[k], &x, 8);
        }
        size_t n = std::min(b.size(), s.size - at);
        if (write(fd, b.data(), n) != static_cast<ssize_t>(n)) {
            close(fd);
            return false;
        }
        h = hashBlock(h, b.data(), n);
    }
    close(fd);
    s.hash = h;
    return true;
}

Setup* made = nullptr;

Setup& setup() {
    static Setup* s = [] {
        signal(SIGPIPE, SIG_IGN);
        auto* s = new Setup();
        s->env = benchjvm::env(&s->error);
        if (!s->env) return s;
        JNIEnv* e = s->env;
        velSetEnv(e);
        const certs::Fixture& fx = certs::get();
        Directory::init();
        Connection::setTrustFile(fx.caFile.c_str());
        s->size = volumeBytes();
        s->root = benchDir() + "/java-stream-bench." + std::to_string(getpid());
        if (mkdir(s->root.c_str(), 0700) != 0) return s;

        const char* text = "//host:id=\"a1\"/file:name=\"data.bin\"";
        int status = 0;
        s->name.reset(DirName::createFromString(text, &status));
        if (!s->name) return s;
        // The peer names the resolved object after its class: the remote
        // path is "file:" and the name's text, kept under the receiver's root.
        char* full = s->name->toString(nullptr);
        s->source = s->root + "/file:" + (full ? full : "");
        free(full);
        if (!writeSource(*s)) return s;

        ftrecv::Options o;
        o.root = s->root;
        o.record = false;
        o.maxFileBytes = static_cast<long long>(s->size);
        s->receiver = std::make_unique<ftrecv::Receiver>(o);
        if (s->receiver->start() <= 0) return s;

        dirpeer::Peer::Options po;
        po.caCert = fx.ca.cert;
        po.caKey = fx.ca.key;
        po.identity = dirpeer::Identity::KeyOnFile;
        po.serverVersion = 2;
        s->peer = std::make_unique<dirpeer::Peer>(po);
        if (s->peer->port() == 0) return s;

        s->dir = new Directory();
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        s->dir->_cert = fx.principal.cert;
        s->dir->_key = fx.principal.key;
        int serial = static_cast<int>(ASN1_INTEGER_get(X509_get0_serialNumber(fx.principal.cert)));
        s->dir->_principal = new Principal(fx.principalText.c_str(), "Test Domain CA",
                                           fx.domainText.c_str(), serial);
        Asset a;
        a.id = strdup("a1");
        a.name = strdup("a1");
        a.hostname = strdup("127.0.0.1");
        a.port = s->peer->port();
        a.ftport = s->receiver->port();
        std::string key = s->peer->keyOnFilePem();
        a.key = key.empty() ? nullptr : strdup(key.c_str());
        s->spi = new NetClientSPI(s->dir, nullptr, "dom", &a, "Ha1", nullptr);
        {
            CriticalBlockGuard g(_providerCb);
            Directory::pushProvider(new Directory::ProviderEntry{s->spi, strdup("Ha1"), 1, nullptr});
        }
        for (int i = 0; i < 500 && !s->spi->isConnected(); i++) usleep(10000);
        if (!s->spi->isConnected()) {
            s->error = "the provider did not connect";
            return s;
        }

        jclass hc = e->FindClass("StreamBenchHarness");
        if (!hc) {
            e->ExceptionDescribe();
            s->error = "no StreamBenchHarness class";
            return s;
        }
        s->harness = static_cast<jclass>(global(e, hc));
        s->drain = e->GetStaticMethodID(
            s->harness, "drain",
            "(Lcom/quen/vantrel/Directory;Lcom/quen/vantrel/DirName;[B[J)V");
        s->jdir = global(e, wrapSession(e, s->dir));
        jclass nc = e->FindClass("com/quen/vantrel/DirName");
        jmethodID parse = nc ? e->GetStaticMethodID(nc, "createFromString",
                                                    "(Ljava/lang/String;)Lcom/quen/vantrel/DirName;")
                             : nullptr;
        jstring jt = newJString(e, text);
        s->jname = parse ? global(e, e->CallStaticObjectMethod(nc, parse, jt)) : nullptr;
        if (jt) e->DeleteLocalRef(jt);
        if (nc) e->DeleteLocalRef(nc);
        s->block = static_cast<jbyteArray>(global(e, e->NewByteArray(kBlock)));
        s->out = static_cast<jlongArray>(global(e, e->NewLongArray(3)));
        if (!s->drain || !s->jdir || !s->jname || !s->block || !s->out || e->ExceptionCheck()) {
            e->ExceptionDescribe();
            s->error = "the Java side could not be set up";
            return s;
        }

        connfix::RawListener l;
        std::thread t([&] { s->rawServer = connfix::RawPeer::accept(l.acceptFd(5000), fx.leaf); });
        s->rawClient = connfix::RawPeer::connect(l.port(), &fx.principal);
        t.join();
        if (!s->rawClient || !s->rawClient->ok() || !s->rawServer || !s->rawServer->ok()) return s;
        struct timeval none {
            0, 0
        };
        setsockopt(s->rawServer->fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
        setsockopt(s->rawClient->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        s->ok = true;
        return s;
    }();
    made = s;
    return *s;
}

// The file (a GiB by default) goes with the process.
struct Cleanup {
    ~Cleanup() {
        if (made && !made->root.empty()) {
            std::error_code ec;
            fs::remove_all(made->root, ec);
        }
    }
} cleanup;

bool javaRead(Setup& s) {
    JNIEnv* e = s.env;
    e->CallStaticVoidMethod(s.harness, s.drain, s.jdir, s.jname, s.block, s.out);
    if (e->ExceptionCheck()) {
        e->ExceptionDescribe();
        return false;
    }
    jlong r[3];
    e->GetLongArrayRegion(s.out, 0, 3, r);
    return r[0] == static_cast<jlong>(s.size) && static_cast<uint64_t>(r[1]) == s.hash &&
           r[2] == -1;
}

bool nativeRead(Setup& s) {
    int status = -1;
    std::unique_ptr<Input> in(s.dir->openForRead(s.name.get(), nullptr, &status));
    if (!in || status != 0) return false;
    std::vector<unsigned char> b(kBlock);
    uint64_t h = kSeed;
    size_t total = 0;
    int r = 0;
    for (;;) {
        size_t n = 0;
        while (n < b.size() && (r = in->read(b.data() + n, static_cast<int>(b.size() - n))) > 0)
            n += static_cast<size_t>(r);
        if (n > 0) {
            h = hashBlock(h, b.data(), n);
            total += n;
        }
        if (n < b.size()) break;
    }
    in->close();
    return r == -1 && total == s.size && h == s.hash;
}

bool rawRead(Setup& s) {
    size_t total = 0;
    uint64_t h = kSeed;
    std::thread reader([&] {
        std::vector<unsigned char> b(kBlock);
        while (total < s.size) {
            size_t n = 0;
            size_t want = std::min(b.size(), s.size - total);
            while (n < want) {
                int r = SSL_read(s.rawClient->ssl(), b.data() + n, static_cast<int>(want - n));
                if (r <= 0) return;
                n += static_cast<size_t>(r);
            }
            h = hashBlock(h, b.data(), n);
            total += n;
        }
    });
    int fd = open(s.source.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> b(kBlock);
    bool sent = fd >= 0;
    for (size_t at = 0; sent && at < s.size;) {
        ssize_t r = pread(fd, b.data(), b.size(), static_cast<off_t>(at));
        if (r <= 0 || SSL_write(s.rawServer->ssl(), b.data(), static_cast<int>(r)) != r) sent = false;
        at += static_cast<size_t>(r > 0 ? r : 0);
    }
    if (fd >= 0) close(fd);
    // A send that failed part-way would leave the reader waiting for ever.
    if (!sent) shutdown(SSL_get_fd(s.rawClient->ssl()), SHUT_RDWR);
    reader.join();
    return sent && total == s.size && h == s.hash;
}

void BM_JavaStream_Read(benchmark::State& state) {
    Setup& s = setup();
    if (!s.ok) return state.SkipWithError(s.error.c_str());
    benchpair::Pair pair(state,
                         "remote file read from Java (VelInputStream) vs native Input; floor: raw "
                         "TLS",
                         benchpair::Unit::kMegabytesPerSecond, static_cast<double>(s.size));
    for (auto _ : state)
        if (!pair.iteration([&] { return javaRead(s); }, [&] { return nativeRead(s); },
                            [&] { return rawRead(s); }))
            break;
    pair.finish();
}
BENCHMARK(BM_JavaStream_Read)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

#endif
