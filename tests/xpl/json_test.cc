// JSON texts into values: arrays and attribute maps, the malformed texts, the
// JSON rules of the lexer, and the bounds on untrusted texts.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "xpl/error.h"
#include "xpl/jsonscan.h"
#include "xpl/parser.h"

namespace {

std::string render(const Any* value);

// Numbers carry their kind: "1" is int64, "1i" int32, "1.5d" double.
std::string render(const Any* value) {
    if (value == nullptr) return "_";
    switch (value->getType()) {
        case Any::kNull:
            return "null";
        case Any::kBool:
            return value->getBool() ? "true" : "false";
        case Any::kInt32:
            return std::to_string(value->getInt32()) + "i";
        case Any::kInt64:
            return std::to_string(value->getInt64());
        case Any::kDouble: {
            char text[64];
            snprintf(text, sizeof text, "%gd", value->getDouble());
            return text;
        }
        case Any::kString:
            return std::string("\"") + (value->getString() != nullptr ? value->getString() : "") +
                   "\"";
        case Any::kReference: {
            Translatable* object = value->getRef() != nullptr ? value->getRef()->get() : nullptr;
            if (auto* array = dynamic_cast<AnyArray*>(object)) {
                std::string s = "[";
                for (int i = 0; i < array->size(); i++) {
                    if (i > 0) s += ", ";
                    s += render(array->get(i));
                }
                return s + "]";
            }
            if (auto* map = dynamic_cast<Attributes*>(object)) {
                // Newest first, as the set keeps them.
                std::string s = "{";
                for (auto* a = map->first(); a != nullptr; a = a->_next) {
                    if (a != map->first()) s += ", ";
                    s += std::string(a->_name) + ": " + render(a->getValue());
                }
                return s + "}";
            }
            return "<object>";
        }
        default:
            return "<tag " + std::to_string(value->getType()) + ">";
    }
}

struct Parsed {
    std::string value;    // the rendered value, or "" after an error
    std::string message;  // the error's message, or ""
    std::string where;    // "line:column" of the error
    int code = 0;
};

Parsed parseJson(const std::string& text) {
    Parser parser("json", text.c_str(), nullptr, 1, 1, false);
    std::unique_ptr<Any> value(parser.parseJSON());
    Parsed out;
    if (value != nullptr) out.value = render(value.get());
    if (parser._error != nullptr) {
        out.message = parser._error->getMessage();
        out.code = parser._error->getCode();
        const Location* at = parser._error->getTraceback()[0];
        out.where = std::to_string(at->getLine()) + ":" + std::to_string(at->getColumn());
        EXPECT_EQ(parser._error->getType(), Error::SyntaxError);
        EXPECT_STREQ(at->getSourceName(), "json");
    }
    EXPECT_EQ(value == nullptr, parser._error != nullptr) << text;
    return out;
}

std::string repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

}  // namespace

TEST(JsonTest, TextsBecomeArraysAndAttributeMaps) {
    struct Case {
        const char* text;
        const char* value;
    } cases[] = {
        // Every decimal integer is a 64-bit integer, the first one included.
        {"[1, 2, 3]", "[1, 2, 3]"},
        {"{\"a\": -1.5, \"b\": [true, null], \"a\": 2}", "{b: [true, null], a: 2}"},
        {"[1,,2]", "[1, _, 2]"},
        {"[1,]", "[1, _]"},
        {"[,]", "[_, _]"},
        {"[]", "[]"},
        {"{}", "{}"},
        {"[1] trailing", "[1]"},
        {"{\"a\": {\"b\": {}}, \"c\": [[], [[]]]}", "{c: [[], [[]]], a: {b: {}}}"},
        {"{\"a\": }", "{a: _}"},
        {"[\"s\", false, 2.5, -7, 1e3]", "[\"s\", false, 2.5d, -7, 1000d]"},
        {"  \n [\n1\n]", "[1]"},
        // A minus before a value that is no number is dropped; alone it is
        // no value.
        {"[-\"x\", -true, -null, -[1], -]", "[\"x\", true, null, [1], _]"},
        {"[-9223372036854775808]", "[-9223372036854775808]"},
        // Names of one length with the same first and last bytes are still
        // told apart; the empty name repeats like any other.
        {"{\"axb\": 1, \"ayb\": 2, \"axb\": 3, \"\": 4, \"ab\": 5, \"\": 6}",
         "{ab: 5, : 6, ayb: 2, axb: 3}"},
        {"{\"a\\u0000x\": 1, \"a\": 2}", "{a: 2}"},
    };
    for (const Case& c : cases) {
        Parsed p = parseJson(c.text);
        EXPECT_EQ(p.value, c.value) << c.text;
        EXPECT_EQ(p.message, "") << c.text;
    }
}

TEST(JsonTest, ResultIsAReferenceToTheContainer) {
    Parser parser("json", "{\"k\": \"v\"}", nullptr, 1, 1, false);
    std::unique_ptr<Any> value(parser.parseJSON());
    ASSERT_NE(value, nullptr);
    ASSERT_EQ(value->getType(), Any::kReference);
    Translatable* object = value->getRef()->get();
    ASSERT_EQ(object->getObjectID(), Attributes::kObjectId);
    EXPECT_EQ(object->useCount(), 1);
    const Any* v = static_cast<Attributes*>(object)->getAttribute("k");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->getType(), Any::kString);
    EXPECT_EQ(v->getMtsType(), Any::kMtsString);
    EXPECT_EQ(static_cast<Attributes*>(object)->getDisplayHint("k"), 0);
}

TEST(JsonTest, MalformedTextsAreSyntaxErrorsAtTheirPlace) {
    struct Case {
        const char* text;
        const char* message;
        const char* where;
    } cases[] = {
        {"{\"a\": 1,}", "Member name as quoted string expected in object", "1:9"},
        {"{\"a\" 1}", "Expected ':' between member name and value", "1:6"},
        {"\"text\"", "Expected '{' to start object or '[' to start array", "1:1"},
        {"", "Expected '{' to start object or '[' to start array", "1:1"},
        {"42", "Expected '{' to start object or '[' to start array", "1:1"},
        {"{a: 1}", "Member name as quoted string expected in object", "1:2"},
        {"{\"a\": 1 \"b\": 2}", "Expected '}' to end object. Were there too many commas?", "1:9"},
        {"[1 2]", "Expected ']' to end array. Were there too many or too few commas?", "1:4"},
        {"[--1]", "Expected ']' to end array. Were there too many or too few commas?", "1:3"},
        {"[1", "Expected ']' to end array. Were there too many or too few commas?", "1:3"},
        {"{\"a\": [1, {\"b\" 2}]}", "Expected ':' between member name and value", "1:16"},
        {"\n  [undefined]", "Expected ']' to end array. Were there too many or too few commas?",
         "2:4"},
        // No regular expressions in JSON.
        {"[/a/]", "Expected ']' to end array. Were there too many or too few commas?", "1:2"},
        // A lone surrogate is an ERROR token, which is no value.
        {"[\"\\ud800\"]", "Expected ']' to end array. Were there too many or too few commas?",
         "1:2"},
    };
    for (const Case& c : cases) {
        Parsed p = parseJson(c.text);
        EXPECT_EQ(p.value, "") << c.text;
        EXPECT_EQ(p.message, c.message) << c.text;
        EXPECT_EQ(p.where, c.where) << c.text;
        EXPECT_EQ(p.code, 105) << c.text;
    }
}

TEST(JsonTest, JsonEscapesAndNumbersFollowJson) {
    struct Case {
        const char* text;
        const char* value;
    } cases[] = {
        {"[\"\\u00e9\"]", "[\"\xc3\xa9\"]"},
        {"[\"\\u20ac\"]", "[\"\xe2\x82\xac\"]"},
        {"[\"\\ud83d\\ude00\"]", "[\"\xf0\x9f\x98\x80\"]"},
        {"[\"a\\/b\"]", "[\"a/b\"]"},
        {"[\"\\u0041\\t\"]", "[\"A\t\"]"},
        {"[1e+2, 2E-1]", "[100d, 0.2d]"},
        {"{\"\\u00e9\": 1}", "{\xc3\xa9: 1}"},
    };
    for (const Case& c : cases) EXPECT_EQ(parseJson(c.text).value, c.value) << c.text;
}

TEST(JsonTest, ScriptRulesStayOutsideJson) {
    // The same parser class reads a script's literals under the script rules:
    // a \u escape is one byte there.
    Parser parser("script", "x = \"\\u00e9\";", nullptr, 1, 1, false);
    EXPECT_TRUE(parser.parseScript());
    Parser json("json", "[\"\\u00e9\", 7]", nullptr, 1, 1, false);
    std::unique_ptr<Any> value(json.parseJSON());
    EXPECT_EQ(render(value.get()), "[\"\xc3\xa9\", 7]");
}

TEST(JsonTest, NestingIsBounded) {
    const int n = Parser::kMaxNesting;
    EXPECT_EQ(parseJson(repeat("[", n) + repeat("]", n)).message, "");
    Parsed deep = parseJson(repeat("[", n + 1) + repeat("]", n + 1));
    EXPECT_EQ(deep.message, "Nesting too deep");
    EXPECT_EQ(deep.where, "1:" + std::to_string(n + 1));
    EXPECT_EQ(parseJson(repeat("{\"a\":", n) + "1" + repeat("}", n)).message, "");
    EXPECT_EQ(parseJson(repeat("{\"a\":", n + 1) + "1" + repeat("}", n + 1)).message,
              "Nesting too deep");
    // Far beyond the limit: refused at once, whatever follows.
    EXPECT_EQ(parseJson(repeat("[", 2000000)).message, "Nesting too deep");
    EXPECT_EQ(parseJson(repeat("[{\"a\":", 1000000)).message, "Nesting too deep");
}

TEST(JsonTest, RepeatedNamesInALargeObjectReplaceTheirEarlierValue) {
    // Beyond the first members the names are looked up in a map: the result
    // must be the one the plain search gives.
    std::string text = "{";
    for (int i = 0; i < 1000; i++)
        text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ",";
    text += "\"k5\": -1, \"k999\": [], \"k20\": null, \"k3\": }";
    Parser parser("json", text.c_str(), nullptr, 1, 1, false);
    std::unique_ptr<Any> value(parser.parseJSON());
    ASSERT_NE(value, nullptr);
    auto* map = static_cast<Attributes*>(value->getRef()->get());
    EXPECT_EQ(map->size(), 1000);
    EXPECT_EQ(render(map->getAttribute("k5")), "-1");
    EXPECT_EQ(render(map->getAttribute("k999")), "[]");
    EXPECT_EQ(render(map->getAttribute("k20")), "null");
    EXPECT_EQ(map->getAttribute("k3"), nullptr);
    EXPECT_EQ(render(map->getAttribute("k998")), "998");
    // The first member is the oldest, so it stands last.
    Attributes::AttrList* last = map->first();
    while (last->_next != nullptr) last = last->_next;
    EXPECT_STREQ(last->_name, "k0");
}

TEST(JsonTest, AParserReadsJsonAfterAnotherParse) {
    // The JSON parse reads the whole text again from its start.
    Parser parser("json", "[1, 2]", nullptr, 1, 1, false);
    EXPECT_TRUE(parser.parse());
    std::unique_ptr<Any> value(parser.parseJSON());
    EXPECT_EQ(render(value.get()), "[1, 2]");
}

namespace {

// The value with every number exact (doubles in hexadecimal) and every string
// byte for byte, for comparing two readers.
std::string exact(const Any* value) {
    if (value == nullptr) return "_";
    char text[64];
    switch (value->getType()) {
        case Any::kDouble:
            snprintf(text, sizeof text, "%ad", value->getDouble());
            return text;
        case Any::kString: {
            std::string s = "\"";
            for (const char* p = value->getString(); p != nullptr && *p != '\0'; p++) {
                snprintf(text, sizeof text, "%02x", static_cast<unsigned char>(*p));
                s += text;
            }
            return s + "\"/" + std::to_string(value->getMtsType());
        }
        case Any::kReference: {
            Translatable* object = value->getRef() != nullptr ? value->getRef()->get() : nullptr;
            if (auto* array = dynamic_cast<AnyArray*>(object)) {
                std::string s = "[";
                for (int i = 0; i < array->size(); i++) s += exact(array->get(i)) + ",";
                return s + "]";
            }
            if (auto* map = dynamic_cast<Attributes*>(object)) {
                std::string s = "{";
                for (auto* a = map->first(); a != nullptr; a = a->_next)
                    s += std::string(a->_name) + "/" + std::to_string(a->_hint) + ":" +
                         exact(a->getValue()) + ",";
                return s + "}";
            }
            return "<object>";
        }
        default:
            return render(value) + "/" + std::to_string(value->getMtsType());
    }
}

// What a parse gave: the exact value, or the error with its place.
std::string outcome(const std::string& text, bool tokens) {
    Parser parser("json", text.c_str(), nullptr, 1, 1, false);
    // A parse whose states are traced takes the token reader.
    if (tokens) parser._traceLevel = 2;
    std::unique_ptr<Any> value(parser.parseJSON());
    if (value != nullptr) return exact(value.get());
    if (parser._error == nullptr) return "no value, no error";
    const Location* at = parser._error->getTraceback()[0];
    return "error " + std::to_string(parser._error->getCode()) + " " +
           parser._error->getMessage() + " at " + std::to_string(at->getLine()) + ":" +
           std::to_string(at->getColumn());
}

// Texts of the plain forms and of every leniency of the token reader, then
// each with a few bytes changed.
class TextMaker {
  public:
    explicit TextMaker(unsigned seed) : _state(seed) {}

    std::string document() {
        std::string out;
        value(out, 0, true);
        return out;
    }

    std::string mutated(std::string text) {
        static const char kBytes[] = "[]{},:\"\\-+.eE0123456789uxtfnl /*\n'\x80\xc3";
        int changes = 1 + pick(3);
        for (int i = 0; i < changes && !text.empty(); i++) {
            size_t at = pick(static_cast<int>(text.size()));
            char byte = kBytes[pick(sizeof kBytes - 1)];
            switch (pick(3)) {
                case 0:
                    text.erase(at, 1);
                    break;
                case 1:
                    text.insert(at, 1, byte);
                    break;
                default:
                    text[at] = byte;
                    break;
            }
        }
        return text;
    }

    int pick(int n) {
        _state = _state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<int>((_state >> 33) % static_cast<unsigned>(n));
    }

  private:
    void space(std::string& out) {
        static const char* kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n", "\v\f"};
        out += kSpaces[pick(8)];
        // Comments only the token reader skips.
        if (pick(60) == 0) out += pick(2) ? "/* c */" : "// c\n";
    }

    void string(std::string& out) {
        static const char* kPieces[] = {
            "a",       "host-1",  " ",       "\\\"",    "\\\\",   "\\/",     "\\b",
            "\\f",     "\\n",     "\\r",     "\\t",     "\\v",    "\\'",     "\\?",
            "\\u0041", "\\u00e9", "\\u20AC", "\\ud83d\\ude00",    "\xc3\xa9", "\x7f",
            "\x01",    "'",       "\\u0000", "\\ud800", "\\udc00", "\\ud800x", "\\x41",
            "\\101",   "\\8",     "\\u12",   "\\\n",    "{[",     "\\q",     "\\uD83D\\uDE00",
            // Runs longer than a word, and a NUL escaped in one.
            "abcdefghijklmnopqrstuvwxyz", "0123456789abcdef\\u0000tail",
            "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac"};
        char quote = pick(30) == 0 ? '\'' : '"';
        out += quote;
        int n = pick(6);
        for (int i = 0; i < n; i++) {
            const char* piece = kPieces[pick(12) == 0 ? pick(sizeof kPieces / sizeof *kPieces)
                                                      : pick(3)];
            out += piece;
        }
        out += quote;
    }

    void number(std::string& out) {
        static const char* kNumbers[] = {
            "0", "7", "-7", "42", "-0", "1.5", "-1.5", "0.1", ".5", "1.", "2.5e3", "2.5E+3",
            "1e-5", "1e", "1e+", "6.02214076e23", "4.9e-324", "1e400", "-1e400", "1e-400",
            "9223372036854775807", "9223372036854775808", "-9223372036854775808",
            "-9223372036854775809", "18446744073709551615", "18446744073709551616",
            "100000000000000000000", "123456789012345678901234567890", "0.30000000000000004",
            "012", "08", "0x1F", "0X1fL", "5L", "5F", "1.5F", "5U", "1.2.3", "- 3", "--3",
            // Either side of the digits an integer's fast read takes.
            "999999999999999999", "-999999999999999999", "1000000000000000000", "0e1", "0.",
            "7e", "7E2", "09", "0L", "1a",
            "3.14159265358979323846264338327950288", "00", "1e5e5", "2147483648"};
        out += kNumbers[pick(6) == 0 ? pick(sizeof kNumbers / sizeof *kNumbers) : pick(12)];
    }

    void value(std::string& out, int depth, bool top) {
        int kind = top ? pick(2) : (depth > 4 ? 2 + pick(4) : pick(8));
        switch (kind) {
            case 0:
            case 6: {
                out += '[';
                int n = pick(6);
                for (int i = 0; i < n; i++) {
                    if (i > 0) out += ',';
                    space(out);
                    if (pick(40) != 0) value(out, depth + 1, false);  // else an empty slot
                    space(out);
                }
                if (pick(40) == 0) out += ',';
                out += ']';
                return;
            }
            case 1:
            case 7: {
                out += '{';
                // Sometimes enough members for the name map, with repeats.
                int n = pick(10) == 0 ? 16 + pick(20) : pick(5);
                for (int i = 0; i < n; i++) {
                    if (i > 0) out += ',';
                    space(out);
                    if (pick(5) == 0) {
                        out += "\"k" + std::to_string(pick(20)) + "\"";
                    } else {
                        string(out);
                    }
                    space(out);
                    out += ':';
                    space(out);
                    if (pick(40) != 0) value(out, depth + 1, false);
                    space(out);
                }
                out += '}';
                return;
            }
            case 2:
                string(out);
                return;
            case 3:
                number(out);
                return;
            case 4: {
                static const char* kWords[] = {"true", "false", "null", "true",  "false",
                                               "null", "NaN",   "nul",  "truex", "undefined"};
                out += kWords[pick(8) == 0 ? pick(10) : pick(6)];
                return;
            }
            default:
                if (pick(10) == 0) out += pick(2) ? "-\"x\"" : "-[1]";
                else number(out);
                return;
        }
    }

    unsigned long long _state;
};

}  // namespace

TEST(JsonTest, TheScannerBuildsWhatTheTokenReaderBuilds) {
    // Plain texts are read straight from their bytes; every other text is read
    // by the tokens. Both must give the same values, the same errors at the
    // same places.
    TextMaker maker(20261224);
    int scanned = 0, compared = 0;
    for (int i = 0; i < 6000; i++) {
        std::string text = maker.document();
        if (i % 2 == 1) text = maker.mutated(text);
        std::string tokens = outcome(text, true);
        EXPECT_EQ(outcome(text, false), tokens) << text;
        std::unique_ptr<Any> fast(scanJson(text.c_str(), Parser::kMaxNesting));
        if (fast != nullptr) {
            scanned++;
            EXPECT_EQ(exact(fast.get()), tokens) << text;
        }
        compared++;
    }
    // Most unmutated texts hold only the plain forms.
    EXPECT_GT(scanned, compared / 5);
}

TEST(JsonTest, IntegersBeyondSixtyFourBitsAreTheNearestDouble) {
    // Past the double's range an integer is an infinity, as "1e400" is, and
    // not the zero a failed conversion leaves.
    const std::string huge = "1" + std::string(400, '0');
    struct Case {
        std::string text;
        const char* value;
    } cases[] = {
        {"[" + huge + "]", "[infd]"},
        {"[-" + huge + "]", "[-infd]"},
        {"{\"n\": " + huge + "}", "{n/0:infd}"},
        {"[100000000000000000000]", "[0x1.5af1d78b58c4p+66d]"},
        {"[-100000000000000000000]", "[-0x1.5af1d78b58c4p+66d]"},
        {"[18446744073709551616]", "[0x1p+64d]"},
        {"[123456789012345678901234567890]", "[0x1.8ee90ff6c373ep+96d]"},
        {"[9223372036854775807]", "[9223372036854775807/0]"},
        {"[9223372036854775808]", "[0x1p+63d]"},
        {"[-9223372036854775808]", "[-9223372036854775808/0]"},
        {"[-9223372036854775809]", "[-0x1p+63d]"},
        {"{\"n\": 99999999999999999999}", "{n/0:0x1.5af1d78b58c4p+66d}"},
    };
    for (const Case& c : cases) {
        for (bool tokens : {false, true}) {
            std::string got = outcome(c.text, tokens);
            // exact() ends an array's elements with a comma.
            std::string want = c.value;
            want.insert(want.size() - 1, ",");
            EXPECT_EQ(got, want) << c.text << (tokens ? " (tokens)" : "");
        }
    }
}

TEST(JsonTest, ATextEndingAgainstAnUnmappedPageIsReadOnlyUpToItsEnd) {
    // Texts whose NUL is the last byte of a page with nothing mapped after
    // it: a string read a word at a time must not reach past the NUL.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* base = static_cast<char*>(map);
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    for (int length = 0; length < 40; length++) {
        const std::string run(static_cast<size_t>(length), 'a');
        struct Case {
            std::string text;
            std::string value;  // "" when the text needs the token reader
        } cases[] = {
            {"[\"" + run + "\"]", "[\"" + run + "\"]"},
            {"{\"" + run + "\":1}", "{" + run + ": 1}"},
            {"[\"" + run, ""},           // the string never ends
            {"[\"" + run + "\\", ""},    // nor does its escape
            {"[\"" + run + "\\u00", ""}, // nor its \u
        };
        for (const Case& c : cases) {
            char* text = base + page - c.text.size() - 1;
            memcpy(text, c.text.c_str(), c.text.size() + 1);
            std::unique_ptr<Any> value(scanJson(text, Parser::kMaxNesting));
            EXPECT_EQ(value != nullptr ? render(value.get()) : "", c.value) << c.text;
        }
    }
    munmap(map, 2 * page);
}

TEST(JsonTest, EscapesAtEveryLengthOfTheDecodedStringAreKept) {
    // The decoded string grows in steps; an escape (up to four bytes of
    // UTF-8) that lands at the end of a step must still fit, as must the NUL.
    const char* kEscapes[] = {"\\n", "\\u00e9", "\\u20ac", "\\ud83d\\ude00", "\\\"x"};
    for (int length = 0; length < 300; length++) {
        for (const char* escape : kEscapes) {
            const std::string text =
                "[\"" + std::string(static_cast<size_t>(length), 'a') + escape + escape + "\"]";
            std::unique_ptr<Any> fast(scanJson(text.c_str(), Parser::kMaxNesting));
            ASSERT_NE(fast, nullptr) << text;
            EXPECT_EQ(exact(fast.get()), outcome(text, true)) << text;
        }
    }
}
