#pragma once

// Streams without a socket for the push's tests: a write message that keeps
// what it flushes, a read message fed from bytes, and the bytes of a value
// sequence written through the encoding.

#include <string.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "coms/streammessage.h"

namespace ftbytes {

// Flushed bytes are kept; a waiter can wait for the first flush (the sender
// flushes before it waits for the receiver).
class CaptureStream : public StreamMessage {
  public:
    CaptureStream() : StreamMessage(nullptr, 1) {}

    // Everything written so far (flushed first). Writer thread only.
    std::string take() {
        flush();
        std::lock_guard<std::mutex> g(_lock);
        return _bytes;
    }
    // Waits (bounded) until some bytes have gone out; true when they have.
    bool waitForBytes(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(_lock);
        return _cv.wait_for(g, limit, [&] { return !_bytes.empty(); });
    }

    // Waits (bounded) until `done` holds for the bytes flushed so far, or
    // wake() is called; the result of `done` at the end.
    bool waitUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> g(_lock);
        _cv.wait_for(g, limit, [&] { return _woken || done(_bytes); });
        return done(_bytes);
    }
    // Ends every waitUntil (for a waiter that is told to stop).
    void wake() {
        std::lock_guard<std::mutex> g(_lock);
        _woken = true;
        _cv.notify_all();
    }

  protected:
    int sendOut(const void* data, size_t n) override {
        std::lock_guard<std::mutex> g(_lock);
        _bytes.append(static_cast<const char*>(data), n);
        _cv.notify_all();
        return 0;
    }

  private:
    std::mutex _lock;
    std::condition_variable _cv;
    std::string _bytes;
    bool _woken = false;
};

// Reads the given bytes, then the end of the stream.
class FeedStream : public StreamMessage {
  public:
    explicit FeedStream(std::string bytes) : StreamMessage(nullptr, 2), _bytes(std::move(bytes)) {}

  protected:
    long readSource(void* destination, size_t n) override {
        size_t k = std::min(n, _bytes.size() - _at);
        memcpy(destination, _bytes.data() + _at, k);
        _at += k;
        return static_cast<long>(k);
    }

  private:
    std::string _bytes;
    size_t _at = 0;
};

// The bytes that `write` puts on a stream.
inline std::string encode(const std::function<void(StreamMessage&)>& write) {
    CaptureStream s;
    write(s);
    return s.take();
}

}  // namespace ftbytes
