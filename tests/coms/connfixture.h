/*
 * Lets a test play either end of a connection on loopback and check what the other end reported.
 * Callbacks become text events, appended under a lock by the thread that delivers them, while the
 * test's thread blocks in a wait with a deadline. To test a server, call listenOn and connect with
 * clientTo or RawPeer::connect; to test a client, open a RawListener, start the client and hand
 * the accepted descriptor to RawPeer::accept. The log and the live connection count signal nobody,
 * so waits on those poll with short sleeps.
 */
#pragma once

// Shared pieces of the connection tests: listeners that record what they are
// told, a connector on a free port, and a raw TLS peer that speaks OpenSSL
// directly and writes whatever bytes a test gives it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/connector.h"
#include "runtime/sem.h"
#include "tests/support/certfixture.h"

namespace connfix {

// The raw peers write from the tests' threads, as vantrel_init would allow.
inline const bool kIgnoreSigpipe = (signal(SIGPIPE, SIG_IGN), true);

// Gives two lower-case digits per byte, high half first: the bytes 0x0a 0xff become "0aff". Zero
// bytes give an empty string.
inline std::string hex(const unsigned char* p, size_t n) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}

// Waits on a condition with a deadline, polling the predicate under a lock.
class Recorder {
  public:
    // Append and broadcast share one locked section, so a waiter either finds the event in its
    // check or is already waiting when the wake comes.
    void add(const std::string& e) {
        _cb.lock();
        _events.push_back(e);
        _cb.broadcast();
        _cb.unlock();
    }
    // Returns a copy, so a test can compare it while callbacks go on adding events.
    std::vector<std::string> events() {
        _cb.lock();
        auto v = _events;
        _cb.unlock();
        return v;
    }
    // True once `pred(events)` holds, false after `ms`.
    bool waitFor(const std::function<bool(const std::vector<std::string>&)>& pred, int ms) {
        // Fixed once, so wakes for unrelated events do not stretch the total wait.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        _cb.lock();
        // Checked before the first wait: an event that is already recorded succeeds at once, even
        // with `ms` 0. The predicate runs with the lock held, so it should read the vector it is
        // given and not call events().
        bool ok = pred(_events);
        while (!ok) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) break;
            // Waits in slices of at most 50, so the predicate is looked at again even without a
            // wake. With 120 ms left and no event, the slices are about 50, 50 and 20.
            _cb.wait(static_cast<int>(left > 50 ? 50 : left));
            ok = pred(_events);
        }
        _cb.unlock();
        return ok;
    }
    // Succeeds at `n` or more; a test that needs exactly `n` has to compare events() as well.
    bool waitCount(size_t n, int ms) {
        return waitFor([n](const std::vector<std::string>& v) { return v.size() >= n; }, ms);
    }
    // Capturing `e` by reference is enough because the predicate is used only while waitFor runs.
    bool waitEvent(const std::string& e, int ms) {
        return waitFor(
            [&e](const std::vector<std::string>& v) {
                for (auto& x : v)
                    if (x == e) return true;
                return false;
            },
            ms);
    }
    // An event shorter than `p` does not match, since compare() then sees a shorter string.
    // "noconnect:" matches whatever the code is.
    bool waitPrefix(const std::string& p, int ms) {
        return waitFor(
            [&p](const std::vector<std::string>& v) {
                for (auto& x : v)
                    if (x.compare(0, p.size(), p) == 0) return true;
                return false;
            },
            ms);
    }

  private:
    CondBlock _cb;
    std::vector<std::string> _events;
};

// Records every callback as text: "complete", "noconnect:-8", "lost", "closed",
// "recv:<type>:<payload hex>".
class RecordingListener : public ConnectionListener, public Recorder {
  public:
    int onReceive(Connection* c, Message* m) override {
        // The text is built before the hook runs, because a hook may delete the message.
        std::string payload;
        // Follows the whole buffer chain, so a payload spread over several buffers gives the same
        // text as one held in a single buffer.
        for (auto* b = m->_firstBuffer; b; b = b->_next)
            payload += hex(reinterpret_cast<unsigned char*>(b->_data), b->_used);
        std::string event = "recv:" + std::to_string(m->getType()) + ":" + payload;
        // The hook first: a waiter that sees the event sees what it did.
        int result = onMessage ? onMessage(c, m) : receiveResult;
        add(event);
        return result;
    }
    void onNoConnect(Connection*, int code) override { add("noconnect:" + std::to_string(code)); }
    // The hook runs before the event is added, so a test woken by "lost" can rely on what the hook
    // did.
    void onLost(Connection*) override {
        if (onLostHook) onLostHook();
        add("lost");
    }
    void onClosed(Connection*) override { add("closed"); }
    void onConnectComplete(Connection*) override { add("complete"); }

    // Returned to the connection when onMessage is not set; otherwise the hook's own result is.
    int receiveResult = 0;
    // Read without a lock on the thread that delivers callbacks, so set it before messages can
    // arrive.
    std::function<int(Connection*, Message*)> onMessage;
    std::function<void()> onLostHook;
};

// Takes the types it is told to take and attaches a recording listener.
class AcceptingListener : public ConnectorListener, public Recorder {
  public:
    bool newConnection(Connection* c, int type) override {
        bool ok = accept(type);
        if (ok) {
            // Assigned before onAccept runs, so that hook can put a listener of its own in its
            // place, as several tests do.
            c->_listener = &server;
            _cb.lock();
            accepted.push_back(c);
            _cb.unlock();
            if (onAccept) onAccept(c);
        }
        // Last, so that a waiter finds the connection in place.
        add((ok ? "accept:" : "refuse:") + std::to_string(type));
        return ok;
    }
    // Null until a connection has been accepted. The pointer may belong to a connection that the
    // test has already destroyed, as entries are not taken out of `accepted`.
    Connection* last() {
        _cb.lock();
        Connection* c = accepted.empty() ? nullptr : accepted.back();
        _cb.unlock();
        return c;
    }
    // Takes every type by default. A refused connection gets no listener and is not stored; it
    // leaves just a "refuse:<type>" event.
    std::function<bool(int)> accept = [](int) { return true; };
    std::function<void(Connection*)> onAccept;
    RecordingListener server;
    std::vector<Connection*> accepted;

  private:
    // Guards `accepted`. It is separate from the Recorder's private lock of the same name, which
    // guards the events, and newConnection releases it before the hook and add() run.
    CondBlock _cb;
};

// Binds with port 0, so the kernel picks an unused port, and reads the choice back with
// getsockname. The socket is closed before returning, so another process can take the port before
// the caller binds it.
inline int freePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    close(fd);
    return ntohs(sa.sin_port);
}

struct Listening {
    Connector* connector = nullptr;
    std::string port;
};

// Tries up to five ports, because one from freePort can be taken between its close and this bind.
inline Listening listenOn(ConnectorListener* l, const certs::Pair& p, int flags = 0) {
    Listening out;
    out.connector = Connector::create(l, p.cert, p.key, flags);
    for (int i = 0; i < 5; i++) {
        out.port = std::to_string(freePort());
        if (out.connector->bind(out.port.c_str()) == 0) break;
    }
    return out;
}

// The bytes of an outgoing message as they go on the wire.
inline std::string frameBytes(Message& m) {
    // A message with nothing written to it may have no buffer yet; the empty append is there to
    // create one that holds the header.
    if (!m._firstBuffer) m.appendBytes(nullptr, 0);
    std::string s;
    for (auto* b = m._firstBuffer; b; b = b->_next) s.append(b->_data, b->_used);
    // The header takes nine bytes: a code byte, four of length and four of type. The length counts
    // what follows them, so a 20-byte frame carries 11.
    uint32_t len = static_cast<uint32_t>(s.size() - 9);
    // Puts the length in bytes 1 to 4, high byte first. The code at 0 and the type at 5 to 8 stay
    // as the message wrote them.
    s[1] = static_cast<char>(len >> 24);
    s[2] = static_cast<char>(len >> 16);
    s[3] = static_cast<char>(len >> 8);
    s[4] = static_cast<char>(len);
    return s;
}

// High byte first whatever the host's order: 448 is 0x1c0 and becomes 00 00 01 c0.
inline std::string be32(uint32_t v) {
    std::string s(4, '\0');
    s[0] = static_cast<char>(v >> 24);
    s[1] = static_cast<char>(v >> 16);
    s[2] = static_cast<char>(v >> 8);
    s[3] = static_cast<char>(v);
    return s;
}

// A TLS peer on a blocking socket, driven by the test's thread.
class RawPeer {
  public:
    // No SSL_shutdown is sent, so the other end sees the socket close without a TLS goodbye.
    // SSL_free leaves the descriptor open, because SSL_set_fd does not hand it over, hence the
    // separate close.
    ~RawPeer() {
        if (_ssl) SSL_free(_ssl);
        if (_fd >= 0) close(_fd);
        if (_ctx) SSL_CTX_free(_ctx);
    }

    // Connects to 127.0.0.1:port as a TLS client presenting `p` (or nothing).
    static std::unique_ptr<RawPeer> connect(int port, const certs::Pair* p,
                                            int version = TLS1_2_VERSION) {
        // A failed TCP connect gives null, while a failed handshake gives an object whose ok() is
        // false, so callers check both.
        auto r = std::make_unique<RawPeer>();
        r->_ctx = SSL_CTX_new(TLS_client_method());
        // Equal lower and upper bounds pin the handshake to exactly one version.
        SSL_CTX_set_min_proto_version(r->_ctx, version);
        SSL_CTX_set_max_proto_version(r->_ctx, version);
        // Versions before TLS 1.2 rely on SHA-1 signatures, which OpenSSL can refuse at its
        // default security level.
        if (version < TLS1_2_VERSION) SSL_CTX_set_security_level(r->_ctx, 0);
        if (p) {
            // OpenSSL takes references of its own to the certificate and key, so the pair stays
            // the caller's.
            SSL_CTX_use_certificate(r->_ctx, p->cert);
            SSL_CTX_use_PrivateKey(r->_ctx, p->key);
        }
        r->_fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Returning here lets the unique_ptr's destructor close the socket and free the context.
        if (::connect(r->_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return nullptr;
        r->setup();
        r->_ok = SSL_connect(r->_ssl) == 1;
        return r;
    }

    // Wraps an accepted socket as a TLS server with `p`.
    static std::unique_ptr<RawPeer> accept(int fd, const certs::Pair& p,
                                           int version = TLS1_2_VERSION) {
        auto r = std::make_unique<RawPeer>();
        r->_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_set_min_proto_version(r->_ctx, version);
        SSL_CTX_set_max_proto_version(r->_ctx, version);
        if (version < TLS1_2_VERSION) SSL_CTX_set_security_level(r->_ctx, 0);
        SSL_CTX_use_certificate(r->_ctx, p.cert);
        SSL_CTX_use_PrivateKey(r->_ctx, p.key);
        // Asks the client for a certificate and accepts whatever it presents. Without
        // SSL_VERIFY_FAIL_IF_NO_PEER_CERT, a client that has none gets through too.
        SSL_CTX_set_verify(r->_ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        // From here the peer owns the descriptor and closes it in its destructor.
        r->_fd = fd;
        r->setup();
        r->_ok = SSL_accept(r->_ssl) == 1;
        return r;
    }

    bool ok() const { return _ok; }
    SSL* ssl() const { return _ssl; }

    // Each piece goes out as a TLS record of its own.
    bool write(const std::string& bytes) {
        // An empty piece counts as written, since SSL_write should not be called with zero bytes.
        // Partial writes are off by default, so one call either takes the whole string or fails.
        return bytes.empty() || SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) ==
                                    static_cast<int>(bytes.size());
    }

    // Reads until `n` bytes are in or `ms` pass; what arrived.
    std::string read(size_t n, int ms) {
        std::string out;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (out.size() < n) {
            // Bytes that OpenSSL has already decrypted no longer show on the socket; polling for
            // them would wait although the data is here.
            if (SSL_pending(_ssl) == 0) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - std::chrono::steady_clock::now())
                                .count();
                if (left <= 0) break;
                struct pollfd pfd {
                    _fd, POLLIN, 0
                };
                if (poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
            }
            char buf[4096];
            // Never asks for more than is still missing, so later bytes stay for the next read().
            // For `n` 5000 the requests are at most 4096 and then 904.
            size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
            int r = SSL_read(_ssl, buf, static_cast<int>(want));
            // A close, an error or a socket time-out ends the read with a short result, which
            // callers notice by comparing it.
            if (r <= 0) break;
            out.append(buf, static_cast<size_t>(r));
        }
        return out;
    }

    // True when the peer closed the socket within `ms`.
    bool closedWithin(int ms) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0) return false;
            struct pollfd pfd {
                _fd, POLLIN, 0
            };
            if (poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
            char buf[256];
            int r = SSL_read(_ssl, buf, sizeof buf);
            if (r <= 0) {
                int e = SSL_get_error(_ssl, r);
                // No application data came out of this record or the socket timed out; the
                // connection is still open, so wait for the rest of `ms`.
                if (e == SSL_ERROR_WANT_READ) continue;
                // Empties this thread's OpenSSL error queue, which would otherwise confuse a later
                // SSL_get_error on another peer.
                ERR_clear_error();
                return true;
            }
        }
    }

    int fd() const { return _fd; }

  private:
    // Needs `_ctx` and a connected `_fd`. The five-second limits keep the blocking handshake,
    // reads and writes from hanging a test.
    void setup() {
        struct timeval tv {
            5, 0
        };
        setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(_fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
        int one = 1;
        // Sends small records at once instead of gathering them, so split streams have a chance to
        // arrive in pieces.
        setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        _ssl = SSL_new(_ctx);
        SSL_set_fd(_ssl, _fd);
    }

    SSL_CTX* _ctx = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
    bool _ok = false;
};

// A plain listening socket for raw servers; accept() blocks up to `ms`.
class RawListener {
  public:
    // Also lets the kernel choose the port, but keeps the socket open, so unlike with freePort the
    // port cannot be lost in between.
    RawListener() {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        setsockopt(_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        struct sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(_fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(_fd, reinterpret_cast<sockaddr*>(&sa), &len);
        _port = ntohs(sa.sin_port);
        listen(_fd, 64);
    }
    ~RawListener() { close(_fd); }
    int port() const { return _port; }
    std::string portText() const { return std::to_string(_port); }
    // Returns -1 on time-out. The caller owns the descriptor, usually passing it on to
    // RawPeer::accept.
    int acceptFd(int ms) {
        struct pollfd pfd {
            _fd, POLLIN, 0
        };
        if (poll(&pfd, 1, ms) <= 0) return -1;
        return ::accept(_fd, nullptr, nullptr);
    }

  private:
    int _fd;
    int _port;
};

// A client connection of `type` to `port`, with `p` (null: anonymous).
inline Connection* clientTo(const std::string& port, ConnectionListener* l,
                            const certs::Pair* p = nullptr, int type = 448, int typeVer = 2,
                            const char* host = "127.0.0.1") {
    // Creates the connection without starting it, so a test can still set timing or latency before
    // it calls connect().
    Connection* c =
        Connection::create(host, port.c_str(), p ? p->cert : nullptr, p ? p->key : nullptr, type);
    if (!c) return nullptr;
    c->_listener = l;
    c->_typeVer = typeVer;
    // Version 0 clears the flag and other versions set it, so one argument keeps both fields in
    // step.
    c->_typeV2 = typeVer != 0;
    return c;
}

// Waits until the live connection count falls to `n`, within `ms`.
inline bool waitConnections(int n, int ms) {
    // Tests call this after Connection::destroy, when the count may still take a moment to drop.
    // The count is read before the clock, so a count already low enough succeeds whatever `ms` is.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (_n_connections.load() > n) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace connfix

#include <fstream>
#include <sstream>

#include "runtime/log.h"

namespace connfix {

// Sends the log to a file of its own and reads it back. A comsLevel of -1
// leaves the level alone (the coms thread reads it while it runs).
class LogCapture {
  public:
    explicit LogCapture(int comsLevel = 3) : _setLevel(comsLevel >= 0) {
        char path[] = "/tmp/vantrel-log.XXXXXX";
        // mkstemp creates the file and fills in the X's. Its descriptor is not needed, as the log
        // is given the name.
        int fd = mkstemp(path);
        close(fd);
        _path = path;
        setLog(_path.c_str());
        if (_setLevel) _debug_coms = comsLevel;
    }
    ~LogCapture() {
        if (_setLevel) _debug_coms = 3;
        setLog("");
        unlink(_path.c_str());
    }
    // Reads the file again on each call, so it shows what has reached the file so far.
    std::string text() const {
        std::ifstream f(_path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    bool contains(const std::string& t) const { return text().find(t) != std::string::npos; }
    size_t count(const std::string& t) const {
        std::string all = text();
        size_t n = 0;
        // Moves on by one character, so overlapping matches count: "aa" occurs twice in "aaa".
        for (size_t at = all.find(t); at != std::string::npos; at = all.find(t, at + 1)) n++;
        return n;
    }
    bool waitFor(const std::string& t, int ms) const {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!contains(t)) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

  private:
    std::string _path;
    bool _setLevel;
};

}  // namespace connfix
