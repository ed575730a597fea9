#pragma once

// The natives through which Java walks and fills directory results and a
// Java provider reports its changes:
//   com/quen/vantrel/DirectoryEnumeration, ClassEnumeration: cursors over the
//     native result lists (field "_nativePtr", owned by the Java object);
//   com/quen/vantrel/SearchHelper: the filters of one search (field
//     "nativePtr", lent for that search only; zero once it has ended);
//   com/quen/vantrel/DirectoryChangeHelper: change reports of one provider
//     (field "nativePtr", owned by the Java object);
//   com/quen/vantrel/Execute$ExecProcess: two natives that do nothing.
// With a zero native pointer each gives false, null or nothing, and touches
// no native object; null arguments are checked.

#include <jni.h>

jboolean DirectoryEnumeration_next(JNIEnv* env, jobject self);
jobject DirectoryEnumeration_getName(JNIEnv* env, jobject self);
jobject DirectoryEnumeration_getAttributes(JNIEnv* env, jobject self);
void DirectoryEnumeration_close(JNIEnv* env, jobject self, jlong nativePtr);
void DirectoryEnumeration_append(JNIEnv* env, jobject self, jobject entry, jobject attributes,
                                 jobject acl);
jobject DirectoryEnumeration_getAcl(JNIEnv* env, jobject self);

jboolean ClassEnumeration_next(JNIEnv* env, jobject self);
jstring ClassEnumeration_get(JNIEnv* env, jobject self);
void ClassEnumeration_close(JNIEnv* env, jobject self, jlong nativePtr);

jboolean SearchHelper_classMatches(JNIEnv* env, jobject self, jstring className);
jboolean SearchHelper_attributeMatches(JNIEnv* env, jobject self, jstring name, jobject value);
jboolean SearchHelper_shouldAddAttribute(JNIEnv* env, jobject self, jstring name);

void ExecProcess_start(JNIEnv* env, jobject self);
void ExecProcess_waitProcess(JNIEnv* env, jobject self);

void DirectoryChangeHelper_notifyDirectoryAdd(JNIEnv* env, jobject self, jobject entry,
                                              jobject attributes, jobject acl);
void DirectoryChangeHelper_notifyDirectoryDelete(JNIEnv* env, jobject self, jobject entry,
                                                 jobject attributes);
void DirectoryChangeHelper_notifyDirectoryModify(JNIEnv* env, jobject self, jobject entry,
                                                 jobject attributes, jobject acl);
void DirectoryChangeHelper_close(JNIEnv* env, jobject self, jlong nativePtr);
void DirectoryChangeHelper_notifyDirectoryAddMulti(JNIEnv* env, jobject self, jobjectArray entries,
                                                   jobjectArray attributes, jobjectArray acls);
void DirectoryChangeHelper_notifyDirectoryModifyMulti(JNIEnv* env, jobject self,
                                                      jobjectArray entries,
                                                      jobjectArray attributes, jobjectArray acls);
void DirectoryChangeHelper_notifyDirectoryDeleteMulti(JNIEnv* env, jobject self,
                                                      jobjectArray entries,
                                                      jobjectArray attributes);
