/*
 * Turns a start input into the ordered option list of the Java virtual machine and works out the
 * heap sizes in it. buildJvmOptions drives the rest: class path, fixed and switched options, lines
 * of the option files, sizing from machine memory and cgroup limit, extra options and finally
 * "abort". Everything gathers in one OptionTable, which holds the limits and is emptied into the
 * result. Option files are read, and jar folders listed, only after isInstallationOwned accepts
 * them.
 */
#include "java/jvmoptions.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/log.h"
#include "runtime/sysutil.h"

namespace {

bool endsWith(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Reads one line of at most `limit` characters into `line`, without its
// newline and a trailing carriage return. Returns false at the end of the
// file. A longer line, or one holding a NUL byte, is consumed whole and
// reported through `refused`.
bool readLine(FILE* f, size_t limit, std::string& line, bool& refused) {
    line.clear();
    refused = false;
    int c;
    bool any = false;
    while ((c = getc(f)) != EOF) {
        any = true;
        if (c == '\n') break;
        // One character above the limit is still stored, as it may be the carriage return dropped
        // below: with a limit of 1023, 1023 characters and "\r" pass. The rest of a refused line
        // is read up to its newline, so it cannot show up as the next line.
        if (c == 0 || line.size() > limit) {
            refused = true;
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    if (!any) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Catches a line exactly one character too long, which the loop stored without refusing it.
    if (line.size() > limit) refused = true;
    return true;
}

// The entries of a folder in listing order (chroot-aware, as every listing of
// the installation); empty when it cannot be opened.
std::vector<std::string> listFolder(const std::string& dir) {
    // Holds "." and ".." too; the callers' suffix tests drop them. Nothing is sorted, so the class
    // path follows the folder's own order.
    std::vector<std::string> names;
    DIR* d = s_opendir(dir.c_str(), true);
    if (!d) return names;
    struct dirent entry;
    struct dirent* result;
    while (s_readdir_r(d, &entry, &result) == 0 && result) names.emplace_back(entry.d_name);
    closedir(d);
    return names;
}

// The path below the chroot, for checks that call the system directly. Without a chroot, or when
// the join gives null, the path comes back unchanged.
std::string chrootPath(const std::string& path) {
    const char* root = s_get_chroot_path();
    if (!root) return path;
    char buf[4096 + 4096 + 2];
    const char* p = s_chroot_join(buf, sizeof buf, root, path.c_str());
    return p ? std::string(p) : path;
}

// Counts file lines apart, so long option files cannot crowd out the computed options. With every
// switch on and no extraOptions, buildJvmOptions adds 25 of its own, "abort" included; 24 file
// lines make that 49, the whole table. One more fixed option needs a larger kMaxOptions, or the
// last one added is refused.
class OptionTable {
  public:
    // Adds an option; refuses one past the table or the text limits.
    bool add(std::string text, void* extra = nullptr) {
        if (text.size() > kMaxOptionText) {
            log(0, "JVM option refused: %zu characters, more than %zu", text.size(),
                kMaxOptionText);
            return false;
        }
        if (_opts.size() >= static_cast<size_t>(kMaxOptions)) {
            log(0, "JVM option refused: the table holds at most %d options: %s", kMaxOptions,
                maskedOption(text).c_str());
            return false;
        }
        _opts.push_back(JvmOption{std::move(text), extra});
        return true;
    }
    // A line of an option file, within the option files' share of the table.
    bool addFileLine(std::string text) {
        if (_fileLines >= kMaxFileLines) {
            log(0, "JVM option refused: the option files add at most %d options: %s", kMaxFileLines,
                maskedOption(text).c_str());
            return false;
        }
        // Counted only once the table took it: a line refused for its length uses none of the
        // files' share.
        if (!add(std::move(text))) return false;
        ++_fileLines;
        return true;
    }
    std::vector<JvmOption> take() { return std::move(_opts); }

  private:
    std::vector<JvmOption> _opts;
    int _fileLines = 0;
};

}  // namespace

// Takes the process's cgroup paths from the text, then tries v2 and v1 at those paths and both
// again at the root. The first file that opens decides, even when it states no limit. `source` may
// be null; it is set once a value was read, also for "max", and emptied when no file opens.
std::optional<uint64_t> readCgroupLimit(const std::string& cgroupRoot,
                                        const std::string& procCgroup, std::string* source) {
    // Lines "id:controllers:path"; v2 has "0::path", v1 a "memory" controller.
    std::istringstream in(procCgroup);
    std::string line, v2Path, v1Path;
    bool haveV2 = false, haveV1 = false;
    while (std::getline(in, line)) {
        size_t a = line.find(':');
        if (a == std::string::npos) continue;
        size_t b = line.find(':', a + 1);
        if (b == std::string::npos) continue;
        std::string id = line.substr(0, a), ctl = line.substr(a + 1, b - a - 1);
        std::string path = line.substr(b + 1);
        if (id == "0" && ctl.empty()) {
            haveV2 = true;
            v2Path = path;
        }
        std::istringstream cs(ctl);
        std::string c;
        // One v1 line may join controllers, as in "cpu,memory", so each part is compared by
        // itself.
        while (std::getline(cs, c, ','))
            if (c == "memory") {
                haveV1 = true;
                v1Path = path;
            }
    }
    auto readValue = [&](const std::string& file, bool v2) -> std::optional<uint64_t> {
        std::ifstream f(file);
        std::string v;
        if (!f || !(f >> v)) return std::nullopt;
        if (source) *source = file;
        if (v2 && v == "max") return std::nullopt;
        // The largest number of 19 digits still fits 64 unsigned bits, so stoull cannot throw.
        // Anything but digits counts as no limit.
        if (v.empty() || !std::all_of(v.begin(), v.end(), ::isdigit) || v.size() > 19)
            return std::nullopt;
        uint64_t n = std::stoull(v);
        // v1 reports "no limit" as a huge page-rounded number.
        if (!v2 && n >= (uint64_t{1} << 62)) return std::nullopt;
        return n;
    };
    std::vector<std::pair<std::string, bool>> candidates;
    if (haveV2) candidates.push_back({cgroupRoot + v2Path + "/memory.max", true});
    if (haveV1)
        candidates.push_back({cgroupRoot + "/memory" + v1Path + "/memory.limit_in_bytes", false});
    // The process's path may not exist below this root, as can happen in a container; the files at
    // the root are tried then.
    candidates.push_back({cgroupRoot + "/memory.max", true});
    candidates.push_back({cgroupRoot + "/memory/memory.limit_in_bytes", false});
    for (auto& [file, v2] : candidates) {
        std::ifstream probe(file);
        if (!probe) continue;
        return readValue(file, v2);
    }
    if (source) source->clear();
    return std::nullopt;
}

MemoryInfo readMachineMemory() {
    MemoryInfo m;
    m.physPages = sysconf(_SC_PHYS_PAGES);
    m.pageSize = sysconf(_SC_PAGESIZE);
    std::ifstream f("/proc/self/cgroup");
    std::stringstream text;
    text << f.rdbuf();
    m.cgroupLimit = readCgroupLimit("/sys/fs/cgroup", text.str(), &m.cgroupSource);
    return m;
}

namespace {

// DH and SH are each held to this, so that DH + SH + 200 is still an int;
// only an absurd share factor or override reaches it.
constexpr int kMaxPartMB = (INT_MAX - 200) / 2;

// Truncated toward zero, as the cast would, within the bounds above.
int megabytes(long double v) {
    // NaN compares false with both bounds and would reach the cast, which is undefined for it.
    if (std::isnan(v)) return 0;
    if (v >= kMaxPartMB) return kMaxPartMB;
    if (v <= -kMaxPartMB) return -kMaxPartMB;
    return static_cast<int>(v);
}

}  // namespace

// Splits a share of the available memory into DH and SH, one fifth to four fifths, and takes Eden
// as a fraction of SH. For 16384 meg and a share factor of 1, X is about 4452, DH 890, SH 3561,
// Eden 783 and Xmx 890 + 3561 + 200 = 4651. An override of 0 means none; Eden follows an
// overridden SH.
JvmSizing computeSizing(const MemoryInfo& mem, int perfDh, int perfSh, double perfEden,
                        double shareFactor) {
    JvmSizing s;
    long long p = mem.physPages, ps = mem.pageSize;
    // Divides in steps to keep the product small: 4194304 pages of 4096 bytes give 4096 * 32 / 8 =
    // 16384. Pages beyond the last full 1024 are dropped.
    long long machineMB = ((p / 1024) * (ps / 128)) / 8;
    long long availMB = machineMB;
    log(0, "Sizing server...");
    if (mem.cgroupLimit) {
        long long cgMB = static_cast<long long>(*mem.cgroupLimit / (1024 * 1024));
        log(0, "    Machine memory is: %lld meg, cgroup limit (%s): %lld meg", machineMB,
            mem.cgroupSource.c_str(), cgMB);
        availMB = std::min(availMB, cgMB);
    } else {
        log(0, "    Machine memory is: %lld meg, no cgroup limit", machineMB);
    }
    s.availMB = static_cast<long double>(availMB);
    log(0, "    Available memory is: %0.0Lf meg", s.availMB);
    log(0, "           Share Factor: %03.2f%%", shareFactor);
    long double x = (static_cast<long double>(shareFactor) * s.availMB) * 0.2717391L;
    log(0, "                      X: %0.0Lf meg", x);
    s.dh = perfDh != 0 ? megabytes(perfDh) : megabytes(x * 0.2L);
    s.sh = perfSh != 0 ? megabytes(perfSh) : megabytes(x * 0.8L);
    double f = perfEden != 0 ? perfEden : 0.22;
    s.eden = megabytes(static_cast<long double>(s.sh) * f);
    log(0, "                     DH: %d meg %s", s.dh, perfDh ? "(override)" : "");
    log(0, "                     SH: %d meg %s", s.sh, perfSh ? "(override)" : "");
    log(0, "                   Eden: %d meg %s", s.eden, perfEden != 0 ? "(override)" : "");
    s.xmx = s.dh + s.sh + 200;
    log(0, "            Implied Xmx: %d meg", s.xmx);
    return s;
}

// Climbs from the resolved entry up to and including "/", testing owner and write bits at each
// step, because whoever can change a folder can replace what lies in it. "/opt/a" is followed by
// "/opt" and "/".
bool isInstallationOwned(const std::string& path, uid_t hostUid) {
    // Checked where it really is: a link may point anywhere.
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) return false;
    struct stat st;
    std::string p = real;
    bool first = true;
    for (;;) {
        if (lstat(p.c_str(), &st) != 0) {
            log(0, "Refusing %s: cannot check %s (errno %d)", path.c_str(), p.c_str(), errno);
            return false;
        }
        bool okOwner = st.st_uid == 0 || st.st_uid == hostUid;
        bool writable = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
        // Above the checked entry a root-owned sticky folder (/tmp) lets
        // nobody replace what another user owns in it.
        bool stickyRoot = !first && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) && st.st_uid == 0;
        // Group write is refused whichever group it is: a folder of mode 0775 fails even when the
        // host's user owns it.
        if (!okOwner || (writable && !stickyRoot)) {
            log(0, "Refusing %s: %s is %s (owner %u, mode %o)", path.c_str(), p.c_str(),
                !okOwner ? "owned by another user" : "writable by group or others",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777));
            return false;
        }
        if (p == "/") break;
        size_t slash = p.find_last_of('/');
        p = slash == 0 ? "/" : p.substr(0, slash);
        first = false;
    }
    return true;
}

// The key is matched in lower case and anywhere inside it, so "-Ddb.Password=x" becomes
// "-Ddb.Password=********", and "-Dmonkey=1" is masked too. Options other than -D, or without "=",
// come back as they are.
std::string maskedOption(const std::string& option) {
    // A java.options line keeps its leading blanks; it is masked all the same.
    size_t b = option.find_first_not_of(" \t");
    if (b == std::string::npos || option.compare(b, 2, "-D") != 0) return option;
    size_t eq = option.find('=', b);
    if (eq == std::string::npos) return option;
    std::string key = option.substr(b + 2, eq - b - 2);
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    static const char* const kWords[] = {"password", "secret", "token", "credential", "key"};
    for (const char* w : kWords)
        if (key.find(w) != std::string::npos) return option.substr(0, eq + 1) + "********";
    return option;
}

std::vector<JvmOption> buildJvmOptions(const JvmStartInput& in, void* abortHook,
                                       JvmSizing* sizingOut) {
    OptionTable t;
    const std::string& root = in.installRoot;
    const std::string bootDir = root + "/lib/boot";
    const std::string thirdDir = root + "/lib/thirdparty";

    // The virtual machine and the option files are opened by these paths as
    // they are, so each is checked as it is; only the listings of the two
    // jar folders go through the chroot, and their folders are checked there.
    std::string cp = "-Djava.class.path=";
    if (isInstallationOwned(root + "/bin", in.hostUid)) {
        for (const char* name : {"/bin/vantrel.jar", "/bin/velagent.jar"}) {
            // A missing jar stays on the class path. A link to nowhere does not: lstat finds the
            // link, but realpath fails on it.
            std::string jar = root + name;
            struct stat st;
            // Always on the class path; one that another could change is not.
            if (lstat(jar.c_str(), &st) == 0 && !isInstallationOwned(jar, in.hostUid)) continue;
            if (cp.back() != '=') cp += ":";
            cp += jar;
        }
    }
    for (const std::string* dir : {&bootDir, &thirdDir}) {
        if (!isInstallationOwned(chrootPath(*dir), in.hostUid)) continue;
        for (const std::string& name : listFolder(*dir)) {
            // At least two characters must precede the suffix: "ab.jar" passes, "a.jar" does not.
            if (name.size() < 6 || !endsWith(name, ".jar")) continue;
            // The class path's separator would make two entries of it, one
            // relative to the host's working folder, which nothing checks.
            if (name.find(':') != std::string::npos) {
                log(0, "Class path refused %s/%s: the name holds a ':'", dir->c_str(),
                    name.c_str());
                continue;
            }
            std::string jar = *dir + "/" + name;
            if (!isInstallationOwned(jar, in.hostUid)) continue;
            // Counts the separator as well. A jar that does not fit is passed over, and a shorter
            // one after it may still be added.
            size_t add = (cp.back() == '=' ? 0 : 1) + jar.size();
            if (cp.size() + add > kMaxOptionText) {
                log(0, "Class path refused %s: the option would pass %zu characters", jar.c_str(),
                    kMaxOptionText);
                continue;
            }
            if (cp.back() != '=') cp += ":";
            cp += jar;
        }
    }
    t.add(cp);
    t.add("-Xrs");
    if (!in.ignoreMarkAndSweep) {
        t.add("-XX:+UseConcMarkSweepGC");
        t.add("-XX:CMSInitiatingOccupancyFraction=80");
        t.add("-XX:ParGCCardsPerStrideChunk=32768");
    }
    if (in.logGc) {
        t.add("-Xloggc:" + root + "/logs/gc-%t.log");
        for (const char* o : {"-XX:+PrintGCDetails", "-XX:+PrintGCDateStamps", "-XX:+PrintGCCause",
                              "-XX:+PrintTenuringDistribution", "-XX:+UseGCLogFileRotation",
                              "-XX:NumberOfGCLogFiles=3", "-XX:GCLogFileSize=5M"})
            t.add(o);
    }
    if (in.servesDomain) t.add("-Dquen.serves=" + *in.servesDomain);
    if (in.valgrind) t.add("-Djava.compiler=NONE");
    if (in.assetName) t.add("-Dquen.assetName=" + *in.assetName);
    t.add("-Dlog4j.configuration=file:///" + root + "/log4j.properties");

    auto readFile = [&](const std::string& path, size_t limit, auto&& onLine) {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0) return;
        if (!isInstallationOwned(path, in.hostUid)) return;
        FILE* f = fopen(path.c_str(), "re");
        if (!f) return;
        std::string line;
        bool refused;
        int n = 0;
        while (readLine(f, limit, line, refused)) {
            // Refused, empty and comment lines count too, so the logged number matches the file.
            ++n;
            if (refused) {
                log(0, "%s line %d refused: longer than %zu characters or holds a NUL byte",
                    path.c_str(), n, limit);
                continue;
            }
            if (line.empty() || line[0] == '#') continue;
            onLine(line);
        }
        fclose(f);
    };

    if (isInstallationOwned(chrootPath(bootDir), in.hostUid)) {
        for (const std::string& name : listFolder(bootDir)) {
            if (name.size() < 13 || !endsWith(name, ".properties")) continue;
            // A line "a.b=c" becomes "-Da.b=c". These lines draw on the same share of 24 as
            // java.options, which is read afterwards and gets what is left.
            readFile(bootDir + "/" + name, kMaxPropertiesLine,
                     [&](const std::string& line) { t.addFileLine("-D" + line); });
        }
    }
    bool haveXmx = false, haveXms = false, haveXss = false;
    readFile(root + "/java.options", kMaxOptionsLine, [&](const std::string& line) {
        log(0, "   Applying option '%s' to the JVM", maskedOption(line).c_str());
        // A refused line must not set the flags below, or a refused -Xmx would keep the computed
        // one out too.
        if (!t.addFileLine(line)) return;
        std::string head = line.substr(0, 4);
        haveXmx |= head == "-Xmx";
        haveXms |= head == "-Xms";
        haveXss |= head == "-Xss";
    });
    if (!haveXss) t.add("-Xss2m");

    JvmSizing s = computeSizing(in.memory(), in.perfDh, in.perfSh, in.perfEden, in.perfShareFactor);
    if (!haveXmx) t.add("-Xmx" + std::to_string(s.xmx) + "m");
    if (!haveXms) t.add("-Xms" + std::to_string(s.xmx) + "m");
    // Added even when java.options sizes the young generation itself; only -Xss, -Xmx and -Xms are
    // looked for there.
    t.add("-XX:NewSize=" + std::to_string(s.eden) + "m");
    t.add("-XX:MaxNewSize=" + std::to_string(s.eden) + "m");
    t.add("-Dvantrel.dh=" + std::to_string(s.dh));
    log(0, "VQ#6 { \"avail\": %0.0Lf, \"scale\": %f, \"dh\": %d, \"sh\": %d, \"eden\": %d }",
        s.availMB, in.perfShareFactor, s.dh, s.sh, s.eden);
    if (sizingOut) *sizingOut = s;

    if (in.profileJava) {
        struct stat st;
        // The virtual machine does not start when an agent library cannot be loaded, so the option
        // depends on the file being there.
        if (stat(in.profilerLibrary.c_str(), &st) == 0) {
            log(0, "Will enable java profiling via jprofiler");
            t.add("-agentpath:" + in.profilerLibrary + "=port=8849");
        } else {
            log(0, "Java profiling not enabled: no profiler agent at %s",
                in.profilerLibrary.c_str());
        }
    }
    for (const JvmOption& o : in.extraOptions) t.add(o.text, o.extraInfo);
    // A JNI option with a fixed name: the virtual machine calls the hook passed as extra
    // information when it aborts.
    t.add("abort", abortHook);

    std::vector<JvmOption> opts = t.take();
    log(0, "JVM Parameters: ");
    for (const JvmOption& o : opts) log(0, "    %s", maskedOption(o.text).c_str());
    return opts;
}
