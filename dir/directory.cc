#include "dir/directory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "coms/principal.h"
#include "coms/statsfile.h"
#include "coms/velevent.h"
#include "dir/asset.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/endpoint.h"
#include "dir/execdirthread.h"
#include "dir/executeupdate.h"
#include "dir/fileio.h"
#include "dir/futureresult.h"
#include "dir/listenerentry.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "dir/xpldirectoryobject.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/auditlog.h"
#include "object/challenge.h"
#include "object/ci.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "object/enumeration.h"
#include "object/expectlist.h"
#include "object/javaobject.h"
#include "object/mesg.h"
#include "object/registry.h"
#include "object/rule.h"
#include "object/securityobject.h"
#include "object/taskdata.h"
#include "object/userprompt.h"
#include "runtime/direrror.h"
#include "runtime/log.h"

CriticalBlock _providerCb;
Directory::ProviderEntry* Directory::_providerList = nullptr;
bool Directory::_debug = false;
void (*Directory::_registerFtXlators)() = nullptr;

namespace {

// Client sessions share the exec-dir thread. Their count and the thread's
// start and stop change together under this lock, so that the end of the
// last session and the next start never interleave (a stop after the count
// rose again would leave a live session without the thread). Outside every
// directory lock; the exec-dir thread never takes it.
CriticalBlock _clientLife;
int _liveClientSessions = 0;

const char* orNull(const char* text) {
    return text ? text : "null";
}

char* dupOrNull(const char* text) {
    return text ? strdup(text) : nullptr;
}

void deleteSubstitute(void* value) {
    delete static_cast<Principal*>(value);
}

// The sessions that a provider holds (lockToSPI), under _providerCb.
// testDispose finds a session here before it touches it: a provider that the
// session merely opened may outlive it and still name it when it goes.
std::unordered_set<const Directory*>& lockedSessions() {
    static auto* sessions = new std::unordered_set<const Directory*>();
    return *sessions;
}

bool isMarked(DirectorySPI* provider) {
    CriticalBlockGuard g(provider->_lock);
    return provider->_markedForDeletion;
}

// The entries of each key, oldest first (the newest at the back), under
// _providerCb. Never destroyed: providers may still be swept while the
// process exits.
std::unordered_map<std::string, std::vector<Directory::ProviderEntry*>>& providersByKey() {
    static auto* index =
        new std::unordered_map<std::string, std::vector<Directory::ProviderEntry*>>();
    return *index;
}

// A client start shares a network provider that is not marked: a marked one
// may be closed for good.
bool isUsableNetwork(DirectorySPI* provider) {
    return provider->isNetworkSPI() && !isMarked(provider);
}

// Under _providerCb: the provider a client start of `key` at `address` shares,
// or null. Only one made for the same address is shared, whether or not a
// session still counts on it: an earlier login's provider goes on dialling
// the server where that login found it, which may have moved or be gone,
// while this login has just reached the domain's server where it is now. The
// new provider is the newest of its key, so names of the domain reach it.
Directory::ProviderEntry* findClientProvider(const char* key, const std::string& address) {
    auto it = providersByKey().find(key);
    if (it == providersByKey().end()) return nullptr;
    const std::vector<Directory::ProviderEntry*>& same = it->second;
    for (auto at = same.rbegin(); at != same.rend(); ++at) {
        Directory::ProviderEntry* e = *at;
        if (isUsableNetwork(e->provider) && e->address == address) return e;
    }
    return nullptr;
}

// Under _providerCb: whether a session listener registration was confirmed
// by the provider.
bool hasListenerRegistration(const DirectorySPI* provider) {
    CriticalBlockGuard g(_listenerCb);
    for (const ListenerEntry* le = Directory::_listeners; le; le = le->_next)
        if (le->_provider == provider) return true;
    return false;
}

// A start that makes no session still owns what it was given.
Directory* refuse(const char* start, int code, int* status, X509* cert, EVP_PKEY* key) {
    log(0, "%s refused: %d (%s)", start, code, DirError::getErrorDescription(code));
    X509_free(cert);
    EVP_PKEY_free(key);
    if (status) *status = code;
    return nullptr;
}

struct Registration {
    int id;
    ObjectXlator fn;
};

// In the order of the id table; the types of later subsystems join it there.
const Registration kRegistrations[] = {
    {kIdExpectEntry, ExpectEntryXlator},
    {kIdExpectList, ExpectListXlator},
    {kIdExpectListL, ExpectListLXlator},
    {kIdExpectEntryList, ExpectEntryListXlator},
    {kIdFileIo, FileIoXlatorFn},
    {kIdAuditLogEntry, AuditLogEntryXlator},
    {kIdJavaObject, JavaObjectXlator},
    {kIdSecurityObject, SecurityObjectXlator},
    {kIdPrincipal, PrincipalXlator},
    {kIdPrincipalFt, PrincipalXlator},
    {kIdAsset, AssetXlator},
    {kIdEndpoint, EndpointXlator},
    {kIdTaskData, TaskDataXlator},
    {kIdUptimeData, UptimeDataXlator},
    {kIdAny, AnyXlator},
    {kIdAnyArray, AnyArrayXlator},
    {kIdAttributes, AttributesXlator},
    {kIdAttributesA, AttributesAXlator},
    {kIdAttributesAL, AttributesALXlator},
    {kIdDirName, DirNameXlator},
    {kIdDirNameN, DirNameNXlator},
    {kIdDirNameNL, DirNameNLXlator},
    {kIdDirNameEntry, DirNameEntryXlator},
    {kIdDirNameEntryA, DirNameEntryAXlator},
    {kIdDirNameEntryAl, DirNameEntryAlXlator},
    {kIdDirectoryObject, DirectoryObjectXlator},
    {kIdDirectoryEnumeration, DirectoryEnumerationXlator},
    {kIdDirectoryEnumerationEE, DirectoryEnumerationEEXlator},
    {kIdDirectoryEnumerationEEL, DirectoryEnumerationEELXlator},
    {kIdFutureResult, FutureResultXlator},
    {kIdExecuteUpdate, ExecuteUpdateXlator},
    {kIdAcl, AclXlator},
};

// The file-transfer records stand between the two parts.
const Registration kRegistrationsAfterFt[] = {
    {kIdClassEnumeration, ClassEnumerationXlator},
    {kIdClassEnumerationEE, ClassEnumerationEEXlator},
    {kIdClassEnumerationEEL, ClassEnumerationEELXlator},
    {kIdEmbDeviceChallenge, EmbDeviceChallengeXlator},
    {kIdAlert, AlertXlator},
    {kIdUserPrompt, UserPromptXlator},
    {kIdUserPromptList, UserPromptListXlator},
    {kIdUserPromptEntry, UserPromptEntryXlator},
    {kIdRule, RuleXlator},
    {kIdRuleSetL, RuleSetLXlator},
    {kIdRuleSetL2, RuleSetL2Xlator},
    {kIdRuleSet, RuleSetXlator},
    {kIdRuleSetAssetList, RuleSetAssetListXlator},
    {kIdVelEvent, VelEventXlator},
    {kIdStatsFile, StatsFileXlator},
    {kIdCi, CiXlator},
    {kIdCiUpdate, CiUpdateXlator},
    {kIdCiUpdateEntryL, CiUpdateEntryLXlator},
};

}  // namespace

void Directory::init() {
    static std::once_flag once;
    std::call_once(once, [] {
        MessageBase::setPrincipalXlator(PrincipalXlator);
        for (const Registration& r : kRegistrations) MessageBase::registerObjectXlator(r.id, r.fn);
        if (_registerFtXlators != nullptr) _registerFtXlators();
        for (const Registration& r : kRegistrationsAfterFt)
            MessageBase::registerObjectXlator(r.id, r.fn);
        XplDirectoryObject::installMaker();
    });
}

Directory::Directory() {
    _hasSubstituteKey = pthread_key_create(&_substitute, deleteSubstitute) == 0;
    if (!_hasSubstituteKey) log(0, "Directory: no thread slot for the substitute principal");
    _root = new DirectoryObject();
}

Directory::~Directory() {
    // First, while every field is intact: its registrations would reconnect
    // through a session that is gone, and one that is resolving through it now
    // is waited for.
    ListenerEntry::dropSession(this);
    char user[80];
    const Principal* own = _principal.load();
    if (own && own->getLoginUser(user, sizeof user) == 0)
        log(0, "LOGOUT: user = %s, session = %p", user, static_cast<void*>(this));
    {
        CriticalBlockGuard g(_providerCb);
        lockedSessions().erase(this);
        if (_counted) {
            bool found = false;
            for (ProviderEntry* e = _providerList; e; e = e->next) {
                if (e->provider == _provider) {
                    --e->count;
                    found = true;
                    break;
                }
            }
            if (!found) _vantrel_assert("found", "directory", __LINE__);
            _counted = false;
        }
    }
    free(_domain);
    free(_host);
    free(_port);
    X509_free(_cert);
    EVP_PKEY_free(_key);
    delete _principal.load();
    for (Principal* p : _retiredPrincipals) delete p;
    if (_clientSession) {
        CriticalBlockGuard g(_clientLife);
        // A thread cannot wait for its own end: the last session freed on the
        // exec-dir thread (from a provider's callback) leaves it serving; the
        // next session takes it over and its end stops it.
        if (--_liveClientSessions == 0 && !ExecDirThread::isCurrent()) ExecDirThread::stopAndJoin();
    }
    delete _root;
    if (_hasSubstituteKey) {
        // Only the calling thread's substitute is reachable; other threads'
        // are freed when those threads end.
        delete static_cast<Principal*>(pthread_getspecific(_substitute));
        pthread_setspecific(_substitute, nullptr);
        pthread_key_delete(_substitute);
    }
}

void Directory::dispose(Directory* session) {
    if (session == nullptr) return;
    // A host frees the provider it handed to the server start once this
    // returns: no execute of the session may still hold or call it then.
    ExecDirThread::endSessionWork(session);
    bool now = false;
    {
        CriticalBlockGuard g(_providerCb);
        if (session->_lockedProvider == nullptr) {
            now = true;
        } else {
            session->_disposePending = true;
            // The provider holds the session until it is deleted, and it is
            // deleted only once no session counts on it: the count goes now.
            if (session->_counted) {
                for (ProviderEntry* e = _providerList; e; e = e->next) {
                    if (e->provider == session->_provider) {
                        --e->count;
                        break;
                    }
                }
                session->_counted = false;
            }
        }
    }
    if (now) delete session;
}

void Directory::testDispose(Directory* session, NetClientSPI* provider) {
    if (session == nullptr) return;
    bool now = false;
    {
        CriticalBlockGuard g(_providerCb);
        if (lockedSessions().count(session) == 0 || session->_lockedProvider != provider) return;
        // The provider is going: a later dispose frees the session at once.
        session->_lockedProvider = nullptr;
        lockedSessions().erase(session);
        now = session->_disposePending;
    }
    if (now) delete session;
}

void Directory::lockToSPI(NetClientSPI* provider) {
    CriticalBlockGuard g(_providerCb);
    _lockedProvider = provider;
    if (provider != nullptr)
        lockedSessions().insert(this);
    else
        lockedSessions().erase(this);
}

void Directory::substituteUser(const Principal* principal) {
    if (!_hasSubstituteKey) {
        log(0, "Directory: substituteUser without a thread slot; the thread keeps its principal");
        return;
    }
    Principal* copy = nullptr;
    if (principal != nullptr)
        copy = new Principal(principal->getPrincipalString(), principal->getDomain(),
                             principal->getSig(), principal->getSesn());
    Principal* old = static_cast<Principal*>(pthread_getspecific(_substitute));
    if (pthread_setspecific(_substitute, copy) != 0) {
        delete copy;
        return;
    }
    delete old;
}

void Directory::revertUser() {
    substituteUser(nullptr);
}

const Principal* Directory::findPrincipal() const {
    if (_hasSubstituteKey) {
        auto* p = static_cast<const Principal*>(pthread_getspecific(_substitute));
        if (p != nullptr) return p;
    }
    return _principal;
}

Directory* Directory::startClientDirectoryService(const char* domain, const char* host,
                                                  const char* port, X509* cert, EVP_PKEY* key,
                                                  int* status) {
    static const char kStart[] = "startClientDirectoryService";
    if (_spi_debug) log(0, "startClientDirectoryServer, LOGIN: domain = %s", orNull(domain));
    char providerKey[kKeySize];
    int n;
    if (domain != nullptr) {
        n = snprintf(providerKey, sizeof providerKey, "D%s", domain);
    } else {
        if (host == nullptr || *host == 0) return refuse(kStart, 7, status, cert, key);
        if (port == nullptr) return refuse(kStart, 24, status, cert, key);
        n = snprintf(providerKey, sizeof providerKey, "H%s:%s", host, port);
    }
    if (n < 0 || n >= kKeySize) return refuse(kStart, 24, status, cert, key);
    NetworkProviderFactory factory = networkProviderFactory();
    if (factory == nullptr) return refuse(kStart, 9, status, cert, key);

    auto* session = new Directory();
    if (!session->_hasSubstituteKey) {
        delete session;
        return refuse(kStart, 39, status, cert, key);
    }
    {
        CriticalBlockGuard g(_clientLife);
        ExecDirThread::ensureStarted(false);
        ++_liveClientSessions;
        session->_clientSession = true;
    }
    session->_principal = Principal::createFromCertificate(cert);
    session->_cert = cert;
    session->_key = key;
    session->_domain = dupOrNull(domain);
    init();
    delete session->_root;
    session->_root = new DirectoryObject(providerKey, nullptr);
    session->_host = dupOrNull(host);
    session->_port = dupOrNull(port);

    std::string address = std::string(orNull(host)) + ":" + orNull(port);
    {
        CriticalBlockGuard g(_providerCb);
        if (ProviderEntry* e = findClientProvider(providerKey, address)) {
            ++e->count;
            session->_provider = e->provider;
            session->_counted = true;
            return session;
        }
    }
    // Made outside the lock: the provider's start waits for the
    // directory-provider thread, whose sweep takes the lock.
    DirectorySPI* provider = factory(session, domain, host, port, nullptr, providerKey, nullptr);
    if (provider == nullptr) {
        delete session;
        return refuse(kStart, 9, status, nullptr, nullptr);
    }
    auto* entry = new ProviderEntry{provider, strdup(providerKey), 1, nullptr, address};
    {
        CriticalBlockGuard g(_providerCb);
        pushProvider(entry);
        session->_provider = provider;
        session->_counted = true;
    }
    return session;
}

Directory* Directory::startServerDirectoryService(DirectorySPI* provider, X509* cert, EVP_PKEY* key,
                                                  const char* domain, int* status) {
    static const char kStart[] = "startServerDirectoryService";
    if (provider == nullptr) return refuse(kStart, 9, status, cert, key);
    char rootName[kKeySize];
    if (domain != nullptr) {
        int n = snprintf(rootName, sizeof rootName, "D%s", domain);
        if (n < 0 || n >= kKeySize) return refuse(kStart, 24, status, cert, key);
    }
    auto* session = new Directory();
    if (!session->_hasSubstituteKey) {
        delete session;
        return refuse(kStart, 39, status, cert, key);
    }
    ExecDirThread::ensureStarted(true);
    session->_cert = cert;
    session->_principal = Principal::createServerPrincipal();
    session->_key = key;
    init();
    session->_provider = provider;
    if (domain != nullptr) {
        session->_domain = strdup(domain);
        delete session->_root;
        session->_root = new DirectoryObject(rootName, nullptr);
    }
    return session;
}

int Directory::startProxyDirectoryService() {
    init();
    return 0;
}

void Directory::pushProvider(ProviderEntry* entry) {
    entry->next = _providerList;
    _providerList = entry;
    providersByKey()[entry->key].push_back(entry);
}

void Directory::unlinkProvider(ProviderEntry* prev, ProviderEntry* entry) {
    (prev ? prev->next : _providerList) = entry->next;
    entry->next = nullptr;
    auto it = providersByKey().find(entry->key);
    if (it == providersByKey().end()) return;
    std::vector<ProviderEntry*>& same = it->second;
    for (auto at = same.begin(); at != same.end(); ++at) {
        if (*at == entry) {
            same.erase(at);
            break;
        }
    }
    if (same.empty()) providersByKey().erase(it);
}

Directory::ProviderEntry* Directory::findProvider(const char* key, bool (*accept)(DirectorySPI*)) {
    if (key == nullptr) return nullptr;
    auto it = providersByKey().find(key);
    if (it == providersByKey().end()) return nullptr;
    const std::vector<ProviderEntry*>& same = it->second;
    for (auto at = same.rbegin(); at != same.rend(); ++at)
        if (accept((*at)->provider)) return *at;
    return nullptr;
}

NetClientSPI* Directory::findManagedSPI(const char* assetId) {
    if (assetId == nullptr) return nullptr;
    CriticalBlockGuard g(_providerCb);
    for (ProviderEntry* e = _providerList; e; e = e->next) {
        if (isMarked(e->provider) || !e->provider->isNetworkSPI()) continue;
        auto* net = static_cast<NetClientSPI*>(e->provider);
        if (net->managed != nullptr && net->asset != nullptr && net->asset->id != nullptr &&
            strcmp(net->asset->id, assetId) == 0)
            return net;
    }
    return nullptr;
}

NetClientSPI* Directory::holdManagedSPI(const char* assetId) {
    if (assetId == nullptr) return nullptr;
    CriticalBlockGuard g(_providerCb);
    for (ProviderEntry* e = _providerList; e; e = e->next) {
        if (!e->provider->isNetworkSPI()) continue;
        auto* net = static_cast<NetClientSPI*>(e->provider);
        CriticalBlockGuard pg(net->_lock);
        if (net->_markedForDeletion || net->managed == nullptr || net->asset == nullptr ||
            net->asset->id == nullptr || strcmp(net->asset->id, assetId) != 0)
            continue;
        net->_lockCount++;
        return net;
    }
    return nullptr;
}

void Directory::testIdleProviders() {
    if (_spi_debug) log(0, "testIdleProviders - - - -");
    // Deleted after the lock is left: a provider's destructor frees the
    // session it holds, which takes the lock again, and may wait for threads.
    ProviderEntry* retired = nullptr;
    {
        CriticalBlockGuard g(_providerCb);
        ProviderEntry* prev = nullptr;
        ProviderEntry* e = _providerList;
        while (e != nullptr) {
            ProviderEntry* next = e->next;
            DirectorySPI* p = e->provider;
            if (_spi_debug) {
                char* text = p->toString();
                log(0, "testIdleProviders: domainId = %s, lockCount = %d, SPI = %s", e->key,
                    e->count, orNull(text));
                free(text);
            }
            bool unlink = false;
            if (e->count == 0) {
                bool marked;
                bool locked;
                {
                    CriticalBlockGuard pg(p->_lock);
                    locked = p->_lockCount != 0;
                    marked = p->_markedForDeletion;
                }
                if (!locked && marked) {
                    unlink = true;
                } else if (!locked && p->isIdle() && !hasListenerRegistration(p)) {
                    // Deleted by the next sweep unless it is in use by then.
                    CriticalBlockGuard pg(p->_lock);
                    if (p->_lockCount == 0) p->_markedForDeletion = true;
                }
            }
            if (unlink) {
                unlinkProvider(prev, e);
                e->next = retired;
                retired = e;
            } else {
                prev = e;
            }
            e = next;
        }
    }
    while (retired != nullptr) {
        ProviderEntry* next = retired->next;
        delete retired->provider;
        free(retired->key);
        delete retired;
        retired = next;
    }
    // Queued to the listeners' own thread: this thread never waits for a
    // connect.
    retryListeners();
}
