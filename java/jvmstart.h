#pragma once

// The module's entry point: start of the Java virtual machine in the host.
//
// moduleMain runs once, on the host's thread, before any other thread of the
// bridge exists. It builds the option list, creates the virtual machine,
// caches the classes and ids, starts the Java helper thread, registers the
// natives and hands the host its hooks. Afterwards the calling thread stays
// the creating thread: the host's later calls that use its environment
// (startJavaModule, runJavaClass) come from it. Nothing is ever released.

#include <jni.h>

#include <vector>

#include "java/jvmoptions.h"

// The options and the start arguments, kept for the life of the process.
extern std::vector<JvmOption> opts;
extern JavaVMInitArgs vmArgs;

// moduleMain's work with its inputs given: 0 when the virtual machine runs
// and the registrations are done, -1 when it cannot be created. A missing
// class or member ends the process with status 1.
int startJavaVM(const JvmStartInput& in);

extern "C" {
// Reads the host instance and calls startJavaVM.
int moduleMain();
}
