#pragma once

// An assignable reference of the expression language: a small object that reads
// and writes one variable, member or element. Expressions that can be assigned
// to evaluate to a reference value (tag 8) holding one of these; readers decide
// whether they want the reference or the value it designates.
//
// Declared here, below the language, because the conversions of values resolve
// a reference to the value it designates (`Any::convertToInt32(Parser*, ...)`
// and its kin). The expression language defines the concrete references
// (member, element and fixed-object references) and `purify`.

#include "object/translatable.h"

class Any;
class Parser;

class Assignable : public Translatable {
  public:
    // Writes `value` into the designated place. 0 when the place has taken the
    // value; on failure the value stays with the caller.
    virtual int set(Parser* parser, Any* value) = 0;
    // Reads the designated value into a new `Any` owned by the caller; 0 on
    // success.
    virtual int get(Parser* parser, Any** result) = 0;

    bool isAssignable() const override { return true; }

    // When `value` is a reference to an Assignable, reads it into *result (a
    // new value the caller owns) and gives whether the read succeeded; for any
    // other value gives true and leaves *result alone. Defined by the
    // expression language (xpl/assignable.cc).
    static bool purify(Parser* parser, Any* value, Any** result);
};
