// The relay side of the network provider: requests relayed to an agent peer
// under this side's ids and their answers handed back under the requester's,
// the provider lookup and key reset over the provider list, call-home
// adoption behind the key check, and a requester -> relay -> agent run over
// loopback TLS in which the relay is this system's own code. The directory's
// times run at a twentieth of real time; every wait is bounded.

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/connector.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/dirmessages.h"
#include "dir/endpoint.h"
#include "dir/netclientspi.h"
#include "dir/resolvecontext.h"
#include "dir/timescale.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/dir/relayhost.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env(0.05, true));

Principal* alice() {
    const certs::Fixture& fx = certs::get();
    return Principal::createFromCertificate(fx.principal.cert);
}

// The body of a request as proxy gets it: after the request id.
Message* body(Message* built) {
    Message* m = readable(built);
    long long id = 0;
    EXPECT_EQ(0, m->readInt64(id));
    return m;
}

Peer::Options agentOptions(bool trustRelays) {
    Peer::Options o;
    o.role = dirpeer::Role::Agent;
    o.caCert = certs::get().ca.cert;
    o.caKey = certs::get().ca.key;
    o.serverVersion = 0;
    o.trustRelays = trustRelays;
    return o;
}

// The ids the agent saw for one wire code.
std::vector<long long> seenIds(Peer& peer, int wireCode) {
    std::vector<long long> ids;
    for (const dirpeer::Seen& s : peer.seen())
        if (s.wireCode == wireCode) ids.push_back(s.id);
    return ids;
}

// A provider of the relaying side towards one agent, and its session.
struct AgentLink {
    Directory* dir;
    NetClientSPI* spi = nullptr;
    AgentLink(Directory* d, const char* assetId, Peer& agent) : dir(d) {
        Asset a = record(assetId, agent.port(), agent.keyOnFilePem());
        std::string key = std::string("H") + assetId;
        spi = new NetClientSPI(dir, nullptr, "dom", &a, key.c_str(), nullptr);
    }
    ~AgentLink() {
        delete spi;
        Directory::dispose(dir);
    }
};

TEST(NetClientRelayTest, ProxySubstitutesTheIdAndRestoresIt) {
    Peer agent(agentOptions(false));
    AgentLink link(session(), "a1", agent);
    ASSERT_TRUE(waitFor([&] { return link.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(alice());
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");

    Message* out = nullptr;
    Message* req = body(DirMessages::resolve(nullptr, 1, me.get(), &root, &component, nullptr));
    ASSERT_EQ(0, link.spi->proxy(P::M_RESOLVE, 777, req, &out));
    delete req;
    ASSERT_TRUE(out);
    EXPECT_EQ(P::M_RESOLVE_REPLY, out->getType());
    std::unique_ptr<Message> answer(readable(out));
    long long id = 0;
    ASSERT_EQ(0, answer->readInt64(id));
    EXPECT_EQ(777, id);
    Translatable* t = nullptr;
    ASSERT_EQ(0, answer->readObject(1013, &t));
    std::unique_ptr<DirectoryObject> found(static_cast<DirectoryObject*>(t));
    ASSERT_TRUE(found && found->id && found->id->getString());
    EXPECT_STREQ("peer:asset", found->id->getString());
    std::vector<long long> ids = seenIds(agent, P::M_RESOLVE);
    ASSERT_EQ(1u, ids.size());
    EXPECT_NE(777, ids[0]);
    EXPECT_NE(0, ids[0]);

    // An execute: its progress (47) stays here, its result goes back.
    out = nullptr;
    req = body(DirMessages::execute(nullptr, 1, me.get(), &root, "op", 0, nullptr));
    ASSERT_EQ(0, link.spi->proxy(P::M_EXECUTE, 778, req, &out));
    delete req;
    ASSERT_TRUE(out);
    EXPECT_EQ(P::M_EXECUTE_REPLY, out->getType());
    answer.reset(readable(out));
    ASSERT_EQ(0, answer->readInt64(id));
    EXPECT_EQ(778, id);
    ids = seenIds(agent, P::M_EXECUTE);
    ASSERT_EQ(1u, ids.size());
    EXPECT_NE(778, ids[0]);
}

// An answer whose code does not answer the relayed request (the ids of
// waits, executes and listeners overlap) is not handed back.
TEST(NetClientRelayTest, AnswerThatDoesNotFitIsNotForwarded) {
    Peer agent(agentOptions(false));
    agent.setHandler(P::M_RESOLVE, [](Peer& p, dirpeer::Request& r) {
        p.reply(r, Peer::executeResult(r.id, "not yours"));
        p.reply(r, Peer::resolveReply(r.id, "asset", "the answer"));
    });
    AgentLink link(session(), "a1", agent);
    ASSERT_TRUE(waitFor([&] { return link.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(alice());
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    Message* out = nullptr;
    Message* req = body(DirMessages::resolve(nullptr, 1, me.get(), &root, &component, nullptr));
    ASSERT_EQ(0, link.spi->proxy(P::M_RESOLVE, 31, req, &out));
    delete req;
    ASSERT_TRUE(out);
    EXPECT_EQ(P::M_RESOLVE_REPLY, out->getType());
    std::unique_ptr<Message> answer(readable(out));
    long long id = 0;
    ASSERT_EQ(0, answer->readInt64(id));
    EXPECT_EQ(31, id);
}

// Codes that nothing answers by id are sent and not awaited: a wait would
// end in 13 after the whole period.
TEST(NetClientRelayTest, NoAnswerCodesAreSentAndReturnAtOnce) {
    Peer agent(agentOptions(false));
    AgentLink link(session(), "a1", agent);
    ASSERT_TRUE(waitFor([&] { return link.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(alice());
    struct Case {
        int code;
        long long origId;
        std::function<void(Message*)> write;
    } cases[] = {
        {P::M_INITIATE_ALERT_SERVER_SYNC, 0,
         [](Message* m) {
             m->writeString("dom");
             m->writeString("a1");
         }},
        {P::M_INITIATE_ALERT_VIEWER_SYNC, 0,
         [&me](Message* m) { m->writeObject(7, me.get()); }},
        {P::M_UPDATE_RULESETS, 0,
         [](Message* m) {
             m->writeString("dom");
             m->writeString("a1");
             m->writeInt32(0);
         }},
        {P::M_SEARCH_PARTIAL_REPLY_OK, 55, [](Message*) {}},
        {P::M_NOTIFY_UNMANAGED, 0,
         [](Message* m) {
             m->writeString("dom");
             m->writeString("a1");
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.code);
        auto* built = new Message(k.code);
        k.write(built);
        std::unique_ptr<Message> req(readable(built));
        Message* out = nullptr;
        EXPECT_EQ(0, link.spi->proxy(k.code, k.origId, req.get(), &out));
        EXPECT_EQ(nullptr, out);
        EXPECT_TRUE(agent.waitCode(k.code, 10000));
    }
}

TEST(NetClientRelayTest, ProxyWithoutConnection) {
    std::unique_ptr<Principal> me(alice());
    Message* out = nullptr;
    {
        // Nothing to wait for: 11 at once.
        NetClientSPI standIn;
        standIn.tryWait = false;
        auto* req = new Message(0);
        req->writeObject(7, me.get());
        std::unique_ptr<Message> r(readable(req));
        EXPECT_EQ(11, standIn.proxy(P::M_RESOLVE, 9, r.get(), &out));
    }
    {
        // A refused dial: its status.
        int port = connfix::freePort();
        Directory* d = session();
        Asset a = record("a1", port, "");
        auto* spi = new NetClientSPI(d, nullptr, "dom", &a, "Ha1", nullptr);
        ASSERT_TRUE(waitFor([&] { return spi->getLastError() == 40; }, 5000));
        auto* req = new Message(0);
        req->writeObject(7, me.get());
        std::unique_ptr<Message> r(readable(req));
        EXPECT_EQ(40, spi->proxy(P::M_RESOLVE, 9, r.get(), &out));
        delete spi;
        Directory::dispose(d);
    }
    EXPECT_EQ(nullptr, out);
}

TEST(NetClientRelayTest, FindProxyAndResetMasqProvider) {
    struct StandIn {
        NetClientSPI spi;
        StandIn(const char* id, bool marked) {
            spi.asset = new Asset();
            spi.asset->id = strdup(id);
            EVP_PKEY_up_ref(certs::get().leaf.key);
            spi.key = certs::get().leaf.key;
            spi._markedForDeletion = marked;
        }
    };
    StandIn a1("a1", false), a1Marked("a1", true), a2("a2", false);
    Listed listed;
    listed.add(&a1.spi, "Ha1");
    listed.add(&a1Marked.spi, "Ha1");  // newer: found first, but marked
    listed.add(&a2.spi, "Ha2");

    EXPECT_EQ(&a1.spi, Directory::findProxy("a1"));
    EXPECT_EQ(1, a1.spi._lockCount);
    unlockSPI(&a1.spi);
    EXPECT_EQ(nullptr, Directory::findProxy("zz"));
    EXPECT_EQ(nullptr, Directory::findProxy(nullptr));

    Directory::resetMasqProvider("zz");
    for (StandIn* s : {&a1, &a1Marked, &a2}) {
        EXPECT_NE(nullptr, s->spi.key);
        EXPECT_EQ(0, s->spi._lockCount);
        // Takes the provider's own lock: left held, this is a reported misuse.
        free(s->spi.toString());
    }
    Directory::resetMasqProvider("a1");
    EXPECT_EQ(nullptr, a1.spi.key);
    EXPECT_EQ(nullptr, a1Marked.spi.key);
    EXPECT_NE(nullptr, a2.spi.key);
}

// The agent dials in (a client connection here) and its accepted side is
// handed to the provider of its agent id.
TEST(NetClientRelayTest, CallHomeIsAdoptedOnlyWithTheKeyOnFile) {
    static auto* server = new connfix::AcceptingListener();
    static connfix::Listening listening = connfix::listenOn(server, certs::get().leaf);
    ASSERT_FALSE(listening.port.empty());
    EVP_PKEY* otherKey = certs::makeRsaKey(2048);
    ASSERT_TRUE(otherKey);
    struct Case {
        const char* what;
        std::string keyOnFile;
        const char* agentId;
        bool taken;
    } cases[] = {
        {"the key on file", pubPem(certs::get().leaf.key), "agent-7", true},
        {"another key", pubPem(otherKey), "agent-7", false},
        {"no provider of that agent", pubPem(certs::get().leaf.key), "agent-9", false},
    };
    NetClientSPI::setMode(1);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Asset a = callHomeRecord(k.keyOnFile);
        auto* spi = new NetClientSPI(nullptr, nullptr, "dom", &a, "Hc1", nullptr);
        Listed listed;
        listed.add(spi, "Hc1");

        connfix::RecordingListener agentSide;
        Connection* c = nullptr;
        Connection* s = nullptr;
        ASSERT_NO_FATAL_FAILURE(callHome(server, listening, &agentSide, c, s));

        EXPECT_EQ(k.taken, Directory::attachConnection(s, k.agentId, nullptr));
        if (k.taken) {
            EXPECT_TRUE(waitFor([&] { return spi->isConnected(); }, 5000));
            EXPECT_EQ(s, spi->currentConnection());
            EXPECT_EQ(static_cast<ConnectionListener*>(spi), s->_listener.load());
        } else {
            usleep(100000);
            EXPECT_FALSE(spi->isConnected());
            EXPECT_EQ(nullptr, spi->currentConnection());
            Connection::destroy(s);
        }
        listed.clear();
        delete spi;
        Connection::destroy(c);
    }
    NetClientSPI::setMode(0);
    EVP_PKEY_free(otherKey);
}

// --- requester -> relay (this system) -> agent ---

TEST(NetClientRelayTest, RequesterThroughThisRelayToAnAgent) {
    const certs::Fixture& fx = certs::get();
    static auto* host = new RelayHost();
    static connfix::Listening listening = connfix::listenOn(host, fx.leaf);
    ASSERT_FALSE(listening.port.empty());

    std::unique_ptr<Principal> me(alice());
    ASSERT_TRUE(me);
    // Another principal of the same domain, which no connection proved.
    std::unique_ptr<Principal> bob(new Principal("1,`bob,tok,g1`bob@prod,tok,Users`",
                                                 me->getDomain(), me->getSig(), me->getSesn()));

    // The relay presents a certificate without principal: the agent takes it
    // for a relay and the principals it relays for the requesters'.
    Peer agent(agentOptions(true));
    HostSPI hostSpi;
    X509_up_ref(fx.leaf.cert);
    EVP_PKEY_up_ref(fx.leaf.key);
    Directory* relaySession =
        Directory::startServerDirectoryService(&hostSpi, fx.leaf.cert, fx.leaf.key, "dom", nullptr);
    ASSERT_TRUE(relaySession);
    {
        NetClientSPI* toAgent = nullptr;
        {
            Asset a = record("a1", agent.port(), agent.keyOnFilePem());
            toAgent = new NetClientSPI(relaySession, nullptr, "dom", &a, "Ha1", nullptr);
        }
        Listed listed;
        listed.add(toAgent, "Ha1");
        ASSERT_TRUE(waitFor([&] { return toAgent->isConnected(); }, 5000));
        host->start(relaySession);

        DirectoryObject root("root", nullptr);
        DirNameEntry component("asset");
        {
            Requester r(listening.port, "a1", fx.principal.cert, fx.principal.key);
            ASSERT_TRUE(waitFor([&] { return r.spi->isConnected(); }, 5000));

            DirectoryObject* found = nullptr;
            ASSERT_EQ(0, r.spi->resolve(nullptr, me.get(), &root, &component, found));
            std::unique_ptr<DirectoryObject> owned(found);
            ASSERT_TRUE(found && found->id && found->id->getString());
            EXPECT_STREQ("peer:asset", found->id->getString());

            Connection* sentOn = nullptr;
            ASSERT_EQ(0, r.spi->asyncExecute(me.get(), &root, "op", nullptr, 4242, &sentOn));
            auto answered = [&](int code, long long id) {
                for (auto& a : host->answers())
                    if (a.first == code && a.second == id) return true;
                return false;
            };
            EXPECT_TRUE(waitFor([&] { return answered(P::M_EXECUTE_REPLY, 4242); }, 5000));
            for (auto& a : host->answers()) EXPECT_NE(P::M_EXECUTE_UPDATE, a.first);
            // The agent saw the relay's ids, not the requester's.
            std::vector<long long> resolves = seenIds(agent, P::M_RESOLVE);
            std::vector<long long> executes = seenIds(agent, P::M_EXECUTE);
            ASSERT_EQ(1u, resolves.size());
            ASSERT_EQ(1u, executes.size());
            EXPECT_NE(4242, executes[0]);
            for (auto& a : host->answers()) EXPECT_NE(resolves[0], a.second);

            // Searches: the whole form (10082) and a partial search (10081)
            // of a single part come back.
            agent.setSearch(4, 2);
            DirectoryEnumeration whole;
            EXPECT_EQ(0, r.spi->search(nullptr, me.get(), nullptr, &root, &component, "*", &whole));
            EXPECT_EQ(4, whole.getCount());
            agent.setSearch(3, 1);
            Endpoint endpoint;
            DirectoryEnumeration onePart;
            EXPECT_EQ(0, r.spi->search(&endpoint, me.get(), nullptr, &root, &component, "*",
                                       &onePart));
            EXPECT_EQ(3, onePart.getCount());
            EXPECT_TRUE(agent.waitCode(P::M_SEARCH_ENDPOINT, 10000));

            // A request without a principal in its layout is checked under
            // the connection's: it reaches the agent and is not awaited.
            Connection* link = r.spi->currentConnection();
            ASSERT_NE(nullptr, link);
            link->send(DirMessages::notifyUnmanaged("a1", "dom", "a1"));
            EXPECT_TRUE(agent.waitCode(P::M_NOTIFY_UNMANAGED, 5000));
            // Another principal than the connection's is refused here.
            EXPECT_EQ(23, r.spi->resolve(nullptr, bob.get(), &root, &component, found));
        }
        struct Case {
            const char* asset;
            int status;
        } cases[] = {
            {"closed", 23},  // the requester may not read the asset here
            {"a9", 29},      // readable, but this relay has no provider of it
        };
        for (const Case& k : cases) {
            SCOPED_TRACE(k.asset);
            Requester r(listening.port, k.asset, fx.principal.cert, fx.principal.key);
            ASSERT_TRUE(waitFor([&] { return r.spi->isConnected(); }, 5000));
            DirectoryObject* found = nullptr;
            EXPECT_EQ(k.status, r.spi->resolve(nullptr, me.get(), &root, &component, found));
        }
        // None of the refused requests reached the agent.
        EXPECT_EQ(1u, seenIds(agent, P::M_RESOLVE).size());
        host->stop();
        listed.clear();
        delete toAgent;
    }
    Directory::dispose(relaySession);
}

}  // namespace

namespace {

// Relayed requests from several threads share one connection to the agent;
// each gets back the answer to its own request under its own id.
TEST(NetClientRelayStressTest, ConcurrentRelayedRequestsEachGetTheirOwnAnswer) {
    Peer agent(agentOptions(false));
    AgentLink link(session(), "a1", agent);
    ASSERT_TRUE(waitFor([&] { return link.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(alice());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            DirectoryObject root("root", nullptr);
            for (int i = 0; i < 20; i++) {
                std::string cls = "c" + std::to_string(t) + "_" + std::to_string(i);
                long long origId = 1000 * (t + 1) + i;
                DirNameEntry component(cls.c_str());
                Message* req =
                    body(DirMessages::resolve(nullptr, 1, me.get(), &root, &component, nullptr));
                Message* out = nullptr;
                int rc = link.spi->proxy(P::M_RESOLVE, origId, req, &out);
                delete req;
                bool ok = rc == 0 && out != nullptr && out->getType() == P::M_RESOLVE_REPLY;
                if (out != nullptr) {
                    std::unique_ptr<Message> answer(readable(out));
                    long long id = 0;
                    Translatable* o = nullptr;
                    ok = ok && answer->readInt64(id) == 0 && id == origId &&
                         answer->readObject(1013, &o) == 0;
                    std::unique_ptr<DirectoryObject> found(static_cast<DirectoryObject*>(o));
                    ok = ok && found && found->id && found->id->getString() &&
                         "peer:" + cls == found->id->getString();
                }
                if (!ok) wrong++;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
