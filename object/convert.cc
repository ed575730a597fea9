// Conversions of values into native types, read by the value's subtype: rule
// parameters, script arguments of built-in functions and values from the Java
// side arrive as texts marked as int32, boolean or floating-point text. No
// conversion reports a script error; each only says whether it converted.

#include <locale.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <typeinfo>

#include "object/any.h"
#include "object/anyarray.h"
#include "object/assignable.h"
#include "object/attributes.h"
#include "object/function.h"

namespace {

// The text of a string value (tag 7 or 9), or null: a text subtype on a value
// of another kind does not make it a text.
bool textOf(const Any& v, const char*& text) {
    if (v.isEncoded()) return false;
    if (v.getType() != Any::kString && v.getType() != Any::kChar) return false;
    text = v.getString();
    return true;
}

bool isBlank(char c) {
    return isspace(static_cast<unsigned char>(c)) != 0;
}

// strtod in the C locale: a host or the JVM may set a numeric locale with a
// decimal comma, and the texts come from peers and rules written with a point.
double cStrtod(const char* text, char** end) {
    static const locale_t c = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return c != static_cast<locale_t>(0) ? strtod_l(text, end, c) : strtod(text, end);
}

// A non-negative number truncated toward zero, defined for every double (NaN
// gives 0, values beyond 2^63 saturate) and then wrapped to U.
template <typename U>
U truncateTo(double real) {
    if (!(real > 0)) return 0;
    if (real >= 9223372036854775807.0) return static_cast<U>(0x7FFFFFFFFFFFFFFFLL);
    return static_cast<U>(static_cast<long long>(real));
}

// The integer texts: optional blanks, an optional "-", decimal digits (or a
// number with a fraction, read again with strtod), optional blanks, one
// optional multiplier letter and nothing but blanks after it. Arithmetic wraps
// at the width of T, as the reader always has.
template <typename T, typename U>
bool parseIntegerText(const char* text, T& out) {
    // The int64 text knows the multipliers T, P and E as well.
    constexpr bool wide = sizeof(U) == 8;
    if (text == nullptr) text = "";
    const char* p = text;
    while (isBlank(*p)) p++;
    bool negative = false;
    if (*p == '-') {
        negative = true;
        p++;
    }
    auto finish = [&](U magnitude) {
        out = static_cast<T>(negative ? U(0) - magnitude : magnitude);
        return true;
    };
    if (*p == '\0') return finish(0);

    const char* digits = p;
    U acc = 0;
    while (*p >= '0' && *p <= '9') {
        acc = acc * 10 + static_cast<U>(*p - '0');
        p++;
    }
    bool fractional = false;
    double real = 0;
    if (*p == '\0') return finish(acc);
    if (*p == '.') {
        char* end = nullptr;
        real = cStrtod(digits, &end);
        fractional = true;
        // A point that reads as no number stays: it is the multiplier character.
        if (end > p) p = end;
        if (*p == '\0') return finish(truncateTo<U>(real));
    }
    while (isBlank(*p)) p++;
    if (*p == '\0') return finish(fractional ? truncateTo<U>(real) : acc);

    U multiplier = 1;
    switch (*p) {
        case 'k':
        case 'K':
            multiplier = U(1) << 10;
            break;
        case 'm':
        case 'M':
            multiplier = U(1) << 20;
            break;
        case 'g':
        case 'G':
            multiplier = U(1) << 30;
            break;
        case 't':
        case 'T':
            if constexpr (wide) multiplier = static_cast<U>(1ULL << 40);
            break;
        case 'p':
        case 'P':
            if constexpr (wide) multiplier = static_cast<U>(1ULL << 50);
            break;
        case 'e':
        case 'E':
            if constexpr (wide) multiplier = static_cast<U>(1ULL << 60);
            break;
        default:
            break;
    }
    p++;
    while (isBlank(*p)) p++;
    if (*p != '\0') return false;
    // "1.5M" is 1.5 * 2^20: the product is truncated, not the number.
    return finish(fractional ? truncateTo<U>(real * static_cast<double>(multiplier))
                             : multiplier * acc);
}

}  // namespace

namespace {

// Holds what a conversion reads: the value itself, or the value an assignable
// reference designates (kept alive for the conversion).
class ResolvedValue {
  public:
    ResolvedValue(const Any& value, Parser* parser) : _value(&value), _held(nullptr) {
        if (parser == nullptr || value.isEncoded() || value.getType() != Any::kReference) return;
        ObjRef* ref = value.getRef();
        Translatable* o = ref == nullptr ? nullptr : ref->get();
        if (o == nullptr || !o->isAssignable()) return;
        Any* designated = nullptr;
        if (static_cast<Assignable*>(o)->get(parser, &designated) == 0 && designated != nullptr) {
            _held.set(designated);
            _value = designated;
        } else {
            delete designated;
        }
    }
    const Any& operator*() const { return *_value; }

  private:
    const Any* _value;
    ObjRef _held;
};

}  // namespace

bool Any::convertToBool(bool& out) const {
    if (_encoded) return getMtsType() == kMtsAccepted;
    if (getMtsType() == kMtsAccepted) return true;
    if (getType() == kBool) {
        out = _v.b;
        return true;
    }
    const char* text = nullptr;
    if (getMtsType() == kMtsBoolText && textOf(*this, text)) {
        out = text != nullptr && (strcasecmp(text, "yes") == 0 || strcasecmp(text, "true") == 0 ||
                                  strcmp(text, "1") == 0);
        return true;
    }
    return false;
}

bool Any::convertToDouble(double& out) const {
    int mts = getMtsType();
    if (mts == kMtsAccepted) return true;
    const char* text = nullptr;
    if ((mts == kMtsDoubleText || mts == kMtsDoubleText2) && textOf(*this, text)) {
        if (text == nullptr) {
            out = 0;
            return false;
        }
        char* end = nullptr;
        out = cStrtod(text, &end);
        return end != text;
    }
    return false;
}

bool Any::convertToEnum(int& out) const {
    int mts = getMtsType();
    if (mts == kMtsAccepted) return true;
    const char* text = nullptr;
    if (mts == kMtsEnumText && textOf(*this, text)) {
        if (text == nullptr) text = "";
        while (isBlank(*text)) text++;
        out = atoi(text);
        return true;
    }
    return false;
}

bool Any::convertToInt32(int& out) const {
    if (!_encoded && getType() == kInt32) {
        out = _v.i;
        return true;
    }
    int mts = getMtsType();
    if (mts == kMtsAccepted) return true;
    const char* text = nullptr;
    if (mts == kMtsInt32Text && textOf(*this, text)) {
        return parseIntegerText<int, unsigned>(text, out);
    }
    return false;
}

bool Any::convertToInt64(long long& out) const {
    if (!_encoded && getType() == kInt32) {
        out = _v.i;
        return true;
    }
    if (!_encoded && getType() == kInt64) {
        out = _v.l;
        return true;
    }
    int mts = getMtsType();
    if (mts == kMtsAccepted) return true;
    const char* text = nullptr;
    if (mts == kMtsInt64Text && textOf(*this, text)) {
        return parseIntegerText<long long, unsigned long long>(text, out);
    }
    return false;
}

bool Any::convertToString(char*& out) const {
    if (getMtsType() == kMtsAccepted) return true;
    const char* text = nullptr;
    if (getMtsType() == kMtsString && textOf(*this, text)) {
        out = text == nullptr ? nullptr : strdup(text);
        return true;
    }
    return false;
}

namespace {

// The object of a plain (not encoded) reference whose object reports `id`.
Translatable* referencedObject(const Any& v, int id) {
    if (v.isEncoded() || v.getType() != Any::kReference || v.getRef() == nullptr) return nullptr;
    Translatable* o = v.getRef()->get();
    return o != nullptr && o->getObjectID() == id ? o : nullptr;
}

}  // namespace

bool Any::convertToFunction(FunctionObject** out) const {
    if (getMtsType() == kMtsAccepted) return true;
    // Every script function derives from FunctionObject; an object that only
    // reports the id is not handed out as one.
    FunctionObject* f =
        dynamic_cast<FunctionObject*>(referencedObject(*this, FunctionObject::kObjectId));
    if (f == nullptr) return false;
    *out = f;
    return true;
}

bool Any::convertToArray(AnyArray** out) const {
    if (getMtsType() == kMtsAccepted) return true;
    AnyArray* a = dynamic_cast<AnyArray*>(referencedObject(*this, AnyArray::kObjectId));
    if (a == nullptr) return false;
    *out = a;
    return true;
}

bool Any::convertToAttributes(Attributes** out) const {
    if (getMtsType() == kMtsAccepted) return true;
    Attributes* a = dynamic_cast<Attributes*>(referencedObject(*this, Attributes::kObjectId));
    if (a == nullptr) return false;
    *out = a;
    return true;
}

bool Any::convertToBool(Parser* parser, bool& out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToBool(out);
}

bool Any::convertToDouble(Parser* parser, double& out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToDouble(out);
}

bool Any::convertToInt32(Parser* parser, int& out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToInt32(out);
}

bool Any::convertToInt64(Parser* parser, long long& out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToInt64(out);
}

bool Any::convertToString(Parser* parser, char*& out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToString(out);
}

bool Any::convertToFunction(Parser* parser, FunctionObject** out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToFunction(out);
}

bool Any::convertToArray(Parser* parser, AnyArray** out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToArray(out);
}

bool Any::convertToAttributes(Parser* parser, Attributes** out) const {
    ResolvedValue v(*this, parser);
    return (*v).convertToAttributes(out);
}

bool Any::purifyAssignable(Parser* parser, ObjRef* out) const {
    if (out == nullptr || _encoded || getType() != kReference || _v.ref == nullptr) return false;
    Translatable* o = _v.ref->get();
    if (o == nullptr || !o->isAssignable()) return false;
    Any* designated = nullptr;
    if (static_cast<Assignable*>(o)->get(parser, &designated) != 0 || designated == nullptr) {
        delete designated;
        return false;
    }
    out->set(designated);
    return true;
}
