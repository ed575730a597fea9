// The connector: binding with retries, service names, accepting without TLS
// and in forked children.

#include "coms/connector.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <thread>

#include "tests/coms/connfixture.h"

using namespace connfix;

namespace {

// Built with an explicit length, so byte(0) is a string of one zero byte and not an empty one.
std::string byte(int b) {
    return std::string(1, static_cast<char>(b));
}

// Connects to the loopback address without TLS and returns a descriptor the caller must close, or
// -1. The five-second receive timeout turns a missing reply into a short read instead of a hang.
int plainConnect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct timeval tv {
        5, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns fewer than n bytes if the peer closes, an error occurs or the timeout expires; callers
// notice by comparing the result.
std::string readPlain(int fd, size_t n) {
    std::string out;
    char buf[256];
    while (out.size() < n) {
        // Asks for no more than is still wanted, so later bytes stay in the socket for the next
        // call. For n = 300 the first call asks for 256 and, if that is filled, the second for 44.
        ssize_t r = recv(fd, buf, n - out.size() < sizeof buf ? n - out.size() : sizeof buf, 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

TEST(Connector, ABusyPortIsBoundOnALaterAttemptWhileTheComsThreadServes) {
    LogCapture logs;
    Connector::_bindRetryMs = 300;
    const auto& f = certs::get();
    // A connection that keeps working while the bind waits.
    AcceptingListener other;
    Listening l = listenOn(&other, f.leaf);

    int port = freePort();
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    listen(holder, 1);
    // Frees the port at 750 ms, midway between the attempts at 600 and 900, which leaves about 150
    // ms of slack on either side.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(750));
        close(holder);
    });
    AcceptingListener server;
    Connector* c = Connector::create(&server, f.leaf.cert, f.leaf.key, 0);
    // bind blocks the calling thread while it retries, so the other client needs a thread of its
    // own.
    std::thread meanwhile([&] {
        RecordingListener client;
        Connection* conn = clientTo(l.port, &client, &f.leaf);
        conn->connect();
        EXPECT_TRUE(client.waitEvent("complete", 5000));
        Connection::destroy(conn);
    });
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(c->bind(std::to_string(port).c_str()), 0);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now() - start)
                  .count();
    // Both threads use locals of this test by reference and must end before those go away.
    release.join();
    meanwhile.join();
    // Attempts at 0, 300, 600 fail; the fourth, at 900, binds.
    EXPECT_EQ(logs.count("bind: port still in use. Will retry..."), 3u);
    // The bound lies a little under the 900 ms of the fourth attempt but well above the 600 ms of
    // the third.
    EXPECT_GE(ms, 850);
    RecordingListener client;
    Connection* conn = clientTo(std::to_string(port), &client, &f.leaf);
    conn->connect();
    EXPECT_TRUE(client.waitEvent("complete", 5000));
    Connection::destroy(conn);
    for (Connection* s : server.accepted) Connection::destroy(s);
    for (Connection* s : other.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Connectors live for the life of the process; keep unbound ones reachable.
Connector* volatile _kept[2];

TEST(Connector, BindFailuresAnswerMinusOne) {
    LogCapture logs;
    // Three attempts 10 ms apart let the busy port fail quickly, as its holder stays open for the
    // whole test.
    Connector::_bindRetryMs = 10;
    Connector::_bindAttempts = 3;
    const auto& f = certs::get();
    AcceptingListener server;
    Connector* busy = Connector::create(&server, f.leaf.cert, f.leaf.key, 0);
    Listening l = listenOn(&server, f.leaf);
    // The array is volatile so that the compiler keeps these stores, although nothing reads them
    // back.
    _kept[0] = busy;
    EXPECT_EQ(busy->bind(l.port.c_str()), -1);
    EXPECT_TRUE(logs.contains("bind: Unable to bind to port"));
    Connector* unknown = Connector::create(&server, f.leaf.cert, f.leaf.key, 0);
    _kept[1] = unknown;
    EXPECT_EQ(unknown->bind("no-such-service-here"), -1);
    EXPECT_TRUE(logs.contains("getservbyname: Unable to find service"));
}

TEST(Connector, AServiceNameBindsThatServicesPort) {
    const auto& f = certs::get();
    AcceptingListener server;
    Connector* c = Connector::create(&server, f.leaf.cert, f.leaf.key, 0);
    const char* service = nullptr;
    // A name may be absent from the services database or its port may be taken, so the first one
    // that binds is used. The same connector is tried again after a failure.
    for (const char* name : {"x11", "postgresql", "mysql"}) {
        if (c->bind(name) == 0) {
            service = name;
            break;
        }
    }
    if (!service) GTEST_SKIP() << "no free service port";
    RecordingListener client;
    // The client is given the service name too, so both sides must turn it into the same port.
    Connection* conn = clientTo(service, &client, &f.leaf);
    conn->connect();
    EXPECT_TRUE(client.waitEvent("complete", 5000)) << service;
    Connection::destroy(conn);
    for (Connection* s : server.accepted) Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

TEST(Connector, WithoutTlsThereIsNoContextAndNoIdentity) {
    const auto& f = certs::get();
    // With a trust file set, the missing certificates below come from the lack of TLS and not from
    // a lack of trust settings. The setting is shared by the process, hence the reset at the end.
    Connection::setTrustFile(f.caFile.c_str());
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf, Connector::kNoTLS);
    EXPECT_EQ(l.connector->_ctx, nullptr);
    int fd = plainConnect(std::stoi(l.port));
    ASSERT_GE(fd, 0);
    Message m(11);
    m.writeInt32(11);
    // Plays the client's part by hand: 1 + 4 + 1 + 4 + 1 = 11 opening bytes, followed directly by
    // a message frame without waiting for the server's answer.
    std::string out = byte(12) + be32(448) + byte(0) + be32(2) + byte(7) + frameBytes(m);
    ASSERT_EQ(send(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    ASSERT_TRUE(server.server.waitCount(1, 5000));
    Connection* s = server.last();
    EXPECT_EQ(s->getPeerCertificate(), nullptr);
    EXPECT_EQ(s->getVerifiedPeerCertificate(), nullptr);
    EXPECT_FALSE(s->peerVerified());
    EXPECT_EQ(s->ssl(), nullptr);
    // These six bytes must be taken off the stream first, or they would stand in front of the
    // reply compared below.
    EXPECT_EQ(readPlain(fd, 6), byte(9) + be32(1) + byte(7));
    // A twin of the message sent later, used to work out the expected bytes, because send takes
    // over the one it is given.
    Message r(12);
    r.writeInt32(12);
    std::string reply = frameBytes(r);
    s->addLock();
    ASSERT_EQ(s->send(new Message(12)), 0);  // an empty message is not sent
    auto* full = new Message(12);
    full->writeInt32(12);
    ASSERT_EQ(s->send(full), 0);
    // The empty message was accepted with 0 but left no bytes: the next frame on the stream is
    // already that of the full one.
    EXPECT_EQ(readPlain(fd, reply.size()), reply);
    close(fd);
    EXPECT_TRUE(server.server.waitEvent("lost", 5000));
    s->removeLock();
    Connection::setTrustFile(nullptr);
    Connection::destroy(s);
    EXPECT_TRUE(waitConnections(0, 10000));
}

// In the child: answers each message with whether the listening socket is
// gone there, and ends the child when its peer goes.
class ChildListener : public ConnectorListener, public ConnectionListener {
  public:
    // Makes this object the listener of the accepted connection as well, so the callbacks below
    // run for it.
    bool newConnection(Connection* c, int) override {
        c->_listener = this;
        return true;
    }
    int onReceive(Connection* c, Message*) override {
        auto* m = new Message(50);
        // F_GETFD fails with -1 on a descriptor that is not open, so 1 means the listening socket
        // is closed in this process and 0 that it is still open.
        m->writeInt32(fcntl(listening, F_GETFD) == -1 ? 1 : 0);
        m->writeInt32(static_cast<int>(getpid()));
        c->addLock();
        c->send(m);
        c->removeLock();
        return 0;
    }
    // _exit ends the child at once, without running the exit handlers or flushing the stdio
    // buffers it copied from the test process.
    void onNoConnect(Connection*, int) override { _exit(0); }
    void onLost(Connection*) override { _exit(0); }
    void onClosed(Connection*) override { _exit(0); }
    void onConnectComplete(Connection*) override {}
    // Must be set before a client connects, since the forked child gets a copy of the value. Left
    // at -1, the check would report "closed" whatever the real state.
    int listening = -1;
};

TEST(Connector, InForkModeAChildServesTheConnectionWithoutTheListeningSocket) {
    const auto& f = certs::get();
    LogCapture logs(2);
    ChildListener child;
    Listening l = listenOn(&child, f.leaf, Connector::kFork);
    child.listening = l.connector->_socket;
    RecordingListener client;
    // Start values that the child does not send, so a reply that was not read cannot pass for a
    // good one.
    int value = -1, pid = 0;
    client.onMessage = [&](Connection*, Message* m) {
        // Read in the order the child wrote them: the flag, then its process id.
        m->readInt32(value);
        m->readInt32(pid);
        return 0;
    };
    Connection* c = clientTo(l.port, &client, &f.leaf);
    c->connect();
    ASSERT_TRUE(client.waitEvent("complete", 10000)) << logs.text();
    auto* m = new Message(49);
    m->writeInt32(1);
    ASSERT_EQ(c->send(m), 0);
    // Matches the prefix because the rest of the payload contains the child's process id, which
    // differs from run to run.
    ASSERT_TRUE(client.waitPrefix("recv:50:", 10000));
    EXPECT_EQ(value, 1);
    EXPECT_NE(pid, static_cast<int>(getpid()));
    // Has to come before waitpid: the child exits when its peer goes, and waitpid has no timeout.
    Connection::destroy(c);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    // The parent still listens.
    EXPECT_GE(fcntl(l.connector->_socket, F_GETFD), 0);
    EXPECT_TRUE(waitConnections(0, 10000));
}

}  // namespace
