// The performance block and the child table.
//
// The host supplies one fixed-layout block of 1536 bytes through `perfData`
// (null when there is none; the runtime never allocates it) and a watcher of
// the host reads it: the reactors write their busy-since times and loop counts
// into their slots, the runtime its named counters, and the owner process the
// ids of its children so that they can be killed together. Integers are in the
// machine's byte order. Counters are 32-bit atomic increments through the
// pointers that addStat hands out, so none is lost between threads.
//
//   offset  size     field
//        0     4     owner process id: only this process changes the child table
//        4     4     not used
//        8     8     last tick (stored by the Java agent helper)
//       16  10x8     busy-since time per reactor slot, epoch seconds, 0 while waiting
//       96  10x8     loop count per reactor slot
//      176  10x20    name per reactor slot, NUL-terminated only when shorter than 20
//      376  40x24    counters: 20-byte name then a 32-bit count
//     1336  50x4     child pids: -1 ends the used part, 0 is a free slot
#pragma once

#include <stdint.h>

class ShutdownHandler {
  public:
    virtual void shutdown() = 0;

  protected:
    ~ShutdownHandler() = default;
};

struct PerfCounter {
    char name[20];
    uint32_t count;
};

struct PerfBlock {
    int32_t ownerPid;
    int32_t unused;
    int64_t lastTick;
    int64_t busySince[10];
    int64_t loopCount[10];
    char slotName[10][20];
    PerfCounter counters[40];
    int32_t childPids[50];
};
static_assert(sizeof(PerfBlock) == 1536, "the host reads this layout");

constexpr int kPerfSlots = 10;
constexpr int kPerfCounters = 40;
constexpr int kPerfChildren = 50;

// Set by the host before the runtime's threads start.
extern PerfBlock* perfData;
// Next free reactor slot and counter; they only grow.
extern int _critical_tc_index;
extern int _lastStat;

// A pointer to a fresh counter named `name` (at most 20 bytes kept); null when
// there is no block or the 40 counters are taken.
unsigned int* addStat(const char* name);

// Takes the runtime's sixteen counters from the block, in the order the
// watcher knows ("evt-timer-fired" first, "np-remove" last), and binds the
// _stat_ pointers of the reactor and the threads to them; with no block, sets
// them all null. Once per process (vantrel_init); threads that already run
// (the host's signal thread) may count meanwhile.
void s_bindPerfCounters();

// Around addPerfPid; only when there is a block and this process owns it.
void lockPerfPid();
void unlockPerfPid();
// Owner process only, with lockPerfPid held: records `pid` in the first free
// slot or at the end mark; not recorded when the table is full.
void addPerfPid(int pid);
// Owner process only; takes the lock itself.
void removePerfPid(int pid);
// Sends SIGKILL to every recorded child; start-up and end of the host.
void killPerfPids();
// Marks all 50 child slots as unused (-1).
void zeroPerfPids();

// Newest first; any thread, also while the handlers are being fired (the new
// one is then fired too).
void s_addShutdownHandler(ShutdownHandler* h);
// Sets _shutdown and calls every handler newest first, emptying the list. No
// lock is held while a handler runs.
void s_fireShutdownHandlers();

// The file transfer's and rule translator's string hash.
uint64_t makeHash(const char* s);
