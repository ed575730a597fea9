/*
 * Checks how the exec-dir thread is started, fed and stopped. Each test starts the thread with
 * ensureStarted, hands it work through post or runLater, and then stops it with stopAndJoin.
 * Atomics carry the outcome back to the test. The tests share the process-wide _execDirThread
 * pointer, so their order matters: the first needs it null, and the last leaves a persistent
 * thread running.
 */
#include "dir/execdirthread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct Recorder : ExecDirOp {
    Recorder(std::atomic<int>* ran, std::atomic<bool>* onThread) : _ran(ran), _onThread(onThread) {}
    void run() override {
        ExecDirThread* t = _execDirThread.load();
        // Stored before the count goes up, so a test that has seen the count in waitFor reads the
        // flag of that same run.
        _onThread->store(t != nullptr && t->isSameThread());
        ++*_ran;
    }
    std::atomic<int>* _ran;
    std::atomic<bool>* _onThread;
};

bool waitFor(const std::atomic<int>& v, int want) {
    // The bound turns an operation that never runs into a test failure instead of a hang.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (v.load() < want && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return v.load() >= want;
}

TEST(ExecDirThreadTest, PostedOperationsRunOnTheThreadAndNothingIsTakenWithoutOne) {
    std::atomic<int> ran{0};
    std::atomic<bool> onThread{false};
    ASSERT_EQ(_execDirThread.load(), nullptr);
    EXPECT_FALSE(ExecDirThread::post(&ExecDirThread::_attachOpTarget, new Recorder(&ran, &onThread)));
    int later = 0;
    EXPECT_FALSE(ExecDirThread::runLater(&later, [](void* p) { ++*static_cast<int*>(p); }));
    EXPECT_EQ(later, 0);

    ExecDirThread* t = ExecDirThread::ensureStarted(false);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ExecDirThread::ensureStarted(false), t);
    EXPECT_TRUE(ExecDirThread::post(&ExecDirThread::_freeFrOpTarget, new Recorder(&ran, &onThread)));
    ASSERT_TRUE(waitFor(ran, 1));
    EXPECT_TRUE(onThread.load());
    // One stop ends the thread although ensureStarted was called twice: starts are not counted.
    ExecDirThread::stopAndJoin();
    EXPECT_EQ(_execDirThread.load(), nullptr);
}

TEST(ExecDirThreadTest, WorkPostedBeforeTheStopRunsBeforeTheThreadEnds) {
    std::atomic<int> ran{0};
    std::atomic<bool> onThread{false};
    ExecDirThread::ensureStarted(false);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeOpTarget, new Recorder(&ran, &onThread)));
    // Static, so the captureless lambda below can reach it; the reset clears what an earlier run
    // in the same process left.
    static std::atomic<int> freed{0};
    freed = 0;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ExecDirThread::runLater(nullptr, [](void*) { ++freed; }));
    ExecDirThread::stopAndJoin();
    // No waitFor is needed: the join has returned, so all 50 operations and 10 callbacks must have
    // run by now.
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(freed.load(), 10);
}

// Keeps the thread inside run() until the test sets the open flag, which fixes the point the
// ending thread has reached.
struct Gate : ExecDirOp {
    Gate(std::atomic<bool>* entered, std::atomic<bool>* open) : _entered(entered), _open(open) {}
    void run() override {
        *_entered = true;
        while (!_open->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::atomic<bool>* _entered;
    std::atomic<bool>* _open;
};

std::atomic<bool> _laterEntered{false}, _laterOpen{false};

void holdLater(void*) {
    _laterEntered = true;
    while (!_laterOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(ExecDirThreadTest, WorkPostedWhileTheThreadEndsRunsOrIsRefused) {
    ExecDirThread* t = ExecDirThread::ensureStarted(false);
    ASSERT_TRUE(ExecDirThread::runLater(nullptr, holdLater));
    while (!_laterEntered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Must not wait for the thread, which is still inside holdLater until this test sets
    // _laterOpen.
    t->stop();
    // The last target to be emptied holds the thread after its loop, while
    // the first one has been emptied already.
    std::atomic<bool> entered{false}, open{false};
    ASSERT_TRUE(
        ExecDirThread::post(&ExecDirThread::_setTimeoutOpTarget, new Gate(&entered, &open)));
    _laterOpen = true;
    while (!entered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::atomic<int> ran{0};
    std::atomic<bool> onThread{false};
    // Either answer is allowed here; the check at the end ties it to the count, 1 if taken and 0
    // if refused.
    bool taken =
        ExecDirThread::post(&ExecDirThread::_executeOpTarget, new Recorder(&ran, &onThread));
    // Has to precede the join, which would otherwise wait forever on the Gate.
    open = true;
    ExecDirThread::stopAndJoin();
    EXPECT_EQ(_execDirThread.load(), nullptr);
    // Taken work is never dropped with the thread.
    EXPECT_EQ(ran.load(), taken ? 1 : 0);
}

TEST(ExecDirThreadTest, APersistentThreadIsNeverStoppedAndANewClientThreadStartsAfterAStop) {
    ExecDirThread* first = ExecDirThread::ensureStarted(false);
    ExecDirThread::stopAndJoin();
    ExecDirThread* second = ExecDirThread::ensureStarted(false);
    ASSERT_NE(second, nullptr);
    std::atomic<int> ran{0};
    std::atomic<bool> onThread{false};
    EXPECT_TRUE(ExecDirThread::post(&ExecDirThread::_setTimeoutOpTarget, new Recorder(&ran, &onThread)));
    ASSERT_TRUE(waitFor(ran, 1));
    (void)first;
    // A server start makes the running thread persistent: stops are ignored.
    EXPECT_EQ(ExecDirThread::ensureStarted(true), second);
    ExecDirThread::stopAndJoin();
    EXPECT_EQ(_execDirThread.load(), second);
    EXPECT_TRUE(ExecDirThread::post(&ExecDirThread::_attachOpTarget, new Recorder(&ran, &onThread)));
    // The count was already 1. Waiting for 2 also keeps ran and onThread alive until the surviving
    // thread has finished with them.
    ASSERT_TRUE(waitFor(ran, 2));
}

}  // namespace
