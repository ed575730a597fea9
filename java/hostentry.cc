/*
 * Lets the host call into Java: it starts modules, runs a class's main method, forwards identify
 * requests and passes on stack dump and shutdown events. Module start and class runs use the
 * environment saved in _initialEnv, whereas the identify, dump and shutdown calls attach the
 * current thread first. Java exceptions are printed or logged here and not passed to the native
 * caller. The file also holds four process-wide locks, which other code reaches through accessor
 * functions.
 */
#include "java/hostentry.h"

#include <stdlib.h>

#include <string>

#include "dir/directoryspi.h"
#include "java/hostlink.h"
#include "java/jnienv.h"
#include "runtime/log.h"
#include "runtime/properties.h"

// Belongs to the one thread it was obtained on, so startJavaModule and runJavaClass have to be
// called on that thread.
JNIEnv* _initialEnv = nullptr;
jclass _AgentHelperClass = nullptr;
jobject _identifyHelper = nullptr;

namespace {
NoDestroy<CriticalBlock> bx2Block;
NoDestroy<CriticalBlock> accessLock;
NoDestroy<CriticalBlock> frLock;
NoDestroy<CriticalBlock> proxyLock;
}  // namespace

CriticalBlock& bx2() {
    return bx2Block.value;
}
CriticalBlock& accessBlock() {
    return accessLock.value;
}
// The native close of a FutureResult detaches the Java reference from the result under this lock,
// so code that picks up that reference for a delivery must hold it too.
CriticalBlock& frBlock() {
    return frLock.value;
}
CriticalBlock& listenerProxyLock() {
    return proxyLock.value;
}

// Returns a local reference that the caller releases. Null properties give an empty Java object,
// while a failed lookup or construction gives null.
jobject makeProperties(JNIEnv* env, const Properties* properties) {
    LocalRef cls(env, env->FindClass("java/util/Properties"));
    if (!cls) return nullptr;
    jmethodID init = env->GetMethodID(cls.as<jclass>(), "<init>", "()V");
    jmethodID set = env->GetMethodID(cls.as<jclass>(), "setProperty",
                                     "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/Object;");
    if (!init || !set) return nullptr;
    jobject p = env->NewObject(cls.as<jclass>(), init);
    if (!p) return nullptr;
    for (const Properties::Entry* e = properties ? properties->first() : nullptr; e; e = e->next) {
        LocalRef k(env, mkString(env, e->key));
        LocalRef v(env, mkString(env, e->value));
        // setProperty returns the previous value as a new local reference. Freeing all three on
        // each pass keeps a long list from filling the local reference table.
        LocalRef old(env, env->CallObjectMethod(p, set, k.get(), v.get()));
        // Stops at the first failure and returns the partly filled object with the exception still
        // pending, so callers must check for an exception as well as for null.
        if (env->ExceptionCheck()) break;
    }
    return p;
}

// Returns 0 on every path; a failure shows only in the log or in the printed exception.
int startJavaModule(const char* name, const Properties* properties) {
    log(0, "Start java module: %s", name ? name : "(null)");
    JNIEnv* env = _initialEnv;
    if (!env || !_AgentHelperClass) {
        log(0, "Start java module %s: the Java virtual machine is not started",
            name ? name : "(null)");
        return 0;
    }
    jmethodID start =
        env->GetStaticMethodID(_AgentHelperClass, "startModule",
                               "(Ljava/lang/String;Ljava/lang/String;Ljava/util/Properties;)V");
    if (start) {
        LocalRef jn(env, mkString(env, name));
        LocalRef root(env, mkString(env, hostInstallRoot().c_str()));
        LocalRef props(env, makeProperties(env, properties));
        // Any of the three conversions above may have thrown, and calling Java with an exception
        // pending is not allowed.
        if (!env->ExceptionCheck())
            env->CallStaticVoidMethod(_AgentHelperClass, start, jn.get(), root.get(), props.get());
    }
    // Covers a missing startModule, a failed conversion and an exception from the module itself.
    // ExceptionDescribe also clears the exception, so the next JNI call starts without one.
    if (env->ExceptionCheck()) env->ExceptionDescribe();
    return 0;
}

// Does not return: every path ends the process, with status 0 if main came back without an
// exception and 1 otherwise.
void runJavaClass(const char* className) {
    log(0, "Run java class: %s", className ? className : "(null)");
    JNIEnv* env = _initialEnv;
    if (!env || !className) {
        log(0, "Run java class: no Java virtual machine or no class name");
        exit(1);
    }
    // FindClass wants slashes between package names, so com.example.Main becomes com/example/Main.
    std::string slashed = className;
    for (char& c : slashed)
        if (c == '.') c = '/';
    jclass cls = env->FindClass(slashed.c_str());
    if (!cls) {
        env->ExceptionDescribe();
        log(0, "Run java class: class %s not found", slashed.c_str());
        exit(1);
    }
    jmethodID main = env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V");
    if (!main) {
        env->ExceptionDescribe();
        log(0, "Run java class: %s has no static main(String[])", slashed.c_str());
        exit(1);
    }
    LocalRef strCls(env, env->FindClass("java/lang/String"));
    // main expects an array even when there are no arguments, so it gets one of length 0 and not
    // null.
    jobjectArray args = strCls ? env->NewObjectArray(0, strCls.as<jclass>(), nullptr) : nullptr;
    if (!args) {
        if (env->ExceptionCheck()) env->ExceptionDescribe();
        log(0, "Run java class: no argument array for %s", slashed.c_str());
        exit(1);
    }
    env->CallStaticVoidMethod(cls, main, args);
    if (env->ExceptionCheck()) {
        // A program that failed is not reported as a success: its trace
        // goes to standard error and the host ends with status 1.
        env->ExceptionDescribe();
        log(0, "Run java class: %s ended with an exception", slashed.c_str());
        exit(1);
    }
    // Nothing here waits for other threads that main may have started.
    exit(0);
}

// Gives back the helper's own number, or -1 if no helper is registered, the thread cannot attach,
// the method is missing or the helper throws. A helper that itself returns -1 cannot be told apart
// from these.
int handleIdentify(int code, const char* s1, const char* s2, const char* s3, const char* s4,
                   const char* s5, const char* s6, const char* s7, const char* s8, const char* s9) {
    // Read once, with acquire: registerIdentifyHelper publishes it from a Java thread.
    jobject helper = __atomic_load_n(&_identifyHelper, __ATOMIC_ACQUIRE);
    if (!helper) {
        log(0, "Identify request %d refused: no identify helper is registered", code);
        return -1;
    }
    JNIEnv* env = velJniAttach();
    if (!env) return -1;
    LocalRef cls(env, env->FindClass("com/quen/vantrel/agent/IdentifyHelper"));
    jmethodID m = cls ? env->GetMethodID(cls.as<jclass>(), "identify",
                                         "(ILjava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                                         "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
                                         "Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)I")
                      : nullptr;
    if (!m) {
        testAndLogException(env, "IdentifyHelper.identify not found");
        return -1;
    }
    const char* texts[] = {s1, s2, s3, s4, s5, s6, s7, s8, s9};
    jstring js[9];
    for (int i = 0; i < 9; ++i) js[i] = mkString(env, texts[i]);
    jint r = env->CallIntMethod(helper, m, static_cast<jint>(code), js[0], js[1], js[2],
                                js[3], js[4], js[5], js[6], js[7], js[8]);
    // A native thread that stays attached has no return to Java that would free these references,
    // so they are deleted by hand. This comes before the exception check because DeleteLocalRef is
    // allowed while an exception is pending.
    for (jstring s : js)
        if (s) env->DeleteLocalRef(s);
    if (testException(env, "IdentifyHelper threw unexpected exception on (identify)") != 0)
        return -1;
    return r;
}

FederateProc _federateProc = nullptr;

void setFederateProc(FederateProc fn) {
    _federateProc = fn;
}

// A null provider is still handed to hostFederate and then gives a null result. The GUID is read
// after that call, not before it.
const char* JavaModuleFederateProc(DirectorySPI* provider, const char* name, bool flag) {
    hostFederate(name, flag, provider);
    return provider ? provider->getDomainGuid() : nullptr;
}

void abortHook() {
    // The virtual machine gives the hook no status.
    log(0, "JVM Aborted with status: %d", -1);
}

void GetStackTraceHandler::handleEvent(Event*) {
    JNIEnv* env = velJniAttach();
    if (!env) return;
    LocalRef cls(env, env->FindClass("com/quen/vantrel/diag/DiagHelper"));
    jmethodID m = cls ? env->GetStaticMethodID(cls.as<jclass>(), "dumpAllThreads", "()V") : nullptr;
    if (m) env->CallStaticVoidMethod(cls.as<jclass>(), m);
    // One check serves both cases: a class or method that was not found leaves its exception
    // pending up to here, just like one thrown by dumpAllThreads.
    testAndLogException(env, "DiagHelper threw unexpected exception on (dumpAllThreads)");
}

void JShutdownHandler::shutdown() {
    JNIEnv* env = velJniAttach();
    if (!env) return;
    LocalRef cls(env, env->FindClass("com/quen/vantrel/agent/ShutdownHandler"));
    jmethodID m = cls ? env->GetMethodID(cls.as<jclass>(), "shutdown", "()V") : nullptr;
    // The method ID comes from ShutdownHandler, so _handler must be an instance of that type, held
    // by a reference that is valid on whichever thread runs the shutdown.
    if (m) env->CallVoidMethod(_handler, m);
    testAndLogException(env, "ShutdownHandler threw unexpected exception on (shutdown)");
}
