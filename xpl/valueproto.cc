#include "xpl/valueproto.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "object/any.h"
#include "object/anyarray.h"
#include "runtime/utf8.h"
#include "xpl/parser.h"
#include "xpl/quenpattern.h"
#include "xpl/textindex.h"

namespace {

constexpr int kTypeMismatch = 16;
constexpr int kNotImplemented = 21;
constexpr int kMissingArguments = 48;
constexpr int kNotConvertible = 49;
constexpr int kOutOfBounds = 56;
// "System resource not available": the text would pass the parser's limit.
constexpr int kTooLong = 39;

size_t stringLimit(const Parser* parser) {
    return parser != nullptr ? parser->_maxStringLength : Parser::kMaxStringLength;
}

// Only this many bytes of a join separator are used (the historic buffer).
constexpr size_t kMaxSeparator = 79;

// Rows of the member-name table.
enum Row {
    kIsArray = 1,
    kOf = 2,
    kConcat = 3,
    kCharAt = 4,
    kCharCodeAt = 5,
    kEndsWith = 6,
    kIncludes = 7,
    kIndexOf = 8,
    kSearch = 9,
    kReplace = 10,
    kToLowerCase = 11,
    kToLocaleLowerCase = 12,
    kToUpperCase = 13,
    kToLocaleUpperCase = 14,
    kFromCodePoint = 15,
    kFromCharCode = 16,
    kLastIndexOf = 17,
    kSubstring = 75,
    kSlice = 76,
    kJoin = 77,
    kSplit = 78,
    kStartsWith = 79,
};

bool is(const char* name, Row row) {
    return strcmp(name, Parser::_strings[row]) == 0;
}

// The text of a value by the text conversion; false when it does not
// convert. A null text (or one the conversion accepts without giving) is the
// empty text.
bool textOf(Parser* parser, const Any* value, std::string& out) {
    char* raw = nullptr;
    if (!value->convertToString(parser, raw)) return false;
    out = raw != nullptr ? raw : "";
    free(raw);
    return true;
}

// The text a value adds to a concatenation or join: a string's (or a
// character's) own text, unquoted; any other value's text form. False when
// there is none.
bool displayText(Parser* parser, Any* value, std::string& out) {
    if (!value->isEncoded() &&
        (value->getType() == Any::kString || value->getType() == Any::kChar)) {
        if (value->getString() == nullptr) return false;
        out = value->getString();
        return true;
    }
    char* text = value->toString(parser);
    if (text == nullptr) return false;
    out = text;
    free(text);
    return true;
}

QuenPattern* patternOf(Any* value) {
    return dynamic_cast<QuenPattern*>(Parser::expectObject(value, QuenPattern::kObjectId));
}

Any* stringValue(const std::string& text) {
    return new Any(text.c_str());
}

Any* arrayValue(AnyArray* array) {
    return new Any(static_cast<Translatable*>(array));
}


// The bytes of the characters from `start` up to `end` (character indexes
// inside 0 .. number of characters, start <= end).
std::string characters(const std::string& text, long long start, long long end) {
    int from = u8_offset(text.c_str(), static_cast<int>(start));
    int to = u8_offset(text.c_str(), static_cast<int>(end));
    return text.substr(static_cast<size_t>(from), static_cast<size_t>(to - from));
}

// The text of the value a string member is called on. A string of the
// string subtype is read in place (what the text conversion would copy); any
// other value goes through the conversion. Valid while the value lives.
class SelfText {
  public:
    // `index`, when given, is the positions index of the value's text.
    bool take(Parser* parser, const Any* value, TextIndex* index = nullptr) {
        if (!value->isEncoded() && value->getType() == Any::kString &&
            value->getMtsType() == Any::kMtsString) {
            _text = value->getString() != nullptr ? value->getString() : "";
            if (index != nullptr && value->getString() != nullptr &&
                index->describes(value->getString()))
                _index = index;
            return true;
        }
        if (!textOf(parser, value, _copy)) return false;
        _text = _copy.c_str();
        return true;
    }
    const char* text() const { return _text; }
    std::string_view view() const {
        return _index != nullptr ? std::string_view(_text, _index->length()) : _text;
    }
    // The positions index of the text, or null.
    TextIndex* index() const { return _index; }

  private:
    std::string _copy;
    const char* _text = "";
    TextIndex* _index = nullptr;
};

// The byte offset of character `index` of `text`, counted as u8_offset and
// u8_strlen count; false when the index is not below the number of
// characters. Indexing into ASCII text is the common case and costs one pass
// over the bytes up to the index, not a walk over the whole text: each ASCII
// byte is one character unless a continuation byte follows it, so the bytes
// up to index + 1 are looked at.
bool characterOffset(const char* text, long long index, int* at) {
    if (index < 0) return false;
    if (index < INT_MAX) {
        size_t upto = strnlen(text, static_cast<size_t>(index) + 2);
        unsigned char high = 0;
        for (size_t i = 0; i < upto; i++) high |= static_cast<unsigned char>(text[i]);
        if ((high & 0x80) == 0 && static_cast<unsigned long long>(index) < upto) {
            *at = static_cast<int>(index);
            return true;
        }
    }
    if (index >= u8_strlen(text)) return false;
    *at = u8_offset(text, static_cast<int>(index));
    return true;
}

// Scripts reach these with arbitrary (peer) input; every position below is
// checked against the text before it is used.
class StringMembers {
  public:
    StringMembers(Parser* parser, Any* self, Any** args, Any** result)
        : _parser(parser), _self(self), _args(args), _result(result) {}

    int charAt(bool code) {
        SelfText self;
        if (!self.take(_parser, _self, borrowedIndex())) return kNotConvertible;
        if (_args[0] == nullptr) return kMissingArguments;
        long long index = 0;
        if (!_args[0]->convertToInt64(index)) return kNotConvertible;
        const char* text = self.text();
        int at;
        bool inside = self.index() != nullptr ? self.index()->offsetOf(index, &at)
                                              : characterOffset(text, index, &at);
        if (!inside) return kOutOfBounds;
        if (code) {
            auto* bytes = reinterpret_cast<unsigned char*>(const_cast<char*>(text + at));
            *_result = new Any(static_cast<int>(codePoint(bytes)));
            return 0;
        }
        // The character as the character stepping measures it: a malformed
        // or cut sequence never takes bytes of the next character or past the
        // end of the text.
        int next = at;
        u8_inc(text, &next);
        Any* c = stringValue(std::string(text + at, static_cast<size_t>(next - at)));
        c->setType(Any::kChar);
        c->setMtsType(Any::kMtsNone);
        *_result = c;
        return 0;
    }

    int concat() {
        std::string text;
        if (!textOf(_parser, _self, text)) return kNotConvertible;
        for (int i = 0; _args[i] != nullptr; i++) {
            std::string piece;
            if (!displayText(_parser, _args[i], piece)) continue;
            if (text.size() + piece.size() > stringLimit(_parser)) return kTooLong;
            text += piece;
        }
        *_result = stringValue(text);
        return 0;
    }

    int startsWith() {
        std::string search;
        SelfText self;
        if (_args[0] == nullptr) return kMissingArguments;
        if (!textOf(_parser, _args[0], search)) return kNotConvertible;
        if (!self.take(_parser, _self, borrowedIndex())) return kNotConvertible;
        std::string_view text = self.view();
        int position = 0;
        if (_args[1] != nullptr && !_args[1]->convertToInt32(position)) return kNotConvertible;
        bool found = position >= 0 && position <= static_cast<int>(text.size()) &&
                     text.compare(static_cast<size_t>(position), search.size(), search) == 0;
        *_result = new Any(found);
        return 0;
    }

    int endsWith() {
        std::string search;
        SelfText self;
        if (_args[0] == nullptr) return kMissingArguments;
        if (!textOf(_parser, _args[0], search)) return kNotConvertible;
        if (!self.take(_parser, _self, borrowedIndex())) return kNotConvertible;
        std::string_view text = self.view();
        int end = static_cast<int>(text.size());
        if (_args[1] != nullptr && !_args[1]->convertToInt32(end)) return kNotConvertible;
        if (end < 0 || end > static_cast<int>(text.size())) return kOutOfBounds;
        bool found =
            static_cast<size_t>(end) >= search.size() &&
            text.compare(static_cast<size_t>(end) - search.size(), search.size(), search) == 0;
        *_result = new Any(found);
        return 0;
    }

    // includes (a boolean) and indexOf (a byte index).
    int find(bool index) {
        std::string search;
        SelfText self;
        if (_args[0] == nullptr) return kMissingArguments;
        if (!textOf(_parser, _args[0], search)) return kNotConvertible;
        int from = 0;
        if (_args[1] != nullptr && !_args[1]->convertToInt32(from)) return kNotConvertible;
        if (!self.take(_parser, _self, borrowedIndex())) return kNotConvertible;
        std::string_view text = self.view();
        int length = static_cast<int>(text.size());
        if (!index) {
            bool found = from >= 0 && from <= length &&
                         text.find(search, static_cast<size_t>(from)) != std::string::npos;
            *_result = new Any(found);
            return 0;
        }
        // An out-of-range start gives the length whatever the search, so the
        // result always stays inside 0 .. length or is -1.
        int at;
        if (from < 0 || from >= length) {
            at = length;
        } else if (search.empty()) {
            at = from;
        } else {
            size_t hit = text.find(search, static_cast<size_t>(from));
            at = hit == std::string::npos ? -1 : static_cast<int>(hit);
        }
        *_result = new Any(at);
        return 0;
    }

    int lastIndexOf() {
        SelfText self;
        std::string search;
        if (!self.take(_parser, _self, borrowedIndex())) return kNotConvertible;
        std::string_view text = self.view();
        if (_args[0] == nullptr) return kMissingArguments;
        if (!textOf(_parser, _args[0], search)) return kNotConvertible;
        int length = static_cast<int>(text.size());
        int from = length;
        if (_args[1] != nullptr && !_args[1]->convertToInt32(from)) return kNotConvertible;
        if (from < 0) from = 0;
        if (from > length) from = length;
        int at = from;
        if (!search.empty()) {
            size_t hit = text.rfind(search, static_cast<size_t>(from));
            at = hit == std::string::npos ? -1 : static_cast<int>(hit);
        }
        *_result = new Any(at);
        return 0;
    }

    int search() {
        if (_args[0] == nullptr) return kMissingArguments;
        std::string text;
        if (!textOf(_parser, _self, text)) return kNotConvertible;
        QuenPattern* pattern = patternOf(_args[0]);
        if (pattern == nullptr) return kNotConvertible;
        *_result = new Any(pattern->search(text.c_str()));
        return 0;
    }

    int replace() {
        if (_args[0] == nullptr || _args[1] == nullptr) return kMissingArguments;
        std::string text, replacement;
        if (!textOf(_parser, _self, text)) return kNotConvertible;
        if (!textOf(_parser, _args[1], replacement)) return kNotConvertible;
        if (QuenPattern* pattern = patternOf(_args[0])) {
            *_result = pattern->replace(text.c_str(), replacement.c_str(), stringLimit(_parser));
            return *_result != nullptr ? 0 : kTooLong;
        }
        std::string search;
        if (_args[0]->isEncoded() || _args[0]->getType() != Any::kString ||
            !textOf(_parser, _args[0], search)) {
            return kNotConvertible;
        }
        // An empty search text would match everywhere without moving the scan:
        // it replaces nothing.
        if (search.empty()) {
            *_result = stringValue(text);
            return 0;
        }
        std::string out;
        size_t position = 0;
        for (size_t hit; (hit = text.find(search, position)) != std::string::npos;
             position = hit + search.size()) {
            if (out.size() + (hit - position) + replacement.size() > stringLimit(_parser))
                return kTooLong;
            out.append(text, position, hit - position);
            out += replacement;
        }
        out.append(text, position, std::string::npos);
        if (out.size() > stringLimit(_parser)) return kTooLong;
        *_result = stringValue(out);
        return 0;
    }

    int changeCase(bool upper) {
        std::string text;
        if (!textOf(_parser, _self, text)) return kNotConvertible;
        // ASCII letters only: other bytes, UTF-8 sequences among them, stay.
        for (char& c : text) {
            if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
            if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        *_result = stringValue(text);
        return 0;
    }

    // substring (bounds clamped and ordered) and slice (negative bounds count
    // from the end).
    int range(bool slice) {
        if (_args[0] == nullptr) return kMissingArguments;
        long long start = 0;
        if (!_args[0]->convertToInt64(start)) return kNotConvertible;
        std::string text;
        if (!textOf(_parser, _self, text)) return kNotConvertible;
        long long count = u8_strlen(text.c_str());
        long long end = count;
        if (_args[1] != nullptr && !_args[1]->convertToInt64(end)) return kNotConvertible;
        if (slice) {
            if (start < 0) start += count;
            if (end < 0) end += count;
            if (start < 0 || start >= count || end < 0 || end < start) {
                *_result = stringValue("");
                return 0;
            }
            if (end > count) end = count;
        } else {
            start = start < 0 ? 0 : (start > count ? count : start);
            end = end < 0 ? 0 : (end > count ? count : end);
            if (end < start) std::swap(start, end);
        }
        *_result = stringValue(characters(text, start, end));
        return 0;
    }

    int split() {
        std::string text;
        if (!textOf(_parser, _self, text)) return kNotConvertible;
        if (_args[0] == nullptr) {
            auto* whole = new AnyArray();
            whole->append(stringValue(text));
            *_result = arrayValue(whole);
            return 0;
        }
        if (QuenPattern* pattern = patternOf(_args[0])) {
            *_result = arrayValue(pattern->split(text.c_str()));
            return 0;
        }
        std::string separator;
        if (!textOf(_parser, _args[0], separator)) return kNotConvertible;
        long long limit = 0;  // checked, but it does not limit the pieces
        if (_args[1] != nullptr && !_args[1]->convertToInt64(_parser, limit)) {
            return kNotConvertible;
        }
        std::unique_ptr<AnyArray> pieces(new AnyArray());
        if (separator.empty()) {
            // One piece per character: an empty separator "occurs" between
            // every two characters, and the scan still moves on each time.
            const char* s = text.c_str();
            int at = 0;
            while (s[at] != '\0') {
                int next = at;
                u8_inc(s, &next);
                pieces->append(stringValue(
                    text.substr(static_cast<size_t>(at), static_cast<size_t>(next - at))));
                at = next;
            }
        } else {
            size_t start = 0;
            size_t position = 0;
            bool endedBySeparator = false;
            while (position < text.size()) {
                if (text.compare(position, separator.size(), separator) != 0) {
                    position++;
                    continue;
                }
                pieces->append(stringValue(text.substr(start, position - start)));
                position += separator.size();
                start = position;
                // A separator at the very end leaves no empty last piece.
                if (position == text.size()) endedBySeparator = true;
            }
            if (!endedBySeparator && start < text.size()) {
                pieces->append(stringValue(text.substr(start)));
            }
        }
        *_result = arrayValue(pieces.release());
        return 0;
    }

  private:
    // The positions index of a string the call borrowed from a variable.
    TextIndex* borrowedIndex() const {
        return _parser != nullptr && _parser->_borrowedSelf == _self ? _parser->_borrowedIndex
                                                                     : nullptr;
    }

    Parser* _parser;
    Any* _self;
    Any** _args;
    Any** _result;
};

class ArrayMembers {
  public:
    ArrayMembers(Parser* parser, AnyArray* self, Any** args, Any** result)
        : _parser(parser), _self(self), _args(args), _result(result) {}

    int slice() {
        if (_args[0] == nullptr) return kMissingArguments;
        long long start = 0;
        if (!_args[0]->convertToInt64(start)) return kNotConvertible;
        long long length = _self->size();
        long long end = length;
        if (_args[1] != nullptr && !_args[1]->convertToInt64(end)) return kNotConvertible;
        if (start < 0) start += length;
        if (end < 0) end += length;
        std::unique_ptr<AnyArray> out(new AnyArray());
        if (!(start < 0 || start >= length || end < 0 || end < start)) {
            if (end > length) end = length;
            for (long long i = start; i < end; i++) appendCopy(out.get(), static_cast<int>(i));
        }
        *_result = arrayValue(out.release());
        return 0;
    }

    int join() {
        std::string separator = ",";
        if (_args[0] != nullptr) {
            if (!textOf(_parser, _args[0], separator)) return kNotConvertible;
            if (separator.size() > kMaxSeparator) separator.resize(kMaxSeparator);
        }
        std::string out;
        bool first = true;
        for (int i = 0; i < _self->size(); i++) {
            Any* element = _self->get(i);
            std::string piece = "undefined";
            // An element without a text form adds nothing, not even a separator.
            if (element != nullptr && !displayText(_parser, element, piece)) continue;
            // A split text joined again with a separator grows by that much
            // per byte.
            if (out.size() + (first ? 0 : separator.size()) + piece.size() > stringLimit(_parser))
                return kTooLong;
            if (!first) out += separator;
            out += piece;
            first = false;
        }
        *_result = stringValue(out);
        return 0;
    }

    int concat() {
        // Every argument is checked before anything is copied.
        for (int i = 0; _args[i] != nullptr; i++) {
            AnyArray* other = nullptr;
            if (!_args[i]->convertToArray(&other) || other == nullptr) return kNotConvertible;
        }
        std::unique_ptr<AnyArray> out(new AnyArray());
        for (int i = 0; i < _self->size(); i++) appendCopy(out.get(), i);
        for (int k = 0; _args[k] != nullptr; k++) {
            AnyArray* other = nullptr;
            _args[k]->convertToArray(&other);
            for (int i = 0; i < other->size(); i++) {
                Any* element = other->get(i);
                out->append(element != nullptr ? element->createReference() : nullptr);
            }
        }
        *_result = arrayValue(out.release());
        return 0;
    }

  private:
    // Empty slots stay empty.
    void appendCopy(AnyArray* out, int index) {
        Any* element = _self->get(index);
        out->append(element != nullptr ? element->createReference() : nullptr);
    }

    Parser* _parser;
    AnyArray* _self;
    Any** _args;
    Any** _result;
};

// Registers `prototype` under `id` and `name`; when an entry of that id and
// name already existed the registry did not take it, and it is freed. The
// prototype the entry holds is returned.
Translatable* registerOrFree(int id, const char* name, Translatable* prototype) {
    Parser::registerObject(id, name, prototype, false);
    std::unique_ptr<Any> held(Parser::findPrototypeByName(name));
    Translatable* registered =
        held != nullptr && held->getRef() != nullptr ? held->getRef()->get() : nullptr;
    if (registered != prototype) delete prototype;
    return registered;
}

void aliasOrFree(const char* existing, const char* alias, Translatable* prototype, bool owned) {
    Parser::registerAlias(existing, alias, prototype);
    if (!owned) return;
    std::unique_ptr<Any> held(Parser::findPrototypeByName(alias));
    if (held == nullptr || held->getRef() == nullptr || held->getRef()->get() != prototype) {
        delete prototype;
    }
}

}  // namespace

int AnyStringPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self,
                                     const char* name, Any** args) {
    if (name != nullptr && is(name, kFromCharCode)) {
        std::string text;
        for (int i = 0; args[i] != nullptr; i++) {
            long long code = 0;
            if (!args[i]->convertToInt64(code)) return kNotConvertible;
            // A zero byte ends the text, as it would end any C text.
            text += static_cast<char>(code & 0xFF);
        }
        *result = new Any(text.c_str());
        return 0;
    }
    if (name != nullptr && is(name, kFromCodePoint)) return kNotImplemented;
    return Translatable::callMemberFn(parser, result, self, name, args);
}

int AnyPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                               Any** args) {
    auto* value = dynamic_cast<Any*>(self);
    if (value != nullptr && value->isEncoded()) return kTypeMismatch;
    if (value == nullptr || name == nullptr || value->getType() != Any::kString) {
        return Translatable::callMemberFn(parser, result, self, name, args);
    }
    StringMembers m(parser, value, args, result);
    if (is(name, kCharAt)) return m.charAt(false);
    if (is(name, kCharCodeAt)) return m.charAt(true);
    if (is(name, kConcat)) return m.concat();
    if (is(name, kStartsWith)) return m.startsWith();
    if (is(name, kEndsWith)) return m.endsWith();
    if (is(name, kIncludes)) return m.find(false);
    if (is(name, kIndexOf)) return m.find(true);
    if (is(name, kLastIndexOf)) return m.lastIndexOf();
    if (is(name, kSearch)) return m.search();
    if (is(name, kReplace)) return m.replace();
    if (is(name, kToLowerCase) || is(name, kToLocaleLowerCase)) return m.changeCase(false);
    if (is(name, kToUpperCase) || is(name, kToLocaleUpperCase)) return m.changeCase(true);
    if (is(name, kSubstring)) return m.range(false);
    if (is(name, kSplit)) return m.split();
    if (is(name, kSlice)) return m.range(true);
    return Translatable::callMemberFn(parser, result, self, name, args);
}

int AnyArrayPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self,
                                    const char* name, Any** args) {
    if (name != nullptr && is(name, kIsArray)) {
        *result = new Any(true);
        return 0;
    }
    if (name != nullptr && is(name, kOf)) {
        if (args[0] == nullptr) return kMissingArguments;
        long long requested = 0;
        if (!args[0]->convertToInt64(requested)) return kNotConvertible;
        int count = static_cast<int>(static_cast<unsigned int>(requested));
        if (count > kMaxOfCount) return kOutOfBounds;
        auto* array = new AnyArray();
        for (int i = 0; i < count; i++) array->append(nullptr);
        *result = arrayValue(array);
        return 0;
    }
    auto* array = dynamic_cast<AnyArray*>(self);
    if (array == nullptr || name == nullptr) {
        return Translatable::callMemberFn(parser, result, self, name, args);
    }
    ArrayMembers m(parser, array, args, result);
    if (is(name, kSlice)) return m.slice();
    if (is(name, kJoin)) return m.join();
    if (is(name, kConcat)) return m.concat();
    return Translatable::callMemberFn(parser, result, self, name, args);
}

void registerValuePrototypes() {
    registerOrFree(Any::kObjectId, "Any", new AnyPrototype());
    aliasOrFree("Any", "String", new AnyStringPrototype(), true);
    Translatable* arrays = registerOrFree(AnyArray::kObjectId, "AnyArray", new AnyArrayPrototype());
    if (arrays != nullptr) aliasOrFree("AnyArray", "Array", arrays, false);
    static const int arrayMembers[] = {kConcat, 0};
    Parser::registerMembers("AnyArray", arrayMembers);
}
