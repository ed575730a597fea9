#pragma once

// The JNI environment of a thread, Java exceptions and the status mapping.
//
// A native that may lead to a callback records its thread's environment with
// velSetEnv first; a native thread (a DaemonThread) gets its own from
// velJniAttach, which attaches it to the virtual machine on first use and
// detaches it when the thread ends (only when this module attached it). Any
// other thread gets the environment its last recording native left, or null,
// and must then not go on.
//
// Every path that calls Java tests for a pending exception afterwards:
// velTestException and testException always clear it and turn it into a
// status (the DirectoryException's code, else 25). makeExtDirectoryException
// is the reverse: the Java exception object that stands for a status. A
// status-25 reply carries a throwable that a peer serialized; it is read back
// through an ObjectInputFilter that admits only throwables and their parts.

#include <jni.h>

#include "runtime/sem.h"

// The virtual machine of the process; filled by moduleMain, or on first use
// by velJniAttach.
extern JavaVM* _thisVM;
// The environment each thread's last recording native left.
extern ThreadLocalVar _envForThread;

// Records `env` for the calling thread. Returns 0.
int velSetEnv(JNIEnv* env);

// The calling thread's environment with no exception pending, or null (a
// thread that is neither a DaemonThread nor recorded, or an attach that
// failed; both logged).
JNIEnv* velJniAttach();

// 0 when no exception is pending; else clears it, logs it with `file` and
// `line` and its stack trace and returns its status.
int velTestException(JNIEnv* env, const char* file, int line);
#define VEL_TEST_EXCEPTION(env) velTestException((env), __FILE__, __LINE__)

// 0 when no exception is pending; else clears it, reports it to the Java
// logger with `text` and returns its status.
int testException(JNIEnv* env, const char* text);

// Clears a pending exception and reports it to the Java logger with `text`.
void testAndLogException(JNIEnv* env, const char* text);

// Writes `text` and the stack trace of `t` as one log line. Clears any
// pending exception first.
void logStackTrace(JNIEnv* env, const char* text, jthrowable t);

// Any thread: queues the release of a global reference on the Java helper
// thread and returns at once. Without a helper thread the reference is
// released here when the thread has an environment, else it is kept (logged).
void vel_DeleteObjectRef(void* globalRef);

// A new local reference to the exception object for `code`, not thrown.
// `message` may be null; `bytes` (of `length`) is a serialized throwable
// that came back with status 25, or null. Null only when even the fallback
// class cannot be made (an exception is then pending).
jobject makeExtDirectoryException(JNIEnv* env, int code, const char* message,
                                  const char* description, unsigned long length, const void* bytes);
jobject makeDirectoryException(JNIEnv* env, int code, const char* text);

// A new Java string of `text`, null for null.
jstring mkString(JNIEnv* env, const char* text);

// Deletes a local reference when it goes out of scope; for the threads that
// never return to the virtual machine.
class LocalRef {
  public:
    LocalRef(JNIEnv* env, jobject o) : _env(env), _o(o) {}
    ~LocalRef() {
        if (_o) _env->DeleteLocalRef(_o);
    }
    LocalRef(const LocalRef&) = delete;
    LocalRef& operator=(const LocalRef&) = delete;
    jobject get() const { return _o; }
    template <class T>
    T as() const {
        return static_cast<T>(_o);
    }
    explicit operator bool() const { return _o != nullptr; }
    // Leaves the reference to the enclosing local frame.
    void release() { _o = nullptr; }

  private:
    JNIEnv* _env;
    jobject _o;
};
