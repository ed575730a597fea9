// Whether the address sanitizer is on, and the poisoning of memory that code
// keeps for reuse instead of freeing it (block caches, pools): kept memory
// must look freed to the sanitizer, or a use after release goes unseen.
//
// GCC names the sanitizer with a macro, clang (the fuzz builds) only through
// __has_feature; both are asked here, once.

#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_ASAN 1
#endif
#endif

#if defined(VANTREL_ASAN)
#include <sanitizer/asan_interface.h>
#define VANTREL_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define VANTREL_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define VANTREL_POISON(p, n) ((void)(p), (void)(n))
#define VANTREL_UNPOISON(p, n) ((void)(p), (void)(n))
#endif
