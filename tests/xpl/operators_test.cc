// The operators of the expression language, run as parsed expressions over a
// scope the test prepares: values with their exact kind and text, and errors
// with their type, code and place.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/error.h"
#include "xpl/function.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace {

// A kind outside the list comes out as its numeric tag, so a mismatch still names it. The argument
// is dereferenced at once and must not be null.
std::string kindName(const Any* v) {
    switch (v->getType()) {
        case Any::kNull:
            return "null";
        case Any::kBool:
            return "boolean";
        case Any::kInt32:
            return "int32";
        case Any::kInt64:
            return "int64";
        case Any::kFloat:
            return "float";
        case Any::kDouble:
            return "double";
        case Any::kString:
            return "string";
        case Any::kUndefined:
            return "undefined";
        case Any::kReference:
            return "reference";
        default:
            return "tag " + std::to_string(v->getType());
    }
}

// The text comes as a malloc buffer the caller owns, so it is copied before it is freed. A null
// text becomes "(null)", since a std::string must not be built from a null pointer.
std::string textOf(Any* v) {
    char* t = v->toString(nullptr);
    std::string out = t == nullptr ? "(null)" : t;
    free(t);
    return out;
}

// What one run gave: a value ("int32 3") or an error ("TypeError 99 @1:3"),
// or "failed, no error" for a failure that records none.
struct Outcome {
    // run fills exactly one of the two members. A success starts with the kind name, so readers
    // can decide by whether error is empty.
    std::string value;
    std::string error;
};

struct ValueCase {
    const char* text;
    const char* expected;  // "kind text", or the error's "Type code @line:column"
};

// A scope the test fills before it runs expressions over it.
class OperatorsTest : public ::testing::Test {
  protected:
    // Parses `text` as one expression and evaluates it to a value.
    Outcome run(const char* text) {
        Outcome out;
        if (!_run.parse(text, ScriptRun::kExpression)) {
            out.error = "parse failed: " + _run.error();
            return out;
        }
        // Success needs a true return and a result value. A run that returns true but leaves no
        // value goes on to the error branches below.
        if (_run.execute() && _run.resultValue() != nullptr) {
            out.value = kindName(_run.resultValue()) + " " + _run.result();
        } else if (_run.parser()->_error == nullptr) {
            out.error = "failed, no error";
        } else {
            out.error = std::string(Error::typeName(_run.parser()->_error->getType())) + " " +
                        std::to_string(_run.code()) + " @" + _run.where();
        }
        return out;
    }

    // A failure comes back with the prefix "error: ", which no expected value starts with, so the
    // comparison fails and prints the cause.
    std::string value(const char* text) {
        Outcome o = run(text);
        return o.error.empty() ? o.value : "error: " + o.error;
    }

    std::string error(const char* text) {
        Outcome o = run(text);
        return o.error.empty() ? "value: " + o.value : o.error;
    }

    // Each text's value (or, for `errors`, its error) is the one expected.
    template <size_t N>
    void expectTable(const ValueCase (&cases)[N], bool errors = false) {
        // The array size is deduced, so a table needs no end marker. EXPECT_EQ lets the other rows
        // run after a mismatch. Rows share one scope: what one row stores, the next one sees.
        for (const ValueCase& c : cases) {
            EXPECT_EQ(errors ? error(c.text) : value(c.text), c.expected) << c.text;
        }
    }

    void define(const char* name, Any* v) { _run.define(name, v); }

    std::string variable(const char* name) {
        Any* v = _run.value(name);
        if (v == nullptr) return "(none)";
        return kindName(v) + " " + _run.var(name);
    }

    Any* get(const char* name) { return _run.value(name); }

    // GoogleTest builds a new fixture object for each TEST_F, so variables, trace level and a
    // read-only scope don't reach the next test; within a test they last from run to run.
    ScriptRun _run;
};

}  // namespace

TEST_F(OperatorsTest, ArithmeticTakesTheWiderKindAndGroupsToTheRight) {
    // Operators of one level group to the right: 10 - 2 - 3 is 10 - (2 - 3) = 11. Precedence
    // between levels still holds, so 2 * 3 + 4 is 10. Booleans count as int32, and float outranks
    // int64. Integer division drops the fraction (-7 / 2 is -3), and a remainder has the sign of
    // its left operand. 0x10 + 010 is hexadecimal 16 plus octal 8.
    const ValueCase cases[] = {
        {"1 + 2", "int32 3"},          {"1 + 2L", "int64 3"},       {"1 + 2.0", "double 3.0"},
        {"1.5F + 1", "float 2.5"},     {"1L + 1.5F", "float 2.5"},  {"1.5F + 1.0", "double 2.5"},
        {"true + true", "int32 2"},    {"true - false", "int32 1"}, {"true * 2L", "int64 2"},
        {"false + 0.5", "double 0.5"}, {"10 - 2 - 3", "int32 11"},  {"(10 - 2) - 3", "int32 5"},
        {"2 * 3 + 4", "int32 10"},     {"7 / 2", "int32 3"},        {"-7 / 2", "int32 -3"},
        {"-7 % 2", "int32 -1"},        {"7L % -3L", "int64 1"},     {"5.5 % 2", "double 1.5"},
        {"-7.5 % 2", "double -1.5"},   {"5.5F % 2", "float 1.5"},   {"7.0 / 2", "double 3.5"},
        {"0x10 + 010", "int32 24"},
    };
    expectTable(cases);
}

TEST_F(OperatorsTest, IntegerArithmeticWrapsInItsOwnWidth) {
    // Only the low bits that fit the result's kind are kept: 65536 * 65536 is 2 to the 32nd, whose
    // low 32 bits are 0. The smallest value modulo -1 must give 0 without a plain C++ remainder,
    // which is undefined there because the quotient overflows.
    const ValueCase cases[] = {
        {"2147483647 + 1", "int32 -2147483648"},
        {"(-2147483647 - 1) - 1", "int32 2147483647"},
        {"65536 * 65536", "int32 0"},
        {"2147483647 * 2", "int32 -2"},
        {"2147483647L + 1", "int64 2147483648"},
        {"9223372036854775807L + 1L", "int64 -9223372036854775808"},
        {"(-2147483647 - 1) % -1", "int32 0"},
        {"(-9223372036854775807L - 1L) % -1L", "int64 0"},
    };
    expectTable(cases);
}

TEST_F(OperatorsTest, IntegerDivisionByZeroOrOverflowIsTypeError99) {
    // The smallest int32 divided by -1 would be 2147483648, which int32 can't hold, so it is
    // refused like a zero divisor instead of wrapping. A text is read as an integer first, so "5"
    // / 0 is an integer division too. The place is the operator's.
    const ValueCase cases[] = {
        {"1 / 0", "TypeError 99 @1:3"},
        {"1 % 0", "TypeError 99 @1:3"},
        {"1L / 0", "TypeError 99 @1:4"},
        {"true / false", "TypeError 99 @1:6"},
        {"true % false", "TypeError 99 @1:6"},
        {"(-2147483647 - 1) / -1", "TypeError 99 @1:19"},
        {"(-9223372036854775807L - 1L) / -1L", "TypeError 99 @1:30"},
        {"\"5\" / 0", "TypeError 99 @1:5"},
        {"\"5\" % 0L", "TypeError 99 @1:5"},
    };
    expectTable(cases, true);
    // Floating-point division follows IEEE 754.
    EXPECT_EQ(value("1 / 0.0 > 1.0e300"), "boolean true");
    // Comparing with a huge finite number shows an infinity and its sign without relying on how
    // infinity prints.
    EXPECT_EQ(value("-1 / 0.0 < -1.0e300"), "boolean true");
}

TEST_F(OperatorsTest, StringMeetingNumberIsReadAsThatNumbersKind) {
    // A text on either side of + concatenates. The other arithmetic operators read it as int64
    // beside an integer, so "10" - 3 is int64 7, and as double beside a float or double.
    // Unreadable text makes == and < false and != true instead of failing. Against a text, ==
    // tolerates a rounding difference: 0.1 + 0.2 is 0.30000000000000004 and still equals "0.3",
    // while "1.000001" is too far from 1.0.
    const ValueCase cases[] = {
        {"\"5\" + 1", "string \"51\""},
        {"1 + \"5\"", "string \"15\""},
        {"\"a\" + null", "string \"anull\""},
        {"undefined + \"a\"", "string \"undefineda\""},
        {"true + \"\"", "string \"true\""},
        {"\"x\" + 1.5", "string \"x1.5\""},
        {"\"a\" + \"b\"", "string \"ab\""},
        {"\"10\" - 3", "int64 7"},
        {"3 - \"10\"", "int64 -7"},
        {"\"0x10\" * 2", "int64 32"},
        {"\"-4\" * 2", "int64 -8"},
        {"\"7\" % 4", "int64 3"},
        {"\"9223372036854775807\" - (-1)", "int64 -9223372036854775808"},
        {"\"5\" == 5", "boolean true"},
        {"5L == \"5\"", "boolean true"},
        {"\"5\" === 5", "boolean false"},
        {"\"5\" !== 5", "boolean true"},
        {"\"abc\" == 5", "boolean false"},
        {"\"abc\" != 5", "boolean true"},
        {"\"abc\" != 0", "boolean true"},
        {"\"abc\" == 0", "boolean false"},
        {"\"abc\" < 5", "boolean false"},
        {"\"4\" < 5", "boolean true"},
        {"\"1.5\" == 1.5", "boolean true"},
        {"\"1.5\" != 1.5", "boolean false"},
        {"\"1.5\" === 1.5", "boolean false"},
        {"\"0.3\" == 0.1 + 0.2", "boolean true"},
        {"\"0.3\" != 0.1 + 0.2", "boolean true"},
        {"\"1.000001\" == 1.0", "boolean false"},
        {"\"1.000001\" != 1.0", "boolean true"},
        {"\"1.5\" * 2.0", "double 3.0"},
        {"\"1.5\" * 2.0F", "double 3.0"},
        {"\"2.5e2\" - 0.5", "double 249.5"},
        {"\"5.5\" % 2.0", "double 1.5"},
        {"\"2\" < 2.5", "boolean true"},
        // A text that is no unsigned decimal has no floating-point value: it
        // is treated as its integer twin treats a text that is no integer.
        {"\"abc\" == 1.5", "boolean false"},
        {"\"abc\" != 1.5", "boolean true"},
        {"\"abc\" < 1.5", "boolean false"},
        {"\"-1.5\" == -1.5", "boolean false"},
    };
    expectTable(cases);
    // Arithmetic has no answer for unreadable text as a comparison does, so it fails with 49;
    // "1.5" counts as unreadable beside the integer 2. Two texts under - or * fail with 99
    // instead.
    const ValueCase errors[] = {
        {"\"abc\" - 1", "TypeError 49 @1:7"},   {"2 * \"1.5\"", "TypeError 49 @1:3"},
        {"\"abc\" - 1.5", "TypeError 49 @1:7"}, {"\"a\" == true", "TypeError 99 @1:5"},
        {"\"a\" - \"b\"", "TypeError 99 @1:5"}, {"\"a\" * \"b\"", "TypeError 99 @1:5"},
    };
    expectTable(errors, true);
}

TEST_F(OperatorsTest, FloatingPointEqualityIsExactBetweenNumbers) {
    // Between two numbers == has no tolerance, unlike the text comparisons above. With NaN both <
    // and >= are false, so >= can't be worked out as the negation of <.
    const ValueCase cases[] = {
        {"0.1 + 0.2 == 0.3", "boolean false"}, {"0.1 + 0.2 != 0.3", "boolean true"},
        {"NaN == NaN", "boolean false"},       {"NaN != NaN", "boolean true"},
        {"NaN === NaN", "boolean false"},      {"NaN !== NaN", "boolean true"},
        {"NaN < 1", "boolean false"},          {"NaN >= 1", "boolean false"},
    };
    expectTable(cases);
}

TEST_F(OperatorsTest, EqualityAndComparisonAcrossKinds) {
    // == brings numbers to a common kind, while === wants the same kind from the start: 1 === 1L
    // is false. Texts are ordered by character code, B (66) before a (97), and the first
    // difference decides, so "b" is greater than "ab".
    const ValueCase cases[] = {
        {"1 == 1.0", "boolean true"},         {"1 === 1.0", "boolean false"},
        {"1 === 1", "boolean true"},          {"1 !== 1", "boolean false"},
        {"1 === 1L", "boolean false"},        {"1L === 1L", "boolean true"},
        {"1.5F === 1.5F", "boolean true"},    {"1.5F == 1.5", "boolean true"},
        {"true == 1", "boolean true"},        {"true === 1", "boolean false"},
        {"true === true", "boolean true"},    {"true != false", "boolean true"},
        {"false < true", "boolean true"},     {"2 > 1L", "boolean true"},
        {"1 <= 1.0", "boolean true"},         {"-1 < 0", "boolean true"},
        {"-1L >= 0", "boolean false"},        {"\"a\" < \"b\"", "boolean true"},
        {"\"B\" < \"a\"", "boolean true"},    {"\"b\" >= \"b\"", "boolean true"},
        {"\"b\" > \"ab\"", "boolean true"},   {"\"a\" == \"a\"", "boolean true"},
        {"\"a\" === \"a\"", "boolean true"},  {"\"a\" != \"b\"", "boolean true"},
        {"\"a\" !== \"a\"", "boolean false"},
    };
    expectTable(cases);
}

TEST_F(OperatorsTest, NullAndUndefinedTakePartInEqualityOnly) {
    const ValueCase cases[] = {
        {"null == undefined", "boolean true"},
        {"null === undefined", "boolean false"},
        {"null == null", "boolean true"},
        {"null === null", "boolean true"},
        {"null != 0", "boolean true"},
        {"null == 0", "boolean false"},
        {"0 == null", "boolean false"},
        {"undefined == null", "boolean true"},
        {"undefined === null", "boolean false"},
        {"undefined !== null", "boolean true"},
        {"undefined === undefined", "boolean true"},
        {"undefined == 0", "boolean false"},
        {"undefined != 0", "boolean true"},
        {"\"a\" == null", "boolean false"},
    };
    expectTable(cases);
    const ValueCase errors[] = {
        {"null + 1", "TypeError 99 @1:6"},
        {"1 - null", "TypeError 99 @1:3"},
        {"undefined < 1", "TypeError 99 @1:11"},
        {"null < null", "TypeError 99 @1:6"},
    };
    expectTable(errors, true);
}

TEST_F(OperatorsTest, ObjectsRefuseArithmeticAndComparison) {
    define("o", new Any(new Attributes()));
    // An object isn't even comparable with itself. The code depends on the partner: a boolean on
    // either side gives ReferenceError 21, a bit operator TypeError 101, the other pairs TypeError
    // 99.
    const ValueCase errors[] = {
        {"o * o", "TypeError 99 @1:3"},         {"o == o", "TypeError 99 @1:3"},
        {"1 + o", "TypeError 99 @1:3"},         {"o < 1.5", "TypeError 99 @1:3"},
        {"true + o", "ReferenceError 21 @1:6"}, {"o == false", "ReferenceError 21 @1:3"},
        {"o & 1", "TypeError 101 @1:3"},        {"o == \"a\"", "TypeError 99 @1:3"},
        {"\"a\" < o", "TypeError 99 @1:5"},
    };
    expectTable(errors, true);
}

TEST_F(OperatorsTest, BitAndShiftOperatorsOnInt32AndInt64) {
    // Shift counts are masked by the width: for int32 33 & 31 = 1 and -1 & 31 = 31, for int64 65 &
    // 63 = 1. An int64 count widens the shifted value, so 1 << 33L is 8589934592. An int64 under
    // >>> is cut to its low 32 bits and takes a five-bit count: -1L >>> 0 is 4294967295, and 36 &
    // 31 = 4 leaves 268435455.
    const ValueCase cases[] = {
        {"1 << 33", "int32 2"},
        {"1 << 31", "int32 -2147483648"},
        {"1 << -1", "int32 -2147483648"},
        {"1L << 33", "int64 8589934592"},
        {"1L << 63", "int64 -9223372036854775808"},
        {"1 << 33L", "int64 8589934592"},
        {"-8 >> 1", "int32 -4"},
        {"-8L >> 65", "int64 -4"},
        {"-1 >>> 28", "int32 15"},
        {"-1 >>> 0", "int32 -1"},
        {"-1L >>> 0", "int64 4294967295"},
        {"-1L >>> 36", "int64 268435455"},
        {"6 & 3", "int32 2"},
        {"6 | 3", "int32 7"},
        {"6 ^ 3", "int32 5"},
        {"5L & 3", "int64 1"},
        {"0xF0 | 0x0FL", "int64 255"},
        {"-1L ^ 1", "int64 -2"},
        {"~5", "int32 -6"},
        {"~(-2147483647 - 1)", "int32 2147483647"},
        {"~0L", "int64 -1"},
    };
    expectTable(cases);
    // Bit operators convert nothing: a boolean, a text, null and even 3.0 are refused.
    const ValueCase errors[] = {
        {"5 & 3.0", "TypeError 101 @1:3"},    {"true | false", "TypeError 101 @1:6"},
        {"\"1\" << 2", "TypeError 101 @1:5"}, {"1.5F >> 1", "TypeError 101 @1:6"},
        {"null ^ 1", "TypeError 101 @1:6"},   {"1L >>> 2.0", "TypeError 101 @1:4"},
        {"~1.5", "TypeError 101 @1:1"},       {"~\"1\"", "TypeError 101 @1:1"},
        {"~true", "TypeError 101 @1:1"},
    };
    expectTable(errors, true);
}

TEST_F(OperatorsTest, UnaryMinusAndNot) {
    // The smallest int32 has no positive counterpart, so its negation wraps back to itself.
    const ValueCase cases[] = {
        {"-(-2147483647 - 1)", "int32 -2147483648"},
        {"-(2L)", "int64 -2"},
        {"-(1.5F)", "float -1.5"},
        {"-2.5", "double -2.5"},
        {"!true", "boolean false"},
        {"!(1 > 2)", "boolean true"},
    };
    expectTable(cases);
    // The sign of a zero is flipped, not lost.
    EXPECT_EQ(value("1 / -0.0 < 0"), "boolean true");
    // Minus reports its own column, 1, while ! reports its operand's, 2. Only booleans can be
    // negated with !, so 1 and the text "true" aren't converted.
    const ValueCase errors[] = {
        {"-\"a\"", "TypeError 99 @1:1"},      {"-true", "TypeError 99 @1:1"},
        {"-null", "TypeError 99 @1:1"},       {"!1", "SyntaxError 97 @1:2"},
        {"!\"true\"", "SyntaxError 97 @1:2"},
    };
    expectTable(errors, true);
}

TEST_F(OperatorsTest, IncrementsGiveTheOldOrTheNewValueAndStoreTheNew) {
    // The steps build on each other: x goes 1, 2, 3, 2, 1, and the compound assignments at the end
    // start from that last 1.
    define("x", new Any(1));
    EXPECT_EQ(value("x++"), "int32 1");
    EXPECT_EQ(variable("x"), "int32 2");
    EXPECT_EQ(value("++x"), "int32 3");
    EXPECT_EQ(variable("x"), "int32 3");
    EXPECT_EQ(value("x--"), "int32 3");
    EXPECT_EQ(value("--x"), "int32 1");
    EXPECT_EQ(variable("x"), "int32 1");

    define("d", new Any(1.5));
    EXPECT_EQ(value("d++"), "double 1.5");
    EXPECT_EQ(variable("d"), "double 2.5");

    define("f", new Any(1.5F));
    EXPECT_EQ(value("--f"), "float 0.5");
    EXPECT_EQ(variable("f"), "float 0.5");

    define("l", new Any(5LL));
    EXPECT_EQ(value("l--"), "int64 5");
    EXPECT_EQ(variable("l"), "int64 4");

    define("m", new Any(2147483647));
    EXPECT_EQ(value("++m"), "int32 -2147483648");
    EXPECT_EQ(value("--m"), "int32 2147483647");

    // A compound assignment reads the target through the operation.
    EXPECT_EQ(value("x += 2"), "int32 3");
    // 3 - 5L is int64, and the variable takes over the kind of the result along with its value.
    EXPECT_EQ(value("x -= 5L"), "int64 -2");
    EXPECT_EQ(variable("x"), "int64 -2");
}

TEST_F(OperatorsTest, IncrementDropsTheSubtype) {
    auto* date = new Any(1000LL);
    date->setMtsType(Any::kMtsDate);
    define("t", date);
    // rfind with position 0 is a starts-with test: only the kind is fixed, not how a value with a
    // subtype prints.
    EXPECT_EQ(run("t++").value.rfind("int64 ", 0), 0u);
    Any* now = get("t");
    ASSERT_NE(now, nullptr);
    EXPECT_EQ(now->getType(), Any::kInt64);
    EXPECT_EQ(now->getInt64(), 1001);
    EXPECT_EQ(now->getMtsType(), 0);
}

TEST_F(OperatorsTest, IncrementsOfElementsAndMembers) {
    auto* array = new AnyArray();
    array->append(new Any(1));
    array->append(new Any(2));
    define("a", new Any(static_cast<Translatable*>(array)));
    EXPECT_EQ(value("a[0]++"), "int32 1");
    EXPECT_EQ(value("++a[1]"), "int32 3");
    // Reading the array itself shows that the new numbers went into the shared object and not into
    // a copy.
    EXPECT_EQ(textOf(array->get(0)), "2");
    EXPECT_EQ(textOf(array->get(1)), "3");

    auto* object = new Attributes();
    object->addAttribute("n", new Any(10LL), 0);
    define("o", new Any(static_cast<Translatable*>(object)));
    EXPECT_EQ(value("o.n--"), "int64 10");
    EXPECT_EQ(value("--o.n"), "int64 8");
    EXPECT_EQ(textOf(object->getAttribute("n")), "8");
}

TEST_F(OperatorsTest, IncrementFailures) {
    define("s", new Any("a"));
    define("b", new Any(true));
    define("z", new Any());
    define("n", new Any(1));
    // Postfix failures point at the operator. Code 98 is for operands that can't be assigned to
    // and points at the operand's start: in -n++ that is the minus, so ++ applies to -n and not to
    // n. An undeclared target gives a TypeError, while reading a missing name gives a
    // ReferenceError with the same code 46.
    const ValueCase errors[] = {
        {"s++", "TypeError 49 @1:2"},           {"++s", "TypeError 49 @1:1"},
        {"b--", "TypeError 49 @1:2"},           {"z++", "TypeError 49 @1:2"},
        {"5++", "SyntaxError 98 @1:1"},         {"-n++", "SyntaxError 98 @1:1"},
        {"undeclared++", "TypeError 46 @1:11"},
    };
    expectTable(errors, true);
    EXPECT_EQ(variable("s"), "string \"a\"");
    EXPECT_EQ(variable("b"), "boolean true");
    EXPECT_EQ(variable("n"), "int32 1");
}

TEST_F(OperatorsTest, IncrementWhoseWriteIsRefusedLeavesTheTargetAlone) {
    // x has to be defined before the scope turns read-only, as a read-only scope refuses new
    // variables.
    define("x", new Any(1));
    _run.scope()->setReadOnly(true);
    _run.traceLevel = 1;
    EXPECT_EQ(error("x++"), "TypeError 46 @1:2");
    EXPECT_NE(
        _run.trace().find("IncrementAstNode::evaluateToValue(): Assignable assignment failed\n"),
        std::string::npos);
    EXPECT_EQ(error("++x"), "TypeError 46 @1:1");
    // The old value must survive, so the increment may not change the stored Any before the write
    // is accepted.
    EXPECT_EQ(variable("x"), "int32 1");
}

TEST_F(OperatorsTest, RightOperandIsNotEvaluatedWhenTheLeftFails) {
    // n is the witness: had the right side run, it would be 2 afterwards, which the error alone
    // would not show.
    define("n", new Any(1));
    const ValueCase errors[] = {
        {"missing + n++", "ReferenceError 46 @1:1"},
        {"missing == n++", "ReferenceError 46 @1:1"},
        {"missing << n++", "ReferenceError 46 @1:1"},
    };
    expectTable(errors, true);
    EXPECT_EQ(variable("n"), "int32 1");
}

TEST_F(OperatorsTest, MathOpTracesBothOperands) {
    _run.traceLevel = 1;
    EXPECT_EQ(value("1.5 * \"2\""), "double 3.0");
    EXPECT_NE(_run.trace().find("MathOp: left = 1.5, right = \"2\"\n"), std::string::npos)
        << _run.trace();
    // A higher trace level lets fewer messages through. The check below also relies on each run
    // starting with an empty trace, as the first run did write the line.
    _run.traceLevel = 2;
    EXPECT_EQ(value("1.5 * \"2\""), "double 3.0");
    EXPECT_EQ(_run.trace().find("MathOp:"), std::string::npos);
}

TEST_F(OperatorsTest, OperatorsInAScript) {
    // s += i appends each number as text. Three increments take n from 2147483646 past the int32
    // limit to -2147483647. a[1] becomes 20, and subtracting the text "5" makes t an int64.
    ASSERT_TRUE(
        _run.run("let i = 0; let s = \"\"; let n = 2147483646;"
                 "while (i < 3) { s += i; i++; n++; }"
                 "let a = [1, 2]; a[1] *= 10; let t = a[1] - \"5\";"))
        << _run.error();
    EXPECT_EQ(variable("s"), "string \"012\"");
    EXPECT_EQ(variable("i"), "int32 3");
    EXPECT_EQ(variable("n"), "int32 -2147483647");
    EXPECT_EQ(variable("t"), "int64 15");
    // u - 1 is 0, so the division fails before anything is assigned and u keeps 1. Column 18 is
    // the slash.
    EXPECT_FALSE(_run.run("let u = 1; u = u / (u - 1);"));
    EXPECT_EQ(_run.error(), "TypeError: Operand illegal for math operation\n    at: test:1:18");
    EXPECT_EQ(variable("u"), "int32 1");
}

TEST(ConcatenationLimitTest, AStringDoubledWithoutEndFailsAtTheLimit) {
    ScriptRun r;
    ASSERT_TRUE(r.parse("let s = \"x\"; let n = 0; while (true) { s = s + s; n = n + 1; }"));
    // Nine doublings of one character give 512; the tenth would need 1024, over the limit. n is
    // counted after the concatenation, so it stops at 9. The limit is set on the parser that will
    // execute, hence after the parse.
    r.parser()->_maxStringLength = 1000;
    EXPECT_FALSE(r.execute());
    EXPECT_EQ(r.code(), 39) << r.error();
    EXPECT_EQ(r.var("n"), "9");
    // Up to the limit exactly is fine.
    ASSERT_TRUE(r.parse("let t = \"ab\"; let m = 0; while (m < 9) { t = t + t; m = m + 1; }"));
    // Two characters doubled nine times make 2 * 512 = 1024, equal to the limit: only a longer
    // string is refused.
    r.parser()->_maxStringLength = 1024;
    EXPECT_TRUE(r.execute()) << r.error();
    // Without a host's limit, the default ends the terabyte a script asks for
    // long before memory does.
    ASSERT_TRUE(r.parse("let u = \"x\"; let k = 0; while (k < 40) { u = u + u; k = k + 1; }"));
    EXPECT_FALSE(r.execute());
    EXPECT_EQ(r.code(), 39) << r.error();
    // 26 doublings reach 67108864 characters and the next, 134217728, is refused, so the default
    // limit lies between the two.
    EXPECT_EQ(r.var("k"), "26");
    // An eval keeps to the limit of the script that runs it.
    ScriptRun e;
    e.define("eval", new Any(new EvalFunction()));
    // Twenty doublings would end at 1048576 characters, well under what the default was just seen
    // to allow, so only a limit passed on to the eval can stop j at 9.
    ASSERT_TRUE(e.parse("let v = \"x\"; let j = 0; while (j < 20) { eval(\"v = v + v;\"); j = j + 1; }"));
    e.parser()->_maxStringLength = 1000;
    EXPECT_FALSE(e.execute());
    EXPECT_EQ(e.code(), 39) << e.error();
    EXPECT_EQ(e.var("j"), "9");
}
