// Domain enrolment requests against the stand-in domain server: what each
// request carries, each success and each failure, buffers cut to their
// sizes, and answers that come after the caller stopped waiting.

#include "coms/domain.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coms/tlsutil.h"
#include "tests/coms/connfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/domainserver.h"

namespace {

using domainsrv::DomainServer;
using domainsrv::Plan;
using domainsrv::Reply;

// Counts the certificates handed to the updater. Atomic because the updater can run on the coms
// thread while the test body reads the count.
std::atomic<int> _updates{0};
std::string _updatedCn;

// Stands in for the installer of upgraded certificates through `_domAuthCertUpdater`. The zeroed
// buffer leaves an empty name when the subject has no common name. The name is stored before the
// count goes up, so whoever sees the new count also sees the name that belongs to it.
int countingUpdater(X509* cert) {
    char cn[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
    _updatedCn = cn;
    _updates++;
    return 0;
}

// By default the answers go out at once and the connection stays open after the last one, so a
// plan without a final status leaves the client waiting until its own time limit.
Plan plan(std::vector<Reply> replies, Plan::End end = Plan::Stay, int delayMs = 0) {
    Plan p;
    p.replies = std::move(replies);
    p.end = end;
    p.delayMs = delayMs;
    return p;
}

// `make` asks the server to produce the content itself: with "cert" and an empty payload the
// client receives a certificate for "upgraded.test".
Reply reply(int status, Reply::Kind kind, const std::string& payload = "",
            const std::string& make = "") {
    Reply r;
    r.status = status;
    r.kind = kind;
    r.payload = payload;
    r.make = make;
    return r;
}

// Each test gets its own server, but the trust file, the wait limits, the updater and the
// certificates held by `Domain` are process-wide. Whatever a test or SetUp changes there has to be
// put back in TearDown, or it carries over into the next test.
class DomainTest : public ::testing::Test {
  protected:
    void SetUp() override {
        s_setTrustFile(certs::get().caFile.c_str());
        Domain::_shortWaitMs = 5000;
        Domain::_longWaitMs = 6000;
        _updates = 0;
        _domAuthCertUpdater = countingUpdater;
        server = std::make_unique<DomainServer>(certs::get().leaf);
        // A fatal failure here keeps the test body from running, so no test uses a server without
        // a port.
        ASSERT_FALSE(server->port().empty());
    }
    void TearDown() override {
        // The server goes before the updater and the waits are put back, so that it is not still
        // answering while they change.
        server.reset();
        _domAuthCertUpdater = nullptr;
        Domain::_shortWaitMs = 10000;
        Domain::_longWaitMs = 21000;
        Domain::setOldCertAndKey(nullptr, nullptr);
        Domain::setNewCert(nullptr);
        Domain::setDiscoverGroups(nullptr);
        s_setTrustFile(nullptr);
        // Waits up to ten seconds for the connection count to reach zero. A connection that a test
        // leaves behind is reported against that test instead of disturbing the next one.
        EXPECT_TRUE(connfix::waitConnections(0, 10000));
    }

    // An empty `port` means the fixture's own server; the tests for an untrusted server and for a
    // closed port pass another. `value` and `error` are the caller's buffers, so each test picks
    // the sizes it wants to see respected.
    int add(char* value, size_t valueSize, char* error, size_t errorSize,
            const std::string& port = "") {
        const certs::Fixture& f = certs::get();
        return Domain::add(f.principal.cert, f.principal.key, "127.0.0.1",
                           (port.empty() ? server->port() : port).c_str(), "alice", "s3cret", value,
                           valueSize, error, errorSize);
    }
    int remove(char* error, size_t size) {
        const certs::Fixture& f = certs::get();
        return Domain::remove(f.principal.cert, f.principal.key, "127.0.0.1",
                              server->port().c_str(), "first", "second", error, size);
    }
    // The arguments are not in wire order: 7 is sent first, then "dom" and the asset. The null
    // argument arrives as "<null>", followed by the discover groups, which come from
    // `setDiscoverGroups` and not from this call. There is no error buffer, so callers can check
    // the return code alone.
    int identify() {
        const certs::Fixture& f = certs::get();
        return Domain::identify(f.principal.cert, f.principal.key, f.leaf.cert, "dom", "127.0.0.1",
                                server->port().c_str(), 7, "asset1", "t1", "t2", "t3", nullptr,
                                "agent9");
    }

    std::unique_ptr<DomainServer> server;
};

TEST_F(DomainTest, AddSendsLoginAndGivesTheServersCertificateUnlogged) {
    connfix::LogCapture capture(-1);  // the levels as they are
    char value[8192];
    char error[256];
    int rc = add(value, sizeof value, error, sizeof error);
    ASSERT_EQ(rc, 0) << error;
    std::string text = value;
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(text.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    EXPECT_NE(text.find("PRIVATE KEY-----"), std::string::npos);
    EXPECT_STREQ(error, "");
    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].type, 1);
    EXPECT_TRUE(requests[0].decoded);
    EXPECT_EQ(requests[0].values, (std::vector<std::string>{"alice", "s3cret"}));
    std::string log = capture.text();
    // Finding these two lines shows that the capture works; without them the absence of the
    // secrets below would prove nothing.
    EXPECT_NE(log.find("Domain: Server returned certificate"), std::string::npos);
    EXPECT_NE(log.find("Domain: operation successful"), std::string::npos);
    for (const char* secret : {"BEGIN", "s3cret"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(DomainTest, RemoveIdentifyAndUpgradeCarryTheirValues) {
    connfix::LogCapture capture(-1);
    // Starts non-empty, so that the empty text afterwards shows that a successful call clears the
    // buffer.
    char error[64] = "x";
    EXPECT_EQ(remove(error, sizeof error), 0);
    EXPECT_STREQ(error, "");
    Domain::setDiscoverGroups("g1,g2");
    EXPECT_EQ(identify(), 0);

    const certs::Fixture& f = certs::get();
    EXPECT_EQ(Domain::upgradeCert("127.0.0.1", server->port().c_str()), nullptr);  // no old cert
    EXPECT_FALSE(Domain::recentCertUpgrade());
    Domain::setOldCertAndKey(f.principal.cert, f.principal.key);
    Domain::setNewCert(f.ec.cert);
    EXPECT_TRUE(Domain::recentCertUpgrade());
    char* upgraded = Domain::upgradeCert("127.0.0.1", server->port().c_str());
    ASSERT_NE(upgraded, nullptr);
    EXPECT_EQ(std::string(upgraded).rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
    // The returned text belongs to the caller and is released with `free`, not `delete[]`.
    free(upgraded);

    auto r = server->requests();
    // Four calls could have sent something, but the upgrade without an old certificate returned
    // before sending, which leaves three requests.
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].type, 2);
    EXPECT_EQ(r[0].values, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(r[1].type, 30);
    EXPECT_TRUE(r[1].decoded);
    EXPECT_EQ(r[1].values,
              (std::vector<std::string>{"7", "dom", "asset1", "t1", "t2", "t3", "<null>", "g1,g2",
                                        "agent9", certs::certPem(f.leaf.cert)}));
    // The old certificate goes first and the new one second; swapping them would still decode, so
    // the order is pinned here.
    EXPECT_EQ(r[2].type, 4);
    EXPECT_EQ(r[2].values, (std::vector<std::string>{certs::certPem(f.principal.cert),
                                                     certs::certPem(f.ec.cert)}));
    // The upgrade's answer holds the new key: it never reaches the log.
    std::string log = capture.text();
    EXPECT_NE(log.find("Auto upgrade of domain cert for 127.0.0.1 was successful"),
              std::string::npos);
    for (const char* secret : {"BEGIN", "PRIVATE KEY"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// The server's own status is not passed on: refusals with 5 or 8 and an unreadable answer all
// become 14, while a connection that closes, drops or is never made becomes 11. Only the text
// tells the cases within one code apart.
TEST_F(DomainTest, AddFailuresGiveTheirStatusAndText) {
    struct Case {
        const char* what;
        Plan plan;
        bool refuse;
        int status;
        const char* error;
    } cases[] = {
        {"refusal with a text", plan({reply(5, Reply::Text, "not enrolled here")}), false, 14,
         "not enrolled here"},
        {"refusal without a text", plan({reply(5, Reply::NullText)}), false, 14, ""},
        {"refusal with nothing after the status", plan({reply(8, Reply::Bare)}), false, 14, ""},
        {"unreadable status", plan({reply(0, Reply::Garbage)}), false, 14, ""},
        {"server closes", plan({}, Plan::Close), false, 11, "No provider for this connection"},
        {"server drops", plan({}, Plan::Drop), false, 11, "Lost connection"},
        {"type refused", plan({}), true, 11, "Unable to connect"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server->setPlan(1, c.plan);
        server->refuseAll(c.refuse);
        // Old content must be gone after a failure, so that a caller cannot mistake it for a
        // certificate.
        char value[64] = "stale";
        char error[128];
        EXPECT_EQ(add(value, sizeof value, error, sizeof error), c.status);
        EXPECT_STREQ(error, c.error);
        EXPECT_STREQ(value, "");
    }
    server->refuseAll(false);

    char error[128];
    char value[64];
    // Without a host the call fails before any connection is tried, with the same code 11 as a
    // failed connection but a text of its own.
    EXPECT_EQ(Domain::add(nullptr, nullptr, nullptr, "1", "a", "b", value, sizeof value, error,
                          sizeof error),
              11);
    EXPECT_STREQ(error, "Unable to perform domain operation: cannot connect");
    std::string closedPort = std::to_string(connfix::freePort());
    EXPECT_EQ(add(value, sizeof value, error, sizeof error, closedPort), 11);
    EXPECT_STREQ(error, "Unable to connect");
}

TEST_F(DomainTest, RemoveIdentifyAndUpgradeFailures) {
    server->setPlan(2, plan({reply(7, Reply::Text, "unknown machine")}));
    server->setPlan(30, plan({reply(9, Reply::NullText)}));
    server->setPlan(4, plan({reply(5, Reply::Text, "no upgrade for you")}));
    char error[64];
    EXPECT_EQ(remove(error, sizeof error), 14);
    EXPECT_STREQ(error, "unknown machine");
    EXPECT_EQ(identify(), 14);
    server->setPlan(2, plan({}, Plan::Drop));
    EXPECT_EQ(remove(error, sizeof error), 11);
    EXPECT_STREQ(error, "Lost connection");
    const certs::Fixture& f = certs::get();
    Domain::setOldCertAndKey(f.principal.cert, f.principal.key);
    EXPECT_EQ(Domain::upgradeCert("127.0.0.1", server->port().c_str()), nullptr);
    EXPECT_EQ(Domain::upgradeCert(nullptr, server->port().c_str()), nullptr);
    // Two removes, one identify and one upgrade reached the server, the dropped one included; the
    // upgrade with a null host sent nothing.
    EXPECT_EQ(server->requests().size(), 4u);
}

TEST_F(DomainTest, SlowAnswerWithinTheWaitSucceeds) {
    // 700 ms is well below both limits set in SetUp, 5000 and 6000, so the result does not depend
    // on which of them applies.
    server->setPlan(30, plan({reply(0, Reply::NullText)}, Plan::Stay, 700));
    EXPECT_EQ(identify(), 0);
}

// The client talks only to a server the trust anchors vouch for: 94 "Unable
// to Verify Peer", and the request never leaves.
TEST_F(DomainTest, UntrustedServerIsRefused) {
    // Its certificate comes from another authority than the one in the trust file. It listens on
    // its own port, which is why `add` is given one.
    DomainServer untrusted(certs::get().otherCaLeaf);
    char value[64];
    char error[64];
    EXPECT_EQ(add(value, sizeof value, error, sizeof error, untrusted.port()), 94);
    EXPECT_STREQ(error, "Unable to verify the server: request not sent");
    EXPECT_TRUE(untrusted.requests().empty());
}

// Status 999 is an interim answer: the client handles it and goes on waiting. The first one
// installs its certificate, the second holds no certificate and is passed over without ending the
// request, and status 0 then delivers "welcome". Hence one update for three answers.
TEST_F(DomainTest, UpgradeReplyInstallsCertificateAndWaitsForTheFinalOne) {
    server->setPlan(
        1, plan({reply(999, Reply::Bytes, "", "cert"),
                 reply(999, Reply::Bytes, "not a certificate"), reply(0, Reply::Text, "welcome")}));
    char value[64];
    char error[64];
    ASSERT_EQ(add(value, sizeof value, error, sizeof error), 0) << error;
    EXPECT_STREQ(value, "welcome");
    EXPECT_EQ(_updates.load(), 1);
    EXPECT_EQ(_updatedCn, "upgraded.test");
}

TEST_F(DomainTest, NoFinalReplyTimesOut) {
    Domain::_shortWaitMs = 600;
    Domain::_longWaitMs = 900;
    // Each request type gets an interim answer and nothing more. The certificate is still
    // installed every time, which makes four updates, yet each call runs into its limit: 19 where
    // there is a code, null from `upgradeCert`.
    Plan upgradeOnly = plan({reply(999, Reply::Bytes, "", "cert")});
    for (int type : {1, 2, 30, 4}) server->setPlan(type, upgradeOnly);
    char value[64];
    char error[128];
    EXPECT_EQ(add(value, sizeof value, error, sizeof error), 19);
    EXPECT_STREQ(error, "Unable to perform domain operation: timeout");
    EXPECT_EQ(remove(error, sizeof error), 19);
    EXPECT_STREQ(error, "Unable to perform domain operation: timeout");
    EXPECT_EQ(identify(), 19);
    const certs::Fixture& f = certs::get();
    Domain::setOldCertAndKey(f.principal.cert, f.principal.key);
    EXPECT_EQ(Domain::upgradeCert("127.0.0.1", server->port().c_str()), nullptr);
    EXPECT_EQ(_updates.load(), 4);
    EXPECT_TRUE(server->waitRequests(4, 10000));
}

TEST_F(DomainTest, OversizedTextsAreCutToTheBuffers) {
    const std::string big(100000, 'v');
    server->setPlan(1, plan({reply(0, Reply::Text, big)}));
    // Exactly sized heap buffers: a write past them is an ASan report.
    std::unique_ptr<char[]> value(new char[64]);
    std::unique_ptr<char[]> error(new char[32]);
    ASSERT_EQ(add(value.get(), 64, error.get(), 32), 0);
    // A buffer of 64 holds 63 characters and the terminator; likewise the error buffer of 32 below
    // holds 31.
    EXPECT_EQ(std::string(value.get()), big.substr(0, 63));
    connfix::LogCapture capture(-1);
    server->setPlan(1, plan({reply(5, Reply::Text, std::string(100000, 'e'))}));
    EXPECT_EQ(add(value.get(), 64, error.get(), 32), 14);
    EXPECT_EQ(std::string(error.get()), std::string(31, 'e'));
    // The buffer still held 63 characters from the successful call before, so this also checks the
    // clearing.
    EXPECT_STREQ(value.get(), "");
    // The server's text reaches the log cut short.
    std::string log = capture.text();
    // A run of 512 is present and one of 513 is not, which together fix the cut at exactly 512
    // characters.
    EXPECT_NE(log.find("Domain: Server returned failure: " + std::string(512, 'e')),
              std::string::npos);
    EXPECT_EQ(log.find(std::string(513, 'e')), std::string::npos);
}

// An answer that comes around the moment the caller gives up: the caller
// returns 19 (or 0 when the answer won the race) and the coms thread never
// touches what the caller has left.
TEST_F(DomainTest, LateAnswerAfterTimeOutIsHarmless) {
    Domain::_shortWaitMs = 400;
    int sent = 0;
    int timeouts = 0;
    // Around the wait of 400 ms the answers leave after 370, 400, 410, 440 and 520 ms, so they
    // fall on both sides of the moment the caller gives up.
    for (int offset : {-30, 0, 10, 40, 120}) {
        SCOPED_TRACE(offset);
        server->setPlan(1, plan({reply(0, Reply::Text, "late")}, Plan::Stay, 400 + offset));
        char value[16];
        char error[64];
        int rc = add(value, sizeof value, error, sizeof error);
        EXPECT_TRUE(rc == 19 || rc == 0) << rc;
        timeouts += rc == 19;
        if (rc == 0) {
            EXPECT_STREQ(value, "late");
        }
        // The answer goes out after the caller returned, into a connection
        // being destroyed.
        EXPECT_TRUE(server->waitRepliesSent(++sent, 10000));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // If every answer had won the race, the late path would not have been exercised at all; the
    // round with 120 ms to spare should time out.
    EXPECT_GT(timeouts, 0);
}

// Replies handed to the listener directly: the first final outcome stands,
// and nothing after it changes the outcome or installs a certificate.
TEST(DomAuthListenerTest, FirstFinalOutcomeWins) {
    // This test does not use the fixture, so it sets the counter and the updater itself and clears
    // the updater at the end.
    _updates = 0;
    _domAuthCertUpdater = countingUpdater;
    // Builds one answer as the listener reads it, the status first and then bytes or a string. The
    // message must be switched to reading before it is handed over. The listener returns 0 even
    // for answers it ignores.
    auto receive = [](DomAuthListener& l, int status, const std::string& text, bool bytes) {
        Message m(3);
        m.writeInt32(status);
        if (bytes) {
            m.writeBytes(text.size(), text.data());
        } else {
            m.writeString(text.c_str());
        }
        m.switchToRead();
        EXPECT_EQ(l.onReceive(nullptr, &m), 0);
    };
    const std::string cert = DomainServer::issue("upgraded.test", false);
    DomAuthListener l(new Message(1));
    receive(l, 999, cert, true);
    EXPECT_EQ(_updates.load(), 1);
    // The interim answer has installed its certificate but must not mark the outcome as set, or a
    // waiting caller would return too early.
    EXPECT_FALSE(l.result->_set);
    receive(l, 0, "first", false);
    ASSERT_TRUE(l.result->_set);
    // From here on nothing may count: the same certificate that was installed before is now
    // ignored, and neither the refusal nor the three connection events replace status 0 and
    // "first".
    receive(l, 999, cert, true);
    receive(l, 5, "later", false);
    l.onClosed(nullptr);
    l.onLost(nullptr);
    l.onNoConnect(nullptr, -8);
    EXPECT_EQ(l.status, 0);
    EXPECT_STREQ(l.text, "first");
    EXPECT_EQ(_updates.load(), 1);
    _domAuthCertUpdater = nullptr;
}

}  // namespace
