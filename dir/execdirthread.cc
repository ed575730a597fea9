#include "dir/execdirthread.h"

#include "dir/timescale.h"
#include "runtime/log.h"
#include "runtime/sem.h"

std::atomic<ExecDirThread*> _execDirThread{nullptr};
int execDirThreadMemCleanup = 200000;

namespace {

// Guards which thread serves and whether it still takes work. Never held
// while an operation runs.
CriticalBlock _serveLock;
ExecDirThread* _serving = nullptr;  // the thread that takes work, or null
// Serialises starts and stops, so a stop's join and the next start do not
// interleave. Outside _serveLock.
CriticalBlock _lifeLock;

// The loop looks at its stop flag and its deferred deletions this often.
constexpr int kSliceMs = 100;

}  // namespace

int64_t ExecDirOpTarget::execute(DeferredOp* op) {
    static_cast<ExecDirOp*>(op)->run();
    return 0;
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
    if (_persistent.load()) return;
    _stopRequested = true;
    if (_tc != nullptr) _tc->nudge();
}

void ExecDirThread::run() {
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
            processLaterList();
        }
    }
    // What was posted runs now, and what that posts in turn. The thread stops
    // taking work only once every queue is empty, so a post refused after
    // that finds nothing of its kind still waiting to run: a caller that then
    // does the work itself comes after everything posted before.
    for (;;) {
        for (ExecDirOpTarget** t : targets) (*t)->processQueue();
        processLaterList();
        CriticalBlockGuard g(_serveLock);
        bool empty = true;
        for (ExecDirOpTarget** t : targets) empty = empty && (*t)->isEmpty();
        if (empty) {
            _serving = nullptr;
            break;
        }
    }
    processLaterList();
    delete _timer;
    _timer = nullptr;
    for (ExecDirOpTarget** t : targets) {
        delete *t;
        *t = nullptr;
    }
}

void ExecDirThread::handleEvent(Event*) {
    // The running executes' deadlines are checked here once remote execution
    // keeps its list on this thread; until then the timer is never armed.
    processLaterList();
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
    ExecDirThread* t = _execDirThread.load();
    return t != nullptr && t->isSameThread();
}

bool ExecDirThread::runLater(void* object, void (*fn)(void*)) {
    CriticalBlockGuard g(_serveLock);
    if (_serving == nullptr) return false;
    _serving->deleteLater(object, fn);
    if (_serving->_tc != nullptr) _serving->_tc->nudge();
    return true;
}

bool ExecDirThread::post(ExecDirOpTarget* ExecDirThread::*target, ExecDirOp* op) {
    CriticalBlockGuard g(_serveLock);
    if (_serving == nullptr) {
        delete op;
        return false;
    }
    op->execute(_serving->*target);
    return true;
}
