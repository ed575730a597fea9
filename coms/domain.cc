/*
 * Sends single requests to a domain server and turns the replies into status codes. add, remove,
 * identify and upgradeCert each build a message and hand it to exchange, which hangs it on a heap
 * listener, starts the connection and blocks. The listener's callbacks send the message and record
 * one outcome through finish, which wakes the blocked thread. exchange copies that outcome into an
 * Outcome, and the operation maps it to its return value and texts. The groups and certificates
 * are unlocked static state, so they must be set before an operation reads them.
 */
#include "coms/domain.h"

#include <limits.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>

#include "coms/comserror.h"
#include "coms/comsthread.h"
#include "runtime/direrror.h"
#include "runtime/log.h"
#include "runtime/sem.h"

// Called from onReceive, so it runs on the coms thread while the requesting thread is still
// waiting; a slow updater uses up that operation's wait.
int (*_domAuthCertUpdater)(X509* cert) = nullptr;

// Owned, a strdup copy replaced by setDiscoverGroups. The certificate and key pointers below are
// borrowed and are not freed here.
char* Domain::_discoverGroups = nullptr;
X509* Domain::_oldCert = nullptr;
EVP_PKEY* Domain::_oldKey = nullptr;
X509* Domain::_newCert = nullptr;
int Domain::_shortWaitMs = 10000;
int Domain::_longWaitMs = 21000;

namespace {

enum { TRACE = 1, DEBUG = 2, INFO = 3, ERROR = 5 };

// Server texts in log lines are cut: they come from outside.
constexpr int kLoggedText = 512;

// Lets optional strings go to a %s in the log calls, where a null pointer would be undefined in
// printf-style formatting.
const char* orNull(const char* text) {
    return text ? text : "null";
}

// Copies at most size - 1 bytes and always terminates: "abcdef" into a buffer of 4 becomes "abc".
// A null text gives an empty string, and a null buffer or a size of 0 is ignored, which also keeps
// size - 1 from wrapping round.
void copyCut(char* buffer, size_t size, const char* text) {
    if (!buffer || size == 0) return;
    size_t n = text ? strlen(text) : 0;
    if (n > size - 1) n = size - 1;
    if (n) memcpy(buffer, text, n);
    buffer[n] = 0;
}

// The certificate as PEM text; empty for null.
std::string pem(const X509* cert) {
    if (!cert) return "";
    BIO* b = BIO_new(BIO_s_mem());
    std::string out;
    if (b && PEM_write_bio_X509(b, const_cast<X509*>(cert)) == 1) {
        char* data = nullptr;
        // The data pointer refers to memory the BIO owns, so the bytes are copied into the string
        // before BIO_free.
        long n = BIO_get_mem_data(b, &data);
        if (n > 0) out.assign(data, static_cast<size_t>(n));
    }
    BIO_free(b);
    return out;
}

// Matches the void* callback that deleteLater takes; the cast back is needed so that the
// listener's destructor runs.
void deleteListener(void* listener) {
    delete static_cast<DomAuthListener*>(listener);
}

// What became of one request.
struct Outcome {
    // NotConnected, the default, means only that no Connection could be created. A connection
    // attempt that fails later is reported by onNoConnect and ends up as Failed with status 11 or
    // 94.
    enum Kind { NotConnected, Timeout, Failed, Succeeded } kind = NotConnected;
    int status = 0;
    std::string text;
    bool hasText = false;
};

// Connects, sends `request` once connected, waits up to `ms` for the final
// reply, then closes and destroys the connection. Takes `request`.
Outcome exchange(X509* cert, EVP_PKEY* key, const char* host, const char* port, Message* request,
                 int ms, const char* connected) {
    Outcome out;
    // From here the listener owns the request, so deleting the listener on the early return also
    // frees a request that was not sent.
    auto* listener = new DomAuthListener(request);
    Connection* c = Connection::create(host, port, cert, key, 336);
    if (!c) {
        delete listener;  // no connection ever saw it
        return out;
    }
    // Must be set before connect(), since the callbacks come on another thread and could otherwise
    // find no listener.
    c->_listener = listener;
    c->connect();
    log(_debug_domain, TRACE, 0, 0, "%s", connected);
    // This one wait covers connecting, sending and the reply together, so with 10000 ms a connect
    // that takes 8 seconds leaves 2 for the answer. The listener's fields are read only on the
    // true branch: after a time-out the coms thread may still be writing them.
    if (listener->result->waitResult(ms)) {
        out.kind = listener->status == 0 ? Outcome::Succeeded : Outcome::Failed;
        out.status = listener->status;
        out.hasText = listener->text != nullptr;
        // Copied because the listener, which owns the text, is released before this function
        // returns.
        if (listener->text) out.text = listener->text;
    } else {
        out.kind = Outcome::Timeout;
    }
    c->close();
    // Once destroy returns no callback runs or will run on the listener, and
    // nothing on the coms thread holds it; it is freed there all the same, so
    // the coms thread never sees memory this thread let go of.
    Connection::destroy(c);
    DomAuthListener::release(listener);
    return out;
}

}  // namespace

// ---- the listener ----

DomAuthListener::DomAuthListener(Message* m) : result(new DelayedEvent(nullptr)), request(m) {}

// The request is still set here only if onConnectComplete never handed it to the connection;
// otherwise the pointer is null and the delete does nothing.
DomAuthListener::~DomAuthListener() {
    delete request;
    delete result;
    free(text);
}

// With a coms thread present the delete is queued there; without one nothing can be queued, so the
// listener is deleted at once on the calling thread.
void DomAuthListener::release(DomAuthListener* listener) {
    if (!listener) return;
    if (DaemonThread* coms = _comsThread.load(std::memory_order_acquire)) {
        coms->deleteLater(listener, deleteListener);
    } else {
        delete listener;
    }
}

// The first call wins, so a lost or closed connection reported after the reply cannot replace the
// reply's outcome. The text is copied, so callers may pass literals or free their string
// afterwards.
void DomAuthListener::finish(int code, const char* t) {
    if (_done) return;
    _done = true;
    status = code;
    text = t ? strdup(t) : nullptr;
    // Signalling comes last, after status and text are stored, because the waiter reads both as
    // soon as it wakes. Success is signalled even when the text is null.
    if (code == 0) {
        result->setValue(text);
    } else {
        result->setError(code);
    }
}

// Reads a leading code and picks one of three paths: 0 ends the operation with success, 999
// carries a certificate and leaves the operation waiting, and any other code ends it as status 14
// with the server's reason. A code that cannot be read also gives 14, but without a text.
int DomAuthListener::onReceive(Connection*, Message* m) {
    log(_debug_domain, TRACE, 0, 0, "Domain: onRecieve");
    if (_done) return 0;  // the final reply was in already
    int code = 0;
    if (m->readInt32(code) != 0) {
        log(_debug_domain, ERROR, 0, 0, "Domain: Unexpected reply from server");
        finish(14, nullptr);
        return 0;
    }
    if (code == 0) {
        char* value = nullptr;
        // An unreadable text does not undo the success: the outcome is still 0, with a null text
        // that add hands on as an empty value.
        if (m->readString(value) != 0) {
            m->recover();
            value = nullptr;
        }
        // The text is the machine's new certificate and key: its length only.
        if (value)
            log(_debug_domain, ERROR, 0, 0, "Domain: Server returned certificate (%zu bytes)",
                strlen(value));
        // finish makes its own copy, so the string read from the message is freed right after it.
        finish(0, value);
        MessageBase::freeString(value);
    } else if (code == 999) {
        log(0, "Domain: Server is upgrading our cert");
        size_t n = 0;
        char* bytes = nullptr;
        X509* cert = nullptr;
        // BIO_new_mem_buf takes its length as an int, and a negative one would make it use strlen,
        // hence the upper bound. An empty or oversized block leaves cert null and is logged as
        // invalid.
        if (m->readBytes(n, bytes) == 0 && n > 0 && n <= INT_MAX) {
            BIO* b = BIO_new_mem_buf(bytes, static_cast<int>(n));
            cert = b ? PEM_read_bio_X509(b, nullptr, nullptr, nullptr) : nullptr;
            BIO_free(b);
        }
        MessageBase::freeBytes(bytes);
        m->recover();
        if (cert) {
            // The updater only borrows the certificate: this function drops its reference just
            // below, so an updater that keeps it needs a reference or copy of its own.
            if (_domAuthCertUpdater && _domAuthCertUpdater(cert) == 0)
                log(0, "Domain: Certificate was successfully installed");
            X509_free(cert);
        } else {
            log(0, "Domain: Certificate received was invalid");
        }
        // Not final: the operation waits on for its reply.
    } else {
        char* reason = nullptr;
        if (m->readString(reason) != 0) {
            m->recover();
            reason = nullptr;
        }
        log(_debug_domain, ERROR, 0, 0, "Domain: Server returned failure: %.*s", kLoggedText,
            orNull(reason));
        // The server's own code is replaced by 14: code 5 with the reason "denied" reaches the
        // caller as 14 and "denied". A missing reason becomes an empty string rather than null.
        finish(14, reason ? reason : "");
        MessageBase::freeString(reason);
    }
    return 0;
}

// Ends the operation before the request was sent; the unsent request stays with the listener and
// is freed by its destructor. The caller sees 94 when the server could not be verified and 11 for
// every other reason, while the error number itself goes only to the log.
void DomAuthListener::onNoConnect(Connection* c, int error) {
    log(_debug_domain, ERROR, 0, 0, "Domain: Unable to connect to server.");
    log(_debug_domain, ERROR, 0, 0, "    (%d) %s", error, messageFromError(error));
    // 94 "Unable to Verify Peer": nothing was sent to a server nobody vouches for.
    if (c && c->serverUnverified())
        finish(94, "Unable to verify the server: request not sent");
    else
        finish(11, "Unable to connect");
}

void DomAuthListener::onLost(Connection*) {
    log(_debug_domain, ERROR, 0, 0, "Domain: Lost connection to server");
    finish(11, "Lost connection");
}

void DomAuthListener::onClosed(Connection*) {
    log(_debug_domain, DEBUG, 0, 0, "Domain: Server closed connection");
    finish(11, "No provider for this connection");
}

void DomAuthListener::onConnectComplete(Connection* c) {
    log(_debug_domain, DEBUG, 0, 0, "Domain: connected OK. Sending request.");
    // A second call would find request already null, so it is ignored.
    if (sent) return;
    sent = true;
    Message* m = request;
    // Cleared before send, because the destructor would otherwise delete a message that now
    // belongs to the connection.
    request = nullptr;  // the connection's from here on, sent or not
    int rc = c->send(m);
    if (rc != 0) {
        log(_debug_domain, ERROR, 0, 0, "Domain: Unable to send request to server.");
        log(_debug_domain, ERROR, 0, 0, "    (%d) %s", rc, messageFromError(rc));
        // A failed send ends the operation at once with the send's own code, so the caller does
        // not sit out the time-out.
        finish(rc, "Unable to send request");
    }
}

// ---- the operations ----

int Domain::add(X509* cert, EVP_PKEY* key, const char* host, const char* port, const char* login,
                const char* second, char* value, size_t valueSize, char* error, size_t errorSize) {
    log(_debug_domain, TRACE, 0, 0, "Domain: add, host = %s, port = %s, login = %s", orNull(host),
        orNull(port), orNull(login));
    // Both buffers are emptied first, so whichever one the outcome does not fill still holds a
    // valid empty string.
    copyCut(value, valueSize, "");
    copyCut(error, errorSize, "");
    auto* m = new Message(1);
    m->writeString(login);
    m->writeString(second);
    Outcome o = exchange(cert, key, host, port, m, _shortWaitMs, "Domain: add, connect() succeeds");
    switch (o.kind) {
        case Outcome::NotConnected:
            copyCut(error, errorSize, "Unable to perform domain operation: cannot connect");
            log(0, "Unable to perform domain operation: not connected");
            // A connect that fails later also returns 11, but through the Failed case, with the
            // listener's text "Unable to connect" instead of this one.
            return 11;
        case Outcome::Timeout:
            log(0, "Unable to connect: timeout");
            copyCut(error, errorSize, "Unable to perform domain operation: timeout");
            return 19;
        case Outcome::Failed:
            log(_debug_domain, TRACE, 0, 0, "Domain: add, peer returned error %d", o.status);
            copyCut(error, errorSize, o.text.c_str());
            return o.status;
        case Outcome::Succeeded:
            break;
    }
    copyCut(value, valueSize, o.text.c_str());
    log(_debug_domain, INFO, 0, 0, "Domain: operation successful");
    return 0;
}

// Works as add does, but waits _longWaitMs and has no value buffer: a text sent with a successful
// reply is dropped.
int Domain::remove(X509* cert, EVP_PKEY* key, const char* host, const char* port, const char* first,
                   const char* second, char* error, size_t errorSize) {
    log(_debug_domain, TRACE, 0, 0, "Domain: remove, host = %s, port = %s", orNull(host),
        orNull(port));
    copyCut(error, errorSize, "");
    auto* m = new Message(2);
    m->writeString(first);
    m->writeString(second);
    Outcome o = exchange(cert, key, host, port, m, _longWaitMs, "Domain: remove, connect OK");
    switch (o.kind) {
        case Outcome::NotConnected:
            log(0, "Unable to perform domain operation: not connected");
            copyCut(error, errorSize, "Unable to perform domain operation: cannot connect");
            return 11;
        case Outcome::Timeout:
            log(0, "Unable to connect: timeout");
            copyCut(error, errorSize, "Unable to perform domain operation: timeout");
            return 19;
        case Outcome::Failed:
            log(_debug_domain, TRACE, 0, 0, "Domain: remove, peer returned error %d", o.status);
            copyCut(error, errorSize, o.text.c_str());
            return o.status;
        case Outcome::Succeeded:
            break;
    }
    log(0, "Domain operation successful");
    return 0;
}

// Gives back only a status; a failure text from the server is logged by onReceive but is not
// returned to the caller.
int Domain::identify(X509* cert, EVP_PKEY* key, X509* ownCert, const char* domain, const char* host,
                     const char* port, int number, const char* asset, const char* text1,
                     const char* text2, const char* text3, const char* text4, const char* agentId) {
    log(_debug_domain, DEBUG, 0, 0,
        "Domain: identify for discover: domain = %s, host = %s, port = %s, asset = %s, agentId "
        "= %s",
        orNull(domain), orNull(host), orNull(port), orNull(asset), orNull(agentId));
    auto* m = new Message(30);
    // The order of these writes is the layout of the request, so a change here has to be matched
    // by the receiver.
    m->writeInt32(number);
    m->writeString(domain);
    m->writeString(asset);
    m->writeString(text1);
    m->writeString(text2);
    m->writeString(text3);
    m->writeString(text4);
    m->writeString(_discoverGroups);
    m->writeString(agentId);
    // A null ownCert gives an empty string, so a block of 0 bytes is still written and the field
    // keeps its place.
    std::string own = pem(ownCert);
    m->writeBytes(own.size(), own.data());
    Outcome o = exchange(cert, key, host, port, m, _longWaitMs, "Domain: connect OK");
    switch (o.kind) {
        case Outcome::NotConnected:
            log(_debug_domain, ERROR, 0, 0, "Domain: failed to connect to server");
            log(_debug_domain, ERROR, 0, 0, "    (%d) %s", -7, messageFromError(-7));
            return 11;
        case Outcome::Timeout:
            log(_debug_domain, ERROR, 0, 0, "Domain: failed to connect, timeout.");
            return 19;
        case Outcome::Failed:
            log(_debug_domain, ERROR, 0, 0, "Domain: discovery failed. Error was %d", o.status);
            log(_debug_domain, ERROR, 0, 0, "    (%d) %s", o.status,
                DirError::getErrorDescription(o.status));
            return o.status;
        case Outcome::Succeeded:
            break;
    }
    log(_debug_domain, INFO, 0, 0, "Domain: Discovery Succeeded");
    return 0;
}

// Both certificates travel as PEM text, and _oldCert and _oldKey also identify this side of the
// connection. Null covers both no pending upgrade and every failure; a success without a text
// returns an allocated empty string, which the caller must free as well.
char* Domain::upgradeCert(const char* host, const char* port) {
    if (!_oldCert) return nullptr;
    log(_debug_domain, INFO, 0, 0, "Domain: upgrade server certificate. host = %s, port = %s",
        orNull(host), orNull(port));
    std::string oldPem = pem(_oldCert);
    std::string newPem = pem(_newCert);
    auto* m = new Message(4);
    m->writeString(oldPem.c_str());
    // With no new certificate a null string is written instead of the empty text that pem returns.
    m->writeString(_newCert ? newPem.c_str() : nullptr);
    Outcome o = exchange(_oldCert, _oldKey, host, port, m, _shortWaitMs, "Domain: Connect OK");
    switch (o.kind) {
        case Outcome::NotConnected:
            log(_debug_domain, ERROR, 0, 0,
                "Unable to perform domain operation on host %s, not connected", orNull(host));
            return nullptr;
        case Outcome::Timeout:
            log(_debug_domain, ERROR, 0, 0,
                "Unable to perform domain operation on host %s, timeout", orNull(host));
            return nullptr;
        case Outcome::Failed:
            log(_debug_domain, ERROR, 0, 0,
                "Unable to perform domain operation on host %s, rv = %d: ", orNull(host), o.status);
            return nullptr;
        case Outcome::Succeeded:
            break;
    }
    // The text carries the new key: its length only.
    log(_debug_domain, INFO, 0, 0,
        "Auto upgrade of domain cert for %s was successful. New key: %zu bytes", orNull(host),
        o.text.size());
    return strdup(o.text.c_str());
}

void Domain::setDiscoverGroups(const char* groups) {
    log(_debug_domain, INFO, 0, 0, "Domain: Groups will be: %s", orNull(groups));
    // Copied before the old value is freed, so passing the current _discoverGroups pointer back in
    // works.
    char* copy = groups ? strdup(groups) : nullptr;
    free(_discoverGroups);
    _discoverGroups = copy;
}

bool Domain::recentCertUpgrade() {
    return _oldCert != nullptr;
}

void Domain::setOldCertAndKey(X509* cert, EVP_PKEY* key) {
    log(_debug_domain, INFO, 0, 0,
        "Domain: Old certificates were found that will be used to automatically upgrade agent "
        "stores");
    log(_debug_domain, INFO, 0, 0, "Domain:     These certificats will be removed after 30 days");
    _oldCert = cert;
    _oldKey = key;
}

void Domain::setNewCert(const X509* cert) {
    // The const is cast away only to fit the field; in this code the certificate is just read, by
    // pem.
    _newCert = const_cast<X509*>(cert);
}
