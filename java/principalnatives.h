#pragma once

// The natives of com/quen/vantrel/Principal, over the native principal whose
// address the Java object holds in "nativePtr" (it owns it and releases it
// with close). The principal never changes after construction, so they may
// run on any thread at once. A zero nativePtr gives null, false or an empty
// array, as each says; none of them throws.
//
// Texts come back whole: a user, group or token cut to a fixed size could
// match another account.

#include <jni.h>

jboolean Principal_containsVantrelGroup(JNIEnv* env, jobject self, jstring group);
jstring Principal_getLoginUserS(JNIEnv* env, jobject self);
jstring Principal_getVantrelDomain(JNIEnv* env, jobject self);
jstring Principal_getVantrelUserS(JNIEnv* env, jobject self);
void Principal_close(JNIEnv* env, jobject self, jlong nativePtr);
jboolean Principal_containsPrincipalName(JNIEnv* env, jobject self, jobject name);
jstring Principal_getDefaultGroup(JNIEnv* env, jobject self);
jobjectArray Principal_getVantrelGroups(JNIEnv* env, jobject self);
jint Principal_getSessionId(JNIEnv* env, jobject self);
jobjectArray Principal_getNativeUsers(JNIEnv* env, jobject self);
jobjectArray Principal_getNativeGroups(JNIEnv* env, jobject self, jstring identity);
jobjectArray Principal_getLoginGroups(JNIEnv* env, jobject self);
jstring Principal_asAuthString(JNIEnv* env, jobject self);
jstring Principal_getXLoginToken(JNIEnv* env, jobject self, jstring service);
jstring Principal_getEncodedString(JNIEnv* env, jobject self);

extern "C" {
JNIEXPORT jstring JNICALL Java_com_quen_vantrel_Principal_getUser(JNIEnv* env, jobject self);
}
