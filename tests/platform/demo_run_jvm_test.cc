// The main job as ./run demo runs it (platform/demo/demo.sh): a domain server
// host and a Java client host with certificates made for the run, and its
// failure cases. Each run must end by itself, leaving nothing running.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tests/platform/hostsupport.h"

namespace {

struct Case {
    const char* variant;
    std::vector<std::string> expected;  // lines (or parts of lines) of the transcript
    std::vector<std::string> absent;
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << (c.variant[0] ? c.variant : "whole");
}

hosttest::Run runDemo(const std::string& variant, bool* leftRunning) {
    std::vector<std::string> argv = {"/bin/bash",         VANTREL_DEMO_SCRIPT, VANTREL_PROGRAM_HOST,
                                     VANTREL_MODULE,      VANTREL_DEMO_SERVER, VANTREL_DEMO_PUSH,
                                     VANTREL_INSTALL_ROOT};
    if (!variant.empty()) argv.push_back(variant);
    return hosttest::runArgs(argv, {}, {}, 150, true, leftRunning);
}

class DemoRunTest : public ::testing::TestWithParam<Case> {};

TEST_P(DemoRunTest, EndsAsItShould) {
    const Case& c = GetParam();
    bool leftRunning = true;
    hosttest::Run r = runDemo(c.variant, &leftRunning);
    ASSERT_FALSE(r.timedOut) << r.out << r.err;
    EXPECT_FALSE(leftRunning) << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const std::string& line : c.expected)
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
    for (const std::string& line : c.absent)
        EXPECT_EQ(r.out.find(line), std::string::npos) << line << "\n" << r.out;
}

// Two demos at once, as two users of this machine may start them: each
// takes ports of its own, and both succeed.
TEST(DemoRunTest, TwoRunsAtOnceBothSucceed) {
    hosttest::Run runs[2];
    bool left[2] = {true, true};
    std::thread other([&] { runs[1] = runDemo("", &left[1]); });
    runs[0] = runDemo("", &left[0]);
    other.join();
    for (int i = 0; i < 2; i++) {
        ASSERT_FALSE(runs[i].timedOut) << runs[i].out << runs[i].err;
        EXPECT_FALSE(left[i]);
        EXPECT_EQ(runs[i].status, 0) << runs[i].out << runs[i].err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Variants, DemoRunTest,
    ::testing::Values(
        // The whole job: the remote execute's result on the helper thread, the
        // federated provider's attributes and search, the remote file, a first
        // push through the receiver's index, a second that sends only the two
        // changed files, the tree equal to the source, A's shutdown handler.
        Case{"",
             {"client: login demo@127.0.0.1:", "Login successful",
              "client: execute sum(1, 2) = 3 on DaemonThread-",
              "client: attributes: {operations=sum, role=domain server}",
              "client: search: 2 entries host:name=\"web-01\" {os=linux} host:name=\"web-02\"",
              "client: read file:name=\"motd.txt\": 29 bytes \"hello from the domain server\"",
              "push 1: status 0", "  Retrieving index from destination.\n",
              "demo: the first push installed the source byte for byte: yes\n",
              "Total Files Copied: 101\n", "push 2: status 0", "Total Files Copied: 2\n",
              " d2/f03.dat\n", " d3/f07.dat\n", "  ... 98 files not modified\n",
              "demo: the pushed tree equals the source byte for byte: yes\n",
              "domain server: stopping after 1 login request(s)\n", "ended with status 0"},
             {"FAILED"}},
        // A presents a certificate of another CA: B's login refuses it before
        // any request reaches A.
        Case{"other-ca",
             {"client: FAILED login: ", "demo: B: C-127.0.0.1:",
              ": server certificate does not verify (",
              "domain server: stopping after 0 login request(s)\n"},
             {"client: execute", "push 1"}},
        // A wrong password (of the right length): one refusal, no second try.
        Case{"wrong-password",
             {"client: FAILED login: com.quen.vantrel.DirectoryException: Authentication Failure",
              "domain server: stopping after 1 login request(s)\n"},
             {"client: execute", "push 1"}},
        // A dies between the pushes: the second push says so; A still holds
        // the source as the first push sent it, without the changes.
        Case{"kill-between",
             {"push 1: status 0", "demo: the first push installed the source byte for byte: yes\n",
              "demo: A killed\n", "push 2: status 1", "push: the transfer failed",
              "demo: the changed files reached A: no\n",
              "demo: after the failed push A holds the first push's tree whole: yes\n",
              "killed before the second push"},
             {"push 2: status 0"}}),
    [](const ::testing::TestParamInfo<Case>& info) {
        std::string name = info.param.variant[0] ? info.param.variant : "whole";
        for (char& ch : name)
            if (ch == '-') ch = '_';
        return name;
    });

}  // namespace
