// Connection lifetime: the requests other threads make, reference locks,
// destruction in its deferred forms, and messages between two peers of one
// process.

#include "coms/connection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/coms/connfixture.h"

using namespace connfix;

namespace {

// Hands back a heap message that send takes over, so callers keep no pointer to it. The value
// travels as one tag byte, 02, and four big-endian bytes: type 77 with value 5 is recorded by the
// receiver as "recv:77:0200000005".
Message* smallMessage(int type, int value) {
    auto* m = new Message(type);
    m->writeInt32(value);
    return m;
}

// A connector and one complete client connection to it.
struct Pair2 {
    AcceptingListener server;
    RecordingListener client;
    Listening listening;
    // There is no destructor here: a test must destroy this connection and the accepted one, then
    // wait for the count to drop, before the listeners above go out of scope.
    Connection* c = nullptr;

    // Listening comes first because the client needs the port that listenOn reports.
    explicit Pair2(int typeVer = 2) {
        const auto& f = certs::get();
        listening = listenOn(&server, f.leaf);
        c = clientTo(listening.port, &client, &f.leaf, 448, typeVer);
    }
    // Waits for both ends. The client may see "complete" before the server has recorded the
    // accepted connection, and tests go on to use server.last().
    bool connect() {
        c->connect();
        return client.waitEvent("complete", 10000) && server.waitCount(1, 10000);
    }
};

TEST(Connection, CreateRefusesANullHostOrPort) {
    EXPECT_EQ(Connection::create(nullptr, "1", nullptr, nullptr, 448), nullptr);
    EXPECT_EQ(Connection::create("127.0.0.1", nullptr, nullptr, nullptr, 448), nullptr);
}

TEST(Connection, SendBeforeCompleteFreesTheMessageAndSaysNotConnected) {
    // A baseline is compared rather than zero, so messages alive for other reasons do not matter.
    // An equal count after the failed send shows that send freed the message itself.
    int before = MessageBase::_n_messages.load();
    Connection* c = Connection::create("127.0.0.1", "1", nullptr, nullptr, 448);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->send(smallMessage(7, 1)), -10);
    EXPECT_EQ(MessageBase::_n_messages.load(), before);
    Connection::destroy(c);
    EXPECT_TRUE(waitConnections(0, 8000));
}

TEST(Connection, MessagesFlowBothWaysAndCloseEndsSending) {
    Pair2 p;
    ASSERT_TRUE(p.connect());
    ASSERT_EQ(p.c->send(smallMessage(77, 5)), 0);
    ASSERT_TRUE(p.server.server.waitEvent("recv:77:0200000005", 5000));
    Connection* s = p.server.last();
    ASSERT_NE(s, nullptr);
    // The lock keeps the accepted connection in existence while this thread uses it.
    s->addLock();
    ASSERT_EQ(s->send(smallMessage(78, 6)), 0);
    ASSERT_TRUE(p.client.waitEvent("recv:78:0200000006", 5000));

    p.c->close();
    // Checked straight after close(), with no wait for an event: sending must already be refused
    // when close() returns.
    EXPECT_EQ(p.c->send(smallMessage(79, 7)), -10);
    EXPECT_TRUE(p.server.server.waitEvent("closed", 5000));
    // Released before destroy, which would otherwise be deferred until the lock count reached
    // zero.
    s->removeLock();
    Connection::destroy(s);
    Connection::destroy(p.c);
    EXPECT_TRUE(waitConnections(0, 12000));
}

TEST(Connection, DestroyWaitsForTheLocksAndTheLastRemoveLockDeletes) {
    LogCapture logs(2);
    Pair2 p;
    ASSERT_TRUE(p.connect());
    // The count is read rather than assumed. With just this pair alive it is 2; it must stay 2
    // while the lock is held, fall to 1 after removeLock, and reach 0 once the accepted end is
    // destroyed too.
    int live = _n_connections.load();
    p.c->addLock();
    Connection::destroy(p.c);
    ASSERT_TRUE(logs.waitFor("Destroy deferred because of locks.", 5000));
    EXPECT_TRUE(logs.contains("destory() called"));
    EXPECT_EQ(_n_connections.load(), live);
    p.c->removeLock();
    EXPECT_TRUE(logs.waitFor("calling destroy: 0", 5000));
    EXPECT_TRUE(waitConnections(live - 1, 8000));
    EXPECT_TRUE(logs.contains("connection deleted"));
    for (Connection* s : p.server.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 8000));
}

TEST(Connection, DestroyFromInsideOnReceiveStopsTheReadPass) {
    // A raw server that answers the type and then writes two frames in one
    // record: the second must not reach a listener that destroyed.
    const auto& f = certs::get();
    RawListener raw;
    RecordingListener client;
    Connection* c = clientTo(raw.portText(), &client, &f.leaf);
    std::atomic<int> received{0};
    // Destroys the connection from within its own callback, so the test body must not destroy it
    // again.
    client.onMessage = [&](Connection* conn, Message*) {
        received++;
        Connection::destroy(conn);
        return 0;
    };
    c->connect();
    int fd = raw.acceptFd(5000);
    ASSERT_GE(fd, 0);
    auto peer = RawPeer::accept(fd, f.leaf);
    ASSERT_TRUE(peer->ok());
    // Eleven bytes: a type byte, a four-byte number, a version byte and another four-byte number
    // make ten, and the timing byte is the last.
    ASSERT_EQ(peer->read(11, 5000).size(), 11u);  // C_TYPE2 and C_ENABLE_TIMING
    Message a(5), b(6);
    a.writeInt32(1);
    b.writeInt32(2);
    // Everything goes out in one write so that the second frame has already been read when the
    // first callback destroys. Sent separately, it could arrive after the destruction and the test
    // would show nothing.
    ASSERT_TRUE(peer->write(std::string("\x09", 1) + be32(1) + frameBytes(a) + frameBytes(b)));
    ASSERT_TRUE(client.waitEvent("complete", 5000));
    // Waiting for the deletion first gives a wrongly delivered second message the chance to be
    // counted below.
    EXPECT_TRUE(waitConnections(0, 8000));
    EXPECT_EQ(received.load(), 1);
    EXPECT_EQ(client.events().size(), 2u);  // complete, one message
}

TEST(Connection, DestroyOnAnotherThreadWaitsForTheRunningCallback) {
    Pair2 p;
    ASSERT_TRUE(p.connect());
    std::atomic<bool> inside{false}, finished{false};
    // The sleep holds the callback open for 300 ms between the two flags. Destroy is called once
    // "inside" is set, so if it returned without waiting, "finished" would still be false.
    p.client.onMessage = [&](Connection*, Message*) {
        inside = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        finished = true;
        return 0;
    };
    Connection* s = p.server.last();
    s->addLock();
    ASSERT_EQ(s->send(smallMessage(9, 9)), 0);
    while (!inside) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Connection::destroy(p.c);
    EXPECT_TRUE(finished.load());
    s->removeLock();
    Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 12000));
}

TEST(Connection, DestroyWithQueuedBytesWaitsOneHeartbeatPeriod) {
    LogCapture logs(2);
    Connection::_defaultHeartbeat = 300;
    const auto& f = certs::get();
    RawListener raw;
    RecordingListener client;
    Connection* c = clientTo(raw.portText(), &client, &f.leaf);
    c->connect();
    int fd = raw.acceptFd(5000);
    ASSERT_GE(fd, 0);
    int small = 4096;
    // A small receive buffer makes the peer's side fill early, which leaves bytes stuck in the
    // sender's queue.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    auto peer = RawPeer::accept(fd, f.leaf);
    ASSERT_TRUE(peer->ok());
    ASSERT_EQ(peer->read(11, 5000).size(), 11u);
    ASSERT_TRUE(peer->write(std::string("\x09", 1) + be32(1)));
    ASSERT_TRUE(client.waitEvent("complete", 5000));
    // The raw peer reads no more: the sender's queue fills.
    std::string big(65536, 'x');
    // 200 messages of 65536 bytes come to 13,107,200 bytes, far beyond the reduced receive buffer.
    for (int i = 0; i < 200; i++) {
        auto* m = new Message(3);
        m->writeBytes(big.size(), big.data());
        c->send(m);
    }
    // Time for the socket to take what it can; what is left afterwards stays queued, since the
    // peer does not read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Connection::destroy(c);
    // The three log lines follow the deferral: the queue is found filled, the postponed destroy
    // runs later, and it goes ahead although the queue is still filled.
    EXPECT_TRUE(logs.waitFor("Warning: write queue head is not NULL!!!", 5000));
    EXPECT_TRUE(logs.waitFor("processing latent destroy", 5000));
    EXPECT_TRUE(logs.waitFor("write queue head is still not null after T_HEARTBEAT", 5000));
    EXPECT_TRUE(waitConnections(0, 8000));
}

TEST(Connection, HostEndingInV0ConnectsWithVersionZeroAndKeepsItsName) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    RecordingListener client;
    Connection* c = clientTo(l.port, &client, &f.leaf, 448, 2, "127.0.0.1:v0");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(std::string(c->getName()), "C-127.0.0.1:v0:" + l.port);
    c->connect();
    ASSERT_TRUE(client.waitEvent("complete", 10000));
    EXPECT_EQ(c->serverVersion(), 0);
    ASSERT_TRUE(server.waitCount(1, 5000));
    EXPECT_EQ(server.last()->typeVersion(), 0);
    Connection::destroy(c);
    Connection::destroy(server.last());
    EXPECT_TRUE(waitConnections(0, 12000));
}

TEST(Connection, RefusedAcceptedConnectionDeletesItselfOnceThePeerGoes) {
    const auto& f = certs::get();
    AcceptingListener server;
    server.accept = [](int) { return false; };
    Listening l = listenOn(&server, f.leaf);
    RecordingListener client;
    Connection* c = clientTo(l.port, &client, &f.leaf);
    c->connect();
    ASSERT_TRUE(client.waitEvent("noconnect:-21", 10000));
    // Comparing the whole list also shows that the refused connection raised no further server
    // event. The test has no pointer to that connection, so the count can reach zero below only if
    // it deletes itself.
    EXPECT_EQ(server.events(), std::vector<std::string>{"refuse:448"});
    Connection::destroy(c);
    EXPECT_TRUE(waitConnections(0, 12000));
}

TEST(Connection, NamesResolveOnTheResolverThread) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    struct Case {
        const char* host;
        // The .invalid domain is reserved and does not resolve, so the second case ends in -3
        // without reaching the server.
        const char* event;
    } cases[] = {{"localhost", "complete"}, {"no-such-host.invalid", "noconnect:-3"}};
    for (const Case& k : cases) {
        // A fresh listener for each case, so that an event from the first cannot satisfy the wait
        // of the second.
        RecordingListener client;
        Connection* c = clientTo(l.port, &client, &f.leaf, 448, 2, k.host);
        c->connect();
        EXPECT_TRUE(client.waitEvent(k.event, 10000)) << k.host;
        Connection::destroy(c);
    }
    for (Connection* s : server.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 12000));
}

TEST(Connection, ReleaseDelayedEventFreesItOnTheComsThread) {
    ASSERT_TRUE(ensureComsThread());
    auto* e = new DelayedEvent(nullptr);
    // Copied before the release, after which the event may be freed at any moment and must not be
    // read.
    long long id = e->_id;
    Connection::releaseDelayedEvent(e);
    Connection::releaseDelayedEvent(nullptr);
    // Polls for about two seconds at most, 200 rounds of 10 ms. A successful lockById holds the
    // event, so it has to be released again or the poll itself would keep the event alive.
    for (int i = 0; i < 200; i++) {
        DelayedEvent* found = DelayedEvent::lockById(id);
        if (!found) break;
        found->release();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(DelayedEvent::lockById(id), nullptr);
}

}  // namespace
