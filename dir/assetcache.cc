/*
 * Keeps short-lived copies of asset and endpoint records in one linked list, so that a record just
 * fetched can be found again by id. Adding copies the record before the lock is taken and pushes
 * it at the head. Both lookups share one walk, which drops stale entries on its way and copies the
 * match while the lock still protects it. With a mapper installed, lookups return its answer
 * instead, while adding and removing still work on the list.
 */
#include "dir/assetcache.h"

#include <cstring>

#include "dir/asset.h"
#include "dir/assetmapper.h"
#include "dir/endpoint.h"
#include "dir/timescale.h"

AssetMapper* assetMapper = nullptr;
namespace {
// Never destroyed: host threads may still look up while exit() runs.
constinit NoDestroy<CriticalBlock> assetCacheBlockStore;
}  // namespace
CriticalBlock& assetCacheBlock = assetCacheBlockStore.value;
AssetCache::AssetCacheEntry* AssetCache::_assetCache = nullptr;

namespace {

constexpr int64_t kLifetimeMs = 31000;

// A null id on either side matches nothing, so a lookup with a null id returns null but still
// sweeps the whole list.
bool sameId(const char* a, const char* b) {
    return a != nullptr && b != nullptr && strcmp(a, b) == 0;
}

void push(AssetCache::AssetCacheEntry* entry) {
    entry->addedMs = dirNowMs();
    CriticalBlockGuard guard(assetCacheBlock);
    entry->next = AssetCache::_assetCache;
    AssetCache::_assetCache = entry;
}

// Walks from the head, unlinking entries 31 s old or older, until `match`
// accepts a live entry; returns a copy made by `copy` under the lock, or null.
// Unlinked entries are deleted once the lock is left.
template <class Match, class Copy>
auto walk(Match match, Copy copy) -> decltype(copy(nullptr)) {
    // The call inside decltype is never run; it only names the pointer type that copy returns.
    decltype(copy(nullptr)) found = nullptr;
    AssetCache::AssetCacheEntry* stale = nullptr;
    {
        CriticalBlockGuard guard(assetCacheBlock);
        int64_t now = dirNowMs();
        int64_t lifetime = dirScaledMs(kLifetimeMs);
        AssetCache::AssetCacheEntry** at = &AssetCache::_assetCache;
        while (*at != nullptr) {
            AssetCache::AssetCacheEntry* e = *at;
            // With a lifetime of 31000, an entry added at 1000 is live at 31999 and stale at
            // 32000.
            if (now - e->addedMs >= lifetime) {
                *at = e->next;
                e->next = stale;
                stale = e;
                // The link that `at` points to already holds the next entry, so advancing here
                // would skip one.
                continue;
            }
            if (match(e)) {
                found = copy(e);
                break;
            }
            at = &e->next;
        }
    }
    while (stale != nullptr) {
        AssetCache::AssetCacheEntry* e = stale;
        stale = e->next;
        delete e;
    }
    return found;
}

}  // namespace

AssetCache::AssetCacheEntry::~AssetCacheEntry() {
    delete asset;
    delete endpoint;
}

void AssetCache::addAssetCache(const Asset* asset) {
    if (asset == nullptr) return;
    auto* e = new AssetCacheEntry();
    e->asset = new Asset(*asset);
    push(e);
}

void AssetCache::addAssetCache(const Endpoint* endpoint) {
    if (endpoint == nullptr) return;
    auto* e = new AssetCacheEntry();
    e->endpoint = new Endpoint(*endpoint);
    e->isEndpoint = true;
    push(e);
}

Asset* AssetCache::assetCacheLookup(const char* id) {
    if (assetMapper != nullptr) return assetMapper->getAsset(id);
    return walk(
        [id](AssetCacheEntry* e) {
            return !e->isEndpoint && e->asset != nullptr && sameId(e->asset->id, id);
        },
        [](AssetCacheEntry* e) -> Asset* { return e == nullptr ? nullptr : new Asset(*e->asset); });
}

Endpoint* AssetCache::assetCacheLookupEndpoint(const char* id) {
    if (assetMapper != nullptr) return assetMapper->getEndpoint(id);
    return walk(
        [id](AssetCacheEntry* e) {
            return e->isEndpoint && e->endpoint != nullptr && sameId(e->endpoint->id, id);
        },
        [](AssetCacheEntry* e) -> Endpoint* {
            return e == nullptr ? nullptr : new Endpoint(*e->endpoint);
        });
}

bool AssetCache::forceRemove(const char* id) {
    AssetCacheEntry* removed = nullptr;
    {
        CriticalBlockGuard guard(assetCacheBlock);
        for (AssetCacheEntry** at = &_assetCache; *at != nullptr; at = &(*at)->next) {
            AssetCacheEntry* e = *at;
            if (!e->isEndpoint && e->asset != nullptr && sameId(e->asset->id, id)) {
                *at = e->next;
                // Only the first match goes: an older duplicate of the same id stays and answers
                // the next lookup until it expires.
                removed = e;
                break;
            }
        }
    }
    // Taken before the delete, which runs outside the lock to keep the hold short.
    bool found = removed != nullptr;
    delete removed;
    return found;
}
