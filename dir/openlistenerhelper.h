#pragma once

// The completion listener of an asset or endpoint lookup that provider
// opening starts for an execute on the exec-dir thread (the "getAsset" or
// "getEndpointData" execute). When the lookup succeeds it feeds the asset
// cache with the record the result holds, so that the execute's next pass
// finds it there; then it tells the execute's own listener, and goes.
//
// Made by Directory::openProvider, which hands it to Directory::execute as
// the lookup's listener; it deletes itself after its one onComplete, on the
// exec-dir thread (at once when no exec-dir thread serves). It owns its copy
// of the host text, not the inner listener.

#include "dir/futureresult.h"

class Asset;
class Directory;
class Endpoint;

class OpenListenerHelper final : public FutureResultListener {
  public:
    // `inner` (not owned, may be null) is told after the cache is fed. `host`
    // (copied, null allowed) and `port` are the session's, for the
    // "QuenServer" rule. `endpoint`: the lookup is "getEndpointData" (else
    // "getAsset"); a record of the other kind is not cached.
    OpenListenerHelper(FutureResultListener* inner, const char* host, int port, bool endpoint);
    ~OpenListenerHelper();
    OpenListenerHelper(const OpenListenerHelper&) = delete;
    OpenListenerHelper& operator=(const OpenListenerHelper&) = delete;

    // Called once; the helper is gone when it returns.
    void onComplete(FutureResult* lookup) override;
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}

    FutureResultListener* _listener;  // not owned, or null
    char* _host;                      // owned, or null
    int _port;
    bool _endpoint;
};

// The deferred deletion of a helper (frees its host text and the helper).
void olDeleteHelper(void* helper);

// The server's own record: an asset whose id is "QuenServer" is reached at
// the session's host (copied, null allowed) and port; others are unchanged.
void applyServerAddress(Asset* asset, const char* host, int port);
// The session's port text as a number; 0 when it is missing or not a port.
int sessionPortNumber(const Directory* session);

// A new copy (caller owns) of the Asset / the Endpoint that a complete,
// successful lookup result holds; null when it holds none of that kind.
Asset* lookupAsset(FutureResult* lookup);
Endpoint* lookupEndpoint(FutureResult* lookup);
