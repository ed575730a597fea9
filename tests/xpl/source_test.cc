// Running script files and directory trees: which files run and in what
// order, the failures as log lines and status codes, link loops and paths that
// do not fit.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "object/any.h"
#include "runtime/direrror.h"
#include "tests/xpl/scriptrun.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace fs = std::filesystem;

namespace {

class SourceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char dir[] = "/tmp/xplsrcXXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        root = dir;
        // Each script appends its mark to `runs`.
        scope = new VarSet(nullptr);
        scopeRef.set(scope);
        scope->define("runs", new Any(""));
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }

    void write(const fs::path& path, const std::string& text) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }
    // A script that appends `mark` to `runs`.
    void script(const fs::path& path, const std::string& mark) {
        write(path, "runs = runs + \"" + mark + "\";\n");
    }

    int source(const fs::path& path, const char* displayName = "") {
        return Parser::source(nullptr, &scopeRef, path.c_str(), displayName);
    }
    std::string runs() const {
        const Any* v = scope->get("runs");
        return v != nullptr && v->getType() == Any::kString ? v->getString() : "<none>";
    }

    // The entries of a directory in the order the listing gives them.
    static std::vector<std::string> listing(const fs::path& dir) {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name != "." && name != "..") names.push_back(name);
            }
            closedir(d);
        }
        return names;
    }

    fs::path root;
    VarSet* scope = nullptr;
    ObjRef scopeRef;
};

}  // namespace

TEST_F(SourceTest, ADirectoryRunsItsScriptFilesInListingOrderAndNothingElse) {
    script(root / "a.js", "a");
    script(root / "b.txt", "b");
    script(root / ".js", "dot");
    script(root / "lib" / "c.js", "c");
    script(root / "lib" / "d.JS", "D");
    write(root / "bad.js", "runs = ;");
    LogCapture log;
    EXPECT_EQ(source(root), 0);
    // The expected order is the listing's: a directory runs where it stands.
    std::string expected;
    for (const std::string& name : listing(root)) {
        if (name == "a.js") expected += "a";
        // The rule is on the path, which is longer than ".js".
        if (name == ".js") expected += "dot";
        if (name == "lib") expected += "c";
    }
    EXPECT_EQ(runs(), expected);
    // The failing file was logged with its error and did not stop the others.
    // A file starts at column 0, which locations show as 1.
    std::string text = log.text();
    EXPECT_NE(text.find("SyntaxError: Primary expression expected\n    at: " +
                        (root / "bad.js").string() + ":1:7"),
              std::string::npos)
        << text;
}

TEST_F(SourceTest, AFileRunsOverTheGivenScope) {
    script(root / "one.js", "1");
    EXPECT_EQ(source(root / "one.js"), 0);
    EXPECT_EQ(source(root / "one.js"), 0);
    EXPECT_EQ(runs(), "11");
    // A file that is not a script is passed over.
    script(root / "one.jsx", "x");
    EXPECT_EQ(source(root / "one.jsx"), 0);
    EXPECT_EQ(runs(), "11");
}

TEST_F(SourceTest, AMissingPathIsLoggedWithTheFileSystemsStatus) {
    LogCapture log;
    fs::path missing = root / "nothing.js";
    EXPECT_EQ(source(missing), DirError::fromPosix(ENOENT));
    std::string text = log.text();
    EXPECT_NE(text.find("Unable to source files from: " + missing.string() + "\n"),
              std::string::npos)
        << text;
}

TEST_F(SourceTest, AParseErrorIs105AndTheErrorIsLogged) {
    write(root / "p.js", "\nx = (1;");
    LogCapture log;
    EXPECT_EQ(source(root / "p.js"), 105);
    std::string text = log.text();
    EXPECT_NE(text.find("SyntaxError: Expected ')'\n    at: " + (root / "p.js").string() + ":2:7"),
              std::string::npos)
        << text;
}

TEST_F(SourceTest, ARunErrorGivesItsCode) {
    write(root / "r.js", "undeclared = 1;");
    LogCapture log;
    EXPECT_EQ(source(root / "r.js"), 46);
    EXPECT_NE(log.text().find("ReferenceError: Variable not defined"), std::string::npos);
}

TEST_F(SourceTest, ADirectoryLinkLoopEndsAtTheFirstVisit) {
    script(root / "a.js", "a");
    script(root / "sub" / "b.js", "b");
    fs::create_directory_symlink(root, root / "sub" / "up");
    fs::create_directory_symlink(root / "sub", root / "again");
    LogCapture log;
    EXPECT_EQ(source(root), 0);
    // Each directory once, whichever way the walk reached it first.
    std::string marks = runs();
    std::sort(marks.begin(), marks.end());
    EXPECT_EQ(marks, "ab");
    EXPECT_NE(log.text().find("Directory already sourced, not again: "), std::string::npos);
}

TEST_F(SourceTest, APathThatDoesNotFitIsSkippedNotCut) {
    // Four names of 250 bytes take the path past 1023 characters.
    fs::path deep = root;
    for (int i = 0; i < 4; i++) deep /= std::string(250, static_cast<char>('a' + i));
    script(deep / "x.js", "x");
    script(root / "fits.js", "f");
    LogCapture log;
    EXPECT_EQ(source(root), 0);
    EXPECT_EQ(runs(), "f");
    std::string text = log.text();
    EXPECT_NE(text.find("Unable to source file, path too long: " + root.string()),
              std::string::npos)
        << text.substr(0, 400);
}

TEST_F(SourceTest, APathOf1023CharactersRunsAndOneOf1024IsSkipped) {
    // The path buffer holds 1023 characters and the NUL.
    fs::path dir = root;
    while (dir.string().size() + 1 + 255 < 1023) dir /= std::string(250, 'd');
    size_t fits = 1023 - dir.string().size() - 1;
    ASSERT_GE(fits, 4u);
    ASSERT_LE(fits, 254u);
    fs::path last = dir / (std::string(fits - 3, 'a') + ".js");
    fs::path over = dir / (std::string(fits - 2, 'b') + ".js");
    ASSERT_EQ(last.string().size(), 1023u);
    script(last, "a");
    script(over, "b");
    LogCapture log;
    EXPECT_EQ(source(root), 0);
    EXPECT_EQ(runs(), "a");
    EXPECT_NE(log.text().find("Unable to source file, path too long: " + over.string()),
              std::string::npos);
}

TEST_F(SourceTest, APathShorterThanFourCharactersIsNoScript) {
    script(root / ".js", "dot");
    char saved[4096];
    ASSERT_NE(getcwd(saved, sizeof saved), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    int bare = Parser::source(nullptr, &scopeRef, ".js");
    int dotted = Parser::source(nullptr, &scopeRef, "./.js");
    ASSERT_EQ(chdir(saved), 0);
    EXPECT_EQ(bare, 0);
    EXPECT_EQ(dotted, 0);
    EXPECT_EQ(runs(), "dot");
}

// A file that is found but cannot be opened is named by its display name, or
// by its path below the directory that was sourced.
TEST_F(SourceTest, AFileThatCannotBeOpenedIsLoggedByItsDisplayName) {
    // A write-only kernel attribute: a regular file that refuses reading even
    // to root.
    const char* writeOnly = "/sys/bus/pci/rescan";
    int fd = open(writeOnly, O_RDONLY | O_NONBLOCK);
    int openError = errno;
    if (fd >= 0) close(fd);
    if (fd >= 0 || openError != EACCES) GTEST_SKIP() << "no write-only file to refuse the open";
    fs::create_directories(root / "sub");
    fs::create_symlink(writeOnly, root / "sub" / "w.js");
    {
        LogCapture log;
        EXPECT_EQ(source(root, "shown"), 0);
        EXPECT_NE(log.text().find("Unable to source file: shown/sub/w.js\n"), std::string::npos)
            << log.text();
    }
    {
        LogCapture log;
        EXPECT_EQ(source(root), 0);
        EXPECT_NE(log.text().find("Unable to source file: sub/w.js\n"), std::string::npos)
            << log.text();
    }
    {
        LogCapture log;
        EXPECT_EQ(source(root / "sub" / "w.js"), DirError::fromPosix(EACCES));
        EXPECT_NE(log.text().find("Unable to source file: w.js\n"), std::string::npos)
            << log.text();
    }
}

TEST_F(SourceTest, AFileIsReadToItsEnd) {
    // Far more than one read's worth: the error at the end shows the whole
    // text was parsed.
    std::string text;
    for (int i = 0; i < 100000; i++) text += "runs = runs;\n";
    text += "runs = ;\n";
    write(root / "big.js", text);
    LogCapture log;
    EXPECT_EQ(source(root / "big.js"), 105);
    EXPECT_NE(log.text().find(":100001:8"), std::string::npos);
}

TEST_F(SourceTest, NeitherFileNorDirectoryIsPassedOver) {
    ASSERT_EQ(mkfifo((root / "pipe.js").c_str(), 0600), 0);
    script(root / "a.js", "a");
    // A FIFO never holds the walk.
    EXPECT_EQ(source(root), 0);
    EXPECT_EQ(source(root / "pipe.js"), 0);
    EXPECT_EQ(runs(), "a");
}
