// Script members of strings, of the name String and of arrays: results with
// character and byte positions, patterns, the statuses of every refusal, and
// the registration the root variable set relies on.

#include "xpl/valueproto.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/mesg.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/parser.h"
#include "xpl/quenpattern.h"

namespace {

// The text form also pins the kind of a result: a character from charAt prints in single quotes, a
// string in double quotes and a number bare, so 'é' and "é" are different answers.
struct ScriptCase {
    const char* expression;
    const char* expected;  // the result's text form (strings quoted)
};

// Holds an expression that must fail, with the code ScriptRun::code() has to report afterwards.
struct StatusCase {
    const char* expression;
    int code;
};

// Two routes lead to the members. The script helpers evaluate an expression, which goes through
// the parser and the registered prototypes; DirectCall skips both and calls a prototype object.
// Script cases therefore need the registration made in SetUpTestSuite, while direct ones can use a
// prototype on the stack.
class ValueProtoTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The registry is reached through static Parser calls and not through a ScriptRun, so one
        // registration before the first test serves the runs of the whole suite.
        registerValuePrototypes();
        // The root variable set registers the pattern class beside the values.
        Parser::registerObject(QuenPattern::kObjectId, "QuenPattern", new QuenPatternPrototype(),
                               false);
    }

    // Each case gets a new ScriptRun, so no variable or recorded error passes from one to the
    // next. The ASSERT returns from this helper at the first expression that fails to run, leaving
    // the remaining cases untried; a wrong result text lets the loop go on.
    void expectResults(const ScriptCase* cases, size_t count) {
        for (size_t i = 0; i < count; i++) {
            const ScriptCase& c = cases[i];
            ScriptRun r;
            ASSERT_TRUE(r.eval(c.expression)) << c.expression << ": " << r.error();
            EXPECT_EQ(r.result(), c.expected) << c.expression;
        }
    }

    // The statuses reach the script as an EvalError with the member's code.
    // (A member call written directly on a literal or a variable first fails
    // its member access, whose error is the one kept; `[v][0].m()` calls the
    // member on the element without that.)
    void expectStatuses(const StatusCase* cases, size_t count) {
        // These checks are EXPECTs, so one wrong status does not hide those after it. An
        // expression that unexpectedly succeeds is reported together with the value it gave.
        for (size_t i = 0; i < count; i++) {
            const StatusCase& c = cases[i];
            ScriptRun r;
            EXPECT_FALSE(r.eval(c.expression)) << c.expression << " gave " << r.result();
            EXPECT_EQ(r.code(), c.code) << c.expression << ": " << r.error();
        }
    }
};

// Calls a prototype's member directly, with argument values the test keeps.
struct DirectCall {
    // Starts at a value that no test here expects, so a call that failed to run could not pass for
    // a success (0) or for one of the refusals.
    int status = -1;
    std::unique_ptr<Any> result;

    // The whole call happens during construction. The argument values belong to this object and
    // are deleted before the constructor returns, so callers pass fresh `new Any` values and must
    // not use them again. The prototype and self remain the caller's and are not freed here.
    DirectCall(Translatable* prototype, Translatable* self, const char* name,
               std::initializer_list<Any*> args) {
        std::vector<Any*> array(args);
        // callMemberFn receives a bare pointer without a count, so a null entry marks the end of
        // the arguments. With an empty list the array is that null alone.
        array.push_back(nullptr);
        // The address serves as a mark and is never dereferenced. Starting from null instead would
        // not tell a member that stored nothing from one that stored a null result.
        Any* sentinel = reinterpret_cast<Any*>(&status);  // never a result
        Any* out = sentinel;
        status = prototype->callMemberFn(nullptr, &out, self, name, array.data());
        resultSet = out != sentinel;
        // Ownership is taken only when the member stored something. Handing the untouched mark to
        // the unique_ptr would make it delete the address of `status`.
        if (resultSet) result.reset(out);
        // The arguments go away before any test looks at the result, so the checks that follow
        // read a result whose arguments no longer exist.
        for (Any* a : args) delete a;
    }
    // Although declared below the constructor, this initializer runs before the constructor's
    // body, as for any member, so the value assigned there is kept.
    bool resultSet = false;

    std::string bytes() const {
        return result != nullptr && result->getString() != nullptr ? result->getString() : "<none>";
    }
};

}  // namespace

// "héllo" has five characters in six bytes, é taking two, so a byte-counting member would give
// other answers here. substring swaps its bounds when they are reversed (4, 1 reads 1 to 4) and
// clamps them to the text (-3, 99 reads 0 to 5). slice adds the length to a negative bound once:
// -2 becomes 3 and gives "lo", while -9 becomes -4 and gives an empty text.
TEST_F(ValueProtoTest, CharacterPositionsCountUtf8Characters) {
    const ScriptCase cases[] = {
        {"\"héllo\".charAt(1)", "'é'"},
        {"\"héllo\".charAt(4)", "'o'"},
        {"\"héllo\".charCodeAt(1)", "233"},
        {"\"日本\".charCodeAt(1)", "26412"},
        {"\"héllo\".slice(2, 4)", "\"ll\""},
        {"\"héllo\".substring(4, 1)", "\"éll\""},
        {"\"héllo\".substring(1)", "\"éllo\""},
        {"\"héllo\".substring(-3, 99)", "\"héllo\""},
        {"\"héllo\".slice(-2)", "\"lo\""},
        {"\"héllo\".slice(1, -1)", "\"éll\""},
        {"\"héllo\".slice(1, 99)", "\"éllo\""},
        {"\"héllo\".slice(3, 2)", "\"\""},
        {"\"héllo\".slice(5)", "\"\""},
        {"\"héllo\".slice(-9)", "\"\""},  // still negative after adding the length
        {"\"\".substring(0)", "\"\""},
    };
    expectResults(cases, std::size(cases));
}

// In bytes, "héllo" has h at 0, é at 1 and 2, and the two l at 3 and 4; hence indexOf gives 3
// where charAt would need index 2. A start that indexOf cannot use gives the text's length instead
// of -1: "abc" answers 3 for start 3 and for start -1. lastIndexOf clamps its start, so -5 acts as
// 0 and 9 as 3.
TEST_F(ValueProtoTest, SearchPositionsCountBytes) {
    const ScriptCase cases[] = {
        {"\"héllo\".indexOf(\"l\")", "3"},          {"\"héllo\".lastIndexOf(\"l\")", "4"},
        {"\"héllo\".startsWith(\"l\", 3)", "true"}, {"\"héllo\".endsWith(\"é\", 3)", "true"},
        {"\"héllo\".includes(\"llo\", 3)", "true"}, {"\"abc\".startsWith(\"b\", 1)", "true"},
        {"\"abc\".startsWith(\"a\", 5)", "false"},  {"\"abc\".startsWith(\"a\", -1)", "false"},
        {"\"abc\".startsWith(\"\", 3)", "true"},    {"\"abc\".startsWith(\"abcd\")", "false"},
        {"\"abc\".endsWith(\"c\")", "true"},        {"\"abc\".endsWith(\"b\", 2)", "true"},
        {"\"abc\".endsWith(\"x\")", "false"},       {"\"abc\".endsWith(\"abc\", 2)", "false"},
        {"\"abc\".endsWith(\"\", 0)", "true"},      {"\"abcabc\".includes(\"a\", 1)", "true"},
        {"\"abcabc\".includes(\"a\", 4)", "false"}, {"\"abc\".includes(\"\", 3)", "true"},
        {"\"abc\".includes(\"a\", 4)", "false"},    {"\"abc\".indexOf(\"\")", "0"},
        {"\"abc\".indexOf(\"\", 1)", "1"},          {"\"abc\".indexOf(\"c\", 3)", "3"},
        {"\"abc\".indexOf(\"z\", -1)", "3"},        {"\"abc\".indexOf(\"z\")", "-1"},
        {"\"abcabc\".indexOf(\"bc\", 2)", "4"},     {"\"abca\".lastIndexOf(\"a\")", "3"},
        {"\"abca\".lastIndexOf(\"a\", 2)", "0"},    {"\"abca\".lastIndexOf(\"a\", -5)", "0"},
        {"\"abca\".lastIndexOf(\"bc\", 99)", "1"},  {"\"abc\".lastIndexOf(\"x\")", "-1"},
        {"\"abc\".lastIndexOf(\"\", 2)", "2"},      {"\"abc\".lastIndexOf(\"\", 9)", "3"},
    };
    expectResults(cases, std::size(cases));
}

// concat appends the text form of each argument, whatever its kind. fromCharCode reduces each code
// to a byte: 0x141 is 321, which leaves 65, or "A", and 4294967362 is 2^32 + 66, which leaves 66,
// or "B".
TEST_F(ValueProtoTest, TextMembersGiveNewStrings) {
    const ScriptCase cases[] = {
        {"\"ab\".concat(\"c\", 1, 2.5)", "\"abc12.5\""},
        {"\"x\".concat(\"héllo\".charAt(1))", "\"xé\""},  // a char adds its own text
        {"\"x\".concat(null, [1, 2], undefined)", "\"xnull[ 1, 2 ]undefined\""},
        {"\"x\".concat()", "\"x\""},
        {"\"ABC def\".toLowerCase()", "\"abc def\""},
        {"\"ÉTÉ\".toLowerCase()", "\"ÉtÉ\""},  // ASCII letters only
        {"\"abc\".toUpperCase()", "\"ABC\""},
        {"\"été\".toLocaleUpperCase()", "\"éTé\""},
        {"\"AbC\".toLocaleLowerCase()", "\"abc\""},
        {"\"a-b-c\".replace(\"-\", \"+\")", "\"a+b+c\""},  // every occurrence
        {"\"aaa\".replace(\"aa\", \"b\")", "\"ba\""},      // left to right, no overlap
        {"\"abc\".replace(\"abc\", \"\")", "\"\""},
        {"\"abc\".replace(\"x\", \"y\")", "\"abc\""},
        {"\"abc\".replace(\"\", \"x\")", "\"abc\""},  // an empty search replaces nothing
        {"\"\".replace(\"a\", \"b\")", "\"\""},
        {"\"héllo\".replace(\"é\", \"e\")", "\"hello\""},
        {"String.fromCharCode(72, 105)", "\"Hi\""},
        {"String.fromCharCode(0x141)", "\"A\""},  // the low eight bits
        {"String.fromCharCode()", "\"\""},
        {"String.fromCharCode(65, 0, 66)", "\"A\""},  // a zero byte ends the text
        {"String.fromCharCode(4294967362L)", "\"B\""},
    };
    expectResults(cases, std::size(cases));
}

// Splitting "," leaves an empty piece on each side: the one before the separator is kept and the
// one after it is dropped, giving one empty string. An empty text gives no pieces when a separator
// is passed, but comes back as a single empty piece when none is.
TEST_F(ValueProtoTest, SplitByTextKeepsInnerAndLeadingEmptyPiecesOnly) {
    const ScriptCase cases[] = {
        {"\"a,b\".split(\",\")", "[ \"a\", \"b\" ]"},
        {"\"a,b\".split(\",\", 1)", "[ \"a\", \"b\" ]"},  // the limit limits nothing
        {"\"abc\".split()", "[ \"abc\" ]"},
        {"\"\".split()", "[ \"\" ]"},
        {"\"\".split(\",\")", "[  ]"},
        {"\",a\".split(\",\")", "[ \"\", \"a\" ]"},
        {"\"a,,b\".split(\",\")", "[ \"a\", \"\", \"b\" ]"},
        {"\"a,\".split(\",\")", "[ \"a\" ]"},
        {"\",\".split(\",\")", "[ \"\" ]"},
        {"\"abc\".split(\"x\")", "[ \"abc\" ]"},
        {"\"a::b::\".split(\"::\")", "[ \"a\", \"b\" ]"},
        {"\"a:b\".split(\"::\")", "[ \"a:b\" ]"},
        {"\"ab\".split(\"abc\")", "[ \"ab\" ]"},
        {"\"héllo\".split(\"\")", "[ \"h\", \"é\", \"l\", \"l\", \"o\" ]"},  // per character
        {"\"日本\".split(\"\")", "[ \"日\", \"本\" ]"},
        {"\"\".split(\"\")", "[  ]"},
        {"\"a,b\".split(\",\").length", "2"},
    };
    expectResults(cases, std::size(cases));
}

// Pattern splitting treats the ends the opposite way from text splitting: "abc" split at /a/ loses
// the empty piece in front, while "banana" split at /a/g keeps the one at the end. Without the g
// flag only the first match counts, in split and replace alike. search finds a match anywhere in
// the text, but test demands that the whole text match, so /a/ refuses "ab". The dot takes the
// two-byte é as one character.
TEST_F(ValueProtoTest, PatternsServeSearchSplitReplaceAndTest) {
    const ScriptCase cases[] = {
        {"\"xabb\".search(/ab+/)", "1"},
        {"\"xyz\".search(/a/)", "-1"},
        {"\"ABC\".search(/b/i)", "1"},
        {"\"héllo\".search(/l+/)", "3"},  // bytes
        {"\"banana\".split(/a/g)", "[ \"b\", \"n\", \"n\", \"\" ]"},
        {"\"banana\".split(/a/)", "[ \"b\", \"nana\" ]"},
        {"\"abc\".split(/a/)", "[ \"bc\" ]"},
        {"\"xyz\".split(/a/)", "[ \"xyz\" ]"},
        {"\"a1b22c\".split(/\\d+/g)", "[ \"a\", \"b\", \"c\" ]"},
        {"\"a1b\".split(/\\d/, \"x\")", "[ \"a\", \"b\" ]"},  // a pattern takes no limit
        {"\"banana\".replace(/a/g, \"o\")", "\"bonono\""},
        {"\"banana\".replace(/a/, \"o\")", "\"bonana\""},
        {"\"abc\".replace(/(b)/, \"$1$1\")", "\"a$1$1c\""},  // taken literally
        {"\"ABab\".replace(/b/gi, \"-\")", "\"A-a-\""},
        {"\"abc\".replace(/x/, \"y\")", "\"abc\""},
        {"[/^h.llo$/][0].test(\"héllo\")", "true"},
        {"[/a/][0].test(\"ab\")", "false"},  // a whole-text match
    };
    expectResults(cases, std::size(cases));
}

TEST_F(ValueProtoTest, StringMemberRefusalsCarryTheirStatus) {
    // In this table 48 goes with a missing argument, 49 with an argument of the wrong kind, 56
    // with a position outside the text and 111 with a member the receiver does not have. The
    // positions are not treated alike across members: endsWith refuses an end of 9 on "abc" with
    // 56, whereas startsWith answers false to a start of 5.
    const StatusCase cases[] = {
        {"[\"héllo\"][0].charAt(5)", 56},
        {"[\"héllo\"][0].charAt(-1)", 56},
        {"[\"héllo\"][0].charCodeAt(5)", 56},
        {"[\"\"][0].charAt(0)", 56},
        {"[\"abc\"][0].charAt()", 48},
        {"[\"abc\"][0].charAt(\"1\")", 49},
        {"[\"abc\"][0].charAt(1.5)", 49},
        {"[\"abc\"][0].endsWith(\"c\", 9)", 56},
        {"[\"abc\"][0].endsWith(\"c\", -1)", 56},
        {"[\"abc\"][0].endsWith()", 48},
        {"[\"abc\"][0].endsWith(1)", 49},
        {"[\"abc\"][0].startsWith()", 48},
        {"[\"abc\"][0].startsWith(\"a\", \"x\")", 49},
        {"[\"abc\"][0].includes()", 48},
        {"[\"abc\"][0].indexOf(null)", 49},
        {"[\"abc\"][0].indexOf(\"a\", 1L)", 49},  // the start is a 32-bit integer
        {"[\"abc\"][0].lastIndexOf()", 48},
        {"[\"abc\"][0].lastIndexOf(\"a\", true)", 49},
        {"[\"abc\"][0].search()", 48},
        {"[\"abc\"][0].search(\"b\")", 49},  // a pattern, not a text
        {"[\"abc\"][0].replace(1, \"x\")", 49},
        {"[\"abc\"][0].replace(\"a\")", 48},
        {"[\"abc\"][0].replace(/a/)", 48},
        {"[\"abc\"][0].replace(\"a\", 1)", 49},
        {"[\"abc\"][0].substring()", 48},
        {"[\"abc\"][0].substring(0, \"x\")", 49},
        {"[\"abc\"][0].slice()", 48},
        {"[\"abc\"][0].slice(\"x\")", 49},
        {"[\"a,b\"][0].split(\",\", \"x\")", 49},
        {"[\"a,b\"][0].split(1)", 49},
        {"[\"abc\"][0].match(/b/)", 111},  // not a member of strings
        {"[\"abc\"][0].nosuch()", 111},
        {"[5][0].charAt(0)", 111},  // string members need a string
        {"String.fromCodePoint(65)", 21},
        {"String.fromCharCode(\"A\")", 49},
        {"String.charAt(0)", 111},
    };
    expectStatuses(cases, std::size(cases));
}

TEST_F(ValueProtoTest, StatusesAreReturnedWithoutAResult) {
    AnyPrototype strings;
    // An encoded value is refused before its tag is looked at.
    auto* encoded = new Any();
    // Encoding is checked ahead of everything else: the value is tagged as a string and index 0
    // would lie inside its one byte, yet the status is 16.
    encoded->setEncoded(Any::kString, MessageBase::dupOpaqueObjectBuffer("x", 1), 1);
    DirectCall e(&strings, encoded, "charAt", {new Any(0)});
    delete encoded;
    EXPECT_EQ(e.status, 16);
    EXPECT_FALSE(e.resultSet);

    Any text("abc");
    // Index 3 is the first one past "abc". The refusal must leave the result slot untouched, since
    // a caller sees a result by the slot having changed.
    DirectCall bounds(&strings, &text, "charAt", {new Any(3)});
    EXPECT_EQ(bounds.status, 56);
    EXPECT_FALSE(bounds.resultSet);

    // A string of another subtype (an int32 text) is no text for the members.
    Any number("12");
    // The value is still a string by type, so the status is 49 and not the 111 given to a receiver
    // of the wrong class; the subtype alone makes it unusable as text.
    number.setMtsType(Any::kMtsInt32Text);
    DirectCall subtype(&strings, &number, "toUpperCase", {});
    EXPECT_EQ(subtype.status, 49);
    EXPECT_FALSE(subtype.resultSet);

    // Something that is not a value at all.
    AnyArray array;
    DirectCall notValue(&strings, &array, "charAt", {new Any(0)});
    EXPECT_EQ(notValue.status, 111);

    AnyArrayPrototype arrays;
    // A string is no array, and neither is the array prototype itself, the receiver of the next
    // call. That second case is what a script gets from Array.join(), where the name stands for
    // the prototype object.
    DirectCall notArray(&arrays, &text, "join", {});
    EXPECT_EQ(notArray.status, 111);
    DirectCall onPrototype(&arrays, &arrays, "slice", {new Any(0)});
    EXPECT_EQ(onPrototype.status, 111);
}

TEST_F(ValueProtoTest, FromCharCodeKeepsTheLowByteOfEveryCode) {
    AnyStringPrototype strings;
    // The codes become raw bytes and not encoded characters: 0xE9 stays as it is, 0x1FF leaves
    // 0xFF and 0x180 leaves 0x80. The three together are not valid UTF-8, and the result is still
    // typed as an ordinary string. The last code is passed as a long long so that the wider
    // integer type is covered too.
    DirectCall call(&strings, &strings, "fromCharCode",
                    {new Any(0xE9), new Any(0x1FF), new Any(static_cast<long long>(0x180))});
    ASSERT_EQ(call.status, 0);
    EXPECT_EQ(call.bytes(), "\xE9\xFF\x80");
    EXPECT_EQ(call.result->getMtsType(), Any::kMtsString);
}

TEST_F(ValueProtoTest, ConcatRefusesAValueThatConvertsToNoArray) {
    // A value of the accepted subtype passes every conversion without giving
    // an array: it is still no array to copy from.
    AnyArrayPrototype arrays;
    AnyArray array;
    array.append(new Any(1));
    auto* accepted = new Any(2);
    accepted->setMtsType(Any::kMtsAccepted);
    // The good array comes first, so the refusal arrives after an argument that could be copied.
    // Even then no partly filled array may be handed out, which the untouched result slot shows.
    DirectCall call(&arrays, &array, "concat",
                    {new Any(static_cast<Translatable*>(new AnyArray())), accepted});
    EXPECT_EQ(call.status, 49);
    EXPECT_FALSE(call.resultSet);
}

TEST_F(ValueProtoTest, CharAtOfMalformedTextStaysInsideTheText) {
    AnyPrototype strings;
    struct Case {
        const char* text;
        int index;
        const char* bytes;
    };
    // The lead byte 0xC3 announces two bytes and 0xF4 four. A character ends early at a byte that
    // cannot continue it or at the end of the text, so "\xC3x" counts as two characters, the lone
    // lead byte and then x.
    const Case cases[] = {
        {"\xF4", 0, "\xF4"},   // a four-byte lead at the end of the text
        {"\xC3x", 0, "\xC3"},  // a cut sequence does not take the next character
        {"\xC3x", 1, "x"},
        {"a\xE6\x97", 1, "\xE6\x97"},  // cut by the end of the text
    };
    for (const Case& c : cases) {
        Any text(c.text);
        DirectCall call(&strings, &text, "charAt", {new Any(c.index)});
        ASSERT_EQ(call.status, 0) << c.text;
        // charAt gives a value of the character type with subtype 0, not a string of one
        // character, even when the character takes several bytes or is malformed.
        EXPECT_EQ(call.result->getType(), Any::kChar);
        EXPECT_EQ(call.result->getMtsType(), 0);
        EXPECT_EQ(call.bytes(), c.bytes);
    }
    // A malformed character has no code point.
    Any cut("\xC3x");
    // Character 0 exists here, so the call succeeds with -1 as its answer. A caller cannot rely on
    // the status alone to learn that the bytes did not decode.
    DirectCall code(&strings, &cut, "charCodeAt", {new Any(0)});
    ASSERT_EQ(code.status, 0);
    EXPECT_EQ(code.result->getInt32(), -1);
}

TEST_F(ValueProtoTest, ResultsAreNewValuesOfTheDocumentedKinds) {
    Any text("a,b");
    AnyPrototype strings;
    DirectCall split(&strings, &text, "split", {new Any(",")});
    ASSERT_EQ(split.status, 0);
    ASSERT_EQ(split.result->getType(), Any::kReference);
    // The array belongs to the reference inside split.result, so `pieces` is borrowed and stays
    // valid only as long as `split` holds that result.
    auto* pieces = dynamic_cast<AnyArray*>(split.result->getRef()->get());
    ASSERT_NE(pieces, nullptr);
    ASSERT_EQ(pieces->size(), 2);
    EXPECT_EQ(pieces->get(0)->getMtsType(), Any::kMtsString);

    DirectCall upper(&strings, &text, "toUpperCase", {});
    EXPECT_EQ(upper.result->getType(), Any::kString);
    // The string subtype matters as much as the type: the members refuse a string with a number's
    // subtype, so a result without the right one could not be used for a further call.
    EXPECT_EQ(upper.result->getMtsType(), Any::kMtsString);
    EXPECT_STREQ(text.getString(), "a,b");  // self is not changed

    DirectCall index(&strings, &text, "indexOf", {new Any("b")});
    EXPECT_EQ(index.result->getType(), Any::kInt32);
    DirectCall starts(&strings, &text, "startsWith", {new Any("a")});
    EXPECT_EQ(starts.result->getType(), Any::kBool);
    EXPECT_TRUE(starts.result->getBool());
}

// Array.of makes empty slots that print as null but join as "undefined". Its count keeps the low
// 32 bits, so 4294967298, which is 2^32 + 2, gives two slots, and a negative count gives an empty
// array. slice treats negative bounds as the string member does: on three elements -2 becomes 1,
// while -4 becomes -1 and gives nothing.
TEST_F(ValueProtoTest, ArrayMembersGiveNewArraysAndTexts) {
    const ScriptCase cases[] = {
        {"Array.isArray(5)", "true"},  // the arguments are not looked at
        {"AnyArray.isArray()", "true"},
        {"[1].isArray()", "true"},
        {"Array.of(3)", "[ null, null, null ]"},
        {"Array.of(3).length", "3"},
        {"Array.of(0)", "[  ]"},
        {"Array.of(-1)", "[  ]"},
        {"Array.of(4294967298L).length", "2"},  // the low 32 bits
        {"Array.of(3).join()", "\"undefined,undefined,undefined\""},
        {"[1, \"x\", 2.5].join(\"\")", "\"1x2.5\""},
        {"[1, \"x\", 2.5].join()", "\"1,x,2.5\""},
        {"[1, 2].join(\" - \")", "\"1 - 2\""},
        {"[].join(\"-\")", "\"\""},
        {"[null, true, [1]].join(\"|\")", "\"null|true|[ 1 ]\""},
        {"[1, 2, 3].slice(-2)", "[ 2, 3 ]"},
        {"[1, 2, 3].slice(2, 1)", "[  ]"},
        {"[1, 2, 3].slice(0, 99)", "[ 1, 2, 3 ]"},
        {"[1, 2, 3].slice(1, -1)", "[ 2 ]"},
        {"[1, 2, 3].slice(3)", "[  ]"},
        {"[1, 2, 3].slice(-4)", "[  ]"},
        {"Array.of(2).slice(1)", "[ null ]"},  // an empty slot stays empty
        {"[1, 2, 3].concat([4], [5, 6]).length", "6"},
        {"[1].concat()", "[ 1 ]"},
        {"Array.of(2).concat([1], [\"s\"])", "[ null, null, 1, \"s\" ]"},
    };
    expectResults(cases, std::size(cases));
}

// Both copies are made before the writes. b[0][0] = 9 goes through the shared inner array, so it
// shows through a and c as well, whereas b[1] = 7 replaces a slot of b alone and a[1] remains 3.
TEST_F(ValueProtoTest, ArrayCopiesShareReferencedObjects) {
    ScriptRun r;
    ASSERT_TRUE(
        r.run("let a = [[1, 2], 3]; let b = a.slice(0); let c = a.concat([]);"
              "b[0][0] = 9; b[1] = 7; let x = a[0][0]; let y = a[1]; let z = c[0][0];"))
        << r.error();
    EXPECT_EQ(r.var("x"), "9");  // the inner array is shared
    EXPECT_EQ(r.var("y"), "3");  // the outer array is new
    EXPECT_EQ(r.var("z"), "9");
}

TEST_F(ValueProtoTest, JoinSkipsElementsWithoutATextAndCutsTheSeparator) {
    ScriptRun r;
    // The four elements are a number, a value without text, a number and an empty slot. The one
    // without text takes its separator with it, so "1+2" holds a single plus, while the empty slot
    // still contributes "undefined".
    auto* array = new AnyArray();
    array->append(new Any(1));
    array->append(new Any(static_cast<const char*>(nullptr)));  // no text form
    array->append(new Any(2));
    array->append(nullptr);
    r.define("a", new Any(static_cast<Translatable*>(array)));
    ASSERT_TRUE(r.eval("a.join(\"+\")")) << r.error();
    EXPECT_EQ(r.result(), "\"1+2+undefined\"");

    // Of a separator of 100 bytes, 79 are used, and the call succeeds without reporting the cut.
    std::string separator(100, '-');
    ASSERT_TRUE(r.eval(("[1, 2].join(\"" + separator + "\")").c_str())) << r.error();
    EXPECT_EQ(r.result(), "\"1" + std::string(79, '-') + "2\"");
}

TEST_F(ValueProtoTest, ArrayMemberRefusalsCarryTheirStatus) {
    const StatusCase cases[] = {
        {"Array.of()", 48},
        {"Array.of(\"3\")", 49},
        {"Array.of(2.5)", 49},
        {"Array.of(1048577)", 56},  // beyond the largest count: nothing allocated
        {"Array.of(2147483647)", 56},
        {"[1, 2, 3].slice()", 48},
        {"[1, 2, 3].slice(\"x\")", 49},
        {"[1, 2, 3].slice(0, \"x\")", 49},
        {"[1].join(5)", 49},
        {"[1].concat(5)", 49},
        {"[1].concat([2], \"x\")", 49},
        {"[1].foo()", 111},
        {"Array.join()", 111},
    };
    // The table holds the first refused count, 1048577, and the lines after it the largest
    // accepted one, 1048576 or 2^20, so both sides of the bound are fixed.
    expectStatuses(cases, std::size(cases));
    ScriptRun r;
    ASSERT_TRUE(r.eval("Array.of(1048576).length")) << r.error();
    EXPECT_EQ(r.result(), "1048576");
}

TEST_F(ValueProtoTest, RegistrationServesValuesByIdAndClassesByName) {
    Any text("abc");
    AnyArray array;
    EXPECT_STREQ(Parser::findObjectName(Any::kObjectId), "String");
    EXPECT_STREQ(Parser::findObjectName(AnyArray::kObjectId), "Array");
    EXPECT_NE(dynamic_cast<AnyPrototype*>(Parser::findPrototype(&text)), nullptr);
    EXPECT_NE(dynamic_cast<AnyArrayPrototype*>(Parser::findPrototype(&array)), nullptr);
    // isFunctionOf is no full list of what can be called: it denies join, although scripts call
    // join on arrays successfully.
    EXPECT_TRUE(Parser::isFunctionOf(&array, "concat"));
    EXPECT_FALSE(Parser::isFunctionOf(&array, "join"));

    // A look-up by name returns a value the caller must free, here by unique_ptr, that refers to
    // the prototype; findPrototype returns the prototype itself, which is not freed. Comparisons
    // by name therefore look at the referenced object, as the wrapping values differ from call to
    // call.
    std::unique_ptr<Any> string(Parser::findPrototypeByName("String"));
    ASSERT_NE(string, nullptr);
    // The name String leads to another class than a string value does. That is why fromCharCode is
    // called on the name and charAt on a value, and why String.charAt(0) is refused with 111.
    EXPECT_NE(dynamic_cast<AnyStringPrototype*>(string->getRef()->get()), nullptr);
    std::unique_ptr<Any> anyArray(Parser::findPrototypeByName("AnyArray"));
    std::unique_ptr<Any> alias(Parser::findPrototypeByName("Array"));
    ASSERT_NE(anyArray, nullptr);
    ASSERT_NE(alias, nullptr);
    EXPECT_EQ(anyArray->getRef()->get(), alias->getRef()->get());

    // A second registration changes nothing (and frees what it did not give).
    Translatable* before = Parser::findPrototype(&text);
    registerValuePrototypes();
    EXPECT_EQ(Parser::findPrototype(&text), before);
    std::unique_ptr<Any> again(Parser::findPrototypeByName("String"));
    EXPECT_EQ(again->getRef()->get(), string->getRef()->get());
}

TEST_F(ValueProtoTest, IndexingAgreesWithTheCharacterStepping) {
    // ASCII text is indexed without stepping through it; a non-ASCII byte
    // before, at or right after the index must give what stepping gives.
    AnyPrototype strings;
    // With "yz" appended the text has 5002 characters, so 5001 is the last valid index and lies
    // far from the start.
    std::string longAscii(5000, 'x');
    longAscii += "yz";
    struct Case {
        std::string text;
        int index;
        int status;
        int code;  // charCodeAt
        const char* bytes;  // charAt
    };
    // Bytes and characters part ways in the later rows: in "ab\xC3\xA9" "d" the d is character 3
    // but byte 4, and the long text with a trailing 0x80 has 5003 bytes but 5002 characters, so
    // index 5002 is refused. The literals are split after an escape because b and d are
    // hexadecimal digits and would be read as part of it.
    const Case cases[] = {
        {"abc", 0, 0, 'a', "a"},
        {"abc", 2, 0, 'c', "c"},
        {"abc", 3, 56, 0, ""},
        {"abc", -1, 56, 0, ""},
        {"", 0, 56, 0, ""},
        {longAscii, 5001, 0, 'z', "z"},
        {longAscii, 5002, 56, 0, ""},
        {"ab\xC3\xA9" "d", 2, 0, 0xE9, "\xC3\xA9"},
        {"ab\xC3\xA9" "d", 3, 0, 'd', "d"},
        {"ab\xC3\xA9" "d", 4, 56, 0, ""},
        {"\xC3\xA9" "ab", 1, 0, 'a', "a"},
        // A continuation byte after an ASCII byte belongs to its character.
        {"a\x80" "b", 0, 0, 'a', "a\x80"},
        {"a\x80" "b", 1, 0, 'b', "b"},
        {"a\x80" "b", 2, 56, 0, ""},
        {longAscii + "\x80", 5001, 0, 'z', "z\x80"},
        {longAscii + "\x80", 5002, 56, 0, ""},
    };
    for (const Case& c : cases) {
        Any text(c.text.c_str());
        DirectCall code(&strings, &text, "charCodeAt", {new Any(c.index)});
        DirectCall character(&strings, &text, "charAt", {new Any(c.index)});
        // The label takes the first eight bytes only, which keeps the 5000-byte text out of
        // failure messages.
        std::string label = c.text.substr(0, 8) + " at " + std::to_string(c.index);
        ASSERT_EQ(code.status, c.status) << label;
        ASSERT_EQ(character.status, c.status) << label;
        // A refused call has no result to read, so the code and bytes columns of those rows are
        // fillers.
        if (c.status != 0) continue;
        EXPECT_EQ(code.result->getInt32(), c.code) << label;
        EXPECT_EQ(character.bytes(), c.bytes) << label;
    }
}

TEST_F(ValueProtoTest, ConcatReplaceAndJoinStopAtTheStringLimit) {
    // The limit itself is allowed: 512 + 512 is 1024 and passes, and one more byte gives 39.
    // Replacing one x by s gives 511 + 512 = 1023, but by s + "yy" it gives 511 + 514 = 1025. With
    // the g flag each of the 512 matches counts, so "yy" gives 1024 and "yyy" 1536. Joining 512
    // pieces with "yy" adds 511 separators, 1534 bytes in all.
    struct Case {
        const char* script;
        int code;  // 0: completes
    };
    // s is 512 bytes; the limit is 1024.
    const Case cases[] = {
        {"r = [s][0].concat(s);", 0},
        {"r = [s][0].concat(s, \"x\");", 39},
        {"r = [s][0].replace(\"x\", \"yy\");", 0},
        {"r = [s][0].replace(\"x\", s);", 39},
        {"r = [s][0].replace(/x/, s);", 0},
        // The text after the last match is counted too.
        {"r = [s][0].replace(/x/, s + \"yy\");", 39},
        {"r = [s][0].replace(/x/g, \"yy\");", 0},
        {"r = [s][0].replace(/x/g, \"yyy\");", 39},
        {"r = [s][0].split(\"\").join(\"\");", 0},
        {"r = [s][0].split(\"\").join(\"yy\");", 39},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptRun r;
        // Nine doublings of one byte give the 512 bytes of s. r is set to 0 beforehand so that a
        // failed assignment can be told from a completed one.
        ASSERT_TRUE(
            r.run("let s = \"x\"; let i = 0; while (i < 9) { s = s + s; i = i + 1; } "
                  "let r = 0;"));
        ASSERT_TRUE(r.parse(c.script));
        // The limit goes on the parser after the setup has run and the case is parsed, so it
        // governs the script under test. The variables s and r carry over from the first run.
        r.parser()->_maxStringLength = 1024;
        EXPECT_EQ(r.execute(), c.code == 0) << r.error();
        EXPECT_EQ(r.code(), c.code) << r.error();
        if (c.code != 0) {
            // The failure comes while the right-hand side is being computed, so the assignment
            // does not take place and r keeps its old value.
            EXPECT_EQ(r.var("r"), "0");
        }
    }
}

TEST_F(ValueProtoTest, AStringOfAnotherSubtypeIsReadThroughItsConversion) {
    // Only strings of the string subtype are read in place; a text-typed
    // field keeps the conversion's answer: none for a number's text, an empty
    // text for an accepted value.
    AnyPrototype strings;
    struct Case {
        int subtype;
        const char* member;
        int status;
    };
    // Read in place, "3.5" would satisfy all of these calls, as index 0 exists and "3" is found at
    // the start. The accepted subtype converts to an empty text, in which index 0 is already out
    // of range, hence 56 and not 49.
    const Case cases[] = {
        {Any::kMtsDoubleText, "charCodeAt", 49}, {Any::kMtsDoubleText, "indexOf", 49},
        {Any::kMtsDoubleText, "startsWith", 49}, {Any::kMtsDoubleText, "lastIndexOf", 49},
        {Any::kMtsAccepted, "charCodeAt", 56},   {Any::kMtsString, "charCodeAt", 0},
    };
    for (const Case& c : cases) {
        Any text("3.5");
        text.setMtsType(c.subtype);
        // charCodeAt needs a position and the search members need a text; the wrong kind of
        // argument would itself give 49 and hide what the subtype does.
        Any* arg = strcmp(c.member, "charCodeAt") == 0 ? new Any(0) : new Any("3");
        DirectCall call(&strings, &text, c.member, {arg});
        EXPECT_EQ(call.status, c.status) << c.member << " on subtype " << c.subtype;
    }
}
