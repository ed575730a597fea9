// Stream connections over loopback: the type announcement, values both ways,
// a 100 MB echo in both directions at once, failed accepts and connects, a
// peer that vanishes, and peer verification against the trust anchors.

#include "coms/streamconn.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "coms/connection.h"
#include "tests/coms/streamfixture.h"

using namespace streamfix;

namespace {

const certs::Fixture& F() {
    return certs::get();
}

TEST(StreamConnectionTest, ClientAnnouncesItsTypeAsATaggedInt32) {
    Server server(F().leaf);
    ASSERT_FALSE(server.port().empty());
    Pair p = connectPair(server, &F().principal, 100);
    ASSERT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    ASSERT_TRUE(p.server->hasSession());
    unsigned char got[5];
    ASSERT_TRUE(readExactly(*p.server, reinterpret_cast<char*>(got), 5));
    const unsigned char want[5] = {0x02, 0x00, 0x00, 0x00, 0x64};
    EXPECT_EQ(0, memcmp(got, want, 5));
    EXPECT_EQ(std::string(p.client->getName()), "C-127.0.0.1:" + server.port());
    EXPECT_EQ(std::string(p.server->getName()), "S-127.0.0.1");
}

// A request written without an explicit flush reaches the server before the
// client waits for the reply: the read flushes it.
TEST(StreamConnectionTest, ValuesTravelBothWaysAndAReadFlushesTheRequest) {
    Server server(F().leaf);
    Pair p = connectPair(server, &F().principal);
    ASSERT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    std::thread peer([&] {
        StreamMessage* in = p.server->getReadMessage();
        int type = 0, n = 0;
        char* text = nullptr;
        ASSERT_EQ(in->readInt32(type), 0);
        ASSERT_EQ(in->readInt32(n), 0);
        ASSERT_EQ(in->readString(text), 0);
        StreamMessage* out = p.server->getWriteMessage();
        out->writeInt32(type + n);
        out->writeString(text);
        MessageBase::freeString(text);
        // The server's own read flushes its reply.
        bool b = false;
        EXPECT_NE(in->readBool(b), 0);  // the client shut its side
    });
    StreamMessage* out = p.client->getWriteMessage();
    out->writeInt32(7);
    out->writeString("hello over the stream");
    EXPECT_GT(out->pending(), 0u);
    StreamMessage* in = p.client->getReadMessage();
    int sum = 0;
    char* text = nullptr;
    ASSERT_EQ(in->readInt32(sum), 0);
    EXPECT_EQ(out->pending(), 0u);
    ASSERT_EQ(in->readString(text), 0);
    EXPECT_EQ(sum, 107);
    EXPECT_STREQ(text, "hello over the stream");
    MessageBase::freeString(text);
    p.client->shutdownWrite();
    peer.join();
}

// A bounded queue of chunks between the server's reader and writer threads.
class ChunkQueue {
  public:
    void push(std::string s) {
        std::unique_lock<std::mutex> l(_m);
        _cv.wait(l, [this] { return _q.size() < 64; });
        _q.push_back(std::move(s));
        _cv.notify_all();
    }
    std::string pop() {
        std::unique_lock<std::mutex> l(_m);
        _cv.wait(l, [this] { return !_q.empty(); });
        std::string s = std::move(_q.front());
        _q.pop_front();
        _cv.notify_all();
        return s;
    }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    std::deque<std::string> _q;
};

unsigned char patternByte(size_t i) {
    return static_cast<unsigned char>((i * 131 + (i >> 13)) & 0xFF);
}

// Each session is read by one thread and written by another at the same
// time, on both ends: the client sends 100 MB, the server echoes it through
// a reader and a writer thread, and the client checks every byte it gets
// back while still sending.
TEST(StreamConnectionStress, HundredMegabyteEchoInBothDirectionsAtOnce) {
    constexpr size_t kTotal = 100u * 1000 * 1000;
    constexpr size_t kChunk = 32768;
    Server server(F().leaf);
    Pair p = connectPair(server, &F().principal);
    ASSERT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    char type[5];
    ASSERT_TRUE(readExactly(*p.server, type, 5));

    ChunkQueue queue;
    std::thread echoReader([&] {
        std::vector<char> b(kChunk);
        size_t got = 0;
        while (got < kTotal) {
            int r = p.server->read(b.data(), static_cast<int>(b.size()));
            if (r <= 0) break;
            got += static_cast<size_t>(r);
            queue.push(std::string(b.data(), static_cast<size_t>(r)));
        }
        queue.push(std::string());
    });
    std::atomic<bool> echoOk{true};
    std::thread echoWriter([&] {
        for (;;) {
            std::string s = queue.pop();
            if (s.empty()) break;
            if (p.server->writeBytes(s.data(), static_cast<int>(s.size())) != 0) {
                echoOk = false;
                break;
            }
        }
    });
    std::atomic<size_t> mismatchAt{SIZE_MAX};
    std::atomic<size_t> received{0};
    std::thread clientReader([&] {
        std::vector<char> b(kChunk);
        size_t got = 0;
        while (got < kTotal) {
            int r = p.client->read(b.data(), static_cast<int>(b.size()));
            if (r <= 0) break;
            for (int k = 0; k < r; k++)
                if (static_cast<unsigned char>(b[k]) != patternByte(got + k)) {
                    if (mismatchAt == SIZE_MAX) mismatchAt = got + k;
                    break;
                }
            got += static_cast<size_t>(r);
        }
        received = got;
    });
    std::vector<char> chunk(kChunk);
    bool sendOk = true;
    for (size_t sent = 0; sent < kTotal && sendOk;) {
        size_t n = kTotal - sent < kChunk ? kTotal - sent : kChunk;
        for (size_t k = 0; k < n; k++) chunk[k] = static_cast<char>(patternByte(sent + k));
        sendOk = p.client->writeBytes(chunk.data(), static_cast<int>(n)) == 0;
        sent += n;
    }
    clientReader.join();
    echoReader.join();
    echoWriter.join();
    EXPECT_TRUE(sendOk);
    EXPECT_TRUE(echoOk);
    EXPECT_EQ(received.load(), kTotal);
    EXPECT_EQ(mismatchAt.load(), SIZE_MAX);
}

// A socket connected to the server that never completes a TLS handshake.
int rawSocketTo(const std::string& port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    return fd;
}

TEST(StreamConnectionTest, AFailedAcceptLeavesNoSessionAndTheProcessRuns) {
    int saved = StreamConnection::_handshakeTimeoutMs;
    StreamConnection::_handshakeTimeoutMs = 400;
    Server server(F().leaf);
    struct Case {
        const char* name;
        std::string bytes;  // sent instead of a ClientHello
        bool close;         // then the client goes away
    };
    const Case cases[] = {
        {"not TLS at all", "GET / HTTP/1.0\r\n\r\n", false},
        {"silent past the handshake time-out", "", false},
        {"gone before a byte", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = rawSocketTo(server.port());
        if (!c.bytes.empty()) {
            ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(c.bytes.size()));
        }
        if (c.close) ::close(fd);
        auto s = server.take(10000);
        ASSERT_TRUE(s);
        EXPECT_FALSE(s->hasSession());
        char b[16];
        EXPECT_EQ(s->read(b, sizeof b), -1);
        EXPECT_EQ(s->writeBytes("x", 1), -10);
        EXPECT_EQ(s->writeError(), -10);
        if (!c.close) ::close(fd);
    }
    // The connector still serves.
    Pair p = connectPair(server, &F().principal);
    EXPECT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    EXPECT_TRUE(p.server->hasSession());
    StreamConnection::_handshakeTimeoutMs = saved;
}

TEST(StreamConnectionTest, ConnectReportsEachFailure) {
    // A plain TCP listener that closes every connection: the TLS connect fails.
    int plain = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(plain, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(plain, reinterpret_cast<sockaddr*>(&sa), &len);
    ASSERT_EQ(listen(plain, 4), 0);
    std::string plainPort = std::to_string(ntohs(sa.sin_port));
    std::thread closer([plain] {
        int s = ::accept(plain, nullptr, nullptr);
        if (s >= 0) ::close(s);
    });
    std::string refused = std::to_string(freePort());
    struct Case {
        const char* host;
        std::string port;
        int want;
    };
    const Case cases[] = {
        {"no-such-host.invalid", "4000", -3},
        {"127.0.0.1", "no-such-service-name", -4},
        {"127.0.0.1", refused, -7},
        {"127.0.0.1", plainPort, -7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.host) + ":" + c.port);
        StreamConnection conn(c.host, c.port.c_str(), F().principal.cert, F().principal.key, 100);
        EXPECT_EQ(conn.connect(), c.want);
        EXPECT_FALSE(conn.hasSession());
        char b[4];
        EXPECT_EQ(conn.read(b, sizeof b), -1);
    }
    closer.join();
    ::close(plain);
}

// The server goes away without a word: the client's reads end and its writes
// fail with the sticky -10, without SIGPIPE (left at its default action).
TEST(StreamConnectionTest, APeerThatVanishesEndsReadsAndWritesWithoutSigpipe) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);
    Server server(F().leaf);
    Pair p = connectPair(server, &F().principal);
    ASSERT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    p.server.reset();
    // The first writes may still be taken by the kernel; the peer's reset
    // then fails one, and that failure sticks.
    std::vector<char> chunk(16384, 'z');
    int first = 0;
    for (int i = 0; i < 1000 && first == 0; i++) {
        first = p.client->writeBytes(chunk.data(), static_cast<int>(chunk.size()));
        if (first == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(first, -10);
    EXPECT_EQ(p.client->writeError(), -10);
    EXPECT_EQ(p.client->writeBytes(chunk.data(), 1), -10);
    char b[64];
    EXPECT_EQ(p.client->read(b, sizeof b), -1);
    EXPECT_FALSE(p.client->hasSession());
    StreamMessage* out = p.client->getWriteMessage();
    out->writeString("after the loss");
    EXPECT_EQ(out->flush(), -10);
    EXPECT_EQ(out->getError(), -10);
}

// A writer blocked on a full socket and a reader blocked on an empty one are
// both released when the other end goes away.
TEST(StreamConnectionTest, BlockedReaderAndWriterAreReleasedWhenThePeerGoes) {
    Server server(F().leaf);
    Pair p = connectPair(server, &F().principal);
    ASSERT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    std::atomic<int> readResult{1};
    std::thread reader([&] {
        char b[64];
        readResult = p.client->read(b, sizeof b);
    });
    std::atomic<int> writeResult{1};
    std::thread writer([&] {
        std::vector<char> chunk(65536, 'w');
        int r = 0;
        // Nobody reads: the socket fills and the writer waits in poll.
        while (r == 0) r = p.client->writeBytes(chunk.data(), static_cast<int>(chunk.size()));
        writeResult = r;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    p.server.reset();
    reader.join();
    writer.join();
    EXPECT_LE(readResult.load(), 0);
    EXPECT_EQ(writeResult.load(), -10);
}

TEST(StreamConnectionTest, PeersAreVerifiedAgainstTheTrustAnchors) {
    Connection::setTrustFile(F().caFile.c_str());
    struct Case {
        const char* name;
        const certs::Pair* client;
        bool verified;
    };
    const Case cases[] = {
        {"signed by the CA", &F().principal, true},
        {"self-signed", &F().selfSigned, false},
        {"another CA", &F().otherCaLeaf, false},
        {"no certificate", nullptr, false},
    };
    Server server(F().leaf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = connectPair(server, c.client);
        ASSERT_EQ(p.connectResult, 0);
        ASSERT_TRUE(p.server);
        EXPECT_TRUE(p.server->hasSession());
        EXPECT_EQ(p.server->peerVerified(), c.verified);
        EXPECT_EQ(p.server->getVerifiedPeerCertificate() != nullptr, c.verified);
        EXPECT_EQ(p.server->getPeerCertificate() != nullptr, c.client != nullptr);
        // The client checked the server's chain the same way.
        EXPECT_TRUE(p.client->peerVerified());
    }
    Connection::setTrustFile(nullptr);
}

TEST(StreamConnectionTest, AServerWithItsOwnCertificateAcceptsAnAcceptedSocket) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    ASSERT_EQ(listen(lfd, 4), 0);
    std::string port = std::to_string(ntohs(sa.sin_port));
    std::unique_ptr<StreamConnection> server;
    std::thread acceptor([&] {
        int s = ::accept(lfd, nullptr, nullptr);
        server = std::make_unique<StreamConnection>(s, "127.0.0.1", F().leaf.cert, F().leaf.key);
    });
    StreamConnection client("127.0.0.1", port.c_str(), nullptr, nullptr, 100);
    EXPECT_EQ(client.connect(), 0);
    acceptor.join();
    ASSERT_TRUE(server);
    ASSERT_TRUE(server->hasSession());
    int type = 0;
    EXPECT_EQ(server->getReadMessage()->readInt32(type), 0);
    EXPECT_EQ(type, 100);
    ::close(lfd);

    // A key that does not match the certificate: no session, the socket closed.
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
    StreamConnection bad(pair[0], "x", F().mismatched.cert, F().mismatched.key);
    EXPECT_FALSE(bad.hasSession());
    char b[4];
    EXPECT_EQ(::recv(pair[1], b, sizeof b, 0), 0);  // the other end sees the close
    ::close(pair[1]);
}

// What the write message holds goes out before raw bytes, before the close
// notification and before the connection is deleted: nothing accepted from
// the owner is dropped or reordered.
TEST(StreamConnectionTest, BufferedValuesGoOutBeforeRawBytesTheCloseAndTheEnd) {
    enum End { kRawBytes, kShutdownWrite, kDelete };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"raw bytes after them", kRawBytes},
        {"close notification", kShutdownWrite},
        {"connection deleted", kDelete},
    };
    Server server(F().leaf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p = connectPair(server, &F().principal);
        ASSERT_EQ(p.connectResult, 0);
        ASSERT_TRUE(p.server);
        p.client->getWriteMessage()->writeString("queued");
        ASSERT_GT(p.client->getWriteMessage()->pending(), 0u);
        if (c.end == kRawBytes) {
            EXPECT_EQ(p.client->writeBytes("RAW", 3), 0);
        } else if (c.end == kShutdownWrite) {
            p.client->shutdownWrite();
        } else {
            p.client.reset();
        }
        StreamMessage* in = p.server->getReadMessage();
        int type = 0;
        char* text = nullptr;
        ASSERT_EQ(in->readInt32(type), 0);
        ASSERT_EQ(in->readString(text), 0);
        EXPECT_STREQ(text, "queued");
        MessageBase::freeString(text);
        if (c.end == kRawBytes) {
            char raw[3] = {};
            ASSERT_EQ(in->readLocBytes(in->getLocation(), raw, 3), 0);
            EXPECT_EQ(std::string(raw, 3), "RAW");
        } else {
            bool b = false;
            EXPECT_NE(in->readBool(b), 0);  // then the stream ends
        }
    }
}

// A fatal failure met by the reader wakes the writer, which waits on a full
// socket of a peer that is alive but does not read: the writer gets -10 at
// once instead of waiting for the peer.
TEST(StreamConnectionTest, AFatalReadFailureReleasesAWriterBlockedOnALivePeer) {
    int lfd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
    ASSERT_EQ(listen(lfd, 4), 0);
    std::string port = std::to_string(ntohs(sa.sin_port));
    std::unique_ptr<StreamConnection> server;
    int serverFd = -1;
    std::thread acceptor([&] {
        serverFd = ::accept(lfd, nullptr, nullptr);
        server =
            std::make_unique<StreamConnection>(serverFd, "127.0.0.1", F().leaf.cert, F().leaf.key);
    });
    StreamConnection client("127.0.0.1", port.c_str(), nullptr, nullptr, 100);
    ASSERT_EQ(client.connect(), 0);
    acceptor.join();
    ::close(lfd);
    ASSERT_TRUE(server && server->hasSession());

    std::atomic<int> readResult{1};
    std::thread reader([&] {
        char b[64];
        readResult = client.read(b, sizeof b);
    });
    std::mutex m;
    std::condition_variable cv;
    bool writerDone = false;
    int writeResult = 1;
    std::thread writer([&] {
        std::vector<char> chunk(65536, 'w');
        int r = 0;
        while (r == 0) r = client.writeBytes(chunk.data(), static_cast<int>(chunk.size()));
        std::lock_guard<std::mutex> g(m);
        writeResult = r;
        writerDone = true;
        cv.notify_all();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Bytes that are no TLS record, from the server's side of the socket.
    const char junk[] = "this is not a TLS record at all";
    ASSERT_EQ(send(serverFd, junk, sizeof junk, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof junk));
    reader.join();
    EXPECT_LE(readResult.load(), 0);
    {
        std::unique_lock<std::mutex> l(m);
        EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(10), [&] { return writerDone; }))
            << "the writer stayed blocked after the session was lost";
    }
    // Releases a writer still blocked, so the test ends either way.
    server.reset();
    writer.join();
    EXPECT_EQ(writeResult, -10);
    EXPECT_FALSE(client.hasSession());
}

// A client whose session was lost does not start a second stream on the same
// messages: what is left of the first would be read as the start of the new
// one, and the old peer's certificate would stand for the new peer.
TEST(StreamConnectionTest, ConnectAfterALostSessionIsRefused) {
    Server server(F().leaf);
    Pair p = connectPair(server, &F().principal);
    ASSERT_EQ(p.connectResult, 0);
    ASSERT_TRUE(p.server);
    p.server.reset();
    char b[16];
    EXPECT_LE(p.client->read(b, sizeof b), 0);
    ASSERT_FALSE(p.client->hasSession());
    EXPECT_EQ(p.client->connect(), -10);
    EXPECT_FALSE(p.client->hasSession());
    EXPECT_FALSE(server.take(300));  // no second connection was made
}

TEST(StreamConnectorTest, ABusyPortIsGivenUpAfterTwentyAttempts) {
    int saved = StreamConnector::_bindRetryMs;
    StreamConnector::_bindRetryMs = 5;
    int holder = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    socklen_t len = sizeof sa;
    getsockname(holder, reinterpret_cast<sockaddr*>(&sa), &len);
    ASSERT_EQ(listen(holder, 1), 0);
    std::string port = std::to_string(ntohs(sa.sin_port));
    StreamConnector c(nullptr, F().leaf.cert, F().leaf.key);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(c.bind(port.c_str()), -1);
    // 19 pauses between the 20 attempts.
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(19 * 5));
    EXPECT_EQ(c.bind("no-such-service-name"), -1);
    ::close(holder);
    StreamConnector::_bindRetryMs = saved;
}

}  // namespace
