#pragma once

// Directory providers written in Java, and the Java shadows of the native
// objects a provider call hands them.

#include <jni.h>

#include "dir/directoryspi.h"

class ClassEnumeration;
class DirectoryEnumeration;
class DirectoryObject;
class Principal;
class SearchHelper;

// A new Java Principal over a new native copy of `principal` (the Java object
// owns the copy); null for null.
jobject makePrincipalShadow(JNIEnv* env, const Principal* principal);
jobject makeDirectoryObject(JNIEnv* env, DirectoryObject* object);
jobject makeSearchHelperShadow(JNIEnv* env, SearchHelper* helper);
jobject makeDirectoryEnumeration(JNIEnv* env, DirectoryEnumeration* e);
jobject makeClassEnumeration(JNIEnv* env, ClassEnumeration* e);
// The native principal a Java Principal holds; null for null.
Principal* getPrincipal(JNIEnv* env, jobject principal);

// The provider over one Java com/quen/vantrel/DirectorySPI (a global
// reference, made by DirectoryImpl.federate and kept for the provider's life).
class JavaFederatedSPI;
DirectorySPI* newJavaFederatedSPI(JNIEnv* env, jobject provider);
