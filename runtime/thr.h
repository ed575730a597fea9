// Threads, deferred operations, thread pools and the signal thread.
//
// Every thread the runtime starts is a DaemonThread. start() returns only once
// the new thread has called setInitialized() from its run(), so a starter may
// use what run() set up. A thread with delete-on-exit (the default) frees its
// own object when run() returns, but never before its starter has left start(),
// and detaches itself, since nobody may join it; a creator that clears the flag
// joins and deletes the thread itself. Each thread also keeps a list of
// deferred deletions: any thread may queue one with deleteLater(), and the
// owning thread runs them with processLaterList(), newest first, so that
// objects that belong to a thread are freed on it.
//
// Work passes between threads as a DeferredOp posted to an OpTarget. The target
// belongs to the thread that constructs it (its owner), which must run its
// reactor loop: the owner drains the queue in posting order from the target's
// count event and calls execute() for each operation. A poster to an OpTarget
// waits for the result and keeps its operation; a poster to an AsyncOpTarget
// goes on at once and hands the operation over, and the target deletes it after
// it has run. A ThreadPool serves one queue with a fixed set of worker threads
// and deletes each operation after its run(). Operations are deleted through
// DeferredOp's virtual destructor, so a derived operation's destructor runs and
// may free what it holds. No runtime lock is held while an operation, a
// deletion function or a reactor handler runs.
//
// Process exit. A process may end at any moment while service threads work:
// exit() or a return from main runs the atexit handlers and the static
// destructors, newest first, on the exiting thread while the other threads go
// on. So three rules hold together. First, every service thread that uses a
// library or a global with a destructor is stopped and joined at exit before
// any of them is torn down: its starter registers a stop with stopAtExit()
// when the thread starts, and since atexit handlers and static destructors
// run in reverse order of registration, the stops run before the destructor
// of every global built before that start. Second, what such a thread may
// still touch afterwards, or that was built after its start (a function-local
// static made later is destroyed before the stop runs), is never destroyed:
// global locks are constinit NoDestroy<> and indexes are leaked on purpose.
// Third, OpenSSL is initialised without its own exit clean-up (a load-time
// initialiser in coms/tlsutil.cc, before any other OpenSSL call), so no TLS
// work on a thread that outlives a stop meets a freed library. A stop that
// times out (the thread waits on something the exiting thread holds) is
// logged and the thread left running under those same rules. Threads that are
// never stopped are left harmless: a pool's workers park once exit has begun
// and the pool is never freed; the Java helper thread goes on serving its
// targets, which are never freed, attached to a virtual machine that exit does
// not tear down (detaching it there could wait on the machine's own threads).
// A thread that calls exit() itself is never joined by its own stop, and the
// child of a fork runs none of its parent's stops, not even once it has
// registered stops of its own.
//
// attachMainThread() starts the signal thread: it reaps children on SIGCHLD
// (every child of the process, with wait4(-1, ...)), runs the host's listed
// handlers for other signals and, on SIGTERM, runs the shutdown handlers
// newest first and ends the process with status 0 through _exit, so no static
// destructor runs under the other threads (and no exit stop is needed).
#pragma once

#include <pthread.h>
#include <stdint.h>
#include <sys/resource.h>

#include <atomic>

#include "runtime/event.h"
#include "runtime/sem.h"

class OpTarget;

// The host's receiver of every child the signal thread reaps.
class ChildListener {
  public:
    // On the signal thread; `status` as from wait4, `usage` the child's.
    virtual void childExited(int pid, int status, struct rusage* usage) = 0;

  protected:
    ~ChildListener() = default;
};

class DaemonThread {
  public:
    DaemonThread();
    // Runs the deletions still queued. Waits, when start() was called, until
    // start() has finished with the object. A creator that cleared
    // delete-on-exit deletes the object only after join().
    virtual ~DaemonThread();
    DaemonThread(const DaemonThread&) = delete;
    DaemonThread& operator=(const DaemonThread&) = delete;

    // The thread's body; calls setInitialized() exactly once, also when its
    // own set-up fails, since start() waits for it without time-out.
    virtual void run() = 0;
    // Called on the thread after run() returns, before the thread counts as
    // exited.
    virtual void afterRun() {}

    // Starts the thread and waits for setInitialized(). A failed creation is
    // only logged; the object is then not started.
    void start();
    // From run(), once the thread is ready.
    void setInitialized();
    // Waits for the thread to end; also joins the system thread when it has
    // already marked itself exited, so the body is done with the object on
    // return. Reported and refused on a detached thread that still runs.
    void join();
    // Before or after start(); at most once.
    void setDetached();

    // Asks the thread to leave run() soon; any thread. A service thread that
    // someone stops overrides it (sets its flag, wakes its reactor); the base
    // does nothing.
    virtual void requestStop() {}
    // Like join(), but gives up after `ms` milliseconds: true once the thread
    // has ended and been joined (or was never started), false while it still
    // runs. Not for a detached thread.
    bool joinFor(int ms);
    // Last resort for a thread that ignored requestStop(): cancels the system
    // thread and joins it. What the thread held at that moment stays held, so
    // its object must not be used or deleted afterwards.
    void cancelAndJoin();

    // Any thread: queues `fn(object)` to run on this thread's next
    // processLaterList().
    void deleteLater(void* object, void (*fn)(void*));
    // On the owning thread: runs the queued deletions newest first, outside
    // the list lock. Deletions that they queue in turn run in the same call,
    // after the ones taken before them, so the list is empty on return.
    void processLaterList();

    // The calling thread's DaemonThread; null for a thread that has none.
    static DaemonThread* getCurrentThread();

    // Host, before attachMainThread(): `h->handleEvent(nullptr)` runs on the
    // signal thread for each `sig` received. Signals 1 to 31 only; SIGTERM
    // and SIGCHLD keep their own meaning.
    static void attachSignalHandler(int sig, EventHandler* h);
    // Host, on its main thread before it starts other threads: makes the
    // thread a MainDaemonThread, blocks SIGTERM, SIGCHLD and the listed
    // signals (threads created later inherit the mask) and starts the signal
    // thread. In server mode the signal thread awaits no signal, not even
    // SIGTERM, and reaps children once a second. `listener` may be null.
    // Returns 0, or the error of the thread creation.
    static int attachMainThread(ChildListener* listener, bool server);

    // Any thread: `stop` runs once at process exit (exit() or a return from
    // main), before the destructors of every static object built before this
    // call. The stops run in increasing `stage` (a thread that posts work to
    // another stops first, so give it the lower stage); a function already
    // registered is not added again.
    static void stopAtExit(int stage, void (*stop)());
    // Long enough for a reactor loop woken by requestStop() to run what is
    // queued and finish the pass it is in.
    static constexpr int kExitStopMs = 5000;
    // For a stop at exit: asks `t` to stop and joins it within `ms`. True when
    // it ended (or there was nothing to stop: null, not started, the calling
    // thread itself); false, logged, when it still runs. The object is kept.
    static bool stopForExit(DaemonThread* t, int ms = kExitStopMs);
    // True once the exit stops have begun; any thread.
    static bool exiting();

    // Set to the system thread by start(), to the calling thread for a
    // MainDaemonThread; compare with pthread_self() to learn where one runs.
    pthread_t _threadId{};
    // True at construction; clear it before start() to join and delete the
    // thread yourself (keep such a thread joinable).
    bool _deleteOnExit = true;

    static ChildListener* _childListener;
    static bool _server;
    // The signal thread, once it runs.
    static std::atomic<pthread_t> _sigThread;

  protected:
    // For threads the runtime did not start.
    struct Adopt {};
    explicit DaemonThread(Adopt);

  private:
    struct LaterEntry {
        void* object;
        void (*fn)(void*);
        LaterEntry* next;
    };
    struct SigEntry {
        int sig;
        EventHandler* handler;
        SigEntry* next;
    };

    static void* body(void* self);
    static void* signalThread(void*);
    static void reapChildren();
    void runLaterList();

    // Guards the flags below and the start-up handshake.
    CondBlock _cb;
    LaterEntry* _laterList = nullptr;  // newest first
    bool _initialized = false;
    bool _detached = false;
    bool _exited = false;
    bool _started = false;
    // The system thread exists (start() created it).
    bool _created = false;
    bool _joined = false;
    CriticalBlock _laterLock;

    static SigEntry* _sigList;  // newest first
};

// A thread the runtime did not start (the host's main thread, the signal
// thread): already started, never deleted on exit, its thread the caller.
class MainDaemonThread : public DaemonThread {
  public:
    MainDaemonThread();
    void run() override {}
};

class ThreadPool;

// One worker of a pool: runs its deletions, then one operation, for ever.
class ThreadPoolThread : public DaemonThread {
  public:
    explicit ThreadPoolThread(ThreadPool* pool) : _pool(pool) {}
    void run() override;

    ThreadPool* _pool;
};

// One unit of work. Concrete operations derive from it with their arguments.
class DeferredOp {
  public:
    virtual ~DeferredOp() = default;

    // Posts the operation to `target` and returns what its doExecute returns:
    // the operation's result for an OpTarget, 0 at once for an AsyncOpTarget
    // (which then owns the operation).
    int64_t execute(OpTarget* target);
};

// What doExecute returns when called on the target's own owner thread, where
// the wait could never end. Not a status code, so never taken for success.
constexpr int64_t kOpTargetOwnerThread = -1;

// A queue of operations run on the owner thread, the one that constructs the
// target; the owner must run its reactor loop.
class OpTarget : public EventHandler {
  public:
    OpTarget();
    // Owner thread only, not from inside its own execute(). Operations still
    // queued are not run: asynchronous ones are deleted, waiting posters get
    // kOpTargetOwnerThread.
    virtual ~OpTarget();
    OpTarget(const OpTarget&) = delete;
    OpTarget& operator=(const OpTarget&) = delete;

    // The count event fired: drains the queue.
    void handleEvent(Event* e) override;
    // On the owner thread: runs one operation and gives its result (an
    // integer or a pointer, as the target class defines).
    virtual int64_t execute(DeferredOp* op) = 0;
    // Any thread but the owner (there it reports a failed assertion and
    // returns kOpTargetOwnerThread): queues `op`, waits until the owner has
    // run it and returns the result. The operation stays the caller's.
    virtual int64_t doExecute(DeferredOp* op);
    // Owner thread: runs every queued operation in posting order.
    virtual void processQueue();

    bool isOwnerThread() const { return pthread_equal(pthread_self(), _ownerThread); }

  protected:
    struct Record {
        DeferredOp* op;
        DelayedEvent2* done;  // null for an asynchronous post
        Record* next;
    };
    // Links `r` at the tail and wakes the owner.
    void post(Record* r);
    // The oldest record, or null.
    Record* take();

    Record* _head = nullptr;
    Record* _tail = nullptr;
    CriticalBlock _lock;
    pthread_t _ownerThread;
    CountEvent _event;
};

class AsyncOpTarget : public OpTarget {
  public:
    // Any thread, the owner too: queues `op` and returns 0 at once. Takes
    // ownership of `op`; it is deleted after it has run.
    int64_t doExecute(DeferredOp* op) override;
    void processQueue() override;
};

// Worker threads serving one queue, first in first out. A pool and its workers
// live until the process ends; once exit has begun, workers take no further
// operation.
class ThreadPool {
  public:
    // Starts `n` workers one after the other (none for n < 1).
    explicit ThreadPool(int n);
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Any thread: takes ownership of `op`; a worker runs it and deletes it.
    void queue(DeferredOp* op);
    // On a worker: waits for the oldest operation, runs and deletes it.
    void poolRun();
    // What the pool does with an operation; on a worker thread.
    virtual void run(DeferredOp* op) = 0;

  protected:
    // Never destroyed: the workers keep using it.
    ~ThreadPool() = default;

  private:
    struct Node {
        DeferredOp* op;
        Node* next;
    };
    Node* _head = nullptr;
    Node* _tail = nullptr;
    CondBlock _cb;
};

// Counters of the performance block; null when there is none; atomic as the
// reactor's (runtime/event.h).
extern std::atomic<unsigned int*> _stat_sigother;
extern std::atomic<unsigned int*> _stat_sigchld;
extern std::atomic<unsigned int*> _stat_sig_wrong_thread;
extern std::atomic<unsigned int*> _stat_children_reaped;
extern std::atomic<unsigned int*> _stat_thread_pool_threads;
extern std::atomic<unsigned int*> _stat_tp_queue_add;
extern std::atomic<unsigned int*> _stat_tp_queue_remove;
extern std::atomic<unsigned int*> _stat_dthreads_started;
extern std::atomic<unsigned int*> _stat_dthreads_exited;
extern std::atomic<unsigned int*> _stat_later_q_added;
extern std::atomic<unsigned int*> _stat_later_q_removed;
extern std::atomic<unsigned int*> _stat_np_add;
extern std::atomic<unsigned int*> _stat_np_remove;
