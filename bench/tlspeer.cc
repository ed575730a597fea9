/*
 * Provides TLS peers that run in a child process for benchmarks, and the messages exchanged with
 * them. RoleChild starts the child and collects the ports it prints. The role functions load a
 * certificate and key from files, listen, announce their ports, serve until announcePortAndWait
 * returns, and leave with _exit. One role offers the same framed protocol twice, through Connector
 * and through a plain OpenSSL loop; the others answer unframed requests of a fixed size, or framed
 * ones that carry a number.
 */
#include "bench/tlspeer.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "coms/connection.h"
#include "coms/connector.h"
#include "coms/message.h"
#include "tests/coms/connfixture.h"
#include "tests/support/childpeer.h"

namespace benchpair {

// Blocks until the child has printed the wanted number of "port N" lines. A timeout, end of output
// or any other line ends the wait early and leaves _ports shorter than _want, so its size tells
// whether the start worked.
RoleChild::RoleChild(const std::vector<std::string>& args, int ports)
    : _want(static_cast<size_t>(ports)) {
    childpeer::Child c = childpeer::start(args);
    _pid = c.pid;
    _input = c.in;
    std::string line;
    char ch = 0;
    struct pollfd p = {c.out, POLLIN, 0};
    // The 30 seconds apply to each single byte, not to the whole start.
    while (c.out >= 0 && _ports.size() < _want && poll(&p, 1, 30000) > 0 &&
           read(c.out, &ch, 1) == 1) {
        if (ch != '\n') {
            line += ch;
            continue;
        }
        int port = 0;
        if (sscanf(line.c_str(), "port %d", &port) != 1 || port <= 0) break;
        _ports.push_back(port);
        line.clear();
    }
    if (c.out >= 0) close(c.out);
}

// Closes the child's input first, then gives it up to 100 waits of 50 ms, about 5 seconds, to exit
// before killing it.
RoleChild::~RoleChild() {
    if (_input >= 0) close(_input);
    if (_pid <= 0) return;
    int status = 0;
    for (int i = 0; i < 100 && waitpid(_pid, &status, WNOHANG) == 0; i++) usleep(50000);
    // If the loop already reaped the child, this waitpid returns -1 rather than 0, so no signal
    // goes to a pid that may have been reused.
    if (waitpid(_pid, &status, WNOHANG) == 0) {
        kill(_pid, SIGKILL);
        waitpid(_pid, &status, 0);
    }
}

// Writes the files once per certificate and hands out the same paths afterwards. The key is the
// certificate's address, not its content, so two equal certificates at different addresses get
// separate files. The lock covers the writing too, so concurrent first calls can't write a pair
// twice.
std::vector<std::string> pairFiles(const certs::Pair& p) {
    static std::mutex m;
    static std::map<const X509*, std::vector<std::string>> files;
    std::lock_guard<std::mutex> g(m);
    auto it = files.find(p.cert);
    if (it == files.end())
        it = files.emplace(p.cert, std::vector<std::string>{certs::writePemFile(p.cert),
                                                             certs::heldFile(certs::keyPem(p.key))})
                 .first;
    return it->second;
}

// Builds a message whose payload, without the 9-byte frame header, is size bytes. The overhead is
// measured once from an empty body: if it were 4, a size of 100 would give 96 body bytes. The body
// never drops below 8 bytes, so small sizes come out larger than asked. The number goes in host
// byte order, which numberOfMessage relies on.
Message* numberedMessage(int type, size_t size, long long number) {
    static const size_t overhead = [] {
        Message m(1);
        m.writeBytes(0, "");
        return connfix::frameBytes(m).size() - 9;
    }();
    std::string body(std::max<size_t>(size > overhead ? size - overhead : 8, 8), 'p');
    memcpy(body.data(), &number, 8);
    auto* m = new Message(type);
    m->writeBytes(body.size(), body.data());
    return m;
}

// Gives -1 when the body can't be read or is shorter than 8 bytes; a sent number of -1 looks the
// same.
long long numberOfMessage(Message* m) {
    unsigned long n = 0;
    char* bytes = nullptr;
    long long number = -1;
    if (m->readBytes(n, bytes) == 0 && bytes != nullptr && n >= 8) memcpy(&number, bytes, 8);
    MessageBase::freeBytes(bytes);
    return number;
}

// The same type and body that FramedServer sends for 'L', already framed so that the raw loop can
// write it as it is.
std::string ackFrame() {
    Message m(2);
    m.writeBytes(1, "A");
    return connfix::frameBytes(m);
}

}  // namespace benchpair

namespace {

bool readPair(const char* certFile, const char* keyFile, certs::Pair* out) {
    FILE* cf = fopen(certFile, "r");
    FILE* kf = fopen(keyFile, "r");
    out->cert = cf ? PEM_read_X509(cf, nullptr, nullptr, nullptr) : nullptr;
    out->key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
    if (cf) fclose(cf);
    if (kf) fclose(kf);
    return out->cert != nullptr && out->key != nullptr;
}

// Our framed server: the rule of the role.
class FramedServer : public ConnectorListener, public ConnectionListener {
  public:
    bool newConnection(Connection* c, int) override {
        c->_listener = this;
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        unsigned long n = 0;
        char* bytes = nullptr;
        if (m->readBytes(n, bytes) == 0 && n > 0) {
            if (bytes[n - 1] == 'P') {
                auto* r = new Message(2);
                r->writeBytes(n, bytes);
                c->send(r);
            } else if (bytes[n - 1] == 'L') {
                auto* r = new Message(2);
                r->writeBytes(1, "A");
                c->send(r);
            }
        }
        MessageBase::freeBytes(bytes);
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override { Connection::destroy(c); }
    void onClosed(Connection* c) override { Connection::destroy(c); }
    void onConnectComplete(Connection*) override {}
};

// SSL_read may deliver less than asked, hence the loop. The 1 MiB cap keeps the length within an
// int. With n of 0 it succeeds without touching the connection, as for a frame with no payload.
bool readExactly(SSL* ssl, char* to, size_t n) {
    while (n > 0) {
        int r = SSL_read(ssl, to, static_cast<int>(std::min<size_t>(n, 1 << 20)));
        if (r <= 0) return false;
        to += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// One call is enough on a blocking socket as long as partial writes are not enabled, since
// SSL_write then returns only after taking everything. n must fit an int.
bool writeAll(SSL* ssl, const char* from, size_t n) {
    return SSL_write(ssl, from, static_cast<int>(n)) == static_cast<int>(n);
}

// Reads the connection's blocking socket without the fixture's time-outs: a
// pair can stay idle between benchmarks for longer.
void noTimeouts(int fd) {
    // Zero means no time limit here, not an immediate return.
    struct timeval none {
        0, 0
    };
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
}

// Applies FramedServer's reply rule without Connection or Message. A 'P' frame goes back byte for
// byte, so it keeps its own header and type, where FramedServer answers with type 2.
void serveRawFramed(int fd, certs::Pair identity, std::string ack) {
    auto peer = connfix::RawPeer::accept(fd, identity);
    if (!peer || !peer->ok()) return;
    noTimeouts(fd);
    std::string frame;
    for (;;) {
        char header[9];
        if (!readExactly(peer->ssl(), header, sizeof header)) return;
        // Bytes 1 to 4 hold the payload length, high byte first: 0, 0, 1, 2 gives 258. The cast to
        // uint8_t comes first because a signed char of 0x80 or more would otherwise spread its
        // sign into the upper bits.
        uint32_t len = (uint32_t(uint8_t(header[1])) << 24) | (uint32_t(uint8_t(header[2])) << 16) |
                       (uint32_t(uint8_t(header[3])) << 8) | uint32_t(uint8_t(header[4]));
        frame.assign(header, sizeof header);
        frame.resize(sizeof header + len);
        if (!readExactly(peer->ssl(), frame.data() + sizeof header, len)) return;
        char last = len > 0 ? frame.back() : 0;
        if (last == 'P' && !writeAll(peer->ssl(), frame.data(), frame.size())) return;
        if (last == 'L' && !writeAll(peer->ssl(), ack.data(), ack.size())) return;
    }
}

}  // namespace

namespace benchroles {

int tlsFramedRole(int argc, char** argv) {
    certs::Pair identity{};
    if (argc != 4 || !readPair(argv[2], argv[3], &identity)) return 2;
    // Writing to a peer that has gone then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    FramedServer server;
    // A thousand connects at once: the queue is set before the bind.
    connfix::Listening ours;
    ours.connector = Connector::create(&server, identity.cert, identity.key, 0);
    ours.connector->setListenQueueSize(2048);
    // Another process can take the free port before the bind, so each try asks for a new one.
    for (int i = 0; i < 5; i++) {
        ours.port = std::to_string(connfix::freePort());
        if (ours.connector->bind(ours.port.c_str()) == 0) break;
    }
    auto raw = std::make_unique<connfix::RawListener>();
    std::atomic<bool> stop{false};
    std::string ack = benchpair::ackFrame();
    std::thread acceptor([&] {
        while (!stop) {
            int fd = raw->acceptFd(200);
            // The thread is detached and gets its own copies of the arguments. The acceptor looks
            // at stop only between acceptFd calls, so the join below waits for the current one.
            if (fd >= 0) std::thread(serveRawFramed, fd, identity, ack).detach();
        }
    });
    // The order matters to the reader: RoleChild stores the Connector port first and the raw port
    // second.
    printf("port %s\n", ours.port.c_str());
    childpeer::announcePortAndWait(raw->port());
    stop = true;
    acceptor.join();
    // Connections still served end with the process.
    _exit(0);
}

// Serves one connection with requests and replies of fixed sizes and no framing. Eight bytes at
// offset are carried from request to reply, the rest of the reply being 'r'. With an offset of 16,
// bytes 16 to 23 are copied and both sizes must be at least 24.
int tlsEchoRole(int argc, char** argv) {
    certs::Pair identity{};
    if ((argc != 6 && argc != 7) || !readPair(argv[2], argv[3], &identity)) return 2;
    signal(SIGPIPE, SIG_IGN);
    const size_t requestBytes = strtoul(argv[4], nullptr, 10);
    const size_t replyBytes = strtoul(argv[5], nullptr, 10);
    const size_t offset = argc == 7 ? strtoul(argv[6], nullptr, 10) : 0;
    if (requestBytes < offset + 8 || replyBytes < offset + 8) return 2;
    connfix::RawListener l;
    // The thread uses this function's locals by reference even after the detach. That holds
    // because the function ends in _exit and never unwinds its stack while the thread runs.
    std::thread server([&] {
        int fd = l.acceptFd(30000);
        if (fd < 0) return;
        auto peer = connfix::RawPeer::accept(fd, identity);
        if (!peer || !peer->ok()) return;
        noTimeouts(fd);
        std::string in(requestBytes, 0), answer(replyBytes, 'r');
        while (readExactly(peer->ssl(), in.data(), in.size())) {
            memcpy(answer.data() + offset, in.data() + offset, 8);
            if (!writeAll(peer->ssl(), answer.data(), answer.size())) return;
        }
    });
    server.detach();
    childpeer::announcePortAndWait(l.port());
    _exit(0);
}

namespace {

// Answers each message with one of _replyBytes that carries the request's number, so a client can
// match replies to requests. A request without a readable number is answered with -1.
class NumberedServer : public ConnectorListener, public ConnectionListener {
  public:
    explicit NumberedServer(size_t replyBytes) : _replyBytes(replyBytes) {}
    bool newConnection(Connection* c, int) override {
        c->_listener = this;
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        c->send(benchpair::numberedMessage(2, _replyBytes, benchpair::numberOfMessage(m)));
        return 0;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection* c) override { Connection::destroy(c); }
    void onClosed(Connection* c) override { Connection::destroy(c); }
    void onConnectComplete(Connection*) override {}

  private:
    size_t _replyBytes;
};

}  // namespace

int tlsNumberedRole(int argc, char** argv) {
    certs::Pair identity{};
    if (argc != 5 || !readPair(argv[2], argv[3], &identity)) return 2;
    signal(SIGPIPE, SIG_IGN);
    NumberedServer server(strtoul(argv[4], nullptr, 10));
    connfix::Listening ours = connfix::listenOn(&server, identity);
    childpeer::announcePortAndWait(atoi(ours.port.c_str()));
    _exit(0);
}

}  // namespace benchroles
