#pragma once

// The directory protocol client: the provider of remote peers' directories.
//
// One provider serves a whole domain through its domain server (the domain
// form) or one asset (the asset form) over one connection of type 448. A
// timer on the directory-provider thread dials, redials and tears the
// connection down; the connection's callbacks (coms thread) report outcomes
// and never wait for the directory-provider thread: what they hand over is
// posted, in order. Requests take the state lock while they build and send,
// and wait for their answers without it.
//
// Answers are matched by request id and by the connection the request went
// out on: an answer arriving on another connection is dropped.
//
// The directory-provider thread is started on first use and is null until
// then; it is created with _deleteOnExit cleared and not detached, and its
// requestStop() ends its reactor loop, so that vantrel_close can stop, join
// and delete it; at process exit it is stopped and joined but kept, and later
// posts to it are refused (runtime/thr.h).

#include <openssl/evp.h>

#include <functional>
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "coms/connection.h"
#include "dir/directoryspi.h"
#include "dir/futureresult.h"
#include "runtime/event.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class Alert;
class AlertListener;
class Any;
class Asset;
class Attributes;
class DelayedEvent;
class Directory;
class DirectoryObject;
class DirNameEntry;
class Input;
class ManagedConnectionListener;
class Principal;

class NetClientSPI : public DirectorySPI,
                     public ConnectionListener,
                     public EventHandler,
                     public FutureResultListener {
  public:
    // A provider with no connection and no thread, for stand-ins.
    NetClientSPI();
    // The asset form; `endpoint` is not used, `asset` is copied.
    NetClientSPI(Directory* directory, NetClientSPI* parent, const char* domain, const Asset* asset,
                 const char* id, const Endpoint* endpoint);
    // The domain form; `key` (the domain server's public key, may be null) is
    // copied.
    NetClientSPI(Directory* directory, const char* domain, const char* host, const char* port,
                 Attributes* domainAttributes, const char* id, const EVP_PKEY* key);
    ~NetClientSPI() override;

    int resolve(const Endpoint* endpoint, const Principal* principal, DirectoryObject* parent,
                DirNameEntry* component, DirectoryObject*& result) override;
    int search(const Endpoint* endpoint, const Principal* principal, SearchHelper* helper,
               DirectoryObject* parent, DirNameEntry* last, const char* attributeList,
               DirectoryEnumeration* result) override;
    int execute(const Principal* principal, DirectoryObject* object, const char* operation,
                Any** arguments, FutureResult* result) override;
    int getAttributes(const Principal* principal, DirectoryObject* object,
                      Attributes*& result) override;
    int list(const Principal* principal, DirectoryObject* object,
             ClassEnumeration* result) override;
    int listen(const Principal* principal, DirectoryObject* object, DirNameEntry* entry,
               int listenerId) override;
    int getAcl(const Principal* principal, DirectoryObject* object, Acl*& result) override;
    int openForRead(const Principal* principal, DirectoryObject* object, const char* encoding,
                    Input* result) override;
    int openForWrite(const Principal* principal, DirectoryObject* object, Output* result) override;
    bool isIdle() override;
    bool isNetworkSPI() override { return true; }
    void closeDirectory() override;
    char* toString() override;

    // The requests the exec-dir thread sends without waiting. A resolve's
    // answer completes `event` (its listener carries on); an execute's goes to
    // Directory::executeComplete / executeUpdated with request id `id`, and
    // `sentOn` (when not null) receives the connection it went out on. 0 once
    // sent; 11 ("Not connected") when no connection serves, and a send that
    // fails because the connection dropped meanwhile is 11 as well.
    virtual int asyncResolve(DelayedEvent* event, const Endpoint* endpoint,
                             const Principal* principal, DirectoryObject* parent,
                             DirNameEntry* component);
    virtual int asyncExecute(const Principal* principal, DirectoryObject* object,
                             const char* operation, Any** arguments, long long id,
                             Connection** sentOn);
    // The forced reconnection of "__force_reset": the first step marks the
    // provider busy, the second redials at once when it is not connected and
    // waits (at most 40 s, scaled) for the end of the attempt.
    virtual void forceReset1();
    virtual void forceReset2();

    // The relay for another peer's requester (any thread but the coms
    // thread): sends `request`'s unread rest as a message of the plain code
    // `type` under an id of this provider's, and waits for the answer that
    // fits the request; *out gets it (owned by the caller) addressed to
    // `origId`. A code that has no answer (31, 32, 41, 44, 46) is sent and
    // 0 returned at once, *out untouched. Not connected: 11 or the last
    // connection error; 13 without an answer in time.
    // Answers that come before the one that ends the request (an execute's
    // progress 47, a search's parts 43 but the last) each give the wait one
    // more period. With a `requester` (the connection the request came on,
    // kept alive by the caller until proxy returns) they are sent to it at
    // once, addressed to `origId`, and its acknowledgements of the parts
    // (44 under `origId`) go to the peer under this provider's id; without
    // one, progress is not handed on and the first part ends the wait.
    int proxy(int type, long long origId, Message* request, Message** out,
              Connection* requester = nullptr);
    // Adopts an agent's call-home connection after its certificate's RSA
    // key matched the key on file; only a reversed provider takes one. The
    // hand-over is posted to the directory-provider thread (never awaited).
    // True when handed over; false (logged) when refused: the connection is
    // then left to the caller, untouched.
    bool attachCallHome(Connection* conn);

    // ConnectionListener; coms thread. onReceive always returns 0.
    int onReceive(Connection* connection, Message* message) override;
    void onNoConnect(Connection* connection, int code) override;
    void onLost(Connection* connection) override;
    void onClosed(Connection* connection) override;
    void onConnectComplete(Connection* connection) override;
    // The timer; directory-provider thread.
    void handleEvent(Event* event) override;

    void setDomainAttributes(Attributes* attributes);
    // Announces `on` usable, unless it is no longer the current connection.
    void completeConnect(Connection* on);
    // Runs on the directory-provider thread: arms the first tick.
    void start();
    bool isReversed();
    // Frees the key on file.
    void resetKeys();

    // Refreshes host, port, key and file-transfer port from the asset's
    // record with a "getAsset" execute; the lock count is raised until its
    // result arrives in onComplete. Any thread but the exec-dir thread.
    void reloadAsset();
    // FutureResultListener: the asset reload's result; onUpdate does nothing.
    void onComplete(FutureResult* result) override;
    void onUpdate(FutureResult* result, ExecuteUpdate* update) override;
    // Pushes the rule sets the host gives for this asset (41, relayed 10041)
    // on `conn`; nothing when the host set no rule helper.
    void sendRuleSets(Connection* conn);

    // Registers `listener` (not owned; kept for the provider's life) with a
    // copy of `principal`, whose read right on each alert's access list
    // decides what the listener is given. When the connection has completed
    // the listener is told so and the peer asked for a viewer sync at once;
    // otherwise both happen when it completes. Any thread.
    void addAlertListener(AlertListener* listener, const Principal* principal);
    // Replaces the managed-connection listener (not owned; null: unmanaged).
    // Becoming managed on a completed connection pushes the rule sets and
    // asks the agent for its alerts (else the completion does); becoming
    // unmanaged tells the agent, calls the old listener's agentRemoved and
    // drops the asset's cached records; a swap only swaps. Any thread but
    // the coms thread.
    void setManagedConnection(ManagedConnectionListener* listener);

    // The alert hand-overs; directory-provider thread, in arrival order.
    void doStartSync();
    void doEndSync();
    // Takes `alert`: each listener whose principal may read it (its access
    // list's "Read"; administrators alone without a list) gets its own.
    void doUpdateAlert(Alert* alert);
    // Takes `alertId` (a message string, freed with MessageBase::freeString);
    // told to the listeners that were given that alert.
    void doDeleteAlert(char* alertId);

    // Work handed to the directory-provider thread. Every hand-over goes
    // through the thread's one queue, so hand-overs of every kind run in the
    // order they were posted.
    class DirOp : public DeferredOp {
      public:
        virtual void run() = 0;
    };
    // Posts `op` (taken); false (op freed) when the thread does not serve.
    static bool postToDirThread(DirOp* op);

    // The status and text of a connection error code.
    static int mapErrorCode(int code, const char** text);

    // The client mode (0 at load); in mode 0 a masqueraded asset is reached
    // through the session's provider. Any thread, also while providers run.
    static int getMode() { return _mode; }
    static void setMode(int mode) { _mode = mode; }
    static RelaxedSetting<int> _mode;

    // The served asset's record in the asset form (owned), null in the
    // domain form.
    Asset* asset = nullptr;
    // The managed-connection listener the host set, not owned, or null;
    // replaced under stateBlock.
    ManagedConnectionListener* managed = nullptr;

    // The alert listeners, newest first. Entries are pushed at the head under
    // stateBlock and never changed or unlinked before the provider's
    // destruction, so a head read under the lock is a snapshot that can be
    // walked without it. The entries are the provider's; the listeners are
    // not.
    struct AlertListenerEntry {
        // Takes `principal`.
        AlertListenerEntry(AlertListener* l, AlertListenerEntry* n, Principal* principal)
            : listener(l), next(n), principal(principal) {}
        AlertListenerEntry(const AlertListenerEntry&) = delete;
        AlertListenerEntry& operator=(const AlertListenerEntry&) = delete;
        AlertListener* listener;
        AlertListenerEntry* next;
        // Owned copy of the principal the listener was registered with; an
        // alert reaches the listener only when it may read it.
        Principal* principal = nullptr;
        // Guids of the alerts it was given, so that it hears only their
        // clearances; directory-provider thread only.
        std::set<std::string> given;
        ~AlertListenerEntry();
    };
    AlertListenerEntry* alertListeners = nullptr;
    // Owned copy of the principal of the last alert listener registered;
    // replaced under stateBlock, sent with the viewer sync.
    Principal* alertPrincipal = nullptr;

    // A request whose connection is lost after it went out can never be
    // answered (answers count only on the connection of their request), and
    // it is never sent again: it ends at once with kLostStatus ("Not
    // connected", the status the connection layer gives a lost link). Its
    // waiter's error carries kLostText, which tells it apart from a peer's
    // refusal that may be tried again.
    static constexpr int kLostStatus = 11;
    static const char* const kLostText;
    // Whether `event` was ended by the loss of its request's connection.
    static bool isLostAnswer(DelayedEvent* event);
    // A connection that has not become usable this long after its dial (or
    // after message 40 went out) is closed and dialled again; scaled.
    static constexpr int kAttemptWaitMs = 40000;
    // Requests sent on a connection and not yet answered, withdrawn or
    // abandoned with it (tests).
    size_t trackedRequests();

    // Read by tests and the session; under stateBlock.
    bool isConnected();
    int getLastError();
    int getReconnectPass();
    int getConnectErrors();
    Connection* currentConnection();

    // Remote-read inputs made for answers 11 and fed by answers 12 of the
    // same request id and connection; newest first, under _inputListLock,
    // which is also held while an input is fed, so that an input's clean-up
    // (NetClientCleanupHandler, from its destructor) waits for a feed in
    // progress.
    struct InputEntry {
        long long id;
        Input* input;       // not owned
        Connection* conn;   // the connection the answer came on; compared only
        InputEntry* next;
    };
    static InputEntry* _inputList;
    static constinit inline NoDestroy<CriticalBlock> _inputListLock;
    // Unlinks and frees every entry of `input`; any thread.
    static void cleanupInput(Input* input);

    static DaemonThread* _dirThread;

    // The state of the connection; its lock guards the fields below it up to
    // `closed`, its condition is broadcast when `connected` or `tryWait`
    // changes.
    CondBlock stateBlock;
    Connection* _c = nullptr;
    bool connected = false;
    bool tryWait = true;
    bool connectBad = false;
    bool closed = false;
    int lastError = 0;
    int reconnectPass = 0;
    int connectErrors = 0;
    long long lastConnected = 0;
    long long lostConnection = 0;
    long long lastUse = 0;
    // A reversed provider told its managed listener that it has no
    // connection.
    bool disconnectNotified = false;
    // The connection whose peer passed the key check, or null.
    Connection* keyPassedOn = nullptr;
    // The connection whose completion has taken its snapshot of the alert
    // and managed listeners, or null: from then on a listener registered
    // for it asks the peer itself.
    Connection* syncedOn = nullptr;
    // Asset reloads whose result has not come yet; the destructor waits for
    // them.
    std::atomic<int> _reloadsPending{0};

    CondBlock outcomeBlock;
    bool forceReset = false;
    int outcomes = 0;  // attempts ended, under outcomeBlock
    // When the current attempt's phase began (the dial, or message 40 sent),
    // dirNowMs; under stateBlock.
    long long _attemptSinceMs = 0;

    Attributes* domainAttributes = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    char* ftPort = nullptr;
    EVP_PKEY* key = nullptr;
    bool certRequired = false;
    TimerEvent* timer = nullptr;
    Directory* directory = nullptr;
    char* domain = nullptr;
    NetClientSPI* parent = nullptr;
    char label[60] = {};

  private:
    friend struct NetClientSPITestAccess;
    // Held by each connection callback while it runs: a callback can go on
    // using the provider after it detached its connection (a refusal), and
    // the destructor, finding no connection to wait for, waits for these.
    struct CallbackScope {
        explicit CallbackScope(NetClientSPI* p);
        ~CallbackScope();
        NetClientSPI* p;
        const NetClientSPI* outer;
    };
    int _callbacks = 0;  // under stateBlock

    void initCommon(Directory* directory, const char* domain);
    void startOnThread();
    void armTimer(int ms);
    void refuse(Connection* conn, const char* text);
    bool checkPeerKey(Connection* conn, const char** refusal);
    bool checkPeerKeyWith(EVP_PKEY* onFile, Connection* conn, const char** refusal);
    // Applies the connection wait with stateBlock held; 0 when connected.
    int waitConnected(bool mayWait);
    // Registers `id` as sent on `conn` as a request of code `request` (0: a
    // code whose answers are not checked) / forgets it.
    void track(long long id, Connection* conn, int request = 0);
    void untrack(long long id);
    bool sentOn(long long id, Connection* conn);
    // sentOn, and `answer` is a code that answers the request (an answer of
    // another code would hand the waiter a value of the wrong kind).
    bool answeredBy(long long id, Connection* conn, int answer);
    // `conn` is lost or closed: the waiters of the requests sent on it end
    // with kLostStatus and the exec-dir thread ends the executes sent on it.
    void abandonSent(Connection* conn);
    // Forgets the requests whose waiter is gone (an asynchronous resolve's
    // event released after its time-out).
    void purgeTracked();
    // Closes `conn`, the current connection, which did not become usable in
    // time; the next tick dials again.
    void abandonAttempt(Connection* conn);
    // Builds, sends and waits for one synchronous request of code `code`
    // (only answers that fit it are taken); the answer's value in `value`.
    int request(Message* (*build)(NetClientSPI*, long long, void*), void* ctx, void** value,
                int code, const char* what);
    void receivePartial(Connection* conn, long long id, Message* m);
    const char* relayAsset() const;
    // onReceive's first step: true when `id` is a relayed request's, whose
    // answer (when it fits) was handed to the waiting proxy.
    bool forwardRelayed(Connection* conn, int code, long long id, Message* m);
    // Posts `op` to the directory-provider thread; false (not run) when it
    // does not serve.
    static bool postOp(std::function<void()> op);
    // Snapshots under stateBlock; the callers call outside it.
    ManagedConnectionListener* managedListener();
    AlertListenerEntry* alertListenerHead();
    const char* assetId() const;
    // Codes 33-36, 45, 48, 50, 60 and 62 of onReceive.
    void receiveHostCode(Connection* conn, int code, long long id, Message* m);
    // Tells the listeners from `head` on that the connection is usable.
    void notifyAlertConnected(AlertListenerEntry* head);
    // Under stateBlock: whether the completion of `_c` has passed its
    // snapshot (a registration then asks the peer itself).
    bool syncCovered() const;
    void managedFailed(const char* text);

    std::mutex _trackLock;
    struct Sent {
        Connection* conn;
        int request;
    };
    std::map<long long, Sent> _sent;

    // Relayed requests in flight that have a requester, by this provider's
    // id; written by proxy, read on the coms thread.
    struct RelayRoute {
        Connection* requester;
        long long origId;
        int type;
    };
    std::mutex _relayLock;
    std::map<long long, RelayRoute> _relays;
    // The requester of relayed request `id` with a lock taken on it, or null.
    Connection* relayRequester(long long id);
};

// A PEM RSA public key ("BEGIN PUBLIC KEY" or "BEGIN RSA PUBLIC KEY"), a new
// key the caller frees; null for anything else.
EVP_PKEY* readPublicKeyPem(const char* text);

// Makes the real providers the way client sessions get theirs (a factory
// already set, such as a test's, is kept). vantrel_init calls it.
void registerNetClientFactories();

// The clean-up handler of the inputs of answer 11.
void NetClientCleanupHandler(Input* input);
