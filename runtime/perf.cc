#include "runtime/perf.h"

#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/sem.h"
#include "runtime/thr.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

int _lastStat = 0;

// Guards the child table. Lives through exit: the signal thread may still be
// reaping children while the main thread exits.
constinit NoDestroy<CriticalBlock> _perfLock;

namespace {

// Counters are taken at start-up, but a late taker must not share an entry.
// Lives through exit like the child-table lock.
constinit NoDestroy<CriticalBlock> _statLock;

bool ownsBlock() {
    return perfData && perfData->ownerPid == static_cast<int32_t>(getpid());
}

}  // namespace

struct ShutdownNode {
    ShutdownHandler* handler;
    ShutdownNode* next;
};

namespace {

// Guards the list: the host's SIGTERM may fire it while start-up still adds
// handlers. Held only to link and unlink, never across a handler, so a handler
// may add another (it is then fired too). Lives through exit like the others.
constinit NoDestroy<CriticalBlock> _shutdownLock;

}  // namespace

// Newest first; under _shutdownLock.
ShutdownNode* _shutDownList = nullptr;

unsigned int* addStat(const char* name) {
    if (!perfData || !name) return nullptr;
    CriticalBlockGuard g(_statLock.value);
    if (_lastStat < 0 || _lastStat >= kPerfCounters) return nullptr;
    PerfCounter& c = perfData->counters[_lastStat++];
    // The watcher reads a full 20-byte name without a terminator.
    size_t n = strnlen(name, sizeof c.name);
    memset(c.name, 0, sizeof c.name);
    memcpy(c.name, name, n);
    c.count = 0;
    return &c.count;
}

void s_bindPerfCounters() {
    // The watcher finds each counter by this position and name.
    static const struct {
        const char* name;
        std::atomic<unsigned int*>* counter;
    } kCounters[] = {
        {"evt-timer-fired", &_stat_evt_timer_fired},
        {"evt-ft-fired", &_stat_evt_fd_fired},
        {"evt-count-fired", &_stat_evt_count_fired},
        {"sig-other", &_stat_sigother},
        {"sig-chld", &_stat_sigchld},
        {"sig-wrong-t", &_stat_sig_wrong_thread},
        {"children-reaped", &_stat_children_reaped},
        {"pool-threads", &_stat_thread_pool_threads},
        {"tp-q-remove", &_stat_tp_queue_remove},
        {"tp-q-add", &_stat_tp_queue_add},
        {"dthr-started", &_stat_dthreads_started},
        {"dthr-exited", &_stat_dthreads_exited},
        {"lq-removed", &_stat_later_q_removed},
        {"lq-added", &_stat_later_q_added},
        {"np-add", &_stat_np_add},
        {"np-remove", &_stat_np_remove},
    };
    // Release: the host's signal thread may already be counting; it must see
    // the entry's name and zero before it adds to it.
    for (const auto& c : kCounters)
        c.counter->store(perfData ? addStat(c.name) : nullptr, std::memory_order_release);
}

void lockPerfPid() {
    if (ownsBlock()) _perfLock.value.enter();
}

void unlockPerfPid() {
    if (ownsBlock()) _perfLock.value.exit();
}

void addPerfPid(int pid) {
    if (!ownsBlock()) return;
    int32_t* slots = perfData->childPids;
    for (int i = 0; i < kPerfChildren; i++) {
        if (slots[i] == 0) {
            slots[i] = pid;
            return;
        }
        if (slots[i] == -1) {
            // Moving the end mark: whatever lies behind it must never be taken
            // for a child and killed.
            if (i + 1 < kPerfChildren) slots[i + 1] = -1;
            slots[i] = pid;
            return;
        }
    }
}

void removePerfPid(int pid) {
    if (!ownsBlock() || pid <= 0) return;
    CriticalBlockGuard g(_perfLock.value);
    int32_t* slots = perfData->childPids;
    for (int i = 0; i < kPerfChildren && slots[i] != -1; i++) {
        if (slots[i] == pid) {
            slots[i] = 0;
            return;
        }
    }
}

void killPerfPids() {
    if (!perfData) return;
    int32_t* slots = perfData->childPids;
    for (int i = 0; i < kPerfChildren && slots[i] != -1; i++) {
        int pid = slots[i];
        if (pid > 0) {
            log(0, "Killing child process %d", pid);
            kill(pid, SIGKILL);
        }
    }
}

void zeroPerfPids() {
    if (!perfData) return;
    for (int i = 0; i < kPerfChildren; i++) perfData->childPids[i] = -1;
}

void s_addShutdownHandler(ShutdownHandler* h) {
    if (!h) return;
    auto* node = new ShutdownNode{h, nullptr};
    CriticalBlockGuard g(_shutdownLock.value);
    node->next = _shutDownList;
    _shutDownList = node;
}

void s_fireShutdownHandlers() {
    _shutdown = true;
    for (;;) {
        ShutdownNode* node;
        {
            // Unlinked before the call, so a handler never sees itself in the list.
            CriticalBlockGuard g(_shutdownLock.value);
            node = _shutDownList;
            if (!node) return;
            _shutDownList = node->next;
        }
        node->handler->shutdown();
        delete node;
    }
}

uint64_t makeHash(const char* s) {
    uint64_t hash = 1125899906842597ULL;
    if (!s) return hash;
    for (; *s; s++) {
        // Bytes count as signed characters: stored hashes of non-ASCII names
        // depend on it.
        hash = hash * 31 +
               static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(*s))) - 48;
    }
    return hash;
}
