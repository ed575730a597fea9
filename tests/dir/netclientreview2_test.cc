// Second look at the network provider's relay, call-home, alert and trust
// paths: faults found there and paths the other tests left open. Against the
// test peer over loopback TLS; the directory's times run at a twentieth of
// real time; every wait is bounded.

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/alertlistener.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/dirmessages.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/alert.h"
#include "object/acl.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/securityobject.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

// Runs at static initialisation, before main starts the tests. GoogleTest takes ownership of the
// environment, so nothing here may delete it; the pointer is kept so that the call can stand as an
// initialiser.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env);

// Set back to zero by the call-home test before it provokes a request, so that the count covers
// that test alone.
int gHelperCalls = 0;

// Fills one slot of _authHelper: returns 1 and leaves a new object in *out for the caller. The key
// taken from the asset is a counted reference, given back here once setPassword has used it.
int makeSecurityObject(Asset* asset, int, const char*, const char*, SecurityObject** out) {
    gHelperCalls++;
    EVP_PKEY* k = SecurityObject::getFromAsset(asset);
    auto* so = new SecurityObject();
    so->setPassword(k, "secret");
    EVP_PKEY_free(k);
    *out = so;
    return 1;
}

// A managed agent calls home; once its key matched the key on file, the
// connection it came on is one that passed the check: its security-object
// requests are answered there.
TEST(NetClientReviewTest, ACallHomeThatPassedTheKeyCheckGetsItsSecurityObject) {
    // Both are static and the listener is not deleted, so they stay valid for connections that are
    // still closing when the test body returns.
    static auto* server = new connfix::AcceptingListener();
    static connfix::Listening listening = connfix::listenOn(server, certs::get().leaf);
    ASSERT_FALSE(listening.port.empty());
    // The slot has a general function type, so the cast hides a wrong signature from the compiler:
    // makeSecurityObject must match what the caller of slot 3 passes. The slot is process-wide and
    // is emptied at the end.
    _authHelper[3] = reinterpret_cast<AuthHelperSlot>(makeSecurityObject);
    gHelperCalls = 0;
    NetClientSPI::setMode(1);
    {
        Asset a = callHomeRecord(pubPem(certs::get().leaf.key));
        auto* spi = new NetClientSPI(nullptr, nullptr, "dom", &a, "Hc1", nullptr);
        Listed listed;
        listed.add(spi, "Hc1");

        connfix::RecordingListener agentSide;
        Connection* c = nullptr;
        Connection* accepted = nullptr;
        // callHome hands both ends back through references. An ASSERT failing inside it leaves
        // just that helper, so the macro is needed to stop this test before it uses null
        // connections.
        ASSERT_NO_FATAL_FAILURE(callHome(server, listening, &agentSide, c, accepted));
        // A provider that dials its agent adopts nothing.
        NetClientSPI::setMode(0);
        // The same connection is offered twice. The refusal under mode 0 must leave it open and
        // unadopted, or the second offer under mode 1 could not succeed.
        EXPECT_FALSE(Directory::attachConnection(accepted, "agent-7", nullptr));
        NetClientSPI::setMode(1);
        ASSERT_TRUE(Directory::attachConnection(accepted, "agent-7", nullptr));
        ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, 5000));

        // Sent from the agent's end of the adopted connection, so the answer, type 61, shows at
        // agentSide. A helper count of exactly 1 shows that this one request ran it and that the
        // adoption itself did not.
        c->send(Peer::securityObjectRequest(5, 1, "root", "ssh"));
        EXPECT_TRUE(agentSide.waitPrefix("recv:61:", 5000));
        EXPECT_EQ(1, gHelperCalls);
        // The provider leaves the list before it is deleted, so the list holds no pointer to a
        // dead object.
        listed.clear();
        delete spi;
        Connection::destroy(c);
    }
    NetClientSPI::setMode(0);
    _authHelper[3] = nullptr;
}

// A relayed provider skips the agent's key check only behind a verified
// domain server; a pinned key verifies the server as well as the anchors do.
TEST(NetClientReviewTest, ARelayedProviderTrustsTheServerAsTheDomainProviderDoes) {
    // Made fresh, so it cannot be the key in the peer's certificate; pinning it must not help the
    // peer.
    EVP_PKEY* otherKey = certs::makeRsaKey(2048);
    ASSERT_TRUE(otherKey);
    struct Case {
        const char* what;
        bool anchors, pinServer, pinOther, connects;
    } cases[] = {
        {"verified by the anchors", true, false, false, true},
        {"the server's key pinned", false, true, false, true},
        {"another key pinned", false, false, true, false},
        {"nothing configured", false, false, false, false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // The trust file and the pinned keys are process-wide, so each round sets its own state. A
        // null file leaves a pin as the one thing that can verify the server in the two pinned
        // cases.
        Connection::setTrustFile(k.anchors ? certs::get().caFile.c_str() : nullptr);
        Peer peer(peerOptions());
        // X509_get0_pubkey lends the certificate's key without adding a reference, so there is
        // nothing to free.
        if (k.pinServer) Principal::pinKey(X509_get0_pubkey(peer.certificate()));
        if (k.pinOther) Principal::pinKey(otherKey);
        Directory* dir = session();
        // Serves as the description of the domain server to go through: only its host and port are
        // filled in.
        NetClientSPI relay;
        relay.host = strdup("127.0.0.1");
        // The copy is needed because the string from to_string dies at the end of this statement.
        relay.port = strdup(std::to_string(peer.port()).c_str());
        Asset a;
        a.id = strdup("a1");
        a.name = strdup("agent");
        // Not the port the peer listens on. The peer's port is known from the relay alone, so a
        // connection proves that the provider went by way of the relay's address.
        a.port = 1;
        // Starts dialling without a further call, so the trust file and pins above must be in
        // place before this line.
        auto* spi = new NetClientSPI(dir, &relay, "dom", &a, "Aa1", nullptr);
        // The refused cases wait for error 37 rather than for a missing connection, so a slow dial
        // does not pass for a refusal.
        if (k.connects)
            EXPECT_TRUE(waitFor([&] { return spi->isConnected(); }, 5000));
        else
            EXPECT_TRUE(waitFor([&] { return spi->getLastError() == 37; }, 5000));
        // No redial that could be refused again while the session goes.
        spi->closeDirectory();
        delete spi;
        Directory::dispose(dir);
        // A pin left behind would carry over into the next round and could verify a server that
        // the case expects to be refused.
        Principal::clearPinnedKeys();
        Connection::setTrustFile(nullptr);
    }
    EVP_PKEY_free(otherKey);
}

// The managed listener hears of each alert message before the alert
// listeners do. The listeners run on another thread, so the managed listener
// holds its call a while and looks whether they ran meanwhile.
struct Order {
    // Guards seen, which the managed listener and the alert listeners append to from different
    // threads.
    std::mutex m;
    std::vector<std::string> seen;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        seen.push_back(s);
    }
    size_t count() {
        std::lock_guard<std::mutex> g(m);
        return seen.size();
    }
};

class SlowManaged : public ManagedConnectionListener {
  public:
    explicit SlowManaged(Order& o) : _o(o) {}
    void alertUpdated(const char*, Alert*, Asset*) override { told("update"); }
    void alertCleared(const char*, const char*, Asset*) override { told("clear"); }
    void syncStarted(const char*) override { told("start"); }
    void agentReady(const char*, const char*, const char*) override { told("end"); }
    void agentConnected(const char*) override {}
    void agentDisconnected(const char*) override {}
    void agentRemoved(const char*) override {}
    void agentFailed(const char*, const char*, Asset*) override {}

  private:
    // Notes the count, waits up to 150 ms for it to change, and then appends its own entry. An
    // alert listener that ran too early has therefore put its "l:" entry at a lower index. The
    // wait runs without the mutex held, as count() and the other listener both take it.
    void told(const std::string& what) {
        size_t before = _o.count();
        // Bounded: a listener that runs early shows up within it.
        waitFor([&] { return _o.count() != before; }, 150);
        _o.add("m:" + what);
    }
    Order& _o;
};

class OrderListener : public AlertListener {
  public:
    explicit OrderListener(Order& o) : _o(o) {}
    void alertUpdated(Alert* alert) override {
        // The listener owns the alert it is handed and must delete it.
        delete alert;
        _o.add("l:update");
    }
    void alertDestroyed(const char*) override { _o.add("l:clear"); }
    void onAlertListenerConnected() override {}
    void onAlertListenerDisconnected() override {}
    void onStartSync() override { _o.add("l:start"); }
    void onEndSync() override { _o.add("l:end"); }

  private:
    Order& _o;
};

TEST(NetClientReviewTest, TheManagedListenerIsToldBeforeTheAlertListeners) {
    Peer peer(peerOptions());
    Directory* dir = session();
    std::string port = std::to_string(peer.port());
    auto* spi = new NetClientSPI(dir, "dom", "127.0.0.1", port.c_str(), nullptr, "Ddom", nullptr);
    ASSERT_TRUE(waitFor([&] { return spi->isConnected(); }, 5000));
    // Declared before the two listeners that keep references to it, so it is destroyed after them.
    Order order;
    OrderListener listener(order);
    SlowManaged managed(order);
    // The provider is already connected and its threads use these fields, so both listeners are
    // hooked in under its lock. The new entry goes to the head of the list and points on to the
    // old head.
    spi->stateBlock.lock();
    spi->alertListeners = new NetClientSPI::AlertListenerEntry{&listener, spi->alertListeners,
                                                               certificatePrincipal()};
    spi->managed = &managed;
    spi->stateBlock.unlock();

    // Builds a sync mark: the given code followed by a single zero int32.
    auto mark = [](int code) {
        auto* m = new Message(code);
        m->writeInt32(0);
        return m;
    };
    auto* update = new Message(P::M_ALERT_UPDATE);
    std::string gone;
    {
        Alert a(DirName::createFromString("/asset:id=a1", nullptr),
                DirName::createFromString("/asset:id=a1/disk", nullptr), false);
        a.update(3, 17, "m1", nullptr);
        // Grants Read to everyone, so that access rights give no reason to keep the update from
        // the listener.
        Acl everyone("u`````A,everyone@builtin/g,Read");
        a.setAcl(&everyone);
        // Copied out because the alert dies with this block, while the clear sent later must name
        // the same alert.
        gone = a.getGuid();
        update->writeObject(Alert::kObjectId, &a);
    }
    ASSERT_TRUE(peer.send(1, mark(P::M_MARK_START_ALERT_SYNC)));
    ASSERT_TRUE(peer.send(1, update));
    ASSERT_TRUE(peer.send(1, Peer::alertClear(gone.c_str())));
    ASSERT_TRUE(peer.send(1, mark(P::M_MARK_END_ALERT_SYNC)));
    // Four messages, each told to two listeners, make eight entries.
    ASSERT_TRUE(waitFor([&] { return order.count() == 8; }, 5000));
    {
        std::lock_guard<std::mutex> g(order.m);
        // Gives the index of the first matching entry, or -1. A missing "l:" entry also fails the
        // comparison below: told is at least 0, which is not less than -1.
        auto at = [&](const std::string& s) {
            for (size_t i = 0; i < order.seen.size(); i++)
                if (order.seen[i] == s) return static_cast<int>(i);
            return -1;
        };
        for (const char* kind : {"start", "update", "clear", "end"}) {
            SCOPED_TRACE(kind);
            int told = at(std::string("m:") + kind);
            int heard = at(std::string("l:") + kind);
            ASSERT_NE(-1, told);
            EXPECT_LT(told, heard);
        }
    }
    // Unhooked under the lock before the delete, so the teardown has no managed listener to call.
    spi->stateBlock.lock();
    spi->managed = nullptr;
    spi->stateBlock.unlock();
    delete spi;
    Directory::dispose(dir);
}

// The checks a relaying host makes before it proxies, on requests that came
// on a connection proving alice (an administrator) or bob (a user). No agent
// provider exists here: a request that passes them all ends in 29.
TEST(NetClientReviewTest, RelayRequestChecksWhoAsksAndWhatItMayReach) {
    const certs::Fixture& fx = certs::get();
    Connection::setTrustFile(fx.caFile.c_str());
    certs::Options bobOptions;
    bobOptions.cn = "bob.test";
    // Bob's certificate is issued by the same CA but reuses the leaf's key. The key stays the
    // fixture's, which is why the end of the test frees the certificate alone.
    bobOptions.key = fx.leaf.key;
    bobOptions.issuer = fx.ca.cert;
    bobOptions.issuerKey = fx.ca.key;
    bobOptions.hasPrincipal = true;
    bobOptions.principal = "1,`bob,tok,g1`bob@prod,tok,Users`";
    bobOptions.hasDomain = true;
    bobOptions.domain = fx.domainText;
    certs::Pair bobPair{certs::makeCert(bobOptions), fx.leaf.key};
    ASSERT_TRUE(bobPair.cert);

    static auto* server = new connfix::AcceptingListener();
    static connfix::Listening listening = connfix::listenOn(server, fx.leaf);
    ASSERT_FALSE(listening.port.empty());
    HostSPI hostSpi;
    // The service gets references of its own to the certificate and key; the fixture keeps the
    // ones it had.
    X509_up_ref(fx.leaf.cert);
    EVP_PKEY_up_ref(fx.leaf.key);
    Directory* relay =
        Directory::startServerDirectoryService(&hostSpi, fx.leaf.cert, fx.leaf.key, "dom", nullptr);
    ASSERT_TRUE(relay);

    // The accepted side of a connection from `who`.
    auto from = [&](const certs::Pair& who, connfix::RecordingListener& l, Connection** client) {
        *client = connfix::clientTo(listening.port, &l, &who);
        // Remembered before connecting, so that a change in last() marks the connection accepted
        // for this client. Clients must therefore connect one after another.
        Connection* before = server->last();
        (*client)->connect();
        EXPECT_TRUE(l.waitEvent("complete", 5000));
        EXPECT_TRUE(waitFor([&] { return server->last() != before; }, 5000));
        return server->last();
    };
    connfix::RecordingListener aliceSide, bobSide;
    Connection *aliceClient = nullptr, *bobClient = nullptr;
    Connection* aliceConn = from(fx.principal, aliceSide, &aliceClient);
    Connection* bobConn = from(bobPair, bobSide, &bobClient);
    // Also catches an accept that timed out: from() would then return the earlier connection, and
    // bobConn would equal aliceConn.
    ASSERT_TRUE(aliceConn && bobConn && aliceConn != bobConn);

    std::unique_ptr<Principal> alice(Principal::createFromCertificate(fx.principal.cert));
    std::unique_ptr<Principal> bob(Principal::createFromCertificate(bobPair.cert));
    ASSERT_TRUE(alice && bob);
    // Alice's principal with another signature: not what her connection proved.
    std::unique_ptr<Principal> forged(new Principal(alice->getPrincipalString(), alice->getDomain(),
                                                    "forged", alice->getSesn()));
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    // conn is who the connection proved, named is who the message claims to speak for. status is
    // expected twice: as the return value of relayRequest and inside the answer. The first case,
    // ending in 29, shows that the refusals with 23 come from the checks.
    struct Case {
        const char* what;
        Connection* conn;
        const Principal* named;
        int code;  // relayed
        const char* asset;
        int status;
        int answer;  // 0: none
    } cases[] = {
        {"alice as herself", aliceConn, alice.get(), 10001, "a9", 29, P::M_ERROR_REPLY},
        {"another signature", aliceConn, forged.get(), 10001, "a9", 23, P::M_ERROR_REPLY},
        {"an execute is answered in its own code", aliceConn, forged.get(), 10006, "a9", 23,
         P::M_EXEC_ERROR_REPLY},
        {"no access list: a user", bobConn, bob.get(), 10001, "bare", 23, P::M_ERROR_REPLY},
        {"bob naming alice", bobConn, alice.get(), 10001, "a9", 23, P::M_ERROR_REPLY},
        {"nobody may read it", aliceConn, alice.get(), 10001, "closed", 23, P::M_ERROR_REPLY},
        // An ack has no answer, refused or not.
        {"an ack that may not pass", aliceConn, nullptr, 10044, "closed", 23, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const long long id = 4711;
        Message* built = nullptr;
        switch (k.code) {
            case 10001:
                built = DirMessages::resolve(k.asset, id, k.named, &root, &component, nullptr);
                break;
            case 10006:
                built = DirMessages::execute(k.asset, id, k.named, &root, "op", 0, nullptr);
                break;
            default:
                built = DirMessages::partialReplyOk(k.asset, id);
                break;
        }
        // Ties the table to the builders: the code handed to relayRequest must be the type of the
        // message built for it, 10044 for the default branch.
        ASSERT_EQ(k.code, built->getType());
        std::unique_ptr<Message> request(readable(built));
        Message* out = nullptr;
        EXPECT_EQ(k.status, relay->relayRequest(k.conn, k.code, request.get(), &out));
        if (k.answer == 0) {
            EXPECT_EQ(nullptr, out);
            // Does nothing on the expected null, and avoids a leak if the check above failed.
            delete out;
            continue;
        }
        ASSERT_NE(nullptr, out);
        EXPECT_EQ(k.answer, out->getType());
        std::unique_ptr<Message> answer(readable(out));
        long long echoed = 0;
        int status = 0;
        // The answer starts with the request's id as an int64, then the status as an int32; they
        // must be read in that order.
        ASSERT_EQ(0, answer->readInt64(echoed));
        ASSERT_EQ(0, answer->readInt32(status));
        EXPECT_EQ(id, echoed);
        EXPECT_EQ(k.status, status);
    }
    Connection::destroy(aliceClient);
    Connection::destroy(bobClient);
    Directory::dispose(relay);
    X509_free(bobPair.cert);
    Connection::setTrustFile(nullptr);
}

// A relay's request waits on one agent's connection; another agent that
// learns (or guesses) its id cannot answer it from its own connection.
TEST(NetClientReviewTest, ARelayedAnswerFromAnotherAgentsConnectionIsNotTaken) {
    Peer::Options o = peerOptions();
    o.role = dirpeer::Role::Agent;
    o.serverVersion = 0;
    Peer silent(o), other(o);
    // This agent takes the resolve and records it but gives no reply, so the relayed request stays
    // open while the other agent tries to answer it.
    silent.setFault(P::M_RESOLVE, dirpeer::Fault::Silent);
    // With no relay given, the provider dials the agent's own host and port. The key on file is
    // the agent's own, so its key check can pass.
    auto link = [](Directory* d, const char* id, Peer& agent) {
        Asset a;
        a.id = strdup(id);
        a.name = strdup(id);
        a.hostname = strdup("127.0.0.1");
        a.port = agent.port();
        a.key = strdup(agent.keyOnFilePem().c_str());
        return new NetClientSPI(d, nullptr, "dom", &a, (std::string("H") + id).c_str(), nullptr);
    };
    Directory* dir = session();
    NetClientSPI* toSilent = link(dir, "a1", silent);
    NetClientSPI* toOther = link(dir, "a2", other);
    ASSERT_TRUE(waitFor([&] { return toSilent->isConnected() && toOther->isConnected(); }, 5000));

    std::unique_ptr<Principal> me(Principal::createFromCertificate(certs::get().principal.cert));
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    Message* built = DirMessages::resolve(nullptr, 1, me.get(), &root, &component, nullptr);
    std::unique_ptr<Message> request(readable(built));
    long long ignored = 0;
    // Moves the read position past the leading id: proxy is given the id, 31, as an argument and
    // reads the request from what follows.
    ASSERT_EQ(0, request->readInt64(ignored));
    int rc = -1;
    Message* out = nullptr;
    // proxy blocks until an answer or its time-out, so it needs a thread of its own. rc and out
    // belong to that thread until the join.
    std::thread waiter([&] { rc = toSilent->proxy(P::M_RESOLVE, 31, request.get(), &out); });
    long long substituted = 0;
    // Picks up the id under which the agent saw the request, with 0 meaning not yet seen. EXPECT
    // and not ASSERT: an early return would destroy a thread not yet joined, which ends the
    // program.
    EXPECT_TRUE(waitFor(
        [&] {
            for (const dirpeer::Seen& s : silent.seen())
                if (s.wireCode == P::M_RESOLVE) substituted = s.id;
            return substituted != 0;
        },
        5000));
    // Carries the right id but arrives on the other agent's connection. Were it matched by id
    // alone, proxy would return it in out.
    EXPECT_TRUE(other.send(other.accepted(), Peer::resolveReply(substituted, "asset", "forged")));
    waiter.join();
    // The wait ran to its time-out, and no reply was handed over.
    EXPECT_EQ(13, rc);
    EXPECT_EQ(nullptr, out);
    delete out;
    // Both providers were built on the session, so they go before it is disposed.
    delete toSilent;
    delete toOther;
    Directory::dispose(dir);
}

}  // namespace
