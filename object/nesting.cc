/*
 * Keeps the containers being walked on a per-thread stack. A destructor pops the top entry only if
 * its guard pushed one, so guards must end in reverse order.
 */
#include "object/nesting.h"

namespace {
thread_local const void* t_path[NestingGuard::kMaxDepth];
thread_local int t_depth = 0;
}  // namespace

NestingGuard::NestingGuard(const void* container) : _entered(false) {
    if (t_depth >= kMaxDepth) return;
    for (int i = 0; i < t_depth; i++) {
        if (t_path[i] == container) return;
    }
    t_path[t_depth++] = container;
    _entered = true;
}

NestingGuard::~NestingGuard() {
    if (_entered) t_depth--;
}
