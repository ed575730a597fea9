#pragma once

// The Java tests run their virtual machine under -Xcheck:jni. Its warnings
// (a JNI call with an exception pending, a call that skipped a required
// exception check, more local references than a frame made room for, a call
// inside a critical region, a handler of the machine's replaced) do not stop the machine, so the machine's
// output goes through a vfprintf hook that counts them and prints the native
// stack that made the call. A test fails when one appeared while it ran
// (jvmfixture.h, jvm_test.cc), and a test program fails at its end when any
// appeared at all (jnicheckenv.h). Tests that run a virtual machine in a child
// look for the same texts in its output (tests/support/jniwarnings.h).

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>

#include "java/jvmoptions.h"
#include "tests/support/jniwarnings.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_JNICHECK_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_JNICHECK_ASAN 1
#endif
#ifdef VANTREL_JNICHECK_ASAN
#include <sanitizer/common_interface_defs.h>
#else
#include <execinfo.h>
#endif

namespace jnicheck {

inline std::atomic<int>& warnings() {
    static std::atomic<int> n{0};
    return n;
}

inline void printNativeStack() {
#ifdef VANTREL_JNICHECK_ASAN
    __sanitizer_print_stack_trace();
#else
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, 2);
#endif
}

// The machine's vfprintf: everything goes on to `fp` unchanged.
inline jint JNICALL hook(FILE* fp, const char* format, va_list args) {
    char text[2048];
    va_list copy;
    va_copy(copy, args);
    int n = vsnprintf(text, sizeof text, format, copy);
    va_end(copy);
    if (n > 0 && jniwarnings::isWarningInProcess(text)) {
        warnings().fetch_add(1);
        fprintf(stderr, "jnicheck: %s\njnicheck: the native call:\n", text);
        printNativeStack();
    }
    int rc = vfprintf(fp, format, args);
    fflush(fp);
    return rc;
}

// Adds -Xcheck:jni and the hook to a start's options.
inline void addTo(JvmStartInput& in) {
    in.extraOptions.push_back(JvmOption{jniwarnings::kOption, nullptr});
    in.extraOptions.push_back(JvmOption{"vfprintf", reinterpret_cast<void*>(&hook)});
}

}  // namespace jnicheck
