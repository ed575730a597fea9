#include "xpl/varset.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "object/any.h"
#include "runtime/log.h"
#include "xpl/location.h"
#include "xpl/textindex.h"

// The Java bridge's trace of its variable sets: on when log_java is exactly 1.
#define JNI_TRACE(...)                             \
    do {                                           \
        if (_debug_java == 1) log(0, __VA_ARGS__); \
    } while (0)

AbstractVarSet::AbstractVarSet(AbstractVarSet* parent) : _parent(parent) {}

AbstractVarSet::~AbstractVarSet() {
    _parent.set(nullptr);
    dropCall();
}

void AbstractVarSet::dropCall() {
    if (!_borrowed) {
        delete _location;
        free(const_cast<char*>(_functionName));
    }
    _location = nullptr;
    _functionName = nullptr;
    _borrowed = false;
}

const Any* AbstractVarSet::peek(const char*) const {
    return nullptr;
}

bool AbstractVarSet::clear(const char*) {
    return false;
}

void AbstractVarSet::clear() {}

int AbstractVarSet::callMemberFn(Parser*, Any**, AbstractVarSet*, const char*, Any**) {
    return 0;
}

int AbstractVarSet::getField(Parser*, Any** result, const char* name) const {
    *result = nullptr;
    if (Any* value = get(name)) {
        *result = new Any(*value);
        return 0;
    }
    if (ObjRef* subSet = getSubSet(name)) {
        *result = new Any(subSet->get());
        delete subSet;
        return 0;
    }
    return 46;
}

int AbstractVarSet::setField(Parser*, const char* name, Any* value) {
    return set(name, value) ? 0 : 46;
}

void AbstractVarSet::setLocation(const Location* location) {
    Location* copy = location != nullptr ? new Location(*location) : nullptr;
    if (_borrowed) {
        char* name = _functionName != nullptr ? strdup(_functionName) : nullptr;
        dropCall();
        _functionName = name;
    } else {
        delete _location;
    }
    _location = copy;
}

void AbstractVarSet::setLocation(const char* functionName, const Location* location) {
    setLocation(location);
    char* copy = strdup(functionName != nullptr ? functionName : "<anonymous>");
    free(const_cast<char*>(_functionName));
    _functionName = copy;
}

void AbstractVarSet::borrowCall(const char* functionName, const Location* location) {
    dropCall();
    _functionName = functionName != nullptr ? functionName : "<anonymous>";
    _location = location;
    _borrowed = true;
}

void AbstractVarSet::keepCall() {
    if (!_borrowed) return;
    Location* location = _location != nullptr ? new Location(*_location) : nullptr;
    char* name = _functionName != nullptr ? strdup(_functionName) : nullptr;
    _borrowed = false;
    _location = location;
    _functionName = name;
}

namespace {

// Per bucket of names, the changes that may alter a look-up: a name defined
// anew or removed in any scope, or an entry between value and sub-set. Scopes
// pass between threads only with the handoff ordering the runs, which also
// orders these counts; they only grow (64 bits do not wrap).
std::atomic<unsigned long long> gChanges[64];

// Names are short: compared in place, without a call.
inline bool sameName(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        a++;
        b++;
    }
    return *a == *b;
}

unsigned long long changesOf(unsigned bucket) {
    return gChanges[bucket].load(std::memory_order_relaxed);
}

}  // namespace

void VarSet::changed(unsigned bucket) {
    gChanges[bucket].fetch_add(1, std::memory_order_relaxed);
}

VarSet::Entry* VarSet::Entry::make(const char* n) {
    size_t length = strlen(n);
    void* block = malloc(sizeof(Entry) + length + 1);
    if (block == nullptr) abort();
    Entry* e = new (block) Entry();
    memcpy(e->name(), n, length + 1);
    return e;
}

void VarSet::Entry::destroy(Entry* e) {
    e->~Entry();
    free(e);
}

VarSet::Entry::~Entry() {
    delete index;
    delete value;
    delete subSet;
}

void VarSet::Entry::hold(Any* v) {
    dropIndex();
    // Look-ups pass over an entry without a value.
    if ((value == nullptr) != (v == nullptr)) changed(bucketOf(name()));
    if (v != value) delete value;
    value = v;
    delete subSet;
    subSet = nullptr;
}

// The new reference is taken before the old one goes, so storing the set
// the entry already holds keeps it alive.
void VarSet::Entry::hold(AbstractVarSet* s) {
    ObjRef* ref = s != nullptr ? new ObjRef(s) : nullptr;
    delete subSet;
    subSet = ref;
    dropIndex();
    if (value != nullptr) changed(bucketOf(name()));
    delete value;
    value = nullptr;
}

void VarSet::Entry::dropIndex() {
    delete index;
    index = nullptr;
}

VarSet::Entry* VarSet::makeEntry(const char* name) {
    if (_slotsUsed < kSlots) {
        // A short name is copied as it is measured, without calls, to where
        // the entry's name goes; a longer one leaves the slot unused.
        constexpr size_t kRoom = kSlotSize - sizeof(Entry);
        char* to = reinterpret_cast<char*>(_slots[_slotsUsed]) + sizeof(Entry);
        size_t length = 0;
        while (length < kRoom && (to[length] = name[length]) != '\0') length++;
        if (length < kRoom) {
            // A slot is used once: a cleared entry's slot stays empty.
            _slotsLive |= 1u << _slotsUsed;
            return new (_slots[_slotsUsed++]) Entry();
        }
    }
    return Entry::make(name);
}

void VarSet::destroyEntry(Entry* e) {
    auto at = reinterpret_cast<uintptr_t>(e);
    auto slots = reinterpret_cast<uintptr_t>(_slots);
    if (at >= slots && at < slots + sizeof(_slots)) {
        _slotsLive &= ~(1u << ((at - slots) / kSlotSize));
        e->~Entry();
        return;
    }
    Entry::destroy(e);
}

VarSet::VarSet(AbstractVarSet* parent) : AbstractVarSet(parent) {
    _plain = true;
}

VarSet::~VarSet() {
    JNI_TRACE("JNI: varset destroyed, %p", static_cast<void*>(this));
    while (Entry* e = _entries) {
        _entries = e->next;
        if (e->value != nullptr)
            JNI_TRACE("JNI: varset destroyed value on delete, %p", static_cast<void*>(e->value));
        destroyEntry(e);
    }
}

bool VarSet::recycle() {
    if (_readOnly) return false;
    while (Entry* e = _entries) {
        _entries = e->next;
        destroyEntry(e);
    }
    _names = 0;
    _slotsUsed = 0;
    _slotsLive = 0;
    _memo = Memo();
    setParent(nullptr);
    forgetCall();
    setScopeKind(kFunctionScope);
    setPendingBelow(0);
    return true;
}

VarSet::Entry* VarSet::find(const char* name) const {
    if (name == nullptr || (_names & bitOf(name)) == 0) return nullptr;
    return findEntry(name);
}

inline VarSet::Entry* VarSet::findEntry(const char* name) const {
    for (Entry* e = _entries; e != nullptr; e = e->next)
        if (sameName(e->name(), name)) return e;
    return nullptr;
}

VarSet::Entry* VarSet::add(const char* name) {
    // Its first value counts as the change (hold).
    Entry* e = makeEntry(name);
    _names |= bitOf(name);
    e->next = _entries;
    _entries = e;
    return e;
}

VarSet::Entry* VarSet::recall(const char* name, unsigned bucket) const {
    const Memo& m = _memo;
    if (m.entry == nullptr || m.bucket != bucket || m.changes != changesOf(bucket)) return nullptr;
    // Unchanged, the entry is still there (in a scope this one holds).
    return sameName(m.entry->name(), name) ? m.entry : nullptr;
}

void VarSet::remember(Entry* entry, unsigned bucket, unsigned long long changes) const {
    _memo.entry = entry;
    _memo.bucket = bucket;
    _memo.changes = changes;
}

Any* VarSet::get(const char* name) const {
    // A loop down the VarSets of the chain: with dynamic scoping a name of
    // the global scope is looked up through every caller's scopes.
    // No name is held by no VarSet.
    if (name == nullptr) return nullptr;
    const unsigned bucket = bucketOf(name);
    const unsigned long long bit = 1ULL << bucket;
    const VarSet* set = this;
    for (int depth = 0;; depth++) {
        Entry* e = nullptr;
        if ((set->_names & bit) != 0) {
            e = set->findEntry(name);
            if (e != nullptr && e->value == nullptr) e = nullptr;
        }
        // Only calls' scopes remember (their kind sits beside the parent the
        // walk reads anyway).
        if (e == nullptr && set->getScopeKind() == kFunctionScope && set->_memo.entry != nullptr)
            e = set->recall(name, bucket);
        if (e != nullptr) {
            // Only a call's scope remembers: blocks come and go with a loop's
            // passes, and a loop reads many names in turn. No change can
            // happen during the walk, so the count now is the count it
            // started with.
            if (depth > 1 && getScopeKind() == kFunctionScope)
                remember(e, bucket, changesOf(bucket));
            return e->value;
        }
        AbstractVarSet* parent = set->getParent();
        if (parent == nullptr) return nullptr;
        if (!parent->isPlain()) return parent->get(name);
        set = static_cast<const VarSet*>(parent);
    }
}

const VarSet* VarSet::callScopeFor(unsigned long long bit) const {
    const VarSet* set = this;
    while (set->getScopeKind() != kFunctionScope) {
        if ((set->_names & bit) != 0) return nullptr;
        AbstractVarSet* parent = set->getParent();
        if (parent == nullptr || !parent->isPlain()) return nullptr;
        set = static_cast<const VarSet*>(parent);
    }
    return set;
}

VarSet::Entry* VarSet::hintedEntry(const char* name, signed char* hint,
                                   const VarSet** scope) const {
    const int slot = *hint;
    if (slot == kNoSlot || name == nullptr) return nullptr;
    const VarSet* set = callScopeFor(bitOf(name));
    if (set == nullptr) return nullptr;
    *scope = set;
    // Entries are one per name in a set: an entry of that name in a slot is
    // the one find would give.
    if (Entry* e = set->callSlot(slot, name)) return e;
    for (int i = 0; i < set->_slotsUsed; i++) {
        if (Entry* e = set->callSlot(i, name)) {
            *hint = static_cast<signed char>(i);
            return e;
        }
    }
    // A name first met outside the slots (a global, a caller's variable)
    // most often stays there: later reads go the plain way at once.
    *hint = kNoSlot;
    return nullptr;
}

Any* VarSet::getHinted(const char* name, signed char* hint) const {
    const VarSet* scope = nullptr;
    Entry* e = hintedEntry(name, hint, &scope);
    // An entry without a value (a sub-set) is passed over by get.
    if (e != nullptr && e->value != nullptr) return e->value;
    return get(name);
}

bool VarSet::setHinted(const char* name, Any* value, signed char* hint) {
    const VarSet* scope = nullptr;
    Entry* e = hintedEntry(name, hint, &scope);
    // set passes over a read-only set's own entries.
    if (e != nullptr && !scope->_readOnly) {
        e->hold(value);
        return true;
    }
    return set(name, value);
}

const Any* VarSet::peekText(const char* name, TextIndex** index) const {
    *index = nullptr;
    if (name == nullptr) return nullptr;
    const unsigned long long bit = bitOf(name);
    const VarSet* set = this;
    for (;;) {
        if ((set->_names & bit) != 0) {
            Entry* e = set->findEntry(name);
            if (e != nullptr && e->value != nullptr) {
                const Any* value = e->value;
                if (!value->isEncoded() && value->getType() == Any::kString &&
                    value->getString() != nullptr) {
                    if (e->index != nullptr && !e->index->describes(value->getString()))
                        e->dropIndex();
                    if (e->index == nullptr) e->index = new TextIndex(value->getString());
                    *index = e->index;
                }
                return value;
            }
        }
        // Another kind of scope keeps its values its own way.
        AbstractVarSet* parent = set->getParent();
        if (parent == nullptr || !parent->isPlain()) return nullptr;
        set = static_cast<const VarSet*>(parent);
    }
}

ObjRef* VarSet::getSubSet(const char* name) const {
    JNI_TRACE("VARSET: get SUB %s", name != nullptr ? name : "(null)");
    Entry* e = find(name);
    if (e != nullptr && e->subSet != nullptr) return new ObjRef(*e->subSet);
    AbstractVarSet* parent = getParent();
    return parent != nullptr ? parent->getSubSet(name) : nullptr;
}

bool VarSet::set(const char* name, Any* value) {
    if (!_readOnly) {
        if (Entry* e = find(name)) {
            e->hold(value);
            return true;
        }
    }
    AbstractVarSet* parent = getParent();
    return parent != nullptr && parent->set(name, value);
}

bool VarSet::set(const char* name, AbstractVarSet* subSet) {
    if (!_readOnly) {
        if (Entry* e = find(name)) {
            e->hold(subSet);
            return true;
        }
    }
    AbstractVarSet* parent = getParent();
    return parent != nullptr && parent->set(name, subSet);
}

bool VarSet::define(const char* name, Any* value) {
    if (_readOnly || name == nullptr) return false;
    JNI_TRACE("JNI: key defined, %s, in varset, this = %p", name, static_cast<void*>(this));
    Entry* e = find(name);
    if (e == nullptr) {
        e = add(name);
        JNI_TRACE("JNI: key stored, %s", name);
        // What hold does for an entry that held nothing.
        if (value != nullptr) {
            changed(bucketOf(name));
            e->value = value;
        }
        return true;
    }
    e->hold(value);
    return true;
}

bool VarSet::defineFresh(const char* name, Any* value) {
    if (_readOnly || name == nullptr || value == nullptr || _debug_java == 1)
        return define(name, value);
    if (find(name) != nullptr) return define(name, value);
    add(name)->value = value;
    return true;
}

bool VarSet::define(const char* name, AbstractVarSet* subSet) {
    if (_readOnly || name == nullptr) return false;
    Entry* e = find(name);
    if (e == nullptr) e = add(name);
    e->hold(subSet);
    return true;
}

bool VarSet::clear(const char* name) {
    if (_readOnly || name == nullptr) return false;
    for (Entry** link = &_entries; *link != nullptr; link = &(*link)->next) {
        Entry* e = *link;
        if (strcmp(e->name(), name) == 0) {
            *link = e->next;
            changed(bucketOf(name));
            destroyEntry(e);
            return true;
        }
    }
    return false;
}

void VarSet::clear() {
    if (_readOnly) return;
    JNI_TRACE("JNI: clear() called in VarSet, this = %p", static_cast<void*>(this));
    _names = 0;
    while (Entry* e = _entries) {
        _entries = e->next;
        JNI_TRACE("JNI: key cleared, %s, in varset, this = %p", e->name(), static_cast<void*>(this));
        changed(bucketOf(e->name()));
        destroyEntry(e);
    }
    _slotsUsed = 0;
    _slotsLive = 0;
}

char** VarSet::getLocalVariables() const {
    size_t n = 0;
    for (Entry* e = _entries; e != nullptr; e = e->next) n++;
    char** names = static_cast<char**>(calloc(n + 1, sizeof(char*)));
    size_t i = 0;
    for (Entry* e = _entries; e != nullptr; e = e->next) names[i++] = strdup(e->name());
    names[n] = nullptr;
    return names;
}
