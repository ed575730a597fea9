#pragma once

// The host runtime library (libvantrel-rt): what the module calls of the host
// process it runs in, and the globals the host and the module share.
//
// The host fills the one Vantrel instance before it calls moduleMain and does
// not change it afterwards, except the identify hook, which the module writes
// once during moduleMain; so the module may read the instance from any thread
// without a lock. Texts in the instance belong to the host and live for the
// process.
//
// The library knows the module's types only by name: nothing here links
// against the module. Where an object crosses the line (a statistics entry
// or an event handed over, a principal handed back), the inline templates
// below are instantiated in the caller's own source file, which knows the
// type, and give the library the function that frees or builds it.
//
// The password store, the listener lists and the provider list are guarded by
// the library; every operation may be called from any thread.

#include <stddef.h>

class DirectorySPI;
class Directory;
class EventHandler;
class Principal;
class StatEntry;
class VelEvent;
struct JNIEnv_;
typedef JNIEnv_ JNIEnv;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// The host's identify hook: a code and nine texts (each may be null), whose
// meaning the host and the Java side agree on; returns the Java side's answer.
typedef int (*VantrelIdentifyProc)(int code, const char* s1, const char* s2, const char* s3,
                                   const char* s4, const char* s5, const char* s6, const char* s7,
                                   const char* s8, const char* s9);

// Receives every event fired through Vantrel::fireEventListeners, on the
// firing thread; the event stays the library's.
class VelEventListener {
  public:
    virtual void handleEvent(const VelEvent* event) = 0;

  protected:
    ~VelEventListener() = default;
};

// Told after each reload of the configuration properties.
class VantrelPropertiesListener {
  public:
    virtual void propertiesChanged() = 0;

  protected:
    ~VantrelPropertiesListener() = default;
};

// The buffer size of getPassword and decodePassword: a text of at most 131
// bytes and its terminator.
constexpr size_t kVantrelPasswordBuffer = 132;

class Vantrel {
  public:
    // The host's single instance; never null.
    static Vantrel* instance();

    const char* assetName = nullptr;                     // null when the host serves no asset
    const char* installRoot = "";                        // the installation root, never null
    const char* servesDomain = nullptr;                  // null when the host serves no domain
    const char* serverMode = "";                         // "agent", "server", ...
    X509* agentCert = nullptr;                           // owned by the host
    EVP_PKEY* agentKey = nullptr;                        // owned by the host
    const char* const* localAuthServices = kNoServices;  // null-terminated, never null
    const char* authDomain = "";
    const char* hostName = "";
    const char* pamService = "";  // empty for none
    Directory* directory = nullptr;
    // Written by the module during moduleMain.
    VantrelIdentifyProc identifyProc = nullptr;

    // Copies the stored password of `key` into `buffer` (`size` bytes, the
    // module passes kVantrelPasswordBuffer): 0, or non-zero with the buffer
    // untouched when the key is unknown or the value does not fit whole.
    static int getPassword(const char* key, char* buffer, size_t size);
    // Resolves a password reference of the configuration ("store:<key>")
    // into the stored password, as getPassword. Any other text is refused
    // (non-zero): secrets are never kept in the configuration in the clear.
    static int decodePassword(const char* text, char* buffer, size_t size);
    // Stores a copy of `value` under `key` (the value must be shorter than
    // kVantrelPasswordBuffer; a longer one is refused and the old one kept).
    // 0, or non-zero when refused.
    static int setPassword(const char* key, const char* value);

    // A new principal of the configured service user `name` that the caller
    // owns, or null when the host knows no such service user. The other
    // arguments are accepted for the caller's signature and not used.
    template <typename P = Principal>
    static P* loginServiceUser(const char* a, const char* b, const char* name, const char* d);

    // Takes `entry` over (null is ignored).
    template <typename S = StatEntry>
    static void addServerStats(S* entry);
    static void setReady(bool ready);
    static void startAssetMonitor(const char* name);
    static void stopAssetMonitor(const char* name);
    static void addTaskLog(const char* text);

    // Hands `event` to every listener in the order added, then frees it:
    // the caller does not free it afterwards. Null is ignored.
    template <typename E = VelEvent>
    static void fireEventListeners(E* event);
    // Kept for good; null is ignored.
    static void addVelEventListener(VelEventListener* listener);
    static void addVantrelPropertiesListener(VantrelPropertiesListener* listener);

    // The host's side of these calls, without the module's types; the inline
    // templates above call them.
    struct ServicePrincipal {
        const char* principal;  // the principal string
        const char* domain;
        const char* signature;
        int session;
    };
    static bool findServiceUser(const char* name, ServicePrincipal* out);
    static void takeServerStats(void* entry, void (*release)(void*));
    static void fireEvent(const VelEvent* event, void (*release)(void*));

    static constexpr const char* kNoServices[] = {nullptr};
};

class HostSPI {
  public:
    // Registers `provider` with the host's directory under `name`, replacing
    // an older one of that name; `flag` is kept with it.
    static void federate(const char* name, bool flag, DirectorySPI* provider);
    // The provider registered under `name`, or null.
    static DirectorySPI* findProvider(const char* name, bool* flag = nullptr);
};

class DirServ {
  public:
    // True when the pair is a login of the host's own kind: the password store
    // holds "xlogin.<user>" and it equals `password` (compared in constant
    // time over the stored length).
    static bool isValidXLogin(const char* user, const char* password);
};

// Registers the host's own native methods; called once by the module. The
// stand-in host has none of its own: it runs the hook the host installed
// with vantrel_rt_setNativesHook, if any. 0, or the hook's result.
int ha_register_native_methods(JNIEnv* env);
void vantrel_rt_setNativesHook(int (*hook)(JNIEnv*));

// Sizing inputs of the virtual machine's memory, set by the host before
// moduleMain: megabytes, 0 = computed; eden fraction, 0 = default.
extern int _perf_dh;
extern int _perf_sh;
extern double _perf_eden;
extern double _perf_share_factor;
// Set by the module; the host fires it (handleEvent(nullptr)) to have the
// Java threads dumped. Set and read with the atomic builtins (release, acquire):
// the module sets it on its own thread while the signal thread may fire it.
extern EventHandler* _javaEventHandler;

// What the stand-in host observes, for its own log and for tests.
struct VantrelRtCounters {
    int statsEntries;  // entries taken by addServerStats
    int events;        // events fired
    bool ready;        // the last setReady
    int taskLogs;      // lines given to addTaskLog
};
VantrelRtCounters vantrel_rt_counters();
// Host only: reads "key = value" lines of the password file at `path` into the
// store, replacing it. The file must be a regular file owned by this user and
// readable by nobody else; else (or when it cannot be read, or a line is over
// the limits or holds a NUL byte) the store is left as it was and false is
// returned with a reason in `why` (which never holds a secret).
bool vantrel_rt_loadPasswords(const char* path, char* why, size_t whySize);
// Host only: the configured service users (null-terminated list of names,
// each "name" gets the principal "1,`name,`name,,Services`" of `domain`).
void vantrel_rt_setServiceUsers(const char* const* names, const char* domain);
// Host only: tells every properties listener, in the order added, that the
// configuration was reloaded.
void vantrel_rt_notifyPropertiesChanged();
// Host only: forgets every password (tests).
void vantrel_rt_clearPasswords();

template <typename P>
P* Vantrel::loginServiceUser(const char*, const char*, const char* name, const char*) {
    ServicePrincipal sp{};
    if (!findServiceUser(name, &sp)) return nullptr;
    return new P(sp.principal, sp.domain, sp.signature, sp.session);
}

template <typename S>
void Vantrel::addServerStats(S* entry) {
    if (!entry) return;
    takeServerStats(entry, [](void* p) { delete static_cast<S*>(p); });
}

template <typename E>
void Vantrel::fireEventListeners(E* event) {
    if (!event) return;
    fireEvent(event, [](void* p) { delete static_cast<E*>(p); });
}
