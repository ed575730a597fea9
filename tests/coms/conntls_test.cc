// The TLS side of connections: connect failures and their codes, the
// anonymous certificate, peer verification, session descriptions and the
// certificate dump.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <stdio.h>

#include <thread>

#include "coms/connection.h"
#include "coms/tlsutil.h"
#include "tests/coms/connfixture.h"

using namespace connfix;

namespace {

struct Outcome {
    std::string event;
};

// Connects a client with `pair` to `port` and returns its first callback.
std::string firstCallback(const std::string& port, const certs::Pair* pair, int type = 448,
                          const char* host = "127.0.0.1") {
    // The listener is a local, so the connection is destroyed before returning. The two made-up
    // results, "no connection" and "timeout", match no expected event, so a hang or a failed
    // creation shows up as a plain mismatch in the caller's comparison.
    RecordingListener client;
    Connection* c = clientTo(port, &client, pair, type, 2, host);
    if (!c) return "no connection";
    c->connect();
    std::string e = client.waitCount(1, 10000) ? client.events()[0] : "timeout";
    Connection::destroy(c);
    return e;
}

TEST(ConnTls, ConnectFailuresReachTheListenerAsTheirCodes) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    std::string closed = std::to_string(freePort());
    // Each failing row differs from a working setup in one item only, the port, the host or the
    // pair, so the code it expects can be put down to that item. A null `pair` connects without a
    // certificate of the caller's own.
    struct Case {
        const char* what;
        std::string port;
        const certs::Pair* pair;
        const char* host;
        const char* expect;
    } cases[] = {
        {"closed port", closed, &f.leaf, "127.0.0.1", "noconnect:-8"},
        {"unknown service", "no-such-service-here", &f.leaf, "127.0.0.1", "noconnect:-4"},
        {"unknown host", l.port, &f.leaf, "host.invalid", "noconnect:-3"},
        {"1024-bit certificate", l.port, &f.rsa1024, "127.0.0.1", "noconnect:-5"},
        {"key of another certificate", l.port, &f.mismatched, "127.0.0.1", "noconnect:-6"},
        {"EC certificate", l.port, &f.ec, "127.0.0.1", "complete"},
        {"anonymous", l.port, nullptr, "127.0.0.1", "complete"},
    };
    for (const Case& k : cases)
        EXPECT_EQ(firstCallback(k.port, k.pair, 448, k.host), k.expect) << k.what;
    // Accepted connections are left to the test to destroy; without this the wait for zero
    // connections below would run out.
    for (Connection* s : server.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, APeerOfferingOnlyTls11CannotComplete) {
    const auto& f = certs::get();
    RawListener raw;
    // The raw peer needs its own thread because `firstCallback` blocks this one until the client
    // reports. It is joined before `raw` and the other captured locals go away.
    std::thread server([&] {
        int fd = raw.acceptFd(5000);
        if (fd >= 0) auto peer = RawPeer::accept(fd, f.leaf, TLS1_1_VERSION);
    });
    LogCapture logs;
    EXPECT_EQ(firstCallback(raw.portText(), &f.leaf), "noconnect:-10");
    server.join();
    EXPECT_TRUE(logs.contains("SSL error in connection"));
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, AServerThatResetsDuringTheHandshakeIsAReset) {
    const auto& f = certs::get();
    RawListener raw;
    std::thread server([&] {
        int fd = raw.acceptFd(5000);
        if (fd < 0) return;
        char hello[16];
        // Waiting for the first handshake bytes makes sure the TCP connection is up and the client
        // has begun TLS. A reset sent earlier could be taken for a failed connect, which has a
        // different code.
        if (recv(fd, hello, sizeof hello, 0) <= 0) {
            close(fd);
            return;
        }
        // Linger switched on with a zero timeout makes `close` send a reset instead of the usual
        // orderly end of stream.
        struct linger reset {
            1, 0
        };
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        close(fd);
    });
    EXPECT_EQ(firstCallback(raw.portText(), &f.leaf), "noconnect:-9");
    server.join();
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, APeerThatPresentsNoCertificateIsNeverVerified) {
    const auto& f = certs::get();
    Connection::setTrustFile(f.caFile.c_str());
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    auto raw = RawPeer::connect(std::stoi(l.port), nullptr);
    ASSERT_TRUE(raw && raw->ok());
    // The request is sent by hand: a 0x02 byte, the type 448 in four bytes, then a zero byte.
    // Reading the 0x05 answer first means the server has taken the connection by the time
    // `server.last()` is asked for it.
    ASSERT_TRUE(raw->write(std::string(1, '\x02') + be32(448) + std::string(1, '\0')));
    ASSERT_EQ(raw->read(1, 5000), std::string(1, '\x05'));
    Connection* s = server.last();
    EXPECT_EQ(s->getPeerCertificate(), nullptr);
    EXPECT_FALSE(s->peerVerified());
    // The trust file is set for the whole process, so it is cleared again to keep it from changing
    // the outcome of later tests.
    Connection::setTrustFile(nullptr);
    Connection::destroy(s);
    raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, APeerThatClosesIsLostWithoutAnSslError) {
    const auto& f = certs::get();
    RawListener raw;
    LogCapture logs;
    RecordingListener client;
    Connection* c = clientTo(raw.portText(), &client, &f.leaf);
    // This must return before the handshake is done, since the other end of that handshake is
    // played further down on this same thread.
    c->connect();
    int fd = raw.acceptFd(5000);
    ASSERT_GE(fd, 0);
    {
        // The peer lives only in this block, so leaving it closes the socket while the client is
        // connected. The client's eleven opening bytes are read first, as closing a socket with
        // unread input can send a reset instead of a normal end.
        auto peer = RawPeer::accept(fd, f.leaf);
        ASSERT_TRUE(peer->ok());
        ASSERT_EQ(peer->read(11, 5000).size(), 11u);
        ASSERT_TRUE(peer->write(std::string("\x09", 1) + be32(1)));
        ASSERT_TRUE(client.waitEvent("complete", 5000));
    }  // closed without close_notify
    EXPECT_TRUE(client.waitEvent("lost", 5000));
    EXPECT_FALSE(logs.contains("SSL error in connection"));
    Connection::destroy(c);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, TheServerReadsBackTheAnonymousCertificate) {
    const auto& f = certs::get();
    // A login goes only to a server the anchors vouch for.
    Connection::setTrustFile(f.caFile.c_str());
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    X509* seen[2] = {nullptr, nullptr};
    // Two connections are made one after the other so that their certificates can be compared.
    // Waiting for `i + 1` server events before indexing `accepted` matters because the client can
    // complete before the server's side has been recorded.
    for (int i = 0; i < 2; i++) {
        RecordingListener client;
        Connection* c = clientTo(l.port, &client, nullptr, 333);
        c->connect();
        ASSERT_TRUE(client.waitEvent("complete", 10000));
        ASSERT_TRUE(server.waitCount(static_cast<size_t>(i + 1), 5000));
        X509* peer = server.accepted[static_cast<size_t>(i)]->getPeerCertificate();
        ASSERT_NE(peer, nullptr);
        // The extra reference keeps the certificate usable after its connection is destroyed, and
        // is paired with the `X509_free` at the end.
        X509_up_ref(peer);
        seen[i] = peer;
        Connection::destroy(c);
    }
    for (X509* x : seen) {
        char subject[256], issuer[256];
        X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
        X509_NAME_oneline(X509_get_issuer_name(x), issuer, sizeof issuer);
        EXPECT_STREQ(subject, "/O=QuenSoftware/CN=LoginRequest");
        EXPECT_STREQ(issuer, "/O=QuenSoftware/CN=LoginRequest");
        // X.509 version numbers start at zero, so 2 means a version 3 certificate.
        EXPECT_EQ(X509_get_version(x), 2);
        int days = 0, secs = 0;
        ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x)));
        // `ASN1_TIME_diff` splits the span into whole days and leftover seconds. The expected sum
        // is 3650 days * 86400 s = 315360000 s.
        EXPECT_EQ(days * 86400L + secs, 315360000L);
        EXPECT_EQ(EVP_PKEY_get_bits(X509_get0_pubkey(x)), 2048);
        EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);  // self-signed
    }
    // One key per process, a certificate per connection.
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(seen[0]), X509_get0_pubkey(seen[1])), 1);
    for (X509* x : seen) X509_free(x);
    Connection::setTrustFile(nullptr);
    for (Connection* s : server.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, PeersVerifyOnlyAgainstTheTrustAnchors) {
    const auto& f = certs::get();
    struct Case {
        const char* what;
        const certs::Pair* client;
        bool trust;
        bool verified;
    } cases[] = {
        {"CA-signed", &f.leaf, true, true},
        {"CA-signed with principal", &f.principal, true, true},
        {"self-signed", &f.selfSigned, true, false},
        {"other CA", &f.otherCaLeaf, true, false},
        {"expired", &f.expired, true, false},
        {"anonymous", nullptr, true, false},
        {"CA-signed without trust anchors", &f.leaf, false, false},
    };
    for (const Case& k : cases) {
        // The anchors are switched for each row before its listener and client are created, so
        // both ends of the connection work under the same setting.
        Connection::setTrustFile(k.trust ? f.caFile.c_str() : nullptr);
        AcceptingListener server;
        Listening l = listenOn(&server, f.leaf);
        RecordingListener client;
        Connection* c = clientTo(l.port, &client, k.client);
        c->connect();
        ASSERT_TRUE(client.waitEvent("complete", 10000)) << k.what;
        ASSERT_TRUE(server.waitCount(1, 5000));
        Connection* s = server.last();
        EXPECT_EQ(s->peerVerified(), k.verified) << k.what;
        // An unverified certificate can still be read through `getPeerCertificate`, but
        // `getVerifiedPeerCertificate` must return null for it. Code that bases a decision on
        // identity therefore needs the second call.
        EXPECT_EQ(s->getVerifiedPeerCertificate() != nullptr, k.verified) << k.what;
        EXPECT_EQ(s->getPeerCertificate() != nullptr, true) << k.what;
        // The client checks the server the same way.
        EXPECT_EQ(c->peerVerified(), k.trust) << k.what;
        Connection::destroy(c);
        Connection::destroy(s);
    }
    Connection::setTrustFile(nullptr);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, ClientsSendingSecretsRefuseAnUnverifiedServer) {
    const auto& f = certs::get();
    Connection::setTrustFile(f.caFile.c_str());
    AcceptingListener server;
    Listening l = listenOn(&server, f.selfSigned);
    // Types 333 and 336 are refused with -5, the code a 1024-bit certificate also gives, while
    // type 448 completes against the same self-signed server. The refusal thus hangs on the type
    // as well as on the certificate.
    EXPECT_EQ(firstCallback(l.port, nullptr, 333), "noconnect:-5");
    EXPECT_EQ(firstCallback(l.port, &f.leaf, 336), "noconnect:-5");
    EXPECT_EQ(firstCallback(l.port, &f.leaf, 448), "complete");
    // A single accept event shows that the two refused clients were never announced to the
    // server's listener.
    EXPECT_EQ(server.events(), std::vector<std::string>{"accept:448"});
    // The counter-check: type 333 does complete once the server's certificate chains to the
    // anchors, so the refusals above were not caused by the type alone.
    AcceptingListener good;
    Listening g = listenOn(&good, f.leaf);
    EXPECT_EQ(firstCallback(g.port, nullptr, 333), "complete");
    Connection::setTrustFile(nullptr);
    for (Connection* s : server.accepted) Connection::destroy(s);
    for (Connection* s : good.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, ConnectionInfoNamesProtocolCipherAndPeerKeyOnce) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    RecordingListener client;
    Connection* c = clientTo(l.port, &client, &f.ec);
    c->connect();
    ASSERT_TRUE(client.waitEvent("complete", 10000));
    std::string info = c->getConnectionInfo();
    // `rfind` with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(info.rfind("TLSv1.2-", 0), 0u) << info;
    EXPECT_NE(info.find(", sig: sha256WithRSAEncryption-2048"), std::string::npos) << info;
    // Two more calls must give equal text, which would fail if each call added to what an earlier
    // one had built.
    EXPECT_EQ(c->getConnectionInfo(), c->getConnectionInfo());
    ASSERT_TRUE(server.waitCount(1, 5000));
    std::string serverInfo = server.last()->getConnectionInfo();
    // The name is the algorithm the certificate was signed with, the number the size of the peer's
    // own key. An EC client certificate signed by an RSA issuer therefore shows RSA together with
    // 256.
    EXPECT_NE(serverInfo.find("sig: sha256WithRSAEncryption-256"), std::string::npos) << serverInfo;
    // A raw client without a certificate: "none".
    auto raw = RawPeer::connect(std::stoi(l.port), nullptr);
    ASSERT_TRUE(raw && raw->ok());
    ASSERT_TRUE(raw->write(std::string("\x02", 1) + be32(448) + std::string("\x00", 1)));
    ASSERT_TRUE(server.waitCount(2, 5000));
    std::string none = server.last()->getConnectionInfo();
    // ", sig: none" is 11 characters long, so this compares exactly the end of the text.
    EXPECT_EQ(none.substr(none.size() - 11), ", sig: none") << none;
    raw.reset();
    Connection::destroy(c);
    for (Connection* s : server.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnTls, CertificateDumpsCannotForgeLogLines) {
    const auto& f = certs::get();
    certs::Options o;
    // Both the common name and the principal carry a line break followed by what looks like a log
    // timestamp; the principal adds an escape sequence and a byte outside ASCII.
    o.cn = "evil\n12:00:00.000: forged";
    o.key = f.ec.key;
    o.hasPrincipal = true;
    o.principal = "x\n12:00:00.000: forged\x1b[31m\xff";
    X509* x = certs::makeCert(o);
    ASSERT_NE(x, nullptr);
    // The text is allocated by OpenSSL's allocator, so it is copied into a string and released
    // with `OPENSSL_free`, not `free`.
    char* text = certDumpText(x);
    std::string dump = text;
    OPENSSL_free(text);
    X509_free(x);
    EXPECT_EQ(dump.find('\x1b'), std::string::npos);
    EXPECT_EQ(dump.find('\xff'), std::string::npos);
    // Every line after the first must be indented, so none can pass for a new log entry. A dump
    // ending in a line break fails too, because the character read after it is then the
    // terminating zero.
    for (size_t at = dump.find('\n'); at != std::string::npos; at = dump.find('\n', at + 1))
        EXPECT_TRUE(dump[at + 1] == ' ' || dump[at + 1] == '\t') << dump.substr(at, 40);
}

TEST(ConnTls, UnreachableNetworksAndHostsHaveTheirCodes) {
    struct Case {
        const char* mode;
        const char* expect;
    } cases[] = {{"network", "-22"}, {"host", "-23"}};
    for (const Case& k : cases) {
        std::string cmd = std::string(VANTREL_HELPER_NETNS) + " " + k.mode + " 2>/dev/null";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char line[64] = {};
        // A helper that prints nothing leaves an empty line, which fails the comparison below
        // instead of passing unnoticed.
        if (!fgets(line, sizeof line, p)) line[0] = '\0';
        pclose(p);
        std::string out(line);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        // The skip leaves the whole test, so the remaining modes are not tried either.
        if (out == "skip") GTEST_SKIP() << "network namespaces are not allowed here";
        EXPECT_EQ(out, k.expect) << k.mode;
    }
}

TEST(ConnTls, TimeDifferencesBorrowASecond) {
    struct Case {
        long as, au, bs, bu;
        int ms;
    } cases[] = {{10, 500000, 10, 400000, 100},
                 {11, 100000, 10, 900000, 200},
                 {10, 0, 11, 0, -1000},
                 {10, 999, 10, 0, 0}};
    for (const Case& k : cases) {
        struct timeval a {
            k.as, k.au
        };
        struct timeval b {
            k.bs, k.bu
        };
        EXPECT_EQ(tvdiff(&a, &b), k.ms);
    }
}

}  // namespace

// A handshake logged at DEBUG (the peer's certificate dumped) and at TRACE
// (every record traced) shows the principal's domain and groups, never its
// tokens, its signature or the certificate whole.
TEST(ConnTls, HandshakeLogsHoldNoTokenOrSignature) {
    const auto& f = certs::get();
    certs::Options o;
    o.cn = "agent.test";
    o.key = f.ec.key;
    o.issuer = f.ca.cert;
    o.issuerKey = f.ca.key;
    o.extKeyUsage = "clientAuth";
    o.hasPrincipal = true;
    // Each of the three entries holds a distinct token and one group, so a leak names its source.
    // `domain` gets a marker as well, which must stay out of the log.
    o.principal =
        "1,`alice,LoginToken-9f3e,g1`alice@prod,ProductToken-77aa,Administrators`"
        "alice@svc/u,NativeToken-c0de,wheel`";
    o.hasDomain = true;
    o.domain = "SignatureText-5b5b";
    X509* x = certs::makeCert(o);
    ASSERT_NE(x, nullptr);
    // `agent` is used in both rounds, so `x` is freed only after the loop; the key still belongs
    // to the shared fixtures.
    const certs::Pair agent{x, f.ec.key};
    for (int level : {2, 1}) {
        SCOPED_TRACE(level);
        Connection::setTrustFile(f.caFile.c_str());
        std::string text;
        {
            // The capture is declared first and so outlives the listeners and connections. Its
            // text is taken only after the connections have ended, which puts their closing
            // messages under the check as well.
            LogCapture log(level);
            AcceptingListener server;
            Listening l = listenOn(&server, f.leaf);
            RecordingListener client;
            Connection* c = clientTo(l.port, &client, &agent);
            c->connect();
            ASSERT_TRUE(client.waitEvent("complete", 10000));
            ASSERT_TRUE(server.waitCount(1, 5000));
            Connection::destroy(c);
            for (Connection* s : server.accepted) Connection::destroy(s);
            EXPECT_TRUE(waitConnections(0, 10000));
            text = log.text();
        }
        Connection::setTrustFile(nullptr);
        // These two positive checks come first because an empty log would pass the search for
        // secrets below.
        EXPECT_NE(text.find("Handshake complete, peer certificate:"), std::string::npos);
        EXPECT_NE(text.find("principal: domain Test Domain CA, groups: g1, Administrators, wheel"),
                  std::string::npos)
            << text;
        for (const char* secret : {"LoginToken-9f3e", "ProductToken-77aa", "NativeToken-c0de",
                                   "SignatureText-5b5b", "BEGIN CERTIFICATE"})
            EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    }
    X509_free(x);
}
