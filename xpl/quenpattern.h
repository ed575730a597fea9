#pragma once

// A compiled regular expression: Oniguruma with UTF-8 text and its Java
// syntax. It is the value of a /.../flags literal in a script, the object behind
// the script class "QuenPattern", and the matcher of the string members
// search, split and replace, of the utility object's list filter, of directory
// search and of the file-transfer path filters (quen_match). Offsets are bytes
// of the UTF-8 text.
//
// A pattern that does not compile is still an object: its error flag is set,
// its error message holds the library's text, and every operation on it finds
// nothing. Texts that are not valid UTF-8 (the pattern's or a subject's) never
// reach the library: such a pattern does not compile, such a subject has no
// match.
//
// Every search runs under fixed retry limits (per match attempt and per
// search) and a limit on the backtracking stack, so a pathological pattern or
// subject ends as "no match" with a log line instead of running for ever. A
// search that gives up makes the whole operation find nothing, never a partial
// result.
//
// Ownership: the pattern owns its source copy and its compiled form. A search
// keeps no state in the pattern, but the object is used by one thread at a time
// like every counted object.

#include <cstddef>
#include <cstdint>

#include "object/translatable.h"

class Any;
class AnyArray;
class MessageBase;
class Parser;
class Principal;
struct re_pattern_buffer;

class QuenPattern : public Translatable {
  public:
    static constexpr int kObjectId = 9223;

    // Flags: the script literal's letters "i", "m" and "g". Other bits are kept
    // and ignored.
    static constexpr int kIgnoreCase = 1;
    static constexpr int kMultiLine = 2;  // "." also matches a newline
    static constexpr int kGlobal = 4;     // match, split and replace go on after a match

    // Backtracking bounds of every search. A match attempt at one position may
    // retry this often...
    static constexpr unsigned long kRetryLimitInMatch = 1000000;
    // ...and a whole search over every start position this often.
    static constexpr unsigned long kRetryLimitInSearch = 10000000;
    // Entries of the backtracking stack (some tens of bytes each); a loop over
    // alternatives takes about one per repetition, so a subject of up to about
    // this many characters still matches such a loop.
    static constexpr unsigned kMatchStackLimit = 1000000;

    // Nesting of groups, classes and quantifiers that the library's recursive
    // parser and compiler may reach (about half as many nested groups). Its own
    // default (4096) takes megabytes of stack, more than the small stacks of the
    // Java threads that run scripts; this depth fits in well under 128 KiB.
    static constexpr unsigned kParseDepthLimit = 100;

    static constexpr int kErrorMessageSize = 90;

    // Compiles `source` (copied) with `flags`. Never fails as such: a pattern
    // that does not compile (or a null source) has the error flag set.
    QuenPattern(const char* source, int flags);
    QuenPattern(const QuenPattern&) = delete;
    QuenPattern& operator=(const QuenPattern&) = delete;
    ~QuenPattern() override;

    bool isError() const { return _error; }
    // The library's text for the compile error; meaningful only with isError().
    const char* getErrorMessage() const { return _errorMessage; }
    // Never null.
    const char* getSource() const { return _source; }
    int getFlags() const { return _flags; }

    // True when the first match a search of the whole text finds spans all of
    // it (so "a|ab" does not match "ab": the search returns "a" first).
    bool matches(const char* text) const;
    // Byte offset of the first match, -1 when none.
    int search(const char* text) const;
    // The whole match and then each group (a group that took no part: the
    // empty text) as strings of subtype 1, for the first match or, with the
    // global flag, for every match, each further search starting a new subject
    // at the furthest end among the last match's groups (one character further
    // when that is the end of an empty match, which would be found again).
    // Null when nothing matched. Owned by the caller.
    AnyArray* match(const char* text) const;
    // The pieces between the first match, or every match with the global flag
    // (a match at offset 0 cuts no piece off; an empty match cuts between two
    // characters), then the rest, empty after a match at the end; never null.
    // The scan ends once a match reaches the end of the text. Owned by the
    // caller.
    AnyArray* split(const char* text) const;
    // A new string value: the text with the first match, or every match with
    // the global flag up to the first that reaches the end of the text,
    // replaced by `replacement` taken literally ("$1" stays "$1"). Owned by
    // the caller; null when the result would pass `limit` bytes.
    Any* replace(const char* text, const char* replacement, size_t limit = SIZE_MAX) const;

    // Accepts any field and discards the value (it takes it): 0.
    int setField(Parser* parser, const char* name, Any* value) override;
    // "/source/" and then "i", "g", "m" for the flags set, in that order.
    char* toString(Parser* parser) override;
    int getObjectID() const override { return kObjectId; }
    // 0. With another pattern, *equal tells whether source and flags are the
    // same; with another object of this id (an Error), false; with any other
    // object *equal is left alone.
    int isEqual(const Principal* principal, bool* equal, const Translatable* other) const override;

  private:
    struct Scan;

    char* _source;
    int _flags;
    re_pattern_buffer* _regex = nullptr;
    bool _error = false;
    char _errorMessage[kErrorMessageSize] = {};
};

// The script class "QuenPattern": the member "test" and `new QuenPattern(s)`.
class QuenPatternPrototype : public Translatable {
  public:
    // "test": a boolean, whether `self` (a pattern) matches the text argument;
    // 48 without an argument, 49 for an argument that is not a string (or a
    // `self` that is not a pattern). Other names: Translatable's answer.
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;
    // A new pattern of the string argument with no flags (further arguments
    // are ignored); 48 without an argument, 49 when it is not a string. A
    // pattern that does not compile is still made, with its error flag set.
    int construct(Parser* parser, Any** args, Translatable** object) const override;
    bool isPrototype() const override { return true; }
};

// Translator of id 9223: patterns never travel in messages; -1 for every op.
int QuenPatternXlator(MessageBase* m, Translatable** object, int op);

// Whether `pattern`, compiled with no flags for this call only, matches the
// whole of `text`; false when it does not compile.
bool quen_match(const char* pattern, const char* text);
