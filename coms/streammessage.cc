/*
 * Collects appended bytes and sends them in paced pieces. appendBytes fills the buffer, and flush,
 * like an append too big for it, goes through writeLimited, which gets an allowance from
 * recomputeSlice before each piece and passes the piece to sendOut. The slice state outlives a
 * flush, so several small flushes in one slice share its allowance. A failed send sets _failed in
 * writeLimited, and the other write paths test it before doing anything. Reading shares only the
 * connection, through readSource.
 */
#include "coms/streammessage.h"

#include <errno.h>
#include <sys/select.h>
#include <time.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "coms/streamconn.h"
#include "runtime/log.h"

namespace {

constexpr int kNotConnected = -10;

class SystemClock : public StreamMessage::Clock {
  public:
    long long nowMicros() override {
        struct timespec t;
        clock_gettime(CLOCK_MONOTONIC, &t);
        // Widened before multiplying, so a 32-bit time_t cannot overflow: 2 s and 500000000 ns
        // give 2500000.
        return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    }
    void sleepMicros(long long micros) override {
        // A signal ends select early; the rest of the pause is slept, or the
        // next slice's bytes would go out before their time.
        long long end = nowMicros() + micros;
        for (;;) {
            // Measured afresh against the fixed end on each pass: a 60000 us pause interrupted
            // after 20000 sleeps 40000 more.
            long long left = end - nowMicros();
            if (left <= 0) return;
            struct timeval tv;
            tv.tv_sec = static_cast<time_t>(left / 1000000);
            tv.tv_usec = static_cast<suseconds_t>(left % 1000000);
            if (select(0, nullptr, nullptr, nullptr, &tv) >= 0) return;
            if (errno != EINTR) {
                log(errno, "Select failed");
                return;
            }
        }
    }
};

SystemClock _systemClock;

// Truncated toward zero, but never below one byte: an allowance of 0 would
// never let a byte through. A rate too large to count in bytes is no limit
// in practice (converting it would be undefined, and gave 1 byte here).
long long allowanceOf(double rate, double cut) {
    double a = rate - cut;
    // Negated so that NaN, which fails every comparison, also ends here and never reaches the
    // cast.
    if (!(a < 9.0e18)) return LLONG_MAX;
    return a < 1 ? 1 : static_cast<long long>(a);
}

}  // namespace

StreamMessage::StreamMessage(StreamConnection* connection, int mode)
    : RefillMessage(mode), _connection(connection), _clock(&_systemClock) {}

StreamMessage::~StreamMessage() {
    free(_buffer);
}

void StreamMessage::setClock(Clock* clock) {
    _clock = clock ? clock : &_systemClock;
}

// Converts to bytes per slice: 100 kbit/s * 100 ms * 0.125 is 1250 bytes. The allowance of a slice
// already open is left as it is; the new rate counts from the next one.
void StreamMessage::setFlowLimit(double kilobitsPerSecond) {
    if (kilobitsPerSecond == 0)
        _rate = 0;
    else if (kilobitsPerSecond < 0)
        _rate = static_cast<double>(_sliceLength) * 1.0;
    else
        _rate = static_cast<double>(_sliceLength) * kilobitsPerSecond * 0.125;
}

// Returns with _allowance at least 1, which writeLimited relies on to make progress.
void StreamMessage::recomputeSlice() {
    long long nowUs = _clock->nowMicros();
    long long lengthUs = _sliceLength * 1000;
    long long slice = nowUs / 1000 / _sliceLength;
    log(_debug_coms, 1, 0, 0, "StreamMessage: slice = %lld, _currentSlice = %lld", slice,
        _currentSlice);
    if (_sliceStarted && slice == _currentSlice) {
        if (_allowance > 0) return;
        long long elapsed = nowUs - _sliceStart;
        log(_debug_coms, 1, 0, 0, "StreamMessage: slice: diff = %lld, %lld", elapsed / 1000000,
            elapsed % 1000000);
        log(_debug_coms, 1, 0, 0, "StreamMessage: slice: diff in msec = %lld", elapsed / 1000);
        // _sliceStart may lie several slices back, since a slice opened by the clock alone does
        // not move it. With a start of 1030000 and now 1370000, elapsed / lengthUs is 3, so next
        // is 1430000 and the delay 60000.
        long long next = _sliceStart + (elapsed / lengthUs + 1) * lengthUs;
        long long delay = next - nowUs;
        if (delay > lengthUs) {
            log(_debug_coms, 1, 0, 0, "StreamMessage: Woah, delay greather than resolution: %lld",
                delay / 1000);
            delay = 500000;
        }
        _sliceStart = next;
        // Taken from the planned wake-up time, not from a new clock reading: waking later than
        // this slice makes the next call see another index and open a fresh allowance.
        _currentSlice = next / 1000 / _sliceLength;
        log(_debug_coms, 1, 0, 0, "StreamMessage: slice: delay is %lld, %lld", delay / 1000000,
            delay % 1000000);
        if (delay > 0) _clock->sleepMicros(delay);
        _allowance = allowanceOf(_rate, 0.999);
        return;
    }
    if (!_sliceStarted) {
        _sliceStart = nowUs;
        _sliceStarted = true;
    }
    // Unspent allowance is replaced, not added to, so an idle spell earns no burst.
    _allowance = allowanceOf(_rate, 0.99999);
    _currentSlice = slice;
}

int StreamMessage::sendOut(const void* data, size_t n) {
    if (!_connection) return kNotConnected;
    return _connection->sendBytes(data, n);
}

// At an allowance of 1249 a slice, 3000 bytes leave as 1249, 1249 and 502. On failure the
// remaining bytes are dropped.
int StreamMessage::writeLimited(const char* data, size_t n) {
    if (_failed) return kNotConnected;
    while (n) {
        size_t chunk = n;
        if (_rate > 0) {
            recomputeSlice();
            if (static_cast<unsigned long long>(_allowance) < chunk)
                chunk = static_cast<size_t>(_allowance);
        }
        if (sendOut(data, chunk) != 0) {
            _failed = true;
            setError(kNotConnected);
            return kNotConnected;
        }
        if (_rate > 0) _allowance -= static_cast<long long>(chunk);
        data += chunk;
        n -= chunk;
    }
    return 0;
}

int StreamMessage::flush() {
    if (_failed) {
        _used = 0;
        _writer.store(0, std::memory_order_relaxed);
        return kNotConnected;
    }
    int r = 0;
    if (_used) r = writeLimited(_buffer, _used);
    // Emptied even when the write failed, as the bytes are not retried.
    _used = 0;
    _writer.store(0, std::memory_order_relaxed);
    return r;
}

void StreamMessage::flushIfWriter() {
    pthread_t w = _writer.load(std::memory_order_relaxed);
    // Only the writer's own bytes: flushing another thread's would race with
    // its appends.
    if (w != 0 && pthread_equal(w, pthread_self())) flush();
}

size_t StreamMessage::appendBytes(const void* data, size_t n) {
    if (_failed) {
        setError(kNotConnected);
        return 0;
    }
    if (n == 0) return 0;
    if (!_buffer) _buffer = static_cast<char*>(malloc(kWriteBuffer));
    // Without a buffer nothing can be pending, so writing directly keeps the byte order.
    if (!_buffer) return writeLimited(static_cast<const char*>(data), n) == 0 ? n : 0;
    // An exact fit is still buffered and waits for the next append or flush. With 30000 bytes
    // used, 2768 are free, so an append of 3000 flushes first.
    if (kWriteBuffer - _used < n) {
        if (flush() != 0) return 0;
        if (n >= kWriteBuffer) {
            // Too large to gain from the buffer: straight through.
            return writeLimited(static_cast<const char*>(data), n) == 0 ? n : 0;
        }
    }
    memcpy(_buffer + _used, data, n);
    _used += n;
    pthread_t self = pthread_self();
    // The last thread to append becomes the writer of everything pending.
    if (!pthread_equal(_writer.load(std::memory_order_relaxed), self))
        _writer.store(self, std::memory_order_relaxed);
    return n;
}

long StreamMessage::readSource(void* destination, size_t n) {
    if (!_connection) return -1;
    return _connection->readSome(destination, n);
}
