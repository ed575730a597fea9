// User and group names through the credentials helper, beside the C library's
// getpwuid_r/getgrgid_r in this process on the same id (root, 0), and a floor
// that only copies a cached name into the caller's buffer.
//
// The three run in turn in each iteration, each over a batch of the same
// lookups, so every ratio compares figures from the same moments of the run.
// "warm" answers from the cache (filled before the loop); "cold" makes the
// cache stale before each of ours, so each starts a helper child (batches of
// one). Counters: nanoseconds per lookup of each side, and our time over the
// C library's. A warm row compares our cache hit with an uncached C library
// lookup, so it is labelled and named as such (cache_hit_vs_glibc), not as
// one lookup against another; the cold row (ours_vs_glibc) is the lookup.
#include <benchmark/benchmark.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <string>

#include "coms/accounts.h"
#include "coms/creds.h"

namespace {

using Clock = std::chrono::steady_clock;

// Children are not waited for by the lookup; let the system reap them.
struct ReapChildren {
    ReapChildren() { old = signal(SIGCHLD, SIG_IGN); }
    ~ReapChildren() { signal(SIGCHLD, old); }
    sighandler_t old;
};

bool glibcName(bool groups, char* out, size_t size) {
    char buffer[1024];
    const char* name = nullptr;
    if (groups) {
        group gr, *result = nullptr;
        if (getgrgid_r(0, &gr, buffer, sizeof buffer, &result) == 0 && result) name = gr.gr_name;
    } else {
        passwd pw, *result = nullptr;
        if (getpwuid_r(0, &pw, buffer, sizeof buffer, &result) == 0 && result) name = pw.pw_name;
    }
    if (!name) return false;
    snprintf(out, size, "%s", name);
    return true;
}

// state.range(0): 0 users, 1 groups; state.range(1): 1 cold.
void BM_CredsVsGlibc(benchmark::State& state) {
    ReapChildren reap;
    commandPath = VANTREL_PROGRAM_CREDHELPER;
    const bool groups = state.range(0) == 1, cold = state.range(1) == 1;
    const int batch = cold ? 1 : 64;
    char name[64];
    auto ours = [&] {
        return groups ? s_getgroupname(0, name, sizeof name) : s_getusername(0, name, sizeof name);
    };
    if (ours() != 0 || strcmp(name, "root") != 0) {
        state.SkipWithError("lookup through the helper failed");
        return;
    }
    const char* cached = "root";
    Clock::duration tGlibc{}, tOurs{}, tFloor{};
    long lookups = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        for (int i = 0; i < batch; i++) {
            if (!glibcName(groups, name, sizeof name) || strcmp(name, "root") != 0) {
                state.SkipWithError("the C library's lookup failed");
                return;
            }
            benchmark::DoNotOptimize(name);
        }
        auto t1 = Clock::now();
        for (int i = 0; i < batch; i++) {
            if (cold) timeoutCredsCache();
            if (ours() != 0 || strcmp(name, "root") != 0) {
                state.SkipWithError("lookup through the helper failed");
                return;
            }
            benchmark::DoNotOptimize(name);
        }
        auto t2 = Clock::now();
        for (int i = 0; i < batch; i++) {
            benchmark::DoNotOptimize(cached);
            size_t n = strnlen(cached, sizeof name - 1);
            memcpy(name, cached, n);
            name[n] = 0;
            benchmark::DoNotOptimize(name);
        }
        auto t3 = Clock::now();
        if (strcmp(name, "root") != 0) {
            state.SkipWithError("floor copy failed");
            return;
        }
        tGlibc += t1 - t0;
        tOurs += t2 - t1;
        tFloor += t3 - t2;
        lookups += batch;
    }
    auto ns = [&](Clock::duration d) {
        return std::chrono::duration<double, std::nano>(d).count() / double(lookups);
    };
    state.counters["glibc_ns"] = ns(tGlibc);
    state.counters["ours_ns"] = ns(tOurs);
    state.counters["floor_ns"] = ns(tFloor);
    state.counters[cold ? "ours_vs_glibc" : "cache_hit_vs_glibc"] = ns(tOurs) / ns(tGlibc);
    state.SetLabel(cold ? "cold: helper lookup vs glibc lookup"
                        : "warm: our cache hit vs an uncached glibc lookup");
    credCleanup();
}

BENCHMARK(BM_CredsVsGlibc)->ArgNames({"group", "cold"})->Args({0, 0});
BENCHMARK(BM_CredsVsGlibc)->ArgNames({"group", "cold"})->Args({0, 1})->Iterations(300);
BENCHMARK(BM_CredsVsGlibc)->ArgNames({"group", "cold"})->Args({1, 0});
BENCHMARK(BM_CredsVsGlibc)->ArgNames({"group", "cold"})->Args({1, 1})->Iterations(300);

}  // namespace
