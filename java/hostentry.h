#pragma once

// The host's entry points besides moduleMain, and the hooks the module hands
// the host.
//
// startJavaModule and runJavaClass use the environment of the thread that
// created the virtual machine, so the host calls them on the thread that ran
// moduleMain, after it returned 0. The hooks (handleIdentify, the thread-dump
// handler, the shutdown handlers) run on any thread that velJniAttach serves;
// each clears and logs what its Java call leaves pending and deletes the
// local references it made, since such a thread may never return to Java.
// The bridge's global locks exist from the loading of the module and are
// never destroyed, so threads still running at exit never meet a torn-down
// lock.

#include <jni.h>

#include "runtime/event.h"
#include "runtime/perf.h"
#include "runtime/sem.h"

class DirectorySPI;
class Properties;

// Serialises every script run started from Java.
CriticalBlock& bx2();
// Held while one field of an object is decoded into Java.
CriticalBlock& accessBlock();
// Java future results: creation, and delivery of completions.
CriticalBlock& frBlock();
// The list of Java directory-listener proxies.
CriticalBlock& listenerProxyLock();

// The JNIEnv of the thread that created the virtual machine.
extern JNIEnv* _initialEnv;
// The agent-helper class (global reference).
extern jclass _AgentHelperClass;
// The registered Java IdentifyHelper (global reference); null until then.
extern jobject _identifyHelper;

extern "C" {
// Starts the Java module `name` through AgentHelper.startModule with the
// installation root and the properties (may be null). Returns 0; a Java
// exception is described, not passed on.
int startJavaModule(const char* name, const Properties* properties);
// Runs the static main of the class (dots or slashes) and ends the process:
// status 0 after main returns, 1 when it throws (the trace on standard
// error), 1 (with a line) when the class or its main is missing.
[[noreturn]] void runJavaClass(const char* className);
}

// A new java.util.Properties with the entries in list order (a key that
// occurs twice keeps the later entry's value). Local reference.
jobject makeProperties(JNIEnv* env, const Properties* properties);

// The identify hook: calls IdentifyHelper.identify with the code and the nine
// texts (null pointers as Java nulls) and returns its result; -1 when no
// helper is registered, no environment is to be had or the call threw.
int handleIdentify(int code, const char* s1, const char* s2, const char* s3, const char* s4,
                   const char* s5, const char* s6, const char* s7, const char* s8, const char* s9);

// The federation hook: registers a provider written in Java with the host's
// directory and gives the provider's domain guid. Set once by moduleMain,
// before any Java code runs; null before.
using FederateProc = const char* (*)(DirectorySPI* provider, const char* name, bool flag);
extern FederateProc _federateProc;
void setFederateProc(FederateProc fn);
// The module's own hook: HostSPI::federate, then the provider's domain guid
// (owned by the provider).
const char* JavaModuleFederateProc(DirectorySPI* provider, const char* name, bool flag);

// The virtual machine's abort hook (the extra information of "abort").
void abortHook();

// Dumps the Java threads through DiagHelper.dumpAllThreads; the host fires it.
class GetStackTraceHandler : public EventHandler {
  public:
    void handleEvent(Event* e) override;
};

// Calls a Java ShutdownHandler's shutdown(). Holds a global reference; never
// freed.
class JShutdownHandler : public ShutdownHandler {
  public:
    explicit JShutdownHandler(jobject globalRef) : _handler(globalRef) {}
    void shutdown() override;

    jobject _handler;
};
