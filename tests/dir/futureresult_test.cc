/*
 * Checks how a FutureResult is found, completed, told to its listener, deleted and put on the
 * wire. A result enters a global list when it is made, and code reaches it by id between lockById
 * and release; calls to listeners and deletions that come up inside that hold run at the release.
 * Deletion needs both destroy and a lock count of zero, and runs on the owner thread, else on the
 * exec-dir thread, else in the releasing call. The list, the id counter and the exec-dir thread
 * belong to the whole process, so tests compare live counts with a baseline and stop the exec-dir
 * thread they started. Further tests check the encoding of id 1016 byte by byte and race many
 * threads.
 */
#include "dir/futureresult.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dir/directory.h"
#include "dir/execdirthread.h"
#include "dir/executeupdate.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/textcopy.h"
#include "runtime/thr.h"
#include "tests/object/record_util.h"
#include "tests/support/hangwatchdog.h"

using namespace testutil;

namespace {

// Counts what it is told; may run a hook inside onComplete.
struct CountingListener : FutureResultListener {
    void onComplete(FutureResult* fr) override {
        completions++;
        lastCode = fr->_errorCode;
        // Runs last because a hook may destroy the result, as the one in
        // ListenersAreToldWithoutTheGlobalLock does; nothing after it may touch fr.
        if (hook) hook(fr);
    }
    void onUpdate(FutureResult*, ExecuteUpdate* u) override {
        updates++;
        lastUpdateValue = u->code;
    }
    std::atomic<int> completions{0};
    std::atomic<int> updates{0};
    int lastCode = -1;
    int lastUpdateValue = -1;
    std::function<void(FutureResult*)> hook;
};

// A result that records the thread it was deleted on.
struct TracedResult : FutureResult {
    TracedResult(std::atomic<bool>* deleted, pthread_t* on)
        : FutureResult(nullptr), _deleted(deleted), _on(on) {}
    // The thread is written before the flag is stored, so a test that polls the flag from another
    // thread reads a finished thread id once it sees true.
    ~TracedResult() override {
        *_on = pthread_self();
        _deleted->store(true);
    }
    std::atomic<bool>* _deleted;
    pthread_t* _on;
};

// A thread that runs its deferred deletions only when asked to.
class ManualThread : public DaemonThread {
  public:
    // Tests keep this object on their stack, so the thread must not delete it when run ends.
    ManualThread() { _deleteOnExit = false; }
    void run() override {
        setInitialized();
        _cb.lock();
        while (!_stop) {
            // Counters rather than a flag: with _asked at 2 and _done at 1 one more pass is due,
            // so no request is lost when two come close together.
            if (_asked > _done) {
                // The block is let go during the pass, so deletions do not run under it and
                // another thread can ask for the next pass meanwhile.
                _cb.unlock();
                processLaterList();
                _cb.lock();
                _done++;
                // Wakes the caller in pass(), which sleeps on the same block as this thread does
                // when idle.
                _cb.broadcast();
            } else {
                _cb.wait();
            }
        }
        _cb.unlock();
    }
    // One pass of processLaterList on the thread; returns once it ran.
    void pass() {
        _cb.lock();
        // Each caller waits for its own number: the first gets 1 and returns once _done is 1. The
        // pass it waits for starts after the request, so whatever was queued before the call is
        // looked at.
        int want = ++_asked;
        _cb.broadcast();
        while (_done < want) _cb.wait();
        _cb.unlock();
    }
    void finish() {
        _cb.lock();
        // Set under the block, so the thread cannot miss it between testing _stop and going to
        // sleep. A pass asked for but not begun by then is not run, hence tests call pass() first.
        // The join must come before the object leaves its scope.
        _stop = true;
        _cb.broadcast();
        _cb.unlock();
        join();
    }

  private:
    CondBlock _cb;
    int _asked = 0;
    int _done = 0;
    bool _stop = false;
};

// Tells whether the id is still in the list. A lookup that finds nothing holds no lock, so only a
// hit is released; after that the pointer is compared with null and not followed, since another
// thread may delete the result.
bool isLive(long long id) {
    FutureResult* fr = FutureResult::lockById(id);
    if (fr != nullptr) FutureResult::release();
    return fr != nullptr;
}

// Reads the flag under the block that waiters sleep on, so it can be polled while another thread
// completes the result.
bool completeUnderWaitBlock(FutureResult* fr) {
    fr->_waitBlock.lock();
    bool c = fr->_complete;
    fr->_waitBlock.unlock();
    return c;
}

TEST(FutureResultTest, IdsAreConsecutiveFromOneInAFreshProcess) {
    // The counter is shared by the whole process, so the exact ids 1 to 6 hold only if no earlier
    // test has made a result.
    if (FutureResult::_nextId != 1) GTEST_SKIP() << "needs a process of its own";
    std::vector<FutureResult*> made;
    for (int i = 0; i < 5; i++) made.push_back(new FutureResult(nullptr));
    for (int i = 0; i < 5; i++) EXPECT_EQ(made[i]->_id, i + 1);
    // The list is newest first.
    FutureResult::Node* n = FutureResult::_list;
    for (int i = 4; i >= 0; i--, n = n->next) {
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->fr, made[i]);
    }
    // Nothing holds these results, so each destroy deletes at once and the list and the count are
    // empty right after the loop.
    for (FutureResult* fr : made) FutureResult::destroy(fr);
    EXPECT_EQ(FutureResult::_list, nullptr);
    EXPECT_EQ(FutureResult::_futureResults.load(), 0);
    // Ids are never reused.
    auto* sixth = new FutureResult(nullptr);
    EXPECT_EQ(sixth->_id, 6);
    FutureResult::destroy(sixth);
}

TEST(FutureResultTest, ANewResultIsEmptyWithThirtySecondsAndItsListener) {
    CountingListener l;
    auto* fr = new FutureResult(&l);
    EXPECT_EQ(fr->_result, nullptr);
    EXPECT_EQ(fr->_errorText, nullptr);
    EXPECT_EQ(fr->_javaObject, nullptr);
    EXPECT_EQ(fr->_errorCode, 0);
    EXPECT_EQ(fr->_timeout, 30);
    EXPECT_FALSE(fr->_isError);
    EXPECT_FALSE(fr->_complete);
    EXPECT_EQ(fr->_listener, &l);
    EXPECT_EQ(fr->_userObjects, nullptr);
    EXPECT_EQ(fr->_ownerThread, nullptr);
    EXPECT_EQ(fr->_lockCount, 0);
    EXPECT_EQ(fr->getObjectID(), 1016);
    // Nothing registers the result explicitly: the constructor alone makes it reachable by id.
    EXPECT_EQ(FutureResult::lockById(fr->_id), fr);
    FutureResult::release();
    FutureResult::destroy(fr);
    // Destroying a result that never completed does not count as an outcome, so its listener hears
    // nothing.
    EXPECT_EQ(l.completions.load(), 0);
}

TEST(FutureResultTest, DestroyWithTwoLocksFreesOnlyAtTheLastRemove) {
    // No exec-dir thread serves: the deletion happens in the call that
    // releases the result.
    ASSERT_EQ(_execDirThread.load(), nullptr);
    std::atomic<bool> deleted{false};
    pthread_t on{};
    auto* fr = new TracedResult(&deleted, &on);
    long long id = fr->_id;
    fr->addLock();
    fr->addLock();
    // Only marks the result, because the count is 2. The first removeLock brings it to 1 and the
    // second to 0, which deletes it.
    FutureResult::destroy(fr);
    EXPECT_FALSE(deleted.load());
    fr->removeLock();
    EXPECT_FALSE(deleted.load());
    // A result marked for deletion stays in the list until it is really deleted, so a lookup by id
    // can still find it.
    EXPECT_TRUE(isLive(id));
    fr->removeLock();
    EXPECT_TRUE(deleted.load());
    EXPECT_FALSE(isLive(id));
}

TEST(FutureResultTest, RemoveLockToZeroWithoutDestroyFreesNothing) {
    std::atomic<bool> deleted{false};
    pthread_t on{};
    auto* fr = new TracedResult(&deleted, &on);
    fr->addLock();
    // The count goes from 0 to 1 and back to 0, but without a destroy that is no reason to delete:
    // locks only delay a deletion that was asked for.
    fr->removeLock();
    EXPECT_FALSE(deleted.load());
    EXPECT_TRUE(isLive(fr->_id));
    FutureResult::destroy(fr);
    EXPECT_TRUE(deleted.load());
}

TEST(FutureResultTest, DeletionRunsOnTheOwnerThread) {
    ManualThread owner;
    owner.start();
    std::atomic<bool> deleted{false};
    pthread_t on{};
    auto* fr = new TracedResult(&deleted, &on);
    // Set before destroy, which uses it to choose the thread whose queue takes the deletion.
    fr->_ownerThread = &owner;
    long long id = fr->_id;
    FutureResult::destroy(fr);
    EXPECT_FALSE(deleted.load());
    EXPECT_TRUE(isLive(id));

    // A lock taken again after the deletion was queued keeps the result; its
    // last removeLock queues the deletion anew.
    FutureResult* found = FutureResult::lockById(id);
    ASSERT_EQ(found, fr);
    found->addLock();
    FutureResult::release();
    // The queued deletion comes up while the lock count is 1, so this pass must leave the result
    // alone. The removeLock below brings the count to 0 but runs on the test's thread, so it
    // queues again instead of deleting, and the second pass deletes.
    owner.pass();
    EXPECT_FALSE(deleted.load());
    found->removeLock();
    EXPECT_FALSE(deleted.load());
    owner.pass();
    EXPECT_TRUE(deleted.load());
    EXPECT_TRUE(pthread_equal(on, owner._threadId));
    EXPECT_FALSE(isLive(id));
    owner.finish();
}

TEST(FutureResultTest, WithoutAnOwnerTheExecDirThreadDeletes) {
    setDirTimeScale(0.01);  // its deletion rounds come every 25 ms
    ExecDirThread* t = ExecDirThread::ensureStarted(false);
    std::atomic<bool> deleted{false};
    pthread_t on{};
    auto* fr = new TracedResult(&deleted, &on);
    FutureResult::destroy(fr);
    // The bound is generous beside rounds of 25 ms, so it is reached only if the deletion does not
    // come at all, not on a slow machine.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!deleted.load() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(deleted.load());
    EXPECT_TRUE(pthread_equal(on, t->_threadId));
    // Other tests assert that no exec-dir thread serves, because they expect deletion in the
    // releasing call, so the thread must not outlive this test.
    ExecDirThread::stopAndJoin();
}

TEST(FutureResultTest, TheFirstOutcomeWinsAndTheListenerIsToldOnce) {
    CountingListener l;
    auto* fr = new FutureResult(&l);
    // The return value says whether this call set the outcome: true for the first, false for the
    // later setError and makeComplete, which leave code 13 in place.
    EXPECT_TRUE(fr->setError(13));
    EXPECT_FALSE(fr->setError(43));
    EXPECT_FALSE(fr->makeComplete());
    auto* reply = new FutureResult(nullptr);
    reply->_result = new Any(5);
    // Set directly, since the reply is only a carrier of data: it has no listener and no waiters
    // to tell.
    reply->_complete = true;
    fr->assignFrom(reply);
    EXPECT_NE(reply->_result, nullptr);  // nothing taken
    FutureResult::destroy(reply);
    EXPECT_EQ(fr->_errorCode, 13);
    EXPECT_TRUE(fr->_isError);
    EXPECT_TRUE(fr->_complete);
    EXPECT_EQ(fr->_result, nullptr);
    EXPECT_EQ(l.completions.load(), 1);
    EXPECT_EQ(l.lastCode, 13);
    FutureResult::destroy(fr);

    // A success first: a later error is ignored too.
    CountingListener l2;
    fr = new FutureResult(&l2);
    EXPECT_TRUE(fr->makeComplete());
    EXPECT_FALSE(fr->setError(13));
    EXPECT_FALSE(fr->_isError);
    EXPECT_EQ(fr->_errorCode, 0);
    EXPECT_EQ(l2.completions.load(), 1);
    FutureResult::destroy(fr);
}

TEST(FutureResultTest, AssignFromAnIncompleteSourceTakesTheDataAndTellsNobody) {
    CountingListener l;
    auto* fr = new FutureResult(&l);
    std::atomic<bool> waiterDone{false};
    std::thread waiter([&] {
        fr->_waitBlock.lock();
        while (!fr->_complete) fr->_waitBlock.wait();
        fr->_waitBlock.unlock();
        waiterDone = true;
    });
    auto* partial = new FutureResult(nullptr);
    partial->_result = new Any(1);
    partial->_errorText = copyText("half");
    fr->assignFrom(partial);
    EXPECT_EQ(partial->_result, nullptr);
    EXPECT_EQ(partial->_errorText, nullptr);
    FutureResult::destroy(partial);
    ASSERT_NE(fr->_result, nullptr);
    EXPECT_EQ(fr->_result->getInt32(), 1);
    EXPECT_STREQ(fr->_errorText, "half");
    EXPECT_FALSE(completeUnderWaitBlock(fr));
    EXPECT_EQ(l.completions.load(), 0);
    // Gives a wrongly woken waiter time to show itself. Too short a sleep could miss such a fault
    // but cannot fail a correct run.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(waiterDone.load());

    // The complete reply replaces what the partial one left and wakes the
    // waiter.
    auto* reply = new FutureResult(nullptr);
    reply->_result = new Any(2);
    reply->_errorCode = 25;
    reply->_isError = true;
    reply->_complete = true;
    reply->_userMessageKey = copyText("key");
    // Two slots for one object: the array ends with a null pointer, which calloc supplies.
    reply->_userObjects = static_cast<Any**>(calloc(2, sizeof(Any*)));
    reply->_userObjects[0] = new Any("u");
    reply->_exceptionData = static_cast<char*>(malloc(3));
    memcpy(reply->_exceptionData, "\1\2\3", 3);
    reply->_exceptionLength = 3;
    // Fields the reply has replace those of the partial result, so 1 becomes 2, while a text it
    // lacks leaves "half" standing.
    fr->assignFrom(reply);
    waiter.join();
    EXPECT_TRUE(waiterDone.load());
    EXPECT_EQ(l.completions.load(), 1);
    EXPECT_EQ(fr->_result->getInt32(), 2);
    EXPECT_EQ(fr->_errorCode, 25);
    EXPECT_TRUE(fr->_isError);
    EXPECT_STREQ(fr->_errorText, "half");  // the reply had none
    EXPECT_STREQ(fr->_userMessageKey, "key");
    ASSERT_NE(fr->_userObjects, nullptr);
    EXPECT_STREQ(fr->_userObjects[0]->getString(), "u");
    // The array is moved, not copied: the source loses its pointer, so destroying both results
    // does not free the objects twice. The exception bytes are copied instead, and each side frees
    // its own.
    EXPECT_EQ(reply->_userObjects, nullptr);
    ASSERT_EQ(fr->_exceptionLength, 3u);
    EXPECT_EQ(memcmp(fr->_exceptionData, "\1\2\3", 3), 0);
    EXPECT_NE(reply->_exceptionData, fr->_exceptionData);  // a copy
    FutureResult::destroy(reply);
    FutureResult::destroy(fr);
}

TEST(FutureResultTest, ListenersAreToldWithoutTheGlobalLock) {
    // Completed between lockById and release, as the exec-dir thread does:
    // the listener runs after release, free to look results up and to destroy
    // its own.
    CountingListener l;
    bool sawOwn = false;
    // Looks up its own result, makes another and destroys both, all of which need the list. Done
    // with the list still held, it would change the list under the release that is making the
    // call.
    l.hook = [&](FutureResult* done) {
        FutureResult* again = FutureResult::lockById(done->_id);
        sawOwn = again == done;
        if (again) FutureResult::release();
        auto* extra = new FutureResult(nullptr);
        FutureResult::destroy(extra);
        FutureResult::destroy(done);
    };
    auto* fr = new FutureResult(&l);
    long long id = fr->_id;
    FutureResult* found = FutureResult::lockById(id);
    ASSERT_EQ(found, fr);
    // The outcome is set at once, but the call to the listener is kept until release, which is why
    // the count is still 0 on the next line.
    EXPECT_TRUE(found->setError(13));
    EXPECT_EQ(l.completions.load(), 0);
    FutureResult::release();
    EXPECT_EQ(l.completions.load(), 1);
    EXPECT_TRUE(sawOwn);
    // The hook has destroyed the result inside the release, so the test must not use fr any more;
    // only the saved id is left to ask with.
    EXPECT_FALSE(isLive(id));

    // Completed elsewhere: told at once, also without the lock.
    CountingListener l2;
    l2.hook = [&](FutureResult* done) {
        sawOwn = FutureResult::lockById(done->_id) == done;
        FutureResult::release();
    };
    fr = new FutureResult(&l2);
    sawOwn = false;
    EXPECT_TRUE(fr->makeComplete());
    EXPECT_EQ(l2.completions.load(), 1);
    EXPECT_TRUE(sawOwn);
    // This second hook only looks the result up, so here the test destroys it.
    FutureResult::destroy(fr);
}

TEST(FutureResultTest, ADestroyUnderTheLockDeletesAfterRelease) {
    std::atomic<bool> deleted{false};
    pthread_t on{};
    auto* fr = new TracedResult(&deleted, &on);
    long long id = fr->_id;
    ASSERT_EQ(FutureResult::lockById(id), fr);
    FutureResult::destroy(fr);
    // The lock count is 0, yet the deletion waits: whoever holds the list may still use the
    // pointer it found until it calls release.
    EXPECT_FALSE(deleted.load());
    FutureResult::release();
    EXPECT_TRUE(deleted.load());
}

TEST(FutureResultTest, ProgressMovesTheDeadlineAndTellsTheListener) {
    CountingListener l;
    auto* fr = new FutureResult(&l);
    // Differs from the default of 30, so the deadline checks below prove that the result's own
    // timeout is used.
    fr->_timeout = 45;
    long long before = dirNowMs() / 1000;
    auto* u = new ExecuteUpdate();
    u->code = 7;
    u->text = copyText("half way");
    ASSERT_EQ(FutureResult::lockById(fr->_id), fr);
    // Hands the update over, so the test does not free u.
    fr->update(u);
    EXPECT_EQ(l.updates.load(), 0);
    FutureResult::release();
    EXPECT_EQ(l.updates.load(), 1);
    EXPECT_EQ(l.lastUpdateValue, 7);
    // Deadlines are in whole seconds. With before at 100 and the clock now at 101, a deadline of
    // 145 or 146 is accepted, so a second that ticks over during the test does no harm.
    EXPECT_GE(fr->_deadline, before + 45);
    EXPECT_LE(fr->_deadline, dirNowMs() / 1000 + 45);
    fr->update(new ExecuteUpdate());  // not under the lock: told at once
    EXPECT_EQ(l.updates.load(), 2);
    fr->makeComplete();
    fr->update(new ExecuteUpdate());  // complete: dropped (and freed)
    EXPECT_EQ(l.updates.load(), 2);
    EXPECT_TRUE(completeUnderWaitBlock(fr));
    FutureResult::destroy(fr);
}

TEST(FutureResultTest, LockByIdOfAnUnknownIdLeavesNoLockHeld) {
    auto* fr = new FutureResult(nullptr);
    EXPECT_EQ(FutureResult::lockById(fr->_id + 1000), nullptr);
    EXPECT_EQ(FutureResult::lockById(-1), nullptr);
    // Another thread gets the lock at once.
    auto other = std::async(std::launch::async, [id = fr->_id] { return isLive(id); });
    ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(other.get());
    FutureResult::destroy(fr);
}

// A result whose owner sees it complete and destroys it at once, while the
// completer is still waking waiters and telling the listener: with no
// exec-dir thread the deletion runs in the owner's destroy, so the completer
// must not touch the result once its completion shows, unless it holds it.
TEST(FutureResultStressTest, AnOwnerThatDestroysOnSeeingCompletionRacesNoCompleter) {
    ASSERT_EQ(_execDirThread.load(), nullptr);
    int baseline = FutureResult::_futureResults.load();
    CountingListener l;
    for (int round = 0; round < 3000; round++) {
        auto* fr = new FutureResult(&l);
        std::atomic<bool> go{false};
        std::thread owner([fr, &go] {
            // The round goes on only when the owner is about to poll, so the completion and the
            // destroy fall close together instead of the thread start hiding the race.
            go = true;
            while (!completeUnderWaitBlock(fr)) {
            }
            FutureResult::destroy(fr);
        });
        while (!go.load()) {
        }
        // Even rounds complete with success and odd ones with an error, so both ways of completing
        // meet the racing destroy.
        if (round % 2 == 0)
            fr->makeComplete();
        else
            fr->setError(13);
        owner.join();
    }
    // One call in each round: an owner that destroys the result from another thread must not make
    // the completer's call to the listener disappear.
    EXPECT_EQ(l.completions.load(), 3000);
    EXPECT_EQ(FutureResult::_futureResults.load(), baseline);
}

// A listener that lets its result go in its first call, while its thread
// still owes it more calls from the same hold of the list: the release does
// not wait for those calls (the thread would wait for itself) and they are
// never made.
TEST(FutureResultTest, AListenerReleasingItsResultDropsTheCallsItsThreadStillOwes) {
    ASSERT_EQ(_execDirThread.load(), nullptr);
    int baseline = FutureResult::_futureResults.load();
    struct SelfRelease : FutureResultListener {
        int calls = 0;
        void onComplete(FutureResult*) override { calls++; }
        void onUpdate(FutureResult* fr, ExecuteUpdate*) override {
            // Destroys the result in the first call only; the counter still goes up in later
            // calls, so a call that should have been dropped would show in the final count.
            if (calls++ == 0) FutureResult::destroy(fr);
        }
    } l;
    testsupport::HangWatchdog watchdog;
    // A release that waits for its own thread would hang the test without a message; the watchdog
    // puts a bound and a reason to it.
    watchdog.start(std::chrono::seconds(120), "a listener's release waited for its own thread");
    auto* fr = new FutureResult(&l);
    ASSERT_EQ(FutureResult::lockById(fr->_id), fr);
    // Two updates and one completion are queued under a single hold, so release owes three calls.
    // The first destroys the result, the other two are dropped, and calls ends at 1.
    fr->update(new ExecuteUpdate(1, 0.1, "a"));
    fr->update(new ExecuteUpdate(2, 0.2, "b"));
    fr->setError(13);
    FutureResult::release();
    watchdog.stop();
    EXPECT_EQ(l.calls, 1);
    EXPECT_EQ(FutureResult::_futureResults.load(), baseline);
}

// A call the thread still owes from an outer release() is its own as much as
// one of the release it is in: a listener, told from a release() inside
// another listener's call, that lets go of a result whose call the outer
// release still has to make neither waits for itself nor has it made.
TEST(FutureResultTest, AReleaseInsideANestedReleaseDropsTheOuterReleasesCall) {
    ASSERT_EQ(_execDirThread.load(), nullptr);
    int baseline = FutureResult::_futureResults.load();
    struct Counting : FutureResultListener {
        int calls = 0;
        void onComplete(FutureResult*) override { calls++; }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    } owedListener;
    FutureResult* owed = new FutureResult(&owedListener);
    struct Releasing : FutureResultListener {
        FutureResult* victim = nullptr;
        void onComplete(FutureResult*) override { FutureResult::destroy(victim); }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    } inner;
    inner.victim = owed;
    FutureResult* innerFr = new FutureResult(&inner);
    // Completes `innerFr` under its own lockById, so it is told by a release()
    // nested in this call.
    struct Completing : FutureResultListener {
        FutureResult* next = nullptr;
        void onComplete(FutureResult*) override {
            // The outer release must have let the list go by now, and this hold has its own
            // release, which tells inner from within this call.
            ASSERT_EQ(FutureResult::lockById(next->_id), next);
            next->setError(13);
            FutureResult::release();
        }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    } outer;
    outer.next = innerFr;
    FutureResult* outerFr = new FutureResult(&outer);
    testsupport::HangWatchdog watchdog;
    watchdog.start(std::chrono::seconds(120), "a nested release waited for its own thread");
    ASSERT_EQ(FutureResult::lockById(outerFr->_id), outerFr);
    outerFr->setError(13);
    // One hold covers the whole list, so owed may be completed under it too. Release now owes two
    // calls, outerFr's and then owed's. The first leads through the nested release to inner, which
    // destroys owed, so the second must not be made.
    owed->setError(13);
    FutureResult::release();
    watchdog.stop();
    EXPECT_EQ(owedListener.calls, 0);
    // Only these two are left to the test; owed was destroyed by inner's listener.
    FutureResult::destroy(innerFr);
    FutureResult::destroy(outerFr);
    EXPECT_EQ(FutureResult::_futureResults.load(), baseline);
}

// --- The translator of id 1016 ---

class FutureResultXlatorTest : public ::testing::Test {
  protected:
    // Runs before each test of the fixture, so init has to bear repeated calls in one process.
    void SetUp() override { Directory::init(); }
};

TEST_F(FutureResultXlatorTest, AnEmptyResultHasNoFieldSeven) {
    auto* fr = new FutureResult(nullptr);
    fr->_complete = true;
    // Field numbers are one byte in hex, so 0B 14 opens field 20, and the id 00 00 03 F8 is 3 *
    // 256 + 248 = 1016.
    const char* expected =
        "09 00 00 03 F8"         // object 1016
        " 0B 01 08"              // 1: the null object
        " 0B 02 02 00 00 00 00"  // 2: error code
        " 0B 03 01 01"           // 3: complete
        " 0B 04 01 00"           // 4: is error
        " 0B 05 07"              // 5: no error text
        " 0B 06 02 00 00 00 00"  // 6: exception length 0, so no field 7
        " 0B 08 07"              // 8: no user message key
        " 0B 14 02 00 00 00 00"  // 20: no user objects
        " 0A";
    EXPECT_EQ(toHex(encode(1016, fr)), toHex(fromHex(expected)));
    FutureResult::destroy(fr);
}

TEST_F(FutureResultXlatorTest, AFullResultAndItsUserObjects) {
    auto* fr = new FutureResult(nullptr);
    fr->_result = new Any(7);
    fr->_errorCode = 25;
    fr->_isError = true;
    fr->_complete = true;
    fr->_errorText = copyText("boom");
    fr->_exceptionData = static_cast<char*>(malloc(3));
    // The last byte is zero, so the data must travel by its length: handled as a C string it would
    // lose that byte.
    memcpy(fr->_exceptionData, "\xAC\xED\x00", 3);
    fr->_exceptionLength = 3;
    fr->_userMessageKey = copyText("k");
    fr->_userObjects = static_cast<Any**>(calloc(3, sizeof(Any*)));
    fr->_userObjects[0] = new Any(1);
    fr->_userObjects[1] = new Any("x");
    const char* expected =
        "09 00 00 03 F8"
        " 0B 01 09 00 00 03 E8"  // 1: Any 1000
        "   0B 01 02 00 00 00 03 0B 02 02 00 00 00 07 0B 03 02 00 00 00 00 0A"
        " 0B 02 02 00 00 00 19"              // 2: 25
        " 0B 03 01 01 0B 04 01 01"           // 3, 4
        " 0B 05 06 00 00 00 04 62 6F 6F 6D"  // 5: "boom"
        " 0B 06 02 00 00 00 03"              // 6: 3
        " 0B 07 0E 00 00 00 03 AC ED 00"     // 7: the bytes
        " 0B 08 06 00 00 00 01 6B"           // 8: "k"
        " 0B 14 02 00 00 00 02"              // 20: two objects
        " 0B 15 09 00 00 03 E8"              // 21: Any 1
        "   0B 01 02 00 00 00 03 0B 02 02 00 00 00 01 0B 03 02 00 00 00 00 0A"
        " 0B 16 09 00 00 03 E8"  // 22: Any "x"
        "   0B 01 02 00 00 00 07 0B 02 06 00 00 00 01 78 0B 03 02 00 00 00 01 0A"
        " 0A";
    std::string wire = encode(1016, fr);
    EXPECT_EQ(toHex(wire), toHex(fromHex(expected)));
    // Read before decoding, since making the decoded result uses up an id.
    long long next = FutureResult::_nextId;
    std::unique_ptr<Translatable> back(decode(1016, wire));
    ASSERT_NE(back, nullptr);
    auto* d = static_cast<FutureResult*>(back.get());
    EXPECT_EQ(d->_id, next);  // a new result takes the next id
    EXPECT_EQ(d->_listener, nullptr);
    // Encoding the decoded result again compares all the fields at once, without a check for each.
    EXPECT_EQ(toHex(encode(1016, d)), toHex(wire));
    FutureResult::destroy(fr);
}

// The fields of a valid reply, as the tests vary them.
Fields replyFields(int users) {
    Fields f{1016, {}};
    f.fields.push_back({1, anyValue(3, int32Value(9), 0)});
    f.fields.push_back({2, int32Value(0)});
    f.fields.push_back({3, boolValue(true)});
    f.fields.push_back({4, boolValue(false)});
    f.fields.push_back({5, str("text")});
    f.fields.push_back({6, int32Value(2)});
    f.fields.push_back({7, bytesValue("ab")});
    f.fields.push_back({8, str("key")});
    f.fields.push_back({20, int32Value(users)});
    for (int i = 0; i < users; i++) f.fields.push_back({21 + i, anyValue(3, int32Value(i), 0)});
    return f;
}

FutureResult* asResult(const std::unique_ptr<Translatable>& t) {
    return static_cast<FutureResult*>(t.get());
}

TEST_F(FutureResultXlatorTest, WithoutFieldEightOrTwentyTheReplyIsValid) {
    std::unique_ptr<Translatable> noKey(decode(1016, replyFields(1).without(8)));
    ASSERT_NE(noKey, nullptr);
    EXPECT_EQ(asResult(noKey)->_userMessageKey, nullptr);
    ASSERT_NE(asResult(noKey)->_userObjects, nullptr);

    // Without the count there are no user objects, whatever follows.
    std::unique_ptr<Translatable> noCount(decode(1016, replyFields(1).without(20)));
    // Field 21 is still in the message but is not read, and the reply stays valid with its other
    // fields intact.
    ASSERT_NE(noCount, nullptr);
    FutureResult* r = asResult(noCount);
    EXPECT_EQ(r->_userObjects, nullptr);
    EXPECT_STREQ(r->_userMessageKey, "key");
    EXPECT_STREQ(r->_errorText, "text");
    EXPECT_TRUE(r->_complete);
    ASSERT_NE(r->_result, nullptr);
    EXPECT_EQ(r->_result->getInt32(), 9);
    ASSERT_EQ(r->_exceptionLength, 2u);
    EXPECT_EQ(memcmp(r->_exceptionData, "ab", 2), 0);
}

TEST_F(FutureResultXlatorTest, EachRequiredFieldMissingOrMistypedIsRefused) {
    for (int missing = 1; missing <= 7; missing++) {
        // Taken anew for each field, so that a refusal which makes a result first and then drops
        // it shows up as a used id.
        long long next = FutureResult::_nextId;
        int live = FutureResult::_futureResults.load();
        EXPECT_EQ(decode(1016, replyFields(2).without(missing)), nullptr) << "without " << missing;
        // Field 5 is itself a string, so it gets a number as its wrong type; the other required
        // fields get a string.
        std::string wrong = missing == 5 ? int32Value(1) : str("x");
        EXPECT_EQ(decode(1016, replyFields(2).with(missing, wrong)), nullptr)
            << "mistyped " << missing;
        // Refused before a result was made: no id taken, nothing left.
        EXPECT_EQ(FutureResult::_nextId, next) << missing;
        EXPECT_EQ(FutureResult::_futureResults.load(), live) << missing;
    }
    // With length 0, field 7 is neither needed nor read.
    Fields f = replyFields(0);
    f.fields[5].second = int32Value(0);
    std::unique_ptr<Translatable> back(decode(1016, f.without(7)));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(asResult(back)->_exceptionData, nullptr);
    EXPECT_EQ(asResult(back)->_exceptionLength, 0u);
}

TEST_F(FutureResultXlatorTest, TheExceptionLengthMustMatchItsBytes) {
    // The bytes are "ab", so 2 is the only length that fits: 1 is too short, 3 and 1000000 claim
    // more than was sent, and -1 is no length.
    for (int length : {1, 3, 1000000, -1}) {
        Fields f = replyFields(0);
        f.fields[5].second = int32Value(length);
        EXPECT_EQ(decode(1016, f.encoded()), nullptr) << length;
    }
}

TEST_F(FutureResultXlatorTest, TheUserObjectCountIsBounded) {
    // User objects start at field 21 and a field number is one byte, so the last one is 255 and
    // 255 - 21 + 1 = 235 objects fit. 236 is the first count too many.
    for (int count : {-1, 236, 1 << 30}) {
        Fields f = replyFields(0);
        f.fields[8].second = int32Value(count);
        long long next = FutureResult::_nextId;
        EXPECT_EQ(decode(1016, f.encoded()), nullptr) << count;
        EXPECT_EQ(FutureResult::_nextId, next) << count;
    }
    std::unique_ptr<Translatable> most(decode(1016, replyFields(235).encoded()));
    ASSERT_NE(most, nullptr);
    Any** objects = asResult(most)->_userObjects;
    ASSERT_NE(objects, nullptr);
    for (int i = 0; i < 235; i++) {
        ASSERT_NE(objects[i], nullptr) << i;
        EXPECT_EQ(objects[i]->getInt32(), i);
    }
    // The terminating null comes after the 235 objects, so the array needs 236 slots.
    EXPECT_EQ(objects[235], nullptr);

    // Encoding more than fit is refused (the message is marked failed).
    auto* fr = new FutureResult(nullptr);
    // 236 objects and the terminating null, one object more than the field numbers can carry.
    fr->_userObjects = static_cast<Any**>(calloc(237, sizeof(Any*)));
    for (int i = 0; i < 236; i++) fr->_userObjects[i] = new Any(i);
    std::string out;
    EXPECT_FALSE(memcodec::encodeObject(1016, fr, out));
    FutureResult::destroy(fr);
}

TEST_F(FutureResultXlatorTest, AnUnreadableUserObjectBecomesANullValue) {
    Fields f = replyFields(3);
    std::unique_ptr<Translatable> back(decode(1016, f.with(22, str("not an object"))));
    ASSERT_NE(back, nullptr);
    Any** objects = asResult(back)->_userObjects;
    ASSERT_NE(objects, nullptr);
    EXPECT_EQ(objects[0]->getInt32(), 0);
    // The slot holds a null value, not a null pointer: a null pointer would end the array here and
    // hide the object behind it.
    EXPECT_EQ(objects[1]->getType(), Any::kNull);
    EXPECT_EQ(objects[2]->getInt32(), 2);
    EXPECT_EQ(objects[3], nullptr);
    // A missing one too.
    std::unique_ptr<Translatable> gap(decode(1016, f.without(21)));
    ASSERT_NE(gap, nullptr);
    EXPECT_EQ(asResult(gap)->_userObjects[0]->getType(), Any::kNull);
    EXPECT_EQ(asResult(gap)->_userObjects[2]->getInt32(), 2);
}

// --- Many threads ---

TEST(FutureResultStressTest, CreateCompleteLockAndDestroyFromManyThreads) {
    setDirTimeScale(0.01);
    // The first round has no exec-dir thread, so deletions run in the threads that let go; in the
    // second they move to the exec-dir thread.
    for (bool execDir : {false, true}) {
        if (execDir) ExecDirThread::ensureStarted(false);
        int baseline = FutureResult::_futureResults.load();
        constexpr int kThreads = 6;
        constexpr int kEach = 400;
        // Kept outside the threads because any of them may complete any result, so a listener can
        // be called by a thread other than the one that made its result.
        std::vector<std::unique_ptr<CountingListener>> listeners;
        for (int i = 0; i < kThreads * kEach; i++)
            listeners.push_back(std::make_unique<CountingListener>());
        std::vector<std::atomic<long long>> ids(kThreads * kEach);
        // 0 means that the slot's result is not made yet; real ids start at 1.
        for (auto& id : ids) id = 0;
        std::atomic<int> made{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; t++) {
            threads.emplace_back([&, t] {
                // A fixed seed for each thread and round repeats the same choices, though not the
                // same interleaving.
                std::mt19937 rng(static_cast<unsigned>(t * 7919 + execDir));
                for (int k = 0; k < kEach; k++) {
                    // Gives each thread its own range: thread 2 at k = 5 uses slot 2 * 400 + 5 =
                    // 805.
                    int slot = t * kEach + k;
                    auto* fr = new FutureResult(listeners[slot].get());
                    ids[slot] = fr->_id;
                    made++;
                    // Complete someone's result by id, as replies do.
                    int other = static_cast<int>(rng() % static_cast<unsigned>(kThreads * kEach));
                    long long otherId = ids[other].load();
                    // The decoded reply exists before the lookup, as on the
                    // exec-dir thread: no result is made under the lock.
                    auto* reply = new FutureResult(nullptr);
                    reply->_result = new Any(k);
                    reply->_complete = true;
                    // The chosen result may be unmade, complete, already deleted or this thread's
                    // own. Id 0 skips the lookup, a deleted one gives null, and a complete one
                    // ignores the new outcome.
                    if (FutureResult* f = otherId ? FutureResult::lockById(otherId) : nullptr) {
                        if (rng() % 2)
                            f->setError(13);
                        else
                            f->assignFrom(reply);
                        // Destroyed under the lock: deleted after release.
                        FutureResult::destroy(reply);
                        FutureResult::release();
                    } else {
                        FutureResult::destroy(reply);
                    }
                    // The lock keeps the result alive past destroy, so the deletion falls to
                    // removeLock, while other threads may still find the result by id and complete
                    // it.
                    fr->addLock();
                    if (rng() % 3 == 0) fr->makeComplete();
                    FutureResult::destroy(fr);
                    fr->removeLock();
                }
            });
        }
        for (auto& th : threads) th.join();
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // With the exec-dir thread deletions can still be queued after the joins, so the count is
        // polled for a while before it is judged.
        while (FutureResult::_futureResults.load() != baseline &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(FutureResult::_futureResults.load(), baseline);
        // At most one, not exactly one: a result may be destroyed before anyone completes it, but
        // rival completers must never cause a second call.
        for (auto& l : listeners) EXPECT_LE(l->completions.load(), 1);
        if (execDir) ExecDirThread::stopAndJoin();
    }
}

}  // namespace
