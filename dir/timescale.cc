#include "dir/timescale.h"

#include <atomic>
#include <chrono>
#include <cmath>

namespace {
std::atomic<double> _scale{1.0};
std::atomic<int64_t> _clockOffset{0};
}

double dirTimeScale() { return _scale.load(std::memory_order_relaxed); }

void setDirTimeScale(double scale) {
    if (!(scale > 0)) scale = 1.0;
    _scale.store(scale, std::memory_order_relaxed);
}

int64_t dirScaledMs(int64_t ms) {
    double scale = dirTimeScale();
    if (scale == 1.0 || ms <= 0) return ms;
    int64_t scaled = static_cast<int64_t>(std::llround(static_cast<double>(ms) * scale));
    return scaled < 1 ? 1 : scaled;
}

int64_t dirNowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count() +
           _clockOffset.load(std::memory_order_relaxed);
}

void setDirClockOffsetMs(int64_t ms) { _clockOffset.store(ms, std::memory_order_relaxed); }
