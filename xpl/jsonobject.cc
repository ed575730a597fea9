#include "xpl/jsonobject.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/nesting.h"
#include "runtime/sysutil.h"
#include "xpl/error.h"
#include "xpl/parser.h"

namespace {

constexpr int kMissingArguments = 48;
constexpr int kNotConvertible = 49;
constexpr int kSyntaxError = 105;
constexpr int kParseRow = 25;
constexpr int kStringifyRow = 26;
// The display form of a number is cut at this many characters, as the
// value's text form cuts it.
constexpr size_t kNumberTextMax = 79;
// "System resource not available": the text would pass the parser's limit.
constexpr int kTooLong = 39;

struct FreeText {
    void operator()(char* text) const { free(text); }
};
using Text = std::unique_ptr<char, FreeText>;

// The JSON text as it is written: one malloc'd buffer that grows
// geometrically (realloc moves a large block by remapping its pages, not by
// copying it) and is handed to the result as it is. A failed allocation
// leaves the text marked failed; later appends are dropped.
class Out {
  public:
    Out() = default;
    Out(const Out&) = delete;
    Out& operator=(const Out&) = delete;
    ~Out() { free(_p); }

    size_t size() const { return _n; }
    bool failed() const { return _failed; }

    // Room for `more` bytes after the text; false when it cannot be had.
    bool reserve(size_t more) { return _cap - _n >= more || grow(more); }
    void put(char c) {
        if (reserve(1)) _p[_n++] = c;
    }
    void put(const char* text, size_t n) {
        if (!reserve(n)) return;
        memcpy(_p + _n, text, n);
        _n += n;
    }
    template <size_t N>
    void put(const char (&literal)[N]) {
        put(literal, N - 1);
    }
    // Where unchecked bytes go after reserve(); commit() counts them.
    char* end() { return _p + _n; }
    void commit(char* to) { _n = static_cast<size_t>(to - _p); }

    // The text (NUL-terminated, for free()) and its ownership; null after a
    // failed allocation.
    char* release() {
        if (_failed || !reserve(1)) return nullptr;
        _p[_n] = '\0';
        char* text = _p;
        // Give back what geometric growth left over when it is much.
        if (_cap - _n > _n / 4 + 64) {
            if (char* shrunk = static_cast<char*>(realloc(_p, _n + 1))) text = shrunk;
        }
        _p = nullptr;
        _n = _cap = 0;
        return text;
    }

  private:
    bool grow(size_t more) {
        if (_failed) return false;
        size_t want = _cap * 2 > 64 ? _cap * 2 : 64;
        // One spare byte for the closing NUL.
        if (want < _n + more + 1) want = _n + more + 1;
        char* p = static_cast<char*>(realloc(_p, want));
        if (p == nullptr) {
            _failed = true;
            return false;
        }
        _p = p;
        _cap = want;
        return true;
    }

    char* _p = nullptr;
    size_t _n = 0;
    size_t _cap = 0;
    bool _failed = false;
};

// A JSON string: the text between quotes with '"', '\' and every control
// character escaped. Other bytes, UTF-8 sequences included, go as they are,
// a run at a time.
// What follows the backslash of an escaped byte ('u': the \u00XX form); 0:
// the byte goes as it is.
struct EscapeTable {
    char escape[256];
    constexpr EscapeTable() : escape() {
        for (int c = 0; c < 0x20; c++) escape[c] = 'u';
        escape[static_cast<unsigned char>('"')] = '"';
        escape[static_cast<unsigned char>('\\')] = '\\';
        escape[static_cast<unsigned char>('\b')] = 'b';
        escape[static_cast<unsigned char>('\f')] = 'f';
        escape[static_cast<unsigned char>('\n')] = 'n';
        escape[static_cast<unsigned char>('\r')] = 'r';
        escape[static_cast<unsigned char>('\t')] = 't';
    }
};
constexpr EscapeTable kEscape;

// The first byte at or after `p` (before `end`) that needs an escape, or `end`.
const unsigned char* plainRun(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
    // Sixteen bytes at a time, never past the end of the text.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1f);
    while (end - p >= 16) {
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        __m128i special = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash)),
            _mm_cmpeq_epi8(_mm_max_epu8(b, lastControl), lastControl));
        int mask = _mm_movemask_epi8(special);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end && kEscape.escape[*p] == 0) p++;
    return p;
}

void writeString(Out& out, const char* text) {
    static const char kHex[] = "0123456789abcdef";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + strlen(text);
    out.put('"');
    for (;;) {
        const unsigned char* run = p;
        p = plainRun(p, end);
        out.put(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        if (p == end) break;
        unsigned char c = *p++;
        char e = kEscape.escape[c];
        if (e != 'u') {
            const char escape[2] = {'\\', e};
            out.put(escape, 2);
        } else {
            const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
            out.put(escape, 6);
        }
    }
    out.put('"');
}

// The text the display form gives a double d with 0 < |d| < 2^32 when its
// shortest text has at most six decimals and no exponent, written to `text`
// (the shortest text, with ".0" when it has no point); its length, or 0 when
// d is not such a number.
//
// Below 2^32 the spacing of doubles is under 1e-6, so at most one decimal
// N / 10^k (k <= 6) reads back as d, and N is d * 10^k rounded: d * 10^k is
// below 2^52 and off from N by less than 0.49. The division N / 10^k rounds
// as reading the text does, so it tells whether the text reads back. The
// smallest such k gives the fewest digits; the shortest text is then that
// fixed form unless the exponent form is shorter (a tie keeps the fixed form).
size_t shortDecimal(double d, char* text) {
    static const double kTen[7] = {1, 10, 100, 1000, 10000, 100000, 1000000};
    double a = std::fabs(d);
    if (!(a > 0) || a >= 4294967296.0) return 0;
    int k = 0;
    uint64_t n = 0;
    for (;; k++) {
        if (k > 6) return 0;
        n = static_cast<uint64_t>(a * kTen[k] + 0.5);
        if (static_cast<double>(n) / kTen[k] == a) break;
    }
    char digits[24];
    char* last = std::to_chars(digits, digits + sizeof digits, n).ptr;
    int count = static_cast<int>(last - digits);
    int significant = count;
    while (significant > 1 && digits[significant - 1] == '0') significant--;
    int fixedLength = (count > k ? count - k : 1) + (k > 0 ? k + 1 : 0);
    // The exponent is one digit here, written with two ("e+06", "e-05").
    int exponentLength = significant + (significant > 1 ? 1 : 0) + 4;
    if (exponentLength < fixedLength) return 0;
    char* p = text;
    if (d < 0) *p++ = '-';
    if (k == 0) {
        memcpy(p, digits, static_cast<size_t>(count));
        p += count;
        memcpy(p, ".0", 2);
        return static_cast<size_t>(p + 2 - text);
    }
    if (count > k) {
        memcpy(p, digits, static_cast<size_t>(count - k));
        p += count - k;
        *p++ = '.';
        memcpy(p, digits + count - k, static_cast<size_t>(k));
        return static_cast<size_t>(p + k - text);
    }
    *p++ = '0';
    *p++ = '.';
    memset(p, '0', static_cast<size_t>(k - count));
    p += k - count;
    memcpy(p, digits, static_cast<size_t>(count));
    return static_cast<size_t>(p + count - text);
}

// Whether a text is exactly one strict JSON value (blanks around it allowed).
// Records' display forms look like JSON but may hold comments and unescaped
// texts; only those that are JSON are passed on as they are.
class StrictJson {
  public:
    static bool check(const char* text) {
        StrictJson in(text);
        return in.value(0) && (in.blanks(), *in._p == '\0');
    }

  private:
    explicit StrictJson(const char* text) : _p(text) {}

    void blanks() {
        while (*_p == ' ' || *_p == '\t' || *_p == '\n' || *_p == '\r') _p++;
    }
    bool skip(char c) {
        blanks();
        if (*_p != c) return false;
        _p++;
        return true;
    }
    bool word(const char* w) {
        size_t n = strlen(w);
        if (strncmp(_p, w, n) != 0) return false;
        _p += n;
        return true;
    }
    bool digits() {
        if (*_p < '0' || *_p > '9') return false;
        while (*_p >= '0' && *_p <= '9') _p++;
        return true;
    }
    bool number() {
        if (*_p == '-') _p++;
        if (*_p == '0') {
            _p++;
        } else if (!digits()) {
            return false;
        }
        if (*_p == '.' && (_p++, !digits())) return false;
        if (*_p == 'e' || *_p == 'E') {
            _p++;
            if (*_p == '+' || *_p == '-') _p++;
            if (!digits()) return false;
        }
        return true;
    }
    bool string() {
        if (*_p != '"') return false;
        for (_p++; *_p != '"'; _p++) {
            auto c = static_cast<unsigned char>(*_p);
            if (c < 0x20) return false;  // the end of the text, or a raw control character
            if (c != '\\') continue;
            _p++;
            if (*_p == 'u') {
                for (int i = 0; i < 4; i++) {
                    if (!isxdigit(static_cast<unsigned char>(*++_p))) return false;
                }
            } else if (*_p == '\0' || strchr("\"\\/bfnrt", *_p) == nullptr) {
                return false;
            }
        }
        _p++;
        return true;
    }
    bool value(int depth) {
        if (depth > NestingGuard::kMaxDepth) return false;
        blanks();
        if (*_p == '"') return string();
        if (*_p == '[') {
            _p++;
            if (skip(']')) return true;
            do {
                if (!value(depth + 1)) return false;
            } while (skip(','));
            return skip(']');
        }
        if (*_p == '{') {
            _p++;
            if (skip('}')) return true;
            do {
                blanks();
                if (!string() || !skip(':') || !value(depth + 1)) return false;
            } while (skip(','));
            return skip('}');
        }
        return word("true") || word("false") || word("null") || number();
    }

    const char* _p;
};

class Writer {
  public:
    explicit Writer(Parser* parser)
        : _parser(parser),
          _limit(parser != nullptr ? parser->_maxStringLength : Parser::kMaxStringLength) {}

    // The text passed the parser's string limit; what was written is cut
    // short. Containers that share members are written once per path, so a
    // few kilobytes of script can ask for an endless text.
    bool tooLong() const { return _out.size() > _limit || _out.failed(); }

    // Appends the value's JSON form; false (nothing appended) when it has
    // none, which a container writes as null.
    bool value(Any* v) {
        if (v->isEncoded()) return heldObject(v);
        switch (v->getType()) {
            case Any::kNull:
            case Any::kUndefined:
            case Any::kNoType:
                _out.put("null");
                return true;
            case Any::kBool:
                if (v->getBool()) {
                    _out.put("true");
                } else {
                    _out.put("false");
                }
                return true;
            case Any::kInt32:
                integer(v->getInt32());
                return true;
            case Any::kInt64:
                if (v->getMtsType() == Any::kMtsDate) return textAsString(v->toString(_parser));
                integer(v->getInt64());
                return true;
            case Any::kFloat:
            case Any::kDouble: {
                double d = v->getType() == Any::kFloat ? v->getFloat() : v->getDouble();
                // JSON has no NaN and no infinities.
                if (!std::isfinite(d)) {
                    _out.put("null");
                    return true;
                }
                return number(v, d);
            }
            case Any::kString:
            case Any::kChar:
                if (v->getString() == nullptr) return false;
                writeString(_out, v->getString());
                return true;
            case Any::kReference:
                if (v->getRef() == nullptr || v->getRef()->get() == nullptr) {
                    _out.put("null");
                    return true;
                }
                return object(v->getRef()->get());
            default:
                return heldObject(v);
        }
    }

    // The text written (see Out::release).
    char* release() { return _out.release(); }

  private:
    bool heldObject(Any* v) {
        Translatable* o = nullptr;
        if (!v->getObject(&o) || o == nullptr) return false;
        return object(o);
    }

    bool object(Translatable* o) {
        // The exact classes first: the walk of a large tree meets little else.
        if (typeid(*o) == typeid(Attributes)) return attributes(static_cast<Attributes*>(o));
        if (typeid(*o) == typeid(AnyArray)) return array(static_cast<AnyArray*>(o));
        if (auto* array = dynamic_cast<AnyArray*>(o)) return this->array(array);
        if (auto* attributes = dynamic_cast<Attributes*>(o)) return this->attributes(attributes);
        // An object's own JSON form is kept when it is a strict JSON
        // container (the records' forms, unless they hold comments or
        // unescaped texts); any other text (a date, a name, a pattern) is
        // given as a string, so the whole stays JSON.
        Text text(o->toJSON(_parser));
        if (text == nullptr || text.get()[0] == '\0') return false;
        if ((text.get()[0] == '{' || text.get()[0] == '[') && StrictJson::check(text.get())) {
            _out.put(text.get(), strlen(text.get()));
        } else {
            writeString(_out, text.get());
        }
        return true;
    }

    bool array(AnyArray* array) {
        NestingGuard guard(array);
        if (guard.tooDeep()) {
            _out.put("null");
            return true;
        }
        _out.put("[ ");
        const int size = array->size();
        for (int i = 0; i < size && !tooLong(); i++) {
            // The elements' values are apart from their slots; a few ahead
            // are asked for now.
            if (i + 4 < size) __builtin_prefetch(array->get(i + 4));
            if (i > 0) _out.put(", ");
            member(array->get(i));
        }
        _out.put(" ]");
        return true;
    }

    bool attributes(Attributes* set) {
        NestingGuard guard(set);
        if (guard.tooDeep()) {
            _out.put("null");
            return true;
        }
        _out.put("{ ");
        for (Attributes::AttrList* a = set->first(); a != nullptr && !tooLong(); a = a->_next) {
            // A parsed set's members were carved one after another and are
            // listed newest first, so the walk runs down through memory: the
            // lines a few members ahead are asked for now (a hint only).
            auto at = reinterpret_cast<uintptr_t>(a);
            __builtin_prefetch(reinterpret_cast<const void*>(at - 384));
            __builtin_prefetch(reinterpret_cast<const void*>(at - 448));
            if (a != set->first()) _out.put(", ");
            writeString(_out, a->_name);
            _out.put(" : ");
            Any* v = a->getValue();
            member(v);
            // The subtype travels beside the value, as in the text form.
            if (v != nullptr) {
                int mts = v->getMtsType();
                bool plainString =
                    mts == Any::kMtsString && !v->isEncoded() && v->getType() == Any::kString;
                if (mts != 0 && !plainString) {
                    _out.put(", ");
                    writeString(_out, (std::string(a->_name) + "_mts").c_str());
                    _out.put(" : ");
                    integer(mts);
                }
            }
        }
        _out.put(" }");
        return true;
    }

    // An element or member: its JSON form, or null.
    void member(Any* v) {
        if (v == nullptr || !value(v)) _out.put("null");
    }

    // The display form ("2.0", "0.1") when it reads back as the same number;
    // it is a fixed-point text cut at 79 characters, so very large and very
    // small numbers (1e300, 1e-7) get the shortest text that reads back.
    bool number(Any* v, double d) {
        bool isFloat = v->getType() == Any::kFloat;
        if (!isFloat && _out.reserve(32)) {
            size_t n = shortDecimal(d, _out.end());
            if (n > 0) {
                _out.commit(_out.end() + n);
                return true;
            }
        }
        // Below 2^32 a double's spacing is under 1e-6, so when its shortest
        // text has at most six decimals, that text is also its "%f" form,
        // which reads back: the display form without printing and reading it.
        if (!isFloat && std::fabs(d) < 4294967296.0) {
            char shortest[32];
            auto written = std::to_chars(shortest, shortest + sizeof shortest, d);
            if (written.ec == std::errc()) {
                size_t n = static_cast<size_t>(written.ptr - shortest);
                const char* dot = static_cast<const char*>(memchr(shortest, '.', n));
                if (memchr(shortest, 'e', n) == nullptr &&
                    (dot == nullptr || written.ptr - (dot + 1) <= 6)) {
                    _out.put(shortest, n);
                    if (dot == nullptr) _out.put(".0");
                    return true;
                }
            }
        }
        // The display form as the value's text form makes it ("%f", cut and
        // trimmed), here without allocating it.
        char text[512];
        auto shown = std::to_chars(text, text + sizeof text - 1, d, std::chars_format::fixed, 6);
        size_t n = shown.ec == std::errc() ? static_cast<size_t>(shown.ptr - text) : 0;
        if (n > kNumberTextMax) n = kNumberTextMax;
        text[n] = '\0';
        trimNumeric(text);
        if (readsBack(text, isFloat, d)) {
            _out.put(text, strlen(text));
            return true;
        }
        char buffer[64];
        auto written = isFloat ? std::to_chars(buffer, buffer + sizeof buffer, v->getFloat())
                               : std::to_chars(buffer, buffer + sizeof buffer, d);
        if (written.ec != std::errc()) return false;
        _out.put(buffer, static_cast<size_t>(written.ptr - buffer));
        return true;
    }

    static bool readsBack(const char* text, bool isFloat, double d) {
        const char* end = text + strlen(text);
        if (isFloat) {
            float f = 0;
            auto read = std::from_chars(text, end, f);
            return read.ec == std::errc() && read.ptr == end && f == static_cast<float>(d);
        }
        double back = 0;
        auto read = std::from_chars(text, end, back);
        return read.ec == std::errc() && read.ptr == end && back == d;
    }

    template <typename T>
    void integer(T value) {
        if (!_out.reserve(24)) return;
        _out.commit(std::to_chars(_out.end(), _out.end() + 24, value).ptr);
    }

    bool textAsString(char* raw) {
        Text text(raw);
        if (text == nullptr) return false;
        writeString(_out, text.get());
        return true;
    }

    Parser* _parser;
    size_t _limit;
    Out _out;
};

int parse(Parser* parser, Any** result, Any* arg) {
    char* raw = nullptr;
    if (!arg->convertToString(raw) || raw == nullptr) return kNotConvertible;
    Text text(raw);
    const ObjRef* scope = parser != nullptr ? parser->getCurrentScopeRef() : nullptr;
    Parser inner("JSON", text.get(), scope, 1, 0, false);
    std::unique_ptr<Any> value(inner.parseJSON());
    // Only the code reaches the caller; the inner error goes with the parser.
    if (inner._error != nullptr) return inner._error->getCode();
    if (value == nullptr) return kSyntaxError;
    *result = value.release();
    return 0;
}

}  // namespace

char* JSON::toString(Parser*) {
    return strdup("null");
}

char* jsonText(Parser* parser, Any* value) {
    if (value == nullptr) return nullptr;
    Writer writer(parser);
    if (!writer.value(value) || writer.tooLong()) return nullptr;
    return writer.release();
}

int JSONPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                                Any** args) {
    *result = nullptr;
    Any* arg = args != nullptr ? args[0] : nullptr;
    if (strcmp(name, Parser::_strings[kParseRow]) == 0) {
        if (arg == nullptr) return kMissingArguments;
        return parse(parser, result, arg);
    }
    if (strcmp(name, Parser::_strings[kStringifyRow]) == 0) {
        if (arg == nullptr) return kMissingArguments;
        // The text goes into the value without another copy of its own. A
        // text that could not be allocated is refused as one too long.
        Writer writer(parser);
        bool written = writer.value(arg);
        if (writer.tooLong()) return kTooLong;
        if (!written) {
            *result = new Any();
            return 0;
        }
        char* text = writer.release();
        if (text == nullptr) return kTooLong;
        *result = Any::newStringTaking(text);
        return 0;
    }
    return Translatable::callMemberFn(parser, result, self, name, args);
}

int JSONXlator(MessageBase*, Translatable**, int) {
    return -1;
}
