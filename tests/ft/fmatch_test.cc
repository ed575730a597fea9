// Path filters: the result of each pattern form for entries of each kind,
// the first filter deciding, patterns that do not compile, deep paths and
// patterns whose "**" parts could try splits without end.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ft/fmatch.h"
#include "ft/fmatchcache.h"

namespace {

using Filter = FtTransaction::FilterEntry;

// A chain of filters, freed with the chain.
class Filters {
  public:
    explicit Filters(const std::vector<std::pair<int, const char*>>& list) {
        Filter** tail = &_first;
        for (const auto& [kind, pattern] : list) {
            auto* f = new Filter();
            f->kind = kind;
            f->pattern = strdup(pattern);
            *tail = f;
            tail = &f->next;
        }
    }
    ~Filters() {
        while (_first != nullptr) {
            Filter* next = _first->next;
            delete _first;
            _first = next;
        }
    }
    Filters(const Filters&) = delete;
    Filters& operator=(const Filters&) = delete;
    Filter* get() const { return _first; }

  private:
    Filter* _first = nullptr;
};

std::string deepPath(int parts) {
    std::string path;
    for (int i = 0; i < parts; i++) path += (i ? "/p" : "p") + std::to_string(i);
    return path;
}

TEST(FmatchTest, PatternFormsTable) {
    const int X = Filter::kExclude, P = Filter::kProtect, I = Filter::kInclude;
    struct Case {
        std::vector<std::pair<int, const char*>> filters;  // empty: no list
        std::string path;
        bool isDirectory;
        int expected;
    };
    const std::string deep = deepPath(300);
    const Case cases[] = {
        // No filters: everything is included.
        {{}, "a/b.o", false, PAT_INCLUDE},
        {{}, "a", true, PAT_INCLUDE},
        // Unanchored: matched against the last part, at any depth.
        {{{X, ".*[.]o"}}, "src/main.o", false, PAT_EXCLUDE},
        {{{X, ".*[.]o"}}, "src/main.c", false, PAT_INCLUDE},
        {{{X, ".*[.]o"}}, "/src/main.o", false, PAT_EXCLUDE},  // a leading "/" is no matter
        // Trailing "/": directories only.
        {{{X, "build/"}}, "a/build", true, PAT_EXCLUDE},
        {{{X, "build/"}}, "a/build", false, PAT_INCLUDE},
        // Leading "/": anchored at the source.
        {{{X, "/tmp"}}, "tmp", false, PAT_EXCLUDE},
        {{{X, "/tmp"}}, "a/tmp", false, PAT_INCLUDE},
        // Anchored "/***": the entry of any kind and everything below it.
        {{{P, "/logs/***"}}, "logs", true, PAT_PROTECT},
        {{{P, "/logs/***"}}, "logs/x/y.txt", false, PAT_PROTECT},
        {{{P, "/logs/***"}}, "other/logs", true, PAT_INCLUDE},
        // "**" takes one part or more.
        {{{X, "/a/**/z"}}, "a/b/z", false, PAT_EXCLUDE},
        {{{X, "/a/**/z"}}, "a/b/c/z", false, PAT_EXCLUDE},
        {{{X, "/a/**/z"}}, "a/z", false, PAT_INCLUDE},
        // The first filter that matches decides.
        {{{I, "/keep"}, {X, ".*"}}, "keep", false, PAT_INCLUDE},
        {{{I, "/keep"}, {X, ".*"}}, "other", false, PAT_EXCLUDE},
        // A part that does not compile matches nothing, not even itself.
        {{{X, "*.o"}}, "*.o", false, PAT_INCLUDE},
        {{{X, "/[/x"}}, "[/x", false, PAT_INCLUDE},
        // Four characters are not the any-kind form: "***" is a regular
        // expression that does not compile, and the pattern no directory's.
        {{{X, "/***"}}, "a", true, PAT_INCLUDE},
        {{{X, "/***"}}, "a", false, PAT_INCLUDE},
        // Unanchored "/***": an entry of that name of any kind at any depth,
        // nothing below it.
        {{{P, "logs/***"}}, "logs", true, PAT_PROTECT},
        {{{P, "logs/***"}}, "x/logs", false, PAT_PROTECT},
        {{{P, "logs/***"}}, "logs/x", false, PAT_INCLUDE},
        // A path of 300 parts is seen as its first 256.
        {{{X, "p255"}}, deep, false, PAT_EXCLUDE},
        {{{X, "p299"}}, deep, false, PAT_INCLUDE},
        {{{X, "/p0/**/p255"}}, deep, false, PAT_EXCLUDE},
        // Empty patterns match nothing; the next filter is asked.
        {{{X, ""}, {P, "a"}}, "a", false, PAT_PROTECT},
    };
    for (const Case& c : cases) {
        Filters filters(c.filters);  // fresh, not yet compiled
        int r = fmatch(c.path.c_str(), c.isDirectory, filters.get());
        EXPECT_EQ(r, c.expected) << (c.filters.empty() ? "(none)" : c.filters[0].second)
                                 << " / " << c.path.substr(0, 40) << " dir=" << c.isDirectory;
        // Asked again, the parts compiled by the first call answer the same.
        EXPECT_EQ(fmatch(c.path.c_str(), c.isDirectory, filters.get()), r);
    }
}

TEST(FmatchTest, PartsAreCompiledOnceOnFirstUse) {
    Filters filters({{Filter::kExclude, "/a/.*[.]o"}});
    EXPECT_EQ(filters.get()->compiled, nullptr);
    EXPECT_EQ(fmatch("a/x.o", false, filters.get()), PAT_EXCLUDE);
    FtFilterCache* first = filters.get()->compiled;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(fmatch("b/x.o", false, filters.get()), PAT_INCLUDE);
    EXPECT_EQ(filters.get()->compiled, first);
}

TEST(FmatchTest, ManyStarsOverADeepPathEndAsNoMatch) {
    // Each "**" may take any number of parts: without a bound, trying the
    // splits of 255 parts among 30 of them would not end.
    std::string pattern = "q";
    for (int i = 0; i < 30; i++) pattern += "/**";
    Filters filters({{Filter::kExclude, pattern.c_str()}});
    std::string path = deepPath(256);
    EXPECT_EQ(fmatch(path.c_str(), false, filters.get()), PAT_INCLUDE);
    // A shallow path still matches through the same stars.
    std::string shallow = "q";
    for (int i = 0; i < 30; i++) shallow += "/x";
    EXPECT_EQ(fmatch(shallow.c_str(), false, filters.get()), PAT_EXCLUDE);
}

TEST(FmatchTest, CatastrophicPartEndsAsNoMatch) {
    // The part runs under the expression library's retry limits: every
    // split of the a's is tried before the "!" fails, which unbounded would
    // take some 2^40 steps.
    Filters filters({{Filter::kExclude, "(a|aa)+$"}});
    std::string path = "d/" + std::string(40, 'a') + "!";
    EXPECT_EQ(fmatch(path.c_str(), false, filters.get()), PAT_INCLUDE);
}

TEST(FmatchTest, PartFunctionsOnTheirOwn) {
    char a[] = "a", star[] = "**", z[] = "z", b[] = "b", c[] = "c";
    char* pat[] = {a, star, z};
    char* path1[] = {a, b, c, z};
    char* path2[] = {a, z};
    EXPECT_EQ(lmatch(pat, 3, path1, 4, false), 1);
    EXPECT_EQ(lmatch(pat, 3, path2, 2, false), 0);
    char* tail[] = {z};
    EXPECT_EQ(rmatch(tail, 1, path1, 4), 1);
    EXPECT_EQ(rmatch(tail, 0, path1, 4), 1);  // no parts: a match
    EXPECT_EQ(rmatch(tail, 1, path1, 0), 0);
    // Anchored, a pattern naming a directory reaches below it only when
    // asked to.
    char* dir[] = {a};
    EXPECT_EQ(lmatch(dir, 1, path1, 4, true), 1);
    EXPECT_EQ(lmatch(dir, 1, path1, 4, false), 0);
}

}  // namespace
