/*
 * Accepts test connections, turns each request into text values and answers it from a table of
 * plans on a worker thread. newConnection makes the server the connection's listener, onReceive
 * decodes and records a request and queues a job with a copy of its plan, and work waits until the
 * front job is due before sendPlan sends its replies. _mutex guards the plans, requests, jobs and
 * connection list, while _cv wakes both the worker and the tests that wait for progress. Shutdown
 * runs in a fixed order: the gate is cleared, the worker joined, and only then are the connections
 * destroyed.
 */
#include "tests/support/domainserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "coms/message.h"

namespace domainsrv {

namespace {

// Lets the kernel choose a port by binding to port 0, then gives the socket up again. The port is
// not reserved after that, which is why the constructor tries several times.
int freePort() {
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

// The connector's listener outlives the server (connectors are never
// destroyed): it forwards to the server while there is one.
class Gate : public ConnectorListener {
  public:
    bool newConnection(Connection* c, int type) override {
        // Held during the whole forwarded call, so the destructor cannot clear the server while a
        // call is still inside it.
        std::lock_guard<std::mutex> g(mutex);
        return server && server->newConnection(c, type);
    }
    std::mutex mutex;
    DomainServer* server = nullptr;
};

// The layout of each request's values: s string, i int32, b bytes.
const char* layout(int type) {
    // A type without a layout is recorded with no values and counts as decoded.
    switch (type) {
        case 1:
        case 2:
        case 4:
            return "ss";
        case 30:
            return "issssssssb";
        default:
            return "";
    }
}

Plan answer(Reply::Kind kind, int status, const std::string& make = "") {
    Plan p;
    Reply r;
    r.kind = kind;
    r.status = status;
    r.make = make;
    p.replies.push_back(r);
    return p;
}

}  // namespace

DomainServer::DomainServer(const certs::Pair& identity) {
    _plans[1] = answer(Reply::Text, 0, "certkey");
    _plans[2] = answer(Reply::NullText, 0);
    _plans[30] = answer(Reply::NullText, 0);
    _plans[4] = answer(Reply::Text, 0, "certkey");
    auto* gate = new Gate();
    gate->server = this;
    _gate = gate;
    _connector = Connector::create(gate, identity.cert, identity.key, 0);
    // It serves agents, which connect at once after an outage: the API's
    // queue of 10 would overflow.
    if (_connector) _connector->setListenQueueSize(SOMAXCONN);
    // Each round takes a new port, as another process may bind one between freePort and here.
    // After five failures _port stays empty.
    for (int i = 0; _connector && i < 5; i++) {
        std::string port = std::to_string(freePort());
        if (_connector->bind(port.c_str()) == 0) {
            _port = port;
            break;
        }
    }
    // Started even when the bind failed, so the destructor can join it in every case.
    _worker = std::thread([this] { work(); });
}

// Clearing the gate first stops new connections from arriving. The worker is joined before the
// connections are destroyed because sendPlan may be using one; jobs still queued are never sent.
DomainServer::~DomainServer() {
    {
        std::lock_guard<std::mutex> g(static_cast<Gate*>(_gate)->mutex);
        static_cast<Gate*>(_gate)->server = nullptr;
    }
    {
        std::lock_guard<std::mutex> g(_mutex);
        _stop = true;
    }
    _cv.notify_all();
    _worker.join();
    for (Connection* c : _connections) Connection::destroy(c);
}

// The certificates are made over the fixture's one EC key, so certificates from separate calls
// share that key.
std::string DomainServer::issue(const std::string& cn, bool withKey) {
    const certs::Fixture& f = certs::get();
    certs::Options o;
    o.cn = cn.c_str();
    o.key = f.ec.key;
    o.issuer = f.ca.cert;
    o.issuerKey = f.ca.key;
    o.extKeyUsage = "clientAuth";  // an agent's
    X509* x = certs::makeCert(o);
    std::string out = x ? certs::certPem(x) : "";
    X509_free(x);
    if (withKey) out += certs::keyPem(f.ec.key);
    return out;
}

// Applies to requests that arrive from now on; a queued job keeps the copy of the plan it was made
// with.
void DomainServer::setPlan(int type, const Plan& plan) {
    std::lock_guard<std::mutex> g(_mutex);
    _plans[type] = plan;
}

// Connections accepted earlier stay open and are still answered.
void DomainServer::refuseAll(bool refuse) {
    std::lock_guard<std::mutex> g(_mutex);
    _refuse = refuse;
}

std::vector<Request> DomainServer::requests() {
    std::lock_guard<std::mutex> g(_mutex);
    return _requests;
}

bool DomainServer::waitRequests(size_t n, int ms) {
    std::unique_lock<std::mutex> g(_mutex);
    return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _requests.size() >= n; });
}

int DomainServer::repliesSent() {
    std::lock_guard<std::mutex> g(_mutex);
    return _sent;
}

bool DomainServer::waitRepliesSent(int n, int ms) {
    std::unique_lock<std::mutex> g(_mutex);
    return _cv.wait_for(g, std::chrono::milliseconds(ms), [&] { return _sent >= n; });
}

// Returning true takes the connection over: it stays listed until a plan drops it or the
// destructor destroys it.
bool DomainServer::newConnection(Connection* c, int type) {
    std::lock_guard<std::mutex> g(_mutex);
    if (_refuse || _stop || type != 336) return false;
    c->_listener = this;
    _connections.push_back(c);
    return true;
}

int DomainServer::onReceive(Connection* c, Message* m) {
    Request r;
    r.type = m->getType();
    r.decoded = true;
    for (const char* p = layout(r.type); *p; p++) {
        if (*p == 'i') {
            int v = 0;
            // The read stands before the && so that it runs even after an earlier failure, which
            // keeps one entry in values for each layout character while decoded stays false.
            r.decoded = m->readInt32(v) == 0 && r.decoded;
            r.values.push_back(std::to_string(v));
        } else if (*p == 's') {
            char* s = nullptr;
            r.decoded = m->readString(s) == 0 && r.decoded;
            r.values.push_back(s ? s : "<null>");
            MessageBase::freeString(s);
        } else {
            size_t n = 0;
            char* b = nullptr;
            r.decoded = m->readBytes(n, b) == 0 && r.decoded;
            r.values.push_back(b ? std::string(b, n) : "");
            MessageBase::freeBytes(b);
        }
    }
    {
        std::lock_guard<std::mutex> g(_mutex);
        _requests.push_back(r);
        auto it = _plans.find(r.type);
        // Requests without a plan are recorded but get no answer. A plan with a delay of 200 that
        // arrives at 1000 is due at 1200.
        if (it != _plans.end() && !_stop)
            _jobs.push_back(Job{c, it->second, nowMs() + it->second.delayMs});
    }
    _cv.notify_all();
    return 0;
}

int64_t DomainServer::nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void DomainServer::work() {
    std::unique_lock<std::mutex> g(_mutex);
    while (!_stop) {
        if (_jobs.empty()) {
            _cv.wait(g);
            continue;
        }
        // Only the front job is looked at, so jobs run in order of arrival: one without delay
        // still waits behind one that is due in 500 ms.
        int64_t wait = _jobs.front().dueMs - nowMs();
        if (wait > 0) {
            _cv.wait_for(g, std::chrono::milliseconds(wait));
            // Goes back to the top after each wake, because the wake may have been for a stop or
            // for no new work at all.
            continue;
        }
        Job job = _jobs.front();
        _jobs.pop_front();
        // Unlocked while sending, so requests keep coming in and tests can read the counters;
        // sendPlan takes the mutex itself.
        g.unlock();
        sendPlan(job);
        g.lock();
    }
}

// Worker thread; the connection is the server's until its destructor.
void DomainServer::sendPlan(const Job& job) {
    {
        // Only this thread drops connections: one still listed stays alive.
        std::lock_guard<std::mutex> g(_mutex);
        bool live = false;
        for (Connection* c : _connections) live = live || c == job.connection;
        if (!live) return;
    }
    for (const Reply& r : job.plan.replies) {
        // Status 999 goes out as message type 5, all others as type 3.
        auto* m = new Message(r.status == 999 ? 5 : 3);
        std::string payload = r.payload;
        if (r.make == "cert") payload = issue("upgraded.test", false);
        if (r.make == "certkey") payload = issue("enrolled.test", true);
        switch (r.kind) {
            case Reply::Text:
                m->writeInt32(r.status);
                m->writeString(payload.c_str());
                break;
            case Reply::NullText:
                m->writeInt32(r.status);
                m->writeString(nullptr);
                break;
            case Reply::Bytes:
                m->writeInt32(r.status);
                m->writeBytes(payload.size(), payload.data());
                break;
            case Reply::Bare:
                m->writeInt32(r.status);
                break;
            case Reply::Garbage:
                m->writeString("not a status");
                break;
        }
        job.connection->send(m);
        {
            std::lock_guard<std::mutex> g(_mutex);
            _sent++;
        }
        _cv.notify_all();
    }
    // A closed connection stays listed for the destructor. A dropped one leaves the list first, so
    // later jobs for it end at the liveness check above and the destructor does not destroy it
    // twice.
    if (job.plan.end == Plan::Close) {
        job.connection->close();
    } else if (job.plan.end == Plan::Drop) {
        {
            std::lock_guard<std::mutex> g(_mutex);
            for (auto it = _connections.begin(); it != _connections.end(); ++it) {
                if (*it == job.connection) {
                    _connections.erase(it);
                    break;
                }
            }
        }
        // Outside the lock: destroy waits for a callback that may want it.
        Connection::destroy(job.connection);
    }
}

}  // namespace domainsrv
