// The system at work on one machine, measured from outside its processes,
// from the main job's setup: process A is the stand-in host as domain server
// (bench/hosta.h), this process plays the client B and the agents.
//
// System_ExecuteSum: a Java program in this process logs in to A over mutual
// TLS and executes "sum" remotely (A's Java module computes it), waiting for
// each result and checking it, beside the floor in the same rotation: a raw
// TLS ping-pong on loopback (bench/tlsping.h) whose frames are as large as
// the execute's. Counters java_p50_us, java_p99_us, tls_p50_us, tls_p99_us.
//
// System_AgentMemory: the memory of a directory server process at rest and
// holding 1,000 agent call-home connections (type 448, mutual TLS 1.2) dialled
// by the test peer from this process. Ours, hostA:1: process A, whose
// sessions' port takes the agents. Ours, hostA:0: the module's own part
// alone, a child running the server's directory session over a host
// provider and a connector that takes every directory connection and holds
// it (its heartbeats run). The peer: stunnel terminating the same TLS
// (version, chain check, certificate) in front of a plain child that answers
// the type and holds the connections; stunnel's process is measured. The
// floor: a child that does only what any TLS server must to hold the same
// connections, one OpenSSL session per socket, the type answered, nothing
// else. Each measured process's memory is read from /proc/<pid>/status
// (VmRSS) and smaps_rollup (private pages) before the agents dial and once
// all 1,000 are typed; the sides take turns.
//
// Counters: <side>_rest_MiB, <side>_held_MiB (VmRSS), <side>_held_fds,
// <side>_held_threads and
// <side>_private_KiB_per_conn (the rise of private pages over 1,000); ours,
// peer and floor in the table are the rise of VmRSS per connection in KiB.
//
// The sockets: this process holds a socket and a wake pipe per agent, each
// server one to three descriptors per agent; the soft descriptor limit is
// raised to the hard one before the servers start, so they inherit it (when
// the hard limit is too low the benchmark stops with an error naming it).

#include <benchmark/benchmark.h>
#include <jni.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hosta.h"
#include "bench/javavm.h"
#include "bench/pair.h"
#include "bench/roles.h"
#include "bench/tlspeer.h"
#include "bench/tlsping.h"
#include "coms/connection.h"
#include "coms/connector.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/directoryspi.h"
#include "java/jnienv.h"
#include "object/any.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kAgents = 1000;

// ---------------------------------------------------------------- processes

// Raises the soft descriptor limit to the hard one; false with `why` when
// even the hard limit is below `need`.
bool raiseFdLimit(rlim_t need, std::string* why) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) {
        *why = "getrlimit failed";
        return false;
    }
    if (rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur < need) {
        *why = "the descriptor limit is " + std::to_string(rl.rlim_cur) + ", " +
               std::to_string(need) + " are needed (ulimit -Hn)";
        return false;
    }
    return true;
}

// A number field of a /proc file ("VmRSS:" in kB, "Threads:"), -1 if absent.
long procKb(pid_t pid, const char* file, const char* field) {
    std::string path = "/proc/" + std::to_string(pid) + "/" + file;
    FILE* f = fopen(path.c_str(), "r");
    if (!f) return -1;
    char line[256];
    long v = -1;
    size_t n = strlen(field);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, field, n) == 0) {
            v = strtol(line + n, nullptr, 10);
            break;
        }
    fclose(f);
    return v;
}

struct Memory {
    long rssKb = -1;
    long privateKb = -1;  // private clean + private dirty
    long fds = -1;        // open descriptors
    long threads = -1;
};

Memory memoryOf(pid_t pid) {
    Memory m;
    m.rssKb = procKb(pid, "status", "VmRSS:");
    m.threads = procKb(pid, "status", "Threads:");
    long clean = procKb(pid, "smaps_rollup", "Private_Clean:");
    long dirty = procKb(pid, "smaps_rollup", "Private_Dirty:");
    if (clean >= 0 && dirty >= 0) m.privateKb = clean + dirty;
    std::error_code ec;
    auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
    if (!ec) m.fds = std::distance(it, std::filesystem::directory_iterator());
    return m;
}

bool acceptsOn(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    close(fd);
    return up;
}

// A child process: a copy of this binary in a role (argv[0] empty), whose
// first line of output says it is ready, or another program, ready once it
// accepts on `readyPort` (its output then goes to `logPath`).
class Child {
  public:
    Child(std::vector<std::string> args, int readyMs, int readyPort = 0,
          const std::string& logPath = "/dev/null") {
        if (args.empty()) return;
        if (args[0].empty()) args[0] = "/proc/self/exe";
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        pid_ = fork();
        if (pid_ == 0) {
            // The child must not outlive the benchmark.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (readyPort == 0) {
                dup2(out[1], 1);
            } else if (log >= 0) {
                dup2(log, 1);
                dup2(log, 2);
            }
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (log >= 0) close(log);
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return;
        }
        auto until = Clock::now() + std::chrono::milliseconds(readyMs);
        if (readyPort != 0) {
            close(out[0]);
            while (Clock::now() < until && !ready_) {
                ready_ = acceptsOn(readyPort);
                if (!ready_) usleep(20000);
            }
            return;
        }
        std::string line;
        while (Clock::now() < until && line.find('\n') == std::string::npos) {
            struct pollfd p {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            char b[256];
            ssize_t n = read(out[0], b, sizeof b);
            if (n <= 0) break;
            line.append(b, static_cast<size_t>(n));
        }
        close(out[0]);
        ready_ = line.rfind("ready", 0) == 0;
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool ready() const { return ready_; }
    pid_t pid() const { return pid_; }
    // SIGTERM, then SIGKILL after 5 s; reaps.
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 250; i++) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                return;
            }
            usleep(20000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

int freeLoopbackPort() {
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

bool writeText(const std::string& path, const std::string& text) {
    FILE* f = fopen(path.c_str(), "w");
    if (!f) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

std::string g_scratch;  // removed at exit

// The fixture's CA and server identity as files a child reads: ca.pem and
// server.pem (certificate and key) in a scratch folder made once.
const std::string& identityDir() {
    static std::string dir = [] {
        const auto& f = certs::get();
        char tmpl[] = "/tmp/vantrel-sysbench-XXXXXX";
        if (!mkdtemp(tmpl)) return std::string();
        std::string d = tmpl;
        g_scratch = d;
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_scratch, ec);
        });
        bool ok = writeText(d + "/ca.pem", certs::certPem(f.ca.cert)) &&
                  writeText(d + "/server.pem", certs::certPem(f.leaf.cert) + certs::keyPem(f.leaf.key));
        chmod((d + "/server.pem").c_str(), 0600);
        return ok ? d : std::string();
    }();
    return dir;
}

// ---------------------------------------------------------------- child roles

void waitForTerm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    int sig = 0;
    sigwait(&set, &sig);
}

void blockTerm() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool loadIdentity(const std::string& dir, X509** cert, EVP_PKEY** key) {
    FILE* f = fopen((dir + "/server.pem").c_str(), "r");
    if (!f) return false;
    *cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    *key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    fclose(f);
    return *cert && *key;
}

// A provider of the host's: local, answering nothing.
class HostProvider : public DirectorySPI {
  public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*&) override {
        return 21;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char*, DirectoryEnumeration*) override {
        return 21;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override {
        return 21;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 21; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 21; }
};

// Takes every directory connection and holds it until its agent goes.
class AgentHolder : public ConnectorListener, public ConnectionListener {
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

// --role=dirserver <dir> <port>
int dirServerRole(const std::string& dir, const std::string& port) {
    blockTerm();
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (!raiseFdLimit(kAgents + 256, &why)) {
        fprintf(stderr, "dirserver: %s\n", why.c_str());
        return 2;
    }
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!loadIdentity(dir, &cert, &key)) return 3;
    Connection::setTrustFile((dir + "/ca.pem").c_str());
    Directory::init();
    _makeServerPrincipal = [] {
        return new Principal("1,`server,t`server@prod,t`", "d", "s", 0);
    };
    static HostProvider provider;
    X509_up_ref(cert);
    EVP_PKEY_up_ref(key);
    int status = 0;
    Directory* session =
        Directory::startServerDirectoryService(&provider, cert, key, "bench.domain", &status);
    if (!session) return 4;
    static AgentHolder holder;
    Connector* connector = Connector::create(&holder, cert, key, 0);
    if (!connector) return 5;
    connector->setListenQueueSize(1024);
    if (connector->bind(port.c_str()) != 0) return 6;
    printf("ready\n");
    fflush(stdout);
    waitForTerm();
    // The connections and the session go with the process.
    _exit(0);
}

// --role=tlsholder <dir> <port>: the floor. --role=plainholder: the same
// without TLS, behind the peer's TLS terminator.
int holderRole(const std::string& dir, const std::string& port, bool tls) {
    blockTerm();
    signal(SIGPIPE, SIG_IGN);
    std::string why;
    if (!raiseFdLimit(kAgents + 256, &why)) {
        fprintf(stderr, "holder: %s\n", why.c_str());
        return 2;
    }
    SSL_CTX* ctx = nullptr;
    if (tls) {
        X509* cert = nullptr;
        EVP_PKEY* key = nullptr;
        if (!loadIdentity(dir, &cert, &key)) return 3;
        ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
        SSL_CTX_load_verify_locations(ctx, (dir + "/ca.pem").c_str(), nullptr);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
        if (SSL_CTX_use_certificate(ctx, cert) != 1 || SSL_CTX_use_PrivateKey(ctx, key) != 1)
            return 4;
    }
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(atoi(port.c_str())));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(l, 1024) != 0)
        return 5;
    printf("ready\n");
    fflush(stdout);
    std::vector<SSL*> held;
    std::vector<int> fds;
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    sigaddset(&term, SIGINT);
    for (;;) {
        struct timespec none {0, 0};
        if (sigtimedwait(&term, nullptr, &none) > 0) break;
        struct pollfd p {l, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int fd = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        struct timeval tv {3, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        SSL* ssl = nullptr;
        if (tls) {
            ssl = SSL_new(ctx);
            SSL_set_fd(ssl, fd);
        }
        auto in = [&](char* b, size_t n) {
            return tls ? SSL_read(ssl, b, static_cast<int>(n)) : static_cast<int>(read(fd, b, n));
        };
        auto out = [&](const char* b, size_t n) {
            return tls ? SSL_write(ssl, b, static_cast<int>(n)) : static_cast<int>(write(fd, b, n));
        };
        // The handshake, the client's type (10 bytes) and the answer that
        // takes it (9, version 2); then the connection is only held.
        char hello[10];
        size_t got = 0;
        bool ok = !tls || SSL_accept(ssl) == 1;
        while (ok && got < sizeof hello) {
            int n = in(hello + got, sizeof hello - got);
            ok = n > 0;
            if (ok) got += static_cast<size_t>(n);
        }
        const char answer[5] = {9, 0, 0, 0, 2};
        ok = ok && hello[0] == 12 && out(answer, sizeof answer) == sizeof answer;
        if (!ok) {
            SSL_free(ssl);
            close(fd);
            continue;
        }
        if (ssl) held.push_back(ssl);
        fds.push_back(fd);
    }
    _exit(0);
}

// ---------------------------------------------------------------- benchmarks

enum SideKind { kOurs = 0, kPeer = 1, kFloor = 2 };
const char* const kSideNames[] = {"ours", "peer", "floor"};

struct Side {
    Memory rest, held;
    bool ok = false;
    std::string why;
};

// The server of a side: its processes, the one measured last.
struct Server {
    std::vector<std::unique_ptr<Child>> children;
#ifdef VANTREL_BENCH_HOST_A
    std::unique_ptr<hosta::A> a;
#endif
    int port = 0;
    std::string why;
    pid_t measured() const {
#ifdef VANTREL_BENCH_HOST_A
        if (a) return a->pid;
#endif
        return children.empty() ? -1 : children.back()->pid();
    }
};

std::string findProgram(const char* name) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/"}) {
        std::string p = std::string(dir) + name;
        if (access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

// Ours: the directory server. The peer: stunnel terminating the agents' TLS
// (the same version, chain check and certificate) in front of a plain holder
// of the connections. The floor: one OpenSSL session per connection.
// With `hostA`, ours is process A of the main job, whose sessions' port
// takes the agents.
Server startServer(int side, bool hostA) {
    Server s;
    const std::string& dir = identityDir();
    if (dir.empty()) {
        s.why = "cannot write the identity files";
        return s;
    }
    s.port = freeLoopbackPort();
    std::string port = std::to_string(s.port);
    if (side == kOurs && hostA) {
#ifdef VANTREL_BENCH_HOST_A
        mkdir((dir + "/received").c_str(), 0700);
        s.a = hosta::start(dir + "/received", freeLoopbackPort(), &s.why);
        if (s.a) s.port = s.a->loginPort;
        return s;
#else
        s.why = "built without the main job's host and server library";
        return s;
#endif
    } else if (side == kOurs) {
        s.children.push_back(std::make_unique<Child>(
            std::vector<std::string>{"", "--role=dirserver", dir, port}, 30000));
    } else if (side == kFloor) {
        s.children.push_back(std::make_unique<Child>(
            std::vector<std::string>{"", "--role=tlsholder", dir, port}, 30000));
    } else {
        std::string stunnel = findProgram("stunnel4");
        if (stunnel.empty()) stunnel = findProgram("stunnel");
        if (stunnel.empty()) {
            s.why = "stunnel4 is not installed (./run installs it)";
            return s;
        }
        int backend = freeLoopbackPort();
        s.children.push_back(std::make_unique<Child>(
            std::vector<std::string>{"", "--role=plainholder", dir, std::to_string(backend)},
            30000));
        std::string conf = "foreground = yes\npid =\noutput = " + dir +
                           "/stunnel.log\ndebug = warning\n[agents]\naccept = 127.0.0.1:" +
                           port + "\nconnect = 127.0.0.1:" + std::to_string(backend) +
                           "\ncert = " + dir + "/server.pem\nCAfile = " + dir +
                           "/ca.pem\nverifyChain = yes\nsslVersionMin = TLSv1.2\n"
                           "sslVersionMax = TLSv1.2\nsocket = l:TCP_NODELAY=1\n"
                           "socket = r:TCP_NODELAY=1\n";
        if (!writeText(dir + "/stunnel.conf", conf)) {
            s.why = "cannot write the stunnel configuration";
            return s;
        }
        s.children.push_back(std::make_unique<Child>(
            std::vector<std::string>{stunnel, dir + "/stunnel.conf"}, 30000, s.port,
            dir + "/stunnel.out"));
    }
    for (auto& c : s.children)
        if (!c->ready()) s.why = std::string(kSideNames[side]) + "'s server did not start";
    return s;
}

// Starts the side's server, reads its memory at rest, dials the agents and
// reads it again once all are typed.
Side measureAgents(int side, bool hostA) {
    Side s;
    Server server = startServer(side, hostA);
    if (!server.why.empty()) {
        s.why = server.why;
        return s;
    }
    const char* name = kSideNames[side];
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    s.rest = memoryOf(server.measured());
    {
        const auto& f = certs::get();
        dirpeer::Peer::Options o;
        o.role = dirpeer::Role::Agent;
        o.caCert = f.ca.cert;
        o.caKey = f.ca.key;
        dirpeer::Peer agents(o);
        // In steps, so no handshake waits in a long queue past its time-out.
        auto until = Clock::now() + std::chrono::seconds(120);
        int dialled = 0;
        while (dialled < kAgents && Clock::now() < until) {
            if (dialled - agents.callHomesTyped() >= 32) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (agents.callHome(server.port) == 0) {
                s.why = "an agent could not dial";
                return s;
            }
            dialled++;
        }
        while (agents.callHomesTyped() < kAgents && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        int typed = agents.callHomesTyped();
        if (typed < kAgents) {
            s.why = std::string(name) + " holds " + std::to_string(typed) + " of " +
                    std::to_string(kAgents) + " agents";
            return s;
        }
        // A few heartbeats each way.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        s.held = memoryOf(server.measured());
        typed = agents.callHomesTyped();
        if (typed < kAgents) {
            s.why = std::string(name) + " dropped agents: " + std::to_string(typed) + " left";
            return s;
        }
    }
    s.ok = s.rest.rssKb > 0 && s.held.rssKb > 0;
    if (!s.ok) s.why = "cannot read the memory of " + std::string(name) + "'s server";
    return s;
}

void System_AgentMemory(benchmark::State& state) {
    const bool hostA = state.range(0) != 0;
    std::string why;
    // Per agent here: a socket and a wake pipe.
    if (!raiseFdLimit(3 * kAgents + 256, &why)) return state.SkipWithError(why.c_str());
    signal(SIGPIPE, SIG_IGN);
    Side sides[3];
    unsigned long round = 0;
    for (auto _ : state) {
        int first = static_cast<int>(round++ % 3);
        for (int k = 0; k < 3; k++) {
            int side = (first + k) % 3;
            sides[side] = measureAgents(side, hostA);
            if (!sides[side].ok) return state.SkipWithError(sides[side].why.c_str());
        }
    }
    for (int side = 0; side < 3; side++) {
        const Side& s = sides[side];
        std::string n = kSideNames[side];
        double perConn = static_cast<double>(s.held.rssKb - s.rest.rssKb) / kAgents;
        state.counters[n + "_rest_MiB"] = static_cast<double>(s.rest.rssKb) / 1024;
        state.counters[n + "_held_MiB"] = static_cast<double>(s.held.rssKb) / 1024;
        state.counters[n + "_held_fds"] = static_cast<double>(s.held.fds);
        state.counters[n + "_held_threads"] = static_cast<double>(s.held.threads);
        state.counters[n + "_private_KiB_per_conn"] =
            static_cast<double>(s.held.privateKb - s.rest.privateKb) / kAgents;
        state.counters[n] = perConn;
    }
    double peer = state.counters["peer"];
    state.counters["ratio"] = peer > 0 ? state.counters["ours"] / peer : 0;
    state.SetLabel(hostA ? "system/agent_memory A, host+JVM [KiB]"
                         : "system/agent_memory module connector [KiB]");
}
BENCHMARK(System_AgentMemory)
    ->ArgName("hostA")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

#if defined(VANTREL_BENCH_HOST_A) && defined(VANTREL_BENCH_JAR)

double percentileUs(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1))] * 1e6;
}

// The execute's frames on the wire, header included: a request for "sum"
// with two numbers under the fixture's principal, and a short result.
void executeFrameSizes(size_t* request, size_t* reply) {
    auto bytes = [](Message* m) {
        size_t n = 0;
        for (auto* b = m->_firstBuffer; b != nullptr; b = b->_next) n += b->_used;
        return n;
    };
    const certs::Fixture& f = certs::get();
    Principal principal(f.principalText.c_str(), "Test Domain CA", f.domainText.c_str(), 1);
    DirectoryObject target("Ddemo.test", nullptr);
    Any one(1), two(2);
    Any* args[] = {&one, &two};
    std::unique_ptr<Message> m(DirMessages::execute(nullptr, 1, &principal, &target, "sum", 2, args));
    std::unique_ptr<Message> r(dirpeer::Peer::executeResult(1, "3"));
    *request = bytes(m.get());
    *reply = bytes(r.get());
}

// A remote execute of "sum" by a Java program logged in to process A, in
// this process (B), beside the floor: a raw TLS ping-pong of frames as large.
// Counters java_p50_us, java_p99_us, tls_p50_us, tls_p99_us.
void System_ExecuteSum(benchmark::State& state) {
    std::string why;
    JNIEnv* env = benchjvm::env(&why);
    if (!env) return state.SkipWithError(why.c_str());
    velSetEnv(env);
    const std::string& dir = identityDir();
    mkdir((dir + "/received").c_str(), 0700);
    std::unique_ptr<hosta::A> a = hosta::start(dir + "/received", freeLoopbackPort(), &why);
    if (!a) return state.SkipWithError(why.c_str());
    Connection::setTrustFile(certs::get().caFile.c_str());
    jclass cls = env->FindClass("SystemBench");
    jmethodID login = cls ? env->GetStaticMethodID(cls, "login",
                                                   "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/"
                                                   "String;Ljava/lang/String;Ljava/lang/String;)"
                                                   "Lcom/quen/vantrel/Directory;")
                          : nullptr;
    jmethodID sum = cls ? env->GetStaticMethodID(cls, "sum", "(Lcom/quen/vantrel/Directory;II)J")
                        : nullptr;
    jmethodID logout =
        cls ? env->GetStaticMethodID(cls, "logout", "(Lcom/quen/vantrel/Directory;)V") : nullptr;
    if (!login || !sum || !logout) {
        env->ExceptionDescribe();
        return state.SkipWithError("the harness lacks SystemBench");
    }
    std::string port = std::to_string(a->loginPort);
    jobject d = env->CallStaticObjectMethod(
        cls, login, env->NewStringUTF(hosta::A::kDomain), env->NewStringUTF("127.0.0.1"),
        env->NewStringUTF(port.c_str()), env->NewStringUTF(hosta::A::kUser),
        env->NewStringUTF(a->password.c_str()));
    if (env->ExceptionCheck()) env->ExceptionDescribe();
    if (!d) return state.SkipWithError(("the login to A failed; A: " + a->output()).c_str());
    long long n = 0;
    auto javaSum = [&]() -> double {
        int x = static_cast<int>(n % 100000), y = 7;
        auto t0 = Clock::now();
        jlong got = env->CallStaticLongMethod(cls, sum, d, x, y);
        double s = std::chrono::duration<double>(Clock::now() - t0).count();
        return got == x + y ? s : -1;
    };
    for (int i = 0; i < 200; i++)
        if (javaSum() < 0) {
            env->CallStaticVoidMethod(cls, logout, d);
            return state.SkipWithError(("the warm-up sum failed; A: " + a->output()).c_str());
        }
    size_t requestBytes = 0, replyBytes = 0;
    executeFrameSizes(&requestBytes, &replyBytes);
    const certs::Fixture& f = certs::get();
    benchpair::TlsPing ping(f.leaf, &f.principal, requestBytes, replyBytes);
    if (!ping.ok()) return state.SkipWithError("the raw TLS pair did not connect");
    std::vector<double> java, tls;
    benchpair::Pair pair(state, "system/execute_sum_from_java", benchpair::Unit::kMicroseconds, 1);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                double s = javaSum();
                n++;
                java.push_back(s);
                return s >= 0;
            },
            benchpair::Pair::None{},
            [&] {
                double s = ping.once();
                tls.push_back(s);
                return s >= 0;
            });
        if (!ok) break;
    }
    pair.finish();
    env->CallStaticVoidMethod(cls, logout, d);
    state.counters["java_p50_us"] = percentileUs(java, 0.5);
    state.counters["java_p99_us"] = percentileUs(java, 0.99);
    state.counters["tls_p50_us"] = percentileUs(tls, 0.5);
    state.counters["tls_p99_us"] = percentileUs(tls, 0.99);
    int status = a->stop();
    if (status != 0) state.SkipWithError(("A ended with status " + std::to_string(status)).c_str());
}
BENCHMARK(System_ExecuteSum)->Iterations(5000)->UseRealTime()->Unit(benchmark::kMillisecond);

#endif

}  // namespace

namespace fleetbench {
bool runRole(const std::string& role, int argc, char** argv, int* status);
}

namespace benchroles {

bool run(int argc, char** argv, int* status) {
    if (argc < 2 || strncmp(argv[1], "--role=", 7) != 0) return false;
    std::string role = argv[1] + 7;
    if (role == "execpeer")
        *status = execPeerRole(argc, argv);
    else if (role == "tlsframed")
        *status = tlsFramedRole(argc, argv);
    else if (role == "tlsecho")
        *status = tlsEchoRole(argc, argv);
    else if (role == "tlsnumbered")
        *status = tlsNumberedRole(argc, argv);
    else if (argc == 4 && role == "dirserver")
        *status = dirServerRole(argv[2], argv[3]);
    else if (argc == 4 && (role == "tlsholder" || role == "plainholder"))
        *status = holderRole(argv[2], argv[3], role == "tlsholder");
    else if (fleetbench::runRole(role, argc, argv, status))
        return true;
    else {
        fprintf(stderr, "unknown role %s\n", argv[1]);
        *status = 2;
    }
    return true;
}

}  // namespace benchroles
