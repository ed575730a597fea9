// Executes whose owner let the result go, against the test peer over loopback
// TLS: once FutureResult::destroy is called no listener of that result is
// told anything again (progress, a reply, an error), a call already running
// ends before destroy returns, and a listener may let its own result go from
// inside its call. Both listener kinds are driven: one told on the exec-dir
// thread and one that only hands on, told on the connection's thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "coms/connection.h"
#include "dir/directory.h"
#include "dir/dirmessages.h"
#include "dir/execdirthread.h"
#include "dir/exechelper.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "dir/netclientspi.h"
#include "dir/providerfactory.h"
#include "object/dirname.h"
#include "tests/dir/netclientfixture.h"
#include "tests/dir/threadhold.h"
#include "tests/support/certfixture.h"
#include "tests/support/dirpeer.h"

namespace {

using execdirtest::ThreadHold;

using namespace netfix;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new netfix::Env(0.05, true));

// What a listener saw, kept apart from it so the test can read it whatever
// happened to the listener.
struct Calls {
    std::atomic<bool> released{false};  // set once destroy() has returned
    std::atomic<int> updates{0};
    std::atomic<int> completions{0};
    std::atomic<int> late{0};     // calls begun after destroy() returned
    std::atomic<int> overran{0};  // calls still running when it returned
    std::atomic<bool> inCall{false};
};

// Records each call; `hold` makes a progress call wait (bounded) for the
// release, so that destroy() meets a call in progress; `selfRelease` lets the
// result go from inside the first call.
class Listener : public FutureResultListener {
  public:
    Listener(Calls* seen, bool handsOn) : _seen(seen), _handsOn(handsOn) {}
    void onComplete(FutureResult* fr) override {
        enter();
        _seen->completions++;
        maybeRelease(fr);
        leave();
    }
    void onUpdate(FutureResult* fr, ExecuteUpdate*) override {
        enter();
        _seen->updates++;
        if (_holdMs > 0) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(_holdMs);
            // With destroy() waiting for this call, released never comes.
            while (!_seen->released.load() && std::chrono::steady_clock::now() < end)
                std::this_thread::yield();
        }
        maybeRelease(fr);
        leave();
    }
    bool handsOn() const override { return _handsOn; }

    int _holdMs = 0;
    bool _selfRelease = false;

  private:
    void enter() {
        if (_seen->released.load()) _seen->late++;
        _seen->inCall = true;
    }
    void leave() {
        _seen->inCall = false;
        if (_seen->released.load()) _seen->overran++;
    }
    void maybeRelease(FutureResult* fr) {
        if (!_selfRelease || _released) return;
        _released = true;
        FutureResult::destroy(fr);
    }

    Calls* _seen;
    bool _handsOn;
    bool _released = false;
};

FutureResult* start(Directory* session, const char* operation, FutureResultListener* listener) {
    FutureResult* fr = session->execute(nameOf("/").get(), listener, operation, nullptr);
    // Far off: only answers end these executes within a test.
    fr->_waitBlock.lock();
    fr->_timeout = 600;
    fr->_waitBlock.unlock();
    fr->notifyTimeout(600);
    return fr;
}

// The connection (from 1) on which the peer saw the execute of `id`; 0 when
// it did not see it within the wait.
int connOf(Peer& peer, long long id) {
    int conn = 0;
    waitFor(
        [&] {
            for (const dirpeer::Seen& s : peer.seen())
                if (s.wireCode == P::M_EXECUTE && s.id == id) conn = s.conn;
            return conn != 0;
        },
        20000);
    return conn;
}

// Nothing of an execute left: its helper retired and its result freed.
bool settled(int liveResults) {
    return waitFor(
        [&] {
            return ExecHelper::_execHelpers.load() == 0 &&
                   FutureResult::_futureResults.load() == liveResults;
        },
        20000);
}

class ReleasedListenerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        registerNetClientFactories();
        _peer = std::make_unique<Peer>(peerOptions());
        ASSERT_NE(0, _peer->port());
        const certs::Fixture& fx = certs::get();
        X509_up_ref(fx.principal.cert);
        EVP_PKEY_up_ref(fx.principal.key);
        int status = 0;
        std::string p = std::to_string(_peer->port());
        _session = Directory::startClientDirectoryService(nullptr, "127.0.0.1", p.c_str(),
                                                          fx.principal.cert, fx.principal.key,
                                                          &status);
        ASSERT_NE(nullptr, _session) << status;
    }
    void TearDown() override {
        if (_session != nullptr) Directory::dispose(_session);
        _peer.reset();
    }

    // A listener told on the exec-dir thread, and one that only hands on.
    static constexpr bool kKinds[] = {false, true};

    std::unique_ptr<Peer> _peer;
    Directory* _session = nullptr;
};

// The execute is answered only once the result is gone: the exec-dir thread
// is held, the owner lets the result go, and then a hostile peer sends
// progress, a reply, a second reply, an error and a reply to an id never
// issued. None of it reaches the listener; the helper still retires with the
// reply and the result is freed. A result kept meanwhile is answered and told
// as ever.
TEST_F(ReleasedListenerTest, AnswersAfterReleaseReachNoListener) {
    _peer->setHandler(P::M_EXECUTE, [](Peer& p, dirpeer::Request& r) {
        if (Peer::executeOperation(r) != "hold") p.reply(r, Peer::executeResult(r.id, "ok"));
    });
    int live = FutureResult::_futureResults.load();
    for (bool handsOn : kKinds) {
        SCOPED_TRACE(handsOn ? "hands on" : "on the thread");
        Calls seen;
        Calls keptSeen;
        Listener listener(&seen, handsOn);
        Listener keptListener(&keptSeen, handsOn);
        FutureResult* fr = start(_session, "hold", &listener);
        FutureResult* kept = start(_session, "hold", &keptListener);
        // Completes on the connection's thread behind the answers before it.
        FutureResult* marker = start(_session, "hold", nullptr);
        long long id = fr->_id;
        long long keptId = kept->_id;
        int conn = connOf(*_peer, id);
        ASSERT_NE(0, conn);
        ASSERT_EQ(conn, connOf(*_peer, keptId));
        ASSERT_EQ(conn, connOf(*_peer, marker->_id));
        {
            ThreadHold thread;
            thread.hold();
            FutureResult::destroy(fr);
            seen.released = true;
            ASSERT_TRUE(_peer->send(conn, Peer::executeUpdate(id, 1, 0.5, "late")));
            ASSERT_TRUE(_peer->send(conn, Peer::executeResult(id, "late")));
            ASSERT_TRUE(_peer->send(conn, Peer::executeResult(id, "again")));
            ASSERT_TRUE(_peer->send(conn, Peer::execError(id, 23)));
            ASSERT_TRUE(_peer->send(conn, Peer::executeResult(987654321, "never issued")));
            ASSERT_TRUE(_peer->send(conn, Peer::executeUpdate(keptId, 1, 0.5, "kept")));
            ASSERT_TRUE(_peer->send(conn, Peer::executeResult(keptId, "kept")));
            ASSERT_TRUE(_peer->send(conn, Peer::executeResult(marker->_id, "marker")));
            ASSERT_TRUE(completes(marker, 20000));
        }
        ASSERT_TRUE(completes(kept, 20000));
        EXPECT_TRUE(waitFor([&] { return keptSeen.completions.load() == 1; }));
        EXPECT_EQ(1, keptSeen.updates.load());
        FutureResult::destroy(kept);
        FutureResult::destroy(marker);
        EXPECT_TRUE(settled(live)) << ExecHelper::_execHelpers.load() << " helpers, "
                                   << FutureResult::_futureResults.load() << " results";
        EXPECT_EQ(0, seen.updates.load());
        EXPECT_EQ(0, seen.completions.load());
        EXPECT_EQ(0, seen.late.load());
    }
}

// destroy() called while the listener is inside a progress call returns only
// once that call has ended, so the owner may free the listener then; the
// reply after it is told to nobody.
TEST_F(ReleasedListenerTest, ReleaseWaitsForAListenerCallAlreadyRunning) {
    _peer->setExecuteProgress(1, 0);
    int live = FutureResult::_futureResults.load();
    for (bool handsOn : kKinds) {
        SCOPED_TRACE(handsOn ? "hands on" : "on the thread");
        Calls seen;
        Listener listener(&seen, handsOn);
        // Long enough for a destroy that does not wait to be seen returning.
        listener._holdMs = 500;
        FutureResult* fr = start(_session, "doIt", &listener);
        ASSERT_TRUE(waitFor([&] { return seen.inCall.load(); }, 20000));
        FutureResult::destroy(fr);
        seen.released = true;
        EXPECT_FALSE(seen.inCall.load());
        EXPECT_TRUE(settled(live));
        EXPECT_EQ(1, seen.updates.load());
        EXPECT_EQ(0, seen.completions.load());
        EXPECT_EQ(0, seen.overran.load());
        EXPECT_EQ(0, seen.late.load());
    }
}

// Release from another thread racing the progress and the reply, many times:
// whatever the order, no call begins after destroy() returned and none is
// still running when it does (TSan sees the listener's and the owner's
// accesses ordered).
TEST_F(ReleasedListenerTest, ReleaseRacingAnswersNeverLeavesACallBehind) {
    _peer->setExecuteProgress(3, 0);
    int live = FutureResult::_futureResults.load();
    for (bool handsOn : kKinds) {
        SCOPED_TRACE(handsOn ? "hands on" : "on the thread");
        Calls seen;
        int completed = 0;
        for (int round = 0; round < 100; round++) {
            seen.released = false;
            Listener listener(&seen, handsOn);
            FutureResult* fr = start(_session, "doIt", &listener);
            // Let go at a varying point: before any answer, among the
            // progress, around the reply.
            int spins = (round * 37) % 400;
            for (int i = 0; i < spins * 50; i++) std::this_thread::yield();
            FutureResult::destroy(fr);
            seen.released = true;
            if (seen.completions.load() > completed) completed = seen.completions.load();
            // The next round's listener is another object at the same place.
            ASSERT_TRUE(settled(live)) << round;
        }
        EXPECT_EQ(0, seen.late.load());
        EXPECT_EQ(0, seen.overran.load());
        // Some rounds were told (the race is real, not always won by release).
        EXPECT_GT(seen.updates.load() + seen.completions.load(), 0);
    }
}

// A listener that lets its own result go from inside its call does not wait
// for itself, and is told nothing after: released in the first progress
// call, it gets neither the later progress nor the reply; released in the
// completion call, the result is freed once that call returns.
TEST_F(ReleasedListenerTest, AListenerMayReleaseItsOwnResultFromInsideItsCall) {
    int live = FutureResult::_futureResults.load();
    struct Case {
        int progress;
        int updates;
        int completions;
    } cases[] = {{3, 1, 0}, {0, 0, 1}};
    for (bool handsOn : kKinds) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(handsOn ? "hands on" : "on the thread") + ", progress " +
                         std::to_string(c.progress));
            _peer->setExecuteProgress(c.progress, 0);
            Calls seen;
            Listener listener(&seen, handsOn);
            listener._selfRelease = true;
            start(_session, "doIt", &listener);
            EXPECT_TRUE(settled(live));
            EXPECT_EQ(c.updates, seen.updates.load());
            EXPECT_EQ(c.completions, seen.completions.load());
        }
    }
}

}  // namespace
