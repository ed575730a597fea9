// Chroot prefixing, the path wrappers, links, file times, the permission test
// and the small helpers.

#include "runtime/sysutil.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include "tests/support/tmpdir.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory under /tmp, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp replaces the trailing X characters in place, so the template has to be a
        // writable string. The result is copied into path before tmpl goes out of scope.
        std::string tmpl = testtmp::path("sysutil_test.XXXXXX");
        path = mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // The error_code overload reports failure instead of throwing, which a destructor must not
        // do. std::filesystem works on the machine's own paths, so the removal is unaffected by a
        // chroot path still in force.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

void writeFile(const std::string& path, const std::string& text = "x") {
    std::ofstream(path) << text;
}

// Every test leaves the process without a chroot path.
class Sysutil : public ::testing::Test {
  protected:
    // The chroot path is process-wide state that the wrappers consult, so one left set would
    // prefix the paths of whichever test runs next. gtest calls TearDown even after a fatal
    // ASSERT. TempDir objects local to a test body are destroyed before it runs.
    void TearDown() override { s_set_chroot_path(nullptr); }
};

TEST_F(Sysutil, WithoutChrootPathsAreUsedAsGiven) {
    char buf[64];
    const char* p = "/etc/x";
    EXPECT_EQ(s_get_chroot_path(), nullptr);
    // EXPECT_EQ on two char pointers compares addresses, not text. The caller's own pointer must
    // come back with buf unused, and without a chroot path even "/../etc" is left unresolved.
    EXPECT_EQ(s_adjust_path(buf, sizeof buf, p), p);
    const char* dots = "/../etc";
    EXPECT_EQ(s_adjust_path(buf, sizeof buf, dots), dots);
}

TEST_F(Sysutil, ChrootPrefixesNormalisedAbsolutePaths) {
    ASSERT_EQ(s_set_chroot_path("/srv/root"), 0);
    EXPECT_STREQ(s_get_chroot_path(), "/srv/root");
    // Each ".." drops the name before it: "/a/b/../c" keeps a, drops b, adds c and gives "/a/c"
    // behind the prefix. A trailing slash in the input survives, and "..." or "..b" are ordinary
    // names, so in "/.../.." the last part removes "..." and leaves the bare root.
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"/etc/x", "/srv/root/etc/x"},
        {"//etc/x", "/srv/root/etc/x"},
        {"/", "/srv/root/"},
        {"/a/./b//c/", "/srv/root/a/b/c/"},
        {"/a/b/../c", "/srv/root/a/c"},
        {"/...", "/srv/root/..."},
        {"/a/..b/c..", "/srv/root/a/..b/c.."},
        // Escape attempts: ".." never climbs above the root.
        {"/..", "/srv/root/"},
        {"/../etc/passwd", "/srv/root/etc/passwd"},
        {"/a/../../../etc", "/srv/root/etc"},
        {"/a/b/../../..//../x/", "/srv/root/x/"},
        {"/./../.././..", "/srv/root/"},
        {"/../", "/srv/root/"},
        {"///..//..///", "/srv/root/"},
        {"/.../..", "/srv/root/"},
        {"/a/b/c/../../../../../../x", "/srv/root/x"},
        {"/a//..//b/", "/srv/root/b/"},
        {"/a/b/./../c/./", "/srv/root/a/c/"},
    };
    for (const Case& c : cases) {
        char buf[128];
        const char* got = s_adjust_path(buf, sizeof buf, c.path);
        ASSERT_NE(got, nullptr) << c.path;
        // With a chroot path set, the result is built in the caller's buffer, so it is valid only
        // as long as that buffer is.
        EXPECT_EQ(got, buf) << c.path;
        EXPECT_STREQ(got, c.expected) << c.path;
    }
    // Relative paths are not prefixed.
    char buf[64];
    const char* rel = "etc/x";
    // Again an address comparison: a relative path comes back as the same pointer, and its ".." is
    // not resolved.
    EXPECT_EQ(s_adjust_path(buf, sizeof buf, rel), rel);
    const char* relUp = "../x";
    EXPECT_EQ(s_adjust_path(buf, sizeof buf, relUp), relUp);
}

TEST_F(Sysutil, ChrootPathWithTrailingSlashJoinsOnce) {
    s_set_chroot_path("/srv/root/");
    char buf[64];
    EXPECT_STREQ(s_adjust_path(buf, sizeof buf, "/etc"), "/srv/root/etc");
    // The machine's root as the chroot path: normalisation alone.
    s_set_chroot_path("/");
    // The leading ".." stops at the root, "etc" is kept and "x" is cancelled by the last "..",
    // which leaves "/etc" without a trailing slash. Joining to "/" must not produce "//etc".
    EXPECT_STREQ(s_adjust_path(buf, sizeof buf, "//../etc//x/.."), "/etc");
    EXPECT_STREQ(s_adjust_path(buf, sizeof buf, "/.."), "/");
}

TEST_F(Sysutil, NullPathFailsWithAnErrorNumber) {
    TempDir t;
    std::string link = t / "link";
    struct stat st;
    // Both states are tried because adjustment takes a different way with and without a chroot
    // path, yet the caller must see the same EFAULT. The cast gives both list elements one type,
    // without which the loop's list type cannot be deduced.
    for (const char* root : {static_cast<const char*>(nullptr), "/srv/root"}) {
        s_set_chroot_path(root);
        // errno is cleared before each call so that a value left by the previous failure cannot
        // satisfy the next check.
        errno = 0;
        EXPECT_EQ(s_stat(nullptr, &st, true), -1);
        EXPECT_EQ(errno, EFAULT);
        errno = 0;
        EXPECT_EQ(s_access(nullptr, F_OK), -1);
        EXPECT_EQ(errno, EFAULT);
        errno = 0;
        EXPECT_EQ(s_opendir(nullptr, true), nullptr);
        EXPECT_EQ(errno, EFAULT);
        errno = 0;
        EXPECT_EQ(s_symlink(nullptr, link.c_str()), -1);
        EXPECT_EQ(errno, EFAULT);
    }
    // symlink_status looks at the link itself. A plain exists(link) follows it and would answer
    // false for a dangling link that had been created after all.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

TEST_F(Sysutil, PrefixedPathThatDoesNotFitIsRefusedNotCut) {
    s_set_chroot_path("/srv/root");
    char buf[16];
    errno = 0;
    EXPECT_EQ(s_adjust_path(buf, sizeof buf, "/etc/passwd"), nullptr);  // needs 20 bytes
    EXPECT_EQ(errno, ENAMETOOLONG);
    // The 9 characters of "/srv/root" and the 7 of "/etc/ab" make 16, so 17 bytes hold them with
    // the terminator and nothing to spare.
    char exact[17];
    EXPECT_STREQ(s_adjust_path(exact, sizeof exact, "/etc/ab"), "/srv/root/etc/ab");
    // The ".." is resolved before the length is judged.
    EXPECT_STREQ(s_adjust_path(exact, sizeof exact, "/aaaaaaaaaaaaaaaaaaaa/../etc/ab"),
                 "/srv/root/etc/ab");

    // Inside the wrappers: a path beyond 4095 characters fails with ENAMETOOLONG,
    // one of exactly 4095 goes to the system (which finds nothing there).
    s_set_chroot_path("/r");
    // Names of 200 characters stay below the usual 255 limit for a single name, so only the total
    // length is under test. Twenty of them with their slashes make 4020 characters. The last part
    // adds a slash and 72 more for 4093, and the prefix "/r" brings it to 4095.
    std::string fits;
    while (fits.size() + 2 + 201 <= 4095) fits += "/" + std::string(200, 'c');
    fits += "/" + std::string(4095 - 2 - fits.size() - 1, 'c');
    ASSERT_EQ(fits.size() + 2, 4095u);
    struct stat st;
    errno = 0;
    EXPECT_EQ(s_stat(fits.c_str(), &st, true), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(s_stat((fits + "c").c_str(), &st, true), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    s_set_chroot_path("/srv/root");
    // At 4091 characters this path would fit by itself; the 9 characters of the prefix push it
    // past 4095. The limit therefore applies to the joined path, not to the argument.
    std::string longPath = "/" + std::string(4090, 'a');
    errno = 0;
    EXPECT_EQ(s_stat(longPath.c_str(), &st, true), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // s_remove_path reports through its own return codes instead of -1: 81 for a path that does
    // not fit, and 15 further down for one that is not there.
    EXPECT_EQ(s_remove_path(longPath.c_str()), 81);
}

TEST_F(Sysutil, ChrootPathTooLongToStoreFailsClosed) {
    // 4095 characters is the longest chroot path accepted, and one more is refused. The comparison
    // with a std::string below checks the stored text, where two bare pointers would only compare
    // addresses.
    std::string longest = "/" + std::string(4094, 'r');
    EXPECT_EQ(s_set_chroot_path(longest.c_str()), 0);
    EXPECT_EQ(s_get_chroot_path(), std::string(longest));
    std::string huge = longest + "r";
    errno = 0;
    EXPECT_EQ(s_set_chroot_path(huge.c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    struct stat st;
    errno = 0;
    // The refused call neither keeps the earlier chroot path in use nor clears it: absolute paths
    // now fail with ENAMETOOLONG until a later s_set_chroot_path succeeds. Passing null below ends
    // that state.
    EXPECT_EQ(s_stat("/", &st, true), -1) << "must not fall back to the real root";
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(s_stat(".", &st, true), 0);  // relative paths are not prefixed
    ASSERT_EQ(s_set_chroot_path(nullptr), 0);
    EXPECT_EQ(s_stat("/", &st, true), 0);
}

TEST_F(Sysutil, WrappersWorkInsideTheChrootAndCannotLeaveIt) {
    TempDir t;
    fs::create_directory(t / "jail");
    fs::create_directory(t / "jail/etc");
    writeFile(t / "jail/etc/x", "inside");
    writeFile(t / "outside", "outside");
    // The string made by operator/ dies at the end of this statement, so the setter has to keep a
    // copy of the text, not the pointer.
    s_set_chroot_path((t / "jail").c_str());

    struct stat st;
    EXPECT_EQ(s_stat("/etc/x", &st, true), 0);
    EXPECT_EQ(s_lstat("//etc/x", &st, true), 0);
    EXPECT_EQ(s_access("/etc/x", R_OK), 0);
    // Without the flag the path is the machine's own.
    EXPECT_EQ(s_stat((t / "outside").c_str(), &st, false), 0);

    // Every way out by ".." lands inside the jail, where nothing is named so.
    for (const char* escape : {"/../outside", "/etc/../../outside", "//../../../../outside"}) {
        errno = 0;
        EXPECT_EQ(s_stat(escape, &st, true), -1) << escape;
        EXPECT_EQ(errno, ENOENT) << escape;
        EXPECT_EQ(s_open(escape, O_RDONLY, 0, true), -1) << escape;
        EXPECT_EQ(s_fopen(escape, "r"), nullptr) << escape;
        EXPECT_EQ(s_access(escape, F_OK), -1) << escape;
        // The removing wrappers are tried as well, because a mistake there would destroy the file
        // beside the jail. The exists check after the loop confirms that it survived all the
        // attempts.
        EXPECT_EQ(s_remove_path(escape), 15) << escape;
        EXPECT_EQ(s_unlink(escape), -1) << escape;
    }
    EXPECT_TRUE(fs::exists(t / "outside"));

    ASSERT_EQ(s_mkdir("/new", 0750), 0);
    EXPECT_TRUE(fs::is_directory(t / "jail/new"));
    // The mode given to s_mkdir is subject to the process's umask, so the exact permissions are
    // checked only after an explicit s_chmod.
    ASSERT_EQ(s_chmod("/new", 0700), 0);
    EXPECT_EQ(fs::status(t / "jail/new").permissions(), fs::perms::owner_all);
    // Both names are prefixed. The file keeps its contents through the move, and the read further
    // down expects the six bytes of "inside" from "/new/y".
    ASSERT_EQ(s_rename("/etc/x", "/new/y"), 0);
    EXPECT_TRUE(fs::exists(t / "jail/new/y"));
    // Giving the file to the ids it would normally have already needs no privilege, so this step
    // also works when the tests do not run as root.
    ASSERT_EQ(s_chown("/new/y", getuid(), getgid()), 0);

    int fd = s_open("/new/z", O_WRONLY | O_CREAT, 0600, true);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_TRUE(fs::exists(t / "jail/new/z"));
    ASSERT_EQ(s_unlink("/new/z"), 0);
    EXPECT_FALSE(fs::exists(t / "jail/new/z"));
    // "/new/z" is created a second time after the unlink so that the directory listing below has
    // two files to find.
    fd = s_open("/new/z", O_WRONLY | O_CREAT, 0600, true);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE* f = s_fopen("/new/y", "r");
    ASSERT_NE(f, nullptr);
    // The array starts zeroed and fread is given one byte less than its size, so the text stays
    // terminated.
    char text[16] = {};
    EXPECT_EQ(fread(text, 1, sizeof text - 1, f), 6u);
    EXPECT_STREQ(text, "inside");
    fclose(f);

    DIR* d = s_opendir("/new", true);
    ASSERT_NE(d, nullptr);
    std::vector<std::string> names;
    struct dirent entry;
    // The deliberately bogus non-null start value shows that the function itself stores the null
    // at the end. End of directory is a return of 0 with a null result, so the loop has to test
    // both.
    struct dirent* result = reinterpret_cast<struct dirent*>(1);
    while (s_readdir_r(d, &entry, &result) == 0 && result != nullptr) {
        EXPECT_EQ(result, &entry);
        names.push_back(entry.d_name);
    }
    EXPECT_EQ(result, nullptr);
    closedir(d);
    // Directory order is unspecified, so the names are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".", "..", "y", "z"}));
}

TEST_F(Sysutil, GetChrootReadsTheConfiguredLine) {
    const char* home = VANTREL_TEST_DATA "/sysutil/home";
    // An entry with no path after the name still succeeds and yields "", which differs from a
    // missing entry's -1. Names must match whole: neither "agen" nor "agent2" finds "agent". After
    // a failure the contents of buf are not checked.
    struct Case {
        const char* name;
        int rc;
        const char* path;
    } cases[] = {
        {"agent", 0, "/srv/root"},  // the first matching line wins
        {"server", 0, "/srv/server root"},
        {"empty", 0, ""},
        {"colon", 0, "/srv/a:b"},  // the name ends at the first ":"
        {"/agent", -1, nullptr},   // lines beginning with "/" are skipped
        {"# an indented comment", -1, nullptr},
        {"agen", -1, nullptr},
        {"agent2", -1, nullptr},
        {"nobody", -1, nullptr},
    };
    for (const Case& c : cases) {
        char buf[64] = "untouched";
        EXPECT_EQ(s_getchroot(buf, sizeof buf, home, c.name), c.rc) << c.name;
        if (c.path) {
            EXPECT_STREQ(buf, c.path) << c.name;
        }
    }
    char buf[64];
    EXPECT_EQ(s_getchroot(buf, sizeof buf, "/nonexistent/home", "agent"), -1);
}

TEST_F(Sysutil, GetChrootRefusesAPathItWouldHaveToCut) {
    const char* home = VANTREL_TEST_DATA "/sysutil/home";
    char small[9];  // "/srv/root" needs 10
    errno = 0;
    EXPECT_EQ(s_getchroot(small, sizeof small, home, "agent"), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // Nine characters and the terminator fill these 10 bytes exactly. One byte less is a failure,
    // not a shortened path, since a cut path would name a different directory.
    char exact[10];
    EXPECT_EQ(s_getchroot(exact, sizeof exact, home, "agent"), 0);
    EXPECT_STREQ(exact, "/srv/root");
}

TEST_F(Sysutil, GetChrootSkipsOverLongLinesWhole) {
    TempDir t;
    fs::create_directory(t / "security");
    // An over-long comment whose tail, read on its own, would be an entry; an
    // entry too long for a line; then a line of exactly 1023 characters.
    std::string tailEntry = "agent: /from/the/tail";
    // The first matching line wins, so if the tail of this comment were taken as a line, "agent"
    // would yield "/from/the/tail" instead of "/real" from the later entry.
    std::string longComment = "#" + std::string(1023, 'c') + tailEntry;
    std::string longEntry = "relay: /" + std::string(1100, 'p');
    // "edge: /" is 7 characters, so 1016 more make 1023. The path begins after the 6 characters of
    // "edge: ", which is why its length is checked as 1023 - 6.
    std::string fits = "edge: /" + std::string(1023 - 7, 'e');
    ASSERT_EQ(fits.size(), 1023u);
    writeFile(t / "security/chroot.conf",
              longComment + "\n" + longEntry + "\n" + fits + "\nagent: /real\nlast: /no/newline");
    char buf[2048];
    ASSERT_EQ(s_getchroot(buf, sizeof buf, t.path.c_str(), "agent"), 0);
    EXPECT_STREQ(buf, "/real");
    // An entry that is too long is dropped whole, so its name counts as not found.
    EXPECT_EQ(s_getchroot(buf, sizeof buf, t.path.c_str(), "relay"), -1);
    ASSERT_EQ(s_getchroot(buf, sizeof buf, t.path.c_str(), "edge"), 0);
    EXPECT_EQ(strlen(buf), 1023u - 6);
    // The last entry has no newline behind it and must still be read.
    ASSERT_EQ(s_getchroot(buf, sizeof buf, t.path.c_str(), "last"), 0);
    EXPECT_STREQ(buf, "/no/newline");
}

TEST_F(Sysutil, FixFileTimeAddsMicrosecondsToMilliseconds) {
    // 12 seconds give 12000, and 345678901 ns divided by 1000 gives 345678; the sum is 357678. The
    // second part is in microseconds although the first is in milliseconds, so the result is not a
    // plain millisecond time.
    struct timespec t = {12, 345678901};
    EXPECT_EQ(s_fixFileTime(&t), 357678);
    struct timespec zero = {0, 0};
    EXPECT_EQ(s_fixFileTime(&zero), 0);
    struct timespec big = {4102444800, 999999999};  // 2100, past 32-bit seconds
    EXPECT_EQ(s_fixFileTime(&big), 4102444800LL * 1000 + 999999);
}

TEST_F(Sysutil, SetTLMReadsBackUnchangedAndKeepsAccessTime) {
    TempDir t;
    fs::create_directory(t / "jail");
    writeFile(t / "jail/f");
    // The first element is the access time, and UTIME_OMIT in the second leaves the modification
    // time alone. The odd access time makes a later change to it easy to notice.
    struct timespec times[2] = {{1000000000, 123456789}, {0, UTIME_OMIT}};
    ASSERT_EQ(utimensat(AT_FDCWD, (t / "jail/f").c_str(), times, 0), 0);
    s_set_chroot_path((t / "jail").c_str());

    // s_setTLM stores the milliseconds left over as microseconds: 1234567890123 becomes 1234567890
    // s and 123000 ns. s_fixFileTime divides those by 1000 and adds 123 back, so the pair
    // round-trips. 999 covers zero seconds, and the last value has seconds beyond 32 bits.
    for (long long ms : {1234567890123LL, 1600000000000LL, 999LL, 4102444800999LL}) {
        ASSERT_EQ(s_setTLM("/f", ms), 0) << ms;
        struct stat st;
        ASSERT_EQ(s_stat("/f", &st, true), 0);
        EXPECT_EQ(s_fixFileTime(&st.st_mtim), ms);
        EXPECT_EQ(st.st_mtim.tv_sec, ms / 1000);
        EXPECT_EQ(st.st_mtim.tv_nsec, (ms % 1000) * 1000);
        EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
        EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    }
    EXPECT_EQ(s_setTLM("/missing", 1000), -1);
}

TEST_F(Sysutil, FiveArgumentAccessLetsTheFirstMatchingClassDecide) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file another owner";
    TempDir t;
    std::string f = t / "f";
    writeFile(f);
    ASSERT_EQ(chown(f.c_str(), 1000, 2000), 0);
    // The group lists end at the first 0, so this one is empty. In afterEnd the file's group 2000
    // stands behind the end and must not count.
    const int none[] = {0};
    const int others[] = {3000, 2000, 0};
    const int afterEnd[] = {3000, 0, 2000};
    // One class is chosen and its bits alone decide. With mode 0747, uid 1001 and gid 9, the list
    // "others" contains the file's group 2000, so the group digit 4 grants read. With 0407 the
    // owner's digit 4 refuses request 6, although the last digit is 7.
    struct Case {
        int mode;     // of the file
        int request;  // 4 read, 2 write, 1 execute
        int uid, gid;
        const int* gids;
        bool granted;
    } cases[] = {
        // Owner bits decide for the owner, even when "other" would grant.
        {0047, 4, 1000, 9, none, false},
        {0407, 4, 1000, 9, none, true},
        {0607, 6, 1000, 2000, nullptr, true},
        {0407, 6, 1000, 9, none, false},
        // Group bits decide for a member, even when "other" would grant.
        {0707, 2, 1001, 2000, none, false},
        {0747, 4, 1001, 2000, none, true},
        {0747, 4, 1001, 9, others, true},
        {0707, 4, 1001, 9, others, false},
        {0740, 4, 1001, 9, afterEnd, false},  // the list ends at its 0
        // Everyone else gets the "other" bits.
        {0770, 4, 1001, 9, none, false},
        {0004, 4, 1001, 9, none, true},
        {0006, 6, 1001, 9, nullptr, true},
        // Root asking for execute alone is granted, other requests are not special.
        {0000, 1, 0, 0, none, true},
        {0000, 4, 0, 0, none, false},
        {0000, 0, 1001, 9, none, true},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(chmod(f.c_str(), static_cast<mode_t>(c.mode)), 0);
        EXPECT_EQ(s_access(f.c_str(), c.request, c.uid, c.gid, c.gids), c.granted)
            << std::oct << "mode " << c.mode << " request " << c.request << std::dec << " uid "
            << c.uid << " gid " << c.gid;
    }
    // Request 0 asks for no permission bits and is granted on an existing file even with mode
    // 0000, but a missing file still fails.
    EXPECT_FALSE(s_access((t / "missing").c_str(), 0, 1000, 2000, none));

    // The chroot applies.
    ASSERT_EQ(chmod(f.c_str(), 0400), 0);
    s_set_chroot_path(t.path.c_str());
    EXPECT_TRUE(s_access("/f", 4, 1000, 2000, none));
    EXPECT_FALSE(s_access("/f", 4, 1001, 2001, none));
}

TEST_F(Sysutil, SymlinkChecksTargetWhereTheLinkResolvesIt) {
    TempDir t;
    fs::create_directory(t / "jail");
    fs::create_directory(t / "jail/d");
    writeFile(t / "jail/target");
    s_set_chroot_path((t / "jail").c_str());

    // Absolute target: checked under the chroot, stored as given.
    ASSERT_EQ(s_symlink("/target", "/abs"), 0);
    EXPECT_EQ(fs::read_symlink(t / "jail/abs").string(), "/target");
    // Relative target: checked from the link's directory, not the process's.
    ASSERT_EQ(s_symlink("../target", "/d/rel"), 0);
    EXPECT_EQ(fs::read_symlink(t / "jail/d/rel").string(), "../target");
    // Seen from /d the target would be /d/target, which does not exist, although /target does.
    // Checking from the wrong directory would let this link be made.
    EXPECT_EQ(s_symlink("target", "/d/dangling"), -1);
    // A relative target is checked as the chroot would resolve it: ".." stops
    // at the root, so a file beside the jail does not count as the target.
    writeFile(t / "beside");
    // From /d the first ".." reaches the root and the second stays there, so /beside inside the
    // jail is looked for. Followed as a plain path from jail/d, the same text would reach the file
    // just written.
    EXPECT_EQ(s_symlink("../../beside", "/d/up"), -1);
    EXPECT_FALSE(fs::is_symlink(t / "jail/d/up"));
    ASSERT_EQ(s_symlink("../../../target", "/d/top"), 0);  // lands on /target
    EXPECT_EQ(fs::read_symlink(t / "jail/d/top").string(), "../../../target");
    EXPECT_FALSE(fs::is_symlink(t / "jail/d/dangling"));
    EXPECT_EQ(s_symlink("/missing", "/m"), -1);
    EXPECT_EQ(s_symlink("/target", "/abs"), -1);  // exists already

    ASSERT_EQ(s_link("/target", "/hard"), 0);
    EXPECT_EQ(fs::hard_link_count(t / "jail/target"), 2u);
    EXPECT_EQ(s_link("/missing", "/hard2"), -1);
    // This resolves to "/jail/target" below the chroot path, that is jail/jail/target on the
    // machine, which does not exist.
    EXPECT_EQ(s_link("/../jail/target", "/hard3"), -1);  // ".." stays in the jail
}

TEST(SysutilHelpers, FormatNumberGroupsDigits) {
    struct Case {
        long long value;
        const char* text;
    } cases[] = {
        {0, "0"},
        {999, "999"},
        {1000, "1,000"},
        {1234567, "1,234,567"},
        {1000000, "1,000,000"},
        {-1, "-1"},
        {-1000, "-1,000"},
        {-123456, "-123,456"},
        {LLONG_MAX, "9,223,372,036,854,775,807"},
        {LLONG_MIN, "-9,223,372,036,854,775,808"},
    };
    for (const Case& c : cases) {
        // LLONG_MIN is the longest result: 19 digits, 6 commas and a minus sign make 26
        // characters, plus the terminator. It also has no positive counterpart in long long, so
        // plain negation would overflow.
        char buf[27];
        EXPECT_STREQ(s_format_number(buf, sizeof buf, c.value), c.text) << c.value;
    }
    char small[6] = "zzzzz";
    // Unlike the path functions, this one cuts its text to fit: a size of 4 leaves three
    // characters and the terminator. The byte at index 4 shows that nothing is written past the
    // given size.
    s_format_number(small, 4, 1234567);
    EXPECT_STREQ(small, "1,2");
    EXPECT_EQ(small[4], 'z');
}

TEST(SysutilHelpers, TrimNumericKeepsOneDecimal) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"1.500", "1.5"},       {"2.000", "2.0"},  {"10", "10"},
        {"100", "100"},         {"1.", "1."},      {"0.250000", "0.25"},
        {"3.14159", "3.14159"}, {"-2.50", "-2.5"}, {"", ""},
    };
    for (const Case& c : cases) {
        char buf[32];
        // trimNumeric edits its argument in place, so the literal is copied to writable storage
        // first. Zeros are removed only behind a decimal point, and one digit is kept there:
        // "2.000" becomes "2.0" and "100" stays.
        strcpy(buf, c.in);
        trimNumeric(buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(SysutilHelpers, HashIsDjb2OverSignedBytes) {
    EXPECT_EQ(getHashValue(""), 5381);
    // 5381 * 33 is 177573, and adding 97 for 'a' gives 177670. The empty text yields the bare seed
    // 5381, which keeps it distinct from the 0 for null.
    EXPECT_EQ(getHashValue("a"), 177670);
    EXPECT_EQ(getHashValue("ab"), 177670LL * 33 + 98);
    EXPECT_EQ(getHashValue("\xe9"), 5381LL * 33 - 23);  // 0xe9 is -23 as a signed char
    EXPECT_EQ(getHashValue(nullptr), 0);
    // 64-bit wrapping, not saturation or a crash.
    std::string longText(64, 'z');
    // The expected value is computed unsigned because unsigned arithmetic wraps by definition,
    // while signed overflow is undefined. 64 characters are far more than needed to exceed 64
    // bits.
    unsigned long long h = 5381;
    for (char c : longText) h = h * 33 + static_cast<unsigned long long>(c);
    EXPECT_EQ(static_cast<unsigned long long>(getHashValue(longText.c_str())), h);
}

TEST(SysutilHelpers, SmallHelpers) {
    char buf[32];
    // The address is passed in network byte order, hence the htonl.
    EXPECT_EQ(s_inet_ntoa(buf, sizeof buf, htonl(0x7f000001)), 0);
    EXPECT_STREQ(buf, "127.0.0.1");
    EXPECT_EQ(s_inet_ntoa(buf, sizeof buf, htonl(0xc0a801fe)), 0);
    EXPECT_STREQ(buf, "192.168.1.254");

    EXPECT_EQ(s_getFileKind(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "text/text");
    EXPECT_EQ(s_getFileKind(buf, 5), 0);
    EXPECT_STREQ(buf, "text");

    // The four bytes written start at index 1, so index 4 is overwritten and index 5 is a guard
    // that must keep its 0xAA. The value is read back with memcpy because a direct uint32_t access
    // at an odd address is undefined.
    unsigned char word[6] = {0, 0, 0, 0, 0xAA, 0xAA};
    s_zeroPointer(word + 1);  // unaligned on purpose
    uint32_t v;
    memcpy(&v, word + 1, 4);
    EXPECT_EQ(v, 0xFE01FE02u);
    EXPECT_EQ(word[5], 0xAA);

    EXPECT_STREQ(s_strerror(ENOENT, buf, sizeof buf), strerror(ENOENT));
    char tiny[5];
    // A buffer that is too small gets a cut but terminated message, four characters here, and the
    // caller's own pointer is returned.
    EXPECT_EQ(s_strerror(ENOENT, tiny, sizeof tiny), tiny);
    EXPECT_EQ(std::string(tiny), std::string(strerror(ENOENT)).substr(0, 4));

    errno = EAGAIN;
    EXPECT_EQ(s_getSocketErrno(), EAGAIN);

    for (const char* ok : {"ext2", "ext3", "ext4", "xfs", "btrfs", "nfs", "nfs4", "hfsplus"}) {
        EXPECT_TRUE(s_fsOk(ok)) << ok;
    }
    // "nfsd", "nfs3x" and "xfs2" begin with accepted names, so a prefix match would let them
    // through.
    for (const char* no : {"tmpfs", "proc", "overlay", "nfsd", "nfs3x", "zfs", "", "xfs2"}) {
        EXPECT_FALSE(s_fsOk(no)) << no;
    }
}

TEST(SysutilHelpers, NonBlockingAndTemporaryFiles) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EQ(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(s_setnonblocking(p[0]), 0);
    EXPECT_NE(fcntl(p[0], F_GETFL) & O_NONBLOCK, 0);
    char c;
    errno = 0;
    // The write end is still open, so the empty pipe gives EAGAIN. Were it closed, read would
    // return 0 for end of file.
    EXPECT_EQ(read(p[0], &c, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(p[0]);
    close(p[1]);
    EXPECT_EQ(s_setnonblocking(p[0]), -1);

    // The function takes no size, so the caller must supply 22 bytes: 13 for "/tmp/vantrel.", 8
    // for the varying part and the terminator. The open descriptor and the file are both the
    // caller's to clean up.
    char name[22];
    int fd = s_mkstemp(name);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(strlen(name), 21u);
    EXPECT_EQ(std::string(name).substr(0, 13), "/tmp/vantrel.");
    EXPECT_NE(std::string(name).substr(13), "XXXXXXXX");
    EXPECT_TRUE(fs::exists(name));
    close(fd);
    unlink(name);
}

TEST(SysutilHelpers, ResolverFillsCallerStorage) {
    struct servent s;
    struct servent* sr = nullptr;
    struct hostent h;
    struct hostent* r = nullptr;
    char buf[1024];
    int herr = -1;
    ASSERT_EQ(s_gethostbyname("localhost", &h, buf, sizeof buf, &r, &herr), 0);
    ASSERT_EQ(r, &h);
    EXPECT_EQ(h.h_addrtype, AF_INET);
    ASSERT_NE(h.h_addr_list[0], nullptr);
    // The entry's storage is the caller's buffer.
    EXPECT_GE(h.h_name, buf);
    EXPECT_LT(h.h_name, buf + sizeof buf);
    char small[4];
    errno = 0;
    // Four bytes cannot hold the entry; the caller learns this from ERANGE and a null result, and
    // could retry with more room.
    EXPECT_EQ(s_gethostbyname("localhost", &h, small, sizeof small, &r), -1);
    EXPECT_EQ(r, nullptr);
    EXPECT_EQ(errno, ERANGE);

    EXPECT_EQ(s_getservbyname("no-such-service-here", "tcp", &s, buf, sizeof buf, &sr), -1);
    EXPECT_EQ(sr, nullptr);
    // Services come from /etc/services, which a bare machine may lack.
    if (getservbyname("http", "tcp") == nullptr) GTEST_SKIP() << "no services database";
    // The protocol is given in capitals and must still match the database's "tcp". The port in the
    // entry is in network byte order, which is why ntohs is applied below.
    ASSERT_EQ(s_getservbyname("http", "TCP", &s, buf, sizeof buf, &sr), 0);
    ASSERT_EQ(sr, &s);
    EXPECT_EQ(ntohs(static_cast<uint16_t>(s.s_port)), 80);
    EXPECT_STREQ(s.s_proto, "tcp");
}

TEST(SysutilHelpers, HostNameIsLowerCase) {
    char expected[256];
    ASSERT_EQ(gethostname(expected, sizeof expected), 0);
    for (char* c = expected; *c; c++) *c = static_cast<char>(tolower(*c));
    char buf[256];
    ASSERT_EQ(s_gethostname(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, expected);
}

TEST(SysutilHelpers, OsInfoDescribesThisMachine) {
    char sysname[256], release[256], version[256], machine[256], model[128];
    // The outputs start with values that the checks below reject, so a field the function leaves
    // untouched is noticed.
    char flag = 9;
    long long mem = 0, uptime = -1;
    int ncpu = 0;
    s_get_os_info(sysname, release, version, machine, &flag, &mem, &uptime, model, &ncpu);
    EXPECT_STREQ(sysname, "Linux");
    EXPECT_NE(release[0], '\0');
    EXPECT_NE(version[0], '\0');
    EXPECT_NE(machine[0], '\0');
    EXPECT_EQ(flag, 0);
    EXPECT_GT(mem, 64LL << 20);
    EXPECT_GT(uptime, 0);
    EXPECT_NE(model[0], '\0');
    EXPECT_EQ(ncpu, sysconf(_SC_NPROCESSORS_ONLN));
}

}  // namespace
