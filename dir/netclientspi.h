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
// and delete it.

#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "coms/connection.h"
#include "dir/directoryspi.h"
#include "runtime/event.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class Any;
class Asset;
class Attributes;
class DelayedEvent;
class Directory;
class DirectoryObject;
class DirNameEntry;
class ManagedConnectionListener;
class Principal;

class NetClientSPI : public DirectorySPI, public ConnectionListener, public EventHandler {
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

    // ConnectionListener; coms thread. onReceive always returns 0.
    int onReceive(Connection* connection, Message* message) override;
    void onNoConnect(Connection* connection, int code) override;
    void onLost(Connection* connection) override;
    void onClosed(Connection* connection) override;
    void onConnectComplete(Connection* connection) override;
    // The timer; directory-provider thread.
    void handleEvent(Event* event) override;

    void setDomainAttributes(Attributes* attributes);
    // Announces a usable connection.
    void completeConnect();
    // Runs on the directory-provider thread: arms the first tick.
    void start();
    bool isReversed();
    // Frees the key on file.
    void resetKeys();

    // The status and text of a connection error code.
    static int mapErrorCode(int code, const char** text);

    // The client mode (0 at load); in mode 0 a masqueraded asset is reached
    // through the session's provider.
    static int getMode() { return _mode; }
    static void setMode(int mode) { _mode = mode; }
    static int _mode;

    // The served asset's record in the asset form (owned), null in the
    // domain form.
    Asset* asset = nullptr;
    // The managed-connection listener the host set, not owned, or null.
    ManagedConnectionListener* managed = nullptr;

    // Read by tests and the session; under stateBlock.
    bool isConnected();
    int getLastError();
    int getReconnectPass();
    int getConnectErrors();
    Connection* currentConnection();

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

    CondBlock outcomeBlock;
    bool forceReset = false;
    int outcomes = 0;  // attempts ended, under outcomeBlock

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
    void initCommon(Directory* directory, const char* domain);
    void startOnThread();
    void armTimer(int ms);
    void refuse(Connection* conn, const char* text);
    bool checkPeerKey(Connection* conn, const char** refusal);
    bool checkPeerKeyWith(EVP_PKEY* onFile, Connection* conn, const char** refusal);
    // Applies the connection wait with stateBlock held; 0 when connected.
    int waitConnected(bool mayWait);
    // Registers `id` as sent on `conn` / forgets it.
    void track(long long id, Connection* conn);
    void untrack(long long id);
    bool sentOn(long long id, Connection* conn);
    // Builds, sends and waits for one synchronous request; the answer's value
    // in `value`.
    int request(Message* (*build)(NetClientSPI*, long long, void*), void* ctx, void** value,
                const char* what);
    void receivePartial(Connection* conn, long long id, Message* m);
    const char* relayAsset() const;

    std::mutex _trackLock;
    std::map<long long, Connection*> _sent;
};

// Makes the real providers the way client sessions get theirs (a factory
// already set, such as a test's, is kept). vantrel_init calls it.
void registerNetClientFactories();
