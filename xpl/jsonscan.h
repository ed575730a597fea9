#pragma once

// The two readers of JSON texts share what they build. `JsonMembers` stores
// the members of one object as both readers must (a repeated name replaces
// the earlier value, in linear time for a large object). `scanJson` reads a
// text straight from its bytes, without tokens, for the texts that hold only
// the plain forms: objects, arrays, double-quoted strings with the JSON
// escapes, decimal numbers, true, false and null, between white space. For
// any other text (comments, single quotes, empty slots, a sign before a
// non-number, any error) it gives null and the token reader of
// Parser::parseJSON reads the text instead, so every leniency and every
// error message stays that reader's. Where it gives a value, the value is
// the one the token reader builds.
//
// Single-threaded; the caller owns what is returned.

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "object/attributes.h"
#include "object/namehash.h"

class Any;

class JsonMembers {
  public:
    explicit JsonMembers(Attributes* object) : _object(object) {}
    JsonMembers(const JsonMembers&) = delete;
    JsonMembers& operator=(const JsonMembers&) = delete;
    ~JsonMembers() { delete _names; }

    // Stores `value` (taken; null stores the name alone) under `name`.
    void add(const char* name, Any* value);

  private:
    // Up to this many members an object is searched for a repeated name; beyond it
    // the names are kept in a map, so a large object stays linear.
    static constexpr int kScanMembers = 16;

    Attributes* _object;
    int _members = 0;
    // While searched: each member's length and end bytes, so that a name is
    // compared in full only with the members it may equal.
    uint32_t _tags[kScanMembers];
    Attributes::AttrList* _scanned[kScanMembers];
    std::unordered_map<std::string_view, Attributes::AttrList*, NameHash>* _names = nullptr;
};

// A number literal without a "-" before it: the lexer keeps a magnitude of
// 2^63 as the wrapped long (so that "-" makes the smallest long of it); alone
// it is the double 2^63.
void unsignedJsonLong(Any* value);

// The value of a JSON text whose top level is an object or an array (a
// reference value to an Attributes or an AnyArray), or null when the text
// needs the token reader. Containers nest at most `depthLeft` deep; deeper
// text gives null too.
Any* scanJson(const char* text, int depthLeft);
