// The per-thread event reactor.
//
// Every long-lived worker thread runs a loop of its own (Reactor::run) that
// waits in poll(2) on its descriptor events, fires its timers in expiry order
// and wakes when another thread hands it work. An event belongs to the thread
// that constructs it (its owner): it is fired only there and destroyed only
// there, so handlers need no locks against the loop. Destroying an event from
// inside its own handler is reported as a failed assertion; the event is still
// taken out of its list and the loop does not touch it again. Handlers are not
// owned by their events.
//
// Other threads reach a loop in two ways only: by arming one of its timers
// (TimerEvent::set / reset / enabled) or by advancing the write count of one of
// its count events. Both wake the loop with a one-byte nudge on a pipe; at most
// one nudge byte is pending, and none is written while the owner is outside
// run() or busy inside it: the loop looks at the counts once more, armed,
// before it waits, so work posted to a busy loop costs no wake-up. A handler may run a loop
// of its own (Reactor::run nested); only the outermost run() stops the nudges
// when it returns.
//
// A handler may create and destroy other events of its thread: a descriptor
// event that leaves the list ends the current walk, which starts again from the
// head, so a destroyed event is never fired; the count walk does the same.
//
// Timer expiries are kept on the monotonic clock, so a step of the wall clock
// neither stalls timers nor fires them all; the busy-since times written to the
// performance block stay wall-clock seconds. Timers fire in expiry order, and
// timers of equal expiry in the order they were scheduled. They are kept in one
// FIFO queue per distinct delay: since the clock only moves forward, timers set
// with the same delay expire in the order they are set, so arming appends to
// its queue's tail in constant time. A small min-heap over the queue heads,
// keyed by expiry and then scheduling order, gives the next timer due. (A timer
// whose expiry is earlier than its queue's tail, which only a re-arm from
// inside a handler or a hand-set expiry makes, is placed by a walk from the
// tail.)
//
// Lock order: a timer's set takes the owner's timer lock, leaves it, then takes
// the owner's nudge lock. No lock is held while a handler runs.
#pragma once

#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/time.h>

#include <atomic>
#include <vector>

#include "runtime/sem.h"

class Event;
class ThreadContext;

class EventHandler {
  public:
    // Called on the event's owner thread with the event that fired.
    virtual void handleEvent(Event* e) = 0;

  protected:
    ~EventHandler() = default;
};

class Event {
  public:
    explicit Event(EventHandler* h) : _handler(h) {}
    virtual ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Only enabled events are watched and fired.
    virtual void enabled(bool on) { _enabled = on; }
    bool isEnabled() const { return _enabled; }
    // Calls the handler, when there is one, with this event.
    void doHandleEvent();

    // True while the handler runs.
    bool _busy = false;
    EventHandler* _handler;
    bool _enabled = true;
    // While the handler runs: the loop's flag that the destructor sets, so the
    // loop knows the handler destroyed the event.
    bool* _died = nullptr;
};

// Watches one descriptor for one condition: 1 readable, 2 writable,
// 4 exceptional (POLLIN, POLLOUT, POLLPRI). Any descriptor number works.
class FdEvent : public Event {
  public:
    // Appends the event to the calling thread's descriptor list; it is watched
    // from the next pass of the loop.
    FdEvent(EventHandler* h, int fd, int mode);
    // Owner thread only, never from inside its own handler (both reported as
    // failed assertions); the event leaves the list in every case.
    ~FdEvent() override;

    int _mode;
    int _fd;
    FdEvent* _next = nullptr;
    FdEvent* _prev = nullptr;
    ThreadContext* _tc;
    // In the descriptor list.
    bool _linked = false;
    // The event's entry in the current pass's poll set; -1 when it has none.
    int _pollIndex = -1;
};

class TimerEvent : public Event {
  public:
    // An enabled, unarmed timer of the calling thread.
    explicit TimerEvent(EventHandler* h);
    // Owner thread only, never from inside its own handler.
    ~TimerEvent() override;

    // Arms the timer to expire `ms` milliseconds from now, replacing any
    // earlier expiry. Any thread. Timers with equal expiry fire in the order
    // they were set; set from inside the handler re-arms after it returns.
    void set(int ms);
    void reset(int ms) { set(ms); }
    // Under the owner's timer lock; any thread.
    void enabled(bool on) override;

    // Neighbours in the queue of the timer's delay.
    TimerEvent* _next = nullptr;
    TimerEvent* _prev = nullptr;
    // Monotonic expiry.
    struct timeval _expiry = {0, 0};
    bool _rearm = false;
    bool _scheduled = false;
    ThreadContext* _owningContext;
    // The delay of the last set: the queue the timer is scheduled in.
    int _delay = 0;
    // That queue while scheduled (event.cc), so taking the timer out needs no
    // look-up by delay.
    void* _queue = nullptr;
    // Scheduling order among timers of equal expiry.
    unsigned long long _seq = 0;
};

// Fires on its owner while its read count is below its write count (unsigned,
// so the counts may wrap): the handler is called again and again until it has
// advanced the read count up to the write count.
class CountEvent : public Event {
  public:
    explicit CountEvent(EventHandler* h);
    // Owner thread only, never from inside its own handler.
    ~CountEvent() override;

    // Any thread: one more unit of work; nudges the owner.
    void advanceWriteCount();
    // The handler calls it for each unit it has consumed.
    void advanceReadCount();

    CountEvent* _next = nullptr;
    CountEvent* _prev = nullptr;
    uint32_t _writeCount = 0;
    uint32_t _readCount = 0;
    CriticalBlock _countLock;
    ThreadContext* _owningContext;
    // In the count list.
    bool _linked = false;
};

// One per thread that uses the reactor, created on the thread's first call of
// get() and kept for the life of the process.
class ThreadContext {
  public:
    static ThreadContext* get();

    // Runs this thread's loop: at most `ms` milliseconds when ms >= 0 (0 is
    // one pass that does not block), for ever when negative. Owner only.
    void run(int ms);
    // Wakes the loop, also when it is busy (its next wait is skipped); any
    // thread.
    void nudge();
    // Wakes the loop only when it is about to wait or waits (the loop looks
    // at counts and timers before it waits); for posts and timer changes.
    void nudgeIfWaiting();

    // Owner only, except the timer pair (any thread). Scheduling an event that
    // is in its list, or unscheduling one that is not, does nothing.
    void schedule(FdEvent* e);
    void unschedule(FdEvent* e);
    void schedule(CountEvent* e);
    void unschedule(CountEvent* e);
    void schedule(TimerEvent* e);
    void unschedule(TimerEvent* e);
    // Inserts a timer by expiry with the timer lock held and marks it scheduled.
    void _schedule(TimerEvent* e);
    // Takes a scheduled timer out with the timer lock held and marks it
    // unscheduled.
    void unlinkTimer(TimerEvent* t);

    // Gives the context a reactor slot of the performance block, named `name`
    // (20 bytes kept); a second call renames the slot. Nothing happens when
    // there is no block or the 10 slots are taken. Owner only.
    void addPerf(const char* name);

    // Owner only. Fires, in expiry order, every timer due at `now` (monotonic);
    // one re-armed by its handler and already due fires again in this call.
    void fireExpiredTimers(const struct timeval* now);
    // Owner only. Calls each enabled count event's handler while its read
    // count is behind its write count; whether any was called.
    bool fireExpiredCounts();
    // Owner only. Whether a post writes the nudge byte: only while the loop
    // is about to wait or waits.
    void armNudge(bool on);
    // Writes the nudge byte when armed; under the nudge lock. Whether it did.
    bool wakeLocked();

    // The timer due first, or null when none is scheduled. Under the timer lock.
    TimerEvent* _timers = nullptr;
    // True when the event at `e` is among this context's scheduled timers
    // (compared by address only: `e` may be gone). Under the timer lock.
    bool hasTimer(const Event* e) const;
    // Appends every scheduled timer to `out`, in no particular order (the
    // queues' links do not chain them all). Under the timer lock.
    void scheduledTimers(std::vector<TimerEvent*>& out) const;
    FdEvent* _fdHead = nullptr;
    FdEvent* _fdTail = nullptr;
    CountEvent* _counts = nullptr;
    CriticalBlock _timerLock;
    // Set whenever a descriptor event leaves the list.
    bool _changed = false;
    // Bumped whenever a descriptor or count event leaves its list; a walk that
    // sees a change after a handler starts again from the head (a flag alone
    // could be cleared by a loop nested inside the handler).
    unsigned _fdGen = 0;
    unsigned _countGen = 0;
    // Events in the descriptor list.
    int _fdEvents = 0;
    // The poll set of the current pass: the nudge pipe first, then every
    // enabled descriptor event in list order. It grows when the list does
    // (in schedule) and is never shrunk, so the loop allocates nothing.
    struct pollfd* _pollSet = nullptr;
    int _pollCap = 0;
    // Nudge pipe: read end, write end; both non-blocking.
    int _pipeFd[2] = {-1, -1};
    // Reactor slot of the performance block; -1 when none.
    int _perfSlot = -1;
    // True while the loop is about to wait or waits and no nudge byte is
    // pending.
    bool _nudgeFlag = false;
    // A nudge came while the flag was down: the next wait is skipped.
    bool _nudgeMissed = false;
    // run() calls on the stack: loops nested in handlers count too.
    int _runDepth = 0;
    CriticalBlock _nudgeLock;
    // The per-delay queues and the heap over their heads (event.cc). Under
    // the timer lock.
    struct TimerQueues;
    TimerQueues* _timerQueues;
    // The thread the context belongs to. Its id may be reused once that thread
    // has ended, but then no loop runs that a nudge could wake.
    pthread_t _ownerThread;
    // Every context of the process, so that those of ended threads stay
    // reachable (other threads may still set their timers).
    ThreadContext* _nextContext = nullptr;

  private:
    ThreadContext();
    // Fills the poll set for one pass; returns its number of entries.
    int buildPollSet();
    // Descriptor passes over the poll set while `ready` entries are pending.
    void fireReady(int ready);
};

namespace Reactor {
// ThreadContext::get()->run(ms).
void run(int ms);
}  // namespace Reactor

// 1 when a is later than b, -1 when earlier, 0 when equal.
int TCOMP(const struct timeval* a, const struct timeval* b);

// Turns on the loop's debug lines.
extern bool _event_debug;
// Counters of the performance block; null when there is none. Atomic: the host
// binds them (s_bindPerfCounters) after its signal thread has started counting.
extern std::atomic<unsigned int*> _stat_evt_timer_fired;
extern std::atomic<unsigned int*> _stat_evt_fd_fired;
extern std::atomic<unsigned int*> _stat_evt_count_fired;
