#include "runtime/properties.h"

#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/sysutil.h"

int _creds_bufsize = 0;
bool _nss_workaround = false;
char* _auth_group_lock = nullptr;

namespace {

constexpr const char* kContext = "    vantrel.properties";

// Order: _reloadLock before _apLock. _apLock is held only to swap or copy a
// pointer, never while a file is read or a line is logged. Never destroyed,
// like the set they guard: host threads may still read settings, or reload,
// while the process exits.
constinit NoDestroy<CriticalBlock> _reloadLockStore;
constinit NoDestroy<CriticalBlock> _apLockStore;
CriticalBlock& _reloadLock = _reloadLockStore.value;
CriticalBlock& _apLock = _apLockStore.value;

// Under _reloadLock.
char* _apPath = nullptr;
long long _apLastLoad = -1;
bool _apWarned = false;

// Under _apLock. Never destroyed: getters on host threads may still run
// while the process exits.
NoDestroy<std::shared_ptr<const Properties>> _ap;

char* copyText(const char* s) {
    return s ? strdup(s) : nullptr;
}

const char* skipBlanks(const char* s) {
    while (*s && isspace(static_cast<unsigned char>(*s))) s++;
    return s;
}

bool containsFolded(const char* text, const char* word) {
    size_t n = strlen(word);
    for (const char* p = text; *p; p++) {
        if (strncasecmp(p, word, n) == 0) return true;
    }
    return false;
}

// Reads one line without its newline into `buf` (kMaxLine + 1 bytes).
// 1 for a line, 0 at the end of the file, -1 for a line over the limit.
// A NUL byte ends the line's text, as it would for any C-string reader.
int readLine(FILE* f, char* buf, size_t* length) {
    size_t n = 0;
    int c = getc_unlocked(f);
    if (c == EOF) return 0;
    for (; c != EOF && c != '\n'; c = getc_unlocked(f)) {
        if (n == static_cast<size_t>(Properties::kMaxLine)) return -1;
        buf[n++] = static_cast<char>(c);
    }
    buf[n] = '\0';
    *length = strlen(buf);
    return 1;
}

// The file's value without its backslashes; false when it is over the limit.
bool unescape(const char* in, char* out, size_t room) {
    size_t n = 0;
    for (; *in; in++) {
        if (*in == '\\') continue;
        if (n + 1 >= room) return false;
        out[n++] = *in;
    }
    out[n] = '\0';
    return true;
}

std::shared_ptr<const Properties> current() {
    CriticalBlockGuard g(_apLock);
    return _ap.value;
}

void applySettings(const Properties& p) {
    static const struct {
        const char* key;
        RelaxedSetting<int>* level;
    } kLevels[] = {
        {"log_roll", &_debug_logs},
        {"log_ft", &_debug_ft},
        {"log_creds", &_debug_creds},
        {"log_coms", &_debug_coms},
        {"log_netclient", &_debug_netclient},
        {"log_domain", &_debug_domain},
        {"log_xpl", &_debug_xpl},
        {"log_io", &_debug_io},
        {"log_java", &_debug_java},
    };
    // Absent keys return to their defaults; bad values leave the global as is.
    // Service threads read the levels meanwhile: each is read and stored once.
    for (const auto& l : kLevels) {
        int level = *l.level;
        p.levelFromProperty(l.key, kContext, false, &level, 3);
        *l.level = level;
    }
    bool hourly = _hourlyLogs;
    p.boolFromProperty("hourly_logs", kContext, false, &hourly, false);
    _hourlyLogs = hourly;
    p.intFromProperty("creds_buffer_size", kContext, false, &_creds_bufsize, 0);
    if (p.getProperty("libnss-sss_creds_workaround")) {
        _nss_workaround = true;
        log(0, "libnss-sss creds workaround engaged");
    }
    if (const char* lock = p.getProperty("auth_group_lock")) {
        char* copy = copyText(lock);
        char* old;
        {
            CriticalBlockGuard g(_apLock);
            old = _auth_group_lock;
            _auth_group_lock = copy;
        }
        free(old);
        log(0, "auth_group_lock: '%s'", lock);
    }
}

}  // namespace

// ---- Properties

Properties::Properties(const Properties& other) {
    copyFrom(&other);
}

Properties::~Properties() {
    while (Entry* e = _head) {
        _head = e->next;
        free(e->key);
        free(e->value);
        delete e;
    }
}

bool Properties::load(const char* path, bool equalsMode) {
    if (!path) return true;
    FILE* f = fopen(path, "re");
    if (!f) return true;
    bool ok = parse(f, path, equalsMode);
    fclose(f);
    return ok;
}

bool Properties::parse(FILE* f, const char* path, bool equalsMode) {
    char line[kMaxLine + 1];
    char value[kMaxEqualsValue + 1];
    char key[kMaxKey + 1];
    const char sep = equalsMode ? '=' : ':';
    bool ok = true;
    size_t length = 0;
    for (int number = 1;; number++) {
        int rc = readLine(f, line, &length);
        if (rc == 0) break;
        if (rc < 0) {
            log(0, "Line longer than %d characters in properties file: %s at line %d", kMaxLine,
                path, number);
            ok = false;
            break;
        }
        const char* text = skipBlanks(line);
        if (!*text || *text == '#') continue;
        const char* at = strchr(line, sep);
        if (!at) {
            log(0, "Expected <key>: <value> in properties file: %s at line %d", path, number);
            ok = false;
            break;
        }
        size_t keyLength = static_cast<size_t>(at - line);
        if (keyLength > static_cast<size_t>(kMaxKey)) {
            log(0, "Key longer than %d characters in properties file: %s at line %d", kMaxKey, path,
                number);
            ok = false;
            break;
        }
        memcpy(key, line, keyLength);
        key[keyLength] = '\0';
        const char* v;
        if (equalsMode) {
            if (!unescape(at + 1, value, sizeof value)) {
                log(0, "Value longer than %d characters in properties file: %s at line %d",
                    kMaxEqualsValue, path, number);
                ok = false;
                break;
            }
            v = value;
        } else {
            v = skipBlanks(at + 1);
        }
        setProperty(key, v, -1);
    }
    // A failed read looks like the end of the file to getc: without this the
    // lines after it would be lost and the load reported good.
    if (ok && ferror(f)) {
        log(errno, "Failed to read properties file: %s", path);
        ok = false;
    }
    return ok;
}

const Properties::Entry* Properties::find(const char* key) const {
    if (!key) return nullptr;
    for (const Entry* e = _head; e; e = e->next) {
        if (strcmp(e->key, key) == 0) return e;
    }
    return nullptr;
}

const char* Properties::getProperty(const char* key) const {
    const Entry* e = find(key);
    return e ? e->value : nullptr;
}

void Properties::setProperty(const char* key, const char* value, int line) {
    if (!key) return;
    _head = new Entry{copyText(key), copyText(value ? value : ""), line, _head};
}

void Properties::copyFrom(const Properties* other) {
    if (!other) return;
    // The walk starts at the other's head as it was: entries put in front of
    // it (when other is this list) are never reached.
    for (const Entry* e = other->_head; e; e = e->next) setProperty(e->key, e->value, -1);
}

bool Properties::isSecretKey(const char* key) {
    if (!key) return false;
    static const char* const kWords[] = {"password", "passwd", "secret", "key", "token"};
    for (const char* w : kWords) {
        if (containsFolded(key, w)) return true;
    }
    return false;
}

void Properties::logProperties(const char* prefix) const {
    for (const Entry* e = _head; e; e = e->next) {
        log(0, "%s: %s = %s", prefix ? prefix : "", e->key,
            isSecretKey(e->key) ? "********" : e->value);
    }
}

namespace {

// A parser's key is absent: the default, or a failure when it is required.
template <class T>
bool missingKey(const char* key, const char* context, bool required, T* out, T def) {
    if (required) {
        log(0, "%s: property %s is required but was missing", context, key);
        return false;
    }
    *out = def;
    return true;
}

}  // namespace

bool Properties::boolFromProperty(const char* key, const char* context, bool required, bool* out,
                                  bool def) const {
    const Entry* e = find(key);
    if (!e) return missingKey(key, context, required, out, def);
    const char* v = e->value;
    if (!strcmp(v, "on") || !strcmp(v, "true") || !strcmp(v, "ON") || !strcmp(v, "TRUE")) {
        *out = true;
        return true;
    }
    if (!strcmp(v, "off") || !strcmp(v, "false") || !strcmp(v, "OFF") || !strcmp(v, "FALSE")) {
        *out = false;
        return true;
    }
    log(0, "%s. (property = %s, line = %d, Use ON, OFF, TRUE, or FALSE)", context, key, e->line);
    return false;
}

bool Properties::levelFromProperty(const char* key, const char* context, bool required, int* out,
                                   int def) const {
    const Entry* e = find(key);
    if (!e) return missingKey(key, context, required, out, def);
    static const char* const kNames[] = {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    for (int i = 0; i < 6; i++) {
        if (!strcmp(e->value, kNames[i])) {
            *out = i + 1;
            return true;
        }
    }
    // The text is the one the host's operators know, misspelling included.
    log(0, "%s. (property = %s, line = %d, Use TRACE, DEBUG, INFO, WARNING, ERROR or CRICICAL)",
        context, key, e->line);
    return false;
}

bool Properties::intFromProperty(const char* key, const char* context, bool required, int* out,
                                 int def) const {
    const Entry* e = find(key);
    if (!e) return missingKey(key, context, required, out, def);
    long long n = 0;
    for (const char* p = e->value; *p; p++) {
        // A number past int is refused rather than wrapped into another value.
        if (*p < '0' || *p > '9' || (n = n * 10 + (*p - '0')) > INT_MAX) {
            log(0, "%s: property %s is not an integer value", context, key);
            return false;
        }
    }
    *out = static_cast<int>(n);
    return true;
}

bool Properties::doubleFromProperty(const char* key, const char* context, bool required,
                                    double* out, double def) const {
    const Entry* e = find(key);
    if (!e) return missingKey(key, context, required, out, def);
    *out = strtod(e->value, nullptr);
    return true;
}

// ---- The process-wide configuration

void s_setVantrelPropertiesPath(const char* path) {
    CriticalBlockGuard g(_reloadLock);
    free(_apPath);
    _apPath = copyText(path);
}

bool s_testVantrelProperties(bool verbose, void (*callback)(const Properties*)) {
    CriticalBlockGuard g(_reloadLock);
    // One adjusted path for the check and the read, so that both see the
    // same file.
    char buf[4096];
    const char* path = _apPath ? s_adjust_path(buf, sizeof buf, _apPath) : nullptr;
    struct stat st;
    if (!path || s_stat(path, &st, false) != 0) {
        if (!_apWarned) {
            _apWarned = true;
            log(0, "Warning: file %s was not found. All properties set to defaults",
                _apPath ? _apPath : "");
        }
        return true;
    }
    long long mtime = static_cast<long long>(st.st_mtime);
    if (mtime == _apLastLoad) return true;
    if (verbose) {
        if (_apLastLoad < 1) {
            log(0, "Reading %s, ...", _apPath);
        } else {
            log(0, "Config file, %s, has changed", _apPath);
        }
    }
    // Also when the load fails: a broken file is not read again until it
    // changes.
    _apLastLoad = mtime;
    auto fresh = std::make_shared<Properties>();
    if (!fresh->load(path, false)) {
        log(0, "Failed to load %s", _apPath);
        return false;
    }
    std::shared_ptr<const Properties> old;
    {
        CriticalBlockGuard a(_apLock);
        old = std::move(_ap.value);
        _ap.value = fresh;
    }
    // Freed here only if no getter still holds it.
    old.reset();
    if (verbose) fresh->logProperties(kContext);
    applySettings(*fresh);
    if (callback) callback(fresh.get());
    return true;
}

const Properties* s_getVantrelProperties() {
    return current().get();
}

std::shared_ptr<const Properties> s_holdVantrelProperties() {
    return current();
}

int s_getIntProperty(const char* key, int def) {
    auto p = current();
    int v = def;
    return p && p->intFromProperty(key, kContext, false, &v, def) ? v : def;
}

int s_getLevelProperty(const char* key, int def) {
    auto p = current();
    int v = def;
    return p && p->levelFromProperty(key, kContext, false, &v, def) ? v : def;
}

bool s_getBoolProperty(const char* key, bool def) {
    auto p = current();
    bool v = def;
    return p && p->boolFromProperty(key, kContext, false, &v, def) ? v : def;
}

double s_getDoubleProperty(const char* key, double def) {
    auto p = current();
    double v = def;
    return p && p->doubleFromProperty(key, kContext, false, &v, def) ? v : def;
}

char* s_getStringProperty(const char* key, const char* def) {
    auto p = current();
    const char* v = p ? p->getProperty(key) : nullptr;
    return copyText(v ? v : def);
}

void s_freeStringProperty(char* value) {
    free(value);
}

char* s_copyAuthGroupLock() {
    CriticalBlockGuard g(_apLock);
    return copyText(_auth_group_lock);
}

void s_resetVantrelProperties() {
    CriticalBlockGuard g(_reloadLock);
    free(_apPath);
    _apPath = nullptr;
    _apLastLoad = -1;
    _apWarned = false;
    std::shared_ptr<const Properties> old;
    {
        CriticalBlockGuard a(_apLock);
        old = std::move(_ap.value);
    }
}
