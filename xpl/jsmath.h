#pragma once

// The script object `Math`: the constants and functions of ECMAScript's Math
// over doubles. The class "Math" (id 9230) has a JSMathPrototype, which serves
// the constants as fields, the functions as members and `new Math()`; a JSMath
// made that way holds nothing and refuses assignments. Every result is a new
// double value; the system math library gives the results, so domain errors
// give NaN or infinities as it does, with status 0.

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;
class Principal;

class JSMath : public Translatable {
  public:
    static constexpr int kObjectId = 9230;

    // Refused: 21; the value stays with the caller.
    int setField(Parser* parser, const char* name, Any* value) override;
    // The empty text.
    char* toString(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }
    // 0 without storing: the caller's preset flag stands.
    int isEqual(const Principal* principal, bool* equal, const Translatable* other) const override;
};

class JSMathPrototype : public Translatable {
  public:
    // The functions abs ... tan; 24 when a required argument is missing or
    // does not convert to a number (no result then). Other names:
    // Translatable's answer (111).
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    // The constants E, LN2, LN10, LOG2E, LOG10E, PI, SQRT1_2, SQRT2 as new
    // doubles; other names: Translatable's answer.
    int getField(Parser* parser, Any** result, const char* name) const override;
    // A new JSMath; the arguments are ignored.
    int construct(Parser* parser, Any** args, Translatable** object) const override;
    bool isPrototype() const override { return true; }
};

// Translator of id 9230: Math objects never travel in messages; -1 for every op.
int JSMathXlator(MessageBase* m, Translatable** object, int op);
