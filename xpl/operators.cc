// The evaluation of the operator nodes: arithmetic, comparison and equality
// (`mathOp`), bit and shift operators (`bitOp`), unary minus, `!`, `~`, and
// `++`/`--`.
//
// The rules are the language's own and stored scripts rely on them: there is no
// conversion to boolean, `+` concatenates as soon as one side is a string, two
// numbers meet in the wider kind (double over float over int64 over int32) and
// integers wrap instead of widening, and a string meeting a number is read as
// that number's kind. Integer arithmetic goes through unsigned operations so
// that wrapping is defined; integer division by zero (and the most negative
// integer divided by -1) is a recorded TypeError 99, never a trap. Operands
// that the rules refuse without a code of their own (null or undefined outside
// equality, arithmetic between two texts, a text meeting a boolean or an
// object) record TypeError 99 as well: every failure says why.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "object/any.h"
#include "xpl/ast.h"
#include "xpl/error.h"
#include "xpl/lex.h"
#include "xpl/parser.h"

namespace {

using AnyPtr = std::unique_ptr<Any>;

constexpr int kIllegalMath = 99;     // "Operand illegal for math operation"
constexpr int kIllegalBinary = 101;  // "Operand illegal for binary operation"
constexpr int kNotConvertible = 49;  // "Object cannot be converted to a useful type"
constexpr int kNotImplemented = 21;  // "Not Implemented"
constexpr int kNotAssignable = 98;   // "Expected assignable value"
constexpr int kTooLong = 39;         // "System resource not available": past the string limit

// The tag the rules look at. An encoded value is a held object whatever its
// tag says, so it never counts as a number or a string.
int tagOf(const Any* value) {
    return value->isEncoded() ? Any::kNoType : value->getType();
}

bool isNumber(int tag) {
    return tag == Any::kInt32 || tag == Any::kInt64 || tag == Any::kFloat || tag == Any::kDouble;
}

bool isIntegerTag(int tag) {
    return tag == Any::kInt32 || tag == Any::kInt64;
}

// A string's characters; a null text reads as the empty text.
const char* textOf(const Any* value) {
    const char* s = value->getString();
    return s == nullptr ? "" : s;
}

bool isComparison(int code) {
    return code == OP_LESS || code == OP_LESS_EQUAL || code == OP_GREATER ||
           code == OP_GREATER_EQUAL;
}

// `<`, `<=`, `>`, `>=`, `==`, `!=` on two values of one kind; any comparison
// with a NaN is false but `!=`, which is true.
template <typename T>
bool compareValues(int code, T l, T r) {
    switch (code) {
        case OP_LESS:
            return l < r;
        case OP_LESS_EQUAL:
            return l <= r;
        case OP_GREATER:
            return l > r;
        case OP_GREATER_EQUAL:
            return l >= r;
        case OP_EQUAL:
            return l == r;
        default:  // OP_NOT_EQUAL
            return !(l == r);
    }
}

// Wrapping integer arithmetic of one width (int32_t or int64_t). Division
// truncates toward zero; the remainder takes the sign of the left operand.
// False for a division or remainder by zero and for the most negative value
// divided by -1, which the callers report.
template <typename T>
bool integerArithmetic(int code, T l, T r, T& out) {
    using U = std::make_unsigned_t<T>;
    const U ul = static_cast<U>(l);
    const U ur = static_cast<U>(r);
    switch (code) {
        case OP_PLUS:
            out = static_cast<T>(static_cast<U>(ul + ur));
            return true;
        case OP_MINUS:
            out = static_cast<T>(static_cast<U>(ul - ur));
            return true;
        case OP_TIMES:
            out = static_cast<T>(static_cast<U>(ul * ur));
            return true;
        case OP_DIVIDE:
            if (r == 0) return false;
            if (r == -1 && l == std::numeric_limits<T>::min()) return false;
            out = static_cast<T>(l / r);
            return true;
        default:  // OP_MODULO
            if (r == 0) return false;
            // The remainder of any value by -1 is 0; computing it could trap.
            out = r == -1 ? 0 : static_cast<T>(l % r);
            return true;
    }
}

template <typename T>
T floatingArithmetic(int code, T l, T r) {
    switch (code) {
        case OP_PLUS:
            return l + r;
        case OP_MINUS:
            return l - r;
        case OP_TIMES:
            return l * r;
        case OP_DIVIDE:
            return l / r;
        default:  // OP_MODULO, in double precision
            return static_cast<T>(std::fmod(static_cast<double>(l), static_cast<double>(r)));
    }
}

// The kinds two numbers meet in, widest last.
enum class Kind { Bool, Int32, Int64, Float, Double };

int kindTag(Kind kind) {
    switch (kind) {
        case Kind::Bool:
            return Any::kBool;
        case Kind::Int32:
            return Any::kInt32;
        case Kind::Int64:
            return Any::kInt64;
        case Kind::Float:
            return Any::kFloat;
        default:
            return Any::kDouble;
    }
}

// A boolean or number turned into a kind at least as wide as its own.
int32_t asInt32(const Any* v) {
    return tagOf(v) == Any::kBool ? (v->getBool() ? 1 : 0) : v->getInt32();
}

int64_t asInt64(const Any* v) {
    if (tagOf(v) == Any::kInt64) return v->getInt64();
    return asInt32(v);
}

float asFloat(const Any* v) {
    if (tagOf(v) == Any::kFloat) return v->getFloat();
    return static_cast<float>(asInt64(v));
}

double asDouble(const Any* v) {
    switch (tagOf(v)) {
        case Any::kDouble:
            return v->getDouble();
        case Any::kFloat:
            return static_cast<double>(v->getFloat());
        default:
            return static_cast<double>(asInt64(v));
    }
}

// The numeric rules within one kind of two numbers or booleans.
template <typename T>
bool numericResult(Parser* parser, AstNode* node, int code, T l, T r, bool sameTags, Any** result) {
    if (isComparison(code) || code == OP_EQUAL || code == OP_NOT_EQUAL) {
        *result = new Any(compareValues(code, l, r));
        return true;
    }
    if (code == OP_IDENTICAL || code == OP_NOT_IDENTICAL) {
        bool identical = sameTags && l == r;
        *result = new Any(code == OP_IDENTICAL ? identical : !identical);
        return true;
    }
    if constexpr (std::is_floating_point_v<T>) {
        *result = new Any(floatingArithmetic(code, l, r));
        return true;
    } else {
        T out = 0;
        if (!integerArithmetic(code, l, r, out)) {
            parser->throwErrorCode(node, Error::TypeError, kIllegalMath);
            return false;
        }
        // The boolean kind computes and gives an int32.
        if constexpr (std::is_same_v<T, int32_t>) {
            *result = new Any(static_cast<int>(out));
        } else {
            *result = new Any(static_cast<long long>(out));
        }
        return true;
    }
}

// Two operands, neither a string, null or undefined.
bool numericOp(Parser* parser, AstNode* node, int code, const Any* l, const Any* r, Any** result) {
    const int lt = tagOf(l);
    const int rt = tagOf(r);
    const bool lNumeric = isNumber(lt) || lt == Any::kBool;
    const bool rNumeric = isNumber(rt) || rt == Any::kBool;
    if (!lNumeric && !rNumeric) {
        parser->throwErrorCode(node, Error::TypeError, kIllegalMath);
        return false;
    }
    if (!lNumeric || !rNumeric) {
        // A number meeting a char, an object or an array has no value in any
        // kind: refused like two such operands. A boolean meeting one is the
        // documented ReferenceError 21.
        if (!isNumber(lt) && !isNumber(rt)) {
            parser->throwErrorCode(node, Error::ReferenceError, kNotImplemented);
        } else {
            parser->throwErrorCode(node, Error::TypeError, kIllegalMath);
        }
        return false;
    }
    Kind kind = Kind::Bool;
    if (lt == Any::kDouble || rt == Any::kDouble) {
        kind = Kind::Double;
    } else if (lt == Any::kFloat || rt == Any::kFloat) {
        kind = Kind::Float;
    } else if (lt == Any::kInt64 || rt == Any::kInt64) {
        kind = Kind::Int64;
    } else if (lt == Any::kInt32 || rt == Any::kInt32) {
        kind = Kind::Int32;
    }
    const bool sameTags = lt == kindTag(kind) && rt == kindTag(kind);
    switch (kind) {
        case Kind::Double:
            return numericResult(parser, node, code, asDouble(l), asDouble(r), sameTags, result);
        case Kind::Float:
            return numericResult(parser, node, code, asFloat(l), asFloat(r), sameTags, result);
        case Kind::Int64:
            return numericResult(parser, node, code, asInt64(l), asInt64(r), sameTags, result);
        default:
            return numericResult(parser, node, code, asInt32(l), asInt32(r), sameTags, result);
    }
}

// A string and a float or double, compared and computed as doubles.
// A text that is no unsigned decimal number has no value here: it is refused
// like its integer twin (TypeError 49 for arithmetic, false for comparisons,
// true for `!=`) rather than computed from an unset number.
bool stringDoubleOp(Parser* parser, AstNode* node, int code, const Any* l, const Any* r,
                    bool leftIsString, Any** result) {
    const Any* text = leftIsString ? l : r;
    const Any* number = leftIsString ? r : l;
    double converted = 0.0;
    const bool ok = Lex::convertToDouble(textOf(text), converted);
    const double n = asDouble(number);
    const double dl = leftIsString ? converted : n;
    const double dr = leftIsString ? n : converted;
    switch (code) {
        case OP_IDENTICAL:
            *result = new Any(false);
            return true;
        case OP_NOT_IDENTICAL:
            *result = new Any(true);
            return true;
        case OP_EQUAL:
            // Texts of decimal fractions rarely give the exact binary value.
            *result = new Any(ok && std::fabs(dl - dr) < 1e-11);
            return true;
        case OP_NOT_EQUAL:
            // Not the opposite of `==`: values closer than the tolerance are both.
            *result = new Any(!ok || dl != dr);
            return true;
        default:
            break;
    }
    if (isComparison(code)) {
        *result = new Any(ok && compareValues(code, dl, dr));
        return true;
    }
    if (!ok) {
        parser->throwErrorCode(node, Error::TypeError, kNotConvertible);
        return false;
    }
    *result = new Any(floatingArithmetic(code, dl, dr));
    return true;
}

// A string and an int32 or int64, compared and computed as int64.
bool stringIntegerOp(Parser* parser, AstNode* node, int code, const Any* l, const Any* r,
                     bool leftIsString, Any** result) {
    const Any* text = leftIsString ? l : r;
    const Any* number = leftIsString ? r : l;
    long long converted = 0;
    const bool ok = Lex::convertToInt64(textOf(text), converted);
    const int64_t n = asInt64(number);
    const int64_t il = leftIsString ? converted : n;
    const int64_t ir = leftIsString ? n : converted;
    switch (code) {
        case OP_IDENTICAL:
            *result = new Any(false);
            return true;
        case OP_NOT_IDENTICAL:
            *result = new Any(true);
            return true;
        case OP_NOT_EQUAL:
            *result = new Any(!ok || il != ir);
            return true;
        default:
            break;
    }
    if (isComparison(code) || code == OP_EQUAL) {
        *result = new Any(ok && compareValues(code, il, ir));
        return true;
    }
    if (!ok) {
        parser->throwErrorCode(node, Error::TypeError, kNotConvertible);
        return false;
    }
    int64_t out = 0;
    if (!integerArithmetic(code, il, ir, out)) {
        parser->throwErrorCode(node, Error::TypeError, kIllegalMath);
        return false;
    }
    *result = new Any(static_cast<long long>(out));
    return true;
}

// A value's text for concatenation: a string's own characters, read in
// place, else its text form, held here.
class ConcatText {
  public:
    ConcatText(Parser* parser, Any* value) {
        if (tagOf(value) == Any::kString) {
            _view = textOf(value);
            return;
        }
        _made = value->toString(parser);
        if (_made != nullptr) _view = _made;
    }
    ConcatText(const ConcatText&) = delete;
    ConcatText& operator=(const ConcatText&) = delete;
    ~ConcatText() { free(_made); }
    std::string_view view() const { return _view; }

  private:
    char* _made = nullptr;
    std::string_view _view;
};

void traceOperands(Parser* parser, Any* l, Any* r) {
    if (parser->_traceLevel > 1) return;
    char* lt = l->toString(parser);
    char* rt = r->toString(parser);
    parser->printf(1, "MathOp: left = %s, right = %s\n", lt == nullptr ? "(null)" : lt,
                   rt == nullptr ? "(null)" : rt);
    free(lt);
    free(rt);
}


// An operand's value: borrowed from a literal or a variable where that is
// safe, copied into the operand where the variable could change before the
// operator runs, else the value evaluateToValue made. Operators only read it.
class Operand {
  public:
    Operand() = default;
    Operand(const Operand&) = delete;
    Operand& operator=(const Operand&) = delete;

    // False after a failure of the evaluation (recorded as evaluateToValue does).
    bool take(Parser* parser, ExprAstNode* node, bool mayBorrow) {
        if (node->isArithmetic() &&
            static_cast<BinaryExprAstNode*>(node)->computePlain(parser, &_copy)) {
            _value = &_copy;
            return true;
        }
        if (const Any* plain = node->peekValue(parser)) {
            if (mayBorrow) {
                _value = const_cast<Any*>(plain);
            } else {
                _copy = *plain;
                _value = &_copy;
            }
            return true;
        }
        Any* raw = nullptr;
        // The tries above are evaluateToValue's inline ones.
        if (!node->evaluateToValueFully(parser, &raw)) {
            delete raw;
            return false;
        }
        _owned.reset(raw);
        _value = raw;
        return true;
    }
    Any* get() const { return _value; }
    // The value evaluateToValue made, handed over for reuse as the result;
    // null when the operand made none. get() is not used after.
    Any* releaseOwned() { return _owned.release(); }

  private:
    Any* _value = nullptr;
    Any _copy;
    AnyPtr _owned;
};

}  // namespace

bool BinaryExprAstNode::mathOp(Parser* parser, _OPCODE code, Any** result) {
    const bool arithmetic = code >= OP_PLUS && code <= OP_MODULO;
    // Two plain int32 operands: the int32 path below, without the operands'
    // values. Anything else (an overflow too) goes the whole way.
    if (arithmetic && code == operatorCode()) {
        int32_t value = 0;
        if (computeInt32(parser, &value)) {
            *result = new Any(static_cast<int>(value));
            return true;
        }
    }
    Operand l;
    Operand r;
    // The left value may be borrowed only when reading the right one cannot
    // change it.
    if (!l.take(parser, left, right->isPlainRead())) return false;
    if (!r.take(parser, right, true)) return false;
    traceOperands(parser, l.get(), r.get());

    const int lt = tagOf(l.get());
    const int rt = tagOf(r.get());
    // Two int32s, as the numeric rules below compute them.
    if (arithmetic && lt == Any::kInt32 && rt == Any::kInt32) {
        int32_t out = 0;
        if (integerArithmetic(code, static_cast<int32_t>(l.get()->getInt32()),
                              static_cast<int32_t>(r.get()->getInt32()), out)) {
            // An operand's own value (a call's result, say) becomes the
            // result: one value less to make and free.
            Any* reuse = l.releaseOwned();
            if (reuse == nullptr) reuse = r.releaseOwned();
            if (reuse != nullptr) {
                *reuse = Any(static_cast<int>(out));
            } else {
                reuse = new Any(static_cast<int>(out));
            }
            *result = reuse;
            return true;
        }
    }
    const bool lString = lt == Any::kString;
    const bool rString = rt == Any::kString;

    if (code == OP_PLUS && (lString || rString)) {
        ConcatText left(parser, l.get());
        ConcatText right(parser, r.get());
        if (left.view().size() + right.view().size() > parser->_maxStringLength) {
            parser->throwErrorCode(this, Error::RangeError, kTooLong);
            return false;
        }
        std::string text;
        text.reserve(left.view().size() + right.view().size());
        text.append(left.view());
        text.append(right.view());
        *result = new Any(text.c_str());
        return true;
    }

    // null and undefined take part in equality only; every other operator
    // refuses them. A failure always records why, so the run's caller is
    // never left with a failure and no error.
    if (lt == Any::kNull || rt == Any::kNull || lt == Any::kUndefined || rt == Any::kUndefined) {
        bool equal = false;
        bool strictEqual = false;
        if (lt == Any::kNull) {
            equal = rt == Any::kNull || rt == Any::kUndefined;
            strictEqual = rt == Any::kNull;
        } else if (rt == Any::kNull) {
            equal = lt == Any::kUndefined;
            strictEqual = false;
        } else {
            equal = strictEqual = lt == Any::kUndefined && rt == Any::kUndefined;
        }
        switch (code) {
            case OP_EQUAL:
                *result = new Any(equal);
                return true;
            case OP_NOT_EQUAL:
                *result = new Any(!equal);
                return true;
            case OP_IDENTICAL:
                *result = new Any(strictEqual);
                return true;
            case OP_NOT_IDENTICAL:
                *result = new Any(!strictEqual);
                return true;
            default:
                parser->throwErrorCode(this, Error::TypeError, kIllegalMath);
                return false;
        }
    }

    if (!lString && !rString) return numericOp(parser, this, code, l.get(), r.get(), result);

    if (lString && rString) {
        const int c = strcmp(textOf(l.get()), textOf(r.get()));
        switch (code) {
            case OP_LESS:
                *result = new Any(c < 0);
                return true;
            case OP_LESS_EQUAL:
                *result = new Any(c <= 0);
                return true;
            case OP_GREATER:
                *result = new Any(c > 0);
                return true;
            case OP_GREATER_EQUAL:
                *result = new Any(c >= 0);
                return true;
            case OP_EQUAL:
            case OP_IDENTICAL:
                *result = new Any(c == 0);
                return true;
            case OP_NOT_EQUAL:
            case OP_NOT_IDENTICAL:
                *result = new Any(c != 0);
                return true;
            default:  // no arithmetic between two texts
                parser->throwErrorCode(this, Error::TypeError, kIllegalMath);
                return false;
        }
    }

    const int other = lString ? rt : lt;
    if (other == Any::kFloat || other == Any::kDouble) {
        return stringDoubleOp(parser, this, code, l.get(), r.get(), lString, result);
    }
    if (isIntegerTag(other)) {
        return stringIntegerOp(parser, this, code, l.get(), r.get(), lString, result);
    }
    // A string meeting a boolean, char, object or array.
    parser->throwErrorCode(this, Error::TypeError, kIllegalMath);
    return false;
}

bool BinaryExprAstNode::bitOp(Parser* parser, _OPCODE code, Any** result) {
    Any* rawLeft = nullptr;
    if (!left->evaluateToValue(parser, &rawLeft)) {
        delete rawLeft;
        return false;
    }
    AnyPtr l(rawLeft);
    Any* rawRight = nullptr;
    if (!right->evaluateToValue(parser, &rawRight)) {
        delete rawRight;
        return false;
    }
    AnyPtr r(rawRight);

    const int lt = tagOf(l.get());
    const int rt = tagOf(r.get());
    if (!isIntegerTag(lt) || !isIntegerTag(rt)) {
        parser->throwErrorCode(this, Error::TypeError, kIllegalBinary);
        return false;
    }
    if (lt == Any::kInt64 || rt == Any::kInt64) {
        const int64_t a = asInt64(l.get());
        const int64_t b = asInt64(r.get());
        const uint64_t ua = static_cast<uint64_t>(a);
        int64_t out = 0;
        switch (code) {
            case OP_SHIFT_LEFT:
                out = static_cast<int64_t>(ua << (b & 63));
                break;
            case OP_SHIFT_RIGHT:
                out = a >> (b & 63);
                break;
            case OP_SHIFT_RIGHT_UNSIGNED:
                out = static_cast<int64_t>(static_cast<uint32_t>(ua) >> (b & 31));
                break;
            case OP_BITWISE_AND:
                out = a & b;
                break;
            case OP_BITWISE_OR:
                out = a | b;
                break;
            default:  // OP_BITWISE_XOR
                out = a ^ b;
                break;
        }
        *result = new Any(static_cast<long long>(out));
        return true;
    }
    const int32_t a = l->getInt32();
    const int32_t b = r->getInt32();
    const uint32_t ua = static_cast<uint32_t>(a);
    int32_t out = 0;
    switch (code) {
        case OP_SHIFT_LEFT:
            out = static_cast<int32_t>(ua << (b & 31));
            break;
        case OP_SHIFT_RIGHT:
            out = a >> (b & 31);
            break;
        case OP_SHIFT_RIGHT_UNSIGNED:
            out = static_cast<int32_t>(ua >> (b & 31));
            break;
        case OP_BITWISE_AND:
            out = a & b;
            break;
        case OP_BITWISE_OR:
            out = a | b;
            break;
        default:  // OP_BITWISE_XOR
            out = a ^ b;
            break;
    }
    *result = new Any(static_cast<int>(out));
    return true;
}

bool MulAstNode::evaluate(Parser* parser, Any** result) {
    return mathOp(parser, op, result);
}

bool AddAstNode::evaluate(Parser* parser, Any** result) {
    return mathOp(parser, op, result);
}

namespace {

// An int32 operand of computePlain: a plain read, or an arithmetic node
// computed. No value is made on the way.
bool plainInt32(Parser* parser, const ExprAstNode* node, int32_t* out) {
    if (node->isArithmetic())
        return static_cast<const BinaryExprAstNode*>(node)->computeInt32(parser, out);
    const Any* value = node->peekValue(parser);
    if (value == nullptr || tagOf(value) != Any::kInt32) return false;
    *out = asInt32(value);
    return true;
}

// Both operands as plain int32s, the left read first; false when either is
// not one.
bool plainOperands(Parser* parser, const ExprAstNode* left, const ExprAstNode* right, int32_t* a,
                   int32_t* b) {
    return plainInt32(parser, left, a) && plainInt32(parser, right, b);
}

}  // namespace

bool BinaryExprAstNode::computeInt32(Parser* parser, int32_t* out) const {
    int32_t a = 0, b = 0;
    if (!plainOperands(parser, left, right, &a, &b)) return false;
    // What numericResult gives for two int32 operands.
    return integerArithmetic(operatorCode(), a, b, *out);
}

bool BinaryExprAstNode::computePlain(Parser* parser, Any* out) const {
    int32_t value = 0;
    if (!computeInt32(parser, &value)) return false;
    *out = Any(static_cast<int>(value));
    return true;
}

bool BinaryExprAstNode::testPlain(Parser* parser, bool* out) const {
    int32_t a = 0, b = 0;
    if (!plainOperands(parser, left, right, &a, &b)) return false;
    // What numericResult gives for two int32 operands.
    const int code = operatorCode();
    if (code == OP_IDENTICAL || code == OP_NOT_IDENTICAL) {
        *out = (a == b) == (code == OP_IDENTICAL);
    } else {
        *out = compareValues(code, a, b);
    }
    return true;
}

bool CompareAstNode::evaluate(Parser* parser, Any** result) {
    return mathOp(parser, op, result);
}

bool EqualsAstNode::evaluate(Parser* parser, Any** result) {
    return mathOp(parser, op, result);
}

bool ShiftAstNode::evaluate(Parser* parser, Any** result) {
    return bitOp(parser, op, result);
}

bool BitwiseAndAstNode::evaluate(Parser* parser, Any** result) {
    return bitOp(parser, OP_BITWISE_AND, result);
}

bool BitwiseOrAstNode::evaluate(Parser* parser, Any** result) {
    return bitOp(parser, OP_BITWISE_OR, result);
}

bool BitwiseXorAstNode::evaluate(Parser* parser, Any** result) {
    return bitOp(parser, OP_BITWISE_XOR, result);
}

bool NegativeAstNode::evaluate(Parser* parser, Any** result) {
    Any* raw = nullptr;
    if (!operand->evaluateToValue(parser, &raw)) {
        delete raw;
        return false;
    }
    AnyPtr value(raw);
    switch (tagOf(value.get())) {
        case Any::kInt32:
            // The most negative value stays itself.
            *result = new Any(static_cast<int>(0u - static_cast<uint32_t>(value->getInt32())));
            return true;
        case Any::kInt64:
            *result =
                new Any(static_cast<long long>(0ull - static_cast<uint64_t>(value->getInt64())));
            return true;
        case Any::kFloat:
            *result = new Any(-value->getFloat());
            return true;
        case Any::kDouble:
            *result = new Any(-value->getDouble());
            return true;
        default:
            parser->throwErrorCode(this, Error::TypeError, kIllegalMath);
            return false;
    }
}

bool BooleanNotAstNode::evaluate(Parser* parser, Any** result) {
    bool value = false;
    if (!expectBoolean(parser, operand, &value)) return false;
    *result = new Any(!value);
    return true;
}

bool BitwiseNotAstNode::evaluate(Parser* parser, Any** result) {
    Any* raw = nullptr;
    if (!operand->evaluateToValue(parser, &raw)) {
        delete raw;
        return false;
    }
    AnyPtr value(raw);
    switch (tagOf(value.get())) {
        case Any::kInt32:
            *result = new Any(~value->getInt32());
            return true;
        case Any::kInt64:
            *result = new Any(~value->getInt64());
            return true;
        default:
            parser->throwErrorCode(this, Error::TypeError, kIllegalBinary);
            return false;
    }
}

bool UnaryExprAstNode::doMath(Parser* parser, Any* value, int delta) {
    // Assigning a new value keeps the tag and drops the subtype.
    switch (tagOf(value)) {
        case Any::kInt32:
            *value = Any(static_cast<int>(static_cast<uint32_t>(value->getInt32()) +
                                          static_cast<uint32_t>(delta)));
            return true;
        case Any::kInt64:
            *value = Any(static_cast<long long>(static_cast<uint64_t>(value->getInt64()) +
                                                static_cast<uint64_t>(delta)));
            return true;
        case Any::kFloat:
            *value = Any(value->getFloat() + static_cast<float>(delta));
            return true;
        case Any::kDouble:
            *value = Any(value->getDouble() + static_cast<double>(delta));
            return true;
        default:
            parser->throwErrorCode(this, Error::TypeError, kNotConvertible);
            return false;
    }
}

bool UnaryExprAstNode::doIncDec(Parser* parser, Any** result, bool prefix, int delta) {
    ObjRef* rawRef = nullptr;
    if (!expectAssignable(parser, operand, &rawRef, nullptr)) {
        delete rawRef;
        return false;
    }
    std::unique_ptr<ObjRef> ref(rawRef);
    Translatable* object = ref == nullptr ? nullptr : ref->get();
    if (object == nullptr || !object->isAssignable()) {
        parser->throwErrorCode(this, Error::SyntaxError, kNotAssignable);
        return false;
    }
    auto* target = static_cast<Assignable*>(object);

    Any* rawValue = nullptr;
    int status = target->get(parser, &rawValue);
    if (status != 0) {
        delete rawValue;
        parser->printf(1,
                       "IncrementAstNode::evaluateToValue(): ObjRef does not contain an "
                       "Assignable.\n");
        parser->throwErrorCode(this, Error::TypeError, status);
        return false;
    }
    AnyPtr value(rawValue != nullptr ? rawValue : new Any());
    if (!prefix) {
        // The old value is the result; a copy of it is what changes. A
        // failure from here on leaves the old value with the caller.
        *result = value.release();
        value.reset(new Any(**result));
    }
    if (!doMath(parser, value.get(), delta)) return false;
    if (prefix) *result = new Any(*value);

    status = target->set(parser, value.get());
    if (status != 0) {
        parser->printf(1, "IncrementAstNode::evaluateToValue(): Assignable assignment failed\n");
        parser->throwErrorCode(this, Error::TypeError, status);
        return false;
    }
    value.release();  // the target owns it now
    return true;
}

bool IncrementAstNode::evaluate(Parser* parser, Any** result) {
    return doIncDec(parser, result, prefix, +1);
}

bool DecrementAstNode::evaluate(Parser* parser, Any** result) {
    return doIncDec(parser, result, prefix, -1);
}
