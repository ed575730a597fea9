#include "dir/execdirthread.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "dir/directory.h"
#include "dir/exechelper.h"
#include "dir/executeupdate.h"
#include "dir/futureresult.h"
#include "dir/timescale.h"
#include "runtime/log.h"
#include "runtime/sem.h"

std::atomic<ExecDirThread*> _execDirThread{nullptr};
int execDirThreadMemCleanup = 200000;

namespace {

// The calling thread's object while it is the exec-dir thread: asked on every
// post and every pass, so no type test of the thread object each time.
thread_local ExecDirThread* tCurrent = nullptr;

// Guards which thread serves and whether it still takes work. Never held
// while an operation runs.
// Never destroyed, like _lifeLock: posts and stops still come while the
// process exits.
constinit NoDestroy<CriticalBlock> _serveLockStore;
CriticalBlock& _serveLock = _serveLockStore.value;
ExecDirThread* _serving = nullptr;  // the thread that takes work, or null
// Serialises starts and stops, so a stop's join and the next start do not
// interleave. Outside _serveLock.
constinit NoDestroy<CriticalBlock> _lifeLockStore;
CriticalBlock& _lifeLock = _lifeLockStore.value;

// Exit stage (DaemonThread::stopAtExit): first, since its executes post to
// the directory-provider and coms threads.
constexpr int kExitStage = 10;

// Persistent or not, the thread ends at exit; it and its queues are kept, and
// later posts are refused.
void stopExecDirAtExit() {
    CriticalBlockGuard life(_lifeLock);
    DaemonThread::stopForExit(_execDirThread.load());
}

// The loop looks at its stop flag and its deferred deletions this often.
constexpr int kSliceMs = 100;

// The tick of the running executes.
constexpr int64_t kTickMs = 2500;

// Status of the executes still running when the thread ends: the sessions
// they belong to are gone, and nothing would ever run them again.
constexpr int kThreadGone = 39;

// The operations of remote execution. Each frees what it still holds when it
// is deleted unrun (a refused post), so nothing handed over is lost.

class NewExecuteOp : public ExecDirOp {
  public:
    explicit NewExecuteOp(ExecHelper* h) : _helper(h) {}
    ~NewExecuteOp() override { delete _helper; }
    void run() override {
        ExecHelper* h = _helper;
        _helper = nullptr;
        h->link();
        h->run();
    }

  private:
    ExecHelper* _helper;
};

// A pass of one helper, by id: the helper may have retired since the post.
class PassOp : public ExecDirOp {
  public:
    explicit PassOp(long long id) : _id(id) {}
    void run() override {
        if (ExecHelper* h = ExecHelper::findById(_id)) h->run();
    }

  private:
    long long _id;
};

class ResumeOp : public ExecDirOp {
  public:
    explicit ResumeOp(long long id) : _id(id) {}
    void run() override { ExecHelper::notifyAsyncResolveComplete(_id); }

  private:
    long long _id;
};

class RestartOp : public ExecDirOp {
  public:
    explicit RestartOp(const char* guid) : _guid(guid ? strdup(guid) : nullptr) {}
    ~RestartOp() override { free(_guid); }
    void run() override {
        // Hands the reconnection to a worker and returns at once.
        Directory::retryListeners();
        if (_guid != nullptr) ExecHelper::notifyRestart(_guid);
    }

  private:
    char* _guid;
};

class ResultUpdateOp : public ExecDirOp {
  public:
    explicit ResultUpdateOp(ResultUpdate* u) : _update(u) {}
    ~ResultUpdateOp() override {
        if (_update == nullptr) return;
        if (_update->reply != nullptr) FutureResult::destroy(_update->reply);
        delete _update->update;
        delete _update;
    }
    void run() override {
        ResultUpdate* u = _update;
        ExecHelper* h = ExecHelper::findById(u->id);
        if (h == nullptr) {
            if (_spi_debug) log(0, "execute: id: %lld no running execute, reply discarded", u->id);
            return;  // the destructor discards it
        }
        _update = nullptr;
        h->processUpdate(u);
    }

  private:
    ResultUpdate* _update;
};

// A connection requests went out on is lost: their executes end now. On the
// target of the replies, so a reply that arrived before the loss is taken
// first.
class ConnectionLostOp : public ExecDirOp {
  public:
    ConnectionLostOp(Connection* conn, int code) : _conn(conn), _code(code) {}
    // Run or refused, the end of answers it carries is taken.
    ~ConnectionLostOp() override { FutureResult::answersEndTaken(); }
    void run() override { ExecHelper::connectionLost(_conn, _code); }

  private:
    Connection* _conn;  // compared only
    int _code;
};

class FreeFrOp : public ExecDirOp {
  public:
    explicit FreeFrOp(FutureResult* fr) : _fr(fr) {}
    // Run or refused, the result is released.
    ~FreeFrOp() override { FutureResult::destroy(_fr); }
    void run() override {}

  private:
    FutureResult* _fr;
};

class SetTimeoutOp : public ExecDirOp {
  public:
    SetTimeoutOp(long long id, int seconds) : _id(id), _seconds(seconds) {}
    void run() override { ExecHelper::notifyTimeout(_id, _seconds); }

  private:
    long long _id;
    int _seconds;
};

class LookupCompleteOp : public ExecDirOp {
  public:
    LookupCompleteOp(long long id, FutureResult* lookup) : _id(id), _lookup(lookup) {}
    ~LookupCompleteOp() override {
        if (_lookup != nullptr) FutureResult::destroy(_lookup);
    }
    void run() override {
        FutureResult* lookup = _lookup;
        _lookup = nullptr;
        ExecHelper::lookupComplete(_id, lookup);
    }

  private:
    long long _id;
    FutureResult* _lookup;
};

// Shared with the waiter, which may have given up when the op runs.
struct SessionEnd {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
};

class DetachSessionOp : public ExecDirOp {
  public:
    DetachSessionOp(const Directory* session, std::shared_ptr<SessionEnd> end)
        : _session(session), _end(std::move(end)) {}
    // Run or refused, the waiter goes on.
    ~DetachSessionOp() override {
        std::lock_guard<std::mutex> g(_end->m);
        _end->done = true;
        _end->cv.notify_all();
    }
    void run() override { ExecHelper::detachSession(_session); }

  private:
    const Directory* _session;  // compared only
    std::shared_ptr<SessionEnd> _end;
};

class LocalCompleteOp : public ExecDirOp {
  public:
    explicit LocalCompleteOp(long long id) : _id(id) {}
    void run() override { ExecHelper::localComplete(_id); }

  private:
    long long _id;
};

}  // namespace

int64_t ExecDirOpTarget::execute(DeferredOp* op) {
    static_cast<ExecDirOp*>(op)->run();
    return 0;
}

void ExecDirOpTarget::processQueue() {
    AsyncOpTarget::processQueue();
    if (tCurrent != nullptr) tCurrent->retireAnswered();
}

bool ExecDirOpTarget::isEmpty() {
    CriticalBlockGuard g(_lock);
    return _head == nullptr;
}

ExecDirThread::ExecDirThread(bool persistent) : _persistent(persistent) {
    // Its owner joins and deletes it.
    _deleteOnExit = false;
}

ExecDirThread::~ExecDirThread() = default;

void ExecDirThread::stop() {
    if (_persistent.load() && !DaemonThread::exiting()) return;
    _stopRequested = true;
    if (_tc != nullptr) _tc->nudge();
}

void ExecDirThread::run() {
    tCurrent = this;
    _tc = ThreadContext::get();
    ExecDirOpTarget** targets[] = {&_executeOpTarget,      &_executeNewOpTarget,
                                   &_restartExecOpTarget,  &_attachOpTarget,
                                   &_asyncResolveOpTarget, &_resultUpdateOpTarget,
                                   &_freeFrOpTarget,       &_setTimeoutOpTarget};
    for (ExecDirOpTarget** t : targets) *t = new ExecDirOpTarget();
    _timer = new TimerEvent(this);
    {
        CriticalBlockGuard g(_serveLock);
        _serving = this;
    }
    setInitialized();
    _tc->addPerf("exec-dir");
    while (!_stopRequested.load()) {
        int64_t round = dirScaledMs(_persistent.load() ? execDirThreadMemCleanup : 2500);
        // Deferred deletions run after every slice, so a freed result does
        // not wait out the round.
        for (int64_t ran = 0; ran < round && !_stopRequested.load(); ran += kSliceMs) {
            Reactor::run(static_cast<int>(round - ran < kSliceMs ? round - ran : kSliceMs));
            retireAnswered();
            processLaterList();
        }
    }
    // What was posted runs now, and what that posts in turn. The thread stops
    // taking work only once every queue is empty, so a post refused after
    // that finds nothing of its kind still waiting to run: a caller that then
    // does the work itself comes after everything posted before.
    for (;;) {
        for (ExecDirOpTarget** t : targets) (*t)->processQueue();
        retireAnswered();
        ExecHelper::abandonAll(kThreadGone);
        processLaterList();
        CriticalBlockGuard g(_serveLock);
        bool empty = !_anyAnswered.load();
        for (ExecDirOpTarget** t : targets) empty = empty && (*t)->isEmpty();
        if (empty) {
            _serving = nullptr;
            break;
        }
    }
    processLaterList();
    // A later thread arms its own timer for the list.
    ExecHelper::timerSet = false;
    delete _timer;
    _timer = nullptr;
    for (ExecDirOpTarget** t : targets) {
        delete *t;
        *t = nullptr;
    }
}

void ExecDirThread::handleEvent(Event*) {
    retireAnswered();
    if (_spi_debug)
        log(0, "timer: FutureResults: %d, ExecHelpers: %d", FutureResult::_futureResults.load(),
            ExecHelper::_execHelpers.load());
    long long now = dirNowMs() / 1000;
    // The passes run on later turns of the loop, so a pass that retires its
    // helper never breaks this walk.
    for (ExecHelper* h = ExecHelper::_execList; h != nullptr; h = h->_next) {
        if (h->_wake || now > h->_deadline || h->hasResolverTimeout()) postAsyncResolve(h->_id);
    }
    if (ExecHelper::_execList != nullptr) {
        if (_spi_debug) log(0, "ExecList is not empty.  Resetting timer");
        _timer->set(static_cast<int>(dirScaledMs(kTickMs)));
    } else {
        if (_spi_debug) log(0, "ExecList is empty.  NOT resetting timer");
        ExecHelper::timerSet = false;
    }
    processLaterList();
}

void ExecDirThread::updatedExecList() {
    if (current() != this) {
        _vantrel_assert("_execDirThread->isSameThread()", "execdir", __LINE__);
        return;
    }
    if (ExecHelper::_execList == nullptr || ExecHelper::timerSet) return;
    ExecHelper::timerSet = true;
    _timer->set(static_cast<int>(dirScaledMs(kTickMs)));
}

ExecDirThread* ExecDirThread::ensureStarted(bool persistent) {
    CriticalBlockGuard life(_lifeLock);
    ExecDirThread* t = _execDirThread.load();
    if (t != nullptr) {
        if (persistent) t->_persistent = true;
        return t;
    }
    t = new ExecDirThread(persistent);
    t->start();
    _execDirThread = t;
    DaemonThread::stopAtExit(kExitStage, stopExecDirAtExit);
    return t;
}

void ExecDirThread::stopAndJoin() {
    CriticalBlockGuard life(_lifeLock);
    ExecDirThread* t = _execDirThread.load();
    if (t == nullptr || t->isPersistent()) return;
    if (t->isSameThread()) {
        _vantrel_assert("!_execDirThread->isSameThread()", __FILE__, __LINE__);
        return;
    }
    t->stop();
    t->join();
    _execDirThread = nullptr;
    delete t;
}

bool ExecDirThread::isCurrent() {
    return current() != nullptr;
}

ExecDirThread* ExecDirThread::current() {
    // Asked of the calling thread itself: right after its start the thread
    // may run posted work before `_execDirThread` names it.
    return tCurrent;
}

bool ExecDirThread::runLater(void* object, void (*fn)(void*)) {
    CriticalBlockGuard g(_serveLock);
    if (_serving == nullptr) return false;
    _serving->deleteLater(object, fn);
    if (_serving->_tc != nullptr) _serving->_tc->nudge();
    return true;
}

bool ExecDirThread::post(ExecDirOpTarget* ExecDirThread::*target, ExecDirOp* op) {
    {
        CriticalBlockGuard g(_serveLock);
        if (_serving != nullptr) {
            op->execute(_serving->*target);
            return true;
        }
    }
    // Outside the lock: what a refused operation frees may post again (a
    // released result queues its deletion here).
    delete op;
    return false;
}

bool ExecDirThread::postNewExecute(ExecHelper* helper) {
    return post(&ExecDirThread::_executeNewOpTarget, new NewExecuteOp(helper));
}

bool ExecDirThread::postExecute(long long id) {
    return post(&ExecDirThread::_executeOpTarget, new PassOp(id));
}

bool ExecDirThread::postRestart(const char* guid) {
    return post(&ExecDirThread::_restartExecOpTarget, new RestartOp(guid));
}

bool ExecDirThread::postResultUpdate(ResultUpdate* update) {
    return post(&ExecDirThread::_resultUpdateOpTarget, new ResultUpdateOp(update));
}

bool ExecDirThread::postAnswered(long long id) {
    // No wake-up: the result is complete, so nothing that runs on the thread
    // before the helper retires can change its outcome, and the caller's
    // next execute wakes the thread anyway.
    CriticalBlockGuard g(_serveLock);
    if (_serving == nullptr) return false;
    CriticalBlockGuard a(_serving->_answeredLock);
    _serving->_answered.push_back(id);
    _serving->_anyAnswered.store(true);
    return true;
}

void ExecDirThread::retireAnswered() {
    if (!_anyAnswered.load()) return;
    std::vector<long long> ids;
    {
        CriticalBlockGuard g(_answeredLock);
        ids.swap(_answered);
        _anyAnswered.store(false);
    }
    for (long long id : ids)
        if (ExecHelper* h = ExecHelper::findById(id)) h->removeList();
    // Its room serves the next answers.
    ids.clear();
    CriticalBlockGuard g(_answeredLock);
    if (_answered.empty()) _answered.swap(ids);
}

bool ExecDirThread::postConnectionLost(Connection* conn, int code) {
    return post(&ExecDirThread::_resultUpdateOpTarget, new ConnectionLostOp(conn, code));
}

bool ExecDirThread::postFreeFr(FutureResult* fr) {
    return post(&ExecDirThread::_freeFrOpTarget, new FreeFrOp(fr));
}

bool ExecDirThread::postSetTimeout(long long id, int seconds) {
    // Queued behind the new executes: a time-out set right after the
    // execute started must find its helper linked.
    return post(&ExecDirThread::_executeNewOpTarget, new SetTimeoutOp(id, seconds));
}

bool ExecDirThread::postAsyncResolve(long long id) {
    return post(&ExecDirThread::_asyncResolveOpTarget, new ResumeOp(id));
}

bool ExecDirThread::postLookupComplete(long long lookupId, FutureResult* lookup) {
    return post(&ExecDirThread::_executeOpTarget, new LookupCompleteOp(lookupId, lookup));
}

bool ExecDirThread::postLocalComplete(long long localId) {
    return post(&ExecDirThread::_resultUpdateOpTarget, new LocalCompleteOp(localId));
}

bool ExecDirThread::endSessionWork(const Directory* session) {
    if (session == nullptr) return true;
    if (isCurrent()) {
        ExecHelper::detachSession(session);
        return true;
    }
    auto end = std::make_shared<SessionEnd>();
    // Behind the new executes posted before, so those are linked when it
    // runs; a refused post has no thread running any.
    post(&ExecDirThread::_executeNewOpTarget, new DetachSessionOp(session, end));
    std::unique_lock<std::mutex> lk(end->m);
    if (end->cv.wait_for(lk, std::chrono::milliseconds(kSessionEndMs), [&] { return end->done; }))
        return true;
    log(0, "dispose: session %p: the exec-dir thread did not let go of it within %lld ms",
        static_cast<const void*>(session), static_cast<long long>(kSessionEndMs));
    return false;
}
