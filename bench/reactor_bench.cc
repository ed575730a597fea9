// The reactor beside libevent doing the same work in the same process.
//
// Timers: arm 10,000 timers, then fire them all. Each mix is one fair pair:
// ours, libevent and a minimal loop of per-delay FIFO queues (the floor), in
// turn within each iteration. "one delay" arms each at 0 ms, so every new timer
// expires last; "10 delays" arms them at 0..9 ms and "50 delays" at 0..49 ms,
// in a fixed shuffled order, then sleeps (untimed) until all are due. libevent's
// base is made thread-safe (evthread_use_pthreads), as our timers are: any
// thread may arm them; and it reads the precise monotonic clock, as ours and
// the floor do, not its default coarse one. "one delay" also runs against
// libevent's default (coarse) clock, a row labelled as such.
//
// Descriptors: 1,000 socket pairs with one byte waiting on each (written
// untimed); one loop pass in which every handler reads its byte. libevent runs
// with its default back end (epoll) and with poll, which is what we use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/pair.h"
#include "runtime/event.h"

#ifdef HAVE_LIBEVENT
#include <event2/event.h>
#include <event2/thread.h>
#endif

namespace {

constexpr int kTimers = 10000;
constexpr int kPairs = 1000;

// The delay of each timer in arming order: `delays` distinct values.
std::vector<int> timerDelays(int delays) {
    std::vector<int> out(kTimers, 0);
    if (delays > 1) {
        std::mt19937 gen(20240611);
        for (int i = 0; i < kTimers; ++i) out[i] = i % delays;
        std::shuffle(out.begin(), out.end(), gen);
    }
    return out;
}

class CountingHandler final : public EventHandler {
  public:
    void handleEvent(Event*) override { ++fired; }
    long fired = 0;
};

// The floor: one FIFO per delay, the earliest head picked by a scan of the
// heads (few delays), the handler called through a pointer as a reactor does.
class DelayQueues {
  public:
    struct Timer {
        long long expiry;
        unsigned long seq;
        int id;
    };
    explicit DelayQueues(int delays)
        : queues_(static_cast<size_t>(delays)), heads_(queues_.size()) {
        for (auto& q : queues_) q.reserve(kTimers);
    }
    void arm(int id, int delayMs) {
        queues_[static_cast<size_t>(delayMs)].push_back({nowUs() + delayMs * 1000LL, seq_++, id});
    }
    // Fires every timer due now; returns how many fired.
    long fireDue(void (*handler)(void*, int), void* arg) {
        long fired = 0;
        long long now = nowUs();
        for (;;) {
            Timer* best = nullptr;
            size_t bestQueue = 0;
            for (size_t q = 0; q < queues_.size(); ++q) {
                if (heads_[q] == queues_[q].size()) continue;
                Timer* t = &queues_[q][heads_[q]];
                if (!best || t->expiry < best->expiry ||
                    (t->expiry == best->expiry && t->seq < best->seq)) {
                    best = t;
                    bestQueue = q;
                }
            }
            if (!best || best->expiry > now) break;
            ++heads_[bestQueue];
            handler(arg, best->id);
            ++fired;
        }
        for (size_t q = 0; q < queues_.size(); ++q)
            if (heads_[q] == queues_[q].size()) {
                queues_[q].clear();
                heads_[q] = 0;
            }
        return fired;
    }

  private:
    static long long nowUs() {
        struct timespec ts;
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return ts.tv_sec * 1000000LL + ts.tv_nsec / 1000;
    }
    std::vector<std::vector<Timer>> queues_;
    std::vector<size_t> heads_;
    unsigned long seq_ = 0;
};

void countId(void* arg, int) {
    ++*static_cast<long*>(arg);
}

#ifdef HAVE_LIBEVENT
struct Counter {
    long fired = 0;
};

void countCb(evutil_socket_t, short, void* arg) {
    ++static_cast<Counter*>(arg)->fired;
}

// `precise`: timers on CLOCK_MONOTONIC, as ours are. By default libevent reads
// CLOCK_MONOTONIC_COARSE, one tick (up to 4 ms here) behind, so its timers may
// fire that much early and each clock read costs a fraction of ours.
struct event_base* newBase(bool pollBackend, bool precise = false) {
    evthread_use_pthreads();
    struct event_config* cfg = event_config_new();
    if (pollBackend) event_config_avoid_method(cfg, "epoll");
    if (precise) event_config_set_flag(cfg, EVENT_BASE_FLAG_PRECISE_TIMER);
    struct event_base* base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    return base;
}
#endif

void BM_Timers(benchmark::State& state) {
    const int mix = static_cast<int>(state.range(0));
    // libevent's answer to many timers of few delays is its common-timeout
    // queues (one FIFO per delay instead of the heap): the second variant.
    const bool common = state.range(1) != 0;
    // libevent's default clock (coarse) stays as a row of its own beside the
    // fair one, so both stay visible.
    const bool precise = state.range(2) != 0;
    const std::vector<int> delays = timerDelays(mix);
    const char* path = mix == 1
                           ? (common ? "10,000 timers, one delay, common queues"
                                     : "10,000 timers, one delay")
                       : mix == 10 ? (common ? "10,000 timers, 10 delays, common queues"
                                             : "10,000 timers, 10 delays")
                                   : (common ? "10,000 timers, 50 delays, common queues"
                                             : "10,000 timers, 50 delays");
    benchpair::Pair pair(state, precise ? std::string(path) : std::string(path) + ", libevent coarse clock",
                         benchpair::Unit::kMicroseconds, 1);
    auto waitUntilDue = [&] {
        if (mix > 1)
            pair.untimed([&] { std::this_thread::sleep_for(std::chrono::milliseconds(mix + 2)); });
    };

    CountingHandler h;
    std::vector<std::unique_ptr<TimerEvent>> timers;
    for (int i = 0; i < kTimers; ++i) timers.push_back(std::make_unique<TimerEvent>(&h));
    DelayQueues queues(mix);
    long floorFired = 0;
#ifdef HAVE_LIBEVENT
    struct event_base* base = newBase(false, precise);
    Counter counter;
    std::vector<struct event*> events;
    for (int i = 0; i < kTimers; ++i) events.push_back(evtimer_new(base, countCb, &counter));
    std::vector<struct timeval> tvs(kTimers);
    for (int i = 0; i < kTimers; ++i) tvs[i] = {delays[i] / 1000, (delays[i] % 1000) * 1000};
    // Each timer's delay as the common-timeout value libevent hands out for
    // it, one per distinct delay.
    std::vector<const struct timeval*> when(kTimers);
    std::map<int, const struct timeval*> byDelay;
    for (int i = 0; i < kTimers; ++i) {
        if (!common) {
            when[i] = &tvs[i];
            continue;
        }
        auto it = byDelay.find(delays[i]);
        if (it == byDelay.end())
            it = byDelay.emplace(delays[i], event_base_init_common_timeout(base, &tvs[i])).first;
        when[i] = it->second;
        if (when[i] == nullptr) {
            state.SkipWithError("libevent refused a common timeout");
            return;
        }
    }
#else
    if (common) {
        state.SkipWithError("built without libevent");
        return;
    }
#endif
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                h.fired = 0;
                for (int i = 0; i < kTimers; ++i) timers[i]->set(delays[i]);
                waitUntilDue();
                while (h.fired < kTimers) Reactor::run(0);
                return h.fired == kTimers;
            },
#ifdef HAVE_LIBEVENT
            [&] {
                counter.fired = 0;
                for (int i = 0; i < kTimers; ++i) evtimer_add(events[i], when[i]);
                waitUntilDue();
                while (counter.fired < kTimers) event_base_loop(base, EVLOOP_NONBLOCK);
                return counter.fired == kTimers;
            },
#else
            benchpair::Pair::None{},
#endif
            [&] {
                floorFired = 0;
                for (int i = 0; i < kTimers; ++i) queues.arm(i, delays[i]);
                waitUntilDue();
                while (floorFired < kTimers) queues.fireDue(countId, &floorFired);
                return floorFired == kTimers;
            });
        if (!ok) break;
    }
    pair.finish();
    state.SetItemsProcessed(state.iterations() * kTimers);
#ifdef HAVE_LIBEVENT
    for (struct event* ev : events) event_free(ev);
    event_base_free(base);
#endif
}
BENCHMARK(BM_Timers)
    ->Args({1, 0, 1})
    ->Args({1, 1, 1})
    ->Args({1, 0, 0})
    ->ArgNames({"delays", "common", "precise"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timers)
    ->Args({10, 0, 1})
    ->Args({10, 1, 1})
    ->ArgNames({"delays", "common", "precise"})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);
BENCHMARK(BM_Timers)
    ->Args({50, 0, 1})
    ->Args({50, 1, 1})
    ->ArgNames({"delays", "common", "precise"})
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(10);

// Keeps the descriptors of the socket pairs; raises the descriptor limit so
// that 2,000 of them fit.
class Pairs {
  public:
    Pairs() {
        struct rlimit rl;
        if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
            rl.rlim_cur = rl.rlim_max;
            setrlimit(RLIMIT_NOFILE, &rl);
        }
        for (int i = 0; i < kPairs; ++i) {
            int fd[2];
            if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) {
                ok = false;
                return;
            }
            readers.push_back(fd[0]);
            writers.push_back(fd[1]);
        }
    }
    ~Pairs() {
        for (int fd : readers) close(fd);
        for (int fd : writers) close(fd);
    }
    void fill(benchmark::State& state) {
        state.PauseTiming();
        for (int fd : writers)
            if (write(fd, "x", 1) != 1) state.SkipWithError("write failed");
        state.ResumeTiming();
    }

    std::vector<int> readers;
    std::vector<int> writers;
    bool ok = true;
};

class ReadingHandler final : public EventHandler {
  public:
    void handleEvent(Event* e) override {
        char c;
        if (read(static_cast<FdEvent*>(e)->_fd, &c, 1) == 1) ++fired;
    }
    long fired = 0;
};

void BM_ReadyPass_vantrel(benchmark::State& state) {
    Pairs pairs;
    if (!pairs.ok) {
        state.SkipWithError("socketpair failed");
        return;
    }
    ReadingHandler h;
    std::vector<std::unique_ptr<FdEvent>> events;
    for (int fd : pairs.readers) events.push_back(std::make_unique<FdEvent>(&h, fd, 1));
    for (auto _ : state) {
        h.fired = 0;
        pairs.fill(state);
        while (h.fired < kPairs) Reactor::run(0);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
}
BENCHMARK(BM_ReadyPass_vantrel)->Unit(benchmark::kMicrosecond);

#ifdef HAVE_LIBEVENT

void readCb(evutil_socket_t fd, short, void* arg) {
    char c;
    if (read(fd, &c, 1) == 1) ++static_cast<Counter*>(arg)->fired;
}

void BM_ReadyPass_libevent(benchmark::State& state) {
    const bool pollBackend = state.range(0) != 0;
    Pairs pairs;
    if (!pairs.ok) {
        state.SkipWithError("socketpair failed");
        return;
    }
    struct event_base* base = newBase(pollBackend);
    Counter counter;
    std::vector<struct event*> events;
    for (int fd : pairs.readers) {
        events.push_back(event_new(base, fd, EV_READ | EV_PERSIST, readCb, &counter));
        event_add(events.back(), nullptr);
    }
    // epoll's result array starts small and doubles when filled: let it grow
    // to hold all 1,000 before timing.
    for (int warm = 0; warm < 8; ++warm) {
        for (int fd : pairs.writers)
            if (write(fd, "x", 1) != 1) state.SkipWithError("write failed");
        counter.fired = 0;
        while (counter.fired < kPairs) event_base_loop(base, EVLOOP_NONBLOCK);
    }
    for (auto _ : state) {
        counter.fired = 0;
        pairs.fill(state);
        while (counter.fired < kPairs) event_base_loop(base, EVLOOP_NONBLOCK);
    }
    state.SetItemsProcessed(state.iterations() * kPairs);
    for (struct event* ev : events) event_free(ev);
    event_base_free(base);
}
BENCHMARK(BM_ReadyPass_libevent)->Arg(0)->ArgName("poll")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReadyPass_libevent)->Arg(1)->ArgName("poll")->Unit(benchmark::kMicrosecond);

#endif  // HAVE_LIBEVENT

}  // namespace
