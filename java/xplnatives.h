#pragma once

// Natives of the expression-language classes that need no value conversion:
// the Java Parser's life (open, setLogLevel, close, defineMtsString,
// buildRootVarSet), CObjRef.close and the CVariableSet natives over names
// and sub-scopes. Every native uses the calling thread's JNIEnv; none throws.
//
// A CObjRef or CVariableSet holds in `_nativePtr` an ObjRef of its own (new,
// deleted by close). The Java Parser holds the native Parser and its
// MemoryFile captures in `_nativePtr`, `_nativePtrStdout` and
// `_nativePtrTraceout`.

#include <jni.h>

#include <vector>

// The one lock under which a script started from Java runs. It is not
// re-entrant: a run started from Java while this thread already runs one (a
// Java member call of the running script) does not take it and is refused,
// where waiting would hang the thread on itself.
class ScriptRunLock {
  public:
    ScriptRunLock();
    ~ScriptRunLock();
    ScriptRunLock(const ScriptRunLock&) = delete;
    ScriptRunLock& operator=(const ScriptRunLock&) = delete;
    // False when this thread already holds the lock: nothing was taken.
    bool held() const { return _held; }

  private:
    bool _held;
};

// The text of the error a refused nested run reports.
extern const char* const kNestedRunText;

extern "C" {
// Found by its exported name, not registered by table; it does nothing and
// answers null.
JNIEXPORT jstring JNICALL Java_com_quen_vantrel_xpl_Strings_testExpand(JNIEnv* env, jclass,
                                                                      jstring text);
}

std::vector<JNINativeMethod> xplParserRows();
std::vector<JNINativeMethod> xplStringsRows();
std::vector<JNINativeMethod> xplParserFirstRows();
std::vector<JNINativeMethod> xplVariableSetFirstRows();
std::vector<JNINativeMethod> xplObjRefRows();
std::vector<JNINativeMethod> xplVariableSetRows();
