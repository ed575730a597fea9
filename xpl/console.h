#pragma once

// The script object `console`: output of scripts. "log" writes a string to the
// program log, "print", "echo" and "println" write a value's text to the
// output file of the running parser (none: nothing is written), "identity"
// gives a copy of its argument.
//
// The root variable set defines `console` as a reference to one Console; the
// class "Console" (id 500) has a ConsolePrototype, which serves the members.
// Neither holds state. Script texts are written as data, never used as a
// format.

#include "object/translatable.h"

class Any;
class MessageBase;
class Parser;

class Console : public Translatable {
  public:
    static constexpr int kObjectId = 500;

    int getObjectID() const override { return kObjectId; }
    // The console goes to the Java side as a reference to this object.
    bool copyToJavaAsRef() const override { return true; }
};

class ConsolePrototype : public Translatable {
  public:
    // "log", "identity", "print", "echo", "println" (only the first argument
    // is read); 24 when it is missing, or for "log" not a string. Output
    // members give no result. Other names: Translatable's answer (111).
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    bool isPrototype() const override { return true; }
};

// Translator of id 500: consoles never travel in messages; -1 for every op.
int ConsoleXlator(MessageBase* m, Translatable** object, int op);
