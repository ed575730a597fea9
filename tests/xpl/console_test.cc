// The console object: what print, echo and println write to the parser's
// output, what log writes to the program log, identity's copy, and the
// argument errors.

#include <gtest/gtest.h>

#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/builtinobjects.h"
#include "xpl/console.h"

namespace {

// Runs short scripts against one console value and compares what they leave behind: output text,
// variables, error code or log lines. Prototypes are registered once, before the first test. Each
// test then gets its own ScriptRun, with `console` defined in it before the body runs, so
// variables can't leak between tests, while runs within one test share them.
class ConsoleTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { registerObjectPrototypes(); }
    void SetUp() override { r.define("console", newConsoleValue()); }

    ScriptRun r;
};

}  // namespace

TEST_F(ConsoleTest, PrintWritesStringsAsTheyAreAndOtherValuesAsText) {
    struct Case {
        const char* script;
        const char* output;
    };
    // A string is written raw only at the top level; inside an array or object it keeps its
    // quotes, so [1, "x"] gives [ 1, "x" ]. print and echo add neither separator nor newline,
    // hence "a1true", and 7L loses its suffix.
    const Case cases[] = {
        {"console.println(\"a\");", "a\n"},
        {"console.print(\"a\"); console.print(1); console.echo(true);", "a1true"},
        {"console.print(null);", "null"},
        {"console.print(2.5); console.print(\" \"); console.print(7L);", "2.5 7"},
        {"console.print([1, \"x\"]);", "[ 1, \"x\" ]"},
        {"console.print({\"k\": \"v\"});", "{ \"k\" : \"v\" }"},
        {"let u; console.print(u);", "undefined"},
        // Only the first argument is read.
        {"console.print(\"a\", \"b\"); console.println(\"c\", \"d\");", "ac\n"},
        // Script text is data, never a format.
        {"console.println(\"100% %s %n %d\");", "100% %s %n %d\n"},
        {"console.print(\"\");", ""},
        {"console.println(\"é\\n\");", "é\n\n"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(r.run(c.script)) << c.script << "\n" << r.error();
        // The expected text covers this script alone, so output() must not carry over what earlier
        // rows wrote.
        EXPECT_EQ(r.output(), c.output) << c.script;
    }
}

TEST_F(ConsoleTest, PrintOfAValueWithoutATextWritesNullInParentheses) {
    // The cast picks the text constructor, giving a string value whose pointer is null, which
    // differs from the script's null, printed as "null".
    r.define("nothing", new Any(static_cast<const char*>(nullptr)));
    ASSERT_TRUE(r.run("console.print(nothing); console.println(nothing);")) << r.error();
    EXPECT_EQ(r.output(), "(null)(null)\n");
}

TEST_F(ConsoleTest, OutputMembersGiveNoValue) {
    ASSERT_TRUE(r.run("var a = console.print(\"x\"); var b = console.println(1);")) << r.error();
    EXPECT_EQ(r.var("a"), "null");
    EXPECT_EQ(r.var("b"), "null");
}

TEST_F(ConsoleTest, PrintWithoutAnOutputFileWritesNothingAndSucceeds) {
    // Parsing and execution are split here so that the output can be taken away between them.
    ASSERT_TRUE(r.parse("console.print(\"x\"); console.println(1); console.echo(2);"));
    r.parser()->_stdOutput = nullptr;
    EXPECT_TRUE(r.execute()) << r.error();
}

TEST_F(ConsoleTest, LogWritesOneLineOfTheTextAsIs) {
    // The capture has to be in place before the script logs.
    LogCapture capture;
    ASSERT_TRUE(r.run("console.log(\"x marks the spot\"); console.log(\"50% %s %n\");"))
        << r.error();
    std::string log = capture.text();
    // The leading ": " and the closing newline pin the message as the whole end of a log line,
    // whatever prefix comes before it.
    EXPECT_NE(log.find(": x marks the spot\n"), std::string::npos) << log;
    EXPECT_NE(log.find(": 50% %s %n\n"), std::string::npos) << log;
    // Nothing goes to the parser's output.
    EXPECT_EQ(r.output(), "");
}

TEST_F(ConsoleTest, IdentityGivesAnEqualSeparateCopy) {
    ASSERT_TRUE(
        r.run("var s = console.identity(\"abc\"); var n = console.identity(4);"
              "var a = [1, 2]; var b = console.identity(a);"))
        << r.error();
    EXPECT_EQ(r.var("s"), "\"abc\"");
    EXPECT_EQ(r.var("n"), "4");
    EXPECT_EQ(r.var("b"), "[ 1, 2 ]");
    // A copy of a reference value refers to the same array, as every copy of
    // a reference does.
    Any* a = r.value("a");
    Any* b = r.value("b");
    ASSERT_NE(a, b);
    // Checked before getRef() is used, and fatal, since the next line dereferences the reference.
    ASSERT_EQ(b->getType(), Any::kReference);
    EXPECT_EQ(b->getRef()->get(), a->getRef()->get());
    EXPECT_TRUE(*a == *b);
}

TEST_F(ConsoleTest, MissingOrUnsuitableArgumentsFailWithTheirCodes) {
    struct Case {
        const char* script;
        int code;
    };
    const Case cases[] = {
        {"console.log(5);", 24},     {"console.log();", 24},        {"console.log(null);", 24},
        {"console.identity();", 24}, {"console.print();", 24},      {"console.echo();", 24},
        {"console.println();", 24},  {"console.warn(\"x\");", 111},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(r.run(c.script)) << c.script;
        EXPECT_EQ(r.code(), c.code) << c.script << "\n" << r.error();
        // A refused call leaves no partial output: println without an argument doesn't even write
        // its newline.
        EXPECT_EQ(r.output(), "") << c.script;
    }
    EXPECT_FALSE(r.run("console.log(5);"));
    // Column 12 is the opening parenthesis of the call: "console.log" fills columns 1 to 11.
    EXPECT_EQ(r.error(), "EvalError: Illegal Argument\n    at: test:1:12");
}

TEST_F(ConsoleTest, TheConsoleIsObject500AndGoesToJavaByReference) {
    // No script has run yet; the value is the one SetUp defined.
    const Any* v = r.value("console");
    ASSERT_EQ(v->getType(), Any::kReference);
    Translatable* console = v->getRef()->get();
    EXPECT_EQ(console->getObjectID(), Console::kObjectId);
    EXPECT_TRUE(console->copyToJavaAsRef());
    EXPECT_EQ(ConsoleXlator(nullptr, &console, 1), -1);
    EXPECT_EQ(ConsoleXlator(nullptr, &console, 2), -1);
}
