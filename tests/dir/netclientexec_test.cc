// Remote executes of a client session against the test peer over loopback
// TLS: a request goes out at most once, nothing of a request outlives it, a
// connection lost after a request went out ends that request at once, and a
// server that goes silent after its handshake is dialled again.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/execdirthread.h"
#include "dir/exechelper.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "tests/dir/netclientfixture.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using namespace netfix;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env(0.05, true));

// Names whose executes take the two roads: the session's root (no resolve)
// and a component the peer resolves first.
const char* const kNames[] = {"/", "/asset:id=\"1\""};

// Counts the completions of each result.
class Completions : public FutureResultListener {
  public:
    void onComplete(FutureResult* fr) override {
        std::lock_guard<std::mutex> g(_m);
        ++_done[fr->_id];
    }
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    int of(long long id) {
        std::lock_guard<std::mutex> g(_m);
        auto it = _done.find(id);
        return it == _done.end() ? 0 : it->second;
    }

  private:
    std::mutex _m;
    std::map<long long, int> _done;
};

struct Outcome {
    bool complete = false;
    int code = -1;
    std::string text;
};

// Starts an execute; with `seconds`, its time-out becomes that long, so that
// only something else than the time-out can end it within a test.
FutureResult* start(Directory* session, const char* name, const char* operation,
                    FutureResultListener* listener = nullptr, int seconds = 0) {
    FutureResult* fr = session->execute(nameOf(name).get(), listener, operation, nullptr);
    if (seconds > 0) {
        fr->_waitBlock.lock();
        fr->_timeout = seconds;
        fr->_waitBlock.unlock();
        fr->notifyTimeout(seconds);
    }
    return fr;
}

// Waits (bounded) for `fr`, reads its outcome and releases it.
Outcome finish(FutureResult* fr, int ms = 20000) {
    Outcome o;
    o.complete = completes(fr, ms);
    fr->_waitBlock.lock();
    if (o.complete) o.code = fr->_errorCode;
    if (fr->_result != nullptr && fr->_result->getString() != nullptr)
        o.text = fr->_result->getString();
    fr->_waitBlock.unlock();
    FutureResult::destroy(fr);
    return o;
}

// How often the peer received the execute of request id `id`.
int timesSeen(Peer& peer, long long id) {
    int n = 0;
    for (const dirpeer::Seen& s : peer.seen())
        if (s.wireCode == P::M_EXECUTE && s.id == id) n++;
    return n;
}

class NetClientExecTest : public ::testing::Test {
  protected:
    void SetUp() override { registerNetClientFactories(); }
    void TearDown() override {
        if (_session != nullptr) Directory::dispose(_session);
    }
    // A client login to the peer on `port`, in the host form without
    // `domain`.
    Directory* login(int port, const char* domain = nullptr) {
        const certs::Fixture& fx = certs::get();
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        int status = 0;
        std::string p = std::to_string(port);
        _session = Directory::startClientDirectoryService(domain, "127.0.0.1", p.c_str(),
                                                          fx.principal.cert, fx.principal.key,
                                                          &status);
        EXPECT_NE(nullptr, _session) << status;
        return _session;
    }
    NetClientSPI* provider() { return static_cast<NetClientSPI*>(_session->_provider); }

    Directory* _session = nullptr;
};

// Every road a request ends by leaves nothing of it behind: answered
// executes and resolves, synchronous requests, and a resolve that was never
// answered and timed out.
TEST_F(NetClientExecTest, NothingOfARequestOutlivesIt) {
    Peer server(peerOptions());
    ASSERT_NE(0, server.port());
    ASSERT_NE(nullptr, login(server.port()));
    for (const char* name : kNames) {
        SCOPED_TRACE(name);
        for (int i = 0; i < 100; i++) {
            Outcome o = finish(start(_session, name, "doIt"));
            ASSERT_TRUE(o.complete);
            ASSERT_EQ(0, o.code);
        }
    }
    int status = 0;
    for (int i = 0; i < 20; i++) {
        Attributes* a = _session->getAttributes(nameOf("/asset:id=\"1\"").get(), &status);
        ASSERT_NE(nullptr, a) << status;
        delete a;
    }
    EXPECT_EQ(0u, provider()->trackedRequests());

    // A resolve the peer never answers: the execute times out, and the
    // record of its resolve goes with the released step.
    server.setFault(P::M_RESOLVE, Fault::Silent);
    Outcome o = finish(start(_session, "/asset:id=\"2\"", "doIt"));
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(13, o.code);
    EXPECT_TRUE(waitFor([&] { return provider()->trackedRequests() == 0; }))
        << provider()->trackedRequests();
    // The helpers are freed on the exec-dir thread's next round.
    EXPECT_TRUE(waitFor([] { return ExecHelper::_execHelpers.load() == 0; }))
        << ExecHelper::_execHelpers.load();
}

int seenOf(Peer& peer, int wireCode) {
    int n = 0;
    for (const dirpeer::Seen& s : peer.seen()) n += s.wireCode == wireCode;
    return n;
}

// The peer takes the request (the execute, or the resolve before it) and
// drops the connection with a reset: the execute ends at once with "Not
// connected" (its time-out is ten minutes), completes once, and neither
// request is sent again when the provider has reconnected; a later execute
// goes through the new connection.
TEST_F(NetClientExecTest, AnExecuteWhoseConnectionIsLostEndsAtOnceAndIsNeverSentAgain) {
    struct Case {
        const char* name;
        int dropsAt;  // the request the peer resets the connection at
    } cases[] = {
        {kNames[0], P::M_EXECUTE},
        {kNames[1], P::M_EXECUTE},
        {kNames[1], P::M_RESOLVE},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(k.dropsAt));
        const char* name = k.name;
        Peer server(peerOptions());
        ASSERT_NE(0, server.port());
        ASSERT_NE(nullptr, login(server.port()));
        server.setFault(k.dropsAt, Fault::Reset);
        Completions told;
        FutureResult* fr = start(_session, name, "doIt", &told, 600);
        long long id = fr->_id;
        Outcome lost = finish(fr);
        ASSERT_TRUE(lost.complete);
        EXPECT_EQ(NetClientSPI::kLostStatus, lost.code);
        EXPECT_EQ(1, told.of(id));
        EXPECT_EQ(1, seenOf(server, k.dropsAt));

        server.setFault(k.dropsAt, Fault::None);
        Outcome later = finish(start(_session, name, "doIt", nullptr, 600));
        ASSERT_TRUE(later.complete);
        EXPECT_EQ(0, later.code);
        EXPECT_EQ("doIt/0", later.text);
        EXPECT_GE(server.accepted(), 2);
        EXPECT_EQ(k.dropsAt == P::M_EXECUTE ? 1 : 0, timesSeen(server, id));
        EXPECT_EQ(1, told.of(id));
        EXPECT_EQ(0u, provider()->trackedRequests());
        Directory::dispose(_session);
        _session = nullptr;
    }
}

// Executes started while the server is gone never left: they go out once the
// provider has reached the server again, on the same port, once each.
TEST_F(NetClientExecTest, ExecutesThatNeverLeftGoOutWhenTheProviderReconnects) {
    auto first = std::make_unique<Peer>(peerOptions());
    int port = first->port();
    ASSERT_NE(0, port);
    ASSERT_NE(nullptr, login(port));
    ASSERT_EQ(0, finish(start(_session, "/", "doIt")).code);
    first.reset();
    ASSERT_TRUE(waitFor([&] { return !provider()->isConnected(); }));

    FutureResult* pending[2];
    long long ids[2];
    for (int i = 0; i < 2; i++) {
        pending[i] = start(_session, kNames[i], "doIt", nullptr, 600);
        ids[i] = pending[i]->_id;
    }
    dirpeer::Peer::Options o = peerOptions();
    o.port = port;
    Peer second(o);
    ASSERT_EQ(port, second.port());
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(kNames[i]);
        Outcome out = finish(pending[i]);
        ASSERT_TRUE(out.complete);
        EXPECT_EQ(0, out.code);
        EXPECT_EQ(1, timesSeen(second, ids[i]));
    }
}

// Two logins to one domain at two servers (the second after the server
// moved) have two providers of one key. The second one's connection wakes
// the executes waiting on that key; one the first provider has sent already
// waits for its answer there and does not reach its server a second time.
TEST_F(NetClientExecTest, AnotherProviderOfTheKeyConnectingDoesNotSendAnExecuteAgain) {
    Peer first(peerOptions()), second(peerOptions());
    ASSERT_NE(0, first.port());
    ASSERT_NE(0, second.port());
    first.setFault(P::M_EXECUTE, Fault::Silent);
    const certs::Fixture& fx = certs::get();
    auto loginAt = [&](int port) {
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        int status = 0;
        std::string p = std::to_string(port);
        Directory* s = Directory::startClientDirectoryService(
            "twice.test", "127.0.0.1", p.c_str(), fx.principal.cert, fx.principal.key, &status);
        EXPECT_NE(nullptr, s) << status;
        return s;
    };
    _session = loginAt(first.port());
    ASSERT_NE(nullptr, _session);
    // Long enough for the exec-dir thread's passes after the second
    // connection; only its time-out ends it.
    FutureResult* fr = start(_session, "/", "doIt", nullptr, 100);
    long long id = fr->_id;
    ASSERT_TRUE(waitFor([&] { return timesSeen(first, id) == 1; }));

    Directory* other = loginAt(second.port());
    ASSERT_NE(nullptr, other);
    EXPECT_NE(other->_provider, _session->_provider);
    Outcome there = finish(start(other, "/", "doIt"));
    EXPECT_EQ(0, there.code);

    Outcome here = finish(fr, 60000);
    ASSERT_TRUE(here.complete);
    EXPECT_EQ(13, here.code);
    EXPECT_EQ(1, timesSeen(first, id));
    EXPECT_EQ(0, timesSeen(second, id));
    Directory::dispose(other);
}

// One provider's lost connection ends only what went out on it: an execute
// another provider sent waits on for its own answer (here its time-out).
TEST_F(NetClientExecTest, ALostConnectionEndsOnlyTheExecutesSentOnIt) {
    Peer quiet(peerOptions()), dropping(peerOptions());
    ASSERT_NE(0, quiet.port());
    ASSERT_NE(0, dropping.port());
    quiet.setFault(P::M_EXECUTE, Fault::Silent);
    dropping.setFault(P::M_EXECUTE, Fault::Reset);
    Directory* other = login(dropping.port());
    ASSERT_NE(nullptr, other);
    _session = nullptr;
    Directory* here = login(quiet.port());
    ASSERT_NE(nullptr, here);
    ASSERT_NE(here->_provider, other->_provider);

    FutureResult* waiting = start(here, "/", "doIt", nullptr, 100);
    long long id = waiting->_id;
    ASSERT_TRUE(waitFor([&] { return timesSeen(quiet, id) == 1; }));
    Outcome lost = finish(start(other, "/", "doIt", nullptr, 600));
    ASSERT_TRUE(lost.complete);
    EXPECT_EQ(NetClientSPI::kLostStatus, lost.code);

    Outcome o = finish(waiting, 60000);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(13, o.code);
    Directory::dispose(other);
}

// A server that completes the handshake and then never answers message 40:
// the attempt's deadline closes the connection and the provider dials again;
// once the server answers, executes go through.
TEST_F(NetClientExecTest, AServerSilentAfterItsHandshakeIsDialledAgain) {
    Peer server(peerOptions());
    ASSERT_NE(0, server.port());
    server.setFault(P::M_DOMAIN_ATTRIBUTES, Fault::Silent);
    ASSERT_NE(nullptr, login(server.port()));
    ASSERT_TRUE(server.waitCode(P::M_DOMAIN_ATTRIBUTES, 20000));
    EXPECT_TRUE(waitFor([&] { return server.accepted() >= 2; }, 60000)) << server.accepted();
    EXPECT_FALSE(provider()->isConnected());

    server.setFault(P::M_DOMAIN_ATTRIBUTES, Fault::None);
    Outcome o = finish(start(_session, "/", "doIt", nullptr, 600), 60000);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(0, o.code);
}

// Runs on the exec-dir thread behind what was posted before it to the same
// queue: once it has run, an execute started earlier has made its first pass.
class Marker : public ExecDirOp {
  public:
    explicit Marker(std::atomic<bool>* ran) : _ran(ran) {}
    void run() override { _ran->store(true); }

  private:
    std::atomic<bool>* _ran;
};

// Holds the server's answer to message 40 until the test opens the gate, so
// that the provider's first connection is up but not yet usable.
class Gate {
  public:
    void hold(Peer& peer) {
        peer.setHandler(P::M_DOMAIN_ATTRIBUTES, [this](Peer& p, dirpeer::Request& r) {
            {
                std::unique_lock<std::mutex> g(_m);
                _asked = true;
                _cv.notify_all();
                _cv.wait(g, [this] { return _open; });
            }
            auto* m = new Message(P::M_DOMAIN_ATTRIBUTES);
            Attributes a;
            a.setAttribute("ftPort", "14001", 0);
            m->writeObject(1001, &a);
            p.reply(r, m);
        });
    }
    bool waitAsked(int ms) {
        std::unique_lock<std::mutex> g(_m);
        return _cv.wait_for(g, std::chrono::milliseconds(ms), [this] { return _asked; });
    }
    void open() {
        std::lock_guard<std::mutex> g(_m);
        _open = true;
        _cv.notify_all();
    }
    ~Gate() { open(); }

  private:
    std::mutex _m;
    std::condition_variable _cv;
    bool _asked = false;
    bool _open = false;
};

// An execute made right after login, while the provider's first connection
// waits for the answer to message 40, never left: it goes out once that
// connection completes, exactly once, and succeeds.
TEST_F(NetClientExecTest, AnExecuteMadeBeforeTheFirstConnectionCompletesGoesOutOnce) {
    for (const char* domain : {static_cast<const char*>(nullptr), "early.test"})
    for (const char* name : kNames) {
        SCOPED_TRACE(std::string(domain ? domain : "host form") + " " + name);
        Gate gate;
        Peer server(peerOptions());
        ASSERT_NE(0, server.port());
        gate.hold(server);
        ASSERT_NE(nullptr, login(server.port(), domain));
        ASSERT_TRUE(gate.waitAsked(20000));
        ASSERT_FALSE(provider()->isConnected());

        Completions told;
        FutureResult* fr = start(_session, name, "doIt", &told, 600);
        long long id = fr->_id;
        std::atomic<bool> passed{false};
        ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeNewOpTarget, new Marker(&passed)));
        ASSERT_TRUE(waitFor([&] { return passed.load(); }));
        EXPECT_EQ(0, timesSeen(server, id));

        gate.open();
        Outcome o = finish(fr, 20000);
        ASSERT_TRUE(o.complete);
        EXPECT_EQ(0, o.code);
        EXPECT_EQ("doIt/0", o.text);
        EXPECT_EQ(1, timesSeen(server, id));
        EXPECT_EQ(1, told.of(id));
        Directory::dispose(_session);
        _session = nullptr;
    }
}

// A domain server whose first answer to message 40 carries no attributes (a
// server without the translator for them): the provider does not take that
// connection for usable; its attempt's deadline closes it and the provider
// dials again. An execute made right after login waits meanwhile, never
// sent, and goes out once the next connection completes, exactly once.
TEST_F(NetClientExecTest, AnAnswerTo40WithoutAttributesIsDroppedAndTheEarlyExecuteWaitsForTheNext) {
    Peer server(peerOptions());
    ASSERT_NE(0, server.port());
    std::atomic<int> answered{0};
    server.setHandler(P::M_DOMAIN_ATTRIBUTES, [&answered](Peer& p, dirpeer::Request& r) {
        auto* m = new Message(P::M_DOMAIN_ATTRIBUTES);
        Attributes a;
        a.setAttribute("ftPort", "14001", 0);
        m->writeObject(1001, answered++ == 0 ? nullptr : &a);
        p.reply(r, m);
    });
    ASSERT_NE(nullptr, login(server.port(), "early.test"));
    ASSERT_TRUE(waitFor([&] { return answered.load() >= 1; }, 20000));

    Completions told;
    FutureResult* fr = start(_session, "/", "doIt", &told, 600);
    long long id = fr->_id;
    std::atomic<bool> passed{false};
    ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeNewOpTarget, new Marker(&passed)));
    ASSERT_TRUE(waitFor([&] { return passed.load(); }));

    Outcome o = finish(fr, 60000);
    ASSERT_TRUE(o.complete);
    EXPECT_EQ(0, o.code);
    EXPECT_EQ("doIt/0", o.text);
    EXPECT_GE(server.accepted(), 2);
    EXPECT_EQ(1, timesSeen(server, id));
    EXPECT_EQ(1, told.of(id));
}

}  // namespace

namespace {

// Counts completions and says it only hands results on, so answers complete
// its results on the coms thread.
class HandingOn : public FutureResultListener {
  public:
    void onComplete(FutureResult* fr) override {
        std::lock_guard<std::mutex> g(_m);
        ++_done[fr->_id];
    }
    void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    bool handsOn() const override { return true; }
    int of(long long id) {
        std::lock_guard<std::mutex> g(_m);
        auto it = _done.find(id);
        return it == _done.end() ? 0 : it->second;
    }

  private:
    std::mutex _m;
    std::map<long long, int> _done;
};

}  // namespace

// A peer that answers more than once, floods progress around its answer or
// answers "must restart" and then an execute it was given before: each
// execute completes once, with the first final answer it had, and after the
// restart status nothing sent on that connection takes a later answer.
TEST_F(NetClientExecTest, AHostilePeersExtraAnswersCompleteEachExecuteOnceWithTheFirst) {
    Peer server(peerOptions());
    ASSERT_NE(0, server.port());
    std::atomic<long long> held{0};
    server.setHandler(P::M_EXECUTE, [&held](Peer& p, dirpeer::Request& r) {
        std::string op = Peer::executeOperation(r);
        if (op == "twice") {
            p.reply(r, Peer::executeResult(r.id, "first"));
            p.reply(r, Peer::executeResult(r.id, "second"));
            p.reply(r, Peer::execError(r.id, 23));
            p.reply(r, Peer::executeUpdate(r.id, 1, 0.5, "after"));
        } else if (op == "flood") {
            for (int i = 0; i < 300; i++) p.reply(r, Peer::executeUpdate(r.id, i, 0.1, "p"));
            p.reply(r, Peer::executeResult(r.id, "done"));
            for (int i = 0; i < 50; i++) p.reply(r, Peer::executeUpdate(r.id, i, 0.9, "q"));
        } else if (op == "hold") {
            held = r.id;
        } else if (op == "restart") {
            p.reply(r, Peer::execError(r.id, 43));
            p.reply(r, Peer::executeResult(held.load(), "late"));
        }
    });
    ASSERT_NE(nullptr, login(server.port()));
    struct Case {
        const char* operation;
        int code;
        const char* text;
    } cases[] = {{"twice", 0, "first"}, {"flood", 0, "done"}};
    for (int round = 0; round < 20; round++) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.operation);
            HandingOn told;
            FutureResult* fr = start(_session, "/", c.operation, &told, 600);
            long long id = fr->_id;
            Outcome o = finish(fr);
            ASSERT_TRUE(o.complete);
            EXPECT_EQ(c.code, o.code);
            EXPECT_EQ(c.text, o.text);
            EXPECT_TRUE(waitFor([&] { return told.of(id) == 1; }));
            // What else the peer sent for it (on the connection's thread,
            // behind the answer) changes nothing.
            Outcome after = finish(start(_session, "/", "twice", nullptr, 600));
            EXPECT_EQ("first", after.text);
            EXPECT_EQ(1, told.of(id));
        }
        held = 0;
        HandingOn told;
        FutureResult* hold = start(_session, "/", "hold", &told, 600);
        ASSERT_TRUE(waitFor([&] { return held.load() == hold->_id; }));
        long long id = hold->_id;
        Outcome restarted = finish(start(_session, "/", "restart", nullptr, 600));
        EXPECT_EQ(43, restarted.code);
        Outcome o = finish(hold);
        ASSERT_TRUE(o.complete);
        EXPECT_EQ(43, o.code);
        EXPECT_EQ("", o.text);
        EXPECT_TRUE(waitFor([&] { return told.of(id) == 1; }));
    }
}

// Final answers to executes their callers let go of: each still ends its
// request, so the helpers let go of the provider now and not at their far
// deadlines, whatever else a hostile peer sends with them (a second answer,
// an error after it, an answer to an id never issued, a restart naming a
// request already over). The session serves on.
TEST_F(NetClientExecTest, FinalAnswersToExecutesLetGoEndThemAtOnce) {
    Peer server(peerOptions());
    ASSERT_NE(0, server.port());
    std::mutex m;
    std::vector<long long> held;
    server.setHandler(P::M_EXECUTE, [&](Peer& p, dirpeer::Request& r) {
        std::string op = Peer::executeOperation(r);
        if (op == "hold") {
            std::lock_guard<std::mutex> g(m);
            held.push_back(r.id);
        } else if (op == "answer") {
            std::vector<long long> ids;
            {
                std::lock_guard<std::mutex> g(m);
                ids.swap(held);
            }
            for (long long id : ids) {
                p.reply(r, Peer::executeResult(id, "late"));
                p.reply(r, Peer::executeResult(id, "again"));
                p.reply(r, Peer::execError(id, 23));
            }
            p.reply(r, Peer::executeResult(987654321, "never issued"));
            if (!ids.empty()) p.reply(r, Peer::execError(ids[0], 43));
            p.reply(r, Peer::executeResult(r.id, "ok"));
        } else {
            p.reply(r, Peer::executeResult(r.id, "ok"));
        }
    });
    ASSERT_NE(nullptr, login(server.port()));
    int live = FutureResult::_futureResults.load();
    for (int round = 0; round < 5; round++) {
        SCOPED_TRACE(round);
        // The last round's answered helper retires with the thread's next
        // batch or slice.
        ASSERT_TRUE(waitFor([] { return ExecHelper::_execHelpers.load() == 0; }));
        const int n = 20;
        for (int i = 0; i < n; i++)
            FutureResult::destroy(start(_session, "/", "hold", nullptr, 600));
        ASSERT_TRUE(waitFor([&] {
            std::lock_guard<std::mutex> g(m);
            return held.size() == static_cast<size_t>(n);
        }));
        ASSERT_EQ(n, ExecHelper::_execHelpers.load());
        Outcome o = finish(start(_session, "/", "answer", nullptr, 600));
        ASSERT_TRUE(o.complete);
        EXPECT_EQ(0, o.code);
        EXPECT_EQ("ok", o.text);
        // No deadline passes within the test: only the answers end them.
        EXPECT_TRUE(waitFor([] { return ExecHelper::_execHelpers.load() == 0; }))
            << ExecHelper::_execHelpers.load();
        EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults.load() == live; }))
            << FutureResult::_futureResults.load() << " live, want " << live;
        // And none of them is still counted as answerable where its answer
        // arrives, which would keep every later answer on the locked path.
        EXPECT_EQ(0, FutureResult::_answersOpen.load());
        Outcome next = finish(start(_session, "/", "other", nullptr, 600));
        EXPECT_EQ("ok", next.text);
    }
}

// Executes answered where their answers arrive retire their helpers on the
// exec-dir thread later; the loss of their connection, on its way there at
// the same time, finds them complete or gone and changes none of them.
TEST_F(NetClientExecTest, ALossRacingTheRetirementOfAnsweredHelpersChangesNoOutcome) {
    Peer server(peerOptions());
    ASSERT_NE(0, server.port());
    ASSERT_NE(nullptr, login(server.port()));
    int live = FutureResult::_futureResults.load();
    for (int round = 0; round < 10; round++) {
        SCOPED_TRACE(round);
        server.setFault(P::M_EXECUTE, Fault::None);
        std::vector<FutureResult*> answered;
        for (int i = 0; i < 30; i++) answered.push_back(start(_session, "/", "doIt", nullptr, 600));
        for (FutureResult* fr : answered) ASSERT_TRUE(completes(fr, 20000));
        server.setFault(P::M_EXECUTE, Fault::Reset);
        Outcome lost = finish(start(_session, "/", "doIt", nullptr, 600));
        ASSERT_TRUE(lost.complete);
        EXPECT_EQ(NetClientSPI::kLostStatus, lost.code);
        for (FutureResult* fr : answered) {
            Outcome o = finish(fr);
            EXPECT_EQ(0, o.code);
        }
    }
    EXPECT_TRUE(waitFor([] { return ExecHelper::_execHelpers.load() == 0; }))
        << ExecHelper::_execHelpers.load();
    EXPECT_TRUE(waitFor([&] { return FutureResult::_futureResults.load() == live; }))
        << FutureResult::_futureResults.load() << " live, want " << live;
}
