#pragma once

// A place in the source of a script, a template, an expression or a JSON text:
// the source name the parser was made with (a file name, or a name such as
// "eval"), a line, a column and, for the entries of a traceback, the function
// that was running there. Every holder (a syntax-tree node, a function-call
// scope, an error's traceback) owns its own copy; a Location is never shared.
// No lock: built and read by the thread that runs the parser. The source name
// text is immutable and shared, through an atomic count, by the Locations made
// from the same name on one thread (a parse makes one per node); a copy has its
// own text.

#include <atomic>

#include "object/translatable.h"

class Parser;

class Location : public Translatable {
  public:
    // A counted, immutable source name; the text follows the header.
    struct SharedName {
        std::atomic<long> refs;
        const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    };

  public:
    // Copies the texts; a null source name is kept as the empty text.
    Location(const char* sourceName, int line, int column);
    Location(const char* functionName, const char* sourceName, int line, int column);
    // Copies the source name, line, column and, when present, the function name.
    Location(const Location& other);
    Location& operator=(const Location&) = delete;
    ~Location() override;

    // Null when the location names no function.
    const char* getFunctionName() const { return _functionName; }
    // Replaces the function name with a copy of `name` (null: none).
    void setFunctionName(const char* name);
    // Never null.
    const char* getSourceName() const { return _sourceName->text(); }
    int getLine() const { return _line; }
    int getColumn() const { return _column; }

    // A new text "(source:line:column)", cut to 79 characters; freed with free().
    char* toString(Parser* parser) override;

  private:
    char* _functionName;
    SharedName* _sourceName;
    int _line;
    int _column;
};
