// Recursive change of owner and recursive removal: status codes, links that
// point out of the tree, depth, and the permission-denied branches (run in a
// child that has dropped to an unprivileged user).

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/sysutil.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/sysutil_fs_test.XXXXXX";
        path = mkdtemp(tmpl);
        chmod(path.c_str(), 0755);  // reachable by the unprivileged child
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string operator/(const std::string& rel) const { return path + "/" + rel; }
};

void writeFile(const std::string& path) {
    std::ofstream(path) << "data";
}

struct stat lstatOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

// t/outside/{secret, dir/inner} and t/tree with a file, a subdirectory, and
// links (symbolic to the outside file and directory, hard to the outside
// file's neighbour) planted inside.
void buildTreeWithLinksOut(const TempDir& t) {
    fs::create_directories(t / "outside/dir");
    writeFile(t / "outside/secret");
    writeFile(t / "outside/dir/inner");
    fs::create_directories(t / "tree/sub/deeper");
    writeFile(t / "tree/file");
    writeFile(t / "tree/sub/deeper/file");
    fs::create_symlink(t / "outside/secret", t / "tree/link-to-file");
    fs::create_symlink(t / "outside/dir", t / "tree/sub/link-to-dir");
    fs::create_symlink("../../outside", t / "tree/relative-link");
    fs::create_symlink(t / "nowhere", t / "tree/dangling");
}

// Runs `op` in a child that has dropped to nobody; its status code comes back
// through the exit status.
int runAsNobody(const std::function<int()>& op) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(250);
        _exit(op());
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Removes a chain of single directories named `name` below `top`, by
// descriptor, since its full path is too long for path-based removal.
void removeChain(const char* parent, const char* top, const char* name) {
    int fd = open(parent, O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<int> fds{fd};
    const char* next = top;
    for (;;) {
        int child = openat(fds.back(), next, O_RDONLY | O_DIRECTORY);
        if (child < 0) break;
        fds.push_back(child);
        next = name;
    }
    // fds: parent, top, name, name, ...; remove from the deepest up.
    for (size_t i = fds.size() - 1; i > 0; i--) {
        close(fds[i]);
        EXPECT_EQ(unlinkat(fds[i - 1], i == 1 ? top : name, AT_REMOVEDIR), 0);
    }
    close(fds[0]);
}

class RecursiveOps : public ::testing::Test {
  protected:
    void TearDown() override { s_set_chroot_path(nullptr); }
};

TEST_F(RecursiveOps, MissingPathIsNotFound) {
    TempDir t;
    EXPECT_EQ(s_remove_path((t / "missing").c_str()), 15);
    EXPECT_EQ(s_chown_recursively((t / "missing").c_str(), getuid(), getgid()), 15);
    EXPECT_EQ(s_remove_path((t / "missing/below").c_str()), 15);
    writeFile(t / "file");
    // A file used as a directory is neither missing nor refused.
    EXPECT_EQ(s_remove_path((t / "file/below").c_str()), 34);
    EXPECT_EQ(s_remove_path(nullptr), 24);
}

TEST_F(RecursiveOps, RemoveLeavesNothingAndNothingOutside) {
    TempDir t;
    buildTreeWithLinksOut(t);
    ASSERT_EQ(link((t / "outside/dir/inner").c_str(), (t / "tree/hard").c_str()), 0);

    EXPECT_EQ(s_remove_path((t / "tree").c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "tree")));
    EXPECT_TRUE(fs::is_regular_file(t / "outside/secret"));
    EXPECT_TRUE(fs::is_regular_file(t / "outside/dir/inner"));
    EXPECT_EQ(fs::hard_link_count(t / "outside/dir/inner"), 1u);

    // A single file, and a symbolic link given as the path itself.
    writeFile(t / "single");
    EXPECT_EQ(s_remove_path((t / "single").c_str()), 0);
    EXPECT_FALSE(fs::exists(t / "single"));
    fs::create_symlink(t / "outside", t / "top-link");
    EXPECT_EQ(s_remove_path((t / "top-link").c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(t / "top-link")));
    EXPECT_TRUE(fs::is_regular_file(t / "outside/dir/inner"));
}

TEST_F(RecursiveOps, RemoveUnderChrootStaysInside) {
    TempDir t;
    buildTreeWithLinksOut(t);
    fs::rename(t / "tree", t / "jail");
    fs::create_directory(t / "jail/tree");
    s_set_chroot_path((t / "jail").c_str());
    EXPECT_EQ(s_remove_path("/../outside"), 15);  // lands on jail/outside
    EXPECT_EQ(s_remove_path("/tree/../../../tree"), 0);
    EXPECT_FALSE(fs::exists(t / "jail/tree"));
    EXPECT_TRUE(fs::exists(t / "jail/file"));
    EXPECT_TRUE(fs::is_regular_file(t / "outside/secret"));
}

TEST_F(RecursiveOps, ChownNeverFollowsLinksOut) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
    TempDir t;
    buildTreeWithLinksOut(t);
    EXPECT_EQ(s_chown_recursively((t / "tree").c_str(), kNobody, kNobody), 0);

    for (const char* inside :
         {"tree", "tree/file", "tree/sub", "tree/sub/deeper", "tree/sub/deeper/file",
          "tree/link-to-file", "tree/sub/link-to-dir", "tree/relative-link", "tree/dangling"}) {
        struct stat st = lstatOf(t / inside);
        EXPECT_EQ(st.st_uid, kNobody) << inside;
        EXPECT_EQ(st.st_gid, kNobody) << inside;
    }
    for (const char* outside : {"outside", "outside/secret", "outside/dir", "outside/dir/inner"}) {
        struct stat st = lstatOf(t / outside);
        EXPECT_EQ(st.st_uid, 0u) << outside;
        EXPECT_EQ(st.st_gid, 0u) << outside;
    }

    // A symbolic link given as the path is changed itself.
    fs::create_symlink(t / "outside/secret", t / "top-link");
    EXPECT_EQ(s_chown_recursively((t / "top-link").c_str(), 1234, 1234), 0);
    EXPECT_EQ(lstatOf(t / "top-link").st_uid, 1234u);
    EXPECT_EQ(lstatOf(t / "outside/secret").st_uid, 0u);
}

TEST_F(RecursiveOps, PathsBeyondTheLimitFailInsteadOfBeingCut) {
    TempDir t;
    // A chain of directories whose full path passes 4095 characters. Cutting
    // the path would have made the walk act on some other, shorter path.
    std::string name(200, 'd');
    std::string path = t / "deep";
    fs::create_directory(path);
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    size_t length = path.size();
    while (length <= 4200) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        length += name.size() + 1;
    }
    close(fd);

    EXPECT_EQ(s_remove_path((t / "deep").c_str()), 81);
    EXPECT_TRUE(fs::is_directory(t / ("deep/" + name)));
    EXPECT_EQ(s_chown_recursively((t / "deep").c_str(), getuid(), getgid()), 81);
    removeChain(t.path.c_str(), "deep", name.c_str());
}

TEST_F(RecursiveOps, PermissionDeniedInAnUnprivilegedChild) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
    TempDir t;
    // Root's, readable by all: nobody may neither change nor remove.
    fs::create_directories(t / "rootdir/sub");
    writeFile(t / "rootdir/file");
    writeFile(t / "rootdir/sub/file");
    // Root's and closed: nobody cannot even look inside.
    fs::create_directory(t / "closed");
    writeFile(t / "closed/file");
    chmod((t / "closed").c_str(), 0700);
    // Nobody's own directory holding a file of root's, in a directory of nobody's.
    fs::create_directories(t / "home/mine");
    writeFile(t / "home/mine/roots");
    ASSERT_EQ(chown((t / "home").c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(chown((t / "home/mine").c_str(), kNobody, kNobody), 0);

    struct Case {
        const char* what;
        std::function<int()> op;
    } cases[] = {
        {"chown a file of root's",
         [&] { return s_chown_recursively((t / "rootdir/file").c_str(), kNobody, kNobody); }},
        {"chown a tree of root's",
         [&] { return s_chown_recursively((t / "rootdir").c_str(), kNobody, kNobody); }},
        {"chown inside a closed directory",
         [&] { return s_chown_recursively((t / "closed/file").c_str(), kNobody, kNobody); }},
        {"chown own directory holding root's file",
         [&] { return s_chown_recursively((t / "home/mine").c_str(), kNobody, kNobody); }},
        {"remove a file from root's directory",
         [&] { return s_remove_path((t / "rootdir/file").c_str()); }},
        {"remove a tree of root's", [&] { return s_remove_path((t / "rootdir").c_str()); }},
        {"remove inside a closed directory",
         [&] { return s_remove_path((t / "closed/file").c_str()); }},
        {"remove a closed directory", [&] { return s_remove_path((t / "closed").c_str()); }},
    };
    for (const Case& c : cases) EXPECT_EQ(runAsNobody(c.op), 23) << c.what;

    // Nothing was changed or removed on the way.
    EXPECT_TRUE(fs::exists(t / "rootdir/file"));
    EXPECT_TRUE(fs::exists(t / "rootdir/sub/file"));
    EXPECT_TRUE(fs::exists(t / "closed/file"));
    EXPECT_EQ(lstatOf(t / "rootdir/file").st_uid, 0u);
    EXPECT_EQ(lstatOf(t / "home/mine/roots").st_uid, 0u);

    // What nobody owns, nobody can remove, root's file in it included.
    EXPECT_EQ(runAsNobody([&] { return s_remove_path((t / "home/mine").c_str()); }), 0);
    EXPECT_FALSE(fs::exists(t / "home/mine"));
}

}  // namespace
