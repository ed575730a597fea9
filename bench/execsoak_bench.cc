// Soak of remote execution: a client session runs 1,000,000 executes, one
// after the other, against the test peer in a process of its own (this
// binary with --role=execpeer), over mutually authenticated loopback TLS.
// The process's memory is read after a warm-up and again after the run, once
// the exec-dir thread has freed every helper and result: resident set size
// (/proc/self/statm) and the allocator's bytes in use (mallinfo2), so that
// anything a request leaves behind shows as growth. Counters: executes_per_s,
// p50_us, p99_us, rss_growth_bytes, heap_growth_bytes, executes, and the
// resident size's growth read after malloc_trim each time
// (rss_trimmed_growth_bytes: freed pages the allocator kept aside). The goal is
// growth under 1 KiB in all. VANTREL_SOAK_EXECUTES sets a smaller count for a
// first look.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/roles.h"
#include "bench/tlspeer.h"
#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/exechelper.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "object/any.h"
#include "object/dirname.h"
#include "tests/support/certfixture.h"
#include "tests/support/childpeer.h"
#include "tests/support/dirpeer.h"

namespace {

using Clock = std::chrono::steady_clock;

long long executesToRun() {
    const char* n = getenv("VANTREL_SOAK_EXECUTES");
    long long v = n ? atoll(n) : 0;
    return v > 0 ? v : 1000000;
}

long long rssBytes() {
    FILE* f = fopen("/proc/self/statm", "r");
    long long pages = 0, resident = 0;
    if (f != nullptr) {
        if (fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * sysconf(_SC_PAGESIZE);
}

long long heapBytes() {
    struct mallinfo2 m = mallinfo2();
    return static_cast<long long>(m.uordblks + m.hblkhd);
}

// One execute on the session's root, waited for: seconds, or -1 when it
// failed or did not carry its own id back.
double executeOnce(Directory* session, DirName* root) {
    auto t0 = Clock::now();
    FutureResult* fr = session->execute(root, nullptr, "op", nullptr);
    auto deadline = t0 + std::chrono::seconds(30);
    fr->_waitBlock.lock();
    while (!fr->_complete && Clock::now() < deadline) fr->_waitBlock.wait(100);
    bool ok = fr->_complete && !fr->_isError && fr->_result != nullptr &&
              fr->_result->getString() != nullptr &&
              std::to_string(fr->_id) == fr->_result->getString();
    fr->_waitBlock.unlock();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    FutureResult::destroy(fr);
    return ok ? s : -1;
}

// Waits (bounded) until the exec-dir thread has freed every helper and the
// results are back to `results`.
void settle(int results) {
    for (int i = 0; i < 2000; i++) {
        if (ExecHelper::_execHelpers.load() == 0 && FutureResult::_futureResults.load() <= results)
            return;
        usleep(5000);
    }
}

void Execute_Soak(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    const certs::Fixture& fx = certs::get();
    std::string caCert = certs::writePemFile(fx.ca.cert);
    std::string caKey = certs::heldFile(certs::keyPem(fx.ca.key));
    // The peer program: answers each execute at once with its request id as
    // the text.
    benchpair::RoleChild peer({"/proc/self/exe", "--role=execpeer", caCert, caKey}, 1);
    if (peer.port() == 0) {
        state.SkipWithError("the peer program did not start");
        return;
    }
    Directory::init();
    registerNetClientFactories();
    Connection::setTrustFile(fx.caFile.c_str());
    X509_up_ref(fx.principal.cert);
    EVP_PKEY_up_ref(fx.principal.key);
    int status = 0;
    std::string port = std::to_string(peer.port());
    Directory* session = Directory::startClientDirectoryService(
        nullptr, "127.0.0.1", port.c_str(), fx.principal.cert, fx.principal.key, &status);
    if (session == nullptr) {
        state.SkipWithError("no session");
        return;
    }
    DirName root;
    long long n = executesToRun();
    // Written through before the first reading, so that its pages do not
    // count as growth.
    std::vector<float> us(static_cast<size_t>(n), -1.0f);
    for (auto _ : state) {
        // Warm-up: the connection, the thread's queues and the allocator's
        // pools reach their working size.
        for (int i = 0; i < 20000; i++) {
            if (executeOnce(session, &root) < 0) {
                state.SkipWithError("a warm-up execute failed");
                return;
            }
        }
        settle(FutureResult::_futureResults.load());
        int results = FutureResult::_futureResults.load();
        long long rss0 = rssBytes(), heap0 = heapBytes();
        // The same after the allocator has handed its free pages back: what
        // stays is what the process still holds.
        malloc_trim(0);
        long long trimmed0 = rssBytes();
        auto t0 = Clock::now();
        for (long long i = 0; i < n; i++) {
            double s = executeOnce(session, &root);
            if (s < 0) {
                state.SkipWithError(("execute " + std::to_string(i) + " failed").c_str());
                return;
            }
            us[static_cast<size_t>(i)] = static_cast<float>(s * 1e6);
        }
        double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
        settle(results);
        long long rss1 = rssBytes(), heap1 = heapBytes();
        malloc_trim(0);
        long long trimmed1 = rssBytes();
        std::vector<float> sorted = us;
        std::sort(sorted.begin(), sorted.end());
        state.counters["executes"] = static_cast<double>(n);
        state.counters["executes_per_s"] = static_cast<double>(n) / seconds;
        state.counters["p50_us"] = sorted[sorted.size() / 2];
        state.counters["p99_us"] = sorted[static_cast<size_t>(0.99 * (sorted.size() - 1))];
        state.counters["rss_growth_bytes"] = static_cast<double>(rss1 - rss0);
        state.counters["heap_growth_bytes"] = static_cast<double>(heap1 - heap0);
        state.counters["rss_trimmed_growth_bytes"] = static_cast<double>(trimmed1 - trimmed0);
        state.counters["rss_before_kib"] = static_cast<double>(rss0) / 1024;
        state.counters["heap_before_kib"] = static_cast<double>(heap0) / 1024;
        state.counters["tracked_requests"] =
            static_cast<double>(static_cast<NetClientSPI*>(session->_provider)->trackedRequests());
    }
    Directory::dispose(session);
    Connection::setTrustFile(nullptr);
}
BENCHMARK(Execute_Soak)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

namespace benchroles {

// --role=execpeer <ca cert> <ca key> [search=ENTRIES/PARTS] [sizefile=PATH]:
// with a search answer of ENTRIES in PARTS parts, and the payload size of the
// first execute request written to PATH.
int execPeerRole(int argc, char** argv) {
    if (argc < 4) return 2;
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    FILE* cf = fopen(argv[2], "r");
    FILE* kf = fopen(argv[3], "r");
    X509* ca = cf ? PEM_read_X509(cf, nullptr, nullptr, nullptr) : nullptr;
    EVP_PKEY* caKey = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    if (cf) fclose(cf);
    if (kf) fclose(kf);
    if (ca == nullptr || caKey == nullptr) return 3;
    int entries = 0, parts = 0;
    std::string sizeFile;
    for (int i = 4; i < argc; i++) {
        if (sscanf(argv[i], "search=%d/%d", &entries, &parts) == 2) continue;
        if (strncmp(argv[i], "sizefile=", 9) == 0) sizeFile = argv[i] + 9;
        else return 2;
    }
    dirpeer::Peer::Options o;
    o.caCert = ca;
    o.caKey = caKey;
    o.serverVersion = 2;
    auto sized = std::make_shared<std::atomic<bool>>(sizeFile.empty());
    o.handlers[DirProtocol::M_EXECUTE] = [sizeFile, sized](dirpeer::Peer& p, dirpeer::Request& r) {
        if (!sized->exchange(true)) {
            size_t n = 0;
            for (auto* b = r.message->_firstBuffer; b; b = b->_next) n += b->_used;
            if (FILE* f = fopen(sizeFile.c_str(), "w")) {
                fprintf(f, "%zu\n", n);
                fclose(f);
            }
        }
        p.reply(r, dirpeer::Peer::executeResult(r.id, std::to_string(r.id).c_str()));
    };
    int rc = 0;
    {
        dirpeer::Peer peer(o);
        if (entries > 0 && parts > 0) peer.setSearch(entries, parts);
        if (peer.port() == 0) {
            rc = 4;
        } else {
            childpeer::announcePortAndWait(peer.port());
        }
    }
    X509_free(ca);
    EVP_PKEY_free(caKey);
    return rc;
}

}  // namespace benchroles
