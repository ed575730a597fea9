#include "runtime/thr.h"

#include "runtime/log.h"
#include "runtime/perf.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

std::atomic<unsigned int*> _stat_sigother{nullptr};
std::atomic<unsigned int*> _stat_sigchld{nullptr};
std::atomic<unsigned int*> _stat_sig_wrong_thread{nullptr};
std::atomic<unsigned int*> _stat_children_reaped{nullptr};
std::atomic<unsigned int*> _stat_thread_pool_threads{nullptr};
std::atomic<unsigned int*> _stat_tp_queue_add{nullptr};
std::atomic<unsigned int*> _stat_tp_queue_remove{nullptr};
std::atomic<unsigned int*> _stat_dthreads_started{nullptr};
std::atomic<unsigned int*> _stat_dthreads_exited{nullptr};
std::atomic<unsigned int*> _stat_later_q_added{nullptr};
std::atomic<unsigned int*> _stat_later_q_removed{nullptr};
std::atomic<unsigned int*> _stat_np_add{nullptr};
std::atomic<unsigned int*> _stat_np_remove{nullptr};

ChildListener* DaemonThread::_childListener = nullptr;
bool DaemonThread::_server = false;
std::atomic<pthread_t> DaemonThread::_sigThread{0};
DaemonThread::SigEntry* DaemonThread::_sigList = nullptr;

namespace {

void checkFailed(const char* condition, int line) {
    _vantrel_assert(condition, "thr", line);
}

// The counters are shared with a watcher and bumped from many threads without
// a lock: an atomic add, so no count is lost (lock-free, so also safe in a
// signal handler).
// The pointer is loaded with acquire: it pairs with the release in
// s_bindPerfCounters, so the entry's zeroed count comes before our add.
void bump(const std::atomic<unsigned int*>& ref) {
    if (unsigned int* counter = ref.load(std::memory_order_acquire))
        __atomic_fetch_add(counter, 1u, __ATOMIC_RELAXED);
}

void setCounter(const std::atomic<unsigned int*>& ref, unsigned int value) {
    if (unsigned int* counter = ref.load(std::memory_order_acquire))
        __atomic_store_n(counter, value, __ATOMIC_RELAXED);
}

// Never destroyed: threads still running at exit may look it up.
ThreadLocalVar& daemonVar() {
    static ThreadLocalVar* _daemonVar = new ThreadLocalVar();
    return *_daemonVar;
}

// Linux keeps 32 and 33 for its thread library.
constexpr int kLastListedSignal = 31;

bool listable(int sig) {
    return sig >= 1 && sig <= kLastListedSignal;
}

// Runs only where a signal meant for the signal thread reached another thread
// (one that does not block it); async-signal-safe calls only.
void wrongThreadHandler(int) {
    if (pthread_equal(pthread_self(), DaemonThread::_sigThread.load(std::memory_order_relaxed)))
        return;
    int saved = errno;
    bump(_stat_sig_wrong_thread);
    static const char kText[] = "INCORRECT THREAD\n";
    ssize_t rc = write(STDOUT_FILENO, kText, sizeof kText - 1);
    (void)rc;
    errno = saved;
}

void emptyHandler(int) {}

// The stops registered for exit, by stage; under _exitLock. Never destroyed,
// like the lock: they are read while exit runs.
constexpr int kExitStops = 16;
struct ExitStop {
    int stage;
    void (*stop)();
    // The process that registered it: the child of a fork has none of the
    // threads its parent's stops would join (only the forking one).
    pid_t pid;
};
constinit NoDestroy<CriticalBlock> _exitLockStore;
CriticalBlock& _exitLock = _exitLockStore.value;
ExitStop _exitStops[kExitStops];
int _nExitStops = 0;
std::atomic<bool> _exiting{false};

void runExitStops() {
    // Every registration added this handler once; the first to run does all.
    if (_exiting.exchange(true, std::memory_order_acq_rel)) return;
    ExitStop stops[kExitStops];
    int n;
    {
        CriticalBlockGuard g(_exitLock);
        pid_t self = getpid();
        n = 0;
        for (int i = 0; i < _nExitStops; i++) {
            if (_exitStops[i].pid == self) stops[n++] = _exitStops[i];
        }
    }
    for (int i = 0; i < n; i++) stops[i].stop();
}

}  // namespace

// ---- exit

void DaemonThread::stopAtExit(int stage, void (*stop)()) {
    if (!stop) return;
    CriticalBlockGuard g(_exitLock);
    // A fork child's first registration drops what it inherited.
    pid_t self = getpid();
    int kept = 0;
    for (int i = 0; i < _nExitStops; i++) {
        if (_exitStops[i].pid == self) _exitStops[kept++] = _exitStops[i];
    }
    _nExitStops = kept;
    int at = 0;
    for (; at < _nExitStops; at++) {
        if (_exitStops[at].stop == stop) return;
        if (_exitStops[at].stage > stage) break;
    }
    if (_nExitStops == kExitStops) {
        checkFailed("_nExitStops < kExitStops", __LINE__);
        return;
    }
    for (int i = _nExitStops; i > at; i--) _exitStops[i] = _exitStops[i - 1];
    _exitStops[at] = ExitStop{stage, stop, self};
    _nExitStops++;
    // Registered anew with each stop: it must run before the destructors of
    // whatever was built before this thread kind started.
    atexit(runExitStops);
}

bool DaemonThread::stopForExit(DaemonThread* t, int ms) {
    if (!t) return true;
    t->_cb.lock();
    bool live = t->_created && !t->_joined && !t->_detached;
    t->_cb.unlock();
    if (!live || pthread_equal(t->_threadId, pthread_self())) return true;
    t->requestStop();
    if (t->joinFor(ms)) return true;
    log(0, "Thread did not stop within %d ms at exit: left running", ms);
    return false;
}

bool DaemonThread::exiting() {
    return _exiting.load(std::memory_order_acquire);
}

// ---- DaemonThread

DaemonThread::DaemonThread() {
    bump(_stat_dthreads_started);
}

DaemonThread::DaemonThread(Adopt)
    : _threadId(pthread_self()), _deleteOnExit(false), _started(true) {
    bump(_stat_dthreads_started);
}

DaemonThread::~DaemonThread() {
    processLaterList();
    _cb.lock();
    // A thread that deletes itself may get here before its starter has left
    // start().
    while (_created && !_started) _cb.wait(1000);
    _cb.unlock();
    bump(_stat_dthreads_exited);
}

void* DaemonThread::body(void* self) {
    DaemonThread* t = static_cast<DaemonThread*>(self);
    daemonVar().set(t);
    // The starter holds the block until it waits for the handshake: passing
    // through it makes _threadId, written after pthread_create, visible here.
    t->_cb.lock();
    t->_cb.unlock();
    t->run();
    // Before the exited flag, so that a join that returns at once finds the
    // body done with virtual calls.
    t->afterRun();
    t->_cb.lock();
    t->_exited = true;
    bool deleteOnExit = t->_deleteOnExit;
    bool detached = t->_detached;
    t->_cb.broadcast();
    t->_cb.unlock();
    if (deleteOnExit) {
        delete t;
        // Nobody joins a thread that frees its own object: without this its
        // stack would never be reclaimed.
        if (!detached) pthread_detach(pthread_self());
    }
    daemonVar().set(nullptr);
    return nullptr;
}

void DaemonThread::start() {
    _cb.lock();
    pthread_t tid;
    int rc = pthread_create(&tid, nullptr, body, this);
    if (rc != 0) {
        log(rc, "Error: pthread_create() fails");
        _cb.unlock();
        return;
    }
    _threadId = tid;
    _created = true;
    if (_detached) pthread_detach(tid);
    while (!_initialized) _cb.wait();
    _started = true;
    _cb.broadcast();
    // From here on the object may be gone.
    _cb.unlock();
}

void DaemonThread::setInitialized() {
    _cb.lock();
    _initialized = true;
    _cb.broadcast();
    _cb.unlock();
}

void DaemonThread::join() {
    _cb.lock();
    bool exited = _exited, created = _created, detached = _detached, joined = _joined;
    _cb.unlock();
    if (!created || joined) return;
    if (detached) {
        if (!exited) checkFailed("!_detached", __LINE__);
        return;
    }
    // Joined even when it has marked itself exited: that reclaims the system
    // thread, and the body is then surely done with the object.
    pthread_join(_threadId, nullptr);
    _cb.lock();
    _joined = true;
    _cb.broadcast();
    _cb.unlock();
}

bool DaemonThread::joinFor(int ms) {
    _cb.lock();
    if (!_created || _joined) {
        _cb.unlock();
        return true;
    }
    if (_detached) {
        _cb.unlock();
        checkFailed("!_detached", __LINE__);
        return false;
    }
    struct timespec deadline = CondBlock::deadlineIn(ms);
    while (!_exited && _cb.waitUntil(deadline)) {
    }
    bool exited = _exited;
    _cb.unlock();
    if (!exited) return false;
    join();
    return true;
}

void DaemonThread::cancelAndJoin() {
    _cb.lock();
    bool live = _created && !_joined && !_detached;
    _cb.unlock();
    if (!live) return;
    // The body's own locks are never taken here again: a cancelled thread may
    // have died inside one of them.
    pthread_cancel(_threadId);
    pthread_join(_threadId, nullptr);
}

void DaemonThread::setDetached() {
    _cb.lock();
    if (_detached) {
        _cb.unlock();
        checkFailed("!_detached", __LINE__);
        return;
    }
    _detached = true;
    bool exists = _created && !_joined;
    _cb.unlock();
    if (exists) pthread_detach(_threadId);
}

void DaemonThread::deleteLater(void* object, void (*fn)(void*)) {
    if (!fn) return;
    LaterEntry* e = new LaterEntry{object, fn, nullptr};
    CriticalBlockGuard g(_laterLock);
    e->next = _laterList;
    _laterList = e;
}

void DaemonThread::processLaterList() {
    for (;;) {
        _laterLock.enter();
        LaterEntry* list = _laterList;
        _laterList = nullptr;
        _laterLock.exit();
        if (!list) return;
        // Outside the lock: a deletion may queue another one, which the next
        // round of this loop takes.
        while (list) {
            LaterEntry* e = list;
            list = e->next;
            e->fn(e->object);
            delete e;
        }
    }
}

DaemonThread* DaemonThread::getCurrentThread() {
    return static_cast<DaemonThread*>(daemonVar().get());
}

MainDaemonThread::MainDaemonThread() : DaemonThread(Adopt{}) {}

// ---- signal thread

void DaemonThread::attachSignalHandler(int sig, EventHandler* h) {
    _sigList = new SigEntry{sig, h, _sigList};
}

namespace {

void awaitedSignals(sigset_t* set) {
    sigemptyset(set);
    sigaddset(set, SIGTERM);
    sigaddset(set, SIGCHLD);
}

}  // namespace

int DaemonThread::attachMainThread(ChildListener* listener, bool server) {
    daemonVar().set(new MainDaemonThread());
    _childListener = listener;
    _server = server;
    sigset_t set;
    awaitedSignals(&set);
    for (SigEntry* e = _sigList; e; e = e->next) {
        if (listable(e->sig)) sigaddset(&set, e->sig);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, signalThread, nullptr);
    pthread_attr_destroy(&attr);
    if (rc != 0) log(rc, "Error: pthread_create() fails");
    return rc;
}

void DaemonThread::reapChildren() {
    bump(_stat_sigchld);
    int status;
    struct rusage usage;
    pid_t pid;
    while ((pid = wait4(-1, &status, WNOHANG, &usage)) > 0) {
        bump(_stat_children_reaped);
        if (_childListener) _childListener->childExited(pid, status, &usage);
        removePerfPid(pid);
    }
}

void* DaemonThread::signalThread(void*) {
    daemonVar().set(new MainDaemonThread());
    _sigThread.store(pthread_self(), std::memory_order_relaxed);

    sigset_t set;
    awaitedSignals(&set);
    struct sigaction sa = {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = wrongThreadHandler;
    sa.sa_flags = SA_RESTART;
    for (SigEntry* e = _sigList; e; e = e->next) {
        if (!listable(e->sig) || e->sig == SIGTERM || e->sig == SIGCHLD) continue;
        sigaddset(&set, e->sig);
        sigaction(e->sig, &sa, nullptr);
    }
    sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    sa.sa_handler = emptyHandler;
    sa.sa_flags = 0;
    sigaction(SIGTERM, &sa, nullptr);

    for (;;) {
        if (_server) {
            // Server hosts wait for their children elsewhere and stop on their
            // own terms: nothing is awaited here, SIGTERM included.
            sleep(1);
            reapChildren();
            continue;
        }
        int sig = 0;
        if (sigwait(&set, &sig) != 0) continue;
        if (sig == SIGTERM) break;
        if (sig == SIGCHLD) {
            reapChildren();
            continue;
        }
        bump(_stat_sigother);
        for (SigEntry* e = _sigList; e; e = e->next) {
            if (e->sig == sig && e->handler) e->handler->handleEvent(nullptr);
        }
    }

    log(0, "Received request to shutdown...");
    s_fireShutdownHandlers();
    // Log lines are written as they are made; only stdio may still hold text.
    fflush(stdout);
    // No static destructors while the other threads still run.
    _exit(0);
}

// ---- deferred operations

int64_t DeferredOp::execute(OpTarget* target) {
    return target->doExecute(this);
}

OpTarget::OpTarget() : _ownerThread(pthread_self()), _event(this) {}

OpTarget::~OpTarget() {
    while (Record* r = take()) {
        if (r->done) {
            r->done->setError(1);  // the poster returns kOpTargetOwnerThread
        } else {
            delete r->op;
            delete r;
        }
    }
}

void OpTarget::handleEvent(Event*) {
    processQueue();
}

void OpTarget::post(Record* r) {
    r->next = nullptr;
    CriticalBlockGuard g(_lock);
    if (_tail) {
        _tail->next = r;
    } else {
        _head = r;
    }
    _tail = r;
    // Inside the queue lock, so the owner never counts a record it has not
    // been woken for.
    _event.advanceWriteCount();
    bump(_stat_np_add);
}

OpTarget::Record* OpTarget::take() {
    CriticalBlockGuard g(_lock);
    Record* r = _head;
    if (r) {
        _head = r->next;
        if (!_head) _tail = nullptr;
    }
    return r;
}

int64_t OpTarget::doExecute(DeferredOp* op) {
    if (isOwnerThread()) {
        // Only the owner runs the queue: the wait would never end.
        checkFailed("!isOwnerThread()", __LINE__);
        return kOpTargetOwnerThread;
    }
    // The record lives on the poster's stack: the poster outlives the run.
    DelayedEvent2 done;
    Record r{op, &done, nullptr};
    post(&r);
    done.waitResult();
    if (done._error) return kOpTargetOwnerThread;
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(done._value));
}

void OpTarget::processQueue() {
    while (Record* r = take()) {
        int64_t result = execute(r->op);
        // Frees the poster, whose stack holds the record: not touched after.
        r->done->setValue(reinterpret_cast<void*>(static_cast<intptr_t>(result)));
    }
    _event.advanceReadCount();
    bump(_stat_np_remove);
}

int64_t AsyncOpTarget::doExecute(DeferredOp* op) {
    post(new Record{op, nullptr, nullptr});
    return 0;
}

void AsyncOpTarget::processQueue() {
    while (Record* r = take()) {
        execute(r->op);
        delete r->op;
        delete r;
    }
    _event.advanceReadCount();
    bump(_stat_np_remove);
}

// ---- thread pools

ThreadPool::ThreadPool(int n) {
    setCounter(_stat_thread_pool_threads, n < 0 ? 0 : static_cast<unsigned int>(n));
    for (int i = 0; i < n; i++) (new ThreadPoolThread(this))->start();
}

void ThreadPool::queue(DeferredOp* op) {
    Node* node = new Node{op, nullptr};
    _cb.lock();
    bump(_stat_tp_queue_add);
    if (_tail) {
        _tail->next = node;
    } else {
        _head = node;
    }
    _tail = node;
    _cb.signal();
    _cb.unlock();
}

void ThreadPool::poolRun() {
    _cb.lock();
    // Parked for good once exit has begun: what an operation would touch may
    // be torn down under it. queue() wakes the worker, which parks again.
    while (!_head || DaemonThread::exiting()) _cb.wait();
    Node* node = _head;
    _head = node->next;
    if (!_head) _tail = nullptr;
    _cb.unlock();
    bump(_stat_tp_queue_remove);
    run(node->op);
    delete node->op;
    delete node;
}

void ThreadPoolThread::run() {
    setInitialized();
    for (;;) {
        processLaterList();
        _pool->poolRun();
    }
}
