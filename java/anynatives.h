#pragma once

// The natives of the Java handles on native script values (CAny over one
// value, CAnyMap over an attribute set, CAnyArray over a value array), as
// rows of their registration tables, in registration order.

#include <jni.h>

#include <vector>

std::vector<JNINativeMethod> cAnyRows();
std::vector<JNINativeMethod> cAnyMapRows();
std::vector<JNINativeMethod> cAnyArrayRows();
