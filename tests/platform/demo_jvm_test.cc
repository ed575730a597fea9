// The main job end to end: the host program loads the real module, which
// starts the virtual machine inside the host with the installation root the
// build laid out, and the demo class runs there, as ./run demo runs it.

#include <gtest/gtest.h>

#include <string>

#include "tests/platform/hostsupport.h"

namespace {

using hosttest::runHost;
using hosttest::ScratchDir;

std::string demoConfig(const std::string& extra = {}) {
    return std::string("install_root = ") + VANTREL_INSTALL_ROOT + "\nmodule = " + VANTREL_MODULE +
           "\nproperties = " + VANTREL_INSTALL_ROOT +
           "/vantrel.properties\ndomain = demo.test\nasset = demo-asset\nperf_dh = 64\nperf_sh = "
           "128\n" +
           extra;
}

TEST(DemoJvmTest, TheDemoRunsInTheHostsVirtualMachine) {
    ScratchDir dir;
    std::string conf = dir.write(
        "host.conf", demoConfig("java_module = demo.Demo\nmain_class = demo.Demo\n"), 0644);
    auto r = runHost(VANTREL_PROGRAM_HOST, conf);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The module's start, then the Java module and the main class, in order.
    size_t params = r.out.find("JVM Parameters:");
    size_t module =
        r.out.find("demo module started, installation root " + std::string(VANTREL_INSTALL_ROOT));
    size_t main = r.out.find("demo: running in the host's virtual machine");
    size_t done = r.out.find("demo: done");
    ASSERT_NE(params, std::string::npos) << r.out << r.err;
    ASSERT_NE(module, std::string::npos) << r.out << r.err;
    ASSERT_NE(main, std::string::npos) << r.out << r.err;
    ASSERT_NE(done, std::string::npos) << r.out << r.err;
    EXPECT_LT(params, module);
    EXPECT_LT(module, main);
    EXPECT_LT(main, done);
    // What the host configured reached the virtual machine: the served
    // domain and asset, the lib/boot properties, java.options and the sized
    // heap (DH 64 + SH 128 + 200 MiB).
    for (const char* line : {
             "served domain (-Dquen.serves): demo.test\n",
             "asset (-Dquen.assetName): demo-asset\n",
             "DH megabytes (-Dvantrel.dh): 64\n",
             "from lib/boot: hello from lib/boot\n",
             "configuration property demo.colour: blue\n",
             "from java.options: java.options\n",
             "maximum heap (MiB): 392\n",
         }) {
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    }
}

TEST(DemoJvmTest, SigquitDumpsTheJavaThreadsAndSigtermEndsTheHost) {
    ScratchDir dir;
    std::string conf = dir.write("host.conf", demoConfig("java_module = demo.Demo\n"), 0644);
    auto r = runHost(VANTREL_PROGRAM_HOST, conf, {},
                     {{"demo module started", SIGQUIT}, {"Java threads:", SIGTERM}});
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The dump came from the module's handler, on a thread it attached.
    EXPECT_NE(r.err.find("DiagHelper.dumpAllThreads"), std::string::npos) << r.err;
}

TEST(DemoJvmTest, AMissingMainClassEndsWithALineAndStatusOne) {
    ScratchDir dir;
    std::string conf = dir.write("host.conf", demoConfig("main_class = demo.NoSuchClass\n"), 0644);
    auto r = runHost(VANTREL_PROGRAM_HOST, conf);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find("demo/NoSuchClass"), std::string::npos) << r.out << r.err;
}

}  // namespace
