// The network provider against the test peer over loopback TLS: the
// connection state machine (dial, the version-2 completion, the error table
// and its skipped ticks, the key check, close) and the synchronous requests
// with their answers matched by id and connection. The directory's times run
// at a twentieth of real time; every wait is bounded.

#include "dir/netclientspi.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

// Registered during static initialisation, so the environment is in place before RUN_ALL_TESTS
// starts. GoogleTest owns the pointer and deletes it; nothing here may free it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env);

// Calls the static mapping directly, without a peer or a connection. Several codes share a status
// (-7 and -2 both give 39, -5 and 0 both give 28), so the text is compared as well: for 39 it is
// the only thing that tells the two rows apart.
TEST(NetClientSPITest, ConnectionErrorTable) {
    struct Row {
        int code, status;
        const char* text;
    } rows[] = {
        {-23, 60, "No route to host or host down"},
        {-22, 61, "No route to network or network is down"},
        {-21, 42, "Authentication failure"},
        {-20, 41, "Timeout"},
        {-8, 40, "Connection Refused"},
        {-7, 39, "Unable to connect"},
        {-3, 38, "Unable to lookup hostname"},
        {-2, 39, "Resource not available"},
        {-5, 28, "Unexpected IO Error"},
        {0, 28, "Unexpected IO Error"},
    };
    for (const Row& r : rows) {
        // Reset to null for each row, so a code for which the mapping leaves the text unset fails
        // its own row instead of matching the text of the row before.
        const char* text = nullptr;
        EXPECT_EQ(r.status, NetClientSPI::mapErrorCode(r.code, &text)) << r.code;
        EXPECT_STREQ(r.text, text) << r.code;
    }
}

// Splits the completion into two observable moments: the request for the domain attributes has
// reached the peer, and its answer has reached the provider. Only the second may make
// isConnected() true.
TEST(NetClientSPITest, VersionTwoDomainServerIsUsableOnlyAfterDomainAttributes) {
    Peer peer(peerOptions());
    std::atomic<bool> answer{false};
    std::function<void(Peer&, dirpeer::Request&)> defaultDomain;
    // Hold the 40 answer until the test has seen the provider unconnected.
    peer.setHandler(P::M_DOMAIN_ATTRIBUTES, [&answer](Peer& p, dirpeer::Request& r) {
        // Runs on the peer's side and polls the flag every 10 ms, at most 3000 times. After about
        // 30 s it answers anyway, so a test that failed before setting the flag does not leave the
        // handler blocked.
        for (int i = 0; i < 3000 && !answer; i++) usleep(10000);
        auto* m = new Message(P::M_DOMAIN_ATTRIBUTES);
        Attributes a;
        a.setAttribute("ftPort", "14001", 0);
        m->writeObject(1001, &a);
        p.reply(r, m);
    });
    Client c;
    c.domainForm(peer.port());
    // This wait succeeds while the handler still holds its answer. The connection is therefore
    // already up when isConnected() is checked next, and the missing answer is the one thing
    // keeping it false. Without the wait the check could pass merely because the dial had not
    // finished.
    ASSERT_TRUE(peer.waitCode(P::M_DOMAIN_ATTRIBUTES, 5000));
    EXPECT_FALSE(c.spi->isConnected());
    answer = true;
    EXPECT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
}

TEST(NetClientSPITest, VersionOneServerCompletesWithoutDomainAttributes) {
    Peer peer(peerOptions(Identity::KeyOnFile, 0));
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    // Being connected does not prove that the request was left out, as a provider could send it
    // and complete without waiting for the answer. The peer's record of received codes rules that
    // out.
    for (const dirpeer::Seen& s : peer.seen()) EXPECT_NE(P::M_DOMAIN_ATTRIBUTES, s.wireCode);
}

// The three basic requests in turn over one connection, with the peer's default answers. For a
// resolve these echo the component: class "asset" comes back as the name "asset" and the id
// "peer:asset".
TEST(NetClientSPITest, ResolveSearchAttributesAgainstDomainServer) {
    Peer peer(peerOptions());
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");

    DirectoryObject* found = nullptr;
    ASSERT_EQ(0, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
    // The caller owns the resolved object. It is taken over before the assertions, because a
    // failing ASSERT returns from the test at once and would leak a raw pointer.
    std::unique_ptr<DirectoryObject> owned(found);
    ASSERT_TRUE(found && found->name);
    EXPECT_STREQ("asset", found->name);
    ASSERT_TRUE(found->id && found->id->getString());
    EXPECT_STREQ("peer:asset", found->id->getString());

    DirectoryEnumeration whole;
    ASSERT_EQ(0, c.spi->search(nullptr, me.get(), nullptr, &root, &asset, "*", &whole));
    EXPECT_EQ(3, whole.getCount());

    Attributes* attrs = nullptr;
    ASSERT_EQ(0, c.spi->getAttributes(me.get(), &root, attrs));
    std::unique_ptr<Attributes> a(attrs);
    ASSERT_TRUE(attrs);
    EXPECT_STREQ("dirpeer", attrs->getStringAttribute("peer"));
}

// Seven entries arrive in three parts. The provider acknowledges the first two, which asks for
// more, and not the last, so the peer sees two acknowledgements while the caller gets one
// enumeration of all seven.
TEST(NetClientSPITest, PartialSearchAcknowledgesAllButTheLastPart) {
    Peer peer(peerOptions());
    peer.setSearch(7, 3);
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");
    DirectoryEnumeration all;
    ASSERT_EQ(0, c.spi->search(nullptr, me.get(), nullptr, &root, &asset, "*", &all));
    ASSERT_EQ(7, all.getCount());
    int acks = 0;
    for (const dirpeer::Seen& s : peer.seen()) acks += s.wireCode == P::M_SEARCH_PARTIAL_REPLY_OK;
    EXPECT_EQ(2, acks);
    // Entries in arrival order.
    int expect = 0;
    // Each entry carries its position at the peer in "index", so counting up from 0 while walking
    // the enumeration shows a part that was appended out of order or twice, which the total alone
    // would not.
    while (all.next()) {
        ASSERT_TRUE(all.getAttributes() && all.getAttributes()->getAttribute("index"));
        EXPECT_EQ(expect, all.getAttributes()->getAttribute("index")->getInt32()) << expect;
        expect++;
    }
}

// Three ways for an answer not to count: none comes, it comes after the wait has ended, or it does
// not match the request. The caller sees the same thing each time, status 13 with `found` still
// null, and the connection stays usable for the next resolve.
TEST(NetClientSPITest, SilentLateAndForeignAnswersEndInTimeOut) {
    for (Fault f : {Fault::Silent, Fault::Late, Fault::ForeignIds}) {
        SCOPED_TRACE(static_cast<int>(f));
        Peer peer(peerOptions());
        // The wait is 2 s at this scale; the late answer comes after it.
        peer.setFault(P::M_RESOLVE, f, 2600);
        Client c;
        c.domainForm(peer.port());
        ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
        // Declared for each fault but given a server to dial only for ForeignIds; in the other two
        // cases it makes no connection.
        Client other;
        if (f == Fault::ForeignIds) {
            // A second connection for the answer to go astray on.
            other.domainForm(peer.port());
            ASSERT_TRUE(waitFor([&] { return other.spi->isConnected(); }, 5000));
        }
        std::unique_ptr<Principal> me(certificatePrincipal());
        DirectoryObject root("root", nullptr);
        DirNameEntry asset("asset");
        DirectoryObject* found = nullptr;
        EXPECT_EQ(13, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
        EXPECT_EQ(nullptr, found);
        // The resolve gave up after about 2000 ms and the answer is due at 2600 ms. Sleeping 800
        // ms reaches about 2800 ms, so the answer lands while no request is waiting, and before
        // the fault is cleared and the next resolve is sent.
        if (f == Fault::Late) usleep(800000);  // the late answer arrives and is dropped
        // The provider still serves.
        peer.setFault(P::M_RESOLVE, Fault::None);
        ASSERT_EQ(0, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
        delete found;
    }
}

// Two sources of a failure status. The 23 is chosen by the peer and must come through getAcl
// unchanged, while the 14 is the provider's own verdict on an answer it cannot decode. In the
// first case the output pointer must also stay null.
TEST(NetClientSPITest, ErrorAnswerCarriesItsStatus) {
    Peer peer(peerOptions());
    peer.setHandler(P::M_GET_ACL,
                    [](Peer& p, dirpeer::Request& r) { p.reply(r, Peer::errorReply(r.id, 23)); });
    peer.setFault(P::M_LIST, Fault::Undecodable);
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    Acl* acl = nullptr;
    EXPECT_EQ(23, c.spi->getAcl(me.get(), &root, acl));
    EXPECT_EQ(nullptr, acl);
    ClassEnumeration classes;
    EXPECT_EQ(14, c.spi->list(me.get(), &root, &classes));
}

// Nothing listens on the port, so the loopback dial is refused: connection error -8, which the
// table above maps to 40.
TEST(NetClientSPITest, RefusedDialSkipsTwoTicksAndNeverConnects) {
    int port = connfix::freePort();
    Client c;
    c.domainForm(port);
    ASSERT_TRUE(waitFor([&] { return c.spi->getLastError() != 0; }, 5000));
    EXPECT_EQ(40, c.spi->getLastError());
    // A lower bound and not an exact count, since the provider's timer may have dialled again
    // between the wait and this line.
    EXPECT_GE(c.spi->getConnectErrors(), 1);
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");
    DirectoryObject* found = nullptr;
    // No wait once an attempt failed: the last error at once.
    EXPECT_EQ(40, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
    DirectoryObject target("t", nullptr);
    // Execute differs from the requests around it: without a connection it reports 11, while
    // resolve and listen hand back the last dial error, 40.
    EXPECT_EQ(11, c.spi->execute(me.get(), &target, "op", nullptr, nullptr));
    EXPECT_EQ(40, c.spi->listen(me.get(), &target, &asset, 5));
}

// The key the peer proves on connecting is compared with the key text in the agent's record. Both
// encodings of the same RSA key must pass; a key differing only in its exponent, a key of another
// type, and a record with no usable key must each be refused.
TEST(NetClientSPITest, AssetKeyCheck) {
    EVP_PKEY* onFileKey = certs::makeRsaKey(2048);
    ASSERT_TRUE(onFileKey);
    EVP_PKEY* other = dirpeer::otherExponentKey(onFileKey);
    ASSERT_TRUE(other);
    struct Case {
        const char* what;
        Identity identity;
        std::string keyText;
        const char* refusal;  // null: it passes
    } cases[] = {
        {"same key, SPKI form", Identity::KeyOnFile, pubPem(onFileKey, false), nullptr},
        {"same key, PKCS#1 form", Identity::KeyOnFile, pubPem(onFileKey, true), nullptr},
        {"other exponent", Identity::OtherExponent, pubPem(onFileKey, false),
         "The certificate presented by the agent did not match the certificate on file in the "
         "server."},
        {"EC peer", Identity::Ec, pubPem(onFileKey, false),
         "The certificate presented by the agent was invalid"},
        {"no key on file", Identity::KeyOnFile, "", "No certificate was presented by the agent"},
        {"key text unreadable", Identity::KeyOnFile, "-----BEGIN PUBLIC KEY-----\nxx\n",
         "No certificate was presented by the agent"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // A new capture for each case, so a refusal logged by an earlier case cannot satisfy the
        // search for this one's text.
        connfix::LogCapture log(-1);
        Peer::Options o = peerOptions(k.identity, 0);
        // The peer must hold the very key whose text goes into the record, or the two "same key"
        // cases could not match. The key is shared by all the cases and freed once after the loop,
        // so it has to outlive each peer.
        o.key = onFileKey;
        Peer peer(o);
        Client c;
        c.assetForm(agentRecord(peer.port(), k.keyText));
        if (k.refusal == nullptr) {
            EXPECT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
        } else {
            // Status 37 is common to all the refusals and does not tell which check failed; the
            // logged text further down does. A refusal also sets the reconnect pass, so the next
            // tick is skipped instead of dialling the same peer again at once.
            ASSERT_TRUE(waitFor([&] { return c.spi->getLastError() == 37; }, 5000));
            EXPECT_FALSE(c.spi->isConnected());
            EXPECT_GE(c.spi->getReconnectPass(), 1);
            EXPECT_TRUE(log.waitFor(std::string("refused: ") + k.refusal, 10000));
        }
    }
    EVP_PKEY_free(other);
    EVP_PKEY_free(onFileKey);
}

// The entries "this" and "connection" are answered by the provider itself, even with a null
// principal. The resolved objects are marked by their ids, "____this" and "____connection", and
// getAttributes on them must not reach the peer either.
TEST(NetClientSPITest, PseudoObjectsAnswerLocally) {
    Peer peer(peerOptions());
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    // Taken only once the provider is connected, so that the requests belonging to the
    // connection's own set-up are already counted. Equality at the end then means the calls in
    // between sent nothing.
    size_t before = peer.seen().size();
    DirectoryObject parent("x", nullptr);
    DirNameEntry thisEntry("this");
    DirNameEntry connEntry("connection");
    DirectoryObject* self = nullptr;
    DirectoryObject* conn = nullptr;
    ASSERT_EQ(0, c.spi->resolve(nullptr, nullptr, &parent, &thisEntry, self));
    ASSERT_EQ(0, c.spi->resolve(nullptr, nullptr, &parent, &connEntry, conn));
    std::unique_ptr<DirectoryObject> s(self), k(conn);
    EXPECT_STREQ("x", self->name);
    EXPECT_STREQ("____this", self->id->getString());
    EXPECT_STREQ("____connection", conn->id->getString());
    Attributes* a = nullptr;
    ASSERT_EQ(0, c.spi->getAttributes(nullptr, conn, a));
    std::unique_ptr<Attributes> owned(a);
    ASSERT_TRUE(a);
    EXPECT_STREQ("127.0.0.1", a->getStringAttribute("host"));
    // Present only because there is a live connection; a provider without one leaves this key out
    // of the object's attributes.
    EXPECT_TRUE(a->getAttribute("bytesSent"));
    Attributes* none = nullptr;
    // The domain form was given no attributes.
    EXPECT_EQ(0, c.spi->getAttributes(nullptr, self, none));
    EXPECT_EQ(nullptr, none);
    EXPECT_EQ(before, peer.seen().size());
}

TEST(NetClientSPITest, ClosedProviderNeverRedials) {
    Peer peer(peerOptions());
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    c.spi->closeDirectory();
    EXPECT_FALSE(c.spi->isConnected());
    // Read after the close, so the original connection is included and a later increase can only
    // be a new dial. A connected provider's tick is 3 s, or 150 ms at this scale, so the
    // one-second sleep below covers more than six of them.
    int accepted = peer.accepted();
    // Several reconnect periods at this scale.
    usleep(1000000);
    EXPECT_EQ(accepted, peer.accepted());
    EXPECT_EQ(nullptr, c.spi->currentConnection());
}

// The peer resets the connection when the resolve arrives. That request must fail, with whichever
// status the loss produces, and the provider must then dial again by itself, without a call from
// the test.
TEST(NetClientSPITest, LostConnectionIsRedialled) {
    Peer peer(peerOptions());
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    peer.setFault(P::M_RESOLVE, Fault::Reset);
    std::unique_ptr<Principal> me(certificatePrincipal());
    DirectoryObject root("root", nullptr);
    DirNameEntry asset("asset");
    DirectoryObject* found = nullptr;
    EXPECT_NE(0, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
    peer.setFault(P::M_RESOLVE, Fault::None);
    // isConnected() alone could still be true for the old connection if the loss had not been
    // handled yet. Requiring a second accepted connection makes sure that the state belongs to the
    // new one.
    ASSERT_TRUE(waitFor([&] { return peer.accepted() >= 2 && c.spi->isConnected(); }, 8000));
    ASSERT_EQ(0, c.spi->resolve(nullptr, me.get(), &root, &asset, found));
    delete found;
}

}  // namespace

namespace {

// The two halves of a reset: forceReset1 requests the attempt and forceReset2 blocks until an
// attempt has ended. The port refuses, so an attempt shows up as one more connection error.
TEST(NetClientSPITest, ForceResetRedialsAtOnceAndReturnsAfterTheAttempt) {
    int port = connfix::freePort();
    Client c;
    c.domainForm(port);
    ASSERT_TRUE(waitFor([&] { return c.spi->getConnectErrors() >= 1; }, 5000));
    // The refusal is counted before its attempt has ended: wait for the end,
    // or the reset below could take that end for the end of its own attempt.
    ASSERT_TRUE(waitFor(
        [&] {
            // The provider's own thread changes the count of ended attempts, so it is read under
            // its lock.
            c.spi->outcomeBlock.lock();
            bool ended = c.spi->outcomes >= 1;
            c.spi->outcomeBlock.unlock();
            return ended;
        },
        5000));
    // Two ticks would be skipped after the refusal; the reset skips none and
    // returns once the attempt it started has ended.
    int before = c.spi->getConnectErrors();
    c.spi->forceReset1();
    c.spi->forceReset2();
    // No polling is needed: the refused dial has to be counted by the time forceReset2 returns.
    // Had the reset returned early, the count could still equal `before`.
    EXPECT_GT(c.spi->getConnectErrors(), before);
    // The text is allocated for the caller, who releases it with free() and not delete. It is
    // copied into a string first so that it can still be printed if the check fails.
    char* text = c.spi->toString();
    std::string s(text);
    free(text);
    EXPECT_NE(std::string::npos, s.find("\"forceReset\" : false")) << s;
}

}  // namespace

namespace {

// Each fault of the peer ends the request in a status, never a hang: the
// request's own wait (2 s at this scale) bounds every case.
TEST(NetClientSPITest, PeerFaultsEndInAStatus) {
    // Only the undecodable answer has a fixed status, 14. For a lost connection or an absurd count
    // the test asks just for a failure and a null result.
    struct Case {
        Fault fault;
        int want;  // 0: any failure
    } cases[] = {
        {Fault::Undecodable, 14}, {Fault::Close, 0}, {Fault::Reset, 0}, {Fault::HugeCount, 0}};
    for (const Case& k : cases) {
        SCOPED_TRACE(static_cast<int>(k.fault));
        Peer peer(peerOptions());
        peer.setFault(P::M_RESOLVE, k.fault);
        Client c;
        c.domainForm(peer.port());
        ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
        std::unique_ptr<Principal> me(certificatePrincipal());
        DirectoryObject root("root", nullptr);
        DirNameEntry asset("asset");
        DirectoryObject* found = nullptr;
        // Started after the connection is up, so the limit covers the request alone. Ten seconds
        // against a wait of 2 s leaves room for a slow machine and still catches a hang.
        auto start = std::chrono::steady_clock::now();
        int rc = c.spi->resolve(nullptr, me.get(), &root, &asset, found);
        EXPECT_EQ(nullptr, found);
        if (k.want != 0)
            EXPECT_EQ(k.want, rc);
        else
            EXPECT_NE(0, rc);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    }
}

}  // namespace

namespace {

// Requests from several threads share one connection; each gets the answer
// to its own id (the peer echoes the component's class as the value).
TEST(NetClientSPIStressTest, ConcurrentRequestsEachGetTheirOwnAnswer) {
    Peer peer(peerOptions());
    Client c;
    c.domainForm(peer.port());
    ASSERT_TRUE(waitFor([&] { return c.spi->isConnected(); }, 5000));
    std::unique_ptr<Principal> me(certificatePrincipal());
    // The threads only count mismatches; the single assertion is made on the test's own thread
    // after the joins.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // `t` is captured by value because the loop changes it while the threads run. The rest is
        // captured by reference, which holds only because the joins below come before any of it is
        // destroyed.
        threads.emplace_back([&, t] {
            DirectoryObject root("root", nullptr);
            for (int i = 0; i < 25; i++) {
                // Unique among the 100 requests: thread 2 in round 7 asks for "c2_7" and must get
                // the id "peer:c2_7". An answer handed to the wrong waiter therefore shows up as a
                // mismatch even though its status is 0.
                std::string cls = "c" + std::to_string(t) + "_" + std::to_string(i);
                DirNameEntry component(cls.c_str());
                DirectoryObject* found = nullptr;
                int rc = c.spi->resolve(nullptr, me.get(), &root, &component, found);
                std::string want = "peer:" + cls;
                // The order matters: the null checks must come before the comparison, since
                // comparing a std::string with a null char pointer is undefined.
                if (rc != 0 || found == nullptr || found->id == nullptr ||
                    found->id->getString() == nullptr || want != found->id->getString())
                    wrong++;
                delete found;
            }
        });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(0, wrong.load());
}

}  // namespace
