// The natives of alert/Alert, monitor/AlertFactory, monitor/Alert,
// regex/QuenPattern and VantrelProperties.

#include "java/alertnatives.h"

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "java/classcache.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/values.h"
#include "object/acl.h"
#include "object/alert.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "runtime/log.h"
#include "runtime/properties.h"
#include "xpl/quenpattern.h"

// Connects Java objects to native alerts and patterns by keeping a native address in a long field
// of the Java object, and answers property lookups that need no such object. An instance native
// reads the field, turns it back into a pointer and calls the C++ object; a zero field means there
// is none, and the native then returns a default or does nothing. Monitor alerts come from the
// factory below: while it is null, create logs a warning and gives Java null. The row functions at
// the end pair the Java names and signatures with these natives.
AlertFactory* _serverAlertFactory = nullptr;

namespace {

// F is deduced as the whole function type, so natives with different parameter lists pass through
// one helper. The cast drops that type, and the compiler can no longer check a native against its
// signature text.
template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

// JNINativeMethod declares its two texts as plain char*, hence the const_casts. The row keeps the
// pointers and copies nothing, so callers must pass texts that outlive it; string literals do.
JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

// Going through intptr_t keeps the conversion defined where pointers are narrower than jlong. On a
// 32-bit platform 0x80000000 becomes 0xFFFFFFFF80000000, and pointerOf drops the upper half again
// and gets the same address. Null maps to 0 and back, which is why the close natives treat 0 as
// nothing to free.
jlong addressOf(const void* p) {
    return static_cast<jlong>(reinterpret_cast<intptr_t>(p));
}

template <class T>
T* pointerOf(jlong v) {
    return reinterpret_cast<T*>(static_cast<intptr_t>(v));
}

// ---- alert/Alert -----------------------------------------------------------

jfieldID viewPtrField(JNIEnv* env) {
    // Looked up by the first caller and kept, a failed lookup included: the field is not searched
    // for again, and viewOf then answers null for every view.
    static jfieldID f = env->GetFieldID(_AlertClass, "nativePtr", "J");
    return f;
}

// The alert a view holds, or null.
const Alert* viewOf(JNIEnv* env, jobject self) {
    if (!self) return nullptr;
    jfieldID f = viewPtrField(env);
    // The getters turn this null into a null object, 0 or false, so Java cannot tell a view
    // without an alert from an alert whose value is 0 or false.
    return f ? pointerOf<const Alert>(env->GetLongField(self, f)) : nullptr;
}

jstring JNICALL Alert_getGuid(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a ? newJString(env, a->getGuid()) : nullptr;
}

jint JNICALL Alert_getGeneration(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a ? a->getGeneration() : 0;
}

jboolean JNICALL Alert_isEvent(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a && a->isEvent() ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL Alert_getLevel(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a ? a->getLevel() : 0;
}

jint JNICALL Alert_getErrorCode(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a ? a->getErrorCode() : 0;
}

jlong JNICALL Alert_getTime(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    // The widening must come before the multiplication: 1700000000 * 1000 is 1700000000000, far
    // beyond what 32 bits can hold.
    return a ? static_cast<jlong>(a->getTime()) * 1000 : 0;
}

jstring JNICALL Alert_getId(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a ? newJString(env, a->getId()) : nullptr;
}

// Converts the arguments in order into a new Object array. An alert without arguments gives an
// empty array; null means there was no alert, the array could not be made, or an argument did not
// convert.
jobjectArray JNICALL Alert_getArgs(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    if (!a) return nullptr;
    velSetEnv(env);
    int n = a->getArgumentCount();
    jobjectArray r = env->NewObjectArray(n, _ObjectClass, nullptr);
    if (!r) return nullptr;
    Any** args = a->getArguments();
    for (int i = 0; i < n; i++) {
        jobject o = nullptr;
        int rc = toJavaObject(env, &o, args[i]);
        // A conversion can report success and still leave a Java exception pending, which counts
        // as a failure here. The number only has to be nonzero to take the branch below; it also
        // shows up in the log line.
        if (rc == 0 && env->ExceptionCheck()) rc = 25;
        if (rc != 0) {
            log(_debug_java, 4, 0, 0, "Java: argument %d of alert %s did not convert (%d)", i,
                a->getGuid() ? a->getGuid() : "", rc);
            // A half-filled array would shift the arguments' meaning.
            VEL_TEST_EXCEPTION(env);
            if (o) env->DeleteLocalRef(o);
            env->DeleteLocalRef(r);
            return nullptr;
        }
        env->SetObjectArrayElement(r, i, o);
        // The array keeps the element reachable, so the local reference can go at once. Otherwise
        // an alert with many arguments would pile up one reference per argument until the native
        // returns.
        if (o) env->DeleteLocalRef(o);
    }
    return r;
}

jstring JNICALL Alert_getExceptionMesg(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a ? newJString(env, a->getExceptionMesg()) : nullptr;
}

jstring JNICALL Alert_getExceptionTrace(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    return a ? newJString(env, a->getExceptionTrace()) : nullptr;
}

jobject JNICALL Alert_getAcl(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    if (!a) return nullptr;
    velSetEnv(env);
    return makeAcl(env, a->getAcl());
}

void JNICALL Alert_close(JNIEnv* env, jobject, jlong p) {
    if (p == 0) return;
    velSetEnv(env);
    delete pointerOf<Alert>(p);
}

jobject JNICALL Alert_getCreatedAbout(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    if (!a) return nullptr;
    velSetEnv(env);
    return _makeDirName(env, a->getCreatedAbout());
}

jobject JNICALL Alert_getCreatedBy(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    if (!a) return nullptr;
    velSetEnv(env);
    return _makeDirName(env, a->getCreatedBy());
}

jobject JNICALL Alert_getAttributes(JNIEnv* env, jobject self) {
    const Alert* a = viewOf(env, self);
    if (!a) return nullptr;
    velSetEnv(env);
    return _makeAttributes(env, a->getAttributes());
}

// ---- monitor/AlertFactory --------------------------------------------------

// The Java name's text parsed; null for a null name or one that does not
// parse (the factory then makes an alert about nothing).
DirName* parsedName(JNIEnv* env, jobject jname) {
    if (!jname) return nullptr;
    static jmethodID toString = env->GetMethodID(_DirNameClass, "toString", "()Ljava/lang/String;");
    if (!toString) return nullptr;
    // A virtual call, so a subclass's own toString may run and throw; the exception test has to
    // come before the result is used.
    auto s = static_cast<jstring>(env->CallObjectMethod(jname, toString));
    if (VEL_TEST_EXCEPTION(env) != 0 || !s) return nullptr;
    JStringUtf8 text(env, s);
    env->DeleteLocalRef(s);
    int status = 0;
    // The parse status is dropped: a text that fails to parse is treated like a missing name. The
    // caller gets the name and, in create, passes it on to the factory.
    return DirName::createFromString(text.c_str(), &status);
}

// Takes over the alert. Once the Java object exists its field holds the address and
// MonitorAlert_close frees the alert; if the object cannot be made, nothing else would know the
// address, so the alert is deleted here.
jobject wrapMonitorAlert(JNIEnv* env, Alert* a) {
    static jmethodID init = env->GetMethodID(_monitorAlert, "<init>", "(J)V");
    jobject o = init ? env->NewObject(_monitorAlert, init, addressOf(a)) : nullptr;
    if (!o) delete a;
    return o;
}

// The factory is checked before the name is parsed, so the early return has no parsed name to
// dispose of. The two natives below differ only in the flag that picks createEvent or createAlert.
jobject create(JNIEnv* env, jobject jname, bool event) {
    velSetEnv(env);
    AlertFactory* f = _serverAlertFactory;
    if (!f) {
        log(0, "WARNING: server AlertFactory has not be initialized");
        return nullptr;
    }
    DirName* about = parsedName(env, jname);
    Alert* a = event ? f->createEvent(about) : f->createAlert(about);
    return a ? wrapMonitorAlert(env, a) : nullptr;
}

jobject JNICALL AlertFactory_createEvent(JNIEnv* env, jclass, jobject jname) {
    return create(env, jname, true);
}

jobject JNICALL AlertFactory_createAlert(JNIEnv* env, jclass, jobject jname) {
    return create(env, jname, false);
}

// ---- monitor/Alert ---------------------------------------------------------

Alert* monitoredOf(JNIEnv* env, jobject self) {
    if (!self || !_alertNative) return nullptr;
    // MonitorAlert_close sets this field to 0, so an update or setter called after a close finds
    // null and does nothing.
    return pointerOf<Alert>(env->GetLongField(self, _alertNative));
}

void JNICALL MonitorAlert_close(JNIEnv* env, jobject self, jlong p) {
    if (p == 0 || !self || !_alertNative) return;
    velSetEnv(env);
    // Only the alert this object holds, and only once: two closes racing
    // each other, or a stale address, must not free it twice.
    Alert* a = nullptr;
    // The object's own monitor makes the compare and the clearing one step. If two threads close
    // with the same address, the first finds it in the field and stores 0; the second then
    // compares 0 with the address, leaves the pointer null and only logs. If the monitor cannot be
    // entered, nothing is freed.
    if (env->MonitorEnter(self) != JNI_OK) return;
    if (env->GetLongField(self, _alertNative) == p) {
        env->SetLongField(self, _alertNative, 0);
        a = pointerOf<Alert>(p);
    }
    env->MonitorExit(self);
    if (!a) log(_debug_java, 4, 0, 0, "Java: monitor Alert.close of an alert it does not hold");
    // Runs after the monitor is released, so the destructor does not hold up other threads waiting
    // for this object. Deleting null does nothing, which covers the mismatch case.
    delete a;
}

void JNICALL MonitorAlert_update(JNIEnv* env, jobject self, jint level, jint code, jstring jid,
                                 jobjectArray jargs) {
    Alert* a = monitoredOf(env, self);
    if (!a) return;
    velSetEnv(env);
    jsize n = jargs ? env->GetArrayLength(jargs) : 0;
    std::vector<Any*> values;
    // One place more than the arguments, for the null that ends the list. Arguments A, null, C
    // become A, an empty Any, C, null: four entries for n = 3, with C still in third place.
    values.reserve(static_cast<size_t>(n) + 1);
    for (jsize i = 0; i < n; i++) {
        jobject e = env->GetObjectArrayElement(jargs, i);
        Any* v = e ? unmakeObjectFromAny(env, e) : nullptr;
        if (e) env->DeleteLocalRef(e);
        VEL_TEST_EXCEPTION(env);
        // A null element, or one that does not convert, keeps its place as
        // a null value: a null would end the list there and lose the rest.
        values.push_back(v ? v : new Any());
    }
    values.push_back(nullptr);
    JStringUtf8 id(env, jid);
    a->updateWithArray(level, code, id.c_str(), values.data());
}

void JNICALL MonitorAlert_setException(JNIEnv* env, jobject self, jthrowable t) {
    Alert* a = monitoredOf(env, self);
    if (!a) return;
    velSetEnv(env);
    std::string message;
    // Kept apart from the text because an empty message is still a message: a getMessage that
    // returns "" is stored as "", while one that returns null or throws passes null.
    bool has = false;
    if (t) {
        // The method ID is found once and can be kept although the class reference is deleted,
        // because java.lang.Throwable is never unloaded.
        static jmethodID getMessage = [env] {
            jclass c = env->FindClass("java/lang/Throwable");
            jmethodID m = c ? env->GetMethodID(c, "getMessage", "()Ljava/lang/String;") : nullptr;
            if (c) env->DeleteLocalRef(c);
            return m;
        }();
        if (getMessage) {
            auto s = static_cast<jstring>(env->CallObjectMethod(t, getMessage));
            if (VEL_TEST_EXCEPTION(env) == 0 && s) {
                message = jstringToUtf8(env, s);
                has = true;
            }
            if (s) env->DeleteLocalRef(s);
        }
    }
    // Without a message the alert keeps none.
    a->setException(has ? message.c_str() : nullptr, nullptr);
}

void JNICALL MonitorAlert_setAcl(JNIEnv* env, jobject self, jobject jacl) {
    Alert* a = monitoredOf(env, self);
    if (!a) return;
    velSetEnv(env);
    std::unique_ptr<Acl> acl(unmakeAcl(env, jacl));
    // The converted list is freed when this returns, so the alert must take what it needs during
    // the call and not keep the pointer.
    a->setAcl(acl.get());
}

void JNICALL MonitorAlert_setAttributes(JNIEnv* env, jobject self, jobject jattrs) {
    velSetEnv(env);
    Attributes* attrs = unmakeAttributes(env, jattrs);
    if (!attrs) {
        log(0, "WARNING: unable to unmake attributes in Alert_setAttributes");
        return;
    }
    // Looked up only after the conversion, so the path without an alert has to delete the
    // converted attributes itself. Otherwise they are handed to the alert and not freed here.
    Alert* a = monitoredOf(env, self);
    if (!a) {
        delete attrs;
        return;
    }
    a->setAttributes(attrs);
}

void JNICALL MonitorAlert_addAttribute(JNIEnv* env, jobject self, jstring jname, jobject jvalue) {
    velSetEnv(env);
    // The unique_ptr frees the converted value on the early return below; release() passes it to
    // the alert only once the alert, name and value are all present.
    std::unique_ptr<Any> value(jvalue ? unmakeObjectFromAny(env, jvalue) : nullptr);
    Alert* a = monitoredOf(env, self);
    if (!a || !jname || !value) return;
    JStringUtf8 name(env, jname);
    a->addAttribute(name.c_str(), value.release(), 0);
}

// ---- regex/QuenPattern -----------------------------------------------------

struct PatternClass {
    jclass cls = nullptr;  // global reference
    jfieldID ptr = nullptr;
    jmethodID init = nullptr;
};

// Found once by its name; the system loader never unloads it.
const PatternClass* patternClass(JNIEnv* env) {
    static const PatternClass c = [env] {
        PatternClass r;
        jclass local = env->FindClass("com/quen/vantrel/regex/QuenPattern");
        if (!local) return r;
        r.ptr = env->GetFieldID(local, "_nativePtr", "J");
        r.init = env->GetMethodID(local, "<init>", "(J)V");
        // Set only when both the field and the constructor were found, so a non-null class means
        // the whole record is usable. A failed lookup is remembered too, and later calls return
        // null without searching again.
        if (r.ptr && r.init) r.cls = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        return r;
    }();
    if (!c.cls) {
        VEL_TEST_EXCEPTION(env);
        return nullptr;
    }
    return &c;
}

const QuenPattern* patternOf(JNIEnv* env, jobject self) {
    const PatternClass* c = self ? patternClass(env) : nullptr;
    return c ? pointerOf<const QuenPattern>(env->GetLongField(self, c->ptr)) : nullptr;
}

jstring JNICALL QuenPattern_getErrorMessage(JNIEnv* env, jobject self) {
    const QuenPattern* p = patternOf(env, self);
    // Null both for a pattern without an error and for an object without a pattern. isError tells
    // them apart: it answers false for the first and true for the second.
    return p && p->isError() ? newJString(env, p->getErrorMessage()) : nullptr;
}

jboolean JNICALL QuenPattern_isError(JNIEnv* env, jobject self) {
    const QuenPattern* p = patternOf(env, self);
    return !p || p->isError() ? JNI_TRUE : JNI_FALSE;
}

jboolean JNICALL QuenPattern_matches(JNIEnv* env, jobject self, jstring jtext) {
    const QuenPattern* p = patternOf(env, self);
    if (!p || !jtext) return JNI_FALSE;
    JStringUtf8 text(env, jtext);
    return p->matches(text.c_str()) ? JNI_TRUE : JNI_FALSE;
}

void JNICALL QuenPattern_close(JNIEnv*, jobject, jlong p) {
    if (p != 0) delete pointerOf<QuenPattern>(p);
}

jobject JNICALL QuenPattern_createPattern(JNIEnv* env, jclass, jstring jexpr, jint flags) {
    const PatternClass* c = patternClass(env);
    if (!c) return nullptr;
    // A null expression makes a pattern with its error set, like a bad one.
    JStringUtf8 expr(env, jexpr);
    auto* p = new QuenPattern(expr.c_str(), flags);
    jobject o = env->NewObject(c->cls, c->init, addressOf(p));
    // Without a Java object nobody holds the address, so the pattern is deleted here. A pattern in
    // error still gets its object, so Java has to ask isError after creating one; null means only
    // that the class or the object was not available.
    if (!o) delete p;
    return o;
}

// ---- VantrelProperties -----------------------------------------------------

jint JNICALL Properties_getInt(JNIEnv* env, jclass, jstring jkey, jint def) {
    if (!jkey) return def;
    JStringUtf8 key(env, jkey);
    return s_getIntProperty(key.c_str(), def);
}

jstring JNICALL Properties_getString(JNIEnv* env, jclass, jstring jkey, jstring jdef) {
    // A null key returns the caller's own default object; every other path builds a new Java
    // string, even when the text equals the default.
    if (!jkey) return jdef;
    JStringUtf8 key(env, jkey);
    JStringUtf8 def(env, jdef);
    char* v = s_getStringProperty(key.c_str(), def.c_str());
    jstring r = newJString(env, v);
    // The text has to be released through the properties' own function, and only after the Java
    // string has been built from it.
    s_freeStringProperty(v);
    return r;
}

jboolean JNICALL Properties_getBoolean(JNIEnv* env, jclass, jstring jkey, jboolean def) {
    if (!jkey) return def;
    JStringUtf8 key(env, jkey);
    // The default is compared with JNI_TRUE because a jboolean is a byte, while the property
    // function gets a C++ bool; the answer is mapped back the same way.
    return s_getBoolProperty(key.c_str(), def == JNI_TRUE) ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL Properties_getLevel(JNIEnv* env, jclass, jstring jkey, jint def) {
    if (!jkey) return def;
    JStringUtf8 key(env, jkey);
    return s_getLevelProperty(key.c_str(), def);
}

jdouble JNICALL Properties_getDouble(JNIEnv* env, jclass, jstring jkey, jdouble def) {
    if (!jkey) return def;
    JStringUtf8 key(env, jkey);
    return s_getDoubleProperty(key.c_str(), def);
}

}  // namespace

std::vector<JNINativeMethod> alertRows() {
    return {
        row("getGuid", "()Ljava/lang/String;", fn(Alert_getGuid)),
        row("getGeneration", "()I", fn(Alert_getGeneration)),
        row("isEvent", "()Z", fn(Alert_isEvent)),
        row("getLevel", "()I", fn(Alert_getLevel)),
        row("getErrorCode", "()I", fn(Alert_getErrorCode)),
        row("getTime", "()J", fn(Alert_getTime)),
        row("getId", "()Ljava/lang/String;", fn(Alert_getId)),
        row("getArgs", "()[Ljava/lang/Object;", fn(Alert_getArgs)),
        row("getExceptionMesg", "()Ljava/lang/String;", fn(Alert_getExceptionMesg)),
        row("getExceptionTrace", "()Ljava/lang/String;", fn(Alert_getExceptionTrace)),
        row("getAcl", "()Lcom/quen/vantrel/Acl;", fn(Alert_getAcl)),
        row("close", "(J)V", fn(Alert_close)),
        row("getCreatedAbout", "()Lcom/quen/vantrel/DirName;", fn(Alert_getCreatedAbout)),
        row("getCreatedBy", "()Lcom/quen/vantrel/DirName;", fn(Alert_getCreatedBy)),
        row("getAttributes", "()Lcom/quen/vantrel/Attributes;", fn(Alert_getAttributes)),
    };
}

// Both functions take a jclass as second parameter, so Java must declare these methods static; the
// monitor Alert natives below take a jobject and belong to instances.
std::vector<JNINativeMethod> monitorAlertFactoryRows() {
    return {
        row("createEvent", "(Lcom/quen/vantrel/DirName;)Lcom/quen/vantrel/monitor/Alert;",
            fn(AlertFactory_createEvent)),
        row("createAlert", "(Lcom/quen/vantrel/DirName;)Lcom/quen/vantrel/monitor/Alert;",
            fn(AlertFactory_createAlert)),
    };
}

// Signatures list the parameters after the environment and the object. For update, "II" is level
// and code, the String is the id and the leading "[" marks the array of arguments; changing one
// side means changing the other.
std::vector<JNINativeMethod> monitorAlertRows() {
    return {
        row("close", "(J)V", fn(MonitorAlert_close)),
        row("update", "(IILjava/lang/String;[Lcom/quen/vantrel/Attribute;)V",
            fn(MonitorAlert_update)),
        row("setException", "(Ljava/lang/Throwable;)V", fn(MonitorAlert_setException)),
        row("setAcl", "(Lcom/quen/vantrel/Acl;)V", fn(MonitorAlert_setAcl)),
        row("setAttributes", "(Lcom/quen/vantrel/Attributes;)V", fn(MonitorAlert_setAttributes)),
        row("addAttribute", "(Ljava/lang/String;Lcom/quen/vantrel/Attribute;)V",
            fn(MonitorAlert_addAttribute)),
    };
}

// Only createPattern is static; the others read the pattern's address from the object or, for
// close, receive it as the J argument.
std::vector<JNINativeMethod> quenPatternRows() {
    return {
        row("getErrorMessage", "()Ljava/lang/String;", fn(QuenPattern_getErrorMessage)),
        row("isError", "()Z", fn(QuenPattern_isError)),
        row("matches", "(Ljava/lang/String;)Z", fn(QuenPattern_matches)),
        row("close", "(J)V", fn(QuenPattern_close)),
        row("createPattern", "(Ljava/lang/String;I)Lcom/quen/vantrel/regex/QuenPattern;",
            fn(QuenPattern_createPattern)),
    };
}

std::vector<JNINativeMethod> vantrelPropertiesRows() {
    return {
        row("getIntProperty", "(Ljava/lang/String;I)I", fn(Properties_getInt)),
        row("getStringProperty", "(Ljava/lang/String;Ljava/lang/String;)Ljava/lang/String;",
            fn(Properties_getString)),
        row("getBooleanProperty", "(Ljava/lang/String;Z)Z", fn(Properties_getBoolean)),
        row("getLevelProperty", "(Ljava/lang/String;I)I", fn(Properties_getLevel)),
        row("getDoubleProperty", "(Ljava/lang/String;D)D", fn(Properties_getDouble)),
    };
}
