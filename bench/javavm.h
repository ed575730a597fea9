// The one virtual machine of the benchmark binary, shared by every Java
// benchmark: started on first use, on the calling (main) thread, from a copy
// of the installation root with the Java harness jar (bench/java) in its
// lib/boot, so the harness classes are on the class path.
#pragma once

#include <jni.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "java/hostentry.h"
#include "java/jvmstart.h"
#include "runtime/log.h"

#if defined(VANTREL_INSTALL_ROOT) && defined(VANTREL_BENCH_JAR)

namespace benchjvm {

inline MemoryInfo benchMachine() {
    MemoryInfo m;
    m.pageSize = 4096;
    m.physPages = 2048 / 4 * 1024;  // sized as 2048 MB
    return m;
}

// The environment of the thread that started the machine, or null with
// `*error` saying why. The first call decides for the process.
inline JNIEnv* env(std::string* error) {
    static std::string why;
    static JNIEnv* e = [] () -> JNIEnv* {
        namespace fs = std::filesystem;
        std::string tmpl = "/tmp/jvmbench.XXXXXX";
        if (!mkdtemp(tmpl.data())) {
            why = "no scratch folder";
            return nullptr;
        }
        fs::path dir = tmpl, root = dir / "root";
        // Gone at exit: the machine keeps the files it still has open.
        static std::string scratch = tmpl;
        atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratch, ignored);
        });
        fs::permissions(dir, fs::perms(0755));
        std::error_code ec;
        fs::copy(VANTREL_INSTALL_ROOT, root, fs::copy_options::recursive, ec);
        fs::copy_file(VANTREL_BENCH_JAR, root / "lib/boot/java-bench.jar", ec);
        if (ec) {
            why = "cannot lay out the root: " + ec.message();
            return nullptr;
        }
        std::string log = (dir / "bench.log").string();
        setLog(log.c_str());
        JvmStartInput in;
        in.installRoot = root.string();
        in.memory = benchMachine;
        in.hostUid = geteuid();
        in.ignoreMarkAndSweep = true;
        if (startJavaVM(in) != 0) {
            why = "the virtual machine did not start; see " + log;
            return nullptr;
        }
        return _initialEnv;
    }();
    if (!e && error) *error = why;
    return e;
}

// A full collection, so that a row starts on an empty young generation and
// pays for no garbage an earlier row left.
inline void collect(JNIEnv* e) {
    jclass system = e->FindClass("java/lang/System");
    jmethodID gc = system ? e->GetStaticMethodID(system, "gc", "()V") : nullptr;
    if (gc) e->CallStaticVoidMethod(system, gc);
    e->ExceptionClear();
    if (system) e->DeleteLocalRef(system);
}

// Untimed, before a row's first timed batch: each side run in turn for at
// least `rounds` rounds and a third of a second, then a collection. Without
// it the first row timed its plain-Java peer while that loop was still
// interpreted, at an early tier or recompiled after a deoptimisation (seen
// up to ~0.3 s into a machine's life), which made the peer look up to 3x
// slower than it is and flattered our ratio. Every side gets the same
// rounds, so neither is timed warmer than the other. False when a side gave
// a wrong result.
template <class... Sides>
bool settle(JNIEnv* e, int rounds, Sides&&... sides) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(333);
    for (int r = 0; r < rounds || std::chrono::steady_clock::now() < until; ++r)
        if (!(sides() && ...)) return false;
    collect(e);
    return true;
}

}  // namespace benchjvm

#endif
