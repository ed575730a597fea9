// User and group names per second through the credentials helper, beside the C
// library's getpwuid_r/getgrgid_r in this process on the same ids (root, 0).
//
// "warm" answers from the cache (the first call of the run fills it); "cold"
// makes the cache stale before each call, so every call starts a helper
// child. The floor copies the cached name into the caller's buffer without
// the slot, cache or child. Each of ours carries the counter vs_glibc: its
// rate divided by the C library's from the run just before it.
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

double g_glibcRate[2];  // [0] users, [1] groups

double rate(benchmark::State& state, std::chrono::steady_clock::time_point t0) {
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return double(state.iterations()) / s;
}

// Children are not waited for by the lookup; let the system reap them.
struct ReapChildren {
    ReapChildren() { old = signal(SIGCHLD, SIG_IGN); }
    ~ReapChildren() { signal(SIGCHLD, old); }
    sighandler_t old;
};

void BM_GlibcGetUserName(benchmark::State& state) {
    passwd pw, *result;
    char buffer[1024];
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (getpwuid_r(0, &pw, buffer, sizeof buffer, &result) != 0 || !result ||
            strcmp(pw.pw_name, "root") != 0) {
            state.SkipWithError("getpwuid_r failed");
            break;
        }
        benchmark::DoNotOptimize(pw.pw_name);
    }
    g_glibcRate[0] = rate(state, t0);
}

void BM_GlibcGetGroupName(benchmark::State& state) {
    group gr, *result;
    char buffer[1024];
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (getgrgid_r(0, &gr, buffer, sizeof buffer, &result) != 0 || !result ||
            strcmp(gr.gr_name, "root") != 0) {
            state.SkipWithError("getgrgid_r failed");
            break;
        }
        benchmark::DoNotOptimize(gr.gr_name);
    }
    g_glibcRate[1] = rate(state, t0);
}

// Ours: state.range(0) 0 users, 1 groups; state.range(1) 1 cold.
void BM_CredsGetName(benchmark::State& state) {
    ReapChildren reap;
    commandPath = VANTREL_PROGRAM_CREDHELPER;
    bool groups = state.range(0) == 1, cold = state.range(1) == 1;
    char name[64];
    auto ask = [&] {
        return groups ? s_getgroupname(0, name, sizeof name) : s_getusername(0, name, sizeof name);
    };
    if (ask() != 0) {
        state.SkipWithError("lookup through the helper failed");
        return;
    }
    auto t0 = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (cold) timeoutCredsCache();
        if (ask() != 0 || strcmp(name, "root") != 0) {
            state.SkipWithError("lookup through the helper failed");
            break;
        }
        benchmark::DoNotOptimize(name);
    }
    double ours = rate(state, t0);
    if (g_glibcRate[groups]) state.counters["vs_glibc"] = ours / g_glibcRate[groups];
    credCleanup();
}

// The floor: the copy out of a cached row alone.
void BM_CredsCopyFloor(benchmark::State& state) {
    const char* cached = "root";
    char name[64];
    for (auto _ : state) {
        benchmark::DoNotOptimize(cached);
        size_t n = strnlen(cached, sizeof name - 1);
        memcpy(name, cached, n);
        name[n] = 0;
        benchmark::DoNotOptimize(name);
    }
}

BENCHMARK(BM_GlibcGetUserName);
BENCHMARK(BM_CredsGetName)->ArgNames({"group", "cold"})->Args({0, 0});
BENCHMARK(BM_GlibcGetUserName);
BENCHMARK(BM_CredsGetName)->ArgNames({"group", "cold"})->Args({0, 1})->Iterations(300);
BENCHMARK(BM_GlibcGetGroupName);
BENCHMARK(BM_CredsGetName)->ArgNames({"group", "cold"})->Args({1, 0});
BENCHMARK(BM_GlibcGetGroupName);
BENCHMARK(BM_CredsGetName)->ArgNames({"group", "cold"})->Args({1, 1})->Iterations(300);
BENCHMARK(BM_CredsCopyFloor);

}  // namespace
