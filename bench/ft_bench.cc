// Pushing trees of files over loopback, ours beside rsync on the same trees in
// the same run.
//
// The trees are generated once per process under a temporary folder
// ($VANTREL_FT_BENCH_DIR, else /tmp): 100,000 small files in 100 folders
// (half log-like text, half random bytes, 128 to 4223 bytes), two large
// files (one text, one random) and eight growing logs (8 MiB, 1 MiB more
// each time). Names carry no extension, so ours compresses every file at the
// transaction's level, the level rsync is given too.
//
// Sides, in an order that rotates from iteration to iteration:
// - ours: Ft::preCopy and Ft::copyTo to the receiver of process A, the main
//   job's domain server (bench/hosta.h: the host with the module, its
//   virtual machine and the server library, whose receiver is the test
//   receiver); in a build without the host, to the test receiver alone in a
//   child process;
// - rsync over TLS: an rsync client through a client stunnel, TLS 1.2 with
//   the cipher our stream connections negotiate (checked at set-up), to a
//   server stunnel in front of an rsync daemon;
// - plain rsync: the same client straight to the daemon, so that the cost of
//   TLS shows apart;
// - floor: reading and deflating the same bytes at the same level in one
//   thread, with no network and no comparison of trees.
// Every client connects through a counting relay (a child process splicing
// bytes between two loopback sockets), which gives the bytes on the wire in
// each direction; every side pays the same extra hop.
//
// Modes: a full copy into an empty destination; modified-only after 1% of
// the small files changed (rsync: its quick check and delta transfer; ours:
// modified-only against the receiver's index, changed files sent whole); an
// append to growing logs (rsync --append; ours: the append synchronisation).
// The last two run twice for ours: with the receiver's index, as rsync
// compares with the destination, and with our local index file of the last
// run (localindex:1), which spares the index's trip.
//
// The large files are 256 MiB each by default so that a full run stays
// within minutes on a shared machine; VANTREL_FT_BENCH_LARGE_MB=1024 gives
// 1 GiB files (about 8 GiB of disk with the copies). VANTREL_FT_BENCH_FILES
// sets the small-file count, VANTREL_FT_BENCH_KEEP=1 keeps the work folder,
// VANTREL_FT_BENCH_QUICK=1 gives 10,000 small files and 32 MiB large ones
// (and 128 MiB for the remote-file read of ftstream_bench.cc).
// After every side its destination is compared with the source, file by file
// and byte by byte; a difference stops the benchmark with an error.
//
// Counters, per iteration: <side>_s wall seconds; <side>_cpu_snd and
// <side>_cpu_rcv the CPU seconds of the sending end (our process, or the
// rsync client with its stunnel) and of the receiving end (the receiver, or
// the daemon's children with the server stunnel); <side>_wire_MB bytes
// between the two ends, both directions (the floor's _out_MB: what it
// deflated to). ours/peer/floor in the table are wall milliseconds, peer
// being rsync over TLS; wire_ratio is ours over rsync over TLS in bytes.
//
// Missing rsync or stunnel4 skip the benchmarks with an error (./run
// installs them). Run with --benchmark_filter=Ft for clean CPU figures: the
// process's CPU is our sending end's.

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/hosta.h"
#include "bench/pair.h"
#include "coms/connection.h"
#include "coms/principal.h"
#include "coms/streamconn.h"
#include "ft/ftrecords.h"
#include "ft/ftsession.h"
#include "object/textcopy.h"
#include "tests/coms/connfixture.h"
#include "tests/coms/streamfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/ftreceiver.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------- knobs

long envLong(const char* name, long fallback) {
    const char* v = getenv(name);
    if (!v || !*v) return fallback;
    long n = strtol(v, nullptr, 10);
    return n > 0 ? n : fallback;
}

// Quick mode: a tenth of the small files and 32 MiB large files, for a
// run of about a minute; the two variables above still win.
bool quick() { return envLong("VANTREL_FT_BENCH_QUICK", 0) > 0; }
int smallFileCount() {
    return static_cast<int>(envLong("VANTREL_FT_BENCH_FILES", quick() ? 10000 : 100000));
}
size_t largeBytes() {
    return static_cast<size_t>(envLong("VANTREL_FT_BENCH_LARGE_MB", quick() ? 32 : 256)) << 20;
}
constexpr int kDirs = 100;
constexpr int kLogs = 8;
constexpr size_t kLogStart = 8u << 20;
constexpr size_t kLogAppend = 1u << 20;
constexpr size_t kChunk = 32768;

// ---------------------------------------------------------------- files

struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed * 0x9E3779B97F4A7C15ull + 1) {}
    uint64_t next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }
};

void fillRandom(Rng& r, char* p, size_t n) {
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v = r.next();
        memcpy(p + i, &v, 8);
    }
    for (; i < n; i++) p[i] = static_cast<char>(r.next());
}

// Log-like lines: a time stamp, a level, words and a number.
void fillText(Rng& r, char* p, size_t n) {
    static const char* const words[] = {
        "request", "served",  "session", "opened",  "closed",   "user",    "login",   "failed",
        "retry",   "timeout", "connect", "agent",   "asset",    "update",  "config",  "reload",
        "file",    "copied",  "index",   "changed", "skipped",  "digest",  "block",   "stream",
        "queue",   "worker",  "started", "stopped", "listener", "event",   "alert",   "cleared",
        "the",     "for",     "from",    "with",    "after",    "before",  "on",      "to"};
    static const char* const levels[] = {"INFO", "DEBUG", "WARN", "ERROR"};
    size_t at = 0;
    char line[256];
    while (at < n) {
        int len = snprintf(line, sizeof line, "2026-12-%02u %02u:%02u:%02u.%03u %s ",
                           1 + r.below(28), r.below(24), r.below(60), r.below(60), r.below(1000),
                           levels[r.below(4)]);
        int count = 4 + static_cast<int>(r.below(10));
        for (int w = 0; w < count && len < 200; w++)
            len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "%s ",
                            words[r.below(sizeof words / sizeof *words)]);
        len += snprintf(line + len, sizeof line - static_cast<size_t>(len), "id=%u\n",
                        r.below(1u << 30));
        size_t k = std::min(static_cast<size_t>(len), n - at);
        memcpy(p + at, line, k);
        at += k;
    }
}

bool writeFile(const std::string& path, const char* p, size_t n, int flags = O_TRUNC) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) return false;
    while (n) {
        ssize_t w = write(fd, p, n);
        if (w <= 0) {
            close(fd);
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return close(fd) == 0;
}

void setTime(const std::string& path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

// Writes `total` bytes of text or random data in chunks.
bool writeLarge(const std::string& path, size_t total, bool text, uint64_t seed,
                int flags = O_TRUNC) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    if (fd < 0) return false;
    Rng r(seed);
    std::vector<char> b(1 << 20);
    bool ok = true;
    for (size_t done = 0; done < total && ok;) {
        size_t k = std::min(b.size(), total - done);
        if (text)
            fillText(r, b.data(), k);
        else
            fillRandom(r, b.data(), k);
        ok = write(fd, b.data(), k) == static_cast<ssize_t>(k);
        done += k;
    }
    return close(fd) == 0 && ok;
}

bool readAll(const std::string& path, std::string& out) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    fstat(fd, &st);
    out.resize(static_cast<size_t>(st.st_size));
    size_t at = 0;
    while (at < out.size()) {
        ssize_t r = read(fd, out.data() + at, out.size() - at);
        if (r <= 0) break;
        at += static_cast<size_t>(r);
    }
    close(fd);
    return at == out.size();
}

void removeTree(const std::string& path) {
    DIR* d = opendir(path.c_str());
    if (!d) {
        unlink(path.c_str());
        return;
    }
    while (struct dirent* e = readdir(d)) {
        if (!strcmp(e->d_name, ".") || !strcmp(e->d_name, "..")) continue;
        std::string p = path + "/" + e->d_name;
        struct stat st;
        if (lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            removeTree(p);
        else
            unlink(p.c_str());
    }
    closedir(d);
    rmdir(path.c_str());
}

std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    DIR* d = opendir(path.c_str());
    if (!d) return names;
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) names.emplace_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool sameContent(const std::string& a, const std::string& b, off_t size) {
    int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    bool same = fa >= 0 && fb >= 0;
    static thread_local std::vector<char> ba(1 << 20), bb(1 << 20);
    for (off_t done = 0; same && done < size;) {
        ssize_t ra = read(fa, ba.data(), ba.size());
        if (ra <= 0) {
            same = false;
            break;
        }
        size_t got = 0;
        while (got < static_cast<size_t>(ra)) {
            ssize_t rb = read(fb, bb.data() + got, static_cast<size_t>(ra) - got);
            if (rb <= 0) break;
            got += static_cast<size_t>(rb);
        }
        same = got == static_cast<size_t>(ra) && memcmp(ba.data(), bb.data(), got) == 0;
        done += ra;
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// The destination holds exactly the source's entries, of the same kinds, and
// every regular file has the same bytes. Why not, in `why`.
bool sameTree(const std::string& src, const std::string& dst, std::string& why) {
    std::vector<std::string> a = listDir(src), b = listDir(dst);
    if (a != b) {
        why = "entries differ in " + dst + " (" + std::to_string(a.size()) + " in the source, " +
              std::to_string(b.size()) + " in the copy)";
        return false;
    }
    for (const std::string& n : a) {
        std::string ps = src + "/" + n, pd = dst + "/" + n;
        struct stat ss, sd;
        if (lstat(ps.c_str(), &ss) || lstat(pd.c_str(), &sd) ||
            (ss.st_mode & S_IFMT) != (sd.st_mode & S_IFMT)) {
            why = "kind differs: " + pd;
            return false;
        }
        if (S_ISDIR(ss.st_mode)) {
            if (!sameTree(ps, pd, why)) return false;
        } else if (S_ISREG(ss.st_mode)) {
            if (ss.st_size != sd.st_size || !sameContent(ps, pd, ss.st_size)) {
                why = "content differs: " + pd;
                return false;
            }
        }
    }
    return true;
}

// ---------------------------------------------------------------- processes

double cpuSeconds(const struct rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

double selfCpu() {
    struct rusage r;
    getrusage(RUSAGE_SELF, &r);
    return cpuSeconds(r);
}

// CPU seconds of a process, its threads and its reaped children.
double procCpu(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    char text[1024];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = 0;
    const char* p = strrchr(text, ')');
    if (!p) return 0;
    // Fields after the name: state is 3; utime 14, stime 15, cutime 16, cstime 17.
    unsigned long long v[18] = {};
    int field = 3;
    for (const char* q = p + 2; *q && field <= 17; field++) {
        v[field] = strtoull(q, nullptr, 10);
        q = strchr(q, ' ');
        if (!q) break;
        q++;
    }
    // State (field 3) is a letter; strtoull gave 0 for it, which is harmless.
    return static_cast<double>(v[14] + v[15] + v[16] + v[17]) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Whether a process has live children (the daemon's per-connection ones).
bool hasChildren(pid_t pid) {
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/task/%d/children", static_cast<int>(pid),
             static_cast<int>(pid));
    FILE* f = fopen(path, "r");
    if (!f) return false;
    int c = fgetc(f);
    fclose(f);
    return c != EOF;
}

// The path of a program on PATH, or empty.
std::string findProgram(const char* name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    dirs += ":/usr/sbin:/sbin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string p = dirs.substr(at, end - at) + "/" + name;
        if (access(p.c_str(), X_OK) == 0) return p;
        at = end + 1;
    }
    return "";
}

// Starts a program with its output into `logPath`; its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& logPath) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0) {
            dup2(fd, 1);
            dup2(fd, 2);
            close(fd);
        }
        int null = open("/dev/null", O_RDONLY);
        if (null >= 0) dup2(null, 0);
        // A daemon must not outlive the benchmark.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return pid;
}

// Runs a program to its end: its exit status (-1 on a signal) and its CPU.
int runProgram(const std::vector<std::string>& args, const std::string& logPath, double* cpu) {
    pid_t pid = spawn(args, logPath);
    if (pid < 0) return -1;
    int status = 0;
    struct rusage r {};
    while (wait4(pid, &status, 0, &r) < 0 && errno == EINTR) {
    }
    if (cpu) *cpu = cpuSeconds(r);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void stopProgram(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

bool waitForPort(int port, int ms) {
    auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (up) return true;
        usleep(20000);
    }
    return false;
}

// ---------------------------------------------------------------- relay

// Where a relay's counters live: shared between this process and the relay
// child, so they are plain lock-free atomics in a shared mapping.
struct RelayCounters {
    std::atomic<uint64_t> up;    // client to server
    std::atomic<uint64_t> down;  // server to client
    std::atomic<int> active;     // connections not yet closed
    std::atomic<int> target;     // the server's port, read at each accept
};

enum Route { kRouteOurs = 0, kRouteTls = 1, kRoutePlain = 2, kRouteFloor = 3, kRoutes = 4 };

// Listens on loopback at `*port` (0: any free port, written back).
int listenOn(int* port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(*port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *port = ntohs(sa.sin_port);
    return fd;
}

int connectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves bytes from one socket to the other through a pipe until the end of
// the stream, then passes the end on.
void pump(int from, int to, std::atomic<uint64_t>& count) {
    int p[2];
    if (pipe(p) != 0) return;
    fcntl(p[0], F_SETPIPE_SZ, 1 << 20);
    for (;;) {
        ssize_t n = splice(from, nullptr, p[1], nullptr, 1 << 20, SPLICE_F_MOVE);
        if (n <= 0) break;
        count.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        ssize_t left = n;
        while (left > 0) {
            // No SPLICE_F_MORE: it corks the socket and holds back the
            // small replies of a chatty protocol.
            ssize_t w = splice(p[0], nullptr, to, nullptr, static_cast<size_t>(left),
                               SPLICE_F_MOVE);
            if (w <= 0) {
                left = -1;
                break;
            }
            left -= w;
        }
        if (left < 0) break;
    }
    shutdown(to, SHUT_WR);
    close(p[0]);
    close(p[1]);
}

// The relay child: accepts on each listener and connects each client to its
// route's target port. Never returns.
[[noreturn]] void relayMain(const int* listeners, RelayCounters* counters) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    std::vector<std::thread> loops;
    for (int route = 0; route < kRoutes; route++) {
        loops.emplace_back([=] {
            for (;;) {
                int c = ::accept(listeners[route], nullptr, nullptr);
                if (c < 0) continue;
                int s = connectTo(counters[route].target.load());
                if (s < 0) {
                    close(c);
                    continue;
                }
                int one = 1;
                setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                RelayCounters& k = counters[route];
                k.active.fetch_add(1);
                std::thread([c, s, &k] {
                    std::thread back([&] { pump(s, c, k.down); });
                    pump(c, s, k.up);
                    back.join();
                    close(c);
                    close(s);
                    k.active.fetch_sub(1);
                }).detach();
            }
        });
    }
    for (auto& t : loops) t.join();
    _exit(0);
}

#ifndef VANTREL_BENCH_HOST_A
// The receiver child: serves every push of the benchmark until killed.
[[noreturn]] void receiverMain(const std::string& root, RelayCounters* counters) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    signal(SIGPIPE, SIG_IGN);
    ftrecv::Options o;
    o.root = root;
    o.record = false;
    o.maxFileBytes = 1LL << 40;
    auto* r = new ftrecv::Receiver(o);
    int port = r->start();
    counters[kRouteOurs].target.store(port > 0 ? port : -1);
    for (;;) pause();
}
#endif

// ---------------------------------------------------------------- set-up

struct Measure {
    double wall = 0, cpuSend = 0, cpuRecv = 0, wire = 0;
    void add(const Measure& m) {
        wall += m.wall;
        cpuSend += m.cpuSend;
        cpuRecv += m.cpuRecv;
        wire += m.wire;
    }
};

enum Side { kOurs = 0, kRsyncTls = 1, kRsyncPlain = 2, kFloor = 3, kSides = 4 };
const char* const kSideNames[kSides] = {"ours", "rsync_tls", "rsync", "floor"};
// The destination folder of each side that copies (the floor writes none).
const char* const kSideDirs[kSides] = {"ours", "tls", "plain", ""};

enum Tree { kSmall = 0, kLarge = 1, kLogsTree = 2, kTrees = 3 };
const char* const kTreeNames[kTrees] = {"small", "large", "logs"};

struct Env {
    bool ok = false;
    std::string error;
    std::string root, src, dst, etc;
    std::string rsync, stunnel;
    std::string cipher;
    int relayPort[kRoutes] = {};
    int targetPort[kRoutes] = {};
    int stunnelClientPort = 0;
    RelayCounters* counters = nullptr;
    pid_t relay = -1, daemon = -1, tlsServer = -1, tlsClient = -1, receiver = -1;
#ifdef VANTREL_BENCH_HOST_A
    std::unique_ptr<hosta::A> hostA;  // the receiver's process
#endif
    std::unique_ptr<Principal> principal;  // the fixture client's, as its certificate says
    // Each tree's generation (bumped by every change of the source) and the
    // generation each side's copy holds (-1: none, or unknown).
    int generation[kTrees] = {};
    int copied[kSides][kTrees];
    time_t baseTime = 0;
    bool treesMade[kTrees] = {};
    // Whether our local index file of a tree matches our copy.
    bool indexValid[kTrees] = {};

    std::string srcOf(int tree) const { return src + "/" + kTreeNames[tree]; }
    std::string dstOf(int side, int tree) const {
        return dst + "/" + kSideDirs[side] + "/" + kTreeNames[tree];
    }
};

void shutdownEnv();

Env& env() {
    static Env* e = [] {
        auto* e = new Env();
        for (auto& row : e->copied)
            for (int& c : row) c = -1;
        signal(SIGPIPE, SIG_IGN);
        e->rsync = findProgram("rsync");
        e->stunnel = findProgram("stunnel4");
        if (e->stunnel.empty()) e->stunnel = findProgram("stunnel");
        if (e->rsync.empty() || e->stunnel.empty()) {
            e->error = "rsync or stunnel4 is not installed (./run installs them)";
            return e;
        }
        const char* base = getenv("VANTREL_FT_BENCH_DIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vantrel-ftbench-XXXXXX";
        std::vector<char> t(tmpl.begin(), tmpl.end());
        t.push_back(0);
        if (!mkdtemp(t.data())) {
            e->error = "cannot make the work folder under " + tmpl;
            return e;
        }
        e->root = t.data();
        e->src = e->root + "/src";
        e->dst = e->root + "/dst";
        e->etc = e->root + "/etc";
        for (const std::string& d : {e->src, e->dst, e->etc}) mkdir(d.c_str(), 0700);
        for (int side = 0; side < kFloor; side++)
            mkdir((e->dst + "/" + kSideDirs[side]).c_str(), 0755);
        e->baseTime = time(nullptr) - 86400 * 2;
        atexit(shutdownEnv);

        // The cipher our stream connections negotiate with the fixture's
        // certificates; the stunnels are held to it.
        const auto& f = certs::get();
        {
            streamfix::Server server(f.leaf);
            streamfix::Pair p = streamfix::connectPair(server, &f.principal);
            if (p.connectResult != 0 || !p.client) {
                e->error = "our TLS connection failed";
                return e;
            }
            e->cipher = p.client->getCipherName();
        }
        if (!writeFile(e->etc + "/ca.pem", certs::certPem(f.ca.cert).data(),
                       certs::certPem(f.ca.cert).size()) ||
            !writeFile(e->etc + "/server.pem",
                       (certs::certPem(f.leaf.cert) + certs::keyPem(f.leaf.key)).data(),
                       (certs::certPem(f.leaf.cert) + certs::keyPem(f.leaf.key)).size()) ||
            !writeFile(e->etc + "/client.pem",
                       (certs::certPem(f.principal.cert) + certs::keyPem(f.principal.key)).data(),
                       (certs::certPem(f.principal.cert) + certs::keyPem(f.principal.key)).size())) {
            e->error = "cannot write the certificates";
            return e;
        }
        chmod((e->etc + "/server.pem").c_str(), 0600);
        chmod((e->etc + "/client.pem").c_str(), 0600);

        // Ports: the relay listens now (its sockets are inherited by the
        // child); the targets are taken free and bound by their servers.
        int listeners[kRoutes];
        for (int r = 0; r < kRoutes; r++) {
            e->relayPort[r] = 0;
            listeners[r] = listenOn(&e->relayPort[r]);
            if (listeners[r] < 0) {
                e->error = "cannot listen on loopback";
                return e;
            }
        }
        int daemonPort = streamfix::freePort();
        int tlsServerPort = streamfix::freePort();
        e->stunnelClientPort = streamfix::freePort();
        e->targetPort[kRouteOurs] = streamfix::freePort();
        e->targetPort[kRouteTls] = tlsServerPort;
        e->targetPort[kRoutePlain] = daemonPort;
        e->targetPort[kRouteFloor] = streamfix::freePort();

        void* shared = mmap(nullptr, sizeof(RelayCounters) * kRoutes, PROT_READ | PROT_WRITE,
                            MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared == MAP_FAILED) {
            e->error = "mmap failed";
            return e;
        }
        e->counters = new (shared) RelayCounters[kRoutes]();
        for (int r = 0; r < kRoutes; r++) e->counters[r].target.store(e->targetPort[r]);
        e->relay = fork();
        if (e->relay == 0) relayMain(listeners, e->counters);
        for (int l : listeners) close(l);

#ifdef VANTREL_BENCH_HOST_A
        // A's receiver; A's CPU counts as the receiving end's.
        e->hostA = hosta::start(e->dst + "/" + kSideDirs[kOurs], e->targetPort[kRouteOurs],
                                &e->error);
        if (!e->hostA) {
            e->error = "process A did not start: " + e->error;
            return e;
        }
        e->receiver = e->hostA->pid;
        e->counters[kRouteOurs].target.store(e->hostA->ftPort);
#else
        // The test receiver, in a child of its own so that its CPU is its
        // own; its port reaches the relay through the shared counters.
        e->counters[kRouteOurs].target.store(0);
        e->receiver = fork();
        if (e->receiver == 0) receiverMain(e->dst + "/" + kSideDirs[kOurs], e->counters);
        auto until = Clock::now() + std::chrono::seconds(10);
        while (e->counters[kRouteOurs].target.load() == 0 && Clock::now() < until) usleep(10000);
        if (e->counters[kRouteOurs].target.load() <= 0) {
            e->error = "the test receiver did not start";
            return e;
        }
#endif
        // Ours checks the receiver's certificate against the fixture's CA.
        Connection::setTrustFile(f.caFile.c_str());
        e->principal = std::make_unique<Principal>(f.principalText.c_str(), "Test Domain CA",
                                                   f.domainText.c_str(), 1);

        // The rsync daemon: one module over the destinations, written as
        // root (the daemon would otherwise drop to nobody).
        std::string conf = "pid file = " + e->etc + "/rsyncd.pid\n" + "use chroot = no\n" +
                           "log file = " + e->etc + "/rsyncd.log\n" +
                           "[bench]\n    path = " + e->dst + "\n    read only = no\n" +
                           "    uid = 0\n    gid = 0\n    munge symlinks = no\n" +
                           "    numeric ids = yes\n";
        writeFile(e->etc + "/rsyncd.conf", conf.data(), conf.size());
        e->daemon = spawn({e->rsync, "--daemon", "--no-detach", "--address=127.0.0.1",
                           "--port=" + std::to_string(daemonPort),
                           "--config=" + e->etc + "/rsyncd.conf"},
                          e->etc + "/rsyncd.out");

        // Both stunnels hold TLS 1.2 and our cipher, present certificates of
        // the same CA and check each other's, as our connections do.
        auto tlsConf = [&](const char* name, bool client, int accept, int connect,
                           const char* pem) {
            std::string c = "foreground = yes\npid =\noutput = " + e->etc + "/" + name +
                            ".log\ndebug = info\n[rsync]\n";
            if (client) c += "client = yes\n";
            c += "accept = 127.0.0.1:" + std::to_string(accept) + "\n";
            c += "connect = 127.0.0.1:" + std::to_string(connect) + "\n";
            c += std::string("cert = ") + e->etc + "/" + pem + "\n";
            c += "CAfile = " + e->etc + "/ca.pem\nverifyChain = yes\n";
            c += "sslVersionMin = TLSv1.2\nsslVersionMax = TLSv1.2\n";
            c += "ciphers = " + e->cipher + "\n";
            c += "socket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n";
            std::string path = e->etc + "/" + name + ".conf";
            writeFile(path, c.data(), c.size());
            return path;
        };
        e->tlsServer = spawn({e->stunnel, tlsConf("stunnel-server", false, tlsServerPort,
                                                  daemonPort, "server.pem")},
                             e->etc + "/stunnel-server.out");
        e->tlsClient =
            spawn({e->stunnel, tlsConf("stunnel-client", true, e->stunnelClientPort,
                                       e->relayPort[kRouteTls], "client.pem")},
                  e->etc + "/stunnel-client.out");
        if (!waitForPort(daemonPort, 10000) || !waitForPort(tlsServerPort, 10000) ||
            !waitForPort(e->stunnelClientPort, 10000)) {
            e->error = "rsync daemon or stunnel did not start (see " + e->etc + ")";
            return e;
        }
        // One listing over TLS proves the chain and shows the cipher taken.
        std::string log = e->etc + "/rsync-client.log";
        int rc = runProgram(
            {e->rsync, "rsync://127.0.0.1:" + std::to_string(e->stunnelClientPort) + "/"}, log,
            nullptr);
        std::string text;
        readAll(e->etc + "/stunnel-client.log", text);
        if (rc != 0 || text.find(e->cipher) == std::string::npos) {
            e->error = "rsync over stunnel failed or took another cipher than " + e->cipher +
                       " (see " + e->etc + ")";
            return e;
        }
        e->ok = true;
        return e;
    }();
    return *e;
}

void shutdownEnv() {
    Env& e = env();
    stopProgram(e.tlsClient);
    stopProgram(e.tlsServer);
    stopProgram(e.daemon);
    stopProgram(e.relay);
#ifdef VANTREL_BENCH_HOST_A
    // A reaps its own process.
    e.hostA.reset();
    e.receiver = -1;
#endif
    stopProgram(e.receiver);
    if (!e.root.empty() && !getenv("VANTREL_FT_BENCH_KEEP")) removeTree(e.root);
}

// ---------------------------------------------------------------- trees

std::string smallName(int i) {
    char name[32];
    snprintf(name, sizeof name, "d%02d/f%06d", i % kDirs, i);
    return name;
}

size_t smallSize(int i) {
    Rng r(static_cast<uint64_t>(i) + 7);
    return 128 + r.below(4096);
}

bool makeTree(Env& e, int tree) {
    if (e.treesMade[tree]) return true;
    std::string dir = e.srcOf(tree);
    removeTree(dir);
    mkdir(dir.c_str(), 0755);
    bool ok = true;
    if (tree == kSmall) {
        for (int d = 0; d < kDirs; d++) {
            char name[16];
            snprintf(name, sizeof name, "/d%02d", d);
            mkdir((dir + name).c_str(), 0755);
        }
        std::vector<char> b(8192);
        for (int i = 0; i < smallFileCount() && ok; i++) {
            Rng r(static_cast<uint64_t>(i) * 31 + 1);
            size_t n = smallSize(i);
            if (i % 2)
                fillRandom(r, b.data(), n);
            else
                fillText(r, b.data(), n);
            std::string p = dir + "/" + smallName(i);
            ok = writeFile(p, b.data(), n);
            setTime(p, e.baseTime);
        }
    } else if (tree == kLarge) {
        ok = writeLarge(dir + "/text", largeBytes(), true, 11) &&
             writeLarge(dir + "/random", largeBytes(), false, 12);
        setTime(dir + "/text", e.baseTime);
        setTime(dir + "/random", e.baseTime);
    } else {
        for (int i = 0; i < kLogs && ok; i++) {
            std::string p = dir + "/log" + std::to_string(i);
            ok = writeLarge(p, kLogStart, true, 100 + static_cast<uint64_t>(i));
            setTime(p, e.baseTime);
        }
    }
    e.treesMade[tree] = ok;
    e.generation[tree]++;
    return ok;
}

// Changes 1% of the small files: half get a stretch overwritten in place,
// half grow by a line; every one gets a new time. Returns the names changed.
std::vector<std::string> changeSmallFiles(Env& e) {
    int gen = ++e.generation[kSmall];
    Rng r(static_cast<uint64_t>(gen) * 977);
    std::vector<std::string> changed;
    int count = std::max(1, smallFileCount() / 100);
    std::vector<char> b(256);
    for (int k = 0; k < count; k++) {
        int i = static_cast<int>(r.below(static_cast<uint32_t>(smallFileCount())));
        std::string p = e.srcOf(kSmall) + "/" + smallName(i);
        fillText(r, b.data(), 64);
        if (k % 2) {
            writeFile(p, b.data(), 64, O_APPEND);
        } else {
            int fd = open(p.c_str(), O_WRONLY);
            if (fd >= 0) {
                off_t at = static_cast<off_t>(r.below(static_cast<uint32_t>(smallSize(i) - 64)));
                if (pwrite(fd, b.data(), 64, at) != 64) perror("pwrite");
                close(fd);
            }
        }
        setTime(p, e.baseTime + gen * 10);
        changed.push_back(p);
    }
    return changed;
}

// Appends to every log and gives it a new time; the stretches appended.
std::vector<std::pair<std::string, off_t>> growLogs(Env& e) {
    int gen = ++e.generation[kLogsTree];
    std::vector<std::pair<std::string, off_t>> grown;
    for (int i = 0; i < kLogs; i++) {
        std::string p = e.srcOf(kLogsTree) + "/log" + std::to_string(i);
        struct stat st;
        stat(p.c_str(), &st);
        writeLarge(p, kLogAppend, true, static_cast<uint64_t>(gen) * 1000 + static_cast<uint64_t>(i),
                   O_APPEND);
        setTime(p, e.baseTime + gen * 10);
        grown.emplace_back(p, st.st_size);
    }
    return grown;
}

// ---------------------------------------------------------------- sides

enum Mode { kFull = 0, kModified = 1, kAppend = 2 };

// Waits (bounded) until the relay has seen the route's connections close, so
// the byte counts are whole.
void settle(Env& e, int route) {
    auto end = Clock::now() + std::chrono::seconds(5);
    while (e.counters[route].active.load() > 0 && Clock::now() < end) usleep(1000);
}

uint64_t wireBytes(Env& e, int route) {
    return e.counters[route].up.load() + e.counters[route].down.load();
}

// One rsync push of a tree; false (with `why`) when rsync fails.
bool runRsync(Env& e, bool tls, int tree, Mode mode, int level, Measure& m, std::string& why) {
    int side = tls ? kRsyncTls : kRsyncPlain;
    int route = tls ? kRouteTls : kRoutePlain;
    int port = tls ? e.stunnelClientPort : e.relayPort[kRoutePlain];
    std::vector<std::string> args = {e.rsync, "-rlpt", "--compress", "--compress-choice=zlib",
                                     "--compress-level=" + std::to_string(level)};
    if (mode == kAppend) args.push_back("--append");
    if (mode != kFull) args.push_back("--delete");
    args.push_back(e.srcOf(tree) + "/");
    args.push_back("rsync://127.0.0.1:" + std::to_string(port) + "/bench/" + kSideDirs[side] +
                   "/" + kTreeNames[tree] + "/");
    settle(e, route);
    uint64_t wire0 = wireBytes(e, route);
    double recv0 = procCpu(e.daemon) + (tls ? procCpu(e.tlsServer) : 0);
    double client0 = tls ? procCpu(e.tlsClient) : 0;
    double cpu = 0;
    auto t0 = Clock::now();
    int rc = runProgram(args, e.etc + "/rsync-client.log", &cpu);
    m.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    settle(e, route);
    // The daemon's child for the connection is counted once it is reaped.
    auto end = Clock::now() + std::chrono::seconds(5);
    while (hasChildren(e.daemon) && Clock::now() < end) usleep(1000);
    m.cpuSend = cpu + (tls ? procCpu(e.tlsClient) - client0 : 0);
    m.cpuRecv = procCpu(e.daemon) + (tls ? procCpu(e.tlsServer) : 0) - recv0;
    m.wire = static_cast<double>(wireBytes(e, route) - wire0);
    if (rc != 0) {
        why = std::string(kSideNames[side]) + " exited with " + std::to_string(rc) + " (see " +
              e.etc + "/rsync-client.log)";
        return false;
    }
    return true;
}

// The floor: the same bytes read and deflated at the level, one zlib stream
// per file as a full copy makes it (one deflate state reset between files,
// the least a stream per file costs), output counted and dropped.
struct DeflateFloor {
    z_stream z{};
    int zLevel = -1;
    ~DeflateFloor() {
        if (zLevel >= 0) deflateEnd(&z);
    }
    std::vector<unsigned char> in = std::vector<unsigned char>(kChunk),
                               out = std::vector<unsigned char>(kChunk + 1024);
    uint64_t produced = 0;

    bool file(const std::string& path, off_t from, int level) {
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0) return false;
        if (from) lseek(fd, from, SEEK_SET);
        if (zLevel != level) {
            if (zLevel >= 0) deflateEnd(&z);
            memset(&z, 0, sizeof z);
            zLevel = deflateInit(&z, level) == Z_OK ? level : -1;
        } else {
            deflateReset(&z);
        }
        if (zLevel < 0) {
            close(fd);
            return false;
        }
        bool ok = true;
        for (;;) {
            ssize_t n = read(fd, in.data(), in.size());
            if (n < 0) {
                ok = false;
                break;
            }
            z.next_in = in.data();
            z.avail_in = static_cast<uInt>(n);
            int flush = n == 0 ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                if (deflate(&z, flush) == Z_STREAM_ERROR) ok = false;
                produced += out.size() - z.avail_out;
            } while (z.avail_out == 0 && ok);
            if (n == 0 || !ok) break;
        }
        close(fd);
        return ok;
    }

    bool tree(const std::string& dir, int level) {
        for (const std::string& n : listDir(dir)) {
            std::string p = dir + "/" + n;
            struct stat st;
            if (lstat(p.c_str(), &st) != 0) return false;
            if (S_ISDIR(st.st_mode) ? !tree(p, level) : !file(p, 0, level)) return false;
        }
        return true;
    }
};

// ---------------------------------------------------------------- runs

// One benchmark: `prepare` changes the source (untimed) and says what the
// floor must deflate; then each side runs once per iteration in a rotating
// order and its copy is checked.
struct Work {
    int tree;
    Mode mode;
    int level;
    bool localIndex;  // ours reads its own index file instead of the receiver's
    std::vector<std::string> files;                        // the floor's files (whole)
    std::vector<std::pair<std::string, off_t>> stretches;  // the floor's appended stretches
};

bool runOurs(Env& e, const Work& w, Measure& m, std::string& why);

std::string indexPrefix(int tree) { return std::string("idx-") + kTreeNames[tree]; }

void ensureCopied(benchmark::State& state, Env& e, int side, const Work& w, bool& ok) {
    int tree = w.tree, level = w.level;
    std::string why;
    Measure m;
    if (side == kOurs && e.copied[side][tree] == e.generation[tree] && w.localIndex &&
        !e.indexValid[tree]) {
        // A run of ours that sends nothing writes the index file anew.
        for (const std::string& n : listDir(e.etc))
            if (n.rfind(indexPrefix(tree), 0) == 0) unlink((e.etc + "/" + n).c_str());
        ok = runOurs(e, w, m, why);
        if (!ok) state.SkipWithError(("making our index file: " + why).c_str());
        return;
    }
    if (e.copied[side][tree] == e.generation[tree]) return;
    // Brings the copy up to date untimed; rsync serves as the tool for it,
    // so a mode that needs a copy in place can run alone.
    if (side == kRsyncTls || side == kRsyncPlain) {
        ok = runRsync(e, side == kRsyncTls, tree, kModified, level, m, why);
    } else {
        std::string from = e.srcOf(tree) + "/";
        std::string to = e.dstOf(side, tree) + "/";
        mkdir(e.dstOf(side, tree).c_str(), 0755);
        ok = runProgram({e.rsync, "-rlpt", "--delete", from, to}, e.etc + "/rsync-local.log",
                        nullptr) == 0;
        if (!ok) why = "local rsync failed";
        e.indexValid[tree] = false;
    }
    if (!ok) {
        state.SkipWithError(why.c_str());
        return;
    }
    e.copied[side][tree] = e.generation[tree];
    if (side == kOurs) ensureCopied(state, e, side, w, ok);
}

// Records what the push reports; the final done (null texts) ends it well.
class BenchListener : public FtListener {
  public:
    void progress(const char*, const char*, const char*, long long, long long, long long,
                  long long) override {}
    void error(const char*, const char*, const char* message, const char* detail) override {
        failed = true;
        if (why.empty()) why = std::string(message ? message : "") + " " + (detail ? detail : "");
    }
    void done(const char* source, const char*, long long, long long) override {
        if (!source) finalDone = true;
    }
    bool failed = false, finalDone = false;
    std::string why;
};

// One push of a tree by Ft::preCopy and Ft::copyTo through the relay.
bool runOurs(Env& e, const Work& w, Measure& m, std::string& why) {
    const auto& f = certs::get();
    Ft ft;
    auto* t = new FtTransaction();
    t->source = copyText(e.srcOf(w.tree).c_str());
    t->destination = copyText(kTreeNames[w.tree]);
    t->compressionLevel = w.level;
    t->modifiedOnly = w.mode != kFull;
    // rsync is given --delete in these modes.
    t->removeNotOnSource = w.mode != kFull;
    t->algorithm = w.mode == kAppend ? 1 : 0;
    if (w.localIndex) t->indexName = copyText((e.etc + "/" + indexPrefix(w.tree)).c_str());
    ft.add(t);
    std::string port = std::to_string(e.relayPort[kRouteOurs]);
    settle(e, kRouteOurs);
    uint64_t wire0 = wireBytes(e, kRouteOurs);
    double recv0 = procCpu(e.receiver);
    double send0 = selfCpu();
    BenchListener measured, listener;
    auto t0 = Clock::now();
    ft.preCopy(&measured);
    if (!measured.failed)
        ft.copyTo(e.principal.get(), "127.0.0.1", port.c_str(), f.principal.cert,
                  f.principal.key, &listener, nullptr);
    m.wall = std::chrono::duration<double>(Clock::now() - t0).count();
    m.cpuSend = selfCpu() - send0;
    settle(e, kRouteOurs);
    m.cpuRecv = procCpu(e.receiver) - recv0;
    m.wire = static_cast<double>(wireBytes(e, kRouteOurs) - wire0);
    // Only a run that kept its index file leaves one that matches the copy.
    e.indexValid[w.tree] = w.localIndex && !listener.failed;
    if (measured.failed || listener.failed || !listener.finalDone) {
        why = "ours: " + (measured.failed ? measured.why : listener.why);
        return false;
    }
    return true;
}

bool runSide(benchmark::State& state, Env& e, int side, const Work& w, Measure& m,
             std::string& why) {
    if (side == kFloor) {
        DeflateFloor f;
        auto t0 = Clock::now();
        double c0 = selfCpu();
        bool ok = true;
        if (w.mode == kFull) ok = f.tree(e.srcOf(w.tree), w.level);
        for (const auto& p : w.files) ok = ok && f.file(p, 0, w.level);
        for (const auto& [p, from] : w.stretches) ok = ok && f.file(p, from, w.level);
        m.wall = std::chrono::duration<double>(Clock::now() - t0).count();
        m.cpuSend = selfCpu() - c0;
        m.wire = static_cast<double>(f.produced);
        benchmark::DoNotOptimize(f.produced);
        if (!ok || f.produced == 0) why = "floor: a file could not be read or deflated";
        return ok && f.produced > 0;
    }
    bool ok = side == kOurs ? runOurs(e, w, m, why)
                            : runRsync(e, side == kRsyncTls, w.tree, w.mode, w.level, m, why);
    if (!ok) return false;
    // The copy must equal the source; the check is not timed.
    state.PauseTiming();
    ok = sameTree(e.srcOf(w.tree), e.dstOf(side, w.tree), why);
    state.ResumeTiming();
    if (!ok) why = std::string(kSideNames[side]) + ": " + why;
    // A full copy of ours carries no times (its entries go without them), so
    // that copy is not yet one a modified-only run can start from.
    e.copied[side][w.tree] = ok && !(side == kOurs && w.mode == kFull) ? e.generation[w.tree] : -1;
    return ok;
}

void runBenchmark(benchmark::State& state, int tree, Mode mode, int level, bool localIndex = false) {
    Env& e = env();
    if (!e.ok) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    if (!makeTree(e, tree)) {
        state.SkipWithError("cannot generate the source tree (disk full?)");
        return;
    }
    std::vector<int> sides;
    sides.push_back(kOurs);
    sides.push_back(kRsyncTls);
    sides.push_back(kRsyncPlain);
    sides.push_back(kFloor);
    Measure total[kSides];
    unsigned long round = 0;
    for (auto _ : state) {
        state.PauseTiming();
        Work w{tree, mode, level, localIndex, {}, {}};
        bool ok = true;
        if (mode == kFull) {
            for (int side : sides)
                if (side != kFloor) {
                    removeTree(e.dstOf(side, tree));
                    e.copied[side][tree] = -1;
                }
        } else {
            for (int side : sides)
                if (side != kFloor && ok) ensureCopied(state, e, side, w, ok);
            if (mode == kModified)
                w.files = changeSmallFiles(e);
            else
                w.stretches = growLogs(e);
        }
        // Deflating reads the files: every side starts from the page cache.
        state.ResumeTiming();
        if (!ok) break;
        size_t first = round++ % sides.size();
        for (size_t k = 0; k < sides.size() && ok; k++) {
            int side = sides[(first + k) % sides.size()];
            Measure m;
            std::string why;
            ok = runSide(state, e, side, w, m, why);
            if (!ok) {
                state.SkipWithError(why.c_str());
                break;
            }
            total[side].add(m);
        }
        if (!ok) break;
    }
    double n = static_cast<double>(state.iterations());
    if (n <= 0 || state.error_occurred()) return;
    for (int side : sides) {
        std::string s = kSideNames[side];
        state.counters[s + "_s"] = total[side].wall / n;
        state.counters[s + "_cpu_snd"] = total[side].cpuSend / n;
        if (side != kFloor) state.counters[s + "_cpu_rcv"] = total[side].cpuRecv / n;
        state.counters[s + (side == kFloor ? "_out_MB" : "_wire_MB")] = total[side].wire / n / 1e6;
    }
    // The pair table: wall milliseconds, rsync over TLS as the peer.
    state.counters["ours"] = total[kOurs].wall / n * 1e3;
    state.counters["peer"] = total[kRsyncTls].wall / n * 1e3;
    state.counters["floor"] = total[kFloor].wall / n * 1e3;
    if (total[kRsyncTls].wall > 0) {
        state.counters["ratio"] = total[kOurs].wall / total[kRsyncTls].wall;
        state.counters["wire_ratio"] =
            total[kRsyncTls].wire > 0 ? total[kOurs].wire / total[kRsyncTls].wire : 0;
    }
    static const char* const modes[] = {"full", "modified 1%", "append"};
    std::string path = std::string("ft ") + modes[mode] + ", " + kTreeNames[tree] + ", level " +
                       std::to_string(level) + (localIndex ? ", local index" : "");
    state.SetLabel(path + " [ms]");
    // The figures side by side, per iteration, for reading without the wide
    // counter table.
    printf("\n%s (%s), %d iteration(s):\n", path.c_str(), e.cipher.c_str(),
           static_cast<int>(n));
    printf("  %-10s %9s %9s %9s %11s\n", "side", "wall s", "cpu snd", "cpu rcv", "wire MB");
    for (int side : sides)
        printf("  %-10s %9.3f %9.3f %9s %11.3f%s\n", kSideNames[side], total[side].wall / n,
               total[side].cpuSend / n,
               side == kFloor ? "-" : std::to_string(total[side].cpuRecv / n).substr(0, 5).c_str(),
               total[side].wire / n / 1e6, side == kFloor ? " (deflated)" : "");
    fflush(stdout);
}

void BM_Ft_Full_SmallFiles(benchmark::State& state) {
    runBenchmark(state, kSmall, kFull, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Ft_Full_SmallFiles)
    ->ArgName("level")
    ->Arg(6)
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Ft_Full_LargeFiles(benchmark::State& state) {
    runBenchmark(state, kLarge, kFull, static_cast<int>(state.range(0)));
}
BENCHMARK(BM_Ft_Full_LargeFiles)
    ->ArgName("level")
    ->Arg(1)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Ft_ModifiedOnly_SmallFiles(benchmark::State& state) {
    runBenchmark(state, kSmall, kModified, static_cast<int>(state.range(0)), state.range(1) != 0);
}
BENCHMARK(BM_Ft_ModifiedOnly_SmallFiles)
    ->ArgNames({"level", "localindex"})
    ->Args({6, 0})
    ->Args({6, 1})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

void BM_Ft_Append_Logs(benchmark::State& state) {
    runBenchmark(state, kLogsTree, kAppend, static_cast<int>(state.range(0)), state.range(1) != 0);
}
BENCHMARK(BM_Ft_Append_Logs)
    ->ArgNames({"level", "localindex"})
    ->Args({6, 0})
    ->Args({6, 1})
    ->Iterations(2)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// ---------------------------------------------------------------- floors

// zlib alone at each level over 64 MiB of text or of random bytes in 32 KiB
// pieces: the compression rate any side is bound by.
void BM_Ft_Floor_Deflate(benchmark::State& state) {
    int level = static_cast<int>(state.range(0));
    bool text = state.range(1) != 0;
    constexpr size_t kBytes = 64u << 20;
    static std::vector<char> data[2];
    std::vector<char>& d = data[text];
    if (d.empty()) {
        d.resize(kBytes);
        Rng r(text ? 5 : 6);
        if (text)
            fillText(r, d.data(), d.size());
        else
            fillRandom(r, d.data(), d.size());
    }
    std::vector<unsigned char> out(kChunk + 1024);
    uint64_t produced = 0;
    for (auto _ : state) {
        z_stream z{};
        deflateInit(&z, level);
        produced = 0;
        for (size_t at = 0; at < d.size(); at += kChunk) {
            z.next_in = reinterpret_cast<unsigned char*>(d.data() + at);
            z.avail_in = static_cast<uInt>(std::min(kChunk, d.size() - at));
            int flush = at + kChunk >= d.size() ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = out.data();
                z.avail_out = static_cast<uInt>(out.size());
                deflate(&z, flush);
                produced += out.size() - z.avail_out;
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        benchmark::DoNotOptimize(produced);
        if (produced == 0) {
            state.SkipWithError("deflate produced nothing");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kBytes));
    state.counters["out_ratio"] = static_cast<double>(produced) / static_cast<double>(kBytes);
    state.SetLabel(text ? "text" : "random");
}
BENCHMARK(BM_Ft_Floor_Deflate)
    ->ArgNames({"level", "text"})
    ->ArgsProduct({{0, 1, 3, 6, 9}, {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Raw TLS 1.2 throughput with plain OpenSSL and our cipher, 256 MiB in
// 32 KiB records, straight and through the counting relay the copies use:
// the transfer rate no side can pass.
void BM_Ft_Floor_Tls(benchmark::State& state) {
    bool relayed = state.range(0) != 0;
    Env& e = env();
    if (relayed && !e.ok) {
        state.SkipWithError(e.error.c_str());
        return;
    }
    const auto& f = certs::get();
    constexpr size_t kBytes = 256u << 20;
    std::unique_ptr<connfix::RawPeer> client, server;
    {
        // Through the relay: its floor route leads to a port we listen on.
        int port = relayed ? e.targetPort[kRouteFloor] : 0;
        int l = listenOn(&port);
        std::thread t([&] {
            struct pollfd pfd {
                l, POLLIN, 0
            };
            int fd = l >= 0 && poll(&pfd, 1, 5000) == 1 ? ::accept(l, nullptr, nullptr) : -1;
            if (fd >= 0) server = connfix::RawPeer::accept(fd, f.leaf);
        });
        client = connfix::RawPeer::connect(relayed ? e.relayPort[kRouteFloor] : port,
                                           &f.principal);
        t.join();
        if (l >= 0) close(l);
    }
    if (!client || !client->ok() || !server || !server->ok()) {
        state.SkipWithError("raw TLS set-up failed");
        return;
    }
    std::string cipher = SSL_get_cipher_name(client->ssl());
    struct timeval none {
        0, 0
    };
    setsockopt(server->fd(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(client->fd(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    std::vector<char> frame(kChunk, 'x');
    for (auto _ : state) {
        size_t got = 0;
        std::thread reader([&] {
            std::vector<char> b(65536);
            while (got < kBytes) {
                int r = SSL_read(server->ssl(), b.data(), static_cast<int>(b.size()));
                if (r <= 0) break;
                got += static_cast<size_t>(r);
            }
        });
        bool sent = true;
        for (size_t at = 0; at < kBytes && sent; at += kChunk)
            sent = SSL_write(client->ssl(), frame.data(), static_cast<int>(kChunk)) ==
                   static_cast<int>(kChunk);
        reader.join();
        if (!sent || got != kBytes) {
            state.SkipWithError("raw TLS transfer broke off");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(kBytes));
    state.SetLabel(cipher + (relayed ? ", through the relay" : ", direct"));
}
BENCHMARK(BM_Ft_Floor_Tls)
    ->ArgName("relayed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
