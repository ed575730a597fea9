/*
 * Collects the start input from host, properties and environment, creates the Java virtual machine
 * with the options built from it, and connects the bridge to both sides. The order is fixed: the
 * environment exists before classes are looked up, and those are cached before natives are
 * registered. A failed creation returns to the caller, while a missing class ends the process.
 */
#include "java/jvmstart.h"

#include <stdlib.h>
#include <unistd.h>

#include "java/classcache.h"
#include "java/hostentry.h"
#include "java/hostlink.h"
#include "java/jnienv.h"
#include "java/natives.h"
#include "runtime/log.h"
#include "runtime/properties.h"

std::vector<JvmOption> opts;
JavaVMInitArgs vmArgs;

namespace {
std::vector<JavaVMOption> vmOptions;
}

int startJavaVM(const JvmStartInput& in) {
    setHostIdentifyHook(handleIdentify);
    opts = buildJvmOptions(in, reinterpret_cast<void*>(&abortHook));
    vmOptions.clear();
    // By reference, since the entries point into the strings of `opts`; a copy would leave them
    // dangling. `opts` must not change afterwards.
    for (JvmOption& o : opts)
        vmOptions.push_back(JavaVMOption{const_cast<char*>(o.text.c_str()), o.extraInfo});
    vmArgs.version = JNI_VERSION_1_6;
    vmArgs.nOptions = static_cast<jint>(vmOptions.size());
    vmArgs.options = vmOptions.data();
    // Unrecognized -X options are ignored instead of failing the start.
    vmArgs.ignoreUnrecognized = JNI_TRUE;

    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jint rc = JNI_CreateJavaVM(&vm, reinterpret_cast<void**>(&env), &vmArgs);
    if (rc < 0 || !vm || !env) {
        log(0, "Unable to create a Java Virtual Machine");
        return -1;
    }
    _thisVM = vm;
    _initialEnv = env;
    velSetEnv(env);

    jclass agent = env->FindClass("com/quen/vantrel/agent/AgentHelper");
    if (!agent) {
        env->ExceptionDescribe();
        log(0, "Unable to find AgentHelper class.  Bad velagent.jar.");
        exit(1);
    }
    // FindClass gives a local reference, valid only on this thread; the global one outlives it.
    _AgentHelperClass = static_cast<jclass>(env->NewGlobalRef(agent));
    env->DeleteLocalRef(agent);

    if (findCommonClassesAndMethods(env) != 0) {
        if (env->ExceptionCheck()) env->ExceptionDescribe();
        log(0, "The Java classes are incomplete or the Java helper thread did not start");
        exit(1);
    }
    registerAgentHelperNatives(env);
    registerNativeMethods(env);
    setFederateProc(JavaModuleFederateProc);
    hostRegisterNatives(env);
    if (env->ExceptionCheck()) env->ExceptionDescribe();
    setHostJavaEventHandler(new GetStackTraceHandler);
    return 0;
}

int moduleMain() {
    HostView h = readHost();
    JvmStartInput in;
    in.installRoot = h.installRoot;
    in.servesDomain = h.servesDomain;
    in.assetName = h.assetName;
    in.perfDh = h.perfDh;
    in.perfSh = h.perfSh;
    in.perfEden = h.perfEden;
    in.perfShareFactor = h.perfShareFactor;
    in.ignoreMarkAndSweep = s_getBoolProperty("ignoreMarkAndSweep", false);
    in.logGc = s_getBoolProperty("log_gc", false);
    // Only presence counts: VALGRIND=0 switches it on too.
    in.valgrind = getenv("VALGRIND") != nullptr;
    in.profileJava = getenv("PROFILEJAVA") != nullptr;
    in.hostUid = geteuid();
    return startJavaVM(in);
}
