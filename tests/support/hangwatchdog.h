#pragma once

// Ends the test binary when a test outlives its limit, so a stuck transfer
// fails the run instead of hanging it. Started in a fixture's SetUp and
// stopped in its TearDown, after whatever teardown it should also cover.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace testsupport {

class HangWatchdog {
  public:
    HangWatchdog() = default;
    HangWatchdog(const HangWatchdog&) = delete;
    HangWatchdog& operator=(const HangWatchdog&) = delete;
    ~HangWatchdog() { stop(); }

    // Aborts with `what` on stderr unless stop() comes within `limit`.
    // `what` must outlive the watchdog.
    void start(std::chrono::seconds limit, const char* what) {
        _thread = std::thread([this, limit, what] {
            std::unique_lock<std::mutex> l(_m);
            if (!_cv.wait_for(l, limit, [this] { return _done; })) {
                fprintf(stderr, "%s\n", what);
                abort();
            }
        });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> g(_m);
            _done = true;
        }
        _cv.notify_all();
        if (_thread.joinable()) _thread.join();
    }

  private:
    std::thread _thread;
    std::mutex _m;
    std::condition_variable _cv;
    bool _done = false;
};

}  // namespace testsupport
