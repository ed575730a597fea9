#pragma once

// The virtual machine of a test process (one per process, started by the
// first test that asks) and the Java side of the tests (tests/java/classes,
// built into VANTREL_TEST_JAR and loaded through a class loader of its own,
// whose parent sees the product's classes).

#include <jni.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "java/classcache.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/jvmstart.h"
#include "platform/hostrt/vantrel_rt.h"
#include "runtime/log.h"
#include "tests/java/jnicheckenv.h"

namespace jvmtest {

// In the test's scratch folder (TMPDIR) when it has one: a late line of a
// service thread may write it again after the unlink at exit.
inline const std::string& logPath() {
    static const std::string p = [] {
        const char* tmp = getenv("TMPDIR");
        return std::string(tmp != nullptr && *tmp != 0 ? tmp : "/tmp") + "/jvmfixture-" +
               std::to_string(getpid()) + ".log";
    }();
    return p;
}

inline std::string readLog() {
    std::ifstream in(logPath());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void truncateLog() {
    std::ofstream(logPath(), std::ios::trunc);
}

inline MemoryInfo smallMachine() {
    MemoryInfo m;
    m.pageSize = 4096;
    m.physPages = 2048 / 4 * 1024;  // 2048 MB
    return m;
}

// The environment of the thread that started the machine; null when it
// did not start (see logPath()).
inline JNIEnv* env() {
    static JNIEnv* e = [] {
        unlink(logPath().c_str());
        atexit([] { unlink(logPath().c_str()); });
        setLog(logPath().c_str());
        JvmStartInput in;
        in.installRoot = VANTREL_INSTALL_ROOT;
        in.memory = smallMachine;
        in.hostUid = geteuid();
        in.ignoreMarkAndSweep = true;
        jnicheck::addTo(in);
        return startJavaVM(in) == 0 ? _initialEnv : nullptr;
    }();
    return e;
}

// A peer that goes away must not end the test with SIGPIPE. The machine's
// own handler ignores it already and stays: -Xcheck:jni reports a handler
// of the machine's replaced under it.
inline void ignoreSigpipe() {
    struct sigaction current {};
    if (sigaction(SIGPIPE, nullptr, &current) != 0 || current.sa_handler == SIG_DFL)
        signal(SIGPIPE, SIG_IGN);
}

// A class loader over `jar` whose parent is the system class loader; a
// new local reference.
inline jobject newJarLoader(JNIEnv* e, const char* jar) {
    jclass fileCls = e->FindClass("java/io/File");
    jstring path = newJString(e, jar);
    jobject file = e->NewObject(fileCls, e->GetMethodID(fileCls, "<init>", "(Ljava/lang/String;)V"),
                                path);
    jmethodID toUri = e->GetMethodID(fileCls, "toURI", "()Ljava/net/URI;");
    jobject uri = e->CallObjectMethod(file, toUri);
    if (e->ExceptionCheck()) return nullptr;
    jclass uriCls = e->FindClass("java/net/URI");
    jmethodID toUrl = e->GetMethodID(uriCls, "toURL", "()Ljava/net/URL;");
    jobject url = e->CallObjectMethod(uri, toUrl);
    if (e->ExceptionCheck()) return nullptr;
    jclass urlCls = e->FindClass("java/net/URL");
    jobjectArray urls = e->NewObjectArray(1, urlCls, url);
    jclass loaderCls = e->FindClass("java/net/URLClassLoader");
    jclass clCls = e->FindClass("java/lang/ClassLoader");
    jmethodID sysLoader =
        e->GetStaticMethodID(clCls, "getSystemClassLoader", "()Ljava/lang/ClassLoader;");
    jobject sys = e->CallStaticObjectMethod(clCls, sysLoader);
    if (e->ExceptionCheck()) return nullptr;
    jobject loader = e->NewObject(
        loaderCls, e->GetMethodID(loaderCls, "<init>", "([Ljava/net/URL;Ljava/lang/ClassLoader;)V"),
        urls, sys);
    for (jobject o : {(jobject)fileCls, (jobject)path, file, uri, (jobject)uriCls, url,
                      (jobject)urlCls, (jobject)urls, (jobject)loaderCls, (jobject)clCls, sys})
        if (o) e->DeleteLocalRef(o);
    return loader;
}

// The test jar's loader, made once (a global reference).
inline jobject testLoader(JNIEnv* e) {
    static jobject loader = [e] {
        jobject l = newJarLoader(e, VANTREL_TEST_JAR);
        jobject g = l ? e->NewGlobalRef(l) : nullptr;
        if (l) e->DeleteLocalRef(l);
        return g;
    }();
    return loader;
}

// A class of the test jar by its dotted name, through `loader` (default: the
// test jar's own); a new local reference, null with the exception pending.
inline jclass loadClass(JNIEnv* e, const char* dotted, jobject loader = nullptr) {
    if (!loader) loader = testLoader(e);
    if (!loader) return nullptr;
    jclass clCls = e->FindClass("java/lang/ClassLoader");
    jmethodID load = e->GetMethodID(clCls, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
    jstring n = newJString(e, dotted);
    auto c = static_cast<jclass>(e->CallObjectMethod(loader, load, n));
    if (e->ExceptionCheck()) return nullptr;
    e->DeleteLocalRef(n);
    e->DeleteLocalRef(clCls);
    return c;
}

inline std::string takeException(JNIEnv* e);

// Fails the test on an exception that the last call into Java left pending,
// and takes it. Helpers call it first: their argument is mostly what that
// call gave.
inline void expectNoException(JNIEnv* e) {
    if (e->ExceptionCheck()) ADD_FAILURE() << "a Java exception: " << takeException(e);
}

// The text of a Java string (standard UTF-8), "(null)" for null.
inline std::string str(JNIEnv* e, jobject s) {
    expectNoException(e);
    return s ? jstringToUtf8(e, static_cast<jstring>(s)) : std::string("(null)");
}

// Describes and clears a pending exception; its text, or "" when none.
inline std::string takeException(JNIEnv* e) {
    jthrowable t = e->ExceptionOccurred();
    if (!t) return "";
    e->ExceptionClear();
    jclass c = e->GetObjectClass(t);
    jmethodID ts = e->GetMethodID(c, "toString", "()Ljava/lang/String;");
    jobject s = e->CallObjectMethod(t, ts);
    if (e->ExceptionCheck()) e->ExceptionClear();
    std::string r = str(e, s);
    e->DeleteLocalRef(s);
    e->DeleteLocalRef(c);
    e->DeleteLocalRef(t);
    return r;
}

// A test with the machine started, no exception left behind and no warning
// of -Xcheck:jni while it ran.
class JvmFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        e_ = env();
        ASSERT_NE(e_, nullptr) << "the virtual machine did not start; see " << logPath();
        velSetEnv(e_);
        e_->PushLocalFrame(256);
        warnings_ = jnicheck::warnings().load();
    }
    void TearDown() override {
        std::string pending = takeException(e_);
        e_->PopLocalFrame(nullptr);
        EXPECT_EQ(pending, "") << "a Java exception was left pending";
        EXPECT_EQ(jnicheck::warnings().load(), warnings_)
            << "-Xcheck:jni warned (its text and the native stack are on standard error)";
    }

    JNIEnv* e_ = nullptr;
    int warnings_ = 0;
};

}  // namespace jvmtest
