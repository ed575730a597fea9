/*
 * Looks up script math members by name and computes them on doubles. A function call is matched
 * first against a table of one-argument functions, then against the few with other argument
 * counts, while constants come from a second table. Arguments pass through one conversion helper,
 * whose failure becomes the illegal-argument status before a result is allocated. Names found in
 * neither table go to the base class. No state is kept between calls here, except what rand()
 * holds for the process.
 */
#include "xpl/jsmath.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <numbers>

#include "object/any.h"
#include "xpl/parser.h"

namespace {

constexpr int kNotImplemented = 21;
constexpr int kIllegalArgument = 24;

// Numbers give their value; anything else what the value layer converts
// (texts marked as numbers). False when it does not convert.
bool toDouble(Parser* parser, const Any* value, double& out) {
    // A missing argument arrives as the null that ends the argument list, so this test is what
    // turns it into a failed conversion.
    if (value == nullptr) return false;
    if (!value->isEncoded()) {
        switch (value->getType()) {
            case Any::kInt32:
                out = value->getInt32();
                return true;
            case Any::kInt64:
                // Integers beyond 2^53 are rounded: 9007199254740993 becomes 9007199254740992.
                out = static_cast<double>(value->getInt64());
                return true;
            case Any::kFloat:
                out = value->getFloat();
                return true;
            case Any::kDouble:
                out = value->getDouble();
                return true;
            default:
                break;
        }
    }
    // The local keeps out unchanged when the conversion fails.
    double converted = 0;
    if (!value->convertToDouble(parser, converted)) return false;
    out = converted;
    return true;
}

using Unary = double (*)(double);

// Ties a name's row to its function. The rows are positions in Parser::_strings, so reordering
// that table without changing these numbers would bind names to the wrong functions.
struct UnaryRow {
    int row;  // of _strings
    Unary fn;
};

// Row by row of the member-name table (56 to 73), the one-argument functions.
const UnaryRow kUnary[] = {
    {56, [](double x) { return std::fabs(x); }}, {57, [](double x) { return std::acos(x); }},
    {58, [](double x) { return std::asin(x); }}, {59, [](double x) { return std::atan(x); }},
    {61, [](double x) { return std::ceil(x); }}, {62, [](double x) { return std::cos(x); }},
    {63, [](double x) { return std::exp(x); }},  {64, [](double x) { return std::floor(x); }},
    {65, [](double x) { return std::log(x); }},  {70, [](double x) { return std::round(x); }},
    {71, [](double x) { return std::sin(x); }},  {72, [](double x) { return std::sqrt(x); }},
    {73, [](double x) { return std::tan(x); }},
};

// The rows missing from kUnary: these functions take two arguments, a varying number or none, so
// callMemberFn handles each itself.
constexpr int kAtan2 = 60;
constexpr int kMax = 66;
constexpr int kMin = 67;
constexpr int kPow = 68;
constexpr int kRandom = 69;

bool is(const char* name, int row) {
    return strcmp(name, Parser::_strings[row]) == 0;
}

struct Constant {
    const char* name;
    double value;
};

const Constant kConstants[] = {
    {"E", std::numbers::e},
    {"LN2", std::numbers::ln2},
    {"LN10", std::numbers::ln10},
    {"LOG2E", std::numbers::log2e},
    {"LOG10E", std::numbers::log10e},
    {"PI", std::numbers::pi},
    // Halving is exact, so this is also the double nearest to the root of 1/2.
    {"SQRT1_2", std::numbers::sqrt2 / 2},
    {"SQRT2", std::numbers::sqrt2},
};

}  // namespace

int JSMath::setField(Parser*, const char*, Any*) {
    return kNotImplemented;
}

char* JSMath::toString(Parser*) {
    return strdup("");
}

int JSMath::isEqual(const Principal*, bool*, const Translatable*) const {
    return 0;
}

int JSMathPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self,
                                  const char* name, Any** args) {
    *result = nullptr;
    Any* none[] = {nullptr};
    // A null list becomes an empty one, so args[0] can be read below without a further test.
    if (args == nullptr) args = none;
    double x = 0;
    double y = 0;
    for (const UnaryRow& u : kUnary) {
        if (!is(name, u.row)) continue;
        if (!toDouble(parser, args[0], x)) return kIllegalArgument;
        *result = new Any(u.fn(x));
        return 0;
    }
    if (is(name, kAtan2) || is(name, kPow)) {
        if (!toDouble(parser, args[0], x)) return kIllegalArgument;
        // Reading args[1] stays within the list, because args[0] has just converted and so was not
        // the closing null.
        if (!toDouble(parser, args[1], y)) return kIllegalArgument;
        *result = new Any(is(name, kPow) ? std::pow(x, y) : std::atan2(x, y));
        return 0;
    }
    if (is(name, kMax) || is(name, kMin)) {
        bool max = is(name, kMax);
        if (!toDouble(parser, args[0], x)) return kIllegalArgument;
        // The first argument that does not convert ends the scan; a NaN never
        // compares greater or smaller, so it never replaces the current value.
        for (int i = 1; args[i] != nullptr; i++) {
            if (!toDouble(parser, args[i], y)) break;
            // For max(3, 7, 5), x goes from 3 to 7 and 5 leaves it there; min keeps 3.
            if (max ? y > x : y < x) x = y;
        }
        *result = new Any(x);
        return 0;
    }
    if (is(name, kRandom)) {
        // The module does not seed the generator: that is the embedding's.
        *result = new Any(static_cast<double>(rand()) / 2147483647.0);
        return 0;
    }
    return Translatable::callMemberFn(parser, result, self, name, args);
}

int JSMathPrototype::getField(Parser* parser, Any** result, const char* name) const {
    // Constants are matched by their own literal names, not through Parser::_strings, so they
    // don't depend on its row order.
    for (const Constant& c : kConstants) {
        if (strcmp(name, c.name) == 0) {
            *result = new Any(c.value);
            return 0;
        }
    }
    return Translatable::getField(parser, result, name);
}

int JSMathPrototype::construct(Parser*, Any**, Translatable** object) const {
    *object = new JSMath();
    return 0;
}

int JSMathXlator(MessageBase*, Translatable**, int) {
    return -1;
}
