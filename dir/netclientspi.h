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

class Asset;
class ManagedConnectionListener;

class NetClientSPI : public DirectorySPI {
  public:
    // Frees the asset record.
    ~NetClientSPI() override;

    bool isNetworkSPI() override { return true; }

    // The served asset's record in the asset form (owned), null in the
    // domain form.
    Asset* asset = nullptr;
    // The managed-connection listener the host set, not owned, or null.
    ManagedConnectionListener* managed = nullptr;

    static DaemonThread* _dirThread;
};
