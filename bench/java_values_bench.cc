// Values crossing between the module and Java: an attribute map of 16
// values made into its Java form and read back, per call, against the same
// map built and read back in plain Java, with an empty native call from Java
// as the floor of a crossing.
//
// The benchmark uses the process's virtual machine when another Java
// benchmark has started it (java_bench.cc lays out the same root), else
// starts one the same way.

#include <jni.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/javavm.h"
#include "bench/jnicount.h"
#include "bench/pair.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jvmstart.h"
#include "java/values.h"
#include "object/any.h"
#include "object/attributes.h"
#include "runtime/log.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

namespace fs = std::filesystem;

jobject JNICALL emptyNative(JNIEnv*, jclass, jobject) {
    return nullptr;
}

struct ValuesHarness {
    JNIEnv* env = nullptr;
    jclass cls = nullptr;
    jmethodID loopEmpty = nullptr, loopPlain = nullptr, loopPlainLarge = nullptr;
    std::string error;
};

JNIEnv* machine(std::string& error) {
    return benchjvm::env(&error);
}

ValuesHarness* harness() {
    static ValuesHarness* h = [] {
        auto* h = new ValuesHarness;
        JNIEnv* e = h->env = machine(h->error);
        if (!e) return h;
        jclass c = e->FindClass("ValuesBench");
        if (!c) {
            e->ExceptionDescribe();
            h->error = "no ValuesBench class";
            return h;
        }
        h->cls = static_cast<jclass>(e->NewGlobalRef(c));
        JNINativeMethod m{const_cast<char*>("emptyNative"),
                          const_cast<char*>("(Ljava/lang/Object;)Ljava/lang/Object;"),
                          reinterpret_cast<void*>(emptyNative)};
        e->RegisterNatives(h->cls, &m, 1);
        h->loopEmpty = e->GetStaticMethodID(h->cls, "loopEmpty", "(I)I");
        h->loopPlain = e->GetStaticMethodID(h->cls, "loopPlain", "(I)I");
        h->loopPlainLarge = e->GetStaticMethodID(h->cls, "loopPlainLarge", "(I)I");
        jmethodID warm = e->GetStaticMethodID(h->cls, "warmUp", "()V");
        if (!h->loopEmpty || !h->loopPlain || !h->loopPlainLarge || !warm) {
            e->ExceptionDescribe();
            h->error = "the harness lacks a method";
            return h;
        }
        e->CallStaticVoidMethod(h->cls, warm);
        if (e->ExceptionCheck()) {
            e->ExceptionDescribe();
            h->error = "the harness failed to warm up";
        }
        return h;
    }();
    return h;
}

// The same 16 values as ValuesBench.loopPlain: int32, text, double, int64 in turn.
std::unique_ptr<Attributes> sixteen() {
    auto a = std::make_unique<Attributes>();
    for (int i = 15; i >= 0; --i) {  // newest first: name0 ends up in front
        std::string name = "name" + std::to_string(i);
        switch (i % 4) {
            case 0:
                a->addAttribute(name.c_str(), new Any(i), 0);
                break;
            case 1:
                a->addAttribute(name.c_str(), new Any(("value " + std::to_string(i)).c_str()), 0);
                break;
            case 2:
                a->addAttribute(name.c_str(), new Any(i * 0.5), 0);
                break;
            default:
                a->addAttribute(name.c_str(), new Any((1LL << 40) + i), 0);
                break;
        }
    }
    return a;
}

void BM_JavaValuesAttributeMap(benchmark::State& state) {
    ValuesHarness* h = harness();
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
    const int n = 2000;
    JNIEnv* e = h->env;
    velSetEnv(e);
    std::unique_ptr<Attributes> attrs = sixteen();
    benchpair::Pair pair(state, "16-value attribute map to Java and back, per call",
                         benchpair::Unit::kNanoseconds, n);
    auto ours = [&] {
        for (int i = 0; i < n; ++i) {
            jobject j = _makeAttributes(e, attrs.get());
            if (!j) return false;
            std::unique_ptr<Attributes> back(unmakeAttributes(e, j));
            e->DeleteLocalRef(j);
            if (!back || back->size() != 16 || !back->getStringAttribute("name13")) return false;
            benchmark::DoNotOptimize(back.get());
        }
        return true;
    };
    auto plain = [&] {
        jint read = e->CallStaticIntMethod(h->cls, h->loopPlain, n);
        benchmark::DoNotOptimize(read);
        return !e->ExceptionCheck() && read == 16 * n;
    };
    auto empty = [&] {
        jint nulls = e->CallStaticIntMethod(h->cls, h->loopEmpty, n);
        benchmark::DoNotOptimize(nulls);
        return !e->ExceptionCheck() && nulls == n;
    };
    // The Java methods the conversion calls are compiled by then, as the
    // plain side's are.
    if (!benchjvm::settle(e, 10, ours, plain, empty))
        return state.SkipWithError("the warm-up gave a wrong result");
    for (auto _ : state)
        if (!pair.iteration(ours, plain, empty)) break;
    pair.finish();
    state.counters["jni"] = jnicount::perItem(e, "16 values to Java and back", n, ours);
}
// A fixed count of batches: every run does the same work.
BENCHMARK(BM_JavaValuesAttributeMap)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(16)
    ->Repetitions(3);

// A peer's large set to Java and back, per entry: n int values under the
// names k0..k(n-1), against the same set built and read in plain Java. The
// time per entry stays flat from 1,000 to 100,000 entries when the
// conversion is linear in the set's size.
void BM_JavaValuesLargeAttributeSet(benchmark::State& state) {
    ValuesHarness* h = harness();
    if (!h->error.empty()) return state.SkipWithError(h->error.c_str());
    const int n = static_cast<int>(state.range(0));
    JNIEnv* e = h->env;
    velSetEnv(e);
    Attributes attrs;
    for (int i = n - 1; i >= 0; --i) {
        char name[16];
        snprintf(name, sizeof name, "k%d", i);
        attrs.addAttribute(name, new Any(i), 0);
    }
    // The plain side makes its names on its first call of this size.
    if (e->CallStaticIntMethod(h->cls, h->loopPlainLarge, n) != n || e->ExceptionCheck())
        return state.SkipWithError("the plain side gave a wrong count");
    benchpair::Pair pair(state,
                         "attribute set of " + std::to_string(n) + " to Java and back, per entry",
                         benchpair::Unit::kNanoseconds, n);
    auto ours = [&] {
        jobject j = _makeAttributes(e, &attrs);
        if (!j) return false;
        std::unique_ptr<Attributes> back(unmakeAttributes(e, j));
        e->DeleteLocalRef(j);
        if (!back || back->size() != n) return false;
        benchmark::DoNotOptimize(back.get());
        return true;
    };
    auto plain = [&] {
        jint read = e->CallStaticIntMethod(h->cls, h->loopPlainLarge, n);
        benchmark::DoNotOptimize(read);
        return !e->ExceptionCheck() && read == n;
    };
    for (auto _ : state)
        if (!pair.iteration(ours, plain, benchpair::Pair::None{})) break;
    pair.finish();
}
BENCHMARK(BM_JavaValuesLargeAttributeSet)
    ->Arg(1000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

}  // namespace

#endif
