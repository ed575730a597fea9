// Resolutions opening and reusing providers on several threads while the idle
// sweep runs without pause: a provider a resolution has taken is never
// deleted under it, and a marked one is never taken.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/resolvecontext.h"
#include "object/dirname.h"
#include "runtime/sem.h"
#include "tests/dir/fakenet.h"

namespace {

std::atomic<int> _made{0};

// Idle from the start, so every sweep that finds one unused marks it.
DirectorySPI* makeIdle(Directory*, const char*, const char*, const char*, Attributes*,
                       const char* key, const RSA*) {
    auto* p = new fakenet::FakeNetProvider(key);
    p->idle = true;
    _made++;
    return p;
}

TEST(OpenProviderStress, TheSweepNeverDeletesOrHandsOutAProviderInUse) {
    Directory::init();
    fakenet::LocalProvider root;
    auto* session = new Directory();
    session->_provider = &root;
    setNetworkProviderFactory(makeIdle);

    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        while (!stop.load()) Directory::testIdleProviders();
    });
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; t++) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 1500; i++) {
                std::string text = "//domain:name=s" + std::to_string((i + t) % 3);
                int error = 0;
                std::unique_ptr<DirName> n(DirName::createFromString(text.c_str(), &error));
                ResolveContext rc(session, n.get(), nullptr);
                if (Directory::resolveToDomain(&rc, nullptr, nullptr) != 0) {
                    failures++;
                    continue;
                }
                // Still alive (the sanitizers see a deleted one) and held.
                char* s = rc._spi->toString();
                bool held;
                bool marked;
                {
                    CriticalBlockGuard g(rc._spi->_lock);
                    held = rc._spi->_lockCount > 0;
                    marked = rc._spi->_markedForDeletion;
                }
                if (!held || marked || s == nullptr || s[0] != 'D') failures++;
                free(s);
            }
        });
    }
    for (auto& w : workers) w.join();
    stop = true;
    sweeper.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_GT(_made.load(), 3) << "the sweep never retired a provider: the race did not run";

    delete session;
    setNetworkProviderFactory(nullptr);
    for (;;) {
        Directory::ProviderEntry* e;
        {
            CriticalBlockGuard g(_providerCb);
            e = Directory::_providerList;
            if (e == nullptr) break;
            Directory::unlinkProvider(nullptr, e);
        }
        delete e->provider;
        free(e->key);
        delete e;
    }
}

}  // namespace
