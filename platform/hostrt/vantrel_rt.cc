/*
 * Keeps the runtime's process-wide state in memory: passwords, service users, listeners, directory
 * providers and counters. Each group has its own mutex, held for one lookup or change, and most
 * are built on first use by a small accessor function. Callbacks run with no lock held, so they
 * may call back in. Pointers to listeners and providers are borrowed, not owned.
 */
#include "platform/hostrt/vantrel_rt.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

int _perf_dh = 0;
int _perf_sh = 0;
double _perf_eden = 0;
double _perf_share_factor = 1.0;
EventHandler* _javaEventHandler = nullptr;

namespace {

// Lines of the password file: "key = value", at most this long.
constexpr size_t kMaxPasswordLine = 1024;

// Overwrites a secret before its memory is given back.
void wipe(std::string& s) {
    // volatile keeps the compiler from dropping writes to memory that is about to be freed. Only
    // size() bytes are covered, so this must run before the string is assigned anew.
    volatile char* p = s.data();
    for (size_t i = 0; i < s.size(); i++) p[i] = 0;
    s.clear();
}

// clear takes no lock itself, so callers sharing the store must hold it; the mutex is not
// recursive and clear could not take it again.
struct PasswordStore {
    std::mutex lock;
    std::map<std::string, std::string> values;

    ~PasswordStore() { clear(); }
    void clear() {
        for (auto& [k, v] : values) wipe(v);
        values.clear();
    }
};

PasswordStore& passwords() {
    static PasswordStore store;
    return store;
}

// names and domain are the current set and are replaced as a whole. principals only grows, and
// std::map nodes do not move on insertion, so c_str() pointers taken from it stay good.
struct ServiceUsers {
    std::mutex lock;
    std::vector<std::string> names;
    std::string domain;
    // The texts handed out by findServiceUser (principal string, domain);
    // kept for the process, so a returned pointer stays valid.
    std::map<std::string, std::pair<std::string, std::string>> principals;
};

ServiceUsers& serviceUsers() {
    static ServiceUsers users;
    return users;
}

// Listeners are only ever added, so each must stay alive as long as events or reloads can occur.
// One added twice is called twice.
struct Listeners {
    std::mutex lock;
    std::vector<VelEventListener*> events;
    std::vector<VantrelPropertiesListener*> properties;
};

Listeners& listeners() {
    static Listeners l;
    return l;
}

struct Providers {
    std::mutex lock;
    std::map<std::string, std::pair<DirectorySPI*, bool>> byName;
};

Providers& providers() {
    static Providers p;
    return p;
}

std::mutex _countersLock;
VantrelRtCounters _counters{};
int (*_nativesHook)(JNIEnv*) = nullptr;

// Copies `value` into the caller's buffer when it fits whole.
int copyOut(const std::string& value, char* buffer, size_t size) {
    // The NUL counts: a 7-character value needs size 8. A value that does not fit leaves the
    // buffer untouched instead of being cut.
    if (!buffer || value.size() + 1 > size) return -1;
    memcpy(buffer, value.c_str(), value.size() + 1);
    return 0;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

void setWhy(char* why, size_t whySize, const std::string& text) {
    if (why && whySize) snprintf(why, whySize, "%s", text.c_str());
}

}  // namespace

Vantrel* Vantrel::instance() {
    static Vantrel host;
    return &host;
}

// Copies while the lock is held, so a reload cannot wipe the value midway. An unknown key and a
// buffer too small both give -1.
int Vantrel::getPassword(const char* key, char* buffer, size_t size) {
    if (!key) return -1;
    PasswordStore& store = passwords();
    std::lock_guard<std::mutex> g(store.lock);
    auto it = store.values.find(key);
    if (it == store.values.end()) return -1;
    return copyOut(it->second, buffer, size);
}

// The text is a reference into the store, not a password: "store:db" skips the 6 characters of the
// prefix and looks up "db". Text without the prefix gives -1.
int Vantrel::decodePassword(const char* text, char* buffer, size_t size) {
    static constexpr char kPrefix[] = "store:";
    if (!text || strncmp(text, kPrefix, sizeof kPrefix - 1) != 0) return -1;
    return getPassword(text + sizeof kPrefix - 1, buffer, size);
}

int Vantrel::setPassword(const char* key, const char* value) {
    // The same limit applies in vantrel_rt_loadPasswords, so a buffer of kVantrelPasswordBuffer
    // bytes holds any stored value with its NUL.
    if (!key || !*key || !value || strlen(value) + 1 > kVantrelPasswordBuffer) return -1;
    PasswordStore& store = passwords();
    std::lock_guard<std::mutex> g(store.lock);
    auto it = store.values.find(key);
    // Assignment could free the old buffer with its text still in it, so the old value is wiped
    // first.
    if (it != store.values.end()) wipe(it->second);
    store.values[key] = value;
    return 0;
}

// Answers only for a name in the configured list and builds its principal text: "web" gives
// "1,`web,`web,,Services`".
bool Vantrel::findServiceUser(const char* name, ServicePrincipal* out) {
    if (!name || !*name || !out) return false;
    ServiceUsers& users = serviceUsers();
    std::lock_guard<std::mutex> g(users.lock);
    bool known = false;
    for (const std::string& n : users.names) known = known || n == name;
    if (!known) return false;
    std::string principal = std::string("1,`") + name + ",`" + name + ",,Services`";
    // The domain is part of the key, so a later change of domain makes a new entry and leaves
    // pointers handed out earlier intact.
    auto& slot = users.principals[principal + '\n' + users.domain];
    // operator[] makes an empty pair for a new key, and a principal is never empty, so a slot is
    // filled once and not rewritten.
    if (slot.first.empty()) slot = {principal, users.domain};
    out->principal = slot.first.c_str();
    out->domain = slot.second.c_str();
    out->signature = "";
    out->session = 0;
    return true;
}

void Vantrel::takeServerStats(void* entry, void (*release)(void*)) {
    // The stand-in host keeps no statistics files: it counts the entry and
    // lets it go.
    {
        std::lock_guard<std::mutex> g(_countersLock);
        _counters.statsEntries++;
    }
    // Called after the lock is dropped, so release may itself use the counters.
    release(entry);
}

void Vantrel::setReady(bool ready) {
    std::lock_guard<std::mutex> g(_countersLock);
    _counters.ready = ready;
}

void Vantrel::startAssetMonitor(const char*) {}

void Vantrel::stopAssetMonitor(const char*) {}

// Only the count is kept; the text is not stored, and null is not counted.
void Vantrel::addTaskLog(const char* text) {
    if (!text) return;
    std::lock_guard<std::mutex> g(_countersLock);
    _counters.taskLogs++;
}

// Takes over the event: listeners run first, on the caller's thread, and release then ends it, so
// a listener must not keep the pointer. A listener added meanwhile is called from the next event
// on.
void Vantrel::fireEvent(const VelEvent* event, void (*release)(void*)) {
    std::vector<VelEventListener*> copy;
    {
        Listeners& l = listeners();
        std::lock_guard<std::mutex> g(l.lock);
        copy = l.events;
    }
    // No lock while listeners run: one may add another listener.
    for (VelEventListener* listener : copy) listener->handleEvent(event);
    {
        std::lock_guard<std::mutex> g(_countersLock);
        _counters.events++;
    }
    release(const_cast<VelEvent*>(event));
}

void Vantrel::addVelEventListener(VelEventListener* listener) {
    if (!listener) return;
    Listeners& l = listeners();
    std::lock_guard<std::mutex> g(l.lock);
    l.events.push_back(listener);
}

void Vantrel::addVantrelPropertiesListener(VantrelPropertiesListener* listener) {
    if (!listener) return;
    Listeners& l = listeners();
    std::lock_guard<std::mutex> g(l.lock);
    l.properties.push_back(listener);
}

// A second call with the same name replaces both provider and flag. The provider must live as long
// as it can be found.
void HostSPI::federate(const char* name, bool flag, DirectorySPI* provider) {
    if (!name || !provider) return;
    Providers& p = providers();
    std::lock_guard<std::mutex> g(p.lock);
    p.byName[name] = {provider, flag};
}

// For an unknown name *flag is left as it was, so it has meaning only with a non-null result.
DirectorySPI* HostSPI::findProvider(const char* name, bool* flag) {
    if (!name) return nullptr;
    Providers& p = providers();
    std::lock_guard<std::mutex> g(p.lock);
    auto it = p.byName.find(name);
    if (it == p.byName.end()) return nullptr;
    if (flag) *flag = it->second.second;
    return it->second.first;
}

// Uses the same store as getPassword, so user ann needs an entry with the key "xlogin.ann".
bool DirServ::isValidXLogin(const char* user, const char* password) {
    if (!user || !*user || !password) return false;
    PasswordStore& store = passwords();
    std::lock_guard<std::mutex> g(store.lock);
    auto it = store.values.find(std::string("xlogin.") + user);
    if (it == store.values.end()) return false;
    const std::string& want = it->second;
    size_t given = strlen(password);
    // A length difference sets diff from the start, because the loop covers only want: "abcd"
    // against "abc" matches all three bytes and still fails. The loop has no early exit, so its
    // length does not depend on where the first difference lies.
    unsigned char diff = given == want.size() ? 0 : 1;
    for (size_t i = 0; i < want.size(); i++) {
        unsigned char c = i < given ? static_cast<unsigned char>(password[i]) : 0;
        diff |= static_cast<unsigned char>(c ^ static_cast<unsigned char>(want[i]));
    }
    return diff == 0;
}

int ha_register_native_methods(JNIEnv* env) {
    return _nativesHook ? _nativesHook(env) : 0;
}

void vantrel_rt_setNativesHook(int (*hook)(JNIEnv*)) {
    _nativesHook = hook;
}

VantrelRtCounters vantrel_rt_counters() {
    std::lock_guard<std::mutex> g(_countersLock);
    return _counters;
}

// Works on a copy of the list with the lock released, so a listener may register another one.
void vantrel_rt_notifyPropertiesChanged() {
    std::vector<VantrelPropertiesListener*> copy;
    {
        Listeners& l = listeners();
        std::lock_guard<std::mutex> g(l.lock);
        copy = l.properties;
    }
    for (VantrelPropertiesListener* listener : copy) listener->propertiesChanged();
}

// Reads the whole file into a local map and swaps it in only if every line was good, so a failed
// load leaves the current store as it was. A successful one replaces everything, entries from
// setPassword included.
bool vantrel_rt_loadPasswords(const char* path, char* why, size_t whySize) {
    if (!path) {
        setWhy(why, whySize, "no password file");
        return false;
    }
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        setWhy(why, whySize, std::string("cannot open ") + path + ": " + strerror(errno));
        return false;
    }
    struct stat st;
    // fstat works on the open descriptor, so the file checked here is the one read below, even if
    // the path changes meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        setWhy(why, whySize, std::string(path) + " is not a regular file");
        return false;
    }
    if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        close(fd);
        setWhy(why, whySize,
               std::string(path) + " must be owned by this user and readable by nobody else");
        return false;
    }
    // From here the stream owns fd and fclose closes both; only a failed fdopen leaves fd to be
    // closed by hand.
    FILE* f = fdopen(fd, "r");
    if (!f) {
        close(fd);
        setWhy(why, whySize, std::string("cannot read ") + path);
        return false;
    }
    std::map<std::string, std::string> loaded;
    auto wipeAll = [&loaded] {
        for (auto& [k, v] : loaded) wipe(v);
    };
    std::string line;
    int lineNo = 0;
    bool ok = true;
    int c;
    while (ok) {
        line.clear();
        // Stays true only if no byte was read, so a last line without a newline is still handled
        // and the next round ends the loop.
        bool eof = true;
        bool zero = false;
        while ((c = fgetc(f)) != EOF) {
            eof = false;
            if (c == '\n') break;
            // A key with one cannot be asked for, and a value with one would
            // read back cut short.
            zero |= c == 0;
            // A line of 1024 bytes is accepted and one more byte is refused. lineNo is raised only
            // after a full line, hence the + 1 in the message.
            if (line.size() >= kMaxPasswordLine) {
                setWhy(why, whySize,
                       std::string(path) + ": line " + std::to_string(lineNo + 1) + " is too long");
                ok = false;
                break;
            }
            line.push_back(static_cast<char>(c));
        }
        if (!ok || eof) break;
        lineNo++;
        if (zero) {
            wipe(line);
            setWhy(why, whySize,
                   std::string(path) + ": line " + std::to_string(lineNo) + " holds a NUL byte");
            ok = false;
            break;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trim(line);
        if (t.empty() || t[0] == '#') {
            wipe(line);
            continue;
        }
        size_t eq = t.find('=');
        std::string key = eq == std::string::npos ? std::string() : trim(t.substr(0, eq));
        std::string value = eq == std::string::npos ? std::string() : trim(t.substr(eq + 1));
        wipe(line);
        wipe(t);
        // A line without '=' leaves key empty, so it shares this test with a line such as "= x".
        // An empty value is accepted.
        if (key.empty() || value.size() + 1 > kVantrelPasswordBuffer) {
            // The reason names the line, never its text.
            setWhy(why, whySize,
                   std::string(path) + ": line " + std::to_string(lineNo) +
                       (key.empty() ? " is not \"key = value\"" : " holds a value too long"));
            wipe(value);
            ok = false;
            break;
        }
        // A repeated key is allowed and the last value wins; the earlier one is wiped before it is
        // replaced.
        auto& slot = loaded[key];
        wipe(slot);
        slot = std::move(value);
    }
    // fgetc gives EOF for a read error too; without this test a partly read file would pass as
    // complete.
    if (ok && ferror(f)) {
        setWhy(why, whySize, std::string("cannot read ") + path);
        ok = false;
    }
    fclose(f);
    if (!ok) {
        wipeAll();
        return false;
    }
    PasswordStore& store = passwords();
    std::lock_guard<std::mutex> g(store.lock);
    store.clear();
    store.values.swap(loaded);
    return true;
}

// names ends with a null entry, and a null array means no users. principals is not touched, since
// callers may still hold pointers into it.
void vantrel_rt_setServiceUsers(const char* const* names, const char* domain) {
    ServiceUsers& users = serviceUsers();
    std::lock_guard<std::mutex> g(users.lock);
    users.names.clear();
    for (; names && *names; names++) users.names.emplace_back(*names);
    users.domain = domain ? domain : "";
}

// Afterwards getPassword gives -1 and isValidXLogin false until passwords are set or loaded again.
void vantrel_rt_clearPasswords() {
    PasswordStore& store = passwords();
    std::lock_guard<std::mutex> g(store.lock);
    store.clear();
}
