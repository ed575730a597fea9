/*
 * Opens a TCP port and turns each socket accepted on it into a Connection. Callers enter through
 * create and bind, which hand their work to the coms thread as ops. A bind then sleeps on
 * _bindBlock until doBind or tryBind reaches finishBind with a result. From there handleEvent
 * drives everything: one timer repeats a bind attempt, another ends a pause in accepting, and the
 * listening socket's own event leads to accept. Whether that event is on depends on the pause flag
 * and the count of pending connections, so a change to either must be followed by
 * updateAcceptEvent.
 */
#include "coms/connector.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "coms/comsthread.h"
#include "coms/tlsutil.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"

bool Connector::_haveInit = false;
const SSL_METHOD* Connector::_meth = nullptr;
OpTarget* Connector::_ct = nullptr;
AsyncOpTarget* Connector::_bt = nullptr;
// A port that stays in use costs 19 pauses of 4000 ms, about 76 s: the twentieth attempt gives up
// instead of setting the timer.
int Connector::_bindRetryMs = 4000;
int Connector::_bindAttempts = 20;

int s_portNumber(const char* text);
void s_comsForkChild();
void s_comsForkPrepare();
void s_comsForkChildDetach();
void s_comsForkParent();
void s_tlsForkPrepare();
void s_tlsForkParent();
void s_tlsForkChild();

namespace {

struct CreateConnectorOp : DeferredOp {
    ConnectorListener* listener;
    X509* cert;
    EVP_PKEY* key;
    int flags;
};

class ConnectorOpTarget : public OpTarget {
  public:
    // The new object's address travels back as the op's integer result, and create casts it to a
    // pointer again.
    int64_t execute(DeferredOp* op) override {
        auto* c = static_cast<CreateConnectorOp*>(op);
        auto* connector = new Connector(c->listener, c->cert, c->key, c->flags);
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(connector));
    }
};

struct BindOp : DeferredOp {
    Connector* connector;
    // Holds 63 characters and the terminating zero; bind's snprintf cuts a longer name.
    char port[64];
};

class BindOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        auto* b = static_cast<BindOp*>(op);
        // Returning from here does not mean that the port is bound: the result goes through
        // finishBind, perhaps many timer rounds later.
        b->connector->doBind(b->port);
        return 0;
    }
};

}  // namespace

void Connector::makeTargets() {
    _ct = new ConnectorOpTarget();
    _bt = new BindOpTarget();
}

Connector* Connector::create(ConnectorListener* listener, X509* cert, EVP_PKEY* key, int flags) {
    // Must come first: the targets, _ct among them, are made when the coms thread starts.
    if (!ensureComsThread()) return nullptr;
    if (flags & kFork) s_installForkHandlers();
    CreateConnectorOp op;
    op.listener = listener;
    op.cert = cert;
    op.key = key;
    op.flags = flags;
    int64_t r = op.execute(_ct);
    if (r == kOpTargetOwnerThread) return nullptr;
    return reinterpret_cast<Connector*>(static_cast<intptr_t>(r));
}

Connector::Connector(ConnectorListener* listener, X509* cert, EVP_PKEY* key, int flags)
    : _listener(listener), _flags(flags) {
    if (flags & kNoTLS) return;
    // The flag has no lock because create runs this constructor on the coms thread.
    if (!_haveInit) {
        _meth = TLS_server_method();
        _haveInit = true;
    }
    _ctx = SSL_CTX_new(_meth);
    if (!_ctx) return;
    s_setupTLSContext(_ctx);
    SSL_CTX_set_msg_callback(_ctx, _mesg_callback_connector);
    // The callback gets the address of _name, not its text: the array is still empty here and bind
    // fills it later.
    SSL_CTX_set_msg_callback_arg(_ctx, _name);
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, verify_callback);
    // Sessions of a context that asks for client certificates can only be
    // resumed under an id context.
    static const unsigned char kSessionContext[] = "vantrel-connector";
    SSL_CTX_set_session_id_context(_ctx, kSessionContext, sizeof kSessionContext - 1);
    char errors[512];
    // The order matters: the key is checked against the certificate loaded before it. A failure is
    // only logged, and _ctx is kept.
    if (SSL_CTX_use_certificate(_ctx, cert) != 1) {
        s_takeSSLErrors(errors, sizeof errors);
        log(_debug_coms, 5, 0, 0, "Connector: unable to use certificate: %s", errors);
        dumpCert(cert);
    } else if (SSL_CTX_use_PrivateKey(_ctx, key) != 1) {
        s_takeSSLErrors(errors, sizeof errors);
        log(_debug_coms, 5, 0, 0, "Connector: unable to use private key: %s", errors);
    } else if (SSL_CTX_check_private_key(_ctx) != 1) {
        // The failed check leaves entries in the thread's OpenSSL error queue, where a later TLS
        // call could take them for its own.
        ERR_clear_error();
        log(_debug_coms, 5, 0, 0,
            "Connector: Private key does not match the certificate public key");
        dumpCert(cert);
    } else if (_debug_coms <= 1) {
        log(_debug_coms, 1, 0, 0, "Connector: SSL context created with certificate: ");
        dumpCert(cert);
    }
}

void Connector::setListenQueueSize(int size) {
    _backlog = size;
}

int Connector::bind(const char* port) {
    snprintf(_name, sizeof _name, "X-%s", port ? port : "");
    if (!port || !ensureComsThread()) return -1;
    // Waiting here on the coms thread would block the very thread that has to run doBind.
    if (_bt->isOwnerThread()) {
        log(0, "%s: bind called on the coms thread: refused", _name);
        return -1;
    }
    _bindBlock.lock();
    // Cleared before the op is handed over; clearing it later could wipe out a result already
    // posted and leave the wait without end.
    _bindDone = false;
    _bindBlock.unlock();
    auto* op = new BindOp();
    op->connector = this;
    snprintf(op->port, sizeof op->port, "%s", port);
    op->execute(_bt);
    _bindBlock.lock();
    while (!_bindDone) _bindBlock.wait();
    int result = _bindResult;
    _bindBlock.unlock();
    return result;
}

// Each path that ends a bind has to come here, or the caller of bind sleeps on. A path that only
// sets the retry timer does not.
void Connector::finishBind(int result) {
    _bindBlock.lock();
    _bindResult = result;
    _bindDone = true;
    _bindBlock.broadcast();
    _bindBlock.unlock();
}

void Connector::doBind(const char* port) {
    log(_debug_coms, 3, 0, 0, "%s: binding to port: %s", _name, port);
    if (_socket >= 0) {
        log(_debug_coms, 5, 0, 0, "%s: already bound", _name);
        finishBind(-1);
        return;
    }
    _socket = socket(AF_INET, SOCK_STREAM, 0);
    if (_socket < 0) {
        log(_debug_coms, 5, errno, 0, "%s: Unable to open socket", _name);
        finishBind(-1);
        return;
    }
    s_setnonblocking(_socket);
    int one = 1;
    // Lets a restarted process bind while old connections on the port are still in TIME_WAIT.
    setsockopt(_socket, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    _port = s_portNumber(port);
    if (_port == 0) {
        log(_debug_coms, 5, 0, 0, "%s: getservbyname: Unable to find service", _name);
        ::close(_socket);
        _socket = -1;
        finishBind(-1);
        return;
    }
    _attempt = 0;
    tryBind();
}

// Makes one attempt on the socket doBind opened; the retry timer comes back here with the same
// socket.
void Connector::tryBind() {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(_port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    _attempt++;
    if (::bind(_socket, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        int err = errno;
        if (err == EADDRINUSE && _attempt < _bindAttempts) {
            log(_debug_coms, 5, err, 0, "bind: port still in use. Will retry...");
            // From a timer: the coms thread serves the other connections
            // meanwhile.
            if (!_retryTimer) _retryTimer = new TimerEvent(this);
            _retryTimer->set(_bindRetryMs);
            return;
        }
        log(_debug_coms, 5, err, 0, "bind: Unable to bind to port");
        ::close(_socket);
        _socket = -1;
        finishBind(-1);
        return;
    }
    if (listen(_socket, _backlog) != 0) {
        ::close(_socket);
        _socket = -1;
        log(_debug_coms, 5, errno, 0, "%s: Unable to listen() on port", _name);
        finishBind(-1);
        return;
    }
    // Made only once the socket listens; until then updateAcceptEvent finds no event and does
    // nothing.
    _acceptEvent = new FdEvent(this, _socket, 1);
    updateAcceptEvent();
    finishBind(0);
}

bool Connector::newConnection(Connection* connection, int type) {
    return _listener ? _listener->newConnection(connection, type) : false;
}

void Connector::handleEvent(Event* event) {
    if (event == _retryTimer) {
        tryBind();
        return;
    }
    if (event == _acceptTimer) {
        _acceptPaused = false;
        updateAcceptEvent();
        return;
    }
    accept();
}

void Connector::updateAcceptEvent() {
    if (!_acceptEvent) return;
    // With a limit of 512, the 512th pending connection turns the event off and the next
    // pendingDone turns it on, unless a pause is running.
    _acceptEvent->enabled(!_acceptPaused && _pending.load() < _maxPending);
}

// Has to be called once for each connection counted in accept: a missed call shrinks the room for
// new peers for good.
void Connector::pendingDone() {
    --_pending;
    updateAcceptEvent();
}

void Connector::accept() {
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    ++_acceptCalls;
    int fd = ::accept(_socket, reinterpret_cast<struct sockaddr*>(&sa), &len);
    if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
            // The peer stays in the listen queue; retrying at once would only
            // fail again, as fast as the loop can turn.
            _acceptPauseMs = _acceptPauseMs == 0 ? 100 : std::min(_acceptPauseMs * 2, 1000);
            // The count comes first in the test, so silent pauses are counted too. Logged are the
            // first pause and each 100 ms one that starts a new run of failures; those of 200,
            // 400, 800 and 1000 ms are not.
            if (_acceptPauses.fetch_add(1) == 0 || _acceptPauseMs == 100)
                log(_debug_coms, 5, err, 0, "%s: accept failed: accepting paused for %d ms",
                    _name, _acceptPauseMs);
            _acceptPaused = true;
            if (!_acceptTimer) _acceptTimer = new TimerEvent(this);
            _acceptTimer->set(_acceptPauseMs);
            updateAcceptEvent();
        }
        return;  // anything else (a peer that left, say) is the peer's
    }
    _acceptPauseMs = 0;
    s_setnonblocking(fd);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char peer[32];
    s_inet_ntoa(peer, sizeof peer, sa.sin_addr.s_addr);
    if (_flags & kFork) {
        pid_t pid = fork();
        if (pid != 0) {
            ::close(fd);  // the parent, or a failed fork
            return;
        }
        // The child serves this one connection: it closes the listening
        // socket and lets go of everything else the parent watches.
        s_comsForkChildDetach();
    }
    // Counted until its type exchange ends (the connection reports it).
    ++_pending;
    updateAcceptEvent();
    // No pointer is kept: until pendingDone, the connector knows the connection only as one in
    // _pending.
    new Connection(this, fd, peer, (_flags & kNoTLS) != 0);
}

// ---- fork handlers ----

namespace {

// Each lock is taken before the fork and left after it on both sides, so
// the child never inherits one that a vanished thread held.
void forkPrepare() {
    s_logForkPrepare();
    s_comsForkPrepare();
    s_tlsForkPrepare();
}

// Leaves the locks in the reverse of the order forkPrepare took them. A lock added there needs its
// release both here and in forkChild.
void forkParent() {
    s_tlsForkParent();
    s_comsForkParent();
    s_logForkParent();
}

void forkChild() {
    s_tlsForkChild();
    s_comsForkChild();
    s_logForkChild();
}

}  // namespace

void s_installForkHandlers() {
    static std::once_flag once;
    // pthread_atfork adds handlers and never replaces them, so a second registration would take
    // every lock twice at each fork.
    std::call_once(once, [] { pthread_atfork(forkPrepare, forkParent, forkChild); });
}
