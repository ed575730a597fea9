// Script parsing: our Parser (parseScript, to a syntax tree) beside Duktape
// compiling the same text (duk_pcompile_string) and MuJS loading it
// (js_ploadstring, the protected js_loadstring), with our lexer alone as the
// floor (every token read, nothing built).
//
// Two texts: the benchmark scripts of the shared folder, each parsed once per
// batch, and a generated script of 1 MiB (functions, loops, if chains, switch,
// expressions, string and number literals, object and array literals) in the
// syntax the three languages share. The sides run in turn in every iteration,
// each result is checked (the parse succeeded, a function was compiled) and
// released inside its side's time: ours deletes its parser and tree, Duktape
// pops its function (freed by its reference count), MuJS collects its garbage
// after each batch.
//
// Counters: ours_MBps, duktape_MBps, mujs_MBps, floor_MBps (lexer only), and
// ours_vs_duktape, ours_vs_mujs: our time over the peer's (below 1: ours is
// faster).

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "bench/xpl_bench.h"
#include "xpl/lex.h"
#include "xpl/parser.h"

#if defined(HAVE_DUKTAPE) && defined(HAVE_MUJS)
#include <duktape.h>
#include <mujs.h>

namespace {

// A function declared, defined and called, with loops, branches, a switch and
// literals of every kind; `n` makes names and numbers differ from unit to unit.
void appendUnit(std::string& out, int n) {
    const std::string k = std::to_string(n);
    auto v = [&](const char* base) { return std::string(base) + k; };
    const std::string t = v("t"), i = v("i"), j = v("j"), o = v("o"), s = v("s"), w = v("w");
    out += "var f" + k + ";\n";
    out += "function f" + k + "(a, b) {\n";
    out += "  var " + t + " = (a * 3) + " + std::to_string(n % 97) + ";\n";
    out += "  var " + s + " = \"line " + k + ": \\\"quoted\\\" \\\\ tab\\t end\\n\";\n";
    out += "  var " + o + " = {\"id\": " + k + ", \"name\": \"item-" + k + "\", \"ratio\": " + k +
           ".25, \"tags\": [\"a\", \"b" + k + "\", 7, true, null], \"sub\": {\"depth\": -" +
           std::to_string(n % 13) + ", \"ok\": false}};\n";
    out += "  var " + w + " = [a, b, (a + b), \"x" + k + "\", 0.5, -3];\n";
    out += "  var g" + k + " = function (x, y) { return (x * y) + " + k + "; };\n";
    out += "  var " + i + " = 0;\n";
    out += "  while (" + i + " < 10) {\n";
    out += "    if ((" + i + " % 2) == 0) {\n";
    out += "      " + t + " = " + t + " + (b * " + i + ");\n";
    out += "    } else if (" + i + " > 7) {\n";
    out += "      " + t + " = " + t + " - 1;\n";
    out += "    } else {\n";
    out += "      " + t + " += 2;\n";
    out += "    }\n";
    out += "    " + i + " = " + i + " + 1;\n";
    out += "  }\n";
    out += "  for (var " + j + " = 0; " + j + " < 5; " + j + "++) {\n";
    out += "    " + t + " = (" + t + " + " + w + "[0]) * 2;\n";
    out += "  }\n";
    out += "  do {\n";
    out += "    " + t + " = " + t + " - " + o + ".sub.depth;\n";
    out += "  } while (" + t + " > 1000);\n";
    out += "  switch (a) {\n";
    out += "    case 1: " + t + " = " + t + " + g" + k + "(2, " + i + "); break;\n";
    out += "    case \"two\": " + t + " = " + t + " * 3; break;\n";
    out += "    default: " + t + " = (" + t + " << 1) | 1;\n";
    out += "  }\n";
    out += "  return ((" + t + " > 0) && (typeof " + s + " == \"string\")) ? " + t + " : (-" + t +
           ");\n";
    out += "};\n";
    out += "var r" + k + " = f" + k + "(" + std::to_string(n % 5) + ", " + std::to_string(n % 11) +
           ");\n";
}

// Whole units until the text reaches `bytes`.
std::string generatedScript(size_t bytes) {
    std::string out;
    out.reserve(bytes + 2048);
    for (int n = 0; out.size() < bytes; n++) appendUnit(out, n);
    return out;
}

struct Text {
    std::string name;
    std::string text;
};

// Ours: a parser over the text, its statement tree, both released.
bool oursParse(const Text& t) {
    Parser parser(t.name.c_str(), t.text.c_str(), nullptr, 1, 0, false);
    bool ok = parser.parseScript() && parser.getStatementTree() != nullptr;
    benchmark::DoNotOptimize(parser.getStatementTree());
    return ok;
}

// The floor: every token of the text, with the parser's regular-expression
// hint (after punctuation other than ")" and after typeof), and nothing built.
bool lexOnly(const Text& t, long* tokens) {
    Lex lex(t.text.c_str(), 1, 0, false);
    Token token;
    bool hint = false;
    for (;;) {
        token.regexAllowed = hint;
        lex.nextToken(&token);
        ++*tokens;
        if (token.kind == Token::END) return true;
        if (token.kind == Token::ERROR) return false;
        hint = token.kind == Token::KEYWORD_TYPEOF ||
               (token.kind == Token::PUNCT && !token.isPunct(')'));
        benchmark::DoNotOptimize(token.kind);
    }
}

bool duktapeCompile(duk_context* ctx, const Text& t) {
    if (duk_pcompile_string(ctx, 0, t.text.c_str()) != 0) {
        duk_pop(ctx);
        return false;
    }
    bool ok = duk_is_function(ctx, -1) != 0;
    duk_pop(ctx);
    return ok;
}

bool mujsLoad(js_State* J, const Text& t) {
    if (js_ploadstring(J, t.name.c_str(), t.text.c_str()) != 0) {
        js_pop(J, 1);
        return false;
    }
    bool ok = js_iscallable(J, -1) != 0;
    js_pop(J, 1);
    return ok;
}

void mujsQuiet(js_State*, const char*) {}

// text: 0 the benchmark scripts, 1 the generated 1 MiB script.
void BM_XplParseVsPeers(benchmark::State& state, int text) {
    std::vector<Text> texts;
    int repeat = 1;
    if (text == 0) {
        std::string error;
        for (const auto& s : xplbench::scripts(&error)) texts.push_back({s.name, s.text});
        if (texts.empty()) {
            state.SkipWithError(error.c_str());
            return;
        }
        repeat = 64;  // each script is a few hundred bytes: batches of 64 rounds
    } else {
        texts.push_back({"generated.js", generatedScript(1u << 20)});
    }
    size_t bytes = 0;
    for (const auto& t : texts) bytes += t.text.size() * static_cast<size_t>(repeat);

    duk_context* ctx = duk_create_heap_default();
    js_State* J = js_newstate(nullptr, nullptr, 0);
    if (ctx == nullptr || J == nullptr) {
        if (ctx != nullptr) duk_destroy_heap(ctx);
        if (J != nullptr) js_freestate(J);
        state.SkipWithError("cannot make the peers' heaps");
        return;
    }
    js_setreport(J, mujsQuiet);
    // Each engine accepts every text before anything is timed.
    for (const auto& t : texts) {
        long tokens = 0;
        const char* refused = !oursParse(t)             ? "ours"
                              : !duktapeCompile(ctx, t) ? "duktape"
                              : !mujsLoad(J, t)         ? "mujs"
                              : !lexOnly(t, &tokens)    ? "the lexer"
                                                        : nullptr;
        if (refused != nullptr) {
            state.SkipWithError((std::string(refused) + " does not parse " + t.name).c_str());
            duk_destroy_heap(ctx);
            js_freestate(J);
            return;
        }
    }

    xplbench::Sides<4> sides({"ours", "duktape", "mujs", "floor"});
    long tokens = 0;
    for (auto _ : state) {
        bool ok = sides.iteration(
            [&] {
                for (int r = 0; r < repeat; r++)
                    for (const auto& t : texts)
                        if (!oursParse(t)) return false;
                return true;
            },
            [&] {
                for (int r = 0; r < repeat; r++)
                    for (const auto& t : texts)
                        if (!duktapeCompile(ctx, t)) return false;
                return true;
            },
            [&] {
                for (int r = 0; r < repeat; r++)
                    for (const auto& t : texts)
                        if (!mujsLoad(J, t)) return false;
                js_gc(J, 0);
                return true;
            },
            [&] {
                for (int r = 0; r < repeat; r++)
                    for (const auto& t : texts)
                        if (!lexOnly(t, &tokens)) return false;
                return true;
            });
        if (!ok) {
            state.SkipWithError(sides.failed().c_str());
            break;
        }
    }
    benchmark::DoNotOptimize(tokens);
    duk_destroy_heap(ctx);
    js_freestate(J);

    double mb = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6;
    state.counters["ours_MBps"] = mb / sides.seconds(0);
    state.counters["duktape_MBps"] = mb / sides.seconds(1);
    state.counters["mujs_MBps"] = mb / sides.seconds(2);
    state.counters["floor_MBps"] = mb / sides.seconds(3);
    state.counters["ours_vs_duktape"] = sides.seconds(0) / sides.seconds(1);
    state.counters["ours_vs_mujs"] = sides.seconds(0) / sides.seconds(2);
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetLabel(text == 0 ? "benchmark scripts x64" : "generated 1 MiB");
}

BENCHMARK_CAPTURE(BM_XplParseVsPeers, scripts, 0)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_XplParseVsPeers, generated_1MiB, 1)->Unit(benchmark::kMillisecond);

}  // namespace

#endif
