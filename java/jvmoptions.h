#pragma once

// The option list of the Java virtual machine and its memory sizing.
//
// moduleMain builds the options once, on the host's thread, from a
// JvmStartInput that it fills from the host instance, the configuration and
// the environment; everything here is plain data in, plain data out, so the
// list can be built and checked without a virtual machine. The option files
// and jar folders under the installation root feed the virtual machine
// options that run code in the host (-agentpath, -XX:OnError=), so a file or
// folder that anyone but root or the host's user could change is refused
// with a log line and adds nothing.
//
// Limits: at most kMaxOptions options; the lines of the two option files
// take at most kMaxFileLines of them; an option text is at most
// kMaxOptionText characters; a properties line at most kMaxPropertiesLine
// and a java.options line at most kMaxOptionsLine characters. What would
// pass a limit is refused whole with a log line, never cut or split.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

constexpr int kMaxOptions = 49;
constexpr int kMaxFileLines = 24;
constexpr size_t kMaxOptionText = 4095;
constexpr size_t kMaxPropertiesLine = 1023;
constexpr size_t kMaxOptionsLine = 4095;

// What the machine reports of its memory.
struct MemoryInfo {
    long long physPages = 0;  // sysconf(_SC_PHYS_PAGES)
    long long pageSize = 0;   // sysconf(_SC_PAGESIZE)
    // The cgroup's memory limit in bytes; empty when there is none.
    std::optional<uint64_t> cgroupLimit;
    // Where the limit came from (the file read), for the log.
    std::string cgroupSource;
};

// Reads the machine's pages and the limit of this process's cgroup (v2
// memory.max, else v1 memory.limit_in_bytes).
MemoryInfo readMachineMemory();

// Reads the cgroup limit below `cgroupRoot` (normally "/sys/fs/cgroup") for
// the process whose /proc/<pid>/cgroup text is `procCgroup`.
std::optional<uint64_t> readCgroupLimit(const std::string& cgroupRoot,
                                        const std::string& procCgroup, std::string* source);

using MemorySource = MemoryInfo (*)();

// The sizing of the heap, in megabytes.
struct JvmSizing {
    long double availMB = 0;
    int dh = 0;
    int sh = 0;
    int eden = 0;
    int xmx = 0;
};

// Computes the sizing from the memory and the host's sizing values, writing
// the sizing lines to the log. The memory is capped by the cgroup limit.
JvmSizing computeSizing(const MemoryInfo& mem, int perfDh, int perfSh, double perfEden,
                        double shareFactor);

struct JvmOption {
    std::string text;
    void* extraInfo = nullptr;
};

struct JvmStartInput {
    std::string installRoot;
    std::optional<std::string> servesDomain;
    std::optional<std::string> assetName;
    int perfDh = 0;
    int perfSh = 0;
    double perfEden = 0;
    double perfShareFactor = 1.0;
    bool ignoreMarkAndSweep = false;
    bool logGc = false;
    bool valgrind = false;     // VALGRIND set
    bool profileJava = false;  // PROFILEJAVA set
    // The profiler agent; added only when this library exists.
    std::string profilerLibrary =
        "/Applications/JProfiler.app/Contents/Resources/app/bin/macos/libjprofilerti.jnilib";
    MemorySource memory = readMachineMemory;
    // Besides root, the one owner that installation files may have.
    uid_t hostUid = 0;
    // Added after the computed options, before "abort"; for a caller that
    // checks the machine itself (the tests run it under -Xcheck:jni with a
    // vfprintf hook that catches its warnings).
    std::vector<JvmOption> extraOptions;
};

// The options in table order, the last being "abort" with `abortHook` as its
// extra information. Logs the applied java.options lines and the whole list
// (secret -D values masked), and the sizing.
std::vector<JvmOption> buildJvmOptions(const JvmStartInput& in, void* abortHook,
                                       JvmSizing* sizing = nullptr);

// True when `path` and every folder above it are owned by root or `hostUid`
// and writable by nobody else (a root-owned sticky folder such as /tmp is
// allowed above it); else logs why and returns false. A missing path is
// false without a line.
bool isInstallationOwned(const std::string& path, uid_t hostUid);

// The option as it may be logged: the value of a -D key that names a
// password, secret, token, credential or key is masked.
std::string maskedOption(const std::string& option);
