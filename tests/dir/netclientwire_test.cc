// The network provider seen from its peer: the bytes of every request it
// sends, plain and relayed, against layouts written out by hand; the domain
// server's authentication; the state machine's answers to failures (the
// error table, the managed back-off, the bound of a forced reset); partial
// searches that outlast the request's wait. The directory's times run at a
// twentieth of real time; every wait is bounded.

#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/endpoint.h"
#include "dir/futureresult.h"
#include "dir/managedconnection.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/memcodec.h"
#include "object/registry.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env);

// The layouts' values, as tagged on the wire.
std::string unhex(const std::string& digits) {
    std::string out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
    return out;
}
std::string hex(const std::string& bytes) {
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}
std::string bigEndian(unsigned long long v, int bytes) {
    std::string out;
    for (int i = bytes - 1; i >= 0; i--) out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}
std::string int32(int v) {
    return unhex("02") + bigEndian(static_cast<unsigned>(v), 4);
}
std::string int64(long long v) {
    return unhex("03") + bigEndian(static_cast<unsigned long long>(v), 8);
}
std::string str(const char* s) {
    return unhex("06") + bigEndian(strlen(s), 4) + s;
}
const std::string kNullString = unhex("07");
// Objects go through their translators, whose bytes are pinned elsewhere.
std::string object(int id, const Translatable* t) {
    std::string out;
    EXPECT_TRUE(memcodec::encodeObject(id, t, out));
    return out;
}

// The last request of `wireCode` the peer saw.
const dirpeer::Seen* lastOf(const std::vector<dirpeer::Seen>& seen, int wireCode) {
    const dirpeer::Seen* found = nullptr;
    for (const dirpeer::Seen& s : seen)
        if (s.wireCode == wireCode) found = &s;
    return found;
}

// Every request the provider builds, as the peer received it: the asset id
// first in the relayed forms, then the request id, then the layout's fields.
TEST(NetClientWireTest, SentRequestsAreByteExact) {
    // The relayed provider talks only to a verified server.
    Connection::setTrustFile(certs::get().caFile.c_str());
    Peer peer(peerOptions());
    Client domain, relayed;
    domain.domainForm(peer.port());
    ASSERT_TRUE(domain.connects());
    relayed.relayedForm(domain.spi, "a1");
    ASSERT_TRUE(relayed.connects());

    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    Endpoint endpoint("e1", "files", Endpoint::kFtp, "d", "a1", nullptr);
    const std::string who = object(kIdPrincipal, me.get()) + object(kIdDirectoryObject, &root);
    const std::string named = who + object(kIdDirNameEntry, &component);
    const std::string ep = object(kIdEndpoint, &endpoint);

    struct Sent {
        int code;
        std::string fields;  // after the request id
    };
    const std::vector<Sent> layouts = {
        {P::M_RESOLVE, named},
        {P::M_RESOLVE_ENDPOINT, named + ep},
        {P::M_SEARCH, named + str("cn")},
        {P::M_SEARCH_ENDPOINT, named + str("cn") + ep},
        {P::M_EXECUTE, who + str("op") + int32(0)},
        {P::M_GET_ATTRIBUTES, who},
        {P::M_GET_ACL, who},
        {P::M_LIST, who},
        {P::M_OPEN_LISTENER2, who + int32(7) + object(kIdDirNameEntry, &component)},
        {P::M_SEARCH_PARTIAL_REPLY_OK, ""},
    };

    for (NetClientSPI* spi : {domain.spi, relayed.spi}) {
        bool isRelayed = spi == relayed.spi;
        SCOPED_TRACE(isRelayed ? "relayed" : "plain");
        DirectoryObject* found = nullptr;
        ASSERT_EQ(0, spi->resolve(nullptr, me.get(), &root, &component, found));
        delete found;
        ASSERT_EQ(0, spi->resolve(&endpoint, me.get(), &root, &component, found));
        delete found;
        DirectoryEnumeration all;
        peer.setSearch(3, 0);
        ASSERT_EQ(0, spi->search(nullptr, me.get(), nullptr, &root, &component, "cn", &all));
        // Two parts: one acknowledgement, under the search's id.
        peer.setSearch(4, 2);
        ASSERT_EQ(0, spi->search(&endpoint, me.get(), nullptr, &root, &component, "cn", &all));
        auto* fr = new FutureResult(nullptr);
        long long executeId = fr->_id;
        // An execute with no arguments.
        ASSERT_EQ(0, spi->execute(me.get(), &root, "op", nullptr, fr));
        Attributes* attributes = nullptr;
        ASSERT_EQ(0, spi->getAttributes(me.get(), &root, attributes));
        delete attributes;
        Acl* acl = nullptr;
        ASSERT_EQ(0, spi->getAcl(me.get(), &root, acl));
        delete acl;
        ClassEnumeration classes;
        ASSERT_EQ(0, spi->list(me.get(), &root, &classes));
        ASSERT_EQ(0, spi->listen(me.get(), &root, &component, 7));
        ASSERT_TRUE(peer.waitCode(isRelayed ? 10224 : 224, 5000));
        ASSERT_TRUE(peer.waitCode(isRelayed ? 10006 : 6, 5000));

        std::vector<dirpeer::Seen> seen = peer.seen();
        const std::string prefix = isRelayed ? str("a1") : "";
        for (const Sent& l : layouts) {
            int wire = isRelayed ? P::relayedCode(l.code) : l.code;
            SCOPED_TRACE(wire);
            const dirpeer::Seen* s = lastOf(seen, wire);
            ASSERT_NE(nullptr, s);
            EXPECT_FALSE(s->refused);
            EXPECT_EQ(hex(prefix + int64(s->id) + l.fields), hex(s->payload));
        }
        // The ids that are not the provider's own counter.
        EXPECT_EQ(executeId, lastOf(seen, isRelayed ? 10006 : 6)->id);
        EXPECT_EQ(7, lastOf(seen, isRelayed ? 10224 : 224)->id);
        EXPECT_EQ(lastOf(seen, isRelayed ? 10081 : 81)->id,
                  lastOf(seen, isRelayed ? 10044 : 44)->id);
        // A relayed search without an endpoint goes as the no-partial search.
        EXPECT_EQ(nullptr, lastOf(seen, 10002));
        FutureResult::destroy(fr);
    }
    // The domain form asked for the domain attributes once, with a zero.
    std::vector<dirpeer::Seen> seen = peer.seen();
    const dirpeer::Seen* attrs = lastOf(seen, P::M_DOMAIN_ATTRIBUTES);
    ASSERT_NE(nullptr, attrs);
    EXPECT_EQ(hex(int32(0)), hex(attrs->payload));
    Connection::setTrustFile(nullptr);
}

// A version 0 server gets the listener request of the first form.
TEST(NetClientWireTest, ListenerRequestOfAnOldServerIsTheFirstForm) {
    Peer peer(peerOptions(Identity::KeyOnFile, 0));
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(c.connects());
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    ASSERT_EQ(0, c.spi->listen(nullptr, &root, &component, 9));
    ASSERT_TRUE(peer.waitCode(P::M_OPEN_LISTENER, 5000));
    std::vector<dirpeer::Seen> seen = peer.seen();
    const dirpeer::Seen* s = lastOf(seen, P::M_OPEN_LISTENER);
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(hex(int64(9) + unhex("08") + object(kIdDirectoryObject, &root) + int32(9) +
                  object(kIdDirNameEntry, &component)),
              hex(s->payload));
}

}  // namespace

namespace {

// With trust anchors or pinned keys configured the domain form fails closed:
// a server neither verified nor pinned is refused (37) before any request.
TEST(NetClientWireTest, DomainServerIsRefusedUnlessVouchedFor) {
    const certs::Fixture& fx = certs::get();
    const std::string otherCa = certs::writePemFile(fx.otherCa.cert);
    struct Case {
        const char* what;
        const char* trust;
        bool pinServer, pinOther, connects;
    } cases[] = {
        {"nothing configured", nullptr, false, false, true},
        {"verified by the domain CA", fx.caFile.c_str(), false, false, true},
        {"anchors of another CA", otherCa.c_str(), false, false, false},
        {"anchors of another CA, the server's key pinned", otherCa.c_str(), true, false, true},
        {"no anchors, the server's key pinned", nullptr, true, false, true},
        {"no anchors, another key pinned", nullptr, false, true, false},
    };
    EVP_PKEY* otherKey = certs::makeRsaKey(2048);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        connfix::LogCapture log(-1);
        Connection::setTrustFile(k.trust);
        Peer peer(peerOptions());
        if (k.pinServer) Principal::pinKey(X509_get0_pubkey(peer.certificate()));
        if (k.pinOther) Principal::pinKey(otherKey);
        Client c;
        c.domainForm(peer.port());
        if (k.connects) {
            EXPECT_TRUE(c.connects());
        } else {
            ASSERT_TRUE(c.refusedWith(37));
            EXPECT_FALSE(c.spi->isConnected());
            EXPECT_TRUE(log.waitFor(
                "refused: The certificate presented by the domain server could not be verified",
                2000));
            // Nothing was asked of it, not even the domain attributes.
            EXPECT_TRUE(peer.seen().empty());
        }
        delete c.spi;
        c.spi = nullptr;
        Principal::clearPinnedKeys();
        Connection::setTrustFile(nullptr);
    }
    EVP_PKEY_free(otherKey);
    unlink(otherCa.c_str());
}

// Every row of the error table on a provider with no live connection: its
// status, the two ticks skipped where redialling at once cannot help, and a
// request answered with the status at once instead of waiting.
TEST(NetClientWireTest, NoConnectRecordsItsStatusAndSkips) {
    struct Row {
        int code, status, skipped;
    } rows[] = {
        {-23, 60, 0}, {-22, 61, 0}, {-21, 42, 0}, {-20, 41, 0}, {-8, 40, 2},
        {-7, 39, 2},  {-3, 38, 2},  {-2, 39, 0},  {-5, 28, 0},
    };
    NetClientSPI spi;
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    for (const Row& r : rows) {
        SCOPED_TRACE(r.code);
        spi.stateBlock.lock();
        spi.reconnectPass = 0;
        spi.stateBlock.unlock();
        int before = spi.getConnectErrors();
        spi.onNoConnect(nullptr, r.code);
        EXPECT_EQ(r.status, spi.getLastError());
        EXPECT_EQ(r.skipped, spi.getReconnectPass());
        EXPECT_EQ(before + 1, spi.getConnectErrors());
        EXPECT_FALSE(spi.isConnected());
        DirectoryObject* found = nullptr;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(r.status, spi.resolve(nullptr, nullptr, &root, &component, found));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    }
}

// A name that does not resolve fails the dial itself (38), with the skips.
TEST(NetClientWireTest, UnknownHostIsALookupFailure) {
    Client c;
    c.domainForm(1, "no-such-host.invalid");
    ASSERT_TRUE(waitFor([&] { return c.spi->getLastError() != 0; }, 10000));
    EXPECT_EQ(38, c.spi->getLastError());
    EXPECT_FALSE(c.spi->isConnected());
}

// A server that refuses the connection type ends the attempt as an
// authentication failure, and requests get that status.
TEST(NetClientWireTest, RefusedTypeIsAnAuthenticationFailure) {
    Peer peer(peerOptions());
    peer.setFault(0, Fault::RefuseType);
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(c.refusedWith(42));
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    DirectoryObject* found = nullptr;
    EXPECT_EQ(42, c.spi->resolve(nullptr, nullptr, &root, &component, found));
    EXPECT_TRUE(peer.seen().empty());
}

// A managed provider redials after 45 s instead of 3 once five attempts in
// a row have failed (2.25 s against 0.15 s at this scale).
TEST(NetClientWireTest, ManagedProviderBacksOffAfterFiveFailures) {
    int port = connfix::freePort();
    Client c;
    c.domainForm(port);
    // Only its presence counts; set under the state lock, which the timer
    // takes before it reads it.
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
    static Quiet listener;
    c.spi->stateBlock.lock();
    c.spi->managed = &listener;
    c.spi->stateBlock.unlock();
    // Four failures at the short period: well under four long ones (9 s).
    ASSERT_TRUE(waitFor([&] { return c.spi->getConnectErrors() >= 5; }, 8000));
    ASSERT_EQ(5, c.spi->getConnectErrors());
    EXPECT_FALSE(waitFor([&] { return c.spi->getConnectErrors() > 5; }, 2000));
    // And it does redial.
    EXPECT_TRUE(waitFor([&] { return c.spi->getConnectErrors() > 5; }, 10000));
    c.spi->stateBlock.lock();
    c.spi->managed = nullptr;
    c.spi->stateBlock.unlock();
}

// A forced reset waits for the attempt it started, but never longer than a
// request would: here the server accepts the TCP connection and never
// speaks, so the attempt does not end.
TEST(NetClientWireTest, ForcedResetWaitIsBounded) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a));
    ASSERT_EQ(0, listen(fd, 4));
    socklen_t len = sizeof a;
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    Client c;
    c.domainForm(ntohs(a.sin_port));
    ASSERT_TRUE(waitFor([&] { return c.spi->currentConnection() != nullptr; }, 5000));
    auto start = std::chrono::steady_clock::now();
    c.spi->forceReset1();
    c.spi->forceReset2();
    auto took = std::chrono::steady_clock::now() - start;
    // 40 s at this scale is 2 s.
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_FALSE(c.spi->isConnected());
    delete c.spi;
    c.spi = nullptr;
    close(fd);
}

// Three partial parts 1.3 s apart: 3.9 s in all, beyond the 2 s wait at this
// scale, but each part restarts it. Two acknowledgements, entries in order.
TEST(NetClientWireTest, EachPartialPartRestartsTheWait) {
    Peer peer(peerOptions());
    std::thread sender;
    peer.setHandler(P::M_SEARCH, [&sender](Peer& p, dirpeer::Request& r) {
        long long id = r.id;
        sender = std::thread([&p, id] {
            for (int part = 0; part < 3; part++) {
                usleep(1300000);
                // The provider's is the peer's first connection.
                p.send(1, Peer::partialReply(id, 2 * part, 2, part == 2));
            }
        });
    });
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(c.connects());
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry component("asset");
    DirectoryEnumeration all;
    int rc = c.spi->search(nullptr, me.get(), nullptr, &root, &component, "*", &all);
    if (sender.joinable()) sender.join();
    ASSERT_EQ(0, rc);
    ASSERT_EQ(6, all.getCount());
    for (int expect = 0; all.next(); expect++) {
        ASSERT_TRUE(all.getAttributes() && all.getAttributes()->getAttribute("index"));
        EXPECT_EQ(expect, all.getAttributes()->getAttribute("index")->getInt32());
    }
    ASSERT_TRUE(peer.waitSeen(4, 10000));  // 40, 2 and the two acks
    int acks = 0;
    for (const dirpeer::Seen& s : peer.seen()) acks += s.wireCode == P::M_SEARCH_PARTIAL_REPLY_OK;
    EXPECT_EQ(2, acks);
}

// A peer that answers a request with the answer of another request (a
// resolve's object for an attribute read, a file's size for a resolve) has
// that answer dropped: taken, it would hand the waiter a value of another
// kind. The request takes the answer that fits it.
TEST(NetClientWireTest, AnAnswerOfAnotherRequestIsDropped) {
    auto attributesReply = [](long long id) {
        auto* m = new Message(P::M_GET_ATTRIBUTES_REPLY);
        m->writeInt64(id);
        Attributes a;
        a.setAttribute("peer", "dirpeer", 0);
        m->writeObject(1001, &a);
        return m;
    };
    auto listReply = [](long long id) {
        auto* m = new Message(P::M_LIST_REPLY);
        m->writeInt64(id);
        ClassEnumeration classes;
        classes.append("asset");
        m->writeObject(1020, &classes);
        return m;
    };
    auto fileReply = [](long long id) {
        auto* m = new Message(P::M_READ_REMOTE_FILE_REPLY);
        m->writeInt64(id);
        m->writeInt64(10);
        return m;
    };
    Peer peer(peerOptions());
    peer.setHandler(P::M_GET_ATTRIBUTES, [&](Peer& p, dirpeer::Request& r) {
        p.reply(r, Peer::resolveReply(r.id, "name", "wrong"));
        p.reply(r, listReply(r.id));
        p.reply(r, attributesReply(r.id));
    });
    peer.setHandler(P::M_RESOLVE, [&](Peer& p, dirpeer::Request& r) {
        p.reply(r, fileReply(r.id));
        p.reply(r, attributesReply(r.id));
        p.reply(r, Peer::resolveReply(r.id, "name", "right"));
    });
    peer.setHandler(P::M_LIST, [&](Peer& p, dirpeer::Request& r) {
        p.reply(r, Peer::partialReply(r.id, 0, 2, true));
        p.reply(r, Peer::searchReply(r.id, 0, 2));
        p.reply(r, listReply(r.id));
    });
    // The parts a whole answer overtakes are freed, not kept (a leak under
    // the sanitizer) or added to it.
    peer.setHandler(P::M_SEARCH, [&](Peer& p, dirpeer::Request& r) {
        p.reply(r, Peer::partialReply(r.id, 0, 2, false));
        p.reply(r, listReply(r.id));
        p.reply(r, Peer::searchReply(r.id, 0, 3));
    });
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(c.connects());
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);

    Attributes* attributes = nullptr;
    ASSERT_EQ(0, c.spi->getAttributes(me.get(), &root, attributes));
    std::unique_ptr<Attributes> ownedAttributes(attributes);
    ASSERT_NE(nullptr, dynamic_cast<Attributes*>(static_cast<Translatable*>(attributes)));
    ASSERT_NE(nullptr, attributes->getAttribute("peer"));
    EXPECT_STREQ("dirpeer", attributes->getAttribute("peer")->getString());

    DirNameEntry component("asset", "name", "a");
    DirectoryObject* found = nullptr;
    ASSERT_EQ(0, c.spi->resolve(nullptr, me.get(), &root, &component, found));
    std::unique_ptr<DirectoryObject> ownedFound(found);
    ASSERT_NE(nullptr, dynamic_cast<DirectoryObject*>(static_cast<Translatable*>(found)));

    ClassEnumeration classes;
    ASSERT_EQ(0, c.spi->list(me.get(), &root, &classes));
    ASSERT_TRUE(classes.next());
    EXPECT_STREQ("asset", classes.getClass());
    EXPECT_FALSE(classes.next());

    DirNameEntry last("asset");
    DirectoryEnumeration entries;
    ASSERT_EQ(0, c.spi->search(nullptr, me.get(), nullptr, &root, &last, "*", &entries));
    EXPECT_EQ(3, entries.getCount());
    EXPECT_EQ(0u, c.spi->trackedRequests());
}

}  // namespace
