// The parse-and-run context: the entry points' contracts, errors and
// tracebacks, scopes and define, the return value, the trace and its log line.

#include "xpl/parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/ast.h"
#include "xpl/location.h"
#include "xpl/stmt.h"
#include "xpl/varset.h"

namespace {

// A scope the test holds by reference, as embeddings do.
struct Scope {
    explicit Scope(AbstractVarSet* parent = nullptr, int kind = 2)
        : set(new VarSet(parent)), ref(set) {
        set->setScopeKind(kind);
    }
    // Declared before ref, which is built from it: members are initialised in the order of their
    // declaration. ref holds the one reference that remains when the tests expect a count of 1.
    VarSet* set;
    ObjRef ref;
};

std::string textOf(MemoryFile& file) {
    StringBuilder* b = file.getBuilder();
    return b != nullptr ? std::string(b->get(), b->length()) : "";
}

// For texts handed over as malloc buffers: copies first, then frees. A null text shows as
// "(null)".
std::string take(char* text) {
    std::string s = text != nullptr ? text : "(null)";
    free(text);
    return s;
}

// Sets the process-wide xpl level for the test's life.
struct XplLevel {
    // The old level is saved before the new one is set, and the destructor restores it even when
    // an ASSERT leaves the test early.
    explicit XplLevel(int level) : saved(_debug_xpl) { _debug_xpl = level; }
    ~XplLevel() { _debug_xpl = saved; }
    int saved;
};

// Counts its destruction.
class Tracked : public Translatable {
  public:
    // The counter belongs to the test and must outlive the object, as the destructor writes
    // through the pointer.
    Tracked(int id, int* deleted) : _id(id), _deleted(deleted) {}
    ~Tracked() override { ++*_deleted; }
    int getObjectID() const override { return _id; }

  private:
    int _id;
    int* _deleted;
};

}  // namespace

TEST(ParserTest, ConstructorTakesTwoReferencesToTheScopeAndTheDestructorGivesThemBack) {
    Scope global;
    {
        Parser parser("p", "x;", &global.ref, 1, 1, false);
        // One reference is the test's own; two are the parser's, for the global and the current
        // scope, which are the same set here.
        EXPECT_EQ(global.set->useCount(), 3);
        EXPECT_EQ(parser.getCurrentScope(), global.set);
        EXPECT_STREQ(parser.getSourceName(), "p");
        // These scopes are still open when the block ends, so the destructor has to unwind them
        // too, or the count would not return to 1.
        parser.push(1);
        parser.push(2);
    }
    EXPECT_EQ(global.set->useCount(), 1);
    Parser none("p", "x;", nullptr, 1, 1, false);
    EXPECT_EQ(none.getCurrentScope(), nullptr);
    EXPECT_EQ(none.getGlobalScopeRef(), nullptr);
}

TEST(ParserTest, ParseScriptletIsParseScriptOverATemplate) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("a<? 1 ?>b", ScriptRun::kTemplate));
    Parser parser("p", "a<? 1 ?>b", nullptr, 1, 1, true);
    EXPECT_TRUE(parser.parseScriptlet());
    ASSERT_NE(parser.getStatementTree(), nullptr);
    // The text before the tag and the expression inside it share one statement: text is "a" and
    // expression is the 1.
    auto* out = dynamic_cast<OutputStmt*>(parser.getStatementTree()->first->statement);
    ASSERT_NE(out, nullptr);
    EXPECT_STREQ(out->text, "a");
    EXPECT_NE(out->expression, nullptr);
}

TEST(ParserTest, ExecuteScriptWithoutATreeFailsAndLeavesNoScope) {
    Scope global;
    // A case label takes a literal, so the name x stops the parse and no tree is left to run.
    Parser parser("p", "case x: y;", nullptr, 1, 1, false);
    EXPECT_FALSE(parser.parseScript());
    ASSERT_EQ(parser.getStatementTree(), nullptr);
    EXPECT_FALSE(parser.executeScript(nullptr, &global.ref));
    // Nothing ran: the parse error is still the one recorded.
    ASSERT_NE(parser._error, nullptr);
    EXPECT_STREQ(parser._error->getMessage(), "Expected literal value after 'case'");
}

TEST(ParserTest, ExecuteScriptReleasesItsScopesWhenTheRunEnds) {
    Scope global;
    Scope other;
    Parser parser("p", "x = 1;", &global.ref, 1, 1, false);
    ASSERT_TRUE(parser.parseScript());
    // The result is ignored, since only the release counts: both the scope given at construction
    // and the one given here must be back at one reference while the parser still exists.
    parser.executeScript(nullptr, &other.ref);
    EXPECT_EQ(parser.getGlobalScopeRef(), nullptr);
    EXPECT_EQ(parser.getCurrentScopeRef(), nullptr);
    EXPECT_EQ(global.set->useCount(), 1);
    EXPECT_EQ(other.set->useCount(), 1);
}

TEST(ParserTest, ExecuteExpressionGivesTheValueAndKeepsItsScopes) {
    Scope global;
    global.set->define("x", new Any(41));
    Parser parser("p", "x", nullptr, 1, 1, false);
    ASSERT_TRUE(parser.parse());
    Any* result = nullptr;
    ASSERT_TRUE(parser.executeExpression(nullptr, &global.ref, &result));
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->getInt32(), 41);
    delete result;
    EXPECT_EQ(parser.getCurrentScope(), global.set);
    // Unlike after executeScript, the parser goes on holding the scope, with two references
    // besides the test's.
    EXPECT_EQ(global.set->useCount(), 3);
    // Without an expression tree there is nothing to run.
    Parser script("p", "x;", nullptr, 1, 1, false);
    ASSERT_TRUE(script.parseScript());
    result = nullptr;
    EXPECT_FALSE(script.executeExpression(nullptr, &global.ref, &result));
    EXPECT_EQ(result, nullptr);
}

TEST(ParserTest, ThrowErrorCodeKeepsTheFirstErrorWithTheStatusTextAndTheNodesPlace) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("\n  a + b", ScriptRun::kExpression));
    Parser* parser = r.parser();
    auto* add = dynamic_cast<BinaryExprAstNode*>(parser->getExpressionTree());
    ASSERT_NE(add, nullptr);
    EXPECT_FALSE(parser->hasFailed());
    parser->throwErrorCode(add->right, Error::ReferenceError, 46);
    parser->throwErrorCode(add, Error::TypeError, 99);
    EXPECT_TRUE(parser->hasFailed());
    EXPECT_EQ(r.error(), "ReferenceError: Variable not defined\n    at: test:2:7");
}

TEST(ParserTest, ThrowErrorReplacesTheErrorAndRecoverDropsItButNotTheFailure) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("x", ScriptRun::kExpression));
    Parser* parser = r.parser();
    parser->throwErrorCode(nullptr, Error::TypeError, 99);
    // A traceback is an array of Location pointers ended by a null pointer.
    Location** traceback = new Location* [2] { new Location("inner", 3, 4), nullptr };
    Error inner(Error::RangeError, 56, "inner text", traceback);
    parser->throwError(&inner);
    EXPECT_EQ(r.error(), "RangeError: inner text\n    at: inner:3:4");
    // inner lives on the stack, so the parser must hold an error object of its own.
    EXPECT_NE(parser->_error, &inner);
    parser->recover();
    EXPECT_EQ(parser->_error, nullptr);
    EXPECT_TRUE(parser->hasFailed());
    // After recover a new first error is recorded again.
    parser->pError("later");
    EXPECT_EQ(r.message(), "later");
}

TEST(ParserTest, PErrorWithAPlaceHasThatPlaceAlone) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("x", ScriptRun::kExpression));
    r.parser()->push(2);
    // This call scope would add a second line to a traceback worked out by the parser; a place
    // given to pError replaces the whole walk.
    r.parser()->getCurrentScope()->setLocation("f", std::make_unique<Location>("c", 9, 9).get());
    r.parser()->pError("here", new Location("w", 5, 6));
    EXPECT_EQ(r.error(), "SyntaxError: here\n    at: w:5:6");
    // A second one is dropped, and its place with it.
    r.parser()->pError("again", new Location("w", 7, 8));
    EXPECT_EQ(r.message(), "here");
}

TEST(ParserTest, TracebackStartsAtTheCurrentTokenAndFollowsTheCallScopes) {
    Scope global;
    // Column 0 at the start: the first token's place shows as column 1.
    Parser parser("src", "abc", &global.ref, 4, 0, false);
    Location** traceback = parser.getTraceback(nullptr);
    ASSERT_NE(traceback[0], nullptr);
    EXPECT_EQ(take(traceback[0]->toString(nullptr)), "(src:4:1)");
    EXPECT_EQ(traceback[1], nullptr);
    // The caller owns the array and its entries; here the null in slot 1 leaves a single entry to
    // delete.
    delete traceback[0];
    delete[] traceback;

    // Two function calls: each call scope adds the place of its call, named
    // after the function it was made in.
    Location outerCall("src", 10, 2);
    Location innerCall("src", 20, 3);
    parser.push(2);
    parser.getCurrentScope()->setLocation("outer", &outerCall);
    parser.push(1);
    parser.push(2);
    parser.getCurrentScope()->setLocation("inner", &innerCall);
    // Names are shifted against places: the current token's place bears the innermost function,
    // the place 20:3 of its call bears outer, and 10:2, called from no function, has no name. The
    // block scope between the two calls adds no line.
    parser.pError("boom");
    ASSERT_NE(parser._error, nullptr);
    EXPECT_EQ(take(parser._error->toString(&parser)),
              "SyntaxError: boom\n"
              "    at: inner (src:4:1)\n"
              "    at: outer (src:20:3)\n"
              "    at: src:10:2");
}

TEST(ParserTest, PushAndPopMoveTheCurrentScopeButNeverAboveTheGlobalOne) {
    Scope global;
    Parser parser("p", "", &global.ref, 1, 1, false);
    parser.pop();
    EXPECT_EQ(parser.getCurrentScope(), global.set);
    parser.push(1);
    AbstractVarSet* block = parser.getCurrentScope();
    EXPECT_NE(block, global.set);
    EXPECT_EQ(block->getScopeKind(), 1);
    EXPECT_EQ(block->getParent(), global.set);
    parser.push(2);
    EXPECT_EQ(parser.getCurrentScope()->getScopeKind(), 2);
    EXPECT_EQ(parser.getCurrentScope()->getParent(), block);
    parser.pop();
    EXPECT_EQ(parser.getCurrentScope(), block);
    parser.push(1);
    parser.push(1);
    parser.popAll();
    EXPECT_EQ(parser.getCurrentScope(), global.set);
    // The test's reference and the parser's two are left: the popped scopes have given up theirs
    // to their parent.
    EXPECT_EQ(global.set->useCount(), 3);
}

TEST(ParserTest, APoppedScopeKeepsWhatItSharesAndLosesItsOwnVariables) {
    Scope global;
    Parser parser("p", "", &global.ref, 1, 1, false);
    parser.push(1);
    int deleted = 0;
    parser.getCurrentScope()->define("o", new Any(new Tracked(5, &deleted)));
    parser.pop();
    // The popped scope was the sole holder of the object, so the count has risen by the time pop
    // returns.
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(global.set->get("o"), nullptr);
}

TEST(ParserTest, PushWithoutAScopeStartsOneAndPopLeavesNone) {
    Parser parser("p", "", nullptr, 1, 1, false);
    parser.push(2);
    ASSERT_NE(parser.getCurrentScope(), nullptr);
    EXPECT_EQ(parser.define("v", new Any(1), 2), 0);
    parser.pop();
    EXPECT_EQ(parser.getCurrentScope(), nullptr);
    parser.pop();
    // With no scope at all define reports 113, the code it also gives when no scope of the wanted
    // kind is found.
    EXPECT_EQ(parser.define("v", new Any(1), 1), 113);
}

TEST(ParserTest, DefineFindsTheScopeOfItsKind) {
    Scope global;  // kind 2
    Parser parser("p", "", &global.ref, 1, 1, false);
    parser.push(2);
    AbstractVarSet* function = parser.getCurrentScope();
    parser.push(1);
    AbstractVarSet* block = parser.getCurrentScope();
    parser.push(1);
    AbstractVarSet* inner = parser.getCurrentScope();
    // The chain is global (2), function (2), block (1), inner (1). Kind 1 lands in the current
    // scope; kind 2, and the 7 here, climb over both blocks to the nearest function scope and stop
    // short of the global one.
    EXPECT_EQ(parser.define("l", new Any(1), 1), 0);
    EXPECT_EQ(parser.define("v", new Any(2), 2), 0);
    EXPECT_EQ(parser.define("w", new Any(3), 7), 0);
    EXPECT_NE(inner->get("l"), nullptr);
    EXPECT_EQ(block->get("l"), nullptr);
    // get looks through the parents as well: the block finds the function's own Any, but not l,
    // which lies in the scope below it.
    EXPECT_EQ(block->get("v"), function->get("v"));
    ASSERT_NE(function->get("v"), nullptr);
    EXPECT_NE(function->get("w"), nullptr);
    EXPECT_EQ(global.set->get("v"), nullptr);
}

TEST(ParserTest, DefineWithoutAFunctionScopeIs113AndFreesTheValue) {
    Scope global(nullptr, 1);
    Parser parser("p", "", &global.ref, 1, 1, false);
    parser.push(1);
    int deleted = 0;
    // define takes the value over even when it fails, so a caller must not delete it after an
    // error.
    EXPECT_EQ(parser.define("x", new Any(new Tracked(5, &deleted)), 2), 113);
    EXPECT_EQ(deleted, 1);
    EXPECT_EQ(global.set->get("x"), nullptr);
}

TEST(ParserTest, DefineInAReadOnlyScopeFailsAndFreesTheValue) {
    Scope global;
    global.set->setReadOnly(true);
    Parser parser("p", "", &global.ref, 1, 1, false);
    int deleted = 0;
    EXPECT_EQ(parser.define("x", new Any(new Tracked(5, &deleted)), 1), 23);
    EXPECT_EQ(deleted, 1);
}

TEST(ParserTest, DefineTracesItsWalk) {
    Scope global;
    Parser parser("p", "", &global.ref, 1, 1, false);
    // Asked for kind 2, define passes this block, climbs once and settles on the global scope; the
    // trace has one line for each of these steps.
    parser.push(1);
    MemoryFile trace;
    parser._traceOutput = &trace;
    parser._traceLevel = 1;
    parser.define("x", new Any(5), 2);
    EXPECT_EQ(textOf(trace),
              "Parser: asked to define x, scope = 2, value = 5\n"
              "frame is scope = 2\n"
              "Parser: moving up the stack\n"
              "frame is scope = 2\n"
              "Parser: will define: x, in this scope\n");
}

TEST(ParserTest, ReturnValueIsReplacedAndHandedOverOnce) {
    Parser parser("p", "", nullptr, 1, 1, false);
    int deleted = 0;
    parser.setReturnValue(new Any(new Tracked(5, &deleted)));
    parser.setReturnValue(new Any(7));
    EXPECT_EQ(deleted, 1);
    // Ownership moves to the caller, here to the unique_ptr. The parser forgets the value, so a
    // second call gives null.
    std::unique_ptr<Any> value(parser.getReturnValue());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->getInt32(), 7);
    EXPECT_EQ(parser.getReturnValue(), nullptr);
    // A value nothing took goes with the parser.
    {
        Parser other("p", "", nullptr, 1, 1, false);
        other.setReturnValue(new Any(new Tracked(5, &deleted)));
    }
    // The first was freed by its replacement, the second by the destructor of other at the end of
    // the block.
    EXPECT_EQ(deleted, 2);
}

TEST(ParserTest, ExpectObjectTakesAReferenceToAnObjectOfThatId) {
    int deleted = 0;
    Tracked* object = new Tracked(4242, &deleted);
    Any ref(object);
    EXPECT_EQ(Parser::expectObject(&ref, 4242), object);
    EXPECT_EQ(Parser::expectObject(&ref, 4243), nullptr);
    Any number(1);
    EXPECT_EQ(Parser::expectObject(&number, Any::kObjectId), nullptr);
    // A value of reference kind that holds no object; the cast picks the object constructor.
    Any empty(static_cast<Translatable*>(nullptr));
    EXPECT_EQ(Parser::expectObject(&empty, -1), nullptr);
    EXPECT_EQ(Parser::expectObject(nullptr, 4242), nullptr);
}

TEST(ParserTest, PrintfWritesAtTheTraceLevelAndAbove) {
    Parser parser("p", "", nullptr, 1, 1, false);
    MemoryFile trace;
    parser._traceOutput = &trace;
    // The number given to printf must be at least the trace level: at 3, the message with 2 is
    // dropped and those with 3 and 6 are written.
    parser._traceLevel = 3;
    parser.printf(2, "dropped %d\n", 2);
    parser.printf(3, "kept %d;", 3);
    parser.printf(6, "kept %s\n", "6");
    EXPECT_EQ(textOf(trace), "kept 3;kept 6\n");
    // A message longer than the buffer is cut.
    MemoryFile big;
    parser._traceOutput = &big;
    std::string text(5000, 'x');
    parser.printf(5, "%s", text.c_str());
    EXPECT_EQ(textOf(big), std::string(4095, 'x'));
    // Without a trace output nothing is written and nothing fails.
    parser._traceOutput = nullptr;
    parser.printf(5, "nowhere\n");
}

TEST(ParserTest, PrintfCollectsALogLineWhileXplLoggingIsOn) {
    LogCapture log;
    // The level has to be set before the parser is built, which takes its _traceLevel from it.
    XplLevel level(2);
    Parser parser("p", "", nullptr, 1, 1, false);
    EXPECT_EQ(parser._traceLevel, 2);
    // A piece without a newline waits, and the next newline sends the collected line: "first " and
    // "part 2" come out as one. The piece between them has level 1, under the 2 in force, and
    // never enters it.
    parser.printf(2, "first ");
    parser.printf(1, "below the level ");
    parser.printf(3, "part %d\n", 2);
    parser.printf(2, "second\n");
    std::string text = log.text();
    EXPECT_NE(text.find(": Xpl: first part 2\n"), std::string::npos) << text;
    EXPECT_NE(text.find(": Xpl: second\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("below"), std::string::npos) << text;
}

TEST(ParserTest, LogLineStaysWithin4095Characters) {
    LogCapture log;
    XplLevel level(1);
    Parser parser("p", "", nullptr, 1, 1, false);
    std::string piece(3000, 'y');
    parser.printf(1, "%s", piece.c_str());
    parser.printf(1, "%s", piece.c_str());
    parser.printf(1, "\n");
    std::string text = log.text();
    size_t at = text.find("Xpl: y");
    ASSERT_NE(at, std::string::npos);
    size_t end = text.find('\n', at);
    // at points to the X, and the prefix "Xpl: " takes 5 characters, so the rest up to the newline
    // is the message. Of the 6000 characters written, 4095 are left.
    EXPECT_EQ(end - at - 5, 4095u) << text.substr(0, 300);
}

TEST(ParserTest, NothingIsLoggedWhileXplLoggingIsOff) {
    LogCapture log;
    XplLevel level(3);
    Parser parser("p", "", nullptr, 1, 1, false);
    // 5 is above the trace level, so the level doesn't hold the message back. At 3 no log line is
    // collected, while the tests above get theirs at 1 and 2.
    parser.printf(5, "quiet\n");
    EXPECT_EQ(log.text().find("quiet"), std::string::npos);
}

TEST(ParserTest, ParseTracesTheInitialStateAndTheTreeAtTraceLevelOne) {
    ScriptRun r;
    r.traceLevel = 1;
    ASSERT_TRUE(r.parse("x = 1;"));
    std::string trace = r.trace();
    // The state shows a window of three tokens; one step later the = has moved from t2 to t1, as
    // the next check expects. rfind with position 0 asks that the trace begin with this line.
    EXPECT_EQ(trace.rfind("Inital State: t1: IDENT: \"x\", t2: (space) PUNCT: '=', t3: (space) [R] "
                          "INTEGER: 1\n",
                          0),
              0u)
        << trace;
    EXPECT_NE(trace.find("State: t1: (space) PUNCT: '=', t2: (space) INTEGER: 1, t3: PUNCT: "
                         "';'\n"),
              std::string::npos)
        << trace;
    EXPECT_NE(trace.find("'{' statement list (test:1:1)\n"), std::string::npos) << trace;
    // At trace level 2 the states are written but not the tree.
    r.traceLevel = 2;
    ASSERT_TRUE(r.parse("x = 1;"));
    EXPECT_EQ(r.trace().find("statement list"), std::string::npos);
    EXPECT_NE(r.trace().find("State: "), std::string::npos);
    // A failed expression parse says so.
    r.traceLevel = 1;
    EXPECT_FALSE(r.parse("1 +", ScriptRun::kExpression));
    EXPECT_NE(r.trace().find("result is NULL\n"), std::string::npos);
}

TEST(ParserTest, TokenPrintNamesEveryKind) {
    Parser parser("p", "", nullptr, 1, 1, false);
    MemoryFile trace;
    parser._traceOutput = &trace;
    parser._traceLevel = 5;
    // The last two rows have kinds that print gives no name: they come out as the kind's number
    // followed by the value.
    struct Case {
        int kind;
        Any value;
        bool space;
        bool regex;
        const char* text;
    } cases[] = {
        {Token::END, Any(), false, false, "END"},
        {Token::IDENT, Any("name"), true, false, "(space) IDENT: \"name\""},
        {Token::STRING, Any("s"), false, true, "[R] STRING: \"s\""},
        {Token::DOUBLE, Any(2.5), false, false, "DOUBLE: 2.5"},
        {Token::INTEGER, Any(7), false, false, "INTEGER: 7"},
        {Token::LONG_INTEGER, Any(8LL), false, false, "LONG_INTEGER: 8"},
        {Token::BOOL, Any(true), false, false, "BOOL: true"},
        {Token::PUNCT, Any('+'), false, false, "PUNCT: '+'"},
        {Token::KEYWORD_WHILE, Any(), false, false, "KEYWORD_WHILE"},
        {Token::LITERAL_UNDEFINED, Any(), false, false, "LITERAL_UNDEFINED"},
        {Token::KEYWORD_FUNCTION, Any(), false, false, "type: 21 null"},
        {Token::ERROR, Any("Illegal character 0x1 encountered"), false, false,
         "type: 40 \"Illegal character 0x1 encountered\""},
    };
    for (Case& c : cases) {
        Token token;
        token.kind = c.kind;
        token.value = c.value;
        token.spaceBefore = c.space;
        token.regexAllowed = c.regex;
        // The rows share one trace file, so it is emptied before each. Before the first write
        // there may be no builder to clear.
        if (trace.getBuilder() != nullptr) trace.getBuilder()->clear();
        token.print(&parser);
        EXPECT_EQ(textOf(trace), c.text);
    }
    Token withText;
    withText.kind = Token::END;
    withText.templateText = strdup("t");
    trace.getBuilder()->clear();
    withText.print(&parser);
    EXPECT_EQ(textOf(trace), "[T] END");
}

TEST(ParserTest, TokenLocationCarriesTheSourceNameAndAColumnOfAtLeastOne) {
    Parser parser("file.js", "", nullptr, 1, 1, false);
    Token token;
    token.line = 3;
    token.column = 0;
    // getLocation returns an object the caller must delete. Column 0 is raised to 1, while 9 stays
    // as it is.
    std::unique_ptr<Location> at(token.getLocation(&parser));
    EXPECT_EQ(take(at->toString(nullptr)), "(file.js:3:1)");
    token.column = 9;
    at.reset(token.getLocation(&parser));
    EXPECT_EQ(at->getColumn(), 9);
}

TEST(ParserTest, DumpPrefersTheExpressionTreeAndIsSilentWithoutATree) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("a", ScriptRun::kExpression));
    EXPECT_EQ(r.dump(), "identifier: 'a' (test:1:1)\n");
    // A failed parse leaves no tree, and the tree of the expression parsed before is gone as well.
    EXPECT_FALSE(r.parse("case x:"));
    EXPECT_EQ(r.dump(), "");
}

TEST(ParserTest, TheFixtureRunsExpressionsOverItsScope) {
    ScriptRun r;
    r.define("a", new Any(2));
    ASSERT_TRUE(r.eval("a = 5")) << r.error();
    EXPECT_EQ(r.result(), "5");
    EXPECT_EQ(r.var("a"), "5");
    EXPECT_EQ(r.var("b"), "<unset>");
    // Assignment doesn't create variables: an undeclared target fails at the = in column 3. typeof
    // accepts the same name, and the failed run doesn't keep the fixture from running it.
    EXPECT_FALSE(r.eval("b = 1"));
    EXPECT_EQ(r.code(), 46);
    EXPECT_EQ(r.error(), "ReferenceError: Variable not defined\n    at: test:1:3");
    ASSERT_TRUE(r.eval("typeof b"));
    EXPECT_EQ(r.result(), "\"undefined\"");
}
