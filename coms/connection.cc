// The coms thread, the requests other threads queue to it, and the lifetime of
// a connection: reference locks, destruction, cleanup.

#include "coms/connection.h"

#include <netdb.h>
#include <openssl/err.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <vector>

#include "coms/comsthread.h"
#include "coms/connector.h"
#include "coms/tlsutil.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"

Connection::ComsThreadContext* context = nullptr;
bool Connection::_writeConnectMessages = false;
std::atomic<int> _n_connections{0};

namespace {

std::atomic<pthread_t> _comsThreadId{0};
std::atomic<bool> _comsThreadRunning{false};
// A pointer so that the child of a fork can start afresh.
std::once_flag* _comsOnce = new std::once_flag;

ClientResolver _resolver;

struct CreateOp : DeferredOp {
    const char* host;
    const char* port;
    X509* cert;
    EVP_PKEY* key;
    int type;
};

class ConnectionOpTarget : public OpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        auto* c = static_cast<CreateOp*>(op);
        auto* conn = new Connection(c->host, c->port, c->cert, c->key, c->type, false);
        return static_cast<int64_t>(reinterpret_cast<intptr_t>(conn));
    }
};

// Every asynchronous request of a connection, in one FIFO so that requests of
// one thread run in the order they were made (a send before a close or a
// destroy is written first).
struct ConnOp : DeferredOp {
    enum Kind { Connect, Destroy, Send, Close, Release, Overflow };
    ConnOp(Kind k, Connection* c) : kind(k), connection(c) {}
    ~ConnOp() override {
        delete message;
        delete event;
        if (release) release(releaseObject);
    }
    Kind kind;
    Connection* connection;
    Message* message = nullptr;
    int64_t messageBytes = 0;
    DelayedEvent* event = nullptr;
    void (*release)(void*) = nullptr;
    void* releaseObject = nullptr;
};

class ComsOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override {
        auto* o = static_cast<ConnOp*>(op);
        switch (o->kind) {
            case ConnOp::Connect:
                o->connection->doConnectOp();
                break;
            case ConnOp::Destroy:
                o->connection->doDestroy();
                break;
            case ConnOp::Send: {
                Message* m = o->message;
                o->message = nullptr;
                o->connection->doQueuedSend(m, o->messageBytes);
                break;
            }
            case ConnOp::Close:
                o->connection->doClose();
                break;
            case ConnOp::Release:
                break;  // the operation's destructor frees the event
            case ConnOp::Overflow:
                o->connection->doOverflow();
                break;
        }
        return 0;
    }

    // Small frames of one batch of requests were joined per connection: they
    // go out now, before the loop waits again.
    void processQueue() override {
        AsyncOpTarget::processQueue();
        flushBatches();
    }
};

// Connections holding joined frames, in the order they began (coms thread).
std::vector<Connection*> _batched;

void queueOp(ConnOp* op) {
    op->execute(context->ops);
}

// Host lookups off the coms thread.
struct ResolveOp : DeferredOp {
    ResolveOp(const char* h, Connection* c) : host(strdup(h ? h : "")), connection(c) {}
    ~ResolveOp() override { free(host); }
    char* host;
    Connection* connection;
};

class ResolverPool : public ThreadPool {
  public:
    ResolverPool() : ThreadPool(2) {}
    void run(DeferredOp* op) override {
        auto* r = static_cast<ResolveOp*>(op);
        uint32_t address = 0;
        int error = -3;
        struct hostent entry;
        struct hostent* result = nullptr;
        size_t size = 2048;
        for (int tries = 0; tries < 4; tries++) {
            char* buffer = static_cast<char*>(malloc(size));
            if (!buffer) break;
            errno = 0;
            int rc = s_gethostbyname(r->host, &entry, buffer, size, &result);
            bool tooSmall = rc != 0 && errno == ERANGE;
            if (rc == 0 && result && result->h_addrtype == AF_INET && result->h_addr_list[0]) {
                memcpy(&address, result->h_addr_list[0], 4);
                error = 0;
            }
            free(buffer);
            if (!tooSmall) break;
            size *= 4;
        }
        r->connection->resolveComplete(address, error);
        r->connection->removeLock();
    }
};

constinit NoDestroy<CriticalBlock> _poolLockStore;
CriticalBlock& _poolLock = _poolLockStore.value;
ResolverPool* _pool = nullptr;

ResolverPool* resolverPool() {
    CriticalBlockGuard g(_poolLock);
    if (!_pool) _pool = new ResolverPool();
    return _pool;
}

char* dupOrNull(const char* s) {
    return s ? strdup(s) : nullptr;
}

}  // namespace

Resolver* resolver = &_resolver;

// ---- the coms thread ----

void ComsHelper::run() {
    // Every socket write of the process runs here: a peer that went away
    // costs an EPIPE, never the process (Linux has no SO_NOSIGPIPE).
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    _comsThreadId = pthread_self();
    _tc = ThreadContext::get();
    Connector::makeTargets();
    context = new Connection::ComsThreadContext{new ConnectionOpTarget(), new ComsOpTarget()};
    _comsThreadRunning = true;
    setInitialized();
    ThreadContext::get()->addPerf("coms");
    while (!_stop) {
        // Slices of the 5000 ms round: a stop request is seen within 500 ms,
        // and deferred deletions run well within each round.
        Reactor::run(500);
        processLaterList();
    }
    _comsThreadRunning = false;
}

void ComsHelper::requestStop() {
    _stop = true;
    if (ThreadContext* tc = _tc.load()) tc->nudge();
}

namespace {

// After the threads that post to it (their stages are lower). The thread
// object and every connection are kept: owners destroyed later by exit still
// post to its queue, which nobody drains any more.
void stopComsAtExit() {
    DaemonThread::stopForExit(_comsThread.load(std::memory_order_acquire));
}

}  // namespace

bool ensureComsThread() {
    std::call_once(*_comsOnce, [] {
        auto* t = new ComsHelper();
        _comsThread.store(t, std::memory_order_release);
        t->start();
        DaemonThread::stopAtExit(kExitStageComs, stopComsAtExit);
    });
    return _comsThread.load(std::memory_order_acquire) != nullptr && _comsThreadRunning.load();
}

// In the child of a fork the copied coms thread runs on (it is the one thread
// there); the resolver's threads did not survive and start again on use.
void s_comsForkChild() {
    _poolLock.exit();
    _pool = nullptr;
}

// In the child of an accepting fork: the copied reactor still watches every
// socket and timer of the parent. The child lets go of all of them, so it
// neither reads the parent's connections nor keeps their sockets open.
void s_comsForkChildDetach() {
    ThreadContext* tc = ThreadContext::get();
    std::vector<FdEvent*> fds;
    for (FdEvent* e = tc->_fdHead; e; e = e->_next) fds.push_back(e);
    std::vector<TimerEvent*> timers;
    // Every queue of every delay: the queues' links do not chain them all.
    tc->_timerLock.enter();
    tc->scheduledTimers(timers);
    tc->_timerLock.exit();
    for (FdEvent* e : fds) {
        if (auto* c = dynamic_cast<Connection*>(e->_handler)) c->_socket = -1;
        if (auto* k = dynamic_cast<Connector*>(e->_handler)) k->_socket = -1;
        ::close(e->_fd);
        e->enabled(false);
    }
    for (TimerEvent* t : timers) t->enabled(false);
}

void s_comsForkPrepare() {
    _poolLock.enter();
}

void s_comsForkParent() {
    _poolLock.exit();
}

void s_comsAdoptCurrentThread() {
    _comsThreadId = pthread_self();
}

// ---- requests from other threads ----

bool Connection::onComsThread() const {
    return isComsThread();
}

bool Connection::isComsThread() {
    return pthread_equal(pthread_self(), _comsThreadId.load()) != 0;
}

Connection* Connection::create(const char* host, const char* port, X509* cert, EVP_PKEY* key,
                               int type) {
    if (!host || !port) return nullptr;
    if (!ensureComsThread()) return nullptr;
    if (pthread_equal(pthread_self(), _comsThreadId.load())) {
        log(0, "Connection::create called on the coms thread: refused");
        return nullptr;
    }
    // Made here, on the caller's thread, so the coms thread never generates it.
    if (!key) s_prepareAnonymousKey();
    CreateOp op;
    op.host = host;
    op.port = port;
    op.cert = cert;
    op.key = key;
    op.type = type;
    int64_t r = op.execute(context->create);
    if (r == kOpTargetOwnerThread) return nullptr;
    return reinterpret_cast<Connection*>(static_cast<intptr_t>(r));
}

int Connection::connect() {
    if (!ensureComsThread()) return 0;
    if (!_key && !onComsThread()) s_prepareAnonymousKey();
    addLock();
    queueOp(new ConnOp(ConnOp::Connect, this));
    return 0;
}

int Connection::send(Message* message) {
    if (!_complete || _closeSent || _closeRequested || _overflowed) {
        delete message;
        return -10;
    }
    int64_t bytes = 9;
    for (auto* b = message->_firstBuffer; b; b = b->_next) bytes += static_cast<int64_t>(b->_used);
    // Holding reads bounds answers; output the owner makes on its own (change
    // notifications, say) to a peer that takes nothing is bounded here: past
    // the ceiling the peer is dropped rather than followed. One message, of
    // whatever size, still goes when less than the ceiling waits.
    if (_outputLimit != 0 && outputBytes() > _outputLimit * kOutputCeilingFactor) {
        delete message;
        if (!_overflowed.exchange(true)) {
            log(0, "%s: %zu bytes wait for a peer that does not take them: dropping it", _name,
                outputBytes());
            addLock();
            queueOp(new ConnOp(ConnOp::Overflow, this));
        }
        return -10;
    }
    if (onComsThread() && !_closeAfterSend && !_cleanupCalled) {
        // On the coms thread (a listener answering, say) the frame is written
        // at once: no queued operation, no wake-up of our own loop. What TLS
        // does not take is queued as always; a failure is met by the next
        // write from the loop, never by a callback inside the caller's.
        _deferWriteErrors = true;
        writeMessage(message);
        _deferWriteErrors = false;
        return 0;
    }
    addLock();
    auto* op = new ConnOp(ConnOp::Send, this);
    op->message = message;
    // Counted as output at once, so that a read pass that answers many
    // requests from its callbacks sees the answers it has made.
    op->messageBytes = bytes;
    _sendBytes += bytes;
    queueOp(op);
    return 0;
}

void Connection::detachListener() {
    _handlerBlock.lock();
    _listener = nullptr;
    // A callback running on the coms thread finishes before the caller goes
    // on; from inside a callback there is nothing to wait for.
    if (!onComsThread()) {
        while (_inHandler) _handlerBlock.wait();
    }
    _handlerBlock.unlock();
}

int Connection::close() {
    log(_debug_coms, 2, 0, 0, "%s: close() called", _name);
    _closeRequested = true;
    detachListener();
    addLock();
    queueOp(new ConnOp(ConnOp::Close, this));
    return 0;
}

void Connection::destroy(Connection* connection) {
    connection->addLock();
    connection->destroyHeld();
}

// The rest of destroy, with its lock already taken.
void Connection::destroyHeld() {
    log(_debug_coms, 2, 0, 0, "%s: destory() called", _name);
    _closeRequested = true;
    detachListener();
    if (onComsThread() && _inHandler) _destroyInHandler = true;
    queueOp(new ConnOp(ConnOp::Destroy, this));
}

void Connection::releaseDelayedEvent(DelayedEvent* event) {
    auto* op = new ConnOp(ConnOp::Release, nullptr);
    op->event = event;
    queueOp(op);
}

void Connection::releaseLater(void (*fn)(void*), void* object) {
    if (fn == nullptr) return;
    auto* op = new ConnOp(ConnOp::Release, nullptr);
    op->release = fn;
    op->releaseObject = object;
    if (context == nullptr) {
        delete op;
        return;
    }
    queueOp(op);
}

void Connection::addLock() {
    if (_deleted) _vantrel_assert("!_deleted", "coms", __LINE__);
    int count;
    {
        CriticalBlockGuard g(_lockBlock);
        if (_locks < 0) _vantrel_assert("_locks > 0", "coms", __LINE__);
        count = ++_locks;
    }
    log(_debug_coms, 2, 0, 0, "%s: connection add lock count: %d", _name, count);
}

void Connection::removeLock() {
    if (_deleted) _vantrel_assert("!_deleted", "coms", __LINE__);
    bool destroyNow = false;
    {
        CriticalBlockGuard g(_lockBlock);
        if (_locks <= 0) {
            _vantrel_assert("_locks > 0", "coms", __LINE__);
            return;
        }
        int count = --_locks;
        bool waiting = _waitingDestroy;
        // Logged inside the block: once it is left the coms thread may delete
        // the connection.
        log(_debug_coms, 2, 0, 0, "%s: connection remove lock count: %d, waitingDestroy = %d",
            _name, count, waiting);
        if (count == 0 && waiting) {
            log(_debug_coms, 2, 0, 0, "%s: calling destroy: %d", _name, count);
            // The destroy's own lock, taken before anyone can find none.
            _locks = 1;
            destroyNow = true;
        }
    }
    if (destroyNow) destroyHeld();
}

void Connection::resolveComplete(uint32_t address, int error) {
    const unsigned char* a = reinterpret_cast<const unsigned char*>(&address);
    bool requeue;
    bool inDoConnect;
    {
        CriticalBlockGuard g(_lockBlock);
        inDoConnect = _inDoConnect;
        _resolveError = error;
        _address = address;
        _resolved = true;
        requeue = !_inDoConnect;
    }
    log(_debug_coms, 2, 0, 0, "%s: resolve completes: %s -> %u.%u.%u.%u (inDoConnect = %d)", _name,
        _host ? _host : "", a[0], a[1], a[2], a[3], inDoConnect);
    if (requeue) {
        addLock();
        queueOp(new ConnOp(ConnOp::Connect, this));
    }
}

void ClientResolver::resolve(const char* host, Connection* connection) {
    connection->addLock();
    resolverPool()->queue(new ResolveOp(host, connection));
}

// ---- construction ----

void Connection::init() {
    _context = context;
    _writeHead = _writeTail = nullptr;
    _latency = -1;
    _drift = 0;
    memset(_ldBytes, 0, sizeof _ldBytes);
    _ldCount = -1;
    _ldKind = 0;
    _connectionInfo = nullptr;
    _readEvent = _writeEvent = nullptr;
    _heartbeatTimer = _lostTimer = _resumeTimer = nullptr;
    _incoming = nullptr;
    _address = 0;
    _resolved = false;
    _resolveError = 0;
    _inDoConnect = false;
    _noTLS = false;
    _inDtor = false;
    _host = _port = nullptr;
    _cert = nullptr;
    _key = nullptr;
    _mode = 1;
    _socket = -1;
    _forceV0 = false;
    _ssl = nullptr;
    _peerCert = nullptr;
    _ctx = nullptr;
    _peerAddress = nullptr;
    _inHandler = false;
    _destroyInHandler = false;
    _waitingDestroy = false;
    _typeVer = 0;
    _typeCount = -1;
    _typeV2 = false;
    _timingCount = -1;
    _complete2Count = -1;
    _readBufferSize = 16384;
    _readBuffer = static_cast<unsigned char*>(malloc(_readBufferSize));
    _queuedBytes = 0;
    _closeAfterSend = false;
    _bytesSent = _bytesReceived = 0;
    _serverVersion = 1;
    _name[0] = '\0';
    _listener = nullptr;
    _connector = nullptr;
    _closeSent = false;
    _complete = false;
    _cleanupCalled = false;
    _dispatched = false;
    _typeFlag = false;
    _anonCert = nullptr;
    _anonKey = nullptr;
    _lastRead = 0;
    _t_lost = 20000;
    _t_heartbeat = 4500;
    _timingEnabled = false;
    _locks = 0;
    _deleted = false;
    _latentDestroy = false;
    _latencyEnabled = false;
}

Connection::Connection(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type,
                       bool flag) {
    init();
    _type = type;
    snprintf(_name, sizeof _name, "C-%s:%s", host, port);
    log(_debug_coms, 2, 0, 0, "%s: server connection created", _name);
    _host = dupOrNull(host);
    _port = dupOrNull(port);
    _cert = cert;
    _key = key;
    _typeFlag = flag;
    size_t n = strlen(_host);
    if (n >= 4 && strcmp(_host + n - 3, ":v0") == 0) {
        log(_debug_coms, 3, 0, 0, "%s: forcing version zero", _name);
        _host[n - 3] = '\0';
        _forceV0 = true;
    }
    ++_n_connections;
}

Connection::Connection(Connector* connector, int socket, const char* peerAddress, bool noTLS) {
    init();
    snprintf(_name, sizeof _name, "S-%s", peerAddress ? peerAddress : "");
    _noTLS = noTLS;
    _socket = socket;
    _connector = connector;
    _peerAddress = dupOrNull(peerAddress);
    ++_n_connections;
    log(_debug_coms, 2, 0, 0, "%s: new connection", _name);
    _outputLimit = connector->_outputLimit;
    _pendingCounted = true;
    _mode = noTLS ? 1 : 3;
    createEvents();
    // From accept, whatever the peer sends meanwhile: reads renew only the
    // lost timer.
    _typeTimer = new TimerEvent(this);
    _typeTimer->set(connector->_typeTimeout);
    if (noTLS) return;
    if (!connector->_ctx || !(_ssl = SSL_new(connector->_ctx))) {
        log(_debug_coms, 5, 0, 0, "%s: no TLS context to accept with", _name);
        cleanup();
        return;
    }
    SSL_set_fd(_ssl, _socket);
    // As on a client: few reads for many records.
    SSL_set_read_ahead(_ssl, 1);
    SSL_set_info_callback(_ssl, _state_callback);
    SSL_set_app_data(_ssl, this);
    ERR_clear_error();
    errno = 0;
    int r = SSL_accept(_ssl);
    _ioErrno = errno;
    if (r == 1) {
        onHandshakeComplete();
    } else if (r < 0) {
        handleSSLError(r, 3);
    }
    // 0: the peer broke off at once; the lost timer ends it.
}

Connection::~Connection() {
    _deleted = true;
    log(_debug_coms, 2, 0, 0, "%s: ~Connection", _name);
    _inDtor = true;
    cleanup();
    delete _readEvent;
    delete _writeEvent;
    delete _heartbeatTimer;
    delete _lostTimer;
    delete _resumeTimer;
    delete _typeTimer;
    EVP_PKEY_free(_anonKey);
    X509_free(_anonCert);
    X509_free(_peerCert);
    free(_connectionInfo);
    // Kept to the end: the resolver's thread may still log the host.
    free(_host);
    free(_port);
    --_n_connections;
}

void connectionDeleteFn(void* connection) {
    auto* c = static_cast<Connection*>(connection);
    log(_debug_coms, 2, 0, 0, "%s: connection deleted", c->getName());
    delete c;
}

// ---- operations on the coms thread ----

void Connection::doConnectOp() {
    int code = doConnect();
    if (code != 0) notifyNoConnect(code);
    removeLock();
}

void Connection::doSend(Message* message, int64_t counted) {
    if (_deleted) _vantrel_assert("!_deleted", "coms", __LINE__);
    _sendBytes -= counted;
    writeMessage(message);
    if (!_cleanupCalled) afterOutputProgress();
    removeLock();
}

void Connection::doQueuedSend(Message* message, int64_t counted) {
    if (_deleted) _vantrel_assert("!_deleted", "coms", __LINE__);
    _sendBytes -= counted;
    writeMessage(message, true);
    if (!_cleanupCalled) afterOutputProgress();
    removeLock();
}

void flushBatches() {
    // A flush may end a connection (its callbacks may send to others): the
    // list is taken first, and a connection joins it again only with new
    // frames.
    std::vector<Connection*> batched;
    batched.swap(_batched);
    for (Connection* c : batched) c->flushBatch();
}

void Connection::flushBatch() {
    if (_batchLen == 0) return;
    size_t n = _batchLen;
    _batchLen = 0;
    // writeBytes copies what TLS does not take, so the buffer is free again
    // when it returns.
    writeBytes(_batch.get(), n);
    // Not kept between batches: a fleet of idle connections holds none.
    _batch.reset();
}

void Connection::writeMessage(Message* message, bool join) {
    if (_waitingDestroy || _closeSent) {
        delete message;
        return;
    }
    if (!message->_firstBuffer) message->appendBytes(nullptr, 0);
    size_t total = 0;
    for (auto* b = message->_firstBuffer; b; b = b->_next) total += b->_used;
    size_t payload = total - 9;
    if (payload < 1 || payload >= 0x50000000) {
        // The peer would refuse the header and drop the connection.
        log(0, "%s: write: refusing a message of %zu bytes of payload", _name, payload);
        delete message;
        return;
    }
    log(_debug_coms, 2, 0, 0, "%s: write: sending %d bytes of payload", _name,
        static_cast<int>(payload));
    unsigned char* h = reinterpret_cast<unsigned char*>(message->_firstBuffer->_data);
    uint32_t len = static_cast<uint32_t>(payload);
    h[1] = static_cast<unsigned char>(len >> 24);
    h[2] = static_cast<unsigned char>(len >> 16);
    h[3] = static_cast<unsigned char>(len >> 8);
    h[4] = static_cast<unsigned char>(len);
    // Small frames of one batch of requests share records: the batch is
    // written when the requests have all run (or when it is full, or before
    // any other write of the connection, which keeps the order). Only while
    // nothing is queued: then the queue joins them itself.
    if (join && total < kGatherBytes && !_writeHead && !_closeAfterSend && !_cleanupCalled) {
        if (_batchLen + total > kGatherBytes) flushBatch();
        if (!_writeHead && !_cleanupCalled) {
            if (!_batch) _batch.reset(new char[kGatherBytes]);
            if (_batchLen == 0) _batched.push_back(this);
            for (auto* b = message->_firstBuffer; b; b = b->_next) {
                memcpy(_batch.get() + _batchLen, b->_data, b->_used);
                _batchLen += b->_used;
            }
            delete message;
            return;
        }
    }
    flushBatch();
    if (_writeHead && !_cleanupCalled) {
        // Behind a queue nothing goes to TLS now: the frame joins the queue
        // as it stands, runs of small buffers copied together, large ones
        // lent, without a pass through the gather buffer.
        bool lent = false;
        for (auto* b = message->_firstBuffer; b; b = b->_next) {
            if (b->_used >= kGatherBytes) {
                if (queueBytes(b->_data, b->_used, true)) lent = true;
                continue;
            }
            size_t run = 0;
            for (auto* r = b; r && r->_used < kGatherBytes && run < kGatherBytes; r = r->_next)
                run += r->_used;
            if (b->_used > 0)
                saveWriteQueue(b->_data, b->_used, run < kGatherBytes ? run : kGatherBytes);
        }
        if (lent && _lastLent)
            _lastLent->owner = message;
        else
            delete message;
        _lastLent = nullptr;
        if (_closeAfterSend) cleanup();
        return;
    }
    // Records as full as TLS makes them: the header and small buffers are
    // joined in the gather buffer (reused, never one per frame) up to one
    // record's worth; a large buffer met with nothing gathered goes as it
    // stands, without another copy.
    // One gather buffer per thread, not per connection; a write nested in
    // this one (a failure's callbacks sending elsewhere) finds it taken and
    // uses its own.
    static thread_local std::unique_ptr<char[]> t_gather;
    std::unique_ptr<char[]> gather = std::move(t_gather);
    if (!gather) gather.reset(new char[kGatherBytes]);
    char* g = gather.get();
    size_t held = 0;
    // What TLS does not take of a large buffer waits in the queue as it
    // stands: the queue then holds the message instead of a copy.
    bool lent = false;
    for (auto* b = message->_firstBuffer; b && !_cleanupCalled; b = b->_next) {
        const char* p = b->_data;
        size_t n = b->_used;
        while (n > 0 && !_cleanupCalled) {
            if (held == 0 && n >= kGatherBytes) {
                if (writeBytes(p, n, true)) lent = true;
                break;
            }
            size_t k = n < kGatherBytes - held ? n : kGatherBytes - held;
            memcpy(g + held, p, k);
            held += k;
            p += k;
            n -= k;
            if (held == kGatherBytes) {
                writeBytes(g, held);
                held = 0;
            }
        }
    }
    if (held > 0) writeBytes(g, held);
    if (!t_gather) t_gather = std::move(gather);
    if (lent && !_cleanupCalled && _lastLent)
        _lastLent->owner = message;
    else
        delete message;
    _lastLent = nullptr;
    if (_closeAfterSend) cleanup();
}

void Connection::doOverflow() {
    if (!_cleanupCalled) onLostTimer();
    removeLock();
}

void Connection::doClose() {
    if (_complete && !_closeSent) {
        log(_debug_coms, 2, 0, 0, "%s: sending C_CLOSE", _name);
        sendControl(C_CLOSE);
        _closeSent = true;
    }
    removeLock();
}

void Connection::doDestroy() {
    // Frames joined before the destroy was asked for go first.
    flushBatch();
    if (_writeHead) {
        if (!_latentDestroy) {
            _latentDestroy = true;
            _latentWait = true;
            log(0, "%p: Warning: write queue head is not NULL!!!", static_cast<void*>(this));
            if (_heartbeatTimer) _heartbeatTimer->set(_timingEnabled ? _t_heartbeat.load() : 4500);
            CriticalBlockGuard g(_lockBlock);
            _locks--;
            return;
        }
        log(0, "%p: Warning: write queue head is still not null after T_HEARTBEAT",
            static_cast<void*>(this));
    }
    _latentDestroy = true;
    if (!_cleanupCalled) cleanup();
    {
        CriticalBlockGuard g(_lockBlock);
        _locks--;
    }
    if (_inHandler) {
        log(_debug_coms, 2, 0, 0, "%s: Destroy deferred (in handler)", _name);
        _destroyInHandler = true;
        return;
    }
    finishDestroy();
}

bool Connection::finishDestroy() {
    bool now, already;
    {
        CriticalBlockGuard g(_lockBlock);
        _waitingDestroy = true;
        already = _deleteQueued;
        now = !already && _locks <= 0;
        if (now) _deleteQueued = true;
    }
    if (already) return false;
    if (!now) {
        log(_debug_coms, 2, 0, 0, "%s: Destroy deferred because of locks.", _name);
        return false;
    }
    log(_debug_coms, 2, 0, 0, "%s: Destroy calling deleteLater", _name);
    _comsThread.load(std::memory_order_acquire)->deleteLater(this, connectionDeleteFn);
    return true;
}

void Connection::cleanup() {
    if (!onComsThread()) _vantrel_assert("_comsThread->isSameThread()", "coms", __LINE__);
    log(_debug_coms, 2, 0, 0, "%s: Connection::cleanup() called, _cleanupCalled = %d, _inDtor = %d",
        _name, _cleanupCalled.load(), _inDtor);
    if (!_cleanupCalled) {
        _cleanupCalled = true;
        _closeSent = true;
        log(_debug_coms, 3, 0, 0, "%s: Connection cleanup (sent = %lld, received = %lld)", _name,
            static_cast<long long>(_bytesSent.load()),
            static_cast<long long>(_bytesReceived.load()));
        if (_readEvent) _readEvent->enabled(false);
        if (_writeEvent) _writeEvent->enabled(false);
        // A destroy that waits for the queue resumes from the heartbeat
        // tick, also when the connection ends meanwhile.
        if (_heartbeatTimer && !_latentWait) _heartbeatTimer->enabled(false);
        if (_lostTimer) _lostTimer->enabled(false);
        if (_resumeTimer) _resumeTimer->enabled(false);
        if (_typeTimer) _typeTimer->enabled(false);
        if (_socket >= 0) ::close(_socket);
        _socket = -1;
        if (_ssl) SSL_free(_ssl);
        _ssl = nullptr;
        if (_ctx) SSL_CTX_free(_ctx);
        _ctx = nullptr;
        free(_peerAddress);
        _peerAddress = nullptr;
        delete _incoming;
        _incoming = nullptr;
        while (_writeHead) {
            WriteEntry* e = _writeHead;
            _writeHead = e->next;
            freeEntry(e);
        }
        _lastLent = nullptr;
        _writeTail = nullptr;
        _queuedBytes = 0;
        _batchLen = 0;
        free(_readBuffer);
        _readBuffer = nullptr;
        _heldPos = _heldEnd = 0;
        leavePending();
    }
    if (_inDtor) return;
    if (_destroyInHandler) {
        finishDestroy();
        return;
    }
    if (_connector && !_dispatched) {
        // Nobody owns a connection its connector's listener never took.
        {
            CriticalBlockGuard g(_lockBlock);
            _waitingDestroy = true;
        }
        finishDestroy();
    }
}

void Connection::leavePending() {
    if (!_pendingCounted) return;
    _pendingCounted = false;
    if (_connector) _connector->pendingDone();
}

void Connection::onTypeDeadline() {
    if (_dispatched || _cleanupCalled) return;
    log(_debug_coms, 3, 0, 0, "%s: no type accepted within %d ms of accept: connection dropped",
        _name, _connector ? _connector->_typeTimeout.load() : 0);
    _complete = false;
    cleanup();
}

// ---- callbacks ----

ConnectionListener* Connection::enterHandler() {
    _handlerBlock.lock();
    ConnectionListener* l = _listener;
    _inHandler = true;
    _handlerBlock.unlock();
    return l;
}

void Connection::leaveHandler() {
    _handlerBlock.lock();
    _inHandler = false;
    _handlerBlock.broadcast();
    _handlerBlock.unlock();
}

void Connection::notifyNoConnect(int code) {
    if (ConnectionListener* l = enterHandler()) l->onNoConnect(this, code);
    leaveHandler();
}

void Connection::notifyLost() {
    if (ConnectionListener* l = enterHandler()) l->onLost(this);
    leaveHandler();
}

void Connection::setTrustFile(const char* path) {
    s_setTrustFile(path);
}
