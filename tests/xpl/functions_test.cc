// Script functions, bound member functions, eval and isset, run as scripts.

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "object/any.h"
#include "tests/xpl/calltest.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/function.h"

namespace {

class FunctionsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { calltest::registerTestObjects(); }
    void SetUp() override { calltest::defineGlobals(r.scope()); }

    ScriptRun r;
};

// How many "    at: " lines an error's text form has.
int tracebackLines(const std::string& text) {
    int n = 0;
    for (size_t at = text.find("\n    at: "); at != std::string::npos;
         at = text.find("\n    at: ", at + 1))
        n++;
    return n;
}

}  // namespace

TEST_F(FunctionsTest, CallsBindParametersAndGiveTheLastPendingReturn) {
    struct Case {
        const char* script;
        const char* expected;  // text form of r
    };
    const Case cases[] = {
        {"var add; function add(a, b) { return a + b; }; var r = add(1, 2);", "3"},
        {"var add; function add(a, b) { return a + b; }; var r = add.length;", "2"},
        {"var add; function add(a, b) { return a + b; }; var r = add.name;", "\"add\""},
        {"var f = function (x) { return x; }; var r = f.name;", "\"<anonymous>\""},
        {"var f = function (x) { return x; }; var r = typeof f;", "\"function\""},
        // Without a return the result is null; surplus arguments are dropped.
        {"var g; function g() { let x = 1; }; var r = g(1, 2, 3);", "null"},
        // A missing parameter is not defined in the call: the global is seen.
        {"var b = 10; var g; function g(a, b) { return b; }; var r = g(1);", "10"},
        // Arguments are passed as values: the caller's variable is untouched.
        {"var n = 1; var g; function g(a) { a = 5; return a; }; var r = g(n) * 10 + n;", "51"},
        // Scoping is dynamic: the body sees the locals of its caller.
        {"var show; function show() { return local; };"
         "var outer; function outer() { var local = 5; return show(); };"
         "var r = outer();",
         "5"},
        // A return does not end the body; the last one run wins.
        {"var k; function k() { return 1; return 2; }; var r = k();", "2"},
        // A call after the return takes the pending value for itself.
        {"var one; function one() { return 1; };"
         "var two; function two() { return 2; one(); }; var r = two();",
         "null"},
        // An object argument is shared, not copied.
        {"let t = new Tally(1); var g; function g(x) { x.add(5); }; g(t); var r = t.total();", "6"},
        // The call holds its function while the body drops the last variable.
        {"var f = function () { f = null; return 1; }; var r = f();", "1"},
        {"var fact; function fact(n) { let v = 1; if (n > 1) { v = n * fact(n - 1); }"
         " return v; }; var r = fact(10);",
         "3628800"},
    };
    for (const Case& c : cases) {
        ScriptRun run;
        ASSERT_TRUE(run.run(c.script)) << c.script << "\n" << run.error();
        EXPECT_EQ(run.var("r"), c.expected) << c.script;
    }
}

TEST_F(FunctionsTest, AFailedCallLeavesNoPendingReturnForTheNextCall) {
    // typeof and isset forgive the failure and the run goes on; what the
    // failed body returned before failing is no result of a later call.
    for (const char* forgive : {"typeof f()", "isset(f())"}) {
        ScriptRun run;
        calltest::defineGlobals(run.scope());
        std::string script = std::string("var f; function f() { return 5; let z = nope; };") +
                             "var w = " + forgive + "; var g; function g() { }; var r = g();";
        ASSERT_TRUE(run.run(script.c_str())) << forgive << "\n" << run.error();
        EXPECT_EQ(run.var("r"), "null") << forgive;
    }
}

TEST_F(FunctionsTest, TracebackNamesEachFunctionAndThePlaceOfEachCall) {
    const char* script =
        "var inner; function inner() {\n"
        "  return nosuch;\n"
        "};\n"
        "var middle; function middle() {\n"
        "  return inner();\n"
        "};\n"
        "var outer; function outer() {\n"
        "  return middle();\n"
        "};\n"
        "outer();\n";
    EXPECT_FALSE(r.run(script));
    EXPECT_EQ(r.error(),
              "ReferenceError: Variable not defined\n"
              "    at: inner (test:2:10)\n"
              "    at: middle (test:5:15)\n"
              "    at: outer (test:8:16)\n"
              "    at: test:10:6");
    EXPECT_EQ(r.code(), 46);
}

TEST_F(FunctionsTest, MissingParameterWithoutAGlobalFailsInsideTheCall) {
    EXPECT_FALSE(r.run("var h; function h(a, q) { return q; };\nh(1);"));
    EXPECT_EQ(r.error(),
              "ReferenceError: Variable not defined\n"
              "    at: h (test:1:34)\n"
              "    at: test:2:2");
}

TEST_F(FunctionsTest, RunawayRecursionIsARangeError) {
    const char* script = "var down; function down(n) { return down(n + 1); };\ndown(0);";
    EXPECT_FALSE(r.run(script));
    std::string text = r.error();
    // The message names the limit that stopped it.
    EXPECT_EQ(text.substr(0, text.find('\n')),
              "RangeError: System resource not available: calls nested deeper than 200");
    EXPECT_EQ(r.code(), 39);
    // Refused at the 201st call: its place, then the 200 calls that led there.
    EXPECT_EQ(tracebackLines(text), 201);
    EXPECT_NE(text.find("\n    at: down (test:1:41)\n    at: down (test:1:41)\n"),
              std::string::npos);
    EXPECT_EQ(text.substr(text.rfind('\n')), "\n    at: test:2:5");

    // The levels were given back: a call runs again afterwards.
    ASSERT_TRUE(r.run("var up; function up(n) { return n + 1; }; var r = up(1);")) << r.error();
    EXPECT_EQ(r.var("r"), "2");
}

TEST_F(FunctionsTest, RunawayEvalIsARangeError) {
    EXPECT_FALSE(r.run("var s = \"eval(s);\"; eval(s);"));
    EXPECT_EQ(r.code(), 39);
    EXPECT_EQ(r.message(), "System resource not available: calls nested deeper than 200");
    EXPECT_EQ(r.error().substr(0, 12), "RangeError: ");
}

namespace {

struct ThreadRun {
    std::string error;
    int code = -1;
    int lines = -1;
};

void* runRecursion(void* arg) {
    auto* out = static_cast<ThreadRun*>(arg);
    // Each level also evaluates a 30-deep sum, so that 200 levels need far
    // more than the thread's stack in any build.
    std::string sum = "down(n + 1)";
    for (int i = 0; i < 30; i++) sum = "1 + " + sum;
    std::string script = "var down; function down(n) { return " + sum + "; }; down(0);";
    ScriptRun run;
    run.run(script.c_str());
    out->error = run.error();
    out->code = run.code();
    out->lines = tracebackLines(out->error);
    return nullptr;
}

}  // namespace

TEST_F(FunctionsTest, RecursionOnASmallStackStopsAtTheHeadroomCheck) {
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    ThreadRun out;
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, runRecursion, &out), 0);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(out.code, 39) << out.error;
    EXPECT_EQ(out.error.substr(0, out.error.find('\n')),
              "RangeError: System resource not available: less than 64 KiB of the thread's "
              "stack left for another call");
    // Fewer than 200 calls fit: the stack check, not the depth limit, stopped it.
    EXPECT_GT(out.lines, 1);
    EXPECT_LT(out.lines, 201);
}

TEST_F(FunctionsTest, EvalRunsTextInTheCallersScopes) {
    ASSERT_TRUE(r.run("var r = eval(\"var y = 2;\"); var t = typeof r;")) << r.error();
    EXPECT_EQ(r.var("y"), "2");
    EXPECT_EQ(r.var("t"), "\"undefined\"");

    // let lands in the caller's current scope, here the function's.
    ASSERT_TRUE(r.run("var f; function f() { eval(\"let z = 3;\"); return z; }; var q = f();"))
        << r.error();
    EXPECT_EQ(r.var("q"), "3");
    EXPECT_EQ(r.var("z"), "<unset>");

    // What the text prints goes to the caller's output.
    ASSERT_TRUE(r.run("eval(\"console.log(1 + 1);\");")) << r.error();
    EXPECT_EQ(r.output(), "2\n");

    // It runs with the caller's host environment and trace level.
    int host = 0;
    ASSERT_TRUE(r.parse("var h = console.host(); eval(\"var inner = console.host();\");"));
    r.parser()->_hostEnvironment = &host;
    r.parser()->_traceLevel = 1;
    ASSERT_TRUE(r.execute()) << r.error();
    EXPECT_EQ(r.var("h"), "true");
    EXPECT_EQ(r.var("inner"), "true");
    EXPECT_NE(r.trace().find("LetOrVar statement, var = inner\n"), std::string::npos);
}

TEST_F(FunctionsTest, EvalPassesTheInnerErrorOut) {
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"eval(\"1 +\");", "SyntaxError: Primary expression expected\n    at: eval:1:8"},
        {"\n  eval(\"x = nosuch;\");", "ReferenceError: Variable not defined\n    at: eval:2:11"},
        {"eval();", "EvalError: Illegal Argument\n    at: test:1:5"},
        {"eval(5);", "EvalError: Illegal Argument\n    at: test:1:5"},
    };
    for (const Case& c : cases) {
        ScriptRun run;
        calltest::defineGlobals(run.scope());
        EXPECT_FALSE(run.run(c.script)) << c.script;
        EXPECT_EQ(run.error(), c.error) << c.script;
    }
}

TEST_F(FunctionsTest, IsSetIsFalseForUndefinedAndUndeclaredWithoutAnError) {
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"var r = isset(undeclaredX);", "false"},   {"var r = isDefined(undeclaredX);", "false"},
        {"var r = isset(undeclaredX.y);", "false"}, {"let v = null; var r = isset(v);", "true"},
        {"let u; var r = isset(u);", "false"},      {"let u; var r = isset(1, u);", "false"},
        {"var r = isset(1, 2);", "true"},           {"var r = isset(undefined);", "false"},
        {"var r = isset(1 + \"a\");", "true"},      {"var r = isset();", "true"},
    };
    for (const Case& c : cases) {
        ScriptRun run;
        calltest::defineGlobals(run.scope());
        ASSERT_TRUE(run.run(c.script)) << c.script << "\n" << run.error();
        EXPECT_EQ(run.var("r"), c.expected) << c.script;
        EXPECT_EQ(run.error(), "") << c.script;
    }
    // Only a missing variable is forgiven.
    EXPECT_FALSE(r.run("var r = isset(1 / 0);"));
    EXPECT_NE(r.code(), 0);
}

TEST_F(FunctionsTest, BoundMemberRunsThePrototypesMemberOnItsObject) {
    ASSERT_TRUE(
        r.run("let t = new Tally(4); let f = t.concat; var n = f.name; var k = typeof f;"
              "var r = f(1, \"x\");"))
        << r.error();
    EXPECT_EQ(r.var("n"), "\"concat\"");
    EXPECT_EQ(r.var("k"), "\"function\"");
    EXPECT_EQ(r.var("r"), "\"total:4:1:x\"");
}

TEST(FunctionObjectsTest, NativeFunctionsAnswerTheirOwnFields) {
    EvalFunction eval;
    Any* value = nullptr;
    ASSERT_EQ(eval.getField(nullptr, &value, "prototype"), 0);
    EXPECT_EQ(value->getType(), Any::kUndefined);
    delete value;
    EXPECT_EQ(eval.getObjectID(), -1);

    NativeFunction plain;
    Any* result = nullptr;
    EXPECT_EQ(plain.call(nullptr, nullptr, &result, nullptr), 86);
    EXPECT_EQ(result, nullptr);

    IsSetFunction isset;
    EXPECT_EQ(isset.getObjectID(), 9831);
    Any* args[] = {nullptr};
    ASSERT_EQ(isset.call(nullptr, nullptr, &result, args), 0);
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getType(), Any::kNull);
    delete result;
}
