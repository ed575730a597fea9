#pragma once

// The exec-dir thread. Every execute of the directory and every resolution an
// execute needs run on this one thread; future results are freed on it and
// provider-side listener registrations are linked on it. Other threads reach
// it only through its asynchronous operation targets: the poster goes on at
// once and the target deletes the operation after it has run.
//
// One thread serves the process at a time. Client sessions share it: the first
// client start starts it, the end of the last client session stops it, and the
// next client start starts a new one, so no live session is ever left without
// it. The server's own session runs it in persistent mode, where it is never
// stopped but at process exit (DaemonThread::stopAtExit). A thread asked to
// end first runs what is queued; once its queues are empty it refuses posts,
// as when none runs, rather than leave them to wait in a queue nobody drains.

#include <atomic>
#include <cstdint>
#include <vector>

#include "runtime/event.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

class Connection;
class Directory;
class ExecHelper;
class FutureResult;
struct ResultUpdate;

// One operation for the exec-dir thread; run() is called on it, then the
// operation is deleted.
class ExecDirOp : public DeferredOp {
  public:
    virtual void run() = 0;
};

// The thread's targets all run their operations the same way; they differ in
// what is posted to them.
class ExecDirOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;
    // Runs what is queued, then retires the helpers answered meanwhile
    // (ExecDirThread::retireAnswered).
    void processQueue() override;
    // Nothing is queued.
    bool isEmpty();
};

class ExecDirThread : public DaemonThread, public EventHandler {
  public:
    explicit ExecDirThread(bool persistent);
    ~ExecDirThread() override;

    void run() override;
    // The timer of the running executes: every 2500 ms while `_execList` is
    // not empty, it posts a pass for each helper that is woken or late.
    void handleEvent(Event* e) override;
    // On the thread, after `_execList` changed: arms the timer when the list
    // is not empty and the timer is not armed.
    void updatedExecList();

    // Asks the thread to end; only when it is not persistent, or when the
    // process exits.
    void stop();
    void requestStop() override { stop(); }
    bool isPersistent() const { return _persistent.load(); }
    bool isSameThread() const { return pthread_equal(_threadId, pthread_self()); }

    // Any thread: the running thread, started first when there is none (in
    // persistent mode when asked; a running client thread asked for
    // persistence keeps running as persistent). Returns once it serves.
    static ExecDirThread* ensureStarted(bool persistent);
    // Any thread but the exec-dir thread: ends a non-persistent thread and
    // waits for it; what was posted before runs first. Does nothing for a
    // persistent thread or when none runs.
    static void stopAndJoin();
    // Any thread: whether it is the exec-dir thread that serves.
    static bool isCurrent();
    // The calling thread's object when it is the exec-dir thread, else null.
    static ExecDirThread* current();

    // Any thread: queues fn(object) to run on the thread and wakes it; false,
    // with nothing queued, when no thread serves (the caller then runs it).
    static bool runLater(void* object, void (*fn)(void*));
    // Any thread: posts `op` to the target chosen from the running thread's
    // (e.g. &ExecDirThread::_attachOpTarget); false, with `op` deleted, when
    // no thread serves.
    static bool post(ExecDirOpTarget* ExecDirThread::*target, ExecDirOp* op);

    // The work of remote execution, each on its target. Any thread; false
    // when no thread serves, and what was handed over is then freed (the
    // helper deleted, the result released, the update discarded).
    // A new helper: linked, the timer armed, its first pass run.
    static bool postNewExecute(ExecHelper* helper);
    // A pass of the helper of `id`, when there is one.
    static bool postExecute(long long id);
    // A provider of key `guid` connected (a copy is posted).
    static bool postRestart(const char* guid);
    // Takes `update`.
    static bool postResultUpdate(ResultUpdate* update);
    // The helper of `id` retires: its result was completed by its answer
    // where the answer arrived. The thread is not woken for it: the id waits
    // for the end of the thread's next batch of operations or of its slice.
    static bool postAnswered(long long id);
    // `conn` (compared only) is lost: every execute whose request went out
    // on it completes with `code`. Queued behind the replies posted before.
    // After FutureResult::endAnswersOn(conn), whose end it takes.
    static bool postConnectionLost(Connection* conn, int code);
    // FutureResult::destroy of `fr` on the thread.
    static bool postFreeFr(FutureResult* fr);
    // The helper of `id` gets deadline = now + seconds.
    static bool postSetTimeout(long long id, int seconds);
    // A pass of the helper of `id` (its asynchronous resolve was answered,
    // or the timer found it woken or late).
    static bool postAsyncResolve(long long id);
    // An asset lookup completed; takes `lookup` (it is released on the
    // thread).
    static bool postLookupComplete(long long lookupId, FutureResult* lookup);
    // A local provider's result completed.
    static bool postLocalComplete(long long localId);
    // Any thread: the executes of `session` (being disposed) let go of its
    // providers and of the session (ExecHelper::detachSession) before this
    // returns. Elsewhere than on the thread it waits for the pass in hand to
    // end, up to kSessionEndMs; false when it gave up (logged). True as well
    // when no thread serves: then no execute runs.
    static bool endSessionWork(const Directory* session);
    // Real time: a host frees its provider once dispose returns, so this
    // only bounds a pass that never ends.
    static constexpr int64_t kSessionEndMs = 60000;

    // Created by the thread when it starts, deleted when it ends; in the
    // globals of the same names while it serves.
    ExecDirOpTarget* _executeOpTarget = nullptr;
    ExecDirOpTarget* _executeNewOpTarget = nullptr;
    ExecDirOpTarget* _restartExecOpTarget = nullptr;
    ExecDirOpTarget* _attachOpTarget = nullptr;
    ExecDirOpTarget* _asyncResolveOpTarget = nullptr;
    ExecDirOpTarget* _resultUpdateOpTarget = nullptr;
    ExecDirOpTarget* _freeFrOpTarget = nullptr;
    ExecDirOpTarget* _setTimeoutOpTarget = nullptr;

    // Armed while executes run; on the thread only.
    TimerEvent* _timer = nullptr;

    // On the thread: retires the helpers of the ids postAnswered left, after
    // each batch of operations and each slice of the loop, so a run of sends
    // is not held up by them. An operation that reaches such a helper first
    // finds its result complete (or gone) and only retires it as well.
    void retireAnswered();

  private:
    // Ids of helpers whose results completed where their answers arrived.
    CriticalBlock _answeredLock;
    std::vector<long long> _answered;  // under _answeredLock
    std::atomic<bool> _anyAnswered{false};

    std::atomic<bool> _persistent;
    std::atomic<bool> _stopRequested{false};
    ThreadContext* _tc = nullptr;
};

// The thread that serves, or null.
extern std::atomic<ExecDirThread*> _execDirThread;
// How long a persistent thread's loop runs between its deferred deletions, in
// milliseconds; exported for the host.
extern int execDirThreadMemCleanup;
