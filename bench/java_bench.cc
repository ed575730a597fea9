// The cost of crossing between Java and the module.
//
// The benchmark binary starts one virtual machine (on the first of these
// benchmarks) from a copy of the installation root with the Java harness
// (bench/java) in lib/boot, then measures:
//   - a native of the module called from a Java loop, against the same work
//     as a plain Java method, with an empty JNI native as the floor;
//   - a delivery from native code to a Java listener on the helper thread,
//     against the same Java call made directly on the posting thread.

#include <jni.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bench/javavm.h"
#include "bench/pair.h"
#include "java/helperthread.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jvmstart.h"
#include "runtime/log.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

jobject JNICALL emptyNative(JNIEnv*, jclass, jobject) {
    return nullptr;
}

struct Harness {
    JNIEnv* env = nullptr;
    jclass cls = nullptr;
    jmethodID loopModule = nullptr, loopEmpty = nullptr, loopPlain = nullptr;
    jobject counter = nullptr;  // global reference to a JavaBenchHarness$Counter
    jfieldID count = nullptr;
    jmethodID propertiesChanged = nullptr;
    std::string error;
};

Harness* harness() {
    static Harness* h = [] {
        auto* h = new Harness;
        JNIEnv* e = h->env = benchjvm::env(&h->error);
        if (!e) return h;
        jclass c = e->FindClass("JavaBenchHarness");
        if (!c) {
            e->ExceptionDescribe();
            h->error = "no JavaBenchHarness class";
            return h;
        }
        h->cls = static_cast<jclass>(e->NewGlobalRef(c));
        JNINativeMethod m{const_cast<char*>("emptyNative"),
                          const_cast<char*>("(Ljava/lang/Object;)Ljava/lang/Object;"),
                          reinterpret_cast<void*>(emptyNative)};
        e->RegisterNatives(h->cls, &m, 1);
        h->loopModule = e->GetStaticMethodID(h->cls, "loopModuleNative", "(I)I");
        h->loopEmpty = e->GetStaticMethodID(h->cls, "loopEmptyNative", "(I)I");
        h->loopPlain = e->GetStaticMethodID(h->cls, "loopPlain", "(I)I");
        jmethodID warm = e->GetStaticMethodID(h->cls, "warmUp", "()V");
        jclass cc = e->FindClass("JavaBenchHarness$Counter");
        if (!h->loopModule || !h->loopEmpty || !h->loopPlain || !warm || !cc) {
            e->ExceptionDescribe();
            h->error = "the harness lacks a method";
            return h;
        }
        e->CallStaticVoidMethod(h->cls, warm);
        jobject counter = e->NewObject(cc, e->GetMethodID(cc, "<init>", "()V"));
        h->counter = e->NewGlobalRef(counter);
        h->count = e->GetFieldID(cc, "count", "I");
        h->propertiesChanged = e->GetMethodID(cc, "propertiesChanged", "()V");
        if (e->ExceptionCheck()) {
            e->ExceptionDescribe();
            h->error = "the harness failed to warm up";
        }
        return h;
    }();
    return h;
}

void BM_JavaNativeCrossing(benchmark::State& state) {
    Harness* h = harness();
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
    const int n = 100000;
    JNIEnv* e = h->env;
    benchpair::Pair pair(state, "Java loop calling a module native, per call",
                         benchpair::Unit::kNanoseconds, n);
    auto loop = [&](jmethodID m) {
        jint nulls = e->CallStaticIntMethod(h->cls, m, n);
        benchmark::DoNotOptimize(nulls);
        return !e->ExceptionCheck() && nulls == n;
    };
    for (auto _ : state)
        if (!pair.iteration([&] { return loop(h->loopModule); }, [&] { return loop(h->loopPlain); },
                            [&] { return loop(h->loopEmpty); }))
            break;
    pair.finish();
}
BENCHMARK(BM_JavaNativeCrossing)->Unit(benchmark::kMillisecond)->Repetitions(3);

void BM_JavaHelperDelivery(benchmark::State& state) {
    Harness* h = harness();
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
    const int n = 2000;
    JNIEnv* e = h->env;
    benchpair::Pair pair(state, "native to Java listener on the helper thread, per delivery",
                         benchpair::Unit::kNanoseconds, n);
    auto delivered = [&] { return e->GetIntField(h->counter, h->count); };
    auto viaHelper = [&] {
        int start = delivered();
        for (int i = 0; i < n; ++i)
            if (queueEventToJavaWorker(h->counter) != 0) return false;
        // Every delivery has run once the count has moved by n.
        for (long spins = 0; delivered() - start < n; ++spins)
            if (spins > 2000000000L) return false;
        return delivered() - start == n;
    };
    auto direct = [&] {
        int start = delivered();
        for (int i = 0; i < n; ++i) e->CallVoidMethod(h->counter, h->propertiesChanged);
        return !e->ExceptionCheck() && delivered() - start == n;
    };
    for (auto _ : state)
        if (!pair.iteration(viaHelper, direct, benchpair::Pair::None{})) break;
    pair.finish();
}
BENCHMARK(BM_JavaHelperDelivery)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

#endif
