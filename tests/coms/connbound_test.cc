// What a peer can cost a listener: the write queue of one that never reads,
// the time and the slots of ones that never finish their type exchange, an
// accept loop at the descriptor limit, and the listen queues of the
// listeners that serve agents.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/streamconn.h"
#include "tests/coms/connfixture.h"
#include "tests/support/dirpeer.h"
#include "tests/support/domainserver.h"
#include "tests/support/ftreceiver.h"

using namespace connfix;

namespace {

std::string byte(int b) {
    return std::string(1, static_cast<char>(b));
}

// A request: its number and the size of the answer it asks for.
std::string request(int id, int answerBytes) {
    Message m(1);
    m.writeInt32(id);
    m.writeInt32(answerBytes);
    return frameBytes(m);
}

// Answers every request at once, from the coms thread, with the size it
// asks for.
class Answering : public ConnectorListener, public RecordingListener {
  public:
    bool newConnection(Connection* c, int type) override {
        if (type != 448) return false;
        c->_listener = static_cast<RecordingListener*>(this);
        connection = c;
        onMessage = [](Connection* from, Message* m) {
            int id = 0, size = 0;
            m->readInt32(id);
            m->readInt32(size);
            auto* answer = new Message(2);
            answer->writeInt32(id);
            answer->writeString(std::string(static_cast<size_t>(size), 'a').c_str());
            from->send(answer);
            return 0;
        };
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        // Not recorded: there are many.
        return onMessage(c, m);
    }
    std::atomic<Connection*> connection{nullptr};
};

bool waitUntil(const std::function<bool()>& pred, int ms) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

constexpr size_t kLimit = 64 * 1024;

// Room above the limit: the answer to the one request taken last.
constexpr int32_t kSlack = 4096;

// A raw TLS peer whose type 448 a listener with the output limit has taken.
struct TakenPeer {
    std::unique_ptr<RawPeer> raw;
    Connection* s = nullptr;
};

void takePeer(Answering& server, TakenPeer& t) {
    const auto& f = certs::get();
    Listening l = listenOn(&server, f.leaf);
    l.connector->setOutputLimit(kLimit);
    t.raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
    ASSERT_TRUE(t.raw && t.raw->ok());
    ASSERT_TRUE(t.raw->write(byte(2) + be32(448) + byte(0)));
    ASSERT_EQ(t.raw->read(1, 5000), byte(5));
    t.s = server.connection;
}

}  // namespace

// 30 MB of small requests, never a byte read: reading stops at the limit, the
// queue stays there, and the lost time-out ends the peer that takes nothing.
TEST(ConnBound, APeerThatNeverReadsIsHeldAtTheOutputLimitThenLost) {
    Connection::_defaultLost = 1500;
    Answering server;
    TakenPeer t;
    ASSERT_NO_FATAL_FAILURE(takePeer(server, t));
    auto& raw = t.raw;
    Connection* s = t.s;
    ASSERT_NE(s, nullptr);
    std::atomic<long long> sent{0};
    std::thread writer([&] {
        std::string burst;
        for (int i = 0; i < 1000; i++) burst += request(i, 10);
        while (sent < 30LL * 1024 * 1024 && raw->write(burst)) sent += burst.size();
    });
    EXPECT_TRUE(waitUntil([&] { return s->readHolds() > 0; }, 30000));
    EXPECT_TRUE(server.waitEvent("lost", 30000));
    writer.join();
    printf("peer sent %lld bytes; the listener read %lld, its queue peaked at %lld bytes\n",
           sent.load(), static_cast<long long>(s->bytesReceived()),
           static_cast<long long>(s->queuedPeak()));
    EXPECT_GT(s->queuedPeak(), 0);
    EXPECT_LE(s->queuedPeak(), static_cast<int32_t>(kLimit) + kSlack);
    EXPECT_LT(sent.load(), 30LL * 1024 * 1024);
    Connection::destroy(s);
    raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
    Connection::_defaultLost = 20000;
}

// Output the listener sends on its own, from another thread, to a peer that
// reads nothing: the hold cannot slow it, so past the ceiling send() fails
// and the peer is dropped as lost long before its lost time-out.
TEST(ConnBound, OutputSentUnaskedToAPeerThatTakesNothingIsDroppedAtTheCeiling) {
    Connection::_defaultLost = 600000;
    Answering server;
    TakenPeer t;
    ASSERT_NO_FATAL_FAILURE(takePeer(server, t));
    auto& raw = t.raw;
    Connection* s = t.s;
    ASSERT_NE(s, nullptr);
    const std::string text(1024, 'n');
    long long accepted = 0;
    int status = 0;
    // 1 GB offered, far past the ceiling.
    for (int i = 0; i < 1024 * 1024 && status == 0; i++) {
        auto* m = new Message(3);
        m->writeString(text.c_str());
        status = s->send(m);
        if (status == 0) accepted++;
    }
    EXPECT_EQ(status, -10);
    EXPECT_TRUE(server.waitEvent("lost", 30000));
    // What the kernel's socket buffers took is written; the rest waited.
    const long long ceiling = static_cast<long long>(kLimit) * 64;
    EXPECT_LT(accepted, 1024 * 1024);
    EXPECT_LE(s->queuedPeak(), ceiling + 1024 + kSlack);
    auto* after = new Message(3);
    after->writeString("late");
    EXPECT_EQ(s->send(after), -10);
    Connection::destroy(s);
    raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
    Connection::_defaultLost = 20000;
}

// Several owner threads send at once to a peer that takes nothing: the peer
// is dropped once, every later send fails, and the queue stays near the
// ceiling (one message a sender past it at most).
TEST(ConnBound, SendersOnSeveralThreadsPastTheCeilingDropThePeerOnce) {
    Connection::_defaultLost = 600000;
    Answering server;
    TakenPeer t;
    ASSERT_NO_FATAL_FAILURE(takePeer(server, t));
    auto& raw = t.raw;
    Connection* s = t.s;
    ASSERT_NE(s, nullptr);
    constexpr int kSenders = 4;
    const std::string text(1024, 'n');
    std::atomic<int> refused{0};
    std::vector<std::thread> senders;
    for (int t = 0; t < kSenders; t++)
        senders.emplace_back([&] {
            for (int i = 0; i < 256 * 1024; i++) {
                auto* m = new Message(3);
                m->writeString(text.c_str());
                if (s->send(m) != 0) {
                    refused++;
                    return;
                }
            }
        });
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused.load(), kSenders);
    EXPECT_TRUE(server.waitEvent("lost", 30000));
    EXPECT_LE(s->queuedPeak(), static_cast<long long>(kLimit) * 64 + kSenders * 1024 + kSlack);
    auto ev = server.events();
    EXPECT_EQ(std::count(ev.begin(), ev.end(), std::string("lost")), 1);
    Connection::destroy(s);
    raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
    Connection::_defaultLost = 20000;
}

// Small requests that ask for large answers, all in one TLS record, from a
// peer that never reads: once the socket's buffers are full, at most one
// answer goes past the limit, not one per request the record carries.
TEST(ConnBound, ARecordOfRequestsForLargeAnswersTakesOneAnswerPastTheLimit) {
    Connection::_defaultLost = 1500;
    Answering server;
    TakenPeer t;
    ASSERT_NO_FATAL_FAILURE(takePeer(server, t));
    auto& raw = t.raw;
    Connection* s = t.s;
    // 400 answers of 100 KB: far more than the loopback's socket buffers.
    constexpr int kAnswer = 100 * 1024;
    std::string record;
    for (int i = 0; i < 400; i++) record += request(i, kAnswer);
    ASSERT_LT(record.size(), 16384u);
    ASSERT_TRUE(raw->write(record));
    // Held, then lost for taking nothing: every answer made is queued by then.
    EXPECT_TRUE(waitUntil([&] { return s->readHolds() > 0; }, 30000));
    EXPECT_TRUE(server.waitEvent("lost", 30000));
    EXPECT_GT(s->queuedPeak(), 0);
    // Past the limit, one more answer and its framing at most.
    EXPECT_LE(s->queuedPeak(), static_cast<int32_t>(kLimit) + kAnswer + kSlack);
    Connection::destroy(s);
    raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
    Connection::_defaultLost = 20000;
}

// A peer that reads late gets every answer, in order: reading was held, not
// answers dropped.
TEST(ConnBound, APeerThatReadsLateGetsEveryAnswerInOrder) {
    Answering server;
    TakenPeer t;
    ASSERT_NO_FATAL_FAILURE(takePeer(server, t));
    auto& raw = t.raw;
    Connection* s = t.s;
    // 60 KB of requests, 12 MB of answers.
    const int n = 3000;
    const int size = 4000;
    std::string all;
    for (int i = 0; i < n; i++) all += request(i, size);
    ASSERT_TRUE(raw->write(all));
    ASSERT_TRUE(waitUntil([&] { return s->readHolds() > 0; }, 30000));
    std::string expectedFrame;
    {
        Message m(2);
        m.writeInt32(0);
        m.writeString(std::string(size, 'a').c_str());
        expectedFrame = frameBytes(m);
    }
    for (int i = 0; i < n; i++) {
        std::string got = raw->read(expectedFrame.size(), 10000);
        ASSERT_EQ(got.size(), expectedFrame.size()) << i;
        // The number is the one tagged value before the text.
        Message m(2);
        m.writeInt32(i);
        m.writeString(std::string(size, 'a').c_str());
        ASSERT_EQ(got, frameBytes(m)) << i;
    }
    EXPECT_LE(s->queuedPeak(), static_cast<int32_t>(kLimit) + kSlack);
    EXPECT_EQ(s->queuedBytes(), 0);
    // Reading resumed for good: a request sent once all is drained, which
    // only the socket's read event can bring in, is answered too.
    ASSERT_TRUE(raw->write(request(n, size)));
    {
        Message m(2);
        m.writeInt32(n);
        m.writeString(std::string(size, 'a').c_str());
        EXPECT_EQ(raw->read(expectedFrame.size(), 10000), frameBytes(m));
    }
    Connection::destroy(s);
    raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
}

// A peer that takes a large answer slowly while reading is held, its
// heartbeats unread, is alive for as long as it takes our bytes.
TEST(ConnBound, AHeldPeerThatTakesBytesSlowlyIsNotLost) {
    Connection::_defaultLost = 3000;
    Answering server;
    TakenPeer t;
    ASSERT_NO_FATAL_FAILURE(takePeer(server, t));
    auto& raw = t.raw;
    Connection* s = t.s;
    constexpr int kAnswer = 20 * 1024 * 1024;
    ASSERT_TRUE(raw->write(request(0, kAnswer)));
    std::string expected;
    {
        Message m(2);
        m.writeInt32(0);
        m.writeString(std::string(kAnswer, 'a').c_str());
        expected = frameBytes(m);
    }
    // Heartbeats, as agents send them, until one finds reading held.
    ASSERT_TRUE(waitUntil([&] { return raw->write(byte(1)) && s->readHolds() > 0; }, 30000));
    // About 5 MB a second: the answer takes longer than the lost time-out.
    std::string got;
    auto start = std::chrono::steady_clock::now();
    while (got.size() < expected.size()) {
        std::string part =
            raw->read(std::min<size_t>(512 * 1024, expected.size() - got.size()), 10000);
        if (part.empty()) break;
        got += part;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
    EXPECT_GT(tookMs, 3000);  // else the test proves nothing
    EXPECT_TRUE(got == expected) << got.size() << " of " << expected.size();
    EXPECT_EQ(server.events(), std::vector<std::string>{});
    Connection::destroy(s);
    raw.reset();
    EXPECT_TRUE(waitConnections(0, 10000));
    Connection::_defaultLost = 20000;
}

// Peers that trickle a byte at a time, well inside the lost time-out, are
// closed at the type deadline whatever stage they stopped at; a peer whose
// type was taken is not.
TEST(ConnBound, TheTypeExchangeHasADeadlineFromAcceptThatReadsDoNotRenew) {
    const auto& f = certs::get();
    AcceptingListener server;
    server.accept = [](int type) { return type == 448; };
    Listening l = listenOn(&server, f.leaf);
    l.connector->setTypeTimeout(700);
    RecordingListener good;
    Connection* c = clientTo(l.port, &good, &f.leaf);
    c->connect();
    ASSERT_TRUE(good.waitEvent("complete", 10000));
    enum Stage { Tcp, Tls, Refused };
    std::vector<std::thread> peers;
    std::atomic<int> closed{0};
    std::atomic<int> stayedOpen{0};
    for (Stage stage : {Tcp, Tls, Refused}) {
        peers.emplace_back([&, stage] {
            if (stage == Tcp) {
                int fd = socket(AF_INET, SOCK_STREAM, 0);
                struct sockaddr_in sa {};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(static_cast<uint16_t>(std::stoi(l.port)));
                sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
                // A handshake record's first bytes, one every 100 ms.
                for (int i = 0; i < 200; i++) {
                    char b = i == 0 ? 0x16 : 0x03;
                    if (::send(fd, &b, 1, MSG_NOSIGNAL) != 1) break;
                    struct pollfd p {
                        fd, POLLIN, 0
                    };
                    if (poll(&p, 1, 100) > 0) {
                        char x;
                        if (recv(fd, &x, 1, 0) <= 0) {
                            ++closed;
                            close(fd);
                            return;
                        }
                    }
                }
                ++stayedOpen;
                close(fd);
                return;
            }
            auto raw = RawPeer::connect(std::stoi(l.port), &f.leaf);
            if (!raw || !raw->ok()) return;
            if (stage == Refused) {
                raw->write(byte(2) + be32(999) + byte(0));
                if (raw->read(1, 5000) != byte(6)) return;
            }
            for (int i = 0; i < 200; i++) {
                if (!raw->write(byte(1))) break;
                if (raw->closedWithin(100)) {
                    ++closed;
                    return;
                }
            }
            ++stayedOpen;
        });
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(closed.load(), 3);
    EXPECT_EQ(stayedOpen.load(), 0);
    EXPECT_TRUE(waitUntil([&] { return l.connector->pending() == 0; }, 5000));
    // Well past its own deadline, the taken connection still carries messages.
    auto* m = new Message(4);
    m->writeInt32(4);
    ASSERT_EQ(c->send(m), 0);
    EXPECT_TRUE(server.server.waitPrefix("recv:4:", 5000));
    EXPECT_EQ(good.events(), std::vector<std::string>{"complete"});
    Connection::destroy(c);
    Connection::destroy(server.last());
    EXPECT_TRUE(waitConnections(0, 10000));
}

// Past the limit of connections in their type exchange, the rest wait in the
// listen queue and are served once a slot frees.
TEST(ConnBound, ConnectionsPastThePendingLimitWaitForASlot) {
    const auto& f = certs::get();
    AcceptingListener server;
    Listening l = listenOn(&server, f.leaf);
    l.connector->setMaxPending(2);
    std::vector<int> silent;
    for (int i = 0; i < 2; i++) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(std::stoi(l.port)));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        silent.push_back(fd);
    }
    ASSERT_TRUE(waitUntil([&] { return l.connector->pending() == 2; }, 5000));
    RecordingListener client;
    Connection* c = clientTo(l.port, &client, &f.leaf);
    c->connect();
    EXPECT_FALSE(client.waitEvent("complete", 500));
    EXPECT_EQ(l.connector->acceptCalls(), 2);
    close(silent[0]);
    EXPECT_TRUE(client.waitEvent("complete", 10000));
    close(silent[1]);
    EXPECT_TRUE(waitUntil([&] { return l.connector->pending() == 0; }, 5000));
    Connection::destroy(c);
    Connection::destroy(server.last());
    EXPECT_TRUE(waitConnections(0, 10000));
}

namespace {

// The helper's standard input and output.
struct Child {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
    std::string ask(const char* command) {
        fprintf(in, "%s\n", command);
        fflush(in);
        char line[128];
        if (!fgets(line, sizeof line, out)) return "";
        std::string s(line);
        if (!s.empty() && s.back() == '\n') s.pop_back();
        return s;
    }
};

Child startHelper(const char* path, const char* argument) {
    int toChild[2], fromChild[2];
    Child c;
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) return c;
    c.pid = fork();
    if (c.pid == 0) {
        dup2(toChild[0], 0);
        dup2(fromChild[1], 1);
        for (int fd = 3; fd < 1024; fd++) close(fd);
        execl(path, path, argument, static_cast<char*>(nullptr));
        _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    c.in = fdopen(toChild[1], "w");
    c.out = fdopen(fromChild[0], "r");
    return c;
}

}  // namespace

// At the descriptor limit the accept loop pauses (a few accept calls, not one
// per turn of the loop) and takes the waiting connection once descriptors
// are free again; for the framed connector and the stream connector alike.
TEST(ConnBound, AcceptAtTheDescriptorLimitPausesAndRecovers) {
    const auto& f = certs::get();
    for (bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "stream connector" : "connector");
        Child h = startHelper(VANTREL_HELPER_FDLIMIT, stream ? "stream" : "framed");
        ASSERT_GT(h.pid, 0);
        char line[64];
        ASSERT_NE(fgets(line, sizeof line, h.out), nullptr);
        std::string port(line);
        port.erase(port.find_last_not_of("\n") + 1);
        ASSERT_FALSE(port.empty());
        RecordingListener client;
        Connection* c = nullptr;
        int fd = -1;
        if (stream) {
            fd = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in sa {};
            sa.sin_family = AF_INET;
            sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
            sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
        } else {
            c = clientTo(port, &client, &f.leaf);
            c->connect();
        }
        int calls = 0, pauses = 0, taken = 0;
        auto stats = [&] {
            std::string s = h.ask("stats");
            return sscanf(s.c_str(), "%d %d %d", &calls, &pauses, &taken) == 3;
        };
        // Each pause is 100 ms, then 200, 400: four of them take well under 2 s.
        EXPECT_TRUE(waitUntil([&] { return stats() && pauses >= 4; }, 20000));
        EXPECT_EQ(taken, 0);
        // Every failed accept counts as a pause, so the counts alone cannot
        // tell a pause from a spin: over a stretch of time, a loop that waits
        // at least 100 ms between attempts makes a few calls, one that spins
        // thousands. A slow machine only makes fewer.
        int callsBefore = calls;
        auto windowStart = std::chrono::steady_clock::now();
        auto elapsedMs = [&] {
            return std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - windowStart)
                .count();
        };
        while (elapsedMs() < 600) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(stats());
        EXPECT_LE(calls - callsBefore, 2 + elapsedMs() / 100);
        EXPECT_EQ(taken, 0);
        EXPECT_EQ(h.ask("free"), "freed");
        if (c) {
            EXPECT_TRUE(client.waitEvent("complete", 10000));
        }
        EXPECT_TRUE(waitUntil([&] { return stats() && taken == 1; }, 10000));
        h.ask("quit");
        fclose(h.in);
        fclose(h.out);
        int status = 0;
        waitpid(h.pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        if (fd >= 0) close(fd);
        if (c) Connection::destroy(c);
    }
    EXPECT_TRUE(waitConnections(0, 10000));
}

namespace {

// The listen queue length of the socket listening on `port`, as the kernel
// reports it (ss's Send-Q of a listening socket); -1 when unknown.
int backlogOf(int port) {
    std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char line[256];
    int backlog = -1;
    if (fgets(line, sizeof line, p)) {
        char state[32];
        int recvq = 0, sendq = 0;
        if (sscanf(line, "%31s %d %d", state, &recvq, &sendq) == 3) backlog = sendq;
    }
    pclose(p);
    return backlog;
}

}  // namespace

// The API keeps the listen queues of 10 (framed) and 25 (stream); the
// listeners that serve agents (the domain server, the login and directory
// peer, the push receiver) take SOMAXCONN.
TEST(ConnBound, ListenersThatServeAgentsTakeAFleetSizedBacklog) {
    if (system("ss -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ss";
    const auto& f = certs::get();
    AcceptingListener accepting;
    Listening framed = listenOn(&accepting, f.leaf);
    EXPECT_EQ(backlogOf(std::stoi(framed.port)), 10);

    StreamConnector stream(nullptr, f.leaf.cert, f.leaf.key);
    std::string streamPort;
    for (int i = 0; i < 5; i++) {
        streamPort = std::to_string(freePort());
        if (stream.bind(streamPort.c_str()) == 0) break;
    }
    EXPECT_EQ(backlogOf(std::stoi(streamPort)), 25);

    domainsrv::DomainServer domain(f.leaf);
    ASSERT_FALSE(domain.port().empty());
    EXPECT_EQ(backlogOf(std::stoi(domain.port())), SOMAXCONN);

    dirpeer::Peer::Options po;
    po.caCert = f.ca.cert;
    po.caKey = f.ca.key;
    dirpeer::Peer peer(po);
    ASSERT_GT(peer.port(), 0);
    EXPECT_EQ(backlogOf(peer.port()), SOMAXCONN);

    char root[] = "/tmp/vantrel-backlog-XXXXXX";
    ASSERT_NE(mkdtemp(root), nullptr);
    {
        ftrecv::Options fo;
        fo.root = root;
        fo.record = false;
        ftrecv::Receiver receiver(fo);
        ASSERT_GT(receiver.start(), 0);
        EXPECT_EQ(backlogOf(receiver.port()), SOMAXCONN);
    }
    rmdir(root);
}
