/*
 * Holds two independent process-wide factory pointers in atomics, so one thread can set a factory
 * while another reads it without a lock.
 */
#include "dir/providerfactory.h"

#include <atomic>

namespace {
std::atomic<NetworkProviderFactory> _factory{nullptr};
}

void setNetworkProviderFactory(NetworkProviderFactory factory) {
    _factory.store(factory);
}

NetworkProviderFactory networkProviderFactory() {
    return _factory.load();
}

namespace {
std::atomic<AssetProviderFactory> _assetFactory{nullptr};
}

void setAssetProviderFactory(AssetProviderFactory factory) {
    _assetFactory.store(factory);
}

// Null until a factory is set, so check the result before calling through it.
AssetProviderFactory assetProviderFactory() {
    return _assetFactory.load();
}
