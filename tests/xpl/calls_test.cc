// The call node: targets, member calls through the registry, new, the member
// call retry on literals, and the errors calls record.

#include <gtest/gtest.h>

#include <string>

#include "tests/xpl/calltest.h"
#include "tests/xpl/scriptrun.h"

namespace {

class CallsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { calltest::registerTestObjects(); }
    void SetUp() override { calltest::defineGlobals(r.scope()); }

    ScriptRun r;
};

}  // namespace

TEST_F(CallsTest, MemberCallsReachThePrototypeOfTheObject) {
    struct Case {
        const char* script;
        const char* expected;  // text form of r
    };
    const Case cases[] = {
        {"let t = new Tally(5); t.add(2); var r = t.total();", "7"},
        {"let t = new Tally(); var r = t.add(1, 2, 3);", "6"},
        // A method call on a chain (function name of its own).
        {"let h = {\"c\": new Tally(1)}; h.c.add(2); var r = h.c.total();", "3"},
        // A listed member of an object that is no variable: a bound function.
        {"var r = new Tally(2).concat(3);", "\"total:2:3\""},
        // A call of a call's result.
        {"var mk; function mk() { return new Tally(9); }; var r = mk().total();", "9"},
        // A function held in a member of an object.
        {"let h = {\"f\": function (x) { return x + 1; }}; var r = h.f(1);", "2"},
        // toString() without arguments is the text form; with some, a member.
        {"let t = new Tally(3); var r = t.toString();", "\"Tally(3)\""},
        {"let t = new Tally(3); var r = t.toString(1);", "\"member toString\""},
        {"var r = typeof new Tally(1);", "\"object\""},
    };
    for (const Case& c : cases) {
        ScriptRun run;
        ASSERT_TRUE(run.run(c.script)) << c.script << "\n" << run.error();
        EXPECT_EQ(run.var("r"), c.expected) << c.script;
    }
}

TEST_F(CallsTest, FailedCallsRecordTheirErrorAtTheCall) {
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        {"undeclaredFunction();", "EvalError: Function call on null object\n    at: test:1:19"},
        {"let n = 5; n();", "EvalError: Function call failed\n    at: test:1:13"},
        {"let n = null; n();", "EvalError: Function call failed\n    at: test:1:16"},
        {"null();", "EvalError: Function call on null object\n    at: test:1:5"},
        {"new NoSuchClass();", "EvalError: Class not found\n    at: test:1:16"},
        {"new Tally(\"x\");", "EvalError: Illegal Argument\n    at: test:1:10"},
        {"let t = new Tally(1); t.nosuch();", "EvalError: No such function\n    at: test:1:31"},
        {"let h = {\"c\": new Tally(1)}; h.c.nosuch();",
         "EvalError: No such function\n    at: test:1:34"},
        // A member of a prototype goes to the prototype, also toString().
        {"Tally.toString();", "EvalError: No such function\n    at: test:1:15"},
        // A member call on isset is no isset question.
        {"let u; isset.m(u);", "EvalError: Function call on null object\n    at: test:1:15"},
        // An element that cannot be read is not called.
        {"let a = [1]; a[\"x\"]();", "EvalError: Illegal Argument\n    at: test:1:20"},
        // Past the end is the undefined value, which cannot be called.
        {"let a = [1]; a[5]();", "EvalError: Function call failed\n    at: test:1:18"},
        // Nor a member that cannot be read in a call naming its own function.
        {"let h = {\"a\": 1}; h.b.c();", "EvalError: No such property\n    at: test:1:23"},
        // An argument that fails records its own error; later ones are not run.
        {"let t = new Tally(1); t.add(nosuch, t.add(100));",
         "ReferenceError: Variable not defined\n    at: test:1:29"},
        // A failing function body: the first error stays.
        {"var f; function f() { return 1 / 0; };\nf();",
         "TypeError: Operand illegal for math operation\n    at: f (test:1:32)\n    at: test:2:2"},
    };
    for (const Case& c : cases) {
        ScriptRun run;
        calltest::defineGlobals(run.scope());
        EXPECT_FALSE(run.run(c.script)) << c.script;
        EXPECT_EQ(run.error(), c.error) << c.script;
    }
    // The argument after the failing one was not evaluated.
    ASSERT_TRUE(r.run("let t = new Tally(1);")) << r.error();
    EXPECT_FALSE(r.run("t.add(nosuch, t.add(100));"));
    ASSERT_TRUE(r.run("var n = t.total();")) << r.error();
    EXPECT_EQ(r.var("n"), "1");
}

TEST_F(CallsTest, ArgumentsAreEvaluatedInOrder) {
    ASSERT_TRUE(r.run("let t = new Tally(5); console.log(t.add(1), t.add(10), \"end\");"))
        << r.error();
    EXPECT_EQ(r.output(), "6 16 end\n");
}

TEST_F(CallsTest, CallOnALiteralIsRetriedAsAMemberCallWithoutAStaleError) {
    // The member access on the literal fails; the retried call succeeds and
    // leaves no error behind, so a later typeof of an undeclared name works.
    ASSERT_TRUE(r.run("let s = \"text\".toUpperCase(); let k = typeof nosuch;")) << r.error();
    EXPECT_EQ(r.var("s"), "\"TEXT\"");
    EXPECT_EQ(r.var("k"), "\"undefined\"");
    EXPECT_EQ(r.error(), "");

    // An error of an earlier run of the same parser is no stale error of the
    // retry: it stays for the parser's life.
    ASSERT_TRUE(r.run("var n = 1;")) << r.error();
    ASSERT_TRUE(r.parse("let s = \"a\".toUpperCase(); if (n == 1) { let z = nope; }"));
    EXPECT_FALSE(r.execute());
    r.scope()->set("n", new Any(2));
    EXPECT_TRUE(r.execute());
    EXPECT_EQ(r.code(), 46);

    // A member the value's prototype does not serve.
    EXPECT_FALSE(r.run("\"text\".nosuch();"));
    EXPECT_EQ(r.error(), "SyntaxError: Expected assignable value\n    at: test:1:1");

    // On a variable holding a plain value the call reports its own failure,
    // not the member read's.
    EXPECT_FALSE(r.run("let v = \"text\"; v.nosuch();"));
    EXPECT_EQ(r.error(), "EvalError: No such function\n    at: test:1:25");

    // On an undeclared name the first error is the name's.
    EXPECT_FALSE(r.run("nosuch.m();"));
    EXPECT_EQ(r.error(), "ReferenceError: Variable not defined\n    at: test:1:7");
}

TEST_F(CallsTest, AMemberAccessThatFailsInANamedCallIsNotCalledInstead) {
    // s.probe.m(): were the failed access `s.probe` retried, probe would run.
    calltest::ValuePrototype::probes = 0;
    EXPECT_FALSE(r.run("let s = \"abc\"; s.probe.m();"));
    EXPECT_EQ(calltest::ValuePrototype::probes, 0);
    EXPECT_EQ(r.error(), "ReferenceError: No such property\n    at: test:1:17");

    // Nor is one whose object is no name or literal.
    EXPECT_FALSE(r.run("(1 + 2).probe();"));
    EXPECT_EQ(calltest::ValuePrototype::probes, 0);
    EXPECT_EQ(r.error(), "SyntaxError: Expected assignable value\n    at: test:1:7");

    ASSERT_TRUE(r.run("let p = \"abc\".probe();")) << r.error();
    EXPECT_EQ(calltest::ValuePrototype::probes, 1);
    EXPECT_EQ(r.var("p"), "\"probed\"");
}

TEST_F(CallsTest, ConsoleLogWritesToTheParsersOutput) {
    ASSERT_TRUE(r.run("console.log(\"a\", 1, 2.5, null);\nconsole.log();")) << r.error();
    EXPECT_EQ(r.output(), "a 1 2.5 null\n\n");
}

TEST_F(CallsTest, TraceFollowsTheCallStepByStep) {
    r.traceLevel = 1;
    ASSERT_TRUE(r.run("var f = function (x) { return x; }; f(7);")) << r.error();
    std::string trace = r.trace();
    size_t at = 0;
    for (const char* line :
         {"FnCall::evaluate(): called\n", "FnCall: case 4\n",
          "FnCall::evaluate(): LHS is an objref that is assignable\n",
          "FnCall::evaluate(): Building args\n", "arg[0] = 7\n", "FnCall: Done Building args\n",
          "FnCall::evaluate(): function is null so calling a Function class",
          "FnCall: call() returns 0\n", "function call result is: 7 ("}) {
        size_t next = trace.find(line, at);
        ASSERT_NE(next, std::string::npos) << line << "\n" << trace;
        at = next;
    }
}
