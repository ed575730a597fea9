// The asset cache: records live under 31 s, lookups of one kind never see the
// other, forceRemove takes the newest entry of an id, and an installed asset
// mapper replaces the list. The clock is moved, not waited for.

#include "dir/assetcache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dir/asset.h"
#include "dir/assetmapper.h"
#include "dir/endpoint.h"
#include "dir/timescale.h"
#include "object/textcopy.h"

namespace {

std::unique_ptr<Asset> makeAsset(const char* id, const char* name) {
    auto a = std::make_unique<Asset>();
    a->id = copyText(id);
    a->name = copyText(name);
    return a;
}

int cachedEntries() {
    CriticalBlockGuard guard(assetCacheBlock);
    int n = 0;
    for (auto* e = AssetCache::_assetCache; e != nullptr; e = e->next) n++;
    return n;
}

class AssetCacheTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    // Every entry is stale an hour on; one walk drops them all.
    static void reset() {
        assetMapper = nullptr;
        setDirTimeScale(1);
        setDirClockOffsetMs(3600 * 1000);
        delete AssetCache::assetCacheLookup("no such id");
        setDirClockOffsetMs(0);
    }
};

TEST_F(AssetCacheTest, FoundAt30SecondsGoneAt31) {
    for (double scale : {1.0, 0.1}) {
        SCOPED_TRACE("scale " + std::to_string(scale));
        setDirTimeScale(scale);
        setDirClockOffsetMs(0);
        AssetCache::addAssetCache(makeAsset("a1", "web").get());
        Endpoint ep("e1", "ssh", Endpoint::kSsh, nullptr, "a1", nullptr);
        AssetCache::addAssetCache(&ep);

        setDirClockOffsetMs(dirScaledMs(30000));
        std::unique_ptr<Asset> found(AssetCache::assetCacheLookup("a1"));
        ASSERT_NE(found, nullptr);
        EXPECT_STREQ(found->name, "web");
        std::unique_ptr<Endpoint> foundEp(AssetCache::assetCacheLookupEndpoint("e1"));
        ASSERT_NE(foundEp, nullptr);
        EXPECT_STREQ(foundEp->name, "ssh");

        setDirClockOffsetMs(dirScaledMs(31000));
        EXPECT_EQ(AssetCache::assetCacheLookup("a1"), nullptr);
        // Removed by that walk, not merely hidden: the entries are gone even
        // when the clock comes back.
        EXPECT_EQ(cachedEntries(), 0);
        setDirClockOffsetMs(0);
        EXPECT_EQ(AssetCache::assetCacheLookupEndpoint("e1"), nullptr);
    }
}

TEST_F(AssetCacheTest, LookupsAreCopiesAndStopAtTheirMatch) {
    AssetCache::addAssetCache(makeAsset("old", "o").get());
    setDirClockOffsetMs(20000);
    AssetCache::addAssetCache(makeAsset("new", "n").get());
    setDirClockOffsetMs(40000);  // "old" is stale, "new" is not
    std::unique_ptr<Asset> a(AssetCache::assetCacheLookup("new"));
    ASSERT_NE(a, nullptr);
    free(a->name);
    a->name = copyText("changed");
    // The match ended the walk: the stale entry behind it is still there.
    EXPECT_EQ(cachedEntries(), 2);
    std::unique_ptr<Asset> again(AssetCache::assetCacheLookup("new"));
    ASSERT_NE(again, nullptr);
    EXPECT_STREQ(again->name, "n");
    EXPECT_EQ(AssetCache::assetCacheLookup("missing"), nullptr);
    EXPECT_EQ(cachedEntries(), 1);
}

TEST_F(AssetCacheTest, AssetAndEndpointLookupsNeverCross) {
    AssetCache::addAssetCache(makeAsset("same", "the asset").get());
    Endpoint ep("same", "the endpoint", Endpoint::kFtp, nullptr, "a", nullptr);
    AssetCache::addAssetCache(&ep);  // newer, in front of the asset
    std::unique_ptr<Asset> a(AssetCache::assetCacheLookup("same"));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "the asset");
    std::unique_ptr<Endpoint> e(AssetCache::assetCacheLookupEndpoint("same"));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "the endpoint");

    Endpoint onlyEp("ep-only", "x", Endpoint::kFtp, nullptr, "a", nullptr);
    AssetCache::addAssetCache(&onlyEp);
    AssetCache::addAssetCache(makeAsset("asset-only", "y").get());
    EXPECT_EQ(AssetCache::assetCacheLookup("ep-only"), nullptr);
    EXPECT_EQ(AssetCache::assetCacheLookupEndpoint("asset-only"), nullptr);
    // Nor does forceRemove take an endpoint.
    AssetCache::forceRemove("ep-only");
    EXPECT_NE(std::unique_ptr<Endpoint>(AssetCache::assetCacheLookupEndpoint("ep-only")), nullptr);
}

TEST_F(AssetCacheTest, ForceRemoveOfAnIdCachedTwiceRemovesOnlyTheNewer) {
    AssetCache::addAssetCache(makeAsset("dup", "first").get());
    AssetCache::addAssetCache(makeAsset("dup", "second").get());
    std::unique_ptr<Asset> before(AssetCache::assetCacheLookup("dup"));
    ASSERT_NE(before, nullptr);
    EXPECT_STREQ(before->name, "second");
    AssetCache::forceRemove("dup");
    std::unique_ptr<Asset> after(AssetCache::assetCacheLookup("dup"));
    ASSERT_NE(after, nullptr);
    EXPECT_STREQ(after->name, "first");
    AssetCache::forceRemove("dup");
    EXPECT_EQ(AssetCache::assetCacheLookup("dup"), nullptr);
    AssetCache::forceRemove("dup");  // nothing left: no effect
    AssetCache::forceRemove(nullptr);
    EXPECT_EQ(cachedEntries(), 0);
}

class FakeMapper : public AssetMapper {
  public:
    Asset* getAsset(const char* id) override {
        assetCalls++;
        return std::string(id) == "mapped" ? makeAsset(id, "from mapper").release() : nullptr;
    }
    Endpoint* getEndpoint(const char* id) override {
        endpointCalls++;
        return std::string(id) == "mapped"
                   ? new Endpoint(id, "ep from mapper", 5, nullptr, "a", nullptr)
                   : nullptr;
    }
    bool isValidAgentByKey(const char*) override { return false; }
    int assetCalls = 0;
    int endpointCalls = 0;
};

TEST_F(AssetCacheTest, AnInstalledMapperReplacesTheList) {
    AssetCache::addAssetCache(makeAsset("stale", "s").get());
    setDirClockOffsetMs(40000);
    AssetCache::addAssetCache(makeAsset("cached", "c").get());
    Endpoint ep("cached", "c", 5, nullptr, "a", nullptr);
    AssetCache::addAssetCache(&ep);
    FakeMapper mapper;
    assetMapper = &mapper;
    EXPECT_EQ(AssetCache::assetCacheLookup("cached"), nullptr);
    EXPECT_EQ(AssetCache::assetCacheLookupEndpoint("cached"), nullptr);
    std::unique_ptr<Asset> a(AssetCache::assetCacheLookup("mapped"));
    ASSERT_NE(a, nullptr);
    EXPECT_STREQ(a->name, "from mapper");
    std::unique_ptr<Endpoint> e(AssetCache::assetCacheLookupEndpoint("mapped"));
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->name, "ep from mapper");
    EXPECT_EQ(mapper.assetCalls, 2);
    EXPECT_EQ(mapper.endpointCalls, 2);
    // The list was not walked: the stale entry is still in it.
    EXPECT_EQ(cachedEntries(), 3);
    assetMapper = nullptr;
    std::unique_ptr<Asset> back(AssetCache::assetCacheLookup("cached"));
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(AssetCache::assetCacheLookup("missing"), nullptr);
    EXPECT_EQ(cachedEntries(), 2);
}

// Adds, lookups of both kinds, forced removals and ageing from several threads
// at once, as the exec-dir thread, resolving threads and the directory-provider
// thread use the cache: every hit is a whole copy and the list stays whole.
TEST_F(AssetCacheTest, ConcurrentUseStress) {
    setDirTimeScale(0.01);  // records live 310 ms
    std::atomic<int> hits{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 1500; i++) {
                std::string id = "a" + std::to_string(i % 8);
                if ((i + t) % 3 == 0) {
                    AssetCache::addAssetCache(makeAsset(id.c_str(), id.c_str()).get());
                    Endpoint ep(id.c_str(), id.c_str(), Endpoint::kSsh, nullptr, "a", nullptr);
                    AssetCache::addAssetCache(&ep);
                }
                std::unique_ptr<Asset> a(AssetCache::assetCacheLookup(id.c_str()));
                if (a != nullptr && id == a->name) hits++;
                std::unique_ptr<Endpoint> e(AssetCache::assetCacheLookupEndpoint(id.c_str()));
                if (e != nullptr && id == e->name) hits++;
                if (t == 0 && i % 7 == 0) AssetCache::forceRemove(id.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_GT(hits.load(), 0);
    // Everything ages out: one walk an hour on leaves nothing.
    setDirClockOffsetMs(3600 * 1000);
    EXPECT_EQ(AssetCache::assetCacheLookup("none"), nullptr);
    EXPECT_EQ(cachedEntries(), 0);
}

}  // namespace
