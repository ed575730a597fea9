#pragma once

// A directory provider: the object that resolves names, searches, executes,
// lists, listens and opens files for one part of the directory. The network
// provider (a remote peer) and providers written in Java implement it; the
// host may register its own.
//
// The base also gives every provider change notification: listener
// registrations, made by remote clients over their connection or by local
// sessions, live in one process-wide list under `_dCb`; a reported change is
// matched against every registration, whichever provider attached it, and
// goes out as a listener-update message on the registration's connection or
// as a local callback into the sessions' listeners (under `_listenerCb`,
// taken inside `_dCb`).
//
// Lock order: the provider-list lock `_providerCb` before a provider's own
// lock; `_dCb` before `_listenerCb`.

#include "runtime/log.h"
#include "runtime/sem.h"

class Acl;
class Any;
class Attributes;
class ClassEnumeration;
class Connection;
class DirectoryEnumeration;
class DirectoryObject;
class DirNameEntry;
class Endpoint;
class FutureResult;
class Input;
class Output;
class Principal;
class SearchHelper;

class DirectoryChangeHelper;

// Told when a provider connection is lost (the host calls fireDisconnectEvent).
class DisconnectListener {
  public:
    virtual void onDisconnect(Connection* connection) = 0;

    DisconnectListener* _next = nullptr;
    DisconnectListener* _prev = nullptr;

  protected:
    ~DisconnectListener() = default;
};

class DirectorySPI {
  public:
    // One registered listener: a remote client's (connection set, a lock held
    // on it while the entry lives) or a local session's (no connection).
    struct DirListenerEntry {
        Connection* connection;
        DirectoryObject* object;  // owned copy of the object listened on
        DirNameEntry* entry;      // owned copy of the listened component
        DirectorySPI* provider;   // the provider that attached it
        int id;                   // chosen by the listener's side
        bool batches;             // the client accepts batched updates
        DirListenerEntry* next;
        // Owned copy of the principal that registered it (null when none): a
        // remote registration is sent only the changes whose access list lets
        // it read.
        Principal* principal;
    };

    DirectorySPI();
    virtual ~DirectorySPI();
    DirectorySPI(const DirectorySPI&) = delete;
    DirectorySPI& operator=(const DirectorySPI&) = delete;

    virtual int resolve(const Endpoint* endpoint, const Principal* principal, DirectoryObject* parent,
                        DirNameEntry* component, DirectoryObject*& result) = 0;
    virtual int search(const Endpoint* endpoint, const Principal* principal, SearchHelper* helper,
                       DirectoryObject* parent, DirNameEntry* last, const char* attributeList,
                       DirectoryEnumeration* result) = 0;
    // Completes `result`, at once or later from any thread; a provider that
    // completes it after returning holds a reference lock on it
    // (FutureResult::addLock) until it has, since the execute may have timed
    // out and released it meanwhile.
    virtual int execute(const Principal* principal, DirectoryObject* object,
                        const char* operation, Any** arguments, FutureResult* result) = 0;
    virtual int getAttributes(const Principal* principal, DirectoryObject* object,
                              Attributes*& result) = 0;
    // Lists nothing.
    virtual int list(const Principal* principal, DirectoryObject* object, ClassEnumeration* result);
    // Attaches a local registration; 0.
    virtual int listen(const Principal* principal, DirectoryObject* object, DirNameEntry* entry,
                       int listenerId);
    virtual int getAcl(const Principal* principal, DirectoryObject* object, Acl*& result) = 0;
    // 21 ("Not Implemented").
    virtual int openForRead(const Principal* principal, DirectoryObject* object,
                            const char* encoding, Input* result);
    virtual int openForWrite(const Principal* principal, DirectoryObject* object, Output* result);
    virtual bool isIdle();
    // Registers a listener with copies of `object`, `entry` and `principal`
    // and a lock on `connection` (null: a local session's). Linked on the
    // exec-dir thread, so a notify right after may not see it yet; linked at
    // once when no exec-dir thread serves.
    virtual void attachListener(const Principal* principal, Connection* connection,
                                DirectoryObject* object, DirNameEntry* entry, int listenerId,
                                bool batches);
    virtual bool isNetworkSPI();
    virtual void closeDirectory();
    // A new text, freed by the caller: "generic SPI".
    virtual char* toString();

    // Not a copy.
    const char* getDomainGuid() const { return _guid; }
    // A new helper reporting for this provider; the caller deletes it.
    DirectoryChangeHelper* getChangeHelper();

    void notifyDirectoryAdd(const DirNameEntry* entry, const Attributes* attributes,
                            const Acl* acl);
    void notifyDirectoryDelete(const DirNameEntry* entry, const Attributes* attributes);
    void notifyDirectoryModified(const DirNameEntry* entry, const Attributes* attributes,
                                 const Acl* acl);
    void notifyDirectoryAdd(int n, DirNameEntry** entries, Attributes** attributes, Acl** acls);
    void notifyDirectoryDelete(int n, DirNameEntry** entries, Attributes** attributes);
    void notifyDirectoryModified(int n, DirNameEntry** entries, Attributes** attributes,
                                 Acl** acls);
    static bool matchingNotify(const DirListenerEntry* le, const DirNameEntry* entry,
                               const Attributes* attributes);
    // Drops every registration made over `connection` (null: none), releasing
    // its lock on the connection; the host, when a client connection is gone.
    // Attaches over it still queued on the exec-dir thread are dropped there
    // once they are linked.
    static void closeListenersOnLost(Connection* connection);
    // Links the entry at the front of the registrations (the exec-dir thread).
    static void completeAttach(DirListenerEntry* entry);

    static void addDisconnectListener(DisconnectListener* listener);
    static void fireDisconnectEvent(Connection* connection);

    // Guards the lock count and the flags.
    CriticalBlock _lock;
    int _lockCount = 0;
    bool _markedForDeletion = false;
    bool _temporary = false;
    // Owned; "G" and a new guid, replaced by a network provider with its key.
    char* _guid = nullptr;

    static DirListenerEntry* _dirListeners;  // newest first, under _dCb
    static CriticalBlock _dCb;
    static DisconnectListener* _disconnectListeners;
};

// Reports changes for one provider; forwards to its notify operations.
class DirectoryChangeHelper {
  public:
    explicit DirectoryChangeHelper(DirectorySPI* provider) : _provider(provider) {}

    void notifyDirectoryAdd(const DirNameEntry* entry, const Attributes* attributes,
                            const Acl* acl);
    void notifyDirectoryDelete(const DirNameEntry* entry, const Attributes* attributes);
    void notifyDirectoryModified(const DirNameEntry* entry, const Attributes* attributes,
                                 const Acl* acl);
    void notifyDirectoryAdd(int n, DirNameEntry** entries, Attributes** attributes, Acl** acls);
    void notifyDirectoryDelete(int n, DirNameEntry** entries, Attributes** attributes);
    void notifyDirectoryModified(int n, DirNameEntry** entries, Attributes** attributes,
                                 Acl** acls);

    DirectorySPI* _provider;
};

// Switches on the directory's notify, listener and search trace lines.
extern RelaxedSetting<bool> _spi_debug;
