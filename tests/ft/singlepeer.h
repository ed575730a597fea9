#pragma once

// A scripted peer for the single-file exchanges: a stream connector on
// loopback whose sessions are served one at a time on a thread. The peer
// reads the first opening form and the request (GET_FILE with its name, or
// WRITE_FILE with its path and mode), then runs the test's script over the
// connection, and drops the connection when the script returns.

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "coms/principal.h"
#include "coms/streamconn.h"
#include "coms/tlsutil.h"
#include "ft/ftprotocol.h"
#include "tests/coms/streamfixture.h"

namespace singlepeer {

inline const certs::Fixture& F() {
    return certs::get();
}

// The principal every client presents in its opening.
inline const Principal& caller() {
    static Principal p("1,`tester,`", "single.test", "PV", 7);
    return p;
}

struct Opening {
    bool ok = false;
    int type = 0;
    int form = 0;
    std::string domain;
    std::string principal;
    int code = 0;
    std::string name;
    int mode = 0;
};

inline std::string takeString(StreamMessage* in) {
    char* s = nullptr;
    if (in->readString(s) != 0) return "<unreadable>";
    std::string r = s ? s : "<null>";
    MessageBase::freeString(s);
    return r;
}

class Peer {
  public:
    using Script = std::function<void(StreamConnection&, const Opening&)>;

    // Serves with `who` (signed by the fixture's CA unless a test wants a
    // receiver that does not verify); the trust anchors are the CA's.
    explicit Peer(const certs::Pair& who = F().leaf) : _server(who) {
        s_setTrustFile(F().caFile.c_str());
    }
    ~Peer() {
        if (_thread.joinable()) _thread.join();
    }

    const std::string& port() const { return _server.port(); }

    // Serves the next session with `script`.
    void serve(Script script) {
        if (_thread.joinable()) _thread.join();
        _done = std::promise<Opening>();
        _result = _done.get_future();
        _thread = std::thread([this, script] {
            Opening o;
            std::unique_ptr<StreamConnection> c = _server.take(60000);
            if (c && c->hasSession()) {
                StreamMessage* in = c->getReadMessage();
                o.ok = in->readInt32(o.type) == 0 && in->readInt32(o.form) == 0;
                o.domain = takeString(in);
                o.principal = takeString(in);
                o.ok = o.ok && in->readInt32(o.code) == 0;
                o.name = takeString(in);
                if (o.code == FT_WRITE_FILE) o.ok = o.ok && in->readInt32(o.mode) == 0;
                if (o.ok) script(*c, o);
            }
            c.reset();
            _done.set_value(o);
        });
    }

    // The session's opening, once its script has ended (60 s at most).
    Opening finish() {
        if (_result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "the peer's session did not end";
            return Opening();
        }
        Opening o = _result.get();
        _thread.join();
        return o;
    }

  private:
    streamfix::Server _server;
    std::thread _thread;
    std::promise<Opening> _done;
    std::future<Opening> _result;
};

// Reads values until the client's side of the stream ends: the int32 values
// read (other values end the list).
inline std::vector<int> int32sUntilEnd(StreamMessage* in) {
    std::vector<int> values;
    int v;
    while (in->readInt32(v) == 0) values.push_back(v);
    return values;
}

}  // namespace singlepeer
