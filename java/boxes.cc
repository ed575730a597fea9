/*
 * Converts between native numbers or booleans and Java's box objects, mostly by touching the box's
 * value field directly so that no Java method has to run. Field IDs, method IDs and a set of
 * shared boxes live in one static table that is filled on first use and only read afterwards.
 * Since the lookup happens once, the cached box classes must be in place before the first call.
 * Where a field is not found, boxes are made through valueOf and read through the xxxValue
 * methods.
 */
#include "java/boxes.h"

#include <mutex>

#include "java/classcache.h"
#include "runtime/log.h"

namespace {

// The range Java's own valueOf shares boxes over.
constexpr int kLow = -128;
constexpr int kHigh = 127;
// 127 + 128 + 1 = 256 boxes. A value's index is value - kLow, so -128 is at 0, 0 at 128 and 127 at
// 255.
constexpr int kShared = kHigh - kLow + 1;

struct Boxes {
    // Null when the box lacks its field: then made by valueOf, read by the
    // xxxValue method.
    jfieldID boolField, intField, longField, floatField, doubleField;
    jmethodID boolValueOf, intValueOf, longValueOf, floatValueOf, doubleValueOf;
    // Global references; null when they could not be had.
    jobject boolTrue, boolFalse;
    // An entry can be null if its box could not be made; newInteger and newLong test for that and
    // then make a box of their own.
    jobject ints[kShared];
    jobject longs[kShared];
};

jfieldID valueField(JNIEnv* env, jclass c, const char* sig) {
    jfieldID f = c ? env->GetFieldID(c, "value", sig) : nullptr;
    // A failed GetFieldID leaves an error pending, and the next lookup may not run until it is
    // cleared. The missing field is remembered as null.
    if (!f) env->ExceptionClear();
    return f;
}

jmethodID valueOf(JNIEnv* env, jclass c, const char* sig) {
    jmethodID m = c ? env->GetStaticMethodID(c, "valueOf", sig) : nullptr;
    if (!m) env->ExceptionClear();
    return m;
}

// Turns a call's result into a reference that outlives the native call and works on every thread,
// which a local reference does not. Deleting the local one matters because lookUp makes more than
// 500 of them in a row.
jobject globalOf(JNIEnv* env, jobject local) {
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    if (!local) return nullptr;
    jobject g = env->NewGlobalRef(local);
    env->DeleteLocalRef(local);
    return g;
}

void lookUp(JNIEnv* env, Boxes& b) {
    b.boolField = valueField(env, _BooleanClass, "Z");
    b.intField = valueField(env, _IntClass, "I");
    b.longField = valueField(env, _LongClass, "J");
    b.floatField = valueField(env, _FloatClass, "F");
    b.doubleField = valueField(env, _DoubleClass, "D");
    b.boolValueOf = valueOf(env, _BooleanClass, "(Z)Ljava/lang/Boolean;");
    b.intValueOf = valueOf(env, _IntClass, "(I)Ljava/lang/Integer;");
    b.longValueOf = valueOf(env, _LongClass, "(J)Ljava/lang/Long;");
    b.floatValueOf = valueOf(env, _FloatClass, "(F)Ljava/lang/Float;");
    b.doubleValueOf = valueOf(env, _DoubleClass, "(D)Ljava/lang/Double;");
    if (b.boolValueOf) {
        // These are the boxes valueOf itself returns, so Java code that compares with == sees the
        // same objects as with its own boxing.
        b.boolTrue =
            globalOf(env, env->CallStaticObjectMethod(_BooleanClass, b.boolValueOf, JNI_TRUE));
        b.boolFalse =
            globalOf(env, env->CallStaticObjectMethod(_BooleanClass, b.boolValueOf, JNI_FALSE));
    }
    for (int i = 0; i < kShared; ++i) {
        if (b.intValueOf)
            b.ints[i] = globalOf(env, env->CallStaticObjectMethod(_IntClass, b.intValueOf,
                                                                  static_cast<jint>(kLow + i)));
        if (b.longValueOf)
            b.longs[i] = globalOf(env, env->CallStaticObjectMethod(_LongClass, b.longValueOf,
                                                                   static_cast<jlong>(kLow + i)));
    }
    // Runs inside the one-time lookup, so the line is logged at most once.
    if (!b.boolField || !b.intField || !b.longField || !b.floatField || !b.doubleField)
        log(0, "Java: a box lacks its value field; boxes are made through valueOf");
}

// Looked up on first use. An exception the caller has pending is kept
// aside for the lookups and raised again after them.
const Boxes& boxes(JNIEnv* env) {
    // Static storage starts zeroed, so each ID or box that lookUp does not set reads as null.
    // Threads that arrive during the first lookup wait in call_once until the table is complete.
    static Boxes b;
    static std::once_flag once;
    std::call_once(once, [env] {
        // JNI lookups must not be made while an exception is pending. ExceptionOccurred gives a
        // local reference that keeps the exception alive after the clear, and it is deleted once
        // thrown again.
        jthrowable pending = env->ExceptionOccurred();
        if (pending) env->ExceptionClear();
        lookUp(env, b);
        if (pending) {
            env->Throw(pending);
            env->DeleteLocalRef(pending);
        }
    });
    return b;
}

// Takes a jlong so that one test serves both int and long. Narrowing a long first would make
// 4294967301 look like 5 and return the wrong box.
bool shared(jlong v) {
    return v >= kLow && v <= kHigh;
}

}  // namespace

jobject newBoolean(JNIEnv* env, bool value) {
    const Boxes& b = boxes(env);
    jobject canonical = value ? b.boolTrue : b.boolFalse;
    // The caller gets its own local reference and may delete it without harming the shared global
    // one.
    if (canonical) return env->NewLocalRef(canonical);
    if (b.boolField) {
        jobject o = env->AllocObject(_BooleanClass);
        if (o) env->SetBooleanField(o, b.boolField, value ? JNI_TRUE : JNI_FALSE);
        return o;
    }
    return env->CallStaticObjectMethod(_BooleanClass, b.boolValueOf, value ? JNI_TRUE : JNI_FALSE);
}

jobject newInteger(JNIEnv* env, jint value) {
    const Boxes& b = boxes(env);
    // The range test comes first and keeps the index within the table: 5 reads entry 133, while
    // 200 skips the table and gets a new box.
    if (shared(value) && b.ints[value - kLow]) return env->NewLocalRef(b.ints[value - kLow]);
    if (b.intField) {
        // AllocObject creates the box without running a constructor, so the field must be set
        // before the object is handed out. On failure it returns null with the exception pending.
        jobject o = env->AllocObject(_IntClass);
        if (o) env->SetIntField(o, b.intField, value);
        return o;
    }
    return env->CallStaticObjectMethod(_IntClass, b.intValueOf, value);
}

jobject newLong(JNIEnv* env, jlong value) {
    const Boxes& b = boxes(env);
    if (shared(value) && b.longs[value - kLow]) return env->NewLocalRef(b.longs[value - kLow]);
    if (b.longField) {
        jobject o = env->AllocObject(_LongClass);
        if (o) env->SetLongField(o, b.longField, value);
        return o;
    }
    return env->CallStaticObjectMethod(_LongClass, b.longValueOf, value);
}

// Floats and doubles have no shared boxes here, so equal values give separate objects when the
// field is used.
jobject newFloat(JNIEnv* env, jfloat value) {
    const Boxes& b = boxes(env);
    if (b.floatField) {
        jobject o = env->AllocObject(_FloatClass);
        if (o) env->SetFloatField(o, b.floatField, value);
        return o;
    }
    return env->CallStaticObjectMethod(_FloatClass, b.floatValueOf, value);
}

jobject newDouble(JNIEnv* env, jdouble value) {
    const Boxes& b = boxes(env);
    if (b.doubleField) {
        jobject o = env->AllocObject(_DoubleClass);
        if (o) env->SetDoubleField(o, b.doubleField, value);
        return o;
    }
    return env->CallStaticObjectMethod(_DoubleClass, b.doubleValueOf, value);
}

BoxKind boxKind(JNIEnv* env, jobject value) {
    // Needed because IsInstanceOf answers true for null, which would make a null count as a
    // string.
    if (!value) return BoxKind::kOther;
    // Most often first: texts and ints are most of what crosses.
    auto is = [&](jclass c) { return c && env->IsInstanceOf(value, c); };
    if (is(_StringClass)) return BoxKind::kString;
    if (is(_IntClass)) return BoxKind::kInteger;
    if (is(_LongClass)) return BoxKind::kLong;
    if (is(_DoubleClass)) return BoxKind::kDouble;
    if (is(_BooleanClass)) return BoxKind::kBoolean;
    if (is(_FloatClass)) return BoxKind::kFloat;
    return BoxKind::kOther;
}

// The box must be a non-null Boolean, as boxKind reports it: neither the field ID nor the method
// is checked against the object. The other four readers need a box of their own kind in the same
// way, so longValue must not be given an Integer.
bool booleanValue(JNIEnv* env, jobject box) {
    const Boxes& b = boxes(env);
    jboolean v = b.boolField ? env->GetBooleanField(box, b.boolField)
                             : env->CallBooleanMethod(box, _booleanValueMethod);
    return v == JNI_TRUE;
}

jint intValue(JNIEnv* env, jobject box) {
    const Boxes& b = boxes(env);
    return b.intField ? env->GetIntField(box, b.intField)
                      : env->CallIntMethod(box, _intValueMethod);
}

jlong longValue(JNIEnv* env, jobject box) {
    const Boxes& b = boxes(env);
    return b.longField ? env->GetLongField(box, b.longField)
                       : env->CallLongMethod(box, _longValueMethod);
}

jfloat floatValue(JNIEnv* env, jobject box) {
    const Boxes& b = boxes(env);
    return b.floatField ? env->GetFloatField(box, b.floatField)
                        : env->CallFloatMethod(box, _floatValueMethod);
}

jdouble doubleValue(JNIEnv* env, jobject box) {
    const Boxes& b = boxes(env);
    return b.doubleField ? env->GetDoubleField(box, b.doubleField)
                         : env->CallDoubleMethod(box, _doubleValueMethod);
}

// One missing field is enough for true, even though the other kinds are still read directly.
bool boxesReadByCall(JNIEnv* env) {
    const Boxes& b = boxes(env);
    return !b.boolField || !b.intField || !b.longField || !b.floatField || !b.doubleField;
}
