// A password login against servers that are not the login server: an
// `openssl s_server` that holds a certificate of the domain's CA (an agent's,
// or a server's for another host), or one nothing can vouch for. The impostor
// answers the type with C_COMPLETE, so a client that went on would hand it
// the login request; what it printed shows whether any byte of the protocol,
// let alone the password, left the client.

#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "tests/coms/connfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/opensslserver.h"

namespace {

class ImpostorEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        Directory::init();
        registerNetClientFactories();
        setDirTimeScale(0.2);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ImpostorEnv);

const char kPassword[] = "pw-Xyzzy-4711";

// A certificate of the fixture's CA for `key`, by default the fixture's RSA key.
X509* caSigned(const char* cn, const char* eku, const char* names, bool principal,
               EVP_PKEY* key = nullptr) {
    const certs::Fixture& f = certs::get();
    certs::Options o;
    o.cn = cn;
    o.key = key ? key : f.leaf.key;
    o.issuer = f.ca.cert;
    o.issuerKey = f.ca.key;
    o.extKeyUsage = eku;
    o.altNames = names;
    o.hasPrincipal = principal;
    o.principal = f.principalText;
    return certs::makeCert(o);
}

// The announcement of a login connection in either form: C_TYPE or C_TYPE2
// with the type 333.
bool announced(const std::string& out) {
    return out.find(std::string("\x02\x00\x00\x01\x4d", 5)) != std::string::npos ||
           out.find(std::string("\x0c\x00\x00\x01\x4d", 5)) != std::string::npos;
}

TEST(LoginImpostorTest, CredentialsGoOnlyToTheServerTheAnchorsNameForTheHost) {
    const certs::Fixture& f = certs::get();
    X509* agent = caSigned("demo-agent", "clientAuth", certs::kLoopbackNames, true);
    X509* otherHost = caSigned("elsewhere.test", "serverAuth", "DNS:elsewhere.test", false);
    X509* server = caSigned("login.test", "serverAuth", certs::kLoopbackNames, false);
    X509* nameless = caSigned("login.test", "serverAuth", "", false);
    X509* named = caSigned("localhost", "serverAuth", "", false);  // by its common name only
    // Right in every name and purpose, but a key below the TLS security level.
    X509* weak = caSigned("login.test", "serverAuth", certs::kLoopbackNames, false, f.rsa1024.key);
    ASSERT_TRUE(agent && otherHost && server && nameless && named && weak);
    struct Case {
        const char* what;
        X509* cert;
        EVP_PKEY* key;
        bool anchors;
        bool allow;
        const char* host;
        bool sent;
        const char* logged;  // the refusal's log line
    } cases[] = {
        {"an agent's own certificate (clientAuth only)", agent, f.leaf.key, true, false,
         "127.0.0.1", false, "server certificate does not verify (unsuitable certificate purpose)"},
        {"a server's certificate for another host", otherHost, f.leaf.key, true, false, "127.0.0.1",
         false, "server certificate does not verify (IP address mismatch)"},
        {"the same dialled by name", otherHost, f.leaf.key, true, false, "localhost", false,
         "server certificate does not verify (hostname mismatch)"},
        {"a server's certificate without names, dialled by address", nameless, f.leaf.key, true,
         false, "127.0.0.1", false, "server certificate does not verify (IP address mismatch)"},
        {"a common name for the host and no other names", named, f.leaf.key, true, false,
         "localhost", true, nullptr},
        {"the server's certificate", server, f.leaf.key, true, false, "127.0.0.1", true, nullptr},
        {"the server's certificate, dialled by name", server, f.leaf.key, true, false, "localhost",
         true, nullptr},
        {"a server's certificate with an RSA 1024 key", weak, f.rsa1024.key, true, false,
         "127.0.0.1", false, "server certificate does not verify (EE certificate key too weak)"},
        {"no trust anchors", server, f.leaf.key, false, false, "127.0.0.1", false,
         "no trust anchors or pinned keys to verify the server: not sending credentials"},
        {"no trust anchors, allowed by the setting", server, f.leaf.key, false, true, "127.0.0.1",
         true, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connection::setTrustFile(k.anchors ? f.caFile.c_str() : nullptr);
        Connection::_allowUnverifiedCredentials = k.allow;
        connfix::LogCapture log(-1);
        // The command line's own level would refuse to serve the weak key.
        std::vector<std::string> args;
        if (k.key == f.rsa1024.key) args = {"-cipher", "DEFAULT:@SECLEVEL=1"};
        sslsrv::OpensslServer impostor(k.cert, k.key, std::string(1, '\x05'), args);
        ASSERT_NE(impostor.port(), 0) << impostor.output();
        int status = 0;
        Directory* session = nullptr;
        std::thread login([&] {
            session = Directory::authenticate("impostor.test", k.host, impostor.portText().c_str(),
                                              "alice", kPassword, nullptr, &status);
        });
        if (k.sent) {
            // The control: this harness does see a password that leaves.
            EXPECT_TRUE(impostor.waitFor(kPassword, 20000)) << impostor.output();
            impostor.stop();
            login.join();
        } else {
            login.join();
            EXPECT_EQ(status, 94);  // Unable to Verify Peer
            // It ends after its one connection: its output is whole.
            ASSERT_TRUE(impostor.waitExit(10000));
            std::string out = impostor.output();
            EXPECT_EQ(out.find(kPassword), std::string::npos);
            EXPECT_EQ(out.find("alice"), std::string::npos);
            EXPECT_FALSE(announced(out)) << out;
            EXPECT_TRUE(log.contains(k.logged)) << log.text();
        }
        EXPECT_EQ(session, nullptr);
    }
    Connection::_allowUnverifiedCredentials = false;
    Connection::setTrustFile(nullptr);
    for (X509* x : {agent, otherHost, server, nameless, named, weak}) X509_free(x);
}

// A pinned key stands in for the anchors: the server that proves it in its
// handshake gets the login whatever its certificate says.
TEST(LoginImpostorTest, APinnedServerKeyVouchesWithoutAnchors) {
    const certs::Fixture& f = certs::get();
    Connection::setTrustFile(nullptr);
    certs::Options o;
    o.cn = "pinned.test";
    o.key = f.ec.key;
    X509* self = certs::makeCert(o);
    ASSERT_NE(self, nullptr);
    for (bool pinned : {false, true}) {
        SCOPED_TRACE(pinned);
        Principal::clearPinnedKeys();
        Principal::pinKey(pinned ? f.ec.key : f.leaf.key);
        sslsrv::OpensslServer impostor(self, f.ec.key);
        ASSERT_NE(impostor.port(), 0) << impostor.output();
        int status = 0;
        std::thread login([&] {
            Directory* d =
                Directory::authenticate("impostor.test", "127.0.0.1", impostor.portText().c_str(),
                                        "alice", kPassword, nullptr, &status);
            EXPECT_EQ(d, nullptr);
        });
        if (pinned) {
            EXPECT_TRUE(impostor.waitFor(kPassword, 20000)) << impostor.output();
            impostor.stop();
            login.join();
        } else {
            login.join();
            EXPECT_EQ(status, 94);
            ASSERT_TRUE(impostor.waitExit(10000));
            EXPECT_FALSE(announced(impostor.output()));
        }
    }
    Principal::clearPinnedKeys();
    X509_free(self);
}

}  // namespace
