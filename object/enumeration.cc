/*
 * Keeps two kinds of result list: directory entries with their attributes and access list, and
 * plain class names. Both are filled by append or by decoding, can hand their whole chain to
 * another list with takeContents, and are read through a cursor that next must move before the
 * getters return anything. The directory list can also be used by index, where getArrayElement
 * builds an object for an entry through a hook that has to be set beforehand. The first entry owns
 * the chain behind it, while _last and _cursor merely point into it.
 */
#include "object/enumeration.h"

#include <cstdlib>
#include <cstring>

#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/mesg.h"
#include "object/ownedchain.h"
#include "object/registry.h"

namespace {
constexpr int kIllegalArgument = 24;
constexpr int kIndexOutOfBounds = 56;
constexpr int kNotImplemented = 21;
}  // namespace

// One hook for all enumerations, null at program start; as long as it is null, getArrayElement
// answers a valid index with kNotImplemented.
DirectoryObjectMaker DirectoryEnumeration::_makeDirectoryObject = nullptr;

// --- DirectoryEnumeration

DirectoryEnumeration::EnumEntry::EnumEntry(DirNameEntry* name, Attributes* attributes, Acl* acl)
    : _name(name), _attributes(attributes), _acl(acl) {}

DirectoryEnumeration::EnumEntry::~EnumEntry() {
    // Frees the entries behind this one, so deleting the head of a chain is enough. The owner and
    // the decoder's error path both depend on this.
    deleteTail(this);
    delete _name;
    delete _attributes;
    delete _acl;
}

DirectoryEnumeration::~DirectoryEnumeration() {
    delete _first;
    delete _base;
}

// The list takes over all three objects; the entry deletes them, so the caller must not.
void DirectoryEnumeration::append(DirNameEntry* name, Attributes* attributes, Acl* acl) {
    auto* e = new EnumEntry(name, attributes, acl);
    if (_last == nullptr) {
        _first = e;
    } else {
        _last->_next = e;
    }
    _last = e;
    _count++;
}

bool DirectoryEnumeration::next() {
    // A null cursor stands both before the first entry and after the last. With two entries the
    // calls return true, true, false, and a fourth call starts again at the first entry.
    _cursor = _cursor == nullptr ? _first : _cursor->_next;
    return _cursor != nullptr;
}

DirNameEntry* DirectoryEnumeration::getName() const {
    return _cursor == nullptr ? nullptr : _cursor->_name;
}

Attributes* DirectoryEnumeration::getAttributes() const {
    return _cursor == nullptr ? nullptr : _cursor->_attributes;
}

Acl* DirectoryEnumeration::getAcl() const {
    return _cursor == nullptr ? nullptr : _cursor->_acl;
}

// Moves the entries by relinking, without copying. The cursor of this list stays where it is, so a
// walk under way here continues into the added entries.
void DirectoryEnumeration::takeContents(DirectoryEnumeration* other) {
    // Joining a list to itself would link its last entry to its first and make a ring. An empty
    // source must not get past this point either, as its null _last would replace the one here.
    if (other == nullptr || other == this || other->_first == nullptr) return;
    if (_last == nullptr) {
        _first = other->_first;
    } else {
        _last->_next = other->_first;
    }
    _last = other->_last;
    _count += other->_count;
    // The other's cursor would walk into this list, and its count would
    // promise entries it no longer has.
    other->_first = other->_last = other->_cursor = nullptr;
    other->_count = 0;
}

void DirectoryEnumeration::setBaseName(const DirName* base) {
    // Copied first: `base` may be the name this enumeration already holds.
    DirName* copy = base == nullptr ? nullptr : new DirName(*base);
    delete _base;
    _base = copy;
}

// Takes a zero-based 32-bit index and walks from the head, so the cost grows with the index. On
// each error return the result is null; on success it is a new Any around an object made for this
// call.
int DirectoryEnumeration::getArrayElement(Parser*, Any** result, const Any* index) const {
    *result = nullptr;
    // An encoded index is refused before its type is looked at, even if it would decode to a
    // number.
    if (index == nullptr || index->isEncoded() || index->getType() != Any::kInt32) {
        return kIllegalArgument;
    }
    int i = index->getInt32();
    if (i < 0 || i >= _count) return kIndexOutOfBounds;
    // Until the directory service has started there is nothing to build with.
    if (_makeDirectoryObject == nullptr) return kNotImplemented;
    EnumEntry* e = _first;
    for (int k = 0; k < i && e != nullptr; k++) e = e->_next;
    if (e == nullptr) return kIndexOutOfBounds;
    Translatable* object =
        _makeDirectoryObject(_directory, _base, e->_name, e->_attributes, e->_acl);
    // A hook that yields no object is reported with the same code as a missing hook.
    if (object == nullptr) return kNotImplemented;
    *result = new Any(object);
    return 0;
}

int DirectoryEnumeration::findNext(Parser*, Any** result, const Any* previous) {
    long long next = 1;
    if (previous != nullptr && !previous->isEncoded() && previous->getType() == Any::kInt32) {
        // Widened before adding, because 2147483647 + 1 would overflow an int; as a long long it
        // simply fails the range test below.
        next = static_cast<long long>(previous->getInt32()) + 1;
    }
    *result = next >= 0 && next < _count ? new Any(static_cast<int>(next)) : nullptr;
    // The end is not an error: the code is 0 and the result null. With three entries a previous
    // index of 1 gives 2, and a previous index of 2 gives null.
    return 0;
}

int DirectoryEnumeration::callMemberFn(Parser*, Any** result, Translatable*, const char* name,
                                       Any**) {
    *result = nullptr;
    // The number of entries is the one member offered, matched with regard to case; the arguments
    // and the object passed in are ignored.
    if (name == nullptr || strcmp(name, "size") != 0) return kNotImplemented;
    *result = new Any(_count);
    return 0;
}

int DirectoryEnumerationXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* e = static_cast<const DirectoryEnumeration*>(*object);
        // Only the entries are written. The base name and the directory are not part of the
        // encoding, so a decoded enumeration does not get them from the message.
        m->writeContainerField(1, kIdDirectoryEnumerationEEL, e->_first);
        return 0;
    }
    Translatable* first = nullptr;
    int rc = m->readContainerField(1, kIdDirectoryEnumerationEEL, &first);
    // A bad trailer fails the read after the list was built: free it too.
    auto* chain = static_cast<DirectoryEnumeration::EnumEntry*>(first);
    if (rc != 0) {
        delete chain;
        return -1;
    }
    auto* e = new DirectoryEnumeration();
    e->_first = chain;
    // The message carries neither the end of the chain nor the count, so both are rebuilt here; a
    // later append needs the one, and the range checks need the other.
    for (auto* n = chain; n != nullptr; n = n->_next) {
        e->_last = n;
        e->_count++;
    }
    *object = e;
    return 0;
}

int DirectoryEnumerationEEXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* e = static_cast<const DirectoryEnumeration::EnumEntry*>(*object);
        m->writeObjectField(1, kIdDirNameEntry, e->_name);
        m->writeObjectField(2, kIdAttributes, e->_attributes);
        m->writeObjectField(3, kIdAcl, e->_acl);
        return 0;
    }
    Translatable* name = nullptr;
    Translatable* attributes = nullptr;
    Translatable* acl = nullptr;
    m->readObjectField(1, kIdDirNameEntry, &name);
    m->readObjectField(2, kIdAttributes, &attributes);
    m->readObjectField(3, kIdAcl, &acl);
    // Built before the error is checked, so that a failure after one or two successful reads is
    // cleaned up by deleting this single entry.
    auto* e = new DirectoryEnumeration::EnumEntry(static_cast<DirNameEntry*>(name),
                                                  static_cast<Attributes*>(attributes),
                                                  static_cast<Acl*>(acl));
    // One check covers the three reads above, whose own return codes are not looked at; this
    // relies on the message remembering an earlier error.
    if (m->getError() != 0) {
        delete e;
        return -1;
    }
    *object = e;
    return 0;
}

int DirectoryEnumerationEELXlator(MessageBase* m, Translatable** object, int op) {
    return ownedChainXlator<DirectoryEnumeration::EnumEntry>(m, object, op,
                                                             kIdDirectoryEnumerationEE);
}

// --- ClassEnumeration

ClassEnumeration::EnumEntry::EnumEntry(const char* name)
    : _name(name == nullptr ? nullptr : strdup(name)) {}

ClassEnumeration::EnumEntry::~EnumEntry() {
    // As in the directory list, the head frees the rest of the chain, which lets the enumeration
    // delete only _first.
    deleteTail(this);
    free(_name);
}

ClassEnumeration::~ClassEnumeration() {
    delete _first;
}

// Copies the name. A null name still adds an entry, for which next returns true and getClass
// returns null.
void ClassEnumeration::append(const char* name) {
    auto* e = new EnumEntry(name);
    if (_last == nullptr) {
        _first = e;
    } else {
        _last->_next = e;
    }
    _last = e;
}

bool ClassEnumeration::next() {
    // Same rule as in the directory list: after next has returned false, another call starts over
    // at the first name.
    _cursor = _cursor == nullptr ? _first : _cursor->_next;
    return _cursor != nullptr;
}

const char* ClassEnumeration::getClass() const {
    return _cursor == nullptr ? nullptr : _cursor->_name;
}

void ClassEnumeration::takeContents(ClassEnumeration* other) {
    // Keeps a list from being linked into a ring with itself, and an empty source from clearing
    // _last here.
    if (other == nullptr || other == this || other->_first == nullptr) return;
    if (_last == nullptr) {
        _first = other->_first;
    } else {
        _last->_next = other->_first;
    }
    _last = other->_last;
    // The source has to forget the entries it gave away, otherwise both destructors would free the
    // same chain.
    other->_first = other->_last = other->_cursor = nullptr;
}

int ClassEnumerationXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        const auto* e = static_cast<const ClassEnumeration*>(*object);
        m->writeContainerField(1, kIdClassEnumerationEEL, e->_first);
        return 0;
    }
    Translatable* first = nullptr;
    int rc = m->readContainerField(1, kIdClassEnumerationEEL, &first);
    auto* chain = static_cast<ClassEnumeration::EnumEntry*>(first);
    if (rc != 0) {
        // A chain can exist even though the read failed; deleting its head frees all of it.
        delete chain;
        return -1;
    }
    auto* e = new ClassEnumeration();
    e->_first = chain;
    // No count is kept for class names, so only the end has to be found. For an empty chain _last
    // is not assigned here.
    for (auto* n = chain; n != nullptr; n = n->_next) e->_last = n;
    *object = e;
    return 0;
}

int ClassEnumerationEEXlator(MessageBase* m, Translatable** object, int op) {
    if (op == 1) {
        m->writeStringField(1, static_cast<const ClassEnumeration::EnumEntry*>(*object)->_name);
        return 0;
    }
    char* name = nullptr;
    if (m->readStringField(1, name) != 0) return -1;
    auto* e = new ClassEnumeration::EnumEntry(nullptr);
    e->_name = name;
    *object = e;
    return 0;
}

int ClassEnumerationEELXlator(MessageBase* m, Translatable** object, int op) {
    return ownedChainXlator<ClassEnumeration::EnumEntry>(m, object, op, kIdClassEnumerationEE);
}
