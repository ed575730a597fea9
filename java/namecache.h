#pragma once

// Java strings of the names that cross on every call (attribute names,
// operation names, domain ids), made once and handed out again.
//
// Making a Java string costs about as much as a call into Java, and the same
// few names cross again and again. The cache is a fixed table of global
// references: each slot holds the last short name that hashed to it and came
// twice, so a peer sending any number of distinct names costs no more
// references than the table has slots, and a name seen once takes none.
// Strings are immutable, so a shared one is as good as a new one. Only names
// go through here, never values: no secret is kept.
//
// Any thread with an environment.

#include <jni.h>

// A new local reference to a Java string of `text` (UTF-8), null for null;
// null with an exception pending when the machine is out of memory.
jstring newJName(JNIEnv* env, const char* text);
