#pragma once

// The process-wide registry of script classes. Each entry ties an object id and
// a class name to a prototype: the object that answers member calls, field reads
// and construction for that class. Values whose class is known only by its
// object id ("abc".charAt(1)) find their prototype here by id; scripts find
// classes by name (Math, Date, JSON).
//
// The registry belongs to the expression language, whose parse-and-run context
// `Parser` exposes these operations as its own static members (Parser derives
// from this class). It is declared in the object layer because values and
// counted objects already need it below the language: `getClassOf` reports the
// registered name and the default `getField("prototype")` the registered
// prototype.
//
// No lock: classes are registered at start-up and by the embedding before
// scripts run concurrently; running scripts only read the list.
//
// Ownership: an entry owns a copy of its name, its member list and a reference
// value to its prototype, and pins the prototype with one extra use count, so
// the registry holds two counts on every prototype it took.

class Any;
class Parser;
class Translatable;

class ScriptObjectRegistry {
  public:
    // Number of rows in `_strings`.
    static constexpr int kStringCount = 80;
    // Member names that the built-in prototypes compare against; member lists
    // hold indexes into it. Row 0 ("toString") cannot appear in a member list,
    // since 0 ends the list.
    static const char* const _strings[kStringCount];

    // Adds an entry at the head of the list, unless an entry with this id and a
    // stored name equal to `name` exists (then nothing changes and the
    // prototype is not taken). A leading "quen.wf.var.api." is dropped from the
    // stored name. The entry pins the prototype (see above).
    static void registerObject(int id, const char* name, Translatable* prototype, bool alias);
    // Registers `aliasName` under the id of the first entry named `existingName`,
    // with the alias flag set; nothing when there is no such entry.
    static void registerAlias(const char* existingName, const char* aliasName,
                              Translatable* prototype);
    // Gives the first entry named `name` a copy of the 0-ended index list
    // `members`, replacing an earlier list; nothing when there is no such entry.
    static void registerMembers(const char* name, const int* members);
    // Releases every entry; each prototype loses both counts the registry held.
    static void unregisterAll();

    // The stored name of the newest entry with this id (aliases included), or
    // null. The registry keeps the text.
    static const char* findObjectName(int id);
    // A new reference value to the prototype of the newest entry of this name,
    // owned by the caller; null when none.
    static Any* findPrototypeByName(const char* name) {
        if (name == nullptr) return nullptr;
        // Variable reads ask this for every name: most names start with a
        // byte that no class name does.
        unsigned char first = static_cast<unsigned char>(name[0]);
        if ((_firstBytes[first >> 6] & (1ULL << (first & 63))) == 0) return nullptr;
        return findByName(name);
    }
    // The prototype of the newest non-alias entry whose id is the object's
    // `getObjectID()`; null when none (also for a null object).
    static Translatable* findPrototype(const Translatable* object);
    // True when a non-alias entry for the object's id lists a member whose
    // `_strings` row equals `name`; every such entry is searched.
    static bool isFunctionOf(const Translatable* object, const char* name);
    // Builds a new object of the class named `name` through its prototype's
    // `construct(parser, args, out)`; 51 "Class not found" when no entry has
    // that name. The dotted name is looked up as written.
    static int constructObject(Parser* parser, Translatable** out, const char* name, Any** args);

  private:
    struct Entry;
    // findPrototypeByName past its first-byte filter.
    static Any* findByName(const char* name);

    static Entry* _objects;
    // Bit b is set when some stored name starts with byte b.
    static unsigned long long _firstBytes[4];
};
