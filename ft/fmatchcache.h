#pragma once

// What the filter matcher keeps per filter: the pattern split into its parts
// and each part compiled once, on the first match against the filter. The
// cache belongs to its FilterEntry (freed with it) and, like the description,
// to one thread at a time: it is built without a lock by the thread that
// first matches, and only read afterwards. A pattern is not changed once it
// has been matched.

#include <memory>
#include <vector>

#include "ft/ftrecords.h"
#include "xpl/quenpattern.h"

// Limits of a path or a pattern: 4095 characters, 256 parts.
constexpr int kFmatchMaxText = 4095;
constexpr int kFmatchMaxParts = 256;

// Splits `text` (null as "") at "/" into at most kFmatchMaxParts non-empty
// parts, in place in `buffer` (kFmatchMaxText + 1 bytes); `parts` holds
// kFmatchMaxParts pointers into it. A text cut at either limit is logged,
// naming it as `what`. Returns the number of parts.
int ftSplitParts(const char* text, char* buffer, char** parts, const char* what);

class FtFilterCache {
  public:
    // Splits and compiles `filter`'s pattern (which may be null or empty).
    explicit FtFilterCache(const char* pattern);

    bool empty = true;        // no pattern, or an empty one
    bool anchored = false;    // leading "/"
    bool anyKind = false;     // trailing "/***" (at least 5 characters)
    bool dirOnly = false;     // trailing "/", not the any-kind form
    int count = 0;            // parts that take part in the match ("***" dropped)
    char* parts[kFmatchMaxParts] = {};
    // Per part: the compiled expression, null for "**".
    std::unique_ptr<QuenPattern> regex[kFmatchMaxParts];

  private:
    char _buffer[kFmatchMaxText + 1] = {};
};

// The filter's cache, built on first use.
FtFilterCache* ftFilterCache(FtTransaction::FilterEntry* filter);
