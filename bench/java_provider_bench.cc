// A local execute through a directory provider written in Java, per call:
// JavaFederatedSPI::execute called natively with a native FutureResult (the
// arguments converted to Java, the shadows made, the Java method run, its
// answer converted back and the result completed), against the provider's
// same work called in plain Java through one JNI call (the peer), with an
// empty JNI call into Java as the floor.
//
// The virtual machine is the benchmark binary's one: started here from a
// copy of the installation root with the Java harness (bench/java) in
// lib/boot, unless a benchmark before this one started it the same way.

#include <jni.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/javavm.h"
#include "bench/jnicount.h"
#include "bench/pair.h"
#include "coms/principal.h"
#include "dir/directoryobject.h"
#include "dir/futureresult.h"
#include "java/hostentry.h"
#include "java/javaspi.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/jvmstart.h"
#include "object/any.h"
#include "runtime/log.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

namespace fs = std::filesystem;



struct Provider {
    JNIEnv* env = nullptr;
    jclass cls = nullptr;          // global
    jobject provider = nullptr;    // global, the Java provider
    jobject javaObject = nullptr;  // global, a DirectoryObject for the plain call
    jmethodID plain = nullptr, empty = nullptr;
    std::unique_ptr<DirectorySPI> spi;
    std::string error;
};

// The process's one virtual machine, shared by every Java benchmark.
JNIEnv* benchVM(std::string& error) {
    return benchjvm::env(&error);
}

Provider* provider() {
    static Provider* p = [] {
        auto* p = new Provider;
        JNIEnv* e = p->env = benchVM(p->error);
        if (!e) return p;
        velSetEnv(e);
        jclass c = e->FindClass("ProviderBench");
        if (!c) {
            e->ExceptionDescribe();
            p->error = "no ProviderBench class";
            return p;
        }
        p->cls = static_cast<jclass>(e->NewGlobalRef(c));
        jobject o = e->NewObject(c, e->GetMethodID(c, "<init>", "()V"));
        p->plain = e->GetStaticMethodID(c, "plainExecute",
                                        "(LProviderBench;Lcom/quen/vantrel/DirectoryObject;II)I");
        p->empty = e->GetStaticMethodID(c, "empty", "(II)I");
        jclass dc = e->FindClass("com/quen/vantrel/DirectoryObject");
        jobject id = newJString(e, "asset-1");
        jobject domain = newJString(e, "Dbench");
        jobject jo =
            dc ? e->NewObject(
                     dc, e->GetMethodID(dc, "<init>", "(Ljava/lang/String;Ljava/lang/Object;)V"),
                     domain, id)
               : nullptr;
        if (!o || !p->plain || !p->empty || !jo || e->ExceptionCheck()) {
            e->ExceptionDescribe();
            p->error = "the provider harness lacks a member";
            return p;
        }
        p->provider = e->NewGlobalRef(o);
        p->javaObject = e->NewGlobalRef(jo);
        p->spi.reset(newJavaFederatedSPI(e, o));
        for (jobject r : {static_cast<jobject>(c), o, static_cast<jobject>(dc), id, domain, jo})
            e->DeleteLocalRef(r);
        return p;
    }();
    return p;
}

void BM_JavaProviderExecute(benchmark::State& state) {
    Provider* p = provider();
    if (!p->error.empty()) return state.SkipWithError(p->error.c_str());
    JNIEnv* e = p->env;
    const int n = 20000;
    Principal principal("1`bench,t`vbench,t,Admins`", "corp", "PV", 1);
    Any id("asset-1");
    DirectoryObject object("Dbench", &id);
    benchpair::Pair pair(state, "Java provider execute called natively, per call",
                         benchpair::Unit::kNanoseconds, n);
    auto viaProvider = [&] {
        long long sum = 0;
        for (int i = 0; i < n; ++i) {
            Any a(i), b(7);
            Any* args[] = {&a, &b, nullptr};
            auto* fr = new FutureResult(nullptr);
            int rc = p->spi->execute(&principal, &object, "add", args, fr);
            bool ok = rc == 0 && fr->_complete && fr->_result && fr->_result->getType() == 3;
            if (ok) sum += fr->_result->getInt32();
            FutureResult::destroy(fr);
            if (!ok) return false;
        }
        benchmark::DoNotOptimize(sum);
        return sum == static_cast<long long>(n) * (n - 1) / 2 + 7LL * n;
    };
    auto plainJava = [&] {
        long long sum = 0;
        for (int i = 0; i < n; ++i)
            sum += e->CallStaticIntMethod(p->cls, p->plain, p->provider, p->javaObject, i, 7);
        benchmark::DoNotOptimize(sum);
        return !e->ExceptionCheck() && sum == static_cast<long long>(n) * (n - 1) / 2 + 7LL * n;
    };
    auto emptyCall = [&] {
        long long sum = 0;
        for (int i = 0; i < n; ++i) sum += e->CallStaticIntMethod(p->cls, p->empty, i, 7);
        benchmark::DoNotOptimize(sum);
        return !e->ExceptionCheck() && sum == static_cast<long long>(n) * (n - 1) / 2 + 7LL * n;
    };
    if (!benchjvm::settle(e, 5, viaProvider, plainJava, emptyCall))
        return state.SkipWithError("the warm-up gave a wrong result");
    for (auto _ : state)
        if (!pair.iteration(viaProvider, plainJava, emptyCall)) break;
    pair.finish();
    state.counters["jni"] = jnicount::perItem(e, "provider execute", n, viaProvider);
}
// A fixed count of batches: every run does the same work.
BENCHMARK(BM_JavaProviderExecute)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->Repetitions(3);

}  // namespace

#endif
