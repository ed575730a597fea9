// The resolution cache: hits hand out copies, keys compare parents with their
// ids, entries age by use (120 s) and only code 9 purges. The clock is moved,
// not waited for.

#include "dir/resolutioncache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dir/directoryobject.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/dirnameentry.h"
#include "tests/dir/cacheclear.h"

namespace {

int cachedEntries() {
    CriticalBlockGuard guard(DirectoryCacheEntry::_cacheLock);
    int n = 0;
    for (auto* head : DirectoryCacheEntry::_cache)
        for (auto* e = head; e != nullptr; e = e->_next) n++;
    return n;
}

using cachefix::clearCache;

DirNameEntry host(const std::string& name) {
    return DirNameEntry("Host", "name", name.c_str());
}

// A name whose entry for `parent` falls in the same bucket as `other`'s.
std::string sameBucketAs(const DirectoryObject& parent, const DirNameEntry& other,
                         const std::string& stem) {
    uint64_t bucket = DirectoryCacheEntry::hashOf(&parent, &other) % DirectoryCacheEntry::kBuckets;
    for (int i = 0;; i++) {
        std::string name = stem + std::to_string(i);
        DirNameEntry e = host(name);
        if (DirectoryCacheEntry::hashOf(&parent, &e) % DirectoryCacheEntry::kBuckets == bucket &&
            !(e == other))
            return name;
    }
}

class ResolutionCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        clearCache();
        setDirTimeScale(1);
        setDirClockOffsetMs(0);
        setDirClockFrozen(false);
    }
};

TEST_F(ResolutionCacheTest, HitGivesACopyOfTheResult) {
    Any id(42);
    DirectoryObject parent("Dasset", &id);
    DirNameEntry component = host("web1");
    DirectoryObject result("web1", nullptr);
    auto* entry = new DirectoryCacheEntry(&parent, &component, &result);
    // Its hash and bucket, as the layout of the cache is fixed.
    uint64_t hash = static_cast<uint64_t>(component.hashValue()) * 33 + parent.hashValue();
    EXPECT_EQ(entry->_hash, hash);
    EXPECT_EQ(DirectoryCacheEntry::_cache[hash % 100], entry);

    std::unique_ptr<DirectoryObject> hit(DirectoryCacheEntry::lookup(&parent, &component));
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->name, "web1");
    free(hit->name);
    hit->name = nullptr;
    std::unique_ptr<DirectoryObject> again(DirectoryCacheEntry::lookup(&parent, &component));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->name, "web1");

    // The key is the parent with its id and the component.
    Any otherId(43);
    DirectoryObject otherParent("Dasset", &otherId);
    DirectoryObject noIdParent("Dasset", nullptr);
    DirNameEntry otherComponent = host("web2");
    DirNameEntry otherClass("Service", "name", "web1");
    EXPECT_EQ(DirectoryCacheEntry::lookup(&otherParent, &component), nullptr);
    EXPECT_EQ(DirectoryCacheEntry::lookup(&noIdParent, &component), nullptr);
    EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &otherComponent), nullptr);
    EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &otherClass), nullptr);
    EXPECT_EQ(cachedEntries(), 1);
}

TEST_F(ResolutionCacheTest, OnlyNoServiceProviderPurgesAndByParentName) {
    Any one(1), two(2);
    DirectoryObject p1("Dbad", &one);
    DirectoryObject p1OtherId("Dbad", &two);
    DirectoryObject p2("Dgood", nullptr);
    DirNameEntry a = host("a");
    DirNameEntry b = host("b");
    DirectoryObject r("r", nullptr);
    new DirectoryCacheEntry(&p1, &a, &r);
    new DirectoryCacheEntry(&p1OtherId, &b, &r);
    new DirectoryCacheEntry(&p2, &a, &r);

    for (int code : {0, 1, 8, 10, 11, 15, 29, 62, -9}) DirectoryCacheEntry::notifyError(&p1, code);
    EXPECT_EQ(cachedEntries(), 3);
    DirectoryCacheEntry::notifyError(nullptr, 9);
    EXPECT_EQ(cachedEntries(), 3);

    DirectoryCacheEntry::notifyError(&p1, 9);
    EXPECT_EQ(cachedEntries(), 1);
    EXPECT_EQ(DirectoryCacheEntry::lookup(&p1, &a), nullptr);
    EXPECT_EQ(DirectoryCacheEntry::lookup(&p1OtherId, &b), nullptr);
    EXPECT_NE(std::unique_ptr<DirectoryObject>(DirectoryCacheEntry::lookup(&p2, &a)), nullptr);
}

TEST_F(ResolutionCacheTest, EntriesAgeByUse) {
    for (double scale : {1.0, 0.01}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        reset();
        setDirTimeScale(scale);
        auto at = [](int64_t seconds) { setDirClockOffsetMs(dirScaledMs(seconds * 1000)); };
        DirectoryObject parent("Dasset", nullptr);
        DirNameEntry used = host("used");
        DirNameEntry unused = host(sameBucketAs(parent, used, "unused"));
        DirNameEntry probe = host(sameBucketAs(parent, used, "probe"));
        ASSERT_FALSE(unused == probe);
        DirectoryObject r("r", nullptr);
        new DirectoryCacheEntry(&parent, &unused, &r);
        new DirectoryCacheEntry(&parent, &used, &r);  // newer: first in the bucket

        // Used every minute for five minutes, it stays.
        for (int minute = 1; minute <= 5; minute++) {
            at(minute * 60);
            EXPECT_NE(std::unique_ptr<DirectoryObject>(DirectoryCacheEntry::lookup(&parent, &used)),
                      nullptr)
                << "minute " << minute;
        }
        // Each hit stopped at the head: the unused entry was never walked past.
        EXPECT_EQ(cachedEntries(), 2);
        // A miss in the bucket walks past both: the unused one (idle 300 s)
        // goes, the used one (idle 100 s) stays.
        at(400);
        EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &probe), nullptr);
        EXPECT_EQ(cachedEntries(), 1);
        EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &unused), nullptr);
        // Last used at 300 s: 115 s idle is kept, 125 s is not.
        at(415);
        EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &probe), nullptr);
        EXPECT_EQ(cachedEntries(), 1);
        at(425);
        EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &probe), nullptr);
        EXPECT_EQ(cachedEntries(), 0);
    }
}

// The index beside the chains: an entry dropped by a walk or a purge is never
// found through it again, and across the index's growth a key gives its
// newest entry.
TEST_F(ResolutionCacheTest, IndexFollowsEveryRemovalAndKeepsTheNewestFirst) {
    auto at = [](int64_t seconds) { setDirClockOffsetMs(seconds * 1000); };
    DirectoryObject parent("Dindex", nullptr);
    DirNameEntry dropped = host("dropped");
    DirNameEntry kept = host(sameBucketAs(parent, dropped, "kept"));
    DirNameEntry probe = host(sameBucketAs(parent, dropped, "probe"));
    DirectoryObject r("r", nullptr);
    new DirectoryCacheEntry(&parent, &dropped, &r);
    at(200);
    new DirectoryCacheEntry(&parent, &kept, &r);
    // The miss walks the bucket: "dropped" (idle 200 s) goes.
    EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &probe), nullptr);
    EXPECT_EQ(cachedEntries(), 1);
    // Nothing in the bucket is idle now, so these go by the index.
    at(201);
    EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &dropped), nullptr);
    EXPECT_NE(std::unique_ptr<DirectoryObject>(DirectoryCacheEntry::lookup(&parent, &kept)),
              nullptr);
    DirectoryCacheEntry::notifyError(&parent, 9);
    EXPECT_EQ(DirectoryCacheEntry::lookup(&parent, &kept), nullptr);
    EXPECT_EQ(cachedEntries(), 0);

    // Two entries of one key before the index grows several times, a third
    // after: each lookup gives the newest, at every point.
    DirNameEntry twice = host("twice");
    DirectoryObject first("first", nullptr), second("second", nullptr), third("third", nullptr);
    new DirectoryCacheEntry(&parent, &twice, &first);
    new DirectoryCacheEntry(&parent, &twice, &second);
    // Read once: the bucket's bound is known, later reads go by the index.
    std::unique_ptr<DirectoryObject> hit(DirectoryCacheEntry::lookup(&parent, &twice));
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->name, "second");
    std::vector<std::unique_ptr<DirNameEntry>> others;
    for (int i = 0; i < 5000; i++) {
        others.push_back(std::make_unique<DirNameEntry>(host("other" + std::to_string(i))));
        DirectoryObject name(("o" + std::to_string(i)).c_str(), nullptr);
        new DirectoryCacheEntry(&parent, others.back().get(), &name);
    }
    hit.reset(DirectoryCacheEntry::lookup(&parent, &twice));
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->name, "second");
    new DirectoryCacheEntry(&parent, &twice, &third);
    hit.reset(DirectoryCacheEntry::lookup(&parent, &twice));
    ASSERT_NE(hit, nullptr);
    EXPECT_STREQ(hit->name, "third");
    for (int i = 0; i < 5000; i++) {
        hit.reset(DirectoryCacheEntry::lookup(&parent, others[static_cast<size_t>(i)].get()));
        ASSERT_NE(hit, nullptr) << i;
        ASSERT_STREQ(hit->name, ("o" + std::to_string(i)).c_str());
    }
    EXPECT_EQ(cachedEntries(), 5003);
}

// The wall clock can be stepped back. A hit after the step ages from the
// step's time, so a later walk past the entry drops it, even while the
// bucket's other entries were last used before the step.
TEST_F(ResolutionCacheTest, AHitAfterTheClockStepsBackAgesFromThen) {
    auto at = [](int64_t seconds) { setDirClockOffsetMs(seconds * 1000); };
    auto found = [](const DirectoryObject& p, const DirNameEntry& c) {
        return std::unique_ptr<DirectoryObject>(DirectoryCacheEntry::lookup(&p, &c)) != nullptr;
    };
    DirectoryObject parent("Dstep", nullptr);
    DirNameEntry older = host("older");
    DirNameEntry newer = host(sameBucketAs(parent, older, "newer"));
    DirNameEntry probe = host(sameBucketAs(parent, older, "probe"));
    DirectoryObject r("r", nullptr);
    at(1000);
    new DirectoryCacheEntry(&parent, &older, &r);
    new DirectoryCacheEntry(&parent, &newer, &r);  // first in the bucket
    EXPECT_FALSE(found(parent, probe));            // walks the whole bucket
    at(0);
    EXPECT_TRUE(found(parent, newer));  // last used at 0 now
    // At 130 s it is idle; "older" (used at 1000 s) is not. Reaching "older"
    // walks past "newer" and drops it.
    at(130);
    EXPECT_TRUE(found(parent, older));
    EXPECT_EQ(cachedEntries(), 1);
    EXPECT_FALSE(found(parent, newer));
}

// Each bucket's bound on its last uses decides whether a lookup may skip the
// walk. However it was reached, it never keeps an idle entry from being
// dropped by the next lookup that would walk past it.
TEST_F(ResolutionCacheTest, TheBoundNeverHidesAnIdleEntry) {
    // Keys: 0 the victim, 1 a newer entry of its bucket, 2 never cached.
    // The last step is a miss that walks the bucket.
    struct Step {
        char op;  // 'n' new entry, 'l' lookup
        int key;
        int64_t ms;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        int left;
    };
    const std::vector<Case> cases = {
        {"an entry new in a bucket known empty", {{'l', 2, 0}, {'n', 0, 0}, {'l', 2, 130000}}, 0},
        {"a walk's hit in a bucket of one",
         {{'n', 0, 0}, {'l', 2, 0}, {'l', 0, 130000}, {'l', 2, 260000}},
         0},
        {"a walk's hit reads the rest, then one that does not",
         {{'n', 0, 0},
          {'n', 1, 0},
          {'l', 2, 0},
          {'l', 1, 121000},
          {'l', 1, 121500},
          {'l', 2, 122000}},
         1},
    };
    // Past any offset other tests leave, so that a bucket's once-a-second
    // read of its rest is due at the first walk here.
    const int64_t base = 100000000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        setDirClockFrozen(true);
        DirectoryObject parent(("D" + std::string(c.what)).c_str(), nullptr);
        DirNameEntry victim = host("victim");
        const DirNameEntry keys[] = {victim, host(sameBucketAs(parent, victim, "newer")),
                                     host(sameBucketAs(parent, victim, "probe"))};
        ASSERT_FALSE(keys[1] == keys[2]);
        DirectoryObject r("r", nullptr);
        for (const Step& s : c.steps) {
            setDirClockOffsetMs(base + s.ms);
            if (s.op == 'n')
                new DirectoryCacheEntry(&parent, &keys[s.key], &r);
            else
                delete DirectoryCacheEntry::lookup(&parent, &keys[s.key]);
        }
        EXPECT_EQ(cachedEntries(), c.left);
        EXPECT_EQ(std::unique_ptr<DirectoryObject>(DirectoryCacheEntry::lookup(&parent, &victim)),
                  nullptr);
    }
}

// Lookups, fills and purges from several threads: a hit's copy is made while
// the entry still exists, and the chains stay whole.
TEST_F(ResolutionCacheTest, ConcurrentUseStress) {
    DirectoryObject parent("Dshared", nullptr);
    DirectoryObject result("r", nullptr);
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; i++) {
                DirNameEntry c = host("n" + std::to_string(i % 16));
                if ((i + t) % 3 == 0) new DirectoryCacheEntry(&parent, &c, &result);
                std::unique_ptr<DirectoryObject> hit(DirectoryCacheEntry::lookup(&parent, &c));
                if (hit != nullptr && hit->name != nullptr && hit->name[0] == 'r') hits++;
                if (t == 0 && i % 50 == 0) DirectoryCacheEntry::notifyError(&parent, 9);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(hits.load(), 0);
    DirectoryCacheEntry::notifyError(&parent, 9);
    EXPECT_EQ(cachedEntries(), 0);
}

// Fills from several threads that grow the index, among lookups, purges
// and a clock that moves so that walks drop entries: afterwards every
// entry left in the chains is still found, through whichever path.
TEST_F(ResolutionCacheTest, GrowthUnderLookupsPurgesAndAgeing) {
    DirectoryObject kept("Dkept", nullptr), purged("Dpurged", nullptr);
    DirectoryObject result("r", nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 4000; i++) {
                // 10 s per 100 fills of one thread: entries go idle after
                // some 1,200 fills each, past the index's first size.
                if (t == 0 && i % 100 == 0) setDirClockOffsetMs(i * 100);
                DirNameEntry c = host("g" + std::to_string(t) + "_" + std::to_string(i));
                new DirectoryCacheEntry(i % 2 ? &kept : &purged, &c, &result);
                DirNameEntry back = host("g" + std::to_string(t) + "_" + std::to_string(i / 2));
                delete DirectoryCacheEntry::lookup(&kept, &back);
                if (t == 1 && i % 50 == 0) DirectoryCacheEntry::notifyError(&purged, 9);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::vector<std::pair<std::string, DirNameEntry>> left;
    {
        CriticalBlockGuard guard(DirectoryCacheEntry::_cacheLock);
        for (auto* head : DirectoryCacheEntry::_cache)
            for (auto* e = head; e != nullptr; e = e->_next)
                left.emplace_back(e->_parent->name, *e->_component);
    }
    EXPECT_GT(left.size(), 0u);
    // Back before every use, so that nothing is idle and no lookup drops one.
    setDirClockOffsetMs(0);
    for (const auto& [name, component] : left) {
        DirectoryObject parent(name.c_str(), nullptr);
        ASSERT_NE(
            std::unique_ptr<DirectoryObject>(DirectoryCacheEntry::lookup(&parent, &component)),
            nullptr);
    }
    EXPECT_EQ(cachedEntries(), static_cast<int>(left.size()));
}

}  // namespace
