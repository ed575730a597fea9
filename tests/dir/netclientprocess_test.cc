// The client in this process, its peers in others: the peer program plays
// the domain server for a client session, then a relay in front of an agent
// that is a third process. Each program ends when the test closes its input.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/childpeer.h"

namespace {

using namespace netfix;

// The domain CA as files the programs read, and a scratch folder for what
// they write.
struct CaFiles {
    std::string cert = certs::writePemFile(certs::get().ca.cert);
    std::string key = certs::heldFile(certs::keyPem(certs::get().ca.key));
    std::string dir = (std::filesystem::temp_directory_path() / "netclient.XXXXXX").string();
    CaFiles() { EXPECT_NE(mkdtemp(dir.data()), nullptr); }
    ~CaFiles() { std::filesystem::remove_all(dir); }
    CaFiles(const CaFiles&) = delete;
    CaFiles& operator=(const CaFiles&) = delete;
};

// One run of the peer program; port() is 0 when it did not start.
class PeerProgram {
  public:
    PeerProgram(const CaFiles& ca, const char* role, std::vector<std::string> upstreams = {}) {
        _keyOut = ca.dir + "/" + role + ".pub";
        std::vector<std::string> args = {VANTREL_HELPER_DIRPEER, ca.cert, ca.key, role, "key",
                                         _keyOut};
        args.insert(args.end(), upstreams.begin(), upstreams.end());
        childpeer::Child c = childpeer::start(args);
        _pid = c.pid;
        _input = c.in;
        // It prints its port once it serves.
        std::string line = readLine(c.out);
        if (c.out >= 0) close(c.out);
        if (sscanf(line.c_str(), "port %d", &_port) != 1) _port = 0;
    }
    // Closes its input and waits (bounded) for it to end.
    bool end() {
        if (_pid <= 0) return true;
        if (_input >= 0) close(_input);
        _input = -1;
        int status = 0;
        for (int i = 0; i < 200 && waitpid(_pid, &status, WNOHANG) == 0; i++) usleep(50000);
        bool ended = waitpid(_pid, &status, WNOHANG) != 0;
        if (!ended) {
            kill(_pid, SIGKILL);
            waitpid(_pid, &status, 0);
        }
        _pid = -1;
        unlink(_keyOut.c_str());
        return ended;
    }
    ~PeerProgram() { end(); }
    int port() const { return _port; }

  private:
    pid_t _pid = -1;
    int _input = -1;
    int _port = 0;
    std::string _keyOut;
};

Directory* clientSession(int port, int* status, const char* domain = nullptr) {
    const certs::Fixture& fx = certs::get();
    X509_up_ref(fx.principal.cert);
    EVP_PKEY_up_ref(fx.principal.key);
    std::string p = std::to_string(port);
    return Directory::startClientDirectoryService(domain, "127.0.0.1", p.c_str(),
                                                  fx.principal.cert, fx.principal.key, status);
}

// The result text of "doIt" on asset 1 through `session`, or what went wrong.
std::string doIt(Directory* session) {
    Any* args[] = {nullptr};
    FutureResult* fr = session->execute(nameOf("/asset:id=\"1\"").get(), nullptr, "doIt", args);
    if (fr == nullptr) return "no result";
    if (!completes(fr)) return "not complete";
    fr->_waitBlock.lock();
    std::string out = fr->_errorCode != 0 ? "error " + std::to_string(fr->_errorCode)
                      : fr->_result && fr->_result->getString() ? fr->_result->getString()
                                                                : "no text";
    fr->_waitBlock.unlock();
    FutureResult::destroy(fr);
    return out;
}

class NetClientProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        Directory::init();
        registerNetClientFactories();
        // A request that gets no answer ends in 2 s.
        setDirTimeScale(0.05);
        Connection::setTrustFile(certs::get().caFile.c_str());
    }
    void TearDown() override { Connection::setTrustFile(nullptr); }
    CaFiles ca;
};

TEST_F(NetClientProcessTest, SessionSearchesResolvesAndExecutesAtThePeerProgram) {
    PeerProgram server(ca, "domain");
    ASSERT_NE(0, server.port());
    int status = 0;
    Directory* session = clientSession(server.port(), &status);
    ASSERT_NE(nullptr, session) << status;

    DirectoryEnumeration* found = session->search(nameOf("/asset:").get(), "*", &status);
    ASSERT_NE(nullptr, found) << status;
    EXPECT_EQ(3, found->getCount());
    delete found;

    Attributes* attributes = session->getAttributes(nameOf("/asset:id=\"1\"").get(), &status);
    ASSERT_NE(nullptr, attributes) << status;
    EXPECT_STREQ("dirpeer", attributes->getStringAttribute("peer"));
    delete attributes;

    Any* args[] = {nullptr};
    FutureResult* fr = session->execute(nameOf("/asset:id=\"1\"").get(), nullptr, "doIt", args);
    ASSERT_NE(nullptr, fr);
    ASSERT_TRUE(completes(fr));
    fr->_waitBlock.lock();
    EXPECT_EQ(0, fr->_errorCode);
    std::string result = fr->_result && fr->_result->getString() ? fr->_result->getString() : "";
    fr->_waitBlock.unlock();
    EXPECT_EQ("doIt/0", result);
    FutureResult::destroy(fr);
    Directory::dispose(session);
    EXPECT_TRUE(server.end());
}

// A client logs out, its domain's server moves to another port, and the
// client logs in there: the new session must not be given the provider the
// first login left, which still dials the server that is gone.
TEST_F(NetClientProcessTest, ALoginAfterTheServerMovedReachesItWhereItIsNow) {
    PeerProgram first(ca, "domain");
    ASSERT_NE(0, first.port());
    int status = 0;
    Directory* before = clientSession(first.port(), &status, "moving.test");
    ASSERT_NE(nullptr, before) << status;
    EXPECT_EQ("doIt/0", doIt(before));
    Directory::dispose(before);

    // Started while the first still runs, so it cannot take the same port.
    PeerProgram second(ca, "domain");
    ASSERT_NE(0, second.port());
    EXPECT_TRUE(first.end());

    Directory* after = clientSession(second.port(), &status, "moving.test");
    ASSERT_NE(nullptr, after) << status;
    EXPECT_EQ("doIt/0", doIt(after));
    Directory::dispose(after);
    EXPECT_TRUE(second.end());
}

// The same while the first login still holds its provider: the second login
// to the domain, now served elsewhere, gets a provider of its own that
// reaches the new server, and the first keeps the one of its own login.
TEST_F(NetClientProcessTest, ASecondLoginReachesTheMovedServerWhileTheFirstIsStillOpen) {
    PeerProgram first(ca, "domain");
    ASSERT_NE(0, first.port());
    int status = 0;
    Directory* before = clientSession(first.port(), &status, "moved.test");
    ASSERT_NE(nullptr, before) << status;
    EXPECT_EQ("doIt/0", doIt(before));

    PeerProgram second(ca, "domain");
    ASSERT_NE(0, second.port());
    EXPECT_TRUE(first.end());

    Directory* after = clientSession(second.port(), &status, "moved.test");
    ASSERT_NE(nullptr, after) << status;
    EXPECT_NE(after->_provider, before->_provider);
    EXPECT_EQ("doIt/0", doIt(after));
    Directory::dispose(after);
    Directory::dispose(before);
    EXPECT_TRUE(second.end());
}

// The provider of asset "a1" sends relayed requests to the relay program,
// which forwards them to the agent program under ids of its own.
TEST_F(NetClientProcessTest, RelayedRequestsReachTheAgentProgram) {
    PeerProgram agent(ca, "agent");
    ASSERT_NE(0, agent.port());
    PeerProgram relay(ca, "relay", {"a1=" + std::to_string(agent.port())});
    ASSERT_NE(0, relay.port());

    Directory* session = netfix::session();
    auto* domain = netfix::domainForm(session, relay.port());
    Asset a;
    a.id = strdup("a1");
    a.name = strdup("agent");
    auto* relayed = new NetClientSPI(session, domain, "dom", &a, "Aa1", nullptr);
    ASSERT_TRUE(waitFor([&] { return relayed->isConnected(); }));

    std::unique_ptr<Principal> me(netfix::certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    DirectoryObject* found = nullptr;
    ASSERT_EQ(0, relayed->resolve(nullptr, me.get(), &root, &component, found));
    ASSERT_TRUE(found && found->id && found->id->getString());
    EXPECT_STREQ("peer:asset", found->id->getString());
    delete found;
    DirectoryEnumeration all;
    ASSERT_EQ(0, relayed->search(nullptr, me.get(), nullptr, &root, &component, "*", &all));
    EXPECT_EQ(3, all.getCount());

    // Without the agent the same request fails: the answers came from it.
    EXPECT_TRUE(agent.end());
    found = nullptr;
    EXPECT_NE(0, relayed->resolve(nullptr, me.get(), &root, &component, found));
    EXPECT_EQ(nullptr, found);

    delete relayed;
    delete domain;
    Directory::dispose(session);
    EXPECT_TRUE(relay.end());
}

}  // namespace
