#pragma once

// The directory's fixed times (the exec-dir tick, result and cache lifetimes,
// the idle sweep) are read through one process-wide scale, 1 unless a test
// sets it, so that the suite runs them in a fraction of real time. The clock
// is the wall clock in milliseconds, the unit the caches age by.

#include <cstdint>

// Any thread; tests set it before they start the directory.
double dirTimeScale();
void setDirTimeScale(double scale);

// `ms` after the scale, at least 1 for a positive `ms`.
int64_t dirScaledMs(int64_t ms);
// Milliseconds since 1970.
int64_t dirNowMs();

// Tests move the clock that dirNowMs reads by `ms` (0 at start), so that
// ageing by wall time is checked without waiting. Any thread.
void setDirClockOffsetMs(int64_t ms);
// Tests stop the clock that dirNowMs reads where it stands (true) or let it
// run with the wall clock again (false), so that only the offset moves it
// and a slow machine passes no deadline by itself. Any thread.
void setDirClockFrozen(bool frozen);
