#include "runtime/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

timeval g_now;

void fakeClock(timeval* now) {
    *now = g_now;
}

// Sets the fake clock to a UTC wall time (the tests run with TZ=UTC0).
void setNow(int year, int month, int day, int hour, int minute, int second, int micros) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    g_now.tv_sec = timegm(&t);
    g_now.tv_usec = micros;
}

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) lines.push_back(line);
    return lines;
}

std::set<std::string> fileNames(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
        names.insert(entry.path().filename().string());
    }
    return names;
}

std::string errorText(int err) {
    char buffer[256];
    const char* text = strerror_r(err, buffer, sizeof buffer);
    return text;
}

// Death tests match the child's output with a matcher, not a regex: libonig,
// linked into the tests, exports POSIX regcomp/regexec that clash with glibc's.
const ::testing::Matcher<const std::string&> kAnyOutput = ::testing::_;

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC0", 1);
        tzset();
        std::string tmpl = (fs::temp_directory_path() / "logtestXXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(setLogDir(dir_.c_str()), 0);
        ASSERT_EQ(setLog(""), 0);
        ASSERT_EQ(setLogName("vantrel"), 0);
        _hourlyLogs = false;
        _log_level = 3;
        _shutdown = false;
        _vantrel_assert_enabled = false;
        _vantrel_java_loaded = false;
        setNow(2016, 3, 7, 12, 3, 4, 5999);
        setLogClock(fakeClock);
    }

    void TearDown() override {
        setLogClock(nullptr);
        setLogDir("");
        setLog("");
        fs::remove_all(dir_);
    }

    fs::path daily() const { return dir_ / "vantrel_20160307.log"; }

    fs::path dir_;
};

TEST_F(LogTest, LineFormats) {
    struct Case {
        long long id;
        int err;
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {0, 0, "hello", "12:03:04.005: hello\n"},
        {31, 2, "hello", "12:03:04.005: 000000000000001f: hello\n    2 " + errorText(2) + "\n"},
        {0, 13, "x", "12:03:04.005: x\n    13 " + errorText(13) + "\n"},
        {-1, 0, "neg", "12:03:04.005: ffffffffffffffff: neg\n"},
        {0, 0, "", "12:03:04.005: \n"},
        {0, 0, std::string(20000, 'x'), "12:03:04.005: " + std::string(16382, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected.substr(0, 60));
        // Setting the directory again reopens at once; a removal alone is
        // seen only by the look at the name in the next second.
        fs::remove(daily());
        ASSERT_EQ(setLogDir(dir_.c_str()), 0);
        log(3, c.err, c.id, "%s", c.text.c_str());
        EXPECT_EQ(readFile(daily()), c.expected);
    }
}

TEST_F(LogTest, TimePrefixPadsEveryField) {
    setNow(2016, 3, 7, 0, 0, 0, 999);
    log(0, "a");
    setNow(2016, 3, 7, 23, 59, 59, 999999);
    log(0, "b");
    EXPECT_EQ(readFile(daily()), "00:00:00.000: a\n23:59:59.999: b\n");
}

TEST_F(LogTest, FileNames) {
    struct Case {
        bool hourly;
        const char* name;
        int day, hour;
        const char* expected;
    };
    const Case cases[] = {
        {false, "vantrel", 7, 9, "vantrel_20160307.log"},
        {true, "vantrel", 7, 9, "vantrel_20160307_09.log"},
        {true, "agent", 7, 23, "agent_20160307_23.log"},
        {false, "agent", 1, 0, "agent_20160301.log"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        for (const auto& entry : fs::directory_iterator(dir_)) fs::remove(entry.path());
        _hourlyLogs = c.hourly;
        ASSERT_EQ(setLogName(c.name), 0);
        setNow(2016, 3, c.day, c.hour, 30, 0, 0);
        log(0, "line");
        EXPECT_EQ(fileNames(dir_), std::set<std::string>{c.expected});
        EXPECT_EQ(readFile(dir_ / c.expected),
                  (c.hour < 10 ? "0" : "") + std::to_string(c.hour) + ":30:00.000: line\n");
    }
}

TEST_F(LogTest, NewHourOrDayStartsNewFile) {
    _hourlyLogs = true;
    setNow(2016, 3, 7, 9, 59, 59, 0);
    log(0, "before");
    setNow(2016, 3, 7, 10, 0, 0, 0);
    log(0, "after");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160307_09.log"), "09:59:59.000: before\n");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160307_10.log"), "10:00:00.000: after\n");

    _hourlyLogs = false;
    setNow(2016, 3, 31, 23, 59, 59, 0);
    log(0, "march");
    setNow(2016, 4, 1, 0, 0, 0, 0);
    log(0, "april");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160331.log"), "23:59:59.000: march\n");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160401.log"), "00:00:00.000: april\n");
}

TEST_F(LogTest, SingleFileIsAppendedWith0600AndMaskKept) {
    fs::path file = dir_ / "single.log";
    { std::ofstream(file) << "kept\n"; }
    ASSERT_EQ(setLog(file.c_str()), 0);
    log(0, "one");
    log(0, "two");
    EXPECT_EQ(readFile(file), "kept\n12:03:04.005: one\n12:03:04.005: two\n");
    EXPECT_FALSE(fs::exists(daily()));  // the single file wins over the directory

    // A new file gets 0600 even with an empty mask, and the mask is left alone.
    fs::path fresh = dir_ / "fresh.log";
    mode_t old = umask(0);
    ASSERT_EQ(setLog(fresh.c_str()), 0);
    log(0, "x");
    EXPECT_EQ(umask(old), 0u);
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    umask(022);
    ASSERT_EQ(setLog(""), 0);
    log(0, "y");
    EXPECT_EQ(umask(old), 022u);
    ASSERT_EQ(stat(daily().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

bool openInThisProcess(const fs::path& file) {
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == file) return true;
    }
    return false;
}

// The file stays open between lines, and is closed once it has been idle for
// the idle delay, so that an idle process holds no log open.
TEST_F(LogTest, IdleProcessHoldsNoLogOpen) {
    setLogIdleClose(50);
    auto closedWithin = [](const fs::path& file) {
        for (int i = 0; i < 500; ++i) {
            if (!openInThisProcess(file)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    };
    log(0, "one");
    ASSERT_TRUE(fs::exists(daily()));
    EXPECT_TRUE(closedWithin(daily()));
    fs::path file = dir_ / "single.log";
    ASSERT_EQ(setLog(file.c_str()), 0);
    log(0, "two");
    ASSERT_TRUE(fs::exists(file));
    EXPECT_TRUE(closedWithin(file));
    // A line after the close opens the file again.
    log(0, "three");
    EXPECT_EQ(readFile(file), "12:03:04.005: two\n12:03:04.005: three\n");
    setLogIdleClose(0);
}

// A child forked through the log's fork hooks has no closer thread of its
// own: its lines still land in the file, and once it is idle it holds the
// file open no more than its parent would.
TEST_F(LogTest, ForkedChildClosesTheLogWhenIdle) {
    // The process's first open starts the closer thread. Forked while that
    // thread still starts (the sanitizer's allocator takes locks there, and
    // no fork hook of it releases them), the child would find them held: the
    // fork waits until the closer has closed an idle file.
    setLogIdleClose(50);
    fs::path first = dir_ / "first.log";
    ASSERT_EQ(setLog(first.c_str()), 0);
    log(0, "first");
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (openInThisProcess(first) && std::chrono::steady_clock::now() < end) usleep(10000);
    ASSERT_FALSE(openInThisProcess(first));
    // The parent's file stays open across the fork, however slow the machine.
    setLogIdleClose(600000);
    fs::path file = dir_ / "single.log";
    ASSERT_EQ(setLog(file.c_str()), 0);
    log(0, "parent");
    ASSERT_TRUE(openInThisProcess(file));
    s_logForkPrepare();
    pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a child stuck on a lock fails the test instead of hanging it
        s_logForkChild();
        setLogIdleClose(50);
        log(0, "child");
        // Bounded by time, not by passes: a loaded machine makes each look slow.
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (!openInThisProcess(file)) _exit(0);
            usleep(10000);
        }
        _exit(1);
    }
    s_logForkParent();
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(file), "12:03:04.005: parent\n12:03:04.005: child\n");
    setLogIdleClose(0);
}

// The descriptor is kept open between lines; a file moved away or removed is
// noticed by the look at the name once the log clock has reached another
// second, and the next line makes a new file at the name.
TEST_F(LogTest, FileMovedAwayOrRemovedWhileLoggingIsMadeAgain) {
    fs::path file = dir_ / "single.log";
    fs::path moved = dir_ / "moved.log";
    ASSERT_EQ(setLog(file.c_str()), 0);
    setNow(2016, 3, 7, 12, 3, 4, 0);
    log(0, "one");
    fs::rename(file, moved);
    log(0, "same second");  // not looked at yet: still the moved file
    setNow(2016, 3, 7, 12, 3, 5, 0);
    log(0, "next second");
    EXPECT_EQ(readFile(moved), "12:03:04.000: one\n12:03:04.000: same second\n");
    EXPECT_EQ(readFile(file), "12:03:05.000: next second\n");

    ASSERT_EQ(unlink(file.c_str()), 0);
    log(0, "removed");  // into the removed file
    setNow(2016, 3, 7, 12, 3, 6, 0);
    log(0, "after removal");
    EXPECT_EQ(readFile(file), "12:03:06.000: after removal\n");

    // Replaced by another file at the name: that one is taken up.
    fs::rename(file, moved);
    { std::ofstream(file) << "other\n"; }
    setNow(2016, 3, 7, 12, 3, 7, 0);
    log(0, "into the other");
    EXPECT_EQ(readFile(file), "other\n12:03:07.000: into the other\n");
}

// With the file kept open, the hour key still moves lines across the hour:
// the line stamped 09:59:59.999 and the one stamped 10:00:00.000 land in their
// hours' files, and a daily file takes both hours.
TEST_F(LogTest, HourBoundaryMovesLinesWithTheDescriptorKeptOpen) {
    _hourlyLogs = true;
    setNow(2016, 3, 7, 9, 59, 59, 999000);
    log(0, "a");
    log(0, "b");
    setNow(2016, 3, 7, 10, 0, 0, 0);
    log(0, "c");
    setNow(2016, 3, 7, 10, 0, 0, 1000);
    log(0, "d");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160307_09.log"), "09:59:59.999: a\n09:59:59.999: b\n");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160307_10.log"), "10:00:00.000: c\n10:00:00.001: d\n");

    _hourlyLogs = false;
    setNow(2016, 3, 8, 10, 59, 59, 0);
    log(0, "e");
    setNow(2016, 3, 8, 11, 0, 0, 0);
    log(0, "f");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160308.log"), "10:59:59.000: e\n11:00:00.000: f\n");
    // Turning hourly files on is a setting change: the next line follows it.
    _hourlyLogs = true;
    log(0, "g");
    EXPECT_EQ(readFile(dir_ / "vantrel_20160308_11.log"), "11:00:00.000: g\n");
}

TEST_F(LogTest, FrontEndThresholds) {
    for (int level = 1; level <= 6; ++level) log(3, level, 0, 0, "area %d", level);
    _log_level = 5;
    for (int level = 1; level <= 6; ++level) log(level, 0, 0, "global %d", level);
    log(0, "always");
    EXPECT_EQ(readFile(daily()),
              "12:03:04.005: area 3\n12:03:04.005: area 4\n12:03:04.005: area 5\n"
              "12:03:04.005: area 6\n12:03:04.005: global 5\n12:03:04.005: global 6\n"
              "12:03:04.005: always\n");
}

TEST_F(LogTest, NextLogIdCarriesPidAndCounts) {
    long long a = nextLogId();
    long long b = nextLogId();
    EXPECT_EQ(b, a + 1);
    EXPECT_EQ(a >> 37, static_cast<long long>(getpid()));
    EXPECT_EQ(b >> 37, static_cast<long long>(getpid()));
    EXPECT_GT(a & ((1LL << 37) - 1), 0);
}

TEST_F(LogTest, SettingsOverTheirBoundsAreRefused) {
    std::string dir79 = "/" + std::string(78, 'd');
    std::string dir80 = "/" + std::string(79, 'd');
    EXPECT_EQ(setLogDir(dir80.c_str()), 24);
    EXPECT_EQ(setLog(dir80.c_str()), 24);
    EXPECT_EQ(setLogName(std::string(48, 'n').c_str()), 24);
    EXPECT_EQ(setLogName(nullptr), 24);
    // Refused settings leave the old ones: the line still lands in the daily file.
    log(0, "still here");
    EXPECT_EQ(readFile(daily()), "12:03:04.005: still here\n");

    EXPECT_EQ(setLogName(std::string(47, 'n').c_str()), 0);
    EXPECT_EQ(setLogDir(dir79.c_str()), 0);
    EXPECT_EQ(setLog(dir79.c_str()), 0);
}

TEST_F(LogTest, LongestNamesStillMakeAFile) {
    // Directory of 79 characters and a name of 47: the hourly name is 143.
    if (dir_.string().size() > 70) GTEST_SKIP() << "temporary directory too long";
    fs::path deep = dir_ / std::string(79 - dir_.string().size() - 1, 'd');
    ASSERT_EQ(deep.string().size(), 79u);
    fs::create_directory(deep);
    ASSERT_EQ(setLogDir(deep.c_str()), 0);
    std::string name(47, 'n');
    ASSERT_EQ(setLogName(name.c_str()), 0);
    _hourlyLogs = true;
    log(0, "long");
    std::string file = name + "_20160307_12.log";
    EXPECT_EQ((deep / file).string().size(), 143u);
    EXPECT_EQ(readFile(deep / file), "12:03:04.005: long\n");
}

TEST_F(LogTest, UnopenableFileLosesLineAndNextWriterRetries) {
    fs::path missing = dir_ / "later";
    ASSERT_EQ(setLogDir(missing.c_str()), 0);
    log(0, "lost");
    fs::create_directory(missing);
    log(0, "found");
    EXPECT_EQ(readFile(missing / "vantrel_20160307.log"), "12:03:04.005: found\n");
}

// Standard output settings are process-wide and cannot be undone, so these run
// in a child process that writes its standard output into a file.
TEST_F(LogTest, StandardOutputTargetAndCopy) {
    fs::path out = dir_ / "stdout.txt";
    EXPECT_EXIT(
        {
            int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, STDOUT_FILENO);
            log(0, "to file");
            copyLogToStdout();
            log(2, "both");
            setLogDir(nullptr);  // standard output becomes the target, and the copy stays on
            setLogDir("");
            log(0, "twice");
            ASSERT_EQ(setLogDir(dir_.c_str()), 0);  // a file target takes over again
            log(0, "file and copy");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), kAnyOutput);
    EXPECT_EQ(readFile(daily()), "12:03:04.005: to file\n12:03:04.005: both\n    2 " +
                                     errorText(2) + "\n12:03:04.005: file and copy\n");
    EXPECT_EQ(readFile(out), "12:03:04.005: both\n    2 " + errorText(2) +
                                 "\n12:03:04.005: twice\n12:03:04.005: twice\n"
                                 "12:03:04.005: file and copy\n");
}

// Lines after the first one that names `marker`.
std::vector<std::string> linesAfter(const std::string& text, const std::string& marker) {
    std::vector<std::string> lines = splitLines(text);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "12:03:04.005: " + marker) {
            return std::vector<std::string>(lines.begin() + static_cast<long>(i) + 1, lines.end());
        }
    }
    ADD_FAILURE() << "no line " << marker << " in\n" << text;
    return {};
}

TEST_F(LogTest, FailedAssertionLogsAndReturns) {
    _vantrel_assert("_lockCount == 1", "sem", 123);
    std::string text = readFile(daily());
    std::vector<std::string> lines = splitLines(text);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "12:03:04.005: |||== assertion failure: _lockCount == 1, at sem:123");
    EXPECT_EQ(lines[1], "12:03:04.005: Assertion...");
    size_t frames = lines.size() - 2;
    EXPECT_GE(frames, 3u);  // this test, gtest and main at least
    EXPECT_LE(frames, 50u);
    for (size_t i = 2; i < lines.size(); ++i) {
        EXPECT_GT(lines[i].size(), strlen("12:03:04.005: ")) << lines[i];
    }
}

TEST_F(LogTest, AssertionIsSilentAfterShutdown) {
    _shutdown = true;
    _vantrel_assert_enabled = true;  // would end the process if the handler went on
    _vantrel_assert("x", "sem", 1);
    _shutdown = false;
    _vantrel_assert_enabled = false;
    EXPECT_FALSE(fs::exists(daily()));
}

__attribute__((noinline)) int dumpDeep(int depth) {
    if (depth == 0) {
        s_dump_stack("deep");
        return 0;
    }
    int below = dumpDeep(depth - 1);
    asm volatile("" ::: "memory");  // keeps each frame: no tail call
    return below + 1;
}

TEST_F(LogTest, DeepStackDumpsExactly50Frames) {
    EXPECT_EQ(dumpDeep(80), 80);
    std::vector<std::string> frames = linesAfter(readFile(daily()), "deep");
    EXPECT_EQ(frames.size(), 50u);
    for (const std::string& f : frames) EXPECT_NE(f.find("[0x"), std::string::npos) << f;
}

TEST_F(LogTest, EnabledAssertionExits55AfterLinesAreWritten) {
    EXPECT_EXIT(
        {
            _vantrel_assert_enabled = true;
            _vantrel_assert("_owner == (pthread_t) NULL", "sem", 77);
            log(0, "not reached");
        },
        ::testing::ExitedWithCode(55), kAnyOutput);
    std::vector<std::string> lines = splitLines(readFile(daily()));
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0],
              "12:03:04.005: |||== assertion failure: _owner == (pthread_t) NULL, at sem:77");
    EXPECT_EQ(lines[1], "12:03:04.005: Assertion...");
    EXPECT_LE(lines.size() - 2, 50u);
    EXPECT_EQ(lines.back().find("not reached"), std::string::npos);
}

std::atomic<int> g_quits{0};
void onQuit(int) {
    g_quits.fetch_add(1);
}

TEST_F(LogTest, JavaLoadedAssertionAsksForThreadDump) {
    struct sigaction action {
    }, old{};
    action.sa_handler = onQuit;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGQUIT, &action, &old), 0);
    _vantrel_java_loaded = true;
    _vantrel_assert("x", "event", 5);
    _vantrel_java_loaded = false;
    sigaction(SIGQUIT, &old, nullptr);
    EXPECT_EQ(g_quits.load(), 1);
    EXPECT_EQ(splitLines(readFile(daily()))[0],
              "12:03:04.005: |||== assertion failure: x, at event:5");
}

// A clock the writers of one test share: it counts the lines begun, so the
// test knows when every writer has read it.
std::atomic<time_t> g_queueSec{0};
std::atomic<int> g_queueCalls{0};

void queueClock(timeval* now) {
    now->tv_sec = g_queueSec.load();
    now->tv_usec = 0;
    g_queueCalls++;
}

time_t utc(int year, int month, int day, int hour, int minute, int second) {
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return timegm(&t);
}

// A log file that is a FIFO with a full pipe: the writer that opens it stays
// inside write(2), holding the file, until the test drains it, and every later
// writer queues behind it.
class StuckFifo {
  public:
    explicit StuckFifo(const fs::path& path) {
        EXPECT_EQ(mkfifo(path.c_str(), 0644), 0);
        reader_ = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(reader_, 0);
        int w = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_GE(w, 0);
        fcntl(w, F_SETPIPE_SZ, 4096);  // less to fill; the fill works without it
        std::string fill(4096, '#');
        while (write(w, fill.data(), fill.size()) > 0) {
        }
        close(w);
    }
    ~StuckFifo() { close(reader_); }

    // Everything written into the pipe, read until `threads` are joined.
    std::string drain(std::vector<std::thread>& threads) {
        std::string got;
        std::atomic<bool> done{false};
        std::thread joiner([&] {
            for (auto& t : threads) t.join();
            done = true;
        });
        char buf[4096];
        for (;;) {
            bool last = done;
            ssize_t n;
            while ((n = read(reader_, buf, sizeof buf)) > 0)
                got.append(buf, static_cast<size_t>(n));
            if (last) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        joiner.join();
        return got.substr(got.find_first_not_of('#'));
    }

  private:
    int reader_ = -1;
};

// The scheduler state of one of our threads ('R', 'S', ...); '?' once gone.
char threadState(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '?' : stat[paren + 2];
}

// The system call a thread of ours is in (its number), or -1.
long threadSyscall(pid_t tid) {
    std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long nr = -1;
    return f >> nr ? nr : -1;
}

// Starts `count` writers of "<tag> <n>" and returns once each is asleep past
// the clock: with `inWrite`, inside write(2) on the stuck file (the lock that
// guards the descriptor is shared, so writers pile up there); otherwise
// anywhere, as a writer waiting to swap the descriptor does. No time
// allowance is needed however loaded the machine is.
void queueWriters(std::vector<std::thread>& threads, const char* tag, int count,
                  bool inWrite = true) {
    int target = g_queueCalls + count;
    std::vector<std::atomic<pid_t>> tids(static_cast<size_t>(count));
    for (int n = 0; n < count; n++) {
        threads.emplace_back([tag, n, &tids] {
            tids[static_cast<size_t>(n)] = static_cast<pid_t>(syscall(SYS_gettid));
            log(0, "%s %d", tag, n);
        });
    }
    while (g_queueCalls < target) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    for (auto& tid : tids) {
        char state;
        while ((state = threadState(tid)) != '?' &&
               (state != 'S' || (inWrite && threadSyscall(tid) != SYS_write)))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int countOf(const std::string& text, const std::string& word) {
    int n = 0;
    for (const std::string& line : splitLines(text)) n += line.find(word) != std::string::npos;
    return n;
}

// While writers queue the file stays open from one to the next; then it is the
// hour key that moves lines of a new hour into the new hour's file.
TEST_F(LogTest, QueuedWritersAcrossAnHourChangeReachTheNewHoursFile) {
    _hourlyLogs = true;
    g_queueSec = utc(2016, 3, 7, 10, 59, 59);
    setLogClock(queueClock);
    StuckFifo ten(dir_ / "vantrel_20160307_10.log");
    std::vector<std::thread> threads;
    queueWriters(threads, "first", 1);
    queueWriters(threads, "before", 5);
    g_queueSec = utc(2016, 3, 7, 11, 0, 0);
    queueWriters(threads, "after", 5, false);
    std::string old = ten.drain(threads);
    std::string fresh = readFile(dir_ / "vantrel_20160307_11.log");
    EXPECT_EQ(countOf(old, "first"), 1);
    EXPECT_EQ(countOf(old, "10:59:59.000: before"), 5) << old;
    EXPECT_EQ(countOf(old, "after"), 0) << old;
    EXPECT_EQ(countOf(fresh, "11:00:00.000: after"), 5) << fresh;
    EXPECT_EQ(splitLines(fresh).size(), 5u) << fresh;
}

// Writers stuck in a file that is then removed finish into it; the writers
// of the next second find the name empty and make a new file there.
TEST_F(LogTest, QueuedWritersReachAFileMadeAgainAfterTheOldOneWasRemoved) {
    fs::path file = dir_ / "single.log";
    g_queueSec = utc(2016, 3, 7, 12, 0, 0);
    setLogClock(queueClock);
    ASSERT_EQ(setLog(file.c_str()), 0);
    StuckFifo moved(file);
    std::vector<std::thread> threads;
    queueWriters(threads, "first", 1);
    queueWriters(threads, "queued", 30);
    ASSERT_EQ(unlink(file.c_str()), 0);  // the stuck writers have it open
    g_queueSec = utc(2016, 3, 7, 12, 0, 1);
    queueWriters(threads, "later", 20, false);
    std::string old = moved.drain(threads);
    std::string fresh = readFile(file);
    EXPECT_EQ(countOf(old, "first"), 1) << old;
    EXPECT_EQ(countOf(old, "queued"), 30) << old;
    EXPECT_EQ(countOf(old, "later"), 0) << old;
    EXPECT_EQ(countOf(fresh, "12:00:01.000: later"), 20) << fresh;
    EXPECT_EQ(splitLines(fresh).size(), 20u) << fresh;
}

// Eight threads log lines of many lengths, some with an error line; every line
// must arrive whole, once, with its error line right behind it.
TEST(LogStress, ManyThreadsEveryLineIntactAndPresent) {
    std::string tmpl = (fs::temp_directory_path() / "logstressXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path dir = tmpl;
    fs::path file = dir / "stress.log";
    ASSERT_EQ(setLog(file.c_str()), 0);
    _log_level = 3;

    constexpr int kThreads = 8;
    constexpr int kLines = 1500;
    auto payload = [](int t, int n) {
        size_t len = static_cast<size_t>((n * 7919 + t * 104729) % 3000);
        return std::string(len, static_cast<char>('a' + (t + n) % 26));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            for (int n = 0; n < kLines; ++n) {
                std::string p = payload(t, n);
                long long id = n % 3 == 0 ? nextLogId() : 0;
                log(4, n % 5 == 0 ? 2 : 0, id, "T%d N%d %s", t, n, p.c_str());
            }
        });
    }
    for (auto& th : threads) th.join();
    setLog("");

    std::vector<std::string> lines = splitLines(readFile(file));
    std::set<std::pair<int, int>> seen;
    std::set<long long> ids;
    const std::string errLine = "    2 " + errorText(2);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string& l = lines[i];
        ASSERT_GE(l.size(), 14u) << l;
        ASSERT_TRUE(l[2] == ':' && l[5] == ':' && l[8] == '.' && l.compare(12, 2, ": ") == 0)
            << l.substr(0, 80);
        size_t at = 14;
        long long id = 0;
        if (l.compare(at, 1, "T") != 0) {
            ASSERT_EQ(l.compare(at + 16, 2, ": "), 0) << l.substr(0, 80);
            id = std::stoll(l.substr(at, 16), nullptr, 16);
            at += 18;
        }
        int t = -1, n = -1, used = 0;
        ASSERT_EQ(sscanf(l.c_str() + at, "T%d N%d %n", &t, &n, &used), 2) << l.substr(0, 80);
        EXPECT_EQ(l.substr(at + static_cast<size_t>(used)), payload(t, n)) << "T" << t << " N" << n;
        EXPECT_EQ(id != 0, n % 3 == 0);
        if (id != 0) {
            EXPECT_TRUE(ids.insert(id).second);
        }
        EXPECT_TRUE(seen.insert({t, n}).second) << "twice: T" << t << " N" << n;
        if (n % 5 == 0) {
            ASSERT_LT(i + 1, lines.size());
            EXPECT_EQ(lines[++i], errLine);
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    fs::remove_all(dir);
}

// Eight threads log while the file is moved away twice; a clock that steps a
// second every few hundred lines lets the look at the name notice each move.
// Every line lands whole and once in one of the three files.
std::atomic<long long> g_stepCalls{0};

void steppingClock(timeval* now) {
    long long n = g_stepCalls++;
    now->tv_sec = 1457352184 + n / 300;
    now->tv_usec = static_cast<suseconds_t>(n % 1000);
}

TEST(LogStress, LinesFromManyThreadsStayWholeAndPresentWhileTheFileMoves) {
    std::string tmpl = (fs::temp_directory_path() / "logmoveXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    fs::path dir = tmpl;
    fs::path file = dir / "moving.log";
    ASSERT_EQ(setLog(file.c_str()), 0);
    setLogClock(steppingClock);

    constexpr int kThreads = 8;
    constexpr int kLines = 1200;
    // The writers wait at these lines for each move: on a slow machine they
    // could otherwise end before it, and nothing would remake the file. After
    // a move at least 8 x 300 lines follow, which step the log clock by 8 s,
    // well past the once-a-second look at the name.
    static constexpr int kGate[2] = {500, 900};
    std::atomic<int> written{0};
    std::atomic<int> moves{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &written, &moves] {
            for (int n = 0; n < kLines; ++n) {
                for (int m = 0; m < 2; ++m)
                    if (n == kGate[m])
                        while (moves.load() <= m) std::this_thread::yield();
                std::string p(static_cast<size_t>((n * 31 + t * 17) % 500), 'a' + t);
                log(0, "T%d N%d %s", t, n, p.c_str());
                ++written;
            }
        });
    }
    for (int move = 1; move <= 2; ++move) {
        while (written < move * kThreads * kLines / 3) std::this_thread::yield();
        // Lines are queued: the file the first move took may not be made again
        // yet when the second move comes.
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!fs::exists(file) && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
        std::error_code moved;
        fs::rename(file, dir / ("moved" + std::to_string(move) + ".log"), moved);
        EXPECT_FALSE(moved) << "move " << move << ": " << moved.message();
        moves = move;
    }
    for (auto& th : threads) th.join();
    setLog("");
    setLogClock(nullptr);

    std::set<std::pair<int, int>> seen;
    for (const auto& entry : fs::directory_iterator(dir)) {
        for (const std::string& l : splitLines(readFile(entry.path()))) {
            int t = -1, n = -1, used = 0;
            ASSERT_GE(l.size(), 14u) << l;
            ASSERT_EQ(sscanf(l.c_str() + 14, "T%d N%d %n", &t, &n, &used), 2) << l.substr(0, 80);
            EXPECT_EQ(l.substr(14 + static_cast<size_t>(used)),
                      std::string(static_cast<size_t>((n * 31 + t * 17) % 500), 'a' + t));
            EXPECT_TRUE(seen.insert({t, n}).second) << "twice: T" << t << " N" << n;
        }
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    // The moves were noticed: the lines went on in a new file at the name.
    EXPECT_TRUE(fs::exists(file));
    fs::remove_all(dir);
}

}  // namespace
