// The launcher every test program runs through (tests/support/scratch.sh):
// CTest must still see how the program ended, and no scratch folder stays in
// the temporary folder, also when CTest kills the whole run at its time-out.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

const std::string kScript = VANTREL_TEST_DATA "/../../support/scratch.sh";

class ScratchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string t = (std::filesystem::temp_directory_path() / "scratch.XXXXXX").string();
        ASSERT_NE(mkdtemp(t.data()), nullptr);
        _base = t;
    }
    void TearDown() override { std::filesystem::remove_all(_base); }

    // Starts the launcher on `sh -c script` in a process group of its own,
    // with _base as its temporary folder.
    pid_t start(const std::string& script) {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            setenv("TMPDIR", _base.c_str(), 1);
            execl("/bin/sh", "sh", kScript.c_str(), "/bin/sh", "-c", script.c_str(),
                  static_cast<char*>(nullptr));
            _exit(127);
        }
        return pid;
    }
    int run(const std::string& script) {
        pid_t pid = start(script);
        int status = -1;
        waitpid(pid, &status, 0);
        return status;
    }
    int scratchFolders() {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(_base))
            n += e.path().filename().string().rfind("vantrel-test.", 0) == 0;
        return n;
    }

    std::string _base;
};

TEST_F(ScratchTest, TheProgramsEndReachesCTestAndItsFolderGoes) {
    const struct {
        const char* script;
        bool signaled;
        int code;  // exit status, or signal
    } kCases[] = {
        {"touch \"$TMPDIR/f\"", false, 0},
        {"touch \"$TMPDIR/f\"; exit 3", false, 3},
        {"touch \"$TMPDIR/f\"; kill -SEGV $$", true, SIGSEGV},
        {"touch \"$TMPDIR/f\"; kill -ABRT $$", true, SIGABRT},
    };
    for (const auto& c : kCases) {
        int status = run(c.script);
        if (c.signaled) {
            ASSERT_TRUE(WIFSIGNALED(status)) << c.script;
            EXPECT_EQ(WTERMSIG(status), c.code) << c.script;
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << c.script;
            EXPECT_EQ(WEXITSTATUS(status), c.code) << c.script;
        }
        EXPECT_EQ(scratchFolders(), 0) << c.script;
    }
}

// At its time-out CTest kills the launcher's whole process group, so the
// launcher cannot remove the folder; the next one that starts does.
TEST_F(ScratchTest, AFolderLeftByAKilledRunGoesWithTheNextRun) {
    const std::string marker = _base + "/started";
    pid_t pid = start("touch \"" + marker + "\"; exec sleep 600");
    for (int i = 0; i < 3000 && !std::filesystem::exists(marker); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(marker));
    ASSERT_EQ(kill(-pid, SIGKILL), 0);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_EQ(scratchFolders(), 1);

    // A folder whose launcher still runs (this process stands for it) stays.
    const std::string live = _base + "/vantrel-test." + std::to_string(getpid()) + ".live";
    std::filesystem::create_directory(live);

    status = run("true");
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(scratchFolders(), 1);
    EXPECT_TRUE(std::filesystem::exists(live));
}

}  // namespace
