#include "runtime/event.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "runtime/log.h"
#include "runtime/perf.h"

bool _event_debug = false;
std::atomic<unsigned int*> _stat_evt_timer_fired{nullptr};
std::atomic<unsigned int*> _stat_evt_fd_fired{nullptr};
std::atomic<unsigned int*> _stat_evt_count_fired{nullptr};

PerfBlock* perfData = nullptr;
int _critical_tc_index = 0;

namespace {

void checkFailed(const char* condition, int line) {
    _vantrel_assert(condition, "event", line);
}

#define EVT_CHECK(cond, text)                     \
    do {                                          \
        if (!(cond)) checkFailed(text, __LINE__); \
    } while (0)

pthread_key_t _tlvar;
pthread_once_t _tlvarOnce = PTHREAD_ONCE_INIT;

void makeKey() {
    pthread_key_create(&_tlvar, nullptr);
}

// The calling thread's context without creating one: a thread that never used
// the reactor owns no event.
ThreadContext* currentContext() {
    pthread_once(&_tlvarOnce, makeKey);
    return static_cast<ThreadContext*>(pthread_getspecific(_tlvar));
}

std::atomic<ThreadContext*> _allContexts{nullptr};

// Guards _critical_tc_index and the slot names. Lives through exit: host
// threads may still start loops while the main thread exits.
constinit NoDestroy<CriticalBlock> _perfSlotLock;

// TCOMP(a, b) > 0, inlined: the timer walk spends its time here.
inline bool later(const struct timeval& a, const struct timeval& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_usec > b.tv_usec;
}

void monotonicNow(struct timeval* tv) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
}

// `tv` plus `ms` milliseconds, microseconds kept in [0, 1000000).
void addMs(struct timeval* tv, int ms) {
    long long us = static_cast<long long>(tv->tv_usec) + static_cast<long long>(ms % 1000) * 1000;
    tv->tv_sec += ms / 1000;
    if (us >= 1000000) {
        us -= 1000000;
        tv->tv_sec += 1;
    } else if (us < 0) {
        us += 1000000;
        tv->tv_sec -= 1;
    }
    tv->tv_usec = static_cast<suseconds_t>(us);
}

// a - b, or zero when a is not after b.
struct timeval untilOrZero(const struct timeval& a, const struct timeval& b) {
    struct timeval d = {0, 0};
    if (TCOMP(&a, &b) <= 0) return d;
    d.tv_sec = a.tv_sec - b.tv_sec;
    d.tv_usec = a.tv_usec - b.tv_usec;
    if (d.tv_usec < 0) {
        d.tv_usec += 1000000;
        d.tv_sec -= 1;
    }
    return d;
}

// Rounded up, so the loop never wakes just before a timer and spins.
int pollTimeout(const struct timeval& wait) {
    long long ms = static_cast<long long>(wait.tv_sec) * 1000 + (wait.tv_usec + 999) / 1000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

short pollEvents(int mode) {
    short ev = 0;
    if (mode & 1) ev |= POLLIN;
    if (mode & 2) ev |= POLLOUT;
    if (mode & 4) ev |= POLLPRI;
    return ev;
}

// The block's counters are bumped from many threads without a lock: an atomic
// add, so no count is lost and the watcher never reads a torn value.
template <class T>
void bumpRelaxed(T* p) {
    __atomic_fetch_add(p, T{1}, __ATOMIC_RELAXED);
}

// Acquire pairs with the release in s_bindPerfCounters (the entry is zeroed
// before the pointer is published).
void countFired(const std::atomic<unsigned int*>& ref) {
    if (unsigned int* counter = ref.load(std::memory_order_acquire)) bumpRelaxed(counter);
}

void slotBusy(int slot) {
    PerfBlock* b = perfData;
    if (slot >= 0 && b)
        __atomic_store_n(&b->busySince[slot], static_cast<int64_t>(time(nullptr)),
                         __ATOMIC_RELAXED);
}

void slotIdle(int slot) {
    PerfBlock* b = perfData;
    if (slot >= 0 && b) {
        __atomic_store_n(&b->busySince[slot], int64_t{0}, __ATOMIC_RELAXED);
        bumpRelaxed(&b->loopCount[slot]);
    }
}

// Counts may wrap: work is pending while the write count is ahead of the read
// count in modular order, which a plain `read < write` gets wrong once the
// write count has wrapped and the read count has not.
bool countPending(const CountEvent* e) {
    return static_cast<int32_t>(e->_writeCount - e->_readCount) > 0;
}

// Runs the handler of an owner-only event (descriptor or count). False when
// the handler destroyed the event: the caller must not touch it again. A loop
// nested in the handler may fire the same event; the flags chain outwards.
bool fireEvent(Event* e) {
    bool died = false;
    bool* outer = e->_died;
    bool wasBusy = e->_busy;
    e->_died = &died;
    e->_busy = true;
    e->doHandleEvent();
    if (died) {
        if (outer) *outer = true;
        return false;
    }
    e->_died = outer;
    e->_busy = wasBusy;
    return true;
}

void unlinkFd(ThreadContext* tc, FdEvent* e) {
    if (e->_prev)
        e->_prev->_next = e->_next;
    else
        tc->_fdHead = e->_next;
    if (e->_next)
        e->_next->_prev = e->_prev;
    else
        tc->_fdTail = e->_prev;
    e->_next = e->_prev = nullptr;
}

void appendFd(ThreadContext* tc, FdEvent* e) {
    e->_prev = tc->_fdTail;
    e->_next = nullptr;
    if (tc->_fdTail)
        tc->_fdTail->_next = e;
    else
        tc->_fdHead = e;
    tc->_fdTail = e;
}

}  // namespace

// One FIFO queue per distinct delay, found through an open-addressing table
// keyed by the delay, and a binary min-heap of the non-empty queues keyed by
// their heads' (expiry, scheduling order). A queue that empties leaves the
// table and the heap for a free list, so the delays in use bound the memory,
// and firing never allocates: the table and the heap grow only when a new
// delay is scheduled.
struct ThreadContext::TimerQueues {
    struct Queue {
        int delay;
        TimerEvent* head;
        TimerEvent* tail;
        int heapIndex;  // -1 while empty
        Queue* nextFree;
    };

    Queue** table = nullptr;  // null slots are empty; size a power of two
    size_t tableSize = 0;
    size_t queues = 0;  // in the table
    Queue** heap = nullptr;
    size_t heapSize = 0;
    size_t heapCap = 0;
    Queue* freeQueues = nullptr;
    // The queue armed last: bursts of one delay skip the table.
    Queue* last = nullptr;
    unsigned long long seq = 0;

    static bool before(const TimerEvent* a, const TimerEvent* b) {
        if (a->_expiry.tv_sec != b->_expiry.tv_sec) return a->_expiry.tv_sec < b->_expiry.tv_sec;
        if (a->_expiry.tv_usec != b->_expiry.tv_usec)
            return a->_expiry.tv_usec < b->_expiry.tv_usec;
        return a->_seq < b->_seq;
    }

    size_t slotOf(int delay) const {
        uint32_t h = static_cast<uint32_t>(delay) * 2654435761u;
        return (h ^ (h >> 16)) & (tableSize - 1);
    }

    Queue* find(int delay) const {
        if (tableSize == 0) return nullptr;
        for (size_t i = slotOf(delay);; i = (i + 1) & (tableSize - 1)) {
            Queue* q = table[i];
            if (!q || q->delay == delay) return q;
        }
    }

    void place(Queue* q) {
        size_t i = slotOf(q->delay);
        while (table[i]) i = (i + 1) & (tableSize - 1);
        table[i] = q;
    }

    // The queue of `delay`, made when there is none.
    Queue* queueFor(int delay) {
        if (Queue* q = find(delay)) return q;
        if ((queues + 1) * 2 > tableSize) {
            size_t oldSize = tableSize;
            Queue** old = table;
            tableSize = oldSize ? oldSize * 2 : 16;
            table = new Queue*[tableSize]();
            for (size_t i = 0; i < oldSize; ++i)
                if (old[i]) place(old[i]);
            delete[] old;
        }
        if (queues + 1 > heapCap) {
            size_t cap = heapCap ? heapCap * 2 : 8;
            Queue** grown = new Queue*[cap];
            if (heapSize) memcpy(grown, heap, heapSize * sizeof(Queue*));
            delete[] heap;
            heap = grown;
            heapCap = cap;
        }
        Queue* q = freeQueues;
        if (q)
            freeQueues = q->nextFree;
        else
            q = new Queue;
        *q = Queue{delay, nullptr, nullptr, -1, nullptr};
        place(q);
        ++queues;
        return q;
    }

    // Takes an empty queue out of the table (backward-shift deletion keeps
    // every probe run unbroken) onto the free list.
    void retire(Queue* q) {
        size_t i = slotOf(q->delay);
        while (table[i] != q) i = (i + 1) & (tableSize - 1);
        table[i] = nullptr;
        for (size_t j = (i + 1) & (tableSize - 1); table[j]; j = (j + 1) & (tableSize - 1)) {
            size_t home = slotOf(table[j]->delay);
            // Move table[j] into the hole when its home is not in (i, j].
            bool between = i <= j ? (home > i && home <= j) : (home > i || home <= j);
            if (!between) {
                table[i] = table[j];
                table[j] = nullptr;
                i = j;
            }
        }
        --queues;
        q->nextFree = freeQueues;
        freeQueues = q;
    }

    void setAt(size_t i, Queue* q) {
        heap[i] = q;
        q->heapIndex = static_cast<int>(i);
    }
    void siftUp(size_t i) {
        Queue* q = heap[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!before(q->head, heap[parent]->head)) break;
            setAt(i, heap[parent]);
            i = parent;
        }
        setAt(i, q);
    }
    void siftDown(size_t i) {
        Queue* q = heap[i];
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= heapSize) break;
            if (child + 1 < heapSize && before(heap[child + 1]->head, heap[child]->head)) ++child;
            if (!before(heap[child]->head, q->head)) break;
            setAt(i, heap[child]);
            i = child;
        }
        setAt(i, q);
    }
    void heapRemove(Queue* q) {
        size_t i = static_cast<size_t>(q->heapIndex);
        q->heapIndex = -1;
        Queue* last = heap[--heapSize];
        if (last == q) return;
        setAt(i, last);
        siftDown(i);
        siftUp(static_cast<size_t>(last->heapIndex));
    }

    TimerEvent* first() const { return heapSize ? heap[0]->head : nullptr; }

    // Inserts `e` by (expiry, order): at the tail unless its expiry is
    // earlier than the tail's.
    void insert(TimerEvent* e) {
        Queue* q = last != nullptr && last->delay == e->_delay ? last : queueFor(e->_delay);
        last = q;
        e->_queue = q;
        e->_seq = ++seq;
        TimerEvent* after = q->tail;
        while (after && later(after->_expiry, e->_expiry)) after = after->_prev;
        e->_prev = after;
        e->_next = after ? after->_next : q->head;
        if (e->_next)
            e->_next->_prev = e;
        else
            q->tail = e;
        if (after)
            after->_next = e;
        else
            q->head = e;
        if (q->head != e) return;
        if (q->heapIndex < 0) {
            heap[heapSize] = q;
            q->heapIndex = static_cast<int>(heapSize++);
        }
        siftUp(static_cast<size_t>(q->heapIndex));
    }

    // A queue that empties is retired; the one-entry cache must not keep it.
    void drop(Queue* q) {
        heapRemove(q);
        retire(q);
        if (last == q) last = nullptr;
    }

    void remove(TimerEvent* t) {
        Queue* q = static_cast<Queue*>(t->_queue);
        t->_queue = nullptr;
        bool wasHead = q->head == t;
        if (t->_prev)
            t->_prev->_next = t->_next;
        else
            q->head = t->_next;
        if (t->_next)
            t->_next->_prev = t->_prev;
        else
            q->tail = t->_prev;
        t->_next = t->_prev = nullptr;
        if (!wasHead) return;
        if (!q->head)
            drop(q);
        else
            siftDown(static_cast<size_t>(q->heapIndex));
    }

    void collect(std::vector<TimerEvent*>& out) const {
        for (size_t i = 0; i < heapSize; ++i)
            for (TimerEvent* e = heap[i]->head; e; e = e->_next) out.push_back(e);
    }

    bool contains(const Event* t) const {
        for (size_t i = 0; i < heapSize; ++i)
            for (const TimerEvent* e = heap[i]->head; e; e = e->_next)
                if (static_cast<const Event*>(e) == t) return true;
        return false;
    }
};

int TCOMP(const struct timeval* a, const struct timeval* b) {
    if (a->tv_sec != b->tv_sec) return a->tv_sec > b->tv_sec ? 1 : -1;
    if (a->tv_usec != b->tv_usec) return a->tv_usec > b->tv_usec ? 1 : -1;
    return 0;
}

// ---- Event

Event::~Event() {
    if (_died) *_died = true;
}

void Event::doHandleEvent() {
    if (_handler) _handler->handleEvent(this);
}

// ---- FdEvent

FdEvent::FdEvent(EventHandler* h, int fd, int mode)
    : Event(h), _mode(mode), _fd(fd), _tc(ThreadContext::get()) {
    _tc->schedule(this);
}

FdEvent::~FdEvent() {
    EVT_CHECK(currentContext() == _tc, "tc == _tc");
    EVT_CHECK(!_busy, "1 == 0");
    // Even after a failed check: a freed event left linked would be fired.
    _tc->unschedule(this);
}

// ---- TimerEvent

TimerEvent::TimerEvent(EventHandler* h) : Event(h), _owningContext(ThreadContext::get()) {}

TimerEvent::~TimerEvent() {
    EVT_CHECK(currentContext() == _owningContext, "tc == _owningContext");
    EVT_CHECK(!_busy, "1 == 0");
    _owningContext->unschedule(this);
}

void TimerEvent::set(int ms) {
    ThreadContext* tc = _owningContext;
    tc->_timerLock.enter();
    if (_scheduled) tc->unlinkTimer(this);
    monotonicNow(&_expiry);
    addMs(&_expiry, ms);
    _delay = ms;
    if (_busy)
        _rearm = true;  // linked by fireExpiredTimers once the handler returns
    else
        tc->_schedule(this);
    tc->_timerLock.exit();
    // The owner's wait may now be too long; on its own thread, or busy, it
    // recomputes it before it waits.
    if (!pthread_equal(pthread_self(), tc->_ownerThread)) tc->nudgeIfWaiting();
}

void TimerEvent::enabled(bool on) {
    CriticalBlockGuard guard(_owningContext->_timerLock);
    _enabled = on;
}

// ---- CountEvent

CountEvent::CountEvent(EventHandler* h) : Event(h), _owningContext(ThreadContext::get()) {
    _owningContext->schedule(this);
}

CountEvent::~CountEvent() {
    EVT_CHECK(currentContext() == _owningContext, "tc == _owningContext");
    EVT_CHECK(!_busy, "1 == 0");
    _owningContext->unschedule(this);
}

void CountEvent::advanceWriteCount() {
    _countLock.enter();
    ++_writeCount;
    _countLock.exit();
    _owningContext->nudgeIfWaiting();
}

void CountEvent::advanceReadCount() {
    _countLock.enter();
    ++_readCount;
    _countLock.exit();
}

// ---- ThreadContext

ThreadContext::ThreadContext() : _ownerThread(pthread_self()) {
    // _exit: this may run on any thread, and static destructors must not run
    // under the others' feet.
    // Close-on-exec: the runtime starts children, which must not hold (and
    // keep alive) another thread's nudge pipe.
    if (pipe2(_pipeFd, O_CLOEXEC) != 0) {
        log(errno, "Unable to open pipe() in ThreadContext.  Cannot Continue");
        _exit(1);
    }
    for (int fd : _pipeFd) {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
            log(errno, "Unable to set nudge descriptor non-blocking when creating ThreadContext");
            _exit(1);
        }
    }
    _pollCap = 16;
    _pollSet = new struct pollfd[_pollCap];
    _timerQueues = new TimerQueues();
}

ThreadContext* ThreadContext::get() {
    ThreadContext* tc = currentContext();
    if (!tc) {
        tc = new ThreadContext();
        pthread_setspecific(_tlvar, tc);
        tc->_nextContext = _allContexts.load(std::memory_order_relaxed);
        while (!_allContexts.compare_exchange_weak(tc->_nextContext, tc, std::memory_order_release,
                                                   std::memory_order_relaxed)) {
        }
    }
    return tc;
}

void ThreadContext::schedule(FdEvent* e) {
    EVT_CHECK(e != nullptr, "e != NULL");
    if (!e || e->_linked) return;
    // The poll set holds every listed event and the nudge pipe; it grows here,
    // never in the loop.
    if (_fdEvents + 2 > _pollCap) {
        int cap = _pollCap * 2;
        auto* grown = new struct pollfd[cap];
        memcpy(grown, _pollSet, sizeof(struct pollfd) * _pollCap);
        delete[] _pollSet;
        _pollSet = grown;
        _pollCap = cap;
    }
    appendFd(this, e);
    e->_linked = true;
    e->_pollIndex = -1;
    ++_fdEvents;
}

void ThreadContext::unschedule(FdEvent* e) {
    EVT_CHECK(e != nullptr, "e != NULL");
    if (!e || !e->_linked) return;
    unlinkFd(this, e);
    e->_linked = false;
    e->_pollIndex = -1;
    --_fdEvents;
    _changed = true;
    ++_fdGen;
}

void ThreadContext::schedule(CountEvent* e) {
    if (e->_linked) return;
    e->_prev = nullptr;
    e->_next = _counts;
    if (_counts) _counts->_prev = e;
    _counts = e;
    e->_linked = true;
}

void ThreadContext::unschedule(CountEvent* e) {
    if (!e->_linked) return;
    if (e->_prev)
        e->_prev->_next = e->_next;
    else
        _counts = e->_next;
    if (e->_next) e->_next->_prev = e->_prev;
    e->_next = e->_prev = nullptr;
    e->_linked = false;
    ++_countGen;
}

void ThreadContext::schedule(TimerEvent* e) {
    CriticalBlockGuard guard(_timerLock);
    if (!e->_scheduled) _schedule(e);
}

void ThreadContext::unschedule(TimerEvent* e) {
    CriticalBlockGuard guard(_timerLock);
    if (e->_scheduled) unlinkTimer(e);
    e->_rearm = false;
}

void ThreadContext::_schedule(TimerEvent* e) {
    _timerQueues->insert(e);
    e->_scheduled = true;
    _timers = _timerQueues->first();
}

void ThreadContext::unlinkTimer(TimerEvent* t) {
    _timerQueues->remove(t);
    t->_scheduled = false;
    _timers = _timerQueues->first();
}

bool ThreadContext::hasTimer(const Event* e) const {
    return _timerQueues->contains(e);
}

void ThreadContext::scheduledTimers(std::vector<TimerEvent*>& out) const {
    _timerQueues->collect(out);
}

void ThreadContext::addPerf(const char* name) {
    PerfBlock* b = perfData;
    if (!b || !name) return;
    CriticalBlockGuard guard(_perfSlotLock.value);
    int slot = _perfSlot;
    if (slot < 0) {
        if (_critical_tc_index >= kPerfSlots) return;
        slot = _critical_tc_index++;
    }
    char* dst = b->slotName[slot];
    size_t n = strnlen(name, sizeof b->slotName[slot]);
    memset(dst, 0, sizeof b->slotName[slot]);
    memcpy(dst, name, n);
    _perfSlot = slot;
}

void ThreadContext::nudge() {
    _nudgeLock.enter();
    if (!wakeLocked()) _nudgeMissed = true;
    _nudgeLock.exit();
}

void ThreadContext::nudgeIfWaiting() {
    _nudgeLock.enter();
    wakeLocked();
    _nudgeLock.exit();
}

bool ThreadContext::wakeLocked() {
    EVT_CHECK(_pipeFd[1] > 2, "_pipeFd[1] > 2");
    if (!_nudgeFlag) return false;
    if (_event_debug) log(0, "nudging loop");
    _nudgeFlag = false;
    ssize_t rv = write(_pipeFd[1], "x", 1);
    if (rv != 1)
        log(errno, "Unable to write nudge message to pipe. fd = %d, rv = %d", _pipeFd[1],
            static_cast<int>(rv));
    return true;
}

void ThreadContext::fireExpiredTimers(const struct timeval* now) {
    _timerLock.enter();
    while (_timers && !later(_timers->_expiry, *now)) {
        TimerEvent* t = _timers;
        unlinkTimer(t);
        if (!t->_enabled) continue;
        slotBusy(_perfSlot);
        countFired(_stat_evt_timer_fired);
        // A busy timer is out of the list, so it never fires nested.
        bool died = false;
        t->_busy = true;
        t->_died = &died;
        _timerLock.exit();
        t->doHandleEvent();
        _timerLock.enter();
        slotIdle(_perfSlot);
        if (died) continue;
        t->_busy = false;
        t->_died = nullptr;
        if (t->_rearm) {
            t->_rearm = false;
            _schedule(t);
        }
    }
    _timerLock.exit();
}

void ThreadContext::armNudge(bool on) {
    _nudgeLock.enter();
    _nudgeFlag = on;
    _nudgeLock.exit();
}

bool ThreadContext::fireExpiredCounts() {
    bool fired = false;
restart:
    for (CountEvent* e = _counts; e; e = e->_next) {
        e->_countLock.enter();
        while (e->_enabled && countPending(e)) {
            e->_countLock.exit();
            unsigned gen = _countGen;
            slotBusy(_perfSlot);
            countFired(_stat_evt_count_fired);
            bool alive = fireEvent(e);
            fired = true;
            slotIdle(_perfSlot);
            // The handler destroyed or unlinked count events (perhaps this
            // one): start again from the head rather than trust the links.
            if (!alive || gen != _countGen) goto restart;
            e->_countLock.enter();
        }
        e->_countLock.exit();
    }
    return fired;
}

int ThreadContext::buildPollSet() {
    _pollSet[0].fd = _pipeFd[0];
    _pollSet[0].events = POLLIN;
    _pollSet[0].revents = 0;
    int n = 1;
    for (FdEvent* e = _fdHead; e; e = e->_next) {
        if (!e->_enabled) {
            e->_pollIndex = -1;
            continue;
        }
        _pollSet[n].fd = e->_fd;
        _pollSet[n].events = pollEvents(e->_mode);
        _pollSet[n].revents = 0;
        e->_pollIndex = n++;
    }
    return n;
}

void ThreadContext::fireReady(int ready) {
    while (ready > 0) {
        _changed = false;
        bool firedAny = false;
        FdEvent* e = _fdHead;
        while (e) {
            FdEvent* next = e->_next;
            int i = e->_pollIndex;
            // Error and hang-up count as ready for any mode, so a closed peer
            // reaches the reader.
            if (e->_enabled && i >= 0 && _pollSet[i].revents != 0) {
                _pollSet[i].revents = 0;
                countFired(_stat_evt_fd_fired);
                firedAny = true;
                --ready;
                unsigned gen = _fdGen;
                bool alive = fireEvent(e);
                // Served last next time: ready events take turns.
                if (alive && e->_linked && e != _fdTail) {
                    unlinkFd(this, e);
                    appendFd(this, e);
                }
                // An event left the list: `next` may be gone; start again
                // from the head with the entries still pending.
                if (!alive || gen != _fdGen) break;
            }
            e = next;
        }
        if (!firedAny) ready = 0;
    }
}

void ThreadContext::run(int ms) {
    // A loop nested in a handler returns into the outer one, which still needs
    // its nudges: only the outermost run() leaves the flag cleared.
    struct Depth {
        ThreadContext* tc;
        explicit Depth(ThreadContext* t) : tc(t) { ++tc->_runDepth; }
        ~Depth() {
            if (--tc->_runDepth > 0) return;
            tc->_nudgeLock.enter();
            tc->_nudgeFlag = false;
            tc->_nudgeLock.exit();
        }
    } depth(this);
    // Not armed while the loop is busy: work posted meanwhile only counts,
    // and the last look before poll() finds it. One wake-up per batch.
    armNudge(false);
    fireExpiredCounts();
    struct timeval now;
    monotonicNow(&now);
    const bool bounded = ms >= 0;
    struct timeval deadline = now;
    if (bounded) addMs(&deadline, ms);

    for (;;) {
        if (bounded && TCOMP(&deadline, &now) < 0) return;
        fireExpiredTimers(&now);
        // Armed before the last look at the counts: what is posted after it
        // wakes the poll below. A handler may have run a loop of its own,
        // which disarms when it waits: then arm and look again.
        bool handled = false;
        do {
            armNudge(true);
        } while (fireExpiredCounts() && (handled = true));
        // The handlers took time: the wait is worked out from the clock now.
        if (handled) monotonicNow(&now);

        struct timeval wait = {0, 0};
        bool hasWait = false;
        _timerLock.enter();
        if (_timers) {
            wait = untilOrZero(_timers->_expiry, now);
            hasWait = true;
        }
        _timerLock.exit();
        if (bounded) {
            struct timeval untilDeadline = untilOrZero(deadline, now);
            if (!hasWait || TCOMP(&untilDeadline, &wait) < 0) wait = untilDeadline;
            hasWait = true;
        }
        if (_event_debug && hasWait)
            log(0, "%p: will sleep: %d.%d", static_cast<void*>(this), static_cast<int>(wait.tv_sec),
                static_cast<int>(wait.tv_usec));

        // A stop request (nudge) while the loop was busy: no wait this time.
        _nudgeLock.enter();
        if (_nudgeMissed) {
            _nudgeMissed = false;
            wait = {0, 0};
            hasWait = true;
        }
        _nudgeLock.exit();

        int entries = buildPollSet();
        int ready = poll(_pollSet, static_cast<nfds_t>(entries), hasWait ? pollTimeout(wait) : -1);
        armNudge(false);
        if (_event_debug) {
            if (ready < 0)
                log(errno, "%p: select returns: %d", static_cast<void*>(this), ready);
            else
                log(0, "%p: select returns: %d", static_cast<void*>(this), ready);
        }
        if (ready > 0 && _pollSet[0].revents != 0) {
            _pollSet[0].revents = 0;
            --ready;
            // The woken-for work first: draining the pipe costs a system call
            // that would otherwise sit on every cross-thread hand-off.
            fireExpiredCounts();
            // One byte is pending at most; a leftover from an earlier run() is
            // taken too. A count advanced during the pass above may have had
            // its byte drained here, so the counts are looked at once more.
            char bytes[16];
            while (read(_pipeFd[0], bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes)) {
            }
            fireExpiredCounts();
        }
        slotBusy(_perfSlot);
        if (ready > 0) fireReady(ready);
        slotIdle(_perfSlot);
        monotonicNow(&now);
    }
}

void Reactor::run(int ms) {
    ThreadContext::get()->run(ms);
}
