// The write and read paths of a framed connection against a raw TLS peer:
// frames of every size and buffer layout arrive whole and in order, also when
// the peer reads late and they wait in the write queue; answers written from a
// callback do the same; a write that fails inside a callback is reported
// after it; frames sent in pieces of any size are received whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <functional>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/connector.h"
#include "tests/coms/connfixture.h"

using namespace connfix;

namespace {

std::string byte(int b) {
    return std::string(1, static_cast<char>(b));
}

bool waitUntil(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Distinct bytes per message, so a frame out of place or cut shows.
std::string pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 31 + static_cast<size_t>(seed) * 7) & 0xff);
    return s;
}

// Message `i` of a varied set: one byte array of a size from the table, or
// (every fifth) a chain of small appends, whose buffers double from 256.
Message* variedMessage(int i) {
    static const size_t sizes[] = {1, 64, 4000, 16375, 16384, 65536, 200000, 3, 100000, 4096};
    auto* m = new Message(100 + i % 7);
    if (i % 5 == 4) {
        for (int k = 0; k < 3000; k++) m->writeInt32(i * 10000 + k);
    } else {
        std::string p = pattern(sizes[i % 10], i);
        m->writeBytes(p.size(), p.data());
    }
    return m;
}

std::string variedFrame(int i) {
    std::unique_ptr<Message> m(variedMessage(i));
    return frameBytes(*m);
}

// Where two byte strings first differ, for a readable failure.
std::string firstDifference(const std::string& got, const std::string& want) {
    size_t n = std::min(got.size(), want.size());
    size_t i = 0;
    while (i < n && got[i] == want[i]) i++;
    return "got " + std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

// Holds the coms thread (through releaseLater) until opened.
class Gate {
  public:
    static void pass(void* g) {
        auto* gate = static_cast<Gate*>(g);
        std::unique_lock<std::mutex> l(gate->_m);
        gate->_cv.wait(l, [&] { return gate->_open; });
    }
    void open() {
        std::lock_guard<std::mutex> l(_m);
        _open = true;
        _cv.notify_all();
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _open = false;
};

// A raw TLS client whose type 448 our connector has taken.
struct Taken {
    AcceptingListener server;
    Listening l;
    std::unique_ptr<RawPeer> raw;
    Connection* s = nullptr;
};

void take(Taken& t, size_t outputLimit) {
    const auto& f = certs::get();
    t.l = listenOn(&t.server, f.leaf);
    t.l.connector->setOutputLimit(outputLimit);
    t.raw = RawPeer::connect(std::stoi(t.l.port), &f.leaf);
    ASSERT_TRUE(t.raw && t.raw->ok());
    ASSERT_TRUE(t.raw->write(byte(C_TYPE) + be32(448) + byte(0)));
    ASSERT_EQ(t.raw->read(1, 5000), byte(C_COMPLETE));
    t.s = t.server.last();
    ASSERT_NE(t.s, nullptr);
}

}  // namespace

// Sent from this thread while the peer reads nothing, so that small frames
// are joined, large buffers wait in the queue without a copy, and TLS takes
// bytes part by part; then closed. The peer gets every frame whole and in
// order, and C_CLOSE after them.
TEST(ConnWrite, FramesOfEverySizeArriveWholeAndInOrderBehindALateReader) {
    Taken t;
    ASSERT_NO_FATAL_FAILURE(take(t, 0));
    std::string expected;
    int sent = 0;
    // Until the socket's buffers are full and a good part waits with us.
    while (sent < 1000 && (t.s->queuedPeak() < 1000000 || sent % 10 != 0)) {
        expected += variedFrame(sent);
        ASSERT_EQ(t.s->send(variedMessage(sent)), 0);
        sent++;
    }
    EXPECT_GT(t.s->queuedPeak(), 0);
    t.s->close();
    expected += byte(C_CLOSE);
    std::string got = t.raw->read(expected.size(), 60000);
    ASSERT_TRUE(got == expected) << firstDifference(got, expected);
    EXPECT_TRUE(waitUntil([&] { return t.s->queuedBytes() == 0; }, 10000));
    Connection::destroy(t.s);
    t.raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Small frames sent from this thread while the peer keeps up are joined into
// shared records; a close or a destroy asked for right after them still comes
// after every one of them.
TEST(ConnWrite, SmallFramesThenACloseOrADestroyKeepTheirOrder) {
    for (bool destroyFirst : {false, true}) {
        SCOPED_TRACE(destroyFirst ? "destroy" : "close");
        Taken t;
        ASSERT_NO_FATAL_FAILURE(take(t, 0));
        // The coms thread waits until every request is queued, so that they
        // all run in one batch.
        Gate gate;
        Connection::releaseLater(Gate::pass, &gate);
        std::string expected;
        for (int i = 0; i < 300; i++) {
            auto* m = new Message(5);
            std::string p = pattern(1 + i % 90, i);
            m->writeBytes(p.size(), p.data());
            expected += frameBytes(*m);
            ASSERT_EQ(t.s->send(m), 0);
        }
        if (destroyFirst) {
            Connection::destroy(t.s);
        } else {
            t.s->close();
            expected += byte(C_CLOSE);
        }
        gate.open();
        std::string got = t.raw->read(expected.size(), 20000);
        ASSERT_TRUE(got == expected) << firstDifference(got, expected);
        if (!destroyFirst) Connection::destroy(t.s);
        t.raw.reset();
        EXPECT_TRUE(waitConnections(0, 10000));
    }
}

// Small frames sent from this thread in one batch while nothing else is due
// on the connection for minutes (no heartbeat): the records they were joined
// in go out once the coms thread has run the batch, not with the next write.
TEST(ConnWrite, JoinedFramesGoOutWhenTheBatchHasRunWithNothingElseToWrite) {
    int savedHeartbeat = Connection::_defaultHeartbeat;
    Connection::_defaultHeartbeat = kMaxHeartbeat;
    Taken t;
    take(t, 0);
    Connection::_defaultHeartbeat = savedHeartbeat;
    ASSERT_FALSE(HasFatalFailure());
    Gate gate;
    Connection::releaseLater(Gate::pass, &gate);
    std::string expected;
    for (int i = 0; i < 20; i++) {
        auto* m = new Message(5);
        std::string p = pattern(1 + i, i);
        m->writeBytes(p.size(), p.data());
        expected += frameBytes(*m);
        ASSERT_EQ(t.s->send(m), 0);
    }
    gate.open();
    std::string got = t.raw->read(expected.size(), 15000);
    ASSERT_TRUE(got == expected) << firstDifference(got, expected);
    Connection::destroy(t.s);
    t.raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Each request asks for message i of the varied set; the listener answers
// from its callback, on the coms thread. The peer sends them all before it
// reads anything, so the answers queue (under the output limit's hold) and
// still arrive whole and in order.
TEST(ConnWrite, AnswersFromCallbacksArriveWholeAndInOrderBehindALateReader) {
    Taken t;
    t.server.server.onMessage = [](Connection* c, Message* m) {
        int i = -1;
        m->readInt32(i);
        EXPECT_EQ(c->send(variedMessage(i)), 0);
        return 0;
    };
    ASSERT_NO_FATAL_FAILURE(take(t, 256 * 1024));
    const int n = 60;
    std::string requests, expected;
    for (int i = 0; i < n; i++) {
        Message r(1);
        r.writeInt32(i);
        requests += frameBytes(r);
        expected += variedFrame(i);
    }
    ASSERT_TRUE(t.raw->write(requests));
    std::string got = t.raw->read(expected.size(), 60000);
    ASSERT_TRUE(got == expected) << firstDifference(got, expected);
    Connection::destroy(t.s);
    t.raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

// A listener relays: each request on one connection is answered on another,
// whose peer reads only once the answers wait in our queue. Nothing else is
// due on that connection (no heartbeat, no request from its peer): its write
// event alone must take the rest out.
TEST(ConnWrite, FramesSentFromAnotherConnectionsCallbackReachALateReader) {
    int savedHeartbeat = Connection::_defaultHeartbeat;
    Connection::_defaultHeartbeat = kMaxHeartbeat;
    Taken a;
    take(a, 0);
    std::unique_ptr<RawPeer> rawB;
    Connection* b = nullptr;
    if (!HasFatalFailure()) {
        rawB = RawPeer::connect(std::stoi(a.l.port), &certs::get().leaf);
        if (rawB && rawB->ok() && rawB->write(byte(C_TYPE) + be32(448) + byte(0)) &&
            rawB->read(1, 5000) == byte(C_COMPLETE))
            b = a.server.last();
    }
    Connection::_defaultHeartbeat = savedHeartbeat;
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(b, nullptr);
    ASSERT_NE(b, a.s);
    a.server.server.onMessage = [b](Connection*, Message* m) {
        int i = -1;
        m->readInt32(i);
        EXPECT_EQ(b->send(variedMessage(i)), 0);
        return 0;
    };
    std::string requests, expected;
    // More than the sockets' buffers take.
    for (int k = 0; k < 40; k++) {
        int i = k % 2 ? 8 : 6;
        Message r(1);
        r.writeInt32(i);
        requests += frameBytes(r);
        expected += variedFrame(i);
    }
    ASSERT_TRUE(a.raw->write(requests));
    ASSERT_TRUE(waitUntil([&] { return b->queuedBytes() > 0; }, 20000));
    std::string got = rawB->read(expected.size(), 15000);
    ASSERT_TRUE(got == expected) << firstDifference(got, expected);
    Connection::destroy(b);
    Connection::destroy(a.s);
    rawB.reset();
    a.raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

// The peer's socket is shut while our listener is inside onReceive, which
// then sends a large answer: the write fails there, but onLost comes after
// onReceive has returned, never inside it, and the connection ends.
TEST(ConnWrite, AWriteThatFailsInsideACallbackIsReportedAfterIt) {
    Taken t;
    std::atomic<bool> inReceive{false};
    std::atomic<bool> lostInside{false};
    std::atomic<int> rawFd{-1};
    t.server.server.onMessage = [&](Connection* c, Message*) {
        inReceive = true;
        // The peer's socket is reset at once (its descriptor now names
        // /dev/null, which the peer's own close later takes): what we write
        // next fails.
        struct linger now = {1, 0};
        setsockopt(rawFd.load(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        dup2(null, rawFd.load());
        close(null);
        for (int i = 0; i < 4; i++) c->send(variedMessage(6));
        inReceive = false;
        return 0;
    };
    t.server.server.onLostHook = [&] {
        if (inReceive) lostInside = true;
    };
    ASSERT_NO_FATAL_FAILURE(take(t, 0));
    rawFd = SSL_get_fd(t.raw->ssl());
    Message r(1);
    r.writeInt32(1);
    ASSERT_TRUE(t.raw->write(frameBytes(r)));
    EXPECT_TRUE(t.server.server.waitEvent("lost", 20000));
    EXPECT_FALSE(lostInside.load());
    EXPECT_TRUE(waitUntil([&] { return t.s->cleanupCalled(); }, 10000));
    Connection::destroy(t.s);
    t.raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Frames split into records of awkward sizes (the header cut, a payload in
// many pieces, two frames in one record) are received whole, in order.
TEST(ConnWrite, FramesSentInPiecesOfAnySizeAreReceivedWhole) {
    Taken t;
    ASSERT_NO_FATAL_FAILURE(take(t, 0));
    std::string stream;
    std::vector<int> which = {6, 5, 0, 8, 4, 1, 7, 3, 6};
    for (int i : which) stream += variedFrame(i);
    // A 1 MiB payload too.
    {
        Message big(9);
        std::string p = pattern(1 << 20, 99);
        big.writeBytes(p.size(), p.data());
        stream += frameBytes(big);
    }
    const size_t cuts[] = {1, 3, 7, 4096, 9, 16384, 70000, 2, 50000};
    size_t at = 0;
    for (int k = 0; at < stream.size(); k++) {
        size_t n = std::min(cuts[k % 9], stream.size() - at);
        ASSERT_TRUE(t.raw->write(stream.substr(at, n)));
        at += n;
    }
    ASSERT_TRUE(t.server.server.waitCount(which.size() + 1, 60000));
    std::vector<std::string> events = t.server.server.events();
    ASSERT_EQ(events.size(), which.size() + 1);
    for (size_t k = 0; k < which.size(); k++) {
        std::string f = variedFrame(which[k]);
        std::string want = "recv:" + std::to_string(100 + which[k] % 7) + ":" +
                           hex(reinterpret_cast<const unsigned char*>(f.data()) + 9, f.size() - 9);
        ASSERT_TRUE(events[k] == want) << k << ": " << firstDifference(events[k], want);
    }
    {
        Message big(9);
        std::string p = pattern(1 << 20, 99);
        big.writeBytes(p.size(), p.data());
        std::string f = frameBytes(big);
        std::string want =
            "recv:9:" + hex(reinterpret_cast<const unsigned char*>(f.data()) + 9, f.size() - 9);
        EXPECT_TRUE(events.back() == want) << firstDifference(events.back(), want);
    }
    Connection::destroy(t.s);
    t.raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

namespace {

// Frame `i` of appends of the sizes around the buffer cache's edges (none,
// 4 KiB, 1 MiB, 1 MiB + 1), alone and mixed with small ones.
Message* edgeMessage(int i) {
    static const std::vector<std::vector<size_t>> layouts = {
        {1},
        {4096},
        {0, 4096},
        {size_t(1) << 20},
        {(size_t(1) << 20) + 1},
        {5, 4087, 4096, 9},
        {16384, 3, (size_t(1) << 20) + 1, 70},
        {4096, 4096, 4096, 4096, 4096},
    };
    auto* m = new Message(200 + i % 5);
    int piece = 0;
    for (size_t n : layouts[static_cast<size_t>(i) % layouts.size()]) {
        std::string p = pattern(n, i * 16 + piece++);
        m->appendBytes(p.data(), p.size());
    }
    return m;
}

std::string edgeFrame(int i) {
    std::unique_ptr<Message> m(edgeMessage(i));
    return frameBytes(*m);
}

}  // namespace

// Frames of every buffer layout queue behind a peer that reads nothing; it
// then reads them slowly, in small pieces, and in the second round drops the
// connection half way. Each round, what the peer got is the frames' bytes in
// order (all of them when it read to the end); the dropped connection is lost;
// no queued buffer, lent or copied, is used after it is freed or kept after
// the end (for the sanitizers).
TEST(ConnWrite, EdgeSizedFramesQueuedBehindASlowPeerArriveInOrderOrNotAtAll) {
    for (bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped half way" : "read to the end");
        Taken t;
        ASSERT_NO_FATAL_FAILURE(take(t, 0));
        std::string expected;
        int sent = 0;
        while (sent < 400 && (t.s->queuedPeak() < 3000000 || sent % 8 != 0)) {
            expected += edgeFrame(sent);
            ASSERT_EQ(t.s->send(edgeMessage(sent)), 0);
            sent++;
        }
        EXPECT_GT(t.s->queuedPeak(), 0);
        std::string got;
        size_t want = drop ? expected.size() / 2 : expected.size();
        while (got.size() < want) {
            std::string piece = t.raw->read(std::min<size_t>(1500, want - got.size()), 20000);
            if (piece.empty()) break;
            got += piece;
        }
        ASSERT_EQ(got.size(), want);
        ASSERT_TRUE(got == expected.substr(0, want)) << firstDifference(got, expected.substr(0, want));
        if (drop) {
            // Closed with bytes unread: the socket is reset under our queue.
            struct linger now = {1, 0};
            setsockopt(t.raw->fd(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
            t.raw.reset();
            EXPECT_TRUE(t.server.server.waitEvent("lost", 20000));
            EXPECT_TRUE(waitUntil([&] { return t.s->cleanupCalled(); }, 10000));
        } else {
            EXPECT_TRUE(waitUntil([&] { return t.s->queuedBytes() == 0; }, 10000));
        }
        Connection::destroy(t.s);
        t.raw.reset();
        EXPECT_TRUE(waitConnections(0, 10000));
    }
}
