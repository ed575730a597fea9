#pragma once

// The process's connection thread.
//
// Every TLS connection's I/O runs on one DaemonThread that the connection
// layer creates and starts on first use; until then the pointer is null. The
// layer creates it with _deleteOnExit cleared and not detached, and makes its
// requestStop() end the reactor loop, so that vantrel_close can stop it, join
// it and delete it. Set by the first thread that needs it (release) and
// cleared by vantrel_close; other threads read it with acquire. At process
// exit it is stopped and joined but kept (DaemonThread::stopAtExit, runtime/thr.h).

#include "runtime/thr.h"

extern DaemonThread* _comsThread;
