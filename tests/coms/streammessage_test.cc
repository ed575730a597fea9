// The stream encoding: where buffered writes are flushed, the flow limit's
// allowance per slice and its rate over seconds of an injected clock, the
// sticky write failure, and every value kind across buffer boundaries, both
// as bytes (identical to the unbuffered encoding) and read back over a live
// stream connection.

#include "coms/streammessage.h"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coms/message.h"
#include "coms/streamconn.h"
#include "tests/coms/streamfixture.h"
#include "tests/coms/testrec.h"

namespace {

// A clock that moves only when slept on (and when a test moves it).
class FakeClock : public StreamMessage::Clock {
  public:
    explicit FakeClock(long long start) : now(start) {}
    long long nowMicros() override { return now; }
    void sleepMicros(long long us) override {
        sleeps.push_back(us);
        now += us;
    }
    long long now;
    std::vector<long long> sleeps;
};

// A write message whose flushed bytes are recorded instead of sent. Each
// event is "w<count>" for a write or "s" for a sleep, in order.
class Sink : public StreamMessage {
  public:
    explicit Sink(FakeClock* clock = nullptr) : StreamMessage(nullptr, 1), _clock(clock) {
        if (clock) setClock(clock);
    }
    std::vector<std::string> chunks;
    std::string bytes;
    int failAt = -1;        // the call (0-based) that fails
    long long perByte = 0;  // clock micros each written byte costs, times 1000
    int calls = 0;

  protected:
    int sendOut(const void* data, size_t n) override {
        if (calls++ == failAt) return -10;
        chunks.emplace_back(static_cast<const char*>(data), n);
        bytes.append(static_cast<const char*>(data), n);
        if (_clock) _clock->now += static_cast<long long>(n) * perByte / 1000;
        return 0;
    }

  private:
    FakeClock* _clock;
};

TEST(StreamMessageTest, WritesAreFlushedWhenTheBufferIsFullOrOnFlush) {
    Sink m;
    // Short values go out as one append of 105 bytes: 312 of them fit.
    std::string small(100, 'a');
    size_t written = 0;
    for (int i = 0; i < 312; i++) {
        m.writeBytes(small.size(), small.data());
        written += 105;
    }
    EXPECT_TRUE(m.chunks.empty());
    EXPECT_EQ(m.pending(), written);
    m.writeBytes(small.size(), small.data());
    ASSERT_EQ(m.chunks.size(), 1u);
    EXPECT_EQ(m.chunks[0].size(), written);  // the buffer as it stood
    EXPECT_EQ(m.pending(), 105u);
    std::string big(40000, 'b');
    m.writeBytes(big.size(), big.data());
    ASSERT_EQ(m.chunks.size(), 3u);
    EXPECT_EQ(m.chunks[1].size(), 105u + 5);  // pending plus the big value's header
    EXPECT_EQ(m.chunks[2], big);
    m.writeInt32(9);
    EXPECT_EQ(m.chunks.size(), 3u);
    EXPECT_EQ(m.flush(), 0);
    ASSERT_EQ(m.chunks.size(), 4u);
    EXPECT_EQ(m.chunks[3], std::string("\x02\x00\x00\x00\x09", 5));
    EXPECT_EQ(m.pending(), 0u);
    EXPECT_EQ(m.flush(), 0);  // nothing pending: no write
    EXPECT_EQ(m.chunks.size(), 4u);
    // Bytes that fill the buffer exactly wait in it.
    std::string full(StreamMessage::kWriteBuffer, 'f');
    EXPECT_EQ(m.appendBytes(full.data(), full.size()), full.size());
    EXPECT_EQ(m.chunks.size(), 4u);
    EXPECT_EQ(m.pending(), StreamMessage::kWriteBuffer);
}

TEST(StreamMessageTest, OnlyTheWritingThreadsReadFlushesItsBytes) {
    Sink m;
    m.writeString("pending");
    std::thread other([&] { m.flushIfWriter(); });
    other.join();
    EXPECT_TRUE(m.chunks.empty());
    m.flushIfWriter();
    ASSERT_EQ(m.chunks.size(), 1u);
    EXPECT_EQ(m.pending(), 0u);
}

TEST(StreamMessageTest, TheFirstFailedWriteSticksAndNothingMoreIsWritten) {
    Sink m;
    m.failAt = 1;
    std::string part(20000, 'p');
    m.writeBytes(part.size(), part.data());
    m.writeBytes(part.size(), part.data());  // flushes the first: call 0
    EXPECT_EQ(m.getError(), 0);
    EXPECT_EQ(m.flush(), -10);  // call 1 fails
    EXPECT_EQ(m.getError(), -10);
    m.recover();
    m.writeBytes(part.size(), part.data());
    EXPECT_EQ(m.getError(), -10);
    EXPECT_EQ(m.appendBytes("x", 1), 0u);
    EXPECT_EQ(m.flush(), -10);
    EXPECT_EQ(m.calls, 2);
    EXPECT_EQ(m.chunks.size(), 1u);
}

TEST(StreamMessageTest, FlowLimitAllowanceTable) {
    struct Case {
        double kbps;
        long long perSlice;
        size_t total;
    };
    const Case cases[] = {
        {800, 9999, 3 * 9999 + 17},
        {-5, 99, 1000},
        {8, 99, 500},
        {80000, 999999, 40000},  // a slice allows more than the buffer holds
        {0.1, 1, 5},             // below two bytes per slice: still one byte
        {0.001, 1, 3},
        {0, 0, 50000},  // no limit
        // Beyond what an allowance can count: no limit in practice.
        {1e20, LLONG_MAX, 50000},
        {INFINITY, LLONG_MAX, 50000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kbps);
        FakeClock clock(1234567);
        Sink m(&clock);
        m.setFlowLimit(c.kbps);
        std::string data(c.total, 'x');
        m.appendBytes(data.data(), data.size());
        ASSERT_EQ(m.flush(), 0);
        EXPECT_EQ(m.bytes, data);
        if (c.kbps == 0) {
            EXPECT_EQ(m.chunks.size(), 1u);
            EXPECT_TRUE(clock.sleeps.empty());
            continue;
        }
        size_t slices =
            (c.total + static_cast<size_t>(c.perSlice) - 1) / static_cast<size_t>(c.perSlice);
        ASSERT_EQ(m.chunks.size(), slices);
        // The first slice is a full one; every chunk but the last fills its
        // slice, and one sleep of at most a slice separates each from the next.
        for (size_t k = 0; k + 1 < slices; k++)
            EXPECT_EQ(m.chunks[k].size(), static_cast<size_t>(c.perSlice)) << k;
        ASSERT_EQ(clock.sleeps.size(), slices - 1);
        for (long long s : clock.sleeps) {
            EXPECT_GT(s, 0);
            EXPECT_LE(s, 100000);
        }
    }
}

TEST(StreamMessageTest, FlowLimitHoldsItsRateOverSeconds) {
    struct Case {
        double kbps;
        long long perByte;  // writer cost in micros per 1000 bytes
        size_t total;
    };
    const Case cases[] = {
        {800, 0, 400000},    // 4 s at 100 000 B/s
        {800, 50, 300000},   // a writer that spends time writing
        {8000, 5, 2000000},  // 2 s at 1 MB/s
        {64, 0, 24000},      // 3 s at 8000 B/s
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kbps);
        FakeClock clock(7654321);
        Sink m(&clock);
        m.perByte = c.perByte;
        m.setFlowLimit(c.kbps);
        std::string value(1000, 'v');
        long long t0 = clock.now;
        for (size_t sent = 0; sent < c.total; sent += 1005)
            m.writeBytes(value.size(), value.data());
        ASSERT_EQ(m.flush(), 0);
        double seconds = static_cast<double>(clock.now - t0) / 1e6;
        double want = static_cast<double>(m.bytes.size()) / (c.kbps * 125.0);
        EXPECT_NEAR(seconds, want, want * 0.05 + 0.1);
    }
}

// The pause to the next slice is slept whole even when signals keep
// interrupting it (the system clock; a lower bound on the time taken).
TEST(StreamMessageTest, FlowLimitSleepsWholeSlicesThroughSignals) {
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no restart: select ends with EINTR
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    Sink m;
    m.setFlowLimit(800);  // 9999 bytes per 100 ms
    std::string data(3 * 9999, 'x');
    pthread_t writer = pthread_self();
    std::atomic<bool> done{false};
    std::thread pester([&] {
        while (!done) {
            pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    auto t0 = std::chrono::steady_clock::now();
    m.appendBytes(data.data(), data.size());
    int r = m.flush();
    auto elapsed = std::chrono::steady_clock::now() - t0;
    done = true;
    pester.join();
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(m.chunks.size(), 3u);
    // The first pause is a whole slice (interrupted, it ended at once).
    EXPECT_GE(elapsed, std::chrono::milliseconds(100));
}

// One round of every value kind; `i` varies the sizes, so that values fall
// across the write buffer's and the read buffers' boundaries.
void writeRound(MessageBase& m, int i, Rec* rec) {
    m.writeBool(i & 1);
    m.writeInt32(i * 7919);
    m.writeInt64(static_cast<long long>(i) * 0x100000001LL);
    m.writeFloat(static_cast<float>(i) / 3.0f);
    m.writeDouble(i * 1e-3);
    std::string text(static_cast<size_t>((i * 37) % 700), static_cast<char>('a' + i % 26));
    m.writeString(text.c_str());
    m.writeString(nullptr);
    std::string bytes(static_cast<size_t>((i * 53) % 300), static_cast<char>(i));
    m.writeBytes(bytes.size(), bytes.data());
    std::string a = "one" + std::to_string(i), b(static_cast<size_t>(i % 40), 'z');
    char* strings[] = {a.data(), b.data(), nullptr};
    m.writeStringArray(i % 5 ? strings : nullptr);
    m.writeCmd(i);
    m.writeObject(kRecId, i % 7 ? rec : nullptr);
    if (i % 50 == 0) {
        // Larger than the write buffer.
        std::string big(40000 + static_cast<size_t>(i), 'B');
        m.writeBytes(big.size(), big.data());
    }
}

// Reads one round back; false on the first difference.
bool readRound(MessageBase& m, int i, const Rec* rec) {
    bool b = false;
    int n = 0;
    long long l = 0;
    float f = 0;
    double d = 0;
    if (m.readBool(b) || b != static_cast<bool>(i & 1)) return false;
    if (m.readInt32(n) || n != i * 7919) return false;
    if (m.readInt64(l) || l != static_cast<long long>(i) * 0x100000001LL) return false;
    if (m.readFloat(f) || f != static_cast<float>(i) / 3.0f) return false;
    if (m.readDouble(d) || d != i * 1e-3) return false;
    char* s = nullptr;
    std::string text(static_cast<size_t>((i * 37) % 700), static_cast<char>('a' + i % 26));
    if (m.readString(s) || !s || text != s) return false;
    MessageBase::freeString(s);
    if (m.readString(s) || s) return false;
    size_t len = 0;
    char* bytes = nullptr;
    std::string want(static_cast<size_t>((i * 53) % 300), static_cast<char>(i));
    if (m.readBytes(len, bytes) || std::string(bytes, len) != want) return false;
    MessageBase::freeBytes(bytes);
    char** strings = nullptr;
    if (m.readStringArray(strings)) return false;
    if (i % 5) {
        if (!strings || std::string(strings[0]) != "one" + std::to_string(i) ||
            std::string(strings[1]) != std::string(static_cast<size_t>(i % 40), 'z') || strings[2])
            return false;
    } else if (strings) {
        return false;
    }
    MessageBase::freeStringArray(strings);
    if (m.readCmd(n) || n != i) return false;
    Translatable* t = nullptr;
    if (m.readObject(kRecId, &t)) return false;
    std::unique_ptr<Translatable> owned(t);
    if (i % 7 ? !t || !static_cast<Rec*>(t)->same(*rec) : t != nullptr) return false;
    if (i % 50 == 0) {
        if (m.readBytes(len, bytes)) return false;
        bool ok = std::string(bytes, len) == std::string(40000 + static_cast<size_t>(i), 'B');
        MessageBase::freeBytes(bytes);
        if (!ok) return false;
    }
    return true;
}

constexpr int kRounds = 400;

std::unique_ptr<Rec> sampleRec() {
    std::mt19937 rng(18);
    return std::unique_ptr<Rec>(randomRec(rng, 3));
}

TEST(StreamMessageTest, BufferedBytesAreThoseOfTheUnbufferedEncoding) {
    registerTestXlators();
    auto rec = sampleRec();
    Message reference(0);
    Sink m;
    for (int i = 0; i < kRounds; i++) {
        writeRound(reference, i, rec.get());
        writeRound(m, i, rec.get());
    }
    ASSERT_EQ(m.flush(), 0);
    std::string want;
    for (auto* b = reference._firstBuffer; b; b = b->_next) want.append(b->_data, b->_used);
    want.erase(0, 9);  // the frame header of a framed message
    ASSERT_GT(want.size(), 8 * StreamMessage::kWriteBuffer);
    EXPECT_EQ(m.bytes.size(), want.size());
    EXPECT_TRUE(m.bytes == want);
    // The writer streams: nothing it wrote is kept in a chain of its own.
    EXPECT_EQ(m._firstBuffer, nullptr);
    // Far fewer writes than values: a handful per buffer.
    EXPECT_LT(m.chunks.size(), want.size() / StreamMessage::kWriteBuffer * 2 + 16);
    for (const std::string& c : m.chunks)
        if (c.size() < 40000) {
            EXPECT_LE(c.size(), StreamMessage::kWriteBuffer);
        }
}

TEST(StreamMessageTest, EveryValueKindRoundTripsOverAStreamConnection) {
    registerTestXlators();
    auto rec = sampleRec();
    streamfix::Server server(certs::get().leaf);
    streamfix::Pair p = streamfix::connectPair(server, &certs::get().principal);
    ASSERT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    std::thread writer([&] {
        StreamMessage* out = p.client->getWriteMessage();
        for (int i = 0; i < kRounds; i++) writeRound(*out, i, rec.get());
        EXPECT_EQ(out->flush(), 0);
        // The reply tells the writer all arrived; its read flushes nothing new.
        int done = 0;
        EXPECT_EQ(p.client->getReadMessage()->readInt32(done), 0);
        EXPECT_EQ(done, kRounds);
    });
    StreamMessage* in = p.server->getReadMessage();
    // A byte pushed back comes before the buffered ones.
    unsigned char tag = 0;
    ASSERT_EQ(in->readLocBytes(in->getLocation(), &tag, 1), 0);
    EXPECT_EQ(tag, 2);
    EXPECT_EQ(in->returnByte(tag), 0);
    int type = 0;
    ASSERT_EQ(in->readInt32(type), 0);
    EXPECT_EQ(type, 100);
    int good = 0;
    for (int i = 0; i < kRounds; i++) {
        if (!readRound(*in, i, rec.get())) {
            ADD_FAILURE() << "round " << i << " read back wrong, error " << in->getError();
            break;
        }
        good++;
    }
    p.server->getWriteMessage()->writeInt32(good);
    EXPECT_EQ(p.server->flush(), 0);
    writer.join();
}

}  // namespace
