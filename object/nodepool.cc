#include "object/nodepool.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>

#include "runtime/asanpoison.h"

namespace nodepool {
namespace {

constexpr size_t kHeaderBytes = 64;       // the count on a line of its own

// While a thread fills the slab, the count holds kHold less the blocks
// released so far; the filler adds the blocks it handed out when it lets go.
// So the count reaches 0 exactly once, when the slab is let go and every
// block in it is back, whichever of the two comes last.
constexpr long long kHold = 1LL << 50;

struct SlabHeader {
    std::atomic<long long> live;
    bool heap = false;  // from the C heap, when the kernel had no slab to map
};
static_assert(sizeof(SlabHeader) <= kHeaderBytes);

SlabHeader* headerOf(void* block) {
    return reinterpret_cast<SlabHeader*>(reinterpret_cast<uintptr_t>(block) &
                                         ~static_cast<uintptr_t>(kSlabBytes - 1));
}

std::atomic<int> gFailMaps{0};

// The test hook's next failure, if one is set.
bool mapFailsForTest() {
    int n = gFailMaps.load(std::memory_order_relaxed);
    while (n > 0)
        if (gFailMaps.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) return true;
    return false;
}

#if defined(VANTREL_ASAN)
// Under the address sanitizer slabs come from its heap, so that its leak
// check sees them and what they point to.
void* mapSlab() {
    if (mapFailsForTest()) return nullptr;
    return aligned_alloc(kSlabBytes, kSlabBytes);
}
void unmapSlab(void* slab) {
    VANTREL_UNPOISON(slab, kSlabBytes);
    free(slab);
}
void releaseReserve() {}
#else
// Straight from the kernel and back to it whole: the C heap pads an aligned
// block and keeps the padding, and a slab left at the top of its heap holds
// the freed memory below it. A thread maps kBatch slabs at a time (pages are
// touched only as they are used). No huge pages: where the system compacts
// memory for them on demand, the first large tree of a process would wait
// for it.
constexpr size_t kBatch = 64;  // 1 MiB a mapping
constexpr size_t kBatchBytes = kBatch * kSlabBytes;

// A thread past its first batch builds large trees: its pages are then made
// ready kPopulate slabs at a time, one call instead of a fault a page. So a
// thread holds at most kPopulate - 1 slabs of ready pages it has not used.
constexpr size_t kPopulate = 8;

struct Reserve {
    char* next = nullptr;
    size_t left = 0;  // slabs
    bool large = false;
};

thread_local Reserve tReserve;

void* mapSlab() {
    Reserve& r = tReserve;
    if (r.left == 0) {
        if (mapFailsForTest()) return nullptr;
        size_t span = kBatchBytes + kSlabBytes;
        void* p = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) return nullptr;
        auto start = reinterpret_cast<uintptr_t>(p);
        uintptr_t aligned = (start + kSlabBytes - 1) & ~static_cast<uintptr_t>(kSlabBytes - 1);
        if (aligned > start) munmap(p, aligned - start);
        uintptr_t tail = start + span - (aligned + kBatchBytes);
        if (tail > 0) munmap(reinterpret_cast<void*>(aligned + kBatchBytes), tail);
        r.large = r.next != nullptr;
        r.next = reinterpret_cast<char*>(aligned);
        r.left = kBatch;
    }
#if defined(MADV_POPULATE_WRITE)
    // Where the kernel lacks it, the pages fault in one by one as before.
    if (r.large && r.left % kPopulate == 0)
        madvise(r.next, std::min(r.left, kPopulate) * kSlabBytes, MADV_POPULATE_WRITE);
#endif
    void* slab = r.next;
    r.next += kSlabBytes;
    r.left--;
    return slab;
}

// `bytes` of whole slabs, one or more side by side.
void unmapSlab(void* slab, size_t bytes = kSlabBytes) {
    // Unmapping slabs from the middle of their batch splits the mapping; at
    // the system's limit of mappings that fails, and the pages still go back.
    if (munmap(slab, bytes) != 0) madvise(slab, bytes, MADV_DONTNEED);
}

void releaseReserve() {
    Reserve& r = tReserve;
    if (r.left > 0) munmap(r.next, r.left * kSlabBytes);
    r.next = nullptr;
    r.left = 0;
    r.large = false;
}
#endif

// Emptied slabs are kept for the next tree, up to kCacheSlabs of them, so
// that a host parsing one text after another reuses warm pages rather than
// faulting in fresh ones and unmapping them again. Beyond that they go back
// to the system; slabs emptied side by side (a released tree empties its
// slabs mostly in the order they were filled) go back together, up to
// kRunSlabs at a time, since an unmap a slab costs more than the parse of
// what it held. So the process keeps at most kCacheSlabs + kRunSlabs empty
// slabs (5 MiB), whatever it parsed.
constexpr int kCacheSlabs = 256;

// A lock held only for a few stores. A fork takes it first, so that the
// child finds the cache whole and the lock free.
std::atomic_flag gCacheBusy = ATOMIC_FLAG_INIT;
void* gCache[kCacheSlabs];
int gCached = 0;
#if !defined(VANTREL_ASAN)
constexpr int kRunSlabs = 64;
char* gRunStart = nullptr;  // empty slabs [gRunStart, gRunEnd), mapped
char* gRunEnd = nullptr;
#endif

void lockCache();
void unlockCache();

struct CacheLock {
    CacheLock() { lockCache(); }
    ~CacheLock() { unlockCache(); }
    CacheLock(const CacheLock&) = delete;
    CacheLock& operator=(const CacheLock&) = delete;
};

void lockCache() {
    while (gCacheBusy.test_and_set(std::memory_order_acquire)) {
        // A holder the scheduler has put aside is let run.
        for (int spins = 0; gCacheBusy.test(std::memory_order_relaxed); spins++)
            if (spins >= 64) sched_yield();
    }
}
void unlockCache() {
    gCacheBusy.clear(std::memory_order_release);
}
[[maybe_unused]] const bool gForkSafe = [] {
    pthread_atfork(lockCache, unlockCache, unlockCache);
    return true;
}();

// An empty slab from the cache, or null.
void* cachedSlab() {
    CacheLock hold;
    if (gCached > 0) return gCache[--gCached];
#if !defined(VANTREL_ASAN)
    if (gRunEnd != gRunStart) {
        gRunEnd -= kSlabBytes;
        return gRunEnd;
    }
#endif
    return nullptr;
}

// Keeps or gives back a mapped slab that has emptied.
void retireSlab(void* slab) {
    VANTREL_POISON(slab, kSlabBytes);
#if defined(VANTREL_ASAN)
    {
        CacheLock hold;
        if (gCached < kCacheSlabs) {
            gCache[gCached++] = slab;
            return;
        }
    }
    unmapSlab(slab);
#else
    char* s = static_cast<char*>(slab);
    char* flushStart = nullptr;
    size_t flushBytes = 0;
    {
        CacheLock hold;
        if (gCached < kCacheSlabs) {
            gCache[gCached++] = slab;
            return;
        }
        if (gRunStart != gRunEnd && s == gRunEnd) {
            gRunEnd += kSlabBytes;
        } else if (gRunStart != gRunEnd && s + kSlabBytes == gRunStart) {
            gRunStart = s;
        } else {
            flushStart = gRunStart;
            flushBytes = static_cast<size_t>(gRunEnd - gRunStart);
            gRunStart = s;
            gRunEnd = s + kSlabBytes;
        }
        if (flushBytes == 0 &&
            gRunEnd - gRunStart >= static_cast<ptrdiff_t>(kRunSlabs * kSlabBytes)) {
            flushStart = gRunStart;
            flushBytes = static_cast<size_t>(gRunEnd - gRunStart);
            gRunStart = gRunEnd = nullptr;
        }
    }
    if (flushBytes > 0) unmapSlab(flushStart, flushBytes);
#endif
}

std::atomic<long> gSlabs{0};

void freeSlab(SlabHeader* header) {
    gSlabs.fetch_sub(1, std::memory_order_relaxed);
    bool heap = header->heap;
    header->~SlabHeader();
    if (heap) {
        VANTREL_UNPOISON(header, kSlabBytes);
        free(header);
    } else {
        retireSlab(header);
    }
}

// Drops `count` from the slab's count; the last drop frees the slab.
void drop(SlabHeader* header, long long count) {
    if (header->live.fetch_sub(count, std::memory_order_acq_rel) == count) freeSlab(header);
}

// The blocks released inside the thread's ReleaseBatch and not yet counted
// off their slab; trivially destructible, as tFiller below.
struct Pending {
    SlabHeader* header = nullptr;
    long long count = 0;
    int depth = 0;

    void settle() {
        if (header == nullptr) return;
        SlabHeader* h = header;
        long long n = count;
        header = nullptr;
        count = 0;
        drop(h, n);
    }
};
thread_local Pending tPending;

void dropBlock(void* block) {
    SlabHeader* h = headerOf(block);
    Pending& p = tPending;
    if (p.depth == 0) {
        drop(h, 1);
    } else if (p.header == h) {
        p.count++;
    } else {
        p.settle();
        p.header = h;
        p.count = 1;
    }
}

// The slab the calling thread fills.
struct Filler {
    char* next = nullptr;
    char* end = nullptr;
    SlabHeader* header = nullptr;
    long long handed = 0;

    void letGo() {
        if (header == nullptr) return;
        SlabHeader* h = header;
        long long give = kHold - handed;
        header = nullptr;
        next = end = nullptr;
        handed = 0;
        drop(h, give);
    }

    void start(size_t bytes);
};

// The thread's state has no destructor of its own, so that it is still sound
// after the thread's end has let go of it, when another thread_local's
// destructor may build a value yet.
thread_local Filler tFiller;
thread_local bool tEnded = false;

struct ThreadEnd {
    bool armed = false;
    ~ThreadEnd() {
        tFiller.letGo();
        releaseReserve();
        tEnded = true;
    }
};
thread_local ThreadEnd tThreadEnd;

void Filler::start(size_t bytes) {
    tThreadEnd.armed = true;  // the thread's end now lets go of the slab
    letGo();
    // While mappings are made to fail, the cache is passed by, so that the
    // slab comes from the heap as it would at the system's limit.
    void* slab = gFailMaps.load(std::memory_order_relaxed) == 0 ? cachedSlab() : nullptr;
    if (slab != nullptr)
        VANTREL_UNPOISON(slab, kSlabBytes);
    else
        slab = mapSlab();
    // Out of mappings (vm.max_map_count) or address space: the C heap may
    // still have room, and a slab from it is counted and returned the same.
    bool heap = slab == nullptr;
    if (heap) slab = aligned_alloc(kSlabBytes, kSlabBytes);
    if (slab == nullptr) throw std::bad_alloc();
    gSlabs.fetch_add(1, std::memory_order_relaxed);
    next = static_cast<char*>(slab) + kHeaderBytes;
    SlabHeader* h;
    if (tEnded) {
        // Nothing lets go of a slab after the thread's end: this one holds
        // just the block asked for, counted, and goes back with it.
        releaseReserve();
        h = new (slab) SlabHeader{1};
        end = next + bytes;
    } else {
        h = header = new (slab) SlabHeader{kHold};
        end = static_cast<char*>(slab) + kSlabBytes;
    }
    h->heap = heap;
    VANTREL_POISON(next, static_cast<size_t>(end - next));
}

}  // namespace

void* allocate(size_t bytes) {
    bytes = (bytes + 7) & ~static_cast<size_t>(7);
    Filler& f = tFiller;
    if (static_cast<size_t>(f.end - f.next) < bytes) f.start(bytes);
    void* block = f.next;
    f.next += bytes;
    f.handed++;
    VANTREL_UNPOISON(block, bytes);
    return block;
}

void failMapsForTest(int count) {
    gFailMaps.store(count, std::memory_order_relaxed);
}

long slabsInUse() {
    return gSlabs.load(std::memory_order_relaxed);
}

long slabsKept() {
    CacheLock hold;
    long kept = gCached;
#if !defined(VANTREL_ASAN)
    kept += static_cast<long>((gRunEnd - gRunStart) / static_cast<ptrdiff_t>(kSlabBytes));
#endif
    return kept;
}

void releaseText(char* text) {
#if defined(VANTREL_ASAN)
    release(text, strlen(text) + 1);
#else
    // The size only matters to the sanitizer's poisoning.
    dropBlock(text);
#endif
}

void release(void* block, size_t bytes) {
    VANTREL_POISON(block, (bytes + 7) & ~static_cast<size_t>(7));
    dropBlock(block);
}

ReleaseBatch::ReleaseBatch() {
    tPending.depth++;
}

ReleaseBatch::~ReleaseBatch() {
    Pending& p = tPending;
    if (--p.depth == 0) p.settle();
}

}  // namespace nodepool
