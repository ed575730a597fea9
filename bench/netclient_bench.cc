// The network directory provider at work against the test peer (in a process
// of its own, playing the domain server: the execpeer role) over mutually
// authenticated loopback TLS 1.2.
//
// Execute: the path a user takes. A client session's Directory::execute on
// the session's root (no name to resolve, so no resolve round trip): the
// exec-dir thread sends the request through the provider, the coms thread
// reads the reply, the exec-dir thread completes the caller's result and the
// caller, waiting on its wait block, wakes. The peer's handler answers each
// request at once with one execute reply whose text result is the request id,
// which the caller checks.
//
// Beside it, in the same run and interleaved (benchpair::Pair rotates the
// order every iteration), the same exchange with the same frame sizes:
//  - peer: this system's own Connection ping-pong (transport without the
//    directory) with an answering connector in a process of its own (the
//    tlsnumbered role); the caller sends from its thread and waits for the
//    answer on a condition, as it does on a result;
//  - floor: raw OpenSSL on blocking SSL_write/SSL_read, the client here and
//    the echo in a process of its own (the tlsecho role).
// Every answer carries the number of its request and is checked.
//
// ExecuteSequential: 10,000 rounds of one of each. Counters: the mean of each
// side (ours, peer, floor), ours_p50_us, ours_p99_us, conn_p50_us, conn_p99_us,
// raw_p50_us, raw_p99_us, p50_vs_raw (the goal: at most 2), the frame sizes
// and the process's open connections (all on the one connection thread).
// ExecuteOutstanding: waves of 100 requests outstanding on each side, timed
// from the first send to the last answer; the rate (items/s) of each, from the
// median wave of each side (a wave is a few milliseconds: one stall of the
// shared machine moved the mean of a whole run).
//
// SearchPartial: a session's search returning 10,000 entries in 10 partial
// parts (each part after our acknowledgement of the one before), beside the
// floor: the same ten messages, built once here with the peer's own builder,
// only decoded by the directory protocol's readers. Both count 10,000 entries.

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/pair.h"
#include "bench/tlspeer.h"
#include "coms/connection.h"
#include "coms/connector.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "object/any.h"
#include "object/dirname.h"
#include "object/enumeration.h"
#include "tests/coms/connfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOutstanding = 100;
constexpr int kSearchEntries = 10000;
constexpr int kSearchParts = 10;
// Every wait of a side is bounded: a lost answer fails the run, never hangs it.
constexpr int kWaitMs = 10000;

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double percentileUs(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))] * 1e6;
}

// The payload bytes of a built message as they go on the wire (after the
// 9-byte frame header).
std::string payloadOf(Message& m) {
    return connfix::frameBytes(m).substr(9);
}

// Counts answers and remembers the last one's number; a waiter wakes when
// the count reaches its target.
class Answers {
  public:
    void reset(long target) {
        std::lock_guard<std::mutex> g(m_);
        count_ = 0;
        target_ = target;
        wrong_ = false;
    }
    void add(long long number, bool right) {
        std::lock_guard<std::mutex> g(m_);
        last_ = number;
        wrong_ = wrong_ || !right;
        if (++count_ >= target_) cv_.notify_all();
    }
    // True when the target was reached in time with no wrong answer.
    bool wait(long long* last = nullptr) {
        std::unique_lock<std::mutex> g(m_);
        bool ok = cv_.wait_for(g, std::chrono::milliseconds(kWaitMs),
                               [&] { return count_ >= target_; });
        if (last != nullptr) *last = last_;
        return ok && !wrong_;
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    long count_ = 0;
    long target_ = 0;
    long long last_ = -1;
    bool wrong_ = false;
};

// ---- the peer process's side and our session

struct Remote {
    std::unique_ptr<benchpair::RoleChild> peer;
    Directory* session = nullptr;
    DirName root;  // no component: the execute goes to the session's root
    size_t requestBytes = 0;  // the execute request's payload, as the peer received it
    size_t replyBytes = 0;    // the payload of one execute reply
    std::string error;

    Remote() {
        signal(SIGPIPE, SIG_IGN);
        const certs::Fixture& fx = certs::get();
        // One answer per request, carrying the request id as its text; the
        // first request's size written to a file.
        char sizeFile[] = "/tmp/vantrel_netclient_bench.XXXXXX";
        int fd = mkstemp(sizeFile);
        if (fd < 0) {
            error = "no temporary file";
            return;
        }
        close(fd);
        std::vector<std::string> ca = benchpair::pairFiles(fx.ca);
        peer = std::make_unique<benchpair::RoleChild>(
            std::vector<std::string>{"/proc/self/exe", "--role=execpeer", ca[0], ca[1],
                                     "search=" + std::to_string(kSearchEntries) + "/" +
                                         std::to_string(kSearchParts),
                                     std::string("sizefile=") + sizeFile},
            1);
        if (!peer->ok()) {
            unlink(sizeFile);
            error = "the peer did not start";
            return;
        }
        // After init: the result object encodes only once its kind is known.
        Directory::init();
        std::unique_ptr<Message> reply(dirpeer::Peer::executeResult(1000000, "1000000"));
        replyBytes = payloadOf(*reply).size();
        registerNetClientFactories();
        Connection::setTrustFile(fx.caFile.c_str());
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        int status = 0;
        std::string port = std::to_string(peer->port());
        session = Directory::startClientDirectoryService(
            nullptr, "127.0.0.1", port.c_str(), fx.principal.cert, fx.principal.key, &status);
        if (session == nullptr) {
            unlink(sizeFile);
            error = "no session: " + std::to_string(status);
            return;
        }
        // The first execute waits for the connection; then the request size
        // is known and the path is warm.
        for (int i = 0; i < 100; i++) {
            if (execute() < 0) {
                unlink(sizeFile);
                error = "the warm-up execute failed";
                return;
            }
        }
        if (FILE* f = fopen(sizeFile, "r")) {
            if (fscanf(f, "%zu", &requestBytes) != 1) requestBytes = 0;
            fclose(f);
        }
        unlink(sizeFile);
        if (requestBytes == 0) error = "the peer did not tell the request's size";
    }

    static bool right(FutureResult* fr) {
        return !fr->_isError && fr->_errorCode == 0 && fr->_result != nullptr &&
               fr->_result->getString() != nullptr &&
               std::to_string(fr->_id) == fr->_result->getString();
    }

    // One execute, waited for: its latency in seconds, or -1.
    double execute() {
        auto t0 = Clock::now();
        FutureResult* fr = session->execute(&root, nullptr, "op", nullptr);
        auto deadline = t0 + std::chrono::milliseconds(kWaitMs * 3);
        fr->_waitBlock.lock();
        while (!fr->_complete && Clock::now() < deadline) fr->_waitBlock.wait(100);
        bool ok = fr->_complete && right(fr);
        fr->_waitBlock.unlock();
        double s = since(t0);
        FutureResult::destroy(fr);
        return ok ? s : -1;
    }

    // A wave of kOutstanding executes at once; true when each gave its own id.
    bool wave() {
        struct Listener final : FutureResultListener {
            Answers answers;
            void onComplete(FutureResult* fr) override {
                fr->_waitBlock.lock();
                bool ok = right(fr);
                fr->_waitBlock.unlock();
                answers.add(fr->_id, ok);
            }
            void onUpdate(FutureResult*, ExecuteUpdate*) override {}
        };
        auto listener = std::make_unique<Listener>();
        listener->answers.reset(kOutstanding);
        FutureResult* results[kOutstanding];
        for (auto& fr : results) fr = session->execute(&root, listener.get(), "op", nullptr);
        bool ok = listener->answers.wait();
        for (auto* fr : results) {
            fr->_waitBlock.lock();
            ok = ok && fr->_complete && right(fr);
            fr->_waitBlock.unlock();
        }
        for (auto* fr : results) FutureResult::destroy(fr);
        // A result that has not completed may still tell its listener.
        if (!ok) listener.release();
        return ok;
    }

    // The whole partial search: its entry count, or -1.
    long search(const DirName* name) {
        int status = 0;
        DirectoryEnumeration* found = session->search(name, "*", &status);
        if (found == nullptr) return -1;
        long n = found->getCount();
        benchmark::DoNotOptimize(found->first());
        delete found;
        return n;
    }
};

Remote& remote() {
    static Remote* r = new Remote();
    return *r;
}

// A message's first Int64 is its round's number; the answer gives it back.
long long numberOf(const char* bytes) {
    long long n;
    std::memcpy(&n, bytes, 8);
    return n;
}

// ---- peer: this system's own connections

Message* sized(int type, size_t size, long long number) {
    return benchpair::numberedMessage(type, size, number);
}

long long readNumber(Message* m) {
    return benchpair::numberOfMessage(m);
}

class Caller : public ConnectionListener {
  public:
    int onReceive(Connection*, Message* m) override {
        long long n = readNumber(m);
        answers.add(n, n >= 0);
        return 0;
    }
    void onNoConnect(Connection*, int) override { complete.add(0, false); }
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override { complete.add(0, true); }
    Answers complete;
    Answers answers;
};

// Made once for the process: connectors live as long as it does.
struct Conns {
    std::unique_ptr<benchpair::RoleChild> echo;
    Caller caller;
    Connection* c = nullptr;
    size_t requestBytes;

    Conns(size_t request, size_t reply) : requestBytes(request) {
        const certs::Fixture& fx = certs::get();
        std::vector<std::string> files = benchpair::pairFiles(fx.leaf);
        echo = std::make_unique<benchpair::RoleChild>(
            std::vector<std::string>{"/proc/self/exe", "--role=tlsnumbered", files[0], files[1],
                                     std::to_string(reply)},
            1);
        if (!echo->ok()) return;
        caller.complete.reset(1);
        c = connfix::clientTo(std::to_string(echo->port()), &caller, &fx.leaf);
        if (c == nullptr) return;
        c->connect();
        if (!caller.complete.wait()) {
            Connection::destroy(c);
            c = nullptr;
            return;
        }
    }

    double one(long long number) {
        caller.answers.reset(1);
        auto t0 = Clock::now();
        c->send(sized(1, requestBytes, number));
        long long last = -1;
        bool ok = caller.answers.wait(&last);
        double s = since(t0);
        return ok && last == number ? s : -1;
    }

    bool wave(long long base) {
        caller.answers.reset(kOutstanding);
        for (int i = 0; i < kOutstanding; i++) c->send(sized(1, requestBytes, base + i));
        long long last = -1;
        // In order on one connection: the last answer is the last request's.
        return caller.answers.wait(&last) && last == base + kOutstanding - 1;
    }
};

Conns& conns(const Remote& r) {
    static Conns* c = new Conns(r.requestBytes, r.replyBytes);
    return *c;
}

// ---- floor: raw OpenSSL, the echo in a process of its own

bool readExactly(SSL* ssl, char* out, size_t n) {
    while (n > 0) {
        int r = SSL_read(ssl, out, static_cast<int>(n));
        if (r <= 0) return false;
        out += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

struct Raw {
    std::unique_ptr<benchpair::RoleChild> echo;
    std::unique_ptr<connfix::RawPeer> client;
    std::string request, reply;  // whole frames: header and payload

    // The echo answers each request frame with a reply frame carrying the
    // request's number (8 bytes after the 9-byte header).
    Raw(size_t requestBytes, size_t replyBytes)
        : request(9 + requestBytes, 'q'), reply(9 + replyBytes, 'r') {
        const certs::Fixture& fx = certs::get();
        std::vector<std::string> files = benchpair::pairFiles(fx.leaf);
        echo = std::make_unique<benchpair::RoleChild>(
            std::vector<std::string>{"/proc/self/exe", "--role=tlsecho", files[0], files[1],
                                     std::to_string(request.size()), std::to_string(reply.size()),
                                     "9"},
            1);
        if (!echo->ok()) return;
        client = connfix::RawPeer::connect(echo->port(), &fx.leaf);
    }
    bool ok() const { return client && client->ok(); }

    bool send(long long number) {
        std::memcpy(request.data() + 9, &number, 8);
        return SSL_write(client->ssl(), request.data(), static_cast<int>(request.size())) > 0;
    }
    long long receive() {
        std::string in(reply.size(), 0);
        if (!readExactly(client->ssl(), in.data(), in.size())) return -1;
        return numberOf(in.data() + 9);
    }

    double one(long long number) {
        auto t0 = Clock::now();
        bool ok = send(number) && receive() == number;
        double s = since(t0);
        return ok ? s : -1;
    }

    bool wave(long long base) {
        // Small frames: a hundred fit in the socket buffers both ways, so the
        // writes never wait for the reads.
        for (int i = 0; i < kOutstanding; i++)
            if (!send(base + i)) return false;
        for (int i = 0; i < kOutstanding; i++)
            if (receive() != base + i) return false;
        return true;
    }
};

void ExecuteSequential(benchmark::State& state) {
    Remote& r = remote();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    Conns& conn = conns(r);
    Raw raw(r.requestBytes, r.replyBytes);
    if (conn.c == nullptr || !raw.ok()) {
        state.SkipWithError("the transport pairs did not connect");
        return;
    }
    for (int i = 0; i < 100; i++) {
        conn.one(i);
        raw.one(i);
    }
    std::vector<double> ours, connUs, rawUs;
    size_t n = static_cast<size_t>(state.max_iterations);
    ours.reserve(n);
    connUs.reserve(n);
    rawUs.reserve(n);
    benchpair::Pair pair(state, "netclient/execute_sequential", benchpair::Unit::kMicroseconds, 1);
    long long round = 0;
    for (auto _ : state) {
        ++round;
        bool ok = pair.iteration(
            [&] {
                double s = r.execute();
                ours.push_back(s);
                return s >= 0;
            },
            [&] {
                double s = conn.one(round);
                connUs.push_back(s);
                return s >= 0;
            },
            [&] {
                double s = raw.one(round);
                rawUs.push_back(s);
                return s >= 0;
            });
        if (!ok) break;
    }
    pair.finish();
    double o50 = percentileUs(ours, 0.5), r50 = percentileUs(rawUs, 0.5);
    state.counters["ours_p50_us"] = o50;
    state.counters["ours_p99_us"] = percentileUs(ours, 0.99);
    state.counters["conn_p50_us"] = percentileUs(connUs, 0.5);
    state.counters["conn_p99_us"] = percentileUs(connUs, 0.99);
    state.counters["raw_p50_us"] = r50;
    state.counters["raw_p99_us"] = percentileUs(rawUs, 0.99);
    state.counters["p50_vs_raw"] = r50 > 0 ? o50 / r50 : 0;
    // Every connection of the process shares the one connection thread: the
    // ones earlier benchmarks left open slow every side that uses it.
    state.counters["connections"] = _n_connections.load();
    state.counters["request_bytes"] = static_cast<double>(r.requestBytes);
    state.counters["reply_bytes"] = static_cast<double>(r.replyBytes);
}
BENCHMARK(ExecuteSequential)->Iterations(10000)->UseRealTime()->Unit(benchmark::kMillisecond);

void ExecuteOutstanding(benchmark::State& state) {
    Remote& r = remote();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    Conns& conn = conns(r);
    Raw raw(r.requestBytes, r.replyBytes);
    if (conn.c == nullptr || !raw.ok()) {
        state.SkipWithError("the transport pairs did not connect");
        return;
    }
    r.wave();
    conn.wave(0);
    raw.wave(0);
    benchpair::Pair pair(state, "netclient/execute_100_outstanding",
                         benchpair::Unit::kItemsPerSecond, kOutstanding);
    pair.useMedians();
    long long base = kOutstanding;
    for (auto _ : state) {
        base += kOutstanding;
        if (!pair.iteration([&] { return r.wave(); }, [&] { return conn.wave(base); },
                            [&] { return raw.wave(base); }))
            break;
    }
    pair.finish();
}
BENCHMARK(ExecuteOutstanding)->Iterations(100)->UseRealTime()->Unit(benchmark::kMillisecond);

void SearchPartial(benchmark::State& state) {
    Remote& r = remote();
    if (!r.error.empty()) {
        state.SkipWithError(r.error.c_str());
        return;
    }
    int status = 0;
    std::unique_ptr<DirName> assets(DirName::createFromString("/asset:", &status));
    if (assets == nullptr) {
        state.SkipWithError("no name");
        return;
    }
    // The parts as the peer cuts them, built once by its own builder.
    std::vector<std::string> parts;
    const int perPart = kSearchEntries / kSearchParts;
    for (int i = 0; i < kSearchParts; i++) {
        std::unique_ptr<Message> m(dirpeer::Peer::partialReply(
            77, i * perPart, perPart, i + 1 == kSearchParts));
        parts.push_back(payloadOf(*m));
    }
    auto decode = [&parts]() -> long {
        DirectoryEnumeration out;
        bool last = false;
        for (const std::string& p : parts) {
            Message m(p.data(), p.size());
            long long id = 0;
            if (DirMessages::readRequestId(&m, id) != 0 || id != 77 ||
                DirMessages::readSearchPartialReply(&m, &out, last) != 0)
                return -1;
        }
        benchmark::DoNotOptimize(out.first());
        return last ? out.getCount() : -1;
    };
    if (r.search(assets.get()) != kSearchEntries || decode() != kSearchEntries) {
        state.SkipWithError("the warm-up search gave another count");
        return;
    }
    benchpair::Pair pair(state, "netclient/search_10000_in_10_parts",
                         benchpair::Unit::kMicroseconds, 1);
    for (auto _ : state) {
        if (!pair.iteration([&] { return r.search(assets.get()) == kSearchEntries; },
                            benchpair::Pair::None{},
                            [&] { return decode() == kSearchEntries; }))
            break;
    }
    pair.finish();
}
BENCHMARK(SearchPartial)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
