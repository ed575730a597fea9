// Registering and reconnecting session listeners through their providers:
// ids, the listen that goes out, failed connects, confirmations that count
// only from the provider the listen went to, and reconnection that never
// blocks the thread that asks for it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dir/directory.h"
#include "dir/execdirthread.h"
#include "dir/listenerentry.h"
#include "dir/runtimestart.h"
#include "object/dirname.h"
#include "tests/dir/fakenet.h"
#include "tests/dir/spifixture.h"

namespace {

using fakenet::FakeNetProvider;
using fakenet::LocalProvider;
using spifix::RecordingDirListener;

// Upper bound in milliseconds for most waits on another thread. The waits end as soon as their
// condition holds, so the full 20 seconds are spent only when something has gone wrong.
constexpr int kWaitMs = 20000;

// Parses a name for a test, which owns the result. A parse failure is recorded with the status but
// does not end the test, so the caller goes on with a null pointer.
std::unique_ptr<DirName> nameOf(const char* text) {
    int status = 0;
    std::unique_ptr<DirName> name(DirName::createFromString(text, &status));
    EXPECT_NE(name, nullptr) << text << ": " << status;
    return name;
}

// A session over `provider` alone, with a principal of its own.
struct Session {
    // Destroying this member also drops the listeners registered through it. The provider is held
    // by plain pointer, so the tests declare it before the session and it is destroyed after it.
    Directory d;
    explicit Session(DirectorySPI* provider, const char* login = "u1") {
        d._provider = provider;
        d._principal = spifix::caller(login, "U@corp/u", "Staff@corp");
    }
};

// Looks only at entries still in the list. An entry removed in the middle of its reconnect is not
// seen, so true does not prove that the reconnection thread is idle.
bool noReconnectRunning() {
    CriticalBlockGuard g(_listenerCb);
    for (ListenerEntry* e = Directory::_listeners; e != nullptr; e = e->_next)
        if (e->_reconnecting) return false;
    return true;
}

// Until every queued reconnect has finished (bounded).
bool waitReconnectsDone() {
    // A test that calls this straight after retryListeners relies on the queued entries being
    // marked as reconnecting by then. Otherwise the first pass would report them as done.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    // The listener lock is taken anew for each pass and is free during the sleep, so polling does
    // not hold up other threads that need the list.
    while (!noReconnectRunning()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// False means either that no entry has this id or that the entry is not connected. A test that
// must tell the two apart has to look at the list itself.
bool isConnected(int id) {
    CriticalBlockGuard g(_listenerCb);
    ListenerEntry* e = ListenerEntry::findById(id);
    return e != nullptr && e->_connected;
}

class ListenerConnectTest : public ::testing::Test {
  protected:
    void TearDown() override {
        // If a reconnect is still running after the bound, the assertion leaves TearDown here, and
        // neither the stop nor the list check is made.
        ASSERT_TRUE(waitReconnectsDone());
        // The reconnection thread stops on request, as vantrel_close asks it.
        DaemonThread* t = ListenerEntry::takeReconnectThread();
        EXPECT_TRUE(s_stopServiceThread(t, 5000));
        // The lock is taken only after the thread has been stopped. Waiting for the thread with
        // the lock held could block a reconnect that needs it to finish.
        CriticalBlockGuard g(_listenerCb);
        // The list is static and outlives a test, so an entry left here would be picked up by the
        // next test that calls retryListeners.
        EXPECT_EQ(Directory::_listeners, nullptr) << "a test left a registration behind";
    }
};

TEST_F(ListenerConnectTest, ConsecutiveIdsAndTheListenCarriesTheLastComponent) {
    FakeNetProvider net("Dcorp");
    Session s(&net);
    RecordingDirListener a, b;
    auto name = nameOf("/host:name=\"a\"");
    // Reading the counter before registering gives the id the next entry will get. The counter is
    // shared by the whole process, so the tests compare against it and not against fixed numbers.
    int first = ListenerEntry::_nextListenerId;
    ASSERT_EQ(s.d.addListener(name.get(), &a, nullptr), 0);
    ASSERT_EQ(s.d.addListener(name.get(), &b, nullptr), 0);

    auto listens = net.sentListens();
    // This must end the test on a mismatch, because the next lines index both elements.
    ASSERT_EQ(listens.size(), 2u);
    EXPECT_EQ(listens[0].id, first);
    EXPECT_EQ(listens[1].id, first + 1);
    // The leading slash belongs to the whole name and is not part of the component that is sent.
    EXPECT_EQ(listens[0].entry, "host:name=\"a\"");
    // Unconnected until the provider confirms.
    EXPECT_FALSE(isConnected(first));
    EXPECT_TRUE(a.events().empty());
    // Both listeners are declared after the session and so are destroyed before it. Removing them
    // here keeps the session's entries from pointing at dead listeners.
    s.d.removeListener(&a);
    s.d.removeListener(&b);
}

TEST_F(ListenerConnectTest, RemovingTheMiddleOfThreeLeavesTheOthersRoutedAndKindThreeIgnored) {
    FakeNetProvider net("Dcorp");
    Session s(&net);
    RecordingDirListener l1, l2, l3;
    auto name = nameOf("/host:os=\"linux\"");
    int id1 = ListenerEntry::_nextListenerId;
    for (RecordingDirListener* l : {&l1, &l2, &l3})
        ASSERT_EQ(s.d.addListener(name.get(), l, nullptr), 0);
    // Confirming all three first gives each listener its "connected" event, so whatever differs
    // later comes from the removal.
    for (int id : {id1, id1 + 1, id1 + 2}) Directory::listenComplete(id, &net);
    s.d.removeListener(&l2);

    DirNameEntry e("host", "name", "x");
    // Each id gets one update of kind 0 and one of kind 3 for the same entry. For id1 the first
    // adds one "add" event and the second adds nothing, hence two events in total with
    // "connected".
    for (int id : {id1, id1 + 1, id1 + 2}) {
        Directory::processDirectoryUpdate(id, 0, &e, nullptr, nullptr);
        Directory::processDirectoryUpdate(id, 3, &e, nullptr, nullptr);
    }
    std::vector<std::string> want = {"connected", "add:host:name=\"x\":null"};
    EXPECT_EQ(l1.events(), want);
    // The update for the removed id finds no entry and is dropped, so this listener keeps only the
    // event from before its removal.
    EXPECT_EQ(l2.events(), std::vector<std::string>{"connected"});
    EXPECT_EQ(l3.events(), want);
    s.d.removeListener(&l1);
    s.d.removeListener(&l3);
}

TEST_F(ListenerConnectTest, AFailedConnectRemovesTheEntryAndReturnsTheStatus) {
    struct Case {
        int code;         // what the provider's resolve answers
        bool nullResult;  // 0 with no object
        int want;
    };
    // Status 23 comes back unchanged. Status 0 with a null object is not taken as success and
    // comes back as 15.
    for (Case c : {Case{23, false, 23}, Case{0, true, 15}}) {
        LocalProvider local;
        int listens = 0;
        local.onResolve = [&](const Endpoint*, DirectoryObject*, DirNameEntry*,
                              DirectoryObject*& out) {
            // In the first case an object is handed out along with the error, so the case also
            // shows that the status decides and not the presence of an object.
            out = c.nullResult ? nullptr : new DirectoryObject("never", nullptr);
            return c.code;
        };
        // The comma expression counts the call and then returns 0, so a listen that did go out
        // would succeed and show up in the count.
        local.onListen = [&](DirectoryObject*, DirNameEntry*, int) { return ++listens, 0; };
        Session s(&local);
        RecordingDirListener l;
        // With two components the group has to be resolved before the host part can be listened
        // on, which brings the connect to the failing resolve.
        auto name = nameOf("/group:name=\"g\"/host:os=\"linux\"");
        EXPECT_EQ(s.d.addListener(name.get(), &l, nullptr), c.want) << c.code;
        EXPECT_EQ(listens, 0);
        // No removeListener is needed after a failed connect. The guard is declared last, so it is
        // released before the session is destroyed.
        CriticalBlockGuard g(_listenerCb);
        EXPECT_EQ(Directory::_listeners, nullptr) << c.code;
    }
}

TEST_F(ListenerConnectTest, ALocalListenIsInEffectAtOnceAndNotAttachedAgainByAReconnect) {
    LocalProvider local;
    // Atomic because a listen can come from this thread, through addListener, or from the
    // reconnection thread.
    std::atomic<int> listens{0};
    local.onListen = [&](DirectoryObject*, DirNameEntry*, int) { return ++listens, 0; };
    Session s(&local);
    RecordingDirListener l;
    auto name = nameOf("/host:os=\"linux\"");
    int id = ListenerEntry::_nextListenerId;
    ASSERT_EQ(s.d.addListener(name.get(), &l, nullptr), 0);
    // No listenComplete was called: for this provider a listen that returns 0 is enough to connect
    // the entry.
    EXPECT_TRUE(isConnected(id));
    Directory::retryListeners();
    ASSERT_TRUE(waitReconnectsDone());
    EXPECT_EQ(listens.load(), 1);
    s.d.removeListener(&l);
}

TEST_F(ListenerConnectTest, OneLostAndOneConnectedAroundAReconnect) {
    FakeNetProvider lostNet("Dlost"), liveNet("Dlive");
    Session onLost(&lostNet), onLive(&liveNet);
    RecordingDirListener lost, live;
    auto name = nameOf("/host:os=\"linux\"");
    // Read separately before each registration, so each id is matched to its own provider below.
    int lostId = ListenerEntry::_nextListenerId;
    ASSERT_EQ(onLost.d.addListener(name.get(), &lost, nullptr), 0);
    int liveId = ListenerEntry::_nextListenerId;
    ASSERT_EQ(onLive.d.addListener(name.get(), &live, nullptr), 0);
    Directory::listenComplete(lostId, &lostNet);
    Directory::listenComplete(liveId, &liveNet);

    Directory::processDisconnect(&lostNet);
    lostNet.connected = false;  // its first reconnect is refused (11)
    Directory::retryListeners();
    ASSERT_TRUE(waitReconnectsDone());
    // The fake records a listen even when it refuses it: one from addListener and one from the
    // refused reconnect make two. The refusal leaves the entry registered for the next retry.
    ASSERT_EQ(lostNet.sentListens().size(), 2u);
    EXPECT_FALSE(isConnected(lostId));

    lostNet.connected = true;
    Directory::retryListeners();
    // The third listen must have gone out before it is confirmed below; the bounded wait turns a
    // missing one into a failure.
    ASSERT_TRUE(lostNet.sent.waitCount(3, kWaitMs));
    ASSERT_TRUE(waitReconnectsDone());
    Directory::listenComplete(lostId, &lostNet);
    EXPECT_TRUE(isConnected(lostId));
    // The refused attempt adds no event of its own, so the listener sees one loss and one return
    // however many retries lie between.
    EXPECT_EQ(lost.events(), (std::vector<std::string>{"connected", "lost", "connected"}));
    EXPECT_EQ(live.events(), std::vector<std::string>{"connected"});
    // The connected one was never sent again.
    EXPECT_EQ(liveNet.sentListens().size(), 1u);
    // A reconnect reuses the id given at registration, so confirmations and updates still find the
    // same entry.
    for (const auto& sent : lostNet.sentListens()) EXPECT_EQ(sent.id, lostId);
    onLost.d.removeListener(&lost);
    onLive.d.removeListener(&live);
}

TEST_F(ListenerConnectTest, AConfirmationFromAnotherProviderIsDropped) {
    FakeNetProvider net("Dcorp"), other("Dother");
    Session s(&net);
    RecordingDirListener l;
    auto name = nameOf("/host:os=\"linux\"");
    int id = ListenerEntry::_nextListenerId;
    ASSERT_EQ(s.d.addListener(name.get(), &l, nullptr), 0);
    // Neither a different provider nor a null one matches the provider the listen went to, so the
    // entry stays unconnected and no event is sent.
    Directory::listenComplete(id, &other);
    Directory::listenComplete(id, nullptr);
    EXPECT_FALSE(isConnected(id));
    EXPECT_TRUE(l.events().empty());
    // A loss of the other provider does not reach it either.
    Directory::processDisconnect(&other);
    // The right provider can still confirm after all of that, and the event list holds no "lost"
    // from the other provider's disconnect.
    Directory::listenComplete(id, &net);
    EXPECT_TRUE(isConnected(id));
    EXPECT_EQ(l.events(), std::vector<std::string>{"connected"});
    s.d.removeListener(&l);
}

TEST_F(ListenerConnectTest, AnEntryRemovedWhileItsReconnectWaitsIsNotTouched) {
    // The provider's resolve waits until the test has removed the entry.
    LocalProvider local;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, removed = false;
    int listens = 0;
    // Off during addListener, because that call resolves on the test thread, which would then wait
    // for a release only it can give. It is read outside the mutex, so it is atomic.
    std::atomic<bool> block{false};
    local.onResolve = [&](const Endpoint*, DirectoryObject*, DirNameEntry*, DirectoryObject*& out) {
        if (block) {
            std::unique_lock<std::mutex> g(m);
            entered = true;
            cv.notify_all();
            cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return removed; });
        }
        out = new DirectoryObject("Ggroup", nullptr);
        return 0;
    };
    local.onListen = [&](DirectoryObject*, DirNameEntry*, int) {
        std::lock_guard<std::mutex> g(m);
        ++listens;
        // Unlike a failed resolve, a refused listen does not fail addListener. The entry stays in
        // the list, unconnected, which makes it a candidate for retryListeners.
        return 11;  // refused: stays unconnected
    };
    Session s(&local);
    RecordingDirListener l;
    auto name = nameOf("/group:name=\"g\"/host:os=\"linux\"");
    ASSERT_EQ(s.d.addListener(name.get(), &l, nullptr), 0);
    block = true;
    Directory::retryListeners();
    {
        std::unique_lock<std::mutex> g(m);
        // The removal must fall inside the resolve. Without this wait the entry could be gone
        // before its reconnect had begun, and the test would show nothing.
        ASSERT_TRUE(cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return entered; }));
    }
    // This has to return while the resolve is still parked, since the release is given only
    // afterwards.
    s.d.removeListener(&l);
    {
        std::lock_guard<std::mutex> g(m);
        removed = true;
        cv.notify_all();
    }
    // The entry is gone, so only the thread's end tells that the connect
    // that uses this provider is over: a stop waits for it.
    DaemonThread* t = ListenerEntry::takeReconnectThread();
    ASSERT_TRUE(s_stopServiceThread(t, kWaitMs));
    std::lock_guard<std::mutex> g(m);
    // The one listen is from addListener. A second would mean the connect went on after its
    // resolve without checking that the entry still exists.
    EXPECT_EQ(listens, 1) << "no listen for an entry that is gone";
}

// A local provider whose resolve, once `block` is set, parks the calling
// (reconnection) thread until `release` is set, then calls `onRelease`; its
// listen is refused, so its entries stay unconnected.
struct ParkingProvider : LocalProvider {
    // Guards the two flags below. A wait on the condition variable gives it up, so the test thread
    // can set a flag while the resolve is parked.
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> block{false};
    // Runs with the mutex held and receives the lock, so that it can wait on the condition
    // variable itself.
    std::function<void(std::unique_lock<std::mutex>&)> onRelease;
    ParkingProvider() {
        onResolve = [this](const Endpoint*, DirectoryObject*, DirNameEntry*,
                           DirectoryObject*& out) {
            if (block) {
                std::unique_lock<std::mutex> g(m);
                entered = true;
                cv.notify_all();
                cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [this] { return release; });
                if (onRelease) onRelease(g);
            }
            out = new DirectoryObject("Ggroup", nullptr);
            return 0;
        };
        onListen = [](DirectoryObject*, DirNameEntry*, int) { return 11; };
    }
    bool waitEntered() {
        std::unique_lock<std::mutex> g(m);
        return cv.wait_for(g, std::chrono::milliseconds(kWaitMs), [this] { return entered; });
    }
    // The flag is not cleared again, so later resolves pass straight through even while `block` is
    // still set.
    void letGo() {
        std::lock_guard<std::mutex> g(m);
        release = true;
        cv.notify_all();
    }
};

TEST_F(ListenerConnectTest, AQueuedReconnectOfAnEntryConfirmedMeanwhileSendsNothing) {
    FakeNetProvider net("Dcorp");
    ParkingProvider parking;
    Session onNet(&net), onParking(&parking);
    RecordingDirListener queued, blocker;
    auto name = nameOf("/group:name=\"g\"/host:os=\"linux\"");
    int queuedId = ListenerEntry::_nextListenerId;
    auto direct = nameOf("/host:os=\"linux\"");
    // Left unconfirmed on purpose, so that the retry below queues this entry as well as the
    // blocker.
    ASSERT_EQ(onNet.d.addListener(direct.get(), &queued, nullptr), 0);
    // Newest first: the blocker's reconnect runs first and holds the thread.
    ASSERT_EQ(onParking.d.addListener(name.get(), &blocker, nullptr), 0);
    parking.block = true;
    Directory::retryListeners();
    ASSERT_TRUE(parking.waitEntered());
    // The confirmation arrives after the entry was queued but before its turn, since the blocker
    // still holds the only reconnection thread. The connect must therefore look at the entry again
    // when it starts.
    Directory::listenComplete(queuedId, &net);
    parking.letGo();
    ASSERT_TRUE(waitReconnectsDone());
    // A second listen would register it twice on the peer: each change twice.
    EXPECT_EQ(net.sentListens().size(), 1u);
    EXPECT_TRUE(isConnected(queuedId));
    onNet.d.removeListener(&queued);
    onParking.d.removeListener(&blocker);
}

TEST_F(ListenerConnectTest, ASessionGoingAwayWaitsForTheReconnectResolvingThroughIt) {
    ParkingProvider parking;
    // Both are read and written under the provider's mutex, as the resolve and the destroying
    // thread run at the same time.
    bool freed = false, freedDuringResolve = false;
    // Once released, the resolve gives a destructor that does not wait the
    // time to finish, and notes whether it did.
    parking.onRelease = [&](std::unique_lock<std::mutex>& g) {
        // The wait releases the mutex, so a destructor that returned early could get `freed` set
        // within the 300 ms. If the destructor waits for the reconnect, the time runs out and the
        // flag is still false.
        parking.cv.wait_for(g, std::chrono::milliseconds(300), [&] { return freed; });
        freedDuringResolve = freed;
    };
    // Held by pointer so that the destructor can be run at a chosen moment on another thread.
    auto s = std::make_unique<Session>(&parking);
    RecordingDirListener l;
    auto name = nameOf("/group:name=\"g\"/host:os=\"linux\"");
    ASSERT_EQ(s->d.addListener(name.get(), &l, nullptr), 0);
    parking.block = true;
    Directory::retryListeners();
    ASSERT_TRUE(parking.waitEntered());
    std::thread host([&] {
        // The release comes first because the destructor waits for the resolve. The other way
        // round, the resolve would stay parked until its own time limit.
        parking.letGo();
        s.reset();
        // Taken only after the session is gone. Holding it during the destruction would keep the
        // resolve from waking up.
        std::lock_guard<std::mutex> g(parking.m);
        freed = true;
        parking.cv.notify_all();
    });
    host.join();
    ASSERT_TRUE(waitReconnectsDone());
    std::lock_guard<std::mutex> g(parking.m);
    EXPECT_FALSE(freedDuringResolve) << "the session was freed under a reconnect using it";
}

// Reconnection asked for from each of the places that ask for it, with a
// provider whose listen waits for something only the asking thread delivers
// after the call: the confirmation (which takes the listener lock), or, on
// the exec-dir thread, an operation that thread runs. Connecting under the
// lock or on the asking thread would never finish; a watchdog ends the
// process rather than let the suite hang.
TEST_F(ListenerConnectTest, AReconnectWhoseListenWaitsForTheCallerDoesNotDeadlock) {
    // kRestart: a provider's connection completed, and the exec-dir thread's
    // restart reconnects while the test thread delivers.
    enum Caller { kHost, kIdleSweep, kExecDir, kRestart };
    for (Caller caller : {kHost, kIdleSweep, kExecDir, kRestart}) {
        SCOPED_TRACE(caller);
        struct WaitingProvider : FakeNetProvider {
            using FakeNetProvider::FakeNetProvider;
            std::mutex m;
            std::condition_variable cv;
            bool entered = false, delivered = false;
            std::atomic<bool> block{false};
            int listen(const Principal* p, DirectoryObject* o, DirNameEntry* e, int id) override {
                // The base call comes first, so the listen is already recorded when the thread
                // parks.
                int rv = FakeNetProvider::listen(p, o, e, id);
                if (block) {
                    std::unique_lock<std::mutex> g(m);
                    entered = true;
                    cv.notify_all();
                    // This wait has no time limit; the watchdog is what ends a run in which the
                    // delivery does not come.
                    cv.wait(g, [&] { return delivered; });
                }
                return rv;
            }
            // Once the listen waits: the confirmation, then its release.
            void deliver(int id) {
                {
                    std::unique_lock<std::mutex> g(m);
                    cv.wait(g, [&] { return entered; });
                }
                // Called without the provider's mutex, and before the release. If the waiting
                // listen held the listener lock, this call would block and the release would not
                // be reached.
                Directory::listenComplete(id, this);
                std::lock_guard<std::mutex> g(m);
                delivered = true;
                cv.notify_all();
            }
        } net("Dcorp");
        Session s(&net);
        RecordingDirListener l;
        auto name = nameOf("/host:os=\"linux\"");
        int id = ListenerEntry::_nextListenerId;
        ASSERT_EQ(s.d.addListener(name.get(), &l, nullptr), 0);
        // Set only after the first listen, which runs on this thread inside addListener and would
        // otherwise wait for itself.
        net.block = true;

        std::mutex dm;
        std::condition_variable dcv;
        bool done = false;
        std::thread watchdog([&] {
            std::unique_lock<std::mutex> g(dm);
            if (!dcv.wait_for(g, std::chrono::milliseconds(kWaitMs), [&] { return done; })) {
                fprintf(stderr, "reconnect deadlocked (caller %d)\n", caller);
                // Leaves without running destructors or exit handlers, which could block on the
                // very threads that are stuck.
                std::_Exit(1);
            }
        });

        // Asking and delivering happen on one thread in this order, so the request must return
        // before the listen it causes can be released.
        auto askAndDeliver = [&] {
            if (caller == kIdleSweep)
                Directory::testIdleProviders();
            else if (caller == kRestart)
                Directory::spiConnected("Dcorp");
            else
                Directory::retryListeners();
            net.deliver(id);
        };
        // The other two callers run without the exec-dir thread, so reconnecting must not depend
        // on it there.
        if (caller == kExecDir || caller == kRestart) ExecDirThread::ensureStarted(false);
        if (caller == kExecDir) {
            struct Run : ExecDirOp {
                std::function<void()> fn;
                void run() override { fn(); }
            };
            std::mutex rm;
            std::condition_variable rcv;
            bool ran = false;
            auto* op = new Run;
            op->fn = [&] {
                askAndDeliver();
                std::lock_guard<std::mutex> g(rm);
                ran = true;
                // Notifying with the mutex held keeps the waiter from returning and destroying the
                // condition variable while it is still in use.
                rcv.notify_all();
            };
            ASSERT_TRUE(ExecDirThread::post(&ExecDirThread::_executeOpTarget, op));
            std::unique_lock<std::mutex> g(rm);
            // The operation refers to locals of this block, so the block may not end before the
            // operation has finished with them.
            rcv.wait(g, [&] { return ran; });
        } else {
            askAndDeliver();
        }
        ASSERT_TRUE(waitReconnectsDone());
        {
            std::lock_guard<std::mutex> g(dm);
            done = true;
            dcv.notify_all();
        }
        watchdog.join();
        if (caller == kExecDir || caller == kRestart) ExecDirThread::stopAndJoin();

        EXPECT_TRUE(isConnected(id));
        EXPECT_EQ(l.events(), std::vector<std::string>{"connected"});
        // One listen from addListener and one from the reconnect. The confirmation came while the
        // second was still in progress, and its return must not undo the connected state.
        EXPECT_EQ(net.sentListens().size(), 2u);
        s.d.removeListener(&l);
    }
}

TEST_F(ListenerConnectTest, ASessionTakesItsRegistrationsWithIt) {
    FakeNetProvider net("Dcorp");
    // Declared outside the session's scope, so it can still be inspected once the session is gone.
    RecordingDirListener l;
    auto name = nameOf("/host:os=\"linux\"");
    int id = ListenerEntry::_nextListenerId;
    {
        Session s(&net);
        ASSERT_EQ(s.d.addListener(name.get(), &l, nullptr), 0);
    }
    // Nothing left to reconnect through the freed session.
    Directory::retryListeners();
    // The id no longer matches an entry, so the update is dropped and the null name entry does no
    // harm.
    Directory::processDirectoryUpdate(id, 0, nullptr, nullptr, nullptr);
    EXPECT_TRUE(l.events().empty());
    // Only the listen from addListener was sent; the retry found no entry to send again.
    EXPECT_EQ(net.sentListens().size(), 1u);
}

}  // namespace
