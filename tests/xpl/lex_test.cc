/*
 * Runs Lex over short texts and checks the kinds, values, positions, template texts and error
 * messages of the tokens it gives. lexAll reads one text with a single reused Token until END and
 * turns the results into strings, which expectTokens and other tests compare with tables. Tests
 * that need a raw value, a reused token or a static conversion call Lex and Token directly. Start
 * position and template mode go to the constructor, JSON mode and long integers are set before the
 * first read, and permission for a pattern literal is set on the token before a read.
 */
#include "xpl/lex.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "object/any.h"
#include "object/translatable.h"
#include "xpl/quenpattern.h"

namespace {

enum class Regex { kOff, kOn };

struct Options {
    bool templateMode = false;
    Regex regex = Regex::kOff;
    bool json = false;
    bool longIntegers = false;
    int line = 1;
    int column = 0;
};

// Makes control and non-ASCII bytes visible, so byte 0xE9 becomes the four characters \xe9. A
// backslash passes through unchanged, and the loop ends at the first zero byte, so nothing behind
// an embedded zero is seen. The unsigned pointer matters: a signed char above 0x7F would be
// negative and print as more than two hex digits.
std::string bytes(const char* s) {
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p != 0; p++) {
        if (*p < 0x20 || *p >= 0x7F) {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", *p);
            out += hex;
        } else {
            out += static_cast<char>(*p);
        }
    }
    return out;
}

// The table is indexed by kind number, so its order must follow the Token kinds, with ERROR last.
// A kind added without a name here would shift the later names, and ERROR would then index past
// the end of the table.
const char* kindName(int kind) {
    static const char* const names[] = {
        "?",        "END",     "IDENT",  "STRING",     "DOUBLE", "FLOAT",   "INTEGER",
        "LONG",     "BOOL",    "PUNCT",  "break",      "case",   "catch",   "continue",
        "debugger", "default", "delete", "do",         "else",   "finally", "for",
        "function", "if",      "in",     "instanceof", "new",    "return",  "switch",
        "this",     "throw",   "try",    "typeof",     "var",    "let",     "void",
        "while",    "with",    "null",   "undefined",  "REGEX",  "ERROR"};
    return kind >= 0 && kind <= Token::ERROR ? names[kind] : "?";
}

// A token as "KIND value", with its value checked against the kind's type.
std::string describe(const Token& t) {
    std::string out = kindName(t.kind);
    const Any& v = t.value;
    char buf[64];
    // Writes a type mismatch into the description instead of failing at once, so that it shows up
    // in the comparison of tokens. The result also guards the getters below: a value is read only
    // when its type fits.
    auto typed = [&](int type) {
        if (v.getType() != type) out += " <wrong type>";
        return v.getType() == type;
    };
    switch (t.kind) {
        case Token::IDENT:
        case Token::STRING:
        case Token::ERROR:
            if (typed(Any::kString)) {
                if (v.getMtsType() != Any::kMtsString) out += " <subtype>";
                // Keeps a null string apart from an empty one: "STRING <null>" against "STRING "
                // with nothing after the space.
                out += " " + (v.getString() != nullptr ? bytes(v.getString()) : "<null>");
            }
            break;
        case Token::DOUBLE:
            if (typed(Any::kDouble)) {
                // Seventeen significant digits tell any two doubles apart, so a result that is off
                // by one bit gives another text. This is why 3.2 appears as 3.2000000000000002 in
                // the tables. For a float, nine digits do the same.
                snprintf(buf, sizeof(buf), " %.17g", v.getDouble());
                out += buf;
            }
            break;
        case Token::FLOAT:
            if (typed(Any::kFloat)) {
                snprintf(buf, sizeof(buf), " %.9g", static_cast<double>(v.getFloat()));
                out += buf;
            }
            break;
        case Token::INTEGER:
        case Token::PUNCT:
            if (typed(Any::kInt32)) {
                if (t.kind == Token::PUNCT) {
                    out += " ";
                    // A punctuation token holds its character code as an int32, so the cast turns
                    // 45 back into "-".
                    out += static_cast<char>(v.getInt32());
                } else {
                    out += " " + std::to_string(v.getInt32());
                }
            }
            break;
        case Token::LONG_INTEGER:
            if (typed(Any::kInt64)) out += " " + std::to_string(v.getInt64());
            break;
        case Token::BOOL:
            if (typed(Any::kBool)) out += v.getBool() ? " true" : " false";
            break;
        case Token::LITERAL_REGEX:
            if (typed(Any::kReference)) {
                // A dynamic_cast of a null pointer gives null, so a missing reference, an empty
                // one and an object of another class all end as "<no pattern>".
                auto* p =
                    dynamic_cast<QuenPattern*>(v.getRef() != nullptr ? v.getRef()->get() : nullptr);
                if (p == nullptr) {
                    out += " <no pattern>";
                } else {
                    // The flags are printed as their number. The tables below show i as 1, m as 2
                    // and g as 4, so /ab+c/gi ends in 5 and /a/mgi in 7.
                    out += " /" + bytes(p->getSource()) + "/" + std::to_string(p->getFlags());
                }
            }
            break;
        // END and the keywords have no value to show here, so the kind's name is the whole
        // description.
        default:
            break;
    }
    return out;
}

// The position and text lists also have an entry for END, which makes them one longer than the
// token list once END is reached.
struct Read {
    std::vector<std::string> tokens;  // up to and without END
    std::vector<std::string> where;   // "line:column" and "+" when space came before
    std::vector<std::string> texts;   // template text ("-" when none), "E" for an expression
};

Read lexAll(const char* text, const Options& o = {}) {
    Lex lex(text, o.line, o.column, o.templateMode);
    lex.setJsonMode(o.json);
    lex.setLongIntegers(o.longIntegers);
    Read r;
    Token t;
    // The bound stops a lexer that never reaches END from hanging the run. The text then fails on
    // its surplus tokens.
    for (int i = 0; i < 10000; i++) {
        t.regexAllowed = o.regex == Regex::kOn;
        lex.nextToken(&t);
        r.where.push_back(std::to_string(t.line) + ":" + std::to_string(t.column) +
                          (t.spaceBefore ? "+" : ""));
        // The text is copied into a string because the next read replaces what the reused token
        // holds. The suffix is "|E" for an expression and "|S" otherwise.
        r.texts.push_back(t.templateText == nullptr
                              ? "-"
                              : std::string(t.templateText) + (t.expression ? "|E" : "|S"));
        if (t.kind == Token::END) break;
        r.tokens.push_back(describe(t));
    }
    return r;
}

using Tokens = std::vector<std::string>;

struct Case {
    const char* text;
    Tokens tokens;
};

void expectTokens(const std::vector<Case>& cases, const Options& o = {}) {
    for (const Case& c : cases) EXPECT_EQ(lexAll(c.text, o).tokens, c.tokens) << c.text;
}

}  // namespace

// Integers wrap to their width: 4294967297 is 2^32 + 1 and gives INTEGER 1. A leading zero reads
// octal digits up to the first other digit, so 078 is 7 and then 8, while 08 is plain 8. An
// exponent takes a minus but no plus. F on an integer literal is passed over, but L or U on a
// fraction makes the literal one ERROR token, and reading goes on behind it, as "10U x" shows for
// integers.
TEST(LexTest, NumbersKeepTheirLiteralBoundariesAndKinds) {
    expectTokens({
        {"5-3.2", {"INTEGER 5", "PUNCT -", "DOUBLE 3.2000000000000002"}},
        {"1e-5", {"DOUBLE 1.0000000000000001e-05"}},
        {"1e12", {"DOUBLE 1000000000000"}},
        {"1e+5", {"DOUBLE 1", "PUNCT +", "INTEGER 5"}},
        // The "+" is no part of the literal, so the suffix after it is not its.
        {"1e+5L", {"DOUBLE 1", "PUNCT +", "LONG 5"}},
        {"1e", {"DOUBLE 1"}},
        {"1e-", {"DOUBLE 1"}},
        {"2E3", {"DOUBLE 2000"}},
        {".5", {"DOUBLE 0.5"}},
        {"5.", {"DOUBLE 5"}},
        {"5.x", {"DOUBLE 5", "IDENT x"}},
        {"1.2.3", {"DOUBLE 1.2", "DOUBLE 0.29999999999999999"}},
        {"1e5e3", {"DOUBLE 100000", "IDENT e3"}},
        {"10L", {"LONG 10"}},
        {"0x1FL", {"LONG 31"}},
        {"0X1f", {"INTEGER 31"}},
        {"0x", {"INTEGER 0"}},
        {"0xL", {"LONG 0"}},
        {"0xffffffff", {"INTEGER -1"}},
        {"0x1ffffffffL", {"LONG 8589934591"}},
        {"0x10000000000000001L", {"LONG 1"}},
        {"1.5F", {"FLOAT 1.5"}},
        {"1.5FFLU", {"FLOAT 1.5"}},
        {"5F", {"INTEGER 5"}},
        {"5LF", {"LONG 5"}},
        {"5FL", {"LONG 5"}},
        {"2147483648", {"INTEGER -2147483648"}},
        {"4294967297", {"INTEGER 1"}},
        {"18446744073709551617L", {"LONG 1"}},
        {"017", {"INTEGER 15"}},
        {"017L", {"LONG 15"}},
        {"078", {"INTEGER 7", "INTEGER 8"}},
        {"08", {"INTEGER 8"}},
        {"0", {"INTEGER 0"}},
        {"0.5", {"DOUBLE 0.5"}},
        {"00.5", {"INTEGER 0", "DOUBLE 0.5"}},
        {"-1", {"PUNCT -", "INTEGER 1"}},
        {"1e400", {"DOUBLE inf"}},
        {"1e-400", {"DOUBLE 0"}},
        {"0.0000000001e-320", {"DOUBLE 0"}},
        {"1000000000000000000000e-400", {"DOUBLE 0"}},
        {"100000000000000000000000000000e290", {"DOUBLE inf"}},
        {"3.4028235e38F", {"FLOAT 3.40282347e+38"}},
        {"3.40282356e38F", {"FLOAT 3.40282347e+38"}},
        {"1e39F", {"FLOAT inf"}},
        {"10U", {"ERROR Unsigned values are not supported yet"}},
        {"10UL", {"ERROR Unsigned values are not supported yet"}},
        {"0x10U", {"ERROR Unsigned values are not supported yet"}},
        {"017U", {"ERROR Unsigned values are not supported yet"}},
        {"1.5L", {"ERROR Floating point values cannot be marked long"}},
        {"1.5U", {"ERROR Floating point values cannot be unsigned"}},
        {"1.5UL", {"ERROR Floating point values cannot be unsigned"}},
        {"10U x", {"ERROR Unsigned values are not supported yet", "IDENT x"}},
    });
}

// The value of a literal is the nearest double to its digits, not a sum of
// digit-by-digit products (which gives 0.30000000000000004 for 0.3).
TEST(LexTest, FloatingLiteralsAreCorrectlyRounded) {
    // These sit where rounding is hardest: the smallest subnormal, the largest finite double, a
    // value just below the smallest normal one, and 9007199254740993, which is 2^53 + 1 and lies
    // halfway between two doubles.
    const char* texts[] = {"0.3",
                           "0.1",
                           "123456789012345678901234567890.0",
                           "2.2250738585072011e-308",
                           "4.9406564584124654e-324",
                           "1.7976931348623157e308",
                           "9007199254740993.0",
                           "0.000001234567890123456789"};
    for (const char* text : texts) {
        Lex lex(text, 1, 0, false);
        Token t;
        lex.nextToken(&t);
        ASSERT_EQ(t.kind, Token::DOUBLE) << text;
        // The comparison is exact, with no tolerance, because strtod gives the nearest double and
        // the lexer must give the same bits.
        EXPECT_EQ(t.value.getDouble(), strtod(text, nullptr)) << text;
    }
    double a, b, c;
    ASSERT_TRUE(Lex::convertToDouble("0.1", a));
    ASSERT_TRUE(Lex::convertToDouble("0.2", b));
    ASSERT_TRUE(Lex::convertToDouble("0.3", c));
    // 0.1 + 0.2 is 0.30000000000000004 in doubles. If 0.3 were built up from products of its
    // digits, both sides would be equal and this check would fail.
    EXPECT_NE(a + b, c);
}

// With the switch on, 42 becomes LONG without a suffix, and 9007199254740993 keeps every digit,
// which a double could not. Hex and octal literals stay INTEGER, and an F behind the integer still
// changes nothing.
TEST(LexTest, LongIntegerSwitchAppliesToDecimalIntegersOnly) {
    Options o;
    o.longIntegers = true;
    expectTokens(
        {
            {"42", {"LONG 42"}},
            {"42F", {"LONG 42"}},
            {"9007199254740993", {"LONG 9007199254740993"}},
            {"0x2A", {"INTEGER 42"}},
            {"052", {"INTEGER 42"}},
            {"1.5", {"DOUBLE 1.5"}},
            {"42U", {"ERROR Unsigned values are not supported yet"}},
        },
        o);
}

TEST(LexTest, WordsKeywordsAndReservedWords) {
    const char* keywords[] = {"break",  "case",  "catch",      "continue", "debugger", "default",
                              "delete", "do",    "else",       "finally",  "for",      "function",
                              "if",     "in",    "instanceof", "new",      "return",   "switch",
                              "this",   "throw", "try",        "typeof",   "var",      "let",
                              "void",   "while", "with",       "null",     "undefined"};
    for (const char* k : keywords) {
        Read r = lexAll(k);
        ASSERT_EQ(r.tokens.size(), 1u) << k;
        // A keyword's description is the bare word, since kindName spells keywords as scripts do
        // and no value is added. An identifier would read "IDENT break".
        EXPECT_EQ(r.tokens[0], k);
    }
    // These words are no keywords with a kind of their own: the lexer itself rejects them with an
    // ERROR token that names the word. The match is on the whole word and its case, so "Class" and
    // "classes" stay identifiers.
    const char* reserved[] = {"class",   "const",     "enum",       "export",    "extends",
                              "import",  "super",     "implements", "interface", "package",
                              "private", "protected", "public",     "static",    "yield"};
    for (const char* w : reserved) {
        EXPECT_EQ(lexAll(w).tokens,
                  Tokens{"ERROR Illegal use of reserved word, " + std::string(w)});
    }
    expectTokens({
        {"Class", {"IDENT Class"}},
        {"classes", {"IDENT classes"}},
        {"If", {"IDENT If"}},
        {"$a_1 _ $", {"IDENT $a_1", "IDENT _", "IDENT $"}},
        {"true false", {"BOOL true", "BOOL false"}},
        {"nan", {"IDENT nan"}},
        {"x.y", {"IDENT x", "PUNCT .", "IDENT y"}},
        {"a1b", {"IDENT a1b"}},
    });

    // NaN is checked apart from the tables because its printed form differs between C libraries
    // and it compares unequal even to itself. The sign bit needs its own check, as isnan accepts
    // either sign.
    Lex lex("NaN", 1, 0, false);
    Token t;
    lex.nextToken(&t);
    ASSERT_EQ(t.kind, Token::DOUBLE);
    ASSERT_EQ(t.value.getType(), Any::kDouble);
    EXPECT_TRUE(std::isnan(t.value.getDouble()));
    EXPECT_TRUE(std::signbit(t.value.getDouble()));
}

TEST(LexTest, PunctuationAndIllegalCharacters) {
    // The quotes, "$" and "_" are left out because they begin strings or identifiers. The slash
    // comes out as punctuation, being alone in its text and read with patterns off.
    const char punct[] = "!#%&()*+,-./:;<=>?@[\\]^`{|}~";
    for (const char* p = punct; *p != 0; p++) {
        char text[2] = {*p, 0};
        EXPECT_EQ(lexAll(text).tokens, Tokens{std::string("PUNCT ") + *p}) << text;
    }
    expectTokens({
        {"\x01", {"ERROR Illegal character 0x1 encountered"}},
        {"\x7f", {"ERROR Illegal character 0x7f encountered"}},
        {"a\xe9", {"IDENT a", "ERROR Illegal character 0xe9 encountered"}},
        {"\xff\xfe",
         {"ERROR Illegal character 0xff encountered", "ERROR Illegal character 0xfe encountered"}},
        {"a\0b", {"IDENT a"}},
    });
}

TEST(LexTest, StringLiteralsAndTheirEscapes) {
    expectTokens({
        {"'\\101'", {"STRING A"}},
        {"'\\1x'", {"STRING \\x01x"}},
        {"'\\0101'", {"STRING \\x081"}},
        {"'\\400'", {"STRING "}},
        {"'a\\0b'", {"STRING a"}},
        {"'\\8'", {"ERROR Illegal character escape sequence"}},
        {"'\\9' x", {"ERROR Illegal character escape sequence", "IDENT x"}},
        {"'\\q abc\nx", {"ERROR Illegal character escape sequence", "IDENT x"}},
        {"'\\u0041'", {"STRING A"}},
        {"'\\u00e9'", {"STRING \\xe9"}},
        {"'\\u20AC'", {"STRING \\xac"}},
        {"'\\x41\\x4a'", {"STRING AJ"}},
        {"'\\x4'", {"STRING "}},
        {"'\\x4", {"STRING "}},
        {"'\\x4\\n'", {"STRING \\x0a"}},
        {"'\\u12'x", {"STRING ", "IDENT x"}},
        {"'\\xZ1'", {"ERROR Expected \\x<HEXDIGIT><HEXDIGIT>", "IDENT Z1", "STRING "}},
        {"'\\u12G4'",
         {"ERROR Expected \\u<HEXDIGIT><HEXDIGIT><HEXDIGIT><HEXDIGIT>", "IDENT G4", "STRING "}},
        {"'\\x4\nx'", {"ERROR Newline not allowed in string", "IDENT x", "STRING "}},
        {"'\\b\\f\\n\\r\\t\\v'", {"STRING \\x08\\x0c\\x0a\\x0d\\x09\\x0b"}},
        {"'\\'\\\"\\\\'", {"STRING '\"\\"}},
        {"\"it's\" 'say \"hi\"'", {"STRING it's", "STRING say \"hi\""}},
        {"'\\?'", {"STRING ?"}},
        {"'<\\?JS x ?>'", {"STRING <?JS x ?>"}},
        {"'\\/'", {"ERROR Illegal character escape sequence"}},
        {"'a\\\nb'", {"STRING ab"}},
        {"'\xe9\xff'", {"STRING \\xe9\\xff"}},
        {"'abc", {"STRING abc"}},
        {"'abc\\", {"STRING abc"}},
        {"'a\\tbc", {"STRING a\\x09bc"}},
        {"''", {"STRING "}},
        {"'ab\ncd'", {"ERROR Newline not allowed in string", "IDENT cd", "STRING "}},
    });
    // An escaped newline counts a line; the error leaves the newline to count.
    Read r = lexAll("'a\\\nb' x 'ab\ncd");
    EXPECT_EQ(r.where, (std::vector<std::string>{"1:0", "2:4+", "2:6+", "3:1+", "3:3"}));
}

// A long literal with escapes grows the token buffer as often as needed.
TEST(LexTest, LongEscapedStringKeepsEveryByte) {
    std::string text = "'";
    for (int i = 0; i < 100000; i++) text += "ab\\n";
    text += "'";
    Lex lex(text.c_str(), 1, 0, false);
    Token t;
    lex.nextToken(&t);
    ASSERT_EQ(t.kind, Token::STRING);
    // The value is copied before the token is read into again. Its size runs to the first zero
    // byte, so a terminator put in too early would show as a shorter string.
    std::string value = t.value.getString();
    ASSERT_EQ(value.size(), 300000u);
    EXPECT_EQ(value.substr(299997), "ab\n");
    lex.nextToken(&t);
    EXPECT_EQ(t.kind, Token::END);
}

TEST(LexTest, CommentsAndTheirErrors) {
    expectTokens({
        {"x // done", {"IDENT x", "ERROR End of file encountered in \"//\" comment"}},
        {"x // done\n", {"IDENT x"}},
        {"/* a /* b */ c", {"IDENT c"}},
        {"a/**/b", {"IDENT a", "IDENT b"}},
        {"/*/ x */y", {"IDENT y"}},
        {"x /* open\n\n",
         {"IDENT x",
          "ERROR End of file encountered in \"/*\" comment (Beginning at Line: 1, Position: 2)"}},
        {"/*",
         {"ERROR End of file encountered in \"/*\" comment (Beginning at Line: 1, "
          "Position: 0)"}},
    });
    Options o;
    o.line = 7;
    o.column = 3;
    EXPECT_EQ(lexAll("\n  x /*", o).tokens,
              (Tokens{"IDENT x",
                      "ERROR End of file encountered in \"/*\" comment (Beginning at "
                      "Line: 8, Position: 5)"}));
    // Two slashes or slash-star open a comment whether or not a pattern may start.
    o = {};
    o.regex = Regex::kOn;
    expectTokens({{"//a/\nx", {"IDENT x"}}, {"/*a/*/x", {"IDENT x"}}}, o);
}

// Skipping must be a loop: one nested call per comment would use up the stack over 600000 of them.
TEST(LexTest, ManyCommentsInARowDoNotDeepenTheStack) {
    std::string text;
    for (int i = 0; i < 300000; i++) text += "/**/";
    for (int i = 0; i < 300000; i++) text += "//\n";
    text += "x";
    Read r = lexAll(text.c_str());
    EXPECT_EQ(r.tokens, Tokens{"IDENT x"});
    EXPECT_EQ(r.where[0], "300001:1");
}

TEST(LexTest, LinesColumnsAndSpaceBefore) {
    struct Where {
        const char* text;
        int line;
        int column;
        std::vector<std::string> where;
    };
    const Where cases[] = {
        {"a  b\n\tc", 1, 0, {"1:0", "1:3+", "2:2+", "2:3"}},
        {"a  b\n\tc", 10, 5, {"10:5", "10:8+", "11:2+", "11:3"}},
        {"a\r\nb", 1, 1, {"1:1", "2:1+", "2:2"}},
        {"/* c */x", 1, 0, {"1:7", "1:8"}},
        {"/* c */ x", 1, 0, {"1:8+", "1:9"}},
        {" /* c */x", 1, 0, {"1:8", "1:9"}},
        {"// c\nx", 1, 0, {"2:1", "2:2"}},
        {"/* a\n\nb */ y", 4, 0, {"6:6+", "6:7"}},
        {"x\v\fy", 1, 0, {"1:0", "1:3+", "1:4"}},
        {"  ", 1, 0, {"1:2+"}},
        {"", 3, 9, {"3:9"}},
    };
    for (const Where& c : cases) {
        Options o;
        o.line = c.line;
        o.column = c.column;
        EXPECT_EQ(lexAll(c.text, o).where, c.where) << c.text;
    }
}

// A slash whose line ends before a closing slash falls back to punctuation, as in "/ 2" with a
// newline, but the end of the text instead gives an error. A repeated flag counts once. An unknown
// letter such as x ends the literal and starts an identifier, while y is refused by name.
TEST(LexTest, RegularExpressionLiteralsOnlyWhereAllowed) {
    Options on;
    on.regex = Regex::kOn;
    expectTokens(
        {
            {"/ab+c/gi", {"REGEX /ab+c/5"}},
            {"/a/mgi", {"REGEX /a/7"}},
            {"/a/ii", {"REGEX /a/1"}},
            {"/a/x", {"REGEX /a/0", "IDENT x"}},
            {"/a\\/b/", {"REGEX /a\\/b/0"}},
            {"/\xc3\xa9+/", {"REGEX /\\xc3\\xa9+/0"}},
            {"/ 2\n", {"PUNCT /", "INTEGER 2"}},
            {"/abc", {"ERROR Unexpected end of file while recognizing regular expression"}},
            {"/a/y", {"ERROR 'sticky' regular expressions are not supported"}},
            {"/a/gy x", {"ERROR 'sticky' regular expressions are not supported", "IDENT x"}},
        },
        on);
    // The pattern library's own text follows the lexer's.
    Read r = lexAll("/(/", on);
    ASSERT_EQ(r.tokens.size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the message comes from the pattern
    // library, so only its presence is checked and not its wording.
    EXPECT_EQ(r.tokens[0].rfind("ERROR Bad or Illegal regular expression: ", 0), 0u) << r.tokens[0];
    EXPECT_GT(r.tokens[0].size(), strlen("ERROR Bad or Illegal regular expression: "));

    // The slash that found no literal is followed at the next character.
    EXPECT_EQ(lexAll("/ 2\n", on).where, (std::vector<std::string>{"1:0", "1:2+", "2:1+"}));

    expectTokens(
        {{"/ab+c/gi", {"PUNCT /", "IDENT ab", "PUNCT +", "IDENT c", "PUNCT /", "IDENT gi"}}});
}

// Text outside the tags makes no token of its own. It waits for the next token, or for END when
// none follows, and is empty when two tags touch. "<?" marks it as an expression and "<?JS" does
// not; END keeps the mark of the last tag opened. A "?>" inside a string or comment does not close
// the tag.
TEST(LexTest, TemplateTextTravelsOnTheTokenAfterIt) {
    struct TemplateCase {
        const char* text;
        Tokens tokens;
        std::vector<std::string> texts;  // one per token, END included
    };
    const TemplateCase cases[] = {
        {"Hello <? x ?>!", {"IDENT x"}, {"Hello |E", "!|E"}},
        {"<?JS var a; ?>", {"var", "IDENT a", "PUNCT ;"}, {"|S", "-", "-", "|S"}},
        {"just text\nline two", {}, {"just text\nline two|S"}},
        {"", {}, {"|S"}},
        {"a<?x?>b<?JS y ?>c", {"IDENT x", "IDENT y"}, {"a|E", "b|S", "c|S"}},
        {"abc<?", {}, {"abc|E"}},
        {"<? x", {"IDENT x"}, {"|E", "-"}},
        {"<? '?>' ?>", {"STRING ?>"}, {"|E", "|E"}},
        {"<? a?b:c ?>",
         {"IDENT a", "PUNCT ?", "IDENT b", "PUNCT :", "IDENT c"},
         {"|E", "-", "-", "-", "-", "|E"}},
        {"<?JS/* ?> */?>t", {}, {"t|S"}},
        {"< ? <?x?>", {"IDENT x"}, {"< ? |E", "|E"}},
    };
    for (const TemplateCase& c : cases) {
        Options o;
        o.templateMode = true;
        Read r = lexAll(c.text, o);
        EXPECT_EQ(r.tokens, c.tokens) << c.text;
        EXPECT_EQ(r.texts, c.texts) << c.text;
    }
    // Outside template mode "<?" and "?>" are punctuation.
    expectTokens({{"<? x ?>", {"PUNCT <", "PUNCT ?", "IDENT x", "PUNCT ?", "PUNCT >"}}});

    Options o;
    o.templateMode = true;
    EXPECT_EQ(lexAll("a\nb<? x\n?>c", o).where, (std::vector<std::string>{"2:5+", "3:4"}));
}

// Every END of a template carries a text, and a token read again holds no
// text of its earlier read.
TEST(LexTest, TemplateTextIsNeverStaleOnAReusedToken) {
    Lex lex("a<?x y?>", 1, 0, true);
    Token t;
    lex.nextToken(&t);
    ASSERT_EQ(t.kind, Token::IDENT);
    ASSERT_NE(t.templateText, nullptr);
    EXPECT_STREQ(t.templateText, "a");
    lex.nextToken(&t);
    EXPECT_EQ(t.kind, Token::IDENT);
    EXPECT_EQ(t.templateText, nullptr);
    // Reading on at the end must give an empty text each time, not null and not the text of an
    // earlier token.
    for (int i = 0; i < 3; i++) {
        lex.nextToken(&t);
        EXPECT_EQ(t.kind, Token::END);
        ASSERT_NE(t.templateText, nullptr);
        EXPECT_STREQ(t.templateText, "");
    }
    // Taking the text passes ownership to the caller: the token's pointer becomes null and the
    // caller releases the text with free.
    char* text = t.takeTemplateText();
    EXPECT_STREQ(text, "");
    EXPECT_EQ(t.templateText, nullptr);
    free(text);
}

TEST(LexTest, EndRepeatsAtTheEndOfTheText) {
    Lex lex("x", 1, 0, false);
    Token t;
    lex.nextToken(&t);
    for (int i = 0; i < 3; i++) {
        lex.nextToken(&t);
        EXPECT_EQ(t.kind, Token::END);
        EXPECT_EQ(t.column, 1);
    }
}

TEST(LexTest, JsonModeRules) {
    Options json;
    json.json = true;
    // Patterns are allowed here, yet "/a/" still comes out as punctuation: JSON mode overrides the
    // flag on the token.
    json.regex = Regex::kOn;
    expectTokens(
        {
            {"\"\\u00e9\"", {"STRING \\xc3\\xa9"}},
            {"\"\\u0041\\u20AC\"", {"STRING A\\xe2\\x82\\xac"}},
            {"\"\\ud83d\\ude00\"", {"STRING \\xf0\\x9f\\x98\\x80"}},
            {"\"\\uDBFF\\uDFFF\"", {"STRING \\xf4\\x8f\\xbf\\xbf"}},
            {"\"\\u07FF\\u0800\"", {"STRING \\xdf\\xbf\\xe0\\xa0\\x80"}},
            {"\"a\\u0000b\"", {"STRING a"}},
            {"\"\\ud83d\"", {"ERROR Unpaired surrogate in \\u escape"}},
            {"\"\\ude00\"", {"ERROR Unpaired surrogate in \\u escape"}},
            {"\"\\ud83dx\"", {"ERROR Unpaired surrogate in \\u escape"}},
            {"\"\\ud83d\\u0041\"", {"ERROR Unpaired surrogate in \\u escape"}},
            {"\"\\ud83d\\ud83d\"", {"ERROR Unpaired surrogate in \\u escape"}},
            {"\"\\ud83d\\ude0", {"ERROR Unpaired surrogate in \\u escape"}},
            {"\"\\ud83d\" x", {"ERROR Unpaired surrogate in \\u escape", "IDENT x"}},
            {"\"\\/\"", {"STRING /"}},
            {"1e+5", {"DOUBLE 100000"}},
            {"1E+5", {"DOUBLE 100000"}},
            {"1.5e-3", {"DOUBLE 0.0015"}},
            {"1e+", {"DOUBLE 1"}},
            {"/a/", {"PUNCT /", "IDENT a", "PUNCT /"}},
        },
        json);
    // The script rules of the same texts.
    expectTokens({
        {"\"\\u00e9\"", {"STRING \\xe9"}},
        {"\"\\ud83d\"", {"STRING ="}},
        {"\"\\/\"", {"ERROR Illegal character escape sequence"}},
    });
}

// Suffixes are accepted in the order U, F, L, and the scan stops at the first one out of order:
// 10UFL reports all three, but 5LF only L and 5FU only F. Scanning twice, and then reading the
// token, shows that the position stays where it was.
TEST(LexTest, LookaheadScansSuffixesWithoutMoving) {
    struct Look {
        const char* text;
        int (Lex::*scan)() const;
        int flags;
    };
    const int U = Lex::kSuffixU, L = Lex::kSuffixL, D = Lex::kFloating, F = Lex::kSuffixF;
    const Look cases[] = {
        {"0x1FL", &Lex::lookaheadHex, L},         {"0x10U", &Lex::lookaheadHex, U},
        {"0x10UL", &Lex::lookaheadHex, U | L},    {"0x10", &Lex::lookaheadHex, 0},
        {"017L", &Lex::lookaheadOctal, L},        {"0178", &Lex::lookaheadOctal, 0},
        {"1.5F", &Lex::lookaheadDecimal, D | F},  {"1e5", &Lex::lookaheadDecimal, D},
        {"10UL", &Lex::lookaheadDecimal, U | L},  {"10UFL", &Lex::lookaheadDecimal, U | F | L},
        {"5LF", &Lex::lookaheadDecimal, L},       {"5FU", &Lex::lookaheadDecimal, F},
        {"1e-5L", &Lex::lookaheadDecimal, D | L}, {"7", &Lex::lookaheadDecimal, 0},
    };
    for (const Look& c : cases) {
        Lex lex(c.text, 1, 0, false);
        EXPECT_EQ((lex.*c.scan)(), c.flags) << c.text;
        EXPECT_EQ((lex.*c.scan)(), c.flags) << c.text;
    }
    Lex lex("10L", 1, 0, false);
    EXPECT_EQ(lex.lookaheadDecimal(), L);
    Token t;
    lex.nextToken(&t);
    EXPECT_EQ(describe(t), "LONG 10");
}

TEST(LexTest, HexValueOfACharacter) {
    // The rejected characters are the direct neighbours of the three digit ranges. 0xC1 and 0x146
    // would pass for "A" and "F" if their high bits were dropped, so the whole int must be
    // compared.
    const std::pair<int, int> cases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15}, {'g', -1},  {'G', -1},
        {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {-1, -1},  {256, -1}, {0xC1, -1}, {0x146, -1}};
    for (auto [c, v] : cases) EXPECT_EQ(Lex::toHexValue(c), v) << c;
}

// A false result still stores the number read up to the bad character: "018" stops at the 8 and
// leaves 1. Signs are accepted, a text with no digits gives 0, and too large values wrap, so 2^63
// becomes the smallest int64.
TEST(LexTest, WholeTextToInt64) {
    struct Conv {
        const char* text;
        bool ok;
        long long value;
    };
    const Conv cases[] = {
        {"-12", true, -12},
        {"+12", true, 12},
        {"0x1F", true, 31},
        {"-0X10", true, -16},
        {"0x", true, 0},
        {"010", true, 8},
        {"08", true, 8},
        {"0", true, 0},
        {"", true, 0},
        {"-", true, 0},
        {"+", true, 0},
        {"9223372036854775808", true, std::numeric_limits<long long>::min()},
        {"-9223372036854775808", true, std::numeric_limits<long long>::min()},
        {"18446744073709551617", true, 1},
        {"12 ", false, 12},
        {" 12", false, 0},
        {"1a", false, 1},
        {"018", false, 1},
        {"0x1g", false, 1},
        {"1.5", false, 1},
        {"--1", false, 0},
    };
    for (const Conv& c : cases) {
        long long v = 99;
        EXPECT_EQ(Lex::convertToInt64(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

// Unlike the integer conversion, this one takes no sign and leaves the target alone when it fails.
// An empty text counts as 0, but "." and "e5" fail for want of a digit. An exponent without digits
// is dropped, so "1e-" is 1. Overflow gives infinity and underflow 0, both with success.
TEST(LexTest, WholeTextToDouble) {
    struct Conv {
        const char* text;
        bool ok;
        double value;  // the value left untouched (7.5) when false
    };
    const Conv cases[] = {
        {"2.5e2", true, 250.0},    {"1e", true, 1.0},     {"1e-", true, 1.0},  {"1E-2", true, 0.01},
        {".5", true, 0.5},         {"5.", true, 5.0},     {"", true, 0.0},     {"0.1", true, 0.1},
        {"1e400", true, HUGE_VAL}, {"1e-400", true, 0.0}, {"-1", false, 7.5},  {"+1", false, 7.5},
        {"1e+5", false, 7.5},      {".", false, 7.5},     {"e5", false, 7.5},  {"1.5 ", false, 7.5},
        {"0x10", false, 7.5},      {"1.2.3", false, 7.5}, {"NaN", false, 7.5}, {"inf", false, 7.5},
        {"1e5x", false, 7.5},
    };
    for (const Conv& c : cases) {
        double v = 7.5;
        EXPECT_EQ(Lex::convertToDouble(c.text, v), c.ok) << c.text;
        EXPECT_EQ(v, c.value) << c.text;
    }
}

TEST(LexTest, MoveToTakesEverythingButTheRegexFlag) {
    Lex lex("t<? 'abc' ?>", 4, 2, true);
    Token from;
    lex.nextToken(&from);
    ASSERT_EQ(from.kind, Token::STRING);
    from.regexAllowed = true;

    Token to;
    // The old text comes from strdup because a token owns malloc memory, which is released with
    // free.
    to.templateText = strdup("old");  // released by the move
    to.value = Any("old value");
    // The receiver is the target: to takes over the contents of from and leaves it with a null
    // value and no text. The regex flag is not carried over, so it stays false in to although from
    // has it set.
    to.moveTo(&from);
    EXPECT_EQ(to.kind, Token::STRING);
    EXPECT_EQ(to.line, 4);
    // The start column 2 holds "t", then "<?" takes 3 and 4 and the space 5, which puts the quote
    // at 6.
    EXPECT_EQ(to.column, 6);
    EXPECT_TRUE(to.spaceBefore);
    EXPECT_STREQ(to.value.getString(), "abc");
    ASSERT_NE(to.templateText, nullptr);
    EXPECT_STREQ(to.templateText, "t");
    EXPECT_TRUE(to.expression);
    EXPECT_FALSE(to.regexAllowed);

    EXPECT_EQ(from.value.getType(), Any::kNull);
    EXPECT_EQ(from.templateText, nullptr);
    // Moving a token onto itself must change nothing; releasing the old contents first would lose
    // the value.
    to.moveTo(&to);
    EXPECT_STREQ(to.value.getString(), "abc");
}

TEST(LexTest, TheTextIsCopied) {
    char text[] = "abc def";
    Lex lex(text, 1, 0, false);
    // The caller's buffer is wiped before the first read, so both identifiers can come only from
    // the lexer's own copy.
    memset(text, 0, sizeof(text));
    Token t;
    lex.nextToken(&t);
    EXPECT_EQ(describe(t), "IDENT abc");
    lex.nextToken(&t);
    EXPECT_EQ(describe(t), "IDENT def");

    // A null text is read as an empty one and gives END at once.
    Lex none(nullptr, 1, 0, false);
    none.nextToken(&t);
    EXPECT_EQ(t.kind, Token::END);
}
