#include "java/principalnatives.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "coms/principal.h"
#include "java/classcache.h"
#include "java/javaspi.h"
#include "java/jnienv.h"
#include "java/jstrings.h"

namespace {

jfieldID nativePtrField(JNIEnv* env) {
    static jfieldID field = [env] {
        jfieldID f = _PrincipalClass ? env->GetFieldID(_PrincipalClass, "nativePtr", "J") : nullptr;
        if (!f) env->ExceptionClear();
        return f;
    }();
    return field;
}

// Guards the native pointer of every Java Principal: natives read it and use
// the principal holding this shared; the bridge empties a call's principal,
// and close frees an owned one, holding it exclusively. So a native on
// another thread never uses a freed principal. A native lock, not the Java
// object's monitor: JNI's monitor entry inflates the monitor on every use,
// which cost a provider call more than its Java method. No Java code runs
// while it is held, and no thread takes it twice.
// Writers go first: the lock is shared by every principal of the process,
// and with readers first Java threads that keep reading any principal would
// hold off each provider call's end (and the thread making it) for ever.
class PointerLock {
  public:
    PointerLock() {
        pthread_rwlockattr_t attr;
        pthread_rwlockattr_init(&attr);
        pthread_rwlockattr_setkind_np(&attr, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
        pthread_rwlock_init(&_lock, &attr);
        pthread_rwlockattr_destroy(&attr);
    }
    PointerLock(const PointerLock&) = delete;
    PointerLock& operator=(const PointerLock&) = delete;
    void lock_shared() { pthread_rwlock_rdlock(&_lock); }
    void unlock_shared() { pthread_rwlock_unlock(&_lock); }
    void lock() { pthread_rwlock_wrlock(&_lock); }
    void unlock() { pthread_rwlock_unlock(&_lock); }

  private:
    pthread_rwlock_t _lock;
};

PointerLock& pointerLock() {
    static auto* lock = new PointerLock;  // never destroyed: natives may run at exit
    return *lock;
}

class PrincipalUse {
  public:
    PrincipalUse(JNIEnv* env, jobject self) : _guard(pointerLock()) {
        _p = self ? getPrincipal(env, self) : nullptr;
    }
    PrincipalUse(const PrincipalUse&) = delete;
    PrincipalUse& operator=(const PrincipalUse&) = delete;
    const Principal* get() const { return _p; }

  private:
    std::shared_lock<PointerLock> _guard;
    const Principal* _p = nullptr;
};

// A buffer that holds any field of the principal string whole.
size_t wholeSize(const Principal* p) {
    const char* s = p->getPrincipalString();
    return (s ? strlen(s) : 0) + 1;
}

// A Java String[] of the list, in order, and the list released; an empty
// array for a null list when `emptyForNull`, else null.
jobjectArray toJavaList(JNIEnv* env, char** list, bool emptyForNull) {
    if (!list && !emptyForNull) return nullptr;
    jsize n = 0;
    for (char** p = list; p && *p; ++p) ++n;
    jobjectArray out = env->NewObjectArray(n, _StringClass, nullptr);
    for (jsize i = 0; out && i < n; ++i) {
        LocalRef s(env, newJString(env, list[i]));
        env->SetObjectArrayElement(out, i, s.get());
    }
    Principal::freeList(list);
    return out;
}

// Field 3 of the product section (the first product group), or empty with
// false when there is none. A field ends at a comma, a backquote or the end.
bool defaultGroup(const char* s, std::string& out) {
    if (!s) return false;
    const char* p = strchr(s, '`');
    if (!p) return false;
    p = strchr(p + 1, '`');
    if (!p) return false;
    ++p;
    if (!*p || *p == '`') return false;
    // Past fields 1 and 2; each must end on a comma inside the section.
    for (int field = 1; field <= 2; ++field) {
        p += strcspn(p, ",`");
        if (*p != ',') return false;
        ++p;
    }
    if (!*p || *p == '`' || *p == ',') return false;
    out.assign(p, strcspn(p, ",`"));
    return true;
}

}  // namespace

namespace {

// A new Java Principal over `copy`, owned (borrowed false) or not; null
// (the copy untouched) when it cannot be made. Made by its constructor, not
// by setting fields: `borrowed` is final, and only the constructor gives
// it the safe publication a Java thread's close() relies on to never free
// a principal the bridge still owns.
jobject newShadow(JNIEnv* env, Principal* copy, bool borrowed) {
    static jmethodID init = [env] {
        jmethodID m = env->GetMethodID(_PrincipalClass, "<init>", "(JZ)V");
        if (!m) env->ExceptionClear();
        return m;
    }();
    if (!init) return nullptr;
    return env->NewObject(_PrincipalClass, init,
                          static_cast<jlong>(reinterpret_cast<intptr_t>(copy)),
                          borrowed ? JNI_TRUE : JNI_FALSE);
}

Principal* copyOf(const Principal* p) {
    return new Principal(p->getPrincipalString(), p->getDomain(), p->getSig(), p->getSesn());
}

}  // namespace

jobject makePrincipalShadow(JNIEnv* env, const Principal* principal) {
    if (!principal || !_PrincipalClass) return nullptr;
    auto* copy = copyOf(principal);
    jobject shadow = newShadow(env, copy, false);
    if (!shadow) delete copy;
    return shadow;
}

CallPrincipal::CallPrincipal(JNIEnv* env, const Principal* principal, bool inFrame)
    : _env(env), _inFrame(inFrame) {
    if (!principal || !_PrincipalClass) return;
    _copy.reset(copyOf(principal));
    _shadow = newShadow(env, _copy.get(), true);
    if (!_shadow) _copy.reset();
}

CallPrincipal::~CallPrincipal() {
    end();
}

void CallPrincipal::end() {
    if (!_shadow) return;
    // Whatever the Java side kept, it keeps an empty principal: emptied
    // under the lock the natives use it under, then freed.
    jthrowable pending = _env->ExceptionCheck() ? _env->ExceptionOccurred() : nullptr;
    if (pending) _env->ExceptionClear();
    if (jfieldID f = nativePtrField(_env)) {
        std::unique_lock<PointerLock> guard(pointerLock());
        _env->SetLongField(_shadow, f, 0);
    }
    if (!_inFrame) _env->DeleteLocalRef(_shadow);
    _shadow = nullptr;
    _copy.reset();
    if (pending) {
        _env->Throw(pending);
        _env->DeleteLocalRef(pending);
    }
}

Principal* getPrincipal(JNIEnv* env, jobject principal) {
    jfieldID f = principal ? nativePtrField(env) : nullptr;
    if (!f) return nullptr;
    return reinterpret_cast<Principal*>(static_cast<intptr_t>(env->GetLongField(principal, f)));
}

std::unique_ptr<Principal> copyPrincipalOf(JNIEnv* env, jobject principal) {
    PrincipalUse use(env, principal);
    return std::unique_ptr<Principal>(use.get() ? copyOf(use.get()) : nullptr);
}

jboolean Principal_containsVantrelGroup(JNIEnv* env, jobject self, jstring group) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    if (!p || !group) return JNI_FALSE;
    JStringUtf8 g(env, group);
    return p->containsVantrelGroup(g.c_str()) ? JNI_TRUE : JNI_FALSE;
}

jstring Principal_getLoginUserS(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    if (!p) return nullptr;
    std::vector<char> user(wholeSize(p));
    if (p->getLoginUser(user.data(), user.size()) != 0) return nullptr;
    return newJString(env, user.data());
}

jstring Principal_getVantrelDomain(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    return p ? newJString(env, p->getDomain()) : nullptr;
}

jstring Principal_getVantrelUserS(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    if (!p) return nullptr;
    std::vector<char> user(wholeSize(p));
    if (p->getVantrelUser(user.data(), user.size()) != 0) return nullptr;
    return newJString(env, user.data());
}

// Java's close has emptied the object before it calls this: a native that
// read the pointer first holds the lock shared until it is done with it.
void Principal_close(JNIEnv*, jobject, jlong nativePtr) {
    auto* p = reinterpret_cast<Principal*>(static_cast<intptr_t>(nativePtr));
    if (!p) return;
    std::unique_lock<PointerLock> guard(pointerLock());
    delete p;
}

jboolean Principal_containsPrincipalName(JNIEnv* env, jobject self, jobject name) {
    if (!self || !name) return JNI_FALSE;
    // The name's text first: no Java code runs under the pointer lock.
    LocalRef cls(env, env->FindClass("com/quen/vantrel/PrincipalName"));
    if (!cls) {
        env->ExceptionClear();
        return JNI_FALSE;
    }
    jmethodID toString = env->GetMethodID(cls.as<jclass>(), "toString", "()Ljava/lang/String;");
    if (!toString) {
        env->ExceptionClear();
        return JNI_FALSE;
    }
    LocalRef text(env, env->CallObjectMethod(name, toString));
    if (env->ExceptionCheck()) {
        testAndLogException(env, "Exception in Principal.containsPrincipalName");
        return JNI_FALSE;
    }
    if (!text) return JNI_FALSE;
    JStringUtf8 t(env, text.as<jstring>());
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    return p && p->containsPrincipalName(t.c_str()) ? JNI_TRUE : JNI_FALSE;
}

jstring Principal_getDefaultGroup(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    std::string group;
    if (!p || !defaultGroup(p->getPrincipalString(), group)) return nullptr;
    return newJString(env, group.data(), group.size());
}

jobjectArray Principal_getVantrelGroups(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    return p ? toJavaList(env, p->getVantrelGroups(), false) : nullptr;
}

jint Principal_getSessionId(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    return p ? p->getSesn() : 0;
}

jobjectArray Principal_getNativeUsers(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    return toJavaList(env, p ? p->getNativeUsers() : nullptr, true);
}

jobjectArray Principal_getNativeGroups(JNIEnv* env, jobject self, jstring identity) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    char** list = nullptr;
    if (p && identity) {
        JStringUtf8 id(env, identity);
        list = p->getNativeGroups(id.c_str());
    }
    return toJavaList(env, list, true);
}

jobjectArray Principal_getLoginGroups(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    return toJavaList(env, p ? p->getLoginGroups() : nullptr, true);
}

jstring Principal_asAuthString(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    if (!p) return nullptr;
    char* text = p->asAuthString();
    jstring out = newJString(env, text);
    free(text);
    return out;
}

jstring Principal_getXLoginToken(JNIEnv* env, jobject self, jstring service) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    if (!p || !service) return nullptr;
    // Any length: the one-service list is made to fit the argument.
    std::string wanted = "X-vel-" + JStringUtf8(env, service).str();
    char* services[] = {wanted.data(), nullptr};
    const size_t size = wholeSize(p);
    std::vector<char> user(size), token(size), matched(wanted.size() + 1);
    jstring out = nullptr;
    if (p->getBestNativeLogin(services, nullptr, user.data(), user.size(), token.data(),
                              token.size(), matched.data(), matched.size(), nullptr, 0) == 0)
        out = newJString(env, token.data());
    // The token is a credential: no copy of it stays behind.
    explicit_bzero(token.data(), token.size());
    return out;
}

jstring Principal_getEncodedString(JNIEnv* env, jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    return p ? newJString(env, p->getPrincipalString()) : nullptr;
}

extern "C" JNIEXPORT jstring JNICALL Java_com_quen_vantrel_Principal_getUser(JNIEnv* env,
                                                                             jobject self) {
    PrincipalUse use(env, self);
    const Principal* p = use.get();
    if (!p) return nullptr;
    std::vector<char> user(wholeSize(p));
    if (p->getLoginUser(user.data(), user.size()) != 0) return nullptr;
    return newJString(env, user.data());
}
