// A script run from Java through the natives (parsed once, run many times
// over one root scope, each run's output taken from its Result) against the
// same script parsed once and run natively over a root scope of its own, per
// run. The tiny script shows what one run costs across JNI; the shared
// benchmark scripts (each of the folder's, by index) show it beside real work. Both sides must print the
// expected text on every run.

#include <jni.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/javavm.h"
#include "bench/pair.h"
#include "bench/xpl_bench.h"
#include "java/jnienv.h"
#include "object/translatable.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "xpl/parser.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace {

struct Work {
    std::string name, text, expected;  // expected: the printed text, lines ended by "\n"
    int runs;                          // runs per side and iteration
};

// 0: a tiny script; 1 and up: the shared benchmark scripts in name order.
bool workOf(int which, Work* w, std::string* error) {
    if (which == 0) {
        *w = {"tiny.js", "console.println(6 * 7);", "42\n", 2000};
        return true;
    }
    const std::vector<xplbench::Script>& all = xplbench::scripts(error);
    if (which > static_cast<int>(all.size())) {
        if (error->empty()) *error = "no such script";
        return false;
    }
    const xplbench::Script& s = all[which - 1];
    if (s.expected.empty()) {
        *error = "no expected lines for " + s.name;
        return false;
    }
    std::string text;
    for (const std::string& l : s.expected) text += l + "\n";
    *w = {s.name, s.text, text, 1};
    return true;
}

class NativeRun {
  public:
    explicit NativeRun(const Work& w)
        : _root(Parser::buildRootVarSet()), _parser(w.name.c_str(), w.text.c_str(), nullptr, 1, 1, false) {
        _parser._stdOutput = &_out;
        _parsed = _parser.parseScript();
    }
    bool parsed() const { return _parsed; }
    // n runs; how many printed exactly `expected`.
    int run(int n, const std::string& expected) {
        int good = 0;
        for (int i = 0; i < n; i++) {
            bool ok = _parser.executeScript(nullptr, _root.get());
            StringBuilder* b = _out.getBuilder();
            if (ok && b && b->get() && expected.compare(0, std::string::npos, b->get(), b->length()) == 0)
                good++;
            if (b) b->clear();
        }
        return good;
    }

  private:
    std::unique_ptr<ObjRef> _root;
    MemoryFile _out;
    Parser _parser;
    bool _parsed = false;
};

void BM_JavaScriptRun(benchmark::State& state) {
    std::string error;
    Work w;
    if (!workOf(static_cast<int>(state.range(0)), &w, &error)) return state.SkipWithError(error.c_str());
    JNIEnv* e = benchjvm::env(&error);
    if (!e) return state.SkipWithError(error.c_str());
    velSetEnv(e);
    jclass cls = e->FindClass("XplBench");
    jmethodID init = cls ? e->GetMethodID(cls, "<init>", "(Ljava/lang/String;Ljava/lang/String;)V") : nullptr;
    jmethodID run = cls ? e->GetMethodID(cls, "run", "(ILjava/lang/String;)I") : nullptr;
    jmethodID close = cls ? e->GetMethodID(cls, "close", "()V") : nullptr;
    if (!init || !run || !close) {
        e->ExceptionDescribe();
        return state.SkipWithError("the XplBench harness is missing");
    }
    jstring name = e->NewStringUTF(w.name.c_str());
    jstring text = e->NewStringUTF(w.text.c_str());
    jstring expected = e->NewStringUTF(w.expected.c_str());
    jobject java = e->NewObject(cls, init, name, text);
    if (!java) {
        e->ExceptionDescribe();
        return state.SkipWithError("the script does not parse from Java");
    }
    NativeRun native(w);
    if (!native.parsed()) return state.SkipWithError("the script does not parse natively");

    benchpair::Pair pair(state, "Script run from Java against natively, " + w.name + ", per run",
                         benchpair::Unit::kMicroseconds, w.runs);
    auto fromJava = [&] {
        jint good = e->CallIntMethod(java, run, w.runs, expected);
        if (e->ExceptionCheck()) {
            e->ExceptionDescribe();
            return false;
        }
        benchmark::DoNotOptimize(good);
        return good == w.runs;
    };
    auto natively = [&] {
        int good = native.run(w.runs, w.expected);
        benchmark::DoNotOptimize(good);
        return good == w.runs;
    };
    for (auto _ : state)
        if (!pair.iteration(fromJava, natively, benchpair::Pair::None{})) break;
    pair.finish();
    e->CallVoidMethod(java, close);
    for (jobject o : {static_cast<jobject>(name), static_cast<jobject>(text),
                      static_cast<jobject>(expected), java, static_cast<jobject>(cls)})
        e->DeleteLocalRef(o);
}
BENCHMARK(BM_JavaScriptRun)->DenseRange(0, 6)->Unit(benchmark::kMillisecond)->Repetitions(3);

}  // namespace

#endif
