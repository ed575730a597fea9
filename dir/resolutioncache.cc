#include "dir/resolutioncache.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "dir/directoryobject.h"
#include "dir/timescale.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"

namespace {

// Never destroyed: host threads may still look up while exit() runs.
constinit NoDestroy<CriticalBlock> cacheLockStore;

constexpr int64_t kIdleMs = 120000;
// A bucket whose bound is stale is read whole at most this often to tighten
// it; between such reads it is walked as far as its match.
constexpr int64_t kTightenMs = 1000;

// Under the cache lock. Plain values, never destroyed (as the lock).
DirectoryCacheEntry** indexTable = nullptr;
size_t indexSize = 0;  // a power of two, or 0 before the first entry
size_t entryCount = 0;
// Per bucket: no entry's last use is below it (0: not known yet).
int64_t oldestUseMs[DirectoryCacheEntry::kBuckets] = {};
int64_t tightenedMs[DirectoryCacheEntry::kBuckets] = {};

size_t slotOf(uint64_t hash, size_t size) {
    // The entry hash is small-multiplier arithmetic: mix before masking.
    return static_cast<size_t>((hash * 0x9E3779B97F4A7C15ull) >> 32) & (size - 1);
}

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

DirectoryCacheEntry** DirectoryCacheEntry::indexSlot(uint64_t hash) {
    return &indexTable[slotOf(hash, indexSize)];
}

void DirectoryCacheEntry::indexInsert(DirectoryCacheEntry* e) {
    if (entryCount + 1 > indexSize) {
        size_t size = indexSize == 0 ? 1024 : indexSize * 2;
        auto** table = new DirectoryCacheEntry*[size]();
        // Chain by chain, each pushed in reverse: within a slot, entries of
        // one hash keep their chain's order, newest first.
        std::vector<DirectoryCacheEntry*> chain;
        for (DirectoryCacheEntry* head : _cache) {
            chain.clear();
            for (DirectoryCacheEntry* c = head; c != nullptr; c = c->_next) chain.push_back(c);
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                DirectoryCacheEntry** slot = &table[slotOf((*it)->_hash, size)];
                (*it)->_indexNext = *slot;
                *slot = *it;
            }
        }
        delete[] indexTable;
        indexTable = table;
        indexSize = size;
    }
    DirectoryCacheEntry** slot = indexSlot(e->_hash);
    e->_indexNext = *slot;
    *slot = e;
    entryCount++;
}

void DirectoryCacheEntry::indexRemove(DirectoryCacheEntry* e) {
    for (DirectoryCacheEntry** at = indexSlot(e->_hash); *at != nullptr; at = &(*at)->_indexNext) {
        if (*at == e) {
            *at = e->_indexNext;
            e->_indexNext = nullptr;
            entryCount--;
            return;
        }
    }
}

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
      _next(nullptr),
      _indexNext(nullptr) {
    size_t bucket = _hash % kBuckets;
    DirectoryCacheEntry** head = &_cache[bucket];
    CriticalBlockGuard guard(_cacheLock);
    // Indexed before it joins its chain: a growth of the index re-files the
    // chains and must not file this entry twice.
    indexInsert(this);
    _next = *head;
    *head = this;
    // Stamped before the lock: a bound read since may be above it.
    if (_lastUseMs < oldestUseMs[bucket]) oldestUseMs[bucket] = _lastUseMs;
}

DirectoryCacheEntry::~DirectoryCacheEntry() {
    delete _parent;
    delete _component;
    delete _result;
}

DirectoryObject* DirectoryCacheEntry::lookup(const DirectoryObject* parent,
                                             const DirNameEntry* component) {
    uint64_t hash = hashOf(parent, component);
    size_t bucket = hash % kBuckets;
    DirectoryObject* found = nullptr;
    DirectoryCacheEntry* stale = nullptr;
    {
        CriticalBlockGuard guard(_cacheLock);
        int64_t now = dirNowMs();
        int64_t idle = dirScaledMs(kIdleMs);
        auto matches = [&](const DirectoryCacheEntry* e) {
            return e->_hash == hash && sameObject(e->_parent, parent) &&
                   sameComponent(e->_component, component);
        };
        auto hit = [&](DirectoryCacheEntry* e) {
            e->_lastUseMs = now;
            // Copied under the lock: once it is left, another lookup or a
            // purge may delete the entry.
            if (e->_result != nullptr) found = new DirectoryObject(*e->_result);
        };
        if (oldestUseMs[bucket] != 0 && oldestUseMs[bucket] >= now - idle) {
            // Nothing in the bucket is idle: the walk would drop nothing and
            // stop at the first match, which the index holds first too.
            if (indexSize > 0)
                for (DirectoryCacheEntry* e = *indexSlot(hash); e != nullptr; e = e->_indexNext)
                    if (matches(e)) {
                        hit(e);
                        // A clock stepped back makes this use older than
                        // the bound.
                        oldestUseMs[bucket] = std::min(oldestUseMs[bucket], now);
                        break;
                    }
        } else {
            int64_t oldest = INT64_MAX;
            bool whole = true;
            DirectoryCacheEntry** at = &_cache[bucket];
            while (*at != nullptr) {
                DirectoryCacheEntry* e = *at;
                if (matches(e)) {
                    hit(e);
                    oldest = std::min(oldest, now);
                    whole = false;
                    break;
                }
                if (e->_lastUseMs + idle < now) {
                    *at = e->_next;
                    indexRemove(e);
                    e->_next = stale;
                    stale = e;
                    continue;
                }
                oldest = std::min(oldest, e->_lastUseMs);
                at = &e->_next;
            }
            if (!whole && now - tightenedMs[bucket] >= dirScaledMs(kTightenMs)) {
                // Read the rest (not aged: only what the walk passes ages) so
                // that the bound is exact again.
                for (DirectoryCacheEntry* e = *at; e != nullptr; e = e->_next)
                    oldest = std::min(oldest, e->_lastUseMs);
                tightenedMs[bucket] = now;
                whole = true;
            } else if (!whole) {
                oldest = std::min(oldest, oldestUseMs[bucket]);
            }
            oldestUseMs[bucket] = oldest;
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
                    indexRemove(e);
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
