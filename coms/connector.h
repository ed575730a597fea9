#pragma once

// The listening end of framed connections.
//
// A Connector binds a TCP port and accepts sockets on the coms thread; each
// becomes an accepted Connection that runs the TLS accept and, when its type
// arrives, asks the connector's listener whether to take it. A taken
// connection belongs to the listener's code, which destroys it; a refused one
// deletes itself. The host creates connectors and keeps them for the life of
// the process; nothing destroys them.
//
// create and bind run on the coms thread and block their caller, so they must
// not be called there. A bind whose port is in use retries from a timer every
// 4 s, up to 20 attempts, so the coms thread keeps serving meanwhile; bind
// returns once the port is bound or the attempts are spent.
//
// Bounds: at most maxPending accepted connections may be in their TLS
// handshake or type exchange at once; past that the connector stops
// accepting, and new peers wait in the kernel's listen queue. Each such
// connection has the type time-out, from accept, to be taken by the
// listener. An accept that fails for want of descriptors or memory pauses
// accepting for a while (100 ms, doubling to 1 s) instead of retrying at
// once, and accepting resumes by itself.
//
// Flags: bit 0 hands each accepted socket to a forked child, which closes the
// listening socket and serves that one connection on its copy of the coms
// thread; safe only while the coms thread is the only thread of the process
// besides the caller's. Bit 1 accepts without TLS: no certificate, no
// identity, ever.

#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>

#include "coms/connection.h"
#include "runtime/event.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class ConnectorListener {
  public:
    // On the coms thread when an accepted connection's type arrives: true takes
    // the connection (the listener's code then owns it), false refuses it.
    virtual bool newConnection(Connection* connection, int type) = 0;
};

class Connector : public EventHandler {
  public:
    enum { kFork = 1, kNoTLS = 2 };

    // A new connector made on the coms thread (started if needed); null when
    // the coms thread cannot run. `cert` and `key` are not owned. Problems with
    // them are logged; the connector is made and its TLS accepts then fail.
    static Connector* create(ConnectorListener* listener, X509* cert, EVP_PKEY* key, int flags);
    // The listen queue length of a later bind; 10 unless set.
    void setListenQueueSize(int size);
    // Bounds of the connections accepted afterwards: the write queue limit in
    // bytes (0: none), the time from accept to a completed type exchange (ms)
    // and the number of connections still in it. Before bind; any thread.
    void setOutputLimit(size_t bytes) { _outputLimit = bytes; }
    void setTypeTimeout(int ms) { _typeTimeout = ms; }
    void setMaxPending(int n) { _maxPending = n < 1 ? 1 : n; }
    int pending() const { return _pending.load(); }
    // Calls of accept() and the pauses taken for want of descriptors.
    int acceptCalls() const { return _acceptCalls.load(); }
    int acceptPauses() const { return _acceptPauses.load(); }
    // Binds `port` (a number or a "tcp" service) on every local address and
    // listens: 0, or -1 on failure (logged).
    int bind(const char* port);
    // Asks the listener; false when there is none.
    bool newConnection(Connection* connection, int type);
    void handleEvent(Event* event) override;

    // The coms thread's targets for create and bind, made when it starts.
    static void makeTargets();

    ConnectorListener* _listener = nullptr;
    int _socket = -1;
    FdEvent* _acceptEvent = nullptr;
    SSL_CTX* _ctx = nullptr;
    int _flags = 0;
    int _backlog = 10;
    char _name[40] = {};

    static bool _haveInit;
    static const SSL_METHOD* _meth;
    static OpTarget* _ct;
    static AsyncOpTarget* _bt;
    // Pause between bind attempts and their number; tests shorten the pause.
    static int _bindRetryMs;
    static int _bindAttempts;
    // Defaults of the bounds above.
    static constexpr size_t kDefaultOutputLimit = 256 * 1024;
    static constexpr int kDefaultTypeTimeout = 20000;
    static constexpr int kDefaultMaxPending = 512;

    std::atomic<size_t> _outputLimit{kDefaultOutputLimit};
    std::atomic<int> _typeTimeout{kDefaultTypeTimeout};
    std::atomic<int> _maxPending{kDefaultMaxPending};

    Connector(ConnectorListener* listener, X509* cert, EVP_PKEY* key, int flags);
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Coms thread: starts a bind; finishBind reports its end to the waiter.
    void doBind(const char* port);

    // Coms thread: an accepted connection left its type exchange (taken,
    // refused and gone, or dropped).
    void pendingDone();

  private:
    void tryBind();
    void finishBind(int result);
    void accept();
    // Whether the accept event should be on: bound, not paused, not full.
    void updateAcceptEvent();

    int _port = 0;
    int _attempt = 0;
    TimerEvent* _retryTimer = nullptr;
    TimerEvent* _acceptTimer = nullptr;
    int _acceptPauseMs = 0;
    bool _acceptPaused = false;
    std::atomic<int> _pending{0};
    std::atomic<int> _acceptCalls{0};
    std::atomic<int> _acceptPauses{0};
    CondBlock _bindBlock;
    bool _bindDone = false;
    int _bindResult = -1;
};

// Registers the fork handlers that keep the module's locks usable in a child
// (once per process).
void s_installForkHandlers();
