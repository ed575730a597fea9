// Alert listeners registered through a session and asset monitoring started by
// a server, against the test peer playing the domain server a viewer syncs
// with and the agent a server manages, over loopback TLS. The directory's
// times run at a twentieth of real time; every wait is bounded.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/principal.h"
#include "dir/alertlistener.h"
#include "dir/asset.h"
#include "dir/assetcache.h"
#include "dir/directory.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "dir/resolvecontext.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/any.h"
#include "object/dirname.h"
#include "object/rule.h"
#include "tests/dir/netclientfixture.h"
#include "tests/dir/spifixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

// The peer's and the logins' chains verify: the sessions read their
// principals from their certificates.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env(0.05, true));

// The list makeAlert uses by default; each principal in these tests may read an alert that carries
// it.
const char kEveryone[] = "u`````A,everyone@builtin/g,Read";

// Events in order, from any thread.
struct Journal {
    // Guards events, which callbacks append to from other threads while the test thread reads.
    std::mutex m;
    std::vector<std::string> events;
    void add(const std::string& e) {
        std::lock_guard<std::mutex> g(m);
        events.push_back(e);
    }
    // Returns a copy, so the caller can compare or count without holding the lock while more
    // events come in.
    std::vector<std::string> snapshot() {
        std::lock_guard<std::mutex> g(m);
        return events;
    }
    size_t count(const std::string& e) {
        size_t n = 0;
        // Goes through snapshot and takes no lock itself, as std::mutex must not be locked twice
        // by one thread. Each match adds 1.
        for (const std::string& s : snapshot()) n += s == e;
        return n;
    }
    // Waits for at least n, so it does not notice surplus events; tests that need an exact number
    // compare the snapshot afterwards.
    bool waitCount(const std::string& e, size_t n, int ms = 8000) {
        return waitFor([&] { return count(e) >= n; }, ms);
    }
};

// Records "connected", "disconnected", "start", "end", "update:<message id>"
// and "clear:<alert id>", and keeps the alerts it is given (its own).
class Listener : public AlertListener {
  public:
    // Takes ownership of the alert. It is stored before the event is recorded, so a test that has
    // waited for an update event will find the alert through alert().
    void alertUpdated(Alert* alert) override {
        // The exchange clears the flag, so setting it delays a single update by 50 ms. The sleep
        // comes before the lock is taken and does not hold up alert().
        if (slowFirst.exchange(false)) usleep(50000);
        {
            std::lock_guard<std::mutex> g(_m);
            alerts.emplace_back(alert);
        }
        j.add(std::string("update:") + (alert->getId() ? alert->getId() : ""));
    }
    void alertDestroyed(const char* id) override { j.add(std::string("clear:") + id); }
    void onAlertListenerConnected() override { j.add("connected"); }
    void onAlertListenerDisconnected() override { j.add("disconnected"); }
    void onStartSync() override { j.add("start"); }
    void onEndSync() override { j.add("end"); }

    // Indexes updates in order of arrival, repeats included, and gives null past the end. The
    // pointer stays good as long as the listener, since entries are not removed and a growing
    // vector moves the unique_ptrs, not the alerts.
    Alert* alert(size_t i) {
        std::lock_guard<std::mutex> g(_m);
        return i < alerts.size() ? alerts[i].get() : nullptr;
    }

    Journal j;
    std::atomic<bool> slowFirst{false};

  private:
    std::mutex _m;
    std::vector<std::unique_ptr<Alert>> alerts;
};

// Records what a managing server is told, each event with the agent's id. Unlike Listener it keeps
// no alert, but copies the message id into the event at once.
class Managed : public ManagedConnectionListener {
  public:
    void alertUpdated(const char* id, Alert* alert, Asset*) override {
        j.add("update:" + s(id) + ":" + s(alert->getId()));
    }
    void alertCleared(const char* id, const char* alertId, Asset*) override {
        j.add("clear:" + s(id) + ":" + s(alertId));
    }
    void syncStarted(const char* id) override { j.add("syncStarted:" + s(id)); }
    void agentReady(const char* name, const char* id, const char*) override {
        j.add("ready:" + s(name) + ":" + s(id));
    }
    void agentConnected(const char* id) override { j.add("connected:" + s(id)); }
    void agentDisconnected(const char* id) override { j.add("disconnected:" + s(id)); }
    void agentRemoved(const char* id) override { j.add("removed:" + s(id)); }
    void agentFailed(const char* id, const char* text, Asset*) override {
        j.add("failed:" + s(id) + ":" + s(text));
    }
    Journal j;

  private:
    // Constructing a std::string from a null pointer is undefined, so null becomes the word "null"
    // and shows in the journal.
    static std::string s(const char* t) { return t ? t : "null"; }
};

// An alert about agent a1's disk, named by its message id, with an argument
// and an attribute; `acl` null leaves it without an access list.
std::unique_ptr<Alert> makeAlert(const char* name, const char* acl = kEveryone) {
    auto a = std::make_unique<Alert>(DirName::createFromString("/asset:id=a1", nullptr),
                                     DirName::createFromString("/asset:id=a1/disk", nullptr),
                                     false);
    // The name goes in as the message id, which the listeners record: makeAlert("held") appears as
    // "update:held". Clearances are matched by guid instead.
    a->update(3, 17, name, new Any("92%"), nullptr);
    a->addAttribute("mount", new Any("/var"), 0);
    if (acl != nullptr) {
        Acl list(acl);
        a->setAcl(&list);
    }
    return a;
}

// Copies the text into a string and frees the original; a null result becomes an empty string.
std::string textOf(Translatable* t) {
    char* s = t->toString(nullptr);
    std::string out = s ? s : "";
    free(s);
    return out;
}

int seenCount(Peer& peer, int wireCode, bool* anyRefused = nullptr) {
    int n = 0;
    for (const dirpeer::Seen& s : peer.seen()) {
        if (s.wireCode != wireCode) continue;
        n++;
        // The flag is set to true but not reset, so the caller must start it at false.
        if (anyRefused != nullptr && s.refused) *anyRefused = true;
    }
    return n;
}

// Deletes every listed provider (before the listeners they call go), then the
// session.
void endAll(Directory* session) {
    for (;;) {
        Directory::ProviderEntry* e;
        {
            // The entry is unlinked under the lock but deleted after the lock is released, so the
            // provider's destructor does not run inside it. The head is read afresh each round, as
            // the list may have changed in between.
            CriticalBlockGuard g(_providerCb);
            e = Directory::_providerList;
            if (e == nullptr) break;
            Directory::unlinkProvider(nullptr, e);
        }
        delete e->provider;
        free(e->key);
        delete e;
    }
    // The asset tests pass null here to end just the providers, leaving the session to TearDown.
    Directory::dispose(session);
}

// Ends a session and every provider at the end of its scope: declared after
// the listeners the providers call.
struct Ending {
    Directory* session;
    ~Ending() { endAll(session); }
};

// A client login dialling the peer as its domain server.
Directory* clientOf(Peer& peer) {
    const certs::Fixture& fx = certs::get();
    // Takes extra references for the session, so the shared fixture's certificate and key remain
    // for the next login.
    X509_up_ref(fx.principal.cert);
    EVP_PKEY_up_ref(fx.principal.key);
    std::string port = std::to_string(peer.port());
    int status = -1;
    Directory* d = Directory::startClientDirectoryService(nullptr, "127.0.0.1", port.c_str(),
                                                          fx.principal.cert, fx.principal.key,
                                                          &status);
    // ASSERT macros return without a value and cannot be used in this function, so a failed start
    // is noted here and callers test for null themselves.
    EXPECT_NE(nullptr, d) << status;
    return d;
}

// The cast is unchecked; it is for sessions from clientOf, whose provider is a network client.
NetClientSPI* providerOf(Directory* d) {
    return static_cast<NetClientSPI*>(d->_provider);
}

class AlertMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override { registerNetClientFactories(); }
};

TEST_F(AlertMonitorTest, OneViewerSyncWhetherTheListenerCameBeforeOrAfterTheConnection) {
    for (bool before : {true, false}) {
        SCOPED_TRACE(before ? "before" : "after");
        Peer peer(peerOptions());
        auto held = makeAlert("held");
        peer.raiseAlert(*held);
        // In the "before" case the peer refuses at first, which keeps the session unconnected
        // until the listener is registered. Lifting the fault further down lets the connection
        // come about.
        if (before) peer.setFault(0, Fault::RefuseType);
        Listener l;
        Directory* session = clientOf(peer);
        ASSERT_NE(nullptr, session);
        // Locals are destroyed in reverse order, so the providers end while the listener and the
        // peer still exist.
        Ending ending{session};
        NetClientSPI* spi = providerOf(session);
        if (!before) {
            ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, 8000));
        }
        // Starts at -1 so that a status the call left untouched cannot pass for success.
        int status = -1;
        session->addAlertListener(nameOf("/").get(), &l, &status);
        EXPECT_EQ(0, status);
        if (before) {
            EXPECT_FALSE(spi->isConnected());
            peer.setFault(0, Fault::None);
        }
        ASSERT_TRUE(l.j.waitCount("end", 1));
        // Late duplicates would come within a few of the provider's ticks.
        usleep(300000);
        bool refused = false;
        EXPECT_EQ(1, seenCount(peer, P::M_INITIATE_ALERT_VIEWER_SYNC, &refused));
        EXPECT_FALSE(refused) << "the sync carries the session's principal";
        // The whole journal is compared, so a repeated announcement or alert fails as well.
        // "connected" is expected even when the connection was there before the listener.
        EXPECT_EQ((std::vector<std::string>{"connected", "start", "update:held", "end"}),
                  l.j.snapshot());
    }
}

TEST_F(AlertMonitorTest, TwoListenersGetDistinctAlertsOfTheSameContent) {
    Peer peer(peerOptions());
    auto held = makeAlert("held");
    peer.raiseAlert(*held);
    Listener first, second;
    Directory* session = clientOf(peer);
    ASSERT_NE(nullptr, session);
    Ending ending{session};
    ASSERT_TRUE(waitFor([&] { return providerOf(session)->isConnected(); }, 8000));
    session->addAlertListener(nameOf("/").get(), &first, nullptr);
    ASSERT_TRUE(first.j.waitCount("end", 1));
    // Registered after the first sync has ended, so this listener cannot share it and a second one
    // is needed to bring it the held alert.
    session->addAlertListener(nameOf("/").get(), &second, nullptr);
    // Each registration asked for a sync; both listeners hear the second.
    ASSERT_TRUE(second.j.waitCount("end", 1));
    ASSERT_TRUE(first.j.waitCount("end", 2));
    auto raised = makeAlert("raised");
    EXPECT_EQ(1, peer.raiseAlert(*raised));
    ASSERT_TRUE(first.j.waitCount("update:raised", 1));
    ASSERT_TRUE(second.j.waitCount("update:raised", 1));

    // The positions differ because first heard the held alert in both syncs and second in one.
    Alert* a = first.alert(2);   // held, held, raised
    Alert* b = second.alert(1);  // held, raised
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    // A listener deletes the alerts it is given, so two listeners sharing one object would free it
    // twice.
    EXPECT_NE(a, b);
    EXPECT_STREQ(raised->getGuid(), a->getGuid());
    EXPECT_EQ(textOf(raised.get()), textOf(a));
    EXPECT_EQ(textOf(a), textOf(b));
    EXPECT_EQ(1, b->getArgumentCount());
    ASSERT_NE(nullptr, b->getAcl());
    EXPECT_STREQ(kEveryone, b->getAcl()->getText());
    // The access list must be separate as well, although its text is the same.
    EXPECT_NE(a->getAcl(), b->getAcl());
}

TEST_F(AlertMonitorTest, AListenerIsGivenOnlyTheAlertsItsPrincipalMayRead) {
    Peer peer(peerOptions());
    auto everyone = makeAlert("everyone");
    auto bobs = makeAlert("bobs", "u`````A,bob@corp/u,Read");
    auto unlisted = makeAlert("unlisted", nullptr);  // administrators only
    for (Alert* a : {everyone.get(), bobs.get(), unlisted.get()}) peer.raiseAlert(*a);
    // Holds the connection back while the three listeners register, so that a single sync serves
    // them all and each journal has one start and one end.
    peer.setFault(0, Fault::RefuseType);
    Listener asRoot, asBob, asSession;
    Directory* session = clientOf(peer);
    ASSERT_NE(nullptr, session);
    Ending ending{session};
    // Root is named in neither list and reads all three alerts through the Administrators group.
    // Bob is in Users only, so he gets "bobs" by name and "everyone" through the general list.
    Principal root("1,`root,tok,g`root@corp/u,tok,Administrators@corp/g`", "corp", "PV", 1);
    Principal bob("1,`bob,tok,g`bob@corp/u,tok,Users@corp/g`", "corp", "PV", 2);
    // A registration is tied to the principal in force at the time of the call, so each one sits
    // between substituteUser and revertUser. After the loop the session acts as itself again.
    for (auto [who, l] : {std::pair<Principal*, Listener*>{&root, &asRoot}, {&bob, &asBob}}) {
        session->substituteUser(who);
        session->addAlertListener(nameOf("/").get(), l, nullptr);
        session->revertUser();
    }
    // The last one's principal (the certificate's) asks for the sync.
    session->addAlertListener(nameOf("/").get(), &asSession, nullptr);
    peer.setFault(0, Fault::None);
    for (Listener* l : {&asRoot, &asBob, &asSession}) ASSERT_TRUE(l->j.waitCount("end", 1));
    for (Alert* a : {everyone.get(), bobs.get(), unlisted.get()})
        peer.clearAlert(a->getGuid());
    // The alert without a list is cleared last and only the administrator hears of it, so this
    // event marks the end of all clearances.
    ASSERT_TRUE(asRoot.j.waitCount(std::string("clear:") + unlisted->getGuid(), 1));

    auto cleared = [](const std::unique_ptr<Alert>& a) {
        return std::string("clear:") + a->getGuid();
    };
    // Clearances are filtered like updates: a listener that was not given an alert is not told of
    // its end either. That is why the session's own listener expects one clearance out of three.
    struct Case {
        const char* who;
        Listener* l;
        std::vector<std::string> want;
    } cases[] = {
        {"administrator", &asRoot,
         {"connected", "start", "update:everyone", "update:bobs", "update:unlisted", "end",
          cleared(everyone), cleared(bobs), cleared(unlisted)}},
        {"named in one list", &asBob,
         {"connected", "start", "update:everyone", "update:bobs", "end", cleared(everyone),
          cleared(bobs)}},
        {"neither", &asSession,
         {"connected", "start", "update:everyone", "end", cleared(everyone)}},
    };
    // The clearances are pushed in one order to one connection: the last one
    // reached the administrator, so every earlier one reached the others.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.who);
        EXPECT_EQ(c.want, c.l->j.snapshot());
    }
}

TEST_F(AlertMonitorTest, UpdatesAndClearancesArrivingInBurstsKeepTheirOrder) {
    Peer peer(peerOptions());
    Listener l;
    Directory* session = clientOf(peer);
    ASSERT_NE(nullptr, session);
    Ending ending{session};
    session->addAlertListener(nameOf("/").get(), &l, nullptr);
    // With the sync over, all further events come from the bursts.
    ASSERT_TRUE(l.j.waitCount("end", 1));
    // The first callback dawdles, so the later ones queue up behind it.
    l.slowFirst = true;
    // Starts from the events already recorded, "connected", "start" and "end", so the final
    // comparison can cover the whole journal.
    std::vector<std::string> want = l.j.snapshot();
    std::vector<std::unique_ptr<Alert>> alerts;
    for (int burst = 0; burst < 3; burst++) {
        peer.beginBurst();
        for (int i = 0; i < 40; i++) {
            std::string name = "a" + std::to_string(alerts.size());
            alerts.push_back(makeAlert(name.c_str()));
            ASSERT_EQ(1, peer.raiseAlert(*alerts.back()));
            want.push_back("update:" + name);
            // For i = 2 in the first burst, a2 is raised, a1 is cleared and a2 is raised again.
            // This happens 13 times in 40 steps, so a burst gives 40 + 26 = 66 events and three
            // give 198, on top of the 3 from the sync.
            if (i % 3 == 2) {
                // The one before, then this one once more.
                Alert* earlier = alerts[alerts.size() - 2].get();
                peer.clearAlert(earlier->getGuid());
                want.push_back(std::string("clear:") + earlier->getGuid());
                peer.raiseAlert(*alerts.back());
                want.push_back("update:" + name);
            }
        }
        peer.endBurst();
    }
    // Waits on the number alone: a lost event runs into the time limit here, and a misplaced one
    // fails the comparison below.
    ASSERT_TRUE(waitFor([&] { return l.j.snapshot().size() >= want.size(); }, 10000));
    EXPECT_EQ(want, l.j.snapshot());
}

// A registration meeting the connection's completion from another thread:
// whichever covers it, the listener is announced once and one sync is asked.
TEST(AlertMonitorStressTest, ARegistrationMeetingTheCompletionIsCoveredOnce) {
    registerNetClientFactories();
    for (int round = 0; round < 16; round++) {
        SCOPED_TRACE(round);
        Peer peer(peerOptions());
        Listener l;
        Directory* session = clientOf(peer);
        ASSERT_NE(nullptr, session);
        Ending ending{session};
        NetClientSPI* spi = providerOf(session);
        // From the dial on, a little later each round.
        ASSERT_TRUE(waitFor([&] { return spi->currentConnection() != nullptr; }, 8000));
        std::thread adder([&] {
            // Delays run from 0 to 10.5 ms in steps of 1.5 ms, and sixteen rounds try each of the
            // eight twice.
            usleep(static_cast<useconds_t>((round % 8) * 1500));
            session->addAlertListener(nameOf("/").get(), &l, nullptr);
        });
        // The test thread just waits here; the registration meets the thread that completes the
        // connection.
        adder.join();
        ASSERT_TRUE(l.j.waitCount("end", 1));
        // Leaves time for a second sync to show up, in case both sides should ask for one.
        usleep(100000);
        EXPECT_EQ(1, seenCount(peer, P::M_INITIATE_ALERT_VIEWER_SYNC));
        EXPECT_EQ((std::vector<std::string>{"connected", "start", "end"}), l.j.snapshot());
    }
}

RuleSet** twoRuleSets(const char*) {
    // Three zeroed slots for two sets leave a null at the end as the terminator, which is how the
    // agent comes to be sent a count of 2.
    auto** sets = static_cast<RuleSet**>(calloc(3, sizeof(RuleSet*)));
    sets[0] = new RuleSet();
    sets[1] = new RuleSet();
    return sets;
}

// A server's session over its own directory, managing agent a1 (the peer).
class AssetMonitorTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerNetClientFactories();
        // A global hook, so it is set before a monitor starts and taken back in TearDown to keep
        // it out of other tests.
        _ruleHelperFn = twoRuleSets;
        const certs::Fixture& fx = certs::get();
        X509_up_ref(fx.leaf.cert);
        EVP_PKEY_up_ref(fx.leaf.key);
        session = Directory::startServerDirectoryService(&host, fx.leaf.cert, fx.leaf.key, "dom",
                                                         nullptr);
        ASSERT_NE(nullptr, session);
        // Gives the name a1 a record with the peer's port and key, without which the tests could
        // not reach the agent by that name.
        cacheRecord("a1");
    }
    void TearDown() override {
        // The test body's locals are gone by now, listeners included, so providers that call them
        // must have been ended there already. What is left here is mainly the session.
        endAll(session);
        _ruleHelperFn = nullptr;
        // The body is empty on purpose. The loop runs until neither id has a record, as a test may
        // cache one id several times and leftovers would reach the next test.
        while (AssetCache::forceRemove("a1") || AssetCache::forceRemove("a2")) {
        }
    }
    // The record provider opening finds (it lives 31 s, scaled).
    void cacheRecord(const char* id) {
        Asset a = agentRecord(agent.port(), agent.keyOnFilePem());
        // The id is replaced in the local record before it is cached, so one peer can stand behind
        // several ids.
        free(a.id);
        a.id = strdup(id);
        AssetCache::addAssetCache(&a);
    }
    NetClientSPI* provider() {
        // The lookup walks a list that other threads change, so it holds the same lock as endAll.
        // The result is null while no provider is open under the key.
        CriticalBlockGuard g(_providerCb);
        Directory::ProviderEntry* e =
            Directory::findProvider("Ha1", [](DirectorySPI*) { return true; });
        return e ? static_cast<NetClientSPI*>(e->provider) : nullptr;
    }
    // Opens a1's provider and waits for its connection.
    void openConnected() {
        auto name = nameOf("//asset:id=a1");
        {
            // Resolving the name is what opens the provider. The context ends with this block,
            // before the wait for the connection.
            ResolveContext rc(session, name.get(), nullptr);
            ASSERT_EQ(0, Directory::resolveToDomain(&rc, nullptr, nullptr));
        }
        ASSERT_NE(nullptr, provider());
        ASSERT_TRUE(waitFor([&] { return provider()->isConnected(); }, 8000));
    }
    void start(Managed* m) {
        int status = -1;
        session->startAssetMonitor(nameOf("//asset:id=a1").get(), m, &status);
        EXPECT_EQ(0, status);
    }

    // Declared ahead of host and session, so the peer is listening by the time SetUp asks for its
    // port, and it is destroyed after them. The lambda is called in place to change the role in
    // the default options.
    Peer agent{[] {
        Peer::Options o = peerOptions();
        o.role = dirpeer::Role::Agent;
        return o;
    }()};
    HostSPI host;
    Directory* session = nullptr;
};

// Whether a1's provider was open and connected before the monitor started.
class AssetMonitorSwapTest : public AssetMonitorTest, public ::testing::WithParamInterface<bool> {};

TEST_P(AssetMonitorSwapTest, ASecondStartOnlySwapsTheListener) {
    Managed first, second;
    // Holds no session: it ends the providers while both listeners still exist, and TearDown
    // disposes of the session.
    Ending ending{nullptr};
    if (GetParam()) {
        ASSERT_NO_FATAL_FAILURE(openConnected());
    }
    start(&first);
    // "ready" is the last of the three starting events, so the snapshot taken next is complete.
    ASSERT_TRUE(first.j.waitCount("ready:agent one:a1", 1));
    EXPECT_EQ((std::vector<std::string>{"connected:a1", "syncStarted:a1", "ready:agent one:a1"}),
              first.j.snapshot());
    start(&second);
    auto raised = makeAlert("raised");
    EXPECT_EQ(1, agent.raiseAlert(*raised));
    ASSERT_TRUE(second.j.waitCount("update:a1:raised", 1));
    // The second listener sees the new alert and nothing else: there is no repeat of "connected",
    // "syncStarted" or "ready" for it.
    EXPECT_EQ((std::vector<std::string>{"update:a1:raised"}), second.j.snapshot());
    EXPECT_EQ(3u, first.j.snapshot().size()) << "the first is neither told nor removed";

    std::vector<Peer::Notice> pushes = agent.ruleSetPushes();
    // One push and one sync in all show that the second start did not set the agent up again.
    ASSERT_EQ(1u, pushes.size());
    EXPECT_EQ("dom", pushes[0].domain);
    EXPECT_EQ("a1", pushes[0].asset);
    EXPECT_EQ(2, pushes[0].ruleSets);
    EXPECT_EQ(1, seenCount(agent, P::M_INITIATE_ALERT_SERVER_SYNC));
    EXPECT_TRUE(agent.unmanagedNotices().empty());
    // The provider's end removes the agent from the listener it has.
    endAll(nullptr);
    EXPECT_EQ("removed:a1", second.j.snapshot().back());
}

// Runs the test with false and with true. With false, the first start has to open the provider
// itself.
INSTANTIATE_TEST_SUITE_P(Open, AssetMonitorSwapTest, ::testing::Bool());

TEST_F(AssetMonitorTest, StoppingTellsTheAgentRemovesItAndEmptiesItsCachedRecords) {
    Managed m;
    Ending ending{nullptr};
    ASSERT_NO_FATAL_FAILURE(openConnected());
    start(&m);
    ASSERT_TRUE(m.j.waitCount("ready:agent one:a1", 1));
    // Adds two more records for a1 and one for a2, to tell removing all of an agent's records from
    // removing one, or from emptying the cache.
    cacheRecord("a1");
    cacheRecord("a1");
    cacheRecord("a2");
    int status = -1;
    session->stopAssetMonitor(nameOf("//asset:id=a1").get(), &status);
    EXPECT_EQ(0, status);
    // Checked without a wait: the removal is reported before stopAssetMonitor returns. The notice
    // to the agent crosses the network and is waited for below.
    EXPECT_EQ("removed:a1", m.j.snapshot().back());
    std::unique_ptr<Asset> a1(AssetCache::assetCacheLookup("a1"));
    std::unique_ptr<Asset> a2(AssetCache::assetCacheLookup("a2"));
    EXPECT_EQ(nullptr, a1) << "every record of the agent";
    EXPECT_NE(nullptr, a2) << "and only of the agent";
    ASSERT_TRUE(waitFor([&] { return !agent.unmanagedNotices().empty(); }, 5000));
    std::vector<Peer::Notice> told = agent.unmanagedNotices();
    ASSERT_EQ(1u, told.size());
    EXPECT_EQ("dom", told[0].domain);
    EXPECT_EQ("a1", told[0].asset);
    // No longer managed: the agent's alerts reach nobody, and a second stop
    // changes nothing.
    auto raised = makeAlert("raised");
    agent.raiseAlert(*raised);
    session->stopAssetMonitor(nameOf("//asset:id=a1").get(), &status);
    // Nothing is expected to arrive, so there is no event to wait for; a fixed pause gives a stray
    // alert or notice time to appear.
    usleep(200000);
    EXPECT_EQ(1u, agent.unmanagedNotices().size());
    EXPECT_EQ(0u, m.j.count("update:a1:raised"));
    EXPECT_EQ(1u, m.j.count("removed:a1"));
}

std::vector<AlertListener*> gLocal;
// The hook is a plain function pointer and cannot capture anything, so what it receives goes into
// a global.
void takeLocal(AlertListener* l) { gLocal.push_back(l); }

// A domain that a provider of the host's own serves.
TEST(AlertMonitorLocalTest, ADomainWithoutNetworkProviderGoesToTheHostHookOrNowhere) {
    spifix::TestSPI local;
    const certs::Fixture& fx = certs::get();
    X509_up_ref(fx.leaf.cert);
    EVP_PKEY_up_ref(fx.leaf.key);
    Directory* session =
        Directory::startServerDirectoryService(&local, fx.leaf.cert, fx.leaf.key, "dom", nullptr);
    ASSERT_NE(nullptr, session);
    Listener l;
    Managed m;
    // A registration reports 0 whether or not a hook is there to take the listener. A name without
    // a domain gives 6 and a null listener 24, and neither reaches the hook although one is set.
    struct Case {
        const char* name;
        bool hook;
        AlertListener* listener;
        int status;
        size_t reached;
    } cases[] = {
        {"/", true, &l, 0, 1},
        {"/", false, &l, 0, 0},
        {"//domain:", true, &l, 6, 0},  // no domain name: nothing registered
        {"/", true, nullptr, 24, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.hook ? " with hook" : " without hook"));
        // Emptied for each case, so the size counts this case's calls alone.
        gLocal.clear();
        addLocalAlertListener = c.hook ? takeLocal : nullptr;
        int status = -1;
        session->addAlertListener(nameOf(c.name).get(), c.listener, &status);
        EXPECT_EQ(c.status, status);
        // An ASSERT, since the element is read next and must exist.
        ASSERT_EQ(c.reached, gLocal.size());
        if (c.reached == 1) {
            EXPECT_EQ(&l, gLocal[0]);
        }
    }
    // Clears the global hook so that registrations in later tests do not end up in gLocal.
    addLocalAlertListener = nullptr;
    // Asset monitoring of such a domain does nothing.
    int status = -1;
    // With no network provider behind the domain, both calls report success and the listener hears
    // nothing.
    session->startAssetMonitor(nameOf("/").get(), &m, &status);
    EXPECT_EQ(0, status);
    session->stopAssetMonitor(nameOf("/").get(), &status);
    EXPECT_EQ(0, status);
    EXPECT_TRUE(m.j.snapshot().empty());
    EXPECT_TRUE(l.j.snapshot().empty());
    Directory::dispose(session);
}

}  // namespace
