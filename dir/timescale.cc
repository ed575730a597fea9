/*
 * Keeps the time scale and the adjustable clock in independent process-wide atomics: relaxed order
 * suffices because no reader infers one value from another.
 */
#include "dir/timescale.h"

#include <atomic>
#include <chrono>
#include <cmath>

namespace {
std::atomic<double> _scale{1.0};
std::atomic<int64_t> _clockOffset{0};
// The wall clock's reading the clock stands at, or -1 while it runs.
std::atomic<int64_t> _frozenAt{-1};

int64_t wallMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}
}  // namespace

double dirTimeScale() { return _scale.load(std::memory_order_relaxed); }

void setDirTimeScale(double scale) {
    // Written as a negated test so that NaN, like zero and negatives, falls back to 1.
    if (!(scale > 0)) scale = 1.0;
    _scale.store(scale, std::memory_order_relaxed);
}

int64_t dirScaledMs(int64_t ms) {
    double scale = dirTimeScale();
    // Zero and negative values pass through unscaled; 5 ms at scale 0.01 rounds to 0 and is
    // returned as 1.
    if (scale == 1.0 || ms <= 0) return ms;
    int64_t scaled = static_cast<int64_t>(std::llround(static_cast<double>(ms) * scale));
    return scaled < 1 ? 1 : scaled;
}

int64_t dirNowMs() {
    int64_t frozen = _frozenAt.load(std::memory_order_relaxed);
    // The offset applies to a frozen clock too.
    return (frozen >= 0 ? frozen : wallMs()) + _clockOffset.load(std::memory_order_relaxed);
}

void setDirClockOffsetMs(int64_t ms) { _clockOffset.store(ms, std::memory_order_relaxed); }

void setDirClockFrozen(bool frozen) {
    _frozenAt.store(frozen ? wallMs() : -1, std::memory_order_relaxed);
}
