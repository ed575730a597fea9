#pragma once

// Directory providers written in Java, and the Java shadows of the native
// objects a provider call hands them.

#include <jni.h>

#include <memory>

#include "coms/principal.h"
#include "dir/directoryspi.h"

class ClassEnumeration;
class DirectoryEnumeration;
class DirectoryObject;
class Principal;
class SearchHelper;

// A new Java Principal over a new native copy of `principal` (the Java object
// owns the copy); null for null.
jobject makePrincipalShadow(JNIEnv* env, const Principal* principal);

// The Java Principal handed to Java for one call (a provider call, a script's
// member call, a login callback): the bridge owns its native copy and frees
// it when this goes out of scope, after emptying the Java object, so nothing
// is left behind whether or not the Java side closes it, and a Java object
// that was kept answers as a closed principal. A pending exception survives.
class CallPrincipal {
  public:
    // `inFrame`: the shadow's reference is left to a local frame the caller
    // pops after this ends (one call fewer).
    CallPrincipal(JNIEnv* env, const Principal* principal, bool inFrame = false);
    ~CallPrincipal();
    CallPrincipal(const CallPrincipal&) = delete;
    CallPrincipal& operator=(const CallPrincipal&) = delete;
    // The Java object (a local reference this holds), or null.
    jobject get() const { return _shadow; }
    // Ends the call's principal now (before a local frame it was made in
    // is popped); the destructor then does nothing.
    void end();

  private:
    JNIEnv* _env;
    bool _inFrame;
    std::unique_ptr<Principal> _copy;
    jobject _shadow = nullptr;
};
jobject makeDirectoryObject(JNIEnv* env, DirectoryObject* object);
jobject makeSearchHelperShadow(JNIEnv* env, SearchHelper* helper);
jobject makeDirectoryEnumeration(JNIEnv* env, DirectoryEnumeration* e);
jobject makeClassEnumeration(JNIEnv* env, ClassEnumeration* e);
// The native principal a Java Principal holds; null for null.
Principal* getPrincipal(JNIEnv* env, jobject principal);
// A copy of it taken under the object's monitor, null for null or an emptied
// one: for a native whose use may outlast the call the Java object came from
// (a call's principal is freed when that call returns).
std::unique_ptr<Principal> copyPrincipalOf(JNIEnv* env, jobject principal);

// The provider over one Java com/quen/vantrel/DirectorySPI (a global
// reference, made by DirectoryImpl.federate and kept for the provider's life).
//
// Each operation runs on the thread that calls it, for as long as the Java
// method runs: it attaches the thread (velJniAttach), gives it the provider's
// class loader as its context class loader (a thread that entered from Java
// gets its own loader back after the call), converts the arguments into Java
// shadows, calls the Java method and converts its answer or exception back. A
// DirectoryException's code becomes the status, any other throwable 25;
// execute completes the FutureResult itself, and a result that has an
// outcome already keeps it.
class JavaFederatedSPI : public DirectorySPI {
  public:
    // Takes `provider`, a global reference.
    explicit JavaFederatedSPI(jobject provider) : _provider(provider) {}
    ~JavaFederatedSPI() override;

    int resolve(const Endpoint* endpoint, const Principal* principal, DirectoryObject* parent,
                DirNameEntry* component, DirectoryObject*& result) override;
    int search(const Endpoint* endpoint, const Principal* principal, SearchHelper* helper,
               DirectoryObject* parent, DirNameEntry* last, const char* attributeList,
               DirectoryEnumeration* result) override;
    int execute(const Principal* principal, DirectoryObject* object, const char* operation,
                Any** arguments, FutureResult* result) override;
    int getAttributes(const Principal* principal, DirectoryObject* object,
                      Attributes*& result) override;
    int getAcl(const Principal* principal, DirectoryObject* object, Acl*& result) override;

    // Sets the calling thread's context class loader to the class loader of
    // the Java provider's class.
    void fixThread(JNIEnv* env);

    jobject provider() const { return _provider; }
    // The class loader of the provider's class: the cached global reference,
    // or a new local one (released by releaseLoader) when none is cached.
    jobject providerLoader(JNIEnv* env) const;
    void releaseLoader(JNIEnv* env, jobject loader) const;

    // Global reference, kept for the provider's life.
    jobject _provider;

  private:
    // execute's work inside the local frame execute pushed; `ids` are the
    // provider members it looked up.
    int executeInFrame(JNIEnv* env, const void* ids, const Principal* principal,
                       DirectoryObject* object, const char* operation, Any** arguments, int n,
                       FutureResult* result);

  public:
    // Set once by newJavaFederatedSPI (null: the bootstrap loader).
    jobject _loader = nullptr;
    bool _hasLoader = false;
};
// A new provider over a global reference to `provider`; null for null.
DirectorySPI* newJavaFederatedSPI(JNIEnv* env, jobject provider);
