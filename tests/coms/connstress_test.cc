// Threads that use connections at once: sends, locks and destroys from several
// threads against callbacks on the coms thread. Run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "tests/coms/connfixture.h"

using namespace connfix;

namespace {

// One class serves both ends, told apart by `owner`. The counters are atomic because callbacks
// raise them on the coms thread while test threads poll them.
class Counting : public ConnectionListener {
  public:
    int onReceive(Connection*, Message*) override {
        received++;
        return 0;
    }
    void onNoConnect(Connection*, int) override { failed++; }
    // With `owner` false the connection is left alone here, because the worker that created it
    // destroys it itself; doing both would end it twice.
    void onLost(Connection* c) override {
        if (owner) Connection::destroy(c);
    }
    void onClosed(Connection* c) override {
        if (owner) Connection::destroy(c);
    }
    void onConnectComplete(Connection*) override { complete++; }
    // The server side owns its accepted connections and ends them.
    bool owner = false;
    std::atomic<int> received{0};
    std::atomic<int> failed{0};
    std::atomic<int> complete{0};
};

class Server : public ConnectorListener {
  public:
    Server() { listener.owner = true; }
    // Accepted connections share one listener, so its `received` is the total over the clients of
    // the four workers.
    bool newConnection(Connection* c, int) override {
        c->_listener = &listener;
        return true;
    }
    Counting listener;
};

TEST(ConnectionStress, ThreadsSendAndDestroyWhileCallbacksRun) {
    const auto& f = certs::get();
    Server server;
    Connector* connector = Connector::create(&server, f.leaf.cert, f.leaf.key, 0);
    std::string port;
    // A port that was free when asked for may be taken before the bind, so another is tried, five
    // times at most.
    for (int i = 0; i < 5; i++) {
        port = std::to_string(freePort());
        if (connector->bind(port.c_str()) == 0) break;
    }
    const int threads = 4, rounds = 3, messages = 50;
    std::vector<std::thread> workers;
    std::atomic<int> sent{0};
    for (int t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            for (int r = 0; r < rounds; r++) {
                Counting client;
                Connection* c =
                    Connection::create("127.0.0.1", port.c_str(), f.leaf.cert, f.leaf.key, 448);
                c->_listener = &client;
                c->_typeVer = 2;
                c->connect();
                // Waits at most 1000 * 5 ms = 5 s for the handshake, then goes on to send either
                // way.
                for (int i = 0; i < 1000 && client.complete.load() == 0; i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                c->addLock();
                for (int i = 0; i < messages; i++) {
                    auto* m = new Message(3);
                    m->writeInt32(i);
                    // Only sends that return 0 count, so the later comparison with 4 * 3 * 50 =
                    // 600 shows that none was refused.
                    if (c->send(m) == 0) sent++;
                }
                c->removeLock();
                // Destroyed while the server may still be answering: the
                // local listener goes out of scope right after.
                Connection::destroy(c);
            }
        });
    }
    for (auto& w : workers) w.join();
    EXPECT_EQ(sent.load(), threads * rounds * messages);
    // Delivery is asynchronous, so arrivals get about 5 s to catch up; the equality check after it
    // also notices surplus messages.
    for (int i = 0; i < 500 && server.listener.received.load() < sent.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.listener.received.load(), sent.load());
    // Accepted connections point at the listener inside the local `server`, so they must be gone
    // before it leaves scope.
    EXPECT_TRUE(waitConnections(0, 15000));
}

}  // namespace
