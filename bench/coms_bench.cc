// Framed connections beside raw OpenSSL doing the same work in the same run.
//
// Both sides use TLS 1.2 over loopback with the same certificate (RSA 2048),
// so they negotiate the same cipher (the label names it).
//
// The far end of every pair is a process of its own (the tlsframed role of
// bench/tlspeer.h): our connector for ours, raw OpenSSL on blocking sockets
// for raw, both reading our frames.
//
// OneWay/<size>: 256 messages of <size> payload bytes from a client connection
// to the far end, timed from the first send until the far end's one-byte
// answer to the last arrives; raw: the same 256 frames (9-byte header and
// payload in one SSL_write) and the same answer read back. Counters:
// ours_MBps, raw_MBps, ours_vs_raw (our time over raw's; 1.2 is the goal's
// ceiling).
//
// PingPong/<size>: 200 round trips of a <size> message echoed by the far end,
// driven from the connection's own callbacks; raw: blocking SSL_write and
// SSL_read of the same frames. Counters: ours_us, raw_us per round trip.
//
// Handshakes: 1000 client connections started at once and timed until each is
// complete; raw: 1000 blocking handshakes one after another. Counters:
// ours_per_s, raw_per_s. Our connections are released before the next
// benchmark starts.
//
// IdleHeartbeats: 1000 complete connections (both ends in this process) left
// idle for 9 s; the process's CPU time per second of wall time, as a share of
// one core, beside the same measure with no connections (the floor). It
// measures this process, so both ends stay in it.
//
// Each iteration runs ours, then raw, so drift of the shared machine hits both.

#include <benchmark/benchmark.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/connector.h"
#include "bench/tlspeer.h"
#include "tests/coms/connfixture.h"

using namespace connfix;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

class Waiter {
  public:
    void reset(long target) {
        std::lock_guard<std::mutex> g(_m);
        _count = 0;
        _target = target;
    }
    void bump() {
        std::lock_guard<std::mutex> g(_m);
        if (++_count >= _target) _cv.notify_all();
    }
    bool wait(int ms) {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _count >= _target; });
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    long _count = 0;
    long _target = 0;
};

// The in-process server of IdleHeartbeats: holds what connects.
class Server : public ConnectorListener, public ConnectionListener {
  public:
    bool newConnection(Connection* c, int) override {
        c->_listener = this;
        accepted++;
        return true;
    }
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int) override {}
    // Accepted connections are the server's to end: once the client has gone
    // they are released, so a benchmark that opened many leaves none behind
    // for the connection thread to walk in every later pass.
    void onLost(Connection* c) override { Connection::destroy(c); }
    void onClosed(Connection* c) override { Connection::destroy(c); }
    void onConnectComplete(Connection*) override {}
    std::atomic<int> accepted{0};
};

// The client side: counts completions; in ping-pong, sends the next ping.
class Client : public ConnectionListener {
  public:
    int onReceive(Connection* c, Message*) override {
        if (--pingsLeft > 0)
            c->send(ping());
        else
            done.bump();
        return 0;
    }
    void onNoConnect(Connection*, int code) override {
        lastError = code;
        failed++;
        complete.bump();
    }
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override { complete.bump(); }
    Message* ping() {
        auto* m = new Message(1);
        m->writeBytes(payload.size(), payload.data());
        return m;
    }
    std::string payload;
    std::atomic<int> pingsLeft{0};
    std::atomic<int> failed{0};
    std::atomic<int> lastError{0};
    Waiter complete;
    Waiter done;
};

struct Setup {
    // In this process, for IdleHeartbeats.
    Server server;
    Listening listening;
    // The far end of the pairs.
    std::unique_ptr<benchpair::RoleChild> far;
    std::string farPort;
    int rawPort = 0;
    Client client;
    Connection* c = nullptr;
    std::string cipher;
};

Setup& setup() {
    static Setup* s = [] {
        // As vantrel_init does: a peer that goes away costs an EPIPE.
        signal(SIGPIPE, SIG_IGN);
        auto* s = new Setup();
        const auto& f = certs::get();
        s->listening.connector = Connector::create(&s->server, f.leaf.cert, f.leaf.key, 0);
        // A thousand connects at once.
        s->listening.connector->setListenQueueSize(2048);
        for (int i = 0; i < 5; i++) {
            s->listening.port = std::to_string(freePort());
            if (s->listening.connector->bind(s->listening.port.c_str()) == 0) break;
        }
        std::vector<std::string> files = benchpair::pairFiles(f.leaf);
        s->far = std::make_unique<benchpair::RoleChild>(
            std::vector<std::string>{"/proc/self/exe", "--role=tlsframed", files[0], files[1]},
            2);
        s->farPort = std::to_string(s->far->port(0));
        s->rawPort = s->far->port(1);
        s->client.complete.reset(1);
        s->c = clientTo(s->farPort, &s->client, &f.leaf);
        s->c->connect();
        s->client.complete.wait(10000);
        s->cipher = SSL_get_cipher_name(s->c->ssl());
        return s;
    }();
    return *s;
}

// A raw TLS client on a blocking socket to the far end's raw server.
std::unique_ptr<RawPeer> rawClient(Setup& s) {
    auto c = RawPeer::connect(s.rawPort, &certs::get().leaf);
    if (c && c->ok()) {
        struct timeval none {
            0, 0
        };
        setsockopt(c->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
        setsockopt(c->fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    }
    return c;
}

std::string frameOf(const std::string& payload) {
    Message m(1);
    m.writeBytes(payload.size(), payload.data());
    return frameBytes(m);
}

// Reads exactly `expected`; false if the connection ended first or the
// bytes differ.
bool readBack(SSL* ssl, const std::string& expected) {
    std::string got(expected.size(), 0);
    size_t at = 0;
    while (at < got.size()) {
        int r = SSL_read(ssl, got.data() + at, static_cast<int>(got.size() - at));
        if (r <= 0) return false;
        at += static_cast<size_t>(r);
    }
    return got == expected;
}

void OneWay(benchmark::State& state) {
    Setup& s = setup();
    const size_t size = static_cast<size_t>(state.range(0));
    const int count = 256;
    // The far end answers only the last.
    std::string payload(size, 'm'), last(size, 'm');
    last.back() = 'L';
    std::string frame = frameOf(payload), lastFrame = frameOf(last), ack = benchpair::ackFrame();
    auto raw = rawClient(s);
    if (s.c == nullptr || !raw || !raw->ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    double ours = 0, peer = 0;
    for (auto _ : state) {
        s.client.pingsLeft = 0;
        s.client.done.reset(1);
        auto t0 = Clock::now();
        for (int i = 0; i < count; i++) {
            auto* m = new Message(1);
            const std::string& p = i + 1 < count ? payload : last;
            m->writeBytes(p.size(), p.data());
            s.c->send(m);
        }
        if (!s.client.done.wait(30000)) state.SkipWithError("messages lost");
        auto t1 = Clock::now();
        bool sent = true;
        for (int i = 0; i < count && sent; i++) {
            const std::string& f = i + 1 < count ? frame : lastFrame;
            sent = SSL_write(raw->ssl(), f.data(), static_cast<int>(f.size())) ==
                   static_cast<int>(f.size());
        }
        if (!sent || !readBack(raw->ssl(), ack)) state.SkipWithError("raw messages lost");
        auto t2 = Clock::now();
        ours += seconds(t0, t1);
        peer += seconds(t1, t2);
    }
    double bytes =
        static_cast<double>(frame.size()) * count * static_cast<double>(state.iterations());
    state.counters["ours_MBps"] = bytes / ours / 1e6;
    state.counters["raw_MBps"] = bytes / peer / 1e6;
    state.counters["ours_vs_raw"] = ours / peer;
    state.SetLabel(s.cipher);
}
BENCHMARK(OneWay)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

void PingPong(benchmark::State& state) {
    Setup& s = setup();
    const size_t size = static_cast<size_t>(state.range(0));
    const int rounds = 200;
    // The far end echoes what ends in 'P'.
    s.client.payload.assign(size, 'p');
    s.client.payload.back() = 'P';
    std::string frame = frameOf(s.client.payload);
    auto raw = rawClient(s);
    if (s.c == nullptr || !raw || !raw->ok()) {
        state.SkipWithError("set-up failed");
        return;
    }
    double ours = 0, peer = 0;
    for (auto _ : state) {
        s.client.pingsLeft = rounds;
        s.client.done.reset(1);
        auto t0 = Clock::now();
        s.c->send(s.client.ping());
        if (!s.client.done.wait(30000)) state.SkipWithError("pings lost");
        auto t1 = Clock::now();
        bool ok = true;
        for (int i = 0; i < rounds && ok; i++)
            ok = SSL_write(raw->ssl(), frame.data(), static_cast<int>(frame.size())) ==
                     static_cast<int>(frame.size()) &&
                 readBack(raw->ssl(), frame);
        if (!ok) state.SkipWithError("raw pings lost");
        auto t2 = Clock::now();
        ours += seconds(t0, t1);
        peer += seconds(t1, t2);
    }
    double n = static_cast<double>(rounds) * static_cast<double>(state.iterations());
    state.counters["ours_us"] = ours / n * 1e6;
    state.counters["raw_us"] = peer / n * 1e6;
    state.counters["ours_vs_raw"] = ours / peer;
    state.SetLabel(s.cipher);
}
BENCHMARK(PingPong)->Arg(64)->Arg(4096)->Arg(65536)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr int kConnections = 1000;

std::vector<Connection*> openMany(const std::string& port, Client& client, int n, double* secs) {
    const auto& f = certs::get();
    std::vector<Connection*> conns;
    client.complete.reset(n);
    for (int i = 0; i < n; i++) conns.push_back(clientTo(port, &client, &f.leaf));
    auto t0 = Clock::now();
    for (Connection* c : conns) c->connect();
    client.complete.wait(120000);
    *secs = seconds(t0, Clock::now());
    return conns;
}

// Destroys the clients and waits (at most 30 s) until the process is back to
// `level` connections (with a server in this process, its ends released too).
// False if not.
bool closeMany(std::vector<Connection*>& conns, int level) {
    for (Connection* c : conns) Connection::destroy(c);
    conns.clear();
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (_n_connections.load() > level) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Handshakes(benchmark::State& state) {
    const auto& f = certs::get();
    double ours = 0, peer = 0;
    Setup& s = setup();
    const int level = _n_connections.load();
    for (auto _ : state) {
        Client client;
        double secs = 0;
        auto conns = openMany(s.farPort, client, kConnections, &secs);
        ours += secs;
        if (client.failed.load() != 0) {
            std::string e = std::to_string(client.failed.load()) + " connections failed, last " +
                            std::to_string(client.lastError.load());
            state.SkipWithError(e.c_str());
        }
        if (!closeMany(conns, level)) state.SkipWithError("connections left open");

        auto t0 = Clock::now();
        int ok = 0;
        for (int i = 0; i < kConnections; i++) ok += RawPeer::connect(s.rawPort, &f.leaf)->ok();
        peer += seconds(t0, Clock::now());
        if (ok != kConnections) state.SkipWithError("raw handshakes failed");
    }
    double n = kConnections * static_cast<double>(state.iterations());
    state.counters["ours_per_s"] = n / ours;
    state.counters["raw_per_s"] = n / peer;
}
BENCHMARK(Handshakes)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

double cpuSeconds() {
    struct rusage u;
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double coreShare(int ms) {
    double c0 = cpuSeconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return (cpuSeconds() - c0) / seconds(t0, Clock::now());
}

void IdleHeartbeats(benchmark::State& state) {
    Setup& s = setup();
    const int level = _n_connections.load();
    for (auto _ : state) {
        double floor = coreShare(3000);
        Client client;
        double secs = 0;
        auto conns = openMany(s.listening.port, client, kConnections, &secs);
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        double ours = coreShare(9000);
        if (!closeMany(conns, level)) state.SkipWithError("accepted connections left open");
        state.counters["ours_core_pct"] = ours * 100;
        state.counters["floor_core_pct"] = floor * 100;
        state.counters["per_connection_pct"] = (ours - floor) * 100 / kConnections;
    }
}
BENCHMARK(IdleHeartbeats)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
