#pragma once

// The Java helper thread: the one native thread that calls Java listeners.
//
// Native threads never call Java for their events; they copy what Java needs
// into a DeferredOp and post it to one of the helper thread's asynchronous
// targets, which the thread runs one at a time in its reactor loop. The
// thread is attached to the virtual machine once and never returns to it, so
// every delivery deletes the local references it creates and clears the
// exceptions its listener raises. It also releases the global references
// that other threads drop (vel_DeleteObjectRef). Started by the last step of
// findCommonClassesAndMethods; lives to the end of the process.

#include <jni.h>

#include "runtime/thr.h"

class JavaHelperThread : public DaemonThread {
  public:
    // Creates the targets on this thread, attaches it, reports itself
    // initialised and runs its reactor for ever.
    void run() override;
};

// Releases a Java global reference (the release of vel_DeleteObjectRef).
class DeleteOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;
};

// Tells a Java VantrelPropertiesListener that the configuration was reloaded.
class PropertiesEventOpTarget : public AsyncOpTarget {
  public:
    int64_t execute(DeferredOp* op) override;

  private:
    void deliverPropertiesChanged(JNIEnv* env, jobject listener);
    // Looked up on the first delivery, on the helper thread, and kept.
    jclass _listenerClass = nullptr;
    jmethodID _propertiesChanged = nullptr;
};

extern JavaHelperThread* _helperThread;
extern JNIEnv* _workerEnv;
extern DeleteOpTarget* _deleteOpTarget;
extern PropertiesEventOpTarget* _propertiesEventOt;

// Starts the helper thread once; later calls do nothing. 0 when it runs
// attached, -1 when it could not attach (the thread then ends).
int startJavaHelperThread();

// The helper thread runs attached and its targets exist.
bool javaHelperReady();

// Posts the release of `globalRef`; false when there is no helper thread.
bool queueDeleteGlobalRef(jobject globalRef);

// Posts a configuration-reload delivery to `listener`, a global reference
// that stays the caller's and must live until the delivery has run. Returns
// the post's result (0), or -1 when there is no helper thread.
int queueEventToJavaWorker(jobject listener);
