#include "dir/resolutioncache.h"

#include <cstring>

#include "dir/directoryobject.h"
#include "dir/timescale.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"

namespace {

// Never destroyed: host threads may still look up while exit() runs.
constinit NoDestroy<CriticalBlock> cacheLockStore;

constexpr int64_t kIdleMs = 120000;

bool sameObject(const DirectoryObject* a, const DirectoryObject* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return *a == *b;
}

bool sameComponent(const DirNameEntry* cached, const DirNameEntry* given) {
    if (cached == nullptr || given == nullptr) return cached == given;
    return *cached == *given;
}

bool sameName(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return a == b;
    return strcmp(a, b) == 0;
}

void deleteChain(DirectoryCacheEntry* e) {
    while (e != nullptr) {
        DirectoryCacheEntry* next = e->_next;
        delete e;
        e = next;
    }
}

}  // namespace

DirectoryCacheEntry* DirectoryCacheEntry::_cache[DirectoryCacheEntry::kBuckets] = {};
CriticalBlock& DirectoryCacheEntry::_cacheLock = cacheLockStore.value;

uint64_t DirectoryCacheEntry::hashOf(const DirectoryObject* parent, const DirNameEntry* component) {
    uint64_t c = component != nullptr ? static_cast<uint64_t>(component->hashValue()) : 0;
    uint64_t p = parent != nullptr ? parent->hashValue() : 0;
    return c * 33 + p;
}

DirectoryCacheEntry::DirectoryCacheEntry(const DirectoryObject* parent,
                                         const DirNameEntry* component,
                                         const DirectoryObject* result)
    : _hash(hashOf(parent, component)),
      _parent(parent != nullptr ? new DirectoryObject(*parent) : nullptr),
      _component(component != nullptr ? new DirNameEntry(*component) : nullptr),
      _result(result != nullptr ? new DirectoryObject(*result) : nullptr),
      _lastUseMs(dirNowMs()),
      _next(nullptr) {
    DirectoryCacheEntry** head = &_cache[_hash % kBuckets];
    CriticalBlockGuard guard(_cacheLock);
    _next = *head;
    *head = this;
}

DirectoryCacheEntry::~DirectoryCacheEntry() {
    delete _parent;
    delete _component;
    delete _result;
}

DirectoryObject* DirectoryCacheEntry::lookup(const DirectoryObject* parent,
                                             const DirNameEntry* component) {
    uint64_t hash = hashOf(parent, component);
    DirectoryObject* found = nullptr;
    DirectoryCacheEntry* stale = nullptr;
    {
        CriticalBlockGuard guard(_cacheLock);
        int64_t now = dirNowMs();
        int64_t idle = dirScaledMs(kIdleMs);
        DirectoryCacheEntry** at = &_cache[hash % kBuckets];
        while (*at != nullptr) {
            DirectoryCacheEntry* e = *at;
            if (e->_hash == hash && sameObject(e->_parent, parent) &&
                sameComponent(e->_component, component)) {
                e->_lastUseMs = now;
                // Copied under the lock: once it is left, another lookup or a
                // purge may delete the entry.
                if (e->_result != nullptr) found = new DirectoryObject(*e->_result);
                break;
            }
            if (e->_lastUseMs + idle < now) {
                *at = e->_next;
                e->_next = stale;
                stale = e;
                continue;
            }
            at = &e->_next;
        }
    }
    deleteChain(stale);
    return found;
}

void DirectoryCacheEntry::notifyError(const DirectoryObject* object, int code) {
    if (code != 9 || object == nullptr) return;
    const char* name = object->name;
    log(0, "Purging cache from bad provider: %s", name != nullptr ? name : "(null)");
    DirectoryCacheEntry* removed = nullptr;
    {
        CriticalBlockGuard guard(_cacheLock);
        for (DirectoryCacheEntry*& head : _cache) {
            DirectoryCacheEntry** at = &head;
            while (*at != nullptr) {
                DirectoryCacheEntry* e = *at;
                if (e->_parent != nullptr && sameName(e->_parent->name, name)) {
                    *at = e->_next;
                    e->_next = removed;
                    removed = e;
                } else {
                    at = &e->_next;
                }
            }
        }
    }
    deleteChain(removed);
}
