#pragma once

// A stand-in domain server for the enrolment tests: the real one is not part
// of this system. It accepts framed connections of type 336 on a connector
// of its own (in this process, on the coms thread), decodes each request,
// records it and answers from a table keyed by the request's message type. It
// signs the certificates it hands out with the fixture's CA.
//
// Each type's plan says which replies go out, after what delay, and what
// happens after them (nothing, C_CLOSE, or the connection dropped). Replies
// are sent from a worker thread of the server, so a slow answer never holds
// the coms thread. A plan can be changed between requests from the test's
// thread.
//
// The default table: add (1) answers 0 and the PEM of a new certificate for
// the login, signed by the CA, with its key; remove (2) and identify (30)
// answer 0 and no text; upgradeCert (4) answers 0 and the PEM of a new
// certificate and key.
//
// The server outlives every connection it accepted; its destructor stops the
// worker and destroys them. Its connector stays bound (connectors are never
// destroyed) but refuses what comes later.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "coms/connection.h"
#include "coms/connector.h"
#include "tests/support/certfixture.h"

namespace domainsrv {

struct Reply {
    enum Kind {
        Text,      // int32 status, string text
        NullText,  // int32 status, null string
        Bytes,     // int32 status, bytes
        Bare,      // int32 status alone
        Garbage,   // a string where the status should be
    };
    int status = 0;
    Kind kind = NullText;
    std::string payload;
    // "" : the payload as given; "cert": a new CA-signed certificate (PEM);
    // "certkey": a new CA-signed certificate and its key (PEM).
    std::string make;
};

struct Plan {
    std::vector<Reply> replies;
    // Before the first reply, in ms.
    int delayMs = 0;
    enum End { Stay, Close, Drop } end = Stay;
};

// One request as it arrived: its type and its values as text ("<null>" for a
// null string, decimal for a number, raw bytes for a bytes value).
struct Request {
    int type = 0;
    std::vector<std::string> values;
    bool decoded = false;
};

class DomainServer : public ConnectorListener, public ConnectionListener {
  public:
    // Presents `identity` to clients.
    explicit DomainServer(const certs::Pair& identity);
    ~DomainServer();
    DomainServer(const DomainServer&) = delete;
    DomainServer& operator=(const DomainServer&) = delete;

    // The bound port, or "" when the bind failed.
    const std::string& port() const { return _port; }

    void setPlan(int type, const Plan& plan);
    // Refuse connections of every type.
    void refuseAll(bool refuse);

    // Copies of what arrived so far; waits up to `ms` until `n` did.
    std::vector<Request> requests();
    bool waitRequests(size_t n, int ms);
    // Replies handed to connections so far (a late one included).
    int repliesSent();
    bool waitRepliesSent(int n, int ms);

    // A new CA-signed certificate for `cn` as PEM, with its key's PEM when
    // asked.
    static std::string issue(const std::string& cn, bool withKey);

    // ConnectorListener (coms thread).
    bool newConnection(Connection* connection, int type) override;
    // ConnectionListener (coms thread) of accepted connections.
    int onReceive(Connection* connection, Message* message) override;
    void onNoConnect(Connection*, int) override {}
    void onLost(Connection*) override {}
    void onClosed(Connection*) override {}
    void onConnectComplete(Connection*) override {}

  private:
    struct Job {
        Connection* connection;
        Plan plan;
        int64_t dueMs;
    };
    void work();
    void sendPlan(const Job& job);
    static int64_t nowMs();

    ConnectorListener* _gate = nullptr;  // leaked with the connector
    Connector* _connector = nullptr;
    std::string _port;
    std::mutex _mutex;
    std::condition_variable _cv;
    std::map<int, Plan> _plans;
    bool _refuse = false;
    bool _stop = false;
    std::vector<Connection*> _connections;
    std::vector<Request> _requests;
    std::deque<Job> _jobs;
    int _sent = 0;
    std::thread _worker;
};

}  // namespace domainsrv
