/*
 * Exercises the thread runtime: the start handshake, self-deletion and joining, deletions queued
 * on a thread, thread pools, operations posted to an owner thread, and signal handling. Most cases
 * start threads inside the test process and follow them through atomics or mutex-guarded vectors,
 * polled with waitFor. Operation targets used across threads are usually built, run and destroyed
 * on an OwnerThread, because a target belongs to the thread that creates it. The signal cases come
 * in pairs: a SignalThreadTest case executes this binary again with a filter for one disabled
 * SignalChild test, then judges its exit status and the files it left. The destruction counters
 * are globals shared between tests, so a test that checks one resets it before it posts.
 */
#include "runtime/thr.h"

#include "runtime/log.h"
#include "runtime/perf.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/runtime/watchdog.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing_support::Clock;
using testing_support::runWithin;

// Polls `done` until it holds or `seconds` pass; generous bounds throughout,
// the machines are shared.
bool waitFor(const std::function<bool()>& done, int seconds = 20) {
    // The condition is tested before the clock and once more after the last sleep, so something
    // already true succeeds even with no time left. A call to done() that blocks is not
    // interrupted by the deadline.
    auto end = Clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A missing or unreadable file gives an empty string, so the caller sees a failed comparison
// instead of an error.
std::string readFile(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Opens, writes and closes for each call, so the text is in the file even if the process ends
// abruptly right afterwards. Successive calls add up: "c", "b", "a" leave "cba". When the file
// cannot be opened the text is dropped, and the reader's check then fails.
void appendFile(const fs::path& p, const std::string& text) {
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    ssize_t rc = write(fd, text.data(), text.size());
    (void)rc;
    close(fd);
}

// mkdtemp replaces the six trailing X characters in place, which is why the template is a mutable
// string and why that same string is returned. The path is empty on failure.
fs::path makeTempDir() {
    std::string tmpl = (fs::temp_directory_path() / "thrtestXXXXXX").string();
    if (!mkdtemp(tmpl.data())) return {};
    return tmpl;
}

// Sends the log to a file of its own for the length of a test.
class LogCapture {
  public:
    // dir_ is initialised before the body runs, so the directory already exists when the log is
    // opened in it.
    LogCapture() : dir_(makeTempDir()) { setLog((dir_ / "t.log").c_str()); }
    ~LogCapture() {
        setLog("");
        fs::remove_all(dir_);
    }
    std::string text() const { return readFile(dir_ / "t.log"); }

  private:
    fs::path dir_;
};

// ---- DaemonThread

// Ends at once; deletes itself on exit.
class QuickThread : public DaemonThread {
  public:
    // Both pointers refer to locals of the test. `ready_` is last touched before the handshake and
    // `destroyed_` in the destructor, so the test has to keep the counter alive until the count
    // arrives.
    QuickThread(std::atomic<int>* destroyed, std::atomic<bool>* ready, int delayMs)
        : destroyed_(destroyed), ready_(ready), delayMs_(delayMs) {}
    ~QuickThread() override { destroyed_->fetch_add(1); }
    void run() override {
        // The delay widens the gap before the handshake: with 50 ms, a start() that did not wait
        // would return while ready is still false.
        if (delayMs_) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_));
        // Stored before setInitialized(), so that a returned start() implies the flag is set.
        ready_->store(true);
        setInitialized();
    }

  private:
    std::atomic<int>* destroyed_;
    std::atomic<bool>* ready_;
    int delayMs_;
};

TEST(DaemonThreadTest, StartWaitsForTheHandshake) {
    std::atomic<int> destroyed{0};
    std::atomic<bool> ready{false};
    (new QuickThread(&destroyed, &ready, 50))->start();
    EXPECT_TRUE(ready.load());  // start returned only after setInitialized
    // Deletion happens on the thread itself some time after start() returns, hence the poll. It
    // also keeps `destroyed` in scope until the thread has made its last write to it.
    EXPECT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
}

// Under AddressSanitizer: the thread ends and frees itself while its starter is
// still leaving start(); the destructor must wait for the started flag.
TEST(DaemonThreadTest, SelfDeletionNeverFreesUnderTheStarter) {
    std::atomic<int> destroyed{0};
    constexpr int kThreads = 300;
    for (int i = 0; i < kThreads; i++) {
        // A fresh flag for each round may live on the loop's stack, because the thread writes it
        // only before the handshake that start() waits for.
        std::atomic<bool> ready{false};
        (new QuickThread(&destroyed, &ready, 0))->start();
        ASSERT_TRUE(ready.load());
    }
    EXPECT_TRUE(waitFor([&] { return destroyed.load() == kThreads; }));
}

// The same race made certain. Starter and thread share one CPU under the
// real-time policy, the thread at the higher priority: once it has called
// setInitialized() it runs on, ends and deletes itself before the woken
// starter gets the CPU back, and its deletion resumes the moment the starter
// stirs. Unless the destructor waits for the starter, AddressSanitizer sees
// start() read the freed object every time.
class EndsBeforeItsStarterRuns : public DaemonThread {
  public:
    explicit EndsBeforeItsStarterRuns(std::atomic<int>* destroyed) : destroyed_(destroyed) {}
    ~EndsBeforeItsStarterRuns() override { destroyed_->fetch_add(1); }
    void run() override {
        // Raised before the handshake, from the inherited priority 1 to 2. Done after it, the
        // starter could be scheduled first and the order under test would be lost.
        struct sched_param above = {};
        above.sched_priority = 2;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &above);
        setInitialized();
    }

  private:
    std::atomic<int>* destroyed_;
};

TEST(DaemonThreadTest, SelfDeletionWaitsForAStarterThatHasNotRunYet) {
    std::atomic<int> destroyed{0};
    // Carries the outcome out of the lambda: GTEST_SKIP returns from the function it stands in, so
    // used inside it would leave only the lambda and not the test.
    bool permitted = true;
    runWithin(60, [&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        // Pins to the CPU in use now, or to CPU 0 when sched_getcpu() reports an error with a
        // negative value.
        CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
        struct sched_param low = {};
        low.sched_priority = 1;
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0 ||
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &low) != 0) {
            permitted = false;
            return;
        }
        // The new thread inherits the CPU and the policy.
        (new EndsBeforeItsStarterRuns(&destroyed))->start();
        // SCHED_OTHER accepts only priority 0, so the field is cleared before the policy is
        // changed back.
        low.sched_priority = 0;
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &low);
    });
    if (!permitted) GTEST_SKIP() << "no real-time scheduling here";
    EXPECT_TRUE(waitFor([&] { return destroyed.load() == 1; }));
}

// Stays alive after its handshake until letGo(), and leaves its deletion to the creator unless a
// test sets _deleteOnExit again. `current` and `onOwnThread` are written before setInitialized(),
// so they can be read without the mutex once start() has returned.
class JoinableThread : public DaemonThread {
  public:
    JoinableThread() { _deleteOnExit = false; }
    void run() override {
        current = getCurrentThread();
        onOwnThread = pthread_equal(pthread_self(), _threadId);
        setInitialized();
        std::unique_lock<std::mutex> g(m);
        // The predicate covers a letGo() that comes before this wait: `release` is then already
        // true and the missed notification does not matter.
        cv.wait(g, [&] { return release; });
    }
    void letGo() {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }

    DaemonThread* current = nullptr;
    bool onOwnThread = false;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
};

TEST(DaemonThreadTest, CreatorJoinsAndDeletes) {
    auto* t = new JoinableThread();
    t->start();
    EXPECT_EQ(t->current, t);
    EXPECT_TRUE(t->onOwnThread);
    t->letGo();
    // Must follow letGo(), since run() does not return before the release and the join would wait
    // for it forever.
    t->join();
    t->join();  // a second join returns at once
    // Allowed only after the join: with _deleteOnExit off the object is the creator's, and until
    // then run() still uses its mutex and condition variable.
    delete t;
    EXPECT_EQ(DaemonThread::getCurrentThread(), nullptr);  // the test thread has none
}

TEST(DaemonThreadTest, DetachMisuseIsReported) {
    LogCapture log;
    auto* t = new JoinableThread();
    t->_deleteOnExit = true;  // detached: nobody could know when to free it
    t->setDetached();
    t->start();
    t->join();  // detached and still running: refused
    t->setDetached();
    // The log should now hold the message twice, once for the refused join and once for detaching
    // a thread that is already detached. The second find starts one character past the first hit
    // so that it cannot match the same text again.
    std::string text = log.text();
    size_t first = text.find("assertion failure: !_detached");
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("assertion failure: !_detached", first + 1), std::string::npos);
    // Has to be the last use of `t`, as the object may be gone any moment after the release.
    t->letGo();  // the thread frees itself
}

// ---- deferred deletion

class IdleThread : public DaemonThread {
  public:
    // The tests below never start this thread. It only provides a deletion list, which they drain
    // by hand or through the destructor.
    void run() override { setInitialized(); }
};

// `thread` is where a deletion queues its follow-up, so it must be set before a Deletion with
// queueAnother runs.
struct LaterLog {
    std::vector<std::string> order;
    DaemonThread* thread = nullptr;
};

struct Deletion {
    LaterLog* log;
    std::string name;
    bool queueAnother;
};

void runDeletion(void* p) {
    // Takes ownership at once, so the record is freed on both paths, after the follow-up has
    // copied what it needs. The follow-up is made with queueAnother false, which ends the chain: A
    // queues A' and A' queues nothing.
    std::unique_ptr<Deletion> d(static_cast<Deletion*>(p));
    d->log->order.push_back(d->name);
    if (d->queueAnother) {
        d->log->thread->deleteLater(new Deletion{d->log, d->name + "'", false}, runDeletion);
    }
}

TEST(DeferredDeletion, NewestRunsFirst) {
    IdleThread t;
    LaterLog log{{}, &t};
    t.deleteLater(new Deletion{&log, "A", false}, runDeletion);
    t.deleteLater(new Deletion{&log, "B", false}, runDeletion);
    t.processLaterList();
    EXPECT_THAT(log.order, ::testing::ElementsAre("B", "A"));
    // A drained entry must have left the list. Running it again would use a Deletion that
    // runDeletion has already freed.
    t.processLaterList();  // nothing left
    EXPECT_EQ(log.order.size(), 2u);
}

TEST(DeferredDeletion, ADeletionThatQueuesAnotherRunsItInTheSameDrain) {
    IdleThread t;
    LaterLog log{{}, &t};
    t.deleteLater(new Deletion{&log, "A", true}, runDeletion);
    t.deleteLater(new Deletion{&log, "B", false}, runDeletion);
    // The time limit turns a drain that blocks itself into a failure, for instance one that held
    // the list's lock while A tries to queue A'.
    runWithin(20, [&] { t.processLaterList(); });
    // A' was queued while A ran: it runs after the batch that held A.
    EXPECT_THAT(log.order, ::testing::ElementsAre("B", "A", "A'"));
}

TEST(DeferredDeletion, DestructorRunsWhatIsStillQueued) {
    // Declared outside the block so that it outlives `t`, whose destructor still appends to it. A
    // even queues A' on the thread while that thread is being destroyed, and A' must run too.
    LaterLog log;
    {
        IdleThread t;
        log.thread = &t;
        t.deleteLater(new Deletion{&log, "A", true}, runDeletion);
        t.deleteLater(new Deletion{&log, "B", false}, runDeletion);
    }
    EXPECT_THAT(log.order, ::testing::ElementsAre("B", "A", "A'"));
}

TEST(DeferredDeletion, QueuedFromManyThreadsAllRunOnce) {
    IdleThread t;
    std::atomic<int> ran{0};
    std::vector<std::thread> posters;
    for (int i = 0; i < 4; i++) {
        posters.emplace_back([&] {
            for (int k = 0; k < 500; k++) {
                // The same pointer is queued 4 * 500 = 2000 times, so entries must not be merged
                // by address: each one has to add its own 1. The lambda captures nothing, which
                // lets it convert to a plain function pointer.
                t.deleteLater(&ran,
                              [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); });
            }
        });
    }
    // The drain below starts only after all posts are in, otherwise a late entry would be missing
    // from the count.
    for (auto& p : posters) p.join();
    t.processLaterList();
    EXPECT_EQ(ran.load(), 2000);
}

// ---- thread pools

std::atomic<int> _opsDestroyed{0};

// The index tells the operations apart in RecordingPool::order. The destructor counts, so a
// deletion through the DeferredOp base that skipped it would show up as a missing count.
struct CountedOp : DeferredOp {
    explicit CountedOp(int i) : index(i) {}
    ~CountedOp() override { _opsDestroyed.fetch_add(1); }
    int index;
};

// Records on the workers what ran, in which order, how many operations overlapped, and whether the
// current thread was a worker of this very pool. `order` and `wrongThread` are guarded by `m`; the
// counters are atomic.
class RecordingPool : public ThreadPool {
  public:
    explicit RecordingPool(int n) : ThreadPool(n) {}
    void run(DeferredOp* op) override {
        int now = inFlight.fetch_add(1) + 1;
        int seen = maxInFlight.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`: with now = 3 and
        // seen = 2, another worker storing 4 first makes seen 4, and the loop ends without
        // lowering it.
        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
        }
        // Keeps the operation in flight for a moment, so that a pool running two at once is likely
        // to be caught by maxInFlight.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back(static_cast<CountedOp*>(op)->index);
            DaemonThread* cur = DaemonThread::getCurrentThread();
            // dynamic_cast of a null pointer gives null, so a thread without a DaemonThread is
            // reported as wrong just like one of another kind.
            auto* worker = dynamic_cast<ThreadPoolThread*>(cur);
            if (!worker || worker->_pool != this) wrongThread = true;
        }
        inFlight.fetch_sub(1);
        // Counted last, so a test that sees `done` reach its total knows that each run has
        // finished its entries in `order` and its change to inFlight.
        done.fetch_add(1);
    }

    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};
    std::atomic<int> done{0};
    std::mutex m;
    std::vector<int> order;
    bool wrongThread = false;
};

TEST(ThreadPoolTest, OneWorkerRunsOneAtATimeInQueueOrder) {
    // The counter is shared with the other pool tests and still holds their deletions.
    _opsDestroyed = 0;
    auto* pool = new RecordingPool(1);  // pools live until the process ends
    constexpr int kOps = 200;
    for (int i = 0; i < kOps; i++) pool->queue(new CountedOp(i));
    ASSERT_TRUE(waitFor([&] { return pool->done.load() == kOps; }));
    std::lock_guard<std::mutex> g(pool->m);
    std::vector<int> expected(kOps);
    for (int i = 0; i < kOps; i++) expected[i] = i;
    EXPECT_EQ(pool->order, expected);
    EXPECT_EQ(pool->maxInFlight.load(), 1);
    EXPECT_FALSE(pool->wrongThread);
    // Each operation is deleted through its own destructor after its run.
    EXPECT_TRUE(waitFor([&] { return _opsDestroyed.load() == kOps; }));
}

TEST(ThreadPoolTest, SeveralWorkersRunEveryOperationOnce) {
    _opsDestroyed = 0;
    auto* pool = new RecordingPool(4);
    constexpr int kOps = 400;
    std::vector<std::thread> posters;
    for (int p = 0; p < 4; p++) {
        posters.emplace_back([&, p] {
            // Each poster sends 100 operations from its own range, poster 2 for example 2000 to
            // 2099. The indexes are therefore distinct, and a repeated one can only mean that an
            // operation ran twice.
            for (int i = 0; i < kOps / 4; i++) pool->queue(new CountedOp(p * 1000 + i));
        });
    }
    for (auto& t : posters) t.join();
    ASSERT_TRUE(waitFor([&] { return pool->done.load() == kOps; }));
    std::lock_guard<std::mutex> g(pool->m);
    std::vector<int> sorted = pool->order;
    std::sort(sorted.begin(), sorted.end());
    // std::unique returns the end only if no neighbours are equal, hence the sort first. It does
    // not shrink the vector, so the size check below still counts all runs and catches a lost
    // operation.
    EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
    EXPECT_EQ(sorted.size(), static_cast<size_t>(kOps));
    EXPECT_FALSE(pool->wrongThread);
    // Polled separately, because `done` is raised inside run() while the operation still exists
    // and its deletion comes after.
    EXPECT_TRUE(waitFor([&] { return _opsDestroyed.load() == kOps; }));
}

// A deletion a worker queues for itself runs before it takes the next operation.
class LaterPool : public ThreadPool {
  public:
    // One worker makes the result certain: operation 1 follows operation 0 on the same thread, so
    // the flag is set by then only if the deletion ran between the two.
    LaterPool() : ThreadPool(1) {}
    void run(DeferredOp* op) override {
        int i = static_cast<CountedOp*>(op)->index;
        if (i == 0) {
            DaemonThread::getCurrentThread()->deleteLater(
                &flag, [](void* p) { static_cast<std::atomic<bool>*>(p)->store(true); });
        } else {
            // Stored before `second`, which is what the test waits for, so the test reads the
            // final value.
            flagSeenBySecond = flag.load();
            second = true;
        }
    }
    std::atomic<bool> flag{false};
    std::atomic<bool> flagSeenBySecond{false};
    std::atomic<bool> second{false};
};

TEST(ThreadPoolTest, WorkerRunsItsDeletionsBetweenOperations) {
    auto* pool = new LaterPool();
    pool->queue(new CountedOp(0));
    pool->queue(new CountedOp(1));
    ASSERT_TRUE(waitFor([&] { return pool->second.load(); }));
    EXPECT_TRUE(pool->flagSeenBySecond.load());
}

// ---- deferred operations

// Owns the targets that `setup` builds and runs its reactor until stopped;
// `teardown` destroys them on the same thread.
class OwnerThread : public DaemonThread {
  public:
    // `each` may be null and is then skipped. `setup` and `teardown` are called without a check
    // and must be callable. Self-deletion is off, so the object can live on the test's stack.
    OwnerThread(std::function<void()> setup, std::function<void()> each,
                std::function<void()> teardown)
        : setup_(std::move(setup)), each_(std::move(each)), teardown_(std::move(teardown)) {
        _deleteOnExit = false;
    }
    void run() override {
        // Runs before the handshake, so the targets exist, and belong to this thread, by the time
        // start() returns to the test.
        setup_();
        setInitialized();
        // The loop is what executes the operations posted to the targets. A stop request is
        // noticed only between passes, after the reactor has returned and the deletions and `each`
        // have run.
        while (!stop.load()) {
            Reactor::run(20);
            processLaterList();
            if (each_) each_();
        }
        teardown_();
    }
    // Sets the flag before joining, since the loop would otherwise never end. The teardown has run
    // when this returns, so a test must take what it needs from a target beforehand.
    void finish() {
        stop = true;
        join();
    }
    std::atomic<bool> stop{false};

  private:
    std::function<void()> setup_, each_, teardown_;
};

std::atomic<int> _valueOpsDestroyed{0};

// Lives on the stack for synchronous posts, where the caller gets it back, and on the heap for
// asynchronous ones, where the target frees it. `poster` selects the slot in SeqTarget::last and
// is unused elsewhere.
struct ValueOp : DeferredOp {
    explicit ValueOp(int64_t v, int poster = 0) : value(v), poster(poster) {}
    ~ValueOp() override { _valueOpsDestroyed.fetch_add(1); }
    int64_t value;
    int poster;
};

// Runs on the owner: records what ran, and where.
class EchoTarget : public OpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        auto* v = static_cast<ValueOp*>(op);
        if (!isOwnerThread()) offOwner = true;
        order.push_back(v->value);
        // Tripled so that the caller can tell a result of execute() from its own value handed
        // back: 2005 must come back as 6015.
        return v->value * 3;
    }
    bool hasQueued() {
        // The test asks from another thread than the poster, so the list head is read under the
        // target's own lock.
        CriticalBlockGuard g(_lock);
        return _head != nullptr;
    }
    std::vector<int64_t> order;  // owner thread only
    std::atomic<bool> offOwner{false};
};

// Like EchoTarget, but `order` has a mutex because tests read it while the owner is still running.
class EchoAsyncTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        auto* v = static_cast<ValueOp*>(op);
        if (!isOwnerThread()) offOwner = true;
        {
            std::lock_guard<std::mutex> g(m);
            order.push_back(v->value);
        }
        // Raised after the value is stored, so a test that has seen the count reach n finds at
        // least n values in `order`.
        ran.fetch_add(1);
        return 0;
    }
    std::mutex m;
    std::vector<int64_t> order;
    std::atomic<int> ran{0};
    std::atomic<bool> offOwner{false};
};

TEST(OpTargetTest, SynchronousPostReturnsTheResultOfExecute) {
    // Assigned on the owner thread by the setup and read here only after start(), whose handshake
    // orders the two.
    EchoTarget* target = nullptr;
    OwnerThread owner([&] { target = new EchoTarget(); }, nullptr, [&] { delete target; });
    owner.start();
    // A value that needs all 64 bits, a negative one, and a pointer.
    ValueOp big(0x123456789abLL), negative(-7);
    EXPECT_EQ(big.execute(target), 0x123456789abLL * 3);
    EXPECT_EQ(negative.execute(target), -21);
    std::vector<std::thread> posters;
    std::atomic<int> wrong{0};
    for (int p = 0; p < 4; p++) {
        posters.emplace_back([&, p] {
            for (int i = 0; i < 200; i++) {
                // Can be a local because execute() on a synchronous target returns only when the
                // owner has produced the result, after which the operation is no longer needed
                // there.
                ValueOp op(p * 1000 + i);
                if (op.execute(target) != (p * 1000 + i) * 3) wrong.fetch_add(1);
            }
        });
    }
    for (auto& t : posters) t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Checked before finish(), which deletes the target.
    EXPECT_FALSE(target->offOwner.load());
    owner.finish();
}

TEST(OpTargetTest, AsyncPostsRunInPostingOrderAndAreFreed) {
    EchoAsyncTarget* target = nullptr;
    OwnerThread owner([&] { target = new EchoAsyncTarget(); }, nullptr, [&] { delete target; });
    owner.start();
    _valueOpsDestroyed = 0;
    constexpr int kOps = 500;
    // An asynchronous post returns 0 without waiting. The operation belongs to the target from
    // then on, so its pointer is not kept here.
    for (int i = 0; i < kOps; i++) EXPECT_EQ((new ValueOp(i))->execute(target), 0);
    ASSERT_TRUE(waitFor([&] { return target->ran.load() == kOps; }));
    {
        std::lock_guard<std::mutex> g(target->m);
        std::vector<int64_t> expected(kOps);
        for (int i = 0; i < kOps; i++) expected[i] = i;
        EXPECT_EQ(target->order, expected);
    }
    EXPECT_FALSE(target->offOwner.load());
    // Deleted through the operation's own destructor.
    EXPECT_TRUE(waitFor([&] { return _valueOpsDestroyed.load() == kOps; }));
    owner.finish();
}

TEST(OpTargetTest, OwnerMayPostAsynchronouslyToItself) {
    // An operation running on the owner queues two more on its own target:
    // they run after it, in order, without blocking anything.
    class SelfTarget : public EchoAsyncTarget {
      public:
        int64_t execute(DeferredOp* op) override {
            // The base call comes first, so 10 is recorded before 11 and 12 are queued. It does
            // not free the operation, which is why the value can still be read afterwards.
            EchoAsyncTarget::execute(op);
            int64_t v = static_cast<ValueOp*>(op)->value;
            if (v == 10) {
                EXPECT_EQ((new ValueOp(11))->execute(this), 0);
                EXPECT_EQ((new ValueOp(12))->execute(this), 0);
            }
            return 0;
        }
    };
    SelfTarget* target = nullptr;
    OwnerThread owner([&] { target = new SelfTarget(); }, nullptr, [&] { delete target; });
    owner.start();
    (new ValueOp(10))->execute(target);
    // Counts one operation posted from here and the two that the first one posted from the owner.
    ASSERT_TRUE(waitFor([&] { return target->ran.load() == 3; }));
    {
        std::lock_guard<std::mutex> g(target->m);
        EXPECT_THAT(target->order, ::testing::ElementsAre(10, 11, 12));
    }
    owner.finish();
}

TEST(OpTargetTest, SynchronousPostOnTheOwnerThreadIsAnErrorNotAHang) {
    LogCapture log;
    EchoTarget target;  // this thread owns it, and does not run its loop
    ValueOp op(5);
    // Waiting for itself could never end, so the post comes back at once with an error code and
    // the operation is not executed, as the empty `order` confirms.
    EXPECT_EQ(op.execute(&target), kOpTargetOwnerThread);
    EXPECT_TRUE(target.order.empty());
    EXPECT_THAT(log.text(), HasSubstr("assertion failure: !isOwnerThread()"));
}

TEST(OpTargetTest, DestroyingATargetReleasesWhatIsStillQueued) {
    _valueOpsDestroyed = 0;
    auto* target = new EchoTarget();  // owned by this thread, which never runs its loop
    auto* async = new EchoAsyncTarget();
    (new ValueOp(1))->execute(async);
    (new ValueOp(2))->execute(async);
    std::atomic<int64_t> result{0};
    // This thread blocks in execute(), because the target's owner never runs a loop. Only the
    // target's destructor can let it go.
    std::thread poster([&] {
        ValueOp op(9);
        result = op.execute(target);
    });
    // The delete must wait until the operation is really in the queue. Earlier, the poster could
    // still be on its way in and would reach a destroyed target.
    ASSERT_TRUE(waitFor([&] { return target->hasQueued(); }));
    delete target;
    // The poster's operation is a local of its lambda and is destroyed before the join returns, so
    // the count checked at the end needs no polling.
    poster.join();
    EXPECT_EQ(result.load(), kOpTargetOwnerThread);
    delete async;                             // not run, but freed
    EXPECT_EQ(_valueOpsDestroyed.load(), 3);  // the two queued and the poster's own
}

// Many posters, sync and async, to one owner that keeps creating and
// destroying events of its own meanwhile. Run under ThreadSanitizer too.
TEST(OpTargetStress, ManyPostersWhileTheOwnerChurnsEvents) {
    constexpr int kPosters = 8, kOps = 1500;
    // Its events are created on the owner thread and handled in that thread's reactor passes, so
    // the plain counter needs no lock.
    struct Churn : EventHandler {
        void handleEvent(Event*) override { fired++; }
        int fired = 0;
    } churn;
    struct SeqTarget : AsyncOpTarget {
        int64_t execute(DeferredOp* op) override {
            auto* v = static_cast<ValueOp*>(op);
            // Each poster sends 0, 1, 2 and so on, so its values must strictly rise. After a 5
            // from poster 3, another 5 or a 4 counts as out of order. The slots start at -1 so
            // that the first value, 0, passes.
            if (v->value <= last[v->poster]) outOfOrder++;
            last[v->poster] = v->value;
            ran.fetch_add(1);
            return 0;
        }
        int64_t last[kPosters];
        int outOfOrder = 0;
        std::atomic<int> ran{0};
    };
    // A synchronous target whose operations make and drop events themselves.
    struct ChurnTarget : OpTarget {
        explicit ChurnTarget(Churn* c) : churn(c) {}
        int64_t execute(DeferredOp* op) override {
            // Both events are made ready and then destroyed on return, with no reactor pass in
            // between, while the owner is in the middle of executing an operation.
            TimerEvent t(churn);
            t.set(0);
            CountEvent c(churn);
            c.advanceWriteCount();
            return static_cast<ValueOp*>(op)->value + 1;
        }
        Churn* churn;
    };
    SeqTarget* seq = nullptr;
    ChurnTarget* sync = nullptr;
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    int round = 0;
    // Filled in by the teardown, which copies the count out before deleting the target. Starting
    // at -1 makes the test fail if the teardown did not get that far.
    int outOfOrder = -1;
    OwnerThread owner(
        [&] {
            seq = new SeqTarget();
            for (auto& l : seq->last) l = -1;
            sync = new ChurnTarget(&churn);
        },
        [&] {
            // Between passes: events come and go, some of them ready.
            auto* fd = new FdEvent(&churn, pipeFds[1], 2);
            auto* timer = new TimerEvent(&churn);
            // The delay goes 0, 1, 2, 0 and so on, so over many rounds timers are deleted both
            // after firing and while still pending.
            timer->set(round % 3);
            Reactor::run(0);
            delete timer;
            delete fd;
            round++;
        },
        [&] {
            outOfOrder = seq->outOfOrder;
            delete sync;
            delete seq;
        });
    owner.start();
    _valueOpsDestroyed = 0;
    std::atomic<int> wrong{0};
    runWithin(240, [&] {
        std::vector<std::thread> posters;
        for (int p = 0; p < kPosters; p++) {
            posters.emplace_back([&, p] {
                for (int i = 0; i < kOps; i++) {
                    (new ValueOp(i, p))->execute(seq);
                    // One post in four is followed by a synchronous one, which makes the poster
                    // wait for the owner while the other posters keep filling the queues.
                    if (i % 4 == 0) {
                        ValueOp op(i, p);
                        if (op.execute(sync) != i + 1) wrong.fetch_add(1);
                    }
                }
            });
        }
        for (auto& t : posters) t.join();
        // Joined posters have only queued their asynchronous operations. Without this wait
        // finish() could destroy the target with some of them not run. A failed ASSERT leaves just
        // the lambda, so the owner is still stopped below.
        ASSERT_TRUE(waitFor([&] { return seq->ran.load() == kPosters * kOps; }, 120));
    });
    owner.finish();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(outOfOrder, 0);
    // 8 * 1500 = 12000 asynchronous operations plus, for each poster, the synchronous ones at i =
    // 0, 4, ..., 1496. That is (1500 + 3) / 4 = 375 each, 3000 together, so 15000 in all.
    EXPECT_EQ(_valueOpsDestroyed.load(), kPosters * kOps + kPosters * ((kOps + 3) / 4));
    close(pipeFds[0]);
    close(pipeFds[1]);
}

// ---- the signal thread, each case in a fresh copy of this binary
//
// The signal thread changes the process's signal mask and dispositions and
// may end the process, so every case runs as a disabled test of its own in a
// child that exec'd this binary: single-threaded when it starts, sharing no
// state with this process. The child reports through files in a directory
// named by an environment variable.

constexpr const char* kChildDirVar = "VANTREL_THR_CHILD_DIR";

fs::path childDir() {
    // The path is empty when the variable is unset, which is the case when a child test is started
    // by hand and not through runChild.
    const char* d = getenv(kChildDirVar);
    return d ? fs::path(d) : fs::path();
}

// The wait status of the child, or -1 when it did not end within `seconds`.
int runChild(const std::string& test, const fs::path& dir, int seconds = 60) {
    // The test is named with its DISABLED_ prefix, and the child also gets the flag that allows
    // disabled tests. An ordinary run of the binary passes over these cases.
    std::string filter = "--gtest_filter=SignalChild.DISABLED_" + test;
    // Set before the fork so that the new program inherits it, and removed again in the parent
    // afterwards.
    setenv(kChildDirVar, dir.c_str(), 1);
    // Sends out the parent's buffered output first, so that it comes before whatever the child
    // prints.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        execl("/proc/self/exe", "/proc/self/exe", filter.c_str(), "--gtest_also_run_disabled_tests",
              static_cast<char*>(nullptr));
        // Reached only if the exec fails. _exit keeps this copy from going on with the parent's
        // tests, and expectCleanExit reports the 127.
        _exit(127);
    }
    unsetenv(kChildDirVar);
    if (pid < 0) return -1;
    auto end = Clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    // Polls with WNOHANG because a blocking wait could not be given a limit. After the kill a
    // blocking wait is fine, and it is needed to leave no zombie behind.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status;
}

class SignalThreadTest : public ::testing::Test {
  protected:
    void SetUp() override { dir_ = makeTempDir(); }
    void TearDown() override { fs::remove_all(dir_); }

    void expectCleanExit(int status) {
        // Comes first because -1 is runChild's own marker and not a wait status the macros could
        // take apart. A failed ASSERT leaves only this helper; the caller's file checks still run.
        ASSERT_NE(status, -1) << "child hung";
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }

    fs::path dir_;
};

TEST_F(SignalThreadTest, SigtermRunsShutdownHandlersNewestFirstAndExitsZero) {
    expectCleanExit(runChild("Sigterm", dir_));
    // The child registers a, b and c in that order, and each handler appends its own letter.
    EXPECT_EQ(readFile(dir_ / "order"), "cba");
    EXPECT_THAT(readFile(dir_ / "log"), HasSubstr("Received request to shutdown..."));
    // Ended with _exit: neither exit handlers nor static destructors ran.
    EXPECT_FALSE(fs::exists(dir_ / "atexit"));
}

TEST_F(SignalThreadTest, SigchldReapsWithChildExited) {
    expectCleanExit(runChild("Sigchld", dir_));
    // Written by the child's last statement and only without failures. The exit status alone would
    // not do, since a filter that matches no test can also end with 0.
    EXPECT_EQ(readFile(dir_ / "done"), "ok");
}

TEST_F(SignalThreadTest, ServerModeReapsEverySecondAndIgnoresSigterm) {
    expectCleanExit(runChild("Server", dir_));
    EXPECT_EQ(readFile(dir_ / "done"), "ok");
    // The child does register a shutdown handler, so the absence of its file shows that SIGTERM
    // did not trigger it.
    EXPECT_FALSE(fs::exists(dir_ / "order"));
}

TEST_F(SignalThreadTest, ListedSignalRunsItsHandlersOnTheSignalThread) {
    expectCleanExit(runChild("Listed", dir_));
    EXPECT_EQ(readFile(dir_ / "done"), "ok");
    EXPECT_THAT(readFile(dir_ / "stdout"), HasSubstr("INCORRECT THREAD"));
}

// -- the children

struct TagHandler : ShutdownHandler {
    explicit TagHandler(char t) : tag(t) {}
    // Goes through appendFile and not stdio, because the process ends with _exit, which would
    // discard buffered output.
    void shutdown() override { appendFile(childDir() / "order", std::string(1, tag)); }
    char tag;
};

// Filled in on the signal thread and read by the test, hence the mutex around the fields.
struct ReapLog : ChildListener {
    void childExited(int pid, int status, struct rusage* usage) override {
        std::lock_guard<std::mutex> g(m);
        pids.push_back(pid);
        statuses.push_back(status);
        onSignalThread = pthread_equal(pthread_self(), DaemonThread::_sigThread.load());
        hadUsage = usage != nullptr;
        // Taken at the moment of the reap, so the polling delay of the test is not part of the
        // measured time.
        when = Clock::now();
    }
    bool has(int pid) {
        std::lock_guard<std::mutex> g(m);
        return std::find(pids.begin(), pids.end(), pid) != pids.end();
    }
    std::mutex m;
    std::vector<int> pids;
    std::vector<int> statuses;
    bool onSignalThread = false;
    bool hadUsage = false;
    Clock::time_point when;
};

// A grandchild that exits with `code` once it reads a byte from the pipe.
pid_t forkExiting(int code, int* release) {
    int p[2];
    if (pipe(p) != 0) return -1;
    pid_t pid = fork();
    // The process may already have a signal thread, so the child keeps to close, read and _exit,
    // which are allowed after forking a threaded process.
    if (pid == 0) {
        char c;
        // Without this the child would hold a write end itself, and read() could not report end of
        // file if the parent went away without sending the byte.
        close(p[1]);
        ssize_t rc = read(p[0], &c, 1);
        (void)rc;
        _exit(code);
    }
    // The parent keeps the write end alone and passes it to the caller, who hands it to letExit()
    // to be written and closed.
    close(p[0]);
    *release = p[1];
    return pid;
}

void letExit(int release) {
    ssize_t rc = write(release, "x", 1);
    (void)rc;
    close(release);
}

TEST(SignalChild, DISABLED_Sigterm) {
    fs::path dir = childDir();
    // Stops here when no directory is given, before the log or the process's signal handling is
    // touched.
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(setLog((dir / "log").c_str()), 0);
    // Registered only to leave a trace: the parent checks that the file is absent.
    atexit([] { appendFile(childDir() / "atexit", "ran"); });
    // Static, because the signal thread still uses the handlers while this function is asleep.
    static TagHandler a('a'), b('b'), c('c');
    s_addShutdownHandler(&a);
    s_addShutdownHandler(&b);
    s_addShutdownHandler(&c);
    ASSERT_EQ(DaemonThread::attachMainThread(nullptr, false), 0);
    // Another thread still runs when the process ends.
    std::thread([] {
        for (;;) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }).detach();
    kill(getpid(), SIGTERM);
    // The process is expected to end during this sleep. It is shorter than the parent's 60
    // seconds, so a failure is reported by this test's message and not as a hung child.
    std::this_thread::sleep_for(std::chrono::seconds(30));
    FAIL() << "SIGTERM did not end the process";
}

TEST(SignalChild, DISABLED_Sigchld) {
    // perfData points at a block in this process, so the test can look into the child table
    // directly.
    static PerfBlock block;
    memset(&block, 0, sizeof block);
    block.ownerPid = getpid();
    perfData = &block;
    zeroPerfPids();
    _stat_children_reaped = addStat("children-reaped");
    static ReapLog reaped;
    // Comes after the block and the counter are in place, so the signal thread finds them at its
    // first reap.
    ASSERT_EQ(DaemonThread::attachMainThread(&reaped, false), 0);

    int release = -1;
    pid_t child = forkExiting(7, &release);
    ASSERT_GT(child, 0);
    // The child is still blocked on its pipe, so it enters the table before it can be reaped.
    // Released earlier, it could be removed before it was added, and its slot would stay occupied.
    lockPerfPid();
    addPerfPid(child);
    unlockPerfPid();
    ASSERT_EQ(block.childPids[0], child);
    letExit(release);

    ASSERT_TRUE(waitFor([&] { return reaped.has(child); }));
    {
        std::lock_guard<std::mutex> g(reaped.m);
        // One exit must give one report, even though the listener is free to be called again.
        ASSERT_EQ(reaped.pids.size(), 1u);
        EXPECT_TRUE(WIFEXITED(reaped.statuses[0]));
        EXPECT_EQ(WEXITSTATUS(reaped.statuses[0]), 7);
        EXPECT_TRUE(reaped.onSignalThread);
        EXPECT_TRUE(reaped.hadUsage);
    }
    // Taken out of the child table once reaped.
    EXPECT_TRUE(waitFor([&] {
        // Polled under the table's lock, because the listener's call does not tell whether the
        // entry has already been cleared. The counter below is polled for the same reason.
        lockPerfPid();
        bool gone = block.childPids[0] == 0;
        unlockPerfPid();
        return gone;
    }));
    EXPECT_TRUE(
        waitFor([&] { return __atomic_load_n(_stat_children_reaped.load(), __ATOMIC_RELAXED) == 1; }));
    if (!::testing::Test::HasFailure()) appendFile(childDir() / "done", "ok");
}

TEST(SignalChild, DISABLED_Server) {
    static TagHandler a('a');
    s_addShutdownHandler(&a);
    static ReapLog reaped;
    ASSERT_EQ(DaemonThread::attachMainThread(&reaped, true), 0);
    // Blocked and never awaited in server mode: stays pending.
    kill(getpid(), SIGTERM);

    int release = -1;
    pid_t child = forkExiting(3, &release);
    ASSERT_GT(child, 0);
    // Taken before the child is released, so the measured time covers the whole way from its exit
    // to the reap.
    auto start = Clock::now();
    letExit(release);
    ASSERT_TRUE(waitFor([&] { return reaped.has(child); }));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(reaped.when - start).count();
    EXPECT_LT(ms, 5000);  // about one second; shared machines are slow
    {
        std::lock_guard<std::mutex> g(reaped.m);
        EXPECT_EQ(WEXITSTATUS(reaped.statuses[0]), 3);
    }
    // Looked at only after the reap, so the signal thread has demonstrably been at work since
    // SIGTERM was sent and has still not consumed it.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_TRUE(sigismember(&pending, SIGTERM));
    if (!::testing::Test::HasFailure()) appendFile(childDir() / "done", "ok");
}

// `m` and `calls` are static, so all recorders write to one list and the order across handlers
// shows. The other fields belong to each recorder and tell how its own call was made.
struct SigRecorder : EventHandler {
    explicit SigRecorder(std::string tag) : tag(std::move(tag)) {}
    void handleEvent(Event* e) override {
        std::lock_guard<std::mutex> g(m);
        calls.push_back(tag);
        // Handlers of a listed signal are called without an event, unlike those of the reactor's
        // events, so a non-null one is noted as wrong.
        if (e) nonNullEvent = true;
        if (!pthread_equal(pthread_self(), DaemonThread::_sigThread.load())) offThread = true;
        current = DaemonThread::getCurrentThread();
    }
    std::string tag;
    static inline std::mutex m;
    static inline std::vector<std::string> calls;
    bool nonNullEvent = false;
    bool offThread = false;
    DaemonThread* current = nullptr;
};

TEST(SignalChild, DISABLED_Listed) {
    static SigRecorder first("usr1-first"), second("usr1-second"), other("usr2");
    // Attached before the signal thread starts. SIGUSR2 sits between the two SIGUSR1 handlers, so
    // if the signals were mixed up "usr2" would appear among the calls.
    DaemonThread::attachSignalHandler(SIGUSR1, &first);
    DaemonThread::attachSignalHandler(SIGUSR2, &other);
    DaemonThread::attachSignalHandler(SIGUSR1, &second);
    static PerfBlock block;
    memset(&block, 0, sizeof block);
    perfData = &block;
    _stat_sigother = addStat("sig-other");
    _stat_sig_wrong_thread = addStat("sig-wrong-t");
    ASSERT_EQ(DaemonThread::attachMainThread(nullptr, false), 0);
    // attachMainThread gives the calling thread a DaemonThread of its own. It is kept to show
    // below that the handlers ran under a different one.
    DaemonThread* mainThread = DaemonThread::getCurrentThread();
    ASSERT_NE(mainThread, nullptr);

    kill(getpid(), SIGUSR1);
    ASSERT_TRUE(waitFor([&] {
        std::lock_guard<std::mutex> g(SigRecorder::m);
        return SigRecorder::calls.size() == 2;
    }));
    {
        std::lock_guard<std::mutex> g(SigRecorder::m);
        // Every handler of the signal, newest first, on the signal thread.
        EXPECT_THAT(SigRecorder::calls, ::testing::ElementsAre("usr1-second", "usr1-first"));
        EXPECT_FALSE(first.nonNullEvent);
        EXPECT_FALSE(first.offThread);
        EXPECT_NE(first.current, nullptr);
        EXPECT_NE(first.current, mainThread);
    }
    // Counts signals, not handlers: one SIGUSR1 ran two handlers and adds 1.
    EXPECT_EQ(__atomic_load_n(_stat_sigother.load(), __ATOMIC_RELAXED), 1u);

    // A thread that lets SIGUSR2 through gets it itself: the handler there only
    // reports the wrong thread, on standard output.
    fs::path out = childDir() / "stdout";
    // Output still buffered belongs to the old standard output and has to leave before the
    // descriptor is redirected.
    fflush(stdout);
    // Keeps the original output open under another number, so that it can be put back once the
    // thread has finished.
    int saved = dup(STDOUT_FILENO);
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, STDOUT_FILENO);
    close(fd);
    std::atomic<bool> got{false};
    std::thread wrong([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGUSR2);
        // The mask belongs to the thread, so only this one lets the signal in. The others go on
        // blocking it.
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        // Directed at this thread and not at the process, so the signal thread cannot take it
        // instead.
        pthread_kill(pthread_self(), SIGUSR2);
        got = true;
    });
    wrong.join();
    dup2(saved, STDOUT_FILENO);
    close(saved);
    // True only if a handler was installed for the signal, since the default action of SIGUSR2
    // would have ended the process.
    EXPECT_TRUE(got.load());
    EXPECT_EQ(__atomic_load_n(_stat_sig_wrong_thread.load(), __ATOMIC_RELAXED), 1u);
    {
        std::lock_guard<std::mutex> g(SigRecorder::m);
        EXPECT_EQ(SigRecorder::calls.size(), 2u);  // the listed handler did not run
    }
    perfData = nullptr;
    if (!::testing::Test::HasFailure()) appendFile(childDir() / "done", "ok");
}

}  // namespace
