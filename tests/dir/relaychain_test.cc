// Requests that take more than one answer, through a requester -> relay ->
// agent chain whose relay is this system's own (Directory::relayRequest) and
// whose agent is the test peer program, a process of its own: searches
// answered in parts, an execute whose progress outlasts the relay's wait;
// and executes of many arguments end to end. The directory's times run at a
// twentieth of real time (the relay waits 2 s per period).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/endpoint.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/dir/relayhost.h"
#include "tests/support/certfixture.h"
#include "tests/support/childpeer.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env(0.05, true));

// The test peer program (tests/dir/dirpeer_helper.cc) in a child process,
// ended by closing its input; port() is 0 when it did not start.
class PeerChild {
  public:
    PeerChild(const char* role, std::vector<std::string> extra) {
        static const std::string caCert = certs::writePemFile(certs::get().ca.cert);
        static const std::string caKey = certs::heldFile(certs::keyPem(certs::get().ca.key));
        _keyOut = (std::filesystem::temp_directory_path() /
                   ("relaychain." + std::to_string(getpid()) + "." + std::to_string(++_runs)))
                      .string();
        std::vector<std::string> args = {
            VANTREL_HELPER_DIRPEER, caCert, caKey, role, "key", _keyOut};
        args.insert(args.end(), extra.begin(), extra.end());
        childpeer::Child c = childpeer::start(args);
        _pid = c.pid;
        _input = c.in;
        std::string line = readLine(c.out);
        if (c.out >= 0) close(c.out);
        if (sscanf(line.c_str(), "port %d", &_port) != 1) _port = 0;
        std::ifstream in(_keyOut);
        std::stringstream key;
        key << in.rdbuf();
        _keyPem = key.str();
    }
    ~PeerChild() {
        if (_input >= 0) close(_input);
        if (_pid > 0) {
            int status = 0;
            bool ended = false;
            for (int i = 0; i < 200 && !ended; i++) {
                ended = waitpid(_pid, &status, WNOHANG) != 0;
                if (!ended) usleep(50000);
            }
            if (!ended) {
                ::kill(_pid, SIGKILL);
                waitpid(_pid, &status, 0);
            }
        }
        unlink(_keyOut.c_str());
    }
    PeerChild(const PeerChild&) = delete;
    PeerChild& operator=(const PeerChild&) = delete;
    int port() const { return _port; }
    const std::string& keyPem() const { return _keyPem; }
    void kill() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        waitpid(_pid, nullptr, 0);
        _pid = -1;
    }

  private:
    static inline int _runs = 0;
    pid_t _pid = -1;
    int _input = -1;
    int _port = 0;
    std::string _keyOut, _keyPem;
};

// The relay of the chain: a server session over the host's own directory,
// the host that hands it relayed requests, and its providers to agents.
class RelayChainTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        registerNetClientFactories();
        _host = new RelayHost();
        _listening = new connfix::Listening(connfix::listenOn(_host, certs::get().leaf));
    }
    void SetUp() override {
        ASSERT_FALSE(_listening->port.empty());
        const certs::Fixture& fx = certs::get();
        X509_up_ref(fx.leaf.cert);
        EVP_PKEY_up_ref(fx.leaf.key);
        _live = _n_connections.load();
        _relay = Directory::startServerDirectoryService(&_hostSpi, fx.leaf.cert, fx.leaf.key, "dom",
                                                        nullptr);
        ASSERT_TRUE(_relay);
        _host->start(_relay);
    }
    void TearDown() override {
        _host->stop();
        _listed.clear();
        for (NetClientSPI* p : _toAgents) delete p;
        if (_relay != nullptr) Directory::dispose(_relay);
        // A relayed request holds its requester's connection only while it
        // relays: once the host let go of them, every connection is freed.
        EXPECT_TRUE(connfix::waitConnections(_live, 10000)) << _n_connections.load();
    }
    // The relay's provider of asset `id` at `agent`, connected.
    void reach(const char* id, const PeerChild& agent) { reach(id, agent.port(), agent.keyPem()); }
    void reach(const char* id, int port, const std::string& keyPem) {
        Asset a = record(id, port, keyPem);
        std::string key = std::string("H") + id;
        auto* p = new NetClientSPI(_relay, nullptr, "dom", &a, key.c_str(), nullptr);
        _toAgents.push_back(p);
        _listed.add(p, key.c_str());
        ASSERT_TRUE(waitFor([&] { return p->isConnected(); }, 10000));
    }

    static inline RelayHost* _host = nullptr;
    static inline connfix::Listening* _listening = nullptr;
    // Freed right after the session's dispose, as a host does.
    HostSPI _hostSpi;
    Directory* _relay = nullptr;
    int _live = 0;
    Listed _listed;
    std::vector<NetClientSPI*> _toAgents;
};

// A search with an endpoint goes out as 10081, and the agent answers it in
// parts; every part but the last is acknowledged back through the relay,
// which is what makes the agent send the next. With a gap before each part
// the whole search outlasts one period of the relay's wait.
TEST_F(RelayChainTest, RelayedPartialSearchComesBackWhole) {
    struct Case {
        int entries, parts, gapMs;
    } cases[] = {
        {3, 1, 0},
        {5, 2, 0},
        {40, 12, 300},
    };
    std::unique_ptr<Principal> me(Principal::createFromCertificate(certs::get().principal.cert));
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    Endpoint endpoint;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.entries) + " entries in " + std::to_string(k.parts));
        std::vector<std::string> extra = {"search=" + std::to_string(k.entries) + "/" +
                                          std::to_string(k.parts)};
        if (k.gapMs > 0)
            extra.push_back("late=" + std::to_string(P::M_SEARCH_PARTIAL_REPLY_OK) + "/" +
                            std::to_string(k.gapMs));
        PeerChild agent("agent", extra);
        ASSERT_NE(0, agent.port());
        std::string id = "p" + std::to_string(k.parts);
        ASSERT_NO_FATAL_FAILURE(reach(id.c_str(), agent));
        Requester r(_listening->port, id.c_str(), certs::get().principal.cert,
                    certs::get().principal.key);
        ASSERT_TRUE(waitFor([&] { return r.spi->isConnected(); }, 10000));

        DirectoryEnumeration found;
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(0, r.spi->search(&endpoint, me.get(), nullptr, &root, &component, "*", &found));
        long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
        EXPECT_EQ(k.entries, found.getCount());
        // In the order the agent sent them, none twice.
        int i = 0;
        while (found.next()) {
            DirNameEntry* name = found.getName();
            ASSERT_TRUE(name && name->getStringAttributeValue("id"));
            EXPECT_EQ("entry" + std::to_string(i), name->getStringAttributeValue("id"));
            i++;
        }
        EXPECT_EQ(k.entries, i);
        // The case meant to outlast one period of the relay's wait did.
        if (k.gapMs > 0) {
            EXPECT_GT(tookMs, dirScaledMs(40000));
        }
    }
}

// An execute that runs longer than the relay's wait: its progress messages
// reach the requester as they come, each buys the relay one more period, and
// the result follows them. Without progress the relay gives up after its
// wait and the requester gets 13.
TEST_F(RelayChainTest, RelayedProgressKeepsALongExecuteAlive) {
    struct Case {
        const char* progress;
        int updates;
        int code;    // of the answer that ends it
        int status;  // with 29
    } cases[] = {
        {"progress=7/500", 7, P::M_EXECUTE_REPLY, 0},
        {"progress=0/3500", 0, P::M_EXEC_ERROR_REPLY, 13},
    };
    const certs::Fixture& fx = certs::get();
    std::unique_ptr<Principal> me(Principal::createFromCertificate(fx.principal.cert));
    DirectoryObject root("root", nullptr);
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.progress);
        PeerChild agent("agent", {k.progress});
        ASSERT_NE(0, agent.port());
        std::string id = "e" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(reach(id.c_str(), agent));

        // The requester is a bare connection: it sees every message the relay
        // sends back, in order.
        struct Got {
            int code;
            long long id;
            int status;
        };
        std::mutex m;
        std::vector<Got> got;
        connfix::RecordingListener side;
        side.onMessage = [&](Connection*, Message* msg) {
            Got g{msg->getType(), 0, 0};
            msg->readInt64(g.id);
            if (g.code == P::M_EXEC_ERROR_REPLY) msg->readInt32(g.status);
            std::lock_guard<std::mutex> l(m);
            got.push_back(g);
            return 0;
        };
        Connection* c = connfix::clientTo(_listening->port, &side, &fx.principal);
        ASSERT_TRUE(c);
        // Gone before `side` on every way out, a failed assertion included.
        std::unique_ptr<Connection, void (*)(Connection*)> owned(c, Connection::destroy);
        c->connect();
        ASSERT_TRUE(side.waitEvent("complete", 10000));
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(
            0, c->send(DirMessages::execute(id.c_str(), 4242, me.get(), &root, "op", 0, nullptr)));
        auto ended = [&](const std::vector<std::string>&) {
            std::lock_guard<std::mutex> l(m);
            return !got.empty() && got.back().code != P::M_EXECUTE_UPDATE;
        };
        EXPECT_TRUE(side.waitFor(ended, 30000));
        long long tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - started)
                               .count();
        std::vector<Got> seen;
        {
            std::lock_guard<std::mutex> l(m);
            seen = got;
        }
        ASSERT_EQ(static_cast<size_t>(k.updates + 1), seen.size());
        for (int i = 0; i < k.updates; i++) EXPECT_EQ(P::M_EXECUTE_UPDATE, seen[i].code) << i;
        EXPECT_EQ(k.code, seen.back().code);
        EXPECT_EQ(k.status, seen.back().status);
        for (const Got& g : seen) EXPECT_EQ(4242, g.id);
        EXPECT_GT(tookMs, dirScaledMs(40000));
    }
}

// What a bare requester connection got back from the relay, in order.
struct Answer {
    int code;
    long long id;
    int status;   // of 5 and 29
    int entries;  // of 43
    bool last;    // of 43
};
class BareRequester {
  public:
    explicit BareRequester(const std::string& port) {
        _side.onMessage = [this](Connection*, Message* msg) {
            Answer a{msg->getType(), 0, 0, 0, false};
            msg->readInt64(a.id);
            if (a.code == P::M_ERROR_REPLY || a.code == P::M_EXEC_ERROR_REPLY)
                msg->readInt32(a.status);
            if (a.code == P::M_SEARCH_PARTIAL_REPLY) {
                DirectoryEnumeration part;
                if (DirMessages::readSearchPartialReply(msg, &part, a.last) == 0)
                    a.entries = part.getCount();
            }
            std::lock_guard<std::mutex> l(_m);
            _got.push_back(a);
            return 0;
        };
        _c = connfix::clientTo(port, &_side, &certs::get().principal);
        if (_c == nullptr) return;
        _c->connect();
        if (!_side.waitEvent("complete", 10000)) {
            Connection::destroy(_c);
            _c = nullptr;
        }
    }
    ~BareRequester() {
        if (_c != nullptr) Connection::destroy(_c);
    }
    BareRequester(const BareRequester&) = delete;
    BareRequester& operator=(const BareRequester&) = delete;
    bool up() const { return _c != nullptr; }
    bool send(Message* m) { return _c->send(m) == 0; }
    std::vector<Answer> got() {
        std::lock_guard<std::mutex> l(_m);
        return _got;
    }
    // True once an answer of `code` to `id` came (a part: one with the last
    // flag), false after `ms`.
    bool waitAnswer(int code, long long id, int ms) {
        return _side.waitFor(
            [&](const std::vector<std::string>&) {
                for (const Answer& a : got())
                    if (a.code == code && a.id == id &&
                        (code != P::M_SEARCH_PARTIAL_REPLY || a.last))
                        return true;
                return false;
            },
            ms);
    }
    // True once `n` answers came, false after `ms`.
    bool waitCount(size_t n, int ms) {
        return _side.waitFor([&](const std::vector<std::string>&) { return got().size() >= n; },
                             ms);
    }

  private:
    connfix::RecordingListener _side;
    Connection* _c = nullptr;
    std::mutex _m;
    std::vector<Answer> _got;
};

dirpeer::Peer::Options agentOptions() {
    dirpeer::Peer::Options o;
    o.role = dirpeer::Role::Agent;
    o.caCert = certs::get().ca.cert;
    o.caKey = certs::get().ca.key;
    o.trustRelays = true;
    return o;
}

std::vector<dirpeer::Seen> seenOf(dirpeer::Peer& agent, int wireCode) {
    std::vector<dirpeer::Seen> out;
    for (const dirpeer::Seen& s : agent.seen())
        if (s.wireCode == wireCode) out.push_back(s);
    return out;
}

// A part's acknowledgement reaches the agent under the relay's id of the
// search it names, only from the connection the search came on and only
// while the search relays: another requester naming the same id, or the same
// requester after the end, reaches nobody. The searcher has a second search
// in flight on the same link meanwhile.
TEST_F(RelayChainTest, OnlyTheSearchersOwnAcknowledgementReachesTheAgent) {
    dirpeer::Peer agent(agentOptions());
    ASSERT_NE(0, agent.port());
    // One part at a time, and only when the test says so.
    agent.setHandler(P::M_SEARCH_ENDPOINT, [](dirpeer::Peer& p, dirpeer::Request& r) {
        p.reply(r, dirpeer::Peer::partialReply(r.id, 0, 1, false));
    });
    agent.setHandler(P::M_SEARCH_PARTIAL_REPLY_OK, [](dirpeer::Peer&, dirpeer::Request&) {});
    ASSERT_NO_FATAL_FAILURE(reach("acks", agent.port(), agent.keyOnFilePem()));
    BareRequester searcher(_listening->port), other(_listening->port);
    ASSERT_TRUE(searcher.up());
    ASSERT_TRUE(other.up());
    std::unique_ptr<Principal> me(Principal::createFromCertificate(certs::get().principal.cert));
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    Endpoint endpoint;
    const long long id = 4242, id2 = 4343;

    ASSERT_TRUE(searcher.send(
        DirMessages::search("acks", id, me.get(), &root, &component, "*", &endpoint)));
    ASSERT_TRUE(searcher.waitCount(1, 10000));
    ASSERT_TRUE(searcher.send(
        DirMessages::search("acks", id2, me.get(), &root, &component, "*", &endpoint)));
    ASSERT_TRUE(searcher.waitCount(2, 10000));
    std::vector<dirpeer::Seen> searches = seenOf(agent, P::M_SEARCH_ENDPOINT);
    ASSERT_EQ(2u, searches.size());
    const long long relayId = searches[0].id, relayId2 = searches[1].id;

    size_t ended = 0;
    // What the relay sent the agent before a later request of the searcher's
    // has been seen there once that request is answered.
    long long later = 9000;
    auto flushed = [&] {
        ASSERT_TRUE(_host->waitFinished(++ended, 10000));
        ASSERT_TRUE(searcher.send(
            DirMessages::resolve("acks", ++later, me.get(), &root, &component, nullptr)));
        ASSERT_TRUE(searcher.waitAnswer(P::M_RESOLVE_REPLY, later, 10000));
        ASSERT_TRUE(_host->waitFinished(++ended, 10000));
    };
    ASSERT_TRUE(other.send(DirMessages::partialReplyOk("acks", id)));
    ASSERT_NO_FATAL_FAILURE(flushed());
    EXPECT_TRUE(seenOf(agent, P::M_SEARCH_PARTIAL_REPLY_OK).empty());

    ASSERT_TRUE(searcher.send(DirMessages::partialReplyOk("acks", id)));
    ASSERT_NO_FATAL_FAILURE(flushed());
    ASSERT_TRUE(searcher.send(DirMessages::partialReplyOk("acks", id2)));
    ASSERT_NO_FATAL_FAILURE(flushed());
    std::vector<dirpeer::Seen> acks = seenOf(agent, P::M_SEARCH_PARTIAL_REPLY_OK);
    ASSERT_EQ(2u, acks.size());
    EXPECT_EQ(relayId, acks[0].id);
    EXPECT_EQ(relayId2, acks[1].id);

    ASSERT_TRUE(agent.send(searches[0].conn, dirpeer::Peer::partialReply(relayId, 1, 2, true)));
    ASSERT_TRUE(_host->waitFinished(++ended, 10000));
    ASSERT_TRUE(searcher.waitAnswer(P::M_SEARCH_PARTIAL_REPLY, id, 10000));
    std::vector<Answer> got;
    for (const Answer& a : searcher.got())
        if (a.id == id) got.push_back(a);
    ASSERT_EQ(2u, got.size());
    EXPECT_FALSE(got[0].last);
    EXPECT_TRUE(got[1].last);
    EXPECT_EQ(2, got[1].entries);

    ASSERT_TRUE(searcher.send(DirMessages::partialReplyOk("acks", id)));
    ASSERT_NO_FATAL_FAILURE(flushed());
    EXPECT_EQ(2u, seenOf(agent, P::M_SEARCH_PARTIAL_REPLY_OK).size());

    ASSERT_TRUE(agent.send(searches[1].conn, dirpeer::Peer::partialReply(relayId2, 1, 1, true)));
    ASSERT_TRUE(_host->waitFinished(++ended, 10000));
    EXPECT_TRUE(searcher.waitAnswer(P::M_SEARCH_PARTIAL_REPLY, id2, 10000));
    EXPECT_TRUE(other.got().empty());
}

// Answers of an agent that does not keep to the protocol: a part that does
// not decode ends the relayed search with 14 (the relay's wait would end it
// with 13), and parts after the last one are not handed on.
TEST_F(RelayChainTest, AMisbehavingAgentsPartsEndTheSearchSoundly) {
    struct Case {
        const char* what;
        std::function<void(dirpeer::Peer&)> setUp;
        std::vector<Answer> expected;  // code, status, entries, last; ids are the request's
    } cases[] = {
        {"a part that does not decode",
         [](dirpeer::Peer& p) {
             p.setSearch(4, 2);
             p.setFault(P::M_SEARCH_ENDPOINT, dirpeer::Fault::Undecodable);
         },
         {{P::M_ERROR_REPLY, 0, 14, 0, false}}},
        {"parts after the last",
         [](dirpeer::Peer& p) {
             p.setHandler(P::M_SEARCH_ENDPOINT, [](dirpeer::Peer& q, dirpeer::Request& r) {
                 q.reply(r, dirpeer::Peer::partialReply(r.id, 0, 2, true));
                 q.reply(r, dirpeer::Peer::partialReply(r.id, 2, 1, false));
                 q.reply(r, dirpeer::Peer::partialReply(r.id, 3, 1, true));
             });
         },
         {{P::M_SEARCH_PARTIAL_REPLY, 0, 0, 2, true}}},
    };
    std::unique_ptr<Principal> me(Principal::createFromCertificate(certs::get().principal.cert));
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    Endpoint endpoint;
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        dirpeer::Peer agent(agentOptions());
        ASSERT_NE(0, agent.port());
        k.setUp(agent);
        std::string asset = "bad" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(reach(asset.c_str(), agent.port(), agent.keyOnFilePem()));
        BareRequester searcher(_listening->port);
        ASSERT_TRUE(searcher.up());
        const long long id = 5150, after = 5151;
        ASSERT_TRUE(searcher.send(
            DirMessages::search(asset.c_str(), id, me.get(), &root, &component, "*", &endpoint)));
        ASSERT_TRUE(searcher.waitAnswer(k.expected.back().code, id, 10000));
        // Whatever the agent sent before this answer has been handled by the
        // relay once the answer to a later request on the same link is back.
        ASSERT_TRUE(searcher.send(
            DirMessages::resolve(asset.c_str(), after, me.get(), &root, &component, nullptr)));
        ASSERT_TRUE(searcher.waitAnswer(P::M_RESOLVE_REPLY, after, 10000));
        std::vector<Answer> got;
        for (const Answer& a : searcher.got())
            if (a.id == id) got.push_back(a);
        ASSERT_EQ(k.expected.size(), got.size());
        for (size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(k.expected[i].code, got[i].code) << i;
            EXPECT_EQ(k.expected[i].status, got[i].status) << i;
            EXPECT_EQ(k.expected[i].entries, got[i].entries) << i;
            EXPECT_EQ(k.expected[i].last, got[i].last) << i;
        }
    }
}

// The agent killed while a relayed request is in its hands (an execute after
// its first progress, a search after its first part): the relay's provider
// loses its connection, and the requester gets the loss's status at once,
// not the relay's time-out.
TEST_F(RelayChainTest, ARelayedRequestWhoseAgentIsKilledEndsWithTheLoss) {
    struct Case {
        const char* what;
        const char* option;
        int interim;  // the answer after which the agent is killed
        int ends;     // the answer the requester gets
    } cases[] = {
        {"execute", "progress=20/500", P::M_EXECUTE_UPDATE, P::M_EXEC_ERROR_REPLY},
        {"search", "search=40/12", P::M_SEARCH_PARTIAL_REPLY, P::M_ERROR_REPLY},
    };
    const certs::Fixture& fx = certs::get();
    std::unique_ptr<Principal> me(Principal::createFromCertificate(fx.principal.cert));
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    Endpoint endpoint;
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        PeerChild agent("agent", {k.option});
        ASSERT_NE(0, agent.port());
        std::string id = "k" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(reach(id.c_str(), agent));

        struct Got {
            int code;
            long long id;
            int status;
        };
        std::mutex m;
        std::vector<Got> got;
        connfix::RecordingListener side;
        side.onMessage = [&](Connection*, Message* msg) {
            Got g{msg->getType(), 0, 0};
            msg->readInt64(g.id);
            if (g.code == P::M_EXEC_ERROR_REPLY || g.code == P::M_ERROR_REPLY)
                msg->readInt32(g.status);
            std::lock_guard<std::mutex> l(m);
            got.push_back(g);
            return 0;
        };
        Connection* c = connfix::clientTo(_listening->port, &side, &fx.principal);
        ASSERT_TRUE(c);
        c->connect();
        ASSERT_TRUE(side.waitEvent("complete", 10000));
        Message* ask =
            k.interim == P::M_EXECUTE_UPDATE
                ? DirMessages::execute(id.c_str(), 4242, me.get(), &root, "op", 0, nullptr)
                : DirMessages::search(id.c_str(), 4242, me.get(), &root, &component, "*",
                                      &endpoint);
        ASSERT_EQ(0, c->send(ask));
        auto saw = [&](int code) {
            return [&, code](const std::vector<std::string>&) {
                std::lock_guard<std::mutex> l(m);
                for (const Got& g : got)
                    if (g.code == code) return true;
                return false;
            };
        };
        ASSERT_TRUE(side.waitFor(saw(k.interim), 30000));
        agent.kill();
        EXPECT_TRUE(side.waitFor(saw(k.ends), 30000));
        std::vector<Got> seen;
        {
            std::lock_guard<std::mutex> l(m);
            seen = got;
        }
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(k.ends, seen.back().code);
        // "Not connected", the loss; a time-out would be 13.
        EXPECT_EQ(NetClientSPI::kLostStatus, seen.back().status);
        for (const Got& g : seen) EXPECT_EQ(4242, g.id);
        Connection::destroy(c);
    }
}

// An execute carries its arguments, however many, to a peer program and back
// through a client session; the peer answers with the count it decoded.
TEST(ExecuteArgumentsTest, EveryArgumentCountReachesThePeer) {
    registerNetClientFactories();
    PeerChild server("domain", {});
    ASSERT_NE(0, server.port());
    const certs::Fixture& fx = certs::get();
    X509_up_ref(fx.principal.cert);
    EVP_PKEY_up_ref(fx.principal.key);
    int status = 0;
    std::string port = std::to_string(server.port());
    Directory* session = Directory::startClientDirectoryService(
        nullptr, "127.0.0.1", port.c_str(), fx.principal.cert, fx.principal.key, &status);
    ASSERT_NE(nullptr, session) << status;
    struct Case {
        int count;
        size_t textBytes;  // 0: int arguments
    } cases[] = {{0, 0}, {1, 0}, {50, 0}, {64, 0}, {65, 0}, {100, 0}, {100, 1000}, {5000, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.count) + " arguments of " + std::to_string(k.textBytes));
        std::string text(k.textBytes, 'x');
        std::vector<std::unique_ptr<Any>> owned;
        std::vector<Any*> args;
        for (int i = 0; i < k.count; i++) {
            owned.emplace_back(k.textBytes ? new Any(text.c_str()) : new Any(i));
            args.push_back(owned.back().get());
        }
        args.push_back(nullptr);
        FutureResult* fr =
            session->execute(nameOf("/asset:id=\"1\"").get(), nullptr, "doIt", args.data());
        ASSERT_NE(nullptr, fr);
        ASSERT_TRUE(completes(fr, 20000));
        fr->_waitBlock.lock();
        EXPECT_EQ(0, fr->_errorCode);
        std::string result =
            fr->_result && fr->_result->getString() ? fr->_result->getString() : "";
        fr->_waitBlock.unlock();
        EXPECT_EQ("doIt/" + std::to_string(k.count), result);
        FutureResult::destroy(fr);
    }
    Directory::dispose(session);
}

}  // namespace
