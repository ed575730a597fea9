/*
 * Decides whether a path is included, excluded or protected by running it through a linked list of
 * filters until one matches. fmatch splits the path once and offers the parts to imatch filter by
 * filter; imatch takes the filter's compiled parts from its cache and picks a front-anchored or
 * end-anchored comparison. The anchored one works from the first part and hands over to the
 * end-anchored one at a "**", which calls itself for further ones. A step budget travels by
 * reference through these calls, so all splits tried for one filter draw on the same count.
 */
#include "ft/fmatch.h"

#include <stdarg.h>
#include <string.h>

#include "ft/fmatchcache.h"
#include "runtime/log.h"
#include "xpl/quenpattern.h"

// Indexed by the PAT_ values, so the order must follow theirs.
const char* const matchName[4] = {"PAT_NOMATCH", "PAT_INCLUDE", "PAT_EXCLUDE", "PAT_PROTECT"};

bool _debug_fmatch = false;

namespace {

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void trace(const char* format, ...) {
    if (!_debug_fmatch) return;
    va_list args;
    va_start(args, format);
    __log(0, 0, format, args);
    va_end(args);
}

const char* nameOf(int r) {
    return r >= 0 && r < 4 ? matchName[r] : "?";
}

// "**" may take any number of parts, so a pattern with several of them can
// try exponentially many splits of a deep path. Each attempt costs a step;
// a match that runs out of steps ends as no match, as a regular expression
// that reaches its retry limit does.
constexpr long kMaxSteps = 1000000;

// Once set, gaveUp stays set, which lets callers tell an exhausted search from an ordinary
// mismatch and stop trying splits.
struct Budget {
    long steps = 0;
    bool gaveUp = false;
    bool spend() {
        if (++steps > kMaxSteps) gaveUp = true;
        return !gaveUp;
    }
};

// Pattern parts with, when compiled, their expressions (null: compile for
// the one test, as quen_match does).
struct Pattern {
    char** parts;
    const std::unique_ptr<QuenPattern>* regex;
    // Both arrays move together so that index i still names the same part in each. A null regex
    // stays null because partMatches reads it as "compile now".
    Pattern shifted(int by) const { return {parts + by, regex != nullptr ? regex + by : nullptr}; }
};

bool isStar(const char* part) {
    return strcmp(part, "**") == 0;
}

// A part whose expression is in error matches nothing, so its filter is passed over rather than
// failing the transfer.
bool partMatches(const Pattern& pat, int i, const char* pathPart, Budget& budget) {
    if (!budget.spend()) return false;
    if (pat.regex == nullptr) return quen_match(pat.parts[i], pathPart);
    const QuenPattern* rx = pat.regex[i].get();
    return rx != nullptr && !rx->isError() && rx->matches(pathPart);
}

// Compares backwards from the last parts. An empty pattern matches whatever path is left, so that
// test precedes the one for an empty path.
int rmatchIn(const Pattern& pat, int m, char** path, int n, Budget& budget) {
    if (!budget.spend()) return 0;
    if (_debug_fmatch) {
        trace("rmatch: pat = ");
        pp(pat.parts, m);
        trace(", path = ");
        pp(path, n);
        trace("\n");
    }
    if (m == 0) return 1;
    if (n == 0) return 0;
    bool allUsed = false;
    for (int k = 0;; k++) {
        int pi = m - 1 - k;
        int qi = n - 1 - k;
        if (isStar(pat.parts[pi])) {
            if (qi < 0) return 0;
            // The "**" takes path parts j to qi, the fewest first.
            for (int j = n - k - 1; j >= 0; j--) {
                if (rmatchIn(pat, m - k - 1, path, j, budget)) return 1;
                if (budget.gaveUp) return 0;
            }
            return 0;
        }
        trace("compare regex '%s' and path '%s'", pat.parts[pi], path[qi]);
        if (!partMatches(pat, pi, path[qi], budget)) {
            trace("    returning NOMATCH");
            return 0;
        }
        trace("    match so far");
        // Path parts may be left over at the front, but pattern parts may not: a/b matches x/a/b,
        // while b alone ends the loop with a unused.
        if (pi == 0) allUsed = true;
        if (pi == 0 || qi == 0) break;
    }
    if (allUsed) {
        trace("rmatch returns match\n");
        return 1;
    }
    trace("rmatch returns NOMATCH\n");
    return 0;
}

int lmatchIn(const Pattern& pat, int m, char** path, int n, bool anyBelow, Budget& budget) {
    if (_debug_fmatch) {
        trace("lmatch: ");
        for (int i = 0; i < m; i++) trace("    patern[%d] = '%s'", i, pat.parts[i]);
        for (int i = 0; i < n; i++) trace("    path[%d] = '%s'", i, path[i]);
    }
    int k = 0;
    for (; k < m && k < n; k++) {
        if (isStar(pat.parts[k])) {
            // The "**" takes path parts k to j-1, at least one; the rest of
            // the pattern must match the end of the path.
            for (int j = k + 1; j - 1 < n; j++) {
                if (rmatchIn(pat.shifted(k + 1), m - 1 - k, path + j, n - j, budget)) return 1;
                if (budget.gaveUp) return 0;
            }
            return 0;
        }
        trace("compare regex '%s' and path '%s'", pat.parts[k], path[k]);
        if (!partMatches(pat, k, path[k], budget)) {
            trace("lmatch: returning PAT_NOMATCH");
            return 0;
        }
        trace("match so far");
    }
    if (k == m && (k == n || (anyBelow && k < n))) {
        trace("lmatch returns INCLUDE\n");
        return 1;
    }
    trace("lmatch returns NOMATCH\n");
    return 0;
}

}  // namespace

void pp(char** parts, int count) {
    for (int i = 0; i < count; i++) trace("pp    %s", parts[i]);
}

int rmatch(char** patternParts, int patternCount, char** pathParts, int pathCount) {
    Budget budget;
    // Without compiled expressions each part is compiled at every comparison, and running out of
    // steps returns 0 without a log line.
    return rmatchIn({patternParts, nullptr}, patternCount, pathParts, pathCount, budget);
}

int lmatch(char** patternParts, int patternCount, char** pathParts, int pathCount,
           bool anyBelow) {
    Budget budget;
    return lmatchIn({patternParts, nullptr}, patternCount, pathParts, pathCount, anyBelow,
                    budget);
}

int imatch(char** pathParts, int pathCount, bool isDirectory, FtTransaction::FilterEntry* filter) {
    trace("imatch: isdir = %d, n = %d", isDirectory ? 1 : 0, pathCount);
    for (int i = 0; i < pathCount; i++) trace("    path[%d] = '%s'", i, pathParts[i]);
    if (filter == nullptr) {
        trace("imatch: input pattern is empty, returning NOMATCH");
        return 0;
    }
    FtFilterCache* c = ftFilterCache(filter);
    if (c->empty) {
        trace("imatch: input pattern is empty, returning NOMATCH");
        return 0;
    }
    trace("    against: '%s'", filter->pattern);
    if (c->anyKind) {
        trace("Can end in any type\n");
    } else if (c->dirOnly != isDirectory) {
        return 0;
    }
    // Every pattern part, "**" included, takes at least one path part, so a longer pattern cannot
    // match.
    if (c->count > pathCount) return 0;

    // A fresh budget per filter keeps one costly pattern from using up the steps of the next.
    Budget budget;
    Pattern pat{c->parts, c->regex};
    int r = c->anchored ? lmatchIn(pat, c->count, pathParts, pathCount, c->anyKind, budget)
                        : rmatchIn(pat, c->count, pathParts, pathCount, budget);
    if (budget.gaveUp) {
        log(0, "fmatch: matching against /%.200s/ gave up after %ld steps; no match",
            filter->pattern, kMaxSteps);
        r = 0;
    }
    trace("fmatch: submatch returns %s", nameOf(r));
    if (r) {
        trace("imatch: since it was include, returning filter type %d", filter->kind);
        // The submatch only says yes or no; the outcome is the filter's own kind. A kind of 0
        // would look like no match to fmatch.
        return filter->kind;
    }
    trace("imatch: will return NOMATCH");
    return 0;
}

int fmatch(const char* path, bool isDirectory, FtTransaction::FilterEntry* filters) {
    trace("fmatch: path = %s, isdir = %d", path != nullptr ? path : "null", isDirectory ? 1 : 0);
    trace("    pattern: %s",
          filters != nullptr && filters->pattern != nullptr ? filters->pattern : "null");
    if (filters == nullptr) {
        trace("fmatch: no pattern, returning include");
        return PAT_INCLUDE;
    }
    char buffer[kFmatchMaxText + 1];
    char* parts[kFmatchMaxParts];
    // The parts point into the local buffer, so they are valid only during this call, and the
    // caller's path stays unmodified.
    int count = ftSplitParts(path, buffer, parts, "path");
    for (FtTransaction::FilterEntry* f = filters; f != nullptr; f = f->next) {
        trace("fmatch: will call imatch for %s", f->pattern != nullptr ? f->pattern : "null");
        int r = imatch(parts, count, isDirectory, f);
        trace("fmatch: imatch returns %s", nameOf(r));
        // Order matters: an include placed before a broader exclude exempts its entries, since
        // later filters are not consulted.
        if (r != PAT_NOMATCH) {
            trace("fmatch: returning %s", nameOf(r));
            return r;
        }
        trace("fmatch: Since no specific action, process next filter");
    }
    trace("fmatch: returning include");
    return PAT_INCLUDE;
}
