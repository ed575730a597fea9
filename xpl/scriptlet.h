#pragma once

// `StringExpand` expands a text in which expressions of the script language
// are embedded between "<?" and "?>": the text outside the markers is copied,
// and each embedded expression (a scriptlet) is parsed, evaluated as a given
// principal in a given scope and replaced by its value. The second mode uses
// "<??" and "?>" instead, so that one text can carry scriptlets for two
// separate expansions; in each mode the other mode's opening marker is text.
//
// The expansion stops at the first scriptlet that fails and keeps that
// failure's Error; the result then holds the text before the scriptlet. A
// failure always leaves an Error, so an empty error field means the whole
// text was expanded. Whole scripts with statements inside text are the
// parser's template mode instead.
//
// Lines and columns: the line counter starts at 0 and counts the newlines of
// the text outside scriptlets; the column counter starts at 0 on the first
// line and at 1 after each newline. Each scriptlet's parser starts at the
// line and at the column just after its opening marker.
//
// Ownership: the expander owns copies of the source name and the text, its
// result buffer and its kept Error; the outputs and the Java environment are
// the caller's. An expander and the parsers it makes run on the calling thread
// only; it takes no lock.

#include <cstddef>

#include "xpl/error.h"
#include "xpl/parser.h"

class Any;
class ObjRef;
class Principal;
class StringBuilder;
class VfsFile;

class StringExpand {
  public:
    // Copies both texts; trace level from _debug_xpl.
    StringExpand(const char* source, const char* text);
    StringExpand(const StringExpand&) = delete;
    StringExpand& operator=(const StringExpand&) = delete;
    virtual ~StringExpand();

    // Rebuilds the result from the text over `scope` as `principal`. With
    // `parseOnly` only the first scriptlet is parsed, not run, and the rest of
    // the text is not looked at. Afterwards getError() tells whether a
    // scriptlet failed; an Error kept by an earlier call stays until a new
    // failure replaces it.
    void expand(const Principal* principal, ObjRef* scope, bool parseOnly, bool secondMode);

    // A new string value (subtype 1) holding the expanded text, the empty
    // string when there is none; the caller owns it. The result buffer is
    // left empty, so a second call gives the empty string.
    Any* getResult();

    // The Error of the failure that stopped the expansion, or null; the
    // expander keeps it.
    const Error* getError() const { return _error; }

    // Set by the caller before expand; handed to each scriptlet's parser.
    int _traceLevel;
    VfsFile* _traceOutput = nullptr;
    VfsFile* _outputFile = nullptr;
    void* _javaEnvironment = nullptr;
    // The step budget the scriptlets share (Parser::_stepBudget); negative is
    // no limit.
    long long _stepBudget = -1;
    // Each scriptlet's string limit (Parser::_maxStringLength).
    size_t _maxStringLength = Parser::kMaxStringLength;

  private:
    // Keeps `error` (taken over), replacing an earlier one.
    void keep(Error* error);
    // Keeps a copy of the parser's error, or, when it holds none, a new Error
    // of `type` and `code` placed at the scriptlet.
    void keepFailure(const Error* parserError, Error::Type type, int code, int line, int column);
    // Appends to the result; false, with an Error kept, when it cannot grow.
    bool add(const char* bytes, size_t count, int line, int column);

    char* _source;
    char* _text;
    StringBuilder* _result = nullptr;
    Error* _error = nullptr;
};
