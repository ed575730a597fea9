/*
 * Gives a Java map object its behaviour over a native attribute set that it reaches through a
 * pointer held in its `_nativePtr` field. That pointer is an ObjRef made by wrapAttributeMap and
 * dropped by map_close; in between, the calls on the map find the set through setOf, and a closed
 * handle makes them do nothing and answer null, zero or false. Names and values are converted on
 * the way in and out, and a failure becomes a pending Java exception: status 15 for a null name or
 * a value that is missing or of another type, status 18 for one that does not convert. New entries
 * go in front of older ones, so the newest of a duplicated name is the one read, and copying has
 * to keep that order. The table from xplMapCImplRows binds the functions to their Java names.
 */
#include "java/mapnatives.h"

#include <stdint.h>
#include <stdlib.h>

#include <typeinfo>
#include <vector>

#include "java/classcache.h"
#include "java/jstrings.h"
#include "java/namecache.h"
#include "java/scriptbridge.h"
#include "java/sessions.h"
#include "java/values.h"
#include "object/any.h"
#include "object/attributes.h"
#include "runtime/log.h"

namespace {

// Takes a function of whatever type and gives the untyped pointer a JNINativeMethod row holds. The
// compiler therefore checks nothing between a function and its signature text; the two have to be
// kept in step by hand.
template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

// The set behind the handle, or null for a closed handle (field 0 or a
// reference without a set).
Attributes* setOf(JNIEnv* env, jobject self) {
    if (!self) return nullptr;
    // Looked up on the first call and kept, since a field id stays valid while its class is
    // loaded. A failed lookup is kept too: from then on the handle counts as closed.
    static jfieldID f = env->GetFieldID(_XplMapCImplClass, "_nativePtr", "J");
    if (!f) {
        env->ExceptionClear();
        return nullptr;
    }
    // The field holds the address of an ObjRef, not of the set, so there is one more step to the
    // object. The jlong goes through intptr_t to have the width of a pointer on the platform at
    // hand.
    auto* ref = reinterpret_cast<ObjRef*>(static_cast<intptr_t>(env->GetLongField(self, f)));
    Translatable* o = ref ? ref->get() : nullptr;
    // A Java script class may declare the same id. The set's class has no
    // subclass, so an exact type test serves, at a fraction of a cast.
    if (!o || o->getObjectID() != Attributes::kObjectId || typeid(*o) != typeid(Attributes))
        return nullptr;
    return static_cast<Attributes*>(o);
}

// A typed read: the newest value of the name, or null with the status-15
// exception thrown (absent, null name, no value, or another tag).
const Any* typedValue(JNIEnv* env, Attributes* set, jstring name, int tag) {
    // The tag has to match exactly and nothing is widened: a name set through setAttribute(name,
    // 5) as an int reads back with getIntAttribute, while getLongAttribute finds kInt32 instead of
    // kInt64 and throws status 15.
    JStringName n(env, name);
    const Any* v = n.isNull() ? nullptr : set->getAttribute(n.c_str());
    if (!v || v->getType() != tag) {
        throwStatus(env, 15);
        return nullptr;
    }
    // The value still belongs to the set: callers read it at once and do not delete it.
    return v;
}

// Adds a new entry in front of `set` (null: a closed handle, nothing is
// added); a null name is refused with status 15.
void addEntry(JNIEnv* env, Attributes* set, jstring name, Any* value, int hint) {
    // This function owns `value` from the moment it is called, which is why callers can pass `new
    // Any(...)` directly. Both early returns delete it; past them it is handed to the set and not
    // touched again.
    if (!set) {
        delete value;
        return;
    }
    JStringName n(env, name);
    if (n.isNull()) {
        delete value;
        throwStatus(env, 15);
        return;
    }
    set->addAttribute(n.c_str(), value, hint);
}

// Takes the pointer as an argument instead of reading the field, and does not change the field.
// setOf sees a closed handle once the field is 0, so the zeroing belongs to the caller. What is
// deleted is this map's reference, and a null pointer is harmless.
void JNICALL map_close(JNIEnv*, jobject, jlong ptr) {
    delete reinterpret_cast<ObjRef*>(static_cast<intptr_t>(ptr));
}

jint JNICALL map_size(JNIEnv* env, jobject self) {
    Attributes* set = setOf(env, self);
    return set ? set->size() : 0;
}

jboolean JNICALL map_containsKey(JNIEnv* env, jobject self, jobject key) {
    Attributes* set = setOf(env, self);
    // Map.containsKey accepts an arbitrary object. A key that is not a String cannot be in the
    // set, so it answers false; the test also makes the cast to jstring below valid.
    if (!set || !key || !env->IsInstanceOf(key, _StringClass)) return JNI_FALSE;
    JStringName n(env, static_cast<jstring>(key));
    return set->getAttribute(n.c_str()) ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL map_get(JNIEnv* env, jobject self, jobject key) {
    Attributes* set = setOf(env, self);
    if (!set) return nullptr;
    const Any* v = nullptr;
    if (key && env->IsInstanceOf(key, _StringClass)) {
        JStringName n(env, static_cast<jstring>(key));
        v = set->getAttribute(n.c_str());
    }
    jobject out = nullptr;
    // Unlike an ordinary Java Map, a missing name throws status 15 instead of answering null, and
    // a null or non-String key ends the same way because `v` stays null.
    if (!v || toJavaObject(env, &out, v) != 0) {
        if (out) env->DeleteLocalRef(out);
        // An exception raised by the conversion itself is left as it is, being more precise;
        // status 15 is thrown when none is pending.
        if (!env->ExceptionCheck()) throwStatus(env, 15);
        return nullptr;
    }
    return out;
}

// Returns the value just stored, not the previous one as java.util.Map describes. The entry is
// added in front rather than written over an older one of the same name.
jobject JNICALL map_put(JNIEnv* env, jobject self, jstring key, jobject value) {
    Attributes* set = setOf(env, self);
    if (!set) return nullptr;
    JStringName n(env, key);
    if (n.isNull()) {
        throwStatus(env, 15);
        return nullptr;
    }
    Any* v = nullptr;
    // A conversion that reports success but yields no value is refused as well, so the set gets no
    // null entry from here.
    if (toCObject(env, value, &v) != 0 || !v) {
        delete v;
        // The conversion's own exception has to go first, because a new one may not be thrown
        // while another is pending; the Java caller sees status 18.
        env->ExceptionClear();
        throwStatus(env, 18);
        return nullptr;
    }
    set->addAttribute(n.c_str(), v, 0);
    return value;
}

// The set has no removal of one name; a Map must not report a removal
// that did not happen.
jobject JNICALL map_remove(JNIEnv* env, jobject self, jobject) {
    if (!setOf(env, self)) return nullptr;
    jclass c = env->FindClass("java/lang/UnsupportedOperationException");
    // ThrowNew only marks the exception as pending, and Java ignores the null returned with it. If
    // the class is not found, the exception of FindClass is pending instead.
    if (c) env->ThrowNew(c, "remove");
    return nullptr;
}

void JNICALL map_clear(JNIEnv* env, jobject self) {
    if (Attributes* set = setOf(env, self)) set->clear();
}

void JNICALL map_setBoolean(JNIEnv* env, jobject self, jstring name, jboolean value) {
    // The comparison yields a real bool, which selects the boolean constructor of Any; a bare
    // jboolean is an unsigned char. The value is built before addEntry looks at the handle, and
    // addEntry deletes it when the map is closed.
    addEntry(env, setOf(env, self), name, new Any(value == JNI_TRUE), 0);
}

jboolean JNICALL map_getBooleanAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    const Any* v = set ? typedValue(env, set, name, Any::kBool) : nullptr;
    // False has three sources: a stored false, a closed map, and a failed read. The last one has
    // an exception pending, so Java does not see the result. The number getters below follow the
    // same scheme with 0.
    return v && v->getBool() ? JNI_TRUE : JNI_FALSE;
}

jint JNICALL map_getIntAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    const Any* v = set ? typedValue(env, set, name, Any::kInt32) : nullptr;
    return v ? v->getInt32() : 0;
}

jlong JNICALL map_getLongAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    const Any* v = set ? typedValue(env, set, name, Any::kInt64) : nullptr;
    return v ? static_cast<jlong>(v->getInt64()) : 0;
}

jfloat JNICALL map_getFloatAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    const Any* v = set ? typedValue(env, set, name, Any::kFloat) : nullptr;
    return v ? v->getFloat() : 0;
}

jdouble JNICALL map_getDoubleAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    const Any* v = set ? typedValue(env, set, name, Any::kDouble) : nullptr;
    return v ? v->getDouble() : 0;
}

jstring JNICALL map_getStringAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    const Any* v = set ? typedValue(env, set, name, Any::kString) : nullptr;
    return v ? newJString(env, v->getString()) : nullptr;
}

// No Java view of a native array exists here: an array answers null.
jobject JNICALL map_getAnyArrayAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    // Called for its exception alone: a missing name or a value that is no array throws status 15,
    // while an array that is there gives a plain null.
    if (set) typedValue(env, set, name, Any::kArray);
    return nullptr;
}

void JNICALL map_setInt(JNIEnv* env, jobject self, jstring name, jint value) {
    addEntry(env, setOf(env, self), name, new Any(static_cast<int>(value)), 0);
}
void JNICALL map_setLong(JNIEnv* env, jobject self, jstring name, jlong value) {
    // The cast names the constructor wanted: jlong is `long` on some platforms and `long long` on
    // others, and Any is given the same type on both.
    addEntry(env, setOf(env, self), name, new Any(static_cast<long long>(value)), 0);
}
void JNICALL map_setFloat(JNIEnv* env, jobject self, jstring name, jfloat value) {
    addEntry(env, setOf(env, self), name, new Any(static_cast<float>(value)), 0);
}
void JNICALL map_setDouble(JNIEnv* env, jobject self, jstring name, jdouble value) {
    addEntry(env, setOf(env, self), name, new Any(static_cast<double>(value)), 0);
}
void JNICALL map_setStringHint(JNIEnv* env, jobject self, jstring name, jstring value, jint hint) {
    Attributes* set = setOf(env, self);
    // Checked before the text is converted, so a closed map costs no conversion; addEntry repeats
    // the test for its other callers.
    if (!set) return;
    JStringUtf8 v(env, value);
    addEntry(env, set, name, new Any(v.c_str()), hint);
}
void JNICALL map_setString(JNIEnv* env, jobject self, jstring name, jstring value) {
    map_setStringHint(env, self, name, value, 0);
}
void JNICALL map_setIntHint(JNIEnv* env, jobject self, jstring name, jint value, jint hint) {
    addEntry(env, setOf(env, self), name, new Any(static_cast<int>(value)), hint);
}
void JNICALL map_setLongHint(JNIEnv* env, jobject self, jstring name, jlong value, jint hint) {
    addEntry(env, setOf(env, self), name, new Any(static_cast<long long>(value)), hint);
}
void JNICALL map_setFloatHint(JNIEnv* env, jobject self, jstring name, jfloat value, jint hint) {
    addEntry(env, setOf(env, self), name, new Any(static_cast<float>(value)), hint);
}
void JNICALL map_setDoubleHint(JNIEnv* env, jobject self, jstring name, jdouble value, jint hint) {
    addEntry(env, setOf(env, self), name, new Any(static_cast<double>(value)), hint);
}

jobject JNICALL map_getObjectAttribute(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    if (!set) return nullptr;
    JStringName n(env, name);
    const Any* v = n.isNull() ? nullptr : set->getAttribute(n.c_str());
    if (!v) {
        throwStatus(env, 15);
        return nullptr;
    }
    // A value that is no object is logged and answered with null without an exception, whereas a
    // missing name throws status 15 and an object that does not convert throws status 18.
    if (v->getType() != Any::kReference) {
        log(0, "LOGIC error: objects in attributes must be wrapped by ObjRef");
        return nullptr;
    }
    jobject out = nullptr;
    if (xplToJavaObject(env, &out, v) != 0) {
        if (out) env->DeleteLocalRef(out);
        env->ExceptionClear();
        log(0, "LOGIC error: object not convertable to java");
        throwStatus(env, 18);
        return nullptr;
    }
    return out;
}

// Only objects are stored this way; a value that converts to no object (a
// number, a text, null) is refused like a failed conversion.
void JNICALL map_setObjectHint(JNIEnv* env, jobject self, jstring name, jobject value,
                               jint hint) {
    Attributes* set = setOf(env, self);
    if (!set) return;
    JStringName n(env, name);
    if (n.isNull()) {
        throwStatus(env, 15);
        return;
    }
    Any* converted = nullptr;
    Translatable* object = nullptr;
    // The order matters: `converted` is looked into only after the status, the pending exception
    // and the pointer have been checked. An Integer, for example, converts well but getObject
    // finds no object in it, so it ends in the refusal below.
    bool ok = xplToCObject(env, value, &converted) == 0 && !env->ExceptionCheck() && converted &&
              converted->getObject(&object) && object;
    if (!ok) {
        delete converted;
        env->ExceptionClear();
        log(0, "CONV FAILED");
        throwStatus(env, 18);
        return;
    }
    // Compares the native objects, not the Java ones.
    if (object == set) {
        // A set holding itself would never be freed and its text never end.
        delete converted;
        jclass c = env->FindClass("java/lang/IllegalArgumentException");
        if (c) env->ThrowNew(c, "a map cannot hold itself");
        return;
    }
    // Unlike the other setters this uses addOrSetAttribute. The new value is built from `object`
    // before `converted` is deleted, since `object` was obtained from it and may depend on it.
    set->addOrSetAttribute(n.c_str(), new Any(object), hint);
    delete converted;
}

jint JNICALL map_getDisplayHint(JNIEnv* env, jobject self, jstring name) {
    Attributes* set = setOf(env, self);
    if (!set) return 0;
    JStringName n(env, name);
    // A question about the hint does not throw: a null name answers 0, as a closed map does.
    return n.isNull() ? 0 : set->getDisplayHint(n.c_str());
}

jobjectArray JNICALL map_getAttributeNames(JNIEnv* env, jobject self) {
    Attributes* set = setOf(env, self);
    if (!set) return nullptr;
    // A null-terminated array, counted first because a Java array has a fixed length. A null
    // result counts as no names and gives an empty array.
    char** keys = set->getKeys();
    jsize count = 0;
    for (char** k = keys; k && *k; k++) count++;
    jobjectArray out = env->NewObjectArray(count, _StringClass, nullptr);
    for (jsize i = 0; out && i < count; i++) {
        jstring s = newJName(env, keys[i]);
        // A name that cannot be made drops the whole array, so Java gets no list with gaps. The
        // loop is left rather than the function, because the keys must still be freed below.
        if (!s) {
            out = nullptr;
            break;
        }
        env->SetObjectArrayElement(out, i, s);
        // Released at each turn; otherwise a large set would pile up local references until the
        // native returns.
        env->DeleteLocalRef(s);
    }
    set->freeKeys(keys);
    return out;
}

jstring JNICALL map_toString(JNIEnv* env, jobject self) {
    Attributes* set = setOf(env, self);
    if (!set) return nullptr;
    char* text = set->toString(nullptr);
    jstring s = newJString(env, text ? text : "");
    // The text comes from malloc and is freed here after the Java string has been made from it.
    free(text);
    return s;
}

jobject JNICALL map_clone(JNIEnv* env, jobject self) {
    Attributes* set = setOf(env, self);
    // The clone is a set of its own, so later changes to one map do not show in the other.
    return set ? wrapAttributeMap(env, copyAttributesInOrder(*set)) : nullptr;
}

jobject JNICALL map_create(JNIEnv* env, jclass) {
    return wrapAttributeMap(env, new Attributes());
}

// The casts are there because some JNI headers declare the name and signature as plain char*; the
// literals are not written to.
#define ROW(name, sig, f) {const_cast<char*>(name), const_cast<char*>(sig), fn(f)}

}  // namespace

Attributes* copyAttributesInOrder(const Attributes& src) {
    // The list can be walked only from newest to oldest, and addAttribute puts each new entry in
    // front. Collecting first and adding backwards restores the order: for c, b, a the calls add
    // a, then b, then c, and the copy lists c, b, a again.
    std::vector<Attributes::AttrList*> entries;
    for (Attributes::AttrList* a = src.first(); a; a = a->_next) entries.push_back(a);
    auto* copy = new Attributes();
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        Any* v = (*it)->getValue();
        Any* value = nullptr;
        if (v) {
            Translatable* c = nullptr;
            // The clone counts when it reports 0 and delivers an object; otherwise an empty Any
            // takes its place, so the entry keeps its name, hint and position. An entry without a
            // value stays without one.
            value = v->clone(nullptr, &c) == 0 && c ? static_cast<Any*>(c) : new Any();
        }
        copy->addAttribute((*it)->_name, value, (*it)->_hint);
    }
    return copy;
}

jobject wrapAttributeMap(JNIEnv* env, Attributes* set) {
    // The reference is made before the Java object, which receives its address as a long and owns
    // it until close. If no object comes about, deleting the reference gives the use back.
    auto* ref = new ObjRef(set);
    static jmethodID init = env->GetMethodID(_XplMapCImplClass, "<init>", "(J)V");
    jobject o = init ? env->NewObject(_XplMapCImplClass, init,
                                      static_cast<jlong>(reinterpret_cast<intptr_t>(ref)))
                     : nullptr;
    if (!o) delete ref;
    return o;
}

std::vector<JNINativeMethod> xplMapCImplRows() {
    return {
        ROW("close", "(J)V", map_close),
        ROW("size", "()I", map_size),
        ROW("containsKey", "(Ljava/lang/Object;)Z", map_containsKey),
        ROW("get", "(Ljava/lang/Object;)Ljava/lang/Object;", map_get),
        ROW("put", "(Ljava/lang/String;Ljava/lang/Object;)Ljava/lang/Object;", map_put),
        ROW("remove", "(Ljava/lang/Object;)Ljava/lang/Object;", map_remove),
        ROW("clear", "()V", map_clear),
        ROW("setAttribute", "(Ljava/lang/String;Z)V", map_setBoolean),
        ROW("getBooleanAttribute", "(Ljava/lang/String;)Z", map_getBooleanAttribute),
        ROW("getIntAttribute", "(Ljava/lang/String;)I", map_getIntAttribute),
        ROW("getLongAttribute", "(Ljava/lang/String;)J", map_getLongAttribute),
        ROW("getFloatAttribute", "(Ljava/lang/String;)F", map_getFloatAttribute),
        ROW("getDoubleAttribute", "(Ljava/lang/String;)D", map_getDoubleAttribute),
        ROW("getStringAttribute", "(Ljava/lang/String;)Ljava/lang/String;", map_getStringAttribute),
        ROW("getAnyArrayAttribute", "(Ljava/lang/String;)Lcom/quen/vantrel/AnyArray;",
            map_getAnyArrayAttribute),
        ROW("getObjectAttribute", "(Ljava/lang/String;)Ljava/lang/Object;", map_getObjectAttribute),
        ROW("setAttribute", "(Ljava/lang/String;I)V", map_setInt),
        ROW("setAttribute", "(Ljava/lang/String;J)V", map_setLong),
        ROW("setAttribute", "(Ljava/lang/String;F)V", map_setFloat),
        ROW("setAttribute", "(Ljava/lang/String;D)V", map_setDouble),
        ROW("setAttribute", "(Ljava/lang/String;Ljava/lang/String;)V", map_setString),
        ROW("setAttribute", "(Ljava/lang/String;II)V", map_setIntHint),
        ROW("setAttribute", "(Ljava/lang/String;JI)V", map_setLongHint),
        ROW("setAttribute", "(Ljava/lang/String;FI)V", map_setFloatHint),
        ROW("setAttribute", "(Ljava/lang/String;DI)V", map_setDoubleHint),
        ROW("setAttribute", "(Ljava/lang/String;Ljava/lang/String;I)V", map_setStringHint),
        ROW("setAttribute", "(Ljava/lang/String;Ljava/lang/Object;I)V", map_setObjectHint),
        ROW("getDisplayHint", "(Ljava/lang/String;)I", map_getDisplayHint),
        ROW("getAttributeNames", "()[Ljava/lang/String;", map_getAttributeNames),
        ROW("toString", "()Ljava/lang/String;", map_toString),
        ROW("clone", "()Ljava/lang/Object;", map_clone),
        ROW("create", "()Lcom/quen/vantrel/xpl/impl/XplMapCImpl;", map_create),
    };
}
