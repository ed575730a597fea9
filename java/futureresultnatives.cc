// The natives of com/quen/vantrel/FutureResult, over the native result in
// its _nativePtr: state, the value or the error as Java objects, the
// time-out, and the lock and wait the Java class builds its waiting on.

#include <stdint.h>
#include <time.h>

#include "dir/futureresult.h"
#include "dir/timescale.h"
#include "java/classcache.h"
#include "java/hostentry.h"
#include "java/jnienv.h"
#include "java/jstrings.h"
#include "java/marshal.h"
#include "java/sessions.h"
#include "java/values.h"
#include "object/any.h"
#include "runtime/direrror.h"

namespace {

// One slice of internalWait: a wake-up that is lost (or a completion that
// never broadcasts) costs at most this long before the state is read again.
constexpr int kWaitSliceMs = 1000;

FutureResult* resultOf(JNIEnv* env, jobject self) {
    static jfieldID f = env->GetFieldID(_FutureResultClass, "_nativePtr", "J");
    if (!self || !f) return nullptr;
    return reinterpret_cast<FutureResult*>(static_cast<intptr_t>(env->GetLongField(self, f)));
}

jboolean JNICALL isComplete(JNIEnv* env, jobject self) {
    FutureResult* fr = resultOf(env, self);
    return fr && fr->_complete ? JNI_TRUE : JNI_FALSE;
}

jboolean JNICALL isError(JNIEnv* env, jobject self) {
    VEL_TEST_EXCEPTION(env);
    FutureResult* fr = resultOf(env, self);
    return fr && fr->_isError ? JNI_TRUE : JNI_FALSE;
}

jobject JNICALL getResult(JNIEnv* env, jobject self) {
    VEL_TEST_EXCEPTION(env);
    FutureResult* fr = resultOf(env, self);
    if (!fr || !fr->_complete || fr->_isError || !fr->_result) return nullptr;
    jobject o = nullptr;
    takeDecodeRefusal();
    int status = toJavaObject(env, &o, fr->_result);
    if (status != 0) {
        if (o) env->DeleteLocalRef(o);
        if (env->ExceptionCheck()) env->ExceptionClear();
        // A value the reader refused says what and why, not just "error".
        std::string why = takeDecodeRefusal();
        throwStatus(env, status, why.empty() ? "error" : why.c_str());
        return nullptr;
    }
    if (VEL_TEST_EXCEPTION(env) != 0 && o) {
        env->DeleteLocalRef(o);
        return nullptr;
    }
    return o;
}

jobject JNICALL getException(JNIEnv* env, jobject self) {
    VEL_TEST_EXCEPTION(env);
    FutureResult* fr = resultOf(env, self);
    if (!fr || !fr->_isError) return nullptr;
    jobject e = makeExtDirectoryException(env, fr->_errorCode, fr->_errorText,
                                          DirError::getErrorDescription(fr->_errorCode),
                                          fr->_exceptionLength, fr->_exceptionData);
    VEL_TEST_EXCEPTION(env);
    if (!e) return nullptr;
    if (_DirectoryExceptionClass && env->IsInstanceOf(e, _DirectoryExceptionClass)) {
        if (fr->_userMessageKey) {
            static jmethodID setKey = env->GetMethodID(_DirectoryExceptionClass,
                                                       "setUserMessageKey", "(Ljava/lang/String;)V");
            jstring k = newJString(env, fr->_userMessageKey);
            if (setKey) env->CallVoidMethod(e, setKey, k);
            if (k) env->DeleteLocalRef(k);
            VEL_TEST_EXCEPTION(env);
        }
        if (fr->_userObjects) {
            static jmethodID setObjects = env->GetMethodID(
                _DirectoryExceptionClass, "setUserObjects", "([Lcom/quen/vantrel/Attribute;)V");
            jsize n = 0;
            while (fr->_userObjects[n]) ++n;
            jobjectArray a = env->NewObjectArray(n, _AttributeClass, nullptr);
            for (jsize i = 0; a && i < n; ++i) {
                jobject o = makeObjectFromAny(env, fr->_userObjects[i]);
                if (VEL_TEST_EXCEPTION(env) != 0) o = nullptr;
                env->SetObjectArrayElement(a, i, o);
                if (o) env->DeleteLocalRef(o);
            }
            if (a && setObjects) env->CallVoidMethod(e, setObjects, a);
            if (a) env->DeleteLocalRef(a);
            VEL_TEST_EXCEPTION(env);
        }
    }
    VEL_TEST_EXCEPTION(env);
    return e;
}

// A closed result is delivered to nobody: the global reference execute bound
// to it is released here, and a delivery still queued (the result completed
// just before) finds none and calls no Java listener. One already inside the
// Java listener is not waited for: Java's close holds the future's monitor,
// which that listener may need; the Java objects it uses stay valid.
void JNICALL closeResult(JNIEnv* env, jobject, jlong ptr) {
    if (ptr == 0) return;
    auto* fr = reinterpret_cast<FutureResult*>(static_cast<intptr_t>(ptr));
    frBlock().enter();
    auto unbound = static_cast<jobject>(fr->_javaObject);
    fr->_javaObject = nullptr;
    frBlock().exit();
    if (unbound) env->DeleteGlobalRef(unbound);
    FutureResult::destroy(fr);
}

void JNICALL setTimeout(JNIEnv* env, jobject self, jint seconds) {
    FutureResult* fr = resultOf(env, self);
    if (!fr) return;
    fr->_waitBlock.lock();
    fr->_timeout = seconds;
    fr->_deadline = dirNowMs() / 1000 + seconds;
    fr->_waitBlock.unlock();
    fr->notifyTimeout(seconds);
}

void JNICALL lock(JNIEnv* env, jobject self) {
    FutureResult* fr = resultOf(env, self);
    if (fr) fr->_waitBlock.lock();
}

void JNICALL unlock(JNIEnv* env, jobject self) {
    FutureResult* fr = resultOf(env, self);
    if (fr) fr->_waitBlock.unlock();
}

// One bounded slice; the Java loop around it tests isComplete again.
void JNICALL internalWait(JNIEnv* env, jobject self) {
    FutureResult* fr = resultOf(env, self);
    if (fr && !fr->_complete) fr->_waitBlock.wait(kWaitSliceMs);
}

template <class F>
void* fn(F* f) {
    return reinterpret_cast<void*>(f);
}

JNINativeMethod row(const char* name, const char* sig, void* f) {
    return {const_cast<char*>(name), const_cast<char*>(sig), f};
}

}  // namespace

std::vector<JNINativeMethod> futureResultRows() {
    return {
        row("isComplete", "()Z", fn(isComplete)),
        row("isError", "()Z", fn(isError)),
        row("getResult", "()Ljava/lang/Object;", fn(getResult)),
        row("getException", "()Ljava/lang/Exception;", fn(getException)),
        row("close", "(J)V", fn(closeResult)),
        row("setTimeout", "(I)V", fn(setTimeout)),
        row("lock", "()V", fn(lock)),
        row("unlock", "()V", fn(unlock)),
        row("internalWait", "()V", fn(internalWait)),
    };
}
