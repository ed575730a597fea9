#pragma once

// The node pool holds the small parts of value trees built in bulk (the
// values, attributes, references and short texts of a parsed JSON text), so
// that building a tree costs a pointer bump per part and releasing it a count
// per part, rather than a malloc and a free each.
//
// Blocks are carved from 16 KiB slabs in the order they are asked for. Each
// thread fills a slab of its own; a slab counts the blocks in it that are
// still in use and empties (to be kept or given back, below) when the last
// one is released and no thread is filling it any more. A block may be released by any
// thread, whichever thread allocated it: trees move between threads whole.
//
// What it keeps: each thread that has built a tree keeps the slab it is
// filling until the slab is full or the thread ends, and the rest of the
// 1 MiB of slabs it mapped with it (untouched pages cost no memory). A slab
// stays while any block in it is in use, so a part kept from a released tree
// keeps the slab or two it sits in. Slabs are small so that a host keeping a
// small part of each of many messages keeps 16 KiB or so a part rather than
// 64; smaller slabs than that slow the parse.
// Emptied slabs are kept for the next trees, up to 4 MiB of them for the
// process, and what empties beyond that goes back to the system, in runs of
// up to 1 MiB of slabs side by side: so after any tree is released the
// process keeps at most 5 MiB of empty slabs. A thread that has gone
// through more than 1 MiB of slabs has its next pages made ready 128 KiB at
// a time, so it may hold up to 112 KiB of ready pages it has not used yet.
//
// The parts say themselves whether they came from the pool (Any, AttrList,
// Attributes, AnyArray and its slots), so every other allocation of the same
// types is untouched.

#include <cstddef>

namespace nodepool {

// Blocks above this size come from the C heap instead.
constexpr size_t kMaxBlock = 512;
// The size and alignment of a slab.
constexpr size_t kSlabBytes = 16 * 1024;

// A block of `bytes` (1 to kMaxBlock), aligned to 8. Never fails other than
// as operator new does: when no slab can be mapped the slab comes from the C
// heap, and only when that fails too does it throw std::bad_alloc.
void* allocate(size_t bytes);
// Gives back a block of `bytes` from allocate(); any thread.
void release(void* block, size_t bytes);
// The same for a block holding a NUL-terminated text.
void releaseText(char* text);

// While one is alive on a thread, the blocks the thread releases are counted
// off their slabs a slab at a time rather than one by one (a released tree
// gives back its blocks mostly in the order they were carved); the slabs
// are settled when the outermost one on the thread ends. For the release of
// a whole tree; nests.
class ReleaseBatch {
  public:
    ReleaseBatch();
    ~ReleaseBatch();
    ReleaseBatch(const ReleaseBatch&) = delete;
    ReleaseBatch& operator=(const ReleaseBatch&) = delete;
};

// The number of slabs now in use or being filled, every thread together; for
// tests and diagnostics.
long slabsInUse();

// The number of empty slabs kept for reuse; for tests and diagnostics.
long slabsKept();

// Makes the next `count` slab mappings fail, as they do when the process is
// out of mappings or address space; for tests. A failed mapping takes the
// slab from the C heap instead.
void failMapsForTest(int count);

}  // namespace nodepool
