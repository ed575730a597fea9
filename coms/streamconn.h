#pragma once

// Stream connections: an unframed TLS byte stream carrying the tagged encoding
// both ways (file transfer runs on it), and the connector that accepts them.
//
// A StreamConnection has no thread of its own. Its owner writes through the
// write message (or writeBytes) from one thread and reads through the read
// message (or read) from one thread, the same or another. The socket is
// non-blocking: every OpenSSL call on the session runs under the session's
// lock, held for that call only, and waits for the socket happen in poll()
// outside it, so a reader and a writer never use the session at the same
// time while each still sees a blocking API. Idle peers are found by TCP
// keep-alive; reads and writes have no time-out unless the owner sets one
// (setTimeouts), and a write may be told to give up on a cancel flag.
// Nothing here raises SIGPIPE.
//
// A failed TLS read or write frees the session (later reads give -1, writes
// the sticky -10) and shuts the socket down, which wakes the other thread;
// the socket itself is closed by cleanup() or the destructor, which the owner
// calls once no thread is inside read or write.
//
// Identity: the peer's certificate is kept whatever its chain; the chain is
// checked against the trust anchors (setTrustFile of the framed connections)
// and getVerifiedPeerCertificate() gives it only when it verified.
//
// A StreamConnector listens on a port with a thread of its own and hands each
// accepted socket to its listener, which owns the socket from then on (it
// normally makes a StreamConnection of it). The connector's TLS context is
// used by the connections made over it, so it outlives them.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "coms/streammessage.h"
#include "runtime/thr.h"

class StreamConnector;

class StreamConnection {
  public:
    // An unconnected client; `cert` and `key` are not owned and must outlive
    // the connection (without a key none is presented). `type` is announced
    // right after the handshake (100 for file transfer).
    StreamConnection(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type);
    // Accepted through `connector`; runs the TLS accept now (30 s at most).
    // Takes the socket. A failed accept is logged and leaves no session.
    StreamConnection(StreamConnector* connector, int socket, const char* peerAddress);
    // A server side over an accepted socket with its own certificate; as above.
    StreamConnection(int socket, const char* peerAddress, X509* cert, EVP_PKEY* key);
    // Flushes the write message, then cleanup().
    ~StreamConnection();
    StreamConnection(const StreamConnection&) = delete;
    StreamConnection& operator=(const StreamConnection&) = delete;

    void init();
    // Blocking TCP and TLS connect, then the type announcement. 0, or a
    // connection error code: -1 accepted connection, -2 socket, -3 host,
    // -4 service, -5 certificate, -6 key, -7 TCP or TLS connect failed,
    // -20 handshake time-out, -10 when an earlier connect's session was lost
    // (a connect that failed may be tried again; a lost stream may not).
    int connect();
    // One TLS read of at most n bytes, blocking until some arrive: the count,
    // or <= 0 at the end or on failure (-1 without a session). Flushes the
    // write message first when the calling thread has bytes pending there.
    int read(char* buffer, int n);
    // Writes all n bytes (after what the write message holds): 0, or -10
    // (sticky) when a write failed or there is no session.
    int writeBytes(const char* data, int n);
    // Deadlines of a blocking read and write in ms (-1: none, the default): a
    // call that waits that long for the socket without any of it becoming
    // ready fails as a lost session does (the session is dropped, timedOut()
    // turns true). Set before the connection is shared between threads.
    void setTimeouts(int readMs, int writeMs);
    // Minimum rates in bytes per second of a direction that streams, for a
    // direction with a deadline: once it has waited for the socket its
    // deadline in all, it gives up as above when fewer than the rate's bytes
    // for that time moved meanwhile, else it counts afresh. A peer that
    // trickles a byte now and then cannot hold a stream for ever; time the
    // owner spends between calls does not count. 0 (the default): none. Set
    // before the connection is shared.
    void setMinimumRates(int readBytesPerSecond, int writeBytesPerSecond);
    // An overall bound for the reads of one answer: a read waiting past the
    // time `atMs` (CLOCK_MONOTONIC, in ms) gives up as a read
    // past its deadline does. -1 clears it. The reading thread only.
    void setReadDeadline(long long atMs) { _readDeadlineMs = atMs; }
    // While `*flag` is set, a write that waits for the socket gives up within
    // 500 ms (a peer that reads nothing cannot hold a cancelled sender). Not
    // owned; null clears it. Set before the connection is shared.
    void setWriteCancel(const std::atomic<bool>* flag);
    // Bytes written that the peer's side has not taken yet (the kernel's send
    // queue), or -1 without a socket. A queue that shrinks shows a peer that
    // still reads.
    long long unsentBytes();
    // A read or write failed because its deadline or a cancel passed.
    bool timedOut() const { return _timedOut.load(); }
    // Flushes the write message and sends the TLS close notification.
    void shutdownWrite();
    // Flushes the write message: 0 or -10.
    int flush();
    // Shuts the socket down both ways, so a thread blocked in read or write
    // returns; the descriptor stays until cleanup(). For a peer that neither
    // answers nor closes.
    void shutdownSocket();
    // Closes the socket, frees the session, the own context, the texts and
    // the peer certificate. Harmless twice. No thread may be inside read or
    // write unless it is woken by the shutdown of the socket.
    void cleanup();

    StreamMessage* getWriteMessage() { return _writeMessage; }
    StreamMessage* getReadMessage() { return _readMessage; }
    bool hasSession();
    // 0, or -10 once a write failed.
    int writeError() const { return _writeError.load(); }
    X509* getPeerCertificate() const { return _peerCert; }
    bool peerVerified() const { return _peerVerified; }
    X509* getVerifiedPeerCertificate() const { return _peerVerified ? _peerCert : nullptr; }
    const char* getName() const { return _name; }
    const char* getCipherName();

    // For StreamMessage: one blocking TLS read (flushing as read does) and a
    // write of all bytes.
    long readSome(void* buffer, size_t n);
    int sendBytes(const void* data, size_t n);

    // The TLS library's information callback.
    void stateCallback(int where, int ret);

    // Peer log lines at INFO; false unless the host sets it.
    static bool _writeConnectMessages;
    // Time allowed for a TLS handshake (ms); tests shorten it.
    static int _handshakeTimeoutMs;

  private:
    // With the lock held: logs by the error kind and, for the fatal kinds,
    // frees the session and shuts the socket down.
    void handleSSLError(int result, int err, int sysErr);
    void dropSessionLocked();
    // Waits for the socket outside the lock (which `lock` holds on entry and
    // on return). false when the deadline (ms, -1 none) passed.
    bool waitSocket(std::unique_lock<std::mutex>& lock, short events, int timeoutMs,
                    const std::atomic<bool>* cancel = nullptr);
    // A read or write wait ran out: the session goes as if lost.
    void giveUpLocked(const char* what);
    // Runs SSL_connect or SSL_accept to its end within the handshake time.
    // 0, -20 on time-out, else -7.
    int handshake(bool client);
    void onHandshakeComplete();
    void accept(SSL_CTX* ctx);
    void setSocketOptions();
    void cleanupSocketForRetry();

    char* _host = nullptr;
    char* _port = nullptr;
    char* _peerAddress = nullptr;
    X509* _cert = nullptr;
    X509* _peerCert = nullptr;
    SSL_CTX* _ctx = nullptr;
    EVP_PKEY* _key = nullptr;
    SSL* _ssl = nullptr;
    int _type = 0;
    StreamMessage* _writeMessage = nullptr;
    StreamMessage* _readMessage = nullptr;
    int _socket = -1;
    StreamConnector* _connector = nullptr;
    bool _client = false;
    char _name[80] = {};

    bool _peerVerified = false;
    bool _established = false;  // a handshake of connect() completed once
    std::atomic<int> _writeError{0};
    int _readTimeoutMs = -1;
    int _writeTimeoutMs = -1;
    int _minimumReadRate = 0;
    int _minimumWriteRate = 0;
    long long _readDeadlineMs = -1;
    // Per direction, under _lock: ms waited for the socket and bytes moved
    // since the rate was last found kept.
    struct RateWindow {
        long long waitedMs = 0;
        long long moved = 0;
    };
    RateWindow _readRate, _writeRate;
    // Adds a wait of `waitedMs` to `w`: false when the peer fell below the
    // minimum rate over the deadline `limitMs`.
    bool rateKept(RateWindow& w, int rate, long long waitedMs, int limitMs);
    const std::atomic<bool>* _writeCancel = nullptr;
    std::atomic<bool> _timedOut{false};
    // Guards _ssl, _socket and _waiters; held for one OpenSSL call at a time.
    std::mutex _lock;
    std::condition_variable _idle;
    int _waiters = 0;  // threads in poll() on _socket
};

class StreamConnectorListener {
  public:
    virtual ~StreamConnectorListener() = default;
    // On the listen thread: an accepted socket, which the listener now owns.
    virtual void newConnection(int socket) = 0;
};

class StreamListenThread;

class StreamConnector {
  public:
    // `cert` and `key` are not owned. Problems with them are logged; the
    // connector is made and its TLS accepts then fail.
    StreamConnector(StreamConnectorListener* listener, X509* cert, EVP_PKEY* key);
    // Closes the socket, ends and joins the listen thread, frees the context.
    ~StreamConnector();
    StreamConnector(const StreamConnector&) = delete;
    StreamConnector& operator=(const StreamConnector&) = delete;

    // The listen queue of a later bind; 25 unless set.
    void setListenQueueSize(int size);
    // Binds `port` (a number or a "tcp" service) on every local address,
    // listens and starts the listen thread: 0, or -1 (logged). A port in use
    // is tried again every 4 s, 20 times.
    int bind(const char* port);
    SSL_CTX* context() const { return _ctx; }
    const char* getName() const { return _name; }
    // Calls of accept() and the pauses taken when one failed for want of
    // descriptors or memory (100 ms, doubling to 1 s; the loop goes on).
    int acceptCalls() const { return _acceptCalls.load(); }
    int acceptPauses() const { return _acceptPauses.load(); }

    StreamConnectorListener* _listener;
    int _socket = -1;
    StreamListenThread* _thread = nullptr;
    int _backlog = 25;
    SSL_CTX* _ctx = nullptr;
    char _name[40] = {};

    static bool _haveInit;
    static const SSL_METHOD* _meth;
    // Pause between bind attempts; tests shorten it.
    static int _bindRetryMs;

  private:
    friend class StreamListenThread;
    void acceptLoop();
    std::atomic<bool> _stopping{false};
    std::atomic<int> _acceptCalls{0};
    std::atomic<int> _acceptPauses{0};
};

class StreamListenThread : public DaemonThread {
  public:
    explicit StreamListenThread(StreamConnector* connector) : _connector(connector) {
        _deleteOnExit = false;
    }
    void run() override;

  private:
    StreamConnector* _connector;
};
