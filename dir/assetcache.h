#pragma once

// The asset cache: for a few seconds after provider opening has fetched an
// asset's or an endpoint's record with a remote execute, a copy of it stays
// here, so that the pass of the execute that follows finds it without
// fetching again. Records live under 31 s (read through the directory's time
// scale); lookups drop the stale entries they walk past.
//
// One process-wide list, newest first, guarded by `assetCacheBlock`, a leaf
// lock held for a whole walk. The cache keeps its own copies and hands out
// new ones, so no caller keeps a pointer into it. While the host has set
// `assetMapper` (dir/assetmapper.h), lookups ask the mapper and never touch
// the list. Any thread.

#include <cstdint>

#include "runtime/sem.h"

class Asset;
class Endpoint;

class AssetCache {
  public:
    // Push a copy of the record, stamped now. Null is ignored.
    static void addAssetCache(const Asset* asset);
    static void addAssetCache(const Endpoint* endpoint);
    // A new copy (caller owns) of the newest live record of that kind whose id
    // equals `id`, or null. With `assetMapper` set: the mapper's answer.
    static Asset* assetCacheLookup(const char* id);
    static Endpoint* assetCacheLookupEndpoint(const char* id);
    // Removes and deletes the newest asset entry whose id equals `id`; true
    // when there was one.
    static bool forceRemove(const char* id);

    struct AssetCacheEntry {
        Asset* asset = nullptr;        // owned, or null
        Endpoint* endpoint = nullptr;  // owned, or null
        bool isEndpoint = false;
        int64_t addedMs = 0;  // dirNowMs() when added
        AssetCacheEntry* next = nullptr;
        ~AssetCacheEntry();
    };
    static AssetCacheEntry* _assetCache;  // newest first, under assetCacheBlock
};

extern CriticalBlock& assetCacheBlock;
