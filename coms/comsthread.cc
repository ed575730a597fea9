/*
 * Defines the connection thread's pointer, constant-initialised to null before constructors run.
 */
#include "coms/comsthread.h"

std::atomic<DaemonThread*> _comsThread{nullptr};
