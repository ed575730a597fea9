#pragma once

// Shared pieces of the network provider's tests: the process setup they run
// under, a bounded wait, the fixture certificate's principal and sessions that
// hold it, peer options, a provider and its session ended in order, provider
// list entries a test pushes, and a relaying host's own directory. Everything
// here is test-thread only unless it says otherwise.

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/acl.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/spifixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace netfix {

// The peer's names these tests speak in.
using P = DirProtocol;
using dirpeer::Fault;
using dirpeer::Identity;
using dirpeer::Peer;

// Ignores SIGPIPE (a peer that hangs up must not end the test), starts the
// directory and sets its time scale. With `trustFixtureCa` both ends take
// identities from chains the fixture's CA verifies.
class Env : public ::testing::Environment {
  public:
    explicit Env(double timeScale = 0.05, bool trustFixtureCa = false)
        : _timeScale(timeScale), _trustFixtureCa(trustFixtureCa) {}
    void SetUp() override {
        signal(SIGPIPE, SIG_IGN);
        Directory::init();
        setDirTimeScale(_timeScale);
        if (_trustFixtureCa) Connection::setTrustFile(certs::get().caFile.c_str());
    }

  private:
    double _timeScale;
    bool _trustFixtureCa;
};

// Polls `ok` every 5 ms; false once `ms` passed without it holding.
inline bool waitFor(const std::function<bool()>& ok, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!ok()) {
        if (std::chrono::steady_clock::now() > end) return false;
        usleep(5000);
    }
    return true;
}

// Whether `fr` completes within `ms` (read under its wait block).
inline bool completes(FutureResult* fr, int ms = 10000) {
    return waitFor(
        [fr] {
            fr->_waitBlock.lock();
            bool complete = fr->_complete;
            fr->_waitBlock.unlock();
            return complete;
        },
        ms);
}

// The first line a program writes on `fd`, its newline included; each byte
// is waited for up to `ms`, and what came is returned when one does not.
inline std::string readLine(int fd, int ms = 20000) {
    std::string line;
    struct pollfd p = {fd, POLLIN, 0};
    char ch = 0;
    while (line.find('\n') == std::string::npos && poll(&p, 1, ms) > 0 && read(fd, &ch, 1) == 1)
        line += ch;
    return line;
}

// Options of a test peer whose certificate the fixture's CA signs.
inline dirpeer::Peer::Options peerOptions(dirpeer::Identity identity = dirpeer::Identity::KeyOnFile,
                                          int serverVersion = 2) {
    dirpeer::Peer::Options o;
    o.caCert = certs::get().ca.cert;
    o.caKey = certs::get().ca.key;
    o.identity = identity;
    o.serverVersion = serverVersion;
    return o;
}

// The principal the fixture's client certificate carries, built from the
// fixture's texts (not read back through any certificate reader). The caller
// owns it.
inline Principal* certificatePrincipal() {
    const certs::Fixture& fx = certs::get();
    int serial = static_cast<int>(ASN1_INTEGER_get(X509_get0_serialNumber(fx.principal.cert)));
    return new Principal(fx.principalText.c_str(), "Test Domain CA", fx.domainText.c_str(), serial);
}

// A session holding `cert` and `key` (one reference each taken), as a client
// start would make it. End it with Directory::dispose.
inline Directory* sessionWith(X509* cert, EVP_PKEY* key) {
    auto* d = new Directory();
    X509_up_ref(cert);
    EVP_PKEY_up_ref(key);
    d->_cert = cert;
    d->_key = key;
    return d;
}

// A session holding the fixture's principal certificate.
inline Directory* session() {
    return sessionWith(certs::get().principal.cert, certs::get().principal.key);
}

// The domain form of the provider, dialling `host`:`port`.
inline NetClientSPI* domainForm(Directory* dir, int port, const char* host = "127.0.0.1") {
    std::string p = std::to_string(port);
    return new NetClientSPI(dir, "dom", host, p.c_str(), nullptr, "Ddom", nullptr);
}

// The record of agent "a1" on loopback; an empty `key` leaves none on file.
inline Asset agentRecord(int port, const std::string& key, bool masq = false) {
    Asset a;
    a.id = strdup("a1");
    a.name = strdup("agent one");
    a.hostname = strdup("127.0.0.1");
    a.port = port;
    a.ftport = 14002;
    a.key = key.empty() ? nullptr : strdup(key.c_str());
    a.masq = masq;
    return a;
}

// The record of asset `id` (named the same) on loopback; an empty `key`
// leaves none on file.
inline Asset record(const char* id, int port, const std::string& key) {
    Asset a;
    a.id = strdup(id);
    a.name = strdup(id);
    a.hostname = strdup("127.0.0.1");
    a.port = port;
    a.key = key.empty() ? nullptr : strdup(key.c_str());
    return a;
}

// The record of managed asset "c1", whose agent "agent-7" calls home.
inline Asset callHomeRecord(const std::string& key) {
    Asset a = record("c1", 1, key);
    a.masq = true;
    a.agentId = strdup("agent-7");
    return a;
}

// The asset form of the provider for `a`, relayed through `parent` if given.
inline NetClientSPI* assetForm(Directory* dir, const Asset& a, NetClientSPI* parent = nullptr) {
    return new NetClientSPI(dir, parent, "dom", &a, "Aa1", nullptr);
}

// A provider on a session holding the fixture's principal certificate, ended
// in order: the provider first, then its session.
struct Client {
    Directory* dir = session();
    NetClientSPI* spi = nullptr;
    Client() = default;
    // Already in the domain form.
    explicit Client(int port, const char* host = "127.0.0.1") { domainForm(port, host); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    ~Client() {
        delete spi;
        Directory::dispose(dir);
    }
    void domainForm(int port, const char* host = "127.0.0.1") {
        spi = netfix::domainForm(dir, port, host);
    }
    void assetForm(const Asset& a, NetClientSPI* parent = nullptr) {
        spi = netfix::assetForm(dir, a, parent);
    }
    // The asset form reached through `relay`'s server.
    void relayedForm(NetClientSPI* relay, const char* assetId) {
        Asset a;
        a.id = strdup(assetId);
        a.name = strdup("agent");
        a.port = 1;
        spi = new NetClientSPI(dir, relay, "dom", &a, "Aa1", nullptr);
    }
    bool connects() {
        return waitFor([this] { return spi->isConnected(); }, 5000);
    }
    bool refusedWith(int status) {
        return waitFor([&] { return spi->getLastError() == status; }, 5000);
    }
};

// Dials `listening` as an agent calling home with the fixture's leaf
// certificate: `agent` is its end (the caller destroys it), `accepted` the
// end `server` took for it. Use under ASSERT_NO_FATAL_FAILURE.
inline void callHome(connfix::AcceptingListener* server, const connfix::Listening& listening,
                     connfix::RecordingListener* agentSide, Connection*& agent,
                     Connection*& accepted) {
    agent = connfix::clientTo(listening.port, agentSide, &certs::get().leaf);
    ASSERT_TRUE(agent);
    Connection* before = server->last();
    agent->connect();
    ASSERT_TRUE(agentSide->waitEvent("complete", 5000));
    ASSERT_TRUE(waitFor([&] { return server->last() != before; }, 5000));
    accepted = server->last();
}

// `k`'s public key as PEM: SubjectPublicKeyInfo, or the bare RSA form with
// `pkcs1`.
inline std::string pubPem(EVP_PKEY* k, bool pkcs1 = false) {
    if (!pkcs1) return certs::publicKeyPem(k);
    unsigned char* der = nullptr;
    int n = i2d_PublicKey(k, &der);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio(b, "RSA PUBLIC KEY", "", der, n);
    OPENSSL_free(der);
    char* data = nullptr;
    long len = BIO_get_mem_data(b, &data);
    std::string out(data, len);
    BIO_free(b);
    return out;
}

// An outgoing message's values as a readable message (the frame header off;
// read its type first). Takes ownership of `out`.
inline Message* readable(Message* out) {
    std::string bytes;
    for (auto* b = out->_firstBuffer; b != nullptr; b = b->_next) bytes.append(b->_data, b->_used);
    delete out;
    bytes = bytes.size() > 9 ? bytes.substr(9) : std::string();
    return new Message(bytes.data(), bytes.size());
}

// A directory name parsed from `text`; a failure is reported and gives null.
inline std::unique_ptr<DirName> nameOf(const char* text) {
    int status = 0;
    std::unique_ptr<DirName> name(DirName::createFromString(text, &status));
    EXPECT_NE(name, nullptr) << text << ": " << status;
    return name;
}

// Entries of the provider list a test pushed, removed again at its end. A
// count of 1 keeps the idle sweep away from them.
struct Listed {
    std::vector<Directory::ProviderEntry*> entries;
    void add(DirectorySPI* p, const char* key) {
        auto* e = new Directory::ProviderEntry{p, strdup(key), 1, nullptr};
        CriticalBlockGuard g(_providerCb);
        Directory::pushProvider(e);
        entries.push_back(e);
    }
    ~Listed() { clear(); }
    // Before the providers go.
    void clear() {
        CriticalBlockGuard g(_providerCb);
        for (Directory::ProviderEntry* mine : entries) {
            Directory::ProviderEntry* prev = nullptr;
            for (auto* e = Directory::_providerList; e != nullptr; prev = e, e = e->next) {
                if (e != mine) continue;
                Directory::unlinkProvider(prev, e);
                free(e->key);
                delete e;
                break;
            }
        }
        entries.clear();
    }
};

// The relaying host's own directory: every asset resolves; "closed" has an
// access list nobody passes, "bare" none at all, the others let everyone read.
// What it does not resolve it refuses as the provider stand-in does.
class HostSPI : public spifix::TestSPI {
  public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry* component,
                DirectoryObject*& result) override {
        const char* id = component ? component->getStringAttributeValue("id") : nullptr;
        if (id == nullptr) return 15;
        result = new DirectoryObject((std::string("asset:") + id).c_str(), nullptr);
        return 0;
    }
    int getAcl(const Principal*, DirectoryObject* object, Acl*& result) override {
        const char* name = object && object->name ? object->name : "";
        if (strcmp(name, "asset:bare") == 0) {
            result = nullptr;
            return 0;
        }
        bool closed = strcmp(name, "asset:closed") == 0;
        result = new Acl(closed ? "u`````" : "u`````A,everyone@builtin/g,Read");
        return 0;
    }
};

}  // namespace netfix
