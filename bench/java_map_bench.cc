// Attribute-map access from Java, per put and get: the native map view
// against a Java HashMap of the same entries, with the same work on a plain
// Java array as the floor. All three sums must agree.

#include <jni.h>

#include <string>

#include "bench/javavm.h"
#include "bench/jnicount.h"
#include "bench/pair.h"
#include "java/jnienv.h"
#include "java/jstrings.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

// Every run does the same batches: a count chosen by the library from the
// first batches' speed made the rows do different work from run to run.
// About half a second per repetition.
constexpr int kIterations = 400;
// 200 batches of 2,000 items: past the point where the JIT has compiled
// both the Java loops and the map methods they call.
constexpr int kSettleRounds = 200;

struct MapHarness {
    JNIEnv* env = nullptr;
    jclass cls = nullptr;
    jmethodID loopNative = nullptr, loopNativeMap = nullptr, loopHashMap = nullptr, loopArray = nullptr;
    jmethodID loopKeyOnly = nullptr, loopEmptyNative = nullptr;
    std::string error;
};

// The key's conversion as the map natives make it (JStringName), nothing
// else: the share of a map call no map can avoid.
jint JNICALL keyOnly(JNIEnv* env, jclass, jstring key) {
    JStringName n(env, key);
    return n.c_str() ? static_cast<jint>(n.c_str()[0] & 1) : 0;
}

jint JNICALL emptyNative(JNIEnv*, jclass, jstring key) {
    return key ? 1 : 0;
}

MapHarness* harness() {
    static MapHarness* h = [] {
        auto* h = new MapHarness;
        JNIEnv* e = h->env = benchjvm::env(&h->error);
        if (!e) return h;
        jclass c = e->FindClass("MapBench");
        if (!c) {
            e->ExceptionDescribe();
            h->error = "no MapBench class";
            return h;
        }
        h->cls = static_cast<jclass>(e->NewGlobalRef(c));
        JNINativeMethod natives[] = {
            {const_cast<char*>("keyOnly"), const_cast<char*>("(Ljava/lang/String;)I"),
             reinterpret_cast<void*>(keyOnly)},
            {const_cast<char*>("emptyNative"), const_cast<char*>("(Ljava/lang/String;)I"),
             reinterpret_cast<void*>(emptyNative)},
        };
        if (e->RegisterNatives(h->cls, natives, 2) != 0) {
            e->ExceptionDescribe();
            h->error = "the harness natives do not register";
            return h;
        }
        h->loopKeyOnly = e->GetStaticMethodID(h->cls, "loopKeyOnly", "(I)J");
        h->loopEmptyNative = e->GetStaticMethodID(h->cls, "loopEmptyNative", "(I)J");
        h->loopNative = e->GetStaticMethodID(h->cls, "loopNative", "(I)J");
        h->loopNativeMap = e->GetStaticMethodID(h->cls, "loopNativeMap", "(I)J");
        h->loopHashMap = e->GetStaticMethodID(h->cls, "loopHashMap", "(I)J");
        h->loopArray = e->GetStaticMethodID(h->cls, "loopArray", "(I)J");
        if (!h->loopNative || !h->loopNativeMap || !h->loopHashMap || !h->loopArray ||
            !h->loopKeyOnly || !h->loopEmptyNative) {
            e->ExceptionDescribe();
            h->error = "the harness lacks a method";
        }
        return h;
    }();
    return h;
}

// One item: a put and a get, through the typed accessors (typed) or the Map
// interface with boxed values (map), against HashMap.put and get.
void javaAttributeMap(benchmark::State& state, bool typed) {
    MapHarness* h = harness();
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
    const int n = 2000;
    JNIEnv* e = h->env;
    velSetEnv(e);
    jlong expected = e->CallStaticLongMethod(h->cls, h->loopArray, n);
    benchpair::Pair pair(state,
                         typed ? "Java attribute map, typed put and get, per item"
                               : "Java attribute map, Map put and get, per item",
                         benchpair::Unit::kNanoseconds, n);
    auto run = [&](jmethodID m) {
        jlong sum = e->CallStaticLongMethod(h->cls, m, n);
        benchmark::DoNotOptimize(sum);
        if (e->ExceptionCheck()) {
            e->ExceptionDescribe();
            return false;
        }
        return sum == expected;
    };
    jmethodID ours = typed ? h->loopNative : h->loopNativeMap;
    auto oursSide = [&] { return run(ours); };
    auto peerSide = [&] { return run(h->loopHashMap); };
    auto floorSide = [&] { return run(h->loopArray); };
    if (!benchjvm::settle(e, kSettleRounds, oursSide, peerSide, floorSide))
        return state.SkipWithError("the warm-up gave a wrong result");
    for (auto _ : state)
        if (!pair.iteration(oursSide, peerSide, floorSide)) break;
    pair.finish();
    state.counters["jni"] =
        jnicount::perItem(e, typed ? "typed put and get" : "Map put and get", n, oursSide);
}

void BM_JavaAttributeMapPutGet(benchmark::State& state) {
    javaAttributeMap(state, true);
}
BENCHMARK(BM_JavaAttributeMapPutGet)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(3);

void BM_JavaAttributeMapMapPutGet(benchmark::State& state) {
    javaAttributeMap(state, false);
}
BENCHMARK(BM_JavaAttributeMapMapPutGet)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(3);

// The floor of any map reached through natives, per item of the loops
// above: two crossings that convert their keys and do nothing else,
// against the same HashMap put and get, with two empty crossings as the
// floor. Its ratio is the least a map row can reach while each call
// converts its key.
void BM_JavaAttributeMapKeyFloor(benchmark::State& state) {
    MapHarness* h = harness();
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
    const int n = 2000;
    JNIEnv* e = h->env;
    velSetEnv(e);
    auto sumOf = [&](jmethodID m) {
        jlong sum = e->CallStaticLongMethod(h->cls, m, n);
        if (e->ExceptionCheck()) e->ExceptionDescribe();
        return sum;
    };
    // The key loop's and the HashMap loop's sums are the same every run; the
    // empty one's is 2 per item.
    const jlong keySum = sumOf(h->loopKeyOnly);
    const jlong mapSum = sumOf(h->loopHashMap);
    benchpair::Pair pair(state, "Java map natives' key conversion alone, per item (two calls)",
                         benchpair::Unit::kNanoseconds, n);
    auto run = [&](jmethodID m, jlong expected) {
        jlong sum = sumOf(m);
        benchmark::DoNotOptimize(sum);
        return !e->ExceptionCheck() && sum == expected;
    };
    auto oursSide = [&] { return run(h->loopKeyOnly, keySum); };
    auto peerSide = [&] { return run(h->loopHashMap, mapSum); };
    auto floorSide = [&] { return run(h->loopEmptyNative, 2LL * n); };
    if (!benchjvm::settle(e, kSettleRounds, oursSide, peerSide, floorSide))
        return state.SkipWithError("the warm-up gave a wrong result");
    for (auto _ : state)
        if (!pair.iteration(oursSide, peerSide, floorSide)) break;
    pair.finish();
}
BENCHMARK(BM_JavaAttributeMapKeyFloor)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kIterations)
    ->Repetitions(3);

}  // namespace

#endif
