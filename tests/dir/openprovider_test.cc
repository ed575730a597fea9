// Provider opening: reuse by key, asset and endpoint records from the mapper
// and the cache, the server's own asset, masquerading, temporary providers,
// endpoints, the refusals, and the forced reconnection of an open provider.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dir/asset.h"
#include "dir/assetcache.h"
#include "dir/assetmapper.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/endpoint.h"
#include "dir/execdirthread.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/openlistenerhelper.h"
#include "dir/providerfactory.h"
#include "dir/resolvecontext.h"
#include "object/any.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "runtime/sem.h"
#include "tests/dir/fakenet.h"

namespace {

using fakenet::FakeNetProvider;
using fakenet::listKeys;
using fakenet::LocalProvider;
using fakenet::lockCount;

// A text that does not parse fails the running test but still returns an empty pointer, and the
// test goes on, so a caller that passes on the result hands over null. The caller owns the parsed
// name.
std::unique_ptr<DirName> name(const char* text) {
    int error = 0;
    DirName* n = DirName::createFromString(text, &error);
    EXPECT_NE(n, nullptr) << text << ": " << error;
    return std::unique_ptr<DirName>(n);
}

// The id doubles as the display name. A null `host` leaves `hostname` null, which is a different
// input from an empty string; the refusal test uses both. The returned asset belongs to the
// caller, hence the `unique_ptr` or `reset` around many of the calls.
Asset* makeAsset(const char* id, const char* host, int port, bool masq = false) {
    auto* a = new Asset();
    a->id = strdup(id);
    a->name = strdup(id);
    a->hostname = host ? strdup(host) : nullptr;
    a->port = port;
    a->masq = masq;
    return a;
}

// Reads the flag under the provider's own lock, because other threads may be working with the
// provider while a test looks at it.
bool isTemporary(DirectorySPI* p) {
    CriticalBlockGuard g(p->_lock);
    return p->_temporary;
}

// Takes the whole list out of the cache while holding its lock and deletes the entries afterwards,
// so the lock is not held during the destructors and nobody can find an entry that is about to go.
void clearAssetCache() {
    AssetCache::AssetCacheEntry* all;
    {
        CriticalBlockGuard g(assetCacheBlock);
        all = AssetCache::_assetCache;
        AssetCache::_assetCache = nullptr;
    }
    while (all != nullptr) {
        // The link has to be read before the entry that contains it is deleted.
        AssetCache::AssetCacheEntry* next = all->next;
        delete all;
        all = next;
    }
}

// Answers from its tables and counts the questions.
class Mapper : public AssetMapper {
  public:
    // Hands out a fresh copy on each hit, so the caller may delete its record while the table
    // keeps its own. An unknown id gives null, and it still counts as a question.
    Asset* getAsset(const char* id) override {
        assetCalls++;
        auto it = assets.find(id);
        return it == assets.end() ? nullptr : new Asset(*it->second);
    }
    Endpoint* getEndpoint(const char* id) override {
        endpointCalls++;
        auto it = endpoints.find(id);
        return it == endpoints.end() ? nullptr : new Endpoint(*it->second);
    }
    bool isValidAgentByKey(const char*) override { return false; }

    std::map<std::string, std::unique_ptr<Asset>> assets;
    std::map<std::string, std::unique_ptr<Endpoint>> endpoints;
    int assetCalls = 0;
    int endpointCalls = 0;
};

// Wires up a session by hand instead of connecting one: a root object, a local provider, and the
// address srv.test:7443. The session points at `root`, and `assetMapper` may point at `mapper`;
// both are members, so they live until after TearDown has cut those ties. SetUp does not install
// the mapper, so a test without its own `assetMapper = &mapper` works from the cache or from
// lookups through `root`.
class OpenProviderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Directory::init();
        // The cache is global to the process, so a record left by an earlier test would answer a
        // lookup that this test expects to miss.
        clearAssetCache();
        session = new Directory();
        // The constructor's root object is deleted first, because the next line overwrites the
        // only pointer to it.
        delete session->_root;
        session->_root = new DirectoryObject("Dacme", nullptr);
        session->_provider = &root;
        session->_domain = strdup("acme");
        session->_host = strdup("srv.test");
        session->_port = strdup("7443");
        mapper.assets["a1"].reset(makeAsset("a1", "h1", 9));
        // Endpoint e1 names asset a1, so resolving either of them leads to the same provider key,
        // "Ha1".
        mapper.endpoints["e1"] =
            std::make_unique<Endpoint>("e1", "ssh", Endpoint::kSsh, nullptr, "a1", nullptr);
    }
    void TearDown() override {
        // The global must stop pointing at `mapper` before the fixture is destroyed. The mode on
        // the next line is global too and would otherwise carry over into the next test.
        assetMapper = nullptr;
        NetClientSPI::setMode(0);
        // The session goes before the providers are drained, so it is not left pointing at a
        // provider that has been deleted.
        delete session;
        fakenet::drainProviders();
        clearAssetCache();
    }

    // Opens the provider of `text`'s first component in a new context.
    int open(const char* text, std::unique_ptr<ResolveContext>* keep = nullptr) {
        auto n = name(text);
        auto rc = std::make_unique<ResolveContext>(session, n.get(), nullptr);
        int rv = Directory::resolveToDomain(rc.get(), nullptr, nullptr);
        // A context holds a lock on the provider it resolved to. With `keep` the caller prolongs
        // that lock; without it the context dies on return and the provider is left open but
        // unlocked.
        if (keep != nullptr) *keep = std::move(rc);
        return rv;
    }

    fakenet::Factories factories;
    LocalProvider root;
    Mapper mapper;
    Directory* session = nullptr;
};

// The key is "H" plus the asset id, so a1 gives "Ha1" whether the component says host or asset.
// The second resolution finds that key already listed, which is why neither the mapper's count nor
// the number of providers made moves from 1.
TEST_F(OpenProviderTest, ASecondResolutionOnTheSameAssetReusesItsProviderWithoutALookup) {
    assetMapper = &mapper;
    std::unique_ptr<ResolveContext> first;
    ASSERT_EQ(open("//host:id=a1/x:", &first), 0);
    auto made = fakenet::madeSoFar();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_TRUE(made[0].assetForm);
    EXPECT_EQ(made[0].key, "Ha1");
    EXPECT_EQ(made[0].domain, "acme");
    EXPECT_EQ(made[0].assetId, "a1");
    EXPECT_EQ(made[0].assetHost, "h1");
    EXPECT_EQ(made[0].assetPort, 9);
    EXPECT_EQ(made[0].relay, nullptr);
    EXPECT_EQ(first->_spi, made[0].provider);
    EXPECT_STREQ(first->_current->name, "Ha1");
    EXPECT_EQ(first->_current->id, nullptr);
    // Only the first component has been consumed; "x:" is left for the provider to resolve.
    EXPECT_EQ(first->_position, 1);
    EXPECT_EQ(mapper.assetCalls, 1);

    // "asset" names the same provider as "host".
    std::unique_ptr<ResolveContext> second;
    ASSERT_EQ(open("//asset:id=a1/y:", &second), 0);
    EXPECT_EQ(fakenet::madeSoFar().size(), 1u);
    EXPECT_EQ(listKeys(), std::vector<std::string>{"Ha1"});
    EXPECT_EQ(mapper.assetCalls, 1) << "no asset lookup for an open provider";
    EXPECT_EQ(second->_spi, made[0].provider);
    EXPECT_STREQ(second->_current->name, "Ha1");
    // One lock for each of the two contexts still alive, `first` and `second`.
    EXPECT_EQ(lockCount(made[0].provider), 2);
}

// The first half runs without a mapper, so the record for a2 can only come from the cache. The
// second half caches a3 as well but sets a mapper that does not know it, and the answer is 29 in
// spite of the cached record.
TEST_F(OpenProviderTest, AssetRecordsComeFromTheMapperElseTheCache) {
    std::unique_ptr<Asset> cached(makeAsset("a2", "h2", 12));
    AssetCache::addAssetCache(cached.get());
    ASSERT_EQ(open("//host:id=a2"), 0);
    auto made = fakenet::madeSoFar();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].assetHost, "h2");
    EXPECT_EQ(made[0].assetPort, 12);

    // While a mapper is set the cache is not consulted.
    assetMapper = &mapper;
    std::unique_ptr<Asset> cached3(makeAsset("a3", "h3", 13));
    AssetCache::addAssetCache(cached3.get());
    EXPECT_EQ(open("//host:id=a3"), 29);
    EXPECT_EQ(fakenet::madeSoFar().size(), 1u);
}

// Each refusal must leave the number of providers unchanged, and the two longest names that still
// fit must add exactly one each. This pins the limits from both sides: a 143-character key passes
// and 144 gives 24, while a 79-character "vel-" host passes and 80 gives 24.
TEST_F(OpenProviderTest, RefusalsMakeNoProvider) {
    assetMapper = &mapper;
    mapper.assets["nohost"].reset(makeAsset("nohost", nullptr, 1));
    mapper.assets["emptyhost"].reset(makeAsset("emptyhost", "", 1));
    mapper.endpoints["orphan"] =
        std::make_unique<Endpoint>("orphan", "ssh", Endpoint::kSsh, nullptr, nullptr, nullptr);
    std::string fitsKey(Directory::kKeySize - 2, 'i');  // "H" + 142 = 143
    std::string overKey(Directory::kKeySize - 1, 'i');  // 144
    std::string fitsHost(80 - 5, 'd');                  // "vel-" + 75 = 79
    std::string overHost(80 - 4, 'd');
    // The longest fitting id needs a record, or its case would end in 29 and say nothing about
    // length. The overlong id has none on purpose: getting 24 and not 29 shows that the length is
    // refused ahead of a missing record.
    mapper.assets[fitsKey].reset(makeAsset(fitsKey.c_str(), "hk", 1));
    struct Case {
        std::string text;
        int code;
    };
    const Case cases[] = {
        {"//host:id=unknown", 29},         {"//endpoint:id=unknown", 73},
        {"//host:id=nohost", 7},           {"//host:id=emptyhost", 7},
        {"//endpoint:id=orphan", 7},       {"//host:id=" + overKey, 24},
        {"//domain:name=" + overHost, 24}, {"//temp:hostname=" + overKey + ",port=1", 24},
        {"//host:id=" + fitsKey, 0},       {"//domain:name=" + fitsHost, 0},
    };
    for (const Case& c : cases) {
        size_t before = fakenet::madeSoFar().size();
        EXPECT_EQ(open(c.text.c_str()), c.code) << c.text;
        // A success adds one provider, since no two successful cases share a key; a refusal adds
        // none.
        EXPECT_EQ(fakenet::madeSoFar().size(), before + (c.code == 0 ? 1 : 0)) << c.text;
    }

    // Without a factory for the form there is no provider to make.
    setAssetProviderFactory(nullptr);
    EXPECT_EQ(open("//host:id=a1"), 9);
    EXPECT_EQ(open("//endpoint:id=e1"), 9);
    EXPECT_EQ(open("//domain:name=x"), 0) << "the network factory is still set";
    setNetworkProviderFactory(nullptr);
    // A new name is needed here. "x" was opened two lines up and is still listed, so it could be
    // reused without asking any factory.
    EXPECT_EQ(open("//domain:name=y"), 9);
    EXPECT_EQ(open("//temp:hostname=t,port=1"), 9);
}

// Drives the helper directly, without a provider. Completing a FutureResult tells the helper,
// which caches the record it carries and passes the same result on to `inner`. The server's own
// asset is the exception: the record says elsewhere, port 1, but it is cached as srv.test, port
// 7443, the session's address. The last part opens that asset from the cache to show that the
// rewritten address is the one dialled.
TEST_F(OpenProviderTest, ALookupFeedsTheCacheAndTheServersOwnAssetIsDialledAtTheSessionsAddress) {
    struct Inner : FutureResultListener {
        void onComplete(FutureResult* fr) override { told.push_back(fr); }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {}
        std::vector<FutureResult*> told;
    } inner;
    // Completes a lookup result holding `record` (null: with error 15)
    // through a new helper.
    auto complete = [&](Translatable* record, bool endpoint) {
        // The last argument tells the helper which kind of record it is waiting for; a record of
        // the other kind is passed on but not cached.
        auto* helper =
            new OpenListenerHelper(&inner, session->_host, sessionPortNumber(session), endpoint);
        auto* fr = new FutureResult(helper);
        if (record != nullptr) {
            fr->_result = new Any(Any::Held{}, record);
            fr->makeComplete();
        } else {
            fr->setError(15);
        }
        // The listener is told during the completing call itself, so the result can be checked at
        // once and destroyed right after.
        ASSERT_FALSE(inner.told.empty());
        EXPECT_EQ(inner.told.back(), fr);
        FutureResult::destroy(fr);
    };
    complete(makeAsset("QuenServer", "elsewhere", 1), false);
    complete(makeAsset("a5", "h5", 5), false);
    complete(new Endpoint("e5", "ssh", Endpoint::kSsh, nullptr, "a5", nullptr), true);
    // A failed lookup caches nothing, but the inner listener must still hear of it, or whoever
    // waits behind it would wait for good.
    complete(nullptr, false);
    // An asset answered to an endpoint lookup is not taken for one.
    complete(makeAsset("e6", "h6", 6), true);
    // One notification for each completion, including the failed one and the one whose record had
    // the wrong type.
    EXPECT_EQ(inner.told.size(), 5u);

    std::unique_ptr<Asset> server(AssetCache::assetCacheLookup("QuenServer"));
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(server->hostname, "srv.test");
    EXPECT_EQ(server->port, 7443);
    std::unique_ptr<Asset> other(AssetCache::assetCacheLookup("a5"));
    ASSERT_NE(other, nullptr);
    EXPECT_STREQ(other->hostname, "h5");
    EXPECT_EQ(other->port, 5);
    std::unique_ptr<Endpoint> ep(AssetCache::assetCacheLookupEndpoint("e5"));
    ASSERT_NE(ep, nullptr);
    EXPECT_STREQ(ep->asset, "a5");
    EXPECT_EQ(AssetCache::assetCacheLookup("e6"), nullptr);
    EXPECT_EQ(AssetCache::assetCacheLookupEndpoint("e6"), nullptr);

    ASSERT_EQ(open("//host:id=QuenServer"), 0);
    auto made = fakenet::madeSoFar();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].assetHost, "srv.test");
    EXPECT_EQ(made[0].assetPort, 7443);
    EXPECT_EQ(made[0].key, "HQuenServer");
}

// The relay is the session's current provider, and it is passed to the factory only if the asset
// is masqueraded and the mode is 0. Of the three cases, only the first meets both conditions; each
// of the others breaks exactly one.
TEST_F(OpenProviderTest, AMasqueradedAssetRelaysThroughTheSessionsProviderInModeZeroOnly) {
    assetMapper = &mapper;
    FakeNetProvider holder("Dacme");
    session->lockToSPI(&holder);
    struct Case {
        int mode;
        bool masq;
        bool relayed;
    };
    const Case cases[] = {{0, true, true}, {1, true, false}, {0, false, false}};
    int i = 0;
    for (const Case& c : cases) {
        // A new id per case (m0, m1, m2) gives a new key. With a repeated id the open provider
        // would be reused, and `made.back()` would still describe the previous case.
        std::string id = "m" + std::to_string(i++);
        mapper.assets[id].reset(makeAsset(id.c_str(), "hm", 3, c.masq));
        NetClientSPI::setMode(c.mode);
        ASSERT_EQ(open(("//host:id=" + id).c_str()), 0);
        auto made = fakenet::madeSoFar();
        EXPECT_EQ(made.back().assetId, id);
        EXPECT_EQ(made.back().relay, c.relayed ? &holder : nullptr)
            << "mode " << c.mode << " masq " << c.masq;
    }
    // `holder` is on this function's stack while the session lives until TearDown, so the session
    // has to let go of it here.
    session->lockToSPI(nullptr);
}

// The temporary host name t1 yields "Ht1", the same key as the asset t1. Lookup by key therefore
// has to skip temporary providers in both directions: a second temp component makes another one,
// and the asset's name must not land on one of them.
TEST_F(OpenProviderTest, ATemporaryProviderIsNeverReused) {
    assetMapper = &mapper;
    mapper.assets["t1"].reset(makeAsset("t1", "ht", 4));
    // A listed provider of the same key, not temporary.
    ASSERT_EQ(open("//host:id=t1"), 0);
    // Keeping both contexts holds both temporary providers locked, so they are still there to be
    // inspected and listed below.
    std::vector<std::unique_ptr<ResolveContext>> held(2);
    for (auto& rc : held) ASSERT_EQ(open("//temp:hostname=t1,port=5000/x:", &rc), 0);
    auto made = fakenet::madeSoFar();
    ASSERT_EQ(made.size(), 3u);
    for (size_t i = 1; i < 3; i++) {
        EXPECT_FALSE(made[i].assetForm);
        EXPECT_EQ(made[i].host, "t1");
        EXPECT_EQ(made[i].port, "5000");
        EXPECT_EQ(made[i].domain, "");
        EXPECT_EQ(made[i].key, "Ht1");
        EXPECT_TRUE(isTemporary(made[i].provider));
        EXPECT_EQ(held[i - 1]->_spi, made[i].provider);
        EXPECT_STREQ(held[i - 1]->_current->name, "Ht1");
    }
    EXPECT_FALSE(isTemporary(made[0].provider));
    EXPECT_EQ(listKeys(), (std::vector<std::string>{"Ht1", "Ht1", "Ht1"}));
    // The asset's own name still finds the asset's provider, not a temporary one.
    std::unique_ptr<ResolveContext> rc;
    ASSERT_EQ(open("//host:id=t1", &rc), 0);
    EXPECT_EQ(rc->_spi, made[0].provider);
    EXPECT_EQ(fakenet::madeSoFar().size(), 3u);
}

// The same name is resolved twice with different results. The first pass opens the provider for
// a1, and the context is named by its key "Ha1" with no endpoint. The second finds the provider
// open, so the context is named "Ee1" and carries the endpoint.
TEST_F(OpenProviderTest, AnEndpointThroughAnOpenProviderIsHandedOnAndNotThroughANewOne) {
    assetMapper = &mapper;
    // Opened by this resolution: named by the key, no endpoint handed on.
    std::unique_ptr<ResolveContext> fresh;
    ASSERT_EQ(open("//endpoint:id=e1/x:", &fresh), 0);
    auto made = fakenet::madeSoFar();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].key, "Ha1");
    EXPECT_EQ(made[0].assetId, "a1");
    EXPECT_STREQ(fresh->_current->name, "Ha1");
    EXPECT_EQ(fresh->_endpoint, nullptr);

    // Already open: the object is "E" + id and the endpoint goes with every
    // later provider call.
    std::unique_ptr<ResolveContext> rc;
    ASSERT_EQ(open("//endpoint:id=e1/x:", &rc), 0);
    EXPECT_EQ(fakenet::madeSoFar().size(), 1u);
    EXPECT_EQ(rc->_spi, made[0].provider);
    EXPECT_STREQ(rc->_current->name, "Ee1");
    ASSERT_NE(rc->_endpoint, nullptr);
    EXPECT_STREQ(rc->_endpoint->id, "e1");
    AsyncResolveHelper async(nullptr);
    // It returns 31 with the request sent and no answer in yet, so the recorded request can be
    // examined right away.
    ASSERT_EQ(Directory::resolveToObject(rc.get(), nullptr, nullptr, &async), 31);
    auto sent = made[0].provider->sentResolves();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].endpoint, "e1");
    EXPECT_EQ(sent[0].parent, "Ee1");
    // Each resolution has to ask for the endpoint, because only its record tells which asset is
    // meant. The asset is fetched once, as the second pass finds "Ha1" open.
    EXPECT_EQ(mapper.endpointCalls, 2);
    EXPECT_EQ(mapper.assetCalls, 1);
}

// Two entries with one key are listed by hand. Retiring an idle provider takes two sweeps, one
// that marks it and one that deletes it, and lookups must pass over it in between. At the end both
// are gone, and the next resolution must make a new provider instead of following a stale index
// entry.
TEST_F(OpenProviderTest, OfTwoProvidersOfOneKeyTheNewerIsTakenUntilTheSweepRetiresIt) {
    auto* older = new FakeNetProvider("Dk");
    auto* newer = new FakeNetProvider("Dk");
    {
        // Changes to the provider list are made under `_providerCb`. From here on the list's sweep
        // deletes the two providers, so the test does not.
        CriticalBlockGuard g(_providerCb);
        Directory::pushProvider(new Directory::ProviderEntry{older, strdup("Dk"), 0, nullptr});
        Directory::pushProvider(new Directory::ProviderEntry{newer, strdup("Dk"), 0, nullptr});
    }
    // The context dies before the call returns, so the provider is unlocked again and the next
    // sweep may treat it as unused. The pointer returned holds nothing and is only good for
    // comparing.
    auto taken = [&]() {
        std::unique_ptr<ResolveContext> rc;
        EXPECT_EQ(open("//domain:name=k", &rc), 0);
        return rc ? rc->_spi : nullptr;
    };
    EXPECT_EQ(taken(), newer);
    newer->idle = true;
    Directory::testIdleProviders();  // marks it
    EXPECT_EQ(taken(), older) << "a marked provider is passed over";
    Directory::testIdleProviders();  // deletes it
    EXPECT_EQ(listKeys(), std::vector<std::string>{"Dk"});
    EXPECT_EQ(taken(), older);
    older->idle = true;
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_TRUE(listKeys().empty());
    // Up to this point the factory has not been asked once: both providers came from the test, and
    // the lookups reused them.
    EXPECT_TRUE(fakenet::madeSoFar().empty());
    DirectorySPI* fresh = taken();
    ASSERT_EQ(fakenet::madeSoFar().size(), 1u) << "the index kept no entry the list lost";
    EXPECT_EQ(fresh, fakenet::madeSoFar()[0].provider);
}

// Neither a mapper nor the cache knows a9, so its record would have to be fetched, and the
// lookup's work runs on the exec-dir thread. Waiting for it on that same thread would block the
// thread that has to answer, so the resolution must give up with 30 instead.
TEST_F(OpenProviderTest, ALookupIsNeverAwaitedOnTheExecDirThread) {
    ExecDirThread::ensureStarted(false);
    // The target deletes the operation it ran; the report stays the test's.
    struct Report {
        int rv = -1;
        bool finished = false;
        CondBlock cb;
    } report;
    struct Forward : ExecDirOp {
        Directory* session;
        Report* report;
        void run() override {
            auto n = name("//host:id=a9");
            ResolveContext rc(session, n.get(), nullptr);
            int v = Directory::resolveToDomain(&rc, nullptr, nullptr);
            report->cb.lock();
            report->rv = v;
            report->finished = true;
            report->cb.broadcast();
            report->cb.unlock();
        }
    };
    auto* op = new Forward;
    op->session = session;
    op->report = &report;
    ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeOpTarget, op));
    report.cb.lock();
    // Waits in steps of 100, at most 200 times, so a hanging thread fails the test instead of
    // blocking the run. The flag is tested under the lock it is set under, so a signal sent before
    // the wait is not lost.
    for (int i = 0; i < 200 && !report.finished; i++) report.cb.wait(100);
    bool finished = report.finished;
    int rv = report.rv;
    report.cb.unlock();
    ASSERT_TRUE(finished) << "the exec-dir thread hangs in the lookup";
    EXPECT_EQ(rv, 30);
    EXPECT_TRUE(fakenet::madeSoFar().empty());
    ExecDirThread::stopAndJoin();
}

// The session's provider answers the lookups: each "/asset:id=..." or
// "/endpoint:id=..." resolves to an object named by the id, and the execute
// returns that id's record (an endpoint names the asset "a-" + its id), or
// fails with the next of `codes`.
struct LookupAnswers {
    // Both handlers capture this object, and nothing removes them from the provider afterwards, so
    // it has to outlive every lookup made through `p`. Constructing a new one on the same provider
    // replaces the handlers, which gives each table case empty logs.
    explicit LookupAnswers(LocalProvider& p) {
        p.onResolve = [this](const Endpoint*, DirectoryObject*, DirNameEntry* c,
                             DirectoryObject*& out) {
            const char* id = c->getStringAttributeValue("id");
            // Logged as class, id and attribute count, for example "asset|b1|1". The count reveals
            // an id whose special characters were parsed into extra attributes.
            asked.push_back(std::string(c->getClassName()) + "|" + (id ? id : "null") + "|" +
                            std::to_string(c->getAttributeCount()));
            // The object's name is what carries the id over to the execute handler, which sees no
            // component.
            out = new DirectoryObject(id, nullptr);
            return 0;
        };
        p.onExecute = [this](DirectoryObject* o, const char* op, Any** args, FutureResult* r) {
            // The "+args" suffix makes an unexpected argument visible: the tests expect the bare
            // operation names, so they also check that none was passed.
            ops.push_back(std::string(op) + (args != nullptr && *args != nullptr ? "+args" : ""));
            if (!codes.empty()) {
                int code = codes.front();
                codes.erase(codes.begin());
                // A nonzero code is returned without touching the result, so the failure reaches
                // the caller through the return value. A 0 in the list means that this call
                // succeeds as usual, which lets a test fail only the second lookup.
                if (code != 0) return code;
            }
            Translatable* record;
            // The records are derived from the id, so a chain can be followed: endpoint e2 names
            // asset "a-e2", whose host is then "h-a-e2" on port 99.
            if (strcmp(op, "getEndpointData") == 0)
                record = new Endpoint(o->name, "svc", Endpoint::kSsh, nullptr,
                                      ("a-" + std::string(o->name)).c_str(), nullptr);
            else
                record = makeAsset(o->name, ("h-" + std::string(o->name)).c_str(), 99);
            r->_result = new Any(Any::Held{}, record);
            r->makeComplete();
            return 0;
        };
    }
    // Written on the exec-dir thread; read once the lookups have completed.
    std::vector<std::string> asked;
    std::vector<std::string> ops;
    std::vector<int> codes;
};

// Builds the name from objects instead of parsing a string, so an id may contain quotes, slashes
// and colons exactly as given.
std::unique_ptr<DirName> firstComponent(const char* cls, const char* id) {
    auto n = std::make_unique<DirName>();
    n->setDoubleSlash(true);
    auto* e = new DirNameEntry(cls);
    e->setAttribute("id", id);
    n->append(e);
    return n;
}

// When the caller supplies a place for the lookup and a listener, the resolution does not wait. It
// returns 62 with the pending result, and the completion puts the record in the cache. Resolving
// the same context again then succeeds from the cache.
TEST_F(OpenProviderTest, AnExecutesLookupReturns62AndItsCompletionFeedsTheCache) {
    ExecDirThread::ensureStarted(false);
    LookupAnswers answers(root);
    struct Inner : FutureResultListener {
        void onComplete(FutureResult* fr) override {
            seen = fr;
            events.add("complete");
        }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {}
        FutureResult* seen = nullptr;
        connfix::Recorder events;
    } inner;
    // A quote and a slash in the id must not make another component.
    const char* id = "q\"/x:id=1";
    auto n = firstComponent("host", id);
    ResolveContext rc(session, n.get(), nullptr);
    FutureResult* lookup = nullptr;
    ASSERT_EQ(Directory::resolveToDomain(&rc, &lookup, &inner), 62);
    ASSERT_NE(lookup, nullptr);
    // The component is not consumed while its record is pending, which is what allows the same
    // context to be resolved again below.
    EXPECT_EQ(rc._position, 0);
    ASSERT_TRUE(inner.events.waitCount(1, 20000));
    EXPECT_EQ(inner.seen, lookup);
    // The whole id arrives as a single attribute of a single component.
    EXPECT_EQ(answers.asked, std::vector<std::string>{std::string("asset|") + id + "|1"});
    EXPECT_EQ(answers.ops, std::vector<std::string>{"getAsset"});
    std::unique_ptr<Asset> cached(AssetCache::assetCacheLookup(id));
    ASSERT_NE(cached, nullptr);
    EXPECT_STREQ(cached->hostname, (std::string("h-") + id).c_str());
    EXPECT_TRUE(fakenet::madeSoFar().empty());

    // The pass that follows finds the record in the cache.
    FutureResult* again = nullptr;
    ASSERT_EQ(Directory::resolveToDomain(&rc, &again, &inner), 0);
    EXPECT_EQ(again, nullptr);
    EXPECT_EQ(answers.ops.size(), 1u);
    auto made = fakenet::madeSoFar();
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(made[0].assetId, id);
    EXPECT_EQ(made[0].key, std::string("H") + id);
    // Still the one completion from the first pass: the second one started no lookup, so the
    // listener had nothing more to hear.
    EXPECT_EQ(inner.events.events().size(), 1u);
    FutureResult::destroy(lookup);
    ExecDirThread::stopAndJoin();
}

// With no place for a pending lookup the calling thread waits for the record itself. Each case
// lists the error codes the provider gives in turn, the operations that must have been asked for,
// and the outcome.
TEST_F(OpenProviderTest, AnAwaitedLookupGivesTheRecordOrItsMappedError) {
    ExecDirThread::ensureStarted(false);
    struct Case {
        const char* cls;
        const char* id;
        std::vector<int> codes;  // of the executes in turn
        int rv;
        std::vector<std::string> ops;
        const char* key;       // of the provider made, when rv is 0
        const char* dialHost;  // its asset's host name
        int port;
    };
    // An error 15 becomes 29 when an asset was asked for and 73 when it was an endpoint; 13 comes
    // through unchanged; 21 and 28 become 30. In case e5 the codes {0, 15} let the endpoint lookup
    // succeed and fail the asset lookup after it, hence 29 and two operations. The ids are all
    // different, because a record cached by one case would spare a later one its lookup.
    const Case cases[] = {
        {"host", "b1", {}, 0, {"getAsset"}, "Hb1", "h-b1", 99},
        {"host", "QuenServer", {}, 0, {"getAsset"}, "HQuenServer", "srv.test", 7443},
        {"host", "b2", {15}, 29, {"getAsset"}, nullptr, nullptr, 0},
        {"asset", "b3", {13}, 13, {"getAsset"}, nullptr, nullptr, 0},
        {"host", "b4", {21}, 30, {"getAsset"}, nullptr, nullptr, 0},
        {"endpoint", "e2", {}, 0, {"getEndpointData", "getAsset"}, "Ha-e2", "h-a-e2", 99},
        {"endpoint", "e3", {15}, 73, {"getEndpointData"}, nullptr, nullptr, 0},
        {"endpoint", "e4", {13}, 13, {"getEndpointData"}, nullptr, nullptr, 0},
        {"endpoint", "e5", {0, 15}, 29, {"getEndpointData", "getAsset"}, nullptr, nullptr, 0},
        {"endpoint", "e6", {28}, 30, {"getEndpointData"}, nullptr, nullptr, 0},
    };
    for (const Case& c : cases) {
        LookupAnswers answers(root);
        answers.codes = c.codes;
        size_t before = fakenet::madeSoFar().size();
        auto n = firstComponent(c.cls, c.id);
        ResolveContext rc(session, n.get(), nullptr);
        EXPECT_EQ(Directory::resolveToDomain(&rc, nullptr, nullptr), c.rv) << c.id;
        EXPECT_EQ(answers.ops, c.ops) << c.id;
        // "/endpoint:id=..." for an endpoint, "/asset:id=..." for the others.
        ASSERT_FALSE(answers.asked.empty()) << c.id;
        bool endpoint = strcmp(c.cls, "endpoint") == 0;
        // Only the first question is compared. A successful endpoint case asks a second one, for
        // the asset its record names.
        EXPECT_EQ(answers.asked[0], std::string(endpoint ? "endpoint|" : "asset|") + c.id + "|1");
        auto made = fakenet::madeSoFar();
        if (c.rv != 0) {
            EXPECT_EQ(made.size(), before) << c.id;
            continue;
        }
        ASSERT_EQ(made.size(), before + 1) << c.id;
        EXPECT_EQ(made.back().key, c.key);
        EXPECT_EQ(made.back().assetHost, c.dialHost);
        EXPECT_EQ(made.back().assetPort, c.port);
        EXPECT_EQ(rc._spi, made.back().provider);
    }
    // What was fetched is cached for the next resolution.
    std::unique_ptr<Endpoint> ep(AssetCache::assetCacheLookupEndpoint("e2"));
    ASSERT_NE(ep, nullptr);
    EXPECT_STREQ(ep->asset, "a-e2");
    std::unique_ptr<Asset> server(AssetCache::assetCacheLookup("QuenServer"));
    ASSERT_NE(server, nullptr);
    EXPECT_STREQ(server->hostname, "srv.test");
    ExecDirThread::stopAndJoin();
}

// Tests the condition up to 5000 times with 2 ms between tries, roughly ten seconds, and once more
// at the end for the return value. The condition is therefore evaluated repeatedly and must not
// change what it looks at.
template <class Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 5000 && !pred(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return pred();
}

// Follows one execute through all its stages: the record is fetched through the session's
// provider, a new provider is made from it, the rest of the name is resolved there, and the
// operation is sent to the object found. The test plays the remote side, answering first the
// resolve and then the execute.
TEST_F(OpenProviderTest, AnExecuteOnANewAssetFetchesItsRecordThenRunsThroughItsNewProvider) {
    ExecDirThread::ensureStarted(false);
    struct Case {
        const char* text;
        const char* key;
        const char* dialHost;  // from the fetched record
        std::vector<std::string> ops;
    };
    const Case cases[] = {
        {"//host:id=z1/x:", "Hz1", "h-z1", {"getAsset"}},
        // Two lookups, each resumed through the cache its completion fed.
        {"//endpoint:id=z2/x:", "Ha-z2", "h-a-z2", {"getEndpointData", "getAsset"}},
    };
    for (const Case& c : cases) {
        LookupAnswers answers(root);
        size_t before = fakenet::madeSoFar().size();
        auto n = name(c.text);
        FutureResult* fr = session->execute(n.get(), nullptr, "op", nullptr);
        ASSERT_TRUE(eventually([&] {
            auto made = fakenet::madeSoFar();
            // A new provider is not enough to go on, since it is made before its first resolve is
            // sent. The size test comes first so that `back()` refers to this case's provider.
            return made.size() > before && !made.back().provider->sentResolves().empty();
        })) << c.text;
        auto made = fakenet::madeSoFar();
        ASSERT_EQ(made.size(), before + 1) << c.text;
        EXPECT_EQ(made.back().key, c.key);
        EXPECT_EQ(made.back().assetHost, c.dialHost) << "the record the lookup fetched";
        FakeNetProvider* agent = made.back().provider;
        auto sent = agent->sentResolves();
        ASSERT_EQ(sent.size(), 1u);
        // The new provider resolves only what is left of the name, "x:", under the object named by
        // its key.
        EXPECT_EQ(sent[0].parent, c.key);
        EXPECT_EQ(sent[0].component, "x:");
        ASSERT_TRUE(FakeNetProvider::answerResolve(sent[0].eventId, "X"));
        ASSERT_TRUE(eventually([&] { return !agent->sentExecutes().empty(); }));
        auto executes = agent->sentExecutes();
        // The request carries the id of the caller's result, and it is by this id that the answer
        // below finds its way back to `fr`.
        EXPECT_EQ(executes[0].id, fr->_id);
        EXPECT_EQ(executes[0].object, "X");
        EXPECT_EQ(executes[0].operation, "op");
        auto* answer = new FutureResult(nullptr);
        answer->_result = new Any(5);
        answer->_complete = true;
        Directory::executeComplete(fr->_id, answer, agent->connection.load());
        ASSERT_TRUE(eventually([&] {
            // The completion arrives from another thread, so the flag, and further down the
            // result, are read under the lock that belongs to them.
            fr->_waitBlock.lock();
            bool done = fr->_complete;
            fr->_waitBlock.unlock();
            return done;
        }));
        fr->_waitBlock.lock();
        EXPECT_FALSE(fr->_isError) << fr->_errorCode;
        ASSERT_NE(fr->_result, nullptr);
        EXPECT_EQ(fr->_result->getInt32(), 5);
        fr->_waitBlock.unlock();
        EXPECT_EQ(answers.ops, c.ops) << "each record fetched once";
        // Running the operation opened no second provider; the one made for the lookup's record
        // served both the resolve and the execute.
        EXPECT_EQ(fakenet::madeSoFar().size(), before + 1);
        FutureResult::destroy(fr);
    }
    ExecDirThread::stopAndJoin();
}

// Records the lock count it was reset under.
class ResettableNet : public FakeNetProvider {
  public:
    explicit ResettableNet(const char* key) : FakeNetProvider(key) {}
    void forceReset2() override {
        // Counted before the base class does its work, so the number shows whether the caller was
        // holding the provider during the reset. It stays -1 on a provider that was not reset.
        locksDuringReset = lockCount(this);
        FakeNetProvider::forceReset2();
    }
    int locksDuringReset = -1;
};

// Lists four providers by hand and resets by name. Only an ordinary listed provider, neither
// marked nor temporary, is reset, and a well-formed name that finds none still returns 0. A domain
// without a name gives 6, a host without an id 7, and a temp component 12.
TEST_F(OpenProviderTest, ForcedReconnectionRedialsTheListedProviderOfTheName) {
    auto* dx = new ResettableNet("Dx");
    auto* hy = new ResettableNet("Hy");
    auto* markedDz = new ResettableNet("Dz");
    auto* tempHt = new ResettableNet("Ht");
    {
        // The four are listed before the flags below are set; no sweep runs in this test, so
        // nothing acts on them in the meantime.
        CriticalBlockGuard g(_providerCb);
        for (auto* p : {dx, hy, markedDz, tempHt})
            Directory::pushProvider(
                new Directory::ProviderEntry{p, strdup(p->getDomainGuid()), 0, nullptr});
    }
    markedDz->_markedForDeletion = true;
    tempHt->_temporary = true;
    struct Case {
        const char* text;
        int code;
        ResettableNet* reset;
    };
    // The asset case names the same key, "Hy", as the host case, and the last case differs from
    // the first in having a single slash. Both providers are listed and usable, so the class and
    // the leading slashes alone decide that nothing is reset.
    const Case cases[] = {
        {"//domain:name=x/a:", 0, dx},
        {"//host:id=y", 0, hy},
        {"//domain:name=z", 0, nullptr},  // marked: not taken
        {"//host:id=t", 0, nullptr},      // temporary: not taken
        {"//host:id=none", 0, nullptr},
        {"//asset:id=y", 0, nullptr},  // only domain and host names are reset
        {"//temp:hostname=t,port=1", 12, nullptr},
        {"//domain:id=x", 6, nullptr},
        {"//host:name=y", 7, nullptr},
        {"/domain:name=x", 0, nullptr},
    };
    // How many of each provider's events earlier cases have already accounted for; a missing entry
    // starts at 0. Only events past that point are compared, so the reset of `dx` in the first
    // case does not count against later ones.
    std::map<ResettableNet*, size_t> seen;
    for (const Case& c : cases) {
        auto n = name(c.text);
        ResolveContext rc(session, n.get(), nullptr);
        EXPECT_EQ(Directory::resetDomain(&rc, nullptr, nullptr), c.code) << c.text;
        for (ResettableNet* p : {dx, hy, markedDz, tempHt}) {
            auto all = p->sent.events();
            std::vector<std::string> sent(all.begin() + seen[p], all.end());
            seen[p] = all.size();
            if (p == c.reset) {
                EXPECT_EQ(sent, (std::vector<std::string>{"forceReset1", "forceReset2"})) << c.text;
                EXPECT_GT(p->locksDuringReset, 0) << "the sweep could delete it meanwhile";
                // The lock taken for the reset must be given back, or the sweep could not retire
                // the provider later.
                EXPECT_EQ(lockCount(p), 0);
            } else {
                EXPECT_TRUE(sent.empty()) << c.text << " reset " << p->getDomainGuid();
            }
        }
    }
    markedDz->_markedForDeletion = false;
}

}  // namespace
