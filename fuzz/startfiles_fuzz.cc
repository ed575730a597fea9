// The files and settings read at start, over arbitrary bytes: the host's
// configuration, the password file of the host's runtime library, the
// control-group files behind the memory sizing and the virtual machine's
// option files (java.options and the ".properties" files of lib/boot).
//
// Input: a selector byte, then the bytes. Selector % 4:
//   0 the configuration's text; what parses is held to its keys' rules and
//     sized as the module would size it;
//   1 the password file; what loads must equal what a plain reading of its
//     "key = value" lines gives, each value read back whole;
//   2 /proc/self/cgroup's text, memory.max of its v2 group and
//     memory.limit_in_bytes of its v1 one, separated by NUL bytes; the limit
//     read is then sized;
//   3 a properties file and java.options, the first's length in the next
//     two bytes; the option list must keep its bounds.
// The files live in a folder of their own under /tmp, removed at exit.

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "java/jvmoptions.h"
#include "platform/host/hostconfig.h"
#include "platform/hostrt/vantrel_rt.h"
#include "runtime/log.h"

namespace {

std::string _root;

void removeRoot() {
    if (_root.empty()) return;
    for (const char* f : {"/passwords", "/java.options", "/lib/boot/fuzz.properties",
                          "/cg/fz/memory.max", "/cg/memory/fz/memory.limit_in_bytes"})
        unlink((_root + f).c_str());
    for (const char* d : {"/lib/boot", "/lib", "/cg/memory/fz", "/cg/memory", "/cg/fz", "/cg", ""})
        rmdir((_root + d).c_str());
}

void writeFile(const std::string& path, const std::string& bytes, mode_t mode) {
    FILE* f = fopen(path.c_str(), "we");
    if (!f) __builtin_trap();
    if (!bytes.empty() && fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size())
        __builtin_trap();
    fclose(f);
    chmod(path.c_str(), mode);
}

void setUp() {
    // Every reader here logs; the fuzzer's output stays readable.
    setLog("/dev/null");
    char dir[] = "/tmp/startfiles_fuzz.XXXXXX";
    if (!mkdtemp(dir)) __builtin_trap();
    _root = dir;
    chmod(dir, 0755);
    for (const char* d : {"/lib", "/lib/boot", "/cg", "/cg/fz", "/cg/memory", "/cg/memory/fz"})
        mkdir((_root + d).c_str(), 0755);
    atexit(removeRoot);
}

MemoryInfo _memory{1 << 22, 4096, std::nullopt, ""};
MemoryInfo fixedMemory() {
    return _memory;
}

void checkSizing(const JvmSizing& s) {
    // The parts stay ints however large the share; Xmx is their sum.
    if (s.dh < 0 || s.sh < 0 || s.eden < 0) __builtin_trap();
    if (static_cast<long long>(s.dh) + s.sh + 200 != s.xmx) __builtin_trap();
}

bool absoluteOrEmpty(const std::string& p) {
    return p.empty() || p[0] == '/';
}

void hostConfig(const std::string& text) {
    HostConfig c;
    std::string error;
    if (!parseHostConfig(text, &c, &error)) {
        if (error.empty()) __builtin_trap();
        return;
    }
    if (c.installRoot.empty() || c.installRoot[0] != '/' || c.module.empty() || c.module[0] != '/')
        __builtin_trap();
    for (const std::string* p : {&c.certificate, &c.privateKey, &c.passwordFile, &c.properties,
                                 &c.logFile, &c.credentialsHelper, &c.trustFile, &c.serverLibrary,
                                 &c.serverConfig})
        if (!absoluteOrEmpty(*p)) __builtin_trap();
    if (c.certificate.empty() != c.privateKey.empty()) __builtin_trap();
    if (c.perfDh < 0 || c.perfSh < 0 || c.perfEden < 0 || c.perfEden >= 1 ||
        !(c.perfShareFactor > 0))
        __builtin_trap();
    for (const std::string& m : c.javaModules)
        if (m.empty()) __builtin_trap();
    checkSizing(computeSizing(_memory, c.perfDh, c.perfSh, c.perfEden, c.perfShareFactor));
}

std::string trimmed(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

// The password file as its format reads: false when it must be refused.
bool expectedPasswords(const std::string& text, std::map<std::string, std::string>& out) {
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        if (line.size() > 1024) return false;
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.find('\0') != std::string::npos) return false;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string t = trimmed(line);
        if (t.empty() || t[0] == '#') continue;
        size_t eq = t.find('=');
        if (eq == std::string::npos) return false;
        std::string key = trimmed(t.substr(0, eq)), value = trimmed(t.substr(eq + 1));
        if (key.empty() || value.size() + 1 > kVantrelPasswordBuffer) return false;
        out[key] = value;
    }
    return true;
}

void passwordFile(const std::string& text) {
    std::string path = _root + "/passwords";
    writeFile(path, text, 0600);
    vantrel_rt_clearPasswords();
    Vantrel::setPassword("before", "kept");
    char why[256];
    std::map<std::string, std::string> want;
    bool ok = expectedPasswords(text, want);
    bool loaded = vantrel_rt_loadPasswords(path.c_str(), why, sizeof why);
    if (loaded != ok) __builtin_trap();
    char buffer[kVantrelPasswordBuffer];
    if (!loaded) {
        // A refused file leaves the store as it was.
        if (Vantrel::getPassword("before", buffer, sizeof buffer) != 0 ||
            strcmp(buffer, "kept") != 0)
            __builtin_trap();
        return;
    }
    for (auto& [key, value] : want) {
        if (Vantrel::getPassword(key.c_str(), buffer, sizeof buffer) != 0) __builtin_trap();
        if (strlen(buffer) != value.size() || memcmp(buffer, value.data(), value.size()) != 0)
            __builtin_trap();
        std::string ref = "store:" + key;
        if (Vantrel::decodePassword(ref.c_str(), buffer, sizeof buffer) != 0) __builtin_trap();
    }
    if (!want.count("before") && Vantrel::getPassword("before", buffer, sizeof buffer) == 0)
        __builtin_trap();
}

std::vector<std::string> split(const std::string& s, size_t count) {
    std::vector<std::string> out(count);
    size_t k = 0;
    for (char c : s) {
        if (c == 0 && k + 1 < count)
            k++;
        else
            out[k] += c;
    }
    return out;
}

// The limit a memory file's first word gives; "max" and other words none.
std::optional<uint64_t> limitOf(const std::string& text, bool v2) {
    size_t b = 0;
    while (b < text.size() && isspace(static_cast<unsigned char>(text[b]))) b++;
    size_t e = b;
    while (e < text.size() && !isspace(static_cast<unsigned char>(text[e]))) e++;
    std::string w = text.substr(b, e - b);
    if (w.empty() || w.size() > 19) return std::nullopt;
    for (char c : w)
        if (c < '0' || c > '9') return std::nullopt;
    uint64_t n = strtoull(w.c_str(), nullptr, 10);
    if (!v2 && n >= (uint64_t{1} << 62)) return std::nullopt;
    return n;
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa, sb;
    return !a.empty() && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

void cgroup(const std::string& bytes) {
    std::vector<std::string> p = split(bytes, 3);
    writeFile(_root + "/cg/fz/memory.max", p[1], 0644);
    writeFile(_root + "/cg/memory/fz/memory.limit_in_bytes", p[2], 0644);
    std::string source;
    std::optional<uint64_t> limit = readCgroupLimit(_root + "/cg", p[0], &source);
    // Whatever it read, it read from one of the two files (by whatever path
    // the text gave), as their words say.
    if (sameFile(source, _root + "/cg/fz/memory.max")) {
        if (limit != limitOf(p[1], true)) __builtin_trap();
    } else if (sameFile(source, _root + "/cg/memory/fz/memory.limit_in_bytes")) {
        if (limit != limitOf(p[2], false)) __builtin_trap();
    } else if (limit) {
        __builtin_trap();
    }
    MemoryInfo m = _memory;
    m.cgroupLimit = limit;
    m.cgroupSource = source;
    JvmSizing s = computeSizing(m, 0, 0, 0, 1.0);
    checkSizing(s);
    if (limit && s.availMB > static_cast<long double>(*limit / (1024 * 1024))) __builtin_trap();
}

int _abortHook;

void optionFiles(const std::string& bytes) {
    if (bytes.size() < 2) return;
    size_t n = (static_cast<uint8_t>(bytes[0]) << 8 | static_cast<uint8_t>(bytes[1]));
    std::string rest = bytes.substr(2);
    if (n > rest.size()) n = rest.size();
    writeFile(_root + "/lib/boot/fuzz.properties", rest.substr(0, n), 0644);
    writeFile(_root + "/java.options", rest.substr(n), 0644);
    JvmStartInput in;
    in.installRoot = _root;
    in.memory = fixedMemory;
    in.hostUid = geteuid();
    std::vector<JvmOption> opts = buildJvmOptions(in, &_abortHook);
    if (opts.empty() || opts.size() > static_cast<size_t>(kMaxOptions)) __builtin_trap();
    if (opts.back().text != "abort" || opts.back().extraInfo != &_abortHook) __builtin_trap();
    for (const JvmOption& o : opts) {
        if (o.text.size() > kMaxOptionText) __builtin_trap();
        if (o.text.find('\0') != std::string::npos || o.text.find('\n') != std::string::npos)
            __builtin_trap();
        // A secret's value never reaches the log.
        std::string masked = maskedOption(o.text);
        if (masked != o.text && masked.find("********") == std::string::npos) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setUp(), true);
    (void)ready;
    if (size < 1) return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0:
            hostConfig(bytes);
            break;
        case 1:
            passwordFile(bytes);
            break;
        case 2:
            cgroup(bytes);
            break;
        case 3:
            optionFiles(bytes);
            break;
    }
    return 0;
}
