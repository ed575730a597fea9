#pragma once

// The resolution cache maps (parent object, name component) to the object a
// provider resolved that component to. The module fills and reads it only
// through the host (the constructor and lookup are exported for it); the
// directory itself purges it when a search finds no provider for an object
// (notifyError with code 9).
//
// 100 buckets by hash, each a chain newest first, all guarded by
// `_cacheLock`, a leaf lock held for a whole walk. Entries age by use: one not
// used for more than 120 s (read through the directory's time scale) is
// dropped by the next lookup in its bucket that walks past it. Lookups hand
// out copies, so no caller keeps a pointer into the cache. Any thread.
//
// Beside the chains, an index by hash (a power-of-two table that grows with
// the entries, newest first within a slot like the chains) finds a key without
// walking its bucket. Each bucket keeps a lower bound of its entries' last
// use: while it shows that nothing in the bucket can be idle, the walk would
// drop nothing, so the index gives the same answer the walk would; otherwise
// the lookup walks the chain as above. Entries are linked and unlinked only
// by the cache itself (the constructor, lookup and notifyError), which keeps
// both structures together.
//
// Directory names this class Directory::CacheEntry.

#include <cstdint>

#include "runtime/sem.h"

class DirectoryObject;
class DirNameEntry;

class DirectoryCacheEntry {
  public:
    static constexpr int kBuckets = 100;

    // Copies the three (each may be null), computes the hash, stamps the last
    // use now and links itself at the head of its bucket. From then on the
    // cache owns the entry: only the cache deletes it.
    DirectoryCacheEntry(const DirectoryObject* parent, const DirNameEntry* component,
                        const DirectoryObject* result);
    DirectoryCacheEntry(const DirectoryCacheEntry&) = delete;
    DirectoryCacheEntry& operator=(const DirectoryCacheEntry&) = delete;
    // Deletes the three copies; the entry must be unlinked.
    ~DirectoryCacheEntry();

    // A new copy (caller owns) of the result cached for the pair, or null.
    static DirectoryObject* lookup(const DirectoryObject* parent, const DirNameEntry* component);
    // After a failure on `object`: with code 9 ("No Service Provider") every
    // entry whose parent has the object's name is removed; any other code does
    // nothing.
    static void notifyError(const DirectoryObject* object, int code);

    // The hash of an entry for the pair: the component's hash × 33 + the
    // parent's, unsigned 64-bit, wrapping.
    static uint64_t hashOf(const DirectoryObject* parent, const DirNameEntry* component);

    uint64_t _hash;
    DirectoryObject* _parent;  // owned copies, or null
    DirNameEntry* _component;
    DirectoryObject* _result;
    int64_t _lastUseMs;  // dirNowMs() of the creation or the last hit
    DirectoryCacheEntry* _next;
    DirectoryCacheEntry* _indexNext;  // the next entry of its index slot

    static DirectoryCacheEntry* _cache[kBuckets];  // under _cacheLock
    static CriticalBlock& _cacheLock;

  private:
    static void indexInsert(DirectoryCacheEntry* e);
    static void indexRemove(DirectoryCacheEntry* e);
    static DirectoryCacheEntry** indexSlot(uint64_t hash);
};
