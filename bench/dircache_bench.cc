// Resolution-cache lookups with 100,000 entries (100 buckets, chains of about
// a thousand, as the cache is laid out), beside the floor: a std::unordered_map
// from the same keys, pre-joined into strings, looked up under a std::mutex and
// copied out the same way. Each batch looks up the same shuffled keys on both
// sides, checks every result's name and frees the copy.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/pair.h"
#include "dir/directoryobject.h"
#include "dir/resolutioncache.h"
#include "object/any.h"
#include "object/dirnameentry.h"
#include "tests/dir/cacheclear.h"

namespace {

constexpr int kParents = 100;
constexpr int kPerParent = 1000;  // 100,000 entries
// Both the number of keys built and the item count given to the pair. The two sides compare their
// tally of good results with it, so the key loop must push exactly this many.
constexpr int kBatch = 1024;

// One prepared lookup. It owns its own parent and component, separate from the objects that filled
// the cache, so a hit has to come from equal contents and not from equal pointers.
struct Key {
    std::unique_ptr<DirectoryObject> parent;
    std::unique_ptr<DirNameEntry> component;
    std::string joined;    // the floor's key
    std::string expected;  // the result's name
};

// The separator keeps neighbouring fields from running together: without it, parent "Dasset-1"
// with id 11 and parent "Dasset-11" with id 1 would both begin "Dasset-111".
std::string joinedKey(const std::string& parent, int id, const std::string& component) {
    return parent + '\x1f' + std::to_string(id) + '\x1f' + component;
}

using cachefix::clearCache;

// Walks each bucket's chain with the cache lock held throughout, so the links are read under one
// hold of the lock. An empty cache gives 0.
int longestChain() {
    CriticalBlockGuard guard(DirectoryCacheEntry::_cacheLock);
    int longest = 0;
    for (auto* head : DirectoryCacheEntry::_cache) {
        int n = 0;
        for (auto* e = head; e != nullptr; e = e->_next) n++;
        longest = std::max(longest, n);
    }
    return longest;
}

// The library may call this several times while it settles on an iteration count, and each call
// fills both caches again. That work stays outside the measured loop.
void BM_ResolutionCacheLookup(benchmark::State& state) {
    // Filled afresh per run: entries age by use, and a run must not find
    // the previous run's leftovers.
    clearCache();
    std::unordered_map<std::string, DirectoryObject> floorMap;
    // Room for all 100,000 keys up front, so the map does not rehash while it fills.
    floorMap.reserve(kParents * kPerParent);
    std::mutex floorLock;
    std::vector<Key> keys;
    // A fixed seed makes every run look up the same keys in the same order.
    std::mt19937 random(20);
    std::vector<std::pair<int, int>> picks;
    for (int p = 0; p < kParents; p++) {
        std::string parentName = "Dasset-" + std::to_string(p);
        Any id(p);
        DirectoryObject parent(parentName.c_str(), &id);
        for (int c = 0; c < kPerParent; c++) {
            std::string name = "host-" + std::to_string(c);
            DirNameEntry component("Host", "name", name.c_str());
            std::string resultName = "r-" + std::to_string(p) + "-" + std::to_string(c);
            DirectoryObject result(resultName.c_str(), nullptr);
            new DirectoryCacheEntry(&parent, &component, &result);
            // The map stores its own DirectoryObject, since `result` is destroyed at the end of
            // this pass.
            floorMap.emplace(joinedKey(parentName, p, name), result);
        }
    }
    // Picks are drawn with replacement, so a key may occur twice in a batch. For p = 7 and c = 42
    // the expected name is "r-7-42".
    for (int k = 0; k < kBatch; k++) {
        int p = static_cast<int>(random() % kParents);
        int c = static_cast<int>(random() % kPerParent);
        std::string parentName = "Dasset-" + std::to_string(p);
        std::string name = "host-" + std::to_string(c);
        Any id(p);
        keys.push_back({std::make_unique<DirectoryObject>(parentName.c_str(), &id),
                        std::make_unique<DirNameEntry>("Host", "name", name.c_str()),
                        joinedKey(parentName, p, name),
                        "r-" + std::to_string(p) + "-" + std::to_string(c)});
    }

    benchpair::Pair pair(state, "resolution cache lookup, 100,000 entries",
                         benchpair::Unit::kItemsPerSecond, kBatch);
    for (auto _ : state) {
        bool ok = pair.iteration(
            [&] {
                int good = 0;
                for (const Key& k : keys) {
                    DirectoryObject* hit =
                        DirectoryCacheEntry::lookup(k.parent.get(), k.component.get());
                    benchmark::DoNotOptimize(hit);
                    if (hit != nullptr && hit->name != nullptr &&
                        strcmp(hit->name, k.expected.c_str()) == 0)
                        good++;
                    // The caller owns what the lookup returned. After a miss this deletes null,
                    // which does nothing, and the miss shows in the tally.
                    delete hit;
                }
                return good == kBatch;
            },
            benchpair::Pair::None{},
            [&] {
                int good = 0;
                for (const Key& k : keys) {
                    DirectoryObject* hit = nullptr;
                    {
                        // The lock covers the find and the copy; the name check and the delete run
                        // after its release.
                        std::lock_guard<std::mutex> guard(floorLock);
                        auto it = floorMap.find(k.joined);
                        if (it != floorMap.end()) hit = new DirectoryObject(it->second);
                    }
                    benchmark::DoNotOptimize(hit);
                    if (hit != nullptr && hit->name != nullptr &&
                        strcmp(hit->name, k.expected.c_str()) == 0)
                        good++;
                    delete hit;
                }
                return good == kBatch;
            });
        if (!ok) break;
    }
    pair.finish();
    state.counters["entries"] = kParents * kPerParent;
    // Has to be read before the cache is cleared, or it would report 0.
    state.counters["longest_chain"] = longestChain();
    clearCache();
}
BENCHMARK(BM_ResolutionCacheLookup)->Unit(benchmark::kMicrosecond);

}  // namespace
