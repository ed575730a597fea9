// Time helpers shared by the tests of locks, the reactor and threads.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace testing_support {

using Clock = std::chrono::steady_clock;

inline long long msSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `fn` on a thread of its own (so with a fresh reactor context) and ends
// the test binary if it has not finished in time: a lost wake-up or a deadlock
// shows as a hang, and a hung test would stall the suite.
inline void runWithin(int seconds, const std::function<void()>& fn) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::thread t([&] {
        fn();
        std::lock_guard<std::mutex> g(m);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> g(m);
    if (!cv.wait_for(g, std::chrono::seconds(seconds), [&] { return done; })) {
        fprintf(stderr, "hung for %d s\n", seconds);
        abort();
    }
    g.unlock();
    t.join();
}

}  // namespace testing_support
