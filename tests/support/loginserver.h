#pragma once

// A stand-in login server for the login tests: the real one is not part of
// this system. It is the directory protocol's test peer with a login type
// beside its domain-server type: connections of type 333 (presenting any
// certificate, the anonymous one included) carry the login requests, and the
// session that a login starts reaches the same port with type 448.
//
// Each request is parsed by its form (password, key chain, ssh, security
// object) and recorded. The answer is a status, or a certificate signed by
// the fixture's CA for the public key the request carried, with the principal
// extensions for the request's user. The ssh form's signature is checked
// against the user key the request names (a sound server would also check
// that the key is one the user authorised); a bad one is answered 42.
//
// Faults: refuse the type, answer 42, answer status 0 with bytes that are no
// certificate, answer nothing, issue the certificate for another key, or
// present a certificate the fixture's CA did not sign.

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/dirpeer.h"

namespace loginsrv {

enum class Fault {
    None,
    RefuseType,
    Status42,
    NotCertificate,
    Silent,
    OtherKey,
    ForeignIssuer,  // the certificate for the right key, from another CA
    UnverifiedServer,  // chosen at construction
};

// One request as parsed; texts hold "<null>" for a null string.
struct Received {
    int type = 0;
    std::string form;  // "password", "keychain", "ssh", "secret", "bad"
    std::string user, password, publicKey, domain;
    std::vector<std::string> challengeTexts;  // key chain
    // ssh
    int sshVersion = 0;
    size_t challengeSize = 0;
    std::string host, hostKeyLine, userKey;
    bool signatureValid = false;
    // security object
    int secretType = 0;
    size_t secretLength = 0;
    std::string payload;  // the frame's bytes after the message type
};

struct Options {
    Fault fault = Fault::None;
    // Signs the issued certificates and verifies the sessions' ones; null:
    // the fixture's CA (the other CA with UnverifiedServer). Not owned.
    X509* caCert = nullptr;
    EVP_PKEY* caKey = nullptr;
    // Presented as it is, with its key; null: one the CA signs. Not owned.
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    // When a user is set, a password login is answered only for this user
    // and password; any other is refused (42), once, as a server does.
    std::string user, password;
};

class LoginServer {
  public:
    explicit LoginServer(Fault fault = Fault::None);
    explicit LoginServer(const Options& options);
    ~LoginServer();
    LoginServer(const LoginServer&) = delete;
    LoginServer& operator=(const LoginServer&) = delete;

    int port() const { return _peer->port(); }
    std::string portText() const { return std::to_string(port()); }
    dirpeer::Peer& peer() { return *_peer; }
    void setFault(Fault fault);

    std::vector<Received> received();
    bool waitReceived(size_t n, int ms);

    // The principal string issued for `user` (the login user's field 1).
    static std::string principalFor(const std::string& user);

  private:
    void onLogin(dirpeer::Peer& p, dirpeer::Request& r);

    std::unique_ptr<dirpeer::Peer> _peer;
    std::mutex _mutex;
    std::condition_variable _cv;
    Fault _fault;
    std::vector<Received> _received;
    Options _options;
};

}  // namespace loginsrv
