#pragma once

// The natives of the Java attribute-map view (XplMapCImpl) over a native
// Attributes set, as rows of its registration table, in registration order.

#include <jni.h>

#include <vector>

class Attributes;

std::vector<JNINativeMethod> xplMapCImplRows();

// A new XplMapCImpl holding a new reference on `set` (one more use); null
// with an exception pending when the object cannot be made (the set then
// keeps its uses).
jobject wrapAttributeMap(JNIEnv* env, Attributes* set);

// A deep copy of `src` in the same order (each value cloned; one that
// cannot be cloned becomes null). The copy constructor lists the copy in
// the opposite order, which would make the oldest of a duplicated name win.
Attributes* copyAttributesInOrder(const Attributes& src);
