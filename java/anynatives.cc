/*
 * Lets Java code hold, read and change native script values through three kinds of handle: one
 * over a single value, one over an attribute set and one over a value array. Each handle keeps an
 * ObjRef pointer in a long field, and nearly every native starts by turning that field into a
 * checked object, doing nothing or returning a default when there is none. Results go back as new
 * handles over further references, so a handle may share its object with a container or with other
 * handles. Wrong use raises a Java exception, which stays pending until the native returns. The
 * row functions at the end pair each native with its Java name and signature.
 */
#include "java/anynatives.h"

#include <stdint.h>
#include <stdlib.h>

#include "java/classcache.h"
#include "java/jstrings.h"
#include "java/mapnatives.h"
#include "java/scriptbridge.h"
#include "java/sessions.h"
#include "java/values.h"
#include "object/any.h"
#include "object/anyarray.h"
#include "object/attributes.h"
#include "runtime/log.h"
#include "xpl/parser.h"

namespace {

// Registration rows hold untyped pointers, while the natives differ in their parameters and
// results. Deducing F lets one helper take them all.
template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

// Both checks come before GetLongField, which must not be given a null object or field ID. A field
// holding 0 comes out as a null ObjRef, which is how a closed handle looks to the callers.
ObjRef* refIn(JNIEnv* env, jobject handle, jfieldID field) {
    if (!handle || !field) return nullptr;
    return reinterpret_cast<ObjRef*>(static_cast<intptr_t>(env->GetLongField(handle, field)));
}

// The object a handle holds when it is of the expected id; null for a null
// or closed handle.
Translatable* heldBy(JNIEnv* env, jobject handle, jfieldID field, int id) {
    // The id test runs first and costs little; the callers then confirm the class with
    // dynamic_cast.
    ObjRef* ref = refIn(env, handle, field);
    Translatable* t = ref ? ref->get() : nullptr;
    return t && t->getObjectID() == id ? t : nullptr;
}

// By dynamic type too: a Java script class may declare any objectID, 1001
// or 1030 included.
Any* anyOf(JNIEnv* env, jobject h) {
    return dynamic_cast<Any*>(heldBy(env, h, _CAny_nativePtr, Any::kObjectId));
}
Attributes* mapOf(JNIEnv* env, jobject h) {
    return dynamic_cast<Attributes*>(heldBy(env, h, _CAnyMap_nativePtr, Attributes::kObjectId));
}
AnyArray* arrayOf(JNIEnv* env, jobject h) {
    return dynamic_cast<AnyArray*>(heldBy(env, h, _CAnyArray_nativePtr, AnyArray::kObjectId));
}

// A new handle of `cls` over a new reference on `object`; null (the
// reference dropped, so a new object goes with it) when it cannot be made.
jobject wrap(JNIEnv* env, jclass cls, jmethodID init, Translatable* object) {
    // Passing null through lets callers wrap the result of a clone or copy without testing it
    // first.
    if (!object) return nullptr;
    auto* ref = new ObjRef(object);
    // The Java constructor receives the address of the ObjRef, not of the object itself. From here
    // on the Java side must hand that address back to close to release the reference.
    jobject o = env->NewObject(cls, init, static_cast<jlong>(reinterpret_cast<intptr_t>(ref)));
    if (!o) delete ref;
    return o;
}

jobject wrapAny(JNIEnv* env, Any* v) {
    return wrap(env, _CAny, _CAny_init, v);
}

// Only marks the exception as pending; native code runs on, so the caller must return at once. If
// the exception object cannot be made, the failure of NewObject is left pending in its place.
void throwType(JNIEnv* env) {
    jobject e = env->NewObject(_TypeException, _TypeException_init);
    if (e) env->Throw(static_cast<jthrowable>(e));
}

// When the class is not found, FindClass has already raised its own error, so nothing more is
// thrown. As with throwType, the caller must still return.
void throwJava(JNIEnv* env, const char* cls, const char* message) {
    jclass c = env->FindClass(cls);
    if (c) env->ThrowNew(c, message);
}

// A new handle's own set or array, stored in its field (create()).
void createIn(JNIEnv* env, jobject self, jfieldID field, Translatable* object) {
    auto* ref = new ObjRef(object);
    ObjRef* old = refIn(env, self, field);
    env->SetLongField(self, field, static_cast<jlong>(reinterpret_cast<intptr_t>(ref)));
    delete old;
}

// A parser for one call: Java objects inside a value print through their
// prototype, which needs one.
struct CallParser {
    // The parser needs the JNIEnv of the current thread, and a JNIEnv is valid only on its own
    // thread. That is why one is built for each call and none is kept.
    explicit CallParser(JNIEnv* env) : p("", "", nullptr, 1, 0, false) { p._hostEnvironment = env; }
    Parser p;
};

// The text from toString belongs to this function and is released with free after newJString has
// read it. A null text gives a null Java string.
jstring textOf(JNIEnv* env, Translatable* t) {
    CallParser cp(env);
    char* text = t->toString(&cp.p);
    jstring s = text ? newJString(env, text) : nullptr;
    free(text);
    return s;
}

// A clone result of 0 means success; anything else gives null, which wrap turns into a null
// handle. The cast relies on a cloned Any being an Any again.
Any* cloneOf(const Any* v) {
    Translatable* c = nullptr;
    return v->clone(nullptr, &c) == 0 ? static_cast<Any*>(c) : nullptr;
}

// The value a container stores for a Java argument: a copy of a CAny's
// value (later changes through the CAny stay out), an Attribute's value, a
// null value for null, nothing (after the log line) otherwise.
Any* valueFor(JNIEnv* env, jobject value, bool forAdd, const char* line) {
    // This test has to come first: JNI's IsInstanceOf answers true for a null object, so a null
    // argument would otherwise be taken for a CAny.
    if (!value) return new Any();
    if (env->IsInstanceOf(value, _CAny)) {
        Any* v = anyOf(env, value);
        // A closed CAny, or one whose object is not an Any, counts as a null value here and not as
        // an illegal argument.
        return v ? cloneOf(v) : new Any();
    }
    if (env->IsInstanceOf(value, _AttributeClass)) {
        Any* out = nullptr;
        // The two conversions report failure differently: javaAttributeToAny returns a status and
        // may have filled the out value, which is then deleted, while unmakeObjectFromAny returns
        // the value directly.
        if (forAdd) {
            if (javaAttributeToAny(env, value, &out) != 0) {
                delete out;
                out = nullptr;
            }
        } else {
            out = unmakeObjectFromAny(env, value);
        }
        // An exception raised by the conversion is dropped here, so the Java caller sees none and
        // the container code that follows can go on making JNI calls.
        if (env->ExceptionCheck()) env->ExceptionClear();
        return out;
    }
    log(0, "%s", line);
    return nullptr;
}

// CAny

void JNICALL any_close(JNIEnv*, jobject, jlong p) {
    delete reinterpret_cast<ObjRef*>(static_cast<intptr_t>(p));
}
jint JNICALL any_getType(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    return v ? v->getType() : 0;
}
jint JNICALL any_getMtsType(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    return v ? v->getMtsType() : 0;
}
void JNICALL any_setMtsType(JNIEnv* env, jobject self, jint mts) {
    Any* v = anyOf(env, self);
    if (!v) return;
    // The top value 0xFFFF is refused as well: 65534 passes and 65535 throws. A closed handle has
    // already returned above, so it ignores even an illegal number without an exception.
    if (mts < 0 || mts >= 0xFFFF) {
        throwJava(env, "java/lang/IllegalArgumentException", "subtype outside 0 to 65534");
        return;
    }
    v->setMtsType(mts);
}

// The handle's value when its tag is `tag`; null (TypeException thrown for
// another tag, nothing for a closed handle) otherwise.
const Any* tagged(JNIEnv* env, jobject self, int tag) {
    Any* v = anyOf(env, self);
    // Tags must match exactly and nothing is converted: getInt64 on a value tagged kInt32 throws,
    // even though the number would fit.
    if (v && v->getType() != tag) {
        throwType(env);
        return nullptr;
    }
    return v;
}
jint JNICALL any_getInt32(JNIEnv* env, jobject self) {
    const Any* v = tagged(env, self, Any::kInt32);
    return v ? v->getInt32() : 0;
}
jlong JNICALL any_getInt64(JNIEnv* env, jobject self) {
    const Any* v = tagged(env, self, Any::kInt64);
    return v ? static_cast<jlong>(v->getInt64()) : 0;
}
jfloat JNICALL any_getFloat(JNIEnv* env, jobject self) {
    const Any* v = tagged(env, self, Any::kFloat);
    return v ? v->getFloat() : 0;
}
jdouble JNICALL any_getDouble(JNIEnv* env, jobject self) {
    const Any* v = tagged(env, self, Any::kDouble);
    return v ? v->getDouble() : 0;
}
jboolean JNICALL any_getBoolean(JNIEnv* env, jobject self) {
    const Any* v = tagged(env, self, Any::kBool);
    // False has three sources: a stored false, a closed handle, and a wrong tag, where the
    // TypeException is pending as well.
    return v && v->getBool() ? JNI_TRUE : JNI_FALSE;
}
jboolean JNICALL any_isNull(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    // A closed handle answers false here, because it holds no value at all, although getTypeName
    // reports "null" for it.
    return v && v->getType() == Any::kNull ? JNI_TRUE : JNI_FALSE;
}
jstring JNICALL any_getString(JNIEnv* env, jobject self) {
    const Any* v = tagged(env, self, Any::kString);
    return v ? newJString(env, v->getString()) : nullptr;
}

// The object a reference value refers to, checked for its id and type;
// null with a TypeException for anything else, null alone for an empty
// reference.
template <class T>
T* referenced(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    if (!v) return nullptr;
    if (v->getType() != Any::kReference) {
        throwType(env);
        return nullptr;
    }
    Translatable* t = v->getRef() ? v->getRef()->get() : nullptr;
    if (!t) return nullptr;
    // The cast runs only when the id matches, and it can still fail for an object that merely
    // declares the same id. Both failures end in the same TypeException.
    auto* o = t->getObjectID() == T::kObjectId ? dynamic_cast<T*>(t) : nullptr;
    if (!o) throwType(env);
    return o;
}
// The new handle refers to the very array the value refers to, not to a copy, so changes made
// through it are seen through the value too. any_getMap does the same for sets.
jobject JNICALL any_getArray(JNIEnv* env, jobject self) {
    AnyArray* t = referenced<AnyArray>(env, self);
    return t ? wrap(env, _CAnyArray, _CAnyArray_init, t) : nullptr;
}
jobject JNICALL any_getMap(JNIEnv* env, jobject self) {
    Attributes* t = referenced<Attributes>(env, self);
    return t ? wrap(env, _CAnyMap, _CAnyMap_init, t) : nullptr;
}
jobject JNICALL any_getObject(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    return v ? anyToJavaForXpl(env, v) : nullptr;
}
void JNICALL any_clear(JNIEnv* env, jobject self) {
    if (Any* v = anyOf(env, self)) v->clear();
}
jstring JNICALL any_toJSON(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    return v ? textOf(env, v) : nullptr;
}
jobject JNICALL any_clone(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    // If the clone fails, cloneOf gives null and wrapAny passes it on, so Java receives null and
    // no handle over nothing.
    return v ? wrapAny(env, cloneOf(v)) : nullptr;
}
jobject JNICALL any_createString(JNIEnv* env, jclass, jstring text) {
    JStringUtf8 t(env, text);
    return wrapAny(env, new Any(t.c_str()));
}
jobject JNICALL any_createArray(JNIEnv* env, jclass, jobject array) {
    AnyArray* a = arrayOf(env, array);
    // The new value refers to the same array as the argument, so both see later changes. A null or
    // closed argument gives null and no null value, unlike arr_addArray.
    return a ? wrapAny(env, new Any(static_cast<Translatable*>(a))) : nullptr;
}
jobject JNICALL any_createMap(JNIEnv* env, jclass, jobject map) {
    Attributes* m = mapOf(env, map);
    return m ? wrapAny(env, new Any(static_cast<Translatable*>(m))) : nullptr;
}
jstring JNICALL any_getTypeName(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    // Without a value there is nothing to ask, so a fixed name is returned. The name agrees with a
    // null value, while any_getClassName answers "object" in the same case.
    if (!v) return newJString(env, "null");
    CallParser cp(env);
    return newJString(env, v->getTypeOf(&cp.p));
}
jstring JNICALL any_getClassName(JNIEnv* env, jobject self) {
    Any* v = anyOf(env, self);
    if (!v) return newJString(env, "object");
    CallParser cp(env);
    return newJString(env, v->getClassOf(&cp.p));
}

// CAnyMap

// The handle's set and the name; false (status 15 thrown for a null name)
// when either is missing.
struct MapCall {
    // The members are initialized in the order they are declared, set before n. The name is
    // checked only when there is a set, so a closed handle with a null name stays silent and
    // throws nothing.
    MapCall(JNIEnv* env, jobject self, jstring name) : set(mapOf(env, self)), n(env, name) {
        if (set && n.isNull()) {
            throwStatus(env, 15);
            set = nullptr;
        }
    }
    Attributes* set;
    JStringUtf8 n;
};

// Takes ownership of v in every case: the set receives it, or it is deleted when the handle is
// closed or the name is null. The typed setters can therefore create their value before anything
// has been checked.
void addTo(JNIEnv* env, jobject self, jstring name, Any* v, int hint) {
    MapCall c(env, self, name);
    if (c.set) {
        c.set->addAttribute(c.n.c_str(), v, hint);
    } else {
        delete v;
    }
}
void JNICALL map_setBool(JNIEnv* env, jobject self, jstring name, jboolean v) {
    addTo(env, self, name, new Any(v == JNI_TRUE), 0);
}
void JNICALL map_setInt(JNIEnv* env, jobject self, jstring name, jint v, jint hint) {
    // The casts in these setters pick the constructor of Any by exact C++ type. A jlong, for
    // example, is long on some platforms and long long on others, and the cast makes it the same
    // type on both.
    addTo(env, self, name, new Any(static_cast<int>(v)), hint);
}
void JNICALL map_setLong(JNIEnv* env, jobject self, jstring name, jlong v, jint hint) {
    addTo(env, self, name, new Any(static_cast<long long>(v)), hint);
}
void JNICALL map_setFloat(JNIEnv* env, jobject self, jstring name, jfloat v, jint hint) {
    addTo(env, self, name, new Any(static_cast<float>(v)), hint);
}
void JNICALL map_setDouble(JNIEnv* env, jobject self, jstring name, jdouble v, jint hint) {
    addTo(env, self, name, new Any(static_cast<double>(v)), hint);
}
// Checks the handle and name itself and does not go through addTo, so the Java text is converted
// only when there is a set to store it in. A null text becomes a null value, stored with
// addOrSetAttribute.
void JNICALL map_setString(JNIEnv* env, jobject self, jstring name, jstring v, jint hint) {
    MapCall c(env, self, name);
    if (!c.set) return;
    if (v) {
        JStringUtf8 t(env, v);
        c.set->addAttribute(c.n.c_str(), new Any(t.c_str()), hint);
    } else {
        c.set->addOrSetAttribute(c.n.c_str(), new Any(), hint);
    }
}
void JNICALL map_setAny(JNIEnv* env, jobject self, jstring name, jobject v, jint hint) {
    MapCall c(env, self, name);
    if (!c.set) return;
    c.set->addAttribute(
        c.n.c_str(),
        valueFor(env, v, false, "Logic Error: CAnyMap.setAttribute() called with illegal value"),
        hint);
}
// What a plain object or an alert would become is not defined: refused
// rather than reported as stored.
void JNICALL map_setObject(JNIEnv* env, jobject self, jstring, jobject, jint) {
    // A closed handle is still ignored quietly, in line with the other setters; the exception
    // appears only when there is a set that could have been changed.
    if (mapOf(env, self)) throwJava(env, "java/lang/UnsupportedOperationException", "setAttribute");
}
void JNICALL map_setAlert(JNIEnv* env, jobject self, jstring, jobject) {
    if (mapOf(env, self))
        throwJava(env, "java/lang/UnsupportedOperationException", "setAlertAttribute");
}
jobject JNICALL map_getAttribute(JNIEnv* env, jobject self, jstring name) {
    MapCall c(env, self, name);
    Any* v = c.set ? c.set->getAttribute(c.n.c_str()) : nullptr;
    // The value is wrapped as getAttribute hands it over, without a clone, whereas arr_get copies
    // its element first.
    return v ? wrapAny(env, v) : nullptr;
}
jint JNICALL map_getDisplayHint(JNIEnv* env, jobject self, jstring name) {
    MapCall c(env, self, name);
    return c.set ? c.set->getDisplayHint(c.n.c_str()) : 0;
}
jobjectArray JNICALL map_getAttributeNames(JNIEnv* env, jobject self) {
    Attributes* set = mapOf(env, self);
    if (!set) return nullptr;
    jsize count = 0;
    // The list ends at a null pointer or at an entry with an empty name. With entries "a", "b" and
    // then an empty name, count is 2. A set without attributes gives an array of length 0, not
    // null.
    for (Attributes::AttrList* a = set->first(); a && a->_name[0] != '\0'; a = a->_next) count++;
    jobjectArray out = env->NewObjectArray(count, _StringClass, nullptr);
    Attributes::AttrList* a = set->first();
    // The second walk relies on the list being unchanged since the count, as it follows _next
    // without testing for the end. If the array could not be made, out is null and the loop is
    // skipped.
    for (jsize i = 0; out && i < count; i++, a = a->_next) {
        jstring s = newJString(env, a->_name);
        if (!s) return nullptr;
        env->SetObjectArrayElement(out, i, s);
        // Dropping each local reference keeps their number constant; a large set would otherwise
        // fill the local reference table before the native returns.
        env->DeleteLocalRef(s);
    }
    return out;
}
jstring JNICALL map_toJSON(JNIEnv* env, jobject self) {
    Attributes* set = mapOf(env, self);
    return set ? textOf(env, set) : nullptr;
}
void JNICALL map_clear(JNIEnv* env, jobject self) {
    if (Attributes* set = mapOf(env, self)) set->clear();
}
jobject JNICALL map_clone(JNIEnv* env, jobject self) {
    Attributes* set = mapOf(env, self);
    return set ? wrap(env, _CAnyMap, _CAnyMap_init, copyAttributesInOrder(*set)) : nullptr;
}
jint JNICALL map_size(JNIEnv* env, jobject self) {
    Attributes* set = mapOf(env, self);
    return set ? set->size() : 0;
}
jstring JNICALL map_toHTTPQuery(JNIEnv* env, jobject self) {
    Attributes* set = mapOf(env, self);
    char* q = set ? set->toHTTPQuery() : nullptr;
    jstring s = q ? newJString(env, q) : nullptr;
    // The query text is owned here and released after the Java string is made; free accepts the
    // null left by a closed handle.
    free(q);
    return s;
}
jboolean JNICALL map_equals(JNIEnv* env, jobject self, jobject other) {
    Attributes* a = mapOf(env, self);
    // The class is checked before mapOf reads the field, because a field ID may only be used on
    // objects of its own class. The null test is needed too, since IsInstanceOf accepts null. A
    // closed handle equals nothing, not even itself.
    if (!a || !other || !env->IsInstanceOf(other, _CAnyMap)) return JNI_FALSE;
    Attributes* b = mapOf(env, other);
    return b && *a == *b ? JNI_TRUE : JNI_FALSE;
}
void JNICALL map_setArray(JNIEnv* env, jobject self, jstring name, jobject array) {
    MapCall c(env, self, name);
    if (!c.set) return;
    AnyArray* a = arrayOf(env, array);
    // The set refers to the given array itself, so later changes to the array show in the set. A
    // null or closed array is stored as a null value.
    c.set->addAttribute(c.n.c_str(), a ? new Any(static_cast<Translatable*>(a)) : new Any(), 0);
}
void JNICALL map_setMap(JNIEnv* env, jobject self, jstring name, jobject map) {
    MapCall c(env, self, name);
    if (!c.set) return;
    Attributes* m = mapOf(env, map);
    // A set holding itself would never be freed and its text never end.
    if (m == c.set) {
        throwJava(env, "java/lang/IllegalArgumentException", "a map cannot hold itself");
        return;
    }
    c.set->addOrSetAttribute(c.n.c_str(), m ? new Any(static_cast<Translatable*>(m)) : new Any(), 0);
}
void JNICALL map_create(JNIEnv* env, jobject self) {
    createIn(env, self, _CAnyMap_nativePtr, new Attributes());
}

// CAnyArray

bool inRange(JNIEnv* env, AnyArray* a, jint index) {
    if (index >= 0 && index < a->size()) return true;
    throwJava(env, "java/lang/IndexOutOfBoundsException", "index outside the array");
    return false;
}
jboolean JNICALL arr_add(JNIEnv* env, jobject self, jobject v) {
    AnyArray* a = arrayOf(env, self);
    if (a) a->append(valueFor(env, v, true, "Logic Error: CAnyArray.add() called with illegal value"));
    return JNI_TRUE;
}
jobject JNICALL arr_get(JNIEnv* env, jobject self, jint index) {
    AnyArray* a = arrayOf(env, self);
    if (!a || !inRange(env, a, index)) return nullptr;
    Any* v = a->get(index);
    // The element is copied, so changing the returned CAny leaves the array as it was; arr_set is
    // the way to store a change.
    return v ? wrapAny(env, cloneOf(v)) : nullptr;
}
jobject JNICALL arr_set(JNIEnv* env, jobject self, jint index, jobject value) {
    AnyArray* a = arrayOf(env, self);
    if (!a || !inRange(env, a, index)) return nullptr;
    // The new value is built before the old one is moved out, so the slot is still untouched while
    // the Java argument is being converted.
    Any* v = value ? valueFor(env, value, false,
                              "Logic Error: CAnyArray.set() called with illegal value")
                   : new Any();
    Any* old = nullptr;
    if (Any* slot = a->get(index)) {
        old = new Any();
        // Moves the content into a separate Any, which can then be returned to Java after set has
        // replaced the slot. An empty slot has no old value, and the result is null.
        old->takeFrom(*slot);
    }
    a->set(index, v);
    return old ? wrapAny(env, old) : nullptr;
}
void JNICALL arr_clear(JNIEnv* env, jobject self) {
    if (AnyArray* a = arrayOf(env, self)) a->clear();
}
jint JNICALL arr_size(JNIEnv* env, jobject self) {
    AnyArray* a = arrayOf(env, self);
    return a ? a->size() : 0;
}
jstring JNICALL arr_toJSON(JNIEnv* env, jobject self) {
    AnyArray* a = arrayOf(env, self);
    return a ? textOf(env, a) : nullptr;
}
jobject JNICALL arr_clone(JNIEnv* env, jobject self) {
    AnyArray* a = arrayOf(env, self);
    return a ? wrap(env, _CAnyArray, _CAnyArray_init, new AnyArray(*a)) : nullptr;
}
jboolean JNICALL arr_equals(JNIEnv* env, jobject self, jobject other) {
    AnyArray* a = arrayOf(env, self);
    if (!a || !other || !env->IsInstanceOf(other, _CAnyArray)) return JNI_FALSE;
    AnyArray* b = arrayOf(env, other);
    return b && *a == *b ? JNI_TRUE : JNI_FALSE;
}
void JNICALL arr_addArray(JNIEnv* env, jobject self, jobject other) {
    AnyArray* a = arrayOf(env, self);
    if (!a) return;
    AnyArray* b = arrayOf(env, other);
    if (b == a) {
        throwJava(env, "java/lang/IllegalArgumentException", "an array cannot hold itself");
        return;
    }
    // Appends one element that refers to the other array; its elements are not joined on. Adding
    // an array of 2 to an array of 3 gives size 4, not 5. A null or closed argument appends a null
    // value.
    a->append(b ? new Any(static_cast<Translatable*>(b)) : new Any());
}
void JNICALL arr_create(JNIEnv* env, jobject self) {
    createIn(env, self, _CAnyArray_nativePtr, new AnyArray());
}

// JNINativeMethod declares its texts as plain char pointers, hence the casts on the literals. The
// order of the fields is name, signature, function.
#define ROW(name, sig, f) {const_cast<char*>(name), const_cast<char*>(sig), fn(f)}

}  // namespace

// Java finds a native by name and signature together, which is how two rows can both be called
// "create". A signature that differs from the Java declaration makes registration fail, so both
// sides must change together.
std::vector<JNINativeMethod> cAnyRows() {
    return {
        ROW("close", "(J)V", any_close),
        ROW("getType", "()I", any_getType),
        ROW("getMtsType", "()I", any_getMtsType),
        ROW("setMtsType", "(I)V", any_setMtsType),
        ROW("getInt32", "()I", any_getInt32),
        ROW("getInt64", "()J", any_getInt64),
        ROW("getFloat", "()F", any_getFloat),
        ROW("getDouble", "()D", any_getDouble),
        ROW("getBoolean", "()Z", any_getBoolean),
        ROW("isNull", "()Z", any_isNull),
        ROW("getString", "()Ljava/lang/String;", any_getString),
        ROW("getArray", "()Lcom/quen/vantrel/AnyArray;", any_getArray),
        ROW("getMap", "()Lcom/quen/vantrel/AnyMap;", any_getMap),
        ROW("getObject", "()Ljava/lang/Object;", any_getObject),
        ROW("clear", "()V", any_clear),
        ROW("toJSON", "()Ljava/lang/String;", any_toJSON),
        ROW("clone", "()Ljava/lang/Object;", any_clone),
        ROW("createString", "(Ljava/lang/String;)Lcom/quen/vantrel/xpl/CAny;", any_createString),
        ROW("create", "(Lcom/quen/vantrel/xpl/CAnyArray;)Lcom/quen/vantrel/xpl/CAny;",
            any_createArray),
        ROW("create", "(Lcom/quen/vantrel/xpl/CAnyMap;)Lcom/quen/vantrel/xpl/CAny;", any_createMap),
        ROW("getTypeName", "()Ljava/lang/String;", any_getTypeName),
        ROW("getClassName", "()Ljava/lang/String;", any_getClassName),
    };
}

// The many setAttribute rows differ only in their signature, and that alone decides which setter
// runs. The forms for a boolean, an array or a map take no display hint, and their natives store
// 0.
std::vector<JNINativeMethod> cAnyMapRows() {
    return {
        ROW("setAttribute", "(Ljava/lang/String;Z)V", map_setBool),
        ROW("setAttribute", "(Ljava/lang/String;II)V", map_setInt),
        ROW("setAttribute", "(Ljava/lang/String;JI)V", map_setLong),
        ROW("setAttribute", "(Ljava/lang/String;FI)V", map_setFloat),
        ROW("setAttribute", "(Ljava/lang/String;DI)V", map_setDouble),
        ROW("setAttribute", "(Ljava/lang/String;Ljava/lang/String;I)V", map_setString),
        ROW("setAttribute", "(Ljava/lang/String;Lcom/quen/vantrel/Any;I)V", map_setAny),
        ROW("setAttribute", "(Ljava/lang/String;Ljava/lang/Object;I)V", map_setObject),
        ROW("getAttribute", "(Ljava/lang/String;)Lcom/quen/vantrel/Any;", map_getAttribute),
        ROW("getDisplayHint", "(Ljava/lang/String;)I", map_getDisplayHint),
        ROW("getAttributeNames", "()[Ljava/lang/String;", map_getAttributeNames),
        ROW("toJSON", "()Ljava/lang/String;", map_toJSON),
        ROW("clear", "()V", map_clear),
        ROW("clone", "()Ljava/lang/Object;", map_clone),
        ROW("close", "(J)V", any_close),
        ROW("size", "()I", map_size),
        ROW("toHTTPQuery", "()Ljava/lang/String;", map_toHTTPQuery),
        ROW("equals", "(Ljava/lang/Object;)Z", map_equals),
        ROW("setAttribute", "(Ljava/lang/String;Lcom/quen/vantrel/xpl/CAnyArray;)V", map_setArray),
        ROW("setAttribute", "(Ljava/lang/String;Lcom/quen/vantrel/xpl/CAnyMap;)V", map_setMap),
        ROW("setAlertAttribute", "(Ljava/lang/String;Lcom/quen/vantrel/alert/Alert;)V", map_setAlert),
        ROW("create", "()V", map_create),
    };
}

// The two add rows behave differently: the one for a single value copies a CAny's content, while
// the one for an array stores a reference to it.
std::vector<JNINativeMethod> cAnyArrayRows() {
    return {
        ROW("close", "(J)V", any_close),
        ROW("add", "(Lcom/quen/vantrel/Any;)Z", arr_add),
        ROW("get", "(I)Lcom/quen/vantrel/Any;", arr_get),
        ROW("set", "(ILcom/quen/vantrel/Any;)Lcom/quen/vantrel/Any;", arr_set),
        ROW("clear", "()V", arr_clear),
        ROW("size", "()I", arr_size),
        ROW("toJSON", "()Ljava/lang/String;", arr_toJSON),
        ROW("clone", "()Ljava/lang/Object;", arr_clone),
        ROW("equals", "(Ljava/lang/Object;)Z", arr_equals),
        ROW("add", "(Lcom/quen/vantrel/xpl/CAnyArray;)V", arr_addArray),
        ROW("create", "()V", arr_create),
    };
}
