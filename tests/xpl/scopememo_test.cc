// What a scope remembers of its look-ups and what the parser keeps of popped
// scopes. Scoping is dynamic, so a name read in a function is looked up
// through every caller's scope; a remembered look-up must give what the walk
// gives after any scope of the chain gained, lost or changed that name, and a
// scope used again must hold nothing of its earlier use.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "object/any.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/function.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace {

int intOf(const Any* value) {
    return value != nullptr && value->getType() == Any::kInt32 ? value->getInt32() : -1;
}

// A native function that keeps the scope it is called in, as an embedding
// that hands the scope to its host does.
class KeepScope : public NativeFunction {
  public:
    int call(Parser* parser, const Location*, Any** result, Any**) override {
        kept.set(parser->getCurrentScope());
        *result = nullptr;
        return 0;
    }
    ObjRef kept;
};

// One that makes the scope it is called in read-only.
class LockScope : public NativeFunction {
  public:
    int call(Parser* parser, const Location*, Any** result, Any**) override {
        parser->getCurrentScope()->setReadOnly(true);
        *result = nullptr;
        return 0;
    }
};

TEST(ScopeMemoTest, ALookUpFollowsChangesBetweenTheScopeAndWhereTheNameWasFound) {
    ObjRef g(new VarSet(nullptr));
    ObjRef a(new VarSet(static_cast<VarSet*>(g.get())));
    ObjRef b(new VarSet(static_cast<VarSet*>(a.get())));
    ObjRef c(new VarSet(static_cast<VarSet*>(b.get())));
    auto* global = static_cast<VarSet*>(g.get());
    auto* middle = static_cast<VarSet*>(a.get());
    auto* near = static_cast<VarSet*>(b.get());
    auto* leaf = static_cast<VarSet*>(c.get());
    global->define("x", new Any(1));
    leaf->define("other", new Any(0));

    EXPECT_EQ(intOf(leaf->get("x")), 1);  // found three scopes out
    EXPECT_EQ(intOf(leaf->get("x")), 1);
    ObjRef d(new VarSet(leaf));
    auto* below = static_cast<VarSet*>(d.get());
    EXPECT_EQ(intOf(below->get("x")), 1);
    // A scope between gains the name.
    middle->define("x", new Any(2));
    EXPECT_EQ(intOf(below->get("x")), 2);
    EXPECT_EQ(intOf(leaf->get("x")), 2);
    // Its value is replaced: the same entry, read anew.
    middle->set("x", new Any(3));
    EXPECT_EQ(intOf(leaf->get("x")), 3);
    // It loses the name again.
    EXPECT_TRUE(middle->clear("x"));
    EXPECT_EQ(intOf(leaf->get("x")), 1);
    // An entry that holds a sub-set is passed over, one that holds a value
    // again is not.
    ObjRef sub(new VarSet(nullptr));
    near->define("x", static_cast<VarSet*>(sub.get()));
    EXPECT_EQ(intOf(leaf->get("x")), 1);
    near->set("x", new Any(4));
    EXPECT_EQ(intOf(leaf->get("x")), 4);
    near->set("x", static_cast<VarSet*>(sub.get()));
    EXPECT_EQ(intOf(leaf->get("x")), 1);
    // A whole scope emptied.
    EXPECT_EQ(intOf(below->get("x")), 1);
    global->clear();
    EXPECT_EQ(below->get("x"), nullptr);
    EXPECT_EQ(leaf->get("x"), nullptr);
}

TEST(ScopeMemoTest, ARememberedEntryThatTurnsToASubSetIsPassedOver) {
    // The entry remembered is two scopes out; when it comes to hold a
    // sub-set, the look-up goes on to the global, and back when it holds a
    // value again.
    ObjRef g(new VarSet(nullptr));
    ObjRef a(new VarSet(static_cast<VarSet*>(g.get())));
    ObjRef b(new VarSet(static_cast<VarSet*>(a.get())));
    ObjRef c(new VarSet(static_cast<VarSet*>(b.get())));
    auto* global = static_cast<VarSet*>(g.get());
    auto* middle = static_cast<VarSet*>(a.get());
    auto* leaf = static_cast<VarSet*>(c.get());
    global->define("x", new Any(1));
    middle->define("x", new Any(2));
    EXPECT_EQ(intOf(leaf->get("x")), 2);
    EXPECT_EQ(intOf(leaf->get("x")), 2);
    ObjRef sub(new VarSet(nullptr));
    ASSERT_TRUE(middle->set("x", static_cast<VarSet*>(sub.get())));
    EXPECT_EQ(intOf(leaf->get("x")), 1);
    ASSERT_TRUE(middle->set("x", new Any(3)));
    EXPECT_EQ(intOf(leaf->get("x")), 3);
}

TEST(ScopeMemoTest, ACallersVariableShadowsAGlobalThroughRecursion) {
    ScriptRun r;
    ASSERT_TRUE(r.run(
        "var v = 1; var sum = 0; var after = 0; var rec; var read;"
        " function read() { return v; };"
        " function rec(n) { sum = sum + read(); if (n == 3) { var v = 100; }"
        " if (n > 0) { rec(n - 1); } return 0; };"
        " rec(6); after = read();"))
        << r.error();
    // Depths 6 to 3 read the global before depth 3 defines its own; 2 to 0
    // read depth 3's.
    EXPECT_EQ(r.var("sum"), "304");
    EXPECT_EQ(r.var("after"), "1");
}

TEST(ScopeMemoTest, AScopeUsedAgainRemembersNothingOfItsEarlierCall) {
    // f's scope remembers where gx was found (in k's scope, two out); after
    // the calls end the scopes are used again for c1's chain, where gx is
    // the global.
    ScriptRun r;
    ASSERT_TRUE(r.run(
        "var gx = 1; var a = 0; var b = 0;"
        " var f; var m; var k; var c1; var c2; var c3; var c4;"
        " function f() { return gx; };"
        " function m() { return f(); };"
        " function k() { var gx = 2; return m(); };"
        " function c4() { return gx; };"
        " function c3() { var y = gx; return c4(); };"
        " function c2() { return c3(); };"
        " function c1() { return c2(); };"
        " a = k(); b = c1();"))
        << r.error();
    EXPECT_EQ(r.var("a"), "2");
    EXPECT_EQ(r.var("b"), "1");
}

TEST(ScopeMemoTest, AScopeUsedAgainHoldsNoneOfItsEarlierVariables) {
    ScriptRun r;
    ASSERT_TRUE(r.run(
        "var a = 0; var b = 0; var f; var g;"
        " function f(x) { if (x == 1) { var leaked = 5; } return typeof leaked; };"
        " function g(y) { return typeof x; };"
        " a = f(1); b = f(2);"))
        << r.error();
    EXPECT_EQ(r.var("a"), "\"number\"");
    EXPECT_EQ(r.var("b"), "\"undefined\"");
    ASSERT_TRUE(r.run("var c = 0; var d = 0; c = f(1); d = g(1);")) << r.error();
    EXPECT_EQ(r.var("d"), "\"undefined\"");
}

TEST(ScopeMemoTest, AScopeSomethingElseHoldsIsNotUsedAgain) {
    ScriptRun r;
    auto* keep = new KeepScope();
    r.define("keep", new Any(keep));
    ASSERT_TRUE(r.run(
        "var f; var g; function f() { var mine = 7; keep(); return 0; };"
        " function g() { var other = 8; return 0; }; f(); g(); g();"))
        << r.error();
    auto* held = static_cast<AbstractVarSet*>(keep->kept.get());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(intOf(held->get("mine")), 7);
    EXPECT_EQ(held->get("other"), nullptr);
    // The kept scope holds the global one, which holds the function.
    keep->kept.set(nullptr);
}

TEST(ScopeMemoTest, AScopeMadeReadOnlyIsNotUsedAgain) {
    ScriptRun r;
    r.define("lock", new Any(new LockScope()));
    ASSERT_TRUE(r.run(
        "var r = 0; var f; var g; function f() { lock(); return 0; };"
        " function g() { var mine = 8; return mine; }; f(); r = g();"))
        << r.error();
    EXPECT_EQ(r.var("r"), "8");
}

}  // namespace
