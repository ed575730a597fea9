// Opening the provider of a "//" name's first component, and the forced
// reconnection of an open one.

#include <cstdlib>
#include <cstring>
#include <memory>

#include "dir/asset.h"
#include "dir/assetcache.h"
#include "dir/assetmapper.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/endpoint.h"
#include "dir/execdirthread.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/openlistenerhelper.h"
#include "dir/providerfactory.h"
#include "dir/resolvecontext.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "runtime/log.h"

namespace {

// A domain's server is dialled at "vel-" + domain in a buffer of this size.
constexpr size_t kHostSize = 80;
const char kDomainPort[] = "14000";

// `a` + `b` into `out`; false when it does not fit. A value too long is
// refused, never cut: two names cut to one key would share a provider.
bool join(char* out, size_t size, const char* a, const char* b) {
    size_t la = strlen(a);
    size_t lb = strlen(b);
    if (la + lb + 1 > size) return false;
    memcpy(out, a, la);
    memcpy(out + la, b, lb + 1);
    return true;
}

int tooLong(const char* cls) {
    log(0, "openProvider: a value of the %s component does not fit its provider key", cls);
    return 24;
}

// The text of a string attribute; null when it is absent or empty.
const char* attr(const DirNameEntry* e, const char* name) {
    const char* v = e->getStringAttributeValue(name);
    return v != nullptr && *v != 0 ? v : nullptr;
}

// A provider that a resolution may take from the list: not marked (it may be
// closed for good) and not temporary (a "temp" component always gets a new
// one).
bool isReusable(DirectorySPI* p) {
    CriticalBlockGuard g(p->_lock);
    return !p->_markedForDeletion && !p->_temporary;
}

// "/<cls>:id=<id>" built entry by entry, never parsed from text, so an id
// holding a quote or a slash stays one attribute value.
DirName* lookupName(const char* cls, const char* id) {
    auto* name = new DirName();
    name->setAbsolute(true);
    auto* e = new DirNameEntry(cls);
    e->setAttribute("id", id);
    name->append(e);
    return name;
}

void await(FutureResult* fr) {
    fr->_waitBlock.lock();
    while (!fr->_complete) fr->_waitBlock.wait();
    fr->_waitBlock.unlock();
}

// Fetches the record of `id` with the execute `operation` on the session.
// With `lookup`, the execute's result is stored there and 62 returned;
// otherwise it is awaited: 0 with `*record` set by `take` (a copy the caller
// owns), or 13, `notFound` or 30.
template <class T>
int fetch(ResolveContext* rc, bool endpoint, const char* id, FutureResult** lookup,
          FutureResultListener* listener, int notFound, T* (*take)(FutureResult*), T** record) {
    const char* cls = endpoint ? "endpoint" : "asset";
    const char* operation = endpoint ? "getEndpointData" : "getAsset";
    Directory* session = rc->_session;
    if (lookup == nullptr && ExecDirThread::isCurrent()) {
        // The lookup runs on this very thread: waiting here would never end.
        log(0, "openProvider: a %s lookup cannot be awaited on the exec-dir thread", cls);
        return 30;
    }
    std::unique_ptr<DirName> name(lookupName(cls, id));
    if (lookup != nullptr) {
        OpenListenerHelper* helper = nullptr;
        if (listener != nullptr) {
            helper = new OpenListenerHelper(listener, session->_host, sessionPortNumber(session),
                                            endpoint);
            if (_spi_debug)
                log(0, "created open listener %p for listener %p", static_cast<void*>(helper),
                    static_cast<void*>(listener));
        }
        if (_spi_debug) log(0, "FRX IS NOT NULL, return FUTUREASSET");
        *lookup = session->execute(name.get(), helper, operation, nullptr);
        return 62;
    }
    if (_spi_debug) log(0, "FRX is NULL");
    // Awaited: no helper, the cache is fed here.
    FutureResult* fr = session->execute(name.get(), nullptr, operation, nullptr);
    await(fr);
    int rv = 0;
    fr->_waitBlock.lock();
    bool isError = fr->_isError;
    int code = fr->_errorCode;
    fr->_waitBlock.unlock();
    if (isError) {
        rv = code == 13 ? 13 : code == 15 ? notFound : 30;
    } else {
        *record = take(fr);
        if (*record == nullptr) rv = 30;
    }
    FutureResult::destroy(fr);
    return rv;
}

// The endpoint record of `id` (step before the list is searched).
int endpointRecord(ResolveContext* rc, const char* id, FutureResult** lookup,
                   FutureResultListener* listener, std::unique_ptr<Endpoint>& out) {
    if (assetMapper != nullptr) {
        out.reset(assetMapper->getEndpoint(id));
        if (out == nullptr) return 73;
        if (Directory::_debug) {
            char* text = out->toString(nullptr);
            log(0, "Dir: there was an asset mapper, endpoint %s resolves to: %s", id,
                text ? text : "null");
            free(text);
        }
        return 0;
    }
    out.reset(AssetCache::assetCacheLookupEndpoint(id));
    if (out != nullptr) return 0;
    Endpoint* fetched = nullptr;
    int rv = fetch<Endpoint>(rc, true, id, lookup, listener, 73, lookupEndpoint, &fetched);
    if (rv != 0) return rv;
    out.reset(fetched);
    AssetCache::addAssetCache(fetched);
    return 0;
}

// The asset record of `id` (the list had no provider of its key).
int assetRecord(ResolveContext* rc, const char* id, FutureResult** lookup,
                FutureResultListener* listener, std::unique_ptr<Asset>& out) {
    if (assetMapper != nullptr) {
        out.reset(assetMapper->getAsset(id));
        return out == nullptr ? 29 : 0;
    }
    out.reset(AssetCache::assetCacheLookup(id));
    if (_spi_debug) log(0, "asset cache lookup of %s yields %p", id, static_cast<void*>(out.get()));
    if (out != nullptr) return 0;
    Asset* fetched = nullptr;
    int rv = fetch<Asset>(rc, false, id, lookup, listener, 29, lookupAsset, &fetched);
    if (rv != 0) return rv;
    out.reset(fetched);
    applyServerAddress(fetched, rc->_session->_host, sessionPortNumber(rc->_session));
    AssetCache::addAssetCache(fetched);
    return 0;
}

}  // namespace

int Directory::openProvider(const DirNameEntry* component, ResolveContext* rc,
                            FutureResult** lookup, FutureResultListener* listener) {
    const char* cls = component ? component->getClassName() : nullptr;
    if (cls == nullptr) return 12;
    char key[kKeySize];
    char objectName[kKeySize];
    char host[kHostSize];
    const char* dialHost = nullptr;
    const char* port = nullptr;
    const char* domain = nullptr;
    const char* assetId = nullptr;
    bool temp = false;
    std::unique_ptr<Endpoint> endpoint;

    if (strcmp(cls, "domain") == 0) {
        const char* name = attr(component, "name");
        if (name == nullptr) return 6;
        if (!join(key, sizeof key, "D", name) || !join(host, sizeof host, "vel-", name))
            return tooLong(cls);
        dialHost = host;
        port = kDomainPort;
        domain = name;
    } else if (strcmp(cls, "host") == 0 || strcmp(cls, "asset") == 0) {
        assetId = attr(component, "id");
        if (assetId == nullptr) return 7;
        if (!join(key, sizeof key, "H", assetId)) return tooLong(cls);
    } else if (strcmp(cls, "endpoint") == 0) {
        const char* id = attr(component, "id");
        if (id == nullptr) return 7;
        if (!join(objectName, sizeof objectName, "E", id)) return tooLong(cls);
        if (assetProviderFactory() == nullptr) return 9;
        int rv = endpointRecord(rc, id, lookup, listener, endpoint);
        if (rv != 0) return rv;
        // An endpoint that names no asset cannot be reached.
        assetId = endpoint->asset != nullptr && *endpoint->asset != 0 ? endpoint->asset : nullptr;
        if (assetId == nullptr) return 7;
        if (!join(key, sizeof key, "H", assetId)) return tooLong(cls);
    } else if (strcmp(cls, "temp") == 0) {
        dialHost = attr(component, "hostname");
        port = attr(component, "port");
        if (dialHost == nullptr || port == nullptr) return 7;
        if (!join(key, sizeof key, "H", dialHost)) return tooLong(cls);
        temp = true;
    } else {
        return 12;
    }
    if (endpoint == nullptr) strcpy(objectName, key);

    // A "temp" component never takes a listed provider, whatever its key.
    if (!temp) {
        bool found = false;
        {
            CriticalBlockGuard g(_providerCb);
            if (ProviderEntry* e = findProvider(key, isReusable)) {
                rc->setCurrent(new DirectoryObject(objectName, nullptr));
                // Locked before the list lock is left, so the sweep cannot
                // retire it in between.
                rc->setSPI(e->provider);
                found = true;
            }
        }
        if (found) {
            rc->_position++;
            rc->setEndpoint(endpoint.release());
            return 0;
        }
    }

    DirectorySPI* provider = nullptr;
    if (assetId == nullptr) {
        NetworkProviderFactory factory = networkProviderFactory();
        if (factory == nullptr) return 9;
        provider = factory(rc->_session, domain, dialHost, port, nullptr, key, nullptr);
        if (provider == nullptr) return 9;
        if (temp) {
            CriticalBlockGuard g(provider->_lock);
            provider->_temporary = true;
        }
    } else {
        AssetProviderFactory factory = assetProviderFactory();
        if (factory == nullptr) return 9;
        std::unique_ptr<Asset> asset;
        int rv = assetRecord(rc, assetId, lookup, listener, asset);
        if (rv != 0) return rv;
        NetClientSPI* relay = nullptr;
        if (NetClientSPI::getMode() == 0 && asset->masq) {
            {
                CriticalBlockGuard g(_providerCb);
                relay = rc->_session->_lockedProvider;
            }
            log(0, "openProvider, will open masquerated provider through %p",
                static_cast<void*>(relay));
        }
        if (asset->hostname == nullptr || *asset->hostname == 0) return 7;
        provider = factory(rc->_session, relay, rc->_session->_domain, asset.get(), key, nullptr);
        if (provider == nullptr) return 9;
    }

    rc->_position++;
    rc->setCurrent(new DirectoryObject(key, nullptr));
    rc->setSPI(provider);
    // The resolution's lock keeps it alive; the session counts only its own
    // provider.
    auto* entry = new ProviderEntry{provider, strdup(key), 0, nullptr};
    {
        CriticalBlockGuard g(_providerCb);
        pushProvider(entry);
    }
    if (_spi_debug) {
        char* text = provider->toString();
        log(0, "openProvider, adding: domainId = %s, SPI = %s", key, text ? text : "null");
        free(text);
    }
    return 0;
}

int Directory::resetDomain(ResolveContext* rc, FutureResult**, FutureResultListener*) {
    if (rc->_position > 0 || !rc->_name->isDoubleSlash()) return 0;
    const DirNameEntry* first = rc->_name->get(0);
    if (first == nullptr || first->getClassName() == nullptr) return 0;
    if (_debug) log(0, "    This is a domain reference (//).  Will call openProvider");
    const char* cls = first->getClassName();
    char key[kKeySize];
    if (strcmp(cls, "domain") == 0) {
        const char* name = attr(first, "name");
        if (name == nullptr) return 6;
        if (!join(key, sizeof key, "D", name)) return tooLong(cls);
    } else if (strcmp(cls, "host") == 0) {
        const char* id = attr(first, "id");
        if (id == nullptr) return 7;
        if (!join(key, sizeof key, "H", id)) return tooLong(cls);
    } else if (strcmp(cls, "temp") == 0) {
        return 12;
    } else {
        return 0;
    }
    NetClientSPI* net = nullptr;
    {
        CriticalBlockGuard g(_providerCb);
        ProviderEntry* e = findProvider(key, isReusable);
        if (e == nullptr || !e->provider->isNetworkSPI()) return 0;
        net = static_cast<NetClientSPI*>(e->provider);
        // Held through the second step, which runs outside the list lock:
        // the sweep must not delete the provider under it.
        lockSPI(net);
        net->forceReset1();
    }
    net->forceReset2();
    unlockSPI(net);
    return 0;
}
