// Temporary: see listenerentry.h. Name and principal are not kept.

#include "dir/listenerentry.h"

#include "dir/directory.h"

CriticalBlock _listenerCb;
ListenerEntry* Directory::_listeners = nullptr;
int ListenerEntry::_nextListenerId = 1;

ListenerEntry::ListenerEntry(Directory* session, const DirName*, DirectoryListener* listener,
                             const Principal*)
    : _session(session), _listener(listener), _id(_nextListenerId++) {}

ListenerEntry::~ListenerEntry() = default;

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
        for (ListenerEntry** p = &Directory::_listeners; *p; p = &(*p)->_next) {
            if ((*p)->_listener == listener) {
                found = *p;
                *p = found->_next;
                break;
            }
        }
    }
    delete found;
    return found != nullptr;
}
