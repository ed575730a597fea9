// A search's filter over 100,000 entries (class host or asset, attributes
// name, os and port), with a class pattern and two attribute filters, as a
// provider runs it: classMatches and attributesMatch per entry.
//
// Beside it, in the peer column, the same filter loop written directly: the
// same QuenPattern matches and Any comparisons inline, no helper. The floor is
// the loop over raw Oniguruma calls with one region and match parameter made
// once (under the same retry limits), which is what the pattern object's own
// per-search set-up costs on top. The inline loops test the conditions in the
// helper's order (the newest filter, os, before name), so the sides differ in
// overhead only. Every side counts its matches; each count
// is checked against the one known from building the entries.

#include <benchmark/benchmark.h>
#include <oniguruma.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/pair.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/searchhelper.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "xpl/quenpattern.h"

namespace {

constexpr int kEntries = 100000;

// The searched component: a class pattern, a name pattern and an exact os.
constexpr const char* kComponent = "<ho.t>:name=<web-[0-9]*7>,os=linux";
constexpr const char* kClassPattern = "ho.t";
constexpr const char* kNamePattern = "web-[0-9]*7";

struct Entry {
    std::unique_ptr<DirNameEntry> name;
    std::unique_ptr<Attributes> attributes;
};

struct Corpus {
    std::vector<Entry> entries;
    int expected = 0;

    Corpus() {
        entries.reserve(kEntries);
        for (int i = 0; i < kEntries; i++) {
            // Every tenth an asset; names web-N or db-N; three systems.
            bool isHost = i % 10 != 0;
            std::string name = (i % 3 == 0 ? "db-" : "web-") + std::to_string(i);
            const char* os = i % 4 == 0 ? "windows" : i % 4 == 1 ? "solaris" : "linux";
            auto attributes = std::make_unique<Attributes>();
            attributes->setAttribute("name", name.c_str(), 0);
            attributes->setAttribute("os", os, 0);
            attributes->setAttribute("port", 1000 + i % 100, 0);
            entries.push_back(
                {std::make_unique<DirNameEntry>(isHost ? "host" : "asset", "name", name.c_str()),
                 std::move(attributes)});
            if (isHost && name[0] == 'w' && name.back() == '7' && strcmp(os, "linux") == 0)
                expected++;
        }
    }
};

bool isText(const Any* v) {
    return v != nullptr && !v->isEncoded() && v->getType() == Any::kString &&
           v->getString() != nullptr;
}

// Raw whole-text match with a reused region and match parameter.
struct RawPattern {
    OnigRegex regex = nullptr;
    OnigRegion* region = onig_region_new();
    OnigMatchParam* param = onig_new_match_param();

    explicit RawPattern(const char* source) {
        OnigErrorInfo info;
        const UChar* s = reinterpret_cast<const UChar*>(source);
        onig_new(&regex, s, s + strlen(source), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                 ONIG_SYNTAX_JAVA, &info);
        onig_initialize_match_param(param);
        onig_set_retry_limit_in_match_of_match_param(param, QuenPattern::kRetryLimitInMatch);
        onig_set_retry_limit_in_search_of_match_param(param, QuenPattern::kRetryLimitInSearch);
        onig_set_match_stack_limit_size_of_match_param(param, QuenPattern::kMatchStackLimit);
    }
    RawPattern(const RawPattern&) = delete;
    RawPattern& operator=(const RawPattern&) = delete;
    ~RawPattern() {
        onig_region_free(region, 1);
        onig_free_match_param(param);
        if (regex != nullptr) onig_free(regex);
    }
    bool matches(const char* text) {
        const UChar* t = reinterpret_cast<const UChar*>(text);
        const UChar* end = t + strlen(text);
        int r = onig_search_with_param(regex, t, end, t, end, region, ONIG_OPTION_NONE, param);
        return r == 0 && region->end[0] == end - t;
    }
};

void BM_SearchFilter(benchmark::State& state) {
    static Corpus corpus;  // built once, kept for every repetition
    std::unique_ptr<DirNameEntry> component(DirNameEntry::createFromString(kComponent, nullptr));
    SearchHelper helper;
    if (component == nullptr || helper.set(component.get(), "name, os") != 0) {
        state.SkipWithError("the component does not parse");
        return;
    }
    QuenPattern classPattern(kClassPattern, 0);
    QuenPattern namePattern(kNamePattern, 0);
    Any linuxName("linux");
    RawPattern rawClass(kClassPattern);
    RawPattern rawName(kNamePattern);

    benchpair::Pair pair(state, "search filter, 100,000 entries", benchpair::Unit::kNanoseconds,
                         kEntries);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                int found = 0;
                for (const Entry& e : corpus.entries) {
                    if (helper.classMatches(e.name->getClassName()) &&
                        helper.attributesMatch(e.name.get(), e.attributes.get()))
                        found++;
                }
                benchmark::DoNotOptimize(found);
                return found == corpus.expected;
            },
            [&] {
                int found = 0;
                for (const Entry& e : corpus.entries) {
                    if (!classPattern.matches(e.name->getClassName())) continue;
                    const Any* os = e.attributes->getAttribute("os");
                    if (os == nullptr) os = e.name->getAttributeValue("os");
                    if (os == nullptr || !(*os == linuxName)) continue;
                    const Any* name = e.attributes->getAttribute("name");
                    if (name == nullptr) name = e.name->getAttributeValue("name");
                    if (!isText(name) || !namePattern.matches(name->getString())) continue;
                    found++;
                }
                benchmark::DoNotOptimize(found);
                return found == corpus.expected;
            },
            [&] {
                int found = 0;
                for (const Entry& e : corpus.entries) {
                    if (!rawClass.matches(e.name->getClassName())) continue;
                    const Any* os = e.attributes->getAttribute("os");
                    if (!isText(os) || strcmp(os->getString(), "linux") != 0) continue;
                    const Any* name = e.attributes->getAttribute("name");
                    if (!isText(name) || !rawName.matches(name->getString())) continue;
                    found++;
                }
                benchmark::DoNotOptimize(found);
                return found == corpus.expected;
            });
        if (!ok) break;
    }
    pair.finish();
    state.counters["entries"] = kEntries;
    state.counters["matched"] = corpus.expected;
}
BENCHMARK(BM_SearchFilter)->Unit(benchmark::kMillisecond);

// The entries a matching search returns: copies of the entry and of the
// requested attributes (name and os), as a local provider answers.
void appendMatch(DirectoryEnumeration* result, const Entry& e, const SearchHelper* helper) {
    auto* kept = new Attributes();
    for (const char* a : {"name", "os"}) {
        if (helper != nullptr && !helper->shouldAddAttribute(a)) continue;
        const Any* v = e.attributes->getAttribute(a);
        if (v != nullptr) kept->addAttribute(a, new Any(*v), 0);
    }
    result->append(new DirNameEntry(*e.name), kept, nullptr);
}

// A provider that holds the corpus in memory and filters it with the
// session's helper.
class CorpusProvider : public DirectorySPI {
  public:
    explicit CorpusProvider(const Corpus& corpus) : _corpus(corpus) {}
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*&) override {
        return 15;
    }
    int search(const Endpoint*, const Principal*, SearchHelper* helper, DirectoryObject*,
               DirNameEntry*, const char*, DirectoryEnumeration* result) override {
        for (const Entry& e : _corpus.entries)
            if (helper->classMatches(e.name->getClassName()) &&
                helper->attributesMatch(e.name.get(), e.attributes.get()))
                appendMatch(result, e, helper);
        return 0;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override {
        return 21;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 21; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 21; }

  private:
    const Corpus& _corpus;
};

// The whole query: Directory::search resolves the name, builds the helper
// from its last component and hands it to a local provider of 100,000
// entries, which returns the matching ones. The peer is the same filter loop
// written directly (the pattern objects and value comparisons inline) filling
// an enumeration with the same copies; the floor is that loop over raw
// Oniguruma calls. Each side's result count is checked against the corpus.
void BM_DirectorySearch(benchmark::State& state) {
    static Corpus corpus;
    CorpusProvider provider(corpus);
    Directory session;
    session._provider = &provider;
    std::unique_ptr<DirName> name(
        DirName::createFromString((std::string("/") + kComponent).c_str(), nullptr));
    if (name == nullptr) {
        state.SkipWithError("the name does not parse");
        return;
    }
    QuenPattern classPattern(kClassPattern, 0);
    QuenPattern namePattern(kNamePattern, 0);
    Any linuxName("linux");
    RawPattern rawClass(kClassPattern);
    RawPattern rawName(kNamePattern);

    benchpair::Pair pair(state, "directory search, 100,000 entries", benchpair::Unit::kNanoseconds,
                         kEntries);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                int status = -1;
                std::unique_ptr<DirectoryEnumeration> r(
                    session.search(name.get(), "name, os", &status));
                benchmark::DoNotOptimize(r.get());
                return status == 0 && r != nullptr && r->getCount() == corpus.expected;
            },
            [&] {
                auto r = std::make_unique<DirectoryEnumeration>();
                for (const Entry& e : corpus.entries) {
                    if (!classPattern.matches(e.name->getClassName())) continue;
                    const Any* os = e.attributes->getAttribute("os");
                    if (os == nullptr) os = e.name->getAttributeValue("os");
                    if (os == nullptr || !(*os == linuxName)) continue;
                    const Any* n = e.attributes->getAttribute("name");
                    if (n == nullptr) n = e.name->getAttributeValue("name");
                    if (!isText(n) || !namePattern.matches(n->getString())) continue;
                    appendMatch(r.get(), e, nullptr);
                }
                benchmark::DoNotOptimize(r.get());
                return r->getCount() == corpus.expected;
            },
            [&] {
                auto r = std::make_unique<DirectoryEnumeration>();
                for (const Entry& e : corpus.entries) {
                    if (!rawClass.matches(e.name->getClassName())) continue;
                    const Any* os = e.attributes->getAttribute("os");
                    if (!isText(os) || strcmp(os->getString(), "linux") != 0) continue;
                    const Any* n = e.attributes->getAttribute("name");
                    if (!isText(n) || !rawName.matches(n->getString())) continue;
                    appendMatch(r.get(), e, nullptr);
                }
                benchmark::DoNotOptimize(r.get());
                return r->getCount() == corpus.expected;
            });
        if (!ok) break;
    }
    pair.finish();
    state.counters["entries"] = kEntries;
    state.counters["matched"] = corpus.expected;
}
BENCHMARK(BM_DirectorySearch)->Unit(benchmark::kMillisecond);

}  // namespace
