#pragma once

// The state of one name resolution. Every directory operation turns its name
// into a current provider and a current object by walking the components: the
// first component of a "//" name chooses or opens a provider
// (Directory::openProvider), every other one is resolved by the current
// provider from the current object. On the exec-dir thread network providers
// are asked asynchronously (an AsyncResolveHelper per execute), so that thread
// never waits for a peer.
//
// A context keeps one lock (the provider's lock count) on its current provider
// for as long as it is current, so the idle sweep never deletes a provider in
// the middle of a resolution. One thread at a time.
//
// A component resolved to an object named "D" + a registered name moves the
// walk into that registered provider, but only when a local provider returned
// the object: a remote peer must not steer the caller's principal into a
// local provider.

#include "runtime/sem.h"

class Directory;
class DirectoryObject;
class DirectorySPI;
class DirName;
class Endpoint;
class ExecHelper;
class Principal;

class ResolveContext {
  public:
    // Copies the name and the principal (either may be null); current object
    // and root are copies of the session's root, current and domain provider
    // the session's provider, which is locked.
    ResolveContext(Directory* session, const DirName* name, const Principal* principal);
    // Frees what it owns and unlocks the current provider.
    ~ResolveContext();
    ResolveContext(const ResolveContext&) = delete;
    ResolveContext& operator=(const ResolveContext&) = delete;

    // Takes `object` (owned from now on), freeing the current one.
    void setCurrent(DirectoryObject* object);
    // Locks `spi` (not null, not marked for deletion: both asserted), unlocks
    // the previous current provider and makes `spi` current.
    void setSPI(DirectorySPI* spi);
    // Takes `endpoint` (null allowed), freeing the current one.
    void setEndpoint(Endpoint* endpoint);
    // Unlocks the current provider and forgets it, the domain provider and
    // the session: the context resolves nothing more. Its execute has ended,
    // or its session is going and the host may free the provider next.
    void releaseProviders();

    DirectorySPI* _domainSPI;
    DirectoryObject* _root;  // owned
    DirectorySPI* _spi = nullptr;
    Directory* _session;
    Principal* _principal;  // owned, or null
    DirName* _name;         // owned
    int _position = 0;
    DirectoryObject* _current;      // owned
    // Handed to every provider call of the walk.
    Endpoint* _endpoint = nullptr;  // owned, or null
};

// Raises / lowers a provider's lock count under its lock; a count that would
// fall below 0 is reported with the assertion "_locks >= 0".
void lockSPI(DirectorySPI* spi);
void unlockSPI(DirectorySPI* spi);

// The pending asynchronous step of one execute's resolution.
class AsyncResolveHelper {
  public:
    explicit AsyncResolveHelper(ExecHelper* owner) : _owner(owner) {}
    // Releases the event (see release()).
    ~AsyncResolveHelper();
    AsyncResolveHelper(const AsyncResolveHelper&) = delete;
    AsyncResolveHelper& operator=(const AsyncResolveHelper&) = delete;

    // The event, made on first use with `resolveCompleter` as its listener
    // and the owning execute's id in its user word.
    DelayedEvent* getDelayedEvent();
    // Hands the event to the coms thread for deletion (the coms thread may
    // still signal it; freed at once when no coms thread runs); no event and
    // not pending afterwards. An answer not taken yet is freed, and one that
    // arrives later is refused to its replier.
    void release();

    long long _deadline = 0;  // seconds since 1970
    DelayedEvent* _event = nullptr;
    ExecHelper* _owner;
    bool _pending = false;
};

// Posts the id in an answered event's user word to the exec-dir thread,
// which then runs that execute again.
class AsyncResolveCompleter : public DelayedEventListener {
  public:
    void onDelayedEventChange(DelayedEvent* event) override;
};

extern AsyncResolveCompleter resolveCompleter;
