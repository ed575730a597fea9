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
        _onThread->store(t != nullptr && t->isSameThread());
        ++*_ran;
    }
    std::atomic<int>* _ran;
    std::atomic<bool>* _onThread;
};

bool waitFor(const std::atomic<int>& v, int want) {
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
    ExecDirThread::stopAndJoin();
    EXPECT_EQ(_execDirThread.load(), nullptr);
}

TEST(ExecDirThreadTest, WorkPostedBeforeTheStopRunsBeforeTheThreadEnds) {
    std::atomic<int> ran{0};
    std::atomic<bool> onThread{false};
    ExecDirThread::ensureStarted(false);
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeOpTarget, new Recorder(&ran, &onThread)));
    static std::atomic<int> freed{0};
    freed = 0;
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(ExecDirThread::runLater(nullptr, [](void*) { ++freed; }));
    ExecDirThread::stopAndJoin();
    EXPECT_EQ(ran.load(), 50);
    EXPECT_EQ(freed.load(), 10);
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
    ASSERT_TRUE(waitFor(ran, 2));
}

}  // namespace
