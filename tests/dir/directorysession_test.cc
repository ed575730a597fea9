// Client sessions over a fake network provider: sharing providers through the
// provider list, the provider keys and their bound, substitute principals,
// dispose of a session that a provider holds, the two-pass idle sweep, the
// exec-dir thread shared by client sessions, and the sweep racing starts and
// disposes.

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <string.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/principal.h"
#include "coms/tlsutil.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/execdirthread.h"
#include "dir/listenerentry.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "dir/resolvecontext.h"
#include "object/mesg.h"
#include "runtime/log.h"
#include "tests/support/certfixture.h"

namespace {

std::atomic<int> _liveFakes{0};

// What the factory was asked for.
struct Made {
    std::string domain, host, port, key;
    bool attributes, rsaKey;
};
std::mutex _madeLock;
std::vector<Made> _made;

std::string orEmpty(const char* s) {
    return s ? s : "<null>";
}

// A network provider as the session sees one: it holds the session that made
// it (like the domain form does), keeps its own references to the session's
// certificate and key, goes idle on request and frees the session it holds
// from its destructor.
class FakeNet : public NetClientSPI {
  public:
    explicit FakeNet(Directory* session, bool lock = true) : _session(session) {
        if (session != nullptr) {
            if (lock) session->lockToSPI(this);
            if (session->_cert) {
                X509_up_ref(session->_cert);
                _cert = session->_cert;
            }
            if (session->_key) {
                EVP_PKEY_up_ref(session->_key);
                _key = session->_key;
            }
        }
        ++_liveFakes;
    }
    ~FakeNet() override {
        // The certificate is still ours, whatever happened to the session.
        if (_cert) {
            EXPECT_NE(X509_get_subject_name(_cert), nullptr);
        }
        Directory::testDispose(_session, this);
        X509_free(_cert);
        EVP_PKEY_free(_key);
        --_liveFakes;
    }
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*&) override {
        return 21;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char*, DirectoryEnumeration*) override {
        return 21;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override {
        return 21;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 21; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 21; }
    bool isIdle() override { return _idle.load(); }
    void closeDirectory() override {
        CriticalBlockGuard g(_lock);
        _markedForDeletion = true;
    }

    std::atomic<bool> _idle{true};
    Directory* _session;
    X509* _cert = nullptr;
    EVP_PKEY* _key = nullptr;
};

DirectorySPI* makeFake(Directory* session, const char* domain, const char* host, const char* port,
                       Attributes* attributes, const char* key, const RSA* rsaKey) {
    {
        std::lock_guard<std::mutex> g(_madeLock);
        _made.push_back(Made{orEmpty(domain), orEmpty(host), orEmpty(port), orEmpty(key),
                             attributes != nullptr, rsaKey != nullptr});
    }
    return new FakeNet(session);
}

struct Listener : DirectoryListener {
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override {}
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override {}
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override {}
    void onLostConnection() override {}
    void onConnected() override {}
};

const char kAlice[] = "1,`alice,tok,g1`alice@prod,tok,Users`";
const char kBob[] = "1,`bob,tok,g2`bob@prod,tok,Administrators`";

X509* makeLoginCert(const char* principal) {
    const certs::Fixture& f = certs::get();
    certs::Options o;
    o.cn = "login.test";
    o.key = f.ec.key;
    o.issuer = f.ca.cert;
    o.issuerKey = f.ca.key;
    o.hasPrincipal = true;
    o.principal = principal;
    o.hasDomain = true;
    o.domain = "sig";
    return certs::makeCert(o);
}

class SessionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { _aliceCert = makeLoginCert(kAlice); }
    static void TearDownTestSuite() {
        X509_free(_aliceCert);
        _aliceCert = nullptr;
    }
    void SetUp() override {
        s_setTrustFile(certs::get().caFile.c_str());
        setNetworkProviderFactory(makeFake);
        std::lock_guard<std::mutex> g(_madeLock);
        _made.clear();
    }
    void TearDown() override {
        for (int i = 0; i < 3 && listLength() > 0; ++i) Directory::testIdleProviders();
        EXPECT_EQ(listLength(), 0);
        EXPECT_EQ(_liveFakes.load(), 0);
        EXPECT_EQ(_execDirThread.load(), nullptr);
        setNetworkProviderFactory(nullptr);
        s_setTrustFile(nullptr);
    }

    // A client login; the session gets its own references.
    static Directory* login(const char* domain, const char* host = "dm.test",
                            const char* port = "14000", int* status = nullptr) {
        X509_up_ref(_aliceCert);
        EVP_PKEY* key = certs::get().ec.key;
        EVP_PKEY_up_ref(key);
        return Directory::startClientDirectoryService(domain, host, port, _aliceCert, key, status);
    }
    static int listLength() {
        CriticalBlockGuard g(_providerCb);
        int n = 0;
        for (auto* e = Directory::_providerList; e; e = e->next) ++n;
        return n;
    }
    static Directory::ProviderEntry* entryOf(const char* key) {
        CriticalBlockGuard g(_providerCb);
        for (auto* e = Directory::_providerList; e; e = e->next)
            if (strcmp(e->key, key) == 0) return e;
        return nullptr;
    }
    static int countOf(const char* key) {
        Directory::ProviderEntry* e = entryOf(key);
        CriticalBlockGuard g(_providerCb);
        return e ? e->count : -1;
    }
    static std::vector<std::string> keys() {
        CriticalBlockGuard g(_providerCb);
        std::vector<std::string> out;
        for (auto* e = Directory::_providerList; e; e = e->next) out.push_back(e->key);
        return out;
    }
    static bool marked(DirectorySPI* p) {
        CriticalBlockGuard g(p->_lock);
        return p->_markedForDeletion;
    }
    static size_t madeCount() {
        std::lock_guard<std::mutex> g(_madeLock);
        return _made.size();
    }
    // Pushes a provider as provider opening would; the list owns it.
    static void push(DirectorySPI* p, const char* key) {
        CriticalBlockGuard g(_providerCb);
        Directory::pushProvider(new Directory::ProviderEntry{p, strdup(key), 0, nullptr});
    }

    static X509* _aliceCert;
};

X509* SessionTest::_aliceCert = nullptr;

TEST_F(SessionTest, TwoLoginsToOneDomainShareOneProvider) {
    Directory* first = login("acme");
    ASSERT_NE(first, nullptr);
    Directory* second = login("acme");
    ASSERT_NE(second, nullptr);
    ASSERT_EQ(listLength(), 1);
    EXPECT_EQ(countOf("Dacme"), 2);
    EXPECT_EQ(first->_provider, second->_provider);
    ASSERT_EQ(madeCount(), 1u);
    {
        std::lock_guard<std::mutex> g(_madeLock);
        const Made& m = _made[0];
        EXPECT_EQ(m.domain, "acme");
        EXPECT_EQ(m.host, "dm.test");
        EXPECT_EQ(m.port, "14000");
        EXPECT_EQ(m.key, "Dacme");
        EXPECT_FALSE(m.attributes);
        EXPECT_FALSE(m.rsaKey);
    }
    EXPECT_STREQ(first->_root->name, "Dacme");
    EXPECT_EQ(first->_root->id, nullptr);
    EXPECT_STREQ(first->_domain, "acme");
    EXPECT_STREQ(first->_host, "dm.test");
    EXPECT_STREQ(first->_port, "14000");
    ASSERT_NE(first->findPrincipal(), nullptr);
    EXPECT_STREQ(first->findPrincipal()->getPrincipalString(), kAlice);
    // The provider holds the session that made it, not the one that shares it.
    EXPECT_EQ(first->_lockedProvider, first->_provider);
    EXPECT_EQ(second->_lockedProvider, nullptr);

    Directory::dispose(second);  // not held: freed at once
    EXPECT_EQ(listLength(), 1);
    EXPECT_EQ(countOf("Dacme"), 1);
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_EQ(listLength(), 1) << "a counted provider is never swept";
    EXPECT_EQ(_liveFakes.load(), 1);
    Directory::dispose(first);
}

TEST_F(SessionTest, KeysAreTheDomainOrTheHostAndPort) {
    struct Case {
        const char* domain;
        const char* host;
        const char* port;
        const char* key;
    };
    const Case cases[] = {
        {"acme", "h1", "7001", "Dacme"},
        {"acme", "h1", "7001", "Dacme"},  // shared: the same domain at the same address
        {"acme", "h2", "7002", "Dacme"},  // the domain's server elsewhere: a provider of its own
        {nullptr, "h1", "7001", "Hh1:7001"},
        {nullptr, "h1", "7001", "Hh1:7001"},
        {nullptr, "h1", "7002", "Hh1:7002"},
        {"", "h1", "7001", "D"},
    };
    std::vector<Directory*> sessions;
    for (const Case& c : cases) {
        Directory* s = login(c.domain, c.host, c.port);
        ASSERT_NE(s, nullptr) << c.key;
        EXPECT_STREQ(s->_root->name, c.key);
        sessions.push_back(s);
    }
    EXPECT_EQ(keys(),
              (std::vector<std::string>{"D", "Hh1:7002", "Hh1:7001", "Dacme", "Dacme"}));
    EXPECT_EQ(countOf("Dacme"), 1);  // the newest, at h2
    EXPECT_EQ(countOf("Hh1:7001"), 2);
    EXPECT_EQ(countOf("Hh1:7002"), 1);
    EXPECT_EQ(madeCount(), 5u);
    {
        std::lock_guard<std::mutex> g(_madeLock);
        EXPECT_EQ(_made[1].key, "Dacme");
        EXPECT_EQ(_made[1].host, "h2");
        EXPECT_EQ(_made[2].key, "Hh1:7001");
        EXPECT_EQ(_made[2].domain, "<null>");
        EXPECT_EQ(_made[2].host, "h1");
        EXPECT_EQ(_made[2].port, "7001");
    }
    EXPECT_EQ(sessions[0]->_provider, sessions[1]->_provider);
    EXPECT_NE(sessions[0]->_provider, sessions[2]->_provider);
    for (Directory* s : sessions) Directory::dispose(s);
}

// A provider no session counts on any more is a leftover of an ended login:
// a new login takes it only when it was made for the same address.
TEST_F(SessionTest, ALeftProviderIsSharedOnlyByALoginAtItsAddress) {
    Directory* first = login("acme", "h1", "7001");
    ASSERT_NE(first, nullptr);
    DirectorySPI* left = first->_provider;
    Directory::dispose(first);  // held by its provider until that goes
    ASSERT_EQ(countOf("Dacme"), 0);

    Directory* same = login("acme", "h1", "7001");
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(same->_provider, left);
    Directory::dispose(same);

    Directory* moved = login("acme", "h2", "7001");
    ASSERT_NE(moved, nullptr);
    EXPECT_NE(moved->_provider, left);
    EXPECT_EQ(keys(), (std::vector<std::string>{"Dacme", "Dacme"}));
    // A login back at the first address takes the provider made for it, not
    // the one that now serves the other address.
    Directory* back = login("acme", "h1", "7001");
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->_provider, left);
    EXPECT_EQ(madeCount(), 2u);
    Directory::dispose(back);
    Directory::dispose(moved);
}

TEST_F(SessionTest, KeysThatDoNotFitAreRefusedNotCut) {
    // 143 characters fit the 144-byte buffer; one more is refused.
    std::string fits(Directory::kKeySize - 2, 'd');
    std::string over = fits + "d";
    int status = -1;
    Directory* s = login(fits.c_str(), "h", "1", &status);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(status, -1) << "a start that succeeds leaves the status alone";
    EXPECT_EQ(strlen(s->_root->name), static_cast<size_t>(Directory::kKeySize - 1));
    Directory::dispose(s);

    std::string host(Directory::kKeySize - 4, 'h');  // "H" + host + ":" + "12" = 144
    struct Case {
        const char* domain;
        const char* host;
        const char* port;
        int status;
    };
    const Case cases[] = {
        {over.c_str(), "h", "1", 24},
        {nullptr, host.c_str(), "12", 24},
        {nullptr, host.c_str() + 1, "12", 0},  // 143: fits
        {nullptr, "h", over.c_str(), 24},
        {nullptr, nullptr, "1", 7},
        {nullptr, "", "1", 7},
        {nullptr, "h", nullptr, 24},
    };
    for (const Case& c : cases) {
        size_t before = madeCount();
        status = -1;
        s = login(c.domain, c.host, c.port, &status);
        if (c.status == 0) {
            ASSERT_NE(s, nullptr);
            EXPECT_EQ(status, -1);
            Directory::dispose(s);
            continue;
        }
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(madeCount(), before) << "a refused start makes no provider";
    }
    // A null status is allowed; the certificate and key are freed either way.
    EXPECT_EQ(login(over.c_str(), "h", "1", nullptr), nullptr);
}

TEST_F(SessionTest, WithoutAFactoryAClientStartIsRefused) {
    setNetworkProviderFactory(nullptr);
    int status = 0;
    EXPECT_EQ(login("acme", "h", "1", &status), nullptr);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(listLength(), 0);
    EXPECT_EQ(_execDirThread.load(), nullptr);

    setNetworkProviderFactory([](Directory*, const char*, const char*, const char*, Attributes*,
                                 const char*, const RSA*) -> DirectorySPI* { return nullptr; });
    status = 0;
    EXPECT_EQ(login("acme", "h", "1", &status), nullptr);
    EXPECT_EQ(status, 9);
    EXPECT_EQ(listLength(), 0);
}

TEST_F(SessionTest, ASubstitutePrincipalHoldsForItsThreadOnly) {
    Directory* s = login("acme");
    ASSERT_NE(s, nullptr);
    const Principal* own = s->findPrincipal();
    ASSERT_NE(own, nullptr);
    auto bob = std::make_unique<Principal>(kBob, "other.domain", "bobsig", 7);

    s->substituteUser(bob.get());
    const Principal* sub = s->findPrincipal();
    ASSERT_NE(sub, nullptr);
    EXPECT_NE(sub, bob.get()) << "a copy of its own";
    bob.reset();  // the copy outlives the original
    EXPECT_STREQ(sub->getPrincipalString(), kBob);
    EXPECT_STREQ(sub->getDomain(), "other.domain");
    EXPECT_STREQ(sub->getSig(), "bobsig");
    EXPECT_EQ(sub->getSesn(), 7);

    const Principal* seenElsewhere = nullptr;
    const Principal* seenAfterOwnSubstitute = nullptr;
    std::thread other([&] {
        seenElsewhere = s->findPrincipal();
        Principal carol("1,`carol,t`carol@prod,t`", "d", "s", 1);
        s->substituteUser(&carol);
        seenAfterOwnSubstitute = s->findPrincipal();
        // Ends without revertUser: the thread's end frees its copy.
    });
    other.join();
    EXPECT_EQ(seenElsewhere, own);
    ASSERT_NE(seenAfterOwnSubstitute, nullptr);
    EXPECT_NE(seenAfterOwnSubstitute, own);
    EXPECT_EQ(s->findPrincipal(), sub) << "another thread's substitute is not this one's";

    s->revertUser();
    EXPECT_EQ(s->findPrincipal(), own);
    s->revertUser();  // nothing to revert
    EXPECT_EQ(s->findPrincipal(), own);
    Directory::dispose(s);
}

TEST_F(SessionTest, DisposeOfAHeldSessionMarksItAndTheProviderFreesIt) {
    Directory* s = login("acme");
    ASSERT_NE(s, nullptr);
    auto* provider = static_cast<FakeNet*>(s->_provider);
    provider->_idle = false;
    Directory::dispose(s);
    {
        CriticalBlockGuard g(_providerCb);
        EXPECT_TRUE(s->_disposePending);
    }
    // Its count is given up at once, so the pair can be retired.
    EXPECT_EQ(countOf("Dacme"), 0);
    EXPECT_NE(_execDirThread.load(), nullptr) << "the session still lives";

    // Another provider that merely knows the session (as one it opened does)
    // does not free it.
    delete new FakeNet(s, /*lock=*/false);
    {
        CriticalBlockGuard g(_providerCb);
        EXPECT_TRUE(s->_disposePending);
        EXPECT_EQ(s->_lockedProvider, provider);
    }
    EXPECT_STREQ(s->_root->name, "Dacme");

    Directory::testIdleProviders();  // busy: not marked
    EXPECT_FALSE(marked(provider));
    provider->_idle = true;
    Directory::testIdleProviders();
    EXPECT_TRUE(marked(provider));
    EXPECT_EQ(_liveFakes.load(), 1);
    Directory::testIdleProviders();  // deletes it, and with it the session
    EXPECT_EQ(_liveFakes.load(), 0);
    EXPECT_EQ(listLength(), 0);
    EXPECT_EQ(_execDirThread.load(), nullptr) << "the last client session ended";
}

TEST_F(SessionTest, ASessionOutlivingItsProviderIsFreedByDispose) {
    Directory* s = login("acme");
    ASSERT_NE(s, nullptr);
    auto* provider = static_cast<FakeNet*>(s->_provider);
    // The provider goes first (the session's count is taken away by hand, as
    // nothing in the directory does it while the session lives).
    {
        CriticalBlockGuard g(_providerCb);
        Directory::_providerList->count = 0;
        s->_counted = false;
    }
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_EQ(_liveFakes.load(), 0);
    (void)provider;
    {
        CriticalBlockGuard g(_providerCb);
        EXPECT_EQ(s->_lockedProvider, nullptr);
    }
    Directory::dispose(s);  // freed now, not left waiting for a provider
}

TEST_F(SessionTest, TheSweepMarksThenDeletesAndSparesProvidersInUse) {
    // Sessions for providers e5 (oldest) to e1 (newest, the list head).
    Directory* s[6] = {};
    for (int i = 5; i >= 1; --i) {
        std::string d = "e" + std::to_string(i);
        s[i] = login(d.c_str());
        ASSERT_NE(s[i], nullptr);
    }
    ASSERT_EQ(keys(), (std::vector<std::string>{"De1", "De2", "De3", "De4", "De5"}));
    // e1, e3, e5 become unused (head, middle, tail); e2 stays counted by its
    // session; e4 is unused but locked by a resolution.
    Directory::dispose(s[1]);
    Directory::dispose(s[3]);
    Directory::dispose(s[5]);
    Directory::dispose(s[4]);
    DirectorySPI* p4 = entryOf("De4")->provider;
    {
        CriticalBlockGuard g(p4->_lock);
        p4->_lockCount = 1;
    }
    // e2 is closed (marked) while in use.
    DirectorySPI* p2 = entryOf("De2")->provider;
    p2->closeDirectory();

    Directory::testIdleProviders();
    EXPECT_EQ(keys(), (std::vector<std::string>{"De1", "De2", "De3", "De4", "De5"}));
    EXPECT_TRUE(marked(entryOf("De1")->provider));
    EXPECT_TRUE(marked(entryOf("De3")->provider));
    EXPECT_TRUE(marked(entryOf("De5")->provider));
    EXPECT_FALSE(marked(p4));

    Directory::testIdleProviders();
    EXPECT_EQ(keys(), (std::vector<std::string>{"De2", "De4"}));
    EXPECT_EQ(_liveFakes.load(), 2);
    Directory::testIdleProviders();
    EXPECT_EQ(keys(), (std::vector<std::string>{"De2", "De4"}));

    // A marked provider is not shared by a new login: it gets its own.
    Directory* again = login("e2");
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again->_provider, p2);
    EXPECT_EQ(keys(), (std::vector<std::string>{"De2", "De2", "De4"}));
    Directory::dispose(again);

    // Once unlocked, e4 goes the usual two ways; e2 (marked) goes with the
    // first sweep that finds it unused.
    {
        CriticalBlockGuard g(p4->_lock);
        p4->_lockCount = 0;
    }
    Directory::dispose(s[2]);
    Directory::testIdleProviders();
    EXPECT_EQ(keys(), (std::vector<std::string>{"De2", "De4"}));
    EXPECT_TRUE(marked(p4));
    Directory::testIdleProviders();
    EXPECT_EQ(listLength(), 0);
}

TEST_F(SessionTest, AProviderAListenerWasConfirmedByIsNotMarked) {
    Directory* s = login("acme");
    ASSERT_NE(s, nullptr);
    DirectorySPI* p = s->_provider;
    Listener listener;
    ListenerEntry* le = ListenerEntry::registerListener(s, nullptr, &listener, nullptr);
    {
        CriticalBlockGuard g(_listenerCb);
        le->_provider = p;
    }
    Directory::dispose(s);
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_FALSE(marked(p));
    EXPECT_EQ(listLength(), 1);
    EXPECT_TRUE(ListenerEntry::unregisterListener(&listener));
    // A reconnect the sweeps queued may still resolve through the session and
    // hold the provider; none starts for the entry once it is gone.
    ListenerEntry::awaitReconnectOf(s);
    Directory::testIdleProviders();
    EXPECT_TRUE(marked(p));
}

TEST_F(SessionTest, TheExecDirThreadEndsWithTheLastClientSessionAndStartsWithTheNext) {
    Directory* a = login("acme");
    ASSERT_NE(a, nullptr);
    ExecDirThread* first = _execDirThread.load();
    ASSERT_NE(first, nullptr);
    Directory* b = login(nullptr, "h", "1");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(_execDirThread.load(), first);
    Directory::dispose(b);  // held by its provider: still alive
    Directory::testIdleProviders();
    Directory::testIdleProviders();  // b's provider and b are gone; a remains
    EXPECT_EQ(listLength(), 1);
    EXPECT_EQ(_execDirThread.load(), first);

    Directory::dispose(a);
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_EQ(_execDirThread.load(), nullptr);

    Directory* c = login("acme");
    ASSERT_NE(c, nullptr);
    ASSERT_NE(_execDirThread.load(), nullptr);
    // The new thread serves.
    std::atomic<int> ran{0};
    ASSERT_TRUE(
        ExecDirThread::runLater(&ran, [](void* p) { ++*static_cast<std::atomic<int>*>(p); }));
    for (int i = 0; i < 2000 && ran.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran.load(), 1);
    Directory::dispose(c);
}

TEST_F(SessionTest, AMarkedProviderLockedByAResolutionIsKeptUntilUnlocked) {
    auto* p = new FakeNet(nullptr);
    push(p, "Hlocked");
    p->closeDirectory();  // marked, and no session counts it
    {
        CriticalBlockGuard g(p->_lock);
        p->_lockCount = 1;
    }
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_EQ(listLength(), 1);
    EXPECT_EQ(_liveFakes.load(), 1);
    {
        CriticalBlockGuard g(p->_lock);
        p->_lockCount = 0;
    }
    Directory::testIdleProviders();  // the first sweep that finds it unused
    EXPECT_EQ(listLength(), 0);
    EXPECT_EQ(_liveFakes.load(), 0);
}

TEST_F(SessionTest, AProviderTheSessionOpenedMayOutliveIt) {
    Directory* s = login("acme");
    ASSERT_NE(s, nullptr);
    // Opened for the session (it knows the session but does not hold it),
    // still busy when the session goes.
    auto* opened = new FakeNet(s, /*lock=*/false);
    opened->_idle = false;
    push(opened, "Hasset");
    Directory::dispose(s);
    Directory::testIdleProviders();
    Directory::testIdleProviders();  // the session's provider, and the session, are gone
    EXPECT_EQ(keys(), std::vector<std::string>{"Hasset"});
    // Its destructor names the freed session: nothing may touch it.
    opened->_idle = true;
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_EQ(listLength(), 0);
}

TEST_F(SessionTest, TheLastSessionFreedOnTheExecDirThreadLeavesItServing) {
    // A provider that does not hold its session, so that dispose frees it
    // at once, here from an operation on the exec-dir thread.
    setNetworkProviderFactory([](Directory*, const char*, const char*, const char*, Attributes*,
                                 const char*,
                                 const RSA*) -> DirectorySPI* { return new FakeNet(nullptr); });
    Directory* s = login("acme");
    ASSERT_NE(s, nullptr);
    ExecDirThread* t = _execDirThread.load();
    static std::atomic<bool> freed{false};
    freed = false;
    _vantrel_assert_enabled = true;  // no assertion either (it would end the process)
    ASSERT_TRUE(ExecDirThread::runLater(s, [](void* p) {
        Directory::dispose(static_cast<Directory*>(p));
        freed = true;
    }));
    for (int i = 0; i < 2000 && !freed.load(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    _vantrel_assert_enabled = false;
    ASSERT_TRUE(freed.load()) << "the thread waited for its own end";
    EXPECT_EQ(_execDirThread.load(), t);
    // The next session uses it, and its end, elsewhere, stops it.
    Directory* next = login("acme");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(_execDirThread.load(), t);
    Directory::dispose(next);
    EXPECT_EQ(_execDirThread.load(), nullptr);
}

TEST_F(SessionTest, ManagedAgentsAreFoundByAssetId) {
    struct Quiet : ManagedConnectionListener {
        void alertUpdated(const char*, Alert*, Asset*) override {}
        void alertCleared(const char*, const char*, Asset*) override {}
        void syncStarted(const char*) override {}
        void agentReady(const char*, const char*, const char*) override {}
        void agentConnected(const char*) override {}
        void agentDisconnected(const char*) override {}
        void agentRemoved(const char*) override {}
        void agentFailed(const char*, const char*, Asset*) override {}
    };
    // The providers are deleted after the test body, by the idle sweep.
    static Quiet someListener;
    ManagedConnectionListener* managed = &someListener;
    auto make = [&](const char* id, bool withListener) {
        auto* p = new FakeNet(nullptr);
        p->asset = new Asset();
        p->asset->id = strdup(id);
        if (withListener) p->managed = managed;
        return p;
    };
    FakeNet* a1 = make("a1", true);
    FakeNet* a1Later = make("a1", true);
    FakeNet* a2 = make("a2", true);
    FakeNet* a3 = make("a3", false);
    push(a1, "Ha1");
    push(a2, "Ha2");
    push(a3, "Ha3");
    push(a1Later, "Ha1");  // the list head
    a2->closeDirectory();
    EXPECT_EQ(Directory::findManagedSPI("a1"), a1Later);
    a1Later->closeDirectory();
    EXPECT_EQ(Directory::findManagedSPI("a1"), a1);
    EXPECT_EQ(Directory::findManagedSPI("a2"), nullptr) << "marked";
    EXPECT_EQ(Directory::findManagedSPI("a3"), nullptr) << "no managed listener";
    EXPECT_EQ(Directory::findManagedSPI("a4"), nullptr);
    EXPECT_EQ(Directory::findManagedSPI(nullptr), nullptr);
}

TEST_F(SessionTest, AHeldManagedAgentOutlivesTheSweepsUntilItIsLetGo) {
    struct Quiet : ManagedConnectionListener {
        void alertUpdated(const char*, Alert*, Asset*) override {}
        void alertCleared(const char*, const char*, Asset*) override {}
        void syncStarted(const char*) override {}
        void agentReady(const char*, const char*, const char*) override {}
        void agentConnected(const char*) override {}
        void agentDisconnected(const char*) override {}
        void agentRemoved(const char*) override {}
        void agentFailed(const char*, const char*, Asset*) override {}
    };
    static Quiet someListener;
    auto* p = new FakeNet(nullptr);
    p->asset = new Asset();
    p->asset->id = strdup("a1");
    p->managed = &someListener;
    auto* unmanaged = new FakeNet(nullptr);
    unmanaged->asset = new Asset();
    unmanaged->asset->id = strdup("a2");
    push(p, "Ha1");
    push(unmanaged, "Ha2");
    EXPECT_EQ(Directory::holdManagedSPI("a2"), nullptr) << "no managed listener";
    EXPECT_EQ(Directory::holdManagedSPI(nullptr), nullptr);
    ASSERT_EQ(Directory::holdManagedSPI("a1"), p);
    // Closed on another thread while it is in use: the sweeps spare it.
    p->closeDirectory();
    EXPECT_EQ(Directory::holdManagedSPI("a1"), nullptr) << "marked";
    unmanaged->closeDirectory();
    Directory::testIdleProviders();
    Directory::testIdleProviders();
    EXPECT_EQ(listLength(), 1);
    EXPECT_EQ(p->asset->id[0], 'a');  // still alive
    unlockSPI(p);
    Directory::testIdleProviders();
    EXPECT_EQ(listLength(), 0);
}

TEST_F(SessionTest, InitRunsOnceWhateverStartsTheService) {
    Directory::init();
    auto registrations = [] {
        int n = 0;
        for (auto* e = MessageBase::_xlators; e; e = e->_next) ++n;
        return n;
    };
    int before = registrations();
    Directory* s = login("acme");
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Directory::startProxyDirectoryService(), 0);
    EXPECT_EQ(registrations(), before);
    Directory::dispose(s);
}

// Client starts and disposes on several threads while the sweep runs; every
// provider and session ends, and the exec-dir thread with the last session.
TEST_F(SessionTest, StressSweepRacingStartsAndDisposes) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::atomic<bool> done{false};
    std::atomic<int> refused{0};
    std::thread sweeper([&] {
        while (!done.load()) {
            Directory::testIdleProviders();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            Principal bob(kBob, "d", "s", 2);
            for (int i = 0; i < kRounds; ++i) {
                std::string d = "r" + std::to_string((i + t) % 3);
                Directory* s = (i % 4 == 3) ? login(nullptr, "h", d.c_str()) : login(d.c_str());
                if (s == nullptr) {
                    ++refused;
                    continue;
                }
                if (i % 2 == 0) {
                    s->substituteUser(&bob);
                    if (s->findPrincipal() == nullptr) ++refused;
                    s->revertUser();
                }
                if (i % 5 == 0) std::this_thread::yield();
                Directory::dispose(s);
            }
        });
    }
    for (auto& w : workers) w.join();
    done = true;
    sweeper.join();
    EXPECT_EQ(refused.load(), 0);
    for (int i = 0; i < 3 && listLength() > 0; ++i) Directory::testIdleProviders();
    EXPECT_EQ(listLength(), 0);
    EXPECT_EQ(_liveFakes.load(), 0);
    EXPECT_EQ(_execDirThread.load(), nullptr);
}

}  // namespace
