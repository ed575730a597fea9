#pragma once

// Pairs of stream connections over loopback for the stream tests and
// benchmarks: a connector on a free port whose listener makes the accepted
// side on the listen thread, and a client connected to it from the caller.
// SIGPIPE keeps its default action here: a write that raised it would end
// the test process.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "coms/streamconn.h"
#include "tests/support/certfixture.h"

namespace streamfix {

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

// Makes a StreamConnection of each accepted socket (the TLS accept runs on
// the listen thread) and queues it for take().
class Server : public StreamConnectorListener {
  public:
    explicit Server(const certs::Pair& p)
        : _connector(std::make_unique<StreamConnector>(this, p.cert, p.key)) {
        for (int i = 0; i < 5; i++) {
            _port = std::to_string(freePort());
            if (_connector->bind(_port.c_str()) == 0) return;
        }
        _port.clear();
    }
    // The listen thread ends first, so nothing is queued behind our back.
    ~Server() override { _connector.reset(); }

    void newConnection(int socket) override {
        struct sockaddr_in sa {};
        socklen_t len = sizeof sa;
        getpeername(socket, reinterpret_cast<sockaddr*>(&sa), &len);
        char text[32];
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        auto* c = new StreamConnection(_connector.get(), socket, text);
        std::lock_guard<std::mutex> g(_m);
        _accepted.emplace_back(c);
        _cv.notify_all();
    }

    // The next accepted connection, or null after `ms`.
    std::unique_ptr<StreamConnection> take(int ms = 60000) {
        std::unique_lock<std::mutex> l(_m);
        if (!_cv.wait_for(l, std::chrono::milliseconds(ms), [this] { return !_accepted.empty(); }))
            return nullptr;
        auto c = std::move(_accepted.front());
        _accepted.pop_front();
        return c;
    }

    const std::string& port() const { return _port; }
    StreamConnector& connector() { return *_connector; }

  private:
    std::unique_ptr<StreamConnector> _connector;
    std::string _port;
    std::mutex _m;
    std::condition_variable _cv;
    std::deque<std::unique_ptr<StreamConnection>> _accepted;
};

struct Pair {
    std::unique_ptr<StreamConnection> client;
    std::unique_ptr<StreamConnection> server;
    int connectResult = 1;
};

// A client presenting `who` (null: no certificate) connected to `server`.
inline Pair connectPair(Server& server, const certs::Pair* who, int type = 100) {
    Pair p;
    p.client = std::make_unique<StreamConnection>("127.0.0.1", server.port().c_str(),
                                                  who ? who->cert : nullptr,
                                                  who ? who->key : nullptr, type);
    p.connectResult = p.client->connect();
    p.server = server.take();
    return p;
}

// Reads exactly n bytes; false when the stream ends first.
inline bool readExactly(StreamConnection& c, char* buffer, size_t n) {
    while (n) {
        int r = c.read(buffer, static_cast<int>(n < 65536 ? n : 65536));
        if (r <= 0) return false;
        buffer += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace streamfix
