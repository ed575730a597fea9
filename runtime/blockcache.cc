#include "runtime/blockcache.h"

#include "runtime/asanpoison.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>

// A block waiting in the cache is poisoned past its link (which the leak
// checker must still see): a use after it was given back is reported as it
// would be after free().
#define CACHE_POISON(p, n) VANTREL_POISON(p, n)
#define CACHE_UNPOISON(p, n) VANTREL_UNPOISON(p, n)
#if defined(VANTREL_ASAN)
// A block given back twice would be handed to two takers: the second give
// reads the block, which is poisoned if it is already waiting here.
#define CACHE_CHECK_LIVE(p) ((void)*reinterpret_cast<volatile char*>(p))
#else
#define CACHE_CHECK_LIVE(p) ((void)(p))
#endif

namespace {

// Eight classes per doubling: a block is at most an eighth larger than asked.
constexpr int kStepsLog = 3;
constexpr int kMinBit = 11;  // the highest bit of kBlockCacheMin - 1
constexpr int kClasses = (20 - kMinBit) << kStepsLog;

struct Free {
    Free* next;
};

struct Cache {
    std::mutex lock;
    Free* heads[kClasses] = {};
    size_t bytes = 0;
};

// Never destroyed: threads may give blocks back during exit.
Cache& cache() {
    static Cache* c = [] {
        auto* made = new Cache();
        // A fork taken while another thread holds the lock would leave the
        // child's copy locked for ever.
        pthread_atfork([] { cache().lock.lock(); }, [] { cache().lock.unlock(); },
                       [] { cache().lock.unlock(); });
        return made;
    }();
    return *c;
}

bool cached(size_t n) {
    return n >= kBlockCacheMin && n <= kBlockCacheMax;
}

// The class of n (cached sizes only) and the size every block of it has.
int classOf(size_t n, size_t* size) {
    size_t m = n - 1;
    int bit = 63 - __builtin_clzll(m);
    size_t step = size_t(1) << (bit - kStepsLog);
    size_t units = m / step + 1;  // 9 to 16
    *size = units * step;
    return ((bit - kMinBit) << kStepsLog) + static_cast<int>(units - 9);
}

}  // namespace

void* s_blockTake(size_t n) {
    if (!cached(n)) return malloc(n ? n : 1);
    size_t size = 0;
    int k = classOf(n, &size);
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (Free* f = c.heads[k]) {
            // Only the asked bytes: the class's slack past them stays
            // poisoned, so an overrun is reported as malloc(n)'s would be.
            CACHE_UNPOISON(f + 1, n - sizeof(Free));
            c.heads[k] = f->next;
            c.bytes -= size;
            return f;
        }
    }
    char* p = static_cast<char*>(malloc(size));
    if (p) CACHE_POISON(p + n, size - n);
    return p;
}

void s_blockGive(void* block, size_t n) {
    if (!block) return;
    if (!cached(n)) {
        free(block);
        return;
    }
    size_t size = 0;
    int k = classOf(n, &size);
    Cache& c = cache();
    {
        std::lock_guard<std::mutex> g(c.lock);
        if (c.bytes + size <= kBlockCacheBytes) {
            auto* f = static_cast<Free*>(block);
            CACHE_CHECK_LIVE(f + 1);
            f->next = c.heads[k];
            c.heads[k] = f;
            c.bytes += size;
            CACHE_POISON(f + 1, size - sizeof(Free));
            return;
        }
    }
    free(block);
}

size_t s_blockCached() {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.lock);
    return c.bytes;
}
