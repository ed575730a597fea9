#pragma once

// Script values between the expression language and Java.
//
// The script natives share these conversions; plain values and Java
// Attribute objects still go through java/values.h. Every function runs on
// the Java thread that called the native, with that thread's environment;
// a new Java object is a local reference of the caller's frame, a new native
// object starts with use count 0 and belongs to whoever takes it first.
//
// Two pairs exist and are not interchangeable: xplToCObject/xplToJavaObject
// serve the attribute-map view and Java-backed script objects (an unknown
// Java object becomes a JavaTranslatable; a native object reaches Java as a
// CObjRef only when it passes by reference); javaToAnyForXpl/anyToJavaForXpl
// serve variable sets, member calls and CAny.getObject (Java objects become
// JavaObjectReferences by their class's objectID; maps, arrays and dates
// cross as CAnyMap, CAnyArray and java.util.Date).
//
// Java handles (CObjRef, CAny, CAnyMap, CAnyArray, CVariableSet,
// XplMapCImpl) keep in their long field _nativePtr a native ObjRef made for
// that handle alone; 0 means closed, and a closed handle answers as holding
// nothing.

#include <jni.h>

class AbstractVarSet;
class Any;
class AnyArray;
class Attributes;
class Error;
class Location;
class ObjRef;
class Parser;
class Translatable;

// Object ids that decide a conversion.
constexpr int kJavaVarSetWrapperId = 999;
constexpr int kAttributesId = 1001;
constexpr int kAnyArrayId = 1030;
constexpr int kDateId = 9300;
constexpr int kFirstJavaObjectId = 20000;

// Deepest nesting of Java arrays javaToAnyForXpl follows; a deeper (or
// self-containing) Object[] gives no value.
constexpr int kMaxJavaArrayDepth = 64;

// The Java objects held by scripts are built by their own module; it installs
// these makers when its natives are registered (and tests install their own).
// A maker left null makes the conversion that needs it give no value.
struct ScriptJavaObjectMakers {
    // A JavaObjectReference over `object` (a new global reference) with the
    // script type id `id`, use count 0.
    Translatable* (*newReference)(JNIEnv* env, jobject object, int id) = nullptr;
    // A JavaTranslatable over `object`, use count 0.
    Translatable* (*newTranslatable)(JNIEnv* env, jobject object) = nullptr;
    // A JavaAbstractVariableSetWrapper over the Java set, use count 0.
    AbstractVarSet* (*newVarSetWrapper)(JNIEnv* env, jobject set) = nullptr;
    // The Java object `object` holds (a global reference the object keeps)
    // when it is a JavaObjectReference (checked by dynamic type), else null.
    jobject (*referencedObject)(const Translatable* object) = nullptr;
};
// Replaces the makers (once at start, before any script runs).
void setScriptJavaObjectMakers(const ScriptJavaObjectMakers& makers);
const ScriptJavaObjectMakers& scriptJavaObjectMakers();

// Handle wrappers: a new Java handle over a new ObjRef on the value.
// makeCAny and makeCAnyArray give null for null; makeCAnyMap wants a set
// (null gives null). Null also when the Java constructor failed (its
// exception cleared).
jobject makeCAny(JNIEnv* env, Any* value);
jobject makeCAnyArray(JNIEnv* env, AnyArray* array);
jobject makeCAnyMap(JNIEnv* env, Attributes* attributes);

// The ObjRef a handle's _nativePtr holds; null for a null handle or a closed
// one.
ObjRef* handleObjRef(JNIEnv* env, jobject handle, jfieldID nativePtrField);

// Java value -> new Any (use count 0) in *out, or null for null. 0, or -1
// for a closed CObjRef, 18 for a closed XplMapCImpl (nothing stored then).
int xplToCObject(JNIEnv* env, jobject value, Any** out);
// A new JavaTranslatable over `object`, use count 0 (null without a maker
// or for a null object).
Translatable* makeTranslatable(JNIEnv* env, jobject object);
// Any -> new Java local reference in *out. 0, or -1 for tags outside 2..8
// (logged; *out untouched), or the marshalling's code. A Java object or
// class held by a script is never marshalled (its id is its Java class's
// choice and may be a translator's): 17, logged.
int xplToJavaObject(JNIEnv* env, jobject* out, const Any* value);

class Exec;
// Script factory hook for the host: answers 0 and does nothing.
extern "C" int _javaXplFactoryFn(Exec* exec, const char* name, Any** out, void* data);

// A new Location/Error/Result; null for a null argument.
jobject makeLocation(JNIEnv* env, const Location* location);
jobject makeError(JNIEnv* env, const Error* error);
// A Result of the parser's run: its first error, the value as a CAny, and
// (when withOutput, or always after an error) the output taken from the
// Java parser's captures since the previous take.
jobject makeResult(JNIEnv* env, jobject javaParser, Parser* parser, Any* value, bool withOutput);

// The native set behind a Java variable set (no use added), a new wrapper
// over a set implemented in Java, or null (also for an object that is no
// AbstractVariableSet).
AbstractVarSet* javaToVarset(JNIEnv* env, jobject set);
// The ObjRef in a CVariableSet's _nativePtr (null for null or closed).
ObjRef* findVariableSet(JNIEnv* env, jobject set);
// The native set of a CVariableSet; null for null or a closed handle.
AbstractVarSet* getCVariableSet(JNIEnv* env, jobject set);
// The native Attributes of an XplMapCImpl; null for null or a closed handle.
Attributes* findActualAttributes(JNIEnv* env, jobject map);
// A new CVariableSet over a new ObjRef on the referenced set; null for null.
jobject varsetToJava(JNIEnv* env, ObjRef* set);

// Java value -> new Any (use count 0), or null for no value. A class whose
// objectID is below kFirstJavaObjectId (a native type's id) gives no value.
Any* javaToAnyForXpl(JNIEnv* env, jobject value);
// Any -> Java object (a local reference), or null.
jobject anyToJavaForXpl(JNIEnv* env, const Any* value);
