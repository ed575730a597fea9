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
// Flags: bit 0 hands each accepted socket to a forked child, which closes the
// listening socket and serves that one connection on its copy of the coms
// thread; safe only while the coms thread is the only thread of the process
// besides the caller's. Bit 1 accepts without TLS: no certificate, no
// identity, ever.

#include <openssl/ssl.h>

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

    Connector(ConnectorListener* listener, X509* cert, EVP_PKEY* key, int flags);
    Connector(const Connector&) = delete;
    Connector& operator=(const Connector&) = delete;

    // Coms thread: starts a bind; finishBind reports its end to the waiter.
    void doBind(const char* port);

  private:
    void tryBind();
    void finishBind(int result);
    void accept();

    int _port = 0;
    int _attempt = 0;
    TimerEvent* _retryTimer = nullptr;
    CondBlock _bindBlock;
    bool _bindDone = false;
    int _bindResult = -1;
};

// Registers the fork handlers that keep the module's locks usable in a child
// (once per process).
void s_installForkHandlers();
