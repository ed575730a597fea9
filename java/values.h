#pragma once

// Values between the native side and Java.
//
// Simple values map to boxed Java values or to the product's typed value
// class Attribute; attribute sets, directory names and entries and access
// lists map to the product's classes; any other object crosses in its
// encoded form (java/marshal.h). Every converter runs on the caller's thread
// with its environment and returns a new local reference (the caller deletes
// it) or a new native object (the caller owns it). Null in gives null out.
//
// Texts cross as standard UTF-8 (java/jstrings.h). Subtypes are 16-bit: one
// from Java outside 0..65534 is refused (null, or status 18), never cut.
// An attribute set crosses each name once, with the newest entry's value
// (what a native lookup finds); reading a Java set back puts each name in
// front in turn, so the last Java name comes first.

#include <jni.h>

#include <ctime>

class Acl;
class Any;
class Attributes;
class DirName;
class DirNameEntry;

// Any -> plain Java object (boxed value, String, Attributes, AttributeArray,
// or a record through the marshalling). Status 0 or a program-wide code.
int toJavaObject(JNIEnv* env, jobject* out, const Any* value);
// Any -> Attribute (null for tag 1).
jobject makeObjectFromAny(JNIEnv* env, const Any* value);
// Any with its subtype -> Attribute, or Date for an int64 of subtype 13.
int anyToJavaAttribute(JNIEnv* env, const Any* value, jobject* out);
// Java object -> new Any. A Java Attributes that cannot be read gives 18.
int toCObject(JNIEnv* env, jobject object, Any** out);
// Attribute -> new Any.
Any* unmakeObjectFromAny(JNIEnv* env, jobject attribute);
// Attribute -> new Any, subtype kept for every type.
int javaAttributeToAny(JNIEnv* env, jobject attribute, Any** out);

jobject _makeAttributes(JNIEnv* env, const Attributes* attributes);
jobject makeAttributes(JNIEnv* env, const Attributes* attributes);
Attributes* unmakeAttributes(JNIEnv* env, jobject attributes);
jobject makeAcl(JNIEnv* env, const Acl* acl);
Acl* unmakeAcl(JNIEnv* env, jobject acl);
jobject _makeDirName(JNIEnv* env, const DirName* name);
jobject makeDirName(JNIEnv* env, const DirName* name);
jobject _makeDirNameEntry(JNIEnv* env, const DirNameEntry* entry);
jobject makeDirNameEntry(JNIEnv* env, const DirNameEntry* entry);
DirNameEntry* unmakeDirNameEntry(JNIEnv* env, jobject entry);

// The script Date object's hooks, installed by VantrelImpl.open. Each runs
// on the calling thread with that thread's own environment (attaching a
// native thread); without one, or without a VantrelImpl, it leaves its
// outputs as they were and returns -1. _j_java_build_tm returns 0 when it
// filled `out`; _j_java_build_time returns the seconds it stored.
long _j_java_build_tm(bool flag, const char* timeZone, long seconds, struct tm* out, char* zoneOut,
                      int* offsetOut);
long _j_java_build_time(const char* timeZone, long* secondsOut, const struct tm* in);

// The VantrelImpl whose buildTm and buildTime the hooks call (a global
// reference), null until installDateHooks.
extern jobject _vantrelImplObj;
// Keeps a global reference to `vantrelImpl` (dropping an earlier one) and
// points the script Date object's hooks at the two functions above.
void installDateHooks(JNIEnv* env, jobject vantrelImpl);

extern "C" {
JNIEXPORT jobject JNICALL Java_com_quen_vantrel_DirName_createFromString(JNIEnv* env, jclass,
                                                                         jstring text);
}
