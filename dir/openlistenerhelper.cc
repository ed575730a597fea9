/*
 * Copies asset or endpoint records out of lookup results and puts them in the asset cache. When a
 * lookup ends, onComplete takes a copy through heldRecord, caches it, passes the same result on to
 * the inner listener and then gives the helper up for deletion. The awaited lookups of
 * openProvider use the same copy and address functions without a helper.
 */
#include "dir/openlistenerhelper.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "dir/asset.h"
#include "dir/assetcache.h"
#include "dir/directory.h"
#include "dir/endpoint.h"
#include "dir/execdirthread.h"
#include "object/any.h"

namespace {

// The record of `objectId` the result holds, still the result's; null when
// it holds another kind or nothing. Under the result's wait block: reading
// the value may decode it in place.
const Translatable* heldRecord(FutureResult* fr, int objectId) {
    const Translatable* record = nullptr;
    fr->_waitBlock.lock();
    // An unfinished lookup yields null here instead of being waited for.
    if (fr->_complete && !fr->_isError && fr->_result != nullptr) {
        Translatable* t = nullptr;
        if (fr->_result->getObject(&t) && t != nullptr && t->getObjectID() == objectId) record = t;
    }
    fr->_waitBlock.unlock();
    return record;
}

}  // namespace

Asset* lookupAsset(FutureResult* lookup) {
    // The kind check in heldRecord makes this downcast valid. The copy is made after the wait
    // block is released, so the caller must keep the result alive until then.
    auto* a = static_cast<const Asset*>(heldRecord(lookup, Asset::kObjectId));
    return a ? new Asset(*a) : nullptr;
}

Endpoint* lookupEndpoint(FutureResult* lookup) {
    auto* e = static_cast<const Endpoint*>(heldRecord(lookup, Endpoint::kObjectId));
    return e ? new Endpoint(*e) : nullptr;
}

void applyServerAddress(Asset* asset, const char* host, int port) {
    if (asset == nullptr || asset->id == nullptr || strcmp(asset->id, "QuenServer") != 0) return;
    // The old name is freed before the new one is copied, so host must not point at it.
    free(asset->hostname);
    asset->hostname = host ? strdup(host) : nullptr;
    asset->port = port;
}

int sessionPortNumber(const Directory* session) {
    const char* text = session ? session->_port : nullptr;
    if (text == nullptr || *text == 0) return 0;
    char* end = nullptr;
    // A successful strtol leaves errno alone, so a stale value would reject a good port. "14000"
    // gives 14000, while "14000x" stops at the x and gives 0.
    errno = 0;
    long n = strtol(text, &end, 10);
    if (errno != 0 || *end != 0 || n < 0 || n > 65535) return 0;
    return static_cast<int>(n);
}

OpenListenerHelper::OpenListenerHelper(FutureResultListener* inner, const char* host, int port,
                                       bool endpoint)
    : _listener(inner), _host(host ? strdup(host) : nullptr), _port(port), _endpoint(endpoint) {}

OpenListenerHelper::~OpenListenerHelper() {
    free(_host);
}

void OpenListenerHelper::onComplete(FutureResult* lookup) {
    if (_endpoint) {
        std::unique_ptr<Endpoint> e(lookupEndpoint(lookup));
        AssetCache::addAssetCache(e.get());
    } else {
        std::unique_ptr<Asset> a(lookupAsset(lookup));
        if (a != nullptr) {
            // Done before caching, because assetRecord returns a cache hit without applying the
            // session's address again.
            applyServerAddress(a.get(), _host, _port);
            AssetCache::addAssetCache(a.get());
        }
    }
    if (_listener != nullptr) _listener->onComplete(lookup);
    // Nothing of the helper is touched after this.
    if (!ExecDirThread::runLater(this, olDeleteHelper)) olDeleteHelper(this);
}

void olDeleteHelper(void* helper) {
    delete static_cast<OpenListenerHelper*>(helper);
}
