// The credentials helper protocol, lock table, watchdog and cache
// (coms/creds.*), through the real helper and a misbehaving one.

#include "coms/creds.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "coms/accounts.h"
#include "tests/coms/credsfixture.h"

using namespace credsfixture;

namespace {

// Checks the credentials lookups from outside: a test asks through the public calls, then compares
// the answer, the number of children started, the cache rows and the log. The environment
// registered here builds the account files and the log once, before the first test, and GoogleTest
// owns and deletes it. Between tests the fixture empties the cache, puts the real helper and clock
// back and takes a new base for the counters. A test picks its helper through commandPath and,
// where age matters, moves a fake clock by hand.
[[maybe_unused]] auto* const _env = ::testing::AddGlobalTestEnvironment(new Environment);

TEST_F(CredsTest, UserLookupGoesThroughOneChildAndIsThenCached) {
    char name[64];
    ASSERT_EQ(s_getusername(1001, name, sizeof name), 0);
    EXPECT_STREQ(name, "alice");
    EXPECT_EQ(lookups(), 1);
    ASSERT_EQ(s_getusername(1001, name, sizeof name), 0);
    EXPECT_STREQ(name, "alice");
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(cacheHits(), 1);
    EXPECT_EQ(credStats().cacheLocks, 0) << "every row was given back";
}

TEST_F(CredsTest, MissingUserIsCachedAsNegative) {
    char name[64] = "untouched";
    EXPECT_EQ(s_getusername(4242, name, sizeof name), -1);
    EXPECT_EQ(s_getusername(4242, name, sizeof name), -1);
    EXPECT_STREQ(name, "untouched");
    EXPECT_EQ(lookups(), 1);
    // The row comes back held, so it has to be given back below; a held row cannot be purged.
    _CredCacheEntry* row = findCredsCache(credsNow(), nullptr, 4242, OP_GET_USER_BY_UID);
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->_noexist) << "no such user, not a failed lookup";
    EXPECT_FALSE(row->_error);
    unlockCredsCache(row);
}

TEST_F(CredsTest, HostIsCachedAndNeverAnsweredByAUserRowOfTheSameName) {
    int address = 0;
    ASSERT_EQ(s_gethostbyname("fakehost.example", &address), 0);
    EXPECT_EQ(uint32_t(address), htonl(0x7f000009));
    ASSERT_EQ(s_gethostbyname("fakehost.example", &address), 0);
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(s_get_uid("alice"), 1001);
    EXPECT_EQ(s_gethostbyname("alice", &address), -1);
    // One child each for the host, for alice's uid and for the host alice. The last found no host,
    // which is an answer and so is not tried again; a lookup without an answer would have started
    // three.
    EXPECT_EQ(lookups(), 3);
}

TEST_F(CredsTest, RowIsFreshFor300SecondsAndPurgedOnlyOnceReleased) {
    // The fake clock is not set back between tests, so ages count from the moment a row is made
    // and not from a fixed start.
    setCredsClock(fakeClock);
    // commandPath keeps only the pointer, which is still set after the body returns and until the
    // next SetUp, so the text has to outlive the test.
    static std::string path;
    path = fakeHelper("user");
    commandPath = path.c_str();
    char name[64];
    ASSERT_EQ(s_getusername(7, name, sizeof name), 0);
    EXPECT_STREQ(name, "fake7");
    advance(300);
    ASSERT_EQ(s_getusername(7, name, sizeof name), 0);
    EXPECT_EQ(lookups(), 1) << "300 s old is still fresh";

    // Hold the row, let it go stale and look again: a new row comes from a
    // child, the held one stays until released.
    _CredCacheEntry* held = findCredsCache(credsNow(), nullptr, 7, OP_GET_USER_BY_UID);
    ASSERT_NE(held, nullptr);
    // 300 + 1 = 301 s since the answer, the first second at which the row no longer counts as
    // fresh.
    advance(1);
    ASSERT_EQ(s_getusername(7, name, sizeof name), 0);
    EXPECT_EQ(lookups(), 2) << "301 s old is stale";
    // The held stale row and the new one stand side by side; the stale one may not go while a
    // caller still reads from it.
    EXPECT_EQ(credsCacheRows(), 2);
    EXPECT_STREQ(held->name, "fake7");
    unlockCredsCache(held);
    // The name matches no row and no child is started: the search is made only because looking
    // through the cache also drops stale rows that nobody holds.
    EXPECT_EQ(findCredsCache(credsNow(), "nobody-at-all", 0, OP_GET_USER_BY_NAME), nullptr);
    EXPECT_EQ(credsCacheRows(), 1) << "the released stale row was purged";

    // Ends the freshness of the remaining row without moving the clock; the next search finds
    // nothing and leaves the cache empty.
    timeoutCredsCache();
    EXPECT_EQ(findCredsCache(credsNow(), nullptr, 7, OP_GET_USER_BY_UID), nullptr);
    EXPECT_EQ(credsCacheRows(), 0);
}

TEST_F(CredsTest, NewerAnswerMakesTheOlderRowOfTheSameUserStale) {
    setCredsClock(fakeClock);
    ASSERT_EQ(s_get_uid("alice"), 1001);
    // A lookup by uid gives a second row for alice; the first one goes stale.
    char name[64];
    // Takes the row made by name out of play, so that the lookup by uid leaves exactly one row to
    // count from.
    timeoutCredsCache();
    ASSERT_EQ(s_getusername(1001, name, sizeof name), 0);
    EXPECT_EQ(credsCacheRows(), 1);

    // A login answers with a new row for alice while that one is still
    // fresh: the older row goes stale and the next look purges it.
    _CredCacheEntry* row = lookup(-1, "alice", "alice-pw", "chkpasswd", 0, OP_PAM_LOGIN);
    ASSERT_NE(row, nullptr);
    // A refused login is reported by a pointer of its own, not by a row, so both it and null are
    // ruled out before the row is released.
    ASSERT_NE(row, credLoginRefused());
    unlockCredsCache(row);
    // Being made stale does not remove a row: the older one is still counted here and goes with
    // the search that follows.
    EXPECT_EQ(credsCacheRows(), 2);
    EXPECT_EQ(findCredsCache(credsNow(), "nobody-at-all", 0, OP_GET_USER_BY_NAME), nullptr);
    EXPECT_EQ(credsCacheRows(), 1);
}

TEST_F(CredsTest, SlotMakesOnlyTheSameQuestionWait) {
    // The test holds alice's slot itself, with no child behind it, as if a lookup for her were in
    // progress.
    int slot = lockOrWait("alice", -1, OP_GET_USER_BY_NAME);
    ASSERT_GE(slot, 0);
    std::atomic<int> uid{0};
    std::thread other([&] { uid = s_get_uid("bob"); });
    // Waits at most about 10 s (10000 times 1 ms), so a lookup that wrongly waits shows up as a
    // failed check and not as a hung test.
    for (int i = 0; i < 10000 && uid == 0; i++) usleep(1000);
    EXPECT_EQ(uid, 1002) << "another name does not wait for alice's slot";
    // Released before the join: a thread stuck behind this slot could otherwise never finish.
    unlock(slot);
    other.join();
}

TEST_F(CredsTest, HungChildIsKilledByTheWatchdogInRealTimeAndTheLookupRetried) {
    static std::string path;
    path = fakeHelper("hang-once");
    commandPath = path.c_str();
    auto start = std::chrono::steady_clock::now();
    char name[64];
    ASSERT_EQ(s_getusername(9, name, sizeof name), 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_STREQ(name, "fake9");
    EXPECT_EQ(lookups(), 2);
    // The limit is 16 s on a clock of whole seconds, so real time can be shorter: a child started
    // at 100.9 is stamped 100 and counts as 16 s old at 116.0, after 15.1 s.
    EXPECT_GE(seconds, 15.0);
    EXPECT_LT(seconds, 60.0);
    EXPECT_NE(log().find("credSafetyTimer will kill sub-process"), std::string::npos);
}

TEST_F(CredsTest, WatchdogKillsOnlyChildrenSixteenSecondsOld) {
    setCredsClock(fakeClock);
    static std::string path;
    path = fakeHelper("hang-once");
    commandPath = path.c_str();
    // Starts at 1, which is neither success (0) nor failure (-1), so 1 means the lookup has not
    // returned yet.
    std::atomic<int> rc{1};
    char name[64];
    std::thread asker([&] { rc = s_getusername(9, name, sizeof name); });
    int pid = waitForChild();
    ASSERT_NE(pid, 0);
    // The child hangs once it has marked its first run.
    std::string state = dir() + "/state-hang-once";
    // Killing the child before its mark exists would make the retry look like a first run, and it
    // would hang as well.
    for (int i = 0; i < 20000 && access(state.c_str(), F_OK) != 0; i++) usleep(1000);
    advance(15);
    // The scan is called directly, so the test decides at which age the child is looked at.
    credSafetyScan(credsNow());
    EXPECT_EQ(runningChild(), pid) << "15 s is not hung yet";
    advance(1);
    credSafetyScan(credsNow());
    for (int i = 0; i < 10000 && rc == 1; i++) usleep(1000);
    EXPECT_EQ(rc, 0) << "16 s is hung";
    if (rc == 1) {
        // Let the asker go rather than hang the suite.
        advance(100);
        credSafetyScan(credsNow());
    }
    asker.join();
    EXPECT_STREQ(name, "fake9");
    EXPECT_EQ(lookups(), 2);
}

TEST_F(CredsTest, ChildThatAlwaysHangsIsTriedThreeTimes) {
    setCredsClock(fakeClock);
    static std::string path;
    path = fakeHelper("hang");
    commandPath = path.c_str();
    std::atomic<bool> done{false};
    // Starts at 0 so that the -1 checked below can only come from the lookup.
    std::atomic<int> rc{0};
    std::thread asker([&] {
        char name[64];
        rc = s_getusername(9, name, sizeof name);
        done = true;
    });
    // Each child seen is aged by 16 s and scanned, which kills it and lets the lookup start the
    // next. The loop ends once the lookup gives up, after the third child.
    while (!done) {
        if (runningChild()) {
            advance(16);
            credSafetyScan(credsNow());
        }
        usleep(1000);
    }
    asker.join();
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(lookups(), 3);
}

TEST_F(CredsTest, MalformedReplyIsNoAnswerWithALogLine) {
    // Pairs a way for the fake helper to misbehave with the number in brackets that ends the log
    // line, which tells at which step reading the reply failed.
    struct Case {
        const char* mode;
        const char* step;
    } cases[] = {
        {"exit", "(1)"},          {"truncated", "(3)"}, {"huge-name", "(4)"},
        {"negative-name", "(4)"}, {"long-name", "(4)"}, {"many-groups", "(6)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        credCleanup();
        // Emptied for each case, since a line left by an earlier case with the same number, such
        // as (4), would satisfy the search below.
        truncate((dir() + "/log").c_str(), 0);
        int before = lookups();
        std::string path = fakeHelper(c.mode);
        commandPath = path.c_str();
        char name[64] = "untouched";
        EXPECT_EQ(s_getusername(5, name, sizeof name), -1);
        // The caller's buffer is not written to when there is no answer.
        EXPECT_STREQ(name, "untouched");
        EXPECT_EQ(lookups() - before, 3) << "no answer is tried again";
        EXPECT_EQ(credsCacheRows(), 0) << "no answer leaves no row";
        std::string text = log();
        EXPECT_NE(text.find(std::string("Creds: unable to read error reply from child process ") +
                            c.step),
                  std::string::npos)
            << text;
        // The path above is local to this round, so commandPath must stop pointing at it before
        // the round ends.
        commandPath = VANTREL_PROGRAM_CREDHELPER;
    }
}

TEST_F(CredsTest, BadControlByteInTheGroupListIsNoAnswer) {
    static std::string path;
    path = fakeHelper("bad-control");
    commandPath = path.c_str();
    int before = lookups();
    // Null is how lookup reports no answer; there is then no row to release.
    EXPECT_EQ(lookup(-1, nullptr, nullptr, nullptr, -2, OP_GET_ALL_GROUPS), nullptr);
    EXPECT_EQ(lookups() - before, 3);
    EXPECT_NE(log().find("Creds: unable to read error reply from child process (101)"),
              std::string::npos);
}

TEST_F(CredsTest, ChildGetsOnlyTheStandardDescriptors) {
    static std::string path;
    path = fakeHelper("fds");
    commandPath = path.c_str();
    // An ordinary exec would pass this descriptor on, so the child lacks it only if the module
    // closes it first.
    int inherited = open("/dev/null", O_RDONLY);  // no close-on-exec
    ASSERT_GT(inherited, 2);
    char name[256];
    ASSERT_EQ(s_getusername(5, name, sizeof name), 0);
    close(inherited);
    // The fake helper sends the list of its open descriptors back as the user name.
    EXPECT_STREQ(name, "0,1,2");
}

// The real helper, fed a broken request on its standard input, writes
// nothing and ends with status 11.
TEST_F(CredsTest, RealHelperEndsWithStatus11OnABrokenRequest) {
    // Gives the four bytes of an integer as they lie in memory, the form in which the helper reads
    // numbers from its input.
    auto le = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // In order: no input, half an operation number, an unknown operation, a text one byte over the
    // limit, a negative length, a text of 5 bytes with only 2 sent, half a uid, and a login that
    // stops after announcing a third text of 4 bytes. The explicit length 2 keeps the zero byte in
    // the string.
    const std::string cases[] = {
        "",
        std::string("\x01\x00", 2),
        le(99),
        le(OP_GET_USER_BY_NAME) + le(kCredMaxText + 1) + std::string(kCredMaxText + 1, 'a'),
        le(OP_GET_USER_BY_NAME) + le(-1),
        le(OP_GET_USER_BY_NAME) + le(5) + "ab",
        le(OP_GET_USER_BY_UID) + std::string("\x01\x00", 2),
        le(OP_PAM_LOGIN) + le(1) + "a" + le(2) + "pw" + le(4),
    };
    for (const std::string& request : cases) {
        SCOPED_TRACE(::testing::PrintToString(request.substr(0, 16)));
        // One pipe each for the request, the reply and the wait status that the go-between
        // reports.
        int in[2], out[2], st[2];
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(st), 0);
        // The signal thread reaps our own children: a go-between waits for
        // the helper and passes its status on.
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            pid_t helper = fork();
            if (helper == 0) {
                dup2(in[0], 0);
                dup2(out[1], 1);
                // The helper must not keep its own copy of in[1]: it would then never see the end
                // of its input.
                for (int fd : {in[0], in[1], out[0], out[1], st[0], st[1]}) close(fd);
                execl(VANTREL_PROGRAM_CREDHELPER, "vantrel", "-testcred",
                      static_cast<char*>(nullptr));
                _exit(127);
            }
            // Everything but the write end of the status pipe is closed, since a copy of in[1] or
            // out[1] here would hold back the end of input for the helper or the test.
            for (int fd : {in[0], in[1], out[0], out[1], st[0]}) close(fd);
            int status = -1;
            // A status of -1 has its low seven bits set, so WIFEXITED is false for it and the test
            // fails instead of taking it for an exit code.
            if (helper < 0 || waitpid(helper, &status, 0) != helper) status = -1;
            (void)!write(st[1], &status, sizeof status);
            // _exit skips the exit handlers and buffered output that this copy of the test process
            // inherited.
            _exit(0);
        }
        close(in[0]);
        close(out[1]);
        close(st[1]);
        // Well under a pipe's buffer: written whole even if the child has gone.
        ASSERT_EQ(write(in[1], request.data(), request.size()), ssize_t(request.size()));
        // Ends the helper's input, which is what turns the short requests into broken ones instead
        // of leaving it waiting for more.
        close(in[1]);
        std::string reply;
        char buf[256];
        for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, size_t(n));
        close(out[0]);
        int status = -1;
        ASSERT_EQ(read(st[0], &status, sizeof status), ssize_t(sizeof status));
        close(st[0]);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        // 127 here would mean that the helper could not be executed at all.
        EXPECT_EQ(WEXITSTATUS(status), 11);
        EXPECT_EQ(reply, "");
    }
}

TEST_F(CredsTest, MissingHelperIsNoAnswer) {
    commandPath = "/nonexistent/helper";
    char name[64];
    // Uid 0 is in the account files as root, so the failure comes from the helper and not from an
    // unknown user.
    EXPECT_EQ(s_getusername(0, name, sizeof name), -1);
    EXPECT_NE(log().find("lookup: unable to execute -testcred command"), std::string::npos);
    commandPath = "relative/helper";
    EXPECT_EQ(s_getusername(0, name, sizeof name), -1);
}

TEST_F(CredsTest, FullLockTableIsReportedAndTheLookupGoesOn) {
    int slots[kCredLockSlots];
    for (int i = 0; i < kCredLockSlots; i++) {
        // The same name with a different uid is a different question, so no call waits for an
        // earlier one and the slots fill in order from 0.
        slots[i] = lockOrWait("someone", i, OP_GET_USER_BY_NAME);
        ASSERT_EQ(slots[i], i);
    }
    char name[64];
    EXPECT_EQ(s_getusername(1002, name, sizeof name), 0);
    EXPECT_STREQ(name, "bob");
    EXPECT_NE(log().find("Creds: Warning: cred lock table too small"), std::string::npos);
    for (int s : slots) unlock(s);
}

TEST_F(CredsTest, UserWith150GroupsGets100Ids) {
    int groups[200];
    // On the way in count is the room in the array, on the way out the number stored. With room
    // for 200 and 150 groups in the file, 100 come back, so the limit is not the caller's array.
    int count = 200;
    ASSERT_EQ(s_getgroups(1003, groups, &count), 0);
    EXPECT_EQ(count, 100);
    int small[5];
    count = 5;
    ASSERT_EQ(s_getgroups(1003, small, &count), 0);
    EXPECT_EQ(count, 5);
    // A smaller array gets the start of the same list: its 5 ids equal the first 5 of the 100.
    EXPECT_EQ(memcmp(small, groups, sizeof small), 0);
    EXPECT_EQ(s_getgroups(1003, nullptr, &count), -1);
}

TEST_F(CredsTest, TraceLevelPassesItsSettingsToTheChildAndKeepsPasswordsOut) {
    CredsSettings (*reader)() = [] {
        CredsSettings s;
        s.bufferSize = 256;
        s.nssWorkaround = true;
        return s;
    };
    setCredsSettingsReader(reader);
    _debug_creds = 1;
    // The trace file has a fixed name in /tmp: a link planted there is not
    // followed, and the lookup still answers.
    const char* tracePath = "/tmp/vantrel-testcred.out";
    // The helper's trace goes when the test ends, however it ends.
    std::unique_ptr<const char, int (*)(const char*)> removeTrace(tracePath, unlink);
    std::string target = dir() + "/planted";
    writeFile(target, "keep");
    // Clears a trace left by an earlier run, because symlink fails if the name already exists.
    unlink(tracePath);
    ASSERT_EQ(symlink(target.c_str(), tracePath), 0);
    char name[64];
    ASSERT_EQ(s_getusername(1001, name, sizeof name), 0);
    EXPECT_EQ(readFile(target), "keep");
    // With the link gone, the next children can write a real trace file under that name.
    unlink(tracePath);

    ASSERT_EQ(s_getgroupname(20, name, sizeof name), 0);
    EXPECT_STREQ(name, "admin");
    char** groups = s_verify_login(nullptr, "alice", nullptr, "alice-pw");
    ASSERT_NE(groups, nullptr);
    s_free_grouplist(groups);
    _debug_creds = 3;
    std::string trace = readFile(tracePath);
    EXPECT_NE(trace.find("lib-nss workaround is on\ncreds_buffer_size is: 256\n"),
              std::string::npos);
    // Shows that the login itself was traced, without which the missing password below would prove
    // nothing.
    EXPECT_NE(trace.find("Starting PAM conversation"), std::string::npos);
    EXPECT_EQ(trace.find("alice-pw"), std::string::npos);
    EXPECT_EQ(log().find("alice-pw"), std::string::npos);
}

// Adds nothing to CredsTest; the separate name lets these tests be selected or left out on their
// own.
class CredsStress : public CredsTest {};

TEST_F(CredsStress, TwoThreadsAskingTheSameQuestionShareOneChild) {
    static std::string path;
    path = fakeHelper("slow");
    commandPath = path.c_str();
    char first[64] = "", second[64] = "";
    std::atomic<int> rc1{1}, rc2{1};
    std::thread a([&] { rc1 = s_getusername(501, first, sizeof first); });
    // The second thread starts only once the first one's child is running, so it meets a taken
    // slot and not an empty table or a finished row.
    ASSERT_NE(waitForChild(), 0);
    std::thread b([&] { rc2 = s_getusername(501, second, sizeof second); });
    a.join();
    b.join();
    EXPECT_EQ(rc1, 0);
    EXPECT_EQ(rc2, 0);
    EXPECT_STREQ(first, "fake501");
    EXPECT_STREQ(second, "fake501");
    EXPECT_EQ(lookups(), 1);
    EXPECT_EQ(cacheHits(), 1) << "the second thread was answered from the cache";
    EXPECT_GE(credStats().blocked - _base.blocked, 1) << "and counted its wait";
}

}  // namespace
