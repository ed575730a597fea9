#pragma once

// Large blocks of memory kept for reuse, process-wide.
//
// Message buffers of some kilobytes are often built on one thread and freed
// on another (a frame made by its sender, written and freed by the coms
// thread). With plain malloc and free each burst of them grows the heap, the
// allocator hands the pages back once they are freed, and the next burst
// faults them in again. Blocks taken here come back to a cache of a bounded
// size instead, so the next take finds one; past the bound they go back to
// malloc. Small blocks go straight to malloc and free.
//
// A block is taken with the size it is given back with. Any thread; the
// cache survives fork (the child may take and give at once).

#include <cstddef>

// A block of at least `n` bytes, aligned as malloc's; null when there is no
// memory.
void* s_blockTake(size_t n);
// Gives back a block from s_blockTake(n), with the same `n`; null is allowed.
void s_blockGive(void* block, size_t n);
// Bytes held by the cache now; for tests.
size_t s_blockCached();

// The bound of the cache in bytes, and the smallest and largest blocks it
// keeps.
constexpr size_t kBlockCacheBytes = size_t(4) << 20;
constexpr size_t kBlockCacheMin = 4096;
constexpr size_t kBlockCacheMax = size_t(1) << 20;
