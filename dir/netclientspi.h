#pragma once

// The directory protocol client: the provider of remote peers' directories.
//
// What exists of it so far is its place among the providers (a directory
// provider whose isNetworkSPI() is true), the two fields the session's
// lookup of managed agents reads, and its thread. The directory-provider
// thread runs the providers' connect and reconnect timers; the client starts
// it on first use, so it is null until then. It is created with
// _deleteOnExit cleared and not detached, and its requestStop() ends its
// reactor loop, so that vantrel_close can stop, join and delete it. Set and
// cleared on the host's thread only.

#include "dir/directoryspi.h"
#include "runtime/thr.h"

class Any;
class Asset;
class Connection;
class DelayedEvent;
class DirectoryObject;
class DirNameEntry;
class ManagedConnectionListener;
class Principal;

class NetClientSPI : public DirectorySPI {
  public:
    // Frees the asset record.
    ~NetClientSPI() override;

    bool isNetworkSPI() override { return true; }

    // The requests the exec-dir thread sends without waiting. A resolve's
    // answer completes `event` (its listener carries on); an execute's goes to
    // Directory::executeComplete / executeUpdated with request id `id`, and
    // `sentOn` (when not null) receives the connection it went out on. 0 once
    // sent; 11 ("Not connected") when no connection serves, and a send that
    // fails because the connection dropped meanwhile is 11 as well (try
    // later). This class has no connection of its own yet: both answer 11.
    virtual int asyncResolve(DelayedEvent* event, const Endpoint* endpoint, const Principal* principal,
                             DirectoryObject* parent, DirNameEntry* component);
    virtual int asyncExecute(const Principal* principal, DirectoryObject* object,
                             const char* operation, Any** arguments, long long id,
                             Connection** sentOn);
    // The forced reconnection of "__force_reset": the first step runs under
    // the provider-list lock, the second outside it drops and redials the
    // connection and waits (bounded) for the attempt. Nothing to redial yet.
    virtual void forceReset1() {}
    virtual void forceReset2() {}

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

    static DaemonThread* _dirThread;
};
