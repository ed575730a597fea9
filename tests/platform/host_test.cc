// The host program, run as a child over a module without a virtual machine:
// its start thread, what it hands the module, SIGTERM and its failures.

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/platform/hostsupport.h"
#include "tests/support/certfixture.h"

namespace {

using hosttest::runHost;
using hosttest::ScratchDir;

std::string config(const std::string& extra, const char* module = VANTREL_FAKE_MODULE) {
    return std::string("install_root = /opt/vantrel-test\nmodule = ") + module + "\n" + extra;
}

TEST(HostTest, SigtermRunsTheShutdownHandlersNewestFirstAndExitsZero) {
    ScratchDir dir;
    std::string conf = dir.write("host.conf",
                                 config("domain = acme.test\nasset = web-01\nperf_dh = 512\n"
                                        "perf_sh = 2048\nperf_eden = 0.3\n"
                                        "perf_share_factor = 0.5\n"
                                        "java_module = shutdown-handlers\nmain_class = wait\n"),
                                 0644);
    // A default thread stack below 8 MiB, so the module thread's size is the
    // host's own choice and not the inherited default.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_STACK, &saved), 0);
    // Only the soft limit drops, to 2 << 20 = 2097152 bytes. The hard limit stays as it was, so
    // the old value can be put back without privilege. The child inherits the limit through fork
    // and exec.
    struct rlimit small = saved;
    small.rlim_cur = 2u << 20;
    ASSERT_EQ(setrlimit(RLIMIT_STACK, &small), 0);
    // SIGTERM goes out once the child has printed "waiting". If that text never comes, no signal
    // is sent and the run ends at runHost's default bound of 120 seconds with timedOut set.
    auto r = runHost(VANTREL_PROGRAM_HOST, conf, {}, {{"waiting\n", SIGTERM}});
    // Restored before the first assertion on the run: a failing ASSERT returns from the test at
    // once and would leave the small stack limit to the children of later tests.
    setrlimit(RLIMIT_STACK, &saved);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The start ran on the host's 8 MiB thread with the configured instance.
    EXPECT_NE(r.out.find("moduleMain stack=8388608\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("root=/opt/vantrel-test domain=acme.test asset=web-01 mode=agent\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("sizing dh=512 sh=2048 eden=0.30 share=0.50\n"), std::string::npos)
        << r.out;
    size_t second = r.out.find("shutdown second\n");
    size_t first = r.out.find("shutdown first\n");
    // Both offsets are checked against npos before they are compared. npos is the largest size_t,
    // so a missing "shutdown first" would otherwise pass as coming after the second.
    ASSERT_NE(second, std::string::npos) << r.out;
    ASSERT_NE(first, std::string::npos) << r.out;
    EXPECT_LT(second, first);
    // Java modules start in order, after moduleMain and before the main class.
    EXPECT_LT(r.out.find("moduleMain"), r.out.find("start shutdown-handlers props=null"));
    EXPECT_LT(r.out.find("start shutdown-handlers"), r.out.find("run wait"));
}

// A domain server's host: the trust anchors reach the module before its
// start, and the server library starts after moduleMain and before the Java
// modules; a failed server start ends the host.
TEST(HostTest, TheServerLibraryStartsBetweenTheModuleAndTheJavaModules) {
    ScratchDir dir;
    // The fake module's file is also named as the server library, so the markers of both land in
    // one stdout and their offsets give the order of the calls.
    std::string conf = dir.write(
        "host.conf",
        config(std::string("trust_file = /etc/vantrel/ca.pem\nserver_library = ") +
               VANTREL_FAKE_MODULE +
               "\nserver_config = /etc/vantrel/server.conf\njava_module = m\nmain_class = x\n"),
        0644);
    auto r = runHost(VANTREL_PROGRAM_HOST, conf);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    size_t trust = r.out.find("trust /etc/vantrel/ca.pem\n");
    size_t main = r.out.find("moduleMain");
    size_t server = r.out.find("server start /etc/vantrel/server.conf\n");
    size_t module = r.out.find("start m props=");
    ASSERT_NE(trust, std::string::npos) << r.out;
    ASSERT_NE(server, std::string::npos) << r.out;
    ASSERT_NE(module, std::string::npos) << r.out;
    // main needs no npos check of its own: if moduleMain were missing, this line would pass but
    // the next, main < server, would fail.
    EXPECT_LT(trust, main);
    EXPECT_LT(main, server);
    EXPECT_LT(server, module);

    // The configuration is the same as before; only the result asked of the fake server start
    // differs. The 3 is reported in the message, while the host's own exit status is 1.
    auto failed = runHost(VANTREL_PROGRAM_HOST, conf, {"FAKE_SERVER_RC=3"});
    ASSERT_FALSE(failed.timedOut) << failed.out << failed.err;
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("the server library's start failed with 3"), std::string::npos)
        << failed.err;
    EXPECT_EQ(failed.out.find("start m props="), std::string::npos) << failed.out;
}

// Reads to the end of the stream and does not rely on a file size, which /proc reports as 0. A
// file that cannot be opened gives an empty string, which the polling loops below take as "not
// written yet" or "process gone".
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The runs' watchdog: past its bound the child's whole process group is
// killed, a child of the child too, and the run says it timed out.
TEST(HostTest, TheWatchdogEndsTheWholeGroup) {
    ScratchDir dir;
    std::string pidFile = dir.path() + "/pid";
    // The shell puts a sleep in the background, records its pid and waits. With a bound of 1
    // second the run gives up long before the 30 seconds are over, so both processes are still
    // alive when the group is killed.
    hosttest::Run r = hosttest::runArgs(
        {"/bin/sh", "-c", "sleep 30 & echo $! >" + pidFile + "; wait"}, {}, {}, 1, true);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    std::string text;
    // Polls for up to 50 * 100 ms = 5 seconds. The shell's redirection creates the file before
    // echo fills it, so the loop waits for contents and not for existence.
    for (int i = 0; i < 50 && text.empty(); i++) {
        text = readAll(pidFile);
        if (text.empty()) usleep(100 * 1000);
    }
    ASSERT_FALSE(text.empty());
    // Gone, or a zombie nobody has reaped yet.
    std::string state = "R";
    for (int i = 0; i < 50; i++) {
        // atoi stops at the newline echo wrote after the pid. A kill takes effect some time after
        // the call, hence the second polling loop of up to 5 seconds.
        std::string stat = readAll("/proc/" + std::to_string(atoi(text.c_str())) + "/stat");
        size_t end = stat.rfind(')');
        // The state letter follows the command name, which stands in parentheses and may hold
        // blanks or parentheses itself, so the last ')' is the anchor. In "4242 (sleep) Z 1" it is
        // at 11 and the state at 13. npos is tested first because npos + 2 would wrap round to 1.
        state = end == std::string::npos || end + 2 >= stat.size() ? "" : stat.substr(end + 2, 1);
        if (state.empty() || state == "Z") break;
        usleep(100 * 1000);
    }
    EXPECT_TRUE(state.empty() || state == "Z") << state;
}

TEST(HostTest, SighupReloadsChangedPropertiesAndTellsTheListeners) {
    ScratchDir dir;
    std::string props = dir.write("vantrel.properties", "log_java: INFO\n", 0644);
    std::string conf = dir.write("host.conf",
                                 config("properties = " + props +
                                        "\njava_module = properties-listener\nmain_class = wait\n"),
                                 0644);
    // The reload looks at the file's time in whole seconds: the changed file
    // is dated an hour later.
    auto change = [&dir, &props] {
        dir.write("vantrel.properties", "log_java: DEBUG\n", 0644);
        // utimes takes the access time and the modification time, in that order. It has to follow
        // the write, which would set the modification time back to now.
        struct timeval later[2];
        gettimeofday(&later[0], nullptr);
        later[0].tv_sec += 3600;
        later[1] = later[0];
        utimes(props.c_str(), later);
    };
    // The file is changed just before SIGHUP is sent, so the new contents are in place when the
    // host looks. SIGTERM waits for the listener's line; if the reload tells nobody, the run hits
    // its 30-second bound and fails as timed out.
    auto r = runHost(VANTREL_PROGRAM_HOST, conf, {},
                     {{"waiting\n", SIGHUP, change}, {"propertiesChanged\n", SIGTERM}}, 30);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The Java modules get the properties loaded at the start.
    EXPECT_NE(r.out.find("start properties-listener props=set\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("propertiesChanged\n"), std::string::npos) << r.out;
}

TEST(HostTest, AMainClassThatEndsTheProcessEndsTheRun) {
    ScratchDir dir;
    std::string conf = dir.write("host.conf", config("main_class = a.b.Main\n"), 0644);
    auto r = runHost(VANTREL_PROGRAM_HOST, conf);
    ASSERT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("run a.b.Main\n"), std::string::npos) << r.out;
    // Keys left out of the configuration show up as (null) and not as an empty text.
    EXPECT_NE(r.out.find("domain=(null) asset=(null)"), std::string::npos) << r.out;
}

TEST(HostTest, FailuresEndWithAStatusAndALine) {
    ScratchDir dir;
    // The mode 0644 is deliberate: the last case needs a password file that others can read. The
    // value is a marker searched for in the output of every case.
    std::string passwords = dir.write("passwords", "k = fixture-secret-value\n", 0644);
    // The status tells two kinds of failure apart: 2 for a configuration that does not parse, 1
    // for what goes wrong after that. err is only a part of the expected stderr.
    // VANTREL_RT_LIBRARY serves as a file that loads but lacks the wanted entry point.
    struct Case {
        const char* name;
        std::string conf;
        std::vector<std::string> env;
        int status;
        std::string err;
    } cases[] = {
        {"module start fails",
         config("main_class = x\n"),
         {"FAKE_MODULE_MAIN_RC=-1"},
         1,
         "moduleMain failed with -1"},
        {"runJavaClass comes back",
         config("main_class = return\n"),
         {},
         1,
         "runJavaClass returned"},
        {"no such module",
         config("", "/nonexistent/libvantrel.so"),
         {},
         1,
         "cannot load /nonexistent/libvantrel.so"},
        {"not a module", config("", VANTREL_RT_LIBRARY), {}, 1, "lacks moduleMain"},
        {"not a server library",
         config(std::string("server_library = ") + VANTREL_RT_LIBRARY + "\n"),
         {},
         1,
         "vantrelServerStart"},
        {"bad configuration",
         config("perf_dh = lots\n"),
         {},
         2,
         "line 3: bad value for \"perf_dh\""},
        {"open password file",
         config("password_file = " + passwords + "\n"),
         {},
         1,
         "readable by nobody else"},
    };
    for (const Case& c : cases) {
        std::string conf = dir.write("host.conf", c.conf, 0644);
        auto r = runHost(VANTREL_PROGRAM_HOST, conf, c.env);
        ASSERT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.find("fixture-secret-value"), std::string::npos) << c.name;
        EXPECT_EQ(r.out.find("fixture-secret-value"), std::string::npos) << c.name;
    }
}

// Writes a certificate and its key (or another key) as PEM files.
void writeIdentity(const ScratchDir& dir, EVP_PKEY* certKey, EVP_PKEY* fileKey, mode_t keyMode,
                   std::string* certPath, std::string* keyPath) {
    certs::Options o;
    o.cn = "web-01";
    o.key = certKey;
    X509* cert = certs::makeCert(o);
    // ASSERT_NE may only be used in a function returning void, so the two paths go back through
    // pointers.
    ASSERT_NE(cert, nullptr);
    *certPath = dir.path() + "/agent.pem";
    *keyPath = dir.path() + "/agent.key";
    FILE* f = fopen(certPath->c_str(), "w");
    PEM_write_X509(f, cert);
    fclose(f);
    f = fopen(keyPath->c_str(), "w");
    // With no cipher and no passphrase the key is written unencrypted, so the host can read it
    // without asking.
    PEM_write_PrivateKey(f, fileKey, nullptr, nullptr, 0, nullptr, nullptr);
    fclose(f);
    // chmod sets the exact mode, whatever the umask made of the file fopen created.
    chmod(keyPath->c_str(), keyMode);
    X509_free(cert);
}

TEST(HostTest, TheAgentIdentityIsLoadedOnlyFromAPrivateMatchingKey) {
    EVP_PKEY* key = certs::makeEcKey();
    EVP_PKEY* other = certs::makeEcKey();
    // 0644 and 0640 show that access for the group alone is enough to be refused. The mismatched
    // key has mode 0600, so it gets past the mode check and fails on the match.
    struct Case {
        const char* name;
        EVP_PKEY* fileKey;
        mode_t mode;
        int status;
        const char* text;  // in stdout when it starts, else in stderr
    } cases[] = {
        {"matching private key", key, 0600, 0, "identity=set"},
        {"key readable by others", key, 0644, 1, "readable by nobody else"},
        {"key readable by its group", key, 0640, 1, "readable by nobody else"},
        {"another key", other, 0600, 1, "does not match"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        std::string cert, keyFile;
        writeIdentity(dir, key, c.fileKey, c.mode, &cert, &keyFile);
        std::string conf = dir.write(
            "host.conf",
            config("certificate = " + cert + "\nprivate_key = " + keyFile + "\nmain_class = x\n"),
            0644);
        auto r = runHost(VANTREL_PROGRAM_HOST, conf);
        ASSERT_FALSE(r.timedOut) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        const std::string& where = c.status == 0 ? r.out : r.err;
        EXPECT_NE(where.find(c.text), std::string::npos) << c.name << ": " << r.out << r.err;
    }
    EVP_PKEY_free(key);
    EVP_PKEY_free(other);
}

TEST(HostTest, ABadCommandLineShowsTheUsage) {
    // "--help" takes the place of the configuration path. The usage goes to stderr with status 2,
    // the same status as for a bad configuration.
    auto r = runHost(VANTREL_PROGRAM_HOST, "--help");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("usage:"), std::string::npos) << r.err;
}

}  // namespace
