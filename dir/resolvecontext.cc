/*
 * Walks a directory name component by component to the object it names, or to the parent a search
 * starts from. resolveToDomain picks the starting object and provider, then resolveToObject
 * resolves the remaining components and resolveForSearch leaves the last one. Progress lives in
 * the ResolveContext (position, current object, locked provider), so after status 31, a network
 * step still unanswered, calling resolveToObject again with the same context and helper continues
 * the walk. The answer wakes the execute through resolveCompleter, which posts its id to the
 * exec-dir thread.
 */
#include "dir/resolvecontext.h"

#include <cstdlib>
#include <cstring>

#include "coms/comsthread.h"
#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/endpoint.h"
#include "dir/execdirthread.h"
#include "dir/exechelper.h"
#include "dir/netclientspi.h"
#include "dir/timescale.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/registry.h"
#include "runtime/log.h"

AsyncResolveCompleter resolveCompleter;

namespace {

// An asynchronous resolve step waits this long for its answer.
constexpr int64_t kAsyncResolveMs = 40000;

const char* orNull(const char* text) {
    return text ? text : "null";
}

Principal* copyPrincipal(const Principal* p) {
    return p ? new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn())
             : nullptr;
}

// The classes a "//" name may start with.
bool isRootClass(const char* c) {
    static const char* const kClasses[] = {"domain", "host", "asset", "temp", "endpoint"};
    if (c == nullptr) return false;
    for (const char* k : kClasses)
        if (strcmp(c, k) == 0) return true;
    return false;
}

void trace(const char* text) {
    if (Directory::_debug) log(0, "%s", text);
}

// "name|id" of an object.
void traceObject(const char* format, const DirectoryObject* o) {
    if (Directory::_debug)
        log(0, format, orNull(o ? o->name : nullptr), static_cast<const void*>(o ? o->id : nullptr));
}

// Takes the answer of an answered (or withdrawn) asynchronous step: 0 with
// *object set, or a status code.
int takeAnswer(DelayedEvent* event, DirectoryObject** object, bool* answered) {
    // Flag, error and value are read under one hold of the event's lock, so they belong to the
    // same state of the event.
    event->lock();
    *answered = event->_set;
    int code = 0;
    if (event->_set) {
        if (event->_error) {
            // An error that carries no code becomes 15; passing its 0 on would read as success.
            code = event->_errorCode != 0 ? event->_errorCode : 15;
        } else {
            *object = static_cast<DirectoryObject*>(event->_value);
            // The object now belongs to the caller. The release() that follows deletes whatever
            // value is still in the event, so leaving the pointer there would free the object
            // about to become current.
            event->_value = nullptr;
            if (*object == nullptr) code = 15;
        }
    }
    event->unlock();
    return code;
}

// The synchronous step: the current provider resolves the next component.
int resolveStep(ResolveContext* rc) {
    DirNameEntry* component = rc->_name->get(rc->_position);
    DirectoryObject* result = nullptr;
    // Asked of the provider that is about to answer, because adjustSPI below may make another
    // provider current.
    bool network = rc->_spi->isNetworkSPI();
    int rv = rc->_spi->resolve(rc->_endpoint, rc->_principal, rc->_current, component, result);
    if (rv != 0) {
        // A provider may have set a result before failing; it is freed here because the caller
        // gets only the code.
        delete result;
        if (Directory::_debug) log(0, "    resolve failed, rv = %d", rv);
        return rv;
    }
    // Success without an object counts as failure 15, so the current object is never replaced by
    // null here.
    if (result == nullptr) return 15;
    traceObject("    resolves to: %s|%p", result);
    rc->setCurrent(result);
    if (!network) Directory::adjustSPI(rc, rc->_current);
    // Advanced only after success: a failed step leaves position and current object where they
    // were, and a provider switched in above is first asked for the next component.
    rc->_position++;
    return 0;
}

}  // namespace

void lockSPI(DirectorySPI* spi) {
    CriticalBlockGuard g(spi->_lock);
    if (spi->_lockCount < 0) _vantrel_assert("_locks >= 0", "dir", __LINE__);
    spi->_lockCount++;
}

void unlockSPI(DirectorySPI* spi) {
    CriticalBlockGuard g(spi->_lock);
    if (spi->_lockCount <= 0) {
        _vantrel_assert("_locks >= 0", "dir", __LINE__);
        // An unlock without a matching lock leaves the count as it is instead of taking it below
        // zero.
        return;
    }
    spi->_lockCount--;
}

// The root is copied twice because setCurrent frees the current object as the walk moves on, while
// `_root` must survive for resolveToDomain to start from.
ResolveContext::ResolveContext(Directory* session, const DirName* name, const Principal* principal)
    : _domainSPI(session->_provider),
      _root(new DirectoryObject(*session->_root)),
      _session(session),
      _principal(copyPrincipal(principal)),
      _name(name ? new DirName(*name) : new DirName()),
      _current(new DirectoryObject(*session->_root)) {
    if (_domainSPI != nullptr) {
        lockSPI(_domainSPI);
        _spi = _domainSPI;
    }
}

ResolveContext::~ResolveContext() {
    delete _current;
    delete _root;
    delete _name;
    delete _principal;
    delete _endpoint;
    // The context holds one lock, on `_spi`; `_domainSPI` has none of its own, so there is nothing
    // more to unlock.
    if (_spi != nullptr) unlockSPI(_spi);
}

void ResolveContext::setCurrent(DirectoryObject* object) {
    // Without this test, setting the object that is already current would free it and keep the
    // dangling pointer.
    if (object == _current) return;
    delete _current;
    _current = object;
}

void ResolveContext::setSPI(DirectorySPI* spi) {
    if (spi == nullptr) {
        _vantrel_assert("spi != NULL", "dir", __LINE__);
        return;
    }
    bool marked;
    {
        // The guard ends with this block, before lockSPI takes the same lock.
        CriticalBlockGuard g(spi->_lock);
        marked = spi->_markedForDeletion;
    }
    if (marked) _vantrel_assert("!spi->getMarkedForDeletion()", "dir", __LINE__);
    // The new lock is taken before the old one is dropped. If both are the same provider with a
    // count of 1, it goes 1, 2, 1 and never touches 0, where the idle sweep could take it.
    lockSPI(spi);
    if (_spi != nullptr) unlockSPI(_spi);
    _spi = spi;
}

void ResolveContext::releaseProviders() {
    if (_spi != nullptr) unlockSPI(_spi);
    // With `_spi` null the destructor does not unlock a second time, and a walk that still has a
    // component to resolve returns 9.
    _spi = nullptr;
    _domainSPI = nullptr;
    _session = nullptr;
}

void ResolveContext::setEndpoint(Endpoint* endpoint) {
    if (endpoint == _endpoint) return;
    delete _endpoint;
    _endpoint = endpoint;
}

AsyncResolveHelper::~AsyncResolveHelper() {
    release();
}

DelayedEvent* AsyncResolveHelper::getDelayedEvent() {
    // One event serves until release() drops it; the next step then gets a fresh one, so an old
    // answer cannot be taken for a new one.
    if (_event == nullptr) {
        _event = new DelayedEvent(&resolveCompleter);
        _event->userWord = _owner ? _owner->_id : 0;
    }
    return _event;
}

void AsyncResolveHelper::release() {
    if (_event != nullptr) {
        // Nobody takes an answer from here on: free one that came, or
        // withdraw the event so that a later one is dropped by its replier
        // (the event itself may live on in the coms thread's queue).
        if (_event->waitResult(0)) {
            _event->lock();
            auto* answer = static_cast<DirectoryObject*>(_event->_value);
            _event->_value = nullptr;
            _event->unlock();
            delete answer;
        }
        // The coms thread may still be answering it; it frees it after that.
        // Another thread may be starting it right now: ensureComsThread()
        // waits until it can take work (it starts none when there is none).
        if (_comsThread.load(std::memory_order_acquire) != nullptr && ensureComsThread())
            Connection::releaseDelayedEvent(_event);
        else
            delete _event;
        _event = nullptr;
    }
    _pending = false;
}

void AsyncResolveCompleter::onDelayedEventChange(DelayedEvent* event) {
    if (_spi_debug)
        log(0, "delay event for id: %lld deleverd from asycn resolver", event->userWord);
    // Runs under the event registry's lock: only hand the id on.
    ExecDirThread::postAsyncResolve(event->userWord);
}

void Directory::dumpRc(ResolveContext* rc) {
    char* name = rc->_name->toString(nullptr);
    log(0, "                 Name: %s", orNull(name));
    free(name);
    // The position counts from 0 and is printed from 1: position 0 of three components shows "1 of
    // 3", a finished walk "4 of 3".
    log(0, "            resolving: %d of %d", rc->_position + 1, rc->_name->size());
    char* spi = rc->_spi ? rc->_spi->toString() : nullptr;
    log(0, "                  SPI: %s", orNull(spi));
    free(spi);
    log(0, "              Current: %s|%p", orNull(rc->_current ? rc->_current->name : nullptr),
        static_cast<void*>(rc->_current ? rc->_current->id : nullptr));
}

// An object named "Dabc" makes the provider registered as "abc" current. If nothing is registered
// under that name, the object is an ordinary one and the provider stays.
void Directory::adjustSPI(ResolveContext* rc, DirectoryObject* object) {
    if (object == nullptr || object->name == nullptr || object->name[0] != 'D') return;
    auto* spi = static_cast<DirectorySPI*>(Registry::getObject(object->name + 1));
    if (spi != nullptr) rc->setSPI(spi);
}

int Directory::resolveToDomain(ResolveContext* rc, FutureResult** lookup,
                               FutureResultListener* listener) {
    if (_debug) {
        log(0, "Dir::resolveToDomain(), starting from:");
        dumpRc(rc);
    }
    // A walk past its first component keeps its current object and provider; starting over would
    // discard them.
    if (rc->_position > 0) return 0;
    if (rc->_name->isDoubleSlash()) {
        trace("    This is a domain reference (//).  Will call openProvider");
        DirNameEntry* first = rc->_name->get(0);
        // A "//" name with no component, or whose first class is not in the list, ends with 6
        // before any provider is opened.
        if (first == nullptr || !isRootClass(first->getClassName())) return 6;
        return openProvider(first, rc, lookup, listener);
    }
    if (rc->_name->isAbsolute()) {
        trace("    This is a root reference (/).");
        // An absolute name starts at the root's name without an id, whereas a relative one below
        // keeps the id of the session's root.
        rc->setCurrent(new DirectoryObject(rc->_root->name, nullptr));
    } else {
        trace("    This is a relative reference (no /).");
        rc->setCurrent(new DirectoryObject(rc->_root->name, rc->_root->id));
    }
    // Names without "//" start at the session's own provider, so a context that had moved to
    // another one is brought back.
    if (rc->_domainSPI != nullptr && rc->_spi != rc->_domainSPI) rc->setSPI(rc->_domainSPI);
    if (_debug) {
        log(0, "    after domain resolve: rc = ");
        dumpRc(rc);
    }
    return 0;
}

int Directory::resolveToObject(ResolveContext* rc, FutureResult** lookup,
                               FutureResultListener* listener, AsyncResolveHelper* async) {
    if (_debug) log(0, "Dir::resolveToObject():");
    // A call repeated while the first component is pending comes through here again. For a name
    // without "//" that only sets the same starting point once more, as nothing has been resolved
    // yet.
    if (rc->_position < 1) {
        int rv = resolveToDomain(rc, lookup, listener);
        if (rv != 0) return rv;
    }
    if (async != nullptr && async->_pending && async->_event != nullptr) {
        DirectoryObject* object = nullptr;
        bool answered = false;
        int rv = takeAnswer(async->_event, &object, &answered);
        // A step that went out and has no answer yet still waits for it (its
        // deadline bounds the wait): asking again would send it twice.
        if (!answered) return 31;
        // Released on success and failure alike, so the helper is no longer pending and the next
        // network step makes its own event.
        async->release();
        if (rv != 0) return rv;
        traceObject("    arh resolves to: %s|%p", object);
        // A network provider answered: no switch into a local provider.
        rc->setCurrent(object);
        rc->_position++;
    }
    while (rc->_position < rc->_name->size()) {
        if (rc->_spi == nullptr) return 9;
        // Without a helper, network providers are asked through resolveStep too, and the calling
        // thread waits for the result.
        if (async != nullptr && rc->_spi->isNetworkSPI()) {
            DelayedEvent* event = async->getDelayedEvent();
            // Milliseconds are cut to whole seconds: if now is 1000500 and the wait stays 40000
            // after scaling, 1040500 gives 1040.
            async->_deadline = (dirNowMs() + dirScaledMs(kAsyncResolveMs)) / 1000;
            async->_pending = true;
            int rv = static_cast<NetClientSPI*>(rc->_spi)
                         ->asyncResolve(event, rc->_endpoint, rc->_principal, rc->_current,
                                        rc->_name->get(rc->_position));
            if (rv == 0) return 31;
            // The step did not go out, so the pending mark must go; otherwise the next call would
            // return 31 for an answer that is not coming.
            async->release();
            return rv;
        }
        int rv = resolveStep(rc);
        if (rv != 0) return rv;
    }
    return 0;
}

int Directory::resolveForSearch(ResolveContext* rc, FutureResult** lookup,
                                FutureResultListener* listener) {
    if (_debug) log(0, "Dir::resolveToSearch():");
    int rv = resolveToDomain(rc, lookup, listener);
    if (rv != 0) return rv;
    // The last component is left for the search itself. With three components from position 0, two
    // are resolved and the loop stops at position 2; a name of one component is not walked at all.
    while (rc->_name->size() - rc->_position >= 2) {
        if (_debug) {
            log(0, "Dir::resolveToSearch():");
            dumpRc(rc);
        }
        if (rc->_spi == nullptr) return 9;
        rv = resolveStep(rc);
        if (rv != 0) return rv;
    }
    return 0;
}
