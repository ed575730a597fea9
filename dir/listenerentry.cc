#include "dir/listenerentry.h"

#include <cstdlib>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryspi.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"

CriticalBlock _listenerCb;
ListenerEntry* Directory::_listeners = nullptr;
int ListenerEntry::_nextListenerId = 1;

ListenerEntry::ListenerEntry(Directory* session, const DirName* name, DirectoryListener* listener,
                             const Principal* principal)
    : _session(session),
      _listener(listener),
      _name(name == nullptr ? nullptr : new DirName(*name)),
      _id(_nextListenerId++),
      _principal(principal == nullptr
                     ? nullptr
                     : new Principal(principal->getPrincipalString(), principal->getDomain(),
                                     principal->getSig(), principal->getSesn())) {}

ListenerEntry::~ListenerEntry() {
    delete _name;
    delete _principal;
}

ListenerEntry* ListenerEntry::registerListener(Directory* session, const DirName* name,
                                               DirectoryListener* listener,
                                               const Principal* principal) {
    CriticalBlockGuard g(_listenerCb);
    auto* e = new ListenerEntry(session, name, listener, principal);
    e->_next = Directory::_listeners;
    Directory::_listeners = e;
    return e;
}

bool ListenerEntry::unregisterListener(DirectoryListener* listener) {
    ListenerEntry* found = nullptr;
    {
        CriticalBlockGuard g(_listenerCb);
        for (ListenerEntry** at = &Directory::_listeners; *at != nullptr; at = &(*at)->_next) {
            if ((*at)->_listener == listener) {
                found = *at;
                *at = found->_next;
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
    for (ListenerEntry* e = _listeners; e != nullptr; e = e->_next) {
        if (e->_id != id) continue;
        if (_spi_debug) log(0, "Directory::listenComplete: dispatching connect");
        e->_connected = true;
        e->_provider = provider;
        e->_listener->onConnected();
    }
}

void Directory::processDirectoryUpdate(int id, int kind, const DirNameEntry* entry,
                                       const Attributes* attributes, const Acl* acl) {
    if (_spi_debug) {
        char* dn = entry == nullptr ? nullptr : const_cast<DirNameEntry*>(entry)->toString(nullptr);
        log(0, "Directory: processing notify: id = %d, amd = %d, dn = %s", id, kind,
            dn == nullptr ? "null" : dn);
        free(dn);
    }
    CriticalBlockGuard g(_listenerCb);
    for (ListenerEntry* e = _listeners; e != nullptr; e = e->_next) {
        if (e->_id != id) continue;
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
    for (ListenerEntry* e = _listeners; e != nullptr; e = e->_next) {
        if (e->_provider != provider) continue;
        // It keeps its id and provider and waits for a reconnect.
        e->_connected = false;
        e->_listener->onLostConnection();
    }
}
