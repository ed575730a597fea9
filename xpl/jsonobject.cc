#include "xpl/jsonobject.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <typeinfo>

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

// A JSON string: the text between quotes with '"', '\' and every control
// character escaped. Other bytes, UTF-8 sequences included, go as they are,
// a run at a time.
// The bytes that go into a JSON string as they are.
struct PlainBytes {
    bool plain[256];
    constexpr PlainBytes() : plain() {
        for (int c = 0x20; c < 256; c++) plain[c] = c != '"' && c != '\\';
    }
};
constexpr PlainBytes kPlain;

void writeString(std::string& out, const char* text) {
    static const char kHex[] = "0123456789abcdef";
    out += '"';
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    for (;;) {
        const unsigned char* run = p;
        while (kPlain.plain[*p]) p++;
        out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
        unsigned char c = *p;
        if (c == 0) break;
        p++;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default: {
                char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
                out.append(escape, sizeof escape);
                break;
            }
        }
    }
    out += '"';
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
    bool tooLong() const { return _out.size() > _limit; }

    // Appends the value's JSON form; false (nothing appended) when it has
    // none, which a container writes as null.
    bool value(Any* v) {
        if (v->isEncoded()) return heldObject(v);
        switch (v->getType()) {
            case Any::kNull:
            case Any::kUndefined:
            case Any::kNoType:
                _out += "null";
                return true;
            case Any::kBool:
                _out += v->getBool() ? "true" : "false";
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
                    _out += "null";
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
                    _out += "null";
                    return true;
                }
                return object(v->getRef()->get());
            default:
                return heldObject(v);
        }
    }

    std::string& text() { return _out; }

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
            _out += text.get();
        } else {
            writeString(_out, text.get());
        }
        return true;
    }

    bool array(AnyArray* array) {
        NestingGuard guard(array);
        if (guard.tooDeep()) {
            _out += "null";
            return true;
        }
        _out += "[ ";
        for (int i = 0; i < array->size() && !tooLong(); i++) {
            if (i > 0) _out += ", ";
            member(array->get(i));
        }
        _out += " ]";
        return true;
    }

    bool attributes(Attributes* set) {
        NestingGuard guard(set);
        if (guard.tooDeep()) {
            _out += "null";
            return true;
        }
        _out += "{ ";
        for (Attributes::AttrList* a = set->first(); a != nullptr && !tooLong(); a = a->_next) {
            if (a != set->first()) _out += ", ";
            writeString(_out, a->_name);
            _out += " : ";
            Any* v = a->getValue();
            member(v);
            // The subtype travels beside the value, as in the text form.
            if (v != nullptr) {
                int mts = v->getMtsType();
                bool plainString =
                    mts == Any::kMtsString && !v->isEncoded() && v->getType() == Any::kString;
                if (mts != 0 && !plainString) {
                    _out += ", ";
                    writeString(_out, (std::string(a->_name) + "_mts").c_str());
                    _out += " : ";
                    _out += std::to_string(mts);
                }
            }
        }
        _out += " }";
        return true;
    }

    // An element or member: its JSON form, or null.
    void member(Any* v) {
        if (v == nullptr || !value(v)) _out += "null";
    }

    // The display form ("2.0", "0.1") when it reads back as the same number;
    // it is a fixed-point text cut at 79 characters, so very large and very
    // small numbers (1e300, 1e-7) get the shortest text that reads back.
    bool number(Any* v, double d) {
        bool isFloat = v->getType() == Any::kFloat;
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
                    _out.append(shortest, n);
                    if (dot == nullptr) _out += ".0";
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
            _out += text;
            return true;
        }
        char buffer[64];
        auto written = isFloat ? std::to_chars(buffer, buffer + sizeof buffer, v->getFloat())
                               : std::to_chars(buffer, buffer + sizeof buffer, d);
        if (written.ec != std::errc()) return false;
        _out.append(buffer, written.ptr);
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
        char text[24];
        auto written = std::to_chars(text, text + sizeof text, value);
        _out.append(text, written.ptr);
    }

    bool textAsString(char* raw) {
        Text text(raw);
        if (text == nullptr) return false;
        writeString(_out, text.get());
        return true;
    }

    Parser* _parser;
    size_t _limit;
    std::string _out;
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
    return strdup(writer.text().c_str());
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
        // The text goes into the value without another copy of its own.
        Writer writer(parser);
        bool written = writer.value(arg);
        if (writer.tooLong()) return kTooLong;
        *result = written ? new Any(writer.text().c_str()) : new Any();
        return 0;
    }
    return Translatable::callMemberFn(parser, result, self, name, args);
}

int JSONXlator(MessageBase*, Translatable**, int) {
    return -1;
}
