// The Math object: its functions and constants as doubles, the scan rules of
// max and min, the argument errors, and `new Math()`.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <string>

#include "object/any.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/builtinobjects.h"
#include "xpl/jsmath.h"
#include "xpl/parser.h"

namespace {

class MathTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { registerObjectPrototypes(); }

    // Runs "var r = <expression>;" and gives r, which must be a double.
    double number(const std::string& expression) {
        std::string script = "var r = " + expression + ";";
        if (!r.run(script.c_str())) {
            ADD_FAILURE() << script << "\n" << r.error();
            return 0;
        }
        const Any* v = r.value("r");
        if (v == nullptr || v->getType() != Any::kDouble || v->getMtsType() != 0) {
            ADD_FAILURE() << expression << " is not a plain double: " << r.var("r");
            return 0;
        }
        return v->getDouble();
    }

    ScriptRun r;
};

constexpr double kPi = std::numbers::pi;

}  // namespace

TEST_F(MathTest, FunctionsGiveTheMathLibrarysDoubles) {
    struct Case {
        const char* expression;
        double expected;
    };
    const Case cases[] = {
        {"Math.abs(-2.5)", 2.5},
        {"Math.abs(3)", 3.0},  // an int32 argument still gives a double
        {"Math.acos(1)", 0.0},
        {"Math.asin(1)", kPi / 2},
        {"Math.atan(1)", kPi / 4},
        {"Math.atan2(1, 0)", kPi / 2},
        {"Math.atan2(0, -1)", kPi},
        {"Math.ceil(1.2)", 2.0},
        {"Math.ceil(-1.5)", -1.0},
        {"Math.cos(0)", 1.0},
        {"Math.exp(1)", std::numbers::e},
        {"Math.floor(-1.5)", -2.0},
        {"Math.log(1)", 0.0},
        {"Math.max(1, 5, 3)", 5.0},
        {"Math.min(4, 2, 8)", 2.0},
        {"Math.max(7)", 7.0},
        // The scan stops at the first argument that is not a number.
        {"Math.max(1, true, 9)", 1.0},
        {"Math.min(4, \"1\", 0)", 4.0},
        // A NaN further on never replaces the current value.
        {"Math.max(1, Math.sqrt(-1), 5)", 5.0},
        {"Math.pow(2, 10)", 1024.0},
        {"Math.pow(2, -1)", 0.5},
        {"Math.round(2.5)", 3.0},
        {"Math.round(-2.5)", -3.0},
        {"Math.round(2.4)", 2.0},
        {"Math.sin(0)", 0.0},
        {"Math.sqrt(16)", 4.0},
        {"Math.tan(0)", 0.0},
        // 64-bit integers and floats are numbers too.
        {"Math.abs(-5L)", 5.0},
        {"Math.abs(-0.5F)", 0.5},
    };
    for (const Case& c : cases) EXPECT_EQ(number(c.expression), c.expected) << c.expression;
}

TEST_F(MathTest, DomainErrorsGiveNaNAndInfinitiesWithSuccess) {
    EXPECT_TRUE(std::isnan(number("Math.sqrt(-1)")));
    EXPECT_TRUE(std::isnan(number("Math.acos(2)")));
    EXPECT_EQ(number("Math.log(0)"), -INFINITY);
    // A NaN first argument stays, whatever follows.
    EXPECT_TRUE(std::isnan(number("Math.max(Math.sqrt(-1), 5)")));
    EXPECT_TRUE(std::isnan(number("Math.min(Math.sqrt(-1), 5)")));
}

TEST_F(MathTest, ConstantsAreTheNearestDoubles) {
    struct Case {
        const char* name;
        double expected;
    };
    const Case cases[] = {
        {"E", std::numbers::e},           {"LN2", std::numbers::ln2},
        {"LN10", std::numbers::ln10},     {"LOG2E", std::numbers::log2e},
        {"LOG10E", std::numbers::log10e}, {"PI", kPi},
        {"SQRT1_2", std::sqrt(0.5)},      {"SQRT2", std::sqrt(2.0)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(number(std::string("Math.") + c.name), c.expected) << c.name;

    ASSERT_TRUE(r.run("var r = Math.sqrt(2) == Math.SQRT2;")) << r.error();
    EXPECT_EQ(r.var("r"), "true");
    // Each read is a new value: changing one leaves the constant alone.
    ASSERT_TRUE(r.run("var p = Math.PI; p = 3; var r = Math.PI > 3.14;")) << r.error();
    EXPECT_EQ(r.var("r"), "true");
}

TEST_F(MathTest, NumberTextsConvertOtherTextsAndValuesDoNot) {
    // A text marked as a double converts; a plain string does not.
    Any* text = new Any("-2.5");
    text->setMtsType(Any::kMtsDoubleText);
    r.define("t", text);
    EXPECT_EQ(number("Math.abs(t)"), 2.5);

    struct Case {
        const char* script;
        int code;
    };
    const Case cases[] = {
        {"Math.sqrt();", 24},      {"Math.sqrt(\"4\");", 24},    {"Math.abs(null);", 24},
        {"Math.floor(true);", 24}, {"Math.max();", 24},          {"Math.min(\"x\", 1);", 24},
        {"Math.pow(2);", 24},      {"Math.pow(\"2\", 2);", 24},  {"Math.atan2(1);", 24},
        {"Math.nosuch(1);", 111},  {"var r = Math.nosuch;", 50},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(r.run(c.script)) << c.script;
        EXPECT_EQ(r.code(), c.code) << c.script << "\n" << r.error();
    }
    EXPECT_FALSE(r.run("Math.sqrt();"));
    EXPECT_EQ(r.error(), "EvalError: Illegal Argument\n    at: test:1:10");
}

TEST_F(MathTest, RandomGivesAValueFromZeroToOneAndIgnoresArguments) {
    for (const char* expression : {"Math.random()", "Math.random(7)", "Math.random(\"x\", 2)"}) {
        for (int i = 0; i < 20; i++) {
            double v = number(expression);
            EXPECT_GE(v, 0.0) << expression;
            EXPECT_LE(v, 1.0) << expression;
        }
    }
}

TEST_F(MathTest, NewMathIsAnEmptyObjectThatRefusesAssignments) {
    ASSERT_TRUE(
        r.run("var m = new Math(); var s = m.toString(); var t = typeof m;"
              "var q = m.sqrt(9);"))
        << r.error();
    EXPECT_EQ(r.var("s"), "\"\"");
    EXPECT_EQ(r.var("t"), "\"object\"");
    // Members of a Math object reach the prototype through its id.
    EXPECT_EQ(r.value("q")->getDouble(), 3.0);
    const Any* m = r.value("m");
    ASSERT_EQ(m->getType(), Any::kReference);
    ASSERT_NE(m->getRef()->get(), nullptr);
    EXPECT_EQ(m->getRef()->get()->getObjectID(), JSMath::kObjectId);

    EXPECT_FALSE(r.run("m.PI = 3;"));
    EXPECT_EQ(r.code(), 21);
    // A Math object's fields are not the constants.
    EXPECT_FALSE(r.run("var p = m.PI;"));
    EXPECT_EQ(r.code(), 50);
}

TEST_F(MathTest, AMathObjectEqualsNothing) {
    // isEqual stores no answer: the caller's preset stands either way.
    JSMath a;
    JSMath b;
    for (bool preset : {false, true}) {
        bool equal = preset;
        EXPECT_EQ(a.isEqual(nullptr, &equal, &b), 0);
        EXPECT_EQ(equal, preset);
    }
}

TEST_F(MathTest, RegisteringAgainKeepsTheFirstPrototypes) {
    // The registry keeps the first entry of an id and name; the second
    // prototype each call makes is freed again (the leak check sees it).
    std::unique_ptr<Any> before(Parser::findPrototypeByName("Math"));
    ASSERT_NE(before, nullptr);
    registerObjectPrototypes();
    registerMathObject();
    std::unique_ptr<Any> after(Parser::findPrototypeByName("Math"));
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(before->getRef()->get(), after->getRef()->get());

    struct Case {
        int id;
        const char* name;
    };
    const Case cases[] = {{9230, "Math"}, {501, "JSON"}, {500, "Console"}, {9229, "X"}};
    for (const Case& c : cases) {
        EXPECT_STREQ(Parser::findObjectName(c.id), c.name);
        std::unique_ptr<Any> prototype(Parser::findPrototypeByName(c.name));
        ASSERT_NE(prototype, nullptr) << c.name;
        EXPECT_TRUE(prototype->getRef()->get()->isPrototype()) << c.name;
    }
}
