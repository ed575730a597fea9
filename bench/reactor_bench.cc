// The reactor beside libevent doing the same work in the same process.
//
// Timers: arm 10,000 timers, then fire them all in one loop call. "monotone"
// arms each at 0 ms, so every new timer expires last; "random" arms them at
// 0..9 ms in a fixed shuffled order and sleeps (untimed) until all are due.
// Our timer list is sorted and linked, so a random arming walks part of it.
// libevent's base is made thread-safe (evthread_use_pthreads), as our timers
// are: any thread may arm them.
//
// Descriptors: 1,000 socket pairs with one byte waiting on each (written
// untimed); one loop pass in which every handler reads its byte. libevent runs
// with its default back end (epoll) and with poll, which is what we use.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "runtime/event.h"

#ifdef HAVE_LIBEVENT
#include <event2/event.h>
#include <event2/thread.h>
#endif

namespace {

constexpr int kTimers = 10000;
constexpr int kPairs = 1000;

// The delay of each timer in arming order.
std::vector<int> timerDelays(bool random) {
    std::vector<int> delays(kTimers, 0);
    if (random) {
        std::mt19937 gen(20240611);
        for (int i = 0; i < kTimers; ++i) delays[i] = i % 10;
        std::shuffle(delays.begin(), delays.end(), gen);
    }
    return delays;
}

void waitUntilDue(benchmark::State& state, bool random) {
    if (!random) return;
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
}

class CountingHandler final : public EventHandler {
  public:
    void handleEvent(Event*) override { ++fired; }
    long fired = 0;
};

void BM_Timers_vantrel(benchmark::State& state) {
    const bool random = state.range(0) != 0;
    const std::vector<int> delays = timerDelays(random);
    CountingHandler h;
    std::vector<std::unique_ptr<TimerEvent>> timers;
    for (int i = 0; i < kTimers; ++i) timers.push_back(std::make_unique<TimerEvent>(&h));
    for (auto _ : state) {
        h.fired = 0;
        for (int i = 0; i < kTimers; ++i) timers[i]->set(delays[i]);
        waitUntilDue(state, random);
        while (h.fired < kTimers) Reactor::run(0);
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
}
BENCHMARK(BM_Timers_vantrel)->Arg(0)->ArgName("random")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timers_vantrel)
    ->Arg(1)
    ->ArgName("random")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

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

struct Counter {
    long fired = 0;
};

void countCb(evutil_socket_t, short, void* arg) {
    ++static_cast<Counter*>(arg)->fired;
}

void readCb(evutil_socket_t fd, short, void* arg) {
    char c;
    if (read(fd, &c, 1) == 1) ++static_cast<Counter*>(arg)->fired;
}

struct event_base* newBase(bool pollBackend) {
    evthread_use_pthreads();
    struct event_config* cfg = event_config_new();
    if (pollBackend) event_config_avoid_method(cfg, "epoll");
    struct event_base* base = event_base_new_with_config(cfg);
    event_config_free(cfg);
    return base;
}

void BM_Timers_libevent(benchmark::State& state) {
    const bool random = state.range(0) != 0;
    const std::vector<int> delays = timerDelays(random);
    struct event_base* base = newBase(false);
    Counter counter;
    std::vector<struct event*> timers;
    for (int i = 0; i < kTimers; ++i) timers.push_back(evtimer_new(base, countCb, &counter));
    std::vector<struct timeval> tvs(kTimers);
    for (int i = 0; i < kTimers; ++i) tvs[i] = {delays[i] / 1000, (delays[i] % 1000) * 1000};
    for (auto _ : state) {
        counter.fired = 0;
        for (int i = 0; i < kTimers; ++i) evtimer_add(timers[i], &tvs[i]);
        waitUntilDue(state, random);
        while (counter.fired < kTimers) event_base_loop(base, EVLOOP_NONBLOCK);
    }
    state.SetItemsProcessed(state.iterations() * kTimers);
    for (struct event* ev : timers) event_free(ev);
    event_base_free(base);
}
BENCHMARK(BM_Timers_libevent)->Arg(0)->ArgName("random")->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Timers_libevent)
    ->Arg(1)
    ->ArgName("random")
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(30);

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
