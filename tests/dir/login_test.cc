// Logins against the stand-in login server: each request form's bytes, the
// outcomes of a refusing, failing, silent or untrustworthy server, the ssh
// form's key files and password entry, the renewals through the session, and
// a log that never shows a secret.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <atomic>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/creds.h"
#include "coms/principal.h"
#include "dir/authlistener.h"
#include "dir/directory.h"
#include "dir/loginlistener.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/challenge.h"
#include "object/registry.h"
#include "object/securityobject.h"
#include "runtime/log.h"
#include "tests/support/certfixture.h"
#include "tests/support/loginserver.h"

namespace {

using loginsrv::Fault;
using loginsrv::LoginServer;

class LoginEnv : public ::testing::Environment {
  public:
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        Directory::init();
        registerNetClientFactories();
        // 21 s become about four; the 250 ms slices 50 ms. The session's own
        // waits (an execute's 30 s) shrink as well and must still hold a
        // connect and a round trip on a loaded machine.
        setDirTimeScale(0.2);
    }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new LoginEnv);

struct Progress : AuthListener {
    struct Step {
        std::string text;
        bool error, final;
    };
    std::mutex mutex;
    std::vector<Step> steps;
    void authUpdate(const char* text, bool isError, bool isFinal) override {
        std::lock_guard<std::mutex> g(mutex);
        steps.push_back({text ? text : "", isError, isFinal});
    }
    int count(const std::string& text) {
        std::lock_guard<std::mutex> g(mutex);
        int n = 0;
        for (auto& s : steps) n += s.text == text;
        return n;
    }
    Step last() {
        std::lock_guard<std::mutex> g(mutex);
        return steps.empty() ? Step{"", false, false} : steps.back();
    }
};

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The encoding's tagged values, built by hand.
std::string be32(uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>(v >> shift);
    return s;
}
std::string text(const std::string& s) {
    return "\x06" + be32(static_cast<uint32_t>(s.size())) + s;
}
std::string bytes(const std::string& s) {
    return "\x0e" + be32(static_cast<uint32_t>(s.size())) + s;
}
// An object as its translator writes it, through a message.
std::string encoded(int id, const Translatable* object) {
    Message m(1);
    m.writeObject(id, object);
    std::string out;
    for (auto* b = m._firstBuffer; b != nullptr; b = b->_next) out.append(b->_data, b->_used);
    return out.substr(9);
}

// Sessions share the network provider of their domain for the life of the
// process: each server gets a domain of its own, so that no test reaches an
// earlier test's provider.
std::string domainOf(LoginServer& server) {
    return "dom" + server.portText() + ".test";
}

std::string sessionKeyPem(Directory* session) {
    return certs::publicKeyPem(session->_key);
}

std::string loginUser(Directory* session) {
    char user[80] = {};
    if (session->findPrincipal() == nullptr || session->findPrincipal()->getLoginUser(user, sizeof user))
        return "";
    return user;
}

// Each test starts with the fixture's CA as the only trust anchor.
class LoginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Connection::setTrustFile(certs::get().caFile.c_str());
        Principal::clearPinnedKeys();
    }
    void TearDown() override {
        Connection::setTrustFile(nullptr);
        Principal::clearPinnedKeys();
    }
    Directory* passwordLogin(LoginServer& server, Progress* progress, int* status,
                             const char* password = "alice-pw") {
        return Directory::authenticate(domainOf(server).c_str(), "127.0.0.1",
                                       server.portText().c_str(), "alice", password, progress, status);
    }
};

TEST_F(LoginTest, PasswordLoginStartsASessionOnTheIssuedCertificate) {
    LoginServer server;
    Progress progress;
    int status = -1;
    Directory* session = passwordLogin(server, &progress, &status);
    ASSERT_NE(nullptr, session) << status;
    EXPECT_EQ(-1, status);  // not written on success

    // The certificate is the server's for the key the session holds.
    EXPECT_EQ(1, X509_check_private_key(session->_cert, session->_key));
    EXPECT_EQ("alice", loginUser(session));

    ASSERT_TRUE(server.waitReceived(1, 10000));
    loginsrv::Received r = server.received()[0];
    EXPECT_EQ(2, r.type);
    EXPECT_EQ("password", r.form);
    // Exactly: user, password, the session key's PEM without a terminator, domain.
    std::string pem = sessionKeyPem(session);
    ASSERT_EQ(0u, pem.find("-----BEGIN PUBLIC KEY-----\n"));
    EXPECT_EQ(text("alice") + text("alice-pw") + bytes(pem) + text(domainOf(server)), r.payload);
    EXPECT_EQ("0600000005616c6963650600000008616c6963652d70770e", hex(r.payload.substr(0, 24)));

    // Without a certificate of its own the login presented the anonymous
    // one, whose key is RSA 2048.
    ASSERT_FALSE(server.peer().seen().empty());
    EXPECT_EQ(2048, server.peer().seen()[0].clientKeyBits);

    ASSERT_GE(progress.steps.size(), 4u);
    EXPECT_EQ("Generating keys", progress.steps[0].text);
    EXPECT_EQ("Connecting", progress.steps[1].text);
    EXPECT_LE(progress.count("Authenticating"), 1);
    EXPECT_EQ(1, progress.count("Starting directory service"));
    Progress::Step last = progress.last();
    EXPECT_EQ("Login successful", last.text);
    EXPECT_FALSE(last.error);
    EXPECT_TRUE(last.final);
    for (size_t i = 0; i + 1 < progress.steps.size(); i++) {
        EXPECT_FALSE(progress.steps[i].final) << progress.steps[i].text;
        EXPECT_FALSE(progress.steps[i].error) << progress.steps[i].text;
    }
    Directory::dispose(session);
}

// What each kind of failing server gives: the status and the final progress.
TEST_F(LoginTest, FailingServersEndTheLoginWithTheirStatus) {
    struct Case {
        const char* name;
        Fault fault;
        int status;
        const char* final;
        bool requestSent;
    } cases[] = {
        {"type refused", Fault::RefuseType, 11, "Unable to connect", false},
        {"status 42", Fault::Status42, 42, "Unable to connect", true},
        {"no certificate in the bytes", Fault::NotCertificate, 20, "Authentication failure", true},
        {"a certificate for another key", Fault::OtherKey, 20, "Authentication failure", true},
        {"a certificate from another CA", Fault::ForeignIssuer, 20, "Authentication failure",
         true},
        {"server not signed by the anchor", Fault::UnverifiedServer, 94, "Unable to connect",
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoginServer server(c.fault);
        Progress progress;
        int status = 0;
        EXPECT_EQ(nullptr, passwordLogin(server, &progress, &status));
        EXPECT_EQ(c.status, status);
        Progress::Step last = progress.last();
        EXPECT_EQ(c.final, last.text);
        EXPECT_TRUE(last.error);
        EXPECT_TRUE(last.final);
        EXPECT_EQ(0, progress.count("Login successful"));
        // Credentials go only to a server the anchor vouches for.
        EXPECT_EQ(c.requestSent, !server.received().empty());
    }
}

// Nothing listens on the port: the connect itself fails.
TEST_F(LoginTest, NoServerOnThePortGivesNotConnected) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr*>(&a), len));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len));
    close(fd);  // bound, never listening: the port refuses
    std::string port = std::to_string(ntohs(a.sin_port));
    Progress progress;
    int status = 0;
    EXPECT_EQ(nullptr, Directory::authenticate("nolisten.test", "127.0.0.1", port.c_str(),
                                               "alice", "alice-pw", &progress, &status));
    EXPECT_EQ(11, status);
    Progress::Step last = progress.last();
    EXPECT_EQ("Unable to connect", last.text);
    EXPECT_TRUE(last.error && last.final);
    EXPECT_EQ(0, progress.count("Authenticating"));
}

TEST_F(LoginTest, SilentServerTimesOutAfterReportingAuthenticatingOnce) {
    LoginServer server(Fault::Silent);
    Progress progress;
    int status = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(nullptr, passwordLogin(server, &progress, &status));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(19, status);
    EXPECT_EQ(1, progress.count("Authenticating"));
    Progress::Step last = progress.last();
    EXPECT_EQ("Connection timeout", last.text);
    EXPECT_TRUE(last.error && last.final);
    // The scaled 21 s (4.2 s) passed; nothing like the real 21 s.
    EXPECT_GE(took, std::chrono::milliseconds(4000));
    EXPECT_LT(took, std::chrono::seconds(18));
    // The request went out; the server only never answered.
    EXPECT_TRUE(server.peer().waitSeen(1, 10000));
}

// The answer of a server that wakes up after the login gave up finds the
// listener still alive (it is freed on the coms thread after its connection).
TEST_F(LoginTest, AnswerAfterTheTimeOutIsDropped) {
    LoginServer server;
    server.peer().setFault(0, dirpeer::Fault::Late, 5000);
    int status = 0;
    EXPECT_EQ(nullptr, passwordLogin(server, nullptr, &status));
    EXPECT_EQ(19, status);
    usleep(1500 * 1000);
    // A later login on the same process still works.
    server.peer().setFault(0, dirpeer::Fault::None);
    Directory* session = passwordLogin(server, nullptr, &status);
    EXPECT_NE(nullptr, session) << status;
    Directory::dispose(session);
}

// A login waits for the coms thread's callbacks, and its key generation
// must never hold that thread: called there it is refused before anything.
TEST_F(LoginTest, LoginOnTheComsThreadIsRefused) {
    LoginServer server;
    int status = 0;
    Directory* warmUp = passwordLogin(server, nullptr, &status);  // the coms thread runs
    ASSERT_NE(nullptr, warmUp) << status;
    Directory::dispose(warmUp);
    struct Call {
        LoginServer* server = nullptr;
        std::string domain;
        Progress progress;
        std::atomic<int> status{-1};
        Directory* session = nullptr;
    } call;
    call.server = &server;
    call.domain = domainOf(server);
    Connection::releaseLater(
        [](void* arg) {
            auto* c = static_cast<Call*>(arg);
            int st = 0;
            c->session = Directory::authenticate(c->domain.c_str(), "127.0.0.1",
                                                 c->server->portText().c_str(), "alice",
                                                 "alice-pw", &c->progress, &st);
            c->status = st;
        },
        &call);
    for (int i = 0; i < 6000 && call.status == -1; i++) usleep(5000);
    EXPECT_EQ(24, call.status.load());
    EXPECT_EQ(nullptr, call.session);
    EXPECT_EQ(0, call.progress.count("Generating keys"));
    EXPECT_EQ(1u, server.received().size());
}

TEST_F(LoginTest, KeyChainLoginSendsTheChallengeAndReportsNoSuccess) {
    LoginServer server;
    Progress progress;
    EmbDeviceChallenge challenge("t1", "t2", "t3", "t4", "t5");
    int status = 0;
    Directory* session = Directory::authenticateViaKeyChain(
        domainOf(server).c_str(), "127.0.0.1", server.portText().c_str(), &challenge, &progress, &status);
    ASSERT_NE(nullptr, session) << status;
    EXPECT_EQ(0, progress.count("Login successful"));
    EXPECT_EQ("Starting directory service", progress.last().text);

    ASSERT_TRUE(server.waitReceived(1, 10000));
    loginsrv::Received r = server.received()[0];
    EXPECT_EQ(2, r.type);
    EXPECT_EQ("keychain", r.form);
    EXPECT_EQ((std::vector<std::string>{"t1", "t2", "t3", "t4", "t5"}), r.challengeTexts);
    EXPECT_EQ(encoded(EmbDeviceChallenge::kType, &challenge) + bytes(sessionKeyPem(session)),
              r.payload);
    EXPECT_EQ("090000c545", hex(r.payload.substr(0, 5)));
    Directory::dispose(session);
}

TEST_F(LoginTest, KeyChainOfAnotherTypeIsRefusedBeforeConnecting) {
    LoginServer server;
    Challenge other(12345);
    int status = 0;
    EXPECT_EQ(nullptr, Directory::authenticateViaKeyChain(domainOf(server).c_str(), "127.0.0.1",
                                                          server.portText().c_str(), &other,
                                                          nullptr, &status));
    EXPECT_EQ(24, status);
    EXPECT_EQ(0, server.peer().accepted());
}

TEST_F(LoginTest, SecurityObjectLoginSendsTheEncryptedSecret) {
    LoginServer server;
    SecurityObject secret;
    ASSERT_EQ(0, secret.setPassword(certs::get().leaf.key, "bob-secret"));
    Progress progress;
    int status = 0;
    Directory* session = Directory::authenticate(domainOf(server).c_str(), "127.0.0.1",
                                                 server.portText().c_str(), "bob", &secret,
                                                 &progress, &status);
    ASSERT_NE(nullptr, session) << status;
    EXPECT_EQ("Login successful", progress.last().text);
    EXPECT_EQ("bob", loginUser(session));
    ASSERT_TRUE(server.waitReceived(1, 10000));
    loginsrv::Received r = server.received()[0];
    EXPECT_EQ(4, r.type);
    EXPECT_EQ(SecurityObject::kTypePassword, r.secretType);
    EXPECT_EQ(text("bob") + bytes(sessionKeyPem(session)) + text(domainOf(server)) +
                  encoded(SecurityObject::kObjectId, &secret),
              r.payload);
    Directory::dispose(session);
}

// With no anchors, a pinned key vouches for the login server instead; a
// server neither verified nor pinned gets nothing.
TEST_F(LoginTest, PinnedKeyVouchesForTheServerWithoutAnchors) {
    Connection::setTrustFile(nullptr);
    {
        LoginServer server;
        Principal::pinKey(certs::get().leaf.key);  // not the server's
        int status = 0;
        EXPECT_EQ(nullptr, passwordLogin(server, nullptr, &status));
        EXPECT_EQ(94, status);  // Unable to Verify Peer
        EXPECT_TRUE(server.received().empty());
    }
    {
        LoginServer server;
        std::string pem = server.peer().keyOnFilePem();
        BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        EVP_PKEY* key = PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr);
        BIO_free(b);
        ASSERT_NE(nullptr, key);
        Principal::pinKey(key);
        EVP_PKEY_free(key);
        int status = 0;
        Directory* session = passwordLogin(server, nullptr, &status);
        EXPECT_NE(nullptr, session) << status;
        EXPECT_EQ(1u, server.received().size());
        Directory::dispose(session);
    }
}

// The ssh form reads its keys from files the test owns and the user's home
// from the password entry, which the credentials helper answers under
// nss_wrapper from a passwd file of the test's own.
class SshLoginTest : public LoginTest {
  protected:
    void SetUp() override {
        LoginTest::SetUp();
        char tmpl[] = "/tmp/logintest.XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        _dir = tmpl;
        _home = _dir + "/home";
        std::filesystem::create_directories(_home + "/.ssh");
        write(_dir + "/passwd", "tester:x:" + std::to_string(geteuid()) + ":" +
                                    std::to_string(getegid()) + ":Tester:" + _home + ":/bin/sh\n");
        write(_dir + "/group", "tester:x:" + std::to_string(getegid()) + ":\n");
        _hostKey = _dir + "/ssh_host_rsa_key.pub";
        write(_hostKey, "ssh-rsa AAAAB3NzaC1yc2E host@test\nsecond line\n");
        _userKey = certs::makeRsaKey(2048);
        write(_home + "/.ssh/id_rsa", certs::keyPem(_userKey));
        setenv("LD_PRELOAD", "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so", 1);
        setenv("NSS_WRAPPER_PASSWD", (_dir + "/passwd").c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", (_dir + "/group").c_str(), 1);
        setenv("NSS_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0:detect_leaks=0").c_str(), 1);
        // Under ThreadSanitizer the preloaded wrapper releases a lock it took
        // before the sanitizer saw it: a false mutex report that ends the child.
        std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
        setenv("TSAN_OPTIONS", (tsan + ":report_mutex_bugs=0").c_str(), 1);
        credCleanup();
        commandPath = VANTREL_PROGRAM_CREDHELPER;
        setLoginSshKeyPaths(_hostKey.c_str(), nullptr);  // the user key under the home
    }
    void TearDown() override {
        setLoginSshKeyPaths(nullptr, nullptr);
        credCleanup();
        EVP_PKEY_free(_userKey);
        std::filesystem::remove_all(_dir);
        LoginTest::TearDown();
    }
    static void write(const std::string& path, const std::string& content) {
        std::ofstream(path) << content;
    }
    Directory* sshLogin(LoginServer& server, Progress* progress, int* status) {
        return Directory::authenticateUsingSsh(domainOf(server).c_str(), "127.0.0.1",
                                               server.portText().c_str(), "x", "y", progress,
                                               status);
    }
    std::string _dir, _home, _hostKey;
    EVP_PKEY* _userKey = nullptr;
};

TEST_F(SshLoginTest, SshLoginProvesTheUsersKey) {
    LoginServer server;
    Progress progress;
    int status = 0;
    Directory* session = sshLogin(server, &progress, &status);
    ASSERT_NE(nullptr, session) << status;
    EXPECT_EQ("Login successful", progress.last().text);

    ASSERT_TRUE(server.waitReceived(1, 10000));
    loginsrv::Received r = server.received()[0];
    EXPECT_EQ(3, r.type);
    ASSERT_EQ("ssh", r.form);
    EXPECT_EQ(1, r.sshVersion);
    EXPECT_EQ("<null>", r.user);
    EXPECT_EQ(32768u, r.challengeSize);
    char host[132] = {};
    gethostname(host, sizeof host - 1);
    EXPECT_EQ(host, r.host);
    EXPECT_EQ("ssh-rsa AAAAB3NzaC1yc2E host@test", r.hostKeyLine);
    EXPECT_EQ(certs::publicKeyPem(_userKey), r.userKey);
    EXPECT_TRUE(r.signatureValid);
    EXPECT_EQ(sessionKeyPem(session), r.publicKey);
    EXPECT_EQ(domainOf(server), r.domain);
    // int32 1, the null user, then the challenge's bytes header.
    EXPECT_EQ("0200000001070e00008000", hex(r.payload.substr(0, 11)));
    // The tail after the random parts: false, the session key, the domain.
    std::string tail = "\x01" + std::string(1, '\0') + bytes(r.publicKey) + text(domainOf(server));
    ASSERT_GT(r.payload.size(), tail.size());
    EXPECT_EQ(tail, r.payload.substr(r.payload.size() - tail.size()));
    Directory::dispose(session);
}

// Only a line end is dropped from the host key line: a file whose one line
// has no final newline sends that line whole.
TEST_F(SshLoginTest, HostKeyLineWithoutLineEndIsSentWhole) {
    write(_hostKey, "ssh-rsa AAAAB3NzaC1yc2E host@test");
    LoginServer server;
    int status = 0;
    Directory* session = sshLogin(server, nullptr, &status);
    ASSERT_NE(nullptr, session) << status;
    ASSERT_TRUE(server.waitReceived(1, 10000));
    EXPECT_EQ("ssh-rsa AAAAB3NzaC1yc2E host@test", server.received()[0].hostKeyLine);
    Directory::dispose(session);
}

TEST_F(SshLoginTest, SshFormChecksRefuseBeforeConnecting) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        int status;
    } cases[] = {
        {"no host key file", [&] { unlink(_hostKey.c_str()); }, 66},
        {"empty host key file", [&] { write(_hostKey, ""); }, 66},
        {"no password entry", [&] { commandPath = "/nonexistent/helper"; }, 67},
        {"no user key", [&] { unlink((_home + "/.ssh/id_rsa").c_str()); }, 68},
        {"user key unreadable", [&] { write(_home + "/.ssh/id_rsa", "not a key\n"); }, 68},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(_hostKey, "ssh-rsa AAAA host@test\n");
        write(_home + "/.ssh/id_rsa", certs::keyPem(_userKey));
        commandPath = VANTREL_PROGRAM_CREDHELPER;
        credCleanup();
        c.arrange();
        LoginServer server;
        int status = 0;
        EXPECT_EQ(nullptr, sshLogin(server, nullptr, &status));
        EXPECT_EQ(c.status, status);
        EXPECT_EQ(0, server.peer().accepted());
    }
}

// Every area at its most verbose level while a password and an ssh login
// run: the log shows their progress but no secret.
TEST_F(SshLoginTest, NoSecretReachesTheLog) {
    std::string logPath = _dir + "/log";
    ASSERT_EQ(0, setLog(logPath.c_str()));
    // At this level the helper traces into its fixed file; gone with the test.
    std::unique_ptr<const char, int (*)(const char*)> removeTrace("/tmp/vantrel-testcred.out",
                                                                  unlink);
    for (RelaxedSetting<int>* level : {&_debug_coms, &_debug_creds, &_debug_domain, &_debug_netclient,
                       &_debug_security, &_debug_io})
        *level = 1;
    _spi_debug = true;
    const char* password = "Zq7-very-secret-pass";
    LoginServer server;
    int status = 0;
    Directory* a = passwordLogin(server, nullptr, &status, password);
    ASSERT_NE(nullptr, a) << status;
    Directory* b = sshLogin(server, nullptr, &status);
    ASSERT_NE(nullptr, b) << status;
    std::string sessionKey = certs::keyPem(a->_key) + certs::keyPem(b->_key);
    Directory::dispose(a);
    Directory::dispose(b);
    _spi_debug = false;
    for (RelaxedSetting<int>* level : {&_debug_coms, &_debug_creds, &_debug_domain, &_debug_netclient,
                       &_debug_security, &_debug_io})
        *level = 3;
    setLog(nullptr);

    std::string log = readFile(logPath);
    ASSERT_NE(std::string::npos, log.find("Sending authentication request"));
    EXPECT_EQ(std::string::npos, log.find(password));
    EXPECT_EQ(std::string::npos, log.find(hex(password)));
    // No line of a private key's PEM body.
    std::istringstream keys(certs::keyPem(_userKey) + sessionKey);
    std::string line;
    while (std::getline(keys, line)) {
        if (line.empty() || line[0] == '-') continue;
        EXPECT_EQ(std::string::npos, log.find(line)) << line;
    }
}

TEST_F(LoginTest, ReloginKeepsTheSessionAndReplacesItsPrincipal) {
    LoginServer server;
    int status = 0;
    Directory* session = passwordLogin(server, nullptr, &status);
    ASSERT_NE(nullptr, session) << status;
    ASSERT_NE(nullptr, session->_principal);
    const Principal* held = session->findPrincipal();
    Principal before(held->getPrincipalString(), held->getDomain(), held->getSig(),
                     held->getSesn());
    DirectorySPI* provider = session->_provider;

    // The alternate user's answer belongs to the caller.
    Translatable* other = session->authenticateAlternateUser("bob", &status);
    EXPECT_EQ(0, status);
    auto* p = dynamic_cast<Principal*>(other);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ(LoginServer::principalFor("bob").c_str(), p->getPrincipalString());
    delete other;

    status = -1;
    session->relogin(&status);
    EXPECT_EQ(0, status);
    ASSERT_NE(nullptr, session->_principal);
    EXPECT_STREQ(before.getPrincipalString(), session->findPrincipal()->getPrincipalString());
    EXPECT_STREQ(before.getDomain(), session->findPrincipal()->getDomain());
    EXPECT_STREQ("renewed-signature", session->findPrincipal()->getSig());
    EXPECT_EQ(before.getSesn() + 1, session->findPrincipal()->getSesn());
    // A thread that took the old principal before the renewal may still read it.
    EXPECT_STREQ(before.getSig(), held->getSig());
    EXPECT_EQ(provider, session->_provider);
    EXPECT_NE(nullptr, session->_cert);

    Directory::dispose(session);
}

}  // namespace

namespace {

// Renewals of one session from two threads at once. The stand-in checks the
// principal a request carries against the session's certificate, so a
// renewal that goes out with an already renewed principal is refused (23);
// each one that succeeds leaves its replaced principal in the one list.
TEST_F(LoginTest, ReloginStressFromTwoThreads) {
    LoginServer server;
    int status = 0;
    Directory* session = Directory::authenticate(domainOf(server).c_str(), "127.0.0.1",
                                                 server.portText().c_str(), "alice", "alice-pw",
                                                 nullptr, &status);
    ASSERT_NE(nullptr, session) << status;
    std::atomic<int> renewed{0};
    std::atomic<bool> go{false};
    auto renew = [&] {
        while (!go) std::this_thread::yield();
        int st = -1;
        session->relogin(&st);
        EXPECT_TRUE(st == 0 || st == 23) << st;
        renewed += st == 0;
        EXPECT_NE(nullptr, session->findPrincipal());
    };
    std::thread a(renew), b(renew);
    go = true;
    a.join();
    b.join();
    EXPECT_GE(renewed.load(), 1);
    EXPECT_EQ(static_cast<size_t>(renewed.load()), session->_retiredPrincipals.size());
    Directory::dispose(session);
}

}  // namespace
