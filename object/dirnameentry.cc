/*
 * Parses, stores, prints, compares and encodes one class with its ordered attribute list.
 * parseNextString is the tokenizer: createFromString uses it first to cut off the class at the
 * colon and then once per attribute at the commas, and DirName uses it to split at slashes. It
 * drops the quotes, so the steps after it see bare text. Parsing, the setters, copying and
 * decoding all add attributes through append, which keeps _first, _last and _count consistent, and
 * the entry frees the whole list itself.
 */
#include "object/dirnameentry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "object/any.h"
#include "object/chainxlator.h"
#include "object/mesg.h"
#include "runtime/sysutil.h"

namespace {
constexpr int kAttributeId = 1005;
constexpr int kAttributeListId = 1006;
// One more than the longest token, for the terminator: 255 characters fit and the 256th makes
// parseNextString return 3.
constexpr size_t kTokenBuffer = DirNameEntry::kMaxToken + 1;

char* dupOrNull(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}
}  // namespace

// A null name is stored as an empty string, so lookups, comparison and printing can use _name
// without a null test.
DirNameEntry::AttrList::AttrList(const char* name, Any* value, bool isExpression)
    : Translatable(),
      _name(strdup(name == nullptr ? "" : name)),
      _isExpression(isExpression),
      _value(value),
      _next(nullptr) {}

DirNameEntry::AttrList::~AttrList() {
    free(_name);
    delete _value;
}

DirNameEntry::DirNameEntry(const char* className) : Translatable(), _class(dupOrNull(className)) {}

DirNameEntry::DirNameEntry(const char* className, const char* name, const char* value)
    : DirNameEntry(className) {
    setAttribute(name, value);
}

DirNameEntry::DirNameEntry(const char* className, const char* name1, const char* value1,
                           const char* name2, const char* value2)
    : DirNameEntry(className) {
    setAttribute(name1, value1);
    setAttribute(name2, value2);
}

DirNameEntry::DirNameEntry(const DirNameEntry& other)
    : Translatable(),
      _class(dupOrNull(other._class)),
      _classIsExpression(other._classIsExpression) {
    for (AttrList* a = other._first; a != nullptr; a = a->_next) {
        // Goes through append rather than setAttribute, so that the value keeps its type and a
        // null value stays null.
        append(new AttrList(a->_name, a->_value == nullptr ? nullptr : new Any(*a->_value),
                            a->_isExpression));
    }
}

DirNameEntry::~DirNameEntry() {
    free(_class);
    while (_first != nullptr) {
        AttrList* a = _first;
        // The successor is read before the delete, because an attribute frees its name and value
        // but not the attributes behind it.
        _first = a->_next;
        delete a;
    }
}

void DirNameEntry::append(AttrList* attr) {
    // Overwrites the link to the old successor; a loop that moves a decoded chain has to save it
    // first.
    attr->_next = nullptr;
    if (_last == nullptr) {
        _first = attr;
    } else {
        _last->_next = attr;
    }
    _last = attr;
    _count++;
}

void DirNameEntry::setAttribute(const char* name, const char* value) {
    append(new AttrList(name, new Any(value), false));
}
void DirNameEntry::setAttribute(const char* name, bool value) {
    append(new AttrList(name, new Any(value), false));
}
// The overload picks the type that the value keeps. Numbers and booleans do not carry the string
// subtype, so toString prints them as "null" while getAttributeValue still returns the real value.
void DirNameEntry::setAttribute(const char* name, int value) {
    append(new AttrList(name, new Any(value), false));
}
void DirNameEntry::setAttribute(const char* name, long long value) {
    append(new AttrList(name, new Any(value), false));
}
void DirNameEntry::setAttribute(const char* name, float value) {
    append(new AttrList(name, new Any(value), false));
}
void DirNameEntry::setAttribute(const char* name, double value) {
    append(new AttrList(name, new Any(value), false));
}
void DirNameEntry::setAttributeExpression(const char* name, const char* expression) {
    // The expression is held as an ordinary string value; only the flag tells it apart, and
    // toString then prints angle brackets in place of quotes.
    append(new AttrList(name, new Any(expression), true));
}
void DirNameEntry::addAttribute(const char* name, Any* value, bool isExpression) {
    append(new AttrList(name, value, isExpression));
}

// A null result has two meanings: no attribute has that name, or the oldest one that does holds no
// value.
Any* DirNameEntry::getAttributeValue(const char* name) const {
    if (name == nullptr) return nullptr;
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        if (strcmp(a->_name, name) == 0) return a->_value;
    }
    return nullptr;
}

const char* DirNameEntry::getAttributeName(int index) const {
    int i = 0;
    for (AttrList* a = _first; a != nullptr; a = a->_next, i++) {
        // A negative index equals no position, so the walk runs to the end and returns null, as it
        // does for an index that is too large.
        if (i == index) return a->_name;
    }
    return nullptr;
}

Any* DirNameEntry::getAttributeValue(int index) const {
    int i = 0;
    for (AttrList* a = _first; a != nullptr; a = a->_next, i++) {
        if (i == index) return a->_value;
    }
    return nullptr;
}

const char* DirNameEntry::getStringAttributeValue(const char* name) const {
    if (name == nullptr) return nullptr;
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        if (strcmp(a->_name, name) != 0) continue;
        // The first match decides. If it is a number, is still encoded or has no value, the result
        // is null even when a later attribute of the same name holds a string.
        const Any* v = a->_value;
        if (v != nullptr && !v->isEncoded() && v->getType() == Any::kString) return v->getString();
        return nullptr;
    }
    return nullptr;
}

// Works in one pass and keeps out terminated after each character, so a partial token is readable
// at any return. With "," as delimiter, the text a"b,c",d gives ab,c and 0, since the quoted comma
// is copied; the next call gives d and 2.
int DirNameEntry::parseNextString(const char* text, size_t& position, const char* delimiters,
                                  char* out, size_t outSize) {
    size_t n = 0;
    bool quoted = false;
    // Without room for the terminator even the first write would be out of bounds.
    if (outSize == 0) return 3;
    out[0] = '\0';
    for (;;) {
        char c = text[position];
        // Has to come before the delimiter test: strchr also finds the terminating zero of its
        // string, so the end of the text would pass for a delimiter.
        if (c == '\0') return quoted ? 1 : 2;
        if (c == '"') {
            quoted = !quoted;
            position++;
            continue;
        }
        if (!quoted && strchr(delimiters, c) != nullptr) {
            position++;
            return 0;
        }
        // Keeps one place for the terminator. On this return position stays at the character that
        // did not fit.
        if (n + 1 >= outSize) return 3;
        out[n++] = c;
        out[n] = '\0';
        position++;
    }
}

DirNameEntry* DirNameEntry::createFromString(const char* text, int* error) {
    int dummy = 0;
    if (error == nullptr) error = &dummy;
    *error = 0;
    if (text == nullptr || text[0] == '\0') {
        *error = kMissingColon;
        return nullptr;
    }
    char buf[kTokenBuffer];
    size_t pos = 0;
    int rc = parseNextString(text, pos, ":", buf, sizeof(buf));
    // Here a 2 is an error as well: the text ended before an unquoted colon. A class followed by a
    // colon and nothing else passes and gives an entry without attributes.
    if (rc != 0) {
        *error = rc == 3 ? kBufferTooSmall : rc == 1 ? kUnmatchedQuote : kMissingColon;
        return nullptr;
    }

    std::unique_ptr<DirNameEntry> entry(new DirNameEntry());
    size_t len = strlen(buf);
    if (buf[0] == '<') {
        if (len < 2 || buf[len - 1] != '>') {
            *error = kUnmatchedAngle;
            return nullptr;
        }
        // Drops the closing bracket in place, and buf + 1 skips the opening one: <abc> is stored
        // as abc with the flag set, <> as an empty class.
        buf[len - 1] = '\0';
        entry->_class = strdup(buf + 1);
        entry->_classIsExpression = true;
    } else {
        // Copied now because buf is reused for each attribute below.
        entry->_class = strdup(buf);
    }

    while (text[pos] != '\0') {
        rc = parseNextString(text, pos, ",", buf, sizeof(buf));
        if (rc == 3 || rc == 1) {
            *error = rc == 3 ? kBufferTooSmall : kUnmatchedQuote;
            return nullptr;
        }
        // The first equal sign splits, so a=b=c gives the name a and the value b=c. An empty item
        // between two commas has no equal sign and fails the whole entry.
        char* eq = strchr(buf, '=');
        if (eq == nullptr) {
            *error = kMissingEqualSign;
            return nullptr;
        }
        *eq = '\0';
        const char* value = eq + 1;
        // The quotes are gone by now: x=1 and x="1" give the same string value, and a value in
        // brackets becomes an expression whether or not it was quoted.
        if (value[0] == '<') {
            size_t vlen = strlen(value);
            if (vlen < 2 || value[vlen - 1] != '>') {
                *error = kUnmatchedAngle;
                return nullptr;
            }
            std::string expression(value + 1, vlen - 2);
            entry->setAttributeExpression(buf, expression.c_str());
        } else {
            entry->setAttribute(buf, value);
        }
        if (rc == 2) break;  // a trailing "," ends the loop by the test above
    }
    return entry.release();
}

char* DirNameEntry::toString(Parser*) {
    std::string out = _class == nullptr ? "" : _class;
    out += ':';
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        if (a != _first) out += ',';
        out += a->_name;
        out += '=';
        // Only strings of subtype 1 have a text here; peers read any other
        // value back as the text null.
        char* text = nullptr;
        // A null value, another subtype and a failed conversion all end as the word null, still
        // inside its quotes or brackets. The text stays null unless the conversion fills it, and
        // free accepts null.
        bool have = a->_value != nullptr && a->_value->getMtsType() == Any::kMtsString &&
                    a->_value->convertToString(text) && text != nullptr;
        out += a->_isExpression ? '<' : '"';
        out += have ? text : "null";
        out += a->_isExpression ? '>' : '"';
        free(text);
    }
    return strdup(out.c_str());
}

char* DirNameEntry::toJSON(Parser* parser) {
    return toString(parser);
}

bool DirNameEntry::operator==(const DirNameEntry& other) const {
    if (_class == nullptr || other._class == nullptr) {
        // With at least one class null, the pointers are equal only if both are.
        if (_class != other._class) return false;
    } else if (strcmp(_class, other._class) != 0) {
        return false;
    }
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        const AttrList* match = nullptr;
        for (AttrList* b = other._first; b != nullptr; b = b->_next) {
            if (strcmp(a->_name, b->_name) == 0) {
                match = b;
                break;
            }
        }
        // No match and a match without a value count alike: both equal an attribute here that has
        // no value, and nothing else.
        if (match == nullptr || match->_value == nullptr) {
            if (a->_value != nullptr) return false;
        } else if (a->_value == nullptr || !(*a->_value == *match->_value)) {
            return false;
        }
    }
    return true;
}

unsigned long DirNameEntry::hashValue() const {
    unsigned long h = _class == nullptr ? 0 : static_cast<unsigned long>(getHashValue(_class));
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        unsigned long v = a->_value == nullptr ? 0 : a->_value->hashValue();
        // With a class hash of 2, a name hash of 3 and a value hash of 5 the result is 3 * 33 + 2
        // * 59 + 5 = 222. The running hash is multiplied in each round, so the order of the
        // attributes matters; overflow wraps, as the type is unsigned.
        h = static_cast<unsigned long>(getHashValue(a->_name)) * 33 + h * 59 + v;
    }
    return h;
}

int DirNameEntryXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* e = static_cast<const DirNameEntry*>(*object);
        m->writeStringField(1, e->getClassName());
        m->writeInt32Field(2, e->isClassExpression() ? 1 : 0);
        m->writeContainerField(3, kAttributeListId, e->firstAttribute());
        return 0;
    }
    char* className = nullptr;
    int flag = 0;
    Translatable* first = nullptr;
    int rc = m->readStringField(1, className);
    if (rc == 0) rc = m->readInt32Field(2, flag);
    if (rc == 0) rc = m->readContainerField(3, kAttributeListId, &first);
    auto* e = new DirNameEntry();
    // The entry releases its class with free, whereas the string from the message goes back
    // through freeString, hence the copy.
    e->_class = className == nullptr ? nullptr : strdup(className);
    MessageBase::freeString(className);
    e->_classIsExpression = flag != 0;
    // Linked in also after a bad trailer, so that it is freed with the entry.
    for (auto* a = static_cast<DirNameEntry::AttrList*>(first); a != nullptr;) {
        auto* next = a->_next;
        e->append(a);
        a = next;
    }
    if (rc != 0) {
        delete e;
        return -1;
    }
    *object = e;
    return 0;
}

int DirNameEntryAXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* a = static_cast<const DirNameEntry::AttrList*>(*object);
        m->writeStringField(1, a->_name);
        m->writeInt32Field(2, a->_isExpression ? 1 : 0);
        m->writeObjectField(3, Any::kObjectId, a->_value);
        return 0;
    }
    char* name = nullptr;
    int flag = 0;
    Translatable* value = nullptr;
    int rc = m->readStringField(1, name);
    if (rc == 0) rc = m->readInt32Field(2, flag);
    if (rc == 0) rc = m->readObjectField(3, Any::kObjectId, &value);
    // A failure can come after the name or the value was read, and no attribute owns them yet, so
    // both are released here.
    if (rc != 0) {
        MessageBase::freeString(name);
        delete value;
        return -1;
    }
    *object = new DirNameEntry::AttrList(name, static_cast<Any*>(value), flag != 0);
    // Only now, because the constructor above copies the name from this buffer.
    MessageBase::freeString(name);
    return 0;
}

int DirNameEntryAlXlator(MessageBase* m, Translatable** object, int op) {
    return chainXlator<DirNameEntry::AttrList>(m, object, op, kAttributeId);
}
