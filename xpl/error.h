#pragma once

// The one form in which every failure of a script, a template, an expression
// or a JSON text ends: a type (SyntaxError, TypeError, ...), a program-wide
// status code, a message and a traceback, the locations from the place of the
// failure out through the function calls that led there, innermost first.
//
// An Error is immutable once built and owns its message and its traceback (a
// null-terminated array of Locations, never itself null). The parser owns the
// first error of its run; whoever keeps an error beyond the parser's life
// takes a copy. No lock: built and read by the thread that runs the parser.

#include "object/translatable.h"
#include "xpl/location.h"

class AbstractVarSet;
class Any;
class Parser;

class Error : public Translatable {
  public:
    static constexpr int kObjectId = 9223;

    // The numbers are those the Java side receives; keep them.
    enum Type : int {
        NoType = 0,
        SyntaxError = 1,
        EvalError = 2,
        RangeError = 3,
        ReferenceError = 4,
        TypeError = 5,
        URIError = 6,
    };
    static constexpr int kTypeCount = 7;
    // The name of each type, "" for NoType.
    static const char* const errorTypes[kTypeCount];
    // The name of `type`; "" for a number outside the table.
    static const char* typeName(int type);

    // Takes `traceback` (a null-terminated array allocated with new[], and its
    // Locations); null stands for an empty traceback. Copies `message` (null:
    // the empty text).
    Error(Type type, int code, const char* message, Location** traceback);
    // Deep copy: message, traceback array and every Location.
    Error(const Error& other);
    Error& operator=(const Error&) = delete;
    ~Error() override;

    virtual Type getType() const { return _type; }
    int getCode() const { return _code; }
    // Never null.
    const char* getMessage() const { return _message; }
    // The null-terminated traceback; the error keeps it.
    Location* const* getTraceback() const { return _traceback; }

    int getObjectID() const override { return kObjectId; }

    // "Type: message", then one "    at: ..." line per Location, each line cut
    // to 4095 characters, no newline at the end. Freed with free().
    char* toString(Parser* parser) override;

    // The script fields "name", "columnNumber", "lineNumber", "fileName",
    // "message" (the text of the code, not the error's own message) and
    // "stack"; other names go to Translatable::getField.
    int getField(Parser* parser, Any** result, const char* name) const override;

    // The traceback of a failure at `first` (taken over) while `current` is the
    // innermost scope of a run whose outermost scope is `global`: `first`
    // takes the function name of `current` when it has one; then every scope
    // from `current` out to (not including) `global` that has a location (a
    // function call's scope: the place of the call) adds a copy of it, named
    // after the nearest enclosing scope that has a location, or unnamed when
    // none has (the call was made at the top level). With no current scope the
    // traceback is `first` alone (null `first`: no entry for the failing
    // place). A new array for the Error constructor.
    static Location** makeTraceback(Location* first, const AbstractVarSet* current,
                                    const AbstractVarSet* global);

  private:
    Location** _traceback;
    Type _type;
    int _code;
    char* _message;
};
