#include "dir/runtimestart.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coms/comsthread.h"
#include "dir/asset.h"
#include "dir/netclientspi.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "runtime/event.h"
#include "runtime/perf.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

namespace {

TEST(VantrelInit, RunsOnceAndTakesTheCountersOnce) {
    PerfBlock block;
    memset(&block, 0, sizeof block);
    block.ownerPid = getpid();
    perfData = &block;
    _lastStat = 0;

    vantrel_init();
    EXPECT_TRUE(_vantrelInitCalled);
    EXPECT_EQ(_lastStat, 16);
    // Where the watcher reads them: 20-byte names from offset 376, 24 apart.
    static const char* const kNames[16] = {
        "evt-timer-fired", "evt-ft-fired", "evt-count-fired", "sig-other",
        "sig-chld",        "sig-wrong-t",  "children-reaped", "pool-threads",
        "tp-q-remove",     "tp-q-add",     "dthr-started",    "dthr-exited",
        "lq-removed",      "lq-added",     "np-add",          "np-remove"};
    const char* raw = reinterpret_cast<const char*>(&block);
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(std::string(raw + 376 + 24 * i, strnlen(raw + 376 + 24 * i, 20)), kNames[i]);
    }
    EXPECT_EQ(reinterpret_cast<const char*>(_stat_evt_timer_fired.load()), raw + 376 + 20);
    EXPECT_EQ(reinterpret_cast<const char*>(_stat_dthreads_started.load()), raw + 376 + 24 * 10 + 20);
    EXPECT_EQ(reinterpret_cast<const char*>(_stat_np_remove.load()), raw + 376 + 24 * 15 + 20);

    // The TLS library is started with its error texts, SSL's included.
    const char* text =
        ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER));
    EXPECT_STREQ(text ? text : "(none)", "wrong version number");

    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, SIG_IGN);
    // Asset records decode without a directory service having started.
    EXPECT_EQ(MessageBase::findXlatorFn(kIdAsset), &AssetXlator);

    // A second start takes no further counters and does not reset them.
    block.counters[0].count = 5;
    vantrel_init();
    EXPECT_EQ(_lastStat, 16);
    EXPECT_EQ(block.counters[0].count, 5u);
    EXPECT_EQ(block.counters[16].name[0], '\0');

    perfData = nullptr;
    s_bindPerfCounters();
}

// Counts the threads that have wholly ended: the destructor of a thread's
// thread-local runs last, after its body, also for a cancelled thread. It
// takes its time, so that a stop that returns before the system thread has
// ended finds it not yet counted.
std::atomic<int> _threadsGone{0};
struct EndOfThread {
    bool used = false;
    ~EndOfThread() {
        if (!used) return;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < until) {
        }
        _threadsGone++;
    }
};
thread_local EndOfThread _endOfThread;

// A service thread of the kind vantrel_close stops: it waits until asked.
class ServiceThread : public DaemonThread {
  public:
    ServiceThread(std::vector<std::string>* order, const char* name, std::atomic<int>* deleted)
        : _order(order), _name(name), _deleted(deleted) {
        _deleteOnExit = false;
    }
    ~ServiceThread() override { (*_deleted)++; }
    void run() override {
        _endOfThread.used = true;
        setInitialized();
        _stop.lock();
        while (!_stopRequested) _stop.wait();
        _stop.unlock();
    }
    void requestStop() override {
        _order->push_back(_name);
        _stop.lock();
        _stopRequested = true;
        _stop.signal();
        _stop.unlock();
    }

  private:
    std::vector<std::string>* _order;
    std::string _name;
    std::atomic<int>* _deleted;
    CondBlock _stop;
    bool _stopRequested = false;
};

TEST(VantrelClose, WithoutThreadsDoesNothing) {
    ASSERT_EQ(_comsThread.load(), nullptr);
    ASSERT_EQ(NetClientSPI::_dirThread, nullptr);
    vantrel_close();
    EXPECT_EQ(_comsThread.load(), nullptr);
    EXPECT_EQ(NetClientSPI::_dirThread, nullptr);
}

TEST(VantrelClose, StopsTheComsThreadThenTheDirectoryThreadAndJoinsThem) {
    std::vector<std::string> order;
    std::atomic<int> deleted{0};
    _threadsGone = 0;
    auto* coms = new ServiceThread(&order, "coms", &deleted);
    auto* dir = new ServiceThread(&order, "dir", &deleted);
    coms->start();
    dir->start();
    _comsThread = coms;
    NetClientSPI::_dirThread = dir;
    vantrel_close();
    EXPECT_EQ(_comsThread.load(), nullptr);
    EXPECT_EQ(NetClientSPI::_dirThread, nullptr);
    EXPECT_EQ(deleted.load(), 2);
    // Joined, not merely marked as ended.
    EXPECT_EQ(_threadsGone.load(), 2);
    EXPECT_EQ(order, (std::vector<std::string>{"coms", "dir"}));
}

TEST(VantrelClose, OnlyTheDirectoryThreadWhenThereIsNoComsThread) {
    std::vector<std::string> order;
    std::atomic<int> deleted{0};
    auto* dir = new ServiceThread(&order, "dir", &deleted);
    dir->start();
    NetClientSPI::_dirThread = dir;
    vantrel_close();
    EXPECT_EQ(NetClientSPI::_dirThread, nullptr);
    EXPECT_EQ(deleted.load(), 1);
}

// On its way out it does what the connection thread's last pass does: it
// reaches itself through the global (a deferred destroy posts there).
class SelfReachingThread : public DaemonThread {
  public:
    explicit SelfReachingThread(std::atomic<int>* saw) : _saw(saw) { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        while (!_stopRequested.load()) usleep(1000);
        usleep(20000);
        *_saw = _comsThread == this ? 1 : 2;
    }
    void requestStop() override { _stopRequested = true; }

  private:
    std::atomic<int>* _saw;
    std::atomic<bool> _stopRequested{false};
};

TEST(VantrelClose, TheGlobalStaysSetUntilTheThreadHasEnded) {
    std::atomic<int> saw{0};
    auto* t = new SelfReachingThread(&saw);
    t->start();
    _comsThread = t;
    ASSERT_TRUE(s_stopServiceThread(_comsThread, 5000));
    EXPECT_EQ(saw.load(), 1);
    EXPECT_EQ(_comsThread.load(), nullptr);
}

// Ignores the stop request, parked in a cancellation point.
class StubbornThread : public DaemonThread {
  public:
    StubbornThread() { _deleteOnExit = false; }
    void run() override {
        _endOfThread.used = true;
        setInitialized();
        for (;;) pause();
    }
};

TEST(VantrelClose, ThreadThatIgnoresTheRequestIsCancelledAfterTheTimeOut) {
    _threadsGone = 0;
    auto* t = new StubbornThread();
    t->start();
    DaemonThread* slot = t;
    EXPECT_FALSE(s_stopServiceThread(slot, 200));
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(_threadsGone.load(), 1);
    // Joined: the thread is gone. It died in pause(), holding nothing, so
    // this test may free what the runtime leaves alone.
    delete t;
}

}  // namespace
