#include "xpl/jsonscan.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "object/any.h"
#include "object/anyarray.h"
#include "xpl/lex.h"

namespace {

// The first '"', '\\', newline or NUL at or after `p`, before `end` (the
// text's NUL): where a run of plain string bytes ends.
inline const char* plainRunEnd(const char* p, const char* end) {
    // Eight bytes at a time while they lie inside the text.
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    while (end - p >= 8) {
        uint64_t v;
        memcpy(&v, p, 8);
        // The lowest flagged byte of each term is a true match, so the
        // lowest of them all is the first stop.
        uint64_t m = zeroBytes(v ^ (kOnes * '"')) | zeroBytes(v ^ (kOnes * '\\')) |
                     zeroBytes(v ^ (kOnes * '\n')) | zeroBytes(v);
        if (m != 0) return p + (__builtin_ctzll(m) >> 3);
        p += 8;
    }
    while (*p != '"' && *p != '\\' && *p != '\n' && *p != '\0') p++;
    return p;
}

inline bool isSpace(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

inline bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

inline bool isWord(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}

// Reads one text. Every method returns false where the text leaves the plain
// forms; what it built so far is then released by its owner.
class Scanner {
  public:
    Scanner(const char* text, int depthLeft)
        : _p(text), _end(text + strlen(text)), _depthLeft(depthLeft > 0 ? depthLeft : 0),
          _gathered(static_cast<size_t>(_depthLeft)) {}

    Any* top() {
        skipSpace();
        if (*_p == '[') return array();
        if (*_p == '{') return object();
        return nullptr;
    }

  private:
    void skipSpace() {
        while (isSpace(*_p)) _p++;
    }

    // A value at a value position; false for anything but the plain forms.
    bool value(Any** out) {
        skipSpace();
        char c = *_p;
        if (c == '"') {
            if (!string()) return false;
            *out = Any::newPooledString(_text.data());
            return true;
        }
        if (c == '-') {
            _p++;
            skipSpace();
            if (!number(out)) return false;
            (*out)->setSign(-1);
            return true;
        }
        if (isDigit(c) || c == '.') {
            if (!number(out)) return false;
            unsignedJsonLong(*out);
            return true;
        }
        if (c == '[') return (*out = array()) != nullptr;
        if (c == '{') return (*out = object()) != nullptr;
        if (c == 't' || c == 'f' || c == 'n') {
            const char* start = _p;
            while (isWord(*_p)) _p++;
            std::string_view word(start, static_cast<size_t>(_p - start));
            if (word == "true" || word == "false") {
                Any b(word[0] == 't');
                *out = Any::newPooled();
                (*out)->takeFrom(b);
                return true;
            }
            if (word == "null") {
                *out = Any::newPooled();
                return true;
            }
        }
        return false;
    }

    bool number(Any** out) {
        if (!isDigit(*_p) && !(*_p == '.' && isDigit(_p[1]))) return false;
        if (plainInteger(out)) return true;
        std::unique_ptr<Any> value(Any::newPooled());
        const char* end;
        if (!Lex::jsonNumber(_p, *value, &end)) return false;
        _p = end;
        *out = value.release();
        return true;
    }

    // An integer of up to 18 digits, which cannot overflow, and nothing after
    // it that the lexer reads as part of a number (a fraction, an exponent, a
    // suffix) or a leading zero that it reads as octal or hex: the value the
    // lexer gives it, without its general scan. False leaves _p alone.
    bool plainInteger(Any** out) {
        const char* p = _p;
        if (p[0] == '0' && (isDigit(p[1]) || p[1] == 'x' || p[1] == 'X')) return false;
        unsigned long long v = 0;
        const char* q = p;
        for (; isDigit(*q); q++) v = v * 10 + static_cast<unsigned>(*q - '0');
        char c = *q;
        if (q == p || q - p > 18 || c == '.' || c == 'e' || c == 'E' || c == 'U' || c == 'F' ||
            c == 'L')
            return false;
        Any n(static_cast<long long>(v));
        *out = Any::newPooled();
        (*out)->takeFrom(n);
        _p = q;
        return true;
    }

    // The string at the opening quote into _text, as the lexer decodes it in
    // a JSON text.
    bool string() {
        _length = 0;
        const char* p = _p + 1;
        for (;;) {
            const char* run = p;
            p = plainRunEnd(p, _end);
            size_t n = static_cast<size_t>(p - run);
            // Room for the run and for what an escape after it writes.
            memcpy(room(n + 4), run, n);
            _length += n;
            if (*p == '"') break;
            if (*p != '\\') return false;  // a newline or the end of the text
            char e = p[1];
            p += 2;
            switch (e) {
                case '"':
                case '\'':
                case '\\':
                case '?':
                case '/':
                    _text[_length++] = e;
                    continue;
                case 'b':
                    _text[_length++] = '\b';
                    continue;
                case 'f':
                    _text[_length++] = '\f';
                    continue;
                case 'n':
                    _text[_length++] = '\n';
                    continue;
                case 'r':
                    _text[_length++] = '\r';
                    continue;
                case 't':
                    _text[_length++] = '\t';
                    continue;
                case 'v':
                    _text[_length++] = '\v';
                    continue;
                case 'u': {
                    int v = Lex::fourHex(p);
                    if (v < 0) return false;
                    p += 4;
                    unsigned cp = static_cast<unsigned>(v);
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        int low = p[0] == '\\' && p[1] == 'u' ? Lex::fourHex(p + 2) : -1;
                        if (low < 0xDC00 || low > 0xDFFF) return false;
                        p += 6;
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<unsigned>(low) - 0xDC00);
                    }
                    _length += static_cast<size_t>(Lex::putUtf8(&_text[_length], cp));
                    continue;
                }
                default:
                    return false;
            }
        }
        _text[_length] = '\0';  // room() keeps a byte for it
        _p = p + 1;
        return true;
    }

    // At least `n` bytes free at the end of _text, and one more for the NUL.
    char* room(size_t n) {
        if (_text.size() < _length + n + 1) _text.resize(2 * (_length + n + 1));
        return &_text[_length];
    }

    Any* array() {
        if (_depthLeft == 0) return nullptr;
        _depthLeft--;
        _p++;
        // The elements are gathered first, so that the array is allocated
        // once at its size rather than grown.
        std::vector<Any*>& elements = _gathered[static_cast<size_t>(_depthLeft)];
        elements.clear();
        bool ok = true;
        skipSpace();
        if (*_p == ']') {
            _p++;
        } else {
            for (;;) {
                Any* element = nullptr;
                if (!value(&element)) {
                    ok = false;
                    break;
                }
                elements.push_back(element);
                skipSpace();
                if (*_p == ',') {
                    _p++;
                } else if (*_p == ']') {
                    _p++;
                    break;
                } else {
                    ok = false;
                    break;
                }
            }
        }
        _depthLeft++;
        if (!ok) {
            for (Any* element : elements) delete element;
            elements.clear();
            return nullptr;
        }
        AnyArray* array = AnyArray::newPooled(static_cast<int>(elements.size()));
        for (Any* element : elements) array->append(element);
        elements.clear();
        return Any::newPooledReference(array);
    }

    Any* object() {
        if (_depthLeft == 0) return nullptr;
        _depthLeft--;
        _p++;
        std::unique_ptr<Attributes> object(Attributes::newPooled());
        bool ok = true;
        {
            JsonMembers members(object.get());
            skipSpace();
            if (*_p == '}') {
                _p++;
            } else {
                std::string name;
                for (;;) {
                    skipSpace();
                    if (*_p != '"' || !string()) {
                        ok = false;
                        break;
                    }
                    name.assign(_text.data(), _length);
                    skipSpace();
                    if (*_p != ':') {
                        ok = false;
                        break;
                    }
                    _p++;
                    Any* member = nullptr;
                    if (!value(&member)) {
                        ok = false;
                        break;
                    }
                    // The name is a C text: an escaped zero byte ends it, as
                    // it ends the token's text.
                    members.add(name.c_str(), member);
                    skipSpace();
                    if (*_p == ',') {
                        _p++;
                    } else if (*_p == '}') {
                        _p++;
                        break;
                    } else {
                        ok = false;
                        break;
                    }
                }
            }
        }
        _depthLeft++;
        return ok ? Any::newPooledReference(object.release()) : nullptr;
    }

    const char* _p;
    const char* _end;  // the text's NUL
    int _depthLeft;
    // The string last read, decoded and NUL-terminated, and its length.
    std::vector<char> _text = std::vector<char>(64);
    size_t _length = 0;
    // The elements of the arrays being read, one list per nesting level.
    std::vector<std::vector<Any*>> _gathered;
};

}  // namespace

void unsignedJsonLong(Any* value) {
    if (!value->isEncoded() && value->getType() == Any::kInt64 &&
        value->getInt64() == std::numeric_limits<long long>::min()) {
        Any d(9223372036854775808.0);
        value->takeFrom(d);
    }
}

void JsonMembers::add(const char* name, Any* value) {
    Attributes::AttrList* same = nullptr;
    uint32_t tag = 0;
    if (_names == nullptr) {
        size_t n = strlen(name);
        tag = static_cast<uint32_t>(n & 0xFFFF) << 16;
        if (n > 0) {
            tag |= static_cast<uint32_t>(static_cast<unsigned char>(name[0])) << 8 |
                   static_cast<unsigned char>(name[n - 1]);
        }
        for (int i = 0; i < _members; i++) {
            if (_tags[i] == tag && strcmp(_scanned[i]->_name, name) == 0) {
                same = _scanned[i];
                break;
            }
        }
    } else {
        auto found = _names->find(name);
        if (found != _names->end()) same = found->second;
    }
    if (same != nullptr) {
        same->replaceValue(value);
        return;
    }
    _object->addPooledAttribute(name, value, 0);
    Attributes::AttrList* added = _object->first();
    if (_names != nullptr) {
        _names->emplace(added->_name, added);
    } else if (_members < kScanMembers) {
        _tags[_members] = tag;
        _scanned[_members++] = added;
    } else {
        _names = new std::unordered_map<std::string_view, Attributes::AttrList*, NameHash>();
        for (Attributes::AttrList* a = _object->first(); a != nullptr; a = a->_next)
            _names->emplace(a->_name, a);
    }
}

Any* scanJson(const char* text, int depthLeft) {
    Scanner scanner(text, depthLeft);
    return scanner.top();
}
