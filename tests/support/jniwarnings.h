#pragma once

// The reports of a virtual machine run under -Xcheck:jni, as it prints them:
// for the tests that run one in process (tests/java/jnicheck.h) and those
// that read the output of a child that runs one.

#include <string.h>

#include <string>

namespace jniwarnings {

// The option the tests' virtual machines run with.
inline constexpr const char* kOption = "-Xcheck:jni";

// The texts its reports start with: a JNI call with an exception pending or
// that skipped a required exception check ("WARNING in native method"),
// more local references than the frame made room for, a JNI call inside a
// critical region; a bad argument (a method or class of the wrong kind, a
// stale reference) is a fatal error, which also ends the machine.
inline constexpr const char* kTexts[] = {
    "WARNING in native method",
    "WARNING: JNI local refs",
    "Warning: Calling other JNI functions in the scope of",
    "FATAL ERROR in native method",
};

// Its report of a handler of the machine's replaced under it ("Warning:
// SIGPIPE handler modified!", printed in pieces). Counted in a test's own
// process only: a machine never destroyed checks its handlers on until the
// process is gone, and at exit it reports handlers it finds changed (or
// reads its own torn-down table), which a child's output would show at
// random.
inline constexpr const char* kSignalText = "Warning: SIG";

inline bool isWarning(const char* text) {
    for (const char* w : kTexts)
        if (strstr(text, w) != nullptr) return true;
    return false;
}

inline bool isWarningInProcess(const char* text) {
    return isWarning(text) || strstr(text, kSignalText) != nullptr;
}

// The first line of `output` that holds a report; "" when none does.
inline std::string firstWarning(const std::string& output) {
    size_t start = 0;
    while (start < output.size()) {
        size_t end = output.find('\n', start);
        if (end == std::string::npos) end = output.size();
        std::string line = output.substr(start, end - start);
        if (isWarning(line.c_str())) return line;
        start = end + 1;
    }
    return "";
}

}  // namespace jniwarnings
