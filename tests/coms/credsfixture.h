#pragma once

// The accounts the credentials tests see. The helper child runs under
// nss_wrapper and pam_wrapper (LD_PRELOAD, set in this process's environment
// and inherited by every child), so it answers from fixed files:
//   root 0, alice 1001 (in admin), bob 1002 (in wheel), many 1003 (in 150
//   groups with long names), carol 1004 (primary group 5999 has no entry),
//   deep 1005 (a home directory over 1024 bytes); the group crowd 30 has
//   members enough to outgrow 1024 bytes;
//   passwords "<name>-pw" for the PAM service "chkpasswd" (pam_matrix);
//   host fakehost.example at 127.0.0.9.
// The process also reaps its children through the runtime's signal thread,
// as the host would.

#include <gtest/gtest.h>
#include <link.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "coms/creds.h"
#include "runtime/log.h"
#include "runtime/thr.h"

namespace credsfixture {

inline std::string& dir() {
    static std::string d;
    return d;
}

inline std::string longGroupName(int i) {
    return "group" + std::to_string(i) + "-with-a-rather-long-name-for-the-buffers-of-the-helper";
}

// A home directory, and a group with so many members, that neither record
// fits the 1024 bytes the C library suggests for its buffer.
inline std::string deepHome() {
    std::string home = "/home";
    for (int i = 0; i < 60; i++) home += "/a-rather-deep-directory";
    return home;
}
inline std::string crowdGroup() {
    std::string g = "crowd:x:30:";
    for (int i = 0; i < 80; i++)
        g += (i ? ",member-" : "member-") + std::to_string(i) + "-of-the-crowd";
    return g + "\n";
}

inline void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
}

inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A script that runs the fake helper in `mode`; its path.
inline std::string fakeHelper(const std::string& mode) {
    std::string path = dir() + "/fake-" + mode + ".sh";
    std::string state = dir() + "/state-" + mode;
    unlink(state.c_str());
    writeFile(path, "#!/bin/sh\nexec '" VANTREL_HELPER_FAKECREDS "' " + mode + " '" + state +
                        "' \"$@\"\n");
    chmod(path.c_str(), 0755);
    return path;
}

// The path of the AddressSanitizer runtime this process runs with, followed
// by a blank; empty without it.
inline std::string asanRuntime() {
    std::string found;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* out) {
            if (info->dlpi_name && strstr(info->dlpi_name, "/libasan.so")) {
                *static_cast<std::string*>(out) = std::string(info->dlpi_name) + " ";
                return 1;
            }
            return 0;
        },
        &found);
    return found;
}

// pam_wrapper gives each child a folder /tmp/pam.<letter> and removes it when
// the child exits; a child killed (by a test or the module's watchdog) leaves
// its folder. A folder of this fixture (its service names the accounts' folder)
// whose child is gone is removed when that accounts' folder is this run's or
// gone too (a run before this one left it). At the end of the run (`last`) a
// child of this run still ending is given a few seconds.
inline void removeLeftPamFolders(bool last = false) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/tmp", ec)) {
        const std::string name = e.path().filename().string();
        if (name.size() != 5 || name.compare(0, 4, "pam.") != 0) continue;
        const std::string service = readFile((e.path() / "chkpasswd").string());
        size_t at = service.find("passdb=/tmp/credstest.");
        if (at == std::string::npos) continue;
        std::string passdb = service.substr(at + 7);
        passdb = passdb.substr(0, passdb.find_first_of(" \n"));
        const std::string accounts = std::filesystem::path(passdb).parent_path().string();
        if (accounts != dir() && std::filesystem::exists(accounts, ec)) continue;
        int pid = atoi(readFile((e.path() / "pid").string()).c_str());
        for (int i = 0; last && accounts == dir() && pid > 0 && i < 500 && kill(pid, 0) == 0; i++)
            usleep(10000);
        if (pid > 0 && kill(pid, 0) == 0) continue;
        std::filesystem::remove_all(e.path(), ec);
    }
}

class Environment : public ::testing::Environment {
  public:
    void SetUp() override {
        char tmpl[] = "/tmp/credstest.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir() = tmpl;
        removeLeftPamFolders();
        std::string d = dir();
        std::string passwd =
            "root:x:0:0:root:/root:/bin/sh\n"
            "alice:x:1001:1001:Alice:/home/alice:/bin/sh\n"
            "bob:x:1002:1002:Bob:/home/bob:/bin/sh\n"
            "many:x:1003:1003:Many:/home/many:/bin/sh\n"
            "carol:x:1004:5999:Carol:/home/carol:/bin/sh\n"
            "deep:x:1005:1005:Deep:" +
            deepHome() + ":/bin/sh\n";
        std::string group =
            "root:x:0:\nalice:x:1001:\nbob:x:1002:\nmany:x:1003:\n"
            "wheel:x:10:bob\nadmin:x:20:alice\n" +
            crowdGroup();
        for (int i = 0; i < 150; i++)
            group += longGroupName(i) + ":x:" + std::to_string(3000 + i) + ":many\n";
        writeFile(d + "/passwd", passwd);
        writeFile(d + "/group", group);
        writeFile(d + "/hosts", "127.0.0.9 fakehost.example\n");
        writeFile(d + "/passdb",
                  "root:root-pw:chkpasswd\nalice:alice-pw:chkpasswd\nbob:bob-pw:chkpasswd\n"
                  "many:many-pw:chkpasswd\ncarol:carol-pw:chkpasswd\n");
        mkdir((d + "/pam").c_str(), 0700);
        std::string module =
            "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so passdb=" + d + "/passdb\n";
        writeFile(d + "/pam/chkpasswd", "auth required " + module + "account required " + module);

        // Under AddressSanitizer the helper needs its runtime first, and the
        // wrappers must not load libpam with deep binding, which the
        // sanitizer refuses; they skip it when they see libasan preloaded.
        setenv("LD_PRELOAD",
               (asanRuntime() + "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so "
                                "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so")
                   .c_str(),
               1);
        setenv("PAM_WRAPPER", "1", 1);
        setenv("PAM_WRAPPER_SERVICE_DIR", (d + "/pam").c_str(), 1);
        setenv("UID_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        setenv("NSS_WRAPPER_DISABLE_DEEPBIND", "1", 1);
        setenv("NSS_WRAPPER_PASSWD", (d + "/passwd").c_str(), 1);
        setenv("NSS_WRAPPER_GROUP", (d + "/group").c_str(), 1);
        setenv("NSS_WRAPPER_HOSTS", (d + "/hosts").c_str(), 1);
        std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
        setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0:detect_leaks=0").c_str(), 1);
        // Under ThreadSanitizer the preloaded wrapper releases a lock it took
        // before the sanitizer saw it: a false mutex report that ends the child.
        std::string tsan = getenv("TSAN_OPTIONS") ? getenv("TSAN_OPTIONS") : "";
        setenv("TSAN_OPTIONS", (tsan + ":report_mutex_bugs=0").c_str(), 1);

        DaemonThread::attachMainThread(nullptr, false);
        ASSERT_EQ(setLog((d + "/log").c_str()), 0);
    }
    void TearDown() override {
        credCleanup();
        removeLeftPamFolders(true);
        std::filesystem::remove_all(dir());
    }
};

inline std::string log() {
    return readFile(dir() + "/log");
}

// A clock the test moves by hand.
inline time_t& fakeNow() {
    static time_t now = 1000000;
    return now;
}
inline time_t fakeClock() {
    return __atomic_load_n(&fakeNow(), __ATOMIC_SEQ_CST);
}
inline void advance(time_t seconds) {
    __atomic_fetch_add(&fakeNow(), seconds, __ATOMIC_SEQ_CST);
}

// Each test starts with an empty cache, the real helper and the real clock.
class CredsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        credCleanup();
        commandPath = VANTREL_PROGRAM_CREDHELPER;
        setCredsClock(nullptr);
        setCredsSettingsReader(nullptr);
        _debug_creds = 3;
        truncate((dir() + "/log").c_str(), 0);
        _base = credStats();
    }
    void TearDown() override {
        credCleanup();
        setCredsClock(nullptr);
        setCredsSettingsReader(nullptr);
    }
    // Counted from the start of the test.
    int lookups() const { return credStats().lookups - _base.lookups; }
    int cacheHits() const { return credStats().cacheHits - _base.cacheHits; }
    CredStats _base{};
    // The pid of some child in progress, 0 when none.
    static int runningChild() {
        for (int i = 0; i < kCredLockSlots; i++) {
            if (int pid = credSlotPid(i)) return pid;
        }
        return 0;
    }
    static int waitForChild() {
        for (int i = 0; i < 20000; i++) {
            if (int pid = runningChild()) return pid;
            usleep(1000);
        }
        return 0;
    }
};

}  // namespace credsfixture
