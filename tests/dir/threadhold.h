#pragma once

// A hold of the exec-dir thread for tests: an op that keeps the thread busy
// from hold() until release() (or the hold's end), so that a test can line
// up what the thread finds when it runs again. Used from the test thread;
// the op itself runs on the exec-dir thread.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "dir/execdirthread.h"

namespace execdirtest {

// Keeps the exec-dir thread busy from hold() until release().
class ThreadHold {
  public:
    void hold() {
        start(&ExecDirThread::_executeOpTarget);
        waitHeld();
    }
    // Queues the hold on `target` without waiting for it (from the exec-dir
    // thread too).
    void start(ExecDirOpTarget* ExecDirThread::*target) {
        struct Op : ExecDirOp {
            ThreadHold* h;
            void run() override {
                std::unique_lock<std::mutex> g(h->_m);
                h->_held = true;
                h->_cv.notify_all();
                h->_cv.wait(g, [this] { return h->_go; });
                h->_over = true;
                h->_cv.notify_all();
            }
        };
        auto* op = new Op;
        op->h = this;
        ASSERT_TRUE(ExecDirThread::post(target, op));
    }
    void waitHeld() {
        std::unique_lock<std::mutex> g(_m);
        _cv.wait(g, [this] { return _held; });
    }
    void release() {
        std::lock_guard<std::mutex> g(_m);
        _go = true;
        _cv.notify_all();
    }
    // The hold's op no longer touches this object once it returns.
    ~ThreadHold() {
        release();
        std::unique_lock<std::mutex> g(_m);
        _cv.wait(g, [this] { return !_held || _over; });
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _held = false;
    bool _go = false;
    bool _over = false;
};

}  // namespace execdirtest
