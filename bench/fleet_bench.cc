// A fleet calling home at once: <n> agents (1,000 and 10,000) dial one
// listener on loopback together, each doing the TLS 1.2 handshake with a
// client certificate, announcing type 448 (C_TYPE2, version 2) and reading
// the server's C_COMPLETE2; then every connection is held open, the agents
// sending C_HB every 4 s. The second argument chooses the certificates of
// both ends: 0 RSA 2048 (the fixture's leaf, registered), 1 EC P-256 (both
// signed by the fixture's CA; add ->Args({n, 1}) to compare: the handshake's
// cost is mostly OpenSSL's own either way).
//
// Ours: a child process (--role=fleetserver) with a connector that takes the
// type and holds the connection, listen queue SOMAXCONN as the listeners
// that serve agents use. The floor: a child (--role=fleetfloor) that does
// only what any TLS server must for the same exchange: a plain OpenSSL loop
// on blocking sockets (accept, SSL_accept, read the type, answer), the same
// certificate, the same queue length and the same check of the client's
// chain (recorded, never fatal, as ours). Both run one thread of work.
//
// The agents are this process: four threads driving non-blocking sockets
// and OpenSSL client sessions through epoll, all connects issued first. An
// agent whose connection fails before its answer (the kernel resets what
// overflows the listen queue) calls again 1 s later, up to 5 attempts, as
// agents do. Counters per side: <side>_ok (agents that got their answer;
// every one must), <side>_first_try_ok, <side>_retries, <side>_per_s
// (answered agents per second of wall time, from the first connect to the
// last answer), <side>_cpu_ms_per_conn (the server's CPU time) and
// <side>_KiB_per_conn (the rise of the server's VmRSS from rest to all held,
// per connection). The descriptor limits are raised to the hard limit here
// and in the children.

#include <benchmark/benchmark.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/connector.h"
#include "tests/support/certfixture.h"

namespace {

using Clock = std::chrono::steady_clock;

void raiseFdLimit() {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
}

rlim_t fdLimit() {
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_cur;
}

long rssKb(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/status";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) {
            v = strtol(line + 6, nullptr, 10);
            break;
        }
    fclose(f);
    return v;
}

// User and system CPU seconds of a process.
double cpuSeconds(pid_t pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    const char* p = strrchr(buf, ')');
    if (!p) return -1;
    // Fields 14 and 15 (utime, stime) counted from the state after ")".
    unsigned long long ut = 0, st = 0;
    int field = 2;
    for (const char* q = p + 1; *q && field < 15; q++) {
        if (*q == ' ') {
            field++;
            if (field == 14) ut = strtoull(q + 1, nullptr, 10);
            if (field == 15) st = strtoull(q + 1, nullptr, 10);
        }
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

bool writeText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string g_dir;  // removed at exit

// ca.pem and server.pem (the fixture's leaf and its key) in a scratch folder.
const std::string& identityDir() {
    static std::string dir = [] {
        const auto& f = certs::get();
        char tmpl[] = "/tmp/vantrel-fleetbench-XXXXXX";
        if (!mkdtemp(tmpl)) return std::string();
        g_dir = tmpl;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_dir, ec);
        });
        bool ok = writeText(g_dir + "/ca.pem", certs::certPem(f.ca.cert)) &&
                  writeText(g_dir + "/rsa.pem",
                            certs::certPem(f.leaf.cert) + certs::keyPem(f.leaf.key)) &&
                  writeText(g_dir + "/ec.pem", certs::certPem(f.ec.cert) + certs::keyPem(f.ec.key));
        chmod((g_dir + "/rsa.pem").c_str(), 0600);
        chmod((g_dir + "/ec.pem").c_str(), 0600);
        return ok ? g_dir : std::string();
    }();
    return dir;
}

bool loadIdentity(const std::string& dir, const std::string& kind, X509** cert, EVP_PKEY** key) {
    FILE* f = fopen((dir + "/" + kind + ".pem").c_str(), "r");
    if (!f) return false;
    *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return *cert && *key;
}

int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0)
        port = ntohs(sa.sin_port);
    close(fd);
    return port;
}

// A copy of this binary in a role; ready once its first line says so.
class Child {
  public:
    explicit Child(std::vector<std::string> args) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            execv("/proc/self/exe", argv.data());
            _exit(127);
        }
        close(out[1]);
        std::string line;
        auto until = Clock::now() + std::chrono::seconds(30);
        while (pid_ > 0 && Clock::now() < until && line.find('\n') == std::string::npos) {
            struct pollfd p {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char b[128];
            ssize_t n = read(out[0], b, sizeof b);
            if (n <= 0) break;
            line.append(b, static_cast<size_t>(n));
        }
        close(out[0]);
        ready_ = line.rfind("ready", 0) == 0;
    }
    ~Child() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// ---------------------------------------------------------------- roles

// Takes type 448 and holds the connection for the life of the process.
class Holder : public ConnectorListener, public ConnectionListener {
  public:
    bool newConnection(Connection* c, int type) override {
        if (type != 448) return false;
        c->_listener = this;
        return true;
    }
    int onReceive(Connection*, Message*) override { return 0; }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override { Connection::destroy(c); }
    void onClosed(Connection* c) override { Connection::destroy(c); }
    void onConnectComplete(Connection*) override {}
};

void waitForTerm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    int sig = 0;
    sigwait(&set, &sig);
}

int serverRole(const std::string& dir, const std::string& kind, const std::string& port) {
    signal(SIGPIPE, SIG_IGN);
    raiseFdLimit();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadIdentity(dir, kind, &cert, &key)) return 3;
    Connection::setTrustFile((dir + "/ca.pem").c_str());
    static Holder holder;
    Connector* connector = Connector::create(&holder, cert, key, 0);
    if (!connector) return 4;
    connector->setListenQueueSize(SOMAXCONN);
    if (connector->bind(port.c_str()) != 0) return 5;
    printf("ready\n");
    fflush(stdout);
    waitForTerm();
    _exit(0);
}

int floorRole(const std::string& dir, const std::string& kind, const std::string& port) {
    signal(SIGPIPE, SIG_IGN);
    raiseFdLimit();
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadIdentity(dir, kind, &cert, &key)) return 3;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1) return 4;
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, SOMAXCONN) != 0)
        return 5;
    printf("ready\n");
    fflush(stdout);
    std::vector<SSL*> held;
    for (;;) {
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE) poll(nullptr, 0, 100);
            continue;
        }
        struct timeval tv {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        char type[10];
        int got = 0;
        bool ok = SSL_accept(ssl) == 1;
        if (ok) SSL_get_verify_result(ssl);
        while (ok && got < 10) {
            int n = SSL_read(ssl, type + got, 10 - got);
            ok = n > 0;
            if (ok) got += n;
        }
        const char answer[5] = {9, 0, 0, 0, 1};
        if (ok && type[0] == 12 && SSL_write(ssl, answer, 5) == 5) {
            held.push_back(ssl);
        } else {
            SSL_free(ssl);
            close(fd);
        }
    }
}

// ---------------------------------------------------------------- agents

struct Agent {
    int fd = -1;
    SSL* ssl = nullptr;
    int stage = 0;  // 0 TCP connect, 1 TLS handshake, 2 type sent, 3 answered
    int got = 0;
    int attempts = 0;
    Clock::time_point retryAt;
};

// An agent whose connection failed calls again after a pause, as agents do.
constexpr int kAttempts = 5;
constexpr int kRetryMs = 1000;



struct DialResult {
    int ok = 0;
    int firstTry = 0;  // answered on the first attempt
    int retries = 0;
    int failed = 0;
    double seconds = 0;
};

// One thread's share: every connect at once, then each exchange driven by
// readiness. Sockets stay open (in `keep`) until the caller is done.
void dialShare(int port, int n, SSL_CTX* ctx, std::atomic<bool>* go, std::vector<Agent>* keep,
               std::atomic<int>* ok, std::atomic<int>* firstTry, std::atomic<int>* retries,
               std::atomic<int>* failed) {
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Agent>& agents = *keep;
    agents.resize(static_cast<size_t>(n));
    while (!go->load()) std::this_thread::yield();
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int pending = n;
    std::vector<int> waiting;  // agents to call again
    auto dial = [&](int i) {
        Agent& a = agents[static_cast<size_t>(i)];
        a.attempts++;
        a.stage = 0;
        a.got = 0;
        a.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (a.fd < 0) return false;
        int r = connect(a.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (r != 0 && errno != EINPROGRESS) {
            close(a.fd);
            a.fd = -1;
            return false;
        }
        struct epoll_event e {};
        e.events = EPOLLOUT | EPOLLIN;
        e.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &e);
        return true;
    };
    auto lost = [&](int i) {
        Agent& a = agents[static_cast<size_t>(i)];
        ERR_clear_error();
        if (a.fd >= 0) {
            epoll_ctl(ep, EPOLL_CTL_DEL, a.fd, nullptr);
            close(a.fd);
        }
        if (a.ssl) SSL_free(a.ssl);
        a.ssl = nullptr;
        a.fd = -1;
        if (a.attempts < kAttempts) {
            a.retryAt = Clock::now() + std::chrono::milliseconds(kRetryMs);
            waiting.push_back(i);
            ++*retries;
        } else {
            ++*failed;
            pending--;
        }
    };
    for (int i = 0; i < n; i++)
        if (!dial(i)) lost(i);
    auto deadline = Clock::now() + std::chrono::seconds(180);
    auto beat = Clock::now();
    std::vector<struct epoll_event> events(256);
    while (pending > 0 && Clock::now() < deadline) {
        // Answered agents keep their connections alive as agents do: a C_HB
        // well within the server's lost time-out.
        if (Clock::now() - beat > std::chrono::seconds(4)) {
            beat = Clock::now();
            const char hb = 1;
            for (Agent& a : agents)
                if (a.stage == 3 && SSL_write(a.ssl, &hb, 1) != 1) ERR_clear_error();
        }
        int k = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int j = 0; j < k; j++) {
            int i = static_cast<int>(events[static_cast<size_t>(j)].data.u32);
            Agent& a = agents[static_cast<size_t>(i)];
            if (a.stage == 3 || a.fd < 0) continue;
            bool bad = false;
            if (a.stage == 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0) {
                    bad = true;
                } else {
                    a.ssl = SSL_new(ctx);
                    SSL_set_fd(a.ssl, a.fd);
                    SSL_set_connect_state(a.ssl);
                    a.stage = 1;
                }
            }
            if (!bad && a.stage == 1) {
                int r = SSL_do_handshake(a.ssl);
                if (r == 1) {
                    const char type[10] = {12, 0, 0, 1, static_cast<char>(0xC0), 0, 0, 0, 0, 2};
                    bad = SSL_write(a.ssl, type, 10) != 10;
                    a.stage = 2;
                    // Only reads are awaited now.
                    struct epoll_event e {};
                    e.events = EPOLLIN;
                    e.data.u32 = static_cast<uint32_t>(i);
                    epoll_ctl(ep, EPOLL_CTL_MOD, a.fd, &e);
                } else {
                    int e = SSL_get_error(a.ssl, r);
                    bad = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                }
            }
            if (!bad && a.stage == 2) {
                char answer[5];
                int r = SSL_read(a.ssl, answer, static_cast<int>(sizeof answer) - a.got);
                if (r > 0) {
                    a.got += r;
                    if (a.got >= 5) {
                        a.stage = 3;
                        ++*ok;
                        if (a.attempts == 1) ++*firstTry;
                        pending--;
                        // Held, no longer watched.
                        epoll_ctl(ep, EPOLL_CTL_DEL, a.fd, nullptr);
                    }
                } else {
                    int e = SSL_get_error(a.ssl, r);
                    bad = e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE;
                }
            }
            if (bad) {
                lost(i);
            }
        }
        auto now = Clock::now();
        std::vector<int> later;
        for (int i : waiting) {
            if (agents[static_cast<size_t>(i)].retryAt > now)
                later.push_back(i);
            else if (!dial(i))
                lost(i);
        }
        waiting.swap(later);
    }
    *failed += pending;  // never answered
    close(ep);
}

void releaseAgents(std::vector<std::vector<Agent>>& shares) {
    for (auto& share : shares)
        for (Agent& a : share) {
            if (a.ssl) SSL_free(a.ssl);
            if (a.fd >= 0) close(a.fd);
        }
    shares.clear();
}

DialResult dialAll(int port, int n, bool ec, std::vector<std::vector<Agent>>* shares) {
    const auto& f = certs::get();
    const certs::Pair& agent = ec ? f.ec : f.leaf;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_use_certificate(ctx, agent.cert);
    SSL_CTX_use_PrivateKey(ctx, agent.key);
    const int threads = 4;
    std::atomic<bool> go{false};
    std::atomic<int> ok{0}, firstTry{0}, retries{0}, failed{0};
    shares->assign(threads, {});
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        int share = n / threads + (t < n % threads ? 1 : 0);
        ts.emplace_back(dialShare, port, share, ctx, &go, &(*shares)[static_cast<size_t>(t)], &ok,
                        &firstTry, &retries, &failed);
    }
    auto t0 = Clock::now();
    go = true;
    for (auto& t : ts) t.join();
    DialResult r;
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.ok = ok;
    r.firstTry = firstTry;
    r.retries = retries;
    r.failed = failed;
    SSL_CTX_free(ctx);
    return r;
}

void Fleet_Connect(benchmark::State& state) {
    signal(SIGPIPE, SIG_IGN);
    raiseFdLimit();
    const int n = static_cast<int>(state.range(0));
    const bool ec = state.range(1) != 0;
    state.SetLabel(ec ? "EC P-256 certificates" : "RSA 2048 certificates");
    if (fdLimit() < static_cast<rlim_t>(n) + 256) {
        state.SkipWithError("the hard descriptor limit is too low (ulimit -Hn)");
        return;
    }
    const std::string& dir = identityDir();
    if (dir.empty()) {
        state.SkipWithError("no scratch folder");
        return;
    }
    const char* const roles[] = {"--role=fleetserver", "--role=fleetfloor"};
    const char* const names[] = {"ours", "floor"};
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            std::string port = std::to_string(freePort());
            Child server({"", roles[side], dir, ec ? "ec" : "rsa", port});
            if (!server.ready()) {
                state.SkipWithError("a server did not start");
                return;
            }
            long rest = rssKb(server.pid());
            double cpu0 = cpuSeconds(server.pid());
            std::vector<std::vector<Agent>> shares;
            DialResult r = dialAll(std::stoi(port), n, ec, &shares);
            // The server's side of the last exchanges ends after its answer.
            usleep(300000);
            long held = rssKb(server.pid());
            double cpu = cpuSeconds(server.pid()) - cpu0;
            releaseAgents(shares);
            std::string s = names[side];
            state.counters[s + "_ok"] = r.ok;
            state.counters[s + "_first_try_ok"] = r.firstTry;
            state.counters[s + "_retries"] = r.retries;
            state.counters[s + "_per_s"] = r.ok / r.seconds;
            state.counters[s + "_KiB_per_conn"] = static_cast<double>(held - rest) / n;
            state.counters[s + "_cpu_ms_per_conn"] = cpu * 1000 / n;
            if (r.ok != n)
                state.SkipWithError((s + ": " + std::to_string(r.failed) + " of " +
                                     std::to_string(n) + " agents failed")
                                        .c_str());
        }
    }
}
BENCHMARK(Fleet_Connect)
    ->Args({1000, 0})
    ->Args({10000, 0})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

namespace fleetbench {

// The roles of this benchmark's children; false when `role` is none of them.
bool runRole(const std::string& role, int argc, char** argv, int* status) {
    if (argc != 5) return false;
    if (role == "fleetserver")
        *status = serverRole(argv[2], argv[3], argv[4]);
    else if (role == "fleetfloor")
        *status = floorRole(argv[2], argv[3], argv[4]);
    else
        return false;
    return true;
}

}  // namespace fleetbench
