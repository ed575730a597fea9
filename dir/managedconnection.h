#pragma once

// The host's side of a managed agent, and the other hooks the host sets for
// the network provider.
//
// A server that manages an agent attaches a ManagedConnectionListener to the
// agent's provider: it then hears the agent's alerts and the life of its
// connection. Calls come on the coms thread (messages, connection outcomes),
// the directory-provider thread (the timer) and the thread that attaches the
// listener; the provider never holds its state lock while it calls. Each
// asset id is the managed agent's (null when the provider serves no asset);
// the Asset records are the provider's own copy, valid during the call, and
// so is every Alert and text passed.

class Alert;
class Asset;
class RuleSet;
class SecurityObject;
class StatsFile;
class VelEvent;

class ManagedConnectionListener {
  public:
    // An alert of the agent arrived.
    virtual void alertUpdated(const char* assetId, Alert* alert, Asset* asset) = 0;
    // An alert of the agent was cleared.
    virtual void alertCleared(const char* assetId, const char* alertId, Asset* asset) = 0;
    // The agent began its alert synchronisation.
    virtual void syncStarted(const char* assetId) = 0;
    // The agent ended its synchronisation, or its provider became usable
    // without a certificate requirement.
    virtual void agentReady(const char* assetName, const char* assetId,
                            const char* peerAddress) = 0;
    // The agent's connection completed and passed the key check.
    virtual void agentConnected(const char* assetId) = 0;
    // The agent's connection is gone.
    virtual void agentDisconnected(const char* assetId) = 0;
    // The provider stops being managed, or is destroyed.
    virtual void agentRemoved(const char* assetId) = 0;
    // A connection attempt failed or was refused; `text` says why.
    virtual void agentFailed(const char* assetId, const char* text, Asset* asset) = 0;

  protected:
    // No destructor slot: the host keeps and frees its listener.
    ~ManagedConnectionListener() = default;
};

// Process-wide hooks the host sets, all null at load. A hook is set before
// providers connect and not changed while they run.

// Takes the event a peer dispatched (45).
extern void (*eventDispatcher)(VelEvent* event);
// Takes the statistics a peer uploaded (48) with the two texts that came with
// them; the texts are valid during the call only.
extern void (*statDispatcher)(const char* first, const char* second, StatsFile* stats);
// The rule sets of an asset: a null-terminated malloc'd array that the caller
// frees, rule sets included; null for none.
extern RuleSet** (*_ruleHelperFn)(const char* assetId);

// The login-helper table shared with the host: four slots of different
// types, cast to their own type before a call. Slot 3 answers a peer's
// security-object request (60).
using AuthHelperSlot = void (*)();
extern AuthHelperSlot _authHelper[4];
// Slot 3: non-zero when it put a new security object (the caller's) in `out`.
using SecurityObjectHelper = int (*)(Asset* asset, int kind, const char* first,
                                     const char* second, SecurityObject** out);
