/*
 * Keeps named values in a singly linked list, newest first, backed by a hash table of the newest
 * attribute per name once the list reaches 17 entries, and carries such sets to and from the wire.
 * Single additions pass through pushFront, which keeps list, count and table in step, while
 * decoding links a bare list and hands it over whole to adoptList. Look-ups go through find,
 * except the one for strings, which must also see older duplicates. Encoding nests three
 * translators (set, list, attribute); the list translator handles plain values in one run of bytes
 * and falls back to the attribute translator for the rest.
 */
#include "object/attributes.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "object/any.h"
#include "object/chainxlator.h"
#include "object/mesg.h"
#include "object/namehash.h"
#include "object/nesting.h"
#include "object/nodepool.h"
#include "object/valuewire.h"
#include "runtime/log.h"
#include "runtime/textutil.h"

namespace {
// Result codes: 21 when isEqual meets an object of another class, 24 when an element index is not
// a usable string.
constexpr int kNotImplemented = 21;
constexpr int kIllegalArgument = 24;
constexpr int kAttributeListId = 1003;
constexpr int kAttributeId = 1002;

// True only for a present, unencoded value of string type, so callers may go straight to
// getString(). That text can still be null, because a string value may hold a null string.
bool isStringValue(const Any* v) {
    return v != nullptr && !v->isEncoded() && v->getType() == Any::kString;
}
}  // namespace

// A null name is stored as the empty text, so _name is never null and the strcmp and strlen calls
// elsewhere need no check.
Attributes::AttrList::AttrList(const char* name, Any* value, int hint, bool owned)
    : Translatable(), _ref(value), _name(nullptr), _hint(hint), _owned(owned), _next(nullptr) {
    copyName(name == nullptr ? "" : name);
}

// Takes over the malloc'ed name without copying, whatever its length; the destructor frees it
// because it differs from _inlineName.
Attributes::AttrList::AttrList(AdoptName, char* name, Any* value, int hint)
    : Translatable(), _ref(value), _name(name), _hint(hint), _owned(true), _next(nullptr) {}

// The length counts the terminator: a name of 23 characters gives n = 24 and stays inline, one of
// 24 characters gives 25 and is malloc'ed.
void Attributes::AttrList::copyName(const char* name) {
    size_t n = strlen(name) + 1;
    if (n <= kInlineName) {
        memcpy(_inlineName, name, n);
        _name = _inlineName;
    } else {
        _name = static_cast<char*>(malloc(n));
        memcpy(_name, name, n);
    }
}

// The body runs before _ref is destroyed, so the count can still be corrected here. _next is not
// followed: freeing the rest of a list is the caller's work.
Attributes::AttrList::~AttrList() {
    if (_name != _inlineName) free(_name);
    // A value that is not owned is forgotten: the count the reference drops
    // in its destructor is given back first, so the value is never deleted here.
    if (!_owned) _ref.adjustLock(1);
}

// Out of line, so that the compiler pairs the class's own allocation and
// release functions rather than what they call.
void* Attributes::AttrList::operator new(size_t bytes) {
    return ::operator new(bytes);
}

// A delete expression picks the destroying form below; this one pairs with the plain operator new
// and gives the block back if a constructor throws.
void Attributes::AttrList::operator delete(void* block) {
    ::operator delete(block);
}

void Attributes::AttrList::operator delete(AttrList* attr, std::destroying_delete_t) {
    // The flag is read before the destructor runs, since the object's members may not be touched
    // afterwards. It decides whether the block returns to the pool or to the global heap.
    bool pooled = attr->_pooled;
    attr->~AttrList();
    if (pooled) {
        nodepool::release(attr, sizeof(AttrList));
    } else {
        ::operator delete(attr);
    }
}

Attributes* Attributes::newPooled() {
    auto* set = new (nodepool::allocate(sizeof(Attributes))) Attributes();
    // The flag can only be set after construction, because the member initialiser resets it to
    // false. Without it the delete would pass a pool block to the global heap.
    set->_pooled = true;
    return set;
}

void* Attributes::operator new(size_t bytes) {
    return ::operator new(bytes);
}

void Attributes::operator delete(void* block) {
    ::operator delete(block);
}

void Attributes::operator delete(Attributes* set, std::destroying_delete_t) {
    // As for an attribute, the flag is saved before the destructor ends the object's life.
    bool pooled = set->_pooled;
    set->~Attributes();
    if (pooled) {
        nodepool::release(set, sizeof(Attributes));
    } else {
        ::operator delete(set);
    }
}

Any* Attributes::AttrList::getValue() const {
    return static_cast<Any*>(_ref.get());
}

// The reference drops its count on the old value when it takes the new one; for a value that was
// not owned, that count is given back first, so the old value survives. Name and hint stay as they
// are, which also keeps the name table valid.
void Attributes::AttrList::replaceValue(Any* value) {
    if (!_owned) _ref.adjustLock(1);
    _ref.set(value);
    _owned = true;
}

char* Attributes::AttrList::toString(Parser* parser) {
    Any* v = getValue();
    return v == nullptr ? nullptr : v->toString(parser);
}

// When names repeat, the reversed order also changes which attribute is met first: after adding x
// = 1 and then x = 2, look-ups in the original find 2 and in the copy 1. Attributes without value
// are copied without value.
Attributes::Attributes(const Attributes& other) : Translatable() {
    // Each copy goes in front, so the copy lists the oldest attribute first.
    for (AttrList* a = other._first; a != nullptr; a = a->_next) {
        Any* value = nullptr;
        Any* v = a->getValue();
        if (v != nullptr) {
            Translatable* copy = nullptr;
            if (v->clone(nullptr, &copy) == 0 && copy != nullptr) {
                value = static_cast<Any*>(copy);
            } else {
                log(0,
                    "Warning: object is not clonable in Attributes::Attributes(const Attributes "
                    "&);");
                // A value that cannot be cloned is replaced by a fresh Any, so the attribute keeps
                // its name and hint and the copy has the same count.
                value = new Any();
            }
        }
        pushFront(new AttrList(a->_name, value, a->_hint, true));
    }
}

// Keys are the attributes' own names, which live as long as the attributes.
struct Attributes::Index {
    // Holds pointers only; the list owns the attributes. For a repeated name the key may still
    // view the text of an older attribute, so removing a single attribute would need care:
    // attributes leave only all together, in clear().
    std::unordered_map<std::string_view, AttrList*, NameHash> newest;
};

Attributes::~Attributes() {
    clear();
}

void Attributes::clear() {
    // The table goes first because its keys view the names that the loop below frees.
    delete _index;
    _index = nullptr;
    _count = 0;
    while (_first != nullptr) {
        AttrList* a = _first;
        // The list head moves on before the delete, as _next is gone with the attribute. Freeing
        // one by one in a loop keeps a long list from using stack.
        _first = a->_next;
        // A parsed set's members were carved one after another, so the list
        // runs down through memory: the members a few ahead are asked for
        // now (a hint only; nothing is read there).
        auto at = reinterpret_cast<uintptr_t>(a);
        __builtin_prefetch(reinterpret_cast<const void*>(at - 384));
        __builtin_prefetch(reinterpret_cast<const void*>(at - 448));
        delete a;
    }
}

int Attributes::clone(const Principal*, Translatable** copy) const {
    *copy = new Attributes(*this);
    return 0;
}

// Gives the newest attribute of the name, by table when there is one and by walking otherwise. A
// null name finds nothing, so setting by a null name adds a new attribute each time.
Attributes::AttrList* Attributes::find(const char* name) const {
    if (name == nullptr) return nullptr;
    if (_index != nullptr) {
        auto it = _index->newest.find(std::string_view(name));
        return it == _index->newest.end() ? nullptr : it->second;
    }
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        if (strcmp(a->_name, name) == 0) return a;
    }
    return nullptr;
}

// Takes ownership of the attribute. It is linked and counted before the table is looked at, so the
// 17th addition makes _count 17 and buildIndex already sees it in the list.
void Attributes::pushFront(AttrList* attr) {
    attr->_next = _first;
    _first = attr;
    ++_count;
    if (_index != nullptr) {
        // The new attribute must replace an older one of the same name here, while buildIndex,
        // walking from newest to oldest, must keep the first it meets and so uses emplace.
        _index->newest.insert_or_assign(std::string_view(attr->_name), attr);
    } else if (_count >= kIndexFrom) {
        buildIndex();
    }
}

void Attributes::buildIndex() {
    auto* index = new Index();
    // Room for twice the present count, 34 names for 17 attributes, lets the set double before the
    // table has to rehash.
    index->newest.reserve(static_cast<size_t>(_count) * 2);
    // Newest first: the first attribute met of a name is the one look-ups find.
    for (AttrList* a = _first; a != nullptr; a = a->_next) index->newest.emplace(a->_name, a);
    delete _index;
    _index = index;
}

// Takes ownership of the whole list, which must not be this set's own since clear() would free it
// first. clear() also zeroes the count that the loop then builds up; a null list leaves the set
// empty.
void Attributes::adoptList(AttrList* first) {
    clear();
    _first = first;
    for (AttrList* a = _first; a != nullptr; a = a->_next) ++_count;
    if (_count >= kIndexFrom) buildIndex();
}

// Takes `value` in both cases. Replacing changes neither list, count nor table, and `hint` is used
// only for a new attribute.
void Attributes::setOrAdd(const char* name, Any* value, int hint) {
    AttrList* a = find(name);
    if (a != nullptr) {
        a->replaceValue(value);
    } else {
        pushFront(new AttrList(name, value, hint, true));
    }
}

void Attributes::setAttribute(const char* name, bool value, int hint) {
    setOrAdd(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, int value, int hint) {
    setOrAdd(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, long long value, int hint) {
    setOrAdd(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, float value, int hint) {
    setOrAdd(name, new Any(value), hint);
}
void Attributes::setAttribute(const char* name, double value, int hint) {
    setOrAdd(name, new Any(value), hint);
}

void Attributes::setAttribute(const char* name, const char* value, int hint) {
    pushFront(new AttrList(name, new Any(value), hint, true));
}

void Attributes::addAttribute(const char* name, Any* value, int hint) {
    pushFront(new AttrList(name, value, hint, true));
}

// Only the attribute itself lies in the pool block; a name too long for the inline space is still
// malloc'ed. _pooled is set after construction so that the later delete releases the block to the
// pool.
void Attributes::addPooledAttribute(const char* name, Any* value, int hint) {
    auto* attr = new (nodepool::allocate(sizeof(AttrList))) AttrList(name, value, hint, true);
    attr->_pooled = true;
    pushFront(attr);
}

void Attributes::setAttributeDontFree(const char* name, Any* value, int hint) {
    pushFront(new AttrList(name, value, hint, false));
}

void Attributes::addOrSetAttribute(const char* name, Any* value, int hint) {
    setOrAdd(name, value, hint);
}

Any* Attributes::getAttribute(const char* name) {
    AttrList* a = find(name);
    return a == nullptr ? nullptr : a->getValue();
}

const Any* Attributes::getAttribute(const char* name) const {
    AttrList* a = find(name);
    return a == nullptr ? nullptr : a->getValue();
}

// An attribute that exists but has no value also gives the new undefined value. The caller owns
// the result only when it is that new one; a value found still belongs to the set.
Any* Attributes::getAttributeOrUndefined(const char* name) {
    Any* v = getAttribute(name);
    if (v != nullptr) return v;
    Any* undefined = new Any();
    undefined->setType(Any::kUndefined);
    return undefined;
}

// Walks the list even when there is a table, because the table knows only the newest attribute of
// a name. With a newest x = 5 and an older x = "abc" the result is "abc".
const char* Attributes::getStringAttribute(const char* name) const {
    if (name == nullptr) return nullptr;
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        if (strcmp(a->_name, name) != 0) continue;
        Any* v = a->getValue();
        if (v == nullptr) return nullptr;
        if (isStringValue(v)) return v->getString();
    }
    return nullptr;
}

int Attributes::getDisplayHint(const char* name) const {
    AttrList* a = find(name);
    return a == nullptr ? 0 : a->_hint;
}

int Attributes::size() const {
    return _count;
}

// The array is sized from _count, so the count must match the list exactly; the extra slot holds
// the closing null. A name carried by several attributes appears once for each.
char** Attributes::getKeys() const {
    char** keys = static_cast<char**>(malloc((static_cast<size_t>(size()) + 1) * sizeof(char*)));
    size_t i = 0;
    for (AttrList* a = _first; a != nullptr; a = a->_next) keys[i++] = strdup(a->_name);
    keys[i] = nullptr;
    return keys;
}

void Attributes::freeKeys(char** keys) const {
    if (keys == nullptr) return;
    for (char** k = keys; *k != nullptr; k++) free(*k);
    free(keys);
}

// Order does not matter: each attribute is compared, in value and hint, with every attribute of
// the same name in the other set. Nested sets come back here through isEqual, and the guard ends
// too deep a nesting as unequal.
bool Attributes::operator==(const Attributes& other) const {
    int otherCount = other.size();
    if (_first == nullptr || otherCount == 0) return _first == nullptr && otherCount == 0;
    NestingGuard guard(this);
    if (guard.tooDeep()) return false;
    int count = 0;
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        count++;
        bool found = false;
        for (AttrList* b = other._first; b != nullptr; b = b->_next) {
            if (strcmp(a->_name, b->_name) != 0) continue;
            found = true;
            Any* va = a->getValue();
            Any* vb = b->getValue();
            if (va == nullptr || vb == nullptr) {
                // Two attributes without value agree; one value alone does not.
                if (va != vb) return false;
            } else {
                bool equal = false;
                if (va->isEqual(nullptr, &equal, vb) != 0 || !equal) return false;
            }
            if (a->_hint != b->_hint) return false;
        }
        if (!found) return false;
    }
    // The loop only proves that this set's names occur in the other. Comparing {a} with {a, b}
    // passes it, and the counts 1 and 2 then tell them apart.
    return count == otherCount;
}

// For an object of another class, or null, *equal is left untouched, so callers must look at the
// return code first.
int Attributes::isEqual(const Principal*, bool* equal, const Translatable* other) const {
    const Attributes* o = dynamic_cast<const Attributes*>(other);
    if (o == nullptr) return kNotImplemented;
    *equal = *this == *o;
    return 0;
}

// Attributes hide the fields of the base class that have the same name. A missing attribute, or
// one without value, is left to Translatable::getField.
int Attributes::getField(Parser* parser, Any** result, const char* name) const {
    AttrList* a = find(name);
    if (a != nullptr && a->getValue() != nullptr) {
        *result = a->getValue()->createReference();
        return 0;
    }
    return Translatable::getField(parser, result, name);
}

// Cannot refuse: the set takes the value and 0 is returned. The hint 0 applies only when the name
// is new.
int Attributes::setField(Parser*, const char* name, Any* value) {
    addOrSetAttribute(name, value, 0);
    return 0;
}

// Makes set["cn"] read the same as the field cn. An index that is null, encoded, not a string or a
// null string gives 24 and a null result.
int Attributes::getArrayElement(Parser* parser, Any** result, const Any* index) const {
    if (!isStringValue(index) || index->getString() == nullptr) {
        *result = nullptr;
        return kIllegalArgument;
    }
    return getField(parser, result, index->getString());
}

// On 24 the value has not been taken and stays with the caller; otherwise setField takes it.
int Attributes::setArrayElement(Parser* parser, const Any* index, Any* value) {
    if (!isStringValue(index) || index->getString() == nullptr) return kIllegalArgument;
    return setField(parser, index->getString(), value);
}

// Gives a malloc'ed text the caller frees: { "a" : 5 } for one attribute, and two spaces between
// the braces for an empty set. The guard cuts sets nested too deeply, which would otherwise
// recurse without bound through the values' toString.
char* Attributes::toString(Parser* parser) {
    NestingGuard guard(this);
    if (guard.tooDeep()) return strdup("{ ... }");
    std::string out = "{ ";
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        if (a != _first) out += ", ";
        out += '"';
        out += a->_name;
        out += "\" : ";
        Any* v = a->getValue();
        char* text = v == nullptr ? nullptr : v->toString(parser);
        out += text == nullptr ? "null" : text;
        free(text);
        if (v != nullptr) {
            int mts = v->getMtsType();
            bool plainString = mts == Any::kMtsString && isStringValue(v);
            // A value with a nonzero type number gets a companion member after it, such as "a_mts"
            // : 7, except for an ordinary string, whose type is already clear from the text.
            if (mts != 0 && !plainString) {
                out += ", \"";
                out += a->_name;
                out += "_mts\" : ";
                out += std::to_string(mts);
            }
        }
    }
    out += " }";
    return strdup(out.c_str());
}

char* Attributes::toJSON(Parser* parser) {
    return toString(parser);
}

// Adding a = 1 and then b = "x" gives b=x&a=1. Names and values are both URL-encoded, and a
// missing or null value leaves nothing after the equals sign. The caller frees the text.
char* Attributes::toHTTPQuery() const {
    if (_first == nullptr) return nullptr;
    std::string out;
    for (AttrList* a = _first; a != nullptr; a = a->_next) {
        Any* v = a->getValue();
        char* text = nullptr;
        if (v == nullptr || (!v->isEncoded() && v->getType() == Any::kNull)) {
            text = strdup("");
        } else if (isStringValue(v)) {
            text = strdup(v->getString() == nullptr ? "" : v->getString());
        } else {
            text = v->toString(nullptr);
            if (text == nullptr) text = strdup("");
        }
        char* name = urlEncode(a->_name);
        char* value = urlEncode(text);
        if (a != _first) out += '&';
        out += name;
        out += '=';
        out += value;
        free(name);
        free(value);
        free(text);
    }
    return strdup(out.c_str());
}

Attributes* Attributes::fromURL(const char* url) {
    if (url == nullptr) return nullptr;
    const char* query = strchr(url, '?');
    if (query == nullptr) return nullptr;
    Attributes* set = new Attributes();
    const char* p = query;
    while (*p != '\0') {
        const char* end = strchr(p, '&');
        if (end == nullptr) end = p + strlen(p);
        // Empty pieces, as between two ampersands or after a last one, are passed over rather than
        // refused.
        if (end > p) {
            // The search is bounded by the piece, so an equals sign in a later piece is not taken
            // for this one. The first one splits: a=b=c gives the name a and the value b=c.
            const char* eq = static_cast<const char*>(memchr(p, '=', static_cast<size_t>(end - p)));
            if (eq == nullptr) {
                delete set;
                return nullptr;
            }
            std::string name(p, eq);
            std::string value(eq + 1, end);
            set->setAttribute(name.c_str(), value.c_str(), 0);
        }
        // Steps over the ampersand, or stays on the terminator so that the loop ends.
        p = *end == '&' ? end + 1 : end;
    }
    return set;
}

// Writes when op is 1 and reads otherwise. The whole set is a single field, a container of
// attributes; on a failed read *object is left alone and everything decoded so far is freed with
// the set.
int AttributesXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const Attributes* set = static_cast<const Attributes*>(*object);
        m->writeContainerField(1, kAttributeListId, set->first());
        return 0;
    }
    Translatable* first = nullptr;
    Attributes* set = new Attributes();
    int rc = m->readContainerField(1, kAttributeListId, &first);
    // Taken also when the container's trailer was bad, so that it is freed.
    set->adoptList(static_cast<Attributes::AttrList*>(first));
    if (rc != 0) {
        delete set;
        return -1;
    }
    *object = set;
    return 0;
}

namespace {

// Bigger attributes are written piece by piece when the buffer lacks room.
constexpr size_t kStagedAttribute = 512;

// One attribute of a plain value (or of none) as the translators of 1002 and
// 1000 write it, in one run of bytes; false when the value is not plain.
bool writePlainAttribute(MessageBase* m, const Attributes::AttrList* a) {
    // Each way to return false comes before a byte is written, so the caller can still encode the
    // same attribute through writeObject.
    const Any* v = a->getValue();
    size_t textLength = 0;
    size_t value = 3;  // field 3 holding a null object
    if (v != nullptr) {
        size_t fields = valuewire::plainFieldsSize(v, textLength);
        if (fields == 0) return false;
        // Two bytes of field head, five of object head (a tag and the four-byte id), the value's
        // fields and one closing byte.
        value = 2 + 5 + fields + 1;
    }
    size_t nameLength = strlen(a->_name);
    if (nameLength > 0x7FFFFFFF) return false;
    // Object head, name field head with length, name, hint field, value and closing byte. The name
    // "cn" without value takes 5 + 7 + 2 + 7 + 3 + 1 = 25 bytes. The sum must match what is
    // written below to the byte.
    size_t n = 5 + 7 + nameLength + 7 + value + 1;
    unsigned char stage[kStagedAttribute];
    unsigned char* out = m->reserve(n);
    // Without room in the buffer the attribute is put together on the stack, if it fits there, and
    // handed over by writeRaw at the end.
    if (out == nullptr) {
        if (n > sizeof stage) return false;
        out = stage;
    }
    unsigned char* p = out;
    *p++ = 9;
    p = valuewire::put32(p, kAttributeId);
    p = valuewire::put32(valuewire::head(p, 1, 6), static_cast<uint32_t>(nameLength));
    memcpy(p, a->_name, nameLength);
    p += nameLength;
    p = valuewire::put32(valuewire::head(p, 2, 2), static_cast<uint32_t>(a->_hint));
    if (v == nullptr) {
        p = valuewire::head(p, 3, 8);
    } else {
        p[0] = 11;
        p[1] = 3;
        p[2] = 9;
        p = valuewire::put32(p + 3, Any::kObjectId);
        p = valuewire::writePlainFields(p, v, textLength);
        *p++ = 10;
    }
    *p = 10;
    if (out == stage) m->writeRaw(stage, n);
    return true;
}

// One attribute in exactly the layout writePlainAttribute gives it (fields 1,
// 2 and 3 in order, a plain value or none), parsed where it lies; null, with
// nothing allocated, for any other form, which readObject then reads. The
// attribute is built as AttributesAXlator builds it.
Attributes::AttrList* readPlainAttribute(const unsigned char* p, size_t available, size_t* used) {
    // Each length is checked against the bytes left before they are read, as the run may end
    // anywhere inside the attribute.
    const unsigned char* const start = p;
    const unsigned char* const end = p + available;
    if (end - p < 5 + 7 || p[0] != 9 ||
        valuewire::get32be(p + 1) != static_cast<uint32_t>(kAttributeId) || p[5] != 11 ||
        p[6] != 1 || p[7] != 6)
        return nullptr;
    int32_t nameLength = static_cast<int32_t>(valuewire::get32be(p + 8));
    p += 12;
    // A length with the top bit set turns negative and is refused here, before it can move the
    // pointer.
    if (nameLength < 0 || end - p < nameLength) return nullptr;
    const unsigned char* name = p;
    p += nameLength;
    // Seven bytes of hint field and the two that open field 3 must be present; what follows is
    // either the null mark or a plain value.
    if (end - p < 7 + 2 || p[0] != 11 || p[1] != 2 || p[2] != 2 || p[7] != 11 || p[8] != 3)
        return nullptr;
    int hint = static_cast<int>(valuewire::get32be(p + 3));
    p += 9;
    Any* value = nullptr;
    if (p < end && *p == 8) {
        p++;
    } else {
        size_t k = 0;
        value = valuewire::readPlainValue(p, static_cast<size_t>(end - p), &k);
        if (value == nullptr) return nullptr;
        p += k;
    }
    // The value has already been built by now, so it must be freed before giving up; the caller
    // reads the same bytes again by the general way.
    if (p == end || *p != 10) {
        delete value;
        return nullptr;
    }
    *used = static_cast<size_t>(p + 1 - start);
    size_t n = static_cast<size_t>(nameLength);
    // Strictly less, to leave a place for the terminator: 23 bytes go through the stack copy, 24
    // get their own block, which the attribute adopts without a second copy.
    if (n < Attributes::AttrList::kInlineName) {
        char shortName[Attributes::AttrList::kInlineName];
        memcpy(shortName, name, n);
        shortName[n] = 0;
        return new Attributes::AttrList(shortName, value, hint, true);
    }
    char* longName = static_cast<char*>(malloc(n + 1));
    if (longName == nullptr) abort();
    memcpy(longName, name, n);
    longName[n] = 0;
    return new Attributes::AttrList(Attributes::AttrList::AdoptName{}, longName, value, hint);
}

}  // namespace

int AttributesALXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        // The codec hands over the first attribute (or null for an empty set).
        // Plain values skip the per-object calls when the registered
        // translators are the ones whose bytes the direct path writes, and the
        // value is not cut by the nesting bound.
        bool direct = m->translatorFor(kAttributeId) == AttributesAXlator &&
                      m->translatorFor(Any::kObjectId) == AnyXlator && MessageBase::canNest(2);
        for (auto* a = static_cast<const Attributes::AttrList*>(*object); a != nullptr;
             a = a->_next) {
            // The general call also serves an attribute the direct path turned down, for instance
            // one whose value is not plain.
            if (!direct || !writePlainAttribute(m, a)) m->writeObject(kAttributeId, a);
        }
        return 0;
    }
    // Elements in the layout the direct writer gives are parsed where they lie,
    // without an index per object, under the same conditions.
    bool direct = m->translatorFor(kAttributeId) == AttributesAXlator &&
                  m->translatorFor(Any::kObjectId) == AnyXlator && m->canIndex(2);
    // New attributes are linked at the tail, so the decoded list keeps the order of the wire,
    // newest first, which look-ups depend on.
    Attributes::AttrList* first = nullptr;
    Attributes::AttrList* last = nullptr;
    for (;;) {
        Attributes::AttrList* a = nullptr;
        size_t available = 0;
        const unsigned char* run = direct ? m->peekRun(available) : nullptr;
        size_t used = 0;
        // Bytes at hand answer hasNext() themselves: more follow unless the
        // next is the container's trailer.
        if (run != nullptr && *run == 13) break;
        if (run != nullptr && (a = readPlainAttribute(run, available, &used)) != nullptr) {
            // The run is consumed only after a full parse; when readPlainAttribute gives null,
            // readObject starts at the same byte.
            m->takeRun(used);
        } else {
            if (!m->hasNext()) break;
            Translatable* t = nullptr;
            if (m->readObject(kAttributeId, &t) != 0) {
                // The attributes linked so far belong to no set yet, so they are freed here.
                deleteEachNode(first);
                return -1;
            }
            // A null object in the container is skipped, since the list has no empty places.
            if (t == nullptr) continue;
            a = static_cast<Attributes::AttrList*>(t);
        }
        if (last == nullptr) {
            first = a;
        } else {
            last->_next = a;
        }
        last = a;
    }
    *object = first;
    return 0;
}

// The direct path above reads and writes the same three fields by hand, so a change to the order
// or kind of fields here must be made there too.
int AttributesAXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        auto* a = static_cast<Attributes::AttrList*>(*object);
        m->writeStringField(1, a->_name);
        m->writeInt32Field(2, a->_hint);
        m->writeObjectField(3, Any::kObjectId, a->getValue());
        return 0;
    }
    // A short name is read into `shortName` and copied into the attribute.
    char shortName[Attributes::AttrList::kInlineName];
    // After the read this is null, points at shortName, or is a malloc'ed text; the code below
    // must tell the three apart.
    char* name = nullptr;
    int hint = 0;
    Translatable* value = nullptr;
    // The codec's error is sticky: once a field fails, the later reads fail too.
    int rc = m->readStringField(1, shortName, sizeof(shortName), name);
    if (rc == 0) rc = m->readInt32Field(2, hint);
    if (rc == 0) rc = m->readObjectField(3, Any::kObjectId, &value);
    if (rc != 0) {
        // shortName lies on the stack and must not be freed. No attribute exists yet to own the
        // name or the value, so both are released here.
        if (name != shortName) MessageBase::freeString(name);
        delete value;
        return -1;
    }
    // The constructor copies the text, as shortName ends with this call, and turns a null name
    // into the empty one.
    if (name == nullptr || name == shortName) {
        *object = new Attributes::AttrList(name, static_cast<Any*>(value), hint, true);
    } else {
        // The codec's strings are malloc'ed texts: a long name is taken as it is.
        *object = new Attributes::AttrList(Attributes::AttrList::AdoptName{}, name,
                                           static_cast<Any*>(value), hint);
    }
    return 0;
}
