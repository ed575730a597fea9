// The evaluator's direct paths (variables read and set without building
// assignables, block scopes made only when asked for, elements read and
// stored at once, call arguments taken rather than copied) against what the
// general path gives: the same values, the same errors at the same places,
// also where a scope is defined into in the middle of an expression.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "object/any.h"
#include "runtime/vfs.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace {

struct Case {
    const char* script;
    const char* variable;
    const char* expected;
};

TEST(ScopePathsTest, BlockScopesKeepTheirVariablesAndShadowing) {
    const Case cases[] = {
        // A block's own variable is gone after it; the outer one is untouched.
        {"var x = 1; if (true) { let x = 2; y = x; } z = x;", "z", "1"},
        {"var x = 1; if (true) { let x = 2; y = x; } z = x;", "y", "2"},
        // An assignment in a block that defines nothing reaches the outer one.
        {"var x = 1; var i = 0; while (i < 3) { x = x + i; i = i + 1; }", "x", "4"},
        // Nested blocks, the inner one defining, the outer one not.
        {"var x = 1; if (true) { if (true) { let x = 5; x = x + 1; } x = x + 10; }", "x", "11"},
        // A `let` after a call in the same block: the call before it sees
        // the outer variable, the call after it the block's.
        {"var v = 1; var a; var b; var g; function g() { return v; };"
         " if (true) { a = g(); let v = 2; b = g(); }",
         "a", "1"},
        {"var v = 1; var a; var b; var g; function g() { return v; };"
         " if (true) { a = g(); let v = 2; b = g(); }",
         "b", "2"},
        // eval defines into the block it runs in, also in the middle of an
        // assignment to the same name: the store lands in the block.
        {"var q = 1; if (true) { eval(\"let q = 7;\"); r = q; } s = q;", "r", "7"},
        {"var q = 1; if (true) { eval(\"let q = 7;\"); r = q; } s = q;", "s", "1"},
        {"var x = 1; var seen; if (true) { x = eval(\"let x = 3;\"); seen = typeof x; } w = x;",
         "w", "1"},
        // A `let` in a loop's block is new on every pass.
        {"var n = 0; var i = 0; while (i < 3) { let k = i; n = n + k; i = i + 1; }", "n", "3"},
    };
    for (const Case& c : cases) {
        ScriptRun r;
        r.define("y", new Any(0));
        r.define("z", new Any(0));
        r.define("r", new Any(0));
        r.define("s", new Any(0));
        r.define("w", new Any(0));
        r.define("eval", new Any(new EvalFunction()));
        ASSERT_TRUE(r.run(c.script)) << c.script << ": " << r.error();
        EXPECT_EQ(r.var(c.variable), c.expected) << c.script;
    }
}

TEST(ScopePathsTest, CallsSeeTheirCallersScopes) {
    const Case cases[] = {
        // Scoping is dynamic: a callee reads its caller's locals, from a
        // block that defines nothing and from one that does.
        {"var g; var f; var out = 0; function g() { return v; };"
         " function f() { var v = 4; if (true) { out = g(); } return 0; }; f();",
         "out", "4"},
        {"var g; var f; var out = 0; function g() { return v; };"
         " function f() { var v = 4; if (true) { let v = 9; out = g(); } return 0; }; f();",
         "out", "9"},
        // Recursion through blocks: each level's variables are its own.
        {"var fib; function fib(n) { var r = n; if (n >= 2) { r = fib(n - 1) + fib(n - 2); }"
         " return r; }; var out = fib(15);",
         "out", "610"},
        // Arguments are values of the call: the callee's changes stay there,
        // an object passed is shared.
        {"var h; var a = 5; function h(p) { p = p + 1; return p; }; var out = h(a) * 100 + a;",
         "out", "605"},
        {"var h; var a = [1, 2]; function h(p) { p[0] = 8; return 0; }; h(a);"
         " var out = a[0];",
         "out", "8"},
        // More arguments than the call keeps in place, and a repeated
        // parameter name (the last argument wins).
        {"var m; function m(a, b, c, d, e, f, g, h, i, j) {"
         " return a + b + c + d + e + f + g + h + i + j; }; var out = m(1, 2, 3, 4, 5, 6, 7, 8, 9, 10);",
         "out", "55"},
        {"var d; function d(p, p) { return p; }; var out = d(1, 2);", "out", "2"},
        // A function value closes over nothing: it reads where it is called.
        {"var v = 1; var out = 0; var f = function(x) { return x + v; };"
         " if (true) { let v = 10; out = f(1); } out = (out * 100) + f(1);",
         "out", "1102"},
        // A name the scopes do not hold is a member call on the scope.
        {"var out = isset(nothing);", "out", "false"},
    };
    for (const Case& c : cases) {
        ScriptRun r;
        r.define("isset", new Any(new IsSetFunction()));
        ASSERT_TRUE(r.run(c.script)) << c.script << ": " << r.error();
        EXPECT_EQ(r.var(c.variable), c.expected) << c.script;
    }
}

TEST(ScopePathsTest, ElementsReadAndStoredAtOnceBehaveAsReferences) {
    const Case cases[] = {
        {"var a = [0, 0, 0]; var i = 1; a[i] = 5; var out = a[i] + a[2];", "out",
         "5"},
        // The stored value is a copy: changing the variable later leaves it.
        {"var a = [0, 0]; var v = 3; a[0] = v; v = 4; var out = a[0];", "out",
         "3"},
        // An index that the right side changes is read after the right side.
        {"var a = [0, 0, 0]; var j = 0; a[j] = (j = j + 1); var out = a[1];",
         "out", "1"},
        // Nested elements and computed indexes.
        {"var m = [[1, 2], [3, 4]]; var i = 1; var out = m[i][0] + m[0][i];",
         "out", "5"},
        {"var a = [1, 2, 3, 4]; var k = 1; var out = a[(k * 2) + 1];", "out",
         "4"},
    };
    for (const Case& c : cases) {
        ScriptRun r;
        ASSERT_TRUE(r.run(c.script)) << c.script << ": " << r.error();
        EXPECT_EQ(r.var(c.variable), c.expected) << c.script;
    }
}

TEST(ScopePathsTest, ArithmeticOfPlainOperandsKeepsTheOperatorsResults) {
    const Case cases[] = {
        {"var a = [10, 20, 30]; var i = 1; var out = a[(i * 2) - 1];", "out", "20"},
        // int32 wraps, in every step of a nested expression.
        {"var big = 2147483647; var out = (big + 1) - 1;", "out", "2147483647"},
        {"var big = 2147483647; var out = (big + 1) < 0;", "out", "true"},
        {"var n = 0 - 7; var out = (n % 3) + ((0 - n) / 2);", "out", "2"},
        // Other kinds meet in the general path.
        {"var d = 1.5; var out = (d * 2) + 1;", "out", "4.0"},
        {"var t = \"x\"; var i = 1; var out = (t + i) + 2;", "out", "\"x12\""},
    };
    for (const Case& c : cases) {
        ScriptRun r;
        ASSERT_TRUE(r.run(c.script)) << c.script << ": " << r.error();
        EXPECT_EQ(r.var(c.variable), c.expected) << c.script;
    }
}

TEST(ScopePathsTest, PlainOperandsKeepTheirMeaningInConditionsAndAgainstTheRightSide) {
    const Case cases[] = {
        // Strict and loose equality of two int32s as conditions.
        {"var x = 5; var out = 0; if (x === 5) { out = out + 1; } if (x !== 5) { out = out + 10; }"
         " if (x !== 6) { out = out + 100; } if (x === 6) { out = out + 1000; }",
         "out", "101"},
        {"var x = 5; var out = 0; if (x == 5) { out = out + 1; } if (x != 5) { out = out + 10; }"
         " if (x != 6) { out = out + 100; } if ((x - 1) == 4) { out = out + 1000; }",
         "out", "1101"},
        // The left variable is read before the right side changes it.
        {"var x = 1; var f; function f() { x = 100; return 1; }; var out = x + f();", "out", "2"},
        {"var y = 2; var g; function g() { y = 50; return 1; }; var out = 0;"
         " if (y < g()) { out = 1; } else { out = 2; }",
         "out", "2"},
        {"var z = 4; var out = z * (z = 3);", "out", "12"},
        // A boolean is not identical to the number it counts as.
        {"var t = true; var out = 0; if (t === 1) { out = out + 1; } if (t !== 1) { out = out + 10; }"
         " if (t == 1) { out = out + 100; }",
         "out", "110"},
    };
    for (const Case& c : cases) {
        ScriptRun r;
        ASSERT_TRUE(r.run(c.script)) << c.script << ": " << r.error();
        EXPECT_EQ(r.var(c.variable), c.expected) << c.script;
    }
}

TEST(ScopePathsTest, FailuresKeepTheirCodesAndPlaces) {
    struct Failure {
        const char* script;
        int code;
        const char* where;
    };
    const Failure cases[] = {
        // A missing variable read as an operand, as an index, as a base, as
        // the right side of a store into an element, inside a block.
        {"var x = 1;\nif (true) { x = x + nope; }", 46, "2:21"},
        {"var a = [1];\nvar y = a[nope];", 46, "2:10"},
        {"var y = 0;\ny = nope[0];", 46, "2:9"},
        {"var a = [1];\nif (true) { a[0] = nope; }", 46, "2:20"},
        // A base that is no container, read and stored into.
        {"var n = 3;\nvar y = n[0];", 100, "2:10"},
        {"var n = 3;\nn[0] = 1;", 100, "2:2"},
        // A missing variable assigned to.
        {"if (true) {\n  nope = 1; }", 46, "2:8"},
        // A division by zero deep in an index, and in a condition.
        {"var a = [1];\nvar z = 0;\nvar y = a[(1 + (1 / z)) - 1];", 99, "3:22"},
        {"var z = 0;\nif ((z % z) < 1) { z = 1; }", 99, "2:11"},
        // A store the array refuses: outside it, or not by a number.
        {"var a = [1];\nvar i = 5;\na[i] = 2;", 24, "3:6"},
        {"var a = [1];\na[\"x\"] = 2;", 24, "2:8"},
    };
    for (const Failure& c : cases) {
        ScriptRun r;
        EXPECT_FALSE(r.run(c.script)) << c.script;
        EXPECT_EQ(r.code(), c.code) << c.script << ": " << r.error();
        EXPECT_EQ(r.where(), c.where) << c.script << ": " << r.error();
    }
}

TEST(ScopePathsTest, AnErrorInABlockOfACallHasTheCallsTraceback) {
    ScriptRun r;
    EXPECT_FALSE(r.run("var f;\nfunction f(n) {\n  if (n > 0) { var x = n + nope; }\n"
                       "  return 0;\n};\nf(1);"));
    EXPECT_EQ(r.error(), "ReferenceError: Variable not defined\n"
                         "    at: test:3:28\n"
                         "    at: test:6:2");
}

TEST(ScopePathsTest, RecursionStopsAtTheLimitWhereverItsBlocksAre) {
    ScriptRun r;
    EXPECT_FALSE(r.run("var f;\nfunction f(n) {\n  if (true) { f(n + 1); }\n  return 0;\n};\nf(0);"));
    EXPECT_EQ(r.code(), 39);
    EXPECT_EQ(r.where(), "3:16");
    // The next run starts from no depth at all.
    ASSERT_TRUE(r.run("var g; function g(n) { var r = 0; if (n > 0) { r = g(n - 1) + 1; } return r; };"
                      " var out = g(150);"))
        << r.error();
    EXPECT_EQ(r.var("out"), "150");
}

TEST(ScopePathsTest, ClassNamesWinOverVariablesOfTheSameFirstLetters) {
    ScriptRun r;
    // Built-in classes are registered by the first root set.
    std::unique_ptr<ObjRef> root(Parser::buildRootVarSet());
    ASSERT_TRUE(r.run("var Mx = 3; var out = Mx + 1; var t = typeof Math;")) << r.error();
    EXPECT_EQ(r.var("out"), "4");
    EXPECT_EQ(r.var("t"), "\"object\"");
}

// A function scope borrows its call's place and name while the call runs; a
// scope held past the call keeps copies (ASan sees a read of freed ones).
TEST(ScopePathsTest, ABorrowedCallPlaceIsCopiedWhenKept) {
    VarSet* scope = new VarSet(nullptr);
    ObjRef held(scope);
    {
        auto place = std::make_unique<Location>("src", 3, 4);
        std::string name = "caller";
        scope->borrowCall(name.c_str(), place.get());
        EXPECT_EQ(scope->getLocation(), place.get());
        scope->keepCall();
        name.assign("other!");
    }
    ASSERT_NE(scope->getLocation(), nullptr);
    EXPECT_EQ(scope->getLocation()->getLine(), 3);
    EXPECT_STREQ(scope->getLocation()->getSourceName(), "src");
    EXPECT_STREQ(scope->getFunctionName(), "caller");
    // setLocation over a borrowed place replaces it with a copy.
    Location other("o", 1, 2);
    scope->borrowCall("f", &other);
    scope->setLocation(&other);
    EXPECT_NE(scope->getLocation(), &other);
    EXPECT_STREQ(scope->getFunctionName(), "f");
}

// A scope of the embedding's own kind (as a host's variable set is): not a
// VarSet, so lookups that walk VarSets hand the name over to it.
class HostScope : public AbstractVarSet {
  public:
    HostScope() : AbstractVarSet(nullptr), _held(new VarSet(nullptr)), _ref(_held) {}
    void setReadOnly(bool readOnly) override { _held->setReadOnly(readOnly); }
    ObjRef* getSubSet(const char* name) const override { return _held->getSubSet(name); }
    bool set(const char* name, AbstractVarSet* subSet) override { return _held->set(name, subSet); }
    bool define(const char* name, AbstractVarSet* subSet) override {
        return _held->define(name, subSet);
    }
    Any* get(const char* name) const override { return _held->get(name); }
    bool set(const char* name, Any* value) override { return _held->set(name, value); }
    bool define(const char* name, Any* value) override { return _held->define(name, value); }
    char** getLocalVariables() const override { return _held->getLocalVariables(); }

  private:
    VarSet* _held;
    ObjRef _ref;
};

TEST(ScopePathsTest, NamesOfAHostScopeBelowTheScriptsAreFound) {
    auto* host = new HostScope();
    ObjRef hostRef(host);
    host->define("hostValue", new Any(41));
    ObjRef global(new VarSet(host));
    MemoryFile output;
    Parser parser("test",
                  "var f; function f() { return hostValue + 1; }; var out = f();"
                  " var top = hostValue * 2; if (true) { hostValue = top; }",
                  &global, 1, 1, false);
    parser._stdOutput = &output;
    ASSERT_TRUE(parser.parseScript());
    ASSERT_TRUE(parser.executeScript(nullptr, &global))
        << (parser._error != nullptr ? parser._error->getMessage() : "");
    auto* scope = static_cast<AbstractVarSet*>(global.get());
    ASSERT_NE(scope->get("out"), nullptr);
    EXPECT_EQ(scope->get("out")->getInt32(), 42);
    ASSERT_NE(scope->get("top"), nullptr);
    EXPECT_EQ(scope->get("top")->getInt32(), 82);
    ASSERT_NE(host->get("hostValue"), nullptr);
    EXPECT_EQ(host->get("hostValue")->getInt32(), 82);
}

// Names whose first bytes collide in the set's filter are still told apart,
// and a cleared name is gone while the others stay.
TEST(ScopePathsTest, ManyNamesAreFoundAndClearedOneByOne) {
    VarSet set(nullptr);
    for (int i = 0; i < 300; i++) set.define(("n" + std::to_string(i)).c_str(), new Any(i));
    for (int i = 0; i < 300; i++) {
        Any* value = set.get(("n" + std::to_string(i)).c_str());
        ASSERT_NE(value, nullptr) << i;
        EXPECT_EQ(value->getInt32(), i);
    }
    EXPECT_EQ(set.get("n300"), nullptr);
    EXPECT_EQ(set.get("m1"), nullptr);
    EXPECT_TRUE(set.clear("n7"));
    EXPECT_EQ(set.get("n7"), nullptr);
    EXPECT_NE(set.get("n70"), nullptr);
    set.clear();
    EXPECT_EQ(set.get("n70"), nullptr);
    EXPECT_TRUE(set.define("n70", new Any(1)));
    EXPECT_NE(set.get("n70"), nullptr);
}

}  // namespace
