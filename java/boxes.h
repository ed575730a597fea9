#pragma once

// Java's boxed values (Boolean, Integer, Long, Float, Double) made and read
// without running Java code.
//
// A call into Java costs about as much as a whole map access from Java, and
// the converters box and unbox on every value. So a box is allocated by JNI
// and its value field set directly, and a box is read from that field. The
// boxes are final classes: the field is the value, and a class test is an
// instance test. Booleans are the two canonical objects, and Integers and
// Longs of -128..127 the shared ones valueOf hands out, as Java's own
// boxing gives. The fields are looked up once; a virtual machine whose boxes
// lack one is served through valueOf and the xxxValue methods instead.
//
// Any thread with an environment; the start's class cache must be filled.
// Each maker returns a new local reference, or null with an exception
// pending when the machine is out of memory.

#include <jni.h>

jobject newBoolean(JNIEnv* env, bool value);
jobject newInteger(JNIEnv* env, jint value);
jobject newLong(JNIEnv* env, jlong value);
jobject newFloat(JNIEnv* env, jfloat value);
jobject newDouble(JNIEnv* env, jdouble value);

// What a Java value is, told by instance tests alone; kOther for any other
// class and for null.
enum class BoxKind { kOther, kString, kInteger, kLong, kDouble, kBoolean, kFloat };
BoxKind boxKind(JNIEnv* env, jobject value);

// The value of a box of that kind (as boxKind tells it).
bool booleanValue(JNIEnv* env, jobject box);
jint intValue(JNIEnv* env, jobject box);
jlong longValue(JNIEnv* env, jobject box);
jfloat floatValue(JNIEnv* env, jobject box);
jdouble doubleValue(JNIEnv* env, jobject box);

// True when some box lacks its value field, so that reading one calls into
// Java and may leave an exception; false when reads are field reads alone.
bool boxesReadByCall(JNIEnv* env);
