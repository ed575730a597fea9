#pragma once

#include <atomic>

// Start and stop of the native runtime for the whole process.
//
// vantrel_init is run by the stand-alone library start that Java code can
// call (the host's own start does not run it): it starts the TLS library,
// ignores SIGPIPE, takes the runtime's counters in the performance block and
// registers the asset-record translator.
// vantrel_close is the host's stop of the runtime's service threads. Both
// live here, above the layers whose state they touch. Without vantrel_close
// the same threads (and the exec-dir thread and the credentials watchdog)
// are stopped at process exit; runtime/thr.h has the rules.

class DaemonThread;

// Once per process; later calls return at once. Thread-safe.
void vantrel_init();

// Stops the listener reconnection thread, the connection thread, then the
// directory-provider thread, each only when it exists: asks it to stop, waits
// for it and deletes it. A thread that has not ended after the time-out is
// cancelled and joined as a last resort (its object is then left alone, not
// freed). Host thread only.
void vantrel_close();

// The step of vantrel_close for one thread: true when it was absent or ended
// on request within `timeoutMs`, false when it had to be cancelled. Clears
// the pointer either way.
bool s_stopServiceThread(DaemonThread*& thread, int timeoutMs);
bool s_stopServiceThread(std::atomic<DaemonThread*>& thread, int timeoutMs);

// Whether vantrel_init has run.
extern bool _vantrelInitCalled;
