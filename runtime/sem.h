#pragma once

// Locks, conditions and one-shot results.
//
// CriticalBlock is the one mutual-exclusion lock of the whole program: a plain,
// non-recursive mutex that records its owner so that misuse (entering it twice,
// leaving it from another thread, destroying it while held) is reported through
// the assertion handler instead of corrupting state. Global blocks are
// constant-initialised, so they can be used from any static initialiser.
//
// CondBlock is a mutex with one condition variable, the base of every wait in
// the runtime. Its mutex and condition are public; callers lock, test their own
// predicate in a loop around wait()/wait(ms), act and unlock, while the other
// side locks, changes the predicate, signals and unlocks. Timed waits run on
// the monotonic clock, so a step of the wall clock neither stretches nor cuts
// them.
//
// DelayedEvent is a one-shot result slot: one thread waits for it while
// another, typically the one that receives a peer's reply, fills it. Every slot
// has a process-wide id, so a reply that arrives on another thread finds its
// request with lockById(id). The protocol:
//   requester: build the event, send its id, waitResult(ms), read the result,
//              destroy the event;
//   replier:   e = lockById(id); if null the requester gave up, drop the reply;
//              else setValue / setError / moreTime, then e->release().
// The registry lock is taken before an event's own mutex. A replier holds the
// registry lock from lockById to release, so a waiter that returns has seen
// every replier through, and a destroyed event can never be found again.
// The value is an untyped pointer owned by the waiter once waitResult() has
// returned true. A waiter that gives up (false) withdraws the event from
// lockById in the same step, so a reply is either delivered with a true return
// or never stored: the replier keeps what lockById refused. So a requester
// must not wait in slices (`while (!waitResult(100))`): a reply that arrives
// between two slices finds the event withdrawn and is dropped. Wait once for
// the whole period and let the replier buy more with moreTime().
//
// DelayedEvent2 is the same slot with a registry and ids of its own and without
// listener or caller words; a poster of a deferred operation waits on one.

#include <pthread.h>
#include <time.h>

#include <atomic>

class DirectoryEnumeration;

class CriticalBlock {
  public:
    constexpr CriticalBlock() noexcept = default;
    // Destroying a block that is held is a reported misuse.
    ~CriticalBlock();
    CriticalBlock(const CriticalBlock&) = delete;
    CriticalBlock& operator=(const CriticalBlock&) = delete;

    // Not recursive: a thread never enters a block it already holds.
    void enter();
    // Only the thread that entered may exit.
    void exit();

  private:
    // Reports a failed check of the block's use; out of line, so the checks
    // cost the uncontended paths little.
    [[gnu::cold, gnu::noinline]] static void misuse(const char* condition, int line);

    bool _destroyed = false;
    unsigned _lockCount = 0;
    pthread_mutex_t _mutex = PTHREAD_MUTEX_INITIALIZER;
    // Written only by the holder under the mutex; atomic so that enter() can
    // spot a thread entering its own block before it deadlocks on the mutex.
    std::atomic<pthread_t> _owner{0};
};

// Inline: every timer, post and hand-off passes here twice.
inline void CriticalBlock::enter() {
    if (__builtin_expect(_destroyed, 0)) misuse("!_destroyed", __LINE__);
    pthread_t self = pthread_self();
    // Only this thread can have stored itself as owner, so the relaxed read is
    // exact for the one case it tests: re-entry, which would hang on the mutex.
    if (__builtin_expect(pthread_equal(_owner.load(std::memory_order_relaxed), self), 0))
        misuse("_owner == (pthread_t) NULL", __LINE__);
    pthread_mutex_lock(&_mutex);
    if (__builtin_expect(_owner.load(std::memory_order_relaxed) != pthread_t{}, 0))
        misuse("_owner == (pthread_t) NULL", __LINE__);
    _owner.store(self, std::memory_order_relaxed);
    if (__builtin_expect(++_lockCount != 1, 0)) misuse("_lockCount == 1", __LINE__);
}

inline void CriticalBlock::exit() {
    if (__builtin_expect(_destroyed, 0)) misuse("!_destroyed", __LINE__);
    if (__builtin_expect(!pthread_equal(_owner.load(std::memory_order_relaxed), pthread_self()), 0)) {
        // Unlocking a mutex another thread holds is undefined; refuse instead.
        misuse("pthread_equal(_owner, pthread_self())", __LINE__);
        return;
    }
    _owner.store(pthread_t{}, std::memory_order_relaxed);
    if (__builtin_expect(--_lockCount != 0, 0)) misuse("_lockCount == 0", __LINE__);
    pthread_mutex_unlock(&_mutex);
}

// A global built at constant initialisation and never destroyed. Threads of
// the host may still run while exit() runs the static destructors; a global
// lock they use must not be torn down under them.
template <class T>
union NoDestroy {
    constexpr NoDestroy() : value() {}
    ~NoDestroy() {}
    T value;
};

// Holds a CriticalBlock for a scope; for functions with early returns.
class CriticalBlockGuard {
  public:
    explicit CriticalBlockGuard(CriticalBlock& cb) : _cb(cb) { _cb.enter(); }
    ~CriticalBlockGuard() { _cb.exit(); }
    CriticalBlockGuard(const CriticalBlockGuard&) = delete;
    CriticalBlockGuard& operator=(const CriticalBlockGuard&) = delete;

  private:
    CriticalBlock& _cb;
};

// One thread-specific pointer slot. Values are never freed through the key.
class ThreadLocalVar {
  public:
    ThreadLocalVar();
    ~ThreadLocalVar();
    ThreadLocalVar(const ThreadLocalVar&) = delete;
    ThreadLocalVar& operator=(const ThreadLocalVar&) = delete;

    // The calling thread's value; null when it never set one.
    void* get() const;
    void set(void* value);

  private:
    pthread_key_t _key;
};

class CondBlock {
  public:
    CondBlock();
    // Wakes every waiter, then destroys the mutex and condition. Destroying a
    // block that a thread is inside (between lock and unlock) is a reported
    // misuse. Once the process is shutting down it does nothing at all, so
    // threads still parked on a global block at exit are left undisturbed.
    ~CondBlock();
    CondBlock(const CondBlock&) = delete;
    CondBlock& operator=(const CondBlock&) = delete;

    void lock();
    void unlock();

    // Both with the mutex held through lock(). May return without a signal
    // (spurious wake-up): callers re-test their predicate.
    void wait();
    // Waits at most `ms` milliseconds from the call (monotonic clock). True
    // when woken, false on time-out or any other failure of the wait.
    bool wait(int ms);
    // Waits until the monotonic instant `deadline`; same result as wait(ms).
    bool waitUntil(const struct timespec& deadline);

    // Both with the mutex held.
    void signal();
    void broadcast();

    // Monotonic time `ms` milliseconds from now, for waitUntil.
    static struct timespec deadlineIn(int ms);

    bool _freed = false;
    // True from lock() to unlock(), also while the holder waits.
    bool _locked = false;
    pthread_mutex_t _mutex;
    pthread_cond_t _cond;
};

class DelayedEvent;

// Told when a delayed event has been given its result; see release().
class DelayedEventListener {
  public:
    // Runs on the replier's thread with the event's registry lock held: it must
    // not call lockById, nor build or destroy an event of the same class. Hand
    // the work to another thread.
    virtual void onDelayedEventChange(DelayedEvent* event) = 0;

  protected:
    ~DelayedEventListener() = default;
};

// The slot and registry shared by DelayedEvent and DelayedEvent2. Each class
// that derives from it gets a registry, an id counter and a lock of its own.
template <class Derived>
class DelayedResult : public CondBlock {
  public:
    DelayedResult(const DelayedResult&) = delete;
    DelayedResult& operator=(const DelayedResult&) = delete;

    // Stores the value, marks the event set and wakes every waiter. The error
    // flag is left as it is. The value passes to the waiter.
    void setValue(void* value);
    // Marks the event set as an error with `code` (a status code) and no text.
    void setError(int code);
    // The same with a copy of `text`, owned by the event.
    void setError(const char* text, int code);
    // Gives the waiter one more full period after the current one. Wakes nobody.
    void moreTime();

    // Waits until the result is set. An event has one waiter, its owner; the
    // waits pass through the registry lock on the way out, so a replier still
    // between lockById and release has finished when they return.
    void waitResult();
    // True once the result is set. False after one period of `ms` in which no
    // moreTime() arrived; each moreTime() buys one more full period after the
    // one in which it arrived. Spurious wake-ups keep the current deadline. On
    // false the event is withdrawn from lockById (a late reply is dropped like
    // one for a destroyed event) until this waiter waits again.
    bool waitResult(int ms);

    // The live event with this id, returned with the class's registry lock held
    // (end with release()); null, with the lock free, when there is none.
    static Derived* lockById(long long id);

    // Read by the waiter after its wait; written only by the set/more calls.
    char* _errorText = nullptr;
    int _errorCode = 0;
    bool _set = false;
    bool _moreTime = false;
    // Unique within the process for this class, counted from 1, never reused.
    long long _id = 0;
    void* _value = nullptr;
    bool _error = false;

  protected:
    DelayedResult() = default;
    ~DelayedResult();
    // Give the event an id and make it findable; the derived constructor calls
    // it last, so lockById never hands out a half-built event.
    void enroll();
    // Make it unfindable; the derived destructor calls it first.
    void withdraw();

    static inline Derived* _list = nullptr;  // newest first
    static inline long long _nextId = 1;
    // Guards _list, _nextId and every event's _next and _withdrawn. Lives
    // through exit: other threads may still make and answer events then.
    static constinit inline NoDestroy<CriticalBlock> _lock;

  private:
    void storeError(char* text, int code);
    // With the mutex held: waits until set, or until a period passes without
    // moreTime(). True when set.
    bool waitPeriods(int ms);
    // After the event's mutex is released: passes through the registry lock so
    // that a replier still between lockById and release has finished.
    bool settle(bool set);
    // A waiter that waits again takes replies again.
    void reopen();

    Derived* _next = nullptr;
    bool _withdrawn = false;
};

class DelayedEvent : public DelayedResult<DelayedEvent> {
  public:
    // `listener` may be null; it is not owned.
    explicit DelayedEvent(DelayedEventListener* listener);
    ~DelayedEvent();

    // Ends a successful lockById: calls the listener when the result is set and
    // there is one (on this thread, registry lock held), then frees the lock.
    void release();

    // Request context kept by the code that made the event; never read or
    // written by the event. Zero at construction.
    long long userWord = 0;
    long long origId = 0;
    DirectoryEnumeration* partialResult = nullptr;

    DelayedEventListener* _listener;
};

class DelayedEvent2 : public DelayedResult<DelayedEvent2> {
  public:
    DelayedEvent2();
    ~DelayedEvent2();

    // Ends a successful lockById.
    void release();
};

extern template class DelayedResult<DelayedEvent>;
extern template class DelayedResult<DelayedEvent2>;

// The guid lock: serialises the building of unique identifiers.
void guid_mac_lock();
void guid_mac_unlock();
