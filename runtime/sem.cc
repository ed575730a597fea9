#include "runtime/sem.h"

#include "runtime/log.h"

#include <stdlib.h>
#include <string.h>

namespace {

// Failed checks go to the assertion handler with this file's short name.
void checkFailed(const char* condition, int line) {
    _vantrel_assert(condition, "sem", line);
}

#define SEM_CHECK(cond, text)                     \
    do {                                          \
        if (!(cond)) checkFailed(text, __LINE__); \
    } while (0)

}  // namespace

// ---- CriticalBlock

CriticalBlock::~CriticalBlock() {
    _destroyed = true;
    SEM_CHECK(_lockCount == 0, "_lockCount == 0");
    SEM_CHECK(_owner.load(std::memory_order_relaxed) == pthread_t{}, "_owner == (pthread_t) NULL");
    pthread_mutex_destroy(&_mutex);
}

void CriticalBlock::misuse(const char* condition, int line) {
    checkFailed(condition, line);
}

// ---- ThreadLocalVar

ThreadLocalVar::ThreadLocalVar() {
    pthread_key_create(&_key, nullptr);
}

ThreadLocalVar::~ThreadLocalVar() {
    pthread_key_delete(_key);
}

void* ThreadLocalVar::get() const {
    return pthread_getspecific(_key);
}

void ThreadLocalVar::set(void* value) {
    pthread_setspecific(_key, value);
}

// ---- CondBlock

CondBlock::CondBlock() {
    pthread_mutex_init(&_mutex, nullptr);
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(&_cond, &attr);
    pthread_condattr_destroy(&attr);
}

CondBlock::~CondBlock() {
    if (_shutdown) return;
    pthread_mutex_lock(&_mutex);
    SEM_CHECK(!_freed, "!_freed");
    SEM_CHECK(!_locked, "!_locked");
    _freed = true;
    pthread_cond_broadcast(&_cond);
    pthread_mutex_unlock(&_mutex);
    pthread_cond_destroy(&_cond);
    pthread_mutex_destroy(&_mutex);
}

void CondBlock::lock() {
    pthread_mutex_lock(&_mutex);
    _locked = true;
}

void CondBlock::unlock() {
    _locked = false;
    pthread_mutex_unlock(&_mutex);
}

void CondBlock::wait() {
    pthread_cond_wait(&_cond, &_mutex);
}

bool CondBlock::wait(int ms) {
    return waitUntil(deadlineIn(ms));
}

bool CondBlock::waitUntil(const struct timespec& deadline) {
    return pthread_cond_timedwait(&_cond, &_mutex, &deadline) == 0;
}

void CondBlock::signal() {
    pthread_cond_signal(&_cond);
}

void CondBlock::broadcast() {
    pthread_cond_broadcast(&_cond);
}

struct timespec CondBlock::deadlineIn(int ms) {
    if (ms < 0) ms = 0;
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

// ---- DelayedResult

template <class Derived>
DelayedResult<Derived>::~DelayedResult() {
    free(_errorText);
}

template <class Derived>
void DelayedResult<Derived>::enroll() {
    Derived* self = static_cast<Derived*>(this);
    CriticalBlockGuard g(_lock.value);
    _id = _nextId++;
    _next = _list;
    _list = self;
}

template <class Derived>
void DelayedResult<Derived>::withdraw() {
    Derived* self = static_cast<Derived*>(this);
    CriticalBlockGuard g(_lock.value);
    for (Derived** p = &_list; *p; p = &(*p)->_next) {
        if (*p == self) {
            *p = self->_next;
            break;
        }
    }
    _next = nullptr;
}

template <class Derived>
void DelayedResult<Derived>::setValue(void* value) {
    lock();
    _value = value;
    _set = true;
    broadcast();
    unlock();
}

template <class Derived>
void DelayedResult<Derived>::storeError(char* text, int code) {
    lock();
    char* old = _errorText;
    _error = true;
    _errorText = text;
    _errorCode = code;
    _set = true;
    broadcast();
    unlock();
    free(old);
}

template <class Derived>
void DelayedResult<Derived>::setError(int code) {
    storeError(nullptr, code);
}

template <class Derived>
void DelayedResult<Derived>::setError(const char* text, int code) {
    // Copied before taking the mutex: the one allocation of the slot's setters.
    storeError(text ? strdup(text) : nullptr, code);
}

template <class Derived>
void DelayedResult<Derived>::moreTime() {
    lock();
    _moreTime = true;
    unlock();
}

template <class Derived>
bool DelayedResult<Derived>::waitPeriods(int ms) {
    while (!_set) {
        _moreTime = false;
        const struct timespec deadline = deadlineIn(ms);
        // A wake-up without a result keeps this period's deadline; only a
        // time-out (or a failed wait) ends the period.
        while (!_set) {
            if (!waitUntil(deadline)) break;
        }
        if (_set) break;
        if (!_moreTime) return false;
    }
    return true;
}

template <class Derived>
bool DelayedResult<Derived>::settle(bool set) {
    CriticalBlockGuard g(_lock.value);
    if (!set) {
        // A replier that found us before we gave up has stored its reply by
        // now; take it rather than drop a value nobody else will free.
        lock();
        set = _set;
        unlock();
        // Nobody may store a reply once we report failure: it would never be
        // read nor freed.
        if (!set) _withdrawn = true;
    }
    return set;
}

template <class Derived>
void DelayedResult<Derived>::reopen() {
    // Only the one waiter writes the flag, so its own unlocked read is exact;
    // the common case costs no pass through the registry lock.
    if (!_withdrawn) return;
    CriticalBlockGuard g(_lock.value);
    _withdrawn = false;
}

template <class Derived>
void DelayedResult<Derived>::waitResult() {
    reopen();
    lock();
    while (!_set) wait();
    unlock();
    settle(true);
}

template <class Derived>
bool DelayedResult<Derived>::waitResult(int ms) {
    reopen();
    lock();
    bool set = waitPeriods(ms);
    unlock();
    return settle(set);
}

template <class Derived>
Derived* DelayedResult<Derived>::lockById(long long id) {
    _lock.value.enter();
    for (Derived* e = _list; e; e = e->_next) {
        if (e->_id == id && !e->_withdrawn) return e;
    }
    _lock.value.exit();
    return nullptr;
}

template class DelayedResult<DelayedEvent>;
template class DelayedResult<DelayedEvent2>;

// ---- DelayedEvent, DelayedEvent2

DelayedEvent::DelayedEvent(DelayedEventListener* listener) : _listener(listener) {
    enroll();
}

DelayedEvent::~DelayedEvent() {
    withdraw();
}

void DelayedEvent::release() {
    lock();
    bool set = _set;
    unlock();
    if (set && _listener) _listener->onDelayedEventChange(this);
    _lock.value.exit();
}

DelayedEvent2::DelayedEvent2() {
    enroll();
}

DelayedEvent2::~DelayedEvent2() {
    withdraw();
}

void DelayedEvent2::release() {
    _lock.value.exit();
}

// ---- guid lock

namespace {
// Lives through exit, like the registry locks.
constinit NoDestroy<CriticalBlock> _cb;
}  // namespace

void guid_mac_lock() {
    _cb.value.enter();
}

void guid_mac_unlock() {
    _cb.value.exit();
}
