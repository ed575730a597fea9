#pragma once

// The directory protocol client: the provider of remote peers' directories.
//
// What exists of it so far is its thread. The directory-provider thread runs
// the providers' connect and reconnect timers; the client starts it on first
// use, so it is null until then. It is created with _deleteOnExit cleared and
// not detached, and its requestStop() ends its reactor loop, so that
// vantrel_close can stop, join and delete it. Set and cleared on the host's
// thread only.

#include "runtime/thr.h"

class NetClientSPI {
  public:
    static DaemonThread* _dirThread;
};
