// The local file system: link resolution over fixture trees, path creation and
// removal, the chroot prefix, checksums against OpenSSL, the files' failure
// reports, per-thread error state, and the in-memory file.

#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "runtime/sysutil.h"
#include "runtime/unixvfs.h"
#include "tests/support/tmpdir.h"

namespace {

namespace fs = std::filesystem;

// A fresh directory for one test, removed with everything in it when the object goes.
struct TempDir {
    std::string path;
    TempDir() {
        std::string tmpl = testtmp::path("vfs_test.XXXXXX");
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
        char* made = mkdtemp(tmpl.data());
        EXPECT_NE(made, nullptr);
        // Resolved, so that expected results carry no link of the machine's.
        path = fs::canonical(made).string();
    }
    ~TempDir() {
        // With an error code remove_all reports a failure instead of throwing, which matters in a
        // destructor. Links inside the tree are removed without touching their targets.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    // Plain joining of text, so a trailing slash in `rel` is kept; the tests that need one rely on
    // this.
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

void writeFile(const std::string& path, const std::string& data = "data") {
    // The temporary stream closes at the end of the statement, so the data is in the file when the
    // function returns.
    std::ofstream(path, std::ios::binary) << data;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts lines of a log file holding `text`.
int logLines(const std::string& path, const std::string& text) {
    // Counts a line once however often the text occurs in it. A file that cannot be opened gives
    // 0.
    std::ifstream in(path);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) n += line.find(text) != std::string::npos;
    return n;
}

// The reference digest as lower-case hex, computed apart from the code under test.
std::string opensslMd5(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr), 1);
    char hex[33];
    // Two digits and a NUL for each byte, and the next round overwrites that NUL. After 16 bytes
    // the text fills 32 characters and the last NUL the 33rd.
    for (unsigned i = 0; i < 16; i++) snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    return hex;
}

// Gives a test its own file system object, directory and log file. Because the log starts empty,
// the line counts in a test cover only what that test caused.
class VfsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        logPath_ = t_ / "log";
        writeFile(logPath_, "");
        setLog(logPath_.c_str());
    }
    // The log stays on the file: the directory goes with the fixture, and the
    // next fixture points it elsewhere.
    UnixVfs vfs_;
    TempDir t_;
    std::string logPath_;
};

// ---- realPath ------------------------------------------------------------------

TEST_F(VfsTest, RealPathResolvesFixtureTreesOfLinks) {
    // Builds a tree with one real file, real/dir/file, and links that lead to it in different
    // ways, or nowhere. The link updir inside real/dir points to ../dir, which is real/dir again,
    // so it can be repeated in a path without leaving the directory.
    fs::create_directories(t_ / "real/dir");
    writeFile(t_ / "real/dir/file");
    fs::create_directory_symlink("real/dir", t_ / "rel");       // relative
    fs::create_directory_symlink(t_ / "real/dir", t_ / "abs");  // absolute
    fs::create_symlink("chain2", t_ / "chain1");                // chain of three
    fs::create_symlink("rel", t_ / "chain2");
    fs::create_directory_symlink("../dir", t_ / "real/dir/updir");  // climbs back
    fs::create_symlink("file", t_ / "real/dir/filelink");           // to a file
    fs::create_symlink("loop2", t_ / "loop1");
    fs::create_symlink("loop1", t_ / "loop2");
    fs::create_symlink("missing", t_ / "dangling");
    const std::string real = t_ / "real/dir/file";
    // Kept in a named string because the table stores only a pointer to its characters.
    const std::string absLink = t_ / "abs/filelink";

    // One call and its outcome. In the table, "abs/.." gives real and not the temporary directory,
    // because the link is followed before the ".." is applied; dropping "abs/.." as text would
    // give the wrong parent.
    struct Case {
        std::string base;
        const char* link;  // null: resolve `base` itself
        std::string want;  // empty: fails
        int err;
    } cases[] = {
        {t_ / "rel/file", nullptr, real, 0},
        {t_ / "abs/file", nullptr, real, 0},
        {t_ / "chain1/file", nullptr, real, 0},
        {t_ / "real/dir/updir/updir/filelink", nullptr, real, 0},
        {t_ / "real/./dir//../dir/file", nullptr, real, 0},
        {t_ / "abs/..", nullptr, t_ / "real", 0},
        // A relative link is taken from the directory of its base.
        {t_ / "anything", "rel/file", real, 0},
        {t_ / "x", absLink.c_str(), real, 0},
        {t_ / "loop1", nullptr, "", ELOOP},
        {t_ / "dangling", nullptr, "", ENOENT},
        {t_ / "real/nothing/file", nullptr, "", ENOENT},
        {"/..", nullptr, "", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base + " + " + (c.link ? c.link : "(null)"));
        // Filled anew for each case, so a result left over from the case before cannot pass.
        char out[4096] = "unchanged";
        int rc = vfs_.realPath(out, sizeof out, c.base.c_str(), c.link, false);
        if (c.want.empty()) {
            EXPECT_EQ(rc, -1);
            EXPECT_EQ(vfs_.getLastError(), c.err);
        } else {
            ASSERT_EQ(rc, 0) << vfs_.getErrorString();
            EXPECT_EQ(out, c.want);
        }
    }
    // The table has 12 cases, and each call logs its base at least once.
    EXPECT_GE(logLines(logPath_, "link relpath: base = "), 12);
    EXPECT_GE(logLines(logPath_, "relative link = "), 1);
}

TEST_F(VfsTest, RealPathOfTheRootIsEmpty) {
    // The root comes back as an empty string, not as "/". The filler shows that the call really
    // wrote it.
    char out[16] = "unchanged";
    ASSERT_EQ(vfs_.realPath(out, sizeof out, "/", nullptr, false), 0);
    EXPECT_STREQ(out, "");
}

TEST_F(VfsTest, RealPathFollowsTwentyNineLinksAndRefusesThirty) {
    writeFile(t_ / "target");
    // l1 -> l2 -> ... -> lN -> target: N links take N + 1 passes.
    auto chain = [&](const std::string& prefix, int n) {
        // Link i points to link i + 1 by its bare name, as they share a directory, and the last
        // one points to the target.
        for (int i = 1; i <= n; i++) {
            std::string next = i == n ? "target" : prefix + std::to_string(i + 1);
            fs::create_symlink(next, t_ / (prefix + std::to_string(i)));
        }
        return t_ / (prefix + "1");
    };
    char out[4096];
    // 29 links need 30 passes, which is still accepted; one link more needs 31 and is reported as
    // a loop although the chain does end.
    EXPECT_EQ(vfs_.realPath(out, sizeof out, chain("a", 29).c_str(), nullptr, false), 0);
    EXPECT_EQ(out, t_ / "target");
    EXPECT_EQ(vfs_.realPath(out, sizeof out, chain("b", 30).c_str(), nullptr, false), -1);
    EXPECT_EQ(vfs_.getLastError(), ELOOP);
}

TEST_F(VfsTest, RealPathRefusesWhatItCannotStart) {
    char out[4096];
    // Plants an error value, so the check at the end can tell that the refused calls left the
    // error state alone.
    vfs_.setError(EBADF, -1);
    // A relative base without a slash gives a relative start path.
    EXPECT_EQ(vfs_.realPath(out, sizeof out, "nodir", "file", false), -1);
    EXPECT_EQ(vfs_.realPath(out, sizeof out, "relative/path", nullptr, false), -1);
    EXPECT_EQ(vfs_.getLastError(), EBADF);  // nothing recorded
}

TEST_F(VfsTest, RealPathDoesNotCutAResultThatDoesNotFit) {
    fs::create_directories(t_ / "longer-name");
    // Too small for the full path. The call must fail and leave the buffer as it was, since a cut
    // path could name another file.
    char out[8] = "same";
    EXPECT_EQ(vfs_.realPath(out, sizeof out, (t_ / "longer-name").c_str(), nullptr, false), -1);
    EXPECT_EQ(vfs_.getLastError(), ENAMETOOLONG);
    EXPECT_STREQ(out, "same");
}

// ---- chroot ----------------------------------------------------------------------

TEST_F(VfsTest, ChrootPrefixRewritesAbsolutePathsOnly) {
    // A separate object, so the prefix does not affect the fixture's own file system.
    UnixVfs jail;
    char buf[4096];
    // With no prefix set, the path comes back unchanged.
    EXPECT_STREQ(jail.adjustForChroot(buf, sizeof buf, "/x"), "/x");
    ASSERT_EQ(jail.chroot("/jail"), 0);
    EXPECT_STREQ(jail.getChroot(), "/jail");
    // The ".." parts are worked out before the prefix is put in front, and they stop at the root.
    // "/a/../../etc/passwd" first becomes "/etc/passwd" and then "/jail/etc/passwd", so climbing
    // cannot leave the prefix.
    struct Case {
        const char* path;
        const char* want;
    } cases[] = {
        {"/x", "/jail/x"}, {"//x", "/jail/x"},     {"/a/../../etc/passwd", "/jail/etc/passwd"},
        {"/..", "/jail/"}, {"x/../..", "x/../.."},  // relative: never changed
    };
    for (const Case& c : cases) EXPECT_STREQ(jail.adjustForChroot(buf, sizeof buf, c.path), c.want);
    char small[8];
    // "/jail/longer" needs 13 bytes with its NUL, and the buffer has 8. The result is null, not a
    // shortened path.
    EXPECT_EQ(jail.adjustForChroot(small, sizeof small, "/longer"), nullptr);
    // A null prefix switches the rewriting off again.
    jail.chroot(nullptr);
    EXPECT_EQ(jail.getChroot(), nullptr);
}

TEST_F(VfsTest, ChrootFlagKeepsOperationsInsideThePrefix) {
    fs::create_directories(t_ / "root/etc");
    writeFile(t_ / "root/etc/conf", "inside");
    UnixVfs jail;
    // The temporary directory becomes the root of the jail, so "/root/etc/conf" there is
    // root/etc/conf below it on the real disk.
    jail.chroot(t_.path.c_str());
    std::string inside = "/root";  // t_/root seen from the jail

    VfsFile* f = nullptr;
    // The path holds more ".." parts than there are levels above it in the jail. They stop at the
    // jail's root, and the file is still found.
    ASSERT_EQ(jail.open((inside + "/../../../root/etc/conf").c_str(), &f, O_RDONLY, 0, true), 0);
    // Zeroed, and read with one byte less than its size, so the text stays terminated.
    char buf[16] = {};
    EXPECT_EQ(f->read(buf, sizeof buf - 1), 6);
    EXPECT_STREQ(buf, "inside");
    delete f;
    // Without the flag the same text is the machine's path.
    EXPECT_EQ(jail.open("/root/etc/conf", &f, O_RDONLY, 0, false), -1);

    ASSERT_EQ(jail.mkdirPath("/root/new/deeper", 0755, true), 0);
    EXPECT_TRUE(fs::is_directory(t_ / "root/new/deeper"));
    // Only the place of the link gets the prefix. The stored target, "/root/etc", makes sense just
    // inside the jail.
    ASSERT_EQ(jail.symlink("/root/etc", "/root/link", true), 0);
    EXPECT_EQ(fs::read_symlink(t_ / "root/link"), "/root/etc");  // the target as given
    // realPath resolves the absolute link inside the prefix.
    char out[4096];
    // The result is again a path as seen from the jail, without the prefix.
    ASSERT_EQ(jail.realPath(out, sizeof out, "/root/link/conf", nullptr, false), 0);
    EXPECT_STREQ(out, "/root/etc/conf");
    ASSERT_EQ(jail.rename("/root/etc/conf", "/root/new/conf", true), 0);
    EXPECT_TRUE(fs::exists(t_ / "root/new/conf"));
    // The modification time goes to the file the status was read from.
    ASSERT_EQ(jail.setTLM("/root/new/conf", 1500000000123LL, true), 0);
    struct stat st;
    ASSERT_EQ(jail.stat("/root/new/conf", &st, true), 0);
    EXPECT_EQ(s_fixFileTime(&st.st_mtim), 1500000000123LL);
    EXPECT_EQ(jail.isSameFileSystem("/root", "/root/new", true), 1);
    ASSERT_EQ(jail.removePath("/root/new", true), 0);
    EXPECT_FALSE(fs::exists(t_ / "root/new"));
    EXPECT_TRUE(fs::exists(t_ / "root/etc"));
}

// ---- mkdir, mkdirPath, removePath ------------------------------------------------

TEST_F(VfsTest, MkdirPathCreatesEachMissingLevel) {
    // Only "a" exists beforehand, so b and c must both be made in one call.
    fs::create_directory(t_ / "a");
    ASSERT_EQ(vfs_.mkdirPath((t_ / "a/b/c").c_str(), 0750, false), 0);
    EXPECT_TRUE(fs::is_directory(t_ / "a/b/c"));
    // Looks at the level in between: the requested mode 0750 applies there, not only to the last
    // directory.
    EXPECT_EQ(fs::status(t_ / "a/b").permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Again, and with a trailing slash: existing levels are no error.
    EXPECT_EQ(vfs_.mkdirPath((t_ / "a/b/c/").c_str(), 0750, false), 0);
    // A file in the way passes as existing, and the level below it fails.
    writeFile(t_ / "a/file");
    // The last argument says whether an existing entry counts as success. It is true here, and the
    // same kind of call with false further down fails with EEXIST.
    EXPECT_EQ(vfs_.mkdir((t_ / "a/file").c_str(), 0755, false, true), 0);
    // Level "x" cannot be made below a plain file, so the error is ENOTDIR.
    EXPECT_EQ(vfs_.mkdirPath((t_ / "a/file/x/y").c_str(), 0755, false), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOTDIR);
    EXPECT_EQ(vfs_.mkdir((t_ / "a").c_str(), 0755, false, false), -1);
    EXPECT_EQ(vfs_.getLastError(), EEXIST);
}

TEST_F(VfsTest, MkdirPathCreatesARelativePathsFirstLevel) {
    // The working directory belongs to the whole process. It is saved here and restored before the
    // result is checked, so that a failure does not leave the process in a directory about to be
    // removed.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(t_.path.c_str()), 0);
    int rc = vfs_.mkdirPath("r/s", 0755, false);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(fs::is_directory(t_ / "r/s"));
}

TEST_F(VfsTest, RemovePathRemovesTreesButNeverFollowsLinks) {
    // Sets up a directory outside the tree and two links to it, one deep inside the tree and one
    // beside it. If a link were followed during removal, the file "keep" would vanish.
    fs::create_directories(t_ / "outside/dir");
    writeFile(t_ / "outside/dir/keep");
    fs::create_directories(t_ / "tree/sub/deeper");
    writeFile(t_ / "tree/file");
    writeFile(t_ / "tree/sub/deeper/file");
    fs::create_directory_symlink(t_ / "outside/dir", t_ / "tree/sub/out");
    fs::create_directory_symlink(t_ / "outside/dir", t_ / "toplink");

    ASSERT_EQ(vfs_.removePath((t_ / "tree").c_str(), false), 0);
    // symlink_status looks at the entry itself, so a link left behind would be noticed even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(t_ / "tree")));
    // A link named with a trailing slash goes itself, not what it points at.
    ASSERT_EQ(vfs_.removePath((t_ / "toplink/").c_str(), false), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t_ / "toplink")));
    EXPECT_TRUE(fs::exists(t_ / "outside/dir/keep"));
    // A plain file is accepted as well as a directory.
    ASSERT_EQ(vfs_.removePath((t_ / "outside/dir/keep").c_str(), false), 0);
    EXPECT_FALSE(fs::exists(t_ / "outside/dir/keep"));

    EXPECT_EQ(vfs_.removePath((t_ / "missing").c_str(), false), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOENT);
    // The same failure has a second number, read with a separate call; ENOENT gives 15.
    EXPECT_EQ(vfs_.getVantrelError(), 15);
    EXPECT_NE(vfs_.getErrorString(), nullptr);
}

TEST_F(VfsTest, RemovePathReportsTheFirstFailure) {
    fs::create_directories(t_ / "tree/locked");
    writeFile(t_ / "tree/locked/file");
    // mkdtemp makes the directory for its owner only. Opening it and "tree" to everyone leaves
    // "locked" as the obstacle when the test runs under another user.
    chmod(t_.path.c_str(), 0777);
    chmod((t_ / "tree").c_str(), 0777);
    // Without write permission on this directory the file in it cannot be unlinked, which gives
    // EACCES.
    chmod((t_ / "tree/locked").c_str(), 0555);
    // Checks the result and the recorded error together, because in the forked case both exist
    // only in the child.
    auto attempt = [&] {
        return vfs_.removePath((t_ / "tree").c_str(), false) == -1 && vfs_.getLastError() == EACCES;
    };
    if (geteuid() != 0) {
        EXPECT_TRUE(attempt());
        return;
    }
    // Root removes from read-only directories: try as an unprivileged user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group must go first: once the user id is no longer root, the process may not change
        // its group. Exit code 2 tells a failed switch from a failed attempt, which gives 1.
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
        // _exit ends the child without running destructors or exit handlers, so it neither removes
        // the shared directory nor carries on with the remaining tests.
        _exit(attempt() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // The file that could not be removed must still be in place.
    EXPECT_TRUE(fs::exists(t_ / "tree/locked/file"));
}

// ---- open and files ----------------------------------------------------------------

TEST_F(VfsTest, OpenForWritingWithCreateAndNoModeIsALogicError) {
    // As in the realPath test, a planted error shows that the refusal records nothing of its own.
    vfs_.setError(EBADF, -1);
    // A made-up pointer that is compared but not used, to show that a failed open leaves the
    // caller's variable alone.
    VfsFile* f = reinterpret_cast<VfsFile*>(0x1);
    EXPECT_EQ(vfs_.open((t_ / "new").c_str(), &f, O_WRONLY | O_CREAT, 0, false), -1);
    EXPECT_EQ(f, reinterpret_cast<VfsFile*>(0x1));
    EXPECT_FALSE(fs::exists(t_ / "new"));
    EXPECT_EQ(vfs_.getLastError(), EBADF);
    EXPECT_EQ(logLines(logPath_, "Logic error: cannot open file with O_CREAT and no perms"), 1);
    // Read-only with O_CREAT goes to the system.
    f = nullptr;
    // Mode 0 gives a new file without permissions, but they do not apply to the descriptor
    // returned by the call that creates it, so the open succeeds.
    ASSERT_EQ(vfs_.open((t_ / "new").c_str(), &f, O_RDONLY | O_CREAT, 0, false), 0);
    EXPECT_TRUE(fs::exists(t_ / "new"));
    delete f;
    EXPECT_EQ(vfs_.open((t_ / "none/x").c_str(), &f, O_RDONLY, 0, false), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOENT);
}

TEST_F(VfsTest, FileWritesReadsSeeksAndClosesOnce) {
    VfsFile* f = nullptr;
    ASSERT_EQ(vfs_.open((t_ / "f").c_str(), &f, O_RDWR | O_CREAT, 0600, false), 0);
    // Deletes the file object even when one of the fatal checks below ends the test early.
    std::unique_ptr<VfsFile> own(f);
    EXPECT_EQ(f->write("hello world", 11), 11);
    // An empty write succeeds and returns 0.
    EXPECT_EQ(f->write("x", 0), 0);
    ASSERT_EQ(f->seek(6), 0);
    char buf[8] = {};
    EXPECT_EQ(f->read(buf, 5), 5);
    EXPECT_STREQ(buf, "world");
    // The read before took the last byte, so this one returns 0 for the end of the file, not an
    // error.
    EXPECT_EQ(f->read(buf, 5), 0);
    EXPECT_EQ(f->close(), 0);
    // After the first close the descriptor is -1. The second close then succeeds without closing a
    // number the system may have handed out again.
    EXPECT_EQ(f->getFd(), -1);
    EXPECT_EQ(f->close(), 0);
    EXPECT_EQ(readFile(t_ / "f"), "hello world");
}

TEST_F(VfsTest, FileFailuresAreRecordedInItsFileSystem) {
    VfsFile* f = nullptr;
    // A full device.
    ASSERT_EQ(vfs_.open("/dev/full", &f, O_WRONLY, 0, false), 0);
    // The device /dev/full refuses writes with ENOSPC, which gives a full disk without filling
    // one.
    EXPECT_EQ(f->write("abc", 3), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOSPC);
    delete f;

    // A sealed memory file refuses writes with EPERM, which reads as ENOSPC.
    int fd = memfd_create("vfs_test", MFD_ALLOW_SEALING);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    // The two flags say whether the file counts as open for reading and for writing. With writing
    // set, the refusal comes from the kernel's seal and not from the flag.
    UnixFile sealed(&vfs_, fd, false, true);
    EXPECT_EQ(sealed.write("abc", 3), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOSPC);

    // Seeking a pipe fails, and says so.
    int p[2];
    // The test takes the read end of a pipe, because a pipe has no position and seeking it fails
    // with ESPIPE.
    ASSERT_EQ(pipe(p), 0);
    UnixFile pipeEnd(&vfs_, p[0], true, false);
    close(p[1]);
    EXPECT_EQ(pipeEnd.seek(10), -1);
    EXPECT_EQ(vfs_.getLastError(), ESPIPE);
    // Writing to a file opened for reading is logged and done all the same.
    EXPECT_EQ(pipeEnd.write("x", 1), -1);
    EXPECT_EQ(vfs_.getLastError(), EBADF);
    // Exactly one line: the writes to /dev/full and to the sealed file were allowed by their flags
    // and logged nothing.
    EXPECT_EQ(logLines(logPath_, "Logic error: writing to a file not open for write"), 1);

    // Reading a file opened for writing is logged and done all the same; one
    // opened read-only reads without a line.
    char c;
    writeFile(t_ / "r", "r");
    ASSERT_EQ(vfs_.open((t_ / "r").c_str(), &f, O_RDONLY, 0, false), 0);
    EXPECT_EQ(f->read(&c, 1), 1);
    delete f;
    ASSERT_EQ(vfs_.open((t_ / "w").c_str(), &f, O_WRONLY | O_CREAT, 0600, false), 0);
    EXPECT_EQ(f->read(&c, 1), -1);
    EXPECT_EQ(vfs_.getLastError(), EBADF);
    // Again exactly one line, so the read from the file opened for reading did not add any.
    EXPECT_EQ(logLines(logPath_, "Logic error: reading from file not open for read"), 1);
    delete f;
}

TEST_F(VfsTest, Md5sumMatchesOpenSsl) {
    // The fixed seed gives the same bytes on each run. The length, 100003, is not a multiple of 64
    // or 4096, so the digest has to handle a partial block at the end.
    std::mt19937 rng(7);
    std::string bytes(100003, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    writeFile(t_ / "data", bytes);
    VfsFile* f = nullptr;
    ASSERT_EQ(vfs_.open((t_ / "data").c_str(), &f, O_RDONLY, 0, false), 0);
    std::unique_ptr<VfsFile> own(f);
    // The sizes 4096 and 4097 lie on both sides of a block limit. From 90000 a length of 1 << 30
    // leaves 100003 - 90000 = 10003 bytes. A length of 0 or below digests nothing and gives the
    // MD5 of empty input.
    struct Case {
        long long from;
        int len;
        size_t want;  // bytes digested
    } cases[] = {
        {0, 100003, 100003},
        {0, 4096, 4096},
        {0, 4097, 4097},
        {17, 50000, 50000},
        {90000, 1 << 30, 10003},  // past the end: what is there
        {100003, 100, 0},         // at the end
        {5, 0, 0},
        {5, -3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        // md5sum starts from the file's current position, so the position is set again for each
        // case.
        ASSERT_EQ(f->seek(c.from), 0);
        char out[33];
        ASSERT_EQ(f->md5sum(c.len, out), 0);
        EXPECT_EQ(out, opensslMd5(bytes.substr(c.from, c.want)));
    }
    // A failing read leaves `out` untouched.
    VfsFile* w = nullptr;
    // A file opened only for writing makes the read inside md5sum fail.
    ASSERT_EQ(vfs_.open((t_ / "wo").c_str(), &w, O_WRONLY | O_CREAT, 0600, false), 0);
    char out[33] = "untouched";
    EXPECT_EQ(w->md5sum(10, out), -1);
    EXPECT_STREQ(out, "untouched");
    delete w;
}

// ---- other path operations ------------------------------------------------------------

TEST_F(VfsTest, PathOperationsReportTheirResults) {
    fs::create_directories(t_ / "d/sub");
    writeFile(t_ / "d/f");
    VfsDirectory* dir = nullptr;
    ASSERT_EQ(vfs_.opendir((t_ / "d").c_str(), &dir, false), 0);
    // A set of strings: the system lists entries in no fixed order, and the names are copied as
    // they are read.
    std::set<std::string> names;
    while (const char* n = dir->readNext()) names.insert(n);
    delete dir;
    // The entries "." and ".." are passed on and not filtered, so callers must skip them.
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "f", "sub"}));
    EXPECT_EQ(vfs_.opendir((t_ / "d/f").c_str(), &dir, false), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOTDIR);

    fs::create_symlink("0123456789", t_ / "link");
    // Room for 4 of the 10 characters and a NUL. Unlike the system's readlink, the result is
    // terminated; the return value counts what was copied.
    char buf[5];
    EXPECT_EQ(vfs_.readLink((t_ / "link").c_str(), buf, sizeof buf, false), 4);
    EXPECT_STREQ(buf, "0123");

    EXPECT_EQ(vfs_.isSameFileSystem(t_.path.c_str(), (t_ / "d").c_str(), false), 1);
    // /proc is a mount of its own. The three results are 1 for the same file system, 0 for
    // another, and -1 when a path cannot be read.
    EXPECT_EQ(vfs_.isSameFileSystem(t_.path.c_str(), "/proc", false), 0);
    EXPECT_EQ(vfs_.isSameFileSystem(t_.path.c_str(), (t_ / "none").c_str(), false), -1);

    // The mode carries the bit for a regular file, as a value taken from st_mode would. The check
    // below shows that the permission bits come out as 0640.
    ASSERT_EQ(vfs_.chmod((t_ / "d/f").c_str(), 0100640, false), 0);
    struct stat st;
    ASSERT_EQ(vfs_.lstat((t_ / "d/f").c_str(), &st, false), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(vfs_.access((t_ / "d/f").c_str(), R_OK, false), 0);
    ASSERT_EQ(vfs_.unlink((t_ / "d/f").c_str(), false), 0);
    EXPECT_EQ(vfs_.unlink((t_ / "d/f").c_str(), false), -1);
    EXPECT_EQ(vfs_.stat((t_ / "d/f").c_str(), &st, false), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOENT);
}

TEST_F(VfsTest, SetTlmKeepsTheAccessTime) {
    writeFile(t_ / "f");
    // Access time first, then modification time. The odd nanoseconds would be lost if setTLM
    // rewrote the access time in whole seconds or milliseconds.
    struct timespec times[2] = {{1000000000, 123456789}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (t_ / "f").c_str(), times, 0), 0);
    // 1600000000 seconds and 999 milliseconds; the fraction must survive the way there and back.
    ASSERT_EQ(vfs_.setTLM((t_ / "f").c_str(), 1600000000999LL, false), 0);
    struct stat st;
    ASSERT_EQ(stat((t_ / "f").c_str(), &st), 0);
    EXPECT_EQ(st.st_atim.tv_sec, 1000000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    EXPECT_EQ(s_fixFileTime(&st.st_mtim), 1600000000999LL);
    EXPECT_EQ(vfs_.setTLM((t_ / "none").c_str(), 0, false), -1);
    EXPECT_EQ(vfs_.getLastError(), ENOENT);
}

TEST_F(VfsTest, ExpandSpecialDirectoryReplacesOnlyAHomePrefix) {
    char out[4096];
    // The part replaced is "${HOME}" followed by a slash. Standing alone, as in the next case, it
    // is copied unchanged.
    ASSERT_EQ(vfs_.expandSpecialDirectory("${HOME}/x/y", out, sizeof out), 0);
    // The expected directory comes from the user database for the effective user, so the result
    // does not depend on the HOME variable.
    struct passwd* pw = getpwuid(geteuid());
    ASSERT_NE(pw, nullptr);
    EXPECT_EQ(std::string(out), std::string(pw->pw_dir) + "/x/y");
    ASSERT_EQ(vfs_.expandSpecialDirectory("${HOME}", out, sizeof out), 0);
    EXPECT_STREQ(out, "${HOME}");
    ASSERT_EQ(vfs_.expandSpecialDirectory("/plain", out, sizeof out), 0);
    EXPECT_STREQ(out, "/plain");
    // "/plain" needs 7 bytes with its NUL, so the copy fails even though nothing had to be
    // replaced.
    char small[4];
    EXPECT_EQ(vfs_.expandSpecialDirectory("/plain", small, sizeof small), -1);
    EXPECT_EQ(vfs_.getLastError(), ENAMETOOLONG);
}

TEST_F(VfsTest, GetAclWithoutTheIdentityLayerFails) {
    writeFile(t_ / "f");
    // The hook is shared by the whole process, so its old value is put back as soon as the case
    // without it is done.
    auto saved = VfsHooks::createUNIXAcl;
    VfsHooks::createUNIXAcl = nullptr;
    // The file exists, so only the empty hook can make this call fail.
    EXPECT_EQ(vfs_.getAcl((t_ / "f").c_str(), nullptr, false), nullptr);
    EXPECT_EQ(vfs_.getLastError(), ENOSYS);
    VfsHooks::createUNIXAcl = saved;
    EXPECT_EQ(vfs_.getAcl((t_ / "none").c_str(), nullptr, false), nullptr);
    EXPECT_EQ(vfs_.getLastError(), ENOENT);
}

// ---- the process's file system and its error state --------------------------------------

TEST(NativeFileSystemTest, StaysValidAcrossDisposes) {
    // Both calls must give the same object. Disposing of it, even twice, must leave it usable,
    // which the third call checks.
    Vfs* a = getNativeFileSystem();
    Vfs* b = getNativeFileSystem();
    EXPECT_EQ(a, b);
    Vfs::dispose(a);
    Vfs::dispose(b);
    Vfs* c = getNativeFileSystem();
    EXPECT_EQ(c, a);
    EXPECT_TRUE(c->supportsMd5());
    Vfs::dispose(c);
    // The cast picks the overload for files; a null one must be accepted without a crash.
    Vfs::dispose(static_cast<VfsFile*>(nullptr));
}

TEST(NativeFileSystemTest, ErrorStateIsPerThreadStress) {
    Vfs* fs = getNativeFileSystem();
    // Atomic because both threads may set it. The result is checked once, after both have been
    // joined.
    std::atomic<bool> wrong{false};
    auto worker = [&](const char* path, int want) {
        struct stat st;
        for (int i = 0; i < 2000; i++) {
            // Both threads fail on the same object with different errors. If the error state were
            // shared, one thread would now and then read the other's number.
            if (fs->stat(path, &st, false) != -1 || fs->getLastError() != want ||
                fs->getErrorString() == nullptr)
                wrong = true;
        }
    };
    std::thread a(worker, "/nonexistent/vfs_test", ENOENT);
    // /dev/null is not a directory, so a path below it gives ENOTDIR and not ENOENT.
    std::thread b(worker, "/dev/null/x", ENOTDIR);
    a.join();
    b.join();
    EXPECT_FALSE(wrong);
    Vfs::dispose(fs);
}

TEST(NativeFileSystemTest, EachThreadReadsBackItsOwnLastFailure) {
    UnixVfs vfs;
    struct stat st;
    // Leaves ENOENT in the main thread, which the new thread must not see and must not overwrite.
    ASSERT_EQ(vfs.stat("/nonexistent/vfs_test", &st, false), -1);
    int before = -1, after = -1;
    std::string text;
    // The thread is joined at once, so it can write to these local variables without a lock.
    std::thread([&] {
        before = vfs.getLastError();  // nothing failed in this thread yet
        vfs.stat("/dev/null/x", &st, false);
        after = vfs.getLastError();
        text = vfs.getErrorString();
    }).join();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, ENOTDIR);
    EXPECT_EQ(text, strerror(ENOTDIR));
    // The main thread still reads its own earlier failure, in number and in text.
    EXPECT_EQ(vfs.getLastError(), ENOENT);
    EXPECT_STREQ(vfs.getErrorString(), strerror(ENOENT));
}

// A file system destroyed after its thread's error state (a static one at exit
// comes after the main thread's thread-locals) must not touch that state.
TEST(NativeFileSystemTest, FileSystemOutlivingItsThreadsErrorStateIsDestroyedSafely) {
    std::thread([] {
        // Thread-local objects are destroyed in the reverse order of their construction. This one
        // comes first, so it goes last, after the error state made by the failing call below. The
        // test passes if the thread ends without a crash.
        thread_local UnixVfs early;  // made before the thread's error state
        struct stat st;
        EXPECT_EQ(early.stat("/nonexistent/vfs_test", &st, false), -1);
        EXPECT_EQ(early.getLastError(), ENOENT);
    }).join();
}

// ---- MemoryFile -------------------------------------------------------------------------

TEST(MemoryFileTest, CollectsWritesAndReadsNothingBack) {
    MemoryFile m;
    // The builder is made by writing; before that there is none, and callers have to expect null.
    EXPECT_EQ(m.getBuilder(), nullptr);
    // The count decides the length, so the NUL inside the text is stored like any other byte.
    EXPECT_EQ(m.write("ab\0c", 4), 4);
    EXPECT_EQ(m.write("def", -1), -1);  // the whole text, and -1 as given
    // The same return value as for -1, but here nothing is added. The 7 bytes checked below are
    // the 4 and 3 from the two writes before.
    EXPECT_EQ(m.write("x", -2), -1);
    ASSERT_NE(m.getBuilder(), nullptr);
    EXPECT_EQ(std::string(m.getBuilder()->get(), m.getBuilder()->length()),
              std::string("ab\0cdef", 7));
    char buf[4];
    EXPECT_EQ(m.read(buf, 4), -1);
    EXPECT_EQ(m.seek(3), 0);
    EXPECT_EQ(m.close(), 0);
    EXPECT_EQ(m.md5sum(3, buf), 0);
    EXPECT_EQ(m.getFd(), 0);
    // take hands the buffer to the caller, who releases it with free. The builder is left without
    // a buffer, so get returns null afterwards.
    char* taken = m.getBuilder()->take();
    // The length is given explicitly, because a string built from the pointer alone would end at
    // the NUL after "ab".
    EXPECT_EQ(std::string(taken, 7), std::string("ab\0cdef", 7));
    free(taken);
    EXPECT_EQ(m.getBuilder()->get(), nullptr);
}

}  // namespace
