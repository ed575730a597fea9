#pragma once

// The utility object X of scripts: X.filterList(list, pattern) keeps the
// strings of a list that a pattern matches whole, X.findIn(attributes,
// listFunction, testFunction, default) searches a list that one script
// function makes with another, X.versionNumber(text) turns a dotted version
// into one comparable number and X.range(from, to) lists consecutive integers.
//
// The class "X" (id 9229) has an XPrototype, which serves the members for the
// name X and for X objects; `new X()` makes an X, which holds nothing. Members
// return 48 for a missing argument, 49 for one that does not convert (no
// result then), and pass on the status of a failing script function; none of
// them records a script error itself.

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;
class Principal;

class X : public Translatable {
  public:
    static constexpr int kObjectId = 9229;

    int getObjectID() const override { return kObjectId; }
    // The empty text.
    char* toString(Parser* parser) override;
    // Refused: 21; the value stays with the caller.
    int setField(Parser* parser, const char* name, Any* value) override;
    // 0 without storing: an X equals nothing.
    int isEqual(const Principal* principal, bool* equal, const Translatable* other) const override;
};

class XPrototype : public Translatable {
  public:
    // The longest list X.range makes. Scripts may come from peers: a range
    // beyond this fails with 49 instead of allocating gigabytes.
    static constexpr int kMaxRange = 1 << 20;

    // "filterList", "findIn", "versionNumber", "range"; other names:
    // Translatable's answer (111).
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    // A new X; the arguments are ignored.
    int construct(Parser* parser, Any** args, Translatable** object) const override;
    bool isPrototype() const override { return true; }
};

// Translator of id 9229: X objects never travel in messages; -1 for every op.
int XXlator(MessageBase* m, Translatable** object, int op);
