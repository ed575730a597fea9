// Logins: a fresh key, one request form over a connection of type 333, the
// certificate the login server issues for the key, and a client session.
// Also the two renewals that go through a session's own server.

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "coms/accounts.h"
#include "coms/connection.h"
#include "coms/message.h"
#include "coms/principal.h"
#include "coms/tlsutil.h"
#include "dir/authlistener.h"
#include "dir/directory.h"
#include "dir/execdirthread.h"
#include "dir/futureresult.h"
#include "dir/loginlistener.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/challenge.h"
#include "object/dirname.h"
#include "object/registry.h"
#include "object/securityobject.h"
#include "runtime/direrror.h"
#include "runtime/log.h"

namespace {

constexpr int kLoginType = 333;
// Both times go through dirScaledMs before use, so what login waits is the scaled value, not
// necessarily 21000 ms.
constexpr int kLoginTimeoutMs = 21000;
constexpr int kSliceMs = 250;
constexpr int kChallengeBytes = 32768;
constexpr int kHostKeyLine = 4096;  // 4095 characters and the terminator

// These codes reach the caller's status through the same channel as the codes the server sends:
// onReceive passes a non-zero server code to finish unchanged, and login hands it on. A caller
// therefore cannot tell from the number alone which side refused.
constexpr int kNotConnected = 11;
constexpr int kUnableToVerifyPeer = 94;
constexpr int kProtocolError = 14;
constexpr int kLoginTimeout = 19;
constexpr int kLoginFailure = 20;
constexpr int kIllegalArgument = 24;
constexpr int kGenericIo = 28;
constexpr int kNoHostKey = 66;
constexpr int kNoPasswordEntry = 67;
constexpr int kBadRsaKey = 68;

const char* const kDefaultHostKey = "/etc/ssh/ssh_host_rsa_key.pub";
// The leading "~/" is expanded in buildSshRequest, for the user key alone; the host key path goes
// to fopen as it stands.
const char* const kDefaultUserKey = "~/.ssh/id_rsa";

// constinit makes the compiler reject any run-time initialisation here, so the lock's storage is
// ready before dynamic initialisers run.
constinit NoDestroy<CriticalBlock> _sshPathLockStore;
CriticalBlock& _sshPathLock = _sshPathLockStore.value;
std::string _hostKeyPath = kDefaultHostKey;  // under _sshPathLock
std::string _userKeyPath = kDefaultUserKey;

// Two threads of one session may renew it at once: the list of replaced
// principals takes one at a time.
constinit NoDestroy<CriticalBlock> _reloginLockStore;
CriticalBlock& _reloginLock = _reloginLockStore.value;

// A null status means the caller does not want the code, so the functions below can report
// failures without testing for it.
void setStatus(int* status, int code) {
    if (status) *status = code;
}

// A null listener means no progress reports. In login, plain steps pass false for both flags,
// failures pass true for both, and the closing success message sets isFinal alone.
void tell(AuthListener* l, const char* text, bool isError, bool isFinal) {
    if (l) l->authUpdate(text, isError, isFinal);
}

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// unique_ptr does not call its deleter for a null pointer, so a failed fopen never reaches fclose,
// which must not be given null.
struct FileClose {
    void operator()(FILE* f) const { fclose(f); }
};

// A new RSA key of 2048 bits, exponent 65537; null when it cannot be made.
EVP_PKEY* generateKey() {
    // The exponent is a BIGNUM because the context call below wants one. That call (set1) copies
    // it, so e is still owned here and is freed on success and failure alike.
    BIGNUM* e = BN_new();
    if (e == nullptr || BN_set_word(e, RSA_F4) != 1) {
        BN_free(e);
        log(_debug_domain, 5, 0, 0, "Unable to generate big number for keys");
        return nullptr;
    }
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    // The chain stops at the first step that fails, leaving key null unless EVP_PKEY_keygen stored
    // one. The free calls that follow accept null, so one cleanup path serves every outcome.
    bool ok = ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 &&
              EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) == 1 &&
              EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) == 1 && EVP_PKEY_keygen(ctx, &key) == 1;
    EVP_PKEY_CTX_free(ctx);
    BN_free(e);
    if (!ok) {
        EVP_PKEY_free(key);
        // OpenSSL keeps its errors in a queue per thread. Entries left behind could be taken for
        // the failure of a later, unrelated call on this thread, so the code here empties the
        // queue where a failure has been dealt with.
        ERR_clear_error();
        log(_debug_domain, 5, 0, 0, "Unable to generate keys");
        return nullptr;
    }
    return key;
}

// The public half as SubjectPublicKeyInfo PEM text, no terminator.
std::string publicPem(EVP_PKEY* key) {
    // The text is built in a memory BIO, and an empty string comes back when the BIO cannot be
    // made or the key cannot be encoded.
    std::string out;
    BIO* b = BIO_new(BIO_s_mem());
    if (b != nullptr && PEM_write_bio_PUBKEY(b, key) == 1) {
        char* data = nullptr;
        // data points into the BIO's own buffer, so the text has to be copied out before BIO_free.
        long n = BIO_get_mem_data(b, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
}

void writePem(Message* m, const std::string& pem) {
    m->writeBytes(pem.size(), pem.data());
}

// Never prompts: a key under a passphrase is no key here.
int noPassphrase(char*, int, int, void*) {
    return 0;
}

// Returns a copy made under the lock, so the caller can open the file without holding the lock and
// a later setLoginSshKeyPaths cannot change the string under it.
std::string sshHostKeyPath() {
    CriticalBlockGuard g(_sshPathLock);
    return _hostKeyPath;
}

std::string sshUserKeyPath() {
    CriticalBlockGuard g(_sshPathLock);
    return _userKeyPath;
}

// The ssh form's proof of the local user's key: a random challenge signed
// with SHA-1 under the user's key, sent with the host's key line. Peers rely
// on this layout as it is; the proof does not cover the session key, so the
// server must check the signature and that the key belongs to the user.
int buildSshRequest(Message* m, const char* user, const std::string& sessionPem,
                    const char* domain) {
    // gethostname may leave a name that was cut without a terminator, hence the zero forced into
    // the last byte. When the call fails, an empty host name is sent and the login goes on.
    char host[132];
    if (gethostname(host, sizeof host) != 0) host[0] = 0;
    host[sizeof host - 1] = 0;

    std::string hostKeyPath = sshHostKeyPath();
    char line[kHostKeyLine];
    {
        // One line is read, so further lines in the host key file have no effect. The inner scope
        // closes the file before the work on the user key starts.
        std::unique_ptr<FILE, FileClose> f(fopen(hostKeyPath.c_str(), "r"));
        if (!f || fgets(line, sizeof line, f.get()) == nullptr || line[0] == 0) {
            log(_debug_domain, 5, 0, 0, "No SSH Host Key: %s", hostKeyPath.c_str());
            return kNoHostKey;
        }
    }
    // Only a line end is dropped: a line cut at the buffer or a file without
    // a final newline keeps its last character.
    size_t n = strlen(line);
    // "ssh-rsa AAAA\n" becomes "ssh-rsa AAAA". A first line that holds nothing but "\n" shrinks to
    // length 0 and is refused below, like a missing file.
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    if (n == 0) {
        log(_debug_domain, 5, 0, 0, "No SSH Host Key: %s", hostKeyPath.c_str());
        return kNoHostKey;
    }

    struct passwd pw;
    struct passwd* found = nullptr;
    char buffer[8192];
    errno = 0;
    // Two results count as failure: a non-zero return, and a zero return with found still null,
    // which is how a lookup that finds no entry ends. errno is cleared first so that the log does
    // not show a value left by an earlier call. The effective user id is used, so a process that
    // changed it proves the identity it now runs under.
    if (s_getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) != 0 || found == nullptr) {
        log(_debug_domain, 5, errno, 0, "Unable to lookup password entry");
        return kNoPasswordEntry;
    }
    std::string keyPath = sshUserKeyPath();
    // substr(1) drops the "~" and keeps the slash: with home directory "/home/u", "~/.ssh/id_rsa"
    // becomes "/home/u" + "/.ssh/id_rsa". A path without the leading "~/" is used unchanged.
    if (keyPath.rfind("~/", 0) == 0) keyPath = std::string(pw.pw_dir ? pw.pw_dir : "") + keyPath.substr(1);

    KeyPtr userKey;
    {
        std::unique_ptr<FILE, FileClose> f(fopen(keyPath.c_str(), "r"));
        if (!f) {
            log(_debug_domain, 5, errno, 0, "Unable to open ~/.ssh/id_rsa");
            return kBadRsaKey;
        }
        userKey.reset(PEM_read_PrivateKey(f.get(), nullptr, noPassphrase, nullptr));
        ERR_clear_error();
    }
    // A key of another type, such as an elliptic curve key, is refused here although it was read
    // correctly. The caller gets the same code as for an unreadable key.
    if (!userKey || EVP_PKEY_get_base_id(userKey.get()) != EVP_PKEY_RSA) {
        log(_debug_domain, 5, 0, 0, "Unable to read private key");
        return kBadRsaKey;
    }

    // On the heap because 32768 bytes would be a large piece of a thread's stack, on top of the
    // buffers above.
    std::unique_ptr<unsigned char[]> challenge(new unsigned char[kChallengeBytes]);
    if (RAND_bytes(challenge.get(), kChallengeBytes) != 1) {
        ERR_clear_error();
        log(_debug_domain, 5, 0, 0, "Unable to make the ssh challenge");
        return kGenericIo;
    }
    // EVP_PKEY_get_size gives the largest signature the key can produce, 256 bytes for a 2048-bit
    // RSA key. EVP_SignFinal reports the length it really wrote, and the string is cut to that
    // before it is sent.
    std::string signature(static_cast<size_t>(EVP_PKEY_get_size(userKey.get())), '\0');
    unsigned int sigLength = 0;
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    bool signedOk = md != nullptr && EVP_SignInit(md, EVP_sha1()) == 1 &&
                    EVP_SignUpdate(md, challenge.get(), kChallengeBytes) == 1 &&
                    EVP_SignFinal(md, reinterpret_cast<unsigned char*>(signature.data()),
                                  &sigLength, userKey.get()) == 1;
    EVP_MD_CTX_free(md);
    if (!signedOk) {
        ERR_clear_error();
        log(_debug_domain, 5, 0, 0, "Unable to read private key");
        return kBadRsaKey;
    }
    signature.resize(sigLength);

    // The order of these writes is the wire format. The challenge goes out in full because the
    // signature can only be checked against the same bytes.
    m->writeInt32(1);
    m->writeString(user);
    m->writeBytes(kChallengeBytes, reinterpret_cast<const char*>(challenge.get()));
    m->writeString(host);
    m->writeString(line);
    // One entry (key, signature) between true and false.
    m->writeBool(true);
    writePem(m, publicPem(userKey.get()));
    m->writeBytes(signature.size(), signature.data());
    m->writeBool(false);
    // The session's public key follows the list of proofs. It is the key the returned certificate
    // must match in certificateFits, and not the user's own ssh key.
    writePem(m, sessionPem);
    m->writeString(domain);
    OPENSSL_cleanse(signature.data(), signature.size());
    return 0;
}

// Whether the certificate chains to the installation's trust anchors.
bool chainsToAnchors(X509* cert, const char* trustFile) {
    // No intermediate certificates are passed to X509_STORE_CTX_init, so the issuers must be found
    // in the trust file itself. X509_verify_cert also applies the validity dates, so an expired
    // certificate fails too. An unreadable trust file gives false.
    X509_STORE* store = X509_STORE_new();
    bool ok = store != nullptr && X509_STORE_load_file(store, trustFile) == 1;
    X509_STORE_CTX* ctx = ok ? X509_STORE_CTX_new() : nullptr;
    ok = ctx != nullptr && X509_STORE_CTX_init(ctx, store, cert, nullptr) == 1 &&
         X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    X509_STORE_free(store);
    ERR_clear_error();
    return ok;
}

// The login server's certificate must be for this login's key and, where
// anchors are configured, issued under them: a server that hands out another
// key's certificate, or one nobody vouches for, gives no session.
bool certificateFits(X509* cert, EVP_PKEY* key) {
    // Compares the certificate's public key with the one generated for this login. This comes
    // first and does not depend on configuration, since a session could not use a certificate
    // whose private key it does not hold.
    if (X509_check_private_key(cert, key) != 1) {
        ERR_clear_error();
        log(_debug_domain, 5, 0, 0,
            "Authentication error: certificate returned is not for this login's key");
        return false;
    }
    // The path is a copy owned here, hence the free. Null means that no anchors are configured;
    // the chain check is then skipped and the key match alone decides.
    char* trust = s_copyTrustFile();
    bool ok = trust == nullptr || chainsToAnchors(cert, trust);
    free(trust);
    if (!ok)
        log(_debug_domain, 5, 0, 0,
            "Authentication error: certificate returned does not verify against the trust "
            "anchors");
    return ok;
}

enum class Form { Password, KeyChain, Ssh, Secret };

// Holds borrowed pointers, which must stay valid until login returns. Just the fields that belong
// to the chosen form are filled in and the others stay null; the key chain form, for example, sets
// challenge and nothing else.
struct LoginRequest {
    Form form;
    const char* user = nullptr;
    const char* password = nullptr;
    const Challenge* challenge = nullptr;
    const SecurityObject* secret = nullptr;
};

// Has the void* signature that Connection::releaseLater takes, and casts back to the real type so
// that the destructor runs.
void releaseListener(void* listener) {
    delete static_cast<LoginListener*>(listener);
}

// Ends a connection the login made: its listener is freed after it on the
// coms thread.
void endConnection(Connection* c, LoginListener* listener, bool closeFirst) {
    listener->abandon();
    if (closeFirst) c->close();
    Connection::destroy(c);
    LoginListener::releaseOnComsThread(listener);
}

// Runs the whole login on the calling thread: make the key, build the request, connect, wait for
// the listener's outcome, check the certificate, start the session. The coms thread does the
// sending and receiving through LoginListener. Returns the session, or null with *status set; a
// failed attempt leaves nothing for the caller to free.
Directory* login(const char* domain, const char* host, const char* port, const LoginRequest& req,
                 AuthListener* progress, int* status) {
    if (Connection::isComsThread()) {
        // It would wait for answers only this thread can deliver.
        log(0, "Coms thread cannot log in");
        setStatus(status, kIllegalArgument);
        return nullptr;
    }
    tell(progress, "Generating keys", false, false);
    KeyPtr key(generateKey());
    if (!key) {
        setStatus(status, kGenericIo);
        return nullptr;
    }
    std::string pem = publicPem(key.get());

    // The request is complete before a connection is made, so a bad challenge or an unreadable ssh
    // key fails without touching the network.
    std::unique_ptr<Message> request;
    switch (req.form) {
        case Form::Password:
            request.reset(new Message(2));
            request->writeString(req.user);
            request->writeString(req.password);
            writePem(request.get(), pem);
            request->writeString(domain);
            break;
        case Form::KeyChain:
            // Covers a missing challenge as well as one of another type, because the object is
            // written under EmbDeviceChallenge::kType and has to be of that type.
            if (req.challenge == nullptr || req.challenge->getType() != EmbDeviceChallenge::kType) {
                setStatus(status, kIllegalArgument);
                return nullptr;
            }
            request.reset(new Message(2));
            request->writeObject(EmbDeviceChallenge::kType, req.challenge);
            writePem(request.get(), pem);
            break;
        case Form::Ssh: {
            request.reset(new Message(3));
            int code = buildSshRequest(request.get(), req.user, pem, domain);
            if (code != 0) {
                setStatus(status, code);
                return nullptr;
            }
            break;
        }
        case Form::Secret:
            request.reset(new Message(4));
            request->writeString(req.user);
            writePem(request.get(), pem);
            request->writeString(domain);
            request->writeObject(SecurityObject::kObjectId, req.secret);
            break;
    }

    tell(progress, "Connecting", false, false);
    // The listener takes over the request here. From now on the request is freed by the listener,
    // or belongs to the connection once it has been sent.
    auto* listener = new LoginListener(request.release(), progress);
    Connection* c = Connection::create(host, port, nullptr, nullptr, kLoginType);
    if (c != nullptr) {
        // Set before connect, because the callbacks can arrive on the coms thread as soon as
        // connecting starts.
        c->_listener = listener;
        if (c->connect() != 0) {
            // The connection already knows the listener, so the listener must go through the coms
            // thread. Both pointers are then cleared, which turns the delete in the shared failure
            // block into a no-op; that delete does its work when create itself returned null.
            endConnection(c, listener, false);
            c = nullptr;
            listener = nullptr;
        }
    }
    if (c == nullptr) {
        delete listener;  // never reached a connection
        tell(progress, "Unable to connect", true, true);
        log(_debug_domain, 5, 0, 0, "Unable to authenticate: not connected");
        setStatus(status, kNotConnected);
        return nullptr;
    }

    // The monotonic clock is used because a change of the system's wall time must not shorten or
    // stretch the limit.
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    const int64_t limit = dirScaledMs(kLoginTimeoutMs);
    // The wait is cut into slices so that this thread can notice the sent flag and report
    // "Authenticating" itself; the coms thread does not touch progress. The limit is tested after
    // a slice, so the wait can overrun it by about one slice: with a scale of 1, a login ends
    // between 21000 and roughly 21250 ms.
    const int slice = static_cast<int>(dirScaledMs(kSliceMs));
    bool told = false;
    bool done = false;
    for (;;) {
        done = listener->result->waitResult(slice);
        if (done) break;
        if (!told && listener->sent.load()) {
            told = true;
            tell(progress, "Authenticating", false, false);
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        // The nanosecond difference may be negative and still gives the right sum: from 10 s
        // 900000000 ns to 12 s 100000000 ns is 2 * 1000 + (-800) = 1200 ms.
        int64_t elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsed >= limit) break;
    }
    // An answer can still arrive between the last wait and the abandon inside endConnection. It is
    // not used: the login has failed by then, and the listener's destructor frees the certificate.
    if (!done) {
        tell(progress, "Connection timeout", true, true);
        endConnection(c, listener, true);
        log(_debug_domain, 5, 0, 0, "Unable to login: timeout");
        setStatus(status, kLoginTimeout);
        return nullptr;
    }

    X509* cert = nullptr;
    // On success the certificate belongs to this function, which must free it or pass it on. A
    // code from the server is returned to the caller as it came.
    int code = listener->takeOutcome(&cert);
    if (code != 0) {
        log(_debug_domain, 5, 0, 0, "Unable to login: error = %d", code);
        tell(progress, "Unable to connect", true, true);
        endConnection(c, listener, true);
        setStatus(status, code);
        return nullptr;
    }
    // cert is null when the server reported success but sent no readable certificate. That ends as
    // kLoginFailure, the same as a certificate that does not fit, and X509_free accepts the null.
    if (cert == nullptr || !certificateFits(cert, key.get())) {
        X509_free(cert);
        tell(progress, "Authentication failure", true, true);
        if (req.form == Form::KeyChain)
            log(_debug_domain, 5, 0, 0, "Unable to login: unexpected failure");
        endConnection(c, listener, false);
        setStatus(status, kLoginFailure);
        return nullptr;
    }
    log(_debug_domain, 3, 0, 0, "Authentication certificate returned");
    // The login connection has done its work and is closed before the session starts; the session
    // gets host and port, not this connection. cert was taken out of the listener earlier, so it
    // survives this call.
    endConnection(c, listener, true);
    tell(progress, "Starting directory service", false, false);
    log(_debug_domain, 3, 0, 0, "Starting directory service with new creds");
    int startStatus = 0;
    // key.release() hands the private key over together with the certificate. Keeping it in the
    // KeyPtr would free it a second time when login returns.
    Directory* session =
        Directory::startClientDirectoryService(domain, host, port, cert, key.release(), &startStatus);
    if (session == nullptr) {
        // The start freed the certificate and the key.
        tell(progress, DirError::getErrorDescription(startStatus), true, true);
        setStatus(status, startStatus);
        return nullptr;
    }
    // The key chain form gets no closing "Login successful" message, so its caller has to learn of
    // success from the returned session.
    if (req.form != Form::KeyChain) {
        tell(progress, "Login successful", false, true);
        char user[80];
        const Principal* own = session->_principal.load();
        if (own != nullptr && own->getLoginUser(user, sizeof user) == 0)
            log(_debug_domain, 3, 0, 0, "LOGIN: user = %s, session = %p", user,
                static_cast<void*>(session));
    }
    log(_debug_domain, 3, 0, 0, "Directory service started");
    return session;
}

// Runs `operation` on "/auth:" through the session and waits for it; the
// complete result (the caller destroys it), or null with *status set.
FutureResult* authExecute(Directory* session, const char* operation, Any** args, int* status) {
    // The wait below has no time limit, so a call from one of these two threads is refused at once
    // with kIllegalArgument instead of blocking the thread.
    if (ExecDirThread::isCurrent() || Connection::isComsThread()) {
        log(0, "%s cannot be called on the exec-dir or coms thread", operation);
        setStatus(status, kIllegalArgument);
        return nullptr;
    }
    int code = 0;
    // The name lives until this function returns, which is after the operation has completed, so
    // execute may use it throughout.
    std::unique_ptr<DirName> name(DirName::createFromString("/auth:", &code));
    if (!name) {
        setStatus(status, code != 0 ? code : kIllegalArgument);
        return nullptr;
    }
    FutureResult* fr = session->execute(name.get(), nullptr, operation, args);
    // Completion is tested under the lock, and a wait that ends after 1000 without it leads to
    // another test. There is no overall limit: the function returns when the result is complete,
    // be it a value or an error, and the caller must look at _isError.
    fr->_waitBlock.lock();
    while (!fr->_complete) fr->_waitBlock.wait(1000);
    fr->_waitBlock.unlock();
    return fr;
}

}  // namespace

LoginListener::LoginListener(Message* request_, AuthListener* progress_)
    : result(new DelayedEvent(nullptr)), request(request_), progress(progress_) {}

// Once takeOutcome has moved the certificate out, _value is null and the free does nothing. An
// error outcome carries no certificate and is skipped.
LoginListener::~LoginListener() {
    // An answer nobody took.
    if (result->_set && !result->_error) X509_free(static_cast<X509*>(result->_value));
    delete result;
    // Null after onConnectComplete has passed the request on, so this frees only a request that
    // was never sent.
    delete request;
}

// Takes ownership of cert in both branches: it is stored for takeOutcome, or freed at once when
// the outcome is already settled. For example, the onClosed that follows a good answer lands in
// the early return and cannot replace the certificate with an error. Code 0 with a null cert is a
// valid outcome here, which login turns into a failure.
void LoginListener::finish(int code, X509* cert) {
    CriticalBlockGuard g(_outcomeLock);
    if (_finished) {
        X509_free(cert);
        return;
    }
    _finished = true;
    if (code != 0) result->setError("", code);
    else result->setValue(cert);
}

// Moves the certificate out and clears the stored pointer, so the destructor cannot free what the
// caller now owns. Setting _finished under the same lock makes a finish that comes later drop its
// own certificate.
int LoginListener::takeOutcome(X509** cert) {
    CriticalBlockGuard g(_outcomeLock);
    _finished = true;
    *cert = nullptr;
    // Reached when the caller asks before an outcome exists. Since _finished is already set, the
    // attempt stays closed.
    if (!result->_set) return kLoginTimeout;
    if (result->_error) return result->_errorCode;
    *cert = static_cast<X509*>(result->_value);
    result->_value = nullptr;
    return 0;
}

// Shares the lock with finish, so an outcome is either stored completely before this call or
// dropped after it. A stored one is left for the destructor.
void LoginListener::abandon() {
    CriticalBlockGuard g(_outcomeLock);
    _finished = true;
}

void LoginListener::releaseOnComsThread(LoginListener* listener) {
    Connection::releaseLater(releaseListener, listener);
}

void LoginListener::onConnectComplete(Connection* connection) {
    // The anchors or pinned keys vouch for the server before anything secret
    // goes out; the connection has refused one they do not vouch for already,
    // this is the login's own check of the same.
    if (connection->hasTrust() || Principal::hasPinnedKeys()) {
        X509* peer = connection->getPeerCertificate();
        // One of the two is enough: a peer the connection verified, or a peer whose public key is
        // pinned. A missing peer certificate cannot match a pin. On failure the request stays with
        // the listener, unsent, and is freed with it.
        bool vouched = connection->peerVerified() ||
                       (peer != nullptr && Principal::isPinnedKey(X509_get0_pubkey(peer)));
        if (!vouched) {
            log(_debug_domain, 5, 0, 0,
                "Authentication error: login server not verified: not sending credentials");
            finish(kUnableToVerifyPeer, nullptr);
            return;
        }
    }
    log(_debug_domain, 2, 0, 0, "Sending authentication request");
    // The member is cleared before send so that the destructor cannot free a message the
    // connection has taken over. The flag is set before send as well, so it means that the request
    // was handed over, not that it arrived.
    Message* m = request;
    request = nullptr;
    sent = true;
    int rc = connection->send(m);
    // finish wakes the login thread with the connection's own error code, so the login ends now
    // and does not run into its time limit.
    if (rc != 0) {
        log(_debug_domain, 5, 0, 0, "Unable to send authentication request.");
        finish(rc, nullptr);
    }
}

// The reply is an int32 code and, when the code is 0, a byte block with the certificate as PEM
// text. The paths below end in finish, so a malformed reply also wakes the login thread.
int LoginListener::onReceive(Connection*, Message* message) {
    int code = 0;
    if (message->readInt32(code) != 0) {
        log(_debug_domain, 5, 0, 0, "Authentication error: Unexpected data returned");
        finish(kProtocolError, nullptr);
        return 0;
    }
    if (code != 0) {
        log(_debug_domain, 5, 0, 0, "Received auth reply: error %d", code);
        finish(code, nullptr);
        return 0;
    }
    unsigned long length = 0;
    char* bytes = nullptr;
    if (message->readBytes(length, bytes) != 0) {
        log(_debug_domain, 5, 0, 0, "Authentication error: Unexpected data returned (2)");
        finish(kProtocolError, nullptr);
        return 0;
    }
    log(_debug_domain, 2, 0, 0, "Certificate returned (%d bytes)", static_cast<int>(length));
    X509* cert = nullptr;
    // BIO_new_mem_buf takes an int, and a negative length makes it treat the data as a terminated
    // string. The upper bound keeps the cast from turning negative. An empty block skips the
    // parsing and leaves cert null.
    if (length > 0 && length <= static_cast<unsigned long>(INT32_MAX)) {
        BIO* b = BIO_new_mem_buf(bytes, static_cast<int>(length));
        if (b != nullptr) cert = PEM_read_bio_X509(b, nullptr, noPassphrase, nullptr);
        BIO_free(b);
        ERR_clear_error();
    }
    // Freed after the BIO, because a BIO from BIO_new_mem_buf reads the caller's bytes in place
    // and makes no copy.
    MessageBase::freeBytes(bytes);
    if (cert == nullptr)
        log(_debug_domain, 5, 0, 0, "Authentication error: Certificate returned was invalid");
    // Called with code 0 even when cert is null. login then reports kLoginFailure, which keeps an
    // unreadable certificate apart from a protocol error in the reply.
    finish(0, cert);
    return 0;
}

void LoginListener::onNoConnect(Connection* connection, int error) {
    log(_debug_domain, 5, 0, 0, "Authentication error: Unable to connect. error = %d", error);
    // The server was not vouched for: no credential went out.
    if (connection && connection->serverUnverified()) {
        log(_debug_domain, 5, 0, 0, "Authentication error: login server not verified");
        finish(kUnableToVerifyPeer, nullptr);
        return;
    }
    finish(kNotConnected, nullptr);
}

// This matters while the login is still waiting. After an answer has been stored, finish drops the
// outcome.
void LoginListener::onLost(Connection*) {
    log(_debug_domain, 5, 0, 0, "Authentication error: lost connection");
    finish(kNotConnected, nullptr);
}

void LoginListener::onClosed(Connection*) {
    log(_debug_domain, 5, 0, 0, "Authentication error: provider closed connection");
    finish(kNotConnected, nullptr);
}

// Both paths change under one lock, but buildSshRequest reads them in two separate calls, so a
// change made during a login could pair an old host key path with a new user key path.
void setLoginSshKeyPaths(const char* hostKeyPath, const char* userKeyPath) {
    CriticalBlockGuard g(_sshPathLock);
    _hostKeyPath = hostKeyPath ? hostKeyPath : kDefaultHostKey;
    _userKeyPath = userKeyPath ? userKeyPath : kDefaultUserKey;
}

Directory* Directory::authenticate(const char* domain, const char* host, const char* port,
                                   bool ssh, const char* user, const char* password,
                                   AuthListener* listener, int* status) {
    // The other fields start as null. With ssh set, the password argument is ignored and does not
    // enter the request.
    LoginRequest r{ssh ? Form::Ssh : Form::Password};
    r.user = user;
    if (!ssh) r.password = password;
    return login(domain, host, port, r, listener, status);
}

Directory* Directory::authenticate(const char* domain, const char* host, const char* port,
                                   const char* user, const char* password,
                                   AuthListener* listener, int* status) {
    return authenticate(domain, host, port, false, user, password, listener, status);
}

Directory* Directory::authenticateUsingSsh(const char* domain, const char* host,
                                           const char* port, const char*, const char*,
                                           AuthListener* listener, int* status) {
    LoginRequest r{Form::Ssh};
    return login(domain, host, port, r, listener, status);
}

Directory* Directory::authenticateViaKeyChain(const char* domain, const char* host,
                                              const char* port, const Challenge* challenge,
                                              AuthListener* listener, int* status) {
    LoginRequest r{Form::KeyChain};
    r.challenge = challenge;
    return login(domain, host, port, r, listener, status);
}

Directory* Directory::authenticate(const char* domain, const char* host, const char* port,
                                   const char* user, const SecurityObject* secret,
                                   AuthListener* listener, int* status) {
    LoginRequest r{Form::Secret};
    r.user = user;
    r.secret = secret;
    return login(domain, host, port, r, listener, status);
}

Translatable* Directory::authenticateAlternateUser(const char* text, int* status) {
    // The argument and its null-terminated array live on this stack frame. That is long enough
    // because authExecute does not return before the operation has completed.
    Any arg(text);
    Any* args[] = {&arg, nullptr};
    FutureResult* fr = authExecute(this, "authenticateAlternateUser", args, status);
    if (fr == nullptr) return nullptr;
    Translatable* object = nullptr;
    fr->_waitBlock.lock();
    // An error flagged with code 0 is reported as kGenericIo, so a failure cannot look like
    // success in *status.
    int code = fr->_isError ? (fr->_errorCode != 0 ? fr->_errorCode : kGenericIo) : 0;
    // Taken from the result, so it outlives it.
    if (code == 0 && fr->_result != nullptr && !fr->_result->takeObject(&object)) object = nullptr;
    fr->_waitBlock.unlock();
    // Destroyed after the unlock, since the lock is part of the result. A null return with status
    // 0 means that the operation succeeded but its result held no object to take.
    FutureResult::destroy(fr);
    setStatus(status, code);
    return object;
}

// Asks the session's server for a new principal and puts it in place of the current one. If the
// request fails, the session keeps the principal it had.
void Directory::relogin(int* status) {
    FutureResult* fr = authExecute(this, "relogin", nullptr, status);
    if (fr == nullptr) return;
    int code = 0;
    Principal* renewed = nullptr;
    fr->_waitBlock.lock();
    if (fr->_isError) {
        code = fr->_errorCode != 0 ? fr->_errorCode : kGenericIo;
    } else {
        // getObject leaves the object with the result, unlike takeObject above. The principal is
        // therefore rebuilt from its four parts before the result is destroyed.
        Translatable* t = nullptr;
        if (fr->_result != nullptr && fr->_result->getObject(&t))
            if (auto* p = dynamic_cast<Principal*>(t))
                renewed = new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(),
                                        p->getSesn());
    }
    fr->_waitBlock.unlock();
    FutureResult::destroy(fr);
    // A result that is missing, or that holds something other than a Principal, would otherwise
    // pass as success with nothing renewed.
    if (code == 0 && renewed == nullptr) {
        log(0, "Unexpected error in relogin");
        code = kGenericIo;
    }
    if (renewed != nullptr) {
        // The server's claim, taken as it came: no certificate vouches for
        // it. It is what this session's requests carry from now on, and the
        // server checks it again on each of them.
        CriticalBlockGuard g(_reloginLock);
        // The exchange is atomic, so a thread that loads _principal sees the old or the new one,
        // whole. The old one is kept in the list and not deleted, because another thread may still
        // be using a pointer it loaded earlier. The lock protects the list, not the pointer.
        _retiredPrincipals.push_back(_principal.exchange(renewed));
    }
    setStatus(status, code);
}
