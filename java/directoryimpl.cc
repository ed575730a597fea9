// The natives of com/quen/vantrel/DirectoryImpl: one Java object per
// directory session, over the native session in its _nativePtr.

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "coms/principal.h"
#include "dir/directory.h"
#include "dir/directoryspi.h"
#include "dir/futureresult.h"
#include "dir/listenerentry.h"
#include "java/classcache.h"
#include "java/deliveries.h"
#include "java/hostentry.h"
#include "java/javaspi.h"
#include "java/javaalertlistener.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/nameerror.h"
#include "java/sessions.h"
#include "java/values.h"
#include "object/acl.h"
#include "object/any.h"
#include "object/attributes.h"
#include "object/dirname.h"
#include "object/enumeration.h"
#include "object/registry.h"
#include "runtime/direrror.h"
#include "runtime/log.h"

namespace {

// The joined attribute list of a search fits this many bytes.
constexpr size_t kMaxAttributeList = 4095;

// The static is initialised once, even when several threads arrive together. The Java field is a
// long that holds the address of the native session, or 0 for none.
jfieldID nativePtrField(JNIEnv* env) {
    static jfieldID f = env->GetFieldID(_DirectoryClass, "_nativePtr", "J");
    return f;
}

// The session check: the session, with the thread's environment recorded;
// null with the NoLoginException thrown when the Java object has none.
Directory* session(JNIEnv* env, jobject self) {
    // Natives that treat a missing session as an ordinary case, such as getLoginPrincipal and
    // logout, call sessionOf directly and so throw nothing.
    Directory* d = sessionOf(env, self);
    if (!d) {
        throwStatus(env, 96);
        return nullptr;
    }
    velSetEnv(env);
    return d;
}

// The name step: the Java name's text form, parsed. Null with an exception
// pending (a null name gives status 15).
DirName* nameOf(JNIEnv* env, jobject jname, std::string* text = nullptr) {
    if (!jname) {
        throwStatus(env, 15, "Null directory name");
        return nullptr;
    }
    static jmethodID toString = env->GetMethodID(_DirNameClass, "toString", "()Ljava/lang/String;");
    auto s = static_cast<jstring>(env->CallObjectMethod(jname, toString));
    // toString is Java code and may throw; its exception is left pending for the caller of the
    // native.
    if (env->ExceptionCheck()) return nullptr;
    JStringUtf8 t(env, s);
    if (s) env->DeleteLocalRef(s);
    int status = 0;
    DirName* name = DirName::createFromString(t.c_str(), &status);
    if (!name) {
        // A parse that fails without giving a status is reported as 24, so that no exception is
        // built with the success code 0.
        if (status == 0) status = 24;
        throwStatus(env, status, nameFormatMessage(t.c_str(), status).c_str());
        return nullptr;
    }
    // Written only on success. The returned name belongs to the caller, and the natives here hold
    // it in a unique_ptr.
    if (text) *text = t.str();
    return name;
}

// Java objects over native ones through their "(J)V" constructors.
jobject wrap(JNIEnv* env, jclass cls, const void* native) {
    // Looked up on each call because the class differs from call to call. When wrap returns null,
    // an exception is pending and the native object still belongs to the caller, which has to
    // delete it.
    jmethodID init = env->GetMethodID(cls, "<init>", "(J)V");
    if (!init) return nullptr;
    return env->NewObject(cls, init, static_cast<jlong>(reinterpret_cast<intptr_t>(native)));
}

jobject JNICALL search(JNIEnv* env, jobject self, jobject jname, jboolean, jobjectArray attrs) {
    Directory* d = session(env, self);
    if (!d) return nullptr;
    if (!jname) {
        throwStatus(env, 15, "Empty search or null directory name");
        return nullptr;
    }
    std::string list;
    // A null array counts as empty and gives an empty list. Otherwise the names are joined with
    // commas: "cn" and "mail" become "cn,mail".
    jsize n = attrs ? env->GetArrayLength(attrs) : 0;
    for (jsize i = 0; i < n; ++i) {
        auto s = static_cast<jstring>(env->GetObjectArrayElement(attrs, i));
        if (!s) {
            throwStatus(env, 24, "Null attribute name");
            return nullptr;
        }
        JStringUtf8 t(env, s);
        // Deleted in each round so that a long array does not fill the local reference table.
        env->DeleteLocalRef(s);
        if (i > 0) list += ',';
        // The size is tested after each name and includes the commas. Two names of 2047 bytes make
        // 2047 + 1 + 2047 = 4095 and pass; one byte more is refused.
        list += t.str();
        // Refused rather than cut: a cut list asks for other attributes.
        if (list.size() > kMaxAttributeList) {
            throwStatus(env, 24, "Attribute list too long");
            return nullptr;
        }
    }
    std::unique_ptr<DirName> name(nameOf(env, jname));
    if (!name) return nullptr;
    int status = 0;
    DirectoryEnumeration* e = d->search(name.get(), list.c_str(), &status);
    // The status decides, not the pointer: an enumeration that comes with an error is deleted.
    // Success without an enumeration returns null to Java with no exception.
    if (status != 0) {
        delete e;
        throwStatus(env, status);
        return nullptr;
    }
    if (!e) return nullptr;
    jobject o = wrap(env, _DirectoryEnumerationClass, e);
    // Only a Java object that was really made takes over the enumeration.
    if (!o) delete e;
    return o;
}

jobject JNICALL getAttributes(JNIEnv* env, jobject self, jobject jname) {
    Directory* d = session(env, self);
    if (!d) return nullptr;
    std::unique_ptr<DirName> name(nameOf(env, jname));
    if (!name) return nullptr;
    int status = 0;
    // The native attributes are freed on return, so the Java object has to be complete before this
    // function ends.
    std::unique_ptr<Attributes> a(d->getAttributes(name.get(), &status));
    if (status != 0) {
        throwStatus(env, status);
        return nullptr;
    }
    if (!a) return nullptr;
    return _makeAttributes(env, a.get());
}

// Converts the arguments, starts the operation with _frw as its native listener, and binds a new
// Java future to the result. frBlock is held from before the start until the binding is done, so
// that a fast completion cannot overtake it.
jobject JNICALL execute(JNIEnv* env, jobject self, jobject jname, jobject listener, jstring jop,
                        jobjectArray args) {
    Directory* d = session(env, self);
    if (!d) return nullptr;
    std::string nameText;
    std::unique_ptr<DirName> name(nameOf(env, jname, &nameText));
    if (!name) return nullptr;
    if (!jop) {
        throwStatus(env, 24, "Null operation");
        return nullptr;
    }
    JStringUtf8 op(env, jop);
    jsize n = args ? env->GetArrayLength(args) : 0;
    // One slot per Java argument and the terminating null. A null argument
    // is a null value in its slot: the arguments after it still go.
    std::vector<Any*> list(static_cast<size_t>(n) + 1, nullptr);
    // The slots hold raw pointers, so each way out after a conversion has to call this. Slots not
    // yet filled are null and deleting them does nothing.
    auto freeArgs = [&list] {
        for (Any* a : list) delete a;
    };
    for (jsize i = 0; i < n; ++i) {
        jobject e = env->GetObjectArrayElement(args, i);
        Any* a = nullptr;
        int status = 0;
        if (e) {
            status = toCObject(env, e, &a);
            env->DeleteLocalRef(e);
            // A conversion may report success and still leave a Java exception behind; that counts
            // as a failure too.
            if (status == 0 && env->ExceptionCheck()) status = VEL_TEST_EXCEPTION(env);
        }
        // An empty Any stands for a null argument, because a null pointer would end the list
        // early. For the arguments "a" and null the list has three slots: the value, an empty Any
        // and the closing null.
        if (status == 0 && !a) a = new Any();
        if (status != 0) {
            delete a;
            freeArgs();
            // Building the new exception takes JNI calls, which must not be made while an older
            // one is pending.
            if (env->ExceptionCheck()) env->ExceptionClear();
            throwStatus(env, status);
            return nullptr;
        }
        list[i] = a;
    }
    static jmethodID init = env->GetMethodID(_FutureResultClass, "<init>", "(J)V");
    static jmethodID setListener = env->GetMethodID(_FutureResultClass, "setListener",
                                                    "(Lcom/quen/vantrel/FutureResultListener;)V");
    // A completion waits in the delivery for the binding below.
    frBlock().enter();
    FutureResult* fr = d->execute(name.get(), &_frw, op.c_str(), list.data());
    // Copied while the lock is held, because the last log line runs after frBlock is left, when a
    // delivery may already have let go of the result.
    long long id = fr->_id;
    log(_debug_java, 2, 0, 0, "Java: FutureResult: id = %lld: execute: (%s).%s", id,
        nameText.c_str(), op.c_str());
    freeArgs();
    jobject future = env->NewObject(_FutureResultClass, init,
                                    static_cast<jlong>(reinterpret_cast<intptr_t>(fr)));
    // Done before the lock is released, so that the delivery does not fire a future that has no
    // listener yet.
    if (future) env->CallVoidMethod(future, setListener, listener);
    jobject global = nullptr;
    // This global reference is the one the delivery takes and deletes. If the constructor or
    // setListener threw, or no reference could be made, global stays null and the failure path
    // below is taken.
    if (future && !env->ExceptionCheck()) fr->_javaObject = global = env->NewGlobalRef(future);
    frBlock().exit();
    if (!global) {
        // No Java future owns it: released here, the exception left pending.
        FutureResult::destroy(fr);
        if (future) env->DeleteLocalRef(future);
        return nullptr;
    }
    // Only the value of global is printed. The delivery may have deleted the reference by now, so
    // it must not be used for a JNI call here.
    log(_debug_java, 2, 0, 0, "Java: future result: %p (%lld), returned from execute",
        static_cast<void*>(global), id);
    return future;
}

jstring JNICALL federate(JNIEnv* env, jobject, jobject provider, jstring jname, jboolean flag) {
    // Without a federate hook or a provider the answer is null, with no exception thrown.
    if (!_federateProc || !provider) return nullptr;
    velSetEnv(env);
    JStringUtf8 name(env, jname);
    // The provider keeps a global reference of its own.
    DirectorySPI* spi = newJavaFederatedSPI(env, provider);
    if (!spi) return nullptr;
    const char* guid = _federateProc(spi, name.c_str(), flag != JNI_FALSE);
    return newJString(env, guid);
}

jobject JNICALL getAcl(JNIEnv* env, jobject self, jobject jname) {
    Directory* d = session(env, self);
    if (!d) return nullptr;
    std::unique_ptr<DirName> name(nameOf(env, jname));
    if (!name) return nullptr;
    int status = 0;
    std::unique_ptr<Acl> acl(d->getAcl(name.get(), &status));
    // Here the pointer decides, not the status: whenever no ACL comes back, the status is thrown.
    if (!acl) {
        throwStatus(env, status);
        return nullptr;
    }
    static jmethodID init = env->GetMethodID(_AclClass, "<init>", "()V");
    // The Java ACL is filled through reflection: Field.set is called on the field object with the
    // new Acl as target and the encoded text as value.
    static jmethodID set =
        env->GetMethodID(_FieldClass, "set", "(Ljava/lang/Object;Ljava/lang/Object;)V");
    jobject o = env->NewObject(_AclClass, init);
    jstring text = o ? newJString(env, acl->getText()) : nullptr;
    if (o) env->CallVoidMethod(_AclEncodedAclField, set, o, text);
    if (text) env->DeleteLocalRef(text);
    // One test covers the constructor, the string and the field write, so a half-filled Acl is not
    // returned.
    if (VEL_TEST_EXCEPTION(env) != 0) {
        if (o) env->DeleteLocalRef(o);
        return nullptr;
    }
    return o;
}

jobject JNICALL getLoginPrincipal(JNIEnv* env, jobject self) {
    Directory* d = sessionOf(env, self);
    if (!d) return nullptr;
    velSetEnv(env);
    // Loaded once, so that the null test and the use see the same pointer even if another thread
    // changes the principal in between.
    const Principal* p = d->_principal.load();
    return p ? makePrincipalShadow(env, p) : nullptr;
}

void JNICALL addListener(JNIEnv* env, jobject self, jobject jname, jobject listener) {
    Directory* d = session(env, self);
    if (!d) return;
    std::unique_ptr<DirName> name(nameOf(env, jname));
    if (!name) return;
    if (!listener) return throwStatus(env, 24, "Null listener");
    auto* proxy = new ListenerProxy(env->NewGlobalRef(listener));
    listenerProxyLock().enter();
    // Linked before the registration, so removeListener can find the proxy from the first change
    // on. Adding the same listener twice makes two proxies, and each removeListener call takes off
    // one, the newest first.
    proxy->_next = _proxyList;
    _proxyList = proxy;
    listenerProxyLock().exit();
    int unused = 0;
    int status = d->addListener(name.get(), proxy, &unused);
    if (status != 0) throwStatus(env, status);
}

void JNICALL removeListener(JNIEnv* env, jobject, jobject listener) {
    if (!listener) return;
    ListenerProxy* found = nullptr;
    listenerProxyLock().enter();
    // at points to the link that leads to the current proxy, so the head and later entries are
    // unlinked alike. With A, B, C and a match on B, it is the address of A's _next, which then
    // leads to C.
    for (ListenerProxy** at = &_proxyList; *at; at = &(*at)->_next) {
        // Two references to one Java object may differ in value, so they are compared through JNI
        // and not with ==.
        if (env->IsSameObject((*at)->_listener, listener)) {
            found = *at;
            *at = found->_next;
            break;
        }
    }
    listenerProxyLock().exit();
    // Unlinking under the lock means that two threads removing the same listener cannot both get
    // this proxy and delete it twice.
    if (!found) return;
    // The registrations are the process's, not the session's: this works
    // also after logout, and no callback runs on the proxy once it returns.
    ListenerEntry::unregisterListener(found);
    // Drops only the proxy's own count. Changes posted earlier hold theirs, so the Java listener
    // may still be called for them after this returns.
    delete found;
}

jobject JNICALL getChangeHelper(JNIEnv* env, jobject, jstring jname) {
    if (!jname) return nullptr;
    JStringUtf8 name(env, jname);
    // The cast is unchecked, so the name must be that of a registered DirectorySPI. An unknown
    // name gives null without an exception.
    auto* spi = static_cast<DirectorySPI*>(Registry::getObject(name.c_str()));
    if (!spi) return nullptr;
    DirectoryChangeHelper* helper = spi->getChangeHelper();
    if (!helper) return nullptr;
    jclass cls = env->FindClass("com/quen/vantrel/DirectoryChangeHelper");
    jobject o = cls ? wrap(env, cls, helper) : nullptr;
    if (cls) env->DeleteLocalRef(cls);
    // The helper goes to the Java object only when that object was made; otherwise it is still
    // owned here.
    if (!o) delete helper;
    return o;
}

void JNICALL substituteUser(JNIEnv* env, jobject self, jobject principal) {
    Directory* d = session(env, self);
    // A null principal is ignored without an exception, while a missing session has already
    // thrown.
    if (!d || !principal) return;
    // Read under the object's monitor: it may be a call's principal that
    // the call's end frees on another thread.
    std::unique_ptr<Principal> p = copyPrincipalOf(env, principal);
    // The copy lives only until this function returns.
    if (p) d->substituteUser(p.get());
}

void JNICALL revertUser(JNIEnv* env, jobject self) {
    Directory* d = session(env, self);
    if (d) d->revertUser();
}

jobject JNICALL list(JNIEnv* env, jobject self, jobject jname) {
    Directory* d = session(env, self);
    if (!d) return nullptr;
    std::unique_ptr<DirName> name(nameOf(env, jname));
    if (!name) return nullptr;
    int status = 0;
    ClassEnumeration* e = d->list(name.get(), &status);
    // As in search, an enumeration that comes with an error status is deleted before the status is
    // thrown.
    if (status != 0) {
        delete e;
        throwStatus(env, status);
        return nullptr;
    }
    jobject o = wrap(env, _ClassEnumerationClass, e);
    if (!o) delete e;
    return o;
}

// The listener lives for the provider's life; one whose registration failed
// was never handed on and is dropped again.
void JNICALL addAlertListener(JNIEnv* env, jobject self, jobject jname, jobject listener) {
    velSetEnv(env);
    if (!jname) return throwStatus(env, 15, "Null directory name");
    Directory* d = session(env, self);
    if (!d) return;
    std::unique_ptr<DirName> name(nameOf(env, jname));
    if (!name) return;
    if (!listener) return throwStatus(env, 24, "Null listener");
    // Created only after every check has passed, so the early returns above have nothing to undo.
    auto* l = new JavaAlertListener(env, listener);
    int status = 0;
    d->addAlertListener(name.get(), l, &status);
    if (status != 0) {
        // Discarded before the throw, because throwStatus leaves an exception pending and discard
        // is handed the JNI environment.
        l->discard(env);
        throwStatus(env, status);
    }
}

void JNICALL relogin(JNIEnv* env, jobject self) {
    Directory* d = session(env, self);
    if (!d) return;
    int status = 0;
    d->relogin(&status);
    if (status != 0) throwStatus(env, status);
}

void JNICALL logout(JNIEnv* env, jobject self) {
    Directory* d = sessionOf(env, self);
    velSetEnv(env);
    // Cleared before the session is disposed of, so that later calls on this Java object find 0
    // and throw instead of reaching a freed session. A second logout finds no session and only
    // writes the log line.
    if (self) env->SetLongField(self, nativePtrField(env), 0);
    log(0, "Directory.logout");
    if (d) Directory::dispose(d);
}

template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

// JNI declares these members as plain char pointers, hence the casts. Only the pointers are
// stored, so the strings must outlive the row.
JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

}  // namespace

Directory* sessionOf(JNIEnv* env, jobject self) {
    if (!self) return nullptr;
    // A field of 0 becomes a null pointer, which is how callers see that there is no session.
    return reinterpret_cast<Directory*>(
        static_cast<intptr_t>(env->GetLongField(self, nativePtrField(env))));
}

// The constructor leaves the object without a session; the address is written afterwards. If null
// is returned, the session has not been handed over and is still the caller's.
jobject wrapSession(JNIEnv* env, Directory* session) {
    static jmethodID init = env->GetMethodID(_DirectoryClass, "<init>", "()V");
    jobject o = env->NewObject(_DirectoryClass, init);
    if (o)
        env->SetLongField(o, nativePtrField(env),
                          static_cast<jlong>(reinterpret_cast<intptr_t>(session)));
    return o;
}

// Throw only marks the exception as pending and the native code runs on, so a caller has to return
// soon after. If the exception object cannot be built, nothing is thrown here.
void throwStatus(JNIEnv* env, int code, const char* message) {
    jobject e = makeExtDirectoryException(env, code, message, DirError::getErrorDescription(code),
                                          0, nullptr);
    if (!e) return;
    env->Throw(static_cast<jthrowable>(e));
    env->DeleteLocalRef(e);
}

std::vector<JNINativeMethod> directoryImplRows() {
    const char* dn = "Lcom/quen/vantrel/DirName;";
    // Static because the row keeps only the c_str() pointer, which has to stay valid after this
    // function returns. The other signatures are literals and last anyway.
    static const std::string searchSig = std::string("(") + dn +
                                         "Z[Ljava/lang/String;)Lcom/quen/vantrel/"
                                         "DirectoryEnumeration;";
    // Each name and signature must match the Java declaration exactly, or registering the natives
    // fails with NoSuchMethodError. The C++ parameters have to agree as well, and the compiler
    // cannot check that through the void pointer.
    return {
        row("search", searchSig.c_str(), fn(search)),
        row("getAttributes", "(Lcom/quen/vantrel/DirName;)Lcom/quen/vantrel/Attributes;",
            fn(getAttributes)),
        row("execute",
            "(Lcom/quen/vantrel/DirName;Lcom/quen/vantrel/FutureResultListener;Ljava/lang/"
            "String;[Ljava/lang/Object;)Lcom/quen/vantrel/FutureResult;",
            fn(execute)),
        row("federate", "(Lcom/quen/vantrel/DirectorySPI;Ljava/lang/String;Z)Ljava/lang/String;",
            fn(federate)),
        row("getAcl", "(Lcom/quen/vantrel/DirName;)Lcom/quen/vantrel/Acl;", fn(getAcl)),
        row("getLoginPrincipal", "()Lcom/quen/vantrel/Principal;", fn(getLoginPrincipal)),
        row("addListener", "(Lcom/quen/vantrel/DirName;Lcom/quen/vantrel/DirectoryListener;)V",
            fn(addListener)),
        row("removeListener", "(Lcom/quen/vantrel/DirectoryListener;)V", fn(removeListener)),
        row("getChangeHelper", "(Ljava/lang/String;)Lcom/quen/vantrel/DirectoryChangeHelper;",
            fn(getChangeHelper)),
        row("substituteUser", "(Lcom/quen/vantrel/Principal;)V", fn(substituteUser)),
        row("revertUser", "()V", fn(revertUser)),
        row("list", "(Lcom/quen/vantrel/DirName;)Lcom/quen/vantrel/ClassEnumeration;", fn(list)),
        row("addAlertListener",
            "(Lcom/quen/vantrel/DirName;Lcom/quen/vantrel/alert/AlertListener;)V",
            fn(addAlertListener)),
        row("relogin", "()V", fn(relogin)),
        row("logout", "()V", fn(logout)),
    };
}
