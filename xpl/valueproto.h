#pragma once

// The script members of plain values: strings ("abc".charAt(1)), the name
// `String` (String.fromCharCode(72, 105)), arrays (a.join("-")) and the names
// `Array` and `AnyArray` (Array.of(3)). A member call on a value finds the
// prototype registered for the value's object id (1000 for every Any, 1030 for
// arrays) and hands it the value as `self`; calls on the class names hand the
// prototype itself.
//
// Positions: charAt, charCodeAt, substring and slice count UTF-8 characters;
// startsWith, endsWith, includes, indexOf and lastIndexOf count bytes.
//
// Every member follows the calling convention of the language: the arguments
// stay the caller's, a result is a new value the caller owns, the return is 0
// or a status (48 a required argument is missing, 49 an argument does not
// convert or is of the wrong kind, 56 a position outside the value, 16 an
// encoded value, 21 "fromCodePoint", 111 a member not served). On a status
// the result is not set.
//
// The prototypes hold no state; members run on the thread of the script.

#include "object/translatable.h"

class Any;
class Parser;

// Members of string values (object id 1000). A value that is not a string
// gives 111; an encoded value 16.
class AnyPrototype : public Translatable {
  public:
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    bool isPrototype() const override { return true; }
};

// Members called on the name `String`: "fromCharCode", "fromCodePoint".
class AnyStringPrototype : public Translatable {
  public:
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    bool isPrototype() const override { return true; }
};

// Members of arrays (object id 1030) and of the names `Array` and `AnyArray`.
class AnyArrayPrototype : public Translatable {
  public:
    // `Array.of` refuses counts above this with 56: a script (perhaps a
    // peer's) must not make the process allocate gigabytes of empty slots.
    static constexpr int kMaxOfCount = 1 << 20;

    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    bool isPrototype() const override { return true; }
};

// Registers the three prototypes in the script object registry: "Any" (id
// 1000), its alias "String", "AnyArray" (id 1030), its alias "Array" and the
// member list {concat} of "AnyArray". Called once by the root variable set's
// one-time registration; not thread-safe (registration precedes concurrent
// runs). A class already registered under the same id and name keeps its
// entry, and the prototype that was not taken is freed.
void registerValuePrototypes();
