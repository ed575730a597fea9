// What a client checks of the server before anything secret goes out, and
// the suites both ends speak, tried against peers of OpenSSL's own command
// line: `openssl s_server` holding certificates of the domain's CA that are
// not a server's for the host dialled, and `openssl s_client` offering suites
// without forward secrecy.

#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <string>
#include <thread>

#include "coms/connection.h"
#include "coms/domain.h"
#include "coms/tlsutil.h"
#include "tests/coms/connfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/opensslserver.h"

using namespace connfix;

namespace {

X509* caSigned(const char* cn, const char* eku, const char* names) {
    const certs::Fixture& f = certs::get();
    certs::Options o;
    o.cn = cn;
    o.key = f.leaf.key;
    o.issuer = f.ca.cert;
    o.issuerKey = f.ca.key;
    o.extKeyUsage = eku;
    o.altNames = names;
    return certs::makeCert(o);
}

// An enrolment asks with the login it is given; an impostor that answers
// C_COMPLETE would read it in the request.
TEST(ServerIdentityTest, EnrolmentGoesOnlyToAServerForTheHostDialled) {
    const certs::Fixture& f = certs::get();
    X509* agent = caSigned("agent.test", "clientAuth", certs::kLoopbackNames);
    X509* otherHost = caSigned("elsewhere.test", "serverAuth", "DNS:elsewhere.test");
    X509* server = caSigned("domain.test", "serverAuth", certs::kLoopbackNames);
    ASSERT_TRUE(agent && otherHost && server);
    const std::string login = "enrol-login-Q7";
    const std::string type336("\x02\x00\x00\x01\x50", 5);
    struct Case {
        const char* what;
        X509* cert;
        bool anchors;
        bool sent;
    } cases[] = {
        {"an agent's certificate", agent, true, false},
        {"a server's certificate for another host", otherHost, true, false},
        {"no trust anchors", server, false, false},
        {"the server's certificate", server, true, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        Connection::setTrustFile(k.anchors ? f.caFile.c_str() : nullptr);
        sslsrv::OpensslServer impostor(k.cert, f.leaf.key);
        ASSERT_NE(impostor.port(), 0) << impostor.output();
        char value[256];
        char error[256];
        int status = -1;
        std::thread add([&] {
            status = Domain::add(f.principal.cert, f.principal.key, "127.0.0.1",
                                 impostor.portText().c_str(), login.c_str(), "second", value,
                                 sizeof value, error, sizeof error);
        });
        if (k.sent) {
            EXPECT_TRUE(impostor.waitFor(login, 20000)) << impostor.output();
            impostor.stop();
            add.join();
        } else {
            add.join();
            EXPECT_EQ(status, 94);
            EXPECT_STREQ(error, "Unable to verify the server: request not sent");
            ASSERT_TRUE(impostor.waitExit(10000));
            std::string out = impostor.output();
            EXPECT_EQ(out.find(login), std::string::npos);
            EXPECT_EQ(out.find(type336), std::string::npos) << out;
        }
    }
    Connection::setTrustFile(nullptr);
    for (X509* x : {agent, otherHost, server}) X509_free(x);
}

// Exit status of `openssl s_client` offering only `cipher` at TLS 1.2.
int clientWithCipher(const std::string& port, const char* cipher) {
    std::string command = "openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 -cipher " +
                          cipher + " </dev/null >/dev/null 2>&1";
    int rc = system(command.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The suite `openssl s_client` settles on offering `ciphers` in its own
// order at TLS 1.2; empty when it does not connect.
std::string negotiated(const std::string& port, const char* ciphers) {
    std::string command = "openssl s_client -connect 127.0.0.1:" + port + " -tls1_2 -cipher " +
                          ciphers + " </dev/null 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return "";
    std::string out;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    pclose(p);
    const std::string mark = "Cipher is ";
    size_t at = out.find(mark);
    if (at == std::string::npos) return "";
    at += mark.size();
    return out.substr(at, out.find('\n', at) - at);
}

TEST(ServerIdentityTest, OnlyForwardSecretSuitesAreSpoken) {
    const certs::Fixture& f = certs::get();
    // Every suite a context offers is ECDHE, the AEAD ones first.
    SSL_CTX* ctx = SSL_CTX_new(TLS_method());
    ASSERT_NE(ctx, nullptr);
    s_setupTLSContext(ctx);
    STACK_OF(SSL_CIPHER)* suites = SSL_CTX_get_ciphers(ctx);
    bool seenCbc = false;
    int tls12 = 0;
    for (int i = 0; i < sk_SSL_CIPHER_num(suites); i++) {
        const SSL_CIPHER* c = sk_SSL_CIPHER_value(suites, i);
        if (SSL_CIPHER_get_kx_nid(c) == NID_kx_any) continue;  // TLS 1.3's, never negotiated
        tls12++;
        EXPECT_EQ(SSL_CIPHER_get_kx_nid(c), NID_kx_ecdhe) << SSL_CIPHER_get_name(c);
        bool aead = SSL_CIPHER_is_aead(c) == 1;
        EXPECT_FALSE(aead && seenCbc) << "AEAD after CBC: " << SSL_CIPHER_get_name(c);
        seenCbc = seenCbc || !aead;
    }
    EXPECT_GT(tls12, 0);
    SSL_CTX_free(ctx);

    // The listening side refuses a client of static RSA or plain DH.
    AcceptingListener listener;
    Listening l = listenOn(&listener, f.leaf);
    EXPECT_NE(clientWithCipher(l.port, "AES256-SHA"), 0);
    EXPECT_NE(clientWithCipher(l.port, "AES128-GCM-SHA256"), 0);
    EXPECT_NE(clientWithCipher(l.port, "DHE-RSA-AES256-GCM-SHA384"), 0);
    EXPECT_EQ(clientWithCipher(l.port, "ECDHE-RSA-AES128-GCM-SHA256"), 0);
    EXPECT_EQ(clientWithCipher(l.port, "ECDHE-RSA-CHACHA20-POLY1305"), 0);
    // The listener's order wins over a client that puts CBC first.
    EXPECT_EQ(negotiated(l.port, "ECDHE-RSA-AES128-SHA256:ECDHE-RSA-AES256-GCM-SHA384"),
              "ECDHE-RSA-AES256-GCM-SHA384");

    // A client does not complete with a server that speaks static RSA only.
    for (bool staticRsa : {true, false}) {
        SCOPED_TRACE(staticRsa);
        std::vector<std::string> args;
        if (staticRsa) args = {"-cipher", "AES256-SHA:AES128-GCM-SHA256"};
        sslsrv::OpensslServer server(f.leaf.cert, f.leaf.key, std::string(1, '\x05'), args);
        ASSERT_NE(server.port(), 0) << server.output();
        RecordingListener client;
        Connection* c = clientTo(server.portText(), &client, &f.leaf, 448, 0);
        c->connect();
        ASSERT_TRUE(client.waitCount(1, 10000));
        EXPECT_EQ(client.events()[0], staticRsa ? "noconnect:-10" : "complete");
        Connection::destroy(c);
    }
    for (Connection* s : listener.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

}  // namespace
