// The start's exits, each in a child process with its own virtual machine.

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "coms/message.h"
#include "dir/dirmessages.h"
#include "object/any.h"
#include "object/registry.h"
#include "tests/support/certfixture.h"
#include "tests/support/jniwarnings.h"
#include "tests/support/loginserver.h"

// The JDK whose jar tool rebuilds a fixture jar; the build's JDK unless told.
#ifndef VANTREL_JDK_BIN
#define VANTREL_JDK_BIN "/usr/lib/jvm/java-17-openjdk-amd64/bin"
#endif

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

struct Outcome {
    int status;
    std::string output;
};

Outcome runHelper(const std::string& root, const std::string& cls = "") {
    std::string cmd = std::string(VANTREL_HELPER_JVMSTART) + " '" + root + "'";
    if (!cls.empty()) cmd += " '" + cls + "'";
    cmd += " 2>&1";
    Outcome o{-1, ""};
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return o;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) o.output.append(buf, n);
    int st = pclose(p);
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    // The helper's machine runs under -Xcheck:jni: any report fails the test.
    EXPECT_EQ(jniwarnings::firstWarning(o.output), "") << o.output;
    return o;
}

class JvmStartTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = "/tmp/jvmstart.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        fs::permissions(dir_, fs::perms(0755));
        root_ = dir_ / "root";
        fs::copy(VANTREL_INSTALL_ROOT, root_, fs::copy_options::recursive);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path dir_, root_;
};

TEST_F(JvmStartTest, MissingJarsEndTheStartWithTheirLine) {
    struct Case {
        const char* jar;
        const char* line;
    } cases[] = {
        {"bin/vantrel.jar", "Unable to find FrameworkHelper class.  Bad vantrel.jar."},
        {"bin/velagent.jar", "Unable to find AgentHelper class.  Bad velagent.jar."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.jar);
        fs::path jar = root_ / c.jar, kept = dir_ / "kept.jar";
        fs::rename(jar, kept);
        Outcome o = runHelper(root_.string());
        fs::rename(kept, jar);
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_THAT(o.output, HasSubstr(c.line));
        EXPECT_THAT(o.output, ::testing::Not(HasSubstr("startJavaVM:")));
    }
}

// vantrel.jar rebuilt without one class.
void dropClass(const fs::path& jar, const fs::path& work, const std::string& cls) {
    const std::string jdk = VANTREL_JDK_BIN;
    fs::create_directories(work);
    std::string cmd = "cd '" + work.string() + "' && '" + jdk + "/jar' xf '" + jar.string() +
                      "' && rm -f '" + cls + ".class' && '" + jdk + "/jar' cf '" + jar.string() +
                      "' .";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
}

TEST_F(JvmStartTest, MissingClassOfTheCacheEndsTheStartNamingIt) {
    struct Case {
        const char* cls;
        const char* line;
        bool describedAfter = false;  // the Java exception follows the line
    } cases[] = {
        // One the start tests by name: the same line as the alert Alert class.
        {"com/quen/vantrel/alert/AlertListener", "Unable to find Alert class.  Bad vantrel.jar."},
        // Named by its interface's name, and described after the line.
        {"com/quen/vantrel/VantrelImpl", "Unable to find Vantrel class.  Bad vantrel.jar.", true},
        // One the start used not to test: now a line naming it.
        {"com/quen/vantrel/xpl/Location",
         "Unable to find class com/quen/vantrel/xpl/Location.  Bad vantrel.jar."},
    };
    fs::path jar = root_ / "bin/vantrel.jar", saved = dir_ / "saved.jar";
    fs::copy_file(jar, saved);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        dropClass(jar, dir_ / ("x" + std::to_string(n++)), c.cls);
        Outcome o = runHelper(root_.string());
        fs::copy_file(saved, jar, fs::copy_options::overwrite_existing);
        EXPECT_EQ(o.status, 1) << o.output;
        EXPECT_THAT(o.output, HasSubstr(c.line));
        if (c.describedAfter) {
            size_t at = o.output.find(c.line);
            EXPECT_NE(o.output.find("NoClassDefFoundError", at == std::string::npos ? 0 : at),
                      std::string::npos)
                << o.output;
        }
    }
}

TEST_F(JvmStartTest, AStatusWhoseClassIsMissingStillGetsAnExceptionObject) {
    Outcome whole = runHelper(root_.string(), "--exception=71");
    EXPECT_EQ(whole.status, 0) << whole.output;
    EXPECT_THAT(whole.output, HasSubstr("exception: com.quen.vantrel.BusyException pending=0"));
    dropClass(root_ / "bin/vantrel.jar", dir_ / "x", "com/quen/vantrel/BusyException");
    Outcome lacking = runHelper(root_.string(), "--exception=71");
    EXPECT_EQ(lacking.status, 0) << lacking.output;
    EXPECT_THAT(lacking.output,
                HasSubstr("exception: com.quen.vantrel.DirectoryException pending=0"));
    EXPECT_THAT(lacking.output, HasSubstr("no exception object for status 71"));
}

TEST_F(JvmStartTest, RunJavaClassWithoutClassOrMainExitsOneWithALine) {
    Outcome none = runHelper(root_.string(), "no.such.Main");
    EXPECT_EQ(none.status, 1) << none.output;
    EXPECT_THAT(none.output, HasSubstr("Run java class: no.such.Main"));
    EXPECT_THAT(none.output, HasSubstr("Run java class: class no/such/Main not found"));
    Outcome noMain = runHelper(root_.string(), "com.quen.vantrel.Acl");
    EXPECT_EQ(noMain.status, 1) << noMain.output;
    EXPECT_THAT(noMain.output, HasSubstr("com/quen/vantrel/Acl has no static main(String[])"));
}

// A program that fails is not a success: its trace on standard error and
// status 1; one that returns ends with 0.
TEST_F(JvmStartTest, RunJavaClassEndsOneWithTheTraceWhenMainThrows) {
    fs::path jar = root_ / "lib" / "boot" / "java-tests.jar";
    fs::copy_file(VANTREL_TEST_JAR, jar, fs::copy_options::overwrite_existing);
    fs::permissions(jar, fs::perms(0644));
    Outcome failed = runHelper(root_.string(), "jtest.jvm.MainThrows");
    EXPECT_EQ(failed.status, 1) << failed.output;
    EXPECT_THAT(failed.output, HasSubstr("java.lang.IllegalStateException: the program failed"));
    EXPECT_THAT(failed.output, HasSubstr("at jtest.jvm.MainThrows.main"));
    Outcome ran = runHelper(root_.string(), "jtest.jvm.MainThrows$Returns");
    EXPECT_EQ(ran.status, 0) << ran.output;
    EXPECT_THAT(ran.output, HasSubstr("the program ran"));
}

// The java block of the README's section on writing a program; "" when the
// section or its block is missing.
std::string readmeProgram() {
    std::ifstream in(VANTREL_README);
    std::stringstream all;
    all << in.rdbuf();
    std::string text = all.str();
    size_t at = text.find("## Writing a Java program on the module");
    if (at == std::string::npos) return "";
    size_t start = text.find("```java\n", at);
    size_t next = text.find("\n## ", at + 1);
    if (start == std::string::npos || (next != std::string::npos && start > next)) return "";
    start += 8;
    size_t end = text.find("```", start);
    return end == std::string::npos ? "" : text.substr(start, end - start);
}

// The README's program, built from the README and run as the host runs its
// main_class, against a login server whose domain sums.
TEST_F(JvmStartTest, TheReadmeProgramRuns) {
    // A peer that goes away must not end this process with the server's write.
    signal(SIGPIPE, SIG_IGN);
    std::string program = readmeProgram();
    ASSERT_NE(program, "") << "no java block in the README's section";
    fs::path src = dir_ / "src";
    fs::create_directories(src);
    std::ofstream(src / "Hello.java") << program;
    std::string classes = (dir_ / "classes").string();
    std::string build = std::string(VANTREL_JAVAC) + " -d '" + classes + "' -cp '" +
                        (root_ / "bin" / "vantrel.jar").string() + "' '" +
                        (src / "Hello.java").string() + "' 2>&1";
    ASSERT_EQ(system(build.c_str()), 0) << build;
    fs::path jar = root_ / "lib" / "boot" / "hello.jar";
    std::string pack = std::string(VANTREL_JAR_TOOL) + " cf '" + jar.string() + "' -C '" +
                       classes + "' . 2>&1";
    ASSERT_EQ(system(pack.c_str()), 0) << pack;
    fs::permissions(jar, fs::perms(0644));

    loginsrv::LoginServer server;
    server.peer().setHandler(DirProtocol::M_EXECUTE, [](dirpeer::Peer& p, dirpeer::Request& r) {
        Translatable* target = nullptr;
        char* operation = nullptr;
        int argc = 0;
        bool ok = r.message->readObject(kIdDirectoryObject, &target) == 0 &&
                  r.message->readString(operation) == 0 && r.message->readInt32(argc) == 0;
        delete target;
        std::string op = operation ? operation : "";
        MessageBase::freeString(operation);
        long long sum = 0;
        for (int i = 0; ok && i < argc; i++) {
            Translatable* a = nullptr;
            ok = r.message->readObject(kIdAny, &a) == 0;
            auto* v = static_cast<Any*>(a);
            if (ok && v && v->getType() == Any::kInt32) sum += v->getInt32();
            delete a;
        }
        std::string answer = ok && op == "sum" ? std::to_string(sum) : "no " + op;
        p.reply(r, dirpeer::Peer::executeResult(r.id, answer.c_str()));
    });
    std::string domain = "hello" + server.portText() + ".test";
    fs::path props = root_ / "lib" / "boot" / "hello.properties";
    std::ofstream(props) << "hello.domain=" << domain << "\nhello.host=127.0.0.1\nhello.port="
                         << server.portText() << "\nhello.user=alice\n";
    fs::permissions(props, fs::perms(0644));
    setenv("HELLO_PASSWORD", "alice-pw", 1);
    setenv("JVMSTART_TRUST_FILE", certs::get().caFile.c_str(), 1);
    setenv("JVMSTART_DIR_TIME_SCALE", "0.2", 1);
    Outcome o = runHelper(root_.string(), "Hello");
    unsetenv("JVMSTART_DIR_TIME_SCALE");
    unsetenv("JVMSTART_TRUST_FILE");
    unsetenv("HELLO_PASSWORD");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_THAT(o.output, HasSubstr("LOGIN: user = alice")) << o.output;
    // The execute is made while the session's connection is still being set
    // up; it goes out once the connection is usable.
    EXPECT_THAT(o.output, HasSubstr("\nsum: 3\n")) << o.output;
    EXPECT_THAT(o.output, HasSubstr("script: 42\n")) << o.output;
}

// A program that logs in without starting the library is told what it forgot.
TEST_F(JvmStartTest, ALoginBeforeTheLibraryStartsSaysSo) {
    Outcome o = runHelper(root_.string(), "--login");
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_THAT(o.output, HasSubstr("login: com.quen.vantrel.DirectoryException: No Service "
                                    "Provider: the native runtime is not started"));
    EXPECT_THAT(o.output, HasSubstr("calls VelLibrary.start() first"));
}

TEST_F(JvmStartTest, AFailedRegistrationEndsTheStartAtTheTestedRowsOnlyBeforeThem) {
    // Before the CAny row: kept pending to its test, which ends the start.
    Outcome early = runHelper(root_.string(), "--register=early");
    EXPECT_EQ(early.status, 1) << early.output;
    EXPECT_THAT(early.output,
                HasSubstr("Unable to register the natives of com/quen/vantrel/VelFile"));
    EXPECT_THAT(early.output, HasSubstr("NoSuchMethodError"));
    EXPECT_THAT(early.output, HasSubstr("Native registration failed; the start cannot go on"));
    EXPECT_THAT(early.output, ::testing::Not(HasSubstr("registerTables:")));
    // After it: described, and the start goes on with nothing pending.
    Outcome late = runHelper(root_.string(), "--register=late");
    EXPECT_EQ(late.status, 0) << late.output;
    EXPECT_THAT(late.output, HasSubstr("NoSuchMethodError"));
    EXPECT_THAT(late.output, HasSubstr("registerTables: "));
    EXPECT_THAT(late.output, ::testing::Not(HasSubstr("the start cannot go on")));
}

TEST_F(JvmStartTest, StartSucceedsAndLogsTheOptions) {
    Outcome o = runHelper(root_.string());
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_THAT(o.output, HasSubstr("startJavaVM: 0"));
    EXPECT_THAT(o.output, HasSubstr("JVM Parameters: "));
    EXPECT_THAT(o.output, HasSubstr("    -Xmx477m"));
}

}  // namespace
