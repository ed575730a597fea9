// Attribute-map access from Java, per put and get: the native map view
// against a Java HashMap of the same entries, with the same work on a plain
// Java array as the floor. All three sums must agree.

#include <jni.h>

#include <string>

#include "bench/javavm.h"
#include "bench/pair.h"
#include "java/jnienv.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

struct MapHarness {
    JNIEnv* env = nullptr;
    jclass cls = nullptr;
    jmethodID loopNative = nullptr, loopHashMap = nullptr, loopArray = nullptr;
    std::string error;
};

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
        h->loopNative = e->GetStaticMethodID(h->cls, "loopNative", "(I)J");
        h->loopHashMap = e->GetStaticMethodID(h->cls, "loopHashMap", "(I)J");
        h->loopArray = e->GetStaticMethodID(h->cls, "loopArray", "(I)J");
        if (!h->loopNative || !h->loopHashMap || !h->loopArray) {
            e->ExceptionDescribe();
            h->error = "the harness lacks a method";
        }
        return h;
    }();
    return h;
}

void BM_JavaAttributeMapPutGet(benchmark::State& state) {
    MapHarness* h = harness();
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
    const int n = 2000;
    JNIEnv* e = h->env;
    velSetEnv(e);
    jlong expected = e->CallStaticLongMethod(h->cls, h->loopArray, n);
    benchpair::Pair pair(state, "Java attribute map, one put and one get, per item",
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
    for (auto _ : state)
        if (!pair.iteration([&] { return run(h->loopNative); }, [&] { return run(h->loopHashMap); },
                            [&] { return run(h->loopArray); }))
            break;
    pair.finish();
}
BENCHMARK(BM_JavaAttributeMapPutGet)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

#endif
