/*
 * Keeps the script classes in one singly linked list with the newest entry at its head, and
 * answers lookups by id or by name by walking it from there, so a newer entry hides an older one.
 * Registration builds the entry, pins the prototype and sets the first-byte bit that name lookups
 * test before they walk the list. Aliases and member lists attach to an entry that is already
 * registered, so the class itself must come first. Hooks set at load let the counted objects below
 * reach these lookups, and `unregisterAll` empties the list and the filter together.
 */
#include "object/scriptregistry.h"

#include <cstdlib>
#include <cstring>

#include "object/any.h"
#include "object/translatable.h"

namespace {

// Classes of the embedding may be registered under their Java package name;
// scripts know them by the short name.
constexpr char kApiPrefix[] = "quen.wf.var.api.";
// `sizeof` counts the closing NUL as well, so 17 - 1 = 16 characters are compared and skipped.
constexpr size_t kApiPrefixLength = sizeof(kApiPrefix) - 1;

constexpr int kClassNotFound = 51;

}  // namespace

// The entry owns `name` and `members` (released with free) and `value` (released with delete).
// `prototype` is the plain pointer used by id lookups and construction, while `value` is what name
// lookups copy.
struct ScriptObjectRegistry::Entry {
    int id;
    char* name;
    Translatable* prototype;
    Any* value;  // tag 8, one ObjRef to the prototype
    bool alias;
    int* members;  // 0-ended, or null
    Entry* next;
};

ScriptObjectRegistry::Entry* ScriptObjectRegistry::_objects = nullptr;
// Four words of 64 bits give one bit for each of the 256 byte values.
unsigned long long ScriptObjectRegistry::_firstBytes[4] = {0, 0, 0, 0};

// Registered member lists store row numbers, so the order is fixed: a row inserted in the middle
// would shift the meaning of each later index. "charAt" is row 4, for example.
const char* const ScriptObjectRegistry::_strings[kStringCount] = {
    "toString",
    "isArray",
    "of",
    "concat",
    "charAt",
    "charCodeAt",
    "endsWith",
    "includes",
    "indexOf",
    "search",
    "replace",
    "toLowerCase",
    "toLocaleLowerCase",
    "toUpperCase",
    "toLocaleUpperCase",
    "fromCodePoint",
    "fromCharCode",
    "lastIndexOf",
    "length",
    "name",
    "columnNumber",
    "lineNumber",
    "fileName",
    "message",
    "stack",
    "parse",
    "stringify",
    "prototype",
    "getDate",
    "getDay",
    "getFullYear",
    "getHours",
    "getMilliseconds",
    "getMinutes",
    "getMonth",
    "getSeconds",
    "getTime",
    "getTimezoneOffset",
    "getYear",
    "now",
    "today",
    "tomorrow",
    "yesterday",
    "toJSON",
    "toDateString",
    "toGMTString",
    "toISOString",
    "toLocaleDateString",
    "toLocaleFormat",
    "toLocaleString",
    "toLocaleTimeString",
    "toTimeString",
    "toUTCString",
    "format",
    "setDate",
    "setTime",
    "abs",
    "acos",
    "asin",
    "atan",
    "atan2",
    "ceil",
    "cos",
    "exp",
    "floor",
    "log",
    "max",
    "min",
    "pow",
    "random",
    "round",
    "sin",
    "sqrt",
    "tan",
    "isset",
    "substring",
    "slice",
    "join",
    "split",
    "startsWith",
};

namespace {

// A script gets the undefined value, not a null pointer, when a class has no prototype.
Any* makePrototypeValue(Translatable* prototype) {
    if (prototype != nullptr) return new Any(prototype);
    Any* undefined = new Any();
    undefined->setType(Any::kUndefined);
    return undefined;
}

// Counted objects reach the registry through hooks, since they sit below it.
void installHooks() {
    TranslatableHooks::findPrototype = &ScriptObjectRegistry::findPrototype;
    TranslatableHooks::findClassName = &ScriptObjectRegistry::findObjectName;
    TranslatableHooks::makePrototypeValue = &makePrototypeValue;
}

// Installed at load as well, so that the "prototype" field of an object whose
// class is not registered gives the undefined value from the start.
const bool hooksInstalled = (installHooks(), true);

}  // namespace

void ScriptObjectRegistry::registerObject(int id, const char* name, Translatable* prototype,
                                          bool alias) {
    if (name == nullptr || prototype == nullptr) return;
    // Before the first class there is nothing to find, so the hooks can wait
    // for the first registration.
    if (TranslatableHooks::findPrototype == nullptr) installHooks();
    // Both id and name must match to count as a duplicate. The same name under another id becomes
    // a new entry and hides the older one in name lookups.
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        if (e->id == id && strcmp(e->name, name) == 0) return;
    }
    const char* stored = name;
    if (strncmp(stored, kApiPrefix, kApiPrefixLength) == 0) stored += kApiPrefixLength;

    Entry* e = new Entry;
    e->id = id;
    e->name = strdup(stored);
    e->prototype = prototype;
    e->value = new Any(prototype);      // the first count, through the value's ObjRef
    e->value->getRef()->adjustLock(1);  // the second: the pin
    e->alias = alias;
    e->members = nullptr;
    // Linking at the head is what makes the newest entry win in the lookups.
    e->next = _objects;
    _objects = e;
    unsigned char first = static_cast<unsigned char>(e->name[0]);
    // 'M' is byte 77: 77 >> 6 = 1 and 77 & 63 = 13, so bit 13 of word 1 is set. Without this step
    // `findPrototypeByName` would report the class as missing even though it is in the list.
    _firstBytes[first >> 6] |= 1ULL << (first & 63);
}

void ScriptObjectRegistry::registerAlias(const char* existingName, const char* aliasName,
                                         Translatable* prototype) {
    if (existingName == nullptr) return;
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        if (strcmp(e->name, existingName) == 0) {
            // The alias gets the id of the existing entry but the prototype passed in. As it goes
            // to the head, `findObjectName` now reports the alias for that id, while
            // `findPrototype` skips it.
            registerObject(e->id, aliasName, prototype, true);
            return;
        }
    }
}

// The name is compared with the stored, shortened one. A null `members` removes the list, and a
// list given to an alias entry has no effect, since `isFunctionOf` passes over aliases.
void ScriptObjectRegistry::registerMembers(const char* name, const int* members) {
    if (name == nullptr) return;
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        if (strcmp(e->name, name) != 0) continue;
        int* copy = nullptr;
        if (members != nullptr) {
            size_t n = 0;
            while (members[n] != 0) n++;
            // The ending 0 is copied too: {4, 8, 0} gives n = 2 and a copy of three ints.
            copy = static_cast<int*>(malloc((n + 1) * sizeof(int)));
            memcpy(copy, members, (n + 1) * sizeof(int));
        }
        free(e->members);
        e->members = copy;
        return;
    }
}

void ScriptObjectRegistry::unregisterAll() {
    while (_objects != nullptr) {
        Entry* e = _objects;
        // The entry leaves the list before its parts are released, so a lookup made while a
        // prototype is being deleted meets only live entries.
        _objects = e->next;
        free(e->name);
        // Drop the pin first, so that deleting the value's reference can delete
        // the prototype when nothing else holds it.
        e->value->getRef()->adjustLock(-1);
        delete e->value;
        free(e->members);
        delete e;
    }
    // Names with the same first byte share a bit, so the bits can be cleared only when the whole
    // list is gone.
    for (unsigned long long& bits : _firstBytes) bits = 0;
}

const char* ScriptObjectRegistry::findObjectName(int id) {
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        if (e->id == id) return e->name;
    }
    return nullptr;
}

// `name` must not be null, as its first byte is read at once; `findPrototypeByName` checks that
// beforehand.
Any* ScriptObjectRegistry::findByName(const char* name) {
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        // The first byte decides most misses without a call.
        if (e->name[0] == name[0] && strcmp(e->name, name) == 0) return new Any(*e->value);
    }
    return nullptr;
}

// The pointer is lent: no use count is added for the caller.
Translatable* ScriptObjectRegistry::findPrototype(const Translatable* object) {
    if (object == nullptr) return nullptr;
    int id = object->getObjectID();
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        if (!e->alias && e->id == id) return e->prototype;
    }
    return nullptr;
}

bool ScriptObjectRegistry::isFunctionOf(const Translatable* object, const char* name) {
    if (object == nullptr || name == nullptr) return false;
    int id = object->getObjectID();
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        if (e->alias || e->id != id || e->members == nullptr) continue;
        for (const int* m = e->members; *m != 0; m++) {
            // An index outside 1 to 79 is passed over instead of being read beyond the table.
            if (*m > 0 && *m < kStringCount && strcmp(_strings[*m], name) == 0) return true;
        }
    }
    return false;
}

int ScriptObjectRegistry::constructObject(Parser* parser, Translatable** out, const char* name,
                                          Any** args) {
    if (name == nullptr) return kClassNotFound;
    for (Entry* e = _objects; e != nullptr; e = e->next) {
        // Aliases count here too, and the result of `construct` is handed back unchanged. When no
        // name matches, `out` is left untouched.
        if (strcmp(e->name, name) == 0) return e->prototype->construct(parser, args, out);
    }
    return kClassNotFound;
}
