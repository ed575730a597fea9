/*
 * Lets native script code hold, call and change Java objects and reach Java variable sets.
 * installScriptJavaObjects hands the script bridge the functions that make the wrappers. A member
 * call goes through JavaPrototype::callMemberFn, which converts the arguments, calls the static
 * callHelper of the Java Parser and converts the answer back. Each wrapper holds its Java object
 * by a global reference, taken in the constructor and given back in the destructor. Operations
 * that enter Java fetch the thread's environment from velJniAttach instead of storing one, and
 * clear Java exceptions before returning to native code.
 */
#include "java/javaobjects.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "java/classcache.h"
#include "java/javaspi.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/scriptbridge.h"
#include "object/any.h"
#include "runtime/log.h"
#include "xpl/parser.h"

namespace {

// Failure codes returned by the methods below, where 0 means success. kUnexpectedJavaException
// also stands for missing arguments and failed preparation, not just for an exception Java threw.
constexpr int kUnexpectedJavaException = 25;
constexpr int kNotImplemented = 21;
constexpr int kUnsupportedArrayOperation = 55;
constexpr int kArrayIndexOutOfBounds = 56;

// A missing environment or object gives null, so a wrapper can exist without a Java object and its
// methods test for that. The caller's own reference is left as it was.
jobject takeGlobal(JNIEnv* env, jobject o) {
    return env && o ? env->NewGlobalRef(o) : nullptr;
}

void giveBack(jobject global) {
    if (global) vel_DeleteObjectRef(global);
}

// The directory code of a DirectoryException, or -1 for anything else.
int directoryCode(JNIEnv* env, jthrowable t) {
    // IsInstanceOf answers true for a null object, so null is ruled out first. That also lets
    // callers pass the result of causeOf unchecked.
    if (!t || !_DirectoryExceptionClass || !env->IsInstanceOf(t, _DirectoryExceptionClass))
        return -1;
    jmethodID m = env->GetMethodID(_DirectoryExceptionClass, "getErrorCode", "()I");
    if (!m) {
        env->ExceptionClear();
        return -1;
    }
    int code = env->CallIntMethod(t, m);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return -1;
    }
    return code;
}

// Goes down one level only. Null means either that there is no cause or that asking for it failed,
// and directoryCode turns both into -1.
jthrowable causeOf(JNIEnv* env, jthrowable t) {
    jclass tc = env->FindClass("java/lang/Throwable");
    if (!tc) {
        env->ExceptionClear();
        return nullptr;
    }
    jmethodID m = env->GetMethodID(tc, "getCause", "()Ljava/lang/Throwable;");
    env->DeleteLocalRef(tc);
    if (!m) {
        env->ExceptionClear();
        return nullptr;
    }
    auto cause = static_cast<jthrowable>(env->CallObjectMethod(t, m));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    return cause;
}

// Call it with no exception pending, since FindClass may not run with one, and with a non-null
// object, since null would count as an instance. A class that cannot be found gives false.
bool isInstanceOfNamed(JNIEnv* env, jobject o, const char* cls) {
    jclass c = env->FindClass(cls);
    if (!c) {
        env->ExceptionClear();
        return false;
    }
    bool r = env->IsInstanceOf(o, c);
    env->DeleteLocalRef(c);
    return r;
}

}  // namespace

JavaObjectReference::JavaObjectReference(JNIEnv* env, jobject object, int id)
    : _id(id), _object(takeGlobal(env, object)) {
    if (_debug_xpl < 2)
        log(0, "JNI: created object reference, this = %p, for object %p", static_cast<void*>(this),
            static_cast<void*>(_object));
}

JavaObjectReference::~JavaObjectReference() {
    if (_debug_xpl < 2)
        log(0, "JNI: destroyed object reference, this = %p, for object %p",
            static_cast<void*>(this), static_cast<void*>(_object));
    giveBack(_object);
}

// Runs the script member toJSON on this object through the prototype found for it and returns a
// strdup copy of the answer. The result is null when there is no prototype, the call fails or the
// answer is not a string, whereas a missing parser gives the text <ERROR>.
char* JavaObjectReference::toString(Parser* parser) {
    if (!parser) {
        log(0, "JNI: FATAL: parser was null in JavaObjectReference::toString()");
        return strdup("<ERROR>");
    }
    Translatable* proto =
        TranslatableHooks::findPrototype ? TranslatableHooks::findPrototype(this) : nullptr;
    if (!proto) {
        log(0, "Warning: object of type %d has no registered prototype", _id);
        return nullptr;
    }
    Any* result = nullptr;
    // Null arguments mean an empty list: JavaPrototype::callMemberFn counts them as 0.
    int rc = proto->callMemberFn(parser, &result, this, "toJSON", nullptr);
    char* text = nullptr;
    if (rc == 0 && result && result->getType() == Any::kString && result->getString())
        text = strdup(result->getString());
    // The text was copied above, so the answer can go. After a failed call the pointer may be
    // null, which delete accepts.
    delete result;
    return text;
}

// Null for a null pointer and for every other kind of Translatable. callMemberFn reports that as
// an error.
jobject javaObjectOfReference(const Translatable* object) {
    auto* r = dynamic_cast<const JavaObjectReference*>(object);
    return r ? r->object() : nullptr;
}

JavaPrototype::JavaPrototype(JNIEnv* env, jclass cls, int id)
    : _id(id), _class(static_cast<jclass>(takeGlobal(env, cls))) {}

JavaPrototype::~JavaPrototype() {
    giveBack(_class);
}

// Scripts cannot create Java objects through a prototype. The output arguments are left untouched.
int JavaPrototype::construct(Parser*, Any**, Translatable**) const {
    return kNotImplemented;
}

// Calls the named member of a Java object, or of its class when self is a prototype. Returns 0 on
// success. Otherwise it returns an error code, and *result stays null if the pointer was given.
int JavaPrototype::callMemberFn(Parser* parser, Any** result, Translatable* self,
                                const char* name, Any** args) {
    if (result) *result = nullptr;
    if (!parser || !result || !self || !name) return kUnexpectedJavaException;
    JNIEnv* env = velJniAttach();
    if (!env || !_Parser) return kUnexpectedJavaException;
    // For a prototype the target is the Class object itself, for an instance the Java object
    // behind the reference.
    jobject target = self->isPrototype() ? static_cast<jobject>(_class)
                                         : javaObjectOfReference(self);
    if (!target) return kUnexpectedJavaException;
    // The frame releases the local references made below, so every return after this point must
    // pop it.
    if (env->PushLocalFrame(16) != 0) {
        env->ExceptionClear();
        return kUnexpectedJavaException;
    }
    // Only the registered class's own objects: another class may claim the
    // same id without ever having been registered.
    if (!self->isPrototype()) {
        jclass c = env->GetObjectClass(target);
        // Compares the exact class, so an object of a subclass is refused as well.
        if (!c || !env->IsSameObject(c, _class)) {
            env->PopLocalFrame(nullptr);
            return kUnexpectedJavaException;
        }
    }
    // The argument array ends with a null pointer: two values followed by null give n = 2.
    jsize n = 0;
    while (args && args[n]) n++;
    jobjectArray jargs = env->NewObjectArray(n, _ObjectClass, nullptr);
    if (!jargs) {
        env->ExceptionClear();
        env->PopLocalFrame(nullptr);
        return kUnexpectedJavaException;
    }
    for (jsize i = 0; i < n; i++) {
        jobject a = anyToJavaForXpl(env, args[i]);
        // A failed conversion does not stop the call. The exception has to go because the array
        // store may not run with one pending.
        if (env->ExceptionCheck()) env->ExceptionClear();
        env->SetObjectArrayElement(jargs, i, a);
        // Dropped on each turn, so a long argument list does not pile up references in a frame
        // sized for 16.
        if (a) env->DeleteLocalRef(a);
    }
    // The principal's native copy is the bridge's: freed when the call returns.
    CallPrincipal principal(env, parser->getPrincipal());
    if (env->ExceptionCheck()) env->ExceptionClear();
    jstring member = newJString(env, name);
    jmethodID callHelper = env->GetStaticMethodID(
        _Parser, "callHelper",
        "(Ljava/lang/Object;Lcom/quen/vantrel/Principal;Ljava/lang/String;[Ljava/lang/Object;)"
        "Ljava/lang/Object;");
    if (!callHelper || !member) {
        env->ExceptionClear();
        // Every path after the principal is made calls end() before popping the frame. Keep that
        // order in any new return.
        principal.end();
        env->PopLocalFrame(nullptr);
        return kUnexpectedJavaException;
    }
    jobject answer = env->CallStaticObjectMethod(_Parser, callHelper, target, principal.get(),
                                                 member, jargs);
    jthrowable t = env->ExceptionOccurred();
    // Success is judged by the absence of an exception, not by the answer: a Java null is a valid
    // result and becomes an empty Any.
    if (!t) {
        principal.end();
        *result = answer ? javaToAnyForXpl(env, answer) : new Any();
        if (env->ExceptionCheck()) env->ExceptionClear();
        env->PopLocalFrame(nullptr);
        return 0;
    }
    // Cleared before the JNI calls below, which may not run with an exception pending. The local
    // reference t keeps the throwable usable until the frame is popped.
    env->ExceptionClear();
    principal.end();
    logStackTrace(env, "There was an exception in callHelper", t);
    // The code is sought in the exception and then in its direct cause. If callHelper throws a
    // wrapper around a DirectoryException with code 7, the first try gives -1 and the second 7,
    // which is returned. With no such code in either, the result is 25.
    int code = directoryCode(env, t);
    if (code < 0) {
        log(0, "JavaObject: Warning: There was an execution exception");
        code = directoryCode(env, causeOf(env, t));
        if (code < 0) code = kUnexpectedJavaException;
    }
    env->PopLocalFrame(nullptr);
    return code;
}

// Sorts the object into list, map, object array or primitive array once. setArrayElement later
// chooses its way of storing by these flags.
JavaTranslatable::JavaTranslatable(JNIEnv* env, jobject object) : _object(takeGlobal(env, object)) {
    if (!env || !object) return;
    // Tests the abstract classes, not the interfaces. ArrayList and HashMap match, but a class
    // that merely implements List or Map does not, and setArrayElement refuses it.
    _list = isInstanceOfNamed(env, object, "java/util/AbstractList");
    _map = isInstanceOfNamed(env, object, "java/util/AbstractMap");
    // Java arrays are covariant, so String[] and int[][] match here too. What is left for the
    // isArray test below is arrays of primitives such as int[].
    _array = isInstanceOfNamed(env, object, "[Ljava/lang/Object;");
    if (!_array) {
        jclass c = env->GetObjectClass(object);
        jmethodID isArray = env->GetMethodID(_ClassClass, "isArray", "()Z");
        _primitiveArray = c && isArray && env->CallBooleanMethod(c, isArray);
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            _primitiveArray = false;
        }
        if (c) env->DeleteLocalRef(c);
    }
}

JavaTranslatable::~JavaTranslatable() {
    giveBack(_object);
}

// Stores a value through Map.put, an array store or List.set, depending on the kind found by the
// constructor. The value is taken only when 0 is returned and otherwise stays with the caller.
int JavaTranslatable::setArrayElement(Parser*, const Any* index, Any* value) {
    JNIEnv* env = velJniAttach();
    if (!env || !_object || !index) return kUnsupportedArrayOperation;
    // Primitive arrays hold no script values.
    if (_primitiveArray || (!_map && !_list && !_array)) return kUnsupportedArrayOperation;
    jint i = 0;
    // A map accepts an index of any type as its key, so just arrays and lists need an integer.
    if (!_map) {
        int tag = index->getType();
        if (tag == Any::kInt32) {
            i = index->getInt32();
        } else if (tag == Any::kInt64) {
            // No Java container reaches past an int index; cutting it to its
            // low bits would write some other element.
            long long wide = index->getInt64();
            // For example, 4294967296 cut to 32 bits would be 0 and overwrite the first element. A
            // negative index that fits, such as -1, passes here and is refused by Java.
            if (wide < INT32_MIN || wide > INT32_MAX) return kArrayIndexOutOfBounds;
            i = static_cast<jint>(wide);
        } else {
            return kUnsupportedArrayOperation;
        }
    }
    if (env->PushLocalFrame(8) != 0) {
        env->ExceptionClear();
        return kUnsupportedArrayOperation;
    }
    // Gives a Java null for a null Any and for one that xplToJavaObject refuses. Nothing stays
    // pending, so the next JNI call may follow directly.
    auto convert = [env](const Any* a) -> jobject {
        jobject out = nullptr;
        if (!a || xplToJavaObject(env, &out, a) != 0) out = nullptr;
        if (env->ExceptionCheck()) env->ExceptionClear();
        return out;
    };
    // Stays false when the class or method lookup fails, so a store that never ran is not reported
    // as success.
    bool called = false;
    if (_map) {
        jobject key = convert(index);
        jobject v = convert(value);
        jclass mapCls = env->FindClass("java/util/AbstractMap");
        jmethodID put = mapCls ? env->GetMethodID(mapCls, "put",
                                                  "(Ljava/lang/Object;Ljava/lang/Object;)"
                                                  "Ljava/lang/Object;")
                               : nullptr;
        if (put) {
            env->CallObjectMethod(_object, put, key, v);
            called = true;
        }
    } else {
        jobject v = convert(value);
        if (_array) {
            // The JNI call checks both the bounds and the element type and throws on either, which
            // the exception test below picks up.
            env->SetObjectArrayElement(static_cast<jobjectArray>(_object), i, v);
            called = true;
        } else {
            jclass listCls = env->FindClass("java/util/AbstractList");
            jmethodID set = listCls ? env->GetMethodID(listCls, "set",
                                                       "(ILjava/lang/Object;)Ljava/lang/Object;")
                                    : nullptr;
            if (set) {
                // List.set replaces and does not append: on an ArrayList of 3 elements, index 3
                // throws IndexOutOfBoundsException and the caller gets 56.
                env->CallObjectMethod(_object, set, i, v);
                called = true;
            }
        }
    }
    // A store the container refuses (a read-only list or map, an element
    // of the wrong type for the array) is a failure, never a success.
    int rc = called ? 0 : kUnsupportedArrayOperation;
    jthrowable t = env->ExceptionOccurred();
    if (t) {
        // Must come before isInstanceOfNamed, which calls FindClass.
        env->ExceptionClear();
        rc = isInstanceOfNamed(env, t, "java/lang/IndexOutOfBoundsException")
                 ? kArrayIndexOutOfBounds
                 : kUnsupportedArrayOperation;
    }
    // The throwable is a reference inside this frame, so the frame is popped only after the
    // exception has been classified.
    env->PopLocalFrame(nullptr);
    // Taken on success: the value now lives in Java.
    if (rc == 0 && value) ObjRef taken(value);
    return rc;
}

JavaAbstractVariableSetWrapper::JavaAbstractVariableSetWrapper(JNIEnv* env, jobject set)
    : AbstractVarSet(nullptr), _set(takeGlobal(env, set)) {}

JavaAbstractVariableSetWrapper::~JavaAbstractVariableSetWrapper() {
    giveBack(_set);
}

namespace {

// The method of com.quen.vantrel.xpl.AbstractVariableSet, or null (cleared).
jmethodID varSetMethod(JNIEnv* env, const char* name, const char* sig) {
    if (!_AbstractVariableSet) return nullptr;
    jmethodID m = env->GetMethodID(_AbstractVariableSet, name, sig);
    if (!m) env->ExceptionClear();
    return m;
}

}  // namespace

// The request is logged and has no other effect on the Java set.
void JavaAbstractVariableSetWrapper::setReadOnly(bool) {
    log(_debug_java, 5, 0, 0, "Java: LOGIC ERROR: Cannot modify immutability of java varset from C");
}

// Null stands for a subset Java does not give as well as for a failed call, so the caller cannot
// tell the two apart.
ObjRef* JavaAbstractVariableSetWrapper::getSubSet(const char* name) const {
    JNIEnv* env = velJniAttach();
    if (!env || !_set || !name) return nullptr;
    jmethodID m = varSetMethod(env, "getSubSet",
                               "(Ljava/lang/String;)Lcom/quen/vantrel/xpl/AbstractVariableSet;");
    if (!m) return nullptr;
    jstring n = newJString(env, name);
    if (!n) {
        env->ExceptionClear();
        return nullptr;
    }
    jobject sub = env->CallObjectMethod(_set, m, n);
    // No local frame is pushed in this method, so references are deleted by hand. On a native
    // thread that never returns to Java they would otherwise add up.
    env->DeleteLocalRef(n);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    if (!sub) return nullptr;
    // The new wrapper takes its own global reference, which is why the local one can be dropped
    // right after.
    auto* r = new ObjRef(new JavaAbstractVariableSetWrapper(env, sub));
    env->DeleteLocalRef(sub);
    return r;
}

// Native code can read a nested set through getSubSet but cannot install one: this overload and
// the matching define refuse and leave the Java set as it was.
bool JavaAbstractVariableSetWrapper::set(const char*, AbstractVarSet*) {
    log(0, "LOGIC ERROR: Cannot defind java varset from C");
    return false;
}

bool JavaAbstractVariableSetWrapper::define(const char*, AbstractVarSet*) {
    log(_debug_java, 5, 0, 0, "Java: LOGIC ERROR: Cannot defind java varset from C");
    return false;
}

// A null pointer means the lookup failed. When getVariable answers null without throwing, the
// caller gets an empty Any instead.
Any* JavaAbstractVariableSetWrapper::get(const char* name) const {
    JNIEnv* env = velJniAttach();
    if (!env || !_set || !name) return nullptr;
    jmethodID m = varSetMethod(env, "getVariable", "(Ljava/lang/String;)Ljava/lang/Object;");
    if (!m) return nullptr;
    jstring n = newJString(env, name);
    if (!n) {
        env->ExceptionClear();
        return nullptr;
    }
    jobject v = env->CallObjectMethod(_set, m, n);
    env->DeleteLocalRef(n);
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return nullptr;
    }
    Any* a = v ? javaToAnyForXpl(env, v) : new Any();
    if (env->ExceptionCheck()) env->ExceptionClear();
    if (v) env->DeleteLocalRef(v);
    if (!a) return nullptr;
    // The set records each answer it hands out, even though the method is const. Asking twice for
    // the same name gives two separate Any objects and two entries.
    _answers.emplace_back(a);
    return a;
}

// A null value, or one that cannot be converted, is stored as a Java null. Returns false when
// setVariable could not be called or threw, and then the value stays with the caller.
bool JavaAbstractVariableSetWrapper::set(const char* name, Any* value) {
    JNIEnv* env = velJniAttach();
    if (!env || !_set || !name) return false;
    jmethodID m = varSetMethod(env, "setVariable", "(Ljava/lang/String;Ljava/lang/Object;)V");
    if (!m) return false;
    jobject v = nullptr;
    if (!value || xplToJavaObject(env, &v, value) != 0) v = nullptr;
    if (env->ExceptionCheck()) env->ExceptionClear();
    jstring n = newJString(env, name);
    bool ok = false;
    if (n) {
        env->CallVoidMethod(_set, m, n, v);
        ok = !env->ExceptionCheck();
        env->DeleteLocalRef(n);
    }
    // Covers an exception from making the name as well as one from setVariable. Clearing is
    // harmless when nothing is pending.
    env->ExceptionClear();
    if (v) env->DeleteLocalRef(v);
    // Taken: the value now lives in Java.
    if (ok && value) ObjRef taken(value);
    return ok;
}

bool JavaAbstractVariableSetWrapper::define(const char* name, Any* value) {
    log(_debug_java, 2, 0, 0, "Java: JavaVarSet::define: %s -> %p", name ? name : "(null)",
        static_cast<void*>(value));
    JNIEnv* env = velJniAttach();
    if (!env || !_set || !name) return false;
    jobject v = nullptr;
    // Unlike set, which stores a Java null in its place, a value that cannot be converted ends the
    // definition here, before Java is called, and stays with the caller.
    if (value && xplToJavaObject(env, &v, value) != 0) {
        env->ExceptionClear();
        return false;
    }
    log(_debug_java, 2, 0, 0, "Java: define: object conversion OK");
    jmethodID m = varSetMethod(env, "defineVariable", "(Ljava/lang/String;Ljava/lang/Object;)V");
    jstring n = newJString(env, name);
    if (m && n) env->CallVoidMethod(_set, m, n, v);
    env->ExceptionClear();
    if (n) env->DeleteLocalRef(n);
    if (v) env->DeleteLocalRef(v);
    if (value) ObjRef taken(value);
    return true;
}

// Variables cannot be removed from native code: this form reports failure, and the one without a
// name does nothing.
bool JavaAbstractVariableSetWrapper::clear(const char*) {
    return false;
}

void JavaAbstractVariableSetWrapper::clear() {}

// Gives null and not an empty list, so callers have to test the pointer before walking it.
char** JavaAbstractVariableSetWrapper::getLocalVariables() const {
    return nullptr;
}

namespace {

AbstractVarSet* makeVarSetWrapper(JNIEnv* env, jobject set) {
    return set ? new JavaAbstractVariableSetWrapper(env, set) : nullptr;
}

// A refused id and a null object both give null. The lowest id accepted is kFirstJavaObjectId
// itself.
Translatable* makeReference(JNIEnv* env, jobject object, int id) {
    // Lower ids are native objects' (record classes carry them): code that
    // trusts an id would take the reference for that native object.
    if (id < kFirstJavaObjectId) {
        log(0, "javaToAnyForXpl: object id %d is not a script class id", id);
        return nullptr;
    }
    return object ? new JavaObjectReference(env, object, id) : nullptr;
}

Translatable* makeJavaTranslatable(JNIEnv* env, jobject object) {
    return object ? new JavaTranslatable(env, object) : nullptr;
}

}  // namespace

// Reads the current table, replaces four entries and stores it back, so any other entry keeps its
// value.
void installScriptJavaObjects() {
    ScriptJavaObjectMakers m = scriptJavaObjectMakers();
    m.newReference = makeReference;
    m.newTranslatable = makeJavaTranslatable;
    m.referencedObject = javaObjectOfReference;
    m.newVarSetWrapper = makeVarSetWrapper;
    setScriptJavaObjectMakers(m);
}
