#include "coms/comsthread.h"

DaemonThread* _comsThread = nullptr;
