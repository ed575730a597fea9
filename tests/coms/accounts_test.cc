// Account lookups and login verification (coms/accounts.*) through the real
// helper under nss_wrapper and pam_wrapper.

#include "coms/accounts.h"

#include <gtest/gtest.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "coms/aclfactory.h"
#include "coms/creds.h"
#include "object/acl.h"
#include "runtime/unixvfs.h"
#include "tests/coms/credsfixture.h"

using namespace credsfixture;

namespace {

// Static initialization runs this before main, so the environment is registered before any test
// starts. googletest takes ownership of the object and deletes it, so nothing here may free it.
[[maybe_unused]] auto* const _env = ::testing::AddGlobalTestEnvironment(new Environment);

// Copies a null-terminated list into strings, so a test can free the list before it checks the
// contents. A null list gives an empty vector.
std::vector<std::string> names(char** list) {
    std::vector<std::string> out;
    for (char** p = list; p && *p; p++) out.push_back(*p);
    return out;
}

using AccountsTest = CredsTest;

// One buffer serves all the lookups, so each call overwrites the strings of the record before it.
// Checks on a record have to come before the next lookup.
TEST_F(AccountsTest, RecordsAreCopiedIntoTheCallersBuffer) {
    passwd pw, *result = nullptr;
    char buffer[128];
    ASSERT_EQ(s_getpwnam_r("alice", &pw, buffer, sizeof buffer, &result), 0);
    ASSERT_EQ(result, &pw);
    EXPECT_STREQ(pw.pw_name, "alice");
    EXPECT_STREQ(pw.pw_dir, "/home/alice");
    EXPECT_EQ(pw.pw_uid, 1001u);
    EXPECT_EQ(pw.pw_gid, 1001u);
    ASSERT_EQ(s_getpwuid_r(1002, &pw, buffer, sizeof buffer, &result), 0);
    EXPECT_STREQ(pw.pw_name, "bob");

    group gr, *gresult = nullptr;
    ASSERT_EQ(s_getgrnam_r("wheel", &gr, buffer, sizeof buffer, &gresult), 0);
    EXPECT_EQ(gr.gr_gid, 10u);
    // A group without members has a member array whose first entry is null, not a null array, so
    // callers can loop over it without a check.
    ASSERT_NE(gr.gr_mem, nullptr);
    EXPECT_EQ(gr.gr_mem[0], nullptr);
    ASSERT_EQ(s_getgrgid_r(20, &gr, buffer, sizeof buffer, &gresult), 0);
    EXPECT_STREQ(gr.gr_name, "admin");
    EXPECT_EQ(s_get_uid("bob"), 1002);
    EXPECT_EQ(s_get_gid("admin"), 20);
    // An unknown name gives -1. Callers must test for it before storing the result in an unsigned
    // uid_t or gid_t, where it would turn into the largest id.
    EXPECT_EQ(s_get_uid("nobody-here"), -1);
    EXPECT_EQ(s_get_gid("nobody-here"), -1);
}

// The C library's suggested buffer (1024 bytes) is only a hint: a record
// that outgrows it still exists.
TEST_F(AccountsTest, RecordLargerThanTheSuggestedBufferIsFound) {
    char name[64];
    ASSERT_EQ(s_getgroupname(30, name, sizeof name), 0);
    EXPECT_STREQ(name, "crowd");
    EXPECT_EQ(s_get_gid("crowd"), 30);
    passwd pw, *result = nullptr;
    // The record lookup puts its strings in the caller's buffer, so the caller has to bring enough
    // room. The name lookup above managed with 64 bytes because only the name is handed back.
    std::vector<char> buffer(4096);
    ASSERT_EQ(s_getpwuid_r(1005, &pw, buffer.data(), buffer.size(), &result), 0);
    EXPECT_EQ(pw.pw_dir, deepHome());
    EXPECT_EQ(s_get_uid("deep"), 1005);
}

TEST_F(AccountsTest, BufferTooSmallIsAFailureAndNothingIsWrittenPastIt) {
    // result starts out non-null, so the null check below proves that the failing call cleared it.
    passwd pw, *result = &pw;
    // "alice\0/home/alice\0" takes 18 bytes.
    char buffer[32];
    // The fill makes a stray write visible. With size 17 the first byte outside is buffer[17],
    // with size 18 it is buffer[18], and both must still hold 'Z'.
    memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(s_getpwuid_r(1001, &pw, buffer, 17, &result), -1);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(buffer[17], 'Z');
    EXPECT_EQ(s_getpwuid_r(1001, &pw, buffer, 18, &result), 0);
    EXPECT_EQ(buffer[18], 'Z');

    group gr, *gresult = nullptr;
    // "admin" with its terminator takes 6 bytes, so 4 cannot hold even the name.
    char gbuf[4];
    EXPECT_EQ(s_getgrgid_r(20, &gr, gbuf, sizeof gbuf, &gresult), -1);

    // Unlike the record lookups, the name lookups return 0 when the buffer is short, so the result
    // alone does not tell a caller that the name was cut.
    char name[4];
    ASSERT_EQ(s_getusername(1001, name, sizeof name), 0);
    EXPECT_STREQ(name, "ali") << "cut to fit with its terminator";
    ASSERT_EQ(s_getgroupname(20, name, sizeof name), 0);
    EXPECT_STREQ(name, "adm");
}

TEST_F(AccountsTest, GroupListNamesEveryGroupAndUsesTheIdWhenThereIsNoName) {
    char** list = nullptr;
    ASSERT_EQ(s_getgrouplist("carol", &list), 0);
    // Carol's group has no name to look up, so its decimal id stands in the list as text.
    EXPECT_EQ(names(list), std::vector<std::string>{"5999"});
    s_free_grouplist(list);

    ASSERT_EQ(s_getgrouplist("many", &list), 0);
    std::vector<std::string> got = names(list);
    s_free_grouplist(list);
    // The result stops at 100 although 151 names are acceptable: "many" and the 150 generated
    // ones. Which of them come back is left open; each only has to be in the known set.
    EXPECT_EQ(got.size(), 100u);
    std::set<std::string> known = {"many"};
    for (int i = 0; i < 150; i++) known.insert(longGroupName(i));
    for (const std::string& n : got) EXPECT_TRUE(known.count(n)) << n;

    EXPECT_EQ(s_getgrouplist("nobody-here", &list), -1);
}

TEST_F(AccountsTest, GoodLoginGivesTheGroupList) {
    char** groups = s_verify_login("", "alice", nullptr, "alice-pw");
    ASSERT_NE(groups, nullptr);
    std::vector<std::string> got = names(groups);
    s_free_grouplist(groups);
    // Compared as sets, because the order of the groups is not part of what is tested.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()),
              (std::set<std::string>{"alice", "admin"}));
}

TEST_F(AccountsTest, WrongPasswordMakesOneAttemptAndIsNeverCached) {
    // lookups() is a running count of child runs, so the tests compare differences from a starting
    // value.
    int before = lookups();
    EXPECT_EQ(s_verify_login(nullptr, "alice", nullptr, "wrong"), nullptr);
    EXPECT_EQ(lookups() - before, 1) << "a refused login is an answer";
    EXPECT_EQ(credsCacheRows(), 0);
    EXPECT_EQ(s_verify_login(nullptr, "alice", nullptr, "wrong"), nullptr);
    EXPECT_EQ(lookups() - before, 2) << "and is asked again each time";

    before = lookups();
    EXPECT_EQ(s_verify_login(nullptr, "alice", nullptr, ""), nullptr);
    EXPECT_EQ(s_verify_login(nullptr, "alice", nullptr, nullptr), nullptr);
    EXPECT_EQ(lookups(), before) << "an empty password starts no child";

    // The right password works straight after the refusals, so a refusal is not held against the
    // user.
    char** groups = s_verify_login(nullptr, "alice", nullptr, "alice-pw");
    EXPECT_NE(groups, nullptr);
    s_free_grouplist(groups);
    EXPECT_EQ(s_verify_login(nullptr, "nobody-here", nullptr, "x"), nullptr);
    EXPECT_EQ(s_verify_login("no-such-service", "alice", nullptr, "alice-pw"), nullptr);
}

TEST_F(AccountsTest, AuthGroupLockAdmitsOnlyMembersOfAListedGroup) {
    // An absent lock and a lock that names no group are opposites: nullptr admits carol, while "
    // ,, " shuts out even alice. Names compare whole, so "adm" does not stand for alice's group
    // "admin".
    struct Case {
        const char* lock;
        const char* user;
        bool admitted;
    } cases[] = {
        {"wheel, admin", "alice", true},  {"wheel, admin", "bob", true},
        {"wheel, admin", "carol", false}, {"wheel,admin", "many", false},
        {" ,, ", "alice", false},         {"adm", "alice", false},
        {nullptr, "carol", true},
    };
    // Static, so the lambda can read it without a capture. Assigning it changes the lock that the
    // installed reader reports for the next case.
    static const char* current = nullptr;
    setCredsSettingsReader([] {
        CredsSettings s;
        if (current) s.authGroupLock = current;
        return s;
    });
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.lock ? c.lock : "(absent)") + " / " + c.user);
        // Emptied for each case, or the message from an earlier refusal would satisfy the search
        // below.
        truncate((dir() + "/log").c_str(), 0);
        current = c.lock;
        std::string password = std::string(c.user) + "-pw";
        char** groups = s_verify_login(nullptr, c.user, nullptr, password.c_str());
        EXPECT_EQ(groups != nullptr, c.admitted);
        s_free_grouplist(groups);
        if (!c.admitted) {
            // A wrong password gives null as well; this message shows that the lock was what
            // refused the login.
            EXPECT_NE(log().find("(see auth_group_lock in vantrel.properties)"), std::string::npos);
        }
    }
}

TEST_F(AccountsTest, AdminUserIsRootOrTheProcessUser) {
    EXPECT_EQ(s_verify_admin_user(nullptr, "root", "root-pw"), 1);
    EXPECT_EQ(s_verify_admin_user(nullptr, "root", "wrong"), 0);
    EXPECT_NE(log().find("Sorry, root is not admin user"), std::string::npos);
    if (geteuid() != 0) GTEST_SKIP() << "the other half needs a process running as root";
    // The process user is root here, so alice is refused although her password is right.
    EXPECT_EQ(s_verify_admin_user(nullptr, "alice", "alice-pw"), 0);
    EXPECT_NE(log().find("Sorry, alice is not admin user"), std::string::npos);
}

// Run as root, the test becomes alice for a while (real and effective uid;
// the saved uid stays 0 to come back), so that its helper children run as
// alice too.
TEST_F(AccountsTest, AdminUserOfAProcessNotRunningAsRootIsTheProcessUser) {
    if (geteuid() != 0) GTEST_SKIP() << "becoming another user needs root";
    // The children, run as alice, read the fixture; the log is written as
    // alice meanwhile.
    ASSERT_EQ(chmod(dir().c_str(), 0755), 0);
    ASSERT_EQ(chmod((dir() + "/pam").c_str(), 0755), 0);
    // Opening for append creates the log if it is missing and keeps what it holds, so the chmod
    // below has a file to work on.
    std::ofstream(dir() + "/log", std::ios::app).flush();
    ASSERT_EQ(chmod((dir() + "/log").c_str(), 0666), 0);
    {
        // Declared before the switch, so the destructor also runs when an assertion leaves the
        // block early. The ids come back first because the chmod calls need root again; without
        // that, later tests would run as alice.
        struct Back {
            ~Back() {
                EXPECT_EQ(setresuid(0, 0, 0), 0);
                chmod(dir().c_str(), 0700);
                chmod((dir() + "/pam").c_str(), 0700);
                chmod((dir() + "/log").c_str(), 0644);
            }
        } back;
        ASSERT_EQ(setresuid(1001, 1001, 0), 0);
        EXPECT_EQ(s_verify_admin_user(nullptr, "alice", "alice-pw"), 1);
        EXPECT_EQ(s_verify_admin_user(nullptr, "bob", "bob-pw"), 0);
        // Root is accepted even though the process is not root, while bob is refused with a
        // correct password because he is neither root nor the process user.
        EXPECT_EQ(s_verify_admin_user(nullptr, "root", "root-pw"), 1);
    }
    EXPECT_NE(log().find("Sorry, bob is not admin user"), std::string::npos);
}

TEST_F(AccountsTest, GroupEnumerationFetchesTheFullListAtMostEvery200Seconds) {
    // The fake clock moves only through advance(). If the list is fetched at time T, it is still
    // reused at T+200 and fetched again at T+201.
    setCredsClock(fakeClock);
    advance(100000);
    void* handle = nullptr;
    ASSERT_EQ(s_setgrent(&handle), 0);
    // Counted are child runs: a child that fails (a loaded machine, a spawn
    // refused) is run again, so one fetch may take more than one.
    int fetched = lookups();
    EXPECT_GE(fetched, 1);
    std::set<std::string> seen;
    group gr;
    char buffer[128];
    char tiny[3];
    // A failure for lack of room does not end the enumeration; the loop below carries on with the
    // same handle.
    EXPECT_EQ(s_getgrent_r(handle, &gr, tiny, sizeof tiny), -1) << "no name fits 3 bytes";
    // 1 means an entry, 0 the end and -1 a failure. The loop stops on both of the last two, so rc
    // has to be checked afterwards.
    int rc;
    while ((rc = s_getgrent_r(handle, &gr, buffer, sizeof buffer)) == 1) seen.insert(gr.gr_name);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(s_endgrent(handle), 0);
    EXPECT_EQ(seen.size(), 157u);
    EXPECT_TRUE(seen.count("wheel"));

    advance(200);
    ASSERT_EQ(s_setgrent(&handle), 0);
    EXPECT_EQ(lookups(), fetched) << "200 s after the last full list";
    // Only one entry is taken, so that the rest are still outstanding when s_endgrent runs.
    ASSERT_EQ(s_getgrent_r(handle, &gr, buffer, sizeof buffer), 1);
    EXPECT_EQ(s_endgrent(handle), 0);
    EXPECT_EQ(credStats().cacheLocks, 0) << "rows not given are released by s_endgrent";
    advance(1);
    ASSERT_EQ(s_setgrent(&handle), 0);
    EXPECT_GT(lookups(), fetched);
    EXPECT_EQ(s_endgrent(handle), 0);
}

TEST_F(AccountsTest, UserEnumerationTellsTheEndFromAnEntry) {
    void* handle = nullptr;
    ASSERT_EQ(s_setpwent(&handle), 0);
    std::set<std::string> seen;
    passwd pw;
    char buffer[64];
    int rc;
    while ((rc = s_getpwent_r(handle, &pw, buffer, sizeof buffer)) == 1) seen.insert(pw.pw_name);
    EXPECT_EQ(rc, 0);
    // Asking again after the end keeps giving 0, not a failure or a repeated entry.
    EXPECT_EQ(s_getpwent_r(handle, &pw, buffer, sizeof buffer), 0);
    EXPECT_EQ(s_endpwent(handle), 0);
    EXPECT_EQ(seen, (std::set<std::string>{"root", "alice", "bob", "many", "carol", "deep"}));
}

// A file's access list names its owner and group as the helper child looks
// them up, not as this process's own account database would.
TEST_F(AccountsTest, FileAccessListNamesOwnerAndGroupThroughTheHelper) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a file to another owner needs root";
    // A null-terminated list of services. Each one qualifies the names, so "unix" turns alice into
    // "alice@unix/u".
    const char* services[] = {"unix", nullptr};
    const char** saved = AclFactory::_as;
    AclFactory::_as = services;
    std::string path = dir() + "/owned-by-alice";
    writeFile(path, "x");
    // In the fixture uid 1001 is alice and gid 20 is admin, the two names expected in the text
    // below.
    ASSERT_EQ(chown(path.c_str(), 1001, 20), 0);
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);

    UnixVfs vfs;
    std::unique_ptr<Acl> acl(vfs.getAcl(path.c_str(), nullptr, false));
    AclFactory::_as = saved;
    ASSERT_NE(acl, nullptr);
    EXPECT_STREQ(acl->getText(),
                 "u`alice@unix/u`admin@unix/g```A,owner@BUILTIN/u,Read,Write,`"
                 "A,groupowner@BUILTIN/g,Read,`A,everyone@BUILTIN/u,");
    unlink(path.c_str());
}

}  // namespace
