#pragma once

// Framed TLS connections and the coms thread.
//
// Every framed connection of the process does all of its work on one thread,
// the coms thread, started once on first use: resolution hand-off, TCP connect,
// the TLS handshake, reads, writes, timers, close and deletion. Other threads
// reach a connection only through create, connect, send, close, destroy and the
// lock operations, which queue work to the coms thread in one FIFO, so what one
// thread asks for runs in the order it asked. A send made on the coms thread
// itself (a listener answering) is written at once; a write failure found
// there reaches the listener from the loop, after the caller's callback.
// Small frames queued in one batch share TLS records, written once the batch
// has run; the bytes on the wire are the frames in order either way.
//
// Ownership: the user of a connection never deletes it. `destroy` detaches the
// listener and the coms thread deletes the connection once no reference lock is
// held and no callback runs. A client connection belongs to the code that
// created it, which always ends it with `destroy` (also after onNoConnect,
// onLost or onClosed). An accepted connection belongs to nobody until its
// connector's listener takes it; one that is never taken deletes itself when it
// is cleaned up. `send` takes the message in every case; a received message
// belongs to the listener when onReceive returns 1.
//
// Callbacks run on the coms thread. `destroy` or `close` called on another
// thread while a callback of that connection runs waits until the callback has
// returned (from inside a callback it never waits), so once `destroy` returns
// no callback reaches the old listener. A callback must therefore not wait for
// a thread that may be destroying the same connection.
//
// Identity: the peer's certificate is kept whatever its chain (anonymous logins
// and enrolment present certificates nobody signed), but the chain is checked
// against the installation's trust anchors (setTrustFile) and the result kept:
// getVerifiedPeerCertificate() gives the certificate only when it verified. A
// client of a type that sends secrets (333 login, 336 enrolment) goes on past
// the TLS handshake only with a server it can vouch for: one whose certificate
// verifies against the trust anchors, is meant for a server (extended key
// usage serverAuth where present) and names the host dialled (subject
// alternative name, else common name), or one that proved a pinned key
// (Principal::pinKey). With neither anchors nor pinned keys it refuses too,
// unless the host set _allowUnverifiedCredentials. A refused server ends the
// connection before its type is sent, as onNoConnect(-5) with
// serverUnverified() set.
//
// Bounds: an accepted connection's write queue has a limit (its connector's
// output limit). Past it the connection stops reading from the peer, so a
// peer that sends requests and never reads their answers is slowed, and
// nothing already received is lost; reading resumes once the queue has
// drained to half the limit. While reading is held, bytes the peer takes
// keep it alive; a peer that takes nothing is lost after the lost time-out.
// Output its owner sends on its own is not slowed by the hold: once more than
// 64 times the limit waits (a peer that takes far less than is sent to it,
// or nothing), send() fails with -10 and the peer is dropped as lost.
// An accepted connection must also finish its type exchange within its
// connector's type time-out, counted from accept and not renewed by reads.

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <memory>

#include "coms/message.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class Connection;
class Connector;
void s_comsForkChildDetach();

// Control codes of the framing protocol; one byte on the wire.
enum : unsigned char {
    C_HB = 1,
    C_TYPE = 2,
    C_MESG = 3,
    C_CLOSE = 4,
    C_COMPLETE = 5,
    C_AUTHFAIL = 6,
    C_ENABLE_TIMING = 7,
    C_SET_TIMING = 8,
    C_COMPLETE2 = 9,
    C_TYPE2 = 12,
    C_GET_LD = 30,
    C_LD_REPLY = 31,
};

// The owner's side of a connection. All callbacks run on the coms thread.
class ConnectionListener {
  public:
    // A whole message arrived. 1: the listener keeps it and frees it later;
    // 0: the connection frees it on return; anything else is logged and the
    // message is left to the listener as for 1.
    virtual int onReceive(Connection* connection, Message* message) = 0;
    // The connection failed before completing, was refused, or TLS ended the
    // session; `code` is a connection error code (comserror.h).
    virtual void onNoConnect(Connection* connection, int code) = 0;
    // A complete connection broke.
    virtual void onLost(Connection* connection) = 0;
    // The peer sent C_CLOSE.
    virtual void onClosed(Connection* connection) = 0;
    // The handshake completed (client side).
    virtual void onConnectComplete(Connection* connection) = 0;
};

// Resolves a host name for a connection; must end, now or later, in
// connection->resolveComplete(address, error).
class Resolver {
  public:
    virtual void resolve(const char* host, Connection* connection) = 0;
};

// The process's resolver: looks names up on a resolver thread, so the coms
// thread never blocks on the network. Holds a lock on the connection meanwhile.
class ClientResolver : public Resolver {
  public:
    void resolve(const char* host, Connection* connection) override;
};

extern Resolver* resolver;

// The coms thread: loops Reactor::run(5000), then runs its deferred deletions.
// Created with delete-on-exit cleared; requestStop ends the loop (vantrel_close).
class ComsHelper : public DaemonThread {
  public:
    ComsHelper() { _deleteOnExit = false; }
    void run() override;
    void requestStop() override;

  private:
    std::atomic<bool> _stop{false};
    std::atomic<ThreadContext*> _tc{nullptr};
};

// Exit stage of the coms thread (DaemonThread::stopAtExit): after every thread
// that queues connection work.
constexpr int kExitStageComs = 40;

// Starts the coms thread once per process (safe from any number of threads at
// once); false when it was stopped by vantrel_close and cannot serve.
bool ensureComsThread();

// Makes the calling thread count as the coms thread; for harnesses that drive
// connections without one (the fuzz target).
void s_comsAdoptCurrentThread();

// Milliseconds from b to a, truncated, borrowing a second when the
// microseconds go negative.
int tvdiff(const struct timeval* a, const struct timeval* b);

class Connection : public EventHandler {
  public:
    struct WriteEntry {
        char* bytes;
        size_t length;
        int32_t offset;
        WriteEntry* next;
        // Room allocated; later small writes join an entry that is not being
        // written, so a queue of small answers costs its bytes, not an
        // allocation each.
        size_t capacity;
        // The bytes are a large buffer of a message being sent, not a copy;
        // the last such entry of that message holds it (`owner`) and frees
        // it with itself.
        bool lent = false;
        Message* owner = nullptr;
    };

    // The coms thread's operation targets: create waits for its result; every
    // other request goes to one asynchronous FIFO.
    struct ComsThreadContext {
        OpTarget* create;
        AsyncOpTarget* ops;
    };

    // ---- any thread but the coms thread ----

    // A new unconnected client connection, built on the coms thread; null when
    // host or port is null or the coms thread cannot run. `cert` and `key` are
    // not owned and must outlive the connection; with no key, the connection
    // presents the process's anonymous certificate. `type` is the connection
    // type announced in C_TYPE.
    static Connection* create(const char* host, const char* port, X509* cert, EVP_PKEY* key,
                              int type);
    // Queues the connect; 0. A failure reaches the listener as onNoConnect.
    int connect();
    // Takes `message` in every case. 0 when queued; -10 (freed at once) when the
    // connection is not complete or is closing.
    int send(Message* message);
    // Clears the listener and queues C_CLOSE; 0. Frees nothing: destroy still.
    int close();
    // Clears the listener and queues the destruction; the caller must not use
    // the connection afterwards.
    static void destroy(Connection* connection);
    // Reference locks: a connection is never deleted while one is held.
    void addLock();
    void removeLock();
    // Frees `event` on the coms thread (which must run); null is allowed.
    static void releaseDelayedEvent(DelayedEvent* event);
    // Calls fn(object) on the coms thread after every request queued before
    // it (the destroy of a connection whose listener `object` is, say); on
    // the calling thread when the coms thread cannot run.
    static void releaseLater(void (*fn)(void*), void* object);
    // The resolver's answer: the IPv4 address in network order, or an error
    // code (-3) with address 0.
    void resolveComplete(uint32_t address, int error);
    // Puts every field back to its initial value with a new receive buffer.
    void init();

    // Lost time-out and heartbeat period in ms. Before connect it only stores;
    // on the coms thread with timing enabled it also sends C_SET_TIMING.
    void setTiming(int lost, int heartbeat);

    // ---- coms thread ----

    void handleEvent(Event* event) override;

    // The peer's certificate (not a new reference), whatever its chain; null
    // when none was sent or before the handshake.
    X509* getPeerCertificate() const { return _peerCert; }
    // The chain verified against the trust anchors.
    bool peerVerified() const { return _peerVerified.load(); }
    // Trust anchors were configured when this connection's handshake ended;
    // coms thread (read it from a callback).
    bool hasTrust() const { return _hasTrust; }
    // The peer's certificate only when its chain verified: where identity is
    // taken from.
    X509* getVerifiedPeerCertificate() const { return peerVerified() ? _peerCert : nullptr; }
    // "%s-%s, sig: " (protocol, cipher), then the peer certificate's signature
    // algorithm "-%d" (key bits), or "none"; computed once.
    const char* getConnectionInfo();
    bool isComplete() const { return _complete.load(); }
    int getType() const { return _type; }
    int getLatency() const { return _latency.load(); }
    int getDrift() const { return _drift.load(); }
    const char* getName() const { return _name; }
    // Whether the caller is the coms thread, which must never wait for an
    // answer that only it can deliver.
    static bool isComsThread();

    // The host's trust anchors (a PEM file of CA certificates) for every
    // context made afterwards; null clears. Any thread.
    static void setTrustFile(const char* path);

    // Connect log lines of the TLS layer; false unless the host sets it.
    static bool _writeConnectMessages;
    // Logins and enrolments may send credentials to a server nothing vouches
    // for when neither trust anchors nor pinned keys are configured; false
    // unless the host sets it.
    static RelaxedSetting<bool> _allowUnverifiedCredentials;
    // Whether the types that send credentials are held to the server checks.
    static bool sendsCredentials(int type) { return type == 333 || type == 336; }
    // The handshake ended and the server was refused for credentials (see
    // the model above); coms thread, or after onNoConnect.
    bool serverUnverified() const { return _serverUnverified.load(); }

    // A client connection (on the coms thread, through create).
    Connection(const char* host, const char* port, X509* cert, EVP_PKEY* key, int type, bool flag);
    // An accepted connection (on the coms thread, by a connector).
    Connection(Connector* connector, int socket, const char* peerAddress, bool noTLS);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The operations behind the queued requests; coms thread.
    void doConnectOp();
    // `counted`: the bytes send() added to the output for this message.
    void doSend(Message* message, int64_t counted = 0);
    // A send queued from another thread; small frames of one batch of
    // requests are joined, and flushBatches() writes them.
    void doQueuedSend(Message* message, int64_t counted);
    // Fills in the frame's length and writes it (`join`: or joins it to the
    // batch); takes `message`.
    void writeMessage(Message* message, bool join = false);
    // Writes the joined frames.
    void flushBatch();
    void doClose();
    // The output ceiling was passed: the peer is dropped as lost.
    void doOverflow();
    void doDestroy();
    int doConnect();
    void cleanup();
    void doReadEvent();
    int processMessage(int offset, size_t count);
    // Hands the complete _incoming to the listener; false when the pass ends.
    bool deliverIncoming();
    // `lend`: the bytes stay valid until the message they belong to is
    // handed to the queue (writeMessage); true when an entry refers to them.
    bool writeBytes(const char* data, size_t n, bool lend = false);
    void processWriteQueue();
    // `reserve`: the bytes begin a run of that many that is to stay in one
    // entry (the tail takes them only with room for all; a new entry is made
    // that large).
    void saveWriteQueue(const char* data, size_t n, size_t reserve = 0);
    // As saveWriteQueue; lends large bytes instead of copying them.
    bool queueBytes(const char* data, size_t n, bool lend);
    void freeEntry(WriteEntry* e);
    void stateCallback(int where, int ret);
    void handleSSLError(int result, int mode);
    bool verify();
    void createEvents();
    // Runs what the socket event is for by _mode.
    void runMode(bool writeEvent);
    // The TLS handshake succeeded: keep and check the peer, send the type.
    void onHandshakeComplete();
    // Whether a credential-sending client may go on with this server (see
    // the model above); logs why not.
    bool serverVouchedFor();

    // The protocol's lost time-out and heartbeat period before timing is
    // enabled (20000 and 4500 ms); tests shorten them.
    static int _defaultLost;
    static int _defaultHeartbeat;

    // Owner-set before connect.
    std::atomic<ConnectionListener*> _listener{nullptr};
    std::atomic<int> _typeVer{0};
    bool _typeV2 = false;
    bool _latencyEnabled = false;

  private:
    friend class Connector;
    friend struct ConnectionFuzzAccess;
    friend void s_comsForkChildDetach();

    // Callback bracket: the listener with _inHandler set, or null.
    ConnectionListener* enterHandler();
    void leaveHandler();
    // Calls onNoConnect/onLost through the bracket when a listener is set.
    void notifyNoConnect(int code);
    void notifyLost();
    // The connection is lost for a reason of our own (a refused header).
    void dropConnection(const char* why);
    void armHeartbeat();
    void armLost();
    void onHeartbeat();
    void onLostTimer();
    // Consumes received bytes from the read buffer; false when the pass ends.
    bool consume(size_t pos, size_t end);
    // The write queue is past the output limit: reading from the peer waits.
    bool outputFull() const;
    void holdReading();
    void resumeReading();
    // Resumes held reading once the output is down to half the limit.
    void afterOutputProgress();
    size_t outputBytes() const;
    void onTypeDeadline();
    // The connector stops counting this connection among those whose type
    // exchange has not completed.
    void leavePending();
    // Acts on a complete fixed body.
    bool onTypeBody();
    void onTimingBody();
    void onComplete2Body();
    void onLdBody();
    void sendControl(unsigned char code);
    bool finishDestroy();
    void destroyHeld();
    void detachListener();
    int ioRead(void* buffer, int n);
    int ioWrite(const void* buffer, int n);
    bool onComsThread() const;

    ComsThreadContext* _context = nullptr;
    WriteEntry* _writeHead = nullptr;
    WriteEntry* _writeTail = nullptr;
    std::atomic<int32_t> _latency{-1};
    std::atomic<int32_t> _drift{0};
    unsigned char _ldBytes[16] = {};
    int32_t _ldCount = -1;
    int32_t _ldKind = 0;
    char* _connectionInfo = nullptr;
    FdEvent* _readEvent = nullptr;
    FdEvent* _writeEvent = nullptr;
    TimerEvent* _heartbeatTimer = nullptr;
    TimerEvent* _lostTimer = nullptr;
    // Resumes a read pass that stopped at its byte bound while TLS still held
    // decrypted bytes (the socket would not signal them).
    TimerEvent* _resumeTimer = nullptr;
    // Accepted connections: the type exchange's deadline from accept.
    TimerEvent* _typeTimer = nullptr;
    Message* _incoming = nullptr;
    uint32_t _address = 0;
    bool _resolved = false;
    int32_t _resolveError = 0;
    bool _inDoConnect = false;
    bool _noTLS = false;
    bool _inDtor = false;
    char* _host = nullptr;
    char* _port = nullptr;
    X509* _cert = nullptr;
    EVP_PKEY* _key = nullptr;
    int32_t _mode = 1;
    int32_t _socket = -1;
    bool _forceV0 = false;
    SSL* _ssl = nullptr;
    X509* _peerCert = nullptr;
    SSL_CTX* _ctx = nullptr;
    char* _peerAddress = nullptr;
    std::atomic<bool> _inHandler{false};
    bool _destroyInHandler = false;
    bool _waitingDestroy = false;
    std::atomic<int32_t> _type{0};
    int32_t _typeCount = -1;
    unsigned char _typeBytes[9] = {};
    int32_t _timingCount = -1;
    unsigned char _timingBytes[8] = {};
    int32_t _complete2Count = -1;
    unsigned char _complete2Bytes[4] = {};
    unsigned char* _readBuffer = nullptr;
    size_t _readBufferSize = 16384;
    std::atomic<int64_t> _queuedBytes{0};
    bool _closeAfterSend = false;
    std::atomic<int64_t> _bytesSent{0};
    std::atomic<int64_t> _bytesReceived{0};
    std::atomic<int32_t> _serverVersion{1};
    char _name[80] = {};
    Connector* _connector = nullptr;
    std::atomic<bool> _closeSent{false};
    std::atomic<bool> _complete{false};
    std::atomic<bool> _cleanupCalled{false};
    bool _dispatched = false;
    std::atomic<bool> _typeFlag{false};
    X509* _anonCert = nullptr;
    EVP_PKEY* _anonKey = nullptr;
    time_t _lastRead = 0;
    std::atomic<int32_t> _t_lost{20000};
    std::atomic<int32_t> _t_heartbeat{4500};
    std::atomic<bool> _timingEnabled{false};
    int32_t _locks = 0;
    CriticalBlock _lockBlock;
    std::atomic<bool> _deleted{false};
    bool _latentDestroy = false;
    // A destroy found queued bytes and waits for the next heartbeat tick.
    bool _latentWait = false;

    // Handshake codes are taken once, each on the side that expects it; a
    // body that arrives where it is not expected is read and dropped.
    bool _bodyIgnored = false;
    bool _typeReceived = false;
    bool _handshakeAnswered = false;
    bool _timingEchoed = false;
    bool _ldOutstanding = false;
    // Where the last C_LD_REPLY ends in the outgoing stream.
    int64_t _ldReplyEnd = 0;
    int32_t _typeBodyLength = 5;
    bool _handshakeDone = false;
    bool _hasTrust = false;
    bool _deleteQueued = false;
    int _ioErrno = 0;
    // Output limit in bytes (0: none); reading is held while it is passed.
    size_t _outputLimit = 0;
    // Output past this many limits cannot be answers held back by a read
    // hold: the peer takes far less than its owner goes on sending.
    static constexpr size_t kOutputCeilingFactor = 64;
    bool _readHeld = false;
    // Joins a frame's header and small buffers into one write.
    static constexpr size_t kGatherBytes = 16384;
    // Frames of one batch of queued requests, joined; empty whenever the
    // write queue is not (they would join the queue instead). Allocated for
    // a batch and freed when it is written.
    std::unique_ptr<char[]> _batch;
    size_t _batchLen = 0;
    // The entry the last lent bytes went to.
    WriteEntry* _lastLent = nullptr;
    // A write made for a caller on the coms thread: a failure is left to the
    // write event rather than reported inside the caller.
    bool _deferWriteErrors = false;
    // Bytes of messages handed to send and not yet written or queued.
    std::atomic<int64_t> _sendBytes{0};
    // Received bytes not yet consumed when reading was held.
    size_t _heldPos = 0;
    size_t _heldEnd = 0;
    bool _pendingCounted = false;
    std::atomic<int64_t> _queuedPeak{0};
    // The output ceiling was passed: the connection is being dropped.
    std::atomic<bool> _overflowed{false};
    std::atomic<int32_t> _holds{0};
    // close or destroy was asked for: no more sends.
    std::atomic<bool> _closeRequested{false};
    std::atomic<bool> _peerVerified{false};
    std::atomic<bool> _serverUnverified{false};
    // Guards _listener against a callback in progress (see the model above).
    CondBlock _handlerBlock;

  public:
    // Test and tooling access to state that the protocol keeps.
    int32_t lostTimeout() const { return _t_lost; }
    int32_t heartbeatPeriod() const { return _t_heartbeat; }
    bool timingEnabled() const { return _timingEnabled; }
    int32_t serverVersion() const { return _serverVersion; }
    int32_t typeVersion() const { return _typeVer; }
    bool typeFlag() const { return _typeFlag; }
    int64_t bytesSent() const { return _bytesSent; }
    int64_t queuedBytes() const { return _queuedBytes; }
    // The most bytes the write queue has held, and how often reading was held
    // for it.
    int64_t queuedPeak() const { return _queuedPeak; }
    int32_t readHolds() const { return _holds; }
    int64_t bytesReceived() const { return _bytesReceived; }
    bool cleanupCalled() const { return _cleanupCalled; }
    SSL* ssl() const { return _ssl; }
};

// Bounds applied to the peer's C_SET_TIMING values (ms).
constexpr int kMinLostTimeout = 1000;
constexpr int kMaxLostTimeout = 600000;
constexpr int kMinHeartbeat = 100;
constexpr int kMaxHeartbeat = 300000;

// Bytes one read pass takes before it lets other connections run.
constexpr size_t kReadPassBytes = 4 * 16384;

// Writes the frames joined during one batch of queued requests; coms thread.
void flushBatches();

// Logs "%s: connection deleted" and deletes it; for deleteLater.
void connectionDeleteFn(void* connection);

// Live connections in the process (constructed and not yet deleted).
extern std::atomic<int> _n_connections;
