// Future results: the life of one result (create, complete, free) from 8
// threads, and lookups by id with 10,000 results outstanding, from 1 and 8
// threads. Beside ours, the floor: the same work on a std::unordered_map under
// a std::mutex (an id counter and the map for the list, a mutex and condition
// per record for its completion). No exec-dir thread serves here, so a
// destroyed result is deleted by the call that frees it, as the floor's is.
// Each side's results are checked: every listener told once, every result
// freed, every lookup finding the right record.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "bench/pair.h"
#include "bench/team.h"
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
    }
    FloorRecord* find(long long id) {
        std::lock_guard<std::mutex> g(m);
        auto it = byId.find(id);
        return it == byId.end() ? nullptr : it->second;
    }
};

void BM_FutureResultLife(benchmark::State& state) {
    benchpair::Team team(kThreads);
    CountingListener listener;
    FloorList floor;
    int baseline = FutureResult::_futureResults.load();
    benchpair::Pair pair(state, "future result create+complete+free, 8 threads",
                         benchpair::Unit::kItemsPerSecond, static_cast<double>(kBatch) * kThreads);
    long long rounds = 0;
    for (auto _ : state) {
        rounds++;
        bool ok = pair.iteration(
            [&] {
                team.run([&](int) {
                    for (int n = 0; n < kBatch; ++n) {
                        auto* fr = new FutureResult(&listener);
                        fr->setError(13);
                        FutureResult::destroy(fr);
                    }
                });
                return listener.told.load() == rounds * kBatch * kThreads &&
                       FutureResult::_futureResults.load() == baseline;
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
                return floor.told.load() == rounds * kBatch * kThreads && floor.byId.empty();
            });
        if (!ok) break;
    }
    pair.finish();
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
