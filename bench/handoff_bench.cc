// Cross-thread hand-off beside libevent doing the same work in the same process.
//
// HandOff: one operation posted to an AsyncOpTarget whose owner sleeps in its
// reactor, timed from the post until the operation runs (the poster spins on a
// flag the operation sets). libevent: event_active from another thread on an
// event of an idle base made thread-safe with evthread_use_pthreads (default
// back end, epoll). Before each timed hand-off the loop is given 50 us,
// untimed, to fall asleep again.
//
// RoundTrip: a synchronous OpTarget post that returns the operation's result.
// libevent: event_active, then wait on a condition variable until the callback
// has stored the result.
//
// Wake-up latency on a shared machine drifts and has a long tail, so each
// iteration does one of ours and one of libevent's, in alternating order, and
// the run reports the median and 90th percentile of each side (ours_p50_us,
// libevent_p50_us, ...) and vs_libevent: our median divided by libevent's;
// below 1 is faster. The time column is the pair.
#include <benchmark/benchmark.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/thr.h"

#ifdef HAVE_LIBEVENT
#include <event2/event.h>
#include <event2/thread.h>
#endif

namespace {

using Clock = std::chrono::steady_clock;

// Per-iteration latencies of one side of a run.
class Latencies {
  public:
    explicit Latencies(benchmark::State& state) {
        us_.reserve(static_cast<size_t>(state.max_iterations));
    }
    void start() { t0_ = Clock::now(); }
    // Ends one measurement; returns its seconds.
    double stop() {
        double s = std::chrono::duration<double>(Clock::now() - t0_).count();
        us_.push_back(s * 1e6);
        return s;
    }
    // Sets <side>_p50_us and <side>_p90_us; returns the median.
    double report(benchmark::State& state, const std::string& side) {
        if (us_.empty()) return 0;
        std::sort(us_.begin(), us_.end());
        double p50 = us_[us_.size() / 2];
        state.counters[side + "_p50_us"] = p50;
        state.counters[side + "_p90_us"] = us_[us_.size() * 9 / 10];
        return p50;
    }

  private:
    std::vector<double> us_;
    Clock::time_point t0_;
};

void letLoopSleep() {
    auto until = Clock::now() + std::chrono::microseconds(50);
    while (Clock::now() < until) {
    }
}

void spinUntil(const std::atomic<int>& flag) {
    while (flag.load(std::memory_order_acquire) == 0) {
        __builtin_ia32_pause();
    }
}

// ---- ours

struct FlagOp : DeferredOp {
    explicit FlagOp(std::atomic<int>* f) : flag(f) {}
    std::atomic<int>* flag;
};

class FlagTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        static_cast<FlagOp*>(op)->flag->store(1, std::memory_order_release);
        return 0;
    }
};

struct AddOp : DeferredOp {
    explicit AddOp(int64_t v) : value(v) {}
    int64_t value;
};

class AddTarget : public OpTarget {
  public:
    int64_t execute(DeferredOp* op) override { return static_cast<AddOp*>(op)->value + 1; }
};

// A reactor thread owning one target of each kind until stopped.
class Owner {
  public:
    Owner() {
        thread_ = std::thread([this] {
            FlagTarget async;
            AddTarget sync;
            {
                std::lock_guard<std::mutex> g(m_);
                async_ = &async;
                sync_ = &sync;
            }
            cv_.notify_all();
            while (!stop_.load()) Reactor::run(100);
        });
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [this] { return async_ != nullptr; });
    }
    ~Owner() {
        stop_ = true;
        std::atomic<int> flag{0};
        (new FlagOp(&flag))->execute(async_);  // wakes the loop to see the flag
        thread_.join();
    }
    void handOff() {
        std::atomic<int> flag{0};
        (new FlagOp(&flag))->execute(async_);
        spinUntil(flag);
    }
    bool roundTrip(int64_t i) {
        AddOp op(i);
        return op.execute(sync_) == i + 1;
    }

  private:
    FlagTarget* async_ = nullptr;
    AddTarget* sync_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    std::atomic<bool> stop_{false};
};

#ifdef HAVE_LIBEVENT

// ---- libevent

void flagCb(evutil_socket_t, short, void* arg) {
    static_cast<std::atomic<int>*>(arg)->store(1, std::memory_order_release);
}

struct Reply {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    int64_t in = 0;
    int64_t out = 0;
};

void addCb(evutil_socket_t, short, void* arg) {
    auto* r = static_cast<Reply*>(arg);
    std::lock_guard<std::mutex> g(r->m);
    r->out = r->in + 1;
    r->done = true;
    r->cv.notify_one();
}

// An event base looping on its own thread until broken, with one event for
// each kind of hand-off.
class Base {
  public:
    Base() {
        evthread_use_pthreads();
        base_ = event_base_new();
        flagEv_ = event_new(base_, -1, 0, flagCb, &flag_);
        addEv_ = event_new(base_, -1, 0, addCb, &reply_);
        thread_ = std::thread([this] { event_base_loop(base_, EVLOOP_NO_EXIT_ON_EMPTY); });
    }
    ~Base() {
        event_base_loopbreak(base_);
        thread_.join();
        event_free(flagEv_);
        event_free(addEv_);
        event_base_free(base_);
    }
    void handOff() {
        flag_.store(0);
        event_active(flagEv_, EV_READ, 0);
        spinUntil(flag_);
    }
    bool roundTrip(int64_t i) {
        std::unique_lock<std::mutex> g(reply_.m);
        reply_.done = false;
        reply_.in = i;
        event_active(addEv_, EV_READ, 0);
        reply_.cv.wait(g, [&] { return reply_.done; });
        return reply_.out == i + 1;
    }

  private:
    struct event_base* base_;
    struct event* flagEv_;
    struct event* addEv_;
    std::atomic<int> flag_{0};
    Reply reply_;
    std::thread thread_;
};

#endif  // HAVE_LIBEVENT

// Runs `ours` and, with libevent, `theirs` once per iteration each.
template <class Ours, class Theirs>
void paired(benchmark::State& state, bool idleFirst, Ours ours, Theirs theirs) {
    Latencies oursLat(state), theirsLat(state);
    bool theirsFirst = false;
    for (auto _ : state) {
        double seconds = 0;
        auto runOurs = [&] {
            if (idleFirst) letLoopSleep();
            oursLat.start();
            if (!ours()) state.SkipWithError("wrong result");
            seconds += oursLat.stop();
        };
        auto runTheirs = [&] {
            if (idleFirst) letLoopSleep();
            theirsLat.start();
            if (!theirs()) state.SkipWithError("wrong result");
            seconds += theirsLat.stop();
        };
#ifdef HAVE_LIBEVENT
        if (theirsFirst) runTheirs();
        runOurs();
        if (!theirsFirst) runTheirs();
#else
        (void)runTheirs;
        runOurs();
#endif
        theirsFirst = !theirsFirst;
        state.SetIterationTime(seconds);
    }
    double o = oursLat.report(state, "ours");
    double t = theirsLat.report(state, "libevent");
    if (t > 0) state.counters["vs_libevent"] = o / t;
}

void BM_HandOff(benchmark::State& state) {
    Owner owner;
#ifdef HAVE_LIBEVENT
    Base base;
    auto theirs = [&] { return base.handOff(), true; };
#else
    auto theirs = [] { return true; };
#endif
    paired(
        state, true, [&] { return owner.handOff(), true; }, theirs);
}
BENCHMARK(BM_HandOff)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_RoundTrip(benchmark::State& state) {
    Owner owner;
    int64_t i = 0, j = 0;
#ifdef HAVE_LIBEVENT
    Base base;
    auto theirs = [&] { return base.roundTrip(j++); };
#else
    auto theirs = [&] { return ++j > 0; };
#endif
    paired(
        state, false, [&] { return owner.roundTrip(i++); }, theirs);
}
BENCHMARK(BM_RoundTrip)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
