#pragma once

// Temporary: the session listener registrations as far as the session code
// reads them (the list, its lock and each entry's confirming provider) until
// the listener routing lands.

class Acl;
class Attributes;
class Directory;
class DirNameEntry;
class DirName;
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
    ListenerEntry(Directory* session, const DirName* name, DirectoryListener* listener,
                  const Principal* principal);
    ~ListenerEntry();
    ListenerEntry(const ListenerEntry&) = delete;
    ListenerEntry& operator=(const ListenerEntry&) = delete;

    // `_listenerCb` not held: a new entry at the front of Directory::_listeners.
    static ListenerEntry* registerListener(Directory* session, const DirName* name,
                                           DirectoryListener* listener,
                                           const Principal* principal);
    // `_listenerCb` not held: unlinks and frees the first entry of `listener`.
    static bool unregisterListener(DirectoryListener* listener);

    Directory* _session;
    bool _connected = false;
    DirectoryListener* _listener;
    ListenerEntry* _next = nullptr;
    int _id;
    DirectorySPI* _provider = nullptr;

    static int _nextListenerId;
};
