#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/xpl/scriptrun.h"
#include "xpl/function.h"
#include "xpl/stmt.h"
#include "xpl/varset.h"

namespace {

struct VarCase {
    const char* script;
    // Name and text form of each global variable to check.
    std::vector<std::pair<const char*, const char*>> vars;
};

void expectVars(const std::vector<VarCase>& cases) {
    for (const VarCase& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptRun run;
        EXPECT_TRUE(run.run(c.script)) << run.error();
        EXPECT_EQ(run.error(), "");
        for (const auto& [name, text] : c.vars) EXPECT_EQ(run.var(name), text) << name;
    }
}

// An output file whose writes fail.
class RefusingFile : public MemoryFile {
  public:
    int write(const void*, int) override { return -1; }
};

}  // namespace

TEST(StatementsTest, BlocksOpenScopesAndVarReachesTheFunctionScope) {
    expectVars({
        {"let x = 1; let y; { let x = 2; y = x; }", {{"x", "1"}, {"y", "2"}}},
        {"{ let z = 1; } let t = typeof z;", {{"z", "<unset>"}, {"t", "\"undefined\""}}},
        {"{ { var v = 3; } }", {{"v", "3"}}},
        {"let x;", {{"x", "undefined"}}},
        {"var a = 1, b; let c = a;", {{"a", "1"}, {"b", "undefined"}, {"c", "1"}}},
        // The for statement's own scope holds i; it is gone afterwards.
        {"let n = 0; for (let i = 0; i < 3; i = i + 1) { n = n + i; } let t = typeof i;",
         {{"n", "3"}, {"t", "\"undefined\""}}},
        // Scoping is dynamic: the if body's scope sees and writes the outer x.
        {"let x = 1; if (true) { x = 5; let y = 1; }", {{"x", "5"}, {"y", "<unset>"}}},
        // The body of an if or a do opens a scope even when it is no block.
        {"if (true) let y = 1;", {{"y", "<unset>"}}},
        {"do let w = 1; while (false);", {{"w", "<unset>"}}},
    });
}

TEST(StatementsTest, SwitchStartsAtTheMatchingLabelAndFallsThrough) {
    const char* body =
        "  case 1: s = s * 10 + 1;"
        "  case 2: s = s * 10 + 2;"
        "  case 3: s = s * 10 + 3; break;"
        "  default: s = s * 10 + 4;"
        "}";
    auto sw = [&](const char* value) {
        return std::string("let s = 0; switch (") + value + ") {" + body;
    };
    std::string two = sw("2"), nine = sw("9"), one = sw("1");
    expectVars({
        {two.c_str(), {{"s", "23"}}},
        {one.c_str(), {{"s", "123"}}},
        // No match: from the default entry to the end of the body.
        {nine.c_str(), {{"s", "4"}}},
        {"let s = 0; switch (5) { case 1: s = 1; case 2: s = 2; }", {{"s", "0"}}},
        // Two defaults and no match: the second one.
        {"let s = 0; switch (5) { default: s = s * 10 + 1; default: s = s * 10 + 2; }",
         {{"s", "2"}}},
        // A label after the default entry is still found.
        {"let s = 0; switch (2) { default: s = s * 10 + 1; case 2: s = s * 10 + 2; }",
         {{"s", "2"}}},
        {"let s = 0; switch (1) { case 1: case 2: s = s * 10 + 7; }", {{"s", "7"}}},
        {"let s = 0; switch (2) { case 1: case 2: s = s * 10 + 7; }", {{"s", "7"}}},
        {"let s = 0; switch (\"b\") { case \"a\": s = 1; break; case \"b\": s = 2; break; }",
         {{"s", "2"}}},
        {"let s = 0; switch (1) { }", {{"s", "0"}}},
        // Lists inside a case body, and after the switch, run whole.
        {"let s = 0; switch (2) { case 2: if (true) { s = s * 10 + 1; s = s * 10 + 2; } "
         "{ s = s * 10 + 3; } } { s = s * 10 + 4; s = s * 10 + 5; }",
         {{"s", "12345"}}},
        // A case body's own block opens a scope.
        {"let s = 0; switch (1) { case 1: { let s = 9; } s = s + 1; }", {{"s", "1"}}},
    });
}

TEST(StatementsTest, LoopsEndOnBreakAndContinueEndsOnePass) {
    expectVars({
        {"let s = 0; let i = 0; while (i < 5) { i = i + 1; if (i == 2) { continue; } "
         "if (i == 4) { break; } s = s * 10 + i; }",
         {{"s", "13"}, {"i", "4"}}},
        {"let s = 0; for (let i = 1; i < 6; i = i + 1) { if (i == 2) { continue; } "
         "if (i == 4) { break; } s = s * 10 + i; }",
         {{"s", "13"}}},
        {"let s = 0; let i = 0; do { i = i + 1; s = s * 10 + i; } while (i < 3);", {{"s", "123"}}},
        // The condition of a do-while still runs after a break.
        {"let c = 0; do { break; } while ((c = c + 1) > 100);", {{"c", "1"}}},
        {"let n = 0; while (false) { n = 1; } do { n = n + 1; } while (false);", {{"n", "1"}}},
        // A continue inside a switch ends the switch and the loop's pass; a
        // break there ends only the switch.
        {"let s = 0; for (let i = 1; i < 4; i = i + 1) { switch (i) { case 2: continue; "
         "case 3: break; } s = s * 10 + i; }",
         {{"s", "13"}}},
        // A break in an inner loop leaves the outer one running.
        {"let s = 0; for (let i = 1; i < 3; i = i + 1) { for (let j = 1; j < 9; j = j + 1) "
         "{ if (j > i) { break; } s = s * 10 + j; } }",
         {{"s", "112"}}},
    });
}

TEST(StatementsTest, ReturnSetsThePendingValueAndTheBodyRunsOn) {
    expectVars({
        // The statements after a return still run; the last return wins.
        {"let r = 0; let f; function f() { return 1; r = 5; return 2; }; let v = f();",
         {{"v", "2"}, {"r", "5"}}},
        // A return inside a loop does not end it; the value is the one
        // returned, not what the variable holds at the end of the body.
        {"let f; function f() { let i = 0; while (i < 3) { return i; i = i + 1; } }; "
         "let v = f();",
         {{"v", "2"}}},
        {"let f; function f() { let x = 1; return x; x = 2; }; let v = f();", {{"v", "1"}}},
        // A call after the return takes the pending value for itself.
        {"let h; let k; function h() { return 7; }; function k() { return 1; h(); }; "
         "let v = k();",
         {{"v", "null"}}},
        {"let f; function f() { }; let v = f();", {{"v", "null"}}},
        // At the top level a return is read by nobody and the script goes on.
        {"let x = 1; return 5; x = 2;", {{"x", "2"}}},
        // A break that no loop encloses stops the caller's lists to the end.
        {"let x = 0; let b; function b() { break; }; b(); x = 1;", {{"x", "0"}}},
    });
}

TEST(StatementsTest, ASwitchValueItsBodyDidNotTakeSteersNoLaterList) {
    // A switch whose body never ran (the grammar always gives one; here it is
    // taken away) must not leave its value for the next list to skip by.
    ScriptRun run;
    ASSERT_TRUE(run.parse("let s = 0; switch (2) { case 2: s = 9; } { s = s + 1; }"))
        << run.error();
    StmtListAstNode* top = run.parser()->getStatementTree();
    ASSERT_NE(top, nullptr);
    auto* sw = dynamic_cast<SwitchStmtAstNode*>(top->first->next->statement);
    ASSERT_NE(sw, nullptr);
    delete sw->body;
    sw->body = nullptr;
    EXPECT_TRUE(run.execute()) << run.error();
    EXPECT_EQ(run.var("s"), "1");
}

TEST(StatementsTest, FailuresCarryTheirErrorAndLocation) {
    struct Case {
        const char* script;
        const char* error;
    };
    const Case cases[] = {
        // Conditions take booleans only.
        {"if (1) { }", "SyntaxError: Expected boolean value\n    at: test:1:5"},
        {"let i = 0;\nwhile (i) { }", "SyntaxError: Expected boolean value\n    at: test:2:8"},
        {"let n = 0;\nfor (let i = 0; n; i = i + 1) { }",
         "SyntaxError: Expected boolean value\n    at: test:2:17"},
        {"do { } while (\"yes\");", "SyntaxError: Expected boolean value\n    at: test:1:15"},
        // A failing statement stops its list and every enclosing one.
        {"let i = 0;\nwhile (true) {\n  i = i + 1;\n  if (i == 3) { j = 1; }\n}",
         "ReferenceError: Variable not defined\n    at: test:4:19"},
        {"let x = y;", "ReferenceError: Variable not defined\n    at: test:1:9"},
        {"switch (q) { }", "ReferenceError: Variable not defined\n    at: test:1:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptRun run;
        ASSERT_TRUE(run.parse(c.script)) << run.error();
        EXPECT_FALSE(run.execute());
        EXPECT_EQ(run.error(), c.error);
    }
}

TEST(StatementsTest, AReturnStandsAtItsKeyword) {
    const char* script = "let f;\nfunction f() {\n    return 1;\n};\nf();";
    ScriptRun run;
    ASSERT_TRUE(run.parse(script)) << run.error();
    EXPECT_NE(run.dump().find("(test:3:5)"), std::string::npos) << run.dump();
    // A failure of the statement itself is placed there: the budget runs out
    // on it after the list, let, function, call and the body's list.
    run.parser()->_stepBudget = 5;
    EXPECT_FALSE(run.execute());
    EXPECT_EQ(run.code(), 13);
    EXPECT_EQ(run.where(), "3:5");
    ASSERT_TRUE(run.parse(script)) << run.error();
    run.parser()->_stepBudget = 6;
    EXPECT_TRUE(run.execute()) << run.error();
}

TEST(StatementsTest, TheStepBudgetEndsRunawayScripts) {
    struct Case {
        const char* script;
        long long budget;
        bool completes;
    };
    const Case cases[] = {
        {"let i = 0; while (true) { i = i + 1; }", 1000, false},
        {"let i = 0; do { } while (true);", 1000, false},
        {"let i; for (i = 0; true; i = i + 1) { }", 1000, false},
        // Functions and eval spend the caller's budget, not one of their own.
        {"let g; function g() { while (true) { } }; g();", 1000, false},
        {"eval(\"while (true) { }\");", 1000, false},
        {"let n = 0; while (n < 100) { eval(\"n = n + 1;\"); }", 150, false},
        // Exactly enough: the list, three statements and the block's list.
        {"let a = 1; if (true) { a = 2; }", 5, true},
        {"let a = 1; if (true) { a = 2; }", 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptRun run;
        run.define("eval", new Any(new EvalFunction()));
        ASSERT_TRUE(run.parse(c.script)) << run.error();
        run.parser()->_stepBudget = c.budget;
        EXPECT_EQ(run.execute(), c.completes) << run.error();
        if (!c.completes) {
            EXPECT_EQ(run.code(), 13) << run.error();
            EXPECT_EQ(run.parser()->_stepBudget, 0);
        }
    }
}

TEST(StatementsTest, FailuresWithoutAnErrorOfTheirOwnGetOne) {
    // A var with no function scope to land in.
    ScriptRun noFrame;
    noFrame.scope()->setScopeKind(AbstractVarSet::kBlockScope);
    EXPECT_FALSE(noFrame.run("let a = 1;\n  var b = 2;"));
    EXPECT_EQ(noFrame.error(), "ReferenceError: No proper stack frame\n    at: test:2:3");
    EXPECT_EQ(noFrame.var("a"), "1");
    EXPECT_EQ(noFrame.var("b"), "<unset>");

    // Template text with nowhere to go.
    ScriptRun noOutput;
    ASSERT_TRUE(noOutput.parse("text<? 1 ?>", ScriptRun::kTemplate)) << noOutput.error();
    noOutput.parser()->_stdOutput = nullptr;
    EXPECT_FALSE(noOutput.execute());
    EXPECT_EQ(noOutput.error(), "EvalError: Write Failure\n    at: test:1:8");

    // An output file that refuses the text.
    ScriptRun refused;
    RefusingFile file;
    ASSERT_TRUE(refused.parse("<?JS let x = 1; ?>\n<? x ?>", ScriptRun::kTemplate));
    refused.parser()->_stdOutput = &file;
    EXPECT_FALSE(refused.execute());
    EXPECT_EQ(refused.code(), 22);
}

TEST(StatementsTest, AFailureDeepInsideStatementsLeavesTheScopeAsItFoundIt) {
    // typeof turns the call's failure (46 inside) into "undefined" and the run
    // goes on: the later let must still land in the global scope.
    ScriptRun run;
    EXPECT_TRUE(
        run.run("let g; function g() { for (let i = 0; true; i = i + 1) { switch (1) { "
                "case 1: { while (true) { do { if (true) { let z = nope; } } "
                "while (true); } } } } };\n"
                "let t = typeof g(); let after = 1;"))
        << run.error();
    EXPECT_EQ(run.var("t"), "\"undefined\"");
    EXPECT_EQ(run.var("after"), "1");
}

TEST(StatementsTest, TraceNamesTheSwitchChoiceAndTheFlags) {
    ScriptRun run;
    run.traceLevel = 1;
    ASSERT_TRUE(run.run("let s = 0; switch (5) { case 1: s = 1; } while (true) { break; }"));
    for (const char* line :
         {"LetOrVar statement, var = s\n", "Skipping to case label 5\n",
          "Skipping to default case\n", "No case and no default, switch is a no-op\n",
          "Flow: executing break\n", "StmtList: Flags after statement are: 2\n"}) {
        EXPECT_NE(run.trace().find(line), std::string::npos) << line;
    }
}

TEST(StatementsTest, TemplateTextAndScriptletsReachTheStandardOutput) {
    struct Case {
        const char* text;
        const char* output;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"a<? 1 + 2 ?>b<? \"s\" ?>c<? 1.5 ?>", "a3bsc1.5"},
        {"<?JS let x = 4; ?>x is <? x ?>.", "x is 4."},
        {"<?JS for (let i = 0; i < 3; i = i + 1) { ?>[<? i ?>]<?JS } ?>end", "[0][1][2]end"},
        {"<?JS let n = 2; switch (n) { case 1: ?>one<?JS break; case 2: ?>two<?JS break; } ?>",
         "two"},
        {"<?JS if (false) { ?>no<?JS } else { ?>yes<?JS } ?>", "yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ScriptRun run;
        EXPECT_TRUE(run.run(c.text, ScriptRun::kTemplate)) << run.error();
        EXPECT_EQ(run.output(), c.output);
    }
}
