#pragma once

// StreamMessage is the tagged encoding straight over a stream connection: no
// frame, no control protocol. A connection carries two: one writing (mode 1)
// and one reading (mode 2).
//
// Writing is buffered: appends collect in one 32 KiB buffer that goes to the
// session as one TLS write when it is full, when flush() is called, before
// the thread that wrote the pending bytes reads from the same connection (a
// request is out before its reply is awaited), on shutdownWrite and on
// deletion. The bytes on the wire are those of unbuffered writing; only the
// TLS records are fewer. An owner that waits for its peer in any other way
// (a condition, another thread's result) calls flush() first.
//
// The flow limit applies to the flushed bytes: in 100 ms slices of the
// monotonic clock, each slice allows the rate's bytes (at least 1) and the
// writer sleeps to the next slice once they are spent.
//
// The first failed write sets the sticky error -10 ("Not Connected (lost or
// closed)"); from then on nothing more is written, so lost bytes are never
// taken for sent.
//
// Reading refills buffers from the session as the reader advances and frees
// those behind it (RefillMessage), so a stream of any size is read in bounded
// memory.
//
// Threads: the write message is used by one thread at a time and the read
// message by one (the same or another); neither takes a lock of its own.

#include <pthread.h>

#include <atomic>
#include <cstddef>

#include "coms/message.h"

class StreamConnection;

class StreamMessage : public RefillMessage {
  public:
    // The time source of the flow limit; tests inject one they move by hand.
    class Clock {
      public:
        virtual ~Clock() = default;
        // Monotonic microseconds.
        virtual long long nowMicros() = 0;
        // Sleeps the calling thread.
        virtual void sleepMicros(long long micros) = 0;
    };

    // Size of the write buffer.
    static constexpr size_t kWriteBuffer = 32768;

    // `connection` is not owned and must outlive the message; null makes a
    // message whose writes fail (tests override sendOut).
    StreamMessage(StreamConnection* connection, int mode);
    ~StreamMessage() override;

    // kilobits per second: 0 removes the limit, a negative value allows 100
    // bytes per slice.
    void setFlowLimit(double kilobitsPerSecond);
    // Buffers the bytes (or writes them through when they exceed the buffer).
    // The count taken: n, or 0 once a write has failed (sticky -10).
    size_t appendBytes(const void* data, size_t n) override;
    // Opens a new slice or sleeps to the next one once the allowance is spent.
    void recomputeSlice();
    // Writes what is buffered. 0, or -10 once a write has failed.
    int flush();
    // Flushes when the calling thread wrote the pending bytes; other threads'
    // bytes are left alone. For the read side of the same connection.
    void flushIfWriter();

    // Null restores the system's monotonic clock. Not owned.
    void setClock(Clock* clock);
    double rate() const { return _rate; }
    long long allowance() const { return _allowance; }
    // Bytes waiting in the buffer (writer thread only).
    size_t pending() const { return _used; }

  protected:
    long readSource(void* destination, size_t n) override;
    // Hands n flushed bytes to the connection: 0, or -10 when they were not
    // all written.
    virtual int sendOut(const void* data, size_t n);

  private:
    // Writes through the flow limit.
    int writeLimited(const char* data, size_t n);

    StreamConnection* _connection;
    double _rate = 0;  // bytes per slice; 0: no limit
    long long _allowance = 0;
    long long _currentSlice = 0;
    bool _sliceStarted = false;
    long long _sliceLength = 100;  // ms
    long long _sliceStart = 0;     // monotonic microseconds
    Clock* _clock = nullptr;
    bool _failed = false;
    char* _buffer = nullptr;  // the write buffer, made on the first append
    size_t _used = 0;
    // The thread whose bytes are pending; 0 when none.
    std::atomic<pthread_t> _writer{0};
};
