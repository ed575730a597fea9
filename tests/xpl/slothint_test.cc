// The quick ways of a call: the slot hints through which identifiers read and
// write their call's parameters and locals, the call of a variable holding a
// script function, and int32 arithmetic without intermediate values. Each must
// give exactly what the general way gives: the general way runs whenever the
// trace is on, so every script runs both ways and must agree, and the hints
// are checked against get and set of the scopes themselves.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "object/any.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/function.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace {

int intOf(const Any* value) {
    return value != nullptr && value->getType() == Any::kInt32 ? value->getInt32() : -1;
}

struct Case {
    const char* script;
    // A global the script leaves, and its expected text form.
    const char* name;
    const char* expected;
};

const Case kCases[] = {
    // A parameter named as the caller's local: each call reads its own.
    {"var n = 5; var r = 0; var fib; function fib(n) { var r = n; if (n >= 2) { r = fib(n - 1) + "
     "fib(n - 2); } return r; }; r = fib(10);",
     "r", "55"},
    // A missing argument leaves the parameter undefined: the read finds the
    // caller's variable, also after calls that bound it.
    {"var x = 7; var y = 10; var out = \"\"; function f(x, y) { return x + y; };"
     " out = out + f(1, 2) + \",\" + f(1) + \",\" + f(4, 1) + \",\" + f();",
     "out", "\"3,11,5,17\""},
    {"var k = 9; var out = 0; function g(a, k) { return k; }; function h() { return g(1); };"
     " out = g(1, 2) * 100 + h();",
     "out", "209"},
    // A block's `let` of the parameter's name shadows it inside the block only.
    {"var out = \"\"; function f(a) { out = out + a; { let a = 5; a = a + 1; out = out + a; }"
     " out = out + a; return a; }; f(1); f(2);",
     "out", "\"161262\""},
    // eval defines the name anew in the call's scope; later calls reuse it.
    {"var out = \"\"; function f(a) { eval(\"var a = 9; var b = 4;\"); return a + b; };"
     " out = out + f(1) + \",\" + f(2) + \",\" + (typeof b);",
     "out", "\"13,13,undefined\""},
    {"var out = 0; function f(a) { eval(\"a = a * 10;\"); a = a + 1; return a; }; out = f(3);",
     "out", "31"},
    // A callee sees and changes the caller's locals (dynamic scope).
    {"var k = 100; var out = 0; function g() { k = k + 1; return k; };"
     " function f(k) { g(); g(); return k; }; out = f(3) + k;",
     "out", "105"},
    // Assignments to parameters and to names the call does not have.
    {"var a = 0; var b = 0; var c = 0; var out = 0;"
     " function f(a, b, c) { a = 1; b = 2; c = 3; d = 4; return a + b + c; };"
     " out = f(9) * 10 + d + a * 100 + b * 1000 + c * 10000;",
     "out", "32064"},
    // A local redefined over a parameter, then assigned.
    {"var out = 0; function f(a) { var a = a + 1; a = a * 2; return a; }; out = f(3);", "out",
     "8"},
    // A local defined in one call only does not leak into the next.
    {"var out = \"\"; function f(a) { if (a > 0) { var q = a; } return typeof q; };"
     " out = f(2) + f(0);",
     "out", "\"numberundefined\""},
    // Long names live outside the scope's slots.
    {"var out = 0; function f(a_rather_long_parameter_name_beyond_a_slot, b) {"
     " a_rather_long_parameter_name_beyond_a_slot = a_rather_long_parameter_name_beyond_a_slot + b;"
     " return a_rather_long_parameter_name_beyond_a_slot; }; out = f(2, 3) + f(10, 1);",
     "out", "16"},
    // More locals than slots.
    {"var out = 0; function f(a, b, c, d, e) { var g = a + b; var h = c + d; var i = g * h + e;"
     " a = i; return a + b; }; out = f(1, 2, 3, 4, 5);",
     "out", "28"},
    // A function that replaces its own variable while it runs.
    {"var f; var out = 0; function f(n) { f = 5; return n + 1; }; out = f(1) + f;", "out", "7"},
    // Int32 arithmetic wraps, on the quick way as on the general one.
    {"var out = 0; function big() { return 2147483647; }; out = big() + 1;", "out",
     "-2147483648"},
    {"var out = 0; function big() { return 2147483647; }; out = (big() * 2) - (big() - 1);", "out",
     "-2147483648"},
    {"var a = 2147483647; var b = 1; var out = 0; function f(x) { return x; };"
     " out = f((a + b) - 2);",
     "out", "2147483646"},
    // int32 division, on the quick way as on the general one.
    {"var out = 0; function f(x) { return x; }; out = f(7 / 2) + f(6 / 3) + f(-7 / 2);", "out",
     "2"},
    // A call result added to a text.
    {"var out = 0; function f(x) { return x * 2; }; out = f(2) + \"x\" + f(3);", "out", "\"4x6\""},
    // Recursion through scopes used again, with the result of every level kept.
    {"var out = \"\"; function rec(n) { var mine = n * 2; if (n > 0) { rec(n - 1); }"
     " out = out + mine; return mine; }; rec(4);",
     "out", "\"02468\""},
};

// A function is defined into a variable declared before.
const std::string kDeclared = "var f; var g; var h; var rec; var big; var e; var d; ";

TEST(SlotHintTest, EveryScriptGivesWhatTheGeneralWayGives) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.script);
        const std::string script = kDeclared + c.script;
        std::string results[2];
        std::string outputs[2];
        for (int traced = 0; traced < 2; traced++) {
            ScriptRun r;
            // Level 3: the quick ways; level 1: the trace, and the general way.
            r.traceLevel = traced != 0 ? 1 : 3;
            r.define("eval", new Any(new EvalFunction()));
            EXPECT_TRUE(r.run(script.c_str())) << r.error();
            results[traced] = r.var(c.name);
            outputs[traced] = r.output();
        }
        EXPECT_EQ(results[0], c.expected);
        EXPECT_EQ(results[1], c.expected);
        EXPECT_EQ(outputs[0], outputs[1]);
    }
}

TEST(SlotHintTest, AnErrorUnwindsThroughTheCallsTheSameWay) {
    const char* scripts[] = {
        "function e(n) { if (n == 0) { return missing_name; } return e(n - 1); }; e(3);",
        "function d(n) { return d(n + 1); }; d(0);",
        "function f(a) { return a.nothing(); }; function g(b) { return f(b) + 1; }; g(2);",
        "function f(a) { return a; }; f(undefined_argument);",
        "function f(a) { return a; }; f(7 % 0);",
    };
    for (const char* script : scripts) {
        SCOPED_TRACE(script);
        std::string errors[2];
        for (int traced = 0; traced < 2; traced++) {
            ScriptRun r;
            r.traceLevel = traced != 0 ? 1 : 3;
            EXPECT_FALSE(r.run((kDeclared + script).c_str()));
            errors[traced] = r.error();
        }
        EXPECT_NE(errors[0], "");
        EXPECT_EQ(errors[0], errors[1]);
    }
}

TEST(SlotHintTest, AFunctionOnlyItsVariableHoldsMayReplaceItWhileItRuns) {
    // Made by eval, whose tree goes when it returns: the variable holds the
    // only use, and the call must keep the function (and its body) alive.
    const char* script =
        "var f; var out = 0; eval(\"f = function (n) { f = 5; var m = n + 1; m = m * 2; return m; };\");"
        " out = f(1) + f;";
    std::string results[2];
    for (int traced = 0; traced < 2; traced++) {
        ScriptRun r;
        r.traceLevel = traced != 0 ? 1 : 3;
        r.define("eval", new Any(new EvalFunction()));
        EXPECT_TRUE(r.run(script)) << r.error();
        results[traced] = r.var("out");
    }
    EXPECT_EQ(results[0], "9");
    EXPECT_EQ(results[1], "9");
}

TEST(SlotHintTest, AClassRegisteredAfterTheHintWasLearntWinsOverTheVariable) {
    std::string before[2];
    std::string after[2];
    for (int traced = 0; traced < 2; traced++) {
        // A name of its own for each way: the class stays registered.
        const std::string name = traced != 0 ? "Lateclass1" : "Lateclass0";
        ScriptRun r;
        r.traceLevel = traced != 0 ? 1 : 3;
        ASSERT_TRUE(r.run(("var f; var out = 0; function f(" + name + ") { return " + name +
                           "; }; out = f(5);")
                              .c_str()))
            << r.error();
        before[traced] = r.var("out");
        // The embedding registers a class while the function's tree lives on.
        Parser::registerObject(9991 + traced, name.c_str(), new VarSet(nullptr), false);
        r.run("out = f(6);");
        after[traced] = r.var("out") + " " + r.error();
    }
    EXPECT_EQ(before[0], "5");
    EXPECT_EQ(before[1], "5");
    EXPECT_EQ(after[0], after[1]);
    EXPECT_NE(after[0].substr(0, 2), "6 ");
}

// A call's scope below `parent`, as the parser makes one.
VarSet* callScope(ObjRef* holder, AbstractVarSet* parent) {
    holder->set(new VarSet(parent));
    return static_cast<VarSet*>(holder->get());
}

TEST(SlotHintTest, AHintAnswersOnlyWhileItsSlotHoldsTheName) {
    ObjRef g(new VarSet(nullptr));
    auto* global = static_cast<VarSet*>(g.get());
    global->define("a", new Any(1));
    ObjRef c;
    VarSet* call = callScope(&c, global);
    call->define("a", new Any(2));
    call->define("b", new Any(3));

    signed char hint = VarSet::kUnknownSlot;
    EXPECT_EQ(intOf(call->getHinted("a", &hint)), 2);
    EXPECT_EQ(hint, 0);
    EXPECT_EQ(intOf(call->peekSlot(hint, "a")), 2);
    // The slot's entry goes: the hint no longer answers, the global does.
    ASSERT_TRUE(call->clear("a"));
    EXPECT_EQ(call->peekSlot(hint, "a"), nullptr);
    EXPECT_EQ(intOf(call->getHinted("a", &hint)), 1);
    // Another name in the slot does not answer for this one.
    signed char other = 1;
    EXPECT_EQ(call->peekSlot(other, "a"), nullptr);
    EXPECT_EQ(intOf(call->getHinted("b", &other)), 3);

    // An entry that comes to hold a sub-set is passed over, as get does.
    ObjRef sub(new VarSet(nullptr));
    ASSERT_TRUE(call->set("b", static_cast<VarSet*>(sub.get())));
    global->define("b", new Any(4));
    EXPECT_EQ(call->peekSlot(other, "b"), nullptr);
    EXPECT_EQ(intOf(call->getHinted("b", &other)), 4);
    EXPECT_EQ(intOf(call->get("b")), 4);
}

TEST(SlotHintTest, ABlockBetweenThatHoldsTheNameAnswersFirst) {
    ObjRef c;
    VarSet* call = callScope(&c, nullptr);
    call->define("x", new Any(1));
    ObjRef b(new VarSet(call));
    auto* block = static_cast<VarSet*>(b.get());
    block->setScopeKind(AbstractVarSet::kBlockScope);
    signed char hint = VarSet::kUnknownSlot;
    EXPECT_EQ(intOf(block->getHinted("x", &hint)), 1);
    block->define("x", new Any(2));
    EXPECT_EQ(intOf(block->getHinted("x", &hint)), 2);
    // A block is no call's scope: its own slots never answer a hint.
    EXPECT_EQ(block->peekSlot(0, "x"), nullptr);
    ASSERT_TRUE(block->setHinted("x", new Any(3), &hint));
    EXPECT_EQ(intOf(block->get("x")), 3);
    EXPECT_EQ(intOf(call->get("x")), 1);
}

TEST(SlotHintTest, AWriteThroughAHintSkipsAReadOnlyScopeAsSetDoes) {
    ObjRef g(new VarSet(nullptr));
    auto* global = static_cast<VarSet*>(g.get());
    global->define("x", new Any(1));
    ObjRef c;
    VarSet* call = callScope(&c, global);
    call->define("x", new Any(2));
    signed char hint = VarSet::kUnknownSlot;
    ASSERT_TRUE(call->setHinted("x", new Any(5), &hint));
    EXPECT_EQ(hint, 0);
    EXPECT_EQ(intOf(call->get("x")), 5);

    call->setReadOnly(true);
    Any* refused = new Any(6);
    EXPECT_FALSE(call->setSlot(hint, "x", refused));
    ASSERT_TRUE(call->setHinted("x", refused, &hint));
    EXPECT_EQ(intOf(call->get("x")), 5);
    EXPECT_EQ(intOf(global->get("x")), 6);
}

TEST(SlotHintTest, AScopeUsedAgainTeachesTheHintItsNewSlots) {
    ObjRef c;
    VarSet* call = callScope(&c, nullptr);
    call->define("p", new Any(1));
    call->define("q", new Any(2));
    signed char hint = VarSet::kUnknownSlot;
    EXPECT_EQ(intOf(call->getHinted("q", &hint)), 2);
    EXPECT_EQ(hint, 1);
    ASSERT_TRUE(call->recycle());
    call->adopt(nullptr);
    call->define("q", new Any(3));
    EXPECT_EQ(call->peekSlot(1, "q"), nullptr);
    EXPECT_EQ(intOf(call->getHinted("q", &hint)), 3);
    EXPECT_EQ(hint, 0);
    // A name that is in no slot: the hint says so, reads go on working.
    ObjRef g(new VarSet(nullptr));
    static_cast<VarSet*>(g.get())->define("far", new Any(9));
    ObjRef c2;
    VarSet* below = callScope(&c2, static_cast<VarSet*>(g.get()));
    signed char farHint = VarSet::kUnknownSlot;
    EXPECT_EQ(intOf(below->getHinted("far", &farHint)), 9);
    EXPECT_EQ(farHint, VarSet::kNoSlot);
    EXPECT_EQ(intOf(below->getHinted("far", &farHint)), 9);
}

}  // namespace
