#pragma once

// Session-side directory listeners. A session's user registers a
// `DirectoryListener` for changes below a name; the registration is a
// `ListenerEntry` in the process-wide list `Directory::_listeners`, under
// `_listenerCb`, with a listener id from one process-wide counter. Providers
// report what happens to that id: the confirmation of the listen
// (`Directory::listenComplete`), each change (`Directory::processDirectoryUpdate`)
// and the loss of the provider's connection (`Directory::processDisconnect`);
// the routing finds the entries of the id or the provider and calls their
// listeners.
//
// Listener callbacks run with `_listenerCb` held, on the thread that delivers
// the event (the coms thread for network providers, the notifying thread for
// local ones); their arguments are valid only during the call. A callback must
// not register or unregister listeners. Lock order: `_dCb` before
// `_listenerCb`.
//
// Connecting an entry resolves its name and sends the listen, which may wait
// for a peer, so it never runs under `_listenerCb`: what it needs is copied
// out under the lock (a Target) and the entry is looked up again by id when
// the outcome is recorded, so an entry removed meanwhile is never touched.
// Reconnection of unconnected entries runs on a worker thread of its own
// (never the coms, exec-dir or directory-provider thread), started on first
// use and stopped by vantrel_close.
//
// A confirmation counts only from the provider the entry's listen was sent
// to: ids are sequential, so any peer could otherwise take over another
// session's listener. Entries are indexed by id beside the list.

#include <memory>
#include <vector>

class Acl;
class Attributes;
class DaemonThread;
class DirName;
class DirNameEntry;
class Directory;
class DirectorySPI;
class Principal;

class DirectoryListener {
  public:
    virtual void onObjectAdded(const DirNameEntry* entry, const Attributes* attributes,
                               const Acl* acl) = 0;
    virtual void onObjectDeleted(const DirNameEntry* entry, const Attributes* attributes) = 0;
    virtual void onObjectModified(const DirNameEntry* entry, const Attributes* attributes,
                                  const Acl* acl) = 0;
    virtual void onLostConnection() = 0;
    virtual void onConnected() = 0;

  protected:
    ~DirectoryListener() = default;
};

// One registered listener; every field is guarded by `_listenerCb`.
class ListenerEntry {
  public:
    // Caller holds `_listenerCb` (the id counter advances under it). Copies
    // `name` and `principal` (either may be null); the listener is not owned.
    ListenerEntry(Directory* session, const DirName* name, DirectoryListener* listener,
                  const Principal* principal);
    ~ListenerEntry();
    ListenerEntry(const ListenerEntry&) = delete;
    ListenerEntry& operator=(const ListenerEntry&) = delete;

    // Any thread, `_listenerCb` not held: a new unconnected entry pushed onto
    // the front of `Directory::_listeners`. The list owns it; the result stays
    // valid until the entry is unregistered.
    static ListenerEntry* registerListener(Directory* session, const DirName* name,
                                           DirectoryListener* listener, const Principal* principal);
    // The same with `_listenerCb` held by the caller.
    static ListenerEntry* registerListenerLocked(Directory* session, const DirName* name,
                                                 DirectoryListener* listener,
                                                 const Principal* principal);
    // Any thread, `_listenerCb` not held: unlinks and frees the first entry
    // (from the front) of `listener`; false when there is none.
    static bool unregisterListener(DirectoryListener* listener);
    // The same for the entry of `id`.
    static bool unregisterId(int id);
    // Unlinks and frees every entry of `session` (the session is going, and
    // a later reconnect must not use it), then waits for a reconnect that is
    // resolving through it to end (not on a service thread, see
    // awaitReconnectOf). `_listenerCb` not held.
    static void dropSession(const Directory* session);
    // Returns once no reconnect resolves through `session`. Returns at once on
    // a DaemonThread (a service thread may be what that reconnect waits for).
    static void awaitReconnectOf(const Directory* session);
    // Under `_listenerCb`: the entry of `id`, or null.
    static ListenerEntry* findById(int id);

    // What a connect needs, copied from an entry.
    struct Target {
        Directory* session = nullptr;
        std::unique_ptr<DirName> name;
        std::unique_ptr<Principal> principal;
        int id = 0;
    };
    // Under `_listenerCb`.
    Target target() const;
    // `_listenerCb` not held; the entry must stay registered while its target
    // is copied. 0, or the status of the resolution (see below).
    int connect();
    // `_listenerCb` not held: resolves the name up to the parent of its last
    // component with the target's principal and sends the provider's listen
    // for the id. The resolution's status (logged), else 0 whatever the
    // listen answered: a refused listen is retried by the reconnection. The
    // provider is recorded on the entry (when it still exists) before the
    // listen goes out, so that its confirmation is recognised; a local
    // provider's accepted listen is in effect at once and marks the entry
    // connected. May block for as long as the provider takes.
    static int connect(const Target& target);

    // Any thread, `_listenerCb` not held, returns at once: the connects of
    // `targets` run in order on the reconnection thread.
    static void queueReconnect(std::vector<Target> targets);
    // Hands the reconnection thread over for stopping (vantrel_close): the
    // caller asks it to stop, joins and deletes it. Null when none runs; a
    // later reconnect starts a new one.
    static DaemonThread* takeReconnectThread();
    // After that thread was cancelled (it did not stop in time): a session
    // it was resolving through is no longer waited for.
    static void reconnectThreadCancelled();

    Directory* _session;
    bool _connected = false;
    DirectoryListener* _listener;
    DirName* _name;  // owned copy
    ListenerEntry* _next = nullptr;
    int _id;
    DirectorySPI* _provider = nullptr;  // set by the confirmation
    Principal* _principal;              // owned copy
    // The provider the last listen was sent to; only it may confirm.
    DirectorySPI* _listenSentTo = nullptr;
    // A reconnect of the entry is queued or running.
    bool _reconnecting = false;

    // The next id to give; the first entry of the process gets 1.
    static int _nextListenerId;
};
