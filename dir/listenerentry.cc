/*
 * Keeps the process-wide registry of directory listeners and routes provider events to them. Each
 * entry sits in a list, newest first, and in an index by id; both change in the same hold of
 * `_listenerCb`, so they agree whenever the lock is free. An entry starts unconnected, and a
 * confirmation from the provider its listen went to marks it connected and records that provider.
 * Later updates find their entry by id, while a lost connection finds its entries by provider.
 */
#include "dir/listenerentry.h"

#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryspi.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"

// Allocated and not freed, like the index it guards, so threads still running during process exit
// find a usable lock.
CriticalBlock& _listenerCb = *new CriticalBlock();
ListenerEntry* Directory::_listeners = nullptr;
int ListenerEntry::_nextListenerId = 1;

namespace {

// The entries by id, beside the ordered list (under _listenerCb). Never
// destroyed: threads may still route updates while the process exits.
std::unordered_map<int, ListenerEntry*>& byId() {
    static auto* index = new std::unordered_map<int, ListenerEntry*>();
    return *index;
}

// Under _listenerCb: unlinks the entry at `at` and drops it from the index.
ListenerEntry* unlinkAt(ListenerEntry** at) {
    // `at` is the link that points to the entry, either the list head or a predecessor's `_next`,
    // so removing the first entry needs no special case. With A, B, C and `at` = &A->_next, B is
    // returned and A then points to C.
    ListenerEntry* e = *at;
    *at = e->_next;
    byId().erase(e->_id);
    return e;
}

Principal* copyPrincipal(const Principal* p) {
    return p == nullptr
               ? nullptr
               : new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn());
}

}  // namespace

ListenerEntry::ListenerEntry(Directory* session, const DirName* name, DirectoryListener* listener,
                             const Principal* principal)
    : _session(session),
      _listener(listener),
      _name(name == nullptr ? nullptr : new DirName(*name)),
      _id(_nextListenerId++),
      _principal(copyPrincipal(principal)) {}

// Only the two copies are the entry's own; the session and the listener belong to others and are
// left alone.
ListenerEntry::~ListenerEntry() {
    delete _name;
    delete _principal;
}

ListenerEntry* ListenerEntry::registerListener(Directory* session, const DirName* name,
                                               DirectoryListener* listener,
                                               const Principal* principal) {
    CriticalBlockGuard g(_listenerCb);
    return registerListenerLocked(session, name, listener, principal);
}

ListenerEntry* ListenerEntry::registerListenerLocked(Directory* session, const DirName* name,
                                                     DirectoryListener* listener,
                                                     const Principal* principal) {
    auto* e = new ListenerEntry(session, name, listener, principal);
    // Pushing at the front means that a listener registered twice loses its newer registration
    // first in unregisterListener.
    e->_next = Directory::_listeners;
    Directory::_listeners = e;
    byId()[e->_id] = e;
    return e;
}

ListenerEntry* ListenerEntry::findById(int id) {
    auto it = byId().find(id);
    return it == byId().end() ? nullptr : it->second;
}

// The name and principal are fresh copies, so a connect can go on after the entry is freed. The
// session is a bare pointer, which is why dropSession has to wait for a running reconnect.
ListenerEntry::Target ListenerEntry::target() const {
    Target t;
    t.session = _session;
    if (_name != nullptr) t.name.reset(new DirName(*_name));
    t.principal.reset(copyPrincipal(_principal));
    t.id = _id;
    return t;
}

bool ListenerEntry::unregisterId(int id) {
    ListenerEntry* found = nullptr;
    {
        CriticalBlockGuard g(_listenerCb);
        // An unknown id is answered by the index without a walk. A known one still needs the walk,
        // since the list is singly linked and unlinking needs the link that leads to the entry.
        if (findById(id) == nullptr) return false;
        for (ListenerEntry** at = &Directory::_listeners; *at != nullptr; at = &(*at)->_next) {
            if ((*at)->_id == id) {
                found = unlinkAt(at);
                break;
            }
        }
    }
    // Once unlinked under the lock the entry can no longer be found, so it is freed after the lock
    // is left.
    delete found;
    return found != nullptr;
}

void ListenerEntry::dropSession(const Directory* session) {
    if (session == nullptr) return;
    ListenerEntry* dropped = nullptr;
    {
        CriticalBlockGuard g(_listenerCb);
        ListenerEntry** at = &Directory::_listeners;
        while (*at != nullptr) {
            if ((*at)->_session != session) {
                // Advances only past an entry that stays. After an unlink `*at` is already the
                // following entry, and advancing then would skip the second of two neighbours of
                // the same session.
                at = &(*at)->_next;
                continue;
            }
            ListenerEntry* e = unlinkAt(at);
            // The list has already moved past `e`, so its `_next` is free to chain the dropped
            // entries until they are deleted outside the lock.
            e->_next = dropped;
            dropped = e;
        }
    }
    while (dropped != nullptr) {
        ListenerEntry* next = dropped->_next;
        delete dropped;
        dropped = next;
    }
    // Must follow the unlinking: a reconnect marks its session in the same hold that finds the
    // entry, so by now it either finds none or its mark is visible. `_listenerCb` must be free
    // here, because the reconnect takes it to finish.
    awaitReconnectOf(session);
}

bool ListenerEntry::unregisterListener(DirectoryListener* listener) {
    ListenerEntry* found = nullptr;
    {
        CriticalBlockGuard g(_listenerCb);
        for (ListenerEntry** at = &Directory::_listeners; *at != nullptr; at = &(*at)->_next) {
            if ((*at)->_listener == listener) {
                found = unlinkAt(at);
                break;
            }
        }
    }
    delete found;
    return found != nullptr;
}

void Directory::removeListener(DirectoryListener* listener) {
    // Nothing goes to the provider: a remote registration stays on the peer
    // and its later updates find no entry.
    ListenerEntry::unregisterListener(listener);
}

void Directory::listenComplete(long long id, DirectorySPI* provider) {
    if (_spi_debug) log(0, "Directory::listenComplete: connect completes: id = %d", (int)id);
    CriticalBlockGuard g(_listenerCb);
    // The range test comes before the cast because narrowing could hit another entry: 4294967297
    // would typically become 1.
    ListenerEntry* e =
        id < INT32_MIN || id > INT32_MAX ? nullptr : ListenerEntry::findById(static_cast<int>(id));
    if (e == nullptr) return;
    // An entry whose listen has not gone out has a null `_listenSentTo`, which a null provider
    // would match; hence the separate test.
    if (provider == nullptr || e->_listenSentTo != provider) {
        log(0,
            "Directory::listenComplete: id = %d confirmed by a provider it was not sent to: "
            "dropped",
            (int)id);
        return;
    }
    if (_spi_debug) log(0, "Directory::listenComplete: dispatching connect");
    e->_connected = true;
    e->_provider = provider;
    e->_listener->onConnected();
}

void Directory::processDirectoryUpdate(int id, int kind, const DirNameEntry* entry,
                                       const Attributes* attributes, const Acl* acl,
                                       const DirectorySPI* from) {
    if (_spi_debug) {
        char* dn = entry == nullptr ? nullptr : const_cast<DirNameEntry*>(entry)->toString(nullptr);
        log(0, "Directory: processing notify: id = %d, amd = %d, dn = %s", id, kind,
            dn == nullptr ? "null" : dn);
        free(dn);
    }
    CriticalBlockGuard g(_listenerCb);
    // Ids are unique: the index finds the one entry.
    if (ListenerEntry* e = ListenerEntry::findById(id)) {
        // `_provider` is null until the confirmation, so a named provider's update arriving
        // earlier is dropped. A null `from` skips this check.
        if (from != nullptr && e->_provider != from) {
            log(0, "Directory: update for listener %d from a provider that does not serve it, dropped",
                id);
            return;
        }
        switch (kind) {
            case 0:
                e->_listener->onObjectAdded(entry, attributes, acl);
                break;
            case 1:
                e->_listener->onObjectModified(entry, attributes, acl);
                break;
            case 2:
                e->_listener->onObjectDeleted(entry, attributes);
                break;
            default:
                break;
        }
    }
}

void Directory::processDisconnect(DirectorySPI* provider) {
    // Unconfirmed entries have no provider: a null one must not reach them.
    if (provider == nullptr) return;
    CriticalBlockGuard g(_listenerCb);
    // Walks the whole list, as several entries may share one provider. `_next` is read after the
    // callback returns, so a callback that unregistered its entry would leave the walk on freed
    // memory.
    for (ListenerEntry* e = _listeners; e != nullptr; e = e->_next) {
        if (e->_provider != provider) continue;
        // It keeps its id and provider and waits for a reconnect.
        e->_connected = false;
        e->_listener->onLostConnection();
    }
}
