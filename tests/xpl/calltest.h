#pragma once

// Test-only script objects for the call tests, registered in the script object
// registry once per test program:
// - `console` with `log(...)`: writes its arguments' texts (strings raw),
//   separated by blanks and ended by a newline, to the parser's standard
//   output: enough output for tests until the built-in console exists;
//   `console.host()` tells whether the parser has a host environment;
// - the class `Tally` (id 7101): `new Tally(n)` holds the number n;
//   `t.add(k, ...)` adds and gives the new total, `t.total()` gives it,
//   `t.concat(...)` (a listed member, so `t.concat` is a bound function) gives
//   "total:arg:arg..."; `t.toString(...)` as a member gives "member toString";
//   any other member is 111; its text form is "Tally(n)";
// - a prototype for plain values (id 1000), standing in for the built-in one:
//   `s.toUpperCase()` on a string, and `v.probe()`, which counts its calls;
// - `eval`, `isset` and `isDefined`, which the root scope will define,
//   defined by `defineGlobals` in a test's scope.

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "object/any.h"
#include "runtime/vfs.h"
#include "xpl/function.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace calltest {

inline std::string plainText(Parser* parser, Any* value) {
    if (value->getType() == Any::kString && value->getString() != nullptr)
        return value->getString();
    char* text = value->toString(parser);
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
}

class ConsolePrototype : public Translatable {
  public:
    bool isPrototype() const override { return true; }
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override {
        if (strcmp(name, "host") == 0) {
            // Whether the running parser knows the embedding's host.
            *result = new Any(parser->_hostEnvironment != nullptr);
            return 0;
        }
        if (strcmp(name, "log") != 0)
            return Translatable::callMemberFn(parser, result, self, name, args);
        std::string line;
        for (int i = 0; args[i] != nullptr; i++) {
            if (i > 0) line += " ";
            line += plainText(parser, args[i]);
        }
        line += "\n";
        *result = nullptr;
        if (parser->_stdOutput == nullptr) return 28;
        parser->_stdOutput->write(line.data(), static_cast<int>(line.size()));
        return 0;
    }
};

class Tally : public Translatable {
  public:
    static constexpr int kObjectId = 7101;
    explicit Tally(int total) : total(total) {}
    int getObjectID() const override { return kObjectId; }
    char* toString(Parser*) override {
        return strdup(("Tally(" + std::to_string(total) + ")").c_str());
    }
    int total;
};

class TallyPrototype : public Translatable {
  public:
    bool isPrototype() const override { return true; }
    int construct(Parser*, Any** args, Translatable** object) const override {
        int start = 0;
        if (args[0] != nullptr && !args[0]->convertToInt32(start)) return 24;
        *object = new Tally(start);
        return 0;
    }
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override {
        auto* tally = dynamic_cast<Tally*>(self);
        if (tally == nullptr) return Translatable::callMemberFn(parser, result, self, name, args);
        if (strcmp(name, "add") == 0) {
            for (int i = 0; args[i] != nullptr; i++) {
                int k = 0;
                if (!args[i]->convertToInt32(k)) return 24;
                tally->total += k;
            }
            *result = new Any(tally->total);
            return 0;
        }
        if (strcmp(name, "total") == 0) {
            *result = new Any(tally->total);
            return 0;
        }
        if (strcmp(name, "concat") == 0) {
            std::string text = "total:" + std::to_string(tally->total);
            for (int i = 0; args[i] != nullptr; i++) text += ":" + plainText(parser, args[i]);
            *result = new Any(text.c_str());
            return 0;
        }
        if (strcmp(name, "toString") == 0) {
            *result = new Any("member toString");
            return 0;
        }
        return Translatable::callMemberFn(parser, result, self, name, args);
    }
};

class ValuePrototype : public Translatable {
  public:
    bool isPrototype() const override { return true; }
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override {
        auto* value = dynamic_cast<Any*>(self);
        if (value != nullptr && strcmp(name, "toUpperCase") == 0 &&
            value->getType() == Any::kString && value->getString() != nullptr) {
            std::string text = value->getString();
            for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
            *result = new Any(text.c_str());
            return 0;
        }
        if (strcmp(name, "probe") == 0) {
            probes++;
            *result = new Any("probed");
            return 0;
        }
        return Translatable::callMemberFn(parser, result, self, name, args);
    }
    static inline int probes = 0;
};

// Registers the test classes once; the registry keeps them for the program.
inline void registerTestObjects() {
    static bool done = false;
    if (done) return;
    done = true;
    Parser::registerObject(500, "console", new ConsolePrototype(), false);
    Parser::registerObject(Tally::kObjectId, "Tally", new TallyPrototype(), false);
    static const int tallyMembers[] = {3 /* concat */, 0};
    Parser::registerMembers("Tally", tallyMembers);
    Parser::registerObject(Any::kObjectId, "TestValue", new ValuePrototype(), false);
    static const int valueMembers[] = {13 /* toUpperCase */, 0};
    Parser::registerMembers("TestValue", valueMembers);
}

// Defines what the root scope will hold: eval, isset, isDefined.
inline void defineGlobals(AbstractVarSet* scope) {
    scope->define("eval", new Any(static_cast<Translatable*>(new EvalFunction())));
    scope->define("isset", new Any(static_cast<Translatable*>(new IsSetFunction())));
    scope->define("isDefined", new Any(static_cast<Translatable*>(new IsSetFunction())));
}

}  // namespace calltest
