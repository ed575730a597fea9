// Starts a virtual machine from an installation root and, when asked, runs a
// Java class's main through runJavaClass, registers a table that names a
// native its class does not declare (before or after the tested rows), or
// prints the class of a status's exception object; for the tests of the
// start's exits and of a jar that lacks a class.
//   jvmstart_helper <root> [<class> | --register=early|late | --exception=<status> | --login]
// The log goes to standard output; the virtual machine runs under
// -Xcheck:jni, its reports on standard output and error.

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <vector>

#include "coms/connection.h"
#include "dir/timescale.h"
#include "java/classcache.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jvmstart.h"
#include "java/natives.h"
#include "runtime/log.h"
#include "tests/java/jnicheck.h"

namespace {
MemoryInfo smallMachine() {
    MemoryInfo m;
    m.pageSize = 4096;
    m.physPages = 1024 / 4 * 1024;  // 1024 MB
    return m;
}

void notDeclared(JNIEnv*, jclass) {}

// A failing registration before the CAny row, or after it.
int registerFailing(bool early) {
    JNINativeMethod bad = {const_cast<char*>("noSuchNative"), const_cast<char*>("()V"),
                           reinterpret_cast<void*>(&notDeclared)};
    NativeTable failing{"com/quen/vantrel/VelFile", nullptr, {bad}};
    NativeTable tested{"com/quen/vantrel/xpl/CAny", nullptr, {}};
    std::vector<NativeTable> tables;
    if (early)
        tables = {failing, tested};
    else
        tables = {tested, failing};
    return registerTables(_initialEnv, tables, {});
}
}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s <root> [<class>]\n", argv[0]);
        return 2;
    }
    setLog(nullptr);
    // The trust anchors a host would set from its trust_file.
    if (const char* trust = getenv("JVMSTART_TRUST_FILE")) Connection::setTrustFile(trust);
    // A test's shorter directory time-outs.
    if (const char* scale = getenv("JVMSTART_DIR_TIME_SCALE")) setDirTimeScale(atof(scale));
    JvmStartInput in;
    in.installRoot = argv[1];
    in.memory = smallMachine;
    in.hostUid = geteuid();
    in.ignoreMarkAndSweep = true;
    jnicheck::addTo(in);
    int rc = startJavaVM(in);
    printf("startJavaVM: %d\n", rc);
    fflush(stdout);
    if (rc != 0) return 3;
    if (argc > 2 && strncmp(argv[2], "--exception=", 12) == 0) {
        JNIEnv* env = _initialEnv;
        jobject ex =
            makeExtDirectoryException(env, atoi(argv[2] + 12), "error", "described", 0, nullptr);
        if (!ex) return 5;
        jclass c = env->GetObjectClass(ex);
        jstring n = static_cast<jstring>(env->CallObjectMethod(c, _getClassNameMethod));
        if (env->ExceptionCheck() || !n) return 5;
        const char* s = env->GetStringUTFChars(n, nullptr);
        printf("exception: %s pending=%d\n", s, env->ExceptionCheck() ? 1 : 0);
        env->ReleaseStringUTFChars(n, s);
        return 0;
    }
    if (argc > 2 && strcmp(argv[2], "--login") == 0) {
        // A login from Java in a process whose runtime was never started.
        JNIEnv* env = _initialEnv;
        jclass c = env->FindClass("com/quen/vantrel/VantrelImpl");
        jobject impl = c ? env->NewObject(c, env->GetMethodID(c, "<init>", "()V")) : nullptr;
        if (!impl) return 5;
        jmethodID auth = env->GetMethodID(
            c, "authenticate",
            "(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;"
            "Ljava/lang/String;Lcom/quen/vantrel/AuthUpdateListener;)Lcom/quen/vantrel/Directory;");
        jstring host = env->NewStringUTF("127.0.0.1");
        env->CallObjectMethod(impl, auth, nullptr, host, host, nullptr, nullptr, nullptr);
        jthrowable t = env->ExceptionOccurred();
        if (!t) return 6;
        env->ExceptionClear();
        jclass tc = env->GetObjectClass(t);
        auto s = static_cast<jstring>(
            env->CallObjectMethod(t, env->GetMethodID(tc, "toString", "()Ljava/lang/String;")));
        if (env->ExceptionCheck() || !s) return 7;
        const char* text = env->GetStringUTFChars(s, nullptr);
        printf("login: %s\n", text);
        env->ReleaseStringUTFChars(s, text);
        return 0;
    }
    if (argc > 2 && strncmp(argv[2], "--register=", 11) == 0) {
        int r = registerFailing(strcmp(argv[2] + 11, "early") == 0);
        printf("registerTables: %d\n", r);
        return _initialEnv->ExceptionCheck() ? 4 : 0;
    }
    if (argc > 2) runJavaClass(argv[2]);
    return 0;
}
