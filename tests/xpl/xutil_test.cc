// The utility object X: range, versionNumber, filterList and findIn with
// their results and argument errors, and X objects themselves.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/builtinobjects.h"
#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/quenpattern.h"
#include "xpl/xutil.h"

namespace {

class XTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        registerObjectPrototypes();
        // For `new QuenPattern(...)`; the root variable set registers it.
        static bool patterns = false;
        if (!patterns) {
            Parser::registerObject(QuenPattern::kObjectId, "QuenPattern",
                                   new QuenPatternPrototype(), false);
            patterns = true;
        }
    }

    struct Case {
        const char* expression;
        const char* expected;  // text form of the result
    };
    struct ErrorCase {
        const char* script;
        int code;
    };

    void expectResults(const Case* cases, size_t n) {
        for (size_t i = 0; i < n; i++) {
            std::string script = std::string("var r = ") + cases[i].expression + ";";
            ASSERT_TRUE(r.run(script.c_str())) << script << "\n" << r.error();
            EXPECT_EQ(r.var("r"), cases[i].expected) << script;
        }
    }

    void expectErrors(const ErrorCase* cases, size_t n) {
        for (size_t i = 0; i < n; i++) {
            ASSERT_TRUE(r.run("var r = \"before\";"));
            EXPECT_FALSE(r.run(cases[i].script)) << cases[i].script;
            EXPECT_EQ(r.code(), cases[i].code) << cases[i].script << "\n" << r.error();
            // No result was stored.
            EXPECT_EQ(r.var("r"), "\"before\"") << cases[i].script;
        }
    }

    ScriptRun r;
};

// A native function that succeeds without giving a value (a script function
// always gives one, null at least).
class SilentFunction : public FunctionObject {
  public:
    int call(Parser*, const Location*, Any** result, Any**) override {
        *result = nullptr;
        return 0;
    }
};

// The list functions and sets of the findIn tests.
constexpr const char* kFindSetup =
    "var attrs = {\"first\": {\"n\": 1}, \"second\": {\"n\": 2}};"
    "var d = {\"n\": 0};"
    "var both = function (s) { return [s.first, s.second]; };"
    "var isTwo = function (e) { return e.n == 2; };"
    "var never = function (e) { return false; };";

}  // namespace

TEST_F(XTest, RangeListsTheIntegersFromOneBoundToTheOther) {
    const Case cases[] = {
        {"X.range(1, 3)", "[ 1, 2, 3 ]"},
        {"X.range(3, 1)", "[  ]"},
        {"X.range(2, 2)", "[ 2 ]"},
        {"X.range(-2, 1)", "[ -2, -1, 0, 1 ]"},
        {"X.range(2147483647, 2147483647)", "[ 2147483647 ]"},
        {"X.range(1, 2, 99)", "[ 1, 2 ]"},
        {"X.range(1, 3).length", "3"},
    };
    expectResults(cases, std::size(cases));
    ASSERT_TRUE(r.run("var r = X.range(5, 6);")) << r.error();
    AnyArray* list = nullptr;
    ASSERT_TRUE(r.value("r")->convertToArray(&list));
    ASSERT_EQ(list->size(), 2);
    EXPECT_EQ(list->get(0)->getType(), Any::kInt32);
    EXPECT_EQ(list->get(1)->getInt32(), 6);
}

TEST_F(XTest, RangeRefusesBadBoundsAndHugeLists) {
    const ErrorCase cases[] = {
        {"var r = X.range();", 48},
        {"var r = X.range(1);", 48},
        {"var r = X.range(\"1\", 2);", 49},
        {"var r = X.range(1, 2.5);", 49},
        {"var r = X.range(1L, 2);", 49},
        {"var r = X.range(null, 2);", 49},
        // Scripts may come from peers: no list of billions of values.
        {"var r = X.range(0, 2147483647);", 49},
        {"var r = X.range(-2147483647, 2147483647);", 49},
    };
    expectErrors(cases, std::size(cases));
    // The longest list allowed is made.
    std::string script =
        "var r = X.range(1, " + std::to_string(XPrototype::kMaxRange) + ").length;";
    ASSERT_TRUE(r.run(script.c_str())) << r.error();
    EXPECT_EQ(r.var("r"), std::to_string(XPrototype::kMaxRange));
}

TEST_F(XTest, VersionNumberFoldsDottedPartsIntoOneNumber) {
    const Case cases[] = {
        {"X.versionNumber(\"trunk\")", "999999"},
        {"X.versionNumber(\"1.2.3\")", "10203"},
        {"X.versionNumber(\"10.4\")", "1004"},
        {"X.versionNumber(\"5\")", "5"},
        {"X.versionNumber(\"v2.0-rc1\")", "201"},
        {"X.versionNumber(\"abc\")", "0"},
        {"X.versionNumber(\"\")", "0"},
        {"X.versionNumber(\"1..2\")", "10002"},
        // Other characters are passed over: the 3 joins the last part.
        {"X.versionNumber(\"release 7.1 (build 3)\")", "713"},
        {"X.versionNumber(\"Trunk\")", "0"},
    };
    expectResults(cases, std::size(cases));

    // 32-bit arithmetic that wraps.
    uint32_t wrapped = 0;
    for (char c : std::string("99999999999"))
        wrapped = wrapped * 10 + static_cast<uint32_t>(c - '0');
    ASSERT_TRUE(r.run("var r = X.versionNumber(\"99999999999\");")) << r.error();
    EXPECT_EQ(r.value("r")->getType(), Any::kInt32);
    EXPECT_EQ(r.value("r")->getInt32(), static_cast<int>(wrapped));

    const ErrorCase errors[] = {
        {"var r = X.versionNumber();", 48},
        {"var r = X.versionNumber(5);", 49},
        {"var r = X.versionNumber([\"1.2\"]);", 49},
    };
    expectErrors(errors, std::size(errors));
}

TEST_F(XTest, FilterListKeepsTheStringsThePatternMatchesWhole) {
    const Case cases[] = {
        {"X.filterList([\"ab\", \"cd\", 5], /a./)", "[ \"ab\" ]"},
        {"X.filterList([\"ab\", \"abc\", \"a\"], /a./)", "[ \"ab\" ]"},
        {"X.filterList([\"Ab\", \"aB\", \"xb\"], /a./i)", "[ \"Ab\", \"aB\" ]"},
        {"X.filterList([], /a/)", "[  ]"},
        {"X.filterList([null, true, [\"a\"], \"a\"], /a/)", "[ \"a\" ]"},
        {"X.filterList(JSON.parse('[\"a1\",,\"a2\"]'), /a[0-9]/)", "[ \"a1\", \"a2\" ]"},
        // A pattern that does not compile matches nothing.
        {"X.filterList([\"(\"], new QuenPattern(\"(\"))", "[  ]"},
    };
    expectResults(cases, std::size(cases));

    // The kept strings are new values; the list is untouched.
    ASSERT_TRUE(r.run("var l = [\"ab\", \"ax\"]; var r = X.filterList(l, /a./);")) << r.error();
    EXPECT_EQ(r.var("l"), "[ \"ab\", \"ax\" ]");
    EXPECT_EQ(r.var("r"), "[ \"ab\", \"ax\" ]");

    // An Error reports the pattern's object id but is no pattern.
    r.define("err", new Any(static_cast<Translatable*>(
                        new Error(Error::EvalError, 24, "not a pattern", nullptr))));
    const ErrorCase errors[] = {
        {"var r = X.filterList([\"a\"]);", 48},        {"var r = X.filterList();", 48},
        {"var r = X.filterList(5, /a/);", 49},         {"var r = X.filterList(\"a\", /a/);", 49},
        {"var r = X.filterList([\"a\"], \"a\");", 49}, {"var r = X.filterList([\"a\"], err);", 49},
    };
    expectErrors(errors, std::size(errors));
}

TEST_F(XTest, FindInGivesTheFirstElementThatPassesOrTheDefault) {
    ASSERT_TRUE(r.run(kFindSetup)) << r.error();
    const Case cases[] = {
        {"X.findIn(attrs, both, isTwo)", "{ \"n\" : 2 }"},
        {"X.findIn(attrs, both, isTwo, d)", "{ \"n\" : 2 }"},
        {"X.findIn(attrs, both, never)", "null"},
        {"X.findIn(attrs, both, never, d)", "{ \"n\" : 0 }"},
        // A list function that returns no list gives 49; an empty list, the
        // default.
        {"X.findIn(attrs, function (s) { return []; }, isTwo, d)", "{ \"n\" : 0 }"},
        // A list function that gives no value at all: the default, or no result.
        {"X.findIn(attrs, silent, isTwo, d)", "{ \"n\" : 0 }"},
        {"X.findIn(attrs, silent, isTwo)", "null"},
        // A test answer that is not a boolean does not pass.
        {"X.findIn(attrs, both, function (e) { return 1; })", "null"},
        // The list function is given the set itself.
        {"X.findIn(attrs, function (s) { return [s]; }, function (e) { return isset(e.first); })",
         "{ \"second\" : { \"n\" : 2 }, \"first\" : { \"n\" : 1 } }"},
    };
    r.define("isset", new Any(static_cast<Translatable*>(new IsSetFunction())));
    r.define("silent", new Any(static_cast<Translatable*>(new SilentFunction())));
    expectResults(cases, std::size(cases));

    // The result refers to the element's own object, not a copy.
    ASSERT_TRUE(r.run("var r = X.findIn(attrs, both, isTwo); var s = attrs.second;")) << r.error();
    ASSERT_EQ(r.value("r")->getType(), Any::kReference);
    EXPECT_EQ(r.value("r")->getRef()->get(), r.value("s")->getRef()->get());
    ASSERT_TRUE(r.run("var r = X.findIn(attrs, both, never, d);")) << r.error();
    EXPECT_EQ(r.value("r")->getRef()->get(), r.value("d")->getRef()->get());
}

TEST_F(XTest, FindInPassesOnTheStatusOfAFailingFunction) {
    ASSERT_TRUE(r.run(kFindSetup)) << r.error();
    const ErrorCase cases[] = {
        {"var r = X.findIn(attrs, both);", 48},
        {"var r = X.findIn();", 48},
        {"var r = X.findIn(5, both, isTwo);", 49},
        {"var r = X.findIn(attrs, 5, isTwo);", 49},
        {"var r = X.findIn(attrs, both, \"isTwo\");", 49},
        {"var r = X.findIn(attrs, both, isTwo, 5);", 49},
        {"var r = X.findIn(attrs, function (s) { return 5; }, isTwo);", 49},
        {"var r = X.findIn(attrs, function (s) { return null; }, isTwo, d);", 49},
    };
    expectErrors(cases, std::size(cases));

    // A failing function body: its own error is the run's first error.
    const ErrorCase failing[] = {
        {"var r = X.findIn(attrs, function (s) { return nosuch; }, isTwo, d);", 46},
        {"var r = X.findIn(attrs, both, function (e) { return e.n / 0; });", 99},
    };
    expectErrors(failing, std::size(failing));
}

TEST_F(XTest, XObjectsHoldNothingAndUnknownMembersFail) {
    ASSERT_TRUE(
        r.run("var x = new X(1, 2); var t = typeof x; var s = x.toString();"
              "var n = x.versionNumber(\"1.2\");"))
        << r.error();
    EXPECT_EQ(r.var("t"), "\"object\"");
    EXPECT_EQ(r.var("s"), "\"\"");
    EXPECT_EQ(r.var("n"), "102");
    EXPECT_EQ(r.value("x")->getRef()->get()->getObjectID(), X::kObjectId);

    const ErrorCase cases[] = {
        {"var r = X.unknown();", 111},
        {"var r = x.unknown(1);", 111},
        {"x.a = 1; var r = 1;", 21},
    };
    expectErrors(cases, std::size(cases));

    X a;
    X b;
    bool equal = true;
    EXPECT_EQ(a.isEqual(nullptr, &equal, &b), 0);
    EXPECT_TRUE(equal);  // left as the caller set it
    Translatable* object = &a;
    EXPECT_EQ(XXlator(nullptr, &object, 1), -1);
    EXPECT_EQ(XXlator(nullptr, &object, 2), -1);
}
