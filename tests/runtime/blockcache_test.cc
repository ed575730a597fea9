#include "runtime/blockcache.h"

#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Every size is writable to its end (ASan sees a block shorter than asked);
// a cached size given back is what the next take of its class gets, also for
// another size of that class, which must fit it too.
TEST(BlockCacheTest, BlocksHoldTheirSizeAndComeBackForTheirClass) {
    struct Case {
        size_t first, second;
        bool reused;
    } cases[] = {
        {1, 1, false},
        {4095, 4095, false},
        {4096, 4096, true},
        {4097, 4608, true},
        {4609, 5120, true},
        {65536 + 49, 65536 + 8192, true},
        {(size_t(1) << 20) - 1, size_t(1) << 20, true},
        {(size_t(1) << 20) + 1, (size_t(1) << 20) + 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.first);
        void* a = s_blockTake(c.first);
        ASSERT_NE(a, nullptr);
        memset(a, 0x5a, c.first);
        size_t before = s_blockCached();
        s_blockGive(a, c.first);
        EXPECT_EQ(s_blockCached() > before, c.reused);
        void* b = s_blockTake(c.second);
        ASSERT_NE(b, nullptr);
        if (c.reused) {
            EXPECT_EQ(b, a);
        }
        memset(b, 0xa5, c.second);
        s_blockGive(b, c.second);
    }
}

TEST(BlockCacheTest, HoldsNoMoreThanItsBound) {
    constexpr size_t kSize = 64 * 1024 + 49;
    const size_t start = s_blockCached();
    std::vector<void*> blocks;
    for (size_t i = 0; i < 2 * kBlockCacheBytes / kSize; i++) blocks.push_back(s_blockTake(kSize));
    for (void* b : blocks) s_blockGive(b, kSize);
    EXPECT_GT(s_blockCached(), kBlockCacheBytes / 2);
    EXPECT_LE(s_blockCached(), kBlockCacheBytes);
    // Taken again, the cache empties; given back, it is at its bound again.
    blocks.clear();
    for (size_t i = 0; i < 2 * kBlockCacheBytes / kSize; i++) blocks.push_back(s_blockTake(kSize));
    EXPECT_LE(s_blockCached(), start);
    for (void* b : blocks) s_blockGive(b, kSize);
    EXPECT_LE(s_blockCached(), kBlockCacheBytes);
}

// Blocks made on one thread and given back on another, as frames are: no
// block is handed out twice (its contents would change under its holder).
TEST(BlockCacheTest, BlocksPassBetweenThreadsWithoutSharing) {
    constexpr int kRounds = 4000;
    const size_t sizes[] = {4096, 9000, 65536 + 49, 300000};
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<void*, size_t>> queue;
    std::atomic<int> bad{0};
    auto check = [&](void* p, size_t n, uint8_t mark) {
        const auto* b = static_cast<const uint8_t*>(p);
        if (b[0] != mark || b[n / 2] != mark || b[n - 1] != mark) bad++;
    };
    std::thread consumer([&] {
        for (int i = 0; i < kRounds; i++) {
            std::pair<void*, size_t> item;
            {
                std::unique_lock<std::mutex> g(m);
                cv.wait(g, [&] { return !queue.empty(); });
                item = queue.front();
                queue.pop_front();
            }
            check(item.first, item.second, static_cast<uint8_t>(item.second));
            s_blockGive(item.first, item.second);
        }
    });
    // The producer also takes and gives on its own, racing the consumer.
    for (int i = 0; i < kRounds; i++) {
        size_t n = sizes[i % 4];
        void* p = s_blockTake(n);
        memset(p, static_cast<uint8_t>(n), n);
        void* own = s_blockTake(n);
        memset(own, 0x11, n);
        {
            std::lock_guard<std::mutex> g(m);
            queue.emplace_back(p, n);
        }
        cv.notify_one();
        check(own, n, 0x11);
        s_blockGive(own, n);
    }
    consumer.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_LE(s_blockCached(), kBlockCacheBytes);
}

// A child forked while another thread is inside the cache can use it: its copy
// of the lock is not left held by a thread that does not exist there.
TEST(BlockCacheTest, AChildForkedWhileAnotherThreadUsesTheCacheCanUseIt) {
    using std::chrono::steady_clock;
    std::atomic<bool> stop{false};
    std::atomic<long> turns{0};
    std::thread churn([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            s_blockGive(s_blockTake(8192), 8192);
            turns++;
        }
    });
    while (turns.load() == 0) std::this_thread::yield();
    int stuck = 0, failed = 0;
    for (int i = 0; i < 100 && stuck == 0 && failed == 0; i++) {
        pid_t pid = fork();
        if (pid < 0) {
            failed++;
            break;
        }
        if (pid == 0) {
            s_blockGive(s_blockTake(8192), 8192);
            _exit(0);
        }
        // A child stuck on the lock never exits; a sound one exits at once.
        int status = 0;
        pid_t r = 0;
        auto deadline = steady_clock::now() + std::chrono::seconds(30);
        while ((r = waitpid(pid, &status, WNOHANG)) == 0 && steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (r == 0) {
            stuck++;
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        } else if (r != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            failed++;
        }
    }
    stop = true;
    churn.join();
    EXPECT_EQ(stuck, 0);
    EXPECT_EQ(failed, 0);
}

// The cache must not hide a use after give, or a second give, from the
// address sanitizer.
TEST(BlockCacheDeathTest, AUseAfterGiveIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(s_blockTake(8192));
            p[100] = 1;
            s_blockGive(const_cast<char*>(p), 8192);
            p[100] = 2;
        },
        "use-after-poison");
    // Given twice, it would go to two takers at once.
    EXPECT_DEATH(
        {
            void* p = s_blockTake(8192);
            s_blockGive(p, 8192);
            s_blockGive(p, 8192);
        },
        "use-after-poison");
#else
    GTEST_SKIP() << "needs the address sanitizer";
#endif
}

// A class's block is larger than asked; the bytes past the asked size are
// not the holder's, whether the block is new or comes back from the cache.
TEST(BlockCacheDeathTest, AnOverrunPastTheAskedSizeIsReported) {
#if defined(__SANITIZE_ADDRESS__)
    // A size no other test takes: its class is empty, the first take is new.
    constexpr size_t kOdd = 700001;
    EXPECT_DEATH(
        {
            auto* p = static_cast<volatile char*>(s_blockTake(kOdd));
            p[kOdd - 1] = 1;
            p[kOdd] = 1;
        },
        "use-after-poison");
    EXPECT_DEATH(
        {
            void* a = s_blockTake(4097);
            s_blockGive(a, 4097);
            auto* p = static_cast<volatile char*>(s_blockTake(4097));
            p[4096] = 1;
            p[4097] = 1;
        },
        "use-after-poison");
#else
    GTEST_SKIP() << "needs the address sanitizer";
#endif
}

}  // namespace
