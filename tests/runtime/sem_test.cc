/*
 * Checks the runtime's locks, condition blocks and delayed events: normal use first, then replies
 * racing time-outs, then misuse and process exit. In the event tests a requester builds an event
 * and blocks in waitResult; a replier thread looks it up by id with lockById, stores a result or
 * asks for more time, and ends with release. The threads share plain variables, which are read
 * under the lock under test or after a join. Tests of misuse and of exit run in death-test
 * children, whose outcome comes back through the exit status, stderr or a log file that the parent
 * reads.
 */
#include "runtime/sem.h"

#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/perf.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/runtime/watchdog.h"

namespace {

using std::chrono::milliseconds;
using testing_support::Clock;
using testing_support::msSince;
using testing_support::runWithin;

// ---- CriticalBlock, ThreadLocalVar, guid lock

TEST(CriticalBlockStressTest, ExcludesOtherThreads) {
    CriticalBlock cb;
    long counter = 0;  // plain on purpose: only the lock protects it
    constexpr int kThreads = 8, kRounds = 20000;
    runWithin(60, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; i++) {
            threads.emplace_back([&] {
                for (int r = 0; r < kRounds; r++) {
                    // The guard lives for one round only, so the block is released and fought over
                    // again 20000 times by each thread.
                    CriticalBlockGuard g(cb);
                    // Read and write are separate statements so that a lost update shows: two
                    // threads that both read 5 both store 6, and the total ends one short of 8 *
                    // 20000 = 160000.
                    long seen = counter;
                    counter = seen + 1;
                }
            });
        }
        for (auto& t : threads) t.join();
    });
    EXPECT_EQ(counter, long{kThreads} * kRounds);
}

TEST(CriticalBlockTest, GuidLockExcludesOtherThreads) {
    // Atomic, so that the check itself has no data race even if the lock lets two threads in.
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    runWithin(30, [&] {
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; i++) {
            threads.emplace_back([&] {
                for (int r = 0; r < 2000; r++) {
                    guid_mac_lock();
                    // fetch_add returns the value before the addition: 0 for a thread that is
                    // alone, 1 or more if another is still inside. The flag is not cleared again,
                    // so one overlap in 8000 rounds is enough to fail the test.
                    if (inside.fetch_add(1) != 0) overlap = true;
                    // Must come before the unlock; otherwise the next holder could read 1 although
                    // the lock works.
                    inside.fetch_sub(1);
                    guid_mac_unlock();
                }
            });
        }
        for (auto& t : threads) t.join();
    });
    EXPECT_FALSE(overlap);
}

TEST(ThreadLocalVarTest, EachThreadSeesOnlyItsOwnValue) {
    ThreadLocalVar v;
    int mine = 1, theirs = 2;
    EXPECT_EQ(v.get(), nullptr);
    v.set(&mine);
    // Both results start as &mine, which neither expectation below accepts, so a read that did not
    // happen cannot pass.
    void* seenBefore = &mine;
    void* seenAfter = &mine;
    std::thread t([&] {
        seenBefore = v.get();
        v.set(&theirs);
        seenAfter = v.get();
    });
    t.join();
    EXPECT_EQ(seenBefore, nullptr);
    EXPECT_EQ(seenAfter, &theirs);
    // Read after the other thread has stored its own pointer, to show that its set did not reach
    // this thread's value.
    EXPECT_EQ(v.get(), &mine);
}

// ---- CondBlock

TEST(CondBlockTest, TimedWaitTimesOutWithoutSignal) {
    CondBlock cb;
    cb.lock();
    auto start = Clock::now();
    // The block is locked before the wait and unlocked after it: wait returns holding the lock,
    // also when the time runs out.
    bool woken = cb.wait(150);
    long long took = msSince(start);
    cb.unlock();
    EXPECT_FALSE(woken);
    EXPECT_GE(took, 140);  // the monotonic and steady clocks may round apart
    EXPECT_LT(took, 10000);
}

TEST(CondBlockTest, SignalWakesTimedWaiter) {
    CondBlock cb;
    bool ready = false, woken = false;
    runWithin(30, [&] {
        std::thread waiter([&] {
            // ready is a plain bool; both the test in the loop and the store below happen under
            // this lock.
            cb.lock();
            while (!ready) woken = cb.wait(20000);
            cb.unlock();
        });
        // Gives the waiter time to fall asleep. If ready were set before its first test, the loop
        // body would not run and woken would stay false.
        std::this_thread::sleep_for(milliseconds(50));
        cb.lock();
        ready = true;
        cb.signal();
        cb.unlock();
        waiter.join();
    });
    EXPECT_TRUE(woken);
}

TEST(CondBlockTest, BroadcastWakesEveryWaiter) {
    CondBlock cb;
    bool go = false;
    int awake = 0;
    runWithin(30, [&] {
        std::vector<std::thread> waiters;
        for (int i = 0; i < 4; i++) {
            waiters.emplace_back([&] {
                cb.lock();
                while (!go) cb.wait();
                // wait has returned with the lock held, so the four increments of this plain int
                // cannot collide.
                awake++;
                cb.unlock();
            });
        }
        // Lets the waiters fall asleep so that the broadcast has several to wake. A late one finds
        // go already set and skips the wait, so the count is 4 either way.
        std::this_thread::sleep_for(milliseconds(50));
        cb.lock();
        go = true;
        cb.broadcast();
        cb.unlock();
        // Had only one waiter been woken, the others would still sit in their untimed wait and
        // this join would block.
        for (auto& t : waiters) t.join();
    });
    EXPECT_EQ(awake, 4);
}

// ---- DelayedEvent

struct CountingListener : DelayedEventListener {
    void onDelayedEventChange(DelayedEvent* e) override {
        // Counting as well as keeping the event tells one call from two calls with the same event.
        calls++;
        last = e;
    }
    int calls = 0;
    DelayedEvent* last = nullptr;
};

TEST(DelayedEventTest, IdsCountFromOnePerClassInAFreshProcess) {
    // The child is a fresh run of this binary, so no earlier test made an event.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports twice: the exit status gives the verdict, and the ids on stderr show what
    // was counted if it fails.
    EXPECT_EXIT(
        {
            DelayedEvent a(nullptr);
            DelayedEvent b(nullptr);
            DelayedEvent2 c;
            DelayedEvent2 d;
            bool ok = a._id == 1 && b._id == 2 && c._id == 1 && d._id == 2;
            // Same ids, separate registries: each class finds its own event.
            DelayedEvent* fa = DelayedEvent::lockById(1);
            if (fa) fa->release();
            DelayedEvent2* fc = DelayedEvent2::lockById(1);
            if (fc) fc->release();
            ok = ok && fa == &a && fc == &c;
            fprintf(stderr, "ids %lld %lld %lld %lld\n", a._id, b._id, c._id, d._id);
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), testing::HasSubstr("ids 1 2 1 2"));
}

TEST(DelayedEventTest, IdsAreNeverReused) {
    long long first;
    {
        DelayedEvent e(nullptr);
        first = e._id;
    }
    DelayedEvent again(nullptr);
    // The first event is already destroyed here, so its id would be free to use again. The exact
    // step of one holds as long as no other thread builds a DelayedEvent in between.
    EXPECT_EQ(again._id, first + 1);
    EXPECT_EQ(again.userWord, 0);
    EXPECT_EQ(again.origId, 0);
    EXPECT_EQ(again.partialResult, nullptr);
}

TEST(DelayedEventTest, LockByIdFindsLiveEventsAndDropsDestroyedOnes) {
    runWithin(30, [] {
        long long gone;
        {
            DelayedEvent e(nullptr);
            gone = e._id;
        }
        DelayedEvent older(nullptr);
        DelayedEvent newer(nullptr);
        // Asks for the older of two live events, so a lookup that just returned the newest one
        // would fail.
        DelayedEvent* found = DelayedEvent::lockById(older._id);
        ASSERT_EQ(found, &older);
        // A found event stays locked until release, so each successful lockById needs one before
        // the event is looked up again or destroyed.
        found->release();
        EXPECT_EQ(DelayedEvent::lockById(gone), nullptr);
        // Ids start at 1, so 0 belongs to no event.
        EXPECT_EQ(DelayedEvent::lockById(0), nullptr);
        // The lock is free after a miss: building an event takes it again.
        DelayedEvent after(nullptr);
        EXPECT_GT(after._id, newer._id);
    });
}

TEST(DelayedEventTest, ReleaseCallsListenerOnlyOnceSet) {
    CountingListener listener;
    DelayedEvent e(&listener);
    int payload = 7;
    runWithin(30, [&] {
        std::thread replier([&] {
            DelayedEvent* found = DelayedEvent::lockById(e._id);
            ASSERT_NE(found, nullptr);
            // Asking for more time is not a result, so the release that follows must leave the
            // listener uncalled.
            found->moreTime();
            found->release();  // not set: no call
            EXPECT_EQ(listener.calls, 0);
            found = DelayedEvent::lockById(e._id);
            ASSERT_NE(found, nullptr);
            found->setValue(&payload);
            found->release();
        });
        replier.join();
    });
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(listener.last, &e);
    // A period of 0 leaves no time to wait, so true here means that the result was already in
    // place.
    EXPECT_TRUE(e.waitResult(0));
    EXPECT_EQ(e._value, &payload);
    EXPECT_FALSE(e._error);
}

TEST(DelayedEventTest, ErrorWithTextKeepsACopyAndStaysAnError) {
    DelayedEvent e(nullptr);
    // A writable array, so that it can be changed after setError. An event that kept only the
    // pointer would show "Xrotocol Error" below.
    char text[] = "Protocol Error";
    e.setError(text, 14);
    text[0] = 'X';
    ASSERT_TRUE(e.waitResult(0));
    EXPECT_TRUE(e._error);
    EXPECT_EQ(e._errorCode, 14);
    ASSERT_NE(e._errorText, nullptr);
    EXPECT_STREQ(e._errorText, "Protocol Error");
    int v = 1;
    // Storing a value after an error keeps both: _value is updated while _error stays true.
    e.setValue(&v);
    EXPECT_TRUE(e._error);
    EXPECT_EQ(e._value, &v);
    // A later error without text replaces (and frees) the earlier copy.
    e.setError(13);
    EXPECT_EQ(e._errorText, nullptr);
    EXPECT_EQ(e._errorCode, 13);
}

TEST(DelayedEventTest, WaitOnSetEventReturnsAtOnce) {
    DelayedEvent e(nullptr);
    e.setError(13);
    auto start = Clock::now();
    EXPECT_TRUE(e.waitResult(60000));
    // The bound lies far below the 60000 asked for, so a wait that slept through its period would
    // fail even though it returns true.
    EXPECT_LT(msSince(start), 10000);
}

TEST(DelayedEventTest, SilentPeriodTimesOutAndLateReplyIsDropped) {
    DelayedEvent e(nullptr);
    auto start = Clock::now();
    EXPECT_FALSE(e.waitResult(200));
    EXPECT_GE(msSince(start), 190);
    // The requester has given up: the reply must not land in the event, where
    // nobody would read or free it.
    DelayedEvent* found = DelayedEvent::lockById(e._id);
    // The event still exists; it is hidden from lockById because its wait timed out, not because
    // it was destroyed.
    EXPECT_EQ(found, nullptr);
    // Reached only if the expectation above failed; it unlocks the event before e is destroyed at
    // the end of the test.
    if (found) found->release();
    EXPECT_FALSE(e._set);
}

TEST(DelayedEventTest, MoreTimeOnceGivesExactlyOneMorePeriod) {
    constexpr int kPeriod = 400;
    DelayedEvent e(nullptr);
    runWithin(30, [&] {
        std::thread replier([&] {
            std::this_thread::sleep_for(milliseconds(kPeriod / 4));
            DelayedEvent* found = DelayedEvent::lockById(e._id);
            // A failed ASSERT inside a thread's lambda leaves only that lambda, so the main thread
            // still gets to its join.
            ASSERT_NE(found, nullptr);
            found->moreTime();
            found->release();
        });
        auto start = Clock::now();
        EXPECT_FALSE(e.waitResult(kPeriod));
        // The extra period follows the first one instead of starting at the request. The request
        // comes at about 100 ms: counting from there would end the wait near 500 ms, while the
        // test asks for at least 780.
        EXPECT_GE(msSince(start), 2 * kPeriod - 20);
        replier.join();
    });
}

TEST(DelayedEventTest, ReplyInTheExtraPeriodIsDelivered) {
    // With 800 ms the request comes at about 200 and the reply 1000 later, at about 1200: after
    // the first period ends at 800 and before the second ends at 1600.
    constexpr int kPeriod = 800;
    DelayedEvent e(nullptr);
    int payload = 42;
    bool got = false;
    runWithin(30, [&] {
        std::thread replier([&] {
            std::this_thread::sleep_for(milliseconds(kPeriod / 4));
            DelayedEvent* found = DelayedEvent::lockById(e._id);
            ASSERT_NE(found, nullptr);
            found->moreTime();
            found->release();
            // Past the first period, well inside the second.
            std::this_thread::sleep_for(milliseconds(kPeriod * 5 / 4));
            found = DelayedEvent::lockById(e._id);
            ASSERT_NE(found, nullptr);
            found->setValue(&payload);
            found->release();
        });
        got = e.waitResult(kPeriod);
        replier.join();
    });
    EXPECT_TRUE(got);
    EXPECT_EQ(e._value, &payload);
}

TEST(DelayedEventTest, SpuriousWakeUpsKeepTheDeadline) {
    constexpr int kPeriod = 300;
    DelayedEvent e(nullptr);
    std::atomic<bool> stop{false};
    long long took = 0;
    runWithin(30, [&] {
        // Wakes the waiter every few milliseconds without a result or more time.
        std::thread noise([&] {
            // The noise ends by itself after 2400 ms. A waiter that restarted its period at each
            // wake-up would then return only at about 2700 ms, past the upper bound of 1800
            // checked below, instead of hanging.
            auto until = Clock::now() + milliseconds(kPeriod * 8);
            while (!stop && Clock::now() < until) {
                // Broadcasting under the event's own lock wakes the waiter without setting
                // anything, so it has to work out the time left and sleep again.
                e.lock();
                e.broadcast();
                e.unlock();
                std::this_thread::sleep_for(milliseconds(5));
            }
        });
        auto start = Clock::now();
        EXPECT_FALSE(e.waitResult(kPeriod));
        took = msSince(start);
        stop = true;
        noise.join();
    });
    EXPECT_GE(took, kPeriod - 10);
    EXPECT_LT(took, kPeriod * 6);
}

TEST(DelayedEventTest, WaitingAgainAfterTimeOutTakesRepliesAgain) {
    DelayedEvent e(nullptr);
    // This first wait gives up, which makes lockById refuse the event until someone waits on it
    // again.
    EXPECT_FALSE(e.waitResult(10));
    int payload = 3;
    runWithin(30, [&] {
        std::thread replier([&] {
            DelayedEvent* found = nullptr;
            // The lookup keeps returning null until the main thread has entered its second
            // waitResult, so the replier has to poll.
            while (!(found = DelayedEvent::lockById(e._id))) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            found->setValue(&payload);
            found->release();
        });
        EXPECT_TRUE(e.waitResult(20000));
        replier.join();
    });
    EXPECT_EQ(e._value, &payload);
}

TEST(DelayedEventTest, UntimedWaitReturnsOnceSetFromAnotherThread) {
    DelayedEvent2 e;
    int payload = 5;
    runWithin(30, [&] {
        std::thread setter([&] {
            std::this_thread::sleep_for(milliseconds(30));
            // Called straight on the event, with no lockById or release around it, so setValue
            // alone has to wake the waiter.
            e.setValue(&payload);
        });
        e.waitResult();
        setter.join();
    });
    EXPECT_TRUE(e._set);
    EXPECT_EQ(e._value, &payload);
}

// The race of the test below, made certain: the replier has found the event
// before the period ends and stores its reply only after it. The waiter's
// time-out must then wait for the replier and take the reply, not report a
// failure and leave the value stored where nobody reads or frees it.
TEST(DelayedEventTest, ReplyStoredAfterTheTimeOutByAReplierThatFoundTheEventIsDelivered) {
    constexpr int kPeriod = 100;
    DelayedEvent e(nullptr);
    int payload = 7;
    bool got = false;
    long long waited = 0;
    runWithin(30, [&] {
        std::atomic<bool> found{false};
        std::atomic<bool> waiting{false};
        Clock::time_point waitStart;
        std::thread replier([&] {
            // The replier keeps the event locked from here to its release, through the whole
            // sleep; this is what the waiter's time-out runs into.
            DelayedEvent* ev = DelayedEvent::lockById(e._id);
            ASSERT_NE(ev, nullptr);
            found = true;
            while (!waiting) std::this_thread::sleep_for(milliseconds(1));
            // Well past the waiter's period before storing.
            std::this_thread::sleep_for(milliseconds(kPeriod * 3));
            ev->setValue(&payload);
            ev->release();
        });
        while (!found) std::this_thread::sleep_for(milliseconds(1));
        // The clock is read before waiting is set. The replier's sleep of 300 ms thus begins after
        // waitStart, and waited cannot fall below it except by rounding.
        waitStart = Clock::now();
        waiting = true;
        got = e.waitResult(kPeriod);
        waited = msSince(waitStart);
        replier.join();
    });
    EXPECT_GE(waited, kPeriod * 3 - 10) << "returned before the replier was through";
    EXPECT_TRUE(got);
    EXPECT_EQ(e._value, &payload);
    // Delivered, so no replier can find the event as given up either.
    DelayedEvent* again = DelayedEvent::lockById(e._id);
    // An event that got its reply can still be found, unlike one whose wait timed out.
    EXPECT_NE(again, nullptr);
    if (again) again->release();
}

// A reply racing the waiter's time-out is either handed to the waiter (true)
// or refused to the replier (lockById null); never stored and then abandoned.
TEST(DelayedEventStressTest, ReplyRacingTimeOutIsNeitherLostNorLeaked) {
    constexpr int kRounds = 400;
    int delivered = 0, refused = 0;
    runWithin(120, [&] {
        for (int r = 0; r < kRounds; r++) {
            auto* e = new DelayedEvent(nullptr);
            // The replier gets the id and not the pointer, so its only way to the event is the
            // lookup, which may refuse it.
            long long id = e->_id;
            std::atomic<int> stored{0};
            // Periods of 1, 2 and 3 ms in turn. With the replier's delay of 0.5 to just under 3.5
            // ms, replies fall on both sides of the end: round 0 waits 1 ms for a reply after 0.5
            // ms, round 20 waits 3 ms for one after 3.24 ms.
            const int period = 1 + r % 3;
            std::thread replier([id, r, &stored] {
                // Land around the end of the waiter's period.
                std::this_thread::sleep_for(std::chrono::microseconds(500 + (r * 137) % 3000));
                int* value = new int(r);
                DelayedEvent* found = DelayedEvent::lockById(id);
                if (!found) {
                    delete value;  // requester gave up: the replier keeps it
                    return;
                }
                // From here the value belongs to the requester, which deletes it below after a
                // successful wait.
                found->setValue(value);
                found->release();
                stored = 1;
            });
            bool got = e->waitResult(period);
            // stored is set only after release, so the waiter can return before it changes.
            // Joining first makes the checks below read its final value, and keeps the event alive
            // until the replier is through with it.
            replier.join();
            if (got) {
                ASSERT_EQ(stored, 1) << r;
                ASSERT_NE(e->_value, nullptr);
                EXPECT_EQ(*static_cast<int*>(e->_value), r);
                delete static_cast<int*>(e->_value);
                delivered++;
            } else {
                ASSERT_EQ(stored, 0) << "stored into an abandoned event, round " << r;
                refused++;
            }
            delete e;
        }
    });
    // How the rounds split depends on timing, so only the sum is fixed. A failed ASSERT leaves the
    // enclosing lambda early and makes the sum fall short of 400.
    EXPECT_EQ(delivered + refused, kRounds);
}

TEST(DelayedEventStressTest, ManyRequestsMatchedById) {
    constexpr int kWaiters = 8, kRounds = 200;
    std::atomic<int> wrong{0}, timeouts{0};
    runWithin(120, [&] {
        std::vector<std::thread> waiters;
        for (int w = 0; w < kWaiters; w++) {
            waiters.emplace_back([&, w] {
                for (int r = 0; r < kRounds; r++) {
                    DelayedEvent e(nullptr);
                    // Unique for each request, since r stays below 100000: waiter 3 in round 17
                    // gets 300017 and expects 300018 back.
                    e.userWord = w * 100000 + r;
                    long long id = e._id;
                    std::thread replier([id] {
                        DelayedEvent* found = DelayedEvent::lockById(id);
                        // No separate count is needed here: without a reply the requester's wait
                        // runs out and is counted in timeouts.
                        if (!found) return;
                        // The number travels in the pointer itself, so there is nothing to
                        // allocate or free.
                        found->setValue(reinterpret_cast<void*>(found->userWord + 1));
                        found->release();
                    });
                    if (!e.waitResult(20000)) {
                        timeouts++;
                    } else if (reinterpret_cast<long long>(e._value) != e.userWord + 1) {
                        wrong++;
                    }
                    // e is destroyed at the end of the round, so the replier must be finished by
                    // then.
                    replier.join();
                }
            });
        }
        for (auto& t : waiters) t.join();
    });
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(timeouts, 0);
}

// ---- misuse and shutdown

std::string readFile(const std::string& path) {
    std::string text;
    // A file that cannot be opened gives empty text, the same as a log without reports.
    if (FILE* f = fopen(path.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
        fclose(f);
    }
    return text;
}

struct Misuse {
    // Becomes part of the log file's name, so it must differ between cases and suit a file name.
    const char* name;
    // The text of the failed check, as it must stand in the log.
    const char* condition;
    void (*run)();
};

void exitFromOtherThread() {
    // Static, so the lambda can use it without a capture and no destructor runs on the held block
    // when the function returns.
    static CriticalBlock cb;
    cb.enter();
    std::thread([] { cb.exit(); }).join();
}

void enterTwice() {
    static CriticalBlock cb;
    cb.enter();
    // The same thread enters again without leaving. The block does not nest, so this must be
    // reported instead of waiting for itself.
    cb.enter();
}

void destroyHeldBlock() {
    auto* cb = new CriticalBlock;
    cb->enter();
    delete cb;
}

void enterDestroyedBlock() {
    // Static storage outlives the destructor call, so the late enter reads what the destructor
    // left in the block and not freed memory.
    alignas(CriticalBlock) static unsigned char storage[sizeof(CriticalBlock)];
    CriticalBlock* cb = new (storage) CriticalBlock;
    cb->~CriticalBlock();
    cb->enter();
}

void destroyCondBlockWithAWaiterInside() {
    auto* cb = new CondBlock;
    static std::atomic<bool> inside{false};
    // Detached because nobody signals this waiter; a join would not return.
    std::thread([cb] {
        cb->lock();
        inside = true;
        // wait gives up the mutex taken above while it sleeps, but the block still counts as
        // locked, which is the condition the delete must report.
        cb->wait();
    }).detach();
    while (!inside) std::this_thread::sleep_for(milliseconds(1));
    delete cb;  // gets the mutex once the waiter sleeps in wait()
}

TEST(SemMisuseTest, EachMisuseIsReportedWithItsCondition) {
    const Misuse cases[] = {
        {"exit_other", "pthread_equal(_owner, pthread_self())", exitFromOtherThread},
        {"enter_twice", "_owner == (pthread_t) NULL", enterTwice},
        {"destroy_held", "_lockCount == 0", destroyHeldBlock},
        {"enter_destroyed", "!_destroyed", enterDestroyedBlock},
        {"cond_inside", "!_locked", destroyCondBlockWithAWaiterInside},
    };
    for (const Misuse& c : cases) {
        std::string path = testing::TempDir() + "sem_misuse_" + c.name + ".log";
        // A log left by an earlier run could otherwise satisfy the search below.
        remove(path.c_str());
        // A reported check ends the child with status 55. If the misuse goes unnoticed, the child
        // reaches _Exit(0) or hangs, and the case fails.
        EXPECT_EXIT(
            {
                setLog(path.c_str());
                _vantrel_assert_enabled = true;
                c.run();
                std::_Exit(0);
            },
            testing::ExitedWithCode(55), testing::_)
            << c.name;
        // For destroy_held this gives "|||== assertion failure: _lockCount == 0, at sem:".
        std::string expect = std::string("|||== assertion failure: ") + c.condition + ", at sem:";
        EXPECT_NE(readFile(path).find(expect), std::string::npos) << c.name << "\n"
                                                                  << readFile(path);
        remove(path.c_str());
    }
}

// With checks reporting only (the default), an exit by a thread that does not
// hold the block is refused: the holder still owns it and its own exit is
// clean, so the log has the one report and a later thread gets in.
TEST(SemMisuseTest, AnExitByANonOwnerLeavesTheBlockHeld) {
    std::string path = testing::TempDir() + "sem_misuse_exit_other_reported.log";
    remove(path.c_str());
    EXPECT_EXIT(
        {
            setLog(path.c_str());
            _vantrel_assert_enabled = false;
            static CriticalBlock cb;
            cb.enter();
            std::thread([] { cb.exit(); }).join();
            cb.exit();
            std::thread([] {
                // Gets in only if the owner's exit really freed the block; otherwise this thread,
                // and the join on it, would wait for good.
                cb.enter();
                cb.exit();
            }).join();
            std::_Exit(0);
        },
        testing::ExitedWithCode(0), testing::_);
    std::string log = readFile(path);
    const std::string report = "|||== assertion failure: ";
    size_t first = log.find(report);
    ASSERT_NE(first, std::string::npos) << log;
    // The search starts at the first report, so the condition is matched there or later, not in
    // text before it.
    EXPECT_NE(log.find("pthread_equal(_owner, pthread_self()), at sem:", first), std::string::npos)
        << log;
    // Starting one character further on skips the first report; any other match would be a second
    // one, such as a complaint about the owner's own exit.
    EXPECT_EQ(log.find(report, first + 1), std::string::npos) << log;
    remove(path.c_str());
}

// Threads of the host (the JVM's among them) may still make events and guids
// while exit() runs the static destructors: the registry locks and the guid
// lock must outlive them, or those threads trip over a destroyed block.
TEST(SemMisuseTest, GlobalLocksStayUsableWhileTheProcessExits) {
    std::string path = testing::TempDir() + "sem_exit_locks.log";
    remove(path.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setLog(path.c_str());
            _vantrel_assert_enabled = true;
            static std::atomic<int> rounds[3];
            std::thread([] {
                // The three loops have no end, so the threads are still taking their locks while
                // exit() runs the static destructors. The child leaves through exit() and not
                // _Exit(), which would skip those destructors.
                for (;;) {
                    guid_mac_lock();
                    guid_mac_unlock();
                    rounds[0]++;
                }
            }).detach();
            std::thread([] {
                for (;;) {
                    // Each turn builds and destroys an event, so both entering and leaving the
                    // registry go on during the exit.
                    DelayedEvent e(nullptr);
                    rounds[1]++;
                }
            }).detach();
            std::thread([] {
                for (;;) {
                    DelayedEvent2 e;
                    rounds[2]++;
                }
            }).detach();
            while (rounds[0] < 1000 || rounds[1] < 1000 || rounds[2] < 1000) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            exit(0);
        },
        testing::ExitedWithCode(0), testing::_);
    EXPECT_EQ(readFile(path).find("assertion failure"), std::string::npos) << readFile(path);
    remove(path.c_str());
}

// The same for the child-table, statistics and reactor-slot locks: the signal
// thread may be reaping children, and any thread taking a counter or a slot,
// while the main thread exits. Here one thread holds the child-table lock for
// good, as a reaper stopped inside removePerfPid would.
TEST(SemMisuseTest, PerfLocksStayUsableWhileTheProcessExits) {
    std::string path = testing::TempDir() + "sem_exit_perf_locks.log";
    remove(path.c_str());
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            setLog(path.c_str());
            _vantrel_assert_enabled = true;
            static PerfBlock block;
            block.ownerPid = static_cast<int32_t>(getpid());
            perfData = &block;
            zeroPerfPids();
            static std::atomic<int> rounds[2];
            static std::atomic<bool> held{false};
            std::thread([] {
                // held is set only once the lock is taken, and the main thread waits for it, so
                // the lock is certain to be held when exit() starts.
                lockPerfPid();
                held = true;
                // pause returns after a handled signal; the loop puts the thread back to sleep, so
                // the lock is not given up.
                for (;;) pause();
            }).detach();
            while (!held) std::this_thread::sleep_for(milliseconds(1));
            std::thread([] {
                for (;;) {
                    addStat("exit.counter");
                    rounds[0]++;
                }
            }).detach();
            std::thread([] {
                for (;;) {
                    // Goes through this thread's own context, next to the named counter that the
                    // thread above keeps raising.
                    ThreadContext::get()->addPerf("exit.slot");
                    rounds[1]++;
                }
            }).detach();
            while (rounds[0] < 1000 || rounds[1] < 1000) {
                std::this_thread::sleep_for(milliseconds(1));
            }
            exit(0);
        },
        testing::ExitedWithCode(0), testing::_);
    EXPECT_EQ(readFile(path).find("assertion failure"), std::string::npos) << readFile(path);
    remove(path.c_str());
}

TEST(SemMisuseTest, DestroyingDuringShutdownTouchesNothing) {
    // Without the shutdown flag both deletes would hang on their own held mutex.
    runWithin(30, [] {
        auto* cb = new CondBlock;
        auto* e = new DelayedEvent(nullptr);
        // Both objects are locked by the very thread that deletes them, so a destructor that took
        // the mutex would block on it.
        cb->lock();
        e->lock();
        // Must be set before the deletes, since it is what makes the destructors leave the held
        // mutexes alone.
        _shutdown = true;
        delete cb;
        delete e;
        // Cleared again because the flag is global to the process and later tests need destructors
        // that do their normal work.
        _shutdown = false;
    });
}

}  // namespace
