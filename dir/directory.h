#pragma once

// A directory session: one login's identity (its own principal, which a
// thread may replace with a substitute for a while), the certificate and key
// it connects with, and the provider through which its names are resolved.
//
// Providers are shared by sessions through one process-wide list under
// `_providerCb`: a client start finds the network provider of its key there
// or creates one; each entry counts the sessions whose provider it is. The
// idle sweep (run by the directory-provider thread after each pass) marks an
// unused idle provider and deletes it on a later sweep when it is still
// unused; providers are deleted after the list lock is left.
//
// A session is freed by dispose(); while a network provider holds it (the
// locked provider), the provider frees it later. Client sessions share the
// exec-dir thread; the last one to end stops it.
//
// Lock order: `_providerCb`, then a provider's own lock, then `_listenerCb`.

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <pthread.h>

#include "object/translatable.h"
#include "runtime/sem.h"

class Acl;
class Attributes;
class DirectoryCacheEntry;
class DirectoryListener;
class DirectoryObject;
class DirectorySPI;
class DirNameEntry;
class ListenerEntry;
class NetClientSPI;
class Principal;

class Directory : public Translatable {
  public:
    // The resolution cache's entries (offered to the host).
    using CacheEntry = DirectoryCacheEntry;

    // One record of the provider list; the list owns the provider.
    struct ProviderEntry {
        DirectorySPI* provider;
        char* key;  // owned
        int count;  // sessions whose provider this is
        ProviderEntry* next;
    };

    // An empty session.
    Directory();
    ~Directory() override;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;

    // Frees the session now, or marks it when a provider holds it.
    static void dispose(Directory* session);
    // Frees a marked session (null allowed); the holding provider's destructor.
    static void testDispose(Directory* session);
    void lockToSPI(NetClientSPI* provider);

    // Per thread: the calling thread acts as a copy of `principal` until
    // revertUser().
    void substituteUser(const Principal* principal);
    void revertUser();
    // The calling thread's substitute, else the own principal.
    const Principal* findPrincipal() const;

    // Registers each encoded type's translator once per process.
    static void init();
    // The session of a client login; takes the certificate and the key. Never
    // fails; `status` is not written.
    static Directory* startClientDirectoryService(const char* domain, const char* host,
                                                  const char* port, X509* cert, EVP_PKEY* key,
                                                  int* status);
    // The server's own session over the host's provider (not in the list).
    static Directory* startServerDirectoryService(DirectorySPI* provider, X509* cert,
                                                  EVP_PKEY* key, const char* domain,
                                                  int* status);
    static int startProxyDirectoryService();
    static NetClientSPI* findManagedSPI(const char* assetId);
    static void testIdleProviders();

    const char* getObjectType() const { return "Dir"; }

    // Routing of listener changes to the sessions' listeners (kind 0 added,
    // 1 modified, 2 deleted; others ignored), confirmations and losses.
    static void processDirectoryUpdate(int id, int kind, const DirNameEntry* entry,
                                       const Attributes* attributes, const Acl* acl);
    static void listenComplete(long long id, DirectorySPI* provider);
    static void processDisconnect(DirectorySPI* provider);
    // Unregisters the first registration of `listener`; nothing is sent.
    void removeListener(DirectoryListener* listener);

    static ProviderEntry* _providerList;  // newest first, under _providerCb
    static ListenerEntry* _listeners;     // newest first, under _listenerCb
    static bool _debug;

    // Per-thread substitute principal (a copy owned by the slot).
    pthread_key_t _substitute;
    Principal* _principal = nullptr;        // owned
    DirectorySPI* _provider = nullptr;      // shared through the list
    DirectoryObject* _root = nullptr;       // owned; named by the provider key
    X509* _cert = nullptr;                  // owned
    EVP_PKEY* _key = nullptr;               // owned
    char* _domain = nullptr;
    char* _host = nullptr;
    char* _port = nullptr;
    NetClientSPI* _lockedProvider = nullptr;  // under _providerCb
    bool _disposePending = false;
};

extern CriticalBlock _providerCb;
extern CriticalBlock _listenerCb;
