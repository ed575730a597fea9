// JNI calls counted per operation, for the Java rows' reports: while a
// Counting scope lives, every JNI function called through any thread's
// environment goes through a stub that counts it (the virtual machine's own
// function-table interposition, JVMTI SetJNIFunctionTable) and then jumps to
// the real function. The counts are of every thread: count while no other
// thread of the process works in Java.
#pragma once

#include <jni.h>

#include <string>

namespace jnicount {

class Counting {
  public:
    // Installs the counting table; ok() is false when the machine refuses.
    explicit Counting(JNIEnv* env);
    ~Counting();
    Counting(const Counting&) = delete;
    Counting& operator=(const Counting&) = delete;

    bool ok() const { return _ok; }
    // Calls counted since the last reset.
    long long total() const;
    // "GetStringRegion 2, IsInstanceOf 1, ..." per `ops` operations, most first.
    std::string breakdown(double ops) const;
    void reset();

  private:
    void* _jvmti = nullptr;
    const void* _original = nullptr;  // the table the machine had
    bool _ok = false;
};

// JNI calls per item of one untimed run of `side` (a batch of `items`),
// with the breakdown printed to standard error under `what`, once per
// `what`; -1 when the machine refuses to count.
double perItem(JNIEnv* env, const std::string& what, double items, bool (*side)(void*), void* arg);

template <class Side>
double perItem(JNIEnv* env, const std::string& what, double items, Side& side) {
    return perItem(
        env, what, items, [](void* s) { return (*static_cast<Side*>(s))(); }, &side);
}

}  // namespace jnicount
