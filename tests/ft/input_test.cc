// The input stream fed directly through its feeder calls: partial data and
// waits, the end of the file, conversion counts and the converter's last
// character, seeks, time-outs through the time scale, destruction under a
// waiting reader, the spool file's place and lifetime, and local files.

#include "ft/input.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dir/timescale.h"

namespace {

void feed(Input& in, const std::string& bytes, long long total) {
    std::string copy = bytes;
    in.appendData(reinterpret_cast<unsigned char*>(copy.data()), total,
                  static_cast<int>(copy.size()));
}

int readInto(Input& in, std::string& out, int count = 100) {
    unsigned char buffer[256];
    int r = in.read(buffer, count);
    if (r > 0) out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(r));
    return r;
}

// Waits (bounded) until `n` threads are inside read.
bool readersInside(Input& in, int n) {
    for (int i = 0; i < 6000; i++) {
        in.readerBlock.lock();
        int k = in.readers;
        in.readerBlock.unlock();
        if (k == n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

class ScaledTime {
  public:
    explicit ScaledTime(double s) : _old(dirTimeScale()) { setDirTimeScale(s); }
    ~ScaledTime() { setDirTimeScale(_old); }

  private:
    double _old;
};

TEST(InputTest, AReadReturnsWhatHasArrivedThenWaitsForTheRest) {
    Input in(-1, nullptr, nullptr);
    feed(in, "0123", 10);
    std::string got;
    EXPECT_EQ(readInto(in, got), 4);
    EXPECT_EQ(got, "0123");
    std::future<int> next = std::async(std::launch::async, [&] { return readInto(in, got); });
    ASSERT_TRUE(readersInside(in, 1));
    EXPECT_EQ(next.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    feed(in, "456789", 10);
    ASSERT_EQ(next.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(next.get(), 6);
    EXPECT_EQ(got, "0123456789");
    EXPECT_EQ(readInto(in, got), -1);
    EXPECT_EQ(in.status, 0);
}

TEST(InputTest, EdgesOfTheSizeAndTheCount) {
    {
        Input in(-1, nullptr, nullptr);
        feed(in, "", 0);
        std::string got;
        EXPECT_EQ(readInto(in, got), -1);
    }
    {
        Input in(-1, nullptr, nullptr);
        feed(in, "abc", 3);
        std::string got;
        EXPECT_EQ(readInto(in, got, 0), 0);
        EXPECT_EQ(readInto(in, got, 2), 2);
        EXPECT_EQ(readInto(in, got), 1);
        EXPECT_EQ(got, "abc");
        EXPECT_EQ(readInto(in, got), -1);
    }
}

TEST(InputTest, ConvertedBytesAreCountedApartFromReceivedOnes) {
    Input in(-1, nullptr, "ISO-8859-1");
    feed(in, "caf\xE9", 4);
    EXPECT_EQ(in.received, 4);
    EXPECT_EQ(in.localSize, 5);
    EXPECT_EQ(in.size(), 5);
    std::string got;
    EXPECT_EQ(readInto(in, got, 3), 3);
    EXPECT_EQ(in.available(), 2);
    EXPECT_EQ(readInto(in, got), 2);
    EXPECT_EQ(got, "caf\xC3\xA9");
    EXPECT_EQ(readInto(in, got), -1);
}

// What the converter still holds when the last byte arrives is the file's
// end: a cut sequence reaches the reader as the set's substitute, through
// the lookup tables (a lone Shift_JIS lead byte) and through ICU (half a
// UTF-16 unit), instead of vanishing.
TEST(InputTest, TheConvertersLastCharacterIsNotLost) {
    struct Case {
        const char* encoding;
        std::string bytes;
        std::string prefix;
        size_t length;
    };
    const Case cases[] = {
        {"Shift_JIS", "ab\x82", "ab", 3},
        {"UTF-16BE", std::string("\0a\0b\0", 5), "ab", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.encoding);
        Input in(-1, nullptr, c.encoding);
        feed(in, c.bytes, static_cast<long long>(c.bytes.size()));
        std::string got;
        int r;
        while ((r = readInto(in, got)) > 0) {
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(got.substr(0, c.prefix.size()), c.prefix);
        EXPECT_EQ(got.size(), c.length);
        EXPECT_EQ(in.status, 0);
    }
}

TEST(InputTest, AnUnknownEncodingFailsTheInput) {
    Input in(-1, nullptr, "no-such-charset");
    feed(in, "abc", 3);
    std::string got;
    EXPECT_EQ(readInto(in, got), -2);
    EXPECT_EQ(in.status, 28);
    EXPECT_NE(in.errorText, nullptr);
}

TEST(InputTest, SeekStaysWithinWhatHasArrived) {
    Input in(-1, nullptr, nullptr);
    feed(in, "0123456789", 20);
    struct Case {
        long long to;
        long long want;
    };
    const Case cases[] = {{4, 4}, {0, 0}, {-3, 0}, {10, 10}, {11, 10}, {1LL << 40, 10}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.to);
        EXPECT_EQ(in.seek(c.to), c.want);
        EXPECT_EQ(in.available(), 10 - c.want);
    }
    in.seek(0);
    std::string got;
    EXPECT_EQ(readInto(in, got), 10);
    EXPECT_EQ(got, "0123456789");
}

// A local file that shrinks under a reader: its position stays past the end,
// and what is available is 0, not negative.
TEST(InputTest, ALocalFileIsReadToItsEndAndAvailableNeverGoesNegative) {
    char name[] = "/tmp/inputtestXXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    Input in(fd, "ISO-8859-1");
    EXPECT_EQ(in.size(), 10);
    std::string got;
    EXPECT_EQ(readInto(in, got), 10);
    EXPECT_EQ(readInto(in, got), -1);
    EXPECT_EQ(got, "0123456789");
    ASSERT_EQ(truncate(name, 4), 0);
    EXPECT_EQ(in.size(), 4);
    EXPECT_EQ(in.available(), 0);
    unlink(name);
}

TEST(InputTest, WaitsTimeOutThroughTheTimeScale) {
    ScaledTime fast(0.002);
    {
        Input in(-1, nullptr, nullptr);
        std::string got;
        EXPECT_EQ(readInto(in, got), -2);
        EXPECT_STREQ(in.errorText, "Unable to read. Network timeout (1)");
        // The failure stays.
        feed(in, "abc", 3);
        EXPECT_EQ(readInto(in, got), -2);
    }
    {
        Input in(-1, nullptr, nullptr);
        feed(in, "abcd", 10);
        std::string got;
        EXPECT_EQ(readInto(in, got), 4);
        EXPECT_EQ(readInto(in, got), -2);
        EXPECT_STREQ(in.errorText, "Unable to read. Network timeout (2)");
    }
}

// Wake-ups that bring nothing to read keep the wait's deadline: a feeder
// that keeps announcing without sending cannot hold a reader for ever.
TEST(InputTest, WakeUpsWithoutDataDoNotRestartTheWait) {
    ScaledTime fast(0.01);  // 200 ms for more data
    Input in(-1, nullptr, nullptr);
    feed(in, "ab", 10);
    std::string got;
    ASSERT_EQ(readInto(in, got), 2);
    std::atomic<bool> stop{false};
    std::atomic<bool> pokerGaveUp{false};
    std::thread poker([&] {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!stop && std::chrono::steady_clock::now() < end) {
            feed(in, "", 10);  // an empty frame: a broadcast, no byte
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!stop) pokerGaveUp = true;
    });
    int r = readInto(in, got);
    stop = true;
    poker.join();
    EXPECT_EQ(r, -2);
    EXPECT_STREQ(in.errorText, "Unable to read. Network timeout (2)");
    // The read ended while the wake-ups still came, not once they stopped.
    EXPECT_FALSE(pokerGaveUp);
}

TEST(InputTest, AFeederFailureEndsEveryLaterRead) {
    Input in(-1, nullptr, nullptr);
    feed(in, "abc", 10);
    in.handleError(14, "Unexpected end of file");
    std::string got;
    EXPECT_EQ(readInto(in, got), -2);
    EXPECT_EQ(readInto(in, got), -2);
    EXPECT_EQ(in.status, 14);
    EXPECT_STREQ(in.errorText, "Unexpected end of file");
}

Input* finishedWith = nullptr;

// Readers woken by the destruction leave before the input is gone, wherever
// they wait: for the size or for more data.
TEST(InputTest, DestroyingTheInputReleasesWaitingReaders) {
    struct Case {
        const char* name;
        bool sizeKnown;
        int want;
    };
    const Case cases[] = {{"waiting for the size", false, -2}, {"waiting for data", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        finishedWith = nullptr;
        auto* in = new Input(-1, [](Input* i) { finishedWith = i; }, nullptr);
        if (c.sizeKnown) feed(*in, "", 10);
        std::future<int> r1 = std::async(std::launch::async, [in] {
            unsigned char b[10];
            return in->read(b, 10);
        });
        std::future<int> r2 = std::async(std::launch::async, [in] {
            unsigned char b[10];
            return in->read(b, 10);
        });
        ASSERT_TRUE(readersInside(*in, 2));
        std::future<void> gone = std::async(std::launch::async, [in] { delete in; });
        ASSERT_EQ(gone.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_EQ(finishedWith, in);
        ASSERT_EQ(r1.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        ASSERT_EQ(r2.wait_for(std::chrono::seconds(1)), std::future_status::ready);
        EXPECT_EQ(r1.get(), c.want);
        EXPECT_EQ(r2.get(), c.want);
    }
}

TEST(InputTest, TheSpoolFileGoesToTmpdirAndIsUnlinkedAtOnce) {
    char dir[] = "/tmp/spooldirXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const char* old = getenv("TMPDIR");
    std::string saved = old ? old : "";
    setenv("TMPDIR", dir, 1);
    {
        Input in(-1, nullptr, nullptr);
        EXPECT_EQ(std::string(in.spoolName).rfind(std::string(dir) + "/vantrel.", 0), 0u)
            << in.spoolName;
        DIR* d = opendir(dir);
        ASSERT_NE(d, nullptr);
        int entries = 0;
        while (struct dirent* e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) entries++;
        closedir(d);
        EXPECT_EQ(entries, 0);
        feed(in, "still readable", 14);
        std::string got;
        EXPECT_EQ(readInto(in, got), 14);
        EXPECT_EQ(got, "still readable");
    }
    setenv("TMPDIR", "/nonexistent-spool-dir", 1);
    {
        Input in(-1, nullptr, nullptr);
        EXPECT_TRUE(in.closed);
        EXPECT_EQ(in.status, 28);
        ASSERT_NE(in.errorText, nullptr);
        EXPECT_EQ(strncmp(in.errorText, "Unable to open temporary file: ", 31), 0);
        std::string got;
        EXPECT_EQ(readInto(in, got), -2);
    }
    if (old)
        setenv("TMPDIR", saved.c_str(), 1);
    else
        unsetenv("TMPDIR");
    rmdir(dir);
}

}  // namespace
