/*
 * Turns configuration text into a HostConfig through a table that maps each key to a setter, which
 * converts the value, stores it and says whether it was acceptable. loadHostConfig reads the file
 * with a size cap and hands the text to parseHostConfig, which checks keys, values and required
 * entries. Fields are filled in a local object that reaches the caller only after the last check.
 * The first error ends the parse.
 */
#include "platform/host/hostconfig.h"

#include <errno.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace {

constexpr size_t kMaxConfigBytes = 64 * 1024;
// Counted after trimming: a value of 1023 bytes passes and one of 1024 is refused.
constexpr size_t kMaxValue = 1023;

// Strips spaces and tabs only; "  a b " gives b = 2 and e = 4, so the three characters "a b".
std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

bool readInt(const std::string& v, int* out) {
    if (v.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long n = strtol(v.c_str(), &end, 10);
    // *end catches trailing text such as "12x" as well as input with no digits, errno catches
    // overflow of long, and the range 0 to 1048576 keeps the cast to int exact.
    if (errno || *end || n < 0 || n > 1024 * 1024) return false;
    *out = static_cast<int>(n);
    return true;
}

bool readDouble(const std::string& v, double* out) {
    if (v.empty()) return false;
    errno = 0;
    char* end = nullptr;
    double d = strtod(v.c_str(), &end);
    // strtod also reads "inf" and "nan", which isfinite turns away.
    if (errno || *end || !isfinite(d) || d < 0) return false;
    *out = d;
    return true;
}

// Empty items vanish, while order and duplicates stay: "a, ,b," gives a and b.
std::vector<std::string> readList(const std::string& v) {
    std::vector<std::string> items;
    std::stringstream s(v);
    std::string item;
    while (std::getline(s, item, ',')) {
        item = trim(item);
        if (!item.empty()) items.push_back(item);
    }
    return items;
}

}  // namespace

bool parseHostConfig(const std::string& text, HostConfig* out, std::string* error) {
    // The setters hold pointers into c, so it must stay in place until the last line is handled.
    HostConfig c;
    using Setter = std::function<bool(const std::string&)>;
    auto text_ = [](std::string* field) {
        return Setter([field](const std::string& v) {
            *field = v;
            return true;
        });
    };
    // An empty value is refused here, while text_ accepts one.
    auto path_ = [](std::string* field) {
        return Setter([field](const std::string& v) {
            *field = v;
            return !v.empty() && v[0] == '/';
        });
    };
    auto list_ = [](std::vector<std::string>* field) {
        return Setter([field](const std::string& v) {
            *field = readList(v);
            return true;
        });
    };
    std::map<std::string, Setter> keys = {
        {"install_root", path_(&c.installRoot)},
        {"module", path_(&c.module)},
        {"domain", text_(&c.domain)},
        {"asset", text_(&c.asset)},
        {"server_mode", text_(&c.serverMode)},
        {"certificate", path_(&c.certificate)},
        {"private_key", path_(&c.privateKey)},
        {"perf_dh", [&c](const std::string& v) { return readInt(v, &c.perfDh); }},
        {"perf_sh", [&c](const std::string& v) { return readInt(v, &c.perfSh); }},
        {"perf_eden",
         [&c](const std::string& v) { return readDouble(v, &c.perfEden) && c.perfEden < 1; }},
        {"perf_share_factor",
         [&c](const std::string& v) {
             return readDouble(v, &c.perfShareFactor) && c.perfShareFactor > 0;
         }},
        {"password_file", path_(&c.passwordFile)},
        {"properties", path_(&c.properties)},
        {"log_file", path_(&c.logFile)},
        {"credentials_helper", path_(&c.credentialsHelper)},
        {"auth_domain", text_(&c.authDomain)},
        {"host_name", text_(&c.hostName)},
        {"pam_service", text_(&c.pamService)},
        {"local_auth_services", list_(&c.localAuthServices)},
        {"service_users", list_(&c.serviceUsers)},
        {"java_module",
         [&c](const std::string& v) {
             // Stored before it is checked, which does no harm, as a refusal discards all of c.
             c.javaModules.push_back(v);
             return !v.empty();
         }},
        {"main_class", text_(&c.mainClass)},
        {"trust_file", path_(&c.trustFile)},
        {"server_library", path_(&c.serverLibrary)},
        {"server_config", path_(&c.serverConfig)},
    };
    const std::set<std::string> repeatable = {"java_module"};
    std::set<std::string> seen;
    auto fail = [error](int line, const std::string& why) {
        if (error) *error = (line ? "line " + std::to_string(line) + ": " : std::string()) + why;
        return false;
    };
    if (text.size() > kMaxConfigBytes) return fail(0, "the configuration is over 64 KiB");
    // Values are later passed on as C strings, which would end at a NUL.
    if (text.find('\0') != std::string::npos) return fail(0, "the configuration holds a NUL byte");

    std::stringstream in(text);
    std::string raw;
    int lineNo = 0;
    while (std::getline(in, raw)) {
        lineNo++;
        // Dropped before trim, which does not strip a carriage return and would leave it at the
        // end of the value.
        if (!raw.empty() && raw.back() == '\r') raw.pop_back();
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        // Only the first '=' splits, so "a = b=c" has the value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) return fail(lineNo, "expected \"key = value\"");
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        auto it = keys.find(key);
        if (it == keys.end()) return fail(lineNo, "unknown key \"" + key + "\"");
        // insert reports false for a key already present; the short circuit keeps java_module out
        // of seen. A key with an empty value still counts as given.
        if (!repeatable.count(key) && !seen.insert(key).second)
            return fail(lineNo, "\"" + key + "\" given twice");
        if (value.size() > kMaxValue)
            return fail(lineNo, "the value of \"" + key + "\" is too long");
        if (!it->second(value)) return fail(lineNo, "bad value for \"" + key + "\"");
    }
    if (c.installRoot.empty()) return fail(0, "install_root is required");
    if (c.module.empty()) return fail(0, "module is required");
    // Unequal emptiness means that exactly one of the two is given.
    if (c.certificate.empty() != c.privateKey.empty())
        return fail(0, "certificate and private_key go together");
    *out = std::move(c);
    return true;
}

bool loadHostConfig(const std::string& path, HostConfig* out, std::string* error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot open " + path + ": " + strerror(errno);
        return false;
    }
    std::string text;
    char buf[4096];
    // A short last block makes read fail yet leaves gcount above 0: a 5000-byte file arrives as
    // 4096 and then 904 bytes. The size test inside the loop stops a huge file early.
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
        text.append(buf, static_cast<size_t>(in.gcount()));
        if (text.size() > kMaxConfigBytes) {
            if (error) *error = path + ": the configuration is over 64 KiB";
            return false;
        }
    }
    std::string why;
    if (!parseHostConfig(text, out, &why)) {
        if (error) *error = path + ": " + why;
        return false;
    }
    return true;
}
