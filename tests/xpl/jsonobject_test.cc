// The JSON object: parse through the JSON grammar with only a status code
// for errors, stringify as strict JSON (escaped strings and names, no NaN),
// and round trips of parsed texts.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "runtime/sysutil.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/builtinobjects.h"
#include "xpl/jsonobject.h"
#include "xpl/parser.h"

namespace {

// An object with a given JSON text (null: none).
class Texted : public Translatable {
  public:
    explicit Texted(const char* text) : _text(text) {}
    char* toString(Parser*) override { return _text != nullptr ? strdup(_text) : nullptr; }

  private:
    const char* _text;
};

Any* refer(Translatable* object) {
    return new Any(object);
}

class JsonObjectTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { registerObjectPrototypes(); }

    // JSON.stringify(JSON.parse(text)) of a text handed in as a variable, so
    // the test's texts need no script quoting.
    std::string roundTrip(const char* text) {
        r.define("text", new Any(text));
        if (!r.run("var out = JSON.stringify(JSON.parse(text));")) {
            ADD_FAILURE() << text << "\n" << r.error();
            return "";
        }
        const Any* out = r.value("out");
        if (out->getType() != Any::kString || out->getString() == nullptr) {
            ADD_FAILURE() << text << " gave " << r.var("out");
            return "";
        }
        return out->getString();
    }

    // The JSON text of a value made in C++; takes `value`.
    std::string stringify(Any* value) {
        r.define("v", value);
        if (!r.run("var out = JSON.stringify(v);")) {
            ADD_FAILURE() << r.error();
            return "";
        }
        return r.value("out")->getString();
    }

    ScriptRun r;
};

}  // namespace

TEST_F(JsonObjectTest, ParseGivesContainersOfJsonValues) {
    ASSERT_TRUE(r.run("var o = JSON.parse('{\"a\": [1, 2]}'); var a = o.a; var n = a.length;"))
        << r.error();
    EXPECT_EQ(r.var("a"), "[ 1, 2 ]");
    EXPECT_EQ(r.var("n"), "2");
    AnyArray* array = nullptr;
    ASSERT_TRUE(r.value("a")->convertToArray(&array));
    ASSERT_EQ(array->size(), 2);
    EXPECT_EQ(array->get(0)->getType(), Any::kInt64);
    EXPECT_EQ(array->get(1)->getInt64(), 2);

    ASSERT_TRUE(r.run("var o = JSON.parse('[{\"s\": \"x\\\\ny\"}, -1.5, true, null]');"))
        << r.error();
    EXPECT_EQ(r.var("o"), "[ { \"s\" : \"x\ny\" }, -1.5, true, null ]");

    // What follows the top-level value is not read.
    ASSERT_TRUE(r.run("var o = JSON.parse('{\"a\":1} trailing text'); var a = o.a;")) << r.error();
    EXPECT_EQ(r.var("a"), "1");
    // Extra arguments are ignored.
    ASSERT_TRUE(r.run("var o = JSON.parse('[3]', 5);")) << r.error();
    EXPECT_EQ(r.var("o"), "[ 3 ]");
}

TEST_F(JsonObjectTest, FailuresGiveOnlyTheirStatusCode) {
    struct Case {
        const char* script;
        int code;
        const char* message;
    };
    const Case cases[] = {
        {"var o = JSON.parse('[1,');", 105, "Syntax Error"},
        {"var o = JSON.parse('{\"a\" 1}');", 105, "Syntax Error"},
        {"var o = JSON.parse('\"just a string\"');", 105, "Syntax Error"},
        {"var o = JSON.parse('');", 105, "Syntax Error"},
        {"var o = JSON.parse(5);", 49, "Object cannot be converted to a useful type"},
        {"var o = JSON.parse([1]);", 49, "Object cannot be converted to a useful type"},
        {"var o = JSON.parse();", 48, "Missing Arguments"},
        {"var o = JSON.stringify();", 48, "Missing Arguments"},
        {"var o = JSON.keys({});", 111, "No such function"},
        {"var o = new JSON();", 21, "Not Implemented"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(r.run(c.script)) << c.script;
        EXPECT_EQ(r.code(), c.code) << c.script << "\n" << r.error();
        // The inner parser's detailed message is not passed on.
        EXPECT_EQ(r.message(), c.message) << c.script;
        EXPECT_EQ(r.var("o"), "<unset>") << c.script;
    }
    EXPECT_FALSE(r.run("JSON.parse('[1,');"));
    EXPECT_EQ(r.error(), "EvalError: Syntax Error\n    at: test:1:11");
}

TEST_F(JsonObjectTest, TooDeepATextIsASyntaxError) {
    std::string deep(Parser::kMaxNesting + 10, '[');
    r.define("text", new Any(deep.c_str()));
    EXPECT_FALSE(r.run("var o = JSON.parse(text);"));
    EXPECT_EQ(r.code(), 105);
}

TEST_F(JsonObjectTest, StringifyWritesStrictJson) {
    struct Case {
        const char* expression;
        const char* json;
    };
    const Case cases[] = {
        {"\"plain\"", "\"plain\""},
        {"\"q\\\"uote back\\\\slash\"", "\"q\\\"uote back\\\\slash\""},
        {"\"l1\\nl2\\tt\\rr\\bb\\ff\"", "\"l1\\nl2\\tt\\rr\\bb\\ff\""},
        {"\"\\u0001\\u001f\\u007f\"", "\"\\u0001\\u001f\x7f\""},
        {"\"héllo\"", "\"héllo\""},
        {"5", "5"},
        {"-7L", "-7"},
        {"2.5", "2.5"},
        // Numbers whose display form loses them are written so they read back.
        {"1e300", "1e+300"},
        {"-1e-7", "-1e-07"},
        {"Math.sqrt(16)", "4.0"},
        {"true", "true"},
        {"null", "null"},
        {"Math.sqrt(-1)", "null"},
        {"Math.log(0)", "null"},
        {"[]", "[  ]"},
        {"{}", "{  }"},
        {"[1, \"x\", true, null, [2]]", "[ 1, \"x\", true, null, [ 2 ] ]"},
        {"{\"k\\\"ey\": \"v\\n\"}", "{ \"k\\\"ey\" : \"v\\n\" }"},
        {"{\"a\": {\"b\": [1, {\"c\": \"d\"}]}}",
         "{ \"a\" : { \"b\" : [ 1, { \"c\" : \"d\" } ] } }"},
        {"[/a\"./]", "[ \"/a\\\"./\" ]"},
    };
    for (const Case& c : cases) {
        std::string script = std::string("var out = JSON.stringify(") + c.expression + ");";
        ASSERT_TRUE(r.run(script.c_str())) << script << "\n" << r.error();
        const Any* out = r.value("out");
        ASSERT_EQ(out->getType(), Any::kString) << script;
        EXPECT_EQ(out->getMtsType(), Any::kMtsString) << script;
        EXPECT_EQ(out->getString(), std::string(c.json)) << script;
    }
}

TEST_F(JsonObjectTest, DoublesAreTheirDisplayFormWhenItReadsBackElseTheShortestText) {
    // The rule written out the long way: "%f" cut at 79 characters and
    // trimmed, kept when it reads back as the same double.
    auto expected = [](double d) {
        char text[512];
        auto shown = std::to_chars(text, text + sizeof text - 1, d, std::chars_format::fixed, 6);
        size_t n = std::min(static_cast<size_t>(shown.ptr - text), static_cast<size_t>(79));
        text[n] = '\0';
        trimNumeric(text);
        double back = 0;
        auto read = std::from_chars(text, text + strlen(text), back);
        if (read.ec == std::errc() && *read.ptr == '\0' && back == d) return std::string(text);
        auto written = std::to_chars(text, text + sizeof text, d);
        return std::string(text, written.ptr);
    };
    std::vector<double> values = {0.0, -0.0, 1.0, -2.0, 0.5, 0.1, 1e-6, 1.5e-6, 0.000001,
                                  0.0000015, 123456.123456, 123456.1234567, 4294967295.5,
                                  4294967296.0, 4294967296.25, 8589934591.999999, 1e6, 1e7,
                                  2.5e-3, 99.5e-3, 1e15, 123456789.000001, 0.3 - 0.1};
    uint64_t seed = 88172645463325252ull;
    auto next = [&seed] {
        seed ^= seed << 13;
        seed ^= seed >> 7;
        seed ^= seed << 17;
        return seed;
    };
    for (int i = 0; i < 20000; i++) {
        uint64_t r = next();
        double scale = static_cast<double>(1ull << (r % 40));
        switch (i % 4) {
            case 0: {  // up to eight decimals
                double p = 1;
                for (uint64_t j = 0; j < r % 9; j++) p *= 10;
                values.push_back(static_cast<double>((r >> 20) % 10000000000ull) / p);
                break;
            }
            case 1:  // any fraction, around every power of two up to 2^40
                values.push_back(scale * (static_cast<double>(r >> 11) / 9007199254740992.0));
                break;
            case 2: {  // k / 10^j near the six-decimal edge
                double p = 1;
                for (uint64_t j = 0; j < 5 + r % 4; j++) p *= 10;
                values.push_back(-static_cast<double>((r >> 8) % 100000000000ull) / p);
                break;
            }
            default: {  // any finite bit pattern
                uint64_t bits = r;
                double d;
                memcpy(&d, &bits, sizeof d);
                if (std::isfinite(d)) values.push_back(d);
                break;
            }
        }
    }
    for (double d : values) {
        Any value(d);
        char* text = jsonText(nullptr, &value);
        ASSERT_NE(text, nullptr);
        EXPECT_EQ(std::string(text), expected(d)) << d;
        free(text);
    }
}

TEST_F(JsonObjectTest, StringifyOfValuesWithoutJsonOfTheirOwn) {
    // Undefined is null; a date is its time as a string; a subtype travels
    // beside its member as in the text form.
    Any* u = new Any();
    u->setType(Any::kUndefined);
    auto* list = new AnyArray();
    list->append(u);
    list->append(nullptr);
    Any* date = new Any(7LL);
    date->setMtsType(Any::kMtsDate);
    list->append(date);
    // A char is a JSON string like any text.
    Any* c = new Any("\"");
    c->setType(Any::kChar);
    c->setMtsType(0);
    list->append(c);
    // A float is read back as a float.
    list->append(new Any(0.1f));
    list->append(new Any(1e-10f));
    EXPECT_EQ(stringify(new Any(static_cast<Translatable*>(list))),
              "[ null, null, \"1970-01-01T00:00:00.007Z\", \"\\\"\", 0.1, 1e-10 ]");

    auto* set = new Attributes();
    Any* number = new Any("5");
    number->setMtsType(Any::kMtsInt32Text);
    set->addAttribute("n\"", number, 0);
    set->addAttribute("empty", nullptr, 0);
    EXPECT_EQ(stringify(new Any(static_cast<Translatable*>(set))),
              "{ \"empty\" : null, \"n\\\"\" : \"5\", \"n\\\"_mts\" : 6 }");

    // An object's own JSON container form is kept; any other text is a
    // string; an object without text is null.
    auto* objects = new AnyArray();
    objects->append(refer(new Texted("{ \"r\" : 1 }")));
    objects->append(refer(new Texted("[ 2 ]")));
    objects->append(refer(new Texted("/a/b\"c")));
    objects->append(refer(new Texted("")));
    objects->append(refer(new Texted(nullptr)));
    EXPECT_EQ(stringify(refer(objects)), "[ { \"r\" : 1 }, [ 2 ], \"/a/b\\\"c\", null, null ]");

    // A record's display form that is not strict JSON (a time's comment, a
    // quote left unescaped, text after the value) is given as a string.
    auto* records = new AnyArray();
    records->append(refer(new Texted("{ \"t\" : 5 /* 01/02/24 */ }")));
    records->append(refer(new Texted("{ \"s\" : \"a\"b\" }")));
    records->append(refer(new Texted("[ 1 ] [ 2 ]")));
    records->append(refer(new Texted("{ \"a\" : [ 1.5e3, -0, \"\\u00e9\" ], \"b\" : { } }")));
    EXPECT_EQ(stringify(refer(records)),
              "[ \"{ \\\"t\\\" : 5 /* 01/02/24 */ }\", \"{ \\\"s\\\" : \\\"a\\\"b\\\" }\", "
              "\"[ 1 ] [ 2 ]\", { \"a\" : [ 1.5e3, -0, \"\\u00e9\" ], \"b\" : { } } ]");

    // A null string has no JSON form: the result is the null value.
    r.define("v", new Any(static_cast<const char*>(nullptr)));
    ASSERT_TRUE(r.run("var out = JSON.stringify(v);")) << r.error();
    EXPECT_EQ(r.value("out")->getType(), Any::kNull);
}

TEST_F(JsonObjectTest, ContainersHoldingThemselvesAreCutOffWithNull) {
    // Each script breaks its cycle again, or the use counts would keep it.
    ASSERT_TRUE(r.run("var a = [1, 2]; a[0] = a; var out = JSON.stringify(a); a[0] = 0;"))
        << r.error();
    EXPECT_EQ(r.var("out"), "\"[ null, 2 ]\"");
    ASSERT_TRUE(r.run("var o = {\"k\": 1}; o.k = o; var out = JSON.stringify(o); o.k = 0;"))
        << r.error();
    EXPECT_EQ(r.value("out")->getString(), std::string("{ \"k\" : null }"));
}

// Each level holds the one below twice: 2^20 paths from a script of a few
// statements. The text stops at the parser's limit instead of growing with
// every path.
TEST_F(JsonObjectTest, StringifyStopsAtTheStringLimit) {
    struct Case {
        const char* script;
        int code;  // 0: completes
    };
    const Case cases[] = {
        {"let s = [1]; let n = 0; while (n < 20) { s = [s, s]; n = n + 1; } "
         "let out = JSON.stringify(s);",
         39},
        {"let s = {\"k\": 1}; let n = 0; while (n < 20) { s = {\"a\": s, \"b\": s}; n = n + 1; } "
         "let out = JSON.stringify(s);",
         39},
        // Short of the limit it is written whole.
        {"let s = [1]; let n = 0; while (n < 6) { s = [s, s]; n = n + 1; } "
         "let out = JSON.stringify(s);",
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ScriptRun run;
        ASSERT_TRUE(run.parse(c.script)) << run.error();
        run.parser()->_maxStringLength = 4096;
        EXPECT_EQ(run.execute(), c.code == 0) << run.error();
        EXPECT_EQ(run.code(), c.code) << run.error();
        if (c.code == 0) {
            EXPECT_EQ(run.value("out")->getType(), Any::kString);
            std::string out = run.value("out")->getString();
            EXPECT_EQ(std::count(out.begin(), out.end(), '1'), 64) << out;
        }
    }
}

TEST_F(JsonObjectTest, ParsedTextsRoundTrip) {
    struct Case {
        const char* text;
        const char* json;  // members come out newest first, as in the text form
    };
    const Case cases[] = {
        {"[1, 2, 3]", "[ 1, 2, 3 ]"},
        {"{\"a\": 1, \"b\": [true, false, null]}", "{ \"b\" : [ true, false, null ], \"a\" : 1 }"},
        {"{\"s\": \"a\\\"b\\\\c\\/d\"}", "{ \"s\" : \"a\\\"b\\\\c/d\" }"},
        {"[\"\\n\\t\\r\\b\\f\\u0001\\u001F\"]", "[ \"\\n\\t\\r\\b\\f\\u0001\\u001f\" ]"},
        {"[\"\\u00e9\\u20ac\\ud83d\\ude00\"]", "[ \"é€😀\" ]"},
        {"[\"é\"]", "[ \"é\" ]"},
        {"{\"\": \"\"}", "{ \"\" : \"\" }"},
        {"[-0.5, 12345678901234, -3]", "[ -0.5, 12345678901234, -3 ]"},
        {"[1e300, 1.5e-7, 5e-324]", "[ 1e+300, 1.5e-07, 5e-324 ]"},
        {"[[[]], {}]", "[ [ [  ] ], {  } ]"},
    };
    for (const Case& c : cases) {
        std::string once = roundTrip(c.text);
        EXPECT_EQ(once, c.json) << c.text;
        // The JSON text parses back into an equal value.
        std::unique_ptr<Parser> first(new Parser("t", c.text, nullptr, 1, 0, false));
        std::unique_ptr<Parser> second(new Parser("t", once.c_str(), nullptr, 1, 0, false));
        std::unique_ptr<Any> a(first->parseJSON());
        std::unique_ptr<Any> b(second->parseJSON());
        ASSERT_NE(a, nullptr) << c.text;
        ASSERT_NE(b, nullptr) << once;
        EXPECT_TRUE(*a == *b) << c.text << " and " << once;
    }
}

TEST_F(JsonObjectTest, TheJsonObjectsAndTheirIds) {
    JSON json;
    char* text = json.toString(nullptr);
    EXPECT_STREQ(text, "null");
    free(text);
    EXPECT_EQ(json.getObjectID(), 501);
    JSONPrototype prototype;
    EXPECT_EQ(prototype.getObjectID(), -123);
    EXPECT_TRUE(prototype.isPrototype());
    Translatable* object = &json;
    EXPECT_EQ(JSONXlator(nullptr, &object, 1), -1);
    EXPECT_EQ(JSONXlator(nullptr, &object, 2), -1);
}

TEST_F(JsonObjectTest, ParseReadsAnIntegerBeyondSixtyFourBitsAsTheNearestDouble) {
    // A peer's large integer must not come back as a wrapped, wrong one.
    ASSERT_TRUE(r.run("var a = JSON.parse('[100000000000000000000, -9223372036854775808, 7]');"))
        << r.error();
    AnyArray* array = nullptr;
    ASSERT_TRUE(r.value("a")->convertToArray(&array));
    ASSERT_EQ(array->size(), 3);
    ASSERT_EQ(array->get(0)->getType(), Any::kDouble);
    EXPECT_EQ(array->get(0)->getDouble(), 1e20);
    ASSERT_EQ(array->get(1)->getType(), Any::kInt64);
    EXPECT_EQ(array->get(1)->getInt64(), INT64_MIN);
    EXPECT_EQ(array->get(2)->getInt64(), 7);
}

namespace {

// A seeded corpus of value trees for the differential test below: every
// escape class at every position of a string (so runs are split at every
// offset a block-wise scan can meet), bytes that are not UTF-8, integers and
// doubles at their edges, subtypes beside members, null slots, nesting.
class Corpus {
  public:
    Any* value(int depth) {
        switch (next() % (depth < 5 ? 10 : 7)) {
            case 0:
                return new Any();
            case 1:
                return new Any(next() % 2 == 0);
            case 2: {
                static const int kEdges[] = {0, -1, 1, INT32_MIN, INT32_MAX, 1000000, -99999};
                uint64_t r = next();
                return new Any(r % 3 == 0 ? kEdges[(r >> 8) % 7] : static_cast<int>(r >> 16));
            }
            case 3: {
                static const long long kEdges[] = {INT64_MIN, INT64_MAX, 4294967296LL,
                                                   -4294967296LL, 9007199254740993LL};
                uint64_t r = next();
                return new Any(r % 3 == 0 ? kEdges[(r >> 8) % 5] : static_cast<long long>(r));
            }
            case 4:
                return new Any(number());
            case 5: {
                auto* v = new Any(static_cast<float>(number()));
                return v;
            }
            case 6: {
                std::string s = text();
                auto* v = new Any(s.c_str());
                uint64_t r = next() % 8;
                if (r == 0) v->setMtsType(Any::kMtsInt32Text);
                if (r == 1) v->setType(Any::kChar);
                return v;
            }
            case 7: {
                auto* array = new AnyArray();
                for (uint64_t n = next() % 7; n > 0; n--) {
                    array->append(next() % 9 == 0 ? nullptr : value(depth + 1));
                }
                return new Any(static_cast<Translatable*>(array));
            }
            case 8: {
                auto* set = new Attributes();
                for (uint64_t n = next() % 6; n > 0; n--) {
                    std::string name = text();
                    set->addAttribute(name.c_str(), next() % 9 == 0 ? nullptr : value(depth + 1),
                                      0);
                }
                return new Any(static_cast<Translatable*>(set));
            }
            default: {
                auto* u = new Any();
                u->setType(Any::kUndefined);
                return u;
            }
        }
    }

    // An array of a few values, so that most trees hold containers.
    Any* tree() {
        auto* array = new AnyArray();
        for (int n = 0; n < 8; n++) array->append(value(1));
        return new Any(static_cast<Translatable*>(array));
    }

  private:
    uint64_t next() {
        _seed ^= _seed << 13;
        _seed ^= _seed >> 7;
        _seed ^= _seed << 17;
        return _seed;
    }

    double number() {
        static const double kEdges[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e300, 1e-7,
                                        0.1 + 0.2, 4294967295.0, 4294967296.0, 4294967295.5,
                                        999999.9999995, 1e6, 100000.0, 10000.0, 0.0001, 0.001,
                                        5e-324, 2.2250738585072014e-308, 123456.125, -2.5e-3};
        uint64_t r = next();
        switch (r % 4) {
            case 0:
                return kEdges[(r >> 8) % (sizeof kEdges / sizeof kEdges[0])];
            case 1: {  // a few decimals, any sign and size below 2^40
                double p = 1;
                for (uint64_t j = 0; j < (r >> 8) % 9; j++) p *= 10;
                double d = static_cast<double>((r >> 12) % 1000000000000ull) / p;
                return (r & 16) != 0 ? -d : d;
            }
            case 2: {  // any finite bit pattern
                double d;
                memcpy(&d, &r, sizeof d);
                return std::isfinite(d) ? d : 1.5;
            }
            default:  // any fraction near a power of two
                return static_cast<double>(1ull << ((r >> 8) % 45)) *
                       (static_cast<double>(r >> 11) / 9007199254740992.0);
        }
    }

    std::string text() {
        std::string s;
        uint64_t n = next() % 71;
        // Mostly plain bytes, as real texts are, so runs of every length occur.
        for (uint64_t i = 0; i < n; i++) {
            uint64_t r = next();
            static const char kSpecial[] = {'"', '\\', '\n', '\t', '\r', '\b', '\f', '\x01',
                                            '\x1f', '\x7f', '/', '\x1b'};
            if (r % 5 != 0) {
                s += static_cast<char>('a' + (r >> 8) % 26);
            } else if ((r >> 8) % 3 == 0) {
                s += kSpecial[(r >> 16) % sizeof kSpecial];
            } else if ((r >> 8) % 3 == 1) {
                s += "\xc3\xa9";  // é
            } else {
                s += static_cast<char>(0x80 + (r >> 16) % 128);  // not UTF-8 on its own
            }
        }
        return s;
    }

    uint64_t _seed = 0x9E3779B97F4A7C15ull;
};

}  // namespace

// The JSON text of a fixed corpus, byte for byte as it was written before the
// writer was made faster: the figures below are the corpus's total length and
// FNV-1a hash taken from that writer. A changed byte anywhere changes them.
TEST_F(JsonObjectTest, StringifyOfACorpusIsByteForByteUnchanged) {
    Corpus corpus;
    uint64_t hash = 14695981039346656037ull;
    size_t bytes = 0;
    std::string sample;
    for (int i = 0; i < 600; i++) {
        std::unique_ptr<Any> value(i % 4 == 0 ? corpus.value(0) : corpus.tree());
        char* text = jsonText(nullptr, value.get());
        std::string out = text != nullptr ? text : "<none>";
        free(text);
        if (i == 7) sample = out;
        for (unsigned char c : out + "\n") {
            hash ^= c;
            hash *= 1099511628211ull;
        }
        bytes += out.size() + 1;
        // The script's JSON.stringify writes the same text.
        if (i % 50 == 0 && out != "<none>") {
            EXPECT_EQ(stringify(value.release()), out) << i;
        }
    }
    EXPECT_EQ(bytes, 175245u) << sample;
    EXPECT_EQ(hash, 6428194451537071205ull) << sample;
}

// Strings are scanned a block of sixteen bytes at a time: a byte to escape is
// found at each edge of a block, and the bytes around it are kept.
TEST_F(JsonObjectTest, EscapesAtTheEdgesOfScanBlocks) {
    struct Special {
        char byte;
        const char* escaped;
    };
    const Special specials[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x1f', "\\u001f"},
                                {'\x01', "\\u0001"}, {' ', " "}, {'\x7f', "\x7f"}, {'\xff', "\xff"}};
    for (size_t length : {1, 15, 16, 17, 31, 32, 33, 47, 48, 49}) {
        for (size_t at : {size_t{0}, size_t{14}, size_t{15}, size_t{16}, size_t{17}, length - 1}) {
            if (at >= length) continue;
            for (const Special& s : specials) {
                std::string text(length, 'a');
                text[at] = s.byte;
                Any value(text.c_str());
                char* json = jsonText(nullptr, &value);
                ASSERT_NE(json, nullptr);
                std::string expected = "\"" + std::string(at, 'a') + s.escaped +
                                       std::string(length - at - 1, 'a') + "\"";
                EXPECT_EQ(json, expected) << "length " << length << " at " << at;
                free(json);
            }
        }
    }
}

// A string that ends flush against an unreadable page: a scan that reads a
// block past the closing NUL faults here, with or without a sanitizer.
TEST_F(JsonObjectTest, StringsEndingAtAnUnreadablePageAreNotReadPast) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* map = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(map, MAP_FAILED);
    char* guard = static_cast<char*>(map) + page;
    ASSERT_EQ(mprotect(guard, page, PROT_NONE), 0);
    for (size_t length = 0; length <= 66; length++) {
        // No escape, then a quote at a few places, the last byte included.
        for (size_t at : {length, size_t{0}, length / 2, length - 1}) {
            if (length == 0 && at != length) continue;
            char* text = guard - length - 1;
            memset(text, 'x', length);
            text[length] = '\0';
            std::string expected = "\"" + std::string(text, length) + "\"";
            if (at < length) {
                text[at] = '"';
                expected =
                    "\"" + std::string(at, 'x') + "\\\"" + std::string(length - at - 1, 'x') + "\"";
            }
            Any* value = Any::newStringTaking(text);
            char* json = jsonText(nullptr, value);
            // The text is the mapping's, not the value's to free.
            value->setType(Any::kNull);
            delete value;
            ASSERT_NE(json, nullptr);
            EXPECT_EQ(json, expected) << "length " << length << " at " << at;
            free(json);
        }
    }
    munmap(map, 2 * page);
}
