/*
 * Runs a dirpeer::Peer that receives login requests and answers them with a status or with a fresh
 * certificate for the public key the client sent. onLogin has parse fill a Received, appends it to
 * the shared list under _mutex, wakes waitReceived, and then picks the answer from the current
 * fault, the configured user and the parsed values. Execute calls take a separate path and are
 * answered with principals built by principalResult. The constructor must create _peer before it
 * calls setFault, which passes some of the faults on to it.
 */
#include "tests/support/loginserver.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <chrono>
#include <cstring>

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/dirmessages.h"
#include "dir/futureresult.h"
#include "object/any.h"
#include "object/challenge.h"
#include "object/registry.h"
#include "object/securityobject.h"
#include "tests/support/certfixture.h"

namespace loginsrv {

namespace {

// Status for a request that parses but is turned down, which sets it apart from the 14 sent for
// one that does not parse.
constexpr int kRefused = 42;

std::string textOf(char* s) {
    std::string out = s ? s : "<null>";
    MessageBase::freeString(s);
    return out;
}

bool readText(Message* m, std::string& out) {
    char* s = nullptr;
    if (m->readString(s) != 0) return false;
    out = textOf(s);
    return true;
}

bool readBlob(Message* m, std::string& out) {
    unsigned long n = 0;
    char* d = nullptr;
    if (m->readBytes(n, d) != 0) return false;
    out.assign(d ? d : "", d ? n : 0);
    MessageBase::freeBytes(d);
    return true;
}

EVP_PKEY* readPublicKey(const std::string& pem) {
    BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    EVP_PKEY* k = b ? PEM_read_bio_PUBKEY(b, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(b);
    // OpenSSL's error queue belongs to the thread, and an entry left by a bad key could be taken
    // for a failure of a later TLS call on it.
    ERR_clear_error();
    return k;
}

bool verifySsh(const std::string& userKeyPem, const std::string& challenge,
               const std::string& signature) {
    EVP_PKEY* k = readPublicKey(userKeyPem);
    if (k == nullptr) return false;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    // The results are compared with 1 because EVP_VerifyFinal gives 0 for a wrong signature and a
    // negative value for other errors.
    bool ok = md && EVP_VerifyInit(md, EVP_sha1()) == 1 &&
              EVP_VerifyUpdate(md, challenge.data(), challenge.size()) == 1 &&
              EVP_VerifyFinal(md, reinterpret_cast<const unsigned char*>(signature.data()),
                              static_cast<unsigned int>(signature.size()), k) == 1;
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(k);
    ERR_clear_error();
    return ok;
}

// Parses one request; false when it is none of the forms.
bool parse(Message* m, int type, const std::string& payload, Received& r) {
    // Fields are read in wire order and the chains below stop at the first failure, so after false
    // r holds what was read up to there.
    r.type = type;
    // Type 2 has two forms; the first byte is looked at in payload and not through m, so the read
    // position does not move.
    if (type == 2 && !payload.empty() && payload[0] == 9) {
        r.form = "keychain";
        Translatable* t = nullptr;
        if (m->readObject(kIdEmbDeviceChallenge, &t) != 0 || t == nullptr) return false;
        auto* c = static_cast<EmbDeviceChallenge*>(t);
        for (int i = 1; i <= EmbDeviceChallenge::kTextCount; i++)
            r.challengeTexts.push_back(c->getText(i) ? c->getText(i) : "<null>");
        delete c;
        return readBlob(m, r.publicKey);
    }
    if (type == 2) {
        r.form = "password";
        return readText(m, r.user) && readText(m, r.password) && readBlob(m, r.publicKey) &&
               readText(m, r.domain);
    }
    if (type == 3) {
        r.form = "ssh";
        std::string challenge, signature;
        // Both start with the value that is refused, so the request passes only when readBool has
        // stored true before the key and false after the signature.
        bool open = false, close = true;
        if (m->readInt32(r.sshVersion) != 0 || !readText(m, r.user) ||
            !readBlob(m, challenge) || !readText(m, r.host) || !readText(m, r.hostKeyLine) ||
            m->readBool(open) != 0 || !open || !readBlob(m, r.userKey) ||
            !readBlob(m, signature) || m->readBool(close) != 0 || close ||
            !readBlob(m, r.publicKey) || !readText(m, r.domain))
            return false;
        r.challengeSize = challenge.size();
        // A bad signature is not a parse failure: the result is recorded, and onLogin refuses the
        // login.
        r.signatureValid = verifySsh(r.userKey, challenge, signature);
        return true;
    }
    if (type == 4) {
        r.form = "secret";
        Translatable* t = nullptr;
        if (!readText(m, r.user) || !readBlob(m, r.publicKey) || !readText(m, r.domain) ||
            m->readObject(kIdSecurityObject, &t) != 0 || t == nullptr)
            return false;
        auto* so = static_cast<SecurityObject*>(t);
        r.secretType = so->getType();
        r.secretLength = so->getCipherLength();
        delete so;
        return true;
    }
    return false;
}

// The answer 7 to an execute whose result holds `p` (as a peer encodes
// it: object 97 inside the value).
Message* principalResult(long long id, const Principal& p) {
    // The principal is encoded into a scratch message, whose buffers are joined and read back to
    // get the opaque form that setEncoded takes. The first buffer loses its first 9 bytes: with 50
    // used it adds 41, while a following buffer adds its whole content.
    Message enc(1);
    enc.writeObject(kIdPrincipalFt, &p);
    std::string bytes;
    bool first = true;
    for (auto* b = enc._firstBuffer; b != nullptr; b = b->_next) {
        size_t skip = first ? 9 : 0;
        first = false;
        if (b->_used > skip) bytes.append(b->_data + skip, b->_used - skip);
    }
    Message readable(bytes.data(), bytes.size());
    int objectId = 0;
    char* opaque = nullptr;
    size_t length = 0;
    auto* fr = new FutureResult(nullptr);
    if (readable.readOpaqueObjectField(-1, &objectId, &opaque, &length) == 0) {
        fr->_result = new Any();
        fr->_result->setEncoded(kIdPrincipalFt, opaque, length);
    }
    fr->_complete = true;
    auto* m = new Message(DirProtocol::M_EXECUTE_REPLY);
    m->writeInt64(id);
    m->writeObject(kIdFutureResult, fr);
    FutureResult::destroy(fr);
    return m;
}

Message* statusReply(int type, int status) {
    auto* m = new Message(type);
    m->writeInt32(status);
    return m;
}

}  // namespace

// The user goes in twice: u1 gives 1,`u1,tok,g1`u1@prod,tok,Users`. Login certificates and the
// alternate user's principal share this text.
std::string LoginServer::principalFor(const std::string& user) {
    return "1,`" + user + ",tok,g1`" + user + "@prod,tok,Users`";
}

LoginServer::LoginServer(Fault fault) : LoginServer([fault] {
    Options o;
    o.fault = fault;
    return o;
}()) {}

LoginServer::LoginServer(const Options& options) : _fault(options.fault), _options(options) {
    const Fault fault = options.fault;
    if (_options.caCert == nullptr) {
        const certs::Fixture& fx = certs::get();
        // UnverifiedServer acts here, at construction and when the options name no CA; a later
        // setFault does not change the CA. Certificate and key come from the same pair because
        // they must match.
        const certs::Pair& issuer = fault == Fault::UnverifiedServer ? fx.otherCa : fx.ca;
        _options.caCert = issuer.cert;
        _options.caKey = issuer.key;
    }
    dirpeer::Peer::Options o;
    o.caCert = _options.caCert;
    o.caKey = _options.caKey;
    o.cert = _options.cert;
    o.key = _options.key;
    o.serverVersion = 2;
    o.loginType = 333;
    _peer = std::make_unique<dirpeer::Peer>(o);
    _peer->setLoginHandler([this](dirpeer::Peer& p, dirpeer::Request& r) { onLogin(p, r); });
    // The session's renewals: "relogin" answers the caller's principal
    // renewed (session number plus one, a new signature);
    // "authenticateAlternateUser" the principal of the user it names.
    _peer->setHandler(DirProtocol::M_EXECUTE, [](dirpeer::Peer& p, dirpeer::Request& r) {
        // The target is read just to get past it. This handler captures nothing, so its calls do
        // not appear in _received and login faults such as Status42 do not alter its answers.
        Translatable* target = nullptr;
        char* operation = nullptr;
        int argc = 0;
        bool ok = r.message->readObject(kIdDirectoryObject, &target) == 0 &&
                  r.message->readString(operation) == 0 && r.message->readInt32(argc) == 0;
        delete target;
        std::string op = textOf(operation);
        std::string arg;
        if (ok && argc == 1) {
            Translatable* a = nullptr;
            ok = r.message->readObject(kIdAny, &a) == 0 && a != nullptr;
            if (ok) {
                const char* t = static_cast<Any*>(a)->getString();
                arg = t ? t : "<null>";
            }
            delete a;
        }
        if (ok && op == "relogin" && argc == 0 && r.principal != nullptr) {
            Principal renewed(r.principal->getPrincipalString(), r.principal->getDomain(),
                              "renewed-signature", r.principal->getSesn() + 1);
            return p.reply(r, principalResult(r.id, renewed));
        }
        if (ok && op == "authenticateAlternateUser" && argc == 1) {
            Principal other(principalFor(arg).c_str(), "Test Domain CA", "alternate-signature", 7);
            return p.reply(r, principalResult(r.id, other));
        }
        // Reached by a failed read, an unknown operation, a wrong number of arguments, or a
        // relogin without a principal to renew.
        p.reply(r, dirpeer::Peer::execError(r.id, 21));
    });
    setFault(fault);
}

LoginServer::~LoginServer() = default;

void LoginServer::setFault(Fault fault) {
    {
        std::lock_guard<std::mutex> g(_mutex);
        _fault = fault;
    }
    // These two are handed to the peer; for the others it is reset to None, so that an earlier
    // fault does not linger there.
    if (fault == Fault::RefuseType) _peer->setFault(0, dirpeer::Fault::RefuseType);
    else if (fault == Fault::Silent) _peer->setFault(0, dirpeer::Fault::Silent);
    else _peer->setFault(0, dirpeer::Fault::None);
}

std::vector<Received> LoginServer::received() {
    std::lock_guard<std::mutex> g(_mutex);
    return _received;
}

// Requests that did not parse count too. A request is recorded before it is answered, so true does
// not mean that the client has its reply.
bool LoginServer::waitReceived(size_t n, int ms) {
    std::unique_lock<std::mutex> g(_mutex);
    return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _received.size() >= n; });
}

void LoginServer::onLogin(dirpeer::Peer& p, dirpeer::Request& r) {
    const std::string& payload = *r.payload;
    Received got;
    got.payload = payload;
    bool ok = parse(r.message, r.code, payload, got);
    if (!ok) got.form = "bad";
    Fault fault;
    {
        // One copy of the fault serves the whole answer, so a setFault during this login affects
        // later ones. The lock is released before the certificate is made.
        std::lock_guard<std::mutex> g(_mutex);
        fault = _fault;
        _received.push_back(got);
        _cv.notify_all();
    }
    if (!ok) return p.reply(r, statusReply(r.code, 14));
    if (fault == Fault::Status42 || (got.form == "ssh" && !got.signatureValid))
        return p.reply(r, statusReply(r.code, kRefused));
    // With a user configured, the ssh, keychain and secret forms are refused. The sizes are
    // compared first because CRYPTO_memcmp reads the same number of bytes from both sides.
    if (!_options.user.empty() && !(got.form == "password" && got.user == _options.user &&
                                    got.password.size() == _options.password.size() &&
                                    CRYPTO_memcmp(got.password.data(), _options.password.data(),
                                                  got.password.size()) == 0))
        return p.reply(r, statusReply(r.code, kRefused));
    auto* m = statusReply(r.code, 0);
    if (fault == Fault::NotCertificate) {
        m->writeBytes(17, "not a certificate");
        return p.reply(r, m);
    }
    EVP_PKEY* key = fault == Fault::OtherKey ? nullptr : readPublicKey(got.publicKey);
    if (fault == Fault::OtherKey) {
        key = certs::get().leaf.key;
        // The fixture keeps its own reference to this key; the extra one is what EVP_PKEY_free
        // releases below, just as it releases a key read from the request.
        EVP_PKEY_up_ref(key);
    }
    if (key == nullptr) {
        // m already says status 0, so it is dropped and a refusal built instead; here, unlike
        // after reply, the message is still ours to delete.
        delete m;
        return p.reply(r, statusReply(r.code, kRefused));
    }
    std::string user = got.user == "<null>" || got.user.empty() ? "sshuser" : got.user;
    certs::Options o;
    o.cn = "login";
    o.key = key;
    // ForeignIssuer swaps certificate and key together, so the login certificate is properly
    // signed, but by the fixture's other CA.
    const bool foreign = fault == Fault::ForeignIssuer;
    o.issuer = foreign ? certs::get().otherCa.cert : _options.caCert;
    o.issuerKey = foreign ? certs::get().otherCa.key : _options.caKey;
    o.hasPrincipal = true;
    o.principal = principalFor(user);
    o.hasDomain = true;
    o.domain = "issued-signature";
    o.extKeyUsage = "clientAuth";
    X509* cert = certs::makeCert(o);
    EVP_PKEY_free(key);
    std::string pem = cert ? certs::certPem(cert) : std::string();
    X509_free(cert);
    m->writeBytes(pem.size(), pem.data());
    p.reply(r, m);
}

}  // namespace loginsrv
