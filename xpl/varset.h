#pragma once

// Variable scopes of the expression language.
//
// AbstractVarSet is the interface of one scope: named entries, each holding a
// value or a nested scope (a sub-set, which scripts see as an object whose
// fields are its variables), and a parent scope. Lookups that miss in a scope
// go on in its parent, so a scope and its chain of parents form the stack
// through which identifiers are read and assigned. The parser pushes a block
// scope (kind 1) for braces and control statements and a function scope
// (kind 2) for a call; the Java bridge drives VarSets directly and derives
// scopes of its own, whose variables live on the Java side.
//
// VarSet is the program's own scope: a list of entries, newest first, at most
// one per name, names compared byte for byte. A variable comes into being only
// through `define`, which touches only the set it is called on; `set` only
// changes an existing entry, in the nearest scope that has one. A read-only set
// refuses `define`, `clear` and the local part of `set`; reads go on working.
//
// A set keeps its first few entries of short names in slots of its own, so a
// call's scope holds its parameters and first locals there. An identifier node
// keeps the slot its name was last found in (a hint: getHinted, peekSlot); a
// hint answers only while the slot holds the live entry of that name in the
// nearest call's scope and no block scope between holds a name of its bucket,
// and is learnt again otherwise, so it never changes what a look-up finds.
// Hints are written without a lock, like the look-up memo: a script's tree
// runs on one thread at a time.
//
// Ownership: scopes are shared through ObjRefs (the parser, child scopes as
// their parent, entries of other sets as a sub-set, values, the Java side) and
// deleted with the last one. A scope holds one use of its parent; an entry owns
// its value and holds one use of its sub-set. A value an entry holds is never
// changed in place, only replaced, which drops what the entry keeps about it
// (the positions index of a string, xpl/textindex.h). No lock: a scope belongs to the
// thread that runs the script (or makes the native call), and the use count is
// not atomic, so a scope must not be handed between threads while in use.

#include <cstddef>
#include <new>

#include "object/translatable.h"

class Any;
class Location;
class Parser;
class TextIndex;

class AbstractVarSet : public Translatable {
  public:
    static constexpr int kBlockScope = 1;
    static constexpr int kFunctionScope = 2;

    AbstractVarSet(const AbstractVarSet&) = delete;
    AbstractVarSet& operator=(const AbstractVarSet&) = delete;
    // Releases the parent, then the location and the function name.
    ~AbstractVarSet() override;

    virtual void setReadOnly(bool readOnly) = 0;
    // A new ObjRef (owned by the caller) to the sub-set of that name, looked up
    // here and then in the parents; null when none.
    virtual ObjRef* getSubSet(const char* name) const = 0;
    // Replaces what the nearest writable entry of that name holds by a new
    // reference to `subSet`; false when no scope has a writable entry.
    virtual bool set(const char* name, AbstractVarSet* subSet) = 0;
    // Makes `name` hold a reference to `subSet` in this set; false only when
    // the set refuses (read-only).
    virtual bool define(const char* name, AbstractVarSet* subSet) = 0;
    // The value of that name, here or in the parents; the scope keeps it. Null
    // when none.
    virtual Any* get(const char* name) const = 0;
    // As set(name, subSet) for a value. True: the scope took `value`. False:
    // the caller still owns it.
    virtual bool set(const char* name, Any* value) = 0;
    // As define(name, subSet) for a value. True: the set took `value`. False
    // (read-only): the caller still owns it.
    virtual bool define(const char* name, Any* value) = 0;
    // The value getField(name) would give a copy of, as the scope holds it,
    // when that is all getField does for the name; null otherwise (then
    // getField says). Default: null, for scopes that read another way.
    virtual const Any* peek(const char* name) const;
    // Removes this set's own entry of that name; false when there is none (the
    // parents are not consulted) or the set refuses. Default: false.
    virtual bool clear(const char* name);
    // Removes every entry of this set. Default: nothing.
    virtual void clear();
    // A new null-terminated array of new copies of this set's own names,
    // newest first. The caller frees the texts and the array with free().
    virtual char** getLocalVariables() const = 0;
    // Member calls on the scope object itself. Default: 0, no result.
    using Translatable::callMemberFn;
    virtual int callMemberFn(Parser* parser, Any** result, AbstractVarSet* self, const char* name,
                             Any** args);

    // A script read of a variable or of a field of a sub-set object: a new copy
    // of the value, or a new reference value to the sub-set; 0, or 46
    // ("Variable not defined").
    int getField(Parser* parser, Any** result, const char* name) const override;
    // A script assignment: 0 when set(name, value) took the value, else 46 and
    // the caller keeps it.
    int setField(Parser* parser, const char* name, Any* value) override;

    // The enclosing scope, or null; the scope keeps its reference.
    AbstractVarSet* getParent() const {
        // Only the constructor sets the parent, from an AbstractVarSet.
        return static_cast<AbstractVarSet*>(_parent.get());
    }
    int getScopeKind() const { return _scopeKind; }
    void setScopeKind(int kind) { _scopeKind = kind; }
    // The place of the call on the scope of a function call, else null; the
    // scope keeps it.
    const Location* getLocation() const { return _location; }
    // The called function's name on the scope of a function call, else null.
    const char* getFunctionName() const { return _functionName; }
    // Replaces the location with a copy of `location` (null: none).
    void setLocation(const Location* location);
    // As setLocation(functionName, location) without copies, for the scope of
    // a call: both must outlive the scope's use as that call's scope, and
    // keepCall() makes the copies before that ends if the scope may outlive it.
    void borrowCall(const char* functionName, const Location* location);
    // Turns borrowed texts into copies of the scope's own.
    void keepCall();
    // True for a VarSet.
    bool isPlain() const { return _plain; }
    // The parser's count of block scopes not made yet below this one, kept
    // while this scope is current (see Parser::push).
    int getPendingBelow() const { return _pendingBelow; }
    void setPendingBelow(int count) { _pendingBelow = count; }
    // The same, and stores a copy of `functionName`, "<anonymous>" for null.
    void setLocation(const char* functionName, const Location* location);

  protected:
    // Holds one use of `parent` (null: none); scope kind 2.
    explicit AbstractVarSet(AbstractVarSet* parent);

  protected:
    // For a scope made anew from a spare one: the parent, and no call.
    void setParent(AbstractVarSet* parent) { _parent.set(parent); }
    void forgetCall() { dropCall(); }

    // Set by VarSet: the lookups may walk such parents without a call.
    bool _plain = false;

  private:
    // Frees the location and the name when the scope owns them.
    void dropCall();

    ObjRef _parent;
    const Location* _location = nullptr;
    const char* _functionName = nullptr;
    bool _borrowed = false;
    int _scopeKind = kFunctionScope;
    int _pendingBelow = 0;
};

class VarSet : public AbstractVarSet {
  public:
    // An empty, writable set of scope kind 2 below `parent` (null: none).
    explicit VarSet(AbstractVarSet* parent);
    // Deletes every entry, then releases the parent.
    ~VarSet() override;

    // Empties the set as its destruction would (entries, then the parent,
    // then the call's texts) and leaves it as a new set without parent, for
    // the parser to use again; false (nothing done) when the set is
    // read-only. The caller holds the only use of it.
    bool recycle();
    // A recycled set becomes the new scope below `parent`.
    void adopt(AbstractVarSet* parent) { setParent(parent); }

    void setReadOnly(bool readOnly) override { _readOnly = readOnly; }
    bool isReadOnly() const { return _readOnly; }

    ObjRef* getSubSet(const char* name) const override;
    bool set(const char* name, AbstractVarSet* subSet) override;
    bool define(const char* name, AbstractVarSet* subSet) override;
    Any* get(const char* name) const override;
    // get(name): the first thing AbstractVarSet::getField tries.
    const Any* peek(const char* name) const override { return get(name); }
    bool set(const char* name, Any* value) override;
    bool define(const char* name, Any* value) override;
    // define(name, value) on a scope just made, before anything has run in
    // it: no scope is below it yet, so no look-up memo passes through it and
    // the change needs no count (a call binds its parameters so).
    bool defineFresh(const char* name, Any* value);
    // As get(name), for a name that VarSets alone hold (null when the look-up
    // would reach another kind of scope). When the value is a string, *index
    // is the positions index of its text, which the entry keeps and drops
    // with the value: valid until the variable changes. Else *index is null.
    const Any* peekText(const char* name, TextIndex** index) const;
    // A name's place in the nearest call scope, kept by the node that reads
    // or writes it: a slot of that scope, kUnknownSlot before the first look,
    // kNoSlot when the name was not in a slot (then only get and set are used).
    static constexpr signed char kUnknownSlot = -1;
    static constexpr signed char kNoSlot = -2;
    // get(name) and set(name, value), first through the slot *hint names,
    // which they learn when it does not answer; the same result as those.
    Any* getHinted(const char* name, signed char* hint) const;
    // The value getHinted gives when this is a call's scope and its slot
    // `slot` has the live entry of that name, with a value: a look-up from a
    // call's scope starts with its own entries. Null when the slot does not
    // say; inline, for the reads of a call's parameters and locals.
    const Any* peekSlot(int slot, const char* name) const {
        const Entry* e = callSlot(slot, name);
        return e != nullptr ? e->value : nullptr;
    }
    bool setHinted(const char* name, Any* value, signed char* hint);
    // set(name, value) when this is a writable call's scope whose slot `slot`
    // has the live entry of that name: true, the entry took `value`. False
    // (nothing done) when the slot does not say.
    bool setSlot(int slot, const char* name, Any* value) {
        if (_readOnly) return false;
        Entry* e = callSlot(slot, name);
        if (e == nullptr) return false;
        e->hold(value);
        return true;
    }
    bool clear(const char* name) override;
    void clear() override;
    char** getLocalVariables() const override;

  private:
    // One allocation per entry, or a slot of the set: the name follows the
    // entry.
    struct Entry {
        Any* value = nullptr;
        ObjRef* subSet = nullptr;
        Entry* next = nullptr;
        // Positions in the string the value holds, made on first use; it goes
        // whenever the value does.
        TextIndex* index = nullptr;

        static Entry* make(const char* n);
        static void destroy(Entry* e);

        char* name() { return reinterpret_cast<char*>(this + 1); }
        const char* name() const { return reinterpret_cast<const char*>(this + 1); }

        Entry() = default;
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        ~Entry();

        // Takes `v` in place of what the entry held.
        void hold(Any* v);
        void hold(AbstractVarSet* s);
        void dropIndex();
    };

    // The live entry in slot `slot` when this is a call's scope and the entry
    // has that name; null otherwise.
    Entry* callSlot(int slot, const char* name) const {
        if (slot < 0 || slot >= kSlots || getScopeKind() != kFunctionScope ||
            ((_slotsLive >> slot) & 1u) == 0)
            return nullptr;
        auto* e = std::launder(reinterpret_cast<Entry*>(const_cast<unsigned char*>(_slots[slot])));
        const char* a = e->name();
        const char* b = name;
        while (*a != '\0' && *a == *b) {
            a++;
            b++;
        }
        return *a == *b ? e : nullptr;
    }

    Entry* find(const char* name) const;
    // find past the filter, which the caller has passed.
    Entry* findEntry(const char* name) const;
    // A new entry of that name, at the head of the list.
    Entry* add(const char* name);

    // The nearest call's scope from here, when the scopes between are VarSets
    // that hold no name of `bit`'s bucket: a look-up that finds no entry on
    // the way stops there. Null otherwise.
    const VarSet* callScopeFor(unsigned long long bit) const;
    // The entry of that name in a slot of the nearest call's scope, as the
    // hint says or as the slots say (the hint learns it); *scope is that
    // scope. Null when the walk stops before it or no slot has the name.
    Entry* hintedEntry(const char* name, signed char* hint, const VarSet** scope) const;

    // The bucket of a name, of its first two bytes, and its bit in _names.
    static unsigned bucketOf(const char* name) {
        unsigned first = static_cast<unsigned char>(name[0]);
        unsigned second = first != 0 ? static_cast<unsigned char>(name[1]) : 0;
        return (first + 7 * second) & 63;
    }
    static unsigned long long bitOf(const char* name) { return 1ULL << bucketOf(name); }
    // Another scope may now answer a look-up of names of this bucket
    // differently: a name came or went, or an entry's value did.
    static void changed(unsigned bucket);

    // A call's scope keeps the last look-up that had to go further than the
    // parent: the entry it
    // found (in a scope further out) and the count of changes of its bucket
    // then. With the count unchanged no scope has gained or lost a name of
    // the bucket since, and the scopes between, whose parents never change,
    // are still there (this one holds them), so the same look-up finds the
    // same entry: with dynamic scoping a global's look-up otherwise walks
    // every caller's scope.
    struct Memo {
        Entry* entry = nullptr;
        unsigned long long changes = 0;
        unsigned bucket = 0;
    };
    // The memo's entry when it answers a look-up of `name` in `bucket`.
    Entry* recall(const char* name, unsigned bucket) const;
    void remember(Entry* entry, unsigned bucket, unsigned long long changes) const;

    // Room in the set itself for its first few entries of short names: a
    // call's scope holds its parameters and a few locals.
    static constexpr int kSlots = 3;
    static constexpr size_t kSlotSize = 64;
    // A new entry of that name, in a free slot when it fits, else on its own.
    Entry* makeEntry(const char* name);
    void destroyEntry(Entry* e);

    alignas(void*) unsigned char _slots[kSlots][kSlotSize];
    int _slotsUsed = 0;
    // Bit i: slot i holds an entry (a cleared entry's slot is empty).
    unsigned _slotsLive = 0;
    Entry* _entries = nullptr;  // newest first
    // The bits of every name added since the last clear(): a miss most often
    // needs no walk of the entries, and misses are most of a walk down the
    // scopes.
    unsigned long long _names = 0;
    mutable Memo _memo;
    bool _readOnly = false;
};
