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

class Acl;
class Attributes;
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
    // Any thread, `_listenerCb` not held: unlinks and frees the first entry
    // (from the front) of `listener`; false when there is none.
    static bool unregisterListener(DirectoryListener* listener);

    Directory* _session;
    bool _connected = false;
    DirectoryListener* _listener;
    DirName* _name;  // owned copy
    ListenerEntry* _next = nullptr;
    int _id;
    DirectorySPI* _provider = nullptr;  // set by the confirmation
    Principal* _principal;              // owned copy

    // The next id to give; the first entry of the process gets 1.
    static int _nextListenerId;
};
