// The domain server killed and started again under a steady flow of
// executes: the test peer runs as a program of its own, killed with SIGKILL
// and restarted on its port twenty times. It appends the request id of every
// execute that reaches it to a file that outlives its runs, so that a request
// sent twice (to one run or to two) shows.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/dirname.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/childpeer.h"

namespace {

using namespace netfix;

constexpr double kScale = 0.2;
constexpr int kRestarts = 20;

// One run of the peer program on `port` (0: any), appending to `log`.
class PeerRun {
  public:
    PeerRun(const std::string& caCert, const std::string& caKey, const std::string& keyOut,
            const std::string& log, int port) {
        std::vector<std::string> args = {VANTREL_HELPER_DIRPEER, caCert, caKey, "domain", "key",
                                         keyOut};
        childpeer::Child c = childpeer::start(
            args, {"DIRPEER_PORT=" + std::to_string(port), "DIRPEER_EXECLOG=" + log});
        _pid = c.pid;
        _input = c.in;
        std::string line = readLine(c.out);
        if (c.out >= 0) close(c.out);
        if (sscanf(line.c_str(), "port %d", &_port) != 1) _port = 0;
    }
    void kill() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        int status = 0;
        waitpid(_pid, &status, 0);
        _pid = -1;
        if (_input >= 0) close(_input);
        _input = -1;
    }
    ~PeerRun() { kill(); }
    int port() const { return _port; }

  private:
    pid_t _pid = -1;
    int _input = -1;
    int _port = 0;
};

// A loopback port below the kernel's ephemeral range, free when asked. The
// peer comes back on the same port after each kill; a port from the
// ephemeral range can meanwhile be handed to another test's listener or
// outgoing connection, and the restart then fails to bind.
int portOutsideEphemeralRange() {
    int low = 32768;
    if (FILE* f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (fscanf(f, "%d", &low) != 1) low = 32768;
        fclose(f);
    }
    int lowest = std::max(1024, low - 12000);
    unsigned seed = static_cast<unsigned>(getpid()) * 2654435761u;
    for (int attempt = 0; attempt < 200 && low > lowest; attempt++) {
        seed = seed * 1103515245u + 12345u;
        int port = lowest + static_cast<int>((seed >> 8) % static_cast<unsigned>(low - lowest));
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return 0;
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(static_cast<uint16_t>(port));
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && listen(fd, 1) == 0;
        close(fd);
        if (free) return port;
    }
    return 0;
}

// Each result's completions and outcome.
class Completions : public FutureResultListener {
  public:
    void onComplete(FutureResult* fr) override {
        std::lock_guard<std::mutex> g(_m);
        ++_count[fr->_id];
        _code[fr->_id] = fr->_errorCode;
    }
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    int count(long long id) {
        std::lock_guard<std::mutex> g(_m);
        return _count.count(id) ? _count[id] : 0;
    }
    int code(long long id) {
        std::lock_guard<std::mutex> g(_m);
        return _code.count(id) ? _code[id] : -1;
    }

  private:
    std::mutex _m;
    std::map<long long, int> _count, _code;
};

// Request id -> how many times the peer's runs received it.
std::map<long long, int> reached(const std::string& log) {
    std::map<long long, int> out;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        long long id = 0;
        if (sscanf(line.c_str(), "%lld", &id) == 1) out[id]++;
    }
    return out;
}

FutureResult* start(Directory* session, const char* name, const char* operation,
                    FutureResultListener* listener, int seconds = 0) {
    FutureResult* fr = session->execute(nameOf(name).get(), listener, operation, nullptr);
    if (seconds > 0) {
        fr->_waitBlock.lock();
        fr->_timeout = seconds;
        fr->_waitBlock.unlock();
        fr->notifyTimeout(seconds);
    }
    return fr;
}

int codeOf(FutureResult* fr) {
    fr->_waitBlock.lock();
    int code = fr->_complete ? fr->_errorCode : -1;
    fr->_waitBlock.unlock();
    return code;
}

TEST(NetClientRestartTest, EveryExecuteEndsOnceAndNoneReachesThePeerTwiceAcrossKills) {
    signal(SIGPIPE, SIG_IGN);
    Directory::init();
    registerNetClientFactories();
    setDirTimeScale(kScale);
    Connection::setTrustFile(certs::get().caFile.c_str());
    std::string dir = (std::filesystem::temp_directory_path() / "restart.XXXXXX").string();
    ASSERT_NE(nullptr, mkdtemp(dir.data()));
    std::string caCert = certs::writePemFile(certs::get().ca.cert);
    std::string caKey = certs::heldFile(certs::keyPem(certs::get().ca.key));
    std::string log = dir + "/executes", keyOut = dir + "/key.pub";

    int port = portOutsideEphemeralRange();
    ASSERT_NE(0, port);
    auto peer = std::make_unique<PeerRun>(caCert, caKey, keyOut, log, port);
    ASSERT_EQ(port, peer->port());
    const certs::Fixture& fx = certs::get();
    X509_up_ref(fx.principal.cert);
    EVP_PKEY_up_ref(fx.principal.key);
    int status = 0;
    std::string p = std::to_string(port);
    Directory* session = Directory::startClientDirectoryService(
        nullptr, "127.0.0.1", p.c_str(), fx.principal.cert, fx.principal.key, &status);
    ASSERT_NE(nullptr, session) << status;

    // Outlives the test: after a failed assertion returns early, executes
    // still outstanding are ended by the exec-dir thread at exit and tell it.
    static Completions& told = *new Completions;
    const char* names[] = {"/", "/asset:id=\"1\""};
    // The steady flow: one execute every 10 ms, alternating the two roads.
    std::mutex flowLock;
    std::vector<FutureResult*> flow;
    std::atomic<bool> stop{false};
    std::thread feeder([&] {
        for (int i = 0; !stop.load(); i++) {
            FutureResult* fr = start(session, names[i % 2], "doIt", &told);
            {
                std::lock_guard<std::mutex> g(flowLock);
                flow.push_back(fr);
            }
            usleep(10000);
        }
    });

    // A failed assertion returns early: the feeder still stops.
    struct Join {
        std::atomic<bool>& stop;
        std::thread& t;
        ~Join() {
            stop = true;
            if (t.joinable()) t.join();
        }
    } join{stop, feeder};
    std::vector<FutureResult*> probes, held;
    std::vector<double> returnMs;
    for (int round = 0; round < kRestarts && !HasFatalFailure(); round++) {
        SCOPED_TRACE(round);
        // Started as the peer is back (or first up): it must go through.
        auto back = std::chrono::steady_clock::now();
        FutureResult* probe = start(session, names[round % 2], "probe", &told, 600);
        probes.push_back(probe);
        ASSERT_TRUE(completes(probe, 60000));
        EXPECT_EQ(0, codeOf(probe));
        returnMs.push_back(std::chrono::duration<double, std::milli>(
                               std::chrono::steady_clock::now() - back)
                               .count());
        // Three executes the peer takes and never answers, lost at the kill.
        std::vector<FutureResult*> lost;
        for (int i = 0; i < 3; i++) lost.push_back(start(session, names[i % 2], "hold", &told, 600));
        ASSERT_TRUE(waitFor(
            [&] {
                auto r = reached(log);
                for (FutureResult* fr : lost)
                    if (!r.count(fr->_id)) return false;
                return true;
            },
            60000));
        peer->kill();
        for (FutureResult* fr : lost) {
            // Ten minutes of time-out: only the loss ends them this soon.
            ASSERT_TRUE(completes(fr, 60000));
            EXPECT_EQ(NetClientSPI::kLostStatus, codeOf(fr));
            held.push_back(fr);
        }
        // The killed run's port can stay held a moment by a socket of
        // another test; the peer is started again until it binds.
        peer.reset();
        ASSERT_TRUE(waitFor(
            [&] {
                peer = std::make_unique<PeerRun>(caCert, caKey, keyOut, log, port);
                return peer->port() == port;
            },
            30000));
    }
    stop = true;
    feeder.join();

    for (FutureResult* fr : flow) ASSERT_TRUE(completes(fr, 60000));
    // Read once every execute has ended.
    const std::map<long long, int> r = reached(log);
    auto times = [&r](long long id) {
        auto it = r.find(id);
        return it == r.end() ? 0 : it->second;
    };
    int ok = 0, lostInFlight = 0, timedOut = 0;
    {
        std::lock_guard<std::mutex> g(flowLock);
        for (FutureResult* fr : flow) {
            int code = codeOf(fr);
            // Answered, lost with a connection, or never sent before its
            // time-out during an outage.
            EXPECT_TRUE(code == 0 || code == NetClientSPI::kLostStatus || code == 13) << code;
            if (code == 0) {
                ok++;
                EXPECT_EQ(1, times(fr->_id)) << fr->_id;
            }
            lostInFlight += code == NetClientSPI::kLostStatus;
            timedOut += code == 13;
        }
    }
    for (FutureResult* fr : probes) EXPECT_EQ(1, times(fr->_id));
    for (FutureResult* fr : held) EXPECT_EQ(1, times(fr->_id));
    // None reached the peer twice, and each ended exactly once.
    for (const auto& e : r) EXPECT_EQ(1, e.second) << "request " << e.first;
    std::vector<FutureResult*> all;
    all.insert(all.end(), flow.begin(), flow.end());
    all.insert(all.end(), probes.begin(), probes.end());
    all.insert(all.end(), held.begin(), held.end());
    for (FutureResult* fr : all) EXPECT_EQ(1, told.count(fr->_id)) << fr->_id;
    EXPECT_GT(ok, 0);

    // For the record, not asserted: how soon the first execute after each
    // return went through, beside the provider's redial tick.
    std::sort(returnMs.begin(), returnMs.end());
    char figures[200];
    snprintf(figures, sizeof figures,
             "executes %zu (ok %d, lost %d, timed out %d); first execute after a return: "
             "median %.0f ms, max %.0f ms; redial tick %lld ms",
             flow.size(), ok, lostInFlight, timedOut, returnMs[returnMs.size() / 2],
             returnMs.back(), static_cast<long long>(dirScaledMs(3000)));
    RecordProperty("figures", figures);
    printf("%s\n", figures);

    for (FutureResult* fr : all) FutureResult::destroy(fr);
    Directory::dispose(session);
    peer->kill();
    Connection::setTrustFile(nullptr);
    std::filesystem::remove_all(dir);
}

}  // namespace
