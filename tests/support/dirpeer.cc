/*
 * Plays a directory server over TLS 1.2 on the loopback for tests, with faults that can be
 * switched on per request code. One thread accepts, and each connection is then served by a thread
 * of its own, which alone uses that connection's TLS object. Whole frames go from the read loop to
 * a dispatcher that checks the requester and calls a handler; answers go back through the
 * connection's queue, which other threads may fill too. Handlers, faults, the request log and the
 * connection list share one mutex, which is released before a handler runs.
 */
#include "tests/support/dirpeer.h"

#include "tests/support/dirpeerconn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "coms/message.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "object/acl.h"
#include "object/attributes.h"
#include "object/dirnameentry.h"
#include "object/registry.h"
#include "tests/support/certfixture.h"

namespace dirpeer {

using namespace wire;

namespace {

// Makes the RSA key on the first call and returns the same one afterwards, so peers without a key
// of their own do not each pay for generating one. The static keeps its reference; a peer takes
// another.
EVP_PKEY* processKey() {
    static EVP_PKEY* key = certs::makeRsaKey(2048);
    return key;
}

}  // namespace

bool readCertPrincipal(X509* cert, CertPrincipal& out) {
    if (cert == nullptr) return false;
    auto value = [cert](const char* oid, std::string& v) {
        ASN1_OBJECT* obj = OBJ_txt2obj(oid, 1);
        int at = obj ? X509_get_ext_by_OBJ(cert, obj, -1) : -1;
        ASN1_OBJECT_free(obj);
        if (at < 0) return false;
        ASN1_OCTET_STRING* os = X509_EXTENSION_get_data(X509_get_ext(cert, at));
        const char* d = reinterpret_cast<const char*>(ASN1_STRING_get0_data(os));
        // The extension's bytes need not end in a zero, so the length bounds the scan, and the
        // text stops at the first zero if there is one: the bytes 'a', 'b', 0 give "ab".
        v.assign(d, strnlen(d, ASN1_STRING_length(os)));
        return true;
    };
    if (!value("1.1.1.1", out.s)) return false;
    if (!value("1.1.1.2", out.sig)) out.sig = "PV";
    char cn[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_issuer_name(cert), NID_commonName, cn, sizeof cn) > 0)
        out.domain = cn;
    out.sesn = static_cast<int>(ASN1_INTEGER_get(X509_get0_serialNumber(cert)));
    return true;
}

// Derives a second valid key pair with the modulus and primes of the given key but another public
// exponent, so the two differ although their moduli are equal. The caller owns the result, which
// is null if a step fails.
EVP_PKEY* otherExponentKey(EVP_PKEY* rsa) {
    BIGNUM *n = nullptr, *e = nullptr, *p = nullptr, *q = nullptr;
    EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_E, &e);
    EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR1, &p);
    EVP_PKEY_get_bn_param(rsa, OSSL_PKEY_PARAM_RSA_FACTOR2, &q);
    EVP_PKEY* result = nullptr;
    BN_CTX* bn = BN_CTX_new();
    BIGNUM* e2 = BN_new();
    BIGNUM* d = BN_new();
    BIGNUM* p1 = BN_new();
    BIGNUM* q1 = BN_new();
    BIGNUM* phi = BN_new();
    BIGNUM* g = BN_new();
    BIGNUM* dp = BN_new();
    BIGNUM* dq = BN_new();
    BIGNUM* qinv = BN_new();
    bool ok = n && e && p && q && bn && BN_sub(p1, p, BN_value_one()) &&
              BN_sub(q1, q, BN_value_one()) && BN_mul(phi, p1, q1, bn);
    // The smallest odd exponent above 65537 that is coprime with phi.
    for (unsigned long v = 65539; ok; v += 2) {
        // A failing BIGNUM call clears ok, which ends the search as well, so the loop cannot spin
        // on an error.
        ok = BN_set_word(e2, v) && BN_gcd(g, e2, phi, bn);
        if (ok && BN_is_one(g)) break;
    }
    // Besides d, a full key carries the remainders used for the Chinese remainder shortcut. With p
    // = 11, q = 5 and exponent 3, phi is 40, d is 27, dp is 27 mod 10 = 7, dq is 27 mod 4 = 3 and
    // qinv is 9, since 5 * 9 = 45 leaves 1 modulo 11.
    ok = ok && BN_mod_inverse(d, e2, phi, bn) && BN_mod(dp, d, p1, bn) && BN_mod(dq, d, q1, bn) &&
         BN_mod_inverse(qinv, q, p, bn);
    if (ok) {
        OSSL_PARAM_BLD* b = OSSL_PARAM_BLD_new();
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_N, n);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_E, e2);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_D, d);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
        OSSL_PARAM_BLD_push_BN(b, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
        OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(b);
        EVP_PKEY_CTX* pc = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
        if (pc && params && EVP_PKEY_fromdata_init(pc) == 1)
            EVP_PKEY_fromdata(pc, &result, EVP_PKEY_KEYPAIR, params);
        EVP_PKEY_CTX_free(pc);
        OSSL_PARAM_free(params);
        OSSL_PARAM_BLD_free(b);
    }
    // Reached on failure too: BN_clear_free accepts null, and it wipes the private values before
    // releasing them.
    for (BIGNUM* x : {n, e, p, q, e2, d, p1, q1, phi, g, dp, dq, qinv}) BN_clear_free(x);
    BN_CTX_free(bn);
    return result;
}

Peer::Peer(const Options& options) : _options(options) {
    // The peer encodes its answers with the process's translators: without
    // them every object it sends goes out null (an answer to message 40
    // without attributes, which a client drops).
    Directory::init();
    installDefaults();
    // After the defaults, so that a handler from the options replaces the default one for the same
    // code.
    for (const auto& h : options.handlers) _handlers[h.first] = h.second;
    _keyOnFile = options.key ? options.key : processKey();
    // The peer holds its own reference whether the key came from the options or is the shared one,
    // so the destructor can release it in either case.
    if (_keyOnFile) EVP_PKEY_up_ref(_keyOnFile);
    // Without an identity the peer neither listens nor starts a thread; the destructor copes with
    // that state.
    if (!makeIdentity()) return;

    _listenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(_listenFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(options.port));
    socklen_t len = sizeof sa;
    // With port 0 the kernel picks a free port at bind, and getsockname reads the choice back into
    // sa, from where _port is taken.
    if (bind(_listenFd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        listen(_listenFd, _options.backlog) != 0 ||
        getsockname(_listenFd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
        close(_listenFd);
        _listenFd = -1;
        return;
    }
    _port = ntohs(sa.sin_port);
    // Started last, because the thread uses the listening socket and the TLS context at once.
    _acceptThread = std::thread([this] { acceptLoop(); });
}

// Prepares the context for accepted connections and, except for Identity::None, a second one for
// dialling out with the same certificate and key. A false result makes the constructor stop before
// it opens a socket.
bool Peer::makeIdentity() {
    _ctx = SSL_CTX_new(TLS_server_method());
    if (_ctx == nullptr || _options.caCert == nullptr || _keyOnFile == nullptr) return false;
    SSL_CTX_set_min_proto_version(_ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(_ctx, TLS1_2_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(_ctx), _options.caCert);
    // With a login type set, the callback lets the handshake finish even if the client's chain
    // does not verify. The failure still stays in the verify result, which serve() tests before it
    // accepts the certificate's principal. Without a login type a bad chain fails the handshake
    // itself.
    if (_options.loginType != 0)
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                           [](int, X509_STORE_CTX*) { return 1; });
    else
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    switch (_options.identity) {
        case Identity::KeyOnFile:
            _presentedKey = _keyOnFile;
            // _presentedKey and _keyOnFile are now the same object and are freed separately, hence
            // the second reference.
            EVP_PKEY_up_ref(_presentedKey);
            break;
        case Identity::OtherExponent:
            _presentedKey = otherExponentKey(_keyOnFile);
            break;
        case Identity::Ec:
            _presentedKey = certs::makeEcKey();
            break;
        case Identity::None:
            // Without a certificate only the anonymous suites can complete.
            SSL_CTX_set_cipher_list(_ctx, "aNULL:@SECLEVEL=0");
            return true;
    }
    if (_presentedKey == nullptr) return false;
    // A certificate from the options is used only with the key on file, because a certificate has
    // to match the private key presented with it. The other identities have a key made here and
    // need a certificate issued for it.
    if (_options.cert != nullptr && _options.identity == Identity::KeyOnFile) {
        _cert = _options.cert;
        X509_up_ref(_cert);
    } else {
        certs::Options o;
        o.cn = "dirpeer";
        o.key = _presentedKey;
        o.issuer = _options.caCert;
        o.issuerKey = _options.caKey;
        // It listens on the loopback and dials out with the same identity.
        o.extKeyUsage = "serverAuth,clientAuth";
        o.altNames = certs::kLoopbackNames;
        _cert = certs::makeCert(o);
    }
    _clientCtx = SSL_CTX_new(TLS_client_method());
    if (_clientCtx == nullptr || _cert == nullptr) return false;
    SSL_CTX_set_min_proto_version(_clientCtx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(_clientCtx, TLS1_2_VERSION);
    return SSL_CTX_use_certificate(_ctx, _cert) == 1 &&
           SSL_CTX_use_PrivateKey(_ctx, _presentedKey) == 1 &&
           SSL_CTX_use_certificate(_clientCtx, _cert) == 1 &&
           SSL_CTX_use_PrivateKey(_clientCtx, _presentedKey) == 1;
}

// Ends the threads before releasing what they use. The accept thread goes first, so that no
// connection can be added while the list is being emptied; the contexts and keys go last.
Peer::~Peer() {
    _stop = true;
    if (_acceptThread.joinable()) _acceptThread.join();
    std::vector<std::unique_ptr<Conn>> conns;
    {
        // The list is taken out under the lock but joined without it: a connection thread takes
        // _mutex to look up faults and record requests, and joining it with the lock held would
        // deadlock.
        std::lock_guard<std::mutex> g(_mutex);
        conns.swap(_conns);
    }
    for (auto& c : conns) {
        if (c->thread.joinable()) c->thread.join();
        for (int fd : c->wake)
            if (fd >= 0) close(fd);
    }
    if (_listenFd >= 0) close(_listenFd);
    SSL_CTX_free(_ctx);
    SSL_CTX_free(_clientCtx);
    X509_free(_cert);
    EVP_PKEY_free(_presentedKey);
    EVP_PKEY_free(_keyOnFile);
}

std::string Peer::keyOnFilePem() const {
    return certs::publicKeyPem(_keyOnFile);
}

// Replaces the handler for a code. An empty one removes the entry, after which dispatch() leaves
// such requests unanswered.
void Peer::setHandler(int code, Handler handler) {
    std::lock_guard<std::mutex> g(_mutex);
    if (handler) _handlers[code] = std::move(handler);
    else _handlers.erase(code);
}

// Sets the plan for one request code, replacing an earlier one. Code 0 holds the plan for codes
// that have none of their own.
void Peer::setFault(int code, Fault fault, int delayMs) {
    std::lock_guard<std::mutex> g(_mutex);
    // The type is refused before any request has a code.
    if (fault == Fault::RefuseType) code = 0;
    _faults[code] = FaultPlan{fault, delayMs};
}

void Peer::setSearch(int entries, int parts) {
    std::lock_guard<std::mutex> g(_mutex);
    _searchEntries = entries;
    _searchParts = parts;
}

void Peer::setExecuteProgress(int updates, int gapMs) {
    std::lock_guard<std::mutex> g(_mutex);
    _executeUpdates = std::max(0, updates);
    _executeGapMs = std::max(0, gapMs);
}

// An empty list lets a peer that is not an agent accept relayed requests for any asset. The first
// entry added here narrows that to the listed ones.
void Peer::addAsset(const std::string& assetId) {
    std::lock_guard<std::mutex> g(_mutex);
    _assets.push_back(assetId);
}

// Looks up the plan for a code and falls back to the one under 0. With Late under 40 and Silent
// under 0, code 40 gives Late and 41 gives Silent. Setting None for a code does not shield it from
// the plan under 0. Takes _mutex, so it must not be called with that lock held; delayMs stays
// untouched if no plan is found.
Fault Peer::faultFor(int code, int* delayMs) {
    std::lock_guard<std::mutex> g(_mutex);
    auto it = _faults.find(code);
    if (it == _faults.end() || it->second.fault == Fault::None) it = _faults.find(0);
    if (it == _faults.end()) return Fault::None;
    if (delayMs) *delayMs = it->second.delayMs;
    return it->second.fault;
}

// Requests are recorded before their handler runs, so a test that has received an answer also
// finds the request in the log.
void Peer::record(const Seen& s) {
    std::lock_guard<std::mutex> g(_mutex);
    _seen.push_back(s);
    _cv.notify_all();
}

std::vector<Seen> Peer::seen() {
    std::lock_guard<std::mutex> g(_mutex);
    return _seen;
}

// Counts from the peer's start and not from the call, so a test waiting for one more request
// passes the present count plus one. False means the time ran out.
bool Peer::waitSeen(size_t n, int ms) {
    std::unique_lock<std::mutex> g(_mutex);
    return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _seen.size() >= n; });
}

// Compares the code as it came over the wire, so a relayed request has to be awaited with the
// relay offset included. A request logged before the call satisfies it at once.
bool Peer::waitCode(int wireCode, int ms) {
    std::unique_lock<std::mutex> g(_mutex);
    return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] {
        for (const Seen& s : _seen)
            if (s.wireCode == wireCode) return true;
        return false;
    });
}

int Peer::accepted() {
    std::lock_guard<std::mutex> g(_mutex);
    return _accepted;
}

int Peer::handshakeFailures() {
    std::lock_guard<std::mutex> g(_mutex);
    return _handshakeFailures;
}

// Hands bytes to the connection's thread. `after` tells that thread what to do once they are
// written: 0 carry on, 1 close, 2 reset. Entries leave strictly from the front, so one due in 500
// ms also holds back a later one with no delay.
void Peer::queue(Conn* c, std::string bytes, int delayMs, int after) {
    {
        std::lock_guard<std::mutex> g(c->outMutex);
        c->out.push_back(Conn::Out{nowMs() + delayMs, std::move(bytes), after});
    }
    char b = 1;
    if (write(c->wake[1], &b, 1) < 0) {
        // The pipe is full: the connection thread is awake already.
    }
}

// Finds another live connection whose type exchange is complete, since a frame sent before that
// would reach a client not yet ready for it. Null if there is none.
Conn* Peer::otherConn(Conn* c) {
    std::lock_guard<std::mutex> g(_mutex);
    for (auto& o : _conns)
        if (o.get() != c && !o->done && o->typed) return o.get();
    return nullptr;
}

// Sends an unrequested message, untouched by any fault plan. It owns m from the start, so m is
// freed even when the connection is unknown or done. True means queued, not yet written.
bool Peer::send(int conn, Message* m) {
    std::unique_ptr<Message> owned(m);
    Conn* target = nullptr;
    {
        std::lock_guard<std::mutex> g(_mutex);
        for (auto& o : _conns)
            if (o->number == conn && !o->done) target = o.get();
    }
    if (target == nullptr) return false;
    std::string payload = payloadOf(m);
    queue(target, frame(m->getType(), payload, static_cast<uint32_t>(payload.size())), 0, 0);
    return true;
}

void Peer::reply(Request& request, Message* m) {
    replyAfter(request, m, 0);
}

// Applies the fault planned for the request's code, which may differ from the type of the answer,
// and queues the result. Owns m on each path, including those that send nothing: Silent, and
// ForeignIds without a second connection.
void Peer::replyAfter(Request& request, Message* m, int afterMs) {
    std::unique_ptr<Message> owned(m);
    int delayMs = 0;
    Fault fault = faultFor(request.code, &delayMs);
    Conn* target = request.conn;
    std::string payload = payloadOf(m);
    uint32_t announced = static_cast<uint32_t>(payload.size());
    int after = 0;
    switch (fault) {
        case Fault::Silent:
            return;
        case Fault::Late:
            break;
        case Fault::ForeignIds:
            target = otherConn(request.conn);
            if (target == nullptr) return;
            break;
        case Fault::Undecodable: {
            // Keep the request id, put a text where the answer's values start.
            Message bad(m->getType());
            if (P::readsRequestId(m->getType())) bad.writeInt64(request.id);
            bad.writeString("undecodable");
            payload = payloadOf(&bad);
            announced = static_cast<uint32_t>(payload.size());
            break;
        }
        case Fault::HugeCount:
            // Only the announced figure changes; the payload behind it keeps its real size.
            announced = 0x4FFFFFFF;
            break;
        case Fault::Close:
            after = 1;
            break;
        case Fault::Reset:
            after = 2;
            break;
        default:
            break;
    }
    if (fault == Fault::Close || fault == Fault::Reset) {
        // An empty entry writes nothing and only carries the ending. It is due at once, whatever
        // afterMs says, and the answer itself is dropped.
        queue(target, std::string(), 0, after);
        return;
    }
    // Late adds its delay to the handler's own: afterMs 100 with a planned 400 makes the answer
    // due in 500 ms.
    queue(target, frame(m->getType(), payload, announced),
          afterMs + (fault == Fault::Late ? delayMs : 0), after);
}

// Tells each live connection that has this listener id about a change and returns how many were
// addressed. The targets are collected under the locks first and served afterwards, because
// faultFor() takes _mutex itself.
int Peer::pushChange(int listenerId, int kind, const char* entryClass) {
    std::vector<std::pair<Conn*, bool>> targets;
    {
        std::lock_guard<std::mutex> g(_mutex);
        for (auto& o : _conns) {
            if (o->done) continue;
            // Taken inside _mutex; code that needs both locks has to keep this order.
            std::lock_guard<std::mutex> l(o->listenMutex);
            auto it = o->listeners.find(listenerId);
            if (it != o->listeners.end()) targets.emplace_back(o.get(), it->second);
        }
    }
    bool huge = faultFor(P::M_LISTENER_UPDATE2, nullptr) == Fault::HugeCount;
    for (auto& [c, batches] : targets) {
        DirNameEntry entry(entryClass);
        Attributes attributes;
        attributes.setAttribute("kind", kind, 0);
        Acl acl("peer");
        std::unique_ptr<Message> m;
        // The flag stored with the listener picks the message form: a batch with a count in front,
        // or a single change.
        if (batches) {
            // Under HugeCount the batch claims 0x7FFFFFFF changes while just one is written after
            // it.
            m.reset(DirMessages::beginListenerUpdate2(listenerId, kind, huge ? 0x7FFFFFFF : 1));
            DirMessages::writeChange(m.get(), &entry, &attributes,
                                     kind == P::kDeleted ? nullptr : &acl);
        } else {
            m.reset(DirMessages::listenerUpdate(listenerId, kind, &entry, &attributes,
                                                kind == P::kDeleted ? nullptr : &acl));
        }
        std::string payload = payloadOf(m.get());
        queue(c, frame(m->getType(), payload, static_cast<uint32_t>(payload.size())), 0, 0);
    }
    return static_cast<int>(targets.size());
}

void Peer::acceptLoop() {
    while (!_stop) {
        struct pollfd p {_listenFd, POLLIN, 0};
        // The timeout bounds how long the destructor waits for this thread to notice _stop.
        if (poll(&p, 1, kPollMs) <= 0) continue;
        int fd = accept4(_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // Out of descriptors the socket stays readable: pause, not spin.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                poll(nullptr, 0, kPollMs);
            continue;
        }
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        if (pipe2(c->wake, O_CLOEXEC | O_NONBLOCK) != 0) {
            close(fd);
            continue;
        }
        // The list takes over the unique_ptr, but the object stays at its address when the vector
        // grows, so this pointer remains usable for the thread.
        Conn* raw = c.get();
        {
            std::lock_guard<std::mutex> g(_mutex);
            // Numbered before its thread starts, because log entries copy the number.
            raw->number = _nextConn++;
            _conns.push_back(std::move(c));
        }
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
}

namespace {

void setTimeout(int fd, int opt, int ms) {
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    struct timeval tv {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

// Writes until everything is out or SSL_write fails. Empty input succeeds without a call, as
// SSL_write is not defined for zero bytes.
bool writeAll(SSL* ssl, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

// Runs one connection from handshake to close on its own thread. Each round of the loop reads what
// has arrived, writes what is due and sends a heartbeat if it is time. `after` collects how the
// connection is to end: 0 plain, 1 with a closing byte, 2 with a reset.
void Peer::serve(Conn* c) {
    // Each answer is a small write of its own: without this, answers queued
    // behind an unacknowledged one wait for the client's delayed ACK (40 ms).
    int one = 1;
    setsockopt(c->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setTimeout(c->fd, SO_RCVTIMEO, kIoTimeoutMs);
    setTimeout(c->fd, SO_SNDTIMEO, kIoTimeoutMs);
    const bool client = c->upstream || c->callHome;
    c->ssl = SSL_new(client ? _clientCtx : _ctx);
    SSL_set_fd(c->ssl, c->fd);
    SSL_set_mode(c->ssl, SSL_MODE_AUTO_RETRY);
    bool ok;
    if (client) {
        // The dialling side of the handshake: type 448, version 2, timing.
        std::string hello(1, '\x0c');
        // Code 12, four bytes of type, a zero byte and four bytes of version make 10 bytes, the
        // size the reader below expects for code 12. The 7 that follows is a separate one-byte
        // code.
        put32(hello, 448);
        hello += '\0';
        put32(hello, 2);
        hello += '\x07';
        ok = SSL_connect(c->ssl) == 1 && writeAll(c->ssl, hello);
    } else {
        ok = SSL_accept(c->ssl) == 1;
    }
    if (client) {
        // Not counted among the accepted connections.
    } else {
        std::lock_guard<std::mutex> g(_mutex);
        if (ok) _accepted++;
        else _handshakeFailures++;
        _cv.notify_all();
    }
    int after = 0;
    if (ok) {
        X509* peerCert = SSL_get1_peer_certificate(c->ssl);
        // Both parts are needed: with a login type set, a certificate can be readable although its
        // chain failed to verify.
        c->hasPrincipal = readCertPrincipal(peerCert, c->principal) &&
                          SSL_get_verify_result(c->ssl) == X509_V_OK;
        // Marks connections whose requests may name any principal: those that called home, and, if
        // trustRelays is set, accepted ones without a verified principal. dispatch() skips the
        // comparison with the certificate for them.
        c->relayClient =
            c->callHome || (!c->upstream && !c->hasPrincipal && _options.trustRelays);
        if (peerCert != nullptr) c->clientKeyBits = EVP_PKEY_get_bits(X509_get0_pubkey(peerCert));
        X509_free(peerCert);
        // Reads wait at most one poll period; the loop re-tests the stop flag.
        setTimeout(c->fd, SO_RCVTIMEO, kPollMs);
        int64_t lastRead = nowMs();
        int64_t nextBeat = nowMs() + c->heartbeatMs;
        char buffer[16384];
        while (!_stop && after == 0 && !c->endAfterWrite) {
            int64_t now = nowMs();
            int wait = kPollMs;
            {
                std::lock_guard<std::mutex> g(c->outMutex);
                // The poll must end when the next entry falls due. An overdue one gives 0, never a
                // negative timeout, which poll would take as no limit.
                for (auto& o : c->out)
                    wait = std::min<int64_t>(wait, std::max<int64_t>(0, o.dueMs - now));
            }
            struct pollfd p[2] = {{c->fd, POLLIN, 0}, {c->wake[0], POLLIN, 0}};
            // Bytes OpenSSL has already decrypted are invisible to poll, which could then wait
            // although input is at hand. When poll is skipped, revents keep their initial 0, so
            // the tests below still hold.
            int ready = SSL_pending(c->ssl) > 0 ? 1 : poll(p, 2, wait);
            if (p[1].revents & POLLIN) {
                char drain[64];
                // The pipe is non-blocking, so this ends when it is empty. Several wake bytes may
                // merge into one round, as the queue is looked through below in any case.
                while (read(c->wake[0], drain, sizeof drain) > 0) {
                }
            }
            if (ready > 0 && (SSL_pending(c->ssl) > 0 || (p[0].revents & (POLLIN | POLLHUP | POLLERR)))) {
                int n = SSL_read(c->ssl, buffer, sizeof buffer);
                if (n > 0) {
                    lastRead = nowMs();
                    c->in.append(buffer, static_cast<size_t>(n));
                    // Control bytes and frames, in order, as far as they are whole.
                    while (!c->in.empty() && !c->endAfterWrite) {
                        unsigned char code = static_cast<unsigned char>(c->in[0]);
                        size_t need = 1;
                        // `need` is the code byte plus its fixed body. For a frame it covers just
                        // the header: 1 + 4 for the length + 4 for the type = 9. Codes not listed
                        // stand alone.
                        switch (code) {
                            case 2: need = 6; break;
                            case 12: need = 10; break;
                            case 3: need = 9; break;
                            case 8: need = 9; break;
                            case 9: need = 5; break;
                            case 30: need = 9; break;
                            case 31: need = 17; break;
                            default: break;
                        }
                        if (c->in.size() < need) break;
                        if (code == 3) {
                            uint32_t length = get32(c->in, 1);
                            uint32_t type = get32(c->in, 5);
                            // Tested before waiting for the payload, so an impossible length ends
                            // the connection and is not buffered for.
                            if (length < 1 || length > kMaxFrame || type >= 0x1000000) {
                                after = 2;
                                break;
                            }
                            // Nothing is consumed until the frame is whole: a length of 20 needs
                            // 29 bytes, and until then the header stays in place and is read again
                            // next time.
                            if (c->in.size() < 9 + length) break;
                            std::string payload = c->in.substr(9, length);
                            c->in.erase(0, 9 + length);
                            // A frame before the type has been accepted is out of order and closes
                            // the connection.
                            if (!c->typed) {
                                after = 1;
                                break;
                            }
                            if (c->upstream) relayAnswer(c, static_cast<int>(type), payload);
                            else if (c->login) dispatchLogin(c, static_cast<int>(type), payload);
                            else dispatch(c, static_cast<int>(type), payload);
                            continue;
                        }
                        std::string body = c->in.substr(1, need - 1);
                        c->in.erase(0, need);
                        if (client) {
                            // The server's answers to the dialled handshake.
                            if (code == 5 || code == 9) c->typed = true;
                            else if (code == 6 || code == 4) after = 1;
                        } else if (code == 2 || code == 12) {
                            uint32_t type = get32(body, 0);
                            // In the body of code 12 the version follows four bytes of type and
                            // one more byte, hence offset 5. Code 2 counts as version 0 and gets
                            // the short answer.
                            uint32_t version = code == 12 ? get32(body, 5) : 0;
                            std::string answer;
                            bool login = _options.loginType != 0 &&
                                         static_cast<int>(type) == _options.loginType;
                            // RefuseType is stored under code 0, so it is found there. A refusal
                            // sets endAfterWrite, which stops both loops and leads to the bounded
                            // read before the close.
                            if (faultFor(0, nullptr) == Fault::RefuseType ||
                                (static_cast<int>(type) != _options.type && !login)) {
                                answer += static_cast<char>(6);
                                c->endAfterWrite = true;
                            } else if (version >= 1) {
                                c->login = login;
                                answer += static_cast<char>(9);
                                put32(answer, static_cast<uint32_t>(_options.serverVersion));
                                c->typed = true;
                            } else {
                                c->login = login;
                                answer += static_cast<char>(5);
                                c->typed = true;
                            }
                            if (!writeAll(c->ssl, answer)) after = 2;
                        } else if (code == 7) {
                            if (!writeAll(c->ssl, std::string(1, '\x07'))) after = 2;
                        } else if (code == 8) {
                            int lost = static_cast<int>(get32(body, 0));
                            int beat = static_cast<int>(get32(body, 4));
                            // Zero or negative values leave the present interval in force.
                            if (lost > 0) c->lostMs = lost;
                            if (beat > 0) c->heartbeatMs = beat;
                        } else if (code == 30) {
                            struct timeval tv;
                            gettimeofday(&tv, nullptr);
                            // The answer returns the eight bytes it was sent and adds the seconds
                            // and microseconds of this clock: 1 + 8 + 4 + 4 = 17, the size listed
                            // for code 31.
                            std::string answer(1, static_cast<char>(31));
                            answer += body;
                            put32(answer, static_cast<uint32_t>(tv.tv_sec));
                            put32(answer, static_cast<uint32_t>(tv.tv_usec));
                            if (!writeAll(c->ssl, answer)) after = 2;
                        } else if (code == 4) {
                            after = 1;
                            break;
                        }
                        // 1 (heartbeat), 31 and unknown bytes change nothing.
                    }
                } else {
                    // A receive timeout shows up as WANT_READ and is no error. Anything else ends
                    // the loop with `after` still as it was.
                    int err = SSL_get_error(c->ssl, n);
                    if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
                }
            }
            // What is due, in queue order.
            now = nowMs();
            for (;;) {
                Conn::Out o;
                {
                    // Held only to take the entry out, so threads that queue answers do not wait
                    // behind a slow client during the write.
                    std::lock_guard<std::mutex> g(c->outMutex);
                    if (c->out.empty() || c->out.front().dueMs > now) break;
                    o = std::move(c->out.front());
                    c->out.pop_front();
                }
                if (!o.bytes.empty() && !writeAll(c->ssl, o.bytes)) after = 2;
                if (o.after != 0) after = o.after;
                // Entries still queued behind one that ends the connection are not sent.
                if (after != 0) break;
            }
            // No heartbeat goes out before the type is accepted, as the other side would be
            // expecting the answer to its handshake.
            if (c->typed && now >= nextBeat) {
                if (!writeAll(c->ssl, std::string(1, '\x01'))) after = 2;
                nextBeat = now + c->heartbeatMs;
            }
            // A client that sends nothing, not even heartbeats, is gone.
            if (now - lastRead > c->lostMs) break;
        }
    }
    // Set before the teardown, so that send(), otherConn() and pushChange() stop choosing this
    // connection.
    c->done = true;
    if (after == 1) {
        writeAll(c->ssl, std::string(1, '\x04'));
        SSL_shutdown(c->ssl);
    } else if (after == 2) {
        // Linger on with time 0 makes close() drop unsent data and send a reset instead of an
        // orderly end.
        struct linger l {1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    } else if (ok) {
        SSL_shutdown(c->ssl);
    }
    if (c->endAfterWrite) {
        // A refusal: what the client sent meanwhile is read away (bounded)
        // before the close, which would otherwise reset the connection and
        // could discard the refusal before the client has read it.
        shutdown(c->fd, SHUT_WR);
        char sink[512];
        int64_t until = nowMs() + 500;
        struct pollfd p {c->fd, POLLIN, 0};
        while (nowMs() < until && poll(&p, 1, 50) >= 0) {
            if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) break;
            if ((p.revents & POLLIN) && read(c->fd, sink, sizeof sink) <= 0) break;
        }
    }
    SSL_free(c->ssl);
    c->ssl = nullptr;
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it.
    close(c->fd);
    c->fd = -1;
}

void Peer::setLoginHandler(Handler handler) {
    std::lock_guard<std::mutex> g(_mutex);
    _loginHandler = std::move(handler);
}

// Handles a frame on a login connection. One handler serves each type, and neither a request id
// nor a principal is read beforehand, so the handler starts at the first value. Of the fault
// plans, only Silent under code 0 is looked at here.
void Peer::dispatchLogin(Conn* c, int type, const std::string& payload) {
    Request r;
    r.conn = c;
    r.wireCode = type;
    r.code = type;
    // Points at the caller's string, so it is good only until this call returns.
    r.payload = &payload;
    std::unique_ptr<Message> m(new Message(payload.data(), payload.size()));
    r.message = m.get();
    Seen s;
    s.conn = c->number;
    s.wireCode = type;
    s.payload = payload;
    s.clientKeyBits = c->clientKeyBits;
    record(s);
    if (faultFor(0, nullptr) == Fault::Silent) return;
    Handler h;
    {
        std::lock_guard<std::mutex> g(_mutex);
        // Copied out because the handler may call reply(), which takes _mutex through faultFor().
        h = _loginHandler;
    }
    if (h) h(*this, r);
}

// Checks a request and passes it on. Values are read in wire order, the asset if relayed, then the
// request id, then the principal, and the handler continues from there. Each path logs the request
// exactly once.
void Peer::dispatch(Conn* c, int wireCode, const std::string& payload) {
    Request r;
    r.conn = c;
    r.wireCode = wireCode;
    // A relayed request has kRelayOffset added to its code: kRelayOffset + 40 is handled as 40,
    // with the asset name in front.
    r.code = wireCode >= P::kRelayOffset ? wireCode - P::kRelayOffset : wireCode;
    std::unique_ptr<Message> m(new Message(payload.data(), payload.size()));
    r.message = m.get();
    Seen s;
    s.conn = c->number;
    s.wireCode = wireCode;
    s.payload = payload;
    bool relayed = wireCode >= P::kRelayOffset;
    if (relayed) {
        char* asset = nullptr;
        if (m->readString(asset) != 0) {
            // No request id has been read yet, so there is nothing an answer could refer to; the
            // request is only logged.
            s.refused = true;
            record(s);
            return;
        }
        r.asset = text(asset);
        s.asset = r.asset;
        MessageBase::freeString(asset);
    }
    if (P::sendsRequestId(r.code) && m->readInt64(r.id) != 0) {
        s.refused = true;
        record(s);
        return;
    }
    s.id = r.id;

    // Refusals answer what the requester waits for, and nothing else.
    auto refuse = [&](int status) {
        s.refused = true;
        record(s);
        // Refusals pass through reply() and so are subject to the fault planned for the code as
        // well.
        if (answersWithError(r.code)) reply(r, errorReply(r.id, status));
        else if (r.code == P::M_EXECUTE) reply(r, execError(r.id, status));
    };
    if (relayed) {
        // An agent takes no relayed requests. Other roles take any asset until a list is set, then
        // only those on it.
        bool known = _options.role != Role::Agent;
        {
            std::lock_guard<std::mutex> g(_mutex);
            if (known && !_assets.empty()) {
                known = false;
                for (auto& a : _assets)
                    if (a == r.asset) known = true;
            }
        }
        if (!known) return refuse(kNoSuchAsset);
    }
    std::unique_ptr<Principal> principal;
    if (hasPrincipal(r.code)) {
        Translatable* t = nullptr;
        // An unreadable principal is a protocol error, while a null one is well formed but grants
        // nothing.
        if (m->readObject(kIdPrincipal, &t) != 0) return refuse(kProtocolError);
        if (t == nullptr) return refuse(kPermissionDenied);
        principal.reset(static_cast<Principal*>(t));
        // The principal in the request has to equal the certificate's in string, domain, sesn and
        // sig; one difference, or a connection without a verified principal, is refused. Otherwise
        // a client could act under another's name.
        const CertPrincipal& cp = c->principal;
        if (c->relayClient) {
            // A relay speaks for its requesters.
        } else if (!c->hasPrincipal || text(principal->getPrincipalString()) != cp.s ||
            text(principal->getDomain()) != cp.domain || principal->getSesn() != cp.sesn ||
            text(principal->getSig()) != cp.sig)
            return refuse(kPermissionDenied);
        // Borrowed: the object is destroyed when this call returns.
        r.principal = principal.get();
    }
    record(s);
    // After the logging, so a test can still see that the request came in, and before forwarding
    // or handling, so it has no effect.
    if (faultFor(r.code, nullptr) == Fault::Silent) return;
    if (relayed && _options.role == Role::Relay) {
        bool configured = false;
        // Three outcomes: a reachable agent gets the request, a configured but unreachable one
        // yields kNotConnected, and an asset with no agent configured falls through to this peer's
        // own handlers.
        if (Conn* up = upstreamFor(r.asset, &configured)) return forward(up, r);
        // An agent that cannot be reached is not answered for.
        if (configured) {
            if (answersWithError(r.code)) reply(r, errorReply(r.id, kNotConnected));
            else if (r.code == P::M_EXECUTE) reply(r, execError(r.id, kNotConnected));
            return;
        }
    }
    Handler h;
    {
        std::lock_guard<std::mutex> g(_mutex);
        auto it = _handlers.find(r.code);
        if (it != _handlers.end()) h = it->second;
    }
    // Without a handler the request stays unanswered, though it is in the log.
    if (h) h(*this, r);
}


}  // namespace dirpeer
