// Remote execution on the exec-dir thread: the road of an execute through a
// fake network provider (resolve, send, reply), replies matched by id and by
// connection, the tick and its deadlines, local providers, asset lookups that
// hold off the time-out, and the thread's guard against executes started on
// it. Times run at a hundredth of real time; the directory's clock stands
// still, and deadlines (whole seconds) are passed by moving it.

#include "dir/exechelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryobject.h"
#include "dir/execdirthread.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "dir/timescale.h"
#include "object/any.h"
#include "object/dirname.h"
#include "runtime/event.h"
#include "runtime/log.h"
#include "tests/dir/fakenet.h"
#include "tests/dir/threadhold.h"
#include "tests/support/certfixture.h"

namespace {

using execdirtest::ThreadHold;
using fakenet::FakeNetProvider;
using fakenet::LocalProvider;

Connection* const kConnA = reinterpret_cast<Connection*>(0x1000);
Connection* const kConnB = reinterpret_cast<Connection*>(0x2000);

template <class Pred>
bool eventually(Pred pred, int ms = 10000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Runs `fn` on the exec-dir thread and waits until it has run. Queued on
// `target` behind what was posted there before.
void onExecDir(std::function<void()> fn,
               ExecDirOpTarget* ExecDirThread::*target = &ExecDirThread::_executeOpTarget) {
    struct Op : ExecDirOp {
        std::function<void()> fn;
        std::atomic<bool>* done;
        void run() override {
            fn();
            *done = true;
        }
    };
    std::atomic<bool> done{false};
    auto* op = new Op;
    op->fn = std::move(fn);
    op->done = &done;
    ASSERT_TRUE(ExecDirThread::post(target, op));
    ASSERT_TRUE(eventually([&] { return done.load(); }));
}

bool isComplete(FutureResult* fr) {
    fr->_waitBlock.lock();
    bool c = fr->_complete;
    fr->_waitBlock.unlock();
    return c;
}

bool waitComplete(FutureResult* fr, int ms = 10000) {
    return eventually([&] { return isComplete(fr); }, ms);
}

// "error:<code>" or "int:<value>" or "text:<value>" or "none".
std::string outcome(FutureResult* fr) {
    fr->_waitBlock.lock();
    std::string s;
    if (!fr->_complete)
        s = "incomplete";
    else if (fr->_isError)
        s = "error:" + std::to_string(fr->_errorCode);
    else if (fr->_result == nullptr)
        s = "none";
    else if (fr->_result->getType() == Any::kInt32)
        s = "int:" + std::to_string(fr->_result->getInt32());
    else
        s = "value:" + spifix::text(fr->_result);
    fr->_waitBlock.unlock();
    return s;
}

struct CountingListener : FutureResultListener {
    void onComplete(FutureResult*) override { ++completes; }
    void onUpdate(FutureResult*, ExecuteUpdate* u) override {
        lastProgress = u->code;
        ++updates;
    }
    std::atomic<int> completes{0};
    std::atomic<int> updates{0};
    std::atomic<int> lastProgress{0};
};

FutureResult* reply(int value, bool complete = true) {
    auto* r = new FutureResult(nullptr);
    r->_result = new Any(value);
    r->_complete = complete;
    return r;
}

X509* certRef() {
    X509* x = certs::get().principal.cert;
    X509_up_ref(x);
    return x;
}
EVP_PKEY* keyRef() {
    EVP_PKEY* k = certs::get().principal.key;
    EVP_PKEY_up_ref(k);
    return k;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The helper's deadline, read on its thread; -1 when it has none.
long long helperDeadline(long long id) {
    long long d = -1;
    onExecDir([&] {
        if (ExecHelper* h = ExecHelper::findById(id)) d = h->_deadline;
    });
    return d;
}

bool helperRuns(long long id) {
    return helperDeadline(id) != -1;
}

// Moves the directory's clock past every deadline running now.
void passDeadlines(int64_t seconds = 120) {
    setDirClockOffsetMs(seconds * 1000);
}

class ExecTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setDirTimeScale(0.01);
        setDirClockOffsetMs(0);
        // Only passDeadlines moves it: no deadline passes while a loaded
        // machine is slow to run the test.
        setDirClockFrozen(true);
        Directory::init();
        _baseline = FutureResult::_futureResults.load();
    }
    void TearDown() override {
        for (FutureResult* fr : _results) FutureResult::destroy(fr);
        _results.clear();
        // What still runs times out, and every helper is freed before the
        // providers their resolutions hold.
        passDeadlines(10000);
        EXPECT_TRUE(eventually([] { return ExecHelper::_execHelpers.load() == 0; }))
            << ExecHelper::_execHelpers.load() << " helpers left";
        // Once the test's results are gone none is claimed where its answer
        // arrives: a count left over would send every later answer through
        // the results' lock, and one too few, or below zero, would too.
        EXPECT_TRUE(eventually([this] {
            return FutureResult::_futureResults.load() <= _baseline &&
                   FutureResult::_answersOpen.load() == 0;
        })) << FutureResult::_answersOpen.load() << " claimed, "
            << FutureResult::_futureResults.load() - _baseline << " results left";
        if (_session != nullptr) Directory::dispose(_session);
        _session = nullptr;
        _spi_debug = false;
        setLog(nullptr);
        setDirClockOffsetMs(0);
        setDirClockFrozen(false);
        setDirTimeScale(1);
    }

    // A client session of a domain of its own; its provider is a fake network
    // provider keyed (and named) "D" + the domain.
    FakeNetProvider* clientSession() {
        static int n = 0;
        _domain = "acme" + std::to_string(++n);
        int status = 0;
        _session = Directory::startClientDirectoryService(_domain.c_str(), nullptr, nullptr,
                                                          certRef(), keyRef(), &status);
        EXPECT_NE(_session, nullptr) << status;
        auto made = fakenet::madeSoFar();
        EXPECT_EQ(made.size(), 1u);
        return made.empty() ? nullptr : made[0].provider;
    }

    // The server's own session over a local provider.
    void serverSession(LocalProvider* provider) {
        _makeServerPrincipal = [] {
            return new Principal("1,`server,t`server@prod,t`", "d", "s", 0);
        };
        int status = 0;
        _session =
            Directory::startServerDirectoryService(provider, certRef(), keyRef(), "srv", &status);
        ASSERT_NE(_session, nullptr) << status;
    }

    // An execute the test frees at its end.
    FutureResult* execute(const char* name, const char* operation,
                          FutureResultListener* listener = nullptr, Any** args = nullptr) {
        int status = 0;
        DirName* dn = name[0] == 0 ? new DirName() : DirName::createFromString(name, &status);
        EXPECT_NE(dn, nullptr) << name << " " << status;
        FutureResult* fr = _session->execute(dn, listener, operation, args);
        delete dn;
        _results.push_back(fr);
        return fr;
    }

    // Logs what follows into a fresh file, with the traces on.
    std::string captureLog(const char* name) {
        std::string path = testing::TempDir() + "exechelper_" + name + ".log";
        remove(path.c_str());
        setLog(path.c_str());
        _spi_debug = true;
        return path;
    }

    fakenet::Factories _factories;
    // Outlives the session and every helper.
    LocalProvider _provider;
    std::string _domain;
    Directory* _session = nullptr;
    std::vector<FutureResult*> _results;
    int _baseline = 0;
};

TEST_F(ExecTest, AnExecuteResolvesSendsAndTakesTheReply) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    CountingListener listener;
    Any arg("x");
    Any* args[] = {&arg, nullptr};
    // The calling thread's principal goes with the request.
    std::unique_ptr<Principal> caller(spifix::caller("u", "U@corp/u", "g"));
    _session->substituteUser(caller.get());
    FutureResult* fr = execute("a:x=1", "doIt", &listener, args);
    _session->revertUser();
    ASSERT_TRUE(eventually([&] { return net->sentResolves().size() == 1; }));
    auto r = net->sentResolves()[0];
    EXPECT_EQ(r.parent, "D" + _domain);
    EXPECT_EQ(r.component, "a:x=\"1\"");
    ASSERT_TRUE(FakeNetProvider::answerResolve(r.eventId, "a-obj"));
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 1; }));
    auto e = net->sentExecutes()[0];
    EXPECT_EQ(e.id, fr->_id);
    EXPECT_EQ(e.object, "a-obj");
    EXPECT_EQ(e.operation, "doIt");
    EXPECT_EQ(e.arguments, std::vector<std::string>{"\"x\""});
    EXPECT_EQ(e.principal, caller->getPrincipalString());
    EXPECT_EQ(r.principal, caller->getPrincipalString());
    EXPECT_FALSE(isComplete(fr));

    Directory::executeComplete(fr->_id, reply(42), kConnA);
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "int:42");
    EXPECT_TRUE(eventually([&] { return listener.completes.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return !helperRuns(fr->_id); }));
}

TEST_F(ExecTest, FinalAnswersCompleteTheCallersResult) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    struct Case {
        const char* what;
        std::function<void(long long)> answer;
        std::string want;
    } cases[] = {
        {"status", [](long long id) { Directory::executeComplete(id, 23, kConnA); }, "error:23"},
        {"result", [](long long id) { Directory::executeComplete(id, reply(7), kConnA); }, "int:7"},
        // An undecodable reply arrives as null: the request is over.
        {"undecodable",
         [](long long id) {
             Directory::executeComplete(id, static_cast<FutureResult*>(nullptr), kConnA);
         },
         "error:14"},
        // A final reply that calls itself incomplete still ends the request.
        {"incomplete",
         [](long long id) { Directory::executeComplete(id, reply(8, false), kConnA); }, "int:8"},
    };
    for (const Case& c : cases) {
        size_t sent = net->sentExecutes().size();
        FutureResult* fr = execute("", "op");
        ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == sent + 1; })) << c.what;
        c.answer(fr->_id);
        ASSERT_TRUE(waitComplete(fr)) << c.what;
        EXPECT_EQ(outcome(fr), c.want) << c.what;
        EXPECT_TRUE(eventually([&] { return !helperRuns(fr->_id); })) << c.what;
    }
}

TEST_F(ExecTest, TwoRemoteComponentsCostOneRoundTripAndOneTryLaterEach) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    std::string path = captureLog("roundtrips");
    FutureResult* fr = execute("a:x=1/b:y=2", "op");
    ASSERT_TRUE(eventually([&] { return net->sentResolves().size() == 1; }));
    ASSERT_TRUE(FakeNetProvider::answerResolve(net->sentResolves()[0].eventId, "a-obj"));
    ASSERT_TRUE(eventually([&] { return net->sentResolves().size() == 2; }));
    auto second = net->sentResolves()[1];
    EXPECT_EQ(second.parent, "a-obj");
    EXPECT_EQ(second.component, "b:y=\"2\"");
    ASSERT_TRUE(FakeNetProvider::answerResolve(second.eventId, "b-obj"));
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 1; }));
    EXPECT_EQ(net->sentExecutes()[0].object, "b-obj");
    Directory::executeComplete(fr->_id, 0, kConnA);
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(net->sentResolves().size(), 2u);
    std::string log = readFile(path);
    std::string id = std::to_string(fr->_id);
    EXPECT_EQ(countOf(log, "execute: id: " + id + " try later -- waiting on resolver"), 2u) << log;
    EXPECT_EQ(countOf(log, "execute: id: " + id + " resolve OK"), 1u) << log;
}

TEST_F(ExecTest, AnUnconnectedProviderTimesOutAtTheFirstTickPastTheDeadline) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    net->connected = false;
    FutureResult* fr = execute("a:x=1", "op");
    long long deadline = helperDeadline(fr->_id);
    ASSERT_GT(deadline, 0);
    fr->_waitBlock.lock();
    EXPECT_EQ(fr->_deadline, deadline);
    fr->_waitBlock.unlock();
    // Ticks (25 ms) come and go; the whole-second deadline is not yet passed.
    setDirClockOffsetMs(deadline * 1000 - dirNowMs());
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(isComplete(fr));
    EXPECT_TRUE(net->sentResolves().empty());
    passDeadlines();
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "error:13");
}

TEST_F(ExecTest, ProgressDoesNotMoveTheDeadlineButSetTimeoutDoes) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    CountingListener listener;
    FutureResult* fr = execute("", "op", &listener);
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 1; }));
    long long deadline = helperDeadline(fr->_id);
    setDirClockOffsetMs(10000);
    Directory::executeUpdated(fr->_id, new ExecuteUpdate(5, 0.5, "half"), kConnA);
    ASSERT_TRUE(eventually([&] { return listener.updates.load() == 1; }));
    EXPECT_EQ(listener.lastProgress.load(), 5);
    EXPECT_EQ(helperDeadline(fr->_id), deadline);
    fr->_waitBlock.lock();
    EXPECT_GT(fr->_deadline, deadline) << "the caller's result learnt of the progress";
    fr->_waitBlock.unlock();

    // The caller's own extension reaches the helper.
    fr->notifyTimeout(60);
    ASSERT_TRUE(eventually([&] { return helperDeadline(fr->_id) > deadline + 5; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(isComplete(fr));
    passDeadlines(200);
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "error:13");
}

TEST_F(ExecTest, AResolveUnansweredPastItsOwnDeadlineEndsTheExecute) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    FutureResult* fr = execute("a:x=1", "op");
    ASSERT_TRUE(eventually([&] { return net->sentResolves().size() == 1; }));
    long long deadline = helperDeadline(fr->_id);
    // The execute may wait far longer than the resolve's 40 s.
    fr->notifyTimeout(1000000);
    ASSERT_TRUE(eventually([&] { return helperDeadline(fr->_id) > deadline + 100; }));
    passDeadlines();
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "error:13");
}

TEST_F(ExecTest, MustRestartFailsOnlyTheExecutesSentOnTheSameConnection) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    // Two others on the same connection: each one failed unlinks itself, so
    // the scan must not stop at the first.
    FutureResult* a1 = execute("", "op");
    FutureResult* a2 = execute("", "op");
    FutureResult* a3 = execute("", "op");
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 3; }));
    net->connection = kConnB;
    FutureResult* b1 = execute("", "op");
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 4; }));

    Directory::executeComplete(a1->_id, 43, kConnA);
    ASSERT_TRUE(waitComplete(a1));
    ASSERT_TRUE(waitComplete(a2));
    ASSERT_TRUE(waitComplete(a3));
    EXPECT_EQ(outcome(a1), "error:43");
    EXPECT_EQ(outcome(a2), "error:43");
    EXPECT_EQ(outcome(a3), "error:43");
    EXPECT_FALSE(isComplete(b1));
    EXPECT_TRUE(helperRuns(b1->_id));
    Directory::executeComplete(b1->_id, reply(3), kConnB);
    ASSERT_TRUE(waitComplete(b1));
    EXPECT_EQ(outcome(b1), "int:3");
}

// A result with only waiters, or with a listener that only hands it on,
// takes its reply (and the progress before it) on the thread the reply
// arrives on, while the exec-dir thread is busy; its helper retires later. A
// result with any other listener waits for the thread, where its listener is
// told, as ever. A second reply changes nothing.
TEST_F(ExecTest, AWaiterOnlyResultTakesItsReplyWhereItArrives) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    struct OnThread : FutureResultListener {
        explicit OnThread(bool handing) : handing(handing) {}
        void onComplete(FutureResult*) override {
            onExecDir = ExecDirThread::isCurrent();
            ++completes;
        }
        void onUpdate(FutureResult*, ExecuteUpdate*) override { ++updates; }
        bool handsOn() const override { return handing; }
        const bool handing;
        std::atomic<bool> onExecDir{false};
        std::atomic<int> completes{0};
        std::atomic<int> updates{0};
    } listener(false), handing(true);
    FutureResult* plain = execute("", "op");
    FutureResult* told = execute("", "op", &listener);
    FutureResult* handed = execute("", "op", &handing);
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 3; }));
    // The passes that sent are over.
    onExecDir([] {});
    ThreadHold thread;
    thread.hold();
    Directory::executeUpdated(plain->_id, new ExecuteUpdate(1, 0, "p"), kConnA);
    Directory::executeComplete(plain->_id, reply(5), kConnA);
    EXPECT_EQ(outcome(plain), "int:5");
    Directory::executeComplete(plain->_id, reply(6), kConnA);
    Directory::executeComplete(plain->_id, 23, kConnA);
    Directory::executeUpdated(handed->_id, new ExecuteUpdate(1, 0, "h"), kConnA);
    Directory::executeComplete(handed->_id, reply(8), kConnA);
    EXPECT_EQ(outcome(handed), "int:8");
    EXPECT_EQ(handing.updates.load(), 1);
    EXPECT_EQ(handing.completes.load(), 1);
    EXPECT_FALSE(handing.onExecDir.load());
    Directory::executeComplete(told->_id, reply(7), kConnA);
    EXPECT_FALSE(isComplete(told));
    thread.release();
    ASSERT_TRUE(waitComplete(told));
    EXPECT_EQ(outcome(told), "int:7");
    EXPECT_TRUE(eventually([&] { return listener.completes.load() == 1; }));
    EXPECT_TRUE(listener.onExecDir.load());
    EXPECT_EQ(outcome(plain), "int:5");
    EXPECT_FALSE(helperRuns(plain->_id));
    EXPECT_FALSE(helperRuns(told->_id));
    EXPECT_FALSE(helperRuns(handed->_id));
}

// Once a connection is lost or its peer restarts, a reply on it completes
// nothing where it arrives: the thread fails what was sent on it first.
TEST_F(ExecTest, NoReplyCompletesAResultWhereItArrivesAfterItsConnectionEnded) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    struct Case {
        const char* what;
        std::function<void(FutureResult* first)> end;
        const char* second;
    };
    const Case cases[] = {
        {"restart", [](FutureResult* first) { Directory::executeComplete(first->_id, 43, kConnA); },
         "error:43"},
        {"loss", [](FutureResult*) { Directory::spiConnectionLost(kConnA, 11); }, "error:11"},
    };
    for (const Case& c : cases) {
        size_t sent = net->sentExecutes().size();
        FutureResult* first = execute("", "op");
        FutureResult* second = execute("", "op");
        ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == sent + 2; })) << c.what;
        onExecDir([] {});
        ThreadHold thread;
        thread.hold();
        c.end(first);
        Directory::executeComplete(second->_id, reply(1), kConnA);
        EXPECT_FALSE(isComplete(second)) << c.what;
        thread.release();
        ASSERT_TRUE(waitComplete(second)) << c.what;
        EXPECT_EQ(outcome(second), c.second) << c.what;
    }
}

// The same when the connection ends while the next request on it is being
// sent: that request's answer is not taken where it arrives either, but
// behind the end on the thread, as before.
TEST_F(ExecTest, AnEndOfTheConnectionDuringASendKeepsItsAnswerOffTheDirectPath) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    struct Case {
        const char* what;
        std::function<void(FutureResult* first)> end;
        const char* second;
    };
    const Case cases[] = {
        {"restart", [](FutureResult* first) { Directory::executeComplete(first->_id, 43, kConnA); },
         "error:43"},
        {"loss", [](FutureResult*) { Directory::spiConnectionLost(kConnA, 11); }, "error:11"},
    };
    for (const Case& c : cases) {
        size_t sent = net->sentExecutes().size();
        FutureResult* first = execute("", "op");
        ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == sent + 1; })) << c.what;
        onExecDir([] {});
        ThreadHold thread;
        // The end is queued behind the hold, so the thread is held once the
        // send's pass is over and before it takes the end.
        net->duringSend = [&](long long) {
            thread.start(&ExecDirThread::_resultUpdateOpTarget);
            c.end(first);
        };
        FutureResult* second = execute("", "op");
        thread.waitHeld();
        Directory::executeComplete(second->_id, reply(1), kConnA);
        EXPECT_FALSE(isComplete(second)) << c.what;
        thread.release();
        ASSERT_TRUE(waitComplete(second)) << c.what;
        EXPECT_EQ(outcome(second), c.second) << c.what;
    }
    // Once the thread has taken those ends, answers complete where they
    // arrive again.
    size_t sent = net->sentExecutes().size();
    FutureResult* later = execute("", "op");
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == sent + 1; }));
    onExecDir([] {});
    ThreadHold thread;
    thread.hold();
    Directory::executeComplete(later->_id, reply(2), kConnA);
    EXPECT_EQ(outcome(later), "int:2");
    // The replies taken here and those dropped on the thread are released:
    // only the test's own results live on.
    thread.release();
    int live = _baseline + static_cast<int>(_results.size());
    EXPECT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == live; }))
        << FutureResult::_futureResults.load() << " live, want " << live;
}

// The owner let go of its result before the answer came: the answer still
// ends the request, so its helper lets go of its provider now, not at a
// deadline (the clock is frozen: none passes). Each final form, with and
// without a listener that only hands results on.
TEST_F(ExecTest, AFinalAnswerToAResultLetGoRetiresItsHelper) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    struct HandsOn : CountingListener {
        bool handsOn() const override { return true; }
    } handsOn;
    CountingListener waits;
    for (FutureResultListener* listener :
         {static_cast<FutureResultListener*>(&handsOn), static_cast<FutureResultListener*>(&waits)})
        for (bool status : {false, true}) {
            SCOPED_TRACE(status ? "status" : "result");
            size_t sent = net->sentExecutes().size();
            int live = FutureResult::_futureResults.load();
            DirName dn;
            FutureResult* fr = _session->execute(&dn, listener, "op", nullptr);
            long long id = fr->_id;
            ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == sent + 1; }));
            FutureResult::destroy(fr);
            ASSERT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == live; }));
            ASSERT_TRUE(helperRuns(id));
            if (status)
                Directory::executeComplete(id, 23, kConnA);
            else
                Directory::executeComplete(id, reply(5), kConnA);
            EXPECT_TRUE(eventually([&] { return !helperRuns(id); }));
            EXPECT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == live; }));
        }
    EXPECT_EQ(handsOn.completes.load() + waits.completes.load(), 0);
}

// A restart answered to a request whose result is gone already still ends
// the other requests sent on its connection: none of them gets an answer.
TEST_F(ExecTest, ARestartAnsweredToAResultLetGoEndsTheOthersOnItsConnection) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    int live = FutureResult::_futureResults.load();
    DirName dn;
    FutureResult* gone = _session->execute(&dn, nullptr, "op", nullptr);
    long long id = gone->_id;
    FutureResult* other = execute("", "op");
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 2; }));
    FutureResult::destroy(gone);
    ASSERT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == live + 1; }));
    Directory::executeComplete(id, 43, kConnA);
    ASSERT_TRUE(waitComplete(other));
    EXPECT_EQ(outcome(other), "error:43");
    EXPECT_FALSE(helperRuns(id));
    EXPECT_FALSE(helperRuns(other->_id));
}

TEST_F(ExecTest, AnswersForAnUnknownIdOrFromAnotherConnectionAreDroppedAndReleased) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    FutureResult* fr = execute("", "op");
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 1; }));
    int live = FutureResult::_futureResults.load();

    Directory::executeComplete(fr->_id, reply(1), kConnB);
    Directory::executeComplete(fr->_id, 23, kConnB);
    Directory::executeUpdated(fr->_id, new ExecuteUpdate(1, 0, "x"), kConnB);
    Directory::executeComplete(fr->_id + 1000, reply(2), kConnA);
    Directory::executeUpdated(fr->_id + 1000, new ExecuteUpdate(1, 0, "y"), kConnA);
    // Behind the answers on their target.
    onExecDir([] {}, &ExecDirThread::_resultUpdateOpTarget);
    EXPECT_FALSE(isComplete(fr));
    EXPECT_TRUE(helperRuns(fr->_id));
    // The dropped replies are freed.
    EXPECT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == live; }))
        << FutureResult::_futureResults.load() << " live, want " << live;

    Directory::executeComplete(fr->_id, reply(9), kConnA);
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "int:9");
}

TEST_F(ExecTest, ASendThatCannotGoOutIsTriedAgainWhenTheProviderConnects) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    for (int code : {11, -10}) {
        net->sendCode = code;
        FutureResult* fr = execute("", "op");
        ASSERT_TRUE(helperRuns(fr->_id));
        // The waits below stay well inside the deadline, however slow the
        // machine: at this time scale the default one is a fraction of a
        // second.
        long long deadline = helperDeadline(fr->_id);
        fr->notifyTimeout(1000);
        ASSERT_TRUE(eventually([&] { return helperDeadline(fr->_id) > deadline + 5; })) << code;
        net->sendCode = 0;
        // Ticks alone do not send again before the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        size_t sent = net->sentExecutes().size();
        EXPECT_FALSE(isComplete(fr)) << code;
        // Another provider's connection wakes nothing.
        Directory::spiConnected("Dother");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(net->sentExecutes().size(), sent) << code;
        Directory::spiConnected(("D" + _domain).c_str());
        ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == sent + 1; })) << code;
        EXPECT_EQ(net->sentExecutes().back().id, fr->_id);
        Directory::executeComplete(fr->_id, 0, kConnA);
        ASSERT_TRUE(waitComplete(fr)) << code;
    }
    // Any other refusal ends the execute.
    net->sendCode = 24;
    FutureResult* fr = execute("", "op");
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "error:24");
}

TEST_F(ExecTest, TheTimerIsArmedOnlyWhileExecutesRun) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    auto state = [] {
        bool set = false, scheduled = false;
        onExecDir([&] {
            ExecDirThread* t = ExecDirThread::current();
            set = ExecHelper::timerSet;
            CriticalBlockGuard g(t->_timer->_owningContext->_timerLock);
            scheduled = t->_timer->_scheduled;
        });
        return std::make_pair(set, scheduled);
    };
    EXPECT_EQ(state(), std::make_pair(false, false));
    FutureResult* fr = execute("", "op");
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 1; }));
    EXPECT_EQ(state(), std::make_pair(true, true));
    Directory::executeComplete(fr->_id, 0, kConnA);
    ASSERT_TRUE(waitComplete(fr));
    // The next tick finds the list empty and leaves the timer unarmed.
    ASSERT_TRUE(eventually([&] { return state() == std::make_pair(false, false); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(state(), std::make_pair(false, false));
    FutureResult* next = execute("", "op");
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 2; }));
    EXPECT_EQ(state(), std::make_pair(true, true));
    Directory::executeComplete(next->_id, 0, kConnA);
    ASSERT_TRUE(waitComplete(next));
}

TEST_F(ExecTest, ForceResetCompletesAtOnceWithZeroAndNoHelper) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    CountingListener listener;
    int helpers = ExecHelper::_execHelpers.load();
    FutureResult* fr = execute(("//domain:name=" + _domain).c_str(), "__force_reset", &listener);
    EXPECT_TRUE(isComplete(fr));
    EXPECT_EQ(outcome(fr), "int:0");
    EXPECT_EQ(listener.completes.load(), 1);
    EXPECT_EQ(ExecHelper::_execHelpers.load(), helpers);
    EXPECT_TRUE(net->sentExecutes().empty());
}

TEST_F(ExecTest, AnExecuteStartedOnTheExecDirThreadIsReportedUnlessItIsALookup) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    std::string path = captureLog("onthread");
    _spi_debug = false;
    std::vector<FutureResult*> started;
    onExecDir([&] {
        DirName name;
        started.push_back(_session->execute(&name, nullptr, "getAsset", nullptr));
        started.push_back(_session->execute(&name, nullptr, "getEndpointData", nullptr));
    });
    std::string log = readFile(path);
    EXPECT_EQ(log.find("Directory::execute called from exec-dir thread!"), std::string::npos)
        << log;
    EXPECT_EQ(log.find("assertion failure"), std::string::npos) << log;
    onExecDir([&] {
        DirName name;
        started.push_back(_session->execute(&name, nullptr, "doIt", nullptr));
    });
    log = readFile(path);
    EXPECT_NE(log.find("Directory::execute called from exec-dir thread!"), std::string::npos)
        << log;
    EXPECT_NE(log.find("|||== assertion failure: !_execDirThread->isSameThread()"),
              std::string::npos)
        << log;
    for (FutureResult* fr : started) _results.push_back(fr);
    // The lookups run as any execute.
    ASSERT_TRUE(eventually([&] { return net->sentExecutes().size() == 3; }));
    EXPECT_EQ(net->sentExecutes()[0].operation, "getAsset");
}

TEST_F(ExecTest, ALocalProviderCompletesAtOnceLaterOrWithAnError) {
    LocalProvider& provider = _provider;
    std::vector<std::thread> later;
    provider.onExecute = [&](DirectoryObject*, const char* op, Any**, FutureResult* r) {
        std::string what = op;
        if (what == "refuse") return 23;
        if (what == "refuseWithText") {
            // The error is in the result and returned as well.
            r->setError(23);
            r->_errorText = strdup("m");
            return 23;
        }
        if (what == "value") {
            r->_result = new Any(5);
            r->makeComplete();
        } else if (what == "error") {
            r->setError(28);
        } else if (what == "later") {
            // Kept past the return: held by a reference lock until done.
            r->addLock();
            later.emplace_back([r] {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                r->_waitBlock.lock();
                r->_result = new Any(6);
                r->_waitBlock.unlock();
                r->makeComplete();
                r->removeLock();
            });
        }
        return 0;
    };
    serverSession(&provider);
    struct Case {
        const char* op;
        std::string want;
    } cases[] = {
        {"value", "int:5"},
        {"error", "error:28"},
        {"refuse", "error:23"},
        {"refuseWithText", "error:23 m"},
        {"later", "int:6"}};
    for (const Case& c : cases) {
        CountingListener listener;
        FutureResult* fr = execute("", c.op, &listener);
        ASSERT_TRUE(waitComplete(fr)) << c.op;
        std::string got = outcome(fr);
        if (fr->_errorText) got += std::string(" ") + fr->_errorText;
        EXPECT_EQ(got, c.want) << c.op;
        EXPECT_TRUE(eventually([&] { return listener.completes.load() == 1; })) << c.op;
        EXPECT_TRUE(eventually([&] { return !helperRuns(fr->_id); })) << c.op;
    }
    for (auto& t : later) t.join();
    // Every local result is freed.
    for (FutureResult* fr : _results) FutureResult::destroy(fr);
    _results.clear();
    EXPECT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == _baseline; }));
}

TEST_F(ExecTest, ALocalResultCompletingAfterTheTimeoutIsReleased) {
    LocalProvider& provider = _provider;
    std::atomic<FutureResult*> kept{nullptr};
    provider.onExecute = [&](DirectoryObject*, const char*, Any**, FutureResult* r) {
        r->addLock();
        kept = r;
        return 0;
    };
    serverSession(&provider);
    FutureResult* fr = execute("", "slow");
    ASSERT_TRUE(eventually([&] { return kept.load() != nullptr; }));
    passDeadlines();
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "error:13");
    // The helper itself is freed before the provider finishes.
    EXPECT_TRUE(eventually([] { return ExecHelper::_execHelpers.load() == 0; }));
    // The provider finishes late: its result goes nowhere and is freed.
    FutureResult* r = kept.load();
    r->_waitBlock.lock();
    r->_result = new Any(1);
    r->_waitBlock.unlock();
    r->makeComplete();
    r->removeLock();
    // Behind the late completion's notice.
    onExecDir([] {}, &ExecDirThread::_resultUpdateOpTarget);
    EXPECT_EQ(outcome(fr), "error:13");
    FutureResult::destroy(fr);
    _results.clear();
    EXPECT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == _baseline; }));
}

TEST_F(ExecTest, AnOutstandingAssetLookupHoldsOffTheTimeoutUntilItEnds) {
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    net->connected = false;
    struct Case {
        bool fails;
        std::string want;
    } cases[] = {{true, "error:30"}, {false, "error:13"}};
    for (const Case& c : cases) {
        setDirClockOffsetMs(0);
        FutureResult* fr = execute("a:x=1", "op");
        // Stands for the lookup that provider opening starts.
        auto* lookup = new FutureResult(nullptr);
        ExecHelper* helper = nullptr;
        // Behind the new execute on its own target: the helper is linked.
        onExecDir(
            [&] {
                helper = ExecHelper::findById(fr->_id);
                if (helper != nullptr) helper->awaitLookup(lookup);
            },
            &ExecDirThread::_executeNewOpTarget);
        ASSERT_NE(helper, nullptr);
        passDeadlines();
        // A pass past the deadline, as the timer posts one, and its end.
        ASSERT_TRUE(ExecDirThread::postAsyncResolve(fr->_id));
        onExecDir([] {}, &ExecDirThread::_asyncResolveOpTarget);
        EXPECT_FALSE(isComplete(fr)) << c.fails;
        EXPECT_TRUE(helperRuns(fr->_id)) << c.fails;
        if (c.fails)
            lookup->setError(15);
        else
            lookup->makeComplete();
        helper->onComplete(lookup);
        ASSERT_TRUE(waitComplete(fr)) << c.fails;
        EXPECT_EQ(outcome(fr), c.want) << c.fails;
    }
    for (FutureResult* fr : _results) FutureResult::destroy(fr);
    _results.clear();
    // The lookups are released once they end.
    EXPECT_TRUE(eventually([&] { return FutureResult::_futureResults.load() == _baseline; }));
}

TEST_F(ExecTest, APassWhileTheAssetLookupRunsStartsNoSecondLookup) {
    LocalProvider& provider = _provider;
    std::atomic<int> lookups{0};
    std::atomic<FutureResult*> held{nullptr};
    provider.onResolve = [](const Endpoint*, DirectoryObject*, DirNameEntry* c,
                            DirectoryObject*& out) {
        out = new DirectoryObject(c->getStringAttributeValue("id"), nullptr);
        return 0;
    };
    // The asset record does not come yet.
    provider.onExecute = [&](DirectoryObject*, const char* op, Any**, FutureResult* r) {
        if (strcmp(op, "getAsset") != 0) return 21;
        ++lookups;
        r->addLock();
        held = r;
        return 0;
    };
    serverSession(&provider);
    FutureResult* fr = execute("//host:id=z1/x:", "op");
    ASSERT_TRUE(eventually([&] { return held.load() != nullptr; }));
    // A pass meanwhile (as a connection of the session's provider wakes it).
    ASSERT_TRUE(ExecDirThread::postExecute(fr->_id));
    onExecDir([] {});
    EXPECT_EQ(lookups.load(), 1);
    EXPECT_FALSE(isComplete(fr));
    // The one lookup fails: so does the execute.
    FutureResult* r = held.load();
    r->setError(21);
    r->removeLock();
    ASSERT_TRUE(waitComplete(fr));
    EXPECT_EQ(outcome(fr), "error:30");
    EXPECT_EQ(lookups.load(), 1);
}

TEST_F(ExecTest, ExecutesStillRunningWhenTheThreadEndsAreFailedNotLost) {
    if (_execDirThread.load() != nullptr && _execDirThread.load()->isPersistent())
        GTEST_SKIP() << "a server session of this process keeps the thread";
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    net->connected = false;
    CountingListener listener;
    FutureResult* fr = execute("a:x=1", "op", &listener);
    ASSERT_TRUE(helperRuns(fr->_id));
    int helpers = ExecHelper::_execHelpers.load();
    EXPECT_GE(helpers, 1);
    // The last client session ends and stops the thread.
    Directory::dispose(_session);
    _session = nullptr;
    EXPECT_EQ(_execDirThread.load(), nullptr);
    EXPECT_EQ(outcome(fr), "error:39");
    EXPECT_EQ(listener.completes.load(), 1);
    EXPECT_EQ(ExecHelper::_execHelpers.load(), helpers - 1);
}

TEST_F(ExecTest, AnExecuteWaitingOnItsAssetLookupWhenTheThreadEndsFailsAndFreesTheLookup) {
    if (_execDirThread.load() != nullptr && _execDirThread.load()->isPersistent())
        GTEST_SKIP() << "a server session of this process keeps the thread";
    FakeNetProvider* net = clientSession();
    ASSERT_NE(net, nullptr);
    // The "getAsset" lookup waits for the session's provider to connect.
    net->connected = false;
    FutureResult* fr = execute("//host:id=z1/x:", "op");
    ASSERT_TRUE(eventually([] { return ExecHelper::_execHelpers.load() == 2; }));
    Directory::dispose(_session);
    _session = nullptr;
    EXPECT_EQ(outcome(fr), "error:39");
    EXPECT_EQ(ExecHelper::_execHelpers.load(), 0);
    FutureResult::destroy(fr);
    _results.clear();
    EXPECT_EQ(FutureResult::_futureResults.load(), _baseline);
}

}  // namespace

namespace {

TEST(ExecNoThreadTest, WorkForAThreadThatDoesNotServeIsFreedOrRefused) {
    if (_execDirThread.load() != nullptr)
        GTEST_SKIP() << "an earlier test of this process left the thread";
    Directory::init();
    int live = FutureResult::_futureResults.load();
    // Answers are freed by the refused post (outside the thread's locks).
    Directory::executeComplete(1, reply(1), kConnA);
    Directory::executeUpdated(1, new ExecuteUpdate(1, 0, "x"), kConnA);
    Directory::executeComplete(1, 23, kConnA);
    Directory::spiConnected("Dx");
    EXPECT_EQ(FutureResult::_futureResults.load(), live);
    // An execute has no thread to run on.
    auto* session = new Directory();
    DirName name;
    FutureResult* fr = session->execute(&name, nullptr, "op", nullptr);
    EXPECT_EQ(outcome(fr), "error:39");
    EXPECT_EQ(ExecHelper::_execHelpers.load(), 0);
    FutureResult* none = session->execute(&name, nullptr, nullptr, nullptr);
    EXPECT_EQ(outcome(none), "error:24");
    FutureResult::destroy(fr);
    FutureResult::destroy(none);
    Directory::dispose(session);
    EXPECT_EQ(FutureResult::_futureResults.load(), live);
}

}  // namespace
