// A host that disposes its server session and frees the provider it gave the
// server start at once, while the exec-dir thread is still busy with that
// provider. Its own binary: the server start leaves the exec-dir thread
// persistent for the process.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "coms/comsthread.h"
#include "coms/connection.h"
#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/directoryspi.h"
#include "dir/execdirthread.h"
#include "dir/exechelper.h"
#include "dir/futureresult.h"
#include "object/dirname.h"
#include "object/dirnameentry.h"
#include "tests/support/certfixture.h"

namespace {

bool waitFor(const std::function<bool()>& done, int ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// What the tests steer the provider with; outlives every provider.
struct Steer {
    // execute(): 0 keeps the result pending (held, see `held`), else the
    // status it returns.
    int answer = 0;
    // execute() waits for this before it answers.
    std::atomic<bool> open{true};
    std::atomic<bool> entered{false};
    std::atomic<FutureResult*> held{nullptr};
};
Steer steer;

// The host's provider: resolves every component and runs executes itself,
// on the exec-dir thread. Nothing of it is read once execute() has begun to
// wait, so a provider freed meanwhile is noticed only where the directory
// touches it.
class HostProvider : public DirectorySPI {
  public:
    int resolve(const Endpoint*, const Principal*, DirectoryObject*, DirNameEntry*,
                DirectoryObject*& result) override {
        result = new DirectoryObject("thing", nullptr);
        return 0;
    }
    int search(const Endpoint*, const Principal*, SearchHelper*, DirectoryObject*, DirNameEntry*,
               const char*, DirectoryEnumeration*) override {
        return 21;
    }
    int execute(const Principal*, DirectoryObject*, const char*, Any**,
                FutureResult* result) override {
        steer.entered = true;
        while (!steer.open.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (steer.answer != 0) return steer.answer;
        // Completed later by the test, as a provider that answers later holds it.
        result->addLock();
        steer.held = result;
        return 0;
    }
    int getAttributes(const Principal*, DirectoryObject*, Attributes*&) override { return 21; }
    int getAcl(const Principal*, DirectoryObject*, Acl*&) override { return 21; }
};

Principal* serverPrincipal() {
    return new Principal("1,`server,t`server@prod,t`", "d", "s", 0);
}

Directory* serve(DirectorySPI* provider) {
    _makeServerPrincipal = serverPrincipal;
    X509* x = certs::get().leaf.cert;
    X509_up_ref(x);
    EVP_PKEY* k = certs::get().leaf.key;
    EVP_PKEY_up_ref(k);
    return Directory::startServerDirectoryService(provider, x, k, "srv", nullptr);
}

DirName* thingName() {
    auto* n = new DirName();
    n->append(new DirNameEntry("thing"));
    return n;
}

int outcome(FutureResult* fr) {
    fr->_waitBlock.lock();
    int code = fr->_complete ? fr->_errorCode : -1;
    fr->_waitBlock.unlock();
    return code;
}

class ServerDisposeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        steer.answer = 0;
        steer.open = true;
        steer.entered = false;
        steer.held = nullptr;
        _helpers = ExecHelper::_execHelpers.load();
    }
    // Every helper has been deleted: its deferred deletion ran too.
    void TearDown() override {
        EXPECT_TRUE(waitFor([&] { return ExecHelper::_execHelpers.load() == _helpers; }, 20000));
        if (FutureResult* h = steer.held.exchange(nullptr)) {
            h->makeComplete();
            h->removeLock();
        }
    }
    int _helpers = 0;
};

// The execute waits on the provider's own result, holding a lock on the
// provider, when the host disposes the session and frees the provider. The
// provider then completes the result it held: the directory must not touch
// the freed provider when the execute ends.
TEST_F(ServerDisposeTest, AnExecuteWaitingOnTheProviderLetsGoOfItBeforeDisposeReturns) {
    auto* provider = new HostProvider();
    Directory* s = serve(provider);
    ASSERT_NE(s, nullptr);
    std::unique_ptr<DirName> name(thingName());
    FutureResult* fr = s->execute(name.get(), nullptr, "op", nullptr);
    ASSERT_TRUE(waitFor([] { return steer.held.load() != nullptr; }, 20000));
    Directory::dispose(s);
    delete provider;
    // Its session is gone: the caller hears so at once.
    EXPECT_TRUE(waitFor([&] { return outcome(fr) >= 0; }, 20000));
    EXPECT_EQ(39, outcome(fr));
    FutureResult* held = steer.held.exchange(nullptr);
    held->makeComplete();
    held->removeLock();
    FutureResult::destroy(fr);
}

// The exec-dir thread is inside a call of the provider when the host
// disposes the session: dispose returns only once that call is over, so the
// host frees nothing the thread still uses.
TEST_F(ServerDisposeTest, DisposeWaitsForTheProviderCallInHand) {
    auto* provider = new HostProvider();
    Directory* s = serve(provider);
    ASSERT_NE(s, nullptr);
    steer.answer = 21;
    steer.open = false;
    std::unique_ptr<DirName> name(thingName());
    FutureResult* fr = s->execute(name.get(), nullptr, "op", nullptr);
    ASSERT_TRUE(waitFor([] { return steer.entered.load(); }, 20000));
    std::atomic<bool> freed{false};
    std::thread host([&] {
        Directory::dispose(s);
        delete provider;
        freed = true;
    });
    // The dispose has asked the thread to let go and waits behind the call.
    ExecDirThread* t = _execDirThread.load();
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(waitFor([&] { return freed.load() || !t->_executeNewOpTarget->isEmpty(); }, 20000));
    EXPECT_FALSE(freed.load()) << "dispose returned while the provider was in a call";
    steer.open = true;
    host.join();
    EXPECT_TRUE(waitFor([&] { return outcome(fr) >= 0; }, 20000));
    EXPECT_EQ(21, outcome(fr));
    FutureResult::destroy(fr);
}

// A listener told on the exec-dir thread disposes the session and frees the
// provider: no wait there (it would wait for itself), and the other execute
// of the session, still waiting on the provider, lets go of it at once.
TEST_F(ServerDisposeTest, DisposeFromAListenerOnTheExecDirThread) {
    auto* provider = new HostProvider();
    Directory* s = serve(provider);
    ASSERT_NE(s, nullptr);
    std::unique_ptr<DirName> name(thingName());
    FutureResult* waiting = s->execute(name.get(), nullptr, "op", nullptr);
    ASSERT_TRUE(waitFor([] { return steer.held.load() != nullptr; }, 20000));

    struct Disposer : FutureResultListener {
        Directory* session;
        HostProvider* provider;
        std::atomic<bool> onThread{false};
        std::atomic<bool> done{false};
        void onComplete(FutureResult*) override {
            onThread = ExecDirThread::isCurrent();
            Directory::dispose(session);
            delete provider;
            done = true;
        }
        void onUpdate(FutureResult*, ExecuteUpdate*) override {}
    } disposer;
    disposer.session = s;
    disposer.provider = provider;
    steer.answer = 21;
    FutureResult* failing = s->execute(name.get(), &disposer, "op", nullptr);
    ASSERT_TRUE(waitFor([&] { return disposer.done.load(); }, 20000));
    EXPECT_TRUE(disposer.onThread.load());
    EXPECT_EQ(21, outcome(failing));
    EXPECT_TRUE(waitFor([&] { return outcome(waiting) >= 0; }, 20000));
    EXPECT_EQ(39, outcome(waiting));
    FutureResult* held = steer.held.exchange(nullptr);
    held->makeComplete();
    held->removeLock();
    FutureResult::destroy(failing);
    FutureResult::destroy(waiting);
}

// The host disposes the session on the coms thread (from a connection's
// callback): the exec-dir thread needs nothing of that thread to let go, so
// dispose returns there too.
TEST_F(ServerDisposeTest, DisposeOnTheComsThread) {
    auto* provider = new HostProvider();
    Directory* s = serve(provider);
    ASSERT_NE(s, nullptr);
    std::unique_ptr<DirName> name(thingName());
    FutureResult* fr = s->execute(name.get(), nullptr, "op", nullptr);
    ASSERT_TRUE(waitFor([] { return steer.held.load() != nullptr; }, 20000));
    ASSERT_TRUE(ensureComsThread());
    struct Host {
        Directory* session;
        HostProvider* provider;
        std::atomic<bool> onComs{false};
        std::atomic<bool> done{false};
    } host{s, provider};
    _comsThread.load()->deleteLater(&host, [](void* p) {
        auto* h = static_cast<Host*>(p);
        h->onComs = DaemonThread::getCurrentThread() == _comsThread.load();
        Directory::dispose(h->session);
        delete h->provider;
        h->done = true;
    });
    ASSERT_TRUE(waitFor([&] { return host.done.load(); }, 20000));
    EXPECT_TRUE(host.onComs.load());
    EXPECT_TRUE(waitFor([&] { return outcome(fr) >= 0; }, 20000));
    EXPECT_EQ(39, outcome(fr));
    FutureResult* held = steer.held.exchange(nullptr);
    held->makeComplete();
    held->removeLock();
    FutureResult::destroy(fr);
}

}  // namespace
