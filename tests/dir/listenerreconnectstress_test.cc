// Registrations come and go while reconnects run on their own thread and
// confirmations, losses and updates arrive from other threads: nothing is
// touched after it is removed and nothing is left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "dir/directory.h"
#include "dir/listenerentry.h"
#include "dir/runtimestart.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "tests/dir/fakenet.h"
#include "tests/dir/spifixture.h"

namespace {

TEST(ListenerReconnectStressTest, ChurnAgainstReconnectsConfirmationsAndLosses) {
    // Declared before the session that points to it, so it is destroyed after that session.
    fakenet::FakeNetProvider net("Dcorp");
    Directory session;
    session._provider = &net;
    std::unique_ptr<DirName> name(DirName::createFromString("/host:os=\"linux\"", nullptr));
    ASSERT_NE(name, nullptr);
    // Read before any thread starts, so that the provider thread can guess the churners' ids: 3
    // churners of 300 rounds use the 900 ids from here on.
    int firstId = ListenerEntry::_nextListenerId;
    constexpr int kChurners = 3;
    constexpr int kRounds = 300;

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kChurners; t++) {
        threads.emplace_back([&] {
            spifix::RecordingDirListener listeners[4];
            for (int i = 0; i < kRounds; i++) {
                auto& l = listeners[i % 4];
                if (session.addListener(name.get(), &l, nullptr) != 0) ADD_FAILURE();
                // Runs in every third round on the slot used two rounds earlier: round 3 removes
                // slot 1, while round 0 names slot 2, which is not registered yet. Additions
                // outnumber removals, so one listener can hold several entries.
                if (i % 3 == 0) session.removeListener(&listeners[(i + 2) % 4]);
            }
            // Each listener is unregistered until nothing is found, because the array dies with
            // this thread's stack.
            for (auto& l : listeners)
                while (ListenerEntry::unregisterListener(&l)) {
                }
        });
    }
    std::thread retry([&] {
        while (!stop) {
            Directory::retryListeners();
            std::this_thread::yield();
        }
    });
    std::thread provider([&] {
        DirNameEntry e("host", "name", "x");
        unsigned k = 0;
        while (!stop) {
            // The id may be not yet given out or already removed; such calls must do no harm.
            int id = firstId + static_cast<int>(k++ % (kChurners * kRounds));
            Directory::listenComplete(id, &net);
            Directory::processDirectoryUpdate(id, static_cast<int>(k % 4), &e, nullptr, nullptr);
            if (k % 50 == 0) Directory::processDisconnect(&net);
        }
    });
    // The churners finish while the other two threads still run, so even the last removals meet
    // reconnects and losses.
    for (auto& t : threads) t.join();
    stop = true;
    retry.join();
    provider.join();

    // Reconnects still queued find their entries gone.
    DaemonThread* t = ListenerEntry::takeReconnectThread();
    // Stopped before the list is read, so no reconnect is still at work on it.
    EXPECT_TRUE(s_stopServiceThread(t, 20000));
    CriticalBlockGuard g(_listenerCb);
    EXPECT_EQ(Directory::_listeners, nullptr);
    EXPECT_EQ(ListenerEntry::findById(firstId), nullptr);
}

}  // namespace
