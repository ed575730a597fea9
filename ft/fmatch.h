#pragma once

// Path filters of a transaction. A filter's pattern is a path whose parts are
// regular expressions matched against whole path parts; "**" stands for one
// or more parts, a leading "/" anchors the pattern at the source, a trailing
// "/" makes it match directories only and a trailing "/***" (at least five
// characters) entries of any kind and, anchored, everything below them. The
// first filter that matches decides.

#include "ft/ftrecords.h"

constexpr int PAT_NOMATCH = 0;
constexpr int PAT_INCLUDE = 1;
constexpr int PAT_EXCLUDE = 2;
constexpr int PAT_PROTECT = 3;

// Names of the result codes, for the trace.
extern const char* const matchName[4];

// Trace switch; off at start.
extern bool _debug_fmatch;

// The result for the entry `path` (a name below the source; a leading "/"
// makes no difference). PAT_INCLUDE without filters.
int fmatch(const char* path, bool isDirectory, FtTransaction::FilterEntry* filters);
// The filter's kind when this one filter matches, else 0.
int imatch(char** pathParts, int pathCount, bool isDirectory, FtTransaction::FilterEntry* filter);
// 1 for a match of the parts, else 0: anchored at the first part, at the last.
int lmatch(char** patternParts, int patternCount, char** pathParts, int pathCount, bool anyBelow);
int rmatch(char** patternParts, int patternCount, char** pathParts, int pathCount);
// One trace line "pp    %s" per part.
void pp(char** parts, int count);

// Frees a filter's compiled parts (nothing for null).
void ftFreeFilterCache(FtFilterCache* cache);
