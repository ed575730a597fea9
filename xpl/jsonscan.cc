#include "xpl/jsonscan.h"

#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "object/any.h"
#include "object/anyarray.h"
#include "xpl/lex.h"

namespace {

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
        : _p(text), _depthLeft(depthLeft > 0 ? depthLeft : 0),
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
            *out = Any::newPooledString(_text.c_str());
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
        std::unique_ptr<Any> value(Any::newPooled());
        const char* end;
        if (!Lex::jsonNumber(_p, *value, &end)) return false;
        _p = end;
        *out = value.release();
        return true;
    }

    // The string at the opening quote into _text, as the lexer decodes it in
    // a JSON text.
    bool string() {
        _text.clear();
        const char* p = _p + 1;
        for (;;) {
            const char* run = p;
            while (*p != '"' && *p != '\\' && *p != '\n' && *p != '\0') p++;
            _text.append(run, static_cast<size_t>(p - run));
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
                    _text += e;
                    continue;
                case 'b':
                    _text += '\b';
                    continue;
                case 'f':
                    _text += '\f';
                    continue;
                case 'n':
                    _text += '\n';
                    continue;
                case 'r':
                    _text += '\r';
                    continue;
                case 't':
                    _text += '\t';
                    continue;
                case 'v':
                    _text += '\v';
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
                    char utf8[4];
                    _text.append(utf8, static_cast<size_t>(Lex::putUtf8(utf8, cp)));
                    continue;
                }
                default:
                    return false;
            }
        }
        _p = p + 1;
        return true;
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
                    name.swap(_text);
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
    int _depthLeft;
    std::string _text;  // the string last read, decoded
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
