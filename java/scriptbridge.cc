/*
 * Converts script values to Java objects and back, and wraps native objects, variable sets, errors
 * and parser results for Java. On the way in, a Java value is sorted by the exact name of its
 * class: boxes and strings first, then handles and other known classes, and what is left goes to a
 * maker from the shared g_makers table. On the way out, the type tag of the Any picks the Java
 * class, and a reference is decided further by the object behind it. Java handles are built by
 * newHandle and read back by handleObjRef, which must agree on how the pointer is stored. The
 * makers have to be installed before a conversion needs them; lookups kept in function statics are
 * made once, and a failed one is not retried.
 */
#include "java/scriptbridge.h"

#include <cstdlib>
#include <string>

#include "java/classcache.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/marshal.h"
#include "java/values.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "object/translatable.h"
#include "runtime/log.h"
#include "runtime/stringbuilder.h"
#include "runtime/vfs.h"
#include "xpl/date.h"
#include "xpl/error.h"
#include "xpl/location.h"
#include "xpl/parser.h"
#include "xpl/varset.h"

namespace {

// The conversions below read this without a lock, so it must be set before other threads can run
// scripts. Its entries start out null, and each use tests the entry it needs before calling it.
ScriptJavaObjectMakers g_makers;

// The status of a value that has no Java form.
constexpr int kNoTranslator = 17;

// The dotted name of the value's class, empty (exception cleared) when it
// cannot be read.
std::string classNameOf(JNIEnv* env, jobject value) {
    // The name is asked of the class object, not of the value. Most JNI calls are illegal while an
    // exception is pending, so both early exits clear it; callers see only the empty string and
    // take it as a failed conversion.
    LocalRef cls(env, env->GetObjectClass(value));
    if (!cls) {
        env->ExceptionClear();
        return std::string();
    }
    LocalRef name(env, env->CallObjectMethod(cls.get(), _getClassNameMethod));
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        return std::string();
    }
    return jstringToUtf8(env, name.as<jstring>());
}

// Finds a long field on the object's own class, for handle classes whose field id is not taken
// from the cache. A miss leaves NoSuchFieldError pending, which is cleared here; the null id can
// be passed straight on, because handleObjRef answers null for it.
jfieldID fieldOf(JNIEnv* env, jobject object, const char* name) {
    LocalRef cls(env, env->GetObjectClass(object));
    if (!cls) {
        env->ExceptionClear();
        return nullptr;
    }
    jfieldID f = env->GetFieldID(cls.as<jclass>(), name, "J");
    if (!f) env->ExceptionClear();
    return f;
}

// A new Java object of `cls` built by its (long) constructor over a new
// ObjRef on `object`; the ObjRef is dropped again when Java fails.
jobject newHandle(JNIEnv* env, jclass cls, jmethodID init, Translatable* object) {
    // A class or constructor whose lookup failed earlier arrives here as null, so the call ends
    // before an ObjRef is allocated.
    if (!cls || !init || !object) return nullptr;
    ObjRef* ref = new ObjRef(object);
    // The pointer goes through intptr_t into a jlong, which fits both 32-bit and 64-bit builds;
    // handleObjRef undoes the same two casts. Once construction succeeds the Java handle carries
    // the ObjRef, so only the failure path below may delete it.
    jobject h = env->NewObject(cls, init, static_cast<jlong>(reinterpret_cast<intptr_t>(ref)));
    if (env->ExceptionCheck() || !h) {
        env->ExceptionClear();
        if (h) env->DeleteLocalRef(h);
        delete ref;
        return nullptr;
    }
    return h;
}

// A class the cache does not hold and its (long) constructor, looked up once
// through the calling thread's loader and kept as a global reference.
struct HandleClass {
    // findHandleClass fills cls last, so a non-null cls implies a usable init. Code that tests cls
    // alone can rely on that order.
    jclass cls = nullptr;
    jmethodID init = nullptr;
};

HandleClass findHandleClass(JNIEnv* env, const char* name) {
    HandleClass h;
    LocalRef c(env, env->FindClass(name));
    if (!c) {
        env->ExceptionClear();
        return h;
    }
    h.init = env->GetMethodID(c.as<jclass>(), "<init>", "(J)V");
    if (!h.init) {
        env->ExceptionClear();
        return h;
    }
    // The local reference ends with this function, while the result lives in a static used by
    // later calls and other threads, so a global reference is needed.
    h.cls = static_cast<jclass>(env->NewGlobalRef(c.get()));
    return h;
}

jobject newCObjRef(JNIEnv* env, Translatable* object) {
    // Initialised once, by whichever thread gets here first. If that lookup fails, both members
    // stay null and every later call returns null through newHandle.
    static const HandleClass c = findHandleClass(env, "com/quen/vantrel/xpl/CObjRef");
    return newHandle(env, c.cls, c.init, object);
}

// The boxing constructor of one of the cached boxed classes, looked up on
// first use (method ids stay valid while the class is loaded).
jmethodID boxCtor(JNIEnv* env, char kind) {
    struct Ids {
        jmethodID z, i, j, f, d;
    };
    static const Ids ids = [env] {
        Ids r{};
        r.z = env->GetMethodID(_BooleanClass, "<init>", "(Z)V");
        r.i = env->GetMethodID(_IntClass, "<init>", "(I)V");
        r.j = env->GetMethodID(_LongClass, "<init>", "(J)V");
        r.f = env->GetMethodID(_FloatClass, "<init>", "(F)V");
        r.d = env->GetMethodID(_DoubleClass, "<init>", "(D)V");
        if (env->ExceptionCheck()) env->ExceptionClear();
        return r;
    }();
    // The default branch serves 'D', so an unlisted letter would also get the Double constructor.
    // A new boxed kind needs its own case, or NewObject would be called with a constructor of the
    // wrong class.
    switch (kind) {
        case 'Z':
            return ids.z;
        case 'I':
            return ids.i;
        case 'J':
            return ids.j;
        case 'F':
            return ids.f;
        default:
            return ids.d;
    }
}

// Compares whole names, so a subclass does not match its parent. In toAnyForXpl an instance of a
// java.util.Date subclass therefore skips the date branch and goes on to the objectID lookup.
bool isClass(const std::string& name, const char* expected) {
    return name == expected;
}

// The boxed and text classes both Java-to-native conversions share; true
// when `name` was one of them (*out set, null on a failed call).
bool boxedToAny(JNIEnv* env, jobject value, const std::string& name, Any** out) {
    Any* v = nullptr;
    if (isClass(name, "java.lang.Boolean")) {
        v = new Any(env->CallBooleanMethod(value, _booleanValueMethod) == JNI_TRUE);
    } else if (isClass(name, "java.lang.Integer")) {
        v = new Any(static_cast<int>(env->CallIntMethod(value, _intValueMethod)));
    } else if (isClass(name, "java.lang.Long")) {
        v = new Any(static_cast<long long>(env->CallLongMethod(value, _longValueMethod)));
    } else if (isClass(name, "java.lang.Double")) {
        v = new Any(static_cast<double>(env->CallDoubleMethod(value, _doubleValueMethod)));
    } else if (isClass(name, "java.lang.Float")) {
        v = new Any(static_cast<float>(env->CallFloatMethod(value, _floatValueMethod)));
    } else if (isClass(name, "java.lang.String")) {
        JStringUtf8 s(env, static_cast<jstring>(value));
        v = new Any(s.c_str());
    } else {
        return false;
    }
    // The result of a JNI call that threw is meaningless, so an Any already built from it is
    // thrown away. The function still returns true: the class was recognised, and the caller must
    // report a failure instead of trying its other branches.
    if (VEL_TEST_EXCEPTION(env)) {
        delete v;
        v = nullptr;
    }
    *out = v;
    return true;
}

// `refused` is set when an array nests too deep; the whole value is then
// refused rather than cut short.
Any* toAnyForXpl(JNIEnv* env, jobject value, int depth, bool& refused);

Any* arrayToAnyForXpl(JNIEnv* env, jobject value, int depth, bool& refused) {
    if (_debug_java != 0) log(0, "Java: javaToAnyforXpl: encountered an array");
    // Each level holds a few local references; a self-containing array
    // would otherwise recurse until the stack or the local table gives out.
    if (depth >= kMaxJavaArrayDepth) {
        // The outermost array has depth 0, so depths 0 to 63 are converted and the 65th nested
        // array, at depth 64, is refused. An Object[] that contains itself ends here too.
        refused = true;
        log(_debug_java, 5, 0, 0, "Java: javaToAnyForXpl: arrays nested deeper than %d refused",
            kMaxJavaArrayDepth);
        return nullptr;
    }
    // Each level keeps its element and its class name's references live
    // while the next converts: room for all levels up front, so that
    // nesting within the bound never passes the frame's planned capacity.
    if (depth == 0 && env->EnsureLocalCapacity(kMaxJavaArrayDepth * 4 + 16) != 0) {
        // A failed request leaves an OutOfMemoryError pending, cleared here. The request is for 64
        // * 4 + 16 = 272 references and is made by the outermost array only, on behalf of the
        // levels below it.
        env->ExceptionClear();
        refused = true;
        return nullptr;
    }
    jarray arr = static_cast<jarray>(value);
    jsize n = env->GetArrayLength(arr);
    log(_debug_java, 2, 0, 0, "Java: javaToAnyForXpl: length is %d", static_cast<int>(n));
    // Primitive arrays are read element by element through their boxed
    // form: java.lang.reflect.Array.get boxes each one.
    struct ArrayGet {
        jclass cls = nullptr;
        jmethodID get = nullptr;
    };
    // Looked up on the first array converted in the process. cls is set only after the method was
    // found, so the test of cls below covers both members.
    static const ArrayGet ag = [env] {
        ArrayGet a;
        LocalRef c(env, env->FindClass("java/lang/reflect/Array"));
        jmethodID m = c ? env->GetStaticMethodID(c.as<jclass>(), "get",
                                                 "(Ljava/lang/Object;I)Ljava/lang/Object;")
                        : nullptr;
        if (!m) {
            env->ExceptionClear();
            return a;
        }
        a.get = m;
        a.cls = static_cast<jclass>(env->NewGlobalRef(c.get()));
        return a;
    }();
    if (!ag.cls) return nullptr;
    AnyArray* out = new AnyArray();
    for (jsize i = 0; i < n; ++i) {
        // An element that cannot be read still gets a null slot, so script indexes match the Java
        // ones and the result keeps length n. The LocalRef releases the element at the end of each
        // pass, so a long array does not pile up references.
        LocalRef el(env, env->CallStaticObjectMethod(ag.cls, ag.get, value, i));
        if (VEL_TEST_EXCEPTION(env)) {
            out->append(nullptr);
            continue;
        }
        // Three outcomes look alike but differ. A Java null element comes back as an empty Any, an
        // element with no script form comes back as a null pointer and is stored as such, and only
        // refused stops the loop. Each level then drops its partly filled array, until the
        // outermost call returns null.
        Any* v = toAnyForXpl(env, el.get(), depth + 1, refused);
        if (refused) {
            delete v;
            delete out;
            return nullptr;
        }
        log(_debug_java, 2, 0, 0, "Java: javaToAnyForXpl: a[%d] = %p", static_cast<int>(i),
            static_cast<void*>(v));
        out->append(v);
    }
    return new Any(static_cast<Translatable*>(out));
}

// Works through the branches in order and recurses through arrayToAnyForXpl, which is the only
// branch that uses depth and may set refused. A null result means no value; it does not by itself
// mean that the value was refused.
Any* toAnyForXpl(JNIEnv* env, jobject value, int depth, bool& refused) {
    log(_debug_java, 2, 0, 0, "Java: javaToAnyForXpl: called, object = %p",
        static_cast<void*>(value));
    // Java null is a proper value and gives an empty Any, unlike the null pointer returned when a
    // conversion fails.
    if (!value) return new Any();
    std::string name = classNameOf(env, value);
    if (name.empty()) return nullptr;
    log(_debug_java, 2, 0, 0, "Java: javaToAnyForXpl: classname = %s", name.c_str());
    Any* out = nullptr;
    if (boxedToAny(env, value, name, &out)) return out;
    if (isClass(name, "com.quen.vantrel.xpl.CAny")) {
        // The object id is checked before the static_cast, since the handle yields only a
        // Translatable. A closed handle or an object of another kind gives no value.
        ObjRef* ref = handleObjRef(env, value, _CAny_nativePtr);
        Translatable* t = ref ? ref->get() : nullptr;
        if (!t || t->getObjectID() != Any::kObjectId) return nullptr;
        return Any::createForVariableAssign(static_cast<Any*>(t));
    }
    if (isClass(name, "com.quen.vantrel.xpl.CAnyMap") ||
        isClass(name, "com.quen.vantrel.xpl.CAnyArray")) {
        // The flag keeps the field id and the expected object id in step for the two classes. The
        // new Any is built on the object the handle already holds, where the Attributes branch
        // below builds on an object newly made from the Java value.
        bool map = isClass(name, "com.quen.vantrel.xpl.CAnyMap");
        ObjRef* ref = handleObjRef(env, value, map ? _CAnyMap_nativePtr : _CAnyArray_nativePtr);
        Translatable* t = ref ? ref->get() : nullptr;
        // A closed handle holds nothing: no value rather than an empty one.
        if (!t || t->getObjectID() != (map ? kAttributesId : kAnyArrayId)) return nullptr;
        return new Any(t);
    }
    if (isClass(name, "com.quen.vantrel.Attribute")) {
        Any* a = nullptr;
        // The call may fail after storing something in a, so a is deleted on that path; deleting a
        // null pointer does nothing.
        if (javaAttributeToAny(env, value, &a) != 0) {
            delete a;
            return nullptr;
        }
        return a;
    }
    if (isClass(name, "com.quen.vantrel.Attributes")) {
        Attributes* a = unmakeAttributes(env, value);
        if (!a) return nullptr;
        return new Any(static_cast<Translatable*>(a));
    }
    if (isClass(name, "java.util.Date")) {
        jlong ms = env->CallLongMethod(value, _dateGetTime);
        if (VEL_TEST_EXCEPTION(env)) return nullptr;
        Date* d = new Date();
        // The millisecond count is passed on unscaled, and anyToJavaForXpl hands Date::getTime
        // back unscaled as well. Both directions must keep the same unit.
        d->setTime(static_cast<long long>(ms));
        return new Any(static_cast<Translatable*>(d));
    }
    // Class names of arrays start with '[': int[] is "[I" and String[] is "[Ljava.lang.String;".
    // Reading name[0] is fine because an empty name has already returned.
    if (name[0] == '[') return arrayToAnyForXpl(env, value, depth, refused);

    log(_debug_java, 2, 0, 0, "Java: javaToAnyForXpl: non-primative encountered in conversion, %s",
        name.c_str());
    LocalRef cls(env, env->GetObjectClass(value));
    // Other classes take part by declaring a static int objectID. Without one the lookup leaves an
    // exception pending, which is cleared before the object is turned down.
    jfieldID f = cls ? env->GetStaticFieldID(cls.as<jclass>(), "objectID", "I") : nullptr;
    if (!f) {
        env->ExceptionClear();
        log(0, "javaToAnyForXpl: no objectID field. cannot register, %s", name.c_str());
        return nullptr;
    }
    int id = env->GetStaticIntField(cls.as<jclass>(), f);
    if (VEL_TEST_EXCEPTION(env)) return nullptr;
    log(_debug_java, 2, 0, 0, "Java: javaToAnyForXpl: object id is: %d\n", id);
    // Lower ids name native types, and native code casts by id.
    if (id < kFirstJavaObjectId) {
        // With the limit at 20000, a class declaring 19999 is turned down here and one declaring
        // 20000 goes on to the maker.
        log(0, "javaToAnyForXpl: object id %d is below %d. cannot register, %s", id,
            kFirstJavaObjectId, name.c_str());
        return nullptr;
    }
    if (!g_makers.newReference) return nullptr;
    Translatable* r = g_makers.newReference(env, value, id);
    if (!r) return nullptr;
    return new Any(r);
}

// The text of a capture since the previous take: "" before its first
// write, null when nothing came since; the builder is left empty.
jstring takeCapture(JNIEnv* env, jlong ptr) {
    if (!ptr) return nullptr;
    auto* file = reinterpret_cast<MemoryFile*>(static_cast<intptr_t>(ptr));
    StringBuilder* b = file->getBuilder();
    if (!b) return newJString(env, "");
    // take hands its buffer over to this function, which frees it with free once the Java string
    // has been made.
    char* text = b->take();
    if (!text) return nullptr;
    jstring s = newJString(env, text);
    free(text);
    return s;
}

}  // namespace

void setScriptJavaObjectMakers(const ScriptJavaObjectMakers& makers) {
    g_makers = makers;
}
const ScriptJavaObjectMakers& scriptJavaObjectMakers() {
    return g_makers;
}

jobject makeCAny(JNIEnv* env, Any* value) {
    if (!env || !value) return nullptr;
    return newHandle(env, _CAny, _CAny_init, value);
}

jobject makeCAnyArray(JNIEnv* env, AnyArray* array) {
    if (!env || !array) return nullptr;
    return newHandle(env, _CAnyArray, _CAnyArray_init, array);
}

jobject makeCAnyMap(JNIEnv* env, Attributes* attributes) {
    if (!env || !attributes) return nullptr;
    return newHandle(env, _CAnyMap, _CAnyMap_init, attributes);
}

// Accepts a null field id so that callers can pass the result of fieldOf unchecked. The ObjRef
// stays with the Java handle; callers here only read the object from it and never delete it.
ObjRef* handleObjRef(JNIEnv* env, jobject handle, jfieldID nativePtrField) {
    if (!env || !handle || !nativePtrField) return nullptr;
    jlong p = env->GetLongField(handle, nativePtrField);
    return reinterpret_cast<ObjRef*>(static_cast<intptr_t>(p));
}

int xplToCObject(JNIEnv* env, jobject value, Any** out) {
    if (!out) return -1;
    *out = nullptr;
    // A null Java value counts as success with *out left null, so a caller must test *out as well
    // as the return code.
    if (!value) return 0;
    if (!env) return -1;
    std::string name = classNameOf(env, value);
    if (name.empty()) return -1;
    // Once the class is recognised the answer is final: a box whose value could not be read gives
    // -1 and is not offered to the maker below.
    if (boxedToAny(env, value, name, out)) return *out ? 0 : -1;
    if (isClass(name, "com.quen.vantrel.xpl.CObjRef")) {
        ObjRef* ref = handleObjRef(env, value, fieldOf(env, value, "_nativePtr"));
        if (!ref) return -1;
        *out = new Any(ref->get());
        return 0;
    }
    // Handled like CObjRef except for the code of a closed handle, 18 instead of -1; callers can
    // tell the two apart by it.
    if (isClass(name, "com.quen.vantrel.xpl.impl.XplMapCImpl")) {
        ObjRef* ref = handleObjRef(env, value, fieldOf(env, value, "_nativePtr"));
        if (!ref) return 18;
        *out = new Any(ref->get());
        return 0;
    }
    // Whatever was not recognised above is wrapped whole by the maker, so this path ends in -1
    // only when makeTranslatable gives null.
    Translatable* t = makeTranslatable(env, value);
    if (!t) return -1;
    *out = new Any(t);
    return 0;
}

Translatable* makeTranslatable(JNIEnv* env, jobject object) {
    if (!env || !object || !g_makers.newTranslatable) return nullptr;
    return g_makers.newTranslatable(env, object);
}

int xplToJavaObject(JNIEnv* env, jobject* out, const Any* value) {
    if (!env || !out) return -1;
    // A null value gets tag 0 and so ends in the default branch with -1, before any case
    // dereferences it.
    int tag = value ? value->getType() : 0;
    jobject o = nullptr;
    switch (tag) {
        case Any::kBool:
            o = env->NewObject(_BooleanClass, boxCtor(env, 'Z'),
                               value->getBool() ? JNI_TRUE : JNI_FALSE);
            break;
        case Any::kInt32:
            o = env->NewObject(_IntClass, boxCtor(env, 'I'), static_cast<jint>(value->getInt32()));
            break;
        case Any::kInt64:
            o = env->NewObject(_LongClass, boxCtor(env, 'J'),
                               static_cast<jlong>(value->getInt64()));
            break;
        case Any::kFloat:
            o = env->NewObject(_FloatClass, boxCtor(env, 'F'),
                               static_cast<jfloat>(value->getFloat()));
            break;
        case Any::kDouble:
            o = env->NewObject(_DoubleClass, boxCtor(env, 'D'),
                               static_cast<jdouble>(value->getDouble()));
            break;
        case Any::kString:
            o = newJString(env, value->getString());
            break;
        case Any::kReference: {
            ObjRef* ref = value->getRef();
            Translatable* t = ref ? ref->get() : nullptr;
            // An object that asks to pass by reference is settled first, whatever its id. It
            // reaches Java as a CObjRef on the same native object and is never marshalled.
            if (t && t->copyToJavaAsRef()) {
                o = newCObjRef(env, t);
                if (!o) return -1;
                *out = o;
                return 0;
            }
            // A Java object or class of a script carries the id its Java
            // class chose; a translator registered under the same id would
            // take it for its own native type.
            if (t && t->getObjectID() >= kFirstJavaObjectId &&
                (t->isPrototype() ||
                 (g_makers.referencedObject && g_makers.referencedObject(t)))) {
                // An id of 20000 or more is not enough to land here: the object must also be a
                // prototype or hold a Java object. Other native objects with such ids go on to the
                // marshalling below.
                log(0, "Logic error: C Object cannot be converted to Java.");
                return kNoTranslator;
            }
            // This call writes *out itself and its code is returned as it is, so the reference
            // case skips the exception check and the store that the boxed cases share after the
            // switch.
            int rc = _complexToJavaObject(env, out, value);
            if (rc != 0) log(0, "Logic error: C Object cannot be converted to Java.");
            return rc;
        }
        default:
            log(0, "Logic error: Illegal object type presented to xplToJava()");
            return -1;
    }
    // Shared by the boxed and string cases. *out is stored only after this check, so it is left
    // untouched when construction threw.
    if (int rc = VEL_TEST_EXCEPTION(env)) {
        if (o) env->DeleteLocalRef(o);
        return rc;
    }
    *out = o;
    return 0;
}

extern "C" int _javaXplFactoryFn(Exec*, const char*, Any**, void*) {
    return 0;
}

jobject makeLocation(JNIEnv* env, const Location* location) {
    if (!env || !location) return nullptr;
    // Both strings are held in LocalRefs and released on return. The Location itself stays a raw
    // reference, because it is handed to the caller.
    LocalRef fn(env, newJString(env, location->getFunctionName()));
    LocalRef src(env, newJString(env, location->getSourceName()));
    jobject l = env->NewObject(_Location, _Location_init, fn.get(), src.get(),
                               static_cast<jint>(location->getLine()),
                               static_cast<jint>(location->getColumn()));
    if (VEL_TEST_EXCEPTION(env)) {
        if (l) env->DeleteLocalRef(l);
        return nullptr;
    }
    return l;
}

jobject makeError(JNIEnv* env, const Error* error) {
    if (!env || !error) return nullptr;
    // The traceback is an array ended by a null pointer: entries a, b, null give n = 2. A null
    // traceback gives n = 0 and an empty Java array, so the Error constructor gets an array in
    // either case.
    Location* const* tb = error->getTraceback();
    jsize n = 0;
    while (tb && tb[n]) ++n;
    LocalRef arr(env, env->NewObjectArray(n, _Location, nullptr));
    if (VEL_TEST_EXCEPTION(env) || !arr) return nullptr;
    for (jsize i = 0; i < n; ++i) {
        // Released on each pass, because makeResult and other callers may hold references of their
        // own while a long traceback is copied. One Location that cannot be built gives up the
        // whole Error, so no array with gaps reaches Java.
        LocalRef l(env, makeLocation(env, tb[i]));
        if (!l) return nullptr;
        env->SetObjectArrayElement(arr.as<jobjectArray>(), i, l.get());
        if (VEL_TEST_EXCEPTION(env)) return nullptr;
    }
    LocalRef msg(env, newJString(env, error->getMessage()));
    jobject e = env->NewObject(_Error, _Error_init, static_cast<jint>(error->getType()),
                               static_cast<jint>(error->getCode()), msg.get(), arr.get());
    if (VEL_TEST_EXCEPTION(env)) {
        if (e) env->DeleteLocalRef(e);
        return nullptr;
    }
    return e;
}

jobject makeResult(JNIEnv* env, jobject javaParser, Parser* parser, Any* value, bool withOutput) {
    if (!env) return nullptr;
    // Success is judged by this native pointer and not by jerror. If makeError fails, the Result
    // still reports failure, only without its Error object. A null parser counts as a run without
    // error.
    const Error* error = parser ? parser->_error : nullptr;
    LocalRef jerror(env, makeError(env, error));
    LocalRef jvalue(env, makeCAny(env, value));
    LocalRef out(env, nullptr);
    LocalRef trace(env, nullptr);
    // When neither holds, the captures are not touched, and their text stays there for a later
    // Result to take.
    if (withOutput || error) {
        if (javaParser) {
            // These two fields hold MemoryFile pointers directly, not ObjRefs, so they go to
            // takeCapture and must not be read through handleObjRef.
            jlong t = env->GetLongField(javaParser, _Parser_nativePtrTraceout);
            jlong s = env->GetLongField(javaParser, _Parser_nativePtrStdout);
            LocalRef tr(env, takeCapture(env, t));
            LocalRef so(env, takeCapture(env, s));
            // The constructor takes standard output before trace, the reverse of the order in
            // which they are fetched above.
            jobject r = env->NewObject(_Result, _Result_init, error ? JNI_FALSE : JNI_TRUE,
                                       jvalue.get(), jerror.get(), so.get(), tr.get());
            if (VEL_TEST_EXCEPTION(env)) {
                if (r) env->DeleteLocalRef(r);
                return nullptr;
            }
            return r;
        }
    }
    // Reached when no output was wanted, and also when it was but there is no Java parser to take
    // it from. Both texts are then null.
    jobject r = env->NewObject(_Result, _Result_init, error ? JNI_FALSE : JNI_TRUE, jvalue.get(),
                               jerror.get(), nullptr, nullptr);
    if (VEL_TEST_EXCEPTION(env)) {
        if (r) env->DeleteLocalRef(r);
        return nullptr;
    }
    return r;
}

AbstractVarSet* javaToVarset(JNIEnv* env, jobject set) {
    if (!env || !set) return nullptr;
    // Decided before the wrapper is considered: a closed CVariableSet gives null here and is not
    // wrapped as a set implemented in Java.
    if (env->IsInstanceOf(set, _CVariableSet)) return getCVariableSet(env, set);
    // The wrapper calls AbstractVariableSet's methods on the object.
    if (!g_makers.newVarSetWrapper || !_AbstractVariableSet ||
        !env->IsInstanceOf(set, _AbstractVariableSet))
        return nullptr;
    return g_makers.newVarSetWrapper(env, set);
}

ObjRef* findVariableSet(JNIEnv* env, jobject set) {
    if (!env || !set) return nullptr;
    return handleObjRef(env, set, env->GetFieldID(_CVariableSet, "_nativePtr", "J"));
}

AbstractVarSet* getCVariableSet(JNIEnv* env, jobject set) {
    ObjRef* ref = findVariableSet(env, set);
    // findVariableSet does not clear the exception of a failed field lookup, so it is done here,
    // before the caller makes further JNI calls.
    if (env && env->ExceptionCheck()) env->ExceptionClear();
    return ref ? dynamic_cast<AbstractVarSet*>(ref->get()) : nullptr;
}

Attributes* findActualAttributes(JNIEnv* env, jobject map) {
    if (!env || !map) return nullptr;
    ObjRef* ref = handleObjRef(env, map, fieldOf(env, map, "_nativePtr"));
    // The dynamic_cast gives null when the handle holds some other kind of object, so callers need
    // no id check of their own.
    return ref ? dynamic_cast<Attributes*>(ref->get()) : nullptr;
}

jobject varsetToJava(JNIEnv* env, ObjRef* set) {
    if (!env || !set || !set->get()) return nullptr;
    // The class comes from the cache but its constructor does not, so it is looked up on the first
    // call. If that fails, init stays null and newHandle returns null.
    static const jmethodID init = [env] {
        jmethodID m = env->GetMethodID(_CVariableSet, "<init>", "(J)V");
        if (!m) env->ExceptionClear();
        return m;
    }();
    // The new handle gets its own ObjRef on the set instead of sharing the one passed in, so
    // closing the Java handle leaves the caller's ObjRef alone.
    return newHandle(env, _CVariableSet, init, set->get());
}

Any* javaToAnyForXpl(JNIEnv* env, jobject value) {
    if (!env) return nullptr;
    // Starts the depth count at 0 for the outermost value. The flag is needed only during the
    // recursion; the caller sees a refused array as null, like other values with no script form.
    bool refused = false;
    return toAnyForXpl(env, value, 0, refused);
}

jobject anyToJavaForXpl(JNIEnv* env, const Any* value) {
    if (!env || !value) return nullptr;
    int tag = value->getType();
    if (tag == Any::kReference) {
        ObjRef* ref = value->getRef();
        Translatable* t = ref ? ref->get() : nullptr;
        int id = t ? t->getObjectID() : 0;
        if (id == kAttributesId) {
            // The id picks the branch and the dynamic_cast confirms the type. An object that
            // carries the id but is of another class falls through to the log line and gives null.
            if (auto* a = dynamic_cast<Attributes*>(t)) return makeCAnyMap(env, a);
        } else if (id == kAnyArrayId) {
            if (auto* a = dynamic_cast<AnyArray*>(t)) return makeCAnyArray(env, a);
        } else if (id == kDateId) {
            if (auto* d = dynamic_cast<Date*>(t)) {
                jobject o =
                    env->NewObject(_DateClass, _dateCreate, static_cast<jlong>(d->getTime()));
                if (VEL_TEST_EXCEPTION(env)) return nullptr;
                return o;
            }
        } else if (id >= kFirstJavaObjectId) {
            // Other native objects use ids this high too: only a Java object
            // reference holds a Java object.
            jobject held = g_makers.referencedObject ? g_makers.referencedObject(t) : nullptr;
            // The held reference belongs to the script object, so the caller gets a local one that
            // it can delete without harming the script's.
            if (held) return env->NewLocalRef(held);
        }
        log(_debug_java, 5, 0, 0,
            "Java: anyToJavaForXpl: inconvertable object reference was encountered");
        return nullptr;
    }
    if (tag >= Any::kNull && tag <= Any::kChar) {
        jobject o = nullptr;
        int mts = value->getMtsType();
        // A value with a nonzero MTS type becomes a Java Attribute, which can carry that type. A
        // string marked kMtsString is the exception and goes out as a plain object, as does a
        // value whose MTS type is 0. An int32 with a nonzero MTS type therefore takes the
        // Attribute path.
        int rc = (mts != 0 && !(tag == Any::kString && mts == Any::kMtsString))
                     ? anyToJavaAttribute(env, value, &o)
                     : toJavaObject(env, &o, value);
        if (rc != 0) {
            if (o) env->DeleteLocalRef(o);
            return nullptr;
        }
        return o;
    }
    log(_debug_java, 5, 0, 0, "Java: anyToJavaForXpl: unexpected type encountered, %d", tag);
    return nullptr;
}
