// The control protocol: recorded streams split at every offset, the
// handshake variants, timing, heartbeats, latency, refused input and the lost
// time-out.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/time.h>

#include <atomic>
#include <set>
#include <thread>

#include "coms/connection.h"
#include "tests/coms/connfixture.h"

using namespace connfix;

namespace {

// Built by count and character, so byte(0) is a string of length one; a literal would end at the
// zero.
std::string byte(int b) {
    return std::string(1, static_cast<char>(b));
}

std::string frame(int type, int value) {
    Message m(type);
    m.writeInt32(value);
    m.writeString("payload");
    return frameBytes(m);
}

// The text a RecordingListener produces for frame(type, value). It skips the nine header bytes,
// because the listener writes down the payload alone: the integer and the string.
std::string recvEvent(int type, int value) {
    Message m(type);
    m.writeInt32(value);
    m.writeString("payload");
    std::string f = frameBytes(m);
    return "recv:" + std::to_string(type) + ":" +
           hex(reinterpret_cast<const unsigned char*>(f.data() + 9), f.size() - 9);
}

// Eight bytes, seconds then microseconds. A latency request (30) carries one such body and its
// reply (31) carries two.
std::string timeBody(const struct timeval& t) {
    return be32(static_cast<uint32_t>(t.tv_sec)) + be32(static_cast<uint32_t>(t.tv_usec));
}

// What a client sends a server, with codes a server must not act on mixed in.
std::string recordedClientStream() {
    // Opens with a type (flag 1, version 2), C_ENABLE_TIMING and timing values of 3000 and 1000.
    // Between and after the two frames come codes that must change nothing, among them a second
    // type, 999, with flag 0 and version 0. Codes that have a body are sent with the full body;
    // otherwise the reader would take the next code for part of it.
    return byte(12) + be32(448) + byte(1) + be32(2) + byte(7) + byte(8) + be32(3000) + be32(1000) +
           frame(21, 1) + byte(1) + byte(13) + byte(5) + byte(6) + byte(9) + be32(7) + byte(12) +
           be32(999) + byte(0) + be32(0) + byte(31) + std::string(16, 'z') + frame(22, 2) +
           byte(0) + byte(255);
}

// What a server sends a client after reading its type.
std::string recordedServerStream() {
    // Starts with the version answer, 1, and the timing echo. The later 9 with version 5 must
    // neither complete the connection again nor replace the version, and the 8 with values 1 and 1
    // is noise for a client.
    return byte(9) + be32(1) + byte(7) + frame(31, 1) + byte(1) + byte(13) + byte(12) + be32(448) +
           byte(0) + be32(3) + byte(9) + be32(5) + byte(5) + byte(6) + byte(31) +
           std::string(16, 'q') + byte(8) + be32(1) + be32(1) + frame(32, 2) + byte(200);
}

// Builds three groups: each cut into two pieces, a sample of cuts into three, and one split into
// single bytes. For "abc" that is a|bc, ab|c, a|b|c from the three-piece loop, and a|b|c again
// from the last. No piece is empty.
std::vector<std::vector<std::string>> splits(const std::string& s) {
    std::vector<std::vector<std::string>> out;
    for (size_t i = 1; i < s.size(); i++) out.push_back({s.substr(0, i), s.substr(i)});
    // Steps of 7 and 5 keep the number of splits down, as each one costs a new TLS connection in
    // the tests.
    for (size_t i = 1; i < s.size(); i += 7)
        for (size_t j = i + 1; j < s.size(); j += 5)
            out.push_back({s.substr(0, i), s.substr(i, j - i), s.substr(j)});
    std::vector<std::string> bytes;
    // One byte per piece makes each multi-byte field arrive in as many parts as it can.
    for (char c : s) bytes.push_back(std::string(1, c));
    out.push_back(bytes);
    return out;
}

TEST(ConnProto, AClientStreamSplitAnywhereGivesTheSameCallbacks) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    const std::vector<std::string> expected = {recvEvent(21, 1), recvEvent(22, 2)};
    std::string stream = recordedClientStream();
    size_t round = 0;
    for (const auto& pieces : splits(stream)) {
        RecordingListener rec;
        // Runs inside newConnection and replaces the default listener, so each round records into
        // an empty list.
        server.onAccept = [&](Connection* c) { c->_listener = &rec; };
        auto raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
        ASSERT_TRUE(raw && raw->ok());
        for (const auto& p : pieces) ASSERT_TRUE(raw->write(p));
        // Receiving the second frame proves that the codes before it have been read, so the
        // connection's fields can be checked below.
        ASSERT_TRUE(rec.waitCount(2, 5000)) << "round " << round;
        EXPECT_EQ(rec.events(), expected) << "round " << round;
        Connection* s = server.last();
        // The values are those from the start of the stream; the second type in it had flag 0 and
        // version 0, so these checks show that it was ignored.
        EXPECT_EQ(s->lostTimeout(), 3000);
        EXPECT_EQ(s->heartbeatPeriod(), 1000);
        EXPECT_TRUE(s->typeFlag());
        EXPECT_EQ(s->typeVersion(), 2);
        // C_COMPLETE2 carrying 1, then the echoed C_ENABLE_TIMING.
        EXPECT_EQ(raw->read(6, 5000), byte(9) + be32(1) + byte(7));
        // Closed only after the events were compared, since closing can add "lost" to them.
        raw.reset();
        Connection::destroy(s);
        round++;
    }
    // One accept per round: the repeated type in the stream did not bring a second newConnection.
    EXPECT_EQ(server.accepted.size(), round);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnProto, AServerStreamSplitAnywhereGivesTheSameCallbacks) {
    const auto& f = certs::get();
    RawListener listener;
    const std::vector<std::string> expected = {"complete", recvEvent(31, 1), recvEvent(32, 2)};
    std::string stream = recordedServerStream();
    size_t round = 0;
    for (const auto& pieces : splits(stream)) {
        RecordingListener rec;
        Connection* c = clientTo(listener.portText(), &rec, &f.leaf);
        // Set before connect(), as the client announces these values itself once the server echoes
        // C_ENABLE_TIMING.
        c->setTiming(5000, 2000);
        c->connect();
        int fd = listener.acceptFd(5000);
        ASSERT_GE(fd, 0);
        auto raw = RawPeer::accept(fd, f.leaf);
        ASSERT_TRUE(raw->ok());
        // What the client sends first: code 12, the type, the flag, version 2 and C_ENABLE_TIMING,
        // so 1 + 4 + 1 + 4 + 1 = 11 bytes.
        ASSERT_EQ(raw->read(11, 5000), byte(12) + be32(448) + byte(0) + be32(2) + byte(7));
        for (const auto& p : pieces) ASSERT_TRUE(raw->write(p));
        // Three events, since a client also reports "complete". Comparing the whole list then
        // shows that the second version answer did not report it twice.
        ASSERT_TRUE(rec.waitCount(3, 5000)) << "round " << round;
        EXPECT_EQ(rec.events(), expected) << "round " << round;
        EXPECT_EQ(c->serverVersion(), 1);
        // After the echo the client states its timing.
        EXPECT_EQ(raw->read(9, 5000), byte(8) + be32(5000) + be32(2000));
        Connection::destroy(c);
        round++;
    }
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnProto, HandshakeVersionsChooseTheAnswer) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    // The answer depends on the version, not on the form of the type: version 0 gets code 5
    // whether it came as code 2 or as code 12, and versions 1 and 2 get code 9 with 1. A flag byte
    // of 7 reads as true.
    struct Case {
        std::string type;
        std::string answer;
        int typeVer;
        bool flag;
    } cases[] = {
        {byte(2) + be32(448) + byte(1), byte(5), 0, true},
        {byte(12) + be32(448) + byte(0) + be32(0), byte(5), 0, false},
        {byte(12) + be32(448) + byte(7) + be32(1), byte(9) + be32(1), 1, true},
        {byte(12) + be32(336) + byte(0) + be32(2), byte(9) + be32(1), 2, false},
    };
    // Remembers pointers for comparison, not for use, because `accepted` still lists connections
    // that this loop has destroyed.
    std::set<Connection*> destroyed;
    for (const Case& k : cases) {
        auto raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
        ASSERT_TRUE(raw && raw->ok());
        ASSERT_TRUE(raw->write(k.type));
        // Waiting for the answer first makes sure the server has handled the type before last()
        // and the connection's fields are looked at.
        EXPECT_EQ(raw->read(k.answer.size(), 5000), k.answer);
        Connection* s = server.last();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->typeVersion(), k.typeVer);
        EXPECT_EQ(s->typeFlag(), k.flag);
        raw.reset();
        Connection::destroy(s);
        destroyed.insert(s);
    }
    // Our own client on each version.
    for (int v : {0, 1, 2}) {
        RecordingListener client;
        Connection* c = clientTo(l.port, &client, &f.leaf, 448, v);
        c->connect();
        ASSERT_TRUE(client.waitEvent("complete", 10000));
        // A version 0 client gets the plain answer, which carries no version, so it reports 0; the
        // others report the server's 1.
        EXPECT_EQ(c->serverVersion(), v == 0 ? 0 : 1) << v;
        Connection::destroy(c);
    }
    // Each only once: one already destroyed may be gone by now.
    for (Connection* s : server.accepted)
        if (!destroyed.count(s)) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnProto, TimingIsAgreedAndThePeersValuesAreClamped) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    {
        RecordingListener client;
        Connection* c = clientTo(l.port, &client, &f.leaf);
        c->setTiming(45000, 10000);
        c->connect();
        ASSERT_TRUE(client.waitEvent("complete", 10000));
        ASSERT_TRUE(server.waitCount(1, 5000));
        Connection* s = server.last();
        // The timing reaches the server after "complete" has reached the client, and no callback
        // tells of it, so this polls for up to 200 times 10 ms, about two seconds.
        for (int i = 0; i < 200 && s->lostTimeout() != 45000; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(s->lostTimeout(), 45000);
        EXPECT_EQ(s->heartbeatPeriod(), 10000);
        EXPECT_TRUE(s->timingEnabled());
        Connection::destroy(c);
        Connection::destroy(s);
    }
    // Timing values are read as signed: 0xfffffffb is -5 and ends at the lower limits, 1000 and
    // 100, not at the upper ones, 600000 and 300000. Values within the limits, 3000 and 250, pass
    // unchanged. Without C_ENABLE_TIMING the same values are ignored and the connection keeps
    // 20000 and 4500.
    struct Case {
        bool enable;
        uint32_t lost, hb;
        int wantLost, wantHb;
    } cases[] = {
        {true, 0, 0, 1000, 100},
        {true, 0x7fffffff, 0x7fffffff, 600000, 300000},
        {true, 0xfffffffb, 0xfffffffb, 1000, 100},
        {true, 3000, 250, 3000, 250},
        {false, 3000, 250, 20000, 4500},
    };
    for (const Case& k : cases) {
        RecordingListener rec;
        server.onAccept = [&](Connection* c) { c->_listener = &rec; };
        auto raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
        ASSERT_TRUE(raw && raw->ok());
        ASSERT_TRUE(raw->write(byte(2) + be32(448) + byte(0) + (k.enable ? byte(7) : "") + byte(8) +
                               be32(k.lost) + be32(k.hb) + frame(1, 1)));
        // The frame is the last thing written, so its arrival shows that the timing codes ahead of
        // it were processed.
        ASSERT_TRUE(rec.waitCount(1, 5000));
        Connection* s = server.last();
        EXPECT_EQ(s->lostTimeout(), k.wantLost) << k.lost;
        EXPECT_EQ(s->heartbeatPeriod(), k.wantHb) << k.hb;
        raw.reset();
        Connection::destroy(s);
    }
    EXPECT_TRUE(waitConnections(0, 10000));
}

// A raw server that completes the handshake of one client connection.
struct RawServerSide {
    RawListener listener;
    std::unique_ptr<RawPeer> peer;
    // False on a time-out, a failed handshake or a short opening. It expects the 11 bytes of a
    // client that sends its version, which is clientTo's default.
    bool accept(const certs::Pair& p, bool echoTiming) {
        int fd = listener.acceptFd(5000);
        if (fd < 0) return false;
        peer = RawPeer::accept(fd, p);
        if (!peer->ok() || peer->read(11, 5000).size() != 11) return false;
        // With `echoTiming` the added code 7 agrees to timing, and the client then sends its
        // C_SET_TIMING.
        return peer->write(byte(9) + be32(1) + (echoTiming ? byte(7) : ""));
    }
    // The next control code from the client, skipping C_SET_TIMING bodies;
    // -1 on time-out.
    int nextCode(int ms, std::string* body = nullptr) {
        for (;;) {
            std::string b = peer->read(1, ms);
            if (b.empty()) return -1;
            // Without the unsigned cast, code 255 would turn into -1 where char is signed and look
            // like a time-out.
            int code = static_cast<unsigned char>(b[0]);
            // The client's timing can come ahead of its first heartbeat. Its eight bytes have to
            // be taken off the stream, and the wait then starts again with the full `ms`.
            if (code == 8) {
                peer->read(8, ms);
                continue;
            }
            // The body is read even when the caller does not want it, or its first byte would pass
            // for the next code.
            if (code == 30) {
                std::string t = peer->read(8, ms);
                if (body) *body = t;
            }
            return code;
        }
    }
};

TEST(ConnProto, HeartbeatsFollowTheAgreedPeriod) {
    // The agreed period takes over at the timer's next arming.
    Connection::_defaultHeartbeat = 150;
    const auto& f = certs::get();
    for (bool latency : {false, true}) {
        RawServerSide raw;
        RecordingListener client;
        Connection* c = clientTo(raw.listener.portText(), &client, &f.leaf);
        // With latency enabled, the timer sends a request (30) where it would otherwise send a
        // plain heartbeat (1).
        c->_latencyEnabled = latency;
        c->setTiming(5000, 150);
        c->connect();
        ASSERT_TRUE(raw.accept(f.leaf, true));
        ASSERT_TRUE(client.waitEvent("complete", 5000));
        auto start = std::chrono::steady_clock::now();
        int beats = 0;
        while (beats < 4) {
            int code = raw.nextCode(3000);
            ASSERT_EQ(code, latency ? 30 : 1);
            beats++;
        }
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
        // The first beat may come right after `start`, so four beats guarantee only three periods:
        // 450 ms, less 50 for timer slack. There is no tight upper bound, so a slow machine does
        // not fail the test.
        EXPECT_GE(ms, 3 * 150 - 50);
        Connection::destroy(c);
    }
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnProto, LatencyAndDriftComeFromTheReply) {
    Connection::_defaultHeartbeat = 150;
    const auto& f = certs::get();
    RawServerSide raw;
    RecordingListener client;
    Connection* c = clientTo(raw.listener.portText(), &client, &f.leaf);
    c->_latencyEnabled = true;
    c->setTiming(5000, 150);
    c->connect();
    ASSERT_TRUE(raw.accept(f.leaf, true));
    ASSERT_TRUE(client.waitEvent("complete", 5000));
    // Counts in microseconds, so the borrow from the seconds comes out right: 100 ms before 10 s
    // and 20000 us is 9920000 us, that is 9 s and 920000 us.
    auto ago = [](int ms) {
        struct timeval t;
        gettimeofday(&t, nullptr);
        long long us = static_cast<long long>(t.tv_sec) * 1000000 + t.tv_usec - ms * 1000LL;
        return timeval{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    };
    // A new latency brings no callback, so this polls for up to 300 times 5 ms. It sees only a
    // value that differs from the old ones.
    auto waitChange = [&](int oldLatency, int oldDrift) {
        for (int i = 0; i < 300; i++) {
            if (c->getLatency() != oldLatency || c->getDrift() != oldDrift) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    // Each reply waits for a request, because one that answers nothing is ignored.
    ASSERT_EQ(raw.nextCode(3000), 30);
    // The first time is when the request claims to have been sent, 100 ms ago, and the second is
    // the peer's clock. Before this reply the latency is -1 and the drift 0.
    ASSERT_TRUE(raw.peer->write(byte(31) + timeBody(ago(100)) + timeBody(ago(80))));
    ASSERT_TRUE(waitChange(-1, 0));
    // Half of the 100 ms round trip is 50. Delay in handling the reply can only lengthen the trip,
    // so the 20 ms of tolerance lies above.
    EXPECT_GE(c->getLatency(), 50);
    EXPECT_LE(c->getLatency(), 70);
    EXPECT_GE(c->getDrift(), 20);
    EXPECT_LE(c->getDrift(), 40);

    ASSERT_EQ(raw.nextCode(3000), 30);
    // Kept so that waitChange can tell the second reply's effect from the first's.
    int latency = c->getLatency(), drift = c->getDrift();
    ASSERT_TRUE(raw.peer->write(byte(31) + timeBody(ago(100)) + timeBody(ago(40))));
    ASSERT_TRUE(waitChange(latency, drift));
    // The two times are now 60 ms apart instead of 20, which must move the drift up from the
    // earlier range.
    EXPECT_GE(c->getDrift(), 40);
    EXPECT_LE(c->getDrift(), 60);

    // Replies that are not answers, or carry impossible times, change nothing.
    ASSERT_EQ(raw.nextCode(3000), 30);
    latency = c->getLatency();
    drift = c->getDrift();
    // Sent seconds ago, so that with its microseconds added it is still in
    // the past: only their bound refuses it.
    struct timeval bad = ago(5000);
    bad.tv_usec = 2000000;
    // Both replies go out in one write after a single request. The second has well-formed times;
    // were it counted, a trip of four seconds would move the latency plainly.
    ASSERT_TRUE(raw.peer->write(byte(31) + timeBody(bad) + timeBody(ago(10)) + byte(31) +
                                timeBody(ago(4000)) + timeBody(ago(10))));
    // Waiting for the next request gives the client a heartbeat period to read both replies before
    // the values are compared.
    ASSERT_EQ(raw.nextCode(3000), 30);
    EXPECT_EQ(c->getLatency(), latency);
    EXPECT_EQ(c->getDrift(), drift);
    Connection::destroy(c);
    EXPECT_TRUE(waitConnections(0, 10000));
}

// A reply written into a socket the peer has reset fails and cleans the
// connection up while requests are still unread in the same pass.
TEST(ConnProto, AnAnswerThatFailsMidPassEndsThePass) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    std::string burst;
    // 1500 requests of 9 bytes make 13500, which fits in one TLS record of at most 16384 bytes, so
    // the server can have many of them in hand at once.
    for (int i = 0; i < 1500; i++) burst += byte(30) + std::string(8, '\0');
    for (int round = 0; round < 3; round++) {
        RecordingListener rec;
        server.onAccept = [&](Connection* c) { c->_listener = &rec; };
        auto raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
        ASSERT_TRUE(raw && raw->ok());
        ASSERT_TRUE(raw->write(byte(2) + be32(448) + byte(0)));
        ASSERT_EQ(raw->read(1, 5000), byte(5));
        ASSERT_TRUE(raw->write(burst));
        // Lingering with a time of zero makes close() reset the connection instead of ending it in
        // order, so the server's answers run into an error.
        struct linger reset {
            1, 0
        };
        setsockopt(raw->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        raw.reset();
        // The listener has to hear of the loss even though it is found while answering a request,
        // not while waiting for input.
        EXPECT_TRUE(rec.waitEvent("lost", 5000)) << round;
        Connection::destroy(server.last());
    }
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Answers to latency requests are owed one at a time: a peer that asks
// without reading cannot make the write queue grow.
TEST(ConnProto, APeerThatAsksForLatencyAndNeverReadsHasOneAnswerQueued) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    RecordingListener rec;
    server.onAccept = [&](Connection* c) { c->_listener = &rec; };
    auto raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
    ASSERT_TRUE(raw && raw->ok());
    // The short form of the type: 1 + 4 + 1 = 6 bytes, counted in `total` below.
    ASSERT_TRUE(raw->write(byte(2) + be32(448) + byte(0)));
    ASSERT_EQ(raw->read(1, 5000), byte(5));
    Connection* s = server.last();
    std::string burst;
    for (int i = 0; i < 100000; i++) burst += byte(30) + std::string(8, '\0');
    const int rounds = 12;
    for (int i = 0; i < rounds; i++) ASSERT_TRUE(raw->write(burst)) << i;
    // Twelve bursts of 900000 bytes plus the type make 10800006. At 17 bytes an answer, replying
    // to each of the 1.2 million requests would come to about 20 MB.
    const int64_t total = 6 + static_cast<int64_t>(rounds) * static_cast<int64_t>(burst.size());
    // Allows up to ten seconds for the server to read everything; the queue means something only
    // once the last request has been taken in.
    for (int i = 0; i < 1000 && s->bytesReceived() < total; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(s->bytesReceived(), total);
    EXPECT_LT(s->queuedBytes(), 4096);
    // No event at all: the connection was not dropped for the flood, and latency requests are not
    // shown to the listener.
    EXPECT_EQ(rec.events(), std::vector<std::string>{});
    struct linger reset {
        1, 0
    };
    setsockopt(raw->fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    raw.reset();
    EXPECT_TRUE(rec.waitEvent("lost", 5000));
    Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnProto, ASilentPeerIsLostAfterTheLostTimeout) {
    // Static, so it has to be set before the connections are made, and it stays set for the rest
    // of the process.
    Connection::_defaultLost = 800;
    const auto& f = certs::get();
    // The same silence is reported in two ways: "lost" once the type has been answered, and
    // "noconnect:-20" while the client still waits for that answer.
    struct Case {
        bool answerType;
        const char* event;
    } cases[] = {{true, "lost"}, {false, "noconnect:-20"}};
    for (const Case& k : cases) {
        RawServerSide raw;
        RecordingListener client;
        Connection* c = clientTo(raw.listener.portText(), &client, &f.leaf);
        c->connect();
        int fd = raw.listener.acceptFd(5000);
        ASSERT_GE(fd, 0);
        // The peer object stays open until the case ends, so the event can only come from the
        // client's own timer and not from a closed socket.
        raw.peer = RawPeer::accept(fd, f.leaf);
        ASSERT_TRUE(raw.peer->ok());
        if (k.answerType) {
            ASSERT_TRUE(raw.peer->write(byte(9) + be32(1)));
        }
        EXPECT_TRUE(client.waitEvent(k.event, 5000)) << k.event;
        Connection::destroy(c);
    }
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Depends on `_defaultLost` still having its initial value, so it cannot follow, in the same
// process, a test that sets it.
TEST(ConnProto, TheDefaultLostTimeoutIsTwentySeconds) {
    const auto& f = certs::get();
    RawServerSide raw;
    RecordingListener client;
    Connection* c = clientTo(raw.listener.portText(), &client, &f.leaf);
    c->connect();
    int fd = raw.listener.acceptFd(5000);
    ASSERT_GE(fd, 0);
    raw.peer = RawPeer::accept(fd, f.leaf);
    ASSERT_TRUE(raw.peer->ok());
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.waitEvent("noconnect:-20", 30000));
    auto s = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now() - start)
                 .count();
    // `start` is taken after the TLS handshake, when the client's timer may already be running, so
    // the wait may measure a little under twenty seconds.
    EXPECT_GE(s, 19000);
    EXPECT_LE(s, 25000);
    Connection::destroy(c);
}

TEST(ConnProto, RefusedFrameHeadersDropTheConnection) {
    const auto& f = certs::get();
    LogCapture logs;
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    // The lengths are zero, negative when read as signed, and 0x50000000, which is positive but
    // over the limit. The fourth has a good length and a type out of range. The last is a valid
    // frame, refused only because no type came before it.
    struct Case {
        std::string bytes;
        bool typed;
        const char* log;
    } cases[] = {
        {byte(3) + be32(0), true, "Less than or zero size message"},
        {byte(3) + be32(0x80000000u), true, "Less than or zero size message"},
        {byte(3) + be32(0x50000000u), true, "packet too large 2G"},
        {byte(3) + be32(4) + be32(0x01000000u), true, "illogical message type"},
        {frame(1, 1), false, "message before the connection was complete"},
    };
    for (const Case& k : cases) {
        RecordingListener rec;
        server.onAccept = [&](Connection* c) { c->_listener = &rec; };
        // Compared at the end of an untyped case, which must not reach newConnection.
        size_t accepted = server.accepted.size();
        auto raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
        ASSERT_TRUE(raw && raw->ok());
        ASSERT_TRUE(
            raw->write((k.typed ? byte(2) + be32(448) + byte(0) : "") + k.bytes + frame(2, 2)));
        // The close is awaited before the log is read. contains() looks just once, so it depends
        // on the line being in the file by the time the socket closes.
        EXPECT_TRUE(raw->closedWithin(5000)) << k.log;
        EXPECT_TRUE(logs.contains(k.log)) << k.log;
        if (k.typed) {
            EXPECT_TRUE(rec.waitEvent("lost", 5000)) << k.log;
            // The good frame(2, 2) sent behind the bad bytes must not turn up here: nothing after
            // a refused header is delivered.
            EXPECT_EQ(rec.events(), std::vector<std::string>{"lost"});
            Connection::destroy(server.last());
        } else {
            // Without a type there was no newConnection, so no listener hears of the drop and the
            // test has no connection to destroy.
            EXPECT_EQ(server.accepted.size(), accepted);
        }
    }
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(ConnProto, AnUnexpectedOnReceiveResultIsLoggedAndTheMessageLeftToTheListener) {
    const auto& f = certs::get();
    LogCapture logs;
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    // Taken before any message of this test exists, to be compared once they should all be gone.
    int before = MessageBase::_n_messages.load();
    // Deletes the message itself and returns 2, a result the connection does not expect. The
    // listener can still record the event, as it made the text beforehand.
    server.server.onMessage = [](Connection*, Message* m) {
        delete m;
        return 2;
    };
    RecordingListener client;
    Connection* c = clientTo(l.port, &client, &f.leaf);
    c->connect();
    ASSERT_TRUE(client.waitEvent("complete", 10000));
    auto* m = new Message(4);
    m->writeInt32(4);
    // The test does not free `m` after a successful send, so the count below covers the sent
    // message as well as the received one.
    ASSERT_EQ(c->send(m), 0);
    ASSERT_TRUE(server.server.waitCount(1, 5000));
    EXPECT_TRUE(logs.waitFor("WARNING: unexpected return from onReceive", 5000));
    // A message left over would put the count above `before`, and one deleted twice could put it
    // below.
    EXPECT_EQ(MessageBase::_n_messages.load(), before);
    Connection::destroy(c);
    Connection::destroy(server.last());
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Includes the entries "." and ".." and the descriptor opendir itself uses. That surplus is the
// same on each call, so only the difference between two calls has meaning.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d)) n++;
    closedir(d);
    return n;
}

TEST(ConnProto, PeersThatSendNothingAreDroppedAndLeaveNothingBehind) {
    Connection::_defaultLost = 1000;
    const auto& f = certs::get();
    AcceptingListener server;
    // Built by hand instead of with listenOn, because the queue size has to be set before the bind
    // and listenOn binds at once. The larger queue makes room for 500 connects in a row.
    Connector* connector = Connector::create(&server, f.leaf.cert, f.leaf.key, 0);
    connector->setListenQueueSize(1024);
    std::string port;
    for (int i = 0; i < 5; i++) {
        port = std::to_string(freePort());
        if (connector->bind(port.c_str()) == 0) break;
    }
    // Counted after the bind, so the connector's own descriptors are in both totals.
    int fdsBefore = openDescriptors();
    int messagesBefore = MessageBase::_n_messages.load();
    for (int round = 0; round < 2; round++) {
        std::vector<int> sockets;
        for (int i = 0; i < 500; i++) {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            struct timeval tv {
                10, 0
            };
            // Bounds the recv below: a socket the server failed to close gives an error after ten
            // seconds instead of hanging.
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            struct sockaddr_in sa {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
            sockets.push_back(fd);
        }
        // Each is dropped by its lost timer, without any help from the peer.
        for (int i = 0; i < 200 && _n_connections.load() < 400; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The loop above first waits for 400 live connections; otherwise a count still at zero,
        // before the server has accepted, would pass here at once. It does not ask for the full
        // 500, as the earliest may time out before the last are in.
        EXPECT_TRUE(waitConnections(0, 15000));
        for (int fd : sockets) {
            char b;
            // Zero means an orderly close. A reset or a time-out would return -1.
            EXPECT_EQ(recv(fd, &b, 1, 0), 0);  // closed by the server
            close(fd);
        }
    }
    // The peers never sent a type, so the listener was asked about none of them.
    EXPECT_EQ(server.events().size(), 0u);
    // The test closed its own ends above, so a difference here would come from descriptors the
    // server side kept.
    EXPECT_EQ(openDescriptors(), fdsBefore);
    EXPECT_EQ(MessageBase::_n_messages.load(), messagesBefore);
}

}  // namespace
