// Character positions kept for a string a variable holds, and the member
// calls that borrow such a string instead of copying it. The positions must
// be those the character stepping gives from the start of the text, whatever
// the order of the look-ups, and a borrowed string must be the value the
// variable held when the call named it, as the general path gives (a parser
// tracing at level 1 takes the general path: it is the reference here).

#include "xpl/textindex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "object/any.h"
#include "runtime/utf8.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/parser.h"
#include "xpl/quenpattern.h"
#include "xpl/valueproto.h"
#include "xpl/varset.h"

namespace {

// What the string members answered before the index: the character's offset
// by stepping from the start, and whether the index is below the count.
bool stepped(const std::string& text, long long index, int* at) {
    if (index < 0 || index >= u8_strlen(text.c_str())) return false;
    *at = u8_offset(text.c_str(), static_cast<int>(index));
    return true;
}

TEST(TextIndexTest, OffsetsAreTheSteppedOnesInAnyOrder) {
    std::string longAscii(3000, 'a');
    const std::vector<std::string> texts = {
        "",
        "abc",
        longAscii,
        longAscii + "\xC3\xA9z",
        "h\xC3\xA9llo w\xC3\xB6rld",
        "\xE6\x97\xA5\xE6\x9C\xAC",          // two 3-byte characters
        "a\xF0\x9F\x98\x80" "b",            // a character beyond 16 bits
        "a\xED\xA0\xBD\xED\xB8\x80" "b",    // the same as two surrogate halves
        "a\x80\x80\x80\x80\x80" "b",        // more continuation bytes than a character takes
        "ab\xC3",                           // cut at the end
        "\x80" "abc",                       // a continuation byte first
    };
    // Forwards, backwards, repeated, jumping, and out of range on both sides.
    const std::vector<long long> order = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 3, 3, 2,
                                          1, 0, 7, 2, 2999, 3000, 3001, 3002, 5, -1, 1LL << 40, 0};
    for (const std::string& text : texts) {
        TextIndex index(text.c_str());
        EXPECT_EQ(index.length(), text.size());
        for (long long i : order) {
            int expected = -1;
            int got = -1;
            bool inside = stepped(text, i, &expected);
            ASSERT_EQ(index.offsetOf(i, &got), inside) << text.size() << " bytes, index " << i;
            if (inside) {
                ASSERT_EQ(got, expected) << text.size() << " bytes, index " << i;
            }
        }
    }
}

TEST(TextIndexTest, TheLengthIsKnownWithoutTheOffsetsAndTheOtherWayRound) {
    // Each look-up scans only what it needs; the answers do not depend on
    // which came first.
    std::string text = std::string(100, 'x') + "\xC3\xA9" + std::string(100, 'y');
    TextIndex first(text.c_str());
    int at = -1;
    ASSERT_TRUE(first.offsetOf(150, &at));
    EXPECT_EQ(at, 151);
    EXPECT_EQ(first.length(), text.size());
    TextIndex second(text.c_str());
    EXPECT_EQ(second.length(), text.size());
    ASSERT_TRUE(second.offsetOf(5, &at));
    EXPECT_EQ(at, 5);
    ASSERT_TRUE(second.offsetOf(200, &at));
    EXPECT_EQ(at, 201);
    EXPECT_FALSE(second.offsetOf(201, &at));
}

TEST(TextIndexTest, AScopeEntryKeepsItsIndexOnlyForTheValueItWasMadeFor) {
    ObjRef global(new VarSet(nullptr));
    auto* scope = static_cast<VarSet*>(global.get());
    scope->define("t", new Any("\xC3\xA9" "aa"));
    TextIndex* index = nullptr;
    const Any* held = scope->peekText("t", &index);
    ASSERT_NE(held, nullptr);
    ASSERT_NE(index, nullptr);
    int at = -1;
    ASSERT_TRUE(index->offsetOf(2, &at));
    EXPECT_EQ(at, 3);
    // The same variable, a new text of the same length laid out otherwise:
    // what the entry kept about the old one must not answer for it.
    ASSERT_TRUE(scope->set("t", new Any("aa\xC3\xA9")));
    held = scope->peekText("t", &index);
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(index->offsetOf(2, &at));
    EXPECT_EQ(at, 2);
    EXPECT_FALSE(index->offsetOf(3, &at));
    // Defined again, and looked up from a child scope.
    ASSERT_TRUE(scope->define("t", new Any("\xC3\xA9\xC3\xA9" "b")));
    ObjRef child(new VarSet(scope));
    held = static_cast<VarSet*>(child.get())->peekText("t", &index);
    ASSERT_NE(index, nullptr);
    ASSERT_TRUE(index->offsetOf(2, &at));
    EXPECT_EQ(at, 4);
    // A value that is no string has no index.
    ASSERT_TRUE(scope->set("t", new Any(5)));
    held = scope->peekText("t", &index);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(index, nullptr);
}

class BorrowedStringTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        registerValuePrototypes();
        Parser::registerObject(QuenPattern::kObjectId, "QuenPattern", new QuenPatternPrototype(),
                               false);
    }

    struct Outcome {
        bool ok;
        int code;
        std::string where;
        std::string r;
        std::string t;
    };

    static Outcome runAt(const char* script, int traceLevel) {
        ScriptRun run;
        run.traceLevel = traceLevel;
        run.define("r", new Any(0));
        bool ok = run.run(script);
        return {ok, run.code(), run.where(), run.var("r"), run.var("t")};
    }

    // The script gives `expected` in r, and the same outcome (value, error,
    // place, and what t holds) as the general path.
    static void expectBoth(const char* script, const char* expected) {
        SCOPED_TRACE(script);
        Outcome fast = runAt(script, -1);
        Outcome general = runAt(script, 1);
        EXPECT_EQ(fast.r, expected) << fast.code << " at " << fast.where;
        EXPECT_EQ(fast.ok, general.ok);
        EXPECT_EQ(fast.code, general.code);
        EXPECT_EQ(fast.where, general.where);
        EXPECT_EQ(fast.r, general.r);
        EXPECT_EQ(fast.t, general.t);
    }
};

TEST_F(BorrowedStringTest, AnArgumentThatChangesTheVariableSeesTheValueNamedFirst) {
    // The string is read when the call names it; an argument that runs
    // script afterwards may replace or free it.
    expectBoth(
        "var t = \"abc\"; var f; function f() { t = \"xyz\"; return 1; };"
        " r = t.charCodeAt(f());",
        "98");
    expectBoth(
        "var t = \"aXbXc\"; var g; function g() { t = \"X\"; return 2; };"
        " r = t.indexOf(\"X\", g());",
        "3");
    expectBoth(
        "var t = \"abc\"; var h; function h() { t = 5; return 0; };"
        " r = t.charCodeAt(h());",
        "97");
    // An assignment as the argument, and the variable itself as one.
    expectBoth("var t = \"abc\"; var u; r = t.indexOf(u = \"c\");", "2");
    expectBoth("var t = \"abcabc\"; r = t.lastIndexOf(t.substring(1, 2));", "4");
}

TEST_F(BorrowedStringTest, IndexingFollowsTheVariableWhenItChanges) {
    // Sums of codes walked forwards and backwards while the string is
    // replaced, grown and shadowed in the middle of the walk.
    expectBoth(
        "var t = \"h\xC3\xA9llo w\xC3\xB6rld\"; var k = 0; r = 0;"
        " while (k < 11) { r = r + t.charCodeAt(k);"
        " if (k == 4) { t = \"HELLO W\xC3\x96RLD\"; } k = k + 1; }",
        "1223");
    expectBoth(
        "var t = \"ab\xC3\xA9\"; var k = 0; r = 0;"
        " while (k < 6) { r = r + t.charCodeAt(k); t = t + \"\xC3\xA9\"; k = k + 1; }",
        "1127");
    expectBoth(
        "var t = \"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\"; var k = 2; r = 0;"
        " while (k >= 0) { r = r * 10 + (t.charCodeAt(k) % 10);"
        " if (true) { let t = \"0123\"; r = r * 10 + (t.charCodeAt(k) % 10); } k = k - 1; }",
        "602958");
    // Two variables holding equal texts have their own positions.
    expectBoth(
        "var t = \"x\xC3\xA9y\xC3\xA9z\"; var s = t; var k = 0; r = 0;"
        " while (k < 5) { r = r + t.charCodeAt(4 - k) - s.charCodeAt(k); s = s + \"\"; k = k + 1; }",
        "0");
}

TEST_F(BorrowedStringTest, CharactersBeyondSixteenBitsAndSurrogateHalves) {
    // One character of four bytes, and the same code as two three-byte
    // surrogate halves, which count as two characters.
    expectBoth("var t = \"a\xF0\x9F\x98\x80" "b\"; r = t.charCodeAt(1) * 1000 + t.charCodeAt(2);",
               "128512098");
    expectBoth("var t = \"a\xED\xA0\xBD\xED\xB8\x80" "b\"; r = t.charCodeAt(2) - t.charCodeAt(1);",
               "1475");
    expectBoth("var t = \"a\xED\xA0\xBD\xED\xB8\x80" "b\"; r = t.charCodeAt(3);", "98");
}

TEST_F(BorrowedStringTest, RefusalsAndFieldsAreAsBefore) {
    struct Case {
        const char* script;
        const char* expected;
    };
    const Case cases[] = {
        {"var t = \"abc\"; r = t.charAt(3);", "0"},        // 56, nothing stored
        {"var t = \"abc\"; r = t.noSuchMember(1);", "0"},  // 111
        {"var t = \"abc\"; r = t.charCodeAt();", "0"},     // 48
        {"var t = \"abc\"; r = t.length;", "3"},
        {"var t = \"abc\"; r = t.length();", "0"},  // a field called
        {"var t = \"abc\"; r = t.toString();", "\"\"abc\"\""},  // the text form
        {"var t = \"abc\"; r = t.toUpperCase();", "\"ABC\""},
        {"var t = 12; r = t.charAt(0);", "0"},
        {"var t = \"abc\"; r = t.charAt(undefinedName);", "0"},
        // An error recorded before the call stays the first one.
        {"var t = \"abc\"; r = typeof nothing; r = t.charCodeAt(1);", "98"},
        // A registered class wins over a variable of its name.
        {"var String = \"m\"; r = String.fromCharCode(65);", "\"A\""},
    };
    for (const Case& c : cases) expectBoth(c.script, c.expected);
}

}  // namespace
