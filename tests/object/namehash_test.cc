// NameHash (object/namehash.*): SipHash-2-4 under a per-process key.

#include "object/namehash.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// The reference vectors of SipHash-2-4: key 00..0f, messages 00..(n-1).
TEST(NameHashTest, SipHashGivesTheReferenceValues) {
    uint8_t key[16], msg[64];
    for (int i = 0; i < 16; i++) key[i] = uint8_t(i);
    for (int i = 0; i < 64; i++) msg[i] = uint8_t(i);
    EXPECT_EQ(sipHash24(key, msg, 0), 0x726fdb47dd0e0e31ULL);
    EXPECT_EQ(sipHash24(key, msg, 15), 0xa129ca6149be45e5ULL);
}

// A name's hash is stable within a process but not across processes, so a
// peer cannot compute colliding names ahead.
TEST(NameHashTest, TheKeyDiffersBetweenProcesses) {
    NameHash h;
    if (getenv("NAMEHASH_PRINT")) {  // the child's side: say our hash
        printf("hash=%llu\n", (unsigned long long)h("agent-07"));
        return;
    }
    EXPECT_EQ(h("agent-07"), h(std::string("agent-07")));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A fresh image draws its own key: the forked copy would share ours.
        close(fds[0]);
        dup2(fds[1], 1);
        setenv("NAMEHASH_PRINT", "1", 1);
        execl("/proc/self/exe", "namehash",
              "--gtest_filter=NameHashTest.TheKeyDiffersBetweenProcesses", (char*)nullptr);
        _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    size_t at = out.find("hash=");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_NE(std::stoull(out.substr(at + 5)), uint64_t(h("agent-07")));
}

}  // namespace
