#pragma once

// Stand-ins for the providers of the directory at work: a network provider
// that records what would go on the wire (asynchronous resolves and executes,
// listens) and lets the test answer from any thread, as the coms thread
// would; a local provider whose operations are test functions; and factories
// that make fake network providers and remember how each was made.

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/endpoint.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "object/any.h"
#include "object/dirnameentry.h"
#include "runtime/sem.h"
#include "tests/coms/connfixture.h"
#include "tests/dir/spifixture.h"

namespace fakenet {

inline std::string orEmpty(const char* s) {
    return s ? s : "";
}

struct SentResolve {
    long long eventId;
    std::string endpoint;  // the endpoint's id, "" when none
    std::string parent;    // the parent object's name
    std::string component;
    std::string principal;
};

struct SentExecute {
    long long id;
    std::string object;  // the object's name
    std::string operation;
    std::vector<std::string> arguments;  // text forms
    std::string principal;
};

struct SentListen {
    std::string object;
    std::string entry;
    int id;
};

class FakeNetProvider : public NetClientSPI {
  public:
    // `key` becomes the guid (a network provider's guid is its key).
    explicit FakeNetProvider(const char* key) {
        if (key != nullptr) {
            free(_guid);
            _guid = strdup(key);
        }
    }

    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*&) override {
        return 11;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char*, DirectoryEnumeration*) override {
        return 11;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**, FutureResult*) override {
        return 11;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 11; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 11; }
    int listen(const Principal*, DirectoryObject* object, DirNameEntry* entry,
               int listenerId) override {
        std::lock_guard<std::mutex> g(_m);
        listens.push_back(SentListen{orEmpty(object ? object->name : nullptr),
                                     spifix::text(entry), listenerId});
        sent.add("listen");
        return connected ? listenCode.load() : 11;
    }
    bool isIdle() override { return idle.load(); }

    int asyncResolve(DelayedEvent* event, const Endpoint* endpoint, const Principal* principal,
                     DirectoryObject* parent, DirNameEntry* component) override {
        if (!connected) return 11;
        {
            std::lock_guard<std::mutex> g(_m);
            resolves.push_back(SentResolve{event->_id, orEmpty(endpoint ? endpoint->id : nullptr),
                                           orEmpty(parent ? parent->name : nullptr),
                                           spifix::text(component),
                                           orEmpty(principal ? principal->getPrincipalString() : nullptr)});
        }
        sent.add("resolve");
        return 0;
    }
    int asyncExecute(const Principal* principal, DirectoryObject* object, const char* operation,
                     Any** arguments, long long id, Connection** sentOn) override {
        if (!connected) return 11;
        int code = sendCode.load();
        if (code != 0) return code;
        SentExecute e{id, orEmpty(object ? object->name : nullptr), orEmpty(operation), {},
                      orEmpty(principal ? principal->getPrincipalString() : nullptr)};
        for (Any** a = arguments; a && *a; a++) e.arguments.push_back(spifix::text(*a));
        {
            std::lock_guard<std::mutex> g(_m);
            executes.push_back(e);
        }
        if (sentOn != nullptr) *sentOn = connection.load();
        sent.add("execute");
        // What the coms thread does while the request is still being sent.
        if (duringSend) {
            auto fn = std::move(duringSend);
            duringSend = nullptr;
            fn(id);
        }
        return 0;
    }
    void forceReset1() override { sent.add("forceReset1"); }
    void forceReset2() override { sent.add("forceReset2"); }
    char* toString() override { return strdup(_guid); }

    // Answers an asynchronous resolve as the coms thread does: the object
    // (named `name`, no id) or, with `name` null, error `code`. False when
    // the event is gone.
    static bool answerResolve(long long eventId, const char* name, int code = 15) {
        DelayedEvent* e = DelayedEvent::lockById(eventId);
        if (e == nullptr) return false;
        if (name != nullptr)
            e->setValue(new DirectoryObject(name, nullptr));
        else
            e->setError(code);
        e->release();
        return true;
    }

    std::vector<SentResolve> sentResolves() {
        std::lock_guard<std::mutex> g(_m);
        return resolves;
    }
    std::vector<SentExecute> sentExecutes() {
        std::lock_guard<std::mutex> g(_m);
        return executes;
    }
    std::vector<SentListen> sentListens() {
        std::lock_guard<std::mutex> g(_m);
        return listens;
    }

    std::atomic<bool> connected{true};
    std::atomic<bool> idle{false};
    // What asyncExecute answers once connected (0: sent).
    std::atomic<int> sendCode{0};
    std::atomic<int> listenCode{0};
    // Stands for the connection requests go out on; never dereferenced.
    std::atomic<Connection*> connection{reinterpret_cast<Connection*>(0x1000)};
    // Run once by the next send that goes out, on the sending thread, before
    // asyncExecute returns; set before the execute is started.
    std::function<void(long long id)> duringSend;
    // "resolve", "execute", "listen", "forceReset1", "forceReset2" in order.
    connfix::Recorder sent;

  private:
    std::mutex _m;
    std::vector<SentResolve> resolves;
    std::vector<SentExecute> executes;
    std::vector<SentListen> listens;
};

// A local provider whose operations are the test's functions (21 where none
// is set).
class LocalProvider : public DirectorySPI {
  public:
    std::function<int(const Endpoint*, DirectoryObject*, DirNameEntry*, DirectoryObject*&)>
        onResolve;
    std::function<int(SearchHelper*, DirectoryObject*, DirNameEntry*, const char*,
                      DirectoryEnumeration*)>
        onSearch;
    std::function<int(DirectoryObject*, const char*, Any**, FutureResult*)> onExecute;
    std::function<int(DirectoryObject*, Attributes*&)> onGetAttributes;
    std::function<int(DirectoryObject*, Acl*&)> onGetAcl;
    std::function<int(DirectoryObject*, ClassEnumeration*)> onList;
    std::function<int(DirectoryObject*, DirNameEntry*, int)> onListen;

    int resolve(const Endpoint* endpoint, const Principal*, DirectoryObject* parent,
                DirNameEntry* component, DirectoryObject*& result) override {
        return onResolve ? onResolve(endpoint, parent, component, result) : 21;
    }
    int search(const Endpoint*, const Principal*, SearchHelper* helper, DirectoryObject* parent,
               DirNameEntry* last, const char* attributeList,
               DirectoryEnumeration* result) override {
        return onSearch ? onSearch(helper, parent, last, attributeList, result) : 21;
    }
    int execute(const Principal*, DirectoryObject* object, const char* operation,
                Any** arguments, FutureResult* result) override {
        return onExecute ? onExecute(object, operation, arguments, result) : 21;
    }
    int getAttributes(const Principal*, DirectoryObject* object, Attributes*& result) override {
        return onGetAttributes ? onGetAttributes(object, result) : 21;
    }
    int getAcl(const Principal*, DirectoryObject* object, Acl*& result) override {
        return onGetAcl ? onGetAcl(object, result) : 21;
    }
    int list(const Principal*, DirectoryObject* object, ClassEnumeration* result) override {
        return onList ? onList(object, result) : 21;
    }
    int listen(const Principal* principal, DirectoryObject* object, DirNameEntry* entry,
               int listenerId) override {
        if (onListen) return onListen(object, entry, listenerId);
        return DirectorySPI::listen(principal, object, entry, listenerId);
    }
    bool isIdle() override { return false; }
};

// How each fake network provider was made.
struct Made {
    FakeNetProvider* provider;
    bool assetForm;
    std::string domain, host, port, key;
    NetClientSPI* relay;     // asset form
    std::string assetId;     // asset form
    std::string assetHost;   // asset form
    int assetPort;           // asset form
};

inline std::mutex& madeLock() {
    static std::mutex m;
    return m;
}
inline std::vector<Made>& made() {
    static std::vector<Made> v;
    return v;
}
inline std::vector<Made> madeSoFar() {
    std::lock_guard<std::mutex> g(madeLock());
    return made();
}
inline void clearMade() {
    std::lock_guard<std::mutex> g(madeLock());
    made().clear();
}

inline DirectorySPI* makeDomainForm(Directory*, const char* domain, const char* host,
                                    const char* port, Attributes*, const char* key, const RSA*) {
    auto* p = new FakeNetProvider(key);
    std::lock_guard<std::mutex> g(madeLock());
    made().push_back(Made{p, false, orEmpty(domain), orEmpty(host), orEmpty(port), orEmpty(key),
                          nullptr, "", "", 0});
    return p;
}

inline NetClientSPI* makeAssetForm(Directory*, NetClientSPI* relay, const char* domain,
                                   const Asset* asset, const char* key, const Endpoint*) {
    auto* p = new FakeNetProvider(key);
    if (asset != nullptr) p->asset = new Asset(*asset);
    std::lock_guard<std::mutex> g(madeLock());
    made().push_back(Made{p, true, orEmpty(domain), "", "", orEmpty(key), relay,
                          orEmpty(asset ? asset->id : nullptr),
                          orEmpty(asset ? asset->hostname : nullptr), asset ? asset->port : 0});
    return p;
}

// Installs both factories for the scope of a test.
struct Factories {
    Factories() {
        clearMade();
        setNetworkProviderFactory(makeDomainForm);
        setAssetProviderFactory(makeAssetForm);
    }
    ~Factories() {
        setNetworkProviderFactory(nullptr);
        setAssetProviderFactory(nullptr);
    }
};

// A provider's lock count, and the keys of the provider list (newest first).
inline int lockCount(DirectorySPI* p) {
    CriticalBlockGuard g(p->_lock);
    return p->_lockCount;
}

inline std::vector<std::string> listKeys() {
    CriticalBlockGuard g(_providerCb);
    std::vector<std::string> keys;
    for (auto* e = Directory::_providerList; e; e = e->next) keys.push_back(e->key);
    return keys;
}

// Unlinks and frees every provider the test left in the list, checking that
// none is still locked.
inline void drainProviders() {
    for (;;) {
        Directory::ProviderEntry* e;
        {
            CriticalBlockGuard g(_providerCb);
            e = Directory::_providerList;
            if (e == nullptr) break;
            Directory::unlinkProvider(nullptr, e);
        }
        EXPECT_EQ(lockCount(e->provider), 0) << e->key << " left locked";
        delete e->provider;
        free(e->key);
        delete e;
    }
}

}  // namespace fakenet
