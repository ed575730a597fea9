#pragma once

// A directory session: one login's identity (its own principal, which a
// thread may replace with a substitute for a while), the certificate and key
// it connects with, and the provider through which its names are resolved.
//
// Providers are shared by sessions through one process-wide list under
// `_providerCb`: a client start finds the network provider of its key there
// or creates one; each entry counts the sessions whose provider it is. The
// idle sweep (run by the directory-provider thread after each pass) marks an
// unused idle provider and deletes it on a later sweep when it is still
// unused; providers are deleted after the list lock is left.
//
// A session is freed by dispose(); while a network provider holds it (the
// locked provider), the provider frees it later. Client sessions share the
// exec-dir thread; the last one to end stops it.
//
// Lock order: `_providerCb`, then a provider's own lock, then `_listenerCb`.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <atomic>
#include <string>
#include <vector>

#include "object/translatable.h"
#include "runtime/sem.h"

class Acl;
class AlertListener;
class Any;
class AuthListener;
class Challenge;
class SecurityObject;
class AsyncResolveHelper;
class Attributes;
class ClassEnumeration;
class Connection;
class DirName;
class DirectoryCacheEntry;
class DirectoryEnumeration;
class DirectoryListener;
class DirectoryObject;
class DirectorySPI;
class DirNameEntry;
class ExecuteUpdate;
class FutureResult;
class FutureResultListener;
class Input;
class ListenerEntry;
class ManagedConnectionListener;
class Message;
class NetClientSPI;
class Output;
class Principal;
class ResolveContext;

class Directory : public Translatable {
  public:
    // The resolution cache's entries (offered to the host).
    using CacheEntry = DirectoryCacheEntry;

    // One record of the provider list; the list owns the provider.
    struct ProviderEntry {
        DirectorySPI* provider;
        char* key;  // owned
        int count;  // sessions whose provider this is
        ProviderEntry* next;
        // "host:port" of the login whose client start made the provider,
        // empty for entries made otherwise.
        std::string address = {};
    };

    // An empty session.
    Directory();
    ~Directory() override;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Frees the session now (null allowed), or, when a provider holds it,
    // marks it and gives up its count on its provider at once, so that the
    // idle sweep can retire the pair. Either way the session's running
    // executes end first (with 39): once this returns none of them holds or
    // calls its provider, so the host may free the provider it gave the
    // server start. Waits for the exec-dir thread's pass in hand (bounded);
    // on that thread itself it does not wait.
    static void dispose(Directory* session);
    // The destructor of `provider` for the session it holds (null allowed):
    // frees the session when it is marked and `provider` is the one it is
    // locked to; a session locked to another provider is left alone. A
    // provider the session only opened may call it after the session is
    // gone: a session that no provider holds is not touched.
    static void testDispose(Directory* session, NetClientSPI* provider);
    // The network provider that holds this session (its domain form, from its
    // constructor).
    void lockToSPI(NetClientSPI* provider);

    // Per thread: the calling thread acts as a copy of `principal` until
    // revertUser().
    void substituteUser(const Principal* principal);
    void revertUser();
    // The calling thread's substitute, else the own principal.
    const Principal* findPrincipal() const;

    // Registers each encoded type's translator once per process.
    static void init();
    // The file-transfer records' registrations, which init makes at their
    // place in the id table (between the access list and the class
    // enumeration). That area lies above this one and fills the hook when it
    // is loaded; null registers none.
    static void (*_registerFtXlators)();
    // Provider keys ("D" + domain, "H" + host + ":" + port, ...) are built in
    // buffers of this size; a longer key is refused, never cut, since two
    // names cut to one key would share a provider.
    static constexpr int kKeySize = 144;
    // The session of a client login, sharing the network provider of its key
    // or making one (providerfactory.h); a provider is shared only by a login
    // at the address it was made for, so a login to a domain whose server has
    // moved gets a provider of its own. The certificate
    // and the key pass to the start in every case: the session owns them, and
    // a refused start frees them. A refused start returns null with *status (when `status` is
    // not null) set: 24 for a key longer than kKeySize - 1 characters or a
    // missing port, 7 for a missing host without a domain, 9 when no network
    // provider can be made, 39 when the session's thread slot cannot be made.
    // On success `status` is not written.
    static Directory* startClientDirectoryService(const char* domain, const char* host,
                                                  const char* port, X509* cert, EVP_PKEY* key,
                                                  int* status);
    // The server's own session over the host's provider (not in the list, not
    // owned). Takes the certificate and the key as above; refused (null,
    // *status set) with 9 for a null provider, 24 for a domain too long for
    // its key, 39 as above.
    static Directory* startServerDirectoryService(DirectorySPI* provider, X509* cert,
                                                  EVP_PKEY* key, const char* domain,
                                                  int* status);
    static int startProxyDirectoryService();

    // Logins (login.cc): a fresh RSA 2048 key, one request form sent over a
    // connection of type 333 to host:port, the certificate the server issues
    // for that key, and a client session over both. Each returns the session,
    // or null with *status set (when `status` is not null). They block their
    // thread up to 21 s (scaled); any thread but the coms thread. `listener`
    // (may be null) hears the progress on the calling thread.
    // The password form; with `ssh` set the ssh form (the password unused).
    static Directory* authenticate(const char* domain, const char* host, const char* port,
                                   bool ssh, const char* user, const char* password,
                                   AuthListener* listener, int* status);
    static Directory* authenticate(const char* domain, const char* host, const char* port,
                                   const char* user, const char* password,
                                   AuthListener* listener, int* status);
    // The ssh form without a user name; the two texts are not used.
    static Directory* authenticateUsingSsh(const char* domain, const char* host,
                                           const char* port, const char* unused1,
                                           const char* unused2, AuthListener* listener,
                                           int* status);
    static Directory* authenticateViaKeyChain(const char* domain, const char* host,
                                              const char* port, const Challenge* challenge,
                                              AuthListener* listener, int* status);
    static Directory* authenticate(const char* domain, const char* host, const char* port,
                                   const char* user, const SecurityObject* secret,
                                   AuthListener* listener, int* status);
    // Through this session's server ("/auth:"); not on the exec-dir thread.
    // The object the server answers (the caller owns it; null when none), or
    // null with *status set.
    Translatable* authenticateAlternateUser(const char* text, int* status);
    // Renews this session's principal with the one the server answers.
    void relogin(int* status);
    // The first network provider of the list, not marked for deletion, with a
    // managed-connection listener and an asset record of that id; or null.
    static NetClientSPI* findManagedSPI(const char* assetId);
    // The same provider with its lock count raised, so that no sweep deletes
    // it while the caller uses it outside the list lock: the caller lowers
    // it (unlockSPI) when done. Null when none.
    static NetClientSPI* holdManagedSPI(const char* assetId);
    // The relay side. The first network provider (not marked for deletion)
    // whose asset has this id, its lock count raised: the caller lowers it
    // (unlockSPI) when done. Null when none.
    static NetClientSPI* findProxy(const char* assetId);
    // Forgets the key on file of every network provider of that asset; its
    // next dial is refused and reloads the record.
    static void resetMasqProvider(const char* assetId);
    // Hands an agent's call-home connection to the provider whose asset has
    // this agent id (NetClientSPI::attachCallHome). `key` is not used. False
    // when no provider takes it: the connection stays the caller's.
    static bool attachConnection(Connection* conn, const char* agentId, const char* key);
    // A relayed request (code + 10000) that a requester sent on `from`, read
    // from its start: its asset id, request id and principal are read, the
    // principal must be the one of `from`'s verified certificate and may
    // read the asset's object in this session, then the asset's provider
    // relays it. *out gets the message to send back on `from` (the answer,
    // or an error answer 5, or 29 for an execute, with the status), null
    // when none is due. Returns the status. Any thread but the coms thread.
    // While it waits, the answers before the last (progress 47, search parts
    // 43) are sent on `from` at once; the requester acknowledges each part
    // with a relayed 44 that the next part waits for, so the caller must be
    // able to run that 44 while the search is still here (not queue the
    // requests of one connection behind each other). `from` must stay alive
    // until this returns.
    int relayRequest(Connection* from, int code, Message* m, Message** out);
    // The idle sweep; the directory-provider thread after each pass. Providers
    // it retires are deleted after the list lock is left, on this thread.
    static void testIdleProviders();

    const char* getObjectType() const { return "Dir"; }

    // Routing of listener changes to the sessions' listeners (kind 0 added,
    // 1 modified, 2 deleted; others ignored), confirmations and losses. With
    // `from` set (a remote peer's push), only a listener that `from`
    // confirmed hears it: listener ids are guessable and a peer must not
    // reach another provider's listeners.
    static void processDirectoryUpdate(int id, int kind, const DirNameEntry* entry,
                                       const Attributes* attributes, const Acl* acl,
                                       const DirectorySPI* from = nullptr);
    static void listenComplete(long long id, DirectorySPI* provider);
    static void processDisconnect(DirectorySPI* provider);
    // Unregisters the first registration of `listener`; nothing is sent.
    void removeListener(DirectoryListener* listener);
    // Registers `listener` for changes below `name` with the calling thread's
    // principal and connects it; a failed connect unregisters it again and
    // its status is returned. `unused` is not written.
    int addListener(const DirName* name, DirectoryListener* listener, int* unused);
    // Alerts and asset monitoring (alertmonitor.cc). Each resolves `name` to
    // its domain with the calling thread's principal; *status (when not null)
    // gets the resolution's status, 24 for a null listener. A domain served
    // by a network provider takes the listener there (never freed, kept for
    // the provider's life); an alert listener of any other domain goes to
    // addLocalAlertListener when the host set it, asset monitoring of one
    // does nothing.
    void addAlertListener(const DirName* name, AlertListener* listener, int* status);
    void startAssetMonitor(const DirName* name, ManagedConnectionListener* listener, int* status);
    void stopAssetMonitor(const DirName* name, int* status);
    // Reconnects every unconnected registration. Never blocks its caller: the
    // entries are collected under `_listenerCb` and connected by a worker
    // thread that may wait for peers (not the coms, exec-dir or
    // directory-provider thread).
    static void retryListeners();

    // Remote execution (exechelper.h). Any thread but the exec-dir thread,
    // where only the internal lookups "getAsset" and "getEndpointData" may be
    // started. Returns the caller's result at once (never null); `arguments`
    // (null-terminated, or null) are copied; `listener` may be null.
    FutureResult* execute(const DirName* name, FutureResultListener* listener,
                          const char* operation, Any** arguments);
    // The provider's answers for request `id`, as they arrive (the coms
    // thread): a final status, a final result (taken), progress (taken).
    // `from` is the connection the answer came on; an answer from another
    // connection than the request's is dropped. Post to the exec-dir thread
    // and return at once; what is posted is freed when no thread serves.
    static void executeComplete(long long id, int code, Connection* from);
    static void executeComplete(long long id, FutureResult* reply, Connection* from);
    static void executeUpdated(long long id, ExecuteUpdate* update, Connection* from);
    // A network provider's connection completed; `guid` is its provider key.
    // Reconnects the listeners and wakes the executes waiting on it.
    static void spiConnected(const char* guid);
    // A network provider's connection `conn` (compared only) is lost: the
    // executes sent on it can never be answered and complete with `code`.
    // Posted behind the answers that came before; returns at once.
    static void spiConnectionLost(Connection* conn, int code);

    // Name resolution (resolvecontext.h). 0 or a status code. With `lookup`
    // non-null (the exec-dir thread's executes) an asset or endpoint lookup
    // that needs a remote execute is started, stored there and 62 returned;
    // with `lookup` null it is awaited. `listener` is told when such a lookup
    // ends.
    static int resolveToDomain(ResolveContext* context, FutureResult** lookup,
                               FutureResultListener* listener);
    // With `async` (the exec-dir thread) network providers are asked without
    // waiting: 31 while an answer is outstanding.
    static int resolveToObject(ResolveContext* context, FutureResult** lookup,
                               FutureResultListener* listener, AsyncResolveHelper* async);
    // Resolves up to the parent of the last component.
    static int resolveForSearch(ResolveContext* context, FutureResult** lookup,
                                FutureResultListener* listener);
    // Drops and redials the connection of the provider a "//" domain or host
    // name opens (the execute "__force_reset"); 0 when there is none.
    static int resetDomain(ResolveContext* context, FutureResult** lookup,
                           FutureResultListener* listener);
    // The provider switch for an object a local provider returned: a name
    // "D" + a registered name makes that registered provider current.
    static void adjustSPI(ResolveContext* context, DirectoryObject* object);
    static void dumpRc(ResolveContext* context);
    // Makes the provider of a "//" name's first component current, opening it
    // when the list has none of its key (see resolveToDomain for `lookup`).
    // 0, or 62 while a lookup runs; 6 or 7 for a missing name or id, 12 for
    // another class, 24 for a value too long for its key, 9 without a
    // provider factory, 29 / 73 for an unknown asset / endpoint, 13 or 30
    // for an awaited lookup that timed out or failed (never awaited on the
    // exec-dir thread: 30).
    static int openProvider(const DirNameEntry* component, ResolveContext* context,
                            FutureResult** lookup, FutureResultListener* listener);

    // Queries, with the calling thread's principal. Null with *status set on
    // failure; the caller owns what is returned.
    DirectoryEnumeration* search(const DirName* name, const char* attributeList, int* status);
    Attributes* getAttributes(const DirName* name, int* status);
    Acl* getAcl(const DirName* name, int* status);
    ClassEnumeration* list(const DirName* name, int* status);

    // Remote files (remotefile.cc), with the calling thread's principal. The
    // object's provider picks the route: a file-transfer connection to a
    // network provider's host and file-transfer port, or to 127.0.0.1:14001
    // for a local provider; a relayed or reversed provider is read by a
    // MasqInputReader (24 for a name it refuses). Null with *status on a
    // failed resolution; the caller owns what is returned. openForWrite
    // returns the output also when the writer's start failed (its status in
    // *status).
    Input* openForRead(const DirName* name, const char* encoding, int* status);
    Output* openForWrite(const DirName* name, int mode, int* status);

    // A session has no script members: 21 for every name.
    int callMemberFn(Parser* parser, Any** result, Translatable* self, const char* name,
                     Any** args) override;

    // The provider list has an index by key beside it. Every push and every
    // removal goes through these two, under _providerCb, so the two stay in
    // step; an entry linked into the list by hand is not found by key.
    // Pushes `entry` at the head of the list (newest first).
    static void pushProvider(ProviderEntry* entry);
    // Unlinks `entry`, whose predecessor in the list is `prev` (null: the
    // head); the caller then owns it.
    static void unlinkProvider(ProviderEntry* prev, ProviderEntry* entry);
    // Under _providerCb: the newest entry of `key` whose provider `accept`
    // takes (called under _providerCb), or null.
    static ProviderEntry* findProvider(const char* key, bool (*accept)(DirectorySPI*));

    static ProviderEntry* _providerList;  // newest first, under _providerCb
    static ListenerEntry* _listeners;     // newest first, under _listenerCb
    static bool _debug;

    // Per-thread substitute principal (a copy owned by the slot).
    pthread_key_t _substitute;
    // Owned. relogin swaps it while other threads of the session may hold
    // the old one from findPrincipal(), so replaced principals are kept
    // until the session ends.
    std::atomic<Principal*> _principal{nullptr};
    std::vector<Principal*> _retiredPrincipals;
    DirectorySPI* _provider = nullptr;      // shared through the list
    DirectoryObject* _root = nullptr;       // owned; named by the provider key
    X509* _cert = nullptr;                  // owned
    EVP_PKEY* _key = nullptr;               // owned
    char* _domain = nullptr;
    char* _host = nullptr;
    char* _port = nullptr;
    NetClientSPI* _lockedProvider = nullptr;  // under _providerCb
    bool _disposePending = false;             // under _providerCb
    // Holds one count on its provider's list entry (under _providerCb).
    bool _counted = false;
    // Counted among the live client sessions that share the exec-dir thread.
    bool _clientSession = false;
    // `_substitute` was made.
    bool _hasSubstituteKey = false;
};

extern CriticalBlock _providerCb;
// Never destroyed: provider threads may still report a lost connection
// while the process exits.
extern CriticalBlock& _listenerCb;
