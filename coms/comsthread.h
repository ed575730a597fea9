#pragma once

// The process's connection thread.
//
// Every TLS connection's I/O runs on one DaemonThread that the connection
// layer creates and starts on first use; until then the pointer is null. The
// layer creates it with _deleteOnExit cleared and not detached, and makes its
// requestStop() end the reactor loop, so that vantrel_close can stop it, join
// it and delete it. Set by whichever thread makes the first connection (the
// host's, the directory-provider thread, ...) and cleared by vantrel_close on
// the host's thread; other threads read it at any time, so it is published
// with release after construction and read with acquire. At process exit it
// is stopped and joined but kept (DaemonThread::stopAtExit, runtime/thr.h).

#include <atomic>

#include "runtime/thr.h"

extern std::atomic<DaemonThread*> _comsThread;
