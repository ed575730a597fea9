/*
 * Carries a byte stream over TLS on a nonblocking TCP socket, as the connecting or the accepting
 * side, and runs a listening thread that hands accepted descriptors to a listener. Calls on the
 * TLS session run under _lock; when one wants more socket readiness, waitSocket() releases the
 * lock around poll(), so one thread can write while another waits to read. A null _ssl marks the
 * session as ended, so loops test it again after each wait. Ending has two stages:
 * dropSessionLocked() frees the session and shuts the socket down, and cleanup() closes the
 * descriptor once no thread is polling it. A failed write is final, because bytes after a gap
 * would be misread.
 */
#include "coms/streamconn.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "coms/tlsutil.h"
#include "runtime/log.h"
#include "runtime/sysutil.h"

bool StreamConnection::_writeConnectMessages = false;
// Bounds a whole handshake, and separately each wait for room to send the closing notification in
// shutdownWrite().
int StreamConnection::_handshakeTimeoutMs = 30000;
bool StreamConnector::_haveInit = false;
const SSL_METHOD* StreamConnector::_meth = nullptr;
// Pause between two bind attempts. With 20 attempts there are 19 pauses, so a port that stays in
// use fails after about 76 seconds at the default.
int StreamConnector::_bindRetryMs = 4000;

// Both callers take a result of 0 as a port that could not be resolved.
int s_portNumber(const char* text);

namespace {

constexpr int kBindAttempts = 20;
// Keep-alive: a silent peer is probed after 60 s idle, every 10 s, and given
// up after 6 unanswered probes (about two minutes).
constexpr int kKeepIdle = 60;
constexpr int kKeepInterval = 10;
constexpr int kKeepCount = 6;

// Deadlines are built on the monotonic clock, so setting the system time neither cuts a wait short
// nor prolongs it. 12 s and 345678901 ns give 12345.
long long monotonicMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// The session's socket BIO: the library's own writes with write(), which
// raises SIGPIPE on a closed peer in whatever thread the host runs us on;
// this one sends with MSG_NOSIGNAL and otherwise behaves like it.
int bioWrite(BIO* b, const char* data, int n) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t r = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
    // The retry flag is what makes SSL_get_error() report a wanted write rather than a failed
    // system call. An interrupted send counts as one to repeat too.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(b);
    return static_cast<int>(r);
}

int bioRead(BIO* b, char* data, int n) {
    int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
    BIO_clear_retry_flags(b);
    ssize_t r = ::recv(fd, data, static_cast<size_t>(n), 0);
    // End of stream is recorded as a flag of its own, which bioCtrl() reports, so the library can
    // tell a closed peer from a read that merely has to be repeated.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(b);
    else if (r == 0 && n > 0)
        BIO_set_flags(b, BIO_FLAGS_IN_EOF);
    return static_cast<int>(r);
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
    switch (cmd) {
        // The handshake flushes its output through this BIO and takes 0 as not yet flushed.
        // Nothing is buffered here, so the answer is 1; the default of 0 would stall the
        // handshake.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return BIO_test_flags(b, BIO_FLAGS_IN_EOF) != 0;
        case BIO_C_GET_FD: {
            int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
            if (ptr) *static_cast<int*>(ptr) = fd;
            return fd;
        }
        default:
            return 0;
    }
}

int bioCreate(BIO* b) {
    // A BIO not marked as initialised refuses reads and writes. No destroy function is registered,
    // so freeing the session leaves the descriptor open and the connection remains its owner.
    BIO_set_init(b, 1);
    return 1;
}

BIO_METHOD* streamBioMethod() {
    // Built once on first use, under the language's thread-safe initialisation of statics, and
    // kept for the life of the process. A failed creation is kept as null too, and attachSocket()
    // then returns false.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "stream socket");
        if (m) {
            BIO_meth_set_write(m, bioWrite);
            BIO_meth_set_read(m, bioRead);
            BIO_meth_set_ctrl(m, bioCtrl);
            BIO_meth_set_create(m, bioCreate);
        }
        return m;
    }();
    return method;
}

// Binds the socket to a new session's BIO; false when none can be made.
bool attachSocket(SSL* ssl, int fd) {
    BIO_METHOD* m = streamBioMethod();
    BIO* bio = m ? BIO_new(m) : nullptr;
    if (!bio) return false;
    // The descriptor itself is stored in the data pointer, not the address of a variable, so
    // nothing has to be allocated or kept alive for it.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    // One BIO serves both directions. SSL_set_bio() takes over the single reference in that case,
    // so SSL_free() releases it.
    SSL_set_bio(ssl, bio, bio);
    return true;
}

void _stream_state_callback(const SSL* ssl, int where, int ret) {
    auto* c = static_cast<StreamConnection*>(SSL_get_app_data(ssl));
    if (c) c->stateCallback(where, ret);
}

char* dupText(const char* s) {
    return s ? strdup(s) : nullptr;
}

}  // namespace

// ---- StreamConnection ----

void StreamConnection::init() {
    _socket = -1;
    _connector = nullptr;
    _host = _port = _peerAddress = nullptr;
    _cert = _peerCert = nullptr;
    _ctx = nullptr;
    _key = nullptr;
    _ssl = nullptr;
    _writeMessage = new StreamMessage(this, 1);
    _readMessage = new StreamMessage(this, 2);
}

// Only records what connect() will need; no socket is opened here. The certificate and key are
// kept as given and cleanup() does not free them, so they must stay valid until connect() has used
// them.
StreamConnection::StreamConnection(const char* host, const char* port, X509* cert, EVP_PKEY* key,
                                   int type) {
    init();
    _host = dupText(host);
    _port = dupText(port);
    _cert = cert;
    _key = key;
    _type = type;
    _client = true;
    snprintf(_name, sizeof _name, "C-%s:%s", host ? host : "", port ? port : "");
}

// Takes over the socket and runs the whole handshake before returning, so the constructing thread
// may wait up to the handshake timeout. A failure shows afterwards as hasSession() being false,
// with the socket already closed.
StreamConnection::StreamConnection(StreamConnector* connector, int socket,
                                   const char* peerAddress) {
    init();
    _connector = connector;
    _socket = socket;
    _peerAddress = dupText(peerAddress);
    snprintf(_name, sizeof _name, "S-%s", peerAddress ? peerAddress : "");
    accept(connector ? connector->context() : nullptr);
}

// Accepts without a connector, on a context made for this one connection and freed in cleanup().
// _socket is set only once that context is usable; until then the parameter is closed directly on
// failure, so the descriptor is not closed twice.
StreamConnection::StreamConnection(int socket, const char* peerAddress, X509* cert, EVP_PKEY* key) {
    init();
    snprintf(_name, sizeof _name, "S-%s", peerAddress ? peerAddress : "");
    _ctx = SSL_CTX_new(TLS_server_method());
    char errors[512];
    bool ok = _ctx != nullptr;
    if (ok) {
        s_setupTLSContext(_ctx);
        // Asks the client for its certificate. A client that sends none can still complete the
        // handshake, and _peerCert then stays null.
        SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, verify_callback);
        if (SSL_CTX_use_certificate(_ctx, cert) != 1) {
            s_takeSSLErrors(errors, sizeof errors);
            log(_debug_coms, 5, 0, 0, "%s: Unable to use certificate: %s", _name, errors);
            dumpCert(cert);
            ok = false;
        } else if (SSL_CTX_use_PrivateKey(_ctx, key) != 1) {
            s_takeSSLErrors(errors, sizeof errors);
            log(_debug_coms, 5, 0, 0, "%s: Unable to use private key: %s", _name, errors);
            ok = false;
        } else if (SSL_CTX_check_private_key(_ctx) != 1) {
            ERR_clear_error();
            log(_debug_coms, 5, 0, 0, "%s: Private key does not match the certificate public key",
                _name);
            ok = false;
        }
    }
    if (!ok) {
        // The socket was handed over: it is ours to close.
        if (socket >= 0) ::close(socket);
        return;
    }
    _socket = socket;
    _peerAddress = dupText(peerAddress);
    log(_debug_coms, 2, 0, 0, "%s: new connection", _name);
    accept(_ctx);
}

// The order matters: flushing needs the session that cleanup() drops, and the messages were
// created over this connection, so they go last.
StreamConnection::~StreamConnection() {
    log(_debug_coms, 2, 0, 0, "%s: ~StreamConnection", _name);
    // Buffered bytes were accepted from the owner: they go out before the end.
    if (_writeMessage) _writeMessage->flush();
    cleanup();
    delete _writeMessage;
    delete _readMessage;
}

void StreamConnection::setSocketOptions() {
    int one = 1;
    // The write message gathers values itself; Nagle would only delay the
    // flushes that a reply waits for.
    setsockopt(_socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(_socket, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    int idle = kKeepIdle, interval = kKeepInterval, count = kKeepCount;
    setsockopt(_socket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(_socket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(_socket, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
    // TLS calls run with _lock held. On a blocking socket a silent peer would keep the lock, and
    // shutdownSocket() or a writer on another thread could not get in.
    s_setnonblocking(_socket);
}

void StreamConnection::accept(SSL_CTX* ctx) {
    if (_socket < 0) return;
    if (!ctx) {
        log(_debug_coms, 5, 0, 0, "%s: TLS accept failed: no TLS context", _name);
        ::close(_socket);
        _socket = -1;
        return;
    }
    setSocketOptions();
    {
        std::lock_guard<std::mutex> g(_lock);
        _ssl = SSL_new(ctx);
        if (_ssl && !attachSocket(_ssl, _socket)) {
            SSL_free(_ssl);
            _ssl = nullptr;
        }
        if (_ssl) {
            SSL_set_info_callback(_ssl, _stream_state_callback);
            SSL_set_app_data(_ssl, this);
            SSL_set_accept_state(_ssl);
        }
    }
    // handshake() takes _lock itself, so the block above has to release it first. A session that
    // could not be made counts as a failed handshake.
    int r = _ssl ? handshake(false) : -7;
    if (r != 0) {
        // No thread but ours knows the connection yet.
        log(_debug_coms, 5, 0, 0, "%s: TLS accept failed%s", _name,
            r == -20 ? ": handshake timed out" : "");
        {
            std::lock_guard<std::mutex> g(_lock);
            if (_ssl) SSL_free(_ssl);
            _ssl = nullptr;
        }
        ::close(_socket);
        _socket = -1;
        return;
    }
    onHandshakeComplete();
}

// Returns 0 when connected, also when a session already exists. Failures: -1 on an accepted
// connection, -2 no socket, -3 host missing or not found, -4 unknown port, -5 certificate, -6 key,
// -7 TCP or TLS failure, -20 handshake timeout, -10 no context or a stream that was established
// before. An attempt that fails before the handshake completes may be repeated on the same object.
int StreamConnection::connect() {
    if (_connector) return -1;
    if (_ssl) return 0;
    // The messages still hold the lost stream's state (unread bytes, a sticky
    // error) and the peer certificate is the old peer's: no second stream.
    if (_established) return -10;
    if (!_host || !_port) return -3;
    // A connect tried again starts afresh.
    cleanupSocketForRetry();
    _ctx = SSL_CTX_new(TLS_client_method());
    if (!_ctx) return -10;
    s_setupTLSContext(_ctx);
    // Never fatal: the chain's result is read back after the handshake.
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_NONE, nullptr);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -2;
    struct hostent entry;
    struct hostent* he = nullptr;
    char buffer[2048];
    if (s_gethostbyname(_host, &entry, buffer, sizeof buffer, &he) != 0 || !he ||
        he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
        log(_debug_coms, 5, 0, 0, "Stream connect() unable to lookup hostname '%s'", _host);
        ::close(fd);
        return -3;
    }
    int port = s_portNumber(_port);
    if (port == 0) {
        log(_debug_coms, 5, 0, 0, "Stream connect() unable to lookup service '%s'", _port);
        ::close(fd);
        return -4;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    memcpy(&sa.sin_addr, he->h_addr_list[0], sizeof sa.sin_addr);
    char text[32];
    s_inet_ntoa(text, sizeof text, sa.sin_addr.s_addr);
    // A repeated attempt still holds the address of the earlier one, and the host may resolve
    // differently this time.
    free(_peerAddress);
    _peerAddress = strdup(text);
    int r;
    do {
        r = ::connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        log(_debug_coms, 2, errno, 0, "%s: connect() failed", _name);
        ::close(fd);
        return -7;
    }
    {
        // shutdownSocket() and unsentBytes() may look at the descriptor from other threads, so it
        // is published under the lock.
        std::lock_guard<std::mutex> g(_lock);
        _socket = fd;
    }
    // The socket turns nonblocking only here. The TCP connect above blocks for as long as the
    // system lets it and is not covered by the handshake timeout, which starts in handshake().
    setSocketOptions();

    {
        std::lock_guard<std::mutex> g(_lock);
        _ssl = SSL_new(_ctx);
        if (_ssl && !attachSocket(_ssl, _socket)) {
            SSL_free(_ssl);
            _ssl = nullptr;
        }
        // The socket and context stay behind on failures from here on. The next connect() releases
        // them through cleanupSocketForRetry(), or the destructor does through cleanup().
        if (!_ssl) return -7;
        SSL_set_info_callback(_ssl, _stream_state_callback);
        SSL_set_app_data(_ssl, this);
        SSL_set_connect_state(_ssl);
        if (_cert && SSL_use_certificate(_ssl, _cert) != 1) {
            ERR_clear_error();
            log(_debug_coms, 5, 0, 0, "Stream connect() Unable to assign connect certificate");
            if (_debug_coms <= 2) dumpCert(_cert);
            SSL_free(_ssl);
            _ssl = nullptr;
            return -5;
        }
        if (_key && SSL_use_PrivateKey(_ssl, _key) != 1) {
            ERR_clear_error();
            log(_debug_coms, 5, 0, 0, "Stream connect() Unable to assign private key");
            SSL_free(_ssl);
            _ssl = nullptr;
            return -6;
        }
    }
    r = handshake(true);
    if (r != 0) {
        std::lock_guard<std::mutex> g(_lock);
        if (_ssl) SSL_free(_ssl);
        _ssl = nullptr;
        return r;
    }
    // Set after the handshake and not before: until then the messages have carried nothing, so a
    // failed attempt leaves them fit for another.
    _established = true;
    onHandshakeComplete();
    // The type goes out at once: the server reads it before anything else,
    // and the first reader here may be another thread than the connecting one.
    _writeMessage->writeInt32(_type);
    if (_writeMessage->flush() != 0) return -7;
    return 0;
}

// Releases what a failed connect() left, which the new attempt would otherwise overwrite and leak.
// Unlike cleanup() it keeps the host, port and messages, and it runs only when there is no
// session.
void StreamConnection::cleanupSocketForRetry() {
    std::unique_lock<std::mutex> lock(_lock);
    if (_socket >= 0) {
        ::close(_socket);
        _socket = -1;
    }
    if (_ctx) SSL_CTX_free(_ctx);
    _ctx = nullptr;
}

// Drives the handshake to its end: 0 when done, -20 on timeout, -7 on other failures. The session
// is not necessarily freed on failure, so callers free it if it is still there.
int StreamConnection::handshake(bool client) {
    // One deadline covers all the waits together. With the default of 30000 ms, a peer that sends
    // a byte every second is still given up after about 30 seconds.
    long long deadline = monotonicMs() + _handshakeTimeoutMs;
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
        if (!_ssl) return -7;
        // SSL_get_error() also looks at the thread's error queue, so an entry left by an earlier
        // call would make a plain wish to wait look like a failure. The same reset precedes the
        // other TLS calls.
        ERR_clear_error();
        errno = 0;
        int r = client ? SSL_connect(_ssl) : SSL_accept(_ssl);
        if (r == 1) return 0;
        int err = SSL_get_error(_ssl, r);
        // Taken at once, because logging and clock calls further on may change errno.
        int sysErr = errno;
        if (r < 0 && (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE)) {
            long long left = deadline - monotonicMs();
            if (left <= 0 || !waitSocket(lock, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT,
                                         static_cast<int>(left))) {
                log(_debug_coms, 2, 0, 0, "%s: TLS handshake timed out after %d ms", _name,
                    _handshakeTimeoutMs);
                return -20;
            }
            continue;
        }
        if (r == 0) {
            log(_debug_coms, 2, 0, 0, "%s: TLS handshake ended by the peer", _name);
            ERR_clear_error();
            return -7;
        }
        handleSSLError(r, err, sysErr);
        return -7;
    }
}

// Entered and left with the lock held, but released while polling, so the caller must test _ssl
// again. False means the time ran out. True means poll() returned an event or an error, or that
// there is no socket; the repeated TLS call finds out which. A negative timeout waits without
// limit.
bool StreamConnection::waitSocket(std::unique_lock<std::mutex>& lock, short events, int timeoutMs,
                                  const std::atomic<bool>* cancel) {
    int fd = _socket;
    if (fd < 0) return true;  // the caller finds the session gone
    // Counted before the lock is released, so cleanup() cannot close a descriptor that this thread
    // is about to poll.
    _waiters++;
    lock.unlock();
    struct pollfd p;
    p.fd = fd;
    p.events = events;
    p.revents = 0;
    int r;
    long long deadline = timeoutMs >= 0 ? monotonicMs() + timeoutMs : 0;
    bool limited = timeoutMs >= 0;
    // A cancel is looked at every slice; once seen, the wait ends soon after.
    constexpr int kCancelSliceMs = 100;
    constexpr int kCancelGraceMs = 500;
    bool cancelSeen = false;
    for (;;) {
        if (cancel != nullptr && !cancelSeen && cancel->load()) {
            cancelSeen = true;
            // The grace period only shortens a wait. With 30 s left the deadline moves to 500 ms
            // from now; with 200 ms left it stays.
            long long soon = monotonicMs() + kCancelGraceMs;
            if (!limited || soon < deadline) deadline = soon;
            limited = true;
        }
        int wait = -1;
        if (limited) {
            // Worked out anew on each turn, so interruptions and slices do not add up to more than
            // the timeout.
            long long left = deadline - monotonicMs();
            wait = left > 0 ? static_cast<int>(left) : 0;
        }
        // Without the slice, a poll of unlimited length would never look at the flag. Once the
        // cancel is seen, the deadline alone sets the length.
        if (cancel != nullptr && !cancelSeen && (wait < 0 || wait > kCancelSliceMs))
            wait = kCancelSliceMs;
        r = ::poll(&p, 1, wait);
        if (r < 0 && errno == EINTR) continue;
        if (r != 0) break;
        // A poll that returns 0 may only be the end of a slice; the wait is over when the real
        // deadline has passed.
        if (limited && monotonicMs() >= deadline) break;
    }
    lock.lock();
    if (--_waiters == 0) _idle.notify_all();
    return r != 0;
}

// Each limit applies to a single wait for the socket, not to a whole call, and starts again
// whenever the peer makes progress. Negative means no limit. The minimum rates exist for peers
// that trickle just enough to keep restarting it.
void StreamConnection::setTimeouts(int readMs, int writeMs) {
    _readTimeoutMs = readMs;
    _writeTimeoutMs = writeMs;
}

void StreamConnection::setMinimumRates(int readBytesPerSecond, int writeBytesPerSecond) {
    _minimumReadRate = readBytesPerSecond;
    _minimumWriteRate = writeBytesPerSecond;
}

// Judges throughput over windows of waiting time, so time the owner spends elsewhere does not
// count against the peer. With a rate of 1000 bytes per second and a limit of 5000 ms, waits
// adding up to 6000 ms require 6000 bytes moved. Before the limit is reached the answer is true,
// and each judgement starts a new window. A rate of 0 or less, or a negative limit, turns the
// check off.
bool StreamConnection::rateKept(RateWindow& w, int rate, long long waitedMs, int limitMs) {
    if (rate <= 0 || limitMs < 0) return true;
    w.waitedMs += waitedMs;
    if (w.waitedMs < limitMs) return true;
    bool kept = w.moved * 1000 >= static_cast<long long>(rate) * w.waitedMs;
    w.waitedMs = 0;
    w.moved = 0;
    return kept;
}

// Counts what the kernel's send queue holds, so TLS record overhead is included and values still
// gathered in the write message are not. -1 when there is no socket or the query fails.
long long StreamConnection::unsentBytes() {
    std::lock_guard<std::mutex> g(_lock);
    if (_socket < 0) return -1;
    int queued = 0;
    if (::ioctl(_socket, SIOCOUTQ, &queued) != 0) return -1;
    return queued;
}

// The flag is kept by address and must outlive the writes that look at it. Only sendBytes() passes
// it to waitSocket(); reads and handshakes do not react to it.
void StreamConnection::setWriteCancel(const std::atomic<bool>* flag) { _writeCancel = flag; }

// Needs _lock held. _timedOut is set before the session goes, which keeps a timeout
// distinguishable from a peer that closed.
void StreamConnection::giveUpLocked(const char* what) {
    log(_debug_coms, 2, 0, 0, "%s: %s timed out", _name, what);
    _timedOut = true;
    dropSessionLocked();
}

void StreamConnection::onHandshakeComplete() {
    std::lock_guard<std::mutex> g(_lock);
    if (!_ssl) return;
    log(_debug_coms, 2, 0, 0, "%s: Handshake complete", _name);
    // This call returns a reference of our own, so the certificate outlives the session until
    // cleanup() frees it.
    if (!_peerCert) _peerCert = SSL_get1_peer_certificate(_ssl);
    char* trust = s_copyTrustFile();
    bool hasTrust = trust != nullptr;
    free(trust);
    // The certificate is tested as well because OpenSSL reports X509_V_OK when the peer sent none.
    // The trust text above was copied only to learn whether there is one.
    _peerVerified = _peerCert && hasTrust && SSL_get_verify_result(_ssl) == X509_V_OK;
    if (!_writeConnectMessages) return;
    if (_peerCert) {
        char subject[512];
        char issuer[512];
        X509_NAME_oneline(X509_get_subject_name(_peerCert), subject, sizeof subject);
        X509_NAME_oneline(X509_get_issuer_name(_peerCert), issuer, sizeof issuer);
        log(_debug_coms, 3, 0, 0, _client ? "Connected to: %s" : "New connection from: %s",
            subject);
        log(_debug_coms, 3, 0, 0, "    Issued by: %s", issuer);
    } else {
        log(_debug_coms, 3, 0, 0, "New Connection (no certificiate)");
    }
}

// Must not take _lock: the mutex is not recursive, and the thread would block on itself.
void StreamConnection::stateCallback(int where, int ret) {
    // Runs inside an OpenSSL call, so the session's lock is held already.
    if (where & SSL_CB_LOOP) {
        const char* side = (where & SSL_ST_CONNECT)  ? "SSL_connect"
                           : (where & SSL_ST_ACCEPT) ? "SSL_accept"
                                                     : "Undefined";
        log(_debug_coms, 2, 0, 0, "%s: StateCallback: %s: %s", _name, side,
            _ssl ? SSL_state_string_long(_ssl) : "");
    } else if (where & SSL_CB_ALERT) {
        log(_debug_coms, 2, 0, 0, "%s: SSL alert %s:%s:%s", _name,
            (where & SSL_CB_READ) ? "read" : "write", SSL_alert_type_string_long(ret),
            SSL_alert_desc_string_long(ret));
    } else if (where & SSL_CB_EXIT) {
        // A negative result is also reported each time the handshake pauses for a nonblocking
        // socket, so the "error in" line appears in handshakes that go on to succeed.
        const char* side = (where & SSL_ST_CONNECT) ? "SSL_connect" : "SSL_accept";
        if (ret == 0)
            log(_debug_coms, 2, 0, 0, "%s: %s:failed in %s", _name, side,
                _ssl ? SSL_state_string_long(_ssl) : "");
        else if (ret < 0)
            log(_debug_coms, 2, 0, 0, "%s: %s:error in %s", _name, side,
                _ssl ? SSL_state_string_long(_ssl) : "");
    }
}

// Needs _lock held and may be called repeatedly. It sends no closing notification; shutdownWrite()
// is the step for that.
void StreamConnection::dropSessionLocked() {
    if (_ssl) {
        SSL_free(_ssl);
        _ssl = nullptr;
    }
    // Wakes a thread waiting in poll(); the descriptor stays ours until
    // cleanup, so it cannot be reused under that thread.
    if (_socket >= 0) ::shutdown(_socket, SHUT_RDWR);
}

// Expects the error code and errno saved right after the failing call, with the want-read and
// want-write cases already dealt with. Protocol errors, system call failures and a clean end by
// the peer drop the session; the X509 lookup and unknown codes are only logged.
void StreamConnection::handleSSLError(int result, int err, int sysErr) {
    if (err == SSL_ERROR_SSL && s_isUnexpectedEOF()) {
        // OpenSSL 3 reports a peer that closed without close_notify as a
        // protocol error; it is a closed socket.
        ERR_clear_error();
        err = SSL_ERROR_SYSCALL;
        sysErr = 0;
    }
    switch (err) {
        case SSL_ERROR_SSL: {
            char errors[1024];
            s_takeSSLErrors(errors, sizeof errors);
            log(_debug_coms, 2, 0, 0, "%s: SSL error in connection: %s", _name, errors);
            log(0, "%s", errors);
            dropSessionLocked();
            break;
        }
        case SSL_ERROR_WANT_X509_LOOKUP:
            log(_debug_coms, 2, 0, 0, "%s: Unexpected X509_LOOKUP from SSL", _name);
            break;
        case SSL_ERROR_SYSCALL:
            log(_debug_coms, 2, sysErr, 0, "%s: SSL error syscall: ret = %d, ssl_error= %d", _name,
                result, err);
            ERR_clear_error();
            dropSessionLocked();
            break;
        case SSL_ERROR_ZERO_RETURN:
            log(_debug_coms, 2, 0, 0, "%s: SSL read EOF", _name);
            dropSessionLocked();
            break;
        default:
            log(_debug_coms, 2, 0, 0,
                "%s: SSL unexpected failure: ret = %d, ssl_error = %d, errno = %d", _name, result,
                err, sysErr);
            break;
    }
}

int StreamConnection::read(char* buffer, int n) {
    // A request still gathered in the write message has to leave before waiting for its reply, or
    // both ends would wait. It happens before _lock is taken because sendBytes() takes it too.
    if (_writeMessage) _writeMessage->flushIfWriter();
    std::unique_lock<std::mutex> lock(_lock);
    // An empty read transfers nothing and only tells whether the session is still there.
    if (n <= 0) return _ssl ? 0 : -1;
    for (;;) {
        if (!_ssl) return -1;
        ERR_clear_error();
        errno = 0;
        // Returns as soon as some bytes are available, so callers must expect fewer than n. An
        // orderly end by the peer yields 0 once; the session is dropped with it, and later calls
        // yield -1.
        int r = SSL_read(_ssl, buffer, n);
        if (r > 0) {
            log(_debug_coms, 1, 0, 0, "%s: read %d bytes", _name, r);
            _readRate.moved += r;
            return r;
        }
        int err = SSL_get_error(_ssl, r);
        int sysErr = errno;
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            long long from = monotonicMs();
            int limit = _readTimeoutMs;
            if (_readDeadlineMs >= 0) {
                // The nearer of the two limits wins: with a 30000 ms timeout and 5000 ms to the
                // deadline the wait is 5000 ms, and without a timeout the deadline alone counts. A
                // deadline already passed gives 0, a single look at the socket.
                long long left = std::max(0LL, _readDeadlineMs - from);
                if (limit < 0 || left < limit)
                    limit = static_cast<int>(std::min<long long>(left, INT_MAX));
            }
            // Readiness alone is not enough: a peer that keeps sending is still cut off once the
            // overall deadline has passed or its rate falls short.
            if (!waitSocket(lock, err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, limit) ||
                (_readDeadlineMs >= 0 && monotonicMs() >= _readDeadlineMs) ||
                !rateKept(_readRate, _minimumReadRate, monotonicMs() - from, _readTimeoutMs)) {
                giveUpLocked("read");
                return -1;
            }
            continue;
        }
        log(_debug_coms, 1, sysErr, 0, "%s: read %d bytes", _name, r);
        handleSSLError(r, err, sysErr);
        return r;
    }
}

long StreamConnection::readSome(void* buffer, size_t n) {
    // SSL_read() takes an int, so a larger request is cut to INT_MAX and simply yields a shorter
    // read.
    int len = n < INT_MAX ? static_cast<int>(n) : INT_MAX;
    return read(static_cast<char*>(buffer), len);
}

// Sends all n bytes and returns 0, or returns -10 with the error kept, so that later writes fail
// at once.
int StreamConnection::sendBytes(const void* data, size_t n) {
    if (_writeError) return -10;
    const char* p = static_cast<const char*>(data);
    std::unique_lock<std::mutex> lock(_lock);
    while (n) {
        // The lock is released during a wait, so a reader may have dropped the session since the
        // last turn.
        if (!_ssl) {
            _writeError = -10;
            return -10;
        }
        int chunk = n < INT_MAX ? static_cast<int>(n) : INT_MAX;
        ERR_clear_error();
        errno = 0;
        int r = SSL_write(_ssl, p, chunk);
        if (r > 0) {
            log(_debug_coms, 2, 0, 0, "%s: Writing %d bytes", _name, r);
            p += r;
            n -= static_cast<size_t>(r);
            _writeRate.moved += r;
            continue;
        }
        int err = SSL_get_error(_ssl, r);
        int sysErr = errno;
        if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) {
            // A retry passes the same bytes, as the library requires.
            long long from = monotonicMs();
            if (!waitSocket(lock, err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, _writeTimeoutMs,
                            _writeCancel) ||
                !rateKept(_writeRate, _minimumWriteRate, monotonicMs() - from, _writeTimeoutMs)) {
                // Part of the bytes may be out: nothing more may follow them.
                giveUpLocked("write");
                _writeError = -10;
                return -10;
            }
            continue;
        }
        handleSSLError(r, err, sysErr);
        // What follows a lost byte would be read as something else: nothing
        // more is written on this connection.
        _writeError = -10;
        // handleSSLError() leaves the session standing for some codes. After a failed write it has
        // to go in those cases as well.
        dropSessionLocked();
        return -10;
    }
    return 0;
}

int StreamConnection::writeBytes(const char* data, int n) {
    // Whatever the write message holds was written before these bytes.
    if (_writeMessage && _writeMessage->flush() != 0) return -10;
    // With nothing to send this acts as a flush that reports the connection's write state.
    if (n <= 0) return _writeError;
    return sendBytes(data, static_cast<size_t>(n));
}

int StreamConnection::flush() {
    return _writeMessage ? _writeMessage->flush() : -10;
}

// Ends only our direction: the buffered bytes go out, then the closing notification. The session
// and socket stay, so the peer's remaining data can still be read.
void StreamConnection::shutdownWrite() {
    if (_writeMessage) _writeMessage->flush();
    std::unique_lock<std::mutex> lock(_lock);
    for (;;) {
        if (!_ssl) return;
        ERR_clear_error();
        int r = SSL_shutdown(_ssl);
        // 0: the notification is out (the peer's is not awaited).
        if (r >= 0) break;
        int err = SSL_get_error(_ssl, r);
        if (err != SSL_ERROR_WANT_WRITE) break;
        if (!waitSocket(lock, POLLOUT, _handshakeTimeoutMs)) break;
    }
    // Whatever a failed shutdown queued must not be taken for the result of this thread's next TLS
    // call.
    ERR_clear_error();
}

// Meant for a thread other than the one waiting: poll() wakes, and the repeated TLS call finds the
// stream ended. Neither the session nor the descriptor is released here.
void StreamConnection::shutdownSocket() {
    std::lock_guard<std::mutex> g(_lock);
    if (_socket >= 0) ::shutdown(_socket, SHUT_RDWR);
}

bool StreamConnection::hasSession() {
    std::lock_guard<std::mutex> g(_lock);
    return _ssl != nullptr;
}

const char* StreamConnection::getCipherName() {
    std::lock_guard<std::mutex> g(_lock);
    return _ssl ? SSL_get_cipher_name(_ssl) : "none";
}

void StreamConnection::cleanup() {
    {
        std::unique_lock<std::mutex> lock(_lock);
        dropSessionLocked();
        // A thread still waiting was woken by the shutdown; the descriptor is
        // closed only once it has left poll().
        _idle.wait(lock, [this] { return _waiters == 0; });
        if (_socket >= 0) ::close(_socket);
        _socket = -1;
    }
    // Non-null only for a context this connection made itself. One accepted through a connector
    // uses the connector's context and never stores it here.
    if (_ctx) SSL_CTX_free(_ctx);
    _ctx = nullptr;
    free(_peerAddress);
    free(_host);
    free(_port);
    _peerAddress = _host = _port = nullptr;
    if (_peerCert) X509_free(_peerCert);
    _peerCert = nullptr;
    _peerVerified = false;
}

// ---- StreamConnector ----

StreamConnector::StreamConnector(StreamConnectorListener* listener, X509* cert, EVP_PKEY* key)
    : _listener(listener) {
    if (!_haveInit) {
        _meth = TLS_server_method();
        _haveInit = true;
    }
    _ctx = SSL_CTX_new(_meth);
    // The object still exists without a context; connections accepted through it then fail in
    // accept() for lack of one.
    if (!_ctx) return;
    s_setupTLSContext(_ctx);
    SSL_CTX_set_msg_callback(_ctx, _mesg_callback_stream_connector);
    // The callback gets the address of _name, not a copy, so its text follows when bind() fills in
    // the port.
    SSL_CTX_set_msg_callback_arg(_ctx, _name);
    SSL_CTX_set_verify(_ctx, SSL_VERIFY_PEER, verify_callback);
    static const unsigned char kSessionContext[] = "vantrel-stream-connector";
    // A server that asks for client certificates needs this context for resumed sessions; without
    // it OpenSSL rejects them. The text is 24 bytes without its terminator, within the library's
    // limit of 32.
    SSL_CTX_set_session_id_context(_ctx, kSessionContext, sizeof kSessionContext - 1);
    char errors[512];
    if (SSL_CTX_use_certificate(_ctx, cert) != 1) {
        s_takeSSLErrors(errors, sizeof errors);
        log(_debug_coms, 5, 0, 0, "StreamConnector: Cannot use certificate: %s", errors);
    } else if (SSL_CTX_use_PrivateKey(_ctx, key) != 1) {
        s_takeSSLErrors(errors, sizeof errors);
        log(_debug_coms, 5, 0, 0, "StreamConnector: Cannot use private key: %s", errors);
    } else if (SSL_CTX_check_private_key(_ctx) != 1) {
        ERR_clear_error();
        log(_debug_coms, 5, 0, 0,
            "StreamConnector: Private key does not match the certificate public key");
    } else if (_debug_coms <= 1) {
        log(_debug_coms, 1, 0, 0, "StreamConnector: SSL context created with certificate: ");
        dumpCert(cert);
    }
}

StreamConnector::~StreamConnector() {
    // Set before the socket is shut down, so the accept loop takes the resulting error as the end
    // and not as something to log or retry.
    _stopping = true;
    // Wakes the blocking accept, which then fails and ends the thread.
    if (_socket >= 0) ::shutdown(_socket, SHUT_RDWR);
    if (_thread) {
        _thread->join();
        delete _thread;
    }
    // Closed only after the join: closed earlier, the number could be reused while the thread
    // still calls accept() on it.
    if (_socket >= 0) ::close(_socket);
    if (_ctx) SSL_CTX_free(_ctx);
}

// Takes effect only when called before bind(), which passes the value to listen().
void StreamConnector::setListenQueueSize(int size) {
    _backlog = size;
}

int StreamConnector::bind(const char* port) {
    snprintf(_name, sizeof _name, "X-%s", port ? port : "");
    log(_debug_coms, 3, 0, 0, "%s: binding to port: %s", _name, port ? port : "");
    log(0, "StreamConnector: binding to port: %s", port ? port : "");
    // A connector listens on one port at a time; a second bind while a socket is held fails and
    // leaves the first as it is.
    if (!port || _socket >= 0) return -1;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        log(_debug_coms, 5, errno, 0, "%s: socket() failed", _name);
        return -1;
    }
    int one = 1;
    // Lets a restarted process bind while connections of the previous one are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int number = s_portNumber(port);
    if (number == 0) {
        log(_debug_coms, 5, 0, 0, "%s: getservbyname() failed.", _name);
        ::close(fd);
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(number));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    for (int attempt = 1;; attempt++) {
        if (::bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) == 0) break;
        // Only an occupied port is worth waiting for; other errors fail at once. The wait blocks
        // the calling thread.
        if (errno != EADDRINUSE || attempt >= kBindAttempts) {
            log(_debug_coms, 5, errno, 0, "%s: Unable to bind() to port", _name);
            ::close(fd);
            return -1;
        }
        log(_debug_coms, 5, 0, 0, "%s: Socket still in use... Will retry", _name);
        usleep(static_cast<useconds_t>(_bindRetryMs) * 1000);
    }
    if (::listen(fd, _backlog) != 0) {
        ::close(fd);
        log(_debug_coms, 5, errno, 0, "%s: Unable to listen() to port", _name);
        return -1;
    }
    // Stored before the thread starts, since acceptLoop() reads it straight away.
    _socket = fd;
    _thread = new StreamListenThread(this);
    _thread->start();
    return 0;
}

void StreamConnector::acceptLoop() {
    int pauseMs = 0;
    for (;;) {
        ++_acceptCalls;
        int s = ::accept(_socket, nullptr, nullptr);
        if (s >= 0) {
            pauseMs = 0;
            // The listener takes over the descriptor. It is called on this thread, so no further
            // connection is accepted until it returns.
            if (_listener)
                _listener->newConnection(s);
            else
                ::close(s);  // nobody to own it
            continue;
        }
        // An interrupted call, or a peer that gave up while still queued, says nothing about the
        // listening socket itself.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (!_stopping && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            // The peer stays in the listen queue; accepting resumes once
            // descriptors are free again, without retrying as fast as the
            // loop turns.
            if (pauseMs == 0)
                log(_debug_coms, 5, errno, 0, "%s: stream accept failed: accepting paused", _name);
            // Consecutive failures pause 100, 200, 400, 800 and then 1000 ms each. A successful
            // accept resets the pause, and with it the single log line per episode.
            pauseMs = pauseMs == 0 ? 100 : pauseMs * 2 > 1000 ? 1000 : pauseMs * 2;
            ++_acceptPauses;
            // Slept in steps of 20 ms so that the destructor, which joins this thread, is not held
            // up by a full pause.
            for (int slept = 0; slept < pauseMs && !_stopping; slept += 20) usleep(20000);
            continue;
        }
        if (!_stopping)
            log(_debug_coms, 5, errno, 0, "%s: stream socket accept failed unexpectedly", _name);
        return;
    }
}

void StreamListenThread::run() {
    setInitialized();
    _connector->acceptLoop();
}
