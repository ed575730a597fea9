#pragma once

// The script object `JSON`: JSON.parse(text) reads a JSON text into values
// (objects become Attributes, arrays AnyArrays, Parser::parseJSON's grammar),
// JSON.stringify(value) writes a value as JSON text. The class "JSON" (id 501)
// has a JSONPrototype (id -123), which serves both members; `new JSON()` is
// refused. Neither object holds state.
//
// The JSON text keeps the layout of the values' text forms ("[ 1, 2 ]",
// "{ "a" : 1 }", members newest first, "_mts" members for subtypes) but is
// strict JSON: strings and names are escaped, numbers that JSON cannot hold
// (NaN, infinities) and undefined values are null, dates are strings, and an
// object that has no JSON form of its own is given as the string of its text.

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;

class JSON : public Translatable {
  public:
    static constexpr int kObjectId = 501;

    // A new copy of "null".
    char* toString(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }
};

class JSONPrototype : public Translatable {
  public:
    static constexpr int kObjectId = -123;

    // "parse": 48 without an argument, 49 when it is not a string, the inner
    // parser's error code (105 for every syntax error) when the text is not
    // JSON, with no result; otherwise a reference to a new Attributes or
    // AnyArray. "stringify": 48 without an argument, 39 when the text would
    // pass the parser's string limit or its memory cannot be had; otherwise a
    // new string
    // (subtype 1) holding the JSON text, or the null value when the value has
    // no text at all. Extra arguments are ignored. Other names: Translatable's
    // answer (111).
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    int getObjectID() const override { return kObjectId; }
    bool isPrototype() const override { return true; }
};

// The JSON text of `value` as JSON.stringify writes it: a new text freed by
// the caller with free(), or null when the value has no text (a null string,
// an object without a text form, a text past the parser's string limit or
// one whose memory cannot be had; stringify fails with 39 then). Self-containing and very deep containers
// are cut off with null at the depth where the walk stops.
char* jsonText(Parser* parser, Any* value);

// Translator of id 501: JSON objects never travel in messages; -1 for every op.
int JSONXlator(MessageBase* m, Translatable** object, int op);
