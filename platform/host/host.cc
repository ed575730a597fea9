/*
 * Brings a process up in a fixed order: configuration into the runtime's instance, then dlopen of
 * the module, then signal handlers and the signal thread, and last a separate thread that calls
 * into the module. runHost drives these steps and waits in pthread_join. A ModuleEntries table of
 * looked-up pointers links the host to the module, and the reload handler and the module thread
 * share one static copy of it. Failures travel up as a false return plus a reason text, or through
 * HostState once the module thread runs.
 */
#include "platform/host/host.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "platform/hostrt/vantrel_rt.h"
#include "runtime/event.h"

namespace {

// Mangled names of the module's C++ calls that the host makes.
constexpr char kAttachMainThread[] = "_ZN12DaemonThread16attachMainThreadEP13ChildListenerb";
constexpr char kAttachSignalHandler[] = "_ZN12DaemonThread19attachSignalHandlerEiP12EventHandler";
constexpr char kSetPropertiesPath[] = "_Z26s_setVantrelPropertiesPathPKc";
constexpr char kTestProperties[] = "_Z23s_testVantrelPropertiesbPFvPK10PropertiesE";
constexpr char kHoldProperties[] = "_Z23s_holdVantrelPropertiesv";
constexpr char kSetLog[] = "_Z6setLogPKc";
constexpr char kSetTrustFile[] = "_Z14s_setTrustFilePKc";

// The format must be a literal with at most one %s, since a is the single argument passed; a
// format without one leaves it unread.
void say(const char* fmt, const std::string& a = {}) {
    fprintf(stderr, "vantrel_host: ");
    fprintf(stderr, fmt, a.c_str());
    fputc('\n', stderr);
}

// Failures are gathered rather than stopping the search: with two absent symbols missing becomes
// "a, b", so one run reports them all. On failure *out keeps its null default.
template <typename T>
bool find(void* handle, const char* name, T* out, std::string* missing) {
    void* p = dlsym(handle, name);
    if (!p) {
        if (!missing->empty()) *missing += ", ";
        *missing += name;
        return false;
    }
    *out = reinterpret_cast<T>(p);
    return true;
}

// Texts the instance points at live for the process.
struct InstanceTexts {
    std::string installRoot, domain, asset, serverMode, authDomain, hostName, pamService;
    std::vector<std::string> services;
    std::vector<const char*> servicePtrs;
};

// Allocated once and never deleted, so no destructor at exit frees the texts while other threads
// may still read them through the instance.
InstanceTexts& instanceTexts() {
    static InstanceTexts* t = new InstanceTexts;
    return *t;
}

bool privateFile(const std::string& path, std::string* error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    // 077 covers all group and other bits: mode 0600 gives 0 and passes, 0640 gives 040 and is
    // refused.
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        *error = path + " must be a file owned by this user and readable by nobody else";
        return false;
    }
    return true;
}

// Reads both PEM files and checks that they pair before touching the instance, so a failure leaves
// the earlier identity in place. Until then the function owns cert and key and frees them on each
// failing path. No certificate configured counts as success.
bool loadIdentity(const HostConfig& c, std::string* error) {
    if (c.certificate.empty()) return true;
    FILE* f = fopen(c.certificate.c_str(), "re");
    if (!f) {
        *error = "cannot open " + c.certificate + ": " + strerror(errno);
        return false;
    }
    X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
    fclose(f);
    if (!cert) {
        *error = c.certificate + " holds no PEM certificate";
        return false;
    }
    if (!privateFile(c.privateKey, error)) {
        X509_free(cert);
        return false;
    }
    f = fopen(c.privateKey.c_str(), "re");
    if (!f) {
        X509_free(cert);
        *error = "cannot open " + c.privateKey + ": " + strerror(errno);
        return false;
    }
    // An empty pass phrase: an encrypted key is refused, never prompted for.
    EVP_PKEY* key = PEM_read_PrivateKey(
        f, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
    fclose(f);
    // key is tested first, because X509_check_private_key needs a real one. EVP_PKEY_free accepts
    // null, so one branch serves both failures.
    if (!key || X509_check_private_key(cert, key) != 1) {
        *error = key ? c.privateKey + " does not match " + c.certificate
                     : c.privateKey + " holds no unencrypted PEM private key";
        EVP_PKEY_free(key);
        X509_free(cert);
        return false;
    }
    Vantrel* v = Vantrel::instance();
    // The instance owns its pair, so the previous one is released before it is replaced; both free
    // functions accept null.
    X509_free(v->agentCert);
    EVP_PKEY_free(v->agentKey);
    v->agentCert = cert;
    v->agentKey = key;
    return true;
}

// config and module are borrowed and must outlive the thread. result is written by the module
// thread and read only after pthread_join, which orders the two, so it needs no lock.
struct HostState {
    const HostConfig* config = nullptr;
    ModuleEntries* module = nullptr;
    int result = 0;
};

// Handed to testProperties as its callback, both for the first load in runHost and for a reload on
// SIGHUP.
void propertiesReloaded(const Properties*) {
    vantrel_rt_notifyPropertiesChanged();
}

// SIGHUP on the signal thread: reload the configuration properties.
class ReloadHandler : public EventHandler {
  public:
    explicit ReloadHandler(ModuleEntries* m) : _m(m) {}
    void handleEvent(Event*) override { _m->testProperties(true, propertiesReloaded); }

  private:
    ModuleEntries* _m;
};

// SIGQUIT on the signal thread: the module's dump of the Java threads.
class DumpHandler : public EventHandler {
  public:
    void handleEvent(Event*) override {
        // Acquire: the module sets it on its own thread (release) at any time.
        if (EventHandler* h = __atomic_load_n(&_javaEventHandler, __ATOMIC_ACQUIRE))
            h->handleEvent(nullptr);
    }
};

// Returns only after a failure, with result set to 1. On success it ends in runJavaClass or in the
// pause loop, so the join in runHost stays blocked.
void* moduleThread(void* arg) {
    auto* s = static_cast<HostState*>(arg);
    int rc = s->module->moduleMain();
    if (rc != 0) {
        say("moduleMain failed with %s", std::to_string(rc));
        s->result = 1;
        return nullptr;
    }
    if (!s->config->serverLibrary.empty()) {
        // Loaded after the module, so the module it links against is this one.
        const std::string& path = s->config->serverLibrary;
        void* server = dlopen(path.c_str(), RTLD_NOW);
        // A null start covers both a failed dlopen and an absent symbol, and dlerror tells which;
        // the path text is the fallback when it has nothing to say. The handle is kept open, since
        // the library's code goes on running.
        auto start =
            server ? reinterpret_cast<ServerStart>(dlsym(server, "vantrelServerStart")) : nullptr;
        if (!start) {
            const char* why = dlerror();
            say("cannot start the server library: %s",
                why ? why : path + " lacks vantrelServerStart");
            s->result = 1;
            return nullptr;
        }
        rc = start(s->config->serverConfig.c_str());
        if (rc != 0) {
            say("the server library's start failed with %s", std::to_string(rc));
            s->result = 1;
            return nullptr;
        }
    }
    {
        // Null before a good load: the module takes that as no properties.
        std::shared_ptr<const Properties> props = s->module->holdProperties();
        // The enclosing block ends before runJavaClass, so this reference is dropped by then and a
        // long-running main class does not keep outdated properties alive.
        for (const std::string& name : s->config->javaModules)
            s->module->startJavaModule(name.c_str(), props.get());
    }
    if (!s->config->mainClass.empty()) {
        s->module->runJavaClass(s->config->mainClass.c_str());
        // runJavaClass ends the process; coming back is a failure.
        say("runJavaClass returned");
        s->result = 1;
        return nullptr;
    }
    // The virtual machine's creating thread stays attached to it for the
    // process: it never leaves. SIGTERM ends the process.
    for (;;) pause();
}

}  // namespace

bool loadModule(const std::string& path, const HostConfig& config, ModuleEntries* out,
                std::string* error) {
    // Filled locally and copied to *out only when complete, so a failed load leaves the caller's
    // table as it was.
    ModuleEntries m;
    m.handle = dlopen(path.c_str(), RTLD_NOW);
    if (!m.handle) {
        const char* why = dlerror();
        *error = "cannot load " + path + ": " + (why ? why : "unknown error");
        return false;
    }
    std::string missing;
    find(m.handle, "moduleMain", &m.moduleMain, &missing);
    // Optional entries are looked up under the conditions that later guard their use: with no
    // java_module the pointer stays null and the loop in moduleThread makes no call.
    if (!config.javaModules.empty())
        find(m.handle, "startJavaModule", &m.startJavaModule, &missing);
    if (!config.mainClass.empty()) find(m.handle, "runJavaClass", &m.runJavaClass, &missing);
    find(m.handle, kAttachMainThread, &m.attachMainThread, &missing);
    find(m.handle, kAttachSignalHandler, &m.attachSignalHandler, &missing);
    find(m.handle, kSetPropertiesPath, &m.setPropertiesPath, &missing);
    find(m.handle, kTestProperties, &m.testProperties, &missing);
    find(m.handle, kHoldProperties, &m.holdProperties, &missing);
    find(m.handle, kSetLog, &m.setLog, &missing);
    if (!config.credentialsHelper.empty()) find(m.handle, "commandPath", &m.commandPath, &missing);
    if (!config.trustFile.empty()) find(m.handle, kSetTrustFile, &m.setTrustFile, &missing);
    if (!missing.empty()) {
        *error = path + " lacks " + missing;
        dlclose(m.handle);
        return false;
    }
    *out = m;
    return true;
}

bool applyHostConfig(const HostConfig& c, std::string* error) {
    // The two steps that can fail, passwords and identity, come first, so a failure leaves the
    // instance's texts, the service users and the sizing globals unchanged.
    if (!c.passwordFile.empty()) {
        char why[512] = "";
        if (!vantrel_rt_loadPasswords(c.passwordFile.c_str(), why, sizeof why)) {
            *error = why;
            return false;
        }
    }
    if (!loadIdentity(c, error)) return false;

    InstanceTexts& t = instanceTexts();
    t.installRoot = c.installRoot;
    t.domain = c.domain;
    t.asset = c.asset;
    t.serverMode = c.serverMode;
    t.authDomain = c.authDomain;
    t.pamService = c.pamService;
    t.hostName = c.hostName;
    if (t.hostName.empty()) {
        // The buffer starts zeroed and its last byte is not offered to gethostname, so a name cut
        // to fit still ends in a NUL. If the call fails, the host name stays empty.
        char name[256] = "";
        if (gethostname(name, sizeof name - 1) == 0) t.hostName = name;
    }
    t.services = c.localAuthServices;
    t.servicePtrs.clear();
    // Pointers are taken only once t.services is complete, as growing it could move the
    // characters. Two services give three entries, the last a null that marks the end.
    for (const std::string& s : t.services) t.servicePtrs.push_back(s.c_str());
    t.servicePtrs.push_back(nullptr);

    Vantrel* v = Vantrel::instance();
    v->installRoot = t.installRoot.c_str();
    // An absent domain or asset is passed as null, whereas the other texts may be empty strings.
    v->servesDomain = t.domain.empty() ? nullptr : t.domain.c_str();
    v->assetName = t.asset.empty() ? nullptr : t.asset.c_str();
    v->serverMode = t.serverMode.c_str();
    v->authDomain = t.authDomain.c_str();
    v->hostName = t.hostName.c_str();
    v->pamService = t.pamService.c_str();
    v->localAuthServices = t.servicePtrs.data();

    // This array can be local: vantrel_rt_setServiceUsers copies the names and the domain before
    // it returns.
    std::vector<const char*> users;
    for (const std::string& u : c.serviceUsers) users.push_back(u.c_str());
    users.push_back(nullptr);
    vantrel_rt_setServiceUsers(users.data(), c.domain.c_str());

    _perf_dh = c.perfDh;
    _perf_sh = c.perfSh;
    _perf_eden = c.perfEden;
    _perf_share_factor = c.perfShareFactor;
    return true;
}

bool startBigStackThread(void* (*fn)(void*), void* arg, pthread_t* thread, std::string* error) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The pthread calls return their error number instead of setting errno, hence strerror(rc)
    // below. The attributes may be destroyed straight after pthread_create, as the new thread no
    // longer uses them.
    int rc = pthread_attr_setstacksize(&attr, kModuleStackSize);
    if (rc == 0) rc = pthread_create(thread, &attr, fn, arg);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        *error = std::string("cannot start the module thread: ") + strerror(rc);
        return false;
    }
    return true;
}

// Every return from here carries 1, because the module thread comes back only on failure. config
// must stay alive for the whole run, since the module thread reads it through HostState.
int runHost(const HostConfig& config) {
    std::string error;
    if (!applyHostConfig(config, &error)) {
        say("%s", error);
        return 1;
    }
    // Static because the reload handler and the module thread keep its address.
    static ModuleEntries module;
    if (!loadModule(config.module, config, &module, &error)) {
        say("%s", error);
        return 1;
    }
    // Strings the module keeps for the process.
    static std::string helper = config.credentialsHelper;
    if (!helper.empty()) *module.commandPath = helper.c_str();  // looked up only then
    if (module.setTrustFile) module.setTrustFile(config.trustFile.c_str());
    // Without a log file the module logs to standard output.
    if (module.setLog(config.logFile.empty() ? nullptr : config.logFile.c_str()) != 0) {
        say("the log file path %s is too long", config.logFile);
        return 1;
    }
    // The path is set before the load that needs it. This first load runs before the SIGHUP
    // handler is attached, so it cannot overlap with a reload.
    if (!config.properties.empty()) {
        module.setPropertiesPath(config.properties.c_str());
        module.testProperties(true, propertiesReloaded);
    }

    // Both handlers are attached before attachMainThread starts the signal thread, so a SIGHUP or
    // SIGQUIT finds its handler from the start.
    static ReloadHandler reload(&module);
    static DumpHandler dump;
    module.attachSignalHandler(SIGHUP, &reload);
    module.attachSignalHandler(SIGQUIT, &dump);
    int rc = module.attachMainThread(nullptr, false);
    if (rc != 0) {
        say("cannot start the signal thread: %s", strerror(rc));
        return 1;
    }

    static HostState state;
    state.config = &config;
    state.module = &module;
    pthread_t thread;
    if (!startBigStackThread(moduleThread, &state, &thread, &error)) {
        say("%s", error);
        return 1;
    }
    pthread_join(thread, nullptr);
    return state.result;
}
