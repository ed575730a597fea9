// Script evaluation: each benchmark script of the shared folder run by our
// evaluator, by Duktape and by MuJS in the same benchmark. Ours runs over a
// root variable set (Parser::buildRootVarSet), so the scripts meet the real
// built-ins: JSON, string and array members, patterns, and `console`, whose
// println writes to the parser's standard output, a MemoryFile read after
// every run. Each peer's embedding gives the script a native
// `console.println` that appends the text of its argument and a newline to a
// buffer of the benchmark.
//
// Each engine compiles the script once before the loop (ours: parseScript);
// the timed part is one run of the compiled script, in one global scope that
// lives as long as the benchmark. Every engine runs the script once before
// anything is timed, and after every run, timed or not, the printed lines
// must be those of the folder's README, for all three; a wrong line or a
// failed run ends the benchmark with an error that names the engine.
//
// Counters: ours_ms, duktape_ms, mujs_ms (per run), and ours_vs_duktape,
// ours_vs_mujs: our time over the peer's (below 1: ours is faster).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "bench/xpl_bench.h"
#include "object/any.h"
#include "object/translatable.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "xpl/error.h"
#include "xpl/parser.h"

#if defined(HAVE_DUKTAPE) && defined(HAVE_MUJS)
#include <duktape.h>
#include <mujs.h>

namespace {

// ---------------------------------------------------------------- ours

class Ours {
  public:
    // The script's global scope is a root variable set, as for any script run:
    // the built-in classes (JSON, Math, strings, arrays, patterns) and the
    // real `console`, whose println writes to the parser's standard output,
    // here a buffer of the benchmark.
    explicit Ours(const xplbench::Script& s)
        : _scopeRef(Parser::buildRootVarSet()),
          _parser(s.name.c_str(), s.text.c_str(), nullptr, 1, 0, false) {
        _parser._stdOutput = &_output;
        _parsed = _parser.parseScript();
    }

    // One run; its printed text goes to *out, a failure's text to *error.
    bool run(std::string* out, std::string* error) {
        if (_output.getBuilder() != nullptr) _output.getBuilder()->clear();
        bool ok = _parsed && _parser.executeScript(nullptr, _scopeRef.get());
        const StringBuilder* b = _output.getBuilder();
        out->assign(b != nullptr && b->get() != nullptr ? b->get() : "",
                    b != nullptr ? b->length() : 0);
        if (!ok) *error = errorText();
        return ok;
    }

  private:
    std::string errorText() {
        if (_parser._error == nullptr) return _parsed ? "no error recorded" : "parse failed";
        char* text = _parser._error->toString(&_parser);
        std::string s = text != nullptr ? text : "";
        free(text);
        // The message and the innermost place, on one line.
        size_t nl = s.find('\n');
        if (nl == std::string::npos) return s;
        size_t next = s.find('\n', nl + 1);
        return s.substr(0, nl) + " " + xplbench::trim(s.substr(nl + 1, next - nl - 1));
    }

    std::unique_ptr<ObjRef> _scopeRef;
    MemoryFile _output;
    Parser _parser;
    bool _parsed = false;
};

// ---------------------------------------------------------------- Duktape

duk_ret_t dukPrintln(duk_context* ctx) {
    duk_memory_functions f;
    duk_get_memory_functions(ctx, &f);
    auto* out = static_cast<std::string*>(f.udata);
    out->append(duk_safe_to_string(ctx, 0));
    out->push_back('\n');
    return 0;
}

void dukFatal(void*, const char* message) {
    fprintf(stderr, "duktape: %s\n", message != nullptr ? message : "fatal error");
    abort();
}

class Duktape {
  public:
    explicit Duktape(const xplbench::Script& s)
        : _ctx(duk_create_heap(nullptr, nullptr, nullptr, &_output, dukFatal)) {
        if (_ctx == nullptr) return;
        duk_push_global_object(_ctx);
        duk_push_object(_ctx);
        duk_push_c_function(_ctx, dukPrintln, 1);
        duk_put_prop_string(_ctx, -2, "println");
        duk_put_prop_string(_ctx, -2, "console");
        duk_pop(_ctx);
        _parsed = duk_pcompile_string(_ctx, 0, s.text.c_str()) == 0;
        _function = duk_get_top_index(_ctx);
    }
    ~Duktape() {
        if (_ctx != nullptr) duk_destroy_heap(_ctx);
    }

    bool run(std::string* out, std::string* error) {
        _output.clear();
        if (_ctx == nullptr || !_parsed) {
            *error = _ctx == nullptr ? "no heap" : "compile failed";
            return false;
        }
        duk_dup(_ctx, _function);
        bool ok = duk_pcall(_ctx, 0) == DUK_EXEC_SUCCESS;
        if (!ok) *error = duk_safe_to_string(_ctx, -1);
        duk_pop(_ctx);
        out->swap(_output);
        return ok;
    }

  private:
    std::string _output;
    duk_context* _ctx;
    duk_idx_t _function = 0;
    bool _parsed = false;
};

// ---------------------------------------------------------------- MuJS

void mujsPrintln(js_State* J) {
    auto* out = static_cast<std::string*>(js_getcontext(J));
    out->append(js_tostring(J, 1));
    out->push_back('\n');
    js_pushundefined(J);
}

void mujsQuiet(js_State*, const char*) {}

class Mujs {
  public:
    explicit Mujs(const xplbench::Script& s) : _J(js_newstate(nullptr, nullptr, 0)) {
        if (_J == nullptr) return;
        js_setreport(_J, mujsQuiet);
        js_setcontext(_J, &_output);
        js_newobject(_J);
        js_newcfunction(_J, mujsPrintln, "println", 1);
        js_setproperty(_J, -2, "println");
        js_setglobal(_J, "console");
        _parsed = js_ploadstring(_J, s.name.c_str(), s.text.c_str()) == 0;
        _function = js_gettop(_J) - 1;
    }
    ~Mujs() {
        if (_J != nullptr) js_freestate(_J);
    }

    bool run(std::string* out, std::string* error) {
        _output.clear();
        if (_J == nullptr || !_parsed) {
            *error = _J == nullptr ? "no state" : "load failed";
            return false;
        }
        js_copy(_J, _function);
        js_pushundefined(_J);
        bool ok = js_pcall(_J, 0) == 0;
        if (!ok) *error = js_trystring(_J, -1, "error");
        js_pop(_J, 1);
        out->swap(_output);
        return ok;
    }

  private:
    std::string _output;
    js_State* _J;
    int _function = 0;
    bool _parsed = false;
};

// ---------------------------------------------------------------- the benchmark

bool printed(const std::string& out, const xplbench::Script& s) {
    return xplbench::splitLines(out) == s.expected;
}

void BM_XplEvalVsPeers(benchmark::State& state, size_t index) {
    std::string loadError;
    const auto& all = xplbench::scripts(&loadError);
    if (index >= all.size()) {
        state.SkipWithError(loadError.c_str());
        return;
    }
    const xplbench::Script& s = all[index];
    state.SetLabel(s.name);
    if (s.expected.empty()) {
        state.SkipWithError("the README gives no expected output for this script");
        return;
    }
    Duktape duk(s);
    Mujs mujs(s);
    std::unique_ptr<Ours> ours(new Ours(s));

    // Every engine runs the script once before anything is timed; the peers
    // must print the expected lines, ours too or it lacks what the script needs.
    std::string out, error;
    if (!duk.run(&out, &error) || !printed(out, s)) {
        state.SkipWithError(
            ("duktape printed \"" + xplbench::joinLines(xplbench::splitLines(out)) + "\" " + error)
                .c_str());
        return;
    }
    if (!mujs.run(&out, &error) || !printed(out, s)) {
        state.SkipWithError(
            ("mujs printed \"" + xplbench::joinLines(xplbench::splitLines(out)) + "\" " + error)
                .c_str());
        return;
    }
    if (!ours->run(&out, &error)) {
        state.SkipWithError(("ours failed: " + error).c_str());
        return;
    }
    if (!printed(out, s)) {
        state.SkipWithError(("ours printed \"" + xplbench::joinLines(xplbench::splitLines(out)) +
                             "\", expected \"" + xplbench::joinLines(s.expected) + "\"")
                                .c_str());
        return;
    }

    xplbench::Sides<3> sides({"ours", "duktape", "mujs"});
    std::string o1, o2, o3;
    for (auto _ : state) {
        bool ok = sides.iteration([&] { return ours->run(&o1, &error) && printed(o1, s); },
                                  [&] { return duk.run(&o2, &error) && printed(o2, s); },
                                  [&] { return mujs.run(&o3, &error) && printed(o3, s); });
        if (!ok) {
            state.SkipWithError((sides.failed() + ": " + error).c_str());
            break;
        }
    }
    double runs = static_cast<double>(state.iterations());
    state.counters["ours_ms"] = 1e3 * sides.seconds(0) / runs;
    state.counters["duktape_ms"] = 1e3 * sides.seconds(1) / runs;
    state.counters["mujs_ms"] = 1e3 * sides.seconds(2) / runs;
    state.counters["ours_vs_duktape"] = sides.seconds(0) / sides.seconds(1);
    state.counters["ours_vs_mujs"] = sides.seconds(0) / sides.seconds(2);
}

// One benchmark per script of the folder, named after it.
const bool registered = [] {
    std::string error;
    const auto& all = xplbench::scripts(&error);
    if (all.empty()) {
        benchmark::RegisterBenchmark("BM_XplEvalVsPeers/none", BM_XplEvalVsPeers, size_t{0})
            ->Unit(benchmark::kMillisecond);
    }
    for (size_t i = 0; i < all.size(); i++) {
        benchmark::RegisterBenchmark(("BM_XplEvalVsPeers/" + all[i].name).c_str(),
                                     BM_XplEvalVsPeers, i)
            ->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

#endif
