// Future results: the life of one result (create, complete, free) from 8
// threads, and lookups by id with 10,000 results outstanding, from 1 and 8
// threads. Beside ours, the floor: the same work on a std::unordered_map under
// a std::mutex (an id counter and the map for the list, a mutex and condition
// per record for its completion). A freed result of ours is deleted on the
// exec-dir thread, as wherever a session serves; the life benchmark starts
// that thread when no other benchmark left one serving, so every run measures
// the same path. A batch of ours ends only once that thread has deleted every
// result of it; its time is the callers' and the deleting thread's CPU time
// while they wait for it, not the rest of the thread's slice (the floor
// deletes its records in the freeing call).
// Each side's results are checked: every listener told once, every result
// deleted, every lookup finding the right record.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bench/pair.h"
#include "bench/team.h"
#include "dir/execdirthread.h"
#include "dir/futureresult.h"

namespace {

constexpr int kThreads = 8;
constexpr int kBatch = 512;  // items per side per iteration, per thread
constexpr int kOutstanding = 10000;

struct CountingListener : FutureResultListener {
    void onComplete(FutureResult*) override { told.fetch_add(1, std::memory_order_relaxed); }
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    std::atomic<long long> told{0};
};

// Ours, counting its deletions wherever they run.
struct CountedResult : FutureResult {
    CountedResult(FutureResultListener* listener, std::atomic<long long>* deleted)
        : FutureResult(listener), deleted_(deleted) {}
    ~CountedResult() override { deleted_->fetch_add(1, std::memory_order_release); }
    std::atomic<long long>* deleted_;
};

// The floor's record and list.
struct FloorRecord {
    long long id;
    std::mutex m;
    std::condition_variable cv;
    bool complete = false;
    int errorCode = 0;
};
struct FloorList {
    std::mutex m;
    long long nextId = 1;
    std::unordered_map<long long, FloorRecord*> byId;
    std::atomic<long long> told{0};
    std::atomic<long long> deleted{0};

    FloorRecord* make() {
        auto* r = new FloorRecord();
        std::lock_guard<std::mutex> g(m);
        r->id = nextId++;
        byId.emplace(r->id, r);
        return r;
    }
    void complete(FloorRecord* r, int code) {
        {
            std::lock_guard<std::mutex> g(r->m);
            if (r->complete) return;
            r->complete = true;
            r->errorCode = code;
            r->cv.notify_all();
        }
        told.fetch_add(1, std::memory_order_relaxed);
    }
    void free(FloorRecord* r) {
        {
            std::lock_guard<std::mutex> g(m);
            byId.erase(r->id);
        }
        delete r;
        deleted.fetch_add(1, std::memory_order_relaxed);
    }
    FloorRecord* find(long long id) {
        std::lock_guard<std::mutex> g(m);
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : it->second;
    }
};

// Waits (at most 10 s) until `count` reaches `want`.
bool reaches(const std::atomic<long long>& count, long long want) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count.load(std::memory_order_acquire) < want)
        if (std::chrono::steady_clock::now() > until)
            return false;
        else
            std::this_thread::yield();
    return count.load(std::memory_order_acquire) == want;
}

// The CPU time `thread` has used so far.
std::chrono::nanoseconds cpuOf(pthread_t thread) {
    clockid_t clock;
    struct timespec ts {};
    if (pthread_getcpuclockid(thread, &clock) != 0 || clock_gettime(clock, &ts) != 0) return {};
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void BM_FutureResultLife(benchmark::State& state) {
    // A thread some benchmark before left serving is kept; one started here
    // ends with the benchmark.
    bool startedHere = _execDirThread.load() == nullptr;
    const pthread_t execDir = ExecDirThread::ensureStarted(false)->_threadId;
    {
        benchpair::Team team(kThreads);
        CountingListener listener;
        std::atomic<long long> deleted{0};
        FloorList floor;
        benchpair::Pair pair(state,
                             "future result create+complete+free (deleted on the exec-dir "
                             "thread), 8 threads",
                             benchpair::Unit::kItemsPerSecond,
                             static_cast<double>(kBatch) * kThreads);
        long long rounds = 0, made = 0;
        for (auto _ : state) {
            rounds++;
            const long long want = rounds * kBatch * kThreads;
            bool ok = pair.iteration(
                [&] {
                    team.run([&](int) {
                        for (int n = 0; n < kBatch; ++n) {
                            auto* fr = new CountedResult(&listener, &deleted);
                            fr->setError(13);
                            FutureResult::destroy(fr);
                        }
                    });
                    made = want;
                    // The exec-dir thread deletes them after its current
                    // slice (at most 100 ms). The batch is done once it has
                    // deleted all; the wait is not timed, but what the thread
                    // spent meanwhile, the deletions, is.
                    bool all = false;
                    pair.untimed([&] {
                        auto cpu0 = cpuOf(execDir);
                        all = reaches(deleted, want);
                        pair.charge(cpuOf(execDir) - cpu0);
                    });
                    return all && listener.told.load() == want;
                },
                benchpair::Pair::None{},
                [&] {
                    team.run([&](int) {
                        for (int n = 0; n < kBatch; ++n) {
                            FloorRecord* r = floor.make();
                            floor.complete(r, 13);
                            floor.free(r);
                        }
                    });
                    return floor.told.load() == want && floor.deleted.load() == want &&
                           floor.byId.empty();
                });
            if (!ok) break;
        }
        pair.finish();
        // A failed check may leave deletions queued that name `deleted`.
        reaches(deleted, made);
    }
    if (startedHere) ExecDirThread::stopAndJoin();
}
BENCHMARK(BM_FutureResultLife)->UseRealTime();

void BM_FutureResultLockById(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    std::vector<FutureResult*> ours;
    std::vector<FloorRecord*> theirs;
    FloorList floor;
    for (int i = 0; i < kOutstanding; i++) {
        ours.push_back(new FutureResult(nullptr));
        theirs.push_back(floor.make());
    }
    std::unique_ptr<benchpair::Team> team;
    if (threads > 1) team = std::make_unique<benchpair::Team>(threads);
    auto onAll = [&](auto&& job) {
        std::atomic<bool> ok{true};
        if (team)
            // A store of true must never hide another thread's false.
            team->run([&](int t) {
                if (!job(t)) ok = false;
            });
        else
            ok = job(0);
        return ok.load();
    };
    benchpair::Pair pair(state,
                         threads == 1 ? "lockById, 10000 outstanding, 1 thread"
                                      : "lockById, 10000 outstanding, 8 threads",
                         benchpair::Unit::kItemsPerSecond, static_cast<double>(kBatch) * threads);
    unsigned round = 0;
    for (auto _ : state) {
        round++;
        bool ok = pair.iteration(
            [&] {
                return onAll([&](int t) {
                    unsigned k = round * 7919u + static_cast<unsigned>(t) * 104729u;
                    for (int n = 0; n < kBatch; ++n) {
                        FutureResult* want = ours[(k += 2654435761u) % kOutstanding];
                        FutureResult* got = FutureResult::lockById(want->_id);
                        if (got != nullptr) FutureResult::release();
                        if (got != want) return false;
                    }
                    return true;
                });
            },
            benchpair::Pair::None{},
            [&] {
                return onAll([&](int t) {
                    unsigned k = round * 7919u + static_cast<unsigned>(t) * 104729u;
                    for (int n = 0; n < kBatch; ++n) {
                        FloorRecord* want = theirs[(k += 2654435761u) % kOutstanding];
                        if (floor.find(want->id) != want) return false;
                    }
                    return true;
                });
            });
        if (!ok) break;
    }
    pair.finish();
    for (FutureResult* fr : ours) FutureResult::destroy(fr);
    for (FloorRecord* r : theirs) floor.free(r);
}
BENCHMARK(BM_FutureResultLockById)->Arg(1)->Arg(8)->ArgName("threads")->UseRealTime();

}  // namespace
