#pragma once

// The natives of the Java directory session (DirectoryImpl), of the
// process-wide entry (VantrelImpl) and of the Java future result, as rows of
// their registration tables, in registration order.

#include <jni.h>

#include <vector>

class Directory;

std::vector<JNINativeMethod> directoryImplRows();
std::vector<JNINativeMethod> vantrelImplRows();
std::vector<JNINativeMethod> futureResultRows();

// The native session a Java DirectoryImpl holds (0 when none); no checks.
Directory* sessionOf(JNIEnv* env, jobject directoryImpl);
// A new Java DirectoryImpl holding `session`; null with an exception pending.
jobject wrapSession(JNIEnv* env, Directory* session);

// Throws the Java exception of `code` with `message` and the code's
// description; nothing when even that cannot be made.
void throwStatus(JNIEnv* env, int code, const char* message = "error");
