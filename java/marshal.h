#pragma once

// Reflective marshalling: Java record objects in the message encoding.
//
// A Java class with a static int "objectID" crosses field by field as an
// encoded object of that id; any other Serializable object crosses as its
// Java serialization inside object 101. JavaObject (2431) carries one Java
// object as serialized bytes. Reading a serialized form back goes through
// the bridge's allow-list filter.
//
// Fields are numbered in getDeclaredFields order (declaration order on this
// JDK), which the wire depends on; each class's list is found once and
// cached. Records and lists nest at most 64 deep both ways: a cyclic graph
// or a deeper value from the wire gives 18. A null list field crosses as a
// null object and comes back null. A String[] of object 2402 crosses as a
// string array, which holds no null: its texts up to the first null go. A
// nested value whose class does not fit its field is logged and left out.
// A JavaObject (2431) on its own reads back as its object.

#include <jni.h>

#include <string>

#include "object/mesg.h"

class Any;
class JavaObject;
class Message;

int _complexToCObject(JNIEnv* env, jobject object, Any** out, const char* className);
int __complexToCObject(int& objectId, Message* message, JNIEnv* env, jobject object);
int _complexToJavaObject(JNIEnv* env, jobject* out, const Any* value);
int __complexToJavaObject(MessageBase::_BufferLocation* at, Message* message, JNIEnv* env,
                          jobject* out);
int opaqueJavaObjectToC(JNIEnv* env, jobject object, JavaObject** out);
int cToOpaqueJavaObject(JNIEnv* env, const JavaObject* value, jobject* out);

// Reads `length` bytes of Java serialization into a new Java object through
// the bridge's allow-list filter for values (the registered record classes,
// strings, boxed values, dates, java.util collections and maps). 0 with null
// for no bytes; 17 when the filter refuses a class, 18 when the bytes do not
// read, else the status of the Java exception (cleared and logged).
int readSerializedValue(JNIEnv* env, const char* bytes, size_t length, jobject* out);

// Why the last read of a peer's value on this thread was refused (what, and
// which bound), and forgets it; "" when none was. The natives that turn a
// failed conversion into a Java exception use it as the exception's message.
std::string takeDecodeRefusal();
