#include "object/nodepool.h"

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sys/mman.h>

// GCC names the address sanitizer with a macro, clang (the fuzz builds) only
// through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define NODEPOOL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NODEPOOL_ASAN 1
#endif
#endif

#if defined(NODEPOOL_ASAN)
#include <sanitizer/asan_interface.h>
#define NODEPOOL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define NODEPOOL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define NODEPOOL_POISON(p, n) ((void)(p), (void)(n))
#define NODEPOOL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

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

#if defined(NODEPOOL_ASAN)
// Under the address sanitizer slabs come from its heap, so that its leak
// check sees them and what they point to.
void* mapSlab() {
    if (mapFailsForTest()) return nullptr;
    return aligned_alloc(kSlabBytes, kSlabBytes);
}
void unmapSlab(void* slab) {
    NODEPOOL_UNPOISON(slab, kSlabBytes);
    free(slab);
}
void releaseReserve() {}
#else
// Straight from the kernel and back to it whole: the C heap pads an aligned
// block and keeps the padding, and a slab left at the top of its heap holds
// the freed memory below it. A thread maps kBatch slabs at a time (pages are
// touched only as they are used) and each slab is unmapped on its own as it
// empties. No huge pages: where the system compacts memory for them on
// demand, the first large tree of a process would wait for it.
constexpr size_t kBatch = 64;  // 1 MiB a mapping
constexpr size_t kBatchBytes = kBatch * kSlabBytes;

struct Reserve {
    char* next = nullptr;
    size_t left = 0;  // slabs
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
        r.next = reinterpret_cast<char*>(aligned);
        r.left = kBatch;
    }
    void* slab = r.next;
    r.next += kSlabBytes;
    r.left--;
    return slab;
}

void unmapSlab(void* slab) {
    // Unmapping a slab from the middle of its batch splits the mapping; at
    // the system's limit of mappings that fails, and the pages still go back.
    if (munmap(slab, kSlabBytes) != 0) madvise(slab, kSlabBytes, MADV_DONTNEED);
}

void releaseReserve() {
    Reserve& r = tReserve;
    if (r.left > 0) munmap(r.next, r.left * kSlabBytes);
    r.next = nullptr;
    r.left = 0;
}
#endif

std::atomic<long> gSlabs{0};

void freeSlab(SlabHeader* header) {
    gSlabs.fetch_sub(1, std::memory_order_relaxed);
    bool heap = header->heap;
    header->~SlabHeader();
    if (heap) {
        NODEPOOL_UNPOISON(header, kSlabBytes);
        free(header);
    } else {
        unmapSlab(header);
    }
}

// Drops `count` from the slab's count; the last drop frees the slab.
void drop(SlabHeader* header, long long count) {
    if (header->live.fetch_sub(count, std::memory_order_acq_rel) == count) freeSlab(header);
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
    void* slab = mapSlab();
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
    NODEPOOL_POISON(next, static_cast<size_t>(end - next));
}

}  // namespace

void* allocate(size_t bytes) {
    bytes = (bytes + 7) & ~static_cast<size_t>(7);
    Filler& f = tFiller;
    if (static_cast<size_t>(f.end - f.next) < bytes) f.start(bytes);
    void* block = f.next;
    f.next += bytes;
    f.handed++;
    NODEPOOL_UNPOISON(block, bytes);
    return block;
}

void failMapsForTest(int count) {
    gFailMaps.store(count, std::memory_order_relaxed);
}

long slabsInUse() {
    return gSlabs.load(std::memory_order_relaxed);
}

void releaseText(char* text) {
#if defined(NODEPOOL_ASAN)
    release(text, strlen(text) + 1);
#else
    // The size only matters to the sanitizer's poisoning.
    drop(headerOf(text), 1);
#endif
}

void release(void* block, size_t bytes) {
    NODEPOOL_POISON(block, (bytes + 7) & ~static_cast<size_t>(7));
    drop(headerOf(block), 1);
}

}  // namespace nodepool
