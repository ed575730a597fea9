/*
 * Counts how often each JNI function is called while some work runs, by swapping the virtual
 * machine's JNI function table for one that points at small assembly stubs. A JNI call then lands
 * in its slot's stub, which bumps a counter and jumps on to the machine's real function.
 * Constructing a Counting installs the stubs, and destroying it puts the former table back;
 * perItem wraps that round a single run of a side and divides the total by the items. The counters
 * and saved pointers are process-wide, so calls from other threads are counted too, and two
 * Countings must not be live at once.
 */
#include "bench/jnicount.h"

#include <jvmti.h>
#include <stdint.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <utility>
#include <vector>

namespace {

// Slots of the function table: four reserved, then the functions.
constexpr int kSlots = sizeof(JNINativeInterface_) / sizeof(void*);
// Has to equal the literal .rept count in the assembly below. It also sizes both arrays, so a slot
// at or past it would have neither a stub nor a counter.
constexpr int kStubs = 256;
static_assert(kSlots <= kStubs, "more JNI functions than stubs");

// The functions' names in table order, from slot 4.
const char kNames[] =
    "GetVersion DefineClass FindClass FromReflectedMethod FromReflectedField ToReflectedMethod "
    "GetSuperclass IsAssignableFrom ToReflectedField Throw ThrowNew ExceptionOccurred "
    "ExceptionDescribe ExceptionClear FatalError PushLocalFrame PopLocalFrame NewGlobalRef "
    "DeleteGlobalRef DeleteLocalRef IsSameObject NewLocalRef EnsureLocalCapacity AllocObject "
    "NewObject NewObjectV NewObjectA GetObjectClass IsInstanceOf GetMethodID CallObjectMethod "
    "CallObjectMethodV CallObjectMethodA CallBooleanMethod CallBooleanMethodV "
    "CallBooleanMethodA CallByteMethod CallByteMethodV CallByteMethodA CallCharMethod "
    "CallCharMethodV CallCharMethodA CallShortMethod CallShortMethodV CallShortMethodA "
    "CallIntMethod CallIntMethodV CallIntMethodA CallLongMethod CallLongMethodV "
    "CallLongMethodA CallFloatMethod CallFloatMethodV CallFloatMethodA CallDoubleMethod "
    "CallDoubleMethodV CallDoubleMethodA CallVoidMethod CallVoidMethodV CallVoidMethodA "
    "CallNonvirtualObjectMethod CallNonvirtualObjectMethodV CallNonvirtualObjectMethodA "
    "CallNonvirtualBooleanMethod CallNonvirtualBooleanMethodV CallNonvirtualBooleanMethodA "
    "CallNonvirtualByteMethod CallNonvirtualByteMethodV CallNonvirtualByteMethodA "
    "CallNonvirtualCharMethod CallNonvirtualCharMethodV CallNonvirtualCharMethodA "
    "CallNonvirtualShortMethod CallNonvirtualShortMethodV CallNonvirtualShortMethodA "
    "CallNonvirtualIntMethod CallNonvirtualIntMethodV CallNonvirtualIntMethodA "
    "CallNonvirtualLongMethod CallNonvirtualLongMethodV CallNonvirtualLongMethodA "
    "CallNonvirtualFloatMethod CallNonvirtualFloatMethodV CallNonvirtualFloatMethodA "
    "CallNonvirtualDoubleMethod CallNonvirtualDoubleMethodV CallNonvirtualDoubleMethodA "
    "CallNonvirtualVoidMethod CallNonvirtualVoidMethodV CallNonvirtualVoidMethodA GetFieldID "
    "GetObjectField GetBooleanField GetByteField GetCharField GetShortField GetIntField "
    "GetLongField GetFloatField GetDoubleField SetObjectField SetBooleanField SetByteField "
    "SetCharField SetShortField SetIntField SetLongField SetFloatField SetDoubleField "
    "GetStaticMethodID CallStaticObjectMethod CallStaticObjectMethodV CallStaticObjectMethodA "
    "CallStaticBooleanMethod CallStaticBooleanMethodV CallStaticBooleanMethodA "
    "CallStaticByteMethod CallStaticByteMethodV CallStaticByteMethodA CallStaticCharMethod "
    "CallStaticCharMethodV CallStaticCharMethodA CallStaticShortMethod CallStaticShortMethodV "
    "CallStaticShortMethodA CallStaticIntMethod CallStaticIntMethodV CallStaticIntMethodA "
    "CallStaticLongMethod CallStaticLongMethodV CallStaticLongMethodA CallStaticFloatMethod "
    "CallStaticFloatMethodV CallStaticFloatMethodA CallStaticDoubleMethod "
    "CallStaticDoubleMethodV CallStaticDoubleMethodA CallStaticVoidMethod "
    "CallStaticVoidMethodV CallStaticVoidMethodA GetStaticFieldID GetStaticObjectField "
    "GetStaticBooleanField GetStaticByteField GetStaticCharField GetStaticShortField "
    "GetStaticIntField GetStaticLongField GetStaticFloatField GetStaticDoubleField "
    "SetStaticObjectField SetStaticBooleanField SetStaticByteField SetStaticCharField "
    "SetStaticShortField SetStaticIntField SetStaticLongField SetStaticFloatField "
    "SetStaticDoubleField NewString GetStringLength GetStringChars ReleaseStringChars "
    "NewStringUTF GetStringUTFLength GetStringUTFChars ReleaseStringUTFChars GetArrayLength "
    "NewObjectArray GetObjectArrayElement SetObjectArrayElement NewBooleanArray NewByteArray "
    "NewCharArray NewShortArray NewIntArray NewLongArray NewFloatArray NewDoubleArray "
    "GetBooleanArrayElements GetByteArrayElements GetCharArrayElements GetShortArrayElements "
    "GetIntArrayElements GetLongArrayElements GetFloatArrayElements GetDoubleArrayElements "
    "ReleaseBooleanArrayElements ReleaseByteArrayElements ReleaseCharArrayElements "
    "ReleaseShortArrayElements ReleaseIntArrayElements ReleaseLongArrayElements "
    "ReleaseFloatArrayElements ReleaseDoubleArrayElements GetBooleanArrayRegion "
    "GetByteArrayRegion GetCharArrayRegion GetShortArrayRegion GetIntArrayRegion "
    "GetLongArrayRegion GetFloatArrayRegion GetDoubleArrayRegion SetBooleanArrayRegion "
    "SetByteArrayRegion SetCharArrayRegion SetShortArrayRegion SetIntArrayRegion "
    "SetLongArrayRegion SetFloatArrayRegion SetDoubleArrayRegion RegisterNatives "
    "UnregisterNatives MonitorEnter MonitorExit GetJavaVM GetStringRegion GetStringUTFRegion "
    "GetPrimitiveArrayCritical ReleasePrimitiveArrayCritical GetStringCritical "
    "ReleaseStringCritical NewWeakGlobalRef DeleteWeakGlobalRef ExceptionCheck "
    "NewDirectByteBuffer GetDirectBufferAddress GetDirectBufferCapacity GetObjectRefType "
    "GetModule ";

// Splits kNames on blanks behind four "reserved" entries, so the index is the table slot:
// GetVersion gets 4, DefineClass 5, FindClass 6.
std::vector<std::string> names() {
    std::vector<std::string> out(4, "reserved");
    std::istringstream in(kNames);
    for (std::string w; in >> w;) out.push_back(w);
    // The table's length depends on the jni.h in use: slots beyond the listed names read "?", and
    // names beyond the table are dropped.
    out.resize(kSlots, "?");
    return out;
}

}  // namespace

// Read and written by the stubs below: slot i's stub adds one to
// jnicount_counts[i] and jumps to jnicount_original[i].
extern "C" {
// C linkage gives the assembly unmangled names, and hidden visibility lets it reach the arrays
// relative to %rip even in a shared object.
__attribute__((visibility("hidden"))) long long jnicount_counts[kStubs];
__attribute__((visibility("hidden"))) void* jnicount_original[kStubs];
// Declared as char so that adding 16 * i moves by bytes to stub i.
__attribute__((visibility("hidden"))) extern const char jnicount_stubs[];
}

// One 16-byte stub per slot, counting atomically (another thread of the
// machine may call in meanwhile). A stub touches no register but the flags,
// which no call keeps, so every signature (varargs included) passes through.
asm(R"(
    .text
    .p2align 4
    .globl jnicount_stubs
    .hidden jnicount_stubs
jnicount_stubs:
    .set slot, 0
    .rept 256
    lock incq jnicount_counts+8*slot(%rip)
    jmp *jnicount_original+8*slot(%rip)
    .p2align 4
    .set slot, slot+1
    .endr
)");

namespace jnicount {

// Leaves _ok unset on any early return, and the destructor then does nothing. A second Counting
// made while one is live would save the stubs' own addresses as the originals, and each stub would
// then jump to itself for ever.
Counting::Counting(JNIEnv* env) {
    JavaVM* vm = nullptr;
    jvmtiEnv* ti = nullptr;
    // Asking for a JVMTI version makes a new JVMTI environment, which the destructor disposes of.
    if (env->GetJavaVM(&vm) != 0 ||
        vm->GetEnv(reinterpret_cast<void**>(&ti), JVMTI_VERSION_1_2) != 0)
        return;
    jniNativeInterface* original = nullptr;
    if (ti->GetJNIFunctionTable(&original) != JVMTI_ERROR_NONE) return;
    // The machine's own table, copied: the stubs jump to its functions.
    const auto* slots = reinterpret_cast<void* const*>(original);
    // Filled before the new table goes in, because another thread may enter a stub the moment it
    // does.
    for (int i = 0; i < kSlots; ++i) jnicount_original[i] = slots[i];
    static JNINativeInterface_ counting;
    auto* mine = reinterpret_cast<void**>(&counting);
    // The reserved slots hold no functions and keep their values. The rest point into the stubs:
    // FindClass, slot 6, gets jnicount_stubs + 96.
    for (int i = 0; i < kSlots; ++i)
        mine[i] = i < 4 ? slots[i] : const_cast<char*>(jnicount_stubs + 16 * i);
    if (ti->SetJNIFunctionTable(&counting) != JVMTI_ERROR_NONE) {
        ti->Deallocate(reinterpret_cast<unsigned char*>(original));
        return;
    }
    _jvmti = ti;
    _original = original;
    _ok = true;
    // Drops whatever was counted between installing the table and this point.
    reset();
}

// Restores the table first, since the saved copy is read for that, then frees the copy, which
// JVMTI allocated, and last the environment that allocated it.
Counting::~Counting() {
    if (!_ok) return;
    auto* ti = static_cast<jvmtiEnv*>(_jvmti);
    ti->SetJNIFunctionTable(static_cast<const jniNativeInterface*>(_original));
    ti->Deallocate(reinterpret_cast<unsigned char*>(const_cast<void*>(_original)));
    ti->DisposeEnvironment();
}

void Counting::reset() {
    for (long long& c : jnicount_counts) c = 0;
}

// Reserved slots add nothing, as no stub stands in for them.
long long Counting::total() const {
    long long t = 0;
    for (int i = 0; i < kSlots; ++i) t += jnicount_counts[i];
    return t;
}

// Gives the average calls per operation of each function that was called, busiest first. With ops
// = 2000, a count of 32000 for NewStringUTF reads "NewStringUTF 16.00". ops must not be zero.
std::string Counting::breakdown(double ops) const {
    static const std::vector<std::string> n = names();
    std::vector<std::pair<long long, int>> used;
    for (int i = 0; i < kSlots; ++i)
        if (jnicount_counts[i]) used.emplace_back(jnicount_counts[i], i);
    // Sorting through reverse iterators puts the largest count first; equal counts come with the
    // higher slot first.
    std::sort(used.rbegin(), used.rend());
    std::string out;
    char buf[96];
    for (auto& [count, slot] : used) {
        snprintf(buf, sizeof buf, "%s%s %.2f", out.empty() ? "" : ", ", n[slot].c_str(),
                 static_cast<double>(count) / ops);
        out += buf;
    }
    return out;
}

// Runs the side once with the stubs in place and returns its JNI calls per item. A wrong result
// from the side is only noted in the printed line; the figure is returned all the same.
double perItem(JNIEnv* env, const std::string& what, double items, bool (*side)(void*), void* arg) {
    static std::vector<std::string> printed;
    Counting c(env);
    // Here the side has not run at all; -1 cannot be mistaken for a count.
    if (!c.ok()) return -1;
    bool ok = side(arg);
    double per = static_cast<double>(c.total()) / items;
    // Each label is printed once per process, so repetitions of a benchmark do not repeat the
    // line.
    if (std::find(printed.begin(), printed.end(), what) == printed.end()) {
        printed.push_back(what);
        fprintf(stderr, "JNI calls per item, %s: %.2f (%s)%s\n", what.c_str(), per,
                c.breakdown(items).c_str(), ok ? "" : " [the side gave a wrong result]");
    }
    return per;
}

}  // namespace jnicount
