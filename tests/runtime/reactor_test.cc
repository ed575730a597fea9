#include "runtime/event.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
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

#include "runtime/log.h"
#include "runtime/perf.h"
#include "tests/support/tmpdir.h"

namespace {

using std::chrono::milliseconds;
using testing_support::Clock;
using testing_support::msSince;
using testing_support::runWithin;

class FnHandler final : public EventHandler {
  public:
    FnHandler() = default;
    explicit FnHandler(std::function<void(Event*)> fn) : fn_(std::move(fn)) {}
    void set(std::function<void(Event*)> fn) { fn_ = std::move(fn); }
    void handleEvent(Event* e) override {
        if (fn_) fn_(e);
    }

  private:
    std::function<void(Event*)> fn_;
};

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
    void poke() const { ASSERT_EQ(write(fd[1], "b", 1), 1); }
};

bool drainOne(int fd) {
    char c;
    return read(fd, &c, 1) == 1;
}

struct timeval fromMicros(long long us) {
    struct timeval tv;
    tv.tv_sec = static_cast<time_t>(us / 1000000);
    tv.tv_usec = static_cast<suseconds_t>(us % 1000000);
    return tv;
}

long long micros(const struct timeval& tv) {
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Timer expiries are on the monotonic clock.
struct timeval monotonicIn(int ms) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return fromMicros(static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000 +
                      ms * 1000LL);
}

std::vector<FdEvent*> fdList(ThreadContext* tc) {
    std::vector<FdEvent*> list;
    for (FdEvent* e = tc->_fdHead; e; e = e->_next) list.push_back(e);
    return list;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReactorTest, RunZeroDoesNotBlock) {
    runWithin(60, [] {
        SocketPair idle;
        FnHandler never([](Event*) { ADD_FAILURE() << "fired"; });
        FdEvent quiet(&never, idle.fd[0], 1);
        TimerEvent later(&never);
        later.set(10000);
        auto start = Clock::now();
        Reactor::run(0);
        EXPECT_LT(msSince(start), 2000);
    });
}

TEST(ReactorTest, NudgePipeIsNotInheritedAcrossExec) {
    runWithin(60, [] {
        ThreadContext* tc = ThreadContext::get();
        for (int fd : tc->_pipeFd) EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << fd;
    });
}

TEST(ReactorTest, RunLastsItsTimeAndFiresATimerOnceOnTheWay) {
    runWithin(60, [] {
        int fired = 0;
        long long firedAt = -1;
        auto start = Clock::now();
        FnHandler h([&](Event*) {
            ++fired;
            firedAt = msSince(start);
        });
        TimerEvent t(&h);
        t.set(30);
        Reactor::run(100);
        long long elapsed = msSince(start);
        EXPECT_EQ(fired, 1);
        EXPECT_GE(firedAt, 30);
        EXPECT_GE(elapsed, 100);
        EXPECT_LT(elapsed, 5000);
        EXPECT_FALSE(t._scheduled);
    });
}

TEST(ReactorTest, TimersFireInExpiryOrderEqualExpiriesInSetOrder) {
    runWithin(60, [] {
        // Set through set(): steps of 100 ms keep the order clear of a slow
        // machine; the two zeros and the two hundreds keep their set order.
        const int delays[] = {200, 0, 100, 0, 200, 100};
        const std::vector<int> expected = {1, 3, 2, 5, 0, 4};
        std::vector<int> order;
        std::vector<std::unique_ptr<FnHandler>> handlers;
        std::vector<std::unique_ptr<TimerEvent>> timers;
        for (int i = 0; i < 6; ++i) {
            handlers.push_back(
                std::make_unique<FnHandler>([&order, i](Event*) { order.push_back(i); }));
            timers.push_back(std::make_unique<TimerEvent>(handlers.back().get()));
        }
        for (int i = 0; i < 6; ++i) timers[i]->set(delays[i]);
        auto start = Clock::now();
        while (order.size() < 6 && msSince(start) < 10000) Reactor::run(50);
        EXPECT_EQ(order, expected);

        // Exactly equal expiries, inserted straight into the list in a mixed
        // order: each lands after every timer that is not later.
        ThreadContext* tc = ThreadContext::get();
        long long base = micros(monotonicIn(0));
        const int offsetsMs[] = {0, 0, 5, 0, -1, 5};
        const std::vector<int> expected2 = {4, 0, 1, 3, 2, 5};
        order.clear();
        tc->_timerLock.enter();
        for (int i = 0; i < 6; ++i) {
            timers[i]->_expiry = fromMicros(base + offsetsMs[i] * 1000LL);
            tc->_schedule(timers[i].get());
        }
        tc->_timerLock.exit();
        struct timeval later = monotonicIn(1000);
        tc->fireExpiredTimers(&later);
        EXPECT_EQ(order, expected2);
        EXPECT_EQ(tc->_timers, nullptr);
    });
}

// Timers live in one queue per delay; equal expiries reached through
// different delays, expiries earlier than their queue's tail and timers taken
// out and scheduled again must still fire by expiry, then scheduling order.
TEST(ReactorTest, PerDelayQueuesFireByExpiryThenSchedulingOrder) {
    runWithin(60, [] {
        ThreadContext* tc = ThreadContext::get();
        constexpr int kTimers = 600;
        std::vector<int> order;
        std::vector<std::unique_ptr<FnHandler>> handlers;
        std::vector<std::unique_ptr<TimerEvent>> timers;
        for (int i = 0; i < kTimers; ++i) {
            handlers.push_back(
                std::make_unique<FnHandler>([&order, i](Event*) { order.push_back(i); }));
            timers.push_back(std::make_unique<TimerEvent>(handlers.back().get()));
        }
        // The reference: each scheduling gets the next number; the last one
        // of a timer counts.
        struct Scheduled {
            long long expiry;
            long long seq;
            int id;
        };
        std::vector<Scheduled> reference(kTimers, {0, -1, 0});
        long long seq = 0;
        long long base = micros(monotonicIn(0));
        unsigned rng = 12345;
        auto next = [&rng](unsigned n) {
            rng = rng * 1103515245u + 12345u;
            return (rng >> 16) % n;
        };
        tc->_timerLock.enter();
        for (int round = 0; round < 3 * kTimers; ++round) {
            int i = static_cast<int>(next(kTimers));
            TimerEvent* t = timers[i].get();
            if (t->_scheduled && next(4) == 0) {
                tc->_timerLock.exit();
                tc->unschedule(t);  // out, and perhaps back in later
                tc->_timerLock.enter();
                reference[i].seq = -1;
                continue;
            }
            if (t->_scheduled) {
                tc->_timerLock.exit();
                tc->unschedule(t);
                tc->_timerLock.enter();
            }
            // Seven delays, expiries on a coarse grid: many ties across
            // queues, and expiries both after and before their queue's tail.
            t->_delay = static_cast<int>(next(7)) * 10;
            t->_expiry = fromMicros(base + static_cast<long long>(next(12)) * 1000);
            tc->_schedule(t);
            reference[i] = {micros(t->_expiry), seq++, i};
        }
        tc->_timerLock.exit();
        std::vector<int> expected;
        std::vector<Scheduled> live;
        for (const Scheduled& r : reference)
            if (r.seq >= 0) live.push_back(r);
        std::sort(live.begin(), live.end(), [](const Scheduled& a, const Scheduled& b) {
            return a.expiry != b.expiry ? a.expiry < b.expiry : a.seq < b.seq;
        });
        for (const Scheduled& r : live) expected.push_back(r.id);
        ASSERT_GT(expected.size(), 100u);

        // Fired half-way first: only what is due goes, in order.
        struct timeval mid = fromMicros(base + 5500);
        tc->fireExpiredTimers(&mid);
        size_t due = 0;
        while (due < live.size() && live[due].expiry <= base + 5500) ++due;
        EXPECT_EQ(order, std::vector<int>(expected.begin(), expected.begin() + due));
        struct timeval later = monotonicIn(1000);
        tc->fireExpiredTimers(&later);
        EXPECT_EQ(order, expected);
        EXPECT_EQ(tc->_timers, nullptr);
        for (auto& t : timers) EXPECT_FALSE(t->_scheduled);
    });
}

// What must let go of every timer of a context (the child of an accepting
// fork does) finds all of them, whatever queue each is in.
TEST(ReactorTest, ScheduledTimersListsEveryQueue) {
    runWithin(60, [] {
        ThreadContext* tc = ThreadContext::get();
        FnHandler h;
        std::vector<std::unique_ptr<TimerEvent>> timers;
        for (int delay : {50000, 70000, 50000, 90000, 70000}) {
            timers.push_back(std::make_unique<TimerEvent>(&h));
            timers.back()->set(delay);
        }
        TimerEvent unarmed(&h);
        std::vector<TimerEvent*> found;
        tc->_timerLock.enter();
        tc->scheduledTimers(found);
        tc->_timerLock.exit();
        std::sort(found.begin(), found.end());
        std::vector<TimerEvent*> expected;
        for (auto& t : timers) expected.push_back(t.get());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(found, expected);
    });
}

// Timers set through set() with different delays whose expiries meet: each
// delay's timers keep their set order, and across delays the earlier expiry
// goes first.
TEST(ReactorTest, TimersOfDifferentDelaysInterleaveByExpiry) {
    runWithin(60, [] {
        // Set 0, 1, 2 at 300 ms; 150 ms later 3, 4 at 150 ms and 5 at 0 ms:
        // 5 fires first, then the two queues meet at about 300 ms.
        std::vector<int> order;
        std::vector<std::unique_ptr<FnHandler>> handlers;
        std::vector<std::unique_ptr<TimerEvent>> timers;
        for (int i = 0; i < 6; ++i) {
            handlers.push_back(
                std::make_unique<FnHandler>([&order, i](Event*) { order.push_back(i); }));
            timers.push_back(std::make_unique<TimerEvent>(handlers.back().get()));
        }
        for (int i = 0; i < 3; ++i) timers[i]->set(300);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        timers[3]->set(150);
        timers[4]->set(150);
        timers[5]->set(0);
        auto start = Clock::now();
        while (order.size() < 6 && msSince(start) < 10000) Reactor::run(50);
        // Which of the two groups is earlier depends on how long the sleep
        // took; within each group the set order holds, and 5 is first.
        ASSERT_EQ(order.size(), 6u);
        EXPECT_EQ(order[0], 5);
        std::vector<int> firstGroup, secondGroup;
        for (int id : order) {
            if (id < 3) firstGroup.push_back(id);
            if (id == 3 || id == 4) secondGroup.push_back(id);
        }
        EXPECT_EQ(firstGroup, (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(secondGroup, (std::vector<int>{3, 4}));
        ThreadContext* tc = ThreadContext::get();
        tc->_timerLock.enter();
        EXPECT_EQ(tc->_timers, nullptr);
        tc->_timerLock.exit();
    });
}

// A delay's queue that empties is retired and its slot reused for another
// delay; arming the first delay again must get a live queue (not the retired
// one a cache of the last queue might still name), and every timer fires.
TEST(ReactorTest, DelayArmedAgainAfterItsQueueEmptiedStillFires) {
    runWithin(60, [] {
        ThreadContext* tc = ThreadContext::get();
        std::vector<int> order;
        FnHandler h0([&](Event*) { order.push_back(0); });
        FnHandler h1([&](Event*) { order.push_back(1); });
        FnHandler h2([&](Event*) { order.push_back(2); });
        TimerEvent a(&h0), b(&h1), c(&h2);
        a.set(40000);
        tc->unschedule(&a);  // the 40 s queue empties
        a.set(40000);        // the same delay at once
        b.set(40000);
        c.set(70000);  // another delay, which a retired queue would serve
        tc->unschedule(&a);
        tc->unschedule(&b);  // empties again
        c.set(40000);
        b.set(70000);  // may take the queue just retired
        a.set(40000);
        tc->unschedule(&b);
        b.set(40000);
        std::vector<TimerEvent*> found;
        tc->_timerLock.enter();
        tc->scheduledTimers(found);
        tc->_timerLock.exit();
        EXPECT_EQ(found.size(), 3u);
        struct timeval later = monotonicIn(41000);
        tc->fireExpiredTimers(&later);
        EXPECT_EQ(order, (std::vector<int>{2, 0, 1}));
        tc->_timerLock.enter();
        EXPECT_EQ(tc->_timers, nullptr);
        tc->_timerLock.exit();
    });
}

TEST(ReactorTest, SetZeroFromOwnHandlerFiresAgainInSameCall) {
    runWithin(60, [] {
        int fired = 0;
        TimerEvent* self = nullptr;
        FnHandler h([&](Event*) {
            if (++fired < 3) self->set(0);
        });
        TimerEvent t(&h);
        self = &t;
        t.set(0);
        // `now` a second ahead: the re-armed timer is already due when its
        // handler returns.
        struct timeval now = monotonicIn(1000);
        ThreadContext::get()->fireExpiredTimers(&now);
        EXPECT_EQ(fired, 3);
        EXPECT_FALSE(t._scheduled);
        EXPECT_FALSE(t._rearm);
    });
}

TEST(ReactorTest, DisabledTimerIsDroppedAndStaysUnarmed) {
    runWithin(60, [] {
        int fired = 0;
        FnHandler h([&](Event*) { ++fired; });
        TimerEvent t(&h);
        t.set(10);
        t.enabled(false);
        Reactor::run(100);
        EXPECT_EQ(fired, 0);
        EXPECT_FALSE(t._scheduled);
        t.enabled(true);
        Reactor::run(100);
        EXPECT_EQ(fired, 0);
        t.set(10);
        Reactor::run(100);
        EXPECT_EQ(fired, 1);
    });
}

TEST(ReactorTest, TimerSetFromAnotherThreadWakesLoop) {
    runWithin(60, [] {
        std::atomic<long long> firedAfterSet{-1};
        Clock::time_point setAt;
        FnHandler h([&](Event*) { firedAfterSet = msSince(setAt); });
        TimerEvent t(&h);
        std::thread other([&] {
            // Long enough for the owner to be asleep in its 5 s wait.
            std::this_thread::sleep_for(milliseconds(300));
            setAt = Clock::now();
            t.set(10);
        });
        Reactor::run(5000);
        other.join();
        ASSERT_GE(firedAfterSet.load(), 10);
        EXPECT_LT(firedAfterSet.load(), 2500);
    });
}

TEST(ReactorTest, CountsCallHandlerUntilReadCatchesUpWithWrite) {
    struct Case {
        uint32_t start;
        int advances;
        int readsPerCall;
        int expectedCalls;
    } cases[] = {
        {0, 3, 1, 3},           {0, 3, 3, 1},
        {0, 0, 1, 0},           {0xFFFFFFFEu, 3, 1, 3},  // the write count wraps first
        {0xFFFFFFFFu, 2, 1, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "start " << c.start << " advances " << c.advances);
        runWithin(60, [&] {
            int calls = 0;
            CountEvent* self = nullptr;
            FnHandler h([&](Event*) {
                ++calls;
                for (int i = 0; i < c.readsPerCall; ++i) self->advanceReadCount();
            });
            CountEvent e(&h);
            self = &e;
            e._writeCount = e._readCount = c.start;
            for (int i = 0; i < c.advances; ++i) e.advanceWriteCount();
            Reactor::run(0);
            EXPECT_EQ(calls, c.expectedCalls);
            EXPECT_EQ(e._readCount, e._writeCount);
        });
    }
}

TEST(ReactorTest, DisabledCountEventIsNotFired) {
    runWithin(60, [] {
        int calls = 0;
        CountEvent* self = nullptr;
        FnHandler h([&](Event*) {
            ++calls;
            self->advanceReadCount();
        });
        CountEvent e(&h);
        self = &e;
        e.enabled(false);
        e.advanceWriteCount();
        Reactor::run(0);
        EXPECT_EQ(calls, 0);
        e.enabled(true);
        Reactor::run(0);
        EXPECT_EQ(calls, 1);
    });
}

TEST(ReactorTest, CountHandlerDestroyingTheNextCountEventSkipsIt) {
    runWithin(60, [] {
        std::string order;
        CountEvent *a = nullptr, *b = nullptr, *c = nullptr;
        FnHandler hb([&](Event*) { order += 'B'; });
        FnHandler hc([&](Event*) {
            order += 'C';
            c->advanceReadCount();
        });
        FnHandler ha([&](Event*) {
            order += 'A';
            a->advanceReadCount();
            delete b;
            b = nullptr;
        });
        // Linked at the head: the list is A, B, C.
        c = new CountEvent(&hc);
        b = new CountEvent(&hb);
        a = new CountEvent(&ha);
        for (CountEvent* e : {a, b, c}) e->advanceWriteCount();
        Reactor::run(0);
        EXPECT_EQ(order, "AC");
        EXPECT_EQ(ThreadContext::get()->_counts, a);
        EXPECT_EQ(a->_next, c);
        delete a;
        delete c;
    });
}

TEST(ReactorTest, CountAdvancedFromAnotherThreadWakesLoop) {
    runWithin(60, [] {
        std::atomic<long long> firedAfterAdvance{-1};
        Clock::time_point advancedAt;
        CountEvent* self = nullptr;
        FnHandler h([&](Event*) {
            firedAfterAdvance = msSince(advancedAt);
            self->advanceReadCount();
        });
        CountEvent e(&h);
        self = &e;
        std::thread other([&] {
            std::this_thread::sleep_for(milliseconds(300));
            advancedAt = Clock::now();
            e.advanceWriteCount();
        });
        Reactor::run(5000);
        other.join();
        ASSERT_GE(firedAfterAdvance.load(), 0);
        EXPECT_LT(firedAfterAdvance.load(), 2500);
        EXPECT_EQ(e._readCount, 1u);
    });
}

// A handler may run a loop of its own; once it returns, the outer loop must
// still be woken by another thread's count, not sleep to its deadline.
TEST(ReactorTest, CountAdvancedAfterANestedRunStillWakesTheOuterLoop) {
    runWithin(60, [] {
        std::atomic<bool> nestedDone{false};
        FnHandler nestHandler([&](Event*) {
            Reactor::run(10);
            nestedDone = true;
        });
        TimerEvent nest(&nestHandler);
        nest.set(0);
        std::atomic<long long> firedAfterAdvance{-1};
        Clock::time_point advancedAt;
        CountEvent* self = nullptr;
        FnHandler h([&](Event*) {
            firedAfterAdvance = msSince(advancedAt);
            self->advanceReadCount();
        });
        CountEvent e(&h);
        self = &e;
        std::thread other([&] {
            while (!nestedDone) std::this_thread::sleep_for(milliseconds(1));
            std::this_thread::sleep_for(milliseconds(200));
            advancedAt = Clock::now();
            e.advanceWriteCount();
        });
        Reactor::run(5000);
        other.join();
        ASSERT_GE(firedAfterAdvance.load(), 0);
        EXPECT_LT(firedAfterAdvance.load(), 2500);
    });
}

// The same from a count handler, a descriptor handler, and a loop nested two
// deep (a timer handler's loop fires a count whose handler runs one more):
// every inner run() that returns leaves the outer loop nudgeable.
TEST(ReactorTest, NestedRunsFromEveryHandlerKindLeaveTheOuterLoopNudgeable) {
    enum Kind { kCount, kFd, kTwoDeep };
    for (Kind kind : {kCount, kFd, kTwoDeep}) {
        SCOPED_TRACE(kind);
        runWithin(60, [kind] {
            std::atomic<bool> nestedDone{false};
            SocketPair pair;
            CountEvent* nestCount = nullptr;
            FnHandler inner([&](Event*) {
                nestCount->advanceReadCount();
                Reactor::run(10);
            });
            FnHandler nester([&](Event*) {
                if (kind == kFd) {
                    ASSERT_TRUE(drainOne(pair.fd[0]));
                }
                if (kind == kCount) nestCount->advanceReadCount();
                if (kind == kTwoDeep) nestCount->advanceWriteCount();
                Reactor::run(kind == kTwoDeep ? 50 : 10);
                nestedDone = true;
            });
            std::unique_ptr<CountEvent> count;
            std::unique_ptr<FdEvent> fd;
            std::unique_ptr<TimerEvent> timer;
            if (kind == kCount) {
                count = std::make_unique<CountEvent>(&nester);
                count->advanceWriteCount();
            } else if (kind == kFd) {
                fd = std::make_unique<FdEvent>(&nester, pair.fd[0], 1);
                pair.poke();
            } else {
                count = std::make_unique<CountEvent>(&inner);
                timer = std::make_unique<TimerEvent>(&nester);
                timer->set(0);
            }
            nestCount = count.get();

            std::atomic<long long> firedAfterAdvance{-1};
            Clock::time_point advancedAt;
            CountEvent* self = nullptr;
            FnHandler h([&](Event*) {
                firedAfterAdvance = msSince(advancedAt);
                self->advanceReadCount();
            });
            CountEvent e(&h);
            self = &e;
            std::thread other([&] {
                while (!nestedDone) std::this_thread::sleep_for(milliseconds(1));
                std::this_thread::sleep_for(milliseconds(200));
                advancedAt = Clock::now();
                e.advanceWriteCount();
            });
            Reactor::run(2500);
            other.join();
            ASSERT_GE(firedAfterAdvance.load(), 0);
            EXPECT_LT(firedAfterAdvance.load(), 1200);
        });
    }
}

// Once the loop has returned, another thread's count writes no nudge byte,
// after a plain loop and after one that ran a nested loop: the next run()
// looks at the counts first anyway.
TEST(ReactorTest, NoNudgeIsWrittenWhileTheOwnerIsOutsideTheLoop) {
    for (bool nested : {false, true}) {
        SCOPED_TRACE(nested);
        runWithin(60, [nested] {
            ThreadContext* tc = ThreadContext::get();
            FnHandler nestHandler([](Event*) { Reactor::run(10); });
            TimerEvent nest(&nestHandler);
            if (nested) nest.set(0);
            int fired = 0;
            CountEvent* self = nullptr;
            FnHandler h([&](Event*) {
                fired++;
                self->advanceReadCount();
            });
            CountEvent e(&h);
            self = &e;
            Reactor::run(30);
            std::thread([&] { e.advanceWriteCount(); }).join();
            struct pollfd p = {tc->_pipeFd[0], POLLIN, 0};
            EXPECT_EQ(poll(&p, 1, 0), 0) << "a nudge byte is pending";
            Reactor::run(0);
            EXPECT_EQ(fired, 1);
        });
    }
}

// Work another thread posts while the loop runs a handler writes no nudge
// byte (the loop is not waiting) and is still served before the loop waits.
TEST(ReactorTest, APostToABusyLoopWritesNoNudgeAndIsServedBeforeItWaits) {
    runWithin(60, [] {
        ThreadContext* tc = ThreadContext::get();
        std::atomic<long long> firedAt{-1};
        auto start = Clock::now();
        CountEvent* self = nullptr;
        FnHandler hCount([&](Event*) {
            firedAt = msSince(start);
            self->advanceReadCount();
        });
        CountEvent e(&hCount);
        self = &e;
        bool pipeEmpty = false;
        FnHandler hBusy([&](Event*) {
            std::thread([&] { e.advanceWriteCount(); }).join();
            struct pollfd p = {tc->_pipeFd[0], POLLIN, 0};
            pipeEmpty = poll(&p, 1, 0) == 0;
        });
        TimerEvent busy(&hBusy);
        busy.set(0);
        Reactor::run(3000);
        EXPECT_TRUE(pipeEmpty) << "a nudge byte was written to a busy loop";
        ASSERT_GE(firedAt.load(), 0);
        EXPECT_LT(firedAt.load(), 2000);  // not left until the run ended
    });
}

// A count handler that runs a loop of its own leaves the outer loop about
// to wait: a post made after it, while the outer loop waits, still wakes it.
TEST(ReactorTest, APostAfterANestedLoopInACountHandlerWakesTheOuterLoop) {
    runWithin(60, [] {
        std::atomic<long long> lateFiredAt{-1};
        std::atomic<bool> nestedDone{false};
        Clock::time_point postedAt;
        CountEvent *nesting = nullptr, *late = nullptr;
        FnHandler hNesting([&](Event*) {
            nesting->advanceReadCount();
            Reactor::run(10);
            nestedDone = true;
        });
        FnHandler hLate([&](Event*) {
            lateFiredAt = msSince(postedAt);
            late->advanceReadCount();
        });
        nesting = new CountEvent(&hNesting);
        late = new CountEvent(&hLate);
        // Posted while the loop is busy (in a timer's handler), so that the
        // last look before the wait runs the nesting handler.
        FnHandler hPost([&](Event*) { nesting->advanceWriteCount(); });
        TimerEvent post(&hPost);
        post.set(20);
        std::thread other([&] {
            while (!nestedDone) std::this_thread::sleep_for(milliseconds(1));
            std::this_thread::sleep_for(milliseconds(200));
            postedAt = Clock::now();
            late->advanceWriteCount();
        });
        Reactor::run(4000);
        other.join();
        ASSERT_GE(lateFiredAt.load(), 0);
        EXPECT_LT(lateFiredAt.load(), 2500);
        delete late;
        delete nesting;
    });
}

// Ping-pong with another thread that posts the moment its last post was
// served, so posts land while the loop takes its last look and goes to wait.
// No timer is set and the loop waits in long slices: a post it misses there
// waits for the slice to end, far beyond any scheduling delay.
TEST(ReactorTest, PostsRacingTheLoopGoingToWaitAreNeverLeftWaiting) {
    runWithin(120, [] {
        constexpr int kRounds = 20000;
        constexpr int kSliceMs = 8000;
        std::atomic<int> served{0};
        std::atomic<int> stuckAt{-1};
        std::atomic<bool> done{false};
        CountEvent* ce = nullptr;
        FnHandler h([&](Event*) {
            ce->advanceReadCount();
            served.fetch_add(1);
        });
        CountEvent counts(&h);
        ce = &counts;
        std::thread poster([&] {
            for (int i = 0; i < kRounds; ++i) {
                auto at = Clock::now();
                counts.advanceWriteCount();
                while (served.load() <= i) {
                    if (Clock::now() - at > milliseconds(kSliceMs / 2)) {
                        stuckAt = i;
                        break;
                    }
                }
                if (stuckAt >= 0) break;
            }
            done = true;
        });
        while (!done) Reactor::run(kSliceMs);
        poster.join();
        EXPECT_EQ(stuckAt.load(), -1) << "a post was left until the loop's wait ran out";
    });
}

// The loop fires the counts before it drains the nudge pipe. A count advanced
// by another thread while that pass runs, behind the walk, wrote its byte into
// the pipe the drain then empties: the loop must still find it.
TEST(ReactorTest, CountAdvancedDuringThePassBehindTheWalkIsNotLost) {
    runWithin(60, [] {
        std::atomic<long long> lateFiredAt{-1};
        auto start = Clock::now();
        CountEvent *first = nullptr, *late = nullptr;
        FnHandler hLate([&](Event*) {
            lateFiredAt = msSince(start);
            late->advanceReadCount();
        });
        FnHandler hFirst([&](Event*) {
            first->advanceReadCount();
            // Behind the walk now (the list is late, first); the nudge byte
            // is written before this handler returns.
            std::thread([&] { late->advanceWriteCount(); }).join();
        });
        first = new CountEvent(&hFirst);
        late = new CountEvent(&hLate);
        std::thread waker([&] {
            std::this_thread::sleep_for(milliseconds(100));
            first->advanceWriteCount();
        });
        Reactor::run(4000);
        waker.join();
        ASSERT_GE(lateFiredAt.load(), 0);
        EXPECT_LT(lateFiredAt.load(), 2500);  // not left until the run ended
        delete late;
        delete first;
    });
}

TEST(ReactorTest, ReadyDescriptorsTakeTurns) {
    runWithin(60, [] {
        SocketPair a, b;
        std::string order;
        FnHandler ha([&](Event*) {
            drainOne(a.fd[0]);
            order += 'A';
        });
        FnHandler hb([&](Event*) {
            drainOne(b.fd[0]);
            order += 'B';
        });
        FdEvent ea(&ha, a.fd[0], 1);
        FdEvent eb(&hb, b.fd[0], 1);
        ThreadContext* tc = ThreadContext::get();

        // Both ready in one wait: list order, each moved to the tail in turn.
        a.poke();
        b.poke();
        Reactor::run(0);
        EXPECT_EQ(order, "AB");
        EXPECT_EQ(fdList(tc), (std::vector<FdEvent*>{&ea, &eb}));

        // A alone fires and goes behind B ...
        order.clear();
        a.poke();
        Reactor::run(0);
        EXPECT_EQ(order, "A");
        EXPECT_EQ(fdList(tc), (std::vector<FdEvent*>{&eb, &ea}));

        // ... so with both ready again, B is served before A.
        order.clear();
        a.poke();
        b.poke();
        Reactor::run(0);
        EXPECT_EQ(order, "BA");
    });
}

TEST(ReactorTest, HandlerDestroyingAnotherEventRestartsPassWithoutFiringIt) {
    runWithin(60, [] {
        SocketPair a, b, c;
        std::string order;
        FdEvent* eb = nullptr;
        FnHandler hb([&](Event*) { order += 'B'; });
        FnHandler hc([&](Event*) {
            drainOne(c.fd[0]);
            order += 'C';
        });
        FnHandler ha([&](Event*) {
            drainOne(a.fd[0]);
            order += 'A';
            // B is the event the walk would go on with.
            delete eb;
            eb = nullptr;
        });
        FdEvent ea(&ha, a.fd[0], 1);
        eb = new FdEvent(&hb, b.fd[0], 1);
        FdEvent ec(&hc, c.fd[0], 1);
        a.poke();
        b.poke();
        c.poke();
        Reactor::run(0);
        EXPECT_EQ(order, "AC");
        EXPECT_EQ(fdList(ThreadContext::get()), (std::vector<FdEvent*>{&ea, &ec}));
    });
}

// Each kind of event, destroyed by its own handler while a sibling of the same
// kind waits to fire: the loop must carry on without touching the freed event
// (AddressSanitizer watches), and the event must be out of its list.
TEST(ReactorTest, HandlerDestroyingItsOwnEventIsReportedAndLeavesNoLink) {
    std::string path = testtmp::path("vantrel_reactor_test_" + std::to_string(getpid()) + ".log");
    ASSERT_EQ(setLog(path.c_str()), 0);
    _vantrel_assert_enabled = false;
    enum Kind { kFd, kTimer, kCount };
    for (Kind kind : {kFd, kTimer, kCount}) {
        SCOPED_TRACE(kind);
        unlink(path.c_str());
        ASSERT_EQ(setLog(path.c_str()), 0);  // the log reopens at its name
        runWithin(60, [&] {
            ThreadContext* tc = ThreadContext::get();
            SocketPair a, b;
            bool siblingFired = false;
            Event* doomed = nullptr;
            FnHandler selfDestroying([&](Event* e) {
                EXPECT_EQ(e, doomed);
                if (kind == kFd) delete static_cast<FdEvent*>(e);
                if (kind == kTimer) delete static_cast<TimerEvent*>(e);
                if (kind == kCount) delete static_cast<CountEvent*>(e);
            });
            CountEvent* sibCount = nullptr;
            FnHandler sibling([&](Event*) {
                siblingFired = true;
                if (kind == kFd) drainOne(b.fd[0]);
                if (kind == kCount) sibCount->advanceReadCount();
            });
            std::unique_ptr<Event> keep;
            if (kind == kFd) {
                doomed = new FdEvent(&selfDestroying, a.fd[0], 1);
                keep = std::make_unique<FdEvent>(&sibling, b.fd[0], 1);
                a.poke();
                b.poke();
            } else if (kind == kTimer) {
                auto* t = new TimerEvent(&selfDestroying);
                doomed = t;
                auto sib = std::make_unique<TimerEvent>(&sibling);
                t->set(0);
                sib->set(0);
                keep = std::move(sib);
            } else {
                auto sib = std::make_unique<CountEvent>(&sibling);
                sibCount = sib.get();
                // Linked at the head: the doomed one fires first.
                auto* e = new CountEvent(&selfDestroying);
                doomed = e;
                e->advanceWriteCount();
                sib->advanceWriteCount();
                keep = std::move(sib);
            }
            auto start = Clock::now();
            while (!siblingFired && msSince(start) < 5000) Reactor::run(20);
            EXPECT_TRUE(siblingFired);
            for (FdEvent* e = tc->_fdHead; e; e = e->_next)
                EXPECT_NE(static_cast<Event*>(e), doomed);
            for (CountEvent* e = tc->_counts; e; e = e->_next)
                EXPECT_NE(static_cast<Event*>(e), doomed);
            tc->_timerLock.enter();
            EXPECT_FALSE(tc->hasTimer(doomed));
            tc->_timerLock.exit();
            // And the loop goes on working.
            Reactor::run(0);
        });
        EXPECT_THAT(readFile(path),
                    testing::HasSubstr("|||== assertion failure: 1 == 0, at event:"));
    }
    setLog("");
    unlink(path.c_str());
}

struct ModeCase {
    const char* name;
    int mode;
    bool enabled;
    bool expectFire;
    // Makes the watched descriptor and its condition; returns the descriptor.
    std::function<int(std::vector<int>& fds)> make;
};

int tcpPair(int fds[2]) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return -1;
    fds[1] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[1], reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
    fds[0] = accept(listener, nullptr, nullptr);
    close(listener);
    return fds[0] >= 0 ? 0 : -1;
}

TEST(ReactorTest, ModesMapToTheirConditionsAndHangUpWakesTheReader) {
    ModeCase cases[] = {
        {"readable", 1, true, true,
         [](std::vector<int>& fds) {
             int p[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
             EXPECT_EQ(write(p[1], "x", 1), 1);
             fds = {p[0], p[1]};
             return p[0];
         }},
        {"nothing to read", 1, true, false,
         [](std::vector<int>& fds) {
             int p[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
             fds = {p[0], p[1]};
             return p[0];
         }},
        {"disabled", 1, false, false,
         [](std::vector<int>& fds) {
             int p[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
             EXPECT_EQ(write(p[1], "x", 1), 1);
             fds = {p[0], p[1]};
             return p[0];
         }},
        // A pipe whose writer is gone reports only POLLHUP.
        {"pipe writer closed", 1, true, true,
         [](std::vector<int>& fds) {
             int p[2];
             EXPECT_EQ(pipe(p), 0);
             close(p[1]);
             fds = {p[0]};
             return p[0];
         }},
        {"writable", 2, true, true,
         [](std::vector<int>& fds) {
             int p[2];
             EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, p), 0);
             fds = {p[0], p[1]};
             return p[0];
         }},
        {"urgent byte", 4, true, true,
         [](std::vector<int>& fds) {
             int p[2] = {-1, -1};
             EXPECT_EQ(tcpPair(p), 0);
             EXPECT_EQ(send(p[1], "u", 1, MSG_OOB), 1);
             fds = {p[0], p[1]};
             return p[0];
         }},
        {"plain byte is not exceptional", 4, true, false,
         [](std::vector<int>& fds) {
             int p[2] = {-1, -1};
             EXPECT_EQ(tcpPair(p), 0);
             EXPECT_EQ(send(p[1], "u", 1, 0), 1);
             fds = {p[0], p[1]};
             return p[0];
         }},
    };
    for (ModeCase& c : cases) {
        SCOPED_TRACE(c.name);
        runWithin(60, [&] {
            std::vector<int> fds;
            int fd = c.make(fds);
            int fired = 0;
            FnHandler h([&](Event*) { ++fired; });
            FdEvent e(&h, fd, c.mode);
            e.enabled(c.enabled);
            // Loopback delivery may take a moment; give it plenty.
            auto start = Clock::now();
            do {
                Reactor::run(20);
            } while (c.expectFire && fired == 0 && msSince(start) < 3000);
            if (!c.expectFire) Reactor::run(100);
            EXPECT_EQ(fired > 0, c.expectFire);
            for (int f : fds) close(f);
        });
    }
}

TEST(ReactorTest, DescriptorsAbove1024Work) {
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    const int high = 2000;
    if (old.rlim_max != RLIM_INFINITY && old.rlim_max < static_cast<rlim_t>(high + 10))
        GTEST_SKIP() << "hard descriptor limit " << old.rlim_max << " is too low";
    struct rlimit raised = old;
    if (old.rlim_max != RLIM_INFINITY) raised.rlim_cur = old.rlim_max;
    if (raised.rlim_cur < static_cast<rlim_t>(high + 10)) raised.rlim_cur = high + 10;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    runWithin(60, [&] {
        SocketPair low;
        ASSERT_EQ(dup2(low.fd[0], high), high);
        ASSERT_EQ(dup2(low.fd[1], high + 1), high + 1);
        // A low one besides, so the poll set is not just the high one.
        SocketPair other;
        int firedHigh = 0, firedLow = 0;
        FnHandler hh([&](Event*) {
            drainOne(high);
            ++firedHigh;
        });
        FnHandler hl([&](Event*) {
            drainOne(other.fd[0]);
            ++firedLow;
        });
        FdEvent eh(&hh, high, 1);
        FdEvent el(&hl, other.fd[0], 1);
        ASSERT_EQ(write(high + 1, "h", 1), 1);
        other.poke();
        auto start = Clock::now();
        while ((firedHigh == 0 || firedLow == 0) && msSince(start) < 3000) Reactor::run(20);
        EXPECT_EQ(firedHigh, 1);
        EXPECT_EQ(firedLow, 1);
        close(high);
        close(high + 1);
    });
    setrlimit(RLIMIT_NOFILE, &old);
}

TEST(ReactorTest, ManyReadyDescriptorsAllFireInOnePass) {
    runWithin(60, [] {
        // Well past the poll set's first size, so it grows with the list.
        constexpr int kPairs = 100;
        std::vector<std::unique_ptr<SocketPair>> pairs;
        std::vector<std::unique_ptr<FdEvent>> events;
        int fired = 0;
        FnHandler h([&](Event* e) {
            drainOne(static_cast<FdEvent*>(e)->_fd);
            ++fired;
        });
        for (int i = 0; i < kPairs; ++i) {
            pairs.push_back(std::make_unique<SocketPair>());
            events.push_back(std::make_unique<FdEvent>(&h, pairs.back()->fd[0], 1));
            pairs.back()->poke();
        }
        ThreadContext* tc = ThreadContext::get();
        EXPECT_GE(tc->_pollCap, kPairs + 1);
        Reactor::run(0);
        EXPECT_EQ(fired, kPairs);
        events.erase(events.begin() + 10, events.begin() + 60);
        EXPECT_EQ(fdList(tc).size(), 50u);
    });
}

// The fired counters are shared by every reactor of the process: no count may
// be lost when several reactors fire at once.
TEST(ReactorTest, FiredCountersFromManyReactorsLoseNoneStress) {
    constexpr int kThreads = 4, kTimers = 2000, kRounds = 5;
    unsigned int timerFired = 0;
    _stat_evt_timer_fired = &timerFired;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; i++) {
        threads.emplace_back([] {
            ThreadContext* tc = ThreadContext::get();
            FnHandler h;
            std::vector<std::unique_ptr<TimerEvent>> timers;
            for (int j = 0; j < kTimers; j++) timers.push_back(std::make_unique<TimerEvent>(&h));
            const struct timeval later = {1L << 40, 0};
            for (int r = 0; r < kRounds; r++) {
                for (auto& t : timers) t->set(0);
                tc->fireExpiredTimers(&later);
            }
        });
    }
    for (auto& t : threads) t.join();
    _stat_evt_timer_fired = nullptr;
    EXPECT_EQ(timerFired, static_cast<unsigned>(kThreads * kTimers * kRounds));
}

TEST(ReactorTest, PerformanceSlotShowsBusySinceAndCountsLoops) {
    PerfBlock block;
    memset(&block, 0, sizeof block);
    unsigned int timerFired = 0, fdFired = 0, countFired = 0;
    perfData = &block;
    _critical_tc_index = 0;
    _stat_evt_timer_fired = &timerFired;
    _stat_evt_fd_fired = &fdFired;
    _stat_evt_count_fired = &countFired;

    runWithin(60, [&] {
        ThreadContext* tc = ThreadContext::get();
        // 23 characters: the slot keeps 20, without a terminator.
        tc->addPerf("reactor-under-test-xyz");
        ASSERT_EQ(tc->_perfSlot, 0);
        EXPECT_EQ(std::string(block.slotName[0], 20), "reactor-under-test-x");
        EXPECT_EQ(block.counters[0].name[0], '\0');

        std::vector<int64_t> seenBusy;
        SocketPair p;
        CountEvent* ce = nullptr;
        FnHandler ht([&](Event*) { seenBusy.push_back(block.busySince[0]); });
        FnHandler hf([&](Event*) {
            seenBusy.push_back(block.busySince[0]);
            drainOne(p.fd[0]);
        });
        FnHandler hc([&](Event*) {
            seenBusy.push_back(block.busySince[0]);
            ce->advanceReadCount();
        });
        TimerEvent t(&ht);
        FdEvent fe(&hf, p.fd[0], 1);
        CountEvent c(&hc);
        ce = &c;
        int64_t before = time(nullptr);
        t.set(0);
        p.poke();
        c.advanceWriteCount();
        auto start = Clock::now();
        while (seenBusy.size() < 3 && msSince(start) < 3000) Reactor::run(20);
        int64_t after = time(nullptr);
        ASSERT_EQ(seenBusy.size(), 3u);
        for (int64_t s : seenBusy) {
            EXPECT_GE(s, before);
            EXPECT_LE(s, after);
        }
        EXPECT_EQ(block.busySince[0], 0);
        // Each firing and each loop pass counts.
        EXPECT_GE(block.loopCount[0], 4);
        EXPECT_EQ(timerFired, 1u);
        EXPECT_EQ(fdFired, 1u);
        EXPECT_EQ(countFired, 1u);
    });

    // The last slot is handed out, then nothing more.
    _critical_tc_index = 9;
    int slots[2] = {-2, -2};
    for (int i = 0; i < 2; ++i) {
        runWithin(60, [&] {
            ThreadContext* tc = ThreadContext::get();
            tc->addPerf(i == 0 ? "last" : "one too many");
            slots[i] = tc->_perfSlot;
            Reactor::run(0);
        });
    }
    EXPECT_EQ(slots[0], 9);
    EXPECT_EQ(slots[1], -1);
    EXPECT_EQ(_critical_tc_index, 10);
    EXPECT_STREQ(block.slotName[9], "last");
    EXPECT_EQ(block.counters[0].name[0], '\0');
    EXPECT_GE(block.loopCount[9], 1);

    // No block: no slot taken.
    perfData = nullptr;
    _critical_tc_index = 0;
    runWithin(60, [] {
        ThreadContext::get()->addPerf("none");
        EXPECT_EQ(ThreadContext::get()->_perfSlot, -1);
    });
    EXPECT_EQ(_critical_tc_index, 0);
    _stat_evt_timer_fired = _stat_evt_fd_fired = _stat_evt_count_fired = nullptr;
}

// Many threads re-arm the owner's timers and advance its count while the owner
// loops and makes and drops descriptor events and timers of its own. Every
// timer must fire after its last set, and every unit of work be consumed.
TEST(ReactorTest, TimersAndCountsFromManyThreadsStress) {
    runWithin(120, [] {
        constexpr int kThreads = 4;
        constexpr int kRounds = 2000;
        std::atomic<int> fired[kThreads] = {};
        std::vector<std::unique_ptr<FnHandler>> handlers;
        std::vector<std::unique_ptr<TimerEvent>> timers;
        for (int i = 0; i < kThreads; ++i) {
            handlers.push_back(std::make_unique<FnHandler>([&fired, i](Event*) { ++fired[i]; }));
            timers.push_back(std::make_unique<TimerEvent>(handlers.back().get()));
        }
        CountEvent* ce = nullptr;
        int consumed = 0;
        FnHandler ch([&](Event*) {
            ++consumed;
            ce->advanceReadCount();
        });
        CountEvent counts(&ch);
        ce = &counts;

        std::atomic<int> done{0};
        std::vector<std::thread> setters;
        for (int i = 0; i < kThreads; ++i) {
            setters.emplace_back([&, i] {
                for (int r = 0; r < kRounds; ++r) {
                    timers[i]->set(r % 3);
                    counts.advanceWriteCount();
                    if (r % 500 == 0) std::this_thread::yield();
                }
                timers[i]->set(1);
                ++done;
            });
        }
        FnHandler nothing;
        SocketPair p;
        auto start = Clock::now();
        for (;;) {
            {
                FdEvent churn(&nothing, p.fd[0], 1);
                TimerEvent own(&nothing);
                own.set(1);
                Reactor::run(1);
            }
            if (done == kThreads) {
                // Every set links the timer or marks it for re-arming, and
                // only a firing (enabled timers) takes it out again.
                bool allFired = true;
                ThreadContext* tc = ThreadContext::get();
                tc->_timerLock.enter();
                for (auto& t : timers) allFired = allFired && !t->_scheduled && !t->_rearm;
                tc->_timerLock.exit();
                for (auto& f : fired) allFired = allFired && f > 0;
                if (allFired && counts._readCount == counts._writeCount) break;
            }
            ASSERT_LT(msSince(start), 60000) << "timers or counts lost";
        }
        for (auto& t : setters) t.join();
        EXPECT_EQ(consumed, kThreads * kRounds);
    });
}

}  // namespace
