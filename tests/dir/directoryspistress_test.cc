// Notifications racing registrations: attaches through the exec-dir thread,
// the loss of the client connection they were made over, and sessions
// registering and dropping listeners, all while providers report changes.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dir/execdirthread.h"
#include "tests/dir/spifixture.h"

using namespace spifix;

namespace {

class CountingListener : public DirectoryListener {
  public:
    void onObjectAdded(const DirNameEntry*, const Attributes*, const Acl*) override { adds++; }
    void onObjectDeleted(const DirNameEntry*, const Attributes*) override {}
    void onObjectModified(const DirNameEntry*, const Attributes*, const Acl*) override {}
    void onLostConnection() override {}
    void onConnected() override {}
    std::atomic<int> adds{0};
};

}  // namespace

TEST(DirectorySPIStress, NotifiesRaceAttachesAndLostConnections) {
    Directory::init();
    ASSERT_NE(ExecDirThread::ensureStarted(false), nullptr);
    RemotePair pair;
    ASSERT_TRUE(pair.open());
    std::atomic<int> received{0};
    pair.client.onMessage = [&](Connection*, Message*) {
        received++;
        return 0;
    };
    TestSPI spi;
    std::unique_ptr<Principal> reader(caller("u1", "U@corp/u", "Staff@corp"));
    CountingListener local, churn;
    int localId = ListenerEntry::registerListener(nullptr, nullptr, &local, nullptr)->_id;
    DirNameEntry listened("host", "name", "a");
    DirectoryObject parent("Dparent", nullptr);
    std::atomic<bool> stop{false};
    constexpr int kAttaches = 60;
    constexpr int kLocalEvery = 4;

    std::thread attacher([&] {
        for (int i = 0; i < kAttaches; i++) {
            spi.attachListener(reader.get(), pair.s, &parent, &listened, 1000 + i, i % 2 == 0);
            if (i % kLocalEvery == 0) spi.listen(nullptr, &parent, &listened, localId);
            std::this_thread::yield();
        }
    });
    auto notifier = [&](const char* name) {
        Acl acl(kReadableByU);
        DirNameEntry a("host", "name", name);
        DirNameEntry* entries[] = {&a, &a, &a};
        Acl* acls[] = {&acl, &acl, &acl};
        Attributes* attributes[] = {nullptr, nullptr, nullptr};
        for (int i = 0; i < 100; i++) {
            spi.notifyDirectoryAdd(&a, nullptr, &acl);
            spi.notifyDirectoryModified(3, entries, attributes, acls);
        }
    };
    std::thread n1(notifier, "a"), n2(notifier, "b");
    std::thread closer([&] {
        while (!stop.load()) {
            DirectorySPI::closeListenersOnLost(pair.s);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::thread sessions([&] {
        for (int i = 0; i < 200; i++) {
            ListenerEntry::registerListener(nullptr, nullptr, &churn, nullptr);
            ListenerEntry::unregisterListener(&churn);
        }
    });
    attacher.join();
    n1.join();
    n2.join();
    sessions.join();
    stop = true;
    closer.join();
    // What was posted runs before the thread ends.
    ExecDirThread::stopAndJoin();

    // Every local registration is in place: one more add reaches the
    // listener once per registration.
    int before = local.adds.load();
    DirNameEntry a("host", "name", "a");
    Acl acl(kReadableByU);
    spi.notifyDirectoryAdd(&a, nullptr, &acl);
    EXPECT_EQ(local.adds.load() - before, (kAttaches + kLocalEvery - 1) / kLocalEvery);
    EXPECT_EQ(churn.adds.load(), 0);

    // After the last loss no registration holds the connection, so both
    // sides are deleted once destroyed.
    DirectorySPI::closeListenersOnLost(pair.s);
    {
        CriticalBlockGuard g(DirectorySPI::_dCb);
        for (auto* e = DirectorySPI::_dirListeners; e != nullptr; e = e->next)
            EXPECT_EQ(e->connection, nullptr);
    }
    pair.close();
    EXPECT_TRUE(connfix::waitConnections(0, 20000));
    ListenerEntry::unregisterListener(&local);
}
