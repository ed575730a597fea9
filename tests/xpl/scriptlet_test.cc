// Scriptlet expansion in both marker modes, its errors and their places, and
// the parser's template mode beside it.

#include "xpl/scriptlet.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "calltest.h"
#include "object/any.h"
#include "runtime/vfs.h"
#include "scriptrun.h"
#include "xpl/varset.h"

namespace {

// A plain copy of what one expansion left behind. Everything is copied out because the expander,
// and the Error it keeps, are gone once the helper that made it returns.
struct Outcome {
    std::string text;
    int code = 0;  // of the kept Error, 0 when none
    int type = 0;
    // Lines and columns can be 0, so -1 stands for "no location"; it stays when there is no error
    // or its traceback has no first entry.
    int line = -1;
    int column = -1;
    std::string message;
    std::string source;
};

class ScriptletTest : public ::testing::Test {
  protected:
    ScriptletTest() : scope(new VarSet(nullptr)), scopeRef(scope) {
        calltest::registerTestObjects();
        scope->define("x", new Any(7));
        // `u` exists but holds the undefined value, so reading it expands to "undefined" with no
        // error, unlike a name that was never defined, which fails with 46.
        Any* undefinedValue = new Any();
        undefinedValue->setType(Any::kUndefined);
        scope->define("u", undefinedValue);
    }

    // Expands `text` with an expander of its own over the fixture's scope. Variables therefore
    // carry over from one call to the next within a test, while the error, result and output file
    // start anew.
    Outcome expand(const char* text, bool secondMode = false, bool parseOnly = false) {
        StringExpand expander("page", text);
        output = std::make_unique<MemoryFile>();
        // The expander gets a bare pointer; the fixture owns the file, so written() can still read
        // it after the expander is gone.
        expander._outputFile = output.get();
        expander.expand(nullptr, &scopeRef, parseOnly, secondMode);
        return outcome(expander);
    }

    // Takes the result out of the expander, so a second call on the same expander sees an empty
    // text. The result must be a string in every case: after success, after failure and when
    // nothing was expanded.
    static Outcome outcome(StringExpand& expander) {
        Outcome o;
        Any* result = expander.getResult();
        EXPECT_EQ(result->getType(), Any::kString);
        EXPECT_EQ(result->getMtsType(), Any::kMtsString);
        // A null string gets a text of its own, so that it can't pass for an empty expansion.
        o.text = result->getString() != nullptr ? result->getString() : "(null)";
        delete result;
        if (const Error* e = expander.getError()) {
            o.code = e->getCode();
            o.type = e->getType();
            o.message = e->getMessage();
            if (const Location* at = e->getTraceback()[0]) {
                o.line = at->getLine();
                o.column = at->getColumn();
                o.source = at->getSourceName();
            }
        }
        return o;
    }

    // What scripts printed during the latest expand() call, which replaces the file. Needs such a
    // call first, since `output` is null until then.
    std::string written() const {
        const StringBuilder* b = output->getBuilder();
        return b == nullptr ? "" : std::string(b->get(), b->length());
    }

    // Must stay declared before `scopeRef`: members are initialized in declaration order, and
    // `scopeRef` is built from this pointer.
    VarSet* scope;
    ObjRef scopeRef;
    std::unique_ptr<MemoryFile> output;
};

TEST_F(ScriptletTest, ExpandsScriptletsOfEachMode) {
    struct Row {
        const char* text;
        bool secondMode;
        const char* expanded;
    } rows[] = {
        {"a<? 1 + 2 ?>b", false, "a3b"},
        {"<? \"x\" ?>", false, "x"},
        {"[<? u ?>]", false, "[undefined]"},
        {"[<? null ?>]", false, "[null]"},
        {"x is <? x ?>, twice <?x*2?>.", false, "x is 7, twice 14."},
        {"one\ntwo <? x ?>\n", false, "one\ntwo 7\n"},
        {"x <?? 1 ?> y", false, "x <?? 1 ?> y"},
        {"<?\?<? x ?>", false, "<?\?7"},
        {"a ? b > c < d", false, "a ? b > c < d"},
        {"<?? 1 ?>", true, "1"},
        {"<? 1 ?>", true, "<? 1 ?>"},
        {"a<? b ?><??x?>c", true, "a<? b ?>7c"},
        {"<?<?? x ?>", true, "<?7"},
        // A "?>" inside a string ends the scriptlet there (the lexer takes
        // the cut string as it stands); escaped, it stays inside.
        {"<? \"a?>b\" ?>", false, "ab\" ?>"},
        {"<? \"a\\?>b\" ?>", false, "a?>b"},
        {"", false, ""},
        {"no scriptlets here", false, "no scriptlets here"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Outcome o = expand(row.text, row.secondMode);
        EXPECT_EQ(o.text, row.expanded);
        // A failed expansion also leaves text, the part before the failure, so the code is checked
        // as well.
        EXPECT_EQ(o.code, 0) << o.message;
    }
}

TEST_F(ScriptletTest, FailuresStopWithAnErrorAndTheTextBefore) {
    struct Row {
        const char* text;
        bool secondMode;
        const char* expanded;
        int code;
        // Lines count from 0. Columns count from 0 on the first line but from 1 on later ones: in
        // "abc <? 1" the marker takes columns 4 and 5 and the expression starts at 6, while in
        // "x\n<?y?>after" the `y` is the third character of its line and has column 3.
        int line;
        int column;
    } rows[] = {
        // Unterminated: placed at the expression's start.
        {"abc <? 1", false, "abc ", 106, 0, 6},
        {"ab\ncd <?? 1 ? >", true, "ab\ncd ", 106, 1, 7},
        {"abc<?", false, "abc", 106, 0, 5},
        {"line1\n<? bad( ?>rest", false, "line1\n", 105, 1, -2},
        // Run-time failures: the parser's error, placed in the scriptlet.
        {"x\n<?y?>after", false, "x\n", 46, 1, 3},
        {"ok <? x ?> then <? nosuch ?>", false, "ok 7 then ", 46, 0, 19},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        Outcome o = expand(row.text, row.secondMode);
        EXPECT_EQ(o.text, row.expanded);
        EXPECT_EQ(o.code, row.code) << o.message;
        // In a row, -2 means "not checked"; -1 would not do, as it is what Outcome holds when no
        // location was recorded.
        if (row.line != -2) {
            EXPECT_EQ(o.line, row.line);
        }
        if (row.column != -2) {
            EXPECT_EQ(o.column, row.column);
        }
        EXPECT_EQ(o.source, "page");
    }
    Outcome o = expand("abc <? 1");
    EXPECT_EQ(o.type, Error::SyntaxError);
    EXPECT_EQ(o.message, "Error: EOF reached before ?>");
}

TEST_F(ScriptletTest, OperatorFailuresStopWithAnError) {
    // Operators that once failed without an error of their own: the
    // expansion must never report the shortened text as the whole.
    for (const char* text : {"a<? \"s\" * true ?>b", "a<? null - 1 ?>b"}) {
        SCOPED_TRACE(text);
        Outcome o = expand(text);
        EXPECT_EQ(o.text, "a");
        // Which code is left open; what counts is that there is one.
        EXPECT_NE(o.code, 0);
        EXPECT_EQ(o.line, 0);
        // The expression starts at column 3, after "a<?", so the error must lie inside the
        // scriptlet and not at its marker.
        EXPECT_GE(o.column, 3);
    }
}

TEST_F(ScriptletTest, ParseOnlyChecksTheFirstScriptletAndRunsNothing) {
    // The second scriptlet would fail to parse, yet the code is 0: expansion ends at the first
    // one, with neither its value nor the "b" after it in the text.
    Outcome o = expand("a<? 1 ?>b<? bad( ?>", false, true);
    EXPECT_EQ(o.text, "a");
    EXPECT_EQ(o.code, 0);

    o = expand("a<? bad( ?>b", false, true);
    // The text is the same as for a good scriptlet, so in this mode only the error tells the two
    // apart.
    EXPECT_EQ(o.text, "a");
    EXPECT_EQ(o.code, 105);

    o = expand("<? console.log(\"ran\") ?>", false, true);
    EXPECT_EQ(written(), "");
    EXPECT_EQ(o.code, 0);
}

TEST_F(ScriptletTest, ScriptletOutputReachesTheOutputFile) {
    Outcome o = expand("[<? console.log(\"hi\", x) ?>]");
    EXPECT_EQ(o.code, 0) << o.message;
    EXPECT_EQ(written(), "hi 7\n");
    // Printed text goes to the file alone; the expansion gets the value of the call, which is
    // null.
    EXPECT_EQ(o.text, "[null]");
}

TEST_F(ScriptletTest, ResultIsTakenOnce) {
    StringExpand expander("page", "v=<? x ?>");
    expander.expand(nullptr, &scopeRef, false, false);
    Outcome first = outcome(expander);
    EXPECT_EQ(first.text, "v=7");
    // Empty and not "(null)": after the first take the expander still hands out a string.
    EXPECT_EQ(outcome(expander).text, "");

    StringExpand never("page", "text");
    EXPECT_EQ(outcome(never).text, "");
}

TEST_F(ScriptletTest, ScriptTextReachesTheLogOnlyAtTraceLevel) {
    // The level is a global shared with other tests, so it is put back before the checks on the
    // log.
    const int saved = _debug_xpl;
    {
        // No level is set here, so this half relies on tracing being off when the test starts.
        LogCapture capture;
        Outcome o = expand("a<? \"secret\" + x ?>b");
        EXPECT_EQ(o.text, "asecret7b");
        EXPECT_EQ(capture.text().find("secret"), std::string::npos) << capture.text();
    }
    {
        _debug_xpl = 1;
        LogCapture capture;
        expand("a<? \"secret\" + x ?>b");
        _debug_xpl = saved;
        std::string log = capture.text();
        EXPECT_NE(log.find("Created a new StringExpand, source = page, input = 'a<? \"secret\""),
                  std::string::npos)
            << log;
        EXPECT_NE(log.find("StringExpand, will run script, ' \"secret\" + x '"), std::string::npos)
            << log;
        EXPECT_NE(log.find("StringExpand, execute OK"), std::string::npos) << log;
    }
    _debug_xpl = saved;
}

TEST_F(ScriptletTest, ScriptletsSeeAndChangeTheScope) {
    Outcome o = expand("<? y = x + 1 ?>;<? y ?>");
    // The failed assignment must not create `y` either; only define() below does.
    EXPECT_EQ(o.code, 46);  // y is not defined: assignment only changes
    scope->define("y", new Any(0));
    o = expand("<? y = x + 1 ?>;<? y * 2 ?>");
    EXPECT_EQ(o.code, 0) << o.message;
    // `x` is 7, so the assignment stores 8 and also yields it as its value; the second scriptlet
    // then reads the stored 8 and gives 16.
    EXPECT_EQ(o.text, "8;16");
}

// The parser's template mode: text outside the markers is output, "<?"
// scriptlets are expressions and "<?JS" blocks are statements.
TEST(TemplateModeTest, TemplatesWriteTextAndValues) {
    struct Row {
        const char* text;
        const char* output;
    } rows[] = {
        {"Hello <? who ?>!", "Hello world!"},
        {"<?JS for (let i = 0; i < 3; i++) { ?>[<? i ?>]<?JS } ?>.", "[0][1][2]."},
        {"<?JS if (n > 1) { ?>many<?JS } else { ?>one<?JS } ?>", "many"},
        {"plain text only", "plain text only"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        // A new runner for each row keeps variables and output of one template out of the next.
        ScriptRun r;
        r.define("who", new Any("world"));
        r.define("n", new Any(2));
        ASSERT_TRUE(r.run(row.text, ScriptRun::kTemplate)) << r.error();
        EXPECT_EQ(r.output(), row.output);
    }
}

TEST(TemplateModeTest, TemplateErrorsArePlaced) {
    ScriptRun r;
    EXPECT_FALSE(r.run("ab\n<? missing ?>", ScriptRun::kTemplate));
    EXPECT_EQ(r.code(), 46);
    EXPECT_EQ(r.where().substr(0, 2), "2:");

    EXPECT_FALSE(r.parse("<?JS if ( ?>", ScriptRun::kTemplate));
    EXPECT_EQ(r.code(), 105);
}

}  // namespace

TEST_F(ScriptletTest, ScriptletsShareOneStepBudget) {
    StringExpand expander("page", "a<? (function() { while (true) { } })() ?>b");
    // The loop never ends by itself; only the budget stops it, with code 13, and the expander is
    // left with 0 steps.
    expander._stepBudget = 500;
    expander.expand(nullptr, &scopeRef, false, false);
    Outcome o = outcome(expander);
    EXPECT_EQ(o.text, "a");
    EXPECT_EQ(o.code, 13);
    EXPECT_EQ(expander._stepBudget, 0);

    // Each scriptlet's function body spends from what the ones before left.
    StringExpand shared("page",
                        "<? (function() { x = x + 1; })() ?><? (function() { x = 1; })() ?>");
    // Enough for the first body, whose call gives the "null" in the text. The second body does
    // less work than the first, so it runs out only because the budget is not renewed between
    // scriptlets.
    shared._stepBudget = 3;
    shared.expand(nullptr, &scopeRef, false, false);
    o = outcome(shared);
    EXPECT_EQ(o.text, "null");
    EXPECT_EQ(o.code, 13);
}

TEST_F(ScriptletTest, ScriptletsKeepToTheStringLimit) {
    StringExpand expander("page",
                          "a<? (function() { let s = \"x\"; while (true) { s = s + s; } })() ?>b");
    // The budget runs out long before the default limit is met; this one
    // is met after ten passes.
    expander._stepBudget = 40;
    // The string doubles from one character: 512 after nine passes, 1024 after ten, which is over
    // 1000.
    expander._maxStringLength = 1000;
    expander.expand(nullptr, &scopeRef, false, false);
    Outcome o = outcome(expander);
    EXPECT_EQ(o.text, "a");
    // Code 39 is the string limit; 13 would mean that the step budget had run out first.
    EXPECT_EQ(o.code, 39);
}
