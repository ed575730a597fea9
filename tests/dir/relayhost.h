#pragma once

// The relaying side of a requester -> relay -> agent chain, as a host runs
// it over this system's relay (Directory::relayRequest): it accepts directory
// connections and runs each relayed request on a thread of its own (never on
// the coms thread), sending back what the relay gives. A relayed search's
// acknowledgements arrive while the search itself is still relaying, so the
// requests of one connection must not wait for each other.
//
// A requester's relayed provider (Requester) reaches it through a parent
// provider that only names where the relay is.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "coms/connection.h"
#include "coms/connector.h"
#include "coms/message.h"
#include "dir/asset.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/netclientspi.h"
#include "tests/dir/netclientfixture.h"

namespace netfix {

class RelayHost : public ConnectorListener, public ConnectionListener {
  public:
    bool newConnection(Connection* c, int type) override {
        if (type != 448) return false;
        c->_listener = this;
        std::lock_guard<std::mutex> g(_mutex);
        _accepted.push_back(c);
        return true;
    }
    int onReceive(Connection* c, Message* m) override {
        if (m->getType() <= DirProtocol::kRelayOffset) return 0;
        c->addLock();
        std::lock_guard<std::mutex> g(_mutex);
        _jobs.push_back({c, m});
        _cv.notify_all();
        return 1;
    }
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}

    void start(Directory* session) {
        _session = session;
        _stop = false;
        _worker = std::thread([this] { work(); });
    }
    // Waits for every request still relaying (each ends within its bounded
    // wait), then destroys the accepted connections.
    void stop() {
        {
            std::lock_guard<std::mutex> g(_mutex);
            _stop = true;
            _cv.notify_all();
        }
        _worker.join();
        for (std::thread& t : _running) t.join();
        _running.clear();
        std::lock_guard<std::mutex> g(_mutex);
        for (Connection* c : _accepted) Connection::destroy(c);
        _accepted.clear();
        _answers.clear();
        _finished = 0;
    }
    // The answers the relay gave back as (code, request id), in the order
    // their requests ended.
    std::vector<std::pair<int, long long>> answers() {
        std::lock_guard<std::mutex> g(_mutex);
        return _answers;
    }
    // True once `n` relayed requests have ended since start, answered or
    // not; false after `ms`.
    bool waitFinished(size_t n, int ms) {
        std::unique_lock<std::mutex> lk(_mutex);
        return _cv.wait_for(lk, std::chrono::milliseconds(ms), [&] { return _finished >= n; });
    }

  private:
    struct Job {
        Connection* c;
        Message* m;
    };
    void work() {
        std::unique_lock<std::mutex> lk(_mutex);
        while (!_stop || !_jobs.empty()) {
            if (_jobs.empty()) {
                _cv.wait_for(lk, std::chrono::milliseconds(100));
                continue;
            }
            Job j = _jobs.front();
            _jobs.pop_front();
            _running.emplace_back([this, j] { run(j); });
        }
    }
    void run(Job j) {
        Message* out = nullptr;
        _session->relayRequest(j.c, j.m->getType(), j.m, &out);
        delete j.m;
        std::pair<int, long long> seen{0, 0};
        if (out != nullptr) {
            seen.first = out->getType();
            std::unique_ptr<Message> copy(readable(out));
            copy->readInt64(seen.second);
            auto* again = new Message(seen.first);
            again->writeInt64(seen.second);
            again->appendProxy(copy.get());
            j.c->send(again);
        }
        j.c->removeLock();
        std::lock_guard<std::mutex> g(_mutex);
        if (out != nullptr) _answers.push_back(seen);
        _finished++;
        _cv.notify_all();
    }
    Directory* _session = nullptr;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::deque<Job> _jobs;
    std::vector<std::thread> _running;  // touched by the worker, then by stop
    std::vector<Connection*> _accepted;
    std::vector<std::pair<int, long long>> _answers;
    size_t _finished = 0;
    bool _stop = false;
    std::thread _worker;
};

struct Requester {
    NetClientSPI parent;
    Directory* dir;
    NetClientSPI* spi;
    Requester(const std::string& relayPort, const char* assetId, X509* cert, EVP_PKEY* key)
        : dir(sessionWith(cert, key)) {
        parent.host = strdup("127.0.0.1");
        parent.port = strdup(relayPort.c_str());
        Asset a = record(assetId, 0, "");
        spi = new NetClientSPI(dir, &parent, "dom", &a, (std::string("R") + assetId).c_str(),
                               nullptr);
    }
    ~Requester() {
        delete spi;
        Directory::dispose(dir);
    }
    Requester(const Requester&) = delete;
    Requester& operator=(const Requester&) = delete;
};

}  // namespace netfix
