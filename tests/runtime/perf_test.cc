/*
 * Checks the performance block read from outside the process, with its fixed offsets, named
 * counters and table of child pids, and also the shutdown handlers and a string hash. The PerfTest
 * fixture points the global perfData at its own block, filled with a pattern that makes stray
 * writes visible. addStat hands out counters in order through _lastStat, and s_bindPerfCounters
 * stores pointers into the same block, so tests that bind clear perfData and bind again before the
 * block is gone. In the child table -1 ends the list and 0 marks a free slot. The shutdown list
 * and the _shutdown flag are global too, so those tests reset the flag themselves.
 */
#include "runtime/perf.h"

#include "runtime/event.h"
#include "runtime/log.h"
#include "runtime/thr.h"

#include <signal.h>
#include <stddef.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// The watcher of the host reads these offsets.
TEST(PerfBlockLayout, FieldsSitAtTheirOffsets) {
    // The parts follow each other without gaps: 176 + 200 = 376 for the counters, 376 + 960 = 1336
    // for the child pids, and 1336 + 200 = 1536 for the whole. Growing one field moves all those
    // behind it.
    EXPECT_EQ(sizeof(PerfBlock), 1536u);
    EXPECT_EQ(offsetof(PerfBlock, ownerPid), 0u);
    EXPECT_EQ(offsetof(PerfBlock, unused), 4u);
    EXPECT_EQ(offsetof(PerfBlock, lastTick), 8u);
    EXPECT_EQ(offsetof(PerfBlock, busySince), 16u);
    EXPECT_EQ(offsetof(PerfBlock, loopCount), 96u);
    EXPECT_EQ(offsetof(PerfBlock, slotName), 176u);
    EXPECT_EQ(offsetof(PerfBlock, counters), 376u);
    EXPECT_EQ(offsetof(PerfBlock, childPids), 1336u);
    EXPECT_EQ(sizeof(PerfCounter), 24u);
    EXPECT_EQ(offsetof(PerfCounter, count), 20u);
    EXPECT_EQ(sizeof(PerfBlock::busySince), 80u);
    EXPECT_EQ(sizeof(PerfBlock::slotName), 200u);
    EXPECT_EQ(sizeof(PerfBlock::counters), 960u);
    EXPECT_EQ(sizeof(PerfBlock::childPids), 200u);
}

class PerfTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The pattern is neither 0 nor -1, so a cleared entry, an end mark and an untouched byte
        // can be told apart.
        memset(&block_, 0x5a, sizeof block_);
        // Calls that change the child table do nothing unless this is the pid of the calling
        // process.
        block_.ownerPid = getpid();
        perfData = &block_;
        // The index outlives a single test; without the reset the first addStat would not get
        // entry 0.
        _lastStat = 0;
    }
    void TearDown() override {
        // The block dies with the fixture, so the global must not go on pointing at it.
        perfData = nullptr;
        _lastStat = 0;
    }

    std::vector<int32_t> firstPids(int n) const {
        return std::vector<int32_t>(block_.childPids, block_.childPids + n);
    }

    PerfBlock block_;
};

TEST_F(PerfTest, AddStatNamesAndClearsEntriesInOrder) {
    unsigned int* a = addStat("evt-timer-fired");
    unsigned int* b = addStat("exactly-twenty-chars");  // 20: no terminator
    unsigned int* c = addStat("longer-than-twenty-characters");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, &block_.counters[0].count);
    EXPECT_EQ(b, &block_.counters[1].count);
    EXPECT_EQ(c, &block_.counters[2].count);
    // The count held 0x5a5a5a5a before, so zero shows that addStat clears it.
    EXPECT_EQ(*a, 0u);
    EXPECT_EQ(*c, 0u);
    // The 15 characters are followed by five zero bytes: the whole name field is written, leaving
    // none of the old pattern behind a short name.
    EXPECT_EQ(std::string(block_.counters[0].name, 20),
              std::string("evt-timer-fired\0\0\0\0\0", 20));
    EXPECT_EQ(std::string(block_.counters[1].name, 20), "exactly-twenty-chars");
    EXPECT_EQ(std::string(block_.counters[2].name, 20), "longer-than-twenty-c");
    // The next entry is untouched.
    EXPECT_EQ(static_cast<unsigned char>(block_.counters[3].name[0]), 0x5a);
    EXPECT_EQ(_lastStat, 3);
}

TEST_F(PerfTest, AddStatRefusesPastFortyAndWithoutBlock) {
    for (int i = 0; i < kPerfCounters; i++) {
        // The same name is added each time and still gets the next entry, so addStat does not look
        // for an existing counter of that name.
        ASSERT_EQ(addStat("c"), &block_.counters[i].count) << i;
    }
    EXPECT_EQ(addStat("one-too-many"), nullptr);
    // A refused call must not advance the index.
    EXPECT_EQ(_lastStat, kPerfCounters);
    // The block ends at the child table, which stays as it was.
    EXPECT_EQ(block_.childPids[0], 0x5a5a5a5a);

    perfData = nullptr;
    _lastStat = 0;
    EXPECT_EQ(addStat("evt-timer-fired"), nullptr);
    EXPECT_EQ(_lastStat, 0);
}

TEST_F(PerfTest, ChildTableReusesFreedSlots) {
    zeroPerfPids();
    for (int i = 0; i < kPerfChildren; i++) ASSERT_EQ(block_.childPids[i], -1);
    // The caller holds the table lock around its additions; addPerfPid is bracketed by it here,
    // while removePerfPid below is called without it.
    lockPerfPid();
    addPerfPid(100);
    addPerfPid(200);
    unlockPerfPid();
    EXPECT_THAT(firstPids(3), ::testing::ElementsAre(100, 200, -1));
    removePerfPid(100);
    // Removal writes 0 and not -1. An end mark in the first slot would cut 200 off the table.
    EXPECT_THAT(firstPids(3), ::testing::ElementsAre(0, 200, -1));
    lockPerfPid();
    addPerfPid(300);
    unlockPerfPid();
    // The first free slot is taken before the table grows, so 300 lands where 100 was.
    EXPECT_THAT(firstPids(3), ::testing::ElementsAre(300, 200, -1));
    // Unknown pids and pids behind the end mark are left alone.
    block_.childPids[3] = 400;
    removePerfPid(999);
    // The search stops at the -1 in slot 2 and never reaches the 400 behind it.
    removePerfPid(400);
    EXPECT_THAT(firstPids(4), ::testing::ElementsAre(300, 200, -1, 400));
}

TEST_F(PerfTest, TakingTheEndMarkKeepsTheTableEnded) {
    // A block the host never zeroed past the end mark: what lies behind it must
    // not become part of the table.
    for (int i = 0; i < kPerfChildren; i++) block_.childPids[i] = 12345;
    block_.childPids[0] = -1;
    // The new pid overwrites the only end mark, so addPerfPid has to write another one in slot 1.
    // Otherwise the leftover 12345 entries would count as children, and killPerfPids would signal
    // them.
    addPerfPid(100);
    EXPECT_THAT(firstPids(2), ::testing::ElementsAre(100, -1));
}

TEST_F(PerfTest, FullChildTableDropsTheNewPid) {
    zeroPerfPids();
    // Pids 1000 to 1049 fill all fifty slots, so no end mark is left and the size of the table
    // alone has to stop each search.
    for (int i = 0; i < kPerfChildren; i++) addPerfPid(1000 + i);
    // With no free slot the pid is dropped, neither replacing an entry nor writing past the table.
    addPerfPid(5000);
    for (int i = 0; i < kPerfChildren; i++) ASSERT_EQ(block_.childPids[i], 1000 + i);
    removePerfPid(1049);
    EXPECT_EQ(block_.childPids[49], 0);
    addPerfPid(5000);
    EXPECT_EQ(block_.childPids[49], 5000);
}

TEST_F(PerfTest, OnlyTheOwnerProcessChangesTheChildTable) {
    zeroPerfPids();
    addPerfPid(100);
    // A pid other than our own makes this process look like a stranger to the block, as a forked
    // child would be that inherited perfData.
    block_.ownerPid = getpid() + 1;
    addPerfPid(200);
    removePerfPid(100);
    lockPerfPid();  // not the owner: no lock is taken, so none is left held
    unlockPerfPid();
    EXPECT_THAT(firstPids(2), ::testing::ElementsAre(100, -1));

    perfData = nullptr;  // no block: nothing happens, nothing breaks
    zeroPerfPids();
    addPerfPid(1);
    removePerfPid(1);
    killPerfPids();
    lockPerfPid();
    unlockPerfPid();
}

TEST_F(PerfTest, KillPerfPidsKillsRecordedChildrenUpToTheEndMark) {
    std::string dir = (fs::temp_directory_path() / "perftestXXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's writable buffer.
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    std::string logFile = dir + "/k.log";
    ASSERT_EQ(setLog(logFile.c_str()), 0);

    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child must never return into the test runner; it sleeps until the signal arrives.
        for (;;) pause();
    }
    zeroPerfPids();
    addPerfPid(child);
    // kill() with pid 0 would signal the test's own process group, so skipping free slots is
    // essential.
    block_.childPids[1] = 0;   // a free slot is skipped
    // Passing -1 to kill() would signal every process this user may signal, so the end mark must
    // stop the loop and not be used as a pid.
    block_.childPids[2] = -1;  // and the table ends here
    killPerfPids();
    int status = 0;
    // Waiting for this child gives its exit status and also reaps it, so no zombie is left behind.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);

    setLog("");
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_THAT(text.str(), ::testing::HasSubstr("Killing child process " + std::to_string(child)));
    fs::remove_all(dir);
}

// The watcher finds the runtime's counters by position and name.
const char* const kRuntimeCounters[16] = {
    "evt-timer-fired", "evt-ft-fired", "evt-count-fired", "sig-other",
    "sig-chld",        "sig-wrong-t",  "children-reaped", "pool-threads",
    "tp-q-remove",     "tp-q-add",     "dthr-started",    "dthr-exited",
    "lq-removed",      "lq-added",     "np-add",          "np-remove"};

// Parallel to kRuntimeCounters: the pointer at an index must lead to the counter named at the same
// index, so both arrays have to change together.
std::atomic<unsigned int*>* const kRuntimePointers[16] = {&_stat_evt_timer_fired,  &_stat_evt_fd_fired,
                                             &_stat_evt_count_fired,  &_stat_sigother,
                                             &_stat_sigchld,          &_stat_sig_wrong_thread,
                                             &_stat_children_reaped,  &_stat_thread_pool_threads,
                                             &_stat_tp_queue_remove,  &_stat_tp_queue_add,
                                             &_stat_dthreads_started, &_stat_dthreads_exited,
                                             &_stat_later_q_removed,  &_stat_later_q_added,
                                             &_stat_np_add,           &_stat_np_remove};

TEST_F(PerfTest, RuntimeCountersTakeTheFirstSixteenEntriesInOrder) {
    s_bindPerfCounters();
    const char* raw = reinterpret_cast<const char*>(&block_);
    for (int i = 0; i < 16; i++) {
        SCOPED_TRACE(kRuntimeCounters[i]);
        // Computed from raw offsets, as an outside reader would do it. Entry 3 starts at 376 + 72
        // = 448 and its count lies at 468.
        const char* entry = raw + 376 + 24 * i;
        // A name of 20 characters has no terminator, so the length is capped at the field's size.
        std::string name(entry, strnlen(entry, 20));
        EXPECT_EQ(name, kRuntimeCounters[i]);
        EXPECT_EQ(reinterpret_cast<char*>(kRuntimePointers[i]->load()), entry + 20);
        EXPECT_EQ(*kRuntimePointers[i]->load(), 0u);
    }
    EXPECT_EQ(_lastStat, 16);
    // The next entry is left for other takers.
    EXPECT_EQ(static_cast<unsigned char>(raw[376 + 24 * 16]), 0x5a);

    perfData = nullptr;
    // Binding without a block must reset all sixteen pointers, or they would go on leading into
    // the old block.
    s_bindPerfCounters();
    for (auto* p : kRuntimePointers) EXPECT_EQ(p->load(), nullptr);
}

// Never started in these tests: constructing and destroying the object is enough to move both the
// started and the exited counter.
struct Idle : DaemonThread {
    void run() override {}
};

// Counters are bumped from many threads at once; none may be lost.
TEST_F(PerfTest, CountersLoseNoIncrementsStress) {
    s_bindPerfCounters();
    const int kThreads = 4, kEach = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([] {
            for (int i = 0; i < kEach; i++) Idle idle;
        });
    }
    for (auto& t : threads) t.join();
    // Four threads with 20000 objects each must give exactly 80000. A plain read, add and write on
    // the shared count would lose some of them.
    EXPECT_EQ(*_stat_dthreads_started.load(), static_cast<unsigned>(kThreads * kEach));
    EXPECT_EQ(*_stat_dthreads_exited.load(), static_cast<unsigned>(kThreads * kEach));
    // The bound pointers lead into block_, so they are cleared before the fixture is destroyed.
    perfData = nullptr;
    s_bindPerfCounters();
}

// The host's signal thread counts before vantrel_init binds the counters.
TEST_F(PerfTest, CountersBoundWhileThreadsCountStress) {
    const int kThreads = 4, kEach = 5000;
    // Holds the threads back until all are created, so that the binding below runs while they
    // count.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&go] {
            while (!go.load()) std::this_thread::yield();
            for (int i = 0; i < kEach; i++) Idle idle;
        });
    }
    go = true;
    s_bindPerfCounters();
    for (auto& t : threads) t.join();
    // What was counted before the binding is lost, nothing after it.
    unsigned int before = *_stat_dthreads_started.load();
    // Anything from 0 to 20000 is possible, depending on how far the threads were when the
    // pointers were set.
    EXPECT_LE(before, static_cast<unsigned>(kThreads * kEach));
    { Idle idle; }
    // With the threads joined, one more object must add exactly one, which shows that the counter
    // is bound.
    EXPECT_EQ(*_stat_dthreads_started.load(), before + 1);
    perfData = nullptr;
    s_bindPerfCounters();
}

// Appends its tag to a string shared by several recorders, so the string shows the order of the
// calls. The string belongs to the test and must outlive them.
struct Recorder : ShutdownHandler {
    Recorder(std::string* out, char tag) : out(out), tag(tag) {}
    void shutdown() override {
        *out += tag;
        seenShutdown = _shutdown;
    }
    std::string* out;
    char tag;
    bool seenShutdown = false;
};

struct Counted : ShutdownHandler {
    void shutdown() override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

// A SIGTERM during start-up fires the list while handlers are still added:
// each one added is fired exactly once, by this fire or the last one.
TEST(ShutdownHandlers, AddedWhileFiringAreEachFiredOnceStress) {
    const int kThreads = 4, kEach = 500;
    // Sized once and never grown: the handler list keeps plain pointers to these elements, so they
    // must not move before the last fire.
    std::vector<Counted> handlers(kThreads * kEach);
    std::atomic<int> adding{kThreads};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            // Each thread adds its own range, thread 1 for instance the handlers 500 to 999, so no
            // handler is added twice.
            for (int i = 0; i < kEach; i++) s_addShutdownHandler(&handlers[t * kEach + i]);
            adding.fetch_sub(1);
        });
    }
    while (adding.load() > 0) s_fireShutdownHandlers();
    for (auto& t : threads) t.join();
    // Picks up handlers added after the loop's last fire had already taken the list.
    s_fireShutdownHandlers();
    _shutdown = false;  // the rest of the process is not shutting down
    for (auto& h : handlers) ASSERT_EQ(h.calls.load(), 1);
}

TEST(ShutdownHandlers, FireNewestFirstOnceAndSetTheFlag) {
    std::string order;
    Recorder a(&order, 'a'), b(&order, 'b'), c(&order, 'c');
    s_addShutdownHandler(&a);
    s_addShutdownHandler(&b);
    s_addShutdownHandler(nullptr);  // ignored
    s_addShutdownHandler(&c);
    s_fireShutdownHandlers();
    // The flag is saved and reset before the checks, so that they cannot leave the process marked
    // as shutting down.
    bool flag = _shutdown;
    _shutdown = false;  // the rest of the process is not shutting down
    EXPECT_EQ(order, "cba");
    EXPECT_TRUE(flag);
    // The flag has to be set before the first handler runs, because handlers may look at it.
    EXPECT_TRUE(a.seenShutdown);
    // The list is empty now.
    s_fireShutdownHandlers();
    _shutdown = false;
    EXPECT_EQ(order, "cba");
}

// Each character multiplies the hash by 31 and adds its value less 48, the code of '0'. So "0"
// only multiplies the start value, while "a" adds 97 - 48 = 49 and ends at 34902897112120556.
TEST(MakeHash, PinnedValues) {
    struct Case {
        const char* text;
        uint64_t hash;
    } cases[] = {
        {"", 1125899906842597ULL},
        {"0", 34902897112120507ULL},
        {"00", 34902897112120507ULL * 31},
        // A byte above 127 counts as a negative character: 0xff is -1.
        {"\xff", 1125899906842597ULL * 31 - 1 - 48},
        {"a", 1125899906842597ULL * 31 + 'a' - 48},
    };
    for (const Case& c : cases) EXPECT_EQ(makeHash(c.text), c.hash) << c.text;
    // Null text is accepted and gives the start value unchanged.
    EXPECT_EQ(makeHash(nullptr), 1125899906842597ULL);
}

}  // namespace
